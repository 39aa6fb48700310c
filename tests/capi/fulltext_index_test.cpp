// Full-text indexes through the C interface: creating and dropping them,
// the query procedures, every kind of write reaching the index, rollbacks,
// transactions, reopening with a missing, stale, foreign or damaged index
// directory, and a process killed between its commit and the index update.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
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
    std::string quoted;
    for (char c : query) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    auto r = rows("CALL db.index.fulltext.queryNodes('" + index + "', '" + quoted + "') YIELD node RETURN node");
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
  // Properties of the entity, in the hits' order.
  EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node, score RETURN node.name AS n"),
            nlohmann::json::parse(R"([["b"], ["a"]])"));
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

// What docs/indexes.md says of a query: at most 1,000 hits unless a limit
// is given, and how texts and queries are split into terms.
TEST_F(Fulltext, HitCountsAndTerms) {
  ok("UNWIND range(1, 1200) AS i CREATE (:Doc {name: toString(i), title: 'apple'})");
  ok("CREATE (:Doc {name: 'run', title: 'running'}), (:Doc {name: 'uber', title: '\u00fcber alles'}), "
     "(:Doc {name: 'dont', title: \"don't O'Brien's\"}), (:Doc {name: 'mail', title: 'send an e-mail'}), "
     "(:Doc {name: 'case', title: 'MiXeD Case'}), (:Doc {name: 'code', title: 'call config_get then foo.bar'}), "
     "(:Doc {name: 'curly', title: 'won\u2019t stop'}), (:Doc {name: 'pi', title: 'pi is 3.14'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  const auto count = [&](const std::string& tail) {
    return rows("CALL db.index.fulltext.queryNodes('docs', 'apple'" + tail);
  };
  EXPECT_EQ(count(")").size(), 1000u);
  EXPECT_EQ(count(") YIELD node RETURN node").size(), 1000u);
  EXPECT_EQ(count(", {limit: 5000})").size(), 1200u);
  // A LIMIT on the RETURN of the call sets how many are looked for too.
  EXPECT_EQ(count(") YIELD node RETURN node LIMIT 5000").size(), 1200u);
  EXPECT_EQ(count(") YIELD node RETURN node SKIP 1100 LIMIT 50").size(), 50u);
  EXPECT_EQ(count(", {limit: 10}) YIELD node RETURN node LIMIT 5000").size(), 10u);

  const std::pair<const char*, Names> terms[] = {
      {"running", Names{"run"}},      {"run", Names{}},           {"runs", Names{}},
      {"\u00fcber", Names{"uber"}},  {"uber", Names{}},          {"\"don't\"", Names{"dont"}},
      {"\"o'brien's\"", Names{"dont"}}, {"dont", Names{}},      {"brien", Names{}},
      {"\"e mail\"", Names{"mail"}}, {"e-mail", Names{"mail"}}, {"email", Names{}},
      {"mixed", Names{"case"}},       {"CASE", Names{"case"}},
      // An underscore joins, a period between letters splits, one between digits joins.
      {"config_get", Names{"code"}},  {"config", Names{}},        {"get", Names{}},
      {"config*", Names{"code"}},     {"bar", Names{"code"}},     {"3.14", Names{"pi"}},
      {"3", Names{}},
      // A typographic apostrophe is an apostrophe, in texts and in queries.
      {"\"won't\"", Names{"curly"}},  {"\"won\u2019t\"", Names{"curly"}}, {"\"don\u2019t\"", Names{"dont"}},
      {"wont", Names{}},
  };
  for (const auto& [query, want] : terms) {
    std::string q = query;
    EXPECT_EQ(found(q), want) << q;
  }
}

