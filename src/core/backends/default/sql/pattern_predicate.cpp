#include "core/backends/default/sql/pattern_predicate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "core/backends/default/functions/reach_module.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/ir_text.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using Sql = Result<std::string, EngineError>;

EngineError refused(std::string message) { return EngineError::invalid_query(std::move(message)); }

// The id SQL of the pattern's elements for its own WHERE, by the variable
// the WHERE names them with: the element's position in the resolved form,
// its alias in the symbolic form.
template <class V>
V where_key(std::size_t position, const std::string& alias);
template <>
ir::Slot where_key<ir::Slot>(std::size_t position, const std::string&) {
  return static_cast<ir::Slot>(position);
}
template <>
ir::SymVar where_key<ir::SymVar>(std::size_t, const std::string& alias) {
  return alias;
}

template <class V>
struct WhereNames {
  std::map<V, std::string> nodes, rels;
};

std::string node_property_sql(std::string_view id, std::string_view key_id) {
  return fmt::format("(SELECT np.value FROM node_property np WHERE np.node_id = ({}) AND np.key_id = {} LIMIT 1)", id,
                     key_id);
}
std::string edge_property_sql(std::string_view id, std::string_view key_id) {
  return fmt::format("(SELECT ep.value FROM edge_property ep WHERE ep.edge_id = ({}) AND ep.key_id = {} LIMIT 1)", id,
                     key_id);
}
std::string label_test_sql(std::string_view id, std::string_view label_id) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM node n_lbl JOIN label_group_member lgm ON lgm.group_id = n_lbl.label_group_id WHERE "
      "n_lbl.id = ({}) AND lgm.type_id = {})",
      id, label_id);
}

// What a refused expression of the pattern's WHERE is, in a user's words.
template <class V>
std::string expr_words(const ir::IRExprT<V>& e) {
  static constexpr const char* kWords[] = {
      "a constant", "a constant", "a variable of the enclosing row", "a value of the enclosing row",
      "a graph accessor", "a node value", "a relationship value", "a path value", "NaN", "an operator",
      "a list", "a map", "a temporal constructor", "a list comprehension", "a list subscript", "a list slice",
      "a dynamic property access", "a dynamic property access", "coalesce()", "CASE", "IS NULL", "IS NOT NULL",
      "range()", "size()", "a pattern count", "ceil()", "round()", "toInteger()", "toFloat()", "toBoolean()",
      "toString()", "toLower()", "trim()", "labels()", "keys()", "type()", "nodes()", "relationships()", "rand()",
      "abs()", "sqrt()", "a vector similarity", "head()", "last()", "reverse()", "all()", "any()", "single()",
      "split()", "substring()", "a function call", "a pattern comprehension"};
  static_assert(std::size(kWords) == std::variant_size_v<typename ir::IRExprT<V>::Variant>);
  return kWords[e.v.index()];
}

std::string op_words(ir::PropOp op) {
  switch (op) {
    case ir::PropOp::In: return "IN";
    case ir::PropOp::StartsWith: return "STARTS WITH";
    case ir::PropOp::EndsWith: return "ENDS WITH";
    case ir::PropOp::Contains: return "CONTAINS";
    default: return ir::to_text(op);
  }
}

// Expressions inside the pattern's WHERE: the variables are the pattern's
// elements (and the outer variables it is correlated with); properties are
// read through subselects on their ids.
template <class V>
class PatternWhereEmitter final : public SqlExprEmitter<V> {
 public:
  using Base = SqlExprEmitter<V>;
  using E = typename Base::E;
  using G = typename Base::G;

  PatternWhereEmitter(const PatternSqlScope<V>& scope, const WhereNames<V>& names) : scope_(scope), names_(names) {}

  Sql node_id(const V& var) const {
    auto it = names_.nodes.find(var);
    if (it == names_.nodes.end())
      return make_err(refused(fmt::format("unknown node alias '{}' in existential subquery WHERE", var)));
    return it->second;
  }
  Sql rel_id(const V& var) const {
    auto it = names_.rels.find(var);
    if (it == names_.rels.end())
      return make_err(refused(fmt::format("unknown relationship alias '{}' in existential subquery WHERE", var)));
    return it->second;
  }
  Sql property(ir::GraphVarKind kind, const V& var, const std::string& key) const {
    if (kind == ir::GraphVarKind::Node) return node_property_sql(DALQ_TRY(node_id(var)), scope_.key_id(key));
    return edge_property_sql(DALQ_TRY(rel_id(var)), scope_.key_id(key));
  }
  static Sql literal(const PrimV& v) {
    // A list written in the statement is a value like any other.
    if (std::holds_alternative<BoolListV>(v) || std::holds_alternative<IntListV>(v) ||
        std::holds_alternative<FloatListV>(v) || std::holds_alternative<StringListV>(v))
      return return_only_literal_sql(v);
    auto lit = sql_exists_where_literal(v);
    if (!lit.ok()) return make_err(refused(lit.error()));
    return std::move(lit).value();
  }

 protected:
  Sql unsupported(const E& whole) const {
    return make_err(refused(fmt::format(
        "unsupported expression in existential subquery WHERE: {} is not supported inside a pattern predicate yet",
        expr_words(whole))));
  }
  Sql on_const(const typename E::Const& c, const E&) override { return literal(c.value); }
  Sql on_var(const typename E::Var& v, const E& whole) override {
    if constexpr (std::is_same_v<V, ir::SymVar>) return outer_value(v.var, std::string());
    return unsupported(whole);
  }
  Sql on_row_field(const typename E::RowField& f, const E&) override { return outer_value(f.alias, f.field); }

 public:
  // A value of the enclosing row, as the enclosing query carries it; an
  // enclosing comprehension's variable first.
  Sql outer_value(const std::string& name, const std::string& field) const {
    if (scope_.comprehension_value)
      if (auto v = scope_.comprehension_value(name)) {
        if (field.empty() || field == "__value" || field == "__self" || field == "value") return std::move(*v);
        return sql_dynamic_property_access(*v, quote_sql_string(field));
      }
    if (scope_.outer_value)
      if (auto sql = scope_.outer_value(name, field)) return std::move(*sql);
    const std::string what = field.empty() ? name : fmt::format("{}.{}", name, field);
    return make_err(refused(fmt::format(
        "unsupported access in existential subquery WHERE: a pattern predicate cannot read '{}' of the enclosing row "
        "here yet",
        what)));
  }

