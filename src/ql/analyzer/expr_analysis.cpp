// Expression analysis: scopes, operand type checks, constant folding (far
// enough to find constant division by zero and overflow), and the rewrites of
// comparison chains and list predicates into the forms lowering expects.
#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ql/analyzer/analyzer.h"
#include "ql/parser/stack_guard.h"
#include "types/regex.h"

namespace dalq {

// ---- context operations ---------------------------------------------------

void AnalyzerContext::declare(const std::string& name, std::optional<TokenSpan> at,
                              InferredType type) {
  // The first declaration wins. A second one raises the error and leaves the entry alone, so later
  // uses still see the first type and the list of recorded uses is not lost.
  if (scope.count(name)) {
    AnalysisError e;
    e.kind = AnalysisErrorKind::IllegallyShadowing;
    e.name = name;
    e.span = at;
    raise(std::move(e));
    return;
  }
  // The list of uses starts empty and is filled by resolve.
  scope.emplace(name, VariableInfo{std::move(type), at, {}});
}

// Looks a name up and records the use. An unknown name raises one error and comes back as dynamic,
// a type the operand checks accept, so x + 1 with x undeclared does not add a type mismatch on
// top.
InferredType AnalyzerContext::resolve(const std::string& name, std::optional<TokenSpan> at) {
  auto it = scope.find(name);
  if (it == scope.end()) {
    AnalysisError e;
    e.kind = AnalysisErrorKind::NoSuchVariable;
    e.name = name;
    e.span = at;
    raise(std::move(e));
    return inferred::Dyn{};
  }
  // The position is stored even when it is absent, so the number of entries equals the number of
  // successful lookups.
  it->second.uses.push_back(at);
  return it->second.type;
}

// Builds a type error from the accepted types, the type met and the position of the operand at
// fault. Callers carry on after it and choose a result type themselves.
void AnalyzerContext::mismatch(std::vector<InferredType> expected, InferredType found,
                               std::optional<TokenSpan> at) {
  AnalysisError e;
  e.kind = AnalysisErrorKind::TypeMismatch;
  e.expected = std::move(expected);
  e.found = std::move(found);
  e.span = at;
  raise(std::move(e));
}

namespace {

// ---- type helpers ---------------------------------------------------------

enum class K : uint8_t { Int, Real, Str, Bool, Null, Dyn, Other };

// Reduces a type to the few kinds that the operator checks distinguish. Anything that is neither
// dynamic nor atomic, such as a list, a map or a path, falls under Other.
K kind_of(const InferredType& t) {
  if (std::holds_alternative<inferred::Dyn>(t.v)) return K::Dyn;
  const auto* a = std::get_if<inferred::Atomic>(&t.v);
  if (!a) return K::Other;
  // The numbers are positions in the literal variant and must follow its order; the last case
  // takes null.
  switch (a->lit.index()) {
    case 0:
      return K::Int;
    case 1:
      return K::Real;
    case 2:
      return K::Str;
    case 3:
      return K::Bool;
    default:
      return K::Null;
  }
}

// These builders make a type with or without a known value. An empty value means that the kind is
// certain but the constant is not, which is what stops folding further up.
InferredType t_int(std::optional<int64_t> v = std::nullopt) {
  return inferred::Atomic{inferred::Integer{v}};
}
InferredType t_real(std::optional<double> v = std::nullopt) {
  return inferred::Atomic{inferred::Real{v}};
}
// Carries no text, since the folding here covers only numbers. A string literal gets its text in
// convert_expression instead.
InferredType t_str() { return inferred::Atomic{inferred::String{}}; }
InferredType t_bool(std::optional<bool> v = std::nullopt) {
  return inferred::Atomic{inferred::Bool{v}};
}
InferredType t_null() { return inferred::Atomic{inferred::Null{}}; }
InferredType t_dyn() { return inferred::Dyn{}; }

// Empty both for a type that is not an integer and for an integer whose value is unknown. Callers
// that need to tell these apart check kind_of first.
std::optional<int64_t> int_value(const InferredType& t) {
  if (auto* a = std::get_if<inferred::Atomic>(&t.v))
    if (auto* i = std::get_if<inferred::Integer>(&a->lit)) return i->value;
  return std::nullopt;
}
std::optional<double> real_value(const InferredType& t) {
  if (auto* a = std::get_if<inferred::Atomic>(&t.v))
    if (auto* r = std::get_if<inferred::Real>(&a->lit)) return r->value;
  return std::nullopt;
}

// The type with its value forgotten (used in the expected lists of notes).
InferredType strip(const InferredType& t) {
  // Without this step a note for 1 + 'a' would name the constant 1 as the expected type instead of
  // integers in general. Kinds without a simple value are returned unchanged.
  switch (kind_of(t)) {
    case K::Int:
      return t_int();
    case K::Real:
      return t_real();
    case K::Str:
      return t_str();
    case K::Bool:
      return t_bool();
    default:
      return t;
  }
}

std::vector<InferredType> numeric_kinds() { return {t_int(), t_real()}; }

// The three overloads take their operands by value and move them into boxes. A caller that still
// needs an operand passes it as an lvalue and pays for a copy; the others move.
AnalyzedExpr binary(ComparisonOpKind k, AnalyzedExpr l, AnalyzedExpr r) {
  return ComparisonOpE{ComparisonOp{k, ExprBox(std::move(l)), ExprBox(std::move(r))}};
}
AnalyzedExpr binary(BooleanOpKind k, AnalyzedExpr l, AnalyzedExpr r) {
  return BooleanOpE{BooleanOp{k, ExprBox(std::move(l)), ExprBox(std::move(r))}};
}
AnalyzedExpr binary(ArithmeticOpKind k, AnalyzedExpr l, AnalyzedExpr r) {
  return ArithmeticE{ArithmeticOp{k, ExprBox(std::move(l)), ExprBox(std::move(r))}};
}

bool is_comparison(InfixOperator op) {
  // Relies on the underlying numbers of InfixOperator: the comparisons have to occupy 3 to 8
  // without a gap. Reordering that enum would break the detection of chains without a compile
  // error.
  auto c = static_cast<uint8_t>(op);
  return c >= 3 && c <= 8;
}

ComparisonOpKind comparison_kind(InfixOperator op) {
  switch (op) {
    case InfixOperator::Equal:
      return ComparisonOpKind::Equals;
    case InfixOperator::NotEqual:
      return ComparisonOpKind::NotEquals;
    case InfixOperator::Less:
      return ComparisonOpKind::LessThan;
    case InfixOperator::Greater:
      return ComparisonOpKind::GreaterThan;
    case InfixOperator::LessEqual:
      return ComparisonOpKind::LessThanOrEqual;
    // Stands for GreaterEqual. Callers pass only operators they have already found to be
    // comparisons, so nothing else arrives here.
    default:
      return ComparisonOpKind::GreaterThanOrEqual;
  }
}

// ---- operator checks --------------------------------------------------------

void check_bool_operand(AnalyzerContext& c, const TypedExpr& e) {
  // Dynamic operands pass because their type is known only at run time. A literal null has its own
  // kind and is reported, like a number or a string.
  K k = kind_of(e.type);
  if (k != K::Bool && k != K::Dyn) c.mismatch({t_bool()}, e.type, e.span);
}

void check_comparison(AnalyzerContext& c, InfixOperator op, const TypedExpr& l,
                      const TypedExpr& r) {
  K lk = kind_of(l.type), rk = kind_of(r.type);
  if (op == InfixOperator::Equal || op == InfixOperator::NotEqual) {
    // Equality against null or a dynamic value is accepted whatever the other side is, so this
    // must precede the comparison of kinds.
    if (lk == K::Dyn || rk == K::Dyn || lk == K::Null || rk == K::Null) return;
    if (lk == rk && lk != K::Other) return;
    // Integer and float are different kinds here too, so 1 = 1.0 is reported, with an integer
    // expected and the position of the right operand.
    c.mismatch({strip(l.type)}, r.type, r.span);
    return;
  }
  // <, >, <=, >=: no numeric widening.
  if (lk == K::Dyn) return;
  // The left operand is judged first, and a bad one ends the check, so true < 'a' yields a single
  // error. An accepted left operand then fixes what the right one must be.
  if (lk != K::Int && lk != K::Real && lk != K::Str) {
    c.mismatch({t_int(), t_real(), t_str()}, l.type, l.span);
    return;
  }
  // The left kind is one of the three orderable ones at this point, so equal kinds need no further
  // test. For 1 < 2.5 the kinds differ and the right side is reported as not being an integer.
  if (rk == K::Dyn || rk == lk) return;
  c.mismatch({strip(l.type)}, r.type, r.span);
}

void check_string_operands(AnalyzerContext& c, const TypedExpr& l, const TypedExpr& r) {
  // Both operands are checked independently, so 1 CONTAINS 2 gives two errors, each at its own
  // operand.
  for (const TypedExpr* e : {&l, &r}) {
    K k = kind_of(e->type);
    if (k != K::Str && k != K::Dyn) c.mismatch({t_str()}, e->type, e->span);
  }
}

// A pattern written in the statement is compiled once here, so that one
// that cannot compile fails before anything runs, pointed at where it is
// written; a pattern that is computed or bound is checked where it is used.
void check_regex_literal(AnalyzerContext& c, const TypedExpr& pattern) {
  // Looks at the analysed expression and not at the parsed one, so a pattern in parentheses is
  // found as well. Anything that is not a string constant leaves here unchecked.
  const auto* v = std::get_if<ValueE>(&pattern.expr.v);
  const auto* s = v ? std::get_if<StringV>(&v->value) : nullptr;
  if (s == nullptr) return;
  auto compiled = CompiledRegex::compile(s->value);
  // Only the outcome of the compilation matters; the compiled pattern is dropped at the end of
  // this function.
  if (compiled.ok()) return;
  AnalysisError e;
  e.kind = AnalysisErrorKind::InvalidRegularExpression;
  e.name = regex_syntax_text(compiled.error());
  e.span = pattern.span;
  c.raise(std::move(e));
}

// The builtins return true on overflow and store the wrapped result in out, so out may be used
// only when they return false. Testing after a plain signed operation would be too late, as signed
// overflow is undefined in C++.
bool add_overflows(int64_t a, int64_t b, int64_t* out) { return __builtin_add_overflow(a, b, out); }
bool sub_overflows(int64_t a, int64_t b, int64_t* out) { return __builtin_sub_overflow(a, b, out); }
bool mul_overflows(int64_t a, int64_t b, int64_t* out) { return __builtin_mul_overflow(a, b, out); }

// Folding of two known integers. `^` is not folded here: it yields a float
// at run time, so it is folded as floats by the caller.
InferredType fold_int(AnalyzerContext& c, InfixOperator op, int64_t a, int64_t b,
                      std::optional<TokenSpan> at) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t out = 0;
  // Raises the error and gives an integer of unknown value. In (1 / 0) + 1 the outer sum then has
  // nothing to fold, so the one mistake is reported once.
  auto fail = [&](AnalysisErrorKind k) {
    c.raise(k, at);
    return t_int();
  };
  switch (op) {
    case InfixOperator::Add:
      if (add_overflows(a, b, &out)) return fail(AnalysisErrorKind::IntegerNumericOverflow);
      return t_int(out);
    case InfixOperator::Subtract:
      if (sub_overflows(a, b, &out)) return fail(AnalysisErrorKind::IntegerNumericOverflow);
      return t_int(out);
    case InfixOperator::Multiply:
      if (mul_overflows(a, b, &out)) return fail(AnalysisErrorKind::IntegerNumericOverflow);
      return t_int(out);
    case InfixOperator::Divide:
      if (b == 0) return fail(AnalysisErrorKind::IntegerDivisionByZero);
      // The quotient would be 2^63, one more than int64_t can hold. The division is undefined in
      // C++ and has to be caught before it is carried out.
      if (a == kMin && b == -1) return fail(AnalysisErrorKind::IntegerNumericOverflow);
      // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
      // folds to -3 and -7 % 2 to -1.
      return t_int(a / b);
    case InfixOperator::Modulo:
      if (b == 0) return fail(AnalysisErrorKind::IntegerModuloByZero);
      // The remainder would be 0 mathematically, but C++ leaves it undefined when the matching
      // quotient does not fit, so it is rejected like the division.
      if (a == kMin && b == -1) return fail(AnalysisErrorKind::IntegerNumericOverflow);
      return t_int(a % b);
    default:
      return t_int();
  }
}

InferredType fold_real(AnalyzerContext& c, InfixOperator op, double a, double b,
                       std::optional<TokenSpan> at) {
  // Computes the constant with ordinary double arithmetic and checks the result once at the end.
  // Each failure gives a float of unknown value, which keeps an enclosing operation from folding
  // and reporting again.
  double out = 0;
  switch (op) {
    case InfixOperator::Add:
      out = a + b;
      break;
    case InfixOperator::Subtract:
      out = a - b;
      break;
    case InfixOperator::Multiply:
      out = a * b;
      break;
    case InfixOperator::Power:
      out = std::pow(a, b);
      break;
    case InfixOperator::Divide:
      // Only a constant quotient fails here; a zero divisor met at run time
      // gives NaN or an infinity.
      if (b == 0.0) {
        // The comparison with 0.0 also holds for -0.0, so both zeros are reported.
        c.raise(AnalysisErrorKind::RealDivideByZero, at);
        return t_real();
      }
      out = a / b;
      break;
    case InfixOperator::Modulo:
      if (b == 0.0) {
        c.raise(AnalysisErrorKind::RealModuloByZero, at);
        return t_real();
      }
      // std::fmod keeps the sign of the dividend, as the integer remainder does: -7.5 % 2.0 folds
      // to -1.5.
      out = std::fmod(a, b);
      break;
    default:
      return t_real();
  }
  // Catches infinities and NaN alike. 1e308 * 10.0 overflows to infinity, and a negative base with
  // a fractional exponent gives NaN; both are reported under the same kind.
  if (!std::isfinite(out)) {
    c.raise(AnalysisErrorKind::RealNumericOverflow, at);
    return t_real();
  }
  return t_real(out);
}

// Type rules and folding of + - * / % ^.
InferredType arithmetic_type(AnalyzerContext& c, InfixOperator op, const TypedExpr& l,
                             const TypedExpr& r, std::optional<TokenSpan> at) {
  // The result type follows from the two kinds: equal numeric kinds keep theirs and may fold, a
  // dynamic operand leaves it to the other side, and everything else is a mismatch with a best
  // guess as result. The guess lets the analysis of the enclosing expression continue.
  K lk = kind_of(l.type), rk = kind_of(r.type);
  bool ln = lk == K::Int || lk == K::Real;
  bool rn = rk == K::Int || rk == K::Real;
  if (ln && rk == lk) {
    if (lk == K::Int) {
      auto a = int_value(l.type), b = int_value(r.type);
      // One unknown side is enough to give up the value, so n.age / 0 with a dynamic left operand
      // raises nothing here, while 1 / 0 does.
      if (!a || !b) return t_int();
      // Integer ^ yields a float at run time: fold it the same way.
      if (op == InfixOperator::Power)
        return fold_real(c, op, static_cast<double>(*a), static_cast<double>(*b), at);
      // Both values are known at this point. With 2 ^ 3 taken care of above, yielding the float
      // 8.0, only the five operators that stay within integers get here.
      return fold_int(c, op, *a, *b, at);
    }
    auto a = real_value(l.type), b = real_value(r.type);
    if (!a || !b) return t_real();
    return fold_real(c, op, *a, *b, at);
  }
  if (lk == K::Dyn && rk == K::Dyn) return t_dyn();
  // The numeric side decides and its value is dropped: a parameter plus 1 is an integer of unknown
  // value, not the integer 1.
  if (lk == K::Dyn && rn) return strip(r.type);
  if (rk == K::Dyn && ln) return strip(l.type);
  if (ln) {
    // The left operand sets the expectation. For 1 + 2.5 the right side is reported as not being
    // an integer, and the result is still taken to be an integer.
    c.mismatch({strip(l.type)}, r.type, r.span);
    return strip(l.type);
  }
  if (lk == K::Dyn) {
    // The right side is known not to be numeric here, while the left could turn out to be either
    // kind at run time, so both numeric kinds are listed as expected.
    c.mismatch(numeric_kinds(), r.type, r.span);
    return t_dyn();
  }
  // Left operand of a non-numeric kind.
  if (rn) {
    // Only the left side is wrong, so the right one supplies the expectation: true + 1 reports the
    // left operand with an integer expected.
    c.mismatch({strip(r.type)}, l.type, l.span);
    return strip(r.type);
  }
  // With no numeric side to go by, each operand of a known kind is reported on its own, so true *
  // false gives two errors. A dynamic right operand is spared, as it might still be a number.
  c.mismatch(numeric_kinds(), l.type, l.span);
  if (rk != K::Dyn) c.mismatch(numeric_kinds(), r.type, r.span);
  return t_dyn();
}

ArithmeticOpKind arithmetic_kind(InfixOperator op) {
  switch (op) {
    case InfixOperator::Add:
      return ArithmeticOpKind::Plus;
    case InfixOperator::Subtract:
      return ArithmeticOpKind::Minus;
    case InfixOperator::Multiply:
      return ArithmeticOpKind::Mul;
    case InfixOperator::Divide:
      return ArithmeticOpKind::Div;
    case InfixOperator::Modulo:
      return ArithmeticOpKind::Mod;
    // Stands for Power. Any operator that analyze_infix does not list in a case of its own also
    // reaches this mapping, so a new one needs a case there.
    default:
      return ArithmeticOpKind::Pow;
  }
}

// a < b <= c ...: And(LessThan(a, b), LessThanOrEqual(b, c)), inner operands
// copied into both links.
AResult<TypedExpr> lower_comparison_chain(AnalyzerContext& c, const ParsedInfixOperation& top,
                                          std::optional<TokenSpan> at) {
  // Parsing nests a < b <= c as (a < b) <= c. The function collects operands and operators into
  // two flat lists, with one more operand than operators, and builds the links from those.
  std::vector<const ParsedExpr*> operands;
  std::vector<InfixOperator> ops;
  const ParsedInfixOperation* cur = &top;
  // Walk the left-nested comparisons down to the first operand.
  std::vector<const ParsedInfixOperation*> chain;
  // Goes from the last operator to the first, so chain holds <= and then < for a < b <= c. It is a
  // loop, so a long chain costs no stack depth here.
  while (true) {
    chain.push_back(cur);
    const auto* left = std::get_if<ParsedInfixOperation>(&cur->left->node);
    if (left && is_comparison(left->op)) {
      cur = left;
      continue;
    }
    break;
  }
  // The innermost operation holds the one operand that is a left side, here a. Reading the chain
  // backwards then adds b and c along with < and <=, which restores source order.
  operands.push_back(chain.back()->left.get());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    operands.push_back((*it)->right.get());
    ops.push_back((*it)->op);
  }
  std::vector<TypedExpr> typed;
  typed.reserve(operands.size());
  // Each operand is analysed once although inner ones end up in two links. Analysing per link
  // would raise their errors twice and record their variable uses twice.
  for (const ParsedExpr* o : operands) typed.push_back(DALQ_TRY(analyze_expression(c, *o)));
  std::optional<AnalyzedExpr> acc;
  for (size_t i = 0; i < ops.size(); ++i) {
    check_comparison(c, ops[i], typed[i], typed[i + 1]);
    // The operands are passed as lvalues and so copied, because typed[i + 1] is needed again as
    // the left side of the next link.
    AnalyzedExpr link = binary(comparison_kind(ops[i]), typed[i].expr, typed[i + 1].expr);
    if (!acc)
      acc = std::move(link);
    else
      acc = binary(BooleanOpKind::And, std::move(*acc), std::move(link));
  }
  // acc is filled by now: the chain holds at least the top operation, so the loop ran at least
  // once. Links are joined from the left, so three of them give And(And(first, second), third).
  return TypedExpr{t_bool(), at, std::move(*acc)};
}

