// shortestPath((a)-[:T*..k]->(b)) and allShortestPaths(...) as values: one
// shortest path between two nodes, or the list of them all, or NULL where
// none joins them within the bound.
//
//   dalq_shortest_path(start, end, way, types, min_hops, max_hops, all)
//
// `way` 0 follows relationships against their direction, 1 along it, 2 both;
// `types` is "" for any type, else each type name written as its length in
// bytes, a colon and the name ("1:T4:USES"); `min_hops` 0 or 1 (the start is
// the end of the path of length 0 only with 0); `max_hops` -1 sets no bound;
// `all` 1 gives the list of every shortest path (allShortestPaths(...)), each
// once, in no set order. The search runs from both ends at once, a depth at
// a time on the side whose frontier is smaller, and stops at the first depth
// whose nodes the other side has reached: the distance is the sum of both
// depths, every shortest path passes exactly one node of that depth, and the
// paths are the two halves joined at each such node. A shortest walk repeats
// no node, so no relationship either.
#include "core/backends/default/functions/stateful_functions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/backends/default/functions/function_support.h"
#include "core/backends/default/runtime/native/entity_json.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"

namespace dalq {
namespace {

using sqlfn::FnStatus;

Result<std::vector<std::string>, std::string> type_names(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    size_t n = 0;
    if (colon == std::string_view::npos) return make_err(std::string("shortestPath(): malformed type list"));
    const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, n);
    if (ec != std::errc() || end != text.data() + colon || n > text.size() - colon - 1)
      return make_err(std::string("shortestPath(): malformed type list"));
    out.emplace_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n);
  }
  return out;
}

Result<SqliteStatement, std::string> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return make_err(std::move(e));
  }
  return SqliteStatement(st);
}

// One side of the search: the nodes reached, each at its depth with the
// relationships (and the nodes, by place, one nearer) that reach it there
// (only the first unless every shortest path is asked), and the last
// depth's nodes.
struct Side {
  struct Reached {
    int64_t node, depth;
    std::vector<std::pair<uint32_t, int64_t>> preds;
  };
  std::vector<Reached> reached;
  std::unordered_map<int64_t, uint32_t> index;
  std::vector<uint32_t> frontier;
  int64_t depth = 0;
  bool all = false;
  sqlite3_stmt* along = nullptr;    // relationships leaving a node the way this side walks
  sqlite3_stmt* against = nullptr;  // both ways: those entering it

  Side(int64_t start, bool every) : all(every) {
    reached.push_back({start, 0, {}});
    index.emplace(start, 0);
    frontier.push_back(0);
  }

  Status<std::string> read(sqlite3* db, sqlite3_stmt* st, uint32_t iu, std::vector<uint32_t>& next, uint32_t& work) {
    if (st == nullptr) return Unit{};
    sqlite3_bind_int64(st, 1, reached[iu].node);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++work;
      const int64_t rel = sqlite3_column_int64(st, 0), w = sqlite3_column_int64(st, 1);
      const auto [it, fresh] = index.try_emplace(w, static_cast<uint32_t>(reached.size()));
      if (fresh) {
        reached.push_back({w, depth + 1, {{iu, rel}}});
        next.push_back(it->second);
      } else if (all && reached[it->second].depth == depth + 1) {
        reached[it->second].preds.emplace_back(iu, rel);
      }
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return make_err(std::string(sqlite3_errmsg(db)));
    return Unit{};
  }

  Status<std::string> expand(sqlite3* db) {
    std::vector<uint32_t> next;
    uint32_t work = 1;
    for (const uint32_t iu : frontier) {
      DALQ_TRY(check_stop(work));
      work = 1;
      DALQ_TRY(read(db, along, iu, next, work));
      DALQ_TRY(read(db, against, iu, next, work));
    }
    count_progress_rows(next.size());
    frontier.swap(next);
    ++depth;
    return Unit{};
  }

  // Every shortest walk of this side to reached[i], as the nodes from it
  // back to the side's end and the relationships between them.
  void halves(uint32_t i, std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>>& out) const {
    out.clear();
    std::vector<std::pair<uint32_t, size_t>> trail = {{i, 0}};
    std::vector<int64_t> nodes = {reached[i].node}, rels;
    while (!trail.empty()) {
      const uint32_t cur = trail.back().first;
      const bool done = cur == 0 || trail.back().second == reached[cur].preds.size();
      if (cur == 0) out.emplace_back(nodes, rels);
      if (done) {
        trail.pop_back();
        nodes.pop_back();
        if (!rels.empty()) rels.pop_back();
        continue;
      }
      const auto [from, rel] = reached[cur].preds[trail.back().second++];
      trail.push_back({from, 0});
      nodes.push_back(reached[from].node);
      rels.push_back(rel);
    }
  }
};

// A path's JSON text: its nodes and relationships in turn.
Status<std::string> append_path(EntityJsonCache& cache, sqlite3* db, const std::vector<int64_t>& nodes,
                                const std::vector<int64_t>& rels, std::string& json) {
  json += '[';
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (k) json += ',';
    DALQ_TRY(append_node_json(cache, db, nodes[k], false, json));
    if (k == rels.size()) break;
    json += ',';
    if (!DALQ_TRY(append_relationship_json(cache, db, rels[k], false, json)))
      return make_err(std::string("shortestPath(): a relationship of the path is gone"));
  }
  json += ']';
  return Unit{};
}

