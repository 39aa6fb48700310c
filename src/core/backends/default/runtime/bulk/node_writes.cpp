// Node writes from rows: the node CREATE batch, the node MERGE by one key
// (with its SET items) and the node SET by key or id.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/runtime/native/graph_writes.h"
#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/kept_batches.h"
#include "core/label_groups.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

// ---- node CREATE batch ----

// UNWIND BIND('t') AS r CREATE (n:L... {k: value, ...}) [SET n.k = value ...]:
// one node per row, their ids derived from the range one INSERT allocates.
struct NodeCreateShape {
  RowSource src;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, ValueSpec>> props;  // CREATE map, then SET items
  size_t map_props = 0;                                   // how many come from the map
};

std::optional<NodeCreateShape> match_node_create(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.empty()) return std::nullopt;
  // A CREATE of one node with literal values (a parameter arrives as one)
  // is the batch over a single row.
  const bool single = std::holds_alternative<Clause::Create>(clauses[0].v);
  auto src =
      single ? std::optional<RowSource>(RowSource{{}, {}, nullptr, true}) : row_source_of_unwind(clauses[0], aliases);
  const size_t at = single ? 0 : 1;
  if (!src || clauses.size() < at + 1) return std::nullopt;
  const auto* create = std::get_if<Clause::Create>(&clauses[at].v);
  if (create == nullptr || create->patterns.size() != 1) return std::nullopt;
  const PathPattern& path = create->patterns.front();
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr) return std::nullopt;
  if (node->var && *node->var == src->row_var) return std::nullopt;
  NodeCreateShape shape{*src, node->labels, {}};
  std::set<std::string> keys;
  if (node->properties) {
    for (const PropertyEntry& pe : *node->properties) {
      if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
      auto spec = value_spec_of(*pe.value, *src);
      if (!spec || !keys.insert(pe.key).second) return std::nullopt;
      shape.props.emplace_back(pe.key, std::move(*spec));
    }
  }
  shape.map_props = shape.props.size();
  for (size_t i = at + 1; i < clauses.size(); ++i) {
    const auto* set = std::get_if<Clause::Set>(&clauses[i].v);
    if (set == nullptr || !node->var) return std::nullopt;
    for (const AnalyzedExpr& item : set->items) {
      const auto* g = std::get_if<GeneralOpE>(&item.v);
      const auto* assign = g ? std::get_if<GeneralOp::Assign>(&g->op.op) : nullptr;
      if (assign == nullptr || !assign->target.get() || !assign->value.get()) return std::nullopt;
      auto target = property_access_parts(*assign->target);
      if (!target || target->first != *node->var) return std::nullopt;
      auto spec = value_spec_of(*assign->value, *src);
      if (!spec || !keys.insert(target->second).second) return std::nullopt;
      shape.props.emplace_back(target->second, std::move(*spec));
    }
  }
  return shape;
}

constexpr const char* kCreateBatch = "__dalq_bulk_node_create_batch";

// The common table expressions `counts` and `class_rows` over `values` (a
// SELECT of one column `value`): the rows (storage_class, tag, n) of every
// storage class (blobs by tag) the values hold, counted in one pass without
// a sort by dalq_bulk_class_counts; nulls count nowhere.
std::string class_counts_cte(const std::string& values) {
  return fmt::format(
      "counts AS MATERIALIZED (\n"
      "  SELECT dalq_bulk_class_counts(value) AS j FROM ({0})\n"
      "),\n"
      "class_rows AS (\n"
      "  SELECT json_extract(e.value, '$[0]') AS storage_class, json_extract(e.value, '$[1]') AS tag,\n"
      "    json_extract(e.value, '$[2]') AS n\n"
      "  FROM counts CROSS JOIN json_each(counts.j) AS e\n"
      ")",
      values);
}

// The rows (storage_class, tag, n) of `class_rows` (see class_counts_cte).
std::string class_count_rows_sql() { return "  SELECT storage_class, tag, n FROM class_rows\n"; }

// graph_shape_node_property gains `values` (see class_counts_cte), stored
// under key `k` on nodes with the labels of `labels`.
std::string new_property_counts_sql(int64_t k, const std::string& values, const std::string& labels) {
  return fmt::format(
      "WITH {0}\n"
      "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
      "SELECT l.label_id, {1}, c.storage_class, c.tag, c.n\n"
      "FROM (\n{2}) AS c\nCROSS JOIN {3} AS l\n"
      "WHERE c.n > 0\n"
      "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
      "  SET present_count = present_count + excluded.present_count;\n",
      class_counts_cte(values), k, class_count_rows_sql(), labels);
}

// graph_shape_node_property loses `values` (see class_counts_cte), the
// values of key `k` being replaced on nodes with the labels of `labels`;
// rows that drop to zero go.
std::string old_property_counts_sql(int64_t k, const std::string& values, const std::string& labels) {
  return fmt::format(
      "WITH {0},\n"
      "__delta AS (\n"
      "  SELECT l.label_id AS label_id, c.storage_class AS storage_class, c.tag AS tag, c.n AS delta_count\n"
      "  FROM (\n{2}) AS c\n  CROSS JOIN {3} AS l\n  WHERE c.n > 0\n"
      ")\n"
      "UPDATE graph_shape_node_property\n"
      "SET present_count = present_count - (\n"
      "  SELECT d.delta_count FROM __delta AS d\n"
      "  WHERE d.label_id = graph_shape_node_property.label_id AND d.storage_class = "
      "graph_shape_node_property.storage_class AND d.tag = graph_shape_node_property.tag)\n"
      "WHERE key_id = {1} AND EXISTS (\n"
      "  SELECT 1 FROM __delta AS d\n"
      "  WHERE d.label_id = graph_shape_node_property.label_id AND d.storage_class = "
      "graph_shape_node_property.storage_class AND d.tag = graph_shape_node_property.tag);\n"
      "DELETE FROM graph_shape_node_property WHERE present_count <= 0;\n",
      class_counts_cte(values), k, class_count_rows_sql(), labels);
}

// The label rows of nodes of one label group with `label_ids` (label 0 for
// a group without labels).
std::string group_label_rows_sql(const std::vector<int64_t>& label_ids) {
  return label_ids.empty() ? std::string("(SELECT 0 AS label_id)") : label_rows_sql(label_ids);
}

