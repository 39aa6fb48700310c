// Parse-tree records that the compliant parser yields and the analyzer reads.
//
// Status: complete for the compliant grammar (statements, commands, queries,
// clauses, projections, expressions, atoms, patterns, property types).
// Further changes are additive only.
//
// Every tree is built from std::variant and vectors; recursive parts are held
// in Box<T>, which copies deeply. Variant alternative order is the order in
// which the grammar lists the kinds (checked with static_assert below).
// Spans are token spans (TokenSpan) into the token list of the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ql/box.h"
#include "ql/token.h"

namespace dalq {

// A name as written (identifier text, or a keyword's source letters) and the
// token span it came from.
struct SpannedName {
  std::string text;
  TokenSpan span;
};

struct ParsedAtom;
struct ParsedExpr;
struct ParsedRegularQuery;
struct PropertyType;

// ---------------------------------------------------------------- operators

// Code is also the index of the operator's display text (kInfixOperatorTexts).
enum class InfixOperator : uint8_t {
  Or = 0,
  Xor = 1,
  And = 2,
  Equal = 3,
  NotEqual = 4,
  Less = 5,
  Greater = 6,
  LessEqual = 7,
  GreaterEqual = 8,
  StartsWith = 9,
  EndsWith = 10,
  Contains = 11,
  In = 12,
  Add = 13,
  Subtract = 14,
  Multiply = 15,
  Divide = 16,
  Modulo = 17,
  Power = 18,
  RegexMatch = 19,  // =~
};
inline constexpr const char* kInfixOperatorTexts[] = {
    " OR ", " XOR ", " AND ", " = ", " <> ", " < ", " > ", " <= ", " >= ", " STARTS WITH ",
    " ENDS WITH ", " CONTAINS ", " IN ", "+", "-", "*", "/", "%", "^", " =~ ",
};

enum class PrefixOperator : uint8_t { Not = 0, Plus = 1, Minus = 2 };
inline constexpr const char* kPrefixOperatorTexts[] = {"NOT ", "+", "-"};

// -------------------------------------------------------------- expressions

// base [ index ]
struct ParsedIndexExpr {
  Box<ParsedExpr> index;
  Box<ParsedExpr> base;
  TokenSpan span, base_span, suffix_span;
};

// base [ lower .. upper ], either bound optional
struct ParsedSliceExpr {
  std::optional<Box<ParsedExpr>> lower;
  TokenSpan lower_span;  // meaningful when lower is set
  std::optional<Box<ParsedExpr>> upper;
  TokenSpan upper_span;  // meaningful when upper is set
  Box<ParsedExpr> base;
  TokenSpan span, base_span, suffix_span;
};

// base . key
struct ParsedPropertyLookup {
  SpannedName key;
  Box<ParsedExpr> base;
  TokenSpan span, base_span, suffix_span;
};

struct ParsedInfixOperation {
  Box<ParsedExpr> left;
  Box<ParsedExpr> right;
  TokenSpan span, operator_span, left_span, right_span;
  InfixOperator op = InfixOperator::Or;
};

struct ParsedPrefixOperation {
  Box<ParsedExpr> operand;
  TokenSpan span, operator_span, operand_span;
  PrefixOperator op = PrefixOperator::Not;
};

// operand IS [NOT] NULL
struct ParsedNullTest {
  Box<ParsedExpr> operand;
  TokenSpan span, test_span, operand_span;
  bool negated = false;
};

// operand :A :B
struct ParsedLabelTest {
  std::vector<SpannedName> labels;  // at least one
  Box<ParsedExpr> operand;
  TokenSpan span, labels_span, operand_span;
};

// An atom as an expression; its span is the atom's span.
struct ParsedAtomExpr {
  Box<ParsedAtom> atom;
};

struct ParsedExpr {
  std::variant<ParsedIndexExpr, ParsedSliceExpr, ParsedPropertyLookup, ParsedInfixOperation,
               ParsedPrefixOperation, ParsedNullTest, ParsedLabelTest, ParsedAtomExpr>
      node;
};
enum class ParsedExprKind : uint8_t {
  Index = 0,
  Slice,
  PropertyLookup,
  InfixOperation,
  PrefixOperation,
  NullTest,
  LabelTest,
  AtomExpr,
};

// ----------------------------------------------------------------- patterns

struct ParsedMapEntry {
  SpannedName key;
  ParsedExpr value;
};

// Node or relationship properties: a map literal or a parameter.
struct ParsedPropertiesMap {
  std::vector<ParsedMapEntry> entries;
  TokenSpan span;
};
struct ParsedPropertiesParam {
  SpannedName name;  // parameter name; span covers "$" and the name
};
struct ParsedProperties {
  std::variant<ParsedPropertiesMap, ParsedPropertiesParam> value;  // Map, Param
  TokenSpan span;
};

struct ParsedNodePattern {
  std::optional<SpannedName> variable;
  std::optional<std::vector<SpannedName>> labels;  // at least one when present
  std::optional<ParsedProperties> properties;
  TokenSpan span;
};

// 0 left ("<-[]-"), 1 right ("-[]->"), 2 undirected ("-[]-"), 3 both ("<-[]->").
enum class RelationshipDirection : uint8_t { Left = 0, Right = 1, Undirected = 2, Both = 3 };

struct ParsedRangeBound {
  int64_t value = 0;
  TokenSpan span;
};
// "*" lower? (".." upper?)?
struct ParsedRangeLiteral {
  std::optional<ParsedRangeBound> lower;
  bool has_dots = false;                  // ".." written
  std::optional<ParsedRangeBound> upper;  // only with has_dots
  TokenSpan span;
};

struct ParsedRelationshipDetail {
  std::optional<SpannedName> variable;
  std::optional<std::vector<SpannedName>> types;  // at least one when present
  std::optional<ParsedRangeLiteral> range;
  std::optional<ParsedProperties> properties;
  TokenSpan span;
};

struct ParsedRelationshipPattern {
  RelationshipDirection direction = RelationshipDirection::Undirected;
  std::optional<ParsedRelationshipDetail> detail;
  TokenSpan span;
};

struct ParsedPatternLink {
  ParsedRelationshipPattern relationship;
  ParsedNodePattern node;
};

struct ParsedPatternElement;
struct ParsedPatternChain {
  ParsedNodePattern first;
  std::vector<ParsedPatternLink> links;  // possibly empty
};
struct ParsedPatternElement {
  // Parenthesised "(" element ")", or a chain.
  std::variant<Box<ParsedPatternElement>, ParsedPatternChain> value;
  TokenSpan span;
};

// How a path pattern asks for its paths: every match, or only the
// shortest ones (shortestPath(...): one of them; allShortestPaths(...): all).
enum class ShortestKind : uint8_t { None = 0, One = 1, All = 2 };

// One path pattern: (name "=")? element, the element possibly inside
// shortestPath( ) or allShortestPaths( ).
struct ParsedPathPattern {
  std::optional<SpannedName> path_variable;
  ShortestKind shortest = ShortestKind::None;
  ParsedPatternElement element;
  TokenSpan span;
};

// A node followed by at least one link (pattern predicates, comprehensions).
struct ParsedRelationshipsPattern {
  ParsedNodePattern first;
  ParsedPatternLink first_link;
  std::vector<ParsedPatternLink> links;  // remaining links
  TokenSpan span;
};

// ------------------------------------------------------------------- atoms

struct DottedName {
  std::vector<SpannedName> namespace_parts;  // possibly empty
  SpannedName name;
  TokenSpan span;
  // Namespace parts and name joined with ".".
  std::string joined() const;
};

struct ParsedCaseAlternative {
  ParsedExpr when;
  ParsedExpr then;
};
// The subject and the ELSE expression are boxed, as the relationship
// patterns below are: every atom is as large as its largest alternative.
struct ParsedCaseExpression {
  std::optional<Box<ParsedExpr>> subject;
  std::vector<ParsedCaseAlternative> alternatives;  // at least one
  std::optional<Box<ParsedExpr>> else_expr;
};

// name IN list (WHERE condition)?
struct ParsedFilterExpression {
  SpannedName variable;
  Box<ParsedExpr> list;
  std::optional<Box<ParsedExpr>> condition;
};

struct ParsedListComprehension {
  ParsedFilterExpression filter;
  std::optional<Box<ParsedExpr>> projection;
};

// The relationship patterns of an atom are boxed: every atom (each constant
// of a literal list among them) is as large as its largest alternative.
struct ParsedPatternComprehension {
  std::optional<SpannedName> path_variable;
  Box<ParsedRelationshipsPattern> pattern;
  std::optional<Box<ParsedExpr>> where;
  Box<ParsedExpr> projection;
};

enum class QuantifierKind : uint8_t { All = 0, Any = 1, None = 2, Single = 3 };
struct ParsedQuantifier {
  QuantifierKind kind = QuantifierKind::All;
  ParsedFilterExpression filter;
};

struct ParsedFunctionInvocation {
  DottedName name;
  bool distinct = false;
  std::vector<ParsedExpr> arguments;
};

// EXISTS { query } or EXISTS { pattern (WHERE expr)? }
struct ParsedExistsQuery {
  Box<ParsedRegularQuery> query;
};
struct ParsedExistsPattern {
  std::vector<ParsedPathPattern> pattern;
  std::optional<Box<ParsedExpr>> where;
};
struct ParsedExistentialSubquery {
  std::variant<ParsedExistsQuery, ParsedExistsPattern> value;  // Query, Pattern
  TokenSpan span;  // from EXISTS to the closing "}"
};

// variable { .key, .*, name, key: value, ... }: a map of the variable's
// properties or entries, selected and computed.
enum class MapProjectionItemKind : uint8_t { Property = 0, AllProperties = 1, Variable = 2, Literal = 3 };
struct ParsedMapProjectionItem {
  MapProjectionItemKind kind = MapProjectionItemKind::Property;
  SpannedName name;                      // the key or the variable; "*" for .*
  std::optional<Box<ParsedExpr>> value;  // Literal only
};
struct ParsedMapProjection {
  SpannedName variable;
  std::vector<ParsedMapProjectionItem> items;  // possibly empty
};

// reduce(accumulator = init, variable IN list | step)
struct ParsedReduce {
  SpannedName accumulator;
  Box<ParsedExpr> init;
  SpannedName variable;
  Box<ParsedExpr> list;
  Box<ParsedExpr> step;
};

// COUNT { pattern (WHERE expr)? } or COUNT { query }, as EXISTS takes them.
struct ParsedCountSubquery {
  std::variant<ParsedExistsQuery, ParsedExistsPattern> value;  // Query, Pattern
  TokenSpan span;  // from COUNT to the closing "}"
};

// Atom alternatives. Every one but Parenthesized carries the atom's span
// (in ParsedAtom::span); for Parenthesized the span is the inner expression's.
struct AtomLiteral {
  Literal value;
};
struct AtomListLiteral {
  std::vector<ParsedExpr> items;
};
struct AtomMapLiteral {
  std::vector<ParsedMapEntry> entries;  // text order, duplicates kept
};
struct AtomParameter {
  std::string name;
};
struct AtomCountStar {};
struct AtomPatternPredicate {
  Box<ParsedRelationshipsPattern> pattern;
};
struct AtomParenthesized {
  Box<ParsedExpr> expr;
  TokenSpan inner_span;  // expr_span(*expr), kept so spans need no descent
};
struct AtomVariable {
  SpannedName name;
};

struct ParsedAtom {
  std::variant<AtomLiteral, AtomListLiteral, AtomMapLiteral, AtomParameter, ParsedCaseExpression,
               AtomCountStar, ParsedListComprehension, ParsedPatternComprehension,
               ParsedQuantifier, AtomPatternPredicate, AtomParenthesized,
               ParsedFunctionInvocation, ParsedExistentialSubquery, AtomVariable,
               ParsedMapProjection, ParsedReduce, ParsedCountSubquery>
      value;
  // The atom's tokens (for Parenthesized: including the parentheses, though
  // atom_span gives the inner expression's span, as spans are combined).
  TokenSpan span;
};
enum class ParsedAtomKind : uint8_t {
  Literal = 0,
  ListLiteral,
  MapLiteral,
  Parameter,
  CaseExpression,
  CountStar,
  ListComprehension,
  PatternComprehension,
  Quantifier,
  PatternPredicate,
  Parenthesized,
  FunctionInvocation,
  ExistentialSubquery,
  Variable,
  MapProjection,
  Reduce,
  CountSubquery,
};

// atom followed by one or more ".key" lookups (SET and REMOVE targets).
struct ParsedPropertyExpression {
  ParsedAtom atom;
  std::vector<SpannedName> keys;  // at least one
  TokenSpan span;
};

// ----------------------------------------------------------------- clauses

struct YieldItem {
  SpannedName field;
  std::optional<SpannedName> alias;
};

struct ParsedProcedureInvocation {
  DottedName name;
  bool is_explicit = true;          // Explicit: with an argument list
  std::vector<ParsedExpr> arguments;  // Explicit only
  TokenSpan span;
};

struct ParsedInQueryYield {
  std::vector<YieldItem> items;  // at least one
  std::optional<ParsedExpr> where;
};

struct ParsedMatch {
  bool optional = false;
  std::vector<ParsedPathPattern> pattern;
  std::optional<ParsedExpr> where;
  TokenSpan span;
};
struct ParsedUnwind {
  ParsedExpr list;
  SpannedName variable;
  TokenSpan span;
};
struct ParsedInQueryCall {
  ParsedProcedureInvocation procedure;  // always explicit
  std::optional<ParsedInQueryYield> yield;
  TokenSpan span;
};
// CALL { query }: a subquery run for every incoming row.
struct ParsedCallSubquery {
  Box<ParsedRegularQuery> query;
  TokenSpan span;  // from CALL to the closing "}"
};
struct ParsedReadingClause {
  std::variant<ParsedMatch, ParsedUnwind, ParsedInQueryCall, ParsedCallSubquery> value;
};

struct ParsedSetProperty {
  ParsedPropertyExpression target;
  ParsedExpr value;
};
struct ParsedSetVariable {
  SpannedName variable;
  ParsedExpr value;
};
struct ParsedMergeProperties {
  SpannedName variable;
  ParsedExpr value;
};
struct ParsedSetLabels {
  SpannedName variable;
  std::vector<SpannedName> labels;  // at least one
};
struct ParsedSetItem {
  std::variant<ParsedSetProperty, ParsedSetVariable, ParsedMergeProperties, ParsedSetLabels> value;
  TokenSpan span;
};

struct ParsedRemoveLabels {
  SpannedName variable;
  std::vector<SpannedName> labels;
};
struct ParsedRemoveItem {
  std::variant<ParsedRemoveLabels, ParsedPropertyExpression> value;  // RemoveLabels, RemoveProperty
  TokenSpan span;
};

enum class MergeTrigger : uint8_t { OnMatch = 0, OnCreate = 1 };
struct ParsedMergeAction {
  MergeTrigger trigger = MergeTrigger::OnMatch;
  std::vector<ParsedSetItem> items;
};

struct ParsedCreate {
  std::vector<ParsedPathPattern> pattern;
  TokenSpan span;
};
struct ParsedMerge {
  ParsedPathPattern part;
  std::vector<ParsedMergeAction> actions;
  TokenSpan span;
};
struct ParsedDelete {
  bool detach = false;
  std::vector<ParsedExpr> expressions;
  TokenSpan span;
};
struct ParsedSet {
  std::vector<ParsedSetItem> items;
  TokenSpan span;
};
struct ParsedRemove {
  std::vector<ParsedRemoveItem> items;
  TokenSpan span;
};
struct ParsedUpdatingClause;
// FOREACH (variable IN list | updating clauses)
struct ParsedForeach {
  SpannedName variable;
  Box<ParsedExpr> list;
  Box<std::vector<ParsedUpdatingClause>> body;  // at least one
  TokenSpan span;  // from FOREACH to the closing ")"
};
// CALL { } may also follow updating clauses (its own writes, or reads of
// what they wrote).
struct ParsedUpdatingClause {
  std::variant<ParsedCreate, ParsedMerge, ParsedDelete, ParsedSet, ParsedRemove, ParsedForeach,
               ParsedCallSubquery>
      value;
};

// -------------------------------------------------------------- projections

// 0 ASC/ASCENDING, 1 DESC/DESCENDING, 2 not given.
enum class SortDirection : uint8_t { Ascending = 0, Descending = 1, NotGiven = 2 };

struct ParsedProjectionItem {
  ParsedExpr expr;
  std::optional<SpannedName> alias;
  TokenSpan span;  // the expression (and alias when present)
};
struct ParsedSortItem {
  ParsedExpr expr;
  SortDirection direction = SortDirection::NotGiven;
};
// What follows RETURN and WITH.
struct ParsedProjection {
  bool distinct = false;
  std::vector<ParsedProjectionItem> items;  // possibly empty when star
  bool star = false;
  std::optional<std::vector<ParsedSortItem>> order;  // at least one when present
  std::optional<ParsedExpr> skip;
  std::optional<ParsedExpr> limit;
  TokenSpan span;
};

// ------------------------------------------------------------- query bodies

struct ParsedWithClause {
  ParsedProjection projection;
  std::optional<ParsedExpr> where;
  TokenSpan span;
};
struct ParsedQueryPart {
  std::vector<ParsedReadingClause> reading;
  std::vector<ParsedUpdatingClause> updating;
  ParsedWithClause with;
};
struct ParsedSinglePartQuery {
  std::vector<ParsedReadingClause> reading;
  std::vector<ParsedUpdatingClause> updating;
  std::optional<ParsedProjection> return_body;
  TokenSpan return_span;  // the RETURN keyword and its body, when present
};
struct ParsedMultiPartQuery {
  std::vector<ParsedQueryPart> parts;  // at least one
  ParsedSinglePartQuery final_part;
};
struct ParsedSingleQuery {
  std::variant<ParsedMultiPartQuery, ParsedSinglePartQuery> value;
  TokenSpan span;
};
struct ParsedUnionPart {
  bool all = false;
  ParsedSingleQuery query;
  TokenSpan span;  // from UNION to the end of the query
};
struct ParsedRegularQuery {
  ParsedSingleQuery first;
  std::vector<ParsedUnionPart> unions;
  TokenSpan span;
};

// YIELD part of a standalone call.
struct YieldSpecNone {};
struct YieldSpecStar {};
struct YieldSpecItems {
  std::vector<YieldItem> items;  // at least one
  std::optional<ParsedExpr> where;
};
using YieldSpec = std::variant<YieldSpecNone, YieldSpecStar, YieldSpecItems>;

struct ParsedStandaloneCall {
  ParsedProcedureInvocation procedure;
  YieldSpec yield;
  TokenSpan span;
};

struct ParsedQuery {
  std::variant<ParsedRegularQuery, ParsedStandaloneCall> value;  // Regular, StandaloneCall
  TokenSpan span;
};

// ----------------------------------------------------------- property types

enum class PropertyTypeAtomKind : uint8_t {
  Nothing = 0,
  Null,
  Boolean,
  Varchar,
  String,
  Integer,
  SignedInteger,
  Float,
  Date,
  LocalTime,
  LocalDateTime,
  ZonedTime,
  ZonedDateTime,
  TimeWithTimeZone,
  TimeWithoutTimeZone,
  TimestampWithTimeZone,
  TimestampWithoutTimeZone,
  Duration,
  Point,
  Node,
  Vertex,
  Relationship,
  Edge,
  Map,
  List,
  Path,
  Paths,
  PropertyValue,
  AnyNode,
  AnyVertex,
  AnyRelationship,
  AnyEdge,
  AnyMap,
  AnyPropertyValue,
  AnyValue,
  Any,
};
static_assert(static_cast<int>(PropertyTypeAtomKind::Any) == 35);

// The inner type is set for List (always), AnyValue and Any (when written).
struct PropertyTypeAtom {
  PropertyTypeAtomKind kind = PropertyTypeAtomKind::Nothing;
  std::optional<Box<PropertyType>> inner;
};
struct PropertyTypePart {
  PropertyTypeAtom atom;
  bool not_null = false;
  std::vector<bool> list_suffixes;  // one not-null flag per LIST/ARRAY suffix
};
// A non-empty union of parts.
struct PropertyType {
  std::vector<PropertyTypePart> parts;
};

// ----------------------------------------------------------------- commands

struct NameOrParameterName {
  std::string text;
};
struct NameOrParameterParam {
  std::string name;
  TokenSpan span;
};
struct NameOrParameter {
  std::variant<NameOrParameterName, NameOrParameterParam> value;  // Name, Parameter
  TokenSpan span;
};

struct CommandNodePattern {
  SpannedName variable;
  SpannedName label;
};
struct CommandRelPattern {
  SpannedName variable;
  SpannedName rel_type;
  RelationshipDirection direction = RelationshipDirection::Undirected;
};
struct CommandPattern {
  std::variant<CommandNodePattern, CommandRelPattern> value;  // Node, Relationship
  TokenSpan span;
};

struct IndexPattern {
  SpannedName variable;
  std::vector<SpannedName> names;  // labels or types; empty when no ":"
  bool is_relationship = false;
  TokenSpan span;
};

struct PropertyRef {
  SpannedName variable;
  SpannedName key;  // "*" allowed in FULLTEXT/VECTOR lists
};

struct OptionEntry;
struct OptionValue {
  // String, Integer, Boolean, Map (tags 0..3)
  std::variant<std::string, int64_t, bool, std::vector<OptionEntry>> value;
  TokenSpan span;
};
struct OptionEntry {
  SpannedName key;
  OptionValue value;
};

enum class ConstraintEntity : uint8_t { Node = 0, Relationship = 1, NotWritten = 2 };
struct ConstraintNotNull {};
struct ConstraintUnique {
  ConstraintEntity entity = ConstraintEntity::NotWritten;
};
struct ConstraintKey {
  ConstraintEntity entity = ConstraintEntity::NotWritten;
};
struct ConstraintType {
  PropertyType type;
};
struct ConstraintKind {
  std::variant<ConstraintNotNull, ConstraintUnique, ConstraintKey, ConstraintType> value;
};

struct ConstraintBodyC25 {
  std::vector<PropertyRef> properties;
  ConstraintKind kind;
};
struct DalqConstraintPair {
  SpannedName property;
  PropertyType type;
};
struct ConstraintBodyDalq {
  std::vector<DalqConstraintPair> pairs;  // at least one
};
struct ConstraintBody {
  std::variant<ConstraintBodyC25, ConstraintBodyDalq> value;  // C25Style, DalqStyle
};

struct CmdCreateIndex {
  std::optional<NameOrParameter> name;
  bool if_not_exists = false;
  CommandPattern pattern;
  std::vector<PropertyRef> properties;
  bool or_replace = false;
};
struct CmdCreateFulltextIndex {
  std::optional<NameOrParameter> name;
  bool if_not_exists = false;
  IndexPattern pattern;
  std::vector<PropertyRef> properties;
  bool or_replace = false;
};
struct CmdCreateVectorIndex {
  std::optional<NameOrParameter> name;
  bool if_not_exists = false;
  IndexPattern pattern;
  std::vector<PropertyRef> properties;
  std::optional<std::vector<OptionEntry>> options;
  bool or_replace = false;
};
struct CmdCreateConstraint {
  std::optional<NameOrParameter> name;
  bool if_not_exists = false;
  CommandPattern pattern;
  ConstraintBody body;
  bool or_replace = false;
};
enum class DropKind : uint8_t { Index = 0, Constraint = 1 };
struct CmdDrop {
  DropKind kind = DropKind::Index;
  NameOrParameter name;
  bool if_exists = false;
};
struct ShowYield {
  bool all = false;              // YIELD *
  std::vector<YieldItem> items;  // when not all: at least one
  std::optional<ParsedExpr> where;
};
struct CmdShowGraphShape {
  std::optional<ShowYield> yield;
  std::optional<ParsedProjection> return_body;
};
struct CmdMigrateDatabase {};
struct CmdVacuumDatabase {};

struct ParsedCommand {
  std::variant<CmdCreateIndex, CmdCreateFulltextIndex, CmdCreateVectorIndex, CmdCreateConstraint,
               CmdDrop, CmdShowGraphShape, CmdMigrateDatabase, CmdVacuumDatabase>
      value;
  TokenSpan span;
};

// --------------------------------------------------------------- statements

enum class PragmaArgumentKind : uint8_t { Identifier = 0, Integer = 1, String = 2 };
struct PragmaArgument {
  PragmaArgumentKind kind = PragmaArgumentKind::Identifier;
  std::string text;   // Identifier, String
  int64_t integer = 0;  // Integer
  TokenSpan span;     // the value token
};

struct StmtQuery {
  ParsedQuery query;
};
struct StmtPragma {
  std::optional<PragmaArgument> argument;
  std::string name;  // namespace parts and name joined with "."
  TokenSpan name_span;
};
struct StmtExplain {
  ParsedQuery query;
  bool analyze = false;
};
struct StmtAnalyze {};
struct StmtCommand {
  ParsedCommand command;
};

struct ParsedStatement {
  std::variant<StmtQuery, StmtPragma, StmtExplain, StmtAnalyze, StmtCommand> value;
  TokenSpan span;
};

// ----------------------------------------------------------- order checks

namespace parse_tree_detail {
template <class V, std::size_t I, class T>
inline constexpr bool alt_is = std::is_same_v<std::variant_alternative_t<I, V>, T>;
}  // namespace parse_tree_detail

static_assert(parse_tree_detail::alt_is<decltype(ParsedExpr::node), 0, ParsedIndexExpr>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedExpr::node), 3, ParsedInfixOperation>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedExpr::node), 7, ParsedAtomExpr>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedAtom::value), 0, AtomLiteral>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedAtom::value), 5, AtomCountStar>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedAtom::value), 10, AtomParenthesized>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedAtom::value), 13, AtomVariable>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedAtom::value), 16, ParsedCountSubquery>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedStatement::value), 4, StmtCommand>);
static_assert(parse_tree_detail::alt_is<decltype(ParsedCommand::value), 7, CmdVacuumDatabase>);
static_assert(parse_tree_detail::alt_is<decltype(OptionValue::value), 2, bool>);

// ------------------------------------------------------------ span helpers

// Token span of an expression / atom (smaller start, larger end of parts).
TokenSpan expr_span(const ParsedExpr& e);
TokenSpan atom_span(const ParsedAtom& a);

}  // namespace dalq
