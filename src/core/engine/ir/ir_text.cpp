/*
 * Turns IR trees, both the symbolic and the resolved form, into readable text that shows kind
 * names, field names and values. The public to_text functions for trees open an Out buffer and
 * call the put overloads, which recurse through children and append to that one buffer. Composite
 * values take one of two shapes, written by tup as Name(a, b) and by rec as Name { field: value };
 * containers, enums and scalars have their own leaf forms. Because variable references go through
 * overload resolution, a symbolic variable prints as a quoted name and a resolved one as a bare
 * slot number.
 */
#include "core/engine/ir/ir_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/prim.h"

namespace dalq::ir {
namespace {

// The buffer passed by reference through a whole rendering. Nested put calls append in place, so
// the text order is exactly the call order and a separator must be written before the child it
// precedes.
struct Out {
  std::string s;
};

// Pairs a field name with a reference to its value for rec. Nothing is copied, so a Field must be
// used within the full expression that builds it; storing one made from a temporary would leave
// the reference dangling.
template <class T>
struct Field {
  const char* name;
  const T& value;
};
// Deduces T so that call sites can write f("var", x.var) without naming the field's type; the type
// then picks the put overload inside rec.
template <class T>
Field<T> f(const char* name, const T& v) {
  return Field<T>{name, v};
}

// Leaves.
void put(Out& o, const std::string& s) { o.s += quoted_text(s); }
// Serves Slot, which is an alias of std::uint32_t: the resolved Var of slot 3 reads Var(3), while
// the symbolic Var of n reads Var("n") through the string overload above.
void put(Out& o, std::uint32_t n) { o.s += std::to_string(n); }
// Integer overloads exist for just these three widths. A plain int matches none of them exactly
// and would be an ambiguous call, so a new field of another integer type needs a cast or its own
// overload.
void put(Out& o, std::uint64_t n) { o.s += std::to_string(n); }
void put(Out& o, std::int64_t n) { o.s += std::to_string(n); }
// A const char* converts to bool in preference to std::string, so a raw C string handed to put
// would land here and print true. Text has to arrive as std::string.
void put(Out& o, bool b) { o.s += b ? "true" : "false"; }
// The text for constants, property values and clauses is appended just as the called function
// returns it; no quotes or escapes are added at this level.
void put(Out& o, const PrimV& v) { o.s += to_text(v); }
void put(Out& o, const PropertyValue& v) { o.s += property_value_text(v); }
void put(Out& o, const Clause& c) { o.s += clause_text(c); }
// The enum leaves borrow the public to_text overloads. That is no cycle, because the enum versions
// of to_text return a name directly and do not go through render and put; they must stay that way.
void put(Out& o, GraphVarKind k) { o.s += to_text(k); }
void put(Out& o, IRBinOp k) { o.s += to_text(k); }
void put(Out& o, PropOp k) { o.s += to_text(k); }
void put(Out& o, IRDirection k) { o.s += to_text(k); }
void put(Out& o, TemporalCtorKind k) { o.s += to_text(k); }
void put(Out& o, ClockKind k) { o.s += to_text(k); }
void put(Out& o, DurationFnKind k) { o.s += to_text(k); }
void put(Out& o, ProjectionPhase k) { o.s += to_text(k); }
void put(Out& o, AggKind k) { o.s += to_text(k); }

// Composites (declared first: they recurse into each other).
template <class V> void put(Out& o, const IRExprT<V>& e);
template <class V> void put(Out& o, const Graph<V>& g);
template <class V> void put(Out& o, const IRFilterT<V>& x);
template <class V> void put(Out& o, const IRPredicateT<V>& x);
template <class V> void put(Out& o, const IROperandT<V>& x);
template <class V> void put(Out& o, const IRExistsPatternT<V>& x);
template <class V> void put(Out& o, const IRExistsSubqueryT<V>& x);
template <class V> void put(Out& o, const IRPatternElemT<V>& x);
template <class V> void put(Out& o, const IRPatternCorrelationT<V>& x);
template <class V> void put(Out& o, const IRTemporalConstructorT<V>& x);
template <class V> void put(Out& o, const TemporalCtorArgs<V>& x);
void put(Out& o, const RangeSpec& r);
void put(Out& o, const AggArg& a);
void put(Out& o, const AggItem& a);
template <class T> void put(Out& o, const Box<T>& b);
template <class T> void put(Out& o, const std::optional<T>& v);
template <class T> void put(Out& o, const std::vector<T>& v);
template <class A, class B> void put(Out& o, const std::pair<A, B>& p);

// A Box leaves no trace in the text: the value it holds is printed in its place, so IsNull over a
// boxed variable n reads IsNull(Var("n")).
template <class T>
void put(Out& o, const Box<T>& b) {
  put(o, *b);
}
// Presence is spelled out, so an absent value stays distinct from a present but empty one: None
// against Some([]) or Some("").
template <class T>
void put(Out& o, const std::optional<T>& v) {
  if (!v) {
    o.s += "None";
    return;
  }
  o.s += "Some(";
  put(o, *v);
  o.s += ')';
}
// An empty vector prints [], and elements keep their stored order. Labels A and B read ["A", "B"],
// since each string goes through the quoting overload.
template <class T>
void put(Out& o, const std::vector<T>& v) {
  o.s += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o.s += ", ";
    put(o, v[i]);
  }
  o.s += ']';
}
// Entries of maps, property lists and CASE arms are pairs, so a vector of them reads [("k",
// Var("n"))].
template <class A, class B>
void put(Out& o, const std::pair<A, B>& p) {
  o.s += '(';
  put(o, p.first);
  o.s += ", ";
  put(o, p.second);
  o.s += ')';
}

// Name(a, b, ...) or the bare name without fields.
template <class... A>
void tup(Out& o, const char* name, const A&... a) {
  o.s += name;
  // Kinds without fields, such as Rand or Star, print as the bare name; without this test they
  // would end in an empty pair of parentheses.
  if constexpr (sizeof...(A) > 0) {
    o.s += '(';
    bool first = true;
    // The comma fold below calls this lambda strictly from left to right, which both the order of
    // the fields and the first flag depend on. An addition of a and b comes out as Binary(Add,
    // Var("a"), Var("b")).
    auto one = [&](const auto& x) {
      if (!first) o.s += ", ";
      first = false;
      put(o, x);
    };
    (one(a), ...);
    o.s += ')';
  }
}

// Name { f: a, g: b }.
template <class... T>
void rec(Out& o, const char* name, const Field<T>&... fs) {
  // Same left-to-right fold as in tup, with each value preceded by its name: Prop { kind: Node,
  // var: "n", key: "name" }. There is no special case for zero fields, so callers pass at least
  // one; a kind without fields belongs in tup.
  o.s += name;
  o.s += " { ";
  bool first = true;
  auto one = [&](const auto& fld) {
    if (!first) o.s += ", ";
    first = false;
    o.s += fld.name;
    o.s += ": ";
    put(o, fld.value);
  };
  (one(fs), ...);
  o.s += " }";
}

// Field names are kept because several accessors differ only by kind name around the same var.
// Inside an expression the accessor is wrapped, which tells the two label forms apart:
// Graph(Labels { var: "n" }) is the accessor, Labels(Var("n")) the function over a value.
template <class V>
void put(Out& o, const Graph<V>& g) {
  using G = Graph<V>;
  // The branch is chosen at compile time for each alternative, and the final else stands for
  // PathLength. An alternative added to the variant needs its own branch ahead of that else, or,
  // having a var, it would compile and print as PathLength. The other visitors below end in the
  // same kind of else.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename G::NodeId>) rec(o, "NodeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::EdgeId>) rec(o, "EdgeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::StartNodeId>) rec(o, "StartNodeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::EndNodeId>) rec(o, "EndNodeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::StartNodeProp>)
          rec(o, "StartNodeProp", f("var", x.var), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename G::EndNodeProp>)
          rec(o, "EndNodeProp", f("var", x.var), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename G::EdgeType>) rec(o, "EdgeType", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::Prop>)
          rec(o, "Prop", f("kind", x.kind), f("var", x.var), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename G::Labels>) rec(o, "Labels", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::HasLabel>)
          rec(o, "HasLabel", f("var", x.var), f("label", x.label));
        else if constexpr (std::is_same_v<T, typename G::Keys>) rec(o, "Keys", f("kind", x.kind), f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::Properties>)
          rec(o, "Properties", f("kind", x.kind), f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::KeyValueStrings>)
          rec(o, "KeyValueStrings", f("kind", x.kind), f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::PathNodes>) rec(o, "PathNodes", f("var", x.var));
        else if constexpr (std::is_same_v<T, typename G::PathRels>) rec(o, "PathRels", f("var", x.var));
        else rec(o, "PathLength", f("var", x.var));
      },
      g.v);
}