// With `endpoint` the batch also leaves the table (bind row -> node) a later
// clause reads, and the rows. The statistics of the properties marked in
// `counted_apart` are left to the caller.
std::string node_create_batch_sql(const NodeCreateShape& shape, int64_t group, const std::vector<int64_t>& label_ids,
                                  const std::vector<int64_t>& key_ids, const std::string& endpoint = {},
                                  const std::vector<bool>& counted_apart = {}) {
  const std::string src = row_table_sql(shape.src);
  const std::string labels = label_rows_sql(label_ids);
  std::string sql = drop_tables_sql({kCreateBatch});
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(first_node_id INTEGER NOT NULL, owner_count INTEGER NOT NULL);\n"
      "INSERT INTO node(label_group_id) SELECT {1} FROM {2} ORDER BY __rowid;\n"
      "-- Every bulk binding exposes dense one-based rowids. The node INSERT consumes\n"
      "-- that same order, and SQLite allocates a contiguous id range for the statement.\n"
      "-- Capture the range before another data-changing statement updates changes().\n"
      "INSERT INTO {0}(first_node_id, owner_count) SELECT last_insert_rowid() - changes() + 1, changes();\n"
      "INSERT INTO graph_shape_node_scope(label_id, owner_count)\n"
      "SELECT l.label_id, batch.owner_count\nFROM {0} AS batch\nCROSS JOIN {3} AS l\n"
      "WHERE batch.owner_count > 0\n"
      "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n",
      kCreateBatch, group, src, labels);
  // One INSERT per property, the rows in bind order: the new nodes hold the
  // highest ids, so every statement appends to the table and to the key's
  // run of the (key, node) index. A null value writes no row.
  for (size_t i = 0; i < shape.props.size(); ++i) {
    const ValueSpec& spec = shape.props[i].second;
    const int64_t k = key_ids[i];
    if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v)) {
      if (c->is_null) continue;
      sql += fmt::format(
          "INSERT INTO node_property(node_id, key_id, value)\n"
          "SELECT batch.first_node_id + b.__rowid - 1, {0}, {1}\nFROM {2} AS b\nCROSS JOIN {3} AS batch;\n"
          "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
          "SELECT l.label_id, {0}, typeof({1}), {4}, batch.owner_count\nFROM {3} AS batch\nCROSS JOIN {5} AS l\n"
          "WHERE batch.owner_count > 0\n"
          "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
          "  SET present_count = present_count + excluded.present_count;\n",
          k, c->sql, src, kCreateBatch, graph_shape_tag_sql(c->sql), labels);
      continue;
    }
    // Values stored as they are read, in every row, are written without a
    // test (a value converted to its stored form may still come out null: a
    // NaN).
    const char* form = (value_kinds(spec) & kNullKind) == 0 && stored_as_read(spec)
                           ? "INSERT INTO node_property(node_id, key_id, value)\n"
                             "SELECT batch.first_node_id + b.__rowid - 1, {0}, {1}\n"
                             "FROM {2} AS b\nCROSS JOIN {3} AS batch;\n"
                           : "INSERT INTO node_property(node_id, key_id, value)\n"
                             "SELECT node_id, {0}, value FROM (\n"
                             "  SELECT batch.first_node_id + b.__rowid - 1 AS node_id, {1} AS value\n"
                             "  FROM {2} AS b\n  CROSS JOIN {3} AS batch\n"
                             "  LIMIT -1\n) WHERE value IS NOT NULL;\n";
    sql += fmt::format(fmt::runtime(form), k, value_spec_sql(spec), src, kCreateBatch);
    if (i >= counted_apart.size() || !counted_apart[i])
      sql += new_property_counts_sql(k, fmt::format("SELECT {} AS value FROM {} AS b", value_spec_sql(spec), src),
                                     labels);
  }
  if (!endpoint.empty())
    sql += fmt::format(
        "CREATE TEMP TABLE {0}(__bind_rowid INTEGER PRIMARY KEY, node_id INTEGER NOT NULL, label_group_id INTEGER NOT "
        "NULL);\n"
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
        "SELECT b.__rowid, batch.first_node_id + b.__rowid - 1, {1}\nFROM {2} AS b\nCROSS JOIN {3} AS batch;\n",
        endpoint, group, src, kCreateBatch);
  sql += fmt::format("DROP TABLE IF EXISTS temp.{};\n", kCreateBatch);
  if (endpoint.empty()) sql += row_source_cleanup_sql(shape.src);
  return sql;
}

// The properties whose value is a row field of numbers, texts and nulls (or
// Booleans of rows known now): the rows hold their stored values, so their
// statistics are counted from the rows in memory instead of by a pass of SQL
// over them.
std::vector<bool> plain_row_fields(const NodeCreateShape& shape) {
  std::vector<bool> out;
  for (const auto& [k, spec] : shape.props) out.push_back(stored_as_read(spec));
  return out;
}

// How many values of each storage class (Booleans by value: each is a tag
// of its own) a plain row field holds.
struct PlainCounts {
  int64_t integer = 0, real = 0, text = 0, falses = 0, trues = 0;
  void add(SqliteKind kind, int64_t n = 1) {
    if (kind == SqliteKind::Integer) integer += n;
    else if (kind == SqliteKind::Real) real += n;
    else if (kind == SqliteKind::Text) text += n;
  }
  void add(const SqliteValue& v) {
    if (v.kind != SqliteKind::Blob) add(v.kind);
    else if (!v.bytes.empty()) (v.bytes[0] != 0 ? trues : falses) += 1;
  }
};

// The counts of the plain properties (key id, counts) over `rows` rows:
// `count_field(field, rows, counts)` adds the kinds of a field's cells
// (nothing for a field the rows lack).
template <class CountField>
std::vector<std::pair<int64_t, PlainCounts>> plain_counts(const NodeCreateShape& shape, const std::vector<bool>& plain,
                                                         const std::vector<int64_t>& key_ids, size_t rows,
                                                         const CountField& count_field) {
  std::vector<std::pair<int64_t, PlainCounts>> out;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (!plain[i]) continue;
    PlainCounts c;
    count_field(std::get<ValueSpec::RowField>(shape.props[i].second.v).field, rows, c);
    out.emplace_back(key_ids[i], c);
  }
  return out;
}

// graph_shape_node_property gains the counts of each key on nodes with the
// labels `label_ids` (label 0 without labels).
Status<std::string> add_plain_counts(sqlite3* db, const std::vector<int64_t>& label_ids,
                                     const std::vector<std::pair<int64_t, PlainCounts>>& counts) {
  PendingShape shape;
  const std::vector<int64_t> labels = label_ids.empty() ? std::vector<int64_t>{0} : label_ids;
  for (const auto& [key, c] : counts)
    for (int64_t label : labels) {
      if (c.integer) shape.add_node_property(label, key, SqliteValue::integer(0), c.integer);
      if (c.real) shape.add_node_property(label, key, SqliteValue::real(0), c.real);
      if (c.text) shape.add_node_property(label, key, SqliteValue::text({}), c.text);
      if (c.falses) shape.add_node_property(label, key, SqliteValue::blob(std::string(1, '\0')), c.falses);
      if (c.trues) shape.add_node_property(label, key, SqliteValue::blob(std::string(1, '\1')), c.trues);
    }
  return write_pending_shape(db, connection_pool(db), shape);
}

// One node of constants: a native step whose few statements are prepared
// once and reused by every later CREATE, where the batch text would be
// compiled anew each time.
Program single_node_create_program(NodeInsert node, std::shared_ptr<StatementPool> pool) {
  Program p;
  p.reserve(3);
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[node = std::move(node), pool = std::move(pool)](sqlite3* conn) -> Status<std::string> {
    DALQ_TRY(insert_node_with_properties(conn, pool, node));
    return Unit{};
  }});
  p.emplace_back(op::Commit{});
  return p;
}

