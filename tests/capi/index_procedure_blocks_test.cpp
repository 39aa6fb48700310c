// Index query procedures inside larger statements, both families: a call
// after MATCH, WITH and UNWIND, with its WHERE, followed by MATCH, WITH,
// aggregates, ORDER BY and LIMIT, and in front of writes. The answers are
// worked out from the fixture's data (the full-text ones as the set of
// documents holding a word, the vector ones by exact distance).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "capi/vector_fixture.h"

using ::testing::HasSubstr;

namespace capi_test {
namespace index_procedure_blocks_test {
namespace {

class IndexCallBlocks : public VectorDbTest {
 protected:
  void SetUp() override {
    VectorDbTest::SetUp();
    // Cosine order from [1, 0, 0]: a1, a2, b2, b1 and c1 (both orthogonal;
    // ties by id, b1 first).
    write(
        "CREATE (a1:Doc {name: 'a1', body: 'apple pie', e: [1.0, 0.0, 0.0]}),"
        " (a2:Doc {name: 'a2', body: 'apple tart', e: [0.9, 0.3, 0.0]}),"
        " (b1:Doc {name: 'b1', body: 'banana split', e: [0.0, 1.0, 0.0]}),"
        " (b2:Doc {name: 'b2', body: 'banana bread with apple', e: [0.5, 0.8, 0.1]}),"
        " (c1:Doc {name: 'c1', body: 'cherry cake', e: [0.0, 0.0, 1.0]}),"
        " (s:Shelf {name: 'top'}), (t:Shelf {name: 'low'}),"
        " (a1)-[:ON {note: 'apple corner'}]->(s), (a2)-[:ON {note: 'plain'}]->(t),"
        " (b2)-[:ON {note: 'apple too'}]->(t), (c1)-[:ON {note: 'cherry'}]->(s)");
    write("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]");
    write("CREATE FULLTEXT INDEX notes FOR ()-[r:ON]-() ON EACH [r.note]");
    write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  }

