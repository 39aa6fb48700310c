// Decisions of the read SELECT assembly (limit pushdown, late entity
// materialisation, anchors, relationship uniqueness) on plans lowered from
// Cypher text; every SQL text produced here must prepare on the database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/limited_projection.h"
#include "core/backends/default/sql/read_entry.h"
#include "core/backends/default/sql/read_plan.h"
#include "core/core_fixtures.h"
#include "core/engine/lower/projection.h"
#include "core/sqlite_handle.h"
#include "lowering_test_support.h"

namespace dalq {
namespace {

class ReadPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    core_test::exec_ok(db_->conn(),
                       "INSERT INTO key_dict(name) VALUES ('name'), ('age');"
                       "INSERT INTO label_type(type) VALUES ('Person');"
                       "INSERT INTO edge_type(type) VALUES ('R');"
                       "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]');"
                       "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);");
  }

  ReadPlan plan_of(const std::string& text) {
    ClauseList cs = lowering_test::parse_clauses(text);
    const Clause::Match* m = nullptr;
    const Clause* ret = nullptr;
    for (const auto& c : cs) {
      if (const auto* x = std::get_if<Clause::Match>(&c.v)) m = x;
      if (std::holds_alternative<Clause::Return>(c.v)) ret = &c;
    }
    EXPECT_NE(m, nullptr) << text;
    if (!m) return {};
    auto p = lower::lower_read_part(*db_->function_catalogue, m->pattern, m->where_ ? &*m->where_ : nullptr, ret);
    EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error().message);
    return p.ok() ? std::move(p).value() : ReadPlan{};
  }

  // The SELECT of a read; it must prepare.
  std::string sql_of(const std::string& text) {
    ReadPlan plan = plan_of(text);
    auto sql = emit_read(read_emit_context(*db_), plan);
    EXPECT_TRUE(sql.ok()) << text << ": " << (sql.ok() ? "" : sql.error().message);
    if (!sql.ok()) return {};
    auto st = prepare_statement_sql(db_->conn(), *sql);
    EXPECT_TRUE(st.ok()) << text << "\n" << *sql << "\n" << (st.ok() ? "" : st.error());
    return *sql;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(ReadPlanTest, EntityModesAndLimitPushdown) {
  struct Case {
    const char* cypher;
    bool pushdown_allowed;
    bool late;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n ORDER BY n.name LIMIT 10", false, true},
      {"MATCH (n) RETURN n ORDER BY n LIMIT 10", false, false},
      {"MATCH (n) RETURN DISTINCT n LIMIT 5", false, true},
      {"MATCH (n) RETURN n LIMIT 5", true, false},
      {"MATCH (n) RETURN n LIMIT 0", true, false},
      {"MATCH (n) RETURN n.name LIMIT 5", true, false},
      {"MATCH (n) RETURN count(n) AS c LIMIT 5", false, false},
      {"MATCH (n) RETURN n", false, false},
  };
  for (const auto& c : cases) {
    ReadPlan p = plan_of(c.cypher);
    EXPECT_EQ(limit_pushdown_allowed(p.projection), c.pushdown_allowed) << c.cypher;
    EXPECT_EQ(late_materialisation_applies(p.projection), c.late) << c.cypher;
  }
}

// The node CTE row limit makes room for SKIP and is withheld wherever the
// main SELECT could drop or merge rows after it.
TEST_F(ReadPlanTest, NodeRowLimitCoversSkip) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"MATCH (n) RETURN n.name SKIP 1 LIMIT 2", 3},
      {"MATCH (n:Person) RETURN n, id(n) LIMIT 4", 4},
      {"MATCH (n) RETURN n.name LIMIT 2", 2},
      {"MATCH (n) RETURN DISTINCT n.name LIMIT 2", std::nullopt},
      {"MATCH (n) RETURN count(*) AS c LIMIT 2", std::nullopt},
      {"MATCH (n) RETURN n.name ORDER BY n.name LIMIT 2", std::nullopt},
      {"MATCH (n)-[:R]->(m) RETURN n.name LIMIT 2", std::nullopt},
      // A filter CTE applies the filter before its limit; a filter written
      // into the main WHERE would drop rows after it.
      {"MATCH (n) WHERE n.age > 1 RETURN n.name LIMIT 2", 2},
      {"MATCH (n) WHERE n.name <> 'x' RETURN n.name LIMIT 2", std::nullopt},
      {"MATCH (n) RETURN n.name SKIP 1", std::nullopt},
      {"MATCH (n) RETURN n.name, 1 AS one LIMIT 2", std::nullopt},
  };
  for (const auto& [q, want] : cases) {
    ReadPlan p = plan_of(q);
    auto got = node_limit_pushdown(p, choose_read_anchors(p.match));
    EXPECT_EQ(got && !got->order_key ? std::optional<int64_t>(got->limit) : std::nullopt, want) << q;
  }
  // Ordered by a property of the node: no plain row limit, the ordered
  // candidates of that property instead.
  const ReadPlan ordered = plan_of("MATCH (n) RETURN n.name ORDER BY n.name LIMIT 2");
  const auto o = node_limit_pushdown(ordered, choose_read_anchors(ordered.match));
  ASSERT_TRUE(o && o->order_key);
  EXPECT_EQ(*o->order_key, "name");
  EXPECT_NE(sql_of("MATCH (n) RETURN n.name SKIP 1 LIMIT 2").find("  LIMIT 3\n"), std::string::npos);
  // A node with a filter CTE takes the limit into that CTE.
  const std::string f = sql_of("MATCH (n:Person {name: 'a'}) RETURN n.name SKIP 2 LIMIT 1");
  const size_t cte = f.find("n0f AS (");
  ASSERT_NE(cte, std::string::npos) << f;
  EXPECT_NE(f.find("LIMIT 3", cte), std::string::npos) << f;
}

