/*
 * Turns CSV bytes into records, one for each call of next(), from either a file read in chunks or
 * a text held in memory. Both sources share one window of bytes between p_ and end_: peek() and
 * the field loops consume it, and fill() replaces it once it is used up. A record's field bytes
 * are gathered in bytes_, with ends_ marking where each field stops and starts_ where it began in
 * the input. Views from field() therefore hold only until the following next(). Once error_ is set
 * it stays set, and later calls return -1.
 */
#include "csv_reader.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace dalq_shell {

namespace {

// Fields may be longer than a chunk, since their bytes are copied out before each refill.
constexpr size_t kChunkBytes = 1 << 20;

// Counts a byte towards the column unless it continues a UTF-8 sequence.
inline uint64_t char_step(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0; }

// Length of the valid UTF-8 prefix of s (all of it when valid): overlong
// forms, surrogates and code points past U+10FFFF are invalid.
size_t valid_utf8_prefix(std::string_view s) {
  // Stays on the first byte of a sequence until the whole of it is accepted, so each early return
  // gives the length of the valid part.
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte before it ends up here, as do 0xF8 and above.
      return i;
    }
    // A sequence cut off by the end of s is invalid, and this test also keeps the loop below
    // within the text.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point. The bytes C0 80 decode to 0, which is below 0x80 and
    // so overlong, while C3 A9 gives 0xE9 and passes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return n;
}

}  // namespace

std::unique_ptr<CsvReader> CsvReader::open_file(const std::string& path, char delimiter, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Only a regular file has a meaningful size; a pipe gets 0, meaning unknown.
  const uint64_t total = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<CsvReader>(new CsvReader(f, delimiter, total));
}

