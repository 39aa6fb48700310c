// The query parameter setters through the C interface: statuses and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace params_exports_test {
namespace {

using capi_test::u8;
using capi_test::sv;

// Status and message of one C call. The message is an owned copy, so it can be compared after the
// library's string is freed; a call that leaves no message gives "", which is what the passing
// rows of the tables expect.
struct Outcome {
  int rc;
  std::string err;
};

class ParamsExportsTest : public ::testing::Test {
 protected:
  // Each test gets its own parameter set, so a name set in one test is never seen by another;
  // TearDown frees it.
  void SetUp() override { p_ = dalq_query_params_new(); }
  void TearDown() override { dalq_query_params_free(p_); }

  // Runs one setter through f, which gets the address for the error string and returns the status.
  // The pointer starts null, so a setter that writes no message yields an empty err instead of
  // reading garbage.
  template <class F>
  static Outcome call(F&& f) {
    char* err = nullptr;
    int rc = f(&err);
    // The text is copied before the free on the next line; keeping the raw pointer would leave the
    // Outcome dangling.
    Outcome o{rc, err ? err : ""};
    dalq_string_free(err);
    return o;
  }
  // Passes the value by pointer and size, so the text may hold any bytes, including ones that are
  // not UTF-8. The name goes through strlen and must be NUL-terminated.
  Outcome set_json(const std::string& json, const char* name = "p") {
    return call([&](char** e) {
      return dalq_query_params_set_json(p_, u8(name), std::strlen(name), u8(json.data()), json.size(), e);
    });
  }

  DalqQueryParams* p_ = nullptr;
};

// The passed length decides what the name is, not a terminator: "x" with length 0 counts as empty.
// A null pointer is an empty name with length 0 (DALQ_EARG) but a bad pointer with length 2
// (DALQ_EUTF). Only a leading `$` is refused, so "x$" passes.
TEST_F(ParamsExportsTest, NameChecks) {
  struct Case {
    const uint8_t* name;
    size_t len;
    int rc;
    const char* err;
  };
  const Case cases[] = {
      {u8("$x"), 2, DALQ_EARG, "query parameter name should not include the leading `$`"},
      {u8("x"), 0, DALQ_EARG, "query parameter name cannot be empty"},
      {nullptr, 0, DALQ_EARG, "query parameter name cannot be empty"},
      {nullptr, 2, DALQ_EUTF, "query parameter name pointer is null with non-zero length"},
      {u8("a\xFF"), 2, DALQ_EUTF, "query parameter name is not utf-8"},
      {u8("x$"), 2, DALQ_OK, ""},
  };
  for (const auto& c : cases) {
    // The value 1 is valid for this setter, so a failure can only come from the name.
    auto o = call([&](char** e) { return dalq_query_params_set_i64(p_, c.name, c.len, 1, e); });
    EXPECT_EQ(o.rc, c.rc) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  // The name is valid here, so the message must be about the null parameter set.
  auto o = call([&](char** e) { return dalq_query_params_set_null(nullptr, u8("x"), 1, e); });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "null query params");
  dalq_query_params_free(nullptr);
}

TEST_F(ParamsExportsTest, ScalarSetters) {
  EXPECT_EQ(call([&](char** e) { return dalq_query_params_set_null(p_, u8("a"), 1, e); }).rc, DALQ_OK);
  // The name already holds a null and now takes a boolean: setting a name again with another kind
  // is allowed. The flag 2 shows that a non-zero value other than 1 is accepted.
  EXPECT_EQ(call([&](char** e) { return dalq_query_params_set_bool(p_, u8("a"), 1, 2, e); }).rc, DALQ_OK);
  EXPECT_EQ(call([&](char** e) { return dalq_query_params_set_f64(p_, u8("a"), 1, 1.5, e); }).rc, DALQ_OK);
  // Neither NaN nor infinity is a value the setter takes; both give the same message.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto o = call([&](char** e) { return dalq_query_params_set_f64(p_, u8("a"), 1, bad, e); });
    EXPECT_EQ(o.rc, DALQ_EARG);
    EXPECT_EQ(o.err, "floating point query parameters must be finite");
  }
  // A null pointer with length 0 is the empty text and is accepted; the same pointer with length 3
  // is refused below.
  EXPECT_EQ(call([&](char** e) { return dalq_query_params_set_text(p_, u8("t"), 1, nullptr, 0, e); }).rc, DALQ_OK);
  auto o = call([&](char** e) { return dalq_query_params_set_text(p_, u8("t"), 1, nullptr, 3, e); });
  EXPECT_EQ(o.rc, DALQ_EUTF);
  EXPECT_EQ(o.err, "query parameter text value pointer is null with non-zero length");
  // 0xC3 opens a two-byte UTF-8 sequence, and the length of 1 cuts it off before its second byte.
  o = call([&](char** e) { return dalq_query_params_set_text(p_, u8("t"), 1, u8("\xC3"), 1, e); });
  EXPECT_EQ(o.rc, DALQ_EUTF);
  EXPECT_EQ(o.err, "query parameter text value is not utf-8");
}