// Hits sorted by something else than the score, which nothing reads, come
// from a search that weighs none of them; where the score or the hits' own
// order is seen (the score read or sorted by, no ORDER BY, the call's own
// limit) they are ranked. By hand: the search ranks c (apple twice in two
// words) over b (once in one) over a (once in four); ids run a, c, b.
TEST_F(Fulltext, HitsSortedByAPropertyAndHitsInRankOrder) {
  ok("CREATE (:Doc {name: 'a', n: 3, kind: 'x', title: 'apple pie crust dough'})");
  ok("CREATE (:Doc {name: 'c', n: 1, kind: 'y', title: 'apple apple'})");
  ok("CREATE (:Doc {name: 'b', n: 2, kind: 'x', title: 'apple'})");
  ok("CREATE (:Doc {name: 'd', n: 4, kind: 'x', title: 'banana'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  const std::string ft = "CALL db.index.fulltext.queryNodes('docs', 'apple'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Sorted by a property, the score unread.
      {ft + ") YIELD node WITH node RETURN node.name ORDER BY node.name", R"([["a"],["b"],["c"]])"},
      {ft + ") YIELD node RETURN node.name AS x ORDER BY x DESC", R"([["c"],["b"],["a"]])"},
      {ft + ") YIELD node RETURN node.name ORDER BY node.n SKIP 1 LIMIT 1", R"([["b"]])"},
      {ft + ") YIELD node RETURN node.kind AS k, node.name ORDER BY k DESC, node.name", R"([["y","c"],["x","a"],["x","b"]])"},
      {ft + ") YIELD node RETURN node.kind AS k ORDER BY k", R"([["x"],["x"],["y"]])"},
      {ft + ", {limit: 5}) YIELD node WITH node RETURN node.name ORDER BY node.name DESC", R"([["c"],["b"],["a"]])"},
      {"CALL db.index.fulltext.queryNodes('docs', 'nothing') YIELD node RETURN node.name ORDER BY node.name", "[]"},
      {"CALL db.index.fulltext.queryNodes('docs', 'pie OR banana') YIELD node RETURN node.name ORDER BY node.name",
       R"([["a"],["d"]])"},
      {"CALL db.index.fulltext.queryNodes('docs', 'title:apple') YIELD node RETURN node.name ORDER BY node.name DESC",
       R"([["c"],["b"],["a"]])"},
      // The hits' own order.
      {ft + ") YIELD node RETURN node.name", R"([["c"],["b"],["a"]])"},
      {ft + ") YIELD node WITH node RETURN node.name LIMIT 2", R"([["c"],["b"]])"},
      {ft + ") YIELD node RETURN node.name SKIP 2", R"([["a"]])"},
      // The score read or sorted by.
      {ft + ") YIELD node, score RETURN node.name ORDER BY score", R"([["a"],["b"],["c"]])"},
      {ft + ") YIELD node, score WITH node, score RETURN node.name, score > 0 AS s ORDER BY node.name",
       R"([["a",true],["b",true],["c",true]])"},
      {ft + ") YIELD node, score RETURN node.kind AS k, node.name ORDER BY k, score DESC", R"([["x","b"],["x","a"],["y","c"]])"},
      // The call's own limit keeps the best hits, then sorted.
      {ft + ", {limit: 2}) YIELD node RETURN node.name ORDER BY node.name", R"([["b"],["c"]])"},
      {ft + ", {limit: 1}) YIELD node WITH node RETURN node.name ORDER BY node.n DESC", R"([["c"]])"},
  };
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const auto& [cypher, expected] : cases) EXPECT_EQ(rows(cypher).dump(), expected) << cypher << " fast " << fast;
  }
  // The scores of hits sorted by a property are their weights, as read in
  // the hits' own order.
  const auto ranked = rows(ft + ") YIELD node, score RETURN node.name, score");
  const auto sorted = rows(ft + ") YIELD node, score RETURN node.name, score ORDER BY node.name DESC");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(sorted, ranked);
  EXPECT_GT(ranked[0][1].get<double>(), ranked[1][1].get<double>());
  EXPECT_GT(ranked[1][1].get<double>(), ranked[2][1].get<double>());

  // More hits than a call looks for (1,000): the best of them are kept
  // before the sort. The first document holds the word among seven others
  // and is the worst hit, never among the sorted ones; every other weighs
  // the same.
  ok("CREATE (:Big {n: 0, title: 'apple and seven other words said here'})");
  ok("UNWIND range(1, 1000) AS i CREATE (:Big {n: i, title: 'apple'})");
  ok("CREATE FULLTEXT INDEX bigs FOR (n:Big) ON EACH [n.title]");
  const std::string big = "CALL db.index.fulltext.queryNodes('bigs', 'apple') YIELD node WITH node RETURN node.n";
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    EXPECT_EQ(rows(big + " ORDER BY node.n LIMIT 3").dump(), "[[1],[2],[3]]") << fast;
    EXPECT_EQ(rows(big + " AS n ORDER BY n DESC LIMIT 2").dump(), "[[1000],[999]]") << fast;
    EXPECT_EQ(rows(big + " ORDER BY node.n").size(), 1000u) << fast;
  }
  // One more that weighs the same: 1,002 hits, of the 1,001 equal ones
  // the 1,000 of the lowest ids kept.
  ok("CREATE (:Big {n: 1001, title: 'apple'})");
  EXPECT_EQ(rows(big + " ORDER BY node.n DESC LIMIT 1").dump(), "[[1000]]");
  EXPECT_EQ(rows(big + " ORDER BY node.n LIMIT 1").dump(), "[[1]]");
  // As many hits as the call looks for: every hit, the worst too.
  ok("MATCH (n:Big) WHERE n.n >= 1000 DETACH DELETE n");
  EXPECT_EQ(rows(big + " ORDER BY node.n LIMIT 2").dump(), "[[0],[1]]");
  EXPECT_EQ(rows(big + " ORDER BY node.n").size(), 1000u);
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
    // A refusal of the statement begins "Invalid query: "; one met while it
    // runs stands as it is: no parameter is involved in either.
    EXPECT_TRUE(err.rfind(c.message, 0) == 0 || err.rfind(std::string("Invalid query: ") + c.message, 0) == 0) << err;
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

