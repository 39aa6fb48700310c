// Keys read at the prompt. libedit's own reader can miss a Ctrl-C that
// comes while it is not yet waiting for a key (the press flushes what was
// typed, and the wait that follows never ends); and it drops what it cannot
// decode in the C locale. This reader waits for a key with SIGINT let
// through only during the wait itself, so that a press at any moment ends
// the line, and decodes UTF-8 itself.
#pragma once

#include <cstdio>

namespace dalq_shell {

// Installs the reader as readline's rl_getc_function and makes the line
// editor's character set UTF-8 (from the environment, else C.UTF-8).
void use_terminal_input();

}  // namespace dalq_shell
