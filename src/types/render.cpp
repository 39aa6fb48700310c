/*
 * Writes SQLite cells and decoded property values as SQL literals, JSON or display text. The cell
 * functions switch on the SQLite kind, then sort a blob by its first byte: payloads that already
 * hold JSON or temporal text are taken over after a UTF-8 check, and the rest is decoded into a
 * PropertyValue. The JSON and display writers for values call each other: JSON hands over the
 * kinds that look the same in both forms, and display text sends list elements back to JSON.
 * Output is appended to the caller's string, so a failure midway can leave a partial piece in it.
 */
#include "types/render.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "types/codec/list_json.h"
#include "types/codec/property_codec.h"
#include "types/json_writer.h"
#include "types/runtime_blobs.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

constexpr const char* kNonFinite = kNoFormForNonFinite;

// For these tags the bytes after the tag are the value's text, so a cell can be rendered without
// decoding it.
bool is_temporal_tag(uint8_t t) { return t >= 0x10 && t <= 0x15; }

void append_hex_bytes(std::string& out, std::span<const uint8_t> b) {
  out.append("0x");
  append_hex_upper(out, b);
}

// Elements go through append_property_value_json, so strings inside a list are quoted even when
// the list itself is rendered as display text.
Status<RenderError> append_list_json(std::string& out, const PropertyList& l) {
  return append_list_json_array<RenderError>(
      out, l, [] { return RenderError::non_canonical(kNonFinite); },
      [](std::string& o, const PropertyValue& e) { return append_property_value_json(o, e); });
}

void append_vector_json(std::string& out, const VectorValue& v) {
  out.push_back('[');
  VectorCursor c = vector_value_iter(v);
  bool first = true;
  while (auto x = vector_value_next(c)) {
    if (!first) out.push_back(',');
    first = false;
    // The type decides which member holds the coordinate; the other one keeps its default of 0.
    if (x->type == VectorCoordType::F32 || x->type == VectorCoordType::F64) append_json_float(out, x->f);
    else append_decimal(out, x->i);
  }
  out.push_back(']');
}

// The default case reads the value as a Geography, so callers must pass one of the three spatial
// kinds: std::get throws on any other. A point is wrapped in a SpatialShape to share the writer of
// the other two.
Status<RenderError> append_geojson(std::string& out, const PropertyValue& v) {
  Status<ValueError> st = Unit{};
  switch (v.kind()) {
    case ValueKind::Point: st = append_shape_geojson(out, SpatialShape{std::get<PointValue>(v.v).position}); break;
    case ValueKind::Geometry: st = append_shape_geojson(out, std::get<GeometryValue>(v.v).shape); break;
    default: st = append_shape_geojson(out, std::get<GeographyValue>(v.v).shape); break;
  }
  if (!st.ok()) return make_err(RenderError::from(std::move(st).error()));
  return Unit{};
}

// The display form: a top-level string or temporal comes out bare, while lists, vectors and shapes
// are JSON text. It also serves append_property_value_json for the kinds it does not treat itself,
// so a change to one of those changes the JSON too.
Status<RenderError> append_text_value(std::string& out, const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: out.append("null"); return Unit{};
    case ValueKind::Bool: out.append(std::get<bool>(v.v) ? "true" : "false"); return Unit{};
    case ValueKind::Integer: append_decimal(out, std::get<int64_t>(v.v)); return Unit{};
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      if (!std::isfinite(d)) return make_err(RenderError::non_canonical(kNonFinite));
      append_display_float(out, d);
      return Unit{};
    }
    case ValueKind::String: out.append(std::get<std::string>(v.v)); return Unit{};
    case ValueKind::Date:
    case ValueKind::LocalTime:
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime:
    case ValueKind::ZonedDateTime:
    // The result is dereferenced without a check, so a kind belongs in this group only if
    // temporal_storage_text yields a text for it.
    case ValueKind::Duration: out.append(*temporal_storage_text(v)); return Unit{};
    case ValueKind::Point:
    case ValueKind::Geometry:
    case ValueKind::Geography: return append_geojson(out, v);
    case ValueKind::List: return append_list_json(out, std::get<PropertyList>(v.v));
    case ValueKind::Vector: append_vector_json(out, std::get<VectorValue>(v.v)); return Unit{};
    case ValueKind::Bytes: append_hex_bytes(out, std::get<BytesValue>(v.v).bytes); return Unit{};
  }
  return Unit{};
}

