// A full-text procedure statement whose query text is a parameter is
// compiled once and run again with each call's text: a new text is no new
// compilation, and the results table the search fills is no change that
// drops the kept program. A write, or an index dropped and made again,
// compiles the statement once more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/database.h"
#include "core/stream.h"
#include "core_fixtures.h"

using namespace dalq;

namespace {

// The first column of every row, in the order given, or the error.
std::vector<std::string> names(Database& db, const std::string& text, const std::string& q) {
  ExecOptions o;
  EXPECT_TRUE(o.params.set("q", q).ok());
  std::vector<std::string> out;
  for (const auto& r : core_test::statement_rows(db, text, o)) out.push_back(r.at(0));
  return out;
}

}  // namespace

TEST(KeptFulltextQuery, OneCompilationServesEveryQueryText) {
  ::unsetenv("DALQ_PROGRAM_CACHE");
  const core_test::ScratchDb scratch("kept_fulltext");
  {
    auto opened = open_database(scratch.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    Database& db = *opened.value();
    const ExecOptions none;
    ASSERT_TRUE(run_query(db,
                          "CREATE (:Doc {name: 'a', title: 'red apple'}), (:Doc {name: 'b', title: 'apple pie'}),"
                          " (:Doc {name: 'c', title: 'banana'})",
                          none)
                    .ok());
    ASSERT_TRUE(run_query(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]", none).ok());
    const std::string by_name =
        "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node, score RETURN node, score LIMIT 5";
    struct Call {
      std::string q;
      std::vector<std::string> want;
    };
    const std::vector<Call> calls = {
        {"banana", {"c"}}, {"pie", {"b"}}, {"red OR banana", {"c", "a"}}, {"nothing", {}}, {"banana", {"c"}}};
    const auto counted = [&](const std::vector<Call>& list) {
      const size_t before = program_cache_hits(db);
      for (const Call& c : list) {
        const std::vector<std::string> got = names(db, by_name, c.q);
        std::vector<std::string> found;
        for (const std::string& node : got) {
          const size_t at = node.find("\"name\":\"");
          found.push_back(at == std::string::npos ? node : node.substr(at + 8, 1));
        }
        EXPECT_EQ(found, c.want) << c.q;
      }
      return program_cache_hits(db) - before;
    };
    // Compiled by the first call only.
    EXPECT_EQ(counted(calls), calls.size() - 1);
    EXPECT_EQ(counted(calls), calls.size());
    // A write: compiled once again, then kept.
    ASSERT_TRUE(run_query(db, "CREATE (:Doc {name: 'd', title: 'banana split'})", none).ok());
    EXPECT_EQ(counted({{"split", {"d"}}, {"pie", {"b"}}}), 1u);
    // The index dropped and made again over another property.
    ASSERT_TRUE(run_query(db, "DROP INDEX docs", none).ok());
    ASSERT_TRUE(run_query(db, "MATCH (n:Doc {name: 'a'}) SET n.body = 'split'", none).ok());
    ASSERT_TRUE(run_query(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]", none).ok());
    EXPECT_EQ(counted({{"split", {"a"}}, {"pie", {}}}), 1u);
  }
}
