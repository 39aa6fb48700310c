// Opening, version checks and closing through the C interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::make_versioned_file;
using capi_test::needs_migration;
using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::take_err;
using capi_test::test_tmpdir;
using capi_test::version_of;

TEST(DatabaseOpen, InMemoryFromNullAndMemoryPath) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the list without a common element type.
  for (const char* path : {static_cast<const char*>(nullptr), ":memory:"}) {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    // The streamed take_err(err) is evaluated only if the assertion fails, so err is still
    // untouched for the null check that follows.
    ASSERT_EQ(dalq_open(path, &db, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(version_of(db), 9);
    EXPECT_EQ(needs_migration(db), 0);
    // Starts at 0 so that the 9 below must have been written by the call.
    int32_t cur = 0;
    EXPECT_EQ(dalq_current_schema_version(db, &cur, nullptr), DALQ_OK);
    EXPECT_EQ(cur, 9);
    dalq_close(db);
  }
  // ":memory:" names no file: nothing appears in the working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  EXPECT_FALSE(std::filesystem::exists(":memory:.dalq-fts"));
}

// Creates a file through the C interface, closes it, then reads the layout back over a separate
// SQLite connection, so the checks see what the file holds and not what the handle reports.
TEST(DatabaseOpen, NewFileGetsTheWholeLayout) {
  ScratchPath p("layout");
  DalqDatabase* db = nullptr;
  ASSERT_EQ(dalq_open(p.c_str(), &db, nullptr), DALQ_OK);
  EXPECT_EQ(version_of(db), 9);
  dalq_close(db);

  RawDb raw(p.str());
  EXPECT_EQ(raw.int_value("PRAGMA user_version"), 9);
  EXPECT_EQ(raw.text_value("PRAGMA journal_mode"), "wal");
  const std::vector<std::string> tables = {
      "dalq_fulltext_dirty", "dalq_fulltext_index_catalog", "dalq_index_meta",
      "dalq_vector_dirty", "dalq_vector_embedding_row_cache", "dalq_vector_index_catalog",
      "edge", "edge_property", "edge_type", "graph_shape_edge_property", "graph_shape_edge_scope",
      "graph_shape_node_property", "graph_shape_node_scope", "key_dict", "label_group",
      "label_group_member", "label_type", "node", "node_property"};
  // In GLOB the underscore is a literal character, so this leaves out just SQLite's own sqlite_
  // tables. The result is compared as an ordered vector, hence ORDER BY; a new table must be added
  // to the list at its sorted place.
  EXPECT_EQ(raw.texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT GLOB 'sqlite_*' "
                      "ORDER BY name"),
            tables);
  // The idx_ filter keeps out the indexes SQLite makes by itself for UNIQUE constraints, whose
  // names start with sqlite_autoindex_.
  EXPECT_EQ(raw.texts("SELECT name FROM sqlite_master WHERE type = 'index' AND name GLOB 'idx_*' ORDER BY name"),
            (std::vector<std::string>{"idx_edge_from_type_to_id", "idx_edge_to_type_from_id",
                                      "idx_edge_type_from_to_id", "idx_edge_type_to_from_id", "idx_lgm_type_group",
                                      "idx_node_label_group", "idx_np_key_num", "idx_np_key_other", "idx_np_key_text",
                                      "idx_np_key_txt12", "idx_np_keyid_node"}));
  // No index makes a property INSERT build a temporary table (a partial
  // index's IN list of three or more members does, on every INSERT).
  {
    sqlite3_stmt* st = nullptr;
    // EXPLAIN returns the statement's bytecode, one instruction per row with the opcode name in
    // column 1, and does not run it, so no property row is inserted here.
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "EXPLAIN INSERT INTO node_property VALUES (1, 1, 1)", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      EXPECT_STRNE(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "OpenEphemeral");
    sqlite3_finalize(st);
  }
  // Only the ten append-only triggers: no graph-shape maintenance trigger survives.
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 10);
  // The graph_shape_ tables listed above are expected, so only other objects with that prefix,
  // such as triggers or indexes, count against the 0.
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'graph_shape_*' AND type <> 'table'"),
            0);
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'graph_shape_maintenance_control'"), 0);
  // The empty label group is seeded.
  EXPECT_EQ(raw.text_value("SELECT signature || '|' || labels_json FROM label_group WHERE id = 1"), "|[]");
  // Sidecar roots are only named, never created, by an open.
  EXPECT_FALSE(std::filesystem::exists(p.str() + ".dalq-fts"));
  EXPECT_FALSE(std::filesystem::exists(p.str() + ".dalq-vector"));
}

