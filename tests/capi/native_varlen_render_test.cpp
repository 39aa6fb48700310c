// Whole walks read natively: the failures of rendering their entities as the
// host reads them, and long walks and many walks on small dense graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace native_varlen_render_test {
namespace {

using nlohmann::json;

json rows(DalqDatabase* db, const std::string& q) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one(db, q.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
  return table_rows_json(t);
}

void run(DalqDatabase* db, const std::string& q) {
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db, q.c_str(), &err), DALQ_OK) << q << ": " << take_err(err);
}

// A relationship whose type has no row, and a property value that is no
// stored encoding: the walk finds them, rendering them ends the read with
// the renderer's message as the step's own failure; reads that render
// neither answer.
TEST(NativeVarlenRender, RenderingFailuresEndTheRead) {
  ScratchPath path("varlen_render");
  DalqDatabase* db = nullptr;
  ASSERT_EQ(dalq_open(path.c_str(), &db, nullptr), DALQ_OK);
  run(db, "CREATE (:N {i: 0})-[:GONE]->(:N {i: 1})-[:R]->(:N {i: 2, bad: 1})");
  dalq_close(db);
  {
    RawDb raw(path.str());
    ASSERT_EQ(raw.exec("PRAGMA foreign_keys = OFF; UPDATE edge SET type_id = 999 WHERE type_id = (SELECT id FROM edge_type WHERE "
                       "type = 'GONE');"
                       "UPDATE node_property SET value = X'FF00' WHERE key_id = (SELECT id FROM key_dict WHERE name = "
                       "'bad');"),
              "");
  }
  ASSERT_EQ(dalq_open(path.c_str(), &db, nullptr), DALQ_OK);
  const std::string vanished =
      "error: relationship 1 vanished while the read ran (its row or its type is missing)";
  const std::string refused = "error: native varlen JSON encoding failed: ";
  struct Case {
    const char* query;
    std::string outcome;  // rows, or the error (a prefix of it)
  };
  const Case cases[] = {
      {"MATCH p = (a:N {i: 0})-[*1..2]->(b) RETURN p", vanished},
      {"MATCH p = (a:N {i: 0})-[r*1..2]->(b) RETURN r", vanished},
      {"MATCH p = (a:N {i: 1})<-[*1..2]-(b) RETURN relationships(p) AS rs", vanished},
      {"MATCH p = (a:N {i: 1})-[*1..2]->(b) RETURN nodes(p) AS ns", refused},
      {"MATCH p = (a:N {i: 1})-[*1..2]->(b) RETURN p", refused},
      // Nothing rendered: the walk itself reads the relationship's row.
      {"MATCH p = (a:N {i: 0})-[*1..2]->(b) RETURN length(p) AS l, b.i AS i", "[[1,1],[2,2]]"},
      {"MATCH p = (a:N {i: 0})-[*1..1]->(b) RETURN nodes(p) AS ns", ""},
  };
  for (const Case& c : cases) {
    const json got = rows(db, c.query);
    if (c.outcome.rfind("error: ", 0) == 0) {
      ASSERT_TRUE(got.is_string()) << c.query << ": " << got.dump();
      EXPECT_EQ(got.get<std::string>().substr(0, c.outcome.size()), c.outcome) << c.query;
    } else if (c.outcome.empty()) {
      // The node list of the walk over the vanished relationship renders
      // no relationship.
      ASSERT_TRUE(got.is_array()) << c.query << ": " << got.dump();
      ASSERT_EQ(got.size(), 1u) << got.dump();
      EXPECT_EQ(got[0][0].size(), 2u) << got.dump();
    } else {
      EXPECT_EQ(got, json::parse(c.outcome)) << c.query;
    }
  }
  dalq_close(db);
}

// Complete graphs walked both ways with every relationship at most once per
// walk: from one node of K5 there are 2884 walks, the longest 10 hops (an
// Euler circuit), and of K6 608865, the longest 13; the longest one is found
// by ORDER BY ... LIMIT 1 over all of them. A chain of 64 hops is walked to
// its end.
class DenseGraphWalks : public MemoryDb {};

