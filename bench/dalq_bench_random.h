// The generated graphs' randomness: a fixed 64-bit generator (splitmix64)
// and a Zipf draw over ranks, so that a graph depends only on its seed,
// never on the standard library's distributions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace dalq_bench {

struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint64_t n) { return static_cast<uint32_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Draws ranks 0 .. m-1 with weight 1 / (rank + 1)^s.
class Zipf {
 public:
  Zipf(uint32_t m, double s) : cum_(m) {
    double total = 0;
    for (uint32_t r = 0; r < m; ++r) cum_[r] = total += 1.0 / std::pow(r + 1.0, s);
  }
  uint32_t draw(SplitMix& rng) const {
    const double u = rng.unit() * cum_.back();
    return static_cast<uint32_t>(
        std::min<size_t>(cum_.size() - 1, std::upper_bound(cum_.begin(), cum_.end(), u) - cum_.begin()));
  }

 private:
  std::vector<double> cum_;
};

}  // namespace dalq_bench