 protected:
  Sql on_runtime_ref(const E& whole) override { return unsupported(whole); }
  Sql on_comprehension(const typename E::ListComprehension&, const E& whole) override { return unsupported(whole); }
  Sql on_pattern_count(const typename E::PatternCount&, const E& whole) override { return unsupported(whole); }
  Sql on_graph(const G& g, const E& whole) override {
    if (const auto* x = std::get_if<typename G::NodeId>(&g.v)) return node_id(x->var);
    if (const auto* x = std::get_if<typename G::EdgeId>(&g.v)) return rel_id(x->var);
    if (const auto* x = std::get_if<typename G::EdgeType>(&g.v)) {
      const std::string id = DALQ_TRY(rel_id(x->var));
      if (scope_.type_name) return scope_.type_name(id);
      return fmt::format(
          "(SELECT et.type FROM edge e JOIN edge_type et ON et.id = e.type_id WHERE e.id = ({}) LIMIT 1)", id);
    }
    if (const auto* x = std::get_if<typename G::Prop>(&g.v)) return property(x->kind, x->var, x->key);
    // The rest read the stored element by its id, as they do in the
    // pattern's projection.
    if (const auto* x = std::get_if<typename G::HasLabel>(&g.v))
      return sql_truth_to_bool_blob(label_test_sql(DALQ_TRY(node_id(x->var)), scope_.label_id(x->label)));
    if (const auto* x = std::get_if<typename G::StartNodeId>(&g.v))
      return fmt::format("(SELECT e.from_node FROM edge e WHERE e.id = ({}))", DALQ_TRY(rel_id(x->var)));
    if (const auto* x = std::get_if<typename G::EndNodeId>(&g.v))
      return fmt::format("(SELECT e.to_node FROM edge e WHERE e.id = ({}))", DALQ_TRY(rel_id(x->var)));
    if (const auto* x = std::get_if<typename G::Labels>(&g.v)) return sql_node_labels_json(DALQ_TRY(node_id(x->var)));
    if (const auto* x = std::get_if<typename G::Keys>(&g.v))
      return x->kind == ir::GraphVarKind::Node ? sql_node_keys(DALQ_TRY(node_id(x->var)), scope_.key_names)
                                               : sql_edge_keys(DALQ_TRY(rel_id(x->var)), scope_.key_names);
    if (const auto* x = std::get_if<typename G::Properties>(&g.v))
      return sql_json_value_blob(x->kind == ir::GraphVarKind::Node
                                     ? sql_node_props_json(DALQ_TRY(node_id(x->var)), scope_.key_names)
                                     : sql_edge_props_json(DALQ_TRY(rel_id(x->var)), scope_.key_names));
    return unsupported(whole);
  }

 private:
  const PatternSqlScope<V>& scope_;
  const WhereNames<V>& names_;
};

template <class V>
Sql where_operand_sql(const ir::IROperandT<V>& o, PatternWhereEmitter<V>& em, const PatternSqlScope<V>& scope) {
  using O = ir::IROperandT<V>;
  if (const auto* p = std::get_if<typename O::Prop>(&o.v)) return em.property(p->kind, p->var, p->key);
  if (const auto* l = std::get_if<typename O::Label>(&o.v)) return label_test_sql(DALQ_TRY(em.node_id(l->var)), scope.label_id(l->label));
  if (const auto* c = std::get_if<typename O::Const>(&o.v)) return PatternWhereEmitter<V>::literal(c->value);
  if (const auto* x = std::get_if<typename O::Expr>(&o.v)) return em.emit(*x->expr);
  if (const auto* f = std::get_if<typename O::RowField>(&o.v)) return em.outer_value(f->alias, f->field);
  return em.outer_value(std::get<typename O::BindCol>(o.v).name, std::string());
}

template <class V>
Sql where_pred_sql(const ir::IRFilterT<V>& f, PatternWhereEmitter<V>& em, const PatternSqlScope<V>& scope) {
  using F = ir::IRFilterT<V>;
  if (const auto* p = f.template as<typename F::Pred>()) {
    const auto& pred = p->pred;
    if (const auto* l = std::get_if<typename ir::IROperandT<V>::Label>(&pred.lhs.v);
        l != nullptr && (pred.op == ir::PropOp::Eq || pred.op == ir::PropOp::Ne)) {
      // A label test compared with a boolean: the test itself or its negation.
      const auto* c = pred.rhs ? std::get_if<typename ir::IROperandT<V>::Const>(&pred.rhs->v) : nullptr;
      const auto* b = c ? std::get_if<BoolV>(&c->value) : nullptr;
      if (b != nullptr) {
        const std::string test = label_test_sql(DALQ_TRY(em.node_id(l->var)), scope.label_id(l->label));
        return b->value == (pred.op == ir::PropOp::Eq) ? fmt::format("({})", test) : fmt::format("(NOT {})", test);
      }
    }
    const std::string lhs = DALQ_TRY(where_operand_sql(pred.lhs, em, scope));
    auto rhs = [&]() -> Sql {
      if (!pred.rhs) return make_err(refused("existential subquery WHERE predicate missing RHS"));
      return where_operand_sql(*pred.rhs, em, scope);
    };
    switch (pred.op) {
      case ir::PropOp::Eq: return sql_equals(lhs, DALQ_TRY(rhs()));
      case ir::PropOp::Ne: return sql_not_equals(lhs, DALQ_TRY(rhs()));
      case ir::PropOp::Lt:
      case ir::PropOp::Lte:
      case ir::PropOp::Gt:
      case ir::PropOp::Gte: {
        static constexpr const char* kOps[] = {"<", "<=", ">", ">="};
        const std::string r = DALQ_TRY(rhs());
        auto c = sql_ordered_comparison(lhs, kOps[static_cast<std::size_t>(pred.op) - static_cast<std::size_t>(ir::PropOp::Lt)], r);
        if (!c.ok()) return make_err(EngineError::internal(c.error()));
        return std::move(c).value();
      }
      case ir::PropOp::StartsWith:
      case ir::PropOp::EndsWith:
      case ir::PropOp::Contains: {
        const auto kind = pred.op == ir::PropOp::StartsWith ? SqlStringPredicate::StartsWith
                          : pred.op == ir::PropOp::EndsWith ? SqlStringPredicate::EndsWith
                                                            : SqlStringPredicate::Contains;
        return fmt::format("({})", sql_string_predicate(lhs, kind, DALQ_TRY(rhs())));
      }
      case ir::PropOp::In: {
        // A list written in the statement; IN null is unknown for every row.
        const auto* c = pred.rhs ? std::get_if<typename ir::IROperandT<V>::Const>(&pred.rhs->v) : nullptr;
        if (c == nullptr) break;
        if (std::holds_alternative<NullV>(c->value)) return std::string("(NULL)");
        auto list = local_in_list_sql(c->value);
        if (!list.ok()) return make_err(refused(list.error().message));
        return fmt::format("({} IN {})", lhs, *list);
      }
      case ir::PropOp::IsNotNull:
      case ir::PropOp::Exists: return fmt::format("(({}) IS NOT NULL)", lhs);
      case ir::PropOp::IsNull:
      case ir::PropOp::NotExists: return fmt::format("(({}) IS NULL)", lhs);
      default: break;
    }
    return make_err(refused(fmt::format("unsupported predicate in existential subquery WHERE: {}", op_words(pred.op))));
  }
  auto joined = [&](const std::vector<F>& items, const char* sep) -> Sql {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(DALQ_TRY(where_pred_sql(i, em, scope)));
    return fmt::format("({})", fmt::join(parts, sep));
  };
  if (const auto* a = f.template as<typename F::And>()) return joined(a->items, " AND ");
  if (const auto* o = f.template as<typename F::Or>()) return joined(o->items, " OR ");
  if (const auto* n = f.template as<typename F::Not>()) return fmt::format("NOT ({})", DALQ_TRY(where_pred_sql(*n->item, em, scope)));
  return make_err(refused("nested existential predicates in pattern-form EXISTS WHERE are not supported yet"));
}

