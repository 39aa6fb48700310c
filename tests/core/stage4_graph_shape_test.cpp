// Graph-shape statistics upkeep: the temporary triggers count every kind of
// change a write can make, and the fold applies summed deltas to the
// persistent tables; after each step the tables equal a recount.
#include <gtest/gtest.h>

#include "stage4_support.h"

namespace stage4_graph_shape_test {
namespace {

using namespace stage4_test;

// A small graph (labels A=1, B=2; type R=1; keys k=1, j=2) with exact statistics.
void seed(Stage4Db& t) {
  // Ids are handed out in list order, so k=1, j=2, A=1, B=2 and R=1; the raw SQL below and the
  // deltas in the tests rely on these numbers.
  t.resolve({"k", "j"}, {"A", "B"}, {"R"});
  // Node 1 has labels A and B, node 2 sits in group 1 (no labels) and node 3 has A. Label A thus
  // counts two nodes and label B one. Edge 2 is a self-loop on node 1, and edge 1 is the one edge
  // that ends at an unlabelled node.
  core_test::exec_ok(t.conn(),
                     "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"A\"]'), (3, '1,2', "
                     "'[\"A\",\"B\"]'), (4, '2', '[\"B\"]');"
                     "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (3, 1, 0), (3, 2, "
                     "1), (4, 2, 0);"
                     "INSERT INTO node(id, label_group_id) VALUES (1, 3), (2, 1), (3, 2);"
                     "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 5), (1, 2, 'x'), (3, 1, X'01');"
                     "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1), (2, 1, 1, 1), (3, 3, 1, 1);"
                     "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 1, 2.5), (2, 2, 'loop'), (3, 1, 7);");
  // The inserts above ran without triggers or deltas, so the statistics must be built once here to
  // give the tests an exact starting point.
  core_test::exec_ok(t.conn(), kGraphShapeRebuildSql);
}

// Each case gets its own database, so the writes of one cannot hide a miscount in another.
TEST(GraphShapeTriggers, EveryChangeIsCountedAsARecountWould) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Some cases aim at one narrow path. Moving node 1 from {A,B} to {B} changes both ends of
  // self-loop edge 2 in one update. The upsert hits the existing property (1, 1), so it takes the
  // DO UPDATE branch and turns an integer into a blob. The delete cases remove dependent property
  // and edge rows before their owner.
  const std::vector<Case> cases = {
      {"node insert", "INSERT INTO node(label_group_id) VALUES (3), (1);"},
      {"node delete", "DELETE FROM node_property WHERE node_id = 3; DELETE FROM edge_property WHERE edge_id = 3; "
                      "DELETE FROM edge WHERE from_node = 3 OR to_node = 3; "
                      "DELETE FROM node WHERE id = 3;"},
      {"label change with self-loop", "UPDATE node SET label_group_id = 4 WHERE id = 1;"},
      {"label change to none", "UPDATE node SET label_group_id = 1 WHERE id = 3;"},
      {"property insert", "INSERT INTO node_property(node_id, key_id, value) VALUES (2, 1, X'00'), (3, 2, 1.5);"},
      {"property type change", "UPDATE node_property SET value = 'text' WHERE node_id = 1 AND key_id = 1;"},
      {"property upsert",
       "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, X'3700') ON CONFLICT(node_id, key_id) DO "
       "UPDATE SET value = excluded.value;"},
      {"property delete", "DELETE FROM node_property WHERE key_id = 1;"},
      {"edge insert", "INSERT INTO edge(from_node, to_node, type_id) VALUES (2, 3, 1), (3, 3, 1);"},
      {"edge delete", "DELETE FROM edge_property WHERE edge_id = 2; DELETE FROM edge WHERE id = 2;"},
      {"edge property insert", "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 2, 'y'), (3, 2, X'01');"},
      {"edge property update", "UPDATE edge_property SET value = 'now text' WHERE edge_id = 1;"},
      {"edge property delete", "DELETE FROM edge_property WHERE edge_id = 3;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage4Db t;
    seed(t);
    const auto before = t.stats();
    Program steps;
    // The triggers must exist before the write, because they count changes as they happen; the
    // fold comes last, when all deltas are in.
    push_exec(steps, graph_shape_delta_setup_trigger_sql());
    push_exec(steps, c.sql);
    push_exec(steps, graph_shape_fold_sql(kGraphShapeAllFamilies, true, true));
    auto err = t.run(steps);
    ASSERT_FALSE(err) << *err;
    // Guards against an empty check: a case that changed no statistic would pass the recount
    // comparison without testing anything.
    EXPECT_NE(t.stats(), before);
    EXPECT_EQ(t.stats(), t.recount());
    // The fold drops the triggers and every delta table.
    EXPECT_EQ(t.leftover_temp_objects(), std::vector<std::string>{});
  }
}

// A +1 and a -1 for the same label sum to zero, and the fold must then leave the tables as they
// were, with neither a changed count nor an extra row.
TEST(GraphShapeFold, DeltasThatCancelOutLeaveTheRowsUntouched) {
  Stage4Db t;
  seed(t);
  const auto before = t.stats();
  Program steps;
  push_exec(steps, graph_shape_delta_setup_trigger_sql());
  // Group 2 is label A alone, so its node count would go from 2 to 3 and back to 2.
  push_exec(steps, "INSERT INTO node(id, label_group_id) VALUES (10, 2); DELETE FROM node WHERE id = 10;");
  push_exec(steps, graph_shape_fold_sql(kGraphShapeAllFamilies, true, true));
  ASSERT_FALSE(t.run(steps));
  EXPECT_EQ(t.stats(), before);
}

// Only node 1 carries label B, so its count is 1 and a delta of -1 brings it to 0. The row must
// vanish instead of staying with a zero, while label A keeps its 2.
TEST(GraphShapeFold, CountsReachingZeroRemoveTheRow) {
  Stage4Db t;
  seed(t);
  Program steps;
  // This setup is used without triggers, so the test writes the deltas by hand. The graph itself
  // does not change, which is why the results are checked as numbers and not against a recount.
  push_exec(steps, graph_shape_delta_setup_sql());
  push_exec(steps, "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta) VALUES (2, -1);");
  push_exec(steps, graph_shape_fold_sql(kGraphShapeNodeScope, true, true));
  ASSERT_FALSE(t.run(steps));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM graph_shape_node_scope WHERE label_id = 2"), 0);
  EXPECT_EQ(t.count("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 1"), 2);
}

// Deltas wait in two families but the mask names only the edge scope. The node count stays 2
// instead of becoming 6, and the edge count goes from 1 to 4.
TEST(GraphShapeFold, OnlyTheFamiliesOfTheMaskAreFolded) {
  Stage4Db t;
  seed(t);
  Program steps;
  push_exec(steps, graph_shape_delta_setup_sql());
  push_exec(steps,
            "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta) VALUES (1, 4);"
            "INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta) VALUES (1, 1, 0, 3);");
  push_exec(steps, graph_shape_fold_sql(kGraphShapeEdgeScope, true, true));
  ASSERT_FALSE(t.run(steps));
  EXPECT_EQ(t.count("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 1"), 2);
  EXPECT_EQ(t.count("SELECT owner_count FROM graph_shape_edge_scope WHERE type_id = 1 AND source_label_id = 1 AND "
                    "target_label_id = 0"),
            4);
}

// A delta is added where a row exists and dropped where none does. Label 1 goes from 2 to 4, and
// its integer count for key 1 from 1 to 2. Label 9 and the text class have no row in the seeded
// statistics and must not gain one.
TEST(GraphShapeFold, TheBulkFoldUpdatesButNeverInserts) {
  Stage4Db t;
  seed(t);
  Program steps;
  push_exec(steps, graph_shape_delta_setup_sql());
  push_exec(steps,
            "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta) VALUES (1, 2), (9, 1);"
            "INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta) VALUES "
            "(1, 1, 'integer', '', 1), (1, 1, 'text', '', 1);");
  push_exec(steps, graph_shape_fold_sql_all());
  ASSERT_FALSE(t.run(steps));
  EXPECT_EQ(t.count("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 1"), 4);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM graph_shape_node_scope WHERE label_id = 9"), 0);
  EXPECT_EQ(t.rows("SELECT storage_class, present_count FROM graph_shape_node_property WHERE label_id = 1 AND key_id = 1 "
                   "AND storage_class IN ('integer', 'text')"),
            (std::vector<std::string>{"integer|2"}));
}

TEST(GraphShapeSetup, SetupDropsLeftoverDeltas) {
  Stage4Db t;
  seed(t);
  // Leftovers of an earlier statement must not add to the next count.
  core_test::exec_ok(t.conn(), graph_shape_delta_setup_sql());
  // This delta stays behind in the connection's temp schema. If the second setup kept it, the
  // final count would be 103 instead of 2 + 1 = 3.
  core_test::exec_ok(t.conn(), "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta) VALUES (1, 100);");
  Program steps;
  push_exec(steps, graph_shape_delta_setup_sql());
  push_exec(steps, "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta) VALUES (1, 1);");
  push_exec(steps, graph_shape_fold_sql(kGraphShapeAllFamilies, true, true));
  ASSERT_FALSE(t.run(steps));
  EXPECT_EQ(t.count("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 1"), 3);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 0);
}

}  // namespace
}  // namespace stage4_graph_shape_test
