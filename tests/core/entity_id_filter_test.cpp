// The set of ids a filtered vector query keeps: a bitmap over [min, max]
// while the ids are dense enough, a hash set when they are sparse or span
// more than ten million; membership must be exact either way, also at the
// ends of the 64-bit range.
#include "core/backends/default/index/vector/entity_id_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace dalq {
namespace entity_id_filter_test {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(EntityIdFilterTest, FormAndMembership) {
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    bool bitmap;
    size_t distinct;
    std::vector<int64_t> in, out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, 0, {}, {0, 1, -1}},
      {"duplicates, one word", {5, 3, 5}, true, 2, {3, 5}, {4, 2, 6, 0}},
      {"too wide", {1, 20'000'001}, false, 2, {1, 20'000'001}, {2, 20'000'000}},
      // span 32 = 16 x 2 ids: still a bitmap; one more and it is not.
      {"span at 16 per id", {10, 41}, true, 2, {10, 41}, {9, 11, 40, 42}},
      {"span past 16 per id", {10, 42}, false, 2, {10, 42}, {11, 41}},
      {"across words, negative",
       {-70, -1, 0, 63, 64, 65, -50, -30, 10, 30},
       true,
       10,
       {-70, -1, 0, 63, 64, 65},
       {-71, -69, 1, 62, 66}},
      {"ends of the range", {kMin, kMax, 0}, false, 3, {kMin, kMax, 0}, {kMin + 1, kMax - 1, 1}},
      {"one id at the top", {kMax, kMax}, true, 1, {kMax}, {kMax - 1, kMin}},
      {"one id at the bottom", {kMin}, true, 1, {kMin}, {kMin + 1, kMax}},
  };
  for (const Case& c : cases) {
    const EntityIdFilter f = build_entity_id_filter(c.ids);
    EXPECT_EQ(f.is_bitmap(), c.bitmap) << c.what;
    EXPECT_EQ(f.is_hash_set(), !c.bitmap && c.distinct > 0) << c.what;
    EXPECT_EQ(f.size(), c.distinct) << c.what;
    for (int64_t id : c.in) EXPECT_TRUE(f.contains(id)) << c.what << " " << id;
    for (int64_t id : c.out) EXPECT_FALSE(f.contains(id)) << c.what << " " << id;
  }
  const EntityIdFilter small = build_entity_id_filter({5, 3, 5});
  EXPECT_EQ(small.min(), 3);
  EXPECT_EQ(small.max(), 5);
  EXPECT_EQ(small.bitmap_words(), 1u);
}

// Dense enough for a bitmap, but at most ten million ids wide.
TEST(EntityIdFilterTest, TenMillionIsTheWidestBitmap) {
  for (const int64_t span : {int64_t{10'000'000}, int64_t{10'000'016}}) {
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < span; i += 16) ids.push_back(i);
    ids.push_back(span - 1);
    const EntityIdFilter f = build_entity_id_filter(ids);
    EXPECT_EQ(f.is_bitmap(), span == 10'000'000) << span;
    EXPECT_TRUE(f.contains(span - 1) && f.contains(16) && !f.contains(15) && !f.contains(span)) << span;
  }
}

TEST(EntityIdFilterTest, DenseSetsHoldEveryIdAndNothingBeside) {
  std::vector<int64_t> ids;
  for (int64_t i = 1000; i < 1000 + 64 * 50; i += 3) ids.push_back(i);
  const EntityIdFilter f = build_entity_id_filter(ids);
  ASSERT_TRUE(f.is_bitmap());
  for (int64_t i = 990; i < 1000 + 64 * 51; ++i)
    EXPECT_EQ(f.contains(i), i >= 1000 && (i - 1000) % 3 == 0 && i < 1000 + 64 * 50) << i;
}

}  // namespace
}  // namespace entity_id_filter_test
}  // namespace dalq