AResult<TypedExpr> analyze_infix(AnalyzerContext& c, const ParsedInfixOperation& x,
                                 std::optional<TokenSpan> at) {
  if (is_comparison(x.op)) {
    // Only a comparison standing directly on the left makes a chain. In (a < b) < c the
    // parentheses arrive as an atom, so the truth value of a < b is compared with c instead.
    const auto* left = std::get_if<ParsedInfixOperation>(&x.left->node);
    if (left && is_comparison(left->op)) return lower_comparison_chain(c, x, at);
  }
  // Both sides are analysed before any check, so errors inside the right operand are found even
  // when the left one has the wrong type.
  TypedExpr l = DALQ_TRY(analyze_expression(c, *x.left));
  TypedExpr r = DALQ_TRY(analyze_expression(c, *x.right));
  switch (x.op) {
    case InfixOperator::Or:
    case InfixOperator::Xor:
    case InfixOperator::And: {
      check_bool_operand(c, l);
      check_bool_operand(c, r);
      BooleanOpKind k = x.op == InfixOperator::Or    ? BooleanOpKind::Or
                        : x.op == InfixOperator::Xor ? BooleanOpKind::Xor
                                                     : BooleanOpKind::And;
      return TypedExpr{t_bool(), at, binary(k, std::move(l.expr), std::move(r.expr))};
    }
    case InfixOperator::Equal:
    case InfixOperator::NotEqual:
    case InfixOperator::Less:
    case InfixOperator::Greater:
    case InfixOperator::LessEqual:
    case InfixOperator::GreaterEqual:
      check_comparison(c, x.op, l, r);
      return TypedExpr{t_bool(), at,
                       binary(comparison_kind(x.op), std::move(l.expr), std::move(r.expr))};
    case InfixOperator::StartsWith:
    case InfixOperator::EndsWith:
    case InfixOperator::Contains: {
      check_string_operands(c, l, r);
      BooleanOpKind k = x.op == InfixOperator::StartsWith ? BooleanOpKind::StartsWith
                        : x.op == InfixOperator::EndsWith ? BooleanOpKind::EndsWith
                                                          : BooleanOpKind::Contains;
      return TypedExpr{t_bool(), at, binary(k, std::move(l.expr), std::move(r.expr))};
    }
    case InfixOperator::In:
      // No operand types are checked for IN, so a right side that is not a list raises nothing at
      // this point.
      return TypedExpr{t_bool(), at,
                       binary(BooleanOpKind::In, std::move(l.expr), std::move(r.expr))};
    case InfixOperator::RegexMatch: {
      check_string_operands(c, l, r);
      // Has to run before r.expr is moved into the argument list below, since it inspects that
      // expression.
      check_regex_literal(c, r);
      std::vector<AnalyzedExpr> args;
      args.push_back(std::move(l.expr));
      args.push_back(std::move(r.expr));
      // There is no boolean operator for this match; it becomes a function call with the text
      // first and the pattern second.
      return TypedExpr{t_bool(), at, AnalyzedExpr(FunctionE{kRegexMatch, std::move(args), false})};
    }
    default: {
      // The folded value lives in the type alone. The expression built below keeps the operation,
      // so 1 + 2 has the type integer 3 but is still lowered as an addition.
      InferredType t = arithmetic_type(c, x.op, l, r, at);
      return TypedExpr{std::move(t), at,
                       binary(arithmetic_kind(x.op), std::move(l.expr), std::move(r.expr))};
    }
  }
}