// An absent timezone shows as None in Current, and the entries of Map and Truncate appear as lists
// of (key, value) pairs in stored order. The unit of Truncate is an expression, whereas the unit
// of DurationBetween is an enum name.
template <class V>
void put(Out& o, const TemporalCtorArgs<V>& a) {
  using A = TemporalCtorArgs<V>;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename A::Single>) tup(o, "Single", x.arg);
        else if constexpr (std::is_same_v<T, typename A::Current>)
          rec(o, "Current", f("clock", x.clock), f("timezone", x.timezone));
        else if constexpr (std::is_same_v<T, typename A::Map>) tup(o, "Map", x.entries);
        else if constexpr (std::is_same_v<T, typename A::Truncate>)
          rec(o, "Truncate", f("unit", x.unit), f("input", x.input), f("fields", x.fields));
        else if constexpr (std::is_same_v<T, typename A::DurationBetween>)
          rec(o, "DurationBetween", f("unit", x.unit), f("lhs", x.lhs), f("rhs", x.rhs));
        else if constexpr (std::is_same_v<T, typename A::Epoch>)
          rec(o, "Epoch", f("seconds", x.seconds), f("nanoseconds", x.nanoseconds));
        else tup(o, "EpochMillis", x.millis);
      },
      a.v);
}

