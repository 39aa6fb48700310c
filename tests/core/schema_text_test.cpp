// The schema text, its migration sections and the graph-shape batches.
#include <gtest/gtest.h>

#include "core/backends/default/graph_shape_schema.h"
#include "core/backends/default/schema.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::rows_of;

namespace {

sqlite3* fresh_raw() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  (void)exec_sql(db, "PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON;");
  return db;
}

// Owns the handle. A copy would close the same handle a second time, so keep one guard per
// database.
struct RawGuard {
  sqlite3* db;
  ~RawGuard() { sqlite3_close(db); }
};

// Each sort covers every column except the trailing count, so equal tables give equal snapshots.
// Tests index the result by position in this array, so the order of the queries matters.
const char* const kStats[] = {
    "SELECT * FROM graph_shape_node_scope ORDER BY 1",
    "SELECT * FROM graph_shape_node_property ORDER BY 1, 2, 3, 4",
    "SELECT * FROM graph_shape_edge_scope ORDER BY 1, 2, 3",
    "SELECT * FROM graph_shape_edge_property ORDER BY 1, 2, 3, 4, 5, 6",
};

std::vector<std::vector<std::string>> stats(sqlite3* db) {
  std::vector<std::vector<std::string>> out;
  for (const char* q : kStats) out.push_back(rows_of(db, q));
  return out;
}

// Labels 1=A, 2=B, 3=C; group 2 = {A, B}, group 3 = {C}; type 1 = R; key 1 = p.
const char* const kSmallGraph =
    "INSERT INTO label_type(type) VALUES ('A'), ('B'), ('C');"
    "INSERT INTO label_group(signature, labels_json) VALUES ('1,2', '[\"A\",\"B\"]'), ('3', '[\"C\"]');"
    "INSERT INTO label_group_member VALUES (2, 1, 0), (2, 2, 1), (3, 3, 0);"
    "INSERT INTO edge_type(type) VALUES ('R'); INSERT INTO key_dict(name) VALUES ('p');"
    "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 1), (3, 3);"
    "INSERT INTO node_property VALUES (1, 1, 42), (3, 1, x'01');"
    "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 2, 3, 1), (2, 1, 3, 1);"
    "INSERT INTO edge_property VALUES (2, 1, 'txt');";

}  // namespace

TEST(SchemaText, MarkersCutTheMigrationSections) {
  EXPECT_TRUE(schema_graph_shape_section().starts_with("CREATE TABLE IF NOT EXISTS graph_shape_node_scope"));
  EXPECT_TRUE(schema_fulltext_section().starts_with("CREATE TABLE IF NOT EXISTS dalq_fulltext_index_catalog"));
  EXPECT_TRUE(schema_vector_section().starts_with("CREATE TABLE IF NOT EXISTS dalq_vector_index_catalog"));
  EXPECT_EQ(schema_fulltext_section().find("dalq_vector"), std::string_view::npos);
  EXPECT_EQ(schema_graph_shape_section().find("dalq_fulltext"), std::string_view::npos);
  // The version is set by the last statement, so a run that stops earlier leaves the old number in
  // place.
  EXPECT_TRUE(schema_text().ends_with("PRAGMA user_version = 9;\n"));
}

TEST(SchemaText, RunningItTwiceChangesNothing) {
  RawGuard g{fresh_raw()};
  exec_ok(g.db, schema_text());
  exec_ok(g.db, kGraphShapeTriggerDropSql);
  const auto objects = rows_of(g.db, "SELECT type, name FROM sqlite_master ORDER BY name");
  exec_ok(g.db, schema_text());
  EXPECT_EQ(int_of(g.db, "SELECT COUNT(*) FROM label_group"), 1);
  EXPECT_EQ(int_of(g.db, "SELECT COUNT(*) FROM graph_shape_maintenance_control"), 1);
  // The second run creates the triggers again, so they must be dropped again before the two object
  // lists can match.
  exec_ok(g.db, kGraphShapeTriggerDropSql);
  EXPECT_EQ(rows_of(g.db, "SELECT type, name FROM sqlite_master ORDER BY name"), objects);
}

