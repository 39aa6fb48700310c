#include "core/backends/default/index/vector/vector_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/backends/default/index/vector/embedders.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_source.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"

namespace dalq {

namespace {

using Clock = std::chrono::steady_clock;

// How many of the entries nearest to each added one a drain looks for
// again (a new entry leads searches astray only near itself).
constexpr size_t kNeighbourhoodChecked = 16;
// An entry whose own search finds one of its this many nearest other
// entries lies in a part of the graph that searches reach (an approximate
// search may miss the very nearest one).
constexpr size_t kReachedNearest = 2;

constexpr const char* kCandidatesSql =
    "SELECT index_name\n"
    "  FROM (\n"
    "    SELECT DISTINCT index_name\n"
    "      FROM dalq_vector_dirty\n"
    "    UNION\n"
    "    SELECT index_name\n"
    "      FROM dalq_vector_index_catalog\n"
    "     WHERE state IN ('NEEDS_EMBEDDER', 'FAILED', 'POPULATING')\n"
    "  )\n"
    " ORDER BY index_name";

Result<std::vector<std::string>, std::string> candidate_names(sqlite3* db) {
  auto st = DALQ_TRY(prepare_statement_sql(db, kCandidatesSql));
  std::vector<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return names;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    names.push_back(column_text(st.get(), 0));
  }
}

Result<std::optional<int64_t>, std::string> lookup_id(sqlite3* db, const char* sql, const std::string& name) {
  auto st = DALQ_TRY(prepare_statement_sql(db, sql));
  DALQ_TRY(bind_text(db, st.get(), 1, name));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return std::optional<int64_t>(sqlite3_column_int64(st.get(), 0));
  if (rc == SQLITE_DONE) return std::optional<int64_t>();
  return make_err(sqlite_errmsg(db));
}

// The SQL filter of the definition's labels (node) or types
// (relationship), "" without any; none when it has some and none of them is
// in the dictionary.
Result<std::optional<std::string>, std::string> entity_filter_sql(sqlite3* db, const VectorIndexDef& def) {
  if (def.labels.empty()) return std::optional<std::string>(std::string());
  const bool node = def.entity_kind == EntityKind::Node;
  std::string ids;
  for (const std::string& l : def.labels) {
    auto id = DALQ_TRY(lookup_id(
        db, node ? "SELECT id FROM label_type WHERE type = ?1" : "SELECT id FROM edge_type WHERE type = ?1", l));
    if (!id) continue;
    if (!ids.empty()) ids += ',';
    ids += std::to_string(*id);
  }
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(
      node ? fmt::format("AND EXISTS (SELECT 1 FROM label_group_member AS lgm WHERE lgm.group_id = n.label_group_id "
                         "AND lgm.type_id IN ({}))",
                         ids)
           : fmt::format("AND e.type_id IN ({})", ids));
}

// Rounds of linking anew the entries a drain leaves unfound.
constexpr int kRelinkPasses = 4;

// What the self-check after a drain found, for the trace.
struct DrainCheck {
  size_t checked = 0;
  size_t relinked = 0;  // relinks made, over all rounds
  size_t unfound = 0;   // checked entries still not found after the last round
  size_t cut_off = 0;   // of those, entries whose nearest ones no search finds
};

// Adds the keys to `set` (ascending, without repeats).
void merge_into(std::vector<int64_t>& set, const std::vector<int64_t>& keys) {
  std::vector<int64_t> merged;
  merged.reserve(set.size() + keys.size());
  std::set_union(set.begin(), set.end(), keys.begin(), keys.end(), std::back_inserter(merged));
  set.swap(merged);
}

// The present entries of `index` in `was` and not in `now` (both
// ascending): those some entries linked to and no longer do.
std::vector<int64_t> no_longer_linked(const std::vector<int64_t>& was, const std::vector<int64_t>& now,
                                      const HnswIndex& index) {
  std::vector<int64_t> out;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(out));
  std::erase_if(out, [&](int64_t id) { return !index.contains(id); });
  return out;
}

