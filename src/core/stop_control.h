// Stopping a call that runs on a database, and telling the host how far it
// got: the flag dalq_interrupt sets, a statement's time limit and the host's
// progress callback. SQLite's progress handler consults them while SQLite
// runs; the engine's own long loops (walks in memory, bulk batches, index
// builds) consult them through stop_requested().
//
// A call is the span of one C export that works on the database (a run, an
// exec, the next table of a stream, a read of a table's rows, a bind, an
// index build). The interrupt flag lives only while a call runs: raised
// between calls it is forgotten, and a call clears it when it starts.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dalq.h"
#include "types/result.h"

namespace dalq {

using StopClock = std::chrono::steady_clock;

// Why a call stopped.
enum class StopCause : uint8_t { None = 0, Interrupted, TimeLimit };

// What a stopped call reports.
inline constexpr std::string_view kStatementInterrupted = "statement interrupted";
std::string stop_message(StopCause cause, std::optional<uint64_t> time_limit_ms);

// The clock of one statement, shared by every call that runs it: its stream,
// the tables it yields and their readers. The time limit counts the time
// spent inside those calls, not the host's pauses between them.
struct StatementClock {
  StopClock::time_point began{};
  std::optional<uint64_t> time_limit_ms;
  StopClock::duration used{};
  // Rows reported so far: what the progress callback reads never goes down.
  uint64_t rows = 0;
};
std::shared_ptr<StatementClock> new_statement_clock(std::optional<uint64_t> time_limit_ms = std::nullopt);

struct StopFrame;

// One per database handle, shared by the connection's state so that a
// result table read after its stream ended still finds it.
class StopControl {
 public:
  StopControl() = default;
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // Asks the call running now to stop; forgotten when none runs. Safe from
  // any thread and from a signal handler: one lock-free atomic update.
  void interrupt() noexcept;
  // The host's callback (null removes it). Set between calls, on the thread
  // that runs them.
  void set_progress_handler(DalqProgressCallback callback, void* user_data) noexcept;
  // Installs SQLite's progress handler on the connection, for good.
  void watch(sqlite3* db);

  bool stop_asked() const noexcept { return (word_.load(std::memory_order_relaxed) & kRequested) != 0; }
  DalqProgressCallback progress_callback() const noexcept { return progress_; }
  void* progress_user_data() const noexcept { return progress_user_; }

 private:
  friend class StopScope;
  static constexpr uint32_t kRunning = 1;
  static constexpr uint32_t kRequested = 2;
  std::atomic<uint32_t> word_{0};
  DalqProgressCallback progress_ = nullptr;
  void* progress_user_ = nullptr;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// What a call runs on; the caller keeps each of them alive for the call.
struct StopTarget {
  StopControl* control = nullptr;  // none: nothing to stop (a closed database's table)
  sqlite3* connection = nullptr;
  StatementClock* clock = nullptr;  // none: a clock of the call's own
  // Inside a host transaction, where SQLite rolls back the whole
  // transaction when it stops a statement that writes.
  bool in_host_transaction = false;
};

// The state of the running call, on its thread (stop_control.cpp).
struct StopFrame {
  StopControl* control = nullptr;
  sqlite3* connection = nullptr;
  StatementClock* clock = nullptr;
  StatementClock own_clock;
  StopClock::time_point call_start{};
  StopClock::time_point deadline = StopClock::time_point::max();
  StopClock::time_point next_progress = StopClock::time_point::max();
  // A deadline or a progress callback: the clock must be read.
  bool timed = false;
  bool in_host_transaction = false;
  StopCause cause = StopCause::None;
  uint32_t shields = 0;
  uint32_t countdown = 0;
  // When a stop first met a statement that writes inside a host
  // transaction (stop_control.cpp says why it waits).
  StopClock::time_point writer_wait_since{};
  sqlite3_int64 changes_base = 0;
  uint64_t rows_base = 0;  // the statement's rows before this call
  uint64_t produced = 0;
  StopFrame* outer = nullptr;
};

// The span of one call. Only the outermost scope of a control counts (an
// export the engine calls again from inside a call, through a host
// callback, shares the outer one). Costs no allocation.
class StopScope {
 public:
  explicit StopScope(const StopTarget& target);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  // The stop that ended the call, if one did.
  StopCause cause() const;
  // Its message for the host.
  std::string message() const;

 private:
  StopFrame frame_;
  StopFrame* active_ = nullptr;  // frame_, or the outer call's frame it shares
  bool owner_ = false;
};

// For the engine's loops, on the thread of the call: true when the running
// call must stop (the cause stays noted for the C boundary, and every later
// check says so too). Cheap: a thread-local read and an atomic load, the
// clock read once per `kStopCheckStride` weight of checks. `weight` is the
// work done since the last check, in rows or probes.
bool stop_requested(uint32_t weight = 1);
inline constexpr uint32_t kStopCheckStride = 256;
// The same as a failure whose text is the stop's message.
Status<std::string> check_stop(uint32_t weight = 1);
// True when the running call has been stopped (its error is the stop's),
// outside a shield.
bool call_stopped();
// The running call read, produced or wrote `n` more rows (for the progress
// report).
void count_progress_rows(uint64_t n);

// While one lives on the thread, the running call is not stopped: work that
// must finish once begun (undoing a failed statement, sidecar index work
// after a commit). Progress is still reported; a stop asked meanwhile takes
// effect when the last shield goes.
class StopShield {
 public:
  StopShield();
  ~StopShield();
  StopShield(const StopShield&) = delete;
  StopShield& operator=(const StopShield&) = delete;
};

}  // namespace dalq
