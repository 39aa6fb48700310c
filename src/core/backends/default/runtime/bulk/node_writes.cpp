#include "core/backends/default/runtime/bulk/writes.h"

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
#include "core/backends/default/index/change_tracking.h"
#include "core/backends/default/runtime/bulk/edge_import.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/runtime/native/graph_writes.h"
#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage4/write_expr.h"
#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/literal_tests.h"
#include "core/kept_batches.h"
#include "core/label_groups.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace bulk_write_parts {

using namespace bulk_rows;

// The graph-shape tables the paths keep exist from this version on.
constexpr int32_t kFirstGraphShapeVersion = 5;

// ---- dictionaries ----

Result<std::map<std::string, int64_t>, EngineError> ensure_ids(Database& db, const std::vector<std::string>& names,
                                                               bool labels) {
  std::map<std::string, int64_t> out;
  if (names.empty()) return out;
  auto r = labels ? resolve_label_type_ids(db.catalog, db.conn(), std::span<const std::string>(names))
                  : resolve_property_key_ids(db.catalog, db.conn(), std::span<const std::string>(names));
  if (!r.ok()) return make_err(EngineError::internal(r.error()));
  for (const std::string& n : names) {
    auto it = r.value().find(n);
    if (it == r.value().end())
      return make_err(EngineError::internal(labels ? fmt::format("failed to resolve label id for '{}'", n)
                                                   : fmt::format("failed to resolve property key id for '{}'", n)));
    out[n] = it->second;
  }
  return out;
}

// New labels get their ids in name order, as the staged pipeline gives
// them: the order of a node's labels follows their ids.
Status<EngineError> ensure_labels_in_name_order(Database& db, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  DALQ_TRY(ensure_ids(db, names, true));
  return Unit{};
}

// One row per label id in the column label_id. A node without labels is
// counted under label 0, as every other write path counts it.
std::string label_rows_sql(const std::vector<int64_t>& label_ids) {
  if (label_ids.empty()) return "(SELECT 0 AS label_id)";
  std::vector<std::string> rows;
  for (int64_t id : label_ids) rows.push_back(fmt::format("SELECT {} AS label_id", id));
  return fmt::format("(\n{}\n)", fmt::join(rows, "\nUNION ALL\n"));
}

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
    // Numbers and texts in every row are written without a test (a value
    // converted to its stored form may still come out null: a NaN).
    const char* form = (value_kinds(spec) & (kNullKind | kOtherKind)) == 0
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

// The properties whose value is a row field of numbers, texts and nulls: the
// rows hold their stored values, so their statistics are counted from the
// rows in memory instead of by a pass of SQL over them.
std::vector<bool> plain_row_fields(const NodeCreateShape& shape) {
  std::vector<bool> out;
  for (const auto& [k, spec] : shape.props) {
    const auto* f = std::get_if<ValueSpec::RowField>(&spec.v);
    out.push_back(f != nullptr && (f->kinds & kOtherKind) == 0);
  }
  return out;
}

// How many values of each storage class a plain row field holds.
struct PlainCounts {
  int64_t integer = 0, real = 0, text = 0;
  void add(SqliteKind kind) {
    if (kind == SqliteKind::Integer) ++integer;
    else if (kind == SqliteKind::Real) ++real;
    else if (kind == SqliteKind::Text) ++text;
  }
};

// The storage class a bound cell of a plain field is stored in.
SqliteKind bound_cell_kind(const BoundCell& c) {
  switch (c.kind) {
    case BoundCell::Kind::Null: return SqliteKind::Null;
    case BoundCell::Kind::Int: return SqliteKind::Integer;
    case BoundCell::Kind::Float: return SqliteKind::Real;
    case BoundCell::Kind::Text: return SqliteKind::Text;
    default: return SqliteKind::Blob;
  }
}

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

// The kinds of the cells bound under `name` now; none when nothing is bound.
Result<std::shared_ptr<const FieldKinds>, EngineError> bound_kinds_now(Database& db, const std::string& name) {
  auto cells = bound_cells_now(db.conn(), name);
  if (!cells.ok()) return make_err(EngineError::internal(cells.error()));
  if (!cells.value()) return std::shared_ptr<const FieldKinds>();
  return std::make_shared<const FieldKinds>(bound_cell_kinds(*cells.value()));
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
        c.add(rows->cells[r * width + col].kind);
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
      const auto cells = DALQ_TRY(bound_cells_now(conn, shape.src.bind_name));
      if (!cells) return Unit{};
      const size_t width = cells->columns.size();
      const size_t rows = width == 0 ? 0 : cells->cells.size() / width;
      const auto count_field = [&](const std::string& f, size_t n, PlainCounts& c) {
        const auto at = std::find(cells->columns.begin(), cells->columns.end(), f);
        if (at == cells->columns.end()) return;
        for (size_t r = 0, col = static_cast<size_t>(at - cells->columns.begin()); r < n; ++r)
          c.add(bound_cell_kind(cells->cells[r * width + col]));
      };
      return add_plain_counts(conn, label_ids, plain_counts(shape, plain, key_ids, rows, count_field));
    }});
  } else {
    p.emplace_back(op::Exec{node_create_batch_sql(*shape, group.value(), label_ids, key_ids)});
  }
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- node MERGE by key ----

// UNWIND rows AS r MERGE (n:L... {k: r.f}) [SET n.k2 = value ...]: every row
// finds the nodes with the labels whose key equals its value, or the first
// row naming a value no node has creates one; then the SET items, the highest
// row of each node winning.
struct NodeMergeShape {
  RowSource src;
  std::vector<std::string> labels;
  std::string key;
  ValueSpec key_value;
  std::vector<std::pair<std::string, ValueSpec>> sets;
};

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

// The planning half of a node MERGE by key: labels and keys resolved (and
// added), the label group of new nodes, the groups that hold the labels and
// the key's full-equality text index, when one was made.
struct NodeMergePlan {
  int64_t group = 0;
  std::vector<int64_t> label_ids, containing, set_key_ids;
  int64_t key_id = 0;
  std::optional<std::string> text_index;
};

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
      "CREATE TEMP TABLE {1}(__first_bind_rowid INTEGER PRIMARY KEY, value NOT NULL);\n"
      "-- With min() the only aggregate, the value is the one of the key's first row.\n"
      "INSERT INTO {1}(__first_bind_rowid, value)\n"
      "SELECT MIN(b.__rowid), {4}\n"
      "FROM {5} AS b\n"
      "WHERE NOT EXISTS (SELECT 1 FROM {0} AS e WHERE e.__bind_rowid = b.__rowid)\n"
      "GROUP BY {3}, {4};\n"
      "INSERT INTO node(label_group_id) SELECT {6} FROM {1} ORDER BY __first_bind_rowid;\n"
      "CREATE TEMP TABLE {2}(__first_bind_rowid INTEGER PRIMARY KEY, value NOT NULL, node_id INTEGER NOT NULL);\n"
      "INSERT INTO {2}(__first_bind_rowid, value, node_id)\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {1}) AS __count)\n"
      "SELECT m.__first_bind_rowid, m.value,\n"
      "  (__base.__last_id - __base.__count) + ROW_NUMBER() OVER (ORDER BY m.__first_bind_rowid)\n"
      "FROM {1} AS m CROSS JOIN __base\nWHERE __base.__count > 0;\n"
      "CREATE INDEX temp.{2}_value ON {2}(value);\n"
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
      plan.key_id, graph_shape_tag_sql("c.value"));
  if (!shape.sets.empty() || keep_endpoint)
    sql += fmt::format(
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
        "SELECT b.__rowid, c.node_id, {1}\nFROM {2} AS b\nJOIN {3} AS c ON c.value = {4}\n"
        "WHERE NOT EXISTS (SELECT 1 FROM {0} AS e WHERE e.__bind_rowid = b.__rowid)\n"
        "  AND EXISTS (SELECT 1 FROM {3});\n",
        endpoint, plan.group, src, kMergeCreated, key);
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
// order of its first row, holding that row's key value; each SET value comes
// from the key's last row. (A keep-existing item needs the first row with a
// value instead: such statements keep the general batch.) `endpoint` as for
// the unique batch.
std::string node_merge_repeated_batch_sql(const NodeMergeShape& shape, const NodeMergePlan& plan,
                                          const std::string& endpoint = {}) {
  const std::string src = row_table_sql(shape.src);
  const std::string labels = label_rows_sql(plan.label_ids);
  const std::string key = value_spec_sql(shape.key_value);
  std::string sql = drop_tables_sql({kMergeRepeatCreate, kMergeCreated});
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL, last_bind_rowid INTEGER NOT "
      "NULL, value_class TEXT NOT NULL, value NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO {0}(__rn, first_bind_rowid, last_bind_rowid, value_class, value)\n"
      "SELECT ROW_NUMBER() OVER (ORDER BY g.__first), g.__first, g.__last, g.__class, {2}\n"
      "FROM (SELECT {3} AS __class, MIN(b.__rowid) AS __first, MAX(b.__rowid) AS __last\n"
      "      FROM {1} AS b GROUP BY 1, {2}) AS g\n"
      "JOIN {1} AS b ON b.__rowid = g.__first;\n"
      "INSERT INTO node(label_group_id) SELECT {5} FROM {0} ORDER BY __rn;\n"
      "CREATE TEMP TABLE {4}(value_class TEXT NOT NULL, value NOT NULL, node_id INTEGER NOT NULL, "
      "last_bind_rowid INTEGER NOT NULL, PRIMARY KEY(value_class, value)) WITHOUT ROWID;\n"
      "INSERT INTO {4}(value_class, value, node_id, last_bind_rowid)\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {0}) AS __count)\n"
      "SELECT c.value_class, c.value, (__base.__last_id - __base.__count) + c.__rn, c.last_bind_rowid\n"
      "FROM {0} AS c CROSS JOIN __base\nWHERE __base.__count > 0;\n"
      "INSERT INTO graph_shape_node_scope(label_id, owner_count)\n"
      "SELECT l.label_id, c.n FROM (SELECT COUNT(*) AS n FROM {4}) AS c CROSS JOIN {6} AS l\n"
      "WHERE c.n > 0\n"
      "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n",
      kMergeRepeatCreate, src, key, key_class_sql(shape.key_value), kMergeCreated, plan.group, labels);
  // The key from the table of new nodes, the SET values from each key's last row.
  std::vector<std::pair<int64_t, std::string>> values;
  for (size_t i = 0; i < shape.sets.size(); ++i) {
    const ValueSpec& spec = shape.sets[i].second;
    if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v); c && c->is_null) continue;
    values.emplace_back(plan.set_key_ids[i], value_spec_sql(spec));
  }
  const auto write = [&](int64_t key_id, const std::string& value, const std::string& from) {
    sql += fmt::format(
        "INSERT INTO node_property(node_id, key_id, value)\n"
        "SELECT m.node_id, {0}, {1}\nFROM {2}\nWHERE {1} IS NOT NULL;\n"
        "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
        "SELECT l.label_id, {0}, g.storage_class, g.tag, g.n\n"
        "FROM (SELECT typeof({1}) AS storage_class, {3} AS tag, COUNT(*) AS n FROM {2}\n"
        "      WHERE {1} IS NOT NULL GROUP BY 1, 2) AS g\n"
        "CROSS JOIN {4} AS l\nWHERE true\n"
        "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
        "  SET present_count = present_count + excluded.present_count;\n",
        key_id, value, from, graph_shape_tag_sql(value), labels);
  };
  write(plan.key_id, "m.value", std::string(kMergeCreated) + " AS m");
  for (const auto& [key_id, value] : values)
    write(key_id, value, fmt::format("{} AS m\nJOIN {} AS b ON b.__rowid = m.last_bind_rowid", kMergeCreated, src));
  // Every row's key is one of the new nodes': one node per row.
  if (!endpoint.empty())
    sql += fmt::format(
        "CREATE TEMP TABLE {0}(__bind_rowid INTEGER PRIMARY KEY, node_id INTEGER NOT NULL, label_group_id INTEGER NOT "
        "NULL);\n"
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id)\n"
        "SELECT b.__rowid, c.node_id, {1}\nFROM {2} AS b\n"
        "CROSS JOIN {3} AS c ON c.value_class = {4} AND c.value = {5}\nORDER BY b.__rowid;\n",
        endpoint, plan.group, src, kMergeCreated, key_class_sql(shape.key_value), key);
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
// key is in its stored form here): each key read once, stopping at the
// first one met before.
Result<bool, std::string> rows_repeat_a_key(sqlite3* db, const NodeMergeChoice& c) {
  auto st = DALQ_TRY(prepare_statement_sql(db, fmt::format("SELECT {} FROM {} AS b", c.key, c.src)));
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

// ---- relationship CREATE between endpoint MATCHes ----


// The conjuncts of a WHERE that are all id(v) = row.f (either side order):
// variable -> field; none for anything else.
std::optional<std::map<std::string, std::string>> id_bindings_of(const AnalyzedExpr& where, const RowSource& src) {
  std::map<std::string, std::string> out;
  std::vector<const AnalyzedExpr*> todo{&where};
  while (!todo.empty()) {
    const AnalyzedExpr* e = todo.back();
    todo.pop_back();
    if (const auto* b = std::get_if<BooleanOpE>(&e->v)) {
      if (b->op.kind != BooleanOpKind::And || !b->op.right) return std::nullopt;
      todo.push_back(&*b->op.left);
      todo.push_back(&**b->op.right);
      continue;
    }
    const auto* c = std::get_if<ComparisonOpE>(&e->v);
    if (c == nullptr || c->op.kind != ComparisonOpKind::Equals || !c->op.right) return std::nullopt;
    const auto id_var = [](const AnalyzedExpr& x) -> std::optional<std::string> {
      const auto* f = std::get_if<FunctionE>(&x.v);
      if (f == nullptr || f->distinct || f->args.size() != 1 || !lower::ascii_iequals(f->name, "id")) return std::nullopt;
      const auto* v = std::get_if<VarE>(&f->args.front().v);
      if (v == nullptr) return std::nullopt;
      return v->name;
    };
    const AnalyzedExpr& l = *c->op.left;
    const AnalyzedExpr& r = **c->op.right;
    auto var = id_var(l);
    const AnalyzedExpr* other = &r;
    if (!var) {
      var = id_var(r);
      other = &l;
    }
    if (!var) return std::nullopt;
    auto spec = value_spec_of(*other, src);
    if (!spec || !std::holds_alternative<ValueSpec::RowField>(spec->v)) return std::nullopt;
    if (!out.emplace(*var, std::get<ValueSpec::RowField>(spec->v).field).second) return std::nullopt;
  }
  return out;
}

std::optional<EndpointSpec> parse_node_endpoint(const NodePattern* node, const RowSource& src,
                                                std::map<std::string, std::string>& id_bindings) {
  if (node == nullptr || !node->var || *node->var == src.row_var) return std::nullopt;
  EndpointSpec spec{*node->var, std::nullopt, std::nullopt, {}};
  if (auto it = id_bindings.find(*node->var); it != id_bindings.end()) {
    if (!node->labels.empty() || node->properties) return std::nullopt;
    spec.id_field = it->second;
    id_bindings.erase(it);
    return spec;
  }
  if (node->labels.size() > 1 || !node->properties || node->properties->empty()) return std::nullopt;
  if (!node->labels.empty()) spec.label = node->labels.front();
  std::set<std::string> keys;
  for (const PropertyEntry& pe : *node->properties) {
    if (!pe.value.get() || pe.key == parameter_properties_key() || !keys.insert(pe.key).second) return std::nullopt;
    auto v = value_spec_of(*pe.value, src);
    if (!v) return std::nullopt;
    spec.keys.emplace_back(pe.key, std::move(*v));
  }
  return spec;
}

const NodePattern* single_node_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 1) return nullptr;
  return std::get_if<NodePattern>(&path.elements.front());
}