// Links anew, as a build does after adding its entries, the checked entries
// that a search for their own vector does not find, for a few rounds. An
// entry linked anew drops the links it had and cuts back those of its
// nearest entries: the entries it and they linked to and no longer do, and
// its nearest entries, are checked from then on too (added to `check`,
// which ends ascending and without repeats). The checked entries still not
// found.
Result<std::vector<int64_t>, std::string> relink_checked(HnswIndex& index, std::vector<int64_t>& check,
                                                         DrainCheck& stats) {
  std::sort(check.begin(), check.end());
  check.erase(std::unique(check.begin(), check.end()), check.end());
  std::vector<int64_t> unfound = DALQ_TRY(index.unfound(check, 1));
  for (int pass = 0; pass < kRelinkPasses && !unfound.empty(); ++pass) {
    const std::vector<int64_t> near = DALQ_TRY(index.neighbourhood(unfound, kNeighbourhoodChecked));
    const std::vector<int64_t> was = DALQ_TRY(index.linked(near));
    stats.relinked += unfound.size();
    DALQ_TRY(index.relink(unfound));
    merge_into(check, near);
    merge_into(check, no_longer_linked(was, DALQ_TRY(index.linked(near)), index));
    std::vector<int64_t> left = DALQ_TRY(index.unfound(check, 1));
    // The same entries unfound again lie where an insertion does not place
    // them: linking them anew once more would end as this round did.
    const bool same = left == unfound;
    unfound.swap(left);
    if (same) break;
  }
  stats.checked = check.size();
  stats.unfound = unfound.size();
  return unfound;
}

struct DrainCounts {
  size_t removals = 0;
  size_t upserts = 0;
  // The two phases the stored drain's trace reports: changing the index in
  // memory, then saving it, publishing it and emptying the queue.
  double upsert_ms = 0;
  double save_clear_ms = 0;
};

// Applies the drain to the loaded index and publishes a new file when the
// index changed; then empties the queue.
Result<DrainCounts, std::string> apply_drain(sqlite3* db, const std::string& root, const VectorIndexDef& def,
                                             std::shared_ptr<HnswIndex> index, const std::vector<int64_t>& dirty,
                                             const VectorItems& upserts) {
  DrainCounts counts;
  counts.upserts = upserts.size();
  // Additions take over the slots of removed entries and drop their links:
  // an entry one of those slots linked to may be left where no search finds
  // it. Those entries are noted from the committed file before the change,
  // to be looked for after it with the added ones.
  std::vector<int64_t> exposed;
  if (upserts.size() > 0 && def.sidecar_token) {
    std::vector<int64_t> leaving;
    for (int64_t id : dirty)
      if (index->contains(id)) leaving.push_back(id);
    exposed = DALQ_TRY(vector_sidecar_reusable_slots(root, def, *def.sidecar_token, leaving)).linked;
  }
  Clock::time_point phase = Clock::now();
  if (index->size() + upserts.size() > index->capacity()) DALQ_TRY(index->reserve(index->size() + upserts.size(), 0));
  for (int64_t id : dirty)
    if (index->contains(id) && DALQ_TRY(index->remove(id))) ++counts.removals;
  const size_t dims = static_cast<size_t>(def.dimensions);
  for (size_t i = 0; i < upserts.size(); ++i) {
    if (index->contains(upserts.keys[i])) DALQ_TRY(index->remove(upserts.keys[i]));
    auto added = index->add(upserts.keys[i], upserts.values.data() + i * dims);
    if (!added.ok()) return make_err("add vector: " + added.error());
  }
  counts.upsert_ms = ms_since(phase);
  phase = Clock::now();
  std::optional<std::string> token;
  if (counts.removals == 0 && counts.upserts == 0) {
    DALQ_TRY(mark_vector_index_online(db, def.index_name));
  } else {
    token = DALQ_TRY(next_vector_sidecar_token(db, def.index_name));
    // Every added entry is looked for with its own vector, and so are the
    // entries near it (a search for one of them may now be led to the new
    // entry's side, from where nothing links back to it), the entries they
    // linked to in the committed index and no longer do (adding an entry
    // cuts back the links of its nearest ones, and an entry only they
    // linked to may then be found by no search), and every entry a
    // taken-over slot linked to.
    std::shared_ptr<HnswIndex> committed;
    if (def.sidecar_token) {
      auto opened = open_vector_sidecar_view(root, def);
      if (opened.ok()) committed = std::move(opened).value();
    }
    std::vector<int64_t> check = DALQ_TRY(index->neighbourhood(upserts.keys, kNeighbourhoodChecked));
    if (committed) {
      const std::vector<int64_t> dropped =
          no_longer_linked(DALQ_TRY(committed->linked(check)), DALQ_TRY(index->linked(check)), *index);
      check.insert(check.end(), dropped.begin(), dropped.end());
    }
    for (int64_t id : exposed)
      if (index->contains(id)) check.push_back(id);
    // Those not found are linked anew, as a build links them. One still not
    // found may lie where an insertion does not place it: under `dot` a
    // longer vector in its direction scores higher, or the graph of an
    // inner product holds entries no search reaches, a fresh build's too;
    // under `cosine` and `l2`, data spread thinly over many dimensions holds
    // vectors that nothing links to (a long one whose nearest entries are
    // all shorter ones), and a build places them no better (a fresh one
    // found 4 of 15 such entries, and building afresh for them made most
    // writes of such data rebuild the whole index). The change is kept for
    // them. Under `cosine` and `l2` an entry whose own search does not find
    // one of its two nearest other entries either shows a part of the graph
    // cut off from the rest (as removals and taken-over slots leave in data
    // of clusters far apart), which insertion cannot mend: the index is built afresh from
    // the vectors it holds, once, and the build's index stands as it is.
    DrainCheck stats;
    const std::vector<int64_t> unfound = DALQ_TRY(relink_checked(*index, check, stats));
    if (def.metric != "dot") stats.cut_off = DALQ_TRY(index->cut_off(unfound, kReachedNearest)).size();
    if (vector_trace_enabled())
      std::fprintf(stderr, "[vector-trace] drain-check index=%s checked=%zu relinked=%zu unfound=%zu cut_off=%zu\n",
                   def.index_name.c_str(), stats.checked, stats.relinked, stats.unfound, stats.cut_off);
    std::string checksum;
    if (stats.cut_off == 0) {
      checksum = DALQ_TRY(save_vector_sidecar(root, def, *token, *index));
    } else {
      VectorItems items;
      auto exported = index->export_all(items.keys, items.values);
      if (!exported.ok()) return make_err("rebuild vector index: " + exported.error());
      BuiltVectorSidecar built = DALQ_TRY(build_vector_sidecar(root, def, *token, items));
      index = std::move(built.index);
      checksum = std::move(built.saved.checksum);
    }
    DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, SavedVectorSidecar{*token, checksum}));
  }
  DALQ_TRY(clear_vector_dirty(db, def.index_name));
  counts.save_clear_ms = ms_since(phase);
  if (token) retain_saved_vector_index(root, def, *token, std::move(index));
  return counts;
}

