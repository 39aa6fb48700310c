// The rows and columns WITH and RETURN project, on every road a statement
// can take: the road it is given (read fast paths on), the general read
// (DALQ_READ_FAST_PATH=0), and the staged pipeline, which a write before the
// projection forces (each case marks with {w} where that write goes; the
// write runs in a host transaction that is rolled back; UNION branches
// cannot write, so theirs take it through a WITH).
//
// A WITH's WHERE filters the rows the WITH yields: after its ORDER BY, SKIP
// and LIMIT. RETURN * and WITH * project every name in scope and only those:
// graph variables by name, then values in the order they came into scope.
// Two columns of one name are refused at compile time.
//
// The expected columns and rows are worked out by hand over the graph below.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace projection_columns_test {
namespace {

using nlohmann::json;

// Six :P nodes (ids 1 to 6) uid 1..6, names a..f; a -R-> b, c -R-> d.
constexpr const char* kGraph =
    "CREATE (a:P {uid: 1, name: 'a'}), (b:P {uid: 2, name: 'b'}), (c:P {uid: 3, name: 'c'}), "
    "(d:P {uid: 4, name: 'd'}), (e:P {uid: 5, name: 'e'}), (f:P {uid: 6, name: 'f'}), "
    "(a)-[:R]->(b), (c)-[:R]->(d)";

// The node of uid i as a result cell.
json node(int i) {
  return json{{"elementId", std::to_string(i)},
              {"identity", i},
              {"labels", {"P"}},
              {"properties", {{"name", std::string(1, static_cast<char>('a' + i - 1))}, {"uid", i}}}};
}

// Rows as JSON text in which @i stands for the node of uid i.
json rows_of(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size()) out += node(text[++i] - '0').dump();
    else out += text[i];
  }
  return json::parse(out);
}

struct Case {
  std::string text;                  // {w} marks where the staged road's write goes
  std::vector<std::string> columns;  // empty for an error
  std::string rows;                  // rows_of text, or the whole error
  bool any_order = false;
};

enum class Road { Given, General, Staged };

const char* road_name(Road r) {
  return r == Road::Given ? "given road" : r == Road::General ? "general read" : "staged pipeline";
}

class ProjectionColumns : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    if (!HasFatalFailure()) write(kGraph);
  }

  static std::string text_on(const std::string& text, Road road) {
    std::string out = text;
    const std::string mark = "{w}";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark))
      out.replace(at, mark.size(), road == Road::Staged ? "CREATE (:Scratch) " : "");
    return out;
  }

  // Columns and rows of a table, or "error: <text>".
  static json answer_of(DalqResultTable* t) {
    json columns = json::array();
    for (std::size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      std::size_t n = 0;
      if (dalq_table_column_name(t, i, &p, &n) != DALQ_OK) return "error: column name";
      columns.push_back(std::string(reinterpret_cast<const char*>(p), n));
    }
    json rows = table_rows_json(t);
    if (rows.is_string()) return rows;
    return json{{"columns", columns}, {"rows", rows}};
  }

  json answer(const std::string& cypher, Road road) {
    char* err = nullptr;
    if (road != Road::Staged) {
      ScopedEnv fast("DALQ_READ_FAST_PATH", road == Road::General ? "0" : nullptr);
      DalqResultTable* t = nullptr;
      if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
      return answer_of(t);
    }
    DalqTransaction* tx = nullptr;
    if (dalq_tx_begin(db_, &tx, &err) != DALQ_OK) return "error: begin: " + take_err(err);
    json out;
    DalqTxExecStream* s = nullptr;
    if (dalq_tx_exec_start(tx, cypher.c_str(), &s, &err) != DALQ_OK) {
      out = "error: " + take_err(err);
    } else {
      for (;;) {
        DalqResultTable* t = nullptr;
        int has = 0;
        if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK) {
          out = "error: " + take_err(err);
          break;
        }
        if (!has) break;
        out = answer_of(t);
      }
      dalq_exec_tx_close(s);
    }
    dalq_tx_rollback(tx, nullptr);
    return out;
  }

  void check(const std::vector<Case>& cases) {
    for (const Road road : {Road::Given, Road::General, Road::Staged}) {
      SCOPED_TRACE(road_name(road));
      for (const Case& c : cases) {
        const std::string text = text_on(c.text, road);
        SCOPED_TRACE(text);
        json want = c.columns.empty() ? json("error: " + c.rows)
                                      : json{{"columns", c.columns}, {"rows", rows_of(c.rows)}};
        json got = answer(text, road);
        if (c.any_order && got.is_object()) {
          std::sort(got["rows"].begin(), got["rows"].end());
          std::sort(want["rows"].begin(), want["rows"].end());
        }
        EXPECT_EQ(got, want);
        // The write before the projection sends the statement through the
        // staged pipeline's binds tables.
        if (road == Road::Staged && !c.columns.empty() && c.text.find("{w}") != std::string::npos) {
          EXPECT_NE(compact_explain(db_, text).find("__binds_"), std::string::npos);
        }
      }
    }
  }
};

