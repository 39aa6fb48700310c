/*
 * Turns the items of SET and REMOVE clauses, and the targets of DELETE, into the payloads a write
 * step carries. An item takes two passes: lower_set_item picks its kind from the operator and from
 * the name set that holds the target, then resolve_set_items replaces graph names by slots and
 * resolves the values. Right-hand sides run through a recursive walk over three name sets (nodes,
 * relationships, carried scalars), or through the row lowering when the scope has a merge
 * classifier. DELETE targets are lowered and resolved in one call. The first failure ends a call
 * and comes back as its error.
 */
#include "core/engine/lower/set_lowering.h"
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/item_names.h"

#include "core/engine/ir/prim.h"
#include "core/engine/lower/pattern_predicates.h"
#include "core/engine/lower/resolution.h"

namespace dalq::lower {

using ir::Box;
using ir::GraphVarKind;
using ir::IRBinOp;
using G = ir::Graph<ir::SymVar>;
using E = SymExpr;
using R = Result<SymExpr, EngineError>;
using S = SymSetItem;

namespace {

EngineError unsupported_set_expr(const AnalyzedExpr& e) {
  return invalid("Unsupported expression in SET: " + expr_shown(e));
}

// The expression lowering of a block's SET right-hand sides.
struct EntityLowering {
  // The sets are held by reference, so they must outlive this object. Nested scopes therefore copy
  // the sets into locals, change the copies and build a second EntityLowering over them.
  const NameSet& nodes;
  const NameSet& rels;
  const NameSet& scalars;

  // The scalars are not passed in, so a carried value and an unknown name get the same answer
  // here. Code that must tell them apart, such as property(), looks in scalars itself.
  NameKind kind(const std::string& n) const { return classify_name_in_two_scopes(nodes, rels, n); }
  // The callback lets the shared helpers recurse into this lowering with the same scope. It
  // captures this, so it must not be kept after the object is gone.
  ArgLowering self() const {
    return [this](const AnalyzedExpr& x) { return lower(x); };
  }

  template <class Node>
  R unary(const AnalyzedExpr& a) const {
    E x = DALQ_TRY(lower(a));
    return E{Node{Box<E>(std::move(x))}};
  }
  template <class Node>
  R binary(const AnalyzedExpr& a, const AnalyzedExpr& b) const {
    // The left operand is lowered first, so when both operands fail the caller sees the error of
    // the left one.
    E x = DALQ_TRY(lower(a));
    E y = DALQ_TRY(lower(b));
    return E{Node{Box<E>(std::move(x)), Box<E>(std::move(y))}};
  }
  static R arity(const std::string& m) { return make_err(invalid(m)); }

