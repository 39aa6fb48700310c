/*
 * Renders analyzed expressions as text, for default column names and for messages. The work is
 * done by render and sub, which call each other down the tree: render gives no value for a form
 * without display text, and sub then puts in a plain word so that the enclosing text can still be
 * completed. The flag b selects one of two styles and is handed down unchanged. The exported try_
 * functions expose render's missing value to the caller, while the others go through sub and
 * always return text.
 */
#include "core/engine/lower/item_names.h"

#include <charconv>
#include <cmath>

#include "core/engine/lower/expr_lowering.h"

namespace dalq::lower {
namespace {

using Opt = std::optional<std::string>;

std::string float_name(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The longest fixed form of a double is 327 characters: a sign, "0." and 324 decimals for the
  // smallest magnitudes. The buffer therefore holds any finite value.
  char buf[400];
  // Shortest round-trip digits, never in exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // to_chars writes no terminating NUL, so the end of the text comes from r.ptr.
  std::string s(buf, r.ptr);
  // Fixed form of the shortest representation can still carry the digits
  // needed; drop a trailing ".0"-style fraction for integral values.
  if (auto dot = s.find('.'); dot != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A value such as 100.0 arrives as "100"; having no dot, it skips the trimming and keeps its
  // zeros. It reads the same as the integer 100.
  return s;
}

// A NUL is written as its escape, as the query wrote it: a column name
// holding a NUL could not be named in SQL.
std::string string_name(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    // A quote is doubled as in an SQL literal, so it's becomes 'it''s'.
    if (c == '\'') out += "''";
    else if (c == '\0') out += "\\u0000";
    else out += c;
  }
  return out + "'";
}

std::string prim_name(const PrimV& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NullV>) return "null";
        else if constexpr (std::is_same_v<T, BoolV>) return x.value ? "true" : "false";
        else if constexpr (std::is_same_v<T, IntV>) return std::to_string(x.value);
        else if constexpr (std::is_same_v<T, FloatV>) return float_name(x.value);
        else if constexpr (std::is_same_v<T, StringV>) return string_name(x.value);
        else {
          std::string s = "[";
          bool first = true;
          for (const auto& i : x.values) {
            if (!first) s += ", ";
            first = false;
            using I = std::decay_t<decltype(i)>;
            // The last branch takes the booleans. They are cast, not matched by type, because a
            // vector<bool> may yield proxy objects.
            if constexpr (std::is_same_v<I, std::int64_t>) s += std::to_string(i);
            else if constexpr (std::is_same_v<I, double>) s += float_name(i);
            else if constexpr (std::is_same_v<I, std::string>) s += string_name(i);
            else s += static_cast<bool>(i) ? "true" : "false";
          }
          return s + "]";
        }
      },
      v);
}

// Declared ahead because sub calls it and it calls sub.
Opt render(const AnalyzedExpr& e, bool b);

// A word for an expression that has no display text (never its inner tree).
std::string plain_word(const AnalyzedExpr& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CaseE>) return "a CASE expression";
        else if constexpr (std::is_same_v<T, ListComprehensionE>) return "a list comprehension";
        else if constexpr (std::is_same_v<T, PatternComprehensionE>) return "a pattern comprehension";
        else if constexpr (std::is_same_v<T, ParameterE>) return "$" + x.name;
        else if constexpr (std::is_same_v<T, PatternPredicateE>) return "a pattern predicate";
        else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) return "an EXISTS subquery";
        else return "an expression of this form";
      },
      e.v);
}

// Always gives text, even around a part that has none: a sum of n.age and a CASE reads "n.age + a
// CASE expression" in style b.
std::string sub(const AnalyzedExpr& e, bool b) {
  if (auto s = render(e, b)) return *s;
  return plain_word(e);
}

