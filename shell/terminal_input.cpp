#include "terminal_input.h"

#include "interrupt.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <editline/readline.h>

namespace dalq_shell {

namespace {

constexpr int kEnd = -1;  // the line ends: Ctrl-C, or the terminal is gone
constexpr int kReplacement = 0xFFFD;

// One byte from fd, or kEnd. SIGINT is blocked but for the wait itself
// (ppoll swaps the mask in atomically), so a press that comes before the
// wait is seen by the test of g_interrupted and one during it ends it. A
// press also flushes what was typed and not yet read; the read after the
// wait therefore never blocks.
int next_byte(int fd) {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigset_t outside;
  pthread_sigmask(SIG_BLOCK, &sigint, &outside);
  sigset_t waiting = outside;
  sigdelset(&waiting, SIGINT);
  int result = kEnd;
  for (;;) {
    if (g_interrupted) break;
    pollfd p{fd, POLLIN, 0};
    const int n = ppoll(&p, 1, nullptr, &waiting);
    if (n < 0) {
      if (errno == EINTR) continue;  // g_interrupted says whether it was Ctrl-C
      break;
    }
    // A Ctrl-C between the wait and the read may have flushed the key.
    unsigned char byte = 0;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t got = ::read(fd, &byte, 1);
    const int read_errno = errno;
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
    errno = read_errno;
    if (got == 1) {
      result = byte;
      break;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input, or an error
  }
  pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  return result;
}

// The next character as a code point: libedit takes what this returns as
// one wide character.
int read_key(FILE* in) {
  const int fd = in ? fileno(in) : STDIN_FILENO;
  const int lead = next_byte(fd);
  if (lead < 0x80) return lead;  // ASCII, or kEnd
  int follow = 0;
  int code = 0;
  if ((lead & 0xE0) == 0xC0) {
    follow = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    follow = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    follow = 3;
    code = lead & 0x07;
  } else {
    return kReplacement;  // a stray continuation byte or an invalid lead
  }
  for (int i = 0; i < follow; ++i) {
    const int b = next_byte(fd);
    if (b == kEnd) return kEnd;
    if ((b & 0xC0) != 0x80) return kReplacement;
    code = (code << 6) | (b & 0x3F);
  }
  static constexpr int kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (code < kLeast[follow] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
  return code;
}

bool utf8_ctype() {
  const char* set = nl_langinfo(CODESET);
  return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

}  // namespace

void use_terminal_input() {
  // The line editor turns the wide characters back into bytes by the
  // locale's character set; statements are UTF-8.
  if (!std::setlocale(LC_CTYPE, "") || !utf8_ctype()) std::setlocale(LC_CTYPE, "C.UTF-8");
  rl_getc_function = read_key;
}

}  // namespace dalq_shell
