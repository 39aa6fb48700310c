#include "core/kept_batches.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bind_rows_vtab.h"
#include "core/bind_sources.h"
#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/ascii_text.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr std::string_view kScratchPrefix = "__dalq_bulk_";
// Batches kept per connection beyond which the least recently run goes.
constexpr size_t kKeptBatchLimit = 32;

}  // namespace

// The parts of KeptBatches. Not in an anonymous namespace: KeptBatches, which
// the header declares, holds them.
namespace kept_batch_parts {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One statement of a batch: a scratch table made (or emptied), indexed or
// emptied, or any other statement, prepared on its first run.
struct BatchStep {
  enum class Kind : uint8_t { Make, Index, Empty, Run };
  Kind kind = Kind::Run;
  std::string table;  // Make, Index (the indexed table), Empty
  std::string index;  // Index
  std::string sql;
  SqliteStatement stmt;  // Run
};

struct KeptBatch {
  std::vector<BatchStep> steps;
  uint64_t last_run = 0;
};

struct ScratchTable {
  std::string create_sql;  // as the batch makes it
  std::string stored_sql;  // as SQLite keeps it in the temp schema
  SqliteStatement empty;
  bool made = false;
  // A table of rows whose columns grow (ready_scratch_rows_table).
  std::set<std::string> columns;
  // A table over rows in memory (ready_scratch_rows_source): what it reads,
  // and what it reads once let go of (no rows, the same columns). Every slot
  // a table of the name was ever made over stays until the connection
  // closes: a rollback can bring back a dropped table, which then reads its
  // old slot again.
  std::shared_ptr<BindSlot> slot;
  std::shared_ptr<const BindSource> no_rows;
  std::vector<std::shared_ptr<BindSlot>> old_slots;
};

}  // namespace kept_batch_parts

using namespace kept_batch_parts;

struct KeptView {
  std::string create_sql;  // as the statement makes it
  std::string stored_sql;  // as SQLite keeps it in the temp schema; empty: not made
};

struct KeptBatches {
  TextMap<ScratchTable> tables;  // by the name the table is kept under
  TextMap<KeptView> views;
  // The definitions (the text after the name) a batch gave each scratch
  // table, with the name the table of that definition is kept under: two
  // batches that make one table with other columns each keep their own.
  TextMap<std::vector<std::pair<std::string, std::string>>> variants;
  TextMap<KeptBatch> batches;
  TextMap<SqliteStatement> statements;
  SqliteStatement schema_lookup;
  uint64_t runs = 0;
  bool rows_module = false;  // the module of the tables over rows in memory
};

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The statement without the comment lines and blanks it starts with.
std::string_view without_leading_comments(std::string_view s) {
  for (;;) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r'))
      s.remove_prefix(1);
    if (s.substr(0, 2) != "--") return s;
    const size_t end = s.find('\n');
    if (end == std::string_view::npos) return {};
    s.remove_prefix(end + 1);
  }
}

