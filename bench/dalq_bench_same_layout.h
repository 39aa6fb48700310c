// What the baselines written on the engine's own layout share: a copy of
// the engine's file, and the settings the engine's own connection runs with.
#pragma once

#include <sqlite3.h>

#include <string>

namespace dalq_bench {

inline constexpr const char* kEngineConnectionSettings =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
    "PRAGMA recursive_triggers = ON; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536;";

// Copies the database at `from` (with its log, through SQLite's backup) into
// the main database of `dst`; "" on success, else the message.
inline std::string backup_into(sqlite3* dst, const std::string& from) {
  sqlite3* src = nullptr;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(src);
    sqlite3_close(src);
    return e;
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  const int rc = b != nullptr ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
  if (b != nullptr) sqlite3_backup_finish(b);
  sqlite3_close(src);
  return rc == SQLITE_DONE ? std::string() : std::string("copying the engine's file failed: ") + sqlite3_errmsg(dst);
}

}  // namespace dalq_bench
