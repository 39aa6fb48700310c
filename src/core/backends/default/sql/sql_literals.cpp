/*
 * Turns constants into SQL text in two stages. A constant first becomes a stored cell, with
 * Booleans and lists passing through the property encoder, and the cell's kind then decides how it
 * is spelled as a literal. Binding a value and writing it inline share the first stage, so both
 * forms agree. The JSON-extract form reuses this path for numbers and strings and departs from it
 * for Booleans and lists. No state is kept between calls.
 */
#include "core/backends/default/sql/sql_literals.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "types/codec/property_codec.h"

namespace dalq {

std::string sql_float_literal(double d) {
  if (std::isnan(d)) return "X'83'";
  if (std::isinf(d)) return d > 0 ? "9e999" : "-9e999";
  // Fixed notation can be long: the largest double has 309 integer digits and the smallest about
  // 324 fractional ones, so 512 bytes hold any finite value.
  char buf[512];
  std::to_chars_result r;
  // The fractional digit keeps the literal a REAL: 2.0 printed as 2 would be read by SQLite as an
  // INTEGER.
  if (d == std::trunc(d)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

std::string sql_blob_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2 + 3);
  out += "X'";
  for (char c : bytes) {
    // Where char is signed, byte 0x83 is negative and shifting it would give a negative index into
    // kHex; as unsigned it yields 8 and 3.
    const auto b = static_cast<uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += '\'';
  return out;
}

std::string sql_stored_value_literal(const SqliteValue& s) {
  switch (s.kind) {
    case SqliteKind::Null: return std::string("NULL");
    case SqliteKind::Integer: return std::to_string(s.i);
    case SqliteKind::Real: return sql_float_literal(s.f);
    case SqliteKind::Text: return quote_sql_string(s.bytes);
    case SqliteKind::Blob: return sql_blob_literal(s.bytes);
  }
  return std::string("NULL");
}

Result<std::string, ValueError> sql_property_value_literal(const PropertyValue& v) {
  auto enc = encode_property_value(v);
  if (!enc) return make_err(std::move(enc).error());
  return sql_stored_value_literal(*enc);
}

namespace {

// Each element fills its slot, so the list handed to the encoder has no null entries.
template <class T, class Src>
PropertyValue typed_list(const Src& src) {
  std::vector<std::optional<T>> slots;
  slots.reserve(src.size());
  for (const auto& e : src) slots.emplace_back(T(e));
  PropertyList l;
  l.slots = std::move(slots);
  return PropertyValue(std::move(l));
}

// The flag chooses whose text a failure carries: the encoder's own, or the caller's fixed
// invariant message.
Result<SqliteValue, std::string> encoded(const PropertyValue& v, const char* invariant_text,
                                         bool may_fail_for_user_input) {
  auto r = encode_property_value(v);
  if (!r) {
    // A float list with a non-finite element has no stored form: report the
    // encoder's own text rather than calling it an invariant violation.
    if (may_fail_for_user_input) return make_err(r.error().to_string());
    return make_err(std::string(invariant_text));
  }
  return std::move(r).value();
}

}  // namespace

// The case numbers are positions in the PrimV variant, so reordering its alternatives changes what
// each case reads. An infinite float stays a real cell here and becomes 9e999 only when written as
// text.
Result<SqliteValue, std::string> stored_constant_value(const PrimV& v) {
  switch (v.index()) {
    case 0: return SqliteValue::null();
    case 1:
      return encoded(PropertyValue(std::get<BoolV>(v).value), "canonical bool PropertyValue should encode", false);
    case 2: return SqliteValue::integer(std::get<IntV>(v).value);
    case 3: {
      const double d = std::get<FloatV>(v).value;
      // NaN is kept as the runtime NaN blob (SQLite would store a NaN real as NULL).
      return std::isnan(d) ? SqliteValue::blob(std::string("\x83")) : SqliteValue::real(d);
    }
    case 4: return SqliteValue::text(std::get<StringV>(v).value);
    case 5: {
      const auto& src = std::get<BoolListV>(v).values;
      std::vector<std::optional<bool>> slots(src.begin(), src.end());
      PropertyList l;
      l.slots = std::move(slots);
      return encoded(PropertyValue(std::move(l)), "canonical bool-list PropertyValue should encode", false);
    }
    case 6:
      return encoded(typed_list<int64_t>(std::get<IntListV>(v).values),
                     "canonical int-list PropertyValue should encode", false);
    case 7:
      return encoded(typed_list<double>(std::get<FloatListV>(v).values),
                     "canonical float-list PropertyValue should encode", true);
    case 8:
      return encoded(typed_list<std::string>(std::get<StringListV>(v).values),
                     "canonical string-list PropertyValue should encode", false);
  }
  return SqliteValue::null();
}

// The null flag follows the stored cell, not the printed text: a NaN float gives X'83' with the
// flag unset.
Result<SqlLiteral, std::string> sql_canonical_property_literal(const PrimV& v) {
  const SqliteValue stored = DALQ_TRY(stored_constant_value(v));
  return SqlLiteral{sql_stored_value_literal(stored), stored.kind == SqliteKind::Null};
}

Result<SqlLiteral, std::string> sql_scalar_literal(const PrimV& v) {
  switch (v.index()) {
    case 0: return SqlLiteral{"NULL", true};
    case 1: return SqlLiteral{std::get<BoolV>(v).value ? "1" : "0", false};
    case 2:
    case 3:
    case 4: return sql_canonical_property_literal(v);
    default: return make_err(std::string("List constants are not supported in json_extract context"));
  }
}

}  // namespace dalq
