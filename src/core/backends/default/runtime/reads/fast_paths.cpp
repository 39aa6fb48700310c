#include "core/backends/default/runtime/reads/fast_paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/native/key_rows_access.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/chosen_tables.h"
#include "core/database.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace read_parts {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<MatchReturn> match_return_shape(const ClauseList& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->where_ || m->pattern.size() != 1 || m->pattern.front().var) return std::nullopt;
  if (r->distinct || !r->order_by.empty() || r->skip || r->limit || r->exprs.empty()) return std::nullopt;
  return MatchReturn{&m->pattern.front(), r};
}

const std::string* var_name(const AnalyzedExpr& e) {
  const auto* v = std::get_if<VarE>(&e.v);
  return v ? &v->name : nullptr;
}

// v.key as (v, key).
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  if (g == nullptr) return std::nullopt;
  const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op);
  if (pa == nullptr) return std::nullopt;
  const std::string* base = var_name(*pa->base);
  const std::string* key = var_name(*pa->key);
  if (base == nullptr || key == nullptr) return std::nullopt;
  return std::make_pair(*base, *key);
}

// The variable of type(v).
const std::string* type_call_var(const AnalyzedExpr& e) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "type")) return nullptr;
  return var_name(f->args.front());
}

// The column name of an aliased count(*), else none.
std::optional<std::string> count_star_alias(const AnalyzedExpr& item) {
  const auto* a = std::get_if<AliasE>(&item.v);
  if (a == nullptr) return std::nullopt;
  const auto* f = std::get_if<FunctionE>(&a->expr->v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "count")) return std::nullopt;
  const std::string* star = var_name(f->args.front());
  if (star == nullptr || *star != "*") return std::nullopt;
  return a->name;
}

// The count form: exactly one item, an aliased count(*).
std::optional<std::string> count_form(const Clause::Return& ret) {
  if (ret.exprs.size() != 1) return std::nullopt;
  return count_star_alias(ret.exprs.front());
}

// The column name of count(*) with or without an alias, else none.
std::optional<std::string> count_star_column(const AnalyzedExpr& item) {
  if (auto alias = count_star_alias(item)) return alias;
  const auto* f = std::get_if<FunctionE>(&item.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "count")) return std::nullopt;
  const std::string* star = var_name(f->args.front());
  if (star == nullptr || *star != "*") return std::nullopt;
  return std::string("count(*)");
}

// An item's expression without its alias, and its column name: the alias,
// or the default name of a property access or of type(v).
std::optional<std::pair<const AnalyzedExpr*, std::string>> item_parts(const AnalyzedExpr& item) {
  if (const auto* a = std::get_if<AliasE>(&item.v)) return std::make_pair(&*a->expr, a->name);
  if (auto pa = property_access_parts(item)) return std::make_pair(&item, pa->first + "." + pa->second);
  if (const std::string* v = type_call_var(item)) return std::make_pair(&item, "type(" + *v + ")");
  return std::nullopt;
}

// item is anything else.
bool node_property_items(const Clause::Return& ret, const std::string& var, std::vector<NodeItem>& items) {
  for (const AnalyzedExpr& e : ret.exprs) {
    auto parts = item_parts(e);
    if (!parts) return false;
    auto pa = property_access_parts(*parts->first);
    if (!pa || pa->first != var) return false;
    items.push_back(NodeItem{pa->second, std::move(parts->second), std::nullopt});
  }
  return true;
}

EngineError dictionary_error(std::string message) { return EngineError::internal(std::move(message)); }

// None when the label cannot match (not in the dictionary, or in no group).
Result<std::optional<LabelFilter>, EngineError> resolve_label_filter(Database& db,
                                                                     const std::vector<std::string>& labels) {
  using R = std::optional<LabelFilter>;
  if (labels.empty()) return R(LabelFilter{});
  auto id = lookup_label_type_id(db.catalog, db.conn(), labels.front());
  if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
  if (!id.value()) return R();
  auto groups = label_groups_with_type(db.catalog, db.conn(), *id.value());
  if (!groups.ok()) return make_err(dictionary_error(std::move(groups).error()));
  if (groups.value().empty()) return R();
  return R(LabelFilter{false, std::move(groups).value(), *id.value()});
}

Result<std::optional<int64_t>, EngineError> resolve_key_id(Database& db, const std::string& key) {
  auto id = lookup_key_id(db.catalog, db.conn(), key);
  if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
  return id.value();
}

std::string label_ids(const LabelFilter& f) { return join_ids_comma_space(f.groups, f.groups.size()); }

std::string label_filter_and_sql(const char* alias, const LabelFilter& f) {
  if (f.unfiltered) return {};
  // One group is a plain equality: SQLite would turn the IN into one, after
  // parsing the longer form.
  if (f.groups.size() == 1) {
    std::string out = "\n AND ";
    out += alias;
    out += ".label_group_id = ";
    out += std::to_string(f.groups.front());
    return out;
  }
  return fmt::format("\n AND {0}.label_group_id IN ({1})", alias, label_ids(f));
}

const std::string* alias_of(const AliasList& list, int64_t key) {
  for (const auto& [id, alias] : list)
    if (id == key) return &alias;
  return nullptr;
}

