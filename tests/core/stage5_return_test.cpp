// The RETURN projection of a staged block, run for real: a hand-made binds
// table over a small graph inserted by SQL, projections lowered from Cypher
// text, and the rows of the yielded SELECT compared as JSON values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/return.h"
#include "core/engine/lower/projection.h"
#include "core_fixtures.h"
#include "lowering_test_support.h"
#include "types/runtime_blobs.h"
#include "types/sqlite_value.h"

namespace stage5_return_test {
namespace {

using nlohmann::json;
using namespace dalq;

// Graph: 1 ann (Person, age 30), 2 bob (Person, age 25), 3 (no labels, no
// properties), 4 cat (City+Person, age 'x'); relationships 1: 1-[KNOWS
// {since: 2020}]->2 and 2: 2-[LIKES]->4.
constexpr const char* kGraph = R"sql(
INSERT INTO label_type(id, type) VALUES (1, 'Person'), (2, 'City');
INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '["Person"]'), (3, '1,2', '["City","Person"]');
INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (3, 1, 0), (3, 2, 1);
INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'since');
INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 2), (3, 1), (4, 3);
INSERT INTO node_property(node_id, key_id, value) VALUES
  (1, 1, 'ann'), (1, 2, 30), (2, 1, 'bob'), (2, 2, 25), (4, 1, 'cat'), (4, 2, 'x');
INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS'), (2, 'LIKES');
INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1), (2, 2, 4, 2);
INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 3, 2020);
)sql";

// One row per binding: (n, r, m) and an UNWIND value x stored in x__value.
// Row numbers are not in id order, so __rn order is visible.
constexpr const char* kBinds = R"sql(
CREATE TEMP TABLE __binds_1("__rn" INTEGER PRIMARY KEY, "n__id" INTEGER, "r__id" INTEGER, "m__id" INTEGER,
                            "x__value" BLOB) WITHOUT ROWID;
INSERT INTO __binds_1 VALUES
  (1, 2, 2, 4, 7), (2, 1, 1, 2, 'a'), (3, 4, NULL, NULL, NULL), (4, 3, NULL, NULL, CAST(X'8031' AS BLOB)),
  (5, 1, 1, 2, 'b');
)sql";

// The binding clauses the projections are written after (they bind the names
// the analyzer checks; the projection is lowered on its own).
constexpr const char* kPrefix = "UNWIND [1] AS x MATCH (n)-[r]->(m) ";

