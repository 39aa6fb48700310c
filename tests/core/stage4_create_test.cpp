// CREATE in Stage 4 against a real database: hand-built binds tables, the
// emitted steps run in one transaction, then the graph rows, label groups,
// ids in __rn order and the graph-shape statistics against a recount. Every
// scenario runs with explicit deltas and with the temporary triggers.
#include <gtest/gtest.h>

#include <limits>

#include "stage4_support.h"

namespace {

using namespace stage4_test;
using lower::CreateNode;
using lower::CreateNodeRef;
using lower::CreateRelationship;
using lower::WriteOp;

// The name is used twice: as the reference that relationships in the same CREATE point to, and as
// the back-fill target, so the new id is written to the binds column "<name>__id". A node named
// "a" therefore needs an a__id column in the binds table, or emitting the steps fails.
CreateNode named_node(std::string name, std::vector<std::string> labels, lower::LiteralProps lit = {},
                      lower::ExprProps exprs = {}) {
  return CreateNode{CreateNodeRef::Named{name}, std::move(labels), std::move(lit), std::move(exprs), name};
}
// The index is the only handle relationships have on such a node. With no back-fill name, its id
// reaches no binds column.
CreateNode anon_node(uint32_t index, std::vector<std::string> labels, lower::LiteralProps lit = {},
                     lower::ExprProps exprs = {}) {
  return CreateNode{CreateNodeRef::Anonymous{index}, std::move(labels), std::move(lit), std::move(exprs), std::nullopt};
}

// The test parameter picks the way statistics are kept up: false for explicit deltas, true for
// temporary triggers. Each test sets up in the order resolve, seed_graph where rows are needed,
// make_binds, plan, run_writes, because later steps use the ids and tables of the earlier ones.
class Stage4Create : public ::testing::TestWithParam<bool> {
 protected:
  Stage4Db t;
  uint64_t counter = 5;

  bool trigger_mode() const { return GetParam(); }

  // Graph rows written by plain SQL, then statistics recounted so that they
  // start exact.
  void seed_graph(const std::string& sql) {
    core_test::exec_ok(t.conn(), sql);
    core_test::exec_ok(t.conn(), kGraphShapeRebuildSql);
  }

  // Emits the planned writes, runs them, and compares the maintained statistics with a full
  // recount, so tests that use it get that check along with their own row checks. A failed ASSERT
  // leaves only this helper; the calling test goes on to its own expectations.
  void run_writes() {
    auto steps = t.emit(trigger_mode(), counter);
    ASSERT_TRUE(steps.ok()) << steps.error().debug();
    for (const auto& op : *steps) {
      // The steps must not open or commit a transaction themselves, since they are meant to run
      // inside one that surrounds them.
      ASSERT_NE(op.kind(), OpKind::BeginImmediate);
      ASSERT_NE(op.kind(), OpKind::Commit);
    }
    auto err = t.run(*steps);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(t.stats(), t.recount());
    EXPECT_EQ(t.leftover_temp_objects(), std::vector<std::string>{});
  }

