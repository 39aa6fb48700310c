// A statement that writes one node whose property values are all written
// into its text, CREATE (:L {k: 'x', n: 1}) or MERGE (n:L {k: 'x'}), is run
// as the same text with each of those values a parameter ($0, $1, ...):
// texts that differ only in the values then share one parsed statement and
// one kept program, as a host's parameters would, where each such text was
// parsed and compiled anew. Bound into the statement, the parameters give
// back the statement as written, so nothing else changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/query_params.h"

namespace dalq {

struct LiteralShape {
  std::string text;  // the statement with its values as parameters
  QueryParams params;
};

// The shape of `text`, or none when it is anything but one CREATE or MERGE
// of one node (an optional variable, labels and a map of names to integer,
// float, string or Boolean literals; an optional closing semicolon).
std::optional<LiteralShape> literal_write_shape(std::string_view text);

}  // namespace dalq