FastPathOutcome plan_node_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_node_create(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  std::vector<std::string> label_names = shape->labels;
  std::vector<std::string> key_names;
  for (const auto& [k, v] : shape->props) key_names.push_back(k);
  DALQ_TRY(ensure_labels_in_name_order(db, label_names));
  const auto labels = DALQ_TRY(ensure_ids(db, label_names, true));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names, false));
  std::vector<int64_t> label_ids;
  for (const std::string& l : label_names) label_ids.push_back(labels.at(l));
  label_ids = sort_dedup_ids(label_ids);
  auto group = label_group_ensure_cached(db.catalog, db.conn(), label_ids);
  if (!group.ok()) return make_err(EngineError::internal(group.error()));
  std::vector<int64_t> key_ids;
  std::set<std::string> fields;
  for (const auto& [k, v] : shape->props) {
    key_ids.push_back(keys.at(k));
    collect_fields(v, fields);
  }
  Program p;
  p.emplace_back(op::BeginImmediate{});
  if (shape->src.single_row) {
    NodeInsert node{group.value(), label_ids, {}};
    KeptWrite kept;
    for (size_t i = 0; i < shape->props.size(); ++i) {
      const auto& c = std::get<ValueSpec::Constant>(shape->props[i].second.v);
      if (c.is_null) continue;
      node.props.emplace_back(key_ids[i], *c.stored);
      kept.keys.push_back(i < shape->map_props ? shape->props[i].first : "=" + shape->props[i].first);
    }
    // The same program serves later calls with other property values: every
    // id it holds names a row that stays.
    kept.make = [node, pool = db.statement_pool](const std::vector<std::pair<size_t, SqliteValue>>& values) {
      NodeInsert with = node;
      for (const auto& [at, value] : values) with.props[at].second = value;
      return single_node_create_program(std::move(with), pool);
    };
    // Inside a host transaction its statistics are counted in memory and
    // written once, before anything reads or changes them.
    if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
    // What every call shares: the node, where its rows and counts go, and
    // its two INSERTs, held for the program's life. The host's transaction
    // is open: the program is the step alone, without a begin and a commit.
    struct Shared {
      NodeInsert node;
      std::shared_ptr<StatementPool> pool;
      std::shared_ptr<PendingShape> pending;
      mutable NodeInsertStatements statements;
      // A call's properties, made in place (calls run one at a time).
      mutable std::vector<std::pair<int64_t, SqliteValue>> props;
      std::span<const std::pair<int64_t, SqliteValue>> with(
          std::vector<std::pair<size_t, SqliteValue>>& values) const {
        props = node.props;
        for (auto& value : values) props[value.first].second = std::move(value.second);
        return props;
      }
    };
    auto made = std::make_shared<Shared>();
    made->node = node;
    made->pool = db.statement_pool;
    made->pending = db.pending_shape;
    std::shared_ptr<const Shared> shared = std::move(made);
    // Run directly: in a transaction of its own, the statistics written with
    // the rows; in the host's, counted in memory.
    kept.run = [shared](sqlite3* conn, std::vector<std::pair<size_t, SqliteValue>>& values) -> Status<std::string> {
      const Shared& s = *shared;
      DALQ_TRY(s.statements.insert_counted_now(conn, s.pool, s.node.group, s.node.labels, s.with(values)));
      return Unit{};
    };
    kept.run_in_transaction = [shared](sqlite3* conn,
                                       std::vector<std::pair<size_t, SqliteValue>>& values) -> Status<std::string> {
      const Shared& s = *shared;
      DALQ_TRY(
          s.statements.insert_counted_later(conn, s.pool, s.node.group, s.node.labels, s.with(values), *s.pending));
      return Unit{};
    };
    kept.make_in_transaction = [shared](const std::vector<std::pair<size_t, SqliteValue>>& values) {
      std::vector<std::pair<int64_t, SqliteValue>> props = shared->node.props;
      for (const auto& [at, value] : values) props[at].second = value;
      Program p;
      p.emplace_back(op::NativeStep{[shared, props = std::move(props)](sqlite3* conn) -> Status<std::string> {
        DALQ_TRY(shared->statements.insert_counted_later(conn, shared->pool, shared->node.group, shared->node.labels,
                                                         props, *shared->pending));
        return Unit{};
      }});
      return p;
    };
    offer_kept_write(db, std::move(kept));
    return std::optional<Program>{single_node_create_program(std::move(node), db.statement_pool)};
  }
  push_row_source_steps(p, shape->src, fields);
  if (const DecodedRows* rows = shape->src.literal.get()) {
    const std::vector<bool> plain = plain_row_fields(*shape);
    p.emplace_back(op::Exec{node_create_batch_sql(*shape, group.value(), label_ids, key_ids, {}, plain)});
    const auto count_field = [&](const std::string& f, size_t n, PlainCounts& c) {
      const auto at = std::lower_bound(rows->fields.begin(), rows->fields.end(), f);
      if (at == rows->fields.end() || *at != f) return;
      const size_t width = rows->fields.size();
      for (size_t r = 0, col = static_cast<size_t>(at - rows->fields.begin()); r < n; ++r)
        c.add(rows->cells[r * width + col]);
    };
    auto counts = plain_counts(*shape, plain, key_ids, rows->row_count, count_field);
    if (!counts.empty())
      p.emplace_back(op::NativeStep{[label_ids, counts = std::move(counts)](sqlite3* conn) {
        return add_plain_counts(conn, label_ids, counts);
      }});
    p.emplace_back(op::Commit{});
    return std::optional<Program>{std::move(p)};
  }
  // Bound cells whose kinds the planning knows (see
  // bound_writes_for_their_kinds): numbers, texts and nulls are stored as they
  // are, and those fields' statistics counted from the cells the batch read.
  if (!shape->src.bind_name.empty() && shape->src.kinds) {
    const std::vector<bool> plain = plain_row_fields(*shape);
    p.emplace_back(op::Exec{node_create_batch_sql(*shape, group.value(), label_ids, key_ids, {}, plain)});
    p.emplace_back(op::NativeStep{[shape = *shape, plain, key_ids, label_ids](sqlite3* conn) -> Status<std::string> {
      const auto bound = DALQ_TRY(bound_rows_now(conn, shape.src.bind_name));
      if (!bound) return Unit{};
      const auto count_field = [&](const std::string& f, size_t, PlainCounts& c) {
        count_bound_kinds(bound, f, [&](SqliteKind kind, int64_t n) { c.add(kind, n); });
      };
      return add_plain_counts(conn, label_ids, plain_counts(shape, plain, key_ids, 0, count_field));
    }});
  } else {
    p.emplace_back(op::Exec{node_create_batch_sql(*shape, group.value(), label_ids, key_ids)});
  }
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- node MERGE by key ----

// SET v.k = value items of the clauses from `start` on; none when any clause
// or item is of another form.
std::optional<std::vector<std::pair<std::string, ValueSpec>>> parse_set_items(const std::vector<Clause>& clauses,
                                                                             size_t start, const std::string& var,
                                                                             const RowSource& src, bool keep_allowed) {
  std::vector<std::pair<std::string, ValueSpec>> out;
  for (size_t i = start; i < clauses.size(); ++i) {
    const auto* set = std::get_if<Clause::Set>(&clauses[i].v);
    if (set == nullptr) return std::nullopt;
    for (const AnalyzedExpr& item : set->items) {
      const auto* g = std::get_if<GeneralOpE>(&item.v);
      const auto* assign = g ? std::get_if<GeneralOp::Assign>(&g->op.op) : nullptr;
      if (assign == nullptr || !assign->target.get() || !assign->value.get()) return std::nullopt;
      auto target = property_access_parts(*assign->target);
      if (!target || target->first != var) return std::nullopt;
      auto spec = value_spec_of(*assign->value, src);
      if (!spec && keep_allowed) spec = keep_existing_of(*assign->value, var, target->second, src);
      if (!spec) return std::nullopt;
      out.emplace_back(target->second, std::move(*spec));
    }
  }
  // A gap filled by one item and written by another depends on the order of
  // rows and items together: left to the staged pipeline.
  for (const auto& kept : out)
    if (std::holds_alternative<ValueSpec::KeepExisting>(kept.second.v) &&
        std::count_if(out.begin(), out.end(), [&](const auto& item) { return item.first == kept.first; }) > 1)
      return std::nullopt;
  return out;
}

