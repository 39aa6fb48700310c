// Pattern predicates and pattern counts: a pattern used as a condition
// (WHERE (a)-[:KNOWS]->(), EXISTS { (a)-->(b) WHERE b.age > 30 }) or counted
// (size([(a)-->() | 1])) becomes one correlated subquery over the node and
// edge tables: "EXISTS (...)", an SQL truth value, or "(SELECT COUNT(*) ...)".
// The read SELECT, Stage 3 and Stage 5 share it; they differ only in how the
// ids of the variables bound outside the pattern and the dictionary ids are
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

enum class PatternSqlForm : std::uint8_t { Exists, Count };

// What the subquery reads of the query around it.
template <class V>
struct PatternSqlScope {
  // The id SQL of the outer variable a pattern element is correlated with;
  // none when the enclosing query does not bind it (the element then matches
  // like a variable of the pattern's own).
  std::function<std::optional<std::string>(ir::GraphVarKind, const V&)> outer_id;
  // The SQL of a value of the enclosing row that the pattern's WHERE reads:
  // a field (`r.name`, field "name") or a whole value (field empty); none
  // when the row does not carry it. Unset where no such value is read.
  std::function<std::optional<std::string>(const std::string& name, const std::string& field)> outer_value;
  // The value of the variable of an enclosing list comprehension (the
  // pattern stands inside one): none for any other name. It hides a value
  // of the row of the same name. An element the pattern takes from such a
  // variable (IRExistsPatternT::value_aliases) is the node or relationship
  // the value holds; unset or none, the pattern is refused.
  std::function<std::optional<std::string>(const std::string& name)> comprehension_value;
  // Dictionary ids as SQL: a number, or an expression that is NULL for a
  // name the dictionary does not hold (which then matches nothing).
  std::function<std::string(std::string_view)> key_id;
  std::function<std::string(std::string_view)> label_id;
  std::function<std::string(std::string_view)> type_id;
  // The type name of a relationship id, for type() in the pattern's WHERE;
  // when unset it is read from the type dictionary.
  std::function<std::string(std::string_view)> type_name;
  // The table that names the keys (id, name) for keys() and properties() in
  // the pattern's WHERE: the key dictionary, or the staged fills' copy of it.
  std::string key_names = "key_dict";
  // Nesting level inside pattern comprehensions (their tables are named
  // apart).
  unsigned depth = 0;
  // The pattern is tested on many rows (every node of a label): a pattern
  // anchored at its far end (pattern_start_set_sql) is read once from there
  // as the set of the nodes it starts at, and each row tests its start
  // node's id against that set instead of walking from it.
  bool start_set = false;
};

template <class V>
Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<V>& pattern,
                                                       const PatternSqlScope<V>& scope, PatternSqlForm form);

extern template Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<ir::Slot>&,
                                                                       const PatternSqlScope<ir::Slot>&,
                                                                       PatternSqlForm);
extern template Result<std::string, EngineError> pattern_predicate_sql(const ir::IRExistsPatternT<ir::SymVar>&,
                                                                       const PatternSqlScope<ir::SymVar>&,
                                                                       PatternSqlForm);

// What the projection of a pattern comprehension reads of the query around
// it, and the dictionary ids its own elements' accessors use.
struct PatternProjectionScope {
  // The SQL of a part of the projection that reads none of the pattern's
  // own elements, as the enclosing query writes it.
  std::function<Result<std::string, EngineError>(const ir::SymExpr&)> outer;
  // A node or relationship as a value, from its id SQL; unset where the
  // site cannot render one.
  std::function<std::string(ir::GraphVarKind, std::string_view)> entity_value;
  // The JSON object of a node or relationship, tagged with its kind, from
  // its id SQL: the elements of the match's path. Unset, they are read
  // through the dictionaries.
  std::function<std::string(ir::GraphVarKind, std::string_view)> entity_json;
  // type() of a relationship id; unset, it is read from the type dictionary.
  std::function<std::string(std::string_view)> type_name;
  // The table that names the keys (id, name) for keys() and properties():
  // the key dictionary, or the staged fills' copy of it.
  std::string key_names = "key_dict";
  std::function<std::string(std::string_view)> key_id;
  std::function<std::string(std::string_view)> label_id;
  std::function<std::string(std::string_view)> type_id;
};

// A pattern that is a chain of relationships of fixed length whose first
// node is the one element bound outside it and whose last node is found by
// a property value (`(p)-[:T]->()-[:S]->(:L {k: 'x'})`, no WHERE): the outer
// variable of its first node and a SELECT, bound to nothing outside it, of
// the ids (column `id`, repeats possible) of every node the pattern starts
// at, read from the last node's property index along the relationship
// indexes. None for any other pattern.
template <class V>
std::optional<std::pair<V, std::string>> pattern_start_set_sql(const ir::IRExistsPatternT<V>& pattern,
                                                               const PatternSqlScope<V>& scope);

extern template std::optional<std::pair<ir::Slot, std::string>> pattern_start_set_sql(
    const ir::IRExistsPatternT<ir::Slot>&, const PatternSqlScope<ir::Slot>&);
extern template std::optional<std::pair<ir::SymVar, std::string>> pattern_start_set_sql(
    const ir::IRExistsPatternT<ir::SymVar>&, const PatternSqlScope<ir::SymVar>&);

// pattern_start_set_sql with the dictionary ids read by subselects (a
// name never seen reads NULL and matches nothing), for SQL that knows none.
std::optional<std::pair<ir::Slot, std::string>> pattern_start_set_sql_by_names(
    const ir::IRExistsPatternT<ir::Slot>& pattern);

// [pattern WHERE ... | projection]: the list (a JSON-value blob) of the
// projection over the pattern's matches, the empty list without one.
template <class V>
Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<V>& pattern,
                                                           const ir::SymExpr& projection,
                                                           const PatternSqlScope<V>& scope,
                                                           const PatternProjectionScope& outer);

extern template Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<ir::Slot>&,
                                                                           const ir::SymExpr&,
                                                                           const PatternSqlScope<ir::Slot>&,
                                                                           const PatternProjectionScope&);
extern template Result<std::string, EngineError> pattern_comprehension_sql(const ir::IRExistsPatternT<ir::SymVar>&,
                                                                           const ir::SymExpr&,
                                                                           const PatternSqlScope<ir::SymVar>&,
                                                                           const PatternProjectionScope&);

// Dictionary ids through subselects on the dictionary tables (NULL for a
// name never seen), for scopes that know no ids.
std::string dictionary_key_id_subselect(std::string_view key);
std::string dictionary_label_id_subselect(std::string_view label);
std::string dictionary_type_id_subselect(std::string_view type);

}  // namespace dalq
