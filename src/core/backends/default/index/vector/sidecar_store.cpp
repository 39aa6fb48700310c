/*
 * Builds, saves, opens and removes the sidecar files that hold an index's vector graph. A rebuild
 * collects vectors from stored properties, the embedding cache or an embedder, adds them to a new
 * graph, and saves it under a token derived from the catalog's generation. Only a later commit
 * makes that token current, so the file is complete before the catalog names it. Queries open the
 * committed file as a view, or through the per-thread cache when that is on, and rebuild it if
 * opening fails. Removal works from the committed token and file names.
 */
#include "core/backends/default/index/vector/sidecar_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/index/vector/embedders.h"
#include "core/backends/default/index/vector/index_cache.h"
#include "core/backends/default/index/vector/sidecar_checksum.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_source.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"
#include "types/platform.h"

namespace dalq {

namespace {

using Clock = std::chrono::steady_clock;

std::string with_context(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

// Below this many items a build adds on the caller's thread: starting
// workers would cost more than it saves.
constexpr size_t kParallelBuildItems = 4096;
constexpr unsigned kMaxBuildThreads = 8;
// Rounds of linking unfound entries anew before a build gives up on them.
constexpr int kRelinkPasses = 4;

// Looks the names up one by one with a single prepared statement. A name without a row is skipped,
// so the result can be shorter than the input or empty, and positions do not line up with the
// names.
Result<std::vector<int64_t>, std::string> resolve_ids(sqlite3* db, const char* sql,
                                                      const std::vector<std::string>& names) {
  auto st = DALQ_TRY(prepare_statement_sql(db, sql));
  std::vector<int64_t> ids;
  for (const std::string& n : names) {
    sqlite3_reset(st.get());
    DALQ_TRY(bind_text(db, st.get(), 1, n));
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.get(), 0));
    else if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return ids;
}

// The ids go into the SQL text directly, which works because they are integers: {3, 7} becomes
// "3,7". The caller returns early on an empty list.
std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// A missing file is an error here, so a successful result holds a key and callers may dereference
// it. Modification time and length come from the file as it is now, so the file must already be
// written.
Result<std::optional<VectorCacheKey>, std::string> cache_key_for(const std::string& path, const VectorIndexDef& def) {
  auto st = stat_path(path);
  if (!st.ok()) return make_err(with_context("stat vector sidecar", st.error()));
  if (!st.value()) return make_err(with_context("stat vector sidecar", "No such file or directory"));
  VectorCacheKey k;
  k.path = path;
  k.mtime_ns = st.value()->mtime_ns;
  k.file_length = st.value()->size;
  k.dimensions = def.dimensions;
  k.metric = def.metric;
  k.scalar_kind = def.scalar_kind;
  k.sidecar_options_json = def.sidecar_options_json;
  return std::optional<VectorCacheKey>(std::move(k));
}

// Run on each index just loaded or mapped from its file, before it is handed out. A cache hit does
// not pass through here again.
Status<std::string> prepare_opened(HnswIndex& index, const VectorIndexDef& def) {
  DALQ_TRY(apply_vector_runtime_options(index, def));
  return verify_vector_sidecar(index, def);
}

// Adds the items: with more than one thread, in chunks of their order, one
// worker per chunk; else in order on the caller's thread. A build is long
// work of a statement, which a stop cuts short (the half-built index is
// dropped with the statement; the sidecar files it would replace stay). The
// workers look at a flag the caller's thread raises: that thread watches
// for the stop and reports progress while they work.
Status<std::string> add_vector_items(HnswIndex& index, const VectorItems& items, size_t dims, size_t threads) {
  const size_t n = items.size();
  if (threads > 1 && n > 1) {
    // Rounded up, so the workers never outnumber the threads. Nine items on 8 threads give chunks
    // of 2 and only 5 workers, the last with a single item.
    const size_t chunk = (n + threads - 1) / threads;
    if (chunk == 0) return make_err(std::string("chunk size must be non-zero"));
    const size_t workers = (n + chunk - 1) / chunk;
    struct Outcome {
      std::optional<std::string> error;
      bool panicked = false;
    };
    // Sized before the first worker starts and not resized after, so each worker can write its own
    // element without a lock.
    std::vector<Outcome> outcomes(workers);
    std::vector<std::thread> pool;
    pool.reserve(workers);
    std::optional<std::string> spawn_error;
    std::atomic<bool> stop{false};
    std::atomic<size_t> added_count{0}, finished{0};
    for (size_t w = 0; w < workers && !spawn_error; ++w) {
      try {
        // w is captured by value because the loop changes it while the worker runs; everything
        // else is a reference to this frame, which must outlive the workers.
        pool.emplace_back([&, w] {
          try {
            const size_t end = std::min(n, (w + 1) * chunk);
            for (size_t i = w * chunk; i < end && !stop.load(std::memory_order_relaxed); ++i) {
              auto added = index.add(items.keys[i], items.values.data() + i * dims, w);
              if (!added.ok()) {
                // Ends this worker only. The others carry on with their chunks, and the error is
                // looked at after the join.
                outcomes[w].error = added.error();
                break;
              }
              added_count.fetch_add(1, std::memory_order_relaxed);
            }
          } catch (...) {
            // An exception that left the thread function would terminate the process, so it is
            // recorded for the caller's thread instead.
            outcomes[w].panicked = true;
          }
          // Placed after the catch so that a failed worker is counted too; otherwise the waiting
          // loop would not end.
          finished.fetch_add(1, std::memory_order_release);
        });
      } catch (const std::exception& e) {
        // Ends the spawn loop but does not return yet: the workers already running must be joined
        // first, since destroying a joinable thread terminates the process.
        spawn_error = e.what();
      }
    }
    size_t reported = 0;
    // Compared with the pool's size and not with the planned workers, because a failed spawn
    // leaves fewer threads running.
    while (finished.load(std::memory_order_acquire) < pool.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const size_t now = added_count.load(std::memory_order_relaxed);
      // Reports only what was added since the last round: counts of 300 and then 450 report 300
      // and 150.
      count_progress_rows(now - reported);
      if (stop_requested(kStopCheckStride)) stop.store(true, std::memory_order_relaxed);
      reported = now;
    }
    // The outcomes are plain fields, so they may be read only after the join.
    for (std::thread& t : pool) t.join();
    if (spawn_error) return make_err(with_context("add vector", *spawn_error));
    // Must come before the success path: workers that broke off at the flag record no error, and a
    // partly filled index would otherwise pass as complete.
    DALQ_TRY(check_stop());
    for (const Outcome& o : outcomes) {
      if (o.panicked) return make_err(std::string("vector index build worker panicked"));
      if (o.error) return make_err(with_context("add vector", *o.error));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      DALQ_TRY(check_stop());
      count_progress_rows(1);
      auto added = index.add(items.keys[i], items.values.data() + i * dims);
      if (!added.ok()) return make_err(with_context("add vector", added.error()));
    }
  }
  return Unit{};
}

}  // namespace

// Looks for each key in the graph and links the missing ones anew, for at most four rounds.
// Entries still missing after that are no error; their number is returned and the caller decides
// what to do.
Result<RelinkOutcome, std::string> relink_unfound_vectors(HnswIndex& index, const std::vector<int64_t>& keys,
                                                         size_t threads) {
  RelinkOutcome out;
  std::vector<int64_t> unfound = DALQ_TRY(index.unfound(keys, threads));
  for (int pass = 0; pass < kRelinkPasses && !unfound.empty(); ++pass) {
    // Counts links made anew, not distinct entries: one that is relinked in two rounds counts
    // twice.
    out.relinked += unfound.size();
    auto done = index.relink(unfound);
    if (!done.ok()) return make_err(with_context("add vector", done.error()));
    // Linking an entry anew can drop links others relied on: all are looked
    // for again.
    unfound = DALQ_TRY(index.unfound(keys, threads));
  }
  out.unfound = unfound.size();
  return out;
}

// Gives a definition that names the new file without reading the catalog again. The caller's own
// definition keeps the old token and would still lead to the old path.
VectorIndexDef with_committed_sidecar(const VectorIndexDef& def, const SavedVectorSidecar& saved) {
  VectorIndexDef out = def;
  out.sidecar_token = saved.token;
  out.sidecar_checksum = saved.checksum;
  return out;
}

Status<std::string> commit_vector_index_sidecar(sqlite3* db, std::string_view index_name,
                                                const SavedVectorSidecar& saved) {
  return commit_vector_index_sidecar(db, index_name, saved.token, saved.checksum);
}

// Only the variable's presence counts, so setting it to 0 turns tracing on as well.
bool vector_trace_enabled() { return std::getenv("DALQ_VECTOR_TRACE") != nullptr; }

// Generation 9 gives "g000000000000000a". The fixed width of 17 characters is what
// token_generation and the name checks in the sweep rely on.
std::string vector_sidecar_token_for_generation(int64_t generation) {
  return fmt::format("g{:016x}", static_cast<uint64_t>(generation) + 1);
}

// Only reads the generation and does not advance it. A build repeated before the generation
// changes gets the same token, and thus the same file name.
Result<std::string, std::string> next_vector_sidecar_token(sqlite3* db, std::string_view index_name) {
  auto st = DALQ_TRY(prepare_statement_sql(db, "SELECT generation FROM dalq_vector_index_catalog WHERE index_name = ?1"));
  DALQ_TRY(bind_text(db, st.get(), 1, index_name));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return make_err(fmt::format("vector index '{}' does not exist", index_name));
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return vector_sidecar_token_for_generation(sqlite3_column_int64(st.get(), 0));
}

// The token becomes part of a file name. Letting in only letters, digits, '-' and '_' keeps out
// path separators and dots, so the name cannot lead out of the index's directory.
Status<std::string> validate_sidecar_token(std::string_view token) {
  bool ok = !token.empty();
  for (char c : token)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok) return make_err(fmt::format("invalid vector sidecar token '{}'", token));
  return Unit{};
}

