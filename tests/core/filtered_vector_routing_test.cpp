// Which road a filtered vector statement is compiled to, for the statements
// whose failure the C-interface tests can only compare (a failing statement
// prints no trace): those the filtered step refuses at run time are compiled
// to it; a call the procedure refuses while compiling is left to the general
// road, which refuses it in its own words. DALQ_READ_FAST_PATH=0 compiles
// none to the filtered step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/database.h"
#include "core/stream.h"
#include "core_fixtures.h"

namespace dalq {
namespace filtered_vector_routing_test {
namespace {

// The program of the filtered step: a native step, then the SELECT of the
// kept vector results table. False when the statement does not compile.
bool compiles_to_filtered_step(Database& db, const std::string& text) {
  ::setenv("DALQ_PROGRAM_CACHE", "0", 1);
  auto prepared = prepare_statement(db, text, QueryParams{});
  ::unsetenv("DALQ_PROGRAM_CACHE");
  if (!prepared.ok()) return false;
  bool native = false, reads_results = false;
  for (const Op& step : prepared.value().statements.at(0).steps) {
    native = native || step.kind() == OpKind::NativeStep;
    if (const auto* y = step.get<op::YieldSelect>())
      reads_results = reads_results || y->select_sql.find("FROM \"__dalq_vector_results\" AS r") != std::string::npos;
  }
  return native && reads_results;
}

TEST(FilteredVectorRouting, RunTimeFailuresAreTheFilteredStepsOwn) {
  const core_test::ScratchDb scratch("filtered_vector_routing");
  auto opened = open_database(scratch.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Database& db = *opened.value();
  const std::string rest =
      " YIELD node, score MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a'] WITH DISTINCT node, score "
      "RETURN node.title, score";
  struct Case {
    std::string call;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {"CALL db.index.vector.queryNodes('docs', 3, [1.0, 0.0])", true},
      // Refused when the step runs: no such index, an index of another
      // kind or state, a query vector of the wrong length, a text for an
      // index without an embedder.
      {"CALL db.index.vector.queryNodes('nosuch', 3, [1.0, 0.0])", true},
      {"CALL db.index.vector.queryNodes('docs', 3, [1.0, 2.0, 3.0])", true},
      {"CALL db.index.vector.queryNodes('docs', 3, 'text')", true},
      // Refused by the procedure while compiling.
      {"CALL db.index.vector.queryNodes('docs', -1, [1.0, 0.0])", false},
      {"CALL db.index.vector.queryNodes('docs', 3, ['x'])", false},
      {"CALL db.index.vector.queryRelationships('docs', 3, [1.0, 0.0])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiles_to_filtered_step(db, c.call + rest), c.filtered) << c.call;
    ::setenv("DALQ_READ_FAST_PATH", "0", 1);
    EXPECT_FALSE(compiles_to_filtered_step(db, c.call + rest)) << c.call;
    ::unsetenv("DALQ_READ_FAST_PATH");
  }
}

}  // namespace
}  // namespace filtered_vector_routing_test
}  // namespace dalq
