// Arithmetic (+, /, ^, sqrt, round), the to*() conversions, the two text
// renderings of any value and the canonical stored form of numeric lists.
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/render.h"
#include "types/runtime_blobs.h"
#include "types/text_bytes.h"

namespace dalq::sqlfn {
namespace {

// ---- addition ------------------------------------------------------------------

struct Number {
  bool is_float = false;
  int64_t i = 0;
  double f = 0;
};

SqliteValue numeric_add(Number x, Number y) {
  if (!x.is_float && !y.is_float) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(x.i, y.i, &sum)) return SqliteValue::integer(sum);
    return SqliteValue::real(static_cast<double>(x.i) + static_cast<double>(y.i));
  }
  const double a = x.is_float ? x.f : static_cast<double>(x.i);
  const double b = y.is_float ? y.f : static_cast<double>(y.i);
  return SqliteValue::real(a + b);
}

Number number_from_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return {};
  const std::string_view t = trim_unicode_space(bytes);
  if (auto i = parse_integer_text(t)) return {false, *i, 0};
  if (auto f = parse_float_text(t)) return {true, 0, *f};
  return {};
}

Number plus_numeric_operand(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: return {};
    case SqliteKind::Integer: return {false, v.i, 0};
    case SqliteKind::Real: return {true, 0, v.f};
    case SqliteKind::Text:
    case SqliteKind::Blob: return number_from_text(v.view());
  }
  return {};
}

// A decoded stored value taking part in numeric addition.
Number plus_numeric_value(const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Integer: return {false, std::get<int64_t>(v.v), 0};
    case ValueKind::Float: return {true, 0, std::get<double>(v.v)};
    case ValueKind::String: return number_from_text(std::get<std::string>(v.v));
    default: return {};
  }
}

bool is_boolean_blob(const SqliteValueRef& v) {
  return v.kind == SqliteKind::Blob && v.size == 1 && (v.data[0] == 0x00 || v.data[0] == 0x01);
}

bool is_number(const SqliteValueRef& v) { return v.kind == SqliteKind::Integer || v.kind == SqliteKind::Real; }

// A number or NaN, which the arithmetic operators take alike.
bool is_number_or_nan(const SqliteValueRef& v) { return is_number(v) || is_nan_blob(v); }

SqliteValue nan_value() { return SqliteValue::blob(std::string(1, static_cast<char>(tag::kNaN))); }

// A path is one element of a list it is added to, never the list of its
// entities.
FnResult<nlohmann::json> rendered_json(const SqliteValueRef& v) {
  auto text = render_element_json(v);
  if (!text.ok()) return make_err(text.error().to_string());
  return parse_json_text(*text);
}

// What a blob of this tag holds, for messages, when it is a map, a node, a
// relationship or a path; null for every other tag.
const char* map_or_entity_kind(uint8_t t) {
  switch (t) {
    case tag::kMap: return "a map";
    case tag::kNode:
    case tag::kNodeRef: return "a node";
    case tag::kRelationship:
    case tag::kRelationshipRef: return "a relationship";
    case tag::kPath:
    case tag::kPathRef: return "a path";
    default: return nullptr;
  }
}

// What a value is that + takes only beside a list (which it then joins),
// for the message; null for the values + adds.
const char* added_only_to_lists(const SqliteValueRef& v, const nlohmann::json& rendered) {
  if (v.kind != SqliteKind::Blob || v.size == 0) return nullptr;
  if (const char* kind = map_or_entity_kind(v.data[0])) return kind;
  // A temporal value taken out of a list or map is a marked object.
  if (!rendered.is_object() || marked_temporal_text(rendered)) return nullptr;
  if (is_typed_node(rendered)) return "a node";
  if (is_typed_relationship(rendered)) return "a relationship";
  if (marked_path_elements(rendered)) return "a path";
  return "a map";
}

