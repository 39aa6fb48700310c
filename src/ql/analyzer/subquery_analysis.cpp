// FOREACH and CALL { } subqueries: their scopes (the FOREACH variable and
// what its body binds end at its closing parenthesis; a CALL body sees only
// what its leading WITH imports and gives back only what its RETURN names),
// and the shapes refused by name at the construct.
#include <fmt/format.h>

#include "ql/analyzer/analyzer.h"
#include "ql/analyzer/statement_depth.h"
#include "ql/parser/stack_guard.h"

namespace dalq {

namespace {

const AtomVariable* plain_variable(const ParsedExpr& e) {
  const auto* a = std::get_if<ParsedAtomExpr>(&e.node);
  return a ? std::get_if<AtomVariable>(&a->atom->value) : nullptr;
}

// The leading WITH of a body that only names outer variables imports them.
struct Imports {
  bool present = false;
  bool all = false;  // WITH *
  std::vector<SpannedName> names;
};

Imports importing_with(const ParsedSingleQuery& q) {
  Imports out;
  const auto* m = std::get_if<ParsedMultiPartQuery>(&q.value);
  if (!m) return out;
  const ParsedQueryPart& first = m->parts.front();
  if (!first.reading.empty() || !first.updating.empty()) return out;
  const ParsedProjection& p = first.with.projection;
  for (const auto& item : p.items) {
    const AtomVariable* v = plain_variable(item.expr);
    if (!v || (item.alias && item.alias->text != v->name.text)) return out;
    out.names.push_back(v->name);
  }
  out.all = p.star;
  out.present = true;
  return out;
}

const ParsedSinglePartQuery& final_part(const ParsedSingleQuery& q) {
  if (const auto* m = std::get_if<ParsedMultiPartQuery>(&q.value)) return m->final_part;
  return std::get<ParsedSinglePartQuery>(q.value);
}

// What a body does, its nested bodies included.
struct BodyShape {
  bool matches = false;  // MATCH, OPTIONAL MATCH or an index call
  bool writes = false;
};
enum : unsigned { kMatches = 1, kWrites = 2 };

// The body's own clauses; nested bodies have reported theirs already.
unsigned own_shape(const ClauseList& clauses) {
  unsigned s = 0;
  for (const Clause& c : clauses) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Clause::Match> || std::is_same_v<T, Clause::OptionalMatch> ||
                        std::is_same_v<T, Clause::MandatoryMatch> || std::is_same_v<T, Clause::FulltextQueryNodes> ||
                        std::is_same_v<T, Clause::VectorQueryNodes>) {
            s |= kMatches;
          } else if constexpr (std::is_same_v<T, Clause::Create> || std::is_same_v<T, Clause::Merge> ||
                               std::is_same_v<T, Clause::Set> || std::is_same_v<T, Clause::Delete> ||
                               std::is_same_v<T, Clause::DetachDelete>) {
            s |= kWrites;
          }
        },
        c.v);
  }
  return s;
}

// One body under analysis: the bodies nested in it add their shapes to its
// entry as they finish, and it adds its own to its parent's, so each level
// reads its clauses once however deep the nesting (a walk of the whole
// subtree at every level would take time and stack that grow with the
// square and the depth of the nesting).
class ShapeFrame {
 public:
  explicit ShapeFrame(AnalyzerContext& c) : c_(c) { c_.body_shapes.push_back(0); }
  ShapeFrame(const ShapeFrame&) = delete;
  ShapeFrame& operator=(const ShapeFrame&) = delete;
  ~ShapeFrame() {
    const unsigned mine = c_.body_shapes.back();
    c_.body_shapes.pop_back();
    if (!c_.body_shapes.empty()) c_.body_shapes.back() |= mine;
  }
  BodyShape settle(const ClauseList& clauses) {
    const unsigned s = c_.body_shapes.back() |= own_shape(clauses);
    return BodyShape{(s & kMatches) != 0, (s & kWrites) != 0};
  }

 private:
  AnalyzerContext& c_;
};

Err<AnalysisStop> too_deep(TokenSpan at) {
  return refusal_stop(fmt::format("CALL {{ }} and FOREACH bodies nest more than {0} levels deep; the limit is {0} levels",
                                  kMaxExpressionDepth),
                      at);
}

AResult<Clause> analyze_foreach_here(AnalyzerContext& c, const ParsedForeach& f) {
  if (c.exists_depth > 0) return refusal_stop("FOREACH cannot be used inside EXISTS { }", f.span);
  ShapeFrame frame(c);
  clause::Foreach out;
  out.var = f.variable.text;
  out.list = DALQ_TRY(analyze_expression(c, *f.list)).expr;
  ScopeGuard scope(c);
  c.declare(f.variable.text, f.variable.span, inferred::Dyn{});
  ++c.subquery_depth;
  for (const ParsedUpdatingClause& u : *f.body) {
    if (const auto* call = std::get_if<ParsedCallSubquery>(&u.value)) {
      --c.subquery_depth;
      return refusal_stop("CALL { } cannot be used inside FOREACH", call->span);
    }
    auto r = analyze_updating_clause(c, u, out.body.clauses);
    if (!r.ok()) {
      --c.subquery_depth;
      return make_err(std::move(r).error());
    }
  }
  --c.subquery_depth;
  frame.settle(out.body.clauses);
  return Clause(std::move(out));
}

// One branch of a body: analysed in a scope holding only what its leading
// WITH imports, that WITH dropped; its imports and its returned names.
struct BranchOut {
  clause::Body body;
  std::vector<std::string> imports;
  std::vector<std::string> returns;
  bool returns_rows = false;
};

