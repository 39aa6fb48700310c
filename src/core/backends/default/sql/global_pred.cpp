/*
 * Writes a resolved filter tree as one SQL condition. global_pred_sql walks the connectives and
 * hands each single predicate to resolved_predicate_sql, together with two callbacks that know the
 * scope: one writes operands, the other label tests. An empty string means that there is no
 * condition, and the connectives and the negation pass it on as such. The first error ends the
 * walk and is returned to the caller.
 */
#include "core/backends/default/sql/global_pred.h"

#include <fmt/format.h>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/ir_text.h"

namespace dalq {

namespace {

using F = ir::ResFilter;
using O = ir::ResOperand;
using SqlResult = Result<std::string, EngineError>;

// The parentheses make NOT cover the whole condition; for "a OR b" it would otherwise negate only
// a.
std::string negated(std::string_view cond) { return fmt::format("NOT ({})", cond); }

// Treats a label test as a boolean. Presence operators give the test or its negation, and a
// comparison is accepted only with a boolean constant.
SqlResult label_pred_sql(const ir::ResPredicate& p, const std::string& test) {
  switch (p.op) {
    case ir::PropOp::Eq:
    case ir::PropOp::Ne: {
      const O::Const* c = p.rhs ? std::get_if<O::Const>(&p.rhs->v) : nullptr;
      const BoolV* b = c ? std::get_if<BoolV>(&c->value) : nullptr;
      if (!b) return make_err(EngineError::internal("global_pred_sql: Label comparison only supports Bool RHS right now"));
      // Equal to true and not equal to false both mean that the node has the label. For "<> true"
      // the value is true and the operator is not Eq, so the two differ and the test is negated.
      const bool positive = b->value == (p.op == ir::PropOp::Eq);
      return positive ? test : negated(test);
    }
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists: return test;
    case ir::PropOp::IsNull:
    case ir::PropOp::NotExists: return negated(test);
    default: break;
  }
  return make_err(EngineError::internal(fmt::format("global_pred_sql: unsupported PropOp for Label: {}", ir::to_text(p.op))));
}

SqlResult connective_sql(const std::vector<F>& items, const char* sep, const GlobalExprScope& s) {
  std::vector<std::string> parts;
  for (const auto& i : items) {
    auto r = global_pred_sql(i, s);
    if (!r) return make_err(std::move(r).error());
    // An empty part adds no condition and is dropped, so no separator is left without an operand.
    if (!r->empty()) parts.push_back(std::move(r).value());
  }
  // No parts means no condition, for AND and OR alike; the caller must not paste the empty text
  // into a WHERE.
  if (parts.empty()) return std::string();
  if (parts.size() == 1) return std::move(parts[0]);
  return sql_join_balanced(parts, sep);
}

}  // namespace

// Holds the choice of operator apart from the way operands are written, so it needs no scope of
// its own. A label on the left is handled first, because it is a test and not a value that the
// operand callback could compare.
SqlResult resolved_predicate_sql(const ir::ResPredicate& p, const OperandSqlFn& operand,
                                 const LabelTestSqlFn& label_test) {
  if (const auto* l = std::get_if<O::Label>(&p.lhs.v)) {
    auto test = label_test(*l);
    if (!test) return make_err(std::move(test).error());
    return label_pred_sql(p, *test);
  }
  auto lhs = operand(p.lhs);
  if (!lhs) return make_err(std::move(lhs).error());
  const std::string& L = *lhs;
  // The right side is written only when an operator asks for it, since null tests have none. The
  // argument is the message used when it is missing.
  auto rhs = [&](const char* missing) -> SqlResult {
    if (!p.rhs) return make_err(EngineError::internal(missing));
    return operand(*p.rhs);
  };
  switch (p.op) {
    // The query language's comparisons, as in every other filter: a stored
    // text never equals or orders against a number.
    case ir::PropOp::Eq:
    case ir::PropOp::Ne: {
      auto r = rhs("binary op requires rhs");
      if (!r) return make_err(std::move(r).error());
      return p.op == ir::PropOp::Eq ? sql_equals(L, *r) : sql_not_equals(L, *r);
    }
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: {
      auto r = rhs("binary op requires rhs");
      if (!r) return make_err(std::move(r).error());
      static constexpr const char* kOps[] = {"<", "<=", ">", ">="};
      // The index is the operator's distance from Lt: Gt is two further on and selects ">". Lt,
      // Lte, Gt and Gte must therefore stay adjacent and in this order in PropOp.
      auto c = sql_ordered_comparison(L, kOps[static_cast<size_t>(p.op) - static_cast<size_t>(ir::PropOp::Lt)], *r);
      if (!c) return make_err(EngineError::internal(std::move(c).error()));
      return std::move(c).value();
    }
    case ir::PropOp::In: {
      if (!p.rhs) return make_err(EngineError::internal("IN requires rhs list"));
      const auto* c = std::get_if<O::Const>(&p.rhs->v);
      // Only a constant list can be written as SQL text here; a list that varies by row is
      // refused.
      if (!c) return make_err(EngineError::internal("Global IN: non-const RHS (prop/rowfield/bind/expr) not supported"));
      // IN null is unknown for every row.
      if (std::holds_alternative<NullV>(c->value)) return std::string("NULL");
      auto list = local_in_list_sql(c->value);
      if (!list) return make_err(std::move(list).error());
      return fmt::format("{} IN {}", L, *list);
    }
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains: {
      auto r = rhs("string predicate requires rhs");
      if (!r) return make_err(std::move(r).error());
      const auto kind = p.op == ir::PropOp::StartsWith ? SqlStringPredicate::StartsWith
                        : p.op == ir::PropOp::EndsWith ? SqlStringPredicate::EndsWith
                                                       : SqlStringPredicate::Contains;
      return sql_string_predicate(L, kind, *r);
    }
    case ir::PropOp::IsNull: return fmt::format("{} IS NULL", L);
    case ir::PropOp::IsNotNull: return fmt::format("{} IS NOT NULL", L);
    // The parentheses keep a compound left side together under the null test.
    case ir::PropOp::Exists: return fmt::format("({}) IS NOT NULL", L);
    case ir::PropOp::NotExists: return fmt::format("({}) IS NULL", L);
  }
  // Reached only with a value outside the enumerators handled above, as each case returns.
  return make_err(EngineError::internal("global_pred_sql: unknown operator"));
}

SqlResult global_pred_sql(const F& f, const GlobalExprScope& s) {
  if (const auto* p = f.as<F::Pred>())
    return resolved_predicate_sql(
        p->pred, [&](const O& o) { return global_access_expr(o, s); },
        [&](const O::Label& l) -> SqlResult {
          auto i = s.node_position(l.var);
          if (!i)
            return make_err(
                EngineError::internal(fmt::format("global_pred_sql: Label(var={}, ...) but var not in node_ids", l.var)));
          // The node's position, not its slot, selects the table alias whose node_id is tested.
          return sql_node_has_label(s.node_aliases->alias_for_index(*i) + ".node_id", l.label);
        });
  if (const auto* ep = f.as<F::ExistsPattern>()) {
    // A pattern anchored at its far end, whose start is a node of the read,
    // is the set of the nodes it starts at, read once from that end (a
    // read takes it only where that node is a scan of a label:
    // one_select_decline_reason). A node of a MATCH is never null, so the
    // test is 1 or 0.
    if (auto set = pattern_start_set_sql_by_names(*ep->pattern))
      if (auto i = s.node_position(set->first))
        return fmt::format("{}.node_id IN (\n{}\n)", s.node_aliases->alias_for_index(*i), set->second);
    // Any other pattern predicate of a plain read is answered by the staged
    // pipeline until the read path writes it itself.
    return make_err(not_supported_yet("pattern predicates in a read WHERE"));
  }
  if (f.is<F::ExistsSubquery>())
    return make_err(
        EngineError::internal("full EXISTS subqueries must be routed to staged semi-apply before read SQL emission"));
  if (const auto* a = f.as<F::And>()) return connective_sql(a->items, " AND ", s);
  if (const auto* o = f.as<F::Or>()) return connective_sql(o->items, " OR ", s);
  // The other kinds have returned by now, so this must be a Not; a new filter kind needs its own
  // branch above, or the pointer here would be null.
  auto inner = global_pred_sql(*f.as<F::Not>()->item, s);
  if (!inner) return make_err(std::move(inner).error());
  // Without this check an inner filter with no condition would become "NOT ()", which is not valid
  // SQL.
  if (inner->empty()) return std::string();
  return negated(*inner);
}

}  // namespace dalq