  // The rows of a statement, each cell rendered compactly.
  std::vector<std::string> answer(const std::string& cypher) {
    const nlohmann::json r = rows(cypher);
    if (!r.is_array()) return {r.dump()};
    std::vector<std::string> out;
    for (const auto& row : r) {
      std::string line;
      for (const auto& cell : row) line += (line.empty() ? "" : "|") + (cell.is_string() ? cell.get<std::string>() : cell.dump());
      out.push_back(line);
    }
    return out;
  }
};

using Rows = std::vector<std::string>;

TEST_F(IndexCallBlocks, ReadsAroundTheCall) {
  const std::string ft = "CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node";
  const std::string ftr = "CALL db.index.fulltext.queryRelationships('notes', 'apple') YIELD relationship";
  const std::string vec = "CALL db.index.vector.queryNodes('v', 3, [1.0, 0.0, 0.0]) YIELD node";
  const std::vector<std::pair<std::string, Rows>> cases = {
      // The call's own WHERE, then a projection the whole-statement road refuses.
      {ft + " WHERE node.name <> 'a2' RETURN node.name AS n ORDER BY n", {"a1", "b2"}},
      {ft + ", score WHERE score > 0 RETURN count(*) AS c", {"3"}},
      // (A call with only a RETURN of its entity and score is a statement of
      // its own; a WITH makes it a block.)
      {ft + " WITH node RETURN node.name AS n ORDER BY n DESC LIMIT 2", {"b2", "a2"}},
      {ft + " WITH node RETURN DISTINCT size(node.body) > 9 AS long ORDER BY long", {"false", "true"}},
      // Earlier rows: every row with every hit.
      {"UNWIND [1, 2] AS x " + ft + " WHERE node.name STARTS WITH 'a' RETURN x, node.name AS n ORDER BY x, n",
       {"1|a1", "1|a2", "2|a1", "2|a2"}},
      {"MATCH (s:Shelf {name: 'top'}) " + ft + " RETURN s.name, node.name AS n ORDER BY n", {"top|a1", "top|a2", "top|b2"}},
      {"WITH 'w' AS w " + ft + " RETURN w, count(node) AS c", {"w|3"}},
      {"MATCH (s:Shelf) WHERE s.name = 'none' " + ft + " RETURN node.name", {}},
      // Clauses after the call.
      {ft + " MATCH (node)-[:ON]->(s:Shelf) RETURN s.name AS shelf, count(*) AS c ORDER BY shelf",
       {"low|2", "top|1"}},
      {ft + " WITH node WHERE node.name ENDS WITH '2' RETURN node.name AS n ORDER BY n", {"a2", "b2"}},
      {ft + " OPTIONAL MATCH (node)-[:ON]->(s:Shelf {name: 'top'}) RETURN node.name AS n, s.name ORDER BY n",
       {"a1|top", "a2|null", "b2|null"}},
      {"CALL db.index.fulltext.queryNodes('docs', 'nothing') YIELD node WITH node RETURN count(*)", {"0"}},
      // Relationships.
      {ftr + " WITH relationship RETURN startNode(relationship).name AS n, type(relationship) ORDER BY n", {"a1|ON", "b2|ON"}},
      {ftr + " MATCH (d)-[relationship]->(s) RETURN d.name, s.name ORDER BY d.name", {"a1|top", "b2|low"}},
      // Vector: the three nearest of [1, 0, 0] are a1, a2, b2.
      {vec + ", score WITH node, score RETURN node.name, score > 0.99 ORDER BY score DESC", {"a1|true", "a2|false", "b2|false"}},
      {vec + " WHERE node.name <> 'a1' RETURN node.name AS n ORDER BY n", {"a2", "b2"}},
      {vec + " WITH node RETURN node.name AS n ORDER BY n LIMIT 10", {"a1", "a2", "b2"}},
      {"UNWIND ['x', 'y'] AS u " + vec + " RETURN u, count(*) ORDER BY u", {"x|3", "y|3"}},
      {vec + " MATCH (node)-[:ON]->(s:Shelf) RETURN s.name AS shelf, collect(node.name) AS ds ORDER BY shelf",
       {R"(low|["a2","b2"])", R"(top|["a1"])"}},
      {"CALL db.index.vector.queryNodes('v', 0, [0.0, 0.0, 1.0]) YIELD node WITH node RETURN node.name, 1 AS one", {"c1|1"}},
  };
  for (const auto& [cypher, expected] : cases) EXPECT_EQ(answer(cypher), expected) << cypher;
}

// A call whose RETURN (after it, or after a WITH that passes its names on)
// reads properties of the yielded entity and sorts by them, by the score or
// by its columns: every hit is sorted, by the language's order of values,
// before the page is cut. The same rows with the read fast paths off (the
// block road) and with the query text a parameter the kept program takes.
TEST_F(IndexCallBlocks, PropertiesAndOrderAfterTheCall) {
  // Numbers sort as numbers: 9 before 10 before 23.
  write("MATCH (n:Doc) SET n.len = size(n.body)");
  const std::string ft = "CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node";
  const std::string ftr = "CALL db.index.fulltext.queryRelationships('notes', 'apple') YIELD relationship";
  const std::string vec = "CALL db.index.vector.queryNodes('v', 3, [1.0, 0.0, 0.0]) YIELD node";
  const std::vector<std::pair<std::string, Rows>> cases = {
      {ft + " WITH node RETURN node.name ORDER BY node.name", {"a1", "a2", "b2"}},
      {ft + " WITH node RETURN node.name AS n ORDER BY n DESC SKIP 1 LIMIT 1", {"a2"}},
      {ft + ", score WITH node, score RETURN node.len AS l, node.missing AS m ORDER BY node.name DESC",
       {"23|null", "10|null", "9|null"}},
      {ft + " WITH node RETURN node.name AS n ORDER BY node.len DESC", {"b2", "a2", "a1"}},
      // The page is cut from the sorted hits, never the search: the first
      // by name and the last by name cannot both be the best hit.
      {ft + " RETURN node.name AS n ORDER BY n LIMIT 1", {"a1"}},
      {ft + " RETURN node.name AS n ORDER BY n DESC LIMIT 1", {"b2"}},
      {ft + " RETURN node.len AS l ORDER BY l", {"9", "10", "23"}},
      {ftr + " RETURN relationship.note AS n ORDER BY n DESC", {"apple too", "apple corner"}},
      {ftr + " WITH relationship RETURN relationship.note ORDER BY relationship.note", {"apple corner", "apple too"}},
      // Cosine to [1, 0, 0]: a1 1.0, a2 0.95, b2 0.53.
      {vec + ", score RETURN node.name AS n ORDER BY score", {"b2", "a2", "a1"}},
      {vec + ", score RETURN node.name AS n ORDER BY score DESC LIMIT 2", {"a1", "a2"}},
      {vec + " WITH node RETURN node.name AS n ORDER BY n DESC LIMIT 2", {"b2", "a2"}},
      {vec + " RETURN node.name AS n ORDER BY node.len DESC LIMIT 1", {"b2"}},
  };
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const auto& [cypher, expected] : cases) EXPECT_EQ(answer(cypher), expected) << cypher << " fast " << fast;
  }
  const std::string text =
      "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node WITH node RETURN node.name AS n ORDER BY n DESC";
  const std::vector<std::pair<std::string, Rows>> texts = {
      {"apple", {"b2", "a2", "a1"}}, {"banana", {"b2", "b1"}}, {"cherry", {"c1"}}, {"apple", {"b2", "a2", "a1"}},
      {"nothing", {}}};
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const auto& [q, expected] : texts) {
      JsonParams p;
      p.set("q", q);
      const nlohmann::json r = rows(text, p.get());
      ASSERT_TRUE(r.is_array()) << q << ": " << r;
      Rows got;
      for (const auto& row : r) got.push_back(row[0].get<std::string>());
      EXPECT_EQ(got, expected) << q << " fast " << fast;
    }
  }
}

