// Result tables through the C interface: column names, cursor buffers and
// batches, and JSON rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::take_err;

namespace {

// Exercises reading a query result: column names, the row cursor one row or a batch at a time, and
// rendering all rows as JSON. The fixture holds a single result table in table_; one() runs a
// statement and replaces that table, and json() renders whichever table is current. Cursors are
// opened from the table inside each test and closed there, before TearDown closes the table and
// then the database.
class Table : public capi_test::MemoryDb {
 protected:
  void TearDown() override {
    dalq_table_close(table_);
    MemoryDb::TearDown();
  }
  // The fixture keeps ownership of the returned table: the caller must not close it, and the next
  // call to one() makes the pointer stale.
  DalqResultTable* one(const char* cypher) {
    char* err = nullptr;
    dalq_table_close(table_);
    // Reset before the call, so a failing statement that leaves the out pointer alone cannot make
    // TearDown close the old table a second time.
    table_ = nullptr;
    EXPECT_EQ(dalq_exec_one(db_, cypher, &table_, &err), DALQ_OK) << take_err(err);
    return table_;
  }
  // Returns the JSON text, or "ERR " plus the message, so a test can compare success and failure
  // alike with one string; rc_out also gives the status.
  std::string json(int embed, const size_t* cols = nullptr, size_t n = 0, int* rc_out = nullptr) {
    uint8_t* p = nullptr;
    size_t len = 0;
    char* err = nullptr;
    const int rc = dalq_table_json_rows_with_options_malloc(table_, embed, cols, n, &p, &len, &err);
    if (rc_out) *rc_out = rc;
    if (rc != DALQ_OK) return "ERR " + take_err(err);
    // The bytes come with a length, so they are copied by length, and before the buffer is freed.
    std::string s(reinterpret_cast<const char*>(p), len);
    dalq_free(p, len);
    return s;
  }

