// Node seeds: the candidate node ids of each node variable of a pattern, as a
// small SELECT that the fills place in their WITH clause, with the score that
// picks the most selective root; and the dictionary-id helpers of Stage 3.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage3/lookup.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// What a pattern says about one node variable.
struct NodeInfo {
  ir::Slot var = 0;
  std::vector<std::string> labels;
  std::optional<ir::ResFilter> filter;
};
using NodeInfoMap = std::map<std::string, NodeInfo>;

struct SeedEntry {
  std::string var;
  std::string name;  // "{var}_seed"
  std::string sql;   // yields one column "{var}__id"
};

struct NodeSeeds {
  std::vector<SeedEntry> entries;
  std::map<std::string, std::string> names;  // variable -> seed name
};

Result<NodeSeeds, EngineError> node_seed_ctes(const StageContext& ctx, const std::vector<std::string>& node_vars,
                                              const NodeInfoMap& info);
std::uint64_t node_seed_score(const StageContext& ctx, const std::string& var, const NodeInfoMap& info);

// Whether a node's seed reads every node of its labels (or every node): no
// id and no property value anchors it.
bool node_seed_is_scan(const StageContext& ctx, const std::string& var, const NodeInfoMap& info);

// The seed of a node whose seed is a scan, kept to the ids `ids_sql`
// selects (column `id`, repeats allowed): read from those ids, each node's
// labels and property conditions tested on its rows. None for a node an id
// or property value anchors.
std::optional<std::string> node_seed_within_sql(const StageContext& ctx, const std::string& var,
                                                const NodeInfoMap& info, std::string_view ids_sql);

// A node variable whose candidates are all nodes: no labels, no implied
// labels, no lookup candidate.
bool node_is_unconstrained(const StageContext& ctx, const std::string& var, const NodeInfoMap& info);

// The priority of a row-driven lookup: higher values are joined first.
std::int64_t row_lookup_candidate_cost(const StageContext& ctx, const RowLookupCandidate& lookup);

std::int64_t candidate_score(const LookupCandidate& c, std::optional<std::int64_t> preferred_key);
std::string candidate_join_sql(const LookupCandidate& c, std::string_view alias, std::string_view base);
// "{col} = v", "{col} IN (v, ...)", or "0" for no value.
std::string in_list_or_equals_sql(const std::vector<std::string>& values, std::string_view column);

// Ids of the distinct names the context knows (first-occurrence order), and
// the number of distinct names.
std::pair<std::vector<std::int64_t>, std::size_t> label_ids(const StageContext& ctx,
                                                             const std::vector<std::string>& names);
std::vector<std::int64_t> rel_type_ids(const StageContext& ctx, const std::vector<std::string>& names);
// "(1, 2)"; "(NULL)" for none.
std::string id_list_sql(const std::vector<std::int64_t>& ids);
std::string key_id_sql(const StageContext& ctx, const std::string& key);
std::string label_groups_with_all_sql(std::vector<std::int64_t> ids);
std::string label_groups_with_any_sql(std::vector<std::int64_t> ids);

// A WHERE condition that ties a property of one node variable (the target) to
// a property of another (the bound one): the target's value equals the bound
// value plus one of the offsets. Every candidate is implied by the filter it
// came from, so a fill may narrow its rows by it and still test the filter.
struct CorrelationCandidate {
  std::vector<std::string> offsets;  // SQL number texts; "0" for a bare property
  ir::Slot target_var = 0;
  std::int64_t target_key_id = 0;
  ir::Slot bound_var = 0;
  std::int64_t bound_key_id = 0;
  std::int64_t score = 0;  // 1000 for one comparison, 900 - 10 x n for n alternatives
  // Set when the bound side is an expression over properties of other nodes
  // (b.k = a.k * 7): its value is computed per row; it reads the properties
  // of `bound_vars` (bound_var is the first of them, bound_key_id unused).
  const ir::ResExpr* bound_expr = nullptr;
  std::vector<ir::Slot> bound_vars{};
};

// The candidates of a filter formula, appended in formula order.
void correlation_candidates(const StageContext& ctx, const ir::ResFilter& f, std::vector<CorrelationCandidate>& out);
// The same with each candidate's offsets sorted and de-duplicated, equal
// candidates merged (highest score kept) and the result by descending score.
std::vector<CorrelationCandidate> merged_correlation_candidates(const StageContext& ctx, const ir::ResFilter& f);
// A SELECT of the ids of the nodes whose target property equals the bound
// value plus an offset under the query language's equality: numbers through
// the numeric property index, texts through the text one; a list or other
// stored value (and a text plus a number, which concatenates) reads the key's
// rows of its own storage class and leaves the exact test to the filter.
std::string correlation_probe_sql(const CorrelationCandidate& c, std::string_view bound_value);
// The same for a value computed on the row (an expression candidate). The
// value is not a column, so SQLite would test it on every row a branch
// reads: each branch instead puts it in its index key, evaluated once per
// probe. Without affinity on the value column, = keeps storage classes
// apart (7 is not '7') and compares integers with floats by value.
std::string computed_value_probe_sql(std::int64_t target_key_id, std::string_view value);

}  // namespace dalq::staged
