// Reads of one property over every node of a label (a text test no index
// answers, a group count, all values of two keys) reach the key's rows either
// through the key's index or by one pass over node_property, chosen from the
// graph-shape counts. Over a small graph where a key is common, rare, held by
// other labels and by unlabelled nodes, missing on some nodes, of mixed value
// kinds and on a node of two labels, every read gives the rows the general
// read (DALQ_READ_FAST_PATH=0) gives, and the plans are the ones expected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace key_rows_read_test {
namespace {

using nlohmann::json;

// `name` is on most nodes (a third of the property rows and more), `nick` on
// one; `name` is also an integer and a list, and City and an unlabelled node
// hold it too.
constexpr const char* kGraph =
    "CREATE (:Person {name: 'Ana', age: 30, city: 'Oslo'}), (:Person {name: 'Bea', age: 41}),"
    " (:Person {name: 'Cora', city: 'Rome'}), (:Person {age: 7}), (:Person {name: 12, age: 50}),"
    " (:Person {name: ['Ana'], age: 1}), (:Person:Admin {name: 'Dana', nick: 'dd'}),"
    " (:City {name: 'Lima', age: 400}), ({name: 'Nola'})";

class KeyRowsRead : public SmallGraphDb {
 protected:
  KeyRowsRead() : SmallGraphDb(kGraph) {}

  json general_rows(const std::string& q) {
    ScopedEnv off("DALQ_READ_FAST_PATH", "0");
    return rows(q);
  }
};

json sorted(json rows) {
  if (rows.is_array()) std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(KeyRowsRead, AnswersAsTheGeneralRead) {
  const CaseTable cases = {
      {"MATCH (n:Person) WHERE n.name ENDS WITH 'a' RETURN count(*)", R"([[4]])"},
      {"MATCH (n:Person) WHERE n.name CONTAINS 'e' RETURN n.name, n.age", R"([["Bea", 41]])"},
      {"MATCH (n:Person) WHERE n.name ENDS WITH '' RETURN n.name AS x, n.city, n.name, n.nope",
       R"([["Ana","Oslo","Ana",null],["Bea",null,"Bea",null],["Cora","Rome","Cora",null],["Dana",null,"Dana",null]])"},
      {"MATCH (n) WHERE n.name ENDS WITH 'a' RETURN count(*) AS c", R"([[6]])"},
      {"MATCH (n:Admin) WHERE n.name CONTAINS 'D' RETURN n.nick", R"([["dd"]])"},
      {"MATCH (n:Person) WHERE n.nick ENDS WITH 'd' RETURN n.nick, n.name", R"([["dd", "Dana"]])"},
      {"MATCH (n:Person) WHERE n.nope ENDS WITH 'a' RETURN count(*)", R"([[0]])"},
      {"MATCH (n:Nope) WHERE n.name ENDS WITH 'a' RETURN n.name", R"([])"},
      {"MATCH (n:City) WHERE n.name CONTAINS 'i' RETURN n.age", R"([[400]])"},
      {"MATCH (n:Person) RETURN n.name, n.age",
       R"([["Ana",30],["Bea",41],["Cora",null],[null,7],[12,50],[["Ana"],1],["Dana",null]])"},
      {"MATCH (n) RETURN n.name, n.age",
       R"([["Ana",30],["Bea",41],["Cora",null],[null,7],[12,50],[["Ana"],1],["Dana",null],["Lima",400],["Nola",null]])"},
      {"MATCH (n:Person) RETURN n.name, count(*) AS c",
       R"([["Ana",1],["Bea",1],["Cora",1],[null,1],[12,1],[["Ana"],1],["Dana",1]])"},
      {"MATCH (n:Person) RETURN count(*) AS c, n.age", R"([[1,30],[1,41],[2,null],[1,7],[1,50],[1,1]])"},
      {"MATCH (n:Person) RETURN n.nick, count(*)", R"([["dd",1],[null,6]])"},
  };
  expect_table(cases, [this](const std::string& q) { return rows(q); }, RowOrder::Open);
  for (const TableCase& c : cases) EXPECT_EQ(sorted(rows(c.text)), sorted(general_rows(c.text))) << c.text;
}

// The plan follows the key's share of the property rows, and later writes.
TEST_F(KeyRowsRead, CommonKeysArePassedOverRareKeysUseTheirIndex) {
  struct PlanCase {
    const char* text;
    const char* expected;  // a piece of the compact EXPLAIN text
  };
  const PlanCase cases[] = {
      {"MATCH (n:Person) WHERE n.name ENDS WITH 'a' RETURN count(*)", "node_property AS np_test NOT INDEXED"},
      {"MATCH (n:Person) WHERE n.nick ENDS WITH 'a' RETURN count(*)",
       "node_property AS np_test INDEXED BY idx_np_keyid_node"},
      {"MATCH (n:Person) RETURN n.name, n.age", "INDEXED BY idx_np_keyid_node"},  // the key_drive count
      // Counts grouped by one key read the key's value indexes, common or rare.
      {"MATCH (n:Person) RETURN n.name, count(*)", "node_property AS np INDEXED BY idx_np_key_text"},
      {"MATCH (n:Person) RETURN n.city, count(*)", "node_property AS np INDEXED BY idx_np_key_text"},
  };
  for (const PlanCase& c : cases) EXPECT_NE(compact_explain(db_, c.text).find(c.expected), std::string::npos) << c.text;
  EXPECT_NE(compact_explain(db_, "MATCH (n:Person) RETURN n.name, n.age").find("np_proj_0 NOT INDEXED"),
            std::string::npos);
  // A label much smaller than the key's rows is left to the general read.
  EXPECT_EQ(compact_explain(db_, "MATCH (n:Admin) WHERE n.name ENDS WITH 'a' RETURN count(*)").find("np_test"),
            std::string::npos);
  // Once the key is rare among the rows, its index is read again.
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db_, "UNWIND range(1, 40) AS i CREATE (:Item {a: i, b: i, c: i})", &err), DALQ_OK)
      << take_err(err);
  const std::string q = "MATCH (n:Person) WHERE n.name ENDS WITH 'a' RETURN count(*)";
  EXPECT_NE(compact_explain(db_, q).find("np_test INDEXED BY idx_np_keyid_node"), std::string::npos);
  EXPECT_EQ(rows(q), json::parse("[[4]]"));
}

