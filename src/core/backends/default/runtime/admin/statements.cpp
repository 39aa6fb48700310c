#include "core/backends/default/runtime/admin/statements.h"

#include <fmt/format.h>

#include <array>
#include <variant>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/schema.h"
#include "core/database.h"
#include "core/sqlite_handle.h"
#include "types/platform.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

bool plain_word(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// How files made before index names were kept exactly named a user's
// index in SQL: the name with ASCII letters lower-cased, digits kept and
// every other byte "_". Their indexes answer to every name written so.
std::string sanitize_index_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The SQL indexes one property index is made of: name suffix, catalogue kind
// and the values it covers.
struct IndexPart {
  const char* suffix;
  const char* node_kind;
  const char* edge_kind;  // nullptr: node indexes only have the text part
  const char* value_test;
};
constexpr std::array<IndexPart, 2> kIndexParts = {{
    {"_txt_full", "np_txt_full_eq", "ep_txt_full_eq", "typeof(value) = 'text'"},
    {"_num", nullptr, "ep_num", "typeof(value) IN ('integer', 'real')"},
}};

// Binds texts and integers in order and steps once: true when a row came.
using SqlArg = std::variant<std::string_view, int64_t>;
Result<bool, std::string> has_row(sqlite3* db, const char* sql, std::initializer_list<SqlArg> args) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  int i = 1;
  for (const SqlArg& a : args) {
    if (const auto* t = std::get_if<std::string_view>(&a)) DALQ_TRY(bind_text(db, stmt.get(), i++, *t));
    else DALQ_TRY(bind_int64(db, stmt.get(), i++, std::get<int64_t>(a)));
  }
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(sqlite_errmsg(db));
}

Status<std::string> run_bound(sqlite3* db, const char* sql, std::initializer_list<SqlArg> args) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  int i = 1;
  for (const SqlArg& a : args) {
    if (const auto* t = std::get_if<std::string_view>(&a)) DALQ_TRY(bind_text(db, stmt.get(), i++, *t));
    else DALQ_TRY(bind_int64(db, stmt.get(), i++, std::get<int64_t>(a)));
  }
  return step_to_end(db, stmt.get());
}

Result<std::optional<std::string>, std::string> registered_name(sqlite3* db, std::string_view kind, int64_t key) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT index_name FROM dalq_index_meta WHERE kind = ?1 AND key_id = ?2"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, kind));
  DALQ_TRY(bind_int64(db, stmt.get(), 2, key));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return std::optional<std::string>{column_text(stmt.get(), 0)};
}

}  // namespace

