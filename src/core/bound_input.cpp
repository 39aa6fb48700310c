#include "core/bound_input.h"


#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/arrow_bind_vtab.h"
#include "core/bind_rows_vtab.h"
#include "core/database.h"
#include "core/host_errors.h"
#include "core/result_table.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "core/step_support.h"
#include "core/transaction.h"
#include "core/backends/default/schema.h"
#include "types/text_bytes.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// SQLite compares column names without regard to ASCII letter case, so two
// bound columns named "Name" and "name" cannot both be declared, although the
// query language tells them apart. Refused here with a message that says so.
Status<std::string> check_column_names(const std::vector<std::string>& columns) {
  // No SQL name can hold a NUL: SQLite would read the name only up to it.
  for (const std::string& c : columns)
    if (c.find('\0') != std::string::npos)
      return make_err(fmt::format("bound column name '{}' holds a NUL character, which column names cannot hold",
                                  nul_escaped(c)));
  std::vector<std::pair<std::string, size_t>> folded;
  folded.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string f = columns[i];
    for (char& c : f)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    folded.emplace_back(std::move(f), i);
  }
  std::sort(folded.begin(), folded.end());
  for (size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first != folded[i - 1].first) continue;
    const std::string& a = columns[std::min(folded[i - 1].second, folded[i].second)];
    const std::string& b = columns[std::max(folded[i - 1].second, folded[i].second)];
    if (a == b) return make_err(fmt::format("duplicate column name '{}'", a));
    return make_err(fmt::format("column names '{}' and '{}' differ only in letter case; bound columns need names "
                                "that differ otherwise",
                                a, b));
  }
  return Unit{};
}

Status<std::string> ensure_module(sqlite3* db, bool& registered) {
  if (registered) return Unit{};
  DALQ_TRY(register_bind_rows_module(db));
  registered = true;
  return Unit{};
}

Status<std::string> ensure_arrow_module(sqlite3* db, bool& registered) {
  if (registered) return Unit{};
  DALQ_TRY(register_bind_arrow_module(db));
  registered = true;
  return Unit{};
}

// An entry of a bound list: the slot whose address the table's USING(...)
// names, the module and columns it was made with, and the text SQLite keeps
// for it, which tells whether the table of that name is still this one (a
// rolled-back transaction, another owner's bind of the name or the end of a
// transaction may have dropped it or brought back an older one).
struct BoundTable {
  std::shared_ptr<BindSlot> slot = std::make_shared<BindSlot>();
  bool arrow = false;
  // Dropped inside a transaction for a table of other columns: kept, as a
  // rollback brings its table back, until the connection is out of the
  // transaction.
  bool retired = false;
  std::vector<std::string> columns;
  std::string stored_sql;
};

// Every entry of a bound list is a BoundTable, made below.
BoundTable& table_of(const std::shared_ptr<const void>& entry) {
  return *const_cast<BoundTable*>(static_cast<const BoundTable*>(entry.get()));
}

constexpr const char* kStoredTableSql = "SELECT sql FROM sqlite_temp_master WHERE type = 'table' AND name = ?1";

// The text SQLite keeps for the temp table `name`; none when there is none.
Result<std::optional<std::string>, std::string> stored_table_sql(sqlite3* conn, const std::string& name) {
  auto st = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(conn), conn, kStoredTableSql));
  DALQ_TRY(bind_text(conn, st.get(), 1, name));
  const int rc = sqlite3_step(st.get());
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) out = column_text(st.get(), 0);
  else if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(conn));
  sqlite3_reset(st.get());
  return out;
}

