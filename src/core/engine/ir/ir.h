// The intermediate representation that lowering hands to SQL generation, the
// statement runtime and the staged pipeline.
//
// Types that name variables exist in two forms that differ only in the type of
// a variable reference (the template parameter V): the symbolic form carries
// the name (SymVar, std::string) and the resolved form a slot (Slot). The two
// are distinct types, so a symbolic tree cannot be handed to an emitter that
// expects slots. Variant alternatives are listed in the fixed kind order; code
// and tests that switch on a kind number rely on it (see the static_asserts).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/ir/box.h"
#include "core/engine/ir/ir_deps.h"
#include "core/engine/ir/scalar_fn.h"

namespace dalq::ir {

using Slot = std::uint32_t;
using SymVar = std::string;

enum class GraphVarKind : std::uint8_t { Node, Edge };

enum class IRBinOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, Pow, Concat, Eq, Ne, Lt, Lte, Gt, Gte,
  In, StartsWith, EndsWith, Contains, And, Or, Xor,
};

enum class PropOp : std::uint8_t {
  Eq, Ne, Lt, Lte, Gt, Gte, In, StartsWith, EndsWith, Contains,
  IsNull, IsNotNull, Exists, NotExists,
};

inline bool prop_op_is_unary(PropOp op) {
  return op == PropOp::IsNull || op == PropOp::IsNotNull || op == PropOp::Exists ||
         op == PropOp::NotExists;
}

enum class TemporalCtorKind : std::uint8_t {
  Date, LocalTime, Time, LocalDateTime, DateTime, DateTimeFromEpoch, DateTimeFromEpochMillis,
  Duration,
};
enum class ClockKind : std::uint8_t { Transaction, Statement, Realtime };
enum class DurationFnKind : std::uint8_t { Between, Months, Days, Seconds };

// Direction of a relationship element as written: the arrow points to the
// left element, to the right element, or there is none. This is the one
// direction enum; the one-byte direction codes of the read plans and block
// plans (0 incoming: the arrow points to the left/from node, 1 outgoing,
// 2 either) are its values.
enum class IRDirection : std::uint8_t { Left = 0, Right = 1, Any = 2 };
inline std::uint8_t direction_code(IRDirection d) { return static_cast<std::uint8_t>(d); }
inline IRDirection direction_from_code(std::uint8_t c) {
  return c == 0 ? IRDirection::Left : c == 1 ? IRDirection::Right : IRDirection::Any;
}

struct RangeSpec {
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
};

template <class V> struct IRExprT;
template <class V> struct IRFilterT;

// Accessor of a node, relationship or path variable.
template <class V>
struct Graph {
  struct NodeId { V var; };
  struct EdgeId { V var; };
  struct StartNodeId { V var; };
  struct EndNodeId { V var; };
  struct StartNodeProp { V var; std::string key; };
  struct EndNodeProp { V var; std::string key; };
  struct EdgeType { V var; };
  struct Prop { GraphVarKind kind; V var; std::string key; };
  struct Labels { V var; };
  struct HasLabel { V var; std::string label; };
  struct Keys { GraphVarKind kind; V var; };
  struct Properties { GraphVarKind kind; V var; };
  struct KeyValueStrings { GraphVarKind kind; V var; };
  struct PathNodes { V var; };
  struct PathRels { V var; };
  struct PathLength { V var; };

  using Variant = std::variant<NodeId, EdgeId, StartNodeId, EndNodeId, StartNodeProp, EndNodeProp,
                               EdgeType, Prop, Labels, HasLabel, Keys, Properties, KeyValueStrings,
                               PathNodes, PathRels, PathLength>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, Graph>, int> = 0>
  Graph(A&& a) : v(std::forward<A>(a)) {}
};

