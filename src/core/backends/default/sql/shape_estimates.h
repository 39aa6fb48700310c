// Sizes of node and relationship sets read from the graph-shape statistics,
// for choosing which side of a join the generated SQL reads first. They are
// estimates: a relationship between nodes of several labels counts once per
// pair of its ends' labels. None where the file keeps no statistics (an
// older layout) or a read fails: the caller keeps the order it has.
//
// A read program is compiled again after any change to the database, so an
// order chosen from these figures follows the data; the answer never
// depends on it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/backends/default/sql/filter_ctes.h"

namespace dalq {

// The nodes carrying the label.
std::optional<int64_t> shape_label_nodes(const ReadEmitContext& ctx, int64_t label_id);
// The relationships of the types (of every type when `type_ids` is empty).
std::optional<int64_t> shape_relationships(const ReadEmitContext& ctx, const std::vector<int64_t>& type_ids);
// Every stored relationship property, whatever its key: the rows a scan of
// the relationship property table reads (it has no index by key).
std::optional<int64_t> shape_relationship_property_rows(const ReadEmitContext& ctx);

}  // namespace dalq
