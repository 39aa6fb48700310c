/*
 * Converts between tagged blobs, parsed JSON and typed result cells. The first byte of a blob says
 * how to read the rest, and inside JSON a marker member does the same for paths, entities and
 * temporals. decode_tagged_value produces result cells: it tries the property codec first, then
 * JSON rendering, and falls back to the raw bytes when both fail. Several results are views or
 * pointers into the argument, so the argument must outlive them unchanged.
 */
#include "types/runtime_blobs.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/text_bytes.h"

namespace dalq {

bool is_temporal_blob(const SqliteValueRef& v) {
  return v.kind == SqliteKind::Blob && v.size > 0 && v.data[0] >= 0x10 && v.data[0] <= 0x15;
}

// Rendering reports no error for a Text cell, so invalid UTF-8 in one is turned into an error
// here.
Result<std::string, RenderError> value_json_text(const SqliteValueRef& v) {
  if (v.kind == SqliteKind::Text && !is_valid_utf8(v.span())) {
    return make_err(RenderError::from(PropertyCodecError::invalid_utf8()));
  }
  return render_cell_json(v);
}

// Has three outcomes: a parsed value, an empty optional for an empty blob or a tag that is neither
// runtime JSON nor a list, and an error for a payload that cannot be rendered or parsed. Callers
// must keep the last two apart.
Result<std::optional<nlohmann::json>, std::string> json_payload_of_blob(std::span<const uint8_t> blob) {
  using Out = std::optional<nlohmann::json>;
  if (blob.empty()) return Out{};
  const uint8_t t = blob[0];
  if (is_runtime_json_tag(t)) {
    auto parsed = parse_json_text(as_text(blob.subspan(1)));
    if (!parsed.ok()) return make_err(std::move(parsed).error());
    return Out{std::move(*parsed)};
  }
  // Stored lists are rendered to JSON text and parsed back, so their elements take the same form
  // as in a JSON result cell.
  if (t == tag::kGenericList || t == tag::kStringList || (t >= tag::kBoolList && t <= tag::kFloat64List)) {
    auto text = render_cell_json(SqliteValueRef::blob(blob));
    if (!text.ok()) return make_err(text.error().to_string());
    auto parsed = parse_json_text(*text);
    if (!parsed.ok()) return make_err(std::move(parsed).error());
    return Out{std::move(*parsed)};
  }
  return Out{};
}

// Looks no further than the first character that is not whitespace, so a result does not prove
// that the list parses. After the tag, "  [1]" is returned with its leading spaces, while "{}"
// gives nothing.
std::optional<std::string_view> json_list_payload(std::span<const uint8_t> blob) {
  if (blob.empty() || (blob[0] != tag::kJsonValue && blob[0] != tag::kGenericList)) return std::nullopt;
  const std::string_view rest = as_text(blob.subspan(1));
  for (char c : rest) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c == '[') return rest;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

std::optional<int64_t> int_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  // nlohmann counts unsigned numbers as integers too, and its parser stores non-negative ones as
  // unsigned, so they go to the range check below. There 7 passes, while 9223372036854775808 does
  // not fit and counts as missing, as does a float such as 7.0.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// The marker alone is not enough: the object must also have an integer identity, so a map that
// merely contains the key is not taken for an entity.
bool typed_as(const nlohmann::json& v, const char* kind) {
  if (!v.is_object()) return false;
  auto it = v.find(kTypeMarkerKey);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == kind &&
         entity_json_identity(v).has_value();
}

}  // namespace

// "identity" wins over "id", but one that is not a usable integer is passed over:
// {"identity":"x","id":7} gives 7.
std::optional<int64_t> entity_json_identity(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  if (auto id = int_member(obj, "identity")) return id;
  return int_member(obj, "id");
}

