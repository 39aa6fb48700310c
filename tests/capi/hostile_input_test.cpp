// Input from outside, tried as a hostile host would pass it: names, values,
// bound tables, index names and paths. Each case checks the answer (rows or
// the error), that the error shows no SQL or inner names the input did not
// hold itself, and that the file holds exactly what it held before once it
// is reopened: every case runs inside a host transaction beside a write of
// the host's, and the rollback must take both away.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Texts of our SQL and inner names that never belong in an error, unless
// the input itself held them (a syntax error shows the statement).
bool leaks_internals(const std::string& error, const std::string& input) {
  for (const char* inner : {"--- SQL", "SELECT ", "INSERT INTO", "DELETE FROM", "CREATE TEMP", "DROP TABLE",
                            "__binds_", "__pad_", "__rn", "__dalq", "node_property", "edge_property", "label_group",
                            "key_dict", "sqlite_master", "sqlite_temp_master", "execute_batch failed: near"})
    if (error.find(inner) != std::string::npos && input.find(inner) == std::string::npos) return true;
  return false;
}

// A file database holding a small graph, the state of the file as a list of
// texts, and the frame every case runs in.
class HostileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    ASSERT_EQ(run("CREATE (:P {name: 'a', num: 5, secret: 's1'})-[:K {w: 3}]->(:P {name: 'b', num: 1}), "
                  "(:Q {name: 'c'})"),
              "");
    ASSERT_EQ(run("CREATE INDEX by_name FOR (n:P) ON (n.name)"), "");
    params_ = dalq_query_params_new();
  }
  void TearDown() override {
    dalq_query_params_free(params_);
    if (db_) dalq_close(db_);
  }

  void open() {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }

  // Runs a text to its end at database level: "" or the error.
  std::string run(const std::string& cypher) {
    DalqExecOptions opts{0, 0, params_};
    char* err = nullptr;
    if (dalq_run_with_options(db_, cypher.c_str(), &opts, &err) == DALQ_OK) return {};
    return take_err(err);
  }

  // Every row of every table a text yields, as JSON, or "error: ...".
  json answer(DalqTransaction* tx, const std::string& cypher) {
    DalqExecOptions opts{0, 0, params_};
    char* err = nullptr;
    DalqExecStream* s = nullptr;
    DalqTxExecStream* ts = nullptr;
    const int rc = tx ? dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &ts, &err)
                      : dalq_exec_start_with_options(db_, cypher.c_str(), &opts, &s, &err);
    if (rc != DALQ_OK) return "error: " + take_err(err);
    json out = json::array();
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      const int n = tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
      if (n != DALQ_OK) {
        out = "error: " + take_err(err);
        break;
      }
      if (!has) break;
      for (const auto& row : table_rows_json(t)) out.push_back(row);
    }
    if (tx) dalq_exec_tx_close(ts);
    else dalq_exec_close(s);
    return out;
  }

  // What the file holds, read beside the database through SQLite: every
  // row of the graph's tables and every object of the schema.
  std::vector<std::string> file_state() const {
    RawDb raw(path_.str());
    std::vector<std::string> out;
    for (const char* q :
         {"SELECT 'node ' || id || ' ' || label_group_id FROM node ORDER BY id",
          "SELECT 'edge ' || id || ' ' || from_node || ' ' || to_node || ' ' || type_id FROM edge ORDER BY id",
          "SELECT 'np ' || node_id || ' ' || key_id || ' ' || quote(value) FROM node_property ORDER BY 1",
          "SELECT 'ep ' || edge_id || ' ' || key_id || ' ' || quote(value) FROM edge_property ORDER BY 1",
          "SELECT 'key ' || id || ' ' || name FROM key_dict ORDER BY id",
          "SELECT 'label ' || id || ' ' || name FROM label_type ORDER BY id",
          "SELECT 'meta ' || kind || ' ' || key_id || ' ' || index_name FROM dalq_index_meta ORDER BY 1",
          "SELECT 'object ' || type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1",
          "SELECT 'version ' || user_version || ' ' || application_id FROM pragma_user_version, pragma_application_id"})
      for (std::string& t : raw.texts(q)) out.push_back(std::move(t));
    return out;
  }

  // Closes and opens the database again: what a later process finds.
  void reopen() {
    dalq_close(db_);
    db_ = nullptr;
    open();
  }

  // One hostile input: the text runs inside a host transaction after a
  // write of the host's; the transaction is rolled back. `expect` is the
  // answer's JSON, or the beginning of the error after "error: ".
  void check(const std::string& cypher, const json& expect, const std::string& input_text = {}) {
    SCOPED_TRACE(cypher);
    const auto before = file_state();
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), DALQ_OK) << take_err(err);
    const json got = answer(tx, cypher);
    if (expect.is_string() && expect.get<std::string>().rfind("error: ", 0) == 0) {
      ASSERT_TRUE(got.is_string()) << got.dump();
      EXPECT_EQ(got.get<std::string>().rfind(expect.get<std::string>(), 0), 0u) << got.get<std::string>();
      EXPECT_FALSE(leaks_internals(got.get<std::string>(), cypher + input_text)) << got.get<std::string>();
    } else {
      EXPECT_EQ(got, expect);
    }
    // The host's transaction is still the host's to end.
    EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
    reopen();
    EXPECT_EQ(file_state(), before);
  }

  ScratchPath path_{"hostile"};
  DalqDatabase* db_ = nullptr;
  DalqQueryParams* params_ = nullptr;
};

