// Upgrading files of older layouts to the current one, and VACUUM, which
// shares the version gate.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "types/result.h"

namespace dalq {

struct Database;

// What one migration did: the steps that ran, in order, and the versions
// before and after. `migrated` is false for a file that was already current.
struct MigrationResult {
  std::vector<std::string> steps;
  int32_t from_version = 0;
  int32_t to_version = 0;
  bool migrated = false;
};

// Upgrades a file at version 3..8 to the current version in one write
// transaction, rolled back whole on the first failure. `schema_version`
// receives the version read afterwards.
Result<MigrationResult, std::string> migrate_database(sqlite3* db, int32_t& schema_version);

// The batch that (re)creates temp.__dalq_migration_report holding the one
// row MIGRATE DATABASE yields.
std::string migration_report_sql(const MigrationResult& result);

// VACUUM, then a truncating WAL checkpoint; refused on an older layout and
// inside a transaction.
Status<std::string> vacuum_database(Database& db);

inline constexpr const char* kVacuumSql = "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);";

}  // namespace dalq
