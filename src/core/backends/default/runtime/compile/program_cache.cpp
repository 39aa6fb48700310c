#include "core/backends/default/runtime/compile/program_cache.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

#include "core/backends/default/index/change_tracking.h"
#include "core/backends/default/index/fulltext/statements.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/native/varlen.h"
#include "core/backends/default/runtime/compile/program_wrappers.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/database.h"
#include "core/engine/ir/arith_folding.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "ql/analyzer/expr_children.h"
#include "types/name_mark.h"

namespace dalq {

// The parts of ProgramCache. Not in an anonymous namespace: ProgramCache,
// which the header declares, holds them.
namespace program_cache_parts {

constexpr size_t kTextCapacity = 64;
constexpr size_t kVariantCapacity = 32;

// How a parameter's value is written in the SQL: its stored cell, and for an
// integer also the float of the same value (numbers compare across the two).
enum Form : uint32_t { kStored = 0, kFloatTwin = 1, kFormCount = 2 };

struct Slot {
  uint32_t param = 0;  // index into the text's parameter list
  uint32_t form = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// A SELECT cut at the literals of its bound parameters: pieces[i], slot i,
// pieces[i + 1], ...
struct SqlTemplate {
  std::vector<std::string> pieces;
  std::vector<Slot> slots;
  friend bool operator==(const SqlTemplate&, const SqlTemplate&) = default;
};

struct ParamUse {
  std::string name;
  bool bindable = false;  // every use is the value of a pattern property
  std::vector<std::string> keys;  // the property keys it is the value of
  // Beside each key, the same key named by its property map's place in the
  // statement ("#1.name": the second map walked), for planners whose keys
  // repeat; "" for a SET item.
  std::vector<std::string> placed_keys;
};

struct Generation {
  DataStamp stamp;
  // The pager's own count (it moves with this connection's commits too),
  // read without a statement once the read transaction is open.
  sqlite3_int64 file_version = -1;
  friend bool operator==(const Generation&, const Generation&) = default;
};

// What a kept write was compiled against: rows of other connections, the
// dictionary copies as rollbacks left them, the stored schema.
struct WriteMarks {
  sqlite3_int64 data_version = -1;
  uint64_t catalog_rollbacks = 0;
  int32_t schema_version = 0;
  friend bool operator==(const WriteMarks&, const WriteMarks&) = default;
};

// A kept write: its planner's maker, and per parameter given as a property
// value, the index of that property in the maker's keys.
struct KeptWriteVariant {
  std::shared_ptr<const KeptWrite> maker;
  std::vector<std::pair<size_t, uint32_t>> slots;  // (key index, parameter index)
  WriteMarks marks;
  AccessClass access = AccessClass::WriteOnly;
};

struct Variant {
  KeptRead select;  // set for a read text
  Generation generation;
  std::optional<KeptWriteVariant> write;  // set for a write text
};

struct TextEntry {
  bool cacheable = false;
  bool write = false;
  size_t compilations = 0;  // programs compiled for this text so far
  std::vector<ParamUse> params;  // sorted by name
  std::unordered_map<std::string, Variant> variants;
  std::list<const std::string*>::iterator position;
  // The variant found last and its key: a text run again with values of
  // the same kinds finds it without hashing (elements of the map stay put
  // until erased; see clear_variants).
  std::string last_key;
  Variant* last_variant = nullptr;

  Variant* find_variant(const std::string& key) {
    if (last_variant != nullptr && last_key == key) return last_variant;
    auto it = variants.find(key);
    if (it == variants.end()) return nullptr;
    last_key = key;
    last_variant = &it->second;
    return last_variant;
  }
  void clear_variants() {
    variants.clear();
    last_variant = nullptr;
  }
};

// The switches a kept program depends on.
struct Switches {
  bool cache = true;
  bool read_fast_path = true;
  bool small_write_fast_path = true;
  bool reach_search = true;
};

// The switches as last read, and the environment's entries then. setenv,
// putenv and unsetenv replace, add or remove entries: while every entry is
// the one seen at the last reading, so are the switches, and no entry's
// text is read again (each sits on a cache line of its own). A text given to
// putenv and changed in place afterwards is seen once an entry changes.
struct EnvSwitches {
  std::vector<const char*> entries;
  Switches switches;
  bool read = false;
};

}  // namespace program_cache_parts

using namespace program_cache_parts;

struct KeptSelect {
  // The SELECT holds ?1, ?2, ... where binds[0], binds[1], ... go.
  std::shared_ptr<StatementHome> statement;
  std::vector<uint8_t> column_kinds;
  struct Bind {
    std::string param;
    uint32_t form = kStored;
  };
  std::vector<Bind> binds;
  // A walk: the native step that fills the table the SELECT reads, made for
  // each call with the values of these parameters (index into the
  // remaker's keys, parameter name).
  std::shared_ptr<const WalkRemaker> walk;
  std::vector<std::pair<size_t, std::string>> walk_values;
  // The stamp the program was kept at: start_kept_read runs it only when the
  // database's stamp, read in the transaction the walk runs in, is this one,
  // so the walk compares its lookups with it and reads neither again.
  DataStamp stamp;
  // Learnt on the program's first reuse: whether the SELECT opens a read
  // transaction on the main database as it starts (-1 not yet known). One
  // that does runs without a begin and a commit of its own, and the
  // database is checked for changes after its first step, in the
  // transaction it reads.
  mutable int8_t reads_main = -1;
  // The result's column names and kinds, read from the statement on its
  // first run and shared by every table made after.
  mutable std::optional<SharedColumns<std::string>> column_names;
  mutable SharedColumns<uint8_t> table_kinds;
};

// Texts are looked up by their bytes as the host gave them.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ProgramCache {
  // The texts' keys in `texts`, front: least recently used. A text (it may
  // hold megabytes of literal rows) is copied once, into its key.
  std::list<const std::string*> order;
  std::unordered_map<std::string, TextEntry, TextHash, std::equal_to<>> texts;
  size_t hits = 0;
  // The statements every kept read runs, prepared once on the connection,
  // and the begin of the transaction of a kept write run outside a host's.
  SqliteStatement begin, data_version, commit, begin_write;
  // The data version last read in a write transaction, and the pager's
  // count then (-1: read outside one, read again next time).
  sqlite3_int64 write_data_version = -1;
  sqlite3_int64 write_pager_version = -1;
  // Host transactions begun on the connection, and the one (by that count)
  // in whose write lock the data version above was read, if any.
  uint64_t host_transactions = 0;
  uint64_t write_read_in_host = 0;
  bool write_read_in_host_valid = false;
  // While a write text compiles: whether a planner may offer, and its offer.
  bool taking_offers = false;
  std::optional<KeptWrite> offer;
  EnvSwitches env;

