/*
 * Lowers analyzed expressions of RETURN, WITH and WHERE to symbolic IR that refers to variables by
 * name, and supplies the building blocks that other lowerings share. The recursive entry point
 * first tries a few special shapes, then dispatches on the node type, passing along a scope that
 * says which names are nodes, relationships or paths and whether a RETURN or WITH item is being
 * lowered. Shared helpers receive the classifier and the recursive call as callbacks, so each
 * lowering keeps its own name rules. Comprehension bodies are lowered first and have their
 * iterator bound by a separate rewriting pass afterwards.
 */
#include "core/engine/lower/expr_lowering.h"

#include <algorithm>
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/item_names.h"

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/pattern_predicates.h"
#include "types/temporal/temporal_fold.h"
#include "types/temporal/temporal_property.h"

namespace dalq::lower {

using ir::Box;
using ir::GraphVarKind;
using ir::IRBinOp;
using G = ir::Graph<ir::SymVar>;
using E = SymExpr;

EngineError invalid(std::string message) { return EngineError::invalid_query(std::move(message)); }

// The lengths are compared first, which also keeps the indexing of `b` in range. Just the letters
// A to Z are folded, independent of the locale; other bytes must match exactly.
bool ascii_iequals(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A variable here gives its own name, not its value, because the caller has it in key position. A
// literal that is not a string, such as 3, gives nothing.
std::optional<std::string> expr_static_name(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<VarE>(&e.v)) return v->name;
  if (const auto* c = std::get_if<ValueE>(&e.v))
    if (const auto* s = ir::prim_as_string(c->value)) return *s;
  return std::nullopt;
}

// Matches one step from a plain variable. For a.b the result is {a, b}; for a.b.c the base is
// itself a property access, so the result is empty and the caller has to lower the chain another
// way.
std::optional<PropAccess> as_var_property_access(const AnalyzedExpr& e) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  if (!g) return std::nullopt;
  const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op);
  if (!pa || !pa->base.get() || !pa->key.get()) return std::nullopt;
  const auto* base = std::get_if<VarE>(&pa->base->v);
  if (!base) return std::nullopt;
  auto key = expr_static_name(*pa->key);
  if (!key) return std::nullopt;
  return PropAccess{base->name, *key};
}

// Unwraps nested aliases down to the first other node. The result refers into the given tree and
// is valid only as long as that tree.
const AnalyzedExpr& strip_alias(const AnalyzedExpr& e) {
  const AnalyzedExpr* p = &e;
  while (const auto* a = std::get_if<AliasE>(&p->v)) p = a->expr.get();
  return *p;
}

// A name found in both sets counts as a node.
NameKind classify_name_in_two_scopes(const NameSet& n, const NameSet& r, const std::string& name) {
  if (n.count(name)) return NameKind::Node;
  if (r.count(name)) return NameKind::Relationship;
  return NameKind::Other;
}

// The relationship set is consulted between the two node sets, so a name in both `r` and `n2` is a
// relationship, while one in both `n` and `r` is a node.
NameKind classify_name_in_three_scopes(const NameSet& n, const NameSet& r, const NameSet& n2,
                                       const std::string& name) {
  if (n.count(name)) return NameKind::Node;
  if (r.count(name)) return NameKind::Relationship;
  if (n2.count(name)) return NameKind::Node;
  return NameKind::Other;
}

// The MERGE's own three names are tested before the surrounding sets and win over them. Among the
// sets relationships come first, the reverse of the two-scope rule: a name in both `r` and `n` is
// a relationship here.
NameKind classify_name_in_merge_scope(const std::optional<std::string>& r_name,
                                      const std::optional<std::string>& a_name,
                                      const std::optional<std::string>& b_name, const NameSet& r,
                                      const NameSet& n, const NameSet& n2, const std::string& name) {
  if (r_name && *r_name == name) return NameKind::Relationship;
  if ((a_name && *a_name == name) || (b_name && *b_name == name)) return NameKind::Node;
  if (r.count(name)) return NameKind::Relationship;
  if (n.count(name) || n2.count(name)) return NameKind::Node;
  return NameKind::Other;
}

// Writes the label test as membership in the label list, which also works for a value that merely
// holds a node. With x:A:B the result is ('A' IN labels(x)) AND ('B' IN labels(x)).
Result<SymExpr, EngineError> lower_label_test_value(const GeneralOp::AddLabels& test, const Classifier& classify,
                                                    const ArgLowering& lower) {
  if (test.labels.empty()) return make_err(invalid("label predicate requires at least one label"));
  std::optional<E> labels;
  // A node variable reads its labels directly by name. Any other variable leaves `labels` empty
  // and is lowered as a value below, like an operand that is not a variable.
  if (const std::string* v = bare_var(*test.expr)) {
    const NameKind k = classify(*v);
    if (k == NameKind::Relationship)
      return make_err(invalid("label predicate requires a node variable, got relationship '" + *v + "'"));
    if (k == NameKind::Node) labels = E{E::Graph{G::Labels{*v}}};
  }
  if (!labels) labels = E{E::Labels{Box<E>(DALQ_TRY(lower(*test.expr)))}};
  // Copies the label list expression into each test, since every Binary owns its operands.
  const auto holds = [&](const std::string& label) {
    return E{E::Binary{IRBinOp::In, Box<E>(E{E::Const{ir::prim_string(label)}}), Box<E>(*labels)}};
  };
  E acc = holds(test.labels[0]);
  for (std::size_t i = 1; i < test.labels.size(); ++i)
    acc = E{E::Binary{IRBinOp::And, Box<E>(std::move(acc)), Box<E>(holds(test.labels[i]))}};
  return acc;
}

// Adds one key to an already lowered base. A plain row name and a field that stands for the whole
// element become a direct row key access; any other base is wrapped so that the key is read from
// the computed value.
SymExpr ir_chain_append(SymExpr base, const std::string& key) {
  if (auto* v = base.as<E::Var>()) return ir::row_key_access(v->var, key);
  if (auto* rf = base.as<E::RowField>()) {
    // These three spellings mean the element itself, so the key replaces the field: {x, "__value"}
    // with key k becomes the access of k on x. A real field such as {x, "a"} must be kept, and k
    // is then read from its value.
    const std::string& f = rf->field;
    if (f.empty() || f == "__self" || f == "__value") return ir::row_key_access(rf->alias, key);
  }
  return E::DynamicPropertyAccess{Box<E>(std::move(base)), key};
}

// ---- iterator binding -------------------------------------------------------

