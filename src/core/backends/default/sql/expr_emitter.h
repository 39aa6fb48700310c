// The one dispatch over IR expression kinds for the SQL emitters. A site
// (the read SELECT, a Stage 3 binds fill, a Stage 4 write value, a Stage 5
// projection, ...) derives from SqlExprEmitter<V> and overrides the hooks it
// needs; every other kind gets the shared default, which lowers the children
// through emit() (so recursion comes back through the site's hooks).
//
// A new site must say what its names mean: on_const, on_var, on_row_field,
// on_graph, on_runtime_ref and on_comprehension have no default. The rest
// have one: values follow the runtime encoding (booleans X'01'/X'00', lists
// and maps JSON-value blobs) and operands read several times are evaluated
// once (sql_with_values). Override a kind only where the site's SQL differs.
//
// The template bodies live in expr_emitter.cpp, instantiated for the two
// variable forms (ir::SymVar and ir::Slot); this header stays light.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

template <class V>
class SqlExprEmitter {
 public:
  using E = ir::IRExprT<V>;
  using G = ir::Graph<V>;
  using Sql = Result<std::string, EngineError>;

  virtual ~SqlExprEmitter() = default;

  // The SQL of e: on_intercept first, then the hook of e's kind.
  Sql emit(const E& e);
  // The hook of e's kind, without on_intercept.
  Sql dispatch(const E& e);

 protected:
  SqlExprEmitter() = default;
  SqlExprEmitter(const SqlExprEmitter&) = default;
  SqlExprEmitter& operator=(const SqlExprEmitter&) = default;

  // Seen before the dispatch with the whole node; an answer replaces it.
  // For sites that treat several kinds alike (a comprehension variable that
  // hides a name, a grouped row where graph access is gone).
  virtual std::optional<Sql> on_intercept(const E&) { return std::nullopt; }

  // ---- what names mean at the site (no default)
  virtual Sql on_const(const typename E::Const& c, const E& whole) = 0;
  virtual Sql on_var(const typename E::Var& v, const E& whole) = 0;
  // Whether on_var gives the variable's value itself (a path built from the
  // row's own columns), so that an element read from a list literal may be
  // that SQL; a variable held in a form of its own (an unwound path) is not.
  virtual bool var_sql_is_value(const typename E::Var&) const { return false; }
  virtual Sql on_row_field(const typename E::RowField& f, const E& whole) = 0;
  // Property, labels, type, id and path accessors of a graph variable.
  virtual Sql on_graph(const G& g, const E& whole) = 0;
  // RuntimeNodeRef, RuntimeEdgeRef and RuntimePathRef (whole tells which).
  virtual Sql on_runtime_ref(const E& whole) = 0;
  // The comprehension variable's scope is the site's to open.
  virtual Sql on_comprehension(const typename E::ListComprehension& c, const E& whole) = 0;

