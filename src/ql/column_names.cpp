/*
 * Rebuilds query text from an expression to serve as the name of a result column.
 * return_item_column_name decides: when the syntax holds parentheses, a quantifier, a map
 * projection or reduce(), it prints the parse tree, and failing that it tries two narrow shapes
 * with help from the analysed tree. Printing is a mutual recursion between expression nodes and
 * atoms, in which a part without text yields nullopt and that empties the whole name, so a partial
 * name never comes out. The functions keep no state between calls, and the walks over the parse
 * tree re-enter the stack guard at each nested expression.
 */
#include "ql/column_names.h"

#include <charconv>
#include <cmath>

#include "ql/parser/stack_guard.h"

namespace dalq {

namespace {

// A NUL is written as its escape, as the query wrote it: a column name
// holding a NUL could not be named in SQL.
std::string quote_string(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\0') {
      out += "\\u0000";
      continue;
    }
    // The extra quote goes in first and the character itself follows, so it's becomes 'it''s'.
    // Other characters, backslashes included, pass through unchanged.
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

// Shortest text that reads back as the same number, without exponent and
// without a fraction for whole values (1.0 gives "1").
std::string float_text(double d) {
  // NaN and the infinities are settled before to_chars, which would give its own spelling for NaN.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation spells an exponent out as zeros: 1e300 takes 301 characters and the smallest
  // positive double 326. The buffer has to cover such lengths because r.ec is not looked at below.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Writes the integer in the radix it was written in, with the sign in front of the prefix: -255 in
// Hex gives "-0xFF", and 8 in Oct gives "0o10".
std::string integer_text(int64_t v, Radix radix) {
  char buf[80];
  uint64_t u = static_cast<uint64_t>(v);
  bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, which wraps by definition. Negating v itself
  // would overflow for the smallest int64_t, whose magnitude 9223372036854775808 fits only in the
  // unsigned type.
  if (neg) u = 0 - u;
  std::string digits;
  switch (radix) {
    case Radix::Hex: {
      auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
      digits.assign(buf, r.ptr);
      // Upper-casing comes before the prefix is added, so the x of "0x" stays lower case. The cast
      // to unsigned char is needed because toupper is undefined for negative values other than
      // EOF.
      for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      digits = "0x" + digits;
      break;
    }
    case Radix::Oct: {
      auto r = std::to_chars(buf, buf + sizeof buf, u, 8);
      digits = "0o" + std::string(buf, r.ptr);
      break;
    }
    default: {
      auto r = std::to_chars(buf, buf + sizeof buf, u, 10);
      digits.assign(buf, r.ptr);
      break;
    }
  }
  return neg ? "-" + digits : digits;
}

// Prints one atom, calling expr_column_name for the expressions inside it. A nullopt from any of
// them is returned at once, so a list with one unprintable item has no name at all.
std::optional<std::string> atom_column_name(const ParsedAtom& a) {
  // The case numbers are positions in the atom variant. Reordering or inserting alternatives there
  // means renumbering here and in atom_contains: a std::get with the wrong type throws, while case
  // 5, which reads nothing from the atom, would silently print the wrong text.
  switch (a.value.index()) {
    case 0: {
      const Literal& l = std::get<AtomLiteral>(a.value).value;
      switch (l.kind) {
        case LiteralKind::Null:
          return std::string("null");
        case LiteralKind::Bool:
          return std::string(l.boolean ? "true" : "false");
        case LiteralKind::String:
          return quote_string(l.text);
        case LiteralKind::Integer:
          return integer_text(l.integer, l.radix);
        case LiteralKind::Real:
          return float_text(l.real);
      }
      // Reached only for a kind outside the five above; without it control would run on into the
      // list case.
      return std::nullopt;
    }
    case 1: {
      std::string out = "[";
      const auto& items = std::get<AtomListLiteral>(a.value).items;
      for (size_t i = 0; i < items.size(); ++i) {
        auto t = expr_column_name(items[i]);
        if (!t) return std::nullopt;
        if (i) out += ", ";
        out += *t;
      }
      return out + "]";
    }
    case 2: {
      std::string out = "{";
      const auto& entries = std::get<AtomMapLiteral>(a.value).entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        auto t = expr_column_name(entries[i].value);
        if (!t) return std::nullopt;
        if (i) out += ", ";
        // Keys are written as they stand, without quotes, and entries keep their order, giving
        // text such as {a: 1, b: 'x'}.
        out += entries[i].key.text + ": " + *t;
      }
      return out + "}";
    }
    case 3:
      return "$" + std::get<AtomParameter>(a.value).name;
    case 5:
      return std::string("count(*)");
    case 10: {
      auto t = expr_column_name(*std::get<AtomParenthesized>(a.value).expr);
      // The parentheses are printed here and nowhere else in this walk, so nested ones such as
      // ((x)) each come out once per level.
      if (!t) return std::nullopt;
      return "(" + *t + ")";
    }
    case 11: {
      const auto& f = std::get<ParsedFunctionInvocation>(a.value);
      std::string out = f.name.joined() + "(";
      // DISTINCT belongs inside the parenthesis, ahead of the first argument, as in count(DISTINCT
      // n).
      if (f.distinct) out += "DISTINCT ";
      for (size_t i = 0; i < f.arguments.size(); ++i) {
        auto t = expr_column_name(f.arguments[i]);
        if (!t) return std::nullopt;
        if (i) out += ", ";
        out += *t;
      }
      return out + ")";
    }
    case 8: {
      // any(x IN list WHERE p): the analysed form is a rewrite that no longer
      // says which quantifier was written.
      static constexpr const char* kNames[] = {"all", "any", "none", "single"};
      const auto& q = std::get<ParsedQuantifier>(a.value);
      auto list = expr_column_name(*q.filter.list);
      if (!list) return std::nullopt;
      // kNames is indexed by the numeric value of q.kind without a range check, so its order must
      // follow that enumeration.
      std::string out = std::string(kNames[static_cast<uint8_t>(q.kind)]) + "(" + q.filter.variable.text + " IN " + *list;
      if (q.filter.condition) {
        auto c = expr_column_name(**q.filter.condition);
        if (!c) return std::nullopt;
        out += " WHERE " + *c;
      }
      return out + ")";
    }
    case 13:
      return std::get<AtomVariable>(a.value).name.text;
    case 14: {
      const auto& m = std::get<ParsedMapProjection>(a.value);
      // The items print by kind, so a projection of n can read n {.name, .*, x, k: 1}. Only the
      // Literal kind holds an expression, and so only it can make the name fail.
      std::string out = m.variable.text + " {";
      for (size_t i = 0; i < m.items.size(); ++i) {
        const auto& item = m.items[i];
        if (i) out += ", ";
        switch (item.kind) {
          case MapProjectionItemKind::Property: out += "." + item.name.text; break;
          case MapProjectionItemKind::AllProperties: out += ".*"; break;
          case MapProjectionItemKind::Variable: out += item.name.text; break;
          case MapProjectionItemKind::Literal: {
            auto v = expr_column_name(**item.value);
            if (!v) return std::nullopt;
            out += item.name.text + ": " + *v;
            break;
          }
        }
      }
      return out + "}";
    }
    case 15: {
      const auto& r = std::get<ParsedReduce>(a.value);
      auto init = expr_column_name(*r.init);
      auto list = expr_column_name(*r.list);
      auto step = expr_column_name(*r.step);
      // All three parts are needed. With initial value 0, list [1, 2] and step s the result is
      // reduce(s = 0, x IN [1, 2] | s).
      if (!init || !list || !step) return std::nullopt;
      return "reduce(" + r.accumulator.text + " = " + *init + ", " + r.variable.text + " IN " + *list + " | " + *step +
             ")";
    }
    default:  // CASE, comprehensions, pattern predicates, EXISTS, COUNT { }
      return std::nullopt;
  }
}

// Tells whether a parenthesised atom stands in this atom or below it. Quantifiers, map projections
// and reduce() land in the default and give false, which is why return_item_column_name asks
// holds_quantifier as well.
bool atom_contains(const ParsedAtom& a) {
  switch (a.value.index()) {
    case 1:
      for (const auto& e : std::get<AtomListLiteral>(a.value).items)
        if (parse_expr_contains(e)) return true;
      return false;
    case 2:
      for (const auto& e : std::get<AtomMapLiteral>(a.value).entries)
        if (parse_expr_contains(e.value)) return true;
      return false;
    case 4: {
      const auto& c = std::get<ParsedCaseExpression>(a.value);
      // The subject and the ELSE branch are optional, so each is tested for presence before it is
      // dereferenced.
      if (c.subject && parse_expr_contains(**c.subject)) return true;
      for (const auto& alt : c.alternatives)
        if (parse_expr_contains(alt.when) || parse_expr_contains(alt.then)) return true;
      return c.else_expr && parse_expr_contains(**c.else_expr);
    }
    case 6: {
      const auto& lc = std::get<ParsedListComprehension>(a.value);
      if (parse_expr_contains(*lc.filter.list)) return true;
      if (lc.filter.condition && parse_expr_contains(**lc.filter.condition)) return true;
      return lc.projection && parse_expr_contains(**lc.projection);
    }
    case 10:
      // The hit that ends the search; what stands inside the parentheses no longer matters.
      return true;
    case 11:
      for (const auto& e : std::get<ParsedFunctionInvocation>(a.value).arguments)
        if (parse_expr_contains(e)) return true;
      return false;
    default:  // literals, parameters, count(*), variables, pattern forms, EXISTS
      return false;
  }
}

// The expression inside a parenthesised atom, if `e` is one.
const ParsedExpr* parenthesised_inner(const ParsedExpr& e) {
  // The result points into the parse tree and owns nothing, so it is valid only as long as `e` is.
  // One level is removed: for ((x)) it is the expression (x).
  const auto* ae = std::get_if<ParsedAtomExpr>(&e.node);
  if (!ae) return nullptr;
  const auto* p = std::get_if<AtomParenthesized>(&ae->atom->value);
  return p ? p->expr.get() : nullptr;
}

}  // namespace

namespace {
// The public wrappers below call these before their definitions appear. The reopened unnamed
// namespace is the same one within a translation unit, so declarations and definitions match.
std::optional<std::string> expr_column_name_here(const ParsedExpr& e);
bool parse_expr_contains_here(const ParsedExpr& e);
}  // namespace

// Both walks recurse as deep as the expression nests.
std::optional<std::string> expr_column_name(const ParsedExpr& e) {
  // The recursive calls in both walks go through these wrappers rather than the _here functions,
  // so the guard runs at every level. Calling a _here function directly from the recursion would
  // skip it.
  return with_stack_guard([&] { return expr_column_name_here(e); });
}
// True if a parenthesised expression stands in `e`; atom_contains lists the atoms that are
// searched.
bool parse_expr_contains(const ParsedExpr& e) {
  return with_stack_guard([&] { return parse_expr_contains_here(e); });
}

namespace {

// Prints one node around the texts of its operands. No parentheses are added for precedence: the
// written ones are atoms in the tree and print themselves, so (a + b) * c keeps its grouping.
std::optional<std::string> expr_column_name_here(const ParsedExpr& e) {
  switch (e.node.index()) {
    case 0: {
      const auto& x = std::get<ParsedIndexExpr>(e.node);
      auto b = expr_column_name(*x.base);
      auto i = expr_column_name(*x.index);
      if (!b || !i) return std::nullopt;
      return *b + "[" + *i + "]";
    }
    case 1: {
      const auto& x = std::get<ParsedSliceExpr>(e.node);
      auto b = expr_column_name(*x.base);
      if (!b) return std::nullopt;
      // A missing bound stays empty and is no failure: x[1..] and x[..] print just so. Only a
      // bound that is present but has no text makes the name fail.
      std::string lo, hi;
      if (x.lower) {
        auto t = expr_column_name(**x.lower);
        if (!t) return std::nullopt;
        lo = *t;
      }
      if (x.upper) {
        auto t = expr_column_name(**x.upper);
        if (!t) return std::nullopt;
        hi = *t;
      }
      return *b + "[" + lo + ".." + hi + "]";
    }
    case 2: {
      const auto& x = std::get<ParsedPropertyLookup>(e.node);
      auto b = expr_column_name(*x.base);
      if (!b) return std::nullopt;
      return *b + "." + x.key.text;
    }
    case 3: {
      const auto& x = std::get<ParsedInfixOperation>(e.node);
      auto l = expr_column_name(*x.left);
      auto r = expr_column_name(*x.right);
      if (!l || !r) return std::nullopt;
      // No spaces are added around the operator, so any spacing comes from the table entry. The
      // table is indexed by the operator's numeric value and must keep the same order.
      return *l + kInfixOperatorTexts[static_cast<uint8_t>(x.op)] + *r;
    }
    case 4: {
      const auto& x = std::get<ParsedPrefixOperation>(e.node);
      auto o = expr_column_name(*x.operand);
      if (!o) return std::nullopt;
      return kPrefixOperatorTexts[static_cast<uint8_t>(x.op)] + *o;
    }
    case 5: {
      const auto& x = std::get<ParsedNullTest>(e.node);
      auto o = expr_column_name(*x.operand);
      if (!o) return std::nullopt;
      return *o + (x.negated ? " IS NOT NULL" : " IS NULL");
    }
    case 6: {
      const auto& x = std::get<ParsedLabelTest>(e.node);
      auto o = expr_column_name(*x.operand);
      if (!o) return std::nullopt;
      std::string out = *o;
      // Each label brings its own colon, so n with labels A and B gives n:A:B.
      for (const auto& l : x.labels) out += ":" + l.text;
      return out;
    }
    default:
      return atom_column_name(*std::get<ParsedAtomExpr>(e.node).atom);
  }
}

// Has the same node numbering as expr_column_name_here, and the two must change together. It stops
// at the first hit, and an operand without text is no obstacle here.
bool parse_expr_contains_here(const ParsedExpr& e) {
  switch (e.node.index()) {
    case 0: {
      const auto& x = std::get<ParsedIndexExpr>(e.node);
      return parse_expr_contains(*x.base) || parse_expr_contains(*x.index);
    }
    case 1: {
      const auto& x = std::get<ParsedSliceExpr>(e.node);
      return parse_expr_contains(*x.base) || (x.lower && parse_expr_contains(**x.lower)) ||
             (x.upper && parse_expr_contains(**x.upper));
    }
    case 2:
      return parse_expr_contains(*std::get<ParsedPropertyLookup>(e.node).base);
    case 3: {
      const auto& x = std::get<ParsedInfixOperation>(e.node);
      return parse_expr_contains(*x.left) || parse_expr_contains(*x.right);
    }
    case 4:
      return parse_expr_contains(*std::get<ParsedPrefixOperation>(e.node).operand);
    case 5:
      return parse_expr_contains(*std::get<ParsedNullTest>(e.node).operand);
    case 6:
      return parse_expr_contains(*std::get<ParsedLabelTest>(e.node).operand);
    default:
      return atom_contains(*std::get<ParsedAtomExpr>(e.node).atom);
  }
}

}  // namespace

// Prints the few analysed forms that have a plain text: scalar constants, variables, parameters
// and list accesses made of these, such as names[0] or $p[1]. Anything else gives nullopt.
std::optional<std::string> simple_expr_text(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    switch (v->value.index()) {
      case 0:
        return std::string("null");
      case 1:
        return std::string(std::get<BoolV>(v->value).value ? "true" : "false");
      case 2:
        // Always decimal, unlike integer_text, which follows the radix of a parsed literal.
        return std::to_string(std::get<IntV>(v->value).value);
      case 3:
        return float_text(std::get<FloatV>(v->value).value);
      case 4:
        return quote_string(std::get<StringV>(v->value).value);
      default:
        return std::nullopt;
    }
  }
  if (const auto* v = std::get_if<VarE>(&e.v)) return v->name;
  if (const auto* p = std::get_if<ParameterE>(&e.v)) return "$" + p->name;
  if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
    if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g->op.op)) {
      auto b = simple_expr_text(*la->list);
      auto i = simple_expr_text(*la->index);
      if (!b || !i) return std::nullopt;
      return *b + "[" + *i + "]";
    }
  }
  return std::nullopt;
}

