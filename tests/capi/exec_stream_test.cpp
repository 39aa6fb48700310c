// Running Cypher through the C interface: run, exec_one, streams, the
// transaction forms and their argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::take_err;

namespace {

// Runs Cypher through the C interface on the fixture's db_ and checks the results as text. A start
// call gives a stream, next_table hands out one table at a time until has is 0, and read_all opens
// a row cursor on a table and turns it into strings. The exec_one calls skip the stream and give
// the table directly. The tests close each table before the stream it came from, and close streams
// before they end the transaction around them.
class Exec : public capi_test::MemoryDb {
 protected:
  // Column names and every row as cell texts, "|" between cells.
  static std::vector<std::string> read_all(DalqResultTable* t) {
    // The first element is the header line, so a table with no rows still gives a vector of size
    // one, and the first row sits at index 1.
    std::vector<std::string> out;
    std::string head;
    for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      EXPECT_EQ(dalq_table_column_name(t, i, &p, &n), DALQ_OK);
      // Names arrive as a pointer and a length, so the string is built from both instead of
      // reading up to a terminator.
      head += (i ? "|" : "") + std::string(reinterpret_cast<const char*>(p), n);
    }
    out.push_back(head);
    DalqRowCursor* rows = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_table_rows_open(t, &rows, &err), DALQ_OK);
    // One cell more than there are columns keeps the buffer non-empty even for a table without
    // columns.
    std::vector<DalqCell> cells(dalq_table_column_count(t) + 1);
    size_t got = 0;
    // A return of 1 means that a row was written to cells and got holds its cell count; any other
    // value ends the loop.
    while (dalq_rows_next(rows, cells.data(), cells.size(), &got, &err) == 1) {
      std::string row;
      for (size_t i = 0; i < got; ++i) {
        const DalqCell& c = cells[i];
        std::string v;
        // Floats go through std::to_string, which prints six decimals, so 2.5 would read as
        // "2.500000". Types without a case of their own are taken as len bytes at data.
        switch (c.type) {
          case DALQ_CELL_NULL: v = "null"; break;
          case DALQ_CELL_BOOL: v = c.int_value ? "true" : "false"; break;
          case DALQ_CELL_INT: v = std::to_string(c.int_value); break;
          case DALQ_CELL_FLOAT: v = std::to_string(c.float_value); break;
          default: v = std::string(reinterpret_cast<const char*>(c.data), c.len);
        }
        row += (i ? "|" : "") + v;
      }
      out.push_back(row);
    }
    dalq_rows_close(rows);
    return out;
  }
};

TEST_F(Exec, SeveralStatementsStreamOneTableEach) {
  DalqExecStream* s = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_start(db_, "RETURN 1 AS x; RETURN 'two' AS y, true AS z", &s, &err), DALQ_OK) << take_err(err);
  DalqResultTable* t = nullptr;
  // Starting at -1, a value that is neither answer, makes the check for 1 prove that the call
  // wrote it.
  int has = -1;
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(has, 1);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"x", "1"}));
  dalq_table_close(t);
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(has, 1);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"y|z", "two|true"}));
  dalq_table_close(t);
  // Running past the last table is not an error: the call returns DALQ_OK with has at 0. It must
  // also clear t, which until then holds the pointer of the table just closed.
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK);
  EXPECT_EQ(has, 0);
  EXPECT_EQ(t, nullptr);
  dalq_exec_close(s);
}

TEST_F(Exec, ExecOneNeedsExactlyOneTable) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "RETURN 41 + 1 AS answer", &t, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"answer", "42"}));
  // Opening a cursor again starts from the first row.
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"answer", "42"}));
  dalq_table_close(t);

  // The first statement alone would have given a valid table; it is the second one that turns the
  // call into an error.
  EXPECT_EQ(dalq_exec_one(db_, "RETURN 1 AS a; RETURN 2 AS b", &t, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "query produced multiple tables; use `exec()` to stream them");
  // A schema statement yields no table at all, which exec_one refuses just as it refuses two.
  EXPECT_EQ(dalq_exec_one(db_, "CREATE CONSTRAINT c FOR (n:P) REQUIRE n.x IS UNIQUE", &t, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "query produced no result tables");
}

TEST_F(Exec, ArgumentChecksAndPreparationErrors) {
  char* err = nullptr;
  DalqExecStream* s = nullptr;
  DalqResultTable* t = nullptr;
  EXPECT_EQ(dalq_exec_start(db_, "\xFF", nullptr, &err), DALQ_EARG);  // NULL out before decoding
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_run(nullptr, "RETURN 1", &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // The byte C3 opens a two-byte UTF-8 sequence, but a quote follows it, so the text is invalid.
  // All three entry points must report this with the same code and message.
  for (int which = 0; which < 3; ++which) {
    int rc = which == 0 ? dalq_run(db_, "RETURN '\xC3'", &err)
             : which == 1 ? dalq_exec_one(db_, "RETURN '\xC3'", &t, &err)
                          : dalq_exec_start(db_, "RETURN '\xC3'", &s, &err);
    EXPECT_EQ(rc, DALQ_EUTF);
    EXPECT_EQ(take_err(err), "openCypher not utf-8");
  }
  // The unfinished expression is reported by the start call itself, before any table is asked for.
  EXPECT_EQ(dalq_exec_start(db_, "RETURN (", &s, &err), DALQ_EERR);
  EXPECT_FALSE(take_err(err).empty());
  int has = 0;
  EXPECT_EQ(dalq_stream_next_table(nullptr, &t, &has, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // Closing a null stream must be harmless; the test passes here simply by returning.
  dalq_exec_close(nullptr);
  dalq_exec_tx_close(nullptr);
}

TEST_F(Exec, OptionsRowLimitAndParametersOutliveTheHostsMap) {
  DalqQueryParams* params = dalq_query_params_new();
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_i64(params, reinterpret_cast<const uint8_t*>("n"), 1, 7, &err), DALQ_OK);
  // The first member decides whether the second counts as a row limit: {1, 0} here gives no rows,
  // while {0, 0} further down gives the row.
  DalqExecOptions opts{1, 0, params, 0};
  DalqExecStream* s = nullptr;
  ASSERT_EQ(dalq_exec_start_with_options(db_, "RETURN $n AS n", &opts, &s, &err), DALQ_OK) << take_err(err);
  // The host's map is freed before the first table is taken, so the stream may not depend on it
  // after the start call.
  dalq_query_params_free(params);
  DalqResultTable* t = nullptr;
  int has = 0;
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(has, 1);
  // Row limit 0: the table has its columns but no rows.
  EXPECT_EQ(read_all(t), std::vector<std::string>{"n"});
  dalq_table_close(t);
  dalq_exec_close(s);

  DalqQueryParams* p2 = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_i64(p2, reinterpret_cast<const uint8_t*>("n"), 1, 7, &err), DALQ_OK);
  DalqExecOptions unlimited{0, 0, p2, 0};
  ASSERT_EQ(dalq_exec_one_with_options(db_, "RETURN $n AS n", &unlimited, &t, &err), DALQ_OK) << take_err(err);
  // Here the value itself is checked: the map is gone before the rows are read, yet the cell must
  // still be 7.
  dalq_query_params_free(p2);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"n", "7"}));
  dalq_table_close(t);
}

TEST_F(Exec, TransactionFormsNeverBeginOrCommit) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "RETURN 1 AS x", &err), DALQ_OK) << take_err(err);
  DalqTxExecStream* s = nullptr;
  ASSERT_EQ(dalq_tx_exec_start(tx, "RETURN 2 AS x", &s, &err), DALQ_OK) << take_err(err);
  DalqResultTable* t = nullptr;
  int has = 0;
  ASSERT_EQ(dalq_stream_tx_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(has, 1);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"x", "2"}));
  dalq_table_close(t);
  ASSERT_EQ(dalq_stream_tx_next_table(s, &t, &has, &err), DALQ_OK);
  EXPECT_EQ(has, 0);
  dalq_exec_tx_close(s);
  // The host's transaction is still open and commits normally.
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
}

// A read compiled afresh (each text new to the caches) runs in the
// transaction its compiling began: whether its table is read to the end,
// closed unread or the stream closed before its table was taken, no
// transaction stays open after the stream, and a host transaction and a
// write follow.
TEST_F(Exec, FreshReadsLeaveNoTransactionOpen) {
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db_, "CREATE (:P {k: 'a', v: 1})", &err), DALQ_OK) << take_err(err);
  enum class End { ReadAll, TableUnread, StreamOnly };
  int salt = 0;
  for (const End end : {End::ReadAll, End::TableUnread, End::StreamOnly}) {
    for (const char* text : {"MATCH (n:P {k: 'a'}) RETURN n.v", "MATCH (n:P) RETURN n.v", "RETURN 1 AS x"}) {
      // The number goes into a trailing Cypher comment, which makes each text unique without
      // changing what it reads.
      const std::string q = std::string(text) + " // " + std::to_string(++salt);
      SCOPED_TRACE(q);
      DalqExecStream* s = nullptr;
      ASSERT_EQ(dalq_exec_start(db_, q.c_str(), &s, &err), DALQ_OK) << take_err(err);
      if (end != End::StreamOnly) {
        DalqResultTable* t = nullptr;
        int has = 0;
        ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
        ASSERT_EQ(has, 1);
        if (end == End::ReadAll) {
          // One header and one row: the graph holds a single P node, and RETURN 1 gives one row
          // too.
          EXPECT_EQ(read_all(t).size(), 2u);
        }
        dalq_table_close(t);
      }
      dalq_exec_close(s);
      // Beginning and rolling back a host transaction shows that the closed stream left none open;
      // the write after it shows that the database still accepts changes.
      DalqTransaction* tx = nullptr;
      ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
      ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
      ASSERT_EQ(dalq_run(db_, "MATCH (n:P) SET n.v = n.v + 1", &err), DALQ_OK) << take_err(err);
    }
  }
  DalqResultTable* t = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "MATCH (n:P) RETURN n.v", &t, &err), DALQ_OK) << take_err(err);
  // Three endings times three texts make nine passes, each adding 1 to v, so 1 becomes 10.
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"n.v", "10"}));
  dalq_table_close(t);
}

// Statements of one host transaction whose streams overlap: one that fails
// while an earlier one is still open is undone alone, the earlier one's
// result stays readable, and a statement after both is undone alone too
// when it fails.
TEST_F(Exec, OverlappingStreamsInATransactionUndoOnlyTheFailedStatement) {
  // The cast gives both list items the type const char*; with a bare nullptr the loop's list type
  // could not be deduced.
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(fast ? "DALQ_SMALL_WRITE_FAST_PATH=0" : "fast path on");
    capi_test::ScopedEnv sw("DALQ_SMALL_WRITE_FAST_PATH", fast);
    // Both passes share one database, so the nodes of the first must go before the second counts
    // its own.
    ASSERT_EQ(dalq_run(db_, "MATCH (n) DETACH DELETE n", nullptr), DALQ_OK);
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    DalqTxExecStream* open = nullptr;
    ASSERT_EQ(dalq_tx_exec_start(tx, "UNWIND [1, 2] AS v CREATE (n:A {v: v}) RETURN n.v AS v", &open, &err), DALQ_OK)
        << take_err(err);
    DalqResultTable* t = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_stream_tx_next_table(open, &t, &has, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(has, 1);
    // The item 1 gives 2, and only then does true + 1 fail, so a :B node made for the first item
    // has to be undone.
    const char* failing = "UNWIND [1, true] AS d CREATE (:B {v: d + 1})";
    EXPECT_NE(dalq_tx_run(tx, failing, &err), DALQ_OK);
    // Only the failure matters here, not its text. The string is freed and err reset so that no
    // later message reads freed memory.
    dalq_string_free(err);
    err = nullptr;
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:C {v: 1})", &err), DALQ_OK) << take_err(err);
    // This table was taken before the failed statement and the :C write, and is read only now;
    // both its rows must still be there.
    EXPECT_EQ(read_all(t), (std::vector<std::string>{"v", "1", "2"}));
    dalq_table_close(t);
    ASSERT_EQ(dalq_stream_tx_next_table(open, &t, &has, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(has, 0);
    dalq_exec_tx_close(open);
    // The same failure again, this time with no other stream open in the transaction.
    EXPECT_NE(dalq_tx_run(tx, failing, &err), DALQ_OK);
    dalq_string_free(err);
    err = nullptr;
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:C {v: 2})", &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
    DalqResultTable* all = nullptr;
    ASSERT_EQ(dalq_exec_one(db_, "MATCH (n) RETURN labels(n)[0] AS l, n.v AS v ORDER BY l, v", &all, &err), DALQ_OK)
        << take_err(err);
    // Both :A nodes and both :C nodes are committed, and no :B is left from either failure.
    EXPECT_EQ(read_all(all), (std::vector<std::string>{"l|v", "A|1", "A|2", "C|1", "C|2"}));
    dalq_table_close(all);
  }
}

TEST_F(Exec, VacuumThroughATransactionStreamIsRefused) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  EXPECT_EQ(dalq_tx_run(tx, "VACUUM DATABASE", &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "VACUUM DATABASE cannot run inside an open transaction");
  // The refusal must leave the host's transaction usable, so another statement runs in it before
  // the rollback.
  EXPECT_EQ(dalq_tx_run(tx, "RETURN 1 AS x", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK);
  EXPECT_EQ(dalq_run(db_, "VACUUM DATABASE", &err), DALQ_OK) << take_err(err);
}

TEST_F(Exec, UnionKeepsDistinctRowsAndUnionAllKeepsEveryRow) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "RETURN 1 AS x, 'a' AS y UNION RETURN 1 AS x, 'a' AS y UNION RETURN 2 AS x, 'b' AS y",
                          &t, &err),
            DALQ_OK)
      << take_err(err);
  // Three rows go in and the two equal ones become one. Without an ORDER BY, the check also
  // expects rows in the order of their first appearance.
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"x|y", "1|a", "2|b"}));
  dalq_table_close(t);
  ASSERT_EQ(dalq_exec_one(db_, "RETURN 2 AS x UNION ALL RETURN 1 AS x UNION ALL RETURN 2 AS x", &t, &err), DALQ_OK)
      << take_err(err);
  EXPECT_EQ(read_all(t), (std::vector<std::string>{"x", "2", "1", "2"}));
  dalq_table_close(t);

  // Both branches have one column with the same value; the names x and z alone make the union
  // invalid.
  EXPECT_EQ(dalq_exec_one(db_, "RETURN 1 AS x UNION RETURN 1 AS z", &t, &err), DALQ_EERR);
  EXPECT_NE(take_err(err).find("DifferentColumnsInUnion: expected columns"), std::string::npos);
  EXPECT_EQ(dalq_exec_one(db_, "RETURN 1 AS x UNION RETURN 1 AS x UNION ALL RETURN 1 AS x", &t, &err), DALQ_EERR);
  EXPECT_NE(take_err(err).find("InvalidClauseComposition: UNION and UNION ALL cannot be mixed in one statement"), std::string::npos);
}

TEST_F(Exec, CurrentTimeReadAfterTheProgramCommitted) {
  // exec_one hands the table out after the program's COMMIT, which drops the
  // transaction clock; the table still reads this statement's clock.
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "RETURN datetime() AS now", &t, &err), DALQ_OK) << take_err(err);
  const std::vector<std::string> first = read_all(t);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_GE(first[1].size(), 20u) << first[1];
  dalq_table_close(t);

  // Two statements of one host transaction see the same transaction clock.
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  DalqTxExecStream* s = nullptr;
  ASSERT_EQ(dalq_tx_exec_start(tx, "RETURN datetime() AS a; RETURN datetime() AS a", &s, &err), DALQ_OK)
      << take_err(err);
  std::vector<std::string> seen;
  int has = 0;
  // The loop also stops on an error, which the count of two after it would reveal. Index 1 is the
  // row below the header.
  while (dalq_stream_tx_next_table(s, &t, &has, &err) == DALQ_OK && has == 1) {
    seen.push_back(read_all(t).at(1));
    dalq_table_close(t);
  }
  dalq_exec_tx_close(s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK);
}

}  // namespace
