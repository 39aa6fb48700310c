// The analysed statement and expression tree: the only form in which a
// statement leaves the Cypher front end. Lowering and the runtime switch on the
// variant indices below, so the alternative order of every variant is fixed
// (checked by the static_asserts at the end of this file). Add new forms only
// at the end of a variant, never in between.
//
// Every child expression is owned by its parent (DeepBox or vector); copying a
// tree copies it deeply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ql/analyzer/deep_box.h"

namespace dalq {

struct AnalyzedExpr;
struct Clause;

using ExprBox = DeepBox<AnalyzedExpr>;
using OptExprBox = std::optional<ExprBox>;

// ---- constants ------------------------------------------------------------

struct NullV {
  bool operator==(const NullV&) const = default;
};
struct BoolV {
  bool value = false;
  bool operator==(const BoolV&) const = default;
};
struct IntV {
  int64_t value = 0;
  bool operator==(const IntV&) const = default;
};
struct FloatV {
  double value = 0.0;
  bool operator==(const FloatV&) const = default;
};
struct StringV {
  std::string value;
  bool operator==(const StringV&) const = default;
};
struct BoolListV {
  std::vector<bool> values;
  bool operator==(const BoolListV&) const = default;
};
struct IntListV {
  std::vector<int64_t> values;
  bool operator==(const IntListV&) const = default;
};
struct FloatListV {
  std::vector<double> values;
  bool operator==(const FloatListV&) const = default;
};
struct StringListV {
  std::vector<std::string> values;
  bool operator==(const StringListV&) const = default;
};

// A constant value, in the form order consumers switch on.
using PrimV = std::variant<NullV, BoolV, IntV, FloatV, StringV, BoolListV, IntListV,
                           FloatListV, StringListV>;

// ---- patterns -------------------------------------------------------------

// One entry of a property map or map literal (duplicate keys stay in the list).
struct PropertyEntry {
  std::string key;
  ExprBox value;
  bool operator==(const PropertyEntry&) const = default;
};
using PropertyMap = std::vector<PropertyEntry>;

// Key of the single entry that stands for properties given as a parameter
// ($p in a pattern); the parameter binding pass replaces it by the map's entries.
inline const std::string& parameter_properties_key() {
  static const std::string key("\0dalq_parameter_properties", 26);
  return key;
}

// A range: hop bounds of a variable-length relationship, or list slice bounds.
// In a relationship pattern `start` is always present; an absent `end` means
// unbounded.
struct Range {
  OptExprBox start;
  OptExprBox end;
  bool operator==(const Range&) const = default;
};
using HopRange = Range;

struct NodePattern {
  std::optional<std::string> var;
  std::vector<std::string> labels;
  std::optional<PropertyMap> properties;
  bool operator==(const NodePattern&) const = default;
};

enum class Direction : uint8_t {
  LeftD = 0,   // arrow head on the left: (a)<--(b)
  RightD = 1,  // arrow head on the right: (a)-->(b)
  AnyD = 2,    // no arrow head, or both
};

struct RelationPattern {
  Direction direction = Direction::AnyD;
  std::optional<std::string> var;
  std::vector<std::string> type_;  // alternatives of a type disjunction
  std::optional<Range> range;      // present for a variable-length relationship
  std::optional<PropertyMap> properties;
  bool operator==(const RelationPattern&) const = default;
};

// Node, relationship, node, ...: always starts and ends with a node.
using PatternElement = std::variant<NodePattern, RelationPattern>;

struct PathPattern {
  std::optional<std::string> var;  // the p of p = (a)-->(b)
  std::vector<PatternElement> elements;
  // 0 every match; 1 one shortest path (shortestPath(...)); 2 every shortest
  // path (allShortestPaths(...)).
  uint8_t shortest = 0;
  bool operator==(const PathPattern&) const = default;
};

// ---- operators ------------------------------------------------------------

// Two-operand operators use `left` and `right`; one-operand operators only
// `left` (`right` is then absent).
enum class ComparisonOpKind : uint8_t {
  Equals = 0,
  NotEquals = 1,
  LessThan = 2,
  LessThanOrEqual = 3,
  GreaterThan = 4,
  GreaterThanOrEqual = 5,
  IsNull = 6,     // one operand
  IsNotNull = 7,  // one operand
};
struct ComparisonOp {
  ComparisonOpKind kind = ComparisonOpKind::Equals;
  ExprBox left;
  OptExprBox right;
  bool operator==(const ComparisonOp&) const = default;
};

enum class BooleanOpKind : uint8_t {
  And = 0,
  Or = 1,
  Xor = 2,
  Not = 3,  // one operand
  In = 4,
  StartsWith = 5,
  EndsWith = 6,
  Contains = 7,
};
struct BooleanOp {
  BooleanOpKind kind = BooleanOpKind::And;
  ExprBox left;
  OptExprBox right;
  bool operator==(const BooleanOp&) const = default;
};

enum class ArithmeticOpKind : uint8_t {
  Neg = 0,  // one operand
  Plus = 1,
  Minus = 2,
  Mul = 3,
  Div = 4,
  Mod = 5,
  Pow = 6,
};
struct ArithmeticOp {
  ArithmeticOpKind kind = ArithmeticOpKind::Plus;
  ExprBox left;
  OptExprBox right;
  // A node of a long + chain regrouped into a balanced tree for its depth
  // only: its value is the chain's, added left to right (see
  // balance_plus_chains), never left + right on its own.
  bool regrouped = false;
  bool operator==(const ArithmeticOp&) const = default;
};

// ConcatString(left, right): the only string operator.
struct StringOp {
  ExprBox left;
  ExprBox right;
  bool operator==(const StringOp&) const = default;
};
// ConcatList(left, right): the only list operator.
struct ListOp {
  ExprBox left;
  ExprBox right;
  bool operator==(const ListOp&) const = default;
};

struct GeneralOp {
  struct PlusPrime {
    ExprBox left;
    ExprBox right;
    bool operator==(const PlusPrime&) const = default;
  };
  // x.key: the key is VarE("key") in expressions and ValueE(StringV("key"))
  // in SET/REMOVE targets.
  struct PropertyAccess {
    ExprBox base;
    ExprBox key;
    bool operator==(const PropertyAccess&) const = default;
  };
  struct ListAccess {
    ExprBox list;
    ExprBox index;
    bool operator==(const ListAccess&) const = default;
  };
  struct ListSlice {
    ExprBox list;
    Range range;
    bool operator==(const ListSlice&) const = default;
  };
  struct Assign {
    ExprBox target;
    ExprBox value;
    bool operator==(const Assign&) const = default;
  };
  struct PlusAssign {
    ExprBox target;
    ExprBox value;
    bool operator==(const PlusAssign&) const = default;
  };
  struct AddLabels {
    ExprBox expr;
    std::vector<std::string> labels;
    bool operator==(const AddLabels&) const = default;
  };
  struct RemoveLabels {
    ExprBox expr;
    std::vector<std::string> labels;
    bool operator==(const RemoveLabels&) const = default;
  };
  using Op = std::variant<PlusPrime, PropertyAccess, ListAccess, ListSlice, Assign, PlusAssign,
                          AddLabels, RemoveLabels>;
  Op op;
  bool operator==(const GeneralOp&) const = default;
};

// ---- expression forms -----------------------------------------------------

struct StringOpE {
  StringOp op;
  bool operator==(const StringOpE&) const = default;
};
struct ListOpE {
  ListOp op;
  bool operator==(const ListOpE&) const = default;
};
// The query parameter a value was bound from (its name, without '$'), kept
// on the value the binding wrote in its place (a ValueE, ListE or MapE) so
// that a message names the parameter and never shows its value; null for a
// value the statement wrote. Comparisons never look at it.
using BoundParameter = std::shared_ptr<const std::string>;

struct ValueE {
  PrimV value;
  BoundParameter parameter = nullptr;
  bool operator==(const ValueE& o) const { return value == o.value; }
};
struct ListE {
  std::vector<AnalyzedExpr> items;  // ListV(items)
  BoundParameter parameter = nullptr;
  bool operator==(const ListE&) const;
};

struct Iterator {
  std::string var;
  ExprBox expression;  // the list iterated over
  bool operator==(const Iterator&) const = default;
};
struct ListComprehension {
  Iterator iterator;
  OptExprBox condition;
  OptExprBox transform;
  bool operator==(const ListComprehension&) const = default;
};
struct ListComprehensionE {
  ListComprehension comp;
  bool operator==(const ListComprehensionE&) const = default;
};

struct PatternComprehension {
  std::optional<std::string> var_assign;
  PathPattern pattern;
  OptExprBox where_;
  ExprBox expr;
  bool operator==(const PatternComprehension&) const = default;
};
struct PatternComprehensionE {
  PatternComprehension comp;
  bool operator==(const PatternComprehensionE&) const = default;
};

struct When {
  ExprBox predicate_or_value;
  ExprBox result;
  bool operator==(const When&) const = default;
};
struct CaseExpr {
  // Simple CASE: CASE test WHEN value THEN result ...
  struct SCase {
    ExprBox test;
    std::vector<When> when;
    ExprBox else_;  // ValueE(NullV) when ELSE is missing
    bool operator==(const SCase&) const = default;
  };
  // Generic CASE: CASE WHEN predicate THEN result ...
  struct GCase {
    std::vector<When> when;
    ExprBox else_;
    bool operator==(const GCase&) const = default;
  };
  std::variant<SCase, GCase> c;
  bool operator==(const CaseExpr&) const = default;
};
struct CaseE {
  CaseExpr expr;
  bool operator==(const CaseE&) const = default;
};

struct AliasE {
  ExprBox expr;
  std::string name;
  bool operator==(const AliasE&) const = default;
};
struct ComparisonOpE {
  ComparisonOp op;
  bool operator==(const ComparisonOpE&) const = default;
};
struct BooleanOpE {
  BooleanOp op;
  bool operator==(const BooleanOpE&) const = default;
};
struct ArithmeticE {
  ArithmeticOp op;
  bool operator==(const ArithmeticE&) const = default;
};
struct VarE {
  std::string name;
  bool operator==(const VarE&) const = default;
};
// The list predicates all(), any() and single() (none() is all() of the
// negated test) are calls of these functions over a list comprehension.
// Their names begin with the name mark (types/name_mark.h), a byte no
// statement text holds: no function a statement calls is one of them.
inline constexpr const char* kQuantifierAll = "\xFF" "all";
inline constexpr const char* kQuantifierAny = "\xFF" "any";
inline constexpr const char* kQuantifierSingle = "\xFF" "single";
// s =~ pattern is a call of this function (marked as the list predicates are).
inline constexpr const char* kRegexMatch = "\xFF" "regex_match";
// reduce(acc = init, x IN list | step) is a call of this function over init,
// list and the step written inside two list comprehensions, the outer one's
// variable acc and the inner one's x (both over null): every pass that
// scopes a comprehension's variable scopes the accumulator and the element.
inline constexpr const char* kReduce = "\xFF" "reduce";
// The entries of the second map over those of the first (a map projection's
// .* beside entries of its own).
inline constexpr const char* kMapMerge = "\xFF" "map_merge";

// Function call. count(*) is {"COUNT", [VarE("*")], false}; the list
// predicates are calls of kQuantifierAll, kQuantifierAny, kQuantifierSingle.
struct FunctionE {
  std::string name;
  std::vector<AnalyzedExpr> args;
  bool distinct = false;
  bool operator==(const FunctionE&) const;
};
struct GeneralOpE {
  GeneralOp op;
  bool operator==(const GeneralOpE&) const = default;
};
struct ParameterE {
  std::string name;  // without '$'
  bool operator==(const ParameterE&) const = default;
};
struct ExprError {
  struct TypcheckError {
    std::string message;
    bool operator==(const TypcheckError&) const = default;
  };
  struct DivisionByZero {
    bool operator==(const DivisionByZero&) const = default;
  };
  std::variant<TypcheckError, DivisionByZero> e;
  bool operator==(const ExprError&) const = default;
};
struct ErrorE {
  ExprError error;
  bool operator==(const ErrorE&) const = default;
};
struct MapE {
  PropertyMap entries;  // source order, duplicates kept
  BoundParameter parameter = nullptr;
  bool operator==(const MapE& o) const { return entries == o.entries; }
};
struct PatternPredicate {
  PathPattern pattern;
  bool operator==(const PatternPredicate&) const = default;
};
struct PatternPredicateE {
  PatternPredicate pred;
  bool operator==(const PatternPredicateE&) const = default;
};
struct ExistentialSubquery {
  // EXISTS { pattern, ... WHERE ... }
  struct PatternWhere {
    std::vector<PathPattern> patterns;
    OptExprBox where_;
    bool operator==(const PatternWhere&) const = default;
  };
  // EXISTS { full query }
  // Clause is incomplete here: the members that touch the list are defined
  // out of line, where it is complete (Clang instantiates the list's
  // constexpr members as soon as an inline one would use them).
  struct RegularQuery {
    std::vector<Clause> clauses;
    RegularQuery();
    explicit RegularQuery(std::vector<Clause> c);
    RegularQuery(const RegularQuery&);
    RegularQuery(RegularQuery&&) noexcept;
    RegularQuery& operator=(const RegularQuery&);
    RegularQuery& operator=(RegularQuery&&) noexcept;
    ~RegularQuery();
    bool operator==(const RegularQuery&) const;
  };
  std::variant<PatternWhere, RegularQuery> q;
  bool operator==(const ExistentialSubquery&) const = default;
};
struct ExistentialSubqueryE {
  ExistentialSubquery sub;
  bool operator==(const ExistentialSubqueryE&) const = default;
};

struct AnalyzedExpr {
  using Form = std::variant<StringOpE,             // 0
                            ListOpE,               // 1
                            ValueE,                // 2
                            ListE,                 // 3
                            ListComprehensionE,    // 4
                            PatternComprehensionE, // 5
                            CaseE,                 // 6
                            AliasE,                // 7
                            ComparisonOpE,         // 8
                            BooleanOpE,            // 9
                            ArithmeticE,           // 10
                            VarE,                  // 11
                            FunctionE,             // 12
                            GeneralOpE,            // 13
                            ParameterE,            // 14
                            ErrorE,                // 15
                            MapE,                  // 16
                            PatternPredicateE,     // 17
                            ExistentialSubqueryE>; // 18
  Form v;