namespace {

// Whether an atom `pred` holds stands in the expression outside CASE and
// comprehensions.
bool holds_atom(const ParsedExpr& e, bool (*pred)(const ParsedAtom&)) {
  // The predicate is a plain function pointer, so callers can pass only lambdas that capture
  // nothing. The guard wraps the whole body, so each recursive call passes through it.
  return with_stack_guard([&]() -> bool {
    switch (e.node.index()) {
      case 0: {
        const auto& x = std::get<ParsedIndexExpr>(e.node);
        return holds_atom(*x.base, pred) || holds_atom(*x.index, pred);
      }
      case 1: return holds_atom(*std::get<ParsedSliceExpr>(e.node).base, pred);
      case 2: return holds_atom(*std::get<ParsedPropertyLookup>(e.node).base, pred);
      case 3: {
        const auto& x = std::get<ParsedInfixOperation>(e.node);
        return holds_atom(*x.left, pred) || holds_atom(*x.right, pred);
      }
      case 4: return holds_atom(*std::get<ParsedPrefixOperation>(e.node).operand, pred);
      case 5: return holds_atom(*std::get<ParsedNullTest>(e.node).operand, pred);
      case 6: return holds_atom(*std::get<ParsedLabelTest>(e.node).operand, pred);
      default: break;
    }
    const ParsedAtom& a = *std::get<ParsedAtomExpr>(e.node).atom;
    // The atom is tested before its contents, so an outer match ends the walk. For size([any(x IN
    // xs WHERE x)]) with the quantifier test, it goes from the call to its argument, then to the
    // list item, which matches.
    if (pred(a)) return true;
    if (const auto* p = std::get_if<AtomParenthesized>(&a.value)) return holds_atom(*p->expr, pred);
    if (const auto* f = std::get_if<ParsedFunctionInvocation>(&a.value))
      for (const auto& x : f->arguments)
        if (holds_atom(x, pred)) return true;
    if (const auto* l = std::get_if<AtomListLiteral>(&a.value))
      for (const auto& x : l->items)
        if (holds_atom(x, pred)) return true;
    return false;
  });
}

// Whether a quantifier (any, all, none, single), a map projection or reduce()
// stands in the expression: their rewrites have no display text of their own.
bool holds_quantifier(const ParsedExpr& e) {
  return holds_atom(e, [](const ParsedAtom& a) {
    return std::holds_alternative<ParsedQuantifier>(a.value) || std::holds_alternative<ParsedMapProjection>(a.value) ||
           std::holds_alternative<ParsedReduce>(a.value);
  });
}

}  // namespace

