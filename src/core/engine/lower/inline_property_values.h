// Values of a pattern's property map that are not filters of the element
// alone: `(b {k: a.k + 1})` or `(b {k: toUpper(a.name)})` read other
// variables, so the entry becomes the condition `b.k = <value>` of the
// clause's WHERE, where it is placed and compared exactly as written there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq::lower {

struct InlineValuesMoved {
  std::vector<PathPattern> patterns;  // the moved entries taken out
  std::optional<AnalyzedExpr> where;  // the clause's WHERE and the moved conditions
};

// Moves every entry of the node and single-hop relationship property maps
// whose value reads a variable in a form the element's own filter does not
// take (anything but a bare variable, or v.key of a row value); an element
// without a variable is named for it ("__inline_" + name_prefix + "n" or "r"
// and a number; the OPTIONAL MATCH items of one block pass distinct
// prefixes). Nothing to move: no value. A
// variable-length relationship's map keeps its entries; one whose value
// reads a variable in such a form is refused, as is an aggregate anywhere in
// a map.
Result<std::optional<InlineValuesMoved>, EngineError> move_inline_values_to_where(
    const std::vector<PathPattern>& patterns, const AnalyzedExpr* where, const std::vector<std::string>& value_names,
    const std::string& name_prefix = {});

// Pattern predicates and comprehensions: every entry of a node or single-hop
// relationship map whose value is not a constant (a parameter, arithmetic on
// a variable, an outer variable's property, a function call) becomes the
// condition `v.key = <value>` of the pattern's own WHERE, compared there as a
// WHERE compares it; constant maps stay on the elements. An element without a
// variable gets `fresh_name()`. Nothing to move: no value. A variable-length
// relationship keeps its map as written.
struct PatternValuesMoved {
  std::vector<PatternElement> elements;
  AnalyzedExpr condition;
};
std::optional<PatternValuesMoved> move_pattern_values_to_where(const std::vector<PatternElement>& elements,
                                                              const std::function<std::string()>& fresh_name);

// The name prefix of the OPTIONAL MATCH item at `index` of its block.
inline std::string optional_inline_prefix(std::size_t index) { return "o" + std::to_string(index) + "_"; }

}  // namespace dalq::lower