  // The label must have been passed to resolve() first, because at() throws for a name that is not
  // in the map.
  int64_t label(const char* name) { return t.ctx->label_ids.at(name); }
};

// Two nodes are seeded, so the three binds rows get ids 3, 4 and 5. The label list is given out of
// order and with A twice, to show that neither changes the resulting group.
TEST_P(Stage4Create, NamedNodesGetConsecutiveIdsInRnOrderWithLabelGroupAndProperties) {
  t.resolve({"k", "v"}, {"A", "B"}, {});
  seed_graph("INSERT INTO node(label_group_id) VALUES (1), (1);");
  t.make_binds({{"a__id", 1, SqlType::Integer}, {"x", 1, SqlType::Blob}},
               {"NULL, 'p'", "NULL, NULL", "NULL, 'r'"});
  t.plan.node_names = {"a"};
  t.plan.value_names = {"x"};
  // var(0) is an index into value_names and so reads column x, while k is the literal 7 on every
  // row.
  t.plan.writes.push_back(WriteOp::Create{{named_node("a", {"B", "A", "A"}, {{"k", IntV{7}}}, {{"v", var(0)}})}, {}});
  run_writes();

  EXPECT_EQ(t.rows("SELECT __rn, a__id FROM __binds_1 ORDER BY __rn"),
            (std::vector<std::string>{"1|3", "2|4", "3|5"}));
  // The signature is the label ids joined by commas with A before B, although the declaration
  // lists B first. With ids 1 and 2 it would be "1,2".
  const std::string sig = std::to_string(label("A")) + "," + std::to_string(label("B"));
  // Grouping by g.id gives one line per distinct group, so a single expected line proves that all
  // three new nodes share one label group.
  EXPECT_EQ(t.rows("SELECT g.signature, g.labels_json FROM node n JOIN label_group g ON g.id = n.label_group_id "
                   "WHERE n.id >= 3 GROUP BY g.id"),
            (std::vector<std::string>{sig + "|[\"A\",\"B\"]"}));
  // Two member rows, not three: the repeated A counts once.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM label_group_member m JOIN label_group g ON g.id = m.group_id WHERE "
                    "g.signature = '" + sig + "'"),
            2);
  // A NULL expression value stores no property row. Row 2 has x = NULL, so node 4 has k but no v.
  EXPECT_EQ(t.rows("SELECT np.node_id, k.name, np.value FROM node_property np JOIN key_dict k ON k.id = np.key_id "
                   "ORDER BY 1, 2"),
            (std::vector<std::string>{"3|k|7", "3|v|p", "4|k|7", "5|k|7", "5|v|r"}));
}

// Covers a relationship between a node bound earlier (a) and one made by the same CREATE (b), with
// literal properties and properties read from the row. Row 3 has no a, which leaves the
// relationship without a start node.
TEST_P(Stage4Create, RelationshipsJoinExistingAndNewNodesPerRow) {
  t.resolve({"since", "w"}, {"Person"}, {"KNOWS"});
  // The property row takes its key id from key_dict, so resolve() has to run before this;
  // otherwise the SELECT finds no key and inserts nothing.
  seed_graph(
      "INSERT INTO node(label_group_id) VALUES (1), (1);"
      "INSERT INTO node_property(node_id, key_id, value) SELECT 1, id, 'old' FROM key_dict WHERE name = 'w';");
  t.make_binds({{"a__id", 0, SqlType::Integer}, {"b__id", 1, SqlType::Integer}, {"r__id", 1, SqlType::Integer},
                {"x", 1, SqlType::Blob}},
               {"1, NULL, NULL, 10", "2, NULL, NULL, NULL", "NULL, NULL, NULL, 30"});
  t.plan.node_names = {"a", "b"};
  t.plan.rel_names = {"r"};
  t.plan.value_names = {"x"};
  // The two indexes refer to different lists: node_prop(0, "w") reads property w of node_names[0],
  // which is a, while var(0) reads value_names[0], which is x.
  t.plan.writes.push_back(WriteOp::Create{
      {named_node("b", {"Person"}, {}, {{"w", node_prop(0, "w")}})},
      {CreateRelationship{"KNOWS", {{"since", IntV{2020}}}, {{"w", var(0)}}, "r", CreateNodeRef::Existing{"a"},
                          CreateNodeRef::Named{"b"}}}});
  run_writes();

  // b is made for every row; the relationship only where a is bound.
  EXPECT_EQ(t.rows("SELECT __rn, a__id, b__id, r__id FROM __binds_1 ORDER BY __rn"),
            (std::vector<std::string>{"1|1|3|1", "2|2|4|2", "3||5|"}));
  EXPECT_EQ(t.rows("SELECT e.id, e.from_node, e.to_node, t.type FROM edge e JOIN edge_type t ON t.id = e.type_id "
                   "ORDER BY e.id"),
            (std::vector<std::string>{"1|1|3|KNOWS", "2|2|4|KNOWS"}));
  // since is a literal and lands on both edges. w comes from x, which is 10 in row 1 and NULL in
  // row 2, so edge 2 has no w. The 30 of row 3 is not stored, because that row makes no edge.
  EXPECT_EQ(t.rows("SELECT ep.edge_id, k.name, ep.value FROM edge_property ep JOIN key_dict k ON k.id = ep.key_id "
                   "ORDER BY 1, 2"),
            (std::vector<std::string>{"1|since|2020", "1|w|10", "2|since|2020"}));
  // The row-aware property read of a: only node 1 has w.
  EXPECT_EQ(t.rows("SELECT np.node_id, np.value FROM node_property np WHERE np.node_id > 2"),
            (std::vector<std::string>{"3|old"}));
}