std::optional<IRBinOp> comparison_binop(ComparisonOpKind k) {
  switch (k) {
    case ComparisonOpKind::Equals: return IRBinOp::Eq;
    case ComparisonOpKind::NotEquals: return IRBinOp::Ne;
    case ComparisonOpKind::LessThan: return IRBinOp::Lt;
    case ComparisonOpKind::LessThanOrEqual: return IRBinOp::Lte;
    case ComparisonOpKind::GreaterThan: return IRBinOp::Gt;
    case ComparisonOpKind::GreaterThanOrEqual: return IRBinOp::Gte;
    // The null tests have one operand and no binary operator. Callers use the empty result to take
    // the unary route.
    default: return std::nullopt;
  }
}

// NOT is the one kind that yields an empty result; callers must handle it before they dereference
// the answer.
std::optional<IRBinOp> boolean_binop(BooleanOpKind k) {
  switch (k) {
    case BooleanOpKind::And: return IRBinOp::And;
    case BooleanOpKind::Or: return IRBinOp::Or;
    case BooleanOpKind::Xor: return IRBinOp::Xor;
    case BooleanOpKind::In: return IRBinOp::In;
    case BooleanOpKind::StartsWith: return IRBinOp::StartsWith;
    case BooleanOpKind::EndsWith: return IRBinOp::EndsWith;
    case BooleanOpKind::Contains: return IRBinOp::Contains;
    case BooleanOpKind::Not: break;
  }
  return std::nullopt;
}

// Negation yields an empty result because it has a single operand; it is lowered as zero minus the
// operand instead.
std::optional<IRBinOp> arithmetic_binop(ArithmeticOpKind k) {
  switch (k) {
    case ArithmeticOpKind::Plus: return IRBinOp::Add;
    case ArithmeticOpKind::Minus: return IRBinOp::Sub;
    case ArithmeticOpKind::Mul: return IRBinOp::Mul;
    case ArithmeticOpKind::Div: return IRBinOp::Div;
    case ArithmeticOpKind::Mod: return IRBinOp::Mod;
    case ArithmeticOpKind::Pow: return IRBinOp::Pow;
    case ArithmeticOpKind::Neg: break;
  }
  return std::nullopt;
}

// Handles both CASE forms: with a test expression, whose arms hold values to compare with it, and
// without one, whose arms hold conditions. An absent `test` is what tells the two apart in the
// result.
Result<SymExpr, EngineError> lower_case_arms(const CaseE& c, const ArgLowering& lower) {
  using E = SymExpr;
  // The null constant is a placeholder that the last step overwrites with the lowered ELSE
  // expression.
  E::Case out{std::nullopt, {}, Box<E>(E{E::Const{ir::prim_null()}})};
  const std::vector<When>* whens = nullptr;
  const ExprBox* else_ = nullptr;
  if (const auto* sc = std::get_if<CaseExpr::SCase>(&c.expr.c)) {
    out.test = Box<E>(DALQ_TRY(lower(*sc->test)));
    whens = &sc->when;
    else_ = &sc->else_;
  } else {
    const auto& gc = std::get<CaseExpr::GCase>(c.expr.c);
    whens = &gc.when;
    else_ = &gc.else_;
  }
  // The arms keep their written order, which matters because the first arm that matches decides
  // the result.
  for (const auto& w : *whens) {
    E cond = DALQ_TRY(lower(*w.predicate_or_value));
    E res = DALQ_TRY(lower(*w.result));
    out.arms.emplace_back(std::move(cond), std::move(res));
  }
  // ELSE is dereferenced without a test, so the tree must carry an expression there even when the
  // query gives none.
  out.else_ = Box<E>(DALQ_TRY(lower(**else_)));
  return E{std::move(out)};
}

namespace {

// Declared ahead because expressions, filters and patterns contain each other, and the three
// binding functions call one another.
void bind_in_place(E& e, const std::string& it);

void bind_in_filter(ir::SymFilter& f, const std::string& it);

// A pattern inside the comprehension: an element named like the iterator
// (and not an outer variable: the iterator hides those) is the node or
// relationship the iterator's value holds; anything else of the pattern that
// names the iterator reads it as a value of the row. Whether an element is
// so bound.
bool bind_pattern(ir::IRExistsPatternT<ir::SymVar>& p, const std::string& it) {
  // An element with a correlation refers to something bound outside the pattern, so it does not
  // count as a match for the iterator.
  bool element = false;
  for (const auto& el : p.elements)
    std::visit([&](const auto& x) { element = element || (x.alias && *x.alias == it && !x.correlation); }, el.v);
  if (element) {
    // The name is recorded once even if the same pattern is visited again for the same iterator.
    if (std::find(p.value_aliases.begin(), p.value_aliases.end(), it) == p.value_aliases.end())
      p.value_aliases.push_back(it);
    return true;  // the pattern's WHERE reads it as that element
  }
  // With no element of that name, the iterator is an ordinary value inside the pattern's WHERE,
  // and its reads there need the rewrite too.
  if (p.where_) bind_in_filter(**p.where_, it);
  return false;
}

// Walks the filter tree down to the operands that hold expressions and rewrites those. The answer
// of bind_pattern is ignored, since an EXISTS pattern has no projection whose reading would depend
// on it.
void bind_in_filter(ir::SymFilter& f, const std::string& it) {
  using F = ir::SymFilter;
  using O = ir::SymOperand;
  auto operand = [&](O& o) {
    if (auto* x = std::get_if<O::Expr>(&o.v)) bind_in_place(*x->expr, it);
  };
  if (auto* p = f.as<F::Pred>()) {
    operand(p->pred.lhs);
    if (p->pred.rhs) operand(*p->pred.rhs);
  } else if (auto* ep = f.as<F::ExistsPattern>()) {
    bind_pattern(*ep->pattern, it);
  } else if (auto* a = f.as<F::And>()) {
    for (auto& i : a->items) bind_in_filter(i, it);
  } else if (auto* o = f.as<F::Or>()) {
    for (auto& i : o->items) bind_in_filter(i, it);
  } else if (auto* n = f.as<F::Not>()) {
    bind_in_filter(*n->item, it);
  }
}

// Rewrites the tree in place. Nodes that open a scope of their own are handled one by one and
// return early; the rest go through the generic child walk at the end. `it` must not refer to a
// string inside `e`, because `e` is overwritten while `it` is still in use.
void bind_in_place(E& e, const std::string& it) {
  if (auto* v = e.as<E::Var>()) {
    if (v->var == it) e = E::RowField{it, "__value"};
    return;
  }
  // length(), nodes() and relationships() of the iterator were taken for a
  // path variable's: they read the element's path value.
  if (auto* g = e.as<E::Graph>()) {
    using GS = ir::Graph<ir::SymVar>;
    // Outside RETURN and WITH items length(x) is lowered as a path read for any name that is no
    // graph variable, so the iterator can arrive in this form and has to be turned back into a
    // read of the element.
    if (const auto* l = std::get_if<GS::PathLength>(&g->g.v); l && l->var == it)
      e = length_of_path_value(E{E::RowField{it, "__value"}});
    else if (const auto* pn = std::get_if<GS::PathNodes>(&g->g.v); pn && pn->var == it)
      e = E::PathNodes{Box<E>(E{E::RowField{it, "__value"}})};
    else if (const auto* pr = std::get_if<GS::PathRels>(&g->g.v); pr && pr->var == it)
      e = E::PathRels{Box<E>(E{E::RowField{it, "__value"}})};
    return;
  }
  if (auto* lc = e.as<E::ListComprehension>()) {
    // The source belongs to the outer scope even if the inner comprehension reuses the name. In
    // `[x IN xs | [x IN x | x]]` the inner source is the outer element, while the last x belongs
    // to the inner iterator.
    bind_in_place(*lc->source, it);
    if (lc->iterator_alias == it) return;  // an inner comprehension of the same name shadows
    if (lc->condition) bind_in_place(**lc->condition, it);
    if (lc->transform) bind_in_place(**lc->transform, it);
    return;
  }
  if (auto* pc = e.as<E::PatternCount>()) {
    // A count has no projection, so whether an element was bound makes no difference here.
    bind_pattern(*pc->pattern, it);
    return;
  }
  // The projection reads a bound element as the element itself.
  if (auto* pc = e.as<E::PatternComprehension>()) {
    if (!bind_pattern(*pc->pattern, it)) bind_in_place(*pc->projection, it);
    return;
  }
  // This generic walk knows nothing of scopes, so a new kind of expression that introduces names
  // needs its own branch above it.
  ir::for_each_expr_child(e, [&](E& c) { bind_in_place(c, it); });
}

}  // namespace