TEST_F(ProjectionColumns, WithWhereFiltersTheRowsTheWindowKeeps) {
  check({
      {"UNWIND range(1, 10) AS x {w}WITH x ORDER BY x LIMIT 5 WHERE x > 3 RETURN x", {"x"}, "[[4], [5]]"},
      {"UNWIND range(1, 10) AS x {w}WITH x ORDER BY x DESC LIMIT 3 WHERE x % 2 = 0 RETURN collect(x) AS xs",
       {"xs"}, "[[[10, 8]]]"},
      {"UNWIND range(1, 10) AS x {w}WITH x ORDER BY x SKIP 7 WHERE x <> 9 RETURN x", {"x"}, "[[8], [10]]"},
      {"UNWIND range(1, 10) AS x {w}WITH x ORDER BY x SKIP 2 LIMIT 4 WHERE x % 2 = 1 RETURN x", {"x"},
       "[[3], [5]]"},
      {"MATCH (n:P) {w}WITH n.uid AS u ORDER BY u LIMIT 3 WHERE u > 1 RETURN u", {"u"}, "[[2], [3]]"},
      // The WHERE reads a name of the rows before the WITH, for the rows the
      // window kept (uid 6, 5, 4).
      {"MATCH (n:P) {w}WITH n.name AS name ORDER BY n.uid DESC LIMIT 3 WHERE n.uid % 2 = 0 RETURN name", {"name"},
       "[[\"f\"], [\"d\"]]"},
      // A node carried on, tested by a pattern; then read by the next MATCH.
      {"MATCH (n:P) {w}WITH n ORDER BY n.uid LIMIT 3 WHERE (n)-->() RETURN n.name", {"n.name"},
       "[[\"a\"], [\"c\"]]"},
      {"MATCH (n:P) {w}WITH n ORDER BY n.uid LIMIT 4 WHERE n.uid > 2 MATCH (n)-->(m:P) RETURN n.name, m.name",
       {"n.name", "m.name"}, "[[\"c\", \"d\"]]"},
      // DISTINCT first (1, 2, 3, 4), then the window (1, 2, 3), then the WHERE.
      {"UNWIND [3, 1, 3, 2, 1, 4] AS x {w}WITH DISTINCT x ORDER BY x LIMIT 3 WHERE x >= 2 RETURN x", {"x"},
       "[[2], [3]]"},
      // Groups k = 0 (3 rows), 1 (4 rows), 2 (3 rows): the first two, then c > 3.
      {"UNWIND range(1, 10) AS x {w}WITH x % 3 AS k, count(*) AS c ORDER BY k LIMIT 2 WHERE c > 3 RETURN k, c",
       {"k", "c"}, "[[1, 4]]"},
      // Groups k = 2, 1, 0: SKIP 1 leaves 1 and 0, which k <> 2 keeps.
      {"MATCH (n:P) {w}WITH n.uid % 3 AS k, count(*) AS c ORDER BY k DESC SKIP 1 WHERE k <> 2 RETURN k, c",
       {"k", "c"}, "[[1, 2], [0, 2]]"},
      // Without a window the WHERE keeps the order it filters.
      {"MATCH (n:P) {w}WITH n.uid AS u ORDER BY u DESC WHERE u < 3 RETURN u", {"u"}, "[[2], [1]]"},
  });
}

