// The interactive prompt: line editing and history through libedit's
// readline interface, statements over several lines, Ctrl-C clearing the
// line, Ctrl-D leaving.
#pragma once

#include "session.h"

namespace dalq_shell {

// Runs the prompt until :quit or Ctrl-D. The history is kept in
// $DALQ_HISTORY, else ~/.dalq_history.
void run_prompt(Session& session);

}  // namespace dalq_shell
