// The temporal operations that run at execution time: arithmetic, components,
// the clocks, constructors, truncation and durations between values. Results
// leave in their stored encoding so they compare with stored properties as is.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "types/codec/property_codec.h"
#include "types/platform.h"
#include "types/runtime_blobs.h"
#include "types/temporal/temporal_arith.h"
#include "types/temporal/temporal_fold.h"
#include "types/temporal/temporal_property.h"
#include "types/temporal/temporal_truncate.h"
#include "types/temporal/temporal_zone.h"

namespace dalq::sqlfn {

namespace {

// Copies an argument (TEXT must be UTF-8) and decodes it as a stored value.
FnResult<PropertyValue> decoded_arg(const SqliteValueRef& v) {
  // The UTF-8 check comes before decoding, so malformed text ends the call with its own error and
  // never reaches the codec. Most bodies below read their value arguments through here.
  DALQ_TRY(check_text_utf8(v));
  auto pv = decode_property_value(v);
  if (!pv.ok()) return make_err(pv.error().to_string());
  return std::move(pv).value();
}

// Inverse of decoded_arg: turns a value into the stored SQLite form. A codec error is flattened to
// its message text, as it is on the decoding side.
FnResult<SqliteValue> encoded(const PropertyValue& v) {
  auto enc = encode_property_value(v);
  if (!enc.ok()) return make_err(enc.error().to_string());
  return std::move(enc).value();
}

FnStatus result_encoded(sqlite3_context* ctx, const PropertyValue& v) {
  // The encoded value stays in a local because result_value reads it through the reference from
  // as_ref(). An encoding failure returns before a result is set.
  const SqliteValue s = DALQ_TRY(encoded(v));
  result_value(ctx, s.as_ref());
  return Unit{};
}

// Constructors and truncation yield a TemporalValue, which has to become a PropertyValue before
// the codec can store it.
FnStatus result_temporal(sqlite3_context* ctx, const TemporalValue& v) {
  return result_encoded(ctx, to_property_value(v));
}

// Maps the constructor name to its kind number. A null name is an error here rather than a NULL
// result, and a negative number from the lookup means the name is unknown. Callers therefore hold
// a kind of 0 or more.
FnResult<int> temporal_constructor_kind_arg(const SqliteValueRef& v) {
  const auto text = DALQ_TRY(string_arg_checked(v, "temporal constructor kind"));
  if (!text) return make_err(std::string("TypeError: temporal constructor kind cannot be null"));
  const int kind = temporal_constructor_kind(*text);
  if (kind < 0) return make_err(fmt::format("unknown temporal constructor kind '{}'", *text));
  return kind;
}

// Alternating name/value arguments from `first` on, in argument order.
FnResult<TemporalFieldMap> field_pairs(int argc, sqlite3_value** argv, int first, std::string_view name_label,
                                       std::string_view null_name_message) {
  // Pairs are appended as they come, so a name given twice stays in the map twice. The loop needs
  // both halves of a pair and would skip an unpaired last argument, which is why callers check the
  // parity of argc first.
  TemporalFieldMap map;
  for (int i = first; i + 1 < argc; i += 2) {
    auto name = DALQ_TRY(string_arg_checked(arg_ref(argv, i), name_label));
    if (!name) return make_err(std::string(null_name_message));
    const PropertyValue value = DALQ_TRY(decoded_arg(arg_ref(argv, i + 1)));
    map.emplace_back(std::move(*name), ir_literal_value(value));
  }
  return map;
}

// Shared by the four operators below. The op number selects the case in temporal_arithmetic, which
// also handles null and unsupported operands, so nothing is checked here.
FnStatus arith_body(sqlite3_context* ctx, sqlite3_value** argv, int op) {
  const SqliteValue r = DALQ_TRY(temporal_arithmetic(arg_ref(argv, 0), arg_ref(argv, 1), op));
  result_value(ctx, r.as_ref());
  return Unit{};
}
// The numbers 0 to 3 must agree with the switch in temporal_arithmetic: add, subtract, multiply,
// divide. Its default branch divides, so a number outside the range would divide too.
FnStatus temporal_add_impl(sqlite3_context* ctx, int, sqlite3_value** argv) { return arith_body(ctx, argv, 0); }
FnStatus temporal_sub_impl(sqlite3_context* ctx, int, sqlite3_value** argv) { return arith_body(ctx, argv, 1); }
FnStatus temporal_mul_impl(sqlite3_context* ctx, int, sqlite3_value** argv) { return arith_body(ctx, argv, 2); }
FnStatus temporal_div_impl(sqlite3_context* ctx, int, sqlite3_value** argv) { return arith_body(ctx, argv, 3); }

FnStatus component_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The name is the second argument but is read first: a null name gives NULL without decoding the
  // value at all.
  const auto name = DALQ_TRY(string_arg_checked(arg_ref(argv, 1), "temporal component name"));
  if (!name) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const PropertyValue value = DALQ_TRY(decoded_arg(arg_ref(argv, 0)));
  auto c = temporal_component(ir_literal_value(value), *name);
  if (!c.ok()) return make_err(c.error().to_string());
  // A component is an integer or a text; whatever else the variant holds becomes SQL NULL.
  if (const auto* i = std::get_if<int64_t>(&*c)) sqlite3_result_int64(ctx, *i);
  else if (const auto* s = std::get_if<std::string>(&*c)) result_text(ctx, *s);
  else sqlite3_result_null(ctx);
  return Unit{};
}

// Reads the wall clock as epoch milliseconds. A clock failure becomes the error of the call
// instead of a made-up time.
FnStatus realtime_millis_impl(sqlite3_context* ctx, int, sqlite3_value**) {
  auto ms = wall_clock_epoch_millis();
  if (!ms.ok()) return make_err(std::move(ms).error());
  sqlite3_result_int64(ctx, *ms);
  return Unit{};
}

FnStatus current_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // The timezone is optional, so both two and three arguments are accepted and the count has to be
  // tested here.
  if (argc != 2 && argc != 3) {
    return make_err(std::string("current temporal constructor expects kind, epoch milliseconds, and optional timezone"));
  }
  const int kind = DALQ_TRY(temporal_constructor_kind_arg(arg_ref(argv, 0)));
  // Kinds 0 to 4 can be built from a moment in time. From 5 on they cannot, and the call fails
  // even when the milliseconds are null, because this test comes first.
  if (kind >= 5) return make_err(std::string("TypeError: current temporal constructor kind must be an instant type"));
  const auto millis = DALQ_TRY(optional_integer_arg(arg_ref(argv, 1), "current temporal epochMillis"));
  if (!millis) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  std::optional<std::string> zone;
  // An omitted timezone and a null one differ: with two arguments zone stays empty and the
  // conversion runs without one, while an explicit null as third argument makes the whole result
  // NULL.
  if (argc == 3) {
    zone = DALQ_TRY(string_arg_checked(arg_ref(argv, 2), "current temporal timezone"));
    if (!zone) {
      sqlite3_result_null(ctx);
      return Unit{};
    }
  }
  // The optional view points into zone, so zone has to stay alive until the conversion returns.
  auto v = temporal_from_epoch_millis(kind, *millis,
                                      zone ? std::optional<std::string_view>(*zone) : std::nullopt);
  if (!v.ok()) return make_err(v.error().to_string());
  return result_temporal(ctx, *v);
}

