// What compiling a statement reads of the file's layout and of its index
// catalogs (which indexes exist) is kept on the connection between
// statements. These tests change those things behind a handle's back: through
// a second handle on the same file, by the handle itself in autocommit, in
// transactions and savepoints that are rolled back, and by MIGRATE DATABASE;
// the next statement the handle compiles must see the change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace layout_lookups_test {
namespace {

using nlohmann::json;

class LayoutLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = open();
    b_ = open();
  }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    for (DalqDatabase* db : {a_, b_})
      if (db) dalq_close(db);
  }

  DalqDatabase* open() {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_open(path_.c_str(), &db, &err), DALQ_OK) << take_err(err);
    return db;
  }

  // "" or the error of running the text (in the open transaction of `a_`, if any).
  std::string run(DalqDatabase* db, const std::string& cypher) {
    char* err = nullptr;
    const int rc = db == a_ && tx_ ? dalq_tx_run(tx_, cypher.c_str(), &err) : dalq_run(db, cypher.c_str(), &err);
    return rc == DALQ_OK ? std::string() : cypher + ": " + take_err(err);
  }

  json rows(DalqDatabase* db, const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (db == a_ && tx_) {
      DalqTxExecStream* stream = nullptr;
      int has = 0;
      if (dalq_tx_exec_start(tx_, cypher.c_str(), &stream, &err) != DALQ_OK ||
          dalq_stream_tx_next_table(stream, &t, &has, &err) != DALQ_OK || has == 0) {
        if (stream) dalq_exec_tx_close(stream);
        return "error: " + take_err(err);
      }
      json out = table_rows_json(t);
      dalq_exec_tx_close(stream);
      return out;
    }
    if (dalq_exec_one(db, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  // The names of the Doc nodes the full-text index finds for a word.
  json found(const std::string& word) {
    const json r = rows(b_, "CALL db.index.fulltext.queryNodes('docs', '" + word + "') YIELD node RETURN node");
    if (!r.is_array()) return r;
    json names = json::array();
    for (const json& row : r) names.push_back(json::array({row[0]["properties"].value("name", std::string("?"))}));
    return names;
  }

  // Whether a write compiled now carries the full-text change tracking (the
  // copy of the changed ids into the queue, which EXPLAIN shows).
  bool write_tracks_fulltext(const std::string& name) {
    const std::string plan = compact_explain(a_, "CREATE (:Doc {name: '" + name + "', text: 'plum'})");
    EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    return plan.find("INSERT OR IGNORE INTO dalq_fulltext_dirty") != std::string::npos;
  }

  // The read of a Doc by its name, new text each time; its plan names the
  // index CREATE INDEX made when it uses it.
  std::string anchored_read(const std::string& name) { return "MATCH (n:Doc {name: '" + name + "'}) RETURN n.text"; }

  void begin() {
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(a_, &tx_, &err), DALQ_OK) << take_err(err);
  }
  void end(bool commit) {
    char* err = nullptr;
    ASSERT_EQ(commit ? dalq_tx_commit(tx_, &err) : dalq_tx_rollback(tx_, &err), DALQ_OK) << take_err(err);
    tx_ = nullptr;
  }

  ScratchPath path_{"layout_lookups"};
  DalqDatabase* a_ = nullptr;
  DalqDatabase* b_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

// Indexes made and dropped by another handle, and by the handle itself,
// after the handle compiled writes and reads without them.
TEST_F(LayoutLookups, IndexesMadeAndDroppedElsewhereAreSeen) {
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd1', text: 'apple'})"), "");
  EXPECT_EQ(rows(a_, anchored_read("d1")), json::parse(R"([["apple"]])"));
  EXPECT_FALSE(write_tracks_fulltext("w1"));

  ASSERT_EQ(run(b_, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]"), "");
  ASSERT_EQ(run(b_, "CREATE INDEX FOR (n:Doc) ON (n.name)"), "");
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd2', text: 'apple pie'})"), "");
  EXPECT_EQ(found("pie"), json::parse(R"([["d2"]])"));
  EXPECT_NE(compact_explain(a_, anchored_read("d2")).find("idx_np_^doc__name"), std::string::npos);
  EXPECT_EQ(rows(a_, anchored_read("d2")), json::parse(R"([["apple pie"]])"));

  ASSERT_EQ(run(b_, "DROP INDEX idx_np_Doc__name"), "");
  ASSERT_EQ(run(b_, "DROP INDEX docs"), "");
  // A read that still named the dropped index would fail to prepare.
  EXPECT_EQ(rows(a_, anchored_read("d1") + " // again"), json::parse(R"([["apple"]])"));
  EXPECT_FALSE(write_tracks_fulltext("w2"));

  // The handle's own index statements, in autocommit.
  ASSERT_EQ(run(a_, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]"), "");
  EXPECT_TRUE(write_tracks_fulltext("w3"));
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd3', text: 'cherry'})"), "");
  EXPECT_EQ(found("cherry"), json::parse(R"([["d3"]])"));
  ASSERT_EQ(run(a_, "DROP INDEX docs"), "");
  EXPECT_FALSE(write_tracks_fulltext("w4"));
}

// Index statements inside a host transaction count for the statements after
// them in it, and for none once the transaction or a savepoint is rolled
// back; a committed one counts after the commit.
TEST_F(LayoutLookups, IndexStatementsInTransactionsAndSavepoints) {
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd1', text: 'apple'})"), "");
  EXPECT_FALSE(write_tracks_fulltext("w1"));
  begin();
  ASSERT_EQ(run(a_, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]"), "");
  ASSERT_EQ(run(a_, "CREATE INDEX FOR (n:Doc) ON (n.name)"), "");
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd2', text: 'kiwi'})"), "");
  EXPECT_EQ(rows(a_, anchored_read("d2")), json::parse(R"([["kiwi"]])"));
  end(false);
  EXPECT_FALSE(write_tracks_fulltext("w2"));
  EXPECT_EQ(rows(a_, anchored_read("d1")), json::parse(R"([["apple"]])"));

  begin();
  DalqSavepoint* sp = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_savepoint(tx_, &sp, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(run(a_, "CREATE INDEX FOR (n:Doc) ON (n.name)"), "");
  EXPECT_EQ(rows(a_, anchored_read("d1") + " // in the savepoint"), json::parse(R"([["apple"]])"));
  ASSERT_EQ(dalq_sp_rollback(sp, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows(a_, anchored_read("d1") + " // after it"), json::parse(R"([["apple"]])"));
  ASSERT_EQ(run(a_, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]"), "");
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd3', text: 'mango'})"), "");
  end(true);
  EXPECT_EQ(found("mango"), json::parse(R"([["d3"]])"));
  EXPECT_TRUE(write_tracks_fulltext("w3"));
  ASSERT_EQ(run(a_, "CREATE (:Doc {name: 'd4', text: 'mango lassi'})"), "");
  EXPECT_EQ(found("lassi"), json::parse(R"([["d4"]])"));
}

// MIGRATE DATABASE adds the whole-text index to a file made before it; the
// reads compiled after it use the index without the file being opened again.
TEST_F(LayoutLookups, MigrationAddsAnIndexTheNextReadUses) {
  ASSERT_EQ(run(a_, "CREATE (:P {v: 'x'}), (:P {v: 'y'}), (:P {v: 'x'})"), "");
  dalq_close(a_);
  dalq_close(b_);
  b_ = nullptr;
  ASSERT_EQ(RawDb(path_.str()).exec("DROP INDEX idx_np_key_text"), "");
  a_ = open();
  const std::string grouped = "MATCH (n:P) RETURN n.v, count(*) ORDER BY n.v";
  EXPECT_EQ(compact_explain(a_, grouped).find("idx_np_key_text"), std::string::npos);
  EXPECT_EQ(rows(a_, grouped), json::parse(R"([["x", 2], ["y", 1]])"));
  ASSERT_EQ(run(a_, "MIGRATE DATABASE"), "");
  EXPECT_NE(compact_explain(a_, grouped + " LIMIT 5").find("idx_np_key_text"), std::string::npos);
  EXPECT_EQ(rows(a_, grouped + " LIMIT 5"), json::parse(R"([["x", 2], ["y", 1]])"));
}

}  // namespace
}  // namespace layout_lookups_test
}  // namespace capi_test
