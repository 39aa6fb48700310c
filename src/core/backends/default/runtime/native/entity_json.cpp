#include "core/backends/default/runtime/native/entity_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/statement_pool.h"
#include "types/json_writer.h"
#include "types/render.h"
#include "types/sqlite_value.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

std::string encoding_failed(std::string_view why) { return fmt::format("native varlen JSON encoding failed: {}", why); }

// The statement prepared on first use (or taken from the pool), reset and
// cleared for another use.
Result<sqlite3_stmt*, std::string> ready(sqlite3* db, SqliteStatement& slot, const char* sql,
                                         StatementPool* pool = nullptr) {
  if (!slot) {
    if (pool) slot = pool->take_fixed(sql);
    if (slot) return slot.get();
    auto st = prepare_statement_sql(db, sql);
    if (!st.ok()) return make_err(std::move(st).error());
    slot = std::move(st).value();
  } else {
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
  }
  return slot.get();
}

// Per node one probe of the node row with its properties beside it (no
// sort: members are put in key order here), and per label group, which
// nodes share, its label texts once per run.
// Property names are read by key id, once per run (key_name).
constexpr const char* kNode =
    "SELECT n.label_group_id, p.key_id, p.value\n           FROM node n\n           LEFT JOIN node_property p ON "
    "p.node_id = n.id\n          WHERE n.id = ?1";

constexpr const char* kKeyName = "SELECT name FROM key_dict WHERE id = ?1";

constexpr const char* kGroupLabelNames =
    "SELECT lt.type\n           FROM label_group_member lgm\n           JOIN label_type lt ON lt.id = "
    "lgm.type_id\n          WHERE lgm.group_id = ?1";

constexpr const char* kRelationship =
    "SELECT e.from_node, e.to_node, et.type, p.key_id, p.value\n           FROM edge e\n           JOIN edge_type et "
    "ON et.id = e.type_id\n           LEFT JOIN edge_property p ON p.edge_id = e.id\n          WHERE e.id = ?1";

std::string properties_sql(std::string_view table, std::string_view id_column) {
  return fmt::format(
      "SELECT kd.name, p.value\n           FROM {0} p\n           JOIN key_dict kd ON kd.id = p.key_id\n          "
      "WHERE p.{1} = ?1\n          ORDER BY kd.name",
      table, id_column);
}

std::string_view column_view(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string_view();
}

// Steps a statement to its end, handing each row to `on_row` (a failure of
// which ends the loop); the statement is reset whatever happens, and a
// failed step gives SQLite's message.
template <class OnRow>
Status<std::string> each_row(sqlite3* db, sqlite3_stmt* st, OnRow&& on_row) {
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string message = sqlite_errmsg(db);
      sqlite3_reset(st);
      return make_err(std::move(message));
    }
    if (auto done = on_row(); !done.ok()) {
      sqlite3_reset(st);
      return done;
    }
  }
  sqlite3_reset(st);
  return Unit{};
}

// Compact text; a name or text that is no valid UTF-8 is written with
// replacement characters rather than failing the rendering.
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Valid UTF-8 without control characters: the JSON library would write it
// between quotes with only '"' and '\\' escaped, as append_json_string does.
bool plain_text(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return is_valid_utf8(s);
}

// Printable ASCII without '"' or '\\': a JSON string of the bytes as they are.
// Checked eight bytes at a time, since most stored texts are such and a
// returned entity's texts are its bulk.
bool bare_ascii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // A byte of `v` is zero: its high bit set in the result (no false hits
  // below the first zero byte, which is all that is asked here).
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const auto word_ok = [&](uint64_t w) {
    const bool high = (w & kHigh) != 0;
    const bool control = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;  // a byte below 0x20
    return !high && !control && !has_zero(w ^ ('"' * kOnes)) && !has_zero(w ^ ('\\' * kOnes));
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!word_ok(w)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A name or label as a JSON string, written as the JSON library writes it.
void append_name(std::string& out, std::string_view s) {
  if (plain_text(s)) append_json_string(out, s);
  else out += compact(nlohmann::json(std::string(s)));
}

// A stored cell as the cell renderer writes it, the text the SQL roads put
// into an entity's properties unparsed (dalq_trusted_json), so that a value
// reads the same whichever road wrote its entity. Nulls, integers and plain
// texts are written directly, as the renderer would write them.
Status<std::string> append_value(std::string& out, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: out += "null"; return Unit{};
    case SqliteKind::Integer: append_decimal(out, v.i); return Unit{};
    case SqliteKind::Text:
      if (bare_ascii(v.view())) {
        out += '"';
        out += v.view();
        out += '"';
        return Unit{};
      }
      if (plain_text(v.view())) {
        append_json_string(out, v.view());
        return Unit{};
      }
      // The SQL roads refuse a text that is no UTF-8 (value_json_text).
      if (!is_valid_utf8(v.span()))
        return make_err(encoding_failed(RenderError::from(PropertyCodecError::invalid_utf8()).to_string()));
      break;
    default: break;
  }
  const size_t at = out.size();
  if (auto appended = append_cell_json(out, v); !appended.ok()) {
    out.resize(at);
    return make_err(encoding_failed(appended.error().to_string()));
  }
  return Unit{};
}