FnResult<SqliteValue> cypher_plus(const SqliteValueRef& a, const SqliteValueRef& b) {
  // Both plain integers: the hot path.
  if (a.kind == SqliteKind::Integer && b.kind == SqliteKind::Integer) {
    return numeric_add({false, a.i, 0}, {false, b.i, 0});
  }
  DALQ_TRY(check_text_utf8(a));
  DALQ_TRY(check_text_utf8(b));
  if (a.kind == SqliteKind::Null || b.kind == SqliteKind::Null) return SqliteValue::null();

  if (a.kind == SqliteKind::Blob || b.kind == SqliteKind::Blob) {
    // NaN is a number: added to one it gives NaN. Beside a list or a text it
    // fails as an infinity does there: neither has a rendering.
    if (is_nan_blob(a) || is_nan_blob(b)) {
      const SqliteValueRef& other = is_nan_blob(a) ? b : a;
      if (is_number(other) || is_nan_blob(other)) return nan_value();
      if (other.kind == SqliteKind::Text) return make_err(render_cell_json(is_nan_blob(a) ? a : b).error().to_string());
    }
    // Only a blob can render as a JSON array, so the list check is paid here alone.
    const nlohmann::json ja = DALQ_TRY(rendered_json(a));
    const nlohmann::json jb = DALQ_TRY(rendered_json(b));
    if (ja.is_array() || jb.is_array()) {
      std::vector<nlohmann::json> items;
      items.reserve((ja.is_array() ? ja.size() : 1) + (jb.is_array() ? jb.size() : 1));
      for (const auto* j : {&ja, &jb}) {
        if (j->is_array()) items.insert(items.end(), j->begin(), j->end());
        else items.push_back(*j);
      }
      return SqliteValue::blob(list_to_json_blob(items));
    }
    // Graph elements and maps are no numbers and no texts: n + 1 and
    // 'x' + {k: 1} are type errors, not 1 and 0.
    for (const auto& [v, j] : {std::pair{&a, &ja}, std::pair{&b, &jb}})
      if (const char* what = added_only_to_lists(*v, *j))
        return make_err(fmt::format("TypeError: InvalidArgumentType: cannot add {} outside a list", what));
    if (is_temporal_blob(a) || is_temporal_blob(b)) return temporal_arithmetic(a, b, 0);
    // Booleans are not numbers: true + 1 is a type error, not 2.
    if (is_boolean_blob(a) || is_boolean_blob(b)) {
      return make_err(std::string("TypeError: InvalidArgumentType: cannot add a boolean outside a list"));
    }
    if (a.kind == SqliteKind::Blob && b.kind == SqliteKind::Blob) {
      auto x = decode_property_blob(a.span());
      if (!x.ok()) return make_err(x.error().to_string());
      auto y = decode_property_blob(b.span());
      if (!y.ok()) return make_err(y.error().to_string());
      return numeric_add(plus_numeric_value(*x), plus_numeric_value(*y));
    }
    return numeric_add(plus_numeric_operand(a), plus_numeric_operand(b));
  }

  // Two numbers add as SQL adds them, infinities included.
  if (is_number(a) && is_number(b)) return numeric_add(plus_numeric_operand(a), plus_numeric_operand(b));
  // Non-finite REALs cannot be rendered as JSON, which the list check needs.
  for (const SqliteValueRef* v : {&a, &b}) {
    if (v->kind == SqliteKind::Real && !std::isfinite(v->f)) {
      auto r = render_cell_json(*v);
      return make_err(r.ok() ? std::string(kNoFormForNonFinite) : r.error().to_string());
    }
  }
  if (a.kind == SqliteKind::Text && b.kind == SqliteKind::Text) {
    std::string s;
    s.reserve(a.size + b.size);
    s.append(a.view()).append(b.view());
    return SqliteValue::text(std::move(s));
  }
  // A string beside a number concatenates the number's text ('abc' + 1 is 'abc1').
  if (a.kind == SqliteKind::Text || b.kind == SqliteKind::Text) {
    const SqliteValueRef& number = a.kind == SqliteKind::Text ? b : a;
    auto text = render_cell_text(number);
    if (!text.ok()) return make_err(text.error().to_string());
    std::string s;
    if (a.kind == SqliteKind::Text) {
      s.append(a.view()).append(*text);
    } else {
      s.append(*text).append(b.view());
    }
    return SqliteValue::text(std::move(s));
  }
  return numeric_add(plus_numeric_operand(a), plus_numeric_operand(b));
}

FnStatus plus_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValue r = DALQ_TRY(cypher_plus(arg_ref(argv, 0), arg_ref(argv, 1)));
  result_value(ctx, r.as_ref());
  return Unit{};
}

FnStatus plus_chain_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 0) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const SqliteValueRef first = arg_ref(argv, 0);
  DALQ_TRY(check_text_utf8(first));
  if (argc == 1) {
    result_value(ctx, first);
    return Unit{};
  }
  SqliteValue acc = DALQ_TRY(cypher_plus(first, arg_ref(argv, 1)));
  for (int i = 2; i < argc; ++i) acc = DALQ_TRY(cypher_plus(acc.as_ref(), arg_ref(argv, i)));
  result_value(ctx, acc.as_ref());
  return Unit{};
}

