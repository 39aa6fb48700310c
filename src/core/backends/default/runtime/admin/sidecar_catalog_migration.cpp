#include "core/backends/default/runtime/admin/sidecar_catalog_migration.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/backends/default/schema.h"
#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// Parents before the tables whose foreign keys point at them.
constexpr std::array<const char*, 5> kRelaxTables = {"dalq_fulltext_index_catalog", "dalq_fulltext_dirty",
                                                     "dalq_vector_index_catalog", "dalq_vector_dirty",
                                                     "dalq_vector_embedding_row_cache"};
constexpr std::array<const char*, 4> kNotNullPkTables = {"dalq_fulltext_index_catalog", "dalq_vector_index_catalog",
                                                         "dalq_vector_dirty", "dalq_vector_embedding_row_cache"};

constexpr std::string_view kNotNullPk = "index_name TEXT NOT NULL PRIMARY KEY";
constexpr std::string_view kNullablePk = "index_name TEXT PRIMARY KEY";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Result<std::optional<std::string>, std::string> stored_create_sql(sqlite3* db, const char* table) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db,
                                             "SELECT sql\n"
                                             "                   FROM sqlite_master\n"
                                             "                  WHERE type = 'table'\n"
                                             "                    AND name = ?1"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, table));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return std::optional<std::string>(column_text(stmt.get(), 0));
}

Result<std::vector<std::string>, std::string> column_names(sqlite3* db, const std::string& table) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT name FROM pragma_table_info(?1, 'main')"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, table));
  std::vector<std::string> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    out.push_back(column_text(stmt.get(), 0));
  }
}

// Moves each existing table aside under its name plus `suffix`, creates the
// tables anew from `create_sql`, copies every column old and new share, then
// drops the old tables. Foreign keys stay on, and a parent that is renamed
// takes its children's references along, so dropping an old parent while an
// old child still pointed at it would cascade into the queues: every table is
// moved aside before anything is created, parents are filled before their
// children, and the old children go before the old parents.
Status<std::string> rebuild_tables(sqlite3* db, std::span<const char* const> tables, std::string_view suffix,
                                   const std::string& create_sql) {
  std::vector<bool> existed(tables.size(), false);
  const auto aside = [&](size_t i) { return quote_sql_ident(std::string(tables[i]) + std::string(suffix)); };
  std::string move_aside;
  for (size_t i = tables.size(); i-- > 0;) move_aside += fmt::format("DROP TABLE IF EXISTS {};", aside(i));
  for (size_t i = 0; i < tables.size(); ++i) {
    existed[i] = DALQ_TRY(stored_create_sql(db, tables[i])).has_value();
    if (existed[i]) move_aside += fmt::format("ALTER TABLE {} RENAME TO {};", quote_sql_ident(tables[i]), aside(i));
  }
  DALQ_TRY(exec_sql(db, move_aside));
  DALQ_TRY(exec_sql(db, create_sql));

  std::string copy;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!existed[i]) continue;
    const std::string old_name = std::string(tables[i]) + std::string(suffix);
    const auto fresh = DALQ_TRY(column_names(db, tables[i]));
    const auto old = DALQ_TRY(column_names(db, old_name));
    std::string cols;
    for (const std::string& c : fresh) {
      bool shared = false;
      for (const std::string& o : old) shared = shared || o == c;
      if (!shared) continue;
      if (!cols.empty()) cols += ", ";
      cols += quote_sql_ident(c);
    }
    if (!cols.empty())
      copy += fmt::format("INSERT INTO {0}({1}) SELECT {1} FROM {2};", quote_sql_ident(tables[i]), cols,
                          quote_sql_ident(old_name));
  }
  for (size_t i = tables.size(); i-- > 0;)
    if (existed[i]) copy += fmt::format("DROP TABLE {};", aside(i));
  return exec_sql(db, copy);
}

Result<int64_t, std::string> count_unnamed(sqlite3* db, const char* table) {
  auto stmt =
      DALQ_TRY(prepare_statement_sql(db, fmt::format("SELECT COUNT(*) FROM {} WHERE index_name IS NULL", table)));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

}  // namespace

Status<std::string> migrate_sidecar_catalogs_relax(sqlite3* db) {
  bool node_only = false;
  for (const char* table : kRelaxTables) {
    const auto sql = DALQ_TRY(stored_create_sql(db, table));
    if (sql && sql->find("'RELATIONSHIP'") == std::string::npos) {
      node_only = true;
      break;
    }
  }
  if (!node_only) return Unit{};
  const std::string create = replace_all(
      std::string(schema_fulltext_section()) + std::string(schema_vector_section()), kNotNullPk, kNullablePk);
  return rebuild_tables(db, kRelaxTables, "__relax_old", create);
}

Status<std::string> migrate_sidecar_catalogs_not_null_pk(sqlite3* db) {
  for (const char* table : {"dalq_fulltext_index_catalog", "dalq_vector_index_catalog"}) {
    if (DALQ_TRY(count_unnamed(db, table)) != 0)
      return make_err(fmt::format("cannot migrate {}: index_name contains NULL values", table));
  }
  // The fresh sections create the four tables moved aside; the full-text
  // queue, already in its current form, is left as it is.
  const std::string create = std::string(schema_fulltext_section()) + std::string(schema_vector_section());
  return rebuild_tables(db, kNotNullPkTables, "__not_null_pk_old", create);
}

}  // namespace dalq
