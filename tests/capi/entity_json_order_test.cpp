// Nodes, relationships and paths read back as JSON text: whichever road runs
// a read (the general SELECT, the read fast paths, the staged pipeline or a
// native walk), every entity object lists its members in bytewise key order,
// so the same read gives the same text with the fast paths on and off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace {

using ordered = nlohmann::ordered_json;

// Every object at any depth has its keys in ascending bytewise order.
void expect_sorted_keys(const ordered& v, const std::string& where) {
  if (v.is_array()) {
    for (const auto& e : v) expect_sorted_keys(e, where);
  } else if (v.is_object()) {
    std::string prev;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) {
        EXPECT_LT(prev, it.key()) << where << ": " << v.dump();
      }
      prev = it.key();
      first = false;
      expect_sorted_keys(it.value(), where);
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty() && (s[0] == '{' || s[0] == '[') && ordered::accept(s)) expect_sorted_keys(ordered::parse(s), where);
  }
}

class EntityJsonOrder : public MemoryDb {};

TEST_F(EntityJsonOrder, EveryRoadWritesTheSameText) {
  DalqDatabase* db = db_;
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db,
                     "CREATE (:P:B:A {name: 'p1', k: 1, z: [1, 2]})-[:T {w: 2, a: 'x'}]->(:P {name: 'p2', k: 2.5})"
                     "-[:T]->(:Q)",
                     &err),
            DALQ_OK)
      << take_err(err);

  // The plain node read pins the text itself.
  EXPECT_EQ(json_rows(db, "MATCH (a:A) RETURN a", CellJson::AsText),
            R"([["{\"elementId\":\"1\",\"identity\":1,\"labels\":[\"A\",\"B\",\"P\"],)"
            R"(\"properties\":{\"k\":1,\"name\":\"p1\",\"z\":[1,2]}}"]])");
  EXPECT_EQ(json_rows(db, "MATCH (:A)-[r]->() RETURN r", CellJson::AsText),
            R"([["{\"elementId\":\"1\",\"end\":2,\"identity\":1,\"properties\":{\"a\":\"x\",\"w\":2},)"
            R"(\"start\":1,\"type\":\"T\"}"]])");

  const std::vector<std::string> reads = {
      "MATCH (a:P) RETURN a ORDER BY a.name",
      "MATCH (a) RETURN a ORDER BY id(a) LIMIT 2",
      "MATCH (a:Q) RETURN a",
      "OPTIONAL MATCH (a:P) RETURN a ORDER BY a.name",
      "OPTIONAL MATCH (a:Nope) RETURN a",
      "MATCH (a:P) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b ORDER BY a.name",
      "MATCH (a:P) WITH a RETURN a ORDER BY a.name",
      "MATCH (a:P) UNWIND [1] AS x RETURN a ORDER BY a.name",
      "MATCH ()-[r]->() RETURN r ORDER BY id(r)",
      "MATCH ()-[r]->() WITH r RETURN r ORDER BY id(r)",
      "MATCH (a {name: 'p1'})-[r]->(b) RETURN a, r, b",
      "MATCH p = (:A)-->() RETURN p",
      "MATCH p = (:A)-->() WITH p RETURN p",
      "MATCH p = (a {name: 'p1'})-[*1..2]->() RETURN p ORDER BY length(p)",
      "MATCH p = (a {name: 'p1'})-[r*1..2]->() RETURN r, nodes(p) ORDER BY length(p)",
      "MATCH p = ()-[*2]->() RETURN p",
      "MATCH (a:P) RETURN [a] AS l, {x: a} AS m ORDER BY a.name",
      "MATCH (a:P) WITH a RETURN [a] AS l, {x: a} AS m ORDER BY a.name",
      "MATCH ()-[r]->() RETURN [r] AS l, {r: r} AS m ORDER BY id(r)",
      "MATCH (a:P) RETURN collect(a) AS c",
      "MATCH p = (:A)-->() RETURN [p] AS l, nodes(p) AS ns, relationships(p) AS rs",
  };
  for (const std::string& q : reads) {
    SCOPED_TRACE(q);
    std::string fast, plain;
    {
      ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
      fast = json_rows(db, q, CellJson::AsText);
    }
    {
      ScopedEnv off("DALQ_READ_FAST_PATH", "0");
      plain = json_rows(db, q, CellJson::AsText);
    }
    ASSERT_EQ(fast.rfind("error: ", 0), std::string::npos) << fast;
    EXPECT_EQ(fast, plain);
    expect_sorted_keys(ordered::parse(fast), "fast paths on");
    expect_sorted_keys(ordered::parse(plain), "fast paths off");
  }
}

}  // namespace
}  // namespace capi_test
