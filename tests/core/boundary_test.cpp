// Conventions of the C boundary that the exports share: error texts, text
// arguments, byte outputs; and the engine error texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/c_boundary.h"
#include "core/engine_error.h"
#include "core/host_errors.h"

using namespace dalq;

TEST(Boundary, ErrorOutCopiesTextAndReplacesTextsHoldingNul) {
  char* err = nullptr;
  write_error_out(&err, "plain message");
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "plain message");
  // The text belongs to the caller, who frees it. err still holds the freed address at the next
  // call, so write_error_out has to overwrite the pointer without reading or freeing what it held.
  std::free(err);
  // The length 8 is given because a view made from the literal alone would stop at the NUL after
  // "bad". A text holding a NUL is replaced as a whole, not cut short.
  write_error_out(&err, std::string_view("bad\0text", 8));
  EXPECT_STREQ(err, "error");
  std::free(err);
  write_error_out(nullptr, "dropped");  // no out-parameter: nothing happens
  // This helper treats NULs differently: it drops them and keeps the rest, so the 4 bytes become
  // "ab".
  char* s = c_string_without_nul(std::string_view("a\0b\0", 4));
  EXPECT_STREQ(s, "ab");
  std::free(s);
}

// SQLite's messages name our tables and columns and quote our SQL; the host
// reads what failed without them. Our own messages, which quote names in
// single quotes, pass as they are.
TEST(Boundary, ErrorTextsLeaveOutSqliteNamesAndSql) {
  ::unsetenv("DALQ_DEBUG_SQL");
  // Each pair is the input and what the host reads. Cutting at the first colon would not do: the
  // "SQLite execute_batch failed:" prefix stays, and for a near "..." text the part after the
  // quoted piece is what survives. DALQ_DEBUG_SQL is cleared first because a value such as 1 in
  // the environment would let the texts through whole.
  const std::pair<const char*, const char*> cases[] = {
      {"SQLite execute_batch failed: no such column: __binds_1.x", "SQLite execute_batch failed: no such column"},
      {"no such table: main.node_property", "no such table"},
      {"no such column: \"x\" - should this be a string literal in single-quotes?", "no such column"},
      {"SQLite execute_batch failed: near \"'secret'\": syntax error", "SQLite execute_batch failed: syntax error"},
      {"unrecognized token: \"'abc\"", "unrecognized token"},
      {"ambiguous column name: n.value", "ambiguous column name"},
      {"duplicate column name: __rn", "duplicate column name"},
      {"NOT NULL constraint failed: __dalq_vector_results.score", "NOT NULL constraint failed"},
      {"CHECK constraint failed: entity_kind IN ('NODE', 'RELATIONSHIP')", "CHECK constraint failed"},
      {"UNIQUE constraint failed: dalq_vector_dirty.index_name", "UNIQUE constraint failed"},
      {"SQLite execute_batch failed: FOREIGN KEY constraint failed",
       "a write would have left a reference to a node, relationship, label, relationship type, property key or index "
       "that does not exist: the statement was undone and changed nothing"},
      // A constraint of ours that is named for what is wrong keeps its name.
      {"CHECK constraint failed: dalq_stage4_set_map_expr_must_be_object",
       "CHECK constraint failed: dalq_stage4_set_map_expr_must_be_object"},
      {"index idx_np_key_num already exists", "index already exists"},
      {"table __binds_2 has 3 columns but 2 values were supplied", "table has 3 columns but 2 values were supplied"},
      {"table node_property has no column named v", "table has no column of that name"},
      {"table sqlite_master may not be modified", "table may not be modified"},
      {"cannot modify __pad_t because it is a view", "cannot modify a view"},
      {"wrong number of arguments to function dalq_cypher_eq()", "wrong number of arguments to a function"},
      {"JSON path error near '\"k\"'", "JSON path error"},
      {"first line\n--- SQL ---\nDELETE FROM node;\n-----------", "first line"},
      // Ours: kept whole.
      {"fulltext index 'f' already exists", "fulltext index 'f' already exists"},
      {"savepoint 'alpha' already exists", "savepoint 'alpha' already exists"},
      // Savepoints are named by the host.
      {"no such savepoint: sp1", "no such savepoint: sp1"},
      {"database is locked", "database is locked"},
      {"Error: Invalid Syntax\n  \u2502 near x", "Error: Invalid Syntax\n  \u2502 near x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_error_text(in), out) << in;
  // A name a statement wrote reads as written (the engine carries it behind
  // a mark).
  EXPECT_EQ(host_error_text("undefined variable '\xff__x'"), "undefined variable '__x'");

  // Through the error out-parameter; the debugging switch keeps everything.
  char* err = nullptr;
  // write_error_out applies the same shortening as host_error_text, so both the column name and
  // the SQL section are gone.
  write_error_out(&err, "no such column: u_x.value\n--- SQL ---\nSELECT 1");
  EXPECT_STREQ(err, "no such column");
  std::free(err);
  ::setenv("DALQ_DEBUG_SQL", "1", 1);
  // The switch has to be read at each call: a value remembered from the calls above would still
  // shorten this text.
  EXPECT_EQ(host_error_text("no such column: u_x.value\n--- SQL ---\nSELECT 1"),
            "no such column: u_x.value\n--- SQL ---\nSELECT 1");
  ::setenv("DALQ_DEBUG_SQL", "off", 1);
  // Being set is not enough to turn the switch on; "off" counts as off.
  EXPECT_EQ(host_error_text("no such column: u_x.value"), "no such column");
  ::unsetenv("DALQ_DEBUG_SQL");
}

TEST(Boundary, StatusNames) {
  EXPECT_STREQ(status_code_name(DALQ_EERR), "DALQ_EERR");
  EXPECT_STREQ(status_code_name(DALQ_EUTF), "DALQ_EUTF");
  EXPECT_STREQ(status_code_name(DALQ_OK), "DALQ_OK");
  // An unknown code gives a null pointer, not a placeholder text, so callers must check before
  // printing it.
  EXPECT_EQ(status_code_name(1), nullptr);
  EXPECT_EQ(status_code_name(-5), nullptr);
}

TEST(Boundary, TextAndByteViews) {
  std::string out;
  ArgError e{};
  // A null pointer with length 0 is a valid empty text; only a null pointer with a length above 0
  // is refused.
  EXPECT_TRUE(read_text_view(nullptr, 0, "x", out, e));
  EXPECT_EQ(out, "");
  // The third argument is the caller's label for the value and starts the error message.
  EXPECT_FALSE(read_text_view(nullptr, 3, "query parameter name", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);
  EXPECT_EQ(e.message, "query parameter name pointer is null with non-zero length");
  // 0x61 is a plain "a", but the byte 0xff cannot occur in UTF-8, so the second byte makes the
  // text invalid.
  const uint8_t bad[] = {0x61, 0xff};
  EXPECT_FALSE(read_text_view(bad, 2, "column name 3", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);
  EXPECT_EQ(e.message, "column name 3 is not utf-8");
  const uint8_t good[] = {'h', 0xc3, 0xa9};
  EXPECT_TRUE(read_text_view(good, 3, "x", out, e));
  EXPECT_EQ(out, "h\xc3\xa9");

  DalqCell cell{};
  cell.type = DALQ_CELL_TEXT;
  // The cell's data pointer is still null here. For a cell that is DALQ_EARG, whereas
  // read_text_view reports a null pointer as DALQ_EUTF; invalid UTF-8 gives DALQ_EUTF in both.
  cell.len = 2;
  EXPECT_FALSE(read_cell_text(cell, "cell", out, e));
  EXPECT_EQ(e.status, DALQ_EARG);
  cell.data = bad;
  EXPECT_FALSE(read_cell_text(cell, "cell", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);

  EXPECT_FALSE(read_byte_view(nullptr, 1, "ipc bytes", out, e));
  EXPECT_EQ(e.status, DALQ_EARG);
  EXPECT_EQ(e.message, "ipc bytes pointer is null with non-zero length");
  // The bytes refused as text above pass here, since a byte view has no encoding to check.
  EXPECT_TRUE(read_byte_view(bad, 2, "ipc bytes", out, e));
  EXPECT_EQ(out.size(), 2u);
}

TEST(Boundary, WriteFormNeedsTheWholeLength) {
  const std::string bytes = "abcdef";
  uint8_t buf[8] = {};
  // An arbitrary start value shows whether a failed call touches the length. Neither it nor the
  // buffer may change when the output does not fit.
  size_t len = 12345;
  char* err = nullptr;
  // The capacity passed is 5 for 6 bytes. The real buffer has 8, so even a wrong write of all 6
  // would stay inside it.
  EXPECT_EQ(output_bytes_write(bytes, buf, bytes.size() - 1, &len, &err), DALQ_ESTATE);
  EXPECT_STREQ(err, "destination buffer too small");
  std::free(err);
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(buf[0], 0);
  // A capacity of exactly 6 is enough because no terminating NUL is written; readers must go by
  // the length. The error out-parameter may be null.
  EXPECT_EQ(output_bytes_write(bytes, buf, bytes.size(), &len, nullptr), DALQ_OK);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), bytes);
}

TEST(Boundary, MallocFormHandsOverExactLength) {
  uint8_t* p = nullptr;
  size_t len = 0;
  ASSERT_EQ(output_bytes_malloc("xyz", &p, &len, nullptr), DALQ_OK);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), len), "xyz");
  std::free(p);
  // Empty output is not allocated: p is overwritten with the shared placeholder, so it must not go
  // to std::free as the "xyz" buffer did.
  ASSERT_EQ(output_bytes_malloc("", &p, &len, nullptr), DALQ_OK);
  EXPECT_EQ(p, empty_output_placeholder());
  EXPECT_EQ(len, 0u);
  // The placeholder is never freed (dalq_free ignores a length of 0).
}

TEST(EngineErrors, DisplayTexts) {
  EXPECT_EQ(EngineError::invalid_query("x").display(), "Invalid query: x");
  EXPECT_EQ(EngineError::io_error("x").display(), "I/O error: x");
  EXPECT_EQ(EngineError::internal("x").display(), "Internal error: x");
  // Parse errors are shown without a kind in front, unlike the other three.
  EXPECT_EQ(EngineError::parse_error("Invalid input 'x'").display(), "Invalid input 'x'");
  // An SQLite error becomes an internal error, so two prefixes stand before its own text.
  EXPECT_EQ(database_error_from_sqlite("no such table: t").display(),
            "Internal error: database error: no such table: t");
  EXPECT_EQ(EngineError::io_error("m").debug(), "IOError(m)");
}