// A property key's name and its JSON text, read once per run; none for an
// id the dictionary does not hold.
Result<const EntityJsonCache::KeyName*, std::string> key_name(EntityJsonCache& cache, sqlite3* db, int64_t key) {
  if (auto it = cache.key_names.find(key); it != cache.key_names.end()) return &it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.key_name_query, kKeyName, cache.pool.get()));
  sqlite3_bind_int64(st, 1, key);
  EntityJsonCache::KeyName name;
  DALQ_TRY(each_row(db, st, [&]() -> Status<std::string> {
    name.known = true;
    name.raw = column_view(st, 0);
    append_name(name.json, name.raw);
    return Unit{};
  }));
  return &cache.key_names.emplace(key, std::move(name)).first->second;
}

// Collects the members of one properties object (key id in column `at`,
// value in `at` + 1; a row without a key holds none) into the cache's
// scratch.
Status<std::string> add_member(EntityJsonCache& cache, sqlite3* db, sqlite3_stmt* st, int at) {
  if (sqlite3_column_type(st, at) == SQLITE_NULL) return Unit{};
  const EntityJsonCache::KeyName* name = DALQ_TRY(key_name(cache, db, sqlite3_column_int64(st, at)));
  if (!name->known) return Unit{};
  EntityJsonCache::Member m;
  m.raw_at = cache.scratch.size();
  cache.scratch.append(name->raw);
  m.name_at = cache.scratch.size();
  cache.scratch.append(name->json);
  m.value_at = cache.scratch.size();
  DALQ_TRY(append_value(cache.scratch, SqliteValueRef::from_column(st, at + 1)));
  m.end = cache.scratch.size();
  cache.members.push_back(m);
  return Unit{};
}

// The properties object of the collected members, in key-name order
// (bytewise, as the names compare).
void append_members(std::string& out, EntityJsonCache& cache) {
  const std::string& s = cache.scratch;
  const auto name = [&s](const EntityJsonCache::Member& m) {
    return std::string_view(s).substr(m.raw_at, m.name_at - m.raw_at);
  };
  std::sort(cache.members.begin(), cache.members.end(),
            [&](const EntityJsonCache::Member& a, const EntityJsonCache::Member& b) { return name(a) < name(b); });
  out += '{';
  for (size_t i = 0; i < cache.members.size(); ++i) {
    const EntityJsonCache::Member& m = cache.members[i];
    if (i > 0) out += ',';
    out.append(s, m.name_at, m.value_at - m.name_at);
    out += ':';
    out.append(s, m.value_at, m.end - m.value_at);
  }
  out += '}';
}

void start_members(EntityJsonCache& cache) {
  cache.scratch.clear();
  cache.members.clear();
}

// The "labels" array of a label group: its label texts in text order.
Result<const std::string*, std::string> group_labels(EntityJsonCache& cache, sqlite3* db, int64_t group) {
  if (auto it = cache.group_labels.find(group); it != cache.group_labels.end()) return &it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.group_labels_query, kGroupLabelNames, cache.pool.get()));
  sqlite3_bind_int64(st, 1, group);
  std::vector<std::string> labels;
  DALQ_TRY(each_row(db, st, [&]() -> Status<std::string> {
    labels.push_back(column_text(st, 0));
    return Unit{};
  }));
  std::sort(labels.begin(), labels.end());
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    append_name(out, labels[i]);
  }
  out += ']';
  return &cache.group_labels.emplace(group, std::move(out)).first->second;
}

Result<nlohmann::json, std::string> properties_of(sqlite3* db, SqliteStatement& query, const std::string& sql,
                                                  int64_t id) {
  sqlite3_stmt* st = DALQ_TRY(ready(db, query, sql.c_str()));
  sqlite3_bind_int64(st, 1, id);
  nlohmann::json props = nlohmann::json::object();
  DALQ_TRY(each_row(db, st, [&]() -> Status<std::string> {
    std::string name = column_text(st, 0);
    auto text = render_cell_json(SqliteValueRef::from_column(st, 1));
    if (!text.ok()) return make_err(encoding_failed(text.error().to_string()));
    nlohmann::json value = nlohmann::json::parse(text.value(), nullptr, false);
    if (value.is_discarded()) return make_err(encoding_failed("invalid JSON text of a property value"));
    props[name] = std::move(value);
    return Unit{};
  }));
  return props;
}

}  // namespace

