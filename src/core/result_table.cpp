/*
 * Turns the rows of a prepared result SELECT into C cells, texts or copies held in memory.
 * prepare_result_table makes a table, hand_out_table registers its address with the connection,
 * and a RowCursor or one of the drains then reads it. Each of these readers goes through
 * TableRows, which takes rows either from the live statement or from parked copies, so its callers
 * need not know which. The list of handed-out tables in ConnectionState is shared and changed
 * under its mutex. A table must be in its final place before it is handed out, and must outlive
 * any reader opened on it.
 */
#include "core/result_table.h"

#include <cmath>
#include <cstring>

#include "core/c_boundary.h"
#include "core/connection_state.h"
#include "core/stop_control.h"
#include "types/json_writer.h"
#include "types/sqlite_value.h"
#include "types/text_bytes.h"
#include "types/name_mark.h"

namespace dalq {

namespace {

DalqCell placeholder_cell(int32_t type) {
  DalqCell c{};
  c.type = type;
  c.data = empty_output_placeholder();
  c.len = 0;
  return c;
}

// Text and Json cells leave here with length 0 and the placeholder pointer; write_row fills in
// their bytes afterwards.
DalqCell scalar_cell(const TaggedCell& t) {
  DalqCell c = placeholder_cell(static_cast<int32_t>(t.type));
  if (t.type == TaggedCell::Type::Bool || t.type == TaggedCell::Type::Integer) c.int_value = t.i;
  if (t.type == TaggedCell::Type::Float) c.float_value = t.f;
  return c;
}

bool has_payload(const TaggedCell& t) {
  return (t.type == TaggedCell::Type::Text || t.type == TaggedCell::Type::Json) && !t.bytes().empty();
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  // min is the smallest code point that needs n bytes, which lets the final check refuse overlong
  // forms: C0 80 decodes to 0, below 0x80.
  if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  // The shift leaves just the lead byte's value bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Surrogates are refused although their byte pattern is well formed: ED A0 80 gives 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8_sequence(s, i);
    // A bad position advances by one byte, so a broken sequence can give several replacement
    // characters: E2 82 followed by A becomes two of them and then A.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string tagged_cell_text(const TaggedCell& t) {
  switch (t.type) {
    case TaggedCell::Type::Null: return "NULL";
    case TaggedCell::Type::Bool: return t.i ? "true" : "false";
    case TaggedCell::Type::Integer: return std::to_string(t.i);
    case TaggedCell::Type::Float: {
      // NaN and the infinities get fixed texts here, so append_display_float receives finite
      // numbers only.
      if (std::isnan(t.f)) return "NaN";
      if (std::isinf(t.f)) return t.f > 0 ? "inf" : "-inf";
      std::string out;
      append_display_float(out, t.f);
      return out;
    }
    default: return utf8_lossy(t.bytes());
  }
}

namespace {

// Steps a running SELECT to its end (at most `limit` rows), keeping its rows;
// `first` is a step already taken whose row was not handed out yet. The
// statement is reset: it no longer holds the connection.
std::unique_ptr<ParkedRows> park_statement(sqlite3* db, sqlite3_stmt* stmt, int first,
                                           std::optional<uint64_t> limit) {
  auto parked = std::make_unique<ParkedRows>();
  parked->columns = static_cast<size_t>(sqlite3_column_count(stmt));
  int rc = first != 0 ? first : sqlite3_step(stmt);
  // One step is taken beyond the last row kept, so at the limit the loop can end with rc still
  // SQLITE_ROW, which is not a failure.
  while (rc == SQLITE_ROW && !(limit && parked->rows >= *limit)) {
    for (size_t c = 0; c < parked->columns; ++c) {
      const SqliteValueRef v = SqliteValueRef::from_column(stmt, static_cast<int>(c));
      SqliteValue owned;
      owned.kind = v.kind;
      owned.i = v.i;
      owned.f = v.f;
      // The bytes are copied because SQLite may free or reuse column memory at the next step.
      if (v.data != nullptr) owned.bytes.assign(reinterpret_cast<const char*>(v.data), v.size);
      parked->cells.push_back(std::move(owned));
    }
    ++parked->rows;
    rc = sqlite3_step(stmt);
  }
  // Rows read before a failure stay in parked, so the reader gets them first and the error after
  // them.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) parked->error = sqlite_errmsg(db);
  sqlite3_reset(stmt);
  return parked;
}

}  // namespace

void hand_out_table(ResultTable& table) {
  // Without a connection state the table stays unregistered. Otherwise table.state shares
  // ownership of it, which keeps the raw pointer handed_out_in valid for the destructor.
  if (!table.state) table.state = connection_state(table.connection);
  if (!table.state) return;
  ConnectionState& st = *table.state;
  std::lock_guard<std::mutex> lock(st.mu);
  st.tables_handed_out.push_back(&table);
  // The counter mirrors the list's size, so that park_reads_under_way can return without taking
  // the mutex when nothing is handed out.
  st.tables_handed_out_count.store(st.tables_handed_out.size(), std::memory_order_relaxed);
  table.handed_out_in = &st;
}

void ResultTable::park() {
  // An open cursor has already taken over first_step and any parked rows, so it has to do the
  // parking itself. With neither a cursor nor a first step there is nothing under way.
  if (reading != nullptr) {
    reading->park();
  } else if (first_step != 0 && stmt) {
    parked = park_statement(connection, stmt.get(), first_step, row_limit);
    first_step = 0;
  }
}

void park_reads_under_way(ConnectionState& state) {
  if (state.tables_handed_out_count.load(std::memory_order_relaxed) == 0) return;
  std::vector<ResultTable*> tables;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // Parking steps whole SELECTs, so it works on a copy of the list with the mutex released. The
    // tables must stay alive until the loop ends.
    tables = state.tables_handed_out;
  }
  for (ResultTable* t : tables) t->park();
}

void park_reads_under_way(sqlite3* db) {
  if (auto state = connection_state(db)) park_reads_under_way(*state);
}

// Leaves the connection's list first, so no later parking reaches a dead table. The statement then
// goes to its pool or home, or is finalized, before tables_hold and keep_alive are released,
// because it may read what they hold.
ResultTable::~ResultTable() {
  if (handed_out_in != nullptr) {
    ConnectionState& st = *handed_out_in;
    std::lock_guard<std::mutex> lock(st.mu);
    auto& tables = st.tables_handed_out;
    for (auto it = tables.begin(); it != tables.end(); ++it)
      if (*it == this) {
        tables.erase(it);
        break;
      }
    st.tables_handed_out_count.store(tables.size(), std::memory_order_relaxed);
  }
  if (pool && stmt) pool->give_back(pool_key, std::move(stmt));
  if (home && stmt) home->give_back(std::move(stmt));
  stmt.reset();
  tables_hold.reset();
  keep_alive.reset();
}

Result<ResultTable, std::string> prepare_result_table(sqlite3* db, const std::string& select_sql,
                                                      std::vector<uint8_t> column_kinds,
                                                      std::optional<uint64_t> row_limit,
                                                      const std::shared_ptr<StatementPool>& pool,
                                                      const std::vector<SqliteValue>* binds) {
  ResultTable t;
  t.connection = db;
  if (pool) {
    t.stmt = pool->take(select_sql);
    t.pool = pool;
    // The key is set even when the pool had no idle statement, so one prepared below is also given
    // back under this text.
    t.pool_key = select_sql;
  }
  if (!t.stmt) t.stmt = DALQ_TRY(prepare_statement_sql(db, select_sql));
  // SQLite numbers parameters from 1, so element 0 is bound to ?1.
  if (binds)
    for (size_t i = 0; i < binds->size(); ++i) DALQ_TRY(bind_sql_value(db, t.stmt.get(), static_cast<int>(i + 1), (*binds)[i]));
  const int n = sqlite3_column_count(t.stmt.get());
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(t.stmt.get(), i);
    // The host reads written names as written (types/name_mark.h).
    names.push_back(without_name_marks(name ? name : ""));
  }
  t.column_names = SharedColumns<std::string>(std::move(names));
  column_kinds.resize(static_cast<size_t>(n), 0);
  t.column_kinds = SharedColumns<uint8_t>(std::move(column_kinds));
  t.row_limit = row_limit;
  return t;
}

