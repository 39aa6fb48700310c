/*
 * Turns property cells read from SQLite into float vectors, and keeps embedder results in a row
 * cache that is checked by source hash. A stored index either decodes a cell straight to floats or
 * goes through the reader's document and then picks its one property. An embedder-backed index
 * builds the document, hashes it and looks the hash up, so a row with another hash is a miss.
 * Decoders append to a buffer the caller shares between entities and cut it back to its old length
 * on failure, which keeps it in step with the caller's keys. The reader holds one prepared
 * statement per query, bound to one connection and one definition that must both outlive it.
 */
#include "core/backends/default/index/vector/vector_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "core/backends/default/index/vector/vector_def.h"
#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/render.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

// The upsert in store_cached spells these two values out in its SQL, so they must change together.
// A cached row carrying any other value is treated as a miss.
constexpr const char* kEncoding = "f32_le_v1";
constexpr const char* kCompression = "none";

// The statement in the slot, prepared on first use and reset for the next.
Result<sqlite3_stmt*, std::string> ready(sqlite3* db, SqliteStatement& slot, const char* sql) {
  // The slot keeps the first SQL it is given: a later call with different text would still get the
  // old statement, so each slot must serve one query for the reader's whole life.
  if (!slot) slot = DALQ_TRY(prepare_statement_sql(db, sql));
  // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing the
  // bindings also drops pointers to text that the previous caller may have freed.
  sqlite3_reset(slot.get());
  sqlite3_clear_bindings(slot.get());
  return slot.get();
}

// SQLite keeps only the pointer here, so the text must stay alive and unchanged until the
// statement has been stepped.
Status<std::string> bind_static_text(sqlite3* db, sqlite3_stmt* st, int i, std::string_view t) {
  if (sqlite3_bind_text(st, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC) != SQLITE_OK)
    return make_err(sqlite_errmsg(db));
  return Unit{};
}

// A float as a message shows it.
std::string dims_message(const VectorIndexDef& def, const SourceLabel& label, size_t got) {
  return fmt::format("vector index '{}' received {} dimensions for {} but the index expects {}", def.index_name, got,
                     label.str(), def.dimensions);
}

std::string non_finite_message(const VectorIndexDef& def, const SourceLabel& label, size_t at, float v) {
  return fmt::format("vector index '{}' received a non-finite value at dimension {} for {}: {}", def.index_name, at,
                     label.str(), vector_float_text(v));
}

// Each field is closed with a 0xFF byte, which valid UTF-8 does not contain. Without it the fields
// "ab", "c" and "a", "bc" would feed the same bytes and hash alike.
uint64_t fnv_feed(uint64_t h, std::string_view bytes) {
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return (h ^ 0xFFu) * 0x100000001b3ull;
}

// The default stands for 0x12: the one caller has already refused unknown type codes.
const char* coord_name(uint8_t type) {
  switch (type) {
    case 0x01: return "i8";
    case 0x02: return "i16";
    case 0x03: return "i32";
    case 0x04: return "i64";
    case 0x11: return "f32";
    default: return "f64";
  }
}

// Room for one more vector in a buffer that collects a whole index: grown
// geometrically, as an exact reserve per vector would copy the buffer for
// every vector (quadratic in the index size).
void reserve_more(std::vector<float>& out, size_t needed) {
  // With capacity 1000 and 1100 needed, this reserves 2000, so the following vectors fit without
  // another copy.
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
}

}  // namespace

// The table is indexed by the enum's numeric value, so its order must follow ValueKind and a new
// kind needs its name at the same position. The names also feed the source hash: renaming one
// makes cached embeddings of documents with that kind miss.
std::string_view vector_value_kind_name(ValueKind kind) {
  static constexpr std::string_view kNames[] = {
      "null",           "bool",     "integer",  "float", "string",    "date",     "local_time", "zoned_time",
      "local_datetime", "zoned_datetime", "duration", "point", "geometry", "geography", "list", "vector", "bytes"};
  return kNames[static_cast<size_t>(kind)];
}

std::string SourceLabel::str() const {
  return kind ? fmt::format("{} {}", entity_kind_word(*kind), id) : std::string("query");
}

