/*
 * Turns an expression tree into the text of one SQL expression, working from the leaves up. Each
 * node enters through emit, which lets on_intercept answer first and otherwise has dispatch pick
 * the handler for the node's kind; the handler emits its children the same way and joins their
 * texts with the SQL snippet helpers. An error in a child ends the whole emission through
 * DALQ_TRY. Some handlers refuse their construct here, as they need context that a bare expression
 * lacks. Values and truth are kept apart: comparisons are turned into boolean values, and
 * conditions are turned back into 1 or 0.
 */
#include "core/backends/default/sql/expr_emitter.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <variant>

#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/plus_chain.h"
#include "core/engine/ir/prim.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// Realtime leaves the switch and shares the final return, which also catches any value outside the
// enum.
SqlClock clock_of(ir::ClockKind c) {
  switch (c) {
    case ir::ClockKind::Transaction: return SqlClock::Transaction;
    case ir::ClockKind::Statement: return SqlClock::Statement;
    case ir::ClockKind::Realtime: break;
  }
  return SqlClock::Realtime;
}

// A body that reads x several times: a plain operand is pasted, any other is
// evaluated once and read by name.
template <class Make>
std::string with_value_once(std::string_view x, Make&& make) {
  // The name with number 0 stands for the first entry of the list given to sql_with_values, so the
  // two must stay in step.
  if (is_plain_sql_ref(x)) return make(x);
  return sql_with_values({x}, make(sql_value_name(0)));
}

// The view points into the caller's string, which must outlive it. An absent string stays absent
// and does not become an empty one.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// The function's own SQL template is filled by position, so args must come in the order its places
// expect. The store keeps string views without copying, which is fine as args lives until vformat
// returns. A template with more places than arguments makes vformat throw at run time, as nothing
// checks it at compile time.
std::string scalar_call_sql(ir::ScalarFn fn, const std::vector<std::string>& args) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& a : args) store.push_back(std::string_view(a));
  return fmt::vformat(ir::scalar_fn_sql(fn), store);
}

const char* sql_temporal_kind_name(ir::TemporalCtorKind k) {
  // Indexed by the enum's numeric value with no range check: date is entry 0 and duration entry 7.
  // A kind that is added or moved in the enum needs the same change here.
  static constexpr const char* kNames[] = {"date",     "localtime", "time", "localdatetime",
                                           "datetime", "datetime.fromepoch", "datetime.fromepochmillis",
                                           "duration"};
  return kNames[static_cast<size_t>(k)];
}

template <class V>
auto SqlExprEmitter<V>::emit(const E& e) -> Sql {
  // An answer from on_intercept is final, even when it is an error. Children are emitted through
  // here too, so an interception also applies deep inside an expression; calling dispatch directly
  // skips it for that one node.
  if (auto r = on_intercept(e)) return std::move(*r);
  return dispatch(e);
}