std::optional<std::vector<EndpointSpec>> parse_endpoints(const std::vector<const Clause::Match*>& matches,
                                                         const std::vector<const NodePattern*>& nodes,
                                                         const RowSource& src) {
  std::map<std::string, std::string> ids;
  for (const Clause::Match* m : matches) {
    if (!m->where_) continue;
    auto bound = id_bindings_of(*m->where_, src);
    if (!bound) return std::nullopt;
    for (auto& [var, field] : *bound)
      if (!ids.emplace(var, field).second) return std::nullopt;
  }
  std::vector<EndpointSpec> out;
  out.reserve(nodes.size());
  for (const NodePattern* node : nodes) {
    auto spec = parse_node_endpoint(node, src, ids);
    if (!spec) return std::nullopt;
    for (const EndpointSpec& earlier : out)
      if (earlier.var == spec->var) return std::nullopt;
    out.push_back(std::move(*spec));
  }
  if (!ids.empty()) return std::nullopt;
  return out;
}

// One MATCH of two node patterns, or two MATCH clauses of one each, from
// `start`.
std::optional<std::pair<EndpointSpec, EndpointSpec>> parse_endpoint_matches(const std::vector<Clause>& clauses,
                                                                            size_t start, const RowSource& src,
                                                                            size_t& next) {
  std::vector<const Clause::Match*> matches;
  std::vector<const NodePattern*> nodes;
  size_t i = start;
  while (i < clauses.size() && nodes.size() < 2) {
    const auto* m = std::get_if<Clause::Match>(&clauses[i].v);
    if (m == nullptr) break;
    matches.push_back(m);
    for (const PathPattern& p : m->pattern) nodes.push_back(single_node_of(p));
    ++i;
  }
  if (nodes.size() != 2) return std::nullopt;
  auto ends = parse_endpoints(matches, nodes, src);
  if (!ends) return std::nullopt;
  next = i;
  return std::make_pair(std::move((*ends)[0]), std::move((*ends)[1]));
}

// (a)-[:T]->(b) or (a)<-[:T]-(b) between two node variables without labels or
// properties: one type, no range, a direction. The relationship's own
// variable and properties are left to the caller.

std::optional<RelLink> rel_link_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 3) return std::nullopt;
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (!left || !rel || !right) return std::nullopt;
  for (const NodePattern* n : {left, right})
    if (!n->var || !n->labels.empty() || n->properties) return std::nullopt;
  if (rel->type_.size() != 1 || rel->range || rel->direction == Direction::AnyD) return std::nullopt;
  if (*left->var == *right->var) return std::nullopt;
  const bool right_pointing = rel->direction == Direction::RightD;
  return RelLink{right_pointing ? *left->var : *right->var, right_pointing ? *right->var : *left->var, rel};
}

// The relationship's properties, each a value of the row (no keep-existing).
std::optional<std::vector<std::pair<std::string, ValueSpec>>> rel_properties_of(const RelationPattern& rel,
                                                                                const RowSource& src) {
  std::vector<std::pair<std::string, ValueSpec>> out;
  if (!rel.properties) return out;
  for (const PropertyEntry& pe : *rel.properties) {
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto v = value_spec_of(*pe.value, src);
    if (!v) return std::nullopt;
    out.emplace_back(pe.key, std::move(*v));
  }
  return out;
}

bool distinct_keys(const std::vector<std::pair<std::string, ValueSpec>>& a,
                   const std::vector<std::pair<std::string, ValueSpec>>& b) {
  std::set<std::string> keys;
  for (const auto* list : {&a, &b})
    for (const auto& [k, v] : *list)
      if (!keys.insert(k).second) return false;
  return true;
}

struct EdgeCreateShape {
  RowSource src;
  EndpointSpec from, to;  // in the relationship's direction
  std::string type;
  bool swapped = false;  // from is the MATCH's second node (the rows keep the MATCH's order)
  std::vector<std::pair<std::string, ValueSpec>> props;  // the CREATE map, then the SET items
};

// The endpoint MATCHes and the relationship's link between their variables;
// `next` is the index of the clause after the MATCHes.

std::optional<EdgeEnds> edge_ends(const std::vector<Clause>& clauses, const RowSource& src, size_t& next) {
  auto ends = parse_endpoint_matches(clauses, 1, src, next);
  if (!ends) return std::nullopt;
  return EdgeEnds{src, std::move(ends->first), std::move(ends->second), false};
}

bool orient(EdgeEnds& ends, const RelLink& link) {
  if (link.tail == ends.from.var && link.head == ends.to.var) return true;
  if (link.tail == ends.to.var && link.head == ends.from.var) {
    std::swap(ends.from, ends.to);
    ends.swapped = true;
    return true;
  }
  return false;
}

std::optional<EdgeWrite> match_edge_write(const std::vector<Clause>& clauses, const RowAliases& aliases, bool create) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  size_t next = 0;
  auto ends = edge_ends(clauses, *src, next);
  if (!ends || next >= clauses.size()) return std::nullopt;
  const PathPattern* path = nullptr;
  if (create) {
    const auto* c = std::get_if<Clause::Create>(&clauses[next].v);
    if (c == nullptr || c->patterns.size() != 1) return std::nullopt;
    path = &c->patterns.front();
  } else {
    const auto* m = std::get_if<Clause::Merge>(&clauses[next].v);
    if (m == nullptr || !m->on_create_set.empty() || !m->on_match_set.empty()) return std::nullopt;
    path = &m->pattern;
  }
  auto link = rel_link_of(*path);
  if (!link || !orient(*ends, *link)) return std::nullopt;
  auto props = rel_properties_of(*link->rel, *src);
  if (!props) return std::nullopt;
  EdgeWrite out{std::move(*ends), link->rel->type_.front(), std::move(*props), {}};
  if (next + 1 < clauses.size()) {
    if (!link->rel->var || *link->rel->var == src->row_var) return std::nullopt;
    auto sets = parse_set_items(clauses, next + 1, *link->rel->var, *src, !create);
    if (!sets) return std::nullopt;
    out.sets = std::move(*sets);
  }
  return out;
}

std::optional<EdgeCreateShape> match_edge_create(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto w = match_edge_write(clauses, aliases, true);
  if (!w) return std::nullopt;
  w->props.insert(w->props.end(), w->sets.begin(), w->sets.end());
  if (!distinct_keys(w->props)) return std::nullopt;
  return EdgeCreateShape{std::move(w->ends.src), std::move(w->ends.from), std::move(w->ends.to), std::move(w->type),
                         w->ends.swapped, std::move(w->props)};
}

constexpr const char* kEdgeSource = "__dalq_bulk_edge_source_endpoint";
constexpr const char* kEdgeTarget = "__dalq_bulk_edge_target_endpoint";
constexpr const char* kEdgeCreateSrc = "__dalq_bulk_edge_create_src";
constexpr const char* kEdgeCreateMap = "__dalq_bulk_edge_create_map";
constexpr const char* kEdgeCreateProps = "__dalq_bulk_edge_create_props";

// The relationships of `rows` (a table or derived table with
// source_label_group_id and target_label_group_id, one row per
// relationship) counted per pair of label groups, as (sg, tg, n). Most
// batches link nodes of one label group to nodes of one other: one pass of
// minimum, maximum and count finds that pair, and only rows of several pairs
// are grouped.
std::string label_group_pair_counts_sql(const std::string& rows) {
  return fmt::format(
      "WITH __span AS MATERIALIZED (\n"
      "  SELECT MIN(source_label_group_id) AS sg, MAX(source_label_group_id) AS sg_hi,\n"
      "    MIN(target_label_group_id) AS tg, MAX(target_label_group_id) AS tg_hi, COUNT(*) AS n\n"
      "  FROM {0})\n"
      "SELECT sg, tg, n FROM __span WHERE sg = sg_hi AND tg = tg_hi\n"
      "UNION ALL\n"
      "SELECT r.source_label_group_id, r.target_label_group_id, COUNT(*)\n"
      "FROM __span CROSS JOIN {0} AS r\n"
      "WHERE NOT (__span.sg = __span.sg_hi AND __span.tg = __span.tg_hi)\nGROUP BY 1, 2",
      rows);
}

// graph_shape_edge_scope gains the relationships of `rows` (as for
// label_group_pair_counts_sql), counted per (source label, target label), 0
// for no label.
std::string edge_scope_add_sql(const std::string& rows, int64_t type_id) {
  return fmt::format(
      "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
      "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), SUM(g.n)\n"
      "FROM (\n{0}\n) AS g\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
      "WHERE true\nGROUP BY 2, 3\n"
      "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE\n"
      "  SET owner_count = owner_count + excluded.owner_count;\n",
      label_group_pair_counts_sql(rows), type_id);
}

// graph_shape_edge_property gains the non-null values of `rows` (columns
// source_label_group_id, target_label_group_id, key_id, value).
std::string edge_property_add_sql(const std::string& rows, int64_t type_id) {
  return fmt::format(
      "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag, "
      "present_count)\n"
      "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), g.key_id, g.storage_class, g.tag, SUM(g.n)\n"
      "FROM (\n  SELECT source_label_group_id AS sg, target_label_group_id AS tg, key_id, typeof(value) AS storage_class,\n"
      "    {2} AS tag, COUNT(*) AS n\n  FROM {0}\n  WHERE value IS NOT NULL\n  GROUP BY 1, 2, 3, 4, 5\n) AS g\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
      "WHERE true\nGROUP BY 2, 3, 4, 5, 6\n"
      "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
      "  SET present_count = present_count + excluded.present_count;\n",
      rows, type_id, graph_shape_tag_sql("value"));
}

