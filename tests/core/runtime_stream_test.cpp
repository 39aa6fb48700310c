// Streams, result tables, row cursors, JSON rows and drains over hand-built
// step programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/json_rows.h"
#include "core/result_table.h"
#include "core/stream.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::open_memory;

namespace {

// Rows 1..n of an integer column x and its text.
std::string series(int n) {
  // The recursion adds x + 1 while x is below n, so 5 gives 1 to 5. The starting row does not
  // depend on n: a value of 0 would still give one row.
  return "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(n) +
         ") SELECT x, 'r' || x AS t FROM s";
}

CompiledStatement program(std::vector<Op> ops) { return CompiledStatement{std::move(ops), false}; }

// Wraps the SELECT in a complete read program with its own transaction, so a stream can run it as
// it stands.
CompiledStatement read_of(const std::string& sql) { return read_select_program_for_columns(sql, 0); }

// Drains the table and joins the cells of each row with a bar, so a row of 5 and z becomes 5|z. A
// failed drain is recorded as a test failure, and whatever rows arrived are still returned.
std::vector<std::string> texts(ResultTable& t) {
  std::vector<std::vector<std::string>> rows;
  auto r = drain_table_rows(t, rows);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<std::string> out;
  for (auto& row : rows) {
    std::string s;
    for (size_t i = 0; i < row.size(); ++i) s += (i ? "|" : "") + row[i];
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(RuntimeStream, OneTablePerYieldThenNone) {
  auto db = open_memory();
  std::vector<CompiledStatement> stmts;
  stmts.push_back(read_of("SELECT 1 AS x"));
  // This program yields nothing, so it gives the caller no table; the stream runs it to its end on
  // the way to the next one.
  stmts.push_back(program({Op(op::BeginImmediate{}), Op(op::Exec{"CREATE TABLE t(a); INSERT INTO t VALUES (5);"}),
                           Op(op::Commit{})}));
  // Table t does not exist until the program before this one has run, so the stream cannot prepare
  // all its SELECTs at the start.
  stmts.push_back(read_of("SELECT a AS y, 'z' AS z FROM t"));
  auto s = start_program_stream(*db, std::move(stmts), default_exec_options());
  auto t1 = next_result_table(*s);
  // Two separate conditions: the call succeeded, and it produced a table. A finished stream also
  // succeeds, but with an empty value.
  ASSERT_TRUE(t1.ok() && t1.value());
  EXPECT_EQ(t1.value()->column_names, std::vector<std::string>{"x"});
  EXPECT_EQ(t1.value()->column_kinds, std::vector<uint8_t>{0});
  EXPECT_EQ(texts(*t1.value()), std::vector<std::string>{"1"});
  // The read transaction of the first program is open while its table is out.
  EXPECT_FALSE(in_autocommit(db->conn()));
  // Asking for the next table first finishes the program of the previous one. Its read transaction
  // has to end here, or the BeginImmediate of the second program would fail.
  auto t2 = next_result_table(*s);
  ASSERT_TRUE(t2.ok() && t2.value());
  EXPECT_EQ(t2.value()->column_names, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(texts(*t2.value()), std::vector<std::string>{"5|z"});
  // Collecting reads the table again from its first row, with its names.
  auto collected = collect_table_rows(*t2.value());
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(collected->column_names, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(collected->rows, (std::vector<std::vector<std::string>>{{"5", "z"}}));
  auto end = next_result_table(*s);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
  EXPECT_TRUE(in_autocommit(db->conn()));
  // Every further call answers none again.
  EXPECT_FALSE(next_result_table(*s).value());
  close_exec_stream(*s);
}

TEST(RuntimeStream, FailedWriteStepLeavesNoTransactionAndNoBindsTable) {
  auto db = open_memory();
  std::vector<CompiledStatement> stmts;
  stmts.push_back(program({Op(op::BeginImmediate{}),
                           Op(op::CreateOrTruncateBind{BindTable{"__binds_1", {"__rn"}}}),
                           Op(op::Exec{"INSERT INTO no_such_table VALUES (1)"}), Op(op::Commit{})}));
  auto s = start_program_stream(*db, std::move(stmts), default_exec_options());
  // Starting the stream runs no step, so the error of the third step appears at the first request
  // for a table.
  auto r = next_result_table(*s);
  ASSERT_FALSE(r.ok());
  close_exec_stream(*s);
  EXPECT_TRUE(in_autocommit(db->conn()));
  // An underscore in LIKE matches any single character, so the pattern covers somewhat more than
  // the literal prefix; a count of zero still rules out the bind table.
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name LIKE '__binds_%'"), 0);
}

TEST(RuntimeStream, ClosingMidProgramRollsBackWhatTheStreamBegan) {
  auto db = open_memory();
  exec_ok(db->conn(), "CREATE TABLE t(a)");
  std::vector<CompiledStatement> stmts;
  // The yield stands between the write and the Commit, so a caller that stops after the table
  // leaves the insert uncommitted.
  stmts.push_back(program({Op(op::BeginImmediate{}), Op(op::Exec{"INSERT INTO t VALUES (1)"}),
                           Op(op::YieldSelect{"SELECT count(*) AS n FROM t", {}, nullptr}), Op(op::Commit{})}));
  auto s = start_program_stream(*db, std::move(stmts), default_exec_options());
  {
    auto t = next_result_table(*s);
    ASSERT_TRUE(t.ok() && t.value());
    // The count is 1 because the SELECT runs on the connection that holds the uncommitted insert.
    EXPECT_EQ(texts(*t.value()), std::vector<std::string>{"1"});
  }
  // The Commit step was never reached. Closing must roll back, or the connection would stay in a
  // transaction that nobody owns any more; the table is empty again afterwards.
  close_exec_stream(*s);
  EXPECT_TRUE(in_autocommit(db->conn()));
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM t"), 0);
}

TEST(RuntimeStream, TablesOutliveTheirStreamsTempObjects) {
  // A table that reads a temp table the stream recorded stays readable after
  // the stream ended; the temp table goes when the last table closes.
  auto db = open_memory();
  std::vector<CompiledStatement> stmts;
  stmts.push_back(read_of("SELECT v FROM temp.src_rows"));
  auto s = start_program_stream(*db, std::move(stmts), default_exec_options());
  // Created after the start but before the first request, which is when the SELECT is prepared and
  // needs the table to exist.
  exec_ok(db->conn(), "CREATE TEMP TABLE src_rows(v); INSERT INTO src_rows VALUES (7);");
  // The stream's resources list what has to be dropped at the end. The result table keeps them
  // alive as well, which postpones the drop until both are gone.
  s->resources->temp_objects.push_back("src_rows");
  std::optional<ResultTable> t = std::move(next_result_table(*s)).value();
  ASSERT_TRUE(t);
  // Runs the stream to its end while the first table is still open and unread.
  EXPECT_FALSE(next_result_table(*s).value());
  close_exec_stream(*s);
  s.reset();
  EXPECT_EQ(texts(*t), std::vector<std::string>{"7"});
  t.reset();
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'src_rows'"), 0);
}

TEST(RuntimeTable, CursorLimitsAndBatches) {
  auto db = open_memory();
  auto t = prepare_result_table(db->conn(), series(5), {}, std::nullopt);
  ASSERT_TRUE(t.ok());
  ResultTable& table = t.value();
  EXPECT_EQ(table.column_kinds, (std::vector<uint8_t>{0, 0}));
  RowCursor cur(table);
  // Room for two rows of two columns, stored row after row: the second row starts at index 2.
  DalqCell cells[4];
  std::string err;
  size_t rows = 0;
  std::vector<size_t> got;
  for (;;) {
    // The result is 1 when rows were delivered, 0 at the end and -1 on an error, with the message
    // in err. The rows variable receives the number of rows in this batch.
    const int r = cur.next_batch(cells, 2, rows, err);
    if (r == 0) break;
    ASSERT_EQ(r, 1);
    got.push_back(rows);
    EXPECT_EQ(cells[0].type, DALQ_CELL_INT);
    EXPECT_EQ(cells[1].type, DALQ_CELL_TEXT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cells[1].data), cells[1].len), "r" + std::to_string(cells[0].int_value));
    // Five rows in batches of two leave one for the last batch. Its second half of the array is
    // not filled, so it must not be read then.
    if (rows == 2) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(cells[3].data), cells[3].len), "r" + std::to_string(cells[2].int_value));
    }
  }
  EXPECT_EQ(got, (std::vector<size_t>{2, 2, 1}));
  // The end is lasting: a further call reports it again and does not restart the SELECT.
  EXPECT_EQ(cur.next_batch(cells, 2, rows, err), 0);

