// Tokens of a Cypher statement text and the enumerations the grammar and
// the front end share: keyword ids, punctuation, literals, delimiter groups,
// token and source spans, and the names used in syntax error texts.
// The numeric orders below are part of the error texts and must not change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalq {

// Form of a token (its tag in the token list).
enum class TokenForm : uint8_t { Identifier = 0, Keyword = 1, Punct = 2, Literal = 3 };

// Keyword ids: position in the keyword table. The table order is fixed (it is
// not alphabetical; ALLSHORTESTPATHS precedes ALL); never sort it.
enum class Keyword : uint16_t {
  Access = 0,
  Active = 1,
  Add = 2,
  Admin = 3,
  Administrator = 4,
  Alias = 5,
  Aliases = 6,
  Allshortestpaths = 7,
  All = 8,
  Alter = 9,
  And = 10,
  Any = 11,
  Array = 12,
  As = 13,
  Asc = 14,
  Ascending = 15,
  Assign = 16,
  At = 17,
  Auth = 18,
  Bindings = 19,
  Bool = 20,
  Boolean = 21,
  Boosted = 22,
  Both = 23,
  Break = 24,
  Built = 25,
  By = 26,
  Call = 27,
  Cascade = 28,
  Case = 29,
  Change = 30,
  Cidr = 31,
  Collect = 32,
  Command = 33,
  Commands = 34,
  Composite = 35,
  Concurrent = 36,
  Constraint = 37,
  Constraints = 38,
  Contains = 39,
  Copy = 40,
  Continue = 41,
  Count = 42,
  Create = 43,
  Csv = 44,
  Current = 45,
  Data = 46,
  Database = 47,
  Databases = 48,
  Date = 49,
  Datetime = 50,
  Dbms = 51,
  Deallocate = 52,
  Default = 53,
  Defined = 54,
  Delete = 55,
  Deny = 56,
  Desc = 57,
  Descending = 58,
  Destroy = 59,
  Detach = 60,
  Different = 61,
  Distinct = 62,
  Driver = 63,
  Drop = 64,
  Do = 65,
  Dryrun = 66,
  Dump = 67,
  Duration = 68,
  Each = 69,
  Edge = 70,
  Enable = 71,
  Element = 72,
  Elements = 73,
  Else = 74,
  Encrypted = 75,
  End = 76,
  Ends = 77,
  Executable = 78,
  Execute = 79,
  Exist = 80,
  Existence = 81,
  Exists = 82,
  Error = 83,
  Fail = 84,
  False = 85,
  Fieldterminator = 86,
  Finish = 87,
  Float = 88,
  For = 89,
  Foreach = 90,
  From = 91,
  Fulltext = 92,
  Function = 93,
  Functions = 94,
  Grant = 95,
  Graph = 96,
  Graphs = 97,
  Group = 98,
  Groups = 99,
  Headers = 100,
  Home = 101,
  Id = 102,
  If = 103,
  Impersonate = 104,
  Immutable = 105,
  In = 106,
  Index = 107,
  Indexes = 108,
  Inf = 109,
  Infinity = 110,
  Insert = 111,
  Int = 112,
  Integer = 113,
  Is = 114,
  Join = 115,
  Key = 116,
  Label = 117,
  Labels = 118,
  Leading = 119,
  Limit = 120,
  List = 121,
  Load = 122,
  Local = 123,
  Lookup = 124,
  Management = 125,
  Map = 126,
  Mandatory = 127,
  Match = 128,
  Merge = 129,
  Name = 130,
  Names = 131,
  Nan = 132,
  Nfc = 133,
  Nfkc = 134,
  Nfkd = 135,
  New = 136,
  Node = 137,
  Nodetach = 138,
  Nodes = 139,
  None = 140,
  Normalize = 141,
  Normalized = 142,
  Not = 143,
  Nothing = 144,
  Nowait = 145,
  Null = 146,
  Of = 147,
  Offset = 148,
  On = 149,
  Only = 150,
  Optional = 151,
  Options = 152,
  Option = 153,
  Or = 154,
  Order = 155,
  Password = 156,
  Passwords = 157,
  Path = 158,
  Paths = 159,
  Plaintext = 160,
  Point = 161,
  Populated = 162,
  Primary = 163,
  Primaries = 164,
  Privilege = 165,
  Privileges = 166,
  Procedure = 167,
  Procedures = 168,
  Properties = 169,
  Property = 170,
  Provider = 171,
  Providers = 172,
  Range = 173,
  Read = 174,
  Reallocate = 175,
  Reduce = 176,
  Rename = 177,
  Rel = 178,
  Relationship = 179,
  Relationships = 180,
  Remove = 181,
  Repeatable = 182,
  Replace = 183,
  Report = 184,
  Require = 185,
  Required = 186,
  Restrict = 187,
  Return = 188,
  Revoke = 189,
  Role = 190,
  Roles = 191,
  Row = 192,
  Rows = 193,
  Scalar = 194,
  Scan = 195,
  Sec = 196,
  Second = 197,
  Secondary = 198,
  Secondaries = 199,
  Seconds = 200,
  Seek = 201,
  Server = 202,
  Servers = 203,
  Set = 204,
  Setting = 205,
  Settings = 206,
  Shortestpath = 207,
  Shortest = 208,
  Show = 209,
  Signed = 210,
  Single = 211,
  Skip = 212,
  Start = 213,
  Starts = 214,
  Status = 215,
  Stop = 216,
  String = 217,
  Supported = 218,
  Suspend = 219,
  Target = 220,
  Terminate = 221,
  Text = 222,
  Then = 223,
  Time = 224,
  Timestamp = 225,
  Timezone = 226,
  To = 227,
  Topology = 228,
  Trailing = 229,
  Transaction = 230,
  Transactions = 231,
  Traverse = 232,
  Trim = 233,
  True = 234,
  Type = 235,
  Typed = 236,
  Types = 237,
  Union = 238,
  Unique = 239,
  Uniqueness = 240,
  Unwind = 241,
  Url = 242,
  Use = 243,
  User = 244,
  Users = 245,
  Using = 246,
  Value = 247,
  Varchar = 248,
  Vector = 249,
  Vertex = 250,
  Wait = 251,
  When = 252,
  Where = 253,
  With = 254,
  Without = 255,
  Write = 256,
  Xor = 257,
  Yield = 258,
  Zone = 259,
  Zoned = 260,
};
inline constexpr std::size_t kKeywordCount = 261;