std::string q(std::string_view name) { return quote_sql_ident(name); }

}  // namespace

std::string dictionary_key_id_subselect(std::string_view key) {
  return fmt::format("(SELECT id FROM key_dict WHERE name = {})", quote_sql_string(key));
}
std::string dictionary_label_id_subselect(std::string_view label) {
  return fmt::format("(SELECT id FROM label_type WHERE type = {})", quote_sql_string(label));
}
std::string dictionary_type_id_subselect(std::string_view type) {
  return fmt::format("(SELECT id FROM edge_type WHERE type = {})", quote_sql_string(type));
}

namespace {

// The pieces of the correlated subquery of a pattern: its CTEs, FROM, joins
// and conditions, and the id SQL of the pattern's own (uncorrelated)
// elements by alias.
struct PatternQuery {
  std::vector<std::string> ctes, joins, conds;
  std::optional<std::string> from;
  std::map<std::string, std::pair<ir::GraphVarKind, std::string>> own;  // alias -> kind, id SQL
  std::vector<std::string> order;  // ids that order the matches: relationships, then nodes
  unsigned depth = 0;
  // The path the pattern names, as the ids of its elements in written order
  // (node, relationship, node, ...); empty when it names none.
  std::optional<std::string> path_name;
  std::vector<std::pair<ir::GraphVarKind, std::string>> path;
};

// A walk of a variable-length relationship, listed as the relationships
// it used ("|3|8|"), does not use relationship `id`.
std::string walk_avoids(std::string_view used, std::string_view id) {
  return fmt::format("instr({}, '|' || CAST({} AS TEXT) || '|') = 0", used, id);
}

// Two such walks share no relationship.
std::string walks_disjoint(std::string_view a, std::string_view b) {
  return fmt::format(
      "NOT EXISTS (WITH RECURSIVE __used(rest, id) AS (SELECT substr({0}, 2), NULL UNION ALL SELECT "
      "substr(rest, instr(rest, '|') + 1), substr(rest, 1, instr(rest, '|') - 1) FROM __used WHERE rest <> '') "
      "SELECT 1 FROM __used WHERE id IS NOT NULL AND instr({1}, '|' || id || '|') > 0)",
      a, b);
}

// Whether a walk of a variable-length relationship of the pattern may use a
// relationship that another relationship element of it could bind: the other
// element has no type, or shares one with the walk, which has no type or
// some. Each stored relationship serves one element, so where one may, the
// far ends alone cannot tell a match: each walk is listed with the
// relationships it used. Elements of disjoint types never meet.
template <class V>
bool walk_may_share(const ir::IRExistsPatternT<V>& p) {
  using El = ir::IRPatternElemT<V>;
  std::vector<const typename El::Edge*> rels;
  for (const auto& el : p.elements)
    if (const auto* e = std::get_if<typename El::Edge>(&el.v)) rels.push_back(e);
  const auto meet = [](const typename El::Edge& a, const typename El::Edge& b) {
    if (a.types.empty() || b.types.empty()) return true;
    return std::any_of(a.types.begin(), a.types.end(),
                       [&](const std::string& t) { return std::find(b.types.begin(), b.types.end(), t) != b.types.end(); });
  };
  for (std::size_t i = 0; i < rels.size(); ++i) {
    // A walk of no hops uses no relationship.
    if (!rels[i]->range || (rels[i]->range->max && *rels[i]->range->max <= 0)) continue;
    for (std::size_t j = 0; j < rels.size(); ++j)
      if (j != i && meet(*rels[i], *rels[j])) return true;
  }
  return false;
}

template <class V>
Result<PatternQuery, EngineError> pattern_query(const ir::IRExistsPatternT<V>& p, const PatternSqlScope<V>& s,
                                                bool walks, bool reversed, bool& walk_from_own_row) {
  using El = ir::IRPatternElemT<V>;
  if (p.elements.empty()) return make_err(refused("pattern predicate must not be empty"));
  PatternQuery out;
  // Tested for a match, a walk that no other element could meet counts
  // only by its far end.
  walks = walks || walk_may_share(p);
  auto& ctes = out.ctes;
  auto& joins = out.joins;
  auto& conds = out.conds;
  auto& from = out.from;
  std::vector<std::string> node_order;
  std::optional<std::string> current;  // the node the pattern has reached
  std::map<std::string, std::string> local_nodes, local_rels;
  WhereNames<V> names;
  std::vector<std::string> rel_ids;  // fixed relationships so far: each stored relationship serves one
  std::vector<std::string> walk_paths;  // the relationships each listed walk so far used ("|id|id|")
  std::vector<std::string> order_walks;
  std::size_t fresh = 0, rel_no = 0, value_no = 0;
  std::map<std::string, std::string> value_calls;  // an element's id column -> the call it holds
  std::set<std::string> local_rows;  // node ids read from the subquery's own rows
  // A pattern inside a comprehension's projection names its tables apart
  // from the enclosing pattern's.
  out.depth = s.depth;
  const std::string tag = s.depth == 0 ? std::string() : std::to_string(s.depth);
  // An element taken from an enclosing comprehension's variable: the id of
  // the node or relationship its value holds (null for null; any other value
  // fails the statement as the wrong kind).
  auto value_id = [&](ir::GraphVarKind kind, const std::optional<std::string>& alias) -> std::optional<Sql> {
    if (!alias || std::find(p.value_aliases.begin(), p.value_aliases.end(), *alias) == p.value_aliases.end())
      return std::nullopt;
    std::optional<std::string> v;
    if (s.comprehension_value) v = s.comprehension_value(*alias);
    if (!v)
      return Sql(make_err(refused(fmt::format(
          "a pattern whose element is the value of '{}' is not supported yet in this place", *alias))));
    const std::string id = fmt::format(
        "{}({})", kind == ir::GraphVarKind::Node ? "dalq_cypher_pattern_node_id" : "dalq_cypher_pattern_relationship_id",
        *v);
    // Computed once per test, as a one-row source of the subquery (LIMIT
    // keeps SQLite from pasting the call into every place that reads it); a
    // walk's seed, which cannot see the subquery's sources, reads the call.
    const std::string row = q(fmt::format("__pp_v{}_{}", tag, value_no++));
    push_join_clause(out.from, out.joins, out.conds, fmt::format("(SELECT {} AS id LIMIT 1) {}", id, row),
                     std::nullopt);
    const std::string column = row + ".id";
    value_calls.emplace(column, id);
    return Sql(column);
  };
  auto prop_test = [&](std::string_view alias, const PrimV& v) -> Sql {
    auto t = sql_pattern_prop_value_test(alias, v);
    if (!t.ok()) return make_err(refused(t.error()));
    return std::move(t).value();
  };
  // Read from its right end the pattern has the same matches, each
  // relationship pointing the other way; the WHERE still names elements by
  // their written positions.
  auto direction_of = [&](ir::IRDirection d) {
    if (!reversed || d == ir::IRDirection::Any) return d;
    return d == ir::IRDirection::Right ? ir::IRDirection::Left : ir::IRDirection::Right;
  };
  const std::size_t count = p.elements.size();
  if (p.path_alias) {
    out.path_name = p.path_alias;
    out.path.resize(count);
  }
  for (std::size_t pos = 0; pos < count; ++pos) {
    const std::size_t i = reversed ? count - 1 - pos : pos;
    if (const auto* n = std::get_if<typename El::Node>(&p.elements[i].v)) {
      std::vector<std::string> sources;
      if (n->correlation)
        if (auto o = s.outer_id(ir::GraphVarKind::Node, n->correlation->var)) sources.push_back(*o);
      if (auto v = value_id(ir::GraphVarKind::Node, n->alias)) sources.push_back(DALQ_TRY(std::move(*v)));
      if (n->alias)
        if (auto it = local_nodes.find(*n->alias); it != local_nodes.end()) sources.push_back(it->second);
      if (current) sources.push_back(*current);
      std::string id;
      if (sources.empty()) {
        const std::string alias = q(fmt::format("n_pp{}_{}", tag, fresh++));
        push_join_clause(from, joins, conds, "node " + alias, std::nullopt);
        id = alias + ".id";
        local_rows.insert(id);
      } else {
        id = sources.front();
        for (std::size_t k = 1; k < sources.size(); ++k)
          if (sources[k] != id) conds.push_back(fmt::format("({}) = ({})", id, sources[k]));
        conds.push_back(fmt::format("({}) IS NOT NULL", id));
      }
      if (n->alias) {
        local_nodes.emplace(*n->alias, id);
        names.nodes.emplace(where_key<V>(i, *n->alias), id);
        if (!n->correlation) out.own.emplace(*n->alias, std::make_pair(ir::GraphVarKind::Node, id));
      }
      node_order.push_back(id);
      if (out.path_name) out.path[i] = {ir::GraphVarKind::Node, id};
      for (const auto& l : n->labels) conds.push_back(label_test_sql(id, s.label_id(l)));
      for (const auto& [key, value] : n->props)
        conds.push_back(fmt::format(
            "EXISTS (SELECT 1 FROM node_property np_pp WHERE np_pp.node_id = ({}) AND np_pp.key_id = {} AND ({}))", id,
            s.key_id(key), DALQ_TRY(prop_test("np_pp", value))));
      current = id;
      continue;
    }
    const auto& e = std::get<typename El::Edge>(p.elements[i].v);
    const ir::IRDirection direction = direction_of(e.direction);
    if (!current) return make_err(refused("pattern predicate relationship is missing a left node"));
    const std::string left = *current;
    const std::size_t j = rel_no++;
    const std::string alias = q(fmt::format("e_pp{}_{}", tag, j));
    std::vector<std::string> type_terms;
    for (const auto& t : e.types) type_terms.push_back(fmt::format("{}.type_id = {}", alias, s.type_id(t)));
    const std::string types = type_terms.empty() ? std::string() : fmt::format("({})", fmt::join(type_terms, " OR "));
    std::vector<std::string> prop_conds;
    for (const auto& [key, value] : e.props)
      prop_conds.push_back(fmt::format(
          "EXISTS (SELECT 1 FROM edge_property ep_pp WHERE ep_pp.edge_id = ({}.id) AND ep_pp.key_id = {} AND ({}))",
          alias, s.key_id(key), DALQ_TRY(prop_test("ep_pp", value))));
    if (e.range) {
      if (e.alias || e.correlation)
        return make_err(refused("pattern predicate variable-length relationship aliases are not supported yet"));
      if (out.path_name)
        return make_err(refused(
            "a path named in a pattern comprehension with a variable-length relationship is not supported yet"));
      // The walk is a table of the subquery's WITH, which sees the query
      // around the subquery but not the subquery's own rows: it starts from
      // a node bound outside the pattern (or taken from a value).
      if (local_rows.count(left)) {
        walk_from_own_row = true;
        return make_err(refused(
            "a variable-length relationship between nodes the pattern itself matches is not supported yet in a "
            "pattern predicate; bind one of its ends outside the pattern"));
      }
      const std::string start = value_calls.count(left) ? value_calls.at(left) : left;
      const std::string reached = q(fmt::format("vl_pp{}_{}", tag, j));
      // Tested for a match, only the far ends count: they are searched,
      // each once, unless the relationships carry properties to test.
      // Counted or listed, or where another element of the pattern could
      // bind one of its relationships, every walk is a match of its own.
      if (!walks && prop_conds.empty() && reach_search_enabled()) {
        std::vector<std::string> ids;
        for (const auto& t : e.types) ids.push_back(fmt::format("COALESCE(CAST(({}) AS TEXT), '-1')", s.type_id(t)));
        push_join_clause(from, joins, conds,
                         fmt::format("{}({}, {}, {}, {}, {}) {}", kReachModule, start, reach_way_code(direction, false),
                                     ids.empty() ? std::string("''") : fmt::format("{}", fmt::join(ids, " || ',' || ")),
                                     reach_min_hops(e.range->min), reach_max_hops(e.range->max), reached),
                         std::nullopt);
        current = reached + ".node";
        local_rows.insert(*current);
        continue;
      }
      const std::int64_t lower = std::max<std::int64_t>(e.range->min.value_or(1), 0);
      // An upper bound below the lower one is an empty range: nothing
      // matches. Without one, the walk ends where no relationship is left.
      const std::optional<std::int64_t> upper = e.range->max;
      const std::string walk = q(fmt::format("__pp_walk{}_{}", tag, j));
      std::string step, next;
      if (direction == ir::IRDirection::Right) {
        step = fmt::format("{}.from_node = w.node_id", alias);
        next = alias + ".to_node";
      } else if (direction == ir::IRDirection::Left) {
        step = fmt::format("{}.to_node = w.node_id", alias);
        next = alias + ".from_node";
      } else {
        step = fmt::format("({0}.from_node = w.node_id OR {0}.to_node = w.node_id)", alias);
        next = fmt::format("CASE WHEN {0}.from_node = w.node_id THEN {0}.to_node ELSE {0}.from_node END", alias);
      }
      // The types and the properties hold for every hop.
      std::vector<std::string> hop = prop_conds;
      if (!types.empty()) hop.insert(hop.begin(), types);
      const std::string hop_text = hop.empty() ? std::string() : fmt::format("\n  AND {}", fmt::join(hop, " AND "));
      ctes.push_back(fmt::format(
          "{0}(node_id, depth, epath) AS (\n  SELECT ({1}) AS node_id, 0 AS depth, '|' AS epath\n  WHERE ({1}) IS NOT "
          "NULL\n  UNION ALL\n  SELECT\n    {2} AS node_id,\n    w.depth + 1 AS depth,\n    w.epath || CAST({3}.id AS "
          "TEXT) || '|' AS epath\n  FROM {0} w\n  JOIN edge {3} ON {4}\nWHERE {5}\n  AND instr(w.epath, '|' "
          "|| CAST({3}.id AS TEXT) || '|') = 0{6}\n)",
          walk, start, next, alias, step, upper ? fmt::format("w.depth < {}", *upper) : std::string("1"), hop_text));
      const std::string depths =
          fmt::format("depth >= {}{}", lower, upper ? fmt::format(" AND depth <= {}", *upper) : std::string());
      if (!walks) {
        push_join_clause(from, joins, conds,
                         fmt::format("(SELECT DISTINCT node_id FROM {} WHERE {}) {}", walk, depths, reached),
                         std::nullopt);
      } else {
        // One row per walk, which uses no relationship another element of
        // the pattern binds.
        push_join_clause(from, joins, conds, fmt::format("(SELECT node_id, epath FROM {} WHERE {}) {}", walk, depths, reached),
                         std::nullopt);
        const std::string used = reached + ".epath";
        for (const auto& r : rel_ids) conds.push_back(walk_avoids(used, r));
        for (const auto& other : walk_paths) conds.push_back(walks_disjoint(other, used));
        walk_paths.push_back(used);
        order_walks.push_back(used);
      }
      current = reached + ".node_id";
      local_rows.insert(*current);
      continue;
    }
    std::vector<std::string> on;
    if (direction == ir::IRDirection::Right) {
      on.push_back(fmt::format("{}.from_node = ({})", alias, left));
      current = alias + ".to_node";
    } else if (direction == ir::IRDirection::Left) {
      on.push_back(fmt::format("{}.to_node = ({})", alias, left));
      current = alias + ".from_node";
    } else {
      on.push_back(fmt::format("({0}.from_node = ({1}) OR {0}.to_node = ({1}))", alias, left));
      current = fmt::format("CASE WHEN {0}.from_node = ({1}) THEN {0}.to_node ELSE {0}.from_node END", alias, left);
    }
    local_rows.insert(*current);
    std::optional<std::string> bound;
    if (e.correlation) bound = s.outer_id(ir::GraphVarKind::Edge, e.correlation->var);
    if (auto v = value_id(ir::GraphVarKind::Edge, e.alias)) bound = DALQ_TRY(std::move(*v));
    if (!bound && e.alias)
      if (auto it = local_rels.find(*e.alias); it != local_rels.end()) bound = it->second;
    if (bound) on.push_back(fmt::format("{}.id = ({})", alias, *bound));
    if (!types.empty()) on.push_back(types);
    for (const auto& earlier : rel_ids) on.push_back(fmt::format("{}.id <> {}", alias, earlier));
    for (const auto& w : walk_paths) on.push_back(walk_avoids(w, alias + ".id"));
    push_join_clause(from, joins, conds, "edge " + alias, fmt::format("{}", fmt::join(on, " AND ")));
    for (auto& c : prop_conds) conds.push_back(std::move(c));
    const std::string id = alias + ".id";
    rel_ids.push_back(id);
    if (out.path_name) out.path[i] = {ir::GraphVarKind::Edge, id};
    if (e.alias) {
      local_rels.emplace(*e.alias, id);
      names.rels.emplace(where_key<V>(i, *e.alias), id);
      if (!e.correlation) out.own.emplace(*e.alias, std::make_pair(ir::GraphVarKind::Edge, id));
    }
  }
  // The outer row's nodes and relationships that only the WHERE reads.
  for (std::size_t k = 0; k < p.outer_refs.size(); ++k) {
    const auto& c = p.outer_refs[k];
    auto id = s.outer_id(c.kind, c.var);
    if (!id)
      return make_err(refused(fmt::format("the pattern's WHERE reads '{}', which is not bound where the pattern is tested",
                                          c.alias)));
    auto& to = c.kind == ir::GraphVarKind::Node ? names.nodes : names.rels;
    to.emplace(where_key<V>(p.elements.size() + k, c.alias), *id);
  }
  if (p.where_) {
    PatternWhereEmitter<V> em(s, names);
    conds.push_back(DALQ_TRY(where_pred_sql(**p.where_, em, s)));
  }
  out.order = rel_ids;
  out.order.insert(out.order.end(), order_walks.begin(), order_walks.end());
  out.order.insert(out.order.end(), node_order.begin(), node_order.end());
  return out;
}

// The pattern as written, else read from its other end when only that way
// every variable-length relationship starts at a node bound outside it
// (`()-[*1..2]->(b)` with b bound).
template <class V>
Result<PatternQuery, EngineError> pattern_query(const ir::IRExistsPatternT<V>& p, const PatternSqlScope<V>& s,
                                                bool walks) {
  bool walk_from_own_row = false;
  auto forward = pattern_query(p, s, walks, false, walk_from_own_row);
  if (forward.ok() || !walk_from_own_row) return forward;
  bool again = false;
  auto backward = pattern_query(p, s, walks, true, again);
  if (backward.ok()) return backward;
  return forward;
}

// FROM, joins and WHERE of the subquery, each line indented by `indent`.
std::string query_body(const PatternQuery& q, std::string_view indent) {
  std::string out;
  if (q.from) out += fmt::format("{}{}\n", indent, *q.from);
  for (const auto& j : q.joins) out += fmt::format("{}{}\n", indent, j);
  if (!q.conds.empty()) out += fmt::format("{}WHERE {}\n", indent, fmt::join(q.conds, fmt::format("\n{}  AND ", indent)));
  return out;
}

std::string query_ctes(const PatternQuery& q) {
  if (q.ctes.empty()) return std::string();
  return fmt::format("  WITH RECURSIVE\n  {}\n", fmt::join(q.ctes, ",\n  "));
}

// Whether an expression of the projection reads one of the pattern's own
// elements (which only the subquery binds) or the variable of a list
// comprehension over them.
bool mentions_own(const ir::SymExpr& e, const PatternQuery& q, const std::vector<ComprehensionScope>& iterators) {
  using E = ir::SymExpr;
  auto own = [&](const std::string& name) {
    if (q.own.count(name) || (q.path_name && *q.path_name == name)) return true;
    return std::any_of(iterators.begin(), iterators.end(), [&](const ComprehensionScope& c) { return c.var == name; });
  };
  if (const auto* v = e.as<E::Var>()) return own(v->var);
  if (const auto* f = e.as<E::RowField>()) return own(f->alias);
  if (const auto* g = e.as<E::Graph>()) return std::visit([&](const auto& x) { return own(x.var); }, g->g.v);
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return own(r->var);
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return own(r->var);
  if (const auto* r = e.as<E::RuntimePathRef>()) return own(r->var);
  auto correlated = [&](const ir::IRExistsPatternT<ir::SymVar>& p) {
    for (const auto& el : p.elements) {
      const bool hit = std::visit([&](const auto& x) { return x.correlation && own(x.correlation->var); }, el.v);
      if (hit) return true;
    }
    return false;
  };
  if (const auto* pc = e.as<E::PatternCount>()) return correlated(*pc->pattern);
  if (const auto* pc = e.as<E::PatternComprehension>())
    return correlated(*pc->pattern) || mentions_own(*pc->projection, q, iterators);
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || mentions_own(c, q, iterators); });
  return found;
}

