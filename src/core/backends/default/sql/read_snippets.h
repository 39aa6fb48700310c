// Snippets the read emitters share: list and string functions SQLite has no
// single function for, path lengths and relationship lists of variable-length
// segments, entity JSON from the read's CTE rows, and alias naming.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection_scope.h"
#include "types/result.h"

namespace dalq {

// A variable-length segment of a read: its endpoints, direction code
// (0 incoming, 1 outgoing, 2 both) and its relationship slot and name. Its
// row alias is "r{index}" with columns src, dst, hops, ids and nodes.
struct ReadVarlenSegment {
  ir::Slot start_slot = 0;
  ir::Slot end_slot = 0;
  uint8_t direction = 1;
  ir::Slot rel_slot = 0;
  std::string var_name;
  uint32_t index = 0;
};

std::string list_reverse_sql(std::string_view x);
std::string list_reverse_json_sql(std::string_view json_array);
// Element at a possibly negative index; head() passes 0 and last() -1.
std::string list_element_sql(std::string_view list, std::string_view index);
std::string list_all_sql(std::string_view list);
std::string list_any_sql(std::string_view list);
std::string scalar_range_sql(std::string_view start, std::string_view end, std::string_view step);
std::string bool_case_sql(std::string_view cond, std::string_view then_sql, std::string_view else_sql);

Result<const lower::PathBinding*, std::string> path_binding_for_var(const std::vector<lower::PathBinding>& bindings,
                                                                     ir::Slot var);
std::optional<size_t> varlen_segment_index(const std::vector<ReadVarlenSegment>& segments, ir::Slot rel_slot,
                                           std::string_view var_name);
Result<std::string, std::string> path_length_sql(ir::Slot var, const std::vector<lower::PathBinding>& bindings,
                                                 const std::vector<ReadVarlenSegment>& segments);
std::string varlen_relationships_json_sql(uint32_t segment_index, std::string_view start_node_sql);
std::string node_entity_json_sql(ir::Slot slot, std::string_view alias);
std::string edge_entity_json_sql(ir::Slot slot);
std::string sql_edge_cte_entity_json_tagged(ir::Slot slot);
std::string sql_node_cte_entity_json_tagged(ir::Slot slot, std::string_view alias);

// prefix + sanitized text + "_" + SipHash-1-3 (keys 0, 0) of the text in hex.
std::string hashed_alias(std::string_view prefix, std::string_view text);
uint64_t siphash13(std::string_view bytes);
std::string node_prop_key(ir::Slot slot, std::string_view key);
std::string edge_prop_key(ir::Slot slot, std::string_view key);
std::string node_filter_alias(const std::set<ir::Slot>& filtered, ir::Slot slot);

// "t" plus a running number per variable, allocated at first use.
class TableAliasAllocator {
 public:
  const std::string& alias_for(const std::string& var);
  // The same numbering keyed by a node's index in the pattern.
  const std::string& alias_for_index(size_t node_index);
  // Names the node of that index by a table of the caller's (one with a
  // node_id column).
  void name_index(size_t node_index, std::string alias) { by_index_[node_index] = std::move(alias); }

 private:
  std::map<std::string, std::string> aliases_;
  std::map<size_t, std::string> by_index_;
  size_t next_ = 0;
};
std::string table_alias_for_var(TableAliasAllocator& alloc, const std::string& var);

std::string paren_sql(std::string_view sql);
// from_side: the endpoint is the relationship's source (from_node).
std::string sql_edge_endpoint_column(bool from_side, std::string_view alias);
std::string sql_edge_endpoint_equals(bool from_side, std::string_view alias, std::string_view other);
std::string sql_exclude_self_loop(bool exclude, std::string_view alias);

uint8_t predicate_rank(ir::PropOp op);
uint8_t item_rank(const std::vector<ir::PropOp>& conjunction);
uint8_t max_item_rank(const std::vector<std::vector<ir::PropOp>>& conjunctions);

}  // namespace dalq
