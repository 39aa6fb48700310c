// A statement run on a handle while a table of an earlier stream of the same
// handle is still open: a read joins the open transaction, a write commits
// on its own when the open stream only read, and is refused with a message
// naming what to finish when the open stream writes. Closing in any order
// leaves the handle usable and nothing half-committed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::take_err;
using json = nlohmann::json;

namespace {

constexpr const char* kStreamWrites =
    "another stream of this database is still open in a transaction that writes or explains a statement: "
    "read it to its end (dalq_stream_next_table until no table is left) or close it (dalq_exec_close) "
    "before starting a write";
constexpr const char* kHostTransaction =
    "a transaction is open on this database: run the statement through it (dalq_tx_run, dalq_tx_exec_start) "
    "or commit or roll it back first";

// How the host reads an open table: a row cursor (one row read, the cursor
// left open), the JSON rows, or the Arrow IPC file.
enum class Consumer { Rows, Json, Ipc };
const char* name_of(Consumer c) { return c == Consumer::Rows ? "rows" : c == Consumer::Json ? "json" : "ipc"; }

// One open table and what has been read of it.
struct Reading {
  DalqResultTable* table = nullptr;
  DalqRowCursor* cursor = nullptr;
  std::vector<int64_t> ints;  // integer cells of column 0 read so far (rows, json)
  std::string text;           // the JSON rows, or the IPC file's length

  // Reads a first part: one row, or the whole table as JSON or IPC.
  void start(Consumer c) {
    char* err = nullptr;
    if (c == Consumer::Rows) {
      ASSERT_EQ(dalq_table_rows_open(table, &cursor, &err), DALQ_OK) << take_err(err);
      step();
    } else if (c == Consumer::Json) {
      uint8_t* p = nullptr;
      size_t n = 0;
      ASSERT_EQ(dalq_table_json_rows_malloc(table, 1, &p, &n, &err), DALQ_OK) << take_err(err);
      text.assign(reinterpret_cast<const char*>(p), n);
      dalq_free(p, n);
      for (const json& row : json::parse(text))
        if (!row.empty() && row[0].is_number_integer()) ints.push_back(row[0].get<int64_t>());
    } else {
      size_t n = 0;
      ASSERT_EQ(dalq_table_ipc_file_len(table, &n, &err), DALQ_OK) << take_err(err);
      EXPECT_GT(n, 0u);
      text = std::to_string(n);
    }
  }
  bool step() {
    std::vector<DalqCell> cells(dalq_table_column_count(table));
    size_t got = 0;
    char* err = nullptr;
    const int rc = dalq_rows_next(cursor, cells.data(), cells.size(), &got, &err);
    EXPECT_GE(rc, 0) << take_err(err);
    if (rc == 1) ints.push_back(cells[0].int_value);
    return rc == 1;
  }
  // Reads the rest of a cursor, and closes what is open.
  void finish() {
    if (cursor) {
      while (step()) {
      }
      dalq_rows_close(cursor);
      cursor = nullptr;
    }
    dalq_table_close(table);
    table = nullptr;
  }
};

class NestedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(run("UNWIND range(1, 5) AS k CREATE (:Doc {k: k})"), "");
  }
  void TearDown() override { dalq_close(db_); }

  std::string run(const char* cypher) {
    char* err = nullptr;
    return dalq_run(db_, cypher, &err) == DALQ_OK ? "" : take_err(err);
  }
  json rows(const char* cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return capi_test::table_rows_json(t);
  }
  // A stream started on the text and its first table.
  DalqExecStream* start(const char* cypher, Reading& first) {
    DalqExecStream* s = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_start(db_, cypher, &s, &err), DALQ_OK) << cypher << ": " << take_err(err);
    int has = 0;
    EXPECT_EQ(dalq_stream_next_table(s, &first.table, &has, &err), DALQ_OK) << cypher << ": " << take_err(err);
    EXPECT_EQ(has, 1) << cypher;
    return s;
  }
  // Steps a stream to its end; "" or the error.
  static std::string drain(DalqExecStream* s) {
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      char* err = nullptr;
      if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK) return take_err(err);
      if (!has) return "";
      dalq_table_close(t);
    }
  }
  // What another connection sees: committed rows only.
  int64_t committed(const char* sql) { return RawDb(path_.str()).int_value(sql); }
  int64_t committed_nodes() { return committed("SELECT count(*) FROM node"); }
  // True while some connection holds the file's write lock.
  bool write_locked() { return RawDb(path_.str()).exec("BEGIN IMMEDIATE; ROLLBACK;") == "database is locked"; }

  ScratchPath path_{"nested"};
  DalqDatabase* db_ = nullptr;
};