// The projection of a pattern comprehension inside its subquery: what reads
// the pattern's own elements is written here over their ids, everything
// else is the enclosing query's (the outer emitter's).
class PatternProjectionEmitter final : public SqlExprEmitter<ir::SymVar> {
 public:
  using E = ir::SymExpr;
  using G = ir::Graph<ir::SymVar>;

  using ComprehensionValue = std::function<std::optional<std::string>(const std::string&)>;
  PatternProjectionEmitter(const PatternQuery& q, const PatternProjectionScope& outer, ComprehensionValue enclosing)
      : q_(q), outer_(outer), enclosing_(std::move(enclosing)) {}

 protected:
  std::optional<Sql> on_intercept(const E& e) override {
    // An element of the path at a constant place, and a property of it, is
    // read from the match's element: the path is not built to be taken apart.
    if (const auto* a = e.as<E::DynamicPropertyAccess>())
      if (const auto* o = path_element(*a->value)) return property(*o, a->key);
    if (const auto* o = path_element(e)) return entity(*o);
    if (mentions_own(e, q_, iterators_)) return std::nullopt;
    return outer_.outer(e);
  }
  // nodes(p)[i], relationships(p)[i], head() and last() of them, for the
  // path the pattern names and a constant i: the element of the match at
  // that place; nothing for any other expression or a place past the ends.
  const std::pair<ir::GraphVarKind, std::string>* path_element(const E& e) const {
    if (!q_.path_name) return nullptr;
    const E* list = nullptr;
    std::optional<int64_t> at;
    if (const auto* a = e.as<E::ListAccess>()) {
      const auto* c = a->index->as<E::Const>();
      if (!c) return nullptr;
      at = ir::prim_as_int(c->value);
      list = &*a->list;
    } else if (const auto* h = e.as<E::Head>()) {
      at = 0;
      list = &*h->arg;
    } else if (const auto* l = e.as<E::Last>()) {
      at = -1;
      list = &*l->arg;
    }
    if (!list || !at) return nullptr;
    // nodes(p) and relationships(p) read as the path's parts (in RETURN and
    // WITH items) or as functions of its value (elsewhere).
    auto names_path = [&](const E& x) {
      if (const auto* v = x.as<E::Var>()) return v->var == *q_.path_name;
      if (const auto* r = x.as<E::RuntimePathRef>()) return r->var == *q_.path_name;
      return false;
    };
    ir::GraphVarKind want;
    if (const auto* g = list->as<E::Graph>()) {
      if (const auto* n = std::get_if<typename G::PathNodes>(&g->g.v); n && n->var == *q_.path_name)
        want = ir::GraphVarKind::Node;
      else if (const auto* r = std::get_if<typename G::PathRels>(&g->g.v); r && r->var == *q_.path_name)
        want = ir::GraphVarKind::Edge;
      else
        return nullptr;
    } else if (const auto* n = list->as<E::PathNodes>(); n && names_path(*n->arg)) {
      want = ir::GraphVarKind::Node;
    } else if (const auto* r = list->as<E::PathRels>(); r && names_path(*r->arg)) {
      want = ir::GraphVarKind::Edge;
    } else {
      return nullptr;
    }
    // A comprehension inside the projection may name its variable as the path.
    if (std::any_of(iterators_.begin(), iterators_.end(), [&](const ComprehensionScope& c) { return c.var == *q_.path_name; }))
      return nullptr;
    std::vector<const std::pair<ir::GraphVarKind, std::string>*> parts;
    for (const auto& el : q_.path)
      if (el.first == want) parts.push_back(&el);
    const auto n = static_cast<int64_t>(parts.size());
    const int64_t i = *at < 0 ? n + *at : *at;
    if (i < 0 || i >= n) return nullptr;
    return parts[static_cast<size_t>(i)];
  }
  Sql unsupported(const E&) const {
    return make_err(
        EngineError::invalid_query("this expression over the elements of a pattern comprehension is not supported yet"));
  }
  const std::pair<ir::GraphVarKind, std::string>* own(const std::string& name) const {
    auto it = q_.own.find(name);
    return it == q_.own.end() ? nullptr : &it->second;
  }
  Sql on_const(const typename E::Const&, const E& whole) override { return outer_.outer(whole); }
  Sql on_var(const typename E::Var& v, const E& whole) override {
    if (auto x = return_only_var_sql(v.var, "__value", iterators_)) return std::move(*x);
    if (const auto* o = own(v.var)) return entity(*o);
    if (q_.path_name && *q_.path_name == v.var) return path();
    return unsupported(whole);
  }
  Sql on_row_field(const typename E::RowField& f, const E& whole) override {
    if (auto x = return_only_var_sql(f.alias, f.field, iterators_)) return std::move(*x);
    const auto* o = own(f.alias);
    if (!o) return unsupported(whole);
    return property(*o, f.field);
  }
  Sql on_runtime_ref(const E& whole) override {
    const std::string* name = nullptr;
    if (const auto* r = whole.as<E::RuntimeNodeRef>()) name = &r->var;
    if (const auto* r = whole.as<E::RuntimeEdgeRef>()) name = &r->var;
    if (const auto* r = whole.as<E::RuntimePathRef>(); r && q_.path_name && *q_.path_name == r->var) return path();
    const auto* o = name ? own(*name) : nullptr;
    if (!o) return unsupported(whole);
    return entity(*o);
  }
  Sql on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) override {
    const std::size_t depth = iterators_.size();
    for (const auto& [name, alias] : names) iterators_.push_back(ComprehensionScope{name, alias});
    auto out = emit(body);
    iterators_.resize(depth);
    return out;
  }
  // A list comprehension over the pattern's elements: its variable is a
  // json_each row of this subquery.
  Sql on_comprehension(const typename E::ListComprehension& c, const E&) override {
    const std::string source = DALQ_TRY(emit(*c.source));
    const std::string alias = fmt::format("__pc{}_lc{}", q_.depth, iterators_.size());
    iterators_.push_back(ComprehensionScope{c.iterator_alias, alias});
    auto element = c.transform ? emit(**c.transform) : Sql(sql_json_each_element_value(alias));
    std::optional<Sql> condition;
    if (c.condition) condition = emit(**c.condition);
    iterators_.pop_back();
    if (!element) return element;
    if (condition && !*condition) return std::move(*condition);
    return sql_list_comprehension(source, alias, *element,
                                  condition ? std::optional<std::string_view>(**condition) : std::nullopt);
  }
  Sql on_graph(const G& g, const E& whole) override {
    if (q_.path_name && std::visit([&](const auto& x) { return x.var == *q_.path_name; }, g.v)) {
      if (std::holds_alternative<typename G::PathLength>(g.v)) return std::to_string(q_.path.size() / 2);
      if (std::holds_alternative<typename G::PathNodes>(g.v)) return path_part(ir::GraphVarKind::Node);
      if (std::holds_alternative<typename G::PathRels>(g.v)) return path_part(ir::GraphVarKind::Edge);
      return unsupported(whole);
    }
    const auto* o = std::visit([&](const auto& x) { return own(x.var); }, g.v);
    if (!o) return unsupported(whole);
    const bool node = o->first == ir::GraphVarKind::Node;
    const std::string& id = o->second;
    if (std::holds_alternative<typename G::NodeId>(g.v) || std::holds_alternative<typename G::EdgeId>(g.v))
      return fmt::format("({})", id);
    if (const auto* p = std::get_if<typename G::Prop>(&g.v)) return property(*o, p->key);
    if (std::holds_alternative<typename G::EdgeType>(g.v) && !node)
      return outer_.type_name ? outer_.type_name(id) : sql_edge_type_of_id(id);
    if (std::holds_alternative<typename G::Labels>(g.v) && node) return sql_node_labels_json(id);
    if (const auto* h = std::get_if<typename G::HasLabel>(&g.v); h && node)
      return sql_truth_to_bool_blob(label_test_sql(id, outer_.label_id(h->label)));
    const std::string& keys = outer_.key_names;
    if (std::holds_alternative<typename G::Keys>(g.v))
      return node ? sql_node_keys(id, keys) : sql_edge_keys(id, keys);
    if (std::holds_alternative<typename G::Properties>(g.v))
      return sql_json_value_blob(node ? sql_node_props_json(id, keys) : sql_edge_props_json(id, keys));
    return unsupported(whole);
  }
  Sql on_pattern_count(const typename E::PatternCount& p, const E&) override {
    return pattern_predicate_sql(*p.pattern, nested_scope(), PatternSqlForm::Count);
  }
  Sql on_pattern_comprehension(const typename E::PatternComprehension& p, const E&) override {
    PatternProjectionScope inner = outer_;
    inner.outer = [this](const E& x) { return emit(x); };
    return pattern_comprehension_sql(*p.pattern, *p.projection, nested_scope(), inner);
  }

 private:
  Sql entity(const std::pair<ir::GraphVarKind, std::string>& o) const {
    if (!outer_.entity_value)
      return make_err(EngineError::invalid_query(
          "nodes and relationships as elements of a pattern comprehension here are not supported yet"));
    return outer_.entity_value(o.first, o.second);
  }
  // nodes() or relationships() of the path of the match, as a list.
  Sql path_part(ir::GraphVarKind want) const {
    std::vector<std::string> items;
    for (const auto& [kind, id] : q_.path)
      if (kind == want)
        items.push_back(outer_.entity_json ? outer_.entity_json(kind, id)
                        : kind == ir::GraphVarKind::Node ? sql_node_entity_json_tagged(id)
                                                         : sql_edge_entity_json_tagged(id));
    return sql_json_value_blob(fmt::format("json_array({})", fmt::join(items, ", ")));
  }
  // The path of the match: its nodes and relationships in written order.
  Sql path() const {
    std::vector<std::string> items;
    items.reserve(q_.path.size());
    for (const auto& [kind, id] : q_.path)
      items.push_back(outer_.entity_json ? outer_.entity_json(kind, id)
                      : kind == ir::GraphVarKind::Node ? sql_node_entity_json(id)
                                                       : sql_edge_entity_json(id));
    return sql_tagged_blob(0x35, fmt::format("json_array({})", fmt::join(items, ", ")));
  }
  Sql property(const std::pair<ir::GraphVarKind, std::string>& o, const std::string& key) const {
    if (o.first == ir::GraphVarKind::Node) return node_property_sql(o.second, outer_.key_id(key));
    return edge_property_sql(o.second, outer_.key_id(key));
  }
  // A pattern inside the projection: correlated with the pattern's own
  // elements, or with the enclosing query's variables through their ids.
  PatternSqlScope<ir::SymVar> nested_scope() {
    PatternSqlScope<ir::SymVar> s;
    s.depth = q_.depth + 1;
    s.outer_id = [this](ir::GraphVarKind kind, const std::string& var) -> std::optional<std::string> {
      if (const auto* o = own(var)) {
        if (o->first != kind) return std::nullopt;
        return o->second;
      }
      const E id = kind == ir::GraphVarKind::Node ? E{E::Graph{G{typename G::NodeId{var}}}}
                                                  : E{E::Graph{G{typename G::EdgeId{var}}}};
      auto r = outer_.outer(id);
      if (!r) return std::nullopt;
      return std::move(r).value();
    };
    // A comprehension over the pattern's elements, then the enclosing
    // query's.
    s.comprehension_value = [this](const std::string& name) -> std::optional<std::string> {
      if (auto x = return_only_var_sql(name, "__value", iterators_)) return x;
      if (enclosing_) return enclosing_(name);
      return std::nullopt;
    };
    s.key_id = outer_.key_id;
    s.label_id = outer_.label_id;
    s.type_id = outer_.type_id;
    s.type_name = outer_.type_name;
    s.key_names = outer_.key_names;
    return s;
  }

  const PatternQuery& q_;
  const PatternProjectionScope& outer_;
  ComprehensionValue enclosing_;  // the variables of comprehensions around the pattern
  std::vector<ComprehensionScope> iterators_;  // enclosing list comprehensions, innermost last
};

}  // namespace