// Expects a body lowered in a scope where the iterator already hides graph variables of its name.
// Otherwise the name would have become a node or relationship read, which the rewrite does not
// touch.
SymExpr bind_iterator_var(SymExpr e, const std::string& iterator) {
  bind_in_place(e, iterator);
  return e;
}

// Expands sign(x) into a CASE with x copied into three conditions. For -7 the null and "greater
// than" arms fail and the third gives -1; for 0 no arm matches and ELSE gives 0.
SymExpr desugar_sign_call(const SymExpr& x) {
  auto c = [](std::int64_t i) { return E{E::Const{ir::prim_int(i)}}; };
  E::Case cs{std::nullopt, {}, Box<E>(c(0))};
  // The null arm must exist, since a comparison with null selects no arm and the result would be
  // the 0 of ELSE.
  cs.arms.emplace_back(E{E::IsNull{Box<E>(x)}}, E{E::Const{ir::prim_null()}});
  cs.arms.emplace_back(E{E::Binary{IRBinOp::Gt, Box<E>(x), Box<E>(c(0))}}, c(1));
  cs.arms.emplace_back(E{E::Binary{IRBinOp::Lt, Box<E>(x), Box<E>(c(0))}}, c(-1));
  return cs;
}

// A slice from index 1 with no end: [1, 2, 3] becomes [2, 3], and a list of one element becomes
// empty.
SymExpr desugar_tail_call(SymExpr x) {
  return E::ListSlice{Box<E>(std::move(x)), Box<E>(E{E::Const{ir::prim_int(1)}}), std::nullopt};
}

// Stops at the first operand that fails, so an error on the left hides one on the right.
Result<SymExpr, EngineError> lower_binary_operands(IRBinOp op, const AnalyzedExpr& left, const AnalyzedExpr& right,
                                                   const ArgLowering& lower, bool regrouped) {
  E a = DALQ_TRY(lower(left));
  E b = DALQ_TRY(lower(right));
  return E{E::Binary{op, Box<E>(std::move(a)), Box<E>(std::move(b)), regrouped}};
}

// Entries keep their written order, and a repeated key is passed on twice; nothing is merged here.
Result<SymExpr::MapEntries, EngineError> lower_map_entries(const PropertyMap& entries, const ArgLowering& lower) {
  SymExpr::MapEntries out;
  out.reserve(entries.size());
  for (const auto& pe : entries) out.emplace_back(pe.key, DALQ_TRY(lower(*pe.value)));
  return out;
}

// Folds the arguments from the right into nested two-way choices: coalesce(a, b, c) becomes
// IfNull(a, IfNull(b, c)). A single argument is returned as it is.
Result<SymExpr, EngineError> build_if_null_chain(std::vector<SymExpr> args) {
  if (args.empty()) return make_err(invalid("coalesce() expects at least 1 argument"));
  E acc = std::move(args.back());
  // The index is unsigned, so it is tested before the decrement. With three arguments the body
  // sees 1, then 0, and the loop ends without wrapping into an access.
  for (std::size_t i = args.size() - 1; i-- > 0;) acc = E::IfNull{Box<E>(std::move(args[i])), Box<E>(std::move(acc))};
  return acc;
}

// Recognises exactly k + '->' + v[k] as the parser groups it from the left: (k + '->') + v[k].
// Another separator, other names or explicit grouping to the right do not match, and the
// comprehension is then lowered in the ordinary way.
bool is_key_value_strings_comprehension(const AnalyzedExpr& transform, const std::string& k,
                                        const std::string& v) {
  auto var_named = [](const AnalyzedExpr& e, const std::string& name) {
    const auto* x = std::get_if<VarE>(&e.v);
    return x && x->name == name;
  };
  const auto* plus = std::get_if<ArithmeticE>(&transform.v);
  if (!plus || plus->op.kind != ArithmeticOpKind::Plus || !plus->op.right) return false;
  const auto* inner = std::get_if<ArithmeticE>(&plus->op.left->v);
  if (!inner || inner->op.kind != ArithmeticOpKind::Plus || !inner->op.right) return false;
  if (!var_named(*inner->op.left, k)) return false;
  const auto* arrow = std::get_if<ValueE>(&(*inner->op.right)->v);
  const std::string* s = arrow ? ir::prim_as_string(arrow->value) : nullptr;
  if (!s || *s != "->") return false;
  const auto* g = std::get_if<GeneralOpE>(&(*plus->op.right)->v);
  if (!g) return false;
  const auto* la = std::get_if<GeneralOp::ListAccess>(&g->op.op);
  return la && var_named(*la->list, v) && var_named(*la->index, k);
}

// ---- temporal folding --------------------------------------------------------

