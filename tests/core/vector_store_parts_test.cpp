// The parts under the vector sidecar store: the HNSW index wrapper (its
// files, views and structural check), the per-thread cache of opened
// indexes and the C call of a host embedder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/backends/default/index/vector/hnsw_index.h"
#include "core/backends/default/index/vector/index_cache.h"
#include "core_fixtures.h"

namespace dalq {
namespace {

// The fixed seed makes each run draw the same values, so a failing search can be reproduced. The
// result is one flat row-major array: row i starts at element i * dims.
std::vector<float> random_vectors(size_t n, size_t dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n * dims);
  for (float& x : v) x = d(rng);
  return v;
}

// Row i is stored under key i + 1, so keys run from 1 to n and key 0 is not used; tests that
// search with row 5 therefore expect key 6. Room for all n rows is reserved before the first add.
// The checks are EXPECT rather than ASSERT because gtest's ASSERT macros return without a value
// and so can't stand in a function that returns one.
std::unique_ptr<HnswIndex> built_index(const std::vector<float>& vecs, size_t dims, HnswMetric metric) {
  HnswConfig cfg;
  cfg.dimensions = dims;
  cfg.metric = metric;
  auto made = HnswIndex::create(cfg);
  EXPECT_TRUE(made.ok()) << made.error();
  auto index = std::move(made).value();
  const size_t n = vecs.size() / dims;
  EXPECT_TRUE(index->reserve(n, 0).ok());
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(index->add(static_cast<int64_t>(i + 1), vecs.data() + i * dims).ok());
  return index;
}

// Takes one index through save, load and view and expects the same neighbours from all three, then
// separates the two ways of opening: the view refuses changes while the loaded copy accepts them.
TEST(HnswIndexTest, SavesLoadsAndViewsWithTheSameAnswers) {
  const size_t dims = 8;
  const auto vecs = random_vectors(300, dims, 7);
  auto index = built_index(vecs, dims, HnswMetric::L2Squared);
  ASSERT_EQ(index->size(), 300u);
  const core_test::ScratchDir scratch("vec_save");
  const std::string& dir = scratch.path();
  const std::string path = dir + "/index-g0000000000000001.usearch";
  ASSERT_TRUE(index->save(path).ok());

  std::vector<HnswHit> built, loaded, viewed;
  ASSERT_TRUE(index->search(vecs.data() + 5 * dims, 5, built).ok());
  ASSERT_EQ(built.size(), 5u);
  // The query is row 5 itself, so the nearest hit must be key 6 at squared distance 0.
  EXPECT_EQ(built.front().key, 6);
  EXPECT_FLOAT_EQ(built.front().distance, 0.0f);

  auto l = HnswIndex::load(path);
  ASSERT_TRUE(l.ok()) << l.error();
  auto v = HnswIndex::view(path);
  ASSERT_TRUE(v.ok()) << v.error();
  for (auto* opened : {l.value().get(), v.value().get()}) {
    EXPECT_EQ(opened->size(), 300u);
    EXPECT_EQ(opened->dimensions(), dims);
    EXPECT_EQ(opened->metric(), HnswMetric::L2Squared);
    EXPECT_TRUE(opened->scalar_is_f32());
    EXPECT_FALSE(opened->multi());
    // Keys end at 300 for 300 rows, so 300 and 301 test both sides of the upper edge.
    EXPECT_TRUE(opened->contains(300));
    EXPECT_FALSE(opened->contains(301));
  }
  ASSERT_TRUE(l.value()->search(vecs.data() + 5 * dims, 5, loaded).ok());
  ASSERT_TRUE(v.value()->search(vecs.data() + 5 * dims, 5, viewed).ok());
  ASSERT_EQ(loaded.size(), built.size());
  ASSERT_EQ(viewed.size(), built.size());
  // Only keys and their order are compared with the index built in memory; distances of the
  // reopened indexes are not checked.
  for (size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(loaded[i].key, built[i].key);
    EXPECT_EQ(viewed[i].key, built[i].key);
  }

  // A view is read-only: writing is refused, never attempted.
  EXPECT_TRUE(v.value()->is_view());
  EXPECT_FALSE(v.value()->add(1000, vecs.data()).ok());
  EXPECT_FALSE(v.value()->remove(1).ok());
  EXPECT_FALSE(v.value()->reserve(1000, 0).ok());

  // A loaded index takes removals and re-adds.
  auto& mem = *l.value();
  // The outcome holds a bool next to the error state: true when the key was there, false when it
  // was already gone. Removing an absent key is thus a normal result, not a failure.
  ASSERT_TRUE(mem.remove(6).value());
  EXPECT_FALSE(mem.remove(6).value());
  EXPECT_FALSE(mem.contains(6));
  // Capacity is requested again before the add, counted from the current size, which no longer
  // includes the removed key.
  ASSERT_TRUE(mem.reserve(mem.size() + 2, 0).ok());
  ASSERT_TRUE(mem.add(6, vecs.data() + 5 * dims).ok());
  ASSERT_TRUE(mem.search(vecs.data() + 5 * dims, 1, loaded).ok());
  EXPECT_EQ(loaded.front().key, 6);
  EXPECT_FALSE(mem.add(6, vecs.data()).ok());  // one vector per key
}

// Several threads fill one index, each passing its own number t as the slot argument of add. Slots
// 0 to 3 match the thread count given to reserve, which has to run before the workers start.
TEST(HnswIndexTest, ConcurrentAddsWithThreadSlots) {
  const size_t dims = 16, n = 5000, threads = 4;
  const auto vecs = random_vectors(n, dims, 11);
  HnswConfig cfg;
  cfg.dimensions = dims;
  auto index = std::move(HnswIndex::create(cfg)).value();
  ASSERT_TRUE(index->reserve(n, threads).ok());
  std::vector<std::thread> workers;
  // Division rounded up, so no tail rows are dropped: (5000 + 3) / 4 gives 1250 rows per worker.
  // With an n that doesn't divide evenly, the std::min in the loop keeps the last worker inside
  // the data.
  const size_t chunk = (n + threads - 1) / threads;
  // One counter per worker: each thread writes only its own element, so no lock is needed, and the
  // totals are read after the joins.
  std::vector<int> failures(threads, 0);
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = t * chunk; i < std::min(n, (t + 1) * chunk); ++i)
        if (!index->add(static_cast<int64_t>(i + 1), vecs.data() + i * dims, t).ok()) ++failures[t];
    });
  for (auto& w : workers) w.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(index->size(), n);
  std::vector<HnswHit> hits;
  ASSERT_TRUE(index->search(vecs.data() + 42 * dims, 1, hits).ok());
  EXPECT_EQ(hits.front().key, 43);
}

