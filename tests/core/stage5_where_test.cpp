// Filters applied by the projection of a staged block, run for real: a
// statement lowered into its block plan, a hand-made binds table holding
// every candidate binding, the block's WHERE handed to the projection as the
// filters Stage 3 left, and the rows of the yielded SELECT compared.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "block_lowering_support.h"
#include "core/backends/default/staged/block_plan_adapter.h"
#include "core/backends/default/staged/stage5/entry.h"
#include "core/backends/default/staged/stage5/filters.h"
#include "core/backends/default/staged/stage5/where.h"
#include "core_fixtures.h"
#include "types/runtime_blobs.h"
#include "types/sqlite_value.h"

namespace stage5_where_test {
namespace {

using nlohmann::json;
using namespace dalq;
using namespace dalq::staged;

// Nodes: 1 ann (P, age 30), 2 bob (P, age 25), 3 cy (P, no age), 4 dee (Q,
// age 'x'), 5 (P, name 7, age 2.5). Relationships: 1: 1-[K {w: 1}]->2,
// 2: 2-[L]->4, 3: 4-[K {w: 'a'}]->1.
constexpr const char* kGraph = R"sql(
INSERT INTO label_type(id, type) VALUES (1, 'P'), (2, 'Q');
INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '["P"]'), (3, '2', '["Q"]');
INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (3, 2, 0);
INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'w');
INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 2), (3, 2), (4, 3), (5, 2);
INSERT INTO node_property(node_id, key_id, value) VALUES
  (1, 1, 'ann'), (1, 2, 30), (2, 1, 'bob'), (2, 2, 25), (3, 1, 'cy'), (4, 1, 'dee'), (4, 2, 'x'),
  (5, 1, 7), (5, 2, 2.5);
INSERT INTO edge_type(id, type) VALUES (1, 'K'), (2, 'L');
INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1), (2, 2, 4, 2), (3, 4, 1, 1);
INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 3, 1), (3, 3, 'a');
)sql";

