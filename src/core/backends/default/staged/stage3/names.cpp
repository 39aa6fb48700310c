/*
 * Builds the small pieces of text the emitters share, such as quoted identifiers, JSON strings,
 * column lists and WITH clauses, and recognizes filter shapes simple enough for special handling.
 * Quoting a name first strips the quotes it already has, so raw and quoted spellings end up the
 * same. The recognizers return nothing when a shape does not fit, and do not raise errors. All
 * functions are free of shared state and can be called in any order.
 */
#include "core/backends/default/staged/stage3/names.h"

#include <fmt/format.h>

#include <tuple>

#include "core/backends/default/sql/sql_literals.h"
#include "types/sql_quote.h"

namespace dalq::staged {

EngineError stage3_unsupported_shape(std::string_view message) {
  return EngineError::invalid_query(fmt::format("unsupported Stage3 shape: {}", message));
}

namespace {

// A fixed ASCII set, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_rest(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Only ASCII letters, digits and underscore pass, and the first character may not be a digit.
// Empty text is refused.
bool matches_identifier(std::string_view s) {
  if (s.empty() || !ident_start(s.front())) return false;
  for (char c : s)
    if (!ident_rest(c)) return false;
  return true;
}

}  // namespace

std::string unquote_ident(std::string_view name) {
  // No blank is trimmed: a name a user wrote keeps every byte.
  std::string cur(name);
  // Each pass removes one layer and undoes its doubled quotes: the text "a""b" with its outer
  // quotes becomes a"b, and the next pass stops because no outer quotes are left.
  for (int i = 0; i < 4; ++i) {
    std::string_view t = cur;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') break;
    std::string_view inner = t.substr(1, t.size() - 2);
    std::string next;
    next.reserve(inner.size());
    for (std::size_t k = 0; k < inner.size(); ++k) {
      next += inner[k];
      // The first quote of a pair was just copied; the index steps over the second.
      if (inner[k] == '"' && k + 1 < inner.size() && inner[k + 1] == '"') ++k;
    }
    // `t` and `inner` are views into `cur`, so the new text is built apart and assigned only once
    // they are no longer read.
    cur = std::move(next);
  }
  return cur;
}

std::string quote_ident_normalized(std::string_view name) { return quote_sql_ident(unquote_ident(name)); }

// Removes one layer of quotes, and white space only outside them: `age` in backquotes gives age,
// while a quoted name with an inner blank gives none.
std::optional<std::string> bare_identifier(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() >= 2) {
    char q = t.front();
    // Opening and closing characters must be the same; mixed quotes stay and then fail the
    // identifier test.
    if ((q == '"' || q == '\'' || q == '`') && t.back() == q) t = t.substr(1, t.size() - 2);
  }
  if (!matches_identifier(t)) return std::nullopt;
  return std::string(t);
}

// Quotes are not removed here, so a quoted name is not plain even when bare_identifier would
// accept it.
bool is_plain_identifier(std::string_view text) { return matches_identifier(trim(text)); }

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the control character
    // test below. They are copied unchanged, which keeps UTF-8 text whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {
// Size and order are kept, so slots still index the result. The number is the position in the
// list, not a count of unnamed entries: "a" followed by an empty name gives "a", "__anon_n1".
std::vector<std::string> with_anon(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> out = names;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].empty()) out[i] = fmt::format("{}{}", prefix, i);
  return out;
}
}  // namespace

std::vector<std::string> node_names_with_anon(const std::vector<std::string>& names) {
  return with_anon(names, "__anon_n");
}
std::vector<std::string> rel_names_with_anon(const std::vector<std::string>& names) {
  return with_anon(names, "__anon_r");
}

// The order is "__rn" and then the schema's columns, so the values inserted must follow that same
// order.
std::string binds_insert_columns(const BindsSchema& schema) {
  std::string out = quote_sql_ident("__rn");
  for (const auto& c : schema.columns) {
    out += ", ";
    out += quote_ident_normalized(c.name);
  }
  return out;
}

std::string with_clause_sql(const std::vector<std::pair<std::string, std::string>>& ctes) {
  if (ctes.empty()) return {};
  std::string items;
  for (std::size_t i = 0; i < ctes.size(); ++i) {
    if (i) items += ",\n";
    items += fmt::format("{} AS (\n{}\n)", quote_ident_normalized(ctes[i].first), ctes[i].second);
  }
  return fmt::format("WITH\n{}\n", items);
}

