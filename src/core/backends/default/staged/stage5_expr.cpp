/*
 * Turns a symbolic expression tree into SQLite SQL text over the current binds row, or over the
 * grouped row of an aggregating projection. The free functions near the end build a short-lived
 * Emitter, whose expr() and json() call each other down the tree: the first yields a runtime
 * value, the second a form that can stand inside json_array or json_object. Carried columns may
 * hold tagged references instead of entities, so places that need the real value first pass
 * through the reference rendering. For an ordinary projection, top() collects long renderings
 * while the body is emitted and only then wraps the body in the subquery that defines them.
 * Failures travel back as Result errors, and the remaining helpers classify expressions without
 * producing SQL.
 */
#include "core/backends/default/staged/stage5_expr.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/staged/stage5_where.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage5_paths.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/plus_chain.h"
#include "types/sql_quote.h"

namespace dalq {

// The id map is an optional pointer. A null one is replaced by a static empty map, so the returned
// reference stays valid and callers look keys up without a test of their own.
const StageIdMap& Stage5Scope::keys() const {
  static const StageIdMap kEmpty;
  return key_ids ? *key_ids : kEmpty;
}
const StageIdMap& Stage5Scope::labels() const {
  static const StageIdMap kEmpty;
  return label_ids ? *label_ids : kEmpty;
}

// Used for query shapes this stage has no lowering for, so they surface as an invalid query with a
// readable reason. States that should not occur at all are reported with EngineError::internal
// instead.
EngineError stage5_unsupported_shape(std::string_view message) {
  return EngineError::invalid_query(fmt::format("unsupported Stage5 shape: {}", message));
}

namespace {

using E = ir::SymExpr;
using G = ir::Graph<ir::SymVar>;
using SqlResult = Result<std::string, EngineError>;

// Builds a body that reads x several times: a plain operand is pasted, any
// other is evaluated once and read by name, so nested calls keep the SQL
// text and the parser's nesting depth small.
template <class Make>
std::string with_value_once(std::string_view x, Make&& make) {
  // make must use its argument only as an SQL operand, because it receives either the original
  // text or the name of the value bound around the result. The binding encloses the whole result
  // of make, so the name must not be used outside it.
  if (is_plain_sql_ref(x)) return make(x);
  return sql_with_values({x}, make(sql_value_name(0)));
}

// Booleans travel between expressions as one-byte blobs, not as 0 and 1, which keeps them distinct
// from integers. A condition therefore has to go through sql_bool_blob_to_truth before SQL can
// test it.
constexpr std::string_view kTrue = "X'01'";
constexpr std::string_view kFalse = "X'00'";

// These spellings all mean the element itself and not a field of it, so x.value and x.__self both
// read the column x__value. A real field called value cannot be told apart here.
bool is_value_field_name(std::string_view f) {
  return f.empty() || f == "__self" || f == "__value" || f == "value";
}

// The table is indexed by the enum's numeric value, so its order must follow the declaration of
// TemporalCtorKind. A new kind needs its name at the same position, otherwise later kinds get the
// wrong name or the read runs past the end.
const char* temporal_kind_name(ir::TemporalCtorKind k) {
  static constexpr const char* kNames[] = {"date",     "localtime",          "time",
                                           "localdatetime", "datetime", "datetime.fromepoch",
                                           "datetime.fromepochmillis", "duration"};
  return kNames[static_cast<size_t>(k)];
}

// Realtime leaves the switch and shares the final return, which also gives the function a result
// for a value outside the enum. With no default label, compilers can still warn about a newly
// added kind.
SqlClock clock_of(ir::ClockKind c) {
  switch (c) {
    case ir::ClockKind::Transaction: return SqlClock::Transaction;
    case ir::ClockKind::Statement: return SqlClock::Statement;
    case ir::ClockKind::Realtime: break;
  }
  return SqlClock::Realtime;
}

// Scalars of a typed list constant inside json_array().
std::string const_json_scalar(const PrimV& v) {
  // Booleans go through json('true') because json_array rejects blobs and would store 1 as a
  // number. The default branch assumes a string, so lists must not come here: std::get would throw
  // for them. json() keeps to this by passing on only indexes 0 to 4.
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::get<BoolV>(v).value ? "json('true')" : "json('false')";
    case 2: return std::to_string(std::get<IntV>(v).value);
    case 3: return sql_float_literal(std::get<FloatV>(v).value);
    default: return quote_sql_string(std::get<StringV>(v).value);
  }
}

// Visits whichever alternative the constant holds and renders its elements by their C++ type. An
// alternative without a values member adds nothing, so the result is then an empty array. Strings
// are the fallback of the type chain, so a new element type needs its own branch.
std::string const_list_json(const PrimV& v) {
  std::vector<std::string> items;
  std::visit(
      [&](const auto& l) {
        if constexpr (requires { l.values; }) {
          for (const auto& x : l.values) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
              items.push_back(x ? "json('true')" : "json('false')");
            } else if constexpr (std::is_same_v<X, int64_t>) {
              items.push_back(std::to_string(x));
            } else if constexpr (std::is_same_v<X, double>) {
              items.push_back(sql_float_literal(x));
            } else {
              items.push_back(quote_sql_string(x));
            }
          }
        }
      },
      v);
  return sql_json_array_call(items);
}

// The counterpart of const_json_scalar for values outside JSON: booleans become the one-byte
// blobs, and a list is built as JSON first and then wrapped as a value blob.
std::string runtime_literal(const PrimV& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::string(std::get<BoolV>(v).value ? kTrue : kFalse);
    case 2: return std::to_string(std::get<IntV>(v).value);
    case 3: return sql_float_literal(std::get<FloatV>(v).value);
    case 4: return quote_sql_string(std::get<StringV>(v).value);
    default: return json_value_blob_sql(const_list_json(v));
  }
}

// The literal builder has its own error type. It is converted here so that a constant that cannot
// be stored shows up as an invalid query.
SqlResult property_const_sql(const PropertyValue& v) {
  auto r = sql_property_value_literal(v);
  if (!r) return make_err(EngineError::invalid_query(r.error().to_string()));
  return std::move(r).value();
}

// A variable holding a plain value lives in the column name__value, any other in a column with its
// own name. For x the result reads x__value in the first case and x in the second.
std::string var_column_sql(const Stage5Scope& s, std::string_view name) {
  if (s.value_vars.count(name)) return binds_column_ref(fmt::format("{}__value", name));
  return binds_column_ref(name);
}

// Holds the state of lowering one expression. Use a fresh object for each expression: the
// collected renderings belong to the wrapper that top() adds, and a name such as __r0 means
// nothing outside it. The scope, the registry and the alias map are borrowed and must outlive the
// object.
class Emitter {
 public:
  Emitter(const Stage5Scope& s, JoinRegistry& j, const Stage5AliasContext* a, bool post_agg = false)
      : s_(s), j_(j), a_(a), post_(post_agg) {}

  SqlResult expr(const E& e);
  SqlResult json(const E& e);
  // emit() over the whole expression e, with the renderings it shares.
  template <class Emit>
  SqlResult top(const E& e, Emit&& emit);
  SqlResult graph(const G& g);
  // A node or relationship of the grouped row: a variable, its id accessor or
  // a coalesce of such of one kind, as (kind, grouped column).
  std::optional<std::pair<EntityKind5, std::string>> post_aggregate_entity(const E& e) const;

