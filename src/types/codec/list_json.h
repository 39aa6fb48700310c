// A list value written as a JSON array, as the stored generic lists
// (codec/property_codec.cpp) and the rendered values (render.cpp) both write
// it: the scalar elements here, any other element by the caller.
#pragma once

#include <cmath>
#include <string>

#include "types/json_writer.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

// `non_finite()` is the error of a non-finite float element; `nested(out,
// value)` writes any element that is not a scalar (a list, a map, a temporal
// value), or fails with the caller's error.
template <class Err, class NonFinite, class Nested>
Status<Err> append_list_json_array(std::string& out, const PropertyList& l, const NonFinite& non_finite,
                                   const Nested& nested) {
  out.push_back('[');
  ListCursor c = list_value_iter(l);
  bool first = true;
  while (auto e = list_value_next(c)) {
    if (!first) out.push_back(',');
    first = false;
    switch (e->kind) {
      case ValueKind::Null: out.append("null"); break;
      case ValueKind::Bool: out.append(e->b ? "true" : "false"); break;
      case ValueKind::Integer: append_decimal(out, e->i); break;
      case ValueKind::Float:
        if (!std::isfinite(e->f)) return make_err(non_finite());
        append_json_float(out, e->f);
        break;
      case ValueKind::String: append_json_string(out, e->s); break;
      default: DALQ_TRY(nested(out, *e->value)); break;
    }
  }
  out.push_back(']');
  return Unit{};
}

}  // namespace dalq
