// SKIP and LIMIT take a non-negative integer, known when the statement is
// compiled or only when it runs; any other value fails the statement with one
// message. range() ends at the last value within the 64-bit integers, folded
// or computed at run time, in every place it can stand.
#include <cstring>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class PagingAndRanges : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("UNWIND range(1, 3) AS i CREATE (:P {v: i, big: 9223372036854775800, "
                  "low: -9223372036854775806})"),
              "");
    params_ = dalq_query_params_new();
    set_json("neg", "-1");
    set_json("half", "1.5");
    set_json("text", R"("2")");
    set_json("one", "1");
  }
  void TearDown() override {
    dalq_query_params_free(params_);
    WriteDb::TearDown();
  }
  void set_json(const char* name, const char* value) {
    char* err = nullptr;
    ASSERT_EQ(dalq_query_params_set_json(params_, reinterpret_cast<const uint8_t*>(name), strlen(name),
                                         reinterpret_cast<const uint8_t*>(value), strlen(value), &err),
              DALQ_OK)
        << take_err(err);
  }
  DalqQueryParams* params_ = nullptr;
};
DALQ_WRITE_SUITE(PagingAndRanges);

// Every place SKIP and LIMIT stand: the read SELECT, with and without the
// projection wrapped, RETURN-only, aggregates, WITH, and the staged RETURN and
// WITH of statements that write. "{}" stands for the count.
const char* const kPagingPlaces[] = {
    "MATCH (p:P) RETURN p.v LIMIT {}",
    "MATCH (p:P) RETURN p.v ORDER BY p.v SKIP {}",
    "MATCH (p:P) RETURN count(p) AS c SKIP {}",
    "RETURN 1 AS x LIMIT {}",
    "UNWIND [1, 2, 3] AS x RETURN x SKIP {}",
    "MATCH (p:P) WITH p LIMIT {} RETURN p.v",
    "MATCH (p:P) SET p.w = 1 RETURN p.v LIMIT {}",
    "MATCH (p:P) WITH p ORDER BY p.v SKIP {} SET p.w = 2 RETURN p.v",
    "UNWIND [1, 2] AS x CREATE (:Q {x: x}) RETURN x SKIP 0 LIMIT {}",
};

TEST_P(PagingAndRanges, CountsThatAreNotNonNegativeIntegersFail) {
  struct Count {
    const char* text;
    const char* shown;
  };
  const Count counts[] = {
      {"-1", "-1"},  // known when compiled
      {"toInteger('-1')", "-1"},
      {"size([]) - 2", "-2"},
      {"1.5", "1.5"},
      {"toFloat('2')", "2.0"},
      {"'2'", "'2'"},
      {"toInteger('x')", "null"},
      // A parameter is named with its kind, never shown by its value.
      {"$neg", "the parameter $neg (a negative integer)"},
      {"$half", "the parameter $half (a float)"},
      {"$text", "the parameter $text (a string)"},
  };
  for (const char* p : kPagingPlaces) {
    for (const Count& c : counts) {
      std::string text = p;
      text.replace(text.find("{}"), 2, c.text);
      SCOPED_TRACE(text);
      EXPECT_EQ(message(run(text, params_)),
                std::string("Invalid query: SKIP/LIMIT expression must be a non-negative integer, got ") + c.shown);
    }
  }
  // Nothing any of the writes did stays.
  EXPECT_EQ(count("node"), 3);
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.w"), json::parse("[[null],[null],[null]]"));
}

TEST_P(PagingAndRanges, CountsComputedAtRunTimeApply) {
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.v ORDER BY p.v SKIP toInteger('1') LIMIT size([0])"), json::parse("[[2]]"));
  EXPECT_EQ(rows("UNWIND [1, 2, 3] AS x RETURN x SKIP $one LIMIT toInteger('5')", params_),
            json::parse("[[2],[3]]"));
  EXPECT_EQ(rows("RETURN 1 AS x LIMIT toInteger('0')"), json::parse("[]"));
  EXPECT_EQ(rows("MATCH (p:P) WITH p ORDER BY p.v LIMIT toInteger('2') SET p.w = 1 RETURN p.v"),
            json::parse("[[1],[2]]"));
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.v, p.w ORDER BY p.v"), json::parse("[[1,1],[2,1],[3,null]]"));
}

TEST_P(PagingAndRanges, RangesEndAtTheIntegerBounds) {
  // One row of one list.
  const json up = json::parse("[[[9223372036854775800,9223372036854775803,9223372036854775806]]]");
  const json down = json::parse("[[[-9223372036854775806,-9223372036854775807,-9223372036854775808]]]");
  struct Case {
    std::string text;
    json expected;
  };
  const std::string max = "9223372036854775807", min = "-9223372036854775807 - 1";
  const Case cases[] = {
      // Folded and RETURN-only.
      {"RETURN range(9223372036854775800, " + max + ", 3) AS r", up},
      {"RETURN range(-9223372036854775806, " + min + ", -1) AS r", down},
      {"RETURN size(range(" + max + " - 2, " + max + ")) AS n", json::parse("[[3]]")},
      // Unwound from literals, row values and stored values.
      {"UNWIND range(-9223372036854775806, " + min + ", -1) AS i RETURN collect(i)", down},
      {"UNWIND [-9223372036854775806] AS s UNWIND range(s, " + min + ", -1) AS i RETURN collect(i)",
       down},
      {"UNWIND [-9223372036854775806] AS s WITH s UNWIND range(s, " + min + ", -1) AS i RETURN collect(i)",
       down},
      {"MATCH (p:P {v: 1}) UNWIND range(p.big, " + max + ", 3) AS i RETURN collect(i)", up},
      {"MATCH (p:P) UNWIND range(p.v, 2) AS i RETURN p.v, i ORDER BY p.v, i", json::parse("[[1,1],[1,2],[2,2]]")},
      // In expressions of every emitter.
      {"UNWIND [-9223372036854775806] AS s RETURN range(s, " + min + ", -1) AS r", down},
      {"MATCH (p:P {v: 1}) RETURN range(p.big, " + max + ", 3) AS r", up},
      {"MATCH (p:P {v: 1}) WITH p.low AS s RETURN range(s, " + min + ", -1) AS r", down},
      {"UNWIND [9223372036854775800] AS s WITH s WHERE size(range(s, " + max + ", 3)) = 3 RETURN s",
       json::parse("[[9223372036854775800]]")},
      {"MATCH (p:P {v: 1}) SET p.r = range(p.big, " + max + ", 3) RETURN p.r", up},
      {"UNWIND [-9223372036854775806] AS s CREATE (q:Q {r: range(s, " + min + ", -1)}) RETURN q.r",
       down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), c.expected);
  }
}

}  // namespace
}  // namespace capi_test
