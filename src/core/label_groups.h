// Label groups: a node points at one immutable group standing for its set of
// labels. A set's canonical form is its ids ascending without duplicates; its
// signature is those ids in decimal joined with ",".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/result.h"

namespace dalq {

std::vector<int64_t> sort_dedup_ids(std::span<const int64_t> ids);
// Canonical ids joined with ","; "" for the empty set.
std::string label_group_signature(std::span<const int64_t> canonical_ids);
// The first n ids joined with ", " (for SQL lists).
std::string join_ids_comma_space(std::span<const int64_t> ids, size_t n);

// The group id of the label set, creating the group and its members the first
// time the set occurs. Does not touch the CatalogCache.
Result<int64_t, std::string> label_group_ensure(sqlite3* db, std::span<const int64_t> label_ids);

}  // namespace dalq
