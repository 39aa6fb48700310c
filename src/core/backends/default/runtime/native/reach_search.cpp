#include "core/backends/default/runtime/native/reach_search.h"

#include <limits>
#include <unordered_map>

#include "core/stop_control.h"

namespace dalq::reach {

namespace {

constexpr int64_t kNoRel = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

bool within(const Search& s, int64_t depth) { return !s.max_hops || depth <= *s.max_hops; }

// Nodes by a dense index of their own, in the order first met.
class NodeIndex {
 public:
  uint32_t find(int64_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
  }
  // The node's index, and whether it is new.
  std::pair<uint32_t, bool> add(int64_t id) {
    auto [it, fresh] = index_.try_emplace(id, static_cast<uint32_t>(ids_.size()));
    if (fresh) ids_.push_back(id);
    return {it->second, fresh};
  }
  int64_t id(uint32_t i) const { return ids_[i]; }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<int64_t, uint32_t> index_;
  std::vector<int64_t> ids_;
};

// Lower bound 0 or 1: every node once, by distance.
Result<std::vector<int64_t>, std::string> by_distance(const Search& s, const NeighbourFn& neighbours) {
  NodeIndex nodes;
  std::vector<int64_t> dist, parent_rel, branch;
  const auto add = [&](int64_t id, int64_t d, int64_t via, int64_t b) {
    nodes.add(id);
    dist.push_back(d);
    parent_rel.push_back(via);
    branch.push_back(b);
  };
  add(s.start, 0, kNoRel, kNoRel);
  std::vector<int64_t> out;
  // A walk back to the start within the bounds (only a lower bound of 1
  // asks): a cycle through it.
  bool closed = false;
  const bool both = s.way == Way::Both;
  std::vector<uint32_t> frontier = {0}, next;
  std::vector<Step> steps;
  for (int64_t d = 0; !frontier.empty() && (!s.max_hops || d < *s.max_hops); ++d) {
    next.clear();
    for (const uint32_t iu : frontier) {
      const int64_t u = nodes.id(iu);
      steps.clear();
      DALQ_TRY(neighbours(u, steps));
      DALQ_TRY(check_stop(static_cast<uint32_t>(steps.size()) + 1));
      for (const Step& st : steps) {
        if (st.node == s.start) {
          // One way, any walk back is a cycle; both ways, not the
          // relationship the search came by.
          if (!both || u == s.start || st.rel != parent_rel[iu]) closed = true;
          continue;
        }
        const uint32_t iw = nodes.find(st.node);
        if (iw == kNone) {
          add(st.node, d + 1, st.rel, u == s.start ? st.rel : branch[iu]);
          next.push_back(static_cast<uint32_t>(nodes.size() - 1));
          if (s.target) {
            if (*s.target == st.node) return std::vector<int64_t>{st.node};
          } else {
            out.push_back(st.node);
          }
        } else if (both && !closed && st.rel != parent_rel[iu] && st.rel != parent_rel[iw] &&
                   branch[iu] != branch[iw] && within(s, dist[iu] + 1 + dist[iw])) {
          closed = true;
        }
      }
    }
    if (s.target && *s.target == s.start && (s.min_hops == 0 || closed)) return std::vector<int64_t>{s.start};
    frontier.swap(next);
  }
  if (s.target) {
    if (*s.target == s.start && (s.min_hops == 0 || closed)) return std::vector<int64_t>{s.start};
    return std::vector<int64_t>{};
  }
  if (s.min_hops == 0 || closed) out.insert(out.begin(), s.start);
  return out;
}

// Lower bound 2 or more: (node, depth) states, then the proof that they are
// the walks' answer, or a listing of the walks for the nodes it leaves open.
class StateSearch {
 public:
  StateSearch(const Search& s, const NeighbourFn& neighbours) : s_(s), neighbours_(neighbours) {}

  Result<std::vector<int64_t>, std::string> run() {
    node(s_.start);
    dist_[0] = 0;
    std::vector<uint32_t> frontier = {0}, next;
    std::vector<uint32_t> found;  // reached at a depth within the bounds, in order
    for (int64_t d = 0; !frontier.empty() && (!s_.max_hops || d < *s_.max_hops); ++d) {
      next.clear();
      const int64_t nd = d + 1;
      for (const uint32_t iu : frontier) {
        DALQ_TRY(expand(iu));
        DALQ_TRY(check_stop(adj_end_[iu] - adj_begin_[iu] + 1));
        for (uint32_t e = adj_begin_[iu]; e < adj_end_[iu]; ++e) {
          const uint32_t iw = adj_node_[e];
          if (dist_[iw] < 0) dist_[iw] = nd;
          if (nd >= s_.min_hops) {
            if (final_[iw]) continue;
            final_[iw] = 1;
            found.push_back(iw);
            // Its shortest walk repeats no relationship and lies within the
            // bounds: a far end whatever the graph.
            if (s_.target && nodes_.id(iw) == *s_.target && dist_[iw] >= s_.min_hops)
              return std::vector<int64_t>{*s_.target};
            next.push_back(iw);
          } else if (stamp_[iw] != nd) {
            stamp_[iw] = nd;
            next.push_back(iw);
          }
        }
      }
      frontier.swap(next);
    }
    if (s_.target) {
      const uint32_t t = nodes_.find(*s_.target);
      found.clear();
      if (t != kNone && final_[t]) found.push_back(t);
    }
    std::vector<int64_t> out;
    if (s_.way != Way::Both && acyclic()) {
      for (const uint32_t i : found) out.push_back(nodes_.id(i));
      return out;
    }
    // The nodes whose distance lies below the lower bound are decided by
    // the walks themselves.
    std::vector<char> open(nodes_.size(), 0);
    size_t remaining = 0;
    for (const uint32_t i : found)
      if (dist_[i] < s_.min_hops) {
        open[i] = 1;
        ++remaining;
      }
    if (remaining > 0) DALQ_TRY(list_walks(open, remaining));
    for (const uint32_t i : found)
      if (dist_[i] >= s_.min_hops || open[i] == 2) out.push_back(nodes_.id(i));
    return out;
  }