AResult<TypedExpr> analyze_prefix(AnalyzerContext& c, const ParsedPrefixOperation& x,
                                  std::optional<TokenSpan> at) {
  TypedExpr o = DALQ_TRY(analyze_expression(c, *x.operand));
  if (x.op == PrefixOperator::Not) {
    check_bool_operand(c, o);
    return TypedExpr{t_bool(), at,
                     AnalyzedExpr(BooleanOpE{BooleanOp{BooleanOpKind::Not, ExprBox(std::move(o.expr)),
                                                       std::nullopt}})};
  }
  // NOT has returned above, so only the two signs are left and both want a number or a dynamic
  // value.
  K k = kind_of(o.type);
  if (k != K::Int && k != K::Real && k != K::Dyn) {
    c.mismatch(numeric_kinds(), o.type, o.span);
    // After the error the operand counts as dynamic, so an operator around it does not report the
    // same operand again.
    o.type = t_dyn();
    if (x.op == PrefixOperator::Plus) return o;
  } else if (x.op == PrefixOperator::Plus) {
    return o;  // unary plus is the operand itself
  }
  // Unary minus: constants are negated in place.
  InferredType t = o.type;
  // The smallest int64_t has no positive counterpart and negating it is undefined in C++. It is
  // skipped here and ends as an integer of unknown value.
  if (auto iv = int_value(o.type); iv && *iv != std::numeric_limits<int64_t>::min()) {
    t = t_int(-*iv);
  } else if (auto rv = real_value(o.type)) {
    t = t_real(-*rv);
  } else {
    t = strip(o.type);
  }
  // The type was negated above; this does the same for the expression. -5 turns into the constant
  // -5 and not into a negation of 5, which lets [1, -5] still become a typed list of constants.
  if (auto* v = std::get_if<ValueE>(&o.expr.v)) {
    if (auto* i = std::get_if<IntV>(&v->value);
        i && i->value != std::numeric_limits<int64_t>::min()) {
      return TypedExpr{std::move(t), at, make_value(IntV{-i->value})};
    }
    if (auto* f = std::get_if<FloatV>(&v->value)) {
      return TypedExpr{std::move(t), at, make_value(FloatV{-f->value})};
    }
  }
  // Reached when the operand is not a numeric constant, and for the smallest integer, whose
  // negation is left to run time.
  return TypedExpr{std::move(t), at,
                   AnalyzedExpr(ArithmeticE{ArithmeticOp{ArithmeticOpKind::Neg,
                                                         ExprBox(std::move(o.expr)), std::nullopt}})};
}

