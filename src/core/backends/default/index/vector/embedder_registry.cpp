/*
 * Keeps host callbacks under names and turns a batch of typed inputs into one C call. A lookup
 * hands out shared ownership of an entry, and the call then runs under that entry's lock rather
 * than the registry's. For the call, each field is encoded into strings owned here, flat field and
 * request arrays are built that point into them, and the host writes its floats into one buffer. A
 * nonzero return code or an exception comes back as error text.
 */
#include "core/backends/default/index/vector/embedder_registry.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>

#include "core/c_boundary.h"
#include "types/codec/property_codec.h"
#include "types/render.h"
#include "types/text_bytes.h"

namespace dalq {

// These checks pin the record layout where pointers are 8 bytes wide; with another width the first
// operand is true and they pass. Moving a member of either record breaks hosts built against the
// old layout.
static_assert(sizeof(void*) != 8 || sizeof(DalqEmbedderField) == 96);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, name) == 8);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, value_kind) == 24);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, int_value) == 32);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, stored) == 48);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, json) == 64);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderField, text) == 80);
static_assert(sizeof(void*) != 8 || sizeof(DalqEmbedderRequest) == 64);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderRequest, dims) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderRequest, purpose) == 24);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderRequest, has_entity_id) == 32);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderRequest, entity_id) == 40);
static_assert(sizeof(void*) != 8 || offsetof(DalqEmbedderRequest, fields) == 48);

EmbedderEntry::~EmbedderEntry() {
  if (free_user_data != nullptr) free_user_data(user_data);
}

void insert_embedder_entry(EmbedderRegistry& registry, std::string name, std::shared_ptr<EmbedderEntry> entry) {
  // Declared ahead of the locked block so that it outlives the guard. The host's release function
  // may take any time or use the registry itself, which would deadlock on this non-recursive
  // mutex.
  std::shared_ptr<EmbedderEntry> replaced;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(name);
    if (it == registry.entries.end()) {
      registry.entries.emplace(std::move(name), std::move(entry));
    } else {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    }
  }
  // The replaced entry's user data is released here, outside the registry's
  // lock, unless a call still holds the entry.
}

// The returned pointer is a share of its own, so the entry stays usable even if another one
// replaces it under the name right afterwards.
std::shared_ptr<EmbedderEntry> lookup_vector_embedder(EmbedderRegistry& registry, std::string_view name) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(name);
  return it == registry.entries.end() ? nullptr : it->second;
}

Result<EmbeddingBatch, std::string> call_vector_embedder(EmbedderEntry& entry,
                                                         const std::vector<VectorEmbeddingInput>& inputs) {
  // The mutex is not recursive: a callback must not call its own embedder through here on the same
  // thread. The caller keeps its share of the entry until this returns.
  std::lock_guard<std::mutex> lock(entry.call_mutex);
  return invoke_embedder_callback(entry, inputs);
}