// The kind is printed next to the arguments because the arguments don't carry it: the same
// Single(...) text can belong to a Date or a LocalTime.
template <class V>
void put(Out& o, const IRTemporalConstructorT<V>& t) {
  rec(o, "IRTemporalConstructorT", f("kind", t.kind), f("args", t.args));
}

// Mutually recursive with the pattern, filter and accessor overloads, so the recursion depth
// follows the depth of the tree. The symbolic and resolved instantiations differ only where a V is
// printed, with one exception: the projection of a PatternComprehension is symbolic in both, so a
// resolved tree can show slots in its pattern and names in its projection.
template <class V>
void put(Out& o, const IRExprT<V>& e) {
  using E = IRExprT<V>;
  // The order of the branches is free, since exactly one type matches; Call, for instance, is
  // tested earlier than its place in the variant. Substring is the one left to the final else. The
  // regrouped flag of Binary is not printed, so a regrouped node reads like any other. The
  // function name in Call is turned into a std::string because put quotes text only in that type.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename E::Const>) tup(o, "Const", x.value);
        else if constexpr (std::is_same_v<T, typename E::PropertyConst>) tup(o, "PropertyConst", x.value);
        else if constexpr (std::is_same_v<T, typename E::Var>) tup(o, "Var", x.var);
        else if constexpr (std::is_same_v<T, typename E::RowField>)
          rec(o, "RowField", f("alias", x.alias), f("field", x.field));
        else if constexpr (std::is_same_v<T, typename E::Graph>) tup(o, "Graph", x.g);
        else if constexpr (std::is_same_v<T, typename E::RuntimeNodeRef>) tup(o, "RuntimeNodeRef", x.var);
        else if constexpr (std::is_same_v<T, typename E::RuntimeEdgeRef>) tup(o, "RuntimeEdgeRef", x.var);
        else if constexpr (std::is_same_v<T, typename E::RuntimePathRef>) tup(o, "RuntimePathRef", x.var);
        else if constexpr (std::is_same_v<T, typename E::RuntimeNan>) tup(o, "RuntimeNan");
        else if constexpr (std::is_same_v<T, typename E::Binary>) tup(o, "Binary", x.op, x.lhs, x.rhs);
        else if constexpr (std::is_same_v<T, typename E::List>) tup(o, "List", x.items);
        else if constexpr (std::is_same_v<T, typename E::Call>) tup(o, "Call", std::string(scalar_fn_name(x.fn)), x.args);
        else if constexpr (std::is_same_v<T, typename E::Map>) tup(o, "Map", x.entries);
        else if constexpr (std::is_same_v<T, typename E::TemporalConstructor>)
          tup(o, "TemporalConstructor", x.ctor);
        else if constexpr (std::is_same_v<T, typename E::ListComprehension>)
          rec(o, "ListComprehension", f("iterator_alias", x.iterator_alias), f("source", x.source),
              f("condition", x.condition), f("transform", x.transform));
        else if constexpr (std::is_same_v<T, typename E::ListAccess>) tup(o, "ListAccess", x.list, x.index);
        else if constexpr (std::is_same_v<T, typename E::ListSlice>)
          rec(o, "ListSlice", f("list", x.list), f("start", x.start), f("end", x.end));
        else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccess>)
          rec(o, "DynamicPropertyAccess", f("value", x.value), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccessExpr>)
          rec(o, "DynamicPropertyAccessExpr", f("value", x.value), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename E::IfNull>) tup(o, "IfNull", x.lhs, x.rhs);
        else if constexpr (std::is_same_v<T, typename E::Case>)
          rec(o, "Case", f("test", x.test), f("arms", x.arms), f("else_", x.else_));
        else if constexpr (std::is_same_v<T, typename E::IsNull>) tup(o, "IsNull", x.arg);
        else if constexpr (std::is_same_v<T, typename E::IsNotNull>) tup(o, "IsNotNull", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Range>) tup(o, "Range", x.start, x.end, x.step);
        else if constexpr (std::is_same_v<T, typename E::Size>) tup(o, "Size", x.arg);
        else if constexpr (std::is_same_v<T, typename E::PatternCount>) tup(o, "PatternCount", x.pattern);
        else if constexpr (std::is_same_v<T, typename E::PatternComprehension>)
          rec(o, "PatternComprehension", f("pattern", x.pattern), f("projection", x.projection));
        else if constexpr (std::is_same_v<T, typename E::Ceil>) tup(o, "Ceil", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Round>)
          rec(o, "Round", f("value", x.value), f("precision", x.precision));
        else if constexpr (std::is_same_v<T, typename E::ToInteger>) tup(o, "ToInteger", x.arg);
        else if constexpr (std::is_same_v<T, typename E::ToFloat>) tup(o, "ToFloat", x.arg);
        else if constexpr (std::is_same_v<T, typename E::ToBoolean>) tup(o, "ToBoolean", x.arg);
        else if constexpr (std::is_same_v<T, typename E::ToString>) tup(o, "ToString", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Lower>) tup(o, "Lower", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Trim>) tup(o, "Trim", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Labels>) tup(o, "Labels", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Keys>) tup(o, "Keys", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Type>) tup(o, "Type", x.arg);
        else if constexpr (std::is_same_v<T, typename E::PathNodes>) tup(o, "PathNodes", x.arg);
        else if constexpr (std::is_same_v<T, typename E::PathRels>) tup(o, "PathRels", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Rand>) tup(o, "Rand");
        else if constexpr (std::is_same_v<T, typename E::Abs>) tup(o, "Abs", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Sqrt>) tup(o, "Sqrt", x.arg);
        else if constexpr (std::is_same_v<T, typename E::VectorSimilarityCosine>)
          tup(o, "VectorSimilarityCosine", x.lhs, x.rhs);
        else if constexpr (std::is_same_v<T, typename E::Head>) tup(o, "Head", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Last>) tup(o, "Last", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Reverse>) tup(o, "Reverse", x.arg);
        else if constexpr (std::is_same_v<T, typename E::All>) tup(o, "All", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Any>) tup(o, "Any", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Single>) tup(o, "Single", x.arg);
        else if constexpr (std::is_same_v<T, typename E::Split>) tup(o, "Split", x.value, x.delimiter);
        else rec(o, "Substring", f("value", x.value), f("start", x.start), f("length", x.length));
      },
      e.v);
}

