/*
 * Turns an analysed expression into the symbolic IR for a value computed per row. lower_row_expr
 * is the recursive hub: it strips aliases, tries the expression as a pattern existence test, then
 * dispatches on its kind, handing calls to lower_call and property, index, slice and label
 * operations to lower_general, which both recurse back into it. The classifier travels down by
 * const reference and decides whether a name is a node, a relationship or a plain value; a list
 * comprehension passes an extended copy to its body. The first error met ends the lowering and is
 * returned.
 */
#include "core/engine/lower/row_expr.h"
#include "core/engine/lower/function_table.h"

#include "core/engine/ir/prim.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/pattern_predicates.h"

namespace dalq::lower {

using ir::Box;
using ir::GraphVarKind;
using ir::IRBinOp;
using G = ir::Graph<ir::SymVar>;
using E = SymExpr;
using R = Result<SymExpr, EngineError>;

RowExprClassifier RowExprClassifier::scalar_only() { return RowExprClassifier{}; }

RowExprClassifier RowExprClassifier::three_sets(NameSet nodes, NameSet rels, NameSet nodes2) {
  RowExprClassifier c;
  c.form_ = ThreeSets{std::move(nodes), std::move(rels), std::move(nodes2)};
  return c;
}

RowExprClassifier RowExprClassifier::merge(std::optional<std::string> rel, std::optional<std::string> start,
                                           std::optional<std::string> end, NameSet rels, NameSet nodes,
                                           NameSet nodes2) {
  RowExprClassifier c;
  c.form_ = Merge{std::move(rel), std::move(start), std::move(end), std::move(rels), std::move(nodes), std::move(nodes2)};
  return c;
}

// Works on a copy, so the caller's classifier is unchanged. Names hidden earlier are copied along,
// so nested comprehensions accumulate their variables.
RowExprClassifier RowExprClassifier::hiding(const std::string& name) const {
  RowExprClassifier c = *this;
  c.hidden_.insert(name);
  return c;
}

NameKind RowExprClassifier::classify(const std::string& name) const {
  // Must come before the scope lookups: otherwise a comprehension variable sharing its name with a
  // node would still be classified as that node.
  if (hidden_.count(name)) return NameKind::Other;
  // This call passes nodes before rels, the merge call below passes rels before nodes. All the
  // sets have the same type, so the compiler would not catch a swap.
  if (const auto* t = std::get_if<ThreeSets>(&form_)) return classify_name_in_three_scopes(t->nodes, t->rels, t->nodes2, name);
  if (const auto* m = std::get_if<Merge>(&form_))
    return classify_name_in_merge_scope(m->rel, m->start, m->end, m->rels, m->nodes, m->nodes2, name);
  return NameKind::Other;
}

namespace {

EngineError unsupported_row_expr(const AnalyzedExpr& e) {
  return invalid("Unsupported expression in SET: " + expr_given(e));
}

// Everything that is not Node becomes Edge, so callers must rule out NameKind::Other first.
GraphVarKind node_or_edge_kind(NameKind k) { return k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge; }

// Binds the lowering to one classifier for the shared routines.
ArgLowering with(const RowExprClassifier& c) {
  // Captures the classifier by reference, so the returned callable must not outlive it; the uses
  // here consume it within the same call.
  return [&c](const AnalyzedExpr& x) { return lower_row_expr(x, c); };
}

template <class Node>
R unary(const AnalyzedExpr& a, const RowExprClassifier& c) {
  E x = DALQ_TRY(lower_row_expr(a, c));
  return E{Node{Box<E>(std::move(x))}};
}

template <class Node>
R binary_node(const AnalyzedExpr& a, const AnalyzedExpr& b, const RowExprClassifier& c) {
  // The left operand is lowered first, so its error is the one reported when both would fail.
  E x = DALQ_TRY(lower_row_expr(a, c));
  E y = DALQ_TRY(lower_row_expr(b, c));
  return E{Node{Box<E>(std::move(x)), Box<E>(std::move(y))}};
}

// Also carries wrong-kind refusals, such as type() on a node, not just wrong argument counts.
R arity(const char* message) { return make_err(invalid(message)); }

R lower_call(const FunctionE& f, const RowExprClassifier& c) {
  // Names are matched in lower case, while the final refusal quotes f.name as it was written.
  const std::string name = ascii_lower(f.name);
  const auto& a = f.args;
  const std::size_t n = a.size();

  if (name == "coalesce" || name == "ifnull") {
    // This check has to precede a[n - 1], since n is unsigned and n - 1 would wrap around for an
    // empty list.
    if (n == 0) return arity("coalesce() expects at least 1 argument");
    // Lowered from the last argument back, each wrapping what is built so far.
    E acc = DALQ_TRY(lower_row_expr(a[n - 1], c));
    // The test compares i before decrementing it, so with three arguments the body sees i = 1,
    // then 0. coalesce(a, b, c) becomes IfNull(a, IfNull(b, c)), and coalesce(a) is just a.
    for (std::size_t i = n - 1; i-- > 0;) {
      E x = DALQ_TRY(lower_row_expr(a[i], c));
      acc = E::IfNull{Box<E>(std::move(x)), Box<E>(std::move(acc))};
    }
    return acc;
  }
  if (name == "id") {
    if (n != 1) return arity("id() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return arity("id() expects a node or a relationship variable");
    NameKind k = c.classify(*v);
    if (k == NameKind::Node) return E{E::Graph{G::NodeId{*v}}};
    if (k == NameKind::Relationship) return E{E::Graph{G::EdgeId{*v}}};
    // Under the scalar-only form every name ends here, as does a comprehension variable that hides
    // a node.
    return make_err(invalid("id() expects a graph variable, got '" + *v + "'"));
  }
  if (name == "type") {
    if (n != 1) return arity("type() expects exactly 1 argument");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = c.classify(*v);
      if (k == NameKind::Node) return arity("type() expects a relationship variable");
      if (k == NameKind::Relationship) return E{E::Graph{G::EdgeType{*v}}};
      // A plain name may hold a relationship at run time, so the type is taken from the row value
      // instead of a graph variable.
      return E{E::Type{Box<E>(E{E::Var{*v}})}};
    }
    return unary<E::Type>(a[0], c);
  }
  if (name == "labels") {
    if (n != 1) return arity("labels() expects exactly 1 argument");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = c.classify(*v);
      if (k == NameKind::Node) return E{E::Graph{G::Labels{*v}}};
      if (k == NameKind::Relationship) return arity("labels() expects a node variable");
      return E{E::Labels{Box<E>(E{E::Var{*v}})}};
    }
    return unary<E::Labels>(a[0], c);
  }
  if (name == "length") {
    if (n != 1) return arity("length() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return length_of_path_value(DALQ_TRY(lower_row_expr(a[0], c)));
    // The classifier is not asked: a bare name becomes a path length whatever its kind.
    return E{E::Graph{G::PathLength{*v}}};
  }
  if (name == "nodes") return n == 1 ? unary<E::PathNodes>(a[0], c) : arity("nodes() expects exactly 1 argument");
  if (name == "relationships")
    return n == 1 ? unary<E::PathRels>(a[0], c) : arity("relationships() expects exactly 1 argument");
  if (name == "keys") {
    if (n != 1) return arity("keys() expects exactly 1 argument");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = c.classify(*v);
      // A plain name falls through to the generic form below, which takes the keys of the row
      // value.
      if (k != NameKind::Other) return E{E::Graph{G::Keys{node_or_edge_kind(k), *v}}};
    }
    return unary<E::Keys>(a[0], c);
  }
  if (name == "properties") {
    if (n != 1) return arity("properties() expects exactly 1 argument");
    const AnalyzedExpr& x = a[0];
    if (const auto* lit = std::get_if<ValueE>(&x.v)) {
      // Null is the one literal accepted: properties(null) is null, while properties(5) drops to
      // the refusal at the end.
      if (ir::prim_is_null(lit->value)) return E{E::Const{ir::prim_null()}};
    } else if (const std::string* v = bare_var(x)) {
      NameKind k = c.classify(*v);
      // Stricter than keys(): a plain name is refused here instead of being read as a row value.
      if (k == NameKind::Other) return make_err(invalid("properties() expects a graph variable, got '" + *v + "'"));
      return E{E::Graph{G::Properties{node_or_edge_kind(k), *v}}};
    } else if (std::holds_alternative<MapE>(x.v)) {
      // A map literal is its own set of properties, so the lowered map is the result.
      return lower_row_expr(x, c);
    }
    return make_err(invalid("properties() expects a graph variable, map, or null, got " + expr_given(x)));
  }
  if (name == "size") {
    if (n != 1) return arity("size() expects exactly 1 argument");
    // Tested before the generic form so that the comprehension becomes a pattern count instead of
    // a list to be measured.
    if (const auto* pc = std::get_if<PatternComprehensionE>(&a[0].v)) {
      Classifier cl = [&c](const std::string& v) { return c.classify(v); };
      auto pat = DALQ_TRY(lower_pattern_comprehension(pc->comp, cl));
      return E{E::PatternCount{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}};
    }
    return unary<E::Size>(a[0], c);
  }
  TableCallContext tc{[&c](const AnalyzedExpr& x) { return lower_row_expr(x, c); },
                      [&c](const std::string& v) { return c.classify(v); }, ArityDialect::Plain, true};
  // An empty result means the table does not handle this name. An error from a function it does
  // handle is returned as it is, not replaced by the unsupported-function text.
  if (auto r = lower_table_call(f, tc)) return std::move(*r);
  return make_err(invalid("Unsupported function in SET expression: " + f.name));
}

// v.key on a variable base, by the kind of v.
E var_property(const std::string& v, const std::string& key, const RowExprClassifier& c) {
  NameKind k = c.classify(v);
  // With n a node, n.age becomes a graph property; with n a plain value, it becomes a key access
  // on the row value.
  if (k == NameKind::Other) return ir::row_key_access(v, key);
  return E::Graph{G::Prop{node_or_edge_kind(k), v, key}};
}

R lower_general(const AnalyzedExpr& whole, const GeneralOpE& g, const RowExprClassifier& c) {
  if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g.op.op)) {
    // The key is settled before the base is lowered, so a computed key is refused first.
    auto key = expr_static_name(*pa->key);
    if (!key) return make_err(invalid("property access rhs must be Var or String"));
    if (const std::string* v = bare_var(*pa->base)) return var_property(*v, *key, c);
    // Chains build from the inside out: for n.address.city with n a node, the base n.address
    // becomes a graph property, then city is appended to it.
    E base = DALQ_TRY(lower_row_expr(*pa->base, c));
    return ir_chain_append(std::move(base), *key);
  }
  if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g.op.op)) return binary_node<E::ListAccess>(*la->list, *la->index, c);
  if (const auto* sl = std::get_if<GeneralOp::ListSlice>(&g.op.op)) {
    E list = DALQ_TRY(lower_row_expr(*sl->list, c));
    auto start = DALQ_TRY(lower_opt_row_expr(sl->range.start, c));
    auto end = DALQ_TRY(lower_opt_row_expr(sl->range.end, c));
    return E{E::ListSlice{Box<E>(std::move(list)), std::move(start), std::move(end)}};
  }
  if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g.op.op))
    return lower_label_test_value(*al, [&c](const std::string& v) { return c.classify(v); }, with(c));
  return make_err(unsupported_row_expr(whole));
}

}  // namespace

