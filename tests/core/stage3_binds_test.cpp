// Stage 3 binds tables: block plans built by hand, their Stage 3 steps run on
// a real database, and the binds rows read back (row numbers, ids, values).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage3/lookup.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core_fixtures.h"

namespace dalq::staged {
namespace stage3_binds_test {
namespace {

using core_test::exec_ok;
using core_test::rows_of;
using E = ir::ResExpr;
using F = ir::ResFilter;
using O = ir::ResOperand;

// Builds the predicate var.key = v as a bare filter. The slot has to match the position of the
// variable in the plan's name list.
F prop_eq(ir::GraphVarKind kind, ir::Slot var, std::string key, PrimV v) {
  return F::Pred{ir::ResPredicate{O::Prop{kind, var, std::move(key)}, ir::PropOp::Eq, O::Const{std::move(v)}}};
}
F node_eq(ir::Slot var, std::string key, PrimV v) { return prop_eq(ir::GraphVarKind::Node, var, std::move(key), std::move(v)); }

// Makes a list of constant expressions, so an unwind over it depends on no matched row.
E int_list(std::vector<int64_t> values) {
  E::List l;
  for (auto v : values) l.items.push_back(E::Const{IntV{v}});
  return l;
}

UnwindItem unwind(std::string alias, E expr) { return UnwindItem{std::move(expr), std::move(alias), 0}; }

// slot is the position in BlockPlan::node_names. No labels means any node, and a filter passed in
// has to name the same slot itself.
NodeElement node(std::uint64_t slot, std::vector<std::string> labels = {}, std::optional<F> filter = std::nullopt) {
  NodeElement n;
  n.slot = slot;
  n.labels = std::move(labels);
  n.filter = std::move(filter);
  return n;
}

// index is the position in rel_names, and left and right are node slots. Right means the stored
// edge runs from left to right, Left means it runs the other way, and an empty type list accepts
// every type.
RelElement rel(std::uint64_t index, std::uint64_t left, std::uint64_t right, std::vector<std::string> types,
               ir::IRDirection dir = ir::IRDirection::Right, std::uint32_t group = 0) {
  RelElement r;
  r.index = index;
  r.left = left;
  r.right = right;
  r.types = std::move(types);
  r.direction = dir;
  r.group = group;
  return r;
}

// Graph: Person 1 'Ann' age 30, Person 2 'Bob' age 41, node 3 'Cy' (no
// label), Person 4 'Dee'. KNOWS 1->2 (id 1), KNOWS 2->4 (id 2), LIKES 3->1
// (id 3), KNOWS 4->4 (id 4, a self-loop).
class Stage3Binds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node 3 is in label group 1, which is not inserted here and stands for no labels. Node 4 has
    // no age, which the WHERE cases below use as their missing value.
    exec_ok(db->conn(),
            "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age');"
            "INSERT INTO label_type(id, type) VALUES (1, 'Person');"
            "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]');"
            "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);"
            "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 2), (3, 1), (4, 2);"
            "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'Ann'), (1, 2, 30), (2, 1, 'Bob'),"
            " (2, 2, 41), (3, 1, 'Cy'), (4, 1, 'Dee');"
            "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS'), (2, 'LIKES');"
            "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1), (2, 2, 4, 1), (3, 3, 1, 2),"
            " (4, 4, 4, 1);");
    // These maps have to repeat the ids inserted above, because the stage resolves names through
    // the context. Names left out of them, such as Robot, HATES and height, serve as the unknown
    // names in the cases below.
    ctx.key_ids = {{"name", 1}, {"age", 2}};
    ctx.label_ids = {{"Person", 1}};
    ctx.rel_type_ids = {{"KNOWS", 1}, {"LIKES", 2}};
  }