// Some kind names, such as Const and RowField, are shared with expressions. A constant held
// directly by the operand reads Const(...), while the same constant held as an expression reads
// Expr(Const(...)).
template <class V>
void put(Out& o, const IROperandT<V>& op) {
  using P = IROperandT<V>;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename P::Prop>)
          rec(o, "Prop", f("kind", x.kind), f("var", x.var), f("key", x.key));
        else if constexpr (std::is_same_v<T, typename P::RowField>)
          rec(o, "RowField", f("alias", x.alias), f("field", x.field));
        else if constexpr (std::is_same_v<T, typename P::Label>)
          rec(o, "Label", f("var", x.var), f("label", x.label));
        else if constexpr (std::is_same_v<T, typename P::Const>) tup(o, "Const", x.value);
        else if constexpr (std::is_same_v<T, typename P::BindCol>) tup(o, "BindCol", x.name);
        else tup(o, "Expr", x.expr);
      },
      op.v);
}

// For the unary operators the right side is absent and prints as rhs: None, so the field is there
// for every operator.
template <class V>
void put(Out& o, const IRPredicateT<V>& p) {
  rec(o, "IRPredicateT", f("lhs", p.lhs), f("op", p.op), f("rhs", p.rhs));
}

// The alias is a quoted name in both forms; only var changes. A resolved node correlation could
// read { alias: "m", kind: Node, var: 3 } after the type name.
template <class V>
void put(Out& o, const IRPatternCorrelationT<V>& c) {
  rec(o, "IRPatternCorrelationT", f("alias", c.alias), f("kind", c.kind), f("var", c.var));
}

