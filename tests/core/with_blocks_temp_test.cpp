// The binds tables that WITH fills for the next block are temporary objects
// of the statement: none is left after the statement succeeds or fails,
// except the one table a result still reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stream.h"
#include "core_fixtures.h"

namespace with_blocks_temp_test {
namespace {

using core_test::open_memory;
using core_test::rows_of;

std::vector<std::string> temp_tables(sqlite3* db) {
  return rows_of(db,
                 "SELECT name FROM sqlite_temp_master WHERE type IN ('table', 'view') AND (name LIKE "
                 "'\\_\\_binds\\_%' ESCAPE '\\' OR name LIKE '\\_\\_path\\_%' ESCAPE '\\' OR name LIKE "
                 "'\\_\\_dalq\\_gs\\_%' ESCAPE '\\' OR name LIKE '\\_\\_new\\_%' ESCAPE '\\') ORDER BY 1");
}

std::string run(dalq::Database& db, const std::string& text) {
  auto r = dalq::run_query(db, text, dalq::default_exec_options());
  return r.ok() ? std::string() : r.error();
}

TEST(WithBlocksTemp, NoBindsTableLeftAfterSuccessOrFailure) {
  auto db = open_memory();
  ASSERT_EQ(run(*db, "CREATE (:P {v: 1}), (:P {v: 2}), (:P {v: 3})"), "");
  struct Case {
    const char* text;
    bool fails;
    bool returns;
  };
  const Case cases[] = {
      {"UNWIND [1, 2, 3] AS x WITH x * 2 AS y CREATE (:T {v: y})", false, false},
      {"MATCH (n:P) WITH n ORDER BY n.v DESC LIMIT 2 CREATE (n)-[:R]->(:Q)", false, false},
      {"MATCH (n:P) WITH n, count(*) AS c CREATE (:Q {c: c})", false, false},
      {"MATCH (n:P) WITH n.v AS v CREATE (:Q {v: v}) WITH v RETURN v", false, true},
      {"MATCH (n:P) CREATE (:Q) WITH n UNWIND [1, true] AS d CREATE (:Q {v: d + 1})", true, false},
      {"MATCH (n:P) WITH n, count(*) AS c UNWIND [1, true] AS d CREATE (:Q {v: d + c})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = run(*db, c.text);
    // The failing ones fail on their Boolean operand of +, nothing else.
    if (c.fails) EXPECT_NE(e.find("cannot add a boolean"), std::string::npos) << e;
    else EXPECT_EQ(e, "");
    std::vector<std::string> left = temp_tables(db->conn());
    // The result table reads one binds table after the statement ended; the
    // next statement's first step drops it.
    if (c.returns && left.size() == 1 && left.front().rfind("__binds_", 0) == 0) left.clear();
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(sqlite3_get_autocommit(db->conn()), 1);
  }
}

}  // namespace
}  // namespace with_blocks_temp_test