namespace {

// Translates the literal parts of a call into the folder's own expression type, recursively
// through lists, maps and nested calls. Parts without a known value become opaque instead of
// failing, so the folder can decide whether it needs them.
TemporalFoldExpr to_fold_expr(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    return std::visit(
        [](const auto& x) -> TemporalFoldExpr {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, NullV>) return TemporalFoldExpr::null();
          else if constexpr (std::is_same_v<T, BoolV>) return TemporalFoldExpr::boolean(x.value);
          else if constexpr (std::is_same_v<T, IntV>) return TemporalFoldExpr::integer(x.value);
          else if constexpr (std::is_same_v<T, FloatV>) return TemporalFoldExpr::float_(x.value);
          else if constexpr (std::is_same_v<T, StringV>) return TemporalFoldExpr::string(x.value);
          else {
            // The remaining literal kinds are typed lists. Their element type picks the item, and
            // whatever is not an integer, float or string is taken as a boolean.
            std::vector<TemporalFoldExpr> items;
            for (const auto& i : x.values) {
              using I = std::decay_t<decltype(i)>;
              if constexpr (std::is_same_v<I, std::int64_t>) items.push_back(TemporalFoldExpr::integer(i));
              else if constexpr (std::is_same_v<I, double>) items.push_back(TemporalFoldExpr::float_(i));
              else if constexpr (std::is_same_v<I, std::string>) items.push_back(TemporalFoldExpr::string(i));
              else items.push_back(TemporalFoldExpr::boolean(static_cast<bool>(i)));
            }
            return TemporalFoldExpr::list(std::move(items));
          }
        },
        v->value);
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    std::vector<TemporalFoldExpr> items;
    for (const auto& i : l->items) items.push_back(to_fold_expr(i));
    return TemporalFoldExpr::list(std::move(items));
  }
  if (const auto* m = std::get_if<MapE>(&e.v)) {
    std::vector<std::pair<std::string, TemporalFoldExpr>> entries;
    for (const auto& pe : m->entries) entries.emplace_back(pe.key, to_fold_expr(*pe.value));
    return TemporalFoldExpr::map(std::move(entries));
  }
  if (const auto* f = std::get_if<FunctionE>(&e.v)) {
    std::vector<TemporalFoldExpr> args;
    for (const auto& a : f->args) args.push_back(to_fold_expr(a));
    return TemporalFoldExpr::call(f->name, std::move(args), f->distinct);
  }
  // Catches constants written as operations, such as a negated number. The recursion ends at once,
  // because the folded result is a ValueE and takes the first branch.
  if (auto c = ir::fold_constant_expr(e)) return to_fold_expr(AnalyzedExpr(ValueE{std::move(*c)}));
  return TemporalFoldExpr::opaque();
}

}  // namespace

// The three index lookups signal "unknown" with a negative number, so 0 is a valid kind and has to
// count as a match.
bool is_temporal_function_name(const std::string& name) {
  return temporal_constructor_kind(name) >= 0 || duration_function_kind(name) >= 0 ||
         temporal_truncate_kind(name) >= 0 || current_temporal_function_kind(name).has_value();
}

namespace {

// Whether a message shows a text a parameter's value holds (the value or a
// text inside its list or map).
bool shows_text_of(const std::string& message, const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    // An empty text is skipped because it would be found in any message. Numbers and booleans are
    // not searched for at all.
    if (const auto* t = std::get_if<StringV>(&v->value)) return !t->value.empty() && message.find(t->value) != std::string::npos;
    if (const auto* l = std::get_if<StringListV>(&v->value))
      for (const std::string& t : l->values)
        if (!t.empty() && message.find(t) != std::string::npos) return true;
    return false;
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    for (const AnalyzedExpr& i : l->items)
      if (shows_text_of(message, i)) return true;
    return false;
  }
  // Map keys are ignored; the search covers the values.
  if (const auto* m = std::get_if<MapE>(&e.v))
    for (const auto& entry : m->entries)
      if (shows_text_of(message, *entry.value)) return true;
  return false;
}

// A temporal constructor's refusal of a value bound from a parameter names
// the parameter and its kind; the reason follows, unless it shows the value.
std::string temporal_refusal(const FunctionE& f, const std::string& message) {
  // The first argument that comes from a parameter and whose text appears in the message decides
  // the new wording. If there is none, the folder's message is returned unchanged.
  for (const AnalyzedExpr& a : f.args) {
    const std::string* p = bound_parameter(a);
    if (p == nullptr || !shows_text_of(message, a)) continue;
    std::string out = f.name + "() cannot read " + expr_given(a);
    // Keeps the part after the last colon as the reason. From "bad input 'abc': month out of
    // range" the tail ": month out of range" is appended, unless that tail itself contains the
    // parameter's text.
    const size_t cut = message.rfind(": ");
    if (cut != std::string::npos && !shows_text_of(message.substr(cut + 2), a)) out += message.substr(cut);
    return out;
  }
  return message;
}

}  // namespace

// Has three results: an error for arguments that can be judged now and are wrong, an empty
// optional when the call is not temporal or cannot be computed yet, and otherwise a constant. On
// an empty result callers go on to lower_temporal_call.
Result<std::optional<SymExpr>, EngineError> fold_temporal_call(const AnalyzedExpr& e) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (!f || f->distinct || !is_temporal_function_name(f->name)) return std::optional<SymExpr>{};
  TemporalFoldOutcome out = fold_temporal_function(to_fold_expr(e));
  if (std::holds_alternative<TemporalNotFoldable>(out)) return std::optional<SymExpr>{};
  if (const auto* err = std::get_if<TemporalFoldError>(&out)) return make_err(invalid(temporal_refusal(*f, err->message)));
  // A temporal function that yields null is still a successful fold, so it returns a null constant
  // and not the empty optional.
  if (std::holds_alternative<TemporalNull>(out)) return std::optional<SymExpr>{E{E::Const{ir::prim_null()}}};
  return std::optional<SymExpr>{E{E::PropertyConst{to_property_value(std::get<TemporalValue>(out))}}};
}

