/*
 * Writes a query's result table to the current destination as text or as an Arrow file.
 * write_table picks the writer for the format; the row-based writers pull cells through
 * for_each_row, turn them into text with the append functions, gather that in a string and hand it
 * to flush, while the Arrow writer gets its whole file from the library in one call. Output holds
 * the destination and wrote_table, which sets aligned and delimited tables apart by an empty line.
 * Failures come back as false with a message in *err.
 */
#include "output.h"

#include "text_width.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace dalq_shell {

namespace {

// Rows asked of the library at a time. The stop flag is looked at once per batch, so this also
// bounds the rows still handled after Ctrl-C.
constexpr size_t kBatchRows = 256;

struct FormatName {
  const char* name;
  Format format;
};
// Searched both ways, by name in parse_format and by value in format_name, so a new Format needs
// an entry here as well as a case in write_table.
constexpr FormatName kFormats[] = {{"table", Format::Table}, {"csv", Format::Csv},     {"tsv", Format::Tsv},
                                   {"json", Format::Json},   {"jsonl", Format::Jsonl}, {"arrow", Format::Arrow}};

// std::to_chars without a precision gives the shortest text that reads back as the same double;
// the rest adjusts its form. 3.0 comes out as "3" and gets ".0", so that it still reads as a float
// and not as an integer.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  if (e == std::string_view::npos) {
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // 1e+20 and 1e-07 as 1e20 and 1e-7, as the library writes JSON numbers.
  out += s.substr(0, e + 1);
  // For 1e-07 this starts at the '-', which is kept, and the loop then skips the 0 to leave 1e-7.
  // The loop stops one character before the end, so an exponent keeps at least one digit.
  size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
}

std::string_view cell_bytes(const DalqCell& c) {
  return c.len ? std::string_view(reinterpret_cast<const char*>(c.data), c.len) : std::string_view();
}

// Table cells show control characters as escapes so rows stay one line.
std::string table_text(const DalqCell& c) {
  // Only the aligned table spells a null out; append_cell_text adds nothing for it, which is what
  // csv and tsv show.
  if (c.type == DALQ_CELL_NULL) return "null";
  std::string raw;
  append_cell_text(raw, c);
  if (raw.find_first_of("\n\r\t") == std::string::npos) return raw;
  std::string out;
  for (char ch : raw) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += ch;
    }
  }
  return out;
}

