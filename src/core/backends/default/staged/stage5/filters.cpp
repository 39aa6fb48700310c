/*
 * Turns the WHERE of a RETURN or WITH projection into SQL text. The condition arrives either as an
 * expression tree or as a filter tree, and the last function picks the matching walk. Both walks
 * produce SQL truth values for connectives and comparisons, and fetch plain operand values through
 * a shared scalar step. That step refuses path and NaN references, redirects row fields to
 * projected values, resolves the names read and only then calls the projection's emitter. The
 * scope, the projected values and the join registry are handed down through the walks, and
 * lowering stops at the first error, which goes back to the caller.
 */
#include "core/backends/default/staged/stage5/filters.h"

#include <fmt/format.h>

#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/backends/default/staged/stage5/where.h"
#include "core/engine/ir/ir_text.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using SE = ir::SymExpr;
using SG = ir::Graph<ir::SymVar>;
using SF = ir::SymFilter;
using SO = ir::SymOperand;
using SqlResult = Result<std::string, EngineError>;

// The two scalar lowerings differ in their error texts only.
enum class Form : uint8_t { Expr, Filter };

bool row_field_has_column(const Stage5Scope& s, std::string_view alias, std::string_view field) {
  // For alias "r" the columns tried are the field's own, then "r__value", then "r". The last two
  // hold the whole value, so the field can still be read from the binds row when it has no column
  // of its own.
  const std::string col =
      ir::is_row_value_marker_key(field) ? fmt::format("{}__value", alias) : staged::row_field_column(alias, field);
  return s.has_column(col) || s.has_column(fmt::format("{}__value", alias)) || s.has_column(alias);
}

// Path and NaN references are no values a predicate can read. An operand's
// own error comes first, as when lowering left to right. Comparisons and
// connectives inside an operand are values like any other (CASE tests,
// booleans compared with booleans).
std::optional<EngineError> refused_scalar(const SE& e, Form form) {
  if (e.is<SE::RuntimePathRef>() || e.is<SE::RuntimeNan>())
    return stage5_unsupported_shape(form == Form::Expr
                                        ? "RETURN/WITH WHERE: path/NaN runtime refs are not valid in predicates"
                                        : "RETURN/WITH WHERE(filter): path/NaN runtime refs are not valid in predicates");
  // A comprehension is lowered as a whole by the projection's emitter.
  if (e.is<SE::ListComprehension>()) return std::nullopt;
  std::optional<EngineError> err;
  // The child walk has no early exit, so the guard keeps the first error found and leaves later
  // children unexamined.
  ir::for_each_expr_child(e, [&](const SE& c) {
    if (!err) err = refused_scalar(c, form);
  });
  return err;
}

// A row field of a projected value that the binds table does not carry reads
// the field from the projected value itself.
void rewrite_projected_row_fields(SE& e, const Stage5Scope& s, const WhereValueMap& values,
                                  std::vector<std::string>& iterators) {
  if (auto* f = e.as<SE::RowField>()) {
    // A comprehension variable or pattern element hides a projected item of the same name, so such
    // a field must stay as it is.
    for (const auto& it : iterators)
      if (it == f->alias) return;
    // The binds column wins over the projected value. A field with neither stays unchanged and is
    // left for the emitter to accept or reject.
    if (row_field_has_column(s, f->alias, f->field) || !values.count(f->alias)) return;
    // The alias is copied out first because f points into e and is dead once e is assigned, which
    // is also why the function returns right after. With "r" projected, field "x" of "r" becomes a
    // dynamic access of "x" on the variable "r", and a marker key becomes the variable alone.
    SE var = SE::Var{f->alias};
    if (ir::is_row_value_marker_key(f->field)) e = std::move(var);
    else e = SE::DynamicPropertyAccess{ir::Box<SE>(std::move(var)), f->field};
    return;
  }
  // From here on e itself is not replaced, only its children in place, so this pointer remains
  // valid until the matching pop.
  const auto* lc = e.as<SE::ListComprehension>();
  if (lc) iterators.push_back(lc->iterator_alias);
  // The children belong to e, which this walk owns.
  ir::for_each_expr_child(e, [&](const SE& c) { rewrite_projected_row_fields(const_cast<SE&>(c), s, values, iterators); });
  if (lc) iterators.pop_back();
  // A pattern comprehension's projection reads the row too (its own
  // elements hide names of the row).
  if (auto* pc = e.as<SE::PatternComprehension>()) {
    // The number of aliases pushed depends on how many elements are named, so the old size is kept
    // and the list is cut back to it.
    const std::size_t outer = iterators.size();
    for (const auto& el : pc->pattern->elements)
      std::visit([&](const auto& x) { if (x.alias) iterators.push_back(*x.alias); }, el.v);
    rewrite_projected_row_fields(*pc->projection, s, values, iterators);
    iterators.resize(outer);
  }
}