std::string pragma_sql(const AnalyzedStatement::Pragma& pragma) {
  // A name that is not a plain word is quoted, so that it stays one name and
  // never becomes a second statement.
  std::string name;
  size_t start = 0;
  for (;;) {
    const size_t dot = pragma.name.find('.', start);
    const std::string_view part = std::string_view(pragma.name).substr(start, dot == std::string::npos ? dot : dot - start);
    if (start) name += '.';
    name += plain_word(part) ? std::string(part) : quote_sql_ident(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!pragma.value) return fmt::format("PRAGMA {};", name);
  if (const auto* i = std::get_if<AnalyzedStatement::PragmaInteger>(&*pragma.value))
    return fmt::format("PRAGMA {}={};", name, i->value);
  // SQLite reads a pragma value given as a string literal the same as the
  // bare word; the literal keeps any text a single value.
  return fmt::format("PRAGMA {}={};", name,
                     quote_sql_string(std::get<AnalyzedStatement::PragmaText>(*pragma.value).value));
}

namespace {

// The label or type inside a default index name: as written, or between
// backticks (doubled inside) when it is empty, holds a backtick or "__", or
// begins or ends with '_'. The first "__" after it is then the one before
// the key, so that no two pairs of names give one index name.
std::string index_name_label(std::string_view name) {
  if (!name.empty() && name.find('`') == std::string_view::npos && name.find("__") == std::string_view::npos &&
      name.front() != '_' && name.back() != '_')
    return std::string(name);
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

std::string property_index_name(const std::optional<std::string>& given, bool relationship,
                                std::string_view label_or_type, std::string_view property) {
  if (given) return *given;
  return fmt::format("idx_{}_{}__{}", relationship ? "ep" : "np", index_name_label(label_or_type), property);
}

Result<CompiledStatement, EngineError> compile_analyze(const Database& db) {
  DALQ_TRY(require_current_schema_for(db, "ANALYZE"));
  Program p;
  p.emplace_back(op::YieldSelect{"SELECT 'ANALYZE done' AS msg", {}, nullptr});
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{"ANALYZE;"});
  p.emplace_back(op::Exec{"PRAGMA optimize;"});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

namespace {

// The value of a PRAGMA as SQLite reads it: the text, or the integer in
// decimal; C reads a text only up to a NUL.
std::string pragma_value_text(const AnalyzedStatement::PragmaArg& value) {
  if (const auto* i = std::get_if<AnalyzedStatement::PragmaInteger>(&value)) return std::to_string(i->value);
  const std::string& t = std::get<AnalyzedStatement::PragmaText>(value).value;
  return t.substr(0, t.find('\0'));
}

// The journal mode SQLite takes a value for: the first of its modes, in its
// own order, that begins with the value in any letter case ('o' is OFF,
// 'MEMO' MEMORY, an empty value DELETE). A value no mode begins with only
// reads the mode.
std::optional<std::string_view> journal_mode_meant(std::string_view value) {
  static constexpr std::string_view kModes[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
  for (std::string_view mode : kModes)
    if (value.size() <= mode.size() && ascii_lower(value) == mode.substr(0, value.size())) return mode;
  return std::nullopt;
}

std::string journal_mode_refusal(std::string_view written) {
  return fmt::format("PRAGMA {} cannot be set to OFF or MEMORY: a write that fails part way could leave the "
                     "database file corrupt",
                     written);
}
std::string synchronous_refusal(std::string_view written) {
  return fmt::format("PRAGMA {} cannot be set to OFF: a crash of the system or a power failure could leave the "
                     "database file corrupt",
                     written);
}

// The one row a PRAGMA answers, as text ("" when it answers none).
Result<std::string, std::string> pragma_answer(sqlite3* db, const std::string& sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return column_text(stmt.get(), 0);
  if (rc == SQLITE_DONE) return std::string();
  return make_err(sqlite_errmsg(db));
}

// The settings a PRAGMA can leave that no value may: SQLite's reading of a
// value is lenient (a prefix of a journal mode is that mode, a number's
// remainder is a safety level), so what a PRAGMA did is read back after it
// ran. The main and temp databases' journal modes (a PRAGMA without a
// schema sets both) and the main database's safety level.
struct GuardedSettings {
  std::string main_journal;
  std::string temp_journal;
  std::string main_synchronous;
};
Result<GuardedSettings, std::string> guarded_settings(sqlite3* db) {
  GuardedSettings s;
  s.main_journal = ascii_lower(DALQ_TRY(pragma_answer(db, "PRAGMA main.journal_mode;")));
  s.temp_journal = ascii_lower(DALQ_TRY(pragma_answer(db, "PRAGMA temp.journal_mode;")));
  s.main_synchronous = DALQ_TRY(pragma_answer(db, "PRAGMA main.synchronous;"));
  return s;
}

// Runs a PRAGMA that sets a journal mode or a safety level; one that left
// the journal OFF, newly MEMORY, or no syncing at all is undone and refused.
Status<std::string> run_guarded_pragma(sqlite3* db, const std::string& sql, const std::string& written) {
  const GuardedSettings before = DALQ_TRY(guarded_settings(db));
  DALQ_TRY(exec_sql(db, sql));
  const GuardedSettings after = DALQ_TRY(guarded_settings(db));
  const auto unsafe_journal = [](const std::string& was, const std::string& now) {
    return now != was && (now == "off" || now == "memory");
  };
  const bool journal = unsafe_journal(before.main_journal, after.main_journal) ||
                       unsafe_journal(before.temp_journal, after.temp_journal);
  const bool sync = after.main_synchronous == "0" && before.main_synchronous != "0";
  if (!journal && !sync) return Unit{};
  if (after.main_journal != before.main_journal)
    DALQ_TRY(exec_sql(db, "PRAGMA main.journal_mode = " + quote_sql_string(before.main_journal) + ";"));
  if (after.temp_journal != before.temp_journal)
    DALQ_TRY(exec_sql(db, "PRAGMA temp.journal_mode = " + quote_sql_string(before.temp_journal) + ";"));
  if (sync) DALQ_TRY(exec_sql(db, "PRAGMA main.synchronous = " + quote_sql_string(before.main_synchronous) + ";"));
  return make_err(EngineError::invalid_query(journal ? journal_mode_refusal(written) : synchronous_refusal(written))
                      .display());
}

}  // namespace

std::optional<std::string> refused_pragma(const AnalyzedStatement::Pragma& pragma) {
  // Reading is harmless (a PRAGMA yields no table); setting one of these
  // would change what the file is, weaken what keeps it consistent, or take
  // away a setting every statement of ours relies on. A name is refused
  // whatever the value, so no spelling of a value SQLite reads leniently
  // ('yes', 'of', 2) gets past.
  if (!pragma.value) return std::nullopt;
  const size_t dot = pragma.name.rfind('.');
  const std::string written = dot == std::string::npos ? pragma.name : pragma.name.substr(dot + 1);
  const std::string name = ascii_lower(written);
  for (const char* identity : {"user_version", "application_id", "schema_version"})
    if (name == identity)
      return fmt::format("PRAGMA {} cannot be set: it is part of the database file's identity, which dalq keeps", written);
  for (const char* integrity : {"writable_schema", "ignore_check_constraints", "foreign_keys"})
    if (name == integrity)
      return fmt::format("PRAGMA {} cannot be set: it would turn off checks that keep the database file consistent",
                         written);
  // count_changes makes every write answer a row where the engine's writes
  // expect none; temp_store, changed, closes the temporary database and
  // with it the tables the host bound.
  for (const char* setup :
       {"recursive_triggers", "case_sensitive_like", "reverse_unordered_selects", "count_changes", "temp_store"})
    if (name == setup)
      return fmt::format("PRAGMA {} cannot be set: dalq's statements depend on the setting it gives every connection",
                         written);
  for (const char* process : {"temp_store_directory", "data_store_directory", "hard_heap_limit", "soft_heap_limit"})
    if (name == process)
      return fmt::format("PRAGMA {} cannot be set: it changes a setting of the whole process", written);
  if (name == "journal_mode") {
    const std::optional<std::string_view> mode = journal_mode_meant(pragma_value_text(*pragma.value));
    if (mode == "off" || mode == "memory") return journal_mode_refusal(written);
  }
  return std::nullopt;
}

namespace {

// SQLite's refusals of a PRAGMA said of the PRAGMA as written; any other
// failure (a refusal of ours) as it stands.
std::string pragma_failure(const AnalyzedStatement::Pragma& pragma, const std::string& error) {
  const size_t dot = pragma.name.rfind('.');
  if (dot != std::string::npos && error.find("unknown database") != std::string::npos)
    return native_step_failure(fmt::format("PRAGMA {}: the database has no schema named '{}' (its schemas are main "
                                           "and temp)",
                                           pragma.name, pragma.name.substr(0, dot)));
  if (error.find("Safety level may not be changed inside a transaction") != std::string::npos)
    return native_step_failure(fmt::format("PRAGMA {} cannot be changed inside a transaction", pragma.name));
  return error;
}

}  // namespace

Result<CompiledStatement, EngineError> compile_pragma(const AnalyzedStatement::Pragma& pragma) {
  if (auto refusal = refused_pragma(pragma)) return make_err(EngineError::invalid_query(std::move(*refusal)));
  std::string sql = pragma_sql(pragma);
  const size_t dot = pragma.name.rfind('.');
  std::string written = dot == std::string::npos ? pragma.name : pragma.name.substr(dot + 1);
  const std::string name = ascii_lower(written);
  const bool guarded = pragma.value && (name == "journal_mode" || name == "synchronous");
  return CompiledStatement{
      Program{Op(op::NativeStep{[sql, written, guarded, pragma](sqlite3* c) -> Status<std::string> {
        auto ran = guarded ? run_guarded_pragma(c, sql, written) : exec_sql(c, sql);
        if (!ran.ok()) return make_err(pragma_failure(pragma, ran.error()));
        return Unit{};
      }})},
      false};
}

std::string user_index_sql_name(std::string_view name, std::string_view suffix) {
  // SQLite compares names without regard to ASCII letter case: an upper-case
  // letter is written '^' and the letter in lower case, a '^' twice, a
  // control character "^%" and two hex digits, so that names differing in
  // case (or in anything) never give one SQL name.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kUserIndexPrefix);
  out.reserve(out.size() + name.size() + suffix.size() + 8);
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      out += '^';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '^') {
      out += "^^";
    } else if (c < 0x20 || c == 0x7f) {
      out += "^%";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += suffix;
  return out;
}

namespace {

// The SQL names a part of the user index `name` may have: its own, and, in
// a file made before names were kept exactly, the sanitised name under the
// earlier prefix or with the suffix alone (files made before user indexes
// had a namespace of their own), never one of the schema's.
std::vector<std::string> user_index_part_names(std::string_view name, const IndexPart& part) {
  const std::string folded = sanitize_index_name(name);
  std::vector<std::string> out{user_index_sql_name(name, part.suffix)};
  out.push_back(std::string(kEarlierUserIndexPrefix) + folded + part.suffix);
  if (!is_schema_object_name(folded + part.suffix)) out.push_back(folded + part.suffix);
  return out;
}

// The SQL indexes of the user index `name` the catalogue holds.
Result<std::vector<std::string>, std::string> user_index_parts(sqlite3* db, std::string_view name) {
  std::vector<std::string> out;
  for (const IndexPart& part : kIndexParts)
    for (const std::string& sql : user_index_part_names(name, part))
      if (DALQ_TRY(has_row(db, "SELECT 1 FROM dalq_index_meta WHERE index_name = ?1", {sql}))) out.push_back(sql);
  return out;
}

Result<bool, std::string> catalog_holds(sqlite3* db, const char* catalog, std::string_view name) {
  if (!DALQ_TRY(has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {catalog})))
    return false;
  return has_row(db, fmt::format("SELECT 1 FROM {} WHERE index_name = ?1", quote_sql_ident(catalog)).c_str(), {name});
}

}  // namespace

Result<std::optional<std::string>, std::string> index_name_taken_by_other_family(sqlite3* db, std::string_view name,
                                                                            NamedIndex family) {
  if (family != NamedIndex::Property && !DALQ_TRY(user_index_parts(db, name)).empty())
    return std::optional<std::string>("property");
  if (family != NamedIndex::Fulltext && DALQ_TRY(catalog_holds(db, "dalq_fulltext_index_catalog", name)))
    return std::optional<std::string>("full-text");
  if (family != NamedIndex::Vector && DALQ_TRY(catalog_holds(db, "dalq_vector_index_catalog", name)))
    return std::optional<std::string>("vector");
  return std::optional<std::string>();
}

std::string index_name_taken_message(std::string_view name, std::string_view family) {
  return fmt::format("index '{}' already exists as a {} index", name, family);
}

Status<std::string> register_property_index(sqlite3* db, std::string_view kind, int64_t key_id,
                                            std::string_view index_name) {
  const std::optional<std::string> old = DALQ_TRY(registered_name(db, kind, key_id));
  // The schema's own indexes are never dropped, whatever an older file's
  // catalogue says of them.
  if (old && *old != index_name && !is_schema_object_name(*old))
    DALQ_TRY(exec_sql(db, "DROP INDEX IF EXISTS " + quote_sql_ident(*old) + ";"));
  return run_bound(db, "INSERT OR REPLACE INTO dalq_index_meta(kind, key_id, index_name) VALUES (?1, ?2, ?3)",
                   {kind, key_id, index_name});
}

namespace {

// The name a user gives to DROP the index whose part `sql` is: the name as
// written for our own prefix; for a file made before, the sanitised name
// (which every spelling that sanitises to it drops).
std::string user_index_name_of(std::string_view sql, std::string_view suffix) {
  if (sql.size() >= suffix.size() && sql.substr(sql.size() - suffix.size()) == suffix)
    sql.remove_suffix(suffix.size());
  const std::string_view prefix(kUserIndexPrefix);
  if (sql.substr(0, prefix.size()) != prefix) {
    const std::string_view earlier(kEarlierUserIndexPrefix);
    if (sql.substr(0, earlier.size()) == earlier) sql.remove_prefix(earlier.size());
    return std::string(sql);
  }
  sql.remove_prefix(prefix.size());
  // The inverse of user_index_sql_name's escapes.
  const auto hex = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '^' || i + 1 >= sql.size()) {
      out += sql[i];
    } else if (sql[i + 1] == '^') {
      out += '^';
      ++i;
    } else if (sql[i + 1] == '%' && i + 3 < sql.size()) {
      out += static_cast<char>(hex(sql[i + 2]) * 16 + hex(sql[i + 3]));
      i += 3;
    } else {
      out += static_cast<char>(sql[i + 1] - 'a' + 'A');
      ++i;
    }
  }
  return out;
}

// The user index that already covers the key for the entity kind, by the
// name that drops it; none when the key has no index of the user's.
Result<std::optional<std::string>, std::string> index_covering_key(sqlite3* db, const PropertyIndexSpec& spec) {
  for (const IndexPart& part : kIndexParts) {
    const char* kind = spec.relationship ? part.edge_kind : part.node_kind;
    if (kind == nullptr) continue;
    const std::optional<std::string> sql = DALQ_TRY(registered_name(db, kind, spec.key_id));
    if (sql && !is_schema_object_name(*sql)) return std::optional<std::string>(user_index_name_of(*sql, part.suffix));
  }
  return std::optional<std::string>();
}

}  // namespace

Status<std::string> create_property_index_step(sqlite3* db, const PropertyIndexSpec& spec) {
  if (!DALQ_TRY(user_index_parts(db, spec.name)).empty()) {
    if (spec.if_not_exists) return Unit{};
    return make_err(native_step_failure(fmt::format("index '{}' already exists", spec.name)));
  }
  if (auto other = DALQ_TRY(index_name_taken_by_other_family(db, spec.name, NamedIndex::Property))) {
    if (spec.if_not_exists) return Unit{};
    return make_err(native_step_failure(index_name_taken_message(spec.name, *other)));
  }
  // One index serves a key on every label (or type): a second name for it
  // would replace the first, which a later DROP INDEX of that name would
  // then miss.
  if (auto covering = DALQ_TRY(index_covering_key(db, spec))) {
    if (spec.if_not_exists) return Unit{};
    return make_err(native_step_failure(
        fmt::format("property '{}' of {} is already indexed by index '{}' (a property index covers its key on every "
                    "{})",
                    spec.property, spec.relationship ? "relationships" : "nodes", *covering,
                    spec.relationship ? "type" : "label")));
  }
  const char* table = spec.relationship ? "edge_property" : "node_property";
  const char* owner = spec.relationship ? "edge_id" : "node_id";
  for (const IndexPart& part : kIndexParts) {
    const char* kind = spec.relationship ? part.edge_kind : part.node_kind;
    if (kind == nullptr) continue;
    const std::string sql = user_index_sql_name(spec.name, part.suffix);
    const std::string q = quote_sql_ident(sql);
    // An index of ours left without its catalogue row goes first.
    DALQ_TRY(exec_sql(db, fmt::format("DROP INDEX IF EXISTS {0};\nCREATE INDEX {0} ON {1}(value, {2}) WHERE key_id = "
                                      "{3} AND {4};",
                                      q, table, owner, spec.key_id, part.value_test)));
    DALQ_TRY(register_property_index(db, kind, spec.key_id, sql));
  }
  return Unit{};
}

Result<CompiledStatement, EngineError> compile_create_index(Database& db, const AnalyzedCommand::CreateIndex& cmd) {
  DALQ_TRY(require_current_schema_for(db, "CREATE INDEX"));
  const bool rel = cmd.pattern.kind == EntityKind::Relationship;
  const std::string name = property_index_name(cmd.name, rel, cmd.pattern.label_or_type, cmd.property);
  const std::vector<std::string> keys{cmd.property};
  auto ids = resolve_property_key_ids(db.catalog, db.conn(), keys);
  // A handle that cannot write (the key may be new) says so alone.
  if (!ids.ok() && is_standalone_error(ids.error())) return make_err(EngineError::internal(ids.error()));
  if (!ids.ok() || ids.value().count(cmd.property) == 0)
    return make_err(EngineError::invalid_query(fmt::format("failed to resolve key_id for {}: {}", cmd.property,
                                                           ids.ok() ? "no id" : ids.error())));
  PropertyIndexSpec spec{name, rel, ids.value().at(cmd.property), cmd.existence.if_not_exists, cmd.property};
  Program p;
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[spec](sqlite3* c) { return create_property_index_step(c, spec); }});
  p.emplace_back(op::Exec{"PRAGMA optimize;"});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

