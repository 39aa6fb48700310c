// Gathers input lines into statements. A statement ends with a ';' that is
// the last thing on its line (white space and a // comment may follow),
// outside texts, quoted names and comments; a ';' inside a line separates
// statements of one text, which the library runs in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dalq_shell {

class StatementSplitter {
 public:
  // Adds one line (without its line end); true when it ends a statement.
  bool add_line(std::string_view line, uint64_t line_no);
  // True when nothing but white space and comments was gathered.
  bool blank() const { return !has_content_; }
  // True when any line was gathered since the last statement.
  bool pending() const { return !text_.empty(); }
  // True inside a text, a quoted name or a block comment left open.
  bool inside_quote_or_comment() const { return state_ != State::Code; }
  // The gathered text, which is then forgotten.
  std::string take();
  // The line the gathered statement begins on.
  uint64_t start_line() const { return start_line_; }
  void clear();

 private:
  enum class State { Code, SingleQuoted, DoubleQuoted, Backticked, BlockComment };
  std::string text_;
  State state_ = State::Code;
  bool has_content_ = false;
  uint64_t start_line_ = 0;
};

// True when a line holds a shell command (":name ..."); the command text
// is then the line without leading white space.
bool is_command_line(std::string_view line);

}  // namespace dalq_shell