void add_alias(AliasList& list, int64_t key, std::string_view prefix) {
  if (alias_of(list, key) == nullptr) list.emplace_back(key, std::string(prefix) + "_" + std::to_string(list.size()));
}

std::string node_property_joins_sql(std::string_view owner, const AliasList& list) {
  std::string out;
  for (const auto& [key, alias] : list) {
    out += "LEFT JOIN node_property AS ";
    out += alias;
    out += " INDEXED BY sqlite_autoindex_node_property_1\n  ON ";
    out += alias;
    out += ".node_id = ";
    out += owner;
    out += "\n AND ";
    out += alias;
    out += ".key_id = ";
    out += std::to_string(key);
    out += '\n';
  }
  return out;
}

std::string edge_property_joins_sql(const AliasList& list) {
  std::string out;
  for (const auto& [key, alias] : list)
    out += fmt::format(
        "LEFT JOIN edge_property AS {0} INDEXED BY sqlite_autoindex_edge_property_1\n  ON {0}.edge_id = {1}\n AND "
        "{0}.key_id = {2}\n",
        alias, "matched_edge.id", key);
  return out;
}

std::string columns_sql(const std::vector<std::pair<std::string, std::string>>& value_and_name) {
  std::string out;
  for (const auto& [value, name] : value_and_name) {
    if (!out.empty()) out += ",\n  ";
    out += value;
    out += " AS ";
    append_sql_ident(out, name);
  }
  return out;
}

// The fixed answer of a pattern that cannot match.
CompiledStatement empty_read_program(const std::vector<std::string>& columns, const std::optional<std::string>& count) {
  if (count) return read_select_program_for_columns(fmt::format("SELECT 0 AS {0}", quote_sql_ident(*count)), 1);
  std::string nulls;
  for (const std::string& c : columns) {
    if (!nulls.empty()) nulls += ", ";
    nulls += "NULL AS " + quote_sql_ident(c);
  }
  return read_select_program_for_columns(fmt::format("SELECT {0} WHERE 0", nulls), columns.size());
}

std::string relationship_item_value_sql(const RelItem& item, const RelItemSources& s) {
  switch (item.kind) {
    case RelItemKind::SourceProperty:
    case RelItemKind::TargetProperty: {
      const bool source = item.kind == RelItemKind::SourceProperty;
      if (!item.key_id) return "NULL";
      const auto& over = source ? s.source_override : s.target_override;
      if (over && over->first == *item.key_id) return over->second;
      const AliasList* list = source ? s.source : s.target;
      if (list != nullptr)
        if (const std::string* a = alias_of(*list, *item.key_id)) return *a + ".value";
      return fmt::format(
          "(SELECT np.value FROM node_property AS np WHERE np.node_id = ({0}) AND np.key_id = {1} LIMIT 1)",
          source ? s.source_id : s.target_id, *item.key_id);
    }
    case RelItemKind::EdgeProperty:
      if (!item.key_id) return "NULL";
      if (s.edge != nullptr)
        if (const std::string* a = alias_of(*s.edge, *item.key_id)) return *a + ".value";
      return fmt::format(
          "(SELECT ep.value FROM edge_property AS ep WHERE ep.edge_id = ({0}) AND ep.key_id = {1} LIMIT 1)", s.edge_id,
          *item.key_id);
    case RelItemKind::Type: break;
  }
  if (s.type_alias) return *s.type_alias + ".type";
  return fmt::format("(SELECT et.type FROM edge_type AS et WHERE et.id = ({0}) LIMIT 1)", "matched_edge.type_id");
}

}  // namespace read_parts

namespace read_parts {

// The label test of a node read only for it (its alias and id expression):
// the node's row is read only while some node lies outside the label's
// groups, which one probe of the label index per other group tells once per
// run.
std::string every_node_in_label_sql(const LabelFilter& f) {
  if (f.unfiltered) return "1";
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM label_group AS other_group WHERE other_group.id NOT IN ({0}) AND EXISTS (SELECT 1 "
      "FROM node INDEXED BY idx_node_label_group WHERE node.label_group_id = other_group.id))",
      label_ids(f));
}

std::string label_check_sql(std::string_view alias, std::string_view id, const LabelFilter& f) {
  return fmt::format("({3}\n   OR EXISTS (SELECT 1 FROM node AS {0} WHERE {0}.id = {1} AND {0}.label_group_id IN ({2})))",
                     alias, id, label_ids(f), every_node_in_label_sql(f));
}

// Whether every node that holds the key carries the label, from the
// graph-shape statistics: no other label's nodes hold the key, unless that
// label never stands without this one (every group with it has this label
// too), and no node without a label holds it. The write pipeline keeps the
// statistics within each statement, so they hold for the transaction that
// reads them; files without statistics never take this test.
std::string key_only_in_label_sql(int64_t key_id, int64_t label_id) {
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM graph_shape_node_property AS key_shape WHERE key_shape.key_id = {0} AND "
      "key_shape.label_id <> {1} AND key_shape.present_count > 0 AND (key_shape.label_id = 0 OR EXISTS (SELECT 1 "
      "FROM label_group_member AS with_other WHERE with_other.type_id = key_shape.label_id AND NOT EXISTS (SELECT 1 "
      "FROM label_group_member AS with_both WHERE with_both.group_id = with_other.group_id AND with_both.type_id = "
      "{1}))))",
      key_id, label_id);
}