template <class V>
std::optional<std::pair<V, std::string>> pattern_start_set_sql(const ir::IRExistsPatternT<V>& p,
                                                               const PatternSqlScope<V>& s) {
  using El = ir::IRPatternElemT<V>;
  const auto& els = p.elements;
  if (p.where_ || !p.outer_refs.empty() || !p.value_aliases.empty()) return std::nullopt;
  if (els.size() < 3 || els.size() % 2 == 0) return std::nullopt;
  // Every element but the first is the pattern's own, named once.
  std::set<std::string> aliases;
  for (std::size_t i = 0; i < els.size(); ++i) {
    std::optional<std::string> alias;
    if (i % 2 == 0) {
      const auto* n = std::get_if<typename El::Node>(&els[i].v);
      if (!n || (i > 0 && n->correlation)) return std::nullopt;
      alias = n->alias;
    } else {
      const auto* e = std::get_if<typename El::Edge>(&els[i].v);
      if (!e || e->correlation || e->range) return std::nullopt;
      alias = e->alias;
    }
    if (i > 0 && alias && !aliases.insert(*alias).second) return std::nullopt;
  }
  const auto& first = std::get<typename El::Node>(els.front().v);
  if (!first.correlation || first.correlation->kind != ir::GraphVarKind::Node) return std::nullopt;
  if (first.alias && aliases.count(*first.alias)) return std::nullopt;
  // The last node's text or number, read through the value index.
  const auto& last = std::get<typename El::Node>(els.back().v);
  std::optional<std::size_t> anchor;
  for (std::size_t k = 0; k < last.props.size() && !anchor; ++k) {
    const PrimV& v = last.props[k].second;
    if (std::holds_alternative<StringV>(v) || std::holds_alternative<IntV>(v) ||
        (std::holds_alternative<FloatV>(v) && std::isfinite(std::get<FloatV>(v).value)))
      anchor = k;
  }
  if (!anchor) return std::nullopt;
  const std::string tag = s.depth == 0 ? std::string() : std::to_string(s.depth);
  const std::string a = q(fmt::format("__ps{}_a", tag));
  std::vector<std::string> joins, conds;
  const auto& [anchor_key, anchor_value] = last.props[*anchor];
  auto literal = sql_exists_where_literal(anchor_value);
  if (!literal.ok()) return std::nullopt;
  conds.push_back(fmt::format("{}.key_id = {}", a, s.key_id(anchor_key)));
  conds.push_back(std::holds_alternative<StringV>(anchor_value) ? sql_text_value_eq(a, *literal)
                                                                 : sql_number_value_compare(a, "=", *literal));
  // A node's labels and other properties, tested on its id.
  const auto node_tests = [&](const typename El::Node& n, const std::string& id,
                              std::optional<std::size_t> skip) -> bool {
    for (const auto& l : n.labels) conds.push_back(label_test_sql(id, s.label_id(l)));
    for (std::size_t k = 0; k < n.props.size(); ++k) {
      if (skip && k == *skip) continue;
      auto t = sql_pattern_prop_value_test("np_pp", n.props[k].second);
      if (!t.ok()) return false;
      conds.push_back(fmt::format(
          "EXISTS (SELECT 1 FROM node_property np_pp WHERE np_pp.node_id = ({}) AND np_pp.key_id = {} AND ({}))", id,
          s.key_id(n.props[k].first), *t));
    }
    return true;
  };
  std::string current = a + ".node_id";
  if (!node_tests(last, current, anchor)) return std::nullopt;
  // From the last node back to the first, each relationship through the
  // index of the end it is reached by; CROSS JOIN keeps that order.
  std::vector<std::string> rel_ids;
  for (std::size_t i = els.size() - 2, j = 0; i >= 1; i -= 2, ++j) {
    const auto& e = std::get<typename El::Edge>(els[i].v);
    const std::string r = q(fmt::format("__ps{}_r{}", tag, j));
    std::vector<std::string> on;
    std::string next;
    if (e.direction == ir::IRDirection::Right) {
      on.push_back(fmt::format("{}.to_node = {}", r, current));
      next = r + ".from_node";
    } else if (e.direction == ir::IRDirection::Left) {
      on.push_back(fmt::format("{}.from_node = {}", r, current));
      next = r + ".to_node";
    } else {
      on.push_back(fmt::format("({0}.from_node = {1} OR {0}.to_node = {1})", r, current));
      next = fmt::format("CASE WHEN {0}.to_node = {1} THEN {0}.from_node ELSE {0}.to_node END", r, current);
    }
    if (!e.types.empty()) {
      std::vector<std::string> types;
      for (const auto& t : e.types) types.push_back(s.type_id(t));
      on.push_back(fmt::format("{}.type_id IN ({})", r, fmt::join(types, ", ")));
    }
    // One stored relationship serves one relationship of the pattern.
    for (const auto& earlier : rel_ids) on.push_back(fmt::format("{}.id <> {}", r, earlier));
    rel_ids.push_back(r + ".id");
    joins.push_back(fmt::format("CROSS JOIN edge {} ON {}", r, fmt::join(on, " AND ")));
    for (const auto& [key, value] : e.props) {
      auto t = sql_pattern_prop_value_test("ep_pp", value);
      if (!t.ok()) return std::nullopt;
      conds.push_back(fmt::format(
          "EXISTS (SELECT 1 FROM edge_property ep_pp WHERE ep_pp.edge_id = ({}.id) AND ep_pp.key_id = {} AND ({}))", r,
          s.key_id(key), *t));
    }
    current = next;
    if (!node_tests(std::get<typename El::Node>(els[i - 1].v), current, std::nullopt)) return std::nullopt;
    if (i == 1) break;
  }
  std::string sql = fmt::format("SELECT {} AS id\nFROM node_property {}\n", current, a);
  for (const auto& j : joins) sql += j + "\n";
  sql += fmt::format("WHERE {}", fmt::join(conds, "\n  AND "));
  return std::make_pair(first.correlation->var, std::move(sql));
}