// The search count k is the call's argument: a LIMIT behind it only cuts,
// on the whole-statement road and inside a larger statement alike.
TEST_F(IndexCallBlocks, TheVectorCountIsNeverTheLimit) {
  JsonParams p;
  p.set("q", nlohmann::json::array({1.0, 0.0, 0.0}));
  for (const std::string& cypher : {
           std::string("CALL db.index.vector.queryNodes('v', 3, $q) YIELD node RETURN node LIMIT 10"),
           std::string("CALL db.index.vector.queryNodes('v', 3, $q) YIELD node, score RETURN score LIMIT 10"),
           std::string("CALL db.index.vector.queryNodes('v', 3, $q) YIELD node WITH node RETURN node.name LIMIT 10"),
           std::string("UNWIND [1] AS x CALL db.index.vector.queryNodes('v', 3, $q) YIELD node RETURN node LIMIT 10"),
           std::string("CALL db.index.vector.queryNodes('v', 3, $q) YIELD node WITH node LIMIT 10 RETURN node"),
       }) {
    const nlohmann::json r = rows(cypher, p.get());
    ASSERT_TRUE(r.is_array()) << cypher << ": " << r;
    EXPECT_EQ(r.size(), 3u) << cypher;
  }
  const nlohmann::json cut = rows("CALL db.index.vector.queryNodes('v', 3, $q) YIELD node RETURN node LIMIT 2", p.get());
  EXPECT_EQ(cut.size(), 2u);
  // The call yields its 3 neighbours and SKIP passes over the first of
  // them, on the whole-statement road and inside a larger statement alike.
  for (const char* cypher : {"CALL db.index.vector.queryNodes('v', 3, $q) YIELD node RETURN node SKIP 1 LIMIT 10",
                             "CALL db.index.vector.queryNodes('v', 3, $q) YIELD node, score RETURN node, score SKIP 1"}) {
    const nlohmann::json paged = rows(cypher, p.get());
    ASSERT_TRUE(paged.is_array()) << paged;
    EXPECT_EQ(paged.size(), 2u) << cypher;
  }
  const nlohmann::json block_paged = rows(
      "UNWIND [1] AS x CALL db.index.vector.queryNodes('v', 3, $q) YIELD node RETURN node SKIP 1 LIMIT 10", p.get());
  ASSERT_TRUE(block_paged.is_array()) << block_paged;
  EXPECT_EQ(block_paged.size(), 2u);
}