Result<std::string, std::string> vector_sidecar_file_path(const std::string& root, std::string_view index_name,
                                                          std::string_view token) {
  DALQ_TRY(validate_sidecar_token(token));
  return fmt::format("{}/index-{}.usearch", index_sidecar_dir(root, index_name), token);
}

Result<std::string, std::string> committed_vector_sidecar_path(const std::string& root, const VectorIndexDef& def) {
  if (!def.sidecar_token)
    return make_err(fmt::format("vector sidecar for index '{}' has no committed sidecar token", def.index_name));
  return vector_sidecar_file_path(root, def.index_name, *def.sidecar_token);
}

// Gives an index loaded from the file, the kind get_vector_index puts into the cache. The cache
// does not give out views for updating, so a writer needs one of these.
Result<std::shared_ptr<HnswIndex>, std::string> load_committed_vector_sidecar(const std::string& root,
                                                                              const VectorIndexDef& def) {
  const std::string path = DALQ_TRY(committed_vector_sidecar_path(root, def));
  auto loaded = HnswIndex::load(path, def.sidecar_checksum.value_or(std::string()));
  if (!loaded.ok()) return make_err(with_context("open vector sidecar", loaded.error()));
  std::shared_ptr<HnswIndex> index = std::move(loaded).value();
  // A failure here fails the whole open, so an index that does not fit the definition is neither
  // returned nor cached.
  DALQ_TRY(prepare_opened(*index, def));
  return index;
}