std::optional<std::pair<ir::Slot, std::string>> pattern_start_set_sql_by_names(
    const ir::IRExistsPatternT<ir::Slot>& pattern) {
  PatternSqlScope<ir::Slot> scope;
  scope.outer_id = [](ir::GraphVarKind, const ir::Slot&) -> std::optional<std::string> { return std::nullopt; };
  scope.key_id = [](std::string_view k) { return dictionary_key_id_subselect(k); };
  scope.label_id = [](std::string_view l) { return dictionary_label_id_subselect(l); };
  scope.type_id = [](std::string_view t) { return dictionary_type_id_subselect(t); };
  return pattern_start_set_sql(pattern, scope);
}

template <class V>
Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<V>& p, const PatternSqlScope<V>& s,
                                                       PatternSqlForm form) {
  // A path named in a pattern that is counted or tested reads nothing.
  if (p.path_alias) {
    ir::IRExistsPatternT<V> unnamed = p;
    unnamed.path_alias.reset();
    return pattern_predicate_sql(unnamed, s, form);
  }
  // A count that is only tested is EXISTS's 1 or 0.
  const bool exists = form == PatternSqlForm::Exists || p.exists_only;
  // Tested on many rows and anchored at its far end: each row's start node
  // is looked up in the set read once from that end (the set holds no
  // NULL, so a start node that is null gives NULL, taken as false).
  if (exists && s.start_set)
    if (auto set = pattern_start_set_sql(p, s))
      if (auto start = s.outer_id(ir::GraphVarKind::Node, set->first))
        return fmt::format("COALESCE(({}) IN (\n{}\n), 0)", *start, set->second);
  const PatternQuery q = DALQ_TRY(pattern_query(p, s, !exists));
  std::string out = exists ? "EXISTS (\n" : "(\n";
  out += query_ctes(q);
  out += exists ? "  SELECT 1\n" : "  SELECT COUNT(*)\n";
  return out + query_body(q, "  ") + ")";
}