std::optional<NodeMergeShape> match_node_merge(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 2) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  const auto* merge = std::get_if<Clause::Merge>(&clauses[1].v);
  if (merge == nullptr || !merge->on_create_set.empty() || !merge->on_match_set.empty()) return std::nullopt;
  const PathPattern& path = merge->pattern;
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || node->labels.empty() || !node->properties || node->properties->size() != 1) return std::nullopt;
  if (node->var && *node->var == src->row_var) return std::nullopt;
  const PropertyEntry& pe = node->properties->front();
  if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
  auto key_value = value_spec_of(*pe.value, *src);
  if (!key_value || !std::holds_alternative<ValueSpec::RowField>(key_value->v)) return std::nullopt;
  NodeMergeShape shape{*src, node->labels, pe.key, std::move(*key_value), {}};
  if (clauses.size() > 2) {
    if (!node->var) return std::nullopt;
    auto sets = parse_set_items(clauses, 2, *node->var, *src, true);
    if (!sets) return std::nullopt;
    shape.sets = std::move(*sets);
  }
  return shape;
}

// A row whose merge value is null fails the statement before anything is
// written, with the message the staged MERGE gives.
op::NativeStep null_merge_value_step(const std::string& rows, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string which = "CASE", any;
  for (const auto& [name, col] : keys) {
    which += fmt::format(" WHEN {} IS NULL THEN {}", col,
                         quote_sql_string(fmt::format("MERGE cannot use a null value for property '{}'", name)));
    any += fmt::format("{}{} IS NULL", any.empty() ? "" : " OR ", col);
  }
  return op::NativeStep{fail_on_first_row_step(fmt::format("SELECT {} END FROM {} AS b WHERE {} LIMIT 1", which, rows, any))};
}
constexpr const char* kMergeMissing = "__dalq_bulk_node_merge_missing";
constexpr const char* kMergeCreated = "__dalq_bulk_node_merge_created";
constexpr const char* kMergeEndpoint = "__dalq_bulk_node_merge_endpoint";

// The per-item SET batches over an endpoint table (bind row -> node): the
// value of each node's highest bind row (a constant for every node), old
// values taken out of the statistics, new ones written and counted (a value
// a node already holds, of the same type, is left as it is). The nodes being
// set stay the outer loop of every join (CROSS JOIN), so the work follows
// them, not the size of the store. The endpoint table needs its
// "_node_id" index on (node_id, __bind_rowid, label_group_id).
std::string node_set_batch_sql(const std::vector<std::pair<std::string, ValueSpec>>& items,
                               const std::vector<int64_t>& key_ids, const std::string& endpoint,
                               const std::string& src, const std::string& prefix,
                               const std::vector<int64_t>* one_group_labels = nullptr) {
  std::string sql;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string final_table = fmt::format("{}_{}", prefix, i);
    const int64_t k = key_ids[i];
    const ValueSpec& spec = items[i].second;
    if (std::holds_alternative<ValueSpec::KeepExisting>(spec.v)) {
      // Only nodes without a value for the key get one: the first row with a
      // value sets it and every later row keeps it, as row-by-row evaluation
      // would. Nothing is replaced, so nothing is subtracted.
      sql += fmt::format(
          "DROP TABLE IF EXISTS temp.{0};\n"
          "CREATE TEMP TABLE {0}(node_id INTEGER PRIMARY KEY, label_group_id INTEGER NOT NULL, value) WITHOUT ROWID;\n"
          "INSERT INTO {0}(node_id, label_group_id, value)\nSELECT node_id, label_group_id, value FROM (\n"
          "  SELECT endpoint.node_id AS node_id, endpoint.label_group_id AS label_group_id, {1} AS value,\n"
          "    ROW_NUMBER() OVER (PARTITION BY endpoint.node_id ORDER BY endpoint.__bind_rowid) AS __rank\n"
          "  FROM {2} AS endpoint\n  JOIN {3} AS b ON b.__rowid = endpoint.__bind_rowid\n"
          "  LEFT JOIN node_property AS existing INDEXED BY sqlite_autoindex_node_property_1\n"
          "    ON existing.node_id = endpoint.node_id AND existing.key_id = {4}\n"
          "  WHERE existing.node_id IS NULL AND {1} IS NOT NULL\n)\nWHERE __rank = 1;\n"
          "INSERT INTO node_property(node_id, key_id, value)\nSELECT node_id, {4}, value FROM {0};\n"
          "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
          "SELECT COALESCE(lgm.type_id, 0), {4}, typeof(f.value), {5}, COUNT(*)\n"
          "FROM {0} AS f\nLEFT JOIN label_group_member AS lgm ON lgm.group_id = f.label_group_id\n"
          "WHERE true\nGROUP BY 1, 3, 4\n"
          "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
          "  SET present_count = present_count + excluded.present_count;\n"
          "DROP TABLE IF EXISTS temp.{0};\n",
          final_table, value_spec_sql(spec), endpoint, src, k, graph_shape_tag_sql("f.value"));
      continue;
    }
    // Each node once with its label group: a constant for every node; a row
    // value from the node's highest row, read off the endpoint's (node, row)
    // index without a sort and worked out for that row only.
    std::string fill;
    if (std::holds_alternative<ValueSpec::Constant>(spec.v)) {
      fill = fmt::format(
          "INSERT INTO {0}(node_id, label_group_id, value)\n"
          "SELECT node_id, MAX(label_group_id), {1}\nFROM {2}\nGROUP BY node_id;\n",
          final_table, value_spec_sql(spec), endpoint);
    } else {
      fill = fmt::format(
          "INSERT INTO {0}(node_id, label_group_id, value)\n"
          "SELECT latest.node_id, latest.label_group_id, {1}\n"
          "FROM (SELECT node_id, MAX(__bind_rowid) AS __bind_rowid, MAX(label_group_id) AS label_group_id\n"
          "      FROM {2} GROUP BY node_id) AS latest\n"
          "JOIN {3} AS b ON b.__rowid = latest.__bind_rowid;\n",
          final_table, value_spec_sql(spec), endpoint, src);
    }
    if (one_group_labels != nullptr) {
      // Every node set is of one label group: the values are counted per
      // storage class without grouping by node group, and without a sort.
      const std::string labels = group_label_rows_sql(*one_group_labels);
      sql += fmt::format(
          "DROP TABLE IF EXISTS temp.{0};\n"
          "CREATE TEMP TABLE {0}(node_id INTEGER PRIMARY KEY, label_group_id INTEGER NOT NULL, value) WITHOUT ROWID;\n"
          "{1}{2}"
          "DELETE FROM node_property\nWHERE key_id = {3} AND node_id IN (SELECT node_id FROM {0} WHERE value IS NULL);\n"
          "INSERT INTO node_property(node_id, key_id, value)\n"
          "SELECT node_id, {3}, value FROM {0} WHERE value IS NOT NULL\n"
          "ON CONFLICT(node_id, key_id) DO UPDATE SET value = excluded.value\n"
          "  WHERE typeof(value) != typeof(excluded.value) OR value != excluded.value;\n"
          "{4}"
          "DROP TABLE IF EXISTS temp.{0};\n",
          final_table, fill,
          old_property_counts_sql(k,
                                  fmt::format("SELECT np.value AS value FROM {} AS f\n"
                                              "  CROSS JOIN node_property AS np INDEXED BY sqlite_autoindex_node_property_1\n"
                                              "    ON np.node_id = f.node_id AND np.key_id = {}",
                                              final_table, k),
                                  labels),
          k,
          new_property_counts_sql(
              k, fmt::format("SELECT f.value AS value FROM {} AS f WHERE f.value IS NOT NULL", final_table), labels));
      continue;
    }
    // The statistics are counted per label group first, then spread over
    // the group's labels (label 0 for a node without any).
    const std::string tag = graph_shape_tag_sql("np.value");
    sql += fmt::format(
        "DROP TABLE IF EXISTS temp.{0};\n"
        "CREATE TEMP TABLE {0}(node_id INTEGER PRIMARY KEY, label_group_id INTEGER NOT NULL, value) WITHOUT ROWID;\n"
        "{1}"
        "WITH __delta AS (\n"
        "  SELECT COALESCE(lgm.type_id, 0) AS label_id, g.storage_class AS storage_class, g.tag AS tag,\n"
        "    SUM(g.n) AS delta_count\n"
        "  FROM (\n"
        "    SELECT f.label_group_id AS label_group_id, typeof(np.value) AS storage_class, {2} AS tag, COUNT(*) AS n\n"
        "    FROM {0} AS f\n"
        "    CROSS JOIN node_property AS np INDEXED BY sqlite_autoindex_node_property_1\n"
        "      ON np.node_id = f.node_id AND np.key_id = {3}\n"
        "    GROUP BY 1, 2, 3\n"
        "  ) AS g\n"
        "  LEFT JOIN label_group_member AS lgm ON lgm.group_id = g.label_group_id\n"
        "  GROUP BY 1, 2, 3\n)\n"
        "UPDATE graph_shape_node_property\n"
        "SET present_count = present_count - (\n"
        "  SELECT d.delta_count FROM __delta AS d\n"
        "  WHERE d.label_id = graph_shape_node_property.label_id AND d.storage_class = "
        "graph_shape_node_property.storage_class AND d.tag = graph_shape_node_property.tag)\n"
        "WHERE key_id = {3} AND EXISTS (\n"
        "  SELECT 1 FROM __delta AS d\n"
        "  WHERE d.label_id = graph_shape_node_property.label_id AND d.storage_class = "
        "graph_shape_node_property.storage_class AND d.tag = graph_shape_node_property.tag);\n"
        "DELETE FROM graph_shape_node_property WHERE present_count <= 0;\n"
        "DELETE FROM node_property\nWHERE key_id = {3} AND node_id IN (SELECT node_id FROM {0} WHERE value IS NULL);\n"
        "INSERT INTO node_property(node_id, key_id, value)\n"
        "SELECT node_id, {3}, value FROM {0} WHERE value IS NOT NULL\n"
        "ON CONFLICT(node_id, key_id) DO UPDATE SET value = excluded.value\n"
        "  WHERE typeof(value) != typeof(excluded.value) OR value != excluded.value;\n"
        "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
        "SELECT COALESCE(lgm.type_id, 0), {3}, g.storage_class, g.tag, SUM(g.n)\n"
        "FROM (\n"
        "  SELECT f.label_group_id AS label_group_id, typeof(f.value) AS storage_class, {4} AS tag, COUNT(*) AS n\n"
        "  FROM {0} AS f\n"
        "  WHERE f.value IS NOT NULL\n"
        "  GROUP BY 1, 2, 3\n"
        ") AS g\n"
        "LEFT JOIN label_group_member AS lgm ON lgm.group_id = g.label_group_id\n"
        "GROUP BY 1, 3, 4\n"
        "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
        "  SET present_count = present_count + excluded.present_count;\n"
        "DROP TABLE IF EXISTS temp.{0};\n",
        final_table, fill, tag, k, graph_shape_tag_sql("f.value"));
  }
  return sql;
}