Result<std::shared_ptr<HnswIndex>, std::string> open_vector_sidecar_view(const std::string& root,
                                                                         const VectorIndexDef& def) {
  const std::string path = DALQ_TRY(committed_vector_sidecar_path(root, def));
  auto viewed = HnswIndex::view(path, def.sidecar_checksum.value_or(std::string()));
  if (!viewed.ok()) return make_err(with_context("open vector sidecar view", viewed.error()));
  std::shared_ptr<HnswIndex> index = std::move(viewed).value();
  DALQ_TRY(prepare_opened(*index, def));
  return index;
}

// With the cache off, each call maps the file as a view. With it on, a miss loads the file and
// offers the result to the cache.
Result<std::shared_ptr<HnswIndex>, std::string> get_vector_index(const std::string& root, const VectorIndexDef& def) {
  if (!vector_cache_enabled()) return open_vector_sidecar_view(root, def);
  const std::string path = DALQ_TRY(committed_vector_sidecar_path(root, def));
  const std::optional<VectorCacheKey> key = DALQ_TRY(cache_key_for(path, def));
  if (auto hit = vector_index_cache_get(*key)) return hit;
  std::shared_ptr<HnswIndex> index = DALQ_TRY(load_committed_vector_sidecar(root, def));
  // The result can be ignored: an index over the byte limit is still returned to this caller and
  // is simply loaded again next time.
  vector_index_cache_put(*key, index);
  return index;
}

