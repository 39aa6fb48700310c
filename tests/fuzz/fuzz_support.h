// Shared pieces of the fuzz targets: an in-memory database per input, the
// status checks every export must pass, and reading every result table of a
// statement three ways (one row at a time, in batches, as JSON rows).
//
// A broken rule is a finding: it is printed and the process aborts, so that
// libFuzzer keeps the input and the replay test fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dalq.h"

namespace dalq_fuzz {

[[noreturn]] void finding(std::string_view what, std::string_view detail = {});

// Checks a status and its error text: a known code, a message exactly when
// the call failed, and the message valid UTF-8. Frees *err and returns rc.
int check_status(std::string_view call, int rc, char*& err, int max_ok = DALQ_OK);

// Every connection the library opens gets a budget of SQLite steps; this
// refills it before a new piece of work.
void reset_budget();

// A fresh in-memory database; closed with the object.
class MemoryDb {
 public:
  MemoryDb();
  ~MemoryDb();
  MemoryDb(const MemoryDb&) = delete;
  MemoryDb& operator=(const MemoryDb&) = delete;
  DalqDatabase* get() const { return db_; }

 private:
  DalqDatabase* db_ = nullptr;
};

struct RunOptions {
  bool has_row_limit = false;
  uint64_t row_limit = 0;
  DalqQueryParams* params = nullptr;
  bool in_transaction = false;  // through dalq_tx_exec_start_with_options
  bool deterministic = true;    // the three readings must agree on row counts
};

struct RunOutcome {
  int status = DALQ_OK;  // the start's status or the first failing step's
  size_t tables = 0;
  size_t rows = 0;  // rows read through the cursor, over all tables
  std::string error;
};

// Runs a statement text and reads every table it yields.
RunOutcome run_and_read(DalqDatabase* db, const std::string& cypher, const RunOptions& opts);

// Runs a statement inside a host transaction and renders every table it
// yields as JSON rows; failures are checked like every other call's.
void run_and_read_in_tx(DalqTransaction* tx, const char* cypher);

// Cells read back by the cursor of a one-table statement (payloads copied).
struct OwnedCell {
  int32_t type = DALQ_CELL_NULL;
  int64_t i = 0;
  double f = 0;
  std::string bytes;
};

bool valid_utf8(std::string_view s);

// True when an error text reports an invariant breach inside the engine
// rather than a fault of the statement ("Internal error: ...").
bool is_internal_error(std::string_view message);

// DALQ_FUZZ_INTERNAL=1 makes an internal error a finding.
bool internal_errors_are_findings();

}  // namespace dalq_fuzz