// Stores the relationship property rows `select` gives (edge_id, both label
// groups, key_id, non-null value) through the scratch table `props`, then
// their statistics.
std::string new_edge_props_write_sql(const std::string& props, const std::string& select, int64_t type_id) {
  return drop_tables_sql({props}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(edge_id INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
             "  target_label_group_id INTEGER NOT NULL, key_id INTEGER NOT NULL, value);\n"
             "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, key_id, value)\n{1};\n"
             "INSERT INTO edge_property(edge_id, key_id, value)\nSELECT edge_id, key_id, value FROM {0} ORDER BY edge_id, "
             "key_id;\n",
             props, select) +
         edge_property_add_sql(props, type_id) + drop_tables_sql({props});
}

// Properties of relationships the batch has just created: `created` maps each
// new relationship (edge_id) to its label groups and the bind row its values
// come from (__bind_rowid). One INSERT of every non-null value, then their
// statistics.
std::string new_edge_props_sql(const std::vector<std::pair<std::string, ValueSpec>>& items,
                               const std::vector<int64_t>& key_ids, const std::string& created,
                               const std::string& src, const std::string& props, int64_t type_id) {
  if (items.empty()) return "";
  std::vector<std::string> parts;
  for (size_t i = 0; i < items.size(); ++i)
    parts.push_back(fmt::format(
        "SELECT c.edge_id, c.source_label_group_id, c.target_label_group_id, {0} AS key_id, {1} AS value\n"
        "FROM {2} AS c\n{3}",
        key_ids[i], value_spec_sql(items[i].second), created,
        row_dependent(items[i].second) ? fmt::format("JOIN {} AS b ON b.__rowid = c.__bind_rowid\n", src) : ""));
  return new_edge_props_write_sql(
      props, fmt::format("SELECT * FROM (\n{}\n) WHERE value IS NOT NULL", fmt::join(parts, "UNION ALL\n")), type_id);
}

// The new relationships' ids from the range their INSERT allocated: the rows
// of `numbered` (dense __rn from 1 in insertion order) become `map`.
std::string edge_id_map_sql(const std::string& numbered, const std::string& map, const std::string& bind_col) {
  return drop_tables_sql({map}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL,\n"
             "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
             "INSERT INTO {0}(edge_id, __bind_rowid, source_label_group_id, target_label_group_id)\n"
             "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {1}) AS __count)\n"
             "SELECT (__base.__last_id - __base.__count) + s.__rn, s.{2}, s.source_label_group_id, "
             "s.target_label_group_id\n"
             "FROM {1} AS s CROSS JOIN __base\nWHERE __base.__count > 0;\n",
             map, numbered, bind_col);
}

// One relationship per pair of endpoints of each row of `src`, from the
// endpoint table `source` to `target` (bind row -> node, the target indexed
// by bind row), in row order; with `swapped` the pairs of a row follow the
// target's nodes first.
std::string edge_create_between_sql(const std::string& src, const std::string& source, const std::string& target,
                                    bool swapped, int64_t type_id,
                                    const std::vector<std::pair<std::string, ValueSpec>>& props,
                                    const std::vector<int64_t>& key_ids) {
  std::string sql;
  const char* pair_order = swapped ? "t.node_id, s.node_id" : "s.node_id, t.node_id";
  if (props.empty()) {
    sql += fmt::format(
        "-- Every row is one relationship per pair of its endpoints, in row order.\n"
        "INSERT INTO edge(from_node, to_node, type_id)\n"
        "SELECT s.node_id, t.node_id, {2}\nFROM {0} AS s\nJOIN {1} AS t ON t.__bind_rowid = s.__bind_rowid\n"
        "ORDER BY s.__bind_rowid, {3};\n",
        source, target, type_id, pair_order);
    sql += edge_scope_add_sql(fmt::format("(\n  SELECT s.label_group_id AS source_label_group_id, t.label_group_id AS "
                                          "target_label_group_id\n  FROM {} AS s\n  JOIN {} AS t ON t.__bind_rowid = "
                                          "s.__bind_rowid\n)",
                                          source, target),
                              type_id);
  } else {
    // Numbered in insertion order, so that each new relationship's id (and
    // with it the row its values come from) follows from the id range.
    sql += drop_tables_sql({kEdgeCreateSrc}) +
           fmt::format(
               "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL, from_node INTEGER NOT "
               "NULL,\n  to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL, target_label_group_id "
               "INTEGER NOT NULL) WITHOUT ROWID;\n"
               "INSERT INTO {0}(__rn, __bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id)\n"
               "SELECT ROW_NUMBER() OVER (ORDER BY s.__bind_rowid, {3}), s.__bind_rowid, s.node_id, t.node_id,\n"
               "  s.label_group_id, t.label_group_id\n"
               "FROM {1} AS s\nJOIN {2} AS t ON t.__bind_rowid = s.__bind_rowid;\n"
               "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {4} FROM {0} ORDER BY __rn;\n",
               kEdgeCreateSrc, source, target, pair_order, type_id);
    sql += edge_id_map_sql(kEdgeCreateSrc, kEdgeCreateMap, "__bind_rowid");
    sql += edge_scope_add_sql(kEdgeCreateMap, type_id);
    sql += new_edge_props_sql(props, key_ids, kEdgeCreateMap, src, kEdgeCreateProps, type_id);
    sql += drop_tables_sql({kEdgeCreateMap, kEdgeCreateSrc});
  }
  return sql;
}

std::string edge_create_batch_sql(const EdgeCreateShape& shape, const ResolvedEndpoint& from,
                                  const ResolvedEndpoint& to, int64_t type_id, const std::vector<int64_t>& key_ids,
                                  bool target_key_order = false) {
  const std::string src = row_table_sql(shape.src);
  // Both tables keyed by (bind row, node): the pairs then come out of the
  // join in the order the relationships are inserted in, without a sort of
  // every pair, however the target ends were looked up (in the order of
  // their key with `target_key_order`, see KeyOrder).
  std::string sql = endpoint_table_sql(kEdgeSource, from, src, false, false, true) +
                    endpoint_table_sql(kEdgeTarget, to, src, true, false, true, target_key_order);
  sql += edge_create_between_sql(src, kEdgeSource, kEdgeTarget, shape.swapped, type_id, shape.props, key_ids);
  sql += drop_tables_sql({kEdgeSource, kEdgeTarget});
  sql += row_source_cleanup_sql(shape.src);
  return sql;
}


Result<int64_t, EngineError> ensure_edge_type(Database& db, const std::string& name) {
  auto types = resolve_edge_type_ids(db.catalog, db.conn(), std::vector<std::string>{name});
  if (!types.ok()) return make_err(EngineError::internal(types.error()));
  auto type = types.value().find(name);
  if (type == types.value().end())
    return make_err(EngineError::internal(fmt::format("failed to resolve edge type id for '{}'", name)));
  return type->second;
}

std::vector<int64_t> key_ids_of(const std::map<std::string, int64_t>& ids,
                                const std::vector<std::pair<std::string, ValueSpec>>& items) {
  std::vector<int64_t> out;
  for (const auto& [k, v] : items) out.push_back(ids.at(k));
  return out;
}

std::vector<std::string> key_names_of(const std::vector<std::pair<std::string, ValueSpec>>& a,
                                      const std::vector<std::pair<std::string, ValueSpec>>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b})
    for (const auto& [k, v] : *list) out.push_back(k);
  return out;
}

// The program of a shape whose endpoints name a label or key the database
// has never held: no row finds an endpoint, and only a missing bound table
// is still an error.
Program empty_write_program(const RowSource& src) {
  Program p;
  p.emplace_back(op::BeginImmediate{});
  if (!src.literal && !src.single_row) p.emplace_back(op::EnsureBindSource{src.bind_name});
  p.emplace_back(op::Commit{});
  return p;
}

FastPathOutcome plan_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_create(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->props), false));
  ResolvedEndpoint from, to;
  const bool can_match = DALQ_TRY(resolve_endpoint(db, shape->from, from)) && DALQ_TRY(resolve_endpoint(db, shape->to, to));
  if (!can_match) return std::optional<Program>{empty_write_program(shape->src)};
  std::set<std::string> fields;
  collect_endpoint_fields(shape->from, fields);
  collect_endpoint_fields(shape->to, fields);
  for (const auto& [k, v] : shape->props) collect_fields(v, fields);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{edge_create_batch_sql(*shape, from, to, type, key_ids_of(keys, shape->props),
                                                far_ends_in_key_order(db, shape->src))});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- relationship MERGE (with SET) from rows ----

// The per-item SET batches over relationships: `edge_map` holds each
// relationship once with its label groups, `latest` its highest bind row
// (row-dependent values come from that row). Old values leave the statistics,
// new ones are written and counted; keep-existing values only fill gaps.
std::string edge_set_batch_sql(const std::vector<std::pair<std::string, ValueSpec>>& items,
                               const std::vector<int64_t>& key_ids, int64_t type_id, const std::string& edge_map,
                               const std::string& latest, const std::string& edge_rows, const std::string& src,
                               const std::string& prefix) {
  std::string sql;
  const std::string label_joins =
      "LEFT JOIN label_group_member AS sl ON sl.group_id = f.source_label_group_id\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = f.target_label_group_id\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t k = key_ids[i];
    const ValueSpec& spec = items[i].second;
    const bool keep = std::holds_alternative<ValueSpec::KeepExisting>(spec.v);
    const auto* constant = std::get_if<ValueSpec::Constant>(&spec.v);
    // A constant is one value for every relationship of the map: it is read
    // alongside the map rather than copied into a table of its own.
    const std::string final_table =
        row_dependent(spec) ? fmt::format("{}_{}", prefix, i)
                            : fmt::format("(SELECT edge_id, source_label_group_id, target_label_group_id, {} AS value "
                                          "FROM {})",
                                          value_spec_sql(spec), edge_map);
    if (row_dependent(spec)) {
      sql += drop_tables_sql({final_table});
      sql += fmt::format(
          "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
          "  target_label_group_id INTEGER NOT NULL, value) WITHOUT ROWID;\n",
          final_table);
    }
    if (keep) {
      // The first row with a value fills a gap; later rows keep it.
      sql += fmt::format(
          "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, value)\n"
          "SELECT edge_id, sg, tg, value FROM (\n"
          "  SELECT r.edge_id AS edge_id, r.source_label_group_id AS sg, r.target_label_group_id AS tg, {1} AS value,\n"
          "    ROW_NUMBER() OVER (PARTITION BY r.edge_id ORDER BY r.__bind_rowid) AS __rank\n"
          "  FROM {2} AS r\n  JOIN {3} AS b ON b.__rowid = r.__bind_rowid\n"
          "  LEFT JOIN edge_property AS existing INDEXED BY sqlite_autoindex_edge_property_1\n"
          "    ON existing.edge_id = r.edge_id AND existing.key_id = {4}\n"
          "  WHERE existing.edge_id IS NULL AND {1} IS NOT NULL\n)\nWHERE __rank = 1;\n",
          final_table, value_spec_sql(spec), edge_rows, src, k);
    } else if (row_dependent(spec)) {
      sql += fmt::format(
          "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, value)\n"
          "SELECT l.edge_id, m.source_label_group_id, m.target_label_group_id, {1}\n"
          "FROM {2} AS l\nJOIN {3} AS m ON m.edge_id = l.edge_id\nJOIN {4} AS b ON b.__rowid = l.__bind_rowid;\n",
          final_table, value_spec_sql(spec), latest, edge_map, src);
    }
    if (!keep) {
      const std::string match =
          "d.source_label_id = graph_shape_edge_property.source_label_id AND d.target_label_id = "
          "graph_shape_edge_property.target_label_id\n    AND d.storage_class = graph_shape_edge_property.storage_class "
          "AND d.tag = graph_shape_edge_property.tag";
      sql += fmt::format(
          "WITH __delta AS (\n"
          "  SELECT COALESCE(sl.type_id, 0) AS source_label_id, COALESCE(tl.type_id, 0) AS target_label_id,\n"
          "    typeof(ep.value) AS storage_class, {2} AS tag, COUNT(*) AS delta_count\n"
          "  FROM {0} AS f\n"
          "  CROSS JOIN edge_property AS ep INDEXED BY sqlite_autoindex_edge_property_1\n"
          "    ON ep.edge_id = f.edge_id AND ep.key_id = {1}\n"
          "{3}"
          "  GROUP BY 1, 2, 3, 4\n)\n"
          "UPDATE graph_shape_edge_property\n"
          "SET present_count = present_count - (\n  SELECT d.delta_count FROM __delta AS d\n  WHERE {4})\n"
          "WHERE type_id = {5} AND key_id = {1} AND EXISTS (\n  SELECT 1 FROM __delta AS d\n  WHERE {4});\n"
          "DELETE FROM graph_shape_edge_property WHERE present_count <= 0;\n",
          final_table, k, graph_shape_tag_sql("ep.value"), label_joins, match, type_id);
      // A constant other than null removes nothing; null removes the key everywhere.
      if (constant == nullptr || constant->is_null)
        sql += fmt::format(
            "DELETE FROM edge_property\nWHERE key_id = {1} AND edge_id IN (SELECT edge_id FROM {0} WHERE value IS "
            "NULL);\n",
            final_table, k);
    }
    if (constant != nullptr && constant->is_null) continue;  // nothing to write or count
    sql += fmt::format(
        "INSERT INTO edge_property(edge_id, key_id, value)\nSELECT edge_id, {1}, value FROM {0} WHERE value IS NOT NULL\n"
        "ON CONFLICT(edge_id, key_id) DO UPDATE SET value = excluded.value;\n",
        final_table, k);
    if (constant != nullptr) {
      // One value for all: its class and tag are the same in every group, so
      // the relationships are counted per pair of label groups alone.
      sql += fmt::format(
          "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag, "
          "present_count)\n"
          "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), {2}, typeof(g.value), {4}, SUM(g.n)\n"
          "FROM (\n  SELECT source_label_group_id AS sg, target_label_group_id AS tg, {3} AS value, COUNT(*) AS n\n"
          "  FROM {0}\n  GROUP BY 1, 2\n) AS g\n"
          "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
          "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
          "WHERE g.value IS NOT NULL\nGROUP BY 2, 3\n"
          "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
          "  SET present_count = present_count + excluded.present_count;\n",
          edge_map, type_id, k, constant->sql, graph_shape_tag_sql("g.value"));
      continue;
    }
    sql += edge_property_add_sql(fmt::format("(SELECT source_label_group_id, target_label_group_id, {} AS key_id, value "
                                             "FROM {})",
                                             k, final_table),
                                 type_id);
    if (row_dependent(spec)) sql += drop_tables_sql({final_table});
  }
  return sql;
}

// The relationships a SET reaches: `edge_rows` every (bind row, relationship)
// that `select` yields, `edge_map` each relationship once with its label
// groups, `latest` its highest bind row (only for values read from rows).
std::string edge_rows_sql(const std::string& edge_rows, const std::string& edge_map, const std::string& latest,
                          const std::string& select, const std::vector<std::pair<std::string, ValueSpec>>& sets) {
  bool any_row = false;
  for (const auto& [k, v] : sets) any_row = any_row || row_dependent(v);
  // Values of constants only: each relationship once is all the SET needs.
  if (!any_row)
    return fmt::format(
        "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
        "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
        "WITH __reached(__bind_rowid, edge_id, source_label_group_id, target_label_group_id) AS (\n{1}\n)\n"
        "INSERT OR IGNORE INTO {0}(edge_id, source_label_group_id, target_label_group_id)\n"
        "SELECT edge_id, source_label_group_id, target_label_group_id FROM __reached;\n",
        edge_map, select);
  std::string sql = fmt::format(
      "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, edge_id INTEGER NOT NULL,\n"
      "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL);\n"
      "INSERT INTO {0}(__bind_rowid, edge_id, source_label_group_id, target_label_group_id)\n{1};\n"
      "CREATE INDEX temp.{0}_edge_bind ON {0}(edge_id, __bind_rowid);\n"
      "CREATE TEMP TABLE {2}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO {2}(edge_id, source_label_group_id, target_label_group_id)\n"
      "SELECT edge_id, source_label_group_id, target_label_group_id FROM {0}\n"
      "GROUP BY edge_id, source_label_group_id, target_label_group_id;\n",
      edge_rows, select, edge_map);
  if (any_row)
    sql += fmt::format(
        "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL) WITHOUT ROWID;\n"
        "INSERT INTO {0}(edge_id, __bind_rowid)\nSELECT edge_id, MAX(__bind_rowid) FROM {1} GROUP BY edge_id;\n",
        latest, edge_rows);
  return sql;
}

// ---- relationship import ----