// The value class of a key: an integer and a float of one value are one key.
std::string value_class_sql(const std::string& value) {
  return fmt::format("CASE WHEN typeof({0}) IN ('integer', 'real') THEN 'number' ELSE typeof({0}) END", value);
}

// The value class of a merge key on b. Storing a row field keeps its type
// (lists and other blobs stay blobs), so the class is read off the field
// itself rather than off its stored form.
std::string key_class_sql(const ValueSpec& key) {
  if (const auto* f = std::get_if<ValueSpec::RowField>(&key.v)) return value_class_sql("b." + quote_sql_ident(f->field));
  return value_class_sql(value_spec_sql(key));
}

Result<bool, std::string> any_row(sqlite3* db, const std::string& sql);

bool far_ends_in_key_order(Database& db, const RowSource& src) {
  // Probes of cached pages cost about what the sort of their rows costs: the
  // order pays once the rows are many and the graph outgrows the page cache.
  // A bound table's rows are not counted here: the sort of a few costs little.
  constexpr size_t kManyRows = 4096;
  constexpr int64_t kLargeGraph = 50000;
  if (src.single_row || (src.literal != nullptr && src.literal->row_count < kManyRows)) return false;
  auto large = any_row(db.conn(), fmt::format("SELECT 1 FROM node WHERE id >= {} LIMIT 1", kLargeGraph));
  return large.ok() && large.value();
}

// What the rows of a merge key are grouped and joined by: the key itself,
// or, when it may be a list (or another value stored as a blob), its
// equivalence key, so that a list of integers and the same list of floats
// are one key, as 1 and 1.0 are.
std::string key_group_sql(uint8_t kinds, const std::string& value) {
  return (kinds & bulk_rows::kOtherKind) ? sql_equivalence_key(value) : value;
}
std::string key_group_sql(const ValueSpec& key, const std::string& value) { return key_group_sql(value_kinds(key), value); }

std::set<std::string> key_fields(const ValueSpec& key) {
  std::set<std::string> fields;
  collect_fields(key, fields);
  return fields;
}

// The nodes with the labels whose key equals the row's value, into the
// endpoint table; with `key_order` the rows are probed in the order of
// their key.
std::string existing_matches_sql(const std::string& src, const ValueSpec& key, const NodeMergePlan& plan,
                                 const std::string& endpoint, bool key_order) {
  if (plan.containing.empty()) return "";
  return key_probe_sql(KeyProbe{fmt::format("INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
                                            "SELECT b.__rowid, np.node_id, n.label_group_id",
                                            endpoint),
                                src, value_spec_sql(key), plan.key_id, &plan.containing, {}, plan.text_index,
                                value_kinds(key), key_order ? key_order_of(key, key_fields(key), endpoint + "_rows") : std::nullopt});
}

// The general node MERGE batch in its three parts: `find` makes the
// endpoint table and puts in it the rows that find stored nodes; `make`
// creates the nodes of the keys no row found, then does the rest; `rest`
// is that rest alone (the SET items and the cleanup), enough when every row
// found a node. The whole batch is `find` then `make`.
struct NodeMergeBatch {
  std::string find, make, rest;
  std::string all() const { return find + make; }
};