// Builds the run-time form of a temporal call. The name is tried as a current-time function, a
// duration function, a truncation and then a constructor; an empty result means it is none of
// them. Argument counts are checked before any argument is lowered, so a wrong count is reported
// ahead of errors inside the arguments.
Result<std::optional<ir::IRTemporalConstructorT<ir::SymVar>>, EngineError> lower_temporal_call(
    const AnalyzedExpr& e, const ArgLowering& lower_arg) {
  using C = ir::IRTemporalConstructorT<ir::SymVar>;
  using A = ir::TemporalCtorArgs<ir::SymVar>;
  using K = ir::TemporalCtorKind;
  using Out = std::optional<C>;
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (!f || f->distinct) return Out{};
  const auto& a = f->args;
  const std::size_t n = a.size();
  // Does no range check of its own; each branch has to compare `n` first.
  auto arg = [&](std::size_t i) -> Result<Box<E>, EngineError> {
    E x = DALQ_TRY(lower_arg(a[i]));
    return Box<E>(std::move(x));
  };
  auto entries = [&](const MapE& m) { return lower_map_entries(m.entries, lower_arg); };
  if (auto cur = current_temporal_function_kind(f->name)) {
    // The enum is converted by number, so both clock enums must keep matching values. The same
    // holds for the kind conversions in this function.
    auto clock = static_cast<ir::ClockKind>(static_cast<std::uint8_t>(cur->clock));
    if (n > 1) return make_err(invalid(f->name + "() current temporal constructor expects 0 or 1 arguments"));
    std::optional<Box<E>> tz;
    if (n == 1) tz = DALQ_TRY(arg(0));
    return Out{C{static_cast<K>(cur->kind), A{typename A::Current{clock, std::move(tz)}}}};
  }
  if (int d = duration_function_kind(f->name); d >= 0) {
    if (n != 2) return make_err(invalid(f->name + "() expects exactly 2 arguments"));
    Box<E> l = DALQ_TRY(arg(0));
    Box<E> r = DALQ_TRY(arg(1));
    return Out{C{K::Duration, A{typename A::DurationBetween{static_cast<ir::DurationFnKind>(d), std::move(l), std::move(r)}}}};
  }
  if (int t = temporal_truncate_kind(f->name); t >= 0) {
    if (n != 3) return make_err(invalid(f->name + "() temporal truncate expects unit, input, and fields map"));
    // The fields must be a map literal, because they are lowered entry by entry. A variable that
    // holds a map is refused even if its value would fit.
    const auto* m = std::get_if<MapE>(&a[2].v);
    if (!m) return make_err(invalid(f->name + "() temporal truncate third argument must be a map"));
    Box<E> unit = DALQ_TRY(arg(0));
    Box<E> input = DALQ_TRY(arg(1));
    auto fields = DALQ_TRY(entries(*m));
    return Out{C{static_cast<K>(t), A{typename A::Truncate{std::move(unit), std::move(input), std::move(fields)}}}};
  }
  int k = temporal_constructor_kind(f->name);
  if (k < 0) return Out{};
  K kind = static_cast<K>(k);
  if (kind == K::DateTimeFromEpoch) {
    if (n != 2) return make_err(invalid("datetime.fromepoch() expects seconds and nanoseconds"));
    Box<E> sec = DALQ_TRY(arg(0));
    Box<E> nanos = DALQ_TRY(arg(1));
    return Out{C{kind, A{typename A::Epoch{std::move(sec), std::move(nanos)}}}};
  }
  if (kind == K::DateTimeFromEpochMillis) {
    if (n != 1) return make_err(invalid("datetime.fromepochmillis() expects milliseconds"));
    return Out{C{kind, A{typename A::EpochMillis{DALQ_TRY(arg(0))}}}};
  }
  // duration() has no "current" form, so it skips this block: without arguments it reaches the
  // count error below, and a lone timezone entry is treated as an ordinary map.
  if (kind != K::Duration) {
    // A call such as date() without arguments means the current value, read from the transaction
    // clock.
    if (n == 0) return Out{C{kind, A{typename A::Current{ir::ClockKind::Transaction, std::nullopt}}}};
    if (n == 1) {
      // A map whose single entry is `timezone` asks for the current value in that zone. With a
      // further entry, as in {year: 2020, timezone: z}, the map describes a value to build and
      // goes to the Map form below.
      if (const auto* m = std::get_if<MapE>(&a[0].v);
          m && m->entries.size() == 1 && ascii_iequals(m->entries[0].key, "timezone")) {
        E tz = DALQ_TRY(lower_arg(*m->entries[0].value));
        return Out{C{kind, A{typename A::Current{ir::ClockKind::Transaction, Box<E>(std::move(tz))}}}};
      }
    }
  }
  if (n != 1) return make_err(invalid(f->name + "() temporal constructor expects exactly 1 argument"));
  // A map literal keeps its separate fields; any other argument, such as a string or a variable,
  // is one value to be interpreted at run time.
  if (const auto* m = std::get_if<MapE>(&a[0].v)) return Out{C{kind, A{typename A::Map{DALQ_TRY(entries(*m))}}}};
  return Out{C{kind, A{typename A::Single{DALQ_TRY(arg(0))}}}};
}

// ---- lower_expr ----------------------------------------------------------------

namespace {

using R = Result<SymExpr, EngineError>;

EngineError unsupported(const AnalyzedExpr& e, const LoweringScope& s) {
  if (s.return_items) return invalid("Unsupported builtin scalar expression in RETURN/WITH: " + expr_shown(e));
  return invalid("Unsupported expression in WITH/RETURN projection or WHERE: " + expr_shown(e));
}

}  // namespace

// The length of a path is its number of relationships, so a path with four nodes in a row and
// three relationships between them gives 3.
SymExpr length_of_path_value(SymExpr value) {
  return E{E::Size{Box<E>(E{E::PathRels{Box<E>(std::move(value))}})}};
}