TEST_F(IndexCallBlocks, WritesAfterTheCall) {
  write("CALL db.index.fulltext.queryNodes('docs', 'banana') YIELD node SET node.hit = true");
  EXPECT_EQ(answer("MATCH (n:Doc) WHERE n.hit RETURN n.name AS n ORDER BY n"), (Rows{"b1", "b2"}));

  write("CALL db.index.vector.queryNodes('v', 2, [0.0, 1.0, 0.0]) YIELD node, score "
        "CREATE (node)-[:SEEN]->(:Log {score: score > 0.9})");
  EXPECT_EQ(answer("MATCH (n:Doc)-[:SEEN]->(l:Log) RETURN n.name, l.score ORDER BY n.name"),
            (Rows{"b1|true", "b2|false"}));

  write("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node MERGE (t:Tag {name: node.name})");
  write("CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node MERGE (t:Tag {name: node.name})");
  EXPECT_EQ(answer("MATCH (t:Tag) RETURN t.name AS n ORDER BY n"), (Rows{"a1", "a2", "b2"}));

  // A write the index follows: the deleted documents are gone from it, and
  // an indexed property set through a call is found by the next query.
  write("CALL db.index.fulltext.queryNodes('docs', 'cherry') YIELD node DETACH DELETE node");
  EXPECT_EQ(answer("CALL db.index.fulltext.queryNodes('docs', 'cherry') YIELD node WITH node RETURN node.name"), Rows{});
  EXPECT_EQ(answer("MATCH (n:Doc) RETURN count(n)"), Rows{"4"});
  write("CALL db.index.fulltext.queryNodes('docs', 'tart') YIELD node SET node.body = 'plum tart'");
  EXPECT_EQ(answer("CALL db.index.fulltext.queryNodes('docs', 'plum') YIELD node WITH node RETURN node.name"), Rows{"a2"});
  write("MATCH (s:Shelf {name: 'low'}) CALL db.index.vector.queryNodes('v', 1, [1.0, 0.0, 0.0]) YIELD node "
        "CREATE (node)-[:NEAR]->(s)");
  EXPECT_EQ(answer("MATCH (n)-[:NEAR]->(s) RETURN n.name, s.name"), Rows{"a1|low"});
}

TEST_F(IndexCallBlocks, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UNWIND ['apple'] AS w CALL db.index.fulltext.queryNodes('docs', w) YIELD node RETURN node",
       "db.index.fulltext.queryNodes fulltext query must be a string literal or bound string parameter"},
      {"MATCH (n:Doc) CALL db.index.fulltext.queryNodes(n.name, 'apple') YIELD node RETURN node",
       "db.index.fulltext.queryNodes fulltext index name must be a string literal or bound string parameter"},
      {"UNWIND [1] AS x CALL db.index.fulltext.queryNodes('docs', 'apple', {limit: 'ten'}) YIELD node RETURN node",
       "db.index.fulltext.queryNodes options.limit must be a non-negative integer literal"},
      {"UNWIND [1] AS k CALL db.index.vector.queryNodes('v', k, [1.0, 0.0, 0.0]) YIELD node RETURN node",
       "db.index.vector.queryNodes numberOfNearestNeighbours must be a non-negative integer literal"},
      {"MATCH (n:Doc) CALL db.index.vector.queryNodes('v', 2, n.e) YIELD node RETURN node",
       "db.index.vector.queryNodes query must be a string literal, bound string parameter, numeric list literal, "
       "or bound numeric list parameter"},
      {"MATCH (n:Doc) CALL db.index.vector.queryNodes('v', 2, [1.0, n.x, 0.0]) YIELD node RETURN node",
       "db.index.vector.queryNodes' query list must contain literal values"},
      {"MATCH (node:Doc) CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node RETURN node",
       "already"},
      {"UNWIND [1] AS x CALL db.index.fulltext.queryNodes('missing', 'apple') YIELD node RETURN node", "missing"},
      {"UNWIND [1] AS x CALL db.index.vector.queryNodes('missing', 2, [1.0, 0.0, 0.0]) YIELD node RETURN node",
       "missing"},
  };
  for (const auto& [cypher, message] : cases) EXPECT_THAT(error_of(cypher), HasSubstr(message)) << cypher;
  // Nothing a refused write statement began is left behind.
  EXPECT_NE(run("CALL db.index.fulltext.queryNodes('missing', 'apple') YIELD node SET node.x = 1"), "");
  EXPECT_EQ(answer("MATCH (n) WHERE n.x IS NOT NULL RETURN count(n)"), Rows{"0"});
}

TEST(IndexCallBlocksMemory, InMemoryDatabasesRefuseBeforeAnySqlRuns) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(":memory:", &db, &err), DALQ_OK) << take_err(err);
  for (const char* cypher :
       {"UNWIND [1] AS x CALL db.index.fulltext.queryNodes('docs', 'a') YIELD node RETURN node",
        "UNWIND [1] AS x CALL db.index.vector.queryNodes('v', 1, [1.0]) YIELD node RETURN node"}) {
    EXPECT_NE(dalq_run(db, cypher, &err), DALQ_OK) << cypher;
    EXPECT_THAT(take_err(err), HasSubstr("requires a file-backed database")) << cypher;
  }
  dalq_close(db);
}

}  // namespace
}  // namespace index_procedure_blocks_test
}  // namespace capi_test
