#include "types/text_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace dalq {
namespace {

// Validity does not depend on where a sequence falls among the ASCII runs
// read eight bytes at a time: a bad or cut sequence is found at every
// position, and a good one of each length is accepted at every position.
TEST(TextBytes, Utf8ValidityAtEveryPosition) {
  const std::pair<std::string, bool> pieces[] = {
      {"\xC3\xA9", true},           {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {std::string(1, '\0'), true},
      {"\x80", false},              {"\xC3", false},        {"\xE2\x82", false},        {"\xED\xA0\x80", false},
      {"\xF0\x9F\x98", false},      {"\xFF", false},
  };
  for (const auto& [piece, valid] : pieces)
    for (size_t before = 0; before <= 17; ++before)
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{9}}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), valid) << "piece of " << piece.size() << " at " << before << ", " << after
                                              << " after";
      }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_TRUE(is_valid_utf8(std::string()));
}

}  // namespace
}  // namespace dalq
