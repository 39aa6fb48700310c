#include "core/backends/default/connection_setup.h"

#include "core/sqlite_handle.h"

namespace dalq {

Status<std::string> apply_connection_pragmas(sqlite3* db) {
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return make_err(sqlite_errmsg(db));
  return exec_sql(db,
                  "PRAGMA foreign_keys = ON;PRAGMA recursive_triggers = ON;"
                  "PRAGMA temp_store = MEMORY;PRAGMA case_sensitive_like = ON;");
}

Result<int32_t, std::string> read_user_version(sqlite3* db) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "PRAGMA user_version"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return make_err(std::string("PRAGMA user_version returned no rows"));
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
    return make_err(std::string("PRAGMA user_version is not an integer"));
  // Read in full: a value outside 32 bits must not wrap into a valid version.
  const int64_t v = sqlite3_column_int64(stmt.get(), 0);
  if (v < INT32_MIN || v > INT32_MAX)
    return make_err(std::string("PRAGMA user_version is out of the 32-bit range"));
  return static_cast<int32_t>(v);
}

}  // namespace dalq