template <class V>
struct TemporalCtorArgs {
  using Expr = IRExprT<V>;
  struct Single { Box<Expr> arg; };
  struct Current { ClockKind clock; std::optional<Box<Expr>> timezone; };
  struct Map { std::vector<std::pair<std::string, Expr>> entries; };
  struct Truncate {
    Box<Expr> unit;
    Box<Expr> input;
    std::vector<std::pair<std::string, Expr>> fields;
  };
  struct DurationBetween { DurationFnKind unit; Box<Expr> lhs; Box<Expr> rhs; };
  struct Epoch { Box<Expr> seconds; Box<Expr> nanoseconds; };
  struct EpochMillis { Box<Expr> millis; };

  using Variant = std::variant<Single, Current, Map, Truncate, DurationBetween, Epoch, EpochMillis>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, TemporalCtorArgs>, int> = 0>
  TemporalCtorArgs(A&& a) : v(std::forward<A>(a)) {}
};

template <class V>
struct IRTemporalConstructorT {
  TemporalCtorKind kind;
  TemporalCtorArgs<V> args;
};

template <class V>
struct IRPatternCorrelationT {
  std::string alias;  // the name inside the pattern or subquery
  GraphVarKind kind;
  V var;              // the outer variable it is bound to
};

template <class V>
struct IRPatternElemT {
  struct Node {
    std::optional<std::string> alias;
    std::optional<IRPatternCorrelationT<V>> correlation;
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, PrimV>> props;
  };
  struct Edge {
    std::optional<std::string> alias;
    std::optional<IRPatternCorrelationT<V>> correlation;
    IRDirection direction;
    std::vector<std::string> types;
    std::optional<RangeSpec> range;
    std::vector<std::pair<std::string, PrimV>> props;
  };
  using Variant = std::variant<Node, Edge>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, IRPatternElemT>, int> = 0>
  IRPatternElemT(A&& a) : v(std::forward<A>(a)) {}
};

template <class V>
struct IRExistsPatternT {
  std::vector<IRPatternElemT<V>> elements;
  std::optional<Box<IRFilterT<V>>> where_;
  // Nodes and relationships of the enclosing row that only the WHERE reads
  // (no element names them): in the resolved WHERE their slots follow the
  // elements' positions, in this order.
  std::vector<IRPatternCorrelationT<V>> outer_refs;
  // Aliases of elements that stand for the value of an enclosing list
  // comprehension's variable of the same name (`[n IN nodes(p) |
  // size((n)-->())]`): the element is the node or relationship that value
  // holds, read where the comprehension is evaluated. Names in both forms,
  // as the comprehension's variable is (RowField{alias, "__value"}).
  std::vector<std::string> value_aliases;
  // Counted only to be tested for a match (exists(pattern) as a value): the
  // count is 1 or 0, and its query stops at the first match.
  bool exists_only = false;
  // The path a pattern comprehension names (`[p = (a)-->(b) | p]`): the
  // projection reads it as the path of each match.
  std::optional<std::string> path_alias;
};

template <class V>
struct IRExistsSubqueryT {
  std::vector<Clause> body;  // kept unlowered for the path that runs it
  std::vector<IRPatternCorrelationT<V>> correlations;
};

template <class V>
struct IRExprT {
  using Expr = IRExprT;
  using MapEntries = std::vector<std::pair<std::string, IRExprT>>;

