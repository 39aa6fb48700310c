// What the opaque C handles hold, and the guard every export runs its body in.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/c_boundary.h"
#include "core/connection_state.h"
#include "core/database.h"
#include "core/stop_control.h"
#include "core/stream.h"
#include "core/transaction.h"
#include "dalq.h"

struct DalqDatabase {
  std::unique_ptr<dalq::Database> db;
};

// The slot is empty once commit or rollback has consumed the transaction.
struct DalqTransaction {
  std::optional<std::shared_ptr<dalq::Transaction>> tx;
};

struct DalqSavepoint {
  std::optional<dalq::Savepoint> sp;
};

namespace dalq::ffi {

using StrView = DalqStrView;
using Cell = DalqCell;
using ExecOptions = DalqExecOptions;

inline int fail(char** out_err, int status, std::string_view message) {
  write_error_out(out_err, message);
  return status;
}

// Runs an export's body; no exception crosses the C boundary.
template <class F>
int guarded(char** out_err, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(out_err, DALQ_EERR, std::string("internal error: ") + e.what());
  } catch (...) {
    return fail(out_err, DALQ_EERR, "internal error");
  }
}

// What stops a call on the database: its stop control and connection.
inline StopTarget stop_target(Database& db, StatementClock* clock = nullptr) {
  return StopTarget{db.connection_state ? db.connection_state->stop.get() : nullptr, db.conn(), clock,
                    db.host_transaction_open};
}

// Runs an export's body as a call that dalq_interrupt, a time limit or the
// progress callback may stop: the failure of a stopped call reads as the
// stop's message, whatever layer met it first. `settle` runs after a stop
// with the connection left as the stop left it (may be null).
template <class F>
int stoppable(const StopTarget& target, char** out_err, F&& body, Database* settle = nullptr) {
  StopScope scope(target);
  const int rc = body();
  if (rc >= 0 || scope.cause() == StopCause::None) return rc;
  std::string message = scope.message();
  if (settle != nullptr) message = settle_after_stop(*settle, target.in_host_transaction, std::move(message));
  if (out_err != nullptr) {
    dalq_string_free(*out_err);
    *out_err = nullptr;
  }
  write_error_out(out_err, message);
  return DALQ_EERR;
}

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace dalq::ffi
