// Expression forms written in terms of the others: map projections,
// reduce() and COUNT { }. Each is analysed into calls, maps and
// comprehensions the rest of the engine already takes, so no later pass
// needs a form of its own for them.
#include <algorithm>

#include "ql/analyzer/analyzer.h"

namespace dalq {

namespace {

InferredType int_type() { return inferred::Atomic{inferred::Integer{}}; }

AnalyzedExpr null_value() { return make_value(NullV{}); }

// A comprehension over null whose variable scopes `body`.
AnalyzedExpr scoping_comprehension(const std::string& var, AnalyzedExpr body) {
  return ListComprehensionE{ListComprehension{Iterator{var, ExprBox(null_value())}, std::nullopt,
                                              ExprBox(std::move(body))}};
}

}  // namespace

std::optional<std::string> AnalyzerContext::written(TokenSpan at) const {
  if (spans == nullptr || at.end <= at.start) return std::nullopt;
  const std::vector<SourceSpan>& s = spans->get();
  if (at.end > s.size()) return std::nullopt;
  const uint32_t from = s[at.start].byte_start, to = s[at.end - 1].byte_end;
  if (from >= to || to > text.size()) return std::nullopt;
  std::string out;
  bool blank = false;
  for (char ch : text.substr(from, to - from)) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

std::optional<ExistentialSubquery::PatternWhere> single_match_body(ClauseList& clauses) {
  if (clauses.size() != 1) return std::nullopt;
  auto* m = std::get_if<clause::Match>(&clauses.front().v);
  if (m == nullptr) return std::nullopt;
  ExistentialSubquery::PatternWhere pw;
  pw.patterns = std::move(m->pattern);
  if (m->where_) pw.where_ = ExprBox(std::move(*m->where_));
  return pw;
}

// n {.a, .*, b, c: expr}: the map of the listed entries (a later entry of a
// key replaces an earlier one), over all of n's properties when .* is
// written; null when n is null. Keys come out in the order every map of the
// engine has (ascending), not in the written one.
AResult<TypedExpr> analyze_map_projection(AnalyzerContext& c, const ParsedMapProjection& m,
                                          std::optional<TokenSpan> at) {
  const std::string& var = m.variable.text;
  c.resolve(var, m.variable.span);
  PropertyMap entries;
  bool all = false;
  for (const ParsedMapProjectionItem& item : m.items) {
    AnalyzedExpr value;
    switch (item.kind) {
      case MapProjectionItemKind::AllProperties:
        all = true;
        continue;
      case MapProjectionItemKind::Property:
        value = GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{ExprBox(make_var(var)), ExprBox(make_var(item.name.text))}}};
        break;
      case MapProjectionItemKind::Variable:
        c.resolve(item.name.text, item.name.span);
        value = make_var(item.name.text);
        break;
      case MapProjectionItemKind::Literal:
        value = DALQ_TRY(analyze_expression(c, **item.value)).expr;
        break;
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const PropertyEntry& e) { return e.key == item.name.text; }),
                  entries.end());
    entries.push_back(PropertyEntry{item.name.text, ExprBox(std::move(value))});
  }
  AnalyzedExpr map = MapE{std::move(entries)};
  if (all) {
    std::vector<AnalyzedExpr> args;
    args.push_back(make_var(var));
    args.push_back(std::move(map));
    map = FunctionE{kMapMerge, std::move(args), false};
  }
  CaseExpr::GCase g;
  g.when.push_back(When{ExprBox(ComparisonOpE{ComparisonOp{ComparisonOpKind::IsNull, ExprBox(make_var(var)), std::nullopt}}),
                        ExprBox(null_value())});
  g.else_ = ExprBox(std::move(map));
  return TypedExpr{inferred::Map{}, at, AnalyzedExpr(CaseE{CaseExpr{std::move(g)}})};
}

AResult<TypedExpr> analyze_reduce(AnalyzerContext& c, const ParsedReduce& r, std::optional<TokenSpan> at) {
  AnalyzedExpr init = DALQ_TRY(analyze_expression(c, *r.init)).expr;
  AnalyzedExpr list = DALQ_TRY(analyze_expression(c, *r.list)).expr;
  AnalyzedExpr step;
  {
    ScopeGuard scope(c);
    c.declare(r.accumulator.text, r.accumulator.span, inferred::Dyn{});
    if (r.variable.text != r.accumulator.text) c.declare(r.variable.text, r.variable.span, inferred::Dyn{});
    step = DALQ_TRY(analyze_expression(c, *r.step)).expr;
  }
  std::vector<AnalyzedExpr> args;
  args.push_back(std::move(init));
  args.push_back(std::move(list));
  args.push_back(scoping_comprehension(r.accumulator.text, scoping_comprehension(r.variable.text, std::move(step))));
  return TypedExpr{inferred::Dyn{}, at, AnalyzedExpr(FunctionE{kReduce, std::move(args), false})};
}

// COUNT { pattern WHERE ... } and COUNT { MATCH pattern WHERE ... } count the
// pattern's matches as size([pattern WHERE ... | 1]) does.
AResult<TypedExpr> analyze_count_subquery(AnalyzerContext& c, const ParsedCountSubquery& x,
                                          std::optional<TokenSpan> at) {
  ScopeGuard scope(c);
  std::vector<PathPattern> patterns;
  OptExprBox where;
  if (const auto* p = std::get_if<ParsedExistsPattern>(&x.value)) {
    for (const auto& pp : p->pattern) patterns.push_back(DALQ_TRY(analyze_path_pattern(c, pp)));
    if (p->where) where = ExprBox(DALQ_TRY(analyze_expression(c, **p->where)).expr);
  } else {
    const ParsedRegularQuery& q = *std::get<ParsedExistsQuery>(x.value).query;
    if (!q.unions.empty()) return not_supported_yet("UNION inside COUNT { }", q.span);
    ClauseList clauses = DALQ_TRY(analyze_single_query(c, q.first));
    auto body = single_match_body(clauses);
    if (!body) return not_supported_yet("COUNT { } of anything but one MATCH (with its WHERE)", q.span);
    patterns = std::move(body->patterns);
    where = std::move(body->where_);
  }
  if (patterns.size() != 1) return not_supported_yet("COUNT { } of several patterns", x.span);
  PatternComprehension pc;
  pc.var_assign = patterns.front().var;
  pc.pattern = std::move(patterns.front());
  pc.where_ = std::move(where);
  pc.expr = ExprBox(make_value(IntV{1}));
  std::vector<AnalyzedExpr> args;
  args.emplace_back(PatternComprehensionE{std::move(pc)});
  return TypedExpr{int_type(), at, AnalyzedExpr(FunctionE{"size", std::move(args), false})};
}

}  // namespace dalq