// Tries to take the cached index, which works only if no query holds it; otherwise it loads a
// separate copy, so that changes do not reach a graph being read.
Result<std::shared_ptr<HnswIndex>, std::string> committed_vector_index_for_update(const std::string& root,
                                                                                  const VectorIndexDef& def) {
  if (vector_cache_enabled()) {
    const std::string path = DALQ_TRY(committed_vector_sidecar_path(root, def));
    // A failure here is not returned: the load below runs into the file itself and reports its own
    // error.
    auto key = cache_key_for(path, def);
    if (key.ok() && key.value())
      if (auto taken = vector_index_cache_take(*key.value())) return taken;
  }
  return load_committed_vector_sidecar(root, def);
}

// Writes the index under the token and returns the checksum of the file as written. The catalog is
// not touched; the caller must commit the token and checksum together.
Result<std::string, std::string> save_vector_sidecar(const std::string& root, const VectorIndexDef& def,
                                                     std::string_view token, const HnswIndex& index) {
  const std::string path = DALQ_TRY(vector_sidecar_file_path(root, def.index_name, token));
  auto made = create_directories(index_sidecar_dir(root, def.index_name));
  if (!made.ok()) return make_err(with_context("create vector sidecar", made.error()));
  // A build that saved its file but was not committed can leave one under the same token.
  if (path_exists(path)) {
    auto removed = remove_file(path);
    if (!removed.ok()) return make_err(with_context("remove stale vector sidecar", removed.error()));
  }
  auto saved = index.save(path);
  if (!saved.ok()) return make_err(with_context("save vector sidecar", saved.error()));
  // Read back while the file is still in the page cache.
  auto checksum = vector_sidecar_file_checksum(path);
  if (!checksum.ok()) return make_err(with_context("save vector sidecar", checksum.error()));
  return std::move(checksum).value();
}

// Works on the mapped bytes without opening an index. The structure check has to come first,
// because the slots are then read straight from those bytes.
Result<HnswReusableSlots, std::string> vector_sidecar_reusable_slots(const std::string& root, const VectorIndexDef& def,
                                                                     std::string_view token,
                                                                     const std::vector<int64_t>& leaving) {
  const std::string path = DALQ_TRY(vector_sidecar_file_path(root, def.index_name, token));
  auto mapped = map_file_readonly(path);
  if (!mapped.ok()) return make_err(with_context("open vector sidecar", mapped.error()));
  DALQ_TRY(check_hnsw_file_structure(mapped.value().data(), mapped.value().size()));
  return hnsw_reusable_slots(mapped.value().data(), mapped.value().size(), leaving);
}

