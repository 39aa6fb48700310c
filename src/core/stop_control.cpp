#include "core/stop_control.h"

#include <fmt/format.h>

#include <algorithm>

namespace dalq {

namespace {

// SQLite calls its progress handler once per this many virtual machine
// instructions: about every 10 to 50 microseconds of its work, so that a
// stop lands well within the 100 ms promised while the check (an atomic
// load, and a clock read when a deadline or a callback asks for one) stays
// far below a percent of the work.
constexpr int kSqliteInstructionsPerCheck = 1000;

// The host's progress callback runs about this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

// How long a stop waits for a statement that writes inside a host
// transaction to reach a point where it can be undone alone (see
// on_sqlite_progress).
constexpr auto kWriterGrace = std::chrono::milliseconds(50);

thread_local StopFrame* t_frame = nullptr;

uint64_t elapsed_ms(const StatementClock& clock, StopClock::time_point now) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now - clock.began, StopClock::duration{}))
          .count());
}

uint64_t rows_so_far(StopFrame& f) {
  uint64_t rows = f.rows_base + f.produced;
  if (f.connection != nullptr) {
    const sqlite3_int64 changes = sqlite3_total_changes64(f.connection) - f.changes_base;
    if (changes > 0) rows += static_cast<uint64_t>(changes);
  }
  return std::max(f.clock->rows, rows);
}

// Calls the host's progress callback when it is due; a non-zero answer asks
// the call to stop, as an interrupt does.
void report_progress(StopFrame& f, StopClock::time_point now) {
  if (now < f.next_progress) return;
  f.next_progress = now + kProgressInterval;
  DalqProgressCallback callback = f.control->progress_callback();
  if (callback == nullptr) return;
  f.clock->rows = rows_so_far(f);
  const DalqProgress progress{f.clock->rows, elapsed_ms(*f.clock, now)};
  if (callback(f.control->progress_user_data(), &progress) != 0) f.control->interrupt();
}

// Whether a statement that writes is under way on the connection: SQLite
// stops such a statement only by rolling back the whole transaction.
bool writer_under_way(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s)) return true;
  return false;
}

// The decision of one check: true when the call must stop now.
bool decide(StopFrame& f, bool inside_sqlite) {
  if (f.cause != StopCause::None) return f.shields == 0;
  if (f.timed) {
    const auto now = StopClock::now();
    report_progress(f, now);
    if (f.cause == StopCause::None && now >= f.deadline) f.cause = StopCause::TimeLimit;
  }
  if (f.cause == StopCause::None && f.control->stop_asked()) f.cause = StopCause::Interrupted;
  if (f.cause == StopCause::None || f.shields != 0) return false;
  // Inside a host transaction the statement's own changes are to be undone,
  // not the transaction's: SQLite rolls back the whole transaction when it
  // stops a statement that writes (even to temp tables alone). Such a
  // statement gets a short while to reach a point where the engine stops it
  // with an ordinary error, which undoes that statement alone; past it,
  // SQLite stops it and the call reports the loss of the transaction.
  if (inside_sqlite && f.in_host_transaction && writer_under_way(f.connection)) {
    const auto now = StopClock::now();
    if (f.writer_wait_since == StopClock::time_point{}) f.writer_wait_since = now;
    if (now - f.writer_wait_since < kWriterGrace) {
      // Not stopped yet: the flag or the deadline stays, and later checks
      // decide again.
      f.cause = StopCause::None;
      return false;
    }
  }
  return true;
}

int on_sqlite_progress(void* arg) {
  StopFrame* f = t_frame;
  // A statement stepped outside any call of this handle is none of ours.
  if (f == nullptr || f->control != arg) return 0;
  return decide(*f, true) ? 1 : 0;
}

}  // namespace

std::string stop_message(StopCause cause, std::optional<uint64_t> time_limit_ms) {
  if (cause == StopCause::TimeLimit && time_limit_ms)
    return fmt::format("statement stopped: it ran past its time limit of {} ms", *time_limit_ms);
  return std::string(kStatementInterrupted);
}