  // The entry found or made last, the most recently used one: a text run
  // again and again is compared with it before any hashing.
  const std::string* last_text = nullptr;
  TextEntry* last = nullptr;

  TextEntry* find(std::string_view text) {
    if (last != nullptr && *last_text == text) return last;
    auto it = texts.find(text);
    if (it == texts.end()) return nullptr;
    order.splice(order.end(), order, it->second.position);
    last_text = &it->first;
    last = &it->second;
    return last;
  }

  // A text find() did not find.
  TextEntry& insert(const std::string& text, TextEntry entry) {
    while (texts.size() >= kTextCapacity && !order.empty()) {
      if (last_text == order.front()) last_text = nullptr, last = nullptr;
      texts.erase(texts.find(*order.front()));
      order.pop_front();
    }
    auto it = texts.emplace(text, std::move(entry)).first;
    order.push_back(&it->first);
    it->second.position = std::prev(order.end());
    last_text = &it->first;
    last = &it->second;
    return it->second;
  }
};

namespace {

ProgramCache& cache_of(Database& db) {
  if (!db.program_cache) db.program_cache = std::make_shared<ProgramCache>();
  return *db.program_cache;
}

bool switch_on(const char* name) { return small_write_fast_path_value_enabled(std::getenv(name)); }

// The switches read in one pass over the environment (each the first entry
// of its name, as getenv finds it).
Switches read_switches() {
  struct Name {
    std::string_view prefix;  // after "DALQ_", with the '='
    bool Switches::*flag;
  };
  static constexpr Name kNames[] = {{"PROGRAM_CACHE=", &Switches::cache},
                                    {"READ_FAST_PATH=", &Switches::read_fast_path},
                                    {"SMALL_WRITE_FAST_PATH=", &Switches::small_write_fast_path},
                                    {"REACH_SEARCH=", &Switches::reach_search}};
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  Switches s;
  bool seen[kCount] = {};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* e = *entry;
    if (e[0] != 'D' || std::strncmp(e, "DALQ_", 5) != 0) continue;
    const std::string_view rest(e + 5);
    for (size_t i = 0; i < kCount; ++i) {
      if (seen[i] || rest.substr(0, kNames[i].prefix.size()) != kNames[i].prefix) continue;
      seen[i] = true;
      s.*kNames[i].flag = small_write_fast_path_value_enabled(e + 5 + kNames[i].prefix.size());
    }
  }
  return s;
}

// The switches, read again only when the environment changed since the last
// reading.
Switches current_switches(ProgramCache& cache) {
  EnvSwitches& env = cache.env;
  char* const* entries = environ;
  if (env.read && entries != nullptr) {
    const char* const* seen = env.entries.data();
    const size_t count = env.entries.size();
    size_t n = 0;
    while (n < count && entries[n] == seen[n]) ++n;
    if (n == count && entries[n] == nullptr) return env.switches;
  }
  size_t n = 0;
  while (entries != nullptr && entries[n] != nullptr) ++n;
  env.entries.assign(entries, entries + n);
  env.switches = read_switches();
  env.read = true;
  return env.switches;
}

// One of the cache's own statements, prepared on first use.
sqlite3_stmt* own_statement(Database& db, SqliteStatement& slot, const char* sql) {
  if (!slot) {
    auto prepared = prepare_statement_sql(db.conn(), sql);
    if (!prepared.ok()) return nullptr;
    slot = std::move(prepared).value();
  }
  return slot.get();
}

// Steps one of the cache's own statements to its end.
bool run_own(Database& db, SqliteStatement& slot, const char* sql) {
  sqlite3_stmt* stmt = own_statement(db, slot, sql);
  if (stmt == nullptr) return false;
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// Rows a walk wrote to its own temp table are no change of the database.
// The database's own connection state is read directly (no search of the
// registry of connections).
sqlite3_int64 own_changes(Database& db) {
  if (ConnectionState* state = db.connection_state.get()) return changes_besides_walks(db.conn(), *state);
  return sqlite3_total_changes64(db.conn()) - walk_table_changes(db.conn());
}

// The main database's data version as of the read transaction last begun
// on it (-1 when it cannot be read).
sqlite3_int64 file_version(sqlite3* conn) {
  unsigned int v = 0;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return -1;
  return v;
}

Generation current_generation(Database& db) {
  Generation g;
  g.stamp.changes = own_changes(db);
  if (sqlite3_stmt* stmt = own_statement(db, cache_of(db).data_version, "PRAGMA data_version")) {
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      g.stamp.data_version = sqlite3_column_int64(stmt, 0);
      // The pragma opened the read transaction (or one was open).
      g.file_version = file_version(db.conn());
    }
    sqlite3_reset(stmt);
  }
  return g;
}

// Whether a SELECT opens a read transaction on the main database when it
// starts (its program begins one on database 0).
bool select_reads_main(sqlite3* conn, const std::string& sql) {
  auto stmt = prepare_statement_sql(conn, "EXPLAIN " + sql);
  if (!stmt.ok()) return false;
  sqlite3_stmt* s = stmt.value().get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    if (opcode != nullptr && std::strcmp(opcode, "Transaction") == 0 && sqlite3_column_int(s, 2) == 0) return true;
  }
  return false;
}

// The main database's data version (moved by other connections' commits),
// -1 when it cannot be read.
sqlite3_int64 main_data_version(Database& db) {
  sqlite3_int64 v = -1;
  if (sqlite3_stmt* stmt = own_statement(db, cache_of(db).data_version, "PRAGMA data_version")) {
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
  }
  return v;
}

