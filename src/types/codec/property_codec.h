// The canonical SQLite form of every PropertyValue (a file format: the tag
// bytes and layouts must never change) and its strict inverse.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "types/property_value.h"
#include "types/result.h"
#include "types/sqlite_value.h"
#include "types/value_errors.h"

namespace dalq {

// First bytes of stored blobs.
namespace tag {
inline constexpr uint8_t kFalse = 0x00;
inline constexpr uint8_t kTrue = 0x01;
inline constexpr uint8_t kBytes = 0x02;
inline constexpr uint8_t kDate = 0x10;
inline constexpr uint8_t kLocalTime = 0x11;
inline constexpr uint8_t kZonedTime = 0x12;
inline constexpr uint8_t kLocalDateTime = 0x13;
inline constexpr uint8_t kZonedDateTime = 0x14;
inline constexpr uint8_t kDuration = 0x15;
inline constexpr uint8_t kPoint = 0x20;
inline constexpr uint8_t kGeometry = 0x21;
inline constexpr uint8_t kGeography = 0x22;
inline constexpr uint8_t kGenericList = 0x30;
inline constexpr uint8_t kStringList = 0x31;
inline constexpr uint8_t kBoolList = 0x36;
inline constexpr uint8_t kInt64List = 0x37;
inline constexpr uint8_t kFloat64List = 0x38;
inline constexpr uint8_t kVector = 0x40;
}  // namespace tag

Result<SqliteValue, ValueError> encode_property_value(const PropertyValue& v);
Result<PropertyValue, PropertyCodecError> decode_property_value(const SqliteValueRef& v);
// Blob-only entry for callers that already hold the bytes.
Result<PropertyValue, PropertyCodecError> decode_property_blob(std::span<const uint8_t> blob);

// (storage class, tag) as the graph-shape statistics record them:
// ("integer"|"real"|"text"|"blob", "" or the first blob byte as upper hex).
std::optional<std::pair<std::string, std::string>> storage_class_and_tag(
    const std::optional<SqliteValueRef>& v);

// Generic-list element conversions.
Result<nlohmann::json, ValueError> list_element_to_json(const PropertyValue& v);
Result<PropertyValue, PropertyCodecError> json_to_list_element(const nlohmann::json& j);

// The ISO text of a temporal value; nothing for other kinds.
std::optional<std::string> temporal_storage_text(const PropertyValue& v);

}  // namespace dalq
