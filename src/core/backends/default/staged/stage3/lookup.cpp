/*
 * Turns comparisons of one entity's property with a constant into scored SQL conditions on a
 * property row. The public entry point splits the filter into conjuncts, candidate_of lowers each
 * one or gives none, and the sort puts the highest score first. A conjunct that cannot be lowered
 * leaves no mark in the result, so a caller that relies on the candidates for the whole filter
 * must check separately that every conjunct is covered. No state is kept between calls; key ids
 * and the presence of a text index come from the StageContext.
 */
#include "core/backends/default/staged/stage3/lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "types/sql_quote.h"

namespace dalq::staged {

bool stage3_has_text_eq_index(const StageContext& ctx, std::int64_t key_id) { return ctx.has_text_eq_index(key_id); }

namespace {

// The relationship joins in match_fill.cpp replace this alias through replace_np_alias, so a
// condition must refer to its property row by this name.
constexpr std::string_view kAlias = "np";

// Candidates equal in all three fields compare false both ways, which lets the sort keep their
// filter order. With equal scores of 800, key 3 comes before key 7.
bool candidate_before(const LookupCandidate& a, const LookupCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.key_id != b.key_id) return a.key_id < b.key_id;
  return a.aux_flag < b.aux_flag;
}

// Counts code points by skipping continuation bytes, so "é" counts as 1 although it takes two
// bytes. SQLite's substr also counts characters on text, so a byte count would not fit the
// 12-character prefix test.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string and2(const std::string& a, const std::string& b) { return fmt::format("{} AND {}", a, b); }
std::string and3(const std::string& a, const std::string& b, const std::string& c) {
  return fmt::format("{} AND {} AND {}", a, b, c);
}

// The property key of the entity `var` on the predicate's left side.
std::optional<std::string> property_key(const ir::ResOperand& o, ir::GraphVarKind kind, ir::Slot var) {
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v)) {
    if (p->kind == kind && p->var == var) return p->key;
    return std::nullopt;
  }
  // The same property can also arrive wrapped in an expression.
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) {
    if (const auto* g = e->expr->as<ir::ResExpr::Graph>()) {
      if (const auto* gp = std::get_if<ir::Graph<ir::Slot>::Prop>(&g->g.v))
        if (gp->kind == kind && gp->var == var) return gp->key;
    }
  }
  return std::nullopt;
}

// The result points into the operand and is valid only as long as the operand lives; null means it
// is not a constant.
const PrimV* constant_of(const ir::ResOperand& o) {
  if (const auto* c = std::get_if<ir::ResOperand::Const>(&o.v)) return &c->value;
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) {
    if (const auto* c = e->expr->as<ir::ResExpr::Const>()) return &c->value;
  }
  return nullptr;
}

std::optional<std::string> number_literal(const PrimV& v) {
  if (const auto* i = std::get_if<IntV>(&v)) return std::to_string(i->value);
  if (const auto* f = std::get_if<FloatV>(&v)) return sql_float_literal(f->value);
  return std::nullopt;
}

bool is_empty_list(const PrimV& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BoolListV> || std::is_same_v<T, IntListV> || std::is_same_v<T, FloatListV> ||
                      std::is_same_v<T, StringListV>)
          return x.values.empty();
        else
          return false;
      },
      v);
}

// The text test of the alias's value against a text literal. A LIKE pattern
// would read '%' and '_' of the literal as wildcards and end at a NUL.
std::string text_test(std::string_view alias, SqlStringPredicate kind, std::string_view literal) {
  return fmt::format("({}) = 1", sql_string_predicate(fmt::format("{}.value", alias), kind, literal));
}