// In SQLite, INDEXED BY makes the statement fail to prepare when the named index cannot be used,
// so the index must exist and suit the query.
std::string edge_with_index_sql(std::string_view alias, std::string_view index) {
  return fmt::format("edge {} INDEXED BY {}", alias, index);
}

std::optional<std::string> numeric_constant_literal(const PrimV& v) {
  if (const auto* i = std::get_if<IntV>(&v)) return std::to_string(i->value);
  if (const auto* f = std::get_if<FloatV>(&v)) return sql_float_literal(f->value);
  return std::nullopt;
}

std::optional<std::string> text_constant_literal(const PrimV& v) {
  if (const auto* s = std::get_if<StringV>(&v)) return quote_sql_string(s->value);
  return std::nullopt;
}

// An OR, a NOT or a pattern at any depth makes the whole filter not simple. An empty AND counts as
// simple.
bool is_simple_conjunction(const ir::ResFilter& f) {
  if (f.is<ir::ResFilter::Pred>()) return true;
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& item : a->items)
      if (!is_simple_conjunction(item)) return false;
    return true;
  }
  return false;
}

namespace {
// A property operand, or an expression operand that is a graph property.
std::optional<std::tuple<ir::GraphVarKind, ir::Slot, std::string>> property_of_operand(const ir::ResOperand& o) {
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v)) return std::make_tuple(p->kind, p->var, p->key);
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) {
    if (const auto* g = e->expr->as<ir::ResExpr::Graph>()) {
      if (const auto* gp = std::get_if<ir::Graph<ir::Slot>::Prop>(&g->g.v))
        return std::make_tuple(gp->kind, gp->var, gp->key);
    }
  }
  return std::nullopt;
}
}  // namespace

// Accepts only the direct property form; a property wrapped in an expression gives none, unlike in
// rel_property_of.
std::optional<std::pair<ir::Slot, std::string>> node_property_operand(const ir::ResOperand& o) {
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v)) {
    if (p->kind == ir::GraphVarKind::Node) return std::make_pair(p->var, p->key);
  }
  return std::nullopt;
}

std::optional<std::string> rel_property_of(const ir::ResOperand& o, ir::Slot var) {
  auto p = property_of_operand(o);
  if (p && std::get<0>(*p) == ir::GraphVarKind::Edge && std::get<1>(*p) == var) return std::get<2>(*p);
  return std::nullopt;
}

// Tries the property on the left, then on the right. The result does not say which side matched,
// so 5 < n.age and n.age < 5 give the same key and value, and the caller must take direction from
// the predicate itself.
std::optional<NumericComparison> numeric_comparison(const ir::ResPredicate& p) {
  if (!p.rhs) return std::nullopt;
  auto try_sides = [](const ir::ResOperand& prop_side, const ir::ResOperand& const_side)
      -> std::optional<NumericComparison> {
    auto prop = property_of_operand(prop_side);
    if (!prop || std::get<0>(*prop) != ir::GraphVarKind::Node) return std::nullopt;
    const PrimV* c = nullptr;
    if (const auto* k = std::get_if<ir::ResOperand::Const>(&const_side.v)) c = &k->value;
    if (const auto* e = std::get_if<ir::ResOperand::Expr>(&const_side.v)) {
      if (const auto* k = e->expr->as<ir::ResExpr::Const>()) c = &k->value;
    }
    if (!c) return std::nullopt;
    NumericComparison out;
    out.key = std::get<2>(*prop);
    out.var = std::get<1>(*prop);
    if (const auto* i = std::get_if<IntV>(c)) {
      // The integer is kept exactly beside its double, which rounds beyond 2^53: 9007199254740993
      // becomes 9007199254740992 in `value`.
      out.int_value = i->value;
      out.value = static_cast<double>(i->value);
      return out;
    }
    if (const auto* f = std::get_if<FloatV>(c)) {
      // For a float constant int_value stays 0, so is_float must be checked before reading it.
      out.is_float = true;
      out.value = f->value;
      return out;
    }
    return std::nullopt;
  };
  if (auto r = try_sides(p.lhs, *p.rhs)) return r;
  return try_sides(*p.rhs, p.lhs);
}

}  // namespace dalq::staged
