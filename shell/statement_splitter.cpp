#include "statement_splitter.h"

namespace dalq_shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool StatementSplitter::add_line(std::string_view line, uint64_t line_no) {
  if (!text_.empty()) text_.push_back('\n');
  text_.append(line);
  // Whether the last thing of the line outside comments is a ';' that ends
  // the statement.
  bool ends = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (state_) {
      case State::SingleQuoted:
      case State::DoubleQuoted:
        if (c == '\\') {
          ++i;  // an escaped character, the quote included
        } else if (c == (state_ == State::SingleQuoted ? '\'' : '"')) {
          state_ = State::Code;
        }
        continue;
      case State::Backticked:
        // A doubled backtick stands for one inside the name: leaving and
        // entering again reads it right.
        if (c == '`') state_ = State::Code;
        continue;
      case State::BlockComment:
        if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
          ++i;
          state_ = State::Code;
        }
        continue;
      case State::Code:
        break;
    }
    if (is_space(c)) continue;
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;  // the rest is a comment
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      ++i;
      state_ = State::BlockComment;
      continue;
    }
    if (c == ';') {  // a ';' alone is no statement
      ends = true;
      continue;
    }
    if (!has_content_) {
      has_content_ = true;
      start_line_ = line_no;
    }
    ends = false;
    if (c == '\'') {
      state_ = State::SingleQuoted;
    } else if (c == '"') {
      state_ = State::DoubleQuoted;
    } else if (c == '`') {
      state_ = State::Backticked;
    }
  }
  return ends && state_ == State::Code;
}

std::string StatementSplitter::take() {
  std::string out;
  out.swap(text_);
  clear();
  return out;
}

void StatementSplitter::clear() {
  text_.clear();
  state_ = State::Code;
  has_content_ = false;
  start_line_ = 0;
}

bool is_command_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace dalq_shell