// Fixture that takes a RETURN text through parsing, lowering, step emission and SQLite. The slot
// numbers used for lowering and the name lists in the scope describe the same variables and must
// be changed together.
class Stage5ReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    core_test::exec_ok(conn(), kGraph);
    core_test::exec_ok(conn(), kBinds);
    // These ids repeat the ones kGraph inserts by hand; nothing reads them back from the
    // dictionaries.
    keys_ = {{"name", 1}, {"age", 2}, {"since", 3}};
    labels_ = {{"Person", 1}, {"City", 2}};
    // The scope keeps pointers to these maps, so they are fixture members that live as long as the
    // scope does.
    scope_.key_ids = &keys_;
    scope_.label_ids = &labels_;
    scope_.binds_table = "__binds_1";
    scope_.columns = {{"n__id", false, 0}, {"r__id", true, 0}, {"m__id", true, 0}, {"x__value", true, 3}};
    scope_.node_vars = {"n", "m"};
    scope_.rel_vars = {"r"};
    scope_.value_vars = {"x"};
    scope_.row_aliases = {"x"};
  }

  sqlite3* conn() { return db_->conn(); }

  // Slots index the scope's name lists: n and m are 0 and 1 in node_vars. Relationships are
  // numbered on their own, so r is 0 too.
  lower::ProjectionInputs inputs() {
    lower::ProjectionInputs in;
    in.catalogue = db_->function_catalogue.get();
    in.node_vars = {{"n", 0}, {"m", 1}};
    in.rel_vars = {{"r", 0}};
    in.other_names = {"x"};
    return in;
  }

  // Failures are reported with ADD_FAILURE and an empty projection, because gtest's ASSERT macros
  // can only return from void functions.
  lower::LoweredProjection lower(const std::string& ret) {
    ClauseList cs = lowering_test::parse_clauses(std::string(kPrefix) + ret);
    // The RETURN has to be the last clause. The pointer refers into cs, which must therefore stay
    // alive until lowering is done.
    const auto* r = cs.empty() ? nullptr : std::get_if<Clause::Return>(&cs.back().v);
    if (!r) {
      ADD_FAILURE() << "no RETURN in " << ret;
      return {};
    }
    // The false says that this is a RETURN and not a WITH; FilterOfGroupedRows passes true at the
    // same place.
    auto p = lower::lower_projection_clause(inputs(), false, r->exprs, r->distinct, std::nullopt, r->order_by, r->skip,
                                            r->limit);
    if (!p) {
      ADD_FAILURE() << p.error().debug();
      return {};
    }
    return std::move(p).value();
  }

  // The YieldSelect of the projection, its column names and rows (each cell
  // as its JSON value).
  struct Run {
    // Kept so that a test can check the shape of the query, such as its number of joins, and not
    // only its rows.
    std::string sql;
    std::vector<std::string> columns;
    std::vector<std::vector<json>> rows;
    // One entry per column; in the entity test nodes have 1 and relationships 2.
    std::vector<uint8_t> kinds;
  };
  // Executes the yielded SELECT directly on the connection. Any failure on the way is recorded and
  // whatever has been gathered so far is returned, so callers check the row count before indexing.
  Run run(const lower::LoweredProjection& proj) {
    Run out;
    auto steps = stage5_emit_return_steps(scope_, proj);
    if (!steps) {
      ADD_FAILURE() << steps.error().debug();
      return out;
    }
    EXPECT_EQ(steps->size(), 1u);
    const auto* y = steps->at(0).get<op::YieldSelect>();
    if (!y) {
      ADD_FAILURE() << "no YieldSelect";
      return out;
    }
    out.sql = y->select_sql;
    out.kinds = y->column_kinds;
    auto st = prepare_statement_sql(conn(), y->select_sql);
    if (!st.ok()) {
      ADD_FAILURE() << st.error() << "\n" << y->select_sql;
      return out;
    }
    const int n = sqlite3_column_count(st->get());
    for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(st->get(), i));
    // Declared outside the loop because its last value tells a normal end (SQLITE_DONE) from an
    // error in the middle of the rows.
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
      std::vector<json> row;
      for (int i = 0; i < n; ++i) {
        // Each cell is rendered to JSON text and parsed again, so comparisons do not depend on how
        // the value is stored or on the order of object keys.
        auto text = value_json_text(SqliteValueRef::from_value(sqlite3_column_value(st->get(), i)));
        EXPECT_TRUE(text.ok());
        // A cell that cannot be rendered becomes a marker string, which keeps the row at its full
        // width and shows up in the mismatch.
        row.push_back(text.ok() ? json::parse(*text) : json("<render error>"));
      }
      out.rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(conn()) << "\n" << y->select_sql;
    return out;
  }
  Run run(const std::string& ret) { return run(lower(ret)); }

  // The rows of a one-column projection.
  std::vector<json> column(const std::string& ret) {
    std::vector<json> out;
    for (auto& row : run(ret).rows) out.push_back(row.at(0));
    return out;
  }

  std::unique_ptr<Database> db_;
  StageIdMap keys_, labels_;
  Stage5Scope scope_;
};

// The expected form of a node value; elementId is the same id written as decimal text.
json node_json(int64_t id, std::vector<std::string> labels, json props) {
  return json{{"identity", id}, {"elementId", std::to_string(id)}, {"labels", labels}, {"properties", props}};
}

