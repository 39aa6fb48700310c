// Binding host cells as a named table: argument checks through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using capi_test::u8;
using capi_test::sv;

// Drives dalq_bind_cells with good and bad arguments and compares the status code and, in most
// cases, the message, which pins the wording of the checks and the order they run in. Calls go
// through bind, which hands back both results as one value; those that need a null database or a
// transaction call the C function directly.
class BindCellsTest : public capi_test::MemoryDb {
 protected:
  struct Outcome {
    int rc;
    std::string err;
  };
  // The message is copied into the Outcome before the C string is freed. err starts null, so a
  // call that sets no message gives an empty string.
  Outcome bind(const char* name, const DalqStrView* cols, size_t ncols, const DalqCell* cells, size_t nrows) {
    char* err = nullptr;
    int rc = dalq_bind_cells(db_, name, cols, ncols, cells, nrows, &err);
    Outcome o{rc, err ? err : ""};
    dalq_string_free(err);
    return o;
  }
};

TEST_F(BindCellsTest, ArgumentChecksInOrder) {
  DalqStrView cols[2] = {sv("a"), sv("b")};
  DalqCell cells[2] = {};
  struct Case {
    const char* name;
    const DalqStrView* cols;
    size_t ncols;
    const DalqCell* cells;
    size_t nrows;
    int rc;
    const char* err;
  };
  // Several rows break more than one rule, and the expected message shows which check comes first.
  // In the second row the name is not UTF-8 and there are no columns: the column count is
  // reported, as the encoding is checked later. With 2 columns, SIZE_MAX rows overflow the cell
  // count, which must be refused before the two-element array is read. Null cells pass only with
  // zero rows.
  const Case cases[] = {
      {nullptr, cols, 0, cells, 1, DALQ_EARG, "null logical name"},
      {"\xFF", cols, 0, cells, 1, DALQ_EARG, "bind cells requires at least one column"},
      {"t", nullptr, 2, cells, 1, DALQ_EARG, "null column names"},
      {"t", cols, 2, cells, SIZE_MAX, DALQ_EARG, "bind cell count overflow"},
      {"t", cols, 2, nullptr, 1, DALQ_EARG, "null cells"},
      {"\xFF", cols, 2, cells, 1, DALQ_EUTF, "logical name not utf-8"},
      {"t", cols, 2, nullptr, 0, DALQ_OK, ""},
      {"t", cols, 2, cells, 1, DALQ_OK, ""},
  };
  for (const auto& c : cases) {
    auto o = bind(c.name, c.cols, c.ncols, c.cells, c.nrows);
    EXPECT_EQ(o.rc, c.rc) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  char* err = nullptr;
  EXPECT_EQ(dalq_bind_cells(nullptr, "t", cols, 2, cells, 1, &err), DALQ_EARG);
  EXPECT_STREQ(err, "null db");
  dalq_string_free(err);
}

TEST_F(BindCellsTest, CellAndColumnChecks) {
  // The byte 0xFF never occurs in UTF-8. The index in the message counts from 0.
  DalqStrView bad_col[1] = {{u8("\xFF"), 1}};
  DalqCell one[1] = {};
  auto o = bind("t", bad_col, 1, one, 1);
  EXPECT_EQ(o.rc, DALQ_EUTF);
  EXPECT_EQ(o.err, "column name 0 is not utf-8");
  // An empty name would shift every later column onto its neighbour's data.
  DalqStrView empty_col[2] = {sv("a"), {nullptr, 0}};
  DalqCell two[2] = {};
  o = bind("t", empty_col, 2, two, 1);
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "column name 1 is empty");
  // A name given twice cannot make a table; the message says why.
  DalqStrView twice[2] = {sv("a"), sv("a")};
  o = bind("t", twice, 2, two, 1);
  EXPECT_EQ(o.rc, DALQ_EERR);
  EXPECT_EQ(o.err, "duplicate column name 'a'");
  // SQLite folds the case of column names; the query language does not.
  DalqStrView cased[2] = {sv("Name"), sv("name")};
  o = bind("t", cased, 2, two, 1);
  EXPECT_EQ(o.rc, DALQ_EERR);
  EXPECT_EQ(o.err, "column names 'Name' and 'name' differ only in letter case; bound columns need names that differ "
                   "otherwise");

  DalqStrView col[1] = {sv("a")};
  DalqCell cell = {};
  cell.type = DALQ_CELL_JSON;
  cell.data = u8("{\"a\":");
  // The 5 bytes are an object cut off after its colon. Only the start of the message is compared,
  // leaving the parser's detail free.
  cell.len = 5;
  o = bind("t", col, 1, &cell, 1);
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err.rfind("bind cell JSON is invalid: ", 0), 0u) << o.err;
  // Well-formed JSON, 50000 arrays deep, so the refusal is about nesting and not syntax.
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  cell.data = u8(deep.c_str());
  cell.len = deep.size();
  o = bind("t", col, 1, &cell, 1);
  EXPECT_EQ(o.rc, DALQ_EARG);
  // Null data is accepted for text of length 0, but a length of 2 with null data is refused, for
  // text and JSON alike.
  cell.type = DALQ_CELL_TEXT;
  cell.data = nullptr;
  cell.len = 0;
  EXPECT_EQ(bind("t", col, 1, &cell, 1).rc, DALQ_OK);
  cell.len = 2;
  o = bind("t", col, 1, &cell, 1);
  EXPECT_EQ(o.rc, DALQ_EARG);
  cell.type = DALQ_CELL_JSON;
  o = bind("t", col, 1, &cell, 1);
  EXPECT_EQ(o.rc, DALQ_EARG);
  // Quotes and commas in names are fine.
  DalqStrView odd[2] = {sv("a\"b"), sv("c, d")};
  DalqCell cells2[2] = {};
  EXPECT_EQ(bind("we\"ird", odd, 2, cells2, 1).rc, DALQ_OK);
}

TEST_F(BindCellsTest, TransactionForm) {
  DalqStrView col[1] = {sv("a")};
  DalqCell cell = {};
  char* err = nullptr;
  EXPECT_EQ(dalq_tx_bind_cells(nullptr, "t", col, 1, &cell, 1, &err), DALQ_EARG);
  EXPECT_STREQ(err, "null tx");
  dalq_string_free(err);
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_bind_cells(tx, "t", col, 1, &cell, 1, nullptr), DALQ_OK);
  // Binding the same name twice in one transaction succeeds, and a null error pointer is accepted.
  EXPECT_EQ(dalq_tx_bind_cells(tx, "t", col, 1, &cell, 1, nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
}

}  // namespace