template <class V>
Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<V>& p,
                                                           const ir::SymExpr& projection, const PatternSqlScope<V>& s,
                                                           const PatternProjectionScope& outer) {
  const PatternQuery qy = DALQ_TRY(pattern_query(p, s, true));
  PatternProjectionEmitter em(qy, outer, s.comprehension_value);
  const std::string value = DALQ_TRY(em.emit(projection));
  // The matches in the order of their relationships' ids (then nodes'), so
  // that the list reads the same on every run.
  const std::string order = qy.order.empty() ? std::string() : fmt::format("ORDER BY {}", fmt::join(qy.order, ", "));
  const std::string pc = q(fmt::format("__pc{}", s.depth));
  return fmt::format(
      "(\n{0}  SELECT dalq_cypher_list_collect({1}.v, {1}.k)\n  FROM (\n    SELECT {2} AS v, ROW_NUMBER() OVER "
      "({3}) AS k\n{4}  ) AS {1}\n)",
      query_ctes(qy), pc, value, order, query_body(qy, "    "));
}

template Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<ir::Slot>&,
                                                                const PatternSqlScope<ir::Slot>&, PatternSqlForm);
template Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<ir::SymVar>&,
                                                                const PatternSqlScope<ir::SymVar>&, PatternSqlForm);
template std::optional<std::pair<ir::Slot, std::string>> pattern_start_set_sql(const ir::IRExistsPatternT<ir::Slot>&,
                                                                                const PatternSqlScope<ir::Slot>&);
template std::optional<std::pair<ir::SymVar, std::string>> pattern_start_set_sql(
    const ir::IRExistsPatternT<ir::SymVar>&, const PatternSqlScope<ir::SymVar>&);
template Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<ir::Slot>&,
                                                                    const ir::SymExpr&, const PatternSqlScope<ir::Slot>&,
                                                                    const PatternProjectionScope&);
template Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<ir::SymVar>&,
                                                                    const ir::SymExpr&,
                                                                    const PatternSqlScope<ir::SymVar>&,
                                                                    const PatternProjectionScope&);

}  // namespace dalq
