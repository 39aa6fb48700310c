// SHOW CURRENT GRAPH SHAPE: what the graph-shape statistics say about the
// graph, one row per label scope, relationship scope and property, read from
// the statistics tables the writes keep exact.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

Result<CompiledStatement, EngineError> compile_show_graph_shape(Database& db,
                                                                const AnalyzedCommand::ShowCurrentGraphShape& cmd);

// (column, output name) pairs of the YIELD part: the seven default columns
// without YIELD, all eighteen for YIELD *, else the items named.
Result<std::vector<std::pair<std::string, std::string>>, EngineError> graph_shape_projection(
    const AnalyzedCommand::ShowCurrentGraphShape& cmd);

// The shape SELECT with the given SELECT list.
std::string graph_shape_select(std::string_view select_list);

// The observed type name of a property statistics row.
std::string observed_type_sql(std::string_view storage_class, std::string_view tag);

}  // namespace dalq