TEST_F(DenseGraphWalks, LongAndManyWalksOnSmallDenseGraphs) {
  DalqDatabase* db = db_;
  run(db, "UNWIND range(0, 4) AS i CREATE (:F {i: i})");
  run(db, "UNWIND range(0, 5) AS i CREATE (:K {i: i})");
  run(db, "UNWIND range(0, 64) AS i CREATE (:C {i: i})");
  run(db, "MATCH (a:F), (b:F) WHERE a.i < b.i CREATE (a)-[:E]->(b)");
  run(db, "MATCH (a:K), (b:K) WHERE a.i < b.i CREATE (a)-[:E]->(b)");
  run(db, "MATCH (a:C), (b:C) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)");

  const json k5 = rows(db, "MATCH p = (a:F {i: 0})-[*1..64]-(b) RETURN length(p) AS l");
  ASSERT_TRUE(k5.is_array()) << k5.dump();
  std::map<int, int> by_length;
  for (const json& r : k5) ++by_length[r[0].get<int>()];
  const std::map<int, int> expected = {{1, 4},    {2, 12},   {3, 36},   {4, 96},   {5, 216},
                                       {6, 384},  {7, 552},  {8, 528},  {9, 528},  {10, 528}};
  EXPECT_EQ(by_length, expected);
  // Walks come out shortest first, in the order found, however many there
  // are: the end values alone and beside the lengths are the same sequence.
  EXPECT_TRUE(std::is_sorted(k5.begin(), k5.end(), [](const json& x, const json& y) { return x[0] < y[0]; }));
  const json ends = rows(db, "MATCH (a:F {i: 0})-[*1..5]-(b) RETURN b.i");
  const json with_lengths = rows(db, "MATCH p = (a:F {i: 0})-[*1..5]-(b) RETURN b.i AS e, length(p) AS l");
  ASSERT_TRUE(ends.is_array() && with_lengths.is_array() && ends.size() == with_lengths.size()) << ends.dump();
  EXPECT_EQ(ends.size(), 364u);
  for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i][0], with_lengths[i][0]) << i;
  // Each of many ends once.
  run(db, "CREATE (h:H {i: 0}) WITH h UNWIND range(1, 40) AS i CREATE (h)-[:S]->(:L {i: i})");
  json spokes = json::array();
  for (int i = 1; i <= 40; ++i) spokes.push_back(json::array({i}));
  EXPECT_EQ(rows(db, "MATCH (a:H {i: 0})-[:S*1..2]-(b) RETURN DISTINCT b.i AS e ORDER BY e"), spokes);
  EXPECT_EQ(rows(db, "MATCH p = (a:K {i: 0})-[*1..64]-(b) RETURN length(p) AS l ORDER BY l DESC LIMIT 1"),
            json::parse("[[13]]"));
  EXPECT_EQ(rows(db, "MATCH (a:K {i: 0})-[*1..5]-(b) RETURN count(*) AS c"), json::parse("[[1425]]"));

  const json chain = rows(db, "MATCH p = (a:C {i: 0})-[*64]->(b) RETURN length(p) AS l, b.i AS e, nodes(p) AS ns");
  ASSERT_TRUE(chain.is_array() && chain.size() == 1) << chain.dump().substr(0, 300);
  EXPECT_EQ(chain[0][0], 64);
  EXPECT_EQ(chain[0][1], 64);
  ASSERT_EQ(chain[0][2].size(), 65u);
  for (int i = 0; i <= 64; ++i) EXPECT_EQ(chain[0][2][i]["properties"]["i"], i);
  EXPECT_EQ(rows(db, "MATCH p = (a:C {i: 64})<-[*64]-(b) RETURN b.i AS s"), json::parse("[[0]]"));
}

}  // namespace
}  // namespace native_varlen_render_test
}  // namespace capi_test
