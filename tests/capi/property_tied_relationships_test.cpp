// A relationship whose far end the WHERE ties by a property to a node already
// bound (MATCH (a)-[r]->(b) WHERE b.k = a.k + 1): before a write, the far end
// is found through the property index from a's value and the relationship
// is then looked up with both ends known. The WHERE still decides: the
// answers are those of the query language's comparisons.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class PropertyTiedRelationships : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // k holds integers, a float equal to an integer, a text that looks like
    // a number, equal texts, and nothing.
    ASSERT_EQ(run("CREATE (p1:P {n: 'p1', k: 1}), (p2:P {n: 'p2', k: 2}), (p3:P {n: 'p3', k: '2'}), "
                  "(p4:P {n: 'p4', k: 3}), (p5:P {n: 'p5', k: 'x'}), (p6:P {n: 'p6', k: 'x'}), (p7:P {n: 'p7'}), "
                  "(p8:P {n: 'p8', k: 2.0}), "
                  "(p1)-[:R]->(p2), (p1)-[:R]->(p3), (p1)-[:R]->(p8), (p2)-[:R]->(p4), (p5)-[:R]->(p6), "
                  "(p1)-[:R]->(p7), (p4)-[:R]->(p1), (p2)-[:R]->(p1), (p8)-[:R]->(p2)"),
              "");
  }
};

TEST_P(PropertyTiedRelationships, AnswersFollowTheWhere) {
  struct Case {
    const char* match;
    const char* pairs;
  };
  const std::vector<Case> cases = {
      // 2.0 = 2; the text '2' is not the number 2; a missing k equals nothing.
      {"(a)-[r:R]->(b) WHERE b.k = a.k + 1", R"([["p1","p2"],["p1","p8"],["p2","p4"]])"},
      {"(a)-[r:R]->(b) WHERE a.k + 1 = b.k", R"([["p1","p2"],["p1","p8"],["p2","p4"]])"},
      // Texts equal texts.
      {"(a)-[r:R]->(b) WHERE b.k = a.k", R"([["p5","p6"],["p8","p2"]])"},
      // Alternatives: 'x' + 1 is the text 'x1'.
      {"(a)-[r:R]->(b) WHERE b.k IN [a.k, a.k + 1]", R"([["p1","p2"],["p1","p8"],["p2","p4"],["p5","p6"],["p8","p2"]])"},
      {"(a)-[r:R]->(b) WHERE b.k = a.k OR b.k = a.k + 1",
       R"([["p1","p2"],["p1","p8"],["p2","p4"],["p5","p6"],["p8","p2"]])"},
      // The other direction, and no direction (p1 and p2 are joined both ways).
      {"(a)<-[r:R]-(b) WHERE b.k = a.k + 1", R"([["p1","p2"]])"},
      {"(a)-[r:R]-(b) WHERE b.k = a.k + 1", R"([["p1","p2"],["p1","p2"],["p1","p8"],["p2","p4"]])"},
      // The tie narrows the rows; the rest of the WHERE still holds.
      {"(a)-[r:R]->(b) WHERE b.k = a.k + 1 AND b.n <> 'p8'", R"([["p1","p2"],["p2","p4"]])"},
      {"(a:P {n: 'p1'})-[r:R]->(b) WHERE b.k = a.k + 1", R"([["p1","p2"],["p1","p8"]])"},
  };
  for (const auto& c : cases) {
    const std::string q = std::string("MATCH ") + c.match + " SET r.seen = true RETURN a.n, b.n";
    EXPECT_EQ(sorted_rows(q), json::parse(c.pairs)) << q;
  }
  // Two ties along a chain.
  EXPECT_EQ(rows("MATCH (a)-[r:R]->(b)-[s:R]->(c) WHERE b.k = a.k + 1 AND c.k = b.k + 1 "
                 "CREATE (a)-[:CHAIN]->(c) RETURN a.n, b.n, c.n"),
            json::parse(R"([["p1","p2","p4"]])"));
  EXPECT_EQ(rows("MATCH (a)-[:CHAIN]->(c) RETURN a.n, c.n"), json::parse(R"([["p1","p4"]])"));
}

TEST_P(PropertyTiedRelationships, FarEndIsProbedNotWalked) {
  for (const char* q : {"MATCH (a:P {n: 'p1'})-[r:R]->(b) WHERE b.k = a.k + 1 SET r.seen = true",
                        "MATCH (a:P)-[r:R]->(b) WHERE b.k IN [a.k, a.k + 1] CREATE (b)-[:BACK]->(a)"}) {
    const std::string plan = explain_text(q);
    EXPECT_NE(plan.find("SEARCH n_corr_vb USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << q << "\n" << plan;
    EXPECT_NE(plan.find("SEARCH node_property USING COVERING INDEX idx_np_key_num (key_id=? AND value=?)"),
              std::string::npos)
        << q << "\n" << plan;
    EXPECT_NE(plan.find("SEARCH e_vr USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=? AND "
                        "to_node=?)"),
              std::string::npos)
        << q << "\n" << plan;
  }
  // A tie whose node to find is the bound end cannot serve: the relationship
  // is walked from a.
  const std::string plan = explain_text("MATCH (a:P {n: 'p1'})-[r:R]->(b) WHERE a.k = b.k + 0 SET r.seen = true");
  EXPECT_EQ(plan.find("n_corr_"), std::string::npos) << plan;
  EXPECT_NE(plan.find("SEARCH e_vr USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=?)"),
            std::string::npos)
      << plan;
}

INSTANTIATE_TEST_SUITE_P(FastPath, PropertyTiedRelationships, ::testing::Values("0", nullptr));

}  // namespace
}  // namespace capi_test
