/*
 * Renders analyzed expressions, clauses and path patterns as nested text that spells out type and
 * field names, with None and Some(...) marking optional parts. Each of the three tree entry points
 * starts an empty W, and the helpers only append to it while they recurse, so the order of calls
 * is the order of the text. expr, pattern and clause call one another, because expressions can
 * hold patterns and whole subqueries, and both of those hold expressions again.
 * property_value_text stands apart: it builds its string directly, without a W.
 */
#include "core/engine/ir/debug_text.h"

#include "core/engine/ir/ir_text.h"
#include "types/temporal/temporal_text.h"

namespace dalq::ir {
namespace {

// The output buffer that one rendering shares. Fixed text is appended to s directly; names and
// other string data go through str, so that they come out quoted.
struct W {
  std::string s;
  void str(const std::string& t) { s += quoted_text(t); }
};

// Declared ahead because the recursion is mutual: pattern reaches expr through property values,
// and expr reaches pattern and clause through comprehensions and subqueries.
void expr(W& w, const AnalyzedExpr& e);
void clause(W& w, const Clause& c);
void pattern(W& w, const PathPattern& p);

// A filled box is written bare, without Some(...), since the box itself is not an optional; an
// empty one still gives None instead of being dereferenced.
void box(W& w, const ExprBox& b) {
  if (b.get()) expr(w, *b);
  else w.s += "None";
}
// Two layers can be empty here. An absent optional gives None, while a present optional around an
// empty box gives Some(None), so the text keeps the two states apart.
void opt_box(W& w, const OptExprBox& b) {
  if (!b) {
    w.s += "None";
    return;
  }
  w.s += "Some(";
  box(w, *b);
  w.s += ')';
}
// The same wording as opt_box, for optionals that store the expression by value, so the reader of
// the text does not see how a field is stored.
void opt_expr(W& w, const std::optional<AnalyzedExpr>& e) {
  if (!e) {
    w.s += "None";
    return;
  }
  w.s += "Some(";
  expr(w, *e);
  w.s += ')';
}
// The callback writes one element into the same W, which callers capture by reference; this
// function adds only the brackets and separators. No elements give [], and two give [a, b].
template <class T, class F>
void list(W& w, const std::vector<T>& xs, F one) {
  w.s += '[';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) w.s += ", ";
    one(xs[i]);
  }
  w.s += ']';
}
void exprs(W& w, const std::vector<AnalyzedExpr>& xs) {
  list(w, xs, [&](const AnalyzedExpr& e) { expr(w, e); });
}
void strs(W& w, const std::vector<std::string>& xs) {
  list(w, xs, [&](const std::string& t) { w.str(t); });
}
void opt_str(W& w, const std::optional<std::string>& t) {
  if (!t) {
    w.s += "None";
    return;
  }
  w.s += "Some(";
  w.str(*t);
  w.s += ')';
}
// Entries keep the order in which the map stores them and are not sorted, so two maps with the
// same keys in a different order give different text. An entry looks like ("name", value).
void props(W& w, const PropertyMap& m) {
  list(w, m, [&](const PropertyEntry& pe) {
    w.s += '(';
    w.str(pe.key);
    w.s += ", ";
    box(w, pe.value);
    w.s += ')';
  });
}
// An absent map gives None and a present but empty one gives Some([]).
void opt_props(W& w, const std::optional<PropertyMap>& m) {
  if (!m) {
    w.s += "None";
    return;
  }
  w.s += "Some(";
  props(w, *m);
  w.s += ')';
}
// Either end may be missing on its own: a range with only a lower bound gives Range { start:
// Some(...), end: None }.
void range(W& w, const Range& r) {
  w.s += "Range { start: ";
  opt_box(w, r.start);
  w.s += ", end: ";
  opt_box(w, r.end);
  w.s += " }";
}

