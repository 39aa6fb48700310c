// A Boolean property compared with a Boolean: the stored value matches only
// the Boolean itself, never a number, a text or a list holding it, and a
// missing or null value compares as null. Each comparison is read on nodes
// and on relationships, in WHERE and in the pattern's property map, with
// literals and parameters, on every road (the one-SELECT read, the staged
// pipeline behind an UNWIND, after a WITH, and with the read fast paths off).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Under the key f: t true, f false, one 1, str 'true', list [true]; absent
// and null have none (a null is not stored). Every node is the end of one R
// from the hub, which carries the same f.
class BooleanPropertyFilters : public SmallGraphDb {
 protected:
  BooleanPropertyFilters()
      : SmallGraphDb(
            "CREATE (h:Hub), "
            "(h)-[:R {name: 't', f: true}]->(:B {name: 't', f: true}), "
            "(h)-[:R {name: 'f', f: false}]->(:B {name: 'f', f: false}), "
            "(h)-[:R {name: 'absent'}]->(:B {name: 'absent'}), "
            "(h)-[:R {name: 'null', f: null}]->(:B {name: 'null', f: null}), "
            "(h)-[:R {name: 'one', f: 1}]->(:B {name: 'one', f: 1}), "
            "(h)-[:R {name: 'str', f: 'true'}]->(:B {name: 'str', f: 'true'}), "
            "(h)-[:R {name: 'list', f: [true]}]->(:B {name: 'list', f: [true]})") {}

