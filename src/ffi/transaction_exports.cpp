// Transaction and savepoint exports.
#include <optional>
#include <string>

#include "ffi/handles.h"

using namespace dalq;
using dalq::ffi::fail;
using dalq::ffi::guarded;

namespace {

// Frees the handle; a transaction left in it (a failed commit or rollback, or
// a close) is rolled back first.
void free_tx_handle(DalqTransaction* h) {
  // Two tests are needed: the optional may be empty, and the shared pointer inside it may be null.
  if (h->tx && *h->tx) drop_transaction(**h->tx);
  delete h;
}

// Used by the close export only; a savepoint still held is passed to savepoint_guard_drop before
// the handle goes away.
void free_sp_handle(DalqSavepoint* h) {
  if (h->sp) savepoint_guard_drop(*h->sp);
  delete h;
}

// Ends the transaction and uses up the handle. Past the null check, each return path has deleted
// `h`, whether or not the commit or rollback worked, so the caller must not pass that pointer to
// any export again, including dalq_tx_close.
int tx_end(DalqTransaction* h, char** out_err, bool commit) {
  if (h == nullptr) return fail(out_err, DALQ_EARG, "null tx");
  std::optional<std::shared_ptr<Transaction>> taken = std::move(h->tx);
  // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
  // explicitly.
  h->tx.reset();
  if (!taken) {
    delete h;
    return fail(out_err, DALQ_ESTATE, "tx already consumed");
  }
  // `taken` keeps its shared pointer until the function returns, so this reference outlives the
  // deletion of the handle.
  Transaction& tx = **taken;
  // The result is kept in `r` and looked at only after the cleanup, so a failed commit still drops
  // the transaction and frees the handle before its error is reported.
  auto r = commit ? commit_transaction(tx) : rollback_transaction(tx);
  // Whatever happened, the handle is used up; what is still open is rolled back.
  drop_transaction(tx);
  delete h;
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

// Follows the same ownership rule as tx_end: any non-null handle is deleted on each return path,
// so a failed release or rollback cannot be retried through it.
int sp_end(DalqSavepoint* h, char** out_err, bool release) {
  if (h == nullptr) return fail(out_err, DALQ_EARG, "null savepoint");
  std::optional<Savepoint> taken = std::move(h->sp);
  h->sp.reset();
  if (!taken) {
    delete h;
    return fail(out_err, DALQ_ESTATE, "savepoint already consumed");
  }
  // Works on the local savepoint, which is why the handle can be deleted before the result is
  // checked.
  auto r = release ? release_savepoint(*taken) : rollback_savepoint(*taken);
  delete h;
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

}  // namespace

extern "C" {

// `out_tx` is written only on success. The new handle belongs to the caller, who gives it up
// through exactly one of commit, rollback or close.
DALQ_API int dalq_tx_begin(DalqDatabase* db, DalqTransaction** out_tx, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || out_tx == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    auto tx = begin_transaction(*db->db);
    if (!tx.ok()) return fail(out_err, DALQ_EERR, tx.error());
    *out_tx = new DalqTransaction{std::move(tx).value()};
    return DALQ_OK;
  });
}

DALQ_API int dalq_tx_commit(DalqTransaction* tx, char** out_err) {
  return guarded(out_err, [&] { return tx_end(tx, out_err, true); });
}

DALQ_API int dalq_tx_rollback(DalqTransaction* tx, char** out_err) {
  return guarded(out_err, [&] { return tx_end(tx, out_err, false); });
}

// Closing a transaction that was not committed rolls it back, so this is the way to abandon one
// without getting an error code.
DALQ_API void dalq_tx_close(DalqTransaction* tx) {
  if (tx == nullptr) return;
  dalq::ffi::guarded_void([&] { free_tx_handle(tx); });
}

// The transaction handle stays usable afterwards. The savepoint gets a handle of its own, which
// must be released, rolled back or closed separately.
DALQ_API int dalq_tx_savepoint(DalqTransaction* tx, DalqSavepoint** out_sp, char** out_err) {
  return guarded(out_err, [&] {
    if (tx == nullptr || out_sp == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    if (!tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    auto sp = create_savepoint(*tx->tx);
    if (!sp.ok()) return fail(out_err, DALQ_EERR, sp.error());
    *out_sp = new DalqSavepoint{std::move(sp).value()};
    return DALQ_OK;
  });
}

// Same as dalq_tx_savepoint but with a name, which dalq_tx_rollback_to can later refer to.
DALQ_API int dalq_tx_savepoint_named(DalqTransaction* tx, const char* name, DalqSavepoint** out_sp,
                                     char** out_err) {
  return guarded(out_err, [&] {
    if (tx == nullptr || name == nullptr || out_sp == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    auto n = read_c_text(name);
    // The name is checked before the transaction state, so a badly encoded name gives DALQ_EUTF
    // even on a consumed handle.
    if (!n) return fail(out_err, DALQ_EUTF, "savepoint name not utf-8");
    if (!tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    auto sp = create_named_savepoint(*tx->tx, *n);
    if (!sp.ok()) return fail(out_err, DALQ_EERR, sp.error());
    *out_sp = new DalqSavepoint{std::move(sp).value()};
    return DALQ_OK;
  });
}

// Finds the savepoint by name and takes no DalqSavepoint handle, so it frees none; the transaction
// handle also remains open on success and failure alike.
DALQ_API int dalq_tx_rollback_to(DalqTransaction* tx, const char* name, char** out_err) {
  return guarded(out_err, [&] {
    if (tx == nullptr || name == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    auto n = read_c_text(name);
    if (!n) return fail(out_err, DALQ_EUTF, "savepoint name not utf-8");
    if (!tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    auto r = rollback_to_savepoint(**tx->tx, *n);
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return DALQ_OK;
  });
}

DALQ_API int dalq_sp_release(DalqSavepoint* sp, char** out_err) {
  return guarded(out_err, [&] { return sp_end(sp, out_err, true); });
}

DALQ_API int dalq_sp_rollback(DalqSavepoint* sp, char** out_err) {
  return guarded(out_err, [&] { return sp_end(sp, out_err, false); });
}

// For a savepoint that was neither released nor rolled back through its handle; those two calls
// already free it.
DALQ_API void dalq_sp_close(DalqSavepoint* sp) {
  if (sp == nullptr) return;
  dalq::ffi::guarded_void([&] { free_sp_handle(sp); });
}

}  // extern "C"