// Creates the graph, adds the items, repairs entries that cannot be found, saves the file and
// offers the index to the cache. An error at any step up to the save returns before caching. The
// token is not committed here.
Result<BuiltVectorSidecar, std::string> build_vector_sidecar(const std::string& root, const VectorIndexDef& def,
                                                             std::string_view token, const VectorItems& items) {
  const bool trace = vector_trace_enabled();
  const Clock::time_point start = Clock::now();
  auto made = create_directories(index_sidecar_dir(root, def.index_name));
  if (!made.ok()) return make_err(with_context("create vector sidecar", made.error()));

  const HnswConfig config = DALQ_TRY(vector_index_config(def));
  auto created = HnswIndex::create(config);
  if (!created.ok()) return make_err(with_context("create vector index", created.error()));
  std::shared_ptr<HnswIndex> index = std::move(created).value();
  const double create_ms = ms_since(start);

  const size_t n = items.size();
  const size_t dims = static_cast<size_t>(def.dimensions);
  size_t threads = 1;
  // 4095 items stay on one thread; 10000 items on a machine with 16 processors use 8. The lower
  // bound of 1 covers a processor count of zero.
  if (n >= kParallelBuildItems) threads = std::clamp<unsigned>(available_processors(), 1, kMaxBuildThreads);
  Clock::time_point phase = Clock::now();
  auto reserved = index->reserve(n, threads > 1 ? threads : 0);
  if (!reserved.ok()) return make_err(with_context("reserve vector index", reserved.error()));
  const double reserve_ms = ms_since(phase);

  phase = Clock::now();
  DALQ_TRY(add_vector_items(*index, items, dims, threads));
  const double add_ms = ms_since(phase);

  // Workers adding at once can leave an entry that no search reaches (its
  // neighbours were linked while other workers held them, and nothing links
  // back to it): every entry is looked for with its own vector, and those
  // not found are linked anew.
  phase = Clock::now();
  RelinkOutcome relinked = DALQ_TRY(relink_unfound_vectors(*index, items.keys, threads));
  bool again = false;
  // With one thread a second build would repeat the same additions in the same order, so it is
  // skipped. Entries still unfound at the end do not fail the build; they show up only in the
  // trace.
  if (relinked.unfound > 0 && threads > 1) {
    // Entries still not found in the graph the workers made: the items are
    // added again, in their order, on this thread alone.
    again = true;
    auto fresh = HnswIndex::create(config);
    if (!fresh.ok()) return make_err(with_context("create vector index", fresh.error()));
    // Drops the first graph, so the memory of both is not held while the items are added again.
    index = std::move(fresh).value();
    auto room = index->reserve(n, 0);
    if (!room.ok()) return make_err(with_context("reserve vector index", room.error()));
    DALQ_TRY(add_vector_items(*index, items, dims, 1));
    const RelinkOutcome second = DALQ_TRY(relink_unfound_vectors(*index, items.keys, 1));
    // The relinked counts of both graphs are summed, but unfound comes from the second alone,
    // since the first is gone. With 5 relinked before and 2 after, the trace shows 7.
    relinked = RelinkOutcome{relinked.relinked + second.relinked, second.unfound};
  }
  if (trace)
    std::fprintf(stderr,
                 "[vector-trace] rebuild-verify index=%s items=%zu threads=%zu relinked=%zu unfound=%zu "
                 "added_again=%d verify_ms=%.3f\n",
                 def.index_name.c_str(), n, threads, relinked.relinked, relinked.unfound, again ? 1 : 0,
                 ms_since(phase));

  phase = Clock::now();
  BuiltVectorSidecar built{index, SavedVectorSidecar{std::string(token), DALQ_TRY(save_vector_sidecar(root, def, token, *index))}};
  const double save_ms = ms_since(phase);
  // Has to follow the save, because the cache key contains the modification time and length of the
  // finished file.
  retain_saved_vector_index(root, def, token, index);
  if (trace)
    std::fprintf(stderr,
                 "[vector-trace] rebuild index=%s items=%zu threads=%zu create_ms=%.3f reserve_ms=%.3f add_ms=%.3f "
                 "save_ms=%.3f total_ms=%.3f\n",
                 def.index_name.c_str(), n, threads, create_ms, reserve_ms, add_ms, save_ms, ms_since(start));
  return built;
}

// Spares the next query on this thread a load. It is only a shortcut, so failures end it quietly
// and the saved file remains usable.
void retain_saved_vector_index(const std::string& root, const VectorIndexDef& def, std::string_view token,
                               std::shared_ptr<HnswIndex> index) {
  if (!vector_cache_enabled()) return;
  VectorIndexDef saved = def;
  // def still names the earlier token; the key must hold the path of the file just saved.
  saved.sidecar_token = std::string(token);
  auto path = committed_vector_sidecar_path(root, saved);
  if (!path.ok()) return;
  auto key = cache_key_for(path.value(), saved);
  if (!key.ok()) return;
  (void)verify_vector_sidecar(*index, saved);
  vector_index_cache_put(*key.value(), std::move(index));
}

