// Row-driven node lookups: the order of the lookups, the index each names,
// the type split of values known only per row, and the shapes they refuse.
// Run against a small graph so that every join text is also valid SQL with
// the index it names.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/staged/stage3/row_lookup.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/database.h"
#include "core/stream.h"
#include "core_fixtures.h"

namespace row_lookup_sql_test {
namespace {

using namespace dalq;
using namespace dalq::staged;
using F = RowLookupForm;

class RowLookupSql : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exec("CREATE (:P {name: 'ann', age: 30}), (:P {name: 'ann', age: 40}), (:Q {name: 'ann', age: 30})"));
    ctx.label_ids = {{"P", id_of("label_type", "type", "P")}, {"Q", id_of("label_type", "type", "Q")}};
    ctx.key_ids = {{"name", id_of("key_dict", "name", "name")}, {"age", id_of("key_dict", "name", "age")}};
  }
  bool exec(const std::string& cypher) {
    auto r = run_query(*db, cypher, default_exec_options());
    if (!r.ok()) ADD_FAILURE() << r.error();
    return r.ok();
  }
  int64_t id_of(const char* table, const char* column, const char* name) {
    return scalar(std::string("SELECT id FROM ") + table + " WHERE " + column + " = '" + name + "'");
  }
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db->conn(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db->conn()) << "\n" << sql;
      return v;
    }
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The number of nodes the lookup finds for one row whose value column
  // "v" holds `value` (SQL).
  int64_t found(const RowLookupJoins& j, const std::string& value) {
    return scalar("SELECT count(" + j.id_expr + ") FROM (SELECT " + value + " AS v) u\n" + j.joins);
  }
  RowLookupCandidate name_is(std::string v, F form) { return {ctx.key_ids.at("name"), std::move(v), form}; }
  RowLookupCandidate age_is(std::string v, F form) { return {ctx.key_ids.at("age"), std::move(v), form}; }

  std::unique_ptr<Database> db = core_test::open_memory();
  StageContext ctx{*db};
};

// Per-row values: the text branch and the numeric branch each take only
// values of their own kind, and NULL finds nothing.
TEST_F(RowLookupSql, TypeSplitFollowsTheRowValue) {
  auto j = row_driven_node_lookup_sql(ctx, "n", {"P"}, {name_is("u.v", F::SqlPerRow)}, std::nullopt);
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_NE(j.value().joins.find("\"np_lu_n_0_num_lookup\" INDEXED BY idx_np_key_num"), std::string::npos);
  EXPECT_NE(j.value().joins.find("\"np_lu_n_0_text_lookup\" INDEXED BY idx_np_key_txt12"), std::string::npos);
  struct Case {
    const char* value;
    int64_t nodes;
  } cases[] = {{"'ann'", 2}, {"'an'", 0}, {"NULL", 0}, {"30", 0}};
  for (const auto& c : cases) EXPECT_EQ(found(j.value(), c.value), c.nodes) << c.value;

  auto age = row_driven_node_lookup_sql(ctx, "n", {}, {age_is("u.v", F::SqlPerRow)}, std::nullopt);
  ASSERT_TRUE(age.ok()) << age.error().display();
  struct Case2 {
    const char* value;
    int64_t nodes;
  } ages[] = {{"30", 2}, {"30.0", 2}, {"'30'", 0}, {"41", 0}};
  for (const auto& c : ages) EXPECT_EQ(found(age.value(), c.value), c.nodes) << c.value;
}

// The costlier lookup goes first and finds the node; the next one is tested
// on that node through the key-and-node index.
TEST_F(RowLookupSql, MostSelectiveLookupFirst) {
  auto j = row_driven_node_lookup_sql(ctx, "n", {"P"}, {age_is("40", F::IntConst), name_is("u.v", F::SqlText)},
                                      std::nullopt);
  ASSERT_TRUE(j.ok()) << j.error().display();
  const std::string& s = j.value().joins;
  const auto first = s.find("JOIN node_property \"np_lu_n_0\" INDEXED BY idx_np_key_txt12");
  const auto second = s.find("JOIN node_property \"np_lu_n_1\" INDEXED BY idx_np_keyid_node ON \"np_lu_n_1\".node_id = "
                             "(\"np_lu_n_0\".node_id)");
  EXPECT_NE(first, std::string::npos) << s;
  EXPECT_NE(second, std::string::npos) << s;
  EXPECT_EQ(j.value().id_expr, "\"np_lu_n_0\".node_id");
  EXPECT_EQ(found(j.value(), "'ann'"), 1);

  // A seeded node is only checked, never searched for.
  auto seeded = row_driven_node_lookup_sql(ctx, "n", {"Q"}, {name_is("'ann'", F::StringConst)}, std::string("u.v"));
  ASSERT_TRUE(seeded.ok()) << seeded.error().display();
  EXPECT_EQ(seeded.value().id_expr, "u.v");
  EXPECT_EQ(found(seeded.value(), std::to_string(scalar("SELECT max(id) FROM node"))), 1);
  EXPECT_EQ(found(seeded.value(), std::to_string(scalar("SELECT min(id) FROM node"))), 0);
}

TEST_F(RowLookupSql, CostTable) {
  ctx.text_eq_indexes[ctx.key_ids.at("name")] = "np_txt_full_eq_name";
  struct Case {
    RowLookupCandidate c;
    int64_t cost;
  } cases[] = {
      {age_is("1", F::IntConst), 700},        {age_is("1.5", F::FloatConst), 700},
      {age_is("'x'", F::StringConst), 800},   {name_is("'x'", F::StringConst), 950},
      {age_is("NULL", F::OtherConst), 0},     {age_is("v", F::SqlText), 825},
      {name_is("v", F::SqlText), 1000},       {name_is("v", F::SqlNumeric), 900},
      {age_is("v", F::SqlPerRow), 850},       {name_is("v", F::SqlPerRow), 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(row_lookup_candidate_cost(ctx, c.c), c.cost) << c.c.value;
  // A declared full text-equality index is named, and no prefix test is needed.
  auto j = row_driven_node_lookup_sql(ctx, "n", {}, {name_is("'ann'", F::StringConst)}, std::nullopt);
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_NE(j.value().joins.find("INDEXED BY \"np_txt_full_eq_name\""), std::string::npos);
  EXPECT_EQ(j.value().joins.find("substr("), std::string::npos);
}

TEST_F(RowLookupSql, RefusedShapesAndUnknownLabels) {
  auto b = row_driven_node_lookup_sql(ctx, "n", {}, {name_is("X'01'", F::OtherConst)}, std::nullopt);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(),
            "Invalid query: unsupported Stage3 shape: row-driven lookup only supports int/float/string RHS");
  auto l = row_driven_node_lookup_sql(ctx, "n", {"P"}, {}, std::nullopt);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().display(),
            "Invalid query: unsupported Stage3 shape: row-driven label-only lookup requires seeded node id");
  // A label no node carries finds nothing, with or without an id at hand.
  auto m = row_driven_node_lookup_sql(ctx, "n", {"P", "Nope"}, {name_is("u.v", F::SqlPerRow)}, std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m.value().joins, "JOIN (SELECT 1 WHERE 0) __missing_label ON 1=1\n");
  EXPECT_EQ(m.value().id_expr, "CAST(NULL AS INTEGER)");
  EXPECT_EQ(found(m.value(), "'ann'"), 0);
}

}  // namespace
}  // namespace row_lookup_sql_test
