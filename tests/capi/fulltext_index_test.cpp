// Full-text indexes through the C interface: creating and dropping them,
// the query procedures, every kind of write reaching the index, rollbacks,
// transactions, reopening with a missing, stale, foreign or damaged index
// directory, and a process killed between its commit and the index update.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScopedEnv;
using capi_test::ScratchPath;
using capi_test::table_rows_json;
using capi_test::take_err;

namespace {

class Fulltext : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (db_) dalq_close(db_);
  }

  void open() {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  // The open's error, or "" when it opened.
  std::string reopen() {
    if (db_) dalq_close(db_);
    db_ = nullptr;
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db_, &err) == DALQ_OK) return "";
    db_ = nullptr;
    return take_err(err);
  }

  // "" or the error of running the text.
  std::string run(const std::string& cypher) {
    char* err = nullptr;
    if (dalq_run(db_, cypher.c_str(), &err) == DALQ_OK) return "";
    return take_err(err);
  }
  void ok(const std::string& cypher) { ASSERT_EQ(run(cypher), "") << cypher; }

  // The rows of the one table of the text, or "error: ...".
  nlohmann::json rows(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  // The `name` of each node a query finds, best first.
  std::vector<std::string> found(const std::string& query, const std::string& index = "docs") {
    auto r = rows("CALL db.index.fulltext.queryNodes('" + index + "', '" + query + "') YIELD node RETURN node");
    std::vector<std::string> out;
    if (!r.is_array()) {
      out.push_back(r.dump());
      return out;
    }
    for (const auto& row : r) out.push_back(row[0]["properties"].value("name", std::string("?")));
    return out;
  }

  std::string dir_of(const std::string& index) {
    std::string hex;
    for (unsigned char c : index) hex += fmt_hex(c);
    return path_.str() + ".dalq-fts/" + hex;
  }
  static std::string fmt_hex(unsigned char c) {
    static const char* d = "0123456789abcdef";
    return {d[c >> 4], d[c & 15]};
  }

  ScratchPath path_{"fulltext"};
  DalqDatabase* db_ = nullptr;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(Fulltext, CreateQueryAndScores) {
  ok("CREATE (:Doc {name: 'a', title: 'red apple', body: 'fruit salad'}), (:Doc {name: 'b', title: 'green apple pie', "
     "body: 'apple apple apple'}), (:Doc {name: 'c', title: 'banana', body: 'yellow'}), (:Other {name: 'd', title: "
     "'apple'}), (:Doc {name: 'e', title: 42})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title, n.body]");
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), nlohmann::json::parse("[[5]]"));
  // Best first: b says apple four times.
  EXPECT_EQ(found("apple"), (Names{"b", "a"}));
  EXPECT_EQ(found("banana OR yellow"), (Names{"c"}));
  EXPECT_EQ(found("title:pie"), (Names{"b"}));
  EXPECT_EQ(found("body:banana"), Names{});
  EXPECT_EQ(found("\"apple pie\""), (Names{"b"}));
  EXPECT_EQ(found("nothing"), Names{});
  // Scores come with the entities, descending; SKIP, LIMIT and options.limit
  // cut the list.
  auto scored = rows("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node, score RETURN score");
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_GT(scored[0][0].get<double>(), scored[1][0].get<double>());
  EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node, score RETURN node.name AS n")
                .dump()
                .substr(0, 6),
            "\"error");  // only the entity and the score here
  EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node RETURN node SKIP 1 LIMIT 1").size(), 1u);
  EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('docs', 'apple', {limit: 1}) YIELD node RETURN node").size(), 1u);
  auto bare = rows("CALL db.index.fulltext.queryNodes('docs', 'apple')");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0][0]["properties"]["name"], "b");

  // A catalog row, ONLINE, and the directory named by the name's hex.
  RawDb raw(path_.str());
  EXPECT_EQ(raw.text_value("SELECT state || generation || labels_json || properties_json FROM "
                           "dalq_fulltext_index_catalog"),
            "ONLINE1[\"Doc\"][\"title\",\"body\"]");
  EXPECT_TRUE(std::filesystem::is_directory(dir_of("docs")));
}

