// Ctrl-C: while a statement runs it is stopped through dalq_interrupt (the
// library's answer is "statement interrupted" and the shell goes on);
// otherwise the press is only noted, for the prompt and the importer.
#pragma once

#include <dalq.h>

#include <csignal>

namespace dalq_shell {

// Set by every SIGINT; whoever acts on it clears it.
extern volatile std::sig_atomic_t g_interrupted;

void install_interrupt_handler();
// The database whose statement runs now (nullptr when none): a SIGINT then
// interrupts it.
void set_running_statement(DalqDatabase* db);

// Marks the statement running while it is alive.
class RunningStatement {
 public:
  explicit RunningStatement(DalqDatabase* db) { set_running_statement(db); }
  ~RunningStatement() { set_running_statement(nullptr); }
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
};

}  // namespace dalq_shell
