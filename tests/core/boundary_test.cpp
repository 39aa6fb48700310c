// Conventions of the C boundary that the exports share: error texts, text
// arguments, byte outputs; and the engine error texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/c_boundary.h"
#include "core/engine_error.h"

using namespace dalq;

TEST(Boundary, ErrorOutCopiesTextAndReplacesTextsHoldingNul) {
  char* err = nullptr;
  write_error_out(&err, "plain message");
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "plain message");
  std::free(err);
  write_error_out(&err, std::string_view("bad\0text", 8));
  EXPECT_STREQ(err, "error");
  std::free(err);
  write_error_out(nullptr, "dropped");  // no out-parameter: nothing happens
  char* s = c_string_without_nul(std::string_view("a\0b\0", 4));
  EXPECT_STREQ(s, "ab");
  std::free(s);
}

TEST(Boundary, StatusNames) {
  EXPECT_STREQ(status_code_name(DALQ_EERR), "DALQ_EERR");
  EXPECT_STREQ(status_code_name(DALQ_EUTF), "DALQ_EUTF");
  EXPECT_STREQ(status_code_name(DALQ_OK), "DALQ_OK");
  EXPECT_EQ(status_code_name(1), nullptr);
  EXPECT_EQ(status_code_name(-5), nullptr);
}

TEST(Boundary, TextAndByteViews) {
  std::string out;
  ArgError e{};
  EXPECT_TRUE(read_text_view(nullptr, 0, "x", out, e));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(read_text_view(nullptr, 3, "query parameter name", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);
  EXPECT_EQ(e.message, "query parameter name pointer is null with non-zero length");
  const uint8_t bad[] = {0x61, 0xff};
  EXPECT_FALSE(read_text_view(bad, 2, "column name 3", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);
  EXPECT_EQ(e.message, "column name 3 is not utf-8");
  const uint8_t good[] = {'h', 0xc3, 0xa9};
  EXPECT_TRUE(read_text_view(good, 3, "x", out, e));
  EXPECT_EQ(out, "h\xc3\xa9");

  DalqCell cell{};
  cell.type = DALQ_CELL_TEXT;
  cell.len = 2;
  EXPECT_FALSE(read_cell_text(cell, "cell", out, e));
  EXPECT_EQ(e.status, DALQ_EARG);
  cell.data = bad;
  EXPECT_FALSE(read_cell_text(cell, "cell", out, e));
  EXPECT_EQ(e.status, DALQ_EUTF);

  EXPECT_FALSE(read_byte_view(nullptr, 1, "ipc bytes", out, e));
  EXPECT_EQ(e.status, DALQ_EARG);
  EXPECT_EQ(e.message, "ipc bytes pointer is null with non-zero length");
  EXPECT_TRUE(read_byte_view(bad, 2, "ipc bytes", out, e));
  EXPECT_EQ(out.size(), 2u);
}

TEST(Boundary, WriteFormNeedsTheWholeLength) {
  const std::string bytes = "abcdef";
  uint8_t buf[8] = {};
  size_t len = 12345;
  char* err = nullptr;
  EXPECT_EQ(output_bytes_write(bytes, buf, bytes.size() - 1, &len, &err), DALQ_ESTATE);
  EXPECT_STREQ(err, "destination buffer too small");
  std::free(err);
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(buf[0], 0);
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
  ASSERT_EQ(output_bytes_malloc("", &p, &len, nullptr), DALQ_OK);
  EXPECT_EQ(p, empty_output_placeholder());
  EXPECT_EQ(len, 0u);
  // The placeholder is never freed (dalq_free ignores a length of 0).
}

TEST(EngineErrors, DisplayTexts) {
  EXPECT_EQ(EngineError::invalid_query("x").display(), "Invalid query: x");
  EXPECT_EQ(EngineError::io_error("x").display(), "I/O error: x");
  EXPECT_EQ(EngineError::internal("x").display(), "Internal error: x");
  EXPECT_EQ(EngineError::parse_error("Invalid input 'x'").display(), "Invalid input 'x'");
  EXPECT_EQ(database_error_from_sqlite("no such table: t").display(),
            "Internal error: database error: no such table: t");
  EXPECT_EQ(EngineError::io_error("m").debug(), "IOError(m)");
}