 private:
  SqlResult var(std::string_view name);
  SqlResult row_field(const E::RowField& f);
  SqlResult binary(const E::Binary& b, const E& whole);
  SqlResult case_sql(const E::Case& c);
  SqlResult temporal(const ir::IRTemporalConstructorT<ir::SymVar>& c);
  // Like expr(), but a possible reference is replaced by what it points at. Names listed in
  // reference_free skip the long rendering. Over the grouped row nothing is rendered, since the
  // rendering works on the current binds row.
  SqlResult full_value(const E& e) {
    auto x = DALQ_TRY(expr(e));
    if (!post_ && may_hold_runtime_ref(e, s_.reference_free)) return rendered_value(e, x);
    return x;
  }
  // The value a reference in x points at (x is e's SQL). The rendering is
  // long: a carried column read several times in one expression is rendered
  // once, in the wrapper top() puts around the expression.
  std::string rendered_value(const E& e, const std::string& x);
  // The JSON of the node or relationship with the given id, shared alike.
  std::string entity_json(const E& e, EntityKind5 kind, const std::string& id);
  template <class Make>
  std::string shared_rendering(const std::string& key, Make&& make);
  // Whether e reads a column of the row (not a comprehension variable).
  bool reads_row_column(const E& e);

  // SQL of the shared renderings; the entry at position i is the column __r{i} of the wrapper, so
  // entries may only be appended.
  std::vector<std::string> rendered_;
  // Maps the key of a rendering to its position in rendered_, so a second read of the same column
  // finds the first one.
  std::map<std::string, std::size_t, std::less<>> rendered_index_;
  // Stays false unless top() sets it. Calls that go straight to expr() or graph() thus never
  // produce an __r name that no wrapper would define.
  bool share_rendered_ = false;

  const Stage5Scope& s_;
  JoinRegistry& j_;
  // May be null. When set, an alias is replaced by its SQL text before any other meaning of the
  // name is tried.
  const Stage5AliasContext* a_;
  // Over the grouped row of an aggregating projection: variables are the
  // grouped columns, graph accessors and references are gone.
  bool post_;
  // Enclosing list comprehensions, innermost last: (variable, json_each alias).
  std::vector<std::pair<std::string, std::string>> lc_;

  std::optional<std::string> comprehension_var(std::string_view name, std::string_view field) const;
  SqlResult comprehension(const E::ListComprehension& c);
  std::optional<SqlResult> comprehension_count(const E::ListComprehension& c);
  // Lowers the condition of a comprehension whose variable is bound to the
  // alias: "WHERE (...) = 1", or "" without one.
  SqlResult comprehension_where(const E::ListComprehension& c);
};

// Resolves a name in a fixed order: projection alias, path, node or relationship, then column.
// Comprehension variables never arrive here, because expr() has already tried them.
SqlResult Emitter::var(std::string_view name) {
  if (a_) {
    // The alias text can be any expression and is pasted into a larger one, so the parentheses
    // keep its operators from regrouping with those around it.
    if (auto it = a_->find(name); it != a_->end()) return fmt::format("({})", it->second);
  }
  if (auto p = path_value_of_var_sql(s_, name, kCurrentRow)) return std::move(*p);
  // A node or relationship variable read as a value is its entity value.
  if (s_.is_node_var(name) && !s_.value_vars.count(name))
    return entity_value_sql(EntityKind5::Node, binds_id_column_ref(name));
  if (s_.is_rel_var(name) && !s_.value_vars.count(name))
    return entity_value_sql(EntityKind5::Relationship, binds_id_column_ref(name));
  return var_column_sql(s_, name);
}

// Decides whether a rendering may move out to the wrapper. A comprehension variable reads a
// json_each alias that exists only within its own subquery, so moving it out would leave the alias
// unresolved. Compound expressions answer false and are rendered in place.
bool Emitter::reads_row_column(const E& e) {
  if (const auto* v = e.as<E::Var>()) return !comprehension_var(v->var, "__value");
  if (const auto* f = e.as<E::RowField>()) return !comprehension_var(f->alias, f->field);
  return false;
}

// Shares only if top() allowed it, the operand is a plain reference and it reads the row;
// otherwise the full rendering is pasted where it is needed.
std::string Emitter::rendered_value(const E& e, const std::string& x) {
  if (!share_rendered_ || !is_plain_sql_ref(x) || !reads_row_column(e)) return runtime_ref_value_sql(s_, x, kCurrentRow);
  return shared_rendering(x, [&] { return runtime_ref_value_sql(s_, x, kCurrentRow); });
}

std::string Emitter::entity_json(const E& e, EntityKind5 kind, const std::string& id) {
  if (!share_rendered_ || !is_plain_sql_ref(id) || !reads_row_column(e)) return entity_json_expr_sql(kind, id);
  // The kind is part of the key, which keeps node 7 and relationship 7 apart and also keeps this
  // JSON form apart from the value rendering of the same column, whose key is the bare column
  // text.
  return shared_rendering(fmt::format("{}:{}", static_cast<int>(kind), id),
                          [&] { return entity_json_expr_sql(kind, id); });
}

template <class Make>
std::string Emitter::shared_rendering(const std::string& key, Make&& make) {
  // size() is taken before the push, so a new key gets the position its text is about to fill.
  // make must therefore not share a rendering itself: the inner call would claim the same
  // position. A repeated key skips make and returns the existing name.
  auto [it, added] = rendered_index_.try_emplace(key, rendered_.size());
  if (added) rendered_.push_back(make());
  return fmt::format("__r{}", it->second);
}

template <class Emit>
SqlResult Emitter::top(const E& e, Emit&& emit) {
  // Only where no alias text is pasted: an alias may be an aggregate of the
  // enclosing SELECT, which must not move into a subquery.
  if (!post_ && (!a_ || a_->empty())) {
    // Counts variable and field reads and stops at two, since a single read gains nothing from
    // sharing. The reads need not be of the same column: a = b turns sharing on just as a = a
    // does, but only the latter saves a rendering.
    std::size_t reads = 0;
    std::vector<const E*> work{&e};
    while (!work.empty() && reads < 2) {
      const E* x = work.back();
      work.pop_back();
      if (x->is<E::Var>() || x->is<E::RowField>()) ++reads;
      ir::for_each_expr_child(*x, [&](const E& c) { work.push_back(&c); });
    }
    share_rendered_ = reads >= 2;
  }
  // The body has to be emitted first, because emitting it is what fills rendered_. If nothing was
  // shared, the body is returned without a wrapper.
  auto body = DALQ_TRY(emit());
  if (rendered_.empty()) return body;
  // The inner SELECT has no FROM, so it yields exactly one row and reads the binds row of the
  // enclosing query. With two renderings the result is (SELECT body FROM (SELECT first AS __r0,
  // second AS __r1)).
  std::string cols;
  for (std::size_t i = 0; i < rendered_.size(); ++i)
    cols += fmt::format("{}{} AS __r{}", i ? ", " : "", rendered_[i], i);
  return fmt::format("(SELECT {} FROM (SELECT {}))", body, cols);
}

// Looks from the most specific column to the least. For x.name it takes x__name if the block has
// that column, else reads the property name out of x__value, else out of a column x. The order
// matters: a materialised field is a plain column read and needs no property access.
SqlResult Emitter::row_field(const E::RowField& f) {
  const std::string col =
      is_value_field_name(f.field) ? fmt::format("{}__value", f.alias) : fmt::format("{}__{}", f.alias, f.field);
  if (s_.has_column(col)) return binds_column_ref(col);
  const std::string value_col = fmt::format("{}__value", f.alias);
  // For a value-like field col was already x__value, so reaching this point with such a field
  // means that column is absent and only the bare alias below can match.
  if (s_.has_column(value_col))
    return sql_dynamic_property_access(binds_column_ref(value_col), quote_sql_string(f.field));
  if (s_.has_column(f.alias)) {
    if (is_value_field_name(f.field)) return binds_column_ref(f.alias);
    return sql_dynamic_property_access(binds_column_ref(f.alias), quote_sql_string(f.field));
  }
  return make_err(stage5_unsupported_shape(
      fmt::format("RowField({}.{}) used with non-UNWIND/BIND/carried-scalar alias", f.alias, f.field)));
}