// Without ORDER BY the rows follow __rn, so the ids come as 2, 1, 4, 3, 1. The first row's
// relationship has no since property and gives null, just as the missing relationships do. A
// column without an alias is named by its expression text, here m.name.
TEST_F(Stage5ReturnTest, PlainProjectionKeepsBindingRowOrderAndNamesColumnsByAlias) {
  Run r = run("RETURN n.name AS name, m.name, r.since AS since, id(n) AS i");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"name", "m.name", "since", "i"}));
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0], (std::vector<json>{"bob", "cat", nullptr, 2}));
  EXPECT_EQ(r.rows[1], (std::vector<json>{"ann", "bob", 2020, 1}));
  EXPECT_EQ(r.rows[2], (std::vector<json>{"cat", nullptr, nullptr, 4}));
  EXPECT_EQ(r.rows[3], (std::vector<json>{nullptr, nullptr, nullptr, 3}));
  EXPECT_EQ(r.rows[4], (std::vector<json>{"ann", "bob", 2020, 1}));
}

// n.name is read three times, twice as a column and once as the sort key, but needs one join.
// n.age needs the second, so the SQL holds exactly two.
TEST_F(Stage5ReturnTest, OnePropertyJoinServesEveryReaderOfTheSameKey) {
  Run r = run("RETURN n.name, n.name AS again, n.age ORDER BY n.name");
  size_t joins = 0;
  // Searching on from p + 1 makes each occurrence count once.
  for (size_t p = r.sql.find("LEFT JOIN node_property"); p != std::string::npos;
       p = r.sql.find("LEFT JOIN node_property", p + 1))
    ++joins;
  EXPECT_EQ(joins, 2u) << r.sql;
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0][1], "ann");
}

TEST_F(Stage5ReturnTest, EntityValuesAreTheTaggedObjects) {
  Run r = run("RETURN n, r, m");
  // Column kinds follow the projected order n, r, m.
  EXPECT_EQ(r.kinds, (std::vector<uint8_t>{1, 2, 1}));
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[1][0], node_json(1, {"Person"}, {{"age", 30}, {"name", "ann"}}));
  EXPECT_EQ(r.rows[1][1], (json{{"identity", 1},
                                {"elementId", "1"},
                                {"type", "KNOWS"},
                                {"start", 1},
                                {"end", 2},
                                {"properties", {{"since", 2020}}}}));
  // The labels come in the order City, Person, although Person has the smaller id.
  EXPECT_EQ(r.rows[0][2], node_json(4, {"City", "Person"}, {{"age", "x"}, {"name", "cat"}}));
  // No labels and no properties give the empty array and object; a NULL id
  // gives NULL, not an empty object.
  EXPECT_EQ(r.rows[3][0], node_json(3, {}, json::object()));
  EXPECT_EQ(r.rows[3][1], nullptr);
  EXPECT_EQ(r.rows[3][2], nullptr);
}

// The last check sorts by m.name first: bob, bob, cat, then the two rows without m. Those two are
// nodes 4 and 3 in binding order, so 3 before 4 shows that the second key decides before the row
// number does.
TEST_F(Stage5ReturnTest, OrderByUsesTheQueryLanguageOrderAcrossKindsWithRowNumberTieBreak) {
  // ages by row: 25, 30, 'x', NULL, 30; strings sort before numbers, NULL last.
  EXPECT_EQ(column("RETURN id(n) AS i ORDER BY n.age"), (std::vector<json>{4, 2, 1, 1, 3}));
  // DESC reverses the whole order across kinds: null comes first, then the numbers downwards, then
  // the string.
  EXPECT_EQ(column("RETURN n.age AS a ORDER BY a DESC"), (std::vector<json>{nullptr, 30, 30, 25, "x"}));
  // Two sort keys: the second breaks the first's ties.
  EXPECT_EQ(column("RETURN id(n) AS i ORDER BY m.name, i"), (std::vector<json>{1, 1, 2, 3, 4}));
}