template <class V>
auto SqlExprEmitter<V>::dispatch(const E& e) -> Sql {
  return std::visit(
      [&](const auto& x) -> Sql {
        using T = std::decay_t<decltype(x)>;
        // The chain is resolved at compile time, one branch for each alternative of the variant.
        // An alternative without a branch reaches the static_assert at the end and stops the
        // build, so a new kind of expression cannot be dropped silently.
        if constexpr (std::is_same_v<T, typename E::Const>) return on_const(x, e);
        else if constexpr (std::is_same_v<T, typename E::PropertyConst>) return on_property_const(x, e);
        else if constexpr (std::is_same_v<T, typename E::Var>) return on_var(x, e);
        else if constexpr (std::is_same_v<T, typename E::RowField>) return on_row_field(x, e);
        else if constexpr (std::is_same_v<T, typename E::Graph>) return on_graph(x.g, e);
        else if constexpr (std::is_same_v<T, typename E::RuntimeNodeRef> ||
                           std::is_same_v<T, typename E::RuntimeEdgeRef> ||
                           std::is_same_v<T, typename E::RuntimePathRef>)
          return on_runtime_ref(e);
        else if constexpr (std::is_same_v<T, typename E::RuntimeNan>) return on_runtime_nan(e);
        else if constexpr (std::is_same_v<T, typename E::Binary>) return on_binary(x, e);
        else if constexpr (std::is_same_v<T, typename E::List>) return on_list(x, e);
        else if constexpr (std::is_same_v<T, typename E::Map>) return on_map(x, e);
        else if constexpr (std::is_same_v<T, typename E::TemporalConstructor>) return on_temporal(x.ctor, e);
        else if constexpr (std::is_same_v<T, typename E::ListComprehension>) return on_comprehension(x, e);
        else if constexpr (std::is_same_v<T, typename E::ListAccess>) return on_list_access(x, e);
        else if constexpr (std::is_same_v<T, typename E::ListSlice>) return on_list_slice(x, e);
        else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccess>) {
          // A constant key is passed twice, as a quoted SQL literal and as the raw text, so that a
          // handler can act on the key itself. A computed key has no text known at this point and
          // passes nullptr.
          auto v = DALQ_TRY(emit(*x.value));
          return on_property_access(*x.value, v, quote_sql_string(x.key), &x.key);
        } else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccessExpr>) {
          auto v = DALQ_TRY(emit(*x.value));
          auto k = DALQ_TRY(emit(*x.key));
          return on_property_access(*x.value, v, k, nullptr);
        } else if constexpr (std::is_same_v<T, typename E::IfNull>) return on_if_null(x, e);
        else if constexpr (std::is_same_v<T, typename E::Case>) return on_case(x, e);
        else if constexpr (std::is_same_v<T, typename E::IsNull>) return on_is_null(x, e);
        else if constexpr (std::is_same_v<T, typename E::IsNotNull>) return on_is_not_null(x, e);
        else if constexpr (std::is_same_v<T, typename E::Range>) return on_range(x, e);
        else if constexpr (std::is_same_v<T, typename E::Size>) return on_size(x, e);
        else if constexpr (std::is_same_v<T, typename E::PatternCount>) return on_pattern_count(x, e);
        else if constexpr (std::is_same_v<T, typename E::Ceil> || std::is_same_v<T, typename E::Round> ||
                           std::is_same_v<T, typename E::ToInteger> || std::is_same_v<T, typename E::ToFloat> ||
                           std::is_same_v<T, typename E::ToBoolean> || std::is_same_v<T, typename E::ToString> ||
                           std::is_same_v<T, typename E::Lower> || std::is_same_v<T, typename E::Trim> ||
                           std::is_same_v<T, typename E::Rand> || std::is_same_v<T, typename E::Abs> ||
                           std::is_same_v<T, typename E::Sqrt> ||
                           std::is_same_v<T, typename E::VectorSimilarityCosine> ||
                           std::is_same_v<T, typename E::Split>)
          return builtin_sql(x);
        else if constexpr (std::is_same_v<T, typename E::Labels>) return on_labels(x, e);
        else if constexpr (std::is_same_v<T, typename E::Keys>) return on_keys(x, e);
        else if constexpr (std::is_same_v<T, typename E::Type>) return on_type(x, e);
        else if constexpr (std::is_same_v<T, typename E::PathNodes>) return on_path_nodes(x, e);
        else if constexpr (std::is_same_v<T, typename E::PathRels>) return on_path_rels(x, e);
        else if constexpr (std::is_same_v<T, typename E::Head>) return on_head(x, e);
        else if constexpr (std::is_same_v<T, typename E::Last>) return on_last(x, e);
        else if constexpr (std::is_same_v<T, typename E::Reverse>) return on_reverse(x, e);
        else if constexpr (std::is_same_v<T, typename E::All>) return on_all(x, e);
        else if constexpr (std::is_same_v<T, typename E::Any>) return on_any(x, e);
        else if constexpr (std::is_same_v<T, typename E::Single>) return on_single(x, e);
        else if constexpr (std::is_same_v<T, typename E::Call>) return on_call(x, e);
        else if constexpr (std::is_same_v<T, typename E::PatternComprehension>) return on_pattern_comprehension(x, e);
        else {
          static_assert(std::is_same_v<T, typename E::Substring>);
          return on_substring(x, e);
        }
      },
      e.v);
}

// Emits an expression in which the listed variables are read from the named SQL rows. This version
// has no way to bind them and refuses, so reduce() works only where an emitter supplies its own.
template <class V>
auto SqlExprEmitter<V>::on_scoped(const E&, const std::vector<std::pair<std::string, std::string>>&) -> Sql {
  return make_err(EngineError::invalid_query("reduce(...) is not supported yet in this place"));
}