// Uses a dropped index as a marker: if the second open ran the schema again, idx_np_keyid_node
// would be back and its count would be 1.
TEST(DatabaseOpen, ReopenDoesNotRunTheSchemaAgain) {
  ScratchPath p("reopen");
  DalqDatabase* db = nullptr;
  ASSERT_EQ(dalq_open(p.c_str(), &db, nullptr), DALQ_OK);
  dalq_close(db);
  {
    // The inner scope ends this connection before the library opens the file again.
    RawDb raw(p.str());
    ASSERT_EQ(raw.exec("DROP INDEX idx_np_keyid_node;"), "");
  }
  ASSERT_EQ(dalq_open(p.c_str(), &db, nullptr), DALQ_OK);
  dalq_close(db);
  RawDb raw(p.str());
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_np_keyid_node'"), 0);
  // Still one row: the seeded empty group was neither lost nor added a second time.
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM label_group"), 1);
}

// One row of the version tables below: the user_version the file is given, the status the open
// must return, and the exact error text, which is not looked at when the status is DALQ_OK.
struct VersionCase {
  int version;
  int status;
  const char* message;  // for failures
};

// Covers both edges of the accepted range for a writable open: 3 opens and 2 does not, and 10 is
// one past the current 9. Older files that open keep their own version and report that they need
// migration.
TEST(DatabaseOpen, VersionChecks) {
  const VersionCase cases[] = {
      {3, DALQ_OK, ""},
      {5, DALQ_OK, ""},
      {8, DALQ_OK, ""},
      {2, DALQ_EERR, "Dalq database schema version 2 is older than minimum supported version 3"},
      {1, DALQ_EERR, "Dalq database schema version 1 is older than minimum supported version 3"},
      {-1, DALQ_EERR, "Dalq database schema version -1 is older than minimum supported version 3"},
      {10, DALQ_EERR, "Dalq database schema version 10 is newer than supported version 9"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    // A new scratch path for each case, so no case sees a file left by the one before.
    ScratchPath p("version");
    make_versioned_file(p, c.version);
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open(p.c_str(), &db, &err), c.status);
    if (c.status == DALQ_OK) {
      EXPECT_EQ(version_of(db), c.version);
      EXPECT_EQ(needs_migration(db), 1);
      dalq_close(db);
    } else {
      EXPECT_EQ(take_err(err), c.message);
      // A refused open must leave the caller's handle null, so there is nothing to close on this
      // branch.
      EXPECT_EQ(db, nullptr);
    }
    // An open never rewrites the version of an existing file.
    EXPECT_EQ(RawDb(p.str()).int_value("PRAGMA user_version"), c.version);
  }
}

// Differs from the writable open at version 0: there an empty or half-made file can be
// initialized, here it is refused because nothing may be written.
TEST(DatabaseOpen, ReadOnlyVersionChecks) {
  const VersionCase cases[] = {
      {9, DALQ_OK, ""},
      {7, DALQ_OK, ""},
      {3, DALQ_OK, ""},
      {0, DALQ_EERR,
       "Dalq read-only open requires an initialized database at schema version 9; found version 0. Open with the "
       "initializer path first."},
      {2, DALQ_EERR,
       "Dalq read-only open requires at least schema version 3; found older version 2. Open with a compatible "
       "migrator first."},
      {10, DALQ_EERR, "Dalq read-only open requires schema version 9; found newer version 10."},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    ScratchPath p("readonly");
    // SQLite reports user_version 0 until it is set, so a file with one plain table serves as the
    // uninitialized case. The temporary RawDb is gone at the end of the statement, before the open
    // below.
    if (c.version == 0) RawDb(p.str()).exec("CREATE TABLE t(x);");
    else make_versioned_file(p, c.version);
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open_existing_readonly(p.c_str(), &db, &err), c.status);
    if (c.status == DALQ_OK) {
      EXPECT_EQ(version_of(db), c.version);
      // Version 9 needs no migration; 7 and 3 open read-only all the same and report 1.
      EXPECT_EQ(needs_migration(db), c.version < 9 ? 1 : 0);
      dalq_close(db);
    } else {
      EXPECT_EQ(take_err(err), c.message);
    }
  }
}

TEST(DatabaseOpen, ReadOnlyOpenNeverCreatesAFile) {
  ScratchPath p("readonly_missing");
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  EXPECT_EQ(dalq_open_existing_readonly(p.c_str(), &db, &err), DALQ_EERR);
  // This is SQLite's own text for a file it cannot open, passed on unchanged.
  EXPECT_EQ(take_err(err), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(p.str()));
}

