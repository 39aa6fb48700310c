/*
 * Joins ranges of token indices into byte, line and column spans, and draws reports as text with
 * the marked source lines under the message. Both public resolvers share one join step but differ
 * in strictness: one answers an empty or out-of-table range with an unlocated result, the other
 * with a fault. Rendering splits a report into message and labels, then works purely from the byte
 * offsets in those labels, so it needs the same text the spans were resolved against. Nothing is
 * kept between calls, and output is appended to the caller's string.
 */
#include "ql/report_render.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

namespace dalq {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The end
// of the text counts as a boundary, and both size checks must come before the indexing.
bool is_char_boundary(std::string_view text, uint32_t i) {
  if (i == text.size()) return true;
  if (i > text.size()) return false;
  return (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80;
}

// Widening, ordering and the table bounds of both resolvers. `fault_when_
// unlocated` selects the strict rules of diagnostic findings.
struct SpanJoin {
  // While this is false, `span` holds only its defaults and must not be used as a position.
  bool located = false;
  SourceSpan span;
};

Result<SpanJoin, FrontEndFault> join_token_span(TokenSpan s, const std::vector<SourceSpan>& spans,
                                                bool strict) {
  // An error between tokens points at the next token.
  if (s.start == s.end && static_cast<size_t>(s.start) + 1 <= spans.size()) s.end = s.start + 1;
  if (s.start > s.end) return make_err(FrontEndFault::SpanHadNegativeLength);
  // Still empty here means the start is at or past the table's end: with five spans, 3..3 was
  // widened to 3..4 above, but 5..5 stays as it is.
  if (s.start == s.end) {
    if (strict) return make_err(FrontEndFault::SpanHadNonPositiveLength);
    return SpanJoin{};
  }
  if (s.end > spans.size()) {
    if (strict) return make_err(FrontEndFault::SpanOutOfBoundsOfSourceSpanLut);
    return SpanJoin{};
  }
  // The range is now non-empty and its exclusive end is within the table, so both lookups are in
  // bounds.
  const SourceSpan& first = spans[s.start];
  const SourceSpan& last = spans[s.end - 1];
  SpanJoin j;
  j.located = true;
  j.span.byte_start = std::min(first.byte_start, last.byte_start);
  j.span.byte_end = std::max(first.byte_end, last.byte_end);
  j.span.start_line = first.start_line;
  j.span.start_col = first.start_col;
  j.span.end_line = last.end_line;
  j.span.end_col = last.end_col;
  // The width is the sum of the tokens' own widths, not the distance between the first and last
  // byte.
  uint32_t width = 0;
  for (uint32_t i = s.start; i < s.end; ++i) width += spans[i].width;
  j.span.width = width;
  return j;
}

// Judges by the lead byte alone. A stray continuation byte or invalid lead counts as one byte, so
// a caller's loop always advances.
size_t utf8_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Decodes one character at `i`; returns its code point and advances `i`.
int32_t next_char(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Invalid UTF-8 consumes exactly one byte and yields the replacement character, which keeps the
  // loops that call this moving forward.
  if (n <= 0) {
    i += 1;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return cp;
}

// Used both for measuring and for expanding tabs; the two must agree or underlines drift away from
// the text above them. A tab is a fixed four columns, with no tab stops.
constexpr int kTabWidth = 4;

int char_display_width(int32_t cp) {
  if (cp == '\t') return kTabWidth;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

// Display width of s[0, end).
int display_width(std::string_view s, size_t end) {
  // A character that begins before `end` counts in full, even when `end` falls inside it.
  int w = 0;
  size_t i = 0;
  while (i < end && i < s.size()) w += char_display_width(next_char(s, i));
  return w;
}

std::string expand_tabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t')
      out.append(kTabWidth, ' ');
    else
      out.push_back(c);
  }
  return out;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct Line {
  size_t start;  // byte offset of the first character
  size_t end;    // byte offset of the line break (or end of text)
};

// Returns at least one line, even for empty text, and a final newline adds an empty last line. For
// "a\r\nb" the result is {0,1} and {3,4}: the carriage return is left out of the line, but still
// lies between the offsets.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      size_t end = i;
      if (end > start && text[end - 1] == '\r') --end;
      lines.push_back({start, end});
      start = i + 1;
    }
  }
  lines.push_back({start, text.size()});
  return lines;
}