std::string key_row_label_check_sql(const Database& db, std::string_view row, const LabelFilter& f, int64_t key_id) {
  if (f.unfiltered) return {};
  std::string every = every_node_in_label_sql(f);
  if (f.label_id && db.schema_version >= 5) every += "\n   OR " + key_only_in_label_sql(key_id, *f.label_id);
  return fmt::format(
      "\n AND ({0}\n   OR EXISTS (SELECT 1 FROM node AS matched_node WHERE matched_node.id = {1}.node_id AND "
      "matched_node.label_group_id IN ({2})))",
      every, row, label_ids(f));
}

// Every node's count is SQLite's count of the table's cells, without a
// visit of each row; the label's count reads its index entries. (The LIMIT
// keeps SQLite from copying the count into each place that reads it.)
std::string label_node_count_sql(const LabelFilter& f) {
  if (f.unfiltered) return "SELECT COUNT(*) AS n FROM node AS matched_node";
  return fmt::format(
      "SELECT CASE WHEN {0} THEN (SELECT COUNT(*) FROM node) ELSE (SELECT COUNT(*) FROM node AS "
      "matched_node WHERE matched_node.label_group_id IN ({1})) END AS n LIMIT 1",
      every_node_in_label_sql(f), label_ids(f));
}

}  // namespace read_parts

namespace {

// MATCH (n[:L]) RETURN n.key, count(*) (either order, each with or without
// an alias): a group per distinct value of the key among the label's nodes,
// and one for the nodes without it.
struct GroupedCount {
  std::string key, key_column, count_column;
  bool count_first = false;
};

std::optional<GroupedCount> grouped_count_shape(const Clause::Return& ret, const std::string& var) {
  if (ret.exprs.size() != 2) return std::nullopt;
  for (size_t c = 0; c < 2; ++c) {
    auto count = count_star_column(ret.exprs[c]);
    if (!count) continue;
    auto parts = item_parts(ret.exprs[1 - c]);
    if (!parts) return std::nullopt;
    auto pa = property_access_parts(*parts->first);
    if (!pa || pa->first != var) return std::nullopt;
    return GroupedCount{std::move(pa->second), std::move(parts->second), std::move(*count), c == 0};
  }
  return std::nullopt;
}

// The groups are read from the key's own rows (its index entries and a visit
// of each row, or one pass over the table when the key holds a large share of
// it; the node row only when a label is to be checked), and the
// nodes without the key are counted as the label's nodes less those with it,
// so that no node is probed for its value. A stored NULL counts with the
// nodes without the key. Values group as the general read groups them: on
// the stored value while the key holds no list, map, Boolean or other value
// stored as a blob (one probe of their index per run), else by equivalence.
std::string grouped_count_sql(Database& db, const GroupedCount& g, const LabelFilter& f, std::optional<int64_t> key) {
  const auto columns = [&g](std::string_view value, std::string_view count) {
    std::string v = fmt::format("{0} AS {1}", value, quote_sql_ident(g.key_column));
    std::string c = fmt::format("{0} AS {1}", count, quote_sql_ident(g.count_column));
    return g.count_first ? c + ", " + v : v + ", " + c;
  };
  const std::string label_nodes = label_node_count_sql(f);
  if (!key)
    return fmt::format("\nSELECT\n  {0}\nFROM ({1}) AS label_nodes\nWHERE label_nodes.n > 0",
                       columns("NULL", "label_nodes.n"), label_nodes);
  const char* with_key = "(SELECT COALESCE(SUM(n), 0) FROM key_groups)";
  if (has_node_property_text_index(db.conn()) && has_node_property_other_index(db.conn())) {
    // Numbers and texts group in the order of their own index, read without
    // the rows; the values of other kinds (never equal to a number or a
    // text) are few and group by equivalence. The node is read only when
    // the label must be checked for it.
    const auto label_check = [&](const char* row) { return key_row_label_check_sql(db, row, f, *key); };
    return fmt::format(
        "WITH key_groups(value, n) AS (\nSELECT np.value, COUNT(*)\nFROM node_property AS np INDEXED BY "
        "idx_np_key_num\nWHERE np.key_id = {0} AND typeof(np.value) IN ('integer', 'real'){1}\nGROUP BY "
        "np.value\nUNION ALL\nSELECT np.value, COUNT(*)\nFROM node_property AS np INDEXED BY {2}\nWHERE np.key_id = {0} "
        "AND typeof(np.value) = 'text'{1}\nGROUP BY np.value\nUNION ALL\nSELECT o.value, COUNT(*)\nFROM node_property AS "
        "o INDEXED BY {3}\nWHERE o.key_id = {0} AND {4} AND o.value IS NOT NULL{5}\nGROUP BY {6}\n)\nSELECT\n  "
        "{7}\nFROM key_groups\nUNION ALL\nSELECT {8}\nFROM ({9}) AS label_nodes\nWHERE label_nodes.n > {10}",
        *key, label_check("np"), kNodePropertyTextIndex, kNodePropertyOtherIndex, kNodePropertyOtherTestOfO,
        label_check("o"), sql_equivalence_key("o.value"), columns("key_groups.value", "key_groups.n"),
        columns("NULL", fmt::format("label_nodes.n - {0}", with_key)), label_nodes, with_key);
  }
  std::string group_key = sql_equivalence_key("np.value");
  if (has_node_property_other_index(db.conn()))
    group_key = fmt::format(
        "CASE WHEN EXISTS (SELECT 1 FROM node_property AS o INDEXED BY {0} WHERE o.key_id = {1} AND {2}) THEN {3} "
        "ELSE np.value END",
        kNodePropertyOtherIndex, *key, kNodePropertyOtherTestOfO, group_key);
  const std::string label_check =
      f.unfiltered ? std::string() : "\n AND " + label_check_sql("matched_node", "np.node_id", f);
  const bool by_scan = key_rows_by_scan(estimate_key_rows(db.conn(), *key, std::nullopt));
  return fmt::format(
      "WITH key_groups(value, n) AS (\nSELECT np.value, COUNT(*)\nFROM node_property AS np{7}\nWHERE np.key_id = "
      "{1}\n AND np.value IS NOT NULL{0}\nGROUP BY {2}\n)\nSELECT\n  {3}\nFROM "
      "key_groups\nUNION ALL\nSELECT {4}\nFROM ({5}) AS label_nodes\nWHERE label_nodes.n > {6}",
      label_check, *key, group_key, columns("key_groups.value", "key_groups.n"),
      columns("NULL", fmt::format("label_nodes.n - {0}", with_key)), label_nodes, with_key, key_rows_hint(by_scan));
}

// MATCH (n[:L]) WHERE n.k ENDS WITH 'x' (or CONTAINS) RETURN count(*) or
// properties of n: a test no index answers, so every row of the key is read
// once. Only nodes holding a text under the key pass the test, so the rows
// are driven by the key's rows, not by the label's nodes.
struct TextFilteredRead {
  const NodePattern* node = nullptr;
  const Clause::Return* ret = nullptr;
  std::string key, text;
  SqlStringPredicate kind = SqlStringPredicate::EndsWith;
};

std::optional<TextFilteredRead> text_filtered_read_shape(const ClauseList& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || !m->where_ || m->pattern.size() != 1 || m->pattern.front().var) return std::nullopt;
  if (r->distinct || !r->order_by.empty() || r->skip || r->limit || r->exprs.empty()) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return std::nullopt;
  const auto* b = std::get_if<BooleanOpE>(&m->where_->v);
  if (b == nullptr || !b->op.right) return std::nullopt;
  SqlStringPredicate kind;
  if (b->op.kind == BooleanOpKind::EndsWith) kind = SqlStringPredicate::EndsWith;
  else if (b->op.kind == BooleanOpKind::Contains) kind = SqlStringPredicate::Contains;
  else return std::nullopt;  // STARTS WITH reads its range of the text index
  auto pa = property_access_parts(*b->op.left);
  if (!pa || pa->first != *node->var) return std::nullopt;
  const auto* v = std::get_if<ValueE>(&(*b->op.right)->v);
  const auto* text = v ? std::get_if<StringV>(&v->value) : nullptr;
  if (text == nullptr) return std::nullopt;
  return TextFilteredRead{node, r, std::move(pa->second), text->value, kind};
}

}  // namespace