// The first byte is dropped without being looked at, so checking the tag is up to the caller. An
// empty blob is passed on whole because subspan(1) needs at least one byte.
Result<int64_t, std::string> entity_json_id(std::span<const uint8_t> blob) {
  auto parsed = parse_json_text(as_text(blob.empty() ? blob : blob.subspan(1)));
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  if (auto id = entity_json_identity(*parsed)) return *id;
  return make_err(std::string("entity JSON payload is missing identity"));
}

Result<int64_t, std::string> parse_signed_decimal(std::string_view t) {
  if (t.empty()) return make_err(std::string("cannot parse integer from empty string"));
  bool neg = false;
  // from_chars takes no "+", so the sign is read here.
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
    if (t.empty()) return make_err(std::string("invalid digit found in string"));
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further than the positive: 9223372036854775808 is allowed after
  // a minus sign only.
  const uint64_t limit = neg ? kMaxPos + 1 : kMaxPos;
  uint64_t mag = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return make_err(std::string("invalid digit found in string"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With a positive limit of 9223372036854775807 and mag
    // at 922337203685477580, the digit 7 gives a bound of 922337203685477580 and passes, while 8
    // gives 922337203685477579 and is refused.
    if (mag > (limit - d) / 10) {
      return make_err(std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type"));
    }
    mag = mag * 10 + d;
  }
  // Negates while still unsigned, because the magnitude of the smallest int64_t has no positive
  // signed counterpart.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<int64_t, std::string> entity_ref_id(std::span<const uint8_t> blob) {
  const std::span<const uint8_t> rest = blob.empty() ? blob : blob.subspan(1);
  if (!is_valid_utf8(rest)) return make_err(std::string("invalid utf-8 sequence"));
  return parse_signed_decimal(as_text(rest));
}

// Returns a pointer into v, valid until v is changed or destroyed. A path marker whose elements
// are not an array gives null.
const nlohmann::json* marked_path_elements(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  auto kind = v.find(kTypeMarkerKey);
  if (kind == v.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "path") return nullptr;
  auto elements = v.find("elements");
  if (elements == v.end() || !elements->is_array()) return nullptr;
  return &*elements;
}

namespace {
// The position is the tag minus 0x10, and both lookup directions rely on it: "time" at index 2
// belongs to tag 0x12. Reordering the names would change the type of marked values.
constexpr const char* kTemporalMarkerKinds[] = {"date", "localtime", "time", "localdatetime", "datetime", "duration"};
constexpr std::string_view kTemporalMarkerValue = "value";

// The storage tag of a marked temporal, or 0.
uint8_t marked_temporal_tag(const nlohmann::json& v) {
  // Exactly two members are required, so a map with the marker and further keys stays a map. The
  // text under "value" is not checked.
  if (!v.is_object() || v.size() != 2) return 0;
  auto kind = v.find(kTypeMarkerKey);
  if (kind == v.end() || !kind->is_string()) return 0;
  auto value = v.find(kTemporalMarkerValue);
  if (value == v.end() || !value->is_string()) return 0;
  const std::string& k = kind->get_ref<const std::string&>();
  for (uint8_t i = 0; i < 6; ++i)
    if (k == kTemporalMarkerKinds[i]) return static_cast<uint8_t>(0x10 + i);
  return 0;
}
}  // namespace

// Gives null for a tag outside the range, so callers must test the tag before using the name as a
// string.
const char* temporal_marker_kind(uint8_t t) { return t >= 0x10 && t <= 0x15 ? kTemporalMarkerKinds[t - 0x10] : nullptr; }

std::optional<std::string> marked_temporal_blob(const nlohmann::json& v) {
  const uint8_t t = marked_temporal_tag(v);
  if (t == 0) return std::nullopt;
  std::string blob(1, static_cast<char>(t));
  // The lookup cannot fail: a nonzero tag means that the member exists and is a string.
  blob += v.find(kTemporalMarkerValue)->get_ref<const std::string&>();
  return blob;
}

// The pointer refers to the string inside v, so copy the text before assigning to v.
const std::string* marked_temporal_text(const nlohmann::json& v) {
  if (marked_temporal_tag(v) == 0) return nullptr;
  return &v.find(kTemporalMarkerValue)->get_ref<const std::string&>();
}

bool is_typed_node(const nlohmann::json& v) { return typed_as(v, "node"); }
bool is_typed_relationship(const nlohmann::json& v) { return typed_as(v, "relationship"); }

// "labels" is tested before "type", so an object with both counts as a node. Without an integer
// identity, or with neither key, the result is a default PathElementId.
PathElementId path_element_id(const nlohmann::json& e) {
  if (e.is_object()) {
    const auto id = entity_json_identity(e);
    if (id && e.contains("labels")) return {PathElementId::Kind::Node, *id};
    if (id && e.contains("type")) return {PathElementId::Kind::Relationship, *id};
  }
  return {};
}

std::string list_to_json_blob(const std::vector<nlohmann::json>& items) {
  std::string out;
  put_u8(out, tag::kJsonValue);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    // An item that cannot be written becomes null, so the items after it keep their positions.
    if (!append_json_value(out, items[i])) out.append("null");
  }
  out.push_back(']');
  return out;
}

// The count constructor keeps the zero byte of false, which a C string would drop as its
// terminator.
std::string bool_blob(bool flag) { return std::string(1, flag ? '\x01' : '\x00'); }

// Equality with three results, where an empty optional means unknown because a null took part.
std::optional<bool> json_value_equals(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  // Numbers are compared before the types are, since nlohmann has separate types for signed,
  // unsigned and float: 1 equals 1.0 here. Testing x alone for finiteness is enough, as an equal y
  // is then finite too.
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::isfinite(x) && x == y;
  }
  if (a.type() != b.type()) return false;
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    bool unknown = false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto r = json_value_equals(a[i], b[i]);
      // A definite difference outweighs an unknown, so the loop keeps going after a null: [null,1]
      // against [null,2] is false, while [null,1] against [null,1] is unknown.
      if (r.has_value() && !*r) return false;
      if (!r) unknown = true;
    }
    if (unknown) return std::nullopt;
    return true;
  }
  if (a.is_object()) {
    // Keys are unique, so with equal sizes, finding each key of a in b proves that the key sets
    // match.
    if (a.size() != b.size()) return false;
    bool unknown = false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end()) return false;
      const auto r = json_value_equals(it.value(), *other);
      if (r.has_value() && !*r) return false;
      if (!r) unknown = true;
    }
    if (unknown) return std::nullopt;
    return true;
  }
  return false;
}

