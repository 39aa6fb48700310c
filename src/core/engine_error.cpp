#include "core/engine_error.h"

#include "core/sqlite_handle.h"

namespace dalq {

std::string EngineError::display() const {
  // A lock another connection held too long, or a handle that cannot write,
  // is no fault of the query or of the engine: its message stands alone, as
  // at every other layer.
  if (is_standalone_error(message)) return message;
  switch (kind) {
    case Kind::InvalidQuery: return "Invalid query: " + message;
    case Kind::IOError: return "I/O error: " + message;
    case Kind::Internal: return "Internal error: " + message;
    case Kind::ParseError: return message;
  }
  return message;
}

std::string EngineError::debug() const {
  const char* name = "Internal";
  switch (kind) {
    case Kind::InvalidQuery: name = "InvalidQuery"; break;
    case Kind::IOError: name = "IOError"; break;
    case Kind::Internal: name = "Internal"; break;
    case Kind::ParseError: name = "ParseError"; break;
  }
  return std::string(name) + "(" + message + ")";
}

EngineError database_error_from_sqlite(const std::string& sqlite_message) {
  if (is_standalone_error(sqlite_message)) return EngineError::internal(sqlite_message);
  return EngineError::internal("database error: " + sqlite_message);
}

}  // namespace dalq
