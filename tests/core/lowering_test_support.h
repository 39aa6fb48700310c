// Shared helpers of the lowering tests: parse a text with the front end and
// pick out its clauses.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_entry.h"

namespace dalq::lowering_test {

// The single statement of text; fails the test when it does not parse.
inline AnalyzedStatement parse_one(const std::string& text) {
  auto r = ql_parse_query(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok() || r->size() != 1) return {};
  return std::move((*r)[0]);
}

// The clauses of the single query in text; fails the test when it does not parse.
inline ClauseList parse_clauses(const std::string& text) {
  auto r = ql_parse_query(text);
  if (!r.ok()) {
    ADD_FAILURE() << "parse failed: " << r.error();
    return {};
  }
  const auto* q = std::get_if<AnalyzedStatement::Query>(&r->at(0).v);
  if (!q) {
    ADD_FAILURE() << "not a query: " << text;
    return {};
  }
  return q->clauses;
}

// The WHERE expression of the first MATCH with one in "<clauses> RETURN 1".
inline AnalyzedExpr where_of(const std::string& match_and_where) {
  ClauseList cs = parse_clauses(match_and_where + " RETURN 1");
  if (cs.empty()) return AnalyzedExpr{};
  for (const auto& c : cs) {
    const auto* m = std::get_if<Clause::Match>(&c.v);
    if (m && m->where_) return *m->where_;
  }
  ADD_FAILURE() << "no WHERE in " << match_and_where;
  return AnalyzedExpr{};
}

// The single item of "RETURN <expr>" (an alias kept when written), after the
// given prefix clauses.
inline AnalyzedExpr return_item(const std::string& text) {
  ClauseList cs = parse_clauses(text);
  if (cs.empty()) return AnalyzedExpr{};
  const auto* r = std::get_if<Clause::Return>(&cs.back().v);
  if (!r || r->exprs.empty()) {
    ADD_FAILURE() << "no RETURN item in " << text;
    return AnalyzedExpr{};
  }
  return r->exprs[0];
}

}  // namespace dalq::lowering_test