// A scratch table name at the start of `s` (consumed), or none.
std::optional<std::string> scratch_name(std::string_view& s) {
  if (s.substr(0, kScratchPrefix.size()) != kScratchPrefix) return std::nullopt;
  size_t n = kScratchPrefix.size();
  while (n < s.size() && is_ascii_word_char(s[n])) ++n;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

bool consume(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

BatchStep classify(std::string sql) {
  BatchStep step;
  std::string_view s = without_leading_comments(sql);
  if (consume(s, "DROP TABLE IF EXISTS temp.")) {
    auto name = scratch_name(s);
    if (name && s.empty()) {
      step.kind = BatchStep::Kind::Empty;
      step.table = std::move(*name);
    }
  } else if (consume(s, "CREATE TEMP TABLE ")) {
    auto name = scratch_name(s);
    if (name && !s.empty() && s.front() == '(') {
      step.kind = BatchStep::Kind::Make;
      step.table = std::move(*name);
    }
  } else if (consume(s, "CREATE INDEX temp.")) {
    auto index = scratch_name(s);
    if (index && consume(s, " ON ")) {
      auto table = scratch_name(s);
      if (table && !s.empty() && s.front() == '(') {
        step.kind = BatchStep::Kind::Index;
        step.index = std::move(*index);
        step.table = std::move(*table);
      }
    }
  }
  step.sql = std::move(sql);
  return step;
}

Status<std::string> run_to_end(sqlite3* db, sqlite3_stmt* st) {
  int rc;
  while ((rc = step_generated(st)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st);
    return Unit{};
  }
  std::string msg = sqlite_errmsg(db);
  sqlite3_reset(st);
  return make_err(std::move(msg));
}

Result<SqliteStatement, std::string> prepare_kept(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    std::string msg = sqlite_errmsg(db);
    sqlite3_finalize(st);
    return make_err(std::move(msg));
  }
  return SqliteStatement(st);
}

// The text SQLite keeps for a temp table or index, none when there is none.
Result<std::optional<std::string>, std::string> stored_sql(sqlite3* db, KeptBatches& kept, const std::string& name,
                                                           const char* type) {
  if (!kept.schema_lookup)
    kept.schema_lookup =
        DALQ_TRY(prepare_kept(db, "SELECT sql FROM sqlite_temp_master WHERE name = ?1 AND type = ?2"));
  sqlite3_stmt* st = kept.schema_lookup.get();
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, type, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) out = column_text(st, 0);
  const bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
  std::string msg = failed ? sqlite_errmsg(db) : std::string();
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (failed) return make_err(std::move(msg));
  return out;
}

// Readies a scratch table: emptied when the connection made it with this
// text and still has it as made, else (re)made.
Status<std::string> make_table(sqlite3* db, KeptBatches& kept, const std::string& name, const std::string& create) {
  ScratchTable& t = kept.tables[name];
  if (t.made && t.create_sql == create) {
    const auto stored = DALQ_TRY(stored_sql(db, kept, name, "table"));
    if (stored && *stored == t.stored_sql && run_to_end(db, t.empty.get()).ok()) return Unit{};
  }
  t.made = false;
  t.empty.reset();
  DALQ_TRY(exec_sql(db, "DROP TABLE IF EXISTS temp." + quote_sql_ident(name) + ";\n" + create + ";"));
  t.create_sql = create;
  t.stored_sql = DALQ_TRY(stored_sql(db, kept, name, "table")).value_or(std::string());
  t.empty = DALQ_TRY(prepare_kept(db, "DELETE FROM temp." + quote_sql_ident(name)));
  t.made = true;
  return Unit{};
}

Status<std::string> run_step(sqlite3* db, KeptBatches& kept, BatchStep& step) {
  switch (step.kind) {
    case BatchStep::Kind::Make: return make_table(db, kept, step.table, step.sql);
    case BatchStep::Kind::Index: {
      // Kept with its table; made again when the table was.
      if (DALQ_TRY(stored_sql(db, kept, step.index, "index"))) return Unit{};
      return exec_sql(db, step.sql + ";");
    }
    case BatchStep::Kind::Empty: {
      const auto at = kept.tables.find(step.table);
      if (at != kept.tables.end() && at->second.made && at->second.slot) {
        at->second.slot->rows = at->second.no_rows;
        return Unit{};
      }
      if (at != kept.tables.end() && at->second.made) {
        // A table lost since is made again by the next batch that makes it.
        if (!run_to_end(db, at->second.empty.get()).ok()) at->second.made = false;
        return Unit{};
      }
      return exec_sql(db, step.sql + ";");
    }
    case BatchStep::Kind::Run: {
      if (!step.stmt) {
        step.stmt = DALQ_TRY(prepare_kept(db, step.sql));
        // A statement of comments only.
        if (!step.stmt) return Unit{};
      }
      return run_to_end(db, step.stmt.get());
    }
  }
  return Unit{};
}