// The data version a kept write is checked against. In a write transaction
// no other connection commits, and the pager's own count moves with every
// commit the connection sees: while that count stands where it stood at the
// last reading made in a write transaction, that reading still holds and no
// statement is run for it. A host transaction holds its write lock from its
// begin to its end, so inside one (`in_host`) a reading made in it holds
// without even the pager's count being read. `writing`: the caller has just
// begun the write transaction.
sqlite3_int64 write_data_version(Database& db, bool in_host = false, bool writing = false) {
  ProgramCache& cache = cache_of(db);
  sqlite3* conn = db.conn();
  if (in_host && cache.write_read_in_host_valid && cache.write_read_in_host == cache.host_transactions &&
      sqlite3_get_autocommit(conn) == 0)
    return cache.write_data_version;
  writing = writing || sqlite3_txn_state(conn, "main") == SQLITE_TXN_WRITE;
  const sqlite3_int64 pager = writing ? file_version(conn) : -1;
  if (pager < 0 || pager != cache.write_pager_version) {
    cache.write_data_version = main_data_version(db);
    cache.write_pager_version = pager;
  }
  cache.write_read_in_host_valid = in_host && writing;
  cache.write_read_in_host = cache.host_transactions;
  return cache.write_data_version;
}

WriteMarks current_write_marks(Database& db, bool in_host = false, bool writing = false) {
  WriteMarks m;
  m.data_version = write_data_version(db, in_host, writing);
  m.catalog_rollbacks = db.catalog.rollbacks();
  m.schema_version = db.schema_version;
  return m;
}

// Drops the kept programs of one kind (read or write) of every text.
void drop_variants(ProgramCache& cache, bool write) {
  for (auto& [t, entry] : cache.texts)
    if (entry.write == write) entry.clear_variants();
}

// Parameters the statement names, and whether each is only ever the value of
// a pattern property: there the compiler compares it with stored values and
// takes no decision on the value itself.
class ParamCollector {
 public:
  std::map<std::string, bool> uses;

  void expr(const AnalyzedExpr& e) {
    if (const auto* p = std::get_if<ParameterE>(&e.v)) {
      uses[p->name] = false;
      ++bare[p->name];
      return;
    }
    // SET v.k = $p: the parameter is the value written to k ("=k").
    if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
      const auto* assign = std::get_if<GeneralOp::Assign>(&g->op.op);
      const auto* p = assign && assign->value.get() ? std::get_if<ParameterE>(&assign->value->v) : nullptr;
      const auto target = p && assign->target.get() ? bulk_rows::property_access_parts(*assign->target) : std::nullopt;
      if (target) {
        uses.emplace(p->name, true);
        keys[p->name].push_back("=" + target->second);
        placed_keys[p->name].emplace_back();
        expr(*assign->target);
        return;
      }
    }
    for_each_child_expr(e, Visit{*this});
  }
  std::map<std::string, std::vector<std::string>> keys;
  std::map<std::string, std::vector<std::string>> placed_keys;
  std::map<std::string, size_t> bare;  // uses of each parameter as a whole expression
  size_t maps = 0;  // property maps walked so far

  void properties(const PropertyMap& m) {
    const size_t at = maps++;
    for (auto& en : m) {
      if (const auto* p = std::get_if<ParameterE>(&en.value->v); p && en.key != parameter_properties_key()) {
        uses.emplace(p->name, true);
        keys[p->name].push_back(en.key);
        placed_keys[p->name].push_back(fmt::format("#{}.{}", at, en.key));
        continue;
      }
      expr(*en.value);
    }
  }
  struct Visit {
    ParamCollector& c;
    void operator()(const AnalyzedExpr& e) const { c.expr(e); }
    void operator()(const PropertyMap& m) const { c.properties(m); }
  };
};

// Bound input tables change without a row changing: texts that may read one
// are compiled every time.
bool text_names_bound_input(const std::string& text) {
  // "bind" in any case, looked for in place from each "b" and "B": the text
  // may hold a long literal list, and a lower-cased copy costs as much again.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (char first : {'b', 'B'})
    for (std::size_t at = text.find(first); at != std::string::npos && at + 4 <= text.size();
         at = text.find(first, at + 1))
      if (lower(text[at + 1]) == 'i' && lower(text[at + 2]) == 'n' && lower(text[at + 3]) == 'd') return true;
  return false;
}

bool is_bindable_kind(QueryParamKind k) { return k == QueryParamKind::String || k == QueryParamKind::Int; }

// A written property takes any single value per call (its stored cell is
// made from the call's value); a null writes no property and keys its own
// program, and a text given a list or map is compiled every time.
bool is_write_slot_kind(QueryParamKind k) {
  return k == QueryParamKind::String || k == QueryParamKind::Int || k == QueryParamKind::Float ||
         k == QueryParamKind::Bool;
}

bool is_slot(const TextEntry& e, const ParamUse& u, const QueryParamValue& v) {
  return u.bindable && (e.write ? is_write_slot_kind(v.kind()) : is_bindable_kind(v.kind()));
}

// The stored cell of a parameter's value, as the planners store its literal.
std::optional<SqliteValue> stored_param_value(const QueryParamValue& v) {
  // The usual kinds directly, as the planners store their literals.
  switch (v.kind()) {
    case QueryParamKind::Int: return SqliteValue::integer(std::get<int64_t>(v.v));
    case QueryParamKind::String: return SqliteValue::text(std::get<std::string>(v.v));
    case QueryParamKind::Float: {
      const double d = std::get<double>(v.v);
      if (!std::isfinite(d)) return std::nullopt;
      return SqliteValue::real(d);
    }
    default: break;
  }
  auto literal = query_param_to_literal_expr(v);
  if (!literal.ok()) return std::nullopt;
  auto folded = ir::fold_constant_expr(literal.value());
  // NaN is no key a planner looks up by: such calls are compiled.
  if (!folded || (std::holds_alternative<FloatV>(*folded) && !std::isfinite(std::get<FloatV>(*folded).value)))
    return std::nullopt;
  auto stored = stored_constant_value(*folded);
  if (!stored.ok() || stored.value().kind == SqliteKind::Null) return std::nullopt;
  return std::move(stored).value();
}