namespace read_parts {

Result<std::optional<CompiledStatement>, EngineError> emit_text_filtered_node_read(Database& db,
                                                                                   const ClauseList& clauses) {
  const auto shape = text_filtered_read_shape(clauses);
  if (!shape) return Out();
  std::optional<std::string> count;
  std::vector<NodeItem> items;
  if (shape->ret->exprs.size() == 1) count = count_star_column(shape->ret->exprs.front());
  if (!count && !node_property_items(*shape->ret, *shape->node->var, items)) return Out();
  const auto filter = DALQ_TRY(resolve_label_filter(db, shape->node->labels));
  std::optional<int64_t> key;
  if (filter) key = DALQ_TRY(resolve_key_id(db, shape->key));
  if (!key) {
    std::vector<std::string> columns;
    for (const NodeItem& it : items) columns.push_back(it.column);
    return Out(empty_read_program(columns, count));
  }
  // Driven by the key's rows while the label holds at least half as many
  // nodes as the key has rows: a key row costs at most about half of what the
  // general read spends on each node of the label (its key index and row), so
  // a smaller label is read node by node by the general read.
  const KeyRowsEstimate est = estimate_key_rows(db.conn(), *key, filter->label_id);
  if (!est.known || (!filter->unfiltered && est.label_nodes * 2 < est.key_rows)) return Out();
  const char* row = "np_test";
  AliasList aliases;
  std::vector<std::pair<std::string, std::string>> cols;
  if (count) {
    cols.emplace_back("COUNT(*)", *count);
  } else {
    for (NodeItem& it : items) {
      it.key_id = DALQ_TRY(resolve_key_id(db, it.key));
      if (it.key_id && *it.key_id != *key) add_alias(aliases, *it.key_id, "np_proj");
    }
    for (const NodeItem& it : items) {
      if (!it.key_id) cols.emplace_back("NULL", it.column);
      else if (*it.key_id == *key) cols.emplace_back(std::string(row) + ".value", it.column);
      else cols.emplace_back(*alias_of(aliases, *it.key_id) + ".value", it.column);
    }
  }
  std::string sql = fmt::format("\nSELECT\n  {0}\nFROM node_property AS {1}{2}\n{3}WHERE {1}.key_id = {4}\n AND {5}",
                                columns_sql(cols), row, key_rows_hint(key_rows_by_scan(est)),
                                node_property_joins_sql(std::string(row) + ".node_id", aliases), *key,
                                sql_string_predicate(std::string(row) + ".value", shape->kind,
                                                     quote_sql_string(shape->text)));
  if (!filter->unfiltered) sql += "\n AND " + label_check_sql("matched_node", std::string(row) + ".node_id", *filter);
  return Out(read_select_program_for_columns(std::move(sql), cols.size()));
}

}  // namespace read_parts