// The empty strings stand for two binds rows without any columns, so the new ids have no column to
// be kept in and the edges must still pair nodes of the same row.
TEST_P(Stage4Create, AnonymousNodesAndTheirRelationshipStayWithinTheirRow) {
  t.resolve({"k"}, {"A", "B"}, {"R"});
  t.make_binds({}, {"", ""});
  t.plan.writes.push_back(WriteOp::Create{
      {anon_node(0, {"A"}, {{"k", IntV{1}}}), anon_node(1, {"B"})},
      {CreateRelationship{"R", {}, {}, std::nullopt, CreateNodeRef::Anonymous{0}, CreateNodeRef::Anonymous{1}}}});
  run_writes();

  // With a relationship in the CREATE, both modes make the nodes one declaration at a time: A for
  // rows 1 and 2 (ids 1, 2), then B (ids 3, 4). Row 1 therefore links 1 to 3 and row 2 links 2 to
  // 4.
  EXPECT_EQ(t.rows("SELECT n.id, g.labels_json FROM node n JOIN label_group g ON g.id = n.label_group_id ORDER BY n.id"),
            (std::vector<std::string>{"1|[\"A\"]", "2|[\"A\"]", "3|[\"B\"]", "4|[\"B\"]"}));
  EXPECT_EQ(t.rows("SELECT from_node, to_node FROM edge ORDER BY id"), (std::vector<std::string>{"1|3", "2|4"}));
}

// Uses the same two nodes as the test above but no relationship, and this is what lets
// explicit-delta mode make them in one batch. Ids then differ between the modes, so code that
// needs a certain id order must not rely on it here.
TEST_P(Stage4Create, LiteralOnlyNodesAreMadeInRowThenDeclarationOrder) {
  t.resolve({"k"}, {"A", "B"}, {});
  t.make_binds({}, {"", ""});
  t.plan.writes.push_back(WriteOp::Create{{anon_node(0, {"A"}, {{"k", IntV{1}}}), anon_node(1, {"B"})}, {}});
  run_writes();

  // One batch (row, then declaration order); in trigger mode the batch is not
  // used and the declarations are made one after the other.
  const std::vector<std::string> batch{"1|[\"A\"]", "2|[\"B\"]", "3|[\"A\"]", "4|[\"B\"]"};
  // For two rows the batch yields A, B, A, B, and the separate declarations yield A, A, B, B.
  const std::vector<std::string> per_decl{"1|[\"A\"]", "2|[\"A\"]", "3|[\"B\"]", "4|[\"B\"]"};
  EXPECT_EQ(t.rows("SELECT n.id, g.labels_json FROM node n JOIN label_group g ON g.id = n.label_group_id ORDER BY n.id"),
            trigger_mode() ? per_decl : batch);
  // Whatever the id order, the literal k must follow its own declaration: both A nodes carry it.
  // The check selects by label rather than by id so that it holds in both modes.
  EXPECT_EQ(t.rows("SELECT k.name, COUNT(*) FROM node_property np JOIN node n ON n.id = np.node_id JOIN key_dict k ON "
                   "k.id = np.key_id JOIN label_group g ON g.id = n.label_group_id WHERE g.labels_json = '[\"A\"]' "
                   "GROUP BY 1"),
            (std::vector<std::string>{"k|2"}));
}