// The key of one set of values: the fast-path switch, then per parameter its
// kind, and the value itself where it is not bound. Nothing for a missing
// parameter or a list, map or row batch given where it is not bound.
std::optional<std::string> variant_key(const TextEntry& e, const QueryParams& params, const Switches& sw) {
  std::string key(1, (sw.read_fast_path ? 1 : 0) + (sw.small_write_fast_path ? 2 : 0) + (sw.reach_search ? 4 : 0) +
                         '0');
  for (const ParamUse& u : e.params) {
    const QueryParamValue* v = params.find(u.name);
    if (v == nullptr) return std::nullopt;
    key += u.name;
    key += '\0';
    key += static_cast<char>('a' + static_cast<int>(v->kind()));
    if (is_slot(e, u, *v)) continue;
    switch (v->kind()) {
      case QueryParamKind::Null: break;
      case QueryParamKind::Bool: key += std::get<bool>(v->v) ? '1' : '0'; break;
      case QueryParamKind::Int: key += std::to_string(std::get<int64_t>(v->v)); break;
      case QueryParamKind::Float: {
        const double d = std::get<double>(v->v);
        char bits[sizeof d];
        std::memcpy(bits, &d, sizeof d);
        key.append(bits, sizeof d);
        break;
      }
      case QueryParamKind::String: {
        const auto& s = std::get<std::string>(v->v);
        key += std::to_string(s.size());
        key += ':';
        key += s;
        break;
      }
      default: return std::nullopt;
    }
    key += '\0';
  }
  return key;
}

// Indexes of the parameters bound for these values.
std::vector<uint32_t> bound_params(const TextEntry& e, const QueryParams& params) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < e.params.size(); ++i) {
    const QueryParamValue* v = params.find(e.params[i].name);
    if (e.params[i].bindable && v && is_bindable_kind(v->kind())) out.push_back(i);
  }
  return out;
}

// The cell a form of a value binds (a string or integer parameter).
SqliteValue form_value(const QueryParamValue& v, uint32_t form) {
  if (v.kind() == QueryParamKind::Int) {
    const int64_t i = std::get<int64_t>(v.v);
    return form == kFloatTwin ? SqliteValue::real(static_cast<double>(i)) : SqliteValue::integer(i);
  }
  return SqliteValue::text(std::get<std::string>(v.v));
}

std::optional<std::string> form_text(const QueryParamValue& v, uint32_t form) {
  if (form == kFloatTwin && v.kind() != QueryParamKind::Int) return std::nullopt;
  return sql_stored_value_literal(form_value(v, form));
}

bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

struct FormText {
  std::string text;
  Slot slot;
};

// Cuts the SQL at every standalone occurrence of the form texts (the longest
// where several start at one place).
SqlTemplate cut_sql(const std::string& sql, const std::vector<FormText>& forms) {
  SqlTemplate t;
  std::string piece;
  size_t i = 0;
  while (i < sql.size()) {
    const FormText* best = nullptr;
    for (const FormText& f : forms) {
      if (f.text.empty() || sql.compare(i, f.text.size(), f.text) != 0) continue;
      const size_t end = i + f.text.size();
      const bool quoted = f.text.front() == '\'';
      if (!quoted && ((i > 0 && word_char(sql[i - 1])) || (end < sql.size() && word_char(sql[end])))) continue;
      if (best == nullptr || f.text.size() > best->text.size()) best = &f;
    }
    if (best == nullptr) {
      piece += sql[i++];
      continue;
    }
    t.pieces.push_back(std::move(piece));
    piece.clear();
    t.slots.push_back(best->slot);
    i += best->text.size();
  }
  t.pieces.push_back(std::move(piece));
  return t;
}

std::vector<FormText> forms_of(const TextEntry& e, const std::vector<uint32_t>& bound, const QueryParams& params) {
  std::vector<FormText> out;
  for (uint32_t p : bound) {
    const QueryParamValue* v = params.find(e.params[p].name);
    for (uint32_t f = 0; f < kFormCount; ++f)
      if (auto text = form_text(*v, f)) out.push_back(FormText{std::move(*text), Slot{p, f}});
  }
  return out;
}

std::string render(const SqlTemplate& t, const std::vector<FormText>& forms) {
  std::string out = t.pieces.front();
  for (size_t i = 0; i < t.slots.size(); ++i) {
    for (const FormText& f : forms)
      if (f.slot == t.slots[i]) out += f.text;
    out += t.pieces[i + 1];
  }
  return out;
}

// Values no user text is likely to hold, different in length, sign and order
// between the two compilations.
QueryParamValue made_up_value(QueryParamKind kind, uint32_t param, int which) {
  if (kind == QueryParamKind::Int)
    return which == 0 ? QueryParamValue(int64_t{7340029371} + param * 1000) : QueryParamValue(int64_t{-84511342770} - param * 1000);
  return which == 0 ? QueryParamValue(fmt::format("!dalq placeholder {} a!", param))
                    : QueryParamValue(fmt::format("~dalq placeholder {} bbbbbbbb~", param));
}

// The one SELECT of a program that is a begin, that SELECT and a commit.
std::optional<size_t> single_select_step(const Program& p) {
  std::optional<size_t> at;
  for (size_t i = 0; i < p.size(); ++i) {
    switch (p[i].kind()) {
      case OpKind::BeginDeferred:
      case OpKind::Commit: break;
      case OpKind::YieldSelect: {
        const auto* y = p[i].get<op::YieldSelect>();
        if (at || !y->drop_tables.empty() || sql_uses_clock_tables(y->select_sql)) return std::nullopt;
        at = i;
        break;
      }
      default: return std::nullopt;
    }
  }
  return at;
}

// A program as the stream runs it. A kept one goes without the step that
// drops temp objects left by failed statements: its SELECT reads none, and
// the next program that makes such objects drops the leftovers first.
PreparedScript wrap(Database& db, Program p, bool kept = false, AccessClass access = AccessClass::ReadOnly) {
  CompiledStatement cs{std::move(p), false};
  if (!kept) prepend_temp_cleanup_step(cs.steps, db.statement_pool);
  if (program_uses_clock_tables(cs.steps)) add_clock_prelude(cs.steps);
  PreparedScript script;
  script.summary.statement_count = 1;
  script.summary.access_class = access;
  script.statements.push_back(std::move(cs));
  return script;
}

