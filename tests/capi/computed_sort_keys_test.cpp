// Sort keys computed per row and property values read twice in one row:
// ORDER BY size(...) both ways, with nulls, ties broken by a later key, lists
// beside texts, with LIMIT, grouped and through WITH; an item's expression
// reading a property the row also returns (present and absent). The rows are
// worked out by hand from the graph below.
#include <gtest/gtest.h>

#include <string>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace computed_sort_keys_test {
namespace {

// Sizes of name: 'ccc' 3, 'a' 1, 'bb' 2, 'dd' 2, none (null), a list of 4,
// 'é' 1 (one character, two bytes).
class ComputedSortKeys : public SmallGraphDb {
 protected:
  ComputedSortKeys()
      : SmallGraphDb(
            "CREATE (:W {name: 'ccc'}), (:W {name: 'a'}), (:W {name: 'bb'}), (:W {name: 'dd'}), (:W), "
            "(:W {name: ['x', 'y', 'z', 'w']}), (:W {name: 'é'})") {}
};

TEST_F(ComputedSortKeys, OrderBySizeKeepsTheLanguagesOrder) {
  const CaseTable cases = {
      // Descending: null first, then the largest; ties by name.
      {"MATCH (n:W) RETURN n.name ORDER BY size(n.name) DESC, n.name",
       R"([[null],[["x","y","z","w"]],["ccc"],["bb"],["dd"],["a"],["é"]])"},
      // Ascending: null last; characters, not bytes.
      {"MATCH (n:W) RETURN n.name ORDER BY size(n.name), n.name",
       R"([["a"],["é"],["bb"],["dd"],["ccc"],[["x","y","z","w"]],[null]])"},
      {"MATCH (n:W) RETURN n.name ORDER BY size(n.name) DESC, n.name LIMIT 2", R"([[null],[["x","y","z","w"]]])"},
      {"MATCH (n:W) RETURN n.name ORDER BY size(n.name), n.name DESC SKIP 1 LIMIT 3", R"([["a"],["dd"],["bb"]])"},
      // The key as a returned column, grouped.
      {"MATCH (n:W) RETURN size(n.name) AS s, count(*) AS c ORDER BY s DESC", "[[null,1],[4,1],[3,1],[2,2],[1,2]]"},
      {"MATCH (n:W) RETURN size(n.name) AS s ORDER BY s LIMIT 3", "[[1],[1],[2]]"},
      {"MATCH (n:W) WITH n ORDER BY size(n.name), n.name LIMIT 3 RETURN n.name", R"([["a"],["é"],["bb"]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

TEST_F(ComputedSortKeys, AnItemReadsThePropertyTheRowReturns) {
  const CaseTable cases = {
      {"MATCH (n:W) WHERE size(n.name) = 2 RETURN n.name, n.name + '!' AS e ORDER BY e DESC",
       R"([["dd","dd!"],["bb","bb!"]])"},
      {"MATCH (n:W) WHERE n.name IS NULL RETURN n.name, coalesce(n.name, 'none') AS c", "[[null,\"none\"]]"},
      {"MATCH (n:W) RETURN n.name, size(n.name) AS s ORDER BY s DESC, n.name LIMIT 3",
       R"([[null,null],[["x","y","z","w"],4],["ccc",3]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

}  // namespace
}  // namespace computed_sort_keys_test
}  // namespace capi_test