// The payload after a runtime JSON or temporal tag, which must be UTF-8.
Result<std::string_view, RenderError> utf8_payload(const SqliteValueRef& v) {
  // Drops the tag byte. substr(1) throws on an empty view, so callers test the size first; the
  // result borrows the cell's bytes.
  std::string_view rest = v.view().substr(1);
  if (!is_valid_utf8(rest)) return make_err(RenderError::from(PropertyCodecError::invalid_utf8()));
  return rest;
}

}  // namespace

// Each factory fills the member that belongs to its kind and leaves the others empty, so the kind
// must pick the source.
std::string RenderError::to_string() const {
  switch (kind) {
    case Kind::Codec: return codec.to_string();
    case Kind::Value: return value.to_string();
    case Kind::NonCanonical: return message;
  }
  return message;
}

void append_sql_literal(std::string& out, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: out.append("NULL"); return;
    case SqliteKind::Integer: append_decimal(out, v.i); return;
    case SqliteKind::Real: append_sql_real(out, v.f); return;
    case SqliteKind::Text: {
      out.push_back('\'');
      for (char c : v.view()) {
        // A quote inside the text is doubled so that it does not end the literal: it's becomes
        // 'it''s'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      return;
    }
    case SqliteKind::Blob:
      out.append("X'");
      append_hex_upper(out, v.span());
      out.push_back('\'');
      return;
  }
}

std::string render_sql_literal(const SqliteValue& v) {
  std::string out;
  append_sql_literal(out, v.as_ref());
  return out;
}

// Lists just the kinds whose JSON differs from their display text: the string abc gains quotes
// here, while the integer 5 reads the same in both. A new kind that needs quoting must get a case
// here, or the default would write it bare.
Status<RenderError> append_property_value_json(std::string& out, const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      if (!std::isfinite(d)) return make_err(RenderError::non_canonical(kNonFinite));
      append_json_float(out, d);
      return Unit{};
    }
    case ValueKind::String: append_json_string(out, std::get<std::string>(v.v)); return Unit{};
    case ValueKind::Date:
    case ValueKind::LocalTime:
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime:
    case ValueKind::ZonedDateTime:
    case ValueKind::Duration: append_json_string(out, *temporal_storage_text(v)); return Unit{};
    case ValueKind::Bytes: {
      // The hex is built apart because append_json_string takes the finished text and writes it as
      // one JSON string.
      std::string hex;
      append_hex_bytes(hex, std::get<BytesValue>(v.v).bytes);
      append_json_string(out, hex);
      return Unit{};
    }
    default: return append_text_value(out, v);
  }
}

Result<std::string, RenderError> property_value_to_json(const PropertyValue& v) {
  std::string out;
  DALQ_TRY(append_property_value_json(out, v));
  return out;
}

Result<std::string, RenderError> property_value_to_json_text(const PropertyValue& v) {
  std::string out;
  DALQ_TRY(append_text_value(out, v));
  return out;
}

Status<RenderError> append_cell_json(std::string& out, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: out.append("null"); return Unit{};
    case SqliteKind::Integer: append_decimal(out, v.i); return Unit{};
    case SqliteKind::Real:
      if (!std::isfinite(v.f)) return make_err(RenderError::non_canonical(kNonFinite));
      append_json_float(out, v.f);
      return Unit{};
    case SqliteKind::Text: append_json_string(out, v.view()); return Unit{};
    case SqliteKind::Blob: break;
  }
  // The payload is JSON already and is spliced in as it stands. Its UTF-8 is checked but its
  // syntax is not, so whoever builds such a blob must store well-formed JSON. The size test comes
  // first because an empty blob has no tag to read.
  if (v.size > 0 && is_runtime_json_tag(v.data[0])) {
    out.append(DALQ_TRY(utf8_payload(v)));
    return Unit{};
  }
  // A temporal payload is plain text, not JSON, so it has to be quoted.
  if (v.size > 0 && is_temporal_tag(v.data[0])) {
    append_json_string(out, DALQ_TRY(utf8_payload(v)));
    return Unit{};
  }
  // NaN has no JSON form, as the infinities have none.
  if (is_nan_blob(v)) return make_err(RenderError::non_canonical(kNonFinite));
  auto decoded = decode_property_blob(v.span());
  if (!decoded.ok()) return make_err(RenderError::from(std::move(decoded).error()));
  return append_property_value_json(out, *decoded);
}

Result<std::string, RenderError> render_cell_json(const SqliteValueRef& v) {
  std::string out;
  DALQ_TRY(append_cell_json(out, v));
  return out;
}

