// Files of the older layouts (schema versions 3 to 8) upgraded in place by
// dalq_migrate and MIGRATE DATABASE, and VACUUM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "capi/admin_fixture.h"
#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace migration_test {
namespace {

using capi_test::all_tables;
using capi_test::needs_migration;
using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::take_err;
using capi_test::version_of;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Looking inside files.

std::string render_cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
      return std::string("R") + buf;
    }
    case SQLITE_TEXT: return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      std::string out = "X'";
      for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", p[k]);
        out += h;
      }
      return out + "'";
    }
  }
}

// The schema objects (without their root pages) and every row of every table
// of a file, each as sorted texts with their storage classes, so that two
// images are equal exactly when the files hold the same layout and data.
struct FileImage {
  std::vector<std::string> schema;
  std::map<std::string, std::vector<std::string>> tables;
  bool operator==(const FileImage&) const = default;
};

FileImage image_of(const std::string& path) {
  RawDb raw(path);
  FileImage img;
  img.schema = raw.texts(
      "SELECT type || ' ' || name || ' ON ' || tbl_name || ': ' || coalesce(sql, '') FROM sqlite_master "
      "ORDER BY type, name");
  // Rows of every table but SQLite's planner statistics: which tables the
  // PRAGMA optimize after CREATE INDEX analyses is the SQLite release's
  // choice, not part of the content.
  for (const std::string& t : raw.texts(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_stat%' ORDER BY name")) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.get(), ("SELECT * FROM \"" + t + "\"").c_str(), -1, &st, nullptr);
    std::vector<std::string>& rows = img.tables[t];
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) row += (i ? "|" : "") + render_cell(st, i);
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
  }
  return img;
}

// Names what differs between two images, for a readable failure.
std::string image_diff(const FileImage& want, const FileImage& got) {
  std::string out;
  std::vector<std::string> only_want, only_got;
  std::set_difference(want.schema.begin(), want.schema.end(), got.schema.begin(), got.schema.end(),
                      std::back_inserter(only_want));
  std::set_difference(got.schema.begin(), got.schema.end(), want.schema.begin(), want.schema.end(),
                      std::back_inserter(only_got));
  for (const auto& s : only_want) out += "schema lost: " + s + "\n";
  for (const auto& s : only_got) out += "schema gained: " + s + "\n";
  for (const auto& [name, rows] : want.tables) {
    auto it = got.tables.find(name);
    if (it == got.tables.end()) out += "table lost: " + name + "\n";
    else if (it->second != rows)
      out += "rows differ in " + name + " (" + std::to_string(rows.size()) + " -> " +
             std::to_string(it->second.size()) + ")\n";
  }
  for (const auto& [name, rows] : got.tables)
    if (!want.tables.count(name)) out += "table gained: " + name + "\n";
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Running statements.

std::string run(DalqDatabase* db, const std::string& cypher) {
  std::string e;
  all_tables(db, nullptr, cypher, &e);
  return e;
}

json rows(DalqDatabase* db, const std::string& cypher) {
  std::string e;
  auto t = all_tables(db, nullptr, cypher, &e);
  if (!e.empty()) return "error: " + e;
  if (t.size() != 1) return "tables: " + std::to_string(t.size());
  return t[0].rows;
}

DalqDatabase* open_db(const std::string& path) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  EXPECT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
  return db;
}

std::string refusal(int version, const std::string& what) {
  return "Invalid query: Dalq database schema version " + std::to_string(version) +
         " is read-only in this runtime; run MIGRATE DATABASE to upgrade to schema version 9 before executing " +
         what;
}

// A migration's outcome as one JSON value, the same for both ways of asking:
// [from, to, status, detail].
json report_json(const DalqMigrationReport& r) {
  return json::array({r.from_version, r.to_version, r.migrated ? "migrated" : "already_current",
                      r.steps ? json(r.steps) : json(nullptr)});
}

enum class Via { Export, Statement };

