// Small operations on the connection shared by the statement streams and the
// step executor: batches with readable failures, temp-object cleanup, explain
// savepoints, SQL texts of two step kinds, standalone batches, splitting.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace dalq {

struct ConnectionState;

// Runs a batch; a failure reads "SQLite execute_batch failed: {msg}". With
// DALQ_DEBUG_SQL the SQL follows after "--- SQL ---" (cut at 32,768 bytes on
// a character boundary).
Status<std::string> execute_sql_batch(sqlite3* db, std::string_view sql);
// The failure text of execute_sql_batch for a message and an SQL text.
std::string sql_batch_failure_text(std::string_view message, std::string_view sql);

// Drops a temporary table or view by name (after the __pad_ views that may read it).
Status<std::string> drop_temp_object(sqlite3* db, const std::string& name);
// Drops every recorded name, newest first, ignoring failures; empties the list.
void drop_stream_temp_objects(sqlite3* db, std::vector<std::string>& names);

// Temp tables an open result table still reads, kept in the connection's
// state (core/connection_state.h): the step that drops leftovers of failed
// statements before a later statement (one run while the host still reads
// an earlier result) leaves them. A connection no open database owns holds
// none.
void hold_result_tables(ConnectionState& state, const std::vector<std::string>& names);
void let_go_result_tables(ConnectionState& state, const std::vector<std::string>& names);
void hold_result_tables(sqlite3* db, const std::vector<std::string>& names);
bool result_table_held(sqlite3* db, const std::string& name);

Status<std::string> open_explain_savepoint(sqlite3* db, const std::string& name);
Status<std::string> rollback_explain_savepoint(sqlite3* db, const std::string& name);

// Rolls back a transaction that a stream owns (not inside an outer one) and
// clears the ownership flag. Failures are ignored.
void abort_owned_transaction(sqlite3* db, bool& owns_transaction, bool inside_outer_transaction);

std::optional<std::string> create_or_truncate_bind_sql(std::string_view table,
                                                       const std::vector<std::string>& columns);
std::optional<std::string> insert_select_sql(std::string_view table, const std::vector<std::string>& columns,
                                             std::string_view select_sql);

// Runs a batch in its own write transaction with foreign keys off, restoring
// the foreign-key setting afterwards whatever happens.
Status<std::string> run_standalone_batch(sqlite3* db, std::string_view sql);

// The statements of a batch, trimmed and without their semicolons. A
// statement ends at a semicolon outside strings, identifiers and comments
// that SQLite itself takes as the end of a complete statement, so a trigger
// body stays whole.
std::vector<std::string> split_sql_statements(std::string_view sql);
std::string first_sql_keyword(std::string_view sql);
std::string sql_text_literal(std::string_view text);

}  // namespace dalq
