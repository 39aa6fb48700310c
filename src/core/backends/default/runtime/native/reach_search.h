// The far ends of the walks from one node: every node a walk of a length
// within the bounds reaches, where a walk never uses a relationship twice,
// each node once. A read that needs only the far ends of its walks (DISTINCT
// ends, count(DISTINCT ...), a pattern predicate) asks this instead of
// listing every walk, whose number grows with the graph's fan-out to the
// power of the length.
//
// Why the searches below give the walks' own answer:
//
// - Lower bound 0 or 1. A node v other than the start is a far end exactly
//   when its distance d(v) from the start is at most the upper bound: a
//   shortest walk to v repeats no node, so no relationship either, and every
//   walk to v is at least d(v) long. One breadth-first search, each node
//   once, answers for them all. The start itself is a far end of a walk of
//   length 0 (lower bound 0), or of a closed walk: followed in one direction,
//   the shortest closed walk through the start is a cycle (it repeats no
//   node), found when the search meets the start again. Both ways, a closed
//   walk back along the relationship just taken uses it twice: the search
//   labels each node with the first relationship of its search path (its
//   branch), and a relationship between two nodes of different branches (or
//   back to the start along another relationship) closes a cycle through
//   the start of length d(u) + 1 + d(w); the shortest cycle through the
//   start is the shortest of these.
// - Lower bound 2 or more, one direction. The search keeps (node, depth)
//   states: a node is expanded again at each depth below the lower bound,
//   and once at the first depth at or past it (any later depth reaches
//   nothing new within the bounds). This lists the ends of walks that may
//   repeat relationships. Where the relationships the search followed hold
//   no cycle, no walk among them repeats a node, so none repeats a
//   relationship, and the answer is the walks' own: a history DAG is such a
//   graph.
// - Otherwise (a cycle in the part searched, or both directions with a
//   lower bound of 2 or more) a node found at a depth within the bounds
//   whose distance is also within them is a far end (its shortest walk
//   again); each other node found is tried by listing the walks that repeat
//   no relationship, depth first, until every such node is decided. Only
//   these graphs pay the cost of listing walks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "types/result.h"

namespace dalq::reach {

// The way a walk follows relationships: against them, along them, or both.
enum class Way : uint8_t { In = 0, Out = 1, Both = 2 };

// One relationship from a node: its id and the node at its other end.
struct Step {
  int64_t rel = 0;
  int64_t node = 0;
};

// Fills `out` with the relationships of `node` in the walk's way (both ways:
// each relationship once, a self-loop once).
using NeighbourFn = std::function<Status<std::string>(int64_t node, std::vector<Step>& out)>;

struct Search {
  int64_t start = 0;
  Way way = Way::Out;
  int64_t min_hops = 1;              // at least 0
  std::optional<int64_t> max_hops;   // none: no bound
  std::optional<int64_t> target;     // only whether this node is a far end
};

// The far ends of the walks of `s`, each once, in the order found; with a
// target, the target alone or nothing.
Result<std::vector<int64_t>, std::string> far_ends(const Search& s, const NeighbourFn& neighbours);

}  // namespace dalq::reach
