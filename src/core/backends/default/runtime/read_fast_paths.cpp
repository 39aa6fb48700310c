/*
 * Compiles two narrow read shapes straight to one SELECT each: properties of a single matched
 * node, and properties or the type of a single directed relationship with its two ends, or an
 * aliased count(*) of either. Each emitter first checks the clauses against its shape and gives an
 * empty optional for what it does not cover, before the database is asked anything. It then
 * resolves labels, types and keys to dictionary ids. An unknown label or type yields a fixed empty
 * answer, an unknown returned key just a NULL column. The helpers in between build the pieces of
 * SQL, which rely on shared aliases such as matched_node and matched_edge.
 */
#include "core/backends/default/runtime/read_fast_paths.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/compile.h"
#include "core/database.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using Out = std::optional<CompiledStatement>;

// Folds only A to Z, so COUNT equals count whatever the locale, and bytes outside ASCII must be
// identical.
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
  // Both pointers borrow from the clause list that was examined, which must outlive this struct.
  const PathPattern* path = nullptr;
  const Clause::Return* ret = nullptr;
};

// The gate for both emitters: what passes here needs no filtering, ordering or paging, since the
// SELECTs they build have no place for any of these.
std::optional<MatchReturn> match_return_shape(const ClauseList& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  // Refuses a WHERE, several comma-separated patterns and a named path.
  if (m == nullptr || r == nullptr || m->where_ || m->pattern.size() != 1 || m->pattern.front().var) return std::nullopt;
  // DISTINCT, ORDER BY, SKIP and LIMIT are refused because the SQL built later would silently drop
  // them.
  if (r->distinct || !r->order_by.empty() || r->skip || r->limit || r->exprs.empty()) return std::nullopt;
  return MatchReturn{&m->pattern.front(), r};
}

// The pointer leads into the expression itself; null for anything but a bare variable.
const std::string* var_name(const AnalyzedExpr& e) {
  const auto* v = std::get_if<VarE>(&e.v);
  return v ? &v->name : nullptr;
}

// v.key as (v, key).
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e) {
  // Base and key are both held as variable expressions. A nested access such as a.b.c has an
  // access as its base, not a variable, and gives none.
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
  // Accepts the name in any letter case, but only with one argument that is a bare variable.
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "type")) return nullptr;
  return var_name(f->args.front());
}

// The column name of an aliased count(*), else none.
std::optional<std::string> count_star_alias(const AnalyzedExpr& item) {
  // An alias is required. A bare count(*) gives none here and in item_parts too, so the emitters
  // decline the whole read.
  const auto* a = std::get_if<AliasE>(&item.v);
  if (a == nullptr) return std::nullopt;
  const auto* f = std::get_if<FunctionE>(&a->expr->v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "count")) return std::nullopt;
  // The star arrives as a variable whose name is "*"; count(n) therefore fails this test.
  const std::string* star = var_name(f->args.front());
  if (star == nullptr || *star != "*") return std::nullopt;
  return a->name;
}

// The count form: exactly one item, an aliased count(*).
std::optional<std::string> count_form(const Clause::Return& ret) {
  // count(*) beside another item would need grouping, so it gives none here; the item loops then
  // decline it, as it is no property access.
  if (ret.exprs.size() != 1) return std::nullopt;
  return count_star_alias(ret.exprs.front());
}

// An item's expression without its alias, and its column name: the alias,
// or the default name of a property access or of type(v).
std::optional<std::pair<const AnalyzedExpr*, std::string>> item_parts(const AnalyzedExpr& item) {
  // An alias is taken over any expression, so callers must still check what the expression is. The
  // returned pointer leads into `item`, which has to stay alive.
  if (const auto* a = std::get_if<AliasE>(&item.v)) return std::make_pair(&*a->expr, a->name);
  // Without an alias, n.name becomes a column called n.name, and TYPE(r) becomes type(r), the
  // function name in lower case.
  if (auto pa = property_access_parts(item)) return std::make_pair(&item, pa->first + "." + pa->second);
  if (const std::string* v = type_call_var(item)) return std::make_pair(&item, "type(" + *v + ")");
  return std::nullopt;
}