// Reads while a read's table is open, read by each consumer, then closed in
// either order: every read gives its rows, the open cursor goes on, and the
// handle is free afterwards.
TEST_F(NestedStreams, AReadWhileAReadIsOpenJoinsIt) {
  for (const Consumer c : {Consumer::Rows, Consumer::Json, Consumer::Ipc}) {
    for (const bool first_closed_first : {true, false}) {
      SCOPED_TRACE(std::string(name_of(c)) + (first_closed_first ? ", first closed first" : ", last closed first"));
      Reading a, b;
      DalqExecStream* sa = start("MATCH (n:Doc) RETURN n.k", a);
      a.start(c);
      EXPECT_EQ(rows("MATCH (n:Doc) RETURN count(n)"), json::array({{5}}));
      EXPECT_EQ(rows("MATCH (n:Doc {k: 2}) RETURN n.k"), json::array({{2}}));
      DalqExecStream* sb = start("MATCH (n:Doc) WHERE n.k > 3 RETURN n.k", b);
      b.start(c);
      if (first_closed_first) {
        EXPECT_EQ(drain(sa), "");
        a.finish();
        dalq_exec_close(sa);
        b.finish();
        EXPECT_EQ(drain(sb), "");
        dalq_exec_close(sb);
      } else {
        b.finish();
        dalq_exec_close(sb);
        a.finish();
        dalq_exec_close(sa);
      }
      if (c == Consumer::Rows) {
        EXPECT_EQ(a.ints, (std::vector<int64_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(b.ints, (std::vector<int64_t>{4, 5}));
      } else if (c == Consumer::Json) {
        EXPECT_EQ(json::parse(a.text), json::array({{1}, {2}, {3}, {4}, {5}}));
        EXPECT_EQ(json::parse(b.text), json::array({{4}, {5}}));
      }
      EXPECT_FALSE(write_locked());
    }
  }
  EXPECT_EQ(run("CREATE (:Doc {k: 6})"), "");
  EXPECT_EQ(committed_nodes(), 6);
}

// A write while a read's table is open commits at once (another connection
// sees it); the open cursor keeps reading what it read from, and the read
// stream's next statement sees the write. A host transaction may begin
// there too.
TEST_F(NestedStreams, AWriteWhileAReadIsOpenCommitsAtOnce) {
  const auto by_run = [this] { return run("CREATE (:Doc {k: 6})"); };
  const auto by_exec_one = [this] {
    const json r = rows("CREATE (n:Doc {k: 6}) RETURN n.k");
    return r == json::array({{6}}) ? std::string() : r.dump();
  };
  const auto by_transaction = [this] {
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    if (dalq_tx_begin(db_, &tx, &err) != DALQ_OK) return take_err(err);
    if (dalq_tx_run(tx, "CREATE (:Doc {k: 6})", &err) != DALQ_OK) {
      dalq_tx_close(tx);
      return take_err(err);
    }
    return dalq_tx_commit(tx, &err) == DALQ_OK ? std::string() : take_err(err);
  };
  const std::vector<std::pair<const char*, std::function<std::string()>>> writers = {
      {"dalq_run", by_run}, {"dalq_exec_one", by_exec_one}, {"dalq_tx_begin", by_transaction}};
  int64_t nodes = committed_nodes();
  int64_t docs = 5;
  for (const auto& [how, write] : writers) {
    for (const Consumer c : {Consumer::Rows, Consumer::Json}) {
      SCOPED_TRACE(std::string(how) + ", " + name_of(c));
      Reading a;
      DalqExecStream* sa = start("MATCH (n:Doc) WHERE n.k < 3 RETURN n.k; MATCH (n:Doc) RETURN count(n)", a);
      a.start(c);
      EXPECT_EQ(write(), "");
      ++nodes;
      ++docs;
      EXPECT_EQ(committed_nodes(), nodes);
      // A write that creates names goes the same way; one that fails while
      // it runs leaves nothing, and the open read goes on.
      EXPECT_EQ(run(c == Consumer::Rows ? "CREATE (:Fresh {freshkey: 1})" : "CREATE (:Fresh2 {freshkey2: 1})"), "");
      ++nodes;
      EXPECT_NE(run("UNWIND [1, 0] AS x CREATE (:Failed {k: 10 / x})"), "");
      EXPECT_EQ(committed_nodes(), nodes);
      a.finish();
      if (c == Consumer::Rows) {
        EXPECT_EQ(a.ints, (std::vector<int64_t>{1, 2}));
      } else {
        EXPECT_EQ(json::parse(a.text), json::array({{1}, {2}}));
      }
      Reading second;
      int has = 0;
      char* err = nullptr;
      ASSERT_EQ(dalq_stream_next_table(sa, &second.table, &has, &err), DALQ_OK) << take_err(err);
      ASSERT_EQ(has, 1);
      second.start(Consumer::Json);
      EXPECT_EQ(json::parse(second.text), json::array({{docs}}));
      second.finish();
      EXPECT_EQ(drain(sa), "");
      dalq_exec_close(sa);
      EXPECT_FALSE(write_locked());
    }
  }
}

// A kept read's table is handed out with its first row already read; a
// write before the host reads it leaves it showing the rows of that moment.
TEST_F(NestedStreams, AKeptReadHandedOutBeforeAWriteShowsItsOwnMoment) {
  const char* read = "MATCH (n:Doc) WHERE n.k > 2 RETURN n.k ORDER BY n.k";
  json before = json::array({{3}, {4}, {5}});
  int64_t k = 6;
  for (const Consumer c : {Consumer::Rows, Consumer::Json}) {
    SCOPED_TRACE(name_of(c));
    // Run a few times: the read is kept (a write drops kept reads).
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rows(read), before);
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_exec_one(db_, read, &t, &err), DALQ_OK) << take_err(err);
    const std::string write = "UNWIND [" + std::to_string(k) + ", " + std::to_string(k + 1) +
                              "] AS k CREATE (:Doc {k: k}) WITH count(*) AS made MATCH (n:Doc) RETURN count(n)";
    EXPECT_EQ(run(write.c_str()), "");
    Reading r;
    r.table = t;
    r.start(c);
    r.finish();
    std::vector<int64_t> want;
    for (const json& row : before) want.push_back(row[0].get<int64_t>());
    EXPECT_EQ(r.ints, want);
    before.push_back({k});
    before.push_back({k + 1});
    k += 2;
    EXPECT_EQ(rows(read), before);
  }
}

