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
#include <utf8proc.h>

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
// one wide character. utf8proc checks the sequence (overlong forms,
// surrogates and code points past U+10FFFF give U+FFFD).
int read_key(FILE* in) {
  const int fd = in ? fileno(in) : STDIN_FILENO;
  const int lead = next_byte(fd);
  if (lead < 0x80) return lead;  // ASCII, or kEnd
  const int length = utf8proc_utf8class[lead];
  if (length < 2) return kReplacement;  // a stray continuation byte or an invalid lead
  utf8proc_uint8_t bytes[4] = {static_cast<utf8proc_uint8_t>(lead)};
  for (int i = 1; i < length; ++i) {
    const int b = next_byte(fd);
    if (b == kEnd) return kEnd;
    bytes[i] = static_cast<utf8proc_uint8_t>(b);
  }
  utf8proc_int32_t code = -1;
  return utf8proc_iterate(bytes, length, &code) == length ? code : kReplacement;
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