Opt render(const AnalyzedExpr& e, bool b) {
  // Has to come before the visit: a bound value is held as an ordinary literal, and the ValueE
  // branch would print the value itself in place of the parameter's name.
  if (const std::string* p = bound_parameter(e)) return "$" + *p;
  return std::visit(
      [&](const auto& x) -> Opt {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ValueE>) {
          return prim_name(x.value);
        } else if constexpr (std::is_same_v<T, ListE>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.items.size(); ++i) s += (i ? ", " : "") + sub(x.items[i], b);
          return s + "]";
        } else if constexpr (std::is_same_v<T, MapE>) {
          std::string s = "{";
          for (std::size_t i = 0; i < x.entries.size(); ++i)
            s += (i ? ", " : "") + x.entries[i].key + ": " + sub(*x.entries[i].value, b);
          return s + "}";
        } else if constexpr (std::is_same_v<T, VarE>) {
          return x.name;
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          const std::string l = sub(*x.op.left, b);
          if (x.op.kind == ComparisonOpKind::IsNull) return l + " IS NULL";
          if (x.op.kind == ComparisonOpKind::IsNotNull) return l + " IS NOT NULL";
          // Indexed by the numeric value of the kind, so the order must match ComparisonOpKind.
          // The two null tests have no entry here and must return before this point.
          static const char* const ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
          if (!x.op.right) return std::nullopt;
          return l + ops[static_cast<int>(x.op.kind)] + sub(**x.op.right, b);
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          if (x.op.kind == BooleanOpKind::Not) {
            if (!b) return std::nullopt;
            return "NOT " + sub(*x.op.left, b);
          }
          // Also indexed by the enum value. The empty entry keeps the place of Not, handled above,
          // so that " IN " stays at index 4.
          static const char* const ops[] = {" AND ", " OR ", " XOR ", "", " IN ", " STARTS WITH ", " ENDS WITH ",
                                            " CONTAINS "};
          bool plain = x.op.kind == BooleanOpKind::And || x.op.kind == BooleanOpKind::Or;
          // Without b only AND and OR have text. Operands get no parentheses, so an OR below an
          // AND reads "a OR b AND c"; the result is a label, not something to parse back.
          if ((!plain && !b) || !x.op.right) return std::nullopt;
          return sub(*x.op.left, b) + ops[static_cast<int>(x.op.kind)] + sub(**x.op.right, b);
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          if (x.op.kind == ArithmeticOpKind::Neg) return "-" + sub(*x.op.left, b);
          // The empty entry at index 0 is the place of Neg, which has already returned.
          static const char* const ops[] = {"", "+", "-", "*", "/", "%", "^"};
          if (!x.op.right) return std::nullopt;
          std::string op = ops[static_cast<int>(x.op.kind)];
          if (b) op = " " + op + " ";
          return sub(*x.op.left, b) + op + sub(**x.op.right, b);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          // A regular expression match is held as a two-argument function, and is shown as the
          // operator again.
          if (x.name == kRegexMatch && x.args.size() == 2) return sub(x.args[0], b) + " =~ " + sub(x.args[1], b);
          std::string name = ascii_lower(x.name);
          std::string args;
          // Without b, both count() and count(*) are named "count(*)". With b the "*" variable
          // goes through the ordinary argument loop, so count(*) reads the same but count() stays
          // "count()".
          bool star = !b && name == "count" &&
                      (x.args.empty() || (x.args.size() == 1 && std::holds_alternative<VarE>(x.args[0].v) &&
                                          std::get<VarE>(x.args[0].v).name == "*"));
          if (star) {
            args = "*";
          } else {
            for (std::size_t i = 0; i < x.args.size(); ++i) args += (i ? ", " : "") + sub(x.args[i], b);
          }
          return name + "(" + (x.distinct ? "DISTINCT " : "") + args + ")";
        } else if constexpr (std::is_same_v<T, AliasE>) {
          if (!b) return std::nullopt;
          // Calls render and not sub, so that an inner expression without text falls back to the
          // alias name instead of a plain word.
          if (auto inner = render(*x.expr, b)) return inner;
          return x.name;
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&x.op.op)) {
            auto key = expr_static_name(*pa->key);
            if (!key) return std::nullopt;
            // Must precede the test on b below, which would refuse a function as the base. The
            // function name keeps its spelling here, whereas the FunctionE branch writes it in
            // lower case.
            if (const auto* f = std::get_if<FunctionE>(&pa->base->v);
                f && !f->distinct && f->args.size() == 1 &&
                (ascii_iequals(f->name, "startNode") || ascii_iequals(f->name, "endNode")))
              return f->name + "(" + sub(f->args[0], b) + ")." + *key;
            if (b && !std::holds_alternative<VarE>(pa->base->v)) return std::nullopt;
            // Uses render so that a base without text leaves the whole access without text, rather
            // than joining a plain word to the key. Without b a chain such as a.b.c is built up
            // this way.
            auto base = render(*pa->base, b);
            if (!base) return std::nullopt;
            return *base + "." + *key;
          }
          if (const auto* la = std::get_if<GeneralOp::ListAccess>(&x.op.op))
            return sub(*la->list, b) + "[" + sub(*la->index, b) + "]";
          if (const auto* al = std::get_if<GeneralOp::AddLabels>(&x.op.op)) {
            if (al->labels.empty()) return std::nullopt;
            std::string base;
            // With b any expression can carry the labels; without b only a variable can. Labels A
            // and B on n give "n:A:B".
            if (b) base = sub(*al->expr, b);
            else if (const auto* v = std::get_if<VarE>(&al->expr->v)) base = v->name;
            else return std::nullopt;
            for (const auto& l : al->labels) base += ":" + l;
            return base;
          }
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      e.v);
}

}  // namespace