// Runs reduce() as a recursive query with one row per step, where row i holds the accumulator
// after i elements. For reduce(s = 0, x IN [1, 2] | s + x) the rows carry 0, 1 and 3, n is 2, and
// the row with i = 2 gives 3. When n is 0 the starting row is already the final one and the result
// is the initial value.
template <class V>
auto SqlExprEmitter<V>::reduce_sql(const typename E::Call& c) -> Sql {
  // The step is written inside two comprehensions over null: the outer
  // one's variable is the accumulator, the inner one's the element.
  const auto* outer = c.args.size() == 3 ? c.args[2].template as<typename E::ListComprehension>() : nullptr;
  // The expected shape is a comprehension over the accumulator whose transform is a comprehension
  // over the element, whose transform is the step. Each level is checked before it is read, and
  // any other shape ends as an internal error.
  const auto* inner = outer && outer->transform ? (*outer->transform)->template as<typename E::ListComprehension>()
                                                : nullptr;
  if (inner == nullptr || !inner->transform) return make_err(EngineError::internal("malformed reduce() call"));
  const std::string init = DALQ_TRY(value_of(c.args[0]));
  const std::string list = DALQ_TRY(value_of(c.args[1]));
  // Named after both variables: a reduce() nested in the step gets names of
  // its own unless it rebinds both, when the outer ones are hidden anyway.
  const std::string& acc = outer->iterator_alias;
  const std::string& var = inner->iterator_alias;
  // The length in front keeps different pairs apart: accumulator "a:b" with element "c" gives
  // 3:a:b:c, while "a" with "b:c" gives 1:a:b:c. Without it both would be a:b:c and could clash
  // when nested.
  const std::string tag = fmt::format("{}:{}:{}", acc.size(), acc, var);
  const std::string r = quote_sql_ident("__reduce " + tag);
  const std::string x = quote_sql_ident("__reduce_x " + tag);
  const std::string h = quote_sql_ident("__reduce_h " + tag);
  // The step reads the accumulator from row r and the element from row x. Both rows have the
  // columns type and value, so one way of reading a variable serves for both; renaming those
  // columns in the query below would break the step.
  const std::string step = DALQ_TRY(on_scoped(**inner->transform, {{acc, r}, {var, x}}));
  // The accumulator's row reads as a json_each row whose type is NULL: its
  // value stands as it is. The final row is the one past the last element;
  // a list that is null (or no list) has no length and gives no row: null.
  return fmt::format(
      "(WITH RECURSIVE {0}(i, h, n, type, value) AS (\n"
      "  SELECT 0, {2}.h, dalq_cypher_list_held_size({2}.h), NULL, {3}\n"
      "  FROM (SELECT dalq_cypher_list_hold({4}) AS h) AS {2}\n"
      "  UNION ALL\n"
      "  SELECT {0}.i + 1, {0}.h, {0}.n, NULL, {5}\n"
      "  FROM {0}, json_each(dalq_cypher_list_held_json({0}.h, {0}.i)) AS {1}\n"
      "  WHERE {0}.i < {0}.n\n"
      ") SELECT dalq_cypher_list_release({0}.h, {0}.value) FROM {0} WHERE {0}.i = {0}.n)",
      r, x, h, init, list, step);
}

template <class V>
auto SqlExprEmitter<V>::on_call(const typename E::Call& c, const E&) -> Sql {
  // This has to come before the arguments are emitted: the third one holds the step, whose
  // variables mean something only once reduce_sql has bound them.
  if (c.fn == ir::ScalarFn::Reduce) return reduce_sql(c);
  std::vector<std::string> args;
  args.reserve(c.args.size());
  for (const auto& a : c.args) args.push_back(DALQ_TRY(emit(a)));
  return scalar_call_sql(c.fn, args);
}

// The constant is expected to be in encodable form by now, so a failure is reported as an internal
// error and not as a mistake in the query.
template <class V>
auto SqlExprEmitter<V>::on_property_const(const typename E::PropertyConst& c, const E&) -> Sql {
  auto r = sql_property_value_literal(c.value);
  if (!r) return make_err(EngineError::internal("canonical PropertyValue should encode"));
  return std::move(r).value();
}

template <class V>
auto SqlExprEmitter<V>::on_runtime_nan(const E&) -> Sql {
  return sql_nan_literal();
}

template <class V>
auto SqlExprEmitter<V>::on_binary(const typename E::Binary& b, const E& whole) -> Sql {
  if (b.op == ir::IRBinOp::Add) {
    // a + (b + c) adds b + c first, which differs from (a + b) + c when a is
    // a text and b, c are numbers: see plus_chain_operands.
    const auto chain = ir::plus_chain_operands(whole);
    // With two operands there is only one order of adding, so the plain pair is enough. From three
    // on the grouping shows: 'x' + (1 + 2) is 'x3', but ('x' + 1) + 2 is 'x12'. The operands are
    // therefore handed over together.
    if (chain.size() >= 3) {
      std::vector<std::string> ops;
      ops.reserve(chain.size());
      for (const E* x : chain) ops.push_back(DALQ_TRY(emit(*x)));
      return sql_plus_chain(ops);
    }
  }
  return binary_pair(b);
}

// Emits the two sides without looking for a longer chain. The left side goes first, so its error
// is the one reported when both fail.
template <class V>
auto SqlExprEmitter<V>::binary_pair(const typename E::Binary& b) -> Sql {
  auto l = DALQ_TRY(emit(*b.lhs));
  auto r = DALQ_TRY(emit(*b.rhs));
  return on_binary_op(b.op, l, r);
}

