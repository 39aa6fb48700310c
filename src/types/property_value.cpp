/*
 * Presents property values, list elements and vector coordinates as small uniform views, so one
 * loop can walk containers of differing element types. An iter function makes a cursor with a
 * pointer to the container and a fixed end, and each next call returns one view and advances until
 * it returns nullopt. The container must outlive the cursor and keep its length during the walk.
 */
#include "types/property_value.h"

#include <fmt/format.h>

namespace dalq {

ElementView property_value_view(const PropertyValue& v) {
  ElementView e;
  e.kind = v.kind();
  // The view points back at v, so v must outlive it.
  e.value = &v;
  switch (e.kind) {
    case ValueKind::Bool: e.b = std::get<bool>(v.v); break;
    case ValueKind::Integer: e.i = std::get<int64_t>(v.v); break;
    case ValueKind::Float: e.f = std::get<double>(v.v); break;
    case ValueKind::String: e.s = std::get<std::string>(v.v); break;
    case ValueKind::List: e.list = &std::get<PropertyList>(v.v); break;
    // Other kinds fill no field of their own; their content is reached through e.value.
    default: break;
  }
  return e;
}

size_t list_value_len(const PropertyList& l) {
  return std::visit([](const auto& s) { return s.size(); }, l.slots);
}

ListCursor list_value_iter(const PropertyList& l) { return ListCursor{&l, 0, list_value_len(l)}; }

std::optional<ElementView> list_value_next(ListCursor& c) {
  // pos stays put at the end, so further calls keep returning nullopt.
  if (c.pos >= c.end) return std::nullopt;
  const size_t i = c.pos++;
  ElementView e;
  // A typed slot holds its value or null.
  const auto typed = [&](const auto& slots, ValueKind kind, auto ElementView::*field) {
    // An empty slot returns e as default-constructed, still inside a filled optional, so a null
    // element is not taken for the end of the list.
    if (const auto& slot = slots[i]) {
      e.kind = kind;
      e.*field = *slot;
    }
    return e;
  };
  // Slots are fetched by their position in the variant, so reordering its alternatives means
  // changing these indices too.
  switch (c.list->kind()) {
    case PropertyList::Kind::Generic: return property_value_view(std::get<0>(c.list->slots)[i]);
    case PropertyList::Kind::String: return typed(std::get<1>(c.list->slots), ValueKind::String, &ElementView::s);
    case PropertyList::Kind::Bool: return typed(std::get<2>(c.list->slots), ValueKind::Bool, &ElementView::b);
    case PropertyList::Kind::Int64: return typed(std::get<3>(c.list->slots), ValueKind::Integer, &ElementView::i);
    case PropertyList::Kind::Float64: return typed(std::get<4>(c.list->slots), ValueKind::Float, &ElementView::f);
  }
  return e;
}

size_t vector_value_len(const VectorValue& v) {
  return std::visit([](const auto& s) { return s.size(); }, v.values);
}

VectorCursor vector_value_iter(const VectorValue& v) { return VectorCursor{&v, 0, vector_value_len(v)}; }

std::optional<CoordView> vector_value_next(VectorCursor& c) {
  if (c.pos >= c.end) return std::nullopt;
  const size_t i = c.pos++;
  CoordView out;
  std::visit(
      [&](const auto& s) {
        using E = typename std::decay_t<decltype(s)>::value_type;
        // Floating coordinates go to f and integers to i; out.type tells the reader which one to
        // use.
        if constexpr (std::is_floating_point_v<E>) {
          out.type = std::is_same_v<E, float> ? VectorCoordType::F32 : VectorCoordType::F64;
          out.f = static_cast<double>(s[i]);
        } else {
          // Integer types are told apart by size alone: a 2-byte element is I16.
          out.type = sizeof(E) == 1   ? VectorCoordType::I8
                     : sizeof(E) == 2 ? VectorCoordType::I16
                     : sizeof(E) == 4 ? VectorCoordType::I32
                                      : VectorCoordType::I64;
          out.i = static_cast<int64_t>(s[i]);
        }
      },
      c.vec->values);
  return out;
}

size_t vector_coord_width(VectorCoordType t) {
  switch (t) {
    case VectorCoordType::I8: return 1;
    case VectorCoordType::I16: return 2;
    case VectorCoordType::I32: return 4;
    case VectorCoordType::I64: return 8;
    case VectorCoordType::F32: return 4;
    case VectorCoordType::F64: return 8;
  }
  // Reached only by a value outside the cases above.
  return 0;
}

Result<VectorCoordType, PropertyCodecError> vector_coord_type_from_byte(uint8_t b) {
  switch (b) {
    case 0x01: return VectorCoordType::I8;
    case 0x02: return VectorCoordType::I16;
    case 0x03: return VectorCoordType::I32;
    case 0x04: return VectorCoordType::I64;
    case 0x11: return VectorCoordType::F32;
    case 0x12: return VectorCoordType::F64;
    // A byte such as 0x05 is refused with "unknown vector coordinate type 0x05".
    default: return make_err(PropertyCodecError::invalid_vector(fmt::format("unknown vector coordinate type 0x{:02x}", b)));
  }
}

}  // namespace dalq
