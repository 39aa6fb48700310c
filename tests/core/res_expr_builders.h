// Short builders of resolved expression trees (ir::ResExpr) for the tests
// that lower them: constants, slots and the composite forms.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"

namespace dalq::res_expr_build {

using E = ir::ResExpr;
using Op = ir::IRBinOp;

inline E c(PrimV v) { return E{E::Const{std::move(v)}}; }
inline E i(int64_t v) { return c(IntV{v}); }
inline E f(double v) { return c(FloatV{v}); }
inline E s(std::string v) { return c(StringV{std::move(v)}); }
inline E b(bool v) { return c(BoolV{v}); }
inline E null_() { return c(NullV{}); }
inline E var(ir::Slot slot) { return E{E::Var{slot}}; }
inline E bin(Op op, E l, E r) { return E{E::Binary{op, ir::Box<E>(std::move(l)), ir::Box<E>(std::move(r))}}; }
inline E list(std::vector<E> items) { return E{E::List{std::move(items)}}; }
inline E map(std::vector<std::pair<std::string, E>> entries) { return E{E::Map{std::move(entries)}}; }
inline E range(E a, E z, E step) {
  return E{E::Range{ir::Box<E>(std::move(a)), ir::Box<E>(std::move(z)), ir::Box<E>(std::move(step))}};
}

}  // namespace dalq::res_expr_build
