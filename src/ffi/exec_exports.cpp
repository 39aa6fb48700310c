// Statement execution exports: run, exec_one and streams, at database and
// transaction level.
#include <memory>
#include <optional>
#include <string>

#include "core/query_params.h"
#include "core/stream.h"
#include "ffi/exec_handles.h"
#include "ffi/handles.h"

using dalq::ffi::fail;
using dalq::ffi::guarded;

namespace {

constexpr const char* kNotUtf8 = "openCypher not utf-8";

dalq::ExecOptions exec_options_from_c(const DalqExecOptions* opts) {
  if (opts == nullptr) return dalq::default_exec_options();
  std::optional<uint64_t> row_limit;
  if (opts->has_row_limit != 0) row_limit = opts->row_limit;
  // The host's map is shared, not copied.
  if (opts->params != nullptr) return dalq::ExecOptions{row_limit, opts->params->params};
  return dalq::ExecOptions{row_limit, dalq::QueryParams()};
}

int db_run(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, char** out_err) {
  if (db == nullptr || cypher == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  auto r = dalq::run_query(*db->db, *text, exec_options_from_c(opts));
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

int db_exec_one(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, DalqResultTable** out_table,
                char** out_err) {
  if (db == nullptr || cypher == nullptr || out_table == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  dalq::ExecOptions options = exec_options_from_c(opts);
  // A text whose program was kept was checked then: it is looked up as given.
  auto kept = dalq::start_kept_exec(*db->db, cypher, options);
  if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
  if (kept.value()) {
    auto r = dalq::exec_one_on(std::move(kept).value());
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    *out_table = new DalqResultTable{std::move(r).value()};
    return DALQ_OK;
  }
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  auto r = dalq::exec_one(*db->db, *text, options);
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  *out_table = new DalqResultTable{std::move(r).value()};
  return DALQ_OK;
}

int db_exec_start(DalqDatabase* db, const char* cypher, const DalqExecOptions* opts, DalqExecStream** out_stream,
                  char** out_err) {
  if (db == nullptr || cypher == nullptr || out_stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  dalq::ExecOptions options = exec_options_from_c(opts);
  auto kept = dalq::start_kept_exec(*db->db, cypher, options);
  if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
  if (kept.value()) {
    *out_stream = new DalqExecStream{std::move(kept).value()};
    return DALQ_OK;
  }
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  auto r = dalq::start_exec(*db->db, *text, options);
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  *out_stream = new DalqExecStream{std::move(r).value()};
  return DALQ_OK;
}

int tx_run(DalqTransaction* tx, const char* cypher, const DalqExecOptions* opts, char** out_err) {
  if (tx == nullptr || cypher == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  auto r = dalq::tx_run_query(**tx->tx, *text, exec_options_from_c(opts));
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

int tx_exec_start(DalqTransaction* tx, const char* cypher, const DalqExecOptions* opts,
                  DalqTxExecStream** out_stream, char** out_err) {
  if (tx == nullptr || cypher == nullptr || out_stream == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
  dalq::ExecOptions options = exec_options_from_c(opts);
  auto kept = dalq::tx_start_kept_exec(**tx->tx, cypher, options);
  if (!kept.ok()) return fail(out_err, DALQ_EERR, kept.error());
  if (kept.value()) {
    *out_stream = new DalqTxExecStream{std::move(kept).value()};
    return DALQ_OK;
  }
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  auto r = dalq::tx_start_exec(**tx->tx, *text, options);
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  *out_stream = new DalqTxExecStream{std::move(r).value()};
  return DALQ_OK;
}

int next_table(dalq::StatementStream* stream, DalqResultTable** out_table, int* out_has_table, char** out_err) {
  if (stream == nullptr || out_table == nullptr || out_has_table == nullptr)
    return fail(out_err, DALQ_EARG, "null argument");
  // A kept read's table, made when the stream started, goes to its handle
  // in one move.
  if (dalq::ResultTable* kept = dalq::kept_table_to_take(*stream)) {
    *out_table = new DalqResultTable{std::move(*kept)};
    stream->kept_table.reset();
    *out_has_table = 1;
    return DALQ_OK;
  }
  auto r = dalq::next_result_table(*stream);
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  std::optional<dalq::ResultTable> table = std::move(r).value();
  if (!table) {
    *out_table = nullptr;
    *out_has_table = 0;
    return DALQ_OK;
  }
  *out_table = new DalqResultTable{std::move(*table)};
  *out_has_table = 1;
  return DALQ_OK;
}

}  // namespace

extern "C" {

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
    return next_table(stream ? stream->stream.get() : nullptr, out_table, out_has_table, out_err);
  });
}

DALQ_API void dalq_exec_close(DalqExecStream* stream) {
  if (stream == nullptr) return;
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
    return next_table(stream ? stream->stream.get() : nullptr, out_table, out_has_table, out_err);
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