// `endpoint` names the table (bind row -> node) the batch leaves behind when
// `keep_endpoint` (the relationship import reads it). The rows that find
// their nodes go into it first; the rows of new keys join it once their
// nodes exist. It is keyed by (bind row, node) as it fills (a row finds a
// node at most once), for the lookups by bind row after, so that the stored
// nodes may be looked up in the order of their key (`key_order`).
NodeMergeBatch node_merge_batch_parts(const NodeMergeShape& shape, const NodeMergePlan& plan,
                                      const std::string& endpoint = kMergeEndpoint, bool keep_endpoint = false,
                                      bool key_order = false) {
  const std::string src = row_table_sql(shape.src);
  const std::string key = value_spec_sql(shape.key_value);
  const std::string labels = label_rows_sql(plan.label_ids);
  NodeMergeBatch batch;
  batch.find = drop_tables_sql({kMergeMissing, kMergeCreated, endpoint});
  batch.find += fmt::format(
      "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, node_id INTEGER NOT NULL, label_group_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY(__bind_rowid, node_id)) WITHOUT ROWID;\n"
      "{1}",
      endpoint, existing_matches_sql(src, shape.key_value, plan, endpoint, key_order));
  std::string& sql = batch.make;
  sql += fmt::format(
      "CREATE TEMP TABLE {1}(__first_bind_rowid INTEGER PRIMARY KEY, value NOT NULL, eq NOT NULL);\n"
      "-- With min() the only aggregate, the value is the one of the key's first row.\n"
      "INSERT INTO {1}(__first_bind_rowid, value, eq)\n"
      "SELECT MIN(b.__rowid), {4}, {10}\n"
      "FROM {5} AS b\n"
      "WHERE NOT EXISTS (SELECT 1 FROM {0} AS e WHERE e.__bind_rowid = b.__rowid)\n"
      "GROUP BY {3}, {10};\n"
      "INSERT INTO node(label_group_id) SELECT {6} FROM {1} ORDER BY __first_bind_rowid;\n"
      "CREATE TEMP TABLE {2}(__first_bind_rowid INTEGER PRIMARY KEY, value NOT NULL, eq NOT NULL, node_id INTEGER NOT "
      "NULL);\n"
      "INSERT INTO {2}(__first_bind_rowid, value, eq, node_id)\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {1}) AS __count)\n"
      "SELECT m.__first_bind_rowid, m.value, m.eq,\n"
      "  (__base.__last_id - __base.__count) + ROW_NUMBER() OVER (ORDER BY m.__first_bind_rowid)\n"
      "FROM {1} AS m CROSS JOIN __base\nWHERE __base.__count > 0;\n"
      "CREATE INDEX temp.{2}_eq ON {2}(eq);\n"
      "INSERT INTO graph_shape_node_scope(label_id, owner_count)\n"
      "SELECT l.label_id, c.n FROM (SELECT COUNT(*) AS n FROM {2}) AS c CROSS JOIN {7} AS l\n"
      "WHERE c.n > 0\n"
      "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n"
      "INSERT INTO node_property(node_id, key_id, value)\n"
      "SELECT node_id, {8}, value FROM {2} WHERE true\n"
      "ON CONFLICT(node_id, key_id) DO UPDATE SET value = excluded.value;\n"
      "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
      "SELECT l.label_id, {8}, g.storage_class, g.tag, g.n\n"
      "FROM (SELECT typeof(c.value) AS storage_class, {9} AS tag, COUNT(*) AS n FROM {2} AS c GROUP BY 1, 2) AS g\n"
      "CROSS JOIN {7} AS l\nWHERE true\n"
      "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
      "  SET present_count = present_count + excluded.present_count;\n",
      endpoint, kMergeMissing, kMergeCreated, key_class_sql(shape.key_value), key, src, plan.group, labels,
      plan.key_id, graph_shape_tag_sql("c.value"), key_group_sql(shape.key_value, key));
  if (!shape.sets.empty() || keep_endpoint)
    sql += fmt::format(
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
        "SELECT b.__rowid, c.node_id, {1}\nFROM {2} AS b\nJOIN {3} AS c ON c.eq = {4}\n"
        "WHERE NOT EXISTS (SELECT 1 FROM {0} AS e WHERE e.__bind_rowid = b.__rowid)\n"
        "  AND EXISTS (SELECT 1 FROM {3});\n",
        endpoint, plan.group, src, kMergeCreated, key_group_sql(shape.key_value, key));
  // Only the SET items read the endpoint by node.
  if (!shape.sets.empty()) {
    batch.rest += fmt::format("CREATE INDEX temp.{0}_node_id ON {0}(node_id, __bind_rowid, label_group_id);\n", endpoint);
    // Every node the statement merges holds the labels: with one label group
    // holding them all, every node set is of that group, the group of the
    // new nodes.
    batch.rest += node_set_batch_sql(shape.sets, plan.set_key_ids, endpoint, src, "__dalq_bulk_node_merge_set_final",
                                     plan.containing.size() == 1 ? &plan.label_ids : nullptr);
  }
  batch.rest += drop_tables_sql({kMergeMissing, kMergeCreated});
  if (!keep_endpoint) {
    batch.rest += drop_tables_sql({endpoint});
    batch.rest += row_source_cleanup_sql(shape.src);
  }
  sql += batch.rest;
  return batch;
}

std::string node_merge_batch_sql(const NodeMergeShape& shape, const NodeMergePlan& plan,
                                 const std::string& endpoint = kMergeEndpoint, bool keep_endpoint = false) {
  return node_merge_batch_parts(shape, plan, endpoint, keep_endpoint).all();
}

Result<NodeMergePlan, EngineError> resolve_merge_node_ids(Database& db, const NodeMergeShape& shape) {
  std::vector<std::string> key_names{shape.key};
  for (const auto& [k, v] : shape.sets) key_names.push_back(k);
  DALQ_TRY(ensure_labels_in_name_order(db, shape.labels));
  const auto labels = DALQ_TRY(ensure_ids(db, shape.labels, true));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names, false));
  NodeMergePlan plan;
  for (const std::string& l : shape.labels) plan.label_ids.push_back(labels.at(l));
  plan.label_ids = sort_dedup_ids(plan.label_ids);
  auto group = label_group_ensure_cached(db.catalog, db.conn(), plan.label_ids);
  if (!group.ok()) return make_err(EngineError::internal(group.error()));
  plan.group = group.value();
  auto containing = label_groups_with_all_types(db.catalog, db.conn(), plan.label_ids);
  if (!containing.ok()) return make_err(EngineError::internal(containing.error()));
  plan.containing = std::move(containing.value());
  plan.key_id = keys.at(shape.key);
  plan.text_index = DALQ_TRY(text_eq_index_for_key(db.conn(), plan.key_id));
  for (const auto& [k, v] : shape.sets) plan.set_key_ids.push_back(keys.at(k));
  return plan;
}

void collect_merge_fields(const NodeMergeShape& shape, std::set<std::string>& fields) {
  collect_fields(shape.key_value, fields);
  for (const auto& [k, v] : shape.sets) collect_fields(v, fields);
}


// Every row's key is new and no two rows share one: the batch of a CREATE of
// one node per row with the key and the SET values, without the grouping of
// the general batch. (A keep-existing item of a node just made is the row's
// value.) With `endpoint` the table (bind row -> node) a later clause reads
// is left behind, and so are the rows.
std::string node_merge_unique_batch_sql(const NodeMergeShape& shape, const NodeMergePlan& plan,
                                        const std::string& endpoint = {}) {
  NodeCreateShape create{shape.src, shape.labels, {{shape.key, shape.key_value}}, 1};
  std::vector<int64_t> key_ids{plan.key_id};
  for (size_t i = 0; i < shape.sets.size(); ++i) {
    const ValueSpec& spec = shape.sets[i].second;
    if (const auto* k = std::get_if<ValueSpec::KeepExisting>(&spec.v))
      create.props.emplace_back(shape.sets[i].first, ValueSpec{ValueSpec::RowField{k->field, value_kinds(spec)}});
    else
      create.props.emplace_back(shape.sets[i].first, spec);
    key_ids.push_back(plan.set_key_ids[i]);
  }
  return node_create_batch_sql(create, plan.group, plan.label_ids, key_ids, endpoint);
}

constexpr const char* kMergeRepeatCreate = "__dalq_bulk_node_merge_create";


