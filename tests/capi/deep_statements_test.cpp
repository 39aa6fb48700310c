// Long, deep and large statements never crash or hang the host: they run, or
// fail with the expression depth limit's message. Every case runs on the
// calling thread and on a thread with a 256 KiB stack (what secondary threads
// get on some platforms).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace deep_statements_test {
namespace {

using nlohmann::json;

// The documented limit (docs/cypher.md: limits of a statement) and the words of its message.
constexpr size_t kLimit = 500;
constexpr const char* kLimitWords = "the limit is 500 levels";
constexpr size_t kSmallStack = 256 * 1024;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "a, a, a" or "a AND a AND a": n copies of item joined by sep.
std::string joined(size_t n, std::string_view sep, const std::function<std::string(size_t)>& item) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += item(i);
  }
  return out;
}

class DeepStatements : public capi_test::MemoryDb, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    if (HasFatalFailure()) return;
    write("CREATE ({a: 1})");
  }

  // The rows of the one result table as JSON, or "error: <text>"; on a
  // 256 KiB thread when the test's parameter says so.
  json rows(const std::string& text) {
    json out;
    auto body = [&] { out = rows_here(text); };
    if (!GetParam()) {
      body();
      return out;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t thread;
    auto entry = [](void* p) -> void* {
      (*static_cast<decltype(body)*>(p))();
      return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, entry, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return out;
  }

  json rows_here(const std::string& text) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, text.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    uint8_t* p = nullptr;
    size_t len = 0;
    const int rc = dalq_table_json_rows_malloc(t, 1, &p, &len, &err);
    dalq_table_close(t);
    if (rc != DALQ_OK) return "error: " + take_err(err);
    json j = json::parse(std::string(reinterpret_cast<const char*>(p), len), nullptr, false);
    dalq_free(p, len);
    return j;
  }
};

INSTANTIATE_TEST_SUITE_P(Stacks, DeepStatements, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "SmallStack" : "MainStack"; });

// A nested shape: the text at nesting n, the single value it returns, and
// the deepest nesting whose SQL the parser of SQLite 3.40 (the system SQLite
// of Debian 12) still takes (0: literals, which nest in the SQL as little as
// they like). These depths are the ones docs/cypher.md lists for that SQLite;
// a change of the emitters that moves one moves it there too. The SQLite
// built into the library takes every shape up to the statement limit.
struct Shape {
  const char* name;
  std::function<std::string(size_t)> text;
  std::function<json(size_t)> value;
  size_t sqlite_depth = 0;
};

json nested_list(size_t n, json leaf) {
  for (size_t i = 0; i < n; ++i) leaf = json::array({leaf});
  return leaf;
}
json nested_map(size_t n, json leaf) {
  for (size_t i = 0; i < n; ++i) leaf = json{{"a", leaf}};
  return leaf;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"literal lists", [](size_t n) { return "RETURN " + repeat("[", n) + "1" + repeat("]", n); },
       [](size_t n) { return nested_list(n, 1); }},
      {"lists", [](size_t n) { return "WITH 1 AS x RETURN " + repeat("[", n) + "x" + repeat("]", n); },
       [](size_t n) { return nested_list(n, 1); }, 25},
      {"literal maps", [](size_t n) { return "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n); },
       [](size_t n) { return nested_map(n, 1); }},
      {"maps", [](size_t n) { return "WITH 1 AS x RETURN " + repeat("{a: ", n) + "x" + repeat("}", n); },
       [](size_t n) { return nested_map(n, 1); }, 15},
      {"unwound lists",
       [](size_t n) { return "WITH 1 AS x UNWIND [" + repeat("[", n) + "x" + repeat("]", n) + "] AS r RETURN r"; },
       [](size_t n) { return nested_list(n, 1); }, 21},
      {"unwound maps",
       [](size_t n) { return "WITH 1 AS x UNWIND [" + repeat("{a: ", n) + "x" + repeat("}", n) + "] AS r RETURN r"; },
       [](size_t n) { return nested_map(n, 1); }, 12},
      {"CASE",
       [](size_t n) {
         return "WITH 1 AS x RETURN " + repeat("CASE WHEN x = 1 THEN ", n) + "x" + repeat(" ELSE 0 END", n);
       },
       [](size_t) { return json(1); }, 11},
      {"calls", [](size_t n) { return "WITH -1 AS x RETURN " + repeat("abs(", n) + "x" + repeat(")", n); },
       [](size_t) { return json(1); }, 30},
      {"comprehensions",
       [](size_t n) { return "WITH [1] AS l RETURN " + repeat("[y IN ", n) + "l" + repeat(" | y]", n); },
       [](size_t) { return json::array({1}); }, 7},
      {"subscripts",
       [](size_t n) { return "WITH " + repeat("[", n) + "1" + repeat("]", n) + " AS l RETURN l" + repeat("[0]", n); },
       [](size_t) { return json(1); }, 15},
      {"computed subscripts",
       [](size_t n) {
         return "WITH " + repeat("[", n) + "1" + repeat("]", n) + " AS l RETURN l" + repeat("[toInteger('0')]", n);
       },
       [](size_t) { return json(1); }, 5},
  };
  return all;
}