// Whether a row creates something is decided per target by its binds column: NULL means create, a
// value means keep. Row 1 has a but no r, row 2 has neither, row 3 has both.
TEST_P(Stage4Create, RowsWhoseTargetIsAlreadyBoundCreateNothing) {
  t.resolve({}, {"A"}, {"R"});
  seed_graph("INSERT INTO node(label_group_id) VALUES (1), (1);");
  t.make_binds({{"a__id", 1, SqlType::Integer}, {"r__id", 1, SqlType::Integer}},
               {"1, NULL", "NULL, NULL", "2, 99"});
  t.plan.node_names = {"a"};
  t.plan.rel_names = {"r"};
  t.plan.writes.push_back(WriteOp::Create{
      {named_node("a", {"A"})},
      {CreateRelationship{"R", {}, {}, "r", CreateNodeRef::Named{"a"}, CreateNodeRef::Named{"a"}}}});
  run_writes();

  // Row 1 keeps node 1 and gets edge 1. Row 2 gets node 3, after the two seeded ones, and edge 2.
  // Row 3 stays as it was: 99 is kept although no edge has that id, since only NULL triggers
  // creation.
  EXPECT_EQ(t.rows("SELECT __rn, a__id, r__id FROM __binds_1 ORDER BY __rn"),
            (std::vector<std::string>{"1|1|1", "2|3|2", "3|2|99"}));
  // The endpoint a is read after back-fill, so the loop is on node 1 where a was already bound and
  // on node 3 where it was just made.
  EXPECT_EQ(t.rows("SELECT id, from_node, to_node FROM edge ORDER BY id"), (std::vector<std::string>{"1|1|1", "2|3|3"}));
}

// Runs each parameterised test once per mode. The generated suffix becomes part of the test name,
// so it may hold only letters, digits and underscores and must differ between the values.
INSTANTIATE_TEST_SUITE_P(UpkeepModes, Stage4Create, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "triggers" : "explicit_deltas"; });

// A named path whose relationship the block creates is rebuilt from the
// final binds table; rows where the path is incomplete contribute nothing.
TEST(Stage4Writes, NamedPathsOverCreatedElementsAreRefreshed) {
  Stage4Db t;
  t.resolve({}, {}, {"R"});
  core_test::exec_ok(t.conn(), "INSERT INTO node(label_group_id) VALUES (1), (1);");
  core_test::exec_ok(t.conn(), kGraphShapeRebuildSql);
  t.make_binds({{"a__id", 0, SqlType::Integer}, {"b__id", 1, SqlType::Integer}, {"r__id", 1, SqlType::Integer}},
               {"1, NULL, NULL", "NULL, NULL, NULL", "2, NULL, NULL"});
  // The same DDL text creates the table and goes into the binds entry below, so the two
  // descriptions of the table agree.
  const std::string path_ddl =
      "CREATE TEMP TABLE \"__path_0\"(\"__rn\" INTEGER NOT NULL, \"idx\" INTEGER NOT NULL, \"node_id\" INTEGER, "
      "\"rel_id\" INTEGER, \"dir\" INTEGER, PRIMARY KEY(\"__rn\", \"idx\"))";
  core_test::exec_ok(t.conn(), path_ddl);
  // A stale row for an __rn that the binds table does not have. It must be gone afterwards, which
  // shows that the path table is cleared and not just added to.
  core_test::exec_ok(t.conn(), "INSERT INTO \"__path_0\" VALUES (9, 0, 9, NULL, NULL)");
  t.binds.path_tables.push_back(PathTableEntry{"__path_0", path_ddl, {}});
  t.plan.node_names = {"a", "b"};
  t.plan.rel_names = {"r"};
  // The lists {0, 1} and {0} are indexes into node_names and rel_names: the path is a, r, b.
  t.plan.named_paths.push_back(NamedPath{0, 0, {0, 1}, {0}, {}});
  t.plan.writes.push_back(WriteOp::Create{
      {named_node("b", {})},
      {CreateRelationship{"R", {}, {}, "r", CreateNodeRef::Existing{"a"}, CreateNodeRef::Named{"b"}}}});
  auto r = stage4_emit_writes(*t.ctx, 1, t.binds, t.plan);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  auto err = t.run(r->ops);
  ASSERT_FALSE(err) << *err;
  // Even idx values hold nodes and odd ones relationships, with the unused columns NULL. Row 1
  // becomes node 1, edge 1, node 3. Row 2 still gets a new b (node 4) but has no a and so no edge,
  // and adds no path rows. Row 3 uses node 5 and edge 2.
  EXPECT_EQ(t.rows("SELECT * FROM \"__path_0\" ORDER BY 1, 2"),
            (std::vector<std::string>{"1|0|1||", "1|1||1|1", "1|2|3||", "3|0|2||", "3|1||2|1", "3|2|5||"}));
}

