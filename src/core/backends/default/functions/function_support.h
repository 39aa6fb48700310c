// What every SQL function body shares: the error/result plumbing between our
// Result values and SQLite's call context, the named argument readers, and the
// number grammars of the query language's conversion functions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_handle.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq::sqlfn {

using FnStatus = Status<std::string>;
template <class T>
using FnResult = Result<T, std::string>;

inline SqliteValueRef arg_ref(sqlite3_value** argv, int i) { return SqliteValueRef::from_value(argv[i]); }

// The operation number a family registration carries as its user data.
inline int operation_of(sqlite3_context* ctx) {
  return static_cast<int>(reinterpret_cast<intptr_t>(sqlite3_user_data(ctx)));
}

// Results. Texts and blobs longer than SQLite's 32-bit length are refused with
// its too-big error rather than truncated.
void result_text(sqlite3_context* ctx, std::string_view text);
void result_blob(sqlite3_context* ctx, std::string_view bytes);
void result_bool_blob(sqlite3_context* ctx, bool flag);
void result_nan_blob(sqlite3_context* ctx);
void result_value(sqlite3_context* ctx, const SqliteValueRef& v);

// Runs a body, turning its error (or an escaped library exception) into the
// SQL function error whose message is exactly the error text.
template <FnStatus (*Body)(sqlite3_context*, int, sqlite3_value**)>
void sql_body(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  try {
    FnStatus st = Body(ctx, argc, argv);
    if (!st.ok()) {
      note_sql_function_error(st.error());
      sqlite3_result_error(ctx, st.error().data(), static_cast<int>(st.error().size()));
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    note_sql_function_error(e.what());
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// "invalid UTF-8" unless a TEXT value is well-formed; other kinds pass.
FnStatus check_text_utf8(const SqliteValueRef& v);
std::string invalid_utf8_text();

// Named argument readers ({} is the argument's name in the messages).
FnResult<int64_t> integer_arg_checked(const SqliteValueRef& v, std::string_view name);
// Null gives nullopt; the text is owned because a stored string is decoded.
FnResult<std::optional<std::string>> string_arg_checked(const SqliteValueRef& v, std::string_view name);
FnResult<std::optional<int64_t>> optional_integer_arg(const SqliteValueRef& v, std::string_view name);

// Number grammars: optional sign and ASCII digits in the 64-bit range; the
// float text grammar (with inf/infinity/nan); one JSON number token.
std::optional<int64_t> parse_integer_text(std::string_view s);
std::optional<double> parse_float_text(std::string_view s);
bool is_json_number_token(std::string_view s);
// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Number of Unicode scalar values of valid UTF-8 text.
size_t utf8_char_count(std::string_view s);

// Temporal arithmetic shared by + and / (operation 0 add, 1 sub, 2 mul, 3 div):
// NULL when either side is NULL, else the stored result.
FnResult<SqliteValue> temporal_arithmetic(const SqliteValueRef& a, const SqliteValueRef& b, int op);

}  // namespace dalq::sqlfn