// ---- result cells ----

namespace {

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return s;
}

TaggedCell owned_cell(TaggedCell::Type type, std::string text) {
  TaggedCell c;
  c.type = type;
  c.owned = std::move(text);
  c.is_owned = true;
  return c;
}

// The cell keeps a view, so the bytes behind it must outlive the cell; is_owned stays unset to
// tell readers which member to use.
TaggedCell borrowed_cell(TaggedCell::Type type, std::string_view text) {
  TaggedCell c;
  c.type = type;
  c.borrowed = text;
  return c;
}

// Shape rules shared by rendered JSON text and raw bytes. `whole` is what an
// unrecognised form yields; the other forms cut out of the trimmed text.
// Raw bytes (own == false) know no boolean or null form.
TaggedCell classify_text(std::string_view whole, bool own, const std::string* owner) {
  const std::string_view t = trim(whole);
  auto make = [&](TaggedCell::Type type, std::string_view part) {
    if (!own) return borrowed_cell(type, part);
    if (owner != nullptr && part.size() == owner->size()) return owned_cell(type, *owner);
    return owned_cell(type, std::string(part));
  };
  // The length test keeps a lone quote from counting as both opening and closing, which would make
  // the length below wrap around.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return make(TaggedCell::Type::Text, t.substr(1, t.size() - 2));
  if (!t.empty() && (t.front() == '[' || t.front() == '{')) return make(TaggedCell::Type::Json, t);
  if (own && (t == "true" || t == "false")) {
    TaggedCell c;
    c.type = TaggedCell::Type::Bool;
    c.i = t == "true";
    return c;
  }
  if (own && t == "null") return TaggedCell{};
  // Unrecognised text keeps its outer spaces, while JSON is cut to the trimmed part: " abc " stays
  // as it is and " [1] " becomes "[1]".
  return make(TaggedCell::Type::Text, whole);
}