// A walk program: a begin, the walk's native step, the SELECT of the table
// the walk fills and a commit.
bool is_walk_program(const Program& p) {
  if (p.size() != 4 || p[0].kind() != OpKind::BeginDeferred || p[1].kind() != OpKind::NativeStep ||
      p[2].kind() != OpKind::YieldSelect || p[3].kind() != OpKind::Commit)
    return false;
  const auto* y = p[2].get<op::YieldSelect>();
  return y->drop_tables.empty() && y->binds.empty() && !sql_uses_clock_tables(y->select_sql);
}

std::string placeholder_sql(const SqlTemplate& t, std::vector<Slot>& distinct) {
  std::string out = t.pieces.front();
  for (size_t i = 0; i < t.slots.size(); ++i) {
    auto it = std::find(distinct.begin(), distinct.end(), t.slots[i]);
    if (it == distinct.end()) it = distinct.insert(distinct.end(), t.slots[i]);
    out += fmt::format("?{}", (it - distinct.begin()) + 1);
    out += t.pieces[i + 1];
  }
  return out;
}

}  // namespace

bool program_cache_enabled() { return switch_on("DALQ_PROGRAM_CACHE"); }

size_t program_cache_hits(const Database& db) { return db.program_cache ? db.program_cache->hits : 0; }

void offer_kept_write(Database& db, KeptWrite w) {
  if (!db.program_cache || !db.program_cache->taking_offers) return;
  // A kept write runs without the change tracking of full-text and vector
  // indexes: none is kept while an index exists.
  auto indexes = index_catalogs_present(db.conn());
  if (!indexes.ok() || indexes.value().any()) return;
  db.program_cache->offer = std::move(w);
}

void drop_kept_writes(Database& db) {
  if (db.program_cache) drop_variants(*db.program_cache, true);
}

namespace {

// A kept write made for this call's values. Outside a host transaction the
// write transaction begins before the marks are read, so that no commit of
// another connection falls between the check and the write.
std::optional<PreparedScript> kept_write_program(Database& db, TextEntry& e, const Variant& v,
                                                 const QueryParams& params, bool* began, KeptWriteCall* direct,
                                                 std::string* busy) {
  const KeptWriteVariant& w = *v.write;
  std::vector<std::pair<size_t, SqliteValue>> values;
  values.reserve(w.slots.size());
  for (const auto& [key, param] : w.slots) {
    auto stored = stored_param_value(*params.find(e.params[param].name));
    if (!stored) return std::nullopt;
    values.emplace_back(key, std::move(*stored));
  }
  ProgramCache& cache = *db.program_cache;
  bool begin = false;
  if (began != nullptr && sqlite3_get_autocommit(db.conn()) != 0) {
    begin = run_own(db, cache.begin_write, "BEGIN IMMEDIATE");
    // Another connection kept the write lock through the whole busy wait:
    // compiling afresh would only wait once more.
    if (!begin && busy != nullptr && is_database_busy_error(sqlite_errmsg(db.conn()))) {
      *busy = sqlite_errmsg(db.conn());
      return std::nullopt;
    }
  }
  if (!(w.marks == current_write_marks(db, began == nullptr, begin))) {
    if (begin) (void)run_own(db, cache.commit, "COMMIT");
    drop_variants(*db.program_cache, true);
    return std::nullopt;
  }
  if (begin) *began = true;
  ++db.program_cache->hits;
  // Outside a host transaction only in the transaction begun here (in one
  // already open the program's begin step fails, as any program's does).
  if (direct != nullptr && (began == nullptr ? static_cast<bool>(w.maker->run_in_transaction)
                                             : begin && static_cast<bool>(w.maker->run))) {
    direct->write = w.maker;
    direct->values = std::move(values);
    direct->in_host = began == nullptr;
    direct->access = w.access;
    return std::nullopt;
  }
  // Inside a host transaction (no `began`) the program that undoes its own
  // failures runs, if the planner gave one.
  const bool in_host = began == nullptr && w.maker->make_in_transaction;
  Program p = in_host ? w.maker->make_in_transaction(values) : w.maker->make(values);
  // A program of one native step (with the begin and commit of the
  // transaction begun here) runs as that step alone.
  if (direct != nullptr && (in_host || begin)) {
    const bool alone = in_host ? p.size() == 1 && p[0].kind() == OpKind::NativeStep
                               : p.size() == 3 && p[0].kind() == OpKind::BeginImmediate &&
                                     p[1].kind() == OpKind::NativeStep && p[2].kind() == OpKind::Commit;
    if (alone) {
      direct->step = std::move(std::get<op::NativeStep>(p[in_host ? 0 : 1].v).f);
      direct->in_host = in_host;
      direct->access = w.access;
      return std::nullopt;
    }
  }
  for (Op& op : p)
    if (auto* c = std::get_if<op::Commit>(&op.v)) c->drop_clock = false;
  PreparedScript script = wrap(db, std::move(p), true, w.access);
  script.undoes_itself = in_host;
  return script;
}

}  // namespace

std::optional<PreparedScript> cached_write_program(Database& db, std::string_view text, const QueryParams& params,
                                                   bool* began, KeptWriteCall* direct, std::string* busy) {
  if (began) *began = false;
  if (!db.program_cache) return std::nullopt;
  const Switches sw = current_switches(*db.program_cache);
  if (!sw.cache) return std::nullopt;
  TextEntry* e = db.program_cache->find(text);
  if (e == nullptr || !e->cacheable || !e->write) return std::nullopt;
  const auto key = variant_key(*e, params, sw);
  if (!key) return std::nullopt;
  Variant* v = e->find_variant(*key);
  if (v == nullptr || !v->write) return std::nullopt;
  return kept_write_program(db, *e, *v, params, began, direct, busy);
}

Status<std::string> run_kept_write(sqlite3* conn, KeptWriteCall& call) {
  if (call.step) return call.step(conn);
  return call.in_host ? call.write->run_in_transaction(conn, call.values) : call.write->run(conn, call.values);
}