// Every kind of write reaches the index by the next query, with the small
// write fast paths on and off.
TEST_F(Fulltext, EveryWriteIsVisibleToTheNextQuery) {
  struct Case {
    const char* write;
    Names apple;  // what 'apple' finds afterwards
  };
  // Before each case: a (apple), b (apple pie), c (banana, unlabelled
  // for the index: Other).
  const std::vector<Case> cases{
      {"CREATE (:Doc {name: 'n', title: 'apple'})", {"a", "n", "b"}},
      {"CREATE (:Doc {name: 'n', title: 'x'}), (:Doc {name: 'm', title: 'apple'})", {"a", "m", "b"}},
      {"MATCH (n:Doc {name: 'a'}) SET n.title = 'cherry'", {"b"}},
      {"MATCH (n:Doc {name: 'a'}) SET n.title = 7", {"b"}},
      {"MATCH (n:Doc {name: 'a'}) SET n.title = ''", {"b"}},
      {"MATCH (n:Doc {name: 'a'}) REMOVE n.title", {"b"}},
      {"MATCH (n:Doc {name: 'a'}) REMOVE n:Doc", {"b"}},
      {"MATCH (n:Other {name: 'c'}) SET n:Doc, n.title = 'apple'", {"a", "c", "b"}},
      {"MATCH (n:Doc {name: 'a'}) SET n += {title: 'pear'}", {"b"}},
      {"MATCH (n:Doc {name: 'a'}) DELETE n", {"b"}},
      {"MATCH (n:Doc {name: 'b'}) DETACH DELETE n", {"a"}},
      {"MATCH (n:Doc) DETACH DELETE n", {}},
      {"MATCH (n:Doc) WHERE n.name IN ['a', 'b'] DETACH DELETE n", {}},
      {"MATCH (n) SET n.title = null", {}},
      {"MATCH (n) DETACH DELETE n", {}},
      {"MERGE (n:Doc {name: 'q'}) ON CREATE SET n.title = 'apple'", {"a", "q", "b"}},
      {"MERGE (n:Doc {name: 'a'}) ON MATCH SET n.title = 'plum'", {"b"}},
      {"UNWIND ['apple', 'apple apple'] AS t CREATE (:Doc {name: t, title: t})", {"apple apple", "a", "apple", "b"}},
      {"UNWIND [{name: 'u', title: 'apple'}] AS row CREATE (n:Doc) SET n = row", {"a", "u", "b"}},
  };
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("DALQ_SMALL_WRITE_FAST_PATH", fast);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.write) + " fast path " + fast);
      ok("MATCH (n) DETACH DELETE n");
      ok("CREATE (:Doc {name: 'a', title: 'apple'}), (:Doc {name: 'b', title: 'apple pie'}), (:Other {name: 'c', "
         "title: 'banana'})");
      if (run("CALL db.index.fulltext.queryNodes('docs', 'x')").find("does not exist") != std::string::npos)
        ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
      ASSERT_EQ(found("apple"), (Names{"a", "b"}));
      ok(c.write);
      EXPECT_EQ(found("apple"), c.apple);
      // The same write repeated (kept programs run the second time).
      RawDb raw(path_.str());
      EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 0);
      EXPECT_EQ(raw.int_value("SELECT count(*) FROM sqlite_temp_master"), 0);
    }
  }
  // Parameter rows through the bulk batches.
  ok("MATCH (n) DETACH DELETE n");
  DalqQueryParams* params = dalq_query_params_new();
  char* err = nullptr;
  const char* rows_json = R"([{"name": "p1", "title": "apple tart"}, {"name": "p2", "title": "kiwi"}])";
  const std::string rows_name = "rows";
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>(rows_name.data()), rows_name.size(),
                                       reinterpret_cast<const uint8_t*>(rows_json), std::strlen(rows_json), &err),
            DALQ_OK)
      << take_err(err);
  DalqExecOptions opts{};
  opts.params = params;
  ASSERT_EQ(dalq_run_with_options(db_, "UNWIND $rows AS r CREATE (:Doc {name: r.name, title: r.title})", &opts, &err),
            DALQ_OK)
      << take_err(err);
  dalq_query_params_free(params);
  EXPECT_EQ(found("apple"), Names{"p1"});
  EXPECT_EQ(found("kiwi"), Names{"p2"});
}

