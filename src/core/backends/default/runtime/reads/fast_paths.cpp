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
#include "core/backends/default/schema.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/native/key_rows_access.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/read_entry.h"
#include "core/backends/default/sql/read_plan.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/projection.h"
#include "core/engine/statement_prep.h"
#include "core/chosen_tables.h"
#include "core/database.h"
#include "core/label_groups.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using Out = std::optional<CompiledStatement>;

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

// MATCH with one path pattern and no WHERE or path variable, then a plain
// RETURN of at least one item.
struct MatchReturn {
  const PathPattern* path = nullptr;
  const Clause::Return* ret = nullptr;
};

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

// A RETURN item of one node's property (`n.k` or `n.k AS c`): the key, the
// column and, once resolved, the key's id.
struct NodeItem {
  std::string key, column;
  std::optional<int64_t> key_id;
};

// The items of a RETURN that reads only properties of `var`; false when an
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

// Label groups a node may be in; unfiltered for a node without a label.
struct LabelFilter {
  bool unfiltered = true;
  std::vector<int64_t> groups;
  std::optional<int64_t> label_id;  // the label's dictionary id, when one is named
};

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

// (key id, join alias) for the distinct known keys of one kind, in order of
// first appearance.
using AliasList = std::vector<std::pair<int64_t, std::string>>;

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

// ---- relationship items ---------------------------------------------------

enum class RelItemKind : uint8_t { SourceProperty = 0, TargetProperty = 1, EdgeProperty = 2, Type = 3 };

struct RelItem {
  std::string key;  // empty for the type item
  std::string column;
  RelItemKind kind = RelItemKind::EdgeProperty;
  std::optional<int64_t> key_id;
};

// What relationship_item_value_sql reads an item from.
struct RelItemSources {
  const AliasList* source = nullptr;
  const AliasList* target = nullptr;
  const AliasList* edge = nullptr;
  std::string source_id, target_id, edge_id;
  std::optional<std::string> type_alias;
  // A node property already at hand (key id, value expression).
  std::optional<std::pair<int64_t, std::string>> source_override, target_override;
};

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
  // Every node's count is SQLite's count of the table's cells, without a
  // visit of each row; the label's count reads its index entries. (The LIMIT
  // keeps SQLite from copying the count into each place that reads it.)
  const std::string label_nodes =
      f.unfiltered
          ? std::string("SELECT COUNT(*) AS n FROM node AS matched_node")
          : fmt::format("SELECT CASE WHEN {0} THEN (SELECT COUNT(*) FROM node) ELSE (SELECT COUNT(*) FROM node AS "
                        "matched_node WHERE matched_node.label_group_id IN ({1})) END AS n LIMIT 1",
                        every_node_in_label_sql(f), label_ids(f));
  if (!key)
    return fmt::format("\nSELECT\n  {0}\nFROM ({1}) AS label_nodes\nWHERE label_nodes.n > 0",
                       columns("NULL", "label_nodes.n"), label_nodes);
  const char* with_key = "(SELECT COALESCE(SUM(n), 0) FROM key_groups)";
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

}  // namespace

bool read_fast_path_enabled() { return small_write_fast_path_value_enabled(std::getenv("DALQ_READ_FAST_PATH")); }

Result<std::optional<CompiledStatement>, EngineError> emit_single_node_read(Database& db, const ClauseList& clauses) {
  const auto shape = match_return_shape(clauses);
  if (!shape) return emit_text_filtered_node_read(db, clauses);
  if (shape->path->elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&shape->path->elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return Out();

  if (auto grouped = grouped_count_shape(*shape->ret, *node->var)) {
    const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
    const std::vector<std::string> columns =
        grouped->count_first ? std::vector<std::string>{grouped->count_column, grouped->key_column}
                             : std::vector<std::string>{grouped->key_column, grouped->count_column};
    if (!filter) return Out(empty_read_program(columns, std::nullopt));
    const auto key = DALQ_TRY(resolve_key_id(db, grouped->key));
    return Out(read_select_program_for_columns(grouped_count_sql(db, *grouped, *filter, key), 2));
  }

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

namespace {

// One directed relationship between two distinct node variables: at most one
// label per node and one type, no property maps or length range. The MATCH
// has no WHERE, or (for the literal-endpoint read) must have one. The reads
// anchored at a node (`node_maps`) also take maps on the nodes and a
// relationship without a variable.
struct RelationshipShape {
  const NodePattern* source = nullptr;
  const NodePattern* target = nullptr;
  const RelationPattern* rel = nullptr;
  const Clause::Return* ret = nullptr;
};

// The pattern and RETURN tests; the caller reads the MATCH's WHERE itself.
std::optional<RelationshipShape> relationship_pattern_shape(const Clause::Match& m, const Clause::Return& r,
                                                           bool node_maps = false) {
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

}  // namespace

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

// ---- reads anchored at one node found by a property value -----------------

// A node's property map of exactly one entry whose value is a text or a finite
// number: the node is found through the property index by that value.
struct Anchor {
  const std::string* key = nullptr;
  std::string literal;
  bool text = false;
  std::string_view text_value;  // text: the value itself
};

std::optional<Anchor> anchor_of(const NodePattern& n) {
  if (!n.properties || n.properties->size() != 1) return std::nullopt;
  const PropertyEntry& e = n.properties->front();
  if (e.key == parameter_properties_key()) return std::nullopt;
  const auto* v = std::get_if<ValueE>(&e.value->v);
  if (v == nullptr) return std::nullopt;
  Anchor a;
  a.key = &e.key;
  if (const auto* t = std::get_if<StringV>(&v->value)) {
    a.literal = quote_sql_string(t->value);
    a.text = true;
    a.text_value = t->value;
  } else if (const auto* i = std::get_if<IntV>(&v->value)) {
    a.literal = std::to_string(i->value);
  } else if (const auto* f = std::get_if<FloatV>(&v->value); f && std::isfinite(f->value)) {
    a.literal = sql_float_literal(f->value);
  } else {
    return std::nullopt;
  }
  return a;
}

thread_local bool whole_anchor_literals = false;

// What SQLite's substr(text, 1, 12) gives for `text`: its first 12
// characters, a character being one byte and, after a byte from 0xC0 up, the
// continuation bytes (0x80..0xBF) behind it. None for a text holding NUL,
// where substr stops.
std::optional<std::string_view> sqlite_text_prefix12(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t i = 0;
  for (int n = 0; n < 12 && i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i++]) < 0xC0) continue;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The anchor's property row "anchor_np": its FROM item (with the index that
// finds it) and its WHERE, the same typed tests the general read makes.
struct AnchorSql {
  std::string from, where;
};

AnchorSql anchor_sql(Database& db, const Anchor& a, int64_t key_id) {
  constexpr std::string_view np = "anchor_np";
  AnchorSql out;
  if (a.text) {
    // Built by appending: this runs once per new statement text.
    const TextIndexHint h = text_eq_index_hint(read_emit_context(db), "node_property", *a.key, true);
    out.from = "node_property AS anchor_np";
    out.from += h.hint;
    out.where.reserve(128 + 2 * a.literal.size());
    out.where += "anchor_np.key_id = ";
    out.where += std::to_string(key_id);
    out.where += " AND typeof(anchor_np.value) = 'text'";
    if (!h.full_eq) {
      // The prefix the index holds, given as a literal when the text's own
      // prefix can be cut here: SQLite then has no call to fold.
      const std::optional<std::string_view> prefix =
          whole_anchor_literals ? std::nullopt : sqlite_text_prefix12(a.text_value);
      out.where += " AND substr(anchor_np.value,1,12) = ";
      if (prefix) {
        append_sql_string(out.where, *prefix);
      } else {
        out.where += "substr(";
        out.where += a.literal;
        out.where += ",1,12)";
      }
    }
    out.where += " AND anchor_np.value = ";
    out.where += a.literal;
  } else {
    out.from = fmt::format("node_property AS {0} INDEXED BY idx_np_key_num", np);
    out.where = fmt::format("{0}.key_id = {1} AND {2}", np, key_id, sql_number_value_compare(np, "=", a.literal));
  }
  return out;
}

// The join that checks an end's label: empty when the pattern names none.
// The anchor's row comes first and the joins follow in the order written
// (CROSS JOIN): SQLite knows no table's size and would otherwise scan one.
std::string label_join_sql(const char* alias, const std::string& id, const LabelFilter& f) {
  if (f.unfiltered) return {};
  std::string out = "CROSS JOIN node AS ";
  out += alias;
  out += "\n  ON ";
  out += alias;
  out += ".id = ";
  out += id;
  out += label_filter_and_sql(alias, f);
  out += '\n';
  return out;
}

}  // namespace

WholeAnchorLiterals::WholeAnchorLiterals(bool on) : outer_(whole_anchor_literals) { whole_anchor_literals = on || outer_; }
WholeAnchorLiterals::~WholeAnchorLiterals() { whole_anchor_literals = outer_; }

Result<std::optional<CompiledStatement>, EngineError> emit_anchored_node_read(Database& db, const ClauseList& clauses) {
  const auto shape = match_return_shape(clauses);
  if (!shape) return emit_text_filtered_node_read(db, clauses);
  if (shape->path->elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&shape->path->elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1) return Out();
  const auto anchor = anchor_of(*node);
  if (!anchor) return Out();

  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<NodeItem> items;
  if (!count && !node_property_items(*shape->ret, *node->var, items)) return Out();
  std::vector<std::string> columns;
  for (const NodeItem& it : items) columns.push_back(it.column);

  const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
  std::optional<int64_t> anchor_key;
  if (filter) anchor_key = DALQ_TRY(resolve_key_id(db, *anchor->key));
  if (!filter || !anchor_key) return Out(empty_read_program(columns, count));
  const AnchorSql a = anchor_sql(db, *anchor, *anchor_key);
  const std::string node_join = label_join_sql("matched_node", "anchor_np.node_id", *filter);
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM {1}\n{2}WHERE {3}", quote_sql_ident(*count), a.from, node_join,
                    a.where),
        1));

  // The anchor's own key is read from the row that found the node.
  AliasList aliases;
  for (NodeItem& it : items) {
    it.key_id = it.key == *anchor->key ? anchor_key : DALQ_TRY(resolve_key_id(db, it.key));
    if (it.key_id && *it.key_id != *anchor_key) add_alias(aliases, *it.key_id, "np_proj");
  }
  std::vector<std::pair<std::string, std::string>> cols;
  for (const NodeItem& it : items) {
    std::string v = !it.key_id                  ? std::string("NULL")
                    : *it.key_id == *anchor_key ? std::string("anchor_np.value")
                                                : *alias_of(aliases, *it.key_id) + ".value";
    cols.emplace_back(std::move(v), it.column);
  }
  std::string sql = "\nSELECT\n  ";
  sql.reserve(512);
  sql += columns_sql(cols);
  sql += "\nFROM ";
  sql += a.from;
  sql += '\n';
  sql += node_join;
  sql += node_property_joins_sql("anchor_np.node_id", aliases);
  sql += "WHERE ";
  sql += a.where;
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