// Past the limit, a little or far, every shape fails with the limit's message.
TEST_P(DeepStatements, NestingPastTheLimitFailsClearly) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    for (size_t n : {kLimit + 10, size_t{20000}}) {
      SCOPED_TRACE(n);
      const json r = rows(s.text(n));
      ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
      EXPECT_NE(r.get<std::string>().find(kLimitWords), std::string::npos) << r.get<std::string>();
    }
  }
}

// CALL { } and FOREACH bodies nested in each other are nesting levels too:
// under the limit they run, past it (a little or far) they fail with its
// message, writing nothing.
TEST_P(DeepStatements, NestedSubqueriesCountAsNesting) {
  struct Nested {
    const char* name;
    std::function<std::string(size_t)> text;
    std::function<json(size_t)> answer;  // of the text followed by "RETURN count(*)" at the given depth
  };
  const Nested nests[] = {
      {"CALL { }", [](size_t n) { return repeat("CALL { ", n) + "RETURN 1 AS x" + repeat(" } RETURN x", n); },
       [](size_t) { return json::parse("[[1]]"); }},
      {"FOREACH",
       [](size_t n) {
         std::string t;
         for (size_t i = 0; i < n; ++i) t += "FOREACH (x" + std::to_string(i) + " IN [1] | ";
         return t + "CREATE (:Deep)" + repeat(")", n) + " WITH 1 AS one MATCH (d:Deep) RETURN count(d)";
       },
       [](size_t) { return json::parse("[[1]]"); }},
  };
  for (const Nested& s : nests) {
    SCOPED_TRACE(s.name);
    for (size_t n : {kLimit + 10, size_t{10000}}) {
      SCOPED_TRACE(n);
      const json r = rows(s.text(n));
      ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
      EXPECT_NE(r.get<std::string>().find(kLimitWords), std::string::npos) << r.get<std::string>().substr(0, 300);
    }
    EXPECT_EQ(rows("MATCH (d:Deep) RETURN count(d)"), json::parse("[[0]]"));
    const size_t under = kLimit - 10;
    EXPECT_EQ(rows(s.text(under)), s.answer(under));
    write("MATCH (d:Deep) DELETE d");
  }
}

// A write before each CALL { } of a nest: each body is read once, where the
// grammar read it once for each alternative it tried at every level (about
// 1.8^n: 60 levels would not have finished). Runs and counts its writes.
TEST_P(DeepStatements, WritesBeforeNestedCallsAreReadOnce) {
  const size_t n = 60;
  const std::string text = repeat("CREATE (:Deep) CALL { ", n) + "CREATE (:Deep)" + repeat(" }", n) +
                           " WITH 1 AS one MATCH (d:Deep) RETURN count(d)";
  EXPECT_EQ(rows(text), json::parse("[[61]]"));
}

// Just under the limit the shapes run, on any thread, but for a list indexed
// deeper than a list value's JSON is read (256 levels), which fails with a
// message that says so. On SQLite 3.40 the shapes whose SQL nests with the
// statement past what its parser takes fail with a message that says so too;
// neither ever crashes.
TEST_P(DeepStatements, NestingUpToTheLimitRunsOrIsRefusedClearly) {
  std::map<std::string_view, std::string> refused = {
      {"subscripts", "nesting deeper than 256 levels"}, {"computed subscripts", "nesting deeper than 256 levels"}};
  if (!sqlite_takes_deep_statements())
    for (const char* name : {"lists", "maps", "unwound lists", "unwound maps", "CASE", "calls", "comprehensions",
                             "subscripts", "computed subscripts"})
      refused[name] = "expressions nest too deeply for SQLite";
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const size_t under = kLimit - 10;
    const json r = rows(s.text(under));
    const auto why = refused.find(s.name);
    if (why == refused.end()) {
      EXPECT_EQ(r, json::array({json::array({s.value(under)})}));
      continue;
    }
    ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
    EXPECT_NE(r.get<std::string>().find(why->second), std::string::npos) << r.get<std::string>().substr(0, 300);
  }
}