// Migrates through dalq_migrate or MIGRATE DATABASE; the outcome as
// report_json gives it, or "error: <text>".
json migrate(DalqDatabase* db, Via via) {
  if (via == Via::Statement) {
    const json r = rows(db, "MIGRATE DATABASE");
    if (!r.is_array()) return r;
    EXPECT_EQ(r.size(), 1u) << r;
    return r.empty() ? json() : r[0];
  }
  // A failed call leaves the report as it was.
  DalqMigrationReport report{-7, -7, -7, 77, nullptr};
  char* err = nullptr;
  if (dalq_migrate(db, &report, &err) != DALQ_OK) {
    EXPECT_EQ(report.from_version, -7);
    EXPECT_EQ(report.to_version, -7);
    EXPECT_EQ(report.migrated, -7);
    EXPECT_EQ(report.step_count, 77u);
    EXPECT_EQ(report.steps, nullptr);
    return "error: " + take_err(err);
  }
  const json out = report_json(report);
  // The step count agrees with the names.
  size_t names = report.steps ? 1 : 0;
  for (const char* p = report.steps; p && *p; ++p) names += *p == ',';
  EXPECT_EQ(report.step_count, names);
  const DalqMigrationReport before = report;
  dalq_migration_report_clear(&report);
  EXPECT_EQ(report.steps, nullptr);
  EXPECT_EQ(report.step_count, 0u);
  EXPECT_EQ(report.from_version, before.from_version);
  EXPECT_EQ(report.to_version, before.to_version);
  EXPECT_EQ(report.migrated, before.migrated);
  return out;
}

const std::vector<std::string> kStepNames = {
    "v3_to_v4",
    "v4_to_v5_planner_graph_shape_deltas",
    "v5_to_v6_fulltext_catalog",
    "v6_to_v7_vector_catalog",
    "v7_to_v8_relationship_semantic_indexes",
    "v8_to_v9_semantic_index_catalog_not_null_primary_keys",
};

std::string steps_from(int version) {
  std::string out;
  for (int v = version; v <= 8; ++v) out += (out.empty() ? "" : ",") + kStepNames[v - 3];
  return out;
}

// ---------------------------------------------------------------------------
// Fixtures: a file filled at the current layout, then cut back to an older one.

// A graph with every kind of stored value, on nodes and relationships, nodes
// of no, one, two and three labels, a self-loop, and property indexes.
const char* const kGraph[] = {
    ("CREATE (a:Person:Employee {name: 'Ada Lovelace of Ockham', age: 36, height: 1.65, active: true, "
     "nick: '\u00e5da \u2713', empty: '', big: 9223372036854775807, small: -9223372036854775808, "
     "tiny: 1.0e-300, ints: [1, 2, 3], words: ['x', 'y'], floats: [1.5, -2.5], flags: [true, false], none: [], "
     "born: date('1815-12-10'), wakes: localtime('06:30:00.125'), meets: time('12:34:56+02:00'), "
     "seen: localdatetime('1840-01-02T03:04:05'), died: datetime('1852-11-27T10:00:00Z'), "
     "span: duration('P36Y11M17DT7H')})"
     "-[:KNOWS {since: 1833, weight: 0.75, note: 'met at a party', ok: false, tags: ['a', 'b'], "
     "when: date('1833-06-05'), lasted: duration('PT2H30M'), at: datetime('1833-06-05T20:00:00+01:00')}]->"
     "(b:Person {name: 'Charles Babbage', age: 79})"),
    "CREATE (:Person:Employee:Admin {name: 'Grace', age: 85, langs: ['COBOL']})",
    "CREATE ({name: 'unlabelled', n: 1})",
    ("MATCH (a:Person {name: 'Charles Babbage'}), (b:Admin) CREATE (a)-[:KNOWS {since: 1950}]->(b), "
     "(b)-[:MANAGES]->(b)"),
    "MATCH (a:Admin), (u {name: 'unlabelled'}) CREATE (a)-[:LIKES {score: -3}]->(u)",
    "CREATE INDEX FOR (n:Person) ON (n.name)",
    "CREATE INDEX knows_since FOR ()-[r:KNOWS]-() ON (r.since)",
};