// Label groups a node may be in; unfiltered for a node without a label.
struct LabelFilter {
  // True means the groups are ignored. This differs from an empty optional around the filter,
  // which says that no node can match.
  bool unfiltered = true;
  std::vector<int64_t> groups;
};

EngineError dictionary_error(std::string message) { return EngineError::internal(std::move(message)); }

// None when the label cannot match (not in the dictionary, or in no group).
Result<std::optional<LabelFilter>, EngineError> resolve_label_filter(Database& db,
                                                                     const std::vector<std::string>& labels) {
  using R = std::optional<LabelFilter>;
  // No label in the pattern: every node qualifies and the dictionary is not asked.
  if (labels.empty()) return R(LabelFilter{});
  // Only the first label is looked at, so callers must turn away patterns with more than one
  // before coming here.
  auto id = lookup_label_type_id(db.catalog, db.conn(), labels.front());
  if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
  if (!id.value()) return R();
  auto groups = label_groups_with_type(db.catalog, db.conn(), *id.value());
  if (!groups.ok()) return make_err(dictionary_error(std::move(groups).error()));
  // A known label that no group contains has no nodes either; the caller then answers without
  // reading the graph.
  if (groups.value().empty()) return R();
  return R(LabelFilter{false, std::move(groups).value()});
}

// An unknown key is an empty optional, not an error. What it means is left to the caller: a
// returned property becomes NULL.
Result<std::optional<int64_t>, EngineError> resolve_key_id(Database& db, const std::string& key) {
  auto id = lookup_key_id(db.catalog, db.conn(), key);
  if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
  return id.value();
}

std::string label_ids(const LabelFilter& f) { return join_ids_comma_space(f.groups, f.groups.size()); }

// Starts with AND, so it can only be put behind an existing condition, here the ON of a node join.
// An unfiltered label adds nothing.
std::string label_filter_and_sql(const char* alias, const LabelFilter& f) {
  if (f.unfiltered) return {};
  return fmt::format("\n AND {0}.label_group_id IN ({1})", alias, label_ids(f));
}

// (key id, join alias) for the distinct known keys of one kind, in order of
// first appearance.
using AliasList = std::vector<std::pair<int64_t, std::string>>;

// The pointer is into the list and may dangle once add_alias grows it, so aliases are looked up
// for use after all keys are added.
const std::string* alias_of(const AliasList& list, int64_t key) {
  for (const auto& [id, alias] : list)
    if (id == key) return &alias;
  return nullptr;
}

// The number is the list size before the insertion. With prefix np_proj, keys 5, 9, 5 give
// np_proj_0 for 5 and np_proj_1 for 9, and the repeated 5 adds nothing. Lists used in one
// statement need different prefixes, or their aliases would clash.
void add_alias(AliasList& list, int64_t key, std::string_view prefix) {
  if (alias_of(list, key) == nullptr) list.emplace_back(key, fmt::format("{}_{}", prefix, list.size()));
}

// One LEFT JOIN per key: a node without the property stays in the result with NULL. There must be
// at most one row per node and key, otherwise a second one would repeat the result row. INDEXED BY
// makes SQLite refuse the statement when it cannot use that index, rather than fall back to a
// scan.
std::string node_property_joins_sql(std::string_view owner, const AliasList& list) {
  std::string out;
  for (const auto& [key, alias] : list)
    out += fmt::format(
        "LEFT JOIN node_property AS {0} INDEXED BY sqlite_autoindex_node_property_1\n  ON {0}.node_id = {1}\n AND "
        "{0}.key_id = {2}\n",
        alias, owner, key);
  return out;
}

// Works like the node version, but the owner is fixed to matched_edge.id, so the statement must
// name its edge row matched_edge.
std::string edge_property_joins_sql(const AliasList& list) {
  std::string out;
  for (const auto& [key, alias] : list)
    out += fmt::format(
        "LEFT JOIN edge_property AS {0} INDEXED BY sqlite_autoindex_edge_property_1\n  ON {0}.edge_id = {1}\n AND "
        "{0}.key_id = {2}\n",
        alias, "matched_edge.id", key);
  return out;
}

