// Database lifecycle exports: open, close, versions, migration, VACUUM.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/backends/default/runtime/admin/index_listing.h"
#include "core/c_boundary.h"
#include "core/migration.h"
#include "ffi/handles.h"

using namespace dalq;
using dalq::ffi::fail;
using dalq::ffi::guarded;

// The record's layout is part of the interface.
static_assert(sizeof(void*) != 8 || sizeof(DalqMigrationReport) == 32);
// Checked at every pointer width, unlike its neighbours. The size and the last two offsets depend
// on the width: they are 32, 16 and 24 with 8-byte pointers, and elsewhere their conditions make
// the assertions hold trivially.
static_assert(offsetof(DalqMigrationReport, migrated) == 8);
static_assert(sizeof(void*) != 8 || offsetof(DalqMigrationReport, step_count) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DalqMigrationReport, steps) == 24);

namespace {

// Both open exports end here. A null path is allowed only for the read-write open, which then
// receives an empty optional. A path that is given must be UTF-8, non-empty and not refused as a
// URI.
int open_common(const char* path, bool readonly, DalqDatabase** out_db, char** out_err) {
  if (out_db == nullptr) return fail(out_err, DALQ_EARG, "out_db is null");
  if (readonly && path == nullptr) return fail(out_err, DALQ_EARG, "path is null");
  std::optional<std::string> p;
  if (path != nullptr) {
    p = read_c_text(path);
    if (!p) return fail(out_err, DALQ_EUTF, "path not utf-8");
    // The empty path would name SQLite's private temporary database and put
    // the sidecar roots in the working directory: refuse it.
    if (p->empty()) return fail(out_err, DALQ_EARG, "path is empty");
    if (auto uri = refuse_uri_path(*p); !uri.ok()) return fail(out_err, DALQ_EARG, uri.error());
  }
  // The read-only branch may dereference p because a null path was refused above; the other branch
  // passes the optional on, empty or not.
  auto opened = readonly ? open_database_readonly(*p) : open_database(p);
  // On failure out_db is not written, so the host must go by the status and not by the pointer. On
  // success it receives a new handle, which the host gives back through dalq_close.
  if (!opened.ok()) return fail(out_err, DALQ_EERR, opened.error());
  *out_db = new DalqDatabase{std::move(opened).value()};
  return DALQ_OK;
}

}  // namespace

extern "C" {

DALQ_API int dalq_open(const char* path, DalqDatabase** out_db, char** out_err) {
  return guarded(out_err, [&] { return open_common(path, false, out_db, out_err); });
}

DALQ_API int dalq_open_existing_readonly(const char* path, DalqDatabase** out_db, char** out_err) {
  return guarded(out_err, [&] { return open_common(path, true, out_db, out_err); });
}

// Pairs with the new in open_common. Deleting null does nothing, so a null handle is accepted; a
// handle must be closed once only.
DALQ_API void dalq_close(DalqDatabase* db) {
  dalq::ffi::guarded_void([&] { delete db; });
}

// Reports the version stored in this database, whereas dalq_current_schema_version takes its
// answer without consulting the database.
DALQ_API int dalq_schema_version(const DalqDatabase* db, int32_t* out, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || out == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    *out = stored_schema_version(*db->db);
    return DALQ_OK;
  });
}

// The handle is required but otherwise unused, as the version asked for does not depend on it.
DALQ_API int dalq_current_schema_version(const DalqDatabase* db, int32_t* out, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || out == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    *out = current_schema_version();
    return DALQ_OK;
  });
}

DALQ_API int dalq_needs_migration(const DalqDatabase* db, int32_t* out, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || out == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    *out = needs_migration(*db->db) ? 1 : 0;
    return DALQ_OK;
  });
}

DALQ_API int dalq_indexes_json_malloc(DalqDatabase* db, uint8_t** out_ptr, size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || out_ptr == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    auto r = user_indexes_json(db->db->conn());
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return dalq::output_bytes_malloc(r.value(), out_ptr, out_len, out_err);
  });
}

DALQ_API int dalq_vacuum(DalqDatabase* db, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    // The rebuild runs under the database's stop target, and the lambda's status is returned as it
    // is.
    return dalq::ffi::stoppable(dalq::ffi::stop_target(*db->db), out_err, [&] {
      auto r = vacuum_database(*db->db);
      if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
      return DALQ_OK;
    });
  });
}

DALQ_API int dalq_migrate(DalqDatabase* db, DalqMigrationReport* report, char** out_err) {
  return guarded(out_err, [&] {
    if (db == nullptr || report == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    // The lambda can return only a status, so the result is carried out through this optional. It
    // is set whenever the status is DALQ_OK, which is why it may be dereferenced after the check.
    std::optional<MigrationResult> done;
    const int rc = dalq::ffi::stoppable(dalq::ffi::stop_target(*db->db), out_err, [&] {
      auto r = migrate_database(db->db->conn(), db->db->schema_version);
      if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
      done = std::move(r).value();
      return DALQ_OK;
    });
    // A failed or stopped migration returns here with the report untouched, so the host must not
    // read or clear a report it has not initialised.
    if (rc != DALQ_OK) return rc;
    const MigrationResult& m = *done;
    report->from_version = m.from_version;
    report->to_version = m.to_version;
    report->migrated = m.migrated ? 1 : 0;
    report->step_count = m.steps.size();
    // The steps become one comma-separated string: two steps a and b give "a,b" and a count of 2.
    // Without steps the pointer is null and the count 0. The string belongs to the host until
    // dalq_migration_report_clear frees it.
    report->steps = m.steps.empty() ? nullptr : c_string_without_nul(fmt::format("{}", fmt::join(m.steps, ",")));
    return DALQ_OK;
  });
}

// Frees the string, not the record, which stays the host's. Resetting the pointer makes a second
// call harmless. The versions and the migrated flag keep their values.
DALQ_API void dalq_migration_report_clear(DalqMigrationReport* report) {
  dalq::ffi::guarded_void([&] {
    if (report == nullptr) return;
    if (report->steps != nullptr) dalq_string_free(report->steps);
    report->steps = nullptr;
    report->step_count = 0;
  });
}

}  // extern "C"
