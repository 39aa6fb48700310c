/*
 * Brings the cells of a bindings table up to date with the graph tables, where those cells hold
 * rendered nodes, relationships, paths, or lists and maps containing them. The step returned at
 * the end calls run_refresh, which selects the candidate rows, asks a Refresher for each new
 * value, gathers the results as Update records and writes them once the select is finished. The
 * Refresher takes only ids from the old text and renders the entities again through an
 * EntityJsonCache, so an entity met in many cells of one run is read once. Field columns are
 * handled after the value columns, because a field is read from its owner.
 */
#include "core/backends/default/runtime/native/entity_refresh.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/backends/default/runtime/native/entity_json.h"
#include "core/sqlite_handle.h"
#include "types/json_reader.h"
#include "types/runtime_blobs.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace {

using nlohmann::json;

// None is the answer for a value that denotes no entity; run_refresh then treats a field as an
// ordinary value.
enum class Kind : uint8_t { None, Node, Relationship };

struct Entity {
  Kind kind = Kind::None;
  int64_t id = 0;
};

// Drops the leading tag byte. An empty blob is returned as it is, since substr(1) on an empty view
// would throw.
std::string_view payload(std::string_view blob) { return blob.empty() ? blob : blob.substr(1); }

// The id of a reference blob ("12", or "12:" followed by more).
std::optional<int64_t> reference_id(std::string_view blob) {
  std::string_view p = payload(blob);
  // Without a colon find gives npos and the whole payload is kept. A payload "12:5" is cut to "12"
  // and gives 12, while "12x" gives nothing because the number must end where the text ends; a
  // number too large for int64 is refused through ec.
  p = p.substr(0, p.find(':'));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), id);
  if (ec != std::errc() || end != p.data() + p.size() || p.empty()) return std::nullopt;
  return id;
}

// Blobs whose payload may hold a node or relationship: the entity and path
// blobs, and JSON values (lists, maps) that carry a type marker.
constexpr std::string_view kMarker = "\"__dalq$type\":\"";

// A cheap test made before any parsing. For lists and maps it is a byte search, so it finds only
// markers written without spaces around the colon; a hit may still be a temporal value, which walk
// leaves alone.
bool may_hold_entity(std::string_view blob) {
  if (blob.empty()) return false;
  const auto t = static_cast<uint8_t>(blob[0]);
  if (t == tag::kNode || t == tag::kRelationship || t == tag::kPath) return true;
  return (t == tag::kJsonValue || t == tag::kMap) && blob.find(kMarker) != std::string_view::npos;
}

// Serves a single run: the rendered texts are never invalidated, so an instance kept longer would
// hand out old state.
class Refresher {
 public:
  explicit Refresher(sqlite3* db) : db_(db) {}

  // The value with every entity inside it rendered again; nothing when the
  // value holds none (or is no blob).
  Result<std::optional<std::string>, std::string> refresh(std::string_view blob) {
    using Out = std::optional<std::string>;
    if (!may_hold_entity(blob)) return Out{};
    const auto t = static_cast<uint8_t>(blob[0]);
    auto parsed = parse_json_text(payload(blob));
    // A payload that is no JSON is left for its readers to report.
    if (!parsed.ok()) return Out{};
    json& v = *parsed;
    // Only the identity is taken from the old payload. The new text is unmarked because the tag
    // byte, kept in front, already tells the kind.
    if (t == tag::kNode || t == tag::kRelationship) {
      auto id = entity_json_identity(v);
      if (!id) return Out{};
      std::string out(1, static_cast<char>(t));
      if (t == tag::kNode) out += DALQ_TRY(node_text(*id, false));
      else out += DALQ_TRY(relationship_text(*id, false));
      return Out{std::move(out)};
    }
    bool changed = false;
    if (t == tag::kPath) changed = DALQ_TRY(path_elements(v));
    else changed = DALQ_TRY(walk(v));
    if (!changed) return Out{};
    std::string out(1, static_cast<char>(t));
    // Compact output keeps the type markers in the exact spelling that kMarker searches for.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
    return Out{std::move(out)};
  }