// Elements are written in path order, nodes and relations in one list. An element that is not a
// NodePattern must be a RelationPattern, or std::get throws.
void pattern(W& w, const PathPattern& p) {
  w.s += "Pattern { var: ";
  opt_str(w, p.var);
  w.s += ", pattern: ";
  list(w, p.elements, [&](const PatternElement& el) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      w.s += "NodePattern { var: ";
      opt_str(w, n->var);
      w.s += ", labels: ";
      strs(w, n->labels);
      w.s += ", properties: ";
      opt_props(w, n->properties);
      w.s += " }";
    } else {
      const auto& r = std::get<RelationPattern>(el);
      w.s += "RelationPattern { direction: ";
      // Any direction other than LeftD and RightD is written as AnyD, so a further enum value
      // would need its own case here.
      w.s += r.direction == Direction::LeftD ? "LeftD" : r.direction == Direction::RightD ? "RightD" : "AnyD";
      w.s += ", var: ";
      opt_str(w, r.var);
      w.s += ", type_: ";
      strs(w, r.type_);
      w.s += ", range: ";
      // No range at all gives None, which differs from a range with both ends open: Some(Range {
      // start: None, end: None }).
      if (r.range) {
        w.s += "Some(";
        range(w, *r.range);
        w.s += ')';
      } else {
        w.s += "None";
      }
      w.s += ", properties: ";
      opt_props(w, r.properties);
      w.s += " }";
    }
  });
  w.s += " }";
}

// These three tables are indexed by the numeric value of the operator's kind: kind 2 here gives
// LessThan. Their entries must keep the order of the enums, and a new kind needs an entry at its
// own position, since the lookup does no bounds check.
const char* const kCmp[] = {"Equals", "NotEquals", "LessThan", "LessThanOrEqual",
                            "GreaterThan", "GreaterThanOrEqual", "IsNull", "IsNotNull"};
const char* const kBool[] = {"And", "Or", "Xor", "Not", "In", "StartsWith", "EndsWith", "Contains"};
// Neg comes first, so Plus is at index 1 and Pow at index 6.
const char* const kArith[] = {"Neg", "Plus", "Minus", "Mul", "Div", "Mod", "Pow"};

// Op(left) or Op(left, right).
void op_call(W& w, const char* name, const ExprBox& l, const OptExprBox& r) {
  w.s += name;
  w.s += '(';
  box(w, l);
  // One-operand operators have no right side, so IsNull over x is written IsNull(x). A present
  // right side that holds an empty box still adds its place, as ", None".
  if (r) {
    w.s += ", ";
    box(w, *r);
  }
  w.s += ')';
}

void general(W& w, const GeneralOp& g) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // For operators with two fixed operands. Unlike op_call, it writes both places whatever
        // they hold, so an empty box shows up as None.
        auto two = [&](const char* n, const ExprBox& a, const ExprBox& b) {
          w.s += n;
          w.s += '(';
          box(w, a);
          w.s += ", ";
          box(w, b);
          w.s += ')';
        };
        if constexpr (std::is_same_v<T, GeneralOp::PlusPrime>) two("PlusPrime", x.left, x.right);
        else if constexpr (std::is_same_v<T, GeneralOp::PropertyAccess>) two("PropertyAccess", x.base, x.key);
        else if constexpr (std::is_same_v<T, GeneralOp::ListAccess>) two("ListAccess", x.list, x.index);
        else if constexpr (std::is_same_v<T, GeneralOp::ListSlice>) {
          w.s += "ListSlice(";
          box(w, x.list);
          w.s += ", ";
          range(w, x.range);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, GeneralOp::Assign>) two("Assign", x.target, x.value);
        else if constexpr (std::is_same_v<T, GeneralOp::PlusAssign>) two("PlusAssign", x.target, x.value);
        else {
          // This branch takes every alternative not named above. A new one would fail to compile
          // here unless it had expr and labels members, and with them it would be written as
          // RemoveLabels.
          w.s += std::is_same_v<T, GeneralOp::AddLabels> ? "AddLabels(" : "RemoveLabels(";
          box(w, x.expr);
          w.s += ", ";
          strs(w, x.labels);
          w.s += ')';
        }
      },
      g.op);
}

// Used for both forms of CASE, so the field keeps the neutral name predicate_or_value in either.
void whens(W& w, const std::vector<When>& ws) {
  list(w, ws, [&](const When& wh) {
    w.s += "When { predicate_or_value: ";
    box(w, wh.predicate_or_value);
    w.s += ", result: ";
    box(w, wh.result);
    w.s += " }";
  });
}

