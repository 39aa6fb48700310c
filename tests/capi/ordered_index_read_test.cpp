// A node scan ordered by one property with a LIMIT reads the key's indexes in
// order, each kind of value in turn (a file without the indexes of texts and
// of other values: the numeric index, where the key's values, counted at run
// time, say that gives the whole answer). Every ordering below runs with
// DALQ_READ_FAST_PATH unset and "0"
// (the general read, sorting every row) over a graph changed step by step:
// ties, nodes of other labels with and without the key, a node without the key, floats
// equal to integers, a string, a boolean, a list, a date, NaN, values of
// other kinds on another label, integers beyond 2^53,
// removals and deletions down to fewer rows than the LIMIT. The rows (in
// order) must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using capi_test::explain_rows_json;

// The switch for one scope.
class FastPathSwitch : public capi_test::ScopedEnv {
 public:
  explicit FastPathSwitch(const char* value) : ScopedEnv("DALQ_READ_FAST_PATH", value) {}
};

class OrderedIndexRead : public capi_test::MemoryDb {
 protected:
  // The rows in order as JSON, or the error; through tx_ while it is open.
  std::string run(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    int rc = DALQ_OK;
    if (tx_) {
      DalqTxExecStream* stream = nullptr;
      int has = 0;
      rc = dalq_tx_exec_start_with_options(tx_, cypher.c_str(), &opts_, &stream, &err);
      if (rc == DALQ_OK) rc = dalq_stream_tx_next_table(stream, &t, &has, &err);
      if (stream) dalq_exec_tx_close(stream);
    } else {
      rc = dalq_exec_one_with_options(db_, cypher.c_str(), &opts_, &t, &err);
    }
    if (rc != DALQ_OK || !t) {
      std::string e = err ? err : "";
      dalq_string_free(err);
      return "error: " + e;
    }
    uint8_t* p = nullptr;
    size_t n = 0;
    std::string s = "<no rows>";
    if (dalq_table_json_rows_malloc(t, 1, &p, &n, nullptr) == DALQ_OK) {
      s.assign(reinterpret_cast<const char*>(p), n);
      dalq_free(p, n);
    }
    dalq_table_close(t);
    return s;
  }


  void compare_all(const std::string& step) {
    static const std::vector<std::string> kReads = {
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 3",
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC, n.name LIMIT 4",
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age ASC, n.name DESC SKIP 5 LIMIT 3",
        "MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 7",
        "MATCH (n:Person) RETURN n.name ORDER BY n.age DESC, n.name DESC LIMIT 2",
        "MATCH (n:Person) RETURN n, n.name ORDER BY n.age, n.name LIMIT 2",
        "MATCH (n:Person) RETURN n.name, n.age AS a ORDER BY a, n.name LIMIT 3",
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 100",
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC, n.name SKIP 28 LIMIT 5",
        "MATCH (n:Admin) RETURN n.name ORDER BY n.age, n.name LIMIT 1",
    };
    compare_reads(kReads, step);
    expect_ties_in_node_order("age", step);
  }

  void compare_reads(const std::vector<std::string>& reads, const std::string& step) {
    for (const std::string& q : reads) {
      std::string general;
      {
        FastPathSwitch off("0");
        general = run(q);
      }
      FastPathSwitch on(nullptr);
      EXPECT_EQ(run(q), general) << q << " after " << step;
      EXPECT_EQ(general.rfind("error", 0), std::string::npos) << q << " after " << step << ": " << general;
    }
  }