// A JSON member of a map built at run time as a constructor field.
TemporalFieldValue json_field_value(const nlohmann::json& v) {
  if (v.is_null()) return TemporalNull{};
  // Integers are tested before the general number case because is_number() is true for them too;
  // the other way round they would all turn into doubles. Booleans, arrays and nested objects end
  // up as TemporalOther.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return TemporalOther{};
}

FnStatus from_string_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int kind = DALQ_TRY(temporal_constructor_kind_arg(arg_ref(argv, 0)));
  // A map known only at run time (an UNWIND row, a map variable) gives the
  // constructor its fields, as a map written in the call would.
  if (const SqliteValueRef in = arg_ref(argv, 1); in.kind == SqliteKind::Blob && in.size > 1 && in.data[0] == 0x03) {
    const auto payload = DALQ_TRY(json_payload_of_blob({in.data, in.size}));
    if (payload && payload->is_object()) {
      TemporalFieldMap map;
      // Member values go through json_field_value, not the property codec, since they are JSON
      // here and not SQLite arguments.
      for (const auto& [k, v] : payload->items()) map.emplace_back(k, json_field_value(v));
      return result_temporal(ctx, DALQ_TRY(temporal_from_fields(kind, map)));
    }
  }
  const PropertyValue value = DALQ_TRY(decoded_arg(arg_ref(argv, 1)));
  // A null input gives a null temporal value, but only after the kind has been accepted: an
  // unknown kind is an error even for null.
  if (value.kind() == ValueKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const auto r = DALQ_TRY(temporal_to_kind(kind, ir_literal_value(value)));
  // The conversion can succeed and still have no value; that also becomes NULL, apart from a
  // failure, which has already returned as an error.
  if (!r) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  return result_temporal(ctx, *r);
}

