#include "core/backends/default/index/vector/filtered_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/procedure_projection.h"
#include "core/backends/default/index/results_table.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/index/vector/entity_id_filter.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_query.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/database.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Values bound to one target lookup: far below SQLite's limit of bound
// parameters, and a handful of statement texts for the pool.
constexpr size_t kValuesPerLookup = 64;

// The id of a dictionary name; none when the dictionary lacks it.
Result<std::optional<int64_t>, std::string> filtered_dictionary_id(sqlite3* db, const char* sql,
                                                                   std::string_view name) {
  auto st = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db, sql));
  DALQ_TRY(bind_text(db, st.get(), 1, name));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<int64_t>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return std::optional<int64_t>{sqlite3_column_int64(st.get(), 0)};
}

// The lookup of the target nodes: the label's nodes whose text value of the
// key is one of `count` bound values, read through the index a text
// equality on the key reads (the prefix index in files made before the
// index of whole texts, with the prefixes as its key). The ids are the
// dictionary's, written as numbers: a partial index made for one key is
// only usable when the key is written as its own number.
std::string target_lookup_sql(sqlite3* db, int64_t label_id, int64_t key_id, size_t count) {
  std::string values, prefixes;
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) values += ", ", prefixes += ", ";
    values += fmt::format("?{}", i);
    prefixes += fmt::format("substr(?{}, 1, 12)", i);
  }
  const std::optional<std::string> full = text_eq_index_name(db, key_id, true);
  const std::string index = !full                             ? std::string("idx_np_key_txt12")
                            : *full == kNodePropertyTextIndex ? *full
                                                              : quote_sql_ident(*full);
  return fmt::format(
      "\n        SELECT name_prop.node_id, name_prop.value\n"
      "          FROM node_property AS name_prop INDEXED BY {0}\n"
      "          JOIN node AS target ON target.id = name_prop.node_id\n"
      "          JOIN label_group_member AS lgm\n"
      "            ON lgm.group_id = target.label_group_id\n"
      "           AND lgm.type_id = {1}\n"
      "         WHERE name_prop.key_id = {2}\n"
      "           AND typeof(name_prop.value) = 'text'\n"
      "{3}"
      "           AND name_prop.value IN ({4})\n        ",
      index, label_id, key_id,
      full ? std::string() : fmt::format("           AND substr(name_prop.value, 1, 12) IN ({})\n", prefixes), values);
}

struct Target {
  int64_t node = 0;
  uint32_t value = 0;  // index of its value among the distinct values asked for
};

// The target nodes, each with the value it carries.
Result<std::vector<Target>, std::string> find_targets(sqlite3* db, int64_t label_id, int64_t key_id,
                                                      const std::vector<std::string>& distinct_values) {
  std::unordered_map<std::string_view, uint32_t> index_of;
  for (size_t i = 0; i < distinct_values.size(); ++i) index_of.emplace(distinct_values[i], static_cast<uint32_t>(i));
  std::vector<Target> out;
  const auto pool = connection_pool(db);
  for (size_t at = 0; at < distinct_values.size(); at += kValuesPerLookup) {
    const size_t n = std::min(kValuesPerLookup, distinct_values.size() - at);
    auto st = DALQ_TRY(PooledStatement::lend(pool, db, target_lookup_sql(db, label_id, key_id, n)));
    for (size_t i = 0; i < n; ++i) DALQ_TRY(bind_text(db, st.get(), static_cast<int>(i + 1), distinct_values[at + i]));
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
      const auto it =
          index_of.find(std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 1))));
      if (it != index_of.end()) out.push_back(Target{sqlite3_column_int64(st.get(), 0), it->second});
    }
  }
  return out;
}

// The ids of the nodes the query may keep.
Result<std::vector<int64_t>, std::string> allowed_node_ids(sqlite3* db, const FilteredVectorQuery& q, int64_t type_id,
                                                           const std::vector<Target>& targets) {
  std::vector<int64_t> ids;
  if (targets.empty()) return ids;
  auto st = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db,
                                                 "SELECT e.from_node\n"
                                                 "               FROM edge AS e INDEXED BY idx_edge_type_to_from_id\n"
                                                 "              WHERE e.type_id = ?1\n"
                                                 "                AND e.to_node = ?2"));
  // Count mode: (node, value) for every relationship, then per node the
  // number of distinct values that reached it.
  std::vector<std::pair<int64_t, uint32_t>> reached;
  for (const Target& t : targets) {
    sqlite3_reset(st.get());
    DALQ_TRY(bind_int64(db, st.get(), 1, type_id));
    DALQ_TRY(bind_int64(db, st.get(), 2, t.node));
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t from = sqlite3_column_int64(st.get(), 0);
      if (q.mode == FilteredVectorMode::Distinct) ids.push_back(from);
      else reached.emplace_back(from, t.value);
    }
  }
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  for (size_t at = 0; at < reached.size();) {
    size_t end = at;
    while (end < reached.size() && reached[end].first == reached[at].first) ++end;
    if (end - at == q.required_values) ids.push_back(reached[at].first);
    at = end;
  }
  return ids;
}

}  // namespace