  // ---- kinds with a shared default
  virtual Sql on_property_const(const typename E::PropertyConst& c, const E& whole);
  virtual Sql on_runtime_nan(const E& whole);
  // Lowers both operands (lhs first) and hands them to on_binary_op; three or
  // more additions nested to the left (a + b + c) are one call that reads
  // each operand once and adds in written order.
  virtual Sql on_binary(const typename E::Binary& b, const E& whole);
  virtual Sql on_binary_op(ir::IRBinOp op, const std::string& l, const std::string& r);
  // JSON-value blobs of json_array / json_object over on_json_element.
  virtual Sql on_list(const typename E::List& l, const E& whole);
  virtual Sql on_map(const typename E::Map& m, const E& whole);
  // An element of a list or map literal as a JSON argument; a nested list or
  // map literal is its json_array / json_object call itself.
  virtual Sql on_json_element(const E& item);
  Sql json_array_of(const typename E::List& l);
  Sql json_object_of(const typename E::Map& m);
  virtual Sql on_temporal(const ir::IRTemporalConstructorT<V>& t, const E& whole);
  virtual Sql on_list_access(const typename E::ListAccess& a, const E& whole);
  virtual Sql on_list_slice(const typename E::ListSlice& s, const E& whole);
  // x.key and x[key] of a value (both DynamicPropertyAccess kinds); a node or
  // relationship id (n[key] of a graph variable) reads the stored property.
  // key_name is the key as written for x.key, null for x[expr].
  virtual Sql on_property_access(const E& value, const std::string& value_sql, const std::string& key_sql,
                                 const std::string* key_name);
  virtual Sql on_if_null(const typename E::IfNull& n, const E& whole);
  // case_sql without binding the tested value.
  virtual Sql on_case(const typename E::Case& c, const E& whole);
  // The tested value of a simple CASE and the values its arms compare with.
  virtual Sql on_case_operand(const E& x);
  // A condition's truth value (1, 0 or NULL) from a boolean value.
  virtual std::string on_truth(std::string_view value);
  virtual Sql on_is_null(const typename E::IsNull& n, const E& whole);
  virtual Sql on_is_not_null(const typename E::IsNotNull& n, const E& whole);
  virtual Sql on_range(const typename E::Range& r, const E& whole);
  virtual Sql on_size(const typename E::Size& s, const E& whole);
  virtual Sql on_pattern_count(const typename E::PatternCount& p, const E& whole);
  virtual Sql on_pattern_comprehension(const typename E::PatternComprehension& p, const E& whole);
  // The argument of toInteger/toFloat/toBoolean/toString.
  virtual Sql on_conversion_arg(const E& arg);
  virtual Sql on_labels(const typename E::Labels& x, const E& whole);
  virtual Sql on_keys(const typename E::Keys& x, const E& whole);
  virtual Sql on_type(const typename E::Type& x, const E& whole);
  virtual Sql on_path_nodes(const typename E::PathNodes& x, const E& whole);
  virtual Sql on_path_rels(const typename E::PathRels& x, const E& whole);
  virtual Sql on_head(const typename E::Head& x, const E& whole);
  virtual Sql on_last(const typename E::Last& x, const E& whole);
  virtual Sql on_reverse(const typename E::Reverse& x, const E& whole);
  virtual Sql on_all(const typename E::All& x, const E& whole);
  virtual Sql on_any(const typename E::Any& x, const E& whole);
  virtual Sql on_single(const typename E::Single& x, const E& whole);
  virtual Sql on_substring(const typename E::Substring& x, const E& whole);
  // A function of the shared call table (toUpper, left, floor, ...): the
  // arguments through emit(), the SQL from the table; reduce() through
  // reduce_sql.
  virtual Sql on_call(const typename E::Call& c, const E& whole);
  // `body` with each name read as the variable of a comprehension whose
  // element is the json_each-style row of the paired SQL alias (columns type
  // and value, as json_each_row_value reads them): how reduce() scopes its
  // accumulator and element. A site without comprehensions answers the
  // error it gives for them.
  virtual Sql on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names);
  // An operand as a runtime value (a site that writes lists or maps as JSON
  // text wraps them): reduce()'s initial value and list.
  virtual Sql value_of(const E& e) { return emit(e); }

  // ---- helpers for overrides
  // CASE whose THEN and ELSE values are lowered by `value`. With bind_test a
  // tested value that several arms read and that is no plain reference is
  // evaluated once (sql_with_values); a site leaves it unbound where the
  // value may be an aggregate of the enclosing SELECT.
  Sql case_sql(const typename E::Case& c, bool bind_test, const std::function<Sql(const E&)>& value);
  // Both operands lowered (lhs first) and handed to on_binary_op.
  Sql binary_pair(const typename E::Binary& b);
  // reduce(acc = init, x IN list | step) as a recursive common table
  // expression: one row per element, the accumulator carried from row to
  // row, the list held once (dalq_cypher_list_hold) and each element read
  // from it by position.
  Sql reduce_sql(const typename E::Call& c);

 private:
  // Numeric, text and conversion functions that read the same at every
  // site (ceil, round, abs, sqrt, rand, the cosine similarity, toLower,
  // trim, split, the conversions): one function over their arguments'
  // emit(), no hook per kind.
  template <class T>
  Sql builtin_sql(const T& x);
};

extern template class SqlExprEmitter<ir::SymVar>;
extern template class SqlExprEmitter<ir::Slot>;

// The SQL of a call of the shared function table over its arguments' SQL.
std::string scalar_call_sql(ir::ScalarFn fn, const std::vector<std::string>& args);

// Temporal constructor names as the SQL functions take them.
const char* sql_temporal_kind_name(ir::TemporalCtorKind k);

}  // namespace dalq
