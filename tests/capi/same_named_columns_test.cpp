// Unnamed RETURN items that share a column name ("expr" for each IN or
// STARTS WITH test) keep their own values when the rows are ordered, made
// distinct, paged, grouped or written first: each column reads its own item,
// and the column names stay as they are without ordering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace same_named_columns_test {
namespace {

using nlohmann::json;

// Drives one two-node graph through the C interface; db_ and opts_ come from the base fixture.
// columns_and_rows turns a whole result into a single JSON value, so a wrong column name and a
// wrong cell both fail the same comparison.
class SameNamedColumns : public SmallGraphDb {
 protected:
  // The two nodes differ in k and s so that tests sharing the name "expr" give opposite answers on
  // a row: k = 1 is in [1] and not in [2], and 'ab' starts with 'a' but does not end with it. The
  // single R relationship leaves the node with k = 2 without an outgoing neighbour, which gives
  // the OPTIONAL MATCH cases their null.
  SameNamedColumns() : SmallGraphDb("CREATE (:L {k: 1, s: 'ab'})-[:R]->(:L {k: 2, s: 'ba'})") {}

  // {"cols": [...], "rows": [...]}, or "error: " and the message.
  json columns_and_rows(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    // A failure comes back as a JSON string, which can never equal the object the test expects, so
    // the mismatch prints the error text next to the wanted columns and rows.
    if (dalq_exec_one_with_options(db_, q.c_str(), &opts_, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    // An array keeps the names by position. An object keyed by name would fold the repeated "expr"
    // columns into one entry and hide what is being tested.
    json cols = json::array();
    for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      EXPECT_EQ(dalq_table_column_name(t, i, &p, &n), DALQ_OK);
      // The name arrives as a pointer and a length, so the string is built from both and does not
      // rely on a terminating NUL.
      cols.push_back(std::string(reinterpret_cast<const char*>(p), n));
    }
    return json{{"cols", cols}, {"rows", table_rows_json(t)}};
  }
};

// The expected names and rows are JSON texts, parsed only when compared, so spacing in them does
// not matter but the order of columns and rows does. A query added here must therefore fix its row
// order with ORDER BY or return a single row.
struct Case {
  const char* query;
  const char* cols;
  const char* rows;  // in the order read
};

TEST_F(SameNamedColumns, EachColumnReadsItsOwnItem) {
  // For k = 1, "n.k, n.k IN [1], n.k IN [2]" gives [1,true,false], and for k = 2 it gives
  // [2,false,true]. If both "expr" columns were looked up by name, the two tests would show the
  // same value, such as [1,true,true]. Expected texts holding a call such as labels(n) need the
  // R"j( delimiter, because the closing parenthesis followed by a quote would end a plain R"(
  // literal early.
  const Case cases[] = {
      // Reads: ORDER BY, DISTINCT, paging, late entity reads, aggregates.
      {"MATCH (n:L) RETURN n.k, n.k IN [1], n.k IN [2] ORDER BY n.k", R"(["n.k","expr","expr"])",
       "[[1,true,false],[2,false,true]]"},
      {"MATCH (n:L) RETURN n.k IN [1], n.k IN [2] ORDER BY n.k DESC", R"(["expr","expr"])",
       "[[false,true],[true,false]]"},
      {"MATCH (n:L) RETURN n.s STARTS WITH 'a', n.s ENDS WITH 'a', n.s CONTAINS 'b' ORDER BY n.k",
       R"(["expr","expr","expr"])", "[[true,false,true],[false,true,true]]"},
      {"MATCH (n:L) RETURN DISTINCT n.k, n.k IN [1], n.k IN [2] ORDER BY n.k", R"(["n.k","expr","expr"])",
       "[[1,true,false],[2,false,true]]"},
      {"MATCH (n:L) RETURN DISTINCT n.k IN [1], n.k IN [2], [n.k] ORDER BY [n.k]", R"(["expr","expr","[n.k]"])",
       "[[true,false,[1]],[false,true,[2]]]"},
      {"MATCH (n:L) RETURN n.k, n.k IN [1], n.k IN [2] ORDER BY n.k SKIP 1 LIMIT 5", R"(["n.k","expr","expr"])",
       "[[2,false,true]]"},
      {"MATCH (n:L) RETURN labels(n), n.k IN [1], n.k IN [2] ORDER BY n.k LIMIT 1", R"j(["labels(n)","expr","expr"])j",
       R"([[["L"],true,false]])"},
      {"MATCH (n:L) RETURN n, n.k IN [1], n.k IN [2] ORDER BY n.k DESC LIMIT 1", R"(["n","expr","expr"])",
       R"([[{"elementId":"2","identity":2,"labels":["L"],"properties":{"k":2,"s":"ba"}},false,true]])"},
      {"MATCH (n:L) WHERE n.k = 2 RETURN DISTINCT n, n.k IN [1], n.k IN [2] LIMIT 5", R"(["n","expr","expr"])",
       R"([[{"elementId":"2","identity":2,"labels":["L"],"properties":{"k":2,"s":"ba"}},false,true]])"},
      {"MATCH (n:L) RETURN n.k, n.k IN [1], n.k IN [2], count(*) ORDER BY n.k", R"j(["n.k","expr","expr","count(*)"])j",
       "[[1,true,false,1],[2,false,true,1]]"},
      {"MATCH (n:L) RETURN n.k, n.k IN [1], n.k IN [2], count(*) + 1 ORDER BY n.k",
       R"j(["n.k","expr","expr","count(*) + 1"])j", "[[1,true,false,2],[2,false,true,2]]"},
      {"MATCH (n:L) WITH n ORDER BY n.k RETURN n.k IN [1], n.k IN [2] ORDER BY n.k", R"(["expr","expr"])",
       "[[true,false],[false,true]]"},
      {"MATCH (n:L) WITH n.k AS k ORDER BY k LIMIT 5 RETURN k, k IN [1], k IN [2] ORDER BY k",
       R"(["k","expr","expr"])", "[[1,true,false],[2,false,true]]"},
      {"MATCH (n:L) OPTIONAL MATCH (n)-[:R]->(m) RETURN n.k, m.k IN [2], n.k IN [2] ORDER BY n.k",
       R"(["n.k","expr","expr"])", "[[1,true,false],[2,null,true]]"},
      {"MATCH (a:L), (b:L) RETURN a.k, b.k, a.k IN [1], b.k IN [1] ORDER BY a.k, b.k",
       R"(["a.k","b.k","expr","expr"])",
       "[[1,1,true,true],[1,2,true,false],[2,1,false,true],[2,2,false,false]]"},
      {"MATCH (a:L)-[:R*1..2]->(b) RETURN a.k, a.k IN [2], b.k IN [2] ORDER BY a.k", R"(["a.k","expr","expr"])",
       "[[1,false,true]]"},
      {"MATCH p = (a:L)-[:R*1..2]->(b) RETURN length(p), a.k IN [2], b.k IN [2] ORDER BY a.k",
       R"j(["length(p)","expr","expr"])j", "[[1,false,true]]"},
      {"MATCH (n:L) WITH n.k AS k, count(*) AS c RETURN k IN [1], k IN [2], c ORDER BY k", R"(["expr","expr","c"])",
       "[[true,false,1],[false,true,1]]"},
      {"MATCH (a:L)-[:R*1..2]->(b) RETURN DISTINCT a.k IN [2], b.k IN [2] ORDER BY a.k IN [2] LIMIT 3",
       R"(["expr","expr"])", "[[false,true]]"},
      {"UNWIND [1, 2] AS x RETURN x, x IN [1], x IN [2] ORDER BY x", R"(["x","expr","expr"])",
       "[[1,true,false],[2,false,true]]"},
      {"WITH 1 AS x RETURN x IN [1], x IN [2] ORDER BY x", R"(["expr","expr"])", "[[true,false]]"},
      // Writes before the RETURN (the same values again, so later reads see the same graph).
      {"MATCH (n:L) SET n.k = n.k RETURN n.k, n.k IN [1], n.k IN [2] ORDER BY n.k", R"(["n.k","expr","expr"])",
       "[[1,true,false],[2,false,true]]"},
      {"MATCH (n:L) SET n.k = n.k RETURN DISTINCT n.k, n.k IN [1], n.k IN [2] ORDER BY n.k",
       R"(["n.k","expr","expr"])", "[[1,true,false],[2,false,true]]"},
      // A name of the user's own that the inner renaming could also have picked.
      {"MATCH (n:L) SET n.k = n.k RETURN DISTINCT n.k, n.k IN [1], n.k IN [2], 7 AS __col2 ORDER BY n.k",
       R"(["n.k","expr","expr","__col2"])", "[[1,true,false,7],[2,false,true,7]]"},
      {"MATCH (n:L) RETURN DISTINCT n.k, n.k IN [1], n.k IN [2], 7 AS __col2 ORDER BY n.k",
       R"(["n.k","expr","expr","__col2"])", "[[1,true,false,7],[2,false,true,7]]"},
      {"MATCH (n:L) SET n.k = n.k RETURN n.k IN [1], n.k IN [2] ORDER BY n.k LIMIT 1", R"(["expr","expr"])",
       "[[true,false]]"},
      {"MATCH (n:L) SET n.k = n.k WITH n OPTIONAL MATCH (n)-[:R]->(m) RETURN n.k, m.k IN [2], n.k IN [2] ORDER BY n.k",
       R"(["n.k","expr","expr"])", "[[1,true,false],[2,null,true]]"},
      {"MATCH (n:L) SET n.k = n.k WITH n OPTIONAL MATCH (n)-[:R]->(m) WHERE m.k > 0 "
       "RETURN DISTINCT n.k, m.k IN [2], n.k IN [2] ORDER BY n.k",
       R"(["n.k","expr","expr"])", "[[1,true,false],[2,null,true]]"},
      {"MATCH (n:L) SET n.k = n.k RETURN n.k, n.k IN [1], n.k IN [2], count(*) ORDER BY n.k",
       R"j(["n.k","expr","expr","count(*)"])j", "[[1,true,false,1],[2,false,true,1]]"},
      {"MATCH (n:L) SET n.k = n.k RETURN n.k IN [1], n.k IN [2], count(*) + 1 ORDER BY n.k IN [2]",
       R"j(["expr","expr","count(*) + 1"])j", "[[true,false,2],[false,true,2]]"},
  };
  // The whole list runs twice on the same database, first with the variable passed as null and
  // then as "0", and both passes must give identical answers. A case that changed the graph would
  // break the cases after it and the second pass. The cast gives both list elements the type const
  // char*; a bare nullptr beside a string literal would not let the compiler deduce the list's
  // type.
  for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
    // Declared inside the outer loop, so the setting covers one full pass over the cases and ends
    // before the next value is applied.
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const Case& c : cases) {
      // Every case fails on the same EXPECT_EQ line, so the trace is what tells which query, and
      // which of the two passes, went wrong.
      SCOPED_TRACE(std::string(c.query) + (fast ? " (fast paths off)" : ""));
      const json want{{"cols", json::parse(c.cols)}, {"rows", json::parse(c.rows)}};
      // EXPECT rather than ASSERT lets the remaining queries run after a mismatch, so one run
      // shows which shapes of statement are affected.
      EXPECT_EQ(columns_and_rows(c.query), want);
    }
  }
}

}  // namespace
}  // namespace same_named_columns_test
}  // namespace capi_test
