#include "core/engine/lower/inline_property_values.h"

#include <algorithm>
#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/blocks.h"
#include "core/engine/lower/dynamic_expr.h"
#include "core/engine/lower/expr_lowering.h"

namespace dalq::lower {

namespace {

// Whether an entry's value stays in the element's own filter: a literal,
// arithmetic of literals, a parameter, a list or map written element by
// element that reads no variable, a bare variable, or v.key of a row value
// that the pattern does not bind. Anything else is compared in the WHERE,
// except on a variable-length relationship, which has no variable to compare
// there: its map keeps every value that reads no variable.
bool stays_in_filter(const AnalyzedExpr& v, bool variable_length, const std::set<std::string>& pattern_vars,
                     const std::vector<std::string>& value_names) {
  if (std::holds_alternative<ValueE>(v.v) || std::holds_alternative<VarE>(v.v) ||
      std::holds_alternative<ParameterE>(v.v))
    return true;
  if (std::holds_alternative<ArithmeticE>(v.v) && ir::fold_constant_expr(v)) return true;
  if (const auto* g = std::get_if<GeneralOpE>(&v.v)) {
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      const auto* base = std::get_if<VarE>(&pa->base->v);
      if (base && expr_static_name(*pa->key)) {
        if (pattern_vars.count(base->name)) return false;
        return std::find(value_names.begin(), value_names.end(), base->name) != value_names.end();
      }
    }
  }
  if (!variable_length && !std::holds_alternative<ListE>(v.v) && !std::holds_alternative<MapE>(v.v)) return false;
  // Lowered without any name in scope: only a value that reads no variable
  // gets through.
  return lower_dynamic_expr(v, {}, {}, {}, {}).ok();
}

AnalyzedExpr property_equals(const std::string& var, const std::string& key, const AnalyzedExpr& value) {
  AnalyzedExpr prop{GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{ExprBox(AnalyzedExpr{VarE{var}}),
                                                                    ExprBox(AnalyzedExpr{VarE{key}})}}}};
  return AnalyzedExpr{ComparisonOpE{ComparisonOp{ComparisonOpKind::Equals, ExprBox(std::move(prop)), ExprBox(value)}}};
}

EngineError aggregate_in_map(const std::string& key) {
  return invalid("Aggregate functions are not allowed in a pattern's property map (key '" + key + "')");
}

}  // namespace

Result<std::optional<InlineValuesMoved>, EngineError> move_inline_values_to_where(
    const std::vector<PathPattern>& patterns, const AnalyzedExpr* where, const std::vector<std::string>& value_names,
    const std::string& name_prefix) {
  const std::set<std::string> pattern_vars = pattern_variables(patterns);

  // A first pass finds whether anything moves, so the common statement is
  // not copied.
  bool any = false;
  for (const auto& p : patterns)
    for (const auto& el : p.elements) {
      const auto* rel = std::get_if<RelationPattern>(&el);
      const auto& props = rel ? rel->properties : std::get<NodePattern>(el).properties;
      if (!props) continue;
      for (const auto& pe : *props) {
        if (ast_expr_contains_aggregate(*pe.value)) return make_err(aggregate_in_map(pe.key));
        const bool variable_length = rel && rel->range;
        if (stays_in_filter(*pe.value, variable_length, pattern_vars, value_names)) continue;
        if (variable_length) {
          // Every hop of the walk is compared with the value: v.key of a
          // pattern variable is read per hop as before, anything else that
          // reads a variable has no single value to compare with.
          const auto* g = std::get_if<GeneralOpE>(&pe.value->v);
          const auto* pa = g ? std::get_if<GeneralOp::PropertyAccess>(&g->op.op) : nullptr;
          if (pa && std::holds_alternative<VarE>(pa->base->v)) continue;
          return make_err(invalid("The property map of a variable-length relationship takes values that read no "
                                  "variable, a variable or a variable's property (key '" +
                                  pe.key + "')"));
        }
        any = true;
      }
    }
  if (!any) return std::optional<InlineValuesMoved>{};

  InlineValuesMoved out;
  out.patterns = patterns;
  if (where) out.where = *where;
  std::size_t named = 0;
  for (auto& p : out.patterns)
    for (auto& el : p.elements) {
      auto* rel = std::get_if<RelationPattern>(&el);
      if (rel && rel->range) continue;
      auto& props = rel ? rel->properties : std::get<NodePattern>(el).properties;
      auto& var = rel ? rel->var : std::get<NodePattern>(el).var;
      if (!props) continue;
      PropertyMap kept;
      for (auto& pe : *props) {
        if (stays_in_filter(*pe.value, false, pattern_vars, value_names)) {
          kept.push_back(std::move(pe));
          continue;
        }
        if (!var) var = "__inline_" + name_prefix + (rel ? "r" : "n") + std::to_string(named++);
        AnalyzedExpr eq = property_equals(*var, pe.key, *pe.value);
        out.where = out.where ? and_of(std::move(*out.where), std::move(eq)) : std::move(eq);
      }
      *props = std::move(kept);
    }
  return std::optional<InlineValuesMoved>(std::move(out));
}

std::optional<PatternValuesMoved> move_pattern_values_to_where(const std::vector<PatternElement>& elements,
                                                              const std::function<std::string()>& fresh_name) {
  auto moves = [](const RelationPattern* rel, const PropertyEntry& pe) {
    return !(rel && rel->range) && !ir::fold_constant_expr(*pe.value);
  };
  bool any = false;
  for (const auto& el : elements) {
    const auto* rel = std::get_if<RelationPattern>(&el);
    const auto& props = rel ? rel->properties : std::get<NodePattern>(el).properties;
    if (props)
      for (const auto& pe : *props) any = any || moves(rel, pe);
  }
  if (!any) return std::nullopt;

  PatternValuesMoved out{elements, AnalyzedExpr{ValueE{}}};
  std::optional<AnalyzedExpr> cond;
  for (auto& el : out.elements) {
    auto* rel = std::get_if<RelationPattern>(&el);
    auto& props = rel ? rel->properties : std::get<NodePattern>(el).properties;
    auto& var = rel ? rel->var : std::get<NodePattern>(el).var;
    if (!props) continue;
    PropertyMap kept;
    for (auto& pe : *props) {
      if (!moves(rel, pe)) {
        kept.push_back(std::move(pe));
        continue;
      }
      if (!var) var = fresh_name();
      AnalyzedExpr eq = property_equals(*var, pe.key, *pe.value);
      cond = cond ? and_of(std::move(*cond), std::move(eq)) : std::move(eq);
    }
    *props = std::move(kept);
  }
  out.condition = std::move(*cond);
  return out;
}

}  // namespace dalq::lower