// Picks the last line starting at or before the offset, so an offset on a line break belongs to
// the line it ends.
size_t line_of(const std::vector<Line>& lines, size_t offset) {
  size_t lo = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].start <= offset) lo = i;
  }
  return lo;
}

// The range is already clamped to the text, with start <= end.
struct DrawLabel {
  std::string text;
  size_t start;  // byte range in the text
  size_t end;
};

void render_one(std::string_view text, const ReportParts& parts, bool colour, std::string& out) {
  out += colour ? "\x1b[31mError:\x1b[0m " : "Error: ";
  out += parts.message;
  out += '\n';
  if (!parts.located) return;

  std::vector<DrawLabel> labels;
  auto add = [&](const std::string& t, const SourceSpan& s) {
    size_t a = std::min<size_t>(s.byte_start, text.size());
    // Raising the end to the start first turns a reversed span into an empty one; clamping keeps
    // later slices inside the text.
    size_t b = std::min<size_t>(std::max(s.byte_end, s.byte_start), text.size());
    labels.push_back({t, a, b});
  };
  add(parts.primary_label, parts.primary);
  for (const auto& [t, s] : parts.extra_labels) add(t, s);

  const std::vector<Line> lines = split_lines(text);

  // Location of the report: its primary span's start, 1-based.
  std::string loc_line = "?", loc_col = "?";
  // A start beyond the text or inside a character leaves the location as "?:?".
  if (parts.primary.byte_start <= text.size() && is_char_boundary(text, parts.primary.byte_start)) {
    size_t li = line_of(lines, parts.primary.byte_start);
    size_t chars = 0;
    size_t i = lines[li].start;
    // The column counts characters, not display cells: a tab adds one here but four in the drawing
    // below.
    while (i < parts.primary.byte_start) {
      next_char(text, i);
      ++chars;
    }
    loc_line = std::to_string(li + 1);
    loc_col = std::to_string(chars + 1);
  }

  // Lines to show: every line a label touches.
  std::vector<size_t> shown;
  for (const auto& l : labels) {
    size_t first = line_of(lines, l.start);
    // The end is exclusive, so the last covered byte decides. In "ab\ncd" a label 0..3 ends on the
    // first line and does not pull in the second.
    size_t last = line_of(lines, l.end > l.start ? l.end - 1 : l.start);
    for (size_t li = first; li <= last; ++li) shown.push_back(li);
  }
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());

  // The sorted list puts the largest line number last, so its digit count fits every number shown.
  const int gw = static_cast<int>(std::to_string(shown.empty() ? 1 : shown.back() + 1).size());
  const std::string pad(static_cast<size_t>(gw), ' ');
  out += fmt::format("{} ╭─[:{}:{}]\n", pad, loc_line, loc_col);
  out += fmt::format("{} │\n", pad);
  for (size_t li : shown) {
    const Line& ln = lines[li];
    std::string_view src = text.substr(ln.start, ln.end - ln.start);
    out += fmt::format("{:>{}} │ {}\n", li + 1, gw, expand_tabs(src));
    // Each label that ends on this line gets an underline and its text.
    for (const auto& l : labels) {
      size_t last = line_of(lines, l.end > l.start ? l.end - 1 : l.start);
      if (last != li) continue;
      // A label over several lines is underlined only on its last one, starting at that line's
      // first column.
      size_t from = std::max(l.start, ln.start);
      size_t to = std::min(std::max(l.end, from), ln.end);
      int col = display_width(src, from - ln.start);
      int width = display_width(src, to - ln.start) - col;
      // An empty label, or one on the line break itself, covers no columns but still gets one
      // mark.
      if (width < 1) width = 1;
      // The tee sits in the middle, left of centre for even widths: width 4 gives mid 1, drawn as
      // "─┬──".
      int mid = (width - 1) / 2;
      std::string under = repeat("─", mid) + "┬" + repeat("─", width - mid - 1);
      out += fmt::format("{} │ {}{}\n", pad, std::string(static_cast<size_t>(col), ' '), under);
      out += fmt::format("{} │ {}╰── {}\n", pad, std::string(static_cast<size_t>(col + mid), ' '),
                         l.text);
    }
  }
  out += repeat("─", gw + 1) + "─╯\n";
}

}  // namespace