// Works on operands that are already SQL text, so it can serve any caller that has rendered them
// in its own way. The result is a value, never a bare 1/0 condition.
template <class V>
auto SqlExprEmitter<V>::on_binary_op(ir::IRBinOp op, const std::string& l, const std::string& r) -> Sql {
  using Op = ir::IRBinOp;
  switch (op) {
    case Op::Add: return sql_plus(l, r);
    case Op::Sub: return sql_subtract(l, r);
    case Op::Mul: return sql_multiply(l, r);
    case Op::Div: return sql_divide(l, r);
    case Op::Pow: return sql_power(l, r);
    case Op::Mod: return sql_modulo(l, r);
    // SQL's || gives NULL as soon as one side is NULL.
    case Op::Concat: return fmt::format("(({}) || ({}))", l, r);
    // Comparisons answer 1/0; as values they are booleans.
    case Op::Eq: return comparison_as_bool_blob_sql(sql_equals(l, r));
    case Op::Ne: return comparison_as_bool_blob_sql(sql_not_equals(l, r));
    case Op::Lt:
    case Op::Lte:
    case Op::Gt:
    case Op::Gte: {
      const char* o = op == Op::Lt ? "<" : op == Op::Lte ? "<=" : op == Op::Gt ? ">" : ">=";
      auto c = sql_ordered_comparison(l, o, r);
      if (!c) return make_err(EngineError::internal(c.error()));
      return comparison_as_bool_blob_sql(*c);
    }
    case Op::In: return comparison_as_bool_blob_sql(sql_in_list(l, r));
    case Op::StartsWith: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::StartsWith, r));
    case Op::EndsWith: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::EndsWith, r));
    case Op::Contains: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::Contains, r));
    // These take and return boolean values, so they need no conversion afterwards. SQL's own AND
    // and OR would read a blob as a number, and X'01' counts as 0 there, which would make true
    // behave as false.
    case Op::And: return fmt::format("dalq_cypher_bool_and({}, {})", l, r);
    case Op::Or: return fmt::format("dalq_cypher_bool_or({}, {})", l, r);
    case Op::Xor: return fmt::format("dalq_cypher_bool_xor({}, {})", l, r);
  }
  // The switch has no default label, so a compiler that checks enum switches can point out an
  // operator without a case; this return is for values outside the enum.
  return make_err(EngineError::internal("unknown binary operator"));
}

// Gives the JSON text of one member of a list or map literal. Nested literals recurse here
// directly and do not pass through emit, so on_intercept does not see them; their leaves do go
// through emit. In [1, [2, 3]] the inner list becomes a nested JSON array call, and only the outer
// list is turned into a value by on_list.
template <class V>
auto SqlExprEmitter<V>::on_json_element(const E& item) -> Sql {
  // Not through the literal's value blob: turning that back into the same
  // JSON text costs five levels of SQL nesting per level of the literal,
  // and SQLite's parser refuses a few levels of nested maps.
  if (const auto* l = item.template as<typename E::List>()) return json_array_of(*l);
  if (const auto* m = item.template as<typename E::Map>()) return json_object_of(*m);
  auto x = DALQ_TRY(emit(item));
  return sql_element_json(x);
}

template <class V>
auto SqlExprEmitter<V>::json_array_of(const typename E::List& l) -> Sql {
  std::vector<std::string> args;
  args.reserve(l.items.size());
  for (const auto& item : l.items) args.push_back(DALQ_TRY(on_json_element(item)));
  return sql_json_array_call(args);
}

// Keys become quoted SQL strings and the entries keep the order of the literal.
template <class V>
auto SqlExprEmitter<V>::json_object_of(const typename E::Map& m) -> Sql {
  std::vector<std::pair<std::string, std::string>> args;
  args.reserve(m.entries.size());
  for (const auto& [k, v] : m.entries) args.emplace_back(quote_sql_string(k), DALQ_TRY(on_json_element(v)));
  return sql_json_object_call(args);
}

// The conversion to a value happens once, around the finished JSON of the whole literal, whatever
// its depth.
template <class V>
auto SqlExprEmitter<V>::on_list(const typename E::List& l, const E&) -> Sql {
  return sql_json_value_blob(DALQ_TRY(json_array_of(l)));
}

template <class V>
auto SqlExprEmitter<V>::on_map(const typename E::Map& m, const E&) -> Sql {
  return sql_json_value_blob(DALQ_TRY(json_object_of(m)));
}

