/*
 * Lowers patterns that stand inside expressions: pattern predicates, EXISTS subqueries and pattern
 * comprehensions. Map values that are not constant are first moved into a WHERE; the elements are
 * then lowered, and that WHERE is lowered with the pattern's own names placed before the outer
 * ones. The caller's classifier tells which names the outer query holds as nodes or relationships,
 * and these are recorded as correlations, either on the element or, when just the WHERE reads
 * them, in `outer_refs`. An EXISTS body made of clauses is instead kept as clauses, with its
 * correlations gathered by a walk over the syntax tree.
 */
#include "core/engine/lower/pattern_predicates.h"

#include <functional>
#include <map>
#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/blocks.h"
#include "core/engine/lower/inline_property_values.h"
#include "core/engine/lower/match_lowering.h"
#include "ql/analyzer/expr_children.h"

namespace dalq::lower {

using ir::Box;
using ir::GraphVarKind;
using SF = ir::SymFilter;
using E = ir::SymExpr;
using PE = ir::IRPatternElemT<ir::SymVar>;

namespace {

const char* kind_name(GraphVarKind k) { return k == GraphVarKind::Node ? "Node" : "Edge"; }

// Names of other kinds give nothing, so carried values and unknown names are neither correlated
// nor checked for a kind clash.
std::optional<GraphVarKind> entity_graph_kind(NameKind k) {
  if (k == NameKind::Node) return GraphVarKind::Node;
  if (k == NameKind::Relationship) return GraphVarKind::Edge;
  return std::nullopt;
}

// The callers run `move_values` before this, so what arrives here is expected to fold; a value
// that does not is refused with the name of its property.
Result<std::vector<std::pair<std::string, PrimV>>, EngineError> literal_props(const std::optional<PropertyMap>& m) {
  std::vector<std::pair<std::string, PrimV>> out;
  if (!m) return out;
  for (const auto& pe : *m) {
    auto v = ir::fold_constant_expr(*pe.value);
    if (!v) return make_err(invalid("pattern predicate property '" + pe.key + "' must use a literal value for now"));
    out.emplace_back(pe.key, std::move(*v));
  }
  return out;
}

// Local aliases of one subquery pattern with their kinds, checked against the
// outer query.
Result<std::map<std::string, GraphVarKind>, EngineError> local_aliases(const PathPattern& p, const Classifier& outer,
                                                                      const char* what) {
  std::map<std::string, GraphVarKind> local;
  for (const auto& el : p.elements) {
    const std::optional<std::string>& var =
        std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var : std::get<RelationPattern>(el).var;
    if (!var) continue;
    GraphVarKind k = std::holds_alternative<NodePattern>(el) ? GraphVarKind::Node : GraphVarKind::Edge;
    // `emplace` keeps the first kind seen. Repeating a node, as in `(a)-->(b)-->(a)`, is fine,
    // while `(a)-[a]->()` fails because the second use is a relationship.
    auto [it, fresh] = local.emplace(*var, k);
    if (!fresh && it->second != k)
      return make_err(invalid(std::string(what) + " alias '" + *var + "' is used as both " + kind_name(it->second) +
                              " and " + kind_name(k)));
  }
  for (const auto& [alias, k] : local) {
    // An outer name that is neither node nor relationship yields no kind here, so the pattern may
    // use that name for an element of its own.
    auto ok = entity_graph_kind(outer(alias));
    if (ok && *ok != k)
      return make_err(invalid(std::string(what) + " alias '" + alias + "' is a " + kind_name(*ok) + ", expected " +
                              kind_name(k)));
  }
  return local;
}

// The variables an expression reads as nodes or relationships.
void graph_names(const ir::SymExpr& e, std::set<std::string>& out) {
  using E = ir::SymExpr;
  if (const auto* g = e.as<E::Graph>()) std::visit([&](const auto& x) { out.insert(x.var); }, g->g.v);
  else if (const auto* r = e.as<E::RuntimeNodeRef>()) out.insert(r->var);
  else if (const auto* r = e.as<E::RuntimeEdgeRef>()) out.insert(r->var);
  // Goes down into the children even after a match, since names can sit at any depth; the set
  // drops repeats.
  ir::for_each_expr_child(e, [&](const E& c) { graph_names(c, out); });
}

// The pattern's own WHERE (`where`, when any) lowered under the pattern's
// aliases first, then the outer query's names.
Status<EngineError> lower_inner_where(ir::IRExistsPatternT<ir::SymVar>& pat,
                                          const std::map<std::string, GraphVarKind>& local, const AnalyzedExpr& where,
                                          const Classifier& outer) {
  // The pattern's names win over the outer ones. Without this layer a variable that the pattern
  // introduces, including a generated one, would not be known as a node or relationship in its
  // WHERE.
  Classifier inner = [&](const std::string& n) {
    auto it = local.find(n);
    if (it != local.end()) return it->second == GraphVarKind::Node ? NameKind::Node : NameKind::Relationship;
    return outer(n);
  };
  SF f = DALQ_TRY(lower_where_filter(where, WhereRewriteContext{}, inner));
  pat.where_ = Box<SF>(std::move(f));
  // Nodes and relationships of the outer row that the WHERE reads but no
  // element names (`(b)-->({name: a.name})`) are correlated through the WHERE.
  std::set<std::string> read;
  // Runs on the filter just stored in the pattern and gathers the names behind property, label and
  // general expression operands.
  ir::for_each_filter_leaf(
      **pat.where_,
      [&](const ir::IROperandT<ir::SymVar>& o) {
        using O = ir::IROperandT<ir::SymVar>;
        if (const auto* p = std::get_if<O::Prop>(&o.v)) read.insert(p->var);
        else if (const auto* l = std::get_if<O::Label>(&o.v)) read.insert(l->var);
        else if (const auto* x = std::get_if<O::Expr>(&o.v)) graph_names(*x->expr, read);
      },
      [](const ir::IRExistsPatternT<ir::SymVar>&) {});
  // For `(b)-->({name: a.name})` the moved condition reads a generated element name and a. The
  // generated name is local and skipped; a is a node of the outer query and is added to
  // `outer_refs`. Names from the pattern's own elements are left out because their correlation
  // already sits on the element.
  for (const auto& n : read) {
    if (local.count(n)) continue;
    if (auto k = entity_graph_kind(outer(n))) pat.outer_refs.push_back(ir::IRPatternCorrelationT<ir::SymVar>{n, *k, n});
  }
  return Unit{};
}

// Elements lowered as they are written, and the outer variables they
// correlate.
Result<std::pair<ir::IRExistsPatternT<ir::SymVar>, NameSet>, EngineError> lower_elements(
    const std::vector<PatternElement>& elements, const Classifier& classify);

// Non-constant map values become conditions of the pattern's own WHERE; the
// elements without a variable that need one get a name neither the pattern
// nor the outer query uses.
struct MovedPattern {
  // Owns the rewritten elements and condition. Callers keep pointers or references into it, so it
  // must outlive their lowering.
  std::vector<PatternElement> elements;
  std::optional<AnalyzedExpr> where;
};
// Returns nothing when no value had to move, and the caller then goes on with the original
// elements. Otherwise `where` is set, even if the pattern was written without one.
std::optional<MovedPattern> move_values(const std::vector<PatternElement>& elements, const AnalyzedExpr* where,
                                        const Classifier& outer) {
  std::set<std::string> taken;
  for (const auto& el : elements) {
    const auto& v = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                            : std::get<RelationPattern>(el).var;
    if (v) taken.insert(*v);
  }
  std::size_t next = 0;
  // The counter rises on every try, so a name is not handed out twice and need not be added to
  // `taken`. If `__inline_p0` is already used by the pattern or the outer query, the first name
  // given is `__inline_p1`.
  auto fresh = [&]() {
    for (;;) {
      std::string n = "__inline_p" + std::to_string(next++);
      if (!taken.count(n) && outer(n) == NameKind::Other) return n;
    }
  };
  auto moved = move_pattern_values_to_where(elements, fresh);
  if (!moved) return std::nullopt;
  MovedPattern out{std::move(moved->elements), std::move(moved->condition)};
  // The written WHERE and the moved conditions must both hold. For `(b {k: x.k})` with WHERE b.n >
  // 1, the result requires b.n > 1 and the equality on k.
  if (where) out.where = and_of(*where, std::move(*out.where));
  return out;
}

// Pattern with its WHERE lowered under the pattern's own aliases first.
Result<ir::IRExistsPatternT<ir::SymVar>, EngineError> pattern_with_where(const PathPattern& p, const OptExprBox& where,
                                                                        const Classifier& outer, const char* what) {
  if (p.var) return make_err(invalid(std::string(what) + " path variables are not supported yet"));
  const AnalyzedExpr* w = where && where->get() ? where->get() : nullptr;
  // Declared at this level because `pp` and `w` may point into it, or into `moved_pattern`, until
  // the function returns.
  auto moved = move_values(p.elements, w, outer);
  PathPattern moved_pattern;
  const PathPattern* pp = &p;
  if (moved) {
    moved_pattern.elements = std::move(moved->elements);
    pp = &moved_pattern;
    w = &*moved->where;
  }
  // Taken from the rewritten pattern, not from `p`, so that generated names count as local when
  // the WHERE is lowered.
  auto local = DALQ_TRY(local_aliases(*pp, outer, what));
  // The set of correlated names is dropped here; the same information stays on the elements of the
  // pattern.
  auto pat = DALQ_TRY(lower_elements(pp->elements, outer)).first;
  if (w) DALQ_TRY(lower_inner_where(pat, local, *w, outer));
  return pat;
}

// Walks an analyzed clause body and notes the names that the outer classifier knows as nodes or
// relationships. It keeps no scopes of its own: such a name counts wherever the walk meets it as a
// variable. `found` holds one entry per name, in name order.
struct CorrelationCollector {
  const Classifier& cl;
  std::map<std::string, GraphVarKind> found;