TEST_F(ReadPlanTest, AnchorsPickTheMostSelectiveFilterPerComponent) {
  struct Case {
    const char* cypher;
    std::set<ir::Slot> filter_nodes, deferred_nodes, filter_rels;
  };
  const Case cases[] = {
      {"MATCH (a:Person {name: 'x'})-[:R]->(b:Person) WHERE b.age > 3 RETURN a", {0}, {1}, {}},
      {"MATCH (a {name: 'x'})-[:R]->(b {name: 'y'}) RETURN a", {0}, {1}, {}},
      {"MATCH (a {age: 1})-[:R]->(b) WHERE b.name = 'y' RETURN a", {0}, {1}, {}},
      {"MATCH (a)-[:R]->(b) WHERE a.age > 3 AND b.name = 'y' RETURN a", {1}, {0}, {}},
      // Different components each get their own anchor.
      {"MATCH (a {name: 'x'}), (b {name: 'y'})-[:R]->(c) RETURN a, b", {0, 1}, {}, {}},
      {"MATCH (a)-[r:R {age: 3}]->(b) RETURN a", {}, {}, {0}},
  };
  for (const auto& c : cases) {
    ReadPlan p = plan_of(c.cypher);
    ReadAnchors a = choose_read_anchors(p.match);
    EXPECT_EQ(a.filter_nodes, c.filter_nodes) << c.cypher;
    EXPECT_EQ(a.deferred_nodes, c.deferred_nodes) << c.cypher;
    EXPECT_EQ(a.filter_rels, c.filter_rels) << c.cypher;
    sql_of(c.cypher);
  }
}

TEST_F(ReadPlanTest, RelationshipUniquenessAndRepeatedRelationships) {
  const std::string chain = sql_of("MATCH (a)-[r1]->(b)-[r2]->(c) RETURN a");
  EXPECT_NE(chain.find(" AND e1.id <> e0.id"), std::string::npos) << chain;
  // Disconnected parts of one MATCH are still unique to each other.
  const std::string apart = sql_of("MATCH (a)-[r1]->(b), (c)-[r2]->(d) RETURN a");
  EXPECT_NE(apart.find(" AND e1.id <> e0.id"), std::string::npos) << apart;
  const std::string rep = sql_of("MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN a");
  EXPECT_NE(rep.find(" AND e1.id = e0.id"), std::string::npos) << rep;
  EXPECT_EQ(rep.find("e1.id <> e0.id"), std::string::npos) << rep;
}

