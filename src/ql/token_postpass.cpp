#include "ql/token_postpass.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace dalq {

namespace {

uint32_t char_width(char32_t c) {
  if (c < 0x80) return (c >= 0x20 && c < 0x7F) ? 1u : 0u;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w > 0 ? static_cast<uint32_t>(w) : 0u;
}

// Line/column cursor over the text, in display columns. A line break starts a
// new line at column 0; every other character adds its display width (so a CR
// before LF adds nothing).
struct Cursor {
  std::string_view text;
  std::size_t off = 0;
  uint32_t line = 0;
  uint32_t col = 0;

  // Advances to byte `target`, returning the display width covered.
  uint32_t advance_to(std::size_t target) {
    uint32_t width = 0;
    while (off < target && off < text.size()) {
      auto b = static_cast<unsigned char>(text[off]);
      if (b == '\n') {
        ++line;
        col = 0;
        ++off;
        continue;
      }
      if (b < 0x80) {
        uint32_t w = (b >= 0x20 && b < 0x7F) ? 1u : 0u;
        col += w;
        width += w;
        ++off;
        continue;
      }
      std::size_t len = 0;
      char32_t c = utf8_decode(text, off, &len);
      uint32_t w = char_width(c);
      col += w;
      width += w;
      off += len;
    }
    return width;
  }

  SourceSpan span_to(std::size_t start, std::size_t end) {
    advance_to(start);
    SourceSpan s;
    s.byte_start = static_cast<uint32_t>(start);
    s.start_line = line;
    s.start_col = col;
    s.width = advance_to(end);
    s.byte_end = static_cast<uint32_t>(end);
    s.end_line = line;
    s.end_col = col;
    return s;
  }
};

bool is_ws(const RawToken& t) { return std::holds_alternative<RawWhitespace>(t); }

std::optional<int64_t> parse_integer(std::string_view digits, int base) {
  uint64_t v = 0;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
    if (v > (max - d) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + d;
  }
  return static_cast<int64_t>(v);
}

// 2^63 written in `base` (leading zeros allowed).
bool is_smallest_integer_magnitude(std::string_view digits, int base) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (base == 16) return digits == "8000000000000000";
  if (base == 8) return digits == "1000000000000000000000";
  return base == 10 && digits == "9223372036854775808";
}

// Standard decimal-to-double conversion; out-of-range values become infinity
// or zero as the conversion would round them.
// Whether the last token is a "-" that starts an operand (a sign), not one
// that subtracts from the operand before it.
bool negatable_minus_before(const std::vector<Token>& tokens) {
  if (tokens.empty() || !tokens.back().is_punct(PunctKind::Minus)) return false;
  if (tokens.size() == 1) return true;
  const Token& before = tokens[tokens.size() - 2];
  if (before.form == TokenForm::Identifier || before.form == TokenForm::Literal) return false;
  if (before.form == TokenForm::Punct)
    return !(before.is_punct(PunctKind::RParen) || before.is_punct(PunctKind::RBracket) ||
             before.is_punct(PunctKind::RCurly));
  return true;
}

// Whether a real literal that no double holds is too large (rather than too
// small): its first significant digit stands at or above the units place.
bool real_text_overflows(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    // The power of ten of this digit.
    const int64_t place = i < point ? static_cast<int64_t>(point - i - 1) : -static_cast<int64_t>(i - point);
    return place + exponent >= 0;
  }
  return false;
}

// A real literal's value; an error when it is too large for a double (a
// value too small for one reads as zero, as the conversion rounds it).
std::optional<Result<double, Unit>> parse_real(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size()) {
    if (real_text_overflows(text)) return Result<double, Unit>(make_err(Unit{}));
    return Result<double, Unit>(0.0);
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return Result<double, Unit>(v);
}

// The keyword a name spells in any case. An ASCII name is upper-cased in
// place on the stack; others take the full mapping.
std::optional<Keyword> keyword_of_name(std::string_view name) {
  char upper[64];
  if (name.size() > sizeof upper) return keyword_lookup(upper_case_for_keywords(name));
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b >= 0x80) return keyword_lookup(upper_case_for_keywords(name));
    upper[i] = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b);
  }
  return keyword_lookup(std::string_view(upper, name.size()));
}

