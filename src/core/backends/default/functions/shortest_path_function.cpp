// shortestPath((a)-[:T*..k]->(b)) as a value: one shortest path between two
// nodes, or NULL where none joins them within the bound.
//
//   dalq_shortest_path(start, end, way, types, min_hops, max_hops)
//
// `way` 0 follows relationships against their direction, 1 along it, 2 both;
// `types` is "" for any type, else each type name written as its length in
// bytes, a colon and the name ("1:T4:USES"); `min_hops` 0 or 1 (the start is
// the end of the path of length 0 only with 0); `max_hops` -1 sets no bound.
// The search runs from both ends at once, a depth at a time on the side
// whose frontier is smaller, and stops at the first depth whose nodes the
// other side has reached: the distance is the sum of both depths, and the
// path is the two halves joined at such a node. A shortest walk repeats no
// node, so no relationship either.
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

// One side of the search: the nodes reached, each with the relationship and
// the node (by place) it was first reached from, and the last depth's nodes.
struct Side {
  struct Reached {
    int64_t node, rel;
    uint32_t from;
  };
  std::vector<Reached> reached;
  std::unordered_map<int64_t, uint32_t> index;
  std::vector<uint32_t> frontier;
  sqlite3_stmt* along = nullptr;    // relationships leaving a node the way this side walks
  sqlite3_stmt* against = nullptr;  // both ways: those entering it

  explicit Side(int64_t start) {
    reached.push_back({start, 0, 0});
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
      if (!fresh) continue;
      reached.push_back({w, rel, iu});
      next.push_back(it->second);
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
    return Unit{};
  }
};

FnStatus shortest_path_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_type(argv[1]) != SQLITE_INTEGER) return Unit{};
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const int64_t s = sqlite3_value_int64(argv[0]), t = sqlite3_value_int64(argv[1]);
  const int64_t way = sqlite3_value_int64(argv[2]);
  const auto* types_text = reinterpret_cast<const char*>(sqlite3_value_text(argv[3]));
  const std::vector<std::string> types = DALQ_TRY(type_names(types_text ? std::string_view(types_text) : ""));
  const int64_t min_hops = sqlite3_value_int64(argv[4]), max_hops = sqlite3_value_int64(argv[5]);
  if (way < 0 || way > 2) return make_err(std::string("shortestPath(): way 0, 1 or 2 expected"));

  std::vector<std::pair<int64_t, int64_t>> nodes_rels;  // the path: (node, relationship into it)
  bool found = false;
  if (s == t) {
    found = min_hops <= 0;
    nodes_rels.push_back({s, 0});
  } else if (max_hops != 0) {
    // The relationship reads of each way, for the types written (a type the
    // graph does not hold matches nothing); names are bound, never written.
    std::string cond;
    for (size_t i = 0; i < types.size(); ++i)
      cond += (i ? ", " : "") + std::string("(SELECT id FROM edge_type WHERE type = ?") + std::to_string(i + 2) + ")";
    if (!types.empty()) cond = " AND type_id IN (" + cond + ")";
    const auto read = [&](bool leaving, bool skip_loops) -> Result<SqliteStatement, std::string> {
      SqliteStatement st = DALQ_TRY(prepare(
          db, std::string(leaving ? "SELECT id, to_node FROM edge WHERE from_node = ?1" : "SELECT id, from_node FROM edge WHERE to_node = ?1") +
                  cond + (skip_loops ? " AND from_node <> to_node" : "")));
      for (size_t i = 0; i < types.size(); ++i)
        sqlite3_bind_text(st.get(), static_cast<int>(i + 2), types[i].data(), static_cast<int>(types[i].size()),
                          SQLITE_TRANSIENT);
      return st;
    };
    const SqliteStatement out = DALQ_TRY(read(true, false)), in = DALQ_TRY(read(false, way == 2));
    Side fwd(s), bwd(t);
    // The start's side walks the pattern's way; the end's side the other.
    fwd.along = way == 0 ? in.get() : out.get();
    bwd.along = way == 1 ? in.get() : out.get();
    if (way == 2) {
      fwd.against = in.get();
      bwd.against = in.get();
    }
    int64_t depth = 0;
    std::optional<int64_t> meet;
    while (!meet && !fwd.frontier.empty() && !bwd.frontier.empty() && (max_hops < 0 || depth < max_hops)) {
      Side& near = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
      const Side& far = &near == &fwd ? bwd : fwd;
      DALQ_TRY(near.expand(db));
      ++depth;
      for (const uint32_t i : near.frontier)
        if (far.index.contains(near.reached[i].node)) {
          meet = near.reached[i].node;
          break;
        }
    }
    if (meet) {
      found = true;
      for (uint32_t i = fwd.index.at(*meet);; i = fwd.reached[i].from) {
        nodes_rels.push_back({fwd.reached[i].node, fwd.reached[i].rel});
        if (i == 0) break;
      }
      std::reverse(nodes_rels.begin(), nodes_rels.end());
      // Shift each relationship to the node after it: (node, relationship out).
      for (size_t k = 0; k + 1 < nodes_rels.size(); ++k) nodes_rels[k].second = nodes_rels[k + 1].second;
      nodes_rels.back().second = 0;
      for (uint32_t i = bwd.index.at(*meet); i != 0;) {
        nodes_rels.back().second = bwd.reached[i].rel;
        i = bwd.reached[i].from;
        nodes_rels.push_back({bwd.reached[i].node, 0});
      }
    }
  }
  if (!found) return Unit{};
  // The path value: its nodes and relationships in turn.
  EntityJsonCache cache;
  std::string json = "[";
  for (size_t k = 0; k < nodes_rels.size(); ++k) {
    if (k) json += ',';
    DALQ_TRY(append_node_json(cache, db, nodes_rels[k].first, false, json));
    if (k + 1 == nodes_rels.size()) break;
    json += ',';
    if (!DALQ_TRY(append_relationship_json(cache, db, nodes_rels[k].second, false, json)))
      return make_err(std::string("shortestPath(): a relationship of the path is gone"));
  }
  json += ']';
  const std::string blob = DALQ_TRY(tagged_json_blob(0x35, json));
  sqlite3_result_blob(ctx, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return Unit{};
}

void shortest_path(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlfn::sql_body<shortest_path_impl>(ctx, argc, argv);
}

}  // namespace

Status<std::string> register_shortest_path_function(sqlite3* db) {
  // Not deterministic: it reads the graph.
  const int rc = sqlite3_create_function_v2(db, "dalq_shortest_path", 6, SQLITE_UTF8, nullptr,
                                            stop_checked<shortest_path>, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const char* m = sqlite3_errmsg(db);
    return make_err(std::string(m != nullptr ? m : "function registration failed"));
  }
  return Unit{};
}

}  // namespace dalq
