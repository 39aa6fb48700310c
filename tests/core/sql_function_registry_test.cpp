// The SQL function table: names, arities, flags, and registration of the
// bodies that exist.
#include <gtest/gtest.h>

#include <set>

#include "core/backends/default/functions/registry.h"
#include "core_fixtures.h"
#include "types/platform.h"

using namespace dalq;

// Pins the table of SQL functions and checks how it is registered on a connection. The first test
// walks the table for name prefix, unique name and arity pairs, flags and a few fixed positions.
// The second opens a database and shows that the clock function answers, while entries without a
// body cannot be prepared.
TEST(SqlFunctionRegistry, TableMatchesTheContract) {
  const auto table = sql_function_table();
  ASSERT_EQ(table.size(), 103u);
  // Keyed by name and arity, because one name may appear with several argument counts, as round
  // does with 1 and 2.
  std::set<std::pair<std::string, int>> seen;
  for (const auto& r : table) {
    EXPECT_TRUE(std::string_view(r.name).starts_with("dalq_")) << r.name;
    EXPECT_TRUE(seen.insert({r.name, r.arg_count}).second) << r.name << "/" << r.arg_count;
    // The clock functions must not be marked deterministic, or SQLite could reuse an earlier
    // result.
    const bool clock = std::string_view(r.name) == "dalq_cypher_realtime_millis" ||
                       std::string_view(r.name) == "dalq_cypher_temporal_current";
    const int subtype = std::string_view(r.name) == "dalq_trusted_json" ? kSqlFnResultSubtype : 0;
    EXPECT_EQ(r.flags, clock ? kSqlFnInnocuous : (kSqlFnDeterministic | kSqlFnInnocuous | subtype)) << r.name;
  }
  EXPECT_TRUE(seen.count({"dalq_cypher_round", 1}) && seen.count({"dalq_cypher_round", 2}));
  EXPECT_TRUE(seen.count({"dalq_cypher_substring", 2}) && seen.count({"dalq_cypher_substring", 3}));
  EXPECT_STREQ(table[0].name, "dalq_value_to_json_text");
  EXPECT_STREQ(table[55].name, "dalq_cypher_percentile_cont");
  EXPECT_TRUE(table[55].aggregate);
  EXPECT_EQ(table[55].operation, 1);
  EXPECT_EQ(table[16].operation, 3);  // dalq_cypher_gte
}

TEST(SqlFunctionRegistry, OnlyBuiltBodiesAreRegistered) {
  auto db = core_test::open_memory();
  // Read before the query, so the SQL clock cannot be behind it; the upper bound leaves a minute
  // for a slow run.
  const int64_t before = *wall_clock_epoch_millis();
  const int64_t now = core_test::int_of(db->conn(), "SELECT dalq_cypher_realtime_millis()");
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60000);
  for (const auto& r : sql_function_table()) {
    if (r.has_body()) continue;
    // A function without a body fails loudly instead of answering wrongly.
    const std::string args = r.arg_count == 2 ? "1, 2" : r.arg_count == 1 ? "1" : "";
    // SQLite resolves function names while preparing, so the failure shows without a step.
    auto st = prepare_statement_sql(db->conn(), std::string("SELECT ") + r.name + "(" + args + ")");
    EXPECT_FALSE(st.ok()) << r.name;
  }
}