// A statement or transaction that rolls back leaves nothing in the index;
// a host transaction's writes reach it at its commit.
TEST_F(Fulltext, RollbacksAndHostTransactions) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  EXPECT_NE(run("CREATE (n:Doc {name: 'z', title: 'zebra'}) WITH n RETURN 1 / 0"), "");
  EXPECT_EQ(found("zebra"), Names{});

  char* err = nullptr;
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'z', title: 'zebra'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK);
  EXPECT_EQ(found("zebra"), Names{});

  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'z', title: 'zebra'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (n:Doc {name: 'a'}) SET n.title = 'zebra crossing'", &err), DALQ_OK);
  // Inside the transaction the queue holds the ids; the index is as last applied.
  {
    DalqTxExecStream* s = nullptr;
    ASSERT_EQ(dalq_tx_exec_start(tx, "CALL db.index.fulltext.queryNodes('docs', 'zebra OR apple') YIELD node "
                                     "RETURN node",
                                 &s, &err),
              DALQ_OK)
        << take_err(err);
    DalqResultTable* t = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_stream_tx_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
    ASSERT_TRUE(has);
    auto r = table_rows_json(t);
    ASSERT_EQ(r.size(), 1u) << r.dump();
    EXPECT_EQ(r[0][0]["properties"]["name"], "a");
    dalq_exec_tx_close(s);
  }
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(found("zebra"), (Names{"z", "a"}));
  EXPECT_EQ(found("apple"), Names{});
  RawDb raw(path_.str());
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 0);
}

// A script that creates an index and writes after it: the later write is
// compiled before the index exists and still reaches it.
TEST_F(Fulltext, WriteAfterCreateInOneScript) {
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]; CREATE (:Doc {name: 'a', title: 'apple'})");
  EXPECT_EQ(found("apple"), Names{"a"});
}

// Reopening mends what it finds: a missing directory, a damaged one, one
// whose last commit the catalog does not know; an outside owner's root
// (identity markers) is left alone and served only when ready.
TEST_F(Fulltext, ReopenRebuildsWhatItCannotUse) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  const std::string dir = dir_of("docs");

  std::filesystem::remove_all(dir);
  ASSERT_EQ(reopen(), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(found("apple"), Names{"a"});

  // Damaged: every file of the directory overwritten with junk.
  dalq_close(db_);
  db_ = nullptr;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ofstream out(f.path(), std::ios::binary | std::ios::trunc);
    out << "not an index";
  }
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(found("apple"), Names{"a"});

  // Stale: the catalog moved on while an older copy of the directory came
  // back (a backup restored beside a newer database file).
  dalq_close(db_);
  db_ = nullptr;
  std::filesystem::copy(dir, dir + ".old", std::filesystem::copy_options::recursive);
  ASSERT_EQ(reopen(), "");
  ok("MATCH (n:Doc) SET n.title = 'cherry'");
  dalq_close(db_);
  db_ = nullptr;
  std::filesystem::remove_all(dir);
  std::filesystem::rename(dir + ".old", dir);
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(found("apple"), Names{});
  EXPECT_EQ(found("cherry"), Names{"a"});

  // An outside owner: nothing is rebuilt, and queries wait for the ready marker.
  dalq_close(db_);
  db_ = nullptr;
  const std::string root = path_.str() + ".dalq-fts";
  std::filesystem::remove_all(dir);
  { std::ofstream(root + "/.dalq-required-identity") << "v1"; }
  ASSERT_EQ(reopen(), "");
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(run("CALL db.index.fulltext.queryNodes('docs', 'cherry')")
                .find("fulltext index 'docs' is unavailable while its local sidecar is being reconciled; required "
                      "identity is 'v1', ready identity is absent"),
            std::string::npos);
  { std::ofstream(root + "/.dalq-ready-identity") << "v1"; }
  EXPECT_NE(run("CALL db.index.fulltext.queryNodes('docs', 'cherry')")
                .find("fulltext index 'docs' is unavailable because its local sidecar is invalid; reconciliation is "
                      "required: open index: "),
            std::string::npos);
  std::filesystem::remove(root + "/.dalq-required-identity");
  std::filesystem::remove(root + "/.dalq-ready-identity");
  // Without the markers the query mends the directory itself.
  EXPECT_EQ(found("cherry"), Names{"a"});
}