// Damaged files fail to open with a message; none reaches the library's
// readers in a form that could make a search read outside the file.
TEST(HnswIndexTest, DamagedFilesAreRefused) {
  const size_t dims = 4;
  const auto vecs = random_vectors(200, dims, 3);
  auto index = built_index(vecs, dims, HnswMetric::Cosine);
  const core_test::ScratchDir scratch("vec_damaged");
  const std::string& dir = scratch.path();
  const std::string good = dir + "/good.usearch";
  ASSERT_TRUE(index->save(good).ok());
  const std::string bytes = core_test::read_file(good);
  // The undamaged image must pass the same structural check first; otherwise the refusals below
  // could come from a wrong baseline instead of the planted damage.
  ASSERT_TRUE(check_hnsw_file_structure(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok());

  // The offsets follow the saved layout: 8 bytes of row count and row width, 200 rows of 4 floats
  // (3200 bytes), then a 64-byte head, so the graph starts at 8 + 3200 + 64 = 3272. They hold only
  // for 200 rows of 4 float32 values; changing dims or the row count means changing these too.
  const size_t graph = 8 + 200 * dims * 4 + 64;                 // the graph header
  // Past the 40-byte graph header come 200 two-byte levels, so the first node is at 3272 + 40 +
  // 400 = 3712. Its key takes 8 bytes and its level 2, which puts the neighbour count at +10 and
  // the first neighbour at +14.
  const size_t first_node = graph + 40 + 200 * sizeof(int16_t);  // key, level, then level 0's list
  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::vector<Damage> damages;
  damages.push_back({"truncated", bytes.substr(0, bytes.size() / 2)});
  damages.push_back({"empty", std::string()});
  std::string magic = bytes;
  // Overwrites the first byte after the vector rows, offset 3208, where the 64-byte head begins.
  magic[8 + 200 * dims * 4] = 'X';
  damages.push_back({"magic", magic});
  std::string slot = bytes;
  const uint32_t huge = 0x7fffffff;
  std::memcpy(&slot[first_node + 10 + 4], &huge, 4);  // first neighbour of the first node
  damages.push_back({"neighbour", slot});
  std::string count = bytes;
  std::memcpy(&count[first_node + 10], &huge, 4);
  damages.push_back({"neighbour count", count});
  std::string entry = bytes;
  // 1u << 30 is far above the last valid node position, 199, so the entry point refers to no node.
  const uint64_t far = 1u << 30;
  std::memcpy(&entry[graph + 32], &far, 8);
  damages.push_back({"entry", entry});
  std::string cols = bytes;
  // The row width is the second 32-bit word of the file. A true row is 16 bytes here, so a width
  // of 1 contradicts the rest of the image.
  const uint32_t wide = 1;
  std::memcpy(&cols[4], &wide, 4);
  damages.push_back({"row width", cols});

  // Each damaged image goes through both load and view, since either one may be the first to touch
  // a file.
  for (const Damage& d : damages) {
    const std::string path = dir + "/" + std::string(d.name) + ".usearch";
    core_test::write_file(path, d.bytes);
    auto l = HnswIndex::load(path);
    auto v = HnswIndex::view(path);
    EXPECT_FALSE(l.ok()) << d.name;
    EXPECT_FALSE(v.ok()) << d.name;
  }
  // A missing file is an error too.
  EXPECT_FALSE(HnswIndex::view(dir + "/missing.usearch").ok());
}

// Sets or, with a null value, unsets an environment variable for the length of a scope, then puts
// the earlier state back. Nested guards unwind in reverse order, so an inner one restores what the
// outer one had set. The environment belongs to the whole process, so no other thread should use
// it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may be invalid after
    // the setenv or unsetenv that follows. An empty old_ means the variable was not set, which
    // differs from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// All parts but the path are fixed, so two keys from here differ by path alone, and a test can
// change one further field to see that it counts.
VectorCacheKey key_of(const std::string& path) {
  VectorCacheKey k;
  k.path = path;
  k.mtime_ns = 1;
  k.file_length = 10;
  k.dimensions = 4;
  k.metric = "cosine";
  k.scalar_kind = "f32";
  k.sidecar_options_json = "{}";
  return k;
}

std::shared_ptr<HnswIndex> small_index() {
  return built_index(random_vectors(10, 4, 1), 4, HnswMetric::Cosine);
}

TEST(VectorIndexCacheTest, LimitsFromTheEnvironment) {
  EXPECT_EQ(parse_cache_limit("2"), 2u);
  EXPECT_EQ(parse_cache_limit(" 2"), std::nullopt);
  EXPECT_EQ(parse_cache_limit("2 "), std::nullopt);
  EXPECT_EQ(parse_cache_limit(""), std::nullopt);
  EXPECT_EQ(parse_cache_limit("-1"), std::nullopt);
  // This is 2^64, one more than a 64-bit unsigned value can hold: overflow is rejected rather than
  // wrapped to 0.
  EXPECT_EQ(parse_cache_limit("18446744073709551616"), std::nullopt);
  {
    // With the variable unset the cache is off, so caching has to be asked for. The malformed
    // value below has the same effect.
    ScopedEnv e("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", nullptr);
    EXPECT_FALSE(vector_cache_enabled());
  }
  ScopedEnv e("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", " 2");
  EXPECT_FALSE(vector_cache_enabled());
}

TEST(VectorIndexCacheTest, LeastRecentlyUsedGoesFirstAndOffClears) {
  // Entries outlive a single test on the same thread, so the test starts by emptying the cache.
  // Unsetting the byte limit next leaves the entry limit as the only cause of eviction.
  vector_cache_clear();
  ScopedEnv bytes("DALQ_VECTOR_INDEX_CACHE_MAX_BYTES", nullptr);
  {
    ScopedEnv e("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "1");
    auto a = small_index();
    EXPECT_TRUE(vector_index_cache_put(key_of("a"), a));
    // Compares pointers: a hit returns the very object that was put in, not a copy.
    EXPECT_EQ(vector_index_cache_get(key_of("a")), a);
    EXPECT_TRUE(vector_index_cache_put(key_of("b"), small_index()));
    EXPECT_EQ(vector_index_cache_get(key_of("a")), nullptr);  // b evicted a
    EXPECT_NE(vector_index_cache_get(key_of("b")), nullptr);
    VectorCacheKey newer = key_of("b");
    newer.mtime_ns = 2;  // the file was rewritten
    EXPECT_EQ(vector_index_cache_get(newer), nullptr);
  }
  {
    ScopedEnv e("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "2");
    EXPECT_TRUE(vector_index_cache_put(key_of("a"), small_index()));
    EXPECT_TRUE(vector_index_cache_put(key_of("b"), small_index()));
    EXPECT_NE(vector_index_cache_get(key_of("a")), nullptr);  // a is now the newest
    // The get just before made b the older of the two entries, so c pushes out b. Without that
    // get, a would have been evicted.
    EXPECT_TRUE(vector_index_cache_put(key_of("c"), small_index()));
    EXPECT_EQ(vector_index_cache_get(key_of("b")), nullptr);
    EXPECT_NE(vector_index_cache_get(key_of("a")), nullptr);
    EXPECT_EQ(vector_cache_entry_count(), 2u);
    {
      // No index fits in 8 bytes, so the put reports false instead of storing it, even though the
      // entry limit is 2.
      ScopedEnv tiny("DALQ_VECTOR_INDEX_CACHE_MAX_BYTES", "8");
      EXPECT_FALSE(vector_index_cache_put(key_of("d"), small_index()));
    }
  }
  {
    ScopedEnv e("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "0");
    // The get must come before the count: it is this access that notices the limit of 0 and drops
    // the entries left from the block above.
    EXPECT_EQ(vector_index_cache_get(key_of("a")), nullptr);
    EXPECT_EQ(vector_cache_entry_count(), 0u);  // an access while off empties the cache
  }
}

// ---- host embedders -------------------------------------------------------

struct Recorded {
  // These are shallow copies whose field pointers are not to be followed after the callback
  // returns. The strings and codes behind them are therefore copied into the vectors below, one
  // inner vector per request.
  std::vector<DalqEmbedderRequest> requests;
  std::vector<std::vector<std::string>> names, jsons, texts;
  std::vector<std::vector<uint32_t>> kinds, classes;
  int calls = 0;
  int released = 0;
  int rc = 0;
  std::string message;
};

// Copies what it receives into the Recorded behind the user pointer and fills the output with
// values that reveal their position: component d of input i is i * 10 + d. The return code and the
// message come from the test, so success and failure use the same callback.
int recording_callback(void* user, const DalqEmbedderRequest* req, size_t n, size_t dims, float* out, char* err,
                       size_t cap) {
  auto* r = static_cast<Recorded*>(user);
  ++r->calls;
  EXPECT_EQ(cap, 4096u);
  for (size_t i = 0; i < n; ++i) {
    r->requests.push_back(req[i]);
    std::vector<std::string> names, jsons, texts;
    std::vector<uint32_t> kinds, classes;
    for (size_t f = 0; f < req[i].field_count; ++f) {
      const DalqEmbedderField& fl = req[i].fields[f];
      names.emplace_back(reinterpret_cast<const char*>(fl.name), fl.name_len);
      jsons.emplace_back(reinterpret_cast<const char*>(fl.json), fl.json_len);
      texts.emplace_back(reinterpret_cast<const char*>(fl.text), fl.text_len);
      kinds.push_back(fl.value_kind);
      classes.push_back(fl.storage_class);
    }
    r->names.push_back(names);
    r->jsons.push_back(jsons);
    r->texts.push_back(texts);
    r->kinds.push_back(kinds);
    r->classes.push_back(classes);
    for (size_t d = 0; d < dims; ++d) out[i * dims + d] = static_cast<float>(i * 10 + d);
  }
  // The message is written whatever the return code is; snprintf cuts it to cap bytes including
  // the terminating NUL.
  if (!r->message.empty()) std::snprintf(err, cap, "%s", r->message.c_str());
  return r->rc;
}

void release_recorded(void* user) { ++static_cast<Recorded*>(user)->released; }

VectorEmbeddingInput entity_input(int64_t id, std::vector<VectorEmbeddingField> fields, size_t dims = 3) {
  VectorEmbeddingInput in;
  in.index_name = "docs";
  in.entity_kind = 1;
  in.entity_id = id;
  in.fields = std::move(fields);
  in.dimensions = dims;
  return in;
}

// Sends an entity with two named fields and a query with one nameless field in a single batch,
// then checks both directions: what the callback saw, and how its flat output was split. The inner
// scope ends the entry's life, so the release can be counted after it.
TEST(EmbedderCallTest, RequestsCarryTheFieldsAndTheOutputIsCutPerInput) {
  Recorded rec;
  {
    EmbedderEntry entry(recording_callback, &rec, release_recorded);
    std::vector<VectorEmbeddingInput> inputs;
    inputs.push_back(entity_input(7, {{"title", PropertyValue(std::string("hello"))}, {"n", PropertyValue(int64_t{5})}}));
    VectorEmbeddingInput query;
    query.index_name = "docs";
    query.dimensions = 3;
    query.purpose = 1;
    // A field without a name reaches the callback as a name of length 0, which the checks below
    // see as an empty string.
    query.fields.push_back({std::nullopt, PropertyValue(true)});
    inputs.push_back(query);
    auto out = call_vector_embedder(entry, inputs);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out.value().count(), 2u);
    // Input 1, component 2: 1 * 10 + 2 = 12. A wrong stride when splitting the output would give
    // another number.
    EXPECT_EQ(out.value().at(1)[2], 12.0f);
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(rec.requests[0].entity_kind, 1u);
    EXPECT_EQ(rec.requests[0].has_entity_id, 1u);
    EXPECT_EQ(rec.requests[0].entity_id, 7);
    EXPECT_EQ(rec.requests[0].dims, 3u);
    EXPECT_EQ(rec.requests[1].purpose, 1u);
    EXPECT_EQ(rec.requests[1].entity_kind, 0u);
    EXPECT_EQ(rec.requests[1].has_entity_id, 0u);
    EXPECT_EQ(rec.names[0], (std::vector<std::string>{"title", "n"}));
    // The same value travels in two forms: the JSON form quotes the string, the text form doesn't.
    // For the integer 5 both are identical.
    EXPECT_EQ(rec.jsons[0], (std::vector<std::string>{"\"hello\"", "5"}));
    EXPECT_EQ(rec.texts[0], (std::vector<std::string>{"hello", "5"}));
    EXPECT_EQ(rec.kinds[0], (std::vector<uint32_t>{4, 2}));
    // The classes agree with SQLite's type codes, 3 for text and 1 for integer, and are separate
    // from the value kinds checked above.
    EXPECT_EQ(rec.classes[0], (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(rec.kinds[1], (std::vector<uint32_t>{1}));
    EXPECT_EQ(rec.classes[1], (std::vector<uint32_t>{4}));  // booleans are stored as blobs
    EXPECT_EQ(rec.names[1], (std::vector<std::string>{""}));
    EXPECT_EQ(rec.released, 0);
  }
  EXPECT_EQ(rec.released, 1);
}

TEST(EmbedderCallTest, FailuresAndRefusedBatches) {
  Recorded rec;
  EmbedderEntry entry(recording_callback, &rec, nullptr);
  std::vector<VectorEmbeddingInput> one{entity_input(1, {{"t", PropertyValue(std::string("x"))}})};

  // With no message from the callback, the error is built from the return code: by name for
  // DALQ_EERR, by number for -42.
  rec.rc = DALQ_EERR;
  auto r = call_vector_embedder(entry, one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vector embedder callback returned DALQ_EERR");
  rec.rc = -42;
  EXPECT_EQ(call_vector_embedder(entry, one).error(), "vector embedder callback returned -42");
  rec.rc = DALQ_EARG;
  // A message from the callback replaces the text built from the code, with surrounding whitespace
  // trimmed.
  rec.message = "  model offline \n";
  EXPECT_EQ(call_vector_embedder(entry, one).error(), "model offline");

  const int calls = rec.calls;
  std::vector<VectorEmbeddingInput> mixed{entity_input(1, {}, 3), entity_input(2, {}, 4)};
  EXPECT_EQ(call_vector_embedder(entry, mixed).error(), "mixed vector embedding dimensions in one callback batch");
  std::vector<VectorEmbeddingInput> zero{entity_input(1, {}, 0)};
  EXPECT_EQ(call_vector_embedder(entry, zero).error(), "vector embedding dimensions must be positive");
  // An empty batch succeeds without a call. rec.rc is still DALQ_EARG here, so calling the host
  // would have produced an error.
  EXPECT_TRUE(call_vector_embedder(entry, {}).ok());
  EXPECT_EQ(rec.calls, calls);  // none of these reached the host
}

// Entries are shared: the registry holds one reference and each lookup another, and the release
// callback runs when the last one goes. Both Recorded objects are declared before the registry, so
// they are still alive when a release writes to them.
TEST(EmbedderRegistryTest, ReplacingReleasesTheOldEntryOnceAfterItsLastCall) {
  Recorded first, second;
  auto registry = std::make_shared<EmbedderRegistry>();
  insert_embedder_entry(*registry, "e", std::make_shared<EmbedderEntry>(recording_callback, &first, release_recorded));
  auto held = lookup_vector_embedder(*registry, "e");  // a call in progress
  insert_embedder_entry(*registry, "e", std::make_shared<EmbedderEntry>(recording_callback, &second, release_recorded));
  EXPECT_EQ(first.released, 0);
  // The registry gave up its reference at the replacement, so dropping this one ends the first
  // entry.
  held.reset();
  EXPECT_EQ(first.released, 1);
  EXPECT_EQ(lookup_vector_embedder(*registry, "E"), nullptr);  // names are exact
  EXPECT_NE(lookup_vector_embedder(*registry, "e"), nullptr);
  registry.reset();
  EXPECT_EQ(second.released, 1);
  EXPECT_EQ(first.released, 1);
}

}  // namespace
}  // namespace dalq
