// Bound input tables: named temporary tables over in-memory rows that Cypher
// reads with BIND('name'). Bound to a database (until it closes or the name is
// bound again), to a transaction (until it ends), or created by a statement's
// own steps (until the stream ends).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bind_sources.h"
#include "types/result.h"

namespace dalq {

struct Database;
struct Transaction;

using BoundInputList = std::vector<std::pair<std::string, std::shared_ptr<BindSource>>>;

// Creates (or replaces) the bind-rows table `name` over `source` and records
// it in the owner's bound list, replacing an earlier entry of that name.
Status<std::string> bind_cells_vtab_owned(Database& db, const std::string& name, std::shared_ptr<BindSource> source);
Status<std::string> bind_cells_tx_vtab_owned(Transaction& tx, const std::string& name,
                                             std::shared_ptr<BindSource> source);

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

// Step EnsureBindSource: succeeds when the named table or view can be read.
Status<std::string> resolve_bind_source(sqlite3* db, const std::string& name);
// Whether "SELECT 1 FROM <table_text> LIMIT 0" prepares and runs.
bool probe_bind_source(sqlite3* db, const std::string& table_text);

// The CREATE VIRTUAL TABLE statement of a bind-rows table.
std::string bind_rows_create_sql(const std::string& name, const std::vector<std::string>& columns,
                                 const void* source);

}  // namespace dalq