bool read_fast_path_enabled() { return small_write_fast_path_value_enabled(std::getenv("DALQ_READ_FAST_PATH")); }

namespace {

// MATCH (n[:L]) RETURN n.key, count(*) [ORDER BY ...] [SKIP s] [LIMIT l],
// ordered by the key or the count: the groups are read from the key's
// indexes as without the order, and only the groups are sorted.
Result<std::optional<CompiledStatement>, EngineError> emit_grouped_count_read(Database& db, const ClauseList& clauses) {
  if (clauses.size() != 2) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->where_ || m->pattern.size() != 1 || m->pattern.front().var || r->distinct)
    return Out();
  const PathPattern& path = m->pattern.front();
  if (path.elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return Out();
  const auto grouped = grouped_count_shape(*r, *node->var);
  if (!grouped) return Out();
  const auto tail =
      grouped_count_order_tail(*r, *node->var, grouped->key, grouped->key_column, grouped->count_column, false);
  if (!tail) return Out();
  const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
  const std::vector<std::string> columns =
      grouped->count_first ? std::vector<std::string>{grouped->count_column, grouped->key_column}
                           : std::vector<std::string>{grouped->key_column, grouped->count_column};
  if (!filter) return Out(empty_read_program(columns, std::nullopt));
  const auto key = DALQ_TRY(resolve_key_id(db, grouped->key));
  return Out(read_select_program_for_columns(ordered_groups_sql(grouped_count_sql(db, *grouped, *filter, key), *tail),
                                             2));
}

}  // namespace

