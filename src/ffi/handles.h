// What the opaque C handles hold, and the guard every export runs its body in.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/c_boundary.h"
#include "core/database.h"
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

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace dalq::ffi