// The styles side by side: adding 1 to n.x gives "n.x+1" here and "n.x + 1" from the _b functions.
// For a NOT this returns no value, and render_return_item_name returns "an expression of this
// form".
std::optional<std::string> try_render_return_item_name(const AnalyzedExpr& e) { return render(e, false); }
std::string render_return_item_name(const AnalyzedExpr& e) { return sub(e, false); }
std::optional<std::string> try_render_return_item_name_b(const AnalyzedExpr& e) { return render(e, true); }
std::string render_return_item_name_b(const AnalyzedExpr& e) { return sub(e, true); }
const char* sql_bool_literal(bool b) { return b ? "true" : "false"; }

// Gives the same text as render_return_item_name_b, so a change to style b alters messages as well
// as column names.
std::string expr_shown(const AnalyzedExpr& e) {
  if (auto d = render(e, true)) return *d;
  return plain_word(e);
}

// A list can be a ListE or a typed list literal inside a ValueE; the final branch of the visit
// makes the second read "a list" too.
std::string value_kind_text(const AnalyzedExpr& e) {
  if (std::holds_alternative<ListE>(e.v)) return "a list";
  if (std::holds_alternative<MapE>(e.v)) return "a map";
  const auto* v = std::get_if<ValueE>(&e.v);
  if (v == nullptr) return "a value";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NullV>) return "null";
        else if constexpr (std::is_same_v<T, BoolV>) return "a boolean";
        else if constexpr (std::is_same_v<T, IntV>) return "an integer";
        else if constexpr (std::is_same_v<T, FloatV>) return "a float";
        else if constexpr (std::is_same_v<T, StringV>) return "a string";
        else return "a list";
      },
      v->value);
}

std::string expr_given(const AnalyzedExpr& e) {
  if (const std::string* p = bound_parameter(e)) return "the parameter $" + *p + " (" + value_kind_text(e) + ")";
  return expr_shown(e);
}

// The pointer refers into e and is valid only while that expression lives unchanged, so it must
// not be kept from a temporary.
const std::string* bare_var(const AnalyzedExpr& e) {
  const auto* v = std::get_if<VarE>(&e.v);
  return v ? &v->name : nullptr;
}

}  // namespace dalq::lower