Result<std::optional<CompiledStatement>, EngineError> emit_single_node_read(Database& db, const ClauseList& clauses) {
  if (auto p = DALQ_TRY(emit_key_aggregate_read(db, clauses))) return Out(std::move(*p));
  if (auto p = DALQ_TRY(emit_grouped_count_read(db, clauses))) return Out(std::move(*p));
  const auto shape = match_return_shape(clauses);
  if (!shape) return emit_text_filtered_node_read(db, clauses);
  if (shape->path->elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&shape->path->elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return Out();

  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<NodeItem> items;
  if (!count && !node_property_items(*shape->ret, *node->var, items)) return Out();

  const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
  if (!filter) {
    std::vector<std::string> columns;
    for (const NodeItem& it : items) columns.push_back(it.column);
    return Out(empty_read_program(columns, count));
  }
  const std::string where =
      filter->unfiltered ? std::string() : fmt::format("WHERE {0}.label_group_id IN ({1})", "matched_node", label_ids(*filter));
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM node AS matched_node\n{1}", quote_sql_ident(*count), where), 1));

  AliasList aliases;
  for (NodeItem& it : items) {
    it.key_id = DALQ_TRY(resolve_key_id(db, it.key));
    if (it.key_id) add_alias(aliases, *it.key_id, "np_proj");
  }
  std::vector<std::pair<std::string, std::string>> cols;
  for (const NodeItem& it : items)
    cols.emplace_back(it.key_id ? *alias_of(aliases, *it.key_id) + ".value" : std::string("NULL"), it.column);
  const std::string by_node = fmt::format("SELECT\n  {0}\nFROM node AS matched_node\n{1}{2}", columns_sql(cols),
                                          node_property_joins_sql("matched_node.id", aliases), where);
  if (aliases.empty()) return Out(read_select_program_for_columns("\n" + by_node, items.size()));
  // While every node has the label and holds the first key (two counts over
  // indexes, once per run), the rows are driven by that key's rows (its index
  // entries, or one pass over the table when the key holds a large share of
  // it): its value is one visit of its row instead of a search of the key
  // index and then the row; else every node of the label is read as above.
  const std::string& first_alias = aliases.front().second;
  const AliasList rest(aliases.begin() + 1, aliases.end());
  const bool by_scan = key_rows_by_scan(estimate_key_rows(db.conn(), aliases.front().first, std::nullopt));
  std::string sql = fmt::format(
      "WITH key_drive(ok) AS (SELECT {0} AND (SELECT COUNT(*) FROM node_property INDEXED BY idx_np_keyid_node WHERE "
      "key_id = {1}) = (SELECT COUNT(*) FROM node))\nSELECT\n  {2}\nFROM node_property AS {3}{7}\n{4}WHERE {3}.key_id "
      "= {1}\n AND (SELECT ok FROM key_drive)\nUNION ALL\n{5}{6}NOT (SELECT ok FROM key_drive)",
      every_node_in_label_sql(*filter), aliases.front().first, columns_sql(cols), first_alias,
      node_property_joins_sql(first_alias + ".node_id", rest), by_node, where.empty() ? "WHERE " : "\n  AND ",
      key_rows_hint(by_scan));
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

namespace read_parts {

// The pattern and RETURN tests; the caller reads the MATCH's WHERE itself.
std::optional<RelationshipShape> relationship_pattern_shape(const Clause::Match& m, const Clause::Return& r,
                                                           bool node_maps) {
  if (m.pattern.size() != 1 || m.pattern.front().var) return std::nullopt;
  if (r.distinct || !r.order_by.empty() || r.skip || r.limit || r.exprs.empty()) return std::nullopt;
  const PathPattern& path = m.pattern.front();
  if (path.elements.size() != 3) return std::nullopt;
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (left == nullptr || rel == nullptr || right == nullptr) return std::nullopt;
  for (const NodePattern* n : {left, right})
    if (!n->var || n->labels.size() > 1 || (n->properties && !node_maps)) return std::nullopt;
  if (*left->var == *right->var) return std::nullopt;
  if ((!rel->var && !node_maps) || rel->type_.size() > 1 || rel->properties || rel->range) return std::nullopt;
  if (rel->direction != Direction::RightD && rel->direction != Direction::LeftD) return std::nullopt;
  const bool right_arrow = rel->direction == Direction::RightD;
  return RelationshipShape{right_arrow ? left : right, right_arrow ? right : left, rel, &r};
}

std::optional<RelationshipShape> relationship_read_shape(const ClauseList& clauses, bool with_where) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->where_.has_value() != with_where) return std::nullopt;
  return relationship_pattern_shape(*m, *r);
}

// Every RETURN item as a relationship item, or false.
bool classify_relationship_items(const RelationshipShape& shape, std::vector<RelItem>& items) {
  for (const AnalyzedExpr& e : shape.ret->exprs) {
    auto parts = item_parts(e);
    if (!parts) return false;
    RelItem it;
    it.column = std::move(parts->second);
    if (const std::string* v = type_call_var(*parts->first)) {
      if (shape.rel->var != *v) return false;
      it.kind = RelItemKind::Type;
    } else if (auto pa = property_access_parts(*parts->first)) {
      if (pa->first == *shape.source->var) it.kind = RelItemKind::SourceProperty;
      else if (pa->first == *shape.target->var) it.kind = RelItemKind::TargetProperty;
      else if (shape.rel->var == pa->first) it.kind = RelItemKind::EdgeProperty;
      else return false;
      it.key = std::move(pa->second);
    } else {
      return false;
    }
    items.push_back(std::move(it));
  }
  return true;
}

std::vector<std::string> item_columns(const std::vector<RelItem>& items) {
  std::vector<std::string> columns;
  for (const RelItem& it : items) columns.push_back(it.column);
  return columns;
}

// Key ids of the items; the known keys of each kind get a join alias in the
// lists given.
Status<EngineError> resolve_relationship_item_keys(Database& db, std::vector<RelItem>& items, AliasList* source,
                                                   AliasList* target, AliasList* edge) {
  for (RelItem& it : items) {
    if (it.kind == RelItemKind::Type) continue;
    it.key_id = DALQ_TRY(resolve_key_id(db, it.key));
    if (!it.key_id) continue;
    if (it.kind == RelItemKind::SourceProperty) {
      if (source) add_alias(*source, *it.key_id, "source_np_proj");
    } else if (it.kind == RelItemKind::TargetProperty) {
      if (target) add_alias(*target, *it.key_id, "target_np_proj");
    } else if (edge) {
      add_alias(*edge, *it.key_id, "ep_proj");
    }
  }
  return Unit{};
}

// The relationship type id when the pattern names one; false when the
// named type does not exist.
Result<bool, EngineError> resolve_type(Database& db, const RelationPattern& rel, std::optional<int64_t>& type_id) {
  if (rel.type_.empty()) return true;
  auto id = lookup_edge_type_id(db.catalog, db.conn(), rel.type_.front());
  if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
  type_id = id.value();
  return type_id.has_value();
}

}  // namespace read_parts

Result<std::optional<CompiledStatement>, EngineError> emit_single_relationship_read(Database& db,
                                                                                   const ClauseList& clauses) {
  const auto shape = relationship_read_shape(clauses, false);
  if (!shape) return Out();
  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<RelItem> items;
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  const auto source_filter = DALQ_TRY(resolve_label_filter(db, shape->source->labels));
  std::optional<LabelFilter> target_filter;
  if (source_filter) target_filter = DALQ_TRY(resolve_label_filter(db, shape->target->labels));
  std::optional<int64_t> type_id;
  bool can_match = source_filter && target_filter;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  if (!can_match) return Out(empty_read_program(item_columns(items), count));

  std::string where;
  if (type_id) where = fmt::format("matched_edge.type_id = {0}", *type_id);
  struct End {
    const char* alias;
    const char* column;
    const LabelFilter* filter;
  };
  for (const End& e : {End{"source_node", "from_node", &*source_filter}, End{"target_node", "to_node", &*target_filter}}) {
    if (e.filter->unfiltered) continue;
    if (!where.empty()) where += "\n  AND ";
    where += label_check_sql(e.alias, fmt::format("matched_edge.{0}", e.column), *e.filter);
  }
  if (!where.empty()) where = "WHERE " + where + "\n";
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM edge AS matched_edge\n{1}", quote_sql_ident(*count), where), 1));

  AliasList source_aliases, target_aliases, edge_aliases;
  DALQ_TRY(resolve_relationship_item_keys(db, items, &source_aliases, &target_aliases, &edge_aliases));
  const bool wants_type =
      std::any_of(items.begin(), items.end(), [](const RelItem& it) { return it.kind == RelItemKind::Type; });
  RelItemSources sources;
  sources.source = &source_aliases;
  sources.target = &target_aliases;
  sources.edge = &edge_aliases;
  sources.source_id = "matched_edge.from_node";
  sources.target_id = "matched_edge.to_node";
  sources.edge_id = "matched_edge.id";
  if (wants_type) sources.type_alias = "et_proj";
  std::vector<std::pair<std::string, std::string>> cols;
  for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, sources), it.column);
  const std::string type_join =
      wants_type ? fmt::format("LEFT JOIN edge_type AS {0} ON {0}.id = matched_edge.type_id\n", "et_proj") : std::string();
  std::string sql = fmt::format("\nSELECT\n  {0}\nFROM edge AS matched_edge\n{1}{2}{3}{4}{5}", columns_sql(cols),
                                node_property_joins_sql("matched_edge.from_node", source_aliases),
                                node_property_joins_sql("matched_edge.to_node", target_aliases), type_join,
                                edge_property_joins_sql(edge_aliases), where);
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

