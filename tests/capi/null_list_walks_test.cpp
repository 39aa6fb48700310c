// all(), any(), none(), single() and list comprehensions over a list that is
// null (a property a node lacks, an unwound null) are null, as when they are
// returned: as filters of MATCH and OPTIONAL MATCH the row is dropped (the
// optional part missing), and a comprehension written as a property value
// writes nothing. Ann has tags ['a', 'b'], Dee the empty list, Bob none.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class NullListWalks : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:P {name: 'Ann', tags: ['a', 'b']})-[:W]->(:C {name: 'x'}), "
                  "(:P {name: 'Dee', tags: []})-[:W]->(:C {name: 'y'}), (:P {name: 'Bob'})-[:W]->(:C {name: 'z'})"),
              "");
  }
};
DALQ_WRITE_SUITE(NullListWalks);

TEST_P(NullListWalks, QuantifiersFilterNothingIn) {
  const std::string m = "MATCH (n:P) ";
  const std::string names = " RETURN n.name ORDER BY n.name";
  const CaseTable cases = {
      {m + "WHERE all(t IN n.tags WHERE t = 'z')" + names, R"([["Dee"]])"},
      {m + "WHERE none(t IN n.tags WHERE t = 'z')" + names, R"([["Ann"],["Dee"]])"},
      {m + "WHERE NOT any(t IN n.tags WHERE t = 'z')" + names, R"([["Ann"],["Dee"]])"},
      {m + "WHERE any(t IN n.tags WHERE t = 'b')" + names, R"([["Ann"]])"},
      {m + "WHERE single(t IN n.tags WHERE t = 'a') OR n.name = 'Bob'" + names, R"([["Ann"],["Bob"]])"},
      {m + "WHERE all(t IN n.tags WHERE t = 'z') IS NULL" + names, R"([["Bob"]])"},
      {m + "WHERE all(t IN n.tags WHERE any(u IN n.tags WHERE u = t))" + names, R"([["Ann"],["Dee"]])"},
      {m + "WHERE none(t IN [x IN n.tags | x + '!'] WHERE t = 'a!')" + names, R"([["Dee"]])"},
      {"UNWIND [null, [], ['z']] AS l MATCH (n:P {name: 'Ann'}) WHERE all(t IN l WHERE t = 'z') RETURN l",
       R"([[[]],[["z"]]])"},
      {m + "OPTIONAL MATCH (n)-[:W]->(c) WHERE all(t IN n.tags WHERE t <> 'z') RETURN n.name, c.name ORDER BY n.name",
       R"([["Ann","x"],["Bob",null],["Dee","y"]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  // The same filter before a write.
  EXPECT_EQ(run(m + "WHERE all(t IN n.tags WHERE t = 'z') SET n.hit = true"), "");
  EXPECT_EQ(rows("MATCH (n:P) WHERE n.hit RETURN n.name"), json::parse(R"([["Dee"]])"));
}

TEST_P(NullListWalks, ComprehensionsAreNull) {
  const std::string m = "MATCH (n:P) ";
  const CaseTable cases = {
      {m + "WHERE [x IN n.tags | x] IS NULL RETURN n.name", R"([["Bob"]])"},
      {m + "WHERE size([x IN n.tags WHERE x > 'a']) = 0 RETURN n.name", R"([["Dee"]])"},
      {m + "WHERE size([x IN n.tags WHERE x > 'a']) IS NULL RETURN n.name", R"([["Bob"]])"},
      {m + "RETURN n.name, [x IN n.tags | x + '!'] ORDER BY n.name", R"([["Ann",["a!","b!"]],["Bob",null],["Dee",[]]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  // Written: nothing for Bob, the lists for the others.
  EXPECT_EQ(run(m + "SET n.up = [x IN n.tags | x + '!'], n.count = size([x IN n.tags | x])"), "");
  EXPECT_EQ(rows(m + "RETURN n.name, n.up, n.count, keys(n) ORDER BY n.name"),
            json::parse(R"([["Ann",["a!","b!"],2,["count","name","tags","up"]],["Bob",null,null,["name"]],)"
                        R"(["Dee",[],0,["count","name","tags","up"]]])"));
  EXPECT_EQ(run(m + "CREATE (:Copy {of: n.name, tags: [x IN n.tags | x]})"), "");
  EXPECT_EQ(rows("MATCH (c:Copy) RETURN c.of, c.tags ORDER BY c.of"),
            json::parse(R"([["Ann",["a","b"]],["Bob",null],["Dee",[]]])"));
}

}  // namespace
}  // namespace capi_test