// One query and the values of its single column, in the order they must arrive.
struct PagingCase {
  std::string ret;
  std::vector<json> expected;
};

class Stage5PagingTest : public Stage5ReturnTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(Stage5PagingTest, Rows) { EXPECT_EQ(column(GetParam().ret), GetParam().expected) << GetParam().ret; }

// The names in binding order are bob, ann, cat, null, ann. Sorted they are ann, ann, bob, cat,
// null, so SKIP 1 LIMIT 2 leaves ann and bob. With DISTINCT the duplicate goes first and the same
// paging leaves bob and cat. The ids in binding order are 2, 1, 4, 3, 1, so SKIP 3 gives 3 and 1.
// DISTINCT treats nulls as equal, so the two rows without m yield one null.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Stage5PagingTest,
    ::testing::Values(
        // ordered-first: sort and cut the binds rows, ties in __rn order
        PagingCase{"RETURN n.name AS v ORDER BY n.age DESC LIMIT 3", {nullptr, "ann", "ann"}},
        PagingCase{"RETURN id(n) AS v ORDER BY id(n) LIMIT 2 ", {1, 1}},
        PagingCase{"RETURN n.name AS v ORDER BY v SKIP 1 LIMIT 2", {"ann", "bob"}},
        // plain: SKIP alone, LIMIT alone, no ORDER BY keeps __rn order
        PagingCase{"RETURN id(n) AS v SKIP 3", {3, 1}},
        PagingCase{"RETURN id(n) AS v LIMIT 2", {2, 1}},
        PagingCase{"RETURN id(n) AS v LIMIT 0", {}},
        // DISTINCT keeps the first row of each value, then orders and pages
        PagingCase{"RETURN DISTINCT n.name AS v", {"bob", "ann", "cat", nullptr}},
        PagingCase{"RETURN DISTINCT n.name AS v ORDER BY v DESC", {nullptr, "cat", "bob", "ann"}},
        PagingCase{"RETURN DISTINCT n.name AS v ORDER BY v SKIP 1 LIMIT 2", {"bob", "cat"}},
        PagingCase{"RETURN DISTINCT id(m) AS v ORDER BY v", {2, 4, nullptr}}));

TEST_F(Stage5ReturnTest, DistinctOrdersByTheKeptRowsHiddenKey) {
  // Two rows named ann (rows 2 and 5): the first stays, and the sort key of an
  // expression that is not projected itself is carried along as a hidden column.
  Run r = run("RETURN DISTINCT n.name AS v ORDER BY toUpper(n.name) DESC");
  std::vector<json> got;
  for (auto& row : r.rows) got.push_back(row.at(0));
  // The hidden sort column must not appear in the result: v is the only column the reader sees.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"v"}));
  EXPECT_EQ(got, (std::vector<json>{nullptr, "cat", "bob", "ann"}));
}

// Plain values such as 7 and 'a' pass through unchanged, while the blob bound to x in the fourth
// row comes back as the full object of node 1.
TEST_F(Stage5ReturnTest, ReferenceInAValueColumnReturnsTheEntity) {
  Run r = run("RETURN x");
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0][0], 7);
  EXPECT_EQ(r.rows[1][0], "a");
  EXPECT_EQ(r.rows[3][0], node_json(1, {"Person"}, {{"age", 30}, {"name", "ann"}}));
}

// Built by hand, because the point is a projection whose only item is a hidden sort key. Every
// binding row must still give a row. Sorting by id downwards puts node 4 first, so the value 1
// shows that the hidden key itself is not returned.
TEST_F(Stage5ReturnTest, ProjectionWithOnlyHiddenItemsHasOneColumnUnderscore) {
  lower::LoweredProjection p;
  p.items.push_back(ir::ReturnItem::NodeId{0, "__ob_0"});
  p.order_by.push_back({"__ob_0", lower::SortDirection::Desc});
  Run r = run(p);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"_"}));
  EXPECT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0][0], 1);
}