KeptBatches* kept_of(ConnectionState& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.kept_batches) state.kept_batches = std::make_shared<KeptBatches>();
  return state.kept_batches.get();
}

// Definitions kept per scratch table name beyond which a new one takes the
// plain name (made again over the one there).
constexpr size_t kVariantLimit = 8;

// The name a scratch table of this definition is kept under.
std::string kept_name(KeptBatches& kept, const std::string& name, std::string_view definition) {
  auto& variants = kept.variants[name];
  for (const auto& [d, kept_as] : variants)
    if (d == definition) return kept_as;
  if (variants.size() >= kVariantLimit) return name;
  std::string kept_as = variants.empty() ? name : name + "_k" + std::to_string(variants.size() + 1);
  variants.emplace_back(std::string(definition), kept_as);
  return kept_as;
}

// `sql` with every identifier that `renames` names replaced.
std::string renamed(std::string_view sql, const std::vector<std::pair<std::string, std::string>>& renames) {
  std::string out;
  out.reserve(sql.size() + 16);
  size_t at = 0;
  while (at < sql.size()) {
    if (!is_ascii_word_char(sql[at])) {
      out += sql[at++];
      continue;
    }
    size_t end = at;
    while (end < sql.size() && is_ascii_word_char(sql[end])) ++end;
    const std::string_view word = sql.substr(at, end - at);
    const std::string* to = nullptr;
    for (const auto& [from, replacement] : renames)
      if (word == from) to = &replacement;
    if (to != nullptr) out += *to;
    else out += word;
    at = end;
  }
  return out;
}

KeptBatch& batch_of(KeptBatches& kept, std::string_view sql) {
  auto at = kept.batches.find(sql);
  if (at != kept.batches.end()) return at->second;
  if (kept.batches.size() >= kKeptBatchLimit) {
    auto oldest = kept.batches.begin();
    for (auto it = kept.batches.begin(); it != kept.batches.end(); ++it)
      if (it->second.last_run < oldest->second.last_run) oldest = it;
    kept.batches.erase(oldest);
  }
  std::vector<std::string> statements = split_sql_statements(sql);
  // The tables the batch makes under the names their definitions are kept
  // under, with their indexes.
  // Only a table the batch also drops is renamed: one it leaves behind is
  // read by a later step under its own name.
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<BatchStep> probes;
  for (const std::string& text : statements) probes.push_back(classify(text));
  for (size_t i = 0; i < probes.size(); ++i) {
    const BatchStep& step = probes[i];
    if (step.kind != BatchStep::Kind::Make) continue;
    const bool dropped = std::any_of(probes.begin() + static_cast<std::ptrdiff_t>(i) + 1, probes.end(),
                                     [&](const BatchStep& later) {
                                       return later.kind == BatchStep::Kind::Empty && later.table == step.table;
                                     });
    if (!dropped) continue;
    const std::string_view s = without_leading_comments(step.sql);
    const std::string_view definition = s.substr(s.find(step.table) + step.table.size());
    std::string kept_as = kept_name(kept, step.table, definition);
    if (kept_as != step.table) renames.emplace_back(step.table, std::move(kept_as));
  }
  if (!renames.empty()) {
    const size_t tables = renames.size();
    for (const BatchStep& step : probes) {
      if (step.kind != BatchStep::Kind::Index) continue;
      for (size_t i = 0; i < tables; ++i)
        if (renames[i].first == step.table) {
          const bool prefixed = step.index.compare(0, step.table.size(), step.table) == 0;
          renames.emplace_back(step.index, prefixed ? renames[i].second + step.index.substr(step.table.size())
                                                    : step.index + renames[i].second.substr(step.table.size()));
        }
    }
  }
  KeptBatch batch;
  for (std::string& text : statements)
    batch.steps.push_back(classify(renames.empty() ? std::move(text) : renamed(text, renames)));
  return kept.batches.emplace(std::string(sql), std::move(batch)).first->second;
}