// Upper-case text of a keyword, as reports print it.
std::string_view keyword_text(Keyword k);
// The keyword whose table text equals `upper` (already upper-cased), if any.
std::optional<Keyword> keyword_lookup(std::string_view upper);

enum class PunctKind : uint8_t {
  LessThanGreaterThan = 0,
  LessThanEqual,
  LessThan,
  GreaterThanEqual,
  GreaterThan,
  EqualTilde,
  Tilde,
  Equal,
  PlusEqual,
  Plus,
  Minus,
  Asterisk,
  Slash,
  Caret,
  Percent,
  Exclamation,
  Ampersand,
  Question,
  Bar,
  BarBar,
  BarColon,
  Dot,
  Comma,
  Colon,
  ColonColon,
  SemiColon,
  Dollar,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LCurly,
  RCurly,
  ArrowHeadLeft,
  ArrowHeadRight,
  ArrowLine,
};
inline constexpr std::size_t kPunctCount = 36;

// A punctuation value. The three arrow-like kinds keep the character that
// was written (ASCII never: "<", ">" and "-" have their own kinds).
struct Punct {
  PunctKind kind = PunctKind::Comma;
  char32_t ch = 0;  // only for ArrowHeadLeft, ArrowHeadRight, ArrowLine

  bool is_arrow_like() const {
    return kind == PunctKind::ArrowHeadLeft || kind == PunctKind::ArrowHeadRight ||
           kind == PunctKind::ArrowLine;
  }
  friend bool operator==(const Punct& a, const Punct& b) {
    return a.kind == b.kind && (!a.is_arrow_like() || a.ch == b.ch);
  }
};