// ---- subtraction, multiplication -----------------------------------------------------

// a - b (operation 1) and a * b (operation 2): NULL when either side is NULL,
// the temporal arithmetic when either side is a stored temporal value, else
// numbers as SQL computes them (an overflowing integer result becomes the
// float result; a result that is not a number is the NaN value).
FnStatus sub_mul_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0), b = arg_ref(argv, 1);
  const int op = operation_of(ctx);
  if (a.kind == SqliteKind::Null || b.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (is_temporal_blob(a) || is_temporal_blob(b)) {
    const SqliteValue r = DALQ_TRY(temporal_arithmetic(a, b, op));
    result_value(ctx, r.as_ref());
    return Unit{};
  }
  if (!is_number_or_nan(a) || !is_number_or_nan(b)) {
    return make_err(std::string(op == 1 ? "TypeError: subtraction operands must be numeric"
                                        : "TypeError: multiplication operands must be numeric"));
  }
  if (is_nan_blob(a) || is_nan_blob(b)) {
    result_nan_blob(ctx);
    return Unit{};
  }
  if (a.kind == SqliteKind::Integer && b.kind == SqliteKind::Integer) {
    int64_t r = 0;
    const bool overflow = op == 1 ? __builtin_sub_overflow(a.i, b.i, &r) : __builtin_mul_overflow(a.i, b.i, &r);
    if (!overflow) {
      sqlite3_result_int64(ctx, r);
      return Unit{};
    }
  }
  const double x = a.kind == SqliteKind::Integer ? static_cast<double>(a.i) : a.f;
  const double y = b.kind == SqliteKind::Integer ? static_cast<double>(b.i) : b.f;
  const double r = op == 1 ? x - y : x * y;
  if (std::isnan(r)) result_nan_blob(ctx);
  else sqlite3_result_double(ctx, r);
  return Unit{};
}

// ---- division, power, square root, rounding ------------------------------------

FnStatus division_operand(const SqliteValueRef& v) {
  if (v.kind == SqliteKind::Null || is_number_or_nan(v)) return Unit{};
  return make_err(std::string("TypeError: division operands must be numeric"));
}

double as_double(const SqliteValueRef& v) {
  if (is_nan_blob(v)) return std::numeric_limits<double>::quiet_NaN();
  return v.kind == SqliteKind::Integer ? static_cast<double>(v.i) : v.f;
}

bool is_zero(const SqliteValueRef& v) { return v.kind == SqliteKind::Integer ? v.i == 0 : v.f == 0.0; }

FnStatus div_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0), b = arg_ref(argv, 1);
  if (is_temporal_blob(a) || is_temporal_blob(b)) {
    const SqliteValue r = DALQ_TRY(temporal_arithmetic(a, b, 3));
    result_value(ctx, r.as_ref());
    return Unit{};
  }
  DALQ_TRY(division_operand(a));
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  DALQ_TRY(division_operand(b));
  if (b.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if ((is_zero(a) && is_zero(b)) || is_nan_blob(a) || is_nan_blob(b)) {
    result_nan_blob(ctx);
    return Unit{};
  }
  if (a.kind == SqliteKind::Real || b.kind == SqliteKind::Real || b.i == 0) {
    sqlite3_result_double(ctx, as_double(a) / as_double(b));
    return Unit{};
  }
  if (a.i == std::numeric_limits<int64_t>::min() && b.i == -1) {
    sqlite3_result_double(ctx, 9223372036854775808.0);
    return Unit{};
  }
  sqlite3_result_int64(ctx, a.i / b.i);
  return Unit{};
}

// The remainder of truncated division, with the sign of the dividend, for
// floats as for integers (5.5 % 2 is 1.5; SQL's own % would make integers of
// both first). An integer zero divisor is an error, as it is when the
// statement shows it; a float one gives NaN.
FnStatus mod_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0), b = arg_ref(argv, 1);
  for (const SqliteValueRef* v : {&a, &b})
    if (v->kind != SqliteKind::Null && !is_number_or_nan(*v))
      return make_err(std::string("TypeError: modulo operands must be numeric"));
  if (a.kind == SqliteKind::Null || b.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (a.kind == SqliteKind::Integer && b.kind == SqliteKind::Integer) {
    if (b.i == 0) return make_err(std::string("Integer modulo by zero"));
    sqlite3_result_int64(ctx, b.i == -1 ? 0 : a.i % b.i);
    return Unit{};
  }
  const double r = std::fmod(as_double(a), as_double(b));
  if (std::isnan(r)) result_nan_blob(ctx);
  else sqlite3_result_double(ctx, r);
  return Unit{};
}

