// Errors of the value layer: PropertyCodecError (stored bytes that cannot be
// decoded) and ValueError (values that cannot be encoded, built or rendered).
#pragma once

#include <cstdint>
#include <string>

namespace dalq {

struct PropertyCodecError {
  enum class Kind : uint8_t {
    EmptyInput,
    UnknownTag,
    InvalidUtf8,
    InvalidJson,
    InvalidTemporal,
    InvalidSpatial,
    InvalidList,
    InvalidVector,
    InvalidStorageClass,
    UnexpectedTag,
    Truncated,
    NonCanonical,
  };
  Kind kind = Kind::EmptyInput;
  uint8_t tag = 0;          // UnknownTag, UnexpectedTag (actual)
  std::string message;      // payload text: message, static text or expected

  static PropertyCodecError empty_input() { return {Kind::EmptyInput, 0, {}}; }
  static PropertyCodecError unknown_tag(uint8_t t) { return {Kind::UnknownTag, t, {}}; }
  static PropertyCodecError invalid_utf8() { return {Kind::InvalidUtf8, 0, {}}; }
  static PropertyCodecError invalid_json(std::string m) { return {Kind::InvalidJson, 0, std::move(m)}; }
  static PropertyCodecError invalid_temporal(std::string m) { return {Kind::InvalidTemporal, 0, std::move(m)}; }
  static PropertyCodecError invalid_spatial(std::string m) { return {Kind::InvalidSpatial, 0, std::move(m)}; }
  static PropertyCodecError invalid_list(std::string m) { return {Kind::InvalidList, 0, std::move(m)}; }
  static PropertyCodecError invalid_vector(std::string m) { return {Kind::InvalidVector, 0, std::move(m)}; }
  static PropertyCodecError invalid_storage_class(std::string m) {
    return {Kind::InvalidStorageClass, 0, std::move(m)};
  }
  static PropertyCodecError unexpected_tag(uint8_t actual, std::string expected) {
    return {Kind::UnexpectedTag, actual, std::move(expected)};
  }
  static PropertyCodecError truncated() { return {Kind::Truncated, 0, {}}; }
  static PropertyCodecError non_canonical(std::string m) { return {Kind::NonCanonical, 0, std::move(m)}; }

  // The display text ("unknown tag 0x1f", "invalid temporal value: ...").
  std::string to_string() const;
};

// What a write or a list, map or stored value built from an infinity or NaN
// fails with: none of them has a form for such a float.
inline constexpr const char* kNoFormForNonFinite = "a stored property, a list or a map cannot hold Infinity or NaN";

struct ValueError {
  enum class Kind : uint8_t {
    InvalidTemporal,
    InvalidSpatial,
    InvalidList,
    InvalidVector,
    NonCanonicalValue,
  };
  Kind kind = Kind::InvalidTemporal;
  std::string message;

  static ValueError invalid_temporal(std::string m) { return {Kind::InvalidTemporal, std::move(m)}; }
  static ValueError invalid_spatial(std::string m) { return {Kind::InvalidSpatial, std::move(m)}; }
  static ValueError invalid_list(std::string m) { return {Kind::InvalidList, std::move(m)}; }
  static ValueError invalid_vector(std::string m) { return {Kind::InvalidVector, std::move(m)}; }
  static ValueError non_canonical_value(std::string m) { return {Kind::NonCanonicalValue, std::move(m)}; }

  std::string to_string() const;
};

}  // namespace dalq