  // Rows tied on the one ORDER BY key (equal texts, or equal numbers such as
  // 2 and 2.0) come in node order, descending in a descending read; the
  // sequence of keys and the rows are the general read's (the LIMIT takes
  // every row).
  void expect_ties_in_node_order(const std::string& key, const std::string& step, const std::string& where = "") {
    using nlohmann::json;
    // Equal values (an integer and a float equal only when the integer is
    // exactly that float).
    const auto same = [](const json& a, const json& b) {
      if (!a.is_number() || !b.is_number() || (a.is_number_integer() && b.is_number_integer())) return a == b;
      const auto exact = [](const json& v) {
        return v.is_number_float() || static_cast<int64_t>(static_cast<double>(v.get<int64_t>())) == v.get<int64_t>();
      };
      return exact(a) && exact(b) && a.get<double>() == b.get<double>();
    };
    for (const char* dir : {"", " DESC"}) {
      const std::string q =
          "MATCH (n:Person)" + where + " RETURN n." + key + ", id(n) AS i ORDER BY n." + key + dir + " LIMIT 200";
      std::string general;
      {
        FastPathSwitch off("0");
        general = run(q);
      }
      FastPathSwitch on(nullptr);
      const json fast = json::parse(run(q), nullptr, false);
      const json slow = json::parse(general, nullptr, false);
      ASSERT_TRUE(fast.is_array() && slow.is_array() && fast.size() == slow.size()) << q << " after " << step;
      std::vector<std::string> a, b;
      for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_TRUE(same(fast[i][0], slow[i][0])) << q << " after " << step << ", row " << i;
        if (tie_order_ && i > 0 && same(fast[i][0], fast[i - 1][0])) {
          EXPECT_EQ(fast[i][1] > fast[i - 1][1], *dir == '\0') << q << " after " << step << ", row " << i;
        }
        a.push_back(fast[i].dump());
        b.push_back(slow[i].dump());
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << q << " after " << step;
    }
  }

  // A file without the index of other values reads numbers alone, and the
  // general read where the key holds other values: the order of ties is the
  // road's.
  bool tie_order_ = true;
  DalqTransaction* tx_ = nullptr;

  void fill() {
    write("UNWIND range(1, 30) AS i CREATE (:Person {name: 'p' + toString(i), age: i % 5})");
    write("UNWIND range(1, 5) AS i CREATE (:Robot {name: 'r' + toString(i), age: -100 - i})");
    write("CREATE (:Person:Admin {name: 'admin', age: 3})");
  }

  void change_step_by_step() {
    compare_all("integers with ties");
    const std::vector<std::pair<const char*, const char*>> steps = {
        {"a node without the key", "CREATE (:Person {name: 'none'})"},
        {"floats", "MATCH (n:Person {name: 'p1'}) SET n.age = 2.0 WITH 1 AS x MATCH (m:Person {name: 'p2'}) SET m.age = -0.5"},
        {"the node without the key is gone", "MATCH (n:Person {name: 'none'}) DELETE n"},
        {"a node of another label without the key", "CREATE (:Robot {name: 'r0'})"},
        {"that node is gone", "MATCH (n:Robot {name: 'r0'}) DELETE n"},
        {"a string on another label", "MATCH (n:Robot {name: 'r1'}) SET n.age = 'rusty'"},
        {"the string is gone", "MATCH (n:Robot {name: 'r1'}) SET n.age = -101"},
        {"a string", "MATCH (n:Person {name: 'p3'}) SET n.age = 'old'"},
        {"the string is a number again", "MATCH (n:Person {name: 'p3'}) SET n.age = 1"},
        {"a boolean", "MATCH (n:Person {name: 'p4'}) SET n.age = true"},
        {"a list", "MATCH (n:Person {name: 'p4'}) SET n.age = [1, 2]"},
        {"the list is removed", "MATCH (n:Person {name: 'p4'}) REMOVE n.age"},
        {"the key is back", "MATCH (n:Person {name: 'p4'}) SET n.age = 4"},
        {"a date", "MATCH (n:Person {name: 'p4'}) SET n.age = date('2020-01-01')"},
        {"the date is a number again", "MATCH (n:Person {name: 'p4'}) SET n.age = 4"},
        {"a boolean on another label", "MATCH (n:Robot {name: 'r2'}) SET n.age = false"},
        {"the boolean is gone", "MATCH (n:Robot {name: 'r2'}) SET n.age = -102"},
        {"NaN", "MATCH (n:Person {name: 'p5'}) SET n.age = sqrt(-1)"},
        {"NaN is gone", "MATCH (n:Person {name: 'p5'}) SET n.age = 0"},
        {"integers beyond 2^53",
         "MATCH (n:Person {name: 'p6'}) SET n.age = 9007199254740993 WITH 1 AS x MATCH (m:Person {name: 'p7'}) SET "
         "m.age = -9007199254740993"},
        {"beyond 2^53 as floats",
         "MATCH (n:Person {name: 'p8'}) SET n.age = 9007199254740992.0 WITH 1 AS x MATCH (m:Person {name: 'p9'}) SET "
         "m.age = -9007199254740992.0"},
        {"fewer rows than the limits", "MATCH (n:Person) WHERE n.name > 'p2' DETACH DELETE n"},
        {"no Person left", "MATCH (n:Person) DETACH DELETE n"},
    };
    for (const auto& [step, cypher] : steps) {
      write(cypher);
      compare_all(step);
    }
  }
};

