// Variable-length walks kept by the program cache: a walk whose pattern's
// property maps hold parameters is compiled once per kind of value and run
// again for every later call with that call's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/stream.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::open_memory;

namespace {

struct Call {
  std::vector<std::pair<std::string, QueryParamValue>> values;
  std::vector<std::string> rows;  // sorted, columns joined with "|"
};

ExecOptions options_of(const Call& c) {
  ExecOptions o;
  for (const auto& [name, value] : c.values) EXPECT_TRUE(o.params.set(name, value).ok());
  return o;
}

std::vector<std::string> run_rows(Database& db, const std::string& text, const ExecOptions& o) {
  std::vector<std::string> out;
  for (const auto& r : core_test::statement_rows(db, text, o)) {
    std::string s;
    for (size_t i = 0; i < r.size(); ++i) s += (i ? "|" : "") + r[i];
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(KeptWalk, ReusedForEveryValueOfItsPatternParameters) {
  ::unsetenv("DALQ_PROGRAM_CACHE");
  auto db = open_memory();
  ASSERT_TRUE(run_query(*db,
                        "CREATE (a:P {name: 'Ann', n: 1})-[:K {w: 1}]->(b:P {name: 'Bob', n: 2})-[:K {w: 2}]->"
                        "(c:P {name: 'Cy', n: 3})-[:K {w: 1}]->(a), (c)-[:K {w: 1}]->(:P {name: 'Dan', n: 4})",
                        default_exec_options())
                  .ok());
  const std::string s = "v";
  struct Case {
    const char* text;
    std::vector<Call> calls;
    size_t compilations;  // one per kind of value
  };
  const std::vector<Case> cases = {
      {"MATCH (a:P {name: $v})-[:K*1..2]->(b) RETURN b.name AS n",
       {{{{s, std::string("Ann")}}, {"Bob", "Cy"}},
        {{{s, std::string("Bob")}}, {"Ann", "Cy", "Dan"}},
        {{{s, std::string("Cy")}}, {"Ann", "Bob", "Dan"}},
        {{{s, std::string("Dan")}}, {}},
        {{{s, int64_t{1}}}, {}},
        {{{s, std::string("Ann")}}, {"Bob", "Cy"}}},
       2},
      {"MATCH p = (a:P {n: $v})-[:K*1..2 {w: $w}]->(b) RETURN length(p) AS l, b.name AS m",
       {{{{s, int64_t{1}}, {"w", int64_t{1}}}, {"1|Bob"}},
        {{{s, int64_t{3}}, {"w", int64_t{1}}}, {"1|Ann", "1|Dan", "2|Bob"}},
        {{{s, int64_t{2}}, {"w", int64_t{2}}}, {"1|Cy"}},
        {{{s, int64_t{2}}, {"w", int64_t{1}}}, {}}},
       1},
      // The far end's property filter and the anchor both from parameters.
      {"MATCH p = (a:P {name: $v})-[:K*1..3]->(b:P {n: $w}) RETURN nodes(p) AS ns, b.name AS m",
       {{{{s, std::string("Ann")}, {"w", int64_t{4}}}, {"Dan"}},
        {{{s, std::string("Bob")}, {"w", int64_t{4}}}, {"Dan"}},
        {{{s, std::string("Dan")}, {"w", int64_t{4}}}, {}},
        {{{s, std::string("Ann")}, {"w", int64_t{2}}}, {"Bob"}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The read is a walk: its program runs a native step in its transaction.
    {
      ::setenv("DALQ_PROGRAM_CACHE", "0", 1);
      auto prepared = prepare_statement(*db, c.text, options_of(c.calls.front()).params);
      ::unsetenv("DALQ_PROGRAM_CACHE");
      ASSERT_TRUE(prepared.ok());
      const Program& steps = prepared.value().statements.at(0).steps;
      bool walk = false;
      for (size_t i = 0; i + 1 < steps.size(); ++i)
        walk = walk || (steps[i].kind() == OpKind::BeginDeferred && steps[i + 1].kind() == OpKind::NativeStep);
      EXPECT_TRUE(walk);
    }
    const size_t before = program_cache_hits(*db);
    for (int round = 0; round < 2; ++round)
      for (const Call& call : c.calls) {
        std::vector<std::string> rows = run_rows(*db, c.text, options_of(call));
        if (std::string(c.text).find("nodes(p)") != std::string::npos) {
          // Only the end's name is compared; the node lists are long.
          for (std::string& r : rows) r = r.substr(r.rfind('|') + 1);
        }
        EXPECT_EQ(rows, call.rows) << "round " << round;
      }
    EXPECT_EQ(program_cache_hits(*db) - before, 2 * c.calls.size() - c.compilations);
  }
}

// A walk run again prepares none of its statements again. SQLite takes a
// bare parameter in LIMIT as a constant of the plan, so statements that
// bound their row counts there (the last, short batch of result rows; the
// pages of starts an ordered walk reads) were prepared anew on every run.
TEST(KeptWalk, RunsAgainWithoutPreparingItsStatements) {
  ::unsetenv("DALQ_PROGRAM_CACHE");
  auto db = open_memory();
  ASSERT_TRUE(run_query(*db, "UNWIND range(1, 40) AS i CREATE (:P {name: 'p' + toString(i), age: i % 7})",
                        default_exec_options())
                  .ok());
  ASSERT_TRUE(
      run_query(*db, "MATCH (a:P), (b:P) WHERE b.age = (a.age + 1) % 7 CREATE (a)-[:K]->(b)", default_exec_options())
          .ok());
  const auto prepared_again = [&db] {
    int64_t n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db->conn(), nullptr); st; st = sqlite3_next_stmt(db->conn(), st))
      n += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
    return n;
  };
  ExecOptions o;
  ASSERT_TRUE(o.params.set("v", std::string("p3")).ok());
  // 42 rows (a batch and a short one); starts read by age in growing pages.
  for (const char* text : {"MATCH (a:P {name: $v})-[:K*1..2]->(b) RETURN b.name AS n",
                           "MATCH (a:P)-[:K*2..2]->(b) RETURN a.age AS age ORDER BY age LIMIT 10"}) {
    const std::vector<std::string> first = run_rows(*db, text, o);
    ASSERT_FALSE(first.empty()) << text;
    run_rows(*db, text, o);
    const int64_t before = prepared_again();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run_rows(*db, text, o), first) << text;
    EXPECT_EQ(prepared_again(), before) << text;
  }
}