void check_index(AnalyzerContext& c, const TypedExpr& i) {
  // A constant float such as 1.0 is reported, as there is no conversion to an integer. The same
  // check serves both bounds of a slice.
  K k = kind_of(i.type);
  if (k != K::Int && k != K::Dyn) c.mismatch({t_int()}, i.type, i.span);
}
void check_list_base(AnalyzerContext& c, const TypedExpr& b) {
  // Element access itself yields a dynamic type, so the second step of x[0][1] passes this check.
  if (!std::holds_alternative<inferred::List>(b.type.v) &&
      !std::holds_alternative<inferred::Dyn>(b.type.v))
    c.mismatch({inferred::List{}}, b.type, b.span);
}

// ---- atoms ----------------------------------------------------------------

// The value of a literal.
ValueE literal_value(const Literal& l) {
  // The kind selects which field of the literal is meaningful; the others are not read. Null
  // leaves the switch and gets its value below.
  switch (l.kind) {
    case LiteralKind::Integer: return ValueE{IntV{l.integer}};
    case LiteralKind::Real: return ValueE{FloatV{l.real}};
    case LiteralKind::String: return ValueE{StringV{l.text}};
    case LiteralKind::Bool: return ValueE{BoolV{l.boolean}};
    case LiteralKind::Null: break;
  }
  return ValueE{NullV{}};
}

// The value of a literal, as an expression.
AnalyzedExpr literal_expr(const Literal& l) { return AnalyzedExpr(literal_value(l)); }

// The literal an element of a list or map literal is, if it is one.
const Literal* literal_element(const ParsedExpr& e) {
  // Sees only a literal written directly. (1) is a parenthesised atom and -1 is a prefix
  // operation, so both take the full analysis and may come back as constants from there.
  if (const auto* a = std::get_if<ParsedAtomExpr>(&e.node))
    if (const auto* l = std::get_if<AtomLiteral>(&a->atom->value)) return &l->value;
  return nullptr;
}