  // Runs Stage 3 for the plan and returns the binds rows (columns joined with
  // "|", NULL as empty) in __rn order.
  std::vector<std::string> run(const BlockPlan& plan, const std::string& columns, BlockSeed seed = {}) {
    // The default target suits plans without a seed. Tests that seed from __binds_1 pass another
    // target, since the steps read the seed while they fill the new table.
    if (seed.binds_table.empty()) seed.binds_table = "__binds_1";
    auto r = stage3_build_binds(ctx, seed, 2, plan);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    if (!r.ok()) return {};
    // Kept in the fixture so that a test can look at the column descriptions and the table name
    // after the rows have been compared.
    result = std::move(r).value();
    bool owns = false;
    // The steps run in order and stop at the first failure, because later steps build on tables
    // that earlier ones create. The failing step's SQL goes into the message.
    for (const auto& op : result.ops) {
      auto s = apply_op_nonyield(db->conn(), op, owns, false);
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error()) << "\n" << op_sql(op);
      if (!s.ok()) return {};
    }
    // Reads the table named in the result, not the one asked for: the stage may hand back a
    // different table than the requested one.
    return rows_of(db->conn(), "SELECT " + columns + " FROM " + quote_ident_normalized(result.binds_table) +
                                   " ORDER BY \"__rn\"");
  }

  std::unique_ptr<Database> db = core_test::open_memory();
  // Initialised from *db, so it has to be declared after db; members are initialised in
  // declaration order.
  StageContext ctx{*db};
  Stage3Result result;
};

TEST_F(Stage3Binds, WriteOnlyBlockHasOneRowOfNulls) {
  BlockPlan plan;
  plan.node_names = {"n", "m"};
  // An empty read shape is valid and means that nothing is matched. It still gives one row, so the
  // writes of the block run once. Leaving read_shape unset is an error, as ShapeErrors checks.
  plan.read_shape = ReadShape{};
  EXPECT_EQ(run(plan, "__rn, n__id, m__id"), (std::vector<std::string>{"1||"}));
  ASSERT_EQ(result.columns.columns.size(), 2u);
  // The first node variable promises a value by Stage 5; the second may stay NULL.
  EXPECT_EQ(result.columns.columns[0].may_be_null, 0);
  EXPECT_EQ(result.columns.columns[1].may_be_null, 1);
  EXPECT_EQ(result.columns.columns[0].sql_type, SqlType::Integer);
}

