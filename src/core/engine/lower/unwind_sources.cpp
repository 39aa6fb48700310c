/*
 * Turns the expression of an UNWIND clause into the resolved expression whose elements become
 * rows. lower_unwind_source picks a form by the shape of the expression: scalars and maps are
 * wrapped in a one-element list, literal lists are lowered element by element, range() goes to
 * lower_range, and the rest passes through lower_expr and then resolve_any_expr. Names are looked
 * up in maps.scope while lowering and in maps.slots while resolving, so both must describe the
 * same block. The first error ends the lowering through DALQ_TRY.
 */
#include "core/engine/lower/unwind_sources.h"

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/block_scope.h"
#include "core/engine/lower/literal_tests.h"

namespace dalq::lower {

namespace {

using RE = ir::ResExpr;
using ir::Box;

bool is_typed_list(const PrimV& v) {
  return std::holds_alternative<BoolListV>(v) || std::holds_alternative<IntListV>(v) ||
         std::holds_alternative<FloatListV>(v) || std::holds_alternative<StringListV>(v);
}

RE int_const(std::int64_t v) { return RE{RE::Const{ir::prim_int(v)}}; }

// Number of values of range(start, end, step), step not 0; none when it
// does not fit in 64 bits.
std::optional<std::uint64_t> range_length(std::int64_t start, std::int64_t end, std::int64_t step) {
  // The difference of two 64-bit integers can need 65 bits, so it is taken in 128. range(1, 10, 3)
  // gives span 9 and 9 / 3 + 1 = 4 values: 1, 4, 7, 10.
  __int128 span = static_cast<__int128>(end) - start;
  if ((step > 0 && span < 0) || (step < 0 && span > 0)) return 0;
  __int128 n = span / step + 1;
  // Reached by the full span with step 1 or -1: INT64_MIN to INT64_MAX has 2^64 values, one more
  // than the result type holds.
  if (n > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

Result<RE, EngineError> lower_range(const FunctionE& f, const UnwindMaps& maps) {
  const std::size_t n = f.args.size();
  if (n != 2 && n != 3) return make_err(invalid("range() expects 2 or 3 args, got " + std::to_string(n)));
  auto start = unwind_range_int_arg(f.args[0]);
  auto end = unwind_range_int_arg(f.args[1]);
  std::optional<std::int64_t> step = n == 3 ? unwind_range_int_arg(f.args[2]) : std::optional<std::int64_t>(1);
  if (start && end && step) {
    if (*step == 0) return make_err(invalid("range() step must not be 0"));
    auto len = range_length(*start, *end, *step);
    // An empty range such as range(5, 1) has length 0 and takes this way too, giving an empty
    // list. A length that does not fit goes on to the Range form below.
    if (len && *len <= kMaxExpandedRangeLength) {
      RE::List out;
      out.items.reserve(static_cast<std::size_t>(*len));
      std::int64_t v = *start;
      for (;;) {
        if ((*step > 0 && v > *end) || (*step < 0 && v < *end)) break;
        out.items.push_back(int_const(v));
        std::int64_t next = 0;
        if (__builtin_add_overflow(v, *step, &next)) break;  // stop at the last representable value
        v = next;
      }
      return RE{std::move(out)};
    }
    // Too long to spell out: generated at run time from the constant bounds.
    return RE{RE::Range{Box<RE>(int_const(*start)), Box<RE>(int_const(*end)), Box<RE>(int_const(*step))}};
  }
  // Bounds read the row like any other expression: row values and the
  // properties of the nodes and relationships matched before.
  auto bound = [&](const AnalyzedExpr& a) -> Result<Box<RE>, EngineError> {
    ir::SymExpr s = DALQ_TRY(lower_expr(a, maps.scope));
    RE r = DALQ_TRY(resolve_any_expr(s, maps.slots));
    return Box<RE>(std::move(r));
  };
  Box<RE> b0 = DALQ_TRY(bound(f.args[0]));
  Box<RE> b1 = DALQ_TRY(bound(f.args[1]));
  // A missing step counts as 1, as it does on the constant path above.
  Box<RE> b2 = n == 3 ? DALQ_TRY(bound(f.args[2])) : Box<RE>(int_const(1));
  return RE{RE::Range{std::move(b0), std::move(b1), std::move(b2)}};
}

}  // namespace

// Recurses through nested lists and maps, so that a variable inside [[1, a], {k: b}] is still
// resolved to its slot. Constants are tried first, then containers, then names, and lower_expr
// takes what is left.
Result<RE, EngineError> lower_unwind_literal_list(const AnalyzedExpr& e, const UnwindMaps& maps) {
  // 0/0 written out is the NaN value.
  if (const auto* a = std::get_if<ArithmeticE>(&e.v); a && a->op.kind == ArithmeticOpKind::Div && a->op.right) {
    auto l = numeric_constant_value(*a->op.left);
    auto r = numeric_constant_value(**a->op.right);
    if (l && r && *l == 0.0 && *r == 0.0) return RE{RE::RuntimeNan{}};
  }
  if (auto c = ir::fold_constant_expr(e)) return RE{RE::Const{std::move(*c)}};
  // A folded temporal call names nothing of the block, so it is resolved with empty slot maps.
  if (auto folded = DALQ_TRY(fold_temporal_call(e))) return resolve_any_expr(*folded, SlotMaps{});
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    RE::List out;
    for (const auto& i : l->items) out.items.push_back(DALQ_TRY(lower_unwind_literal_list(i, maps)));
    return RE{std::move(out)};
  }
  if (const auto* m = std::get_if<MapE>(&e.v)) {
    RE::Map out;
    for (const auto& pe : m->entries) out.entries.emplace_back(pe.key, DALQ_TRY(lower_unwind_literal_list(*pe.value, maps)));
    return RE{std::move(out)};
  }
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    // The order decides which meaning wins if a name is in more than one map: node, relationship,
    // path, then value. The first three become references to the entity or path, not its id.
    if (auto s = ir::slot_of(maps.slots.nodes, v->name)) return RE{RE::RuntimeNodeRef{*s}};
    if (auto s = ir::slot_of(maps.slots.rels, v->name)) return RE{RE::RuntimeEdgeRef{*s}};
    if (auto s = ir::slot_of(maps.slots.paths, v->name)) return RE{RE::RuntimePathRef{*s}};
    if (auto s = ir::slot_of(maps.slots.scalars, v->name)) return RE{RE::Var{*s}};
    return make_err(invalid("UNWIND literal list cannot resolve variable '" + v->name + "'"));
  }
  ir::SymExpr s = DALQ_TRY(lower_expr(e, maps.scope));
  return resolve_any_expr(s, maps.slots);
}

std::optional<std::int64_t> unwind_range_int_arg(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<ValueE>(&e.v))
    if (const auto* i = std::get_if<IntV>(&v->value)) return i->value;
  // Folding lets bounds such as 2 + 1 count as integers. A constant of another type gives none,
  // and lower_range then builds run-time bounds for the whole call.
  if (auto c = ir::fold_constant_expr(e))
    if (const auto* i = std::get_if<IntV>(&*c)) return i->value;
  return std::nullopt;
}