// UNWIND rows AS r MERGE (a:L {k: r.f}) [SET a.x = ...] MERGE (b:M {k: r.g})
// ... MERGE (a)-[:T]->(b) ...: node entries merge their nodes by key and
// leave an endpoint table each; relationship entries merge between two of
// them.
struct ImportShape {
  RowSource src;
  struct NodeEntry {
    std::string var;
    NodeMergeShape merge;
  };
  struct RelEntry {
    std::string from, to, type;
    bool create = false;  // CREATE: one relationship per pair, with properties
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  std::vector<std::variant<NodeEntry, RelEntry>> entries;
};

std::optional<SqliteValue> literal_key_value(const AnalyzedExpr& e);

// The MERGE clauses from `first` on: node MERGEs by one key, each with the
// SET clauses right after it, and relationship MERGEs (or CREATEs) between
// merged variables. The import takes keys from the rows and one SET per node; the
// literal form takes non-null constants and any number of literal SETs.
std::optional<ImportShape> match_merge_sequence(const std::vector<Clause>& clauses, size_t first, RowSource src,
                                                bool from_rows) {
  ImportShape shape{std::move(src), {}};
  std::set<std::string> vars;
  for (size_t i = first; i < clauses.size(); ++i) {
    if (const auto* create = std::get_if<Clause::Create>(&clauses[i].v)) {
      if (create->patterns.size() != 1) return std::nullopt;
      auto link = rel_link_of(create->patterns.front());
      if (!link || link->rel->var || !vars.count(link->tail) || !vars.count(link->head)) return std::nullopt;
      // Only the two ends are bound and no relationship MERGE came before:
      // the rows are then the pairs of their nodes, one relationship each.
      if (vars.size() != 2 || std::any_of(shape.entries.begin(), shape.entries.end(), [](const auto& e) {
            return std::holds_alternative<ImportShape::RelEntry>(e);
          }))
        return std::nullopt;
      auto props = rel_properties_of(*link->rel, shape.src);
      if (!props || !distinct_keys(*props)) return std::nullopt;
      if (!from_rows)
        for (const auto& [k, v] : *props)
          if (!std::holds_alternative<ValueSpec::Constant>(v.v)) return std::nullopt;
      shape.entries.emplace_back(
          ImportShape::RelEntry{link->tail, link->head, link->rel->type_.front(), true, std::move(*props)});
      continue;
    }
    const auto* merge = std::get_if<Clause::Merge>(&clauses[i].v);
    if (merge == nullptr || !merge->on_create_set.empty() || !merge->on_match_set.empty()) return std::nullopt;
    const PathPattern& path = merge->pattern;
    if (path.elements.size() == 3) {
      auto link = rel_link_of(path);
      if (!link || link->rel->var || (link->rel->properties && !link->rel->properties->empty())) return std::nullopt;
      if (!vars.count(link->tail) || !vars.count(link->head)) return std::nullopt;
      shape.entries.emplace_back(ImportShape::RelEntry{link->tail, link->head, link->rel->type_.front(), false, {}});
      continue;
    }
    if (path.var || path.elements.size() != 1) return std::nullopt;
    const auto* node = std::get_if<NodePattern>(&path.elements.front());
    if (node == nullptr || !node->var || (from_rows && *node->var == shape.src.row_var) ||
        !vars.insert(*node->var).second)
      return std::nullopt;
    if (node->labels.size() != 1 || !node->properties || node->properties->size() != 1) return std::nullopt;
    const PropertyEntry& pe = node->properties->front();
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto key_value = value_spec_of(*pe.value, shape.src);
    if (!key_value) return std::nullopt;
    if (from_rows) {
      if (!std::holds_alternative<ValueSpec::RowField>(key_value->v)) return std::nullopt;
    } else if (!literal_key_value(*pe.value)) {
      return std::nullopt;
    }
    ImportShape::NodeEntry entry{*node->var, NodeMergeShape{shape.src, node->labels, pe.key, std::move(*key_value), {}}};
    for (size_t taken = 0; i + 1 < clauses.size() && std::holds_alternative<Clause::Set>(clauses[i + 1].v) &&
                           (!from_rows || taken == 0);
         ++taken) {
      std::vector<Clause> one{clauses[i + 1]};
      auto sets = parse_set_items(one, 0, *node->var, shape.src, from_rows);
      if (!sets) return std::nullopt;
      entry.merge.sets.insert(entry.merge.sets.end(), sets->begin(), sets->end());
      ++i;
    }
    shape.entries.emplace_back(std::move(entry));
  }
  return shape;
}

std::optional<ImportShape> match_edge_import(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  auto shape = match_merge_sequence(clauses, 1, *src, true);
  if (!shape || std::none_of(shape->entries.begin(), shape->entries.end(), [](const auto& e) {
        return std::holds_alternative<ImportShape::RelEntry>(e);
      }))
    return std::nullopt;
  return shape;
}

FastPathOutcome plan_import(Database& db, const ImportShape* shape) {
  std::map<std::string, std::string> endpoint_of;  // variable -> its endpoint table
  std::set<std::string> own_node;                  // variables whose rows all name different keys
  std::vector<Op> steps;
  std::vector<std::string> tables;
  std::set<std::string> fields;
  // The nodes relationships lead to are named by the rows in no useful order:
  // their stored nodes are looked up in the order of the key.
  std::set<std::string> targets;
  if (far_ends_in_key_order(db, shape->src))
    for (const auto& entry : shape->entries)
      if (const auto* rel = std::get_if<ImportShape::RelEntry>(&entry)) targets.insert(rel->to);
  for (const auto& entry : shape->entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry)) {
      const NodeMergePlan plan = DALQ_TRY(resolve_merge_node_ids(db, node->merge));
      const std::string table = fmt::format("__dalq_bulk_import_endpoint_{}", tables.size());
      tables.push_back(table);
      endpoint_of[node->var] = table;
      // The verdict on repeated keys is read once: the step takes it too.
      std::optional<KeyUniqueness> unique;
      if (const auto* key = std::get_if<ValueSpec::RowField>(&node->merge.key_value.v)) {
        unique = key_values_unique_in_rows(shape->src, key->field);
        if (*unique == KeyUniqueness::Distinct) own_node.insert(node->var);
      }
      collect_merge_fields(node->merge, fields);
      if (!shape->src.single_row && (value_kinds(node->merge.key_value) & bulk_rows::kNullKind))
        steps.push_back(null_merge_value_step(row_table_sql(shape->src),
                                              {{node->merge.key, value_spec_sql(node->merge.key_value)}}));
      steps.push_back(shape->src.single_row ? Op{op::Exec{node_merge_batch_sql(node->merge, plan, table, true)}}
                                            : node_merge_step(node->merge, plan, table, unique,
                                                              targets.count(node->var) != 0));
      continue;
    }
    const auto& rel = std::get<ImportShape::RelEntry>(entry);
    const int64_t type = DALQ_TRY(ensure_edge_type(db, rel.type));
    const auto from = endpoint_of.find(rel.from);
    if (from == endpoint_of.end())
      return make_err(EngineError::internal(fmt::format("missing bulk import source alias '{}'", rel.from)));
    const auto to = endpoint_of.find(rel.to);
    if (to == endpoint_of.end())
      return make_err(EngineError::internal(fmt::format("missing bulk import target alias '{}'", rel.to)));
    if (rel.create) {
      const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(rel.props), false));
      for (const auto& [k, v] : rel.props) collect_fields(v, fields);
      steps.emplace_back(op::Exec{edge_create_between_sql(row_table_sql(shape->src), from->second, to->second, false,
                                                          type, rel.props, key_ids_of(keys, rel.props))});
      continue;
    }
    steps.emplace_back(op::Exec{import_edge_merge_sql(from->second, to->second, type,
                                                      own_node.count(rel.from) != 0 || own_node.count(rel.to) != 0)});
  }
  std::string cleanup;
  for (const std::string& t : tables) cleanup += drop_tables_sql({t});
  cleanup += row_source_cleanup_sql(shape->src);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  for (Op& s : steps) p.push_back(std::move(s));
  if (!cleanup.empty()) p.emplace_back(op::Exec{std::move(cleanup)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

FastPathOutcome plan_bulk_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_import(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  return plan_import(db, &*shape);
}

// ---- small literal writes ----

// Statements that name a few nodes by one label and one literal key (the
// single-entity writes of an application) run as one native step: index
// probes and single-row statements the database keeps prepared, where a batch
// text would be compiled anew for every statement.

// A literal key of a lookup: a scalar constant that is neither null nor NaN.
// Lists are left to the staged pipeline: equality of their stored forms is
// not the language's.
std::optional<SqliteValue> literal_key_value(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  if (!c || std::holds_alternative<NullV>(*c) || c->index() > 4) return std::nullopt;
  if (const auto* f = std::get_if<FloatV>(&*c); f && std::isnan(f->value)) return std::nullopt;
  auto stored = stored_constant_value(*c);
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

// (v:L {k: constant}) with a variable, one label and one literal key.
struct LiteralNode {
  std::string var, label, key;
  SqliteValue value;
};

std::optional<LiteralNode> literal_node_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() != 1 || !node->properties || node->properties->size() != 1)
    return std::nullopt;
  const PropertyEntry& pe = node->properties->front();
  if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
  auto value = literal_key_value(*pe.value);
  if (!value) return std::nullopt;
  return LiteralNode{*node->var, node->labels.front(), pe.key, std::move(*value)};
}

// The MATCH clauses (no WHERE) of literal nodes from the start; `next` is the
// first clause after them.
std::optional<std::vector<LiteralNode>> literal_matches(const std::vector<Clause>& clauses, size_t& next) {
  std::vector<LiteralNode> out;
  std::set<std::string> vars;
  for (next = 0; next < clauses.size(); ++next) {
    const auto* m = std::get_if<Clause::Match>(&clauses[next].v);
    if (m == nullptr) break;
    if (m->where_) return std::nullopt;
    for (const PathPattern& p : m->pattern) {
      auto node = literal_node_of(p);
      if (!node || !vars.insert(node->var).second) return std::nullopt;
      out.push_back(std::move(*node));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A lookup resolved to ids without adding any: none when the label or the
// key was never held, so that no node can match. A text value goes through
// the key's full-equality index when it has one.
struct NodeLookup {
  int64_t label = 0, key = 0;
  SqliteValue value;
  std::shared_ptr<const TextIndexLookup> text_index = nullptr;
};

// The key's lookups through its full-equality text index, if it has one.
Result<std::shared_ptr<const TextIndexLookup>, EngineError> text_index_lookup(sqlite3* conn, int64_t key_id) {
  const auto index = DALQ_TRY(text_eq_index_for_key(conn, key_id));
  if (!index) return std::shared_ptr<const TextIndexLookup>();
  return std::shared_ptr<const TextIndexLookup>(std::make_shared<const TextIndexLookup>(*index, key_id));
}

Result<std::optional<NodeLookup>, EngineError> resolve_lookup(Database& db, const LiteralNode& node) {
  auto label = lookup_label_type_id(db.catalog, db.conn(), node.label);
  if (!label.ok()) return make_err(EngineError::internal(label.error()));
  auto key = lookup_key_id(db.catalog, db.conn(), node.key);
  if (!key.ok()) return make_err(EngineError::internal(key.error()));
  if (!label.value() || !key.value()) return std::optional<NodeLookup>{};
  return std::optional<NodeLookup>{
      NodeLookup{*label.value(), *key.value(), node.value, DALQ_TRY(text_index_lookup(db.conn(), *key.value()))}};
}

// Literal SET items as (key id, stored value), keys added; null removes.
using LiteralItems = std::vector<std::pair<int64_t, SqliteValue>>;

Result<LiteralItems, EngineError> resolve_literal_items(Database& db,
                                                        const std::vector<std::pair<std::string, ValueSpec>>& items) {
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(items), false));
  LiteralItems out;
  for (const auto& [k, v] : items) out.emplace_back(keys.at(k), *std::get<ValueSpec::Constant>(v.v).stored);
  return out;
}

// A node to create from labels and constant properties (nulls dropped).
Result<NodeInsert, EngineError> resolve_node_insert(Database& db, const std::vector<std::string>& labels,
                                                    const std::vector<std::pair<std::string, ValueSpec>>& props) {
  DALQ_TRY(ensure_labels_in_name_order(db, labels));
  const auto label_ids_by_name = DALQ_TRY(ensure_ids(db, labels, true));
  std::vector<int64_t> label_ids;
  for (const std::string& l : labels) label_ids.push_back(label_ids_by_name.at(l));
  label_ids = sort_dedup_ids(label_ids);
  auto group = label_group_ensure_cached(db.catalog, db.conn(), label_ids);
  if (!group.ok()) return make_err(EngineError::internal(group.error()));
  NodeInsert node{group.value(), label_ids, {}};
  for (auto& [key, value] : DALQ_TRY(resolve_literal_items(db, props)))
    if (value.kind != SqliteKind::Null) node.props.emplace_back(key, std::move(value));
  return node;
}

Program native_program(NativeStepFn step) {
  Program p;
  p.reserve(3);
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{std::move(step)});
  p.emplace_back(op::Commit{});
  return p;
}

// A kept write's program inside the host's transaction (`in_host`): the step
// alone, the transaction being open; else with its begin and commit.
Program native_program(NativeStepFn step, bool in_host) {
  if (!in_host) return native_program(std::move(step));
  Program p;
  p.emplace_back(op::NativeStep{std::move(step)});
  return p;
}

const RowSource kNoRows{{}, {}, nullptr, true};

Result<std::vector<NodeRef>, std::string> find_nodes(sqlite3* conn, const std::shared_ptr<StatementPool>& pool,
                                                     const std::optional<NodeLookup>& lookup, GroupLabels* groups,
                                                     HeldStatements* held = nullptr) {
  if (!lookup) return std::vector<NodeRef>{};
  return find_nodes_by_key(conn, pool, lookup->label, lookup->key, lookup->value, lookup->text_index.get(),
                           groups, held);
}

// MERGE (a:L {k: literal}) [SET a.x = literal ...] ... MERGE (a)-[:T]->(b):
// node MERGEs by one literal key (a parameter arrives as one) and
// relationship MERGEs between merged variables. A key that matches several
// nodes binds them all, and a relationship MERGE then links every pair.
std::optional<ImportShape> match_literal_merges(const std::vector<Clause>& clauses, size_t first) {
  if (first >= clauses.size()) return std::nullopt;
  auto shape = match_merge_sequence(clauses, first, kNoRows, false);
  if (!shape) return std::nullopt;
  for (const auto& entry : shape->entries) {
    const auto* node = std::get_if<ImportShape::NodeEntry>(&entry);
    if (node == nullptr) continue;
    // Rows are merged one by one: a key a SET moves would not be found by
    // the next row's MERGE, which one lookup for all rows cannot follow.
    for (const auto& [k, v] : node->merge.sets)
      if (k == node->merge.key) return std::nullopt;
  }
  return shape;
}

struct MergeNodeStep {
  std::string var;
  // The label was first added by this statement's planning: until the step
  // itself makes a node with it, no node carries it and nothing is looked up.
  bool label_new = false;
  NodeLookup lookup;
  NodeInsert create;  // the node a missing key makes, with its key
  LiteralItems sets;
};
struct MergeRelStep {
  std::string from, to;
  int64_t type = 0;
  bool create = false;
  LiteralItems props;
};
using MergeStep = std::variant<MergeNodeStep, MergeRelStep>;

Result<std::vector<MergeStep>, EngineError> resolve_merge_steps(Database& db, const ImportShape& shape) {
  std::vector<std::string> labels;
  for (const auto& entry : shape.entries)
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry))
      labels.insert(labels.end(), node->merge.labels.begin(), node->merge.labels.end());
  std::set<std::string> held;
  for (const std::string& l : labels) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), l);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (id.value()) held.insert(l);
  }
  DALQ_TRY(ensure_labels_in_name_order(db, std::move(labels)));
  std::vector<MergeStep> out;
  for (const auto& entry : shape.entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry)) {
      const NodeMergeShape& m = node->merge;
      MergeNodeStep step;
      step.var = node->var;
      step.create = DALQ_TRY(resolve_node_insert(db, m.labels, {{m.key, m.key_value}}));
      step.label_new = !held.count(m.labels.front());
      step.lookup = NodeLookup{step.create.labels.front(), step.create.props.front().first,
                               *std::get<ValueSpec::Constant>(m.key_value.v).stored,
                               DALQ_TRY(text_index_lookup(db.conn(), step.create.props.front().first))};
      step.sets = DALQ_TRY(resolve_literal_items(db, m.sets));
      out.emplace_back(std::move(step));
      continue;
    }
    const auto& rel = std::get<ImportShape::RelEntry>(entry);
    out.emplace_back(MergeRelStep{rel.from, rel.to, DALQ_TRY(ensure_edge_type(db, rel.type)), rel.create,
                                  DALQ_TRY(resolve_literal_items(db, rel.props))});
  }
  return out;
}