namespace {

// Paths are reported as Other, so code that treats them specially has to look in `s.paths` as
// well.
NameKind kind_of(const LoweringScope& s, const std::string& name) {
  return classify_name_in_two_scopes(s.nodes, s.rels, name);
}

R two(IRBinOp op, const AnalyzedExpr& l, const AnalyzedExpr& r, const LoweringScope& s, bool regrouped = false) {
  return lower_binary_operands(op, l, r, [&s](const AnalyzedExpr& x) { return lower_expr(x, s); }, regrouped);
}

// Serves IR nodes that can be built from a single boxed operand, such as Type, Labels or Size.
template <class Node>
R unary(const AnalyzedExpr& a, const LoweringScope& s) {
  E x = DALQ_TRY(lower_expr(a, s));
  return E{Node{Box<E>(std::move(x))}};
}

// Tries the forms that can be read straight from a graph variable before lowering the base as a
// value: the end of a relationship, then a named node or relationship, then a row value by name. A
// computed base comes last.
R lower_property_access(const AnalyzedExpr& whole, const GeneralOp::PropertyAccess& pa, const LoweringScope& s) {
  (void)whole;
  auto key = expr_static_name(*pa.key);
  if (!key) {
    if (s.return_items)
      return make_err(invalid("property access rhs must be Var or String, got " + expr_given(*pa.key)));
    return make_err(invalid("property access rhs must be Var or String"));
  }
  const AnalyzedExpr& base = *pa.base;
  if (const auto* f = std::get_if<FunctionE>(&base.v)) {
    // startNode(r).k and endNode(r).k are read directly when r is a known relationship. With any
    // other argument the call goes the general way and the key is appended to its result.
    bool start = ascii_iequals(f->name, "startNode"), end = ascii_iequals(f->name, "endNode");
    if ((start || end) && !f->distinct && f->args.size() == 1) {
      const std::string* r = bare_var(f->args[0]);
      if (r && kind_of(s, *r) == NameKind::Relationship) {
        if (start) return E{E::Graph{G::StartNodeProp{*r, *key}}};
        return E{E::Graph{G::EndNodeProp{*r, *key}}};
      }
    }
  }
  std::optional<std::string> name;
  if (const auto* v = bare_var(base)) name = *v;
  else if (const auto* al = std::get_if<AliasE>(&base.v)) name = al->name;
  if (name) {
    NameKind k = kind_of(s, *name);
    if (k == NameKind::Node) return E{E::Graph{G::Prop{GraphVarKind::Node, *name, *key}}};
    if (k == NameKind::Relationship) return E{E::Graph{G::Prop{GraphVarKind::Edge, *name, *key}}};
    // A name that is neither node nor relationship is taken as a row value without a check that it
    // exists.
    return ir::row_key_access(*name, *key);
  }
  E b = DALQ_TRY(lower_expr(base, s));
  return ir_chain_append(std::move(b), *key);
}

R lower_general(const AnalyzedExpr& whole, const GeneralOpE& g, const LoweringScope& s) {
  if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g.op.op)) return lower_property_access(whole, *pa, s);
  if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g.op.op)) {
    // n['k'] on a graph variable is a property read with a computed key. It must be caught before
    // the list is lowered, since a bare n would become an entity reference and the access a list
    // index.
    if (const auto* v = bare_var(*la->list)) {
      NameKind k = kind_of(s, *v);
      if (k != NameKind::Other) {
        E key = DALQ_TRY(lower_expr(*la->index, s));
        E id = k == NameKind::Node ? E{E::Graph{G::NodeId{*v}}} : E{E::Graph{G::EdgeId{*v}}};
        return E{E::DynamicPropertyAccessExpr{Box<E>(std::move(id)), Box<E>(std::move(key))}};
      }
    }
    E list = DALQ_TRY(lower_expr(*la->list, s));
    E index = DALQ_TRY(lower_expr(*la->index, s));
    return E{E::ListAccess{Box<E>(std::move(list)), Box<E>(std::move(index))}};
  }
  if (const auto* sl = std::get_if<GeneralOp::ListSlice>(&g.op.op)) {
    E list = DALQ_TRY(lower_expr(*sl->list, s));
    auto start = DALQ_TRY(lower_opt_expr(sl->range.start, s));
    auto end = DALQ_TRY(lower_opt_expr(sl->range.end, s));
    return E{E::ListSlice{Box<E>(std::move(list)), std::move(start), std::move(end)}};
  }
  if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g.op.op)) {
    // Unlike lower_label_test_value, this route tests labels of a node variable by name, so a
    // computed operand or a row value is refused.
    const std::string* v = bare_var(*al->expr);
    if (!v) return make_err(invalid("label predicate lhs must be a variable, got " + expr_given(*al->expr)));
    NameKind k = kind_of(s, *v);
    if (k == NameKind::Relationship) {
      if (s.return_items) return make_err(invalid("label predicate requires a node variable, got '" + *v + "'"));
      return make_err(invalid("label predicate requires a node variable, got relationship '" + *v + "'"));
    }
    if (k == NameKind::Other) return make_err(invalid("label predicate requires a graph variable, got '" + *v + "'"));
    if (al->labels.empty()) return make_err(invalid("label predicate requires at least one label"));
    // Several labels must all be present: n:A:B becomes HasLabel(A) AND HasLabel(B), grouped from
    // the left.
    E acc = E::Graph{G::HasLabel{*v, al->labels[0]}};
    for (std::size_t i = 1; i < al->labels.size(); ++i)
      acc = E::Binary{IRBinOp::And, Box<E>(std::move(acc)), Box<E>(E{E::Graph{G::HasLabel{*v, al->labels[i]}}})};
    return acc;
  }
  return make_err(unsupported(whole, s));
}

}  // namespace