// The hash depends on the order of the document, so reordering the properties a definition lists
// changes it even when no value has changed.
Result<std::string, std::string> vector_source_hash(const VectorIndexDef& def, const SourceDocument& doc) {
  uint64_t h = 0xcbf29ce484222325ull;
  // An absent embedder or fingerprint is fed as empty text but still closed by its separator, so
  // the later fields keep their place.
  h = fnv_feed(h, def.embedder.value_or(""));
  h = fnv_feed(h, def.embedder_fingerprint.value_or(""));
  for (const auto& [name, value] : doc) {
    h = fnv_feed(h, name);
    // The kind goes in ahead of the JSON so that values of different kinds that render to the same
    // JSON still hash apart.
    h = fnv_feed(h, vector_value_kind_name(value.kind()));
    auto json = property_value_to_json(value);
    if (!json.ok()) return make_err(fmt::format("render vector source property value: {}", json.error().to_string()));
    h = fnv_feed(h, json.value());
  }
  // Zero padding keeps the text at 16 digits, and it is compared as text with the cached row's
  // hash.
  return fmt::format("{:016x}", h);
}

Result<PropertyValue, std::string> decode_vector_source_value(const SqliteValueRef& cell) {
  // Text is checked before decoding, so a bad byte sequence is reported as such rather than
  // reaching the hash or the embedder.
  if (cell.kind == SqliteKind::Text && !is_valid_utf8(cell.span()))
    return make_err(std::string("decode vector source text as UTF-8: invalid utf-8 sequence"));
  auto v = decode_property_value(cell);
  if (!v.ok()) return make_err(fmt::format("decode vector source property value: {}", v.error().to_string()));
  return std::move(v).value();
}

Status<std::string> check_vector_dims_finite(const VectorIndexDef& def, const SourceLabel& label, const float* v,
                                             size_t n) {
  // The length is compared before any value is looked at, so a vector of the wrong size is
  // reported as that even when it also holds a NaN.
  if (n != static_cast<size_t>(def.dimensions)) return make_err(dims_message(def, label, n));
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return make_err(non_finite_message(def, label, i, v[i]));
  return Unit{};
}

Status<std::string> numeric_value_to_vector(const VectorIndexDef& def, const SourceLabel& label,
                                            const PropertyValue& value, std::vector<float>& out) {
  // Everything from here on belongs to this value; every failure after an append cuts the buffer
  // back to this length.
  const size_t start = out.size();
  if (const auto* list = std::get_if<PropertyList>(&value.v)) {
    ListCursor c = list_value_iter(*list);
    size_t at = 0;
    while (auto e = list_value_next(c)) {
      // Integers lose precision beyond float's 24 significant bits: 16777217 is stored as
      // 16777216. decode_vector_source also goes through double, so both paths give the same
      // floats.
      if (e->kind == ValueKind::Integer) out.push_back(static_cast<float>(static_cast<double>(e->i)));
      else if (e->kind == ValueKind::Float) out.push_back(static_cast<float>(e->f));
      else {
        // For the list 1, "a", 3 this drops the 1 already appended and reports a string at
        // dimension 1, counting from zero.
        out.resize(start);
        return make_err(fmt::format("vector index '{}' requires numeric list values for {}; found {} at dimension {}",
                                    def.index_name, label.str(), vector_value_kind_name(e->kind), at));
      }
      ++at;
    }
  } else if (const auto* vec = std::get_if<VectorValue>(&value.v)) {
    VectorCursor c = vector_value_iter(*vec);
    while (auto x = vector_value_next(c)) {
      // A coordinate carries its value in f for the two float types and in i for the integer
      // types.
      const bool is_float = x->type == VectorCoordType::F32 || x->type == VectorCoordType::F64;
      out.push_back(static_cast<float>(is_float ? x->f : static_cast<double>(x->i)));
    }
  } else {
    return make_err(fmt::format("vector index '{}' requires a numeric list or vector for {}; found {}", def.index_name,
                                label.str(), vector_value_kind_name(value.kind())));
  }
  // The check runs on the narrowed floats, so a double too large for a float, such as 1e300, is
  // refused here as infinite.
  const Status<std::string> checked = check_vector_dims_finite(def, label, out.data() + start, out.size() - start);
  if (!checked.ok()) out.resize(start);
  return checked;
}