Status<std::string> set_items_on(sqlite3* conn, const std::shared_ptr<StatementPool>& pool, GroupLabels& groups,
                                 const std::vector<NodeRef>& nodes, const LiteralItems& items,
                                 ShapeCounts* counts = nullptr) {
  for (const NodeRef& n : nodes)
    for (const auto& [key, value] : items) DALQ_TRY(set_node_property(conn, pool, groups, n, key, value, counts));
  return Unit{};
}

// SET items on nodes inside a host transaction, without a statement
// savepoint, their statistics left in `pending`.
Status<std::string> set_items_counted(sqlite3* conn, const std::shared_ptr<StatementPool>& pool, GroupLabels& groups,
                                      const std::vector<NodeRef>& nodes, const LiteralItems& items,
                                      PendingShape& pending) {
  if (nodes.empty() || items.empty()) return Unit{};
  return run_counted_write(conn, pending, nodes.size() * items.size() > 1, [&](ShapeCounts& counts) {
    return set_items_on(conn, pool, groups, nodes, items, &counts);
  });
}

// Each node MERGE finds its nodes or creates one and sets them; each
// relationship MERGE links every pair of its ends that no relationship of
// the type joins yet, each relationship CREATE every pair.
Status<std::string> run_literal_merges(sqlite3* conn, const std::shared_ptr<StatementPool>& pool,
                                       const std::vector<MergeStep>& steps) {
  GroupLabels groups(conn, pool);
  std::map<std::string, std::vector<NodeRef>> bound;
  std::set<int64_t> made;  // labels of the nodes this step made
  for (const MergeStep& step : steps) {
    if (const auto* node = std::get_if<MergeNodeStep>(&step)) {
      std::vector<NodeRef> nodes;
      if (!node->label_new || made.count(node->lookup.label))
        nodes = DALQ_TRY(find_nodes_by_key(conn, pool, node->lookup.label, node->lookup.key, node->lookup.value,
                                           node->lookup.text_index.get()));
      if (nodes.empty()) {
        nodes.push_back(NodeRef{DALQ_TRY(insert_node_with_properties(conn, pool, node->create)), node->create.group});
        made.insert(node->lookup.label);
      }
      DALQ_TRY(set_items_on(conn, pool, groups, nodes, node->sets));
      bound[node->var] = std::move(nodes);
      continue;
    }
    const auto& rel = std::get<MergeRelStep>(step);
    for (const NodeRef& from : bound[rel.from])
      for (const NodeRef& to : bound[rel.to])
        if (rel.create || !DALQ_TRY(relationship_exists(conn, pool, from.id, to.id, rel.type)))
          DALQ_TRY(create_relationship(conn, pool, groups, from, to, rel.type, rel.props));
  }
  return Unit{};
}

Program literal_merges_program(std::vector<MergeStep> steps, std::shared_ptr<StatementPool> pool) {
  return native_program([steps = std::move(steps), pool = std::move(pool)](sqlite3* conn) -> Status<std::string> {
    return run_literal_merges(conn, pool, steps);
  });
}

// The pattern key and the SET items of one node step, as a kept write names
// them.
std::vector<std::string> kept_keys_of(const NodeMergeShape& m) {
  std::vector<std::string> keys{m.key};
  for (const auto& [k, v] : m.sets) keys.push_back("=" + k);
  return keys;
}

// The step with the values of a call: index 0 is the key, i > 0 SET item i - 1.
void put_kept_values(MergeNodeStep& step, const std::vector<std::pair<size_t, SqliteValue>>& values) {
  for (const auto& [at, value] : values) {
    if (at > 0) {
      step.sets[at - 1].second = value;
      continue;
    }
    step.lookup.value = value;
    step.create.props.front().second = value;
  }
}

FastPathOutcome plan_literal_merge(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_literal_merges(clauses, 0);
  if (!shape) return std::optional<Program>{};
  auto steps = DALQ_TRY(resolve_merge_steps(db, *shape));
  // One node MERGE is kept for other values of its key and SET items: every
  // id its steps hold was added, none was only looked up.
  if (shape->entries.size() == 1) {
    const auto& node = std::get<ImportShape::NodeEntry>(shape->entries.front());
    KeptWrite kept{kept_keys_of(node.merge), nullptr, nullptr, nullptr, nullptr};
    MergeNodeStep kept_step = std::get<MergeNodeStep>(steps.front());
    // Later calls find the nodes the earlier ones made.
    kept_step.label_new = false;
    kept.make = [step = kept_step, pool = db.statement_pool](const std::vector<std::pair<size_t, SqliteValue>>& values) {
      MergeNodeStep with = step;
      put_kept_values(with, values);
      return literal_merges_program({MergeStep{std::move(with)}}, pool);
    };
    // Inside a host transaction: a missing node is made with its SET items
    // as one node CREATE, found nodes are set, each without a statement
    // savepoint where one writing statement does it all, the statistics
    // counted in memory.
    // The labels of the groups found are read once for the program's life
    // (a group's labels never change; the program goes when a rollback may
    // have taken a group it read away).
    if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
    kept.make_in_transaction = [step = std::move(kept_step), pool = db.statement_pool, pending = db.pending_shape,
                                groups = std::make_shared<GroupLabels>(db.conn(), db.statement_pool)](
                                   const std::vector<std::pair<size_t, SqliteValue>>& values) {
      MergeNodeStep with = step;
      put_kept_values(with, values);
      auto run = [with = std::move(with), pool, pending, groups](sqlite3* conn) -> Status<std::string> {
        const NodeLookup& l = with.lookup;
        const auto nodes =
            DALQ_TRY(find_nodes_by_key(conn, pool, l.label, l.key, l.value, l.text_index.get(), groups.get()));
        if (!nodes.empty()) return set_items_counted(conn, pool, *groups, nodes, with.sets, *pending);
        NodeInsert made = with.create;
        for (const auto& item : with.sets) {
          const auto& key = item.first;
          const auto& value = item.second;
          auto at = std::find_if(made.props.begin(), made.props.end(), [&](const auto& p) { return p.first == key; });
          if (value.kind == SqliteKind::Null) {
            if (at != made.props.end()) made.props.erase(at);
          } else if (at != made.props.end()) {
            at->second = value;
          } else {
            made.props.emplace_back(key, value);
          }
        }
        DALQ_TRY(insert_node_counted_later(conn, pool, made, *pending));
        return Unit{};
      };
      return native_program(std::move(run), true);
    };
    offer_kept_write(db, std::move(kept));
  }
  return std::optional<Program>{literal_merges_program(std::move(steps), db.statement_pool)};
}