struct ExprCase {
  std::string ret;
  std::vector<json> expected;  // one value per binding row
};

// The queries have no ORDER BY, so the expected values line up with the binding rows in __rn
// order.
class Stage5ExprTest : public Stage5ReturnTest, public ::testing::WithParamInterface<ExprCase> {};

TEST_P(Stage5ExprTest, ValuePerBindingRow) { EXPECT_EQ(column(GetParam().ret), GetParam().expected) << GetParam().ret; }

const json kNull = nullptr;

// Null handling decides many rows. For the third row 'x' > 26 is null, but null AND false is
// false, since 'cat' does not start with 'a'; on the fourth row both sides are null and so is the
// result. A null condition in CASE WHEN falls through to ELSE. Adding 1 to the text 'x' joins them
// to "x1". The range runs from id(n) to 4 in steps of 2, so id 1 gives [1, 3] and id 4 gives [4].
// Iterating over a string instead of a list gives null.
INSTANTIATE_TEST_SUITE_P(
    Scalars, Stage5ExprTest,
    ::testing::Values(
        // comparisons yield boolean values; NULL operands give NULL
        ExprCase{"RETURN n.age > 26 AS v", {false, true, kNull, kNull, true}},
        ExprCase{"RETURN n.name = 'ann' AS v", {false, true, false, kNull, true}},
        ExprCase{"RETURN n.age > 26 AND n.name STARTS WITH 'a' AS v", {false, true, false, kNull, true}},
        ExprCase{"RETURN n.age IS NULL AS v", {false, false, false, true, false}},
        // arithmetic, chains and text
        ExprCase{"RETURN n.age + 1 AS v", {26, 31, "x1", kNull, 31}},
        ExprCase{"RETURN id(n) + id(n) + 1 AS v", {5, 3, 9, 7, 3}},
        ExprCase{"RETURN size(n.name) AS v", {3, 3, 3, kNull, 3}},
        ExprCase{"RETURN CASE x WHEN 7 THEN 'seven' WHEN 'a' THEN 'a!' ELSE 'other' END AS v",
                 {"seven", "a!", "other", "other", "other"}},
        ExprCase{"RETURN CASE WHEN n.age > 26 THEN 'old' ELSE 'young' END AS v",
                 {"young", "old", "young", "young", "old"}},
        ExprCase{"RETURN coalesce(m.name, n.name, 'none') AS v", {"cat", "bob", "cat", "none", "bob"}},
        // graph accessors
        ExprCase{"RETURN n:Person AS v", {true, true, true, false, true}},
        ExprCase{"RETURN n:Nope AS v", {false, false, false, false, false}},
        ExprCase{"RETURN labels(n) AS v", {json{"Person"}, json{"Person"}, json{"City", "Person"}, json::array(),
                                            json{"Person"}}},
        ExprCase{"RETURN keys(n) AS v",
                 {json{"age", "name"}, json{"age", "name"}, json{"age", "name"}, json::array(), json{"age", "name"}}},
        ExprCase{"RETURN properties(r) AS v", {json::object(), json{{"since", 2020}}, kNull, kNull, json{{"since", 2020}}}},
        ExprCase{"RETURN type(r) AS v", {"LIKES", "KNOWS", kNull, kNull, "KNOWS"}},
        ExprCase{"RETURN startNode(r).name AS v", {"bob", "ann", kNull, kNull, "ann"}},
        // lists
        ExprCase{"RETURN [id(n), 'x', true, null] AS v",
                 {json{2, "x", true, nullptr}, json{1, "x", true, nullptr}, json{4, "x", true, nullptr},
                  json{3, "x", true, nullptr}, json{1, "x", true, nullptr}}},
        ExprCase{"RETURN range(id(n), 4, 2) AS v", {json{2, 4}, json{1, 3}, json{4}, json{3}, json{1, 3}}},
        ExprCase{"RETURN head([id(m)]) AS v", {4, 2, kNull, kNull, 2}},
        // list comprehensions, nested ones and the counting form of size()
        ExprCase{"RETURN [y IN [1, 2, 3] WHERE y > 1 | y * 10] AS v",
                 {json{20, 30}, json{20, 30}, json{20, 30}, json{20, 30}, json{20, 30}}},
        ExprCase{"RETURN [y IN [id(n), 10] | y + id(n)] AS v",
                 {json{4, 12}, json{2, 11}, json{8, 14}, json{6, 13}, json{2, 11}}},
        ExprCase{"RETURN size([y IN [1, 2, 3] WHERE y > id(n)]) AS v", {1, 2, 0, 0, 2}},
        ExprCase{"RETURN [y IN [[1, 2], [id(n)]] | [z IN y | z + 1]] AS v",
                 {json{{2, 3}, {3}}, json{{2, 3}, {2}}, json{{2, 3}, {5}}, json{{2, 3}, {4}}, json{{2, 3}, {2}}}},
        ExprCase{"RETURN [y IN n.name | y] AS v", {kNull, kNull, kNull, kNull, kNull}},
        ExprCase{"RETURN {k: n.name} AS v", {json{{"k", "bob"}}, json{{"k", "ann"}}, json{{"k", "cat"}},
                                              json{{"k", nullptr}}, json{{"k", "ann"}}}}));