// Every row's key is new, some rows share one: one node per key in the
// order of its first row, holding that row's key value (the texts of one key
// are one text; 1 and 1.0 are not one value, so other keys read it from the
// first row); each SET value comes from the key's last row. (A
// keep-existing item needs the first row with a value instead: such
// statements keep the general batch.) The new nodes' table is read in node
// order, so that their property rows reach the indexes by node rather than
// at random places. `endpoint` as for the unique batch.
std::string node_merge_repeated_batch_sql(const NodeMergeShape& shape, const NodeMergePlan& plan,
                                          const std::string& endpoint = {}) {
  const std::string src = row_table_sql(shape.src);
  const std::string labels = label_rows_sql(plan.label_ids);
  const std::string key = value_spec_sql(shape.key_value);
  std::string sql = drop_tables_sql({kMergeRepeatCreate, kMergeCreated});
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL, last_bind_rowid INTEGER NOT "
      "NULL, value_class TEXT NOT NULL, value NOT NULL, eq NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO {0}(__rn, first_bind_rowid, last_bind_rowid, value_class, value, eq)\n"
      "SELECT ROW_NUMBER() OVER (ORDER BY g.__first), g.__first, g.__last, g.__class,\n"
      "  CASE WHEN g.__class = 'text' THEN g.__value\n"
      "       ELSE (SELECT {2} FROM {1} AS b WHERE b.__rowid = g.__first) END, g.__eq\n"
      "FROM (SELECT {3} AS __class, MIN(b.__rowid) AS __first, MAX(b.__rowid) AS __last, {2} AS __value, {7} AS __eq\n"
      "      FROM {1} AS b GROUP BY 1, {7}) AS g;\n"
      "INSERT INTO node(label_group_id) SELECT {5} FROM {0} ORDER BY __rn;\n"
      "CREATE TEMP TABLE {4}(node_id INTEGER PRIMARY KEY, value_class TEXT NOT NULL, value NOT NULL, eq NOT NULL, "
      "last_bind_rowid INTEGER NOT NULL);\n"
      "INSERT INTO {4}(node_id, value_class, value, eq, last_bind_rowid)\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {0}) AS __count)\n"
      "SELECT (__base.__last_id - __base.__count) + c.__rn, c.value_class, c.value, c.eq, c.last_bind_rowid\n"
      "FROM {0} AS c CROSS JOIN __base\nWHERE __base.__count > 0\nORDER BY c.__rn;\n"
      "INSERT INTO graph_shape_node_scope(label_id, owner_count)\n"
      "SELECT l.label_id, c.n FROM (SELECT COUNT(*) AS n FROM {4}) AS c CROSS JOIN {6} AS l\n"
      "WHERE c.n > 0\n"
      "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n",
      kMergeRepeatCreate, src, key, key_class_sql(shape.key_value), kMergeCreated, plan.group, labels,
      key_group_sql(shape.key_value, key));
  // The key from the table of new nodes, the SET values from each key's last row.
  std::vector<std::pair<int64_t, std::string>> values;
  for (size_t i = 0; i < shape.sets.size(); ++i) {
    const ValueSpec& spec = shape.sets[i].second;
    if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v); c && c->is_null) continue;
    values.emplace_back(plan.set_key_ids[i], value_spec_sql(spec));
  }
  // The values' statistics are counted in one pass without a sort: numbers
  // and texts are counted by storage class alone; only blobs, whose tag is
  // their first byte, are grouped (and read again only when there are any).
  const auto write = [&](int64_t key_id, const std::string& value, const std::string& from) {
    sql += fmt::format(
        "INSERT INTO node_property(node_id, key_id, value)\n"
        "SELECT m.node_id, {0}, {1}\nFROM {2}\nWHERE {1} IS NOT NULL;\n"
        "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
        "SELECT l.label_id, {0}, g.storage_class, g.tag, g.n\n"
        "FROM (\n"
        "  WITH __c AS MATERIALIZED (\n"
        "    SELECT SUM(typeof({1}) = 'integer') AS i, SUM(typeof({1}) = 'real') AS r, SUM(typeof({1}) = 'text') AS t,\n"
        "      SUM(typeof({1}) = 'blob') AS b\n"
        "    FROM {2})\n"
        "  SELECT 'integer' AS storage_class, '' AS tag, i AS n FROM __c WHERE i > 0\n"
        "  UNION ALL SELECT 'real', '', r FROM __c WHERE r > 0\n"
        "  UNION ALL SELECT 'text', '', t FROM __c WHERE t > 0\n"
        "  UNION ALL SELECT 'blob', {3}, COUNT(*) FROM {2}\n"
        "    WHERE (SELECT b FROM __c) > 0 AND typeof({1}) = 'blob' GROUP BY 2) AS g\n"
        "CROSS JOIN {4} AS l\nWHERE true\n"
        "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
        "  SET present_count = present_count + excluded.present_count;\n",
        key_id, value, from, graph_shape_tag_sql(value), labels);
  };
  write(plan.key_id, "m.value", std::string(kMergeCreated) + " AS m");
  for (const auto& [key_id, value] : values)
    write(key_id, value,
          fmt::format("{} AS m\nCROSS JOIN {} AS b ON b.__rowid = m.last_bind_rowid", kMergeCreated, src));
  // Every row's key is one of the new nodes': one node per row.
  if (!endpoint.empty())
    sql += fmt::format(
        "CREATE INDEX temp.{3}_eq ON {3}(value_class, eq);\n"
        "CREATE TEMP TABLE {0}(__bind_rowid INTEGER PRIMARY KEY, node_id INTEGER NOT NULL, label_group_id INTEGER NOT "
        "NULL);\n"
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
        "SELECT b.__rowid, c.node_id, {1}\nFROM {2} AS b\n"
        "CROSS JOIN {3} AS c ON c.value_class = {4} AND c.eq = {5}\nORDER BY b.__rowid;\n",
        endpoint, plan.group, src, kMergeCreated, key_class_sql(shape.key_value), key_group_sql(shape.key_value, key));
  sql += drop_tables_sql({kMergeRepeatCreate, kMergeCreated});
  if (endpoint.empty()) sql += row_source_cleanup_sql(shape.src);
  return sql;
}

// Whether one statement of `sql` gives a row.
Result<bool, std::string> any_row(sqlite3* db, const std::string& sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  return false;
}

// What the run-time choice of a node MERGE batch needs: the three batches
// (`repeated` absent when only the general one keeps the statement's order),
// the rows, the key's lookup and the verdict on repeated keys in the rows.
struct NodeMergeChoice {
  NodeMergeBatch general;
  std::string unique;
  std::optional<std::string> repeated;
  std::string endpoint;         // the general batch's table (bind row -> node)
  std::optional<size_t> rows;   // how many rows, when known as the statement is planned
  std::string src, key;
  int64_t key_id = 0;
  std::vector<int64_t> containing;
  std::optional<std::string> text_index;
  KeyUniqueness verdict = KeyUniqueness::Undetermined;
  uint8_t kinds = bulk_rows::kAnyKind;
};

// Whether two rows name one key, as the general batch groups them (a list
// key by its equivalence key): each key read once, stopping at the first
// one met before.
Result<bool, std::string> rows_repeat_a_key(sqlite3* db, const NodeMergeChoice& c) {
  const std::string key = key_group_sql(c.kinds, c.key);
  auto st = DALQ_TRY(prepare_statement_sql(db, fmt::format("SELECT {} FROM {} AS b", key, c.src)));
  KeysSeen seen;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_value* v = sqlite3_column_value(st.get(), 0);
    bool first = true;
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL: break;  // no key (the null check refuses such rows first)
      case SQLITE_INTEGER: first = seen.fresh_integer(sqlite3_value_int64(v)); break;
      case SQLITE_FLOAT: first = seen.fresh_real(sqlite3_value_double(v)); break;
      case SQLITE_TEXT: {
        // Read as bytes: a text needs no terminator made for it here.
        const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        first = seen.fresh_text(std::string_view(p, p ? static_cast<size_t>(sqlite3_value_bytes(v)) : 0));
        break;
      }
      default: {
        const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        first = seen.fresh_blob(std::string_view(p, p ? static_cast<size_t>(sqlite3_value_bytes(v)) : 0));
      }
    }
    if (!first) return true;
  }
  if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  return false;
}