// Takes over the table's first step and parked rows, leaving none for a second reader. The
// statement is reset only when there are neither, since a reset would lose the row it already
// stands on. A row limit of 0 means no step is made at all.
TableRows::TableRows(ResultTable& table) : table_(&table) {
  sqlite3_stmt* s = table.stmt.get();
  column_count_ = s ? sqlite3_column_count(s) : 0;
  pending_ = table.first_step;
  table.first_step = 0;
  parked_ = std::move(table.parked);
  if (s && pending_ == 0 && !parked_) sqlite3_reset(s);
  remaining_ = table.row_limit;
  running_ = s != nullptr && !(remaining_ && *remaining_ == 0);
}

TableRows::~TableRows() {
  // Rows left unread: the statement lets go of its read.
  if (table_->stmt && sqlite3_stmt_busy(table_->stmt.get())) sqlite3_reset(table_->stmt.get());
}

void TableRows::park() {
  sqlite3_stmt* s = table_->stmt.get();
  // Nothing is done if the rows are already parked, reading has ended, or the SELECT has not
  // begun. The row last returned is not kept, so its cells must have been read before this call.
  if (parked_ || !running_ || s == nullptr || (pending_ == 0 && !sqlite3_stmt_busy(s))) return;
  parked_ = park_statement(table_->connection, s, pending_, remaining_);
  pending_ = 0;
}