// Each bound is optional on its own: at least 1 with no upper bound reads RangeSpec { min:
// Some(1), max: None }.
void put(Out& o, const RangeSpec& r) { rec(o, "RangeSpec", f("min", r.min), f("max", r.max)); }

// The variant has just two alternatives, so whatever is not a Node is fetched as an Edge. A third
// alternative would make std::get throw here instead of failing to compile.
template <class V>
void put(Out& o, const IRPatternElemT<V>& e) {
  using P = IRPatternElemT<V>;
  if (const auto* n = std::get_if<typename P::Node>(&e.v)) {
    rec(o, "Node", f("alias", n->alias), f("correlation", n->correlation), f("labels", n->labels),
        f("props", n->props));
  } else {
    const auto& r = std::get<typename P::Edge>(e.v);
    rec(o, "Edge", f("alias", r.alias), f("correlation", r.correlation), f("direction", r.direction),
        f("types", r.types), f("range", r.range), f("props", r.props));
  }
}

// When either condition holds, both extra fields are printed, even the one at its default: an
// existence test without value aliases ends in value_aliases: [], exists_only: true. The fields
// outer_refs and path_alias are not part of the text, so equal text does not prove equal patterns.
template <class V>
void put(Out& o, const IRExistsPatternT<V>& p) {
  // Bound elements only where there are any, so that the common form reads
  // as it always has.
  if (p.value_aliases.empty() && !p.exists_only)
    rec(o, "IRExistsPatternT", f("elements", p.elements), f("where_", p.where_));
  else
    rec(o, "IRExistsPatternT", f("elements", p.elements), f("where_", p.where_),
        f("value_aliases", p.value_aliases), f("exists_only", p.exists_only));
}