// The variant in c.args decides which form of constructor is written. The branches return one by
// one, and what is left at the end must be EpochMillis: std::get throws for anything else, so a
// new form needs its own branch above.
template <class V>
auto SqlExprEmitter<V>::on_temporal(const ir::IRTemporalConstructorT<V>& c, const E&) -> Sql {
  using A = ir::TemporalCtorArgs<V>;
  const char* kind = sql_temporal_kind_name(c.kind);
  if (const auto* a = std::get_if<typename A::Single>(&c.args.v))
    return sql_temporal_from_string(kind, DALQ_TRY(emit(*a->arg)));
  if (const auto* a = std::get_if<typename A::Current>(&c.args.v)) {
    // The functions for the current time take the kind as SQL text, so it is quoted here, while
    // the other helpers get the bare name. Quoting in the wrong place would change the SQL.
    const std::string k = quote_sql_string(kind);
    if (a->timezone) return sql_temporal_current(k, clock_of(a->clock), DALQ_TRY(emit(**a->timezone)));
    return sql_temporal_current(k, clock_of(a->clock));
  }
  // A failed DALQ_TRY in the lambda returns only from the lambda, so each use of it is wrapped in
  // DALQ_TRY again to pass the error on.
  auto fields_of = [&](const std::vector<std::pair<std::string, E>>& in) -> Result<SqlFieldList, EngineError> {
    SqlFieldList out;
    for (const auto& [k, v] : in) out.emplace_back(k, DALQ_TRY(emit(v)));
    return out;
  };
  if (const auto* a = std::get_if<typename A::Map>(&c.args.v))
    return sql_temporal_from_map(kind, DALQ_TRY(fields_of(a->entries)));
  if (const auto* a = std::get_if<typename A::Truncate>(&c.args.v)) {
    auto unit = DALQ_TRY(emit(*a->unit));
    auto input = DALQ_TRY(emit(*a->input));
    return sql_temporal_truncate(kind, unit, input, DALQ_TRY(fields_of(a->fields)));
  }
  if (const auto* a = std::get_if<typename A::DurationBetween>(&c.args.v)) {
    auto l = DALQ_TRY(emit(*a->lhs));
    auto r = DALQ_TRY(emit(*a->rhs));
    // The unit travels as its enum number, so renumbering the enum changes what the SQL helper
    // receives.
    return sql_duration_between(static_cast<uint8_t>(a->unit), l, r);
  }
  if (const auto* a = std::get_if<typename A::Epoch>(&c.args.v)) {
    auto s = DALQ_TRY(emit(*a->seconds));
    auto n = DALQ_TRY(emit(*a->nanoseconds));
    return sql_datetime_fromepoch(s, n);
  }
  const auto& a = std::get<typename A::EpochMillis>(c.args.v);
  return sql_datetime_fromepochmillis(DALQ_TRY(emit(*a.millis)));
}

// Tries the cheapest form first: the element of a literal itself, then a single part of split(),
// then a list-only read for a constant integer index, and last the general subscript, which can
// also take a key.
template <class V>
auto SqlExprEmitter<V>::on_list_access(const typename E::ListAccess& a, const E&) -> Sql {
  // An element of a list literal at a constant place is that element: no
  // list is built to be taken apart again. A row field, and a variable
  // whose SQL is not its value, keeps the round trip, as its value may be
  // held in a form of its own (an unwound path) that only an element reader
  // gives back as the value.
  if (const auto* lit = a.list->template as<typename E::List>())
    if (const auto* c = a.index->template as<typename E::Const>())
      if (auto i = ir::prim_as_int(c->value)) {
        const auto n = static_cast<int64_t>(lit->items.size());
        // A negative index counts from the end: for [10, 20, 30] and -1, n is 3 and the place is
        // 2, so 30 is emitted. With -4 the place is -1, which fails the range test, and the access
        // goes on to the general list read below.
        const int64_t at = *i < 0 ? n + *i : *i;
        if (at >= 0 && at < n) {
          const auto& item = lit->items[static_cast<size_t>(at)];
          const auto* var = item.template as<typename E::Var>();
          // Only the chosen element is emitted. The others leave no trace in the SQL, and an error
          // that emitting them would give is not raised.
          if ((!var || var_sql_is_value(*var)) && !item.template is<typename E::RowField>()) return emit(item);
        }
      }
  // A part of split() at a constant place is cut out alone.
  if (const auto* sp = a.list->template as<typename E::Split>())
    if (const auto* c = a.index->template as<typename E::Const>())
      if (auto i = ir::prim_as_int(c->value))
        return sql_split_part(DALQ_TRY(emit(*sp->value)), DALQ_TRY(emit(*sp->delimiter)), *i);
  auto l = DALQ_TRY(emit(*a.list));
  auto i = DALQ_TRY(emit(*a.index));
  // A constant integer index can only read a list element: the general
  // subscript's map and entity arms would nest the list's SQL many times over.
  if (const auto* c = a.index->template as<typename E::Const>(); c && ir::prim_as_int(c->value))
    return sql_list_element_at(l, i);
  // Reached when the index is computed or is a constant other than an integer, so it may turn out
  // to be a key and the wider subscript is needed.
  return sql_subscript(l, i);
}

