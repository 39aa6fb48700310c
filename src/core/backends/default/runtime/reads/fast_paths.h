// Read fast paths: the simplest read statements (one node, or one directed
// relationship between two nodes, with labels, a type and property items)
// go straight to one SELECT over the graph tables, without the read plan.
// Each path returns a program, declines with none (the read entry then
// tries its next strategy), or fails when a dictionary read fails.
#pragma once

#include <optional>
#include <string>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

// DALQ_READ_FAST_PATH: unset is on; the values that switch the bulk write
// fast paths off ("0", "false", "off", "no") switch these off, so that every
// read takes the general path.
bool read_fast_path_enabled();

// While one lives on this thread, a text anchor's index prefix is written
// as substr(<literal>, 1, 12), not cut to its first 12 characters: a value
// bound from a parameter must stand in the SQL only as its whole literal,
// where the kept programs put the parameter back.
class WholeAnchorLiterals {
 public:
  explicit WholeAnchorLiterals(bool on);
  ~WholeAnchorLiterals();
  WholeAnchorLiterals(const WholeAnchorLiterals&) = delete;
  WholeAnchorLiterals& operator=(const WholeAnchorLiterals&) = delete;

 private:
  bool outer_;
};

// MATCH (n[:L ...]) RETURN count(n) or MATCH (a)-[r[:T|U ...]]-(b) RETURN
// count(r) (any arrow; count(*) or the count of any variable, with or
// without AS): from the graph-shape statistics where they are exact, else
// from the label or type index.
Result<std::optional<CompiledStatement>, EngineError> emit_whole_count_read(Database& db, const ClauseList& clauses);

// MATCH (n[:Label]) RETURN n.key [AS x], ... or RETURN count(*) AS c; also
// with WHERE n.k ENDS WITH (or CONTAINS) a text, read from the key's rows.
Result<std::optional<CompiledStatement>, EngineError> emit_single_node_read(Database& db, const ClauseList& clauses);

// MATCH (a[:L1])-[r[:T]]->(b[:L2]) RETURN a.k, r.k, type(r), ... (either
// arrow direction) or RETURN count(*) AS c.
Result<std::optional<CompiledStatement>, EngineError> emit_single_relationship_read(Database& db,
                                                                                   const ClauseList& clauses);

// MATCH (n[:Label] {k: v}) RETURN n.key [AS x], ... or RETURN count(*) AS c,
// v a text or a number: the node is found through the property index by v.
Result<std::optional<CompiledStatement>, EngineError> emit_anchored_node_read(Database& db, const ClauseList& clauses);

// MATCH (a[:L1] {k: v})-[r[:T]]->(b[:L2]) RETURN items as above (either arrow
// direction, the map on either end): the relationships are walked from the
// node found by v through the relationship index.
Result<std::optional<CompiledStatement>, EngineError> emit_anchored_relationship_read(Database& db,
                                                                                     const ClauseList& clauses);

// MATCH (a[:L1])-[r[:T]]->(b[:L2]) WHERE a.k IN ['x', ...] AND|OR b.k IN [...]
// RETURN items as above: the endpoints are found from the literal values
// through the property index, the relationships from the endpoints.
Result<std::optional<CompiledStatement>, EngineError> emit_literal_edge_read(Database& db, const ClauseList& clauses);

// CALL db.index.vector.queryNodes(...) YIELD node, score MATCH
// (node)-[:T]->(t:L) WHERE t.k IN [texts] WITH DISTINCT node, score (or WITH
// node, score, count(DISTINCT t.k) AS c WHERE c = n) RETURN scores and
// properties of node [ORDER BY score DESC] [SKIP s] [LIMIT l]: the search's
// hits kept when the node is related to the targets, in one native step.
Result<std::optional<Program>, EngineError> emit_filtered_vector_read(Database& db, const ClauseList& clauses);

// "LIMIT n", "LIMIT -1 OFFSET n" or "LIMIT n OFFSET m"; empty without both;
// none when one is not a non-negative integer constant.
std::optional<std::string> sql_limit_offset(const std::optional<AnalyzedExpr>& skip,
                                            const std::optional<AnalyzedExpr>& limit);

// The single-MATCH frames around the general read emitter, among them
// MATCH m1 [WHERE w1] OPTIONAL MATCH m2 [WHERE w2] RETURN [DISTINCT] items
// [ORDER BY columns] [SKIP n] [LIMIT n] (the patterns sharing node variables;
// each base row keeps its optional matches, or one row with NULL optional
// items) and the OPTIONAL MATCH alone: OPTIONAL MATCH m [WHERE w] RETURN
// [DISTINCT] items [ORDER BY columns] [SKIP n] [LIMIT n], whose rows are those
// of the MATCH or one row of NULLs.
Result<std::optional<CompiledStatement>, EngineError> emit_single_match_read(Database& db, const ClauseList& clauses);

}  // namespace dalq
