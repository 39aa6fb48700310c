// Helpers for the grammar tests: lex + post-pass + parse, and a compact
// printed form of expressions so that tree shapes read as one line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ql/parse_tree.h"
#include "ql/parser/compliant/compliant_parser.h"
#include "ql/token_postpass.h"

namespace dalq::test {

// Runs query text through the lexer and the parser, and turns the result into values or one-line
// strings that tests can compare. Text goes through lex_ok into parse, and parse_ok or parse_err
// then picks the expected side of the result; chain prints an error, while show and show_atom call
// each other to print an expression tree. The helpers hold no state. A wrong outcome is recorded
// as a non-fatal test failure and an empty value is returned, so the calling test carries on.
inline std::vector<Token> lex_ok(std::string_view text) {
  auto out = ql_lex(text);
  if (!std::holds_alternative<TokenList>(out)) {
    ADD_FAILURE() << "lexing failed for: " << text;
    return {};
  }
  return std::get<TokenList>(std::move(out)).tokens;
}

// Judges only the lexing, not the parse result, so tests can use it directly when they just need
// to know which alternative came back.
inline CompliantParseResult parse(std::string_view text) { return run_compliant_parser(lex_ok(text)); }

// On failure the list is empty, so an index into the result is valid only after a successful
// parse.
inline std::vector<ParsedStatement> parse_ok(std::string_view text) {
  auto r = parse(text);
  if (!std::holds_alternative<std::vector<ParsedStatement>>(r)) {
    ADD_FAILURE() << "parse failed for: " << text;
    return {};
  }
  return std::get<std::vector<ParsedStatement>>(std::move(r));
}

inline GrammarError parse_err(std::string_view text) {
  auto r = parse(text);
  if (!std::holds_alternative<std::vector<GrammarError>>(r)) {
    ADD_FAILURE() << "parse unexpectedly succeeded for: " << text;
    return GrammarError{};
  }
  auto& errs = std::get<std::vector<GrammarError>>(r);
  // EXPECT rather than ASSERT, since the fatal macros need a function returning void.
  EXPECT_EQ(errs.size(), 1u);
  return errs.front();
}

// Rule names of the InRule chain, outermost first, ending in the plain
// failure: "Statement > Query > ... | found@3" style.
inline std::string chain(const GrammarError& e) {
  // Walks the nested InRule links from the outside in and adds one name per step, until cur rests
  // on the plain failure.
  std::string out;
  const GrammarError* cur = &e;
  while (const auto* in = std::get_if<InRule>(&cur->v)) {
    if (!out.empty()) out += " > ";
    out += grammar_rule_name(in->rule);
    cur = in->inner.get();
  }
  // Added even when no rule was passed, which is why a failure outside all rules reads " | end@3"
  // with a leading space.
  out += " | ";
  if (const auto* ef = std::get_if<ExpectedFound>(&cur->v)) {
    // Only the first expected item decides between end@ and token@; the number is the index of the
    // token where the failure starts.
    if (!ef->expected.empty() && ef->expected[0].kind == ExpectedItem::Kind::EndOfInput) out += "end@";
    else out += "token@";
    out += std::to_string(ef->span.start);
  } else if (const auto* ek = std::get_if<ExpectedKind>(&cur->v)) {
    out += token_kind_text(ek->kind) + "@" + std::to_string(ek->span.start);
  } else {
    out += "internal";
  }
  return out;
}

// Declared ahead because show_atom prints nested expressions through show, which in turn hands its
// atoms to show_atom.
std::string show(const ParsedExpr& e);

// The lambda names std::string as its return type because std::visit needs the same type from each
// branch, and some branches return plain string constants.
inline std::string show_atom(const ParsedAtom& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AtomLiteral>) {
          switch (v.value.kind) {
            case LiteralKind::Integer: return std::to_string(v.value.integer);
            // The R keeps a real apart from an integer; std::to_string writes six decimals, so 1.5
            // reads R1.500000.
            case LiteralKind::Real: return "R" + std::to_string(v.value.real);
            case LiteralKind::String: return "'" + v.value.text + "'";
            case LiteralKind::Bool: return v.value.boolean ? "true" : "false";
            case LiteralKind::Null: return "null";
          }
          return "?";
        } else if constexpr (std::is_same_v<T, AtomVariable>) {
          return v.name.text;
        } else if constexpr (std::is_same_v<T, AtomParameter>) {
          return "$" + v.name;
        } else if constexpr (std::is_same_v<T, AtomParenthesized>) {
          // Parentheses are a node of their own in the tree, so they show up in the printed form.
          return "(" + show(*v.expr) + ")";
        } else if constexpr (std::is_same_v<T, AtomListLiteral>) {
          std::string s = "[";
          for (std::size_t i = 0; i < v.items.size(); ++i) s += (i ? ", " : "") + show(v.items[i]);
          return s + "]";
        } else if constexpr (std::is_same_v<T, AtomMapLiteral>) {
          std::string s = "{";
          for (std::size_t i = 0; i < v.entries.size(); ++i) {
            s += (i ? ", " : "") + v.entries[i].key.text + ": " + show(v.entries[i].value);
          }
          return s + "}";
        } else if constexpr (std::is_same_v<T, AtomCountStar>) {
          return "count(*)";
        } else if constexpr (std::is_same_v<T, ParsedFunctionInvocation>) {
          std::string s = v.name.joined() + "(" + (v.distinct ? "DISTINCT " : "");
          for (std::size_t i = 0; i < v.arguments.size(); ++i) s += (i ? ", " : "") + show(v.arguments[i]);
          return s + ")";
        } else if constexpr (std::is_same_v<T, ParsedCaseExpression>) {
          // This and the other fixed words below hide the content of the node; a test that cares
          // about it must look into the tree itself.
          return "CASE";
        } else if constexpr (std::is_same_v<T, ParsedListComprehension>) {
          return "LISTCOMP";
        } else if constexpr (std::is_same_v<T, ParsedPatternComprehension>) {
          return "PATCOMP";
        } else if constexpr (std::is_same_v<T, ParsedQuantifier>) {
          return "QUANT" + std::to_string(static_cast<int>(v.kind));
        } else if constexpr (std::is_same_v<T, AtomPatternPredicate>) {
          return "PATTERN";
        } else {
          // Catches each alternative not named above, so a new atom type would print as EXISTS
          // until it gets its own branch.
          return "EXISTS";
        }
      },
      a.value);
}