  void name(const std::string& n) {
    if (auto k = entity_graph_kind(cl(n))) found.emplace(n, *k);
  }
  // Empty boxes are skipped, so optional parts such as a CASE without ELSE need no test at the
  // place of use.
  void box(const ExprBox& b) {
    if (b.get()) expr(*b);
  }
  void opt(const OptExprBox& b) {
    if (b) box(*b);
  }
  void opt_expr(const std::optional<AnalyzedExpr>& e) {
    if (e) expr(*e);
  }
  void props(const std::optional<PropertyMap>& m) {
    if (m)
      for (const auto& pe : *m) box(pe.value);
  }
  // An element's variable counts when the outer kind agrees with the element's own: a node element
  // named like an outer relationship adds nothing and raises no error here. Property values and
  // the bounds of a variable-length range are walked as expressions.
  void pattern(const PathPattern& p) {
    for (const auto& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (n->var && cl(*n->var) == NameKind::Node) found.emplace(*n->var, GraphVarKind::Node);
        props(n->properties);
      } else {
        const auto& r = std::get<RelationPattern>(el);
        if (r.var && cl(*r.var) == NameKind::Relationship) found.emplace(*r.var, GraphVarKind::Edge);
        props(r.properties);
        if (r.range) {
          opt(r.range->start);
          opt(r.range->end);
        }
      }
    }
  }
  // Sends each expression kind to its operands. A kind without a branch is passed over in silence,
  // so a new kind that holds subexpressions needs a branch, or outer names inside it would go
  // missing from the correlations.
  void expr(const AnalyzedExpr& e) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, VarE>) name(x.name);
          else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
            box(x.op.left);
            box(x.op.right);
          } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                               std::is_same_v<T, ArithmeticE>) {
            box(x.op.left);
            opt(x.op.right);
          } else if constexpr (std::is_same_v<T, ListE>) {
            for (const auto& i : x.items) expr(i);
          } else if constexpr (std::is_same_v<T, FunctionE>) {
            for (const auto& i : x.args) expr(i);
          } else if constexpr (std::is_same_v<T, MapE>) {
            for (const auto& pe : x.entries) box(pe.value);
          } else if constexpr (std::is_same_v<T, AliasE>) {
            box(x.expr);
          } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
            // The list, the condition and the transform are walked; the name that the iterator
            // introduces is not itself reported.
            box(x.comp.iterator.expression);
            opt(x.comp.condition);
            opt(x.comp.transform);
          } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
            pattern(x.comp.pattern);
            opt(x.comp.where_);
            box(x.comp.expr);
          } else if constexpr (std::is_same_v<T, CaseE>) {
            // The simple form has a test expression that the general form lacks; both go through
            // their branches in order and then the ELSE.
            if (const auto* s = std::get_if<CaseExpr::SCase>(&x.expr.c)) {
              box(s->test);
              for (const auto& w : s->when) {
                box(w.predicate_or_value);
                box(w.result);
              }
              box(s->else_);
            } else {
              const auto& g = std::get<CaseExpr::GCase>(x.expr.c);
              for (const auto& w : g.when) {
                box(w.predicate_or_value);
                box(w.result);
              }
              box(g.else_);
            }
          } else if constexpr (std::is_same_v<T, GeneralOpE>) {
            std::visit(
                [&](const auto& op) {
                  using U = std::decay_t<decltype(op)>;
                  if constexpr (std::is_same_v<U, GeneralOp::PropertyAccess>) box(op.base);
                  else if constexpr (std::is_same_v<U, GeneralOp::ListAccess>) {
                    box(op.list);
                    box(op.index);
                  } else if constexpr (std::is_same_v<U, GeneralOp::ListSlice>) {
                    box(op.list);
                    opt(op.range.start);
                    opt(op.range.end);
                  } else if constexpr (std::is_same_v<U, GeneralOp::PlusPrime>) {
                    box(op.left);
                    box(op.right);
                  } else if constexpr (std::is_same_v<U, GeneralOp::Assign> ||
                                       std::is_same_v<U, GeneralOp::PlusAssign>) {
                    box(op.target);
                    box(op.value);
                  } else {
                    // The remaining operators, such as adding or removing labels, have a single
                    // operand called `expr`. A new operator of another shape fails to compile here
                    // instead of being missed.
                    box(op.expr);
                  }
                },
                x.op.op);
          } else if constexpr (std::is_same_v<T, PatternPredicateE>) {
            pattern(x.pred.pattern);
          } else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) {
            // Nested EXISTS is followed in both of its forms, so an outer name used several levels
            // down still becomes a correlation of the outermost body.
            if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&x.sub.q)) {
              for (const auto& p : pw->patterns) pattern(p);
              opt(pw->where_);
            } else {
              clauses(std::get<ExistentialSubquery::RegularQuery>(x.sub.q).clauses);
            }
          }
        },
        e.v);
  }
  // Covers the expressions and patterns of each clause in the list. As with expressions, a clause
  // kind without a branch is skipped quietly and needs one if it can read outer names.
  void clauses(const ClauseList& cs) {
    for (const auto& c : cs) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            auto match = [&](const Clause::Match& m) {
              for (const auto& p : m.pattern) pattern(p);
              opt_expr(m.where_);
            };
            if constexpr (std::is_same_v<T, Clause::Match>) match(x);
            else if constexpr (std::is_same_v<T, Clause::OptionalMatch> || std::is_same_v<T, Clause::MandatoryMatch>)
              match(x.match_);
            else if constexpr (std::is_same_v<T, Clause::Create>) {
              for (const auto& p : x.patterns) pattern(p);
            } else if constexpr (std::is_same_v<T, Clause::Merge>) {
              pattern(x.pattern);
              for (const auto& i : x.on_create_set) expr(i);
              for (const auto& i : x.on_match_set) expr(i);
            } else if constexpr (std::is_same_v<T, Clause::Set>) {
              for (const auto& i : x.items) expr(i);
            } else if constexpr (std::is_same_v<T, Clause::With> || std::is_same_v<T, Clause::Return>) {
              // WITH and RETURN share the projection, ordering, skip and limit; the extra `if
              // constexpr` is needed because the WHERE is read for WITH alone.
              for (const auto& i : x.exprs) expr(i);
              if constexpr (std::is_same_v<T, Clause::With>) opt_expr(x.where_);
              for (const auto& o : x.order_by) expr(o.expr);
              opt_expr(x.skip);
              opt_expr(x.limit);
            } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
              expr(x.expr);
            } else if constexpr (std::is_same_v<T, Clause::Delete> || std::is_same_v<T, Clause::DetachDelete>) {
              for (const auto& i : x.exprs) expr(i);
            }
          },
          c.v);
    }
  }
};

}  // namespace