namespace {

// ---- relationships between the nodes that bound rows name -------------------

// A relationship filter r.k = row.f.
struct RowEdgeFilter {
  std::string key, field;
};

// The MATCH's WHERE as conjoined equalities of a property and a row field:
// exactly one per endpoint, any number on the relationship; false for
// anything else.
bool parse_bound_row_where(const AnalyzedExpr& where, const bulk_rows::RowSource& src, const RelationshipShape& shape,
                           std::optional<bulk_rows::EndpointSpec>& source, std::optional<bulk_rows::EndpointSpec>& target,
                           std::vector<RowEdgeFilter>& filters) {
  std::vector<const AnalyzedExpr*> todo{&where};
  while (!todo.empty()) {
    const AnalyzedExpr* e = todo.back();
    todo.pop_back();
    if (const auto* b = std::get_if<BooleanOpE>(&e->v)) {
      if (b->op.kind != BooleanOpKind::And || !b->op.right) return false;
      todo.push_back(&**b->op.right);
      todo.push_back(&*b->op.left);
      continue;
    }
    const auto* c = std::get_if<ComparisonOpE>(&e->v);
    if (c == nullptr || c->op.kind != ComparisonOpKind::Equals || !c->op.right) return false;
    const AnalyzedExpr* sides[2] = {&*c->op.left, &**c->op.right};
    bool matched = false;
    for (int s = 0; s < 2 && !matched; ++s) {
      auto pa = bulk_rows::property_access_parts(*sides[s]);
      if (!pa || pa->first == src.row_var) continue;
      auto field = bulk_rows::value_spec_of(*sides[1 - s], src);
      if (!field || !std::holds_alternative<bulk_rows::ValueSpec::RowField>(field->v)) return false;
      const std::string& f = std::get<bulk_rows::ValueSpec::RowField>(field->v).field;
      auto endpoint = [&](const NodePattern& n, std::optional<bulk_rows::EndpointSpec>& out) {
        if (out) return false;
        out = bulk_rows::EndpointSpec{*n.var, std::nullopt, std::nullopt, {}};
        if (!n.labels.empty()) out->label = n.labels.front();
        out->keys.emplace_back(pa->second, *field);
        return true;
      };
      if (pa->first == *shape.source->var) {
        if (!endpoint(*shape.source, source)) return false;
      } else if (pa->first == *shape.target->var) {
        if (!endpoint(*shape.target, target)) return false;
      } else if (pa->first == *shape.rel->var) {
        filters.push_back(RowEdgeFilter{pa->second, f});
      } else {
        return false;
      }
      matched = true;
    }
    if (!matched) return false;
  }
  return source && target;
}

constexpr const char* kBoundRowSourceEndpoint = "__dalq_bulk_edge_read_source_endpoint";
constexpr const char* kBoundRowTargetEndpoint = "__dalq_bulk_edge_read_target_endpoint";

}  // namespace