TableRows::Step TableRows::next() {
  // When the limit is reached the statement may still be in the middle of its read; the destructor
  // resets it.
  if (!running_ || (remaining_ && *remaining_ == 0)) return Step::Done;
  if (parked_) {
    // Parked rows count against remaining_ just as live ones do, and a stored error comes out only
    // once they are used up.
    if (next_parked_ < parked_->rows) {
      row_ = next_parked_++;
      if (remaining_) --*remaining_;
      return Step::Row;
    }
    running_ = false;
    if (!parked_->error) return Step::Done;
    error_ = *parked_->error;
    return Step::Error;
  }
  sqlite3_stmt* s = table_->stmt.get();
  // A pending first step is used once in place of a new step, otherwise its row would be skipped.
  const int rc = pending_ != 0 ? pending_ : step_generated(s);
  pending_ = 0;
  if (rc == SQLITE_ROW) {
    if (remaining_) --*remaining_;
    count_progress_rows(1);
    return Step::Row;
  }
  running_ = false;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return Step::Done;
  }
  error_ = sqlite_errmsg(table_->connection);
  sqlite3_reset(s);
  return Step::Error;
}

TaggedCell TableRows::cell(int col) const {
  // Cells lie row after row: with 3 columns, row 2 and column 1 is cell 7.
  if (parked_) return decode_tagged_value(parked_->cells[row_ * parked_->columns + static_cast<size_t>(col)].as_ref());
  // The column's value is read through one call that takes the connection's
  // lock, not three (a connection is used by one thread at a time).
  return decode_tagged_value(SqliteValueRef::from_value(sqlite3_column_value(table_->stmt.get(), col)));
}

RowCursor::RowCursor(ResultTable& table) : rows_(table), columns_(static_cast<size_t>(rows_.column_count())) {
  table.reading = &rows_;
}

RowCursor::~RowCursor() {
  ResultTable& table = const_cast<ResultTable&>(rows_.table());
  // Cleared only if it still points here, since a later cursor on the same table may have replaced
  // it.
  if (table.reading == &rows_) table.reading = nullptr;
}

namespace {

// A cell whose bytes go into the cursor's buffer.
bool is_payload_cell(const DalqCell& c) {
  // An empty text is left out, so it keeps the placeholder pointer.
  return (c.type == static_cast<int32_t>(TaggedCell::Type::Text) ||
          c.type == static_cast<int32_t>(TaggedCell::Type::Json)) &&
         c.len != 0;
}

}  // namespace

