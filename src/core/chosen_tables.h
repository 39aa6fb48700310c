// Temp tables that a native step fills for the result SELECT after it and
// that a result reads again each time the host opens its rows: a run never
// refills a table that an open result still reads. The step picks a suffix
// under which none of its tables is held ("" first, then "_1", "_2", ...),
// fills the suffixed tables and announces them; the result SELECT that
// follows reads them (its text, written over the unsuffixed names, is
// rewritten) and holds them for as long as the result lives.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_handle.h"
#include "types/result.h"

namespace dalq {

struct ChosenTables {
  std::vector<std::string> tables;  // as the SELECT names them
  std::string suffix;

  std::vector<std::string> names() const;
  // `sql` with every table of `tables` renamed to its suffixed name.
  std::string rewrite(std::string_view sql) const;
};

// The numbered sets of one step's tables made on a connection (0 the
// unsuffixed one), each with the statements that empty its tables, prepared
// on the set's first use.
struct MadeTableSets {
  std::vector<std::string> tables;
  struct Set {
    std::vector<SqliteStatement> empties;
  };
  std::map<size_t, Set> made;
};

// What a connection made and last announced (core/connection_state.h).
struct ResultTableChoices {
  std::optional<ChosenTables> announced;
  std::map<std::string, MadeTableSets, std::less<>> made;  // by the first table's name
};

// The suffix for a run of a step that fills `tables`; the step creates them
// with `create_sql` (CREATE TEMP TABLE IF NOT EXISTS, written over the
// unsuffixed names) and empties them. While no statement of the connection
// runs, the set after the chosen one is created ahead (a schema change
// would hurt a running statement) and sets beyond the first spare that no
// result holds any more are dropped.
std::string choose_result_tables(sqlite3* db, const std::vector<std::string>& tables, std::string_view create_sql);

// Chooses as choose_result_tables does and readies the chosen set for the
// run: created when the connection has not made it (or lost it to a
// rollback), emptied through statements prepared once for the set. The
// error is SQLite's message.
Result<std::string, std::string> ready_result_tables(sqlite3* db, const std::vector<std::string>& tables,
                                                     std::string_view create_sql);

// The step's choice, for the result SELECT that follows it: taken (and
// forgotten) by the next result of the connection, none when that result's
// SELECT names none of the tables.
void announce_result_tables(sqlite3* db, ChosenTables chosen);
std::optional<ChosenTables> take_announced_result_tables(sqlite3* db, std::string_view sql);

// Holds the tables (see hold_result_tables) until the returned object goes.
std::shared_ptr<void> hold_tables_for_result(sqlite3* db, std::vector<std::string> names);

}  // namespace dalq
