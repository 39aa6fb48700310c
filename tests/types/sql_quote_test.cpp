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

// A name's piece gives the name back; a text that is no piece (a byte the
// piece keeps written escaped, a broken escape, an upper-case letter) none.
TEST(SqlQuote, NamePiecesGiveTheirNameBack) {
  for (const char* name : {"n", "n__id", "X", "`\"x\"`", "a b", "__rn", "\xC3\xA9t\xC3\xA9", ""})
    EXPECT_EQ(dalq::sql_name_from_part(dalq::sql_name_part(name)), std::optional<std::string>(name)) << name;
  for (const char* text : {"_61", "_4", "_zz", "N", "a_", "a-b"})
    EXPECT_EQ(dalq::sql_name_from_part(text), std::nullopt) << text;
}