TEST_F(OrderedIndexRead, AnswersEqualTheGeneralRead) {
  fill();
  // The ordered SELECT is what runs for the plain shape; ascending, one probe
  // each of the text index and the index of other values tells that the key
  // holds only numbers, without counting its values.
  const std::string asc = explain_rows_json(db_, "MATCH (n:Person) RETURN n.name ORDER BY n.age, n.name LIMIT 3");
  EXPECT_NE(asc.find("idx_np_key_num"), std::string::npos);
  EXPECT_NE(asc.find("idx_np_key_other"), std::string::npos);
  EXPECT_EQ(asc.find("idx_np_keyid_node"), std::string::npos);
  const std::string desc = explain_rows_json(db_, "MATCH (n:Person) RETURN n.name ORDER BY n.age DESC, n.name LIMIT 3");
  EXPECT_NE(desc.find("idx_np_key_num"), std::string::npos);
  change_step_by_step();
}

// Ordered by a text key, the walk reads each kind of value in the
// language's order from its own index: lists and temporal values, texts by
// code point (a NUL and characters beyond the first plane too), Booleans,
// numbers, NaN, and the nodes without the key, first descending.
TEST_F(OrderedIndexRead, TextKeysReadEachKindInTheLanguagesOrder) {
  static const std::vector<std::string> kTextReads = {
      "MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT 5",
      "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.name DESC, n.age SKIP 3 LIMIT 4",
      "MATCH (n:Person) RETURN n.name, id(n) AS i ORDER BY n.name, i DESC LIMIT 60",
      "MATCH (n:Person) RETURN n.name AS x, n.age ORDER BY x DESC, n.age LIMIT 60",
      "MATCH (n:Person) RETURN n.name ORDER BY n.name DESC LIMIT 2",
      "MATCH (n:Person) RETURN n.name ORDER BY n.name SKIP 58 LIMIT 5",
      "MATCH (n:Person:Admin) RETURN n.name ORDER BY n.name DESC LIMIT 3",
      "MATCH (n:Robot) RETURN n.name, n.age ORDER BY n.name, n.age DESC LIMIT 3",
  };
  fill();
  write("UNWIND range(1, 6) AS i CREATE (:Person {name: 'p' + toString(i % 3), age: 100 + i})");
  const char* ordered = "idx_np_key_text";
  EXPECT_NE(explain_rows_json(db_, kTextReads[1]).find(ordered), std::string::npos);
  compare_reads(kTextReads, "texts with ties");
  expect_ties_in_node_order("name", "texts with ties");
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"texts beyond ASCII",
       "UNWIND ['é', 'z', 'Z', '日本', '～', '😀', ''] AS t CREATE (:Person {name: t, age: 1})"},
      {"texts holding a NUL",
       "UNWIND ['ab', 'ab\\u0000', 'ab\\u0000c', 'abc', '\\u0000'] AS t CREATE (:Person {name: t, age: 2})"},
      {"a node without the key", "CREATE (:Person {age: 3})"},
      {"numbers", "MATCH (n:Person) WHERE n.age = 101 SET n.name = 7 WITH 1 AS x MATCH (m:Person {age: 102}) SET m.name = -1.5"},
      {"a Boolean and a list", "MATCH (n:Person {age: 103}) SET n.name = true WITH 1 AS x MATCH (m:Person {age: 104}) SET m.name = ['b', 1]"},
      {"a date and NaN", "MATCH (n:Person {age: 105}) SET n.name = date('2020-01-01') WITH 1 AS x MATCH (m:Person {age: 106}) SET m.name = sqrt(-1)"},
      {"other kinds on another label", "MATCH (r:Robot {age: -101}) SET r.name = false WITH 1 AS x MATCH (s:Robot {age: -102}) SET s.name = 3"},
      {"the key's own index", "CREATE INDEX person_name FOR (n:Person) ON (n.name)"},
      {"every node holds the key", "MATCH (n:Person) WHERE n.name IS NULL SET n.name = 'late'"},
      {"a node without the key again", "CREATE (:Person:Admin {age: 4})"},
      {"fewer rows than the limits", "MATCH (n:Person) WHERE n.age > 1 DETACH DELETE n"},
  };
  for (const auto& [step, cypher] : steps) {
    write(cypher);
    compare_reads(kTextReads, step);
    expect_ties_in_node_order("name", step);
  }
  EXPECT_NE(explain_rows_json(db_, kTextReads[1]).find("person_name"), std::string::npos);
}

