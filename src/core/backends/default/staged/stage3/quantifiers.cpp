/*
 * Writes a list quantifier as a CASE over EXISTS or COUNT subqueries that walk the list with
 * json_each. The first overload does the work with lowerings supplied by the caller, and the
 * second calls it with the Stage 3 expression lowering. The list is lowered under the outer
 * columns, the filter and predicate under a copy that also knows the iterator. The order of the
 * CASE arms carries the three-valued logic.
 */
#include "core/backends/default/staged/stage3/quantifiers.h"

#include <fmt/format.h>

#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/names.h"

namespace dalq::staged {

Result<std::string, EngineError> stage3_list_quantifier_sql(const Stage3ColumnMap& cols,
                                                            const Stage3ValueLowering& lower,
                                                            const Stage3ValueLowering& lower_inside,
                                                            const std::string& iterator, const ir::ResExpr& list,
                                                            const ir::ResExpr* filter, const ir::ResExpr* predicate,
                                                            std::uint8_t kind) {
  // The list is written twice (a null list makes every quantifier null),
  // not named once by a subquery: SQLite's parser meets each subquery as
  // several levels of nesting, and a release built with a shallow parser
  // stack fails a statement that nests a few quantifiers.
  const std::string l = DALQ_TRY(lower(cols, list));
  const std::string source = stage3_comprehension_source_sql(l);
  // The alias is built from the iterator, so nested quantifiers with different iterators do not
  // share one.
  const std::string alias = quote_ident_normalized("lc_" + iterator);
  const std::string element = sql_json_each_element_value(alias);
  // The iterator is seen only inside the walk over the elements.
  Stage3ColumnMap inner = cols;
  // The copy leaves the caller's map untouched, and the assignment hides an outer column of the
  // same name while the elements are walked.
  inner[iterator] = element;
  inner[iterator + "__value"] = element;
  const std::string p = predicate ? DALQ_TRY(lower_inside(inner, *predicate)) : element;
  const std::string truth = stage3_truth_sql(p);
  // An element is kept only when the filter is exactly true; a null filter drops it.
  const std::string keep =
      filter ? fmt::format("({}) = 1", stage3_truth_sql(DALQ_TRY(lower_inside(inner, *filter)))) : std::string("1");
  const std::string from = fmt::format("json_each({}) AS {}", source, alias);
  auto exists = [&](std::string_view test) {
    return fmt::format("EXISTS (SELECT 1 FROM {} WHERE ({}) AND ({}) {})", from, keep, truth, test);
  };
  const std::string null_exists = exists("IS NULL");
  std::string body;
  switch (kind) {
    case static_cast<std::uint8_t>(ListQuantifier::All):
      // One false element decides the answer even beside nulls, so it is tested first: [false,
      // null] is X'00', [true, null] is NULL, and an empty list reaches ELSE and is X'01'.
      body = fmt::format(
          "(CASE\n                WHEN {0} THEN {1}\n                WHEN {2} THEN NULL\n                ELSE {3}\n  "
          "             END)",
          exists("= 0"), "X'00'", null_exists, "X'01'");
      break;
    case static_cast<std::uint8_t>(ListQuantifier::Any):
      // The mirror case: one true element decides, and an empty list is X'00'.
      body = fmt::format(
          "(CASE\n                WHEN {0} THEN {1}\n                WHEN {2} THEN NULL\n                ELSE {3}\n  "
          "             END)",
          exists("= 1"), "X'01'", null_exists, "X'00'");
      break;
    default: {
      // Two true elements settle the answer whatever the nulls are, so that test comes before the
      // null test. [true, true, null] is X'00', while [true, null] is NULL because the null might
      // be a second match; no match at all is X'00'.
      const std::string count = fmt::format("(SELECT COUNT(*) FROM {} WHERE ({}) AND ({}) = 1)", from, keep, truth);
      body = fmt::format(
          "(CASE\n                WHEN {0} > 1 THEN {1}\n                WHEN {2} THEN NULL\n                WHEN {0} = "
          "1 THEN {3}\n                ELSE {1}\n               END)",
          count, "X'00'", null_exists, "X'01'");
    }
  }
  // Without this outer test a null list would look like an empty one, and the All form would
  // return X'01'.
  return fmt::format("(CASE WHEN ({}) IS NULL THEN NULL ELSE {} END)", l, body);
}

Result<std::string, EngineError> stage3_list_quantifier_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols,
                                                            const std::string& iterator, const ir::ResExpr& list,
                                                            const ir::ResExpr* filter, const ir::ResExpr* predicate,
                                                            std::uint8_t kind) {
  // Both lambdas capture by reference, which holds because they are used only during this call.
  const Stage3ValueLowering lower = [&ctx](const Stage3ColumnMap& c, const ir::ResExpr& e) {
    return stage3_unwind_expr_sql(ctx, c, e);
  };
  const Stage3ValueLowering lower_inside = [&ctx, &iterator](const Stage3ColumnMap& c, const ir::ResExpr& e) {
    return stage3_unwind_expr_sql(ctx, c, e, {iterator});
  };
  return stage3_list_quantifier_sql(cols, lower, lower_inside, iterator, list, filter, predicate, kind);
}

}  // namespace dalq::staged