  // Graph variables have to be recognised here, before the arguments are lowered, because lower()
  // refuses a bare node or relationship. The function name is matched in lower case, and each
  // special function checks its argument count before it touches a[0].
  R call(const FunctionE& f) const {
    const std::string name = ascii_lower(f.name);
    const auto& a = f.args;
    const std::size_t n = a.size();
    if (name == "size") {
      if (n != 1) return arity("size() expects exactly 1 argument");
      if (const auto* pc = std::get_if<PatternComprehensionE>(&strip_alias(a[0]).v)) {
        Classifier cl = [this](const std::string& v) { return kind(v); };
        auto pat = DALQ_TRY(lower_pattern_comprehension(pc->comp, cl));
        // The node holds the pattern alone: a comprehension yields one element per match, so its
        // size does not depend on what is projected.
        return E{E::PatternCount{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}};
      }
      // A pattern predicate is a truth value, never a list to measure.
      if (std::holds_alternative<PatternPredicateE>(strip_alias(a[0]).v))
        return arity("size() of a pattern predicate is not allowed; count a pattern comprehension instead");
      return unary<E::Size>(a[0]);
    }
    if (name == "id") {
      if (n != 1) return arity("id() expects exactly 1 argument");
      // The argument must be a plain variable, since the id is read straight from the graph
      // binding: id(n) with n a node becomes NodeId{n}. A carried name gets the second error,
      // which names it; id(1) gets the first.
      const std::string* v = bare_var(strip_alias(a[0]));
      if (!v) return arity("id() expects a node or a relationship variable");
      const NameKind k = kind(*v);
      if (k == NameKind::Node) return E{E::Graph{G::NodeId{*v}}};
      if (k == NameKind::Relationship) return E{E::Graph{G::EdgeId{*v}}};
      return arity("id() requires a graph variable, got '" + *v + "'");
    }
    if (name == "type") {
      if (n != 1) return arity("type() expects exactly 1 argument");
      if (const std::string* v = bare_var(strip_alias(a[0]))) {
        const NameKind k = kind(*v);
        if (k == NameKind::Relationship) return E{E::Graph{G::EdgeType{*v}}};
        if (k == NameKind::Node) return arity("type() requires a relationship variable, got node '" + *v + "'");
        // A name that is neither node nor relationship may still hold a relationship at run time,
        // so type(x) is kept as a Type node over Var x instead of being refused.
        return E{E::Type{Box<E>(E{E::Var{*v}})}};
      }
      return unary<E::Type>(a[0]);
    }
    if (name == "labels") {
      if (n != 1) return arity("labels() expects exactly 1 argument");
      if (const std::string* v = bare_var(strip_alias(a[0]))) {
        const NameKind k = kind(*v);
        if (k == NameKind::Node) return E{E::Graph{G::Labels{*v}}};
        if (k == NameKind::Relationship) return arity("labels() requires a node variable, got relationship '" + *v + "'");
      }
      // Reached by expressions and by names that are not graph variables; the argument then goes
      // through lower() like an ordinary value.
      return unary<E::Labels>(a[0]);
    }
    if (name == "keys") {
      if (n != 1) return arity("keys() expects exactly 1 argument");
      if (const std::string* v = bare_var(strip_alias(a[0]))) {
        const NameKind k = kind(*v);
        // Both graph kinds must return here. Falling through to unary would pass the bare variable
        // to lower(), and keys(n) would end in its error.
        if (k == NameKind::Node) return E{E::Graph{G::Keys{GraphVarKind::Node, *v}}};
        if (k == NameKind::Relationship) return E{E::Graph{G::Keys{GraphVarKind::Edge, *v}}};
      }
      return unary<E::Keys>(a[0]);
    }
    if (name == "properties") {
      if (n != 1) return arity("properties() expects exactly 1 argument");
      const AnalyzedExpr& x = strip_alias(a[0]);
      if (const std::string* v = bare_var(x)) {
        // Unlike keys(), a variable that is not a graph variable is refused here and not passed on
        // as a value.
        const NameKind k = kind(*v);
        if (k == NameKind::Node) return E{E::Graph{G::Properties{GraphVarKind::Node, *v}}};
        if (k == NameKind::Relationship) return E{E::Graph{G::Properties{GraphVarKind::Edge, *v}}};
        return arity("properties() requires a graph variable, got '" + *v + "'");
      }
      // properties(null) is null and properties({a: 1}) is the map itself, so neither leaves a
      // call behind.
      if (const auto* lit = std::get_if<ValueE>(&x.v); lit && ir::prim_is_null(lit->value))
        return E{E::Const{ir::prim_null()}};
      if (std::holds_alternative<MapE>(x.v)) return lower(x);
      return arity("properties() expects a graph variable, map, or null, got " + expr_given(x));
    }
    TableCallContext tc{self(), [this](const std::string& v) { return kind(v); }, ArityDialect::Plain, true};
    // An empty result means the table has no such call and the row functions get their turn. An
    // error found inside a table call is a filled result, so it is returned at once and does not
    // reach the fallback.
    if (auto r = lower_table_call(f, tc)) return std::move(*r);
    return lower_row_function_call(f, RowExprClassifier::three_sets(nodes, rels, {}));
  }

  R property(const AnalyzedExpr& whole, const GeneralOp::PropertyAccess& pa) const {
    // The key must be known while lowering, because the nodes built below store it as a string.
    auto key = expr_static_name(*pa.key);
    if (!key) return make_err(invalid("property access rhs must be Var or String"));
    const AnalyzedExpr& base = strip_alias(*pa.base);
    if (const std::string* v = bare_var(base)) {
      // Graph names are tested before scalars, so they win if a name is in both. With n a node,
      // n.age becomes a node Prop; with row carried, row.age becomes a row key access. A name in
      // none of the sets is reported as undefined here, whereas a bare unknown name passes lower()
      // as a Var.
      const NameKind k = kind(*v);
      if (k == NameKind::Node) return E{E::Graph{G::Prop{GraphVarKind::Node, *v, *key}}};
      if (k == NameKind::Relationship) return E{E::Graph{G::Prop{GraphVarKind::Edge, *v, *key}}};
      if (scalars.count(*v)) return ir::row_key_access(*v, *key);
      return make_err(invalid("undefined variable '" + *v + "'"));
    }
    (void)whole;
    // A base that is not a variable is lowered first and the key is added to the result. For
    // row.a.b the recursion turns row.a into a row key access, then b is appended.
    E b = DALQ_TRY(lower(base));
    return ir_chain_append(std::move(b), *key);
  }