  // A limit of 2 over 10 rows; a limit of 0 never steps the SELECT.
  auto limited = prepare_result_table(db->conn(), series(10), {}, 2);
  RowCursor lc(limited.value());
  EXPECT_EQ(lc.next_row(cells, err), 1);
  EXPECT_EQ(lc.next_row(cells, err), 1);
  EXPECT_EQ(lc.next_row(cells, err), 0);
  // The smallest 64-bit integer has no positive counterpart, so abs overflows, but only when the
  // row is computed. It is written as a subtraction because SQLite would read the plain digits as
  // a floating-point number.
  auto failing = prepare_result_table(db->conn(), "SELECT abs(-9223372036854775807 - 1)", {}, 0);
  RowCursor zc(failing.value());
  EXPECT_EQ(zc.next_row(cells, err), 0);
  // The same SELECT without a limit fails when stepped, then reports the end.
  auto failing2 = prepare_result_table(db->conn(), "SELECT abs(-9223372036854775807 - 1)", {}, std::nullopt);
  RowCursor fc(failing2.value());
  EXPECT_EQ(fc.next_row(cells, err), -1);
  EXPECT_EQ(err, "integer overflow");
  EXPECT_EQ(fc.next_row(cells, err), 0);
}

TEST(RuntimeTable, CellKindsAndPlaceholders) {
  auto db = open_memory();
  auto t = prepare_result_table(db->conn(), "SELECT NULL, 1.5, '', X'01', json_array(1,2)", {9}, std::nullopt);
  ASSERT_TRUE(t.ok());
  // One kind was given for five columns: it applies to the first, and the others are filled up
  // with 0.
  EXPECT_EQ(t.value().column_kinds, (std::vector<uint8_t>{9, 0, 0, 0, 0}));
  RowCursor cur(t.value());
  DalqCell c[5];
  std::string err;
  ASSERT_EQ(cur.next_row(c, err), 1);
  EXPECT_EQ(c[0].type, DALQ_CELL_NULL);
  // A cell without bytes carries the address 1, which is not null but must never be read through;
  // the same holds for the empty text below.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c[0].data), 1u);
  EXPECT_EQ(c[1].type, DALQ_CELL_FLOAT);
  EXPECT_EQ(c[1].float_value, 1.5);
  EXPECT_EQ(c[2].type, DALQ_CELL_TEXT);
  EXPECT_EQ(c[2].len, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c[2].data), 1u);
  // A blob holding the single byte 1 arrives as the boolean true, not as raw bytes.
  EXPECT_EQ(c[3].type, DALQ_CELL_BOOL);
  EXPECT_EQ(c[3].int_value, 1);
}