// Two databases with an index of the same name and generation over
// different texts. A database file copied over the other, whose sidecars
// stay (a backup restored in place), answers from its own texts, through a
// write and a reopen; a copy of the file together with its sidecars is the
// same database, and its index is kept as it is.
TEST_F(Fulltext, AFileCopiedOverAnotherAnswersFromItsOwnTexts) {
  ScratchPath other_path("fulltext_other");
  const auto build = [&](const std::string& path, const std::vector<std::string>& words) {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
    for (const std::string& w : words)
      ASSERT_EQ(dalq_run(db, ("CREATE (:Doc {name: '" + w + "', title: '" + w + " pie'})").c_str(), &err), DALQ_OK)
          << take_err(err);
    ASSERT_EQ(dalq_run(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]", &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(db, "MATCH (n:Doc) SET n.title = n.title + ' crust'", &err), DALQ_OK) << take_err(err);
    dalq_close(db);
  };
  ok("CREATE (:Doc {name: 'apple', title: 'apple pie'}), (:Doc {name: 'plum', title: 'plum pie'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  ok("MATCH (n:Doc) SET n.title = n.title + ' crust'");
  dalq_close(db_);
  db_ = nullptr;
  build(other_path.str(), {"banana", "cherry"});
  const auto generation = [](const std::string& path) {
    return RawDb(path).int_value("SELECT generation FROM dalq_fulltext_index_catalog WHERE index_name = 'docs'");
  };
  ASSERT_EQ(generation(other_path.str()), generation(path_.str()));
  const auto sorted = [](Names names) {
    std::sort(names.begin(), names.end());
    return names;
  };

  std::filesystem::copy_file(other_path.str(), path_.str(), std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(sorted(found("pie")), (Names{"banana", "cherry"}));
  EXPECT_EQ(found("apple"), Names{});
  EXPECT_EQ(found("cherry"), Names{"cherry"});
  ok("CREATE (:Doc {name: 'damson', title: 'damson pie'})");
  EXPECT_EQ(found("apple OR damson"), Names{"damson"});
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(sorted(found("pie")), (Names{"banana", "cherry", "damson"}));
  EXPECT_EQ(found("apple OR plum"), Names{});

  // The file and its sidecars copied together: kept, nothing rebuilt.
  dalq_close(db_);
  db_ = nullptr;
  const int64_t kept = generation(path_.str());
  std::filesystem::copy_file(path_.str(), other_path.str(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(other_path.str() + ".dalq-fts");
  std::filesystem::copy(path_.str() + ".dalq-fts", other_path.str() + ".dalq-fts",
                        std::filesystem::copy_options::recursive);
  DalqDatabase* copy = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(other_path.c_str(), &copy, &err), DALQ_OK) << take_err(err);
  dalq_close(copy);
  EXPECT_EQ(generation(other_path.str()), kept);
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(generation(path_.str()), kept);
}

// An index committed before stamps were kept (a catalog without their
// column) is rebuilt once, at the first open that records its stamp, and
// kept from then on.
TEST_F(Fulltext, AnIndexFromBeforeStampsIsRebuiltOnce) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  dalq_close(db_);
  db_ = nullptr;
  const auto generation = [&] {
    return RawDb(path_.str()).int_value("SELECT generation FROM dalq_fulltext_index_catalog");
  };
  ASSERT_EQ(RawDb(path_.str()).exec("ALTER TABLE dalq_fulltext_index_catalog DROP COLUMN sidecar_stamp"), "");
  const int64_t before = generation();
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(found("apple"), Names{"a"});
  EXPECT_EQ(generation(), before + 1);
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(generation(), before + 1);
  ok("CREATE (:Doc {name: 'b', title: 'apple tart'})");
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(generation(), before + 2);
  const Names apples = found("apple");
  EXPECT_EQ(std::set<std::string>(apples.begin(), apples.end()), (std::set<std::string>{"a", "b"}));
}

// A process killed after its write committed and before the index took it:
// the queue outlives it, and the next open replays it.
TEST_F(Fulltext, CommittedWritesSurviveAKilledProcess) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  dalq_close(db_);
  db_ = nullptr;
  // The index's write lock held elsewhere keeps the child's update from
  // reaching the index after its commit.
  const std::string lock_path = dir_of("docs") + "/flintlock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db, &err) != DALQ_OK) ::_exit(2);
    // Committed, and reported so; the index update after it waits for the lock.
    const int rc = dalq_run(db, "CREATE (:Doc {name: 'k', title: 'kiwi'})", &err);
    ::_exit(rc == DALQ_OK ? 0 : 3);
    (void)::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's committed write should have reported success";
  {
    RawDb raw(path_.str());
    EXPECT_EQ(raw.int_value("SELECT count(*) FROM node"), 2);
    EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 1);
  }
  // And once more, killed outright right after the commit.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db, &err) != DALQ_OK) ::_exit(2);
    (void)dalq_run(db, "CREATE (:Doc {name: 'l', title: 'lime'})", &err);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(fd);
  ASSERT_EQ(reopen(), "");
  EXPECT_EQ(found("kiwi"), Names{"k"});
  EXPECT_EQ(found("lime"), Names{"l"});
  EXPECT_EQ(found("apple"), Names{"a"});
  RawDb raw(path_.str());
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 0);
}