QueryReport lex_report(SyntaxReportKind k, SourceSpan s) {
  return QueryReport::syntax(SyntaxReport::lexing(k, s));
}

}  // namespace

uint32_t display_width(std::string_view s) {
  Cursor c{s};
  return c.advance_to(s.size());
}

std::vector<SourceSpan> source_spans_of(std::string_view text, const std::vector<TokenBytes>& bytes) {
  std::vector<SourceSpan> out;
  out.reserve(bytes.size());
  Cursor cur{text};
  for (const TokenBytes& b : bytes) out.push_back(cur.span_to(b.start, b.end));
  return out;
}

PostpassOutcome ql_lex(std::string_view text) {
  // The raw items are read in runs, each made into tokens before the next is
  // read, never all held at once. Dense text (a literal list of rows) holds
  // about one token per two bytes: the lists are reserved for that, so they
  // are not moved as they grow; pages of the reserve never written cost nothing.
  RawItems items(text);
  TokenList out;
  out.tokens.reserve(text.size() / 2 + 16);
  out.bytes.reserve(text.size() / 2 + 16);
  std::vector<QueryReport> reports;

  struct OpenGroup {
    uint32_t token;
    PunctKind kind;
  };
  std::vector<OpenGroup> stack;
  // Group reports, in the order recorded: (token index, is_unclosed).
  std::vector<std::pair<uint32_t, bool>> group_events;
  uint32_t next_group = 1;

  // Lines and columns are counted only for reports: `cur` moves forward to
  // the start of the item a report is about.
  Cursor cur{text};
  const auto cursor_at = [&cur](std::size_t b) {
    cur.advance_to(b);
    return cur;
  };
  std::optional<std::pair<std::size_t, std::size_t>> stray_run;
  Cursor stray_cursor{text};

  auto flush_stray = [&]() {
    if (stray_run) {
      reports.push_back(lex_report(SyntaxReportKind::UnsupportedCharacters,
                                   stray_cursor.span_to(stray_run->first, stray_run->second)));
      stray_run.reset();
    }
  };

  constexpr std::size_t kRun = 4096;
  std::vector<RawToken> raw;
  raw.reserve(kRun);
  bool first = true;
  bool after_ws = false;
  for (bool last_run = false; !last_run;) {
    // The last item of a run waits for the next run: whether whitespace
    // follows it is known only then.
    if (!raw.empty()) {
      RawToken kept = std::move(raw.back());
      raw.clear();
      raw.push_back(std::move(kept));
    }
    items.read(raw, kRun);
    last_run = !items.more();
    const std::size_t n = raw.size();
    const std::size_t made = last_run ? n : n - 1;
    for (std::size_t i = 0; i < made; after_ws = is_ws(raw[i]), first = false, ++i) {
      const RawToken& item = raw[i];
      auto [b0, b1] = raw_token_bytes(item, text);
      if (!std::holds_alternative<RawStrayChar>(item)) flush_stray();

      bool sb = first || after_ws;
      bool sa = i + 1 == n || is_ws(raw[i + 1]);

      // Tokens are made in place in the list (a literal list of rows makes
      // hundreds of thousands of them); `finish` completes one.
      auto finish = [&](Token& t, std::size_t s, std::size_t e) {
        t.space_before = sb;
        t.space_after = sa;
        out.bytes.push_back(TokenBytes{static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
      };

      if (const auto* name = std::get_if<RawName>(&item)) {
        if (name->text.escaped && name->text.unterminated) {
          Cursor c = cursor_at(b0);
          reports.push_back(lex_report(SyntaxReportKind::MissingEndDelimiter, c.span_to(b0, b0 + 1)));
          continue;
        }
        Token& t = out.tokens.emplace_back();
        if (!name->text.escaped) {
          t.text.assign(name->text.plain);
          std::optional<Keyword> kw;
          if (t.text.size() <= 64) kw = keyword_of_name(t.text);
          if (kw) {
            t.form = TokenForm::Keyword;
            t.keyword = *kw;
          } else {
            t.form = TokenForm::Identifier;
          }
        } else {
          t.form = TokenForm::Identifier;
          t.quoted = true;
          for (auto part : name->text.parts) {
            if (part.empty()) t.text.push_back('`');
            else t.text.append(part);
          }
        }
        finish(t, b0, b1);
      } else if (const auto* dots = std::get_if<RawRangeDots>(&item)) {
        if (dots->end - dots->start < 2) return FrontEndFault::SpanHadNonPositiveLength;
        Token d1;
        d1.form = TokenForm::Punct;
        d1.punct = Punct{PunctKind::Dot, 0};
        d1.space_before = sb;
        d1.space_after = false;
        out.tokens.push_back(d1);
        out.bytes.push_back(TokenBytes{dots->start, dots->start + 1});
        Token d2 = d1;
        d2.space_before = false;
        d2.space_after = sa;
        out.tokens.push_back(d2);
        out.bytes.push_back(TokenBytes{dots->start + 1, dots->end});
      } else if (const auto* pu = std::get_if<RawPunct>(&item)) {
        auto idx = static_cast<uint32_t>(out.tokens.size());
        Token& t = out.tokens.emplace_back();
        t.form = TokenForm::Punct;
        t.punct = pu->punct;
        PunctKind k = pu->punct.kind;
        if (k == PunctKind::LParen || k == PunctKind::LBracket || k == PunctKind::LCurly) {
          stack.push_back({idx, k});
        } else if (k == PunctKind::RParen || k == PunctKind::RBracket || k == PunctKind::RCurly) {
          PunctKind opener = k == PunctKind::RParen     ? PunctKind::LParen
                             : k == PunctKind::RBracket ? PunctKind::LBracket
                                                        : PunctKind::LCurly;
          if (!stack.empty() && stack.back().kind == opener) {
            if (next_group == 0xFFFFFFFFu) return FrontEndFault::PunctGroupIdOverflow;
            uint32_t id = next_group++;
            Token& open = out.tokens[stack.back().token];
            open.group_role = GroupRole::Start;
            open.group = id;
            t.group_role = GroupRole::End;
            t.group = id;
            stack.pop_back();
          } else {
            group_events.push_back({idx, false});
          }
        } else if (k == PunctKind::SemiColon) {
          for (const auto& g : stack) group_events.push_back({g.token, true});
          stack.clear();
        }
        finish(t, b0, b1);
      } else if (const auto* lt = std::get_if<RawLiteralToken>(&item)) {
        const RawLiteral& l = lt->literal;
        Literal lit;
        switch (l.kind) {
          case RawLiteral::Kind::HexInteger:
          case RawLiteral::Kind::DecimalInteger:
          case RawLiteral::Kind::OctalInteger: {
            int base = l.kind == RawLiteral::Kind::HexInteger   ? 16
                       : l.kind == RawLiteral::Kind::OctalInteger ? 8
                                                                  : 10;
            Radix radix = base == 16 ? Radix::Hex : base == 8 ? Radix::Oct : Radix::Dec;
            auto v = parse_integer(l.text, base);
            // The magnitude of the smallest integer (in any base) is only valid
            // right after a sign that starts an operand: the grammar then reads
            // the pair as that integer. The token carries it as a negative value.
            if (!v && is_smallest_integer_magnitude(l.text, base) && negatable_minus_before(out.tokens))
              v = std::numeric_limits<int64_t>::min();
            if (!v) {
              Cursor c = cursor_at(b0);
              reports.push_back(lex_report(SyntaxReportKind::IntegerTooLarge, c.span_to(b0, b1)));
              continue;
            }
            lit = Literal::make_integer(*v, radix);
            break;
          }
          case RawLiteral::Kind::DecimalReal:
          case RawLiteral::Kind::ExponentReal: {
            auto v = parse_real(l.text);
            if (!v) {
              return l.kind == RawLiteral::Kind::DecimalReal ? FrontEndFault::RealRegularDecimalParseError
                                                             : FrontEndFault::RealExponentDecimalParseError;
            }
            if (!v->ok()) {
              Cursor c = cursor_at(b0);
              reports.push_back(lex_report(SyntaxReportKind::FloatTooLarge, c.span_to(b0, b1)));
              continue;
            }
            lit = Literal::make_real(v->value());
            break;
          }
          case RawLiteral::Kind::String: {
            bool bad = false;
            std::string value;
            if (l.parts.empty()) value.assign(l.raw);
            for (const auto& part : l.parts) {
              switch (part.kind) {
                case StringPart::Kind::Text:
                  if (!bad) value.append(part.view);
                  break;
                case StringPart::Kind::EscapedChar: {
                  char32_t out_ch = 0;
                  switch (part.ch) {
                    case '"': case '\'': case '\\': out_ch = part.ch; break;
                    case 'b': case 'B': out_ch = 0x08; break;
                    case 'f': case 'F': out_ch = 0x0C; break;
                    case 'n': case 'N': out_ch = 0x0A; break;
                    case 'r': case 'R': out_ch = 0x0D; break;
                    case 't': case 'T': out_ch = 0x09; break;
                    default:
                      bad = true;
                      Cursor c = cursor_at(b0);
                      reports.push_back(lex_report(SyntaxReportKind::InvalidEscapeSequence,
                                                   c.span_to(part.start, part.end)));
                      continue;
                  }
                  if (!bad) utf8_append(value, out_ch);
                  break;
                }
                case StringPart::Kind::Hex4:
                case StringPart::Kind::Hex8: {
                  auto ch = decode_hex_escape(part.view);
                  if (!ch) {
                    bad = true;
                    Cursor c = cursor_at(b0);
                    reports.push_back(lex_report(SyntaxReportKind::InvalidEscapeSequence,
                                                 c.span_to(part.start, part.end)));
                    continue;
                  }
                  if (!bad) utf8_append(value, *ch);
                  break;
                }
              }
            }
            if (l.unterminated) {
              Cursor c2 = cursor_at(b0);
              reports.push_back(lex_report(SyntaxReportKind::MissingEndDelimiter, c2.span_to(b0, b0 + 1)));
              bad = true;
            }
            if (bad) continue;
            lit.kind = LiteralKind::String;
            lit.text = std::move(value);
            break;
          }
        }
        Token& t = out.tokens.emplace_back();
        t.form = TokenForm::Literal;
        t.set_literal(std::move(lit));
        finish(t, b0, b1);
      } else if (const auto* cm = std::get_if<RawComment>(&item)) {
        if (cm->unterminated) {
          Cursor c = cursor_at(b0);
          reports.push_back(lex_report(SyntaxReportKind::MissingEndDelimiter, c.span_to(b0, b0 + 2)));
        }
      } else if (std::holds_alternative<RawStrayChar>(item)) {
        if (!stray_run) {
          stray_run = std::make_pair(std::size_t{b0}, std::size_t{b1});
          stray_cursor = cursor_at(b0);
        } else {
          stray_run->second = b1;
        }
      }
    }
  }
  flush_stray();
  for (const auto& g : stack) group_events.push_back({g.token, true});

  const std::vector<SourceSpan> spans =
      group_events.empty() ? std::vector<SourceSpan>{} : source_spans_of(text, out.bytes);
  for (const auto& [idx, unclosed] : group_events) {
    if (idx >= spans.size()) return FrontEndFault::TokenSpanLookupFailed;
    if (unclosed) {
      reports.push_back(lex_report(SyntaxReportKind::MissingGroupEndDelimiter, spans[idx]));
    } else {
      PunctKind k = out.tokens[idx].punct.kind;
      if (k != PunctKind::RParen && k != PunctKind::RBracket && k != PunctKind::RCurly) {
        return FrontEndFault::FailedToMapPunctToGroupEndDelimiter;
      }
      SyntaxReport r = SyntaxReport::lexing(SyntaxReportKind::SuperfluousGroupEndDelimiter, spans[idx]);
      r.token = std::string(punct_text(k));
      reports.push_back(QueryReport::syntax(std::move(r)));
    }
  }
  if (!reports.empty()) return reports;
  return out;
}


}  // namespace dalq