FnStatus pow_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0), b = arg_ref(argv, 1);
  DALQ_TRY(division_operand(a));
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  DALQ_TRY(division_operand(b));
  if (b.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const double r = std::pow(as_double(a), as_double(b));
  if (std::isnan(r)) result_nan_blob(ctx);
  else sqlite3_result_double(ctx, r);
  return Unit{};
}

FnStatus sqrt_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0);
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (!is_number(a)) return make_err(std::string("TypeError: sqrt() argument must be numeric"));
  sqlite3_result_double(ctx, std::sqrt(as_double(a)));  // NaN reaches SQL as NULL
  return Unit{};
}

FnStatus round_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const SqliteValueRef xv = arg_ref(argv, 0);
  if (xv.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (!is_number(xv)) return make_err(std::string("TypeError: round() value must be numeric"));
  const double x = as_double(xv);
  int64_t precision = 0;
  if (argc == 2) {
    const SqliteValueRef p = arg_ref(argv, 1);
    if (p.kind == SqliteKind::Null) {
      sqlite3_result_null(ctx);
      return Unit{};
    }
    if (p.kind == SqliteKind::Integer) {
      precision = p.i;
    } else if (p.kind == SqliteKind::Real && std::isfinite(p.f)) {
      const double t = std::trunc(p.f);
      precision = t >= 9.2e18 ? std::numeric_limits<int64_t>::max()
                  : t <= -9.2e18 ? std::numeric_limits<int64_t>::min()
                                 : static_cast<int64_t>(t);
    } else {
      return make_err(std::string("TypeError: round() precision must be numeric"));
    }
    if (precision < 0) return make_err(std::string("InvalidArgumentValue: round() precision must be non-negative"));
  }
  const int exponent = static_cast<int>(std::min<int64_t>(precision, 2147483647));
  const double f = std::pow(10.0, exponent);
  if (x == 0.0 || !std::isfinite(f) || !std::isfinite(x * f)) {
    sqlite3_result_double(ctx, x);
    return Unit{};
  }
  const double y = x * f;
  double r;
  if (precision == 0) {
    // Halves go toward positive infinity. floor(y + 0.5) would round
    // 0.49999999999999994 up and move odd integers above 2^52, so the
    // fraction is tested instead.
    r = std::floor(y);
    if (y - r >= 0.5) r += 1.0;
  } else {
    r = std::round(y);  // halves away from zero
  }
  sqlite3_result_double(ctx, r / f);
  return Unit{};
}

// ---- conversions ------------------------------------------------------------------

bool is_bool_blob(const SqliteValueRef& v) { return v.kind == SqliteKind::Blob && v.size == 1 && v.data[0] <= 0x01; }

FnStatus to_boolean_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return Unit{};
    case SqliteKind::Text:
      if (v.view() == "true") result_bool_blob(ctx, true);
      else if (v.view() == "false") result_bool_blob(ctx, false);
      else sqlite3_result_null(ctx);
      return Unit{};
    case SqliteKind::Blob:
      if (is_bool_blob(v)) {
        result_bool_blob(ctx, v.data[0] == 0x01);
        return Unit{};
      }
      break;
    default: break;
  }
  return make_err(std::string("TypeError: InvalidArgumentValue: toBoolean() expects a boolean, string, or null"));
}

void result_integer_from_float(sqlite3_context* ctx, double x) {
  if (!std::isfinite(x)) {
    sqlite3_result_null(ctx);
    return;
  }
  const double t = std::trunc(x);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(t) > kTwo63) {
    sqlite3_result_null(ctx);
    return;
  }
  int64_t out;
  if (t >= kTwo63) out = std::numeric_limits<int64_t>::max();
  else if (t <= -kTwo63) out = std::numeric_limits<int64_t>::min();
  else out = static_cast<int64_t>(t);
  sqlite3_result_int64(ctx, out);
}