// The visitor picks its branch at compile time from the alternative's type, and the outer name is
// that type's own. A sum of two literals comes out as ArithmeticE(Plus(ValueE(...), ValueE(...))),
// with the operands written by the recursive calls in box.
void expr(W& w, const AnalyzedExpr& e) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StringOpE>) {
          // The node's only rendering is a concatenation, so the operator name is fixed text and
          // needs no table, as with ListOpE below.
          w.s += "StringOpE(ConcatString(";
          box(w, x.op.left);
          w.s += ", ";
          box(w, x.op.right);
          w.s += "))";
        } else if constexpr (std::is_same_v<T, ListOpE>) {
          w.s += "ListOpE(ConcatList(";
          box(w, x.op.left);
          w.s += ", ";
          box(w, x.op.right);
          w.s += "))";
        } else if constexpr (std::is_same_v<T, ValueE>) {
          w.s += "ValueE(" + to_text(x.value) + ")";
        } else if constexpr (std::is_same_v<T, ListE>) {
          w.s += "ListE(ListV(";
          exprs(w, x.items);
          w.s += "))";
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          w.s += "ListComprehensionE(ListComprehension { iterator: Iterator { var: ";
          w.str(x.comp.iterator.var);
          w.s += ", expression: ";
          box(w, x.comp.iterator.expression);
          w.s += " }, condition: ";
          opt_box(w, x.comp.condition);
          w.s += ", transform: ";
          opt_box(w, x.comp.transform);
          w.s += " })";
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          w.s += "PatternComprehensionE(PatternComprehension { var_assign: ";
          opt_str(w, x.comp.var_assign);
          w.s += ", pattern: ";
          pattern(w, x.comp.pattern);
          w.s += ", where_: ";
          opt_box(w, x.comp.where_);
          w.s += ", expr: ";
          box(w, x.comp.expr);
          w.s += " })";
        } else if constexpr (std::is_same_v<T, CaseE>) {
          // The two CASE forms differ in that SCase has a test expression to write before its
          // branches. In both, else_ is a plain box: a missing ELSE gives None, and a present one
          // is written without Some(...).
          if (const auto* s = std::get_if<CaseExpr::SCase>(&x.expr.c)) {
            w.s += "CaseE(SCase { test: ";
            box(w, s->test);
            w.s += ", when: ";
            whens(w, s->when);
            w.s += ", else_: ";
            box(w, s->else_);
            w.s += " })";
          } else {
            const auto& g = std::get<CaseExpr::GCase>(x.expr.c);
            w.s += "CaseE(GCase { when: ";
            whens(w, g.when);
            w.s += ", else_: ";
            box(w, g.else_);
            w.s += " })";
          }
        } else if constexpr (std::is_same_v<T, AliasE>) {
          w.s += "AliasE(Alias(";
          box(w, x.expr);
          w.s += ", ";
          w.str(x.name);
          w.s += "))";
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          w.s += "ComparisonOpE(";
          op_call(w, kCmp[static_cast<std::uint8_t>(x.op.kind)], x.op.left, x.op.right);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          w.s += "BooleanOpE(";
          op_call(w, kBool[static_cast<std::uint8_t>(x.op.kind)], x.op.left, x.op.right);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          w.s += "ArithmeticE(";
          op_call(w, kArith[static_cast<std::uint8_t>(x.op.kind)], x.op.left, x.op.right);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, VarE>) {
          w.s += "VarE(";
          w.str(x.name);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          w.s += "FunctionE { name: ";
          w.str(x.name);
          w.s += ", args: ";
          exprs(w, x.args);
          w.s += x.distinct ? ", distinct: true }" : ", distinct: false }";
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          w.s += "GeneralOpE(";
          general(w, x.op);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, ParameterE>) {
          w.s += "ParameterE(";
          w.str(x.name);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, ErrorE>) {
          // Only TypcheckError has a message to write; any other error is written as
          // DivisionByZero.
          if (const auto* t = std::get_if<ExprError::TypcheckError>(&x.error.e)) {
            w.s += "ErrorE(TypcheckError(";
            w.str(t->message);
            w.s += "))";
          } else {
            w.s += "ErrorE(DivisionByZero)";
          }
        } else if constexpr (std::is_same_v<T, MapE>) {
          w.s += "MapE(";
          props(w, x.entries);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, PatternPredicateE>) {
          w.s += "PatternPredicateE(PatternPredicate { pattern: ";
          pattern(w, x.pred.pattern);
          w.s += " })";
        } else {
          // The last branch is for the existential subquery, with either patterns and a condition
          // or a list of clauses. A new expression type must get its own branch above, since
          // anything unmatched ends up here.
          if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&x.sub.q)) {
            w.s += "ExistentialSubqueryE(ExistentialPatternWhere { pattern: ";
            list(w, pw->patterns, [&](const PathPattern& p) { pattern(w, p); });
            w.s += ", where_: ";
            opt_box(w, pw->where_);
            w.s += " })";
          } else {
            const auto& rq = std::get<ExistentialSubquery::RegularQuery>(x.sub.q);
            w.s += "ExistentialSubqueryE(RegularQuery(";
            // Clauses can hold expressions with further subqueries, so the depth of the recursion
            // follows the nesting of the query.
            list(w, rq.clauses, [&](const Clause& c) { clause(w, c); });
            w.s += "))";
          }
        }
      },
      e.v);
}