  R general(const AnalyzedExpr& whole, const GeneralOpE& g) const {
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g.op.op)) return property(whole, *pa);
    if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g.op.op)) {
      if (const std::string* v = bare_var(strip_alias(*la->list))) {
        const NameKind k = kind(*v);
        // n['age'] on a graph variable is a property read by computed key, not a list access. It
        // is built from the entity's id and the lowered key, because lowering n itself as the list
        // operand would fail.
        if (k != NameKind::Other) {
          E key = DALQ_TRY(lower(*la->index));
          E id = k == NameKind::Node ? E{E::Graph{G::NodeId{*v}}} : E{E::Graph{G::EdgeId{*v}}};
          return E{E::DynamicPropertyAccessExpr{Box<E>(std::move(id)), Box<E>(std::move(key))}};
        }
      }
      return binary<E::ListAccess>(*la->list, *la->index);
    }
    if (const auto* sl = std::get_if<GeneralOp::ListSlice>(&g.op.op)) {
      E list = DALQ_TRY(lower(*sl->list));
      std::optional<Box<E>> start, end;
      // A bound can be absent or present but null, and both mean an open end. For xs[1..] start
      // holds 1 and end stays unset.
      if (sl->range.start && sl->range.start->get()) start = Box<E>(DALQ_TRY(lower(**sl->range.start)));
      if (sl->range.end && sl->range.end->get()) end = Box<E>(DALQ_TRY(lower(**sl->range.end)));
      return E{E::ListSlice{Box<E>(std::move(list)), std::move(start), std::move(end)}};
    }
    // Inside a value, n:A is a test that yields a truth value. The same operator is a write only
    // as the SET item itself, where lower_set_item handles it.
    if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g.op.op))
      return lower_label_test_value(*al, [this](const std::string& v) { return kind(v); }, self());
    return make_err(unsupported_set_expr(whole));
  }

  // [pattern WHERE .. | projection]: the projection reads the pattern's own
  // elements as graph variables (they hide names of the row).
  R pattern_comprehension(const PatternComprehension& pc) const {
    Classifier cl = [this](const std::string& v) { return kind(v); };
    // The pattern is lowered against the outer scope. The names it introduces are added to the
    // copies below and reach only the projection.
    auto pat = DALQ_TRY(lower_pattern_comprehension(pc, cl));
    NameSet n2 = nodes, r2 = rels, s2 = scalars;
    // The path it names is a value of each match.
    if (pat.path_alias) {
      // The path name must leave both graph sets, or kind() would still find an outer node of that
      // name and the projection could not use it as a value.
      n2.erase(*pat.path_alias);
      r2.erase(*pat.path_alias);
      s2.insert(*pat.path_alias);
    }
    for (const auto& el : pat.elements)
      std::visit(
          [&](const auto& x) {
            if (!x.alias) return;
            // Each alias ends up in exactly one set, whatever the outer scope called it. In
            // [(x)-->() | x.a] with x an outer scalar, x moves from s2 to n2, so x.a is read as a
            // node property and not as a row key.
            s2.erase(*x.alias);
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, ir::IRPatternElemT<ir::SymVar>::Node>) {
              r2.erase(*x.alias);
              n2.insert(*x.alias);
            } else {
              n2.erase(*x.alias);
              r2.insert(*x.alias);
            }
          },
          el.v);
    // This object refers to the local copies, so the projection has to be lowered before the
    // function returns.
    const EntityLowering inner{n2, r2, s2};
    E projection = DALQ_TRY(inner.lower(*pc.expr));
    return E{E::PatternComprehension{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat)), Box<E>(std::move(projection))}};
  }

  // Recursion point for subexpressions. The order runs from special to general: pattern existence,
  // temporal calls that fold to a finished expression, temporal constructors, then dispatch on the
  // expression type. Folding must come before the constructor step, which would otherwise be
  // offered the same call first.
  R lower(const AnalyzedExpr& in) const {
    const AnalyzedExpr& e = strip_alias(in);
    if (auto exists = lower_pattern_exists_value(e, [this](const std::string& v) { return kind(v); })) {
      // An empty exists means that e is not such an expression. A filled one can still hold an
      // error, which must be passed on and not mistaken for a miss.
      if (!exists->ok()) return make_err(std::move(*exists).error());
      return std::move(exists->value().expr);
    }
    if (auto folded = DALQ_TRY(fold_temporal_call(e))) return std::move(*folded);
    if (auto ctor = DALQ_TRY(lower_temporal_call(e, self()))) return E{E::TemporalConstructor{std::move(*ctor)}};
    return std::visit(
        [&](const auto& x) -> R {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ValueE>) {
            return E{E::Const{x.value}};
          } else if constexpr (std::is_same_v<T, ListE>) {
            E::List out;
            out.items.reserve(x.items.size());
            for (const auto& i : x.items) {
              // A node or relationship in a list is the entity itself (a
              // comprehension over the list reads it); storing the list as
              // it stands is refused when it is written.
              const std::string* v = bare_var(strip_alias(i));
              // For [n, 1] with n a node the items are RuntimeNodeRef{n} and the constant 1.
              // Sending n through lower() would hit the error for bare graph variables.
              const NameKind k = v ? kind(*v) : NameKind::Other;
              if (k == NameKind::Node) out.items.push_back(E{E::RuntimeNodeRef{*v}});
              else if (k == NameKind::Relationship) out.items.push_back(E{E::RuntimeEdgeRef{*v}});
              else out.items.push_back(DALQ_TRY(lower(i)));
            }
            return E{std::move(out)};
          } else if constexpr (std::is_same_v<T, MapE>) {
            return E{E::Map{DALQ_TRY(lower_map_entries(x.entries, self()))}};
          } else if constexpr (std::is_same_v<T, VarE>) {
            // Names outside both graph sets pass as a Var without a check against scalars.
            if (kind(x.name) != NameKind::Other)
              return make_err(invalid("Bare graph variable '" + x.name +
                                      "' not allowed as scalar SET RHS (use a property or id())"));
            return E{E::Var{x.name}};
          } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
            // String and list operators share one result, Concat, so the operator itself is not
            // inspected.
            return lower_binary_operands(IRBinOp::Concat, *x.op.left, *x.op.right, self());
          } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
            // No binary operator means a null test. Below, whatever is not IsNull becomes
            // IsNotNull, so a new comparison kind must get an entry in comparison_binop or a
            // branch of its own.
            if (auto op = comparison_binop(x.op.kind)) {
              if (!x.op.right) return make_err(unsupported_set_expr(e));
              return lower_binary_operands(*op, *x.op.left, **x.op.right, self());
            }
            // A node or relationship is null when its id is.
            const std::string* v = bare_var(strip_alias(*x.op.left));
            const NameKind k = v ? kind(*v) : NameKind::Other;
            E a = k == NameKind::Node           ? E{E::Graph{G::NodeId{*v}}}
                  : k == NameKind::Relationship ? E{E::Graph{G::EdgeId{*v}}}
                                                : DALQ_TRY(lower(*x.op.left));
            if (x.op.kind == ComparisonOpKind::IsNull) return E{E::IsNull{Box<E>(std::move(a))}};
            return E{E::IsNotNull{Box<E>(std::move(a))}};
          } else if constexpr (std::is_same_v<T, BooleanOpE>) {
            if (x.op.kind == BooleanOpKind::Not) {
              E a = DALQ_TRY(lower(*x.op.left));
              // NOT a is written as a XOR true: true gives false and false gives true.
              return E{E::Binary{IRBinOp::Xor, Box<E>(std::move(a)), Box<E>(E{E::Const{ir::prim_bool(true)}})}};
            }
            if (!x.op.right) return make_err(unsupported_set_expr(e));
            // The operator is dereferenced unchecked. Not has returned above, so each remaining
            // boolean kind needs an entry in boolean_binop.
            return lower_binary_operands(*boolean_binop(x.op.kind), *x.op.left, **x.op.right, self());
          } else if constexpr (std::is_same_v<T, ArithmeticE>) {
            if (x.op.kind == ArithmeticOpKind::Neg) {
              E a = DALQ_TRY(lower(*x.op.left));
              // Negation is a subtraction from integer zero: -x becomes 0 - x.
              return E{E::Binary{IRBinOp::Sub, Box<E>(E{E::Const{ir::prim_int(0)}}), Box<E>(std::move(a))}};
            }
            if (!x.op.right) return make_err(unsupported_set_expr(e));
            // Neg has returned above; the other arithmetic kinds need an entry in
            // arithmetic_binop, as the result is dereferenced unchecked. The regrouped flag
            // travels with the operands.
            return lower_binary_operands(*arithmetic_binop(x.op.kind), *x.op.left, **x.op.right, self(),
                                         x.op.regrouped);
          } else if constexpr (std::is_same_v<T, CaseE>) {
            return lower_case_arms(x, self());
          } else if constexpr (std::is_same_v<T, GeneralOpE>) {
            return general(e, x);
          } else if constexpr (std::is_same_v<T, FunctionE>) {
            // call() does not look at the DISTINCT flag, so the refusal has to happen before it;
            // otherwise the word would be dropped silently.
            if (x.distinct) return make_err(unsupported_set_expr(e));
            return call(x);
          } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
            const auto& lc = x.comp;
            // The source is lowered in the outer scope, before the iterator exists: in [x IN x | x
            // + 1] the second x is the outer one.
            E src = DALQ_TRY(lower(*lc.iterator.expression));
            E::ListComprehension out{lc.iterator.var, Box<E>(std::move(src)), std::nullopt, std::nullopt};
            // The iterator shadows any outer name of the same spelling.
            NameSet inner = scalars;
            inner.insert(lc.iterator.var);
            NameSet n2 = nodes, r2 = rels;
            // Adding the name to the scalars is not enough, because kind() reads the graph sets
            // first. With n an outer node, [n IN xs | n.a] would otherwise read a property of that
            // node.
            n2.erase(lc.iterator.var);
            r2.erase(lc.iterator.var);
            const EntityLowering body{n2, r2, inner};
            // Lowering leaves the iterator as an ordinary reference by name, so each body is
            // passed through bind_iterator_var afterwards. A missing condition or transform stays
            // unset.
            if (lc.condition) out.condition = Box<E>(bind_iterator_var(DALQ_TRY(body.lower(**lc.condition)), lc.iterator.var));
            if (lc.transform) out.transform = Box<E>(bind_iterator_var(DALQ_TRY(body.lower(**lc.transform)), lc.iterator.var));
            return E{std::move(out)};
          } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
            return pattern_comprehension(x.comp);
          } else {
            // Expression types without a branch above compile and end here as an error, so support
            // for a new one has to be added by hand.
            return make_err(unsupported_set_expr(e));
          }
        },
        e.v);
  }
};