// A WHERE on the node is tested on the way (on another key, on the key
// itself, through a parameter, one that passes few nodes or none), and the
// node may be returned whole beside other properties: the walk stops after
// SKIP + LIMIT rows that pass, with the general read's rows over every kind
// of value, nulls and ties, inside a transaction too, before its writes are
// committed and after they are rolled back.
TEST_F(OrderedIndexRead, FiltersAndWholeNodesOnTheWay) {
  static const std::vector<std::string> kReads = {
      "MATCH (n:Person) WHERE n.age > 1 RETURN n.name ORDER BY n.name DESC SKIP 2 LIMIT 4",
      "MATCH (n:Person) WHERE n.age > 1 RETURN n.age ORDER BY n.age DESC SKIP 3 LIMIT 4",
      "MATCH (n:Person) RETURN n ORDER BY n.name, id(n) LIMIT 3",
      "MATCH (n:Person) WHERE n.age >= 2 RETURN n.age, id(n) AS i ORDER BY n.age, i DESC SKIP 1 LIMIT 5",
      "MATCH (n:Person) WHERE n.name >= 'p2' RETURN n.name ORDER BY n.name LIMIT 5",
      "MATCH (n:Person) WHERE n.name STARTS WITH 'p1' OR n.age = 0 RETURN n.name, n.age ORDER BY n.name DESC, n.age "
      "LIMIT 6",
      "MATCH (n:Person) WHERE n.age <> 3 RETURN n.name ORDER BY n.name SKIP 30 LIMIT 40",
      "MATCH (n:Person) WHERE n.age <> 3 RETURN n.name ORDER BY n.name DESC LIMIT 8",
      "MATCH (n:Person) WHERE n.age < $most RETURN n.name, n.age ORDER BY n.name, n.age DESC LIMIT 7",
      "MATCH (n:Person) RETURN n, n.age ORDER BY n.name DESC, id(n) SKIP 2 LIMIT 3",
      "MATCH (n:Person) WHERE n.age IS NULL RETURN n ORDER BY n.name DESC, id(n) LIMIT 4",
      "MATCH (n:Person) WHERE n.age > 1 RETURN n ORDER BY n.age DESC, id(n) LIMIT 3",
      "MATCH (n:Person) WHERE n.age > 1000 RETURN n.name ORDER BY n.name LIMIT 3",
      "MATCH (n:Person:Admin) WHERE n.age = 3 RETURN n.name, n ORDER BY n.name LIMIT 3",
      "MATCH (n) WHERE n:Person AND n.age > 0 RETURN n.name ORDER BY n.name DESC LIMIT 3",
      "MATCH (n:Person {age: 2}) RETURN n.name ORDER BY n.name DESC LIMIT 3",
      "MATCH (n:Person) WHERE n.age > 1 RETURN n.name, n.age ORDER BY n.name DESC, n.age LIMIT 100",
  };
  set_json("most", "4");
  fill();
  write("UNWIND range(1, 6) AS i CREATE (:Person {name: 'p' + toString(i % 3), age: 100 + i})");
  // The walk answers: the node's filter and the whole node are read on the way.
  for (size_t i : {0, 1, 2})
    EXPECT_NE(explain_rows_json(db_, kReads[i]).find("FROM node_property AS k"), std::string::npos) << kReads[i];
  const auto compare = [&](const std::string& step) {
    compare_reads(kReads, step);
    expect_ties_in_node_order("name", step, " WHERE n.age > 1");
    expect_ties_in_node_order("age", step, " WHERE n.name >= 'p'");
  };
  compare("texts with ties");
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"a node without the key", "CREATE (:Person {age: 3}), (:Person {age: 1000})"},
      {"nodes without the key the filter reads", "CREATE (:Person {name: 'q'}), (:Person:Admin {name: 'a'})"},
      {"numbers", "MATCH (n:Person) WHERE n.age = 101 SET n.name = 7 WITH 1 AS x MATCH (m:Person {age: 102}) SET m.name = -1.5"},
      {"a Boolean and a list", "MATCH (n:Person {age: 103}) SET n.name = true WITH 1 AS x MATCH (m:Person {age: 104}) SET m.name = ['b', 1]"},
      {"a date and NaN", "MATCH (n:Person {age: 105}) SET n.name = date('2020-01-01') WITH 1 AS x MATCH (m:Person {age: 106}) SET m.name = sqrt(-1)"},
      {"texts and floats on the numeric key", "MATCH (n:Person {name: 'p3'}) SET n.age = 'old' WITH 1 AS x MATCH (m:Person {name: 'p4'}) SET m.age = 2.0"},
      {"the key's own index", "CREATE INDEX person_name FOR (n:Person) ON (n.name)"},
  };
  for (const auto& [step, cypher] : steps) {
    write(cypher);
    compare(step);
  }
  // Inside a transaction, its writes not committed yet are read.
  const std::string before = run(kReads[0]);
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << capi_test::take_err(err);
  ASSERT_EQ(dalq_tx_run(tx_, "MATCH (n:Person) WHERE n.age = 2 SET n.name = 'zz' + n.name, n.age = 7 WITH 1 AS x "
                            "CREATE (:Person {name: 'zzz', age: 9}), (:Person {age: 9})",
                        &err),
            DALQ_OK)
      << capi_test::take_err(err);
  EXPECT_NE(run(kReads[0]), before);
  compare("uncommitted writes");
  DalqTransaction* tx = tx_;
  tx_ = nullptr;
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << capi_test::take_err(err);
  EXPECT_EQ(run(kReads[0]), before);
  compare("the writes rolled back");
}

