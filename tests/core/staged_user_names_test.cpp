// The form written names take inside the staged pipeline, the columns of a
// row's keys, and the messages that show the names as written again.
#include <gtest/gtest.h>

#include "core/backends/default/staged/user_names.h"

namespace dalq {
namespace staged_user_names_test {
namespace {

using staged::UserNames;

TEST(StagedUserNames, KeyColumnsAreTheirOwn) {
  // Keys that differ in case, or are called like the alias's own columns,
  // each have a column; the markers of the whole value keep theirs.
  EXPECT_EQ(staged::row_field_column("vr", "k"), "vr__fk");
  EXPECT_EQ(staged::row_field_column("vr", "K"), "vr__f_4b");
  EXPECT_EQ(staged::row_field_column("vr", "id"), "vr__fid");
  EXPECT_EQ(staged::row_field_column("vr", "value"), "vr__value");
  EXPECT_EQ(staged::row_field_column("vr", "__value"), "vr____value");
  EXPECT_EQ(staged::key_of_row_field_column("vr__f_4b", "vr"), std::optional<std::string>("K"));
  EXPECT_EQ(staged::key_of_row_field_column("vr__value", "vr"), std::nullopt);
  EXPECT_EQ(staged::key_of_row_field_column("vr__id", "vr"), std::nullopt);
  EXPECT_EQ(staged::key_of_row_field_column("vrx__fk", "vr"), std::nullopt);
}

TEST(StagedUserNames, MessagesShowTheNamesAsWritten) {
  const UserNames names = {"x", "n__id", "X", "vx"};
  struct Case {
    std::string internal;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"'" + staged::internal_name("x") + "' is not a node variable", "'x' is not a node variable"},
      {"'" + staged::internal_name("n__id") + "' and '" + staged::internal_name("X") + "'", "'n__id' and 'X'"},
      // A column of a variable names the variable with the column's suffix.
      {"no column " + staged::internal_name("x") + "__id", "no column x__id"},
      // vx is itself a written name: its own internal name is vvx.
      {"'vvx' beside 'vx'", "'vx' beside 'x'"},
      // Words that only look like internal names stay: not written, or part
      // of a longer word.
      {"'vy' and 'avx' and 'vxA'", "'vy' and 'avx' and 'vxA'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(staged::with_written_names(EngineError::invalid_query(c.internal), names).message, c.shown)
        << c.internal;
}

}  // namespace
}  // namespace staged_user_names_test
}  // namespace dalq
