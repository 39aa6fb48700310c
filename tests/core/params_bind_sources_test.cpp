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

// The braces fill BoundCell by position: kind, integer, double, text. The unused members still
// need placeholders, so a change to the member order breaks these helpers and the inline cells in
// the tests below.
BoundCell cell_int(int64_t v) { return {BoundCell::Kind::Int, v, 0.0, {}}; }
BoundCell cell_text(std::string s) { return {BoundCell::Kind::Text, 0, 0.0, std::move(s)}; }

// Flattens the rows into one vector, row after row, with no separate row count. With two columns,
// three rows become six cells, and row 1, column 0 lands at index 2. Row widths are not checked
// here, so a row that is too short would shift every later cell into the wrong column.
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
  // Each inner list is a row of one cell, so rowids 1 to 8 follow the order below. The Bytes cell
  // passes its length explicitly because its first byte is NUL, and a plain C string would end
  // there.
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
  // hex() turns a number into text first, so -5 shows as 2D35 and 2.5 as 322E35. A NULL gives an
  // empty string. Booleans arrive as one-byte blobs, and JSON as a blob with a leading 03 byte
  // before its text, which keeps both apart from integers and strings.
  EXPECT_EQ(rows_of(db->conn(), "SELECT rowid, typeof(v), hex(v) FROM temp.t"),
            (std::vector<std::string>{"1|null|", "2|blob|01", "3|blob|00", "4|integer|2D35", "5|real|322E35",
                                      "6|text|68C3A9", "7|blob|0001", "8|blob|037B2261223A317D"}));
}

TEST(BindSourcesTest, ColumnNamesNeedingQuotesKeepTheirData) {
  auto db = open_memory();
  // Quotes, commas, parentheses and an equals sign also have a meaning in the module's argument
  // list, so a name passed on unquoted would be split or read as an option.
  const std::vector<std::string> names = {"a\"b", "x, y", "(", "ptr=1", "plain"};
  std::vector<BoundCell> row;
  // Distinct values 0, 10, 20, 30 and 40 make a shifted or swapped column visible in the result.
  for (int64_t i = 0; i < 5; ++i) row.push_back(cell_int(i * 10));
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "odd \"name\"", cells_source(names, {row})).ok());
  // Here the table name is a string argument, so its double quotes stand as they are. In the
  // SELECT below it is an identifier, and each inner double quote must be doubled.
  EXPECT_EQ(rows_of(db->conn(), "SELECT name FROM pragma_table_info('odd \"name\"', 'temp')"),
            (std::vector<std::string>{"a\"b", "x, y", "(", "ptr=1", "plain"}));
  EXPECT_EQ(rows_of(db->conn(), "SELECT \"a\"\"b\", \"x, y\", \"(\", \"ptr=1\", plain FROM temp.\"odd \"\"name\"\"\""),
            (std::vector<std::string>{"0|10|20|30|40"}));
}