  AnalyzedExpr() : v(ValueE{NullV{}}) {}
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, AnalyzedExpr> &&
                                          std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  AnalyzedExpr(F&& f) : v(std::forward<F>(f)) {}

  // Out of line (analyzed_tree.cpp): the copies, moves, destruction and
  // comparison of the variant are made once, not in every source that copies
  // a tree.
  AnalyzedExpr(const AnalyzedExpr&);
  AnalyzedExpr(AnalyzedExpr&&) noexcept;
  AnalyzedExpr& operator=(const AnalyzedExpr&);
  AnalyzedExpr& operator=(AnalyzedExpr&&) noexcept;
  ~AnalyzedExpr();

  size_t form() const { return v.index(); }
  bool operator==(const AnalyzedExpr&) const;
};

// The name of the parameter an expression was bound from, or null.
const std::string* bound_parameter(const AnalyzedExpr& e);

// ---- clauses --------------------------------------------------------------

// The clause forms; also reachable as Clause::Match etc.
namespace clause {

// Sort direction of an ORDER BY item, copied from the syntax tree.
enum class SortOrder : uint8_t { Ascending = 0, Descending = 1, NotGiven = 2 };
struct OrderBy {
  AnalyzedExpr expr;
  SortOrder order = SortOrder::NotGiven;  // NotGiven sorts ascending
  bool operator==(const OrderBy&) const = default;
};

struct Match {
  std::vector<PathPattern> pattern;
  std::optional<AnalyzedExpr> where_;
  bool operator==(const Match&) const = default;
};
struct OptionalMatch {
  Match match_;
  bool operator==(const OptionalMatch&) const = default;
};
struct MandatoryMatch {  // never produced by the analyzer
  Match match_;
  bool operator==(const MandatoryMatch&) const = default;
};
struct Create {
  std::vector<PathPattern> patterns;
  bool operator==(const Create&) const = default;
};
// Set items are GeneralOpE of Assign, PlusAssign, AddLabels or RemoveLabels.
struct Merge {
  PathPattern pattern;
  std::vector<AnalyzedExpr> on_create_set;
  std::vector<AnalyzedExpr> on_match_set;
  bool operator==(const Merge&) const = default;
};
struct Set {  // SET and REMOVE
  std::vector<AnalyzedExpr> items;
  bool operator==(const Set&) const = default;
};
struct With {
  std::vector<AnalyzedExpr> exprs;
  bool distinct = false;
  std::optional<AnalyzedExpr> where_;
  std::vector<OrderBy> order_by;
  std::optional<AnalyzedExpr> skip;
  std::optional<AnalyzedExpr> limit;
  bool operator==(const With&) const = default;
};
struct Return {
  std::vector<AnalyzedExpr> exprs;
  bool distinct = false;
  std::vector<OrderBy> order_by;
  std::optional<AnalyzedExpr> skip;
  std::optional<AnalyzedExpr> limit;
  bool operator==(const Return&) const = default;
};
struct Unwind {
  AnalyzedExpr expr;
  std::string as_var;
  bool operator==(const Unwind&) const = default;
};
enum class IndexTarget : uint8_t { Node = 0, Relationship = 1 };
// db.index.fulltext.queryNodes / queryRelationships
struct FulltextQueryNodes {
  IndexTarget target = IndexTarget::Node;
  AnalyzedExpr index_name;
  AnalyzedExpr query;
  std::optional<AnalyzedExpr> limit;
  std::string node_var;
  std::string score_var;
  std::optional<AnalyzedExpr> where_;
  bool operator==(const FulltextQueryNodes&) const = default;
};
// db.index.vector.queryNodes / queryRelationships
struct VectorQueryNodes {
  IndexTarget target = IndexTarget::Node;
  AnalyzedExpr index_name;
  AnalyzedExpr k;
  AnalyzedExpr query;
  std::string node_var;
  std::string score_var;
  std::optional<AnalyzedExpr> where_;
  bool operator==(const VectorQueryNodes&) const = default;
};
struct Delete {
  std::vector<AnalyzedExpr> exprs;
  bool operator==(const Delete&) const = default;
};
struct DetachDelete {
  std::vector<AnalyzedExpr> exprs;
  bool operator==(const DetachDelete&) const = default;
};

// The clauses of a FOREACH or CALL { } body. Clause is incomplete here: the
// members that touch the list are defined out of line.
struct Body {
  std::vector<Clause> clauses;
  Body();
  explicit Body(std::vector<Clause> c);
  Body(const Body&);
  Body(Body&&) noexcept;
  Body& operator=(const Body&);
  Body& operator=(Body&&) noexcept;
  ~Body();
  bool operator==(const Body&) const;
};
// FOREACH (var IN list | body): the body's clauses run for every element, in
// a scope of their own; the rows go on as they came.
struct Foreach {
  std::string var;
  AnalyzedExpr list;
  Body body;
  bool operator==(const Foreach&) const = default;
};
// CALL { branch UNION branch ... }: every branch runs for every incoming
// row. `imports`: the outer variables the leading WITH imports (its own
// clauses begin after it); `returns`: the names the RETURN gives back, empty
// for a subquery that only writes.
struct CallSubquery {
  std::vector<Body> branches;  // at least one; several joined by UNION
  bool union_all = false;
  std::vector<std::string> imports;  // the first branch's
  // Where UNION joins branches: each branch's imports, the first's included.
  std::vector<std::vector<std::string>> branch_imports;
  std::vector<std::string> returns;
  // The subquery is the statement's first clause: it runs exactly once.
  bool runs_once = false;
  bool operator==(const CallSubquery&) const = default;
};

}  // namespace clause

struct Clause {
  using SortOrder = clause::SortOrder;
  using OrderBy = clause::OrderBy;
  using Match = clause::Match;
  using OptionalMatch = clause::OptionalMatch;
  using MandatoryMatch = clause::MandatoryMatch;
  using Create = clause::Create;
  using Merge = clause::Merge;
  using Set = clause::Set;
  using With = clause::With;
  using Return = clause::Return;
  using Unwind = clause::Unwind;
  using IndexTarget = clause::IndexTarget;
  using FulltextQueryNodes = clause::FulltextQueryNodes;
  using VectorQueryNodes = clause::VectorQueryNodes;
  using Delete = clause::Delete;
  using DetachDelete = clause::DetachDelete;
  using Body = clause::Body;
  using Foreach = clause::Foreach;
  using CallSubquery = clause::CallSubquery;