// A map projection (v {.a, b: ...}): the map it builds, guarded by a CASE
// for a null v.
bool is_map_projection(const AnalyzedExpr& e) {
  const auto* c = std::get_if<CaseE>(&e.v);
  const auto* g = c ? std::get_if<CaseExpr::GCase>(&c->expr.c) : nullptr;
  // The accepted shape is a CASE with one arm whose test is IS NULL on a plain variable. The THEN
  // result is not examined.
  if (g == nullptr || g->when.size() != 1) return false;
  const auto* test = std::get_if<ComparisonOpE>(&g->when.front().predicate_or_value->v);
  if (test == nullptr || test->op.kind != ComparisonOpKind::IsNull || !bare_var(*test->op.left)) return false;
  const AnalyzedExpr& map = *g->else_;
  // The ELSE side decides: a map literal, as {.a, b: 1} on v can produce, or a call to the map
  // merge function. A hand-written CASE of the same shape is accepted too.
  if (std::holds_alternative<MapE>(map.v)) return true;
  const auto* f = std::get_if<FunctionE>(&map.v);
  return f != nullptr && f->name == kMapMerge;
}

// The variable and key of a SET target v.k.
std::optional<PropAccess> target_property(const AnalyzedExpr& target) { return as_var_property_access(target); }

