// A temporal call that breaks a rule of its own (an invalid literal, a missing
// field, a wrong number of arguments, a truncation without its fields map)
// fails the statement with that rule's message, wherever the call stands and
// whether its arguments are written or passed as parameters: never as an
// unknown function or an internal error.
#include "capi/write_fixture.h"

namespace capi_test {
namespace temporal_call_errors_test {
namespace {

using nlohmann::json;

class TemporalCallErrors : public WriteDb {};
DALQ_WRITE_SUITE(TemporalCallErrors);

struct CallCase {
  const char* call;
  const char* error;
};

const CallCase kCalls[] = {
    {"date.truncate('month', date('2020-05-17'))",
     "Invalid query: date.truncate() temporal truncate expects unit, input, and fields map"},
    {"datetime.truncate('day', datetime('2020-05-17T10:00Z'), 5)",
     "Invalid query: datetime.truncate() temporal truncate third argument must be a map"},
    {"date('2017-W53-1')",
     "Invalid query: invalid date() temporal literal '2017-W53-1': invalid temporal value: invalid temporal value: "
     "invalid ISO week date"},
    {"datetime('2020-13-01T00:00Z')",
     "Invalid query: invalid datetime() temporal literal '2020-13-01T00:00Z': invalid temporal value: invalid calendar date"},
    {"date({month: 5})", "Invalid query: temporal constructor missing required field 'year'"},
    {"localtime({minute: 5})", "Invalid query: temporal constructor missing required field 'hour'"},
    {"date({year: 2024, month: 1.5})", "Invalid query: temporal constructor field 'month' must be an integer"},
    {"date(1, 2)", "Invalid query: date() temporal constructor expects exactly 1 argument"},
    {"date(duration('P1D'))", "Invalid query: date() argument must be a string, date, localdatetime, or datetime"},
    {"duration.between(date('2020-01-01'))", "Invalid query: duration between function expects exactly 2 arguments"},
    {"datetime.fromepoch(1)", "Invalid query: datetime.fromepoch() expects seconds and nanoseconds"},
    // Nested in other expressions.
    {"[date('2024-02-30')][0]",
     "Invalid query: invalid date() temporal literal '2024-02-30': invalid temporal value: invalid calendar date"},
    {"toString(date({month: 5}))", "Invalid query: temporal constructor missing required field 'year'"},
};

// Every place a statement can hold the call: "{}" stands for it.
const char* const kPlaces[] = {
    "RETURN {} AS v",
    "WITH {} AS v RETURN v",
    "UNWIND [{}] AS v RETURN v",
    "MATCH (a:A) RETURN a.n, {} AS v",
    "MATCH (a:A) WHERE {} IS NOT NULL RETURN a.n",
    "UNWIND [1] AS x MATCH (a:A) WHERE {} IS NOT NULL RETURN x",
    "MATCH (a:A) WITH a WHERE {} IS NOT NULL RETURN a.n",
    "UNWIND [1, 2] AS x WITH x WHERE {} IS NOT NULL RETURN x",
    "MATCH (a:A) RETURN a.n ORDER BY {}",
    "CREATE (:T {v: {}})",
    "MATCH (a:A) SET a.v = {}",
    "MATCH (a:A) CREATE (a)-[:R {v: {}}]->(a)",
    "MERGE (t:T {v: {}})",
};

std::string place(const char* pattern, const char* call) {
  std::string s = pattern;
  s.replace(s.find("{}"), 2, call);
  return s;
}

TEST_P(TemporalCallErrors, EveryPlaceReportsTheCallsOwnError) {
  ASSERT_EQ(run("CREATE (:A {n: 1})"), "");
  for (const CallCase& c : kCalls) {
    for (const char* p : kPlaces) {
      const std::string text = place(p, c.call);
      SCOPED_TRACE(text);
      EXPECT_EQ(run(text), c.error);
    }
  }
  EXPECT_EQ(count("node"), 1);
  EXPECT_EQ(count("edge"), 0);
  EXPECT_EQ(rows("MATCH (a:A) RETURN keys(a)"), json::parse(R"([[["n"]]])"));
}

TEST_P(TemporalCallErrors, ParametersBringTheSameErrors) {
  ASSERT_EQ(run("CREATE (:A {n: 1})"), "");
  DalqQueryParams* params = dalq_query_params_new();
  const auto set_json = [&](const char* name, const char* value) {
    char* err = nullptr;
    ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>(name), strlen(name),
                                         reinterpret_cast<const uint8_t*>(value), strlen(value), &err),
              DALQ_OK)
        << take_err(err);
  };
  set_json("week", R"("2017-W53-1")");
  set_json("fields", R"({"month": 5})");
  set_json("day", R"("2020-05-17")");
  const CallCase calls[] = {
      // The parameter is named with its kind, never its value.
      {"date($week)", "Invalid query: date() cannot read the parameter $week (a string): invalid ISO week date"},
      {"date($fields)", "Invalid query: temporal constructor missing required field 'year'"},
      {"date.truncate('month', date($day))",
       "Invalid query: date.truncate() temporal truncate expects unit, input, and fields map"},
  };
  for (const CallCase& c : calls) {
    for (const char* p : kPlaces) {
      const std::string text = place(p, c.call);
      SCOPED_TRACE(text);
      EXPECT_EQ(run(text, params), c.error);
    }
  }
  // The same parameters in valid calls.
  EXPECT_EQ(rows("RETURN date.truncate('month', date($day), {}) AS m, date($day).year AS y", params),
            json::parse(R"([["2020-05-01",2020]])"));
  dalq_query_params_free(params);
  EXPECT_EQ(count("node"), 1);
}

// A call that folds as a whole is a value, whatever one of its arguments would
// give alone; a call over values known only at run time is not judged early.
TEST_P(TemporalCallErrors, ValidCallsAreNotRefused) {
  ASSERT_EQ(run("CREATE (:A {n: 1, s: '2020-05-17'})"), "");
  EXPECT_EQ(rows("RETURN duration.between(time('10:00'), time('12:00')) AS d"), json::parse(R"([["PT2H"]])"));
  EXPECT_EQ(rows("MATCH (a:A) WHERE date(a.s) > date({year: 2020}) RETURN date.truncate('month', date(a.s), {})"),
            json::parse(R"([["2020-05-01"]])"));
  EXPECT_EQ(rows("UNWIND ['2020-05-17'] AS s MATCH (a:A) WHERE date(s) = date(a.s) RETURN a.n"), json::parse("[[1]]"));
  // A map known only at run time gives its fields, as a written map would.
  EXPECT_EQ(rows("UNWIND [{year: 2020, month: 5}] AS m RETURN date(m), localtime({hour: 1}).hour"),
            json::parse(R"([["2020-05-01",1]])"));
  EXPECT_EQ(rows("UNWIND [{year: 2020, week: 1}] AS m WITH m MATCH (a:A) RETURN date(m)"),
            json::parse(R"([["2019-12-30"]])"));
  EXPECT_EQ(run("UNWIND [{month: 5}] AS m RETURN date(m)"), "temporal constructor missing required field 'year'");
  EXPECT_EQ(message(run("UNWIND [{month: 5}] AS m CREATE (:T {d: date(m)})")),
            "temporal constructor missing required field 'year'");
  EXPECT_EQ(run("UNWIND ['2017-W53-1'] AS s RETURN date(s)"),
            "invalid date() temporal literal '2017-W53-1': invalid temporal value: invalid temporal value: invalid "
            "ISO week date");
}

}  // namespace
}  // namespace temporal_call_errors_test
}  // namespace capi_test