// The names an expression reads, those of a pattern comprehension's
// projection and WHERE included (they may read items of the projection).
void collect_var_names(const SE& e, std::set<std::string, std::less<>>& out);
// Recurses together with collect_var_names, since filters hold expressions and pattern expressions
// hold filters. A row field counts under its alias, the name that has to be resolved.
void collect_filter_var_names(const ir::SymFilter& f, std::set<std::string, std::less<>>& out) {
  using F = ir::SymFilter;
  using O = ir::SymOperand;
  const auto operand = [&](const O& o) {
    if (const auto* x = std::get_if<O::Expr>(&o.v)) collect_var_names(*x->expr, out);
    else if (const auto* r = std::get_if<O::RowField>(&o.v)) out.insert(r->alias);
  };
  if (const auto* p = f.as<F::Pred>()) {
    operand(p->pred.lhs);
    if (p->pred.rhs) operand(*p->pred.rhs);
  } else if (const auto* a = f.as<F::And>()) {
    for (const auto& i : a->items) collect_filter_var_names(i, out);
  } else if (const auto* o = f.as<F::Or>()) {
    for (const auto& i : o->items) collect_filter_var_names(i, out);
  } else if (const auto* n = f.as<F::Not>()) {
    collect_filter_var_names(*n->item, out);
  }
}
// Collecting into a set means a name read several times, or reached by two routes, is resolved
// once.
void collect_var_names(const SE& e, std::set<std::string, std::less<>>& out) {
  if (const auto* v = e.as<SE::Var>()) out.insert(v->var);
  if (const auto* pc = e.as<SE::PatternComprehension>()) {
    collect_var_names(*pc->projection, out);
    if (pc->pattern->where_) collect_filter_var_names(**pc->pattern->where_, out);
  }
  if (const auto* pc = e.as<SE::PatternCount>(); pc && pc->pattern->where_)
    collect_filter_var_names(**pc->pattern->where_, out);
  ir::for_each_expr_child(e, [&](const SE& c) { collect_var_names(c, out); });
}

// A name: the projected item of that alias, else the binds column it stands
// for, else (a name the block knows nothing of) its own binds column.
SqlResult name_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values, const std::string& name) {
  // A projected item hides a binds column of the same name, so this lookup has to come before
  // those in the scope.
  if (auto it = values.find(name); it != values.end()) return it->second;
  // A named path is read from a row table joined once, not written out at
  // each use: the inline form nests too deeply inside lists.
  if (!s.has_column(name))
    if (auto id = path_var_id(s, name)) return path_part_joined_sql(s, joins, *id, PathPart::Value);
  auto b = bind_reference_sql(s, name);
  if (b) return b;
  // The fallback applies only when the scope lists the name in none of these four places. For a
  // name it does list, the failed lookup is a real error and is returned.
  if (!s.alias_kinds.count(name) && !s.is_node_var(name) && !s.is_rel_var(name) && !s.value_vars.count(name))
    return binds_column_ref(name);
  return b;
}

SqlResult scalar_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values, const SE& e, Form form) {
  if (auto err = refused_scalar(e, form)) return make_err(std::move(*err));
  // The rewrite changes nodes in place, so it works on a copy and the caller's tree stays intact.
  SE copy = e;
  std::vector<std::string> iterators;
  rewrite_projected_row_fields(copy, s, values, iterators);
  // Every name resolves here, so that the emitter reads them as given.
  std::set<std::string, std::less<>> names;
  // Must follow the rewrite, which can introduce variables that the original expression held only
  // as row field aliases.
  collect_var_names(copy, names);
  Stage5AliasContext context;
  for (const auto& n : names) {
    auto v = DALQ_TRY(name_sql(s, joins, values, n));
    context.emplace(n, std::move(v));
  }
  // A lone variable is already resolved, so the emitter is bypassed. The lookup cannot miss,
  // because the name was collected from this same node.
  if (const auto* v = copy.as<SE::Var>()) return context.at(v->var);
  return emit_stage5_scalar_expr(s, joins, copy, &context);
}

