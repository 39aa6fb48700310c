#include "core/engine/projection_columns.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/lower/item_names.h"
#include "core/engine/lower/projection.h"
#include "ql/analyzer/expr_children.h"

namespace dalq {

namespace {

// The names in scope between two clauses: graph variables (nodes,
// relationships, paths) and carried values in the order they came in.
struct StarScope {
  std::set<std::string> graph;
  std::vector<std::string> values;
  std::set<std::string> value_set;

  bool has(const std::string& n) const { return graph.count(n) > 0 || value_set.count(n) > 0; }
  // A name keeps the kind it came in with.
  void bind(const std::string& n) {
    if (!n.empty() && !has(n)) graph.insert(n);
  }
  void carry(const std::string& n) {
    if (n.empty() || has(n)) return;
    values.push_back(n);
    value_set.insert(n);
  }
  void bind(const PathPattern& p) {
    if (p.var) bind(*p.var);
    for (const auto& el : p.elements) {
      const auto& var = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                                : std::get<RelationPattern>(el).var;
      if (var) bind(*var);
    }
  }

  // What `*` stands for: graph variables by name, then values as they came.
  std::vector<std::string> star() const {
    std::vector<std::string> out;
    for (const auto& n : graph)
      if (lower::is_user_column_name(n)) out.push_back(n);
    for (const auto& n : values)
      if (lower::is_user_column_name(n)) out.push_back(n);
    return out;
  }
};

bool is_star(const AnalyzedExpr& e) {
  const auto* v = std::get_if<VarE>(&e.v);
  return v != nullptr && v->name == "*";
}

// The column an item gives: its alias (written, or the text the analysis
// named it by), its variable, or the text the engine renders it as; none for
// an item no name is made for.
struct ColumnName {
  std::string name;
  const AnalyzedExpr* rendered = nullptr;  // the expression, when the engine rendered the name
};
std::optional<ColumnName> column_name(const AnalyzedExpr& e) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return ColumnName{a->name};
  if (const auto* v = std::get_if<VarE>(&e.v)) return ColumnName{v->name};
  if (auto r = lower::try_render_return_item_name(e)) return ColumnName{std::move(*r), &e};
  return std::nullopt;
}

// Two columns of one name are one name twice unless both names are the
// engine's renderings of different expressions (a rendering leaves parts
// out: "all(a list comprehension)"), which the statement did not name alike.
bool same_column(const ColumnName& a, const ColumnName& b) {
  if (a.name != b.name) return false;
  return a.rendered == nullptr || b.rendered == nullptr || *a.rendered == *b.rendered;
}

// The items with `*` written out. `had_star` tells whether the clause began
// with one.
Result<std::vector<AnalyzedExpr>, EngineError> expand(const std::vector<AnalyzedExpr>& items, const StarScope& scope,
                                                      bool is_with, bool& had_star) {
  had_star = !items.empty() && is_star(items.front());
  if (!had_star) return items;
  std::vector<AnalyzedExpr> out;
  for (const auto& n : scope.star()) out.push_back(make_var(n));
  if (out.empty() && items.size() == 1) {
    if (!is_with)
      return make_err(EngineError::invalid_query("RETURN * is not allowed when there are no variables in scope"));
    // Nothing to carry but the rows themselves.
    return items;
  }
  out.insert(out.end(), items.begin() + 1, items.end());
  return out;
}

Status<EngineError> check_column_names(const std::vector<AnalyzedExpr>& items, const char* clause) {
  std::map<std::string, std::vector<ColumnName>> seen;  // by name
  for (const auto& it : items) {
    if (is_star(it)) continue;
    auto name = column_name(it);
    if (!name) continue;
    auto& alike = seen[name->name];
    for (const auto& other : alike)
      if (same_column(other, *name))
        return make_err(EngineError::invalid_query(std::string(clause) + " has two columns named '" + name->name +
                                                   "'; give one of them another name with AS"));
    alike.push_back(std::move(*name));
  }
  return Unit{};
}

// The scope after a WITH: with `*`, everything before it too. A variable
// passed on, or renamed, keeps its kind; any other item is a value.
StarScope scope_after_with(const std::vector<AnalyzedExpr>& items, const StarScope& before, bool had_star) {
  StarScope out;
  if (had_star) out = before;
  for (const auto& it : items) {
    const AnalyzedExpr* inner = &it;
    std::string name;
    if (const auto* a = std::get_if<AliasE>(&it.v)) {
      name = a->name;
      inner = a->expr.get();
    } else if (const auto* v = std::get_if<VarE>(&it.v)) {
      name = v->name;
    } else {
      continue;
    }
    if (name == "*") continue;
    const auto* source = std::get_if<VarE>(&inner->v);
    if (source != nullptr && before.graph.count(source->name)) out.bind(name);
    else out.carry(name);
  }
  return out;
}

Status<EngineError> settle_clauses(ClauseList& clauses) {
  StarScope scope;
  for (auto& c : clauses) {
    Clause::Match* m = std::get_if<Clause::Match>(&c.v);
    if (auto* o = std::get_if<Clause::OptionalMatch>(&c.v)) m = &o->match_;
    if (auto* o = std::get_if<Clause::MandatoryMatch>(&c.v)) m = &o->match_;
    if (m != nullptr) {
      for (const auto& p : m->pattern) scope.bind(p);
    } else if (const auto* cr = std::get_if<Clause::Create>(&c.v)) {
      for (const auto& p : cr->patterns) scope.bind(p);
    } else if (const auto* mg = std::get_if<Clause::Merge>(&c.v)) {
      scope.bind(mg->pattern);
    } else if (const auto* u = std::get_if<Clause::Unwind>(&c.v)) {
      scope.carry(u->as_var);
    } else if (const auto* f = std::get_if<Clause::FulltextQueryNodes>(&c.v)) {
      scope.bind(f->node_var);
      scope.carry(f->score_var);
    } else if (const auto* v = std::get_if<Clause::VectorQueryNodes>(&c.v)) {
      scope.bind(v->node_var);
      scope.carry(v->score_var);
    } else if (auto* w = std::get_if<Clause::With>(&c.v)) {
      bool had_star = false;
      w->exprs = DALQ_TRY(expand(w->exprs, scope, true, had_star));
      DALQ_TRY(check_column_names(w->exprs, "WITH"));
      scope = scope_after_with(w->exprs, scope, had_star);
    } else if (auto* r = std::get_if<Clause::Return>(&c.v)) {
      bool had_star = false;
      r->exprs = DALQ_TRY(expand(r->exprs, scope, false, had_star));
      DALQ_TRY(check_column_names(r->exprs, "RETURN"));
    }
  }
  return Unit{};
}

}  // namespace

Status<EngineError> settle_projection_columns(AnalyzedStatement& st) {
  Status<EngineError> out = Unit{};
  for_each_statement_clauses(st, [&](ClauseList& clauses) {
    if (out.ok()) out = settle_clauses(clauses);
  });
  return out;
}

}  // namespace dalq
