// Statement execution exports: run, exec_one and streams, at database and
// transaction level.
#include <memory>
#include <optional>
#include <string>

#include "core/query_params.h"
#include "core/stop_control.h"
#include "core/stream.h"
#include "ffi/exec_handles.h"
#include "ffi/handles.h"

using dalq::ffi::fail;
using dalq::ffi::guarded;
using dalq::ffi::stoppable;

namespace {

// Runs openCypher text for C hosts, either for its status alone, for one result table, or as a
// stream pulled table by table. The execution exports wrap shared helpers in guarded; a starting
// helper checks its arguments, decodes the options, makes a statement clock and does the work
// inside stoppable, so exceptions and stops both come back as a status and message. Streams and
// tables keep that clock by shared pointer, which lets one time limit span later calls. A stream
// has to be started before tables are pulled from it, and its close call frees the handle.
constexpr const char* kNotUtf8 = "openCypher not utf-8";

// Splits has_row_limit in two: the high 16 bits are compared with the version mark, and the low 16
// bits are read as flags once the mark matches.
constexpr uint32_t kVersionMask = 0xFFFF0000u;
constexpr uint32_t kKnownFlags = DALQ_EXEC_ROW_LIMIT | DALQ_EXEC_TIME_LIMIT;

// The options a host passed. A host built against the 24-byte record writes
// 0 or non-zero into has_row_limit and nothing after params is read; the
// version mark there declares the longer record and turns the low bits into
// flags.
bool exec_options_from_c(const DalqExecOptions* opts, dalq::ExecOptions& out, std::string& error) {
  out = dalq::default_exec_options();
  if (opts == nullptr) return true;
  const auto word = static_cast<uint32_t>(opts->has_row_limit);
  const bool v2 = (word & kVersionMask) == DALQ_EXEC_OPTIONS_V2;
  // Clearing the version half and the known flags leaves just the bits that have no meaning here;
  // refusing them keeps a host from believing that an option it set took effect.
  if (v2 && (word & ~kVersionMask & ~kKnownFlags) != 0) {
    error = "DalqExecOptions: unknown flags beside DALQ_EXEC_OPTIONS_V2";
    return false;
  }
  // Marked records are tested by flag and unmarked ones by any non-zero word. With the mark and
  // only DALQ_EXEC_TIME_LIMIT set, the word is non-zero yet row_limit must stay at its default,
  // which a plain non-zero test would get wrong.
  if (v2 ? (word & DALQ_EXEC_ROW_LIMIT) != 0 : word != 0) out.row_limit = opts->row_limit;
  if (v2 && (word & DALQ_EXEC_TIME_LIMIT) != 0) {
    // Zero is refused instead of being taken as no limit; a host that wants to set none leaves the
    // flag off.
    if (opts->time_limit_ms == 0) {
      error = "DalqExecOptions: time_limit_ms must be greater than zero";
      return false;
    }
    out.time_limit_ms = opts->time_limit_ms;
  }
  // The host's map is shared, not copied.
  if (opts->params != nullptr) out.params = opts->params->params;
  return true;
}

DalqResultTable* hand_out(dalq::ResultTable table, const std::shared_ptr<dalq::StatementClock>& clock) {
  return new DalqResultTable(std::move(table), clock);
}

// Keeps only the success or failure of the run and hands no table back. Argument, option and UTF-8
// failures are reported before the stop scope opens, so they keep their own messages.
int db_run(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, char** out_err) {
  if (db == nullptr || cypher == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  dalq::ExecOptions options;
  if (std::string bad; !exec_options_from_c(opts, options, bad)) return fail(out_err, DALQ_EARG, bad);
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  // The local shared pointer keeps the clock alive while the stop target holds it as a raw
  // pointer; it has to outlive the stoppable call.
  auto clock = dalq::new_statement_clock(options.time_limit_ms);
  return stoppable(
      dalq::ffi::stop_target(*db->db, clock.get()), out_err,
      [&] {
        auto r = dalq::run_query(*db->db, *text, options);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        return DALQ_OK;
      },
      db->db.get());
}

// Tries the kept program first and falls back to checking and running the text. Both ways end in
// the same kind of handle, and out_table is written on success only, so a host must look at the
// status before the pointer.
int db_exec_one(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, DalqResultTable** out_table,
                char** out_err) {
  if (db == nullptr || cypher == nullptr || out_table == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  dalq::ExecOptions options;
  if (std::string bad; !exec_options_from_c(opts, options, bad)) return fail(out_err, DALQ_EARG, bad);
  auto clock = dalq::new_statement_clock(options.time_limit_ms);
  return stoppable(
      dalq::ffi::stop_target(*db->db, clock.get()), out_err,
      [&] {
        // A text whose program was kept was checked then: it is looked up as given.
        auto kept = dalq::start_kept_exec(*db->db, cypher, options);
        if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
        // An ok result may still hold nothing: that means there is no kept execution to use and is
        // not an error, so control goes on to the full path.
        if (kept.value()) {
          auto r = dalq::exec_one_on(std::move(kept).value());
          if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
          *out_table = hand_out(std::move(r).value(), clock);
          return DALQ_OK;
        }
        auto text = dalq::read_c_text(cypher);
        if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
        auto r = dalq::exec_one(*db->db, *text, options);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        *out_table = hand_out(std::move(r).value(), clock);
        return DALQ_OK;
      },
      db->db.get());
}

// Takes the same two paths as db_exec_one, but hands the execution over unfinished. The clock goes
// into the handle because the stop scope here ends with this call, and next_table needs the same
// clock to open its own.
int db_exec_start(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, DalqExecStream** out_stream,
                  char** out_err) {
  if (db == nullptr || cypher == nullptr || out_stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  dalq::ExecOptions options;
  if (std::string bad; !exec_options_from_c(opts, options, bad)) return fail(out_err, DALQ_EARG, bad);
  auto clock = dalq::new_statement_clock(options.time_limit_ms);
  return stoppable(
      dalq::ffi::stop_target(*db->db, clock.get()), out_err,
      [&] {
        auto kept = dalq::start_kept_exec(*db->db, cypher, options);
        if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
        if (kept.value()) {
          *out_stream = new DalqExecStream{std::move(kept).value(), clock};
          return DALQ_OK;
        }
        auto text = dalq::read_c_text(cypher);
        if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
        auto r = dalq::start_exec(*db->db, *text, options);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        *out_stream = new DalqExecStream{std::move(r).value(), clock};
        return DALQ_OK;
      },
      db->db.get());
}

// What stops a call inside a host transaction.
dalq::StopTarget tx_target(dalq::Transaction& tx, dalq::StatementClock* clock) {
  // The connection is taken from the transaction itself, and the last field marks the host as
  // owner of the transaction, which stoppable passes to settle_after_stop. Callers must have
  // checked database for null, as it is dereferenced here at once.
  dalq::Database& db = *tx.database;
  return dalq::StopTarget{db.connection_state ? db.connection_state->stop.get() : nullptr, tx.connection, clock,
                          true};
}

int tx_run(DalqTransaction* tx, const char* cypher, const DalqExecOptions* opts, char** out_err) {
  if (tx == nullptr || cypher == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  // There are two ways to be empty: the optional has no value after the transaction was consumed,
  // or it holds a null shared pointer. Both are a state error, and the double dereference further
  // down relies on this test.
  if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
  dalq::ExecOptions options;
  if (std::string bad; !exec_options_from_c(opts, options, bad)) return fail(out_err, DALQ_EARG, bad);
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  dalq::Transaction& t = **tx->tx;
  // The handle can still hold a transaction that no longer has a database; it must be caught
  // before tx_target, which dereferences that pointer.
  if (t.database == nullptr) return fail(out_err, DALQ_EERR, "transaction is not active");
  auto clock = dalq::new_statement_clock(options.time_limit_ms);
  return stoppable(
      tx_target(t, clock.get()), out_err,
      [&] {
        auto r = dalq::tx_run_query(t, *text, options);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        return DALQ_OK;
      },
      t.database);
}

int tx_exec_start(DalqTransaction* tx, const char* cypher, const DalqExecOptions* opts,
                  DalqTxExecStream** out_stream, char** out_err) {
  if (tx == nullptr || cypher == nullptr || out_stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
  dalq::ExecOptions options;
  if (std::string bad; !exec_options_from_c(opts, options, bad)) return fail(out_err, DALQ_EARG, bad);
  dalq::Transaction& t = **tx->tx;
  if (t.database == nullptr) return fail(out_err, DALQ_EERR, "transaction is not active");
  auto clock = dalq::new_statement_clock(options.time_limit_ms);
  return stoppable(
      tx_target(t, clock.get()), out_err,
      [&] {
        auto kept = dalq::tx_start_kept_exec(t, cypher, options);
        if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
        if (kept.value()) {
          *out_stream = new DalqTxExecStream{std::move(kept).value(), clock};
          return DALQ_OK;
        }
        auto text = dalq::read_c_text(cypher);
        if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
        auto r = dalq::tx_start_exec(t, *text, options);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        *out_stream = new DalqTxExecStream{std::move(r).value(), clock};
        return DALQ_OK;
      },
      t.database);
}

int next_table(dalq::StatementStream* stream, const std::shared_ptr<dalq::StatementClock>& clock,
               DalqResultTable** out_table, int* out_has_table, char** out_err) {
  if (stream == nullptr || out_table == nullptr || out_has_table == nullptr)
    return fail(out_err, DALQ_EARG, "null argument");
  // A kept read's table, made when the stream started, goes to its handle
  // in one move.
  if (dalq::ResultTable* kept = dalq::kept_table_to_take(*stream)) {
    *out_table = hand_out(std::move(*kept), clock);
    // Moving out leaves a hollow table in the slot; clearing it keeps the next call from finding
    // it there and lets that call go on to next_result_table.
    stream->kept_table.reset();
    *out_has_table = 1;
    return DALQ_OK;
  }
  dalq::Database* db = stream->database;
  dalq::StopTarget target;
  if (db != nullptr) {
    target = dalq::ffi::stop_target(*db, clock.get());
    // The stream records which connection it runs on and whether a host transaction encloses it,
    // so these two fields replace what stop_target took from the database.
    target.connection = stream->connection;
    target.in_host_transaction = stream->inside_outer_transaction;
  }
  return stoppable(
      target, out_err,
      [&] {
        auto r = dalq::next_result_table(*stream);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        std::optional<dalq::ResultTable> table = std::move(r).value();
        // The end of the stream is a success, not an error: status DALQ_OK, a null table and 0 in
        // out_has_table. Hosts can loop until that flag is 0.
        if (!table) {
          *out_table = nullptr;
          *out_has_table = 0;
          return DALQ_OK;
        }
        *out_table = hand_out(std::move(*table), clock);
        *out_has_table = 1;
        return DALQ_OK;
      },
      db);
}

}  // namespace

extern "C" {

DALQ_API int dalq_interrupt(DalqDatabase* db) {
  // No guard, no allocation: a signal handler may call it.
  if (db == nullptr || !db->db || !db->db->connection_state) return DALQ_EARG;
  db->db->connection_state->stop->interrupt();
  return DALQ_OK;
}

DALQ_API int dalq_set_progress_handler(DalqDatabase* db, DalqProgressCallback callback, void* user_data,
                                       char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || !db->db || !db->db->connection_state) return fail(out_err, DALQ_EARG, "null argument");
    db->db->connection_state->stop->set_progress_handler(callback, user_data);
    return DALQ_OK;
  });
}

DALQ_API int dalq_run(DalqDatabase* db, const char* cypher, char** out_err) {
  return guarded(out_err, [&] { return db_run(db, cypher, nullptr, out_err); });
}

DALQ_API int dalq_run_with_options(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts,
                                   char** out_err) {
  return guarded(out_err, [&] { return db_run(db, cypher, opts, out_err); });
}

DALQ_API int dalq_exec_one(DalqDatabase* db, const char* cypher, DalqResultTable** out_table, char** out_err) {
  return guarded(out_err, [&] { return db_exec_one(db, cypher, nullptr, out_table, out_err); });
}

DALQ_API int dalq_exec_one_with_options(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts,
                                        DalqResultTable** out_table, char** out_err) {
  return guarded(out_err, [&] { return db_exec_one(db, cypher, opts, out_table, out_err); });
}

DALQ_API int dalq_exec_start(DalqDatabase* db, const char* cypher, DalqExecStream** out_stream, char** out_err) {
  return guarded(out_err, [&] { return db_exec_start(db, cypher, nullptr, out_stream, out_err); });
}

DALQ_API int dalq_exec_start_with_options(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts,
                                          DalqExecStream** out_stream, char** out_err) {
  return guarded(out_err, [&] { return db_exec_start(db, cypher, opts, out_stream, out_err); });
}

DALQ_API int dalq_stream_next_table(DalqExecStream* stream, DalqResultTable** out_table, int* out_has_table,
                                    char** out_err) {
  return guarded(out_err, [&] {
    if (stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    return next_table(stream->stream.get(), stream->clock, out_table, out_has_table, out_err);
  });
}

DALQ_API void dalq_exec_close(DalqExecStream* stream) {
  if (stream == nullptr) return;
  // Exceptions thrown while closing are swallowed, since a void export has no way to report them,
  // and the delete below still runs. Tables already handed out keep their own share of the clock.
  dalq::ffi::guarded_void([&] {
    if (stream->stream) dalq::close_exec_stream(*stream->stream);
  });
  delete stream;
}

DALQ_API int dalq_tx_run(DalqTransaction* tx, const char* cypher, char** out_err) {
  return guarded(out_err, [&] { return tx_run(tx, cypher, nullptr, out_err); });
}

DALQ_API int dalq_tx_run_with_options(DalqTransaction* tx, const char* cypher, const DalqExecOptions* opts,
                                      char** out_err) {
  return guarded(out_err, [&] { return tx_run(tx, cypher, opts, out_err); });
}

DALQ_API int dalq_tx_exec_start(DalqTransaction* tx, const char* cypher, DalqTxExecStream** out_stream,
                                char** out_err) {
  return guarded(out_err, [&] { return tx_exec_start(tx, cypher, nullptr, out_stream, out_err); });
}

DALQ_API int dalq_tx_exec_start_with_options(DalqTransaction* tx, const char* cypher,
                                             const DalqExecOptions* opts, DalqTxExecStream** out_stream,
                                             char** out_err) {
  return guarded(out_err, [&] { return tx_exec_start(tx, cypher, opts, out_stream, out_err); });
}

DALQ_API int dalq_stream_tx_next_table(DalqTxExecStream* stream, DalqResultTable** out_table,
                                       int* out_has_table, char** out_err) {
  return guarded(out_err, [&] {
    if (stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    return next_table(stream->stream.get(), stream->clock, out_table, out_has_table, out_err);
  });
}

DALQ_API void dalq_exec_tx_close(DalqTxExecStream* stream) {
  if (stream == nullptr) return;
  dalq::ffi::guarded_void([&] {
    if (stream->stream) dalq::close_exec_stream(*stream->stream);
  });
  delete stream;
}

}  // extern "C"
