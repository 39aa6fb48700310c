// Bound input tables over in-memory rows: the dalq_bind_rows module, the
// database and transaction bind lists, parameter-row steps, materialisation
// and the existence check of BIND('name').
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/bind_rows_vtab.h"
#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/transaction.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::open_memory;
using core_test::rows_of;

namespace {

BoundCell cell_int(int64_t v) { return {BoundCell::Kind::Int, v, 0.0, {}}; }
BoundCell cell_text(std::string s) { return {BoundCell::Kind::Text, 0, 0.0, std::move(s)}; }

std::shared_ptr<BindSource> cells_source(std::vector<std::string> columns, std::vector<std::vector<BoundCell>> rows) {
  auto s = std::make_shared<BindSource>();
  s->kind = BindSource::Kind::Cells;
  s->columns = std::move(columns);
  for (auto& row : rows)
    for (auto& cell : row) s->cells.push_back(std::move(cell));
  return s;
}

}  // namespace

TEST(BindSourcesTest, CellValuesReachSqlInStoredForm) {
  auto db = open_memory();
  auto src = cells_source({"v"}, {{{BoundCell::Kind::Null, 0, 0.0, {}}},
                                  {{BoundCell::Kind::Bool, 1, 0.0, {}}},
                                  {{BoundCell::Kind::Bool, 0, 0.0, {}}},
                                  {cell_int(-5)},
                                  {{BoundCell::Kind::Float, 0, 2.5, {}}},
                                  {cell_text("hé")},
                                  {{BoundCell::Kind::Bytes, 0, 0.0, std::string("\x00\x01", 2)}},
                                  {{BoundCell::Kind::Json, 0, 0.0, "{\"a\":1}"}}});
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", src).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT rowid, typeof(v), hex(v) FROM temp.t"),
            (std::vector<std::string>{"1|null|", "2|blob|01", "3|blob|00", "4|integer|2D35", "5|real|322E35",
                                      "6|text|68C3A9", "7|blob|0001", "8|blob|037B2261223A317D"}));
}

TEST(BindSourcesTest, ColumnNamesNeedingQuotesKeepTheirData) {
  auto db = open_memory();
  const std::vector<std::string> names = {"a\"b", "x, y", "(", "ptr=1", "plain"};
  std::vector<BoundCell> row;
  for (int64_t i = 0; i < 5; ++i) row.push_back(cell_int(i * 10));
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "odd \"name\"", cells_source(names, {row})).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT name FROM pragma_table_info('odd \"name\"', 'temp')"),
            (std::vector<std::string>{"a\"b", "x, y", "(", "ptr=1", "plain"}));
  EXPECT_EQ(rows_of(db->conn(), "SELECT \"a\"\"b\", \"x, y\", \"(\", \"ptr=1\", plain FROM temp.\"odd \"\"name\"\"\""),
            (std::vector<std::string>{"0|10|20|30|40"}));
}

TEST(BindSourcesTest, RebindingANameReplacesTableAndEntry) {
  auto db = open_memory();
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"a"}, {{cell_int(1)}, {cell_int(2)}})).ok());
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "u", cells_source({"a"}, {{cell_int(9)}})).ok());
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"b"}, {{cell_int(3)}})).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT b FROM temp.t"), (std::vector<std::string>{"3"}));
  ASSERT_EQ(db->bound_inputs.size(), 2u);
  EXPECT_EQ(db->bound_inputs[0].first, "u");
  EXPECT_EQ(db->bound_inputs[1].first, "t");
  auto empty = bind_cells_vtab_owned(*db, "t", cells_source({}, {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "bind_cells_vtab_owned: no columns");
}

TEST(BindSourcesTest, TransactionTableGoesAtCommit) {
  auto db = open_memory();
  auto tx = begin_transaction(*db);
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(bind_cells_tx_vtab_owned(**tx, "tb", cells_source({"a"}, {{cell_int(1)}})).ok());
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM temp.tb"), 1);
  ASSERT_TRUE(commit_transaction(**tx).ok());
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'tb'"), 0);
}

TEST(BindSourcesTest, ParameterRowSourcesReadByReference) {
  auto db = open_memory();
  bool registered = false;
  std::vector<std::string> temps;
  std::vector<std::shared_ptr<const BindSource>> keep;

  auto batch = std::make_shared<RowBatch>();
  batch->columns = {"a", "b"};
  batch->rows.push_back({QueryParamValue(int64_t{1}), QueryParamValue(QueryParamList{true, false})});
  batch->rows.push_back({QueryParamAbsent{}, QueryParamValue(QueryParamList{})});
  auto src = std::make_shared<BindSource>();
  src->kind = BindSource::Kind::RowBatch;
  src->columns = {"b", "a", "z"};
  src->batch = batch;
  src->column_map = {1, 0, std::nullopt};
  ASSERT_TRUE(bind_rows_source_step(db->conn(), registered, temps, keep, "__rows", src).ok());
  EXPECT_TRUE(registered);
  EXPECT_EQ(temps, std::vector<std::string>{"__rows"});
  EXPECT_EQ(rows_of(db->conn(), "SELECT rowid, typeof(a), a, typeof(b), hex(substr(b, 1, 1)), typeof(z) FROM __rows"),
            (std::vector<std::string>{"1|integer|1|blob|36|null", "2|null||blob|36|null"}));

  QueryParamValue map_value = QueryParamMap{};
  QueryParamValue text_value = std::string("s");
  auto refs = std::make_shared<BindSource>();
  refs->kind = BindSource::Kind::RowMapRefs;
  refs->columns = {"v"};
  refs->refs = {{&text_value}, {nullptr}, {&map_value}};
  ASSERT_TRUE(bind_rows_source_step(db->conn(), registered, temps, keep, "__refs", refs).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT v FROM __refs LIMIT 2"), (std::vector<std::string>{"s", ""}));
  auto st = prepare_statement_sql(db->conn(), "SELECT v FROM __refs");
  ASSERT_TRUE(st.ok());
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st->get());
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db->conn()), "query parameter row source map value is not storable");

  EXPECT_EQ(query_param_to_sql_value(QueryParamValue(RowBatchRef(batch))).error(),
            "query parameter row source row-batch value is not storable");
  QueryParamValue nested_map = QueryParamList{int64_t{1}, QueryParamMap{}};
  EXPECT_EQ(query_param_to_sql_value(nested_map).error(), "query parameter row source list value is not storable");
  EXPECT_EQ(bind_source_cell_value(*refs, 3, 0).error(), "row index out of range");
  EXPECT_EQ(bind_source_cell_value(*refs, 0, 1).error(), "column index out of range");

  auto none = std::make_shared<BindSource>();
  auto r = bind_rows_source_step(db->conn(), registered, temps, keep, "__none", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "BindRowsSource requires at least one column");
}