// The current row's cells into out, their bytes appended to the buffer. A
// payload cell holds its offset in the buffer (in its unused integer) until
// the buffer has stopped growing: point_payload_cells then points it there.
void RowCursor::write_row(DalqCell* out, bool& any_payload) {
  for (size_t c = 0; c < columns_; ++c) {
    const TaggedCell t = rows_.cell(static_cast<int>(c));
    DalqCell cell = scalar_cell(t);
    if (has_payload(t)) {
      const std::string_view b = t.bytes();
      cell.int_value = static_cast<int64_t>(buffer_.size());
      cell.len = b.size();
      buffer_.append(b);
      any_payload = true;
    }
    out[c] = cell;
  }
}

// For texts ab and cde the buffer holds abcde and the offsets are 0 and 2; each becomes a pointer,
// and the integer returns to 0. Run this once per filled buffer, as a second run would point all
// payload cells at its start.
void RowCursor::point_payload_cells(DalqCell* out, size_t cells) const {
  const auto* base = reinterpret_cast<const uint8_t*>(buffer_.data());
  for (size_t i = 0; i < cells; ++i) {
    if (!is_payload_cell(out[i])) continue;
    out[i].data = base + out[i].int_value;
    out[i].int_value = 0;
  }
}

int RowCursor::next_row(DalqCell* out, std::string& error) {
  if (finished_) return 0;
  switch (rows_.next()) {
    case TableRows::Step::Done: finished_ = true; return 0;
    case TableRows::Step::Error:
      finished_ = true;
      error = rows_.error();
      return -1;
    case TableRows::Step::Row: break;
  }
  // Clearing reuses the buffer, so payload pointers from the previous row or batch end here.
  buffer_.clear();
  bool any_payload = false;
  write_row(out, any_payload);
  if (any_payload) point_payload_cells(out, columns_);
  return 1;
}

// An error in the middle of a batch returns -1 with rows_out 0, and cells already written still
// hold offsets instead of pointers, so out must not be read. If the end comes after some rows,
// this call returns 1 and the next one 0.
int RowCursor::next_batch(DalqCell* out, size_t max_rows, size_t& rows_out, std::string& error) {
  rows_out = 0;
  buffer_.clear();
  bool any_payload = false;
  size_t taken = 0;
  while (taken < max_rows && !finished_) {
    const TableRows::Step st = rows_.next();
    if (st == TableRows::Step::Error) {
      finished_ = true;
      error = rows_.error();
      return -1;
    }
    if (st == TableRows::Step::Done) {
      finished_ = true;
      break;
    }
    write_row(out + taken * columns_, any_payload);
    ++taken;
  }
  if (taken == 0) return 0;
  if (any_payload) point_payload_cells(out, taken * columns_);
  rows_out = taken;
  return 1;
}

Status<std::string> drain_table_discard(ResultTable& table) {
  // The local reader's destructor resets a statement left busy, for instance when the row limit
  // ended the loop.
  TableRows rows(table);
  for (;;) {
    switch (rows.next()) {
      case TableRows::Step::Done: return Unit{};
      case TableRows::Step::Error: return make_err(rows.error());
      case TableRows::Step::Row:
        for (int c = 0; c < rows.column_count(); ++c) (void)rows.cell(c);
        break;
    }
  }
}

// After an error, rows appended before it remain in out.
Status<std::string> drain_table_rows(ResultTable& table, std::vector<std::vector<std::string>>& out) {
  TableRows rows(table);
  for (;;) {
    switch (rows.next()) {
      case TableRows::Step::Done: return Unit{};
      case TableRows::Step::Error: return make_err(rows.error());
      case TableRows::Step::Row: {
        std::vector<std::string> row;
        row.reserve(static_cast<size_t>(rows.column_count()));
        for (int c = 0; c < rows.column_count(); ++c) row.push_back(tagged_cell_text(rows.cell(c)));
        out.push_back(std::move(row));
        break;
      }
    }
  }
}

Result<CollectedTable, std::string> collect_table_rows(ResultTable& table) {
  CollectedTable out;
  out.column_names = table.column_names.list();
  auto drained = drain_table_rows(table, out.rows);
  // The rows gathered before a failure are dropped with out; the caller gets the error alone.
  if (!drained.ok()) return make_err(std::move(drained).error());
  return out;
}

}  // namespace dalq
