// Helpers shared by the front-end tests: run a text through the whole
// pipeline and pick the pieces out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_entry.h"

namespace dalq::test {

inline std::vector<AnalyzedStatement> analyze_ok(const std::string& text) {
  auto r = ql_parse_query(text);
  if (!r.ok()) {
    ADD_FAILURE() << "parse of [" << text << "] failed:\n" << r.error();
    return {};
  }
  return std::move(*r);
}

inline std::string analyze_err(const std::string& text) {
  auto r = ql_parse_query(text);
  if (r.ok()) {
    ADD_FAILURE() << "parse of [" << text << "] succeeded";
    return "";
  }
  return r.error();
}

// The first line of a rendered error: "Error: " and the message.
inline std::string first_message(const std::string& text) {
  std::string e = analyze_err(text);
  return e.substr(0, e.find('\n'));
}

// The clause list of a single-query text.
inline ClauseList clauses_of(const std::string& text) {
  auto s = analyze_ok(text);
  if (s.size() != 1 || !std::holds_alternative<statement::Query>(s[0].v)) {
    ADD_FAILURE() << "not one query: " << text;
    return {};
  }
  return std::get<statement::Query>(s[0].v).clauses;
}

// The i-th projected expression of the final RETURN of a query.
inline AnalyzedExpr analyzed_return_item(const std::string& text, size_t i = 0) {
  ClauseList cl = clauses_of(text);
  if (cl.empty() || !std::holds_alternative<clause::Return>(cl.back().v)) {
    ADD_FAILURE() << "no RETURN: " << text;
    return {};
  }
  const auto& r = std::get<clause::Return>(cl.back().v);
  if (i >= r.exprs.size()) {
    ADD_FAILURE() << "no item " << i << ": " << text;
    return {};
  }
  return r.exprs[i];
}

inline AnalyzedExpr ival(int64_t v) { return make_value(IntV{v}); }
inline AnalyzedExpr var(const char* n) { return make_var(n); }
inline AnalyzedExpr cmp(ComparisonOpKind k, AnalyzedExpr a, AnalyzedExpr b) {
  return ComparisonOpE{ComparisonOp{k, ExprBox(std::move(a)), ExprBox(std::move(b))}};
}
inline AnalyzedExpr boolop(BooleanOpKind k, AnalyzedExpr a, std::optional<AnalyzedExpr> b) {
  OptExprBox rb;
  if (b) rb = ExprBox(std::move(*b));
  return BooleanOpE{BooleanOp{k, ExprBox(std::move(a)), std::move(rb)}};
}
inline AnalyzedExpr arith(ArithmeticOpKind k, AnalyzedExpr a, AnalyzedExpr b) {
  return ArithmeticE{ArithmeticOp{k, ExprBox(std::move(a)), ExprBox(std::move(b))}};
}

}  // namespace dalq::test