Result<std::optional<CompiledStatement>, EngineError> emit_anchored_relationship_read(Database& db,
                                                                                     const ClauseList& clauses) {
  if (clauses.size() != 2) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->where_) return Out();
  const auto shape = relationship_pattern_shape(*m, *r, true);
  if (!shape) return Out();
  // Exactly one end is found by its value; the relationships are walked from
  // it through the relationship index.
  const bool from_source = shape->source->properties.has_value();
  if (from_source == shape->target->properties.has_value()) return Out();
  const NodePattern& near = from_source ? *shape->source : *shape->target;
  const NodePattern& far = from_source ? *shape->target : *shape->source;
  const auto anchor = anchor_of(near);
  if (!anchor) return Out();
  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<RelItem> items;
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  const auto near_filter = DALQ_TRY(resolve_label_filter(db, near.labels));
  std::optional<LabelFilter> far_filter;
  if (near_filter) far_filter = DALQ_TRY(resolve_label_filter(db, far.labels));
  std::optional<int64_t> type_id, anchor_key;
  bool can_match = near_filter && far_filter;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  if (can_match) anchor_key = DALQ_TRY(resolve_key_id(db, *anchor->key));
  if (!can_match || !anchor_key) return Out(empty_read_program(item_columns(items), count));

  const AnchorSql a = anchor_sql(db, *anchor, *anchor_key);
  const std::string near_id = "anchor_np.node_id";
  const std::string far_id = from_source ? "matched_edge.to_node" : "matched_edge.from_node";
  const std::string joins = fmt::format(
      "{0}CROSS JOIN edge AS matched_edge INDEXED BY {1}\n  ON matched_edge.{2} = {3}{4}\n{5}",
      label_join_sql(from_source ? "source_node" : "target_node", near_id, *near_filter),
      from_source ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", from_source ? "from_node" : "to_node",
      near_id, type_id ? fmt::format(" AND matched_edge.type_id = {0}", *type_id) : std::string(),
      label_join_sql(from_source ? "target_node" : "source_node", far_id, *far_filter));
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM {1}\n{2}WHERE {3}", quote_sql_ident(*count), a.from, joins,
                    a.where),
        1));

  // The anchor's own key is read from the row that found the node.
  AliasList source_aliases, target_aliases, edge_aliases;
  const RelItemKind near_kind = from_source ? RelItemKind::SourceProperty : RelItemKind::TargetProperty;
  for (RelItem& it : items) {
    if (it.kind == RelItemKind::Type) continue;
    const bool own = it.kind == near_kind && it.key == *anchor->key;
    it.key_id = own ? anchor_key : DALQ_TRY(resolve_key_id(db, it.key));
    if (!it.key_id || own) continue;
    if (it.kind == RelItemKind::SourceProperty) add_alias(source_aliases, *it.key_id, "source_np_proj");
    else if (it.kind == RelItemKind::TargetProperty) add_alias(target_aliases, *it.key_id, "target_np_proj");
    else add_alias(edge_aliases, *it.key_id, "ep_proj");
  }
  RelItemSources sources;
  sources.source = &source_aliases;
  sources.target = &target_aliases;
  sources.edge = &edge_aliases;
  sources.source_id = from_source ? near_id : far_id;
  sources.target_id = from_source ? far_id : near_id;
  sources.edge_id = "matched_edge.id";
  (from_source ? sources.source_override : sources.target_override) =
      std::make_pair(*anchor_key, std::string("anchor_np.value"));
  const bool wants_type =
      std::any_of(items.begin(), items.end(), [](const RelItem& it) { return it.kind == RelItemKind::Type; });
  if (wants_type) sources.type_alias = "et_proj";
  std::vector<std::pair<std::string, std::string>> cols;
  for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, sources), it.column);
  std::string sql = fmt::format(
      "\nSELECT\n  {0}\nFROM {1}\n{2}{3}{4}{5}{6}WHERE {7}", columns_sql(cols), a.from, joins,
      node_property_joins_sql(sources.source_id, source_aliases),
      node_property_joins_sql(sources.target_id, target_aliases),
      wants_type ? fmt::format("LEFT JOIN edge_type AS {0} ON {0}.id = matched_edge.type_id\n", "et_proj")
                 : std::string(),
      edge_property_joins_sql(edge_aliases), a.where);
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

namespace {

// v.k IN a list of string literals (or a string-list constant): the test's
// variable, key and values, sorted and without duplicates.
struct LiteralInTest {
  std::string var, key;
  std::vector<std::string> values;
};

std::optional<LiteralInTest> parse_literal_in_test(const AnalyzedExpr& e) {
  const auto* b = std::get_if<BooleanOpE>(&e.v);
  if (b == nullptr || b->op.kind != BooleanOpKind::In || !b->op.right) return std::nullopt;
  auto pa = property_access_parts(*b->op.left);
  if (!pa) return std::nullopt;
  LiteralInTest t{std::move(pa->first), std::move(pa->second), {}};
  const AnalyzedExpr& list = **b->op.right;
  if (const auto* l = std::get_if<ListE>(&list.v)) {
    for (const AnalyzedExpr& item : l->items) {
      const auto* v = std::get_if<ValueE>(&item.v);
      const auto* s = v ? std::get_if<StringV>(&v->value) : nullptr;
      if (s == nullptr) return std::nullopt;
      t.values.push_back(s->value);
    }
  } else if (const auto* v = std::get_if<ValueE>(&list.v)) {
    const auto* s = std::get_if<StringListV>(&v->value);
    if (s == nullptr) return std::nullopt;
    t.values = s->values;
  } else {
    return std::nullopt;
  }
  std::sort(t.values.begin(), t.values.end());
  t.values.erase(std::unique(t.values.begin(), t.values.end()), t.values.end());
  return t;
}

struct LiteralEndpoint {
  LabelFilter labels;
  std::vector<std::string> values;
  std::optional<std::string> text_index;
  int64_t key_id = 0;
  bool operator==(const LiteralEndpoint& o) const {
    return labels.unfiltered == o.labels.unfiltered && key_id == o.key_id && labels.groups == o.labels.groups &&
           values == o.values && text_index == o.text_index;
  }
};

// None when the pattern cannot match.
Result<std::optional<LiteralEndpoint>, EngineError> resolve_literal_endpoint(Database& db,
                                                                            const std::vector<std::string>& labels,
                                                                            const std::string& key,
                                                                            std::vector<std::string> values) {
  using R = std::optional<LiteralEndpoint>;
  auto filter = DALQ_TRY(resolve_label_filter(db, labels));
  if (!filter) return R();
  auto key_id = DALQ_TRY(resolve_key_id(db, key));
  if (!key_id) return R();
  LiteralEndpoint e{std::move(*filter), std::move(values), std::nullopt, *key_id};
  e.text_index = DALQ_TRY(bulk_rows::text_eq_index_for_key(db.conn(), *key_id));
  return R(std::move(e));
}

constexpr const char* kLiteralSourceValues = "__dalq_literal_edge_read_source_values";
constexpr const char* kLiteralTargetValues = "__dalq_literal_edge_read_target_values";
constexpr const char* kLiteralSourceEndpoint = "__dalq_literal_edge_read_source_endpoint";
constexpr const char* kLiteralTargetEndpoint = "__dalq_literal_edge_read_target_endpoint";

std::string literal_values_table_sql(const char* table, const std::vector<std::string>& values) {
  std::string rows;
  if (values.empty()) {
    rows = fmt::format("SELECT CAST(NULL AS TEXT) AS {0} WHERE 0", quote_sql_ident("value"));
  } else {
    rows = "VALUES ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) rows += ", ";
      rows += "(" + quote_sql_string(values[i]) + ")";
    }
  }
  return fmt::format("\nDELETE FROM temp.{0};\n\nINSERT INTO {0}(value)\n{1};\n", table, rows);
}