// Stored kinds no statement writes yet (a point, a vector, bytes, a generic
// list), put on a node and a relationship the way the write pipeline would,
// statistics included.
const char* const kRawValues =
    "INSERT INTO key_dict(name) VALUES ('loc'), ('vec'), ('bytes'), ('mixed');"
    "CREATE TEMP TABLE raw_value(key TEXT, value BLOB);"
    "INSERT INTO raw_value VALUES "
    "('loc', X'200101000020231C0000000000000000F03F0000000000000040'),"
    "('vec', X'401102000000803F00000040'),"
    "('bytes', X'02DEADBEEF'),"
    "('mixed', X'305B312C2261222C6E756C6C5D');"
    "INSERT INTO node_property SELECT n.id, k.id, r.value FROM node n JOIN node_property p ON p.node_id = n.id "
    "JOIN key_dict nk ON nk.id = p.key_id AND nk.name = 'name' AND p.value = 'Grace' "
    "JOIN raw_value r JOIN key_dict k ON k.name = r.key;"
    "INSERT INTO edge_property SELECT e.id, k.id, r.value FROM edge e JOIN edge_type t ON t.id = e.type_id "
    "AND t.type = 'MANAGES' JOIN raw_value r JOIN key_dict k ON k.name = r.key;"
    "INSERT INTO graph_shape_node_property SELECT m.type_id, p.key_id, 'blob', hex(substr(p.value, 1, 1)), 1 "
    "FROM node_property p JOIN node n ON n.id = p.node_id JOIN label_group_member m ON m.group_id = "
    "n.label_group_id JOIN key_dict k ON k.id = p.key_id AND k.name IN (SELECT key FROM raw_value);"
    "INSERT INTO graph_shape_edge_property SELECT e.type_id, a.type_id, b.type_id, p.key_id, 'blob', "
    "hex(substr(p.value, 1, 1)), 1 FROM edge_property p JOIN edge e ON e.id = p.edge_id "
    "JOIN node s ON s.id = e.from_node JOIN label_group_member a ON a.group_id = s.label_group_id "
    "JOIN node t ON t.id = e.to_node JOIN label_group_member b ON b.group_id = t.label_group_id "
    "JOIN key_dict k ON k.id = p.key_id AND k.name IN (SELECT key FROM raw_value);"
    "DROP TABLE temp.raw_value;";

// Reads whose answers must be the same before and after a migration.
const char* const kReads[] = {
    "MATCH (n) RETURN n.name, labels(n), n ORDER BY n.name",
    "MATCH (a)-[r]->(b) RETURN a.name, type(r), r, b.name ORDER BY a.name, type(r), b.name",
    "MATCH (n:Person {name: 'Charles Babbage'}) RETURN n.age",
    "MATCH (:Person)-[r:KNOWS {since: 1950}]->(b) RETURN b.name",
    "MATCH (n:Employee) RETURN count(*) AS c",
    "MATCH (n:Admin)-[r:MANAGES]->() RETURN n.loc, n.vec, n.bytes, n.mixed, r.loc, r.vec, r.bytes, r.mixed",
};