// An element of a list or map literal. A literal (most elements of a
// literal list of rows) is its value: analysing it finds nothing to check.
// A map (each row of such a list) is its entries: the type an expression
// carries is of no use to the list that holds it.
AResult<AnalyzedExpr> element_expr(AnalyzerContext& c, const ParsedExpr& e) {
  if (const Literal* l = literal_element(e)) return literal_expr(*l);
  if (const auto* a = std::get_if<ParsedAtomExpr>(&e.node))
    if (const auto* m = std::get_if<AtomMapLiteral>(&a->atom->value))
      return with_stack_guard([&]() -> AResult<AnalyzedExpr> {
        // A map is handled here without passing through analyze_expression, where the stack guard
        // otherwise sits. Maps nested in maps would recurse unguarded without the one around this
        // call.
        return AnalyzedExpr(MapE{DALQ_TRY(analyze_map_entries(c, m->entries))});
      });
  return std::move(DALQ_TRY(analyze_expression(c, e)).expr);
}

AResult<TypedExpr> analyze_list_literal(AnalyzerContext& c, const AtomListLiteral& l,
                                        std::optional<TokenSpan> at) {
  std::vector<AnalyzedExpr> items;
  // Together with building the literal elements in place, reserving avoids moving expressions
  // about while a long list grows.
  items.reserve(l.items.size());
  for (const auto& e : l.items) {
    if (const Literal* v = literal_element(e))
      items.emplace_back(literal_value(*v));
    else
      items.push_back(DALQ_TRY(element_expr(c, e)));
  }
  // A non-empty list of constants of one scalar kind becomes a typed constant.
  int kind = -1;
  // An empty list has no element kind to go by, so it starts as not uniform and stays a general
  // list.
  bool uniform = !items.empty();
  for (const auto& e : items) {
    const auto* v = std::get_if<ValueE>(&e.v);
    int k = v ? static_cast<int>(v->value.index()) : -1;
    // 1 to 4 are the positions of boolean, integer, float and string in the value variant; -1
    // marks an element that is not a constant. [1, 2] is uniform with kind 2, while [1, 2.5] fails
    // at its second element with 3 against 2.
    if (k < 1 || k > 4 || (kind != -1 && k != kind)) {
      uniform = false;
      break;
    }
    kind = k;
  }
  if (uniform) {
    // The loop above has proved that each item is a constant of this one kind, so the nested
    // std::get calls cannot throw.
    PrimV out;
    switch (kind) {
      case 1: {
        BoolListV b;
        for (const auto& e : items) b.values.push_back(std::get<BoolV>(std::get<ValueE>(e.v).value).value);
        out = std::move(b);
        break;
      }
      case 2: {
        IntListV b;
        for (const auto& e : items) b.values.push_back(std::get<IntV>(std::get<ValueE>(e.v).value).value);
        out = std::move(b);
        break;
      }
      case 3: {
        FloatListV b;
        for (const auto& e : items)
          b.values.push_back(std::get<FloatV>(std::get<ValueE>(e.v).value).value);
        out = std::move(b);
        break;
      }
      default: {
        StringListV b;
        for (const auto& e : items)
          b.values.push_back(std::get<StringV>(std::get<ValueE>(e.v).value).value);
        out = std::move(b);
        break;
      }
    }
    // The typed form is a single constant that holds plain values in place of one expression per
    // element. Its type says only that it is a list, as in the general form below.
    return TypedExpr{inferred::List{}, at, make_value(std::move(out))};
  }
  return TypedExpr{inferred::List{}, at, AnalyzedExpr(ListE{std::move(items)})};
}

AResult<TypedExpr> analyze_case(AnalyzerContext& c, const ParsedCaseExpression& x,
                                std::optional<TokenSpan> at) {
  std::optional<AnalyzedExpr> test;
  // The subject is analysed once, ahead of the alternatives, and is compared with nothing here:
  // the types of the WHEN parts are not checked against it.
  if (x.subject) test = DALQ_TRY(analyze_expression(c, **x.subject)).expr;
  std::vector<When> whens;
  for (const auto& alt : x.alternatives) {
    AnalyzedExpr w = DALQ_TRY(analyze_expression(c, alt.when)).expr;
    AnalyzedExpr t = DALQ_TRY(analyze_expression(c, alt.then)).expr;
    whens.push_back(When{ExprBox(std::move(w)), ExprBox(std::move(t))});
  }
  // A CASE without ELSE gives null when no alternative applies, so the missing branch is filled in
  // and later stages find one in both forms.
  AnalyzedExpr else_ = make_value(NullV{});
  if (x.else_expr) else_ = DALQ_TRY(analyze_expression(c, **x.else_expr)).expr;
  CaseExpr ce;
  // With a subject the WHEN parts are values to compare it with; without one they are conditions
  // of their own. The two forms are stored as different alternatives.
  if (test)
    ce.c = CaseExpr::SCase{ExprBox(std::move(*test)), std::move(whens), ExprBox(std::move(else_))};
  else
    ce.c = CaseExpr::GCase{std::move(whens), ExprBox(std::move(else_))};
  // The branches may differ in type and are not unified, so the result is dynamic.
  return TypedExpr{t_dyn(), at, AnalyzedExpr(CaseE{std::move(ce)})};
}

AResult<TypedExpr> analyze_quantifier(AnalyzerContext& c, const ParsedQuantifier& q,
                                      std::optional<TokenSpan> at) {
  const auto& f = q.filter;
  // Analysed before the scope below opens, so the variable is not visible in its own list: in
  // all(x IN x WHERE ...) the second x must be bound outside.
  AnalyzedExpr list = DALQ_TRY(analyze_expression(c, *f.list)).expr;
  // Without a WHERE the predicate is true for each element.
  AnalyzedExpr pred = make_value(BoolV{true});
  {
    // The block keeps the iteration variable local to the predicate, so the same name can serve in
    // a neighbouring quantifier without a shadowing error. A name already bound outside still
    // raises one.
    ScopeGuard scope(c);
    c.declare(f.variable.text, f.variable.span, t_dyn());
    if (f.condition) pred = DALQ_TRY(analyze_expression(c, **f.condition)).expr;
  }
  // None has no function of its own: none(x IN l WHERE p) is built as all(x IN l WHERE NOT p).
  if (q.kind == QuantifierKind::None)
    pred = BooleanOpE{BooleanOp{BooleanOpKind::Not, ExprBox(std::move(pred)), std::nullopt}};
  const char* name = q.kind == QuantifierKind::Any      ? kQuantifierAny
                     : q.kind == QuantifierKind::Single ? kQuantifierSingle
                                                        : kQuantifierAll;
  // The predicate takes the place of the projection and the filter stays empty. The function
  // therefore receives one truth value per element, not the elements that match; a filter would
  // drop exactly the failures that all must see.
  ListComprehension lc{Iterator{f.variable.text, ExprBox(std::move(list))}, std::nullopt,
                       ExprBox(std::move(pred))};
  std::vector<AnalyzedExpr> args;
  args.emplace_back(ListComprehensionE{std::move(lc)});
  return TypedExpr{t_bool(), at, AnalyzedExpr(FunctionE{name, std::move(args), false})};
}

