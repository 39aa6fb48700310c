// Character-level lexer: raw items, their order of alternatives, and spans.
#include <gtest/gtest.h>

#include <string>

#include "ql/parser/lexer.h"

namespace dalq {
namespace {

// Writes the raw items as one line of text, with a space between neighbours, so that a case can
// state kinds, contents and order in a single string.
std::string describe(std::string_view text) {
  auto raw = thread_lexer().run(text);
  EXPECT_TRUE(raw.ok());
  std::string out;
  for (const auto& t : *raw) {
    if (!out.empty()) out += ' ';
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, RawName>) {
            if (!r.text.escaped) {
              out += "Name(" + std::string(r.text.plain) + ")";
            } else {
              out += "Esc(";
              // Brackets keep empty parts visible: a doubled backtick leaves an empty part between
              // its neighbours, and `a``b` prints as [a][][b].
              for (auto p : r.text.parts) out += "[" + std::string(p) + "]";
              out += r.text.unterminated ? ",open)" : ")";
            }
          } else if constexpr (std::is_same_v<T, RawRangeDots>) {
            out += "Dots";
          } else if constexpr (std::is_same_v<T, RawPunct>) {
            out += std::string(punct_kind_name(r.punct.kind));
          } else if constexpr (std::is_same_v<T, RawLiteralToken>) {
            // The enum value is used as the index, so this list must keep the order in which the
            // literal kinds are declared.
            static const char* kinds[] = {"Str", "Hex", "Dec", "Oct", "DReal", "EReal"};
            out += kinds[static_cast<int>(r.literal.kind)];
            if (r.literal.kind == RawLiteral::Kind::String) {
              out += "(";
              // A closed string without escapes lists no parts: its text is one run.
              if (r.literal.parts.empty() && !r.literal.raw.empty()) out += "T:" + std::string(r.literal.raw) + ";";
              for (const auto& p : r.literal.parts) {
                // Indexed by the enum value in the same way: plain text, escaped character, four
                // hex digits, eight hex digits.
                static const char* pk[] = {"T", "E", "H4", "H8"};
                out += pk[static_cast<int>(p.kind)];
                // An escaped character is held as a code point and not as a view of the text, so
                // it is encoded as UTF-8 first. It is the character after the backslash, not its
                // meaning: \n prints as E:n.
                if (p.kind == StringPart::Kind::EscapedChar) {
                  std::string c;
                  utf8_append(c, p.ch);
                  out += ":" + c;
                } else {
                  out += ":" + std::string(p.view);
                }
                out += ";";
              }
              // An unterminated string keeps the parts read so far and adds the mark behind them,
              // so 'ab without its end quote prints as Str(T:ab;open).
              out += r.literal.unterminated ? "open)" : ")";
            } else {
              // Numbers print the text stored for them, which for hex and octal leaves out the
              // prefix: 0x1F gives Hex(1F).
              out += "(" + std::string(r.literal.text) + ")";
            }
          } else if constexpr (std::is_same_v<T, RawComment>) {
            out += std::string(r.is_block ? "Block(" : "Line(") + std::string(r.body) +
                   (r.unterminated ? ",open)" : ")");
          } else if constexpr (std::is_same_v<T, RawWhitespace>) {
            out += "WS";
          } else {
            out += "Stray";
          }
        },
        t);
  }
  return out;
}

// A source text and the line that describe must produce for it.
struct LexCase {
  const char* text;
  const char* items;
};

