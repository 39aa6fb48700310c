// The catalogue of Cypher functions that the projection and WHERE lowerings
// treat by name: 25 scalar and 8 aggregate entries, looked up ignoring ASCII
// case.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection_scope.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::lower {

// Comes first in both outcome variants, so a default-constructed outcome means the call was not
// taken.
struct NotHandled {};
// Carries bare message text rather than an EngineError, so a caller that reports EngineError has
// to wrap it.
struct CatalogueError {
  std::string text;
};

using ScalarReturnOutcome = std::variant<NotHandled, ir::ReturnItem, CatalogueError>;
using ScalarWhereOutcome = std::variant<NotHandled, AnalyzedExpr, CatalogueError>;

// The two lowerings are virtual but not pure: a subclass overrides the side it changes and
// inherits the other, while name() must be supplied.
class ScalarFunction {
 public:
  virtual ~ScalarFunction() = default;
  virtual const char* name() const = 0;
  virtual ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& args, const ProjectionScope& scope,
                                           const std::optional<std::string>& alias) const;
  virtual ScalarWhereOutcome lower_where(const std::vector<AnalyzedExpr>& args,
                                         const WhereRewriteContext& ctx) const;
};

// Unlike a scalar function, an aggregate has no way to decline a call: lower_aggregate is pure and
// gives either an item or an error string.
class AggregateFunction {
 public:
  virtual ~AggregateFunction() = default;
  virtual const char* name() const = 0;
  virtual Result<ir::AggItem, std::string> lower_aggregate(const std::vector<AnalyzedExpr>& args, bool distinct,
                                                           const std::optional<std::string>& alias,
                                                           const ProjectionScope& scope) const = 0;
};

// The maps hold plain pointers and delete nothing, so the function objects must outlive the
// catalogue, and a copy of it points at the same objects.
class FunctionCatalogue {
 public:
  // The map itself compares keys exactly; ignoring case depends on the key being folded the same
  // way at insertion and lookup.
  std::unordered_map<std::string, const ScalarFunction*> scalars;
  std::unordered_map<std::string, const AggregateFunction*> aggregates;
};

std::unique_ptr<FunctionCatalogue> build_function_catalogue();
const ScalarFunction* lookup_scalar_function(const FunctionCatalogue& c, const std::string& name);
const AggregateFunction* lookup_aggregate_function(const FunctionCatalogue& c, const std::string& name);

// Aggregate arguments: the argument form and its label for default names.
Result<std::pair<ir::AggArg, std::string>, std::string> lower_aggregate_argument(const AnalyzedExpr& arg,
                                                                               const ProjectionScope& scope);
// Takes the whole argument list, where lower_aggregate_argument takes one expression; the kind and
// name come from the caller, so one body can serve several percentile aggregates.
Result<ir::AggItem, std::string> lower_percentile_arguments(ir::AggKind kind, const char* canonical,
                                                          const std::vector<AnalyzedExpr>& args, bool distinct,
                                                          const std::optional<std::string>& alias,
                                                          const ProjectionScope& scope);

// General expression argument of an aggregate (lower_expr over the scope's
// node and relationship names).
Result<ir::SymExpr, EngineError> lower_aggregate_arg_expr(const AnalyzedExpr& arg, const ProjectionScope& scope);

}  // namespace dalq::lower