TEST(BindSourcesTest, ModuleArgumentChecks) {
  auto db = open_memory();
  ASSERT_TRUE(register_bind_rows_module(db->conn()).ok());
  BindSlot src{cells_source({"a"}, {{cell_int(1)}})};
  auto r = exec_sql(db->conn(), "CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dalq_bind_rows: missing ptr=<addr> in USING(...)");
  r = exec_sql(db->conn(), fmt::format("CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a, b, ptr=0x{:x})",
                                       reinterpret_cast<uintptr_t>(&src)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dalq_bind_rows: more columns requested than backing provides");
  // A decimal address and a bare, quote-wrapped column name are read too.
  exec_ok(db->conn(), fmt::format("CREATE VIRTUAL TABLE temp.y USING dalq_bind_rows('c', ptr={})",
                                  reinterpret_cast<uintptr_t>(&src)));
  EXPECT_EQ(rows_of(db->conn(), "SELECT c FROM temp.y"), (std::vector<std::string>{"1"}));
}

TEST(BindSourcesTest, MaterializedSourceInsertsInChunksOf999Values) {
  auto db = open_memory();
  auto src = std::make_shared<BindSource>();
  src->columns = {"a", "b", "c", "d"};
  for (int64_t r = 0; r < 600; ++r)
    for (BoundCell c : {cell_int(r), cell_int(r), cell_text("x"), cell_int(-r)}) src->cells.push_back(std::move(c));
  int inserts = 0;
  sqlite3_trace_v2(
      db->conn(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql && std::string_view(sql).rfind("INSERT INTO temp.", 0) == 0) ++*static_cast<int*>(ctx);
        return 0;
      },
      &inserts);
  std::vector<std::string> temps;
  ASSERT_TRUE(bind_rows_materialized_source_step(db->conn(), temps, "__mat", *src).ok());
  sqlite3_trace_v2(db->conn(), 0, nullptr, nullptr);
  EXPECT_EQ(inserts, 3);  // 249 + 249 + 102 rows
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM temp.__mat"), 600);
  EXPECT_EQ(int_of(db->conn(), "SELECT sum(d) FROM temp.__mat"), -179700);
  EXPECT_EQ(temps, std::vector<std::string>{"__mat"});

  // A failing cell drops the table again.
  QueryParamValue bad = QueryParamMap{};
  auto refs = std::make_shared<BindSource>();
  refs->kind = BindSource::Kind::RowMapRefs;
  refs->columns = {"v"};
  refs->refs = {{&bad}};
  auto r = bind_rows_materialized_source_step(db->conn(), temps, "__bad", *refs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "query parameter row source map value is not storable");
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = '__bad'"), 0);
  EXPECT_EQ(bind_rows_materialized_source_step(db->conn(), temps, "__x", BindSource{}).error(),
            "BindRowsMaterializedSource requires at least one column");
}

TEST(BindSourcesTest, ResolveBindSource) {
  auto db = open_memory();
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"a"}, {{cell_int(1)}})).ok());
  EXPECT_TRUE(resolve_bind_source(db->conn(), "t").ok());
  exec_ok(db->conn(), "CREATE TEMP VIEW broken AS SELECT * FROM temp.t; DROP TABLE temp.t;");
  auto r = resolve_bind_source(db->conn(), "broken");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "BIND('broken') catalog-visible but could not prepare a probe SELECT. This usually means the VIEW "
            "references a missing object or there is a schema conflict.");
  r = resolve_bind_source(db->conn(), "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("BIND('missing') not provided (table/view not found). Visible objects: [", 0), 0u)
      << r.error();
  EXPECT_NE(r.error().find("temp:broken"), std::string::npos);
  EXPECT_NE(r.error().find("main:"), std::string::npos);
}