// The body is a list of unlowered clauses and has no V in it, so it prints alike in both forms;
// the outer variables show up as names or slots only in the correlations.
template <class V>
void put(Out& o, const IRExistsSubqueryT<V>& s) {
  rec(o, "IRExistsSubqueryT", f("body", s.body), f("correlations", s.correlations));
}

// And and Or hold lists, so their children print inside brackets, as in And([Pred(...),
// Not(...)]); Not holds a single boxed filter and has none.
template <class V>
void put(Out& o, const IRFilterT<V>& fl) {
  using F = IRFilterT<V>;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename F::Pred>) tup(o, "Pred", x.pred);
        else if constexpr (std::is_same_v<T, typename F::ExistsPattern>) tup(o, "ExistsPattern", x.pattern);
        else if constexpr (std::is_same_v<T, typename F::ExistsSubquery>) tup(o, "ExistsSubquery", x.subquery);
        else if constexpr (std::is_same_v<T, typename F::And>) tup(o, "And", x.items);
        else if constexpr (std::is_same_v<T, typename F::Or>) tup(o, "Or", x.items);
        else tup(o, "Not", x.item);
      },
      fl.v);
}

// Not a template: graph variables are slots here and print as numbers, while an Expr argument
// holds a symbolic tree and prints names. One aggregate list can therefore mix NodeId { var: 0 }
// with Expr(Var("x")).
void put(Out& o, const AggArg& a) {
  using A = AggArg;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, A::Star>) tup(o, "Star");
        else if constexpr (std::is_same_v<T, A::NodeId>) rec(o, "NodeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::EdgeId>) rec(o, "EdgeId", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::Path>) rec(o, "Path", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::PathNodes>) rec(o, "PathNodes", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::PathRels>) rec(o, "PathRels", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::PathLength>) rec(o, "PathLength", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::EdgeType>) rec(o, "EdgeType", f("var", x.var));
        else if constexpr (std::is_same_v<T, A::NodeProp>) rec(o, "NodeProp", f("var", x.var), f("key", x.key));
        else if constexpr (std::is_same_v<T, A::EdgeProp>) rec(o, "EdgeProp", f("var", x.var), f("key", x.key));
        else tup(o, "Expr", x.expr);
      },
      a.v);
}

// The fields follow the order of the struct. An aggregate without a percentile argument still
// shows percentile: None.
void put(Out& o, const AggItem& a) {
  rec(o, "AggItem", f("kind", a.kind), f("arg", a.arg), f("percentile", a.percentile),
      f("distinct", a.distinct), f("alias", a.alias));
}

template <class T>
std::string render(const T& v) {
  Out o;
  put(o, v);
  // A member of a local object is not moved implicitly on return, so without std::move the
  // finished text would be copied.
  return std::move(o.s);
}

// Indexed by the numeric value of the enum, as are the three tables below, so entries must follow
// the order of the enumerators. Concat has value 6 and is found at index 6; inserting an operator
// in the enum without a matching entry here would shift each later name.
const char* const kBinOpNames[] = {"Add", "Sub", "Mul", "Div", "Mod", "Pow", "Concat",
                                   "Eq", "Ne", "Lt", "Lte", "Gt", "Gte", "In",
                                   "StartsWith", "EndsWith", "Contains", "And", "Or", "Xor"};
// Follows PropOp, not IRBinOp: the shared names sit at other positions, with Eq at 0 here and at 7
// in the table above, so the two tables can't stand in for each other.
const char* const kPropOpNames[] = {"Eq", "Ne", "Lt", "Lte", "Gt", "Gte", "In", "StartsWith",
                                    "EndsWith", "Contains", "IsNull", "IsNotNull", "Exists",
                                    "NotExists"};