TEST_F(Stage3Binds, NodeMatchesByLabelsAndProperties) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::optional<F> filter;
    std::vector<std::string> ids;
  };
  // Unknown labels and keys give no rows instead of an error. The float 41.0 has to match the
  // stored integer 41. The text "np.value" looks like a column reference of the generated SQL and
  // has to stay a plain value.
  const std::vector<Case> cases = {
      {"all nodes", {}, std::nullopt, {"1", "2", "3", "4"}},
      {"label", {"Person"}, std::nullopt, {"1", "2", "4"}},
      {"unknown label", {"Robot"}, std::nullopt, {}},
      {"label and text", {"Person"}, node_eq(0, "name", StringV{"Bob"}), {"2"}},
      {"text without label", {}, node_eq(0, "name", StringV{"Cy"}), {"3"}},
      {"number", {}, node_eq(0, "age", IntV{30}), {"1"}},
      {"float equal to integer", {}, node_eq(0, "age", FloatV{41.0}), {"2"}},
      {"key no node has", {}, node_eq(0, "height", IntV{1}), {}},
      {"literal with np. inside", {}, node_eq(0, "name", StringV{"np.value"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPlan plan;
    // b is named in the plan but absent from the read shape, which makes it a variable still to be
    // created.
    plan.node_names = {"a", "b"};
    plan.read_shape = ReadShape{{node(0, c.labels, c.filter)}, {}, {}};
    std::vector<std::string> ids;
    for (const auto& row : run(plan, "a__id, b__id")) {
      EXPECT_EQ(row.back(), '|');  // b is a CREATE target: NULL after Stage 3
      // Cuts off the bar that precedes b's empty value, leaving the id of a.
      ids.push_back(row.substr(0, row.size() - 1));
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Stage3Binds, RelationshipJoins) {
  struct Case {
    const char* name;
    std::vector<RelElement> rels;
    std::vector<std::string> rows;  // a|r|b(|s|c)
  };
  // Each row is a, r, b. With Left, a is the end of the stored edge: edge 1 runs 1 to 2 and gives
  // 2|1|1. Undirected, edges 1 and 2 each match from both ends and the self-loop matches once, so
  // there are 2 * 2 + 1 = 5 rows.
  const std::vector<Case> cases = {
      {"outgoing", {rel(0, 0, 1, {"KNOWS"})}, {"1|1|2", "2|2|4", "4|4|4"}},
      {"incoming", {rel(0, 0, 1, {"KNOWS"}, ir::IRDirection::Left)}, {"2|1|1", "4|2|2", "4|4|4"}},
      {"any type", {rel(0, 0, 1, {})}, {"1|1|2", "2|2|4", "3|3|1", "4|4|4"}},
      {"unknown type matches nothing", {rel(0, 0, 1, {"HATES"})}, {}},
      {"undirected: self-loop once",
       {rel(0, 0, 1, {"KNOWS"}, ir::IRDirection::Any)},
       {"1|1|2", "2|1|1", "2|2|4", "4|2|2", "4|4|4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPlan plan;
    plan.node_names = {"a", "b"};
    plan.rel_names = {"r"};
    plan.read_shape = ReadShape{{node(0), node(1)}, c.rels, {}};
    auto rows = run(plan, "a__id, r__id, b__id");
    // These cases do not fix an order of matches, so the rows are sorted as text; the expected
    // lists are written in that order.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(Stage3Binds, TwoHopsNeverBindOneRelationshipTwice) {
  BlockPlan plan;
  plan.node_names = {"a", "b", "c"};
  plan.rel_names = {"r", "s"};
  // Node 3 has no label, so a can be 1, 2 or 4. From 1 the path runs over edges 1 and 2 to node 4,
  // and from 2 over edges 2 and 4 to node 4. From 4 there is just edge 4, which cannot serve both
  // hops. Both relationships share the default group 0.
  plan.read_shape = ReadShape{{node(0, {"Person"}), node(1), node(2)},
                              {rel(0, 0, 1, {"KNOWS"}), rel(1, 1, 2, {"KNOWS"})},
                              {}};
  // 4->4->4 would reuse the self-loop; only paths over two distinct edges stay.
  EXPECT_EQ(run(plan, "__rn, a__id, r__id, s__id, c__id"),
            (std::vector<std::string>{"1|1|1|2|4", "2|2|2|4|4"}));
}

TEST_F(Stage3Binds, UnwindRowsKeepListOrder) {
  BlockPlan plan;
  plan.node_names = {"n"};
  plan.value_names = {"x", "y"};
  plan.read_shape = ReadShape{};
  // The items multiply: three values of x times two of y give six rows. The first item varies
  // slowest, and the values keep their list order and are not sorted, so 3 comes before 1.
  plan.unwind_items = {unwind("x", int_list({3, 1, 2})), unwind("y", int_list({20, 10}))};
  EXPECT_EQ(run(plan, "__rn, x, y, n__id"),
            (std::vector<std::string>{"1|3|20|", "2|3|10|", "3|1|20|", "4|1|10|", "5|2|20|", "6|2|10|"}));
}

TEST_F(Stage3Binds, LateUnwindExpandsEachMatchInElementOrder) {
  // MATCH (a:Person) UNWIND [id(a), 0] AS k: two rows per match, numbered in
  // match order and then element order.
  BlockPlan plan;
  plan.node_names = {"a"};
  plan.value_names = {"k"};
  plan.read_shape = ReadShape{{node(0, {"Person"})}, {}, {}};
  E::List list;
  // The element reads node slot 0, so the list differs from match to match and cannot be expanded
  // before the match has been made.
  list.items.push_back(E::Graph{ir::Graph<ir::Slot>{ir::Graph<ir::Slot>::NodeId{0}}});
  list.items.push_back(E::Const{IntV{0}});
  plan.unwind_items = {unwind("k", list)};
  EXPECT_EQ(run(plan, "__rn, a__id, k"),
            (std::vector<std::string>{"1|1|1", "2|1|0", "3|2|2", "4|2|0", "5|4|4", "6|4|0"}));
  // Checks that no late_expr helper object is left in the temp schema after the steps have run.
  EXPECT_EQ(core_test::int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name LIKE '%late_expr%'"), 0);
}

TEST_F(Stage3Binds, RangeUnwindPerSeedRow) {
  exec_ok(db->conn(), "CREATE TEMP TABLE \"__binds_1\"(\"__rn\" INTEGER PRIMARY KEY, k BLOB) WITHOUT ROWID;"
                      "INSERT INTO \"__binds_1\" VALUES (4, 1), (9, 7);");
  BlockPlan plan;
  // k is value slot 0, which is what Var{0} in the range below refers to. Its value comes from the
  // seed table, and i is new.
  plan.value_names = {"k", "i"};
  plan.read_shape = ReadShape{};
  // UNWIND range(k, 10, 3) AS i
  plan.unwind_items = {unwind("i", E::Range{ir::Box<E>(E{E::Var{0}}), ir::Box<E>(E{E::Const{IntV{10}}}),
                                            ir::Box<E>(E{E::Const{IntV{3}}})})};
  BlockSeed seed;
  seed.binds_table = "__binds_2";
  seed.seed_table = "__binds_1";
  seed.seed_columns = {"__rn", "k"};
  // Only the range reads k, in the fill: the binds rows leave it out.
  EXPECT_EQ(run(plan, "__rn, i", seed), (std::vector<std::string>{"1|1", "2|4", "3|7", "4|10", "5|7", "6|10"}));
  EXPECT_EQ(core_test::int_of(db->conn(), "SELECT count(*) FROM pragma_table_info('__binds_2', 'temp') WHERE name = 'k'"),
            0);
}

TEST_F(Stage3Binds, SeedOnlyCarryRenumbersAndSwapsTheSameName) {
  // b was carried as a node value, not as an id.
  exec_ok(db->conn(), "CREATE TEMP TABLE \"__binds_3\"(\"__rn\" INTEGER PRIMARY KEY, a__id INTEGER, v BLOB, b BLOB) "
                      "WITHOUT ROWID; INSERT INTO \"__binds_3\" VALUES (5, 2, 'x', X'8034'), (7, 1, 'y', NULL),"
                      " (9, NULL, 'z', X'8031');");
  BlockPlan plan;
  // b is a node here, so its carried value has to become an id in b__id: X'8034' is the node tag
  // 80 followed by the digit 4, which gives 4, and NULL stays NULL. n is new and empty. a is not
  // named in the plan, yet its a__id column is carried along.
  plan.node_names = {"n", "b"};
  plan.read_shape = ReadShape{};
  BlockSeed seed;
  seed.binds_table = "__binds_3";  // the same table: filled through "__binds_3__next"
  seed.seed_table = "__binds_3";
  seed.seed_columns = {"__rn", "a__id", "v", "b"};
  seed.seed_column_types = {{"v", SqlType::Text}};
  // Row numbers 5, 7 and 9 become 1, 2 and 3 in the same order. The row whose a__id is NULL is
  // kept, since carrying does not filter.
  EXPECT_EQ(run(plan, "__rn, a__id, v, n__id, b__id", seed),
            (std::vector<std::string>{"1|2|x||4", "2|1|y||", "3||z||1"}));
  EXPECT_EQ(result.binds_table, "__binds_3");
  // The type declared in seed_column_types survives the carry. a__id has no entry there and is
  // still described as an integer.
  EXPECT_EQ(result.columns.find("v")->sql_type, SqlType::Text);
  EXPECT_EQ(result.columns.find("a__id")->sql_type, SqlType::Integer);
  // The helper table has to be gone after the swap, leaving the rows under the requested name.
  EXPECT_EQ(core_test::int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = '__binds_3__next'"), 0);
}

TEST_F(Stage3Binds, CarriedRootIsNotRescannedAndReachedNodesMustAgree) {
  // WITH a, b ... MATCH (a)-[r:KNOWS]->(b): only rows whose edge ends on the carried b
  // (a NULL carried b restricts nothing).
  exec_ok(db->conn(), "CREATE TEMP TABLE \"__binds_1\"(\"__rn\" INTEGER PRIMARY KEY, a__id INTEGER, b__id INTEGER) "
                      "WITHOUT ROWID; INSERT INTO \"__binds_1\" VALUES (1, 1, 2), (2, 2, 1), (3, 4, NULL);");
  BlockPlan plan;
  plan.node_names = {"a", "b"};
  plan.rel_names = {"r"};
  // Seed row (1, 2) fits edge 1. Row (2, 1) is dropped, because the KNOWS edge from 2 ends on 4
  // and not on 1. Row (4, NULL) takes b from edge 4, so b__id becomes 4. The two rows left are
  // numbered 1 and 2.
  plan.read_shape = ReadShape{{node(0), node(1)}, {rel(0, 0, 1, {"KNOWS"})}, {}};
  BlockSeed seed;
  seed.binds_table = "__binds_2";
  seed.seed_table = "__binds_1";
  seed.seed_columns = {"__rn", "a__id", "b__id"};
  EXPECT_EQ(run(plan, "__rn, a__id, r__id, b__id", seed), (std::vector<std::string>{"1|1|1|2", "2|4|4|4"}));
}

TEST_F(Stage3Binds, CarriedMapRowFieldIsRead) {
  // A row alias carried as a JSON value blob (a literal map row): its field is
  // read through the value's JSON, not its raw bytes.
  exec_ok(db->conn(), "CREATE TEMP TABLE \"__binds_1\"(\"__rn\" INTEGER PRIMARY KEY, r__value BLOB) WITHOUT ROWID;"
                      "INSERT INTO \"__binds_1\" VALUES (1, CAST(X'03' || '{\"a\":1,\"b\":\"t\"}' AS BLOB));");
  BlockPlan plan;
  plan.value_names = {"k"};
  plan.read_shape = ReadShape{};
  // A one-element unwind leaves the row count at one while still giving the stage a new table to
  // fill.
  plan.unwind_items = {unwind("k", int_list({5}))};
  BlockSeed seed;
  seed.binds_table = "__binds_2";
  seed.seed_table = "__binds_1";
  seed.seed_columns = {"__rn", "r__value"};
  // Lists the fields of r to read. They come out as the columns r__fa and r__fb, here 1 and "t".
  seed.seed_row_aliases = {{"r", {"a", "b"}}};
  EXPECT_EQ(run(plan, "r__fa, r__fb, k", seed), (std::vector<std::string>{"1|t|5"}));
}

TEST_F(Stage3Binds, ReusesThePreviousTableWhenNothingIsMatched) {
  BlockPlan plan;
  plan.read_shape = ReadShape{};
  BlockSeed seed;
  seed.binds_table = "__binds_5";
  seed.seed_table = "__binds_4";
  seed.seed_columns = {"__rn", "x"};
  // Calls the stage directly and runs no step, so __binds_4 does not have to exist in the
  // database.
  auto r = stage3_build_binds(ctx, seed, 6, plan);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // The requested __binds_5 is not created. Callers therefore have to go on with the table named
  // in the result, not with the name they passed in.
  EXPECT_EQ(r->binds_table, "__binds_4");
  EXPECT_TRUE(r->ops.empty());
  // The counter comes back as the 6 that was passed in, since no new table was needed.
  EXPECT_EQ(r->next_counter, 6u);
}

TEST_F(Stage3Binds, ShapeErrors) {
  struct Case {
    const char* name;
    BlockPlan plan;
    const char* message;
  };
  std::vector<Case> cases;
  {
    BlockPlan p;
    p.node_names = {"__anon_n0"};
    // An anonymous node whose filter cannot be pushed into its seed.
    p.read_shape = ReadShape{{node(0, {}, F::Not{ir::Box<F>(node_eq(0, "name", StringV{"x"}))})}, {}, {}};
    cases.push_back({"anonymous filter", p,
                     "Invalid query: unsupported Stage3 shape: non-pushdown node filter on internal/anonymous alias "
                     "(would require carrying __*__id into binds)"});
  }
  {
    BlockPlan p;
    p.node_names = {"n"};
    // Here read_shape is left unset, which is reported as an internal error, whereas the first
    // case is reported as an invalid query.
    cases.push_back({"no read shape", p, "Internal error: missing Stage3 base shape"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSeed seed;
    seed.binds_table = "__binds_1";
    // Called directly because run() would record the expected error as a test failure.
    auto r = stage3_build_binds(ctx, seed, 2, c.plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST_F(Stage3Binds, WritingBlockWhereDeletesRowsBeforeWrites) {
  // The right side is optional so that IS NULL can be written without one.
  auto pred = [](O lhs, ir::PropOp op, std::optional<O> rhs) { return F{F::Pred{ir::ResPredicate{lhs, op, rhs}}}; };
  const O age = O::Prop{ir::GraphVarKind::Node, 0, "age"};
  struct Case {
    const char* name;
    F where;
    std::vector<std::string> rows;  // __rn|a__id: the kept rows, numbered in their order
  };
  // The match gives Person nodes 1 (age 30), 2 (age 41) and 4 (no age). For age > 30, node 1 is
  // false and node 4 is NULL, and both leave. The negated unknown label is NOT false, so all three
  // stay. In the OR, node 1 passes by 30 < 35, node 2 fails both parts, and node 4 passes because
  // NULL OR true is true.
  const std::vector<Case> cases = {
      {"greater than: NULL and missing ages leave", pred(age, ir::PropOp::Gt, O::Const{IntV{30}}), {"1|2"}},
      {"IS NULL", pred(age, ir::PropOp::IsNull, std::nullopt), {"1|4"}},
      {"unknown label is false for every node", F::Not{ir::Box<F>(pred(O::Label{0, "Robot"}, ir::PropOp::Eq, O::Const{BoolV{true}}))},
       {"1|1", "2|2", "3|4"}},
      {"OR of three-valued parts",
       F::Or{{pred(age, ir::PropOp::Lt, O::Const{IntV{35}}), pred(O::Prop{ir::GraphVarKind::Node, 0, "name"},
                                                                   ir::PropOp::StartsWith, O::Const{StringV{"D"}})}},
       {"1|1", "2|4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPlan plan;
    plan.node_names = {"a", "b"};
    plan.read_shape = ReadShape{{node(0, {"Person"})}, {}, {}};
    plan.where_ = c.where;
    // Makes this stage apply the condition to the binds rows. The remaining rows are renumbered,
    // so the numbers in each expected list run from 1 without gaps.
    plan.mutating_where = true;
    EXPECT_EQ(run(plan, "__rn, a__id"), c.rows);
  }
}

TEST_F(Stage3Binds, WhereOnRelationshipTypeReadsNoDictionaryTable) {
  // MATCH (a)-[r]->(b) WHERE type(r) = 'LIKES'
  BlockPlan plan;
  plan.node_names = {"a", "b"};
  plan.rel_names = {"r"};
  // The empty type list matches all four edges, so the WHERE alone has to single out edge 3, the
  // one LIKES edge.
  plan.read_shape = ReadShape{{node(0), node(1)}, {rel(0, 0, 1, {})}, {}};
  const O type = O::Expr{ir::Box<E>(E{E::Graph{ir::Graph<ir::Slot>{ir::Graph<ir::Slot>::EdgeType{0}}}})};
  plan.where_ = F{F::Pred{ir::ResPredicate{type, ir::PropOp::Eq, O::Const{StringV{"LIKES"}}}}};
  plan.mutating_where = true;
  EXPECT_EQ(run(plan, "a__id, r__id, b__id"), (std::vector<std::string>{"3|3|1"}));
  // No __dalq_stage3 helper may remain in the temp schema once the condition has been applied.
  EXPECT_EQ(core_test::int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name LIKE '__dalq_stage3%'"), 0);
}

TEST(Stage3Lookup, CandidateConditionsAndScores) {
  auto db = core_test::open_memory();
  StageContext ctx{*db};
  // height is left out on purpose: a key without an id yields no candidate at all.
  ctx.key_ids = {{"name", 1}, {"age", 2}};
  auto pred = [](std::string key, ir::PropOp op, PrimV v) {
    return F{F::Pred{ir::ResPredicate{O::Prop{ir::GraphVarKind::Node, 0, std::move(key)}, op, O::Const{std::move(v)}}}};
  };
  struct Case {
    const char* name;
    F filter;
    bool text_index;
    std::int64_t score;  // -1: no candidate
    bool anchor;
  };
  // The score orders lookups by how few rows they should leave. An empty IN list scores highest at
  // 2000, as it can match nothing. Number equality is 1000, text equality 975 with an index and
  // 950 without, and a range 800. The 12-character prefix scores 700 and is an anchor, while the
  // 3-character prefix and the suffix score low and are not. Inequality gives no candidate.
  const std::vector<Case> cases = {
      {"number equality", pred("age", ir::PropOp::Eq, IntV{30}), false, 1000, true},
      {"number range", pred("age", ir::PropOp::Gt, IntV{30}), false, 800, true},
      {"text with index", pred("name", ir::PropOp::Eq, StringV{"Ann"}), true, 975, true},
      {"text without index", pred("name", ir::PropOp::Eq, StringV{"Ann"}), false, 950, true},
      {"empty IN", pred("name", ir::PropOp::In, StringListV{}), false, 2000, true},
      {"long prefix", pred("name", ir::PropOp::StartsWith, StringV{"abcdefghijkl"}), false, 700, true},
      {"short prefix", pred("name", ir::PropOp::StartsWith, StringV{"abc"}), false, 250, false},
      {"suffix", pred("name", ir::PropOp::EndsWith, StringV{"c"}), false, 50, false},
      {"inequality", pred("name", ir::PropOp::Ne, StringV{"c"}), false, -1, false},
      {"unknown key", pred("height", ir::PropOp::Eq, IntV{3}), false, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ctx is shared by all cases, so an index entered for one case has to be removed before the
    // next. The map is keyed by key id, and 1 is name.
    ctx.text_eq_indexes.clear();
    if (c.text_index) ctx.text_eq_indexes[1] = "np_txt_full_eq_name";
    auto cands = stage3_property_lookup_candidates(ctx, 0, 0, c.filter);
    // A negative expected score is the table's own mark for "no candidate"; the checks below would
    // otherwise read cands[0] of an empty list.
    if (c.score < 0) {
      EXPECT_TRUE(cands.empty());
      continue;
    }
    ASSERT_EQ(cands.size(), 1u);
    EXPECT_EQ(cands[0].score, c.score);
    EXPECT_EQ(cands[0].anchor != 0, c.anchor);
    // The condition must run as a filter of node_property rows.
    std::string sql = "SELECT count(*) FROM node_property np WHERE " + cands[0].condition;
    EXPECT_GE(core_test::int_of(db->conn(), sql), 0) << sql;
  }
  // Equal scores come out in ascending key order.
  F both = F::And{{pred("age", ir::PropOp::Eq, IntV{1}), pred("name", ir::PropOp::Eq, IntV{2})}};
  // Both predicates are number equalities and score the same. The filter names age (key 2) first,
  // yet the candidate for name (key 1) has to come first, which keeps the generated SQL stable.
  auto cands = stage3_property_lookup_candidates(ctx, 0, 0, both);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].key_id, 1);
}

TEST(Stage3Schema, IdConstraintsOfAFilter) {
  // Builds id(node 0) op v, the form of predicate from which id constraints are gathered.
  auto id_pred = [](ir::PropOp op, PrimV v) {
    return F{F::Pred{ir::ResPredicate{
        O::Expr{ir::Box<E>(E{E::Graph{ir::Graph<ir::Slot>{ir::Graph<ir::Slot>::NodeId{0}}}})}, op, O::Const{std::move(v)}}}};
  };
  struct Case {
    const char* name;
    F filter;
    // The two empty outcomes differ: nullopt means the filter does not limit the ids, while an
    // empty vector means that no id can match. Mixing them up would turn an impossible filter into
    // a full scan.
    std::optional<std::vector<std::int64_t>> ids;
  };
  // AND intersects: 5 with {1, 5} leaves 5, and 5 with 6 leaves an empty list. {1, 2, 3} with {3,
  // 2} gives 2, 3, in the order of the first list. An OR gives no constraint, even where each side
  // names an id.
  const std::vector<Case> cases = {
      {"one id within a list", F::And{{id_pred(ir::PropOp::Eq, IntV{5}), id_pred(ir::PropOp::In, IntListV{{1, 5}})}},
       std::vector<std::int64_t>{5}},
      {"contradiction", F::And{{id_pred(ir::PropOp::Eq, IntV{5}), id_pred(ir::PropOp::Eq, IntV{6})}},
       std::vector<std::int64_t>{}},
      {"list intersection keeps the first order",
       F::And{{id_pred(ir::PropOp::In, IntListV{{1, 2, 3}}), id_pred(ir::PropOp::In, IntListV{{3, 2}})}},
       std::vector<std::int64_t>{2, 3}},
      {"OR says nothing", F::Or{{id_pred(ir::PropOp::Eq, IntV{5}), id_pred(ir::PropOp::Eq, IntV{6})}}, std::nullopt},
      {"float id says nothing", id_pred(ir::PropOp::Eq, FloatV{1.5}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument says whether slot 0 is a node slot (true) or a relationship slot (false);
    // the same slot number can stand for either.
    EXPECT_EQ(id_constraint_values(graph_id_constraints(0, c.filter, true)), c.ids);
  }
  // The same predicate on a relationship id constrains no node.
  EXPECT_FALSE(id_constraint_values(graph_id_constraints(0, id_pred(ir::PropOp::Eq, IntV{5}), false)));
}

TEST(Stage3Names, TableNamesAndIdentifiers) {
  // Quotes are removed first and the number after the prefix goes up by one; "+3" is read as 3 and
  // gives 4. A suffix that is not a number cannot be counted up, so the name gets "_with"
  // appended.
  const std::pair<const char*, const char*> next[] = {
      {"__binds_7", "__binds_8"}, {"\"__binds_7\"", "__binds_8"}, {"__binds_+3", "__binds_4"}, {"__binds_ab", "__binds_ab_with"}};
  for (const auto& [in, out] : next) EXPECT_EQ(next_binds_table_name(in), out) << in;
  // An outer pair of quotes comes off and a doubled quote inside becomes one. The triple-quoted
  // form also ends as a"b, with no outer quote left. A bare name passes through unchanged.
  const std::pair<const char*, const char*> unquoted[] = {
      {"x", "x"}, {"\"x\"", "x"}, {"\"\"\"a\"\"b\"\"\"", "a\"b"}, {"\"a\"\"b\"", "a\"b"},
      // A name a user wrote keeps its blanks.
      {" x\n", " x\n"}};
  for (const auto& [in, out] : unquoted) EXPECT_EQ(unquote_ident(in), out) << in;
  // A name that is already quoted is not quoted twice, so callers such as run() can pass either
  // form.
  EXPECT_EQ(quote_ident_normalized("\"__binds_1\""), "\"__binds_1\"");
  EXPECT_EQ(json_string_literal("a\tb\x01"), "\"a\\tb\\u0001\"");
  EXPECT_EQ(indent_sql_lines("a\nb", 2), "  a\n  b");
}

TEST(Stage3DictionaryCheck, WholeWordsOutsideCommentsAndQuotes) {
  struct Case {
    const char* sql;
    bool rejected;
  };
  // Lower-case letters, digits and underscores extend a word, so my_key_dict and key_dict2 are
  // other names. A doubled quote does not end a text: in 'it''s key_dict' the table name is still
  // inside. The text 'a''' does end at its last quote, so the edge_type after it is found as a
  // real table.
  const Case cases[] = {
      {"SELECT id FROM key_dict", true},
      {"SELECT * FROM x JOIN edge_type t ON 1", true},
      {"-- reads key_dict\nSELECT 1", false},
      {"SELECT /* label_type */ 1", false},
      {"SELECT my_key_dict FROM t", false},
      {"SELECT key_dict2 FROM t", false},
      {"SELECT Xkey_dict FROM t", true},  // an upper-case letter does not join a word
      // A statement's own texts and names: values, never our tables.
      {"SELECT 'key_dict' FROM t", false},
      {"SELECT 'it''s key_dict' FROM t", false},
      {"SELECT 1 AS \"key_dict\" FROM \"__pad_v:label_type\"", false},
      {"SELECT 'a''' || x FROM edge_type", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The check reads the text of the steps and nothing is executed, so tables such as x and t
    // need not exist.
    Program ops{op::Exec{c.sql}};
    auto r = stage3_dictionary_check(ops);
    EXPECT_EQ(!r.ok(), c.rejected);
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(),
                "Internal error: Stage3 SQL referenced a dict table (key_dict/edge_type/label_type)");
    }
  }
}

}  // namespace
}  // namespace stage3_binds_test
}  // namespace dalq::staged