TEST_F(ParamsExportsTest, JsonSetter) {
  // The smallest 64-bit signed integer is still accepted.
  EXPECT_EQ(set_json("-9223372036854775808").rc, DALQ_OK);
  EXPECT_EQ(set_json("1.0").rc, DALQ_OK);
  EXPECT_EQ(set_json("{\"a\": [1, 2.5, \"x\", null, true, {\"b\": []}]}").rc, DALQ_OK);
  // This is 2^64 - 1: well-formed JSON, but above the signed maximum of 2^63 - 1, so it is refused
  // rather than wrapped or turned into a float.
  auto o = set_json("18446744073709551615");
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "JSON integer does not fit Cypher INTEGER");
  o = set_json("");
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_FALSE(o.err.empty());
  // 1e999 is beyond the range of a double, and being nested in a list does not let it through.
  o = set_json("[1e999]");
  EXPECT_EQ(o.rc, DALQ_EARG);
  // Bad UTF-8 has its own status, apart from bad JSON. The index counts from 0: the opening quote
  // is byte 0 and 0xFF is byte 1.
  o = set_json("\"\xFF\"");
  EXPECT_EQ(o.rc, DALQ_EUTF);
  EXPECT_EQ(o.err, "invalid utf-8 sequence of 1 bytes from index 1");
  // A null pointer with a length gives DALQ_EARG here, while the text setter answers the same
  // mistake with DALQ_EUTF.
  o = call([&](char** e) { return dalq_query_params_set_json(p_, u8("p"), 1, nullptr, 4, e); });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "query parameter JSON value pointer is null with non-zero length");
  // Deep nesting is refused, not a crash.
  o = set_json(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_FALSE(o.err.empty());
  // The message says where the text stops being JSON, never the text (here
  // a fault at the first byte of a two-byte character).
  o = set_json("[[\xD5\xBE" "cme\"]]");
  EXPECT_EQ(o.rc, DALQ_EARG);
  // This position counts from 1: the two brackets are bytes 1 and 2, and 0xD5 is byte 3. The
  // literal above is split before "cme" because c is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(o.err, "not valid JSON at byte 3: invalid literal");
}

// Entries are sparse: each names its own row, key and value. The three used here are (1, b), (0,
// a) and (1, a), so rows come out of order, and with a row count of 3 the last row has no entry at
// all. That is accepted.
TEST_F(ParamsExportsTest, RowMapEntries) {
  DalqRowMapEntry entries[3] = {};
  const char* keys[3] = {"b", "a", "a"};
  const size_t rows[3] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    entries[i].row = rows[i];
    entries[i].key = u8(keys[i]);
    entries[i].key_len = 1;
    entries[i].value.type = DALQ_CELL_INT;
    entries[i].value.int_value = i;
  }
  EXPECT_EQ(call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, 3, entries, 3, e); }).rc,
            DALQ_OK);
  // With a row count of 1 only index 0 is valid, so the first entry, for row 1, is refused.
  auto o = call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, 1, entries, 3, e); });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "query parameter row-map entry row index 1 is outside row count 1");
  o = call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, 1, nullptr, 1, e); });
  EXPECT_EQ(o.err, "query parameter row-map entries pointer is null");
  // A row count no process can hold is refused, not a crash.
  o = call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, SIZE_MAX / 2, nullptr, 0, e); });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "query parameter row-map row count " + std::to_string(SIZE_MAX / 2) + " is too large");
  // Only the first entry's value changes from here on; its row and key stay valid, so the failure
  // comes from the cell's content.
  entries[0].value.type = DALQ_CELL_TEXT;
  entries[0].value.data = u8("\xFF");
  entries[0].value.len = 1;
  o = call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, 3, entries, 3, e); });
  EXPECT_EQ(o.rc, DALQ_EUTF);
  EXPECT_EQ(o.err, "query parameter row-map text value is not utf-8");
  entries[0].value.type = DALQ_CELL_JSON;
  // The JSON stops after the colon, and 5 is its full length, so the text itself is incomplete.
  entries[0].value.data = u8("{\"a\":");
  entries[0].value.len = 5;
  o = call([&](char** e) { return dalq_query_params_set_row_maps(p_, u8("r"), 1, 3, entries, 3, e); });
  EXPECT_EQ(o.rc, DALQ_EARG);
}