// Out of any transaction nothing can bring a dropped table back: of the
// entries of a name that has retired ones only the one whose table is there
// stays, and it is current again.
Status<std::string> settle_retired(sqlite3* conn, BoundInputList& list) {
  if (!in_autocommit(conn)) return Unit{};
  std::vector<std::string> names;
  for (const auto& e : list)
    if (table_of(e.second).retired) names.push_back(e.first);
  if (names.empty()) return Unit{};
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    const auto stored = DALQ_TRY(stored_table_sql(conn, name));
    std::erase_if(list, [&](const auto& e) {
      if (e.first != name) return false;
      BoundTable& t = table_of(e.second);
      if (stored && *stored == t.stored_sql) {
        t.retired = false;
        return false;
      }
      return true;
    });
  }
  return Unit{};
}

// A bound table is a temporary table of the connection, and SQLite reads an
// unqualified name from the temporary tables first: a table bound as "node"
// would stand in for the graph's own, one bound as "__binds_1" or
// "__pad_t" for a table or view of the engine's statements. Such names are
// the engine's.
Status<std::string> check_bind_name(sqlite3* conn, const std::string& name) {
  if (is_reserved_bind_name(name))
    return make_err(fmt::format("cannot bind a table as '{}': names beginning with '__', 'dalq_' or 'sqlite_' are "
                                "reserved for the engine's own tables",
                                name));
  auto st = DALQ_TRY(prepare_statement_sql(conn, "SELECT 1 FROM main.sqlite_master WHERE name = ?1 COLLATE NOCASE"));
  DALQ_TRY(bind_text(conn, st.get(), 1, name));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW || is_schema_object_name(name))
    return make_err(fmt::format("cannot bind a table as '{}': the database has a table or index of that name", name));
  if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(conn));
  st.reset();
  // SQLite tells table names apart without regard to ASCII letter case.
  auto other = DALQ_TRY(prepare_statement_sql(
      conn, "SELECT name FROM sqlite_temp_master WHERE name = ?1 COLLATE NOCASE AND name <> ?1 LIMIT 1"));
  DALQ_TRY(bind_text(conn, other.get(), 1, name));
  const int found = sqlite3_step(other.get());
  if (found == SQLITE_ROW)
    return make_err(fmt::format("cannot bind a table as '{}': a table named '{}' is bound already, and names that "
                                "differ only in letter case cannot both be bound",
                                name, column_text(other.get(), 0)));
  if (found != SQLITE_DONE) return make_err(sqlite_errmsg(conn));
  return Unit{};
}

// Binds `rows` under `name` for the owner of `list`. When the owner's table
// of the name is still there and was made by the same module with the same
// columns, it reads the new rows from now on: the schema stays as it is, so
// every statement prepared over the table stays prepared. Otherwise any
// temporary object of the name is dropped and the table made again.
Status<std::string> bind_table(sqlite3* conn, BoundInputList& list, const std::string& name, bool arrow,
                               const std::vector<std::string>& columns, std::shared_ptr<const void> rows) {
  DALQ_TRY(check_bind_name(conn, name));
  DALQ_TRY(settle_retired(conn, list));
  for (const auto& e : list) {
    if (e.first != name) continue;
    BoundTable& t = table_of(e.second);
    if (t.retired || t.arrow != arrow || t.columns != columns) continue;
    const auto stored = DALQ_TRY(stored_table_sql(conn, name));
    if (!stored || *stored != t.stored_sql) break;
    t.slot->rows = std::move(rows);
    return Unit{};
  }
  auto table = std::make_shared<BoundTable>();
  table->slot->rows = std::move(rows);
  table->arrow = arrow;
  table->columns = columns;
  const uint64_t token = DALQ_TRY(register_bind_slot(conn, table->slot));
  const std::string create =
      bind_table_create_sql(arrow ? "dalq_bind_arrow" : "dalq_bind_rows", name, columns, token);
  // A read under way may be reading the old table.
  park_reads_under_way(conn);
  DALQ_TRY(drop_temp_object(conn, name));
  // The old table is gone; its rows go with its entry, unless a rollback
  // can still bring the table back.
  if (in_autocommit(conn)) {
    std::erase_if(list, [&](const auto& e) { return e.first == name; });
  } else {
    for (const auto& e : list)
      if (e.first == name) table_of(e.second).retired = true;
  }
  DALQ_TRY(exec_sql(conn, create));
  list.emplace_back(name, table);
  // Unread, the text stays empty and the next bind of the name makes the table again.
  if (auto stored = stored_table_sql(conn, name); stored.ok() && *stored) table->stored_sql = std::move(**stored);
  return Unit{};
}