// A host transaction whose index update cannot run after its COMMIT (the
// index's write lock is held elsewhere): the commit holds and
// dalq_tx_commit reports success; the index's catalog row says why it
// lags, and the queue keeps the change for the next write.
TEST_F(Fulltext, ACommitSucceedsWhenTheIndexUpdateMustWait) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  const std::string lock_path = dir_of("docs") + "/flintlock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'k', title: 'kiwi'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  {
    RawDb raw(path_.str());
    EXPECT_EQ(raw.int_value("SELECT count(*) FROM node"), 2);
    EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 1);
    EXPECT_EQ(raw.text_value("SELECT state FROM dalq_fulltext_index_catalog"), "ONLINE");
    const std::string why = raw.text_value("SELECT failure_message FROM dalq_fulltext_index_catalog");
    EXPECT_NE(why.find("open index writer: DatabaseLockError"), std::string::npos) << why;
  }
  ::close(fd);
  // A commit whose update succeeds reports nothing, and applies the queue.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'l', title: 'lime'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(found("kiwi"), Names{"k"});
  EXPECT_EQ(found("lime"), Names{"l"});
  RawDb raw(path_.str());
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_dirty"), 0);
  EXPECT_EQ(raw.int_value("SELECT failure_message IS NULL FROM dalq_fulltext_index_catalog"), 1);
}

// A definition no index can be built from (here an analyzer this system
// does not have, as a file written elsewhere may hold) fails neither the
// open nor the writes: it is marked FAILED, its queries say why, and it can
// be dropped.
TEST_F(Fulltext, AnInvalidDefinitionBlocksNothing) {
  ok("CREATE (:Doc {name: 'a', title: 'apple'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("INSERT INTO dalq_fulltext_index_catalog(index_name, entity_kind, labels_json, "
                       "properties_json, analyzer, state) VALUES ('odd', 'NODE', '[]', '[\"title\"]', 'simple', "
                       "'ONLINE')"),
              "");
  }
  ASSERT_EQ(reopen(), "");
  ok("CREATE (:Doc {name: 'b', title: 'apple'})");
  const Names apples = found("apple");
  EXPECT_EQ(std::set<std::string>(apples.begin(), apples.end()), (std::set<std::string>{"a", "b"}));
  EXPECT_NE(run("CALL db.index.fulltext.queryNodes('odd', 'apple')")
                .find("unsupported fulltext analyzer 'simple'; supported analyzer is 'standard'"),
            std::string::npos);
  RawDb raw(path_.str());
  EXPECT_EQ(raw.text_value("SELECT state FROM dalq_fulltext_index_catalog WHERE index_name = 'odd'"), "FAILED");
  ok("DROP INDEX odd");
  EXPECT_EQ(raw.int_value("SELECT count(*) FROM dalq_fulltext_index_catalog"), 1);
}