// Two rows of two columns need four cells, one of each kind used here. The last is marked absent
// in the presence array although it holds valid JSON.
TEST_F(ParamsExportsTest, RowMapColumns) {
  DalqStrView cols[2] = {sv("a"), sv("b")};
  DalqCell cells[4] = {};
  cells[0].type = DALQ_CELL_INT;
  cells[1].type = DALQ_CELL_TEXT;
  cells[1].data = u8("x");
  cells[1].len = 1;
  cells[2].type = DALQ_CELL_FLOAT;
  cells[2].float_value = 1.5;
  cells[3].type = DALQ_CELL_JSON;
  cells[3].data = u8("[1]");
  cells[3].len = 3;
  const uint8_t present[4] = {1, 1, 1, 0};
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_columns(p_, u8("r"), 1, 2, cols, 2, cells, present, e);
            }).rc,
            DALQ_OK);
  // No rows: every array may be NULL.
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_columns(p_, u8("r"), 1, 0, cols, 2, nullptr, nullptr, e);
            }).rc,
            DALQ_OK);
  struct Case {
    size_t rows;
    const DalqStrView* cols;
    size_t ncols;
    const DalqCell* cells;
    const char* err;
  };
  // Each row breaks one argument. SIZE_MAX rows times 2 columns does not fit in size_t, so the
  // product has to be checked before it is used as a cell count.
  const Case cases[] = {
      {1, nullptr, 2, cells, "query parameter row-map column names pointer is null"},
      {SIZE_MAX, cols, 2, cells, "query parameter row-map cell count overflow"},
      {1, cols, 2, nullptr, "query parameter row-map cells pointer is null"},
  };
  for (const auto& c : cases) {
    auto o = call([&](char** e) {
      return dalq_query_params_set_row_map_columns(p_, u8("r"), 1, c.rows, c.cols, c.ncols, c.cells, nullptr, e);
    });
    EXPECT_EQ(o.rc, DALQ_EARG);
    EXPECT_EQ(o.err, c.err);
  }
  DalqStrView bad_cols[2] = {sv("a"), {u8("\xFF"), 1}};
  auto o = call([&](char** e) {
    return dalq_query_params_set_row_map_columns(p_, u8("r"), 1, 1, bad_cols, 2, cells, nullptr, e);
  });
  EXPECT_EQ(o.rc, DALQ_EUTF);
  // The column index counts from 0: "a" is column 0 and the bad name is column 1.
  EXPECT_EQ(o.err, "query parameter row-map column 1 is not utf-8");
}