// Goes past the DISTINCT refusal in lower_row_expr, so a direct caller must have ruled DISTINCT
// out.
R lower_row_function_call(const FunctionE& f, const RowExprClassifier& c) { return lower_call(f, c); }

R lower_row_conversion_arg(const AnalyzedExpr& e, const RowExprClassifier& c) {
  // Needed because lower_row_expr turns every bare name into a plain Var, which would lose the
  // node or relationship kind.
  if (const std::string* v = bare_var(e)) {
    NameKind k = c.classify(*v);
    if (k == NameKind::Node) return E{E::RuntimeNodeRef{*v}};
    if (k == NameKind::Relationship) return E{E::RuntimeEdgeRef{*v}};
  }
  return lower_row_expr(e, c);
}

Result<std::optional<Box<SymExpr>>, EngineError> lower_opt_row_expr(const OptExprBox& e, const RowExprClassifier& c) {
  // Absence has two forms, an empty optional and a box holding nothing; both are tested before the
  // double dereference below.
  if (!e || !e->get()) return std::optional<Box<SymExpr>>{};
  E x = DALQ_TRY(lower_row_expr(**e, c));
  return std::optional<Box<SymExpr>>{Box<E>(std::move(x))};
}

R lower_row_expr(const AnalyzedExpr& in, const RowExprClassifier& c) {
  // A pointer is used because it can be moved through nested aliases. Later refusals therefore
  // describe the inner expression, not the alias.
  const AnalyzedExpr* ep = &in;
  while (const auto* al = std::get_if<AliasE>(&ep->v)) ep = al->expr.get();
  const AnalyzedExpr& e = *ep;
  // Tried before the dispatch below, which has no branch for pattern existence. An empty result
  // means the expression is something else and lowering continues.
  if (auto exists = lower_pattern_exists_value(e, [&c](const std::string& v) { return c.classify(v); })) {
    if (!exists->ok()) return make_err(std::move(*exists).error());
    return std::move(exists->value().expr);
  }

  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FunctionE>) {
          // Refused before the function name is looked at, so DISTINCT fails for every function
          // here.
          if (x.distinct) return make_err(unsupported_row_expr(e));
          return lower_call(x, c);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          return lower_general(e, x, c);
        } else if constexpr (std::is_same_v<T, ValueE>) {
          return E{E::Const{x.value}};
        } else if constexpr (std::is_same_v<T, ListE>) {
          E::List out;
          out.items.reserve(x.items.size());
          for (const auto& i : x.items) out.items.push_back(DALQ_TRY(lower_row_expr(i, c)));
          return E{std::move(out)};
        } else if constexpr (std::is_same_v<T, MapE>) {
          return E{E::Map{DALQ_TRY(lower_map_entries(x.entries, with(c)))}};
        } else if constexpr (std::is_same_v<T, VarE>) {
          // No classification happens here: a node name also becomes a plain Var.
          return E{E::Var{x.name}};
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return lower_binary_operands(IRBinOp::Concat, *x.op.left, *x.op.right, with(c));
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          if (auto op = comparison_binop(x.op.kind)) {
            if (!x.op.right) return make_err(unsupported_row_expr(e));
            return lower_binary_operands(*op, *x.op.left, **x.op.right, with(c));
          }
          // Kinds without a binary operator arrive here, and whatever is not IsNull becomes
          // IsNotNull. A new one-operand kind needs its own test first.
          E a = DALQ_TRY(lower_row_expr(*x.op.left, c));
          if (x.op.kind == ComparisonOpKind::IsNull) return E{E::IsNull{Box<E>(std::move(a))}};
          return E{E::IsNotNull{Box<E>(std::move(a))}};
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          if (x.op.kind == BooleanOpKind::Not) {
            E a = DALQ_TRY(lower_row_expr(*x.op.left, c));
            // NOT is expressed as XOR with true: true XOR true is false, false XOR true is true.
            return E{E::Binary{IRBinOp::Xor, Box<E>(std::move(a)), Box<E>(E{E::Const{ir::prim_bool(true)}})}};
          }
          if (!x.op.right) return make_err(unsupported_row_expr(e));
          // The looked-up operator is dereferenced untested, so every kind reaching this line
          // needs an entry in boolean_binop.
          return lower_binary_operands(*boolean_binop(x.op.kind), *x.op.left, **x.op.right, with(c));
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          if (x.op.kind == ArithmeticOpKind::Neg) {
            E a = DALQ_TRY(lower_row_expr(*x.op.left, c));
            // Negation is subtraction from zero, so the constant must stay on the left: -x with x
            // = 5 is 0 - 5.
            return E{E::Binary{IRBinOp::Sub, Box<E>(E{E::Const{ir::prim_int(0)}}), Box<E>(std::move(a))}};
          }
          if (!x.op.right) return make_err(unsupported_row_expr(e));
          return lower_binary_operands(*arithmetic_binop(x.op.kind), *x.op.left, **x.op.right, with(c),
                                       x.op.regrouped);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          return lower_case_arms(x, with(c));
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          const auto& lc = x.comp;
          // The source uses the outer classifier because the iterator variable is not yet in
          // scope. In [n IN n.tags | n] with n a node, n.tags reads the node's property, while the
          // n after the bar is the list element.
          E src = DALQ_TRY(lower_row_expr(*lc.iterator.expression, c));
          E::ListComprehension out{lc.iterator.var, Box<E>(std::move(src)), std::nullopt, std::nullopt};
          const RowExprClassifier inner = c.hiding(lc.iterator.var);
          // Condition and transform are each optional and share the inner classifier. Binding runs
          // on the finished tree, since lowering a bare name yields a Var known by name alone.
          if (lc.condition)
            out.condition = Box<E>(bind_iterator_var(DALQ_TRY(lower_row_expr(**lc.condition, inner)), lc.iterator.var));
          if (lc.transform)
            out.transform = Box<E>(bind_iterator_var(DALQ_TRY(lower_row_expr(**lc.transform, inner)), lc.iterator.var));
          return E{std::move(out)};
        } else {
          return make_err(unsupported_row_expr(e));
        }
      },
      e.v);
}

}  // namespace dalq::lower