Status<std::string> bind_owned(sqlite3* conn, bool& registered, BoundInputList& list, const std::string& name,
                               std::shared_ptr<BindSource> source, const char* who) {
  if (!source || source->columns.empty()) return make_err(fmt::format("{}: no columns", who));
  DALQ_TRY(check_column_names(source->columns));
  DALQ_TRY(ensure_module(conn, registered));
  const std::vector<std::string>& columns = source->columns;
  return bind_table(conn, list, name, false, columns, std::move(source));
}

Status<std::string> create_arrow_table(sqlite3* conn, BoundInputList& list, const std::string& name,
                                       std::shared_ptr<ArrowBacking> backing) {
  DALQ_TRY(check_column_names(backing->columns));
  const std::vector<std::string>& columns = backing->columns;
  return bind_table(conn, list, name, true, columns, std::move(backing));
}

// "temp:" and the name of every temporary table and view, sorted.
std::vector<std::string> temp_objects(sqlite3* db) {
  std::vector<std::string> out;
  auto stmt = prepare_statement_sql(db, "SELECT name FROM sqlite_temp_master WHERE type IN ('table', 'view')");
  if (!stmt.ok()) return out;
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) out.push_back("temp:" + column_text(stmt->get(), 0));
  std::sort(out.begin(), out.end());
  return out;
}

Status<std::string> fill_materialized(sqlite3* db, const std::string& qname, const std::string& cols,
                                      const BindSource& source) {
  const size_t ncols = source.columns.size();
  const size_t total = bind_source_row_count(source);
  const size_t per_stmt = std::max<size_t>(1, 999 / ncols);
  std::string group = "(";
  for (size_t c = 0; c < ncols; ++c) group += c ? ", ?" : "?";
  group += ")";
  SqliteStatement full;  // reused for every slice of full size
  for (size_t start = 0; start < total; start += per_stmt) {
    const size_t n = std::min(per_stmt, total - start);
    SqliteStatement partial;
    sqlite3_stmt* stmt = nullptr;
    if (n == per_stmt && full) {
      sqlite3_reset(full.get());
      sqlite3_clear_bindings(full.get());
      stmt = full.get();
    } else {
      std::string sql = fmt::format("INSERT INTO temp.{}({}) VALUES ", qname, cols);
      for (size_t r = 0; r < n; ++r) {
        if (r) sql += ", ";
        sql += group;
      }
      sql += ";";
      auto prepared = DALQ_TRY(prepare_statement_sql(db, sql));
      if (n == per_stmt) {
        full = std::move(prepared);
        stmt = full.get();
      } else {
        partial = std::move(prepared);
        stmt = partial.get();
      }
    }
    int index = 1;
    for (size_t r = start; r < start + n; ++r)
      for (size_t c = 0; c < ncols; ++c) {
        auto v = DALQ_TRY(bind_source_cell_value(source, r, c));
        DALQ_TRY(bind_sql_value(db, stmt, index++, v));
      }
    DALQ_TRY(step_to_end(db, stmt));
  }
  return Unit{};
}

}  // namespace

Status<std::string> bind_cells_vtab_owned(Database& db, const std::string& name, std::shared_ptr<BindSource> source) {
  return bind_owned(db.conn(), db.bind_rows_module_registered, db.bound_inputs, name, std::move(source),
                    "bind_cells_vtab_owned");
}