// Variant name ("RParen") and display text ("(", "<>", ...; the arrow-like
// kinds show "<", ">" and "-").
std::string_view punct_kind_name(PunctKind k);
std::string_view punct_text(PunctKind k);
inline std::string_view punct_text(const Punct& p) { return punct_text(p.kind); }

enum class GroupRole : uint8_t { Start = 0, End = 1, None = 2 };

enum class Radix : uint8_t { Hex = 0, Dec = 1, Oct = 2 };

enum class LiteralKind : uint8_t { Integer = 0, Real = 1, String = 2, Bool = 3, Null = 4 };

// Value of a literal token, or of TRUE/FALSE/NULL read as a literal.
struct Literal {
  LiteralKind kind = LiteralKind::Null;
  Radix radix = Radix::Dec;   // Integer
  bool boolean = false;       // Bool
  int64_t integer = 0;        // Integer
  double real = 0.0;          // Real
  std::string text;           // String (escapes decoded)

  static Literal make_integer(int64_t v, Radix r) {
    Literal l;
    l.kind = LiteralKind::Integer;
    l.integer = v;
    l.radix = r;
    return l;
  }
  static Literal make_real(double v) {
    Literal l;
    l.kind = LiteralKind::Real;
    l.real = v;
    return l;
  }
  static Literal make_string(std::string s) {
    Literal l;
    l.kind = LiteralKind::String;
    l.text = std::move(s);
    return l;
  }
  static Literal make_bool(bool b) {
    Literal l;
    l.kind = LiteralKind::Bool;
    l.boolean = b;
    return l;
  }
  static Literal make_null() { return Literal{}; }
  friend bool operator==(const Literal&, const Literal&) = default;
};

// One token of the token list both parsers read. A long literal list is
// millions of tokens, so a literal keeps its value in the fields below (a
// string in `text`) rather than in a Literal of its own; literal() makes it.
struct Token {
  TokenForm form = TokenForm::Identifier;
  bool space_before = true;  // first token, or whitespace directly before
  bool space_after = true;   // last token, or whitespace directly after
  bool quoted = false;       // Identifier written between backquotes
  GroupRole group_role = GroupRole::None;
  LiteralKind literal_kind = LiteralKind::Null;  // Literal
  Radix radix = Radix::Dec;                      // Literal integer
  Keyword keyword = Keyword::Access;             // Keyword
  Punct punct;                                   // Punct
  uint32_t group = 0;  // Punct with role Start/End: nonzero pair id
  // Identifier: the name (backquotes removed). Keyword: the text as written.
  // Literal string: its value (escapes decoded).
  std::string text;
  int64_t integer = 0;  // Literal integer (a boolean as 0 or 1)
  double real = 0.0;    // Literal real

  bool is_keyword(Keyword k) const { return form == TokenForm::Keyword && keyword == k; }
  bool is_punct(PunctKind k) const { return form == TokenForm::Punct && punct.kind == k; }
  bool is_integer() const { return form == TokenForm::Literal && literal_kind == LiteralKind::Integer; }

  // The value of a literal token.
  Literal literal() const {
    switch (literal_kind) {
      case LiteralKind::Integer: return Literal::make_integer(integer, radix);
      case LiteralKind::Real: return Literal::make_real(real);
      case LiteralKind::String: return Literal::make_string(text);
      case LiteralKind::Bool: return Literal::make_bool(integer != 0);
      case LiteralKind::Null: break;
    }
    return Literal::make_null();
  }
  void set_literal(Literal l) {
    literal_kind = l.kind;
    radix = l.radix;
    integer = l.kind == LiteralKind::Bool ? l.boolean : l.integer;
    real = l.real;
    text = std::move(l.text);
  }
};

// [start, end) of token indices into the token list of the whole text.
struct TokenSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start == end; }
  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};
inline TokenSpan span_union(TokenSpan a, TokenSpan b) {
  return TokenSpan{a.start < b.start ? a.start : b.start, a.end > b.end ? a.end : b.end};
}

