#include "core/migration.h"


#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "core/backends/default/connection_setup.h"
#include "core/backends/default/graph_shape_schema.h"
#include "core/backends/default/runtime/admin/sidecar_catalog_migration.h"
#include "core/backends/default/schema.h"
#include "core/database.h"
#include "core/layout_facts.h"
#include "core/result_table.h"
#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The chain: a file at version v runs every step from v on.
struct MigrationStep {
  int32_t from_version;
  const char* name;
};
constexpr std::array<MigrationStep, 6> kSteps = {{
    {3, "v3_to_v4"},
    {4, "v4_to_v5_planner_graph_shape_deltas"},
    {5, "v5_to_v6_fulltext_catalog"},
    {6, "v6_to_v7_vector_catalog"},
    {7, "v7_to_v8_relationship_semantic_indexes"},
    {8, "v8_to_v9_semantic_index_catalog_not_null_primary_keys"},
}};

Status<std::string> run_chain(sqlite3* db, int32_t from) {
  if (from <= 4) {
    DALQ_TRY(exec_sql(db, std::string(schema_graph_shape_section())));
    DALQ_TRY(exec_sql(db, kGraphShapeRebuildSql));
  }
  // Files of every version leave without the row-by-row maintenance triggers:
  // the write pipeline keeps the statistics, and triggers left in a file
  // would count every write twice.
  DALQ_TRY(exec_sql(db, kGraphShapeTriggerDropSql));
  if (from <= 5) DALQ_TRY(exec_sql(db, std::string(schema_fulltext_section())));
  if (from <= 6) DALQ_TRY(exec_sql(db, std::string(schema_vector_section())));
  DALQ_TRY(exec_sql(db, kNodePropertyOtherIndexSql));
  DALQ_TRY(exec_sql(db, kNodePropertyTextIndexSql));
  if (from <= 7) DALQ_TRY(migrate_sidecar_catalogs_relax(db));
  DALQ_TRY(migrate_sidecar_catalogs_not_null_pk(db));
  DALQ_TRY(exec_sql(db, fmt::format("PRAGMA user_version = {};", kCurrentSchemaVersion)));
  return exec_sql(db, "COMMIT");
}

}  // namespace

Result<MigrationResult, std::string> migrate_database(sqlite3* db, int32_t& schema_version) {
  if (!in_autocommit(db)) return make_err(std::string("MIGRATE DATABASE cannot run inside an open transaction"));
  note_layout_change(db);
  const int32_t from = DALQ_TRY(read_user_version(db));
  MigrationResult result;
  result.from_version = from;
  if (from == kCurrentSchemaVersion) {
    // A current file made before the full text index existed gets it here;
    // the layout is otherwise the same, so the file keeps its version and
    // the report says it was current.
    if (!has_node_property_text_index(db)) {
      DALQ_TRY(exec_sql(db, "BEGIN IMMEDIATE"));
      if (auto r = exec_sql(db, kNodePropertyTextIndexSql); !r.ok()) {
        (void)exec_sql(db, "ROLLBACK");
        return make_err(std::move(r).error());
      }
      DALQ_TRY(exec_sql(db, "COMMIT"));
    }
    schema_version = from;
    result.to_version = from;
    return result;
  }
  if (from < kMinSupportedSchemaVersion)
    return make_err(fmt::format("Dalq database schema version {} is older than minimum supported version {}", from,
                                kMinSupportedSchemaVersion));
  if (from > kCurrentSchemaVersion)
    return make_err(fmt::format("Dalq database schema version {} is newer than supported version {}", from,
                                kCurrentSchemaVersion));
  DALQ_TRY(exec_sql(db, "BEGIN IMMEDIATE"));
  if (auto r = run_chain(db, from); !r.ok()) {
    (void)exec_sql(db, "ROLLBACK");
    return make_err(std::move(r).error());
  }
  const int32_t now = DALQ_TRY(read_user_version(db));
  schema_version = now;
  for (const MigrationStep& step : kSteps)
    if (step.from_version >= from) result.steps.emplace_back(step.name);
  result.to_version = now;
  result.migrated = true;
  return result;
}

std::string migration_report_sql(const MigrationResult& result) {
  return fmt::format(
      "DROP TABLE IF EXISTS temp.__dalq_migration_report;CREATE TEMP TABLE __dalq_migration_report(from_version "
      "INTEGER NOT NULL,to_version INTEGER NOT NULL,status TEXT NOT NULL,detail TEXT);INSERT INTO "
      "__dalq_migration_report(from_version, to_version, status, detail)VALUES ({}, {}, {}, {});",
      result.from_version, result.to_version, quote_sql_string(result.migrated ? "migrated" : "already_current"),
      result.steps.empty() ? std::string("NULL") : quote_sql_string(fmt::format("{}", fmt::join(result.steps, ","))));
}

Status<std::string> vacuum_database(Database& db) {
  if (db.schema_version != kCurrentSchemaVersion)
    return make_err(fmt::format(
        "Dalq database schema version {} is read-only in this runtime; run MIGRATE DATABASE to upgrade to schema "
        "version {} before executing VACUUM DATABASE",
        db.schema_version, kCurrentSchemaVersion));
  if (!in_autocommit(db.conn())) return make_err(std::string("VACUUM DATABASE cannot run inside an open transaction"));
  // SQLite refuses VACUUM while a SELECT runs: reads under way go on from memory.
  park_reads_under_way(db.conn());
  return exec_sql(db.conn(), kVacuumSql);
}

}  // namespace dalq