  struct Const { PrimV value; };
  struct PropertyConst { PropertyValue value; };
  struct Var { V var; };
  struct RowField { std::string alias; std::string field; };
  struct Graph { ::dalq::ir::Graph<V> g; };
  struct RuntimeNodeRef { V var; };
  struct RuntimeEdgeRef { V var; };
  struct RuntimePathRef { V var; };
  struct RuntimeNan {};
  // regrouped: a node of a long + chain balanced for depth (see
  // ArithmeticOp::regrouped); the chain still adds in written order.
  struct Binary { IRBinOp op; Box<Expr> lhs; Box<Expr> rhs; bool regrouped = false; };
  struct List { std::vector<IRExprT> items; };
  struct Map { MapEntries entries; };
  struct TemporalConstructor { IRTemporalConstructorT<V> ctor; };
  struct ListComprehension {
    std::string iterator_alias;
    Box<Expr> source;
    std::optional<Box<Expr>> condition;
    std::optional<Box<Expr>> transform;
  };
  struct ListAccess { Box<Expr> list; Box<Expr> index; };
  struct ListSlice { Box<Expr> list; std::optional<Box<Expr>> start; std::optional<Box<Expr>> end; };
  struct DynamicPropertyAccess { Box<Expr> value; std::string key; };
  struct DynamicPropertyAccessExpr { Box<Expr> value; Box<Expr> key; };
  struct IfNull { Box<Expr> lhs; Box<Expr> rhs; };
  struct Case {
    std::optional<Box<Expr>> test;
    std::vector<std::pair<IRExprT, IRExprT>> arms;
    Box<Expr> else_;
  };
  struct IsNull { Box<Expr> arg; };
  struct IsNotNull { Box<Expr> arg; };
  struct Range { Box<Expr> start; Box<Expr> end; Box<Expr> step; };
  struct Size { Box<Expr> arg; };
  struct PatternCount { Box<IRExistsPatternT<V>> pattern; };
  struct Ceil { Box<Expr> arg; };
  struct Round { Box<Expr> value; std::optional<Box<Expr>> precision; };
  struct ToInteger { Box<Expr> arg; };
  struct ToFloat { Box<Expr> arg; };
  struct ToBoolean { Box<Expr> arg; };
  struct ToString { Box<Expr> arg; };
  struct Lower { Box<Expr> arg; };
  struct Trim { Box<Expr> arg; };
  struct Labels { Box<Expr> arg; };
  struct Keys { Box<Expr> arg; };
  struct Type { Box<Expr> arg; };
  struct PathNodes { Box<Expr> arg; };
  struct PathRels { Box<Expr> arg; };
  struct Rand {};
  struct Abs { Box<Expr> arg; };
  struct Sqrt { Box<Expr> arg; };
  struct VectorSimilarityCosine { Box<Expr> lhs; Box<Expr> rhs; };
  struct Head { Box<Expr> arg; };
  struct Last { Box<Expr> arg; };
  struct Reverse { Box<Expr> arg; };
  struct All { Box<Expr> arg; };
  struct Any { Box<Expr> arg; };
  struct Single { Box<Expr> arg; };
  struct Split { Box<Expr> value; Box<Expr> delimiter; };
  struct Substring { Box<Expr> value; Box<Expr> start; std::optional<Box<Expr>> length; };
  // A function of the shared table without a kind of its own (toUpper,
  // left, floor, startNode, ...): its SQL comes from the table.
  struct Call { ScalarFn fn; std::vector<IRExprT> args; };
  // [pattern WHERE ... | projection]: the list of the projection over the
  // pattern's matches. The projection names the pattern's own elements, so
  // it stays symbolic in both forms; the outer names it reads are the
  // query's own.
  struct PatternComprehension {
    Box<IRExistsPatternT<V>> pattern;
    Box<IRExprT<SymVar>> projection;
  };

  using Variant = std::variant<
      Const, PropertyConst, Var, RowField, Graph, RuntimeNodeRef, RuntimeEdgeRef, RuntimePathRef,
      RuntimeNan, Binary, List, Map, TemporalConstructor, ListComprehension, ListAccess, ListSlice,
      DynamicPropertyAccess, DynamicPropertyAccessExpr, IfNull, Case, IsNull, IsNotNull, Range, Size,
      PatternCount, Ceil, Round, ToInteger, ToFloat, ToBoolean, ToString, Lower, Trim, Labels, Keys,
      Type, PathNodes, PathRels, Rand, Abs, Sqrt, VectorSimilarityCosine, Head, Last, Reverse, All,
      Any, Single, Split, Substring, Call, PatternComprehension>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, IRExprT>, int> = 0>
  IRExprT(A&& a) : v(std::forward<A>(a)) {}
  // Out of line (ir.cpp): the copies, moves and destruction of the variant
  // are made once for both forms instead of in every source that copies a tree.
  IRExprT(const IRExprT&);
  IRExprT(IRExprT&&) noexcept;
  IRExprT& operator=(const IRExprT&);
  IRExprT& operator=(IRExprT&&) noexcept;
  ~IRExprT();