bool has_updating_clause(const ParsedSingleQuery& q) {
  // An update in an early part counts as much as one in the final part, so the parts are searched
  // before the final one decides.
  if (const auto* m = std::get_if<ParsedMultiPartQuery>(&q.value)) {
    for (const auto& p : m->parts)
      if (!p.updating.empty()) return true;
    return !m->final_part.updating.empty();
  }
  return !std::get<ParsedSinglePartQuery>(q.value).updating.empty();
}

AResult<TypedExpr> analyze_exists(AnalyzerContext& c, const ParsedExistentialSubquery& x,
                                  std::optional<TokenSpan> at) {
  if (const auto* p = std::get_if<ParsedExistsPattern>(&x.value)) {
    // Pattern form: analysed in the current scope, like a MATCH.
    ExistentialSubquery::PatternWhere pw;
    // The patterns come before the WHERE because the condition may use variables that they
    // introduce.
    for (const auto& pp : p->pattern) pw.patterns.push_back(DALQ_TRY(analyze_path_pattern(c, pp)));
    if (p->where) pw.where_ = ExprBox(DALQ_TRY(analyze_expression(c, **p->where)).expr);
    return TypedExpr{t_bool(), at,
                     AnalyzedExpr(ExistentialSubqueryE{ExistentialSubquery{std::move(pw)}})};
  }
  const ParsedRegularQuery& q = *std::get<ParsedExistsQuery>(x.value).query;
  if (!q.unions.empty()) return conversion_stop(ConversionErrorKind::NotSupportedYet, q.span);
  // Checked on the parsed query before its analysis, so a subquery that would write is refused
  // without its clauses being analysed at all.
  if (has_updating_clause(q.first))
    return conversion_stop(ConversionErrorKind::InvalidClauseComposition, q.span);
  ClauseList clauses;
  {
    ScopeGuard scope(c);
    ++c.exists_depth;
    // The result is kept in r and not unwrapped at once. DALQ_TRY may return from the function,
    // and doing so before the decrement would leave exists_depth one too high for the rest of the
    // statement.
    auto r = analyze_single_query(c, q.first);
    --c.exists_depth;
    clauses = DALQ_TRY(std::move(r));
  }
  // A body without RETURN: one MATCH is the pattern form, which runs
  // wherever a truth value may stand.
  if (clauses.empty() || !std::holds_alternative<clause::Return>(clauses.back().v)) {
    // Tried only when the last clause is not a RETURN, or when there is no clause. A body that
    // single_match_body does not accept is refused with the span of the whole subquery.
    if (auto pw = single_match_body(clauses))
      return TypedExpr{t_bool(), at, AnalyzedExpr(ExistentialSubqueryE{ExistentialSubquery{std::move(*pw)}})};
    return not_supported_yet("EXISTS { } without RETURN over anything but one MATCH (with its WHERE)", q.span);
  }
  return TypedExpr{t_bool(), at,
                   AnalyzedExpr(ExistentialSubqueryE{ExistentialSubquery{
                       ExistentialSubquery::RegularQuery{std::move(clauses)}}})};
}

}  // namespace

AResult<PropertyMap> analyze_map_entries(AnalyzerContext& c,
                                         const std::vector<ParsedMapEntry>& entries) {
  PropertyMap out;
  out.reserve(entries.size());
  // Keys compare exactly; the duplicate stays in the map all the same. A
  // small map (a row of a literal list, say) is searched, a large one hashed.
  constexpr std::size_t kSearched = 8;
  // Holds views into the keys of entries, which outlive it, so no key is copied. It stays empty
  // for small maps.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ParsedMapEntry& e = entries[i];
    bool duplicate = false;
    // The test is on the size of the whole map, so one method is used throughout. For {a: 1, b: 2,
    // a: 3} the third entry finds the first one at j = 0; from nine entries on, the failed insert
    // gives the same answer.
    if (entries.size() <= kSearched) {
      for (std::size_t j = 0; j < i && !duplicate; ++j) duplicate = entries[j].key.text == e.key.text;
    } else {
      duplicate = !seen.insert(e.key.text).second;
    }
    if (duplicate) c.raise(AnalysisErrorKind::DuplicateMapKey, e.key.span);
    // Builds a literal directly in its box, which spares the move through a temporary expression;
    // other values go through element_expr.
    if (const Literal* l = literal_element(e.value))
      out.push_back(PropertyEntry{e.key.text, ExprBox(std::in_place, literal_value(*l))});
    else
      out.push_back(PropertyEntry{e.key.text, ExprBox(DALQ_TRY(element_expr(c, e.value)))});
  }
  return out;
}

namespace {

// shortestPath((a)-[:T*..k]->(b)) (`all`: allShortestPaths) as a value,
// between two nodes bound before: the call of the search with the ids of both ends, the way
// (0 against, 1 along, 2 both), the types (each as its length, a colon and
// the name) and the bounds (-1: none). Where no path joins them, null.
AResult<TypedExpr> shortest_path_value(AnalyzerContext& c, const ParsedFunctionInvocation& f, bool all,
                                       std::optional<TokenSpan> at) {
  const std::string name = all ? "allShortestPaths" : "shortestPath";
  // All forms that are not supported share this one message, which names the function as called
  // and shows what to write instead.
  const auto refuse = [&] {
    return refusal_stop(name + "(...) as a value is not supported yet in this form: write it over two nodes bound "
                        "before, " + name + "((a)-[:T*..k]->(b)), or MATCH p = " + name + "(...)",
                        at);
  };
  if (f.arguments.size() != 1 || f.distinct) return refuse();
  // The argument is analysed as an ordinary expression, which turns a pattern into a
  // PatternPredicateE. Anything else, such as a plain variable, fails the cast below and is
  // refused.
  TypedExpr t = DALQ_TRY(analyze_expression(c, f.arguments.front()));
  const auto* pp = std::get_if<PatternPredicateE>(&t.expr.v);
  // Three elements mean node, relationship, node. A longer pattern or one with a path variable is
  // refused, since the search runs between two ends only.
  if (pp == nullptr || pp->pred.pattern.var || pp->pred.pattern.elements.size() != 3) return refuse();
  const auto& el = pp->pred.pattern.elements;
  const auto* left = std::get_if<NodePattern>(&el[0]);
  const auto* rel = std::get_if<RelationPattern>(&el[1]);
  const auto* right = std::get_if<NodePattern>(&el[2]);
  // An end must be just a variable. A label or property on it would be a further condition that
  // the call built below has no argument for, so it is refused and not ignored.
  const auto bare = [](const NodePattern* n) {
    return n && n->var && n->labels.empty() && (!n->properties || n->properties->empty());
  };
  // The relationship must have a range, so a single step without * is refused, and so are a
  // variable or properties on it.
  if (!bare(left) || !bare(right) || !rel || !rel->range || rel->var || (rel->properties && !rel->properties->empty()))
    return refuse();
  // Two kinds of absence are told apart: a bound that was not written gives the value in none,
  // while an empty optional means that it cannot be used, being computed, a parameter or negative.
  const auto bound = [&](const OptExprBox& b, int64_t none) -> std::optional<int64_t> {
    if (!b || !b->get()) return none;
    const auto* v = std::get_if<ValueE>(&(**b).v);
    const auto* i = v && !v->parameter ? std::get_if<IntV>(&v->value) : nullptr;
    if (!i || i->value < 0) return std::nullopt;
    return i->value;
  };
  // [:T*..5] gives 1 and 5, and [:T*] gives 1 and -1. A lower bound of 0 or 1 is accepted;
  // [:T*2..5] is refused.
  const auto lo = bound(rel->range->start, 1), hi = bound(rel->range->end, -1);
  if (!lo || !hi || *lo > 1) return refuse();
  std::string types;
  // The length prefix lets the names be separated whatever characters they contain: KNOWS and
  // LIKES become "5:KNOWS5:LIKES". With no type written the text is empty.
  for (const std::string& ty : rel->type_) types += std::to_string(ty.size()) + ":" + ty;
  const int64_t way = rel->direction == Direction::LeftD ? 0 : rel->direction == Direction::RightD ? 1 : 2;
  // The search is given the ids of its ends, so each variable is wrapped in a call of id().
  const auto id_of = [](const std::string& var) {
    std::vector<AnalyzedExpr> arg;
    arg.push_back(make_var(var));
    return AnalyzedExpr(FunctionE{"id", std::move(arg), false});
  };
  const auto value = [](PrimV v) { return AnalyzedExpr(ValueE{std::move(v), nullptr}); };
  // The order is the contract with the function that runs the search: both ids, the way, the
  // types, then the lower and the upper bound.
  std::vector<AnalyzedExpr> args;
  args.push_back(id_of(*left->var));
  args.push_back(id_of(*right->var));
  args.push_back(value(IntV{way}));
  args.push_back(value(StringV{std::move(types)}));
  args.push_back(value(IntV{*lo}));
  args.push_back(value(IntV{*hi}));
  // Only the single form is typed as a path; the other one is left dynamic.
  if (all) return TypedExpr{t_dyn(), at, AnalyzedExpr(FunctionE{name, std::move(args), false})};
  return TypedExpr{inferred::Path{}, at, AnalyzedExpr(FunctionE{name, std::move(args), false})};
}

}  // namespace