// MATCH (a:L {k: literal}) followed by SET a.x = literal ..., by a CREATE of
// one node of constants, by literal MERGEs (run once when a exists), or with
// a second literal node by a CREATE or MERGE of a relationship between the
// two.
FastPathOutcome plan_literal_match_write(Database& db, const std::vector<Clause>& clauses) {
  size_t next = 0;
  auto matched = literal_matches(clauses, next);
  if (!matched || next >= clauses.size()) return std::optional<Program>{};
  const auto pool = db.statement_pool;
  if (matched->size() == 2) {
    if (next + 1 != clauses.size()) return std::optional<Program>{};
    const PathPattern* path = nullptr;
    bool merge = false;
    if (const auto* c = std::get_if<Clause::Create>(&clauses[next].v); c && c->patterns.size() == 1) {
      path = &c->patterns.front();
    } else if (const auto* m = std::get_if<Clause::Merge>(&clauses[next].v);
               m && m->on_create_set.empty() && m->on_match_set.empty()) {
      path = &m->pattern;
      merge = true;
    }
    if (path == nullptr) return std::optional<Program>{};
    auto link = rel_link_of(*path);
    if (!link) return std::optional<Program>{};
    const LiteralNode& a = matched->front();
    const LiteralNode& b = matched->back();
    const bool forward = link->tail == a.var && link->head == b.var;
    if (!forward && !(link->tail == b.var && link->head == a.var)) return std::optional<Program>{};
    auto props = rel_properties_of(*link->rel, kNoRows);
    if (!props || !distinct_keys(*props) || (merge && !props->empty())) return std::optional<Program>{};
    const auto from = DALQ_TRY(resolve_lookup(db, forward ? a : b));
    const auto to = DALQ_TRY(resolve_lookup(db, forward ? b : a));
    if (!from || !to) return std::optional<Program>{empty_write_program(kNoRows)};
    const int64_t type = DALQ_TRY(ensure_edge_type(db, link->rel->type_.front()));
    LiteralItems items = DALQ_TRY(resolve_literal_items(db, *props));
    // With `pending` (inside a host transaction) the relationships go in
    // without a statement savepoint where one writing statement does it all,
    // their statistics counted in memory.
    // A kept program reads the labels of the groups it meets once (see the
    // node MERGE).
    // The write for the two lookups and the relationship's items.
    const auto link_nodes = [type, merge, forward, pool](sqlite3* conn, const std::optional<NodeLookup>& from,
                                                   const std::optional<NodeLookup>& to, const LiteralItems& items,
                                                   PendingShape* pending, GroupLabels* kept_groups,
                                                   HeldStatements* held) -> Status<std::string> {
      // A kept program's labels of groups also test the nodes found.
      const auto tails = DALQ_TRY(find_nodes(conn, pool, from, kept_groups, held));
      if (tails.empty()) return Unit{};
      const auto heads = DALQ_TRY(find_nodes(conn, pool, to, kept_groups, held));
      if (heads.empty()) return Unit{};
      std::optional<GroupLabels> own_groups;
      if (kept_groups == nullptr) own_groups.emplace(conn, pool);
      GroupLabels& groups = kept_groups != nullptr ? *kept_groups : *own_groups;
      const auto link_all = [&](ShapeCounts* counts) -> Status<std::string> {
        // Pairs in the MATCH's row order: its first node outermost.
        const auto link_pair = [&](const NodeRef& t, const NodeRef& h) -> Status<std::string> {
          if (merge && DALQ_TRY(relationship_exists(conn, pool, t.id, h.id, type))) return Unit{};
          DALQ_TRY(create_relationship(conn, pool, groups, t, h, type, items, counts, held));
          return Unit{};
        };
        if (forward) {
          for (const NodeRef& t : tails)
            for (const NodeRef& h : heads) DALQ_TRY(link_pair(t, h));
        } else {
          for (const NodeRef& h : heads)
            for (const NodeRef& t : tails) DALQ_TRY(link_pair(t, h));
        }
        return Unit{};
      };
      if (pending == nullptr) return link_all(nullptr);
      const bool with_properties =
          std::any_of(items.begin(), items.end(), [](const auto& i) { return i.second.kind != SqliteKind::Null; });
      return run_counted_write(conn, *pending, tails.size() * heads.size() > 1 || with_properties,
                               [&](ShapeCounts& counts) { return link_all(&counts); });
    };
    // With `pending` (inside a host transaction) the relationships go in
    // without a statement savepoint where one writing statement does it all,
    // their statistics counted in memory.
    // A kept program reads the labels of the groups it meets once (see the
    // node MERGE).
    const auto program = [link_nodes](std::optional<NodeLookup> from, std::optional<NodeLookup> to, LiteralItems items,
                                std::shared_ptr<PendingShape> pending, std::shared_ptr<GroupLabels> kept_groups) {
      const bool in_host = pending != nullptr;
      auto run = [link_nodes, from = std::move(from), to = std::move(to), items = std::move(items), pending,
                  kept_groups = std::move(kept_groups)](sqlite3* conn) -> Status<std::string> {
        return link_nodes(conn, from, to, items, pending.get(), kept_groups.get(), nullptr);
      };
      return native_program(std::move(run), in_host);
    };
    // Kept for other values of the two keys and the relationship's
    // properties. The two nodes may share a key name, so each property is
    // named by its map's place in the statement: the two MATCH nodes' maps
    // come first, then the relationship's.
    KeptWrite kept{{"#0." + a.key, "#1." + b.key}, nullptr, nullptr, nullptr, nullptr};
    for (const auto& [k, v] : *props) kept.keys.push_back("#2." + k);
    const auto remake = [program, first = forward ? from : to, second = forward ? to : from, items, forward,
                         groups = std::make_shared<GroupLabels>(db.conn(), pool)](
                            const std::vector<std::pair<size_t, SqliteValue>>& values,
                            std::shared_ptr<PendingShape> pending) {
      auto with_first = first;
      auto with_second = second;
      LiteralItems with_items = items;
      for (const auto& [at, value] : values) {
        if (at == 0) with_first->value = value;
        else if (at == 1) with_second->value = value;
        else with_items[at - 2].second = value;
      }
      return forward ? program(std::move(with_first), std::move(with_second), std::move(with_items), std::move(pending),
                               groups)
                     : program(std::move(with_second), std::move(with_first), std::move(with_items), std::move(pending),
                               groups);
    };
    kept.make = [remake](const std::vector<std::pair<size_t, SqliteValue>>& values) { return remake(values, nullptr); };
    if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
    kept.make_in_transaction = [remake, pending = db.pending_shape](
                                   const std::vector<std::pair<size_t, SqliteValue>>& values) {
      return remake(values, pending);
    };
    // Run directly: the lookups and items of a call made in place (calls run
    // one at a time), in the statement's order of the two MATCH nodes.
    struct Shared {
      std::optional<NodeLookup> first, second;
      LiteralItems items;
      std::shared_ptr<PendingShape> pending;
      std::shared_ptr<GroupLabels> groups;
      mutable HeldStatements held;
      mutable std::optional<NodeLookup> call_first, call_second;
      mutable LiteralItems call_items;
      void with(std::vector<std::pair<size_t, SqliteValue>>& values) const {
        call_first = first;
        call_second = second;
        call_items = items;
        for (auto& value : values) {
          if (value.first == 0) call_first->value = std::move(value.second);
          else if (value.first == 1) call_second->value = std::move(value.second);
          else call_items[value.first - 2].second = std::move(value.second);
        }
      }
    };
    auto made = std::make_shared<Shared>();
    made->first = forward ? from : to;
    made->second = forward ? to : from;
    made->items = items;
    made->pending = db.pending_shape;
    made->groups = std::make_shared<GroupLabels>(db.conn(), pool);
    const auto direct = [link_nodes, forward, shared = std::shared_ptr<const Shared>(std::move(made))](bool in_host) {
      return [link_nodes, forward, shared, in_host](sqlite3* conn,
                                              std::vector<std::pair<size_t, SqliteValue>>& values) -> Status<std::string> {
        const Shared& s = *shared;
        s.with(values);
        PendingShape* pending = in_host ? s.pending.get() : nullptr;
        return forward ? link_nodes(conn, s.call_first, s.call_second, s.call_items, pending, s.groups.get(), &s.held)
                       : link_nodes(conn, s.call_second, s.call_first, s.call_items, pending, s.groups.get(), &s.held);
      };
    };
    kept.run = direct(false);
    kept.run_in_transaction = direct(true);
    offer_kept_write(db, std::move(kept));
    return std::optional<Program>{program(from, to, std::move(items), nullptr, nullptr)};
  }
  if (matched->size() != 1) return std::optional<Program>{};
  const LiteralNode& a = matched->front();
  if (const auto* c = std::get_if<Clause::Create>(&clauses[next].v)) {
    // One node of constants per matched node.
    if (next + 1 != clauses.size() || c->patterns.size() != 1) return std::optional<Program>{};
    const PathPattern& path = c->patterns.front();
    if (path.var || path.elements.size() != 1) return std::optional<Program>{};
    const auto* node = std::get_if<NodePattern>(&path.elements.front());
    if (node == nullptr || (node->var && *node->var == a.var)) return std::optional<Program>{};
    std::vector<std::pair<std::string, ValueSpec>> props;
    if (node->properties) {
      for (const PropertyEntry& pe : *node->properties) {
        if (!pe.value.get() || pe.key == parameter_properties_key()) return std::optional<Program>{};
        auto spec = value_spec_of(*pe.value, kNoRows);
        if (!spec) return std::optional<Program>{};
        props.emplace_back(pe.key, std::move(*spec));
      }
    }
    if (!distinct_keys(props)) return std::optional<Program>{};
    const auto lookup = DALQ_TRY(resolve_lookup(db, a));
    NodeInsert create = DALQ_TRY(resolve_node_insert(db, node->labels, props));
    return std::optional<Program>{
        native_program([lookup, create = std::move(create), pool](sqlite3* conn) -> Status<std::string> {
          for (size_t n = DALQ_TRY(find_nodes(conn, pool, lookup, nullptr)).size(); n > 0; --n)
            DALQ_TRY(insert_node_with_properties(conn, pool, create));
          return Unit{};
        })};
  }
  if (std::holds_alternative<Clause::Set>(clauses[next].v)) {
    auto items = parse_set_items(clauses, next, a.var, kNoRows, false);
    if (!items) return std::optional<Program>{};
    const auto lookup = DALQ_TRY(resolve_lookup(db, a));
    LiteralItems sets = DALQ_TRY(resolve_literal_items(db, *items));
    // With `pending`: inside a host transaction, as the relationship CREATE.
    const auto program = [pool](std::optional<NodeLookup> lookup, LiteralItems sets,
                                std::shared_ptr<PendingShape> pending = nullptr,
                                std::shared_ptr<GroupLabels> kept_groups = nullptr) {
      const bool in_host = pending != nullptr;
      auto run = [lookup = std::move(lookup), sets = std::move(sets), pool, pending = std::move(pending),
                  kept_groups = std::move(kept_groups)](sqlite3* conn) -> Status<std::string> {
        const auto nodes = DALQ_TRY(find_nodes(conn, pool, lookup, kept_groups.get()));
        std::optional<GroupLabels> own_groups;
        if (!kept_groups) own_groups.emplace(conn, pool);
        GroupLabels& groups = kept_groups ? *kept_groups : *own_groups;
        if (pending) return set_items_counted(conn, pool, groups, nodes, sets, *pending);
        return set_items_on(conn, pool, groups, nodes, sets);
      };
      return native_program(std::move(run), in_host);
    };
    // Kept for other values of the key and the items only when the label and
    // key were found: a lookup that cannot match must see them appear.
    if (lookup) {
      KeptWrite kept{{a.key}, nullptr, nullptr, nullptr, nullptr};
      for (const auto& [k, v] : *items) kept.keys.push_back("=" + k);
      const auto remake = [program, lookup, sets, groups = std::make_shared<GroupLabels>(db.conn(), pool)](
                              const std::vector<std::pair<size_t, SqliteValue>>& values,
                              std::shared_ptr<PendingShape> pending) {
        auto with_lookup = lookup;
        LiteralItems with_sets = sets;
        for (const auto& [at, value] : values) {
          if (at > 0) with_sets[at - 1].second = value;
          else with_lookup->value = value;
        }
        return program(std::move(with_lookup), std::move(with_sets), std::move(pending), groups);
      };
      kept.make = [remake](const std::vector<std::pair<size_t, SqliteValue>>& values) { return remake(values, nullptr); };
      if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
      kept.make_in_transaction = [remake, pending = db.pending_shape](
                                     const std::vector<std::pair<size_t, SqliteValue>>& values) {
        return remake(values, pending);
      };
      offer_kept_write(db, std::move(kept));
    }
    return std::optional<Program>{program(lookup, std::move(sets))};
  }
  auto merges = match_literal_merges(clauses, next);
  if (!merges) return std::optional<Program>{};
  // The MERGEs run once for all matched rows: a CREATE would not.
  for (const auto& entry : merges->entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry); node && node->var == a.var)
      return std::optional<Program>{};
    if (const auto* rel = std::get_if<ImportShape::RelEntry>(&entry); rel && rel->create)
      return std::optional<Program>{};
  }
  const auto lookup = DALQ_TRY(resolve_lookup(db, a));
  auto steps = DALQ_TRY(resolve_merge_steps(db, *merges));
  return std::optional<Program>{
      native_program([lookup, steps = std::move(steps), pool](sqlite3* conn) -> Status<std::string> {
        // The MERGEs find what the first matched row made: once is enough.
        if (DALQ_TRY(find_nodes(conn, pool, lookup, nullptr)).empty()) return Unit{};
        return run_literal_merges(conn, pool, steps);
      })};
}

// ---- literal CREATE of nodes and relationships ----

// CREATE clauses whose patterns hold only labels, types and constants, e.g.
// CREATE (a:P {k: 1})-[:R {w: 2}]->(b:P), (b)-[:S]->(a): each new node and
// relationship is one native insertion, in pattern order. A node variable
// named again refers to the node made before; anything else declines.
struct LiteralCreate {
  struct Node {
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  struct Rel {
    size_t from = 0, to = 0;  // indexes into nodes, in the relationship's direction
    std::string type;
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

std::optional<std::vector<std::pair<std::string, ValueSpec>>> literal_map_of(const std::optional<PropertyMap>& map) {
  std::vector<std::pair<std::string, ValueSpec>> out;
  if (!map) return out;
  for (const PropertyEntry& pe : *map) {
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto spec = value_spec_of(*pe.value, kNoRows);
    if (!spec) return std::nullopt;
    out.emplace_back(pe.key, std::move(*spec));
  }
  if (!distinct_keys(out)) return std::nullopt;
  return out;
}

std::optional<LiteralCreate> match_literal_create(const std::vector<Clause>& clauses) {
  if (clauses.empty()) return std::nullopt;
  LiteralCreate shape;
  std::map<std::string, size_t> node_of;
  std::set<std::string> rel_vars;
  const auto node_index = [&](const NodePattern& n) -> std::optional<size_t> {
    if (n.var) {
      if (auto it = node_of.find(*n.var); it != node_of.end()) {
        if (!n.labels.empty() || n.properties) return std::nullopt;
        return it->second;
      }
      if (rel_vars.count(*n.var)) return std::nullopt;
    }
    auto props = literal_map_of(n.properties);
    if (!props) return std::nullopt;
    shape.nodes.push_back(LiteralCreate::Node{n.labels, std::move(*props)});
    if (n.var) node_of[*n.var] = shape.nodes.size() - 1;
    return shape.nodes.size() - 1;
  };
  for (const Clause& clause : clauses) {
    const auto* create = std::get_if<Clause::Create>(&clause.v);
    if (create == nullptr) return std::nullopt;
    for (const PathPattern& path : create->patterns) {
      if (path.var || path.elements.empty() || path.elements.size() % 2 == 0) return std::nullopt;
      const auto* first = std::get_if<NodePattern>(&path.elements.front());
      // A lone node already made creates nothing: the staged pipeline judges it.
      if (first == nullptr || (path.elements.size() == 1 && first->var && node_of.count(*first->var)))
        return std::nullopt;
      auto left = node_index(*first);
      if (!left) return std::nullopt;
      for (size_t i = 1; i + 1 < path.elements.size(); i += 2) {
        const auto* rel = std::get_if<RelationPattern>(&path.elements[i]);
        const auto* next = std::get_if<NodePattern>(&path.elements[i + 1]);
        if (rel == nullptr || next == nullptr || rel->type_.size() != 1 || rel->range ||
            rel->direction == Direction::AnyD)
          return std::nullopt;
        if (rel->var && (node_of.count(*rel->var) || !rel_vars.insert(*rel->var).second)) return std::nullopt;
        auto props = literal_map_of(rel->properties);
        if (!props) return std::nullopt;
        auto right = node_index(*next);
        if (!right) return std::nullopt;
        const bool forward = rel->direction == Direction::RightD;
        shape.rels.push_back(
            LiteralCreate::Rel{forward ? *left : *right, forward ? *right : *left, rel->type_.front(), std::move(*props)});
        left = right;
      }
    }
  }
  return shape;
}

FastPathOutcome plan_literal_create(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_literal_create(clauses);
  if (!shape) return std::optional<Program>{};
  struct RelInsert {
    size_t from, to;
    int64_t type;
    LiteralItems props;
  };
  std::vector<std::string> labels;
  for (const auto& n : shape->nodes) labels.insert(labels.end(), n.labels.begin(), n.labels.end());
  DALQ_TRY(ensure_labels_in_name_order(db, std::move(labels)));
  std::vector<NodeInsert> nodes;
  for (const auto& n : shape->nodes) nodes.push_back(DALQ_TRY(resolve_node_insert(db, n.labels, n.props)));
  std::vector<RelInsert> rels;
  for (const auto& r : shape->rels)
    rels.push_back(RelInsert{r.from, r.to, DALQ_TRY(ensure_edge_type(db, r.type)), DALQ_TRY(resolve_literal_items(db, r.props))});
  return std::optional<Program>{native_program(
      [nodes = std::move(nodes), rels = std::move(rels), pool = db.statement_pool](sqlite3* conn) -> Status<std::string> {
        const std::vector<int64_t> ids = DALQ_TRY(insert_nodes_with_properties(conn, pool, nodes));
        std::vector<NodeRef> made;
        made.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) made.push_back(NodeRef{ids[i], nodes[i].group});
        GroupLabels groups(conn, pool);
        for (const RelInsert& r : rels)
          DALQ_TRY(create_relationship(conn, pool, groups, made[r.from], made[r.to], r.type, r.props));
        return Unit{};
      })};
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

// ---- relationship MATCH ... SET ----

// UNWIND rows AS r MATCH (a {k: r.f})-[e:T]->(b {k: r.g}) SET e.k = value ...:
// the relationships of the type between each row's endpoints, each set to
// the values of its highest row. One end may be left open ((b) with no label,
// key or id): then every relationship of the type at the named end is set,
// whatever node it leads to.
struct EdgeSetShape {
  EdgeEnds ends;
  std::string type;
  std::vector<std::pair<std::string, ValueSpec>> sets;
  enum class Open { None, From, To } open = Open::None;  // the end no row names, in the relationship's direction
};

// A node pattern that constrains nothing: no label, no properties, and a
// variable (if any) that names no other element of the pattern.
bool open_node(const NodePattern* node, const RowSource& src) {
  return node != nullptr && node->labels.empty() && (!node->properties || node->properties->empty()) &&
         (!node->var || *node->var != src.row_var);
}

std::optional<EdgeSetShape> match_edge_set(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[1].v);
  if (m == nullptr || m->pattern.size() != 1) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 3) return std::nullopt;
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  if (rel == nullptr || !rel->var || *rel->var == src->row_var || rel->type_.size() != 1 || rel->range ||
      rel->direction == Direction::AnyD || (rel->properties && !rel->properties->empty()))
    return std::nullopt;
  const NodePattern* first = std::get_if<NodePattern>(&path.elements[0]);
  const NodePattern* second = std::get_if<NodePattern>(&path.elements[2]);
  auto nodes = parse_endpoints({m}, {first, second}, *src);
  EdgeSetShape::Open open = EdgeSetShape::Open::None;
  if (!nodes) {
    // One end named by the rows, the other open.
    std::optional<std::vector<EndpointSpec>> one;
    bool second_open = true;
    for (const bool try_second : {true, false}) {
      const NodePattern* other = try_second ? second : first;
      if (!open_node(other, *src)) continue;
      one = parse_endpoints({m}, {try_second ? first : second}, *src);
      if (!one) continue;
      if (other->var && (*other->var == one->front().var || *other->var == *rel->var)) return std::nullopt;
      second_open = try_second;
      break;
    }
    if (!one) return std::nullopt;
    const NodePattern* other = second_open ? second : first;
    EndpointSpec far{other->var.value_or(std::string()), std::nullopt, std::nullopt, {}};
    nodes.emplace();
    if (second_open) {
      nodes->push_back(std::move(one->front()));
      nodes->push_back(std::move(far));
    } else {
      nodes->push_back(std::move(far));
      nodes->push_back(std::move(one->front()));
    }
    const bool first_open = !second_open;
    const bool from_open = rel->direction == Direction::LeftD ? second_open : first_open;
    open = from_open ? EdgeSetShape::Open::From : EdgeSetShape::Open::To;
  }
  EndpointSpec& left = (*nodes)[0];
  EndpointSpec& right = (*nodes)[1];
  if (*rel->var == left.var || *rel->var == right.var) return std::nullopt;
  auto sets = parse_set_items(clauses, 2, *rel->var, *src, true);
  if (!sets) return std::nullopt;
  EdgeEnds ends{*src, std::move(left), std::move(right), false};
  if (rel->direction == Direction::LeftD) {
    std::swap(ends.from, ends.to);
    ends.swapped = true;
  }
  return EdgeSetShape{std::move(ends), rel->type_.front(), std::move(*sets), open};
}

constexpr const char* kEdgeMatchSet = "__dalq_bulk_edge_match_set";

// The label group of the open end's node `id`. When every node carries one
// label group (the lowest and the highest in the group index agree: two
// probes, read once per statement) that group is the answer and the node row
// is not read; otherwise the node row is. Far ends come in no useful order,
// so on a graph larger than the page cache each read would be a miss.
std::string far_label_group_sql(const std::string& id) {
  return fmt::format(
      "CASE WHEN (SELECT MIN(label_group_id) FROM node) = (SELECT MAX(label_group_id) FROM node)\n"
      "  THEN (SELECT MIN(label_group_id) FROM node)\n"
      "  ELSE (SELECT far.label_group_id FROM node AS far WHERE far.id = {}) END",
      id);
}

// Every (bind row, relationship) a relationship SET reaches, with the label
// groups of both ends: between the two endpoint tables, or from the one
// named end through the relationship index of its side, the open end read
// off the relationship.
std::string edge_set_rows_select(EdgeSetShape::Open open, const std::string& source, const std::string& target,
                                 int64_t type) {
  switch (open) {
    case EdgeSetShape::Open::None:
      return fmt::format(
          "SELECT s.__bind_rowid, edge.id, s.label_group_id, t.label_group_id\n"
          "FROM {0} AS s\nCROSS JOIN {1} AS t ON t.__bind_rowid = s.__bind_rowid\n"
          "CROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
          "  ON edge.from_node = s.node_id AND edge.type_id = {2} AND edge.to_node = t.node_id",
          source, target, type);
    case EdgeSetShape::Open::To:
      return fmt::format(
          "SELECT s.__bind_rowid, edge.id, s.label_group_id, {2}\n"
          "FROM {0} AS s\nCROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
          "  ON edge.from_node = s.node_id AND edge.type_id = {1}",
          source, type, far_label_group_sql("edge.to_node"));
    case EdgeSetShape::Open::From:
      break;
  }
  return fmt::format(
      "SELECT t.__bind_rowid, edge.id, {2}, t.label_group_id\n"
      "FROM {0} AS t\nCROSS JOIN edge AS edge INDEXED BY idx_edge_to_type_from_id\n"
      "  ON edge.to_node = t.node_id AND edge.type_id = {1}",
      target, type, far_label_group_sql("edge.from_node"));
}

FastPathOutcome plan_edge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_set(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->sets), false));
  const EdgeEnds& ends = shape->ends;
  const bool from_named = shape->open != EdgeSetShape::Open::From;
  const bool to_named = shape->open != EdgeSetShape::Open::To;
  ResolvedEndpoint from, to;
  const bool can_match = (!from_named || DALQ_TRY(resolve_endpoint(db, ends.from, from))) &&
                         (!to_named || DALQ_TRY(resolve_endpoint(db, ends.to, to)));
  if (!can_match) return std::optional<Program>{empty_write_program(ends.src)};
  std::set<std::string> fields;
  if (from_named) collect_endpoint_fields(ends.from, fields);
  if (to_named) collect_endpoint_fields(ends.to, fields);
  for (const auto& [k, v] : shape->sets) collect_fields(v, fields);
  const std::string p = kEdgeMatchSet;
  const std::string source = p + "_source_endpoint", target = p + "_target_endpoint", edge_rows = p + "_edge_rows",
                    edge_map = p + "_edge_map", latest = p + "_latest";
  const std::string src = row_table_sql(ends.src);
  std::string sql = drop_tables_sql({edge_rows, edge_map, latest});
  const bool key_order = far_ends_in_key_order(db, ends.src);
  if (from_named) sql += endpoint_table_sql(source, from, src, false, false, false, key_order);
  if (to_named) sql += endpoint_table_sql(target, to, src, from_named, false, from_named, key_order);
  sql += edge_rows_sql(edge_rows, edge_map, latest, edge_set_rows_select(shape->open, source, target, type),
                       shape->sets);
  sql += edge_set_batch_sql(shape->sets, key_ids_of(keys, shape->sets), type, edge_map, latest, edge_rows, src,
                            p + "_final");
  sql += drop_tables_sql({latest, edge_map, edge_rows, source, target}) + row_source_cleanup_sql(ends.src);
  Program prog;
  prog.emplace_back(op::BeginImmediate{});
  push_row_source_steps(prog, ends.src, fields);
  prog.emplace_back(op::Exec{std::move(sql)});
  prog.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(prog)};
}