// Keys written one after the other for every node lie in runs of rowids, and
// their index finds each next row without a search: at a third of the rows
// the index is kept, at a half the pass is taken.
class KeyRowsLayout : public MemoryDb {};

TEST_F(KeyRowsLayout, RowsInRunsKeepTheIndexLonger) {
  DalqDatabase* db = db_;
  char* err = nullptr;
  for (const char* w : {"UNWIND range(1, 30) AS i CREATE (:P {name: 'n' + toString(i)})",
                        "MATCH (n:P) SET n.age = 1"})
    ASSERT_EQ(dalq_run(db, w, &err), DALQ_OK) << w << ": " << take_err(err);
  const std::string q = "MATCH (n:P) WHERE n.name ENDS WITH '7' RETURN count(*) AS c";
  EXPECT_NE(compact_explain(db, q).find("np_test NOT INDEXED"), std::string::npos);
  ASSERT_EQ(dalq_run(db, "MATCH (n:P) SET n.city = 'c'", &err), DALQ_OK) << take_err(err);
  EXPECT_NE(compact_explain(db, q).find("np_test INDEXED BY idx_np_keyid_node"), std::string::npos);
  DalqResultTable* t = nullptr;
  ASSERT_EQ(dalq_exec_one_with_options(db, q.c_str(), nullptr, &t, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(table_rows_json(t), json::parse("[[3]]"));
}

}  // namespace
}  // namespace key_rows_read_test
}  // namespace capi_test
