// Division by zero. A quotient of two constant floats by zero fails the
// statement ("Real divide by zero"), wherever the expression stands; one met at
// run time is a value, an infinity or NaN, that reads back and compares as
// such, and that no write can store (it has no stored form). A remainder met
// at run time is that of truncated division, floats kept (SQL's own % makes
// integers of both operands): a float zero divisor gives NaN, an integer one
// fails as a constant one does.
#include <cmath>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class DivisionByZero : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:A {n: 1, zero: 0.0, izero: 0})"), "");
  }

  // The cells of a statement's single row as texts ("inf", "-inf", "nan",
  // numbers, "true"...), or "error: <text>".
  std::vector<std::string> cells(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return {"error: " + take_err(err)};
    DalqRowCursor* rows = nullptr;
    std::vector<std::string> out;
    if (dalq_table_rows_open(t, &rows, &err) != DALQ_OK) {
      dalq_table_close(t);
      return {"error: " + take_err(err)};
    }
    const size_t n = dalq_table_column_count(t);
    std::vector<DalqCell> c(n);
    size_t got = 0;
    int rc = 0;
    while ((rc = dalq_rows_next(rows, c.data(), n, &got, &err)) == 1) {
      for (size_t i = 0; i < got; ++i) {
        if (c[i].type == DALQ_CELL_FLOAT) {
          const double d = c[i].float_value;
          out.push_back(std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : json(d).dump());
        } else if (c[i].type == DALQ_CELL_INT) {
          out.push_back(std::to_string(c[i].int_value));
        } else if (c[i].type == DALQ_CELL_BOOL) {
          out.push_back(c[i].int_value ? "true" : "false");
        } else if (c[i].type == DALQ_CELL_NULL) {
          out.push_back("null");
        } else {
          out.push_back(std::string(reinterpret_cast<const char*>(c[i].data), c[i].len));
        }
      }
    }
    if (rc < 0) out = {"error: " + take_err(err)};
    dalq_rows_close(rows);
    dalq_table_close(t);
    return out;
  }
};
DALQ_WRITE_SUITE(DivisionByZero);

TEST_P(DivisionByZero, ConstantRealQuotientFailsEverywhere) {
  const char* texts[] = {
      "RETURN 1.0 / 0.0",
      "RETURN 0.0 / 0.0 = 1 AS eq",
      "RETURN -1.0 / -0.0",
      "WITH 0.0 AS z RETURN 1.0 / z",
      "UNWIND [1.0 / 0.0] AS x RETURN x",
      "MATCH (a:A) WHERE a.n < 1.0 / 0.0 RETURN a.n",
      "MATCH (a:A) RETURN a.n, 0.0 / 0.0",
      "UNWIND [1, 2] AS x MATCH (a:A) WHERE a.n < 1.0 / 0.0 RETURN x",
      "MATCH (a:A) WITH a WHERE a.n < 1.0 / 0.0 RETURN a.n",
      "MATCH (a:A) WITH a.n AS n RETURN n, 1.0 / 0.0",
      "CREATE (:B {v: 1.0 / 0.0})",
      "MATCH (a:A) SET a.v = 0.0 / 0.0",
      "MATCH (a:A) CREATE (a)-[:R {w: 1.0 / 0.0}]->(a)",
      "MERGE (b:B {v: 1.0 / 0.0})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text).rfind("Error: Real divide by zero", 0), 0u) << run(text);
  }
  EXPECT_EQ(count("node"), 1);
  EXPECT_EQ(count("edge"), 0);
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE key_id NOT IN (SELECT id FROM key_dict "
                            "WHERE name IN ('n', 'zero', 'izero'))"),
            0);
  // The other constant failures keep their own texts.
  EXPECT_EQ(run("RETURN 1.0 % 0.0").rfind("Error: Real modulo by zero", 0), 0u);
  EXPECT_EQ(run("RETURN 1 / 0").rfind("Error: Integer division by zero", 0), 0u);
}

TEST_P(DivisionByZero, RunTimeQuotientIsInfinityOrNaN) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A row value, a stored value and a function result, in each emitter.
      {"UNWIND [0.0] AS z RETURN 1.0 / z, 0.0 / z, -1 / z, 1 / toInteger(z)", {"inf", "nan", "-inf", "inf"}},
      {"UNWIND [0] AS z RETURN 1 / z, 0 / z, -1.5 / z", {"inf", "nan", "-inf"}},
      {"RETURN 1.0 / toFloat('0'), toFloat('0') / 0.0 = 1", {"inf", "false"}},
      {"MATCH (a:A) RETURN 1.0 / a.zero, a.izero / a.izero, -1 / a.izero", {"inf", "nan", "-inf"}},
      {"MATCH (a:A) WITH a.zero AS z RETURN 1 / z, z / z", {"inf", "nan"}},
      {"MATCH (a:A) WITH a RETURN 1 / a.izero", {"inf"}},
      {"UNWIND [0.0] AS z WITH 1.0 / z AS i, z / z AS n RETURN i > 1.0e308, n = n, n <> n", {"true", "false", "true"}},
      // Comparisons in every WHERE.
      {"MATCH (a:A) WHERE 1.0 / a.zero > 1.0e308 RETURN count(a)", {"1"}},
      {"UNWIND [0.0] AS z MATCH (a:A) WHERE 1.0 / z > a.n RETURN count(a)", {"1"}},
      {"UNWIND [0.0] AS z MATCH (a:A) WHERE -1.0 / z < a.n AND NOT z / z = z / z RETURN count(a)", {"1"}},
      {"MATCH (a:A) WITH a, a.zero AS z WHERE 1 / z > 1.0e308 RETURN count(a)", {"1"}},
      {"UNWIND [0.0, 1.0] AS z WITH z WHERE 1.0 / z > 2 RETURN count(z)", {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cells(c.text), c.expected);
  }
}

