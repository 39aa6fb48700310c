/*
 * Turns the front end's numeric codes into the texts used in names and reports, and turns an
 * upper-case word back into its keyword id. The tables are plain arrays read by position, so an
 * entry's place has to follow the matching enum or code range. Simple accessors hand out views of
 * string literals, which stay valid for the whole run, while the two that compose a text return a
 * string. Keyword lookup goes the other way, through a hash index over the same keyword table that
 * is built on the first call. Label and fault codes put several tables into one number range and
 * are split by subtracting an offset.
 */
#include "ql/token.h"

#include <algorithm>
#include <iterator>

#include "ql/front_end_fault.h"

namespace dalq {

namespace {

// Position is the keyword id: "ALLSHORTESTPATHS" is entry 7 and "ALL" is entry 8, as in the enum.
// Texts must be upper case and distinct, because keyword_lookup compares them exactly and stops at
// the first match, so a repeated text would leave the later id unreachable.
constexpr std::string_view kKeywordTexts[] = {
    "ACCESS",
    "ACTIVE",
    "ADD",
    "ADMIN",
    "ADMINISTRATOR",
    "ALIAS",
    "ALIASES",
    "ALLSHORTESTPATHS",
    "ALL",
    "ALTER",
    "AND",
    "ANY",
    "ARRAY",
    "AS",
    "ASC",
    "ASCENDING",
    "ASSIGN",
    "AT",
    "AUTH",
    "BINDINGS",
    "BOOL",
    "BOOLEAN",
    "BOOSTED",
    "BOTH",
    "BREAK",
    "BUILT",
    "BY",
    "CALL",
    "CASCADE",
    "CASE",
    "CHANGE",
    "CIDR",
    "COLLECT",
    "COMMAND",
    "COMMANDS",
    "COMPOSITE",
    "CONCURRENT",
    "CONSTRAINT",
    "CONSTRAINTS",
    "CONTAINS",
    "COPY",
    "CONTINUE",
    "COUNT",
    "CREATE",
    "CSV",
    "CURRENT",
    "DATA",
    "DATABASE",
    "DATABASES",
    "DATE",
    "DATETIME",
    "DBMS",
    "DEALLOCATE",
    "DEFAULT",
    "DEFINED",
    "DELETE",
    "DENY",
    "DESC",
    "DESCENDING",
    "DESTROY",
    "DETACH",
    "DIFFERENT",
    "DISTINCT",
    "DRIVER",
    "DROP",
    "DO",
    "DRYRUN",
    "DUMP",
    "DURATION",
    "EACH",
    "EDGE",
    "ENABLE",
    "ELEMENT",
    "ELEMENTS",
    "ELSE",
    "ENCRYPTED",
    "END",
    "ENDS",
    "EXECUTABLE",
    "EXECUTE",
    "EXIST",
    "EXISTENCE",
    "EXISTS",
    "ERROR",
    "FAIL",
    "FALSE",
    "FIELDTERMINATOR",
    "FINISH",
    "FLOAT",
    "FOR",
    "FOREACH",
    "FROM",
    "FULLTEXT",
    "FUNCTION",
    "FUNCTIONS",
    "GRANT",
    "GRAPH",
    "GRAPHS",
    "GROUP",
    "GROUPS",
    "HEADERS",
    "HOME",
    "ID",
    "IF",
    "IMPERSONATE",
    "IMMUTABLE",
    "IN",
    "INDEX",
    "INDEXES",
    "INF",
    "INFINITY",
    "INSERT",
    "INT",
    "INTEGER",
    "IS",
    "JOIN",
    "KEY",
    "LABEL",
    "LABELS",
    "LEADING",
    "LIMIT",
    "LIST",
    "LOAD",
    "LOCAL",
    "LOOKUP",
    "MANAGEMENT",
    "MAP",
    "MANDATORY",
    "MATCH",
    "MERGE",
    "NAME",
    "NAMES",
    "NAN",
    "NFC",
    "NFKC",
    "NFKD",
    "NEW",
    "NODE",
    "NODETACH",
    "NODES",
    "NONE",
    "NORMALIZE",
    "NORMALIZED",
    "NOT",
    "NOTHING",
    "NOWAIT",
    "NULL",
    "OF",
    "OFFSET",
    "ON",
    "ONLY",
    "OPTIONAL",
    "OPTIONS",
    "OPTION",
    "OR",
    "ORDER",
    "PASSWORD",
    "PASSWORDS",
    "PATH",
    "PATHS",
    "PLAINTEXT",
    "POINT",
    "POPULATED",
    "PRIMARY",
    "PRIMARIES",
    "PRIVILEGE",
    "PRIVILEGES",
    "PROCEDURE",
    "PROCEDURES",
    "PROPERTIES",
    "PROPERTY",
    "PROVIDER",
    "PROVIDERS",
    "RANGE",
    "READ",
    "REALLOCATE",
    "REDUCE",
    "RENAME",
    "REL",
    "RELATIONSHIP",
    "RELATIONSHIPS",
    "REMOVE",
    "REPEATABLE",
    "REPLACE",
    "REPORT",
    "REQUIRE",
    "REQUIRED",
    "RESTRICT",
    "RETURN",
    "REVOKE",
    "ROLE",
    "ROLES",
    "ROW",
    "ROWS",
    "SCALAR",
    "SCAN",
    "SEC",
    "SECOND",
    "SECONDARY",
    "SECONDARIES",
    "SECONDS",
    "SEEK",
    "SERVER",
    "SERVERS",
    "SET",
    "SETTING",
    "SETTINGS",
    "SHORTESTPATH",
    "SHORTEST",
    "SHOW",
    "SIGNED",
    "SINGLE",
    "SKIP",
    "START",
    "STARTS",
    "STATUS",
    "STOP",
    "STRING",
    "SUPPORTED",
    "SUSPEND",
    "TARGET",
    "TERMINATE",
    "TEXT",
    "THEN",
    "TIME",
    "TIMESTAMP",
    "TIMEZONE",
    "TO",
    "TOPOLOGY",
    "TRAILING",
    "TRANSACTION",
    "TRANSACTIONS",
    "TRAVERSE",
    "TRIM",
    "TRUE",
    "TYPE",
    "TYPED",
    "TYPES",
    "UNION",
    "UNIQUE",
    "UNIQUENESS",
    "UNWIND",
    "URL",
    "USE",
    "USER",
    "USERS",
    "USING",
    "VALUE",
    "VARCHAR",
    "VECTOR",
    "VERTEX",
    "WAIT",
    "WHEN",
    "WHERE",
    "WITH",
    "WITHOUT",
    "WRITE",
    "XOR",
    "YIELD",
    "ZONE",
    "ZONED"
};
// Catches a missing or extra entry at compile time, but not two swapped ones; the order has to be
// compared with the enum by hand.
static_assert(sizeof(kKeywordTexts) / sizeof(kKeywordTexts[0]) == kKeywordCount);

// Indexed by PunctKind. These are the enumerator spellings, which token_kind_text puts between
// parentheses, so a closing parenthesis prints as RParen there.
constexpr std::string_view kPunctNames[] = {
    "LessThanGreaterThan",
    "LessThanEqual",
    "LessThan",
    "GreaterThanEqual",
    "GreaterThan",
    "EqualTilde",
    "Tilde",
    "Equal",
    "PlusEqual",
    "Plus",
    "Minus",
    "Asterisk",
    "Slash",
    "Caret",
    "Percent",
    "Exclamation",
    "Ampersand",
    "Question",
    "Bar",
    "BarBar",
    "BarColon",
    "Dot",
    "Comma",
    "Colon",
    "ColonColon",
    "SemiColon",
    "Dollar",
    "LParen",
    "RParen",
    "LBracket",
    "RBracket",
    "LCurly",
    "RCurly",
    "ArrowHeadLeft",
    "ArrowHeadRight",
    "ArrowLine",
};
// Same order as kPunctNames, but the texts are not unique: "<" is entry 2 (LessThan) and entry 33
// (ArrowHeadLeft), and ">" and "-" are doubled likewise. A text therefore cannot be mapped back to
// one kind.
constexpr std::string_view kPunctTexts[] = {
    "<>",
    "<=",
    "<",
    ">=",
    ">",
    "=~",
    "~",
    "=",
    "+=",
    "+",
    "-",
    "*",
    "/",
    "^",
    "%",
    "!",
    "&",
    "?",
    "|",
    "||",
    "|:",
    ".",
    ",",
    ":",
    "::",
    ";",
    "$",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    "<",
    ">",
    "-",
};
// Indexed by GrammarRule, from "Query" at 0 to "Statement" at 90. A new rule needs its name at the
// same position here and a raised kGrammarRuleCount, because grammar_rule_name checks its index
// against that count.
constexpr std::string_view kRuleNames[] = {
    "Query",
    "RegularQuery",
    "SingleQuery",
    "MultiPartQuery",
    "Union",
    "StandaloneCall",
    "Pattern",
    "PatternPart",
    "PatternElement",
    "Create",
    "Merge",
    "Delete",
    "Set",
    "Remove",
    "RemoveItem",
    "Match",
    "Unwind",
    "InQueryCall",
    "Return",
    "SinglePartQuery",
    "ExistentialSubquery",
    "With",
    "Where",
    "UpdatingClause",
    "PropertyExpression",
    "ReadingClause",
    "ExplicitProcedureInvocation",
    "ImplicitProcedureInvocation",
    "YieldItems",
    "YieldItem",
    "ProjectionBody",
    "Limit",
    "Skip",
    "SortItem",
    "Order",
    "ProjectionItems",
    "ProjectionItem",
    "AcyclicLiteral",
    "ListLiteral",
    "MapLiteral",
    "CaseAlternative",
    "CaseExpression",
    "FunctionInvocation",
    "Quantifier",
    "IdInColl",
    "FilterExpression",
    "ListComprehension",
    "PatternComprehension",
    "RelationshipsPattern",
    "PatternElementChain",
    "RelationshipPattern",
    "RelationshipDetail",
    "RelationshipTypes",
    "RangeLiteral",
    "NodePattern",
    "Properties",
    "CountStar",
    "Atom",
    "FunctionName",
    "Variable",
    "PropertyLookup",
    "NodeLabel",
    "NodeLabels",
    "SymbolicNameOrStringParameter",
    "CommandNodePattern",
    "CommandRelPattern",
    "CommandNodeOrRelationshipPattern",
    "PropertyList",
    "TypeAtomAny",
    "TypeAtom",
    "TypePart",
    "Type",
    "TypeListSuffix",
    "TypeNullability",
    "CreateConstraintBody",
    "CreateConstraintBodyC25Style",
    "CreateConstraintBodyDalqStyle",
    "DropConstraint",
    "DropIndex",
    "CreateConstraint",
    "CreateIndex",
    "CreateVectorIndexOptions",
    "CreateIndexOrConstraintPreamble",
    "DropCommand",
    "CreateCommand",
    "ShowCommand",
    "Command",
    "Pragma",
    "PragmaArg",
    "Explain",
    "Statement",
};
// Enumerator spellings by SyntaxKind. The array after it holds the user's wording for the same
// positions, so both are extended together.
constexpr std::string_view kSyntaxKindNames[] = {
    "StatementSeparation",
    "Statement",
    "DalqExtPragma",
    "DalqExtExplain",
    "DalqExtAnalyze",
    "CommandCreateIndex",
    "CommandCreateConstraint",
    "CommandDropIndex",
    "CommandDropConstraint",
    "StandaloneCall",
    "RegularQuery",
    "SingleQuery",
    "MatchClause",
    "UnwindClause",
    "CallClause",
    "CreateClause",
    "SetClause",
    "MergeClause",
    "DeleteClause",
    "RemoveClause",
    "WithClause",
    "ReturnClause",
    "Projection",
    "GraphMatchPattern",
    "ExplicitProcedureInvocation",
    "Atom",
    "ListLiteral",
    "MapLiteral",
    "FunctionInvocation",
    "CaseExpression",
    "WherePredicate",
    "PatternComprehension",
    "ListComprehension",
    "NodePattern",
    "RelationshipPattern",
    "QuantifiedFilterExpression",
    "GraphPattern",
    "CountStar",
    "Expression",
    "PropertyExpression",
    "InfixOperation",
    "PrefixOperation",
    "ExistentialSubquery",
};
// Some kinds share a wording: RegularQuery (10) and SingleQuery (11) both read "query", Atom (25)
// and Expression (38) both read "expression". Where kinds must be told apart, use
// syntax_kind_name.
constexpr std::string_view kSyntaxKindTexts[] = {
    "the statements",
    "statement",
    "PRAGMA",
    "EXPLAIN",
    "ANALYZE",
    "CREATE INDEX",
    "CREATE CONSTRAINT",
    "DROP INDEX",
    "DROP CONSTRAINT",
    "CALL",
    "query",
    "query",
    "MATCH clause",
    "UNWIND clause",
    "CALL clause",
    "CREATE clause",
    "SET clause",
    "MERGE clause",
    "DELETE clause",
    "REMOVE clause",
    "WITH clause",
    "RETURN clause",
    "RETURN or WITH items",
    "MATCH pattern",
    "procedure call",
    "expression",
    "list",
    "map",
    "function call",
    "CASE expression",
    "WHERE",
    "pattern comprehension",
    "list comprehension",
    "node pattern",
    "relationship pattern",
    "all(), any(), none() or single()",
    "pattern",
    "count(*)",
    "expression",
    "property",
    "operator",
    "operator",
    "EXISTS subquery",
};
static_assert(std::size(kSyntaxKindTexts) == kSyntaxKindCount);
// Read by pseudo_parser_error_name and, for fault codes 0 to 9, by front_end_fault_name. Both have
// the bound 10 written out, so a new entry means changing both and moving the fault codes that
// follow.
constexpr std::string_view kPseudoNames[] = {
    "CallClauseShouldHaveBeenCoveredByStandaloneCall",
    "ParserWasExpectedToReturnAnErrorButDidNot",
    "ExpectedAtLeastOneQueryClause",
    "IndexOutOfBounds",
    "ImpliesCompliantParserFailedOnEmptyInput",
    "EmptyCaseShouldHaveBeenCoveredByParentParser",
    "UnreachableSuccessorErrorToUncontainedError",
    "PatternIsOnlyExpectedToBeNoneInEmbeddedLinkCase",
    "FirstLinkFailedToParse",
    "Unreachable",
};

// Entry i is the text of label code 36 + i, so the 56 entries cover codes 36 to 91: code 39 is
// entry 3, "ORDER BY". An insertion in the middle would renumber the labels after it.
constexpr std::string_view kLabelTexts[] = {
    "Query Clause",
    "ALL | ANY | NONE | SINGLE",
    "FOR",
    "ORDER BY",
    "ORDER BY Clause",
    "Relationship Pattern",
    "MATCH or CREATE",
    "Infix Operator",
    "STARTS WITH",
    "ENDS WITH",
    "IS NOT",
    "UNION ALL",
    "Integer",
    "Function Argument",
    "Function Arguments",
    "Function Name",
    "Expression",
    "Key",
    "Value",
    "Variable Name",
    "Predicate Expression",
    "Patterns",
    "MATCH Pattern",
    "Variable Name or Node Labels or Properties",
    "Node Labels or Properties",
    "Label",
    "Projection",
    "Projection Item",
    "Projection Item or *",
    "Node Pattern",
    "Identifier",
    "Procedure Call",
    "Variable or Property (e.g. 'foo' or 'foo.bar')",
    "NULL or NOT NULL",
    "Query",
    "Range",
    "Properties",
    "Labels",
    "Standalone Call",
    "MATCH Clause",
    "UNWIND Clause",
    "CALL Clause",
    "CREATE Clause",
    "MERGE Clause",
    "WHERE Clause",
    "SET Clause",
    "DELETE Clause",
    "REMOVE Clause",
    "WITH Clause",
    "RETURN Clause",
    "WHERE Predicate",
    "YIELD *",
    "YIELD Items",
    "SKIP Clause",
    "LIMIT Clause",
    "Not Implemented Yet",
};

// Indexed by TokenKindTag; token_kind_text uses the tag directly as the index, so a new tag must
// get its name here at the same position.
constexpr std::string_view kTokenKindNames[] = {
    "Punct", "GroupEndDelimiter", "SymbolicNameString", "Parameter", "Quantifier",
    "Dash", "ArrowHeadLeft", "ArrowHeadRight", "EmptyNodePattern", "TypeAtomLeaf",
    "TypeAtomAnyLeaf", "IfNotExists", "IfExists", "OrReplace", "IdentAsKeyword",
    "PragmaValue",
};

// Entry i names fault code 10 + i, since codes 0 to 9 belong to kPseudoNames: code 13 is entry 3,
// "LexingFailure".
constexpr std::string_view kFaultNames[] = {
    "RealRegularDecimalParseError", "RealExponentDecimalParseError", "LineColCursorError",
    "LexingFailure", "CreateIndexEmptyPropertyList", "CreateIndexEmptyTypeUnion",
    "SpanHadNegativeLength", "SpanHadNonPositiveLength", "SpanOutOfBoundsOfSourceSpanLut",
    "SourceSpanHadNonPositiveLength", "SourceSpanOutOfBoundsOfSource", "EmptySourceSpanLut",
    "PunctGroupIdOverflow", "PunctGroupDelimiterInfoMissing", "UncaughtPseudoParserError",
    "FailedToMapPunctToGroupEndDelimiter", "SyntaxErrorRecoveryError",
    "ParserExpectedAtLeastOneItemInCollectedRepetition", "ParserFailedWithEmptyErrorList",
    "GroupTokenLookupFailed", "TokenSpanLookupFailed", "SourceSpanUnionOfNonEmptySliceWasNone",
    "TestingErrorOccuredDuringNormalOperation", "NegativeParserFailed",
    "PrecedingNegativeParserDidNotReturnAnError", "PrecedingPositiveParserDidNotFail",
    "EncounteredInvalidGroupDuringParsing",
};

// Keyword ids by text in an open-addressed table, built once, for the
// post-pass lookup: one hash of the word and, nearly always, one compare.
constexpr std::size_t kKeywordSlots = 1024;  // a power of two, about 4x the keywords
// Keeps the table at most half full, which guarantees the empty slot that ends an unsuccessful
// probe in keyword_lookup.
static_assert(kKeywordSlots >= 2 * kKeywordCount);

// 32-bit FNV-1a: a byte is XORed in before the multiplication, and unsigned overflow simply wraps.
// Building and lookup must share this function, or a keyword would be sought in the wrong slot.
uint32_t keyword_hash(std::string_view t) {
  uint32_t h = 2166136261u;
  // The cast keeps a byte above 0x7F from being sign-extended, so the hash does not depend on
  // whether char is signed.
  for (char c : t) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Linear probing from a text's hash to its keyword id. Slots hold ids and not texts, so a
// candidate still has to be compared with kKeywordTexts. Nothing is removed after construction,
// which keeps the probe chains unbroken.
struct KeywordIndex {
  // Cannot be mistaken for an id, as ids run from 0 to 260.
  static constexpr uint16_t kEmpty = 0xFFFF;
  std::array<uint16_t, kKeywordSlots> slots;
  KeywordIndex() {
    // Must come before the insertions: the array starts without defined values, and the probe loop
    // knows a free slot only by kEmpty.
    slots.fill(kEmpty);
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
      // The mask works as a modulo because the slot count is a power of two. On a collision the
      // next slot is tried, and slot 1023 continues at (1023 + 1) & 1023 = 0.
      std::size_t at = keyword_hash(kKeywordTexts[i]) & (kKeywordSlots - 1);
      while (slots[at] != kEmpty) at = (at + 1) & (kKeywordSlots - 1);
      slots[at] = static_cast<uint16_t>(i);
    }
  }
};

}  // namespace

// An id past the table gives an empty view; Zoned = 260 is the last one with a text.
std::string_view keyword_text(Keyword k) {
  auto i = static_cast<std::size_t>(k);
  return i < kKeywordCount ? kKeywordTexts[i] : std::string_view{};
}

// Matching is exact: "MATCH" gives Keyword::Match, while "match" is not found. The probe starts
// and steps just as the insertion did, so it passes the slot where the word would be.
std::optional<Keyword> keyword_lookup(std::string_view upper) {
  // Built once; the language makes concurrent first calls wait for a single initialization, and
  // later calls only read it.
  static const KeywordIndex index;
  for (std::size_t at = keyword_hash(upper) & (kKeywordSlots - 1);; at = (at + 1) & (kKeywordSlots - 1)) {
    const uint16_t id = index.slots[at];
    // An empty slot proves absence, because insertion would have taken it before going further.
    // This is the only exit for a word that is not a keyword.
    if (id == KeywordIndex::kEmpty) return std::nullopt;
    // Different words can land in the same slot, so only equal text counts as a hit.
    if (kKeywordTexts[id] == upper) return static_cast<Keyword>(id);
  }
}

std::string_view punct_kind_name(PunctKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kPunctCount ? kPunctNames[i] : std::string_view{};
}

// Sees only the kind, so an arrow head written with another character still shows as "<" or ">";
// punct_debug_text prints the code point.
std::string_view punct_text(PunctKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kPunctCount ? kPunctTexts[i] : std::string_view{};
}

// Starts from the tag's name and appends details for the three tags that carry them; fields unused
// by a tag do not show in the text.
std::string token_kind_text(const TokenKind& k) {
  std::string out(kTokenKindNames[static_cast<std::size_t>(k.tag)]);
  switch (k.tag) {
    case TokenKindTag::Punct:
      out += "(";
      out += punct_kind_name(k.punct);
      out += ")";
      break;
    // The pair id keeps closing delimiters of one kind apart: groups 3 and 7 give
    // "GroupEndDelimiter(RParen, 3)" and "GroupEndDelimiter(RParen, 7)".
    case TokenKindTag::GroupEndDelimiter:
      out += "(";
      out += punct_kind_name(k.punct);
      out += ", ";
      out += std::to_string(k.group);
      out += ")";
      break;
    case TokenKindTag::IdentAsKeyword:
      out += "(\"";
      out += k.word;
      out += "\")";
      break;
    default:
      break;
  }
  return out;
}

// Picks the table by code range. The payload matters only for keywords, and a code outside the
// ranges, such as 92 or the "none" value, ends at the empty view.
std::string_view expected_label_text(ExpectedLabel l) {
  // Punctuation codes equal the PunctKind values, so code 5 gives "=~" without an offset.
  if (l.code < kPunctCount) return kPunctTexts[l.code];
  if (l.code >= 36 && l.code <= 91) return kLabelTexts[l.code - 36];
  // The code says only that this is a keyword; the id is in the payload, so payload 128 gives
  // "MATCH".
  if (l.code == ExpectedLabel::kKeywordCode) return keyword_text(static_cast<Keyword>(l.payload));
  return {};
}

std::string_view grammar_rule_name(GrammarRule r) {
  auto i = static_cast<std::size_t>(r);
  return i < kGrammarRuleCount ? kRuleNames[i] : std::string_view{};
}

std::string_view syntax_kind_name(SyntaxKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kSyntaxKindCount ? kSyntaxKindNames[i] : std::string_view{};
}

// Same index as syntax_kind_name but the user's wording: MatchClause gives "MATCH clause" here and
// "MatchClause" there.
std::string_view syntax_kind_text(SyntaxKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kSyntaxKindCount ? kSyntaxKindTexts[i] : std::string_view{};
}

std::string_view pseudo_parser_error_name(PseudoParserError e) {
  auto i = static_cast<std::size_t>(e);
  return i < 10 ? kPseudoNames[i] : std::string_view{};
}

// Codes 0 to 9 are pseudo parser errors and get a wrapper that tells them from the other faults:
// code 2 gives "DiagnosticParser(ExpectedAtLeastOneQueryClause)".
std::string front_end_fault_name(FrontEndFault f) {
  auto c = static_cast<std::size_t>(f);
  if (c < 10) {
    return "DiagnosticParser(" + std::string(kPseudoNames[c]) + ")";
  }
  // Here c is at least 10, so the unsigned subtraction cannot wrap. Code 36 reaches the last of
  // the 27 entries, and 37 falls through to "Unknown".
  if (c - 10 < sizeof(kFaultNames) / sizeof(kFaultNames[0])) return std::string(kFaultNames[c - 10]);
  return "Unknown";
}

}  // namespace dalq