TEST_F(Fulltext, RelationshipIndexAndWildcard) {
  ok("CREATE (a:P {name: 'a'})-[:REVIEWED {text: 'great movie'}]->(b:P {name: 'b'}), (a)-[:LIKES {text: 'great "
     "food'}]->(b), (a)-[:REVIEWED {note: 'great'}]->(b)");
  ok("CREATE FULLTEXT INDEX reviews FOR ()-[r:REVIEWED]-() ON EACH [r.text]");
  auto r = rows("CALL db.index.fulltext.queryRelationships('reviews', 'great') YIELD relationship, score RETURN "
                "relationship");
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0][0]["properties"]["text"], "great movie");
  // Every text property of every node, whatever its label.
  ok("CREATE FULLTEXT INDEX everything FOR (n:P) ON EACH [n.*]");
  EXPECT_EQ(found("a", "everything"), (Names{"a"}));
  // A new text property name rebuilds the wildcard index with its field.
  ok("MATCH (n:P {name: 'b'}) SET n.motto = 'carpe diem'");
  EXPECT_EQ(found("motto:diem", "everything"), (Names{"b"}));
  EXPECT_EQ(found("diem", "everything"), (Names{"b"}));
}

// Refusals name what is wrong and change nothing.
TEST_F(Fulltext, Refusals) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  ok("CREATE FULLTEXT INDEX rels FOR ()-[r:R]-() ON EACH [r.title]");
  struct Case {
    const char* cypher;
    const char* message;
  };
  const std::vector<Case> cases{
      {"CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]", "fulltext index 'docs' already exists"},
      {"CALL db.index.fulltext.queryNodes('nope', 'x')", "fulltext index 'nope' does not exist"},
      {"CALL db.index.fulltext.queryRelationships('docs', 'x')",
       "fulltext index 'docs' indexes nodes, but this query expects a relationship index"},
      {"CALL db.index.fulltext.queryNodes('rels', 'x')",
       "fulltext index 'rels' indexes relationships, but this query expects a node index"},
      {"CALL db.index.fulltext.queryNodes('docs', 'apple AND')", "parse fulltext query: "},
      {"CALL db.index.fulltext.queryNodes(1, 'x')",
       "db.index.fulltext.queryNodes fulltext index name must be a string literal or bound string parameter"},
      {"CALL db.index.fulltext.queryNodes('docs', 2)",
       "db.index.fulltext.queryNodes fulltext query must be a string literal or bound string parameter"},
      {"CALL db.index.fulltext.queryNodes('docs', 'x', {limit: 'a'})",
       "db.index.fulltext.queryNodes options.limit must be a non-negative integer literal"},
      {"CALL db.index.fulltext.queryNodes('docs', 'x') YIELD node RETURN node ORDER BY node",
       "db.index.fulltext.queryNodes RETURN currently does not support DISTINCT or ORDER BY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cypher);
    const std::string err = run(c.cypher);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // Nothing changed: one row each, the query still answers.
  RawDb raw(path_.str());
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_index_catalog"), 2);
  EXPECT_EQ(found("apple"), Names{"a"});
  // The keep-existing form changes nothing.
  ok("CREATE FULLTEXT INDEX docs IF NOT EXISTS FOR (n:Doc) ON EACH [n.body]");
  EXPECT_EQ(raw.text_value("SELECT properties_json FROM dalq_fulltext_index_catalog WHERE index_name = 'docs'"),
            "[\"title\"]");
}

TEST(FulltextMemory, InMemoryDatabasesKeepNoFullTextIndex) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(":memory:", &db, &err), DALQ_OK);
  EXPECT_EQ(dalq_run(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]", &err), DALQ_EERR);
  EXPECT_NE(take_err(err).find("CREATE FULLTEXT INDEX requires a file-backed database; in-memory databases cannot "
                               "keep a full-text sidecar"),
            std::string::npos);
  EXPECT_EQ(dalq_run(db, "CALL db.index.fulltext.queryNodes('docs', 'x')", &err), DALQ_EERR);
  EXPECT_NE(take_err(err).find("db.index.fulltext.queryNodes requires a file-backed database with a full-text sidecar"),
            std::string::npos);
  dalq_close(db);
}

TEST_F(Fulltext, DropRemovesRowAndDirectory) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  ASSERT_TRUE(std::filesystem::is_directory(dir_of("docs")));
  ok("DROP INDEX docs");
  RawDb raw(path_.str());
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_index_catalog"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_of("docs")));
  EXPECT_NE(run("CALL db.index.fulltext.queryNodes('docs', 'apple')").find("does not exist"), std::string::npos);
  // Writes after the last index is gone carry no tracking and queue nothing.
  ok("CREATE (:Doc {name: 'b', title: 'apple'})");
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 0);
  ok("DROP INDEX docs IF EXISTS");
}