Status<std::string> bind_cells_tx_vtab_owned(Transaction& tx, const std::string& name,
                                             std::shared_ptr<BindSource> source) {
  if (!tx.database) return make_err(std::string("bind_cells_tx_vtab_owned: transaction has no database"));
  return bind_owned(tx.connection, tx.database->bind_rows_module_registered, tx.bound_inputs, name,
                    std::move(source), "bind_cells_tx_vtab_owned");
}

Status<std::string> bind_arrow_tx_vtab_owned(sqlite3* conn, bool& module_registered, BoundInputList& list,
                                             const std::string& name, std::vector<std::string> columns,
                                             ArrowColumns arrays) {
  DALQ_TRY(ensure_arrow_module(conn, module_registered));
  if (columns.empty()) return make_err(std::string("bind_arrow_tx_vtab_owned: no columns"));
  if (arrays.size() != columns.size())
    return make_err(
        fmt::format("bind_arrow_tx_vtab_owned: arrays len {} != columns len {}", arrays.size(), columns.size()));
  const int64_t rows = arrays[0]->length;
  for (size_t i = 1; i < arrays.size(); ++i)
    if (arrays[i]->length != rows)
      return make_err(fmt::format("bind_arrow_tx_vtab_owned: column {} length {} != {}", i, arrays[i]->length, rows));
  auto backing = std::make_shared<ArrowBacking>();
  backing->columns = std::move(columns);
  backing->rows = rows;
  for (ArrowDataRef& a : arrays) {
    backing->ends.push_back({a->length});
    backing->chunks.push_back({std::move(a)});
  }
  return create_arrow_table(conn, list, name, std::move(backing));
}

Status<std::string> bind_arrow_chunks(sqlite3* conn, bool& module_registered, BoundInputList& list,
                                      const std::string& name, std::vector<std::string> columns,
                                      ArrowChunkLists chunks) {
  DALQ_TRY(ensure_arrow_module(conn, module_registered));
  if (columns.empty()) return make_err(std::string("bind_arrow_chunks: no columns"));
  if (chunks.size() != columns.size())
    return make_err(fmt::format("bind_arrow_chunks: columns {} != chunks_per_col {}", columns.size(), chunks.size()));
  auto backing = std::make_shared<ArrowBacking>();
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (chunks[c].empty()) return make_err(fmt::format("bind_arrow_chunks: column {} has zero chunks", c));
    std::vector<int64_t> ends;
    ends.reserve(chunks[c].size());
    int64_t total = 0;
    for (const ArrowDataRef& a : chunks[c]) {
      if (__builtin_add_overflow(total, a->length, &total))
        return make_err(fmt::format("bind_arrow_chunks: column {} total len overflows", c));
      ends.push_back(total);
    }
    if (c > 0 && total != backing->rows)
      return make_err(fmt::format("bind_arrow_chunks: column {} total len {} != {}", c, total, backing->rows));
    backing->rows = total;
    backing->ends.push_back(std::move(ends));
  }
  backing->columns = std::move(columns);
  backing->chunks = std::move(chunks);
  return create_arrow_table(conn, list, name, std::move(backing));
}

Status<std::string> bind_arrow_columns(Database& db, const std::string& name, std::vector<std::string> columns,
                                       ArrowColumns arrays) {
  return bind_arrow_tx_vtab_owned(db.conn(), db.bind_arrow_module_registered, db.bound_inputs, name,
                                  std::move(columns), std::move(arrays));
}

Status<std::string> tx_bind_arrow_columns(Transaction& tx, const std::string& name, std::vector<std::string> columns,
                                          ArrowColumns arrays) {
  if (!tx.database) return make_err(std::string("tx_bind_arrow_columns: transaction has no database"));
  return bind_arrow_tx_vtab_owned(tx.connection, tx.database->bind_arrow_module_registered, tx.bound_inputs, name,
                                  std::move(columns), std::move(arrays));
}