// List values written from expressions are stored as lists in the canonical
// list encodings (not as JSON text), the same as list constants.
TEST(Stage4WriteValues, ListExpressionsAreStoredAsCanonicalLists) {
  using PL = PropertyList;
  struct Case {
    const char* key;
    E expr;
    // An empty optional means that no property may be stored under the key.
    std::optional<PropertyValue> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"ints", list({c_int(1), var(0)}), PL{std::vector<std::optional<int64_t>>{1, 2}}});
  // One float makes the whole list a float list, so the integer 1 is stored as 1.0.
  cases.push_back({"floats", list({c_int(1), c_float(2.5)}), PL{std::vector<std::optional<double>>{1.0, 2.5}}});
  cases.push_back({"texts", list({c_str("a"), var(1)}), PL{std::vector<std::optional<std::string>>{"a", "b"}}});
  // Elements without a common type give a list of general property values, each keeping its own
  // type.
  cases.push_back({"mixed", list({c_int(1), c_str("a")}), PL{std::vector<PropertyValue>{int64_t{1}, "a"}}});
  cases.push_back({"nested", list({list({c_int(1)}), c_str("x")}),
                   PL{std::vector<PropertyValue>{PL{std::vector<PropertyValue>{int64_t{1}}}, "x"}}});
  // The end of a range is included when a step lands on it: 1, 3, 5.
  cases.push_back({"range", range(c_int(1), c_int(5), c_int(2)), PL{std::vector<std::optional<int64_t>>{1, 3, 5}}});
  // The end is read from x, which is 2, so counting down from 3 gives 3, 2.
  cases.push_back({"down", range(c_int(3), var(0), c_int(-1)), PL{std::vector<std::optional<int64_t>>{3, 2}}});
  // A step of zero makes the value NULL instead of raising an error, and a NULL value stores no
  // property.
  cases.push_back({"zero_step", range(c_int(1), c_int(5), c_int(0)), std::nullopt});
  cases.push_back({"unwound", var(2), PL{std::vector<std::optional<std::string>>{"u", "v"}}});

  Stage4Db t;
  std::vector<std::string> keys;
  lower::ExprProps props;
  for (const auto& c : cases) {
    keys.push_back(c.key);
    props.emplace_back(c.key, c.expr);
  }
  // Every case has its own key, so a single created node can carry all the expressions and each
  // result is read back by its key.
  t.resolve(keys, {}, {});
  // x = 2, s = 'b', l = a list as a runtime JSON value (as UNWIND of nested lists holds it).
  t.make_binds({{"n__id", 1, SqlType::Integer}, {"x", 1, SqlType::Blob}, {"s", 1, SqlType::Blob},
                {"l", 1, SqlType::Blob}},
               {"NULL, 2, 'b', CAST(X'03' || CAST('[\"u\",\"v\"]' AS BLOB) AS BLOB)"});
  t.plan.node_names = {"n"};
  t.plan.value_names = {"x", "s", "l"};
  t.plan.writes.push_back(WriteOp::Create{{named_node("n", {}, {}, props)}, {}});
  uint64_t counter = 1;
  auto steps = t.emit(false, counter);
  ASSERT_TRUE(steps.ok()) << steps.error().debug();
  auto err = t.run(*steps);
  ASSERT_FALSE(err) << *err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = t.node_value(1, c.key);
    // Presence is compared first, since the value may only be read when both sides have one. For
    // zero_step both are absent and the comparison below is skipped.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_TRUE(*got == *c.expected);
    }
  }
  EXPECT_EQ(t.stats(), t.recount());
}