Result<UnwindSource, EngineError> lower_unwind_source(const Clause::Unwind& clause, std::uint64_t column,
                                                      const UnwindMaps& maps) {
  const AnalyzedExpr& e = clause.expr;
  auto done = [&](RE x) -> Result<UnwindSource, EngineError> { return UnwindSource{std::move(x), column}; };
  // A value that is no list unwinds to one row holding it, null to none.
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    // A typed list is already the row source; wrapped like the scalars below it would give one row
    // holding the whole list.
    if (is_typed_list(v->value)) return done(RE{RE::Const{v->value}});
    if (std::holds_alternative<NullV>(v->value)) return done(RE{RE::List{}});
    RE::List one;
    one.items.push_back(RE{RE::Const{v->value}});
    return done(RE{std::move(one)});
  }
  if (std::holds_alternative<MapE>(e.v)) {
    RE::List one;
    one.items.push_back(DALQ_TRY(lower_unwind_literal_list(e, maps)));
    return done(RE{std::move(one)});
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    RE::List out;
    for (const auto& i : l->items) out.items.push_back(DALQ_TRY(lower_unwind_literal_list(i, maps)));
    return done(RE{std::move(out)});
  }
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct && ascii_iequals(f->name, "range"))
    return done(DALQ_TRY(lower_range(*f, maps)));
  // A bind reference enters the plan as a string constant and is not looked up in the name maps.
  if (auto bind = parse_bind_reference(e); bind.ok()) return done(RE{RE::Const{ir::prim_string(bind.value())}});
  ir::SymExpr s = DALQ_TRY(lower_expr(e, maps.scope));
  return done(DALQ_TRY(resolve_any_expr(s, maps.slots)));
}

}  // namespace dalq::lower