namespace {

// The texts one field points at, kept alive for the call.
struct FieldTexts {
  std::string stored;
  std::string json;
  std::string text;
};

// An empty text is passed as null with length 0, so the host must go by the length.
const uint8_t* bytes_or_null(std::string_view s) {
  return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
}

// The codes are spelled out, so reordering SqliteKind does not change what the host receives.
uint32_t storage_class_code(SqliteKind k) {
  switch (k) {
    case SqliteKind::Null: return 0;
    case SqliteKind::Integer: return 1;
    case SqliteKind::Real: return 2;
    case SqliteKind::Text: return 3;
    case SqliteKind::Blob: return 4;
  }
  return 0;
}

std::string trim_white(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<EmbeddingBatch, std::string> invoke_embedder_callback(EmbedderEntry& entry,
                                                             const std::vector<VectorEmbeddingInput>& inputs) {
  // The host is not called for an empty batch; the result has dimensions 0 and count() gives 0.
  if (inputs.empty()) return EmbeddingBatch{};
  const size_t dims = inputs.front().dimensions;
  if (dims == 0) return make_err(std::string("vector embedding dimensions must be positive"));
  for (const VectorEmbeddingInput& in : inputs)
    if (in.dimensions != dims) return make_err(std::string("mixed vector embedding dimensions in one callback batch"));
  // Dividing avoids the very overflow being tested for, and dims is already known to be nonzero
  // here.
  if (inputs.size() > SIZE_MAX / dims / sizeof(float))
    return make_err(std::string("vector embedding output buffer length overflowed"));

  size_t field_total = 0;
  for (const VectorEmbeddingInput& in : inputs) field_total += in.fields.size();
  // Both vectors get their full size before any pointer is taken. Growing texts later would move
  // its strings, and short ones hold their characters inside the object, so the field records
  // would dangle.
  std::vector<FieldTexts> texts(field_total);
  std::vector<DalqEmbedderField> fields(field_total);
  size_t f = 0;
  for (const VectorEmbeddingInput& in : inputs) {
    for (const VectorEmbeddingField& field : in.fields) {
      FieldTexts& t = texts[f];
      DalqEmbedderField& c = fields[f];
      std::memset(&c, 0, sizeof(c));
      auto stored = encode_property_value(field.value);
      if (!stored.ok()) return make_err(fmt::format("encode vector embedding field: {}", stored.error().to_string()));
      auto json = property_value_to_json(field.value);
      if (!json.ok()) return make_err(fmt::format("render vector embedding field as JSON: {}", json.error().to_string()));
      auto text = property_value_to_json_text(field.value);
      if (!text.ok()) return make_err(fmt::format("render vector embedding field: {}", text.error().to_string()));
      const SqliteValue& sv = stored.value();
      t.stored = sv.bytes;
      t.json = std::move(json).value();
      t.text = std::move(text).value();
      // The flag tells an empty name from none: an empty one gives has_name 1 with a null pointer.
      if (field.name) {
        c.has_name = 1;
        c.name = bytes_or_null(*field.name);
        c.name_len = field.name->size();
      }
      // Unlike the storage class, this is the enum's own number, so the order of the property
      // kinds is part of what the host sees.
      c.value_kind = static_cast<uint32_t>(field.value.kind());
      c.storage_class = storage_class_code(sv.kind);
      // The value holds one alternative, so at most one of these three lines applies; for other
      // kinds both numbers stay zero from the memset.
      if (const auto* b = std::get_if<bool>(&field.value.v)) c.int_value = *b ? 1 : 0;
      if (const auto* i = std::get_if<int64_t>(&field.value.v)) c.int_value = *i;
      if (const auto* d = std::get_if<double>(&field.value.v)) c.float_value = *d;
      if (sv.kind == SqliteKind::Text || sv.kind == SqliteKind::Blob) {
        c.stored = bytes_or_null(t.stored);
        c.stored_len = t.stored.size();
      }
      c.json = bytes_or_null(t.json);
      c.json_len = t.json.size();
      c.text = bytes_or_null(t.text);
      c.text_len = t.text.size();
      ++f;
    }
  }

  std::vector<DalqEmbedderRequest> requests(inputs.size());
  // The second pass walks the inputs in the same order as the first, so f is each input's offset
  // into the flat array. With 2, 0 and 3 fields the offsets are 0, 2 and 2, and the middle request
  // gets a null pointer.
  f = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const VectorEmbeddingInput& in = inputs[i];
    DalqEmbedderRequest& r = requests[i];
    std::memset(&r, 0, sizeof(r));
    r.index_name = bytes_or_null(in.index_name);
    r.index_name_len = in.index_name.size();
    r.dims = in.dimensions;
    r.purpose = in.purpose;
    r.entity_kind = in.entity_kind;
    r.has_entity_id = in.entity_id ? 1 : 0;
    r.entity_id = in.entity_id.value_or(0);
    r.fields = in.fields.empty() ? nullptr : fields.data() + f;
    r.field_count = in.fields.size();
    f += in.fields.size();
  }

  EmbeddingBatch out;
  out.dimensions = dims;
  // With 3 inputs of 4 dimensions this is 12 floats, and the last input's vector starts at index
  // 8.
  out.values.assign(inputs.size() * dims, 0.0f);
  constexpr size_t kErrCap = 4096;
  std::vector<char> err(kErrCap, 0);
  int rc = 0;
  // The records point into locals of this function, so the host may read them only during the
  // call. An exception is turned into an error here and its partial output dropped.
  try {
    rc = entry.callback(entry.user_data, requests.data(), requests.size(), dims, out.values.data(), err.data(),
                        kErrCap);
  } catch (const std::exception& e) {
    return make_err(fmt::format("vector embedder callback threw: {}", e.what()));
  } catch (...) {
    return make_err(std::string("vector embedder callback threw"));
  }
  if (rc == 0) return out;
  // The scan is bounded because a host may fill all 4096 bytes without a terminator.
  const size_t len = strnlen(err.data(), kErrCap);
  // A message of nothing but white space counts as none and falls through to the status code.
  std::string message = trim_white(utf8_repaired(std::string_view(err.data(), len)));
  if (!message.empty()) return make_err(std::move(message));
  // A code without a known name is reported as its number.
  const char* name = status_code_name(rc);
  return make_err(fmt::format("vector embedder callback returned {}", name ? std::string(name) : std::to_string(rc)));
}

}  // namespace dalq