AResult<TypedExpr> convert_expression(AnalyzerContext& c, const ParsedAtom& a) {
  std::optional<TokenSpan> at = a.span;
  // The case numbers are positions in the atom variant and must be kept in step with it.
  switch (a.value.index()) {
    case 0: {  // literal
      const Literal& l = std::get<AtomLiteral>(a.value).value;
      switch (l.kind) {
        // The type takes the literal's value along with its kind. This is where the constants that
        // arithmetic_type folds come from.
        case LiteralKind::Integer: return TypedExpr{t_int(l.integer), at, literal_expr(l)};
        case LiteralKind::Real: return TypedExpr{t_real(l.real), at, literal_expr(l)};
        case LiteralKind::String: return TypedExpr{inferred::Atomic{inferred::String{l.text}}, at, literal_expr(l)};
        case LiteralKind::Bool: return TypedExpr{t_bool(l.boolean), at, literal_expr(l)};
        case LiteralKind::Null: return TypedExpr{t_null(), at, literal_expr(l)};
      }
      return TypedExpr{t_null(), at, make_value(NullV{})};
    }
    case 1:
      return analyze_list_literal(c, std::get<AtomListLiteral>(a.value), at);
    case 2: {
      PropertyMap m = DALQ_TRY(analyze_map_entries(c, std::get<AtomMapLiteral>(a.value).entries));
      return TypedExpr{inferred::Map{}, at, AnalyzedExpr(MapE{std::move(m)})};
    }
    case 3:
      // Leaves a mark in the context that a parameter was built. Its value is not known during
      // analysis, so the type is dynamic and operand checks let it through.
      c.made_parameter = true;
      return TypedExpr{t_dyn(), at,
                       AnalyzedExpr(ParameterE{std::get<AtomParameter>(a.value).name})};
    case 4:
      return analyze_case(c, std::get<ParsedCaseExpression>(a.value), at);
    case 5: {
      std::vector<AnalyzedExpr> args;
      // The star is passed as a variable named "*" without going through resolve, so it needs no
      // declaration and raises no error.
      args.push_back(make_var("*"));
      return TypedExpr{t_int(), at, AnalyzedExpr(FunctionE{"COUNT", std::move(args), false})};
    }
    case 6: {
      // The iteration variable is not declared: the parts are analysed in
      // the enclosing scope.
      const auto& lc = std::get<ParsedListComprehension>(a.value);
      AnalyzedExpr list = DALQ_TRY(analyze_expression(c, *lc.filter.list)).expr;
      OptExprBox cond, proj;
      if (lc.filter.condition)
        cond = ExprBox(DALQ_TRY(analyze_expression(c, **lc.filter.condition)).expr);
      if (lc.projection) proj = ExprBox(DALQ_TRY(analyze_expression(c, **lc.projection)).expr);
      ListComprehension out{Iterator{lc.filter.variable.text, ExprBox(std::move(list))},
                            std::move(cond), std::move(proj)};
      return TypedExpr{inferred::List{}, at, AnalyzedExpr(ListComprehensionE{std::move(out)})};
    }
    case 7: {
      const auto& pc = std::get<ParsedPatternComprehension>(a.value);
      // Opened before the pattern is analysed, so variables that the pattern declares are visible
      // in WHERE and in the projection but are gone after the comprehension.
      ScopeGuard scope(c);
      std::optional<std::string> pv;
      if (pc.path_variable) pv = pc.path_variable->text;
      PathPattern p = DALQ_TRY(analyze_relationships_pattern(c, *pc.pattern, pv, true));
      OptExprBox where;
      if (pc.where) where = ExprBox(DALQ_TRY(analyze_expression(c, **pc.where)).expr);
      AnalyzedExpr proj = DALQ_TRY(analyze_expression(c, *pc.projection)).expr;
      PatternComprehension out{pv, std::move(p), std::move(where), ExprBox(std::move(proj))};
      return TypedExpr{inferred::List{}, at, AnalyzedExpr(PatternComprehensionE{std::move(out)})};
    }
    case 8:
      return analyze_quantifier(c, std::get<ParsedQuantifier>(a.value), at);
    case 9: {
      // A pattern used as a predicate: analysed as in CREATE.
      const auto& pp = std::get<AtomPatternPredicate>(a.value);
      PathPattern p = DALQ_TRY(analyze_relationships_pattern(c, *pp.pattern, std::nullopt, false));
      return TypedExpr{inferred::Path{}, at,
                       AnalyzedExpr(PatternPredicateE{PatternPredicate{std::move(p)}})};
    }
    case 10:
      // Parentheses leave no node behind. The inner result is returned as it is, with the inner
      // span, so a message points at the content.
      return analyze_expression(c, *std::get<AtomParenthesized>(a.value).expr);
    case 11: {
      const auto& f = std::get<ParsedFunctionInvocation>(a.value);
      // reduce(...) that its own form does not read: said so, not taken for
      // a call of an unknown function over whatever its parts read as.
      std::string lower = f.name.name.text;
      // The lowered copy is used only to recognise the special names below; the call itself keeps
      // the spelling of the statement.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // A name with a namespace is someone else's function and is left alone. The error does not
      // return, so the arguments are still analysed and their own errors found.
      if (f.name.namespace_parts.empty() && lower == "reduce") {
        AnalysisError e;
        e.kind = AnalysisErrorKind::WrongForm;
        e.name = "reduce() is written reduce(accumulator = initial value, variable IN list | expression)";
        e.span = at;
        c.raise(std::move(e));
      }
      // The shortest paths as a value: one path between two bound nodes.
      if (f.name.namespace_parts.empty() && (lower == "shortestpath" || lower == "allshortestpaths"))
        return shortest_path_value(c, f, lower == "allshortestpaths", at);
      std::vector<AnalyzedExpr> args;
      args.reserve(f.arguments.size());
      for (const auto& e : f.arguments) args.push_back(DALQ_TRY(analyze_expression(c, e)).expr);
      // Whether the function exists or takes these arguments is not checked here, so the result
      // type is dynamic.
      return TypedExpr{t_dyn(), at,
                       AnalyzedExpr(FunctionE{f.name.joined(), std::move(args), f.distinct})};
    }
    case 12:
      return analyze_exists(c, std::get<ParsedExistentialSubquery>(a.value), at);
    case 14:
      return analyze_map_projection(c, std::get<ParsedMapProjection>(a.value), at);
    case 15:
      return analyze_reduce(c, std::get<ParsedReduce>(a.value), at);
    case 16:
      return analyze_count_subquery(c, std::get<ParsedCountSubquery>(a.value), at);
    default: {
      // Reached with the variable alternative. std::get throws for any other, so a new kind of
      // atom needs its own case above.
      const SpannedName& n = std::get<AtomVariable>(a.value).name;
      // An unknown name has raised its error inside resolve, and the expression is built all the
      // same with a dynamic type.
      InferredType t = c.resolve(n.text, n.span);
      return TypedExpr{std::move(t), at, make_var(n.text)};
    }
  }
}

