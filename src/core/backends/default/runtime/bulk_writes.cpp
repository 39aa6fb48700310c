#include "core/backends/default/runtime/bulk_writes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3_entry.h"
#include "core/backends/default/staged/stage4_write_expr.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/literal_tests.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The graph-shape tables the paths keep exist from this version on.
constexpr int32_t kFirstGraphShapeVersion = 5;

// ---- the row source ----

// UNWIND BIND('name') AS row: the rows of a bound table, read through the pad
// view "__pad_<name>" whose "__rowid" numbers them densely from 1 in source
// order (the id arithmetic below relies on that).
struct RowSource {
  std::string bind_name;
  std::string row_var;
};

std::optional<RowSource> row_source_of_unwind(const Clause& c) {
  const auto* u = std::get_if<Clause::Unwind>(&c.v);
  if (u == nullptr) return std::nullopt;
  auto name = lower::parse_bind_reference(u->expr);
  if (!name.ok()) return std::nullopt;
  return RowSource{name.value(), u->as_var};
}

std::string row_table_sql(const RowSource& src) { return quote_sql_ident("__pad_" + src.bind_name); }

// The steps that make the row table readable: the bound table must exist, and
// the fields the statement reads become the columns of its pad view.
void push_row_source_steps(Program& p, const RowSource& src, const std::set<std::string>& fields) {
  p.emplace_back(op::EnsureBindSource{src.bind_name});
  p.emplace_back(op::NativeStep{staged::pad_view_step(src.bind_name, std::vector<std::string>(fields.begin(), fields.end()))});
}

// ---- values ----

// A property value: a constant (its stored form as an SQL literal) or a field
// of the row.
struct ValueSpec {
  struct Constant {
    std::string sql;
    bool is_null = false;
  };
  struct RowField {
    std::string field;
  };
  std::variant<Constant, RowField> v;
};

// The key of v.key (written as a name, or as a string in a SET target).
std::optional<std::string> property_key_of(const AnalyzedExpr& key) {
  if (const auto* k = std::get_if<VarE>(&key.v)) return k->name;
  if (const auto* s = std::get_if<ValueE>(&key.v))
    if (const auto* t = std::get_if<StringV>(&s->value)) return t->value;
  return std::nullopt;
}

// var.key, when the expression is exactly that.
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  if (g == nullptr) return std::nullopt;
  const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op);
  if (pa == nullptr || !pa->base.get() || !pa->key.get()) return std::nullopt;
  const auto* base = std::get_if<VarE>(&pa->base->v);
  if (base == nullptr) return std::nullopt;
  auto key = property_key_of(*pa->key);
  if (!key) return std::nullopt;
  return std::make_pair(base->name, *key);
}

std::optional<ValueSpec> value_spec_of(const AnalyzedExpr& e, const RowSource& src) {
  if (auto parts = property_access_parts(e)) {
    if (parts->first != src.row_var) return std::nullopt;
    return ValueSpec{ValueSpec::RowField{parts->second}};
  }
  if (auto c = ir::fold_constant_expr(e)) {
    auto lit = sql_canonical_property_literal(*c);
    if (!lit.ok()) return std::nullopt;
    return ValueSpec{ValueSpec::Constant{lit.value().sql, lit.value().is_null}};
  }
  return std::nullopt;
}

// The value on the row alias b, in the form it is stored in (a list the row
// carries as a runtime value is brought to its canonical encoding, as the
// staged writes do).
std::string value_spec_sql(const ValueSpec& spec) {
  if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v)) return c->sql;
  const auto& f = std::get<ValueSpec::RowField>(spec.v);
  return staged::stage4_stored_value_sql("b." + quote_sql_ident(f.field));
}

void collect_fields(const ValueSpec& spec, std::set<std::string>& fields) {
  if (const auto* f = std::get_if<ValueSpec::RowField>(&spec.v)) fields.insert(f->field);
}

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
};