std::string literal_endpoint_table_sql(const char* table, const char* values_table, const LiteralEndpoint& e) {
  const std::string hint = e.text_index ? fmt::format("INDEXED BY {0}", quote_sql_ident(*e.text_index))
                                        : std::string("INDEXED BY idx_np_key_txt12");
  const std::string cmp = e.text_index
                              ? std::string("np.value = v.value")
                              : std::string("substr(np.value, 1, 12) = substr(v.value, 1, 12)\n  AND np.value = v.value");
  return fmt::format(
      "\nDELETE FROM temp.{0};\n\nINSERT INTO {0}(node_id, label_group_id, value)\nSELECT np.node_id, "
      "n.label_group_id, np.value\nFROM "
      "{1} AS v\nCROSS JOIN node_property AS np {2}\nJOIN node AS n\n  ON n.id = np.node_id\n{3}\nWHERE np.key_id = "
      "{4}\n  AND typeof(np.value) = 'text'\n  AND {5};\n",
      table, quote_sql_ident(values_table), hint, label_filter_and_sql("n", e.labels), e.key_id, cmp);
}

// The four tables, kept between runs and emptied: a DROP fails while any
// statement of the connection is reading, and a CREATE makes every running
// statement that has yet to open a table fail.
std::string literal_tables_sql() {
  std::string sql;
  for (const char* t : {kLiteralSourceValues, kLiteralTargetValues})
    sql += fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}(\n  value TEXT NOT NULL\n);\n", quote_sql_ident(t));
  for (const char* t : {kLiteralSourceEndpoint, kLiteralTargetEndpoint})
    sql += fmt::format(
        "CREATE TEMP TABLE IF NOT EXISTS {0}(\n  node_id INTEGER PRIMARY KEY,\n  label_group_id INTEGER NOT NULL,\n  "
        "value TEXT NOT NULL\n);\n",
        quote_sql_ident(t));
  return sql;
}

// Fills the literal-endpoint tables for one run: under their own names, or,
// while an open result still reads those, under a suffix no result holds
// (core/chosen_tables.h).
struct LiteralEdgeSetup {
  std::string fill;
  Status<std::string> operator()(sqlite3* db) const {
    static const std::string create = literal_tables_sql();
    ChosenTables chosen;
    chosen.tables = {kLiteralSourceValues, kLiteralTargetValues, kLiteralSourceEndpoint, kLiteralTargetEndpoint};
    chosen.suffix = choose_result_tables(db, chosen.tables, create);
    DALQ_TRY(execute_sql_batch(db, chosen.rewrite(create + fill)));
    announce_result_tables(db, std::move(chosen));
    return Unit{};
  }
};

}  // namespace

Result<std::optional<CompiledStatement>, EngineError> emit_literal_edge_read(Database& db, const ClauseList& clauses) {
  const auto shape = relationship_read_shape(clauses, true);
  if (!shape) return Out();
  const AnalyzedExpr& where = *std::get<Clause::Match>(clauses[0].v).where_;
  const auto* b = std::get_if<BooleanOpE>(&where.v);
  if (b == nullptr || (b->op.kind != BooleanOpKind::And && b->op.kind != BooleanOpKind::Or) || !b->op.right)
    return Out();
  const bool is_or = b->op.kind == BooleanOpKind::Or;
  auto first = parse_literal_in_test(*b->op.left);
  auto second = parse_literal_in_test(**b->op.right);
  if (!first || !second) return Out();
  const std::string& source_var = *shape->source->var;
  const std::string& target_var = *shape->target->var;
  if (first->var == target_var && second->var == source_var) std::swap(first, second);
  if (first->var != source_var || second->var != target_var) return Out();
  std::vector<RelItem> items;
  const std::optional<std::string> count = count_form(*shape->ret);
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  std::optional<LiteralEndpoint> source, target;
  source = DALQ_TRY(resolve_literal_endpoint(db, shape->source->labels, first->key, first->values));
  if (source) target = DALQ_TRY(resolve_literal_endpoint(db, shape->target->labels, second->key, second->values));
  std::optional<int64_t> type_id;
  bool can_match = source && target;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  if (!can_match) return Out(empty_read_program(item_columns(items), count));
  AliasList edge_aliases;
  DALQ_TRY(resolve_relationship_item_keys(db, items, nullptr, nullptr, &edge_aliases));

  const bool identical = *source == *target;
  const std::string S = quote_sql_ident(kLiteralSourceEndpoint);
  const std::string T = identical ? S : quote_sql_ident(kLiteralTargetEndpoint);
  std::string setup = fmt::format(
      "\n{0}\n{1}\n{2}\n{3}\n",
      literal_values_table_sql(quote_sql_ident(kLiteralSourceValues).c_str(), source->values),
      identical ? std::string() : literal_values_table_sql(quote_sql_ident(kLiteralTargetValues).c_str(), target->values),
      literal_endpoint_table_sql(S.c_str(), kLiteralSourceValues, *source),
      identical ? std::string() : literal_endpoint_table_sql(T.c_str(), kLiteralTargetValues, *target));
  const std::string type_cond = type_id ? fmt::format(" AND {0}.type_id = {1}", "matched_edge", *type_id) : std::string();
  const std::string edge_joins = edge_property_joins_sql(edge_aliases);

  RelItemSources src;
  src.edge = &edge_aliases;
  src.edge_id = "matched_edge.id";
  auto columns = [&](std::string source_id, std::string target_id, bool source_over, bool target_over) {
    src.source_id = std::move(source_id);
    src.target_id = std::move(target_id);
    src.source_override.reset();
    src.target_override.reset();
    if (source_over) src.source_override = std::make_pair(source->key_id, std::string("source_endpoint.value"));
    if (target_over) src.target_override = std::make_pair(target->key_id, std::string("target_endpoint.value"));
    std::vector<std::pair<std::string, std::string>> cols;
    for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, src), it.column);
    return columns_sql(cols);
  };

  // Every form walks the relationships from an endpoint table through the
  // index (CROSS JOIN keeps that order: SQLite knows nothing of the temp
  // tables' sizes and would otherwise scan every relationship), except the
  // relationship-driven one, chosen for two long lists and no type.
  std::string sql;
  const size_t smaller = std::min(source->values.size(), target->values.size());
  if (!is_or && (type_id || smaller < 64)) {
    if (count)
      sql = fmt::format(
          "\nSELECT COUNT(*) AS {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\nJOIN {3} AS "
          "target_endpoint\n  ON target_endpoint.node_id = matched_edge.to_node",
          quote_sql_ident(*count), S, type_cond, T);
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\nJOIN {3} AS "
          "target_endpoint\n  ON target_endpoint.node_id = matched_edge.to_node\n{4}",
          columns("source_endpoint.node_id", "target_endpoint.node_id", true, true), S, type_cond, T, edge_joins);
  } else if (!is_or) {
    if (count)
      sql = fmt::format(
          "\nSELECT COUNT(*) AS {0}\nFROM edge AS matched_edge\nCROSS JOIN {1} AS source_endpoint\n  ON "
          "source_endpoint.node_id = matched_edge.from_node\nCROSS JOIN {2} AS target_endpoint\n  ON "
          "target_endpoint.node_id = matched_edge.to_node",
          quote_sql_ident(*count), S, T);
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM edge AS matched_edge\nCROSS JOIN {1} AS source_endpoint\n  ON source_endpoint.node_id "
          "= matched_edge.from_node\nCROSS JOIN {2} AS target_endpoint\n  ON target_endpoint.node_id = "
          "matched_edge.to_node\n{3}",
          columns("source_endpoint.node_id", "target_endpoint.node_id", true, true), S, T, edge_joins);
  } else {
    const std::string target_join =
        fmt::format("JOIN node AS {0}\n  ON {0}.id = {1}{2}", "target_node", "matched_edge.to_node",
                    label_filter_and_sql("target_node", target->labels));
    const std::string source_join =
        fmt::format("JOIN node AS {0}\n  ON {0}.id = {1}{2}", "source_node", "matched_edge.from_node",
                    label_filter_and_sql("source_node", source->labels));
    if (count)
      sql = fmt::format(
          "\nSELECT (\n  SELECT COUNT(*)\n  FROM {0} AS source_endpoint\n  CROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n    ON matched_edge.from_node = source_endpoint.node_id\n{1}\n  {2}\n) + (\n  "
          "SELECT COUNT(*)\n  FROM {3} AS target_endpoint\n  CROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_to_type_from_id\n    ON matched_edge.to_node = target_endpoint.node_id\n{1}\n  {4}\n  LEFT JOIN {0} "
          "AS source_seen\n    ON source_seen.node_id = matched_edge.from_node\n  WHERE source_seen.node_id IS NULL\n) "
          "AS {5}",
          S, type_cond, target_join, T, source_join, quote_sql_ident(*count));
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\n{3}\n{4}\nUNION "
          "ALL\nSELECT\n  {5}\nFROM {6} AS target_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_to_type_from_id\n  ON matched_edge.to_node = target_endpoint.node_id\n{2}\n{7}\n{4}\nWHERE NOT "
          "EXISTS (\n  SELECT 1\n  FROM {1} AS source_seen\n  WHERE source_seen.node_id = matched_edge.from_node\n)",
          columns("source_endpoint.node_id", "matched_edge.to_node", true, false), S, type_cond, target_join,
          edge_joins, columns("matched_edge.from_node", "target_endpoint.node_id", false, true), T, source_join);
  }
  Program p;
  p.reserve(4);
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{LiteralEdgeSetup{std::move(setup)}});
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(count ? 1 : items.size(), 0), nullptr});
  p.emplace_back(op::Commit{});
  return Out(CompiledStatement{std::move(p), false});
}


