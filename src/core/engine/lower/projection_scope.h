// Scopes that the projection and WHERE lowerings hand to the function
// catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"

namespace dalq::lower {

class FunctionCatalogue;

// One named path of a block or read part: its slot, node slots and the
// slots of its single-hop relationships, in path order.
struct PathBinding {
  ir::Slot path = 0;
  std::vector<ir::Slot> nodes;
  std::vector<ir::Slot> rels;
  // Per hop in path order: the variable-length segment's index, or -1 for a
  // single hop (the next entry of `rels`).
  std::vector<std::int64_t> hops;
};

struct ProjectionScope {
  const FunctionCatalogue* catalogue = nullptr;
  ir::NameSlotMap node_vars;
  ir::NameSlotMap rel_vars;
  ir::NameSlotMap path_vars;
  std::vector<PathBinding> path_bindings;
};

// A named path of the current MATCH as the WHERE rewrite sees it: its name
// and the number of its single-hop relationships, when known.
struct NamedPathInfo {
  std::string name;
  std::optional<std::size_t> rel_count;
};

struct WhereRewriteContext {
  const FunctionCatalogue* catalogue = nullptr;
  std::vector<NamedPathInfo> named_paths;

  const NamedPathInfo* find_path(const std::string& name) const {
    for (const auto& p : named_paths)
      if (p.name == name) return &p;
    return nullptr;
  }
};

}  // namespace dalq::lower