// Decides which right-hand sides can stand for a whole map. A bare variable is answered at once
// from the sets, and other forms must be on the list below. The merge flag changes how the third
// set is read, which bases a property access may have, and which lowering does the work.
R map_rhs(const AnalyzedExpr& in, const NameSet& nodes, const NameSet& rels, const NameSet& scalars, bool merge) {
  const AnalyzedExpr& e = strip_alias(in);
  if (const std::string* v = bare_var(e)) {
    if (merge) {
      // In this mode names of the third set are read like nodes and give their Properties; without
      // merge the same set gives a plain Var.
      if (nodes.count(*v) || scalars.count(*v)) return E{E::Graph{G::Properties{GraphVarKind::Node, *v}}};
      if (rels.count(*v)) return E{E::Graph{G::Properties{GraphVarKind::Edge, *v}}};
    } else {
      if (nodes.count(*v)) return E{E::Graph{G::Properties{GraphVarKind::Node, *v}}};
      if (rels.count(*v)) return E{E::Graph{G::Properties{GraphVarKind::Edge, *v}}};
      if (scalars.count(*v)) return E{E::Var{*v}};
    }
    return make_err(invalid("SET <var> map assignment expects a graph variable or map expression, got '" + *v + "'"));
  }
  bool lowerable = std::holds_alternative<MapE>(e.v) || is_map_projection(e);
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct && ascii_iequals(f->name, "properties"))
    lowerable = true;
  if (const auto* g = std::get_if<GeneralOpE>(&e.v))
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op))
      if (const std::string* b = bare_var(strip_alias(*pa->base))) {
        // Without merge the base must be a carried value: SET n = row.props passes with row
        // carried, while SET n = m.props with m a node is refused. Under merge the base must be in
        // none of the three sets.
        const bool scalar_base = merge ? !nodes.count(*b) && !rels.count(*b) && !scalars.count(*b) : scalars.count(*b) != 0;
        lowerable = lowerable || scalar_base;
      }
  if (lowerable) {
    if (merge) return lower_row_expr(e, RowExprClassifier::three_sets(nodes, rels, scalars));
    return lower_entity_expression(e, nodes, rels, scalars);
  }
  return make_err(invalid(
      "SET <var> map assignment currently requires a map literal, properties(<var>), or a graph variable; got " +
      expr_given(e)));
}

// Entries keep the order of the literal, and a key that occurs twice in it stays as two pairs, so
// later steps must cope with repeats.
Result<S::Entries, EngineError> lower_entries(const MapE& m, const SetLoweringScope& scope) {
  S::Entries out;
  for (const auto& pe : m.entries) {
    E v = scope.merge ? DALQ_TRY(lower_row_expr(*pe.value, *scope.merge))
                      : DALQ_TRY(lower_entity_expression(*pe.value, scope.nodes, scope.rels, scope.scalars));
    out.emplace_back(pe.key, std::move(v));
  }
  return out;
}

// For a single property value, where a merge classifier replaces the three sets entirely.
R lower_value(const AnalyzedExpr& e, const SetLoweringScope& scope) {
  if (scope.merge) return lower_row_expr(e, *scope.merge);
  return lower_entity_expression(e, scope.nodes, scope.rels, scope.scalars);
}

// For a value that stands for a whole map. It goes through map_rhs in both modes, so a form such
// as 1 + 2, which lower_value may accept, is refused here.
R lower_map_value(const AnalyzedExpr& e, const SetLoweringScope& scope) {
  if (scope.merge) return lower_set_map_assignment(e, scope.nodes, scope.rels, scope.scalars);
  return lower_set_map_rhs(e, scope.nodes, scope.rels, scope.scalars);
}

}  // namespace