Status<std::string> bind_arrow_batches(Database& db, const std::string& name, std::vector<std::string> columns,
                                       ArrowChunkLists chunks) {
  return bind_arrow_chunks(db.conn(), db.bind_arrow_module_registered, db.bound_inputs, name, std::move(columns),
                           std::move(chunks));
}

Status<std::string> tx_bind_arrow_batches(Transaction& tx, const std::string& name,
                                          std::vector<std::string> columns, ArrowChunkLists chunks) {
  if (!tx.database) return make_err(std::string("tx_bind_arrow_batches: transaction has no database"));
  return bind_arrow_chunks(tx.connection, tx.database->bind_arrow_module_registered, tx.bound_inputs, name,
                           std::move(columns), std::move(chunks));
}

Status<std::string> bind_rows_source_step(sqlite3* db, bool& module_registered,
                                          std::vector<std::string>& stream_temp_names,
                                          std::vector<std::shared_ptr<const BindSource>>& stream_sources,
                                          const std::string& name, std::shared_ptr<const BindSource> source) {
  if (!source || source->columns.empty())
    return make_err(std::string("BindRowsSource requires at least one column"));
  DALQ_TRY(check_column_names(source->columns));
  DALQ_TRY(ensure_module(db, module_registered));
  DALQ_TRY(drop_temp_object(db, name));
  auto slot = std::make_shared<BindSlot>();
  slot->rows = source;
  const uint64_t token = DALQ_TRY(register_bind_slot(db, slot));
  DALQ_TRY(exec_sql(db, bind_table_create_sql("dalq_bind_rows", name, source->columns, token)));
  stream_temp_names.push_back(name);
  // Kept by the stream through the slot, which holds the source.
  stream_sources.push_back(std::shared_ptr<const BindSource>(std::move(slot), source.get()));
  return Unit{};
}

Status<std::string> bind_rows_materialized_source_step(sqlite3* db, std::vector<std::string>& stream_temp_names,
                                                       const std::string& name, const BindSource& source) {
  if (source.columns.empty())
    return make_err(std::string("BindRowsMaterializedSource requires at least one column"));
  DALQ_TRY(check_column_names(source.columns));
  DALQ_TRY(drop_temp_object(db, name));
  const std::string qname = quote_sql_ident(name);
  std::string decl, cols;
  for (size_t c = 0; c < source.columns.size(); ++c) {
    if (c) {
      decl += ", ";
      cols += ", ";
    }
    const std::string q = quote_sql_ident(source.columns[c]);
    decl += q + " BLOB";
    cols += q;
  }
  DALQ_TRY(exec_sql(db, fmt::format("CREATE TEMP TABLE temp.{}({});", qname, decl)));
  auto filled = fill_materialized(db, qname, cols, source);
  if (!filled.ok()) {
    (void)exec_sql(db, fmt::format("DROP TABLE IF EXISTS temp.{};", qname));
    return filled;
  }
  stream_temp_names.push_back(name);
  return Unit{};
}

namespace {

// The token the USING(...) of the temp table `name` names when it is a
// table of module `module`; none for any other object or none.
Result<std::optional<uint64_t>, std::string> bound_table_token(sqlite3* db, const std::string& name,
                                                               std::string_view module) {
  using R = std::optional<uint64_t>;
  const auto stored = DALQ_TRY(stored_table_sql(db, name));
  if (!stored) return R();
  const std::string using_clause = fmt::format("USING {}(", module);
  const size_t open = stored->find(using_clause);
  if (open == std::string::npos) return R();
  std::vector<std::string_view> args{std::string_view(*stored).substr(open + using_clause.size())};
  const size_t token = args.front().rfind("token=");
  if (token == std::string_view::npos) return R();
  args.front().remove_prefix(token);
  auto parsed = parse_bind_module_args(args, {});
  if (!parsed.ok()) return R();
  return R(parsed->token);
}

// The rows the temp table `name` of module `module` reads now (the slot its
// USING(...) names by token, as the module finds it when it connects); null
// for any other object or none.
Result<std::shared_ptr<const void>, std::string> bound_slot_rows(sqlite3* db, const std::string& name,
                                                                 std::string_view module) {
  using R = std::shared_ptr<const void>;
  const auto token = DALQ_TRY(bound_table_token(db, name, module));
  if (!token) return R();
  const auto slot = find_bind_slot(db, *token);
  return slot ? R(slot->rows) : R();
}

}  // namespace