// A batch that fails tells what went wrong, without the SQL, the names of
// our tables or the values written into it; DALQ_DEBUG_SQL shows the SQL to
// a developer.
TEST_F(HostileFile, FailedBatchesShowNoSql) {
  ASSERT_EQ(dalq_query_params_set_text(params_, u8("s"), 1, u8("hunter2"), 7, nullptr), DALQ_OK);
  dalq_close(db_);
  db_ = nullptr;
  // A file whose statistics table is gone: every write that counts fails.
  ASSERT_EQ(RawDb(path_.str()).exec("DROP TABLE graph_shape_node_property;"), "");
  open();
  const std::string cypher = "CREATE (:P {name: $s})";
  // The write's fast road prepares its statement; the staged road runs a batch.
  for (const char* fast : {"1", "0"}) {
    ScopedEnv road("DALQ_SMALL_WRITE_FAST_PATH", fast);
    const std::string e = run(cypher);
    EXPECT_TRUE(e == "no such table" || e == "SQLite execute_batch failed: no such table") << e;
    ScopedEnv debug("DALQ_DEBUG_SQL", "1");
    const std::string shown = run(cypher);
    EXPECT_NE(shown.find("no such table: graph_shape_node_property"), std::string::npos) << shown;
    if (shown.rfind("SQLite execute_batch failed: ", 0) == 0) {
      EXPECT_NE(shown.find("\n--- SQL ---\n"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(answer(nullptr, "MATCH (n:P) RETURN n.name ORDER BY n.name"), json::parse(R"([["a"], ["b"]])"));
}

// Open paths: SQLite reads "file:..." as a URI when the process turned URIs
// on, and its parameters could open a memory database while the sidecars go
// beside a file of that name, or turn locking off. Such a path is refused by
// both opens before anything is made; a file whose name really begins so is
// named "./file:...", and its sidecars go beside it.
TEST(HostileOpenPaths, UriFormsAreRefusedAndPlainNamesAreFiles) {
  const std::string dir = test_tmpdir();
  const std::string uris[] = {
      "file:" + dir + "/uri_a.db?mode=memory",
      "file:" + dir + "/uri_b.db?vfs=unix-none",
      "file://" + dir + "/uri_c.db",
      "file:uri_d.db",
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    for (bool readonly : {false, true}) {
      DalqDatabase* db = nullptr;
      char* err = nullptr;
      const int rc = readonly ? dalq_open_existing_readonly(uri.c_str(), &db, &err) : dalq_open(uri.c_str(), &db, &err);
      EXPECT_EQ(rc, DALQ_EARG);
      EXPECT_EQ(take_err(err), "database path '" + uri + "' is an SQLite URI; dalq opens file paths only (write './" +
                                   uri + "' for a file of that name)");
      EXPECT_EQ(db, nullptr);
    }
  }
  for (const char* made : {"/uri_a.db", "/uri_b.db", "/uri_c.db"}) EXPECT_FALSE(std::ifstream(dir + made).good());
  EXPECT_FALSE(std::ifstream("uri_d.db").good());
  EXPECT_FALSE(std::ifstream("file:" + dir + "/uri_a.db?mode=memory.dalq-fts").good());

  // A file of that name, written as a path.
  const std::string plain = dir + "/file:plain_" + std::to_string(::getpid()) + ".db";
  auto clean = [&] {
    for (const char* suffix : {"", "-wal", "-shm", ".dalq-fts", ".dalq-vector"})
      std::filesystem::remove_all(plain + suffix);
  };
  clean();
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(plain.c_str(), &db, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_run(db, "CREATE (:Doc {t: 'hello'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_run(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.t]", &err), DALQ_OK) << take_err(err);
  dalq_close(db);
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
  EXPECT_TRUE(std::filesystem::is_directory(plain + ".dalq-fts"));
  clean();
}

}  // namespace
}  // namespace capi_test