// Writes [1, 2, 3] twice on one node, as a constant under c and as an expression under e.
TEST(Stage4WriteValues, ExpressionValuesMatchTheStoredFormOfEqualConstants) {
  // The stored bytes of an expression-written list equal those of the constant
  // list, so that equality lookups on stored values find both.
  Stage4Db t;
  t.resolve({"c", "e"}, {}, {});
  t.make_binds({{"n__id", 1, SqlType::Integer}}, {"NULL"});
  t.plan.node_names = {"n"};
  t.plan.writes.push_back(WriteOp::Create{
      {named_node("n", {}, {{"c", IntListV{{1, 2, 3}}}}, {{"e", list({c_int(1), c_int(2), c_int(3)})}})}, {}});
  uint64_t counter = 1;
  auto steps = t.emit(false, counter);
  ASSERT_TRUE(steps.ok());
  ASSERT_FALSE(t.run(*steps));
  EXPECT_EQ(t.count("SELECT COUNT(DISTINCT hex(value)) FROM node_property"), 1);
  // Needed beside the check above: one distinct value would also be found if only one of the two
  // rows had been written. Two blob rows prove that both exist and that neither is JSON text.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM node_property WHERE typeof(value) = 'blob'"), 2);
}

// With nothing to write, the counter must come back as it was passed in, here 9, so that no
// numbers are used up.
TEST(Stage4Writes, BlockWithoutWritesHasNoSteps) {
  Stage4Db t;
  t.resolve({}, {}, {});
  t.make_binds({}, {""});
  auto r = stage4_emit_writes(*t.ctx, 9, t.binds, t.plan);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ops.empty());
  EXPECT_EQ(r->next_counter, 9u);
}

TEST(Stage4Writes, OldSchemaVersionsKeepNoStatistics) {
  Stage4Db t;
  t.resolve({"k"}, {"A"}, {"R"});
  // Both settings are changed before the steps are emitted, because the emitter reads them from
  // the context.
  t.ctx->schema_version = 4;
  t.ctx->maintain_graph_shape = false;
  t.make_binds({{"a__id", 1, SqlType::Integer}}, {"NULL", "NULL"});
  t.plan.node_names = {"a"};
  t.plan.writes.push_back(WriteOp::Create{
      {named_node("a", {"A"}, {{"k", IntV{1}}})},
      {CreateRelationship{"R", {}, {}, std::nullopt, CreateNodeRef::Named{"a"}, CreateNodeRef::Named{"a"}}}});
  auto r = stage4_emit_writes(*t.ctx, 1, t.binds, t.plan);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // Checks the SQL text as well as the outcome: no step may even mention an object with the
  // statistics prefix.
  for (const auto& op : r->ops) EXPECT_EQ(std::string(op_sql(op)).find("__dalq_gs_"), std::string::npos);
  ASSERT_FALSE(t.run(r->ops));
  EXPECT_EQ(t.rows("SELECT from_node, to_node FROM edge ORDER BY id"), (std::vector<std::string>{"1|1", "2|2"}));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM graph_shape_node_scope"), 0);
}