const std::string kTooDeepForSqlite =
    "error: expressions nest too deeply for SQLite to compile the statement (parser stack overflow); nest them less "
    "deeply";

// Where SQLite 3.40's parser gives up, on any thread: the deepest nesting it
// takes runs, one level more fails with our message naming the cause. The
// SQLite built into the library takes the same statements.
TEST_P(DeepStatements, SqliteDepthIsWhereTheReadmeSaysIt) {
  const std::string deep = repeat("abs(", 60) + "x" + repeat(")", 60);
  if (sqlite_takes_deep_statements()) {
    for (const Shape& s : shapes()) {
      if (s.sqlite_depth == 0) continue;
      SCOPED_TRACE(s.name);
      EXPECT_EQ(rows(s.text(s.sqlite_depth + 1)), json::array({json::array({s.value(s.sqlite_depth + 1)})}));
    }
    EXPECT_EQ(rows("UNWIND [-1] AS x CREATE (:Deep {v: " + deep + "}) RETURN 1"), json::parse("[[1]]"));
    EXPECT_EQ(rows("MATCH (d:Deep) RETURN d.v"), json::parse("[[1]]"));
    return;
  }
  for (const Shape& s : shapes()) {
    if (s.sqlite_depth == 0) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(rows(s.text(s.sqlite_depth)), json::array({json::array({s.value(s.sqlite_depth)})}));
    const json r = rows(s.text(s.sqlite_depth + 1));
    ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
    EXPECT_EQ(r.get<std::string>(), kTooDeepForSqlite);
  }
  // A statement that writes fails the same way and writes nothing.
  EXPECT_EQ(rows("UNWIND [-1] AS x CREATE (:Deep {v: " + deep + "}) RETURN 1"), json(kTooDeepForSqlite));
  EXPECT_EQ(rows("MATCH (d:Deep) RETURN count(d)"), json::parse("[[0]]"));
}

// Shapes whose SQL nests deeper than SQLite 3.40's parser takes, refused
// there with the depth message, give their answers on the SQLite built in.
TEST_P(DeepStatements, ShapesBeyondSqlite340sParserRun) {
  write("CREATE (:A {k: 1})-[:R]->(:B {k: 2, t: 'a,b,c'})");
  const std::pair<std::string, json> cases[] = {
      {"MATCH p = (a:A)-->(b) WHERE ANY(x IN [p] WHERE length(x) = 1) RETURN b.k", json::parse("[[2]]")},
      {"MATCH p = (a:A)-->(b) SET a.n = [x IN [p] | length(x)] RETURN a.n", json::parse("[[[1]]]")},
      {"MATCH (a:A) MERGE (m:M {k: [x IN [a] | x.k]}) RETURN m.k", json::parse("[[[1]]]")},
      {"MATCH p = (a:A)-->(b) MERGE (m:M {k: [x IN [p] | length(x)]}) RETURN m.k", json::parse("[[[1]]]")},
      {"WITH [1] AS l RETURN " + repeat("[y IN ", 12) + "l" + repeat(" | y]", 12), json::parse("[[[1]]]")},
  };
  for (const auto& [text, answer] : cases) {
    SCOPED_TRACE(text);
    if (sqlite_takes_deep_statements()) {
      EXPECT_EQ(rows(text), answer);
    } else {
      EXPECT_EQ(rows(text), json(kTooDeepForSqlite));
    }
  }
  // split() cuts its text in one call of ours, so a list it builds inside a
  // comprehension nests no deeper than any other value: it runs on both.
  EXPECT_EQ(rows("MATCH (b:B) WHERE ANY(x IN [b.t] WHERE size(split(x, ',')) = 3) RETURN b.k"),
            json::parse("[[2]]"));
}