R lower_entity_expression(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels, const NameSet& scalars) {
  return EntityLowering{nodes, rels, scalars}.lower(e);
}

R lower_set_map_rhs(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels, const NameSet& scalars) {
  return map_rhs(e, nodes, rels, scalars, false);
}

R lower_set_map_assignment(const AnalyzedExpr& e, const NameSet& first, const NameSet& second, const NameSet& third) {
  return map_rhs(e, first, second, third, true);
}

// The operator is tried as =, +=, label add and label remove in turn. A literal map keeps its
// entries, so values can be resolved one by one; other map values are lowered to one expression.
// Some unknown targets are not caught here but left to the lookups in resolve_set_items.
Result<SymSetItem, EngineError> lower_set_item(const AnalyzedExpr& item, const SetLoweringScope& scope) {
  const auto* g = std::get_if<GeneralOpE>(&item.v);
  if (!g) return make_err(invalid("Unsupported item in SET clause"));
  // A carried value (an UNWIND or WITH alias) that the statement finds to
  // hold a node or relationship when it runs. Inside MERGE the SET item
  // resolution decides the target.
  auto value_target = [&](const std::string& v) {
    return !scope.merge && !scope.nodes.count(v) && !scope.rels.count(v) && scope.scalars.count(v);
  };
  using VT = S::ValueTarget;
  // v = e or v += e with v a variable: which kind of variable it is.
  auto classify_target = [&](const std::string& v, bool replace, E value) -> Result<SymSetItem, EngineError> {
    // The value arrives already lowered and is moved into whichever item fits. Under merge
    // value_target is false, so the name must be in nodes or rels or it is undefined.
    if (scope.nodes.count(v)) {
      if (replace) return S{S::ReplaceNodeExpr{v, std::move(value)}};
      return S{S::MergeNodeExpr{v, std::move(value)}};
    }
    if (scope.rels.count(v)) {
      if (replace) return S{S::ReplaceRelExpr{v, std::move(value)}};
      return S{S::MergeRelExpr{v, std::move(value)}};
    }
    // Here the map is in value and entries stays empty; for a literal it is the reverse. SET v =
    // {} gives both empty, which stands for an empty map.
    if (value_target(v)) return S{VT{v, replace ? VT::Op::ReplaceMap : VT::Op::MergeMap, {}, {}, std::move(value)}};
    return make_err(invalid("undefined variable '" + v + "'"));
  };
  if (const auto* a = std::get_if<GeneralOp::Assign>(&g->op.op)) {
    const AnalyzedExpr& target = strip_alias(*a->target);
    if (auto prop = target_property(target)) {
      // The value is lowered before the target is checked, so an error in the value hides an
      // undefined target.
      E value = DALQ_TRY(lower_value(*a->value, scope));
      // SetProperty covers relationships as well at this stage. Resolution looks the name up again
      // and turns r.k = 1 into SetRelProperty. Under merge the name is taken unchecked.
      if (scope.merge || scope.nodes.count(prop->var) || scope.rels.count(prop->var))
        return S{S::SetProperty{prop->var, prop->key, std::move(value)}};
      if (scope.scalars.count(prop->var)) return S{S::SetPropertyRowSource{prop->var, prop->key, std::move(value)}};
      return make_err(invalid("undefined variable '" + prop->var + "'"));
    }
    if (const std::string* v = bare_var(target)) {
      if (const auto* m = std::get_if<MapE>(&strip_alias(*a->value).v)) {
        if (value_target(*v)) return S{VT{*v, VT::Op::ReplaceMap, {}, DALQ_TRY(lower_entries(*m, scope)), {}}};
        // The literal kind is used for nodes and relationships alike, without checking the name;
        // lookup_set_target settles both during resolution.
        return S{S::ReplaceMapLiteral{*v, DALQ_TRY(lower_entries(*m, scope))}};
      }
      E value = DALQ_TRY(lower_map_value(*a->value, scope));
      return classify_target(*v, true, std::move(value));
    }
    return make_err(invalid("SET assigns to a variable or to a property of a variable; other targets are not supported"));
  }
  if (const auto* pa = std::get_if<GeneralOp::PlusAssign>(&g->op.op)) {
    const std::string* v = bare_var(strip_alias(*pa->target));
    if (!v) return make_err(invalid("`+=` in SET is only allowed on a variable"));
    if (const auto* m = std::get_if<MapE>(&strip_alias(*pa->value).v)) {
      if (value_target(*v)) return S{VT{*v, VT::Op::MergeMap, {}, DALQ_TRY(lower_entries(*m, scope)), {}}};
      return S{S::MergeMapLiteral{*v, DALQ_TRY(lower_entries(*m, scope))}};
    }
    E value = DALQ_TRY(lower_map_value(*pa->value, scope));
    return classify_target(*v, false, std::move(value));
  }
  if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g->op.op)) {
    const std::string* v = bare_var(strip_alias(*al->expr));
    if (!v) return make_err(invalid("SET labels needs a variable on the left"));
    if (value_target(*v)) return S{VT{*v, VT::Op::SetLabels, al->labels, {}, {}}};
    // The name is not checked against the node set here; expect_node_var does that during
    // resolution.
    return S{S::SetLabels{*v, al->labels}};
  }
  if (const auto* rl = std::get_if<GeneralOp::RemoveLabels>(&g->op.op)) {
    const std::string* v = bare_var(strip_alias(*rl->expr));
    if (!v) return make_err(invalid("REMOVE labels needs a variable on the left"));
    if (value_target(*v)) return S{VT{*v, VT::Op::RemoveLabels, rl->labels, {}, {}}};
    return S{S::RemoveLabels{*v, rl->labels}};
  }
  return make_err(invalid("Unsupported item in SET clause"));
}

