#include "core/backends/default/runtime/native/varlen_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/stop_control.h"

namespace dalq::varlen {

Result<std::vector<int64_t>, std::string> Walk::anchored_starts() {
  DALQ_TRY(resolve());
  std::vector<int64_t> out;
  if (names_->can_match) DALQ_TRY(start_nodes(out));
  return out;
}

Result<int64_t, std::string> Walk::capped_degree(const std::vector<int64_t>& nodes, int64_t cap) {
  DALQ_TRY(resolve());
  if (!names_->can_match_walks) return int64_t{0};
  int64_t n = 0;
  const auto count = [&](const std::string& sql, int64_t node) -> Status<std::string> {
    sqlite3_stmt* st = DALQ_TRY(statement(sql));
    sqlite3_bind_int64(st, 1, node);
    sqlite3_bind_int64(st, 2, cap - n);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return fail();
    return Unit{};
  };
  for (const int64_t node : nodes) {
    if (plan_.direction != 0 && n < cap) DALQ_TRY(count(kept_.out_capped_sql, node));
    if (plan_.direction != 1 && n < cap) DALQ_TRY(count(kept_.in_capped_sql, node));
    if (n >= cap) break;
  }
  return n;
}

Status<std::string> Walk::run(const std::vector<int64_t>* given_starts, const std::unordered_set<int64_t>* given_ends,
                              Walk* back) {
  DALQ_TRY(create_table());
  DALQ_TRY(resolve());
  if (back) DALQ_TRY(back->resolve());
  given_ends_ = given_ends;
  std::vector<int64_t> starts;
  // Starts in the order of a value that holds only numbers are read from
  // the numeric index a page at a time, so the walk stops after the first
  // rows without ordering every start. The page gives each start's value
  // too (null for the nodes without the key), so no start is read again.
  std::optional<StartPages> pages;
  std::vector<SqliteValue> start_values;
  if (given_starts) {
    starts = *given_starts;
  } else if (names_->can_match) {
    pages = DALQ_TRY(numeric_start_pages());
    if (pages) DALQ_TRY(next_start_page(*pages, starts, start_values));
    else DALQ_TRY(start_nodes(starts));
  }
  // Parent links instead of path copies: a state is its node, the
  // relationship that reached it and the state before, so memory grows
  // with the states, never with their length times their number. One
  // start's walks are done before the next start's begin, so the states
  // held are those of one start only.
  std::vector<State> states;
  const bool paths = plan_.mode == Mode::PathValues;
  // Starts walked in the order of their value: every walk of a start is
  // a row of that value, so once the rows wanted are found no more of the
  // start's walks are needed.
  const int64_t enough =
      plan_.mode == Mode::StartCopies && plan_.starts_until ? *plan_.starts_until : std::numeric_limits<int64_t>::max();
  for (size_t at = 0; at < starts.size(); ++at) {
    const int64_t s = starts[at];
    const int64_t before = total_;
    if (plan_.min_hops == 0 && DALQ_TRY(end_passes(s))) {
      if (paths) DALQ_TRY(report_path(states, -1, 0, s));
      else DALQ_TRY(report(s, 0));
    }
    states.clear();
    states.push_back(State{s, 0, -1, 0});
    // Walks that are only counted go depth first: what is held is the
    // walk under way, never the walks of a whole depth.
    if (counts_only() && plan_.max_hops > 0) DALQ_TRY(count_depth_first(states, enough));
    if (plan_.shortest != 0 && back && given_ends_) {
      for (const int64_t t : *given_ends_) DALQ_TRY(shortest_between(s, t, *back));
    } else if (plan_.shortest != 0) {
      DALQ_TRY(shortest_from(s));
    }
    // The work since the last look at whether the call must stop: one
    // per state, one per relationship it read.
    uint32_t work = 1;
    for (size_t i = 0; i < states.size() && plan_.shortest == 0 && !counts_only() && plan_.max_hops > 0 &&
                       total_ < enough;
         ++i) {
      DALQ_TRY(check_stop(work));
      work = 1;
      const State st = states[i];
      if (st.depth >= plan_.max_hops) continue;
      // States come in the order of their depth: once every walk from
      // here on would be longer than the kept ones, this start is done.
      if (paths && longer_than_kept(st.depth + 1)) break;
      // The last hop of a walk that is only counted: the node's
      // relationships less those the walk already took from it, counted
      // by the index, none read.
      if (names_->count_last_hop && st.depth + 1 == plan_.max_hops && !adjacency_.contains(st.node)) {
        const int64_t n = DALQ_TRY(degree(st.node)) - taken_from(states, i);
        if (n > 0) report_many(st.depth + 1, n);
        continue;
      }
      const Span adj = DALQ_TRY(adjacency(st.node));
      work += adj.end - adj.begin;
      count_progress_rows(adj.end - adj.begin);
      for (uint32_t k = adj.begin; k < adj.end; ++k) {
        const auto [rel, next] = links_[k];
        bool used = false;
        for (int32_t j = static_cast<int32_t>(i); j >= 0 && states[static_cast<size_t>(j)].depth > 0 && !used;
             j = states[static_cast<size_t>(j)].parent)
          used = states[static_cast<size_t>(j)].rel == rel;
        if (used) continue;
        const int32_t d = st.depth + 1;
        if (d >= plan_.min_hops && DALQ_TRY(end_passes(next))) {
          if (paths) DALQ_TRY(report_path(states, static_cast<int32_t>(i), rel, next));
          else DALQ_TRY(report(next, d));
        }
        if (d < plan_.max_hops) states.push_back(State{next, rel, static_cast<int32_t>(i), d});
      }
    }
    if (plan_.mode == Mode::StartCopies && total_ > before) {
      const SqliteValue& value = pages ? start_values[at] : DALQ_TRY(node_row(s))->front();
      // Read in the order of the value up to SKIP + LIMIT rows, copies
      // past those are never returned: each is a row of its own, in the
      // order the final SELECT returns them.
      if (plan_.rows_in_order) {
        for (int64_t k = before; k < std::min(total_, *plan_.starts_until); ++k) {
          const int at = DALQ_TRY(batch_row());
          bind_sqlite_value(batch_.st.get(), at, value.as_ref());
          DALQ_TRY(batch_row_done());
        }
      } else {
        DALQ_TRY(insert_copies(value, total_ - before));
      }
    }
    // Every later start sorts at or after this one, and a row is its
    // start's value alone: the first rows are known.
    if (plan_.starts_until && total_ >= *plan_.starts_until) break;
    if (pages && at + 1 == starts.size()) DALQ_TRY(next_start_page(*pages, starts, start_values));
  }
  if (plan_.mode == Mode::Count) {
    DALQ_TRY(prepare(insert_, fmt::format("INSERT INTO temp.{0}(total) VALUES (?1)", table_)));
    sqlite3_bind_int64(insert_.st.get(), 1, total_);
    DALQ_TRY(step_done(insert_));
  }
  if (plan_.keep) DALQ_TRY(write_kept());
  if (plan_.mode == Mode::Ends) DALQ_TRY(write_ends());
  DALQ_TRY(flush_batch());
  if (plan_.mode == Mode::LengthCopies)
    for (size_t d = 0; d < by_length_.size(); ++d)
      if (by_length_[d] > 0) DALQ_TRY(insert_copies(SqliteValue::integer(static_cast<int64_t>(d)), by_length_[d]));
  return Unit{};
}

// The modes that keep no walk, only how many there are (in all, per
// start, per length).
bool Walk::counts_only() const {
  return plan_.mode == Mode::Count || plan_.mode == Mode::StartCopies || plan_.mode == Mode::LengthCopies;
}

// The walks from the start in path[0], depth first: `path` holds the walk
// under way (each state's parent the one before it), `next` the place in
// each state's relationships the walk goes on from. Memory is one entry
// per hop, however many walks there are; the walks are counted as the
// breadth-first loop counts them.
Status<std::string> Walk::count_depth_first(std::vector<State>& path, int64_t enough) {
  std::vector<Span> next;
  uint32_t work = 1;
  const auto enter = [&](int64_t node) -> Status<std::string> {
    next.push_back(DALQ_TRY(adjacency(node)));
    work += next.back().end - next.back().begin;
    count_progress_rows(next.back().end - next.back().begin);
    return Unit{};
  };
  // A state one hop short of the end whose relationships were never read
  // counts them by the index: every one not already on the walk ends a walk.
  const auto last_hop_counted = [&](size_t at) -> Result<bool, std::string> {
    const State& st = path[at];
    if (!names_->count_last_hop || st.depth + 1 != plan_.max_hops || adjacency_.contains(st.node)) return false;
    const int64_t n = DALQ_TRY(degree(st.node)) - taken_from(path, at);
    if (n > 0) report_many(st.depth + 1, n);
    return true;
  };
  if (DALQ_TRY(last_hop_counted(0))) return Unit{};
  DALQ_TRY(enter(path.front().node));
  while (!next.empty() && total_ < enough) {
    DALQ_TRY(check_stop(work));
    work = 1;
    const size_t at = next.size() - 1;
    Span& span = next.back();
    if (span.begin == span.end) {
      next.pop_back();
      path.pop_back();
      continue;
    }
    const auto [rel, node] = links_[span.begin++];
    bool used = false;
    for (size_t j = at; j > 0 && !used; --j) used = path[j].rel == rel;
    if (used) continue;
    const int32_t d = path[at].depth + 1;
    if (d >= plan_.min_hops && DALQ_TRY(end_passes(node))) DALQ_TRY(report(node, d));
    if (d >= plan_.max_hops) continue;
    path.push_back(State{node, rel, static_cast<int32_t>(at), d});
    if (DALQ_TRY(last_hop_counted(path.size() - 1))) {
      path.pop_back();
      continue;
    }
    DALQ_TRY(enter(node));
  }
  return Unit{};
}

// How many relationships of the walk ending in states[i] are among the
// relationships of its last node in the walk's direction: those it left
// that node by, and (both ways) those it reached it by.
int64_t Walk::taken_from(const std::vector<State>& states, size_t i) const {
  const int64_t node = states[i].node;
  int64_t n = 0;
  for (size_t j = i; states[j].depth > 0; j = static_cast<size_t>(states[j].parent)) {
    const int64_t from = states[static_cast<size_t>(states[j].parent)].node;
    if (from == node || (plan_.direction == 2 && states[j].node == node)) ++n;
  }
  return n;
}

// ---- shortest walks ----

// The shortest walks from `s` to every end within the bounds: breadth
// first, each node read once, at its distance. A shortest walk repeats no
// node, so no relationship either: the walks' uniqueness holds without a
// check. The start itself is an end only of the walk of length 0 (written
// by the caller when the lower bound is 0). With the ends given (both ends
// found by a key), the search stops after the depth that reached the last
// of them.
Status<std::string> Walk::shortest_from(int64_t s) {
  reached_.clear();
  reached_index_.clear();
  reached_.push_back(Reached{s, 0, {}});
  reached_index_.emplace(s, 0);
  size_t ends_left = std::numeric_limits<size_t>::max();
  if (given_ends_) ends_left = given_ends_->size() - (given_ends_->count(s) != 0 ? 1 : 0);
  std::vector<uint32_t> frontier = {0}, next;
  uint32_t work = 1;
  for (int64_t d = 0; !frontier.empty() && d < plan_.max_hops && ends_left > 0; ++d) {
    next.clear();
    for (const uint32_t iu : frontier) {
      DALQ_TRY(check_stop(work));
      const Span adj = DALQ_TRY(adjacency(reached_[iu].node));
      work = 1 + (adj.end - adj.begin);
      count_progress_rows(adj.end - adj.begin);
      for (uint32_t k = adj.begin; k < adj.end; ++k) {
        const auto [rel, w] = links_[k];
        const auto [it, fresh] = reached_index_.try_emplace(w, static_cast<uint32_t>(reached_.size()));
        if (fresh) {
          reached_.push_back(Reached{w, d + 1, {{iu, rel}}});
          next.push_back(it->second);
          if (given_ends_ && given_ends_->count(w) != 0) --ends_left;
        } else if (plan_.shortest == 2 && reached_[it->second].depth == d + 1) {
          reached_[it->second].preds.emplace_back(iu, rel);
        }
      }
    }
    // Every walk to the nodes of this depth is known now.
    if (d + 1 >= plan_.min_hops)
      for (const uint32_t iw : next)
        if (DALQ_TRY(end_passes(reached_[iw].node))) DALQ_TRY(write_shortest(iw));
    frontier.swap(next);
  }
  return Unit{};
}

// The shortest walks from `s` to `t` (two nodes), searched from both ends
// at once: this walk's relationships from s, `back`'s (the same pattern
// walked the other way) from t, a depth at a time on the side whose
// frontier is smaller. After a depth of one side whose nodes the other
// side has reached, the distance is the sum of both depths: before it no
// node was reached from both sides, so none lies on a shorter walk. Every
// shortest walk passes exactly one node of the depth just searched, and
// is a shortest walk from s to it joined to one from it to t.
Status<std::string> Walk::shortest_between(int64_t s, int64_t t, Walk& back) {
  if (s == t) return Unit{};  // only the walk of length 0, written by the caller
  Side fwd{*this, {}, {}, {}, 0}, bwd{back, {}, {}, {}, 0};
  fwd.start(s);
  bwd.start(t);
  uint32_t work = 1;
  std::vector<uint32_t> meet;
  while (!fwd.frontier.empty() && !bwd.frontier.empty() && fwd.depth + bwd.depth < plan_.max_hops) {
    Side& near = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    Side& far = &near == &fwd ? bwd : fwd;
    DALQ_TRY(near.expand(plan_.shortest == 2, work));
    for (const uint32_t i : near.frontier)
      if (far.index.contains(near.reached[i].node)) meet.push_back(i);
    if (meet.empty()) continue;
    for (const uint32_t i : meet) {
      const int64_t v = near.reached[i].node;
      const uint32_t in_fwd = &near == &fwd ? i : fwd.index.at(v);
      const uint32_t in_bwd = &near == &bwd ? i : bwd.index.at(v);
      // Each half's walks, written from the meeting node back to its end.
      halves(fwd.reached, in_fwd, fwd_halves_);
      halves(bwd.reached, in_bwd, bwd_halves_);
      for (const Half& a : fwd_halves_)
        for (const Half& b : bwd_halves_) {
          nodes_.assign(a.nodes.rbegin(), a.nodes.rend());
          rels_.assign(a.rels.rbegin(), a.rels.rend());
          nodes_.insert(nodes_.end(), b.nodes.begin() + 1, b.nodes.end());
          rels_.insert(rels_.end(), b.rels.begin(), b.rels.end());
          DALQ_TRY(report_listed(s, t));
          if (plan_.shortest == 1) return Unit{};
        }
    }
    return Unit{};
  }
  return Unit{};
}

void Walk::Side::start(int64_t node) {
  reached.push_back(Reached{node, 0, {}});
  index.emplace(node, 0);
  frontier.assign(1, 0);
}

// The next depth: every node of the frontier's relationships, the nodes
// first reached becoming the frontier (with every relationship that
// reaches them at that depth when `all`).
Status<std::string> Walk::Side::expand(bool all, uint32_t& work) {
  std::vector<uint32_t> next;
  for (const uint32_t iu : frontier) {
    DALQ_TRY(check_stop(work));
    const Span adj = DALQ_TRY(walk.adjacency(reached[iu].node));
    work = 1 + (adj.end - adj.begin);
    count_progress_rows(adj.end - adj.begin);
    for (uint32_t k = adj.begin; k < adj.end; ++k) {
      const auto [rel, w] = walk.links_[k];
      const auto [it, fresh] = index.try_emplace(w, static_cast<uint32_t>(reached.size()));
      if (fresh) {
        reached.push_back(Reached{w, depth + 1, {{iu, rel}}});
        next.push_back(it->second);
      } else if (all && reached[it->second].depth == depth + 1) {
        reached[it->second].preds.emplace_back(iu, rel);
      }
    }
  }
  frontier.swap(next);
  ++depth;
  return Unit{};
}

// Every shortest walk of `reached` to reached[i] (all of them: the side
// kept only the first relationship into each node for shortestPath).
void Walk::halves(const std::vector<Reached>& reached, uint32_t i, std::vector<Half>& out) {
  out.clear();
  std::vector<std::pair<uint32_t, size_t>> trail = {{i, 0}};
  Half h;
  h.nodes.push_back(reached[i].node);
  while (!trail.empty()) {
    const uint32_t cur = trail.back().first;
    if (cur == 0) {
      out.push_back(h);
      trail.pop_back();
      h.nodes.pop_back();
      if (!h.rels.empty()) h.rels.pop_back();
      continue;
    }
    const size_t at = trail.back().second++;
    if (at == reached[cur].preds.size()) {
      trail.pop_back();
      h.nodes.pop_back();
      if (!h.rels.empty()) h.rels.pop_back();
      continue;
    }
    const auto [from, rel] = reached[cur].preds[at];
    trail.push_back({from, 0});
    h.nodes.push_back(reached[from].node);
    h.rels.push_back(rel);
  }
}

// The shortest walks to reached_[iw], back from it along the relationships
// that reach each node at its distance, depth first.
Status<std::string> Walk::write_shortest(uint32_t iw) {
  trail_.assign(1, {iw, 0});
  while (!trail_.empty()) {
    const uint32_t cur = trail_.back().first;
    if (cur == 0) {
      DALQ_TRY(write_trail());
      trail_.pop_back();
      continue;
    }
    const size_t at = trail_.back().second++;
    if (at == reached_[cur].preds.size()) {
      trail_.pop_back();
      continue;
    }
    trail_.push_back({reached_[cur].preds[at].first, 0});
  }
  return Unit{};
}

// The walk trail_ holds (its end first, the start last; each entry's
// predecessor taken is the one before its cursor) as the parent-linked
// states path rows are written from.
Status<std::string> Walk::write_trail() {
  const size_t length = trail_.size() - 1;
  const auto rel_into = [this](size_t k) {
    return reached_[trail_[k].first].preds[trail_[k].second - 1].second;
  };
  chain_.clear();
  chain_.push_back(State{reached_[trail_[length].first].node, 0, -1, 0});
  for (size_t k = length - 1; k >= 1; --k)
    chain_.push_back(State{reached_[trail_[k].first].node, rel_into(k), static_cast<int32_t>(chain_.size()) - 1,
                           static_cast<int32_t>(length - k)});
  return report_path(chain_, static_cast<int32_t>(chain_.size()) - 1, rel_into(0), reached_[trail_[0].first].node);
}

std::shared_ptr<WalkStatements> make_walk_statements() { return std::make_shared<WalkStatements>(); }

namespace {

// The nodes of both ends of a plan with two anchored ends and which end
// the walk starts at.
struct EndChoice {
  std::vector<int64_t> here, there;  // the plan's start nodes, the other end's
  int64_t here_degree = 0, there_degree = 0;
  bool cap_reached = false;  // the larger count is a lower bound
  bool from_other = false;
};

// Both ends' nodes, and their relationships in the walk's direction counted
// side by side under a bound that grows eightfold until one end stays below
// it: the cost follows the smaller end, a hub is never read whole.
Result<EndChoice, std::string> choose_end(Walk& here, Walk& there) {
  EndChoice c;
  c.here = DALQ_TRY(here.anchored_starts());
  c.there = DALQ_TRY(there.anchored_starts());
  for (int64_t cap = 64;; cap = cap > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max()
                                                                              : cap * 8) {
    c.here_degree = DALQ_TRY(here.capped_degree(c.here, cap));
    c.there_degree = DALQ_TRY(there.capped_degree(c.there, cap));
    if (c.here_degree < cap || c.there_degree < cap || cap == std::numeric_limits<int64_t>::max()) {
      c.cap_reached = c.here_degree >= cap || c.there_degree >= cap;
      break;
    }
  }
  c.from_other = c.there_degree < c.here_degree;
  return c;
}

// Past this many pairs of anchored ends, a search from each start reaching
// every end costs less than a search between each pair.
constexpr size_t kPairsSearchedFromBothEnds = 16;

WalkStatements& other_statements(WalkStatements& kept) {
  if (!kept.other_end) kept.other_end = make_walk_statements();
  return *kept.other_end;
}

}  // namespace

Status<std::string> walk_once(sqlite3* db, const NativeVarlenPlan& plan, const std::shared_ptr<StatementPool>& pool,
                              WalkLookups* lookups, WalkStatements& kept) {
  if (!plan.other_end) {
    Walk walk(db, plan, pool, lookups, kept);
    Status<std::string> done = walk.run();
    if (done.ok()) walk.announce();
    else kept.reset_all();
    return done;
  }
  // Two anchored ends: the walk starts at the end with fewer relationships
  // to follow, and the other end's nodes are where walks may end.
  WalkStatements& other_kept = other_statements(kept);
  Walk here(db, plan, pool, lookups, kept);
  Walk there(db, *plan.other_end, pool, lookups, other_kept);
  const auto walk = [&]() -> Status<std::string> {
    const EndChoice c = DALQ_TRY(choose_end(here, there));
    Walk& chosen = c.from_other ? there : here;
    const std::vector<int64_t>& ends = c.from_other ? c.here : c.there;
    const std::unordered_set<int64_t> end_set(ends.begin(), ends.end());
    // Shortest walks between few pairs of ends are searched from both ends
    // of each pair; from many starts to many ends, once from each start.
    const std::vector<int64_t>& starts = c.from_other ? c.there : c.here;
    Walk* back = plan.shortest != 0 && starts.size() * end_set.size() <= kPairsSearchedFromBothEnds
                     ? (c.from_other ? &here : &there)
                     : nullptr;
    DALQ_TRY(chosen.run(&starts, &end_set, back));
    chosen.announce();
    return Unit{};
  };
  Status<std::string> done = walk();
  if (!done.ok()) {
    kept.reset_all();
    other_kept.reset_all();
  }
  return done;
}

Result<std::string, std::string> walk_start_note(sqlite3* db, const NativeVarlenPlan& plan,
                                                 const std::shared_ptr<StatementPool>& pool, WalkStatements& kept) {
  const auto end = [](const std::string& var) { return var.empty() || var.starts_with("__") ? std::string("()") : fmt::format("({})", var); };
  const std::string start = end(plan.start_var), far = end(plan.end_var);
  if (plan.anchor.none)
    return fmt::format("Walk from every node of {}'s labels (no end is anchored) towards {}", start, far);
  if (!plan.other_end) {
    const std::string how = plan.anchor.by_id ? std::string("its id")
                            : plan.anchor.inline_value
                                ? fmt::format("its property '{}'", plan.anchor.key)
                                : fmt::format("its property '{}' in the WHERE", plan.anchor.key);
    return fmt::format("Walk from {}, the end found by {}, towards {}", start, how, far);
  }
  WalkStatements& other_kept = other_statements(kept);
  Walk here(db, plan, pool, nullptr, kept);
  Walk there(db, *plan.other_end, pool, nullptr, other_kept);
  auto chosen = choose_end(here, there);
  if (!chosen.ok()) {
    kept.reset_all();
    other_kept.reset_all();
    return make_err(std::move(chosen).error());
  }
  const EndChoice& c = chosen.value();
  const std::string& from = c.from_other ? far : start;
  const std::string& to = c.from_other ? start : far;
  const int64_t mine = c.from_other ? c.there_degree : c.here_degree;
  const int64_t theirs = c.from_other ? c.here_degree : c.there_degree;
  if (mine == theirs)
    return fmt::format(
        "Walk from {0} towards {1}: both ends are found by a key and have as many relationships in the walk's "
        "direction ({2}); on a tie the walk starts at the end whose key is named id, else at the right end",
        from, to, mine);
  return fmt::format(
      "Walk from {0} towards {1}: both ends are found by a key, and {0} has fewer relationships in the walk's "
      "direction ({2} against {3}{4})",
      from, to, mine, c.cap_reached ? "at least " : "", theirs);
}

}  // namespace dalq::varlen