// One integer a statement gives.
Result<int64_t, std::string> one_count(sqlite3* db, const std::string& sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// The general batch: the stored nodes found first; when every row found at
// least one, no key is new and the nodes need not be made (nor the rows
// without a node looked for), only the rest done.
Status<std::string> run_general_node_merge(sqlite3* db, const NodeMergeChoice& c) {
  DALQ_TRY(execute_kept_batch(db, c.general.find));
  const int64_t rows =
      c.rows ? static_cast<int64_t>(*c.rows) : DALQ_TRY(one_count(db, fmt::format("SELECT count(*) FROM {}", c.src)));
  // A row may find several nodes: the rows found are counted once each (in
  // the order of the table's key, no sort).
  const bool every_row_found =
      DALQ_TRY(one_count(db, fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} GROUP BY __bind_rowid)",
                                         c.endpoint))) == rows;
  return execute_kept_batch(db, every_row_found ? c.general.rest : c.general.make);
}

// Chooses the batch when the statement runs, from the data then present:
// the general batch finds existing nodes and groups repeated keys; when no
// node with the labels holds any row's key, the unique batch (every key
// distinct) or the repeated-keys batch does the same work without the
// lookup. Rows known when the statement was planned come with their verdict
// on repeated keys; bound rows are probed.
NativeStepFn node_merge_choice_step(NodeMergeChoice choice) {
  return [c = std::move(choice)](sqlite3* db) -> Status<std::string> {
    if (!c.containing.empty() &&
        DALQ_TRY(any_row(db, fmt::format("SELECT 1 FROM node WHERE label_group_id IN ({}) LIMIT 1",
                                         fmt::join(c.containing, ", "))))) {
      // One index probe per row and kind of value, stopping at the first
      // row whose key a node already has.
      const std::string probes =
          key_probe_sql(KeyProbe{"SELECT 1", c.src, c.key, c.key_id, &c.containing, {}, c.text_index, c.kinds});
      for (std::string& probe : split_sql_statements(probes)) {
        while (!probe.empty() && (probe.back() == ';' || probe.back() == '\n')) probe.pop_back();
        if (DALQ_TRY(any_row(db, probe + "\nLIMIT 1"))) return run_general_node_merge(db, c);
      }
    }
    bool repeats = c.verdict == KeyUniqueness::Duplicates;
    if (c.verdict == KeyUniqueness::Undetermined) repeats = DALQ_TRY(rows_repeat_a_key(db, c));
    if (!repeats) return execute_kept_batch(db, c.unique);
    return c.repeated ? execute_kept_batch(db, *c.repeated) : run_general_node_merge(db, c);
  };
}

// The step that merges the nodes of every row (after the null check of the
// keys): the batch chosen when it runs, or the general batch where only it
// keeps the statement's order. With `endpoint` the table (bind row -> node)
// is left behind for the clauses after it, and so are the rows. `unique` is
// the rows' verdict on repeated keys when the caller has it already.
Op node_merge_step(const NodeMergeShape& shape, const NodeMergePlan& plan, const std::string& endpoint = {},
                   std::optional<KeyUniqueness> unique = std::nullopt, bool key_order = false) {
  NodeMergeBatch general = endpoint.empty() ? node_merge_batch_parts(shape, plan)
                                            : node_merge_batch_parts(shape, plan, endpoint, true, key_order);
  // A SET of the merge key, or of one key twice, depends on the order of
  // rows and items: only the general batch keeps that order.
  std::set<std::string> set_keys{shape.key};
  bool plain_sets = true;
  for (const auto& [k, v] : shape.sets) plain_sets = plain_sets && set_keys.insert(k).second;
  if (!plain_sets) return op::Exec{general.all()};
  NodeMergeChoice choice{std::move(general),
                         node_merge_unique_batch_sql(shape, plan, endpoint),
                         std::nullopt,
                         endpoint.empty() ? std::string(kMergeEndpoint) : endpoint,
                         shape.src.literal ? std::optional<size_t>(shape.src.literal->row_count) : std::nullopt,
                         row_table_sql(shape.src), value_spec_sql(shape.key_value),
                         plan.key_id, plan.containing,
                         plan.text_index,
                         unique ? *unique
                                : key_values_unique_in_rows(shape.src,
                                                            std::get<ValueSpec::RowField>(shape.key_value.v).field),
                         value_kinds(shape.key_value)};
  if (std::none_of(shape.sets.begin(), shape.sets.end(),
                   [](const auto& item) { return std::holds_alternative<ValueSpec::KeepExisting>(item.second.v); }))
    choice.repeated = node_merge_repeated_batch_sql(shape, plan, endpoint);
  return op::NativeStep{node_merge_choice_step(std::move(choice))};
}

FastPathOutcome plan_bulk_node_merge(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_node_merge(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const NodeMergePlan plan = DALQ_TRY(resolve_merge_node_ids(db, *shape));
  std::set<std::string> fields;
  collect_merge_fields(*shape, fields);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  if (value_kinds(shape->key_value) & bulk_rows::kNullKind)
    p.push_back(null_merge_value_step(row_table_sql(shape->src), {{shape->key, value_spec_sql(shape->key_value)}}));
  p.push_back(node_merge_step(*shape, plan));
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- node SET by key or id ----

// UNWIND rows AS r MATCH (n:L {k: r.f}) | MATCH (n) WHERE id(n) = r.f
// SET n.k = value ...: every row's nodes found by index probes, each node set
// to the values of its highest row.
struct NodeSetShape {
  RowSource src;
  EndpointSpec node;
  std::vector<std::pair<std::string, ValueSpec>> sets;
};

std::optional<NodeSetShape> match_node_set(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[1].v);
  if (m == nullptr || m->pattern.size() != 1) return std::nullopt;
  auto nodes = parse_endpoints({m}, {single_node_of(m->pattern.front())}, *src);
  if (!nodes) return std::nullopt;
  EndpointSpec* node = &nodes->front();
  auto sets = parse_set_items(clauses, 2, node->var, *src, true);
  if (!sets) return std::nullopt;
  const bool writes = std::any_of(sets->begin(), sets->end(), [](const auto& item) {
    const auto* c = std::get_if<ValueSpec::Constant>(&item.second.v);
    return c == nullptr || !c->is_null;
  });
  if (!writes) return std::nullopt;
  return NodeSetShape{*src, std::move(*node), std::move(*sets)};
}

constexpr const char* kNodeSetEndpoint = "__dalq_bulk_node_set_endpoint";

// The batch of a node SET by key: every row's nodes into the endpoint table,
// then the SET items.
Result<std::string, EngineError> node_set_sql(Database& db, const NodeSetShape& shape, const ResolvedEndpoint& ep) {
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape.sets), false));
  const std::string src = row_table_sql(shape.src);
  return endpoint_table_sql(kNodeSetEndpoint, ep, src, true, false, true) +
         fmt::format("CREATE INDEX temp.{0}_node_id ON {0}(node_id, __bind_rowid);\n", kNodeSetEndpoint) +
         node_set_batch_sql(shape.sets, key_ids_of(keys, shape.sets), kNodeSetEndpoint, src,
                            "__dalq_bulk_node_set_final") +
         drop_tables_sql({kNodeSetEndpoint}) + row_source_cleanup_sql(shape.src);
}

FastPathOutcome plan_node_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_node_set(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  ResolvedEndpoint ep;
  if (!DALQ_TRY(resolve_endpoint(db, shape->node, ep))) return std::optional<Program>{empty_write_program(shape->src)};
  std::set<std::string> fields;
  collect_endpoint_fields(shape->node, fields);
  for (const auto& [k, v] : shape->sets) collect_fields(v, fields);
  std::string sql = DALQ_TRY(node_set_sql(db, *shape, ep));
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{std::move(sql)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

}  // namespace dalq::bulk_write_parts
