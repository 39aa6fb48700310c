// Arrow columns as a host would hand them over through the C data interface:
// the test owns the buffers; the exported records count how often their
// release callbacks run, so that tests can check "exactly once".
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dalq.h"

namespace capi_test {

// One node of a host array: its format, buffers and children. Buffers are
// raw bytes in the format's order (validity first where the layout has one;
// an empty validity means "no bitmap").
struct HostArray {
  std::string format;
  std::string name;
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  int64_t flags = ARROW_FLAG_NULLABLE;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<HostArray> children;
  std::shared_ptr<HostArray> dictionary;
};

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Validity bits of optional values, and the null count; no bitmap when none is null.
template <class T>
std::vector<uint8_t> validity_of(const std::vector<std::optional<T>>& v, int64_t& nulls) {
  std::vector<uint8_t> bits((v.size() + 7) / 8, 0);
  nulls = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else ++nulls;
  }
  if (nulls == 0) bits.clear();
  return bits;
}

template <class T>
HostArray prim(const char* format, const std::vector<std::optional<T>>& v) {
  HostArray a;
  a.format = format;
  a.length = static_cast<int64_t>(v.size());
  std::vector<T> values;
  for (const auto& x : v) values.push_back(x ? *x : T{});
  a.buffers = {validity_of(v, a.null_count), bytes_of(values)};
  return a;
}

inline HostArray bools(const std::vector<std::optional<bool>>& v) {
  HostArray a;
  a.format = "b";
  a.length = static_cast<int64_t>(v.size());
  std::vector<uint8_t> bits((v.size() + 7) / 8, 0);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] && *v[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  a.buffers = {validity_of(v, a.null_count), bits};
  return a;
}

// Utf8 ("u"), LargeUtf8 ("U"), Binary ("z") or LargeBinary ("Z").
inline HostArray strs(const char* format, const std::vector<std::optional<std::string>>& v) {
  HostArray a;
  a.format = format;
  a.length = static_cast<int64_t>(v.size());
  const bool large = format[0] == 'U' || format[0] == 'Z';
  std::vector<int32_t> o32{0};
  std::vector<int64_t> o64{0};
  std::vector<uint8_t> data;
  for (const auto& s : v) {
    if (s) data.insert(data.end(), s->begin(), s->end());
    o32.push_back(static_cast<int32_t>(data.size()));
    o64.push_back(static_cast<int64_t>(data.size()));
  }
  a.buffers = {validity_of(v, a.null_count), large ? bytes_of(o64) : bytes_of(o32), data};
  return a;
}

inline HostArray named(HostArray a, const char* name) {
  a.name = name;
  return a;
}

// A List ("+l") over `child`: element i spans child[offsets[i], offsets[i+1]);
// `valid` marks null lists (empty: none).
inline HostArray list_of(HostArray child, const std::vector<int32_t>& offsets, const std::vector<bool>& valid = {}) {
  HostArray a;
  a.format = "+l";
  a.length = static_cast<int64_t>(offsets.size()) - 1;
  std::vector<std::optional<int>> flags;
  for (int64_t i = 0; i < a.length; ++i)
    flags.push_back(valid.empty() || valid[static_cast<size_t>(i)] ? std::optional<int>(1) : std::nullopt);
  a.buffers = {validity_of(flags, a.null_count), bytes_of(offsets)};
  a.children.push_back(named(std::move(child), "item"));
  return a;
}

inline HostArray struct_of(std::vector<HostArray> fields) {
  HostArray a;
  a.format = "+s";
  a.length = fields.empty() ? 0 : fields[0].length;
  a.buffers = {{}};
  a.children = std::move(fields);
  return a;
}

// A Map ("+m") of entries (key, value) split by `offsets`.
inline HostArray map_of(HostArray keys, HostArray values, const std::vector<int32_t>& offsets) {
  HostArray entries = struct_of({named(std::move(keys), "key"), named(std::move(values), "value")});
  entries.name = "entries";
  entries.flags = 0;
  HostArray a;
  a.format = "+m";
  a.length = static_cast<int64_t>(offsets.size()) - 1;
  a.buffers = {{}, bytes_of(offsets)};
  a.children.push_back(std::move(entries));
  return a;
}

// Dictionary-encoded int32 indices over `values`.
inline HostArray dictionary_of(const std::vector<std::optional<int32_t>>& indices, HostArray values) {
  HostArray a = prim<int32_t>("i", indices);
  a.dictionary = std::make_shared<HostArray>(std::move(values));
  return a;
}