namespace {

// Arity errors: the projection lowering names the expected count, the item
// dialect also the count it got.
R arity_error(const LoweringScope& s, std::size_t n, const char* msg, const char* item_msg) {
  if (s.return_items) return make_err(invalid(std::string(item_msg) + ", got " + std::to_string(n)));
  return make_err(invalid(msg));
}

// Handles the functions that depend on whether a name is a node, a relationship or a path, then
// asks the function table, and tries nodes() and length() after it. RETURN and WITH items differ
// from other places in their messages and in knowing the path names.
R lower_function(const AnalyzedExpr& whole, const FunctionE& f, const LoweringScope& s) {
  if (f.distinct) return make_err(unsupported(whole, s));
  const std::string name = ascii_lower(f.name);
  const auto& a = f.args;
  const std::size_t n = a.size();

  if (name == "id") {
    if (n != 1) return arity_error(s, n, "id() expects exactly 1 argument", "id() expects 1 arg");
    // id() needs the variable itself, since the id is read from the binding and not from a
    // computed value.
    const std::string* v = bare_var(a[0]);
    if (!v && s.return_items) return make_err(invalid("id() expects a node or a relationship variable, got " + expr_given(a[0])));
    if (!v) return make_err(invalid("id() expects a node or a relationship variable"));
    NameKind k = kind_of(s, *v);
    if (k == NameKind::Node) return E{E::Graph{G::NodeId{*v}}};
    if (k == NameKind::Relationship) return E{E::Graph{G::EdgeId{*v}}};
    return make_err(invalid("id() requires a graph variable, got '" + *v + "'"));
  }
  if (name == "type") {
    if (n != 1) return arity_error(s, n, "type() expects exactly 1 argument", "type() expects 1 arg");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = kind_of(s, *v);
      if (k == NameKind::Node) return make_err(invalid("type() requires a relationship variable, got node '" + *v + "'"));
      // Path names are known as such only for RETURN and WITH items, so the refusal is limited to
      // them; elsewhere the name is lowered as a value.
      if (s.return_items && s.paths.count(*v))
        return make_err(invalid("type() requires a relationship variable, got path '" + *v + "'"));
      if (k == NameKind::Relationship) return E{E::Graph{G::EdgeType{*v}}};
      return E{E::Type{Box<E>(E{E::Var{*v}})}};
    }
    return unary<E::Type>(a[0], s);
  }
  if (name == "labels") {
    if (n != 1) return arity_error(s, n, "labels() expects exactly 1 argument", "labels() expects 1 arg");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = kind_of(s, *v);
      if (k == NameKind::Node) return E{E::Graph{G::Labels{*v}}};
      if (k == NameKind::Relationship)
        return make_err(invalid("labels() requires a node variable, got relationship '" + *v + "'"));
      if (s.return_items && s.paths.count(*v))
        return make_err(invalid("labels() requires a node variable, got path '" + *v + "'"));
      return E{E::Labels{Box<E>(E{E::Var{*v}})}};
    }
    return unary<E::Labels>(a[0], s);
  }
  if (name == "relationships") {
    if (n != 1) return arity_error(s, n, "relationships() expects exactly 1 argument", "relationships() expects 1 arg");
    if (const std::string* v = bare_var(a[0]); v && s.return_items && s.paths.count(*v))
      return E{E::Graph{G::PathRels{*v}}};
    return unary<E::PathRels>(a[0], s);
  }
  if (name == "keys") {
    if (n != 1) return arity_error(s, n, "keys() expects exactly 1 argument", "keys() expects 1 arg");
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = kind_of(s, *v);
      // Other names fall through to the value form below, because a row value may hold a map, a
      // node or a relationship.
      if (k != NameKind::Other)
        return E{E::Graph{G::Keys{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, *v}}};
    }
    return unary<E::Keys>(a[0], s);
  }
  if (name == "properties") {
    if (n != 1) return arity_error(s, n, "properties() expects exactly 1 argument", "properties() expects 1 arg");
    // properties(null) is null and must be answered here, as a literal would otherwise be refused
    // at the end of this branch.
    if (const auto* c = std::get_if<ValueE>(&a[0].v); c && ir::prim_is_null(c->value))
      return E{E::Const{ir::prim_null()}};
    if (const std::string* v = bare_var(a[0])) {
      NameKind k = kind_of(s, *v);
      if (k == NameKind::Other) return make_err(invalid("properties() requires a graph variable, got '" + *v + "'"));
      return E{E::Graph{G::Properties{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, *v}}};
    }
    // The properties of a map are the map itself, so the literal is lowered unchanged.
    if (std::holds_alternative<MapE>(a[0].v)) return lower_expr(a[0], s);
    return make_err(invalid("properties() expects a graph variable, map, or null, got " + expr_given(a[0])));
  }
  if (name == "size") {
    if (n != 1) return arity_error(s, n, "size() expects exactly 1 argument", "size() expects 1 arg");
    // Counts matches directly and leaves the projection out. For this the pattern has to be seen
    // before the argument is lowered, when it is still a comprehension.
    if (const auto* pc = std::get_if<PatternComprehensionE>(&a[0].v)) {
      Classifier cl = [&s](const std::string& v) { return kind_of(s, v); };
      auto pat = DALQ_TRY(lower_pattern_comprehension(pc->comp, cl));
      return E{E::PatternCount{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}};
    }
    if (std::holds_alternative<PatternPredicateE>(a[0].v))
      return make_err(invalid("size() of a pattern predicate is not allowed; count a pattern comprehension instead"));
    return unary<E::Size>(a[0], s);
  }
  // Must stand before the table call: as a RETURN or WITH item, coalesce() without arguments is
  // null, while elsewhere it is left to the table.
  if (name == "coalesce" && a.empty() && s.return_items) return E{E::Const{ir::prim_null()}};
  TableCallContext tc{[&s](const AnalyzedExpr& x) { return lower_expr(x, s); },
                      [&s](const std::string& v) { return kind_of(s, v); },
                      s.return_items ? ArityDialect::Item : ArityDialect::Plain};
  if (auto r = lower_table_call(f, tc)) return std::move(*r);
  if (name == "nodes") {
    if (n != 1) return arity_error(s, n, "nodes() expects exactly 1 argument", "nodes() expects 1 arg");
    if (const std::string* v = bare_var(a[0]); v && s.return_items && s.paths.count(*v))
      return E{E::Graph{G::PathNodes{*v}}};
    return unary<E::PathNodes>(a[0], s);
  }
  if (name == "length") {
    if (n != 1) return arity_error(s, n, "length() expects exactly 1 argument", "length() expects 1 arg");
    const std::string* v = bare_var(a[0]);
    if (!v) return length_of_path_value(DALQ_TRY(lower_expr(a[0], s)));
    // A node or relationship has no length, and refusing it here keeps the variable from being
    // taken for a path below.
    if (kind_of(s, *v) != NameKind::Other)
      return make_err(invalid("length() requires a path variable, got '" + *v + "'"));
    // Outside RETURN and WITH items the block's paths are told apart later.
    if (!s.return_items || s.paths.count(*v)) return E{E::Graph{G::PathLength{*v}}};
    // In a RETURN or WITH item a name that is not a known path may still carry a path as its
    // value, so its relationships are counted.
    return length_of_path_value(E{E::Var{*v}});
  }
  return make_err(unsupported(whole, s));
}

}  // namespace

// An unset optional and an empty box both mean "not written" and give an empty result, not an
// error. The slice `list[..2]` uses this for its missing start.
Result<std::optional<Box<SymExpr>>, EngineError> lower_opt_expr(const OptExprBox& e, const LoweringScope& scope) {
  if (!e || !e->get()) return std::optional<Box<SymExpr>>{};
  E x = DALQ_TRY(lower_expr(**e, scope));
  return std::optional<Box<SymExpr>>{Box<E>(std::move(x))};
}

// Sets `return_items`, which switches on the item wording of errors and the use of `paths` when
// functions are lowered.
Result<SymExpr, EngineError> build_return_scalar_expr(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels,
                                                      const NameSet& paths) {
  LoweringScope s{nodes, rels, true, paths};
  return lower_expr(e, s);
}