Status<std::string> drop_index_step(sqlite3* db, std::string_view name, const std::optional<std::string>& fulltext_root,
                                    const std::optional<std::string>& vector_root) {
  // Property indexes: the SQL indexes registered under the name go with their
  // catalogue rows, so that no later statement is pointed at a missing index.
  bool found = false;
  for (const IndexPart& part : kIndexParts) {
    std::vector<std::string> names = user_index_part_names(name, part);
    // An older file's catalogue may name an index of the schema under a
    // user's name: its row goes, the index stays.
    const std::string schema_named = sanitize_index_name(name) + part.suffix;
    if (is_schema_object_name(schema_named)) names.push_back(schema_named);
    for (const std::string& sql : names) {
      if (!DALQ_TRY(has_row(db, "SELECT 1 FROM dalq_index_meta WHERE index_name = ?1", {sql}))) continue;
      if (!is_schema_object_name(sql)) {
        DALQ_TRY(exec_sql(db, "DROP INDEX IF EXISTS " + quote_sql_ident(sql) + ";"));
        found = true;
      }
      DALQ_TRY(run_bound(db, "DELETE FROM dalq_index_meta WHERE index_name = ?1", {sql}));
    }
  }
  if (fulltext_root &&
      DALQ_TRY(has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                       {std::string_view("dalq_fulltext_index_catalog")})) &&
      DALQ_TRY(has_row(db, "SELECT 1 FROM dalq_fulltext_index_catalog WHERE index_name = ?1", {name}))) {
    found = true;
    DALQ_TRY(run_bound(db, "DELETE FROM dalq_fulltext_index_catalog\n              WHERE index_name = ?1", {name}));
    auto removed = remove_tree(index_sidecar_dir(*fulltext_root, name));
    if (!removed.ok()) return make_err(native_step_failure("remove fulltext sidecar: " + removed.error()));
  }
  if (vector_root &&
      DALQ_TRY(has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                       {std::string_view("dalq_vector_index_catalog")})) &&
      DALQ_TRY(has_row(db, "SELECT 1 FROM dalq_vector_index_catalog WHERE index_name = ?1", {name}))) {
    found = true;
    DALQ_TRY(run_bound(db, "DELETE FROM dalq_vector_dirty WHERE index_name = ?1", {name}));
    DALQ_TRY(run_bound(db, "DELETE FROM dalq_vector_embedding_row_cache WHERE index_name = ?1", {name}));
    DALQ_TRY(run_bound(db, "DELETE FROM dalq_vector_index_catalog\n\t          WHERE index_name = ?1", {name}));
    auto removed = remove_tree(index_sidecar_dir(*vector_root, name));
    if (!removed.ok()) return make_err(native_step_failure("remove vector sidecar: " + removed.error()));
  }
  // A name no index of the user's has changes nothing; one that names an
  // object of the schema is refused, so the user learns it stays.
  if (!found && is_schema_object_name(name))
    return make_err(
        native_step_failure(fmt::format("index '{}' belongs to the database's schema and cannot be dropped", name)));
  return Unit{};
}

