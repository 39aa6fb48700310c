/*
 * Builds the display text of the two error structs. Each to_string switches on `kind` and adds
 * `tag` or `message` only for the kinds that use them, so a field set for another kind does not
 * show.
 */
#include "types/value_errors.h"

#include <fmt/format.h>

namespace dalq {

std::string PropertyCodecError::to_string() const {
  switch (kind) {
    case Kind::EmptyInput: return "empty input";
    // Pads to two lower-case hex digits, so tag 7 prints as 0x07.
    case Kind::UnknownTag: return fmt::format("unknown tag 0x{:02x}", tag);
    case Kind::InvalidUtf8: return "invalid UTF-8";
    case Kind::InvalidJson: return fmt::format("invalid JSON: {}", message);
    case Kind::InvalidTemporal: return fmt::format("invalid temporal value: {}", message);
    case Kind::InvalidSpatial: return fmt::format("invalid spatial value: {}", message);
    case Kind::InvalidList: return fmt::format("invalid list value: {}", message);
    case Kind::InvalidVector: return fmt::format("invalid vector value: {}", message);
    case Kind::InvalidStorageClass: return fmt::format("invalid storage class: {}", message);
    case Kind::UnexpectedTag: return fmt::format("unexpected tag 0x{:02x}, expected {}", tag, message);
    case Kind::Truncated: return "truncated input";
    case Kind::NonCanonical: return fmt::format("non-canonical encoding: {}", message);
  }
  // Reached only when `kind` holds a value outside the enumerators, since every case returns.
  return "unknown codec error";
}

std::string ValueError::to_string() const {
  switch (kind) {
    case Kind::InvalidTemporal: return fmt::format("invalid temporal value: {}", message);
    case Kind::InvalidSpatial: return fmt::format("invalid spatial value: {}", message);
    case Kind::InvalidList: return fmt::format("invalid list value: {}", message);
    case Kind::InvalidVector: return fmt::format("invalid vector value: {}", message);
    // Gets no prefix, unlike the other kinds, so the message must read as a complete error by
    // itself.
    case Kind::NonCanonicalValue: return message;
  }
  return "unknown value error";
}

}  // namespace dalq
