// SQLite cells as the value layer sees them: SqliteValue owns its payload (what
// the encoder produces), SqliteValueRef borrows it from SQLite (a result column
// or a function argument) and is what the decoder, the renderers and the sort
// key read. A ref is a small view: building one never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_value;
struct sqlite3_stmt;
struct sqlite3_context;

namespace dalq {

enum class SqliteKind : uint8_t { Null, Integer, Real, Text, Blob };

struct SqliteValueRef;

struct SqliteValue {
  SqliteKind kind = SqliteKind::Null;
  int64_t i = 0;
  double f = 0.0;
  std::string bytes;  // Text and Blob payload

  static SqliteValue null() { return {}; }
  static SqliteValue integer(int64_t v) { return {SqliteKind::Integer, v, 0.0, {}}; }
  static SqliteValue real(double v) { return {SqliteKind::Real, 0, v, {}}; }
  static SqliteValue text(std::string v) { return {SqliteKind::Text, 0, 0.0, std::move(v)}; }
  static SqliteValue blob(std::string v) { return {SqliteKind::Blob, 0, 0.0, std::move(v)}; }
  static SqliteValue blob(const std::vector<uint8_t>& v) {
    return blob(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
  }

  SqliteValueRef as_ref() const;
  friend bool operator==(const SqliteValue&, const SqliteValue&) = default;
};

struct SqliteValueRef {
  SqliteKind kind = SqliteKind::Null;
  int64_t i = 0;
  double f = 0.0;
  const uint8_t* data = nullptr;  // Text and Blob payload (not NUL-terminated)
  size_t size = 0;

  static SqliteValueRef null() { return {}; }
  static SqliteValueRef integer(int64_t v) { return {SqliteKind::Integer, v, 0.0, nullptr, 0}; }
  static SqliteValueRef real(double v) { return {SqliteKind::Real, 0, v, nullptr, 0}; }
  static SqliteValueRef text(std::string_view s) {
    return {SqliteKind::Text, 0, 0.0, reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static SqliteValueRef blob(std::span<const uint8_t> b) {
    return {SqliteKind::Blob, 0, 0.0, b.data(), b.size()};
  }
  static SqliteValueRef blob(std::string_view s) {
    return {SqliteKind::Blob, 0, 0.0, reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  // An argument of an SQL function. Valid while SQLite keeps the value.
  static SqliteValueRef from_value(sqlite3_value* v);
  // Column `col` of the current row of `stmt`. Valid until the next step.
  static SqliteValueRef from_column(sqlite3_stmt* stmt, int col);

  std::span<const uint8_t> span() const { return {data, size}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
};

inline SqliteValueRef SqliteValue::as_ref() const {
  switch (kind) {
    case SqliteKind::Null: return SqliteValueRef::null();
    case SqliteKind::Integer: return SqliteValueRef::integer(i);
    case SqliteKind::Real: return SqliteValueRef::real(f);
    case SqliteKind::Text: return SqliteValueRef::text(bytes);
    case SqliteKind::Blob: return SqliteValueRef::blob(std::string_view(bytes));
  }
  return {};
}

// The owned cell of the same kind and payload (a copy).
SqliteValue sql_value_from_ref(const SqliteValueRef& v);

// Hands a cell to SQLite as an SQL function result (bytes copied by SQLite).
void set_sqlite_result(sqlite3_context* ctx, const SqliteValueRef& v);
// Binds a cell to parameter `index` (1-based); returns the SQLite status.
int bind_sqlite_value(sqlite3_stmt* stmt, int index, const SqliteValueRef& v);

}  // namespace dalq