 private:
  uint32_t node(int64_t id) {
    auto [i, fresh] = nodes_.add(id);
    if (fresh) {
      dist_.push_back(-1);
      stamp_.push_back(-1);
      final_.push_back(0);
      adj_begin_.push_back(0);
      adj_end_.push_back(0);
      expanded_.push_back(0);
    }
    return i;
  }

  uint32_t rel(int64_t id) {
    auto [it, fresh] = rels_.try_emplace(id, static_cast<uint32_t>(rels_.size()));
    return it->second;
  }

  // Reads a node's relationships once; later expansions read them from here.
  Status<std::string> expand(uint32_t iu) {
    if (expanded_[iu]) return Unit{};
    steps_.clear();
    DALQ_TRY(neighbours_(nodes_.id(iu), steps_));
    expanded_[iu] = 1;
    adj_begin_[iu] = static_cast<uint32_t>(adj_node_.size());
    for (const Step& st : steps_) {
      const uint32_t iw = node(st.node);
      adj_node_.push_back(iw);
      adj_rel_.push_back(rel(st.rel));
    }
    adj_end_[iu] = static_cast<uint32_t>(adj_node_.size());
    return Unit{};
  }

  // Whether the relationships read hold no directed cycle (Kahn's order).
  bool acyclic() const {
    std::vector<uint32_t> indegree(nodes_.size(), 0);
    for (const uint32_t w : adj_node_) ++indegree[w];
    std::vector<uint32_t> ready;
    for (uint32_t i = 0; i < nodes_.size(); ++i)
      if (indegree[i] == 0) ready.push_back(i);
    size_t done = 0;
    while (!ready.empty()) {
      const uint32_t u = ready.back();
      ready.pop_back();
      ++done;
      for (uint32_t e = adj_begin_[u]; e < adj_end_[u]; ++e)
        if (--indegree[adj_node_[e]] == 0) ready.push_back(adj_node_[e]);
    }
    return done == nodes_.size();
  }

  // Lists the walks that repeat no relationship, depth first, marking each
  // open node (1) a walk within the bounds ends at as decided (2), until
  // none is left open. Every node such a walk passes below the upper bound
  // was expanded by the search, so the relationships read suffice. Their
  // number can grow exponentially with the bound while reading nothing from
  // SQLite, so the walk looks at the stop itself.
  Status<std::string> list_walks(std::vector<char>& open, size_t& remaining) {
    struct Frame {
      uint32_t node;
      uint32_t next_edge;
      uint32_t via;  // the relationship that led here (kNone at the start)
    };
    std::vector<char> used(rels_.size(), 0);
    std::vector<Frame> stack = {{0, adj_begin_[0], kNone}};
    while (!stack.empty()) {
      DALQ_TRY(check_stop());
      Frame& f = stack.back();
      if (f.next_edge >= adj_end_[f.node] || !expanded_[f.node]) {
        if (f.via != kNone) used[f.via] = 0;
        stack.pop_back();
        continue;
      }
      const uint32_t e = f.next_edge++;
      const uint32_t r = adj_rel_[e];
      if (used[r]) continue;
      const uint32_t w = adj_node_[e];
      const auto depth = static_cast<int64_t>(stack.size());
      if (depth >= s_.min_hops && open[w] == 1) {
        open[w] = 2;
        if (--remaining == 0) return Unit{};
      }
      if ((!s_.max_hops || depth < *s_.max_hops) && expanded_[w]) {
        used[r] = 1;
        stack.push_back({w, adj_begin_[w], r});
      }
    }
    return Unit{};
  }

  const Search& s_;
  const NeighbourFn& neighbours_;
  NodeIndex nodes_;
  std::unordered_map<int64_t, uint32_t> rels_;
  std::vector<int64_t> dist_, stamp_;
  std::vector<char> final_, expanded_;
  // The relationships read, per node a range of (other end, relationship).
  std::vector<uint32_t> adj_begin_, adj_end_, adj_node_, adj_rel_;
  std::vector<Step> steps_;
};

}  // namespace

Result<std::vector<int64_t>, std::string> far_ends(const Search& s, const NeighbourFn& neighbours) {
  if (s.min_hops < 0 || (s.max_hops && *s.max_hops < s.min_hops)) return std::vector<int64_t>{};
  if (s.min_hops <= 1) return by_distance(s, neighbours);
  return StateSearch(s, neighbours).run();
}

}  // namespace dalq::reach
