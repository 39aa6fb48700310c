// Result tables written in the shell's output formats.
#pragma once

#include <dalq.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

namespace dalq_shell {

enum class Format { Table, Csv, Tsv, Json, Jsonl, Arrow };

bool parse_format(std::string_view name, Format* out);
const char* format_name(Format f);

// Where results go: standard output or a file (":output FILE", --output).
class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Sends results to a new file (truncated); "-" goes back to standard output.
  bool redirect(const std::string& path, std::string* err);
  std::FILE* stream() const { return file_ ? file_ : stdout; }
  bool is_terminal() const;
  const std::string& path() const { return path_; }  // empty for standard output
  // Whether a table was written since the destination was chosen (tables
  // after the first are set apart by an empty line).
  bool wrote_table = false;

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Writes a result table in a format; false with *err set on failure. *stop
// is checked between batches of rows: once it is set the writing ends
// with the library's message, "statement interrupted".
bool write_table(DalqResultTable* table, Format format, Output& out, const volatile std::sig_atomic_t* stop,
                 std::string* err);

// A cell as plain text (csv, tsv, table): null empty, Booleans true and
// false, floats in their shortest round-trip form with a fraction for
// integral values, JSON cells (nodes, relationships, paths, lists, maps)
// as their JSON text.
void append_cell_text(std::string& out, const DalqCell& cell);
// A cell as a JSON value.
void append_cell_json(std::string& out, const DalqCell& cell);
void append_json_string(std::string& out, std::string_view text);

}  // namespace dalq_shell