// Only the form with the property on the left is lowered; `5 = n.age` gives none, as does a key
// without an id.
std::optional<LookupCandidate> candidate_of(const StageContext& ctx, ir::GraphVarKind kind, ir::Slot var,
                                            const ir::ResPredicate& p) {
  if (!p.rhs) return std::nullopt;
  auto key = property_key(p.lhs, kind, var);
  if (!key) return std::nullopt;
  auto key_id = ctx.key_id(*key);
  if (!key_id) return std::nullopt;
  const PrimV* c = constant_of(*p.rhs);
  if (!c) return std::nullopt;
  const std::string a(kAlias);
  const std::string t = sql_is_text_value(a);
  LookupCandidate out;
  out.key_id = *key_id;
  // Returns a copy of `out`, so the score has to be set before the call. A constant that is not a
  // number gives none.
  auto numeric = [&](std::string_view op) -> std::optional<LookupCandidate> {
    auto lit = number_literal(*c);
    if (!lit) return std::nullopt;
    // Unary + keeps the index on (key_id, value) usable (see the row lookups).
    out.condition = sql_number_value_compare(a, op, fmt::format("+CAST({} AS NUMERIC)", *lit));
    out.anchor = 1;
    return out;
  };
  const auto* s = std::get_if<StringV>(c);
  switch (p.op) {
    case ir::PropOp::Eq: {
      if (s) {
        const std::string lit = quote_sql_string(s->value);
        out.aux_flag = 1;
        out.anchor = 1;
        if (stage3_has_text_eq_index(ctx, *key_id)) {
          out.condition = and2(t, sql_text_value_eq(a, lit));
          out.score = 975;
        } else {
          // Equal texts share their first 12 characters, so the prefix test loses no match. It
          // cannot decide alone: 'abcdefghijklX' and 'abcdefghijklY' have the same prefix.
          out.condition = and3(t, sql_prefix12_eq(a, lit), sql_text_value_eq(a, lit));
          out.score = 950;
        }
        return out;
      }
      out.score = 1000;
      return numeric("=");
    }
    case ir::PropOp::Lt: out.score = 800; return numeric("<");
    case ir::PropOp::Lte: out.score = 800; return numeric("<=");
    case ir::PropOp::Gt: out.score = 800; return numeric(">");
    case ir::PropOp::Gte: out.score = 800; return numeric(">=");
    case ir::PropOp::In: {
      // Nothing is a member of an empty list, so the condition is constant false and its score
      // puts it ahead of all others. Testing this before the string-list check also covers empty
      // number and boolean lists.
      if (is_empty_list(*c)) {
        out.condition = "0";
        out.score = 2000;
        out.aux_flag = 1;
        out.anchor = 1;
        return out;
      }
      const auto* l = std::get_if<StringListV>(c);
      // Non-empty lists of numbers or booleans get no candidate.
      if (!l) return std::nullopt;
      std::vector<std::string> lits, prefixes;
      for (const auto& v : l->values) {
        lits.push_back(quote_sql_string(v));
        prefixes.push_back(fmt::format("substr({},1,12)", lits.back()));
      }
      const std::string list = fmt::format("({})", fmt::join(lits, ", "));
      out.aux_flag = 1;
      out.anchor = 1;
      if (stage3_has_text_eq_index(ctx, *key_id)) {
        out.condition = and2(t, sql_text_value_in(a, list));
        out.score = 925;
      } else {
        const std::string pl =
            fmt::format("{} IN {}", sql_value_prefix12(a), fmt::format("({})", fmt::join(prefixes, ", ")));
        out.condition = and3(t, pl, sql_text_value_in(a, list));
        out.score = 900;
      }
      return out;
    }
    case ir::PropOp::StartsWith: {
      if (!s) return std::nullopt;
      const std::string lit = quote_sql_string(s->value);
      const std::string k = text_test(a, SqlStringPredicate::StartsWith, lit);
      out.aux_flag = 1;
      // The prefix equality needs a literal of at least 12 characters. For 'abc' it would compare
      // the stored 'abcdef' with 'abc' and wrongly reject it, so shorter literals use the text
      // test alone and cannot anchor a seed.
      if (utf8_length(s->value) > 11) {
        out.condition = and3(t, sql_prefix12_eq(a, lit), k);
        out.score = 700;
        out.anchor = 1;
      } else {
        out.condition = and2(t, k);
        out.score = 250;
      }
      return out;
    }
    // A suffix does not fix how the value begins, so there is no prefix to compare and anchor
    // stays 0; the same holds for Contains.
    case ir::PropOp::EndsWith: {
      if (!s) return std::nullopt;
      out.condition = and2(t, text_test(a, SqlStringPredicate::EndsWith, quote_sql_string(s->value)));
      out.score = 50;
      out.aux_flag = 1;
      return out;
    }
    case ir::PropOp::Contains: {
      if (!s) return std::nullopt;
      out.condition = and2(t, text_test(a, SqlStringPredicate::Contains, quote_sql_string(s->value)));
      out.score = 25;
      out.aux_flag = 1;
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

void sort_lookup_candidates(std::vector<LookupCandidate>& c) {
  if (c.size() <= 20) {
    for (std::size_t i = 1; i < c.size(); ++i) {
      LookupCandidate x = std::move(c[i]);
      std::size_t j = i;
      // The strict comparison stops at an equal candidate, so both branches of this function are
      // stable and give the same order.
      while (j > 0 && candidate_before(x, c[j - 1])) {
        c[j] = std::move(c[j - 1]);
        --j;
      }
      c[j] = std::move(x);
    }
    return;
  }
  std::stable_sort(c.begin(), c.end(), candidate_before);
}

std::vector<LookupCandidate> stage3_property_lookup_candidates(const StageContext& ctx, int entity_kind,
                                                               ir::Slot var, const ir::ResFilter& filter) {
  // Any value other than 0 is taken as a relationship.
  const auto kind = entity_kind == 0 ? ir::GraphVarKind::Node : ir::GraphVarKind::Edge;
  std::vector<LookupCandidate> out;
  for (const auto& f : filter_conjuncts(filter)) {
    if (const auto* p = f.as<ir::ResFilter::Pred>())
      if (auto c = candidate_of(ctx, kind, var, p->pred)) out.push_back(std::move(*c));
  }
  sort_lookup_candidates(out);
  return out;
}

}  // namespace dalq::staged