FnStatus from_map_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // One kind plus whole pairs is always an odd count: 1 argument is a kind without fields, 5 are a
  // kind and two pairs. An even count would leave a name without its value.
  if (argc % 2 == 0) {
    return make_err(std::string("temporal map constructor expects a kind followed by key/value pairs"));
  }
  const int kind = DALQ_TRY(temporal_constructor_kind_arg(arg_ref(argv, 0)));
  const TemporalFieldMap map = DALQ_TRY(field_pairs(argc, argv, 1, "temporal constructor field name",
                                                    "temporal constructor field name cannot be null"));
  const TemporalValue v = DALQ_TRY(temporal_from_fields(kind, map));
  return result_temporal(ctx, v);
}

FnStatus truncate_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Three fixed arguments plus whole pairs is odd as well: 3 means no overrides, 5 means one
  // override at positions 3 and 4.
  if (argc < 3 || argc % 2 == 0) {
    return make_err(std::string("temporal truncate expects kind, unit, input, and key/value pairs"));
  }
  const int kind = DALQ_TRY(temporal_constructor_kind_arg(arg_ref(argv, 0)));
  const auto unit = DALQ_TRY(string_arg_checked(arg_ref(argv, 1), "temporal truncate unit"));
  if (!unit) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const PropertyValue input = DALQ_TRY(decoded_arg(arg_ref(argv, 2)));
  // Null unit and null input return before the overrides, the unit name and the kind range are
  // looked at, so with a null input even an unsupported unit gives NULL.
  if (input.kind() == ValueKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const TemporalFieldMap overrides = DALQ_TRY(field_pairs(argc, argv, 3, "temporal truncate field name",
                                                          "temporal truncate field name cannot be null"));
  // The unit name is resolved before the kind is tested, so when both are wrong the message names
  // the unit.
  const auto u = truncate_unit_from_name(*unit);
  if (!u) return make_err(fmt::format("unsupported temporal truncate unit '{}'", *unit));
  // As in current_impl, only kinds 0 to 4 are accepted; the kind name is put in the message so
  // that it reads like the call the user wrote.
  if (kind >= 5) {
    return make_err(fmt::format("{}.truncate() is not a temporal truncate function", temporal_ctor_kind_name(kind)));
  }
  const TemporalValue v = DALQ_TRY(temporal_truncate(kind, *u, ir_literal_value(input), overrides));
  return result_temporal(ctx, v);
}

FnStatus between_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Unlike truncate, a null unit is an error here and not a NULL result.
  const auto unit = DALQ_TRY(string_arg_checked(arg_ref(argv, 0), "duration between unit"));
  if (!unit) return make_err(std::string("TypeError: duration between unit cannot be null"));
  // The lookup works on full function names, so the prefix is added first: a unit "days" is looked
  // up as "duration.days". A negative result means there is no such function.
  const int kind = duration_function_kind("duration." + *unit);
  if (kind < 0) return make_err(fmt::format("unknown duration between unit '{}'", *unit));
  const PropertyValue a = DALQ_TRY(decoded_arg(arg_ref(argv, 1)));
  const PropertyValue b = DALQ_TRY(decoded_arg(arg_ref(argv, 2)));
  // Both operands are decoded before the null test, so an undecodable second operand is an error
  // even when the first one is null.
  if (a.kind() == ValueKind::Null || b.kind() == ValueKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const TemporalOperand oa = DALQ_TRY(temporal_operand_from_value(ir_literal_value(a)));
  const TemporalOperand ob = DALQ_TRY(temporal_operand_from_value(ir_literal_value(b)));
  // The cast relies on the number from duration_function_kind being a DurationFnKind value;
  // negative numbers were turned away above.
  const DurationValue d = DALQ_TRY(duration_between(static_cast<DurationFnKind>(kind), oa, ob));
  return result_encoded(ctx, PropertyValue(d));
}