  std::size_t kind() const { return v.index(); }
  template <class A> bool is() const { return std::holds_alternative<A>(v); }
  template <class A> const A* as() const { return std::get_if<A>(&v); }
  template <class A> A* as() { return std::get_if<A>(&v); }
};

template <class V>
struct IROperandT {
  struct Prop { GraphVarKind kind; V var; std::string key; };
  struct RowField { std::string alias; std::string field; };
  struct Label { V var; std::string label; };
  struct Const { PrimV value; };
  struct BindCol { std::string name; };
  struct Expr { Box<IRExprT<V>> expr; };

  using Variant = std::variant<Prop, RowField, Label, Const, BindCol, Expr>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, IROperandT>, int> = 0>
  IROperandT(A&& a) : v(std::forward<A>(a)) {}
  // Out of line (ir.cpp): the copies, moves and destruction of the variant
  // are made once for both forms instead of in every source that copies a tree.
  IROperandT(const IROperandT&);
  IROperandT(IROperandT&&) noexcept;
  IROperandT& operator=(const IROperandT&);
  IROperandT& operator=(IROperandT&&) noexcept;
  ~IROperandT();
};

template <class V>
struct IRPredicateT {
  IROperandT<V> lhs;
  PropOp op;
  std::optional<IROperandT<V>> rhs;  // absent for the unary operators
};

template <class V>
struct IRFilterT {
  struct Pred { IRPredicateT<V> pred; };
  struct ExistsPattern { Box<IRExistsPatternT<V>> pattern; };
  struct ExistsSubquery { IRExistsSubqueryT<V> subquery; };
  struct And { std::vector<IRFilterT> items; };
  struct Or { std::vector<IRFilterT> items; };
  struct Not { Box<IRFilterT> item; };

  using Variant = std::variant<Pred, ExistsPattern, ExistsSubquery, And, Or, Not>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, IRFilterT>, int> = 0>
  IRFilterT(A&& a) : v(std::forward<A>(a)) {}
  // Out of line (ir.cpp): the copies, moves and destruction of the variant
  // are made once for both forms instead of in every source that copies a tree.
  IRFilterT(const IRFilterT&);
  IRFilterT(IRFilterT&&) noexcept;
  IRFilterT& operator=(const IRFilterT&);
  IRFilterT& operator=(IRFilterT&&) noexcept;
  ~IRFilterT();

  template <class A> bool is() const { return std::holds_alternative<A>(v); }
  template <class A> const A* as() const { return std::get_if<A>(&v); }
  template <class A> A* as() { return std::get_if<A>(&v); }
};

extern template struct IRExprT<SymVar>;
extern template struct IRExprT<Slot>;
extern template struct IROperandT<SymVar>;
extern template struct IROperandT<Slot>;
extern template struct IRFilterT<SymVar>;
extern template struct IRFilterT<Slot>;

// The forms in use.
using SymExpr = IRExprT<SymVar>;
using ResExpr = IRExprT<Slot>;
using SymFilter = IRFilterT<SymVar>;
using ResFilter = IRFilterT<Slot>;
using SymOperand = IROperandT<SymVar>;
using ResOperand = IROperandT<Slot>;
using SymPredicate = IRPredicateT<SymVar>;
using ResPredicate = IRPredicateT<Slot>;

enum class ProjectionPhase : std::uint8_t { PreAgg, PostAgg };

enum class AggKind : std::uint8_t {
  Count, Sum, Avg, Min, Max, Collect, PercentileDisc, PercentileCont,
};