SqlResult Emitter::binary(const E::Binary& b, const E& whole) {
  using Op = ir::IRBinOp;
  // A chain such as a + b + c is flattened to its three operands and passed to one builder, so a
  // long chain does not nest one call per plus sign. The whole expression is needed because the
  // chain is collected from the node itself, not from its two sides.
  if (b.op == Op::Add) {
    const std::vector<const E*> operands = ir::plus_chain_operands(whole);
    std::vector<std::string> sqls;
    for (const E* o : operands) {
      auto x = DALQ_TRY(expr(*o));
      sqls.push_back(std::move(x));
    }
    if (sqls.size() == 2) return sql_plus(sqls[0], sqls[1]);
    return sql_plus_chain(sqls);
  }
  // Equality compares contents, so references on either side are resolved first; a reference and a
  // full entity value would otherwise differ as bytes. The remaining operators below take the
  // operands as expr() gives them.
  if (b.op == Op::Eq || b.op == Op::Ne) {
    auto l = DALQ_TRY(full_value(*b.lhs));
    auto r = DALQ_TRY(full_value(*b.rhs));
    return comparison_as_bool_blob_sql(b.op == Op::Eq ? sql_equals(l, r) : sql_not_equals(l, r));
  }
  auto l = DALQ_TRY(expr(*b.lhs));
  auto r = DALQ_TRY(expr(*b.rhs));
  switch (b.op) {
    case Op::Sub: return sql_subtract(l, r);
    case Op::Mul: return sql_multiply(l, r);
    case Op::Div: return sql_divide(l, r);
    case Op::Mod: return fmt::format("(({}) % ({}))", l, r);
    case Op::Pow: return sql_power(l, r);
    case Op::Concat: return fmt::format("(({}) || ({}))", l, r);
    case Op::Lt:
    case Op::Lte:
    case Op::Gt:
    case Op::Gte: {
      const char* op = b.op == Op::Lt ? "<" : b.op == Op::Lte ? "<=" : b.op == Op::Gt ? ">" : ">=";
      // The operator is passed as text and the builder can refuse it. The four strings chosen
      // above are the only ones that reach it, so a refusal is reported as an internal error.
      auto c = sql_ordered_comparison(l, op, r);
      if (!c) return make_err(EngineError::internal(c.error()));
      return comparison_as_bool_blob_sql(*c);
    }
    case Op::In: return comparison_as_bool_blob_sql(sql_in_list(l, r));
    case Op::StartsWith:
      return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::StartsWith, r));
    case Op::EndsWith: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::EndsWith, r));
    case Op::Contains: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::Contains, r));
    // The operands are boolean blobs. SQL's own AND would convert X'01' to the number 0 and treat
    // true as false, which is why functions working on the blobs are used.
    case Op::And: return fmt::format("dalq_cypher_bool_and({}, {})", l, r);
    case Op::Or: return fmt::format("dalq_cypher_bool_or({}, {})", l, r);
    case Op::Xor: return fmt::format("dalq_cypher_bool_xor({}, {})", l, r);
    default: break;
  }
  return make_err(EngineError::internal("stage5 binary operator without a lowering"));
}

// Builds a searched CASE for both forms. With a subject, each arm becomes an equality test against
// it; without one, each arm is a condition. At least one arm is required, since CASE ELSE ... END
// is not valid SQL.
SqlResult Emitter::case_sql(const E::Case& c) {
  std::string out = "CASE";
  std::optional<std::string> subject;
  if (c.test) {
    // Subject and WHEN values are resolved like the two sides of an equality. The THEN and ELSE
    // results are not, so a reference may leave the CASE; may_hold_ref looks into these branches
    // for that reason.
    auto t = DALQ_TRY(full_value(**c.test));
    subject = std::move(t);
  }
  for (const auto& [when, then] : c.arms) {
    auto t = DALQ_TRY(expr(then));
    if (subject) {
      auto w = DALQ_TRY(full_value(when));
      out += fmt::format(" WHEN ({}) THEN ({})", sql_equals(*subject, w), t);
    } else {
      auto w = DALQ_TRY(expr(when));
      // The test against 1 makes false and NULL alike move on to the next arm.
      out += fmt::format(" WHEN ({}) = 1 THEN ({})", sql_bool_blob_to_truth(w), t);
    }
  }
  auto el = DALQ_TRY(expr(*c.else_));
  out += fmt::format(" ELSE ({}) END", el);
  return fmt::format("({})", out);
}

// The alternative held by the arguments selects the builder. The kind name matters to the single,
// current, map and truncate forms; the duration and epoch forms already name their result by the
// builder they call.
SqlResult Emitter::temporal(const ir::IRTemporalConstructorT<ir::SymVar>& c) {
  using A = ir::TemporalCtorArgs<ir::SymVar>;
  const char* kind = temporal_kind_name(c.kind);
  if (const auto* a = std::get_if<A::Single>(&c.args.v)) {
    auto x = DALQ_TRY(expr(*a->arg));
    return sql_temporal_from_string(kind, x);
  }
  if (const auto* a = std::get_if<A::Current>(&c.args.v)) {
    // Without a timezone argument the shorter call is used, which is not the same as passing NULL.
    // In both calls the kind goes in as a quoted SQL literal, while the other builders take the
    // bare name.
    if (a->timezone) {
      auto z = DALQ_TRY(expr(**a->timezone));
      return sql_temporal_current(quote_sql_string(kind), clock_of(a->clock), z);
    }
    return sql_temporal_current(quote_sql_string(kind), clock_of(a->clock));
  }
  // Keys stay plain names and values become SQL, in the order of the entries. The first value that
  // fails ends the loop and its error is returned.
  auto fields_of = [&](const std::vector<std::pair<std::string, E>>& in) -> Result<SqlFieldList, EngineError> {
    SqlFieldList out;
    for (const auto& [k, v] : in) {
      auto r = expr(v);
      if (!r) return make_err(std::move(r).error());
      out.emplace_back(k, std::move(r).value());
    }
    return out;
  };
  if (const auto* a = std::get_if<A::Map>(&c.args.v)) {
    auto f = fields_of(a->entries);
    if (!f) return make_err(std::move(f).error());
    return sql_temporal_from_map(kind, *f);
  }
  if (const auto* a = std::get_if<A::Truncate>(&c.args.v)) {
    auto unit = DALQ_TRY(expr(*a->unit));
    auto input = DALQ_TRY(expr(*a->input));
    auto f = fields_of(a->fields);
    if (!f) return make_err(std::move(f).error());
    return sql_temporal_truncate(kind, unit, input, *f);
  }
  if (const auto* a = std::get_if<A::DurationBetween>(&c.args.v)) {
    auto l = DALQ_TRY(expr(*a->lhs));
    auto r = DALQ_TRY(expr(*a->rhs));
    return sql_duration_between(static_cast<uint8_t>(a->unit), l, r);
  }
  if (const auto* a = std::get_if<A::Epoch>(&c.args.v)) {
    auto sec = DALQ_TRY(expr(*a->seconds));
    auto ns = DALQ_TRY(expr(*a->nanoseconds));
    return sql_datetime_fromepoch(sec, ns);
  }
  // The last remaining alternative is fetched without a test; std::get throws if a new argument
  // form was added without a branch above.
  const auto& a = std::get<A::EpochMillis>(c.args.v);
  auto ms = DALQ_TRY(expr(*a.millis));
  return sql_datetime_fromepochmillis(ms);
}

