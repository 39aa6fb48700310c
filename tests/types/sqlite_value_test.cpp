/*
 * Checks how SQLite cells travel into borrowed value references, out to the renderers and back
 * into SQLite. One in-memory database serves three stages in turn: result columns read by
 * from_column, a scalar SQL function that reads its argument and returns a literal, and bound
 * parameters read back through a query. The statement handle is reused, so each stage finalizes
 * its statement before preparing the next.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "types/render.h"
#include "types/sort_key.h"
#include "types/sqlite_value.h"

namespace dalq {
namespace {

// Cells read straight from SQLite, as the row cursor and the SQL functions do.
TEST(SqliteCells, RefsBorrowColumnsAndFunctionArguments) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT NULL, -3, 2.5, 'a''b', X'', X'020AFF', ''", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const SqliteValueRef cells[] = {
      SqliteValueRef::from_column(st, 0), SqliteValueRef::from_column(st, 1), SqliteValueRef::from_column(st, 2),
      SqliteValueRef::from_column(st, 3), SqliteValueRef::from_column(st, 4), SqliteValueRef::from_column(st, 5),
      SqliteValueRef::from_column(st, 6)};
  EXPECT_EQ(cells[0].kind, SqliteKind::Null);
  EXPECT_EQ(cells[1].i, -3);
  EXPECT_EQ(cells[2].f, 2.5);
  EXPECT_EQ(cells[3].view(), "a'b");
  // A zero-length blob is still a blob, with a usable (empty) byte range.
  EXPECT_EQ(cells[4].kind, SqliteKind::Blob);
  EXPECT_EQ(cells[4].size, 0u);
  EXPECT_NE(cells[4].data, nullptr);
  EXPECT_EQ(cells[6].kind, SqliteKind::Text);
  // The leading byte 02 does not appear in the JSON text: X'020AFF' renders as 0x0AFF, while the
  // SQL literal below keeps all three bytes.
  EXPECT_EQ(*render_cell_json(cells[5]), "\"0x0AFF\"");
  // The explicit length 2 matters, since the key ends in a zero byte that a plain C string would
  // lose.
  EXPECT_EQ(*cypher_sort_key(cells[4]), std::string("\x06\x00", 2));
  EXPECT_EQ(render_sql_literal(sql_value_from_ref(cells[5])), "X'020AFF'");

  // The same through a function argument.
  auto fn = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
    const SqliteValueRef v = SqliteValueRef::from_value(argv[0]);
    // This string dies when the lambda returns, so the function result must not go on pointing
    // into it.
    std::string lit;
    append_sql_literal(lit, v);
    set_sqlite_result(ctx, SqliteValueRef::text(lit));
  };
  ASSERT_EQ(sqlite3_create_function(db, "lit", 1, SQLITE_UTF8, nullptr, fn, nullptr, nullptr), SQLITE_OK);
  // The cells point into this statement's row, so they must not be read after this.
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT lit(X''), lit(1.0), lit('it''s'), lit(NULL)", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "X''");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "1.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "'it''s'");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)), "NULL");
  sqlite3_finalize(st);

  // Owned cells bind back with their kind: an empty blob stays a blob.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(?1), length(?1), typeof(?2), ?3", -1, &st, nullptr), SQLITE_OK);
  const SqliteValue empty_blob = SqliteValue::blob(std::string());
  EXPECT_EQ(bind_sqlite_value(st, 1, empty_blob.as_ref()), SQLITE_OK);
  EXPECT_EQ(bind_sqlite_value(st, 2, SqliteValueRef::real(-0.0)), SQLITE_OK);
  // The explicit length carries the text past its embedded zero byte.
  EXPECT_EQ(bind_sqlite_value(st, 3, SqliteValueRef::text(std::string_view("x\0y", 3))), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "blob");
  EXPECT_EQ(sqlite3_column_int(st, 1), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "real");
  EXPECT_EQ(SqliteValueRef::from_column(st, 3).view(), std::string_view("x\0y", 3));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace dalq
