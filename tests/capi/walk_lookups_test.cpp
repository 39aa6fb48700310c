// Walks keep what they look up on every run (label, type and key ids, the
// label groups, whether the key their starts are ordered by holds numbers
// only) between runs on a connection. Whatever changes it afterwards shows
// in the next walk's answer: names and values written on the same
// connection, inside a transaction and undone by a rollback, and written by
// another connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace {

using nlohmann::json;

// The rows of every table a text yields, on the database or in a
// transaction (when `tx`).
json tables(DalqDatabase* db, DalqTransaction* tx, const std::string& q) {
  char* err = nullptr;
  DalqExecStream* s = nullptr;
  DalqTxExecStream* ts = nullptr;
  if ((tx ? dalq_tx_exec_start(tx, q.c_str(), &ts, &err) : dalq_exec_start(db, q.c_str(), &s, &err)) != DALQ_OK)
    return "error: " + take_err(err);
  json out = json::array();
  for (;;) {
    DalqResultTable* t = nullptr;
    int has = 0;
    if ((tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err)) != DALQ_OK) {
      out = "error: " + take_err(err);
      break;
    }
    if (!has) break;
    out.push_back(table_rows_json(t));
  }
  if (tx) dalq_exec_tx_close(ts);
  else dalq_exec_close(s);
  return out;
}

json read(DalqDatabase* db, DalqTransaction* tx, const std::string& q) {
  json all = tables(db, tx, q);
  return all.is_array() && all.size() == 1 ? all[0] : all;
}

void run_ok(DalqDatabase* db, const std::string& q) {
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db, q.c_str(), &err), DALQ_OK) << q << ": " << take_err(err);
}

// Steps on two connections to one file: a write, a transaction's begin,
// commit or rollback (of connection 1), or a read with its rows.
struct Step {
  enum What { Write, Begin, Commit, Rollback, Read } what;
  int conn;  // 1 or 2; a Write or Read of 1 goes into its open transaction
  std::string text;
  json rows = nullptr;
};

TEST(WalkLookups, ChangesAfterAWalkShowInTheNextWalk) {
  ScratchPath path("walk_lookups");
  DalqDatabase* db1 = nullptr;
  DalqDatabase* db2 = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(path.c_str(), &db1, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_open(path.c_str(), &db2, &err), DALQ_OK) << take_err(err);
  DalqTransaction* tx = nullptr;

  // An anchored walk through a type to an end label, reading a key; and
  // walks from every start, ordered by a key that holds numbers until a
  // step stores something else there.
  const auto by_names = [](const std::string& n) {
    return "MATCH (a:S {k: 1})-[:T" + n + "*1..2]->(b:L" + n + ") RETURN b.v" + n + " AS v";
  };
  const auto make = [](const std::string& n) {
    return "MATCH (a:S {k: 1}) CREATE (a)-[:T" + n + "]->(:L" + n + " {v" + n + ": " + n + "})";
  };
  const std::string ordered = "MATCH (a:Q)-[:R*1..2]->(b) RETURN a.n AS v ORDER BY v LIMIT 3";
  const json numbers = json::parse("[[1],[2],[3]]");
  const json with_text = json::parse("[[\"x\"],[1],[2]]");

  run_ok(db1, "CREATE (:S {k: 1})");
  run_ok(db1, "UNWIND [3, 1, 2, 4] AS n CREATE (:Q {n: n})-[:R]->(:E)");

  const Step steps[] = {
      // Same connection, no transaction.
      {Step::Read, 1, by_names("1"), json::array()},
      {Step::Write, 1, make("1")},
      {Step::Read, 1, by_names("1"), json::parse("[[1]]")},
      // Inside a transaction, then committed.
      {Step::Read, 1, by_names("2"), json::array()},
      {Step::Begin, 1, ""},
      {Step::Read, 1, by_names("2"), json::array()},
      {Step::Write, 1, make("2")},
      {Step::Read, 1, by_names("2"), json::parse("[[2]]")},
      {Step::Commit, 1, ""},
      {Step::Read, 1, by_names("2"), json::parse("[[2]]")},
      // Rolled back: the names are gone, and their ids go to the next names.
      {Step::Read, 1, by_names("3"), json::array()},
      {Step::Begin, 1, ""},
      {Step::Write, 1, make("3")},
      {Step::Read, 1, by_names("3"), json::parse("[[3]]")},
      {Step::Rollback, 1, ""},
      {Step::Read, 1, by_names("3"), json::array()},
      {Step::Write, 1, make("4")},
      {Step::Read, 1, by_names("3"), json::array()},
      {Step::Read, 1, by_names("4"), json::parse("[[4]]")},
      // Another connection.
      {Step::Read, 1, by_names("5"), json::array()},
      {Step::Write, 2, make("5")},
      {Step::Read, 1, by_names("5"), json::parse("[[5]]")},
      // A text under the ordering key: another connection's, one undone,
      // one written in a transaction, one removed in a transaction that
      // is rolled back, one on the same connection.
      {Step::Read, 1, ordered, numbers},
      {Step::Write, 2, "MATCH (q:Q {n: 3}) SET q.n = 'x'"},
      {Step::Read, 1, ordered, with_text},
      {Step::Write, 2, "MATCH (q:Q {n: 'x'}) SET q.n = 3"},
      {Step::Read, 1, ordered, numbers},
      {Step::Begin, 1, ""},
      {Step::Read, 1, ordered, numbers},
      {Step::Write, 1, "MATCH (q:Q {n: 3}) SET q.n = 'x'"},
      {Step::Read, 1, ordered, with_text},
      {Step::Rollback, 1, ""},
      {Step::Read, 1, ordered, numbers},
      {Step::Write, 1, "MATCH (q:Q {n: 3}) SET q.n = 'x'"},
      {Step::Read, 1, ordered, with_text},
      {Step::Begin, 1, ""},
      {Step::Write, 1, "MATCH (q:Q {n: 'x'}) SET q.n = 3"},
      {Step::Read, 1, ordered, numbers},
      {Step::Rollback, 1, ""},
      {Step::Read, 1, ordered, with_text},
      {Step::Write, 1, "MATCH (q:Q {n: 'x'}) SET q.n = 3"},
      {Step::Read, 1, ordered, numbers},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.text);
    DalqDatabase* db = s.conn == 1 ? db1 : db2;
    DalqTransaction* in = s.conn == 1 ? tx : nullptr;
    switch (s.what) {
      case Step::Write:
        if (in) {
          ASSERT_EQ(dalq_tx_run(in, s.text.c_str(), &err), DALQ_OK) << take_err(err);
        } else {
          run_ok(db, s.text);
        }
        break;
      case Step::Begin: ASSERT_EQ(dalq_tx_begin(db1, &tx, &err), DALQ_OK) << take_err(err); break;
      case Step::Commit:
      case Step::Rollback:
        ASSERT_EQ(s.what == Step::Commit ? dalq_tx_commit(tx, &err) : dalq_tx_rollback(tx, &err), DALQ_OK)
            << take_err(err);
        tx = nullptr;
        break;
      case Step::Read:
        // Only a walk keeps lookups: the read must be one.
        EXPECT_NE(tables(db, in, "EXPLAIN " + s.text).dump().find("__dalq_walk_"), std::string::npos);
        EXPECT_EQ(read(db, in, s.text), s.rows);
        break;
    }
  }
  dalq_close(db2);
  dalq_close(db1);
}

}  // namespace
}  // namespace capi_test