std::optional<std::string> cut_span_text(std::string_view text, uint32_t byte_start,
                                         uint32_t byte_end) {
  if (byte_start >= byte_end || byte_end > text.size()) return std::nullopt;
  if (!is_char_boundary(text, byte_start) || !is_char_boundary(text, byte_end))
    return std::nullopt;
  std::string_view s = text.substr(byte_start, byte_end - byte_start);
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < 20) {
    i += utf8_len(static_cast<uint8_t>(s[i]));
    ++chars;
  }
  // Exactly 20 characters come back unchanged; a 21st is what causes the cut and the dots.
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "...";
}

Result<ResolvedSpan, FrontEndFault> resolve_report_span(TokenSpan span, std::string_view text,
                                                        const std::vector<SourceSpan>& spans) {
  SpanJoin j = DALQ_TRY(join_token_span(span, spans, false));
  ResolvedSpan r;
  if (!j.located) return r;
  r.located = true;
  r.span = j.span;
  // The text may be absent while the span stays located, when the byte range is empty, outside the
  // text or off character boundaries.
  r.text = cut_span_text(text, j.span.byte_start, j.span.byte_end);
  return r;
}

Result<ResolvedSyntaxSpan, FrontEndFault> resolve_syntax_span(
    TokenSpan span, std::string_view text, const std::vector<SourceSpan>& spans) {
  SpanJoin j = DALQ_TRY(join_token_span(span, spans, true));
  const SourceSpan& s = j.span;
  if (s.byte_start > s.byte_end) return make_err(FrontEndFault::SpanHadNegativeLength);
  if (s.byte_start == s.byte_end) return make_err(FrontEndFault::SourceSpanHadNonPositiveLength);
  // Reversed and empty ranges are ruled out above, so no text here means the range leaves the text
  // or splits a character; both give the same fault.
  auto t = cut_span_text(text, s.byte_start, s.byte_end);
  if (!t) return make_err(FrontEndFault::SourceSpanOutOfBoundsOfSource);
  return ResolvedSyntaxSpan{s, std::move(*t)};
}

ReportParts report_parts(const QueryReport& r) {
  if (auto* is = std::get_if<QueryReport::InvalidSyntax>(&r.v)) return invalid_syntax_report(*is);
  if (auto* sy = std::get_if<QueryReport::Syntax>(&r.v)) return build_syntax_report_item(sy->report);
  const auto& m = std::get<QueryReport::Message>(r.v);
  ReportParts p;
  p.message = m.message;
  if (m.span) {
    p.located = true;
    p.primary = *m.span;
    p.primary_label = m.message;
  }
  return p;
}

Result<Unit, std::string> render_reports(std::string_view text,
                                         const std::vector<QueryReport>& reports, bool colour,
                                         std::string& out) {
  try {
    for (const auto& r : reports) render_one(text, report_parts(r), colour, out);
  } catch (const std::exception& e) {
    // Reports rendered before the exception, and any partial one, remain in `out`.
    return make_err(std::string(e.what()));
  }
  return Unit{};
}

}  // namespace dalq