// The last resort when a blob cannot be decoded or rendered; the cell borrows the blob's bytes.
TaggedCell classify_raw(const SqliteValueRef& v) { return classify_text(v.view(), false, nullptr); }

}  // namespace

TaggedCell decode_tagged_value(const SqliteValueRef& v) {
  TaggedCell c;
  switch (v.kind) {
    case SqliteKind::Null: return c;
    case SqliteKind::Integer:
      c.type = TaggedCell::Type::Integer;
      c.i = v.i;
      return c;
    case SqliteKind::Real:
      c.type = TaggedCell::Type::Float;
      c.f = v.f;
      return c;
    case SqliteKind::Text: return borrowed_cell(TaggedCell::Type::Text, v.view());
    case SqliteKind::Blob: break;
  }
  // NaN is taken out before the other steps because JSON rendering refuses it, although a Float
  // cell can hold it.
  if (v.size > 0 && v.data[0] == tag::kNaN) {
    c.type = TaggedCell::Type::Float;
    c.f = std::numeric_limits<double>::quiet_NaN();
    return c;
  }
  auto decoded = decode_property_blob(v.span());
  if (decoded.ok()) {
    const PropertyValue& pv = *decoded;
    switch (pv.kind()) {
      case ValueKind::Null: return c;
      case ValueKind::Bool:
        c.type = TaggedCell::Type::Bool;
        c.i = std::get<bool>(pv.v);
        return c;
      case ValueKind::Integer:
        c.type = TaggedCell::Type::Integer;
        c.i = std::get<int64_t>(pv.v);
        return c;
      case ValueKind::Float:
        c.type = TaggedCell::Type::Float;
        c.f = std::get<double>(pv.v);
        return c;
      // Moves the string out of decoded, which pv refers to, so pv must not be read after this.
      case ValueKind::String: return owned_cell(TaggedCell::Type::Text, std::get<std::string>(std::move(*decoded).v));
      case ValueKind::Point:
      case ValueKind::Geometry:
      case ValueKind::Geography:
      case ValueKind::List:
      case ValueKind::Vector: {
        auto json = property_value_to_json(pv);
        // Rendering can still fail after a good decode, for example on a list that holds an
        // infinity.
        if (!json.ok()) return classify_raw(v);
        return owned_cell(TaggedCell::Type::Json, std::move(*json));
      }
      // The temporals and byte strings end up here and become Text cells in their display form.
      default: {
        auto text = property_value_to_json_text(pv);
        if (!text.ok()) return classify_raw(v);
        return owned_cell(TaggedCell::Type::Text, std::move(*text));
      }
    }
  }
  // Reached by blobs that the property codec does not accept.
  auto rendered = value_json_text(v);
  if (!rendered.ok()) return classify_raw(v);
  std::string text = std::move(*rendered);
  // The search spares a parse when no marker is present. If the parse or the rewriting fails, the
  // rendered text is used with its markers.
  if (text.find(kTypeMarkerKey) != std::string::npos) {
    auto parsed = parse_json_text(text);
    if (parsed.ok()) {
      strip_type_tags(*parsed);
      std::string rewritten;
      if (append_json_value(rewritten, *parsed)) text = std::move(rewritten);
    }
  }
  // The text is a local variable, so the cell has to own its copy; a borrowed view would dangle
  // after the return.
  return classify_text(text, true, &text);
}

}  // namespace dalq