  using Form = std::variant<Match,               // 0
                            OptionalMatch,       // 1
                            MandatoryMatch,      // 2
                            Create,              // 3
                            Merge,               // 4
                            Set,                 // 5
                            With,                // 6
                            Return,              // 7
                            Unwind,              // 8
                            FulltextQueryNodes,  // 9
                            VectorQueryNodes,    // 10
                            Delete,              // 11
                            DetachDelete,        // 12
                            Foreach,             // 13
                            CallSubquery>;       // 14
  Form v;

  Clause() = default;
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Clause> &&
                                          std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  Clause(F&& f) : v(std::forward<F>(f)) {}

  // Out of line (analyzed_tree.cpp): the copies, moves, destruction and
  // comparison of the variant are made once, not in every source that copies
  // a tree.
  Clause(const Clause&);
  Clause(Clause&&) noexcept;
  Clause& operator=(const Clause&);
  Clause& operator=(Clause&&) noexcept;
  ~Clause();

  size_t form() const { return v.index(); }
  bool operator==(const Clause&) const;
};

using SortItem = Clause::OrderBy;
using ClauseList = std::vector<Clause>;

// ---- commands -------------------------------------------------------------

// IF NOT EXISTS / OR REPLACE of the CREATE preamble, as parsed.
struct CreateExistence {
  bool or_replace = false;
  bool if_not_exists = false;
  bool operator==(const CreateExistence&) const = default;
};

enum class EntityKind : uint8_t { Node = 0, Relationship = 1 };

// The command forms; also reachable as AnalyzedCommand::CreateIndex etc.
namespace command {

// Pattern of a property index or constraint: one label or relationship type.
struct SinglePattern {
  std::string var;
  std::string label_or_type;
  EntityKind kind = EntityKind::Node;
  bool operator==(const SinglePattern&) const = default;
};
// Pattern of a full-text or vector index: a list of labels or types.
struct MultiPattern {
  std::string var;
  std::vector<std::string> labels_or_types;
  EntityKind kind = EntityKind::Node;
  bool operator==(const MultiPattern&) const = default;
};

struct CreateIndex {
  std::optional<std::string> name;
  SinglePattern pattern;
  std::string property;
  CreateExistence existence;
  bool operator==(const CreateIndex&) const = default;
};
struct CreateFulltextIndex {
  std::string name;
  MultiPattern pattern;
  std::vector<std::string> properties;
  std::string analyzer = "standard";
  CreateExistence existence;
  bool operator==(const CreateFulltextIndex&) const = default;
};
// Normalised options of CREATE VECTOR INDEX (defaults applied).
struct VectorIndexOptions {
  uint64_t dimensions = 0;
  std::string metric = "cosine";
  std::string scalar_kind = "f32";
  std::string sidecar_engine = "usearch";
  std::optional<std::string> embedder;
  std::string cache_policy = "none";
  std::string cache_engine = "row_blob_v1";
  uint64_t cache_schema_version = 1;
  std::optional<std::string> embedder_fingerprint;
  std::string cache_options_json = "{}";
  std::string sidecar_options_json = "{}";
  bool operator==(const VectorIndexOptions&) const = default;
};
struct CreateVectorIndex {
  std::string name;
  MultiPattern pattern;
  std::vector<std::string> properties;
  VectorIndexOptions options;
  CreateExistence existence;
  bool operator==(const CreateVectorIndex&) const = default;
};

struct PropertyRequirement {
  std::string property;
  bool required = false;
  std::optional<uint8_t> type_code;  // 0..3
  bool operator==(const PropertyRequirement&) const = default;
};
struct CompositeRequirement {
  uint8_t form = 1;  // 1 or 2: the parsed requirement form
  std::vector<std::string> properties;
  bool operator==(const CompositeRequirement&) const = default;
};
using ConstraintRequirement = std::variant<PropertyRequirement, CompositeRequirement>;

struct CreateConstraint {
  std::optional<std::string> name;
  SinglePattern pattern;
  std::vector<ConstraintRequirement> requirements;
  CreateExistence existence;
  bool operator==(const CreateConstraint&) const = default;
};
enum class DropTarget : uint8_t { Index = 0, Constraint = 1 };
struct Drop {
  DropTarget target = DropTarget::Index;
  std::string name;
  bool if_exists = false;
  bool operator==(const Drop&) const = default;
};

struct YieldItem {
  std::string name;
  std::optional<std::string> alias;
  bool operator==(const YieldItem&) const = default;
};
struct YieldAll {
  bool operator==(const YieldAll&) const = default;
};
struct ShowCurrentGraphShape {
  // Absent (monostate), YIELD *, or the yielded items.
  std::variant<std::monostate, YieldAll, std::vector<YieldItem>> yield;
  std::optional<AnalyzedExpr> where_;
  std::optional<clause::Return> projection;
  bool operator==(const ShowCurrentGraphShape&) const = default;
};
struct MigrateDatabase {
  bool operator==(const MigrateDatabase&) const = default;
};
struct VacuumDatabase {
  bool operator==(const VacuumDatabase&) const = default;
};

}  // namespace command

struct AnalyzedCommand {
  using SinglePattern = command::SinglePattern;
  using MultiPattern = command::MultiPattern;
  using CreateIndex = command::CreateIndex;
  using CreateFulltextIndex = command::CreateFulltextIndex;
  using VectorIndexOptions = command::VectorIndexOptions;
  using CreateVectorIndex = command::CreateVectorIndex;
  using PropertyRequirement = command::PropertyRequirement;
  using CompositeRequirement = command::CompositeRequirement;
  using ConstraintRequirement = command::ConstraintRequirement;
  using CreateConstraint = command::CreateConstraint;
  using DropTarget = command::DropTarget;
  using Drop = command::Drop;
  using YieldItem = command::YieldItem;
  using YieldAll = command::YieldAll;
  using ShowCurrentGraphShape = command::ShowCurrentGraphShape;
  using MigrateDatabase = command::MigrateDatabase;
  using VacuumDatabase = command::VacuumDatabase;