// Where a token sits in the text: bytes [byte_start, byte_end), lines and
// display columns counted from 0, width in display columns over all lines.
struct SourceSpan {
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t start_line = 0;
  uint32_t start_col = 0;
  uint32_t end_line = 0;
  uint32_t end_col = 0;
  uint32_t width = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Where a token sits in the text, in bytes [start, end).
struct TokenBytes {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const TokenBytes&, const TokenBytes&) = default;
};

// The source spans of tokens at `bytes` (in text order) within `text`.
std::vector<SourceSpan> source_spans_of(std::string_view text, const std::vector<TokenBytes>& bytes);

// The source spans of a token list, worked out on first use: a text that
// parses and analyses without a report never needs its lines and columns.
class TokenSpans {
 public:
  TokenSpans(std::string_view text, const std::vector<TokenBytes>& bytes) : text_(text), bytes_(bytes) {}
  const std::vector<SourceSpan>& get() const {
    if (!spans_) spans_ = source_spans_of(text_, bytes_);
    return *spans_;
  }

 private:
  std::string_view text_;
  const std::vector<TokenBytes>& bytes_;
  mutable std::optional<std::vector<SourceSpan>> spans_;
};

// Composite or special token kinds named as the expected item of a failure.
enum class TokenKindTag : uint8_t {
  Punct = 0,
  GroupEndDelimiter,
  SymbolicNameString,
  Parameter,
  Quantifier,
  Dash,
  ArrowHeadLeft,
  ArrowHeadRight,
  EmptyNodePattern,
  TypeAtomLeaf,
  TypeAtomAnyLeaf,
  IfNotExists,
  IfExists,
  OrReplace,
  IdentAsKeyword,
  PragmaValue,
};

struct TokenKind {
  TokenKindTag tag = TokenKindTag::SymbolicNameString;
  PunctKind punct = PunctKind::Comma;  // Punct, GroupEndDelimiter
  uint32_t group = 0;                  // GroupEndDelimiter
  std::string_view word;               // IdentAsKeyword (a static upper-case word)

  static TokenKind of(TokenKindTag t) {
    TokenKind k;
    k.tag = t;
    return k;
  }
  friend bool operator==(const TokenKind&, const TokenKind&) = default;
};
// "Punct(RParen)", "GroupEndDelimiter(RParen, 3)", "IdentAsKeyword(\"EXPLAIN\")",
// otherwise the variant name.
std::string token_kind_text(const TokenKind& k);

// What a parser expected or found: codes 0-35 a punctuation kind, 36-91
// named labels, 93 a keyword (id in the payload). 0xFFFFFFFF marks "none".
struct ExpectedLabel {
  uint32_t code = 0xFFFFFFFFu;
  uint32_t payload = 0;

  static constexpr uint32_t kKeywordCode = 93;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static ExpectedLabel punct(PunctKind p) { return {static_cast<uint32_t>(p), 0}; }
  static ExpectedLabel keyword(Keyword k) { return {kKeywordCode, static_cast<uint32_t>(k)}; }
  static ExpectedLabel named(uint32_t code) { return {code, 0}; }
  static ExpectedLabel none() { return {}; }
  bool is_none() const { return code == kNone; }
  friend bool operator==(const ExpectedLabel&, const ExpectedLabel&) = default;
};
// Display text of a label ("" for none or an unknown code).
std::string_view expected_label_text(ExpectedLabel l);

