// The set of entity ids a filtered vector query keeps: built once from the
// ids the graph allows, then asked once per hit of the search. A dense set
// is a bitmap over [min, max]; a sparse or very wide one a hash set, so that
// a few far-apart ids never cost a bitmap of their span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace dalq {

class EntityIdFilter {
 public:
  // The empty filter: nothing is allowed.
  EntityIdFilter() = default;

  bool contains(int64_t id) const {
    if (!hashed_) {
      if (count_ == 0 || id < min_ || id > max_) return false;
      const uint64_t bit = static_cast<uint64_t>(id) - static_cast<uint64_t>(min_);
      return ((words_[bit >> 6] >> (bit & 63)) & 1u) != 0;
    }
    return set_.count(id) != 0;
  }
  // Distinct ids held.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool is_bitmap() const { return !hashed_ && count_ != 0; }
  bool is_hash_set() const { return hashed_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  // 64-bit words of the bitmap (0 for a hash set).
  size_t bitmap_words() const { return words_.size(); }

 private:
  friend EntityIdFilter build_entity_id_filter(std::vector<int64_t> ids);
  bool hashed_ = false;
  size_t count_ = 0;
  int64_t min_ = 0, max_ = 0;
  std::vector<uint64_t> words_;
  std::unordered_set<int64_t> set_;
};

// Sorted and de-duplicated; a bitmap unless the span max - min + 1 exceeds
// 10,000,000 or 16 times the number of distinct ids, then a hash set.
EntityIdFilter build_entity_id_filter(std::vector<int64_t> ids);

}  // namespace dalq