TEST(BindSourcesTest, RebindingANameReplacesTableAndEntry) {
  auto db = open_memory();
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"a"}, {{cell_int(1)}, {cell_int(2)}})).ok());
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "u", cells_source({"a"}, {{cell_int(9)}})).ok());
  // The second binding of "t" has another column name, so selecting b succeeds only when the old
  // table was really replaced and not just refilled.
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"b"}, {{cell_int(3)}})).ok());
  EXPECT_EQ(rows_of(db->conn(), "SELECT b FROM temp.t"), (std::vector<std::string>{"3"}));
  // Replacing drops the old entry and appends the new one: after t, u, t the list holds u and then
  // t, with no duplicate of t.
  ASSERT_EQ(db->bound_inputs.size(), 2u);
  EXPECT_EQ(db->bound_inputs[0].first, "u");
  EXPECT_EQ(db->bound_inputs[1].first, "t");
  auto empty = bind_cells_vtab_owned(*db, "t", cells_source({}, {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "bind_cells_vtab_owned: no columns");
}

TEST(BindSourcesTest, TransactionTableGoesAtCommit) {
  auto db = open_memory();
  // The table is bound through the transaction, not the database, which ties its life to the
  // commit below.
  auto tx = begin_transaction(*db);
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(bind_cells_tx_vtab_owned(**tx, "tb", cells_source({"a"}, {{cell_int(1)}})).ok());
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM temp.tb"), 1);
  ASSERT_TRUE(commit_transaction(**tx).ok());
  // The catalogue is asked instead of the table itself, because selecting from a dropped table
  // would be an error and not a count of 0.
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'tb'"), 0);
}

TEST(BindSourcesTest, ParameterRowSourcesReadByReference) {
  auto db = open_memory();
  // These three carry state from one step to the next: whether the module is registered on this
  // connection, the names of the temporary tables made, and the sources kept for them.
  bool registered = false;
  std::vector<std::string> temps;
  std::vector<std::shared_ptr<const BindSource>> keep;

  auto batch = std::make_shared<RowBatch>();
  batch->columns = {"a", "b"};
  batch->rows.push_back({QueryParamValue(int64_t{1}), QueryParamValue(QueryParamList{true, false})});
  // An absent cell still takes its place in the row, so both rows stay two cells wide.
  batch->rows.push_back({QueryParamAbsent{}, QueryParamValue(QueryParamList{})});
  auto src = std::make_shared<BindSource>();
  src->kind = BindSource::Kind::RowBatch;
  src->columns = {"b", "a", "z"};
  src->batch = batch;
  // The map goes from output column to batch column: b reads cell 1, a reads cell 0, and z has no
  // counterpart and reads as NULL in each row.
  src->column_map = {1, 0, std::nullopt};
  ASSERT_TRUE(bind_rows_source_step(db->conn(), registered, temps, keep, "__rows", src).ok());
  EXPECT_TRUE(registered);
  EXPECT_EQ(temps, std::vector<std::string>{"__rows"});
  // Both lists, the empty one included, become blobs with the same first byte, so an empty list
  // stays distinct from NULL. The absent a in row 2 reads as NULL and prints as an empty field.
  EXPECT_EQ(rows_of(db->conn(), "SELECT rowid, typeof(a), a, typeof(b), hex(substr(b, 1, 1)), typeof(z) FROM __rows"),
            (std::vector<std::string>{"1|integer|1|blob|36|null", "2|null||blob|36|null"}));

  // The source below holds plain pointers to these two values, so they must live as long as its
  // table is read.
  QueryParamValue map_value = QueryParamMap{};
  QueryParamValue text_value = std::string("s");
  auto refs = std::make_shared<BindSource>();
  refs->kind = BindSource::Kind::RowMapRefs;
  refs->columns = {"v"};
  // Three rows of one column. The null pointer stands for a cell without a value and reads as
  // NULL.
  refs->refs = {{&text_value}, {nullptr}, {&map_value}};
  ASSERT_TRUE(bind_rows_source_step(db->conn(), registered, temps, keep, "__refs", refs).ok());
  // Cells are converted only when their row is read: LIMIT 2 stops before the map in the third
  // row, so this query succeeds on a source that cannot be read to its end.
  EXPECT_EQ(rows_of(db->conn(), "SELECT v FROM __refs LIMIT 2"), (std::vector<std::string>{"s", ""}));
  // Stepping by hand shows the failing result code. The loop passes the two good rows and leaves
  // on the first code other than SQLITE_ROW.
  auto st = prepare_statement_sql(db->conn(), "SELECT v FROM __refs");
  ASSERT_TRUE(st.ok());
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st->get());
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db->conn()), "query parameter row source map value is not storable");

  EXPECT_EQ(query_param_to_sql_value(QueryParamValue(RowBatchRef(batch))).error(),
            "query parameter row source row-batch value is not storable");
  // The list's own message is expected, not the map's, although the nested map is what cannot be
  // stored.
  QueryParamValue nested_map = QueryParamList{int64_t{1}, QueryParamMap{}};
  EXPECT_EQ(query_param_to_sql_value(nested_map).error(), "query parameter row source list value is not storable");
  // The source has rows 0 to 2 and column 0, so row 3 and column 1 are the first indexes past each
  // end.
  EXPECT_EQ(bind_source_cell_value(*refs, 3, 0).error(), "row index out of range");
  EXPECT_EQ(bind_source_cell_value(*refs, 0, 1).error(), "column index out of range");

  auto none = std::make_shared<BindSource>();
  auto r = bind_rows_source_step(db->conn(), registered, temps, keep, "__none", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "BindRowsSource requires at least one column");
}