// Only for the four ordering operators: whatever is not Lt, Lte or Gt comes out as ">=", so
// callers must have dealt with every other operator first.
const char* ordered_op(ir::PropOp op) {
  switch (op) {
    case ir::PropOp::Lt: return "<";
    case ir::PropOp::Lte: return "<=";
    case ir::PropOp::Gt: return ">";
    default: return ">=";
  }
}

// A comparison the helper cannot build is reported as an internal error, not as an invalid query.
SqlResult ordered(std::string_view l, std::string_view op, std::string_view r) {
  auto c = sql_ordered_comparison(l, op, r);
  if (!c) return make_err(EngineError::internal(c.error()));
  return std::move(c).value();
}

// A node or relationship of the block as its id column: a null test or an
// equality of entities reads the id, not the entity's value.
std::optional<std::pair<EntityKind5, std::string>> entity_ref_id(const Stage5Scope& s, const SE& e) {
  // Only the two runtime reference forms qualify. A plain variable gets no id here and takes the
  // general value comparison.
  if (!e.is<SE::RuntimeNodeRef>() && !e.is<SE::RuntimeEdgeRef>()) return std::nullopt;
  return entity_id_expr_sql(s, e);
}
std::optional<std::pair<EntityKind5, std::string>> entity_ref_id(const Stage5Scope& s, const SO& o) {
  const auto* x = std::get_if<SO::Expr>(&o.v);
  return x ? entity_ref_id(s, *x->expr) : std::nullopt;
}

// Two nodes (or two relationships) are equal when they are the same one; an
// SQL truth value, none for operands of other kinds.
std::optional<std::string> entity_equality_sql(const std::optional<std::pair<EntityKind5, std::string>>& l,
                                               const std::optional<std::pair<EntityKind5, std::string>>& r,
                                               bool equal) {
  // With no result the caller goes on to compare the operands as values. For ids "a" and "b" of
  // one kind and equal false, the text is "((a) <> (b))", which is NULL if either id is NULL.
  if (!l || !r || l->first != r->first) return std::nullopt;
  return fmt::format("(({}) {} ({}))", l->second, equal ? "=" : "<>", r->second);
}

}  // namespace

// True only for operands certain to be numbers, which lets the caller use SQLite's own ordering
// operators. A variable counts only if listed in the set, and a null set lists none. False is the
// cautious answer: it leads to the kind-aware comparison.
bool is_numeric_where_operand(const SE& e, const NumericNameSet* numeric) {
  if (const auto* c = e.as<SE::Const>()) return c->value.index() == 2 || c->value.index() == 3;
  if (e.is<SE::ToInteger>() || e.is<SE::ToFloat>() || e.is<SE::VectorSimilarityCosine>()) return true;
  if (const auto* v = e.as<SE::Var>()) return numeric && numeric->count(v->var);
  return false;
}

SqlResult return_where_expr_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values, const SE& e) {
  return scalar_sql(s, joins, values, e, Form::Expr);
}

SqlResult return_where_filter_expr_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values,
                                       const SE& e) {
  return scalar_sql(s, joins, values, e, Form::Filter);
}

