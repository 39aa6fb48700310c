// Small routines of block lowering over the analysed tree and the MATCH name
// tables: which variable names an expression or a pattern mentions, the
// generated names of unnamed pattern elements, and name-table upkeep.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine/lower/projection_scope.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq::lower {

// Sorted (by bytes) set of names: iteration is in name order.
using SortedNames = std::set<std::string>;

void collect_expr_var_names(const AnalyzedExpr& e, SortedNames& out);
void collect_pattern_var_names(const std::vector<PatternElement>& elements, SortedNames& out);

// Node variables of all elements, in pattern and element order, repeats kept.
std::vector<std::string> pattern_node_var_names(const std::vector<PathPattern>& patterns);
// (node names, relationship names) of one pattern, each sorted, no repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> pattern_var_name_lists(const PathPattern& pattern);

// False for the empty name and for internal names ("__" but not "__merge_"
// or "__createp").
bool is_visible_alias(const std::string& name);

// Appends a visible name not yet in the table and maps it to its new slot.
void register_visible_var(const std::string& name, std::vector<std::string>& names, ir::NameSlotMap& map);

// Unnamed MATCH elements become "__anon_n{slot}" / "__anon_r{slot}"; the
// maps are rebuilt without them (generated names cannot be looked up).
void name_anonymous_pattern_vars(MatchLowering& m);

// Gives the named paths of a MATCH lowering result block path slots: a name
// the block's path map holds keeps its slot, a new one takes the counter's
// value (entered into the map; the counter grows). With translate, the path's
// node and relationship slots (the result's own) become block slots by name,
// an unnamed element (or a name the block lacks) the all-ones value; without,
// they are copied. Paths without a name are left out.
std::vector<PathBinding> register_named_paths(const MatchLowering& m, const ir::NameSlotMap& block_nodes,
                                              const ir::NameSlotMap& block_rels, ir::NameSlotMap& block_paths,
                                              ir::Slot& counter, bool translate);

// One more than the largest slot of a path map, 0 for an empty map.
ir::Slot next_path_slot(const ir::NameSlotMap& paths);

// Names the unnamed elements of a MERGE pattern "__merge_{k}_n{i}" /
// "__merge_{k}_r{i}"; k is drawn from the counter once per clause that has one.
void name_anonymous_merge_elements(Clause::Merge& merge, std::uint64_t& counter);

// Names the unnamed elements of a CREATE pattern that has a path variable
// "__createp{k}_n{i}" / "__createp{k}_r{i}", so that what the CREATE makes
// is bound by the block and fills the path; k is drawn once per pattern.
void name_anonymous_create_path_elements(PathPattern& pattern, std::uint64_t& counter);

// Gives the OPTIONAL MATCH node and relationship variables slots (names in
// name order); a variable-length relationship's variable gets none.
void declare_optional_match_vars(const std::vector<std::vector<PathPattern>>& optional_patterns,
                                 std::vector<std::string>& node_names, ir::NameSlotMap& node_map,
                                 std::vector<std::string>& rel_names, ir::NameSlotMap& rel_map);

bool ast_expr_has_subquery(const AnalyzedExpr& e);

void ensure_len_at_least(std::vector<std::string>& names, std::size_t index);

// name -> slot for every non-empty name, skipping names with the given prefix
// (an empty prefix skips nothing).
ir::NameSlotMap enumerate_names(const std::vector<std::string>& names, const std::string& skip_prefix = "");

}  // namespace dalq::lower
