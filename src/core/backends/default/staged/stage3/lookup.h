// Property lookup candidates: comparisons of one entity's property with a
// constant, turned into a condition on a property row (alias "np") that a
// seed can join or start from, with a selectivity score.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"

namespace dalq::staged {

struct LookupCandidate {
  std::string condition;  // over the alias "np"
  std::int64_t key_id = 0;
  std::int64_t score = 0;
  std::uint8_t aux_flag = 0;  // the condition compares text values
  std::uint8_t anchor = 0;    // the condition can drive a seed by itself
};

// entity_kind: 0 node, 1 relationship. Sorted by score descending, then key
// id ascending, then aux flag ascending (stable).
std::vector<LookupCandidate> stage3_property_lookup_candidates(const StageContext& ctx, int entity_kind,
                                                               ir::Slot var, const ir::ResFilter& filter);

bool stage3_has_text_eq_index(const StageContext& ctx, std::int64_t key_id);

// How the value of a row-driven lookup is known: a constant of one kind, or
// an SQL value whose type is known (numeric, text) or only known per row.
enum class RowLookupForm : std::uint8_t {
  IntConst,
  FloatConst,
  StringConst,
  OtherConst,  // null, boolean or list constant: no index lookup serves it
  SqlNumeric,
  SqlText,
  SqlPerRow,
};

// One equality of a node property with a value that a row-driven lookup
// finds through the property index: the key, the value's SQL (a literal for
// constants) and its form.
struct RowLookupCandidate {
  std::int64_t key_id = 0;
  std::string value;
  RowLookupForm form = RowLookupForm::SqlPerRow;
};

// The stable candidate order (insertion sort up to 20 items, merge sort above).
void sort_lookup_candidates(std::vector<LookupCandidate>& c);

}  // namespace dalq::staged