// Yields one resolved item per symbolic item in the same order, so later writes still follow
// earlier ones. One failing item discards the whole list.
Result<std::vector<SetItem>, EngineError> resolve_set_items(const std::vector<SymSetItem>& items,
                                                           const ir::NameSlotMap& nodes, const ir::NameSlotMap& rels,
                                                           const ir::NameSlotMap& scalars,
                                                           const ir::NameSlotMap& paths) {
  using RS = SetItem;
  auto value = [&](const ir::SymExpr& x) { return resolve_set_expr_or_graph(x, nodes, rels, scalars, paths); };
  auto entries = [&](const S::Entries& es) -> Result<RS::Entries, EngineError> {
    RS::Entries out;
    for (const auto& [k, v] : es) out.emplace_back(k, DALQ_TRY(value(v)));
    return out;
  };
  std::vector<SetItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto r = std::visit(
        [&](const auto& x) -> Result<SetItem, EngineError> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, S::SetProperty>) {
            // This lookup splits the shared symbolic kind: a node target keeps SetProperty, a
            // relationship target becomes SetRelProperty, each with its slot.
            const SetTarget t = DALQ_TRY(lookup_set_target(x.var, nodes, rels));
            ir::ResExpr v = DALQ_TRY(value(x.value));
            if (t.is_node) return RS{RS::SetProperty{t.slot, x.key, std::move(v)}};
            return RS{RS::SetRelProperty{t.slot, x.key, std::move(v)}};
          } else if constexpr (std::is_same_v<T, S::SetPropertyRowSource>) {
            // A carried target has no slot of its own in the item, so its name is copied and only
            // the value is resolved.
            return RS{RS::SetPropertyRowSource{x.var, x.key, DALQ_TRY(value(x.value))}};
          } else if constexpr (std::is_same_v<T, S::MergeMapLiteral> || std::is_same_v<T, S::ReplaceMapLiteral>) {
            const SetTarget t = DALQ_TRY(lookup_set_target(x.var, nodes, rels));
            RS::Entries es = DALQ_TRY(entries(x.entries));
            // Merge or replace is known from the type at compile time, while node or relationship
            // is known only after the lookup; hence if constexpr for one and a plain if for the
            // other.
            constexpr bool merge = std::is_same_v<T, S::MergeMapLiteral>;
            if (t.is_node) {
              if constexpr (merge) return RS{RS::MergeMapLiteral{t.slot, std::move(es)}};
              else return RS{RS::ReplaceMapLiteral{t.slot, std::move(es)}};
            }
            if constexpr (merge) return RS{RS::MergeRelMapLiteral{t.slot, std::move(es)}};
            else return RS{RS::ReplaceRelMapLiteral{t.slot, std::move(es)}};
          } else if constexpr (std::is_same_v<T, S::MergeNodeExpr>) {
            // classify_target has already chosen the node kind, so only the node map is consulted.
            // The target is looked up before the value is resolved.
            return RS{RS::MergeNodeExpr{DALQ_TRY(expect_node_var(x.var, nodes)), DALQ_TRY(value(x.value))}};
          } else if constexpr (std::is_same_v<T, S::ReplaceNodeExpr>) {
            return RS{RS::ReplaceNodeExpr{DALQ_TRY(expect_node_var(x.var, nodes)), DALQ_TRY(value(x.value))}};
          } else if constexpr (std::is_same_v<T, S::SetLabels>) {
            return RS{RS::SetLabels{DALQ_TRY(expect_node_var(x.var, nodes)), x.labels}};
          } else if constexpr (std::is_same_v<T, S::RemoveLabels>) {
            return RS{RS::RemoveLabels{DALQ_TRY(expect_node_var(x.var, nodes)), x.labels}};
          } else if constexpr (std::is_same_v<T, S::SetRelProperty>) {
            return RS{RS::SetRelProperty{DALQ_TRY(expect_rel_var(x.var, rels)), x.key, DALQ_TRY(value(x.value))}};
          } else if constexpr (std::is_same_v<T, S::MergeRelMapLiteral>) {
            return RS{RS::MergeRelMapLiteral{DALQ_TRY(expect_rel_var(x.var, rels)), DALQ_TRY(entries(x.entries))}};
          } else if constexpr (std::is_same_v<T, S::MergeRelExpr>) {
            return RS{RS::MergeRelExpr{DALQ_TRY(expect_rel_var(x.var, rels)), DALQ_TRY(value(x.value))}};
          } else if constexpr (std::is_same_v<T, S::ReplaceRelMapLiteral>) {
            return RS{RS::ReplaceRelMapLiteral{DALQ_TRY(expect_rel_var(x.var, rels)), DALQ_TRY(entries(x.entries))}};
          } else if constexpr (std::is_same_v<T, S::ValueTarget>) {
            // Op is nested in a template, so the symbolic and resolved forms have two distinct
            // enum types. Both come from the same definition, which is why the cast keeps the
            // meaning. For label operations entries is empty and value stays unset.
            RS::ValueTarget out{x.var, static_cast<RS::ValueTarget::Op>(x.op), x.labels, DALQ_TRY(entries(x.entries)), {}};
            if (x.value) out.value = DALQ_TRY(value(*x.value));
            return RS{std::move(out)};
          } else {
            // ReplaceRelExpr is the one alternative left. A new item kind needs its own branch
            // above, or it would fall into this one.
            return RS{RS::ReplaceRelExpr{DALQ_TRY(expect_rel_var(x.var, rels)), DALQ_TRY(value(x.value))}};
          }
        },
        item.v);
    if (!r.ok()) return make_err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// Gives one target per expression, in order. A plain variable found in the graph or path maps