namespace {
// Declared ahead because analyze_expression calls it while its definition, further down, calls
// back into analyze_expression.
AResult<TypedExpr> analyze_expression_here(AnalyzerContext& c, const ParsedExpr& e);
}  // namespace

// Deeply nested expressions recurse deeply: continue on a fresh stack
// segment when the current one runs low.
AResult<TypedExpr> analyze_expression(AnalyzerContext& c, const ParsedExpr& e) {
  // The recursion of the operators runs back through this function, so placing the guard here
  // covers each level of nesting. Calling analyze_expression_here directly would bypass it.
  return with_stack_guard([&] { return analyze_expression_here(c, e); });
}

namespace {

// The node's own span; unlike expr_span this never descends, so nested
// parentheses cost nothing.
TokenSpan node_span(const ParsedExpr& e) {
  // Atoms are the exception: their span is stored in the atom they point to, while the other node
  // types carry it themselves.
  return std::visit(
      [](const auto& n) -> TokenSpan {
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, ParsedAtomExpr>)
          return n.atom->span;
        else
          return n.span;
      },
      e.node);
}

AResult<TypedExpr> analyze_expression_here(AnalyzerContext& c, const ParsedExpr& e) {
  std::optional<TokenSpan> at = node_span(e);
  switch (e.node.index()) {
    case 0: {  // base [index]
      const auto& x = std::get<ParsedIndexExpr>(e.node);
      TypedExpr b = DALQ_TRY(analyze_expression(c, *x.base));
      // Checked before the index is analysed, so errors come in the order of the text: base first,
      // then index.
      check_list_base(c, b);
      TypedExpr i = DALQ_TRY(analyze_expression(c, *x.index));
      check_index(c, i);
      return TypedExpr{t_dyn(), at,
                       AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::ListAccess{
                           ExprBox(std::move(b.expr)), ExprBox(std::move(i.expr))}}})};
    }
    case 1: {  // base [lower .. upper]
      const auto& x = std::get<ParsedSliceExpr>(e.node);
      TypedExpr b = DALQ_TRY(analyze_expression(c, *x.base));
      check_list_base(c, b);
      // Either end may stay empty, as in list[..3] or list[2..]. An open end is passed on as
      // missing and not replaced by a number.
      Range r;
      if (x.lower) {
        TypedExpr lo = DALQ_TRY(analyze_expression(c, **x.lower));
        check_index(c, lo);
        r.start = ExprBox(std::move(lo.expr));
      }
      if (x.upper) {
        TypedExpr hi = DALQ_TRY(analyze_expression(c, **x.upper));
        check_index(c, hi);
        r.end = ExprBox(std::move(hi.expr));
      }
      return TypedExpr{t_dyn(), at,
                       AnalyzedExpr(GeneralOpE{
                           GeneralOp{GeneralOp::ListSlice{ExprBox(std::move(b.expr)), std::move(r)}}})};
    }
    case 2: {  // base.key
      const auto& x = std::get<ParsedPropertyLookup>(e.node);
      TypedExpr b = DALQ_TRY(analyze_expression(c, *x.base));
      if (!std::holds_alternative<inferred::Node>(b.type.v) &&
          !std::holds_alternative<inferred::Map>(b.type.v) &&
          !std::holds_alternative<inferred::Dyn>(b.type.v))
        c.mismatch({inferred::Node{}, inferred::Map{}}, b.type, b.span);
      // The key is stored as a variable node but not looked up with resolve, so n.name needs no
      // variable called name in scope.
      return TypedExpr{t_dyn(), at,
                       AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{
                           ExprBox(std::move(b.expr)), ExprBox(make_var(x.key.text))}}})};
    }
    case 3:
      return analyze_infix(c, std::get<ParsedInfixOperation>(e.node), at);
    case 4:
      return analyze_prefix(c, std::get<ParsedPrefixOperation>(e.node), at);
    case 5: {
      const auto& x = std::get<ParsedNullTest>(e.node);
      // IS NULL applies to a value of any type, so the operand's type is not checked.
      TypedExpr o = DALQ_TRY(analyze_expression(c, *x.operand));
      ComparisonOpKind k = x.negated ? ComparisonOpKind::IsNotNull : ComparisonOpKind::IsNull;
      return TypedExpr{t_bool(), at,
                       AnalyzedExpr(ComparisonOpE{
                           ComparisonOp{k, ExprBox(std::move(o.expr)), std::nullopt}})};
    }
    case 6: {
      const auto& x = std::get<ParsedLabelTest>(e.node);
      TypedExpr o = DALQ_TRY(analyze_expression(c, *x.operand));
      std::vector<std::string> labels;
      for (const auto& l : x.labels) labels.push_back(l.text);
      // A label test is expressed with the same AddLabels operation node that names an expression
      // and its labels, in source order, and is typed as void and not as a boolean.
      return TypedExpr{inferred::Void{}, at,
                       AnalyzedExpr(GeneralOpE{GeneralOp{
                           GeneralOp::AddLabels{ExprBox(std::move(o.expr)), std::move(labels)}}})};
    }
    default:
      return convert_expression(c, *std::get<ParsedAtomExpr>(e.node).atom);
  }
}

}  // namespace

}  // namespace dalq