// A foreign file has user_version 0, just like a half-created one of ours, so the version alone
// cannot tell them apart; here the open is refused and the error names the table it found.
TEST(DatabaseOpen, ForeignSqliteFileIsRefusedAndLeftUnchanged) {
  ScratchPath p("foreign");
  {
    RawDb raw(p.str());
    ASSERT_EQ(raw.exec("CREATE TABLE mybinds_data(x); INSERT INTO mybinds_data VALUES (1);"), "");
  }
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(p.c_str(), &db, &err), DALQ_EERR);
  const std::string msg = take_err(err);
  EXPECT_NE(msg.find("not a Dalq database"), std::string::npos) << msg;
  EXPECT_NE(msg.find("mybinds_data"), std::string::npos) << msg;
  RawDb raw(p.str());
  EXPECT_EQ(raw.int_value("PRAGMA user_version"), 0);
  // Only mybinds_data is there, so no part of the schema was written before the refusal.
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master"), 1);
  // WAL mode is stored in the database file, so a switch made before the refusal would still show
  // here; delete is SQLite's default.
  EXPECT_EQ(raw.text_value("PRAGMA journal_mode"), "delete");
}

TEST(DatabaseOpen, HalfCreatedOwnFileIsCompleted) {
  // A creation that stopped after some of our own tables leaves version 0; the
  // idempotent schema completes it.
  ScratchPath p("half");
  {
    RawDb raw(p.str());
    ASSERT_EQ(raw.exec("CREATE TABLE key_dict (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);"
                       "INSERT INTO key_dict(name) VALUES ('k');"),
              "");
  }
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(p.c_str(), &db, &err), DALQ_OK) << take_err(err);
  dalq_close(db);
  RawDb raw(p.str());
  EXPECT_EQ(raw.int_value("PRAGMA user_version"), 9);
  // The row inserted before the open is still there, so the existing key_dict was kept and not
  // recreated.
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM key_dict"), 1);
  EXPECT_EQ(raw.int_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'edge_property'"), 1);
}

TEST(DatabaseOpen, FileThatIsNotSqliteFailsWithSqliteText) {
  ScratchPath p("garbage");
  {
    // The scope closes the stream, which flushes the 4096 bytes to disk before the open reads
    // them.
    std::ofstream f(p.str(), std::ios::binary);
    f << std::string(4096, 'x');
  }
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(p.c_str(), &db, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "file is not a database");
}

// Goes through the refusals by status: DALQ_EARG for null arguments, DALQ_EUTF for paths that are
// not UTF-8. Each err is taken before the next call reuses the variable.
TEST(DatabaseOpen, ArgumentChecks) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  const std::string missing = std::string(test_tmpdir()) + "/never_created.db";
  EXPECT_EQ(dalq_open(missing.c_str(), nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "out_db is null");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The byte 0xff cannot occur anywhere in UTF-8. The read-only case below uses 0xc3, which starts
  // a two-byte sequence, followed by a parenthesis that cannot continue it.
  EXPECT_EQ(dalq_open("bad\xff.db", &db, &err), DALQ_EUTF);
  EXPECT_EQ(take_err(err), "path not utf-8");
  EXPECT_EQ(dalq_open_existing_readonly(nullptr, &db, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "path is null");
  EXPECT_EQ(dalq_open_existing_readonly(missing.c_str(), nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "out_db is null");
  EXPECT_EQ(dalq_open_existing_readonly("bad\xc3(", &db, &err), DALQ_EUTF);
  EXPECT_EQ(take_err(err), "path not utf-8");
  EXPECT_EQ(db, nullptr);

  int32_t v = 0;
  EXPECT_EQ(dalq_schema_version(nullptr, &v, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_current_schema_version(nullptr, &v, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_needs_migration(nullptr, &v, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // From here the handle is real, so the refusals that follow can only come from the null output
  // pointer.
  ASSERT_EQ(dalq_open(nullptr, &db, nullptr), DALQ_OK);
  EXPECT_EQ(dalq_schema_version(db, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // A NULL out_err still gets the status, and a success leaves out_err alone.
  EXPECT_EQ(dalq_needs_migration(db, nullptr, nullptr), DALQ_EARG);
  // Gives err a known non-null address that the successful call must not replace. It points to a
  // local variable, so it must not be handed to take_err.
  char sentinel = 0;
  err = &sentinel;
  EXPECT_EQ(dalq_schema_version(db, &v, &err), DALQ_OK);
  EXPECT_EQ(err, &sentinel);
  dalq_close(db);
  dalq_close(nullptr);
}

// The suffixes are appended to the path, so an empty path would give sidecars named just .dalq-fts
// and .dalq-vector in the working directory. The test moves to the scratch directory to look for
// them there.
TEST(DatabaseOpen, EmptyPathIsRefusedWithoutTouchingTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(test_tmpdir());
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  EXPECT_EQ(dalq_open("", &db, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "path is empty");
  EXPECT_EQ(dalq_open_existing_readonly("", &db, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "path is empty");
  EXPECT_FALSE(std::filesystem::exists(".dalq-fts"));
  EXPECT_FALSE(std::filesystem::exists(".dalq-vector"));
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // checks above are EXPECT and not ASSERT, so a failed one does not return before this line.
  std::filesystem::current_path(cwd);
}
