// One HNSW approximate-nearest-neighbour index (the USearch library behind a
// type of ours): made empty, loaded from a file into memory, or viewed
// read-only through a memory map of the file. The library's headers are
// heavy and stay in hnsw_index.cpp.
//
// Keys are entity ids. Every call reports failure as a text: the library's
// own message, or ours where we refuse what the library would not survive
// (writing to a memory-mapped view, a file whose structure does not hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace dalq {

enum class HnswMetric : uint8_t { Cosine, L2Squared, InnerProduct };

struct HnswConfig {
  size_t dimensions = 0;
  HnswMetric metric = HnswMetric::Cosine;
  size_t connectivity = 0;   // 0: the library's default
  size_t expansion_add = 0;  // 0: the library's default
  size_t expansion_search = 64;
};

// A hit and its distance: the library's (a 32-bit float) for a search, or
// one computed in double precision where a float cannot hold it.
struct HnswHit {
  int64_t key = 0;
  double distance = 0.0;
};

class HnswIndex {
 public:
  // The thread slot of a call made by no worker of a build.
  static constexpr size_t kAnyThread = static_cast<size_t>(-1);

  static Result<std::unique_ptr<HnswIndex>, std::string> create(const HnswConfig& config);
  // The file's structure, and its checksum when one is given
  // (sidecar_checksum.h), are checked before the library reads it (once per
  // file version and thread), so that a damaged file fails here instead of
  // in a later search.
  static Result<std::unique_ptr<HnswIndex>, std::string> load(const std::string& path,
                                                              std::string_view checksum = {});
  static Result<std::unique_ptr<HnswIndex>, std::string> view(const std::string& path,
                                                              std::string_view checksum = {});

  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;
  ~HnswIndex();

  // A memory-mapped view: searchable, never written to.
  bool is_view() const;
  size_t size() const;
  size_t capacity() const;
  size_t dimensions() const;
  // None for a metric of the library that we never create.
  std::optional<HnswMetric> metric() const;
  bool scalar_is_f32() const;
  bool multi() const;
  size_t memory_usage() const;
  size_t expansion_search() const;
  void set_expansion_search(size_t n);

  // Room for `members` vectors, added by up to `threads` threads at once
  // (0: as many as the library's default).
  Status<std::string> reserve(size_t members, size_t threads);
  // `thread`: the worker's slot (below the reserved thread count), or
  // kAnyThread for a call from the caller's thread alone. A cosine index
  // keeps the vector scaled to unit length (computed in double precision):
  // the angle is the same, and no value however large makes the library's
  // float arithmetic overflow.
  Status<std::string> add(int64_t key, const float* vector, size_t thread = kAnyThread);
  // True when the key was there.
  Result<bool, std::string> remove(int64_t key);
  bool contains(int64_t key) const;
  // The graph's degree: the links each entry keeps above the lowest level
  // (twice as many on it).
  size_t connectivity() const;
  // The nearest `wanted` keys, ascending distance (a cosine query is scaled
  // to unit length first, as the vectors are).
  Status<std::string> search(const float* query, size_t wanted, std::vector<HnswHit>& out) const;
  // Every entry compared with the query, no graph walked: the `wanted`
  // nearest and every other entry within `hnsw_rescore_margin` of the
  // wanted-th, ascending distance. The distances are the float ones a
  // search computes, up to rounding: a caller that wants the exact top
  // scores these candidates again. The vectors are read one after the other
  // (from the file itself for a memory-mapped view, otherwise from a copy
  // taken at the first scan and dropped by the next change).
  Status<std::string> scan(const float* query, size_t wanted, std::vector<HnswHit>& out) const;
  // The vectors of the keys as the index holds them (for a cosine index,
  // scaled to unit length), one after the other; an error for a key the
  // index does not hold.
  Status<std::string> vectors_of(const std::vector<int64_t>& keys, std::vector<float>& values) const;
  // The keys among `keys` that a search for their own vector (as the index
  // holds it, at the default breadth or the index's narrower one) does not
  // find: the nearest hit is neither the key nor at the key's own distance
  // (an equal vector under another key). Searches run on `threads` threads at once, each its own
  // slot (at most the count reserved; 0 or 1: the caller's thread alone).
  Result<std::vector<int64_t>, std::string> unfound(const std::vector<int64_t>& keys, size_t threads);
  // The keys of the `wanted` entries nearest to each key's vector (as the
  // index holds it), the keys themselves among them, ascending and without
  // repeats.
  Result<std::vector<int64_t>, std::string> neighbourhood(const std::vector<int64_t>& keys, size_t wanted);
  // The keys of the present entries that the keys' entries link to, on any
  // level, ascending and without repeats: linking a key anew drops those
  // links, and an entry only it linked to may then be found by no search.
  Result<std::vector<int64_t>, std::string> linked(const std::vector<int64_t>& keys) const;
  // The keys among `keys` whose nearest other entries a search for their
  // own vector does not reach either: its best hit besides the key lies
  // farther than the `near` nearest other entries, found by comparing with
  // every entry. A search that reaches an entry's nearest ones, though not
  // the entry, shows an entry that nothing links to; one that does not, a
  // part of the graph cut off from the rest.
  Result<std::vector<int64_t>, std::string> cut_off(const std::vector<int64_t>& keys, size_t near);
  // Each key removed and added again with the vector the index holds for it,
  // on the caller's thread: its links are formed anew from a search of the
  // graph as it now stands, and its nearest entries link back to it.
  Status<std::string> relink(const std::vector<int64_t>& keys);
  // Every key with its vector as the index holds it (for a cosine index,
  // scaled to unit length), the vectors one after the other, in key order.
  Status<std::string> export_all(std::vector<int64_t>& keys, std::vector<float>& values) const;
  Status<std::string> save(const std::string& path) const;

 private:
  struct Impl;
  explicit HnswIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How far past the wanted-th distance a search's or a scan's float
// distances may hide an entry whose exact distance is nearer: the rounding
// of a float sum of `dimensions` products (sixteen times its bound), scaled
// by the distance's magnitude (`scale`: 1 for unit vectors).
double hnsw_rescore_margin(size_t dimensions, double scale);

// The structural check of a saved index that load and view run: header,
// sizes, levels and every neighbour slot within bounds. Exposed for tests.
Status<std::string> check_hnsw_file_structure(const uint8_t* data, size_t size);

// What a saved index (whose structure holds) tells of the slots the next
// additions may take over: how many are freed (of removed entries), and the
// keys of the present entries that the freed slots, and the slots of the
// `leaving` keys, link to on any level (ascending). An addition that takes
// over a slot drops its links, and an entry only it linked to may then be
// found by no search, however wide.
struct HnswReusableSlots {
  uint64_t freed = 0;
  std::vector<int64_t> linked;
};
HnswReusableSlots hnsw_reusable_slots(const uint8_t* data, size_t size, const std::vector<int64_t>& leaving);

}  // namespace dalq
