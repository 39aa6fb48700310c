/*
 * Serves rows held in memory to SQLite as a virtual table, and keeps the per-connection registry
 * through which such a table finds its rows. A slot is registered first, its token is written into
 * the CREATE statement, and connecting the table parses that token and looks the slot up again.
 * While a scan runs, rows_column reads each cell through result_fast and falls back to
 * bind_source_cell_value for what that path declines. The argument parser, rowid lookup and
 * registration helpers are not tied to BindSource, so a change to them reaches every module built
 * on them.
 */
#include "core/bind_rows_vtab.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

#include "core/bind_scan_module.h"
#include "core/connection_state.h"
#include "core/bind_sources.h"
#include "types/ascii_text.h"
#include "types/runtime_blobs.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The identifier inside a well-formed double-quoted identifier ("a""b" gives
// a"b), or false when the text is not one.
bool unquote_ident(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out.clear();
  // The loop stops before the closing quote.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '"') {
      // The bound i + 2 keeps the closing quote from counting as the second half of a doubled one:
      // "a"" is refused, while "a""b" yields a"b.
      if (i + 2 < s.size() && s[i + 1] == '"') {
        out.push_back('"');
        ++i;
        continue;
      }
      return false;
    }
    out.push_back(s[i]);
  }
  return true;
}

// Gives the count the exact signature that Frame takes as a template argument.
int64_t source_rows(const BindSource& src) { return static_cast<int64_t>(bind_source_row_count(src)); }

struct NoCursorState {};
using RowsScan = bind_scan::Frame<BindSource, source_rows, NoCursorState>;

// Fits the shared connect to SQLite's callback signature by adding this module's texts. The
// messages begin with dalq_bind_rows whatever name the module is registered under.
int rows_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** pzErr) {
  return RowsScan::connect(db, aux, argc, argv, out, pzErr,
                           {"dalq_bind_rows", "dalq_bind_rows: more columns requested than backing provides"});
}

// For a value that dies when rows_column returns: SQLITE_TRANSIENT makes SQLite take its own copy
// of the bytes before then.
void result_owned(sqlite3_context* ctx, const SqliteValue& v) {
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); break;
    case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); break;
    case SqliteKind::Real: sqlite3_result_double(ctx, v.f); break;
    case SqliteKind::Text: result_bind_text(ctx, v.bytes, SQLITE_TRANSIENT); break;
    case SqliteKind::Blob: sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
  }
}

// A value held as long as the cursor reading it: no copy.
void result_stored(sqlite3_context* ctx, const SqliteValue& v) {
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); break;
    case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); break;
    case SqliteKind::Real: sqlite3_result_double(ctx, v.f); break;
    case SqliteKind::Text: result_bind_text(ctx, v.bytes, SQLITE_STATIC); break;
    case SqliteKind::Blob: sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_STATIC); break;
  }
}

// Scalars are handed to SQLite straight from the source; only JSON cells and
// lists build an owned value first.
bool result_cell(sqlite3_context* ctx, const BoundCell& cell) {
  switch (cell.kind) {
    case BoundCell::Kind::Null: sqlite3_result_null(ctx); return true;
    case BoundCell::Kind::Bool:
      // SQLITE_STATIC means SQLite keeps the pointer without copying, so the byte behind
      // bool_blob_bytes has to outlive this call.
      sqlite3_result_blob(ctx, bool_blob_bytes(cell.i != 0).data(), 1, SQLITE_STATIC);
      return true;
    case BoundCell::Kind::Int: sqlite3_result_int64(ctx, cell.i); return true;
    case BoundCell::Kind::Float: sqlite3_result_double(ctx, cell.f); return true;
    case BoundCell::Kind::Text: result_bind_text(ctx, cell.bytes, SQLITE_STATIC); return true;
    case BoundCell::Kind::Bytes:
      sqlite3_result_blob64(ctx, cell.bytes.data(), cell.bytes.size(), SQLITE_STATIC);
      return true;
    // False means no result was set. A JSON cell needs a byte put in front of its text, which
    // bound_cell_to_sql_value does in a new buffer.
    case BoundCell::Kind::Json: return false;
  }
  return false;
}