// Shared by the plain, optional and mandatory forms; the latter two wrap this text in a match_
// field instead of repeating its fields.
void match(W& w, const Clause::Match& m) {
  w.s += "Match { pattern: ";
  list(w, m.pattern, [&](const PathPattern& p) { pattern(w, p); });
  w.s += ", where_: ";
  opt_expr(w, m.where_);
  w.s += " }";
}

void order_by(W& w, const std::vector<SortItem>& items) {
  list(w, items, [&](const SortItem& it) {
    w.s += "OrderBy { expr: ";
    expr(w, it.expr);
    // Everything but Descending is written as Asc.
    w.s += it.order == Clause::SortOrder::Descending ? ", order: Desc }" : ", order: Asc }";
  });
}

// Works like expr: the alternative's type picks the branch, and fields are written in a fixed
// order under their names. Nested clauses, in Foreach and CallSubquery, come back through this
// function.
void clause(W& w, const Clause& c) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Clause::Match>) match(w, x);
        else if constexpr (std::is_same_v<T, Clause::OptionalMatch>) {
          w.s += "OptionalMatch { match_: ";
          match(w, x.match_);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::MandatoryMatch>) {
          w.s += "MandatoryMatch { match_: ";
          match(w, x.match_);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::Create>) {
          w.s += "Create(";
          list(w, x.patterns, [&](const PathPattern& p) { pattern(w, p); });
          w.s += ')';
        } else if constexpr (std::is_same_v<T, Clause::Merge>) {
          w.s += "Merge { pattern: ";
          pattern(w, x.pattern);
          w.s += ", on_create_set: ";
          exprs(w, x.on_create_set);
          w.s += ", on_match_set: ";
          exprs(w, x.on_match_set);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::Set>) {
          w.s += "Set(";
          exprs(w, x.items);
          w.s += ')';
        } else if constexpr (std::is_same_v<T, Clause::With> || std::is_same_v<T, Clause::Return>) {
          w.s += std::is_same_v<T, Clause::With> ? "With { exprs: " : "Return { exprs: ";
          exprs(w, x.exprs);
          w.s += x.distinct ? ", distinct: true" : ", distinct: false";
          // WITH and RETURN share this branch, but only WITH has a condition. The test has to be
          // if constexpr, so that the access to where_ is discarded for Return rather than
          // compiled.
          if constexpr (std::is_same_v<T, Clause::With>) {
            w.s += ", where_: ";
            opt_expr(w, x.where_);
          }
          w.s += ", order_by: ";
          order_by(w, x.order_by);
          w.s += ", skip: ";
          opt_expr(w, x.skip);
          w.s += ", limit: ";
          opt_expr(w, x.limit);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
          w.s += "Unwind { expr: ";
          expr(w, x.expr);
          w.s += ", as_var: ";
          w.str(x.as_var);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::FulltextQueryNodes>) {
          w.s += "FulltextQueryNodes { index_name: ";
          expr(w, x.index_name);
          w.s += ", query: ";
          expr(w, x.query);
          w.s += ", node_var: ";
          w.str(x.node_var);
          w.s += ", score_var: ";
          w.str(x.score_var);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::VectorQueryNodes>) {
          w.s += "VectorQueryNodes { index_name: ";
          expr(w, x.index_name);
          w.s += ", k: ";
          expr(w, x.k);
          w.s += ", query: ";
          expr(w, x.query);
          w.s += ", node_var: ";
          w.str(x.node_var);
          w.s += ", score_var: ";
          w.str(x.score_var);
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::Foreach>) {
          w.s += "Foreach { var: ";
          w.str(x.var);
          w.s += ", list: ";
          expr(w, x.list);
          w.s += ", body: ";
          list(w, x.body.clauses, [&](const Clause& b) { clause(w, b); });
          w.s += " }";
        } else if constexpr (std::is_same_v<T, Clause::CallSubquery>) {
          w.s += "CallSubquery { branches: ";
          // A list of lists: each branch keeps its own brackets, so two branches of one clause
          // each give [[...], [...]].
          list(w, x.branches, [&](const Clause::Body& b) { list(w, b.clauses, [&](const Clause& i) { clause(w, i); }); });
          w.s += ", imports: ";
          list(w, x.imports, [&](const std::string& n) { w.str(n); });
          w.s += ", returns: ";
          list(w, x.returns, [&](const std::string& n) { w.str(n); });
          w.s += " }";
        } else {
          // Takes whatever is left: Delete, and otherwise DetachDelete. A new clause type with an
          // exprs member would compile here and be written under the wrong name, so give it a
          // branch of its own.
          w.s += std::is_same_v<T, Clause::Delete> ? "Delete(" : "DetachDelete(";
          exprs(w, x.exprs);
          w.s += ')';
        }
      },
      c.v);
}

}  // namespace