Result<CompiledStatement, EngineError> compile_drop_index(const Database& db, const AnalyzedCommand::Drop& cmd) {
  // DROP CONSTRAINT: constraints are accepted and not kept, so nothing to drop.
  if (cmd.target == AnalyzedCommand::DropTarget::Constraint) return CompiledStatement{};
  DALQ_TRY(require_current_schema_for(db, "DROP INDEX"));
  Program p;
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[name = cmd.name, fts = db.fulltext_root, vec = db.vector_root](sqlite3* c) {
    return drop_index_step(c, name, fts, vec);
  }});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

Result<CompiledStatement, EngineError> compile_vacuum_database(const Database& db) {
  DALQ_TRY(require_current_schema_for(db, "VACUUM DATABASE"));
  Program p;
  p.emplace_back(op::VacuumDatabase{});
  p.emplace_back(op::YieldSelect{"SELECT 'VACUUM done' AS msg", {0}, nullptr});
  return CompiledStatement{std::move(p), false};
}

// No version gate: this is the statement that lifts it. The stream performs the
// migration and fills the report table the SELECT reads.
CompiledStatement compile_migrate_database() {
  Program p;
  p.emplace_back(op::MigrateDatabase{});
  p.emplace_back(op::YieldSelect{"SELECT from_version, to_version, status, detail FROM temp.__dalq_migration_report",
                                 {0, 0, 0, 0},
                                 nullptr});
  return CompiledStatement{std::move(p), false};
}

}  // namespace dalq