// Both endpoints must be bound and must exist as nodes. Of the four rows, "NULL, 2" lacks a start
// and "2, 77" names a node that is not there; both are skipped without an error, leaving 1 to 2
// and 2 to 1.
TEST(Stage4Writes, SimpleRelationshipSkipsRowsWithoutBothEndpoints) {
  Stage4Db t;
  t.resolve({}, {}, {"R"});
  t.ctx->schema_version = 4;
  t.ctx->maintain_graph_shape = false;
  core_test::exec_ok(t.conn(), "INSERT INTO node(label_group_id) VALUES (1), (1);");
  t.make_binds({{"a__id", 1, SqlType::Integer}, {"b__id", 1, SqlType::Integer}},
               {"1, 2", "NULL, 2", "2, 77", "2, 1"});
  t.plan.node_names = {"a", "b"};
  t.plan.writes.push_back(WriteOp::Create{
      {}, {CreateRelationship{"R", {}, {}, std::nullopt, CreateNodeRef::Existing{"a"}, CreateNodeRef::Existing{"b"}}}});
  auto r = stage4_emit_writes(*t.ctx, 1, t.binds, t.plan);
  ASSERT_TRUE(r.ok());
  auto err = t.run(r->ops);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(t.rows("SELECT from_node, to_node FROM edge ORDER BY id"), (std::vector<std::string>{"1|2", "2|1"}));
}