// Index catalogue and queue rows for the tables a file of `version` has: a
// NODE-only layout (6, 7) holds node entries only.
std::string sidecar_rows(int version) {
  std::string sql;
  const bool relationships = version >= 8;
  if (version >= 6) {
    sql +=
        "INSERT INTO dalq_fulltext_index_catalog VALUES "
        "('people', 'NODE', '[\"Person\"]', '[\"name\"]', 'standard', '{}', 'ONLINE', 3, NULL, NULL),"
        "('broken', 'NODE', '[\"Admin\"]', '[\"name\",\"langs\"]', 'simple', '{\"k\":1}', 'FAILED', 0, 'disk full', NULL);"
        "INSERT INTO dalq_fulltext_dirty VALUES ('NODE', 1), ('NODE', 3);";
    if (relationships)
      sql +=
          "INSERT INTO dalq_fulltext_index_catalog VALUES "
          "('notes', 'RELATIONSHIP', '[\"KNOWS\"]', '[\"note\"]', 'standard', '{}', 'POPULATING', 1, NULL, NULL);"
          "INSERT INTO dalq_fulltext_dirty VALUES ('RELATIONSHIP', 1);";
  }
  if (version >= 7) {
    sql +=
        "INSERT INTO dalq_vector_index_catalog VALUES "
        "('embeds', 'NODE', '[\"Person\"]', '[\"name\"]', 'mini', 'fp-1', 3, 'cosine', 'f32', 'usearch', '{}', "
        "'required', 'row_blob_v1', '{}', 1, 'NEEDS_EMBEDDER', 0, NULL, NULL, NULL),"
        "('stored', 'NODE', '[\"Person\"]', '[\"ints\"]', NULL, NULL, 3, 'l2', 'f32', 'usearch', '{\"m\":16}', "
        "'none', 'row_blob_v1', '{}', 1, 'ONLINE', 2, 'tok-7', NULL, NULL);"
        "INSERT INTO dalq_vector_dirty VALUES ('embeds', 'NODE', 1), ('embeds', 'NODE', 2), ('stored', 'NODE', 1);"
        "INSERT INTO dalq_vector_embedding_row_cache VALUES "
        "('embeds', 'NODE', 1, 'h1', X'0000803F0000004000004040', 'f32le', 'none'),"
        "('embeds', 'NODE', 3, 'h3', X'000080BF0000000000000000', 'f32le', 'zstd');";
    if (relationships)
      sql +=
          "INSERT INTO dalq_vector_index_catalog VALUES "
          "('rels', 'RELATIONSHIP', '[\"KNOWS\"]', '[\"note\"]', 'mini', NULL, 2, 'dot', 'f32', 'usearch', '{}', "
          "'best_effort', 'row_blob_v1', '{}', 1, 'POPULATING', 0, NULL, NULL, NULL);"
          "INSERT INTO dalq_vector_dirty VALUES ('rels', 'RELATIONSHIP', 1);"
          "INSERT INTO dalq_vector_embedding_row_cache VALUES ('rels', 'RELATIONSHIP', 1, 'h', X'0000803F', 'f32le', "
          "'none');";
  }
  return sql;
}

const char* const kSidecarTables[] = {"dalq_fulltext_index_catalog", "dalq_fulltext_dirty",
                                      "dalq_vector_index_catalog", "dalq_vector_dirty",
                                      "dalq_vector_embedding_row_cache"};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Cuts a current file back to the layout of `version`, keeping its rows:
// versions 3 and 4 lack the statistics tables, 3 to 5 the full-text tables,
// 3 to 6 the vector tables; the index tables of 6 and 7 admit only 'NODE'
// entities, and those of 6 to 8 key the catalogs by a nullable TEXT PRIMARY
// KEY. From version 5 on, files may still carry the statistics maintenance
// triggers with their control table.
void cut_back(const std::string& path, int version) {
  RawDb raw(path);
  std::string sql = "PRAGMA foreign_keys = OFF; BEGIN;";
  std::vector<std::pair<std::string, std::string>> rebuilt;  // table, old-form CREATE
  for (const char* t : kSidecarTables) {
    const bool vector = std::string(t).find("vector") != std::string::npos;
    const bool present = version >= (vector ? 7 : 6);
    const std::string create = raw.text_value(std::string("SELECT sql FROM sqlite_master WHERE name = '") + t + "'");
    std::string old = replaced(create, "index_name TEXT NOT NULL PRIMARY KEY", "index_name TEXT PRIMARY KEY");
    if (version <= 7) old = replaced(old, "'NODE', 'RELATIONSHIP'", "'NODE'");
    if (present && old == create) continue;
    if (present) {
      rebuilt.emplace_back(t, old);
      sql += std::string("CREATE TEMP TABLE cut_") + t + " AS SELECT * FROM " + t + ";";
    }
    sql += std::string("DROP TABLE ") + t + ";";
  }
  for (const auto& [t, create] : rebuilt)
    sql += create + ";INSERT INTO " + t + " SELECT * FROM temp.cut_" + t + ";DROP TABLE temp.cut_" + t + ";";
  if (version <= 4)
    sql += "DROP TABLE graph_shape_node_scope; DROP TABLE graph_shape_node_property;"
           "DROP TABLE graph_shape_edge_scope; DROP TABLE graph_shape_edge_property;";
  else
    sql += "CREATE TABLE graph_shape_maintenance_control (id INTEGER PRIMARY KEY CHECK(id = 1), "
           "triggers_enabled INTEGER NOT NULL CHECK(triggers_enabled IN (0, 1)));"
           "INSERT INTO graph_shape_maintenance_control VALUES (1, 0);"
           "CREATE TRIGGER graph_shape_node_insert AFTER INSERT ON node WHEN (SELECT triggers_enabled FROM "
           "graph_shape_maintenance_control WHERE id = 1) = 1 BEGIN SELECT 1; END;";
  sql += "PRAGMA user_version = " + std::to_string(version) + "; COMMIT; PRAGMA foreign_keys = ON;";
  ASSERT_EQ(raw.exec(sql), "");
  ASSERT_EQ(raw.int_value("PRAGMA user_version"), version);
}

// A filled file at `version`, and the image the same content has at the
// current layout (what migration must give back).
FileImage make_fixture(const ScratchPath& p, int version, const std::string& extra_sql = "") {
  DalqDatabase* db = open_db(p.str());
  for (const char* text : kGraph) EXPECT_EQ(run(db, text), "") << text;
  dalq_close(db);
  {
    RawDb raw(p.str());
    EXPECT_EQ(raw.exec(kRawValues), "");
    EXPECT_EQ(raw.exec(sidecar_rows(version)), "");
  }
  FileImage want = image_of(p.str());
  cut_back(p.str(), version);
  if (!extra_sql.empty()) {
    EXPECT_EQ(RawDb(p.str()).exec(extra_sql), "");
  }
  return want;
}