namespace {

// Completes the declaration above; reopening the unnamed namespace in the same source file names
// the same namespace. Each element keeps its own variable and, if the outer query holds that
// variable as a node or relationship, a correlation as well.
Result<std::pair<ir::IRExistsPatternT<ir::SymVar>, NameSet>, EngineError> lower_elements(
    const std::vector<PatternElement>& elements, const Classifier& classify) {
  if (elements.empty()) return make_err(invalid("pattern predicate must not be empty"));
  const char* alternate = "pattern predicate must alternate node and relationship elements";
  // A chain that starts and ends with a node has an odd count, such as 1, 3 or 5. The loop then
  // checks that even positions hold nodes and odd ones relationships.
  if (elements.size() % 2 == 0) return make_err(invalid(alternate));
  ir::IRExistsPatternT<ir::SymVar> pat;
  NameSet correlated;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    bool want_node = i % 2 == 0;
    if (want_node != std::holds_alternative<NodePattern>(elements[i])) return make_err(invalid(alternate));
    GraphVarKind k = want_node ? GraphVarKind::Node : GraphVarKind::Edge;
    const std::optional<std::string>& var =
        want_node ? std::get<NodePattern>(elements[i]).var : std::get<RelationPattern>(elements[i]).var;
    std::optional<ir::IRPatternCorrelationT<ir::SymVar>> corr;
    if (var) {
      // This check is needed in addition to `local_aliases`, because a predicate whose values were
      // not moved comes here without going through that function.
      if (auto outer = entity_graph_kind(classify(*var))) {
        if (*outer != k)
          return make_err(invalid("pattern predicate alias '" + *var + "' is a " + kind_name(*outer) + ", expected " +
                                  kind_name(k)));
        // The variable appears on both sides of the correlation, as the pattern reuses the outer
        // name unchanged.
        corr = ir::IRPatternCorrelationT<ir::SymVar>{*var, k, *var};
        correlated.insert(*var);
      }
    }
    if (want_node) {
      const auto& n = std::get<NodePattern>(elements[i]);
      pat.elements.push_back(PE{PE::Node{n.var, std::move(corr), n.labels, DALQ_TRY(literal_props(n.properties))}});
    } else {
      const auto& r = std::get<RelationPattern>(elements[i]);
      std::optional<ir::RangeSpec> range;
      // Stays empty for a relationship written without a range, which keeps it apart from a
      // variable-length one with explicit or open bounds.
      if (r.range) range = lower_hop_range(*r.range);
      pat.elements.push_back(PE{PE::Edge{r.var, std::move(corr), ir_direction_of(r.direction), r.type_, range,
                                         DALQ_TRY(literal_props(r.properties))}});
    }
  }
  return std::pair<ir::IRExistsPatternT<ir::SymVar>, NameSet>{std::move(pat), std::move(correlated)};
}

}  // namespace

