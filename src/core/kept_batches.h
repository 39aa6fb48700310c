// Scratch tables of the bulk write batches ("__dalq_bulk_" temp tables that
// a batch fills with its rows and reads), kept per connection with the
// batch's statements: a batch run again makes and drops no table, so its
// statements, prepared on its first run, stay valid and run again as they
// are. In the batch text a scratch table is still made with CREATE TEMP
// TABLE (and indexed with CREATE INDEX) and dropped with DROP TABLE IF
// EXISTS; here the first CREATE makes it and every later one empties it, and
// a DROP empties it, so that no run sees the rows of another. A table lost
// since it was made (a rolled-back host transaction made it, or other code
// dropped it) or made with other columns is made again.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace dalq {

struct KeptBatches;
struct BindSource;

// Runs a batch as execute_sql_batch does (same failure texts); one that
// names scratch tables runs with the tables and statements the connection
// keeps. A connection no open database owns keeps nothing: its batches run
// as they are written.
Status<std::string> execute_kept_batch(sqlite3* db, std::string_view sql);

// A scratch table of rows: `key_column` (its declaration) and `columns`
// (quoted names), made when missing and emptied; a table kept with other
// columns gets the missing ones added (a column no statement names stays
// empty), so that a run beside an open result drops no table.
Status<std::string> ready_scratch_rows_table(sqlite3* db, const std::string& name, const std::string& key_column,
                                             const std::vector<std::string>& columns);

// A scratch table of rows held in memory: a table of the bind-rows module
// named `name`, with `columns`, reading `rows` (already in stored form), made
// when missing or made with other columns, else only given the new rows, so
// that the statements over it stay prepared. A DROP of it in a batch lets go
// of the rows. False with a connection no open database owns, which keeps no
// such table (its caller fills a plain one).
Result<bool, std::string> ready_scratch_rows_source(sqlite3* db, const std::string& name,
                                                    const std::vector<std::string>& columns,
                                                    std::shared_ptr<const BindSource> rows);

// A statement over scratch tables kept prepared on the connection (reset,
// without bindings), valid until the next ready_scratch_rows_table; null
// with a connection no open database owns, whose caller prepares its own.
Result<sqlite3_stmt*, std::string> kept_scratch_statement(sqlite3* db, const std::string& sql);

// Whether the connection keeps this scratch table: the cleanup of leftovers
// of failed statements leaves it (the next batch that uses it empties it).
bool scratch_table_kept(sqlite3* db, std::string_view name);

// A temp view made by `create` (its CREATE TEMP VIEW statement), kept per
// connection: made unless the connection made it with this very text and
// still has it as made, so that a statement run again over the same bound
// table changes no schema and the statements kept prepared stay prepared.
// A connection no open database owns makes it every time.
Status<std::string> ready_kept_view(sqlite3* db, const std::string& name, const std::string& create);

// Whether the connection keeps this view (ready_kept_view): the cleanup of
// leftovers of earlier statements leaves it.
bool view_kept(sqlite3* db, std::string_view name);

// Before the connection closes: every kept statement is finalized.
void forget_kept_batches(KeptBatches& kept);

}  // namespace dalq