  DalqResultTable* table_ = nullptr;
};

TEST_F(Table, ColumnNamesAndTheirChecks) {
  DalqResultTable* t = one("RETURN 1 AS a, 'x' AS `long name`, null AS c");
  ASSERT_EQ(dalq_table_column_count(t), 3u);
  EXPECT_EQ(dalq_table_column_count(nullptr), 0u);
  // Sentinel values, never dereferenced: a refused call must leave both outputs as they were. They
  // are set again below because the successful call overwrites them.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(0x5);
  size_t n = 99;
  ASSERT_EQ(dalq_table_column_name(t, 1, &p, &n), DALQ_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "long name");
  p = reinterpret_cast<const uint8_t*>(0x5);
  n = 99;
  // Indexes start at 0, so 3 is the first one past the three columns.
  EXPECT_EQ(dalq_table_column_name(t, 3, &p, &n), DALQ_EARG);
  EXPECT_EQ(p, reinterpret_cast<const uint8_t*>(0x5));
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(dalq_table_column_name(t, 0, nullptr, &n), DALQ_EARG);
}

TEST_F(Table, CursorBufferChecksAndEndOfRows) {
  DalqResultTable* t = one("RETURN 1 AS a, '' AS b, 2.5 AS c");
  DalqRowCursor* rows = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_table_rows_open(t, &rows, &err), DALQ_OK);
  DalqCell cells[6];
  size_t got = 7, nrows = 7;
  // A row needs three cells and only two are offered. The refusals here do not consume the row:
  // the batch call further down still delivers it.
  EXPECT_EQ(dalq_rows_next(rows, cells, 2, &got, &err), DALQ_ESTATE);
  EXPECT_EQ(take_err(err), "buffer too small for row");
  EXPECT_EQ(dalq_rows_next_batch(rows, cells, 6, 0, &nrows, &got, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "max_rows must be greater than zero");
  // SIZE_MAX / 2 rows of three cells exceed size_t. The message shows that the multiplication is
  // checked before the product is compared with the buffer size.
  EXPECT_EQ(dalq_rows_next_batch(rows, cells, 6, SIZE_MAX / 2, &nrows, &got, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "row batch size overflow");
  // Two rows of three cells need 6 places, and 5 are offered. The size is judged by the rows asked
  // for, although the result has just one.
  EXPECT_EQ(dalq_rows_next_batch(rows, cells, 5, 2, &nrows, &got, &err), DALQ_ESTATE);
  EXPECT_EQ(take_err(err), "buffer too small for row batch");
  EXPECT_EQ(dalq_rows_next(rows, nullptr, 3, &got, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");

  // Returns 1 when rows were delivered, even fewer than requested: one row here, and got counts
  // cells, 1 * 3.
  ASSERT_EQ(dalq_rows_next_batch(rows, cells, 6, 2, &nrows, &got, &err), 1) << take_err(err);
  EXPECT_EQ(nrows, 1u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(cells[0].type, DALQ_CELL_INT);
  EXPECT_EQ(cells[0].int_value, 1);
  EXPECT_EQ(cells[1].type, DALQ_CELL_TEXT);  // empty text: type 4, length 0, non-NULL pointer
  EXPECT_EQ(cells[1].len, 0u);
  EXPECT_NE(cells[1].data, nullptr);
  EXPECT_EQ(cells[2].type, DALQ_CELL_FLOAT);
  EXPECT_EQ(cells[2].float_value, 2.5);
  // At the end the call returns 0 and sets both counts to zero; the single-row call then agrees.
  EXPECT_EQ(dalq_rows_next_batch(rows, cells, 6, 2, &nrows, &got, &err), 0);
  EXPECT_EQ(nrows, 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(dalq_rows_next(rows, cells, 3, &got, &err), 0);
  EXPECT_EQ(got, 0u);
  dalq_rows_close(rows);
  dalq_rows_close(nullptr);
}

// Text and JSON cells point at their own row's bytes, in batches of several
// rows (the cursor's buffer grows in the middle of a batch) and row by row;
// integer and null cells beside them keep their values, and a text cell's
// integer stays 0.
TEST_F(Table, CellsPointAtTheirOwnBytesInBatchesAndRows) {
  // The long tail makes the rows bulky: row 1 has 2 + 7 + 47 = 56 bytes of text and JSON, so seven
  // such rows take 392.
  const std::string tail = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  DalqResultTable* t = one(("UNWIND range(1, 30) AS i RETURN i, 'v' + i AS s, null AS z, [i, 'x'] AS l, '" + tail +
                            "' + i AS long").c_str());
  DalqRowCursor* rows = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_table_rows_open(t, &rows, &err), DALQ_OK);
  auto text = [](const DalqCell& cell) { return std::string(reinterpret_cast<const char*>(cell.data), cell.len); };
  DalqCell cells[7 * 5];
  int seen = 0;
  // A 0 stands for one dalq_rows_next call. The running totals are 7, 8, 9, 16, 23, 24, and the
  // last batch of seven finds only six rows, ending at 30.
  for (size_t batch : {7u, 1u, 0u, 7u, 7u, 0u, 7u}) {
    size_t nrows = 0, got = 0;
    const int rc = batch == 0 ? dalq_rows_next(rows, cells, 5, &got, &err)
                              : dalq_rows_next_batch(rows, cells, 7 * 5, batch, &nrows, &got, &err);
    ASSERT_EQ(rc, 1) << take_err(err);
    if (batch == 0) nrows = 1;
    ASSERT_EQ(got, nrows * 5);
    for (size_t r = 0; r < nrows; ++r) {
      // Cells are checked only after the whole batch has returned, so a pointer left behind by a
      // moved buffer would show up as wrong text.
      const DalqCell* c = cells + r * 5;
      const std::string i = std::to_string(++seen);
      SCOPED_TRACE("row " + i);
      EXPECT_EQ(c[0].type, DALQ_CELL_INT);
      EXPECT_EQ(c[0].int_value, seen);
      EXPECT_EQ(c[1].type, DALQ_CELL_TEXT);
      EXPECT_EQ(text(c[1]), "v" + i);
      EXPECT_EQ(c[1].int_value, 0);
      EXPECT_EQ(c[2].type, DALQ_CELL_NULL);
      EXPECT_EQ(c[3].type, DALQ_CELL_JSON);
      EXPECT_EQ(text(c[3]), "[" + i + ",\"x\"]");
      EXPECT_EQ(c[3].int_value, 0);
      EXPECT_EQ(text(c[4]), tail + i);
    }
  }
  EXPECT_EQ(seen, 30);
  size_t nrows = 9, got = 9;
  EXPECT_EQ(dalq_rows_next_batch(rows, cells, 7 * 5, 7, &nrows, &got, &err), 0);
  EXPECT_EQ(nrows, 0u);
  dalq_rows_close(rows);
}

TEST_F(Table, ValueCellsOfListsMapsAndTemporals) {
  DalqResultTable* t = one("RETURN [1, 2] AS l, {b: 1, a: 'x'} AS m, date('2024-01-02') AS d, false AS f");
  DalqRowCursor* rows = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_table_rows_open(t, &rows, &err), DALQ_OK);
  DalqCell c[4];
  size_t got = 0;
  ASSERT_EQ(dalq_rows_next(rows, c, 4, &got, &err), 1) << take_err(err);
  auto text = [](const DalqCell& cell) { return std::string(reinterpret_cast<const char*>(cell.data), cell.len); };
  EXPECT_EQ(c[0].type, DALQ_CELL_JSON);
  EXPECT_EQ(text(c[0]), "[1,2]");
  EXPECT_EQ(c[1].type, DALQ_CELL_JSON);
  EXPECT_EQ(c[2].type, DALQ_CELL_TEXT);
  EXPECT_EQ(text(c[2]), "2024-01-02");
  EXPECT_EQ(c[3].type, DALQ_CELL_BOOL);
  // A boolean travels in int_value, 0 for false.
  EXPECT_EQ(c[3].int_value, 0);
  dalq_rows_close(rows);
}

TEST_F(Table, JsonRowsLayoutsAndOptions) {
  one("RETURN 1 AS i, 2.5 AS f, 'a' AS s, 3.0 AS g, 0.000001 AS e, {b: 1, a: 2} AS m");
  // Not embedded: the map's JSON text as SQL built it, as a string.
  EXPECT_EQ(json(0), "[[1,2.5,\"a\",3.0,1e-6,\"{\\\"b\\\":1,\\\"a\\\":2}\"]]");
  // Embedded, the map becomes a JSON object with its keys sorted: b, a turns into a, b. The
  // numbers print the same either way.
  EXPECT_EQ(json(1), "[[1,2.5,\"a\",3.0,1e-6,{\"a\":2,\"b\":1}]]");

  one("RETURN '[1,2]' AS j, 'abc' AS k");
  // A repeated index and one beyond the last column are both accepted without effect.
  const size_t both[] = {0, 1, 1, 9};
  // Named columns are inserted as they stand, even with embed 0: abc appears without quotes, so
  // the caller must name only columns that hold JSON.
  EXPECT_EQ(json(0, both, 4), "[[[1,2],abc]]");
  int rc = 0;
  EXPECT_EQ(json(0, nullptr, 1, &rc), "ERR json_text_columns is null with non-zero count");
  EXPECT_EQ(rc, DALQ_EARG);
  EXPECT_EQ(json(0, nullptr, 0), "[[\"[1,2]\",\"abc\"]]");

  one("RETURN '' AS e");
  const size_t first[] = {0};
  // This failure comes from the row's data, hence DALQ_EERR, where the null column list above gave
  // DALQ_EARG.
  EXPECT_EQ(json(0, first, 1, &rc), "ERR JSON text column cannot be embedded from an empty string");
  EXPECT_EQ(rc, DALQ_EERR);

  uint8_t* p = nullptr;
  size_t len = 0;
  char* err = nullptr;
  EXPECT_EQ(dalq_table_json_rows_malloc(nullptr, 0, &p, &len, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
}

}  // namespace