// Argument of an aggregate; graph variables are slots, a general expression
// stays symbolic (it is resolved against the projection's own scope later).
struct AggArg {
  struct Star {};
  struct NodeId { Slot var; };
  struct EdgeId { Slot var; };
  struct Path { Slot var; };
  struct PathNodes { Slot var; };
  struct PathRels { Slot var; };
  struct PathLength { Slot var; };
  struct EdgeType { Slot var; };
  struct NodeProp { Slot var; std::string key; };
  struct EdgeProp { Slot var; std::string key; };
  struct Expr { SymExpr expr; };

  using Variant = std::variant<Star, NodeId, EdgeId, Path, PathNodes, PathRels, PathLength, EdgeType,
                               NodeProp, EdgeProp, Expr>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, AggArg>, int> = 0>
  AggArg(A&& a) : v(std::forward<A>(a)) {}
};

struct AggItem {
  AggKind kind;
  AggArg arg;
  std::optional<SymExpr> percentile;
  bool distinct = false;
  std::string alias;
};

struct ReturnItem {
  struct Node { Slot var; std::string alias; };
  struct NodeProperty { Slot var; std::string key; std::string alias; };
  struct NodeId { Slot var; std::string alias; };
  struct Edge { Slot var; std::string alias; };
  struct EdgeProperty { Slot var; std::string key; std::string alias; };
  struct EdgeId { Slot var; std::string alias; };
  struct EdgeType { Slot var; std::string alias; };
  struct Path { Slot var; std::string alias; };
  struct PathNodes { Slot var; std::string alias; };
  struct PathRels { Slot var; std::string alias; };
  struct PathLength { Slot var; std::string alias; };
  struct Scalar { SymExpr expr; std::string alias; ProjectionPhase phase; };
  struct Agg { AggItem item; };

  using Variant = std::variant<Node, NodeProperty, NodeId, Edge, EdgeProperty, EdgeId, EdgeType, Path,
                               PathNodes, PathRels, PathLength, Scalar, Agg>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, ReturnItem>, int> = 0>
  ReturnItem(A&& a) : v(std::forward<A>(a)) {}
};

// Output column name of a projected item.
const std::string& return_item_alias(const ReturnItem& item);
std::string& return_item_alias(ReturnItem& item);

struct FilterPlacement {
  struct GlobalWhere {};
  struct OptionalWhere { std::uint64_t index; };
  struct PerNodeFilter { std::string var; };
  struct PerEdgeFilter { std::string var; };
  struct VarLenHopPredicate { Slot var; };

  using Variant = std::variant<GlobalWhere, OptionalWhere, PerNodeFilter, PerEdgeFilter, VarLenHopPredicate>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, FilterPlacement>, int> = 0>
  FilterPlacement(A&& a) : v(std::forward<A>(a)) {}
};

// Deep copies (every IR value is a plain tree, so these are ordinary copies).
template <class V> IROperandT<V> clone_operand(const IROperandT<V>& o) { return o; }
template <class V> IRPredicateT<V> clone_predicate(const IRPredicateT<V>& p) { return p; }
Clause copy_clause(const Clause& c);

// v.key on a value (neither node nor relationship). The binds tables name a
// row's own value with the fields "value", "__value" and "__self", so such a
// key is read as an entry of the whole value, never as that marker:
// {value: 1}.value is 1, not the map.
bool is_row_value_marker_key(std::string_view key);
SymExpr row_key_access(const SymVar& var, const std::string& key);
ResExpr row_key_access(Slot slot, const std::string& var, const std::string& key);

// NaN as the quotient that makes it as the statement runs, 0.0 / 0. A NaN
// constant is compared so: the probes of a constant compare numbers by their
// order, where NaN has no place (SQLite reads it as a blob, or casts it to
// 0); the comparison functions order the quotient as NaN.
bool is_nan_constant(const PrimV& v);
template <class V> IRExprT<V> nan_quotient();

}  // namespace dalq::ir