FnStatus shortest_path_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_type(argv[1]) != SQLITE_INTEGER) return Unit{};
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const int64_t s = sqlite3_value_int64(argv[0]), t = sqlite3_value_int64(argv[1]);
  const int64_t way = sqlite3_value_int64(argv[2]);
  const auto* types_text = reinterpret_cast<const char*>(sqlite3_value_text(argv[3]));
  const std::vector<std::string> types = DALQ_TRY(type_names(types_text ? std::string_view(types_text) : ""));
  const int64_t min_hops = sqlite3_value_int64(argv[4]), max_hops = sqlite3_value_int64(argv[5]);
  const bool all = sqlite3_value_int64(argv[6]) != 0;
  if (way < 0 || way > 2) return make_err(std::string("shortestPath(): way 0, 1 or 2 expected"));

  // The paths found: nodes and the relationships between them, start first.
  std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> paths;
  if (s == t) {
    if (min_hops <= 0) paths.push_back({{s}, {}});
  } else if (max_hops != 0) {
    // The relationship reads of each way, for the types written (a type the
    // graph does not hold matches nothing); names are bound, never written.
    std::string cond;
    for (size_t i = 0; i < types.size(); ++i)
      cond += (i ? ", " : "") + std::string("(SELECT id FROM edge_type WHERE type = ?") + std::to_string(i + 2) + ")";
    if (!types.empty()) cond = " AND type_id IN (" + cond + ")";
    const auto read = [&](bool leaving, bool skip_loops) -> Result<SqliteStatement, std::string> {
      SqliteStatement st = DALQ_TRY(prepare(
          db, std::string(leaving ? "SELECT id, to_node FROM edge WHERE from_node = ?1"
                                  : "SELECT id, from_node FROM edge WHERE to_node = ?1") +
                  cond + (skip_loops ? " AND from_node <> to_node" : "")));
      for (size_t i = 0; i < types.size(); ++i)
        sqlite3_bind_text(st.get(), static_cast<int>(i + 2), types[i].data(), static_cast<int>(types[i].size()),
                          SQLITE_TRANSIENT);
      return st;
    };
    const SqliteStatement out = DALQ_TRY(read(true, false)), in = DALQ_TRY(read(false, way == 2));
    Side fwd(s, all), bwd(t, all);
    // The start's side walks the pattern's way; the end's side the other.
    fwd.along = way == 0 ? in.get() : out.get();
    bwd.along = way == 1 ? in.get() : out.get();
    if (way == 2) {
      fwd.against = in.get();
      bwd.against = in.get();
    }
    std::vector<uint32_t> meet;
    while (meet.empty() && !fwd.frontier.empty() && !bwd.frontier.empty() &&
           (max_hops < 0 || fwd.depth + bwd.depth < max_hops)) {
      Side& near = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
      const Side& far = &near == &fwd ? bwd : fwd;
      DALQ_TRY(near.expand(db));
      for (const uint32_t i : near.frontier)
        if (far.index.contains(near.reached[i].node)) meet.push_back(near.reached[i].node);
    }
    // Each shortest path passes exactly one meeting node: a shortest path
    // from the start to it joined to one from it to the end.
    std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> to, from;
    for (const int64_t v : meet) {
      fwd.halves(fwd.index.at(v), to);
      bwd.halves(bwd.index.at(v), from);
      for (const auto& [an, ar] : to)
        for (const auto& [bn, br] : from) {
          std::vector<int64_t> nodes(an.rbegin(), an.rend()), rels(ar.rbegin(), ar.rend());
          nodes.insert(nodes.end(), bn.begin() + 1, bn.end());
          rels.insert(rels.end(), br.begin(), br.end());
          paths.emplace_back(std::move(nodes), std::move(rels));
          if (!all) break;
        }
      if (!all) break;
    }
  }
  if (paths.empty()) return Unit{};
  EntityJsonCache cache;
  std::string json;
  if (!all) {
    DALQ_TRY(append_path(cache, db, paths.front().first, paths.front().second, json));
  } else {
    // A list of paths: each marked as a path, as a list holds them.
    json = "[";
    for (size_t k = 0; k < paths.size(); ++k) {
      json += k ? ",{\"__dalq$type\":\"path\",\"elements\":" : "{\"__dalq$type\":\"path\",\"elements\":";
      DALQ_TRY(append_path(cache, db, paths[k].first, paths[k].second, json));
      json += '}';
    }
    json += ']';
  }
  const std::string blob = DALQ_TRY(tagged_json_blob(all ? 0x03 : 0x35, json));
  sqlite3_result_blob(ctx, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return Unit{};
}

void shortest_path(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlfn::sql_body<shortest_path_impl>(ctx, argc, argv);
}

}  // namespace

Status<std::string> register_shortest_path_function(sqlite3* db) {
  // Not deterministic: it reads the graph.
  const int rc = sqlite3_create_function_v2(db, "dalq_shortest_path", 7, SQLITE_UTF8, nullptr,
                                            stop_checked<shortest_path>, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const char* m = sqlite3_errmsg(db);
    return make_err(std::string(m != nullptr ? m : "function registration failed"));
  }
  return Unit{};
}

}  // namespace dalq