AResult<BranchOut> analyze_call_branch(AnalyzerContext& c, const ParsedSingleQuery& q,
                                       const std::map<std::string, VariableInfo>& outer) {
  BranchOut out;
  const Imports imports = importing_with(q);
  {
    ScopeGuard scope(c);
    c.scope.clear();
    if (imports.all) {
      c.scope = outer;
      for (const auto& [name, info] : outer) out.imports.push_back(name);
    }
    for (const SpannedName& n : imports.names) {
      const auto found = outer.find(n.text);
      if (found == outer.end())
        return refusal_stop(fmt::format("Variable '{}' is not defined outside CALL {{ }}", n.text), n.span);
      c.scope.insert_or_assign(n.text, found->second);
      out.imports.push_back(n.text);
    }
    ++c.subquery_depth;
    auto r = analyze_single_query(c, q);
    --c.subquery_depth;
    out.body.clauses = DALQ_TRY(std::move(r));
  }
  // The importing WITH only opens the scope.
  if (imports.present) out.body.clauses.erase(out.body.clauses.begin());

  const ParsedSinglePartQuery& last = final_part(q);
  if (last.return_body) {
    out.returns_rows = true;
    const ParsedProjection& p = *last.return_body;
    if (p.star) return refusal_stop("RETURN * inside CALL { } is not supported yet", last.return_span);
    for (const ParsedProjectionItem& item : p.items) {
      const AtomVariable* v = plain_variable(item.expr);
      if (!item.alias && !v)
        return refusal_stop("An expression returned from CALL { } must be aliased (use AS)", item.span);
      const SpannedName& name = item.alias ? *item.alias : v->name;
      if (outer.count(name.text))
        return refusal_stop(
            fmt::format("Variable '{}' returned from CALL {{ }} is already declared outside it", name.text),
            name.span);
      out.returns.push_back(name.text);
    }
  }
  return out;
}

std::string name_list(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, ", "));
}

AResult<Clause> analyze_call_here(AnalyzerContext& c, const ParsedCallSubquery& call, bool first_clause) {
  if (c.exists_depth > 0) return refusal_stop("CALL { } cannot be used inside EXISTS { }", call.span);
  const ParsedRegularQuery& q = *call.query;

  ShapeFrame frame(c);
  clause::CallSubquery out;
  out.runs_once = first_clause && c.subquery_depth == 0;
  const std::map<std::string, VariableInfo> outer = c.scope;

  BranchOut first = DALQ_TRY(analyze_call_branch(c, q.first, outer));
  out.imports = first.imports;
  out.returns = first.returns;
  if (!q.unions.empty()) {
    // UNION: every branch imports its own variables and returns the same
    // names in the same order; UNION drops the rows repeated within one
    // run, UNION ALL keeps them.
    out.union_all = q.unions.front().all;
    out.branch_imports.push_back(first.imports);
    if (!first.returns_rows) return refusal_stop("UNION inside a CALL { } that returns nothing is not supported", q.span);
    ClauseList all_clauses = first.body.clauses;
    out.branches.push_back(std::move(first.body));
    for (const ParsedUnionPart& part : q.unions) {
      if (part.all != out.union_all)
        return refusal_stop("Mixing UNION and UNION ALL inside CALL { } is not supported", part.span);
      BranchOut b = DALQ_TRY(analyze_call_branch(c, part.query, outer));
      if (!b.returns_rows) return refusal_stop("UNION inside a CALL { } that returns nothing is not supported", part.span);
      if (b.returns != out.returns)
        return refusal_stop(fmt::format("DifferentColumnsInUnion: expected columns {}, got {}", name_list(out.returns),
                                        name_list(b.returns)),
                            part.span);
      out.branch_imports.push_back(b.imports);
      all_clauses.insert(all_clauses.end(), b.body.clauses.begin(), b.body.clauses.end());
      out.branches.push_back(std::move(b.body));
    }
    if (frame.settle(all_clauses).writes)
      return refusal_stop("UNION inside a CALL { } that writes is not supported yet", q.span);
  } else {
    const BodyShape shape = frame.settle(first.body.clauses);
    // Every incoming row runs the body; the rows of all runs are made
    // together (each numbered by its outer row, which pages them apart), so
    // what one run's reads would see of an earlier run's writes is not
    // kept apart.
    if (!out.runs_once && shape.matches && shape.writes)
      return refusal_stop(
          "CALL { } that both matches and writes is not supported yet unless it is the query's first clause",
          call.span);
    out.branches.push_back(std::move(first.body));
  }

  for (const std::string& r : out.returns) c.declare(r, std::nullopt, inferred::Dyn{});
  return Clause(std::move(out));
}

}  // namespace

// Bodies nest in bodies: each level runs on a guarded stack. Past the
// statement's nesting limit they are refused at once: the limit is checked
// on the whole statement after analysis, but analysing thousands of levels
// first would keep a copy of the scope at every level, which grows with the
// square of the depth.
AResult<Clause> analyze_foreach(AnalyzerContext& c, const ParsedForeach& f) {
  if (c.subquery_depth >= static_cast<int>(kMaxExpressionDepth)) return too_deep(f.span);
  return with_stack_guard([&] { return analyze_foreach_here(c, f); });
}

AResult<Clause> analyze_call_subquery(AnalyzerContext& c, const ParsedCallSubquery& call, bool first_clause) {
  if (c.subquery_depth >= static_cast<int>(kMaxExpressionDepth)) return too_deep(call.span);
  return with_stack_guard([&] { return analyze_call_here(c, call, first_clause); });
}

}  // namespace dalq