// Lowers accessors of graph variables. A variable can also stand for a plain value that has no
// entity id, so most branches test value_vars first: a name found there is treated as a value even
// if it is also known as a node or relationship.
SqlResult Emitter::graph(const G& g) {
  return std::visit(
      [&](const auto& x) -> SqlResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, G::NodeId> || std::is_same_v<T, G::EdgeId>) {
          return binds_id_column_ref(x.var);
        } else if constexpr (std::is_same_v<T, G::StartNodeId>) {
          // As a scalar subquery this gives NULL when the id is NULL or no edge has it, so rows
          // from an optional match are kept.
          return fmt::format("(SELECT e.from_node FROM edge e WHERE e.id = ({}))", binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, G::EndNodeId>) {
          return fmt::format("(SELECT e.to_node FROM edge e WHERE e.id = ({}))", binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, G::StartNodeProp> || std::is_same_v<T, G::EndNodeProp>) {
          constexpr bool start = std::is_same_v<T, G::StartNodeProp>;
          // The LEFT JOIN keeps the edge row when its end node lacks the property, giving NULL.
          // The two accessors differ only in the column joined on: from_node for the start,
          // to_node for the end.
          return fmt::format(
              "(SELECT {0} FROM edge e LEFT JOIN node_property np ON np.node_id = {3} AND np.key_id = {1} WHERE "
              "e.id = ({2}) LIMIT 1)",
              "np.value", resolved_key_id_sql(s_.keys(), x.key), binds_id_column_ref(x.var),
              start ? "e.from_node" : "e.to_node");
        } else if constexpr (std::is_same_v<T, G::EdgeType>) {
          return j_.edge_type(x.var);
        } else if constexpr (std::is_same_v<T, G::Prop>) {
          // The pseudo variable __unwind names no column of its own. It stands for the block's one
          // row alias and is refused when there are none or several, because the field would then
          // be ambiguous.
          if (x.var == "__unwind") {
            auto c = binds_value_column_ref(s_, x.key);
            if (!c) return make_err(stage5_unsupported_shape("graph __unwind.<field>: requires exactly one UNWIND/BIND alias"));
            return std::move(*c);
          }
          if (s_.value_vars.count(x.var)) {
            const std::string value_col = fmt::format("{}__value", x.var);
            // Checked before the column name is composed: the key __self has to read x__value,
            // whereas composing would look for x____self.
            if (is_value_field_name(x.key)) return binds_column_ref(value_col);
            const std::string col = fmt::format("{}__{}", x.var, x.key);
            // A field the block did not materialise is read from the value.
            if (!s_.has_column(col) && s_.has_column(value_col))
              return sql_dynamic_property_access(binds_column_ref(value_col), quote_sql_string(x.key));
            return binds_column_ref(col);
          }
          if (x.kind == ir::GraphVarKind::Edge) return j_.edge_property(s_.keys(), x.var, x.key);
          return j_.node_property(s_.keys(), x.var, x.key);
        } else if constexpr (std::is_same_v<T, G::Labels>) {
          if (s_.value_vars.count(x.var)) return make_err(stage5_unsupported_shape("labels() over UNWIND value not supported yet"));
          if (s_.is_node_var(x.var)) return sql_node_labels_json(binds_id_column_ref(x.var));
          if (s_.is_rel_var(x.var)) return make_err(stage5_unsupported_shape("labels() expects a node variable"));
          return make_err(stage5_unsupported_shape("labels(): unknown variable"));
        } else if constexpr (std::is_same_v<T, G::HasLabel>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("label predicate over UNWIND value not supported yet"));
          if (s_.is_node_var(x.var)) return node_label_test_sql(s_.labels(), binds_id_column_ref(x.var), x.label);
          if (s_.is_rel_var(x.var)) return make_err(stage5_unsupported_shape("label predicate expects a node variable"));
          return make_err(stage5_unsupported_shape("label predicate: unknown variable"));
        } else if constexpr (std::is_same_v<T, G::Keys>) {
          if (s_.value_vars.count(x.var)) return make_err(stage5_unsupported_shape("keys() over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          // The kind recorded in the accessor picks the table family here, not the scope's
          // variable sets, so the lowering has to have set it correctly.
          return x.kind == ir::GraphVarKind::Edge ? sql_edge_keys(id) : sql_node_keys(id);
        } else if constexpr (std::is_same_v<T, G::Properties>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("properties() over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          return x.kind == ir::GraphVarKind::Edge ? edge_properties_sql(id) : node_properties_sql(id);
        } else if constexpr (std::is_same_v<T, G::KeyValueStrings>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("[k IN keys(x) | k + '->' + x[k]] over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          return x.kind == ir::GraphVarKind::Edge ? edge_key_value_strings_sql(id) : node_key_value_strings_sql(id);
        } else {
          // The final branch takes all accessors not matched above and treats anything but nodes
          // and relationships as length. A new accessor type needs its own branch earlier, or it
          // would be handled as a path length.
          constexpr PathPart part = std::is_same_v<T, G::PathNodes>  ? PathPart::Nodes
                                    : std::is_same_v<T, G::PathRels> ? PathPart::Relationships
                                                                     : PathPart::Length;
          auto it = s_.path_accessor_vars.find(x.var);
          if (it == s_.path_accessor_vars.end()) {
            const char* fn = part == PathPart::Nodes ? "nodes()" : part == PathPart::Relationships ? "relationships()" : "length()";
            return make_err(stage5_unsupported_shape(fmt::format("{}: unknown path variable", fn)));
          }
          return path_part_sql(s_, it->second, part);
        }
      },
      g.v);
}

// Produces an argument for json_array or json_object. Plain text and numbers may stay SQL values,
// since those functions encode them, but structured values are wrapped in json(): without it,
// nested JSON text would be stored as a quoted string.
SqlResult Emitter::json(const E& e) {
  const auto* var = e.as<E::Var>();
  if (var && comprehension_var(var->var, "__value")) {
    // a comprehension variable: lowered below like any value
  } else if (post_) {
    // Over the grouped row an entity is recognised by its grouped column, otherwise by its id in
    // the binds row. Both are tried before the general lowering, so the entity is built from its
    // id without a detour through a runtime value.
    if (auto ent = post_aggregate_entity(e)) return entity_json_expr_sql(ent->first, ent->second);
  } else if (auto ent = entity_id_expr_sql(s_, e)) {
    return entity_json(e, ent->first, ent->second);
  }
  if (const auto* c = e.as<E::Const>()) {
    if (c->value.index() <= 4) return const_json_scalar(c->value);
    return const_list_json(c->value);
  }
  if (const auto* p = e.as<E::PropertyConst>()) {
    auto lit = DALQ_TRY(property_const_sql(p->value));
    // The literal is turned into JSON text and then marked with json(), so a list or map constant
    // nests as a structure.
    return fmt::format("json({})", sql_expr_to_json_text(lit));
  }
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return entity_json_expr_sql(EntityKind5::Node, binds_id_column_ref(r->var));
  if (const auto* r = e.as<E::RuntimeEdgeRef>())
    return entity_json_expr_sql(EntityKind5::Relationship, binds_id_column_ref(r->var));
  if (const auto* r = e.as<E::RuntimePathRef>()) {
    auto p = path_value_of_var_sql(s_, r->var, kCurrentRow);
    if (!p) return make_err(stage5_unsupported_shape("path variable not available in JSON expression"));
    return fmt::format("json({})", sql_expr_to_json_text(*p));
  }
  // Items are lowered with json() and not expr(), so a node inside a list becomes an object, and
  // lists within lists need no special case.
  if (const auto* l = e.as<E::List>()) {
    std::vector<std::string> items;
    for (const auto& x : l->items) {
      auto j = DALQ_TRY(json(x));
      items.push_back(std::move(j));
    }
    return sql_json_array_call(items);
  }
  if (const auto* m = e.as<E::Map>()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : m->entries) {
      auto j = DALQ_TRY(json(v));
      items.emplace_back(quote_sql_string(k), std::move(j));
    }
    return sql_json_object_call(items);
  }
  // The substring is returned without json(): the enclosing json_array or json_object encodes it
  // as a string, while json() would try to parse its text and fail on something like abc.
  if (const auto* sub = e.as<E::Substring>()) {
    auto a = DALQ_TRY(expr(*sub->value));
    auto b = DALQ_TRY(expr(*sub->start));
    if (sub->length) {
      auto c = DALQ_TRY(expr(**sub->length));
      return sql_substring(a, b, c);
    }
    return sql_substring(a, b);
  }
  auto x = DALQ_TRY(expr(e));
  // A reference held in a carried column renders as the value it points at.
  if (!post_ && may_hold_runtime_ref(e)) x = rendered_value(e, x);
  return fmt::format("json({})", sql_expr_to_json_text(x));
}

// The central dispatch, working in three steps: comprehension variables, then the nodes that mean
// something else over the grouped row, then the common lowering. Nodes not caught by the grouped
// step fall through, and their operands come back here with the same mode.
SqlResult Emitter::expr(const E& e) {
  return std::visit(
      [&](const auto& x) -> SqlResult {
        using T = std::decay_t<decltype(x)>;
        auto sub = [&](const ir::Box<E>& b) { return expr(*b); };
        // A comprehension variable hides every other meaning of its name.
        if constexpr (std::is_same_v<T, E::Var>) {
          if (auto v = comprehension_var(x.var, "__value")) return std::move(*v);
        } else if constexpr (std::is_same_v<T, E::RowField>) {
          if (auto v = comprehension_var(x.alias, x.field)) return std::move(*v);
        }
        // Only variables, fields and constants have a grouped form. Graph accessors, runtime
        // references and pattern counts need the binds row, which no longer exists after grouping,
        // so they are refused.
        if (post_) {
          if constexpr (std::is_same_v<T, E::Const>) {
            auto lit = sql_canonical_property_literal(x.value);
            if (!lit) return make_err(EngineError::internal(lit.error()));
            return std::move(lit).value().sql;
          } else if constexpr (std::is_same_v<T, E::Var>) {
            if (a_) {
              if (auto it = a_->find(x.var); it != a_->end()) return fmt::format("({})", it->second);
            }
            // The name is quoted without a row prefix, because it is an output column of the
            // grouped subquery and not a column of the binds row.
            return quote_sql_ident(x.var);
          } else if constexpr (std::is_same_v<T, E::RowField>) {
            return quote_sql_ident(fmt::format("{}__{}", x.alias, x.field));
          } else if constexpr (std::is_same_v<T, E::Graph>) {
            return make_err(
                stage5_unsupported_shape("post-aggregate outer projection still contains a graph expression"));
          } else if constexpr (std::is_same_v<T, E::RuntimeNodeRef> || std::is_same_v<T, E::RuntimeEdgeRef> ||
                               std::is_same_v<T, E::RuntimePathRef> || std::is_same_v<T, E::RuntimeNan>) {
            return make_err(stage5_unsupported_shape("post-aggregate outer projection still contains a runtime ref"));
          } else if constexpr (std::is_same_v<T, E::PatternCount>) {
            return make_err(stage5_unsupported_shape("post-aggregate pattern counts are not supported yet"));
          }
        }
        if constexpr (std::is_same_v<T, E::Const>) {
          return runtime_literal(x.value);
        } else if constexpr (std::is_same_v<T, E::PropertyConst>) {
          return property_const_sql(x.value);
        } else if constexpr (std::is_same_v<T, E::Var>) {
          return var(x.var);
        } else if constexpr (std::is_same_v<T, E::RowField>) {
          return row_field(x);
        } else if constexpr (std::is_same_v<T, E::Graph>) {
          return graph(x.g);
        } else if constexpr (std::is_same_v<T, E::RuntimeNodeRef>) {
          return entity_value_sql(EntityKind5::Node, binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, E::RuntimeEdgeRef>) {
          return entity_value_sql(EntityKind5::Relationship, binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, E::RuntimePathRef>) {
          auto p = path_value_of_var_sql(s_, x.var, kCurrentRow);
          if (!p) return make_err(stage5_unsupported_shape("path variable not available in scalar expression"));
          return std::move(*p);
        } else if constexpr (std::is_same_v<T, E::RuntimeNan>) {
          return make_err(stage5_unsupported_shape("runtime NaN is only supported in Stage3 bind rows"));
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          // Passes the node itself as well, since the flattening of plus chains starts from it.
          return binary(x, e);
        } else if constexpr (std::is_same_v<T, E::List> || std::is_same_v<T, E::Map>) {
          // Lists and maps have a single construction path: json() builds the content, resolving
          // references in the items, and the result is wrapped as a value blob.
          auto j = DALQ_TRY(json(e));
          return json_value_blob_sql(j);
        } else if constexpr (std::is_same_v<T, E::TemporalConstructor>) {
          return temporal(x.ctor);
        } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
          return comprehension(x);
        } else if constexpr (std::is_same_v<T, E::ListAccess>) {
          auto l = DALQ_TRY(sub(x.list));
          auto i = DALQ_TRY(sub(x.index));
          return sql_subscript(l, i);
        } else if constexpr (std::is_same_v<T, E::ListSlice>) {
          auto l = DALQ_TRY(sub(x.list));
          std::optional<std::string> a, b;
          if (x.start) {
            auto v = DALQ_TRY(sub(*x.start));
            a = std::move(v);
          }
          if (x.end) {
            auto v = DALQ_TRY(sub(*x.end));
            b = std::move(v);
          }
          // A missing bound is passed as nullopt, which differs from a bound whose value is NULL.
          // The views point into a and b, which live until the call has returned.
          return sql_list_slice(l, a ? std::optional<std::string_view>(*a) : std::nullopt,
                                b ? std::optional<std::string_view>(*b) : std::nullopt);
        } else if constexpr (std::is_same_v<T, E::DynamicPropertyAccess>) {
          auto v = DALQ_TRY(sub(x.value));
          return property_access_sql(*x.value, v, quote_sql_string(x.key));
        } else if constexpr (std::is_same_v<T, E::DynamicPropertyAccessExpr>) {
          auto v = DALQ_TRY(sub(x.value));
          auto k = DALQ_TRY(sub(x.key));
          return property_access_sql(*x.value, v, k);
        } else if constexpr (std::is_same_v<T, E::IfNull>) {
          auto a = DALQ_TRY(sub(x.lhs));
          auto b = DALQ_TRY(sub(x.rhs));
          return fmt::format("COALESCE({}, {})", a, b);
        } else if constexpr (std::is_same_v<T, E::Case>) {
          return case_sql(x);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          // Tests the stored value without resolving it: a reference is not NULL, so rendering the
          // entity would add cost and nothing else. The 0 or 1 of the test is turned into a
          // boolean blob.
          auto a = DALQ_TRY(sub(x.arg));
          return sql_truth_to_bool_blob(fmt::format("({}) IS NULL", a));
        } else if constexpr (std::is_same_v<T, E::IsNotNull>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_truth_to_bool_blob(fmt::format("({}) IS NOT NULL", a));
        } else if constexpr (std::is_same_v<T, E::Range>) {
          auto a = DALQ_TRY(sub(x.start));
          auto b = DALQ_TRY(sub(x.end));
          auto c = DALQ_TRY(sub(x.step));
          return scalar_range_sql(a, b, c);
        } else if constexpr (std::is_same_v<T, E::Size>) {
          // The size of a filtered list is counted directly when possible, without building the
          // list. An empty optional means the shape does not allow it and the general path below
          // is taken; an error inside the optional is returned as it is.
          if (const auto* lc = x.arg->template as<E::ListComprehension>()) {
            if (auto counted = comprehension_count(*lc)) return std::move(*counted);
          }
          auto a = DALQ_TRY(sub(x.arg));
          return sql_size(a);
        } else if constexpr (std::is_same_v<T, E::PatternCount>) {
          return stage5_pattern_predicate_sql(s_, *x.pattern, PatternSqlForm::Count);
        } else if constexpr (std::is_same_v<T, E::Ceil>) {
          auto a = DALQ_TRY(sub(x.arg));
          // CAST cuts towards zero, so only positive fractions need one added: 2.3 is cut to 2 and
          // becomes 3, -2.3 is cut to -2 and stays, 4.0 equals its cast and gives 4. NULL fails
          // both tests and the cast in ELSE returns NULL. The operand occurs six times, hence the
          // single evaluation.
          return with_value_once(a, [](std::string_view v) {
            return fmt::format(
                "(CASE WHEN ({0}) = CAST(({0}) AS INTEGER) THEN CAST(({0}) AS INTEGER) WHEN ({0}) > 0 THEN CAST(({0}) "
                "AS INTEGER) + 1 ELSE CAST(({0}) AS INTEGER) END)",
                v);
          });
        } else if constexpr (std::is_same_v<T, E::Round>) {
          auto a = DALQ_TRY(sub(x.value));
          if (x.precision) {
            auto p = DALQ_TRY(sub(*x.precision));
            return fmt::format("dalq_cypher_round({}, {})", a, p);
          }
          return fmt::format("dalq_cypher_round({})", a);
        } else if constexpr (std::is_same_v<T, E::ToInteger>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_to_integer(a);
        } else if constexpr (std::is_same_v<T, E::ToFloat>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_to_float(a);
        } else if constexpr (std::is_same_v<T, E::ToBoolean>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_to_boolean(a);
        } else if constexpr (std::is_same_v<T, E::ToString>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_to_string(a);
        } else if constexpr (std::is_same_v<T, E::Lower>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_lower(a);
        } else if constexpr (std::is_same_v<T, E::Trim>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_trim(a);
        } else if constexpr (std::is_same_v<T, E::Labels>) {
          // A known node is addressed by its id column. Otherwise the argument is a value known
          // only when the query runs, and the function has to extract the node id from it.
          if (auto ent = entity_id_expr_sql(s_, *x.arg); ent && ent->first == EntityKind5::Node)
            return sql_node_labels_json(ent->second);
          auto a = DALQ_TRY(sub(x.arg));
          return sql_node_labels_json(fmt::format("dalq_cypher_labels_node_id({})", a));
        } else if constexpr (std::is_same_v<T, E::Keys>) {
          // The keys are read from the value's contents, so a carried reference must be resolved
          // first; the bare reference has none to list.
          auto a = DALQ_TRY(full_value(*x.arg));
          return sql_dynamic_keys(a);
        } else if constexpr (std::is_same_v<T, E::Type>) {
          if (auto ent = entity_id_expr_sql(s_, *x.arg); ent && ent->first == EntityKind5::Relationship)
            return sql_edge_type_of_id(ent->second);
          auto a = DALQ_TRY(full_value(*x.arg));
          return sql_type_of_relationship(a);
        } else if constexpr (std::is_same_v<T, E::PathNodes>) {
          auto a = DALQ_TRY(full_value(*x.arg));
          return sql_path_nodes_json(a);
        } else if constexpr (std::is_same_v<T, E::PathRels>) {
          auto a = DALQ_TRY(full_value(*x.arg));
          return sql_path_relationships_json(a);
        } else if constexpr (std::is_same_v<T, E::Rand>) {
          // random() gives a signed 64-bit integer. Adding 2^63 and dividing by 2^64 maps the
          // smallest value to 0 and the value 0 to 0.5. The constants are written as reals so that
          // the addition cannot overflow an integer.
          return std::string("((random() + 9223372036854775808.0) / 18446744073709551616.0)");
        } else if constexpr (std::is_same_v<T, E::Abs>) {
          auto a = DALQ_TRY(sub(x.arg));
          return fmt::format("ABS({})", a);
        } else if constexpr (std::is_same_v<T, E::Sqrt>) {
          auto a = DALQ_TRY(sub(x.arg));
          return fmt::format("dalq_cypher_sqrt({})", a);
        } else if constexpr (std::is_same_v<T, E::VectorSimilarityCosine>) {
          auto a = DALQ_TRY(sub(x.lhs));
          auto b = DALQ_TRY(sub(x.rhs));
          return fmt::format("dalq_cypher_vector_similarity_cosine({}, {})", a, b);
        } else if constexpr (std::is_same_v<T, E::Head> || std::is_same_v<T, E::Last>) {
          auto a = DALQ_TRY(sub(x.arg));
          // Both are the same element access, with index 0 for the first and -1 for the last
          // element.
          return list_element_sql(sql_expr_to_json_text(a), std::is_same_v<T, E::Head> ? "0" : "-1");
        } else if constexpr (std::is_same_v<T, E::Reverse>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_reverse(a);
        } else if constexpr (std::is_same_v<T, E::All>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_all(a);
        } else if constexpr (std::is_same_v<T, E::Any>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_any(a);
        } else if constexpr (std::is_same_v<T, E::Single>) {
          auto a = DALQ_TRY(sub(x.arg));
          return sql_single(a);
        } else if constexpr (std::is_same_v<T, E::Split>) {
          auto a = DALQ_TRY(sub(x.value));
          auto b = DALQ_TRY(sub(x.delimiter));
          return sql_split(a, b);
        } else if constexpr (std::is_same_v<T, E::Call>) {
          std::vector<std::string> args;
          for (const auto& a : x.args) args.push_back(DALQ_TRY(sub(a)));
          return scalar_call_sql(x.fn, args);
        } else {
          // Substring is the one type left for the final branch. The assertion makes a new
          // expression type without a lowering fail to compile instead of being treated as a
          // substring.
          static_assert(std::is_same_v<T, E::Substring>);
          auto a = DALQ_TRY(sub(x.value));
          auto b = DALQ_TRY(sub(x.start));
          if (x.length) {
            auto c = DALQ_TRY(sub(*x.length));
            return sql_substring(a, b, c);
          }
          return sql_substring(a, b);
        }
      },
      e.v);
}

std::optional<std::string> Emitter::comprehension_var(std::string_view name, std::string_view field) const {
  // Searched from the innermost comprehension outwards, so in [x IN xs | [x IN x | x]] the last x
  // is the inner one. A value-like field gives the element itself, any other is looked up as a
  // property of the element.
  for (auto it = lc_.rbegin(); it != lc_.rend(); ++it) {
    if (it->first != name) continue;
    std::string v = json_each_value_sql(it->second);
    if (is_value_field_name(field)) return v;
    return sql_dynamic_property_access(v, quote_sql_string(field));
  }
  return std::nullopt;
}

namespace {
// Keeps a comprehension variable in scope for the lowering of its parts.
struct ScopeEntry {
  // The destructor removes the entry, so the early returns hidden in DALQ_TRY also restore the
  // stack. Entries must end in reverse order of their creation, which block scope guarantees.
  // Copying is disabled because each copy would remove another entry.
  std::vector<std::pair<std::string, std::string>>& scope;
  ScopeEntry(std::vector<std::pair<std::string, std::string>>& s, std::string var, std::string alias) : scope(s) {
    scope.emplace_back(std::move(var), std::move(alias));
  }
  ~ScopeEntry() { scope.pop_back(); }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;
};

// value reads the list through the name it is given.
template <class Make>
std::string json_array_guard(std::string_view j, Make&& value) {
  // The order of the tests matters: json_type raises an error on malformed text, so json_valid has
  // to come first. The text [1,2] reaches value, whereas an object, malformed text and NULL all
  // give NULL.
  return with_value_once(j, [&](std::string_view v) {
    return fmt::format(
        "(CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({0}) = 0 THEN NULL WHEN json_type({0}) <> 'array' THEN NULL "
        "ELSE {1} END)",
        v, value(v));
  });
}
}  // namespace

// Must run after the iterator was put in scope, or the condition would resolve its name as a
// column of the row. Comparing with 1 drops elements whose condition is false or NULL.
SqlResult Emitter::comprehension_where(const E::ListComprehension& c) {
  if (!c.condition) return std::string();
  auto cond = DALQ_TRY(expr(**c.condition));
  return fmt::format("WHERE ({}) = 1", sql_bool_blob_to_truth(cond));
}

SqlResult Emitter::comprehension(const E::ListComprehension& c) {
  // The source is lowered before the iterator comes into scope, so in [x IN x | ...] the source
  // still means the outer x.
  auto src = DALQ_TRY(expr(*c.source));
  // Numbered by depth: the outermost comprehension uses __lc0 and one in its transform or
  // condition uses __lc1, so the inner subquery can still read the outer element.
  const std::string a = fmt::format("__lc{}", lc_.size());
  ScopeEntry entry(lc_, c.iterator_alias, a);
  // Without a transform the element itself is the result.
  std::string elem = json_each_value_sql(a);
  if (c.transform) {
    auto t = DALQ_TRY(expr(**c.transform));
    elem = std::move(t);
  }
  // The shared builder reads the source once: nested comprehensions and
  // quantifiers then grow the SQL linearly.
  if (!c.condition) return sql_list_comprehension(src, a, elem, std::nullopt);
  auto cond = DALQ_TRY(expr(**c.condition));
  return sql_list_comprehension(src, a, elem, cond);
}

// Three outcomes: an empty optional if the transform is more than the iterator itself, an error
// wrapped in the optional if lowering fails, and otherwise the counting SQL. Because of this
// return type the errors are passed on by hand and not with DALQ_TRY.
std::optional<SqlResult> Emitter::comprehension_count(const E::ListComprehension& c) {
  if (c.transform) {
    const E& t = **c.transform;
    const auto* v = t.as<E::Var>();
    const auto* f = t.as<E::RowField>();
    // The iterator counts as unchanged when named alone or through an empty, __self or __value
    // field. The field name value is not in this list, so [x IN xs | x.value] takes the general
    // path.
    const bool identity = (v && v->var == c.iterator_alias) ||
                          (f && f->alias == c.iterator_alias &&
                           (f->field.empty() || f->field == "__self" || f->field == "__value"));
    if (!identity) return std::nullopt;
  }
  auto src = expr(*c.source);
  if (!src) return SqlResult(make_err(std::move(src).error()));
  const std::string j = sql_expr_to_json_text(*src);
  const std::string a = fmt::format("__lcc{}", lc_.size());
  ScopeEntry entry(lc_, c.iterator_alias, a);
  auto where = comprehension_where(c);
  if (!where) return SqlResult(make_err(std::move(where).error()));
  // With the guard, a source that is NULL or no list gives NULL, while an empty list gives 0 from
  // COUNT.
  return SqlResult(json_array_guard(j, [&](std::string_view v) {
    return fmt::format("(SELECT COUNT(*) FROM json_each({}) AS {} {})", v, a, *where);
  }));
}

// The grouped counterpart of entity_id_expr_sql: the column is quoted by name and has no row
// prefix. A coalesce qualifies only if both sides are entities of the same kind, since the joined
// id would otherwise not say which table it belongs to.
std::optional<std::pair<EntityKind5, std::string>> Emitter::post_aggregate_entity(const E& e) const {
  using Out = std::pair<EntityKind5, std::string>;
  auto of_name = [&](const std::string& name) -> std::optional<Out> {
    if (s_.is_node_var(name)) return Out{EntityKind5::Node, quote_sql_ident(name)};
    if (s_.is_rel_var(name)) return Out{EntityKind5::Relationship, quote_sql_ident(name)};
    return std::nullopt;
  };
  if (const auto* v = e.as<E::Var>()) return of_name(v->var);
  if (const auto* g = e.as<E::Graph>()) {
    if (const auto* n = std::get_if<G::NodeId>(&g->g.v)) return of_name(n->var);
    if (const auto* r = std::get_if<G::EdgeId>(&g->g.v)) return of_name(r->var);
    return std::nullopt;
  }
  if (const auto* f = e.as<E::IfNull>()) {
    auto a = post_aggregate_entity(*f->lhs);
    auto b = post_aggregate_entity(*f->rhs);
    if (a && b && a->first == b->first) return Out{a->first, fmt::format("COALESCE({}, {})", a->second, b->second)};
  }
  return std::nullopt;
}

}  // namespace

SqlResult emit_post_aggregate_projection(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                                         const Stage5AliasContext* aliases) {
  // Calls expr() directly and not top(): the pasted alias text may contain an aggregate, which
  // must stay in the enclosing SELECT.
  return Emitter(scope, joins, aliases, true).expr(e);
}

SqlResult emit_stage5_scalar_expr(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                                  const Stage5AliasContext* aliases) {
  Emitter em(scope, joins, aliases);
  // The emitter has to be a named object, because the callback reads the same instance whose
  // renderings top() wraps afterwards.
  return em.top(e, [&] { return em.expr(e); });
}

SqlResult stage5_graph_accessor_sql(const Stage5Scope& scope, JoinRegistry& joins, const G& g) {
  return Emitter(scope, joins, nullptr).graph(g);
}

SqlResult expr_json_sql(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                        const Stage5AliasContext* aliases) {
  Emitter em(scope, joins, aliases);
  return em.top(e, [&] { return em.json(e); });
}

// Recognises expressions that are surely one node or relationship and returns its kind with the
// SQL of its id. Callers can then work from the id instead of a full value. An empty result means
// the kind is not known here, so they fall back to the general lowering.
std::optional<std::pair<EntityKind5, std::string>> entity_id_expr_sql(const Stage5Scope& s, const E& e) {
  using Out = std::pair<EntityKind5, std::string>;
  if (const auto* v = e.as<E::Var>()) {
    // A value variable is turned away first, because its column holds a value and not an id.
    if (s.value_vars.count(v->var)) return std::nullopt;
    if (s.is_node_var(v->var)) return Out{EntityKind5::Node, binds_id_column_ref(v->var)};
    if (s.is_rel_var(v->var)) return Out{EntityKind5::Relationship, binds_id_column_ref(v->var)};
    return std::nullopt;
  }
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return Out{EntityKind5::Node, binds_id_column_ref(r->var)};
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return Out{EntityKind5::Relationship, binds_id_column_ref(r->var)};
  if (const auto* f = e.as<E::IfNull>()) {
    auto is_null_const = [](const E& x) {
      const auto* c = x.as<E::Const>();
      return c && c->value.index() == 0;
    };
    auto a = entity_id_expr_sql(s, *f->lhs);
    auto b = entity_id_expr_sql(s, *f->rhs);
    if (a && b && a->first == b->first)
      return Out{a->first, fmt::format("COALESCE({}, {})", a->second, b->second)};
    // coalesce(n, NULL) is just n, so the constant side is dropped. Any other side that is no
    // entity could supply a value of a different sort, and the whole expression then has no single
    // kind.
    if (a && !b && is_null_const(*f->rhs)) return a;
    if (b && !a && is_null_const(*f->lhs)) return b;
  }
  return std::nullopt;
}

namespace {
std::string runtime_ref_value_body(const Stage5Scope& s, std::string_view x, std::string_view row) {
  // A reference is a tag byte followed by text, either id or id:row. substr from position 2 skips
  // the tag, and the cast reads the rest as text. A path reference whose text is 3:17 means row 17
  // of path 3.
  const std::string p = fmt::format("CAST(substr(({0}), 2) AS TEXT)", fmt::format("({})", x));
  const std::string id = fmt::format(
      "CAST((CASE WHEN instr(({0}), ':') > 0 THEN substr(({0}), 1, instr(({0}), ':') - 1) ELSE ({0}) END) AS "
      "INTEGER)",
      p);
  // A path reference without a colon carries no row of its own, so the row passed by the caller is
  // used.
  const std::string path_row = fmt::format(
      "CAST((CASE WHEN instr(({0}), ':') > 0 THEN substr(({0}), instr(({0}), ':') + 1) ELSE ({1}) END) AS INTEGER)",
      p, row);
  // Several names can share one path id. The set leaves one CASE arm for each id and gives the
  // arms a stable order, so equal scopes yield equal SQL text.
  std::set<uint32_t> path_ids;
  for (const auto& [name, pid] : s.path_vars) path_ids.insert(pid);
  std::string path_value = "NULL";
  if (!path_ids.empty()) {
    std::string arms;
    for (uint32_t pid : path_ids) {
      if (!arms.empty()) arms += " ";
      arms += fmt::format("WHEN {} THEN {}", pid, named_path_json_sql(path_table_name(pid), path_row));
    }
    path_value = fmt::format("(CASE ({0}) {1} ELSE NULL END)", id, arms);
  }
  // The tag tests guard the casts: only a value that starts with 0x80, 0x81 or 0x82 is taken
  // apart. Everything else, including NULL, comes back unchanged through ELSE, so it is correct to
  // call this on a value that may not be a reference.
  return fmt::format(
      "(CASE\n            WHEN {0} THEN {1}\n            WHEN {2} THEN {3}\n            WHEN {4} THEN {5}\n       "
      "     ELSE {6}\n           END)",
      blob_tag_test_sql(x, 0x80), node_value_sql(id), blob_tag_test_sql(x, 0x81), relationship_value_sql(id),
      blob_tag_test_sql(x, 0x82), path_value, fmt::format("({})", x));
}
}  // namespace

// The reference test reads the value many times: it is evaluated once.
std::string runtime_ref_value_sql(const Stage5Scope& s, std::string_view x, std::string_view row) {
  return with_value_once(x, [&](std::string_view v) { return runtime_ref_value_body(s, v, row); });
}

std::string const_runtime_literal_sql(const PrimV& v) { return runtime_literal(v); }

namespace {
// free: names whose values hold no reference (symbolic trees only).
template <class V>
bool may_hold_ref(const ir::IRExprT<V>& e, const std::set<std::string, std::less<>>* free = nullptr) {
  using E = ir::IRExprT<V>;
  // Checked before the general list, which would otherwise answer true for each variable. Only
  // plain variables can be excused this way; a field read stays a possible reference whatever its
  // alias.
  if constexpr (std::is_same_v<V, ir::SymVar>) {
    if (const auto* v = e.template as<typename E::Var>(); v && free && free->count(v->var)) return false;
  }
  // These read a value whose content is not known until the query runs, or are references
  // themselves. The answer is deliberately wide: a wrong true costs a longer rendering, a wrong
  // false would let a raw reference through.
  if (e.template is<typename E::Var>() || e.template is<typename E::RowField>() ||
      e.template is<typename E::RuntimeNodeRef>() || e.template is<typename E::RuntimeEdgeRef>() ||
      e.template is<typename E::RuntimePathRef>() || e.template is<typename E::ListAccess>() ||
      e.template is<typename E::DynamicPropertyAccess>() || e.template is<typename E::DynamicPropertyAccessExpr>() ||
      e.template is<typename E::Head>() || e.template is<typename E::Last>())
    return true;
  if (const auto* f = e.template as<typename E::IfNull>()) return may_hold_ref(*f->lhs, free) || may_hold_ref(*f->rhs, free);
  if (const auto* c = e.template as<typename E::Case>()) {
    // Only the branch results count. The subject and the conditions choose a branch but never
    // become the value.
    for (const auto& arm : c->arms)
      if (may_hold_ref(arm.second, free)) return true;
    return may_hold_ref(*c->else_, free);
  }
  if (const auto* b = e.template as<typename E::Binary>()) {
    // Relies on the enum order: operators up to Concat can pass operand content on, for instance
    // when a list is extended, while those after it are taken to give booleans. A new operator
    // must be placed on the right side of Concat.
    if (b->op <= ir::IRBinOp::Concat) return may_hold_ref(*b->lhs, free) || may_hold_ref(*b->rhs, free);
  }
  return false;
}
}  // namespace

bool may_hold_runtime_ref(const ir::ResExpr& e) { return may_hold_ref(e); }

bool may_hold_runtime_ref(const E& e) { return may_hold_ref(e); }

bool may_hold_runtime_ref(const E& e, const std::set<std::string, std::less<>>& reference_free) {
  return may_hold_ref(e, &reference_free);
}

// True only for a variable that the block knows neither as a column nor as a node or relationship.
// Anything that is not a plain variable answers false at once.
bool is_runtime_ref_variable(const Stage5Scope& s, const E& e) {
  const auto* v = e.as<E::Var>();
  if (!v) return false;
  if (s.has_column(v->var) || s.is_node_var(v->var) || s.is_rel_var(v->var)) return false;
  return may_hold_runtime_ref(e);
}

// Derives a type code without running anything: 0 for integers, 1 for floats and 3 when nothing
// definite is known. A variable takes the code of its column.
uint8_t scalar_sql_type(const Stage5Scope& s, const E& e) {
  if (const auto* v = e.as<E::Var>()) {
    if (const Stage5Column* c = s.column(v->var)) return c->sql_type;
    return 3;
  }
  if (const auto* c = e.as<E::Const>()) {
    if (c->value.index() == 2) return 0;
    if (c->value.index() == 3) return 1;
    return 3;
  }
  if (e.is<E::ToInteger>()) return 0;
  if (e.is<E::Round>() || e.is<E::ToFloat>() || e.is<E::VectorSimilarityCosine>()) return 1;
  const E* operand = nullptr;
  if (const auto* x = e.as<E::Ceil>()) operand = &*x->arg;
  if (const auto* x = e.as<E::Abs>()) operand = &*x->arg;
  if (const auto* x = e.as<E::Sqrt>()) operand = &*x->arg;
  if (operand) {
    // The numeric functions report a float once their operand is known to be an integer or a
    // float: for sqrt(4) the constant gives 0 and the result is 1. An operand of code 2 or 3 gives
    // 3.
    const uint8_t t = scalar_sql_type(s, *operand);
    return t == 2 || t == 3 ? 3 : 1;
  }
  return 3;
}

std::optional<std::string> binds_value_column_ref(const Stage5Scope& s, std::string_view field) {
  // Works only with exactly one row alias. With the alias x, an empty field gives x__value and the
  // field name gives x__name; the composed column is not checked against the scope.
  if (s.row_aliases.size() != 1) return std::nullopt;
  const std::string& a = s.row_aliases.front();
  if (is_value_field_name(field)) return binds_column_ref(fmt::format("{}__value", a));
  return binds_column_ref(fmt::format("{}__{}", a, field));
}

}  // namespace dalq
