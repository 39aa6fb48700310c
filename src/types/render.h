// Values as text: SQL literals spliced into generated SQL, JSON text (result
// cells, JSON rows) and display text (toString, embedder requests).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "types/property_value.h"
#include "types/result.h"
#include "types/sqlite_value.h"
#include "types/value_errors.h"

namespace dalq {

struct RenderError {
  enum class Kind : uint8_t { Codec, Value, NonCanonical };
  Kind kind = Kind::Codec;
  PropertyCodecError codec;
  ValueError value;
  std::string message;  // NonCanonical

  static RenderError from(PropertyCodecError e) { return {Kind::Codec, std::move(e), {}, {}}; }
  static RenderError from(ValueError e) { return {Kind::Value, {}, std::move(e), {}}; }
  static RenderError non_canonical(std::string m) { return {Kind::NonCanonical, {}, {}, std::move(m)}; }
  std::string to_string() const;
};

std::string render_sql_literal(const SqliteValue& v);
void append_sql_literal(std::string& out, const SqliteValueRef& v);

Result<std::string, RenderError> render_cell_json(const SqliteValueRef& v);
Result<std::string, RenderError> property_value_to_json(const PropertyValue& v);
Result<std::string, RenderError> render_cell_text(const SqliteValueRef& v);
Result<std::string, RenderError> property_value_to_json_text(const PropertyValue& v);

// Appending forms (one growing buffer; nothing useful is left on error).
Status<RenderError> append_cell_json(std::string& out, const SqliteValueRef& v);
Status<RenderError> append_property_value_json(std::string& out, const PropertyValue& v);

// The JSON of a value as an element of a list or map. A path's own JSON is a
// plain array of entities, which inside a list could not be told from a list
// of nodes and relationships; as an element it is the marked object
// {"__dalq$type":"path","elements":[...]}, which the element readers turn
// back into a path value.
Status<RenderError> append_element_json(std::string& out, const SqliteValueRef& v);
Result<std::string, RenderError> render_element_json(const SqliteValueRef& v);

// Removes every "__dalq$type" member from every object, at any depth; a
// marked path becomes its elements array again.
void strip_type_tags(nlohmann::json& v);

}  // namespace dalq