void expect_clean(const std::string& path) {
  RawDb raw(path);
  EXPECT_EQ(raw.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(raw.texts("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------

struct MigrationCase {
  int version;
  Via via;
};

class MigrateFile : public ::testing::TestWithParam<MigrationCase> {};

std::string case_name(const ::testing::TestParamInfo<MigrationCase>& info) {
  return "v" + std::to_string(info.param.version) + (info.param.via == Via::Export ? "_export" : "_statement");
}

std::vector<MigrationCase> all_cases() {
  std::vector<MigrationCase> out;
  for (int v = 3; v <= 8; ++v)
    for (Via via : {Via::Export, Via::Statement}) out.push_back({v, via});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Versions, MigrateFile, ::testing::ValuesIn(all_cases()), case_name);

// Everything is kept: the image of the migrated file equals the one the same
// content has when written at the current layout, statistics recounted where
// the file had none, index catalogues and queues with every row.
TEST_P(MigrateFile, KeepsEveryRowAndReachesTheCurrentLayout) {
  const int version = GetParam().version;
  ScratchPath p("migrate_v" + std::to_string(version));
  const FileImage want = make_fixture(p, version);

  DalqDatabase* db = open_db(p.str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(version_of(db), version);
  EXPECT_EQ(needs_migration(db), 1);
  std::vector<json> before;
  for (const char* q : kReads) {
    before.push_back(rows(db, q));
    EXPECT_TRUE(before.back().is_array() && !before.back().empty()) << q << ": " << before.back();
  }
  // Until migrated, writes and VACUUM are refused with the version message,
  // whichever write path takes the statement.
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    if (fast) setenv("DALQ_SMALL_WRITE_FAST_PATH", fast, 1);
    else unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
    EXPECT_EQ(run(db, "CREATE (:New {x: 1})"), refusal(version, "write query"));
    EXPECT_EQ(run(db, "MATCH (n:Person) CREATE (n)-[:R]->(:New)"), refusal(version, "read-write query"));
  }
  unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
  EXPECT_EQ(run(db, "VACUUM DATABASE"), refusal(version, "VACUUM DATABASE"));
  char* err = nullptr;
  EXPECT_EQ(dalq_vacuum(db, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), refusal(version, "VACUUM DATABASE").substr(std::string("Invalid query: ").size()));

  EXPECT_EQ(migrate(db, GetParam().via), json::array({version, 9, "migrated", steps_from(version)}));
  EXPECT_EQ(version_of(db), 9);
  EXPECT_EQ(needs_migration(db), 0);

  const FileImage got = image_of(p.str());
  EXPECT_TRUE(got == want) << image_diff(want, got);
  expect_clean(p.str());
  for (size_t i = 0; i < std::size(kReads); ++i) EXPECT_EQ(rows(db, kReads[i]), before[i]) << kReads[i];

  // Writes work, on both write paths, and keep the statistics exact.
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    if (fast) setenv("DALQ_SMALL_WRITE_FAST_PATH", fast, 1);
    else unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
    EXPECT_EQ(run(db, "CREATE (:New {x: 1})"), "");
    EXPECT_EQ(run(db, "MATCH (n:Admin) CREATE (n)-[:R {w: 2.5}]->(:New {x: 2})"), "");
  }
  unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
  EXPECT_EQ(rows(db, "MATCH (n:New) RETURN n.x, count(*) ORDER BY n.x"), json::parse("[[1, 2], [2, 2]]"));
  EXPECT_EQ(rows(db, "SHOW CURRENT GRAPH SHAPE YIELD element_kind AS kind, element_name AS label, owner_count "
                     "WHERE kind = 'node' AND label = 'New' RETURN owner_count"),
            json::parse("[[4]]"));
  EXPECT_EQ(run(db, "VACUUM DATABASE"), "");
  expect_clean(p.str());

  // A second migration finds the file current.
  EXPECT_EQ(migrate(db, GetParam().via), json::array({9, 9, "already_current", nullptr}));
  dalq_close(db);
}

// A migration that fails part-way leaves the file exactly as it was, and the
// open database at its old version; once the cause is gone it succeeds.
TEST(Migration, AFailureLeavesTheFileUntouched) {
  struct Case {
    const char* name;
    int version;
    std::string poison;  // SQL that makes a later step fail
    std::string error;
    std::string cure;
  };
  const std::vector<Case> cases = {
      // The vector tables cannot be created: the statistics and full-text
      // steps before it have run.
      {"vector section", 3, "CREATE INDEX dalq_vector_dirty ON node(id);",
       "there is already an index of that name", "DROP INDEX dalq_vector_dirty;"},
      // The relaxed tables have been rebuilt with the unnamed entry by then.
      {"unnamed full-text index", 6,
       "INSERT INTO dalq_fulltext_index_catalog VALUES (NULL, 'NODE', '[]', '[]', 'standard', '{}', 'ONLINE', 0, "
       "NULL, NULL);",
       "cannot migrate dalq_fulltext_index_catalog: index_name contains NULL values",
       "DELETE FROM dalq_fulltext_index_catalog WHERE index_name IS NULL;"},
      {"unnamed vector index", 8,
       "INSERT INTO dalq_vector_index_catalog(index_name, entity_kind, labels_json, properties_json, dimensions, "
       "metric, state) VALUES (NULL, 'NODE', '[]', '[]', 2, 'l2', 'ONLINE');",
       "cannot migrate dalq_vector_index_catalog: index_name contains NULL values",
       "DELETE FROM dalq_vector_index_catalog WHERE index_name IS NULL;"},
      // A queue row of an index that does not exist fails the copy into the
      // rebuilt queue, after the tables were moved aside.
      {"orphaned queue row", 7,
       "PRAGMA foreign_keys = OFF; INSERT INTO dalq_vector_dirty VALUES ('gone', 'NODE', 1);",
       "a write would have left a reference to a node, relationship, label, relationship type, property key or index "
       "that does not exist: the statement was undone and changed nothing",
       "DELETE FROM dalq_vector_dirty WHERE index_name = 'gone';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchPath p("migrate_fail");
    const FileImage want = make_fixture(p, c.version, c.poison);
    const std::string bytes = file_bytes(p.str());
    ASSERT_FALSE(bytes.empty());

    DalqDatabase* db = open_db(p.str());
    for (Via via : {Via::Export, Via::Statement}) {
      EXPECT_EQ(migrate(db, via), json("error: " + c.error));
    }
    EXPECT_EQ(version_of(db), c.version);
    EXPECT_EQ(needs_migration(db), 1);
    EXPECT_EQ(run(db, "CREATE (:New)"), refusal(c.version, "write query"));
    EXPECT_EQ(rows(db, "MATCH (n:Employee) RETURN count(*)"), json::parse("[[2]]"));
    dalq_close(db);
    EXPECT_FALSE(std::filesystem::exists(p.str() + "-wal"));
    EXPECT_TRUE(file_bytes(p.str()) == bytes) << "the file changed";

    EXPECT_EQ(RawDb(p.str()).exec(c.cure), "");
    db = open_db(p.str());
    EXPECT_EQ(migrate(db, Via::Export), json::array({c.version, 9, "migrated", steps_from(c.version)}));
    dalq_close(db);
    const FileImage got = image_of(p.str());
    EXPECT_TRUE(got == want) << image_diff(want, got);
    expect_clean(p.str());
  }
}

// A read-only open of an older file reads, refuses every write with the
// version message and cannot migrate; after a read-write migration it opens
// at the current version.
TEST(Migration, ReadOnlyOpenOfAnOlderFile) {
  ScratchPath p("migrate_readonly");
  make_fixture(p, 7);
  const std::string bytes = file_bytes(p.str());
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open_existing_readonly(p.c_str(), &db, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(version_of(db), 7);
  EXPECT_EQ(needs_migration(db), 1);
  EXPECT_EQ(rows(db, "MATCH (n:Admin) RETURN n.name"), json::parse(R"([["Grace"]])"));
  EXPECT_EQ(run(db, "CREATE (:New)"), refusal(7, "write query"));
  EXPECT_EQ(run(db, "CREATE INDEX FOR (n:P) ON (n.x)"), refusal(7, "CREATE INDEX"));
  EXPECT_EQ(run(db, "VACUUM DATABASE"), refusal(7, "VACUUM DATABASE"));
  const json read_only("error: the database was opened read-only: nothing can be written through this handle");
  EXPECT_EQ(migrate(db, Via::Export), read_only);
  EXPECT_EQ(migrate(db, Via::Statement), read_only);
  EXPECT_EQ(version_of(db), 7);
  dalq_close(db);
  EXPECT_TRUE(file_bytes(p.str()) == bytes);

  db = open_db(p.str());
  EXPECT_EQ(migrate(db, Via::Statement), json::array({7, 9, "migrated", steps_from(7)}));
  dalq_close(db);
  ASSERT_EQ(dalq_open_existing_readonly(p.c_str(), &db, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(version_of(db), 9);
  EXPECT_EQ(needs_migration(db), 0);
  EXPECT_EQ(rows(db, "MATCH (n:Admin) RETURN n.name"), json::parse(R"([["Grace"]])"));
  dalq_close(db);
}

TEST(Migration, CurrentFilesArgumentsAndTransactions) {
  ScratchPath p("migrate_current");
  DalqDatabase* db = open_db(p.str());
  char* err = nullptr;
  DalqMigrationReport report{};
  EXPECT_EQ(dalq_migrate(nullptr, &report, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_migrate(db, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  dalq_migration_report_clear(nullptr);

  // A current file: no steps, nothing written.
  report.steps = nullptr;
  ASSERT_EQ(dalq_migrate(db, &report, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(report.from_version, 9);
  EXPECT_EQ(report.to_version, 9);
  EXPECT_EQ(report.migrated, 0);
  EXPECT_EQ(report.step_count, 0u);
  EXPECT_EQ(report.steps, nullptr);
  dalq_migration_report_clear(&report);
  EXPECT_EQ(report.from_version, 9);
  std::string e;
  const auto t = all_tables(db, nullptr, "MIGRATE DATABASE", &e);
  ASSERT_EQ(e, "");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].columns, (std::vector<std::string>{"from_version", "to_version", "status", "detail"}));
  EXPECT_EQ(t[0].rows, json::parse(R"([[9, 9, "already_current", null]])"));

  // Inside a transaction both ways are refused.
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db, &tx, nullptr), DALQ_OK);
  EXPECT_EQ(dalq_migrate(db, &report, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "MIGRATE DATABASE cannot run inside an open transaction");
  all_tables(db, tx, "MIGRATE DATABASE", &e);
  EXPECT_EQ(e, "MIGRATE DATABASE cannot run inside an open transaction");
  EXPECT_EQ(dalq_vacuum(db, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "VACUUM DATABASE cannot run inside an open transaction");
  all_tables(db, tx, "VACUUM DATABASE", &e);
  EXPECT_EQ(e, "VACUUM DATABASE cannot run inside an open transaction");
  dalq_tx_close(tx);

  // A version that changed under the open handle is checked again.
  EXPECT_EQ(RawDb(p.str()).exec("PRAGMA user_version = 2;"), "");
  EXPECT_EQ(migrate(db, Via::Export),
            json("error: Dalq database schema version 2 is older than minimum supported version 3"));
  EXPECT_EQ(RawDb(p.str()).exec("PRAGMA user_version = 10;"), "");
  EXPECT_EQ(migrate(db, Via::Statement),
            json("error: Dalq database schema version 10 is newer than supported version 9"));
  dalq_close(db);
}

// VACUUM, through the export and the statement: the file gives back the pages
// of deleted data and the write-ahead log is truncated.
TEST(Vacuum, CompactsTheFileAndTruncatesTheLog) {
  char* err = nullptr;
  EXPECT_EQ(dalq_vacuum(nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  for (Via via : {Via::Export, Via::Statement}) {
    SCOPED_TRACE(via == Via::Export ? "export" : "statement");
    ScratchPath p("vacuum");
    DalqDatabase* db = open_db(p.str());
    EXPECT_EQ(run(db, "UNWIND range(1, 3000) AS i CREATE (:Filler {i: i, text: 'some words to take up room'})"), "");
    EXPECT_EQ(run(db, "MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(RawDb(p.str()).exec("PRAGMA wal_checkpoint(TRUNCATE);"), "");
    const auto size_before = std::filesystem::file_size(p.str());
    EXPECT_EQ(run(db, "CREATE (:Kept {x: 1})"), "");
    ASSERT_GT(std::filesystem::file_size(p.str() + "-wal"), 0u);
    if (via == Via::Export) {
      EXPECT_EQ(dalq_vacuum(db, &err), DALQ_OK) << take_err(err);
    } else {
      EXPECT_EQ(rows(db, "VACUUM DATABASE"), json::parse(R"([["VACUUM done"]])"));
    }
    EXPECT_EQ(std::filesystem::file_size(p.str() + "-wal"), 0u);
    EXPECT_LT(std::filesystem::file_size(p.str()), size_before);
    EXPECT_EQ(rows(db, "MATCH (n) RETURN labels(n), n.x"), json::parse(R"([[["Kept"], 1]])"));
    dalq_close(db);
    expect_clean(p.str());
  }
}

}  // namespace
}  // namespace migration_test