// A read while a write's table is open reads in the write's transaction (it
// sees the open write); the write commits when its stream ends and is rolled
// back when the host closes the stream first.
TEST_F(NestedStreams, AReadWhileAWriteIsOpenSeesItAndEndsWithIt) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "write stream read to its end" : "write stream closed early");
    Reading w, r;
    DalqExecStream* sw = start("CREATE (n:Doc {k: 20}) RETURN n.k", w);
    w.start(Consumer::Json);
    EXPECT_EQ(json::parse(w.text), json::array({{20}}));
    EXPECT_EQ(rows("MATCH (n:Doc {k: 20}) RETURN count(n)"), json::array({{1}}));
    DalqExecStream* sr = start("MATCH (n:Doc) WHERE n.k >= 5 RETURN n.k", r);
    r.start(Consumer::Rows);
    EXPECT_EQ(committed("SELECT count(*) FROM node"), 5) << "nothing is committed before the write's stream ends";
    w.finish();
    if (finished) {
      EXPECT_EQ(drain(sw), "");
    }
    dalq_exec_close(sw);
    r.finish();
    EXPECT_EQ(r.ints, (std::vector<int64_t>{5, 20}));
    EXPECT_EQ(drain(sr), "");
    dalq_exec_close(sr);
    EXPECT_EQ(committed("SELECT count(*) FROM node"), finished ? 6 : 5);
    EXPECT_EQ(rows("MATCH (n:Doc {k: 20}) RETURN count(n)"), json::array({{finished ? 1 : 0}}));
    EXPECT_FALSE(write_locked());
    if (finished) {
      ASSERT_EQ(run("MATCH (n:Doc {k: 20}) DELETE n"), "");
    }
  }
}