// Sets the result for a scalar parameter and returns true; a null pointer stands for an absent
// value and reads as NULL. Lists, maps and row sets return false, so that query_param_to_sql_value
// either encodes them or supplies the error text.
bool result_param(sqlite3_context* ctx, const QueryParamValue* v) {
  if (!v) {
    sqlite3_result_null(ctx);
    return true;
  }
  switch (v->kind()) {
    case QueryParamKind::Null: sqlite3_result_null(ctx); return true;
    case QueryParamKind::Bool:
      sqlite3_result_blob(ctx, bool_blob_bytes(std::get<bool>(v->v)).data(), 1, SQLITE_STATIC);
      return true;
    case QueryParamKind::Int: sqlite3_result_int64(ctx, std::get<int64_t>(v->v)); return true;
    case QueryParamKind::Float: sqlite3_result_double(ctx, std::get<double>(v->v)); return true;
    case QueryParamKind::String: result_bind_text(ctx, std::get<std::string>(v->v), SQLITE_STATIC); return true;
    default: return false;
  }
}

// The cursor holds its source until the statement that opened it is done, so
// SQLITE_STATIC is safe for its bytes.
bool result_fast(sqlite3_context* ctx, const BindSource& src, size_t row, size_t col) {
  // False is not an error here: rows_column asks again through bind_source_cell_value, which
  // repeats the range checks and words the message.
  if (row >= bind_source_row_count(src)) return false;
  switch (src.kind) {
    case BindSource::Kind::Cells: {
      const size_t width = src.columns.size();
      // Cells lie row after row: with three columns, row 2 and column 1 is cell 2 * 3 + 1 = 7.
      return col < width && result_cell(ctx, src.cells[row * width + col]);
    }
    case BindSource::Kind::RowMapRefs:
      return col < src.refs[row].size() && result_param(ctx, src.refs[row][col]);
    case BindSource::Kind::RowBatch: {
      if (col >= src.column_map.size()) return false;
      const auto& idx = src.column_map[col];
      const auto& r = src.batch->rows[row];
      // column_map gives the position of each table column within the batch's rows. A column
      // without a position, or a row too short to reach it, reads as NULL rather than failing.
      if (!idx || *idx >= r.size()) return result_param(ctx, nullptr);
      // get_if yields a null pointer when the cell holds another alternative, and result_param
      // turns that into NULL.
      return result_param(ctx, std::get_if<QueryParamValue>(&r[*idx]));
    }
    case BindSource::Kind::Stored: {
      if (col >= src.column_map.size()) return false;
      const auto& idx = src.column_map[col];
      if (!idx || *idx >= src.stored_width) {
        sqlite3_result_null(ctx);
        return true;
      }
      result_stored(ctx, src.stored[row * src.stored_width + *idx]);
      return true;
    }
  }
  return false;
}

int rows_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  const auto* c = reinterpret_cast<RowsScan::Cursor*>(cur);
  // Tested before the cast to size_t, which would turn -1 into a huge index.
  if (col < 0) {
    sqlite3_result_error(ctx, "column index out of range", -1);
    return SQLITE_ERROR;
  }
  // SQLite calls this from C code, which no C++ exception may cross. Whatever is thrown is
  // reported as out of memory.
  try {
    const auto row = static_cast<size_t>(c->row);
    if (result_fast(ctx, *c->source, row, static_cast<size_t>(col))) return SQLITE_OK;
    auto v = bind_source_cell_value(*c->source, row, static_cast<size_t>(col));
    if (!v.ok()) {
      // The length is passed explicitly, so the message need not end in a NUL.
      sqlite3_result_error(ctx, v.error().data(), static_cast<int>(v.error().size()));
      return SQLITE_ERROR;
    }
    result_owned(ctx, *v);
    return SQLITE_OK;
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
    return SQLITE_NOMEM;
  }
}

// SQLite keeps the pointer to this structure for as long as the module is registered, hence static
// storage.
const sqlite3_module kBindRowsModule = RowsScan::module(rows_connect, rows_column);

}  // namespace