std::shared_ptr<StatementClock> new_statement_clock(std::optional<uint64_t> time_limit_ms) {
  auto clock = std::make_shared<StatementClock>();
  clock->began = StopClock::now();
  clock->time_limit_ms = time_limit_ms;
  return clock;
}

void StopControl::interrupt() noexcept {
  uint32_t w = word_.load(std::memory_order_relaxed);
  while ((w & kRunning) != 0 &&
         !word_.compare_exchange_weak(w, w | kRequested, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void StopControl::set_progress_handler(DalqProgressCallback callback, void* user_data) noexcept {
  progress_ = callback;
  progress_user_ = callback != nullptr ? user_data : nullptr;
}

void StopControl::watch(sqlite3* db) { sqlite3_progress_handler(db, kSqliteInstructionsPerCheck, on_sqlite_progress, this); }

StopScope::StopScope(const StopTarget& target) {
  if (target.control == nullptr) return;
  for (StopFrame* f = t_frame; f != nullptr; f = f->outer)
    if (f->control == target.control) {
      active_ = f;
      return;
    }
  StopFrame& f = frame_;
  f.control = target.control;
  f.connection = target.connection;
  f.in_host_transaction = target.in_host_transaction;
  f.countdown = kStopCheckStride;
  if (target.clock != nullptr) {
    f.clock = target.clock;
  } else {
    f.clock = &f.own_clock;
  }
  const bool limited = f.clock->time_limit_ms.has_value();
  f.timed = limited || target.control->progress_callback() != nullptr;
  if (f.timed) {
    f.call_start = StopClock::now();
    if (f.clock->began == StopClock::time_point{}) f.clock->began = f.call_start;
    if (limited) {
      const auto limit = std::chrono::milliseconds(*f.clock->time_limit_ms);
      f.deadline = f.clock->used >= limit ? f.call_start : f.call_start + (limit - f.clock->used);
    }
    if (target.control->progress_callback() != nullptr) f.next_progress = f.clock->began + kProgressInterval;
  }
  if (f.timed && f.connection != nullptr) f.changes_base = sqlite3_total_changes64(f.connection);
  f.rows_base = f.clock->rows;
  // A new call: an interrupt raised before it is forgotten.
  target.control->word_.store(StopControl::kRunning, std::memory_order_release);
  f.outer = t_frame;
  t_frame = &f;
  active_ = &f;
  owner_ = true;
}

StopScope::~StopScope() {
  if (!owner_) return;
  StopFrame& f = frame_;
  f.control->word_.store(0, std::memory_order_release);
  t_frame = f.outer;
  if (!f.timed) return;
  f.clock->used += StopClock::now() - f.call_start;
  f.clock->rows = rows_so_far(f);
}

StopCause StopScope::cause() const { return active_ != nullptr ? active_->cause : StopCause::None; }

std::string StopScope::message() const {
  return stop_message(cause(), active_ != nullptr ? active_->clock->time_limit_ms : std::nullopt);
}

bool stop_requested(uint32_t weight) {
  StopFrame* f = t_frame;
  if (f == nullptr) return false;
  if (f->cause != StopCause::None) return f->shields == 0;
  if (f->countdown > weight && !f->control->stop_asked()) {
    f->countdown -= weight;
    return false;
  }
  f->countdown = kStopCheckStride;
  return decide(*f, false);
}

Status<std::string> check_stop(uint32_t weight) {
  if (!stop_requested(weight)) return Unit{};
  StopFrame* f = t_frame;
  return make_err(stop_message(f->cause, f->clock->time_limit_ms));
}

bool call_stopped() {
  StopFrame* f = t_frame;
  return f != nullptr && f->cause != StopCause::None && f->shields == 0;
}

void count_progress_rows(uint64_t n) {
  if (StopFrame* f = t_frame) f->produced += n;
}

StopShield::StopShield() {
  if (StopFrame* f = t_frame) ++f->shields;
}

StopShield::~StopShield() {
  if (StopFrame* f = t_frame) --f->shields;
}

}  // namespace dalq