  void SetUp() override {
    SmallGraphDb::SetUp();
    if (HasFatalFailure()) return;
    for (auto [name, value] : {std::pair{"t", true}, std::pair{"f", false}})
      ASSERT_EQ(dalq_query_params_set_bool(params_, u8(name), 1, value, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_query_params_set_null(params_, u8("nul"), 3, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_query_params_set_i64(params_, u8("i"), 1, 1, nullptr), DALQ_OK);
  }

  // The names a read returns, in order.
  json names(const std::string& q) {
    json out = rows(q);
    if (out.is_array()) std::sort(out.begin(), out.end());
    return out;
  }

  // Every text of `forms` with "{}" replaced by `part`, on both settings of
  // the read fast paths, gives `expected` (names, any order).
  void expect_everywhere(const std::vector<std::string>& forms, const std::string& part, const char* expected) {
    json want = json::parse(expected);
    std::sort(want.begin(), want.end());
    for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv env("DALQ_READ_FAST_PATH", fast);
      for (std::string q : forms) {
        q.replace(q.find("{}"), 2, part);
        EXPECT_EQ(names(q), want) << q << (fast ? " (fast paths off)" : "");
      }
    }
  }
};

const std::vector<std::string> kNodeWhere = {
    "MATCH (x:B) WHERE {} RETURN x.name",
    "UNWIND [1] AS z MATCH (x:B) WHERE {} RETURN x.name",
    "MATCH (x:B) WITH x WHERE {} RETURN x.name",
};
const std::vector<std::string> kRelWhere = {
    "MATCH (:Hub)-[x:R]->() WHERE {} RETURN x.name",
    "MATCH ()-[x:R]->() WHERE {} RETURN x.name",
    "UNWIND [1] AS z MATCH ()-[x:R]->() WHERE {} RETURN x.name",
    "MATCH ()-[x:R]->() WITH x WHERE {} RETURN x.name",
};

struct WhereCase {
  const char* where;
  const char* names;
};

// {condition on x, the names it keeps}
const WhereCase kWhereCases[] = {
    {"x.f = true", R"([["t"]])"},
    {"x.f = false", R"([["f"]])"},
    {"true = x.f", R"([["t"]])"},
    {"x.f = $t", R"([["t"]])"},
    {"x.f = $f", R"([["f"]])"},
    // Unequal kinds are unequal; a missing value gives null, which keeps no row.
    {"x.f <> true", R"([["f"],["list"],["one"],["str"]])"},
    {"x.f <> false", R"([["list"],["one"],["str"],["t"]])"},
    {"x.f <> $t", R"([["f"],["list"],["one"],["str"]])"},
    {"NOT x.f = true", R"([["f"],["list"],["one"],["str"]])"},
    {"NOT (x.f <> false)", R"([["f"]])"},
    {"x.f = $nul", "[]"},
    {"x.f <> $nul", "[]"},
    // The number 1 and the text 'true' are not the Boolean.
    {"x.f = 1", R"([["one"]])"},
    {"x.f = $i", R"([["one"]])"},
    {"x.f = 'true'", R"([["str"]])"},
    {"x.f = [true]", R"([["list"]])"},
    {"x.f IS NOT NULL", R"([["f"],["list"],["one"],["str"],["t"]])"},
    {"x.f IS NULL", R"([["absent"],["null"]])"},
    {"x.f IN [true]", R"([["t"]])"},
    {"x.f IN [false, true]", R"([["f"],["t"]])"},
    {"x.f > false", R"([["t"]])"},
    {"x.f <= true", R"([["f"],["t"]])"},
    // Beside a filter on another key, in one conjunction and in alternatives.
    {"x.f = true AND x.name <> 'f'", R"([["t"]])"},
    {"x.f <> true AND x.name <> 'one'", R"([["f"],["list"],["str"]])"},
    {"x.f = false OR x.name = 'one'", R"([["f"],["one"]])"},
    {"x.f = true OR x.f = false", R"([["f"],["t"]])"},
    {"x.f = $t AND x.f <> false", R"([["t"]])"},
};

TEST_F(BooleanPropertyFilters, WhereOnNodes) {
  for (const WhereCase& c : kWhereCases) expect_everywhere(kNodeWhere, c.where, c.names);
}

TEST_F(BooleanPropertyFilters, WhereOnRelationships) {
  for (const WhereCase& c : kWhereCases) expect_everywhere(kRelWhere, c.where, c.names);
}

TEST_F(BooleanPropertyFilters, PropertyMaps) {
  const std::vector<std::string> forms = {
      "MATCH (x:B {}) RETURN x.name",
      "MATCH (x {}) RETURN x.name",
      "UNWIND [1] AS z MATCH (x:B {}) RETURN x.name",
      "MATCH (x:B {}) WHERE x.name <> 'f' RETURN x.name",
      "MATCH (:Hub)-[x:R {}]->() RETURN x.name",
      "MATCH ()-[x:R {}]->() RETURN x.name",
      "MATCH ()-[x:R {}]->(:B) RETURN x.name",
      "MATCH (:Hub)-[:R]->(x:B {}) RETURN x.name",
  };
  const WhereCase cases[] = {
      {"{f: true}", R"([["t"]])"},
      {"{f: $t}", R"([["t"]])"},
      {"{f: $nul}", "[]"},
      {"{f: 1}", R"([["one"]])"},
      {"{f: $i}", R"([["one"]])"},
      {"{f: 'true'}", R"([["str"]])"},
      {"{f: [true]}", R"([["list"]])"},
      {"{f: true, name: 't'}", R"([["t"]])"},
      {"{f: true, name: 'one'}", "[]"},
  };
  for (const WhereCase& c : cases) expect_everywhere(forms, c.where, c.names);
  // {f: false} keeps f, except where the form's own WHERE drops it.
  expect_everywhere({"MATCH (x:B {}) RETURN x.name", "MATCH (:Hub)-[x:R {}]->() RETURN x.name"}, "{f: false}",
                    R"([["f"]])");
  expect_everywhere({"MATCH (x:B {}) RETURN x.name", "MATCH ()-[x:R {}]->() RETURN x.name"}, "{f: $f}", R"([["f"]])");
}

// The comparison as a value: true, false, or null for a missing value.
TEST_F(BooleanPropertyFilters, ComparisonsAsValues) {
  const char* want =
      R"([["absent",null,null],["f",false,true],["list",false,true],["null",null,null],["one",false,true],)"
      R"(["str",false,true],["t",true,false]])";
  for (const char* q : {"MATCH (x:B) RETURN x.name, x.f = true, x.f <> $t ORDER BY x.name",
                        "MATCH ()-[x:R]->() RETURN x.name, x.f = $t, x.f <> true ORDER BY x.name",
                        "MATCH (x:B) WITH x, x.f AS v RETURN x.name, v = true, v <> true ORDER BY x.name"})
    EXPECT_EQ(rows(q), json::parse(want)) << q;
  EXPECT_EQ(rows("MATCH (x:B) WHERE x.f = true RETURN count(x)"), json::parse("[[1]]"));
  EXPECT_EQ(rows("MATCH (x:B) WHERE x.f <> true RETURN count(*)"), json::parse("[[4]]"));
  EXPECT_EQ(rows("MATCH ()-[x:R]->() WHERE x.f = false RETURN count(x)"), json::parse("[[1]]"));
}

// Property maps of patterns inside expressions: pattern predicates, EXISTS
// and pattern comprehensions.
TEST_F(BooleanPropertyFilters, PatternsInsideExpressions) {
  const CaseTable cases = {
      {"MATCH (x:B) WHERE (x)<-[:R {f: true}]-(:Hub) RETURN x.name", R"([["t"]])"},
      {"MATCH (x:B) WHERE NOT (x)<-[:R {f: true}]-(:Hub) RETURN x.name ORDER BY x.name",
       R"([["absent"],["f"],["list"],["null"],["one"],["str"]])"},
      {"MATCH (h:Hub) WHERE EXISTS { (h)-[:R]->(:B {f: true}) } RETURN count(*)", "[[1]]"},
      {"MATCH (h:Hub) WHERE EXISTS { (h)-[:R]->(:B {f: $nul}) } RETURN count(*)", "[[0]]"},
      {"MATCH (h:Hub) RETURN [(h)-[:R]->(b:B {f: true}) | b.name]", R"([[["t"]]])"},
      {"MATCH (h:Hub) RETURN [(h)-[r:R {f: $f}]->() | r.name]", R"([[["f"]]])"},
      {"MATCH (h:Hub) RETURN [(h)-[:R]->(b:B {f: 1}) | b.name]", R"([[["one"]]])"},
      {"MATCH (h:Hub) RETURN [(h)-[r:R {f: [true]}]->() | r.name]", R"([[["list"]]])"},
  };
  // A list in the map of a pattern comprehension is refused for now.
  const Refusals refused = {{"MATCH (h:Hub) RETURN [(h)-[r:R {f: [true]}]->() | r.name]",
                             "Invalid query: pattern predicate property values must be scalar literals"}};
  for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    expect_table(cases, [&](const std::string& q) { return rows(q); }, RowOrder::AsWritten, refused);
  }
}

}  // namespace
}  // namespace capi_test