// Gives an SQL truth value, unlike return_where_expr_sql, which gives a stored value. Connectives
// recurse here, while operands of comparisons are lowered as values.
SqlResult projection_where_expr_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values,
                                    const NumericNameSet* numeric, const SE& e) {
  using Op = ir::IRBinOp;
  const auto* b = e.as<SE::Binary>();
  if (!b) {
    auto x = DALQ_TRY(return_where_expr_sql(s, joins, values, e));
    // Booleans are stored as blobs, so the value is compared with the blob for true. A false or
    // NULL value does not pass the WHERE.
    return fmt::format("({}) = X'01'", x);
  }
  if (b->op == Op::And || b->op == Op::Or || b->op == Op::Xor) {
    auto l = DALQ_TRY(projection_where_expr_sql(s, joins, values, numeric, *b->lhs));
    auto r = DALQ_TRY(projection_where_expr_sql(s, joins, values, numeric, *b->rhs));
    // XOR is written as inequality, which works because both sides are truth values: 1 <> 0 gives
    // 1, 1 <> 1 gives 0, and a NULL side gives NULL.
    return fmt::format("(({}) {} ({}))", l, b->op == Op::And ? "AND" : b->op == Op::Or ? "OR" : "<>", r);
  }
  // Relies on the declaration order of the operators: those before Eq, other than the connectives
  // above, are rejected. An operator placed after Eq needs its own case below, or it would be
  // written as ">=".
  if (b->op < Op::Eq)
    return make_err(EngineError::invalid_query(fmt::format("WHERE: unsupported boolean op {}", ir::to_text(b->op))));
  // Tried before the operands are lowered, so that two entities of one kind compare by id without
  // building their full values.
  if (b->op == Op::Eq || b->op == Op::Ne)
    if (auto same = entity_equality_sql(entity_ref_id(s, *b->lhs), entity_ref_id(s, *b->rhs), b->op == Op::Eq))
      return std::move(*same);
  auto l = DALQ_TRY(return_where_expr_sql(s, joins, values, *b->lhs));
  auto r = DALQ_TRY(return_where_expr_sql(s, joins, values, *b->rhs));
  switch (b->op) {
    case Op::Eq: return sql_equals(l, r);
    case Op::Ne: return sql_not_equals(l, r);
    case Op::In: return sql_in_list(l, r);
    case Op::StartsWith: return sql_string_predicate(l, SqlStringPredicate::StartsWith, r);
    case Op::EndsWith: return sql_string_predicate(l, SqlStringPredicate::EndsWith, r);
    case Op::Contains: return sql_string_predicate(l, SqlStringPredicate::Contains, r);
    default: break;
  }
  const char* op = b->op == Op::Lt ? "<" : b->op == Op::Lte ? "<=" : b->op == Op::Gt ? ">" : ">=";
  // SQLite orders values of different storage classes by class, which cannot matter when both
  // sides are numbers, so the plain operator is enough. Everything else goes through the
  // kind-aware helper.
  if (is_numeric_where_operand(*b->lhs, numeric) && is_numeric_where_operand(*b->rhs, numeric))
    return fmt::format("(({}) {} ({}))", l, op, r);
  return ordered(l, op, r);
}

SqlResult return_where_filter_operand_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values,
                                          const SO& o) {
  return std::visit(
      [&](const auto& x) -> SqlResult {
        using T = std::decay_t<decltype(x)>;
        // Properties and labels are read from the graph by variable and do not consult the
        // projected values.
        if constexpr (std::is_same_v<T, SO::Prop>) {
          return stage5_graph_accessor_sql(s, joins, SG{SG::Prop{x.kind, x.var, x.key}});
        } else if constexpr (std::is_same_v<T, SO::RowField>) {
          // The binds row is tried first, the same precedence as in rewrite_projected_row_fields.
          // If that fails, the field is read from the projected item of that alias, and without
          // such an item the first error is returned.
          auto col = emit_stage5_scalar_expr(s, joins, SE{SE::RowField{x.alias, x.field}});
          if (col) return col;
          auto it = values.find(x.alias);
          if (it == values.end()) return col;
          if (ir::is_row_value_marker_key(x.field)) return it->second;
          return sql_dynamic_property_access(it->second, quote_sql_string(x.field));
        } else if constexpr (std::is_same_v<T, SO::Label>) {
          return stage5_graph_accessor_sql(s, joins, SG{SG::HasLabel{x.var, x.label}});
        } else if constexpr (std::is_same_v<T, SO::Const>) {
          return const_runtime_literal_sql(x.value);
        } else if constexpr (std::is_same_v<T, SO::BindCol>) {
          return name_sql(s, joins, values, x.name);
        } else {
          return return_where_filter_expr_sql(s, joins, values, *x.expr);
        }
      },
      o.v);
}