// A std::string ends in a NUL: with length -1 SQLite measures the text and
// marks it terminated.
void result_bind_text(sqlite3_context* ctx, const std::string& s, sqlite3_destructor_type lifetime) {
  // Measuring stops at the first NUL, so a text such as a, NUL, b would lose its end. It goes over
  // with its length of 3 instead, as does a text too long for a 31-bit length.
  if (s.size() < 0x7fffffff && std::memchr(s.data(), 0, s.size()) == nullptr)
    sqlite3_result_text(ctx, s.c_str(), -1, lifetime);
  else
    sqlite3_result_text64(ctx, s.data(), s.size(), lifetime, SQLITE_UTF8);
}

// Arguments may come in any order, and a later token replaces an earlier one. A quoted column that
// happens to be called token=5 stays a column, because its argument begins with a quote.
Result<BindModuleArgs, std::string> parse_bind_module_args(const std::vector<std::string_view>& args,
                                                           std::string_view module_name) {
  BindModuleArgs out;
  const std::string prefix = module_name.empty() ? std::string() : fmt::format("{}: ", module_name);
  bool have_token = false;
  std::string name;
  for (std::string_view raw : args) {
    std::string_view a = trim_ascii_space(raw);
    if (a.substr(0, 6) == "token=") {
      // Closing brackets are dropped first and commas after them, so "7,)" still reads as 7.
      std::string_view p = trim_ascii_space(a.substr(6));
      while (!p.empty() && p.back() == ')') p.remove_suffix(1);
      while (!p.empty() && p.back() == ',') p.remove_suffix(1);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 10);
      // The whole text has to be digits: "12x" stops before its end, and a number beyond 64 bits
      // sets ec.
      if (ec != std::errc() || end != p.data() + p.size() || p.empty())
        return make_err(fmt::format("{}invalid token=<n> in USING(...): {}", prefix,
                                    p.empty() ? "cannot parse integer from empty string" : "invalid digit found in string"));
      out.token = v;
      have_token = true;
      continue;
    }
    // Our own statements quote every column name as an identifier; undo it
    // exactly so that names holding quotes, commas or brackets survive.
    if (unquote_ident(a, name)) {
      out.columns.push_back(name);
      continue;
    }
    while (!a.empty() && a.front() == '"') a.remove_prefix(1);
    while (!a.empty() && a.back() == '"') a.remove_suffix(1);
    while (!a.empty() && a.front() == '\'') a.remove_prefix(1);
    while (!a.empty() && a.back() == '\'') a.remove_suffix(1);
    // Punctuation left over as an argument of its own names no column.
    if (a.empty() || a == "(" || a == ")" || a == ",") continue;
    out.columns.emplace_back(a);
  }
  if (!have_token) return make_err(fmt::format("{}missing token=<n> in USING(...)", prefix));
  return out;
}

std::string bind_table_declaration(const std::vector<std::string>& columns) {
  std::string out = "CREATE TABLE x(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    append_sql_ident(out, columns[i]);
    // BLOB affinity asks for no conversion, so values of different types can share a column.
    out += " BLOB";
  }
  out += ")";
  return out;
}

// The counterpart of unquote_ident: a column a"b is written as "a""b" and parsed back to the same
// name.
std::string bind_module_column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    append_sql_ident(out, columns[i]);
  }
  return out;
}

// Takes the first usable equality on the rowid, which SQLite numbers as column -1. Without one,
// the full-scan estimates already set by the caller stand.
void use_rowid_equality(sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.iColumn != -1 || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    info->idxNum = 1;
    // argvIndex counts from 1, so this value arrives in filtered_row_range as argv[0].
    info->aConstraintUsage[i].argvIndex = 1;
    // SQLite will not test the equality again, so filtered_row_range must let no wrong row
    // through.
    info->aConstraintUsage[i].omit = 1;
    info->estimatedRows = 1;
    info->estimatedCost = 1.0;
    info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
    return;
  }
}

