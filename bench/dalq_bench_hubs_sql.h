// The baselines of the hub benchmark: the graph in plain node, edge and
// property tables with the indexes each read needs (every statement prepared
// once and run with bound arguments), and the relationship load by key
// written by hand into the engine's own layout.
#pragma once

#include <sqlite3.h>

#include <string>

#include "dalq_bench_hubs_graph.h"
#include "dalq_bench_outcome.h"
#include "dalq_bench_plain.h"

namespace dalq_bench {

// Node ids are the graph's node indexes + 1.
Outcome load_hub_nodes(PlainGraph& plain, const HubGraph& g);
// One relationship per row whose two ends (found by name, with their
// labels) exist, one prepared INSERT per row, `batch` rows a transaction.
Outcome load_hub_edges(PlainGraph& plain, const HubGraph& g, const HubEdges& e, size_t batch);

// Writes the nodes of `g` into the engine's file open on `db` (a copy of
// the engine's after its own node load, emptied of nodes, so that its
// dictionaries hold what the engine made) as an expert who knows that
// layout would: the label groups and key ids looked up once; per label, in
// one transaction, the rows handed over through one prepared INSERT into a
// temporary table, one INSERT of the node rows, then one INSERT of the
// property rows per key. The graph-shape statistics are not kept.
Outcome load_nodes_on_engine_layout(sqlite3* db, const HubGraph& g);
// The nodes and the name, section and size values on the plain layout.
extern const char* const kHubSqlNodeLoadCheck;
// The nodes and the name, section and size values in the engine's file.
extern const char* const kHubNodeLoadCheckOnEngineLayout;

// Writes the relationships of `e` into the engine's file open on `db` (a
// copy made for it) as an expert who knows that layout would: the type, the
// key ids and the labels' groups looked up once; per transaction of `batch`
// rows, the rows handed over through one prepared INSERT into a temporary
// table, both ends found in one INSERT ... SELECT through the name's index
// (label checked on the node row), then the relationship rows and their
// `alt` rows each in one statement. The engine's graph-shape statistics are
// not kept, which makes this the stricter baseline.
Outcome load_edges_on_engine_layout(sqlite3* db, const HubGraph& g, const HubEdges& e, size_t batch);

// The number of relationships of `type` and of their `alt` values in the
// engine's file, as "count|count".
Outcome count_edges_on_engine_layout(sqlite3* db, const std::string& type);

// The SQL of the read workloads on the plain layout.
extern const char* const kHubSqlShortestWalk;      // ?1, ?2: the two names
extern const char* const kHubSqlSizeByName;        // ?1: a name
extern const char* const kHubSqlDependentsOfName;  // ?1: a name
extern const char* const kHubSqlUnmaintained;
extern const char* const kHubSqlNamesDescPage;
extern const char* const kHubSqlSectionNamesDescPage;
extern const char* const kHubSqlSectionSizeNamesDescPage;
extern const char* const kHubSqlSmallestSizes;
extern const char* const kHubSqlLargeSizesDesc;
extern const char* const kHubSqlRareSizesByName;
extern const char* const kHubSqlCountPerType;
extern const char* const kHubSqlNameStems;
extern const char* const kHubSqlCountPkg;
extern const char* const kHubSqlCountEdges;
extern const char* const kHubSqlCountDepends;
extern const char* const kHubSqlTopDependers;
extern const char* const kHubSqlSections;
extern const char* const kHubSqlCountDependsAlt;
extern const char* const kHubSqlAltAboveM;
extern const char* const kHubSqlSectionDegrees;
extern const char* const kHubSqlLongestNames;

}  // namespace dalq_bench