FnStatus to_integer_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return Unit{};
    case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); return Unit{};
    case SqliteKind::Real: result_integer_from_float(ctx, v.f); return Unit{};
    case SqliteKind::Text:
      if (!is_valid_utf8(v.span())) sqlite3_result_null(ctx);
      else if (auto i = parse_integer_text(v.view())) sqlite3_result_int64(ctx, *i);
      else if (auto f = parse_float_text(v.view())) result_integer_from_float(ctx, *f);
      else sqlite3_result_null(ctx);
      return Unit{};
    case SqliteKind::Blob:
      if (is_bool_blob(v)) {
        sqlite3_result_int64(ctx, v.data[0]);
        return Unit{};
      }
      break;
  }
  return make_err(
      std::string("TypeError: InvalidArgumentValue: toInteger() expects a boolean, numeric, string, or null"));
}

FnStatus to_float_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return Unit{};
    case SqliteKind::Integer: sqlite3_result_double(ctx, static_cast<double>(v.i)); return Unit{};
    case SqliteKind::Real:
      if (std::isfinite(v.f)) sqlite3_result_double(ctx, v.f);
      else sqlite3_result_null(ctx);
      return Unit{};
    case SqliteKind::Text: {
      std::optional<double> f;
      if (is_valid_utf8(v.span())) f = parse_float_text(v.view());
      if (f && std::isfinite(*f)) sqlite3_result_double(ctx, *f);
      else sqlite3_result_null(ctx);
      return Unit{};
    }
    case SqliteKind::Blob: break;
  }
  return make_err(std::string("TypeError: InvalidArgumentValue: toFloat() expects a numeric, string, or null"));
}

FnStatus to_string_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return Unit{};
    case SqliteKind::Integer: {
      std::string s;
      append_decimal(s, v.i);
      result_text(ctx, s);
      return Unit{};
    }
    case SqliteKind::Real:
      if (std::isfinite(v.f)) {
        std::string s;
        append_display_float(s, v.f);
        result_text(ctx, s);
        return Unit{};
      }
      break;
    case SqliteKind::Text:
      DALQ_TRY(check_text_utf8(v));
      result_text(ctx, v.view());
      return Unit{};
    case SqliteKind::Blob:
      if (is_bool_blob(v)) {
        result_text(ctx, v.data[0] == 0x01 ? "true" : "false");
        return Unit{};
      }
      if (is_temporal_blob(v)) {
        auto s = render_cell_text(v);
        if (!s.ok()) return make_err(s.error().to_string());
        result_text(ctx, *s);
        return Unit{};
      }
      break;
  }
  return make_err(std::string("TypeError: InvalidArgumentValue: toString() expects a scalar, temporal, or null"));
}

FnStatus json_text_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto s = value_json_text(arg_ref(argv, 0));
  if (!s.ok()) return make_err(s.error().to_string());
  result_text(ctx, *s);
  return Unit{};
}

// As dalq_value_to_json_text, but a path keeps its kind as the element of a
// list or map (render_element_json).
FnStatus element_json_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  // Nodes, relationships, paths and temporal values keep their kind inside a
  // list or map.
  const bool marked = v.kind == SqliteKind::Blob && v.size > 0 &&
                      (v.data[0] == tag::kPath || v.data[0] == tag::kNode || v.data[0] == tag::kRelationship ||
                       is_temporal_blob(v));
  if (!marked) return json_text_impl(ctx, argc, argv);
  auto s = render_element_json(v);
  if (!s.ok()) return make_err(s.error().to_string());
  result_text(ctx, *s);
  return Unit{};
}

// The argument as it is, a text marked with SQLite's JSON subtype ('J'):
// json_object and json_group_object copy a marked text into their result as
// it is. For texts that are JSON by construction (this renderer's output,
// or the result of SQLite's own JSON functions) it stands in for json(),
// which would parse the text and write the same text again: a node's
// properties object, its 64-number list included, was parsed three times
// on its way into the node's object.
FnStatus trusted_json_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_value(ctx, argv[0]);
  constexpr unsigned kJsonSubtype = 'J';
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) sqlite3_result_subtype(ctx, kJsonSubtype);
  return Unit{};
}

FnStatus display_text_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  DALQ_TRY(check_text_utf8(v));
  auto s = render_cell_text(v);
  if (!s.ok()) return make_err(s.error().to_string());
  result_text(ctx, *s);
  return Unit{};
}

// ---- paging -------------------------------------------------------------------------