Status<std::string> run_filtered_vector_query(sqlite3* db, const std::string& root, EmbedderRegistry& registry,
                                              const FilteredVectorQuery& q, std::string_view results_table) {
  const bool trace = vector_trace_enabled();
  const SteadyClock::time_point start = SteadyClock::now();
  const std::string& name = q.index_name;
  auto loaded = DALQ_TRY(load_vector_index_def(db, name));
  if (!loaded) return make_err(fmt::format("vector index '{}' does not exist", name));
  const VectorIndexDef& def = *loaded;
  const bool external = DALQ_TRY(check_sidecar_identity(root, "vector", name));
  DALQ_TRY(validate_vector_index_def(def));
  if (def.entity_kind != EntityKind::Node)
    return make_err(fmt::format("vector index '{}' indexes {}s, but this query expects a node index", name,
                                entity_kind_word(def.entity_kind)));
  const std::string state = DALQ_TRY(read_vector_index_state(db, name));
  if (state != "ONLINE") return make_err(fmt::format("vector index '{}' is not queryable; state is {}", name, state));

  // The checks and the query vector in the vector procedure's order, so
  // that a statement fails here as it fails on the general road.
  SteadyClock::time_point phase = SteadyClock::now();
  const std::vector<float> vec = DALQ_TRY(query_vector_for_index(def, registry, q.query));
  if (DALQ_TRY(vector_index_has_pending_updates(db, name)))
    return make_err(fmt::format("vector index '{}' has pending updates and is not queryable", name));
  const double embed_ms = ms_since(phase);

  phase = SteadyClock::now();
  std::vector<std::string> distinct_values = q.values;
  std::sort(distinct_values.begin(), distinct_values.end());
  distinct_values.erase(std::unique(distinct_values.begin(), distinct_values.end()), distinct_values.end());
  // A type, label or key the database has never held relates no node.
  std::vector<Target> targets;
  std::vector<int64_t> ids;
  const auto type_id = DALQ_TRY(filtered_dictionary_id(db, "SELECT id FROM edge_type WHERE type = ?1", q.rel_type));
  const auto label_id =
      DALQ_TRY(filtered_dictionary_id(db, "SELECT id FROM label_type WHERE type = ?1", q.target_label));
  const auto key_id = DALQ_TRY(filtered_dictionary_id(db, "SELECT id FROM key_dict WHERE name = ?1", q.key));
  if (type_id && label_id && key_id && !distinct_values.empty()) {
    targets = DALQ_TRY(find_targets(db, *label_id, *key_id, distinct_values));
    ids = DALQ_TRY(allowed_node_ids(db, q, *type_id, targets));
  }
  const EntityIdFilter allowed = build_entity_id_filter(std::move(ids));
  const double allowed_ms = ms_since(phase);

  // The call's own neighbours, those allowed kept in the order found.
  phase = SteadyClock::now();
  size_t index_size = 0;
  double open_ms = 0, search_ms = 0;
  std::vector<ResultRow> rows;
  if (!allowed.empty()) {
    SteadyClock::time_point t = SteadyClock::now();
    std::shared_ptr<HnswIndex> index = DALQ_TRY(open_vector_index_for_query(db, root, def, external));
    index_size = index->size();
    open_ms = ms_since(t);
    t = SteadyClock::now();
    const std::vector<HnswHit> hits = DALQ_TRY(search_vector_index(db, def, *index, vec, q.neighbours, index_size));
    // Past the output limit, hits tied with the last one kept are kept too:
    // the SELECT orders ties by id, and the rows it cuts away must be the
    // same the general road cuts from all the call's rows.
    for (const HnswHit& h : hits) {
      if (!allowed.contains(h.key)) continue;
      const double score = vector_distance_to_score(def, h.distance);
      if (rows.size() >= q.output_limit && (rows.empty() || score != rows.back().second)) break;
      rows.emplace_back(h.key, score);
    }
    search_ms = ms_since(t);
  }
  const SteadyClock::time_point temp = SteadyClock::now();
  DALQ_TRY(write_results_table(db, results_table, ResultsTableUse::Kept, rows));
  const double temp_ms = ms_since(temp);
  if (trace) {
    const double query_ms = ms_since(phase);
    const double total_ms = ms_since(start);
    std::fprintf(stderr,
                 "[vector-trace] filtered-node-set index=%s targets=%zu allowed=%zu embed_ms=%.3f allowed_ms=%.3f "
                 "query_ms=%.3f total_ms=%.3f\n",
                 name.c_str(), targets.size(), allowed.size(), embed_ms, allowed_ms, query_ms, total_ms);
    std::fprintf(stderr,
                 "[vector-trace] filtered-query index=%s index_size=%zu allowed=%zu procedure_limit=%llu "
                 "output_limit=%llu matched=%zu open_ms=%.3f search_ms=%.3f temp_ms=%.3f total_ms=%.3f\n",
                 name.c_str(), index_size, allowed.size(), static_cast<unsigned long long>(q.neighbours),
                 static_cast<unsigned long long>(q.output_limit), rows.size(), open_ms, search_ms, temp_ms, total_ms);
  }
  return Unit{};
}

NativeStepFn vector_query_step(const Database& db, FilteredVectorQuery q) {
  return [root = db.vector_root.value_or(std::string()), registry = db.embedder_registry,
          q = std::move(q)](sqlite3* c) -> Status<std::string> {
    return procedure_step_error(run_filtered_vector_query(c, root, *registry, q, "__dalq_vector_results"));
  };
}

}  // namespace dalq