// D1: the queued entities of an ONLINE stored index into its sidecar.
Status<std::string> stored_drain(sqlite3* db, const std::string& root, const VectorIndexDef& def) {
  const Clock::time_point start = Clock::now();
  const std::vector<int64_t> dirty = DALQ_TRY(list_vector_dirty_ids(db, def.index_name));
  const double dirty_ms = ms_since(start);
  if (dirty.empty()) return mark_vector_index_online(db, def.index_name);
  Clock::time_point phase = Clock::now();
  std::shared_ptr<HnswIndex> index = DALQ_TRY(committed_vector_index_for_update(root, def));
  const double open_ms = ms_since(phase);
  DALQ_TRY(mark_vector_index_populating(db, def.index_name));

  phase = Clock::now();
  VectorItems upserts;
  const std::string key = DALQ_TRY(stored_vector_key_id(def));
  const auto key_id = DALQ_TRY(lookup_id(db, "SELECT id FROM key_dict WHERE name = ?1", key));
  const auto filter = DALQ_TRY(entity_filter_sql(db, def));
  if (key_id && filter) {
    const bool node = def.entity_kind == EntityKind::Node;
    const std::string sql =
        node ? fmt::format("SELECT d.entity_id, np.value\n  FROM dalq_vector_dirty AS d\n  JOIN node AS n ON n.id = "
                           "d.entity_id\n  JOIN node_property AS np\n    ON np.node_id = n.id\n   AND np.key_id = ?3\n "
                           "WHERE d.index_name = ?1\n   AND d.entity_kind = ?2\n   {}\n ORDER BY d.entity_id",
                           *filter)
             : fmt::format("SELECT d.entity_id, ep.value\n  FROM dalq_vector_dirty AS d\n  JOIN edge AS e ON e.id = "
                           "d.entity_id\n  JOIN edge_property AS ep\n    ON ep.edge_id = e.id\n   AND ep.key_id = ?3\n "
                           "WHERE d.index_name = ?1\n   AND d.entity_kind = ?2\n   {}\n ORDER BY d.entity_id",
                           *filter);
    auto st = DALQ_TRY(prepare_statement_sql(db, sql));
    DALQ_TRY(bind_text(db, st.get(), 1, def.index_name));
    DALQ_TRY(bind_text(db, st.get(), 2, entity_kind_sql_text(def.entity_kind)));
    sqlite3_bind_int64(st.get(), 3, *key_id);
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t id = sqlite3_column_int64(st.get(), 0);
      DALQ_TRY(decode_vector_source(def, SourceLabel(def.entity_kind, id), SqliteValueRef::from_column(st.get(), 1),
                                    upserts.values));
      upserts.keys.push_back(id);
    }
  } else {
    VectorSourceReader reader(db, def);
    for (int64_t id : dirty) {
      auto doc = DALQ_TRY(reader.document(id));
      if (!doc) continue;
      DALQ_TRY(stored_vector_of_entity(def, *doc, id, upserts.values));
      upserts.keys.push_back(id);
    }
  }
  const double collect_ms = ms_since(phase);

  const DrainCounts counts = DALQ_TRY(apply_drain(db, root, def, std::move(index), dirty, upserts));
  if (vector_trace_enabled())
    std::fprintf(stderr,
                 "[vector-trace] stored-drain index=%s dirty=%zu removals=%zu upserts=%zu dirty_ms=%.3f open_ms=%.3f "
                 "collect_ms=%.3f upsert_ms=%.3f save_clear_ms=%.3f total_ms=%.3f\n",
                 def.index_name.c_str(), dirty.size(), counts.removals, counts.upserts, dirty_ms, open_ms, collect_ms,
                 counts.upsert_ms, counts.save_clear_ms, ms_since(start));
  return Unit{};
}