// The column kinds speak only for whole columns, so an entity inside a list has to name its own
// kind in the __dalq$type field.
TEST_F(Stage5ReturnTest, EntitiesInsideListsCarryTheirKindMarker) {
  Run r = run("RETURN [n, r] AS v");
  ASSERT_EQ(r.rows.size(), 5u);
  const json& list = r.rows[1][0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["__dalq$type"], "node");
  EXPECT_EQ(list[0]["identity"], 1);
  EXPECT_EQ(list[0]["properties"], (json{{"age", 30}, {"name", "ann"}}));
  EXPECT_EQ(list[1]["__dalq$type"], "relationship");
  EXPECT_EQ(list[1]["type"], "KNOWS");
  // The missing relationship keeps its place in the list as null, so the positions of the other
  // elements do not shift.
  EXPECT_EQ(r.rows[3][0][1], nullptr);  // no relationship on that row
}

TEST_F(Stage5ReturnTest, TypeOfARelationshipDeletedEarlierInTheBlock) {
  // Edge 1 is gone from the graph while the bindings still refer to it; its type id survives only
  // in this side table.
  core_test::exec_ok(conn(),
                     "CREATE TEMP TABLE __deleted_types(edge_id INTEGER PRIMARY KEY, type_id INTEGER);"
                     "INSERT INTO __deleted_types VALUES (1, 1); DELETE FROM edge WHERE id = 1;");
  // With the table named in the scope, rows 2 and 5 still give KNOWS for the deleted edge, and the
  // first row still finds LIKES for the edge that exists.
  scope_.deleted_types_table = "__deleted_types";
  EXPECT_EQ(column("RETURN type(r) AS v"), (std::vector<json>{"LIKES", "KNOWS", kNull, kNull, "KNOWS"}));
}

// A query and its complete result, one inner vector per group.
struct AggCase {
  std::string ret;
  std::vector<std::vector<json>> rows;
};

class Stage5AggTest : public Stage5ReturnTest, public ::testing::WithParamInterface<AggCase> {};

TEST_P(Stage5AggTest, GroupedRows) { EXPECT_EQ(run(GetParam().ret).rows, GetParam().rows) << GetParam().ret; }

