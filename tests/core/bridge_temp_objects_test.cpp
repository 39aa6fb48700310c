// Write statements leave no temporary object of their own on the connection,
// whether they succeed or fail, inside a host transaction or not, and however
// their result is read (temp objects are only visible on the connection).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result_table.h"
#include "core/stream.h"
#include "core/transaction.h"
#include "core_fixtures.h"

namespace bridge_temp_objects_test {
namespace {

using core_test::int_of;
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

const std::vector<std::string> kNone;

TEST(BridgeTempObjects, NoneLeftAfterSuccessOrFailure) {
  auto db = open_memory();
  struct Case {
    const char* text;
    bool fails;
  };
  const Case cases[] = {
      {"CREATE (a:P {v: 1})-[:R {w: 2}]->(b:P) RETURN a, b", false},
      {"UNWIND range(1, 20) AS i CREATE (:P {v: i})", false},
      {"MATCH (a:P {v: 1}) CREATE (a)-[:R]->(:Q) RETURN a.v", false},
      {"UNWIND [1, true] AS d CREATE (a:P)-[:R {w: d + 1}]->(:P)", true},
      {"CREATE (:P {v: 5}) WITH 1 AS one UNWIND [1, true] AS d CREATE (:Q {v: d + 1})", true},
      {"UNWIND [1, 2] AS x CREATE (n:P {v: x}) RETURN n.v", false},
      {"UNWIND [1, true] AS d CREATE (:Q {v: d + 1}) RETURN d", true},
      {"UNWIND range(1, 5) AS i RETURN i LIMIT 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = run(*db, c.text);
    // The failing ones fail on their Boolean operand of +, nothing else.
    if (c.fails) EXPECT_NE(e.find("cannot add a boolean"), std::string::npos) << e;
    else EXPECT_EQ(e, "");
    EXPECT_EQ(leftovers(db->conn()), kNone);
    EXPECT_EQ(sqlite3_get_autocommit(db->conn()), 1);
  }
}

// The result of a staged statement reads its binds table lazily; the table
// goes as soon as the result is released, whether it was read to its end,
// read in part, or not at all, and whether the stream ended first or not.
TEST(BridgeTempObjects, ResultTablesTakeTheirBindsTableWithThem) {
  const char* text = "UNWIND [1, 2, 3] AS x CREATE (n:P {v: x}) RETURN n.v";
  enum class Read { All, OneRow, None };
  for (const bool in_tx : {false, true}) {
    for (const Read read : {Read::All, Read::OneRow, Read::None}) {
      for (const bool table_first : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "tx " << in_tx << " read " << static_cast<int>(read) << " table first "
                                          << table_first);
        auto db = open_memory();
        std::shared_ptr<dalq::Transaction> tx;
        if (in_tx) {
          auto b = dalq::begin_transaction(*db);
          ASSERT_TRUE(b.ok()) << b.error();
          tx = std::move(b).value();
        }
        auto started = in_tx ? dalq::tx_start_exec(*tx, text, dalq::default_exec_options())
                             : dalq::start_exec(*db, text, dalq::default_exec_options());
        ASSERT_TRUE(started.ok()) << started.error();
        std::unique_ptr<dalq::StatementStream> s = std::move(started).value();
        auto first = dalq::next_result_table(*s);
        ASSERT_TRUE(first.ok()) << first.error();
        std::optional<dalq::ResultTable> table = std::move(first).value();
        ASSERT_TRUE(table);
        EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name LIKE '\\_\\_binds\\_%' "
                                     "ESCAPE '\\'"),
                  1);
        {
          dalq::TableRows rows(*table);
          const int wanted = read == Read::All ? 4 : read == Read::OneRow ? 1 : 0;
          for (int i = 0; i < wanted; ++i) rows.next();
        }
        if (table_first) table.reset();
        auto end = dalq::next_result_table(*s);
        ASSERT_TRUE(end.ok()) << end.error();
        EXPECT_FALSE(end.value());
        dalq::close_exec_stream(*s);
        s.reset();
        if (!table_first) {
          // The stream has ended; the table still reads its rows.
          std::vector<std::vector<std::string>> all;
          ASSERT_TRUE(dalq::drain_table_rows(*table, all).ok());
          EXPECT_EQ(all.size(), 3u);
          table.reset();
        }
        EXPECT_EQ(leftovers(db->conn()), kNone);
        if (in_tx) {
          EXPECT_EQ(sqlite3_get_autocommit(db->conn()), 0);
          ASSERT_TRUE(dalq::commit_transaction(*tx).ok());
        }
        EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM node"), 3);
        EXPECT_EQ(leftovers(db->conn()), kNone);
      }
    }
  }
}

// Inside a host transaction a failing statement is undone on its own: its
// writes and temp objects go, the host's earlier work and transaction stay.
TEST(BridgeTempObjects, FailingStatementInsideHostTransactionIsUndone) {
  auto db = open_memory();
  auto b = dalq::begin_transaction(*db);
  ASSERT_TRUE(b.ok()) << b.error();
  std::shared_ptr<dalq::Transaction> tx = std::move(b).value();
  auto ok = dalq::tx_run_query(*tx, "CREATE (:H {v: 1})", dalq::default_exec_options());
  ASSERT_TRUE(ok.ok()) << ok.error();
  for (const char* failing : {"UNWIND [1, true] AS d CREATE (:H {v: d + 1})",
                              "UNWIND [1, true] AS d CREATE (a:H)-[:R {w: d + 1}]->(:H) RETURN a"}) {
    SCOPED_TRACE(failing);
    auto r = dalq::tx_run_query(*tx, failing, dalq::default_exec_options());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("cannot add a boolean"), std::string::npos) << r.error();
    EXPECT_EQ(leftovers(db->conn()), kNone);
    EXPECT_EQ(sqlite3_get_autocommit(db->conn()), 0);
    EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM node"), 1);
    EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM edge"), 0);
  }
  ok = dalq::tx_run_query(*tx, "CREATE (:H {v: 3})", dalq::default_exec_options());
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(dalq::commit_transaction(*tx).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT value FROM node_property ORDER BY value"),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(leftovers(db->conn()), kNone);
}

}  // namespace
}  // namespace bridge_temp_objects_test