// Packed vectors and typed number lists are read directly from the cell's bytes; any other cell is
// decoded to a PropertyValue and handed to numeric_value_to_vector. The direct paths check count
// and byte length before reading any element, so the loops stay inside the cell.
Status<std::string> decode_vector_source(const VectorIndexDef& def, const SourceLabel& label, const SqliteValueRef& cell,
                                         std::vector<float>& out) {
  const size_t start = out.size();
  const size_t dims = static_cast<size_t>(def.dimensions);
  const auto fail = [&](std::string message) -> Status<std::string> {
    out.resize(start);
    return make_err(std::move(message));
  };
  // The finite check comes after the narrowing to float, since a finite double may overflow to
  // infinity there.
  const auto push_checked = [&](double d, size_t at) -> bool {
    const float f = static_cast<float>(d);
    if (!std::isfinite(f)) return false;
    out.push_back(f);
    (void)at;
    return true;
  };
  if (cell.kind == SqliteKind::Blob && cell.size > 0 && cell.data[0] == tag::kVector) {
    // The header is four bytes: the tag, the coordinate type and a 16-bit little-endian count.
    if (cell.size < 4) return fail("decode vector source value: truncated header");
    const uint8_t type = cell.data[1];
    size_t width = 0;
    switch (type) {
      case 0x01: width = 1; break;
      case 0x02: width = 2; break;
      case 0x03: width = 4; break;
      case 0x04: width = 8; break;
      case 0x11: width = 4; break;
      case 0x12: width = 8; break;
      default:
        return fail(fmt::format("decode vector source value: unknown vector coordinate type 0x{:02x}", type));
    }
    const size_t count = get_u16_le(cell.data + 2);
    // Comparing the count first gives a wrongly sized vector the dimensions message instead of a
    // payload error.
    if (count != dims) return fail(dims_message(def, label, count));
    // The subtraction cannot wrap, as at least four bytes are present. Three f32 coordinates need
    // exactly 12 bytes after the header, 16 in all; both shorter and longer cells are refused.
    if (cell.size - 4 != count * width)
      return fail(fmt::format("decode vector source value: invalid {} payload length", coord_name(type)));
    reserve_more(out, start + count);
    const uint8_t* p = cell.data + 4;
    for (size_t i = 0; i < count; ++i, p += width) {
      double d = 0;
      switch (type) {
        case 0x01: d = static_cast<int8_t>(p[0]); break;
        // The unsigned read is cast to the signed type of the same width before widening, so the
        // bytes FF FF give -1 and not 65535.
        case 0x02: d = static_cast<int16_t>(get_u16_le(p)); break;
        case 0x03: d = static_cast<int32_t>(get_u32_le(p)); break;
        case 0x04: d = static_cast<double>(static_cast<int64_t>(get_u64_le(p))); break;
        case 0x11: {
          float f;
          // The payload may start at an address not aligned for a float, so it is copied rather
          // than dereferenced. The copy takes the bytes in host order and so relies on a
          // little-endian machine.
          std::memcpy(&f, p, 4);
          d = f;
          break;
        }
        default: d = get_f64_le(p); break;
      }
      if (!push_checked(d, i)) return fail(non_finite_message(def, label, i, static_cast<float>(d)));
    }
    return Unit{};
  }
  if (cell.kind == SqliteKind::Blob && cell.size > 0 &&
      (cell.data[0] == tag::kInt64List || cell.data[0] == tag::kFloat64List)) {
    // The header is nine bytes: the tag, a 32-bit element count and a 32-bit null count.
    if (cell.size < 9) return fail("decode vector source list: truncated header");
    const bool ints = cell.data[0] == tag::kInt64List;
    const size_t count = get_u32_le(cell.data + 1);
    const size_t nulls = get_u32_le(cell.data + 5);
    if (count != dims) return fail(dims_message(def, label, count));
    if (nulls > count) return fail("decode vector source list: invalid null count");
    // The bitmap is present only when the list has nulls. Ten elements with a null take 9 + 2 + 80
    // = 91 bytes; without nulls they take 89.
    const size_t bitmap = nulls != 0 ? (count + 7) / 8 : 0;
    const size_t need = 9 + bitmap + 8 * count;
    if (cell.size < need) return fail("decode vector source list: truncated payload");
    if (cell.size > need) return fail("decode vector source list: trailing bytes after payload");
    const uint8_t* bits = cell.data + 9;
    const uint8_t* p = cell.data + 9 + bitmap;
    reserve_more(out, start + count);
    for (size_t i = 0; i < count; ++i, p += 8) {
      // A set bit means the element is present, lowest bit first: element 10 is bit 2 of the
      // second byte. A clear bit is a null, which no vector may hold.
      if (bitmap != 0 && !(bits[i / 8] & (1u << (i % 8))))
        return fail(fmt::format("vector index '{}' requires numeric list values for {}; found null at dimension {}",
                                def.index_name, label.str(), i));
      const double d = ints ? static_cast<double>(static_cast<int64_t>(get_u64_le(p))) : get_f64_le(p);
      if (!push_checked(d, i)) return fail(non_finite_message(def, label, i, static_cast<float>(d)));
    }
    return Unit{};
  }
  auto value = decode_property_value(cell);
  if (!value.ok()) {
    // This only selects the message's prefix; both kinds of failure end the same way.
    const bool json_list = cell.kind == SqliteKind::Blob && cell.size > 0 &&
                           (cell.data[0] == tag::kGenericList || cell.data[0] == tag::kStringList);
    return fail((json_list ? "decode vector source JSON list: " : "decode vector source value: ") +
                value.error().to_string());
  }
  // No rollback is needed here: nothing has been appended yet, and the callee restores the buffer
  // itself.
  return numeric_value_to_vector(def, label, value.value(), out);
}

