/*
 * Writes a result table as one JSON text: an array of rows, each an array of cells. Rows are
 * pulled one at a time and each cell is written by its type tag. Embedded JSON is parsed and
 * written again through the same string and float routines as plain cells, so both look alike. The
 * first error ends the work and the text built so far is not returned.
 */
#include "core/json_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/result_table.h"
#include "ql/parser/stack_guard.h"

namespace dalq {

namespace {

// Describes the first invalid UTF-8 sequence, or nothing when valid.
std::optional<std::string> utf8_problem(std::string_view s) {
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    const uint8_t c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    // The smallest code point that needs n bytes. Anything below it is an overlong form, such as
    // C0 80 for zero, and is refused further down.
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Keeps the payload bits of the lead byte: for E2, n is 3, the mask 0x0F and the result 2.
    uint32_t cp = c & (0x7F >> n);
    size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
      // k counts the bytes that fitted so far: E2 82 41 is reported as 2 bytes from the index of
      // E2.
      if ((b(i + k) & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The text ended inside a sequence that was valid up to there.
    if (k < n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    // Also refuses surrogates and values above U+10FFFF, which fit the bit pattern but are no
    // characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += n;
  }
  return std::nullopt;
}

// Does not check UTF-8: bytes from 0x80 on are copied as they are, so the text must have been
// checked before.
void append_escaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Unsigned, because with a signed char the bytes from 0x80 on would be negative and fall under
    // the control character test below.
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Declared ahead because it and append_json_child call each other.
void append_json_node(std::string& out, const nlohmann::json& v);

// Values nest as deeply as the expressions that built them: a host thread's
// small stack gets a segment of its own when it runs low.
void append_json_child(std::string& out, const nlohmann::json& v) {
  with_stack_guard([&] {
    append_json_node(out, v);
    return 0;
  });
}

void append_json_node(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from the signed case so that values above the int64_t maximum are not changed.
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case T::number_float: {
      const double d = v.get<double>();
      // JSON has no NaN or infinity; null stands for them, as for float cells in write_json_rows.
      if (std::isfinite(d)) append_json_rows_float(out, d);
      else out += "null";
      break;
    }
    case T::string: append_escaped(out, v.get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_json_child(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      // Members in ascending byte order of their keys (the map's order).
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, it.key());
        out += ':';
        append_json_child(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

// Takes finite values only, since the exponent is looked up in the scientific form. The shortest
// digits that read back as the same double are laid out by where the point falls: 1234.5 gives
// digits 12345, exp10 3, n 5, e -1 and p 4, the count of digits before the point.
void append_json_rows_float(std::string& out, double v) {
  if (v == 0.0) {
    // Minus zero equals zero, so only the sign bit tells them apart.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int e = exp10 - (n - 1);
  const int p = n + e;
  // Whole numbers of up to 16 digits, with ".0" to mark them as floats: 1e15 has p 16 and is
  // written out, 1e16 has p 17 and becomes 1e16.
  if (e >= 0 && p <= 16) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
    out += ".0";
  } else if (p > 0 && p <= 16) {
    // The point falls inside the digits: 12345 with p 4 gives 1234.5.
    out.append(digits, 0, static_cast<size_t>(p));
    out += '.';
    out.append(digits, static_cast<size_t>(p), std::string::npos);
  } else if (p > -5 && p <= 0) {
    // Small fractions down to p -4: 0.00001 has digits 1 and p -4, so four zeros follow the point.
    // 1e-6 has p -5 and keeps its exponent.
    out += "0.";
    out.append(static_cast<size_t>(-p), '0');
    out += digits;
  } else {
    // One digit before the point, so the exponent is p - 1: digits 15 with p -6 give 1.5e-7.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(p - 1);
  }
}

// On invalid UTF-8 nothing is appended and utf8_error tells where; on success utf8_error is left
// alone.
bool append_json_rows_string(std::string& out, std::string_view text, std::string& utf8_error) {
  if (auto problem = utf8_problem(text)) {
    utf8_error = *problem;
    return false;
  }
  append_escaped(out, text);
  return true;
}

// A table without rows gives "[]". json_text_columns holds zero-based positions and matters only
// for text cells; embed_json matters only for cells tagged as JSON.
Result<std::string, std::string> write_json_rows(ResultTable& table, bool embed_json,
                                                 const std::vector<size_t>& json_text_columns) {
  std::string out = "[";
  TableRows rows(table);
  bool first_row = true;
  std::string problem;
  for (;;) {
    const TableRows::Step st = rows.next();
    if (st == TableRows::Step::Done) break;
    if (st == TableRows::Step::Error) return make_err(rows.error());
    if (!first_row) out += ',';
    first_row = false;
    out += '[';
    for (int c = 0; c < rows.column_count(); ++c) {
      if (c) out += ',';
      const TaggedCell cell = rows.cell(c);
      switch (cell.type) {
        case TaggedCell::Type::Null: out += "null"; break;
        case TaggedCell::Type::Bool: out += cell.i ? "true" : "false"; break;
        case TaggedCell::Type::Integer: out += std::to_string(cell.i); break;
        case TaggedCell::Type::Float:
          if (std::isfinite(cell.f)) append_json_rows_float(out, cell.f);
          else out += "null";
          break;
        case TaggedCell::Type::Text: {
          bool listed = false;
          for (size_t k : json_text_columns)
            if (k == static_cast<size_t>(c)) {
              listed = true;
              break;
            }
          if (listed) {
            // An empty text would leave no value between the commas and break the array.
            if (cell.bytes().empty())
              return make_err(std::string("JSON text column cannot be embedded from an empty string"));
            // Copied without parsing, so the caller vouches that a listed column holds JSON.
            out += cell.bytes();
          } else if (!append_json_rows_string(out, cell.bytes(), problem)) {
            return make_err(fmt::format("{} is not valid UTF-8: {}", "result text", problem));
          }
          break;
        }
        case TaggedCell::Type::Json:
          if (embed_json) {
            nlohmann::json parsed;
            // The parser throws on bad input; caught here so that it becomes an error result like
            // the others.
            try {
              parsed = nlohmann::json::parse(cell.bytes());
            } catch (const std::exception& e) {
              return make_err(fmt::format("result JSON cell is invalid: {}", e.what()));
            }
            // Written anew rather than copied: white space goes and object members come in key
            // order. Without embed_json the cell becomes a quoted string instead.
            append_json_node(out, parsed);
          } else if (!append_json_rows_string(out, cell.bytes(), problem)) {
            return make_err(fmt::format("{} is not valid UTF-8: {}", "result JSON text", problem));
          }
          break;
      }
    }
    out += ']';
  }
  out += ']';
  out.shrink_to_fit();
  return out;
}

}  // namespace dalq