const char* const kCtorKindNames[] = {"Date", "LocalTime", "Time", "LocalDateTime", "DateTime",
                                      "DateTimeFromEpoch", "DateTimeFromEpochMillis", "Duration"};
const char* const kAggKindNames[] = {"Count", "Sum", "Avg", "Min", "Max", "Collect",
                                     "PercentileDisc", "PercentileCont"};

}  // namespace

// Wraps the text in double quotes and escapes what would break the quoting or the layout. A string
// holding a, a quote and b comes out as "a\"b", and an empty string as two quotes.
std::string quoted_text(const std::string& s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the result longer, and the string then
  // grows as usual.
  out.reserve(s.size() + 2);
  out += '"';
  // Read as unsigned so that bytes from 0x80 up don't turn negative where char is signed. They
  // would then pass the test for control characters below; as it is, the bytes of multibyte UTF-8
  // characters are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Gives a double a form that can't be mistaken for an integer: 2 reads 2.0, while 0.5 and 1e+30
// stay as they are.
std::string float_text(double d) {
  // NaN and the infinities are handled first because their usual spellings contain neither a dot
  // nor an e, and the suffix step at the end would turn them into nan.0 and inf.0.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument std::to_chars writes the shortest digits that read back as the
  // same double, independent of the locale. That fits well within 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // std::to_chars writes no terminating zero, so the end pointer it returns sets the length.
  std::string s(buf, res.ptr);
  // An exponent already marks the number as a float, so 1e+30 gets no suffix; only a bare run of
  // digits, with or without a sign, does. Negative zero becomes -0.0.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Thin public entry points over render. Their bodies live in this source, so callers elsewhere
// rely on the explicit instantiations below.
template <class V> std::string to_text(const IRExprT<V>& e) { return render(e); }
template <class V> std::string to_text(const Graph<V>& g) { return render(g); }
template <class V> std::string to_text(const IRFilterT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRPredicateT<V>& x) { return render(x); }
template <class V> std::string to_text(const IROperandT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRExistsPatternT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRExistsSubqueryT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRPatternElemT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRPatternCorrelationT<V>& x) { return render(x); }
template <class V> std::string to_text(const IRTemporalConstructorT<V>& x) { return render(x); }

// Lists each to_text template for one form of V. A new template entry point needs a line here as
// well, or calls to it from other sources compile but fail to link.
#define DALQ_IR_TEXT_INSTANTIATE(V)                                          \
  template std::string to_text<V>(const IRExprT<V>&);                        \
  template std::string to_text<V>(const Graph<V>&);                          \
  template std::string to_text<V>(const IRFilterT<V>&);                      \
  template std::string to_text<V>(const IRPredicateT<V>&);                   \
  template std::string to_text<V>(const IROperandT<V>&);                     \
  template std::string to_text<V>(const IRExistsPatternT<V>&);               \
  template std::string to_text<V>(const IRExistsSubqueryT<V>&);              \
  template std::string to_text<V>(const IRPatternElemT<V>&);                 \
  template std::string to_text<V>(const IRPatternCorrelationT<V>&);          \
  template std::string to_text<V>(const IRTemporalConstructorT<V>&);
DALQ_IR_TEXT_INSTANTIATE(SymVar)
DALQ_IR_TEXT_INSTANTIATE(Slot)
#undef DALQ_IR_TEXT_INSTANTIATE

std::string to_text(const ReturnItem& item) {
  using R = ReturnItem;
  // There is no put overload for ReturnItem, so this function drives the visitor itself instead of
  // calling render. Every kind but Agg prints its own alias; for Agg the alias comes from the
  // nested item, as in Agg(AggItem { ..., alias: "c" }).
  Out o;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::Node>) rec(o, "Node", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::NodeProperty>)
          rec(o, "NodeProperty", f("var", x.var), f("key", x.key), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::NodeId>) rec(o, "NodeId", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::Edge>) rec(o, "Edge", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::EdgeProperty>)
          rec(o, "EdgeProperty", f("var", x.var), f("key", x.key), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::EdgeId>) rec(o, "EdgeId", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::EdgeType>) rec(o, "EdgeType", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::Path>) rec(o, "Path", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::PathNodes>) rec(o, "PathNodes", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::PathRels>) rec(o, "PathRels", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::PathLength>)
          rec(o, "PathLength", f("var", x.var), f("alias", x.alias));
        else if constexpr (std::is_same_v<T, R::Scalar>)
          rec(o, "Scalar", f("expr", x.expr), f("alias", x.alias), f("phase", x.phase));
        else tup(o, "Agg", x.item);
      },
      item.v);
  return std::move(o.s);
}

