// Statements the language refuses because they cannot mean what they say
// fail before anything runs, with a message that names what is wrong; the
// valid statements beside each (the same shape with a new name, an integer,
// a number) still run. Rows worked out by hand on a -> b.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class RefusedStatements : public WriteDb {
 protected:
  // (:P {name: 'a'})-[:T]->(:P {name: 'b'}).
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:T]->(:P {name: 'b'})"), "");
  }

  // The rows of a read, "ok" for a write that returns nothing, or the JSON
  // string "error: <message>".
  json outcome(const std::string& text, DalqQueryParams* params = nullptr) {
    if (text.find("RETURN") == std::string::npos) {
      const std::string e = run(text, params);
      return e.empty() ? json("ok") : json("error: " + message(e));
    }
    return rows(text, params);
  }

  // Every text fails with a message holding its fragment, and writes nothing.
  void expect_refused(const std::vector<std::pair<std::string, std::string>>& cases,
                      DalqQueryParams* params = nullptr) {
    const auto before = snapshot();
    for (const auto& [text, fragment] : cases) {
      SCOPED_TRACE(text);
      const json got = outcome(text, params);
      ASSERT_TRUE(got.is_string()) << got.dump();
      const std::string s = got.get<std::string>();
      EXPECT_EQ(s.rfind("error: ", 0), 0u) << s;
      EXPECT_NE(s.find(fragment), std::string::npos) << s;
    }
    EXPECT_EQ(snapshot(), before);
  }
};
DALQ_WRITE_SUITE(RefusedStatements);

// A path's name is new: bound before (by an earlier clause, an earlier
// pattern of the clause, or the path's own elements) it would stand for two
// things, and the reads kept one of them.
TEST_P(RefusedStatements, APathNameIsNew) {
  const std::string bound = "VariableAlreadyBound: 'p' is already bound, so it cannot name a path";
  expect_refused({
      {"MATCH (p)-->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH ()<-[p]-() MATCH p = ()-->() RETURN p", bound},
      {"MATCH ()-[p*]->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH (p)-->(), p = ()-->() RETURN p", bound},
      {"MATCH p = (p)-->() RETURN p", bound},
      {"MATCH p = ()-->(p) RETURN p", bound},
      {"MATCH p = ()-[p]->() RETURN p", bound},
      {"MATCH p = ()-[p*]->() RETURN p", bound},
      {"MATCH p = ()-->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH p = ()-->() OPTIONAL MATCH p = ()-->() RETURN p", bound},
      {"WITH 1 AS p MATCH p = ()-->() RETURN p", bound},
      {"WITH {x: []} AS p MATCH p = ()-->() RETURN p", bound},
      {"UNWIND [1] AS p MATCH p = ()-->() RETURN p", bound},
      {"MATCH (p:P {name: 'a'}) MERGE p = (:Q)-[:T]->(:Q)", bound},
      {"MATCH p = ()-->() CREATE p = (:Q)", "CREATE cannot bind path 'p': the variable is already bound"},
      {"CREATE p = (:Q)-[:T]->(:Q) CREATE p = (:Q)-[:T]->(:Q)", "already bound"},
  });
  const CaseTable valid = {
      {"MATCH p = (x)-->(y) RETURN length(p), x.name, y.name", R"([[1, "a", "b"]])"},
      {"MATCH (x)-->() MATCH p = (x)-->(y) RETURN length(p), y.name", R"([[1, "b"]])"},
      {"MATCH p = (x)-->(), q = (x) RETURN length(p) + length(q), x.name", R"([[1, "a"]])"},
      // Past a WITH that drops it the name is free again.
      {"MATCH p = ()-->() WITH length(p) AS l MATCH p = ()-->() RETURN l, length(p)", "[[1, 1]]"},
      {"MATCH p = ()-->() RETURN length(p) AS l UNION MATCH p = ()-->() RETURN length(p) AS l", "[[1]]"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
}

}  // namespace
}  // namespace capi_test