// A table's USING(...) names its rows by a token the connection registered;
// an address written there is never read, and a token the connection does
// not hold fails the table cleanly.
TEST(BindSourcesTest, ModuleArgumentChecks) {
  auto db = open_memory();
  // The module is registered directly because this test writes its own CREATE VIRTUAL TABLE
  // statements instead of going through a bind call.
  ASSERT_TRUE(register_bind_rows_module(db->conn()).ok());
  auto slot = std::make_shared<BindSlot>(BindSlot{cells_source({"a"}, {{cell_int(1)}})});
  const uint64_t token = register_bind_slot(db->conn(), slot).value();
  // Each pair is a statement and its full error. All of them reuse the name temp.x, which works
  // only because a refused CREATE leaves no table behind; otherwise the next one would fail on the
  // name.
  const std::pair<std::string, std::string> refused[] = {
      {"CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a)", "dalq_bind_rows: missing token=<n> in USING(...)"},
      {fmt::format("CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a, ptr=0x{:x})",
                   reinterpret_cast<uintptr_t>(slot.get())),
       "dalq_bind_rows: missing token=<n> in USING(...)"},
      {"CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a, token=0x10)",
       "dalq_bind_rows: invalid token=<n> in USING(...): invalid digit found in string"},
      {fmt::format("CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a, token={})", token + 1000),
       fmt::format("dalq_bind_rows: no bound rows are registered under token={} on this connection", token + 1000)},
      {fmt::format("CREATE VIRTUAL TABLE temp.x USING dalq_bind_rows(a, b, token={})", token),
       "dalq_bind_rows: more columns requested than backing provides"},
  };
  for (const auto& [sql, error] : refused) {
    auto r = exec_sql(db->conn(), sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error(), error) << sql;
  }
  // A bare, quote-wrapped column name is read too.
  exec_ok(db->conn(), fmt::format("CREATE VIRTUAL TABLE temp.y USING dalq_bind_rows('c', token={})", token));
  // The declared name c replaces the source's own name a: columns are matched by position.
  EXPECT_EQ(rows_of(db->conn(), "SELECT c FROM temp.y"), (std::vector<std::string>{"1"}));

  // Another connection's token names nothing here.
  auto other = open_memory();
  // Without this the statement would fail for want of the module, and the token check would not be
  // reached.
  ASSERT_TRUE(register_bind_rows_module(other->conn()).ok());
  auto r = exec_sql(other->conn(), fmt::format("CREATE VIRTUAL TABLE temp.z USING dalq_bind_rows(a, token={})", token));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no bound rows are registered"), std::string::npos) << r.error();

  // Once the owner lets the slot go, the table fails when SQLite connects
  // it again; nothing is read from freed memory.
  slot.reset();
  // The name must be free again, or the CREATE below would fail on the existing table and not on
  // the token.
  exec_ok(db->conn(), "DROP TABLE temp.y");
  // A table over this token could be made before the reset, so the released slot is what makes it
  // fail now. The error is the same as for a token that was not registered.
  r = exec_sql(db->conn(), fmt::format("CREATE VIRTUAL TABLE temp.y USING dalq_bind_rows(c, token={})", token));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("dalq_bind_rows: no bound rows are registered under token={} on this connection",
                                   token));
}

TEST(BindSourcesTest, MaterializedSourceInsertsInChunksOf999Values) {
  auto db = open_memory();
  auto src = std::make_shared<BindSource>();
  // Four columns allow 249 rows in a statement, since 249 * 4 = 996 values fit under 999 and 250
  // rows would need 1000.
  src->columns = {"a", "b", "c", "d"};
  for (int64_t r = 0; r < 600; ++r)
    for (BoundCell c : {cell_int(r), cell_int(r), cell_text("x"), cell_int(-r)}) src->cells.push_back(std::move(c));
  int inserts = 0;
  // SQLite reports each statement as it starts to run, so the callback counts executions. The
  // lambda captures nothing because SQLite takes a plain function pointer; the counter travels
  // through the context argument.
  sqlite3_trace_v2(
      db->conn(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        // The prefix test leaves out the CREATE and other statements that run in the same step.
        if (sql && std::string_view(sql).rfind("INSERT INTO temp.", 0) == 0) ++*static_cast<int*>(ctx);
        return 0;
      },
      &inserts);
  std::vector<std::string> temps;
  ASSERT_TRUE(bind_rows_materialized_source_step(db->conn(), temps, "__mat", *src).ok());
  // Tracing must end here: the callback holds the address of inserts, which is destroyed before db
  // because it was declared later.
  sqlite3_trace_v2(db->conn(), 0, nullptr, nullptr);
  EXPECT_EQ(inserts, 3);  // 249 + 249 + 102 rows
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM temp.__mat"), 600);
  // d holds 0 down to -599, so the sum is -(599 * 600 / 2) = -179700. A lost or repeated chunk
  // would change it.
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

// BIND reads only what the host bound: no table of the schema, no table of
// the engine's, no temporary table made otherwise; the message lists the
// host's names alone.
TEST(BindSourcesTest, ResolveBindSource) {
  auto db = open_memory();
  ASSERT_TRUE(bind_cells_vtab_owned(*db, "t", cells_source({"a"}, {{cell_int(1)}})).ok());
  EXPECT_TRUE(resolve_bind_source(db->conn(), "t").ok());
  exec_ok(db->conn(), "CREATE TEMP TABLE plain(a); CREATE TEMP TABLE __binds_1(a);");
  // Tables that do exist get the same message as "missing", so the answer does not reveal them.
  // "T" fails as well, because bound names are compared with case.
  for (const char* name : {"plain", "__binds_1", "key_dict", "node_property", "sqlite_master", "missing", "T"}) {
    auto r = resolve_bind_source(db->conn(), name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), fmt::format("BIND('{}') not provided: no table of that name is bound on this database or "
                                     "transaction (bound: ['t'])",
                                     name));
  }
  // Names the engine keeps for itself cannot be bound.
  for (const char* name : {"__pad_t", "__binds_1", "DALQ_x", "sqlite_x", "node", "Key_Dict", "idx_np_key_num"}) {
    auto r = bind_cells_vtab_owned(*db, name, cells_source({"a"}, {{cell_int(1)}}));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().find("cannot bind a table as '" + std::string(name) + "'"), std::string::npos) << r.error();
  }
  // A leftover temporary table called node would hide the schema's own node table, since SQLite
  // looks up unqualified names in temp first.
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'node'"), 0);
}