Status<std::string> stored_vector_of_entity(const VectorIndexDef& def, const SourceDocument& doc, int64_t id,
                                            std::vector<float>& out) {
  const std::string key = DALQ_TRY(stored_vector_key_id(def));
  const SourceLabel label(def.entity_kind, id);
  // The document must hold exactly the one source property. The comparison guards against a
  // document made for another definition, whose first value would otherwise be taken as the
  // vector.
  if (doc.size() != 1 || doc.front().first != key)
    return make_err(fmt::format("vector index '{}' expected vector source property '{}' for {}", def.index_name, key,
                                label.str()));
  return numeric_value_to_vector(def, label, doc.front().second, out);
}

// The bytes are copied as they lie, without checking count or finiteness: the count is compared by
// cached_embedding_from_row, and the embedder drain checks the values it takes from the cache.
Result<std::vector<float>, std::string> decode_f32_le_blob(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return make_err(std::string("cached vector blob length is not divisible by 4"));
  std::vector<float> out(bytes.size() / 4);
  // An empty vector's data pointer may be null, which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Result<std::optional<std::vector<float>>, std::string> cached_embedding_from_row(const VectorIndexDef& def,
                                                                                 std::string_view hash,
                                                                                 const SqliteValueRef& row_hash,
                                                                                 const SqliteValueRef& blob,
                                                                                 const SqliteValueRef& encoding,
                                                                                 const SqliteValueRef& compression) {
  using Out = std::optional<std::vector<float>>;
  // An entity without a cached row arrives from the drain's left join with a null hash, so the
  // kind test makes it a miss. Testing the hash first also means that a stale row is never
  // decoded, and its blob cannot raise an error.
  if (row_hash.kind != SqliteKind::Text || row_hash.view() != hash) return Out{};
  if (encoding.kind != SqliteKind::Text || encoding.view() != kEncoding) return Out{};
  if (compression.kind != SqliteKind::Text || compression.view() != kCompression) return Out{};
  if (blob.kind != SqliteKind::Blob && blob.kind != SqliteKind::Text) return Out{};
  std::vector<float> v = DALQ_TRY(decode_f32_le_blob(blob.span()));
  // Whole floats in the wrong number count as a miss, unlike a blob cut within a float, which is
  // an error.
  if (v.size() != static_cast<size_t>(def.dimensions)) return Out{};
  return Out{std::move(v)};
}

// ---- the reader -----------------------------------------------------------

