// Small tests over analysed expressions: BIND('name') references, literal
// values and string-literal procedure arguments; and the WITH/RETURN clause
// wrappers of the projection lowering.
#pragma once

#include <optional>
#include <string>

#include "core/engine/lower/projection.h"

namespace dalq::lower {

Result<std::string, EngineError> parse_bind_reference(const AnalyzedExpr& e);
bool is_literal_ast_expr(const AnalyzedExpr& e);
Result<std::string, EngineError> expect_string_literal_arg(const AnalyzedExpr& arg, const std::string& description,
                                                          const std::string& procedure);

// None when the clause is absent or of the other kind.
std::optional<Result<LoweredProjection, EngineError>> lower_with_clause(const ProjectionInputs& in, const Clause* c);
std::optional<Result<LoweredProjection, EngineError>> lower_return_clause(const ProjectionInputs& in, const Clause* c);

}  // namespace dalq::lower