void note_host_transaction_begun(Database& db) {
  if (db.program_cache) ++db.program_cache->host_transactions;
}

Status<std::string> commit_kept_write(Database& db) {
  ProgramCache& cache = cache_of(db);
  if (!run_own(db, cache.commit, "COMMIT")) return make_err(sqlite_errmsg(db.conn()));
  // The commit moved the pager's count; a commit of another connection
  // moves it again when the next transaction begins.
  if (cache.write_pager_version >= 0) cache.write_pager_version = file_version(db.conn());
  return Unit{};
}

namespace {

// What select_table makes, in place.
Status<std::string> fill_select_table(sqlite3* conn, const KeptSelect& kept, const QueryParams& params,
                                      std::optional<uint64_t> row_limit, ResultTable& t) {
  t.connection = conn;
  // A walk that found its table still read by an earlier result filled
  // another one: its SELECT is not the kept statement's.
  const auto chosen = kept.walk ? take_announced_result_tables(conn, kept.statement->sql()) : std::nullopt;
  if (chosen && !chosen->suffix.empty()) {
    const std::string sql = chosen->rewrite(kept.statement->sql());
    t.pool = connection_pool(conn);
    if (t.pool) t.stmt = t.pool->take(sql);
    if (!t.stmt) t.stmt = DALQ_TRY(prepare_statement_sql(conn, sql));
    if (t.pool) t.pool_key = sql;
  } else {
    t.stmt = DALQ_TRY(kept.statement->lend(conn));
    t.home = kept.statement;
  }
  if (chosen) t.tables_hold = hold_tables_for_result(conn, chosen->names());
  sqlite3_stmt* stmt = t.stmt.get();
  for (size_t i = 0; i < kept.binds.size(); ++i) {
    const QueryParamValue* v = params.find(kept.binds[i].param);
    if (v == nullptr) return make_err(std::string("kept read: parameter missing"));
    const int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (v->kind() == QueryParamKind::Int) {
      const int64_t n = std::get<int64_t>(v->v);
      rc = kept.binds[i].form == kFloatTwin ? sqlite3_bind_double(stmt, at, static_cast<double>(n))
                                            : sqlite3_bind_int64(stmt, at, n);
    } else {
      // The parameter map outlives the table and never changes under it.
      const std::string& text = std::get<std::string>(v->v);
      rc = sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return make_err(sqlite_errmsg(conn));
  }
  if (!kept.column_names) {
    const int n = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
        // The host reads written names as written (types/name_mark.h).
      names.push_back(without_name_marks(name ? name : ""));
    }
    std::vector<uint8_t> kinds(kept.column_kinds.begin(),
                               kept.column_kinds.begin() + std::min(kept.column_kinds.size(), names.size()));
    kinds.resize(names.size(), 0);
    kept.table_kinds = SharedColumns<uint8_t>(std::move(kinds));
    kept.column_names = SharedColumns<std::string>(std::move(names));
  }
  t.column_names = *kept.column_names;
  t.column_kinds = kept.table_kinds;
  t.row_limit = row_limit;
  return Unit{};
}

// The kept SELECT lent from its home with this call's values bound, made in
// `out` (left empty on a failure). String values are bound without a copy:
// `params` must outlive the table.
Status<std::string> select_table(sqlite3* conn, const KeptSelect& kept, const QueryParams& params,
                                 std::optional<uint64_t> row_limit, std::optional<ResultTable>& out) {
  ResultTable& t = out.emplace();
  auto made = fill_select_table(conn, kept, params, row_limit, t);
  if (!made.ok()) out.reset();
  return made;
}

// A kept SELECT that reads the main database, its first row stepped: the
// step begins the read transaction the whole SELECT runs in (or runs in the
// host's), and the database's data version is then read as that
// transaction sees it. Nothing when the database changed since the program
// was compiled (the read programs are dropped) or the step failed (the
// caller compiles the text, whose run meets the failure again).
bool stepped_select(Database& db, ProgramCache& cache, const Variant& v, const QueryParams& params,
                    std::optional<uint64_t> row_limit, std::optional<ResultTable>& table) {
  sqlite3* conn = db.conn();
  if (v.generation.stamp.changes != own_changes(db)) {
    drop_variants(cache, false);
    return false;
  }
  if (!select_table(conn, *v.select, params, row_limit, table).ok()) return false;
  const int rc = step_generated(table->stmt.get());
  if (file_version(conn) != v.generation.file_version) {
    table.reset();
    drop_variants(cache, false);
    return false;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    table.reset();
    return false;
  }
  table->first_step = rc;
  table->state = db.connection_state;
  return true;
}

}  // namespace

KeptKind kept_program_kind(Database& db, std::string_view text) {
  if (!db.program_cache) return KeptKind::None;
  // The text run last (a write run again and again) is compared before any
  // hashing.
  const TextEntry* e = db.program_cache->find(text);
  if (e == nullptr || !e->cacheable || e->variants.empty()) return KeptKind::None;
  return e->write ? KeptKind::Write : KeptKind::Read;
}

std::optional<KeptReadRun> start_kept_read(Database& db, std::string_view text, const QueryParams& params,
                                           std::optional<uint64_t> row_limit, bool standalone,
                                           std::optional<ResultTable>& table) {
  table.reset();
  if (!db.program_cache) return std::nullopt;
  ProgramCache& cache = *db.program_cache;
  const Switches sw = current_switches(cache);
  if (!sw.cache) return std::nullopt;
  TextEntry* e = cache.find(text);
  if (e == nullptr || !e->cacheable || e->write) return std::nullopt;
  const auto key = variant_key(*e, params, sw);
  if (!key) return std::nullopt;
  Variant* found = e->find_variant(*key);
  if (found == nullptr || !found->select) return std::nullopt;
  // A transaction already open that is not the host's: the program's begin
  // step would fail, as any other program's does.
  if (standalone && !in_autocommit(db.conn())) return std::nullopt;
  const KeptSelect& kept = *found->select;
  if (kept.reads_main < 0)
    kept.reads_main = !kept.walk && found->generation.file_version >= 0 &&
                      select_reads_main(db.conn(), kept.statement->sql());
  KeptReadRun run;
  run.program = found->select;
  if (kept.reads_main > 0) {
    if (!stepped_select(db, cache, *found, params, row_limit, table)) return std::nullopt;
    ++cache.hits;
    return run;
  }
  // Any other program runs in a transaction of its own, the data version
  // read in it before the SELECT (or the walk) starts: a commit of another
  // connection is seen by the check or not at all.
  if (standalone) {
    if (!run_own(db, cache.begin, "BEGIN")) return std::nullopt;
    run.began = true;
  }
  if (!(found->generation == current_generation(db))) {
    if (run.began) (void)run_own(db, cache.commit, "COMMIT");
    // The database changed: every read program of it may be stale.
    drop_variants(cache, false);
    return std::nullopt;
  }
  ++cache.hits;
  return run;
}

