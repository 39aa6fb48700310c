/*
 * Wraps plain C++ values in the literal variant PrimV, reads them back and prints the variant as
 * structural text. A reader answers for one alternative and gives an empty result for the others,
 * without converting: an IntV read through prim_as_float is nullopt. Printing picks the form by
 * the held alternative and leaves floats and strings to the helpers of ir_text.h, so a value reads
 * the same alone and inside a list.
 */
#include "core/engine/ir/prim.h"

#include "core/engine/ir/ir_text.h"

namespace dalq::ir {

PrimV prim_null() { return PrimV{NullV{}}; }
PrimV prim_bool(bool b) { return PrimV{BoolV{b}}; }
PrimV prim_int(std::int64_t i) { return PrimV{IntV{i}}; }
PrimV prim_float(double d) { return PrimV{FloatV{d}}; }
PrimV prim_string(std::string s) { return PrimV{StringV{std::move(s)}}; }

bool prim_is_null(const PrimV& v) { return std::holds_alternative<NullV>(v); }
std::optional<bool> prim_as_bool(const PrimV& v) {
  if (const auto* b = std::get_if<BoolV>(&v)) return b->value;
  return std::nullopt;
}
std::optional<std::int64_t> prim_as_int(const PrimV& v) {
  if (const auto* i = std::get_if<IntV>(&v)) return i->value;
  return std::nullopt;
}
std::optional<double> prim_as_float(const PrimV& v) {
  if (const auto* d = std::get_if<FloatV>(&v)) return d->value;
  return std::nullopt;
}
// The pointer leads into v itself, so it is good only while v lives and keeps this string.
const std::string* prim_as_string(const PrimV& v) {
  if (const auto* s = std::get_if<StringV>(&v)) return &s->value;
  return nullptr;
}

namespace {
// An empty vector still prints its brackets, as in IntListV([]); the values 1 and 2 give
// IntListV([1, 2]).
template <class T, class F>
std::string list_text(const char* name, const std::vector<T>& xs, F one) {
  std::string s = name;
  s += "([";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) s += ", ";
    s += one(xs[i]);
  }
  s += "])";
  return s;
}
}  // namespace

std::string to_text(const PrimV& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The last branch names no type and stands for StringListV, so a new alternative of PrimV
        // needs its own branch before it.
        if constexpr (std::is_same_v<T, NullV>) return "NullV";
        else if constexpr (std::is_same_v<T, BoolV>) return x.value ? "BoolV(true)" : "BoolV(false)";
        else if constexpr (std::is_same_v<T, IntV>) return "IntV(" + std::to_string(x.value) + ")";
        else if constexpr (std::is_same_v<T, FloatV>) return "FloatV(" + float_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, StringV>) return "StringV(" + quoted_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, BoolListV>)
          return list_text("BoolListV", x.values, [](auto b) { return std::string(b ? "true" : "false"); });
        else if constexpr (std::is_same_v<T, IntListV>)
          return list_text("IntListV", x.values, [](std::int64_t i) { return std::to_string(i); });
        else if constexpr (std::is_same_v<T, FloatListV>)
          return list_text("FloatListV", x.values, [](double d) { return float_text(d); });
        else
          return list_text("StringListV", x.values, [](const std::string& s) { return quoted_text(s); });
      },
      v);
}


}  // namespace dalq::ir