// Adds a type marker to paths, nodes, relationships and temporals, which would lose their type
// inside a list or map; other values take their plain cell form.
Status<RenderError> append_element_json(std::string& out, const SqliteValueRef& v) {
  if (v.kind == SqliteKind::Blob && v.size > 0 && v.data[0] == 0x35) {
    out.append("{\"__dalq$type\":\"path\",\"elements\":");
    out.append(DALQ_TRY(utf8_payload(v)));
    out.push_back('}');
    return Unit{};
  }
  if (v.kind == SqliteKind::Blob && v.size > 0 && (v.data[0] == 0x33 || v.data[0] == 0x34)) {
    // A node or relationship keeps its kind as an element: its JSON carries
    // the type marker (typed entity JSON), members in key order.
    nlohmann::json j = nlohmann::json::parse(DALQ_TRY(utf8_payload(v)), nullptr, false);
    // The parse reports bad text as a discarded value instead of throwing. That is no object, so
    // such a payload drops through to the plain cell form below.
    if (j.is_object()) {
      j["__dalq$type"] = v.data[0] == 0x33 ? "node" : "relationship";
      // dump throws on invalid UTF-8, which utf8_payload has already ruled out.
      out.append(j.dump());
      return Unit{};
    }
  }
  if (v.kind == SqliteKind::Blob && v.size > 0 && is_temporal_tag(v.data[0])) {
    // Members in key order, as the JSON writer would put them.
    out.append("{\"__dalq$type\":\"");
    // The name is not null here because the tag was just tested against the same range. Tag 0x10
    // with the text 2024-01-02 becomes {"__dalq$type":"date","value":"2024-01-02"}.
    out.append(temporal_marker_kind(v.data[0]));
    out.append("\",\"value\":");
    append_json_string(out, DALQ_TRY(utf8_payload(v)));
    out.push_back('}');
    return Unit{};
  }
  return append_cell_json(out, v);
}

Result<std::string, RenderError> render_element_json(const SqliteValueRef& v) {
  std::string out;
  DALQ_TRY(append_element_json(out, v));
  return out;
}

Result<std::string, RenderError> render_cell_text(const SqliteValueRef& v) {
  std::string out;
  switch (v.kind) {
    case SqliteKind::Null: return std::string("null");
    case SqliteKind::Integer: append_decimal(out, v.i); return out;
    case SqliteKind::Real:
      if (!std::isfinite(v.f)) return make_err(RenderError::non_canonical(kNonFinite));
      append_display_float(out, v.f);
      return out;
    case SqliteKind::Text: return std::string(v.view());
    case SqliteKind::Blob: break;
  }
  if (v.size > 0 && is_runtime_json_tag(v.data[0])) {
    const std::string_view payload = DALQ_TRY(utf8_payload(v));
    // Temporal members and elements show their text, as the host sees them.
    if (payload.find("\"__dalq$type\"") != std::string_view::npos) {
      // The text search avoids a parse when no marker is present, and such a payload keeps its
      // spacing and key order. With a marker it is written anew by dump, compact and with sorted
      // keys; if it does not parse, it is returned unchanged.
      nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
      if (!j.is_discarded()) {
        strip_type_tags(j);
        return j.dump();
      }
    }
    return std::string(payload);
  }
  if (v.size > 0 && is_temporal_tag(v.data[0])) {
    return std::string(DALQ_TRY(utf8_payload(v)));
  }
  if (is_nan_blob(v)) return make_err(RenderError::non_canonical(kNonFinite));
  auto decoded = decode_property_blob(v.span());
  if (!decoded.ok()) return make_err(RenderError::from(std::move(decoded).error()));
  DALQ_TRY(append_text_value(out, *decoded));
  return out;
}

void strip_type_tags(nlohmann::json& v) {
  if (v.is_array()) {
    for (auto& e : v) strip_type_tags(e);
  } else if (v.is_object()) {
    // Tested before the marker is erased, since the marker is what identifies a temporal.
    if (const std::string* text = marked_temporal_text(v)) {
      // The text lives inside v, so it is copied before the assignment replaces v.
      std::string t = *text;
      v = std::move(t);
      return;
    }
    auto kind = v.find("__dalq$type");
    if (kind != v.end() && *kind == "path") {
      auto elements = v.find("elements");
      if (elements != v.end() && elements->is_array()) {
        // The elements are a member of v and are moved out first for the same reason. The array
        // then goes through the function again, as its entities can carry markers of their own.
        nlohmann::json path = std::move(*elements);
        v = std::move(path);
        strip_type_tags(v);
        return;
      }
    }
    // Reached by plain objects, nodes and relationships, and by a path marker without an elements
    // array. Erasing a missing key does nothing, and doing it before the loop keeps the iteration
    // valid.
    v.erase("__dalq$type");
    for (auto& [k, e] : v.items()) strip_type_tags(e);
  }
}

}  // namespace dalq