  using Form = std::variant<CreateIndex,            // 0
                            CreateFulltextIndex,    // 1
                            CreateVectorIndex,      // 2
                            CreateConstraint,       // 3
                            Drop,                   // 4
                            ShowCurrentGraphShape,  // 5
                            MigrateDatabase,        // 6
                            VacuumDatabase>;        // 7
  Form v;

  AnalyzedCommand() = default;
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, AnalyzedCommand> &&
                                          std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  AnalyzedCommand(F&& f) : v(std::forward<F>(f)) {}

  size_t form() const { return v.index(); }
  bool operator==(const AnalyzedCommand&) const = default;
};

// The names of the columns SHOW CURRENT GRAPH SHAPE yields, in order.
extern const char* const kGraphShapeColumns[18];

// ---- statements -----------------------------------------------------------

// The statement forms; also reachable as AnalyzedStatement::Query etc.
namespace statement {

struct Query {
  ClauseList clauses;
  bool operator==(const Query&) const = default;
};
struct UnionPart {
  ClauseList clauses;
  bool all = false;  // UNION ALL
  bool operator==(const UnionPart&) const = default;
};
struct Union {
  ClauseList first;
  std::vector<UnionPart> parts;
  bool operator==(const Union&) const = default;
};
struct Explain {
  ClauseList clauses;
  uint8_t option = 0;  // the parsed explain option byte, carried unchanged
  bool operator==(const Explain&) const = default;
};
struct Analyze {
  bool operator==(const Analyze&) const = default;
};
struct PragmaText {
  std::string value;
  bool operator==(const PragmaText&) const = default;
};
struct PragmaInteger {
  int64_t value = 0;
  bool operator==(const PragmaInteger&) const = default;
};
using PragmaArg = std::variant<PragmaText, PragmaInteger>;
struct Pragma {
  std::string name;
  std::optional<PragmaArg> value;
  bool operator==(const Pragma&) const = default;
};
struct Command {
  AnalyzedCommand command;
  bool operator==(const Command&) const = default;
};

}  // namespace statement

struct AnalyzedStatement {
  using Query = statement::Query;
  using UnionPart = statement::UnionPart;
  using Union = statement::Union;
  using Explain = statement::Explain;
  using Analyze = statement::Analyze;
  using PragmaText = statement::PragmaText;
  using PragmaInteger = statement::PragmaInteger;
  using PragmaArg = statement::PragmaArg;
  using Pragma = statement::Pragma;
  using Command = statement::Command;