// becomes a slot target; other expressions are lowered, resolved and checked to start from a
// runtime value.
Result<std::vector<DeleteTarget>, EngineError> lower_delete_targets(const std::vector<AnalyzedExpr>& exprs,
                                                                   const ir::NameSlotMap& nodes,
                                                                   const ir::NameSlotMap& rels,
                                                                   const ir::NameSlotMap& paths,
                                                                   const ir::NameSlotMap& values) {
  std::vector<DeleteTarget> out;
  LoweringScope scope;
  for (const auto& [n, s] : nodes) scope.nodes.insert(n);
  for (const auto& [n, s] : rels) scope.rels.insert(n);
  for (const auto& e : exprs) {
    if (const std::string* v = bare_var(e)) {
      std::optional<DeleteTarget> t;
      // The three maps are all searched so that a name present in two of them is reported and not
      // settled by search order.
      if (auto it = nodes.find(*v); it != nodes.end()) t = DeleteTarget{DeleteTarget::Node{it->second}};
      if (auto it = rels.find(*v); it != rels.end()) {
        if (t) return make_err(invalid("DELETE variable '" + *v + "' is ambiguous (node vs edge)"));
        t = DeleteTarget{DeleteTarget::Relationship{it->second}};
      }
      if (auto it = paths.find(*v); it != paths.end()) {
        if (t) return make_err(invalid("DELETE variable '" + *v + "' is ambiguous (node/edge vs path)"));
        t = DeleteTarget{DeleteTarget::Path{it->second}};
      }
      // Graph and path bindings win over a carried alias of the same name, because values is
      // consulted only after this.
      if (t) {
        out.push_back(std::move(*t));
        continue;
      }
      // A carried alias does not stop here: after UNWIND xs AS x, DELETE x goes on to the
      // expression route below. A name in no map is refused.
      if (!values.count(*v))
        return make_err(invalid("DELETE unknown variable '" + *v +
                                "' (not a node, edge, path, or carried value alias in scope)"));
    }
    // The scope holds only node and relationship names; carried values come in through the values
    // map in the next step.
    ir::SymExpr lowered = DALQ_TRY(lower_expr(e, scope));
    ir::ResExpr resolved = DALQ_TRY(resolve_any_expr_no_paths(lowered, nodes, rels, values));
    // What remains after the list, member and abs() wrappers must be a value.
    const ir::ResExpr* peeled = &resolved;
    // Follows the container side of each wrapper and ignores indexes and keys. For m.items[0] with
    // m carried, it can step from the list access through the member access down to m.
    for (;;) {
      if (const auto* la = peeled->as<ir::ResExpr::ListAccess>()) peeled = &la->list.get();
      else if (const auto* d = peeled->as<ir::ResExpr::DynamicPropertyAccess>()) peeled = &d->value.get();
      else if (const auto* dx = peeled->as<ir::ResExpr::DynamicPropertyAccessExpr>()) peeled = &dx->value.get();
      else if (const auto* ab = peeled->as<ir::ResExpr::Abs>()) peeled = &ab->arg.get();
      else break;
    }
    // A constant such as 5 has nothing to peel and is refused. Passing shows only where the value
    // starts, not that it holds a graph entity.
    if (!peeled->is<ir::ResExpr::Var>() && !peeled->is<ir::ResExpr::RowField>())
      return make_err(invalid("DELETE/DETACH DELETE expects a node, relationship, or path-valued expression"));
    // The whole expression is stored, not the peeled base, since the wrappers select what to
    // delete. peeled points into resolved and must not be used after this move.
    out.push_back(DeleteTarget{DeleteTarget::Expr{std::move(resolved)}});
  }
  return out;
}

}  // namespace dalq::lower
