// Which keys of a row-map parameter a statement reads.
#include <gtest/gtest.h>

#include "core/row_map_columns.h"

using namespace dalq;

// Runs each statement through row_map_required_columns for one parameter name and compares the
// optional key list, then checks that malformed text comes back as an error.
TEST(RowMapColumnsTest, Answers) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* param;
    // nullopt means no key list can be given, as for RETURN r, which needs the whole row; an empty
    // list means no key is read, as for RETURN 1. Vector equality makes order count: r.id, r.v,
    // r.id must give id, v.
    std::optional<Keys> expected;
  };
  const Case cases[] = {
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r['age']})", "rows", Keys{"name", "age"}},
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r['age']})", "batch", std::nullopt},
      {"UNWIND $rows AS r RETURN r", "rows", std::nullopt},
      {"UNWIND $rows AS r MATCH (n {id: r.id}) SET n.v = r.v, n.w = r.id", "rows", Keys{"id", "v"}},
      {"UNWIND $rows AS r RETURN r[r.k]", "rows", std::nullopt},
      {"UNWIND $rows AS r WITH r.a AS r RETURN r", "rows", std::nullopt},
      {"UNWIND $rows AS r MATCH (r) RETURN r", "rows", std::nullopt},
      {"UNWIND $rows AS r RETURN 1", "rows", Keys{}},
      {"UNWIND $rows AS r WITH r WHERE r.a > 1 RETURN r.b", "rows", std::nullopt},
      {"UNWIND $rows AS r WITH r.a AS a ORDER BY r.b RETURN a LIMIT 1", "rows", Keys{"a", "b"}},
      {"MATCH (n) UNWIND $rows AS r RETURN r.a", "rows", std::nullopt},
      {"UNWIND $rows AS r RETURN r.a UNION UNWIND $rows AS r RETURN r.a", "rows", std::nullopt},
      {"RETURN 1; RETURN 2", "rows", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = row_map_required_columns(c.text, c.param);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The unclosed parenthesis must fail, not yield nullopt.
  auto bad = row_map_required_columns("UNWIND $rows AS r RETURN (", "rows");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}