// A connection keeps the index it opened for its queries and its results
// table between calls: every write, rebuild, drop and re-create, by this
// connection or another one, is still seen by the next query, and a result
// not yet read keeps its own hits when later queries run.
TEST_F(Fulltext, KeptReadersFollowEveryChange) {
  ok("CREATE (:Doc {name: 'a', title: 'red apple', body: 'fruit salad'}), (:Doc {name: 'b', title: 'apple pie', "
     "body: 'apple apple'}), (:Doc {name: 'c', title: 'banana', body: 'yellow'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title, n.body]");
  EXPECT_EQ(found("apple"), (Names{"b", "a"}));

  // Results opened one after the other and read afterwards.
  const auto exec = [&](const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_one(db_, ("CALL db.index.fulltext.queryNodes('docs', '" + q + "') YIELD node RETURN node").c_str(),
                            &t, &err),
              DALQ_OK)
        << take_err(err);
    return t;
  };
  const auto names_of = [](DalqResultTable* t) {
    Names out;
    for (const auto& row : table_rows_json(t)) out.push_back(row[0]["properties"].value("name", std::string("?")));
    return out;
  };
  DalqResultTable* apple = exec("apple");
  DalqResultTable* banana = exec("banana");
  DalqResultTable* pie = exec("pie");
  EXPECT_EQ(names_of(banana), Names{"c"});
  EXPECT_EQ(names_of(apple), (Names{"b", "a"}));
  EXPECT_EQ(names_of(pie), Names{"b"});

  // A write of this connection, then of another one.
  ok("CREATE (:Doc {name: 'd', title: 'cherry'})");
  EXPECT_EQ(found("cherry"), Names{"d"});
  {
    DalqDatabase* other = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &other, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(other, "MATCH (n:Doc {name: 'd'}) SET n.title = 'plum'", &err), DALQ_OK) << take_err(err);
    dalq_close(other);
  }
  EXPECT_EQ(found("cherry"), Names{});
  EXPECT_EQ(found("plum"), Names{"d"});

  // Dropped and made again under the same name over another property: the
  // new index reaches the same catalog generation as the old one had.
  ok("DROP INDEX docs");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]");
  EXPECT_EQ(found("salad"), Names{"a"});
  EXPECT_EQ(found("pie"), Names{});

  // The directory removed by hand under a kept reader: rebuilt.
  std::filesystem::remove_all(dir_of("docs"));
  EXPECT_EQ(found("yellow"), Names{"c"});
}

// Each hit is named by the entity its document was written for, also once
// the searches have learnt every document's entity: after writes that add,
// change and remove documents, and after the index is made again under the
// same name, where the same document numbers stand for other entities.
TEST_F(Fulltext, HitsNameTheirEntitiesAfterEveryChange) {
  ok("CREATE (:Doc {name: 'a', title: 'alpha word'}), (:Doc {name: 'b', body: 'beta word'}),"
     " (:Doc {name: 'c', title: 'alpha word'}), (:Doc {name: 'd', body: 'beta word'}),"
     " (:Doc {name: 'e', title: 'alpha word'}), (:Doc {name: 'f', body: 'beta word'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  const auto set_of = [&](const std::string& q) {
    const Names n = found(q);
    return std::set<std::string>(n.begin(), n.end());
  };
  using Set = std::set<std::string>;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set_of("alpha"), (Set{"a", "c", "e"})) << i;
  ok("MATCH (n:Doc {name: 'b'}) SET n.title = 'alpha again'");
  ok("MATCH (n:Doc {name: 'c'}) DETACH DELETE n");
  ok("MATCH (n:Doc {name: 'e'}) SET n.title = 'omega'");
  ok("CREATE (:Doc {name: 'g', title: 'alpha'})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set_of("alpha"), (Set{"a", "b", "g"})) << i;
  EXPECT_EQ(set_of("omega"), Set{"e"});
  EXPECT_EQ(set_of("word"), Set{"a"});

  ok("DROP INDEX docs");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set_of("beta"), (Set{"b", "d", "f"})) << i;
  EXPECT_EQ(set_of("alpha"), Set{});
  // The same through a full rebuild in place: the directory goes missing.
  std::filesystem::remove_all(dir_of("docs"));
  ok("MATCH (n:Doc {name: 'a'}) SET n.body = 'beta'");
  EXPECT_EQ(set_of("beta"), (Set{"a", "b", "d", "f"}));
  EXPECT_EQ(set_of("word"), (Set{"b", "d", "f"}));
}

// A graph large enough to be indexed in parts on worker threads: every
// document is found, equal scores still come in ascending id order, and no
// part is left beside the index directory.
TEST_F(Fulltext, LargeBuildsKeepEveryDocumentInIdOrder) {
  ok("UNWIND range(1, 5000) AS i CREATE (:Doc {name: toString(i), title: 'common word'})");
  ok("MATCH (n:Doc {name: '4321'}) SET n.title = 'common rare'");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]");
  EXPECT_EQ(found("rare"), Names{"4321"});
  EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('docs', 'common', {limit: 6000}) YIELD node RETURN node").size(),
            5000u);
  const Names word = found("word");
  ASSERT_EQ(word.size(), 1000u);  // the default search limit
  for (size_t i = 0; i < word.size(); ++i) ASSERT_EQ(word[i], std::to_string(i + 1));
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(path_.str() + ".dalq-fts")) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{std::filesystem::path(dir_of("docs")).filename()});
}