std::string to_text(const AggItem& item) { return render(item); }
std::string to_text(const AggArg& arg) { return render(arg); }
std::string to_text(const RangeSpec& r) { return render(r); }

std::string to_text(const FilterPlacement& p) {
  using P = FilterPlacement;
  // Also built without a put overload. The type of the payload shows in the text: the per-node and
  // per-edge filters carry names and print PerNodeFilter("n"), while a hop predicate carries a
  // slot and prints VarLenHopPredicate(2).
  Out o;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::GlobalWhere>) tup(o, "GlobalWhere");
        else if constexpr (std::is_same_v<T, P::OptionalWhere>) tup(o, "OptionalWhere", x.index);
        else if constexpr (std::is_same_v<T, P::PerNodeFilter>) tup(o, "PerNodeFilter", x.var);
        else if constexpr (std::is_same_v<T, P::PerEdgeFilter>) tup(o, "PerEdgeFilter", x.var);
        else tup(o, "VarLenHopPredicate", x.var);
      },
      p.v);
  return std::move(o.s);
}

std::string to_text(GraphVarKind k) { return k == GraphVarKind::Node ? "Node" : "Edge"; }
// The lookup has no range check, so the value must be a real enumerator; a number cast to the enum
// from outside its range would read past the table. The same holds for the other table lookups
// below.
std::string to_text(IRBinOp op) { return kBinOpNames[static_cast<std::uint8_t>(op)]; }
std::string to_text(PropOp op) { return kPropOpNames[static_cast<std::uint8_t>(op)]; }
// The last enumerator leaves the switch and shares the final return, which gives the function a
// result on every path. With no default label, compilers that warn about unhandled enumerators can
// point here when one is added. A value outside the enum reads as Any, as direction_from_code also
// treats unknown codes.
std::string to_text(IRDirection d) {
  switch (d) {
    case IRDirection::Left: return "Left";
    case IRDirection::Right: return "Right";
    case IRDirection::Any: break;
  }
  return "Any";
}
std::string to_text(TemporalCtorKind k) { return kCtorKindNames[static_cast<std::uint8_t>(k)]; }
// Same shape as the direction switch: Realtime is the fall-out value, and DurationFnKind below
// does likewise with Seconds.
std::string to_text(ClockKind k) {
  switch (k) {
    case ClockKind::Transaction: return "Transaction";
    case ClockKind::Statement: return "Statement";
    case ClockKind::Realtime: break;
  }
  return "Realtime";
}
std::string to_text(DurationFnKind k) {
  switch (k) {
    case DurationFnKind::Between: return "Between";
    case DurationFnKind::Months: return "Months";
    case DurationFnKind::Days: return "Days";
    case DurationFnKind::Seconds: break;
  }
  return "Seconds";
}
std::string to_text(ProjectionPhase p) { return p == ProjectionPhase::PreAgg ? "PreAgg" : "PostAgg"; }
std::string to_text(AggKind k) { return kAggKindNames[static_cast<std::uint8_t>(k)]; }

}  // namespace dalq::ir
