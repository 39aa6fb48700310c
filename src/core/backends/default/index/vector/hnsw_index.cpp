/*
 * Wraps a usearch graph index of float vectors behind calls that return errors as text instead of
 * throwing. An index is created empty, loaded into memory or memory-mapped as a read-only view,
 * and a file is checked for checksum and structure before the library opens it. Queries go either
 * through the graph, which is approximate, or through a scan that measures each vector and keeps
 * its rows cached until the next change. The remaining methods find entries the graph no longer
 * reaches well and link them anew, or work out from a file's bytes which entries freed slots point
 * to.
 */
#include "core/backends/default/index/vector/hnsw_index.h"

#include <usearch/index_dense.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/backends/default/index/vector/sidecar_checksum.h"
#include "types/platform.h"

namespace dalq {

namespace us = unum::usearch;
using DenseIndex = us::index_dense_t;

namespace {

// The library reports failures in error_t objects whose destructor throws
// when the message was not taken: every one is released here.
template <class R>
std::optional<std::string> take_error(R& result) {
  if (!result.error) return std::nullopt;
  // Taking the message also disarms the error's destructor. The result must not be used as a
  // success once this function has returned a text.
  const char* what = result.error.release();
  return std::string(what ? what : "unknown error");
}

us::metric_kind_t library_metric(HnswMetric m) {
  switch (m) {
    case HnswMetric::Cosine: return us::metric_kind_t::cos_k;
    case HnswMetric::L2Squared: return us::metric_kind_t::l2sq_k;
    case HnswMetric::InnerProduct: return us::metric_kind_t::ip_k;
  }
  // Reached only by a value outside the enum, since the switch covers its enumerators without a
  // default.
  return us::metric_kind_t::unknown_k;
}

std::string exception_text(const std::exception& e) {
  const char* w = e.what();
  return w && *w ? std::string(w) : std::string("unknown error");
}

// Little-endian reads at unaligned offsets.
template <class T>
T read_at(const uint8_t* p) {
  // The bytes are copied instead of read through a cast pointer, which would be undefined at an
  // unaligned address. The caller has to know that sizeof(T) bytes are left.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// A file already checked by this thread, by path, length, modification
// time and the checksum it was checked against: sidecar files are never
// changed in place, so a file whose four are unchanged needs no second walk.
// Bounded so that it never grows with time.
struct CheckedFile {
  std::string path;
  uint64_t size = 0;
  std::optional<int64_t> mtime_ns;
  std::string checksum;
};
// One list per thread needs no lock, at the price that each thread walks a file once for itself.
thread_local std::deque<CheckedFile> t_checked_files;
constexpr size_t kCheckedFilesKept = 64;

// The test that c.mtime_ns holds a value matters because two empty optionals compare equal, and
// two unknown times must not count as the same file.
bool already_checked(const std::string& path, const FileStat& st, std::string_view checksum) {
  for (const CheckedFile& c : t_checked_files)
    if (c.path == path && c.size == st.size && c.mtime_ns && c.mtime_ns == st.mtime_ns && c.checksum == checksum)
      return true;
  return false;
}

void remember_checked(const std::string& path, const FileStat& st, std::string_view checksum) {
  if (!st.mtime_ns) return;  // without a time a rewrite could not be told apart
  // The oldest entry goes first, whether or not it was used lately; losing one costs only another
  // walk of that file.
  if (t_checked_files.size() >= kCheckedFilesKept) t_checked_files.pop_front();
  t_checked_files.push_back(CheckedFile{path, st.size, st.mtime_ns, std::string(checksum)});
}

// Checks a file once per thread before the library sees it. An empty checksum skips the comparison
// but not the structure walk. The verdict is remembered together with the checksum asked for, so a
// file accepted without one is walked again when a later call brings one.
Status<std::string> check_file_before_reading(const std::string& path, std::string_view checksum) {
  auto st = stat_path(path);
  if (!st.ok()) return make_err(st.error());
  if (!st.value()) return make_err(std::string("No such file or directory"));
  // The file's size and time are taken before it is read: if it is replaced during the walk, what
  // is remembered describes the earlier file and the next call does not match it.
  const FileStat file = *st.value();
  if (already_checked(path, file, checksum)) return Unit{};
  auto mapped = map_file_readonly(path);
  if (!mapped.ok()) return make_err(mapped.error());
  if (!checksum.empty()) DALQ_TRY(check_vector_sidecar_checksum(mapped.value().data(), mapped.value().size(), checksum));
  DALQ_TRY(check_hnsw_file_structure(mapped.value().data(), mapped.value().size()));
  remember_checked(path, file, checksum);
  return Unit{};
}

// The vector scaled to unit length, computed in double precision, in a
// buffer of the calling thread; none for a zero vector, which stays as it is.
const float* unit_length(const float* v, size_t n) {
  // Squares of floats cannot overflow a double, so even very long vectors get a finite length. The
  // vector (3, 4) has the sum 25 and the norm 5, and becomes (0.6, 0.8).
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  if (sum == 0) return nullptr;
  const double norm = std::sqrt(sum);
  // The next call on the same thread overwrites this buffer, so the returned pointer is good only
  // until then. Threads adding at the same time do not disturb each other.
  thread_local std::vector<float> buffer;
  buffer.resize(n);
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
  return buffer.data();
}

}  // namespace

// The vectors a scan reads one after the other, with each row's key: rows
// of the file itself for a memory-mapped view (in slot order, freed slots
// marked absent), a copy for an index in memory.
struct ScanRows {
  MappedFile file;
  std::vector<float> copy;
  // Points into either file or copy and owns nothing. Slot i has its vector at rows + i * dims,
  // its key in keys[i] and its flag in present[i].
  const float* rows = nullptr;
  std::vector<int64_t> keys;
  std::vector<uint8_t> present;
  double max_norm = 0;  // the longest vector's length
};

// The library's index together with the cached rows of the scan. The rows are derived from the
// index, so a method that alters the entries has to call changed().
struct HnswIndex::Impl {
  DenseIndex index;
  bool view = false;
  // Kept so that the first scan can map the file a second time and read the vectors in place.
  std::string path;  // a view's file

