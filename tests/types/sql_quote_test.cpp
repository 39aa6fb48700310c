#include <gtest/gtest.h>

#include "types/sql_quote.h"

TEST(SqlQuote, IdentifiersAndStrings) {
  struct Case { const char* in; const char* ident; const char* str; };
  const Case cases[] = {
      {"", "\"\"", "''"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"x y.z", "\"x y.z\"", "'x y.z'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dalq::quote_sql_ident(c.in), c.ident);
    EXPECT_EQ(dalq::quote_sql_string(c.in), c.str);
  }
}