class Stage5WhereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    core_test::exec_ok(conn(), kGraph);
  }
  sqlite3* conn() { return db_->conn(); }

  StageContext context() {
    StageContext c{*db_};
    c.label_ids = {{"P", 1}, {"Q", 2}};
    c.rel_type_ids = {{"K", 1}, {"L", 2}};
    c.key_ids = {{"name", 1}, {"age", 2}, {"w", 3}};
    return c;
  }

  // The first block of the statement as a plan; the binds table __binds_1
  // gets the columns and rows given (SQL value lists, numbered from 1).
  struct Block {
    BlockPlan plan;
    Stage3Result s3;
  };
  Block block(const std::string& text, const std::vector<BindsColumn>& cols, const std::vector<std::string>& rows) {
    Block b;
    auto lowered = block_test::lower_all(text);
    if (lowered.error || lowered.segments.empty()) {
      ADD_FAILURE() << "lowering failed: " << (lowered.error ? lowered.error->debug() : "no block") << " in " << text;
      return b;
    }
    b.plan = block_plan_from_segment(lowered.segments.front());
    b.s3.binds_table = "__binds_1";
    std::string names = "\"__rn\"";
    for (const auto& c : cols) {
      b.s3.columns.add(c.name, c.sql_type, c.may_be_null);
      names += ", \"" + c.name + "\"";
    }
    for (const auto& n : b.plan.node_names) b.s3.columns.alias_kinds.emplace(n, kAliasNode);
    for (const auto& r : b.plan.rel_names) b.s3.columns.alias_kinds.emplace(r, kAliasRelationship);
    core_test::exec_ok(conn(), "DROP TABLE IF EXISTS temp.__binds_1");
    core_test::exec_ok(conn(), "CREATE TEMP TABLE __binds_1(" + names + ")");
    for (size_t i = 0; i < rows.size(); ++i)
      core_test::exec_ok(conn(),
                         "INSERT INTO __binds_1 VALUES (" + std::to_string(i + 1) + ", " + rows[i] + ")");
    // Everything Stage 3 could leave: the WHERE and every variable filter.
    // (Placements are built in place: GCC warns about copies of the variant.)
    auto& deferred = b.s3.deferred_filters;
    if (b.plan.where_) deferred.emplace_back(std::in_place_type<ir::FilterPlacement::GlobalWhere>);
    for (const auto& [slot, f] : b.plan.node_filters)
      deferred.emplace_back(ir::FilterPlacement::PerNodeFilter{b.plan.node_names.at(slot)});
    for (const auto& [slot, f] : b.plan.rel_filters)
      deferred.emplace_back(ir::FilterPlacement::PerEdgeFilter{b.plan.rel_names.at(slot)});
    return b;
  }

  // The SELECT of the block's RETURN, or the compile error.
  Result<std::string, EngineError> select_of(const Block& b) {
    auto out = stage5_emit_return(context(), b.s3, b.plan, b.plan.projection);
    if (!out) return make_err(std::move(out).error());
    if (out->steps.size() != 1 || !out->steps[0].get<op::YieldSelect>())
      return make_err(EngineError::internal("no single YieldSelect"));
    return out->steps[0].get<op::YieldSelect>()->select_sql;
  }

  std::vector<std::vector<json>> rows_of(const std::string& sql) {
    std::vector<std::vector<json>> out;
    auto st = prepare_statement_sql(conn(), sql);
    if (!st.ok()) {
      ADD_FAILURE() << st.error() << "\n" << sql;
      return out;
    }
    const int n = sqlite3_column_count(st->get());
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
      std::vector<json> row;
      for (int i = 0; i < n; ++i) {
        auto text = value_json_text(SqliteValueRef::from_value(sqlite3_column_value(st->get(), i)));
        row.push_back(text.ok() ? json::parse(*text) : json("<render error>"));
      }
      out.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(conn()) << "\n" << sql;
    return out;
  }

  // The ids of the nodes n that pass the WHERE, every node a candidate.
  std::vector<json> node_ids_passing(const std::string& where) {
    Block b = block("MATCH (n) WHERE " + where + " RETURN id(n) AS i",
                    {{"n__id", 0, SqlType::Integer}}, {"1", "2", "3", "4", "5"});
    auto sql = select_of(b);
    std::vector<json> out;
    if (!sql) {
      ADD_FAILURE() << where << ": " << sql.error().debug();
      return out;
    }
    for (auto& r : rows_of(*sql)) out.push_back(r.at(0));
    return out;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(Stage5WhereTest, NodeFiltersKeepOnlyRowsWhoseConditionIsTrue) {
  struct Case {
    const char* where;
    std::vector<json> ids;
  };
  const Case cases[] = {
      // Values of another kind compare as NULL: 'x' > 26 and 7 < 'c' drop the
      // row (SQLite alone orders text above numbers).
      {"n.age > 26", {1}},
      {"n.name < 'c'", {1, 2}},
      {"n.age >= 2.5 AND n.age < 26", {2, 5}},
      // NULL (a missing property) drops the row, also under NOT.
      {"NOT (n.age > 26)", {2, 5}},
      {"n.age > 26 OR n.age IS NULL", {1, 3}},
      {"n.age <> 30", {2, 4, 5}},
      {"n.nope = 1", {}},
      {"n.age IN [25, 30]", {1, 2}},
      {"n.name IN ['ann', 'dee', 'zed']", {1, 4}},
      {"n.age IN []", {}},
      {"n.name STARTS WITH 'a' OR n.name ENDS WITH 'e' OR n.name CONTAINS 'y'", {1, 3, 4}},
      // Label tests stay in the formula when they sit under OR.
      {"n:Q OR n.age = 25", {2, 4}},
      {"n:Missing OR n.age = 30", {1}},
      {"n.age + 1 > 26", {1}},
      {"size(n.name) = 3", {1, 2, 4}},
      {"n.name = 7", {5}},
      {"[a IN [1, 2, 3] WHERE a > id(n) | a * 10] = [20, 30]", {1}},
      {"size([a IN [1, 2, 3] WHERE a >= id(n)]) = 2", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(node_ids_passing(c.where), c.ids) << c.where;
}

TEST_F(Stage5WhereTest, TwoVariablesAndRelationshipFilters) {
  // Candidate rows: every relationship with its endpoints.
  const std::vector<BindsColumn> cols = {
      {"a__id", 0, SqlType::Integer}, {"r__id", 0, SqlType::Integer}, {"b__id", 0, SqlType::Integer}};
  const std::vector<std::string> rows = {"1, 1, 2", "2, 2, 4", "4, 3, 1"};
  struct Case {
    const char* where;
    std::vector<std::vector<json>> rows;
  };
  const Case cases[] = {
      {"a.age > b.age", {{"ann", "bob"}}},
      {"type(r) = 'K'", {{"ann", "bob"}, {"dee", "ann"}}},
      {"r.w = 1 OR r.w = 'a'", {{"ann", "bob"}, {"dee", "ann"}}},
      {"r.w > 0", {{"ann", "bob"}}},
      {"b:Q OR a.name = 'dee'", {{"bob", "dee"}, {"dee", "ann"}}},
      {"NOT a:P", {{"dee", "ann"}}},
  };
  for (const auto& c : cases) {
    Block b = block(std::string("MATCH (a)-[r]->(b) WHERE ") + c.where + " RETURN a.name AS a, b.name AS b", cols,
                    rows);
    auto sql = select_of(b);
    ASSERT_TRUE(sql.ok()) << c.where << ": " << sql.error().debug();
    EXPECT_EQ(rows_of(*sql), c.rows) << c.where << "\n" << *sql;
  }
}

TEST_F(Stage5WhereTest, FilteredRowsFeedDistinctOrderAndAggregates) {
  const std::vector<BindsColumn> cols = {{"n__id", 0, SqlType::Integer}};
  const std::vector<std::string> rows = {"1", "2", "3", "4", "5", "1"};
  // With a filter the ordered-first shape steps aside; the result is the same
  // as filtering first.
  Block limited = block("MATCH (n) WHERE n.age > 20 RETURN n.name AS name ORDER BY n.age DESC LIMIT 2", cols, rows);
  auto sql = select_of(limited);
  ASSERT_TRUE(sql.ok()) << sql.error().debug();
  EXPECT_EQ(rows_of(*sql), (std::vector<std::vector<json>>{{"ann"}, {"ann"}}));

  Block distinct = block("MATCH (n) WHERE n.age > 20 RETURN DISTINCT n.name AS name ORDER BY name", cols, rows);
  sql = select_of(distinct);
  ASSERT_TRUE(sql.ok()) << sql.error().debug();
  EXPECT_EQ(rows_of(*sql), (std::vector<std::vector<json>>{{"ann"}, {"bob"}}));

  Block counted = block("MATCH (n) WHERE n.age > 20 OR n.name = 'cy' RETURN count(*) AS c", cols, rows);
  sql = select_of(counted);
  ASSERT_TRUE(sql.ok()) << sql.error().debug();
  EXPECT_EQ(rows_of(*sql), (std::vector<std::vector<json>>{{4}}));
}

TEST_F(Stage5WhereTest, UnwindValuesResolveThroughTheBindsColumns) {
  const std::vector<BindsColumn> cols = {{"x", 1, SqlType::Blob}, {"n__id", 0, SqlType::Integer}};
  std::vector<std::string> rows;
  for (int x = 1; x <= 3; ++x)
    for (int n = 1; n <= 5; ++n) rows.push_back(std::to_string(x * 10) + ", " + std::to_string(n));
  Block b = block("UNWIND [10, 20, 30] AS x MATCH (n) WHERE n.age + 5 = x OR (x = 10 AND n.age IS NULL) "
                  "RETURN x, n.name AS name",
                  cols, rows);
  auto sql = select_of(b);
  ASSERT_TRUE(sql.ok()) << sql.error().debug();
  EXPECT_EQ(rows_of(*sql), (std::vector<std::vector<json>>{{10, "cy"}, {30, "bob"}})) << *sql;
}

TEST_F(Stage5WhereTest, RefusalsAndInternalErrors) {
  Stage5Scope scope;
  scope.binds_table = "__binds_1";
  scope.columns = {{"n__id", false, 0}};
  scope.node_vars = {"n", ""};
  JoinRegistry joins;
  using RO = ir::ResOperand;
  struct Refusal {
    ir::ResPredicate pred;
    const char* message;
  };
  const Refusal refusals[] = {
      {{RO::Prop{ir::GraphVarKind::Node, 0, "name"}, ir::PropOp::In, RO::BindCol{"n__id"}},
       "unsupported Stage5 shape: WHERE IN requires literal list RHS"},
      {{RO::Prop{ir::GraphVarKind::Node, 0, "name"}, ir::PropOp::Lt, std::nullopt},
       "unsupported Stage5 shape: WHERE predicate missing RHS"},
      {{RO::Prop{ir::GraphVarKind::Node, 1, "name"}, ir::PropOp::IsNull, std::nullopt},
       "WHERE: node var id 1 is empty"},
      {{RO::Label{1, "P"}, ir::PropOp::IsNull, std::nullopt}, "WHERE: label predicate on empty node alias (var id 1)"},
  };
  for (const auto& r : refusals) {
    auto leaf = where_pred_leaf_sql(scope, joins, r.pred);
    ASSERT_FALSE(leaf.ok()) << r.message;
    EXPECT_EQ(leaf.error().message, r.message);
  }
  auto out_of_range = where_operand_sql(scope, joins, RO::Prop{ir::GraphVarKind::Node, 2, "name"});
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().debug(), EngineError::internal("WHERE node var out of bounds").debug());

  // A deferred node filter whose id column the binds table lacks.
  Block missing = block("MATCH (n) WHERE n.age > 1 RETURN 1 AS one", {{"m__id", 0, SqlType::Integer}}, {"1"});
  missing.s3.deferred_filters.clear();
  missing.s3.deferred_filters.emplace_back(ir::FilterPlacement::PerNodeFilter{"n"});
  auto sql = select_of(missing);
  ASSERT_FALSE(sql.ok());
  EXPECT_NE(sql.error().message.find("binds table is missing 'n__id'"), std::string::npos) << sql.error().message;

  // A name that is neither a column nor a known alias.
  auto ref = bind_reference_sql(scope, "ghost");
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.error().message, "unknown bind reference 'ghost'");
}

// The WHERE of a projection sees the projection's own items first.
TEST_F(Stage5WhereTest, ProjectionFilterReadsItemValuesBeforeBindsColumns) {
  core_test::exec_ok(conn(), "CREATE TEMP TABLE __binds_1(\"__rn\", \"n__id\", \"a\")");
  core_test::exec_ok(conn(), "INSERT INTO __binds_1 VALUES (1, 1, 100), (2, 2, 0), (3, 4, 0)");
  Stage5Scope scope;
  const StageIdMap keys = {{"name", 1}, {"age", 2}};
  scope.key_ids = &keys;
  scope.binds_table = "__binds_1";
  scope.columns = {{"n__id", false, 0}, {"a", true, 3}};
  scope.node_vars = {"n"};
  JoinRegistry joins;
  // The item a (n's age) hides the binds column a.
  WhereValueMap values = {{"a", ""}};
  auto age = joins.node_property(keys, "n", "age");
  ASSERT_TRUE(age.ok());
  values["a"] = *age;
  using SE = ir::SymExpr;
  auto bin = [](ir::IRBinOp op, SE l, SE r) { return SE{SE::Binary{op, ir::Box<SE>(std::move(l)), ir::Box<SE>(std::move(r))}}; };
  auto var = [](std::string n) { return SE{SE::Var{std::move(n)}}; };
  auto num = [](int64_t v) { return SE{SE::Const{PrimV{IntV{v}}}}; };
  auto run = [&](const lower::ProjectionFilter& f) {
    JoinRegistry local = joins;
    auto cond = projection_filter_sql(scope, local, values, f);
    EXPECT_TRUE(cond.ok()) << cond.error().debug();
    std::vector<json> out;
    if (!cond.ok() || !*cond) return out;
    for (auto& r : rows_of("SELECT b.\"__rn\" FROM __binds_1 b\n" + local.sql() + "WHERE " + **cond +
                           " ORDER BY b.\"__rn\""))
      out.push_back(r.at(0));
    return out;
  };
  EXPECT_EQ(run(bin(ir::IRBinOp::Gt, var("a"), num(26))), (std::vector<json>{1}));
  // 'x' > 26 is NULL, not true; NOT keeps NULL out as well.
  EXPECT_EQ(run(bin(ir::IRBinOp::Xor, bin(ir::IRBinOp::Gt, var("a"), num(26)), SE{SE::Const{PrimV{BoolV{true}}}})),
            (std::vector<json>{2}));
  // The formula form: the same names, the query language's ordering.
  using SF = ir::SymFilter;
  using SO = ir::SymOperand;
  const SF gt = SF::Pred{ir::SymPredicate{SO::BindCol{"a"}, ir::PropOp::Gt, SO::Const{PrimV{IntV{26}}}}};
  EXPECT_EQ(run(gt), (std::vector<json>{1}));
  EXPECT_EQ(run(SF{SF::Not{ir::Box<SF>(gt)}}), (std::vector<json>{2}));
  EXPECT_FALSE(run(std::monostate{}).size());
  // A comparison is a value too: (a > 26) = true.
  EXPECT_EQ(run(bin(ir::IRBinOp::Eq, bin(ir::IRBinOp::Gt, var("a"), num(26)), SE{SE::Const{PrimV{BoolV{true}}}})),
            (std::vector<json>{1}));

  struct Refusal {
    lower::ProjectionFilter filter;
    const char* message;
  };
  const Refusal refusals[] = {
      {bin(ir::IRBinOp::Add, var("a"), num(1)), "WHERE: unsupported boolean op Add"},
      {SF{SF::Pred{ir::SymPredicate{SO::BindCol{"a"}, ir::PropOp::In, SO::Const{PrimV{IntListV{{1}}}}}}},
       "unsupported Stage5 shape: RETURN/WITH WHERE IN not implemented yet"},
  };
  for (const auto& r : refusals) {
    JoinRegistry local;
    auto cond = projection_filter_sql(scope, local, values, r.filter);
    ASSERT_FALSE(cond.ok()) << r.message;
    EXPECT_EQ(cond.error().message, r.message);
  }
}

}  // namespace
}  // namespace stage5_where_test
