/*
 * Builds the benchmark's people and their KNOWS edges from one generator with a fixed seed. Ages
 * and cities are drawn for all people first and the edge targets after them, out of the same
 * stream, so a draw that is added, dropped or moved changes everything behind it.
 */
#include "dalq_bench_graph.h"

#include <array>

namespace dalq_bench {

namespace {

constexpr std::array<const char*, 12> kCities = {"Amsterdam", "Berlin", "Cairo",  "Denver", "Edinburgh", "Florence",
                                                  "Geneva",    "Hanoi",  "Istanbul", "Jakarta", "Kyoto", "Lima"};

// A fixed 64-bit generator (splitmix64), so the graph never depends on the
// standard library's distributions.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

}  // namespace

SocialGraph make_social_graph(uint32_t n) {
  SocialGraph g;
  g.names.reserve(n);
  g.ages.reserve(n);
  g.cities.reserve(n);
  SplitMix rng{20261212};
  for (uint32_t i = 0; i < n; ++i) {
    g.names.push_back("p" + std::to_string(i));
    g.ages.push_back(18 + static_cast<int64_t>(rng.next() % 63));
    g.cities.emplace_back(kCities[rng.next() % kCities.size()]);
  }
  if (n <= kKnowsPerPerson) return g;  // too small for five distinct others
  g.knows.reserve(static_cast<size_t>(n) * kKnowsPerPerson);
  for (uint32_t i = 0; i < n; ++i) {
    std::array<uint32_t, kKnowsPerPerson> picked{};
    int have = 0;
    // A draw that hits the person or an earlier pick is dropped and drawn again, so the loop can
    // end only because the check above left at least five others.
    while (have < kKnowsPerPerson) {
      const auto t = static_cast<uint32_t>(rng.next() % n);
      bool dup = t == i;
      for (int k = 0; k < have && !dup; ++k) dup = picked[k] == t;
      if (dup) continue;
      picked[have++] = t;
      g.knows.emplace_back(i, t);
    }
  }
  return g;
}

}  // namespace dalq_bench