namespace read_parts {

// UNWIND rows AS row MATCH (a[:L1])-[r[:T]]->(b[:L2]) WHERE a.k = row.f AND
// b.k = row.g [AND r.k = row.h ...] RETURN relationship items: each row's
// endpoints go into an endpoint table through the property index (as the
// bulk writes find theirs), and the relationships are probed from the pair.
Result<std::optional<CompiledStatement>, EngineError> emit_bound_row_edge_read(Database& db,
                                                                              const ClauseList& clauses) {
  if (clauses.size() != 3) return Out();
  const auto src = bulk_rows::row_source_of_unwind(clauses[0]);
  const auto* m = std::get_if<Clause::Match>(&clauses[1].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[2].v);
  if (!src || m == nullptr || r == nullptr || !m->where_) return Out();
  const auto shape = relationship_pattern_shape(*m, *r);
  if (!shape) return Out();
  for (const std::string* v : {&*shape->source->var, &*shape->target->var, &*shape->rel->var})
    if (*v == src->row_var) return Out();
  std::optional<bulk_rows::EndpointSpec> source, target;
  std::vector<RowEdgeFilter> filters;
  if (!parse_bound_row_where(*m->where_, *src, *shape, source, target, filters)) return Out();
  std::vector<RelItem> items;
  const std::optional<std::string> count = count_form(*shape->ret);
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  bulk_rows::ResolvedEndpoint from, to;
  bool can_match = DALQ_TRY(bulk_rows::resolve_endpoint(db, *source, from));
  if (can_match) can_match = DALQ_TRY(bulk_rows::resolve_endpoint(db, *target, to));
  std::optional<int64_t> type_id;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  // A filter key the database has never held is never equal to anything.
  AliasList edge_aliases;
  for (size_t i = 0; can_match && i < filters.size(); ++i) {
    const auto key = DALQ_TRY(resolve_key_id(db, filters[i].key));
    if (!key) can_match = false;
    else edge_aliases.emplace_back(*key, fmt::format("ep_filter_{0}", i));
  }
  if (!can_match) {
    CompiledStatement empty = empty_read_program(item_columns(items), count);
    // The bound table must still exist.
    if (!src->literal) empty.steps.insert(empty.steps.begin() + 1, op::EnsureBindSource{src->bind_name});
    return Out(std::move(empty));
  }
  const size_t filter_count = edge_aliases.size();
  DALQ_TRY(resolve_relationship_item_keys(db, items, nullptr, nullptr, &edge_aliases));

  std::set<std::string> fields;
  bulk_rows::collect_endpoint_fields(*source, fields);
  bulk_rows::collect_endpoint_fields(*target, fields);
  for (const RowEdgeFilter& f : filters) fields.insert(f.field);
  const std::string rows = bulk_rows::row_table_sql(*src);

  std::string filter_joins;
  for (size_t i = 0; i < filter_count; ++i) {
    const std::string& alias = edge_aliases[i].second;
    filter_joins += fmt::format(
        "CROSS JOIN edge_property AS {0} INDEXED BY sqlite_autoindex_edge_property_1\n  ON {0}.edge_id = "
        "matched_edge.id\n AND {0}.key_id = {1}\n AND {2}\n",
        alias, edge_aliases[i].first,
        bulk_rows::same_value_sql(alias + ".value",
                                           "(" + bulk_rows::value_spec_sql({bulk_rows::ValueSpec::RowField{filters[i].field}}) + ")"));
  }
  const AliasList projected(edge_aliases.begin() + static_cast<std::ptrdiff_t>(filter_count), edge_aliases.end());
  const bool wants_type =
      std::any_of(items.begin(), items.end(), [](const RelItem& it) { return it.kind == RelItemKind::Type; });
  RelItemSources sources;
  sources.edge = &edge_aliases;
  sources.source_id = "source_endpoint.node_id";
  sources.target_id = "target_endpoint.node_id";
  sources.edge_id = "matched_edge.id";
  sources.source_override = std::make_pair(from.key_ids.front(), std::string("source_endpoint.value"));
  sources.target_override = std::make_pair(to.key_ids.front(), std::string("target_endpoint.value"));
  if (wants_type) sources.type_alias = "et_proj";
  std::string select;
  if (count) {
    select = fmt::format("COUNT(*) AS {0}", quote_sql_ident(*count));
  } else {
    std::vector<std::pair<std::string, std::string>> cols;
    for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, sources), it.column);
    select = columns_sql(cols);
  }
  // The rows drive the probes in their order (CROSS JOIN keeps it: SQLite
  // knows nothing of the temp tables' sizes).
  std::string sql = fmt::format(
      "\nSELECT\n  {0}\nFROM {1} AS b\nCROSS JOIN {2} AS source_endpoint INDEXED BY {2}_bind_rowid\n  ON "
      "source_endpoint.__bind_rowid = b.__rowid\nCROSS JOIN {3} AS target_endpoint INDEXED BY {3}_bind_rowid\n  ON "
      "target_endpoint.__bind_rowid = b.__rowid\nCROSS JOIN edge AS matched_edge INDEXED BY idx_edge_from_type_to_id\n  "
      "ON matched_edge.from_node = source_endpoint.node_id\n{4} AND matched_edge.to_node = "
      "target_endpoint.node_id\n{5}{6}{7}",
      select, rows, kBoundRowSourceEndpoint, kBoundRowTargetEndpoint,
      type_id ? fmt::format(" AND matched_edge.type_id = {0}\n", *type_id) : std::string(), filter_joins,
      wants_type && !count ? fmt::format("LEFT JOIN edge_type AS {0} ON {0}.id = matched_edge.type_id\n", "et_proj")
                           : std::string(),
      count ? std::string() : edge_property_joins_sql(projected));
  Program p;
  p.emplace_back(op::BeginDeferred{});
  bulk_rows::push_row_source_steps(p, *src, fields);
  p.emplace_back(op::Exec{bulk_rows::endpoint_table_sql(kBoundRowSourceEndpoint, from, rows, true, true) +
                          bulk_rows::endpoint_table_sql(kBoundRowTargetEndpoint, to, rows, true, true)});
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(count ? 1 : items.size(), 0), nullptr});
  p.emplace_back(op::Commit{});
  return Out(CompiledStatement{std::move(p), false});
}

}  // namespace read_parts

}  // namespace dalq