namespace {

bool is_graph_item(const ir::ReturnItem& item) {
  using RI = ir::ReturnItem;
  return std::holds_alternative<RI::Node>(item.v) || std::holds_alternative<RI::NodeProperty>(item.v) ||
         std::holds_alternative<RI::NodeId>(item.v) || std::holds_alternative<RI::Edge>(item.v) ||
         std::holds_alternative<RI::EdgeProperty>(item.v) || std::holds_alternative<RI::EdgeId>(item.v) ||
         std::holds_alternative<RI::EdgeType>(item.v);
}

// A non-negative integer constant.
std::optional<int64_t> const_nonneg_int(const AnalyzedExpr& e) {
  const auto* v = std::get_if<ValueE>(&e.v);
  const auto* i = v ? std::get_if<IntV>(&v->value) : nullptr;
  if (i == nullptr || i->value < 0) return std::nullopt;
  return i->value;
}

// ORDER BY over output columns only, then SKIP and LIMIT; false to decline.
bool order_limit_tail(std::string& sql, const std::vector<Clause::OrderBy>& order_by,
                      const std::optional<AnalyzedExpr>& skip, const std::optional<AnalyzedExpr>& limit,
                      const std::map<std::string, std::string>& column_map) {
  std::string keys;
  for (const Clause::OrderBy& o : order_by) {
    const AnalyzedExpr* e = &o.expr;
    while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
    const std::string* v = var_name(*e);
    if (v == nullptr) return false;
    auto it = column_map.find(*v);
    if (it == column_map.end()) return false;
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("{0} {1}", "dalq_cypher_sort_key(" + it->second + ")",
                        o.order == Clause::SortOrder::Descending ? "DESC" : "ASC");
  }
  const auto paging = sql_limit_offset(skip, limit);
  if (!paging) return false;
  if (!keys.empty()) sql += "\nORDER BY " + keys;
  if (!paging->empty()) sql += "\n" + *paging;
  return true;
}

// OPTIONAL MATCH m [WHERE w] RETURN [DISTINCT] items [ORDER BY] [SKIP] [LIMIT]:
// the rows of the MATCH, or one row of NULLs when there are none.
Result<std::optional<CompiledStatement>, EngineError> emit_optional_match_alone(Database& db,
                                                                               const ClauseList& clauses) {
  if (clauses.size() != 2) return Out();
  const auto* om = std::get_if<Clause::OptionalMatch>(&clauses[0].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[1].v);
  if (om == nullptr || ret == nullptr || ret->exprs.empty()) return Out();
  const Clause plain = Clause::Return{ret->exprs, false, {}, std::nullopt, std::nullopt};
  const AnalyzedExpr* where = om->match_.where_ ? &*om->match_.where_ : nullptr;
  ReadPlan plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, om->match_.pattern, where, &plain));
  const auto& proj = plan.projection;
  if (!std::holds_alternative<std::monostate>(proj.filter) || proj.aggregating || !proj.order_by.empty() ||
      proj.skip || proj.limit || proj.items.empty())
    return Out();
  if (!std::all_of(proj.items.begin(), proj.items.end(), is_graph_item)) return Out();
  if (one_select_decline_reason(plan)) return Out();
  const std::string body = DALQ_TRY(emit_read(read_emit_context(db), plan));

  const std::string rows = quote_sql_ident("__dalq_optional_rows_0");
  std::string inner, nulls, outer;
  std::map<std::string, std::string> column_map;
  // DISTINCT over a property that may be a list compares by value.
  std::vector<std::string> keys;
  bool by_keys = false;
  for (const auto& item : proj.items) {
    const std::string name = quote_sql_ident(ir::return_item_alias(item));
    const std::string sep = inner.empty() ? "" : ", ";
    inner += sep + fmt::format("{0}.{1} AS {2}", "__dalq_optional_0", name, name);
    nulls += sep + fmt::format("NULL AS {0}", name);
    outer += sep + fmt::format("{0}.{1} AS {2}", rows, name, name);
    column_map[ir::return_item_alias(item)] = fmt::format("{0}.{1}", rows, name);
    keys.push_back(sql_distinct_key(item, fmt::format("{0}.{1}", rows, name)));
    by_keys = by_keys || (ret->distinct && key_may_hold_list_or_map(item));
  }
  std::string sql = fmt::format(
      "WITH {0} AS (\n{1}\n),\n{2} AS (\nSELECT {3}\nFROM {0}\nUNION ALL\nSELECT {4}\nWHERE NOT EXISTS (SELECT 1 FROM "
      "{0})\n)\n{5} {6}\nFROM {2}",
      "__dalq_optional_0", body, rows, inner, nulls, ret->distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", outer);
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(keys, ", "));
  if (!order_limit_tail(sql, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  return Out(read_select_program(std::move(sql), read_column_kinds(proj.items)));
}

// ---- MATCH, then OPTIONAL MATCH ----------------------------------------------

// Named node and relationship variables of some patterns.
void pattern_variable_sets(const std::vector<PathPattern>& patterns, lower::NameSet& nodes, lower::NameSet& rels) {
  for (const PathPattern& p : patterns)
    for (const PatternElement& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (n->var) nodes.insert(*n->var);
      } else if (const auto& r = std::get<RelationPattern>(el); r.var) {
        rels.insert(*r.var);
      }
    }
}

// Every expression of the patterns (property maps, hop bounds) and the WHERE
// reads only the names given.
bool match_reads_only(const Clause::Match& m, const lower::NameSet& names) {
  lower::NameSet locals;
  auto ok = [&](const AnalyzedExpr* e) {
    return e == nullptr || lower::find_undefined_variable(*e, names, {}, locals).ok();
  };
  auto map_ok = [&](const std::optional<PropertyMap>& props) {
    if (props)
      for (const PropertyEntry& p : *props)
        if (!ok(p.value.get())) return false;
    return true;
  };
  for (const PathPattern& p : m.pattern)
    for (const PatternElement& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (!map_ok(n->properties)) return false;
        continue;
      }
      const auto& r = std::get<RelationPattern>(el);
      if (!map_ok(r.properties)) return false;
      if (r.range && ((r.range->start && !ok(r.range->start->get())) || (r.range->end && !ok(r.range->end->get()))))
        return false;
    }
  return !m.where_ || ok(&*m.where_);
}

// The variable name of a graph item, by the plan's slots.
std::optional<std::string> graph_item_var(const ReadPlan& plan, const ir::ReturnItem& item) {
  using RI = ir::ReturnItem;
  const auto& m = plan.match;
  auto node = [&](ir::Slot s) -> std::optional<std::string> {
    if (s >= m.node_names.size() || m.node_names[s].empty()) return std::nullopt;
    return m.node_names[s];
  };
  auto rel = [&](ir::Slot s) -> std::optional<std::string> {
    if (s >= m.rel_names.size() || m.rel_names[s].empty()) return std::nullopt;
    return m.rel_names[s];
  };
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RI::Node> || std::is_same_v<T, RI::NodeProperty> ||
                      std::is_same_v<T, RI::NodeId>)
          return node(x.var);
        else if constexpr (std::is_same_v<T, RI::Edge> || std::is_same_v<T, RI::EdgeProperty> ||
                           std::is_same_v<T, RI::EdgeId> || std::is_same_v<T, RI::EdgeType>)
          return rel(x.var);
        else
          return std::nullopt;
      },
      item.v);
}

