// The two rebuilds of the index catalogue and queue tables that migration runs.
#include <gtest/gtest.h>

#include "core/backends/default/runtime/admin/sidecar_catalog_migration.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::rows_of;

namespace {

const char* const kLayout =
    "SELECT name || ' ' || rootpage || ' ' || sql FROM sqlite_master WHERE name LIKE 'dalq_fulltext%' OR name LIKE "
    "'dalq_vector%' ORDER BY name";
const char* const kRows =
    "SELECT 'c', index_name, entity_kind FROM dalq_fulltext_index_catalog UNION ALL "
    "SELECT 'd', entity_kind, entity_id FROM dalq_fulltext_dirty UNION ALL "
    "SELECT 'v', index_name, state FROM dalq_vector_index_catalog UNION ALL "
    "SELECT 'q', index_name, entity_id FROM dalq_vector_dirty UNION ALL "
    "SELECT 'r', index_name, hex(vector_blob) FROM dalq_vector_embedding_row_cache ORDER BY 1, 2, 3";

void fill(sqlite3* db) {
  exec_ok(db,
          "INSERT INTO dalq_fulltext_index_catalog(index_name, entity_kind, labels_json, properties_json, analyzer, "
          "options_json, state, generation, failure_message) VALUES ('f', 'NODE', '[]', '[]', 'standard', '{}', "
          "'ONLINE', 0, NULL);"
          "INSERT INTO dalq_fulltext_dirty VALUES ('NODE', 7);"
          "INSERT INTO dalq_vector_index_catalog(index_name, entity_kind, labels_json, properties_json, dimensions, "
          "metric, state) VALUES ('v', 'NODE', '[]', '[]', 2, 'l2', 'ONLINE');"
          "INSERT INTO dalq_vector_dirty VALUES ('v', 'NODE', 7);"
          "INSERT INTO dalq_vector_embedding_row_cache VALUES ('v', 'NODE', 7, 'h', X'01', 'f32le', 'none');");
}

// A file already in the current form is left alone, again and again.
TEST(SidecarCatalogMigration, RelaxLeavesTablesThatAdmitRelationships) {
  auto db = core_test::open_memory();
  sqlite3* c = db->conn();
  fill(c);
  const auto layout = rows_of(c, kLayout);
  for (int i = 0; i < 2; ++i) {
    auto r = migrate_sidecar_catalogs_relax(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rows_of(c, kLayout), layout);
  }
}

// One table that admits only 'NODE' is enough to rebuild all five; every row
// of the catalogues and of the queues that hang off them survives.
TEST(SidecarCatalogMigration, RelaxRebuildsNodeOnlyTablesKeepingRows) {
  auto db = core_test::open_memory();
  sqlite3* c = db->conn();
  fill(c);
  const auto rows = rows_of(c, kRows);
  exec_ok(c,
          "CREATE TEMP TABLE keep AS SELECT * FROM dalq_fulltext_dirty; DROP TABLE dalq_fulltext_dirty;"
          "CREATE TABLE dalq_fulltext_dirty (entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE')), "
          "entity_id INTEGER NOT NULL, PRIMARY KEY (entity_kind, entity_id)) WITHOUT ROWID;"
          "INSERT INTO dalq_fulltext_dirty SELECT * FROM temp.keep; DROP TABLE temp.keep;");
  auto r = migrate_sidecar_catalogs_relax(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_of(c, kRows), rows);
  const auto layout = rows_of(c, kLayout);
  ASSERT_EQ(layout.size(), 5u);
  for (const std::string& t : layout) {
    EXPECT_EQ(t.find("__relax_old"), std::string::npos) << t;
    EXPECT_EQ(t.find("NOT NULL PRIMARY KEY"), std::string::npos) << t;
  }
  exec_ok(c, "INSERT INTO dalq_fulltext_dirty VALUES ('RELATIONSHIP', 1);");
  // Now in the relaxed form: a second run changes nothing.
  ASSERT_TRUE(migrate_sidecar_catalogs_relax(c).ok());
  EXPECT_EQ(rows_of(c, kLayout), layout);

  // The key rebuild gives back the current form, rows still there.
  r = migrate_sidecar_catalogs_not_null_pk(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_of(c, "SELECT count(*) FROM dalq_vector_dirty"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows_of(c, "SELECT count(*) FROM dalq_vector_embedding_row_cache"), std::vector<std::string>{"1"});
  auto fresh = core_test::open_memory();
  const char* const kSql =
      "SELECT name || ' ' || sql FROM sqlite_master WHERE name LIKE 'dalq_fulltext%' OR name LIKE 'dalq_vector%' "
      "ORDER BY name";
  EXPECT_EQ(rows_of(c, kSql), rows_of(fresh->conn(), kSql));
  EXPECT_EQ(rows_of(c, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace
