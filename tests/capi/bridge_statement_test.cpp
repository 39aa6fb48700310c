// Staged statements end to end through the C interface: a RETURN's paging
// bounds the rows the statement materialises, computed list values are
// stored as lists, the smallest integer literal, and a failing statement
// inside a host transaction changes nothing.
#include "capi/write_fixture.h"

namespace capi_test {
namespace bridge_statement_test {
namespace {

using nlohmann::json;

// Statements this file expects the engine to refuse for now, each with its
// whole error text; any other refusal fails its case.
const Refusals kRefused = {};

class BridgeStatement : public WriteDb {
 protected:
  // Runs a text on the database or inside `tx`: "" on success, else the error.
  std::string run_on(DalqTransaction* tx, const char* cypher) {
    char* err = nullptr;
    const int rc = tx ? dalq_tx_run(tx, cypher, &err) : dalq_run(db_, cypher, &err);
    return rc == DALQ_OK ? "" : take_err(err);
  }

  // Every result table of a text as JSON rows, one text; on failure the error.
  std::string all_tables(DalqTransaction* tx, const char* cypher) {
    char* err = nullptr;
    DalqExecStream* s = nullptr;
    DalqTxExecStream* ts = nullptr;
    if ((tx ? dalq_tx_exec_start(tx, cypher, &ts, &err) : dalq_exec_start(db_, cypher, &s, &err)) != DALQ_OK)
      return take_err(err);
    std::string out;
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      const int rc = tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
      if (rc != DALQ_OK) {
        out += take_err(err);
        break;
      }
      if (!has) break;
      uint8_t* p = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &p, &len, &err) == DALQ_OK) {
        out.append(reinterpret_cast<const char*>(p), len);
        dalq_free(p, len);
      } else {
        out += take_err(err);
      }
      dalq_table_close(t);
    }
    if (tx) dalq_exec_tx_close(ts);
    else dalq_exec_close(s);
    return out;
  }

  // What the connection's temp schema shows the next statement, seen through
  // the C interface: the name that statement gives its binds table (one above
  // any binds table still present, read from the SQL that EXPLAIN shows) and
  // the temp tables it can see (from the listing of a missing BIND source;
  // the statement's cleanup has run by then).
  std::string temp_state(DalqTransaction* tx) {
    const std::string probe = all_tables(tx, "EXPLAIN UNWIND [1] AS d CREATE (:Probe {v: d + 1})");
    const size_t at = probe.find("\\\"__binds_");
    std::string binds = "none";
    if (at != std::string::npos) binds = probe.substr(at + 2, probe.find('\\', at + 2) - at - 2);
    // With DALQ_DEBUG_SQL the message of a missing source lists the
    // connection's temporary objects.
    ScopedEnv debug("DALQ_DEBUG_SQL", "1");
    const std::string listing = run_on(tx, "UNWIND BIND('no_such_source') AS r RETURN r");
    std::string temps;
    for (size_t p = listing.find("temp:"); p != std::string::npos; p = listing.find("temp:", p + 1))
      temps += " " + listing.substr(p, listing.find_first_of(",]", p) - p);
    return binds + temps;
  }

  static int64_t read_rows(DalqResultTable* t, int64_t at_most) {
    DalqRowCursor* rows = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_table_rows_open(t, &rows, &err), DALQ_OK) << take_err(err);
    DalqCell cells[4];
    size_t n = 0;
    int64_t read = 0;
    while (read < at_most && dalq_rows_next(rows, cells, 4, &n, &err) == 1) ++read;
    dalq_rows_close(rows);
    return read;
  }
};
DALQ_WRITE_SUITE(BridgeStatement);

// Nothing a statement makes for itself outlives it: the binds table its
// result reads goes once the result is closed, however much of it was read
// and whether the stream ended first; failures leave nothing either; inside
// a host transaction as outside.
TEST_P(BridgeStatement, NoTemporaryObjectOutlivesItsStatement) {
  const char* text = "UNWIND [1, 2, 3] AS x CREATE (n:T {v: x})-[:R]->(:U) RETURN n.v, x";
  char* err = nullptr;
  for (const bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "inside a host transaction" : "standalone");
    // A host transaction keeps its clock table until it ends.
    const std::string clean = in_tx ? "__binds_1 temp:__dalq_tx_clock" : "__binds_1";
    DalqTransaction* tx = nullptr;
    if (in_tx) {
      ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    }
    // Whole statement runs, result rows discarded.
    ASSERT_EQ(run_on(tx, text), "");
    EXPECT_EQ(temp_state(tx), clean);
    // Full, partial and no reads; the table closed before or after the stream.
    for (const int64_t wanted : {int64_t{10}, int64_t{1}, int64_t{0}}) {
      for (const bool table_first : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "read " << wanted << (table_first ? ", table first" : ", stream first"));
        DalqResultTable* t = nullptr;
        int has = 0;
        if (in_tx) {
          DalqTxExecStream* s = nullptr;
          ASSERT_EQ(dalq_tx_exec_start(tx, text, &s, &err), DALQ_OK) << take_err(err);
          ASSERT_EQ(dalq_stream_tx_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
          ASSERT_EQ(has, 1);
          EXPECT_EQ(read_rows(t, wanted), std::min<int64_t>(wanted, 3));
          if (table_first) dalq_table_close(t);
          dalq_exec_tx_close(s);
        } else {
          DalqExecStream* s = nullptr;
          ASSERT_EQ(dalq_exec_start(db_, text, &s, &err), DALQ_OK) << take_err(err);
          ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
          ASSERT_EQ(has, 1);
          EXPECT_EQ(read_rows(t, wanted), std::min<int64_t>(wanted, 3));
          if (table_first) dalq_table_close(t);
          DalqResultTable* none = nullptr;
          ASSERT_EQ(dalq_stream_next_table(s, &none, &has, &err), DALQ_OK) << take_err(err);
          EXPECT_EQ(has, 0);
          dalq_exec_close(s);
        }
        if (!table_first) {
          // The stream is gone; its table still reads every row.
          EXPECT_EQ(read_rows(t, 10), 3);
          dalq_table_close(t);
        }
        EXPECT_EQ(temp_state(tx), clean);
      }
    }
    // Failing statements, in the first and in a later block.
    for (const char* failing : {"UNWIND [1, true] AS d CREATE (a:T)-[:R {w: d + 1}]->(:U) RETURN a",
                                "CREATE (:T {v: 5}) WITH 1 AS one UNWIND [1, true] AS d CREATE (:U {v: d + 1})"}) {
      SCOPED_TRACE(failing);
      const std::string e = run_on(tx, failing);
      EXPECT_NE(e.find("cannot add a boolean"), std::string::npos) << e;
      EXPECT_EQ(temp_state(tx), clean);
    }
    if (in_tx) {
      ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
    }
    EXPECT_EQ(temp_state(nullptr), "__binds_1");
  }
  // 1 + 6 statements ran through each mode; the failing ones left nothing.
  EXPECT_EQ(count("node"), 2 * 7 * 3 * 2);
  expect_shape_exact("statements read in every way");
}

// A RETURN that only pages its rows lets the statement stop filling rows once
// it has SKIP + LIMIT of them: a range of ten billion values answers at once.
// Shapes where every row matters (ordering, DISTINCT, aggregates, filters)
// still see all rows.
TEST_P(BridgeStatement, PagedReturnReadsOnlyTheRowsItKeeps) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"UNWIND range(1, 10000000000) AS i RETURN i LIMIT 3", "[[1],[2],[3]]"},
      {"UNWIND range(1, 10000000000) AS i RETURN i SKIP 2 LIMIT 2", "[[3],[4]]"},
      {"UNWIND range(10000000000, 1, -3) AS i RETURN i LIMIT 2", "[[10000000000],[9999999997]]"},
      {"UNWIND range(1, 10000000000) AS i UNWIND range(1, 10000000000) AS j RETURN i, j LIMIT 3",
       "[[1,1],[1,2],[1,3]]"},
      {"UNWIND range(1, 10000000000) AS i RETURN i * 2 AS d LIMIT 0", "[]"},
      {"UNWIND range(1, 3) AS i RETURN i LIMIT 10", "[[1],[2],[3]]"},
      {"UNWIND range(1, 10) AS i RETURN i SKIP 8", "[[9],[10]]"},
      {"UNWIND [5, 3, 9, 1] AS x RETURN x ORDER BY x LIMIT 2", "[[1],[3]]"},
      {"UNWIND [2, 2, 2, 7, 7, 4] AS x RETURN DISTINCT x LIMIT 2", "[[2],[7]]"},
      {"UNWIND range(1, 10) AS x RETURN count(x) AS c LIMIT 1", "[[10]]"},
      {"UNWIND range(1, 10) AS x WITH x WHERE x > 6 RETURN x LIMIT 2", "[[7],[8]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json r = rows(c.text);
    if (refused(kRefused, c.text, r)) continue;
    EXPECT_EQ(r, json::parse(c.expected));
  }
}

// The paging of a statement that writes never limits its writes.
TEST_P(BridgeStatement, PagingAWritingStatementKeepsEveryWrite) {
  const json r = rows("UNWIND range(1, 50) AS i CREATE (n:W {i: i}) RETURN n.i LIMIT 2");
  EXPECT_EQ(r, json::parse("[[1],[2]]"));
  EXPECT_EQ(count("node"), 50);
  expect_shape_exact("a paged CREATE");
}

// List comprehensions as written property values are computed per binding
// row and stored as lists.
TEST_P(BridgeStatement, ListComprehensionsAreStoredAsLists) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"CREATE (n:C {v: [x IN range(1, 3) | x * 2]}) RETURN n.v", "[[[2,4,6]]]"},
      {"CREATE (n:C {v: [x IN [1, 2, 3, 4] WHERE x % 2 = 0]}) RETURN n.v", "[[[2,4]]]"},
      {"CREATE (n:C {v: [x IN [1, 2, 3, 4] WHERE x > 1 | x * 10]}) RETURN n.v", "[[[20,30,40]]]"},
      {"CREATE (n:C {v: [s IN ['a', 'b'] | s + 'x']}) RETURN n.v", R"([[["ax","bx"]]])"},
      {"UNWIND [1, 2] AS k CREATE (n:C {v: [x IN range(1, k) | x + k]}) RETURN n.v", "[[[2]],[[3,4]]]"},
      // The iterator hides a row value of the same name.
      {"UNWIND [100] AS x CREATE (n:C {v: [x IN [5, 6] | x + 1]}) RETURN n.v", "[[[6,7]]]"},
      {"CREATE (a:S {w: 10}) WITH a CREATE (n:C {v: [x IN [1, 2] | x + a.w]}) RETURN n.v", "[[[11,12]]]"},
      {"UNWIND [{k: 1}, {k: 2}] AS m CREATE (n:C {v: [x IN [m, m] | x.k]}) RETURN n.v", "[[[1,1]],[[2,2]]]"},
      {"CREATE (n:C {v: [x IN [1, null, 3] WHERE x IS NOT NULL AND NOT x = 3]}) RETURN n.v", "[[[1]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
  // Every stored comprehension is a list value, never text.
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE typeof(value) = 'text'"), 0);
  const json back = sorted_rows("MATCH (n:C) WHERE size(n.v) = 3 RETURN n.v");
  EXPECT_EQ(back, json::parse("[[[2,4,6]],[[20,30,40]]]"));
  expect_shape_exact("comprehension values");
}

// -9223372036854775808 is the smallest integer, written as a negated
// literal; its magnitude alone does not fit and stays an error.
TEST_P(BridgeStatement, SmallestIntegerLiteral) {
  EXPECT_EQ(rows("RETURN -9223372036854775808 AS v"), json::parse("[[-9223372036854775808]]"));
  EXPECT_EQ(rows("RETURN [1, -9223372036854775808][1] AS v, -9223372036854775807 - 1 = -9223372036854775808 AS e"),
            json::parse("[[-9223372036854775808, true]]"));
  EXPECT_EQ(rows("RETURN - 9223372036854775808 AS v"), json::parse("[[-9223372036854775808]]"));
  for (const char* bad : {"RETURN 9223372036854775808 AS v", "RETURN 1 -9223372036854775808 AS v",
                          "RETURN --9223372036854775808 AS v", "RETURN -9223372036854775809 AS v"}) {
    SCOPED_TRACE(bad);
    const json r = rows(bad);
    ASSERT_TRUE(r.is_string()) << r;
    EXPECT_EQ(r.get<std::string>().rfind("error: ", 0), 0u);
  }
  const json created = rows("CREATE (n:M {v: -9223372036854775808}) RETURN n.v");
  EXPECT_EQ(created, json::parse("[[-9223372036854775808]]"));
  EXPECT_EQ(raw().int_value("SELECT value = -9223372036854775807 - 1 FROM node_property"), 1);
}

// A result row that fails to compute fails the statement, and its writes go
// with it, whichever call runs it.
TEST_P(BridgeStatement, FailingResultUndoesTheWrites) {
  const char* text = "UNWIND [1, true] AS v CREATE (n:Z {v: v}) RETURN n.v + 1 AS r";
  const json one = rows(text);
  ASSERT_TRUE(one.is_string()) << one;
  EXPECT_NE(one.get<std::string>().find("cannot add a boolean"), std::string::npos) << one;
  EXPECT_NE(run(text), "");
  EXPECT_EQ(count("node"), 0);
  EXPECT_EQ(rows("UNWIND [1, 2] AS v CREATE (n:Z {v: v}) RETURN n.v + 1 AS r"), json::parse("[[2],[3]]"));
  EXPECT_EQ(count("node"), 2);
  expect_shape_exact("a failed and a successful result");
}

// Inside a host transaction a failing statement is undone on its own; the
// host's earlier statement and its transaction stay.
TEST_P(BridgeStatement, FailingStatementInsideHostTransactionChangesNothing) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  const std::string first = dalq_tx_run(tx, "CREATE (:H {v: 1})-[:R]->(:H {v: 2})", &err) == DALQ_OK ? "" : take_err(err);
  ASSERT_EQ(first, "");
  for (const char* failing : {"UNWIND [1, true] AS d CREATE (:H {v: d + 1})",
                              "UNWIND [1, true] AS d CREATE (a:H)-[:R {w: d + 1}]->(:H) RETURN a",
                              "MATCH (a:H {v: 1}) CREATE (a)-[:R]->(:H {v: 3}) WITH a UNWIND [1, true] AS d "
                              "CREATE (:H {v: d + 1})"}) {
    SCOPED_TRACE(failing);
    EXPECT_NE(dalq_tx_run(tx, failing, &err), DALQ_OK);
    EXPECT_NE(take_err(err).find("cannot add a boolean"), std::string::npos);
  }
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:H {v: 9})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(count("node"), 3);
  EXPECT_EQ(count("edge"), 1);
  EXPECT_EQ(raw().texts("SELECT value FROM node_property ORDER BY value"),
            (std::vector<std::string>{"1", "2", "9"}));
  expect_shape_exact("failed statements inside a host transaction");
}

}  // namespace
}  // namespace bridge_statement_test
}  // namespace capi_test