std::optional<NodeCreateShape> match_node_create(const std::vector<Clause>& clauses) {
  if (clauses.size() < 2) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0]);
  if (!src) return std::nullopt;
  const auto* create = std::get_if<Clause::Create>(&clauses[1].v);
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
  for (size_t i = 2; i < clauses.size(); ++i) {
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

std::string node_create_batch_sql(const NodeCreateShape& shape, int64_t group, const std::vector<int64_t>& label_ids,
                                  const std::vector<int64_t>& key_ids) {
  const std::string src = row_table_sql(shape.src);
  const std::string labels = label_rows_sql(label_ids);
  std::string sql = fmt::format(
      "DROP TABLE IF EXISTS temp.{0};\n"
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
  if (!shape.props.empty()) {
    std::vector<std::string> rows, whens;
    for (size_t i = 0; i < shape.props.size(); ++i) {
      rows.push_back(fmt::format("SELECT {0} AS __ordinal, {1} AS key_id", i, key_ids[i]));
      whens.push_back(fmt::format("    WHEN {0} THEN {1}", i, value_spec_sql(shape.props[i].second)));
    }
    // The property rows go straight into node_property; the new nodes hold
    // the highest ids, so their rows are one range of its primary key, which
    // the statistics are grouped from.
    sql += fmt::format(
        "INSERT INTO node_property(node_id, key_id, value)\n"
        "SELECT node_id, key_id, value FROM (\n"
        "SELECT\n  batch.first_node_id + b.__rowid - 1 AS node_id,\n  property.key_id AS key_id,\n"
        "  CASE property.__ordinal\n{0}\n  END AS value\n"
        "FROM {1} AS b\nCROSS JOIN {2} AS batch\nCROSS JOIN (\n{3}\n) AS property\n"
        ") WHERE value IS NOT NULL;\n"
        "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
        "SELECT l.label_id, g.key_id, g.storage_class, g.tag, g.present_count\n"
        "FROM (\n  SELECT p.key_id, typeof(p.value) AS storage_class, {4} AS tag, COUNT(*) AS present_count\n"
        "  FROM {2} AS batch\n  JOIN node_property AS p INDEXED BY sqlite_autoindex_node_property_1\n"
        "    ON p.node_id BETWEEN batch.first_node_id AND batch.first_node_id + batch.owner_count - 1\n"
        "  GROUP BY 1, 2, 3\n) AS g\nCROSS JOIN {5} AS l\n"
        "WHERE true\n"
        "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
        "  SET present_count = present_count + excluded.present_count;\n",
        fmt::join(whens, "\n"), src, kCreateBatch, fmt::join(rows, "\nUNION ALL\n"),
        graph_shape_tag_sql("p.value"), labels);
  }
  sql += fmt::format("DROP TABLE IF EXISTS temp.{};\n", kCreateBatch);
  return sql;
}

FastPathOutcome plan_node_create(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_node_create(clauses);
  if (!shape) return std::optional<Program>{};
  std::vector<std::string> label_names = shape->labels;
  std::vector<std::string> key_names;
  for (const auto& [k, v] : shape->props) key_names.push_back(k);
  const auto labels = DALQ_TRY(ensure_ids(db, label_names, true));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names, false));
  std::vector<int64_t> label_ids;
  for (const std::string& l : label_names) label_ids.push_back(labels.at(l));
  label_ids = sort_dedup_ids(label_ids);
  auto group = label_group_ensure(db.conn(), label_ids);
  if (!group.ok()) return make_err(EngineError::internal(group.error()));
  std::vector<int64_t> key_ids;
  std::set<std::string> fields;
  for (const auto& [k, v] : shape->props) {
    key_ids.push_back(keys.at(k));
    collect_fields(v, fields);
  }
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{node_create_batch_sql(*shape, group.value(), label_ids, key_ids)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

}  // namespace

FastPathOutcome bulk_write_fast_path(Database& db, const std::vector<Clause>& clauses) {
  if (db.schema_version < kFirstGraphShapeVersion) return std::optional<Program>{};
  return plan_node_create(db, clauses);
}

}  // namespace dalq