TEST(SchemaText, SectionsRunOnAnOlderLayout) {
  RawGuard g{fresh_raw()};
  exec_ok(g.db, schema_text());
  exec_ok(g.db,
          "DROP TABLE dalq_vector_embedding_row_cache; DROP TABLE dalq_vector_dirty; DROP TABLE "
          "dalq_vector_index_catalog; DROP TABLE dalq_fulltext_dirty; DROP TABLE dalq_fulltext_index_catalog;");
  exec_ok(g.db, std::string(schema_fulltext_section()));
  exec_ok(g.db, std::string(schema_vector_section()));
  // The five dropped tables are back, and one further dalq_ table makes six. In GLOB the
  // underscore is a plain character, not a wildcard as in LIKE.
  EXPECT_EQ(int_of(g.db, "SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'dalq_*' AND type = 'table'"), 6);
}

TEST(GraphShape, RebuildCountsByTheRules) {
  RawGuard g{fresh_raw()};
  exec_ok(g.db, schema_text());
  exec_ok(g.db, kGraphShapeTriggerDropSql);
  exec_ok(g.db, kSmallGraph);
  exec_ok(g.db, "INSERT INTO graph_shape_node_scope VALUES (77, 5)");  // stale
  exec_ok(g.db, kGraphShapeRebuildSql);
  const auto s = stats(g.db);
  // Node 1 is in group {A, B} and counts once under label 1 and once under label 2. Node 2 has no
  // labels and counts under 0. The row for label 77 is gone, so the rebuild clears old rows before
  // counting.
  EXPECT_EQ(s[0], (std::vector<std::string>{"0|1", "1|1", "2|1", "3|1"}));
  EXPECT_EQ(s[1], (std::vector<std::string>{"1|1|integer||1", "2|1|integer||1", "3|1|blob|01|1"}));
  // Edge 1 runs from the unlabelled node 2 to C, giving 1|0|3. Edge 2 starts at a node with two
  // labels, so it gives both 1|1|3 and 1|2|3, and its one property is doubled in the same way
  // below.
  EXPECT_EQ(s[2], (std::vector<std::string>{"1|0|3|1", "1|1|3|1", "1|2|3|1"}));
  EXPECT_EQ(s[3], (std::vector<std::string>{"1|1|3|1|text||1", "1|2|3|1|text||1"}));
}

TEST(GraphShape, MaintenanceTriggersAgreeWithTheRebuild) {
  // The section's row-by-row triggers (dropped in every open database) must
  // still count as the rebuild does while they exist, as during a migration.
  RawGuard g{fresh_raw()};
  exec_ok(g.db, schema_text());
  exec_ok(g.db, kSmallGraph);
  // The steps pick the hard cases: a loop on node 4, a value that changes storage type, and a
  // relabelling of node 4 from {A, B} to {C} while edges 3 and 4 and their properties hang on it,
  // so their counts must move too.
  exec_ok(g.db,
          "INSERT INTO node(id, label_group_id) VALUES (4, 2);"
          "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (3, 4, 4, 1), (4, 4, 2, 1);"
          "INSERT INTO edge_property VALUES (3, 1, 1.5), (4, 1, x'10aa');"
          "UPDATE node_property SET value = 'now text' WHERE node_id = 1;"
          "UPDATE node SET label_group_id = 3 WHERE id = 4;"
          "UPDATE edge_property SET value = 7 WHERE edge_id = 3;"
          "DELETE FROM edge_property WHERE edge_id = 4;"
          "DELETE FROM edge WHERE id = 1;");
  // Taken before the rebuild, which overwrites the same tables.
  const auto by_triggers = stats(g.db);
  exec_ok(g.db, kGraphShapeRebuildSql);
  EXPECT_EQ(by_triggers, stats(g.db));
}
