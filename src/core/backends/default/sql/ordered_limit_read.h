// A node scan of one label ordered first by one property with a constant
// LIMIT, `MATCH (n:L) [WHERE ...] RETURN n.a, n.b ORDER BY n.a [DESC], n.b
// [SKIP s] LIMIT l` over properties, the id of n and n itself, read in the
// order of the key's indexes, the WHERE on n tested on the way (see the
// walk in the .cpp); without the indexes of texts and other values, and
// with neither WHERE nor the whole node, in the order of the key's
// numeric index: the rows come in key order and the scan stops at SKIP +
// LIMIT rows (all rows tied on the last key value when later keys order
// them), each of its other properties read for those rows only. It holds
// while every stored value of the key is a number, which the SELECT checks
// once per run; otherwise the same SELECT answers through the general read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/read_plan.h"

namespace dalq {

// The SELECT for the shape above, `general` being the general read's SELECT
// of the same plan; nothing for any other shape.
Result<std::optional<std::string>, EngineError> emit_ordered_limit_read(const ReadEmitContext& ctx,
                                                                        const ReadPlan& plan,
                                                                        const NodeLimitPushdown& limit,
                                                                        std::string_view general);

// The same walk across one directed relationship, `MATCH (a:L)-[r:T]->(b)
// [WHERE ...] RETURN ... ORDER BY a.k [, ...] [SKIP s] LIMIT l` over
// properties, ids and nodes of both ends and properties and ids of the
// relationship; nothing for any other shape, or in files without the
// indexes of texts and other values.
Result<std::optional<std::string>, EngineError> emit_ordered_hop_read(const ReadEmitContext& ctx,
                                                                      const ReadPlan& plan);

}  // namespace dalq