Status<std::string> batch_failure(std::string message, std::string_view sql) {
  // The SQL is ours: a function's own failure reaches the user as it is.
  if (is_sql_function_error(message) || is_statement_depth_error(message)) return make_err(std::move(message));
  return make_err(sql_batch_failure_text(message, sql));
}

}  // namespace

Status<std::string> execute_kept_batch(sqlite3* db, std::string_view sql) {
  if (sql.find(kScratchPrefix) == std::string_view::npos) return execute_sql_batch(db, sql);
  auto state = connection_state(db);
  if (!state) return execute_sql_batch(db, sql);
  KeptBatches& kept = *kept_of(*state);
  KeptBatch& batch = batch_of(kept, sql);
  batch.last_run = ++kept.runs;
  for (BatchStep& step : batch.steps) {
    auto r = run_step(db, kept, step);
    if (!r.ok()) return batch_failure(std::move(r.error()), sql);
  }
  return Unit{};
}

Status<std::string> ready_scratch_rows_table(sqlite3* db, const std::string& name, const std::string& key_column,
                                             const std::vector<std::string>& columns) {
  std::string create = "CREATE TEMP TABLE " + name + "(" + key_column;
  for (const std::string& c : columns) create += ", " + c;
  create += ")";
  auto state = connection_state(db);
  if (!state) return exec_sql(db, "DROP TABLE IF EXISTS temp." + quote_sql_ident(name) + ";\n" + create + ";");
  KeptBatches& kept = *kept_of(*state);
  // The statements the step that fills the table lends next are made anew
  // when too many texts were kept; none is lent out now.
  if (kept.statements.size() > kKeptBatchLimit) kept.statements.clear();
  ScratchTable& t = kept.tables[name];
  if (t.made && t.create_sql == key_column) {
    const auto stored = DALQ_TRY(stored_sql(db, kept, name, "table"));
    if (stored && *stored == t.stored_sql) {
      // Columns are added, never dropped: a DROP would fail beside an open
      // result, and a column no statement names costs nothing.
      // SQLite tells column names apart without regard to ASCII case: a
      // column of the name in another case serves.
      bool added = false;
      for (const std::string& c : columns)
        if (t.columns.insert(ascii_lower(c)).second) {
          DALQ_TRY(exec_sql(db, "ALTER TABLE temp." + quote_sql_ident(name) + " ADD COLUMN " + c + ";"));
          added = true;
        }
      if (added) t.stored_sql = DALQ_TRY(stored_sql(db, kept, name, "table")).value_or(std::string());
      if (run_to_end(db, t.empty.get()).ok()) return Unit{};
    }
  }
  t.made = false;
  t.empty.reset();
  DALQ_TRY(exec_sql(db, "DROP TABLE IF EXISTS temp." + quote_sql_ident(name) + ";\n" + create + ";"));
  t.create_sql = key_column;
  t.columns.clear();
  for (const std::string& c : columns) t.columns.insert(ascii_lower(c));
  t.stored_sql = DALQ_TRY(stored_sql(db, kept, name, "table")).value_or(std::string());
  t.empty = DALQ_TRY(prepare_kept(db, "DELETE FROM temp." + quote_sql_ident(name)));
  t.made = true;
  return Unit{};
}

// The module name of the tables over rows in memory, registered once per
// connection under a name of its own (bound input registers its module
// under "dalq_bind_rows" when it first needs it).
constexpr const char* kRowsModule = "dalq_bulk_rows";