// A plain part of the frame: no WITH filter, aggregation, ordering, paging or
// named path, the items named as expected, and one SELECT can read it.
bool plain_frame_part(const ReadPlan& plan, const std::vector<std::string>& names) {
  const auto& proj = plan.projection;
  if (!std::holds_alternative<std::monostate>(proj.filter) || proj.aggregating || !proj.order_by.empty() ||
      proj.skip || proj.limit || !plan.match.paths.empty() || proj.items.size() != names.size())
    return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (ir::return_item_alias(proj.items[i]) != names[i]) return false;
  return !one_select_decline_reason(plan) && read_plan_components(plan.match).size() == 1;
}

// The optional part as one relationship from a shared node, to a node of its
// own or to another shared node, without property maps or a WHERE: each base
// row LEFT JOINs its relationships through the relationship index, so the
// base is read once and a row without a match keeps NULLs. None declines.
Result<std::optional<std::string>, EngineError> optional_one_hop_sql(
    Database& db, const Clause::Match& opt, const std::vector<std::string>& shared,
    const std::vector<std::string>& corr_names, const ReadPlan& whole, const std::vector<bool>& optional_side,
    const std::vector<std::string>& names, const Clause::Return& ret, const std::string& base_sql) {
  using R = std::optional<std::string>;
  if (opt.where_ || opt.pattern.size() != 1 || opt.pattern.front().elements.size() != 3) return R();
  const auto& els = opt.pattern.front().elements;
  const auto* left = std::get_if<NodePattern>(&els[0]);
  const auto* rel = std::get_if<RelationPattern>(&els[1]);
  const auto* right = std::get_if<NodePattern>(&els[2]);
  if (left == nullptr || rel == nullptr || right == nullptr || rel->range || rel->properties ||
      rel->direction == Direction::AnyD)
    return R();
  auto corr_of = [&](const NodePattern& n) -> std::optional<size_t> {
    if (!n.var) return std::nullopt;
    for (size_t i = 0; i < shared.size(); ++i)
      if (shared[i] == *n.var) return i;
    return std::nullopt;
  };
  const NodePattern* near = left;
  const NodePattern* far = right;
  bool outgoing = rel->direction == Direction::RightD;
  if (!corr_of(*left)) {
    near = right;
    far = left;
    outgoing = !outgoing;
  }
  const auto near_corr = corr_of(*near);
  const auto far_corr = corr_of(*far);
  if (!near_corr || !near->labels.empty() || near->properties || far->properties || far->labels.size() > 1) return R();
  const char* near_col = outgoing ? "from_node" : "to_node";
  const char* far_col = outgoing ? "to_node" : "from_node";
  const std::string far_id = fmt::format("matched_edge.{0}", far_col);
  const std::string B = "__dalq_base_0";

  std::string on = fmt::format("matched_edge.{0} = {1}.{2}", near_col, B, quote_sql_ident(corr_names[*near_corr]));
  if (far_corr)
    on += fmt::format("\n AND {0} = {1}.{2}", far_id, B, quote_sql_ident(corr_names[*far_corr]));
  // Types the database does not hold never match; with none held the
  // relationship never matches, and every base row keeps its NULLs.
  std::vector<int64_t> type_ids;
  for (const std::string& t : rel->type_) {
    auto id = lookup_edge_type_id(db.catalog, db.conn(), t);
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    if (id.value() && std::find(type_ids.begin(), type_ids.end(), *id.value()) == type_ids.end())
      type_ids.push_back(*id.value());
  }
  bool can_match = rel->type_.empty() || !type_ids.empty();
  if (!type_ids.empty()) on += fmt::format("\n AND matched_edge.type_id IN ({0})", fmt::join(type_ids, ", "));
  const auto far_labels = DALQ_TRY(resolve_label_filter(db, far->labels));
  if (!far_labels) can_match = false;
  else if (!far_labels->unfiltered)
    on += fmt::format(
        "\n AND EXISTS (SELECT 1 FROM node AS optional_end WHERE optional_end.id = {0} AND "
        "optional_end.label_group_id IN ({1}))",
        far_id, label_ids(*far_labels));
  if (!can_match) on += "\n AND 0";

  const auto& items = whole.projection.items;
  AliasList node_aliases, edge_aliases;
  std::vector<std::string> values;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!optional_side[i]) {
      values.push_back(fmt::format("{0}.{1}", B, quote_sql_ident(names[i])));
      continue;
    }
    using RI = ir::ReturnItem;
    const auto var = graph_item_var(whole, items[i]);
    const bool on_far = var && far->var && *var == *far->var;
    const bool on_rel = var && rel->var && *var == *rel->var;
    std::string v;
    if (const auto* np = std::get_if<RI::NodeProperty>(&items[i].v); np && on_far) {
      const auto key = DALQ_TRY(resolve_key_id(db, np->key));
      if (key) add_alias(node_aliases, *key, "optional_np");
      v = key ? fmt::format("{0}.value", *alias_of(node_aliases, *key)) : "NULL";
    } else if (std::holds_alternative<RI::NodeId>(items[i].v) && on_far) {
      v = far_id;
    } else if (std::holds_alternative<RI::Node>(items[i].v) && on_far) {
      v = fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {1} END", far_id,
                      sql_tagged_blob(0x33, sql_node_entity_json(far_id)));
    } else if (const auto* ep = std::get_if<RI::EdgeProperty>(&items[i].v); ep && on_rel) {
      const auto key = DALQ_TRY(resolve_key_id(db, ep->key));
      if (key) add_alias(edge_aliases, *key, "ep_proj");
      v = key ? fmt::format("{0}.value", *alias_of(edge_aliases, *key)) : "NULL";
    } else if (std::holds_alternative<RI::EdgeId>(items[i].v) && on_rel) {
      v = "matched_edge.id";
    } else if (std::holds_alternative<RI::EdgeType>(items[i].v) && on_rel) {
      v = "(SELECT et.type FROM edge_type AS et WHERE et.id = matched_edge.type_id)";
    } else if (std::holds_alternative<RI::Edge>(items[i].v) && on_rel) {
      v = sql_tagged_blob(0x34, sql_edge_entity_json("matched_edge.id"));
    } else {
      return R();
    }
    values.push_back(std::move(v));
  }

  std::string cols, sql;
  std::map<std::string, std::string> column_map;
  std::vector<std::string> distinct_keys;
  bool by_keys = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) cols += ",\n  ";
    cols += fmt::format("{0} AS {1}", values[i], quote_sql_ident(names[i]));
    column_map[names[i]] = values[i];
    distinct_keys.push_back(sql_distinct_key(items[i], values[i]));
    by_keys = by_keys || (ret.distinct && key_may_hold_list_or_map(items[i]));
  }
  sql = fmt::format(
      "WITH {0} AS (\n{1}\n)\n{2}\n  {3}\nFROM {0}\nLEFT JOIN edge AS matched_edge INDEXED BY {4}\n  ON {5}\n{6}{7}", B,
      base_sql, ret.distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", cols,
      outgoing ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", on, node_property_joins_sql(far_id, node_aliases),
      edge_property_joins_sql(edge_aliases));
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(distinct_keys, ", "));
  if (!order_limit_tail(sql, ret.order_by, ret.skip, ret.limit, column_map)) return R();
  return R(std::move(sql));
}