// Each plan here must be refused while the steps are being emitted, so nothing is run. The only
// names available are key k, label A, type R and node a with its a__id column; a case fails by
// stepping outside these or by breaking a rule of the plan itself.
TEST(Stage4Writes, CompilationErrors) {
  struct Case {
    const char* name;
    WriteOp write;
    std::vector<std::string> value_names;
    EngineError::Kind kind;
    std::string message;
  };
  auto create_node = [](CreateNode n) { return WriteOp{WriteOp::Create{{std::move(n)}, {}}}; };
  std::vector<Case> cases;
  // The key appears once among the literals and once among the expressions, so duplicates must be
  // looked for across both maps.
  cases.push_back({"duplicate node key",
                   create_node(named_node("a", {}, {{"k", IntV{1}}}, {{"k", c_int(2)}})),
                   {},
                   EngineError::Kind::InvalidQuery,
                   "duplicate key 'k' in CREATE node property map"});
  // Here both entries are in the literal map, so that map may itself hold a key twice and has to
  // be checked on its own too.
  cases.push_back({"duplicate relationship key",
                   WriteOp{WriteOp::Create{{},
                                           {CreateRelationship{"R", {{"k", IntV{1}}, {"k", IntV{2}}}, {}, std::nullopt,
                                                               CreateNodeRef::Existing{"a"},
                                                               CreateNodeRef::Existing{"a"}}}}},
                   {},
                   EngineError::Kind::InvalidQuery,
                   "duplicate key 'k' in CREATE relationship property map"});
  // An Existing reference is valid as a relationship endpoint but not as the thing a CREATE node
  // declares.
  cases.push_back({"existing target",
                   create_node(CreateNode{CreateNodeRef::Existing{"a"}, {}, {}, {}, "a"}),
                   {},
                   EngineError::Kind::InvalidQuery,
                   "CREATE node decl id must not be ExistingVar"});
  cases.push_back({"missing back-fill column",
                   create_node(named_node("zz", {})),
                   {},
                   EngineError::Kind::Internal,
                   "bind column 'zz__id' missing from Stage3 schema (did Stage2 include it in bind_vars?)"});
  cases.push_back({"missing endpoint column",
                   WriteOp{WriteOp::Create{{},
                                           {CreateRelationship{"R", {}, {}, std::nullopt, CreateNodeRef::Existing{"q"},
                                                               CreateNodeRef::Existing{"a"}}}}},
                   {},
                   EngineError::Kind::Internal,
                   "bind column 'q__id' missing from Stage3 schema (did Stage2 include it in bind_vars?)"});
  cases.push_back({"unresolved key",
                   create_node(named_node("a", {}, {{"nokey", IntV{1}}})),
                   {},
                   EngineError::Kind::Internal,
                   "missing key_id for 'nokey'"});
  cases.push_back({"unresolved label",
                   create_node(named_node("a", {"Nolabel"})),
                   {},
                   EngineError::Kind::Internal,
                   "missing label_id for 'Nolabel'"});
  cases.push_back({"unresolved type",
                   WriteOp{WriteOp::Create{{},
                                           {CreateRelationship{"NOTYPE", {}, {}, std::nullopt,
                                                               CreateNodeRef::Existing{"a"},
                                                               CreateNodeRef::Existing{"a"}}}}},
                   {},
                   EngineError::Kind::Internal,
                   "missing edge_type_id for 'NOTYPE'"});
  // Var(3) needs at least four value names and there is one, so the index check fails before any
  // column is looked up.
  cases.push_back({"variable out of bounds",
                   create_node(named_node("a", {}, {}, {{"k", var(3)}})),
                   {"x"},
                   EngineError::Kind::InvalidQuery,
                   "unsupported Stage4 shape: Var(3) out of bounds (carry_slots.len()=1)"});
  // The index is valid this time, but the name it leads to has no column in the binds table, which
  // is a separate check with its own message.
  cases.push_back({"variable without column",
                   create_node(named_node("a", {}, {}, {{"k", var(0)}})),
                   {"nocol"},
                   EngineError::Kind::InvalidQuery,
                   "unsupported Stage4 shape: Var(0) resolved to slot 'nocol', but no matching binds column found"});
  cases.push_back({"runtime reference",
                   create_node(named_node("a", {}, {}, {{"k", E::RuntimeNodeRef{0}}})),
                   {},
                   EngineError::Kind::InvalidQuery,
                   "unsupported Stage4 shape: runtime refs cannot be written as properties"});
  // Infinity is refused with ParseError, unlike the other bad plans, which give InvalidQuery or
  // Internal.
  cases.push_back({"non-finite constant",
                   create_node(named_node("a", {}, {{"k", FloatV{std::numeric_limits<double>::infinity()}}})),
                   {},
                   EngineError::Kind::ParseError,
                   "a stored property, a list or a map cannot hold Infinity or NaN"});
  // A row field is looked up as the column "<row>__f<field>", so field f of r becomes r__ff.
  cases.push_back({"missing row field",
                   create_node(named_node("a", {}, {}, {{"k", row_field("r", "f")}})),
                   {},
                   EngineError::Kind::Internal,
                   "bind column 'r__ff' missing from Stage3 schema (did Stage2 include it in bind_vars?)"});
  {
    // MERGE has its own duplicate check and wording. The repeated key on the left node is enough
    // to trigger it; the rest of the hop keeps its defaults.
    lower::MergeHop hop;
    hop.left.var = "a";
    hop.left.props = {{"k", E{E::Const{IntV{1}}}}, {"k", E{E::Const{IntV{2}}}}};
    cases.push_back({"MERGE key twice", WriteOp{WriteOp::Merge{std::move(hop)}}, {}, EngineError::Kind::InvalidQuery,
                     "unsupported Stage4 shape: MERGE NodeSpec has duplicate match key 'k'"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database and plan per case, so that no write left over from one case can cause the
    // error of the next.
    Stage4Db t;
    t.resolve({"k"}, {"A"}, {"R"});
    t.make_binds({{"a__id", 1, SqlType::Integer}}, {"NULL"});
    t.plan.node_names = {"a"};
    t.plan.value_names = c.value_names;
    t.plan.writes.push_back(c.write);
    auto r = stage4_emit_writes(*t.ctx, 1, t.binds, t.plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    // The whole message is compared, so a change of wording in the emitter has to be repeated in
    // the table above.
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