FnStatus fromepoch_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto seconds = DALQ_TRY(optional_integer_arg(arg_ref(argv, 0), "datetime.fromepoch() seconds"));
  // Null seconds return at once, before the nanoseconds are read, so a bad second argument goes
  // unreported in that case.
  if (!seconds) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const auto nanos = DALQ_TRY(optional_integer_arg(arg_ref(argv, 1), "datetime.fromepoch() nanoseconds"));
  if (!nanos) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const ZonedDateTimeValue v = DALQ_TRY(datetime_from_epoch_args(*seconds, *nanos));
  return result_encoded(ctx, PropertyValue(v));
}

FnStatus fromepochmillis_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto millis = DALQ_TRY(optional_integer_arg(arg_ref(argv, 0), "datetime.fromepochmillis() milliseconds"));
  if (!millis) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const ZonedDateTimeValue v = DALQ_TRY(datetime_from_epoch_millis_arg(*millis));
  return result_encoded(ctx, PropertyValue(v));
}

}  // namespace

// Outside the unnamed namespace and free of a sqlite3_context, so it can be called with plain
// value references; the SQL operators reach it through arith_body. The result is already in its
// stored encoding.
FnResult<SqliteValue> temporal_arithmetic(const SqliteValueRef& a, const SqliteValueRef& b, int op) {
  // Both texts are checked before the null test, so malformed text is an error even when the other
  // operand is null.
  DALQ_TRY(check_text_utf8(a));
  DALQ_TRY(check_text_utf8(b));
  if (a.kind == SqliteKind::Null || b.kind == SqliteKind::Null) return SqliteValue::null();
  const PropertyValue x = DALQ_TRY(decoded_arg(a));
  const PropertyValue y = DALQ_TRY(decoded_arg(b));
  const TemporalFieldValue fx = ir_literal_value(x), fy = ir_literal_value(y);
  TemporalArithResult r;
  switch (op) {
    case 0: r = temporal_plus_duration(fx, fy); break;
    case 1: r = temporal_minus_duration(fx, fy); break;
    case 2: r = duration_multiply(fx, fy); break;
    default: r = duration_divide(fx, fy); break;
  }
  // Two levels of failure: an empty r means no rule covers this pair of operand types, while a
  // filled r holding an error means the operation applied but could not be carried out, and that
  // error's own message is kept.
  if (!r) return make_err(std::string("unsupported temporal arithmetic operands"));
  if (!r->ok()) return make_err(r->error().to_string());
  return encoded(to_property_value(r->value()));
}

// The bodies above are local to this source file; these lines tie each one to the name under which
// the rest of the program can refer to it.
DALQ_SQL_BODY(fn_temporal_add, temporal_add_impl)
DALQ_SQL_BODY(fn_temporal_sub, temporal_sub_impl)
DALQ_SQL_BODY(fn_temporal_mul, temporal_mul_impl)
DALQ_SQL_BODY(fn_temporal_div, temporal_div_impl)
DALQ_SQL_BODY(fn_temporal_component, component_impl)
DALQ_SQL_BODY(fn_realtime_millis, realtime_millis_impl)
DALQ_SQL_BODY(fn_temporal_current, current_impl)
DALQ_SQL_BODY(fn_temporal_from_string, from_string_impl)
DALQ_SQL_BODY(fn_temporal_from_map, from_map_impl)
DALQ_SQL_BODY(fn_temporal_truncate, truncate_impl)
DALQ_SQL_BODY(fn_duration_between, between_impl)
DALQ_SQL_BODY(fn_datetime_fromepoch, fromepoch_impl)
DALQ_SQL_BODY(fn_datetime_fromepochmillis, fromepochmillis_impl)

}  // namespace dalq::sqlfn
