// The analyzer: turns parse-tree statements into analysed statements.
// `ql_analyze_statement` is the entry the parse pipeline calls; the other
// declarations are the analyzer's own parts (expressions, clauses and
// patterns, commands), shared between its source files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql/analyzer/analysis_errors.h"
#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_tree.h"
#include "ql/token.h"
#include "types/result.h"

namespace dalq {

// Analyses one parsed statement on a fresh context: the analysed statement
// with its notes, the statement's reports, or an internal fault.
StatementOutcome ql_analyze_statement(const ParsedStatement& stmt, std::string_view text,
                                      const TokenSpans& spans);

struct VariableInfo {
  InferredType type;
  std::optional<TokenSpan> defined_at;
  std::vector<std::optional<TokenSpan>> uses;
};

// Per statement: the errors raised so far and the variable scope.
struct AnalyzerContext {
  std::vector<AnalysisError> errors;
  std::map<std::string, VariableInfo> scope;
  bool made_parameter = false;  // a parameter reference was analysed
  int exists_depth = 0;         // inside EXISTS { } bodies
  int subquery_depth = 0;       // inside CALL { } and FOREACH bodies
  // The statement's text, for what is named as written.
  std::string_view text;
  const TokenSpans* spans = nullptr;

  void source(std::string_view t, const TokenSpans& s) {
    text = t;
    spans = &s;
  }
  // The text of a span of tokens with each run of white space as one blank;
  // none without the text.
  std::optional<std::string> written(TokenSpan at) const;
  // Per CALL { } or FOREACH body under analysis, innermost last: what the
  // bodies nested in it do (flags of subquery_analysis.cpp).
  std::vector<unsigned> body_shapes;

  void raise(AnalysisError e) { errors.push_back(std::move(e)); }
  void raise(AnalysisErrorKind k, std::optional<TokenSpan> at) {
    AnalysisError e;
    e.kind = k;
    e.span = at;
    errors.push_back(std::move(e));
  }
  // A name already in scope raises IllegallyShadowing and keeps the old entry.
  void declare(const std::string& name, std::optional<TokenSpan> at, InferredType type);
  // Unknown names raise NoSuchVariable and give Dyn.
  InferredType resolve(const std::string& name, std::optional<TokenSpan> at);
  void mismatch(std::vector<InferredType> expected, InferredType found,
                std::optional<TokenSpan> at);
};

// Nested scope: names declared inside are dropped on leaving.
class ScopeGuard {
 public:
  explicit ScopeGuard(AnalyzerContext& c) : c_(c), saved_(c.scope) {}
  ~ScopeGuard() { c_.scope = std::move(saved_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  AnalyzerContext& c_;
  std::map<std::string, VariableInfo> saved_;
};

struct TypedExpr {
  InferredType type;
  std::optional<TokenSpan> span;  // of the syntax expression, for positions
  AnalyzedExpr expr;
};

template <class T>
using AResult = Result<T, AnalysisStop>;

inline Err<AnalysisStop> conversion_stop(ConversionErrorKind k,
                                         std::optional<TokenSpan> at = std::nullopt) {
  return make_err(AnalysisStop{ConversionError{k, at, {}}});
}
// A statement refused with its own message, at the construct it is about.
inline Err<AnalysisStop> refusal_stop(std::string message, std::optional<TokenSpan> at) {
  return make_err(AnalysisStop{ConversionError{ConversionErrorKind::NotSupportedYet, at, std::move(message)}});
}

// A construct the engine does not run: "<construct> is not supported yet",
// pointed at where it is written.
inline Err<AnalysisStop> not_supported_yet(std::string construct, std::optional<TokenSpan> at) {
  return refusal_stop(std::move(construct) + " is not supported yet", at);
}

// Expressions.
AResult<TypedExpr> analyze_expression(AnalyzerContext& c, const ParsedExpr& e);
// Map projections, reduce() and COUNT { } (expr_forms.cpp).
AResult<TypedExpr> analyze_map_projection(AnalyzerContext& c, const ParsedMapProjection& m,
                                          std::optional<TokenSpan> at);
AResult<TypedExpr> analyze_reduce(AnalyzerContext& c, const ParsedReduce& r, std::optional<TokenSpan> at);
AResult<TypedExpr> analyze_count_subquery(AnalyzerContext& c, const ParsedCountSubquery& x,
                                          std::optional<TokenSpan> at);
// The body of a subquery that is one MATCH (no RETURN) as the pattern form of
// EXISTS: its patterns and WHERE, taken out of the clauses; none otherwise.
std::optional<ExistentialSubquery::PatternWhere> single_match_body(ClauseList& clauses);
AResult<TypedExpr> convert_expression(AnalyzerContext& c, const ParsedAtom& a);
AResult<PropertyMap> analyze_map_entries(AnalyzerContext& c,
                                         const std::vector<ParsedMapEntry>& entries);

// Queries, clauses, patterns.
AResult<ClauseList> analyze_query(AnalyzerContext& c, const ParsedQuery& q);
AResult<ClauseList> analyze_regular_query(AnalyzerContext& c, const ParsedRegularQuery& q);
AResult<ClauseList> analyze_single_query(AnalyzerContext& c, const ParsedSingleQuery& q);
// `shortest_allowed`: a MATCH, the one reader of shortestPath(...) and
// allShortestPaths(...).
AResult<PathPattern> analyze_path_pattern(AnalyzerContext& c, const ParsedPathPattern& p,
                                          bool shortest_allowed = false);
// Pattern of a predicate or comprehension: a node and at least one link.
// `resolve_nodes`: pattern comprehensions resolve known node variables
// instead of declaring them.
AResult<PathPattern> analyze_relationships_pattern(AnalyzerContext& c,
                                                   const ParsedRelationshipsPattern& p,
                                                   std::optional<std::string> path_var,
                                                   bool resolve_nodes);
AResult<Unit> analyze_updating_clause(AnalyzerContext& c, const ParsedUpdatingClause& u,
                                      ClauseList& out);
// FOREACH and CALL { } (subquery_analysis.cpp). `first_clause`: the CALL is
// the first clause of the statement's query.
AResult<Clause> analyze_foreach(AnalyzerContext& c, const ParsedForeach& f);
AResult<Clause> analyze_call_subquery(AnalyzerContext& c, const ParsedCallSubquery& call,
                                      bool first_clause);
AResult<clause::Return> analyze_projection(AnalyzerContext& c, const ParsedProjection& p,
                                           bool name_columns);

// Commands.
command::VectorIndexOptions parse_vector_index_options(const std::vector<OptionEntry>& options,
                                                       AnalyzerContext& c);
StatementOutcome analyze_command(const ParsedCommand& cmd, std::string_view text,
                                 const TokenSpans& spans);

}  // namespace dalq
