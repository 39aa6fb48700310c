/*
 * Finds a called function by name in one constant table and builds the call's IR from the row it
 * finds. lower_table_call checks the argument count, lowers each argument through the caller's
 * callbacks, then hands them to the row's builder or wraps them in a generic Call.
 * table_call_error reuses that path with a stub for the argument lowering, to get the message of a
 * badly formed call out of an expression that failed elsewhere. The two functions in dalq::ir read
 * the same table the other way, from a ScalarFn to its display name and SQL. The table is
 * constant, so calls share no changing state.
 */
#include "core/engine/lower/function_table.h"

#include <numbers>

#include <fmt/format.h>

#include "core/engine/ir/prim.h"
#include "ql/analyzer/expr_children.h"
#include "types/regex.h"

namespace dalq::lower {

namespace {

using E = ir::SymExpr;
using ir::Box;
using ir::ScalarFn;
using Args = std::vector<E>;

// How an argument is lowered: as a value, or a bare node or relationship
// variable as its reference (the conversions and startNode/endNode read the
// entity, not its id). NodeValue is Entity for a call whose value is a node.
enum class ArgForm : std::uint8_t { Value, Entity, NodeValue };

// A row needs a builder or an `fn`, because lower_table_call dereferences `fn` when `build` is
// null. The map merge row has both: its builder makes the Call itself, and `fn` lets call_entry
// find the row's SQL.
struct Entry {
  const char* key;    // the name in lower case
  // scalar_fn_name cuts this text at its first parenthesis, so the wording before it is also the
  // function's display name.
  const char* shown;  // the name in messages, with its parentheses
  std::uint8_t min_args, max_args;
  ArgForm form;
  E (*build)(Args& a);                 // the IR of the call; null for a Call of `fn`
  std::optional<ScalarFn> fn = std::nullopt;
  const char* sql = nullptr;           // SQL of a Call, {0}.. the arguments
};

// Moves the argument out, so a builder may take each index once and must not read it afterwards.
Box<E> take(Args& a, std::size_t i) { return Box<E>(std::move(a[i])); }
template <class K> E one(Args& a) { return E{K{take(a, 0)}}; }
template <class K> E two(Args& a) { return E{K{take(a, 0), take(a, 1)}}; }
E num(double d) { return E{E::Const{ir::prim_float(d)}}; }

// Builders return a plain expression and cannot report an error, so the chain's result is
// unwrapped unchecked; the table's minimum of one argument guarantees that the chain is not empty.
E build_coalesce(Args& a) { return std::move(build_if_null_chain(std::move(a))).value(); }
E build_tail(Args& a) { return desugar_tail_call(std::move(a[0])); }
E build_sign(Args& a) { return desugar_sign_call(a[0]); }
// With two arguments the length stays an empty optional, which keeps substring(s, 1) distinct from
// a call whose third argument is a null expression.
E build_substring(Args& a) {
  std::optional<Box<E>> len;
  if (a.size() == 3) len = take(a, 2);
  return E{E::Substring{take(a, 0), take(a, 1), std::move(len)}};
}
E build_round(Args& a) {
  std::optional<Box<E>> prec;
  if (a.size() == 2) prec = take(a, 1);
  return E{E::Round{take(a, 0), std::move(prec)}};
}
// A missing step becomes the integer constant 1, so range(1, 3) builds the same node as range(1,
// 3, 1) and later stages see three operands either way.
E build_range(Args& a) {
  Box<E> step = a.size() == 3 ? take(a, 2) : Box<E>(E{E::Const{ir::prim_int(1)}});
  return E{E::Range{take(a, 0), take(a, 1), std::move(step)}};
}
E build_rand(Args&) { return E{E::Rand{}}; }
// A map projection's .* over a node or relationship variable reads its
// properties; any other value (a map) is merged as it is.
E build_map_merge(Args& a) {
  // The pointer looks into a[0], which the assignment replaces. The new expression copies the
  // variable name before that happens; do not use the pointer after it.
  if (const auto* n = a[0].as<E::RuntimeNodeRef>())
    a[0] = E{E::Graph{ir::Graph<ir::SymVar>{typename ir::Graph<ir::SymVar>::Properties{ir::GraphVarKind::Node, n->var}}}};
  else if (const auto* r = a[0].as<E::RuntimeEdgeRef>())
    a[0] = E{E::Graph{ir::Graph<ir::SymVar>{typename ir::Graph<ir::SymVar>::Properties{ir::GraphVarKind::Edge, r->var}}}};
  return E{E::Call{ScalarFn::MapMerge, std::move(a)}};
}
E build_e(Args&) { return num(std::numbers::e); }
E build_pi(Args&) { return num(std::numbers::pi); }

// The largest value the field can hold, used as a mark for "no upper limit": coalesce with 300
// arguments still passes the count check.
constexpr std::uint8_t kMany = 255;
using F = ScalarFn;
using V = ArgForm;

// The node as a reference blob; the subquery reads the argument once.
#define DALQ_ENDPOINT_SQL(col)                                                              \
  "(SELECT CAST(X'80' || CAST(__ep." col " AS TEXT) AS BLOB) FROM edge __ep WHERE __ep.id = " \
  "dalq_cypher_relationship_id({0}))"

// Lookups take the first matching row. Spellings that share a ScalarFn, such as toupper and upper,
// therefore need the same shown name and SQL, as call_entry stops at the earlier one. An alias may
// report under another name: a bad ifnull call is described as coalesce(). In the SQL text, each
// placeholder number must be below the row's argument count.
const Entry kEntries[] = {
    {"coalesce", "coalesce()", 1, kMany, V::Value, build_coalesce},
    {"ifnull", "coalesce()", 1, kMany, V::Value, build_coalesce},
    {"size", "size()", 1, 1, V::Value, one<E::Size>},
    {"head", "head()", 1, 1, V::Value, one<E::Head>},
    {"last", "last()", 1, 1, V::Value, one<E::Last>},
    {"tail", "tail()", 1, 1, V::Value, build_tail},
    {"reverse", "reverse()", 1, 1, V::Value, one<E::Reverse>},
    {kQuantifierAll, "all()", 1, 1, V::Value, one<E::All>},
    {kQuantifierAny, "any()", 1, 1, V::Value, one<E::Any>},
    {kQuantifierSingle, "single()", 1, 1, V::Value, one<E::Single>},
    {"tointeger", "toInteger()", 1, 1, V::Entity, one<E::ToInteger>},
    {"tofloat", "toFloat()", 1, 1, V::Entity, one<E::ToFloat>},
    {"toboolean", "toBoolean()", 1, 1, V::Entity, one<E::ToBoolean>},
    {"tostring", "toString()", 1, 1, V::Entity, one<E::ToString>},
    {"lower", "toLower()/lower()", 1, 1, V::Value, one<E::Lower>},
    {"tolower", "toLower()/lower()", 1, 1, V::Value, one<E::Lower>},
    {"trim", "trim()", 1, 1, V::Value, one<E::Trim>},
    {"substring", "substring()", 2, 3, V::Value, build_substring},
    {"ceil", "ceil()", 1, 1, V::Value, one<E::Ceil>},
    {"round", "round()", 1, 2, V::Value, build_round},
    {"rand", "rand()", 0, 0, V::Value, build_rand},
    {"abs", "abs()", 1, 1, V::Value, one<E::Abs>},
    {"sqrt", "sqrt()", 1, 1, V::Value, one<E::Sqrt>},
    {"vector.similarity.cosine", "vector.similarity.cosine()", 2, 2, V::Value, two<E::VectorSimilarityCosine>},
    {"sign", "sign()", 1, 1, V::Value, build_sign},
    {"split", "split()", 2, 2, V::Value, two<E::Split>},
    {"range", "range()", 2, 3, V::Value, build_range},
    {"e", "e()", 0, 0, V::Value, build_e},
    {"pi", "pi()", 0, 0, V::Value, build_pi},
    {"shortestpath", "shortestPath()", 6, 6, V::Value, nullptr, F::ShortestPath,
     "dalq_shortest_path({0}, {1}, {2}, {3}, {4}, {5}, 0)"},
    {"allshortestpaths", "allShortestPaths()", 6, 6, V::Value, nullptr, F::AllShortestPaths,
     "dalq_shortest_path({0}, {1}, {2}, {3}, {4}, {5}, 1)"},
    {"toupper", "toUpper()/upper()", 1, 1, V::Value, nullptr, F::ToUpper, "dalq_cypher_to_upper({0})"},
    {"upper", "toUpper()/upper()", 1, 1, V::Value, nullptr, F::ToUpper, "dalq_cypher_to_upper({0})"},
    {"ltrim", "ltrim()", 1, 1, V::Value, nullptr, F::LTrim, "dalq_cypher_ltrim({0})"},
    {"rtrim", "rtrim()", 1, 1, V::Value, nullptr, F::RTrim, "dalq_cypher_rtrim({0})"},
    {"left", "left()", 2, 2, V::Value, nullptr, F::Left, "dalq_cypher_left({0}, {1})"},
    {"right", "right()", 2, 2, V::Value, nullptr, F::Right, "dalq_cypher_right({0}, {1})"},
    {"replace", "replace()", 3, 3, V::Value, nullptr, F::Replace, "dalq_cypher_replace({0}, {1}, {2})"},
    {"floor", "floor()", 1, 1, V::Value, nullptr, F::Floor, "dalq_cypher_floor({0})"},
    {"exp", "exp()", 1, 1, V::Value, nullptr, F::Exp, "dalq_cypher_exp({0})"},
    {"log", "log()", 1, 1, V::Value, nullptr, F::Log, "dalq_cypher_log({0})"},
    {"log10", "log10()", 1, 1, V::Value, nullptr, F::Log10, "dalq_cypher_log10({0})"},
    {"sin", "sin()", 1, 1, V::Value, nullptr, F::Sin, "dalq_cypher_sin({0})"},
    {"cos", "cos()", 1, 1, V::Value, nullptr, F::Cos, "dalq_cypher_cos({0})"},
    {"tan", "tan()", 1, 1, V::Value, nullptr, F::Tan, "dalq_cypher_tan({0})"},
    {"asin", "asin()", 1, 1, V::Value, nullptr, F::Asin, "dalq_cypher_asin({0})"},
    {"acos", "acos()", 1, 1, V::Value, nullptr, F::Acos, "dalq_cypher_acos({0})"},
    {"atan", "atan()", 1, 1, V::Value, nullptr, F::Atan, "dalq_cypher_atan({0})"},
    {"degrees", "degrees()", 1, 1, V::Value, nullptr, F::Degrees, "dalq_cypher_degrees({0})"},
    {"radians", "radians()", 1, 1, V::Value, nullptr, F::Radians, "dalq_cypher_radians({0})"},
    {"startnode", "startNode()", 1, 1, V::NodeValue, nullptr, F::StartNode, DALQ_ENDPOINT_SQL("from_node")},
    {"endnode", "endNode()", 1, 1, V::NodeValue, nullptr, F::EndNode, DALQ_ENDPOINT_SQL("to_node")},
    {kRegexMatch, "=~()", 2, 2, V::Value, nullptr, F::RegexMatch, "dalq_cypher_regex_match({0}, {1})"},
    {kReduce, "reduce()", 3, 3, V::Value, nullptr, F::Reduce, nullptr},
    {kMapMerge, "a map projection's .*", 2, 2, V::Entity, build_map_merge, F::MapMerge, "dalq_cypher_map_merge({0}, {1})"},
};

#undef DALQ_ENDPOINT_SQL

// Only the incoming name is folded, so ToUpper finds the key toupper, while a key containing
// capitals would be unreachable. The pointer refers to the static table and stays valid.
const Entry* find_entry(std::string_view name) {
  const std::string key = ascii_lower(std::string(name));
  for (const Entry& e : kEntries)
    if (key == e.key) return &e;
  return nullptr;
}

// Rows without an `fn` hold an empty optional, which equals no ScalarFn, so the scan passes over
// them. The fallback row is coalesce, whose SQL is null.
const Entry& call_entry(ScalarFn f) {
  for (const Entry& e : kEntries)
    if (e.fn == f) return e;
  // Every ScalarFn has an entry (checked by the function-table test).
  return kEntries[0];
}

// For substring with one argument, Plain gives "substring() expects 2 or 3 arguments" and Item
// gives "substring() expects 2 or 3 args, got 1".
std::string arity_text(const Entry& e, std::size_t got, ArityDialect d) {
  std::string out = std::string(e.shown) + " expects ";
  // range() uses the Item wording in both dialects, so its message includes the count received
  // even in WHERE.
  const bool item = d == ArityDialect::Item || std::string_view(e.key) == "range";
  // Returns before the dialect matters. The singular "argument" fits because the rows without an
  // upper limit have a minimum of 1.
  if (e.max_args == kMany) return out + "at least " + std::to_string(e.min_args) + " argument";
  if (e.min_args == e.max_args) {
    const bool one_arg = e.min_args == 1;
    if (item) out += std::to_string(e.min_args) + (one_arg ? " arg" : " args");
    else out += "exactly " + std::to_string(e.min_args) + (one_arg ? " argument" : " arguments");
  } else {
    out += std::to_string(e.min_args) + " or " + std::to_string(e.max_args) + (item ? " args" : " arguments");
  }
  if (item) out += ", got " + std::to_string(got);
  return out;
}

// A pattern bound from a parameter is known when the statement compiles: one
// that does not compile fails here, naming the parameter, never its value.
// A pattern written in the text was checked by the analysis.
std::optional<std::string> bound_pattern_error(const AnalyzedExpr& pattern) {
  // Aliases can be nested, so they are peeled until the underlying value shows.
  const AnalyzedExpr* x = &pattern;
  while (const auto* al = std::get_if<AliasE>(&x->v)) x = al->expr.get();
  const auto* v = std::get_if<ValueE>(&x->v);
  const auto* s = v ? std::get_if<StringV>(&v->value) : nullptr;
  if (s == nullptr || !v->parameter) return std::nullopt;
  // Compiled just to learn whether it is valid; the compiled form is dropped and the call still
  // carries the pattern as an ordinary argument.
  auto compiled = CompiledRegex::compile(s->value);
  if (compiled.ok()) return std::nullopt;
  return fmt::format("the parameter ${} (a string) is not a valid regular expression: {}", *v->parameter,
                     regex_syntax_text(compiled.error()));
}

}  // namespace

bool is_table_function(std::string_view name) { return find_entry(name) != nullptr; }

// Checks the expression itself before its children, so in a nested call with errors at both levels
// the outer one is reported.
std::optional<EngineError> table_call_error(const AnalyzedExpr& e) {
  // id() reads a graph variable: of a computed node (id(startNode(r))) it
  // says so, in WHERE as in RETURN.
  if (const auto* f = std::get_if<FunctionE>(&e.v);
      f && !f->distinct && ascii_iequals(f->name, "id") && f->args.size() == 1 &&
      !std::holds_alternative<VarE>(f->args[0].v))
    return EngineError::invalid_query("id() expects a node or a relationship variable");
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct) {
    // coalesce() is a null in WHERE, not an error.
    if (const Entry* en = find_entry(f->name); en && !(f->args.empty() && std::string_view(en->key) == "coalesce")) {
      // The stub turns every argument into a placeholder without looking at it, so an error can
      // come only from the checks on this call. With no classifier, entity arguments reach the
      // stub too. The IR built from the placeholders is thrown away.
      TableCallContext probe{[](const AnalyzedExpr&) -> Result<SymExpr, EngineError> { return E{E::Rand{}}; }, {}};
      auto r = lower_table_call(*f, probe);
      if (r && !r->ok()) return std::move(*r).error();
    }
  }
  // Children are searched when this level has no error of its own; once one is found, the test on
  // `out` keeps a later sibling from replacing it.
  std::optional<EngineError> out;
  for_each_child_expr(e, [&](const AnalyzedExpr& c) {
    if (!out) out = table_call_error(c);
  });
  return out;
}