// Release bookkeeping of the exported records: each root counts its calls.
struct ReleaseCounter {
  int calls = 0;
};

namespace detail {

struct ArrayPrivate {
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrowArray>> child_store;
  std::vector<ArrowArray*> children;
  std::unique_ptr<ArrowArray> dictionary;
  ReleaseCounter* counter = nullptr;
  // The host data the buffers point into and the counter, kept alive for as
  // long as the library holds the array (it may outlive the test's objects).
  std::shared_ptr<const void> keep_host, keep_counter;
};

inline void release_array(ArrowArray* a) {
  auto* p = static_cast<ArrayPrivate*>(a->private_data);
  for (ArrowArray* c : p->children)
    if (c->release) c->release(c);
  if (p->dictionary && p->dictionary->release) p->dictionary->release(p->dictionary.get());
  if (p->counter) ++p->counter->calls;
  delete p;
  a->release = nullptr;
  a->private_data = nullptr;
}

inline void fill_array(const HostArray& h, ArrowArray* out, ReleaseCounter* counter) {
  auto* p = new ArrayPrivate();
  p->counter = counter;
  for (const auto& b : h.buffers) p->buffers.push_back(b.empty() ? nullptr : b.data());
  for (const HostArray& c : h.children) {
    p->child_store.push_back(std::make_unique<ArrowArray>());
    fill_array(c, p->child_store.back().get(), nullptr);
    p->children.push_back(p->child_store.back().get());
  }
  if (h.dictionary) {
    p->dictionary = std::make_unique<ArrowArray>();
    fill_array(*h.dictionary, p->dictionary.get(), nullptr);
  }
  out->length = h.length;
  out->null_count = h.null_count;
  out->offset = h.offset;
  out->n_buffers = static_cast<int64_t>(p->buffers.size());
  out->n_children = static_cast<int64_t>(p->children.size());
  out->buffers = p->buffers.empty() ? nullptr : p->buffers.data();
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary.get();
  out->release = release_array;
  out->private_data = p;
}

struct SchemaPrivate {
  std::string format, name;
  std::vector<std::unique_ptr<ArrowSchema>> child_store;
  std::vector<ArrowSchema*> children;
  std::unique_ptr<ArrowSchema> dictionary;
};

inline void release_schema(ArrowSchema* s) {
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema* c : p->children)
    if (c->release) c->release(c);
  if (p->dictionary && p->dictionary->release) p->dictionary->release(p->dictionary.get());
  delete p;
  s->release = nullptr;
}

inline void fill_schema(const HostArray& h, ArrowSchema* out) {
  auto* p = new SchemaPrivate();
  // A dictionary-encoded node describes its indices; the values go below.
  p->format = h.format;
  p->name = h.name;
  for (const HostArray& c : h.children) {
    p->child_store.push_back(std::make_unique<ArrowSchema>());
    fill_schema(c, p->child_store.back().get());
    p->children.push_back(p->child_store.back().get());
  }
  if (h.dictionary) {
    p->dictionary = std::make_unique<ArrowSchema>();
    fill_schema(*h.dictionary, p->dictionary.get());
  }
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->metadata = nullptr;
  out->flags = h.flags;
  out->n_children = static_cast<int64_t>(p->children.size());
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary.get();
  out->release = release_schema;
  out->private_data = p;
}

}  // namespace detail

// One column exported as a host would: a copy of its buffers, a schema and
// an array record, the array's release calls counted. The host side releases whatever the library
// did not take (a record whose release is still set).
struct Exported {
  std::shared_ptr<HostArray> host_;  // the buffers the records point into
  std::shared_ptr<ReleaseCounter> counter_ = std::make_shared<ReleaseCounter>();
  ArrowSchema schema{};
  ArrowArray array{};
  ReleaseCounter& released = *counter_;

  explicit Exported(HostArray h) : host_(std::make_shared<HostArray>(std::move(h))) {
    detail::fill_schema(*host_, &schema);
    detail::fill_array(*host_, &array, counter_.get());
    auto* p = static_cast<detail::ArrayPrivate*>(array.private_data);
    p->keep_host = host_;
    p->keep_counter = counter_;
  }
  ~Exported() {
    if (schema.release) schema.release(&schema);
    if (array.release) array.release(&array);
  }
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;
};

}  // namespace capi_test
