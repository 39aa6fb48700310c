// EngineError: the one error type of statement preparation and compilation.
// Its display text is what the host reads through the C error out-parameter.
#pragma once

#include <cstdint>
#include <string>

namespace dalq {

struct EngineError {
  enum class Kind : uint8_t { InvalidQuery, IOError, Internal, ParseError };
  Kind kind = Kind::Internal;
  std::string message;

  static EngineError invalid_query(std::string m) { return {Kind::InvalidQuery, std::move(m)}; }
  static EngineError io_error(std::string m) { return {Kind::IOError, std::move(m)}; }
  static EngineError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static EngineError parse_error(std::string m) { return {Kind::ParseError, std::move(m)}; }

  // "Invalid query: {}", "I/O error: {}", "Internal error: {}", or the parse text alone.
  std::string display() const;
  // Variant name and message, for diagnostics and test output.
  std::string debug() const;
};

// A database error met while preparing: Internal "database error: {}".
EngineError database_error_from_sqlite(const std::string& sqlite_message);

}  // namespace dalq
