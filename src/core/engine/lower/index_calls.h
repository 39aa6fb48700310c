// The index query procedure calls of a block (db.index.fulltext.* and
// db.index.vector.*): their literal arguments lowered into the call record
// the staged pipeline runs as the block's row source.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine/lower/hybrid_segment.h"

namespace dalq::lower {

// One FulltextQueryNodes or VectorQueryNodes clause; its WHERE is not part of
// the record (the block lowers it into its global filter).
Result<IndexQueryCall, EngineError> lower_index_query_procedure(const Clause& call);

// A non-negative integer literal, else "{procedure} {argument} must be a
// non-negative integer literal".
Result<std::uint64_t, EngineError> expect_nonneg_int_arg(const AnalyzedExpr& e, const std::string& procedure,
                                                         const std::string& argument);

// A literal as the value a host would bind for it.
QueryParamValue literal_to_param_value(const PrimV& literal);

}  // namespace dalq::lower
