#include "core/backends/default/connection_setup.h"

#include "core/sqlite_handle.h"

namespace dalq {

namespace {

// SQLite before 3.41.2 answers wrongly through a Bloom filter on an index of
// expressions once the file holds statistics (sqlite_stat1, written by ANALYZE
// and by the PRAGMA optimize that follows CREATE INDEX): a lookup through the
// index of a text's first 12 characters then misses every longer text, so a
// MERGE duplicates the node and a DELETE by name deletes nothing. On such a
// release the filter is switched off for the connection. SQLite names the
// filter's bit among its optimizations SQLITE_BloomFilter, in no public header.
constexpr int kSoundBloomFilterRelease = 3041002;
constexpr unsigned kSqliteBloomFilterBit = 0x00080000;

void guard_sqlite_release(sqlite3* db) {
  if (sqlite3_libversion_number() < kSoundBloomFilterRelease)
    sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, kSqliteBloomFilterBit);
}

}  // namespace

Status<std::string> apply_connection_pragmas(sqlite3* db) {
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return make_err(sqlite_errmsg(db));
  guard_sqlite_release(db);
  // The page cache may grow to 64 MiB (SQLite's default is 2 MiB). A bulk
  // write reaches the relationship and property indexes at random places;
  // past a few hundred thousand rows each such touch outside the default
  // cache is a read of the file, and those reads, not the work on the rows,
  // decided the time. The cache grows only as pages are read.
  return exec_sql(db,
                  "PRAGMA foreign_keys = ON;PRAGMA recursive_triggers = ON;"
                  "PRAGMA temp_store = MEMORY;PRAGMA case_sensitive_like = ON;PRAGMA cache_size = -65536;");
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