// Output order is the order of the pairs. Names are quoted because default names like n.name hold
// a dot and aliases can be any text.
std::string columns_sql(const std::vector<std::pair<std::string, std::string>>& value_and_name) {
  std::string out;
  for (const auto& [value, name] : value_and_name) {
    if (!out.empty()) out += ",\n  ";
    out += fmt::format("{0} AS {1}", value, quote_sql_ident(name));
  }
  return out;
}

// The fixed answer of a pattern that cannot match.
CompiledStatement empty_read_program(const std::vector<std::string>& columns, const std::optional<std::string>& count) {
  // A count over nothing is still one row, holding 0.
  if (count) return read_select_program_for_columns(fmt::format("SELECT 0 AS {0}", quote_sql_ident(*count)), 1);
  // Other reads give no rows but keep their column names: for a and b, two NULL columns named so,
  // under WHERE 0. The list must not be empty; match_return_shape sees to that by refusing a
  // RETURN without items.
  std::string nulls;
  for (const std::string& c : columns) {
    if (!nulls.empty()) nulls += ", ";
    nulls += "NULL AS " + quote_sql_ident(c);
  }
  return read_select_program_for_columns(fmt::format("SELECT {0} WHERE 0", nulls), columns.size());
}

// ---- relationship items ---------------------------------------------------

enum class RelItemKind : uint8_t { SourceProperty = 0, TargetProperty = 1, EdgeProperty = 2, Type = 3 };

// One returned column of a relationship read. It is filled in two stages: key, column and kind
// while the shape is checked, key_id once the dictionary is asked.
struct RelItem {
  std::string key;  // empty for the type item
  std::string column;
  RelItemKind kind = RelItemKind::EdgeProperty;
  // Stays empty for the type item and for a key the dictionary lacks; in the second case the
  // column reads NULL.
  std::optional<int64_t> key_id;
};

// What relationship_item_value_sql reads an item from.
struct RelItemSources {
  // Each list may be null, in which case properties of that kind are read by a subquery instead of
  // a join. The lists are borrowed and must outlive this struct.
  const AliasList* source = nullptr;
  const AliasList* target = nullptr;
  const AliasList* edge = nullptr;
  std::string source_id, target_id, edge_id;
  std::optional<std::string> type_alias;
  // A node property already at hand (key id, value expression).
  std::optional<std::pair<int64_t, std::string>> source_override, target_override;
};

