// Result tables and the ways of reading them: the row stepping state shared
// by every reader, the row cursor that fills 40-byte cells, and the drains
// (run to completion, rows as text).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "dalq.h"
#include "types/result.h"
#include "types/runtime_blobs.h"
#include "types/sqlite_value.h"

namespace dalq {

struct ConnectionState;
class TableRows;

// Rows of a parked SELECT, row-major, and the failure of the step after them.
struct ParkedRows {
  std::vector<SqliteValue> cells;
  size_t columns = 0;
  size_t rows = 0;
  std::optional<std::string> error;
};

// A table's column names (or kinds), made once and shared by every table of
// a kept program: a table made again copies none.
template <class T>
class SharedColumns {
 public:
  SharedColumns() = default;
  explicit SharedColumns(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  explicit SharedColumns(std::shared_ptr<const std::vector<T>> items) : items_(std::move(items)) {}

  const std::vector<T>& list() const { return items_ ? *items_ : empty(); }
  operator const std::vector<T>&() const { return list(); }
  size_t size() const { return list().size(); }
  const T& operator[](size_t i) const { return (*items_)[i]; }
  bool operator==(const std::vector<T>& other) const { return list() == other; }

 private:
  static const std::vector<T>& empty() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

// One prepared result SELECT. Parameter values are literals in its SQL, or,
// for a program reused across values, bound to its ?1, ?2, ...
struct ResultTable {
  sqlite3* connection = nullptr;
  SqliteStatement stmt;
  SharedColumns<std::string> column_names;
  SharedColumns<uint8_t> column_kinds;  // one per column (0 value, 1 node, 2 relationship, 3 path)
  std::optional<uint64_t> row_limit;
  // What the SELECT reads that must outlive the stream that made the table
  // (the stream's parameters, bound sources, clock rows); released with the table.
  std::shared_ptr<void> keep_alive;
  // The temp tables a step chose for this result, held while it lives so
  // that no later run refills them (core/chosen_tables.h).
  std::shared_ptr<void> tables_hold;
  // Where the statement goes back to when the table is done (none: finalized).
  std::shared_ptr<StatementPool> pool;
  std::string pool_key;
  // Or the kept program the statement belongs to.
  std::shared_ptr<StatementHome> home;
  // The result of the SELECT's first step when it was taken before the
  // table was handed out (SQLITE_ROW or SQLITE_DONE), else 0; the first
  // read of the rows starts from it instead of from a reset.
  int first_step = 0;
  // The connection's state (set by the table's maker when at hand, else
  // looked up when the table is handed out).
  std::shared_ptr<ConnectionState> state;
  // Once handed out to the host, the table is a read that may be under way
  // between the host's calls: its first step taken, or a row cursor part of
  // the way through. Before another statement runs on the connection such a
  // read is parked: its remaining rows are read into memory and its
  // statement let go, for SQLite fails a DROP TABLE while a SELECT runs
  // beside it and aborts the SELECT on a rollback of a transaction that
  // changed the schema (temp tables included). The read goes on from memory.
  ConnectionState* handed_out_in = nullptr;
  TableRows* reading = nullptr;          // the row cursor reading it now
  std::unique_ptr<ParkedRows> parked;    // its first step's rows, parked

  ResultTable() = default;
  ResultTable(const ResultTable&) = delete;
  ResultTable& operator=(const ResultTable&) = delete;
  ResultTable(ResultTable&&) = default;
  ResultTable& operator=(ResultTable&&) = default;
  // The statement is finalized before what it reads is released.
  ~ResultTable();

  size_t column_count() const { return column_names.size(); }
  // Parks the read under way (see handed_out_in), if any.
  void park();
};

// Registers a table about to be handed to the host (its address stays put
// from here on) as a read that may be under way; its destructor lets go.
void hand_out_table(ResultTable& table);
// Parks every read under way on the connection of an open database.
void park_reads_under_way(ConnectionState& state);
void park_reads_under_way(sqlite3* db);

// Prepares a result SELECT: column names from the statement, the kinds
// resized to the column count (missing entries 0). With a pool, an idle
// statement of the same text is reused and the table returns it when done.
Result<ResultTable, std::string> prepare_result_table(sqlite3* db, const std::string& select_sql,
                                                      std::vector<uint8_t> column_kinds,
                                                      std::optional<uint64_t> row_limit,
                                                      const std::shared_ptr<StatementPool>& pool = nullptr,
                                                      const std::vector<SqliteValue>* binds = nullptr);

// Stepping state over a table: each open runs the SELECT from its first row.
class TableRows {
 public:
  enum class Step : uint8_t { Row, Done, Error };

  explicit TableRows(ResultTable& table);
  ~TableRows();
  TableRows(const TableRows&) = delete;
  TableRows& operator=(const TableRows&) = delete;

  // Next row within the row limit; on Error the message is in error().
  Step next();
  // Reads the rest of a SELECT under way into memory and lets the statement
  // go; the rows then come from there.
  void park();
  const std::string& error() const { return error_; }
  // Column of the current row, valid until the next step.
  TaggedCell cell(int col) const;
  int column_count() const { return column_count_; }
  const ResultTable& table() const { return *table_; }

 private:
  ResultTable* table_;
  bool running_ = false;
  int pending_ = 0;  // the table's first step, not yet returned
  std::optional<uint64_t> remaining_;
  int column_count_ = 0;
  std::string error_;
  std::unique_ptr<ParkedRows> parked_;
  size_t row_ = 0;          // the current parked row
  size_t next_parked_ = 0;  // the next one
};

// The cursor behind a row-cursor handle: one payload buffer reused for its
// whole life.
class RowCursor {
 public:
  explicit RowCursor(ResultTable& table);
  ~RowCursor();
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;

  // 1 a row (cells written to out[0..columns)), 0 the end, -1 an error.
  int next_row(DalqCell* out, std::string& error);
  // Up to max_rows rows into out (row-major); 1 with rows, 0 at the end,
  // -1 an error. The caller has checked the capacity.
  int next_batch(DalqCell* out, size_t max_rows, size_t& rows_out, std::string& error);
  size_t column_count() const { return columns_; }

 private:
  void write_row(DalqCell* out, bool& any_payload);
  void point_payload_cells(DalqCell* out, size_t cells) const;

  TableRows rows_;
  size_t columns_;
  std::string buffer_;
  bool finished_ = false;
};

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// A cell as text: "NULL", "true"/"false", decimal integers, shortest doubles
// without exponent ("NaN", "inf", "-inf"), text as is (invalid UTF-8 replaced).
std::string tagged_cell_text(const TaggedCell& t);

// Steps every row and decodes every cell, keeping nothing.
Status<std::string> drain_table_discard(ResultTable& table);
// Appends every row as texts: "NULL", "true"/"false", decimal integers,
// shortest doubles without exponent ("NaN", "inf", "-inf"), text as is
// (invalid UTF-8 replaced).
Status<std::string> drain_table_rows(ResultTable& table, std::vector<std::vector<std::string>>& rows);

// A whole table read to its end: its column names and every row (the texts of
// drain_table_rows).
struct CollectedTable {
  std::vector<std::string> column_names;
  std::vector<std::vector<std::string>> rows;
};
Result<CollectedTable, std::string> collect_table_rows(ResultTable& table);

}  // namespace dalq
