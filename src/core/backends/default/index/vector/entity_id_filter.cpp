#include "core/backends/default/index/vector/entity_id_filter.h"

#include <algorithm>

namespace dalq {

EntityIdFilter build_entity_id_filter(std::vector<int64_t> ids) {
  EntityIdFilter f;
  if (ids.empty()) return f;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  f.count_ = ids.size();
  f.min_ = ids.front();
  f.max_ = ids.back();
  // In unsigned arithmetic the span of any two 64-bit ids is exact up to
  // 2^64 - 1, where it saturates.
  const uint64_t diff = static_cast<uint64_t>(f.max_) - static_cast<uint64_t>(f.min_);
  const uint64_t span = diff == UINT64_MAX ? UINT64_MAX : diff + 1;
  constexpr uint64_t kWidestBitmap = 10'000'000;
  // Past the first test count <= span <= 10,000,000: 16 * count is exact.
  if (span > kWidestBitmap || span > 16 * static_cast<uint64_t>(ids.size())) {
    f.hashed_ = true;
    f.set_.reserve(ids.size());
    f.set_.insert(ids.begin(), ids.end());
    return f;
  }
  f.words_.assign(static_cast<size_t>((span + 63) / 64), 0);
  for (int64_t id : ids) {
    const uint64_t bit = static_cast<uint64_t>(id) - static_cast<uint64_t>(f.min_);
    f.words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return f;
}

}  // namespace dalq