// Looks for COUNT { } with the same walk as holds_quantifier. The atom count(*) is a different
// alternative and does not match.
bool holds_count_subquery(const ParsedExpr& e) {
  return holds_atom(e, [](const ParsedAtom& a) { return std::holds_alternative<ParsedCountSubquery>(a.value); });
}

// The order of attempts matters: text from the syntax first, then the two shapes that need the
// analysed form. An expression with none of the constructs, such as n.name, ends in nullopt, which
// tells the caller that no name is offered here.
std::optional<std::string> return_item_column_name(const ParsedExpr& syntax,
                                                   const AnalyzedExpr& analysed) {
  // For (n).name the parenthesis is found and the printed syntax, "(n).name", is the answer. If
  // printing fails, control goes on to the shapes below instead of giving up.
  if (parse_expr_contains(syntax) || holds_quantifier(syntax)) {
    if (auto n = expr_column_name(syntax)) return n;
  }
  // (base).key
  if (const auto* pl = std::get_if<ParsedPropertyLookup>(&syntax.node)) {
    const auto* g = std::get_if<GeneralOpE>(&analysed.v);
    const auto* pa = g ? std::get_if<GeneralOp::PropertyAccess>(&g->op.op) : nullptr;
    // A parenthesised base already made parse_expr_contains true, so this point is reached with
    // one only after expr_column_name found no text. Both trees must agree on a property access
    // before the analysed base is used.
    if (pa && parenthesised_inner(*pl->base)) {
      // simple_expr_text puts no parentheses around its result, so they are added here; the key
      // comes from the syntax as written.
      if (auto t = simple_expr_text(*pa->base)) return "(" + *t + ")." + pl->key.text;
    }
  }
  // (n:Label)
  if (const ParsedExpr* inner = parenthesised_inner(syntax)) {
    if (std::holds_alternative<ParsedLabelTest>(inner->node)) {
      const auto* g = std::get_if<GeneralOpE>(&analysed.v);
      const auto* al = g ? std::get_if<GeneralOp::AddLabels>(&g->op.op) : nullptr;
      // Only a label test directly on a variable gets a name here; any other operand leaves var
      // null and falls through to nullopt.
      const auto* var = al ? std::get_if<VarE>(&al->expr->v) : nullptr;
      if (var) {
        std::string out = "(" + var->name;
        for (const auto& l : al->labels) out += ":" + l;
        return out + ")";
      }
    }
  }
  return std::nullopt;
}

}  // namespace dalq