// sum takes the ages 25, 30 and 30 and gives 85, leaving out 'x' and null. avg takes all five ids,
// 11 / 5 = 2.2. Node 1 is bound twice, so count(DISTINCT n) is 4 while size(collect(n)) is 5.
// count(m) and collect(n.name) skip nulls, but as a grouping key null forms a group of its own.
// When ORDER BY leaves ties, as in the last case, the groups stay in the order of their first row.
INSTANTIATE_TEST_SUITE_P(
    Aggregates, Stage5AggTest,
    ::testing::Values(
        AggCase{"RETURN count(*) AS c", {{5}}},
        // groups come in the order of their first binding row
        AggCase{"RETURN n.name AS k, count(*) AS c", {{"bob", 1}, {"ann", 2}, {"cat", 1}, {kNull, 1}}},
        AggCase{"RETURN n.name AS k, count(*) AS c ORDER BY c DESC, k",
                {{"ann", 2}, {"bob", 1}, {"cat", 1}, {kNull, 1}}},
        AggCase{"RETURN n.name AS k, count(*) AS c ORDER BY k LIMIT 2", {{"ann", 2}, {"bob", 1}}},
        AggCase{"RETURN collect(n.name) AS c", {{json{"bob", "ann", "cat", "ann"}}}},
        AggCase{"RETURN collect(DISTINCT n.name) AS c", {{json{"bob", "ann", "cat"}}}},
        // values that are not numbers are left out of sum and avg
        AggCase{"RETURN sum(n.age) AS s, avg(id(n)) AS a", {{85, 2.2}}},
        AggCase{"RETURN count(DISTINCT n) AS c, count(m) AS d, max(id(n)) AS x", {{4, 3, 4}}},
        // computed after grouping
        AggCase{"RETURN count(*) * 2 AS c", {{10}}},
        AggCase{"RETURN size(collect(n)) AS c", {{5}}},
        AggCase{"RETURN n.name AS k, count(*) + 1 AS c ORDER BY c DESC",
                {{"ann", 3}, {"bob", 2}, {"cat", 2}, {kNull, 2}}}));

// A grouping WITH whose WHERE the RETURN takes over: the filter holds for the
// groups, whether the items are grouped values or computed from them.
TEST_F(Stage5ReturnTest, FilterOfGroupedRows) {
  // Lowers only the WITH clause and runs it as if it were the final projection. The added RETURN 1
  // just completes the query text for the parser.
  auto grouped = [&](const std::string& with) {
    ClauseList cs = lowering_test::parse_clauses(std::string(kPrefix) + with + " RETURN 1");
    const Clause::With* w = nullptr;
    // If there were several WITH clauses, the last one would be taken.
    for (const auto& c : cs)
      if (const auto* x = std::get_if<Clause::With>(&c.v)) w = x;
    if (!w) {
      ADD_FAILURE() << "no WITH in " << with;
      return Run{};
    }
    auto p = lower::lower_projection_clause(inputs(), true, w->exprs, w->distinct, w->where_, w->order_by, w->skip,
                                            w->limit);
    if (!p) {
      ADD_FAILURE() << p.error().debug();
      return Run{};
    }
    // The step builder rejects a projection marked as WITH, so the mark is cleared after lowering,
    // when the WHERE is already part of the projection.
    p->is_with = false;
    return run(*p);
  };
  using Rows = std::vector<std::vector<json>>;
  EXPECT_EQ(grouped("WITH n.name AS k, count(*) AS c WHERE c > 1").rows, (Rows{{"ann", 2}}));
  // Three groups have a count of 1: bob, cat and null. The comparison null <> 'bob' is null and
  // not true, so the null group is dropped as well and only cat remains.
  EXPECT_EQ(grouped("WITH n.name AS k, count(*) AS c ORDER BY k WHERE c = 1 AND k <> 'bob'").rows,
            (Rows{{"cat", 1}}));
  // The filter sees the computed item: ann has 2 + 1 = 3, the other groups have 2.
  EXPECT_EQ(grouped("WITH n.name AS k, count(*) + 1 AS c WHERE c > 2").rows, (Rows{{"ann", 3}}));
  // The filter also applies without grouping keys: the single total of 5 fails c > 9, which leaves
  // no row at all.
  EXPECT_EQ(grouped("WITH count(*) AS c WHERE c > 9").rows, Rows{});
}