// Quotes a field only when it holds the delimiter, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b". A comma therefore needs no quotes in tsv, nor a tab in csv.
void append_delimited(std::string& out, std::string_view field, char delim) {
  bool quote = false;
  for (char ch : field) {
    if (ch == delim || ch == '"' || ch == '\n' || ch == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string column_name(DalqResultTable* table, size_t i) {
  const uint8_t* p = nullptr;
  size_t len = 0;
  if (dalq_table_column_name(table, i, &p, &len) != DALQ_OK || len == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A write that failed. Ctrl-C's handler does not restart system calls (the
// prompt's read must return), so a write it cuts short is the statement
// being stopped, not a broken output; either way the stream's error is
// cleared so that the next statement's results are written.
bool write_failed(Output& out, std::string* err) {
  *err = errno == EINTR ? std::string("statement interrupted")
                        : std::string("cannot write the output: ") + std::strerror(errno);
  std::clearerr(out.stream());
  // False in every case, so that a caller can return this call directly. errno is read above, so
  // nothing that may change it can come between the failed write and this function.
  return false;
}

bool flush(Output& out, std::string& buf, std::string* err) {
  if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), out.stream()) != buf.size()) {
    // Emptied on failure too: write_delimited flushes once more at its end, and would otherwise
    // send again bytes that may already be partly written.
    buf.clear();
    return write_failed(out, err);
  }
  buf.clear();
  return true;
}

// Reads the table's rows in batches, calling row(cells) for each.
template <typename RowFn>
bool for_each_row(DalqResultTable* table, size_t columns, const volatile std::sig_atomic_t* stop, std::string* err,
                  RowFn&& row) {
  DalqRowCursor* rows = nullptr;
  char* e = nullptr;
  if (dalq_table_rows_open(table, &rows, &e) != DALQ_OK) {
    *err = e ? e : "cannot read the result";
    dalq_string_free(e);
    return false;
  }
  // At least one cell per row, so that a table without columns still gets a buffer that is not
  // empty and its rows are still counted.
  const size_t width = std::max<size_t>(columns, 1);
  std::vector<DalqCell> cells(width * kBatchRows);
  bool ok = true;
  for (;;) {
    if (stop && *stop) {
      *err = "statement interrupted";
      ok = false;
      break;
    }
    size_t got_rows = 0;
    size_t got_cells = 0;
    // Below 0 is an error, 0 the end of the rows, and anything else a batch. The cells land in the
    // same buffer each time, so a callback must turn what it needs into text before it returns.
    const int rc = dalq_rows_next_batch(rows, cells.data(), cells.size(), kBatchRows, &got_rows, &got_cells, &e);
    if (rc < 0) {
      *err = e ? e : "cannot read the result";
      dalq_string_free(e);
      ok = false;
      break;
    }
    if (rc == 0) break;
    // Rows lie one after another in the buffer: with 3 columns, row 2 starts at cell 6. A callback
    // that returns false ends the reading and has to set *err itself.
    for (size_t r = 0; r < got_rows && ok; ++r) ok = row(cells.data() + r * width);
    if (!ok) break;
  }
  dalq_rows_close(rows);
  return ok;
}

bool write_delimited(DalqResultTable* table, char delim, Output& out, const volatile std::sig_atomic_t* stop,
                     std::string* err) {
  const size_t n = dalq_table_column_count(table);
  std::string buf;
  if (out.wrote_table) buf += '\n';
  for (size_t i = 0; i < n; ++i) {
    if (i) buf += delim;
    append_delimited(buf, column_name(table, i), delim);
  }
  buf += '\n';
  std::string field;
  const bool ok = for_each_row(table, n, stop, err, [&](const DalqCell* cells) {
    for (size_t i = 0; i < n; ++i) {
      if (i) buf += delim;
      field.clear();
      append_cell_text(field, cells[i]);
      append_delimited(buf, field, delim);
    }
    buf += '\n';
    // Text is gathered until it reaches 65536 bytes and then written, which keeps memory bounded
    // for a long result without a write per row.
    return buf.size() < (1 << 16) || flush(out, buf, err);
  });
  // The flush comes first so that rows gathered before a stop or a failed read still go out; ok
  // then keeps the result false.
  return flush(out, buf, err) && ok;
}

bool write_json(DalqResultTable* table, bool lines, Output& out, const volatile std::sig_atomic_t* stop,
                std::string* err) {
  const size_t n = dalq_table_column_count(table);
  // The keys are the same in each row, so they are escaped once, with their colon.
  std::vector<std::string> keys(n);
  for (size_t i = 0; i < n; ++i) {
    append_json_string(keys[i], column_name(table, i));
    keys[i] += ':';
  }
  std::string buf;
  bool first = true;
  const bool ok = for_each_row(table, n, stop, err, [&](const DalqCell* cells) {
    // The bracket opens with the first row and a comma precedes each later one, so no comma has to
    // be taken back at the end.
    if (!lines) buf += first ? "[" : ",\n";
    first = false;
    buf += '{';
    for (size_t i = 0; i < n; ++i) {
      if (i) buf += ',';
      buf += keys[i];
      append_cell_json(buf, cells[i]);
    }
    buf += '}';
    if (lines) buf += '\n';
    return buf.size() < (1 << 16) || flush(out, buf, err);
  });
  // Also reached after a stop, so the rows written up to then still form a closed array. With no
  // rows the opening bracket was never added, hence "[]". In the jsonl form an empty result writes
  // nothing.
  if (!lines) buf += first ? "[]\n" : "]\n";
  return flush(out, buf, err) && ok;
}

void append_padded(std::string& out, const std::string& text, size_t width, bool right) {
  const size_t w = display_width(text);
  // Counted in display width, not bytes, since the two differ for text outside ASCII. A text wider
  // than the column gets no padding, where the plain subtraction would wrap around.
  const size_t pad = width > w ? width - w : 0;
  if (right) out.append(pad, ' ');
  out += text;
  if (!right) out.append(pad, ' ');
}

bool write_aligned(DalqResultTable* table, Output& out, const volatile std::sig_atomic_t* stop, std::string* err) {
  const size_t n = dalq_table_column_count(table);
  std::vector<std::string> header(n);
  std::vector<size_t> widths(n);
  std::vector<bool> numeric(n, false);
  for (size_t i = 0; i < n; ++i) {
    header[i] = column_name(table, i);
    widths[i] = display_width(header[i]);
  }
  // Aligned columns need every row before the first is written.
  std::vector<std::string> texts;
  // Alignment is kept per cell, not per column: numbers go to the right, while a null or a text in
  // the same column stays on the left. Both vectors are flat, with the cell of row r and column i
  // at r * n + i.
  std::vector<bool> right;
  size_t row_count = 0;
  const bool ok = for_each_row(table, n, stop, err, [&](const DalqCell* cells) {
    for (size_t i = 0; i < n; ++i) {
      texts.push_back(table_text(cells[i]));
      right.push_back(cells[i].type == DALQ_CELL_INT || cells[i].type == DALQ_CELL_FLOAT);
      widths[i] = std::max(widths[i], display_width(texts.back()));
    }
    ++row_count;
    return true;
  });
  // Nothing has been written yet, so an interrupted aligned table leaves no partial output.
  if (!ok) return false;
  std::string rule = "+";
  for (size_t i = 0; i < n; ++i) {
    // Two more than the column for the space on each side of the text: a width of 5 gives 7
    // dashes.
    rule.append(widths[i] + 2, '-');
    rule += '+';
  }
  rule += '\n';
  std::string buf;
  if (out.wrote_table) buf += '\n';
  if (n > 0) {
    buf += rule;
    buf += '|';
    for (size_t i = 0; i < n; ++i) {
      buf += ' ';
      append_padded(buf, header[i], widths[i], false);
      buf += " |";
    }
    buf += '\n';
    buf += rule;
    for (size_t r = 0; r < row_count; ++r) {
      buf += '|';
      for (size_t i = 0; i < n; ++i) {
        buf += ' ';
        append_padded(buf, texts[r * n + i], widths[i], right[r * n + i]);
        buf += " |";
      }
      buf += '\n';
      if (buf.size() >= (1 << 16) && !flush(out, buf, err)) return false;
    }
    // Without rows the rule under the header already closes the table, and a second one would
    // double it.
    if (row_count > 0) buf += rule;
  }
  buf += std::to_string(row_count);
  buf += row_count == 1 ? " row\n" : " rows\n";
  return flush(out, buf, err);
}

bool write_arrow(DalqResultTable* table, Output& out, std::string* err) {
  if (out.is_terminal()) {
    *err = "the arrow format writes a binary file: name one with --output FILE or :output FILE";
    return false;
  }
  uint8_t* bytes = nullptr;
  size_t len = 0;
  char* e = nullptr;
  if (dalq_table_ipc_file_malloc(table, &bytes, &len, &e) != DALQ_OK) {
    *err = e ? e : "cannot write the Arrow file";
    dalq_string_free(e);
    return false;
  }
  std::FILE* f = out.stream();
  // A file named for the output holds the last result table written.
  if (!out.path().empty()) {
    // Buffered bytes have to go out before the cut, or they would land in the emptied file later.
    // ftruncate leaves the file position where it was, so the seek is needed to start again at 0.
    std::fflush(f);
    if (::ftruncate(fileno(f), 0) != 0 || std::fseek(f, 0, SEEK_SET) != 0) {
      *err = std::string("cannot rewrite ") + out.path() + ": " + std::strerror(errno);
      dalq_free(bytes, len);
      return false;
    }
  }
  const bool ok = std::fwrite(bytes, 1, len, f) == len;
  if (!ok) write_failed(out, err);
  dalq_free(bytes, len);
  return ok;
}

}  // namespace

bool parse_format(std::string_view name, Format* out) {
  for (const FormatName& f : kFormats) {
    if (name == f.name) {
      *out = f.format;
      return true;
    }
  }
  return false;
}

// Gives "?" for a value that is not in kFormats.
const char* format_name(Format format) {
  for (const FormatName& f : kFormats)
    if (f.format == format) return f.name;
  return "?";
}

// file_ is null while results go to standard output, so stdout is never closed here.
Output::~Output() {
  if (file_) std::fclose(file_);
}

bool Output::redirect(const std::string& path, std::string* err) {
  std::FILE* f = nullptr;
  if (path != "-") {
    f = std::fopen(path.c_str(), "wb");
    if (!f) {
      *err = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  // The old file is closed only once the new one is open, so a failed open leaves the destination,
  // its path and wrote_table as they were.
  if (file_) std::fclose(file_);
  std::fflush(stdout);
  file_ = f;
  path_ = f ? path : std::string();
  wrote_table = false;
  return true;
}

bool Output::is_terminal() const { return ::isatty(fileno(stream())) == 1; }

void append_cell_text(std::string& out, const DalqCell& c) {
  switch (c.type) {
    case DALQ_CELL_NULL:
      break;
    case DALQ_CELL_BOOL:
      out += c.int_value ? "true" : "false";
      break;
    case DALQ_CELL_INT: {
      // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run
      // out of room.
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, c.int_value);
      out.append(buf, res.ptr);
      break;
    }
    case DALQ_CELL_FLOAT:
      append_float(out, c.float_value);
      break;
    default:
      out += cell_bytes(c);
      break;
  }
}

void append_cell_json(std::string& out, const DalqCell& c) {
  switch (c.type) {
    case DALQ_CELL_NULL:
      out += "null";
      break;
    case DALQ_CELL_FLOAT:
      // JSON has no NaN or infinity: the library writes them as null too.
      if (!std::isfinite(c.float_value)) {
        out += "null";
      } else {
        append_float(out, c.float_value);
      }
      break;
    case DALQ_CELL_TEXT:
      append_json_string(out, cell_bytes(c));
      break;
    case DALQ_CELL_JSON:
      // Copied as it stands, since the cell already holds JSON; quoting it would turn a list or a
      // map into a string.
      out += cell_bytes(c);
      break;
    default:
      // Booleans and integers: their plain text is already valid JSON.
      append_cell_text(out, c);
      break;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, the bytes of UTF-8 text above 0x7f are negative and would pass the
    // test for control characters below; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool write_table(DalqResultTable* table, Format format, Output& out, const volatile std::sig_atomic_t* stop,
                 std::string* err) {
  bool ok = false;
  switch (format) {
    case Format::Table:
      ok = write_aligned(table, out, stop, err);
      break;
    case Format::Csv:
      ok = write_delimited(table, ',', out, stop, err);
      break;
    case Format::Tsv:
      ok = write_delimited(table, '\t', out, stop, err);
      break;
    case Format::Json:
      ok = write_json(table, false, out, stop, err);
      break;
    case Format::Jsonl:
      ok = write_json(table, true, out, stop, err);
      break;
    case Format::Arrow:
      ok = write_arrow(table, out, err);
      break;
  }
  // Set whatever the outcome, as part of a table may be out even after a failure.
  out.wrote_table = true;
  std::fflush(out.stream());
  return ok;
}

}  // namespace dalq_shell