std::string analyzed_expr_text(const AnalyzedExpr& e) {
  W w;
  expr(w, e);
  // The move is needed because s is a member of a local, which a plain return would copy. W is not
  // used afterwards.
  return std::move(w.s);
}

std::string clause_text(const Clause& c) {
  W w;
  clause(w, c);
  return std::move(w.s);
}

std::string path_pattern_text(const PathPattern& p) {
  W w;
  pattern(w, p);
  return std::move(w.s);
}

std::string property_value_text(const PropertyValue& v) {
  // The lambda states its return type because some branches yield a string literal and others a
  // std::string, and std::visit needs one type for all alternatives. Temporal values are written
  // as their formatted text in quotes. Points, geometries, geographies, lists and vectors give
  // only a fixed placeholder, so different values of these types have equal text and it cannot be
  // used to compare them. The last branch is for byte strings and gives just the size: three bytes
  // become Bytes(3 bytes).
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "Null";
        else if constexpr (std::is_same_v<T, bool>) return x ? "Bool(true)" : "Bool(false)";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "Integer(" + std::to_string(x) + ")";
        else if constexpr (std::is_same_v<T, double>) return "Float(" + float_text(x) + ")";
        else if constexpr (std::is_same_v<T, std::string>) return "String(" + quoted_text(x) + ")";
        else if constexpr (std::is_same_v<T, DateValue>) return "Date(" + quoted_text(format_date(x)) + ")";
        else if constexpr (std::is_same_v<T, LocalTimeValue>)
          return "LocalTime(" + quoted_text(format_local_time(x)) + ")";
        else if constexpr (std::is_same_v<T, ZonedTimeValue>)
          return "ZonedTime(" + quoted_text(format_zoned_time(x)) + ")";
        else if constexpr (std::is_same_v<T, LocalDateTimeValue>)
          return "LocalDateTime(" + quoted_text(format_local_datetime(x)) + ")";
        else if constexpr (std::is_same_v<T, ZonedDateTimeValue>)
          return "ZonedDateTime(" + quoted_text(format_zoned_datetime(x)) + ")";
        else if constexpr (std::is_same_v<T, DurationValue>)
          return "Duration(" + quoted_text(format_duration(x)) + ")";
        else if constexpr (std::is_same_v<T, PointValue>) return "Point(..)";
        else if constexpr (std::is_same_v<T, GeometryValue>) return "Geometry(..)";
        else if constexpr (std::is_same_v<T, GeographyValue>) return "Geography(..)";
        else if constexpr (std::is_same_v<T, PropertyList>) return "List(..)";
        else if constexpr (std::is_same_v<T, VectorValue>) return "Vector(..)";
        else return "Bytes(" + std::to_string(x.bytes.size()) + " bytes)";
      },
      v.v);
}

}  // namespace dalq::ir