TEST_F(ParamsExportsTest, PackedColumnForms) {
  DalqStrView cols[2] = {sv("s"), sv("j")};
  // The text cell is bytes 0 to 4 ("hello") and the JSON cell bytes 5 to 9 ("[1,2]"), matching
  // offsets {0, 5} and lengths {5, 5}. The pool length of 12 passed below counts the 11 characters
  // and the terminating NUL.
  const char pool[] = "hello[1,2]!";
  const uint32_t types[2] = {4, 5};
  const uint8_t types8[2] = {4, 5};
  const int64_t ints[2] = {0, 0};
  const double floats[2] = {0, 0};
  const uint64_t off64[2] = {0, 5};
  const uint64_t len64[2] = {5, 5};
  const uint32_t off32[2] = {0, 5};
  const uint32_t len32[2] = {5, 5};
  // The same row goes through three forms that differ only in integer widths: 32-bit types with
  // 64-bit ranges, 32-bit types with 32-bit ranges, and 8-bit types with 32-bit ranges.
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 1, cols, 2, types, ints, floats,
                                                                  off64, len64, u8(pool), 12, nullptr, e);
            }).rc,
            DALQ_OK);
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_packed_columns_u32(p_, u8("r"), 1, 1, cols, 2, types, ints,
                                                                      floats, off32, len32, u8(pool), 12, nullptr, e);
            }).rc,
            DALQ_OK);
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_packed_columns_u8_u32(
                  p_, u8("r"), 1, 1, cols, 2, types8, ints, floats, off32, len32, u8(pool), 12, nullptr, e);
            }).rc,
            DALQ_OK);
  // Range out of the pool, naming the cell kind.
  const uint64_t off_bad[2] = {5, 0};
  // The first cell's range ends at 5 + 10 = 15, past the 12 bytes of the pool.
  const uint64_t len_bad[2] = {10, 0};
  auto o = call([&](char** e) {
    return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 1, cols, 2, types, ints, floats, off_bad,
                                                        len_bad, u8(pool), 12, nullptr, e);
  });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "query parameter row-map text byte range is out of bounds");
  // UINT64_MAX + 5 wraps to 4, which would look like an end inside the pool, so the overflow has
  // to be caught before the bounds are compared. The first cell is valid, hence the message names
  // JSON.
  const uint64_t off_ovf[2] = {0, UINT64_MAX};
  o = call([&](char** e) {
    return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 1, cols, 2, types, ints, floats, off_ovf,
                                                        len64, u8(pool), 12, nullptr, e);
  });
  EXPECT_EQ(o.err, "query parameter row-map JSON byte range overflow");
  const uint8_t bad_type[2] = {6, 0};
  o = call([&](char** e) {
    return dalq_query_params_set_row_map_packed_columns_u8_u32(p_, u8("r"), 1, 1, cols, 2, bad_type, ints, floats,
                                                               off32, len32, u8(pool), 12, nullptr, e);
  });
  EXPECT_EQ(o.rc, DALQ_EARG);
  EXPECT_EQ(o.err, "query parameter row-map cell type is invalid");
  // Null-pointer checks in their order.
  o = call([&](char** e) {
    return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 1, cols, 2, types, ints, nullptr, nullptr,
                                                        nullptr, u8(pool), 12, nullptr, e);
  });
  EXPECT_EQ(o.err, "query parameter row-map f64 values pointer is null");
  o = call([&](char** e) {
    return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 1, cols, 2, types, ints, floats, off64,
                                                        len64, nullptr, 12, nullptr, e);
  });
  EXPECT_EQ(o.err, "query parameter row-map bytes pointer is null");
  // With no rows there are no cells to read, so every value array and the pool may be null.
  EXPECT_EQ(call([&](char** e) {
              return dalq_query_params_set_row_map_packed_columns(p_, u8("r"), 1, 0, cols, 2, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr, nullptr, 0, nullptr, e);
            }).rc,
            DALQ_OK);
}

TEST(ParamsRequiredColumnsTest, JsonAnswer) {
  // Returns only the status; the message is freed unread, since these cases check the code and the
  // answer.
  auto ask = [](const char* text, const char* name, char** json) {
    char* err = nullptr;
    int rc = dalq_query_param_row_map_required_columns(u8(text), std::strlen(text), u8(name), std::strlen(name), json,
                                                       &err);
    dalq_string_free(err);
    return rc;
  };
  // A non-null start value that must not be read or freed: the first call has to replace it.
  char* json = reinterpret_cast<char*>(1);
  // Columns are found through both r.name and r['age'], and listed in the order the statement uses
  // them. The quote used as a key comes back escaped, as JSON requires.
  ASSERT_EQ(ask("UNWIND $rows AS r CREATE (:P {name: r.name, age: r['age'], q: r['\"']})", "rows", &json), DALQ_OK);
  ASSERT_NE(json, nullptr);
  EXPECT_STREQ(json, "[\"name\",\"age\",\"\\\"\"]");
  dalq_string_free(json);
  // Here the row is used whole, so no column list can be given: the call succeeds with a null
  // answer. The pointer still holds the freed, non-null address beforehand, so the null shows that
  // the call wrote it.
  ASSERT_EQ(ask("UNWIND $rows AS r RETURN r", "rows", &json), DALQ_OK);
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(ask("UNWIND $rows AS r RETURN (", "rows", &json), DALQ_EERR);
  char* err = nullptr;
  // Both the statement text and the output pointer are null; the output pointer is the one
  // reported.
  EXPECT_EQ(dalq_query_param_row_map_required_columns(nullptr, 5, u8("r"), 1, nullptr, &err), DALQ_EARG);
  EXPECT_STREQ(err, "out_json is null");
  dalq_string_free(err);
}

}  // namespace
}  // namespace params_exports_test