// Picks the cheapest source that has the value: NULL for an unknown key, then an override already
// in the row, then a joined alias, and last a scalar subquery by owner id.
std::string relationship_item_value_sql(const RelItem& item, const RelItemSources& s) {
  switch (item.kind) {
    case RelItemKind::SourceProperty:
    case RelItemKind::TargetProperty: {
      const bool source = item.kind == RelItemKind::SourceProperty;
      if (!item.key_id) return "NULL";
      const auto& over = source ? s.source_override : s.target_override;
      // The override counts only for its own key; other properties of the same node go on to the
      // joins below.
      if (over && over->first == *item.key_id) return over->second;
      const AliasList* list = source ? s.source : s.target;
      if (list != nullptr)
        if (const std::string* a = alias_of(*list, *item.key_id)) return *a + ".value";
      // With no such property the subquery gives NULL, just as the LEFT JOIN does, so both routes
      // return the same value.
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
  // Only the type item gets here, as the other kinds have returned. The subquery needs
  // matched_edge in the FROM clause.
  if (s.type_alias) return *s.type_alias + ".type";
  return fmt::format("(SELECT et.type FROM edge_type AS et WHERE et.id = ({0}) LIMIT 1)", "matched_edge.type_id");
}

}  // namespace

// Read from the environment at each call and judged by the same rule as the switch for small
// writes.
bool read_fast_path_enabled() { return small_write_fast_path_value_enabled(std::getenv("DALQ_READ_FAST_PATH")); }

Result<std::optional<CompiledStatement>, EngineError> emit_single_node_read(Database& db, const ClauseList& clauses) {
  const auto shape = match_return_shape(clauses);
  // One element means a lone node, with no relationship beside it.
  if (!shape || shape->path->elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&shape->path->elements.front());
  // Several labels or a property map would need conditions this SELECT does not make. The variable
  // is needed to tie the returned items to the node.
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return Out();

  // When this is set, items stays empty, and the later steps take the count branch instead.
  const std::optional<std::string> count = count_form(*shape->ret);
  struct Item {
    std::string key, column;
    std::optional<int64_t> key_id;
  };
  std::vector<Item> items;
  if (!count) {
    for (const AnalyzedExpr& e : shape->ret->exprs) {
      auto parts = item_parts(e);
      if (!parts) return Out();
      auto pa = property_access_parts(*parts->first);
      // A property of another variable, or an expression that is no property access, declines the
      // whole read, not just the item.
      if (!pa || pa->first != *node->var) return Out();
      items.push_back(Item{pa->second, std::move(parts->second), std::nullopt});
    }
  }

  const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
  if (!filter) {
    std::vector<std::string> columns;
    for (const Item& it : items) columns.push_back(it.column);
    return Out(empty_read_program(columns, count));
  }
  // There is no node join here to carry the condition, so the label test goes into WHERE.
  const std::string where =
      filter->unfiltered ? std::string() : fmt::format("WHERE {0}.label_group_id IN ({1})", "matched_node", label_ids(*filter));
  // Counting reads no properties, so it returns before any key is resolved.
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM node AS matched_node\n{1}", quote_sql_ident(*count), where), 1));

  AliasList aliases;
  for (Item& it : items) {
    it.key_id = DALQ_TRY(resolve_key_id(db, it.key));
    // Asking twice for the same property makes two columns but one join.
    if (it.key_id) add_alias(aliases, *it.key_id, "np_proj");
  }
  std::vector<std::pair<std::string, std::string>> cols;
  for (const Item& it : items)
    cols.emplace_back(it.key_id ? *alias_of(aliases, *it.key_id) + ".value" : std::string("NULL"), it.column);
  // Each join ends in a newline and the WHERE text comes last, as SQL demands. It tests only
  // matched_node, so it cannot remove rows whose LEFT JOINs found nothing.
  std::string sql = fmt::format("\nSELECT\n  {0}\nFROM node AS matched_node\n{1}{2}", columns_sql(cols),
                                node_property_joins_sql("matched_node.id", aliases), where);
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

Result<std::optional<CompiledStatement>, EngineError> emit_single_relationship_read(Database& db,
                                                                                   const ClauseList& clauses) {
  const auto shape = match_return_shape(clauses);
  // Three elements are node, relationship, node; longer chains are declined.
  if (!shape || shape->path->elements.size() != 3) return Out();
  const auto* left = std::get_if<NodePattern>(&shape->path->elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&shape->path->elements[1]);
  const auto* right = std::get_if<NodePattern>(&shape->path->elements[2]);
  if (left == nullptr || rel == nullptr || right == nullptr) return Out();
  for (const NodePattern* n : {left, right})
    if (!n->var || n->labels.size() > 1 || n->properties) return Out();
  // (a)-[r]->(a) asks for loops only. The SQL below joins the ends independently and never
  // compares their ids, so it would return other relationships as well.
  if (*left->var == *right->var) return Out();
  if (!rel->var || rel->type_.size() > 1 || rel->properties || rel->range) return Out();
  // An undirected pattern has to match both ways, while this SELECT reads each edge in one
  // direction.
  if (rel->direction != Direction::RightD && rel->direction != Direction::LeftD) return Out();
  // From here on the ends go by edge direction, not by written order: in (a)<-[r]-(b) the source
  // is b and the target a.
  const NodePattern* source = rel->direction == Direction::RightD ? left : right;
  const NodePattern* target = rel->direction == Direction::RightD ? right : left;

  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<RelItem> items;
  if (!count) {
    for (const AnalyzedExpr& e : shape->ret->exprs) {
      auto parts = item_parts(e);
      if (!parts) return Out();
      RelItem it;
      it.column = std::move(parts->second);
      if (const std::string* v = type_call_var(*parts->first)) {
        // type() of another variable is declined.
        if (*v != *rel->var) return Out();
        it.kind = RelItemKind::Type;
      } else if (auto pa = property_access_parts(*parts->first)) {
        if (pa->first == *source->var) it.kind = RelItemKind::SourceProperty;
        else if (pa->first == *target->var) it.kind = RelItemKind::TargetProperty;
        else if (pa->first == *rel->var) it.kind = RelItemKind::EdgeProperty;
        else return Out();
        it.key = std::move(pa->second);
      } else {
        return Out();
      }
      items.push_back(std::move(it));
    }
  }

  const auto source_filter = DALQ_TRY(resolve_label_filter(db, source->labels));
  std::optional<LabelFilter> target_filter;
  // The second label is looked up only when the first can match.
  if (source_filter) target_filter = DALQ_TRY(resolve_label_filter(db, target->labels));
  std::optional<int64_t> type_id;
  bool can_match = source_filter && target_filter;
  if (can_match && !rel->type_.empty()) {
    auto id = lookup_edge_type_id(db.catalog, db.conn(), rel->type_.front());
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    type_id = id.value();
    // A named type missing from the dictionary makes the pattern unmatchable; an unnamed one
    // leaves type_id empty and adds no condition.
    can_match = type_id.has_value();
  }
  if (!can_match) {
    std::vector<std::string> columns;
    for (const RelItem& it : items) columns.push_back(it.column);
    return Out(empty_read_program(columns, count));
  }

  const std::string source_cond = label_filter_and_sql("source_node", *source_filter);
  const std::string target_cond = label_filter_and_sql("target_node", *target_filter);
  const std::string type_cond = type_id ? fmt::format("WHERE matched_edge.type_id = {0}\n", *type_id) : std::string();
  // Both node joins stay even without labels, so an edge is counted only when both its end nodes
  // exist, as in the row form below.
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM edge AS matched_edge\nJOIN node AS source_node\n  ON source_node.id "
                    "= matched_edge.from_node{1}\nJOIN node AS target_node\n  ON target_node.id = "
                    "matched_edge.to_node{2}\n{3}",
                    quote_sql_ident(*count), source_cond, target_cond, type_cond),
        1));

  // Separate lists, because the same key on source, target and edge means three different values.
  AliasList source_aliases, target_aliases, edge_aliases;
  bool wants_type = false;
  for (RelItem& it : items) {
    if (it.kind == RelItemKind::Type) {
      wants_type = true;
      continue;
    }
    it.key_id = DALQ_TRY(resolve_key_id(db, it.key));
    if (!it.key_id) continue;
    if (it.kind == RelItemKind::SourceProperty) add_alias(source_aliases, *it.key_id, "source_np_proj");
    else if (it.kind == RelItemKind::TargetProperty) add_alias(target_aliases, *it.key_id, "target_np_proj");
    else add_alias(edge_aliases, *it.key_id, "ep_proj");
  }
  // The sources point at the local alias lists, which are complete by now.
  RelItemSources sources;
  sources.source = &source_aliases;
  sources.target = &target_aliases;
  sources.edge = &edge_aliases;
  sources.source_id = "source_node.id";
  sources.target_id = "target_node.id";
  sources.edge_id = "matched_edge.id";
  // Must be the alias that type_join gives the edge_type table below.
  if (wants_type) sources.type_alias = "et_proj";
  std::vector<std::pair<std::string, std::string>> cols;
  for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, sources), it.column);
  const std::string type_join =
      wants_type ? fmt::format("LEFT JOIN edge_type AS {0} ON {0}.id = matched_edge.type_id\n", "et_proj") : std::string();
  // The property and type joins are outer ones behind the inner node joins, so they add values
  // without dropping matches; the type condition closes the statement as its WHERE.
  std::string sql = fmt::format(
      "\nSELECT\n  {0}\nFROM edge AS matched_edge\nJOIN node AS source_node\n  ON source_node.id = "
      "matched_edge.from_node{1}\nJOIN node AS target_node\n  ON target_node.id = matched_edge.to_node{2}\n{3}{4}{5}{6}{7}",
      columns_sql(cols), source_cond, target_cond, node_property_joins_sql("source_node.id", source_aliases),
      node_property_joins_sql("target_node.id", target_aliases), type_join, edge_property_joins_sql(edge_aliases),
      type_cond);
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

}  // namespace dalq