// An open bound is passed as nullopt and not as SQL NULL, because list[..2] and list[null..2] are
// different requests. The strings from and to stay alive until the call returns, as the views
// point into them.
template <class V>
auto SqlExprEmitter<V>::on_list_slice(const typename E::ListSlice& s, const E&) -> Sql {
  auto l = DALQ_TRY(emit(*s.list));
  std::optional<std::string> from, to;
  if (s.start) from = DALQ_TRY(emit(**s.start));
  if (s.end) to = DALQ_TRY(emit(**s.end));
  return sql_list_slice(l, opt_view(from), opt_view(to));
}

template <class V>
auto SqlExprEmitter<V>::on_property_access(const E& value, const std::string& value_sql, const std::string& key_sql,
                                           const std::string*) -> Sql {
  // The expression is inspected only for its shape; its SQL is already in value_sql. When it is
  // known to be a node id or an edge id, the property is read from the matching table by key id.
  // Other graph expressions go on to the dynamic access at the end, which decides at run time.
  if (const auto* g = value.template as<typename E::Graph>()) {
    if (std::holds_alternative<typename G::NodeId>(g->g.v))
      return sql_node_property_value(value_sql, sql_key_id_subselect(key_sql));
    if (std::holds_alternative<typename G::EdgeId>(g->g.v))
      return sql_edge_property_value(value_sql, sql_key_id_subselect(key_sql));
  }
  // A temporal constructor gives a temporal value or null: its member is read
  // by the component function alone, not through the arms that test every
  // row's value for a map, a node or a relationship.
  if (value.template as<typename E::TemporalConstructor>())
    return fmt::format("dalq_cypher_temporal_component({}, {})", value_sql, key_sql);
  return sql_dynamic_property_access(value_sql, key_sql);
}

// COALESCE evaluates the second operand only when the first is NULL.
template <class V>
auto SqlExprEmitter<V>::on_if_null(const typename E::IfNull& n, const E&) -> Sql {
  auto a = DALQ_TRY(emit(*n.lhs));
  auto b = DALQ_TRY(emit(*n.rhs));
  return fmt::format("COALESCE({}, {})", a, b);
}

// Turns a boolean value into SQL truth. case_sql compares the result with 1, so true must come out
// as 1; a NULL does not equal 1 and leaves the arm untaken.
template <class V>
std::string SqlExprEmitter<V>::on_truth(std::string_view value) {
  return sql_bool_blob_to_truth(value);
}

// Binding is off here, so a CASE with a test repeats the SQL of that test in every WHEN.
template <class V>
auto SqlExprEmitter<V>::on_case(const typename E::Case& c, const E&) -> Sql {
  return case_sql(c, false, [this](const E& x) { return emit(x); });
}

// Used for the test of a CASE and for the WHEN values compared with it, so both sides of that
// comparison get the same treatment. The conditions of a CASE without a test go through emit
// instead.
template <class V>
auto SqlExprEmitter<V>::on_case_operand(const E& x) -> Sql {
  return emit(x);
}

// Writes both forms of CASE as a searched SQL CASE. The caller chooses with value how the results
// are rendered, while tests and conditions always take the paths below.
template <class V>
auto SqlExprEmitter<V>::case_sql(const typename E::Case& c, bool bind_test,
                                 const std::function<Sql(const E&)>& value) -> Sql {
  std::vector<std::string> parts{"CASE"};
  std::optional<std::string> t, bound;
  if (c.test) {
    t = DALQ_TRY(on_case_operand(**c.test));
    // With a single arm the test is read just once and binding would gain nothing. From two arms
    // on, a complex test is bound once and each WHEN reads it by name.
    if (bind_test && c.arms.size() > 1 && !is_plain_sql_ref(*t)) {
      bound = std::move(*t);
      t = sql_value_name(0);
    }
  }
  for (const auto& [when, then] : c.arms) {
    auto w = DALQ_TRY(t ? on_case_operand(when) : emit(when));
    auto v = DALQ_TRY(value(then));
    // The comparison is spelled out with sql_equals, because SQL's own CASE x WHEN y would compare
    // by SQL's equality and not by the query language's.
    if (t) parts.push_back(fmt::format("WHEN ({}) THEN ({})", sql_equals(*t, w), v));
    else parts.push_back(fmt::format("WHEN ({}) = 1 THEN ({})", on_truth(w), v));
  }
  // The pointer is read without a check, so a CASE written without ELSE must arrive with an
  // expression here, such as a null constant.
  parts.push_back(fmt::format("ELSE ({}) END", DALQ_TRY(value(*c.else_))));
  std::string out = fmt::format("({})", fmt::join(parts, " "));
  if (bound) return sql_with_values({*bound}, out);
  return out;
}

