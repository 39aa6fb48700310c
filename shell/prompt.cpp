/*
 * Runs the interactive loop: reads a line, runs it as a command or adds it to the statement being
 * typed, and passes each complete statement to the session. The splitter holds the unfinished
 * statement between lines, and g_interrupted tells Ctrl-C from Ctrl-D when readline gives no line.
 */
#include "prompt.h"

#include "interrupt.h"
#include "statement_splitter.h"
#include "terminal_input.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// libedit's readline-compatible interface (BSD licence).
#include <editline/readline.h>

namespace dalq_shell {

namespace {

constexpr int kHistoryEntries = 1000;

// DALQ_HISTORY wins over the home directory. An empty result means that history is neither read
// nor saved and lasts only for the session.
std::string history_path() {
  if (const char* p = std::getenv("DALQ_HISTORY")) return p;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.dalq_history";
  return std::string();
}

bool all_space(const std::string& s) {
  return s.find_first_not_of(" \t\r\f\v") == std::string::npos;
}

// A statement over several lines is one history entry, on one line.
std::string history_entry(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

void run_prompt(Session& session) {
  rl_catch_signals = 0;  // the shell's SIGINT handler stays in charge
  use_terminal_input();
  rl_readline_name = "dalq";
  using_history();
  stifle_history(kHistoryEntries);
  const std::string hist = history_path();
  if (!hist.empty()) read_history(hist.c_str());
  const auto remember = [&](const std::string& entry) {
    add_history(entry.c_str());
    // Saved after each entry, so that a shell that ends abruptly keeps its history.
    if (!hist.empty()) write_history(hist.c_str());
  };

  std::printf("dalq shell: statements end with ';', :help lists the commands, Ctrl-D leaves.\n");
  std::fflush(stdout);
  StatementSplitter splitter;
  uint64_t line_no = 0;
  while (!session.quit_requested()) {
    const char* prompt = splitter.pending() ? "  ...> " : session.in_transaction() ? "dalq*> " : "dalq> ";
    // Cleared before each read: a flag left from a statement that was stopped would make the next
    // Ctrl-D look like Ctrl-C.
    g_interrupted = 0;
    char* raw = readline(prompt);
    if (!raw) {
      if (g_interrupted) {  // Ctrl-C: the line (and a statement begun) is dropped
        g_interrupted = 0;
        splitter.clear();
        std::fputs("\n", stdout);
        std::fflush(stdout);
        continue;
      }
      std::fputs("\n", stdout);  // Ctrl-D
      break;
    }
    std::string line(raw);
    std::free(raw);
    ++line_no;
    // Commands and blank lines count only between statements; once one has begun, each line
    // belongs to it.
    if (!splitter.pending()) {
      if (all_space(line)) continue;
      if (is_command_line(line)) {
        remember(line);
        session.run_command(line, "");
        continue;
      }
    }
    if (!splitter.add_line(line, line_no)) continue;
    const bool blank = splitter.blank();
    const std::string text = splitter.take();
    // Stored before it runs, so a statement that fails can be recalled and corrected.
    remember(history_entry(text));
    if (!blank) session.run_statement(text, "");
  }
  if (!hist.empty()) write_history(hist.c_str());
}

}  // namespace dalq_shell