// A list value built deeper than a list's JSON is read (256 levels) is
// returned whole, but reading into it fails, and so does storing it: never a
// null or a value read back as something else. (SQLite 3.40 refuses these
// statements for their depth.)
TEST_P(DeepStatements, ListsDeeperThanTheirReaderFailClearly) {
  const std::string deep = repeat("[", 300) + "1" + repeat("]", 300);
  const std::string with = "WITH " + deep + " AS l ";
  const std::string unreadable = "error: nesting deeper than 256 levels";
  const std::pair<std::string, std::string> cases[] = {
      {with + "RETURN l[0]", unreadable},
      {with + "RETURN head(l)", unreadable},
      {with + "RETURN 1 IN l", unreadable},
      {with + "RETURN [x IN l | 1]", unreadable},
      {with + "RETURN size(l)", unreadable},
      {with + "CREATE (:Deep {v: l})", "error: invalid list value: list nesting exceeds 256 levels"},
      {"CREATE (:Deep {v: " + deep + "})", "error: invalid list value: list nesting exceeds 256 levels"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(text.size() - 40));
    const json r = rows(text);
    ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
    if (sqlite_takes_deep_statements()) {
      EXPECT_EQ(r.get<std::string>().substr(0, error.size()), error);
    } else {
      EXPECT_EQ(r.get<std::string>(), kTooDeepForSqlite);
    }
  }
  EXPECT_EQ(rows("MATCH (d:Deep) RETURN count(d)"), json::parse("[[0]]"));
  if (sqlite_takes_deep_statements()) {
    EXPECT_EQ(rows(with + "RETURN l"), json::array({json::array({nested_list(300, 1)})}));
  }
}

