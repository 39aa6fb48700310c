// The deterministic social graph of the benchmark driver: N Person rows with
// name, age and city, and five distinct outgoing KNOWS targets per person
// (never the person itself), the same for a given N on every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dalq_bench {

struct SocialGraph {
  std::vector<std::string> names;  // "p0", "p1", ...
  std::vector<int64_t> ages;       // 18 .. 80
  std::vector<std::string> cities;
  // KNOWS edges as (source index, target index), five per source, in source order.
  std::vector<std::pair<uint32_t, uint32_t>> knows;
};

constexpr int kKnowsPerPerson = 5;

SocialGraph make_social_graph(uint32_t n);

}  // namespace dalq_bench
