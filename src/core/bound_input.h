// Bound input tables: named temporary tables over in-memory rows that Cypher
// reads with BIND('name'). Bound to a database (until it closes or the name is
// bound again), to a transaction (until it ends), or created by a statement's
// own steps (until the stream ends).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrow_data.h"
#include "core/bind_sources.h"
#include "types/result.h"

namespace dalq {

struct Database;
struct Transaction;
struct ArrowBacking;

// (name, the owner's record of the table: what it reads and how it was made;
// only the bind operations here look inside).
using BoundInputList = std::vector<std::pair<std::string, std::shared_ptr<const void>>>;

// Binds `source` as the bind-rows table `name` and records it in the owner's
// bound list. The owner's table of that name made with the same columns is
// kept and reads the new rows (an open scan goes on with the rows it began
// with); any other object of the name is dropped and the table made again.
Status<std::string> bind_cells_vtab_owned(Database& db, const std::string& name, std::shared_ptr<BindSource> source);
Status<std::string> bind_cells_tx_vtab_owned(Transaction& tx, const std::string& name,
                                             std::shared_ptr<BindSource> source);

// Bind-arrow tables over one array per column, or over per-column chunk
// lists read one after the other. Lengths and counts are checked before any
// table is touched; on success the owner's bound list keeps the arrays.
using ArrowColumns = std::vector<ArrowDataRef>;
using ArrowChunkLists = std::vector<std::vector<ArrowDataRef>>;
Status<std::string> bind_arrow_columns(Database& db, const std::string& name, std::vector<std::string> columns,
                                       ArrowColumns arrays);
Status<std::string> tx_bind_arrow_columns(Transaction& tx, const std::string& name, std::vector<std::string> columns,
                                          ArrowColumns arrays);
Status<std::string> bind_arrow_tx_vtab_owned(sqlite3* conn, bool& module_registered, BoundInputList& list,
                                             const std::string& name, std::vector<std::string> columns,
                                             ArrowColumns arrays);
Status<std::string> bind_arrow_batches(Database& db, const std::string& name, std::vector<std::string> columns,
                                       ArrowChunkLists chunks);
Status<std::string> tx_bind_arrow_batches(Transaction& tx, const std::string& name,
                                          std::vector<std::string> columns, ArrowChunkLists chunks);
Status<std::string> bind_arrow_chunks(sqlite3* conn, bool& module_registered, BoundInputList& list,
                                      const std::string& name, std::vector<std::string> columns,
                                      ArrowChunkLists chunks);

// Step BindRowsSource: a bind-rows table over parameter rows. The stream keeps
// the source alive in `stream_sources` and drops the table by its name in
// `stream_temp_names` when it ends.
Status<std::string> bind_rows_source_step(sqlite3* db, bool& module_registered,
                                          std::vector<std::string>& stream_temp_names,
                                          std::vector<std::shared_ptr<const BindSource>>& stream_sources,
                                          const std::string& name, std::shared_ptr<const BindSource> source);

// Step BindRowsMaterializedSource: a plain temporary table filled with the
// rows, in INSERT statements of at most 999 bound values.
Status<std::string> bind_rows_materialized_source_step(sqlite3* db, std::vector<std::string>& stream_temp_names,
                                                       const std::string& name, const BindSource& source);

// Step EnsureBindSource: succeeds when the host bound a table of that name on
// this database or transaction (a bind table of ours, registered on the
// connection, under a name that is not reserved), or when it is a table of
// the engine's own that a statement of the engine reads; fails with
// "BIND('{}') not provided: ..." listing the names the host bound, never
// other tables (unless DALQ_DEBUG_SQL asks for every temporary object).
Status<std::string> resolve_bind_source(sqlite3* db, const std::string& name);
// The tables the engine's own statements read with BIND: the rows of SHOW
// CURRENT GRAPH SHAPE, made and dropped by that statement.
inline constexpr const char* kGraphShapeRowsTable = "__dalq_graph_shape_rows";

// Names a host may not bind: beginning with "__", "dalq_" or "sqlite_" (ASCII
// letter case aside), where the engine's own tables and SQLite's live.
bool is_reserved_bind_name(std::string_view name);
// Whether `name` is a table the host bound on this connection.
Result<bool, std::string> is_host_bound_table(sqlite3* db, const std::string& name);
// The names of the tables the host bound on this connection, sorted.
Result<std::vector<std::string>, std::string> host_bound_table_names(sqlite3* db);
// Whether "SELECT 1 FROM <table_text> LIMIT 0" prepares and runs.
bool probe_bind_source(sqlite3* db, const std::string& table_text);

// The bound cells the temp table `name` reads now: null unless it is a table
// of the bind-rows module over host-bound cells (a view, an Arrow table, a
// table over parameter rows or no table at all).
Result<std::shared_ptr<const BindSource>, std::string> bound_cells_now(sqlite3* db, const std::string& name);
// The same for a table of the bind-arrow module: the Arrow columns it reads
// now, or null.
Result<std::shared_ptr<const ArrowBacking>, std::string> bound_arrow_now(sqlite3* db, const std::string& name);

}  // namespace dalq