// A query text given as a parameter: the statement is compiled once and its
// program run again with each call's text. Every answer (the nodes and
// scores, or the error) is the one the same call gives with the program
// cache off, also while an earlier call's result is still open; the kept
// program follows the index dropped, made again over another property or
// for relationships under the same name, and changed by another connection.
TEST_F(Fulltext, QueryTextParametersAnswerAsFreshlyCompiledOnes) {
  ok("CREATE (:Doc {name: 'a', title: 'red apple', body: 'fruit salad'}), (:Doc {name: 'b', title: 'apple pie', "
     "body: 'apple apple'}), (:Doc {name: 'c', title: 'banana', body: 'yellow'})");
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title, n.body]");
  DalqQueryParams* params = dalq_query_params_new();
  DalqExecOptions opts{};
  opts.params = params;
  const auto set = [&](const std::string& name, const nlohmann::json& v) {
    const std::string json = v.dump();
    char* err = nullptr;
    ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                         reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err),
              DALQ_OK)
        << take_err(err);
  };
  const auto start = [&](const std::string& cypher, DalqResultTable** t) {
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), &opts, t, &err) == DALQ_OK) return std::string();
    return "error: " + take_err(err);
  };
  // Names and scores (or the error) of one call.
  const auto answer = [&](const std::string& cypher) {
    DalqResultTable* t = nullptr;
    const std::string failed = start(cypher, &t);
    if (!failed.empty()) return failed;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : table_rows_json(t)) {
      nlohmann::json cells = nlohmann::json::array();
      for (const auto& cell : row) cells.push_back(cell.is_object() ? cell["properties"]["name"] : cell);
      out.push_back(cells);
    }
    return out.dump();
  };
  set("i", "docs");
  const std::vector<std::string> statements = {
      "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node, score RETURN node, score",
      "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node, score RETURN score LIMIT 1",
      "CALL db.index.fulltext.queryNodes($i, $q, {limit: 1}) YIELD node RETURN node",
      "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node RETURN node SKIP 1",
      "CALL db.index.fulltext.queryNodes('docs', $q)",
  };
  const std::vector<nlohmann::json> texts = {"apple", "banana OR yellow", "title:pie", "apple AND", "nothing",
                                             3,       "apple",            "salad",     nullptr};
  for (const std::string& cypher : statements)
    for (int round = 0; round < 2; ++round)
      for (const nlohmann::json& q : texts) {
        SCOPED_TRACE(cypher + " with " + q.dump());
        set("q", q);
        const std::string kept = answer(cypher);
        ScopedEnv off("DALQ_PROGRAM_CACHE", "0");
        EXPECT_EQ(kept, answer(cypher));
        if (q == "apple AND") {
          EXPECT_NE(kept.find("parse fulltext query: "), std::string::npos) << kept;
        }
      }

  const std::string cypher = "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node RETURN node";
  const auto names = [&](const std::string& q) {
    set("q", q);
    return answer(cypher);
  };
  // Results opened one after the other and read afterwards.
  {
    std::vector<DalqResultTable*> open(3, nullptr);
    const std::vector<std::string> qs = {"apple", "banana", "pie"};
    for (size_t i = 0; i < qs.size(); ++i) {
      set("q", qs[i]);
      ASSERT_EQ(start(cypher, &open[i]), "");
    }
    const std::vector<std::string> want = {"[\"b\",\"a\"]", "[\"c\"]", "[\"b\"]"};
    for (size_t i : {1, 0, 2}) {
      nlohmann::json got = nlohmann::json::array();
      for (const auto& row : table_rows_json(open[i])) got.push_back(row[0]["properties"]["name"]);
      EXPECT_EQ(got.dump(), want[i]) << qs[i];
    }
  }
  EXPECT_EQ(names("apple"), R"([["b"],["a"]])");
  // Dropped: the name is unknown.
  ok("DROP INDEX docs");
  EXPECT_NE(names("apple").find("fulltext index 'docs' does not exist"), std::string::npos);
  // Made again under the same name over another property.
  ok("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]");
  EXPECT_EQ(names("salad"), R"([["a"]])");
  EXPECT_EQ(names("pie"), "[]");
  // Another connection drops it and makes it over the titles.
  {
    DalqDatabase* other = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &other, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(other, "DROP INDEX docs", &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(other, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.title]", &err), DALQ_OK)
        << take_err(err);
    dalq_close(other);
  }
  EXPECT_EQ(names("pie"), R"([["b"]])");
  EXPECT_EQ(names("salad"), "[]");
  // A relationship index under the same name.
  ok("DROP INDEX docs");
  ok("CREATE FULLTEXT INDEX docs FOR ()-[r:R]-() ON EACH [r.title]");
  EXPECT_NE(names("pie").find("fulltext index 'docs' indexes relationships, but this query expects a node index"),
            std::string::npos);
  dalq_query_params_free(params);
}

}  // namespace