// ---- mass DETACH DELETE by label ----

// MATCH (n:L...) DETACH DELETE n: the doomed nodes come from the label-group
// index, their relationships from the two direction indexes; the statistics
// lose what goes through counted deltas, and every row is deleted in one
// statement per table.
std::optional<std::vector<std::string>> match_detach_delete_by_label(const std::vector<Clause>& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* d = std::get_if<Clause::DetachDelete>(&clauses[1].v);
  if (m == nullptr || d == nullptr || m->where_ || m->pattern.size() != 1) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.empty() || node->properties) return std::nullopt;
  if (d->exprs.size() != 1) return std::nullopt;
  const auto* v = std::get_if<VarE>(&d->exprs.front().v);
  if (v == nullptr || v->name != *node->var) return std::nullopt;
  return node->labels;
}

constexpr const char* kDoomedNodes = "__dalq_detach_delete_nodes";
constexpr const char* kDoomedEdges = "__dalq_detach_delete_edges";

constexpr const char* kKeepNode = "__dalq_keep_node";
constexpr const char* kKeepNodeProperty = "__dalq_keep_node_property";
constexpr const char* kKeepEdge = "__dalq_keep_edge";
constexpr const char* kKeepEdgeProperty = "__dalq_keep_edge_property";

// The four graph tables emptied and refilled with the rows that survive,
// with the ids they had: when most of the store goes, cheaper than deleting
// row by row (each table is emptied in one step with foreign keys off).
std::string rewrite_survivors_sql() {
  return drop_tables_sql({kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty}) +
         fmt::format(
             "CREATE TEMP TABLE {2} AS SELECT id, label_group_id FROM node\n"
             "WHERE id NOT IN (SELECT node_id FROM {0});\n"
             "CREATE TEMP TABLE {3} AS SELECT node_id, key_id, value FROM node_property\n"
             "WHERE node_id NOT IN (SELECT node_id FROM {0});\n"
             "CREATE TEMP TABLE {4} AS SELECT id, from_node, to_node, type_id FROM edge\n"
             "WHERE id NOT IN (SELECT edge_id FROM {1});\n"
             "CREATE TEMP TABLE {5} AS SELECT edge_id, key_id, value FROM edge_property\n"
             "WHERE edge_id NOT IN (SELECT edge_id FROM {1});\n"
             "DELETE FROM edge_property;\nDELETE FROM edge;\nDELETE FROM node_property;\nDELETE FROM node;\n"
             "INSERT INTO node(id, label_group_id) SELECT id, label_group_id FROM {2} ORDER BY id;\n"
             "INSERT INTO node_property(node_id, key_id, value)\n"
             "SELECT node_id, key_id, value FROM {3} ORDER BY node_id, key_id;\n"
             "INSERT INTO edge(id, from_node, to_node, type_id)\n"
             "SELECT id, from_node, to_node, type_id FROM {4} ORDER BY id;\n"
             "INSERT INTO edge_property(edge_id, key_id, value)\n"
             "SELECT edge_id, key_id, value FROM {5} ORDER BY edge_id, key_id;\n",
             kDoomedNodes, kDoomedEdges, kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty) +
         drop_tables_sql({kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty});
}

// `fill` puts the doomed nodes into the table kDoomedNodes (created here);
// the rest follows their relationships and deletes them, or with `rewrite`
// rebuilds the graph tables from what survives. `queue` hands the doomed ids
// to the change tracking of the indexes before the deletes.
std::string detach_delete_sql(const std::string& fill, bool rewrite = false, const std::string& queue = {}) {
  const std::string node_tag = graph_shape_tag_sql("np.value"), edge_tag = graph_shape_tag_sql("ep.value");
  const std::string edge_join =
      "CROSS JOIN edge AS e ON e.id = x.edge_id\nJOIN node AS s ON s.id = e.from_node\nJOIN node AS t ON t.id = e.to_node\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = s.label_group_id\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = t.label_group_id\n";
  return drop_tables_sql({kDoomedNodes, kDoomedEdges}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(node_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n{2}"
             "CREATE TEMP TABLE {1}(edge_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
             "INSERT OR IGNORE INTO {1}(edge_id)\nSELECT e.id FROM {0} AS d\n"
             "CROSS JOIN edge AS e INDEXED BY idx_edge_from_type_to_id ON e.from_node = d.node_id;\n"
             "INSERT OR IGNORE INTO {1}(edge_id)\nSELECT e.id FROM {0} AS d\n"
             "CROSS JOIN edge AS e INDEXED BY idx_edge_to_type_from_id ON e.to_node = d.node_id;\n",
             kDoomedNodes, kDoomedEdges, fill) +
         graph_shape_delta_setup_sql() +
         fmt::format(
             "INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
             "SELECT e.type_id, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), -COUNT(*)\n"
             "FROM {1} AS x\n{2}GROUP BY 1, 2, 3;\n"
             "INSERT INTO __dalq_gs_edge_property_delta(type_id, source_label_id, target_label_id, key_id, "
             "storage_class, tag, delta)\n"
             "SELECT e.type_id, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), ep.key_id, typeof(ep.value), {4}, "
             "-COUNT(*)\n"
             "FROM {1} AS x\nCROSS JOIN edge_property AS ep ON ep.edge_id = x.edge_id\n{2}GROUP BY 1, 2, 3, 4, 5, 6;\n"
             "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
             "SELECT COALESCE(lgm.type_id, 0), -COUNT(*)\nFROM {0} AS d\nCROSS JOIN node AS n ON n.id = d.node_id\n"
             "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\nGROUP BY 1;\n"
             "INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
             "SELECT COALESCE(lgm.type_id, 0), np.key_id, typeof(np.value), {3}, -COUNT(*)\n"
             "FROM {0} AS d\nCROSS JOIN node AS n ON n.id = d.node_id\n"
             "CROSS JOIN node_property AS np ON np.node_id = d.node_id\n"
             "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\nGROUP BY 1, 2, 3, 4;\n",
             kDoomedNodes, kDoomedEdges, edge_join, node_tag, edge_tag) +
         queue +
         (rewrite ? rewrite_survivors_sql()
                  : fmt::format("DELETE FROM edge_property WHERE edge_id IN (SELECT edge_id FROM {1});\n"
                                "DELETE FROM edge WHERE id IN (SELECT edge_id FROM {1});\n"
                                "DELETE FROM node_property WHERE node_id IN (SELECT node_id FROM {0});\n"
                                "DELETE FROM node WHERE id IN (SELECT node_id FROM {0});\n",
                                kDoomedNodes, kDoomedEdges)) +
         graph_shape_fold_sql_all() + drop_tables_sql({kDoomedNodes, kDoomedEdges});
}

FastPathOutcome plan_detach_delete(Database& db, const std::vector<Clause>& clauses) {
  auto labels = match_detach_delete_by_label(clauses);
  if (!labels) return std::optional<Program>{};
  std::vector<int64_t> ids;
  for (const std::string& l : *labels) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), l);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (!id.value()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
    ids.push_back(*id.value());
  }
  auto groups = label_groups_with_all_types(db.catalog, db.conn(), sort_dedup_ids(ids));
  if (!groups.ok()) return make_err(EngineError::internal(groups.error()));
  if (groups.value().empty()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
  const std::string in_groups = join_ids_comma_space(groups.value(), groups.value().size());
  const std::string fill =
      fmt::format("INSERT OR IGNORE INTO {0}(node_id)\nSELECT id FROM node INDEXED BY idx_node_label_group\n"
                  "WHERE label_group_id IN ({1});\n",
                  kDoomedNodes, in_groups);
  // Three quarters of the nodes or more (at least 1,024) are rewritten, not
  // deleted; with a full-text or vector index the delete stays, so that the
  // change tracking of those indexes sees every deleted row.
  const auto count = [&](const std::string& sql, const char* what) -> Result<int64_t, EngineError> {
    auto stmt = prepare_statement_sql(db.conn(), sql);
    if (!stmt.ok() || sqlite3_step(stmt.value().get()) != SQLITE_ROW)
      return make_err(EngineError::internal(fmt::format("failed to inspect {}: {}", what, sqlite_errmsg(db.conn()))));
    return sqlite3_column_int64(stmt.value().get(), 0);
  };
  const int64_t matched = DALQ_TRY(count(
      fmt::format("SELECT count(*) FROM node INDEXED BY idx_node_label_group WHERE label_group_id IN ({})", in_groups),
      "nodes"));
  const IndexCatalogs indexes = DALQ_TRY(index_catalogs_present(db.conn()));
  bool rewrite = false;
  if (matched >= 1024) {
    const int64_t total = DALQ_TRY(count("SELECT count(*) FROM node", "nodes"));
    rewrite = 4 * static_cast<__int128>(matched) >= 3 * static_cast<__int128>(total) && !indexes.any();
  }
  Program p;
  if (rewrite) {
    p.emplace_back(op::StandaloneGraphRewrite{detach_delete_sql(fill, true)});
    return std::optional<Program>{std::move(p)};
  }
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{detach_delete_sql(fill, false, detach_delete_queue_sql(indexes, kDoomedNodes, kDoomedEdges))});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- mass DETACH DELETE by key values ----