  // Taken at the first scan, dropped by every change.
  // The adds of a build, on several threads at once, find none and take no
  // lock.
  mutable std::mutex scan_mutex;
  mutable std::unique_ptr<ScanRows> scan_rows;
  mutable std::atomic<bool> has_scan_rows{false};
  // Frees the cached rows, if there are any. rows_for_scan() hands out a plain pointer that is
  // used after its lock is released, so a change must not overlap a running scan.
  void changed() {
    // Without rows the mutex is never touched, which keeps parallel adds from queueing here. The
    // acquire pairs with the release store made when the rows are published.
    if (!has_scan_rows.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> lock(scan_mutex);
    scan_rows.reset();
    has_scan_rows.store(false, std::memory_order_release);
  }
  Result<const ScanRows*, std::string> rows_for_scan() const;

  // What the library is given of a vector: scaled to unit length for a
  // cosine index.
  const float* prepared(const float* v) const {
    // Only cosine vectors are scaled. The result may be the caller's own pointer or the thread's
    // buffer, so it should be used up before the next call on this thread.
    if (index.metric_kind() != us::metric_kind_t::cos_k) return v;
    const float* unit = unit_length(v, index.dimensions());
    return unit ? unit : v;
  }
};

HnswIndex::HnswIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswIndex::~HnswIndex() = default;

Result<std::unique_ptr<HnswIndex>, std::string> HnswIndex::create(const HnswConfig& config) {
  try {
    us::metric_punned_t metric(config.dimensions, library_metric(config.metric), us::scalar_kind_t::f32_k);
    us::index_dense_config_t dense(config.connectivity, config.expansion_add, config.expansion_search);
    // One vector per key; the methods below read a single vector of dimensions() floats for a key
    // and rely on this.
    dense.multi = false;
    // Nothing reserved yet: the caller reserves for the items it adds.
    auto made = DenseIndex::make(metric, dense, us::default_free_value<DenseIndex::vector_key_t>(),
                                 us::index_limits_t(us::unreserved_t{}));
    // The error is taken before the index is moved out, as a failed result holds no index to use.
    if (auto e = take_error(made)) return make_err(std::move(*e));
    auto impl = std::make_unique<Impl>();
    impl->index = std::move(made.index);
    return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(impl)));
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

// Reads the whole file into memory, so the index can be changed afterwards, unlike one opened by
// view(). The check comes first because the library follows the graph's slots without testing
// them.
Result<std::unique_ptr<HnswIndex>, std::string> HnswIndex::load(const std::string& path, std::string_view checksum) {
  DALQ_TRY(check_file_before_reading(path, checksum));
  try {
    auto impl = std::make_unique<Impl>();
    us::serialization_result_t r = impl->index.load(path.c_str());
    if (auto e = take_error(r)) return make_err(std::move(*e));
    return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(impl)));
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

Result<std::unique_ptr<HnswIndex>, std::string> HnswIndex::view(const std::string& path, std::string_view checksum) {
  DALQ_TRY(check_file_before_reading(path, checksum));
  try {
    auto impl = std::make_unique<Impl>();
    us::serialization_result_t r = impl->index.view(us::memory_mapped_file_t(path.c_str()));
    if (auto e = take_error(r)) return make_err(std::move(*e));
    // This flag is what makes reserve(), add(), remove() and relink() refuse, and what lets a scan
    // read its rows from the file.
    impl->view = true;
    impl->path = path;
    return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(impl)));
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

bool HnswIndex::is_view() const { return impl_->view; }
size_t HnswIndex::size() const { return impl_->index.size(); }
size_t HnswIndex::capacity() const { return impl_->index.capacity(); }
size_t HnswIndex::dimensions() const { return impl_->index.dimensions(); }
bool HnswIndex::scalar_is_f32() const { return impl_->index.scalar_kind() == us::scalar_kind_t::f32_k; }
bool HnswIndex::multi() const { return impl_->index.multi(); }
size_t HnswIndex::expansion_search() const { return impl_->index.expansion_search(); }
void HnswIndex::set_expansion_search(size_t n) { impl_->index.change_expansion_search(n); }

// None for a metric the library knows but HnswMetric does not, which an index opened from a file
// may have.
std::optional<HnswMetric> HnswIndex::metric() const {
  switch (impl_->index.metric_kind()) {
    case us::metric_kind_t::cos_k: return HnswMetric::Cosine;
    case us::metric_kind_t::l2sq_k: return HnswMetric::L2Squared;
    case us::metric_kind_t::ip_k: return HnswMetric::InnerProduct;
    default: return std::nullopt;
  }
}

size_t HnswIndex::memory_usage() const {
  try {
    size_t copied = 0;
    {
      // The rows may be built or dropped by another thread, so their size is read under the lock.
      // Rows mapped from a view's file are not counted, only a copy.
      const std::lock_guard<std::mutex> lock(impl_->scan_mutex);
      if (impl_->scan_rows) copied = impl_->scan_rows->copy.size() * sizeof(float);
    }
    return impl_->index.memory_usage() + copied;
  } catch (const std::exception&) {
    return 0;
  }
}

// Makes room for a total of members entries, not for that many more. With threads at zero the
// library's default number of thread slots applies; callers that pass explicit slots to add() need
// at least as many reserved.
Status<std::string> HnswIndex::reserve(size_t members, size_t threads) {
  if (impl_->view) return make_err(std::string("a memory-mapped vector index cannot grow"));
  try {
    us::index_limits_t limits(members);
    if (threads > 0) limits = us::index_limits_t(members, threads);
    if (!impl_->index.try_reserve(limits)) return make_err(std::string("failed to reserve memory"));
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

Status<std::string> HnswIndex::add(int64_t key, const float* vector, size_t thread) {
  // Adding to a view would write into a read-only map.
  if (impl_->view) return make_err(std::string("a memory-mapped vector index cannot be written"));
  try {
    // The cached rows go before the attempt, so they are gone even if the add fails; the next scan
    // then builds them anew.
    impl_->changed();
    // Threads adding at once must each use a different slot, since a slot names working memory
    // inside the library. With kAnyThread the library picks a free one.
    auto r = impl_->index.add(static_cast<DenseIndex::vector_key_t>(key), impl_->prepared(vector),
                              thread == kAnyThread ? DenseIndex::any_thread() : thread);
    if (auto e = take_error(r)) return make_err(std::move(*e));
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

Result<bool, std::string> HnswIndex::remove(int64_t key) {
  if (impl_->view) return make_err(std::string("a memory-mapped vector index cannot be written"));
  try {
    impl_->changed();
    auto r = impl_->index.remove(static_cast<DenseIndex::vector_key_t>(key));
    if (auto e = take_error(r)) return make_err(std::move(*e));
    // A key that is not held gives false and no error.
    return r.completed > 0;
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

bool HnswIndex::contains(int64_t key) const {
  return impl_->index.contains(static_cast<DenseIndex::vector_key_t>(key));
}

// The approximate search: it walks the graph and may miss a near entry or return fewer hits than
// wanted. Hits replace whatever out held, nearest first. The query is scaled like the stored
// vectors, without which cosine distances would still rank but the two sides would not be held
// alike.
Status<std::string> HnswIndex::search(const float* query, size_t wanted, std::vector<HnswHit>& out) const {
  out.clear();
  try {
    auto r = impl_->index.search(impl_->prepared(query), wanted);
    if (auto e = take_error(r)) return make_err(std::move(*e));
    out.reserve(r.count);
    for (size_t i = 0; i < r.count; ++i) {
      const auto m = r[i];
      out.push_back(HnswHit{static_cast<int64_t>(static_cast<DenseIndex::vector_key_t>(m.member.key)),
                            static_cast<float>(m.distance)});
    }
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

size_t HnswIndex::connectivity() const { return impl_->index.connectivity(); }

namespace {

// The rows of a view's own file: the vector matrix at its head, in slot
// order, and each slot's key from its node in the graph after it (the
// layout check_hnsw_file_structure reads). None when the file does not
// hold what the opened view holds.
std::unique_ptr<ScanRows> rows_of_file(const std::string& path, size_t dims, size_t present) {
  auto mapped = map_file_readonly(path);
  if (!mapped.ok()) return nullptr;
  // From here on a null result is no error: rows_for_scan() then copies the vectors out of the
  // opened index instead.
  auto out = std::make_unique<ScanRows>();
  out->file = std::move(mapped.value());
  const uint8_t* data = out->file.data();
  const size_t size = out->file.size();
  if (size < 8) return nullptr;
  const uint64_t rows = read_at<uint32_t>(data);
  const uint64_t cols = read_at<uint32_t>(data + 4);
  // Rows of another width are not plain floats of this index. Dividing the size instead of
  // multiplying the counts shows that the matrix ends inside the file before its length is used as
  // an offset.
  if (cols != dims * sizeof(float) || rows > (size - 8) / cols) return nullptr;
  size_t off = 8 + static_cast<size_t>(rows * cols);
  // Room for the 64-byte head and the five numbers of the graph header, 104 bytes together, so the
  // reads below need no test of their own.
  if (size - off < 64 + 5 * sizeof(uint64_t)) return nullptr;
  off += 64;
  const uint64_t nodes = read_at<uint64_t>(data + off);
  const uint64_t connectivity = read_at<uint64_t>(data + off + 8);
  const uint64_t connectivity_base = read_at<uint64_t>(data + off + 16);
  off += 5 * sizeof(uint64_t);
  if (nodes != rows || (size - off) / sizeof(int16_t) < nodes) return nullptr;
  const uint8_t* levels = data + off;
  off += static_cast<size_t>(nodes) * sizeof(int16_t);
  // Lists have a fixed room whatever their count. With connectivity 16 and base 32 the level 0
  // list takes 4 + 128 = 132 bytes and each further one 4 + 64 = 68, so a node of level 1 takes 10
  // + 132 + 68 = 210.
  const size_t list_base = sizeof(uint32_t) + static_cast<size_t>(connectivity_base) * sizeof(uint32_t);
  const size_t list_upper = sizeof(uint32_t) + static_cast<size_t>(connectivity) * sizeof(uint32_t);
  constexpr size_t kNodeHead = sizeof(uint64_t) + sizeof(int16_t);
  const auto free_key = us::default_free_value<DenseIndex::vector_key_t>();
  out->keys.resize(static_cast<size_t>(nodes));
  out->present.assign(static_cast<size_t>(nodes), 0);
  size_t found = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    const int16_t level = read_at<int16_t>(levels + 2 * i);
    // A negative level would turn into a huge size in the cast below.
    if (level < 0) return nullptr;
    const size_t bytes = kNodeHead + list_base + static_cast<size_t>(level) * list_upper;
    if (size - off < bytes) return nullptr;
    const auto key = read_at<DenseIndex::vector_key_t>(data + off);
    out->keys[i] = static_cast<int64_t>(key);
    // A freed slot keeps its row in the matrix but carries the free key, so its stale vector has
    // to be left out of scans.
    if (key != free_key) out->present[i] = 1, ++found;
    off += bytes;
  }
  // The file was opened anew by its path; a count that differs from the view's own means it is not
  // the file the view holds.
  if (found != present) return nullptr;
  // The pointer stays valid as long as the mapping in out->file does, which lives in the same
  // object.
  out->rows = reinterpret_cast<const float*>(data + 8);
  return out;
}

// A dot product in eight running sums, which the compiler keeps in vector
// registers.
inline float dot_product(const float* a, const float* b, size_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  // Whole blocks of eight go here and the rest into tail: for n = 10 the block covers 0 to 7 and
  // the tail 8 and 9. The float rounding of these sums is what hnsw_rescore_margin() allows for.
  for (; i + 8 <= n; i += 8)
    for (size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + tail;
}

// The root is not taken, which keeps the order of distances and matches the squared metric of the
// index.
inline float squared_distance(const float* a, const float* b, size_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      s[j] += d * d;
    }
  float tail = 0;
  for (; i < n; ++i) tail += (a[i] - b[i]) * (a[i] - b[i]);
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + tail;
}

}  // namespace

double hnsw_rescore_margin(size_t dimensions, double scale) {
  // 2^-24 is the rounding unit of a float, and the error of a sum grows with its number of terms,
  // hence the factor of the dimensions. For 768 dimensions and scale 1 this gives 16 * 770 /
  // 16777216, about 0.00073.
  return 16.0 * static_cast<double>(dimensions + 2) * std::ldexp(1.0, -24) * scale;
}

Result<const ScanRows*, std::string> HnswIndex::Impl::rows_for_scan() const {
  // Held through the whole build, so that scans starting together make the rows once and the later
  // ones find them ready.
  const std::lock_guard<std::mutex> lock(scan_mutex);
  if (scan_rows) return static_cast<const ScanRows*>(scan_rows.get());
  const size_t dims = index.dimensions();
  std::unique_ptr<ScanRows> made;
  if (view) made = rows_of_file(path, dims, index.size());
  // Copies the vectors when the index lives in memory or its file could not be used. The exported
  // keys are those of held entries, so each row is marked present.
  if (!made) {
    made = std::make_unique<ScanRows>();
    const size_t n = index.size();
    std::vector<DenseIndex::vector_key_t> raw(n);
    index.export_keys(raw.data(), 0, n);
    made->keys.assign(raw.begin(), raw.end());
    made->present.assign(n, 1);
    made->copy.assign(n * dims, 0.0f);
    // A key without a vector ends the call before anything is published, so the next scan starts
    // over.
    for (size_t i = 0; i < n; ++i)
      if (index.get(raw[i], made->copy.data() + i * dims) == 0)
        return make_err(std::string("a vector of the index cannot be read"));
    made->rows = made->copy.data();
  }
  double longest = 0;
  // Squared lengths are compared and a single root is taken at the end. Freed rows are skipped: a
  // long stale vector would only widen the margin.
  for (size_t i = 0; i < made->keys.size(); ++i) {
    if (!made->present[i]) continue;
    const float* v = made->rows + i * dims;
    double sum = 0;
    for (size_t j = 0; j < dims; ++j) sum += static_cast<double>(v[j]) * static_cast<double>(v[j]);
    longest = std::max(longest, sum);
  }
  made->max_norm = std::sqrt(longest);
  scan_rows = std::move(made);
  // Set after scan_rows, so a thread that sees the flag in changed() also finds the rows to drop.
  has_scan_rows.store(true, std::memory_order_release);
  return static_cast<const ScanRows*>(scan_rows.get());
}

// Measures each present row in float and returns more than wanted where needed: the hits up to the
// wanted-th distance plus a margin for rounding. The caller can then rank these candidates more
// exactly without having lost a true neighbour to a rounding error.
Status<std::string> HnswIndex::scan(const float* query, size_t wanted, std::vector<HnswHit>& out) const {
  out.clear();
  try {
    const ScanRows* rows = DALQ_TRY(impl_->rows_for_scan());
    const size_t dims = impl_->index.dimensions();
    const size_t n = rows->keys.size();
    const float* prepared = impl_->prepared(query);
    // An own copy, because prepared may point into the thread's buffer, which the next scaling on
    // this thread would overwrite.
    const std::vector<float> q(prepared, prepared + dims);
    const bool l2 = impl_->index.metric_kind() == us::metric_kind_t::l2sq_k;
    // Indexed by slot, so that the second pass can pair a distance with its key; slots not
    // measured stay NaN.
    std::vector<float> distances(n, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> finite;
    finite.reserve(n);
    bool overflowed = false;
    for (size_t i = 0; i < n; ++i) {
      if (!rows->present[i]) continue;
      const float* v = rows->rows + i * dims;
      // Cosine and inner product share one formula, as cosine vectors and the query are already at
      // unit length.
      const float d = l2 ? squared_distance(q.data(), v, dims) : 1.0f - dot_product(q.data(), v, dims);
      distances[i] = d;
      // Only finite values are ranked: NaN has no place in an ordering and would make nth_element
      // undefined.
      if (std::isfinite(d)) finite.push_back(d);
      else overflowed = true;
    }
    if (finite.empty() || wanted == 0) return Unit{};
    // Neither number is zero here, so the subtraction cannot wrap. With 4 finite distances and 10
    // wanted, nth is 3 and the farthest of the four sets the bound.
    const size_t nth = std::min(wanted, finite.size()) - 1;
    // This shuffles finite only; distances keeps its order by slot.
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(nth), finite.end());
    const double kth = finite[nth];
    double query_norm = 0;
    for (float x : q) query_norm += static_cast<double>(x) * static_cast<double>(x);
    query_norm = std::sqrt(query_norm);
    // The magnitude of what the float sums add up: the vectors' lengths
    // (1 for cosine, whose vectors are held at unit length), or the squared
    // distance itself.
    const double scale = l2 ? std::max(kth, 0.0) : (impl_->index.metric_kind() == us::metric_kind_t::cos_k
                                                          ? 1.0
                                                          : query_norm * rows->max_norm);
    // The floor keeps the margin above zero when the scale is zero, as for a squared distance of 0
    // to an identical vector. For cosine with 768 dimensions and a wanted-th distance of 0.25, the
    // bound is about 0.25073.
    const double bound = kth + hnsw_rescore_margin(dims, std::max(scale, 1e-30));
    for (size_t i = 0; i < n; ++i) {
      if (!rows->present[i]) continue;
      const float d = distances[i];
      // An overflowed distance is passed on: the caller answers such a query
      // in double precision over every vector.
      if (overflowed ? !std::isfinite(d) || d <= bound : d <= bound) out.push_back(HnswHit{rows->keys[i], d});
    }
    // Equal distances are ordered by key, so the order of slots, which differs between a file and
    // a copy, does not show in the result.
    std::sort(out.begin(), out.end(), [](const HnswHit& a, const HnswHit& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.key < b.key;
    });
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

// Fills values with one row per key, in the order of keys, as the index holds them: scaled to unit
// length for cosine. The first key without a vector fails the call, unlike the checks below, which
// skip such keys or report them.
Status<std::string> HnswIndex::vectors_of(const std::vector<int64_t>& keys, std::vector<float>& values) const {
  const size_t dims = impl_->index.dimensions();
  values.assign(keys.size() * dims, 0.0f);
  try {
    for (size_t i = 0; i < keys.size(); ++i)
      if (impl_->index.get(static_cast<DenseIndex::vector_key_t>(keys[i]), values.data() + i * dims) == 0)
        return make_err(std::string("a vector of the index cannot be read"));
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

namespace {

// The breadth the checks of unfound() and neighbourhood() search with, at
// most: an entry found at this breadth is found by the wider searches of
// queries too, and checking every entry of a build at a query breadth of
// 512 or more would cost several times the build.
constexpr size_t kCheckExpansion = 64;

// Narrows the index's search breadth for the checks, and restores it.
class CheckBreadth {
 public:
  // Only a wider breadth is narrowed: 512 becomes 64 and later 512 again, while 40 stays 40
  // throughout. The setting belongs to the index, so other searches made meanwhile would run at
  // the narrowed breadth too.
  explicit CheckBreadth(DenseIndex& index) : index_(index), saved_(index.expansion_search()) {
    if (saved_ > kCheckExpansion) index_.change_expansion_search(kCheckExpansion);
  }
  // Being a destructor, this restores the breadth on the early error returns of the checks as
  // well.
  ~CheckBreadth() {
    if (saved_ > kCheckExpansion) index_.change_expansion_search(saved_);
  }
  // A copy would restore the breadth a second time, at the end of its own life.
  CheckBreadth(const CheckBreadth&) = delete;
  CheckBreadth& operator=(const CheckBreadth&) = delete;

 private:
  DenseIndex& index_;
  size_t saved_;
};

}  // namespace

// Lists the keys that a search for their own vector does not lead to, in the order given. Each
// vector is read back and searched for its single nearest entry, which should be the key itself or
// one at least as close. Keys that are not in the index are listed too.
Result<std::vector<int64_t>, std::string> HnswIndex::unfound(const std::vector<int64_t>& keys, size_t threads) {
  const CheckBreadth breadth(impl_->index);
  const DenseIndex& index = impl_->index;
  const size_t dims = index.dimensions();
  const size_t n = keys.size();
  // Never more threads than keys, and one thread for an empty list, so the stride of the loop
  // below is never zero.
  threads = std::max<size_t>(1, std::min(threads, n));
  // Bytes and not vector<bool>, whose packed bits would make workers that write neighbouring
  // entries race.
  std::vector<uint8_t> missed(n, 0);
  std::vector<std::optional<std::string>> errors(threads);
  const auto check = [&](size_t worker) {
    // The worker's number serves as its library slot, so the index must have been reserved for at
    // least that many threads.
    const size_t slot = threads > 1 ? worker : DenseIndex::any_thread();
    std::vector<float> v(dims);
    try {
      // Each worker takes every threads-th key: of four workers, number 1 checks 1, 5, 9 and so
      // on. No index is shared, so the flags need no lock.
      for (size_t i = worker; i < n; i += threads) {
        const auto key = static_cast<DenseIndex::vector_key_t>(keys[i]);
        if (index.get(key, v.data()) == 0) {
          missed[i] = 1;  // not in the index at all
          continue;
        }
        auto r = index.search(v.data(), 1, slot);
        if (auto e = take_error(r)) {
          errors[worker] = std::move(*e);
          return;
        }
        if (r.count > 0 && static_cast<DenseIndex::vector_key_t>(r[0].member.key) == key) continue;
        // Another entry with the same vector may come first: if keys 7 and 9 are equal, the search
        // for 7 may return 9 at the same distance, and 7 does not count as missed.
        const auto self = index.distance_between(key, v.data(), slot);
        // A vector with no distance to itself (a zero vector under cosine)
        // cannot be told from its equals: searches treat it apart.
        if (!std::isfinite(self.min)) continue;
        // Written as a negated comparison so that a NaN distance counts as missed.
        if (r.count == 0 || !(r[0].distance <= self.min)) missed[i] = 1;
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the process, so it is kept as text for the caller.
      errors[worker] = exception_text(e);
    }
  };
  if (threads == 1) {
    check(0);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
      for (size_t w = 0; w < threads; ++w) pool.emplace_back(check, w);
    } catch (const std::exception& e) {
      // A thread could not be started. Those already running must be joined first, since
      // destroying a joinable thread ends the process and they still use the locals of this call.
      for (std::thread& t : pool) t.join();
      return make_err(exception_text(e));
    }
    for (std::thread& t : pool) t.join();
  }
  for (auto& e : errors)
    if (e) return make_err(std::move(*e));
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (missed[i]) out.push_back(keys[i]);
  return out;
}

// Collects the given keys together with the entries a search around each returns, sorted and
// without repeats. Since the searched vector is a key's own, that key usually takes one of the
// wanted places. Keys not in the index are skipped.
Result<std::vector<int64_t>, std::string> HnswIndex::neighbourhood(const std::vector<int64_t>& keys,
                                                                   size_t wanted) {
  const CheckBreadth breadth(impl_->index);
  const DenseIndex& index = impl_->index;
  std::vector<float> v(index.dimensions());
  std::vector<int64_t> out;
  try {
    for (int64_t k : keys) {
      const auto key = static_cast<DenseIndex::vector_key_t>(k);
      if (index.get(key, v.data()) == 0) continue;
      out.push_back(k);
      auto r = index.search(v.data(), wanted);
      if (auto e = take_error(r)) return make_err(std::move(*e));
      for (size_t i = 0; i < r.count; ++i)
        out.push_back(static_cast<int64_t>(static_cast<DenseIndex::vector_key_t>(r[i].member.key)));
    }
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Collects the entries the given keys point to in the graph, over its levels, sorted and without
// repeats. Links are followed in this direction only: an entry that points to a key without being
// pointed to is not found.
Result<std::vector<int64_t>, std::string> HnswIndex::linked(const std::vector<int64_t>& keys) const {
  const DenseIndex& index = impl_->index;
  std::vector<int64_t> out;
  try {
    // max_level() is the number of the top level, counted from zero: 2 means the three levels 0, 1
    // and 2.
    const size_t levels = index.max_level() + 1;
    for (int64_t k : keys) {
      const auto key = static_cast<DenseIndex::vector_key_t>(k);
      for (size_t level = 0; level < levels; ++level) {
        const auto neighbours = index.neighbors(key, level);
        for (const auto member : neighbours) {
          const DenseIndex::vector_key_t other = member.key;
          // A link may outlast the entry it leads to, so the target is looked up before it is
          // reported.
          if (other != key && index.contains(other)) out.push_back(static_cast<int64_t>(other));
        }
      }
    }
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Lists the keys whose search leads astray: the nearest other entry the graph finds is farther
// than the near-th nearest found by measuring all of them. Each key costs a distance to each entry
// of the index, so this suits short lists of keys.
Result<std::vector<int64_t>, std::string> HnswIndex::cut_off(const std::vector<int64_t>& keys, size_t near) {
  const CheckBreadth breadth(impl_->index);
  const DenseIndex& index = impl_->index;
  std::vector<int64_t> out;
  if (keys.empty() || near == 0) return out;
  try {
    std::vector<DenseIndex::vector_key_t> all(index.size());
    index.export_keys(all.data(), 0, all.size());
    std::vector<float> v(index.dimensions());
    std::vector<float> distances;
    distances.reserve(all.size());
    for (int64_t k : keys) {
      const auto key = static_cast<DenseIndex::vector_key_t>(k);
      if (index.get(key, v.data()) == 0) continue;
      // Two hits, because one is normally the key itself; the loop below takes the first that is
      // not.
      auto r = index.search(v.data(), 2);
      if (auto e = take_error(r)) return make_err(std::move(*e));
      std::optional<float> searched;
      for (size_t i = 0; i < r.count && !searched; ++i)
        if (static_cast<DenseIndex::vector_key_t>(r[i].member.key) != key) searched = r[i].distance;
      distances.clear();
      for (const auto other : all)
        if (other != key) distances.push_back(index.distance_between(other, v.data()).min);
      // The only entry of an index has no neighbour to miss.
      if (distances.empty()) continue;
      const size_t nth = std::min(near, distances.size()) - 1;
      std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(nth), distances.end());
      // With near = 3 and true distances 0.1, 0.2, 0.4 and 0.9, the limit is 0.4: a search that
      // found 0.2 passes, one that found 0.9 or nothing puts the key on the list.
      if (!searched || *searched > distances[nth]) out.push_back(k);
    }
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
  return out;
}

// Removes each key and adds it again with the same vector, so that the library chooses its links
// anew. Keys not held are skipped, and an error stops the pass with the earlier keys already done.
Status<std::string> HnswIndex::relink(const std::vector<int64_t>& keys) {
  if (impl_->view) return make_err(std::string("a memory-mapped vector index cannot be written"));
  std::vector<float> v(impl_->index.dimensions());
  impl_->changed();
  try {
    for (int64_t k : keys) {
      const auto key = static_cast<DenseIndex::vector_key_t>(k);
      // The vector has to be read before the removal, after which the key no longer leads to it.
      if (impl_->index.get(key, v.data()) == 0) continue;
      auto removed = impl_->index.remove(key);
      if (auto e = take_error(removed)) return make_err(std::move(*e));
      // The vector as held: already scaled for a cosine index.
      auto added = impl_->index.add(key, v.data());
      if (auto e = take_error(added)) return make_err(std::move(*e));
    }
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

Status<std::string> HnswIndex::export_all(std::vector<int64_t>& keys, std::vector<float>& values) const {
  try {
    const size_t n = impl_->index.size();
    const size_t dims = impl_->index.dimensions();
    std::vector<DenseIndex::vector_key_t> raw(n);
    // Writes as many keys as size() counts, which are the held entries without freed slots.
    impl_->index.export_keys(raw.data(), 0, n);
    // In key order, as a build from the graph adds them (the library lists
    // them in the order of its hash table).
    std::sort(raw.begin(), raw.end(), [](auto a, auto b) { return static_cast<int64_t>(a) < static_cast<int64_t>(b); });
    keys.assign(raw.begin(), raw.end());
    values.assign(n * dims, 0.0f);
    for (size_t i = 0; i < n; ++i)
      if (impl_->index.get(raw[i], values.data() + i * dims) == 0)
        return make_err(std::string("a vector of the index cannot be read"));
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

Status<std::string> HnswIndex::save(const std::string& path) const {
  try {
    us::serialization_result_t r = impl_->index.save(path.c_str());
    if (auto e = take_error(r)) return make_err(std::move(*e));
    return Unit{};
  } catch (const std::exception& e) {
    return make_err(exception_text(e));
  }
}

// The layout the library writes (index_dense_gt::save then index_gt's):
// u32 rows and u32 bytes per row, the rows of vectors, a 64-byte head
// ("usearch", version, metric, scalar, key and slot kinds, counts,
// dimensions, multi), then the graph: five u64 (size, connectivity,
// connectivity_base, max_level, entry_slot), one i16 level per node, and the
// nodes, each a u64 key, its i16 level and its neighbour lists (level 0 with
// room for connectivity_base slots, every further level for connectivity),
// a list being a u32 count and u32 slots. The library trusts the graph when
// it reads it back; a slot out of range would be read in a search.
Status<std::string> check_hnsw_file_structure(const uint8_t* data, size_t size) {
  const auto corrupt = [](const char* what) { return make_err(std::string("vector sidecar file is damaged: ") + what); };
  // The checks run from the front of the file to its end, each proving that the next bytes exist
  // before they are read. This order also keeps size - off from wrapping below zero.
  if (size < 8) return corrupt("too short for its vector matrix header");
  const uint64_t rows = read_at<uint32_t>(data);
  const uint64_t cols = read_at<uint32_t>(data + 4);
  // Both factors are below 2^32, so their product fits 64 bits; the division shows that it fits
  // the file as well.
  if (cols != 0 && rows > (size - 8) / cols) return corrupt("vector matrix exceeds the file");
  size_t off = 8 + static_cast<size_t>(rows * cols);
  if (size - off < 64) return corrupt("no index header");
  const uint8_t* head = data + off;
  if (std::memcmp(head, us::default_magic(), std::strlen(us::default_magic())) != 0)
    return corrupt("not a usearch index");
  // The version follows the seven letters of the magic. Its three 16-bit parts fill bytes 7 to 12,
  // which puts the metric at byte 13.
  if (read_at<uint16_t>(head + 7) != USEARCH_VERSION_MAJOR) return corrupt("unsupported format version");
  const auto metric_kind = static_cast<us::metric_kind_t>(head[13]);
  const auto scalar_kind = static_cast<us::scalar_kind_t>(head[14]);
  if (static_cast<us::scalar_kind_t>(head[15]) != us::scalar_kind<DenseIndex::vector_key_t>() ||
      static_cast<us::scalar_kind_t>(head[16]) != us::scalar_kind<DenseIndex::compressed_slot_t>())
    return corrupt("unexpected key or slot type");
  const uint64_t present = read_at<uint64_t>(head + 17);
  const uint64_t deleted = read_at<uint64_t>(head + 25);
  const uint64_t dims = read_at<uint64_t>(head + 33);
  // At most 1,048,576 dimensions, tested before the number is used to build a metric.
  if (dims == 0 || dims > (1u << 20)) return corrupt("invalid dimensions");
  if (us::bits_per_scalar(scalar_kind) == 0) return corrupt("unknown scalar kind");
  const us::metric_punned_t metric = us::metric_punned_t::builtin(dims, metric_kind, scalar_kind);
  if (!metric) return corrupt("unsupported metric");
  // An empty matrix has no rows whose width could matter, so its cols are not compared.
  if (rows != 0 && cols != metric.bytes_per_vector()) return corrupt("vector rows do not match the dimensions");
  off += 64;

  constexpr size_t kHeader = 5 * sizeof(uint64_t);
  if (size - off < kHeader) return corrupt("no graph header");
  const uint64_t nodes = read_at<uint64_t>(data + off);
  const uint64_t connectivity = read_at<uint64_t>(data + off + 8);
  const uint64_t connectivity_base = read_at<uint64_t>(data + off + 16);
  const uint64_t max_level = read_at<uint64_t>(data + off + 24);
  const uint64_t entry = read_at<uint64_t>(data + off + 32);
  off += kHeader;
  if (nodes != rows) return corrupt("node count does not match the vectors");
  // Nodes include freed slots: with 100 nodes and 97 present the head must say 3 deleted. Testing
  // present first keeps the subtraction from wrapping.
  if (present > nodes || deleted != nodes - present) return corrupt("inconsistent entry counts");
  if (nodes == 0) return Unit{};
  // Together with the limit on levels, these bounds keep the largest node near 17 MB, so the size
  // sums below cannot overflow.
  if (connectivity < 2 || connectivity > 65536 || connectivity_base < connectivity || connectivity_base > 131072)
    return corrupt("invalid connectivity");
  if (max_level > 64) return corrupt("invalid level count");
  if (entry >= nodes) return corrupt("entry point out of range");
  if ((size - off) / sizeof(int16_t) < nodes) return corrupt("node levels exceed the file");
  const uint8_t* levels = data + off;
  off += static_cast<size_t>(nodes) * sizeof(int16_t);
  const size_t list_base = sizeof(uint32_t) + static_cast<size_t>(connectivity_base) * sizeof(uint32_t);
  const size_t list_upper = sizeof(uint32_t) + static_cast<size_t>(connectivity) * sizeof(uint32_t);
  constexpr size_t kNodeHead = sizeof(uint64_t) + sizeof(int16_t);
  const auto check_list = [&](const uint8_t* list, uint64_t room) -> bool {
    const uint32_t count = read_at<uint32_t>(list);
    // The count is tested before the slots are read, which keeps the reads inside the room that
    // the node's size has already covered.
    if (count > room) return false;
    for (uint32_t j = 0; j < count; ++j)
      if (read_at<uint32_t>(list + 4 + 4 * static_cast<size_t>(j)) >= nodes) return false;
    return true;
  };
  for (uint64_t i = 0; i < nodes; ++i) {
    const int16_t level = read_at<int16_t>(levels + 2 * i);
    // The sign is tested before the cast, which would turn a negative level into a huge one.
    if (level < 0 || static_cast<uint64_t>(level) > max_level) return corrupt("node level out of range");
    const size_t bytes = kNodeHead + list_base + static_cast<size_t>(level) * list_upper;
    if (size - off < bytes) return corrupt("nodes exceed the file");
    const uint8_t* node = data + off;
    // The level is stored twice, and the offsets here rest on the copy in the table; a node that
    // says otherwise would be read with other bounds than those checked.
    if (read_at<int16_t>(node + sizeof(uint64_t)) != level) return corrupt("node level disagrees with its header");
    if (!check_list(node + kNodeHead, connectivity_base)) return corrupt("neighbour list out of range");
    // With connectivity 16 and base 32, a node's level 0 list starts at byte 10, level 1 at 142
    // and level 2 at 210, each with its own count.
    for (int16_t l = 1; l <= level; ++l)
      if (!check_list(node + kNodeHead + list_base + static_cast<size_t>(l - 1) * list_upper, connectivity))
        return corrupt("neighbour list out of range");
    // A search starts at the entry point on the top level, so that node must have a list there.
    if (i == entry && static_cast<uint64_t>(level) < max_level) return corrupt("entry point below the top level");
    off += bytes;
  }
  return Unit{};
}

// Reports how many slots are freed and which held entries are pointed to by freed slots or by the
// entries about to leave. The data must have passed check_hnsw_file_structure(), since the offsets
// and slots are used here without being tested again.
HnswReusableSlots hnsw_reusable_slots(const uint8_t* data, size_t size, const std::vector<int64_t>& leaving) {
  // The same layout as check_hnsw_file_structure reads, which has passed.
  HnswReusableSlots out;
  const uint64_t rows = read_at<uint32_t>(data);
  const uint64_t cols = read_at<uint32_t>(data + 4);
  size_t off = 8 + static_cast<size_t>(rows * cols);
  out.freed = read_at<uint64_t>(data + off + 25);
  off += 64;
  const uint64_t nodes = read_at<uint64_t>(data + off);
  const uint64_t connectivity = read_at<uint64_t>(data + off + 8);
  const uint64_t connectivity_base = read_at<uint64_t>(data + off + 16);
  off += 5 * sizeof(uint64_t);
  // With no freed slot and nobody leaving there is no node whose links matter, so the walk is
  // spared.
  if (nodes == 0 || (out.freed == 0 && leaving.empty())) return out;
  const uint8_t* levels = data + off;
  off += static_cast<size_t>(nodes) * sizeof(int16_t);
  const size_t list_base = sizeof(uint32_t) + static_cast<size_t>(connectivity_base) * sizeof(uint32_t);
  const size_t list_upper = sizeof(uint32_t) + static_cast<size_t>(connectivity) * sizeof(uint32_t);
  constexpr size_t kNodeHead = sizeof(uint64_t) + sizeof(int16_t);
  // Nodes differ in size with their level, so the place of a slot can only be found by summing the
  // sizes before it.
  std::vector<size_t> node_at(static_cast<size_t>(nodes));
  for (uint64_t i = 0; i < nodes; ++i) {
    node_at[i] = off;
    off += kNodeHead + list_base + static_cast<size_t>(read_at<int16_t>(levels + 2 * i)) * list_upper;
  }
  if (off > size) return out;  // not a structure that passed the check
  std::vector<int64_t> sorted_leaving(leaving);
  std::sort(sorted_leaving.begin(), sorted_leaving.end());
  const auto free_key = us::default_free_value<DenseIndex::vector_key_t>();
  const auto key_at = [&](uint64_t slot) { return read_at<DenseIndex::vector_key_t>(data + node_at[slot]); };
  // Marked by slot, so an entry that several nodes point to is reported once.
  std::vector<bool> linked(static_cast<size_t>(nodes), false);
  for (uint64_t i = 0; i < nodes; ++i) {
    const auto key = key_at(i);
    // Held entries that stay are passed over; only the links of freed and leaving nodes are
    // followed.
    if (key != free_key && !std::binary_search(sorted_leaving.begin(), sorted_leaving.end(), static_cast<int64_t>(key)))
      continue;
    const int16_t level = read_at<int16_t>(levels + 2 * i);
    for (int16_t l = 0; l <= level; ++l) {
      const uint8_t* list = data + node_at[i] + kNodeHead + (l == 0 ? 0 : list_base + static_cast<size_t>(l - 1) * list_upper);
      const uint32_t count = read_at<uint32_t>(list);
      for (uint32_t j = 0; j < count; ++j) linked[read_at<uint32_t>(list + 4 + 4 * static_cast<size_t>(j))] = true;
    }
  }
  for (uint64_t i = 0; i < nodes; ++i) {
    const auto key = key_at(i);
    // Slots are turned back into keys. A freed target has no key to report, while a leaving entry
    // that another one points to is included.
    if (linked[i] && key != free_key) out.linked.push_back(static_cast<int64_t>(key));
  }
  std::sort(out.linked.begin(), out.linked.end());
  return out;
}

}  // namespace dalq