TEST_P(DivisionByZero, RunTimeRemainder) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"UNWIND [5.5] AS x RETURN x % 2, -x % 2, x % -2, x % 2.5, x % 0.0", {"1.5", "-1.5", "1.5", "0.5", "nan"}},
      {"UNWIND [7] AS x RETURN x % 3, -x % 3, x % -3, x % 2.5, x % 0.0", {"1", "-1", "1", "2.0", "nan"}},
      {"UNWIND [-9223372036854775808] AS x RETURN x % -1, x % 10", {"0", "-8"}},
      {"UNWIND [null] AS x RETURN x % 2, 2 % x", {"null", "null"}},
      {"MATCH (a:A) RETURN 4.5 % a.n, a.n % a.zero", {"0.5", "nan"}},
      {"MATCH (a:A) WITH a.n + 4.5 AS v RETURN v % 2", {"1.5"}},
      {"UNWIND [5.5, 6.5, 7] AS x WITH x WHERE x % 2 = 1.5 RETURN x", {"5.5"}},
      {"MATCH (a:A) WHERE (a.n + 4.5) % 2 = 1.5 RETURN a.n", {"1"}},
      {"MATCH (a:A) SET a.m = 4.5 % (a.n + 1) RETURN a.m", {"0.5"}},
      {"UNWIND range(0, toInteger(7.5 % 4)) AS i RETURN count(i)", {"4"}},
      {"MATCH (a:A) RETURN a.n % a.izero", {"error: Integer modulo by zero"}},
      // Operands whose kind only the stored values show.
      {"MATCH (a:A) SET a.t = '7' WITH a RETURN a.t % 2", {"error: TypeError: modulo operands must be numeric"}},
      {"MATCH (a:A) SET a.l = [7] WITH a RETURN 7 % a.l", {"error: TypeError: modulo operands must be numeric"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cells(c.text), c.expected);
  }
}

TEST_P(DivisionByZero, WritesOfAnInfinityOrNaNFail) {
  ASSERT_EQ(run("MATCH (a:A) CREATE (a)-[:R {w: 1}]->(:B {v: 1})"), "");
  const char* texts[] = {
      "MATCH (a:A) CREATE (:B {v: 1 / (a.n - 1)})",
      "MATCH (a:A) CREATE (:B {v: 1.0 / (a.n - 1)})",
      "UNWIND [0.0] AS z CREATE (:B {v: z / z})",
      "UNWIND [0.0, 1.0] AS z CREATE (:B {v: -1 / z})",
      "MATCH (a:A) SET a.w = 1 / (a.n - 1)",
      "MATCH (a:A) SET a.w = a.zero / a.zero",
      "MATCH (a:A)-[r:R]->(b:B) SET r.w = 1 / a.izero, b.v = 2",
      "MATCH (a:A) CREATE (a)-[:R {w: 1 / a.izero}]->(a)",
      // Inside lists built at run time.
      "UNWIND [0.0] AS z CREATE (:B {v: [1.0 / z]})",
      "MATCH (a:A) CREATE (:B {v: [1, a.n / a.zero]})",
      "MATCH (a:A) SET a.w = [2, -1 / a.izero]",
      "MATCH (a:A) MERGE (:B {v: 1 / a.zero})",
      "MATCH (a:A) MERGE (b:C {k: 1}) ON CREATE SET b.v = 1 / a.zero",
  };
  const int64_t nodes = count("node"), props = count("node_property"), edges = count("edge");
  const int64_t edge_props = count("edge_property");
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message(run(text)), "a stored property, a list or a map cannot hold Infinity or NaN");
  }
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("node_property"), props);
  EXPECT_EQ(count("edge"), edges);
  EXPECT_EQ(count("edge_property"), edge_props);
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE typeof(value) = 'real' AND abs(value) > 1e308"),
            0);
  EXPECT_EQ(rows("MATCH (b:B) RETURN b.v, b.w"), json::parse("[[1,null]]"));
  expect_shape_exact("failed writes of non-finite values");
}

}  // namespace
}  // namespace capi_test