// Without a grouping key the aggregates still give one row, with a count of 0 and an empty list
// instead of null. With a key there are no groups and so no rows.
TEST_F(Stage5ReturnTest, AggregatesOverNoBindingRows) {
  core_test::exec_ok(conn(), "DELETE FROM __binds_1;");
  EXPECT_EQ(run("RETURN count(*) AS c, collect(n.name) AS l").rows, (std::vector<std::vector<json>>{{0, json::array()}}));
  EXPECT_TRUE(run("RETURN n.name AS k, count(*) AS c").rows.empty());
}

// The nodes are collected in binding order, so the first element is node 2 and the third is node
// 4; node 1 appears twice among the five.
TEST_F(Stage5ReturnTest, CollectOfNodesGivesNodeValues) {
  Run r = run("RETURN collect(n) AS c");
  ASSERT_EQ(r.rows.size(), 1u);
  const json& c = r.rows[0][0];
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0]["identity"], 2);
  EXPECT_EQ(c[2]["labels"], (json{"City", "Person"}));
}

// A property read on the __unwind variable is not a graph read: its value field stands for the one
// row alias of the block, here x.
TEST_F(Stage5ReturnTest, RowAliasFieldsReadTheSingleRowAlias) {
  // Appended after n and m, so it takes slot 2, the slot the item below reads from.
  scope_.node_vars.push_back("__unwind");
  lower::LoweredProjection p;
  p.items.push_back(ir::ReturnItem::NodeProperty{2, "value", "v"});
  Run r = run(p);
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0][0], 7);
  EXPECT_EQ(r.rows[1][0], "a");
  EXPECT_EQ(r.rows[3][0], node_json(1, {"Person"}, {{"age", 30}, {"name", "ann"}}));
  // With a second alias it is no longer clear which one the field means, so emission must fail
  // instead of picking one.
  scope_.row_aliases.push_back("y");
  auto steps = stage5_emit_return_steps(scope_, p);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().message,
            "unsupported Stage5 shape: RETURN __unwind.<field>: requires exactly one UNWIND/BIND alias");
}

// GCC 12 reports a false maybe-uninitialized in the variant copy below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(Stage5ReturnTest, ShapesNotBuiltYetFailWithAShapeError) {
  // The lambda returns void, so a failed ASSERT leaves only this check and the next shape is still
  // tried.
  auto fails = [&](const lower::LoweredProjection& p, const std::string& text) {
    auto steps = stage5_emit_return_steps(scope_, p);
    ASSERT_FALSE(steps.ok()) << text;
    EXPECT_EQ(steps.error().kind, EngineError::Kind::InvalidQuery) << text;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(steps.error().message.rfind("unsupported Stage5 shape: ", 0), 0u) << steps.error().message;
  };
  // The same projection is valid as a RETURN; only the flag is changed, so the failure can come
  // from nothing else.
  lower::LoweredProjection with = lower("RETURN n.name AS k");
  with.is_with = true;
  fails(with, "WITH");
  lower::LoweredProjection pct;
  pct.items.push_back(ir::ReturnItem::Agg{ir::AggItem{ir::AggKind::PercentileCont, ir::AggArg::NodeProp{0, "age"},
                                                      ir::SymExpr::Const{PrimV{FloatV{0.5}}}, true, "p"}});
  // Set by hand, because this projection does not pass through the lowering.
  pct.aggregating = true;
  fails(pct, "DISTINCT percentile");
  // Deferred filters are applied now: stage5_where_test.cpp.
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A block without a projection is a valid case: it succeeds with an empty step list and does not
// report an error.
TEST_F(Stage5ReturnTest, NoProjectionGivesNoSteps) {
  auto steps = stage5_emit_return_steps(scope_, std::nullopt);
  ASSERT_TRUE(steps.ok());
  EXPECT_TRUE(steps->empty());
}

}  // namespace
}  // namespace stage5_return_test