// A SKIP or LIMIT count computed at run time. SQLite itself would read a
// negative LIMIT as no limit and a negative OFFSET as none, and refuse a
// REAL with a bare "datatype mismatch".
FnStatus skip_limit_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Integer && v.i >= 0) {
    sqlite3_result_int64(ctx, v.i);
    return Unit{};
  }
  std::string shown;
  if (v.kind == SqliteKind::Text) {
    shown = "'" + std::string(reinterpret_cast<const char*>(v.data), v.size) + "'";
  } else if (v.kind == SqliteKind::Real && std::isfinite(v.f) && v.f == std::trunc(v.f)) {
    shown = fmt::format("{:.1f}", v.f);  // a float shows as one: 2.0, not 2
  } else {
    auto r = render_cell_text(v);
    shown = r.ok() ? std::move(r).value() : std::string("a value of another kind");
  }
  return make_err("Invalid query: SKIP/LIMIT expression must be a non-negative integer, got " + shown);
}

// ---- canonical list form ----------------------------------------------------------

// An infinite REAL that SQLite writes into JSON (json_array(), json()) comes
// out as the number 9.0e+999 on SQLite 3.45 and later ("Inf", which no JSON
// reader takes, before): a float token that reads as an infinity is such a
// value, and has no stored form.
constexpr const char* kNonFiniteInList = kNoFormForNonFinite;

bool json_holds_infinite_float(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 std::strchr("+-.eE", text[end]) != nullptr))
      ++end;
    const std::string_view tok = text.substr(i, end - i);
    if (tok.find_first_of(".eE") != std::string_view::npos) {
      const auto f = parse_float_text(tok);
      if (f && !std::isfinite(*f)) return true;
    }
    i = end - 1;
  }
  return false;
}

// Reads a JSON array of number tokens; nullopt when the text is anything else
// (the caller then returns its argument unchanged).
FnResult<std::optional<PropertyList>> numeric_list_of(std::string_view text) {
  using Out = std::optional<PropertyList>;
  size_t i = 0;
  const auto skip = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return Out{};
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') return Out{};  // the empty list stays as it is
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<double>> floats;
  bool any_float = false;
  while (true) {
    const size_t start = i;
    while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != ']') ++i;
    const std::string_view tok = text.substr(start, i - start);
    if (!is_json_number_token(tok)) return Out{};
    const bool is_float_tok = tok.find_first_of(".eE") != std::string_view::npos;
    if (is_float_tok || any_float) {
      auto f = parse_float_text(tok);
      if (!f) return Out{};
      if (!std::isfinite(*f)) return make_err(ValueError::non_canonical_value(kNonFiniteInList).to_string());
      if (!any_float) {
        any_float = true;
        floats.reserve(ints.size() + 1);
        for (const auto& x : ints) floats.emplace_back(static_cast<double>(*x));
      }
      floats.emplace_back(*f);
    } else {
      auto n = parse_signed_decimal(tok);
      if (!n.ok()) return make_err(std::move(n).error());
      ints.emplace_back(*n);
    }
    skip();
    if (i >= text.size()) return Out{};
    if (text[i] == ',') {
      ++i;
      skip();
      continue;
    }
    if (text[i] != ']') return Out{};
    ++i;
    skip();
    if (i != text.size()) return Out{};
    break;
  }
  PropertyList l;
  if (any_float) l.slots = std::move(floats);
  else l.slots = std::move(ints);
  return Out{std::move(l)};
}

// True when a JSON text holds an object anywhere outside its strings.
bool json_holds_object(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      return true;
    }
  }
  return false;
}

// What a blob holds when it is a value of the query that the graph cannot
// store: maps, nodes, relationships, paths and lists holding any of them.
const char* unstorable_kind(std::span<const uint8_t> blob) {
  if (blob.empty()) return nullptr;
  if (const char* kind = map_or_entity_kind(blob[0])) return kind;
  switch (blob[0]) {
    case tag::kJsonValue:
    case tag::kGenericList: {
      const std::string_view text(reinterpret_cast<const char*>(blob.data()) + 1, blob.size() - 1);
      const size_t first = text.find_first_not_of(" \t\n\f\r");
      if (first == std::string_view::npos) return nullptr;
      if (text[first] == '{') {
        // A node or relationship taken out of a list is its marked JSON.
        const nlohmann::json obj = nlohmann::json::parse(text, nullptr, false);
        const auto marker = obj.is_object() ? obj.find(std::string(kTypeMarkerKey)) : obj.end();
        if (marker != obj.end() && *marker == "node") return "a node";
        if (marker != obj.end() && *marker == "relationship") return "a relationship";
        if (marker != obj.end() && *marker == "path") return "a path";
        return "a map";
      }
      if (text[first] == '[' && json_holds_object(text)) return "a list holding maps, nodes or relationships";
      return nullptr;
    }
    default: return nullptr;
  }
}