Result<std::optional<SourceDocument>, std::string> VectorSourceReader::document(int64_t id) {
  using Out = std::optional<SourceDocument>;
  // The two branches filter the entity and choose its property query; the rest of the method is
  // common to both, which works because each query takes the entity id as its first parameter and
  // returns name and value.
  sqlite3_stmt* props = nullptr;
  if (def_.entity_kind == EntityKind::Relationship) {
    sqlite3_stmt* t = DALQ_TRY(ready(
        db_, type_, "SELECT et.type FROM edge AS e JOIN edge_type AS et ON et.id = e.type_id WHERE e.id = ?1"));
    sqlite3_bind_int64(t, 1, id);
    const int rc = sqlite3_step(t);
    if (rc == SQLITE_DONE) return Out{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
    if (!def_.labels.empty()) {
      // The view points into memory SQLite owns until the statement is stepped or reset, so the
      // comparison has to finish before then.
      const std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(t, 0)),
                                  static_cast<size_t>(sqlite3_column_bytes(t, 0)));
      bool found = false;
      for (const std::string& l : def_.labels) found = found || l == type;
      if (!found) return Out{};
    }
    props = DALQ_TRY(ready(db_, properties_,
                           "SELECT kd.name, ep.value FROM edge_property AS ep JOIN key_dict AS kd ON kd.id = "
                           "ep.key_id WHERE ep.edge_id = ?1 ORDER BY kd.name"));
  } else {
    // An aggregate without GROUP BY yields one row even for a node that does not exist, so a
    // missing node shows up as an empty label list. It then fails the label filter or, without
    // one, ends as an empty document below.
    sqlite3_stmt* l = DALQ_TRY(ready(
        db_, labels_,
        "SELECT COALESCE(json_group_array(type), '[]') FROM (SELECT lt.type AS type FROM node AS n JOIN "
        "label_group_member AS lgm ON lgm.group_id = n.label_group_id JOIN label_type AS lt ON lt.id = lgm.type_id "
        "WHERE n.id = ?1 ORDER BY lgm.ordinal)"));
    sqlite3_bind_int64(l, 1, id);
    const int rc = sqlite3_step(l);
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
    if (!def_.labels.empty()) {
      auto labels = parse_json_string_array(column_text(l, 0));
      if (!labels.ok()) return make_err("node labels_json: " + labels.error());
      // One label in common is enough; the node need not carry all the labels of the definition.
      bool found = false;
      for (const std::string& have : labels.value())
        for (const std::string& want : def_.labels) found = found || have == want;
      if (!found) return Out{};
    }
    // This shares its slot with the relationship query above. That holds because a reader serves
    // one definition, whose entity kind decides the branch each time.
    props = DALQ_TRY(ready(db_, properties_,
                           "SELECT kd.name, np.value FROM node_property AS np JOIN key_dict AS kd ON kd.id = "
                           "np.key_id WHERE np.node_id = ?1 ORDER BY kd.name"));
  }
  sqlite3_bind_int64(props, 1, id);
  // A lone "*" needs no lookup by name, so rows go straight into the document in the query's name
  // order.
  const bool all = def_.properties.size() == 1 && def_.properties.front() == "*";
  std::map<std::string, PropertyValue> found;
  SourceDocument doc;
  for (;;) {
    const int rc = sqlite3_step(props);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
    std::string name = column_text(props, 0);
    // Every property is decoded, including those the definition does not list, so an undecodable
    // one fails the whole document.
    PropertyValue value = DALQ_TRY(decode_vector_source_value(SqliteValueRef::from_column(props, 1)));
    if (all) doc.emplace_back(std::move(name), std::move(value));
    else found.emplace(std::move(name), std::move(value));
  }
  if (!all) {
    // A "*" listed beside other names still means every property, in the map's name order.
    bool star = false;
    for (const std::string& p : def_.properties) star = star || p == "*";
    if (star) {
      for (auto& [name, value] : found) doc.emplace_back(name, std::move(value));
    } else {
      // The definition's order decides the document's order, and properties the entity lacks are
      // left out. With title and body listed, an entity holding age and body gives a document of
      // body alone.
      for (const std::string& p : def_.properties) {
        auto it = found.find(p);
        // The value is copied, not moved, so a name listed twice gets its value both times.
        if (it != found.end()) doc.emplace_back(p, it->second);
      }
    }
  }
  // An entity with none of the wanted properties is reported like a missing one, so the drains add
  // no vector for it.
  if (doc.empty()) return Out{};
  return Out{std::move(doc)};
}