Result<std::shared_ptr<const BindSource>, std::string> bound_cells_now(sqlite3* db, const std::string& name) {
  using R = std::shared_ptr<const BindSource>;
  const auto rows = DALQ_TRY(bound_slot_rows(db, name, "dalq_bind_rows"));
  if (!rows) return R();
  auto source = std::static_pointer_cast<const BindSource>(rows);
  if (source->kind != BindSource::Kind::Cells) return R();
  return R(std::move(source));
}

Result<std::shared_ptr<const ArrowBacking>, std::string> bound_arrow_now(sqlite3* db, const std::string& name) {
  const auto rows = DALQ_TRY(bound_slot_rows(db, name, "dalq_bind_arrow"));
  return std::static_pointer_cast<const ArrowBacking>(rows);
}

bool probe_bind_source(sqlite3* db, const std::string& table_text) {
  auto stmt = prepare_statement_sql(db, fmt::format("SELECT 1 FROM {} LIMIT 0", table_text));
  if (!stmt.ok()) return false;
  return step_to_end(db, stmt->get()).ok();
}

bool is_reserved_bind_name(std::string_view name) {
  std::string folded(name.substr(0, 7));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded.rfind("__", 0) == 0 || folded.rfind("dalq_", 0) == 0 || folded.rfind("sqlite_", 0) == 0;
}

Result<std::vector<std::string>, std::string> host_bound_table_names(sqlite3* db) {
  auto st = DALQ_TRY(prepare_statement_sql(
      db, "SELECT name FROM sqlite_temp_master WHERE type = 'table' ORDER BY name"));
  std::vector<std::string> candidates;
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    candidates.push_back(column_text(st.get(), 0));
  }
  st.reset();
  std::vector<std::string> out;
  for (std::string& name : candidates)
    if (DALQ_TRY(is_host_bound_table(db, name))) out.push_back(std::move(name));
  return out;
}

Result<bool, std::string> is_host_bound_table(sqlite3* db, const std::string& name) {
  if (is_reserved_bind_name(name)) return false;
  for (std::string_view module : {"dalq_bind_rows", "dalq_bind_arrow"}) {
    const auto token = DALQ_TRY(bound_table_token(db, name, module));
    if (token && find_bind_slot(db, *token)) return true;
  }
  return false;
}

Status<std::string> resolve_bind_source(sqlite3* db, const std::string& name) {
  // Only a table the host bound on this database or transaction: never a
  // table of the schema, nor one of the engine's own, unless the engine's
  // own statement reads it.
  const bool engine_rows = name == kGraphShapeRowsTable && DALQ_TRY(stored_table_sql(db, name));
  if ((engine_rows || DALQ_TRY(is_host_bound_table(db, name))) &&
      probe_bind_source(db, "temp." + quote_sql_ident(name)))
    return Unit{};
  const auto bound = DALQ_TRY(host_bound_table_names(db));
  std::string listed;
  for (size_t i = 0; i < bound.size(); ++i) listed += (i ? ", " : "") + quote_sql_string(bound[i]);
  std::string message = fmt::format(
      "BIND('{}') not provided: no table of that name is bound on this database or transaction (bound: [{}])", name,
      listed);
  // A developer may ask what the connection holds besides.
  if (debug_sql_in_errors()) message += fmt::format(". Temporary objects: [{}]", fmt::join(temp_objects(db), ", "));
  return make_err(std::move(message));
}

}  // namespace dalq