std::unique_ptr<CsvReader> CsvReader::open_descriptor(int fd, char delimiter, std::string* err) {
  const int own = ::dup(fd);
  // The seek rejects descriptors that cannot be rewound, such as pipes. A duplicate shares its
  // file offset with fd, so the caller's position moves too.
  std::FILE* f = own < 0 || ::lseek(own, 0, SEEK_SET) != 0 ? nullptr : ::fdopen(own, "rb");
  if (!f) {
    *err = std::strerror(errno);
    // When fdopen succeeds the stream owns the duplicate and the destructor's fclose closes it;
    // only on failure must it be closed by hand.
    if (own >= 0) ::close(own);
    return nullptr;
  }
  struct stat st {};
  const uint64_t total = ::fstat(own, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<CsvReader>(new CsvReader(f, delimiter, total));
}

// The whole text acts as a single chunk. With file_ null, fill() reports the end as soon as it is
// used up.
CsvReader::CsvReader(std::string text, char delimiter) : delim_(delimiter), text_(std::move(text)) {
  buf_begin_ = p_ = text_.data();
  end_ = text_.data() + text_.size();
  total_ = text_.size();
}

// The window starts out empty, with all its pointers null, so the first peek() loads the first
// chunk.
CsvReader::CsvReader(std::FILE* file, char delimiter, uint64_t total)
    : file_(file), delim_(delimiter), chunk_(kChunkBytes), total_(total) {}

CsvReader::~CsvReader() {
  if (file_) std::fclose(file_);
}

// Call only when p_ has reached end_, because unread bytes would be overwritten. The old window's
// length is added to consumed_ before the pointers move, which keeps bytes_read() correct.
bool CsvReader::fill() {
  if (!file_) return false;
  consumed_ += static_cast<uint64_t>(end_ - buf_begin_);
  const size_t got = std::fread(chunk_.data(), 1, chunk_.size(), file_);
  buf_begin_ = p_ = chunk_.data();
  end_ = chunk_.data() + got;
  // Stores the bare system text; next() adds the "read error" prefix and the position.
  if (got == 0 && std::ferror(file_)) error_ = std::strerror(errno);
  return got > 0;
}

// Returns -1 so that next() can record the error and leave in one statement.
int CsvReader::fail(CsvPosition where, std::string message) {
  error_pos_ = where;
  error_ = std::move(message);
  return -1;
}

// Needs the field's end in ends_ already, as field() slices by it. The error points at the field's
// start, not at the bad byte.
bool CsvReader::check_utf8(size_t i) {
  const std::string_view f = field(i);
  if (valid_utf8_prefix(f) == f.size()) return true;
  fail(starts_[i], "the field is not valid UTF-8");
  return false;
}

int CsvReader::next() {
  bytes_.clear();
  ends_.clear();
  starts_.clear();
  if (!error_.empty()) return -1;

  // Skipping the mark leaves column_ at 1, so positions on the first line do not count it.
  if (at_start_) {
    at_start_ = false;
    // A UTF-8 byte order mark: three bytes that may straddle nothing but the
    // first chunk, which is at least that long unless the input is shorter.
    if (peek() == 0xEF && end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
  }

  // Blank lines between records are skipped.
  for (;;) {
    // Only a line without any character is blank; a line holding one space is a record with one
    // field.
    const int c = peek();
    if (c < 0) return error_.empty() ? 0 : fail({line_, column_}, "read error: " + error_);
    if (c == '\n') {
      ++p_;
      newline();
    } else if (c == '\r') {
      ++p_;
      // peek() refills when needed, so a CRLF split between two chunks still counts as one line
      // end.
      if (peek() == '\n') ++p_;
      newline();
    } else {
      break;
    }
  }
  record_line_ = line_;

  // Each round reads one field and adds one entry to both starts_ and ends_. A delimiter starts
  // another round, so "a," gives two fields, the second empty.
  for (;;) {
    starts_.push_back({line_, column_});
    int c = peek();
    if (c == '"') {
      ++p_;
      ++column_;
      // Kept for the error, since an unclosed quote is best reported where it opened, perhaps many
      // lines back.
      const CsvPosition open = starts_.back();
      for (;;) {
        // Copy the run of plain bytes up to the next quote or line end.
        if (p_ == end_ && !fill())
          return fail(open, error_.empty() ? "a quoted field is not closed before the end of the file"
                                           : "read error: " + error_);
        const char* s = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\n' && *p_ != '\r') column_ += char_step(*p_++);
        bytes_.append(s, static_cast<size_t>(p_ - s));
        // The chunk ended in the middle of the field; the bytes so far are already copied, so the
        // refill may overwrite them.
        if (p_ == end_) continue;
        const char ch = *p_++;
        if (ch == '\n') {
          bytes_.push_back('\n');
          newline();
        } else if (ch == '\r') {
          // Line ends inside quotes are kept as written: a CRLF stays two bytes but advances the
          // line once.
          bytes_.push_back('\r');
          if (peek() == '\n') {
            ++p_;
            bytes_.push_back('\n');
          }
          newline();
        } else if (peek() == '"') {  // a doubled quote
          ++p_;
          column_ += 2;
          bytes_.push_back('"');
        } else {  // the closing quote
          ++column_;
          break;
        }
      }
      ends_.push_back(bytes_.size());
      if (!check_utf8(ends_.size() - 1)) return -1;
      c = peek();
      if (c == delim_) {
        ++p_;
        ++column_;
        continue;
      }
      // The line end is left unread for the code after the loop, which both kinds of field share.
      if (c < 0 || c == '\n' || c == '\r') break;
      return fail({line_, column_}, "unexpected character after a closing quote (a quote inside a quoted field is "
                                    "written twice)");
    }
    // An unquoted field runs to the delimiter or the line end.
    for (;;) {
      // The end of the input also ends an unquoted field, so a last line without a line end still
      // counts.
      if (p_ == end_ && !fill()) break;
      const char* s = p_;
      while (p_ < end_ && *p_ != delim_ && *p_ != '\n' && *p_ != '\r' && *p_ != '"') column_ += char_step(*p_++);
      bytes_.append(s, static_cast<size_t>(p_ - s));
      if (p_ < end_) break;
    }
    if (p_ < end_ && *p_ == '"')
      return fail({line_, column_}, "a quote inside an unquoted field (quote the whole field to hold one)");
    ends_.push_back(bytes_.size());
    if (!check_utf8(ends_.size() - 1)) return -1;
    if (p_ < end_ && *p_ == delim_) {
      ++p_;
      ++column_;
      continue;
    }
    break;
  }
  // A failed read ends the loops above just as the end of the input does; this keeps a cut-off
  // record from being returned as whole.
  if (!error_.empty()) return fail({line_, column_}, "read error: " + error_);

  // The record's line end.
  const int c = peek();
  if (c == '\n') {
    ++p_;
    newline();
  } else if (c == '\r') {
    ++p_;
    if (peek() == '\n') ++p_;
    newline();
  }
  return 1;
}

}  // namespace dalq_shell