// D2: the queued entities of an ONLINE embedder-backed index, embedding only
// those whose source changed.
Status<std::string> embedder_drain(sqlite3* db, const std::string& root, const VectorIndexDef& def,
                                   EmbedderEntry& embedder) {
  const std::vector<int64_t> dirty = DALQ_TRY(list_vector_dirty_ids(db, def.index_name));
  if (dirty.empty()) return mark_vector_index_online(db, def.index_name);
  std::shared_ptr<HnswIndex> index = DALQ_TRY(committed_vector_index_for_update(root, def));
  DALQ_TRY(mark_vector_index_populating(db, def.index_name));

  VectorSourceReader reader(db, def);
  VectorItems upserts;
  std::vector<PendingEmbedding> batch;
  const size_t dims = static_cast<size_t>(def.dimensions);
  const bool single = def.entity_kind == EntityKind::Node && def.properties.size() == 1 &&
                      def.properties.front() != "*";
  std::optional<int64_t> key_id;
  std::optional<std::string> filter;
  if (single) {
    key_id = DALQ_TRY(lookup_id(db, "SELECT id FROM key_dict WHERE name = ?1", def.properties.front()));
    filter = DALQ_TRY(entity_filter_sql(db, def));
  }
  if (single && key_id && filter) {
    const std::string sql = fmt::format(
        "SELECT d.entity_id,\n       np.value,\n       c.source_hash,\n       c.vector_blob,\n       c.encoding,\n     "
        "  c.compression\n  FROM dalq_vector_dirty AS d\n  JOIN node AS n ON n.id = d.entity_id\n  JOIN node_property "
        "AS np\n    ON np.node_id = n.id\n   AND np.key_id = ?2\nLEFT JOIN dalq_vector_embedding_row_cache AS c\n    ON "
        "c.index_name = d.index_name\n   AND c.entity_kind = 'NODE'\n   AND c.entity_id = d.entity_id\n WHERE "
        "d.index_name = ?1\n   {}\n ORDER BY d.entity_id",
        *filter);
    auto st = DALQ_TRY(prepare_statement_sql(db, sql));
    DALQ_TRY(bind_text(db, st.get(), 1, def.index_name));
    sqlite3_bind_int64(st.get(), 2, *key_id);
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t id = sqlite3_column_int64(st.get(), 0);
      SourceDocument doc;
      doc.emplace_back(def.properties.front(),
                       DALQ_TRY(decode_vector_source_value(SqliteValueRef::from_column(st.get(), 1))));
      std::string hash = DALQ_TRY(vector_source_hash(def, doc));
      std::optional<std::vector<float>> cached;
      if (def.cache_policy != "none")
        cached = DALQ_TRY(cached_embedding_from_row(
            def, hash, SqliteValueRef::from_column(st.get(), 2), SqliteValueRef::from_column(st.get(), 3),
            SqliteValueRef::from_column(st.get(), 4), SqliteValueRef::from_column(st.get(), 5)));
      if (cached) {
        DALQ_TRY(check_embedding_output(def, id, cached->data(), cached->size()));
        upserts.keys.push_back(id);
        upserts.values.insert(upserts.values.end(), cached->begin(), cached->end());
      } else {
        batch.push_back(PendingEmbedding{id, std::move(doc), std::move(hash)});
      }
    }
  } else {
    for (int64_t id : dirty) {
      auto doc = DALQ_TRY(reader.document(id));
      if (!doc) {
        DALQ_TRY(reader.delete_cached(id));
        continue;
      }
      std::string hash = DALQ_TRY(vector_source_hash(def, *doc));
      auto cached = DALQ_TRY(reader.lookup_cached(id, hash));
      if (cached) {
        DALQ_TRY(check_embedding_output(def, id, cached->data(), cached->size()));
        upserts.keys.push_back(id);
        upserts.values.insert(upserts.values.end(), cached->begin(), cached->end());
      } else {
        batch.push_back(PendingEmbedding{id, std::move(*doc), std::move(hash)});
      }
    }
  }
  DALQ_TRY(embed_vector_batch(def, embedder, batch, reader, upserts));
  (void)dims;
  DALQ_TRY(apply_drain(db, root, def, std::move(index), dirty, upserts));
  return Unit{};
}

