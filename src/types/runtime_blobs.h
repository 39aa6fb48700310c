// Values that travel through SQL but are never stored (maps, nodes,
// relationships, paths, query-time lists and JSON values, NaN): their blob
// tags, the readers the SQL functions share, and the classification of a
// result value into a result cell.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/render.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace tag {
inline constexpr uint8_t kJsonValue = 0x03;
inline constexpr uint8_t kMap = 0x32;
inline constexpr uint8_t kNode = 0x33;
inline constexpr uint8_t kRelationship = 0x34;
inline constexpr uint8_t kPath = 0x35;
inline constexpr uint8_t kNodeRef = 0x80;
inline constexpr uint8_t kRelationshipRef = 0x81;
inline constexpr uint8_t kPathRef = 0x82;
inline constexpr uint8_t kNaN = 0x83;
}  // namespace tag

inline constexpr std::string_view kTypeMarkerKey = "__dalq$type";

// 0x03 and 0x32..0x35: blobs whose payload is JSON text.
inline bool is_runtime_json_tag(uint8_t t) { return t == 0x03 || (t >= 0x32 && t <= 0x35); }
bool is_temporal_blob(const SqliteValueRef& v);
// The NaN value (SQLite would turn a NaN REAL into NULL).
inline bool is_nan_blob(const SqliteValueRef& v) {
  return v.kind == SqliteKind::Blob && v.size > 0 && v.data[0] == tag::kNaN;
}

// JSON text of any value (TEXT must be UTF-8), as the JSON rendering gives it.
Result<std::string, RenderError> value_json_text(const SqliteValueRef& v);

// The JSON value carried by a blob: the payload of 0x03/0x32..0x35, or the
// JSON rendering of a stored list (0x30, 0x31, 0x36..0x38). Nothing for any
// other blob. Errors carry the reader's or renderer's message.
Result<std::optional<nlohmann::json>, std::string> json_payload_of_blob(std::span<const uint8_t> blob);
// The JSON array text after a 0x03 or 0x30 tag, when it starts with "[".
std::optional<std::string_view> json_list_payload(std::span<const uint8_t> blob);

std::optional<int64_t> entity_json_identity(const nlohmann::json& obj);
// Id of a 0x33/0x34 blob ("entity JSON payload is missing identity").
Result<int64_t, std::string> entity_json_id(std::span<const uint8_t> blob);
// Id of a 0x80/0x81 blob: optional sign and decimal digits, nothing else.
Result<int64_t, std::string> entity_ref_id(std::span<const uint8_t> blob);
// Optional "+"/"-" and one or more decimal digits that fit a signed 64-bit integer.
Result<int64_t, std::string> parse_signed_decimal(std::string_view text);
// The elements array of a path marked as an element of a list or map
// ({"__dalq$type":"path","elements":[...]}, render_element_json); null for
// any other value.
const nlohmann::json* marked_path_elements(const nlohmann::json& v);
// A temporal value (date, time, date-time or duration) as the element of a
// list or map: JSON has no such kind, and its text alone would come back out
// as a string. render_element_json writes the marked object
// {"__dalq$type":"date","value":"2020-01-02"} (the kinds are "date",
// "localtime", "time", "localdatetime", "datetime" and "duration", the
// storage tags 0x10 to 0x15 in order).
const char* temporal_marker_kind(uint8_t tag);
// The stored blob a marked temporal stands for; nothing for any other value.
std::optional<std::string> marked_temporal_blob(const nlohmann::json& v);
// The text a marked temporal carries; null for any other value.
const std::string* marked_temporal_text(const nlohmann::json& v);
bool is_typed_node(const nlohmann::json& v);
bool is_typed_relationship(const nlohmann::json& v);

// Path element as equality reads it: a node id, a relationship id, or neither.
struct PathElementId {
  enum class Kind : uint8_t { Node, Relationship, Other };
  Kind kind = Kind::Other;
  int64_t id = 0;
};
PathElementId path_element_id(const nlohmann::json& element);

std::string list_to_json_blob(const std::vector<nlohmann::json>& items);
std::string bool_blob(bool flag);
// The same byte, in static storage, for results that borrow it.
inline std::string_view bool_blob_bytes(bool flag) {
  return flag ? std::string_view("\x01", 1) : std::string_view("\x00", 1);
}

// Three-valued JSON equality: nullopt is unknown.
std::optional<bool> json_value_equals(const nlohmann::json& a, const nlohmann::json& b);

// A result cell (C cell types 0..5). Text and JSON cells either borrow the
// SQLite bytes (valid as long as the value they came from) or own a copy.
struct TaggedCell {
  enum class Type : uint8_t { Null = 0, Bool = 1, Integer = 2, Float = 3, Text = 4, Json = 5 };
  Type type = Type::Null;
  int64_t i = 0;  // Bool (0/1) and Integer
  double f = 0.0;
  std::string_view borrowed;
  std::string owned;
  bool is_owned = false;

  std::string_view bytes() const { return is_owned ? std::string_view(owned) : borrowed; }
};

TaggedCell decode_tagged_value(const SqliteValueRef& v);

}  // namespace dalq