std::pair<int64_t, int64_t> filtered_row_range(int idx_num, int argc, sqlite3_value** argv, int64_t rows) {
  if (idx_num != 1 || argc < 1) return {0, rows};
  sqlite3_value* v = argv[0];
  int64_t rowid = 0;
  // The numeric type also covers text that looks like a number, so '3' finds rowid 3. NULL, blobs
  // and other text match no row.
  switch (sqlite3_value_numeric_type(v)) {
    case SQLITE_INTEGER: rowid = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      // The range test comes first because casting a double outside int64 is undefined; NaN fails
      // it too. 3.0 passes, while 2.5 truncates to 2, differs and matches nothing.
      if (!(d >= 1.0 && d <= static_cast<double>(rows)) || d != static_cast<double>(static_cast<int64_t>(d)))
        return {0, 0};
      rowid = static_cast<int64_t>(d);
      break;
    }
    default: return {0, 0};
  }
  if (rowid < 1 || rowid > rows) return {0, 0};
  // Rowids start at 1 and rows at 0: rowid 3 gives the range {2, 3}, which is row 2 alone.
  return {rowid - 1, rowid};
}

uint64_t BindSlotRegistry::add(const std::shared_ptr<BindSlot>& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  // Slots whose owners let go are forgotten now and then, not one by one.
  if (slots_.size() >= swept_at_) {
    std::erase_if(slots_, [](const auto& e) { return e.second.expired(); });
    // The next sweep waits until the map has doubled: 100 live slots put it at 200. This keeps the
    // average cost of an add small.
    swept_at_ = std::max<size_t>(64, 2 * slots_.size());
  }
  // Tokens count up and are not handed out again, so an old token cannot lead to a newer slot.
  const uint64_t token = next_++;
  slots_.emplace(token, slot);
  return token;
}

std::shared_ptr<BindSlot> BindSlotRegistry::find(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto at = slots_.find(token);
  // An expired slot gives null just like an unknown token. A live one is returned as a shared
  // pointer, which keeps it alive after the lock is released.
  return at == slots_.end() ? nullptr : at->second.lock();
}

// The registry holds the slot weakly, so the caller must keep its own pointer until a table has
// connected with the token.
Result<uint64_t, std::string> register_bind_slot(sqlite3* db, const std::shared_ptr<BindSlot>& slot) {
  auto state = connection_state(db);
  if (!state) return make_err(std::string("bound tables need the connection of an open database"));
  return state->bind_slots->add(slot);
}

std::shared_ptr<BindSlot> find_bind_slot(sqlite3* db, uint64_t token) {
  auto state = connection_state(db);
  return state ? state->bind_slots->find(token) : nullptr;
}

Status<std::string> register_bind_module(sqlite3* db, const char* name, const sqlite3_module* module) {
  auto state = connection_state(db);
  if (!state) return make_err(std::string("bound tables need the connection of an open database"));
  // SQLite owns the copy it is given and lets it go when the module goes.
  auto* aux = new std::shared_ptr<BindSlotRegistry>(state->bind_slots);
  const int rc = sqlite3_create_module_v2(db, name, module, aux,
                                          [](void* p) { delete static_cast<std::shared_ptr<BindSlotRegistry>*>(p); });
  // aux is not deleted here: SQLite runs the destructor even when registration fails, and a second
  // delete would free it twice.
  if (rc != SQLITE_OK) return make_err(std::string(sqlite3_errmsg(db)));
  return Unit{};
}

Status<std::string> register_bind_rows_module(sqlite3* db, const char* name) {
  return register_bind_module(db, name, &kBindRowsModule);
}

// For table t, columns a and b and token 7 the arguments read ("a", "b", token=7). The module name
// goes in unquoted, so it has to be a plain identifier.
std::string bind_table_create_sql(std::string_view module, const std::string& name,
                                  const std::vector<std::string>& columns, uint64_t token) {
  return fmt::format("CREATE VIRTUAL TABLE temp.{}\n           USING {}({}, token={});", quote_sql_ident(name), module,
                     bind_module_column_list(columns), token);
}

}  // namespace dalq