// Deletes each sidecar file in the index's directory except the committed one, including files
// with newer tokens. It must therefore not run between the save and the commit of a build, whose
// file it would remove.
Status<std::string> remove_stale_vector_sidecars(const std::string& root, const VectorIndexDef& def) {
  if (!def.sidecar_token) return Unit{};
  DALQ_TRY(validate_sidecar_token(*def.sidecar_token));
  const std::string dir = index_sidecar_dir(root, def.index_name);
  if (!path_exists(dir)) return Unit{};
  auto entries = list_directory(dir);
  if (!entries.ok())
    return make_err(with_context(entries.error().at_entry ? "read vector sidecar entry" : "read vector sidecar dir",
                                 entries.error().message));
  const std::string committed = fmt::format("index-{}.usearch", *def.sidecar_token);
  for (const DirEntry& e : entries.value()) {
    if (!e.regular || e.name == committed) continue;
    // 14 is the length of "index-" plus ".usearch". The check also keeps size() - 8 from wrapping
    // on short names.
    if (e.name.size() < 14 || e.name.rfind("index-", 0) != 0 ||
        e.name.compare(e.name.size() - 8, 8, ".usearch") != 0)
      continue;
    auto removed = remove_file(dir + "/" + e.name);
    if (!removed.ok()) return make_err(with_context("remove stale vector sidecar", removed.error()));
  }
  return Unit{};
}