Result<ResultTable, std::string> kept_read_table(Database& db, const KeptSelect& kept, const QueryParams& params,
                                                 std::optional<uint64_t> row_limit) {
  sqlite3* conn = db.conn();
  if (kept.walk) {
    std::vector<std::pair<size_t, SqliteValue>> values;
    values.reserve(kept.walk_values.size());
    for (const auto& [key, param] : kept.walk_values) {
      const QueryParamValue* v = params.find(param);
      auto stored = v ? stored_param_value(*v) : std::nullopt;
      if (!stored) return make_err(std::string("kept read: parameter missing"));
      values.emplace_back(key, std::move(*stored));
    }
    DALQ_TRY(kept.walk->run(conn, values, kept.stamp));
  }
  std::optional<ResultTable> table;
  DALQ_TRY(select_table(conn, kept, params, row_limit, table));
  return std::move(*table);
}

Status<std::string> commit_kept_read(Database& db) {
  if (db.program_cache && run_own(db, db.program_cache->commit, "COMMIT")) return Unit{};
  std::string message = sqlite_errmsg(db.conn());
  if (!in_autocommit(db.conn())) (void)exec_sql(db.conn(), "ROLLBACK");
  return make_err(std::move(message));
}

namespace {

// A walk program is kept with its remaker: the values of the parameters
// that stand in its pattern's property maps are given to the walk on each
// call (every other parameter keys the program by its value). Any other
// program, or a parameter in a place the walk does not take from a call, and
// the program goes as compiled.
PreparedScript keep_walk(Database& db, TextEntry& e, const std::string& key, const Generation& before,
                         const QueryParams& params, Program real) {
  if (!is_walk_program(real)) return wrap(db, std::move(real));
  auto remaker = walk_remaker(real);
  if (!remaker) remaker = fulltext_procedure_remaker(real);
  if (!remaker) return wrap(db, std::move(real));
  // A key written in two places could not tell which one a parameter is,
  // unless the walk knows the places of its keys (#map.key).
  const auto unique = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  };
  bool by_place = false;
  if (!unique(remaker->keys)) {
    if (remaker->placed_keys.size() != remaker->keys.size() || !unique(remaker->placed_keys))
      return wrap(db, std::move(real));
    by_place = true;
  }
  const std::vector<std::string>& keys = by_place ? remaker->placed_keys : remaker->keys;
  auto kept = std::make_shared<KeptSelect>();
  for (const ParamUse& u : e.params) {
    const QueryParamValue* v = params.find(u.name);
    if (!is_slot(e, u, *v)) continue;
    if (!stored_param_value(*v)) return wrap(db, std::move(real));
    for (size_t j = 0; j < u.keys.size(); ++j) {
      const std::string& k = by_place ? u.placed_keys[j] : u.keys[j];
      auto at = std::find(keys.begin(), keys.end(), k);
      if (k.empty() || at == keys.end()) return wrap(db, std::move(real));
      kept->walk_values.emplace_back(static_cast<size_t>(at - keys.begin()), u.name);
    }
  }
  Variant v;
  v.generation = current_generation(db);
  if (!(v.generation == before)) return wrap(db, std::move(real));
  const auto& select = *real[2].get<op::YieldSelect>();
  kept->statement = std::make_shared<StatementHome>(select.select_sql);
  kept->column_kinds = select.column_kinds;
  kept->walk = std::make_shared<const WalkRemaker>(std::move(*remaker));
  kept->stamp = v.generation.stamp;
  v.select = std::move(kept);
  if (e.variants.size() >= kVariantCapacity) e.clear_variants();
  e.variants[key] = std::move(v);
  return wrap(db, std::move(real));
}

// A parameter that is the query text of a full-text procedure call opening
// the statement, and named nowhere else: its program takes each call's text
// when it runs (fulltext_procedure_remaker), so the text keys no program.
void take_fulltext_query(const AnalyzedStatement& stmt, ParamCollector& collect) {
  const auto* q = std::get_if<AnalyzedStatement::Query>(&stmt.v);
  const auto* call = q && !q->clauses.empty() ? std::get_if<Clause::FulltextQueryNodes>(&q->clauses.front().v) : nullptr;
  const auto* p = call ? std::get_if<ParameterE>(&call->query.v) : nullptr;
  if (p == nullptr || collect.bare[p->name] != 1 || !collect.keys[p->name].empty()) return;
  collect.uses[p->name] = true;
  collect.keys[p->name] = {std::string(kFulltextQueryKey)};
  collect.placed_keys[p->name] = {std::string()};
}

// The entry of a text, made on its first compilation.
TextEntry* text_entry(ProgramCache& cache, const std::string& text, const AnalyzedStatement& stmt, bool write) {
  if (TextEntry* e = cache.find(text)) return e;
  TextEntry fresh;
  ParamCollector collect;
  for_each_statement_expr(stmt, ParamCollector::Visit{collect});
  if (!write) take_fulltext_query(stmt, collect);
  for (const auto& [name, bindable] : collect.uses)
    fresh.params.push_back(ParamUse{name, bindable, collect.keys[name], collect.placed_keys[name]});
  fresh.cacheable = true;
  fresh.write = write;
  return &cache.insert(text, std::move(fresh));
}

}  // namespace