TEST_F(ProjectionColumns, StarProjectsEveryNameInScope) {
  check({
      {"{w}WITH 1 AS a, 2 AS b RETURN *", {"a", "b"}, "[[1, 2]]"},
      {"UNWIND [1, 2] AS x {w}WITH x, x * 2 AS y RETURN *", {"x", "y"}, "[[1, 2], [2, 4]]"},
      {"MATCH (n:P) WHERE n.uid = 1 {w}WITH n, 1 AS k RETURN *", {"n", "k"}, "[[@1, 1]]"},
      // What the WITH takes out of scope stays out.
      {"CREATE (q:Q) WITH 1 AS a, 2 AS b RETURN *", {"a", "b"}, "[[1, 2]]"},
      {"MATCH (n:P) WHERE n.uid = 1 {w}WITH n.name AS name RETURN *", {"name"}, "[[\"a\"]]"},
      // Graph variables by name, then values in the order they came in.
      {"MATCH (y:P {uid: 2}) MATCH (x:P {uid: 1}) UNWIND [2, 1] AS z {w}WITH *, z * 10 AS w RETURN *",
       {"x", "y", "z", "w"}, "[[@1, @2, 2, 20], [@1, @2, 1, 10]]", true},
      {"MATCH (x:P)-[:R]->(y:P) {w}RETURN *", {"x", "y"}, "[[@1, @2], [@3, @4]]", true},
      {"MATCH (x:P) WHERE x.uid <= 2 OPTIONAL MATCH (x)-->(y:P) {w}WITH * RETURN *", {"x", "y"},
       "[[@1, @2], [@2, null]]", true},
      {"MATCH (x:P) {w}WITH x.uid % 2 AS parity, count(*) AS c RETURN *", {"parity", "c"}, "[[1, 3], [0, 3]]", true},
      {"MATCH (x:P)-->(y:P) {w}WITH x, count(y) AS c RETURN *", {"x", "c"}, "[[@1, 1], [@3, 1]]", true},
      {"UNWIND [1, 2, 3] AS x {w}WITH * WHERE x > 1 RETURN *", {"x"}, "[[2], [3]]", true},
      {"UNWIND [2, 1] AS x {w}RETURN *, x + 1 AS y ORDER BY x", {"x", "y"}, "[[1, 2], [2, 3]]"},
      // UNION branches do not write: a WITH in each branch takes the staged
      // road instead.
      {"MATCH (x:P {uid: 1}) RETURN * UNION MATCH (x:P {uid: 2}) RETURN *", {"x"}, "[[@1], [@2]]", true},
      {"UNWIND [1] AS a WITH a, a + 1 AS b RETURN * UNION ALL UNWIND [2] AS a WITH a, a + 1 AS b RETURN *",
       {"a", "b"}, "[[1, 2], [2, 3]]", true},
      // A name the statement writes is returned whatever it begins with.
      {"UNWIND [1] AS __x {w}RETURN *", {"__x"}, "[[1]]"},
      {"MATCH (:P) {w}RETURN *", {}, "Invalid query: RETURN * is not allowed when there are no variables in scope"},
  });
}

TEST_F(ProjectionColumns, TwoColumnsOfOneNameAreRefused) {
  auto refused = [](const char* clause, const char* name) {
    return "Invalid query: " + std::string(clause) + " has two columns named '" + name +
           "'; give one of them another name with AS";
  };
  check({
      {"MATCH (n:P) {w}RETURN n.name AS a, n.uid AS a", {}, refused("RETURN", "a")},
      // Unaliased, the same expression twice is the same column twice.
      {"MATCH (n:P) {w}RETURN n.name, n.name", {}, refused("RETURN", "n.name")},
      {"MATCH (n:P) {w}RETURN n.name, n.uid AS `n.name`", {}, refused("RETURN", "n.name")},
      {"UNWIND [1] AS x {w}RETURN x, x", {}, refused("RETURN", "x")},
      {"MATCH (n:P) {w}RETURN *, n", {}, refused("RETURN", "n")},
      {"{w}WITH 1 AS a, 2 AS a RETURN a", {}, refused("WITH", "a")},
      {"MATCH (n:P) {w}WITH *, n.uid AS n RETURN n", {}, refused("WITH", "n")},
      {"RETURN 1 AS a UNION RETURN 1 AS a, 2 AS a", {}, refused("RETURN", "a")},
      // One name in different clauses is no conflict.
      {"UNWIND [1] AS a {w}WITH a, a + 1 AS b WITH b AS a RETURN a", {"a"}, "[[2]]"},
  });
}

}  // namespace
}  // namespace projection_columns_test
}  // namespace capi_test