  using Form = std::variant<Query,    // 0
                            Union,    // 1
                            Explain,  // 2
                            Analyze,  // 3
                            Pragma,   // 4
                            Command>; // 5
  Form v;

  AnalyzedStatement() = default;
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, AnalyzedStatement> &&
                                          std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  AnalyzedStatement(F&& f) : v(std::forward<F>(f)) {}

  // False when the analyzer made the statement without a parameter
  // reference: binding values leaves it as it stands, so it is compiled
  // without a copy. A statement built otherwise is taken to hold some.
  bool has_parameters = true;

  size_t form() const { return v.index(); }
  bool operator==(const AnalyzedStatement& o) const { return v == o.v; }
};

// ---- inferred types (used inside the front end only) ---------------------

namespace inferred {
// The atomic kind of a type, with its value when the analyzer knows it.
struct Integer {
  std::optional<int64_t> value;
  bool operator==(const Integer&) const = default;
};
struct Real {
  std::optional<double> value;
  bool operator==(const Real&) const = default;
};
struct String {
  std::optional<std::string> value;
  bool operator==(const String&) const = default;
};
struct Bool {
  std::optional<bool> value;  // absent: undetermined
  bool operator==(const Bool&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Literal = std::variant<Integer, Real, String, Bool, Null>;

struct Atomic {
  Literal lit;
  bool operator==(const Atomic&) const = default;
};
struct Node {
  bool operator==(const Node&) const = default;
};
struct Edge {
  bool operator==(const Edge&) const = default;
};
struct Path {
  bool operator==(const Path&) const = default;
};
struct Dyn {  // a value of any type
  bool operator==(const Dyn&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Map {
  bool operator==(const Map&) const = default;
};
struct Var {
  std::string name;
  bool operator==(const Var&) const = default;
};
struct Void {  // no value: label expressions and set items
  bool operator==(const Void&) const = default;
};
}  // namespace inferred

struct InferredType {
  using Form = std::variant<inferred::Atomic, inferred::Node, inferred::Edge, inferred::Path,
                            inferred::Dyn, inferred::List, inferred::Map, inferred::Var,
                            inferred::Void>;
  Form v;

  InferredType() : v(inferred::Dyn{}) {}
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, InferredType> &&
                                          std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  InferredType(F&& f) : v(std::forward<F>(f)) {}

  bool operator==(const InferredType&) const = default;
};

// Debug notation used in analysis texts: Atomic(Integer(None)),
// Atomic(Real(Some(1.5))), Var("n"), Dyn, ...
std::string inferred_type_debug(const InferredType& t);
InferredType clone_inferred_type(const InferredType& t);

// ---- copies (deep; named so every user calls the same operation) ---------

AnalyzedExpr clone_analyzed_expr(const AnalyzedExpr& e);
OptExprBox clone_opt_box_expr(const OptExprBox& e);
std::optional<AnalyzedExpr> clone_opt_analyzed_expr(const std::optional<AnalyzedExpr>& e);
std::vector<AnalyzedExpr> clone_expr_vec(const std::vector<AnalyzedExpr>& v);
ClauseList clone_clause_vec(const ClauseList& v);
DeepBox<Clause> clone_boxed_clause(const DeepBox<Clause>& c);
std::vector<PathPattern> clone_path_patterns(const std::vector<PathPattern>& v);
PathPattern clone_path_pattern(const PathPattern& p);
std::vector<PatternElement> clone_pattern_elements(const std::vector<PatternElement>& v);
HopRange clone_hop_range(const HopRange& r);
std::vector<SortItem> clone_sort_items(const std::vector<SortItem>& v);
PropertyMap clone_property_entries(const PropertyMap& v);

// Convenience constructors used by the analyzer, lowering and tests.
AnalyzedExpr make_value(PrimV v);
AnalyzedExpr make_var(std::string name);

// ---- form order (consumers switch on these indices) ----------------------

static_assert(std::variant_size_v<PrimV> == 9);
static_assert(std::is_same_v<std::variant_alternative_t<4, PrimV>, StringV>);
static_assert(std::is_same_v<std::variant_alternative_t<8, PrimV>, StringListV>);
static_assert(std::variant_size_v<AnalyzedExpr::Form> == 19);
static_assert(std::is_same_v<std::variant_alternative_t<0, AnalyzedExpr::Form>, StringOpE>);
static_assert(std::is_same_v<std::variant_alternative_t<2, AnalyzedExpr::Form>, ValueE>);
static_assert(std::is_same_v<std::variant_alternative_t<7, AnalyzedExpr::Form>, AliasE>);
static_assert(std::is_same_v<std::variant_alternative_t<11, AnalyzedExpr::Form>, VarE>);
static_assert(std::is_same_v<std::variant_alternative_t<13, AnalyzedExpr::Form>, GeneralOpE>);
static_assert(std::is_same_v<std::variant_alternative_t<16, AnalyzedExpr::Form>, MapE>);
static_assert(
    std::is_same_v<std::variant_alternative_t<18, AnalyzedExpr::Form>, ExistentialSubqueryE>);
static_assert(std::variant_size_v<GeneralOp::Op> == 8);
static_assert(std::is_same_v<std::variant_alternative_t<3, GeneralOp::Op>, GeneralOp::ListSlice>);
static_assert(
    std::is_same_v<std::variant_alternative_t<7, GeneralOp::Op>, GeneralOp::RemoveLabels>);
static_assert(std::variant_size_v<Clause::Form> == 15);
static_assert(std::is_same_v<std::variant_alternative_t<0, Clause::Form>, Clause::Match>);
static_assert(std::is_same_v<std::variant_alternative_t<6, Clause::Form>, Clause::With>);
static_assert(std::is_same_v<std::variant_alternative_t<7, Clause::Form>, Clause::Return>);
static_assert(
    std::is_same_v<std::variant_alternative_t<9, Clause::Form>, Clause::FulltextQueryNodes>);
static_assert(std::is_same_v<std::variant_alternative_t<12, Clause::Form>, Clause::DetachDelete>);
static_assert(std::is_same_v<std::variant_alternative_t<14, Clause::Form>, Clause::CallSubquery>);
static_assert(std::variant_size_v<AnalyzedCommand::Form> == 8);
static_assert(std::is_same_v<std::variant_alternative_t<5, AnalyzedCommand::Form>,
                             AnalyzedCommand::ShowCurrentGraphShape>);
static_assert(std::variant_size_v<AnalyzedStatement::Form> == 6);
static_assert(
    std::is_same_v<std::variant_alternative_t<1, AnalyzedStatement::Form>, AnalyzedStatement::Union>);
static_assert(std::is_same_v<std::variant_alternative_t<5, AnalyzedStatement::Form>,
                             AnalyzedStatement::Command>);

}  // namespace dalq