Result<std::optional<std::vector<float>>, std::string> VectorSourceReader::lookup_cached(int64_t id,
                                                                                         std::string_view hash) {
  using Out = std::optional<std::vector<float>>;
  if (def_.cache_policy == "none") return Out{};
  // The row is found by index, kind and id alone; the hash is compared afterwards, so an entity
  // whose source has changed finds its old row and counts as a miss.
  sqlite3_stmt* st = DALQ_TRY(ready(db_, cache_get_,
                                    "SELECT source_hash, vector_blob, encoding, compression FROM "
                                    "dalq_vector_embedding_row_cache WHERE index_name = ?1 AND entity_kind = ?2 AND "
                                    "entity_id = ?3"));
  DALQ_TRY(bind_static_text(db_, st, 1, def_.index_name));
  DALQ_TRY(bind_static_text(db_, st, 2, entity_kind_sql_text(def_.entity_kind)));
  sqlite3_bind_int64(st, 3, id);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return Out{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
  return cached_embedding_from_row(def_, hash, SqliteValueRef::from_column(st, 0), SqliteValueRef::from_column(st, 1),
                                   SqliteValueRef::from_column(st, 2), SqliteValueRef::from_column(st, 3));
}

Status<std::string> VectorSourceReader::store_cached(int64_t id, std::string_view hash, const float* v) {
  if (def_.cache_policy == "none") return Unit{};
  // The early returns of DALQ_TRY leave only this lambda, so failures in preparing, binding and
  // stepping all reach the policy test below.
  const auto run = [&]() -> Status<std::string> {
    // There is one row per index, kind and entity: storing a new hash replaces the previous
    // embedding instead of adding a row beside it.
    sqlite3_stmt* st = DALQ_TRY(
        ready(db_, cache_put_,
              "INSERT INTO dalq_vector_embedding_row_cache(index_name, entity_kind, entity_id, source_hash, "
              "vector_blob, encoding, compression) VALUES (?1, ?2, ?3, ?4, ?5, 'f32_le_v1', 'none') "
              "ON CONFLICT(index_name, entity_kind, entity_id) DO UPDATE SET source_hash = excluded.source_hash, "
              "vector_blob = excluded.vector_blob, encoding = excluded.encoding, compression = "
              "excluded.compression"));
    DALQ_TRY(bind_static_text(db_, st, 1, def_.index_name));
    DALQ_TRY(bind_static_text(db_, st, 2, entity_kind_sql_text(def_.entity_kind)));
    sqlite3_bind_int64(st, 3, id);
    DALQ_TRY(bind_static_text(db_, st, 4, hash));
    // Floats are written as they lie in memory: little-endian on every
    // platform this runs on.
    if (sqlite3_bind_blob(st, 5, v, static_cast<int>(def_.dimensions * 4), SQLITE_STATIC) != SQLITE_OK)
      return make_err(sqlite_errmsg(db_));
    // The hash and the floats are bound without a copy, so the caller must keep both alive until
    // this step has finished.
    return step_to_end(db_, st);
  };
  Status<std::string> r = run();
  // Under this policy the caller goes on as if the row had been stored; under the others that
  // reach here the failure is returned.
  if (!r.ok() && def_.cache_policy == "best_effort") return Unit{};
  return r;
}

// Unlike lookup and store, this does not look at the cache policy. The embedder drain calls it for
// a queued entity that no longer has a document; deleting a row that does not exist is no error in
// SQL.
Status<std::string> VectorSourceReader::delete_cached(int64_t id) {
  sqlite3_stmt* st = DALQ_TRY(ready(db_, cache_delete_,
                                    "DELETE FROM dalq_vector_embedding_row_cache WHERE index_name = ?1 AND "
                                    "entity_kind = ?2 AND entity_id = ?3"));
  DALQ_TRY(bind_static_text(db_, st, 1, def_.index_name));
  DALQ_TRY(bind_static_text(db_, st, 2, entity_kind_sql_text(def_.entity_kind)));
  sqlite3_bind_int64(st, 3, id);
  return step_to_end(db_, st);
}

}  // namespace dalq
