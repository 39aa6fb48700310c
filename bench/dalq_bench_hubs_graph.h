// The graph of the hub benchmark, shaped like a package archive: Pkg nodes
// (name, section, size) and Maint nodes (name), five relationship types, a
// power-law in-degree with a few hubs, deterministic from a seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dalq_bench {

// A property value of the generated graph: absent, an integer, a float or a text.
using HubValue = std::variant<std::monostate, int64_t, double, std::string>;

struct HubEdges {
  std::string type;       // DEPENDS, MAINTAINS, SUGGESTS, CONFLICTS, PROVIDES
  std::string from_label;  // Pkg or Maint
  // (source, target) as indexes into HubGraph::nodes, in load order.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // The relationship's `alt` (a text, or absent); empty for types without it.
  std::vector<std::optional<std::string>> alt;
};

struct HubGraph {
  // Nodes 0 .. pkgs-1 are Pkg, the rest Maint. Every node has a unique name.
  uint32_t pkgs = 0;
  std::vector<std::string> names;
  std::vector<HubValue> sections;  // Pkg only: mostly texts, some integers, some absent
  std::vector<HubValue> sizes;     // Pkg only: integers and floats, some absent
  std::vector<HubEdges> edges;     // DEPENDS first
  // The three hubs (each with more than a fifth of the DEPENDS into it at
  // n = 100,000) are Pkg 0, 1 and 2; the ten packages with the most DEPENDS
  // out of them (each its own count) are Pkg 3 .. 12.
  static constexpr uint32_t kHubs = 3;
  static constexpr uint32_t kMetas = 10;

  bool is_pkg(uint32_t node) const { return node < pkgs; }
  const HubEdges& depends() const { return edges.front(); }
  uint64_t edge_count() const;
};

HubGraph make_hub_graph(uint32_t n, uint64_t seed);

}  // namespace dalq_bench