// Has three outcomes: no value means the call is not taken and the site must deal with it, an
// error means the table owns the call but it is malformed, and otherwise the result is the
// finished expression.
std::optional<Result<SymExpr, EngineError>> lower_table_call(const FunctionE& f, const TableCallContext& ctx) {
  using R = Result<SymExpr, EngineError>;
  if (f.distinct) return std::nullopt;
  const Entry* e = find_entry(f.name);
  if (!e || (ctx.property_value && e->form == ArgForm::NodeValue)) return std::nullopt;
  const std::size_t n = f.args.size();
  // Must come before the code below, which reads f.args[0] and f.args[1] by position, and before
  // the builders, which index their arguments without checking.
  if (n < e->min_args || (e->max_args != kMany && n > e->max_args))
    return R{make_err(invalid(arity_text(*e, n, ctx.dialect)))};
  // A pattern predicate is a truth value, never a list to measure.
  if (std::string_view(e->key) == "size" && std::holds_alternative<PatternPredicateE>(f.args[0].v))
    return R{make_err(invalid("size() of a pattern predicate is not allowed; count a pattern comprehension instead"))};
  // Runs before any argument is lowered, so an invalid bound pattern is reported ahead of an error
  // inside the other argument.
  if (e->fn == ScalarFn::RegexMatch)
    if (auto bad = bound_pattern_error(f.args[1])) return R{make_err(invalid(std::move(*bad)))};
  Args args;
  args.reserve(n);
  for (const AnalyzedExpr& a : f.args) {
    // The peeled pointer serves only to recognise a bare variable; otherwise the lowering callback
    // receives the argument with its alias still on.
    const AnalyzedExpr* x = &a;
    while (const auto* al = std::get_if<AliasE>(&x->v)) x = al->expr.get();
    // An empty classifier counts as false, so the argument then takes the ordinary route. So does
    // a variable that is neither a node nor a relationship, such as a carried value in
    // toString(x).
    if (e->form != ArgForm::Value && ctx.classify) {
      if (const auto* v = std::get_if<VarE>(&x->v)) {
        const NameKind k = ctx.classify(v->name);
        if (k == NameKind::Node) {
          args.push_back(E{E::RuntimeNodeRef{v->name}});
          continue;
        }
        if (k == NameKind::Relationship) {
          args.push_back(E{E::RuntimeEdgeRef{v->name}});
          continue;
        }
      }
    }
    // The first argument that fails ends the call, and its error is passed on unchanged.
    auto lowered = ctx.lower(a);
    if (!lowered.ok()) return R{make_err(std::move(lowered).error())};
    args.push_back(std::move(lowered).value());
  }
  // The builder takes precedence over `fn`. For the map merge row this matters: going straight to
  // the generic Call would skip turning a node or relationship reference into its properties.
  if (e->build) return R{e->build(args)};
  return R{E{E::Call{*e->fn, std::move(args)}}};
}

}  // namespace dalq::lower

namespace dalq::ir {

// "toUpper()/upper()" gives "toUpper". The map merge text has no parenthesis, so find returns npos
// and the whole text is kept. The view points into a string literal and does not expire.
std::string_view scalar_fn_name(ScalarFn f) {
  const std::string_view shown = lower::call_entry(f).shown;
  return shown.substr(0, shown.find('('));
}

// Null for reduce, whose row has no SQL template, so a caller must handle that function before
// using the text.
const char* scalar_fn_sql(ScalarFn f) { return lower::call_entry(f).sql; }

}  // namespace dalq::ir