Result<std::optional<PreparedScript>, EngineError> compile_and_cache_read(Database& db, const std::string& text,
                                                                        const AnalyzedStatement& stmt,
                                                                        const QueryParams& params,
                                                                        const StatementCompiler& compile) {
  using Out = std::optional<PreparedScript>;
  if (!program_cache_enabled() || !std::holds_alternative<AnalyzedStatement::Query>(stmt.v) ||
      statement_access_class(stmt) != AccessClass::ReadOnly || text_names_bound_input(text))
    return Out();
  ProgramCache& cache = cache_of(db);
  TextEntry* e = text_entry(cache, text, stmt, false);
  if (e->write) return Out();
  const auto key = variant_key(*e, params, current_switches(cache));
  if (!key) return Out();

  const Generation before = current_generation(db);
  Program real = DALQ_TRY(compile(stmt, params));
  const auto select_at = single_select_step(real);
  if (!select_at) return Out(keep_walk(db, *e, *key, before, params, std::move(real)));
  const std::string& real_sql = real[*select_at].get<op::YieldSelect>()->select_sql;

  Variant v;
  const std::vector<uint32_t> bound = bound_params(*e, params);
  // A text seen once is not compiled again for made-up values: most texts
  // run once are never run again.
  if (!bound.empty() && e->compilations++ == 0) return Out(wrap(db, std::move(real)));
  std::optional<SqlTemplate> agreed;
  if (!bound.empty()) {
    // Two compilations with made-up values must agree once their literals are
    // cut out, and the real value's SQL must be that text with its literals.
    for (int which = 0; which < 2; ++which) {
      QueryParams made_up = params;
      for (uint32_t p : bound) {
        const QueryParamValue* real_value = params.find(e->params[p].name);
        (void)made_up.set(e->params[p].name, made_up_value(real_value->kind(), p, which));
      }
      auto other = compile(stmt, made_up);
      if (!other.ok()) return Out(wrap(db, std::move(real)));
      const auto at = single_select_step(other.value());
      if (at != select_at) return Out(wrap(db, std::move(real)));
      SqlTemplate t = cut_sql(other.value()[*at].get<op::YieldSelect>()->select_sql, forms_of(*e, bound, made_up));
      if (agreed && !(*agreed == t)) return Out(wrap(db, std::move(real)));
      agreed = std::move(t);
    }
    if (render(*agreed, forms_of(*e, bound, params)) != real_sql) return Out(wrap(db, std::move(real)));
  }
  v.generation = current_generation(db);
  // Compiling wrote rows (new dictionary names): not a program to keep.
  if (!(v.generation == before)) return Out(wrap(db, std::move(real)));
  std::vector<Slot> slots;
  auto& real_select = std::get<op::YieldSelect>(real[*select_at].v);
  if (agreed) real_select.select_sql = placeholder_sql(*agreed, slots);
  auto kept = std::make_shared<KeptSelect>();
  kept->statement = std::make_shared<StatementHome>(real_select.select_sql);
  kept->column_kinds = real_select.column_kinds;
  for (const Slot& s : slots) kept->binds.push_back(KeptSelect::Bind{e->params[s.param].name, s.form});
  // This run takes the program as compiled, with the binds of its values.
  for (const Slot& s : slots) real_select.binds.push_back(form_value(*params.find(e->params[s.param].name), s.form));
  PreparedScript script = wrap(db, std::move(real));
  v.select = std::move(kept);
  if (e->variants.size() >= kVariantCapacity) e->clear_variants();
  e->variants[*key] = std::move(v);
  return Out(std::move(script));
}

}  // namespace dalq

namespace dalq {

Result<std::optional<PreparedScript>, EngineError> compile_and_cache_write(Database& db, const std::string& text,
                                                                         const AnalyzedStatement& stmt,
                                                                         const QueryParams& params,
                                                                         const StatementCompiler& compile) {
  using Out = std::optional<PreparedScript>;
  const AccessClass access = statement_access_class(stmt);
  if (!program_cache_enabled() || !small_write_fast_path_enabled() ||
      !std::holds_alternative<AnalyzedStatement::Query>(stmt.v) || access == AccessClass::ReadOnly ||
      text_names_bound_input(text))
    return Out();
  ProgramCache& cache = cache_of(db);
  TextEntry* e = text_entry(cache, text, stmt, true);
  if (!e->write) return Out();
  const auto key = variant_key(*e, params, current_switches(cache));
  if (!key) return Out();

  cache.offer.reset();
  cache.taking_offers = true;
  auto compiled = compile(stmt, params);
  cache.taking_offers = false;
  std::optional<KeptWrite> offer = std::move(cache.offer);
  cache.offer.reset();
  Program real = DALQ_TRY(std::move(compiled));
  if (!offer) return Out(wrap(db, std::move(real), false, access));

  // Every parameter taken per call must be the value of properties the
  // maker writes, and of nothing else.
  std::vector<std::string> sorted_keys = offer->keys;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  if (std::adjacent_find(sorted_keys.begin(), sorted_keys.end()) != sorted_keys.end())
    return Out(wrap(db, std::move(real), false, access));
  KeptWriteVariant w;
  for (uint32_t i = 0; i < e->params.size(); ++i) {
    const ParamUse& u = e->params[i];
    if (!is_slot(*e, u, *params.find(u.name))) continue;
    if (!stored_param_value(*params.find(u.name))) return Out(wrap(db, std::move(real), false, access));
    for (size_t j = 0; j < u.keys.size(); ++j) {
      auto at = std::find(offer->keys.begin(), offer->keys.end(), u.keys[j]);
      if (at == offer->keys.end() && !u.placed_keys[j].empty())
        at = std::find(offer->keys.begin(), offer->keys.end(), u.placed_keys[j]);
      if (at == offer->keys.end()) return Out(wrap(db, std::move(real), false, access));
      w.slots.emplace_back(static_cast<size_t>(at - offer->keys.begin()), i);
    }
  }
  w.maker = std::make_shared<const KeptWrite>(std::move(*offer));
  w.marks = current_write_marks(db);
  w.access = access;
  Variant v;
  v.write = std::move(w);
  if (e->variants.size() >= kVariantCapacity) e->clear_variants();
  e->variants[*key] = std::move(v);
  return Out(wrap(db, std::move(real), false, access));
}

}  // namespace dalq