SqlResult return_where_filter_pred_sql(const Stage5Scope& s, JoinRegistry& joins, const WhereValueMap& values,
                                       const SF& f) {
  if (const auto* p = f.as<SF::Pred>()) {
    using P = ir::PropOp;
    const auto& pred = p->pred;
    // Null tests on an entity look at its id alone, and Exists and NotExists count as the not-null
    // and null tests. Other operators fall through to the steps below.
    if (auto id = entity_ref_id(s, pred.lhs)) {
      if (pred.op == P::IsNull || pred.op == P::NotExists) return fmt::format("({}) IS NULL", id->second);
      if (pred.op == P::IsNotNull || pred.op == P::Exists) return fmt::format("({}) IS NOT NULL", id->second);
    }
    if ((pred.op == P::Eq || pred.op == P::Ne) && pred.rhs)
      if (auto same = entity_equality_sql(entity_ref_id(s, pred.lhs), entity_ref_id(s, *pred.rhs), pred.op == P::Eq))
        return std::move(*same);
    // The left operand is lowered before the operator is checked, so its error is reported ahead
    // of an unsupported IN or a missing right side.
    auto l = DALQ_TRY(return_where_filter_operand_sql(s, joins, values, pred.lhs));
    switch (pred.op) {
      case P::IsNull:
      case P::NotExists: return fmt::format("({}) IS NULL", l);
      case P::IsNotNull:
      case P::Exists: return fmt::format("({}) IS NOT NULL", l);
      case P::In: return make_err(stage5_unsupported_shape("RETURN/WITH WHERE IN not implemented yet"));
      default: break;
    }
    const bool string_pred = pred.op == P::StartsWith || pred.op == P::EndsWith || pred.op == P::Contains;
    // The null tests, which need no right side, have returned by now. This check must precede the
    // dereference below.
    if (!pred.rhs)
      return make_err(stage5_unsupported_shape(string_pred ? "RETURN/WITH WHERE string predicate missing RHS"
                                                           : "RETURN/WITH WHERE(filter): missing RHS"));
    auto r = DALQ_TRY(return_where_filter_operand_sql(s, joins, values, *pred.rhs));
    switch (pred.op) {
      case P::Eq: return sql_equals(l, r);
      case P::Ne: return sql_not_equals(l, r);
      case P::StartsWith: return sql_string_predicate(l, SqlStringPredicate::StartsWith, r);
      case P::EndsWith: return sql_string_predicate(l, SqlStringPredicate::EndsWith, r);
      case P::Contains: return sql_string_predicate(l, SqlStringPredicate::Contains, r);
      default: break;
    }
    // The query language's comparison: values of different kinds compare as
    // NULL, where SQLite's own operators would order them by storage class.
    return ordered(l, ordered_op(pred.op), r);
  }
  if (f.is<SF::ExistsSubquery>())
    return make_err(
        stage5_unsupported_shape("full existential subqueries in RETURN/WITH WHERE are not supported yet"));
  if (const auto* ep = f.as<SF::ExistsPattern>())
    return stage5_pattern_predicate_sql(s, *ep->pattern, PatternSqlForm::Exists);
  if (const auto* n = f.as<SF::Not>()) {
    // SQL's NOT keeps NULL as NULL, so a row whose inner test is unknown is not kept by the
    // negation either.
    auto x = DALQ_TRY(return_where_filter_pred_sql(s, joins, values, *n->item));
    return fmt::format("(NOT ({}))", x);
  }
  // Whatever is not And is read as Or without a further check, so each other filter kind must
  // return above this point.
  const bool is_and = f.is<SF::And>();
  const auto& items = is_and ? f.as<SF::And>()->items : f.as<SF::Or>()->items;
  std::vector<std::string> parts;
  for (const auto& i : items) {
    auto x = DALQ_TRY(return_where_filter_pred_sql(s, joins, values, i));
    parts.push_back(std::move(x));
  }
  // A single item needs no connective and is only put in parentheses.
  return parts.size() == 1 ? fmt::format("({})", parts.front()) : sql_join_balanced(parts, is_and ? " AND " : " OR ");
}

Result<std::optional<std::string>, EngineError> projection_filter_sql(const Stage5Scope& s, JoinRegistry& joins,
                                                                     const WhereValueMap& values,
                                                                     const lower::ProjectionFilter& filter,
                                                                     const NumericNameSet* numeric) {
  using Out = std::optional<std::string>;
  // Starts as an empty success, so a filter holding neither an expression nor a filter tree ends
  // as "no condition" instead of an error.
  SqlResult r = std::string();
  if (const auto* e = std::get_if<SE>(&filter)) r = projection_where_expr_sql(s, joins, values, numeric, *e);
  else if (const auto* f = std::get_if<SF>(&filter)) r = return_where_filter_pred_sql(s, joins, values, *f);
  if (!r) return make_err(std::move(r).error());
  const auto b = r->find_first_not_of(" \t\r\n");
  // Blank text yields an empty optional, which tells the caller there is no condition to apply.
  if (b == std::string::npos) return Out{};
  const auto e = r->find_last_not_of(" \t\r\n");
  // Both ends are inclusive positions, hence the plus one: for "  a " both are 2, the length is 1
  // and the result is "a".
  return Out{r->substr(b, e - b + 1)};
}

}  // namespace dalq