// IS NULL is never itself NULL, so two outcomes cover everything. They are written as boolean
// values, so that the result can be returned or combined like any other boolean.
template <class V>
auto SqlExprEmitter<V>::on_is_null(const typename E::IsNull& n, const E&) -> Sql {
  return fmt::format("CASE WHEN ({}) IS NULL THEN {} ELSE {} END", DALQ_TRY(emit(*n.arg)), kSqlTrue, kSqlFalse);
}

template <class V>
auto SqlExprEmitter<V>::on_is_not_null(const typename E::IsNotNull& n, const E&) -> Sql {
  return fmt::format("CASE WHEN ({}) IS NOT NULL THEN {} ELSE {} END", DALQ_TRY(emit(*n.arg)), kSqlTrue, kSqlFalse);
}

// The step is read without a check, so a range() written with two arguments must already carry its
// default step.
template <class V>
auto SqlExprEmitter<V>::on_range(const typename E::Range& r, const E&) -> Sql {
  auto a = DALQ_TRY(emit(*r.start));
  auto b = DALQ_TRY(emit(*r.end));
  auto c = DALQ_TRY(emit(*r.step));
  return scalar_range_sql(a, b, c);
}

template <class V>
auto SqlExprEmitter<V>::on_size(const typename E::Size& s, const E&) -> Sql {
  return sql_size(DALQ_TRY(emit(*s.arg)));
}

// Counting a pattern needs access to the rows it matches, which this general version does not
// have. The refusal is an invalid-query error, so the person writing the query sees it as such.
template <class V>
auto SqlExprEmitter<V>::on_pattern_count(const typename E::PatternCount&, const E&) -> Sql {
  return make_err(EngineError::invalid_query("pattern expressions are not supported in this expression"));
}

template <class V>
auto SqlExprEmitter<V>::on_pattern_comprehension(const typename E::PatternComprehension&, const E&) -> Sql {
  return make_err(EngineError::invalid_query("pattern comprehensions are not supported yet in this expression"));
}

// The argument of toInteger, toFloat, toBoolean and toString passes through here and nothing else
// does, so it can be rendered differently without touching other functions.
template <class V>
auto SqlExprEmitter<V>::on_conversion_arg(const E& arg) -> Sql {
  return emit(arg);
}

template <class V>
template <class T>
auto SqlExprEmitter<V>::builtin_sql(const T& x) -> Sql {
  if constexpr (std::is_same_v<T, typename E::Rand>) {
    // SQLite's random() is a signed 64-bit integer. Adding 2^63 makes it non-negative and dividing
    // by 2^64 scales it down, so a drawn 0 gives 0.5 and the smallest integer gives 0. The decimal
    // points keep the arithmetic in floating point.
    return std::string("((random() + 9223372036854775808.0) / 18446744073709551616.0)");
  } else if constexpr (std::is_same_v<T, typename E::Ceil>) {
    return with_value_once(DALQ_TRY(emit(*x.arg)), [](std::string_view v) {
      // CAST cuts toward zero, so only positive fractions need the extra 1: 2.0 stays 2, 2.3 is
      // cut to 2 and becomes 3, and -2.3 is cut to -2, already its ceiling. NULL fails both tests
      // and the last arm gives NULL. The operand appears several times, hence the binding around
      // it.
      return fmt::format(
          "(CASE WHEN ({0}) = CAST(({0}) AS INTEGER) THEN CAST(({0}) AS INTEGER) WHEN ({0}) > 0 THEN CAST(({0}) AS "
          "INTEGER) + 1 ELSE CAST(({0}) AS INTEGER) END)",
          v);
    });
  } else if constexpr (std::is_same_v<T, typename E::Round>) {
    auto v = DALQ_TRY(emit(*x.value));
    // Without a precision the one-argument form is called, not the other with a NULL in its place.
    if (x.precision) return fmt::format("dalq_cypher_round({}, {})", v, DALQ_TRY(emit(**x.precision)));
    return fmt::format("dalq_cypher_round({})", v);
  } else if constexpr (std::is_same_v<T, typename E::VectorSimilarityCosine>) {
    auto a = DALQ_TRY(emit(*x.lhs));
    auto b = DALQ_TRY(emit(*x.rhs));
    return fmt::format("dalq_cypher_vector_similarity_cosine({}, {})", a, b);
  } else if constexpr (std::is_same_v<T, typename E::Split>) {
    auto a = DALQ_TRY(emit(*x.value));
    auto b = DALQ_TRY(emit(*x.delimiter));
    return sql_split(a, b);
  } else if constexpr (std::is_same_v<T, typename E::ToInteger>) {
    return sql_to_integer(DALQ_TRY(on_conversion_arg(*x.arg)));
  } else if constexpr (std::is_same_v<T, typename E::ToFloat>) {
    return sql_to_float(DALQ_TRY(on_conversion_arg(*x.arg)));
  } else if constexpr (std::is_same_v<T, typename E::ToBoolean>) {
    return sql_to_boolean(DALQ_TRY(on_conversion_arg(*x.arg)));
  } else if constexpr (std::is_same_v<T, typename E::ToString>) {
    return sql_to_string(DALQ_TRY(on_conversion_arg(*x.arg)));
  } else {
    // One argument, one function of it.
    auto a = DALQ_TRY(emit(*x.arg));
    if constexpr (std::is_same_v<T, typename E::Lower>) return sql_lower(a);
    else if constexpr (std::is_same_v<T, typename E::Trim>) return sql_trim(a);
    else if constexpr (std::is_same_v<T, typename E::Abs>) return fmt::format("ABS({})", a);
    else {
      // Guards the last branch in the same way as the end of dispatch: a type let in without a
      // branch of its own stops the build and is not taken for a square root.
      static_assert(std::is_same_v<T, typename E::Sqrt>);
      return fmt::format("dalq_cypher_sqrt({})", a);
    }
  }
}