TEST(RuntimeJsonRows, FloatLayouts) {
  struct Case {
    double v;
    const char* text;
  };
  // The pairs mark where the layout changes: 1e15 is still written out and 1e16 is not, 0.00001 is
  // and 0.000001 is not. Whole numbers in plain form keep a .0 so that they still read as floats,
  // and the exponent form has no plus sign.
  for (const Case& k : std::vector<Case>{{3.0, "3.0"},
                                         {1e16, "1e16"},
                                         {1e15, "1000000000000000.0"},
                                         {0.00001, "0.00001"},
                                         {0.000001, "1e-6"},
                                         {1e-7, "1e-7"},
                                         {1.5e20, "1.5e20"},
                                         {12.34, "12.34"},
                                         {0.001234, "0.001234"},
                                         {-2.5, "-2.5"},
                                         {0.0, "0.0"},
                                         {250.0, "250.0"},
                                         {123456789012345678.0, "1.2345678901234568e17"}}) {
    // The function appends, so each case needs a fresh string.
    std::string out;
    append_json_rows_float(out, k.v);
    EXPECT_EQ(out, k.text) << k.v;
  }
}

TEST(RuntimeJsonRows, RowsEscapingAndOptions) {
  auto db = open_memory();
  // Turns a failure into text starting with ERR, so that good output and errors can be compared in
  // the same way.
  auto render = [&](const std::string& sql, bool embed, std::vector<size_t> cols) {
    auto t = prepare_result_table(db->conn(), sql, {}, std::nullopt);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    auto r = write_json_rows(t.value(), embed, cols);
    return r.ok() ? r.value() : "ERR " + r.error();
  };
  EXPECT_EQ(render("SELECT 1, 2.5, 'a'", false, {}), "[[1,2.5,\"a\"]]");
  EXPECT_EQ(render("SELECT 1 WHERE 0", false, {}), "[]");
  EXPECT_EQ(render(series(2), false, {}), "[[1,\"r1\"],[2,\"r2\"]]");
  // Control characters with a short JSON escape use it, the others, here 1 and 31, become
  // four-digit hexadecimal escapes, and the accented letter stays as it is.
  EXPECT_EQ(render("SELECT 'q\"\\' || char(8, 9, 10, 12, 13, 1, 31) || 'é'", false, {}),
            "[[\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001fé\"]]");
  EXPECT_EQ(render("SELECT CAST(X'FF' AS TEXT)", false, {}).rfind("ERR result text is not valid UTF-8: ", 0), 0u);
  // The listed columns are copied in without quotes and without being parsed, which is why abc
  // appears bare. The repeated 1 and the 7, past the last column, have no effect.
  EXPECT_EQ(render("SELECT '[1,2]', 'abc'", false, {0, 1, 1, 7}), "[[[1,2],abc]]");
  // Copying an empty string would leave no value at all between the brackets, so it is reported as
  // an error.
  EXPECT_EQ(render("SELECT ''", false, {0}), "ERR JSON text column cannot be embedded from an empty string");
  // A map built by SQL is a JSON cell.
  const std::string map_sql = "SELECT CAST(char(3) || '{\"b\":1,\"a\":[2.0,\"x\"]}' AS BLOB)";
  // With embedding on, the cell is parsed and written again as JSON: a now comes before b, and 2.0
  // stays a float.
  EXPECT_EQ(render(map_sql, true, {}), "[[{\"a\":[2.0,\"x\"],\"b\":1}]]");
  // With embedding off, the same text becomes an ordinary string, its key order kept and its
  // quotes escaped.
  EXPECT_EQ(render(map_sql, false, {}), "[[\"{\\\"b\\\":1,\\\"a\\\":[2.0,\\\"x\\\"]}\"]]");
  EXPECT_EQ(render("SELECT CAST(char(3) || '{bad' AS BLOB)", true, {}).rfind("ERR result JSON cell is invalid: ", 0), 0u);
}
