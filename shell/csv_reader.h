// A streaming CSV reader (RFC 4180): fields separated by a delimiter,
// records by CRLF, LF or CR; a field in double quotes may hold delimiters,
// line ends and doubled quotes. A UTF-8 byte order mark at the start is
// skipped, blank lines are skipped, and every field must be UTF-8.
// Malformed input stops the reader with the line and column (in
// characters, both 1-based) where it went wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dalq_shell {

struct CsvPosition {
  uint64_t line = 1;
  uint64_t column = 1;
};

class CsvReader {
 public:
  // Reads the file at path; nullptr with *err set when it cannot be opened.
  static std::unique_ptr<CsvReader> open_file(const std::string& path, char delimiter, std::string* err);
  // Reads the file open on fd from its start, through a descriptor of its
  // own (fd stays open and is the caller's); fd must be seekable.
  static std::unique_ptr<CsvReader> open_descriptor(int fd, char delimiter, std::string* err);
  // Reads a text held in memory (the reader keeps a copy).
  CsvReader(std::string text, char delimiter);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // 1: a record was read; 0: the end of the input; -1: malformed input or a
  // read error (error() says what, error_position() where).
  int next();

  size_t field_count() const { return ends_.size(); }
  std::string_view field(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Where a field of the current record began (its opening quote, if any).
  CsvPosition field_position(size_t i) const { return starts_[i]; }
  // The line the current record began on.
  uint64_t record_line() const { return record_line_; }

  // Bytes consumed so far and the input's size (0 when unknown), for progress.
  uint64_t bytes_read() const { return consumed_ + static_cast<uint64_t>(p_ - buf_begin_); }
  uint64_t total_bytes() const { return total_; }

  const std::string& error() const { return error_; }
  CsvPosition error_position() const { return error_pos_; }

 private:
  CsvReader(std::FILE* file, char delimiter, uint64_t total);
  bool fill();  // false at the end of the input
  int peek() {
    if (p_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  int fail(CsvPosition where, std::string message);
  bool check_utf8(size_t field_index);
  void newline() {
    ++line_;
    column_ = 1;
  }

  std::FILE* file_ = nullptr;
  char delim_;
  std::string text_;          // the in-memory input
  std::vector<char> chunk_;   // the file's current chunk
  const char* buf_begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t consumed_ = 0;  // bytes of the chunks before the current one
  uint64_t total_ = 0;
  bool at_start_ = true;

  uint64_t line_ = 1;
  uint64_t column_ = 1;
  uint64_t record_line_ = 0;
  std::string bytes_;             // the record's fields, one after the other
  std::vector<size_t> ends_;      // end offset of each field in bytes_
  std::vector<CsvPosition> starts_;

  std::string error_;
  CsvPosition error_pos_;
};

}  // namespace dalq_shell