// Lowers a predicate that has no WHERE of its own. The returned set names the outer variables that
// appear as elements; those read just by a moved map value are found in the pattern's
// `outer_refs`.
Result<std::pair<SF, NameSet>, EngineError> lower_pattern_predicate_sym(const std::vector<PatternElement>& elements,
                                                                       const Classifier& classify) {
  auto moved = move_values(elements, nullptr, classify);
  // Refers into `moved` when there was something to move, so `moved` has to stay alive and
  // unchanged until the elements are lowered.
  const std::vector<PatternElement>& els = moved ? moved->elements : elements;
  auto [pat, correlated] = DALQ_TRY(lower_elements(els, classify));
  // Without moved values there is no condition to lower, and the local aliases are not needed
  // either.
  if (moved) {
    PathPattern p;
    p.elements = els;
    auto local = DALQ_TRY(local_aliases(p, classify, "pattern predicate"));
    DALQ_TRY(lower_inner_where(pat, local, *moved->where, classify));
  }
  return std::pair<SF, NameSet>{SF{SF::ExistsPattern{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}},
                                std::move(correlated)};
}

Result<SF, EngineError> lower_exists_pattern_form(const ExistentialSubquery::PatternWhere& sub,
                                                 const Classifier& classify) {
  // Refuses an empty list as well as several comma-separated patterns, which makes the access to
  // `patterns[0]` below valid.
  if (sub.patterns.size() != 1)
    return make_err(invalid("existential subquery pattern form currently supports exactly one pattern part"));
  auto pat = DALQ_TRY(pattern_with_where(sub.patterns[0], sub.where_, classify, "existential subquery"));
  return SF{SF::ExistsPattern{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}};
}