inline std::string show(const ParsedExpr& e) {
  // Indexed by the numeric value of the operator, so the order here must match the order of the
  // enum; the same holds for kPrefix.
  static const char* kInfix[] = {"OR", "XOR", "AND", "=", "<>", "<", ">", "<=", ">=", "STARTS", "ENDS",
                                 "CONTAINS", "IN", "+", "-", "*", "/", "%", "^"};
  static const char* kPrefix[] = {"NOT", "+", "-"};
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ParsedInfixOperation>) {
          // Operator first, then both sides: a + node over 1 and a * node over 2 and 3 reads +(1,
          // *(2, 3)), which makes the grouping visible.
          return std::string(kInfix[static_cast<int>(n.op)]) + "(" + show(*n.left) + ", " + show(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, ParsedPrefixOperation>) {
          return std::string(kPrefix[static_cast<int>(n.op)]) + "(" + show(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, ParsedNullTest>) {
          return std::string(n.negated ? "NOTNULL(" : "ISNULL(") + show(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, ParsedLabelTest>) {
          std::string s = "LABELS(" + show(*n.operand);
          for (const auto& l : n.labels) s += ":" + l.text;
          return s + ")";
        } else if constexpr (std::is_same_v<T, ParsedPropertyLookup>) {
          return show(*n.base) + "." + n.key.text;
        } else if constexpr (std::is_same_v<T, ParsedIndexExpr>) {
          return show(*n.base) + "[" + show(*n.index) + "]";
        } else if constexpr (std::is_same_v<T, ParsedSliceExpr>) {
          // A missing bound prints as nothing, so a slice of a with only the upper bound 2 reads
          // a[..2].
          return show(*n.base) + "[" + (n.lower ? show(**n.lower) : "") + ".." + (n.upper ? show(**n.upper) : "") +
                 "]";
        } else {
          return show_atom(*n.atom);
        }
      },
      e.node);
}

// The single RETURN item expression of "RETURN <expr>".
inline const ParsedExpr* return_item(const std::vector<ParsedStatement>& stmts, std::size_t item = 0) {
  // Any other shape, such as a second statement, a call or a query of several parts, gives null.
  // The pointer returned at the end points into stmts, so the caller must keep that list alive.
  if (stmts.size() != 1) return nullptr;
  const auto* q = std::get_if<StmtQuery>(&stmts[0].value);
  if (!q) return nullptr;
  const auto* rq = std::get_if<ParsedRegularQuery>(&q->query.value);
  if (!rq) return nullptr;
  const auto* sp = std::get_if<ParsedSinglePartQuery>(&rq->first.value);
  if (!sp || !sp->return_body || sp->return_body->items.size() <= item) return nullptr;
  return &sp->return_body->items[item].expr;
}

inline std::string show_return(std::string_view expr_text) {
  // Kept in a local because the expression found below points into it.
  auto stmts = parse_ok(std::string("RETURN ") + std::string(expr_text));
  const ParsedExpr* e = return_item(stmts);
  // A failed parse has already been recorded by parse_ok; the placeholder then makes the
  // comparison in the test fail as well, without following a null pointer.
  return e ? show(*e) : std::string("<none>");
}

}  // namespace dalq::test