Result<SymExpr, EngineError> lower_expr(const AnalyzedExpr& e, const LoweringScope& s) {
  // 1. [k IN keys(v) | k + '->' + v[k]] over a graph variable.
  if (const auto* lc = std::get_if<ListComprehensionE>(&e.v)) {
    const auto& c = lc->comp;
    // The shortcut needs a comprehension without a WHERE, because the combined read returns all
    // keys and could not leave any out.
    if (!c.condition && c.transform && c.iterator.expression.get()) {
      if (const auto* f = std::get_if<FunctionE>(&c.iterator.expression->v);
          f && !f->distinct && ascii_iequals(f->name, "keys") && f->args.size() == 1) {
        if (const std::string* v = bare_var(f->args[0])) {
          NameKind k = kind_of(s, *v);
          // The variable inside keys() must be the same one that the transform indexes; `[k IN
          // keys(a) | k + '->' + b[k]]` is lowered as a normal comprehension.
          if (k != NameKind::Other && is_key_value_strings_comprehension(**c.transform, c.iterator.var, *v))
            return E{E::Graph{G::KeyValueStrings{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, *v}}};
        }
      }
    }
  }
  // exists(pattern) and EXISTS { pattern }: whether the pattern matches.
  if (auto exists = lower_pattern_exists_value(e, [&s](const std::string& v) { return kind_of(s, v); })) {
    if (!exists->ok()) return make_err(std::move(*exists).error());
    return std::move(exists->value().expr);
  }
  // 2. Temporal calls with literal arguments.
  if (auto folded = DALQ_TRY(fold_temporal_call(e))) return std::move(*folded);
  // 3. Temporal constructors over computed arguments.
  {
    // Reached when folding gave no result, so the arguments are lowered and the value is built at
    // run time.
    auto ctor = DALQ_TRY(lower_temporal_call(e, [&s](const AnalyzedExpr& x) { return lower_expr(x, s); }));
    if (ctor) return E{E::TemporalConstructor{std::move(*ctor)}};
  }

  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ValueE>) return E{E::Const{x.value}};
        else if constexpr (std::is_same_v<T, ListE>) {
          E::List out;
          for (const auto& i : x.items) out.items.push_back(DALQ_TRY(lower_expr(i, s)));
          return E{std::move(out)};
        } else if constexpr (std::is_same_v<T, MapE>) {
          auto entries = DALQ_TRY(lower_map_entries(x.entries, [&s](const AnalyzedExpr& v) { return lower_expr(v, s); }));
          return E{E::Map{std::move(entries)}};
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return lower_expr(*x.expr, s);
        } else if constexpr (std::is_same_v<T, VarE>) {
          // A bare node or relationship is the entity itself here, not its id. Unknown names are
          // not refused but become a Var, so this function does not detect undefined variables.
          NameKind k = kind_of(s, x.name);
          if (k == NameKind::Node) return E{E::RuntimeNodeRef{x.name}};
          if (k == NameKind::Relationship) return E{E::RuntimeEdgeRef{x.name}};
          return E{E::Var{x.name}};
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return two(IRBinOp::Concat, *x.op.left, *x.op.right, s);
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          // An empty operator means one of the null tests, which continue below with the left
          // operand alone.
          if (auto op = comparison_binop(x.op.kind)) {
            if (!x.op.right) return make_err(unsupported(e, s));
            return two(*op, *x.op.left, **x.op.right, s);
          }
          E a = DALQ_TRY(lower_expr(*x.op.left, s));
          if (x.op.kind == ComparisonOpKind::IsNull) return E{E::IsNull{Box<E>(std::move(a))}};
          return E{E::IsNotNull{Box<E>(std::move(a))}};
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          if (x.op.kind == BooleanOpKind::Not) {
            E a = DALQ_TRY(lower_expr(*x.op.left, s));
            return E{E::Binary{IRBinOp::Xor, Box<E>(std::move(a)), Box<E>(E{E::Const{ir::prim_bool(true)}})}};
          }
          if (!x.op.right) return make_err(unsupported(e, s));
          // The dereference relies on NOT having returned above, as it is the one kind without a
          // binary operator.
          return two(*boolean_binop(x.op.kind), *x.op.left, **x.op.right, s);
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          if (x.op.kind == ArithmeticOpKind::Neg) {
            E a = DALQ_TRY(lower_expr(*x.op.left, s));
            return E{E::Binary{IRBinOp::Sub, Box<E>(E{E::Const{ir::prim_int(0)}}), Box<E>(std::move(a))}};
          }
          auto op = arithmetic_binop(x.op.kind);
          if (!op || !x.op.right) return make_err(unsupported(e, s));
          return two(*op, *x.op.left, **x.op.right, s, x.op.regrouped);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          return lower_case_arms(x, [&s](const AnalyzedExpr& a) { return lower_expr(a, s); });
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          const auto& c = x.comp;
          // The source is lowered with the outer scope, so a name it shares with the iterator
          // still means the outer variable.
          E src = DALQ_TRY(lower_expr(*c.iterator.expression, s));
          E::ListComprehension out{c.iterator.var, Box<E>(std::move(src)), std::nullopt, std::nullopt};
          // The iterator hides a graph variable of the same name.
          LoweringScope inner = s;
          inner.nodes.erase(c.iterator.var);
          inner.rels.erase(c.iterator.var);
          inner.paths.erase(c.iterator.var);
          // The body is lowered first and bound second. With the name erased from the inner scope
          // a plain read of it comes out as a Var, which is the form the binding pass looks for.
          if (c.condition)
            out.condition = Box<E>(bind_iterator_var(DALQ_TRY(lower_expr(**c.condition, inner)), c.iterator.var));
          if (c.transform)
            out.transform = Box<E>(bind_iterator_var(DALQ_TRY(lower_expr(**c.transform, inner)), c.iterator.var));
          return E{std::move(out)};
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          return lower_general(e, x, s);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          return lower_function(e, x, s);
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          return lower_pattern_comprehension_expr(x.comp, s);
        } else {
          return make_err(unsupported(e, s));
        }
      },
      e.v);
}

Result<SymExpr, EngineError> lower_pattern_comprehension_expr(const PatternComprehension& pc, const LoweringScope& s) {
  Classifier cl = [&s](const std::string& v) { return kind_of(s, v); };
  // Uses the outer scope, so that names already bound outside are classified as such; the
  // pattern's new names join the scope afterwards.
  auto pat = DALQ_TRY(lower_pattern_comprehension(pc, cl));
  // The projection reads the pattern's elements as graph variables, and the
  // path it names as the path of each match: length(), nodes() and
  // relationships() of it read the match's elements, not the path's value.
  LoweringScope inner = s;
  // The path name leaves the node and relationship sets because both are consulted before paths.
  // Left in place, an outer node of that name would make length() of the path an error.
  if (pat.path_alias) {
    inner.nodes.erase(*pat.path_alias);
    inner.rels.erase(*pat.path_alias);
    inner.paths.insert(*pat.path_alias);
  }
  for (const auto& el : pat.elements)
    std::visit(
        [&](const auto& x) {
          // Elements without a name cannot be mentioned in the projection, so they add nothing to
          // the scope.
          if (!x.alias) return;
          inner.paths.erase(*x.alias);
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, ir::IRPatternElemT<ir::SymVar>::Node>)
            inner.nodes.insert(*x.alias);
          else
            inner.rels.insert(*x.alias);
        },
        el.v);
  // Needs the completed inner scope: in `[(a)-->(b) | b.name]` b is known as a node only after the
  // loop above, and would otherwise be read as a row value.
  E projection = DALQ_TRY(lower_expr(*pc.expr, inner));
  return E{E::PatternComprehension{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat)), Box<E>(std::move(projection))}};
}

}  // namespace dalq::lower