  // The node or relationship a value denotes, if it is one.
  Entity entity_of(const SqliteValueRef& v) {
    if (v.kind != SqliteKind::Blob || v.size == 0) return {};
    const std::string_view b = v.view();
    const auto t = static_cast<uint8_t>(b[0]);
    // A reference carries only an id, so it is resolved without parsing JSON.
    if (t == tag::kNodeRef || t == tag::kRelationshipRef) {
      if (auto id = reference_id(b)) return {t == tag::kNodeRef ? Kind::Node : Kind::Relationship, *id};
      return {};
    }
    if (t != tag::kNode && t != tag::kRelationship && t != tag::kJsonValue && t != tag::kMap) return {};
    auto parsed = parse_json_text(payload(b));
    if (!parsed.ok()) return {};
    auto id = entity_json_identity(*parsed);
    if (!id) return {};
    // The tag settles the kind for entity blobs. Under the general JSON tags the object itself
    // must be recognised as typed, so having an identity is not enough.
    if (t == tag::kNode || is_typed_node(*parsed)) return {Kind::Node, *id};
    if (t == tag::kRelationship || is_typed_relationship(*parsed)) return {Kind::Relationship, *id};
    return {};
  }

  // The stored property of an entity (NULL when it has none, or is gone).
  Result<SqliteValue, std::string> property(const Entity& e, const std::string& key) {
    static constexpr const char* kNodeProperty =
        "SELECT p.value FROM node_property p JOIN key_dict k ON k.id = p.key_id WHERE p.node_id = ?1 AND k.name = ?2";
    static constexpr const char* kEdgeProperty =
        "SELECT p.value FROM edge_property p JOIN key_dict k ON k.id = p.key_id WHERE p.edge_id = ?1 AND k.name = ?2";
    // Expects an entity whose kind is not None; anything but a node would be looked up among the
    // edge properties.
    SqliteStatement& slot = e.kind == Kind::Node ? node_property_ : edge_property_;
    if (!slot) slot = DALQ_TRY(prepare_statement_sql(db_, e.kind == Kind::Node ? kNodeProperty : kEdgeProperty));
    sqlite3_stmt* st = slot.get();
    // Reset before use, since the return after SQLITE_DONE leaves the statement as it was.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    DALQ_TRY(sqlite_checked(db_, sqlite3_bind_int64(st, 1, e.id)));
    DALQ_TRY(bind_text(db_, st, 2, key));
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return SqliteValue{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
    // Converted before the reset, because SQLite's column pointers are no longer valid after it.
    SqliteValue out = sql_value_from_ref(SqliteValueRef::from_column(st, 0));
    sqlite3_reset(st);
    return out;
  }

 private:
  sqlite3* db_;
  EntityJsonCache cache_;
  SqliteStatement node_property_, edge_property_;
  // Kept apart from cache_, because render_relationship_json reports a vanished relationship as an
  // error while here it gets a substitute text. append_relationship_json stores nothing by id, so
  // these maps do.
  std::unordered_map<int64_t, std::string> relationships_, relationships_marked_;

  // A deleted node is no error: it is rendered with empty labels and properties.
  Result<std::string, std::string> node_text(int64_t id, bool marked) {
    return *DALQ_TRY(render_node_json(cache_, db_, id, marked));
  }

  // A relationship deleted by the block reads as its id with nothing else,
  // as a relationship variable reads once its row is gone.
  Result<std::string, std::string> relationship_text(int64_t id, bool marked) {
    auto& done = marked ? relationships_marked_ : relationships_;
    if (auto it = done.find(id); it != done.end()) return it->second;
    std::string out;
    if (!DALQ_TRY(append_relationship_json(cache_, db_, id, marked, out))) {
      // Nothing was appended when the row is gone, so the text starts afresh. Id 7 unmarked
      // becomes
      // {"elementId":"7","end":null,"identity":7,"properties":{},"start":null,"type":null}, with
      // the members in the same order as a full rendering.
      out = marked ? "{\"__dalq$type\":\"relationship\",\"elementId\":\"" : "{\"elementId\":\"";
      out += fmt::format("{0}\",\"end\":null,\"identity\":{0},\"properties\":{{}},\"start\":null,\"type\":null}}", id);
    }
    return done.emplace(id, std::move(out)).first->second;
  }

  // Replaces an entity object by its rendering (marked as it was).
  Status<std::string> replace(json& v, Kind kind, int64_t id, bool marked) {
    const std::string text = kind == Kind::Node ? DALQ_TRY(node_text(id, marked)) : DALQ_TRY(relationship_text(id, marked));
    auto parsed = parse_json_text(text);
    if (!parsed.ok()) return make_err(std::move(parsed).error());
    v = std::move(*parsed);
    return Unit{};
  }

  // The elements of a path: unmarked nodes and relationships.
  Result<bool, std::string> path_elements(json& elements) {
    if (!elements.is_array()) return false;
    bool changed = false;
    for (json& e : elements) {
      const PathElementId pe = path_element_id(e);
      if (pe.kind == PathElementId::Kind::Other) continue;
      // Read before replace overwrites the element.
      const bool marked = e.contains(kTypeMarkerKey);
      DALQ_TRY(replace(e, pe.kind == PathElementId::Kind::Node ? Kind::Node : Kind::Relationship, pe.id, marked));
      // True means that an entity was rendered again, not that its text differs.
      changed = true;
    }
    return changed;
  }

  // Looks for marked entities at any depth and replaces them in place. A replaced entity is not
  // descended into, as its content was just read.
  Result<bool, std::string> walk(json& v) {
    if (v.is_array()) {
      bool changed = false;
      // The recursive call stands before the "or"; the other way round, the first change would
      // short-circuit and leave later elements stale.
      for (json& e : v) changed = DALQ_TRY(walk(e)) || changed;
      return changed;
    }
    if (!v.is_object()) return false;
    if (auto m = v.find(kTypeMarkerKey); m != v.end() && m->is_string()) {
      const std::string& k = m->get_ref<const std::string&>();
      if (k == "node" || k == "relationship") {
        auto id = entity_json_identity(v);
        if (!id) return false;
        // k refers to a string inside v, so it must not be used once replace has assigned v.
        DALQ_TRY(replace(v, k == "node" ? Kind::Node : Kind::Relationship, *id, true));
        return true;
      }
      if (k == "path") {
        auto e = v.find("elements");
        return e != v.end() && DALQ_TRY(path_elements(*e));
      }
      return false;  // a temporal value
    }
    bool changed = false;
    for (auto& [key, member] : v.items()) changed = DALQ_TRY(walk(member)) || changed;
    return changed;
  }
};

// One cell to write; column is an index into run_refresh's selected list, not into its columns
// argument.
struct Update {
  int64_t rn = 0;
  size_t column = 0;
  SqliteValue value;
};

Status<std::string> run_refresh(sqlite3* db, const std::string& binds_table, const std::vector<RefreshColumn>& columns) {
  // With no columns there would be no tests, and the WHERE clause below would be empty.
  if (columns.empty()) return Unit{};
  // Column positions; a field's owner is selected too when it is not one of
  // the columns read again.
  std::vector<std::string> selected;
  // Gives each distinct name one position. For a value column n and a field column x owned by n,
  // selected is [n, x], at is [0, 1] and owner_at is [SIZE_MAX, 0].
  auto position = [&](const std::string& c) {
    for (size_t i = 0; i < selected.size(); ++i)
      if (selected[i] == c) return i;
    selected.push_back(c);
    return selected.size() - 1;
  };
  std::vector<size_t> at, owner_at;
  for (const auto& c : columns) at.push_back(position(c.column));
  // SIZE_MAX is a placeholder that is not used as an index, since the field loop skips columns
  // without an owner.
  for (const auto& c : columns) owner_at.push_back(c.owner.empty() ? SIZE_MAX : position(c.owner));
  // Only rows that may hold an entity are read: a value blob with a type
  // marker, or an owner that is an entity (a reference included).
  std::vector<std::string> tests;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string c = quote_sql_ident(columns[i].column);
    // The tag lists must cover what may_hold_entity and entity_of accept, or rows would silently
    // be left out. The marker is cast to a blob because instr compares bytes only when both
    // arguments are blobs.
    tests.push_back(fmt::format("(typeof({0}) = 'blob' AND (substr({0}, 1, 1) IN (X'33', X'34', X'35') OR (substr({0}, "
                                "1, 1) IN (X'03', X'32') AND instr({0}, CAST({1} AS BLOB)) > 0)))",
                                c, quote_sql_string(kMarker)));
    if (!columns[i].owner.empty())
      tests.push_back(fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'03', X'32', X'33', X'34', X'80', "
                                  "X'81'))",
                                  quote_sql_ident(columns[i].owner)));
  }
  std::vector<std::string> names{quote_sql_ident("__rn")};
  for (const auto& s : selected) names.push_back(quote_sql_ident(s));
  const std::string table = quote_sql_ident(binds_table);
  Refresher r(db);
  // Collected first and written after the block below has finalized the select, so the table is
  // not modified while it is being scanned.
  std::vector<Update> updates;
  {
    auto sel = DALQ_TRY(prepare_statement_sql(db, fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(names, ", "), table,
                                                              fmt::join(tests, "\n   OR "))));
    std::vector<std::optional<SqliteValue>> fresh(selected.size());
    for (;;) {
      const int rc = sqlite3_step(sel.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t rn = sqlite3_column_int64(sel.get(), 0);
      // Result column 0 is __rn, so position 0 of selected is result column 1.
      auto cell = [&](size_t pos) { return SqliteValueRef::from_column(sel.get(), static_cast<int>(pos) + 1); };
      // Without this, a value from the previous row would be reused for this one.
      for (auto& f : fresh) f.reset();
      // Value columns first: a field reads its owner as it is now.
      auto refreshed = [&](size_t pos) -> Result<std::optional<SqliteValue>, std::string> {
        if (fresh[pos]) return fresh[pos];
        const SqliteValueRef v = cell(pos);
        std::optional<SqliteValue> out;
        if (v.kind == SqliteKind::Blob)
          if (auto text = DALQ_TRY(r.refresh(v.view()))) out = SqliteValue::blob(std::move(*text));
        fresh[pos] = out;
        return out;
      };
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].owner.empty()) continue;
        if (auto v = DALQ_TRY(refreshed(at[i]))) updates.push_back(Update{rn, at[i], std::move(*v)});
      }
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].owner.empty()) continue;
        const auto owner = DALQ_TRY(refreshed(owner_at[i]));
        // A reference owner has no refreshed form, so its cell is read as stored.
        const Entity e = r.entity_of(owner ? owner->as_ref() : cell(owner_at[i]));
        if (e.kind != Kind::None) {
          // Written even when the property is gone: the field then becomes NULL.
          updates.push_back(Update{rn, at[i], DALQ_TRY(r.property(e, columns[i].field))});
        } else if (auto v = DALQ_TRY(refreshed(at[i]))) {
          updates.push_back(Update{rn, at[i], std::move(*v)});
        }
      }
    }
  }
  if (updates.empty()) return Unit{};
  // One UPDATE per position, prepared when the first change for that column turns up.
  std::vector<SqliteStatement> writes(selected.size());
  for (const auto& u : updates) {
    SqliteStatement& w = writes[u.column];
    if (!w)
      w = DALQ_TRY(prepare_statement_sql(
          db, fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", table, quote_sql_ident(selected[u.column]),
                          quote_sql_ident("__rn"))));
    // SQLite refuses to bind to a statement that was stepped and not reset. Old bindings need no
    // clearing, as both parameters are bound each time.
    sqlite3_reset(w.get());
    DALQ_TRY(sqlite_checked(db, bind_sqlite_value(w.get(), 1, u.value.as_ref())));
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(w.get(), 2, u.rn)));
    if (sqlite3_step(w.get()) != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return Unit{};
}

}  // namespace

// The callable owns the table name and columns, so it can run after this call returns; each run
// builds its own Refresher.
NativeStepFn refresh_entity_values_step(std::string binds_table, std::vector<RefreshColumn> columns) {
  return [binds_table = std::move(binds_table), columns = std::move(columns)](sqlite3* db) {
    return run_refresh(db, binds_table, columns);
  };
}

}  // namespace dalq
