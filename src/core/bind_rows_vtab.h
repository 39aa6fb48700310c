// The dalq_bind_rows virtual-table module: a read-only SQL view of a
// BindSource held in memory. The module arguments name the columns (each an
// SQL identifier, quoted) and carry the address of the table's BindSlot
// ("ptr=0x...").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace dalq {

struct BindSource;

// What a bind table (of either module) reads: the rows now bound under its
// name, a BindSource or an ArrowBacking. The table keeps the slot's address
// for its whole life, so binding the name again with the same columns only
// puts other rows here: no schema change, and statements prepared over the
// table stay prepared. A cursor holds the rows it was opened on until it
// closes, so a scan under way keeps reading them.
struct BindSlot {
  std::shared_ptr<const void> rows;
};

// Column names and source address of a bind module's USING(...) arguments.
// Shared with the Arrow module, which takes the same arguments.
struct BindModuleArgs {
  std::vector<std::string> columns;
  uintptr_t address = 0;
};
// `args` are the arguments after module, schema and table name. Messages
// begin "<module_name>: " unless the name is empty.
Result<BindModuleArgs, std::string> parse_bind_module_args(const std::vector<std::string_view>& args,
                                                           std::string_view module_name);
// "CREATE TABLE x(<col> BLOB, ...)" declaring the table's columns.
std::string bind_table_declaration(const std::vector<std::string>& columns);
// "<col>, <col>, ..." as written into USING(...).
std::string bind_module_column_list(const std::vector<std::string>& columns);

// Both bind modules look a row up by its rowid (1-based, dense) when a
// statement joins on it, instead of scanning every row: xBestIndex takes a
// rowid equality (idxNum 1), xFilter turns it into the range of rows to read,
// [first, end) of `rows` (empty when the value is no row's rowid).
void use_rowid_equality(sqlite3_index_info* info);
std::pair<int64_t, int64_t> filtered_row_range(int idx_num, int argc, sqlite3_value** argv, int64_t rows);

// A text cell for SQLite. One known to end in a NUL is read in place by
// every function that wants a C string (the substr() of a key probe); one
// handed over by its length alone is copied into a terminated buffer first,
// on each such call. So a text without a NUL inside goes over as
// terminated. Shared with the Arrow module.
void result_bind_text(sqlite3_context* ctx, const std::string& s, sqlite3_destructor_type lifetime);

// Registers the module under `name`: "dalq_bind_rows" for bound input, another
// name for the tables the connection keeps for its own statements' rows.
Status<std::string> register_bind_rows_module(sqlite3* db, const char* name = "dalq_bind_rows");

}  // namespace dalq