Result<bool, std::string> ready_scratch_rows_source(sqlite3* db, const std::string& name,
                                                    const std::vector<std::string>& columns,
                                                    std::shared_ptr<const BindSource> rows) {
  auto state = connection_state(db);
  if (!state) return false;
  KeptBatches& kept = *kept_of(*state);
  if (!kept.rows_module) {
    DALQ_TRY(register_bind_rows_module(db, kRowsModule));
    kept.rows_module = true;
  }
  const std::string column_list = bind_module_column_list(columns);
  ScratchTable& t = kept.tables[name];
  if (t.made && t.slot && t.create_sql == column_list) {
    const auto stored = DALQ_TRY(stored_sql(db, kept, name, "table"));
    if (stored && *stored == t.stored_sql) {
      t.slot->rows = std::move(rows);
      return true;
    }
  }
  if (t.slot) {
    t.slot->rows = t.no_rows;
    t.old_slots.push_back(std::move(t.slot));
  }
  t.made = false;
  t.empty.reset();
  auto none = std::make_shared<BindSource>();
  none->kind = rows->kind;
  none->columns = rows->columns;
  none->column_map = rows->column_map;
  t.no_rows = std::move(none);
  t.slot = std::make_shared<BindSlot>();
  t.slot->rows = std::move(rows);
  const uint64_t token = DALQ_TRY(register_bind_slot(db, t.slot));
  DALQ_TRY(exec_sql(db, fmt::format("DROP TABLE IF EXISTS temp.{};\n{}", quote_sql_ident(name),
                                    bind_table_create_sql(kRowsModule, name, columns, token))));
  t.create_sql = column_list;
  t.stored_sql = DALQ_TRY(stored_sql(db, kept, name, "table")).value_or(std::string());
  t.made = true;
  return true;
}

Result<sqlite3_stmt*, std::string> kept_scratch_statement(sqlite3* db, const std::string& sql) {
  auto state = connection_state(db);
  if (!state) return static_cast<sqlite3_stmt*>(nullptr);
  KeptBatches& kept = *kept_of(*state);
  auto at = kept.statements.find(sql);
  if (at == kept.statements.end()) at = kept.statements.emplace(sql, DALQ_TRY(prepare_kept(db, sql))).first;
  sqlite3_reset(at->second.get());
  sqlite3_clear_bindings(at->second.get());
  return at->second.get();
}

Status<std::string> ready_kept_view(sqlite3* db, const std::string& name, const std::string& create) {
  const std::string drop = "DROP VIEW IF EXISTS temp." + quote_sql_ident(name) + ";\n";
  auto state = connection_state(db);
  if (!state) return exec_sql(db, drop + create + ";");
  KeptBatches& kept = *kept_of(*state);
  KeptView& v = kept.views[name];
  if (!v.stored_sql.empty() && v.create_sql == create) {
    const auto stored = DALQ_TRY(stored_sql(db, kept, name, "view"));
    if (stored && *stored == v.stored_sql) return Unit{};
  }
  v.stored_sql.clear();
  DALQ_TRY(exec_sql(db, drop + create + ";"));
  v.create_sql = create;
  v.stored_sql = DALQ_TRY(stored_sql(db, kept, name, "view")).value_or(std::string());
  return Unit{};
}

namespace {

// What the connection keeps, or null when it keeps nothing yet; read
// without making it.
std::shared_ptr<KeptBatches> kept_if_any(sqlite3* db) {
  auto state = connection_state(db);
  if (!state) return nullptr;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->kept_batches;
}

}  // namespace

bool view_kept(sqlite3* db, std::string_view name) {
  const auto kept = kept_if_any(db);
  if (!kept) return false;
  const auto at = kept->views.find(name);
  return at != kept->views.end() && !at->second.stored_sql.empty();
}

bool scratch_table_kept(sqlite3* db, std::string_view name) {
  if (name.substr(0, kScratchPrefix.size()) != kScratchPrefix) return false;
  const auto kept = kept_if_any(db);
  if (!kept) return false;
  const auto at = kept->tables.find(name);
  return at != kept->tables.end() && at->second.made;
}

void forget_kept_batches(KeptBatches& kept) {
  kept.batches.clear();
  kept.statements.clear();
  kept.tables.clear();
  kept.schema_lookup.reset();
}

}  // namespace dalq