enum class GrammarRule : uint8_t {
  Query = 0,
  RegularQuery,
  SingleQuery,
  MultiPartQuery,
  Union,
  StandaloneCall,
  Pattern,
  PatternPart,
  PatternElement,
  Create,
  Merge,
  Delete,
  Set,
  Remove,
  RemoveItem,
  Match,
  Unwind,
  InQueryCall,
  Return,
  SinglePartQuery,
  ExistentialSubquery,
  With,
  Where,
  UpdatingClause,
  PropertyExpression,
  ReadingClause,
  ExplicitProcedureInvocation,
  ImplicitProcedureInvocation,
  YieldItems,
  YieldItem,
  ProjectionBody,
  Limit,
  Skip,
  SortItem,
  Order,
  ProjectionItems,
  ProjectionItem,
  AcyclicLiteral,
  ListLiteral,
  MapLiteral,
  CaseAlternative,
  CaseExpression,
  FunctionInvocation,
  Quantifier,
  IdInColl,
  FilterExpression,
  ListComprehension,
  PatternComprehension,
  RelationshipsPattern,
  PatternElementChain,
  RelationshipPattern,
  RelationshipDetail,
  RelationshipTypes,
  RangeLiteral,
  NodePattern,
  Properties,
  CountStar,
  Atom,
  FunctionName,
  Variable,
  PropertyLookup,
  NodeLabel,
  NodeLabels,
  SymbolicNameOrStringParameter,
  CommandNodePattern,
  CommandRelPattern,
  CommandNodeOrRelationshipPattern,
  PropertyList,
  TypeAtomAny,
  TypeAtom,
  TypePart,
  Type,
  TypeListSuffix,
  TypeNullability,
  CreateConstraintBody,
  CreateConstraintBodyC25Style,
  CreateConstraintBodyDalqStyle,
  DropConstraint,
  DropIndex,
  CreateConstraint,
  CreateIndex,
  CreateVectorIndexOptions,
  CreateIndexOrConstraintPreamble,
  DropCommand,
  CreateCommand,
  ShowCommand,
  Command,
  Pragma,
  PragmaArg,
  Explain,
  Statement,
};
inline constexpr std::size_t kGrammarRuleCount = 91;
static_assert(static_cast<int>(GrammarRule::Statement) == 90);
std::string_view grammar_rule_name(GrammarRule r);

enum class SyntaxKind : uint8_t {
  StatementSeparation = 0,
  Statement,
  DalqExtPragma,
  DalqExtExplain,
  DalqExtAnalyze,
  CommandCreateIndex,
  CommandCreateConstraint,
  CommandDropIndex,
  CommandDropConstraint,
  StandaloneCall,
  RegularQuery,
  SingleQuery,
  MatchClause,
  UnwindClause,
  CallClause,
  CreateClause,
  SetClause,
  MergeClause,
  DeleteClause,
  RemoveClause,
  WithClause,
  ReturnClause,
  Projection,
  GraphMatchPattern,
  ExplicitProcedureInvocation,
  Atom,
  ListLiteral,
  MapLiteral,
  FunctionInvocation,
  CaseExpression,
  WherePredicate,
  PatternComprehension,
  ListComprehension,
  NodePattern,
  RelationshipPattern,
  QuantifiedFilterExpression,
  GraphPattern,
  CountStar,
  Expression,
  PropertyExpression,
  InfixOperation,
  PrefixOperation,
  // EXISTS { ... }: named only by findings of the diagnostic parser.
  ExistentialSubquery,
};
inline constexpr std::size_t kSyntaxKindCount = 43;
static_assert(static_cast<int>(SyntaxKind::PrefixOperation) == 41);
std::string_view syntax_kind_name(SyntaxKind k);
// The construct in the words a statement is written in ("MATCH clause",
// "map"), for the reports a user reads.
std::string_view syntax_kind_text(SyntaxKind k);

enum class PseudoParserError : uint8_t {
  CallClauseShouldHaveBeenCoveredByStandaloneCall = 0,
  ParserWasExpectedToReturnAnErrorButDidNot,
  ExpectedAtLeastOneQueryClause,
  IndexOutOfBounds,
  ImpliesCompliantParserFailedOnEmptyInput,
  EmptyCaseShouldHaveBeenCoveredByParentParser,
  UnreachableSuccessorErrorToUncontainedError,
  PatternIsOnlyExpectedToBeNoneInEmbeddedLinkCase,
  FirstLinkFailedToParse,
  Unreachable,
};
std::string_view pseudo_parser_error_name(PseudoParserError e);

}  // namespace dalq
