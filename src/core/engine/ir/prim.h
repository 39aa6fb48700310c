// Small adapters over the front end's literal constant (PrimV) and the texts
// of the neighbouring types that the IR embeds, so the rest of lowering does
// not depend on how those types are laid out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/ir/ir_deps.h"

namespace dalq::ir {

PrimV prim_null();
PrimV prim_bool(bool b);
PrimV prim_int(std::int64_t i);
PrimV prim_float(double d);
PrimV prim_string(std::string s);

bool prim_is_null(const PrimV& v);
std::optional<bool> prim_as_bool(const PrimV& v);
std::optional<std::int64_t> prim_as_int(const PrimV& v);
std::optional<double> prim_as_float(const PrimV& v);
const std::string* prim_as_string(const PrimV& v);


}  // namespace dalq::ir