// MATCH m1 [WHERE w1] OPTIONAL MATCH m2 [WHERE w2] RETURN [DISTINCT] items
// [ORDER BY columns] [SKIP n] [LIMIT n], the two patterns sharing node
// variables: the rows where the optional part matches come from the two
// patterns read together (so that the base's anchors drive the optional
// part, which is never read over the whole graph), the base rows without
// such a match from the base alone, found by the ids of the shared nodes, with
// NULL for every optional item.
Result<std::optional<CompiledStatement>, EngineError> emit_match_optional_match(Database& db,
                                                                               const ClauseList& clauses) {
  if (clauses.size() != 3) return Out();
  const auto* base = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* om = std::get_if<Clause::OptionalMatch>(&clauses[1].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[2].v);
  if (base == nullptr || om == nullptr || ret == nullptr || ret->exprs.empty() || base->pattern.empty() ||
      om->match_.pattern.empty())
    return Out();
  const Clause::Match& opt = om->match_;
  for (const auto* patterns : {&base->pattern, &opt.pattern})
    for (const PathPattern& p : *patterns)
      if (p.var || p.elements.empty()) return Out();

  lower::NameSet base_nodes, base_rels, opt_nodes, opt_rels;
  pattern_variable_sets(base->pattern, base_nodes, base_rels);
  pattern_variable_sets(opt.pattern, opt_nodes, opt_rels);
  std::vector<std::string> shared;
  for (const std::string& v : opt_nodes) {
    if (base_rels.count(v)) return Out();
    if (base_nodes.count(v)) shared.push_back(v);
  }
  for (const std::string& v : opt_rels)
    if (base_rels.count(v) || base_nodes.count(v)) return Out();
  if (shared.empty()) return Out();
  // The optional part reads its own variables only: whether it matches then
  // depends on the shared nodes alone.
  lower::NameSet opt_vars = opt_nodes;
  opt_vars.insert(opt_rels.begin(), opt_rels.end());
  if (!match_reads_only(opt, opt_vars)) return Out();

  // The RETURN over both patterns, to place each item on its side.
  std::vector<PathPattern> both = base->pattern;
  both.insert(both.end(), opt.pattern.begin(), opt.pattern.end());
  ReadPlan whole = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, both, nullptr, &clauses[2]));
  const auto& proj = whole.projection;
  if (proj.aggregating || proj.items.size() != ret->exprs.size() || !whole.match.paths.empty()) return Out();
  std::vector<bool> optional_side;
  std::vector<std::string> names;
  std::vector<AnalyzedExpr> base_items;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const auto& item = proj.items[i];
    const std::string& name = ir::return_item_alias(item);
    if (!is_graph_item(item) || is_internal_sort_alias(name) || name.rfind("__corr_", 0) == 0 ||
        name.rfind("__dalq_", 0) == 0)
      return Out();
    const auto var = graph_item_var(whole, item);
    if (!var) return Out();
    const bool on_base = base_nodes.count(*var) || base_rels.count(*var);
    if (!on_base && !opt_vars.count(*var)) return Out();
    optional_side.push_back(!on_base);
    names.push_back(name);
    if (on_base) base_items.push_back(ret->exprs[i]);
  }

  // id(v) AS __corr_i of each shared node leads both parts' columns.
  std::vector<AnalyzedExpr> corr;
  std::vector<std::string> corr_names;
  for (size_t i = 0; i < shared.size(); ++i) {
    corr_names.push_back(fmt::format("__corr_{0}", i));
    FunctionE id{"id", {}, false};
    id.args.emplace_back(VarE{shared[i]});
    corr.emplace_back(AliasE{ExprBox(AnalyzedExpr(std::move(id))), corr_names.back()});
  }
  auto part_return = [&](const std::vector<AnalyzedExpr>& items) {
    Clause::Return r{corr, false, {}, std::nullopt, std::nullopt};
    r.exprs.insert(r.exprs.end(), items.begin(), items.end());
    return Clause{std::move(r)};
  };
  std::vector<std::string> base_names = corr_names, joined_names = corr_names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!optional_side[i]) base_names.push_back(names[i]);
    joined_names.push_back(names[i]);
  }

  const Clause base_return = part_return(base_items);
  const AnalyzedExpr* base_where = base->where_ ? &*base->where_ : nullptr;
  ReadPlan base_plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, base->pattern, base_where, &base_return));
  if (!plain_frame_part(base_plan, base_names)) return Out();
  const ReadEmitContext ctx = read_emit_context(db);
  const std::string base_sql = DALQ_TRY(emit_read(ctx, base_plan));
  if (auto one_hop = DALQ_TRY(optional_one_hop_sql(db, opt, shared, corr_names, whole, optional_side, names, *ret,
                                                   base_sql)))
    return Out(read_select_program(std::move(*one_hop), read_column_kinds(proj.items)));

  // Both patterns as one MATCH (relationships of the two may coincide, as
  // those of two MATCH clauses do), under both WHEREs. The general road
  // answers what this lowering refuses.
  const ClauseList merged = merge_adjacent_clauses(ClauseList{Clause{*base}, Clause{opt}});
  if (merged.size() != 1) return Out();
  const auto& joined_match = std::get<Clause::Match>(merged.front().v);
  const Clause joined_return = part_return(ret->exprs);
  auto joined = lower::lower_read_part(*db.function_catalogue, joined_match.pattern,
                                       joined_match.where_ ? &*joined_match.where_ : nullptr, &joined_return);
  if (!joined.ok()) return Out();
  ReadPlan joined_plan = std::move(joined).value();
  if (!plain_frame_part(joined_plan, joined_names)) return Out();

  const std::string joined_sql = DALQ_TRY(emit_read(ctx, joined_plan));

  const std::string B = "__dalq_base_0", J = "__dalq_optional_0", rows = quote_sql_ident("__dalq_optional_rows_0");
  std::string from_joined, from_base, outer, base_keys, joined_keys;
  std::map<std::string, std::string> column_map;
  std::vector<std::string> distinct_keys;
  bool by_keys = false;
  for (const std::string& c : corr_names) {
    const std::string q = quote_sql_ident(c);
    const std::string sep = base_keys.empty() ? "" : ", ";
    base_keys += sep + fmt::format("{0}.{1}", B, q);
    joined_keys += sep + q;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string q = quote_sql_ident(names[i]);
    const std::string sep = i ? ", " : "";
    from_joined += sep + fmt::format("{0}.{1} AS {1}", J, q);
    from_base += sep + (optional_side[i] ? fmt::format("NULL AS {0}", q) : fmt::format("{0}.{1} AS {1}", B, q));
    outer += sep + fmt::format("{0}.{1} AS {1}", rows, q);
    column_map[names[i]] = fmt::format("{0}.{1}", rows, q);
    distinct_keys.push_back(sql_distinct_key(proj.items[i], fmt::format("{0}.{1}", rows, q)));
    by_keys = by_keys || (ret->distinct && key_may_hold_list_or_map(proj.items[i]));
  }
  // Node ids are never NULL, so NOT IN keeps exactly the unmatched rows; SQLite
  // answers it from one index over the matched keys.
  const std::string multi = corr_names.size() > 1 ? "(" : "";
  const std::string multi_end = corr_names.size() > 1 ? ")" : "";
  std::string sql = fmt::format(
      "WITH {0} AS (\n{1}\n),\n{2} AS (\n{3}\n),\n{4} AS (\nSELECT {5}\nFROM {2}\nUNION ALL\nSELECT {6}\nFROM {0}\nWHERE "
      "{7}{8}{9} NOT IN (SELECT {10} FROM {2})\n)\n{11} {12}\nFROM {4}",
      B, base_sql, J, joined_sql, rows, from_joined, from_base, multi, base_keys, multi_end, joined_keys,
      ret->distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", outer);
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(distinct_keys, ", "));
  if (!order_limit_tail(sql, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  return Out(read_select_program(std::move(sql), read_column_kinds(proj.items)));
}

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

// ---- UNWIND of constant lists, then RETURN ------------------------------------

// Above this many values a range() is counted out by SQLite as the rows are
// read instead of written into the statement.
constexpr int64_t kMaxInlineRangeValues = 1000;

// One UNWIND's rows: literal values in list order, or a range walked at run
// time.
struct UnwindRows {
  std::vector<std::string> literals;
  struct Range {
    int64_t start = 0, step = 1, count = 0;
  };
  std::optional<Range> range;
};

std::optional<std::string> constant_value_sql(const PrimV& v) {
  auto lit = sql_canonical_property_literal(v);
  if (!lit.ok()) return std::nullopt;
  return lit.value().is_null ? std::string("NULL") : lit.value().sql;
}

std::optional<int64_t> const_int(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  const auto* i = c ? std::get_if<IntV>(&*c) : nullptr;
  if (i == nullptr) return std::nullopt;
  return i->value;
}

std::optional<UnwindRows> unwind_rows_of(const AnalyzedExpr& e) {
  UnwindRows out;
  if (const auto* f = std::get_if<FunctionE>(&e.v)) {
    if (f->distinct || !ascii_iequals(f->name, "range") || f->args.size() < 2 || f->args.size() > 3) return std::nullopt;
    const auto a = const_int(f->args[0]);
    const auto b = const_int(f->args[1]);
    const auto s = f->args.size() == 3 ? const_int(f->args[2]) : std::optional<int64_t>(1);
    if (!a || !b || !s || *s == 0) return std::nullopt;
    // Counted in 128 bits: the values between two 64-bit bounds never leave them.
    const __int128 span = *s > 0 ? static_cast<__int128>(*b) - *a : static_cast<__int128>(*a) - *b;
    const __int128 step = *s > 0 ? static_cast<__int128>(*s) : -static_cast<__int128>(*s);
    const __int128 count = span < 0 ? 0 : span / step + 1;
    if (count > kMaxInlineRangeValues) {
      out.range = UnwindRows::Range{*a, *s, static_cast<int64_t>(count)};
      return out;
    }
    for (__int128 i = 0; i < count; ++i) out.literals.push_back(fmt::format("{}", static_cast<int64_t>(*a + i * *s)));
    return out;
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    for (const AnalyzedExpr& item : l->items) {
      auto c = ir::fold_constant_expr(item);
      if (!c || !(std::holds_alternative<NullV>(*c) || std::holds_alternative<BoolV>(*c) ||
                  std::holds_alternative<IntV>(*c) || std::holds_alternative<FloatV>(*c) ||
                  std::holds_alternative<StringV>(*c)))
        return std::nullopt;
      auto sql = constant_value_sql(*c);
      if (!sql) return std::nullopt;
      out.literals.push_back(std::move(*sql));
    }
    return out;
  }
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    const auto add = [&](PrimV x) {
      auto sql = constant_value_sql(x);
      if (!sql) return false;
      out.literals.push_back(std::move(*sql));
      return true;
    };
    if (const auto* b = std::get_if<BoolListV>(&v->value)) {
      for (bool x : b->values)
        if (!add(BoolV{x})) return std::nullopt;
    } else if (const auto* i = std::get_if<IntListV>(&v->value)) {
      for (int64_t x : i->values)
        if (!add(IntV{x})) return std::nullopt;
    } else if (const auto* fl = std::get_if<FloatListV>(&v->value)) {
      for (double x : fl->values)
        if (!add(FloatV{x})) return std::nullopt;
    } else if (const auto* s = std::get_if<StringListV>(&v->value)) {
      for (const std::string& x : s->values)
        if (!add(StringV{x})) return std::nullopt;
    } else {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

// A RETURN expression over the row columns: a column variable, a constant,
// or a sum of those; none for anything else.
std::optional<std::string> row_scalar_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return row_scalar_sql(*a->expr, columns);
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    auto it = columns.find(v->name);
    if (it == columns.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* ar = std::get_if<ArithmeticE>(&e.v)) {
    // A regrouped node stands for a whole chain, not for its two sides.
    if (ar->op.kind != ArithmeticOpKind::Plus || ar->op.regrouped || !ar->op.right) return std::nullopt;
    auto l = row_scalar_sql(*ar->op.left, columns);
    auto r = l ? row_scalar_sql(**ar->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    return sql_plus_chain({*l, *r});
  }
  if (auto c = ir::fold_constant_expr(e)) return constant_value_sql(*c);
  return std::nullopt;
}

// UNWIND l1 AS x1 ... UNWIND lk AS xk RETURN [DISTINCT] items [ORDER BY]
// [SKIP] [LIMIT] over constant lists and integer ranges: one CTE per list,
// crossed in UNWIND order.
Result<std::optional<CompiledStatement>, EngineError> emit_unwind_return(const ClauseList& clauses) {
  if (clauses.size() < 2) return Out();
  const auto* ret = std::get_if<Clause::Return>(&clauses.back().v);
  if (ret == nullptr || ret->exprs.empty()) return Out();
  std::map<std::string, std::string> vars;
  std::vector<std::string> ctes, names;
  bool recursive = false;
  for (size_t i = 0; i + 1 < clauses.size(); ++i) {
    const auto* u = std::get_if<Clause::Unwind>(&clauses[i].v);
    if (u == nullptr) return Out();
    auto rows = unwind_rows_of(u->expr);
    if (!rows) return Out();
    const std::string name = quote_sql_ident(fmt::format("u_{0}", i));
    std::string body;
    if (rows->range) {
      // Counted out as the rows are read, so that a LIMIT stops it early:
      // only the outermost list may be, since SQLite fills an inner one in
      // whole before the join.
      if (i != 0) return Out();
      recursive = true;
      body = fmt::format("SELECT 0 AS ord, {1} AS value\nUNION ALL\nSELECT ord + 1, value + ({2}) FROM {0} WHERE ord + 1 < {3}",
                         name, rows->range->start, rows->range->step, rows->range->count);
    } else if (rows->literals.empty()) {
      body = "SELECT CAST(NULL AS INTEGER) AS ord, NULL AS value WHERE 0";
    } else {
      body = "VALUES ";
      for (size_t k = 0; k < rows->literals.size(); ++k)
        body += fmt::format("{0}({1}, {2})", k ? ", " : "", k, rows->literals[k]);
    }
    ctes.push_back(fmt::format("{0}(ord, value) AS ({1})", name, body));
    vars[u->as_var] = name + ".value";
    names.push_back(name);
  }
  std::string items;
  std::map<std::string, std::string> column_map;
  for (const AnalyzedExpr& item : ret->exprs) {
    std::string column;
    if (const auto* a = std::get_if<AliasE>(&item.v)) column = a->name;
    else if (const auto* v = std::get_if<VarE>(&item.v)) column = v->name;
    else return Out();
    auto sql = row_scalar_sql(item, vars);
    if (!sql || column_map.count(column)) return Out();
    items += fmt::format("{0}{1} AS {2}", items.empty() ? "" : ", ", *sql, quote_sql_ident(column));
    column_map[column] = quote_sql_ident(column);
  }
  std::string sql = fmt::format("{0}{1}\n{2} {3}\nFROM {4}", recursive ? "WITH RECURSIVE " : "WITH ",
                                fmt::join(ctes, ", "), ret->distinct ? "SELECT DISTINCT" : "SELECT", items, names.front());
  for (size_t i = 1; i < names.size(); ++i) sql += "\nCROSS JOIN " + names[i];
  std::string tail;
  if (!order_limit_tail(tail, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  // Without ORDER BY the rows follow the lists' order: a counted range hands
  // them out in order and the CROSS JOIN keeps the outer list outside,
  // where sorting them would read the whole range first.
  if (ret->order_by.empty() && !ret->distinct && !recursive) {
    std::vector<std::string> ords;
    for (const std::string& n : names) ords.push_back(n + ".ord");
    sql += fmt::format("\nORDER BY {0}", fmt::join(ords, ", "));
  }
  sql += tail;
  return Out(read_select_program_for_columns(std::move(sql), ret->exprs.size()));
}

// The WITH's WHERE over its columns: the operators below, each operand a
// column, a constant or another such expression; none for anything else.
// Comparisons give SQL truth values, the boolean operators boolean blobs:
// `blob` says which one the caller needs.
std::optional<std::string> row_predicate_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns,
                                             bool blob);

std::string truth_to_blob(const std::string& t) {
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN ({0}) THEN X'01' ELSE X'00' END", t);
}

std::optional<std::string> row_value_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return row_value_sql(*a->expr, columns);
  if (std::holds_alternative<ComparisonOpE>(e.v) || std::holds_alternative<BooleanOpE>(e.v))
    return row_predicate_sql(e, columns, true);
  if (const auto* ar = std::get_if<ArithmeticE>(&e.v)) {
    if (ar->op.right && !ar->op.regrouped && (ar->op.kind == ArithmeticOpKind::Mod || ar->op.kind == ArithmeticOpKind::Pow)) {
      auto l = row_value_sql(*ar->op.left, columns);
      auto r = l ? row_value_sql(**ar->op.right, columns) : std::nullopt;
      if (!r) return std::nullopt;
      if (ar->op.kind == ArithmeticOpKind::Pow) return sql_power(*l, *r);
      return fmt::format("(({0}) % ({1}))", *l, *r);
    }
  }
  if (const auto* so = std::get_if<StringOpE>(&e.v)) {
    auto l = row_value_sql(*so->op.left, columns);
    auto r = l ? row_value_sql(*so->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    return fmt::format("(({0}) || ({1}))", *l, *r);
  }
  return row_scalar_sql(e, columns);
}

std::optional<std::string> row_predicate_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns,
                                             bool blob) {
  if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
    auto l = row_value_sql(*c->op.left, columns);
    if (!l) return std::nullopt;
    std::string t;
    if (c->op.kind == ComparisonOpKind::IsNull || c->op.kind == ComparisonOpKind::IsNotNull) {
      t = fmt::format("({0}) {1}", *l, c->op.kind == ComparisonOpKind::IsNull ? "IS NULL" : "IS NOT NULL");
    } else {
      if (!c->op.right) return std::nullopt;
      auto r = row_value_sql(**c->op.right, columns);
      if (!r) return std::nullopt;
      switch (c->op.kind) {
        case ComparisonOpKind::Equals: t = sql_equals(*l, *r); break;
        case ComparisonOpKind::NotEquals: t = sql_not_equals(*l, *r); break;
        default: {
          const char* op = c->op.kind == ComparisonOpKind::LessThan          ? "<"
                           : c->op.kind == ComparisonOpKind::LessThanOrEqual ? "<="
                           : c->op.kind == ComparisonOpKind::GreaterThan     ? ">"
                                                                             : ">=";
          auto cmp = sql_ordered_comparison(*l, op, *r);
          if (!cmp.ok()) return std::nullopt;
          t = std::move(cmp).value();
        }
      }
    }
    return blob ? truth_to_blob(t) : t;
  }
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (!b->op.right) return std::nullopt;  // NOT is not among the forms
    auto l = row_value_sql(*b->op.left, columns);
    auto r = l ? row_value_sql(**b->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    std::string t;
    switch (b->op.kind) {
      case BooleanOpKind::And: t = fmt::format("dalq_cypher_bool_and({0}, {1})", *l, *r); break;
      case BooleanOpKind::Or: t = fmt::format("dalq_cypher_bool_or({0}, {1})", *l, *r); break;
      case BooleanOpKind::Xor: t = fmt::format("dalq_cypher_bool_xor({0}, {1})", *l, *r); break;
      case BooleanOpKind::In: return blob ? truth_to_blob(sql_in_list(*l, *r)) : sql_in_list(*l, *r);
      case BooleanOpKind::StartsWith:
      case BooleanOpKind::EndsWith:
      case BooleanOpKind::Contains: {
        const auto kind = b->op.kind == BooleanOpKind::StartsWith ? SqlStringPredicate::StartsWith
                          : b->op.kind == BooleanOpKind::EndsWith ? SqlStringPredicate::EndsWith
                                                                  : SqlStringPredicate::Contains;
        const std::string s = sql_string_predicate(*l, kind, *r);
        return blob ? truth_to_blob(s) : s;
      }
      default: return std::nullopt;
    }
    // A boolean blob, read as an SQL truth value where one is needed.
    if (blob) return t;
    return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN ({0}) = X'01' THEN 1 WHEN ({0}) = X'00' THEN 0 ELSE NULL END",
                       t);
  }
  return std::nullopt;
}

// MATCH m [WHERE w] WITH [DISTINCT] items [WHERE f] RETURN [DISTINCT] items2
// [ORDER BY] [SKIP] [LIMIT]: the MATCH and its WITH as the general read's
// SELECT, the RETURN (and the WITH's WHERE) over its columns.
Result<std::optional<CompiledStatement>, EngineError> emit_match_with_return(Database& db, const ClauseList& clauses) {
  using RI = ir::ReturnItem;
  if (clauses.size() != 3) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* w = std::get_if<Clause::With>(&clauses[1].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[2].v);
  if (m == nullptr || w == nullptr || ret == nullptr || ret->exprs.empty() || m->pattern.empty()) return Out();
  if (w->where_ && (!w->order_by.empty() || w->skip || w->limit)) return Out();
  const AnalyzedExpr* where = m->where_ ? &*m->where_ : nullptr;
  ReadPlan plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, m->pattern, where, &clauses[1]));
  if (one_select_decline_reason(plan)) return Out();
  const auto& proj = plan.projection;
  const auto& match = plan.match;
  const lower::BlockVarKind block_var = [&](const std::string& name) -> std::optional<ir::GraphVarKind> {
    if (match.node_map.count(name)) return ir::GraphVarKind::Node;
    if (match.rel_map.count(name)) return ir::GraphVarKind::Edge;
    return std::nullopt;
  };
  for (const auto& item : proj.items) {
    if (const auto* sc = std::get_if<RI::Scalar>(&item.v)) {
      // A computed entity (coalesce(a, b)) is a node or relationship to the
      // next clause, not a value.
      if (lower::computed_entity_kind(proj, item, block_var)) return Out();
      if (proj.aggregating && !is_internal_sort_alias(sc->alias)) return Out();
      if (w->where_ && sc->phase != ir::ProjectionPhase::PreAgg) return Out();
      continue;
    }
    if (proj.aggregating) continue;
    if (w->where_ && !(std::holds_alternative<RI::NodeProperty>(item.v) || std::holds_alternative<RI::NodeId>(item.v) ||
                       std::holds_alternative<RI::EdgeProperty>(item.v) || std::holds_alternative<RI::EdgeId>(item.v) ||
                       std::holds_alternative<RI::EdgeType>(item.v) || std::holds_alternative<RI::PathLength>(item.v)))
      return Out();
  }
  if (proj.aggregating && w->where_) return Out();
  const std::string body = DALQ_TRY(emit_read(read_emit_context(db), plan));

  const std::string cte = "__dalq_with_0";
  const std::vector<uint8_t> kinds = read_column_kinds(proj.items);
  std::map<std::string, std::string> with_columns, value_columns;
  std::map<std::string, uint8_t> with_kinds;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const std::string& name = ir::return_item_alias(proj.items[i]);
    const std::string sql = fmt::format("{0}.{1}", cte, quote_sql_ident(name));
    const uint8_t kind = i < kinds.size() ? kinds[i] : 0;
    with_columns[name] = sql;
    with_kinds[name] = kind;
    // Entities pass through whole; only values enter expressions.
    if (kind == 0) value_columns[name] = sql;
  }
  std::string items;
  std::vector<std::string> distinct_keys;  // per item: values compare by equivalence
  std::vector<uint8_t> out_kinds;
  std::map<std::string, std::string> column_map;
  for (const AnalyzedExpr& item : ret->exprs) {
    std::string column;
    const AnalyzedExpr* inner = &item;
    if (const auto* a = std::get_if<AliasE>(&item.v)) {
      column = a->name;
      inner = &*a->expr;
    } else if (const auto* v = std::get_if<VarE>(&item.v)) {
      column = v->name;
    } else {
      return Out();
    }
    if (is_internal_sort_alias(column) || column.rfind("__dalq_", 0) == 0 || column_map.count(column)) return Out();
    std::optional<std::string> sql;
    uint8_t kind = 0;
    if (const auto* v = std::get_if<VarE>(&inner->v); v && with_columns.count(v->name)) {
      sql = with_columns[v->name];
      kind = with_kinds[v->name];
    } else {
      sql = row_scalar_sql(*inner, value_columns);
    }
    if (!sql) return Out();
    items += fmt::format("{0}{1} AS {2}", items.empty() ? "" : ", ", *sql, quote_sql_ident(column));
    distinct_keys.push_back(kind == 0 ? sql_equivalence_key(*sql) : *sql);
    out_kinds.push_back(kind);
    column_map[column] = quote_sql_ident(column);
  }
  // DISTINCT over a value (which may be a list or a map) groups by keys.
  const bool by_keys =
      ret->distinct && std::find(out_kinds.begin(), out_kinds.end(), uint8_t{0}) != out_kinds.end();
  std::string sql;
  if (w->where_) {
    std::map<std::string, std::string> filtered;
    for (const auto& [name, kind] : with_kinds)
      if (kind == 0) filtered[name] = fmt::format("__dalq_with_raw_0.{0}", quote_sql_ident(name));
    auto pred = row_predicate_sql(*w->where_, filtered, true);
    if (!pred) return Out();
    sql = fmt::format(
        "WITH {0} AS (\n{1}\n),\n{2} AS (\nSELECT * FROM {0}\nWHERE CASE WHEN ({3}) IS NULL THEN NULL WHEN typeof({3}) = "
        "'blob' THEN CASE WHEN ({3}) = X'01' THEN 1 WHEN ({3}) = X'00' THEN 0 ELSE NULL END ELSE NULL END\n)\n",
        "__dalq_with_raw_0", body, cte, *pred);
  } else {
    sql = fmt::format("WITH {0} AS (\n{1}\n)\n", cte, body);
  }
  sql += fmt::format("{0} {1}\nFROM {2}", ret->distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", items, cte);
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(distinct_keys, ", "));
  // Without an ORDER BY of its own the RETURN keeps the WITH's order.
  std::vector<Clause::OrderBy> order = ret->order_by;
  std::map<std::string, std::string> order_columns = column_map;
  if (order.empty() && !w->order_by.empty()) {
    order = w->order_by;
    order_columns = with_columns;
    for (const Clause::OrderBy& o : order) {
      const AnalyzedExpr* e = &o.expr;
      while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
      const std::string* v = var_name(*e);
      if (v == nullptr || !with_kinds.count(*v) || with_kinds[*v] != 0) return Out();
    }
  }
  if (!order_limit_tail(sql, order, ret->skip, ret->limit, order_columns)) return Out();
  return Out(read_select_program(std::move(sql), std::move(out_kinds)));
}

}  // namespace

std::optional<std::string> sql_limit_offset(const std::optional<AnalyzedExpr>& skip,
                                            const std::optional<AnalyzedExpr>& limit) {
  std::optional<int64_t> s, l;
  if (skip && !(s = const_nonneg_int(*skip))) return std::nullopt;
  if (limit && !(l = const_nonneg_int(*limit))) return std::nullopt;
  if (l && s) return fmt::format("LIMIT {0} OFFSET {1}", *l, *s);
  if (l) return fmt::format("LIMIT {0}", *l);
  if (s) return fmt::format("LIMIT -1 OFFSET {0}", *s);
  return std::string();
}

Result<std::optional<CompiledStatement>, EngineError> emit_single_match_read(Database& db, const ClauseList& clauses) {
  // The bound-row relationship read, MATCH with OPTIONAL MATCH, UNWIND of
  // constant lists, MATCH with WITH and RETURN, and the OPTIONAL MATCH alone;
  // the other shapes decline to the staged pipeline.
  if (auto p = DALQ_TRY(emit_bound_row_edge_read(db, clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_match_optional_match(db, clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_unwind_return(clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_match_with_return(db, clauses))) return Out(std::move(p));
  return emit_optional_match_alone(db, clauses);
}

}  // namespace dalq