// While a stream's write (or an EXPLAIN) is open, another write would be
// committed or rolled back by that stream: it is refused, and writes
// nothing; the open stream ends as it would have.
TEST_F(NestedStreams, AWriteWhileAWriteOrAnExplainIsOpenIsRefused) {
  struct Holder {
    const char* text;
    int64_t nodes_after;
  };
  for (const Holder& h : {Holder{"CREATE (n:Doc {k: 30}) RETURN n.k", 6}, Holder{"EXPLAIN MATCH (n:Doc) RETURN n.k", 5},
                          Holder{"EXPLAIN CREATE (n:Doc {k: 30}) RETURN n.k", 5}}) {
    SCOPED_TRACE(h.text);
    Reading open;
    DalqExecStream* s = start(h.text, open);
    open.start(Consumer::Rows);
    EXPECT_EQ(run("CREATE (:Doc {k: 31})"), kStreamWrites);
    EXPECT_EQ(run("CREATE (:Refused {refusedkey: 1})"), kStreamWrites);
    EXPECT_EQ(rows("CREATE (n:Doc {k: 31}) RETURN n"), json("error: " + std::string(kStreamWrites)));
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_EERR);
    EXPECT_EQ(take_err(err), kStreamWrites);
    open.finish();
    EXPECT_EQ(drain(s), "");
    dalq_exec_close(s);
    EXPECT_EQ(committed_nodes(), h.nodes_after);
    EXPECT_EQ(committed("SELECT count(*) FROM label_type WHERE type = 'Refused'"), 0);
    EXPECT_EQ(committed("SELECT count(*) FROM key_dict WHERE name = 'refusedkey'"), 0);
    EXPECT_FALSE(write_locked());
    EXPECT_EQ(run("MATCH (n:Doc {k: 30}) DELETE n"), "");
  }
  EXPECT_EQ(run("CREATE (:Refused {refusedkey: 1})"), "");
  EXPECT_EQ(committed("SELECT count(*) FROM label_type WHERE type = 'Refused'"), 1);
}

// Inside a host transaction streams nest as they do outside, and their
// work ends with the transaction; statements on the database handle itself
// are refused while it is open.
TEST_F(NestedStreams, StreamsInsideAHostTransactionNestAndEndWithIt) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    DalqTxExecStream* s = nullptr;
    ASSERT_EQ(dalq_tx_exec_start(tx, "MATCH (n:Doc) RETURN n.k", &s, &err), DALQ_OK) << take_err(err);
    Reading open;
    int has = 0;
    ASSERT_EQ(dalq_stream_tx_next_table(s, &open.table, &has, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(has, 1);
    open.start(Consumer::Rows);
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {k: 40})", &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:InTx {intxkey: 1})", &err), DALQ_OK) << take_err(err);
    DalqTxExecStream* r = nullptr;
    Reading inner;
    ASSERT_EQ(dalq_tx_exec_start(tx, "MATCH (n:Doc {k: 40}) RETURN n.k", &r, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_stream_tx_next_table(r, &inner.table, &has, &err), DALQ_OK) << take_err(err);
    inner.start(Consumer::Json);
    EXPECT_EQ(json::parse(inner.text), json::array({{40}}));
    EXPECT_EQ(run("MATCH (n) RETURN count(n)"), kHostTransaction);
    EXPECT_EQ(run("CREATE (:Doc {k: 41})"), kHostTransaction);
    inner.finish();
    dalq_exec_tx_close(r);
    // The first cursor is still under way as the transaction ends: it goes
    // on with the rows it was reading.
    if (commit) {
      ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
    } else {
      ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
    }
    EXPECT_EQ(committed_nodes(), commit ? 7 : 5);
    EXPECT_EQ(committed("SELECT count(*) FROM label_type WHERE type = 'InTx'"), commit ? 1 : 0);
    open.finish();
    dalq_exec_tx_close(s);
    EXPECT_EQ(open.ints, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(write_locked());
  }
  EXPECT_EQ(rows("MATCH (n:Doc {k: 40}) RETURN count(n)"), json::array({{1}}));
  EXPECT_EQ(rows("MATCH (n:Doc {k: 41}) RETURN count(n)"), json::array({{0}}));
}

}  // namespace