// Cannot fail, since the body is not lowered here: it travels on as clauses, together with the
// outer nodes and relationships it mentions.
SF lower_exists_clause_form(const ClauseList& body, const Classifier& classify) {
  CorrelationCollector c{classify, {}};
  c.clauses(body);
  ir::IRExistsSubqueryT<ir::SymVar> sq{body, {}};
  for (const auto& [name, k] : c.found) sq.correlations.push_back({name, k, name});
  return SF{SF::ExistsSubquery{std::move(sq)}};
}

// A comprehension without a path name goes straight to the shared lowering. With one, the name is
// checked against the WHERE, taken off for the lowering and put back on the result.
Result<ir::IRExistsPatternT<ir::SymVar>, EngineError> lower_pattern_comprehension(const PatternComprehension& pc,
                                                                                 const Classifier& classify) {
  // The path is read by the projection only: the pattern matches without it.
  if (!pc.pattern.var) return pattern_with_where(pc.pattern, pc.where_, classify, "pattern comprehension");
  // The pattern matches before any path is built: a WHERE that reads the
  // path is refused by name rather than by what the match cannot read.
  if (pc.where_ && pc.where_->get()) {
    bool reads_path = false;
    // A `std::function` so that the lambda can pass itself on to the children. Once the path's
    // name is found, no further children are visited.
    std::function<void(const AnalyzedExpr&)> walk = [&](const AnalyzedExpr& x) {
      if (const auto* v = std::get_if<VarE>(&x.v); v && v->name == *pc.pattern.var) reads_path = true;
      if (!reads_path) for_each_child_expr(x, walk);
    };
    walk(**pc.where_);
    if (reads_path)
      return make_err(invalid("a pattern comprehension's WHERE that reads the path it names ('" + *pc.pattern.var +
                              "') is not supported yet; read it after the |, or test the pattern's elements"));
  }
  // Works on a clone because the input is const and `pattern_with_where` refuses a pattern that
  // names its path.
  PathPattern unnamed = clone_path_pattern(pc.pattern);
  unnamed.var.reset();
  auto pat = DALQ_TRY(pattern_with_where(unnamed, pc.where_, classify, "pattern comprehension"));
  // Set after the lowering, so the path's name takes no part in the alias checks or the
  // correlations.
  pat.path_alias = pc.pattern.var;
  return pat;
}

