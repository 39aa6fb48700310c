#include "interrupt.h"

#include <atomic>

namespace dalq_shell {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

std::atomic<DalqDatabase*> g_running{nullptr};
static_assert(std::atomic<DalqDatabase*>::is_always_lock_free, "read from a signal handler");

void on_sigint(int) {
  g_interrupted = 1;
  // dalq_interrupt only sets a flag: safe in a signal handler.
  if (DalqDatabase* db = g_running.load()) dalq_interrupt(db);
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a read waiting at the prompt returns so the line can be
  // cleared.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

void set_running_statement(DalqDatabase* db) { g_running.store(db); }

}  // namespace dalq_shell