// R1 / R2 failed: the index is marked FAILED (a failure of that mark is
// ignored) and the pass ends with the rebuild's error.
Status<std::string> rebuild_or_fail(sqlite3* db, const std::string& name, Status<std::string> rebuilt) {
  // A stopped statement leaves the index as it was: its work is undone.
  if (rebuilt.ok() || call_stopped()) return rebuilt;
  (void)vector_index_failed_update(db, name, rebuilt.error());
  return rebuilt;
}

}  // namespace

Status<std::string> ensure_vector_indexes(sqlite3* db, const std::string& root, EmbedderRegistry& registry) {
  const std::vector<std::string> names = DALQ_TRY(candidate_names(db));
  for (const std::string& name : names) {
    auto loaded = DALQ_TRY(load_vector_index_def(db, name));
    if (!loaded) continue;  // dropped meanwhile
    const VectorIndexDef& def = *loaded;
    DALQ_TRY(validate_vector_index_def(def));
    const std::string state = DALQ_TRY(read_vector_index_state(db, name));
    DALQ_TRY(check_stop());
    if (is_stored_vector_index(def)) {
      if (state == "ONLINE") {
        // A drain that fails is mended by a rebuild, unless the statement
        // was stopped.
        auto drained = stored_drain(db, root, def);
        if (drained.ok()) continue;
        if (call_stopped()) return drained;
      }
      DALQ_TRY(rebuild_or_fail(db, name, rebuild_stored_vector_index_online(db, root, def)));
      continue;
    }
    std::shared_ptr<EmbedderEntry> embedder;
    if (def.embedder) embedder = lookup_vector_embedder(registry, *def.embedder);
    if (!embedder) {
      DALQ_TRY(mark_vector_index_needs_embedder(db, name));
      continue;
    }
    if (state == "ONLINE") {
      auto drained = embedder_drain(db, root, def, *embedder);
      if (drained.ok()) continue;
      if (call_stopped()) return drained;
    }
    DALQ_TRY(rebuild_or_fail(db, name, rebuild_embedded_vector_index(db, root, def, *embedder)));
  }
  return Unit{};
}

}  // namespace dalq