// Turns an existence test into a value, expressed as a count compared with zero. The two layers of
// the result differ: an empty optional means the expression is no such test and may be handled
// otherwise, while an error inside means it is one but cannot be lowered.
std::optional<Result<PatternExistsValue, EngineError>> lower_pattern_exists_value(const AnalyzedExpr& e,
                                                                                 const Classifier& classify) {
  using Out = Result<PatternExistsValue, EngineError>;
  const AnalyzedExpr& x = strip_alias(e);
  std::optional<Result<SF, EngineError>> filter;
  // The function name is matched without regard to ASCII case. If the single argument is not a
  // pattern, as in `exists(n.name)`, `filter` stays empty and the function returns nothing.
  if (const auto* f = std::get_if<FunctionE>(&x.v);
      f && !f->distinct && ascii_iequals(f->name, "exists") && f->args.size() == 1) {
    if (const auto* pp = std::get_if<PatternPredicateE>(&strip_alias(f->args[0]).v)) {
      auto lowered = lower_pattern_predicate_sym(pp->pred.pattern.elements, classify);
      if (!lowered.ok()) return Out{make_err(std::move(lowered).error())};
      // The returned name set is not used: the variables are gathered again below from the
      // pattern, which also covers its `outer_refs`.
      filter = std::move(lowered).value().first;
    }
  } else if (const auto* ex = std::get_if<ExistentialSubqueryE>(&x.v)) {
    const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&ex->sub.q);
    if (!pw) return Out{make_err(invalid("EXISTS { MATCH ... } as a value is not supported yet"))};
    filter = lower_exists_pattern_form(*pw, classify);
  }
  if (!filter) return std::nullopt;
  if (!filter->ok()) return Out{make_err(std::move(*filter).error())};
  // Both routes that fill `filter` build an ExistsPattern, so the pointer is not null here. A
  // third route that produced another filter would break this.
  auto* ep = filter->value().as<SF::ExistsPattern>();
  // The null constant just fills the field until the comparison replaces it. `vars` collects the
  // outer variables the value depends on, and this must happen before the pattern is moved into
  // the count.
  PatternExistsValue out{E{E::Const{ir::prim_null()}}, {}};
  for (const auto& el : ep->pattern->elements)
    std::visit([&](const auto& y) { if (y.correlation) out.vars.insert(y.correlation->var); }, el.v);
  for (const auto& c : ep->pattern->outer_refs) out.vars.insert(c.var);
  // The flag has to be set while the pattern is still in place. The comparison below needs no more
  // than whether the count is zero.
  ep->pattern->exists_only = true;
  E count = E::PatternCount{std::move(ep->pattern)};
  // A count of 0 gives false, and 1 or 3 gives true.
  out.expr = E::Binary{ir::IRBinOp::Gt, Box<E>(std::move(count)), Box<E>(E{E::Const{ir::prim_int(0)}})};
  return Out{std::move(out)};
}

}  // namespace dalq::lower