EntityJsonCache::~EntityJsonCache() {
  if (!pool) return;
  if (node_query) pool->give_back_fixed(kNode, std::move(node_query));
  if (group_labels_query) pool->give_back_fixed(kGroupLabelNames, std::move(group_labels_query));
  if (relationship_query) pool->give_back_fixed(kRelationship, std::move(relationship_query));
  if (key_name_query) pool->give_back_fixed(kKeyName, std::move(key_name_query));
}

Result<nlohmann::json, std::string> render_properties_json(sqlite3* db, SqliteStatement& query,
                                                           std::string_view table, std::string_view id_column,
                                                           int64_t id) {
  return properties_of(db, query, properties_sql(table, id_column), id);
}

// The members of both objects are written in key order: "__dalq$type"
// (marked form only), then "elementId", "identity", "labels", "properties"
// for a node and "elementId", "end", "identity", "properties", "start",
// "type" for a relationship.
Status<std::string> append_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id, bool marked,
                                     std::string& out) {
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.node_query, kNode, cache.pool.get()));
  sqlite3_bind_int64(st, 1, id);
  start_members(cache);
  std::optional<int64_t> group;
  DALQ_TRY(each_row(db, st, [&] {
    if (!group) group = sqlite3_column_int64(st, 0);
    return add_member(cache, db, st, 1);
  }));
  // A node without a row has no labels and no properties.
  const std::string* labels = nullptr;
  if (group) labels = DALQ_TRY(group_labels(cache, db, *group));
  out += marked ? "{\"__dalq$type\":\"node\",\"elementId\":\"" : "{\"elementId\":\"";
  append_decimal(out, id);
  out += "\",\"identity\":";
  append_decimal(out, id);
  out += ",\"labels\":";
  out += labels ? std::string_view(*labels) : std::string_view("[]");
  out += ",\"properties\":";
  append_members(out, cache);
  out += '}';
  return Unit{};
}

Result<bool, std::string> append_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id, bool marked,
                                                   std::string& out) {
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.relationship_query, kRelationship, cache.pool.get()));
  sqlite3_bind_int64(st, 1, id);
  start_members(cache);
  bool found = false;
  int64_t from = 0, to = 0;
  std::string& type = cache.type_scratch;
  DALQ_TRY(each_row(db, st, [&] {
    if (!found) {
      found = true;
      from = sqlite3_column_int64(st, 0);
      to = sqlite3_column_int64(st, 1);
      type.clear();
      append_name(type, column_view(st, 2));
    }
    return add_member(cache, db, st, 3);
  }));
  if (!found) return false;
  out += marked ? "{\"__dalq$type\":\"relationship\",\"elementId\":\"" : "{\"elementId\":\"";
  append_decimal(out, id);
  out += "\",\"end\":";
  append_decimal(out, to);
  out += ",\"identity\":";
  append_decimal(out, id);
  out += ",\"properties\":";
  append_members(out, cache);
  out += ",\"start\":";
  append_decimal(out, from);
  out += ",\"type\":";
  out += type;
  out += '}';
  return true;
}

Result<const std::string*, std::string> render_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                         bool marked) {
  auto& done = marked ? cache.nodes_marked : cache.nodes;
  if (auto it = done.find(id); it != done.end()) return &it->second;
  std::string out;
  DALQ_TRY(append_node_json(cache, db, id, marked, out));
  return &done.emplace(id, std::move(out)).first->second;
}

Result<const std::string*, std::string> render_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                                 bool marked) {
  auto& done = marked ? cache.relationships_marked : cache.relationships;
  if (auto it = done.find(id); it != done.end()) return &it->second;
  std::string out;
  // The walk found the relationship: its row (or its type's) went away.
  if (!DALQ_TRY(append_relationship_json(cache, db, id, marked, out)))
    return make_err(fmt::format("relationship {} vanished while the read ran (its row or its type is missing)", id));
  return &done.emplace(id, std::move(out)).first->second;
}

Result<std::string, std::string> tagged_json_blob(uint8_t tag, std::string_view json_text) {
  if (!nlohmann::json::accept(json_text)) return make_err(encoding_failed("invalid JSON text"));
  std::string out;
  out.reserve(json_text.size() + 1);
  out.push_back(static_cast<char>(tag));
  out.append(json_text);
  return out;
}

}  // namespace dalq