// Parentheses are not nesting levels; neither are long AND, OR and XOR chains.
TEST_P(DeepStatements, LongChainsRun) {
  struct Case {
    std::string text;
    json expected;
  };
  auto eq = [](size_t i) { return "n.a = " + std::to_string(i % 3); };
  auto ueq = [](size_t i) { return "u = " + std::to_string(i % 3); };
  const Case cases[] = {
      {"WITH 1 AS x RETURN " + repeat("(", 20000) + "x" + repeat(")", 20000), json::parse("[[1]]")},
      {"RETURN " + joined(20000, " + ", [](size_t) { return "1"; }), json::parse("[[20000]]")},
      {"MATCH (n) WHERE " + joined(5000, " OR ", eq) + " RETURN n.a", json::parse("[[1]]")},
      {"MATCH (n) WHERE " + joined(5000, " AND ", [](size_t) { return "n.a = 1"; }) + " RETURN n.a",
       json::parse("[[1]]")},
      {"UNWIND [1, 2, 5] AS u WITH u WHERE " + joined(5000, " OR ", ueq) + " RETURN u", json::parse("[[1],[2]]")},
      {"UNWIND [1, 2] AS u WITH u WHERE " + joined(5000, " AND ", [](size_t) { return "u > 0"; }) + " RETURN u",
       json::parse("[[1],[2]]")},
      {"WITH true AS t RETURN " + joined(5001, " XOR ", [](size_t) { return "t"; }), json::parse("[[true]]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(rows(c.text), c.expected);
  }
}

// Long + chains count as balanced trees, and still add left to right as
// written: texts and lists keep their order, a group in parentheses is added
// first. Every emitter that adds: projections, WITH ... WHERE, MATCH ...
// WHERE and written property values.
TEST_P(DeepStatements, LongPlusChainsAddInWrittenOrder) {
  auto xs = [](size_t) { return std::string("x"); };
  EXPECT_EQ(rows("WITH 1 AS x RETURN " + joined(20000, " + ", xs)), json::parse("[[20000]]"));
  // 2,000 terms take more calls than nest in SQLite's parser.
  for (size_t n : {size_t{40}, size_t{490}, size_t{2000}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rows("WITH 1 AS x RETURN " + joined(n, " + ", xs)), json::array({json::array({n})}));
    std::string digits;
    for (size_t i = 0; i < n; ++i) digits += std::to_string(i % 10);
    EXPECT_EQ(rows("WITH 'a' AS s RETURN s + " + joined(n, " + ", [](size_t i) { return std::to_string(i % 10); })),
              json::array({json::array({"a" + digits})}));
    // 1 + 1 is 2, then texts: "2b111...".
    EXPECT_EQ(rows("WITH 1 AS x RETURN " + joined(n, " + ", [](size_t i) { return i == 2 ? "'b'" : "x"; })),
              json::array({json::array({"2b" + std::string(n - 3, '1')})}));
    // A list operand appends its elements, any other appends itself.
    json list = json::array({0});
    for (size_t i = 0; i < n; ++i) list.push_back(i);
    EXPECT_EQ(rows("WITH [0] AS l RETURN l + " + joined(n, " + ", [](size_t i) {
                     return i % 2 ? "[" + std::to_string(i) + "]" : std::to_string(i);
                   })),
              json::array({json::array({list})}));
    EXPECT_EQ(rows("WITH 's' AS s, 1 AS x RETURN s + " + joined(n, " + ", [](size_t) { return "(x + x)"; })),
              json::array({json::array({"s" + std::string(n, '2')})}));
    EXPECT_EQ(rows("WITH 1 AS x WITH x WHERE " + joined(n, " + ", xs) + " = " + std::to_string(n) + " RETURN x"),
              json::parse("[[1]]"));
    EXPECT_EQ(rows("MATCH (n) WHERE " + joined(n, " + ", [](size_t) { return "n.a"; }) + " = " +
                   std::to_string(n) + " RETURN n.a"),
              json::parse("[[1]]"));
    EXPECT_EQ(rows("WITH 1 AS x CREATE (m:Sum {v: " + joined(n, " + ", xs) + "}) RETURN m.v"),
              json::array({json::array({n})}));
  }
}

// A syntax error deep inside nested constructs is found in time linear in
// the text: no construct is read again for each way the parser can reach it
// (a CASE failing deep inside was read again as a variable named CASE
// followed by WHEN ...; a quantifier again as a function call).
TEST_P(DeepStatements, SyntaxErrorsDeepInsideAreFoundQuickly) {
  struct Nest {
    const char* open;
    const char* close;
  };
  const Nest nests[] = {
      {"CASE WHEN true THEN ", " END"},  {"CASE WHEN true THEN 1 ELSE ", " END"},
      {"CASE ", " WHEN 1 THEN 2 END"},  {"[x IN ", " | x]"},
      {"[x IN [1] WHERE ", " | x]"},    {"any(x IN ", " WHERE x)"},
      {"all(x IN [1] WHERE ", ")"},     {"reduce(a = 0, x IN ", " | a + x)"},
      {"[(n)-->(m) WHERE ", " | 1]"},   {"EXISTS { MATCH (n) WHERE ", " }"},
      {"abs(", ")"},                    {"{a: ", "}"},
      {"(", ")"},                       {"[1, ", ", 2]"},
  };
  const char* bottoms[] = {"CASE WHEN true THGN 1 END", "1 +", "1 2"};
  for (const Nest& nest : nests) {
    for (const char* bottom : bottoms) {
      for (const char* context : {"RETURN ", "MATCH (n) WHERE "}) {
        const std::string text = context + repeat(nest.open, 400) + bottom + repeat(nest.close, 400);
        SCOPED_TRACE(text.substr(0, 80));
        const json r = rows(text);
        ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
        EXPECT_EQ(r.get<std::string>().rfind("error: Error: ", 0), 0u) << r.get<std::string>().substr(0, 300);
      }
    }
  }
}

// List and map literals of any length, as values and inside expressions.
TEST_P(DeepStatements, LargeLiteralsRun) {
  for (size_t n : {size_t{10}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE(n);
    const std::string ones = joined(n, ", ", [](size_t) { return "1"; });
    const std::string xs = joined(n, ", ", [](size_t) { return "x"; });
    const json count = json::array({json::array({n})});
    EXPECT_EQ(rows("RETURN size([" + ones + "])"), count);
    // A carried value read many times is rendered once.
    EXPECT_EQ(rows("WITH 1 AS x RETURN size([" + xs + "])"), count);
    EXPECT_EQ(rows("MATCH (n) WITH n.a AS x RETURN size([" + xs + "])"), count);
    EXPECT_EQ(rows("UNWIND [" + ones + "] AS v RETURN count(v)"), count);
    EXPECT_EQ(rows("WITH 1 AS x RETURN 1 IN [" + joined(n, ", ", [](size_t i) { return std::to_string(i + 2); }) +
                   ", x]"),
              json::parse("[[true]]"));
    const std::string keys = joined(n, ", ", [](size_t i) { return "k" + std::to_string(i) + ": 1"; });
    EXPECT_EQ(rows("RETURN size(keys({" + keys + "}))"), count);
  }
}

}  // namespace
}  // namespace deep_statements_test
}  // namespace capi_test