TEST_F(ReadPlanTest, UnknownLabelGivesTheEmptyNodeSet) {
  const std::string s = sql_of("MATCH (n:Missing) RETURN n");
  EXPECT_NE(s.find("n0 AS (\n  SELECT id AS node_id FROM node WHERE 0\n)\n"), std::string::npos) << s;
  const std::string w = sql_of("MATCH (n:Person) RETURN n");
  EXPECT_NE(w.find("WHERE label_group_id IN (2)"), std::string::npos) << w;
}

// The CTE shapes a read chooses, by what the pattern asks for.
TEST_F(ReadPlanTest, CteShapes) {
  const std::pair<const char*, const char*> cases[] = {
      // A relationship filter with two alternatives: one SELECT per alternative.
      {"MATCH (a)-[r:R]->(b) WHERE r.age = 1 OR r.name = 'x' RETURN a", "  UNION\n"},
      {"MATCH (a)-[r:R]->(b) WHERE r.age = 1 OR r.name = 'x' RETURN a", "WHERE e.type_id IN (1)"},
      {"MATCH (a)-[r:R]->(b) WHERE r.age = 1 RETURN a", "JOIN e0f ON e0.id = e0f.edge_id\n"},
      // Whole entities returned without paging read property-JSON CTEs.
      {"MATCH (n) RETURN n", "n0_props AS (\n"},
      {"MATCH (a)-[r]->(b) RETURN r", "LEFT JOIN e0_props ON e0_props.edge_id = e0.id\n"},
      // A type name without an id is kept as a name test beside the known ids.
      {"MATCH (a)-[r:R|NOPE]->(b) RETURN a", "AND (e0.type_id IN (1) OR e0t.type IN ('NOPE'))"},
      // An undirected relationship from an anchor node expands from that node:
      // beside other work through the anchor's expansion CTE, alone by the
      // neighbour expansion.
      {"MATCH (a {name: 'x'})-[:R]-(b) RETURN count(*) AS c", "e0_any AS (\n"},
      {"MATCH (a {name: 'x'})-[:R]-(b) RETURN b", "e0_expand AS (\n"},
      {"MATCH (a)-[:R*1..3]-(b) RETURN b", "WITH RECURSIVE "},
      // A short chain is enumerated path by path; a named path's segment rows
      // meet their path row again by number, or are that row when the path
      // has one segment.
      {"MATCH (a)-[:R*1..2]-(b) RETURN b", "path_rows(n0_id, n1_id, r0_src, r0_dst, r0_hops, r0_ids, r0_nodes) AS (\n"},
      {"MATCH p = (a)-[:R]->(b)-[:R*1..2]->(c) RETURN p", "FROM path_rows r0\nJOIN n0 AS t0 ON t0.node_id = r0.n0_id\n"},
      {"MATCH p = (a)-[:R*1..2]->(b)-[:R*1..2]->(c) RETURN p", "JOIN seg1_path r1 ON r1.__rid = b.__rid\n"},
      {"MATCH (a)-[:R*1..5]->(b) RETURN b", "seg0_reach(src, dst, hops, ids, nodes) AS (\n"},
      {"MATCH (n) RETURN 1 AS one, count(*) AS c", "GROUP BY (1 + 0)"},
      {"MATCH (n) RETURN n.name ORDER BY n.name DESC", "FROM __proj\nORDER BY dalq_cypher_sort_key(\""},
  };
  for (const auto& [q, piece] : cases) {
    const std::string sql = sql_of(q);
    EXPECT_NE(sql.find(piece), std::string::npos) << q << "\n" << sql;
  }
  EXPECT_EQ(sql_of("MATCH (a)-[:R*1..5]->(b) RETURN b").rfind("WITH ", 0), 0u);
}