namespace {

// The number of a token "g" + 16 hexadecimal digits (the generation that
// made it current, plus one), which orders tokens by age; none for any other
// name.
std::optional<uint64_t> token_generation(std::string_view token) {
  if (token.size() != 17 || token[0] != 'g') return std::nullopt;
  uint64_t v = 0;
  for (char c : token.substr(1)) {
    // Only lowercase digits count, as the token is written with them; an uppercase letter makes
    // the name foreign.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Sixteen digits of 4 bits fill exactly 64, so this cannot overflow.
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

// Gentler than remove_stale_vector_sidecars: it deletes only files whose token is older than the
// committed one. A file saved but not yet committed has a higher number and stays.
Status<std::string> remove_superseded_vector_sidecars(const std::string& root, const VectorIndexDef& def) {
  if (!def.sidecar_token) return Unit{};
  const std::optional<uint64_t> committed = token_generation(*def.sidecar_token);
  if (!committed) return Unit{};
  const std::string dir = index_sidecar_dir(root, def.index_name);
  auto entries = list_directory(dir);
  if (!entries.ok()) return Unit{};  // no directory, nothing to sweep
  for (const DirEntry& e : entries.value()) {
    // 31 is 6 for "index-", 17 for the token and 8 for ".usearch", which therefore starts at 23.
    if (!e.regular || e.name.size() != 31 || e.name.rfind("index-", 0) != 0 ||
        e.name.compare(23, 8, ".usearch") != 0)
      continue;
    const std::optional<uint64_t> g = token_generation(std::string_view(e.name).substr(6, 17));
    // With 10 committed, the file numbered 9 goes while 10 and 11 stay. A name that yields no
    // number is left alone.
    if (!g || *g >= *committed) continue;
    auto removed = remove_file(dir + "/" + e.name);
    if (!removed.ok()) return make_err(with_context("remove stale vector sidecar", removed.error()));
  }
  return Unit{};
}

// Goes through all indexes in the catalog. A file that cannot be removed ends the sweep with an
// error, so the indexes after it are not visited.
Status<std::string> sweep_superseded_vector_sidecars(sqlite3* db, const std::string& root) {
  if (!DALQ_TRY(vector_catalog_present(db))) return Unit{};
  auto required = read_required_identity(root);
  // If the required identity cannot be read, or there is one, nothing under this root is deleted.
  if (!required.ok() || required.value()) return Unit{};
  for (const VectorIndexDef& def : DALQ_TRY(load_all_vector_index_defs(db)))
    DALQ_TRY(remove_superseded_vector_sidecars(root, def));
  return Unit{};
}

// Reads vectors straight from the property tables. The inner join drops entities without the
// property. values is one flat array in which item i starts at i * dimensions, in step with keys.
Result<VectorItems, std::string> collect_stored_vectors(sqlite3* db, const VectorIndexDef& def) {
  DALQ_TRY(validate_vector_index_def(def));
  const std::string key = DALQ_TRY(stored_vector_key_id(def));
  VectorItems items;
  const std::vector<int64_t> key_id = DALQ_TRY(resolve_ids(db, "SELECT id FROM key_dict WHERE name = ?1", {key}));
  // A name absent from the dictionary means no entity has the property: the result is an empty
  // index, not an error.
  if (key_id.empty()) return items;
  const bool node = def.entity_kind == EntityKind::Node;
  std::string filter;
  if (!def.labels.empty()) {
    const std::vector<int64_t> ids = DALQ_TRY(resolve_ids(
        db, node ? "SELECT id FROM label_type WHERE type = ?1" : "SELECT id FROM edge_type WHERE type = ?1",
        def.labels));
    // Must return here: going on without a filter would select entities of all labels instead of
    // none.
    if (ids.empty()) return items;
    // One matching label is enough. EXISTS gives a node one row even if it carries several of the
    // labels, where a join would repeat it.
    filter = node ? fmt::format(" AND EXISTS (SELECT 1 FROM label_group_member AS lgm WHERE lgm.group_id = "
                                "n.label_group_id AND lgm.type_id IN ({}))",
                                id_list(ids))
                  : fmt::format(" AND e.type_id IN ({})", id_list(ids));
  }
  // Ordering by id makes a rebuild from the same rows add them in the same order.
  const std::string sql =
      node ? fmt::format("SELECT n.id, np.value FROM node AS n JOIN node_property AS np ON np.node_id = n.id AND "
                         "np.key_id = ?1 WHERE 1 = 1{} ORDER BY n.id",
                         filter)
           : fmt::format("SELECT e.id, ep.value FROM edge AS e JOIN edge_property AS ep ON ep.edge_id = e.id AND "
                         "ep.key_id = ?1 WHERE 1 = 1{} ORDER BY e.id",
                         filter);
  auto st = DALQ_TRY(prepare_statement_sql(db, sql));
  sqlite3_bind_int64(st.get(), 1, key_id.front());
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    const int64_t id = sqlite3_column_int64(st.get(), 0);
    // Appends the components to values. The id is added only after this succeeds, which keeps keys
    // and values in step.
    DALQ_TRY(decode_vector_source(def, SourceLabel{def.entity_kind, id}, SqliteValueRef::from_column(st.get(), 1),
                                  items.values));
    items.keys.push_back(id);
  }
  return items;
}

// Collects embeddings without calling an embedder. A cached vector counts only if its hash matches
// the entity's present document, so changed text makes it stale.
Result<VectorItems, std::string> collect_vectors_from_row_cache(sqlite3* db, const VectorIndexDef& def) {
  DALQ_TRY(validate_vector_index_def(def));
  const std::vector<int64_t> ids = DALQ_TRY(list_entity_ids(db, def.entity_kind));
  VectorSourceReader reader(db, def);
  VectorItems items;
  size_t missing = 0;
  for (int64_t id : ids) {
    auto doc = DALQ_TRY(reader.document(id));
    if (!doc) {
      // An entity that no longer yields a document does not belong in the index, so its cached
      // vector is deleted and it is not counted as missing.
      DALQ_TRY(reader.delete_cached(id));
      continue;
    }
    const std::string hash = DALQ_TRY(vector_source_hash(def, *doc));
    auto cached = DALQ_TRY(reader.lookup_cached(id, hash));
    if (!cached) {
      // The loop goes on, so that the error below can give the full count. One missing embedding
      // is enough to refuse the rebuild, as the index would lack that entity.
      ++missing;
      continue;
    }
    // Checked before the append, because a vector of another length would shift all later ones in
    // the flat array.
    DALQ_TRY(check_embedding_output(def, id, cached->data(), cached->size()));
    items.keys.push_back(id);
    items.values.insert(items.values.end(), cached->begin(), cached->end());
  }
  if (missing != 0)
    return make_err(fmt::format(
        "vector sidecar for index '{}' cannot be rebuilt from cache; {} node embeddings are missing or stale",
        def.index_name, missing));
  return items;
}

// Leaves the commit to the caller: the file exists afterwards, but the catalog still names the
// earlier token.
Result<SavedVectorSidecar, std::string> rebuild_stored_vector_index(sqlite3* db, const std::string& root,
                                                                    const VectorIndexDef& def) {
  const Clock::time_point start = Clock::now();
  VectorItems items = DALQ_TRY(collect_stored_vectors(db, def));
  const double collect_ms = ms_since(start);
  const std::string token = DALQ_TRY(next_vector_sidecar_token(db, def.index_name));
  const Clock::time_point build = Clock::now();
  BuiltVectorSidecar built = DALQ_TRY(build_vector_sidecar(root, def, token, items));
  if (vector_trace_enabled())
    std::fprintf(stderr, "[vector-trace] rebuild-stored index=%s items=%zu collect_ms=%.3f build_ms=%.3f total_ms=%.3f\n",
                 def.index_name.c_str(), items.size(), collect_ms, ms_since(build), ms_since(start));
  return std::move(built.saved);
}

// Each step runs only if the one before succeeded. A failed build therefore neither commits a
// token nor reaches the clearing of the dirty state, which comes last.
Status<std::string> rebuild_stored_vector_index_online(sqlite3* db, const std::string& root,
                                                       const VectorIndexDef& def) {
  DALQ_TRY(mark_vector_index_populating(db, def.index_name));
  const SavedVectorSidecar saved = DALQ_TRY(rebuild_stored_vector_index(db, root, def));
  DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, saved));
  return clear_vector_dirty(db, def.index_name);
}

