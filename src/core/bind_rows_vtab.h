// The dalq_bind_rows virtual-table module: a read-only SQL view of a
// BindSource held in memory. The module arguments name the columns (each an
// SQL identifier, quoted) and carry the token under which the table's
// BindSlot is registered on the connection ("token=<n>"). An address is
// never read from SQL: a token the connection's registry does not hold
// fails the table cleanly.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

// The slots of one connection's bind tables by token. The registry holds
// them weakly: a slot lives as long as the owner of its table (a bound list,
// a stream, the bulk batches) and each table connected over it.
class BindSlotRegistry {
 public:
  uint64_t add(const std::shared_ptr<BindSlot>& slot);
  std::shared_ptr<BindSlot> find(uint64_t token);

 private:
  std::mutex mu_;
  uint64_t next_ = 1;
  size_t swept_at_ = 64;
  std::unordered_map<uint64_t, std::weak_ptr<BindSlot>> slots_;
};

// Registers a slot on the connection of an open database: its token, written
// into the table's USING(...) as "token=<n>".
Result<uint64_t, std::string> register_bind_slot(sqlite3* db, const std::shared_ptr<BindSlot>& slot);
// The slot of a token on this connection; null when it has none.
std::shared_ptr<BindSlot> find_bind_slot(sqlite3* db, uint64_t token);

// Column names and slot token of a bind module's USING(...) arguments.
// Shared with the Arrow module, which takes the same arguments.
struct BindModuleArgs {
  std::vector<std::string> columns;
  uint64_t token = 0;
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
// name for the tables the connection keeps for its own statements' rows. The
// module's client data is the connection's slot registry.
Status<std::string> register_bind_rows_module(sqlite3* db, const char* name = "dalq_bind_rows");

// Registers `module` on the connection with its slot registry as client
// data (shared by both bind modules).
Status<std::string> register_bind_module(sqlite3* db, const char* name, const sqlite3_module* module);

// "CREATE VIRTUAL TABLE temp.<name>\n           USING <module>(<columns>,
// token=<n>);" with the name and columns quoted.
std::string bind_table_create_sql(std::string_view module, const std::string& name,
                                  const std::vector<std::string>& columns, uint64_t token);

}  // namespace dalq
