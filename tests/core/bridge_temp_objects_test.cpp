// Write statements leave no temporary object of their own on the connection,
// whether they succeed or fail (temp objects are only visible there).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stream.h"
#include "core_fixtures.h"

namespace {

using core_test::open_memory;
using core_test::rows_of;

// Temp tables, views and triggers that a statement makes for itself. Tables
// that are created once and emptied on reuse (name tables, clocks) are not
// among them.
std::vector<std::string> leftovers(sqlite3* db) {
  return rows_of(db,
                 "SELECT type || ' ' || name FROM sqlite_temp_master WHERE type = 'trigger' OR "
                 "(type IN ('table', 'view') AND (name LIKE '\\_\\_binds\\_%' ESCAPE '\\' OR "
                 "name LIKE '\\_\\_path\\_%' ESCAPE '\\' OR name LIKE '\\_\\_dalq\\_gs\\_%' ESCAPE '\\' OR "
                 "name LIKE '\\_\\_new\\_%' ESCAPE '\\' OR name LIKE '\\_\\_exists%' ESCAPE '\\' OR "
                 "name LIKE '\\_\\_seed%' ESCAPE '\\' OR name LIKE '\\_\\_rows%' ESCAPE '\\')) ORDER BY 1");
}

std::string run(dalq::Database& db, const std::string& text) {
  auto r = dalq::run_query(db, text, dalq::default_exec_options());
  return r.ok() ? std::string() : r.error();
}

bool not_built(const std::string& e) { return e.find("is not supported yet") != std::string::npos; }

TEST(BridgeTempObjects, NoneLeftAfterSuccessOrFailure) {
  auto db = open_memory();
  // A result table reads its binds table after the statement ended, so that
  // one table stays until the next statement's first step drops it; the next
  // case after each RETURN shows that it went.
  struct Case {
    const char* text;
    bool fails;
    bool returns;
  };
  const Case cases[] = {
      {"CREATE (a:P {v: 1})-[:R {w: 2}]->(b:P) RETURN a, b", false, true},
      {"UNWIND range(1, 20) AS i CREATE (:P {v: i})", false, false},
      {"MATCH (a:P {v: 1}) CREATE (a)-[:R]->(:Q) RETURN a.v", false, true},
      {"UNWIND [1, true] AS d CREATE (a:P)-[:R {w: d + 1}]->(:P)", true, false},
      {"CREATE (:P {v: 5}) WITH 1 AS one UNWIND [1, true] AS d CREATE (:Q {v: d + 1})", true, false},
      {"UNWIND [1, 2] AS x CREATE (n:P {v: x}) RETURN n.v", false, true},
      {"UNWIND [1, true] AS d CREATE (:Q {v: d + 1}) RETURN d", true, false},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = run(*db, c.text);
    if (not_built(e)) continue;
    ++ran;
    EXPECT_EQ(e.empty(), !c.fails) << e;
    std::vector<std::string> left = leftovers(db->conn());
    if (c.returns && left.size() == 1 && left.front().rfind("table __binds_", 0) == 0) left.clear();
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(sqlite3_get_autocommit(db->conn()), 1);
  }
  if (ran == 0) GTEST_SKIP() << "write statements are not built yet";
}

}  // namespace
