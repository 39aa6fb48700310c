// `MATCH (n:L) RETURN ... ORDER BY n.k ... LIMIT l` reads the rows in the
// order of the key's numeric index and stops at SKIP + LIMIT rows. Every read
// below is compared with the general read (DALQ_READ_FAST_PATH=0) over a
// graph changed step by step. The order among rows tied on every ORDER BY
// key is free, so for a read ordered by one key the key values must come in
// the same sequence, the rows before the last key value must be the same
// multiset, and every row must be one of the graph's rows; reads whose later
// keys make the order total must give the same rows in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using capi_test::explain_rows_json;

using nlohmann::json;

class OrderedLimitRead : public capi_test::MemoryDb {
 protected:
  // The rows as JSON; a failure is reported and gives no rows.
  json rows(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) {
      ADD_FAILURE() << cypher << ": " << (err ? err : "");
      dalq_string_free(err);
      return json::array();
    }
    uint8_t* p = nullptr;
    size_t n = 0;
    json out = json::array();
    if (dalq_table_json_rows_malloc(t, 1, &p, &n, nullptr) == DALQ_OK) {
      out = json::parse(std::string(reinterpret_cast<const char*>(p), n));
      dalq_free(p, n);
    }
    dalq_table_close(t);
    return out;
  }

  json general_rows(const std::string& cypher) {
    capi_test::ScopedEnv off("DALQ_READ_FAST_PATH", "0");
    return rows(cypher);
  }


  // Integers and floats equal in value are one key.
  static json key_of(const json& v) { return v.is_number() ? json(v.get<double>()) : v; }

  void compare_all(const std::string& step) {
    // Reads ordered by one key (its column given), ties free.
    struct TiedCase {
      const char* cypher;
      size_t key;
      int name;  // the column of n.name, or -1
    };
    static const TiedCase kTied[] = {
        {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age LIMIT 4", 1, 0},
        {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC LIMIT 4", 1, 0},
        {"MATCH (n:Person) RETURN n.age AS a, n.name ORDER BY a SKIP 3 LIMIT 5", 0, 1},
        {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC SKIP 2 LIMIT 3", 1, 0},
        {"MATCH (n:Person) RETURN n.name, n.age, id(n) AS i ORDER BY n.age LIMIT 40", 1, 0},
        {"MATCH (n:Person) RETURN n.age ORDER BY n.age ASC SKIP 20 LIMIT 40", 0, -1},
        // Walks from starts taken in the order of their value.
        {"MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age AS age ORDER BY age LIMIT 6", 0, -1},
        {"MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age AS age ORDER BY age DESC SKIP 2 LIMIT 5", 0, -1},
        {"MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age AS age ORDER BY age SKIP 30 LIMIT 200", 0, -1},
    };
    // Reads whose later keys order every row.
    static const char* const kTotal[] = {
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 5",
        "MATCH (n:Person) RETURN n.name ORDER BY n.age DESC, n.name DESC SKIP 1 LIMIT 4",
        "MATCH (n:Person) RETURN id(n) AS i, n.age ORDER BY n.age, i DESC LIMIT 6",
        "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name SKIP 12 LIMIT 30",
        "MATCH (n:Person) RETURN n.age, n.name, n.rank ORDER BY n.age, n.rank DESC, n.name LIMIT 7",
        "MATCH (n:Robot) RETURN n.name, n.age ORDER BY n.age DESC, n.name LIMIT 2",
        // A filter whose candidates are counted, then sorted or walked.
        "MATCH (n:Person) WHERE n.rank > 0 RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 5",
        "MATCH (n:Person) WHERE n.rank = 2 RETURN n.name, n.age ORDER BY n.age DESC, n.name SKIP 1 LIMIT 3",
    };
    const json all = general_rows("MATCH (n:Person) RETURN n.name, n.age, id(n) AS i");
    for (const auto& c : kTied) {
      const json general = general_rows(c.cypher);
      const json fast = rows(c.cypher);
      SCOPED_TRACE(std::string(c.cypher) + " after " + step);
      ASSERT_EQ(fast.size(), general.size());
      if (fast.empty()) continue;
      std::vector<json> before_fast, before_general;
      const json last = key_of(general.back()[c.key]);
      for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(key_of(fast[i][c.key]), key_of(general[i][c.key])) << "row " << i;
        if (key_of(general[i][c.key]) != last) before_general.push_back(general[i]);
        if (key_of(fast[i][c.key]) != last) before_fast.push_back(fast[i]);
        // A row of the graph: a node of that name holds that key value.
        if (c.name < 0) continue;
        const bool found = std::any_of(all.begin(), all.end(), [&](const json& r) {
          return r[0] == fast[i][c.name] && key_of(r[1]) == key_of(fast[i][c.key]);
        });
        EXPECT_TRUE(found) << fast[i].dump();
      }
      std::sort(before_fast.begin(), before_fast.end());
      std::sort(before_general.begin(), before_general.end());
      EXPECT_EQ(before_fast, before_general);
    }
    for (const char* q : kTotal) EXPECT_EQ(rows(q), general_rows(q)) << q << " after " << step;
  }
};

TEST_F(OrderedLimitRead, AnswersAsTheGeneralReadWhileTheGraphChanges) {
  write("UNWIND range(1, 24) AS i CREATE (:Person {name: 'p' + toString(i), age: i % 4, rank: i % 3})");
  write("MATCH (a:Person), (b:Person) WHERE a.rank = b.rank AND a.name < b.name CREATE (a)-[:KNOWS]->(b)");
  // Nodes of another label holding the key with smaller values.
  write("UNWIND range(1, 4) AS i CREATE (:Robot {name: 'r' + toString(i), age: -10 - i})");
  // The plain shape, whole nodes and a filter on the node read the index in
  // order (a filter's candidates counted at run time may have them sorted
  // instead); DISTINCT and an expression key take the general read.
  const char* ordered = "FROM node_property AS k";
  EXPECT_NE(
      explain_rows_json(db_, "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 3").find(ordered),
      std::string::npos);
  for (const char* q : {"MATCH (n:Person) RETURN n.name ORDER BY n.age DESC SKIP 2 LIMIT 3",
                        "MATCH (n:Person) RETURN n, n.age ORDER BY n.age LIMIT 3",
                        "MATCH (n:Person) WHERE n.rank > 0 RETURN n.name, n.age ORDER BY n.age LIMIT 3",
                        "MATCH (n:Person {rank: 1}) RETURN n.name, n.age ORDER BY n.age LIMIT 3"})
    EXPECT_NE(explain_rows_json(db_, q).find(ordered), std::string::npos) << q;
  for (const char* q : {"MATCH (n:Person) RETURN DISTINCT n.age ORDER BY n.age LIMIT 3",
                        "MATCH (n:Person) RETURN n.name, n.age + 1 AS a ORDER BY a LIMIT 3"})
    EXPECT_EQ(explain_rows_json(db_, q).find(ordered), std::string::npos) << q;

  compare_all("integers with ties");
  const std::pair<const char*, const char*> steps[] = {
      {"floats equal to integers",
       "MATCH (n:Person) WHERE n.name IN ['p1', 'p2', 'p7'] SET n.age = toFloat(n.age)"},
      {"a float between integers", "MATCH (n:Person {name: 'p3'}) SET n.age = 0.5"},
      {"a node without the key",
       "CREATE (n:Person {name: 'none', rank: 2}) WITH n MATCH (m:Person {name: 'p1'}) CREATE (n)-[:KNOWS]->(m)"},
      {"a node without the key and without a name", "CREATE (:Person {rank: 0})"},
      {"a node of another label without the key", "CREATE (:Robot {name: 'r0'})"},
      {"those nodes hold the key again", "MATCH (n) WHERE n.age IS NULL SET n.age = 2"},
      {"a text among the numbers", "MATCH (n:Person {name: 'p4'}) SET n.age = 'old'"},
      {"a text on another label", "MATCH (n:Person {name: 'p4'}) SET n.age = 3 WITH 1 AS x MATCH (r:Robot {name: 'r1'}) SET r.age = 'rusty'"},
      {"NaN", "MATCH (r:Robot {name: 'r1'}) SET r.age = -11 WITH 1 AS x MATCH (n:Person {name: 'p5'}) SET n.age = sqrt(-1)"},
      {"NaN is gone", "MATCH (n:Person {name: 'p5'}) SET n.age = 1"},
      {"a later key mixing numbers and text", "MATCH (n:Person {name: 'p6'}) SET n.rank = 'high'"},
      {"a later key of floats and integers", "MATCH (n:Person {name: 'p6'}) SET n.rank = 1.5"},
      {"a name that is a number", "MATCH (n:Person {name: 'p8'}) SET n.name = 8"},
      {"extreme numbers",
       "MATCH (n:Person {name: 'p9'}) SET n.age = 9007199254740993 WITH 1 AS x MATCH (m:Person {name: 'p10'}) SET "
       "m.age = 9007199254740992.0 WITH 1 AS y MATCH (o:Person {name: 'p11'}) SET o.age = -1.0e300"},
      {"fewer rows than the limits", "MATCH (n:Person) WHERE n.age > 1 DETACH DELETE n"},
      {"no Person left", "MATCH (n:Person) DETACH DELETE n"},
  };
  for (const auto& [step, cypher] : steps) {
    write(cypher);
    compare_all(step);
  }
}

}  // namespace