// A file made before the index of other values existed still reads in
// order: the key's values are counted instead.
TEST_F(OrderedIndexRead, FilesWithoutTheIndexOfOtherValuesCountTheKey) {
  capi_test::ScratchPath path("ordered_index_read");
  dalq_close(db_);
  ASSERT_EQ(dalq_open(path.c_str(), &db_, nullptr), DALQ_OK);
  fill();
  dalq_close(db_);
  db_ = nullptr;
  {
    capi_test::RawDb raw(path.str());
    ASSERT_EQ(raw.exec("DROP INDEX idx_np_key_other"), "");
  }
  ASSERT_EQ(dalq_open(path.c_str(), &db_, nullptr), DALQ_OK);
  const std::string asc = explain_rows_json(db_, "MATCH (n:Person) RETURN n.name ORDER BY n.age, n.name LIMIT 3");
  EXPECT_NE(asc.find("idx_np_key_num"), std::string::npos);
  EXPECT_EQ(asc.find("idx_np_key_other"), std::string::npos);
  tie_order_ = false;
  change_step_by_step();
}

// Files made while the index of other values had its earlier, equivalent
// predicate (a NOT IN list) keep that index, and the ordered reads probe it.
TEST_F(OrderedIndexRead, FilesWithTheEarlierIndexOfOtherValuesUseIt) {
  capi_test::ScratchPath path("ordered_index_read_earlier");
  dalq_close(db_);
  ASSERT_EQ(dalq_open(path.c_str(), &db_, nullptr), DALQ_OK);
  fill();
  write("MATCH (a:Person), (b:Person) WHERE a.age + 1 = b.age CREATE (a)-[:KNOWS]->(b)");
  dalq_close(db_);
  db_ = nullptr;
  {
    capi_test::RawDb raw(path.str());
    ASSERT_EQ(raw.exec("DROP INDEX idx_np_key_other; CREATE INDEX idx_np_key_other ON node_property(key_id, node_id) "
                       "WHERE typeof(value) NOT IN ('integer', 'real', 'text');"),
              "");
  }
  ASSERT_EQ(dalq_open(path.c_str(), &db_, nullptr), DALQ_OK);
  const std::string asc = explain_rows_json(db_, "MATCH (n:Person) RETURN n.name ORDER BY n.age, n.name LIMIT 3");
  EXPECT_NE(asc.find("idx_np_key_other"), std::string::npos);
  // The walk started from the ages in order checks the key through it too.
  EXPECT_EQ(run("MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age AS age ORDER BY age LIMIT 3").rfind("error", 0),
            std::string::npos);
  change_step_by_step();
}

}  // namespace