class LexerItems : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerItems, CutsTextIntoItems) { EXPECT_EQ(describe(GetParam().text), GetParam().items) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Forms, LexerItems,
    ::testing::Values(
        LexCase{"", ""}, LexCase{" \t\n", "WS"},
        LexCase{"MATCH (n)", "Name(MATCH) WS LParen Name(n) RParen"},
        LexCase{"1..2", "Dec(1) Dots Dec(2)"}, LexCase{"..5", "Dots Dec(5)"},
        LexCase{"...", "Dots Dot"}, LexCase{"1.", "Dec(1) Dot"}, LexCase{".5", "DReal(.5)"},
        LexCase{"1.5e3", "EReal(1.5e3)"}, LexCase{"1.5E-3", "EReal(1.5E-3)"},
        LexCase{".5e3", "EReal(.5e3)"}, LexCase{"5.e3", "Dec(5) Dot Name(e3)"},
        LexCase{"1e+5", "Dec(1) Name(e) Plus Dec(5)"}, LexCase{"0x1F", "Hex(1F)"},
        LexCase{"0X1F", "Dec(0) Name(X1F)"}, LexCase{"0o17", "Oct(17)"},
        LexCase{"0o8", "Dec(0) Name(o8)"}, LexCase{"007", "Dec(0) Dec(0) Dec(7)"},
        LexCase{"00.5", "DReal(00.5)"}, LexCase{"0e5", "EReal(0e5)"},
        LexCase{"12abc", "Dec(12) Name(abc)"}, LexCase{"-1", "Minus Dec(1)"},
        LexCase{"'a\\u00e9b'", "Str(T:a;H4:00e9;T:b;)"},
        LexCase{"'\\U0001F600'", "Str(H8:0001F600;)"}, LexCase{"'\\u0001F600'", "Str(H8:0001F600;)"},
        LexCase{"'\\u12'", "Str(E:u;T:12;)"}, LexCase{"'\\u00e9ab'", "Str(H4:00e9;T:ab;)"},
        LexCase{"'\\q'", "Str(E:q;)"}, LexCase{"'ab\\ncd'", "Str(T:ab;E:n;T:cd;)"}, LexCase{"''", "Str()"},
        LexCase{"'ab", "Str(T:ab;open)"},
        LexCase{"\"it's\"", "Str(T:it's;)"}, LexCase{"'a''b'", "Str(T:a;) Str(T:b;)"},
        LexCase{"'a\\", "Stray Name(a) Stray"},
        LexCase{"/* x", "Block( x,open)"}, LexCase{"/* a /* b */ c */", "Block( a /* b ) WS Name(c) WS Asterisk Slash"},
        LexCase{"// x\r\ny", "Line( x) WS Name(y)"}, LexCase{"// x\ry", "Line( x\ry)"},
        LexCase{"// x\ny", "Line( x) WS Name(y)"},
        LexCase{"`a``b`", "Esc([a][][b])"}, LexCase{"``", "Esc()"}, LexCase{"`", "Esc(,open)"},
        LexCase{"<=>", "LessThanEqual GreaterThan"}, LexCase{"<>=", "LessThanGreaterThan Equal"},
        LexCase{"!=", "Exclamation Equal"}, LexCase{":::", "ColonColon Colon"},
        LexCase{"-->", "Minus Minus GreaterThan"}, LexCase{"||", "BarBar"}, LexCase{"|:", "BarColon"},
        LexCase{"=~", "EqualTilde"}, LexCase{"+=", "PlusEqual"}, LexCase{"~", "Tilde"},
        LexCase{"a$b", "Name(a$b)"}, LexCase{"$a", "Dollar Name(a)"},
        LexCase{"\u2014\uFF0D", "ArrowLine ArrowLine"}, LexCase{"\u27E8", "ArrowHeadLeft"},
        LexCase{"\u00A0", "WS"}, LexCase{"\u203Fx\u00A2", "Name(\u203Fx\u00A2)"},
        LexCase{"\u00A2x", "Stray Name(x)"}, LexCase{"#\uFEFF", "Stray Stray"},
        LexCase{"caf\u00e9 \u540d\u524d", "Name(caf\u00e9) WS Name(\u540d\u524d)"}));

// Later stages can map an item back to its source only if the items tile the text. Starts must
// equal the previous end, which rules out gaps and overlaps, whitespace, comments and the stray #
// included.
TEST(Lexer, ItemsCoverTheTextContiguously) {
  const std::string text = "MATCH (a:`x y`)-[*1..2]->(b) /* c */ WHERE a.s = 'q\\n' // end\n RETURN 1.5e3, #";
  auto raw = thread_lexer().run(text);
  ASSERT_TRUE(raw.ok());
  uint32_t at = 0;
  for (const auto& t : *raw) {
    auto [s, e] = raw_token_bytes(t, text);
    EXPECT_EQ(s, at);
    // A zero-width item would pass the start check unnoticed, so width is checked as well.
    EXPECT_GT(e, s);
    at = e;
  }
  // Catches a tail that was dropped, which the checks inside the loop cannot see.
  EXPECT_EQ(at, text.size());
}

// D800 is a surrogate and 110000 lies just above the last code point, 10FFFF; neither is a Unicode
// scalar value, and both must give an error instead of a character.
TEST(Lexer, HexEscapeDecoding) {
  EXPECT_EQ(*decode_hex_escape("00e9"), U'\u00e9');
  EXPECT_EQ(*decode_hex_escape("0001F600"), U'\U0001F600');
  EXPECT_EQ(decode_hex_escape("D800").error(), "bad unicode scalar value");
  EXPECT_EQ(decode_hex_escape("00110000").error(), "bad unicode scalar value");
}

// The mapping is Unicode's full upper-casing and may lengthen a word: the sharp s becomes SS and
// the fi ligature becomes FI. The long s maps to S, so a word written with it can match the
// keyword SET.
TEST(Lexer, KeywordUpperCasing) {
  EXPECT_EQ(upper_case_for_keywords("match"), "MATCH");
  EXPECT_EQ(upper_case_for_keywords("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(upper_case_for_keywords("\ufb01eld"), "FIELD");
  EXPECT_EQ(upper_case_for_keywords("\u017fet"), "SET");
}

}  // namespace
}  // namespace dalq
