// The SQL functions that keep state of their own per connection, registered
// apart from the function table: the regular-expression match of =~ (a
// cache of compiled patterns) and the list reads of reduce() (the lists it
// holds while it folds them).
#pragma once

#include <sqlite3.h>

#include <string>

#include "core/backends/default/functions/registry.h"
#include "types/result.h"

namespace dalq {

// Fails the running call with "statement interrupted" when it was asked to
// stop, and says so; the check every SQL function of ours runs first.
bool fail_if_stopped(sqlite3_context* ctx);

// A body registered apart from the function table, behind the same check.
template <void (*Body)(sqlite3_context*, int, sqlite3_value**)>
void stop_checked(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!fail_if_stopped(ctx)) Body(ctx, argc, argv);
}

// Registers dalq_cypher_regex_match(text, pattern) with a cache of its own.
Status<std::string> register_regex_functions(sqlite3* db);

// Registers dalq_cypher_list_hold(list), dalq_cypher_list_held_size(handle),
// dalq_cypher_list_held_json(handle, i) and
// dalq_cypher_list_release(handle, value), sharing one store of held lists.
Status<std::string> register_list_fold_functions(sqlite3* db);

// Registers dalq_shortest_path(start, end, way, types, min_hops, max_hops):
// shortestPath(...) as a value (shortest_path_function.cpp).
Status<std::string> register_shortest_path_function(sqlite3* db);

}  // namespace dalq