// Keeps the same order as the stored rebuild, but gets its vectors by embedding all entities anew,
// so the cost includes the embedder's work.
Status<std::string> rebuild_embedded_vector_index(sqlite3* db, const std::string& root, const VectorIndexDef& def,
                                                  EmbedderEntry& embedder) {
  DALQ_TRY(mark_vector_index_populating(db, def.index_name));
  VectorItems items = DALQ_TRY(embed_all_entities(db, def, embedder));
  const std::string token = DALQ_TRY(next_vector_sidecar_token(db, def.index_name));
  const BuiltVectorSidecar built = DALQ_TRY(build_vector_sidecar(root, def, token, items));
  DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, built.saved));
  return clear_vector_dirty(db, def.index_name);
}

Result<SavedVectorSidecar, std::string> rebuild_vector_index_from_cache(sqlite3* db, const std::string& root,
                                                                        const VectorIndexDef& def) {
  VectorItems items = DALQ_TRY(collect_vectors_from_row_cache(db, def));
  const std::string token = DALQ_TRY(next_vector_sidecar_token(db, def.index_name));
  BuiltVectorSidecar built = DALQ_TRY(build_vector_sidecar(root, def, token, items));
  return std::move(built.saved);
}

// Any failure to open leads to a rebuild, not just a damaged file. A query can thus take as long
// as a full build and write to the catalog.
Result<std::shared_ptr<HnswIndex>, std::string> open_vector_index_for_query(sqlite3* db, const std::string& root,
                                                                            const VectorIndexDef& def,
                                                                            bool externally_reconciled) {
  auto opened = get_vector_index(root, def);
  if (opened.ok()) return opened;
  // Such an index is not rebuilt here; the caller gets the cause of the failed open instead.
  if (externally_reconciled)
    return make_err(
        fmt::format("vector index '{}' is unavailable because its local sidecar is invalid; reconciliation is "
                    "required: {}",
                    def.index_name, opened.error()));
  const SavedVectorSidecar saved = is_stored_vector_index(def) ? DALQ_TRY(rebuild_stored_vector_index(db, root, def))
                                                               : DALQ_TRY(rebuild_vector_index_from_cache(db, root, def));
  DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, saved));
  // The definition passed in still names the file that failed, so the second open needs the new
  // token. With the cache on, it can find the index the build has just put there.
  return get_vector_index(root, with_committed_sidecar(def, saved));
}

}  // namespace dalq