// The special SELECTs of one bounded variable-length relationship: every
// hop of every branch is an index probe from the end the hop starts at
// (SQLite's plan scans no relationship and searches each through an index of
// the hop's direction), an undirected walk has a branch per hop orientation,
// and no walk takes one relationship twice. A graph small enough to check
// rows on answers the same with a relationship scan or a missing branch.
TEST_F(ReadPlanTest, SpecialWalkSelectsProbeTheRelationshipIndexes) {
  struct Case {
    const char* text;
    const char* shape;     // the SELECT's own CTE
    size_t branches;       // UNION ALL branches of the walk
    std::vector<const char*> pieces;
  };
  const Case cases[] = {
      // The distinct far ends of a walk from a labelled end, searched from
      // each start both ways.
      {"MATCH (a:Person)-[:R*1..3]-(b) RETURN DISTINCT b.name", "JOIN dalq_reach(t0.node_id, 2, ", 1, {}},
      // The same searched from its right end, against the arrows.
      {"MATCH (a)-[:R*1..2]->(b:Person) RETURN DISTINCT a.name", "JOIN dalq_reach(t1.node_id, 0, ", 1, {}},
      // Bounded walks returned with both ends.
      {"MATCH (a:Person)-[:R*1..3]->(b) RETURN a.name, b.name", "seg0_reach", 3, {}},
      // The count of short undirected walks, from node degrees.
      {"MATCH (a)-[*1..2]-(b) RETURN count(*) AS c", "degree_by_node(node_id, degree) AS (", 1,
       {"i.from_node <> n.id", "2 * COUNT(*) - COUNT(CASE WHEN from_node = to_node THEN 1 END)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string sql = sql_of(c.text);
    EXPECT_NE(sql.find(c.shape), std::string::npos) << sql;
    size_t unions = 0;
    for (size_t at = sql.find("UNION ALL"); at != std::string::npos; at = sql.find("UNION ALL", at + 1)) ++unions;
    EXPECT_EQ(unions + 1, c.branches) << sql;
    for (const char* piece : c.pieces) EXPECT_NE(sql.find(piece), std::string::npos) << piece << "\n" << sql;
    auto plan = prepare_statement_sql(db_->conn(), "EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::string lines;
    while (sqlite3_step(plan.value().get()) == SQLITE_ROW)
      lines += column_text(plan.value().get(), 3) + "\n";
    for (const char* scan : {"SCAN e0", "SCAN e1", "SCAN e2", "SCAN e ", "SCAN o", "SCAN i"})
      EXPECT_EQ(lines.find(scan), std::string::npos) << scan << "\n" << lines;
  }
}

TEST_F(ReadPlanTest, DeclinedShapes) {
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (a)-[:R*1..10]->(b) RETURN b", true},
      {"MATCH (a)-[:R*]->(b) RETURN b", true},
      {"MATCH (a)-[:R*1..3]->(b) RETURN b", false},
      {"MATCH (a) WHERE (a)-[:R]->() RETURN a", true},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-[:R]->(b) RETURN b } RETURN a", true},
      {"MATCH (a), (b) RETURN a, b", false},
      {"MATCH (a), (b) WHERE a.x < b.y RETURN a, b", false},
      // Tied parts are probed per row by the staged fill.
      {"MATCH (a), (b) WHERE a.x = b.y RETURN a, b", true},
      {"MATCH (a)-[:R]->(b), (c) RETURN a, c", false},
      {"MATCH (a), () RETURN a", false},
      {"MATCH (a) RETURN a.name ORDER BY a.name", false},
  };
  for (const auto& [q, declined] : cases)
    EXPECT_EQ(one_select_decline_reason(plan_of(q)).has_value(), declined) << q;
}

TEST(ReadPlanDirections, DirectionSequences) {
  EXPECT_EQ(direction_sequences(ir::IRDirection::Right, 2), (std::vector<std::vector<uint8_t>>{{0, 0}}));
  EXPECT_EQ(direction_sequences(ir::IRDirection::Left, 1), (std::vector<std::vector<uint8_t>>{{1}}));
  const auto both = direction_sequences(ir::IRDirection::Any, 3);
  ASSERT_EQ(both.size(), 8u);
  EXPECT_EQ(both.front(), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(both[1], (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(both.back(), (std::vector<uint8_t>{1, 1, 1}));
}

}  // namespace
}  // namespace dalq