// A list holding temporal values (marked elements, render_element_json) is
// stored with their texts, as a list of strings, as it always was: a stored
// list holds no temporal values. Nothing when the list holds none.
std::optional<std::string> list_with_temporal_texts(std::span<const uint8_t> blob) {
  const auto payload = json_list_payload(blob);
  if (!payload || payload->find("\"__dalq$type\"") == std::string_view::npos) return std::nullopt;
  nlohmann::json list = nlohmann::json::parse(*payload, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  bool changed = false, texts_only = true, any_text = false;
  for (auto& e : list) {
    if (const std::string* text = marked_temporal_text(e)) {
      std::string t = *text;
      e = std::move(t);
      changed = true;
    }
    any_text = any_text || e.is_string();
    texts_only = texts_only && (e.is_string() || e.is_null());
  }
  if (!changed) return std::nullopt;
  std::string out(1, static_cast<char>(texts_only && any_text ? 0x31 : 0x30));
  out += list.dump();
  return out;
}

FnStatus canonical_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  SqliteValueRef v = arg_ref(argv, 0);
  DALQ_TRY(check_text_utf8(v));
  if (v.kind != SqliteKind::Blob) {
    result_value(ctx, v);
    return Unit{};
  }
  std::optional<SqliteValue> texts;
  if (auto list = list_with_temporal_texts(v.span())) {
    texts = SqliteValue::blob(std::move(*list));
    v = texts->as_ref();
  }
  if (const char* what = unstorable_kind(v.span()))
    return make_err(fmt::format(
        "{} cannot be stored as a property value: property values are primitive values or lists of them", what));
  const auto payload = json_list_payload(v.span());
  if (!payload) {
    result_value(ctx, v);
    return Unit{};
  }
  if (!is_valid_utf8(*payload)) return make_err(invalid_utf8_text());
  // A list built at run time can nest deeper than a stored list may (the
  // reader of stored lists stops at that depth).
  if (json_nests_too_deeply(*payload))
    return make_err(ValueError::invalid_list("list nesting exceeds 256 levels").to_string());
  auto list = DALQ_TRY(numeric_list_of(*payload));
  if (!list) {
    if (json_holds_infinite_float(*payload))
      return make_err(ValueError::non_canonical_value(kNonFiniteInList).to_string());
    result_value(ctx, v);
    return Unit{};
  }
  auto enc = encode_property_value(PropertyValue(std::move(*list)));
  if (!enc.ok()) return make_err(enc.error().to_string());
  result_value(ctx, enc->as_ref());
  return Unit{};
}

}  // namespace

DALQ_SQL_BODY(fn_plus, plus_impl)
DALQ_SQL_BODY(fn_plus_chain, plus_chain_impl)
DALQ_SQL_BODY(fn_div, div_impl)
DALQ_SQL_BODY(fn_mod, mod_impl)
DALQ_SQL_BODY(fn_pow, pow_impl)
DALQ_SQL_BODY(fn_sqrt, sqrt_impl)
DALQ_SQL_BODY(fn_round, round_impl)
DALQ_SQL_BODY(fn_to_boolean, to_boolean_impl)
DALQ_SQL_BODY(fn_to_integer, to_integer_impl)
DALQ_SQL_BODY(fn_to_float, to_float_impl)
DALQ_SQL_BODY(fn_to_string, to_string_impl)
DALQ_SQL_BODY(fn_value_to_json_text, json_text_impl)
DALQ_SQL_BODY(fn_value_to_element_json, element_json_impl)
DALQ_SQL_BODY(fn_trusted_json, trusted_json_impl)
DALQ_SQL_BODY(fn_sub_mul, sub_mul_impl)
DALQ_SQL_BODY(fn_value_to_display_text, display_text_impl)
DALQ_SQL_BODY(fn_canonical_property_value, canonical_impl)
DALQ_SQL_BODY(fn_skip_limit, skip_limit_impl)

}  // namespace dalq::sqlfn
