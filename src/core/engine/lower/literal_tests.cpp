/*
 * Checks the shape of analysed expressions for code that needs a literal or a BIND name, and hands
 * the fields of a WITH or RETURN clause to one shared projection lowering. The string extractors
 * return a copy of the text or an invalid-query error; the clause wrappers keep "not this clause"
 * (nullopt) apart from "lowering failed" (an error inside the optional).
 */
#include "core/engine/lower/literal_tests.h"

#include "core/engine/ir/prim.h"
#include "core/engine/lower/item_names.h"

namespace dalq::lower {

Result<std::string, EngineError> parse_bind_reference(const AnalyzedExpr& e) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (!f || f->distinct || !ascii_iequals(f->name, "BIND")) return make_err(invalid("expected BIND('<name>')"));
  if (f->args.size() != 1) return make_err(invalid("BIND() expects exactly one argument"));
  if (const auto* v = std::get_if<ValueE>(&f->args[0].v))
    if (const std::string* s = ir::prim_as_string(v->value)) return *s;
  return make_err(invalid("BIND() expects a string literal, got " + expr_given(f->args[0])));
}

// Recurses through lists and map values, so [1, [2, x]] fails at x, while an empty list or map
// passes because its loop finds nothing to refuse.
bool is_literal_ast_expr(const AnalyzedExpr& e) {
  if (std::holds_alternative<ValueE>(e.v)) return true;
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    for (const auto& i : l->items)
      if (!is_literal_ast_expr(i)) return false;
    return true;
  }
  if (const auto* m = std::get_if<MapE>(&e.v)) {
    // The null test must come first, since the value is dereferenced right after it.
    for (const auto& pe : m->entries)
      if (!pe.value.get() || !is_literal_ast_expr(*pe.value)) return false;
    return true;
  }
  return false;
}

Result<std::string, EngineError> expect_string_literal_arg(const AnalyzedExpr& arg, const std::string& description,
                                                          const std::string& procedure) {
  if (const auto* v = std::get_if<ValueE>(&arg.v))
    if (const std::string* s = ir::prim_as_string(v->value)) return *s;
  return make_err(invalid(procedure + " " + description + " must be a string literal or bound string parameter"));
}

std::optional<Result<LoweredProjection, EngineError>> lower_with_clause(const ProjectionInputs& in, const Clause* c) {
  const auto* w = c ? std::get_if<Clause::With>(&c->v) : nullptr;
  if (!w) return std::nullopt;
  return lower_projection_clause(in, true, w->exprs, w->distinct, w->where_, w->order_by, w->skip, w->limit);
}

std::optional<Result<LoweredProjection, EngineError>> lower_return_clause(const ProjectionInputs& in, const Clause* c) {
  const auto* r = c ? std::get_if<Clause::Return>(&c->v) : nullptr;
  if (!r) return std::nullopt;
  // No WHERE is passed for RETURN, so nullopt fills the position that WITH uses for its filter.
  return lower_projection_clause(in, false, r->exprs, r->distinct, std::nullopt, r->order_by, r->skip, r->limit);
}

}  // namespace dalq::lower