// MATCH (n[:L]) WHERE n.k IN [constants] DETACH DELETE n: the doomed nodes
// are found by a probe of the key's index per value; the rest is the delete
// by label's.
struct DeleteByKeyValues {
  std::optional<std::string> label;
  std::string key;
  std::vector<SqliteValue> values;  // stored forms, no null
};

// The scalar constants of a list, or none. Lists and NaN are left to the
// staged pipeline: equality of their stored forms is not the language's.
std::optional<std::vector<SqliteValue>> constant_scalars(const AnalyzedExpr& list) {
  std::vector<PrimV> items;
  if (const auto* l = std::get_if<ListE>(&list.v)) {
    for (const AnalyzedExpr& item : l->items) {
      auto c = ir::fold_constant_expr(item);
      if (!c) return std::nullopt;
      items.push_back(std::move(*c));
    }
  } else if (auto c = ir::fold_constant_expr(list)) {
    bool is_list = true;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoolListV>) {
            for (bool b : v.values) items.emplace_back(BoolV{b});
          } else if constexpr (std::is_same_v<T, IntListV>) {
            for (int64_t i : v.values) items.emplace_back(IntV{i});
          } else if constexpr (std::is_same_v<T, FloatListV>) {
            for (double f : v.values) items.emplace_back(FloatV{f});
          } else if constexpr (std::is_same_v<T, StringListV>) {
            for (const std::string& t : v.values) items.emplace_back(StringV{t});
          } else {
            is_list = false;
          }
        },
        *c);
    if (!is_list) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::vector<SqliteValue> out;
  for (const PrimV& v : items) {
    if (std::holds_alternative<NullV>(v)) continue;  // a stored key is never null
    if (v.index() > 4) return std::nullopt;
    if (const auto* f = std::get_if<FloatV>(&v); f && std::isnan(f->value)) return std::nullopt;
    auto stored = stored_constant_value(v);
    if (!stored.ok()) return std::nullopt;
    out.push_back(std::move(stored).value());
  }
  return out;
}

std::optional<DeleteByKeyValues> match_detach_delete_by_key_values(const std::vector<Clause>& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* d = std::get_if<Clause::DetachDelete>(&clauses[1].v);
  if (m == nullptr || d == nullptr || !m->where_ || m->pattern.size() != 1 || d->exprs.size() != 1)
    return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return std::nullopt;
  const auto* v = std::get_if<VarE>(&d->exprs.front().v);
  if (v == nullptr || v->name != *node->var) return std::nullopt;
  const auto* in = std::get_if<BooleanOpE>(&m->where_->v);
  if (in == nullptr || in->op.kind != BooleanOpKind::In || !in->op.right) return std::nullopt;
  auto target = property_access_parts(*in->op.left);
  if (!target || target->first != *node->var) return std::nullopt;
  auto values = constant_scalars(**in->op.right);
  if (!values) return std::nullopt;
  DeleteByKeyValues out;
  if (!node->labels.empty()) out.label = node->labels.front();
  out.key = target->second;
  out.values = std::move(*values);
  return out;
}

constexpr const char* kDoomedValues = "__dalq_detach_delete_values";

FastPathOutcome plan_detach_delete_by_key_values(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_detach_delete_by_key_values(clauses);
  if (!shape) return std::optional<Program>{};
  const auto nothing = [] { return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})}; };
  std::optional<std::vector<int64_t>> groups;
  if (shape->label) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), *shape->label);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (!id.value()) return nothing();
    auto g = label_groups_with_all_types(db.catalog, db.conn(), std::vector<int64_t>{*id.value()});
    if (!g.ok()) return make_err(EngineError::internal(g.error()));
    if (g.value().empty()) return nothing();
    groups = std::move(g).value();
  }
  auto key = lookup_key_id(db.catalog, db.conn(), shape->key);
  if (!key.ok()) return make_err(EngineError::internal(key.error()));
  if (!key.value() || shape->values.empty()) return nothing();
  std::vector<std::string> rows;
  for (const SqliteValue& v : shape->values) rows.push_back("(" + sql_stored_value_literal(v) + ")");
  const std::string fill =
      fmt::format("CREATE TEMP TABLE {0}(value);\nINSERT INTO {0}(value) VALUES {1};\n", kDoomedValues,
                  fmt::join(rows, ", ")) +
      key_probe_sql(KeyProbe{fmt::format("INSERT OR IGNORE INTO {}(node_id)\nSELECT np.node_id", kDoomedNodes),
                             kDoomedValues, "b.value", *key.value(), groups ? &*groups : nullptr, {}});
  Program p;
  p.emplace_back(op::BeginImmediate{});
  const IndexCatalogs indexes = DALQ_TRY(index_catalogs_present(db.conn()));
  p.emplace_back(op::Exec{drop_tables_sql({kDoomedValues}) +
                          detach_delete_sql(fill, false, detach_delete_queue_sql(indexes, kDoomedNodes, kDoomedEdges)) +
                          drop_tables_sql({kDoomedValues})});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- removal of one property key everywhere ----

// MATCH (n) SET n.k = null, or MATCH (a)-[r]->(b) SET r.k = null with bare
// ends and relationship: every node (or relationship) loses the key, which
// is one DELETE of its rows and of its statistics rows.
struct KeyRemoval {
  std::string key;
  bool edges = false;
};

std::optional<KeyRemoval> match_key_removal(const std::vector<Clause>& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* set = std::get_if<Clause::Set>(&clauses[1].v);
  if (m == nullptr || set == nullptr || m->where_ || m->pattern.size() != 1 || set->items.size() != 1)
    return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var) return std::nullopt;
  for (const PatternElement& el : path.elements)
    if (const auto* n = std::get_if<NodePattern>(&el); n && (!n->labels.empty() || n->properties)) return std::nullopt;
  std::string var;
  bool edges = false;
  if (path.elements.size() == 1) {
    const auto* n = std::get_if<NodePattern>(&path.elements.front());
    if (n == nullptr || !n->var) return std::nullopt;
    var = *n->var;
  } else if (path.elements.size() == 3) {
    const auto* r = std::get_if<RelationPattern>(&path.elements[1]);
    if (r == nullptr || !r->var || !r->type_.empty() || r->range || r->direction == Direction::AnyD ||
        (r->properties && !r->properties->empty()))
      return std::nullopt;
    var = *r->var;
    edges = true;
  } else {
    return std::nullopt;
  }
  const auto* g = std::get_if<GeneralOpE>(&set->items.front().v);
  const auto* assign = g ? std::get_if<GeneralOp::Assign>(&g->op.op) : nullptr;
  if (assign == nullptr || !assign->target.get() || !assign->value.get()) return std::nullopt;
  auto target = property_access_parts(*assign->target);
  if (!target || target->first != var) return std::nullopt;
  auto value = ir::fold_constant_expr(*assign->value);
  if (!value || !std::holds_alternative<NullV>(*value)) return std::nullopt;
  return KeyRemoval{target->second, edges};
}

FastPathOutcome plan_key_removal(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_key_removal(clauses);
  if (!shape) return std::optional<Program>{};
  auto id = lookup_key_id(db.catalog, db.conn(), shape->key);
  if (!id.ok()) return make_err(EngineError::internal(id.error()));
  // A key the dictionary has never held is on no node.
  if (!id.value()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
  const char* owner = shape->edges ? "edge" : "node";
  Program p;
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{fmt::format("DELETE FROM {0}_property WHERE key_id = {1};\n"
                                      "DELETE FROM graph_shape_{0}_property WHERE key_id = {1};\n",
                                      owner, *id.value())});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

Result<MergeNodeIds, EngineError> resolve_merge_key_node(Database& db, const RowSource& src,
                                                         const std::vector<std::string>& labels,
                                                         const std::string& key, const ValueSpec& key_value) {
  const NodeMergePlan plan = DALQ_TRY(resolve_merge_node_ids(db, NodeMergeShape{src, labels, key, key_value, {}}));
  return MergeNodeIds{plan.group, plan.label_ids, plan.containing, plan.key_id};
}

// The shapes that read rows (the single CREATE of constants among them).
FastPathOutcome row_write_fast_path(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (auto imported = DALQ_TRY(plan_bulk_edge_create(db, clauses, aliases))) return imported;
  if (auto merged = DALQ_TRY(plan_bulk_node_merge(db, clauses, aliases))) return merged;
  if (auto linked = DALQ_TRY(plan_edge_write_by_ids(db, clauses, aliases))) return linked;
  if (auto merged = DALQ_TRY(plan_bulk_edge_merge_set(db, clauses, aliases))) return merged;
  if (auto set = DALQ_TRY(plan_node_set(db, clauses, aliases))) return set;
  if (auto created = DALQ_TRY(plan_node_create(db, clauses, aliases))) return created;
  if (auto set = DALQ_TRY(plan_edge_set(db, clauses, aliases))) return set;
  if (auto linked = DALQ_TRY(plan_node_merge_rel(db, clauses, aliases))) return linked;
  return plan_edge_create(db, clauses, aliases);
}

// A row write over cells bound now is planned twice: for any kinds of value
// and, while a BoundKindsScope gives them, for the kinds the bound columns
// hold (numbers and texts looked up, one probe of the kind the key column
// holds, and stored as they are, without the conversion of every stored
// value). Both programs begin with the bound table's steps and end with the
// commit; between them one step runs the fitted writes while the cells bound
// when it runs hold no other kinds, else the general ones (a host may bind
// other cells under the name between the planning and the run of a
// statement: a later statement of a text of several).
FastPathOutcome bound_writes_for_their_kinds(Database& db, const std::vector<Clause>& clauses,
                                             const RowAliases& aliases) {
  auto general = DALQ_TRY(row_write_fast_path(db, clauses, aliases));
  if (!general || clauses.empty()) return general;
  const auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src || src->bind_name.empty()) return general;
  const auto kinds = DALQ_TRY(bound_kinds_now(db, src->bind_name));
  if (!kinds) return general;
  std::optional<Program> fitted;
  {
    BoundKindsScope scope(src->bind_name, kinds);
    fitted = DALQ_TRY(row_write_fast_path(db, clauses, aliases));
  }
  // The writes between the bound table's steps and the commit.
  const auto writes_of = [](const Program& p) -> std::optional<std::vector<Op>> {
    if (p.size() < 5 || p[0].kind() != OpKind::BeginImmediate || p[1].kind() != OpKind::EnsureBindSource ||
        p[2].kind() != OpKind::NativeStep || p.back().kind() != OpKind::Commit)
      return std::nullopt;
    for (size_t i = 3; i + 1 < p.size(); ++i)
      if (p[i].kind() != OpKind::Exec && p[i].kind() != OpKind::NativeStep) return std::nullopt;
    return std::vector<Op>(p.begin() + 3, p.end() - 1);
  };
  auto fitted_writes = fitted ? writes_of(*fitted) : std::nullopt;
  auto general_writes = writes_of(*general);
  if (!fitted_writes || !general_writes) return general;
  // An explained statement shows and runs the fitted batches when they are
  // batches alone.
  std::string shown;
  bool batches = true, same = fitted_writes->size() == general_writes->size();
  for (size_t i = 0; i < fitted_writes->size(); ++i) {
    const Op& op = (*fitted_writes)[i];
    batches = batches && op.kind() == OpKind::Exec;
    if (batches) shown += op_sql(op);
    same = same && batches && (*general_writes)[i].kind() == OpKind::Exec &&
           op_sql((*general_writes)[i]) == op_sql(op);
  }
  if (same) return general;
  if (!batches) shown.clear();
  const auto run_of = [](std::vector<Op> writes) -> NativeStepFn {
    return [writes = std::move(writes)](sqlite3* conn) -> Status<std::string> {
      for (const Op& op : writes) {
        if (const auto* e = op.get<op::Exec>()) DALQ_TRY(execute_kept_batch(conn, e->sql));
        if (const auto* n = op.get<op::NativeStep>(); n && n->f) DALQ_TRY(n->f(conn));
      }
      return Unit{};
    };
  };
  Program p{(*general)[0], (*general)[1], (*general)[2]};
  p.emplace_back(op::NativeStep{bound_kinds_choice_step(src->bind_name, *kinds, run_of(std::move(*fitted_writes)),
                                                        run_of(std::move(*general_writes))),
                                std::move(shown)});
  p.push_back(general->back());
  return std::optional<Program>{std::move(p)};
}

}  // namespace bulk_write_parts

using namespace bulk_write_parts;

FastPathOutcome bulk_write_fast_path(Database& db, const std::vector<Clause>& clauses) {
  if (db.schema_version < kFirstGraphShapeVersion) return std::optional<Program>{};
  // Every shape below looks at the statement's rows: they are decoded once.
  bulk_rows::RowsPlanningScope rows_scope;
  // A WITH that only renames the row's fields is read through: the shapes
  // take its aliases for the fields.
  RowAliases aliases;
  if (auto rest = without_row_prefix(clauses, aliases)) return bound_writes_for_their_kinds(db, *rest, aliases);
  if (auto written = DALQ_TRY(bound_writes_for_their_kinds(db, clauses, aliases))) return written;
  if (auto merged = DALQ_TRY(plan_literal_merge(db, clauses))) return merged;
  if (auto written = DALQ_TRY(plan_literal_match_write(db, clauses))) return written;
  if (auto created = DALQ_TRY(plan_literal_create(db, clauses))) return created;
  if (auto deleted = DALQ_TRY(plan_detach_delete(db, clauses))) return deleted;
  if (auto deleted = DALQ_TRY(plan_detach_delete_by_key_values(db, clauses))) return deleted;
  return plan_key_removal(db, clauses);
}

}  // namespace dalq