// The argument is a value, so it is first reduced to a node id, and the labels are looked up by
// that id.
template <class V>
auto SqlExprEmitter<V>::on_labels(const typename E::Labels& x, const E&) -> Sql {
  return sql_node_labels_json(fmt::format("dalq_cypher_labels_node_id({})", DALQ_TRY(emit(*x.arg))));
}
template <class V>
auto SqlExprEmitter<V>::on_keys(const typename E::Keys& x, const E&) -> Sql {
  return sql_dynamic_keys(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_type(const typename E::Type& x, const E&) -> Sql {
  return sql_type_of_relationship(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_path_nodes(const typename E::PathNodes& x, const E&) -> Sql {
  return sql_path_nodes_json(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_path_rels(const typename E::PathRels& x, const E&) -> Sql {
  return sql_path_relationships_json(DALQ_TRY(emit(*x.arg)));
}
// The list is turned into JSON text and the element is picked by its place, 0 for the first;
// on_last does the same with -1, which counts from the end.
template <class V>
auto SqlExprEmitter<V>::on_head(const typename E::Head& x, const E&) -> Sql {
  return list_element_sql(sql_value_to_json_text(DALQ_TRY(emit(*x.arg))), "0");
}
template <class V>
auto SqlExprEmitter<V>::on_last(const typename E::Last& x, const E&) -> Sql {
  return list_element_sql(sql_value_to_json_text(DALQ_TRY(emit(*x.arg))), "-1");
}
template <class V>
auto SqlExprEmitter<V>::on_reverse(const typename E::Reverse& x, const E&) -> Sql {
  return sql_reverse(DALQ_TRY(emit(*x.arg)));
}
// Only the one list is emitted, with no place for a predicate, so whatever test the query applies
// to the elements has to be worked into that list already. The same holds for on_any and
// on_single.
template <class V>
auto SqlExprEmitter<V>::on_all(const typename E::All& x, const E&) -> Sql {
  return sql_all(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_any(const typename E::Any& x, const E&) -> Sql {
  return sql_any(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_single(const typename E::Single& x, const E&) -> Sql {
  return sql_single(DALQ_TRY(emit(*x.arg)));
}
template <class V>
auto SqlExprEmitter<V>::on_substring(const typename E::Substring& x, const E&) -> Sql {
  auto a = DALQ_TRY(emit(*x.value));
  auto b = DALQ_TRY(emit(*x.start));
  // A missing length selects the two-argument form; passing a NULL length would be a different
  // request.
  if (!x.length) return sql_substring(a, b);
  auto c = DALQ_TRY(emit(**x.length));
  return sql_substring(a, b, c);
}

// The method bodies are visible only in this source file, so they have to be instantiated here for
// each kind of variable in use. An emitter over another variable type would compile elsewhere but
// fail to link until it gets a line here.
template class SqlExprEmitter<ir::SymVar>;
template class SqlExprEmitter<ir::Slot>;

}  // namespace dalq
