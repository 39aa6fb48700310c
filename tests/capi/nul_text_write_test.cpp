// Texts holding a NUL character are texts like any other: every write road
// stores them whole (parameters, literals of the query text, list elements,
// map parameters, rows of an UNWIND), MERGE and MATCH find them by the whole
// text, and a read compares them whole.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class NulTextWrite : public WriteDb {
 protected:
  std::string run_with(const std::string& cypher, const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(item.key().c_str()), item.key().size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    std::string out = run(cypher, p);
    dalq_query_params_free(p);
    return out;
  }
  json rows_with(const std::string& cypher, const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(item.key().c_str()), item.key().size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    json out = rows(cypher, p);
    dalq_query_params_free(p);
    return out;
  }
};

// The text with every '~' made a NUL.
std::string z(std::string text) {
  for (char& c : text)
    if (c == '~') c = '\0';
  return text;
}

// Rows given as JSON text, in the order sorted_rows gives them.
json sorted(const char* text) {
  json j = json::parse(text);
  std::sort(j.begin(), j.end());
  return j;
}

const std::string kBob = z("Bo~b");
const std::string kBoc = z("Bo~c");

TEST_P(NulTextWrite, TextsWithANulAreStoredAndFoundWhole) {
  struct Case {
    const char* text;
    json params;
  };
  const std::vector<Case> writes = {
      {"CREATE (:P {name: $s})", {{"s", kBob}}},
      {"CREATE (:P {name: 'Li\\u0000t', n: 1})", json::object()},
      {"CREATE (:P {name: 'Bo'})", json::object()},
      {"MATCH (a:P {name: $a}), (b:P {name: 'Li\\u0000t'}) CREATE (a)-[:R {note: $s}]->(b)",
       {{"a", kBob}, {"s", z("x~y")}}},
      {"MERGE (p:P {name: $s}) SET p.merged = $s", {{"s", kBob}}},
      {"MERGE (p:P {name: $s}) SET p.merged = 'new'", {{"s", kBoc}}},
      {"MATCH (p:P {name: 'Bo'}) SET p.tag = 'a\\u0000'", json::object()},
      {"MATCH (p:P) WHERE p.name = $s SET p.list = [$s, 'z\\u0000', 'w']", {{"s", kBoc}}},
      {"CREATE (:Q $props)", {{"props", {{"k", z("m~ap")}, {"l", {z("a~"), 1}}}}}},
      {"UNWIND $rows AS r CREATE (:U {name: r.name, tags: r.tags})",
       {{"rows", {{{"name", z("u~one")}, {"tags", {z("t~"), "s"}}}, {{"name", z("u~two")}}}}}},
      {"UNWIND [{name: 'v\\u0000one'}] AS r MERGE (v:V {name: r.name}) SET v.seen = r.name", json::object()},
      {"WITH {k: $s, n: 1} AS m CREATE (:W {v: m.k, n: m.n})", {{"s", z("w~")}}},
      {"MATCH (a:P {name: 'Bo'}), (b:P {name: 'Bo\\u0000c'}) MERGE (a)-[:S {note: 'e\\u0000'}]->(b)", json::object()},
  };
  for (const Case& c : writes) EXPECT_EQ(run_with(c.text, c.params), "") << c.text;

  EXPECT_EQ(sorted_rows("MATCH (n) RETURN labels(n), properties(n)"),
            sorted(R"([
              [["P"], {"name": "Bo", "tag": "a\u0000"}],
              [["P"], {"name": "Bo\u0000b", "merged": "Bo\u0000b"}],
              [["P"], {"name": "Bo\u0000c", "merged": "new", "list": ["Bo\u0000c", "z\u0000", "w"]}],
              [["P"], {"name": "Li\u0000t", "n": 1}],
              [["Q"], {"k": "m\u0000ap", "l": ["a\u0000", 1]}],
              [["U"], {"name": "u\u0000one", "tags": ["t\u0000", "s"]}],
              [["U"], {"name": "u\u0000two"}],
              [["V"], {"name": "v\u0000one", "seen": "v\u0000one"}],
              [["W"], {"v": "w\u0000", "n": 1}]
            ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN a.name, type(e), properties(e), b.name"),
            sorted(R"([
              ["Bo", "S", {"note": "e\u0000"}, "Bo\u0000c"],
              ["Bo\u0000b", "R", {"note": "x\u0000y"}, "Li\u0000t"]
            ])"));

  // Reads compare the whole text, given as a parameter or written in the query.
  struct Read {
    const char* text;
    json params;
    json want;
  };
  const std::vector<Read> reads = {
      {"MATCH (p:P) WHERE p.name = $s RETURN p.merged", {{"s", kBob}}, json::parse(R"([["Bo\u0000b"]])")},
      {"MATCH (p:P {name: 'Bo\\u0000c'}) RETURN p.merged", json::object(), json::parse(R"([["new"]])")},
      {"MATCH (p:P) WHERE p.name IN [$s, 'Li\\u0000t'] RETURN p.name ORDER BY p.name",
       {{"s", kBoc}},
       json::parse(R"([["Bo\u0000c"], ["Li\u0000t"]])")},
      {"MATCH (p:P) WHERE p.name STARTS WITH 'Bo\\u0000' RETURN p.name ORDER BY p.name", json::object(),
       json::parse(R"([["Bo\u0000b"], ["Bo\u0000c"]])")},
      {"MATCH (p:P) WHERE p.name = 'Bo' RETURN p.tag = 'a\\u0000', size(p.tag)", json::object(),
       json::parse(R"([[true, 2]])")},
      {"MATCH (:P)-[e:R]->() WHERE e.note = $s RETURN count(*)", {{"s", z("x~y")}}, json::parse("[[1]]")},
      {"RETURN {k: 'a\\u0000b'}.k AS k, [$s, 'c'][0] AS e", {{"s", kBob}},
       json::parse(R"([["a\u0000b", "Bo\u0000b"]])")},
      {"RETURN $s + 'x' AS t, 'a\\u0000' + $s AS u", {{"s", kBob}},
       json::parse(R"([["Bo\u0000bx", "a\u0000Bo\u0000b"]])")},
  };
  for (const Read& r : reads) EXPECT_EQ(rows_with(r.text, r.params), r.want) << r.text;
  expect_shape_exact("texts with a NUL");
}

// With a full-equality index on the key, MERGE and MATCH by a text holding a
// NUL still tell it from the text that ends at the NUL.
TEST_P(NulTextWrite, IndexedKeysTellTextsApartAfterTheNul) {
  ASSERT_EQ(run("CREATE INDEX p_name FOR (n:P) ON (n.name)"), "");
  EXPECT_EQ(run_with("UNWIND $rows AS r MERGE (p:P {name: r.name}) SET p.v = r.v",
                     {{"rows", {{{"name", "Bo"}, {"v", 1}}, {{"name", kBob}, {"v", 2}}, {{"name", kBoc}, {"v", 3}}}}}),
            "");
  EXPECT_EQ(run_with("UNWIND $rows AS r MERGE (p:P {name: r.name}) SET p.w = r.v",
                     {{"rows", {{{"name", kBob}, {"v", 20}}, {{"name", "Bo"}, {"v", 10}}}}}),
            "");
  EXPECT_EQ(run("MATCH (p:P {name: 'Bo\\u0000c'}) SET p.w = 30"), "");
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.name, p.v, p.w ORDER BY p.v"),
            json::parse(R"([["Bo", 1, 10], ["Bo\u0000b", 2, 20], ["Bo\u0000c", 3, 30]])"));
  expect_shape_exact("indexed texts with a NUL");
}

DALQ_WRITE_SUITE(NulTextWrite);

}  // namespace
}  // namespace capi_test
