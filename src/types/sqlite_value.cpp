/*
 * Moves cells between SQLite and the value layer. The two readers turn a function argument or a
 * result column into a SqliteValueRef that points at SQLite's own memory, so the ref goes stale
 * once SQLite releases or converts that value. From there a ref is either copied into an owning
 * SqliteValue or handed back to SQLite as a function result or a bound parameter.
 */
#include "types/sqlite_value.h"

#include <sqlite3.h>

namespace dalq {

namespace {
const uint8_t kNoBytes[1] = {0};
}

// The type is asked first and picks the accessor of the same type, because SQLite's type answer is
// not dependable after a conversion. SQL NULL falls to the default branch and leaves the ref as
// constructed, with kind Null.
SqliteValueRef SqliteValueRef::from_value(sqlite3_value* v) {
  SqliteValueRef r;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      r.kind = SqliteKind::Integer;
      r.i = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      r.kind = SqliteKind::Real;
      r.f = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      r.kind = SqliteKind::Text;
      // The pointer is fetched before the length: this call may convert the text to UTF-8, and the
      // byte count taken next then describes that form, without the terminator.
      const unsigned char* p = sqlite3_value_text(v);
      r.size = static_cast<size_t>(sqlite3_value_bytes(v));
      r.data = p ? p : kNoBytes;
      break;
    }
    case SQLITE_BLOB: {
      r.kind = SqliteKind::Blob;
      const void* p = sqlite3_value_blob(v);
      r.size = static_cast<size_t>(sqlite3_value_bytes(v));
      // SQLite hands out NULL for a zero-length blob.
      r.data = p ? static_cast<const uint8_t*>(p) : kNoBytes;
      break;
    }
    default: break;
  }
  return r;
}

// Follows the same steps as from_value for a column, counted from 0. The statement must be
// standing on a row.
SqliteValueRef SqliteValueRef::from_column(sqlite3_stmt* stmt, int col) {
  SqliteValueRef r;
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      r.kind = SqliteKind::Integer;
      r.i = sqlite3_column_int64(stmt, col);
      break;
    case SQLITE_FLOAT:
      r.kind = SqliteKind::Real;
      r.f = sqlite3_column_double(stmt, col);
      break;
    case SQLITE_TEXT: {
      r.kind = SqliteKind::Text;
      const unsigned char* p = sqlite3_column_text(stmt, col);
      r.size = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      r.data = p ? p : kNoBytes;
      break;
    }
    case SQLITE_BLOB: {
      r.kind = SqliteKind::Blob;
      const void* p = sqlite3_column_blob(stmt, col);
      r.size = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      r.data = p ? static_cast<const uint8_t*>(p) : kNoBytes;
      break;
    }
    default: break;
  }
  return r;
}

SqliteValue sql_value_from_ref(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: return SqliteValue::null();
    case SqliteKind::Integer: return SqliteValue::integer(v.i);
    case SqliteKind::Real: return SqliteValue::real(v.f);
    case SqliteKind::Text: return SqliteValue::text(std::string(v.view()));
    case SqliteKind::Blob: return SqliteValue::blob(std::string(v.view()));
  }
  return {};
}

// SQLITE_TRANSIENT makes SQLite take its own copy before the call returns, which is needed because
// the ref does not own its bytes. The explicit size keeps NUL bytes inside the payload.
void set_sqlite_result(sqlite3_context* ctx, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return;
    case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); return;
    case SqliteKind::Real: sqlite3_result_double(ctx, v.f); return;
    case SqliteKind::Text:
      sqlite3_result_text64(ctx, reinterpret_cast<const char*>(v.data), v.size, SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    case SqliteKind::Blob: sqlite3_result_blob64(ctx, v.data, v.size, SQLITE_TRANSIENT); return;
  }
}

// The bytes are copied here too, so a ref read from one statement's row can be bound to another
// statement and the first one stepped on.
int bind_sqlite_value(sqlite3_stmt* stmt, int index, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: return sqlite3_bind_null(stmt, index);
    case SqliteKind::Integer: return sqlite3_bind_int64(stmt, index, v.i);
    case SqliteKind::Real: return sqlite3_bind_double(stmt, index, v.f);
    case SqliteKind::Text:
      return sqlite3_bind_text64(stmt, index, reinterpret_cast<const char*>(v.data), v.size, SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    case SqliteKind::Blob: return sqlite3_bind_blob64(stmt, index, v.data, v.size, SQLITE_TRANSIENT);
  }
  // Reached just for a kind outside the enumerators, as each of the five returns above.
  return SQLITE_MISUSE;
}

}  // namespace dalq
