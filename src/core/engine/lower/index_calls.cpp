/*
 * Lowers one index query procedure clause into an IndexQueryCall, or into an error naming the
 * procedure and the argument at fault. Control goes from lower_index_query_procedure, which picks
 * the clause's alternative, to lower_call, which fills the shared fields and calls back into
 * fulltext_search or vector_search for the rest. The procedure name is settled first because each
 * argument check needs it for its message. A failed check leaves through DALQ_TRY or make_err, so
 * a caller gets either a complete record or an error.
 */
#include "core/engine/lower/index_calls.h"

#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/literal_tests.h"

namespace dalq::lower {

namespace {

// The results are string literals, so the pointer stays valid for the whole run. Messages and
// IndexQueryCall::procedure both take the name from here, which keeps them in step.
const char* procedure_name(bool vector, bool relationships) {
  if (vector) return relationships ? "db.index.vector.queryRelationships" : "db.index.vector.queryNodes";
  return relationships ? "db.index.fulltext.queryRelationships" : "db.index.fulltext.queryNodes";
}

// What every index call shares: its target kind, procedure name, index name
// (checked first) and yielded variables; `search` lowers the family's own
// arguments, given the procedure name for its messages.
template <class Call, class LowerSearch>
Result<IndexQueryCall, EngineError> lower_call(const Call& c, bool vector, LowerSearch search) {
  IndexQueryCall out;
  out.relationships = c.target == clause::IndexTarget::Relationship;
  const std::string procedure = procedure_name(vector, out.relationships);
  out.index_name =
      DALQ_TRY(expect_string_literal_arg(c.index_name, vector ? "vector index name" : "fulltext index name", procedure));
  out.search = DALQ_TRY(search(procedure));
  out.target = c.node_var;
  out.score = c.score_var;
  return out;
}

Result<FulltextSearch, EngineError> fulltext_search(const Clause::FulltextQueryNodes& c, const std::string& procedure) {
  FulltextSearch search;
  search.query = DALQ_TRY(expect_string_literal_arg(c.query, "fulltext query", procedure));
  // Without a limit the field keeps the value FulltextSearch gives it. A limit of 0 is stored as
  // 0, unlike k of the vector search.
  if (c.limit) search.limit = DALQ_TRY(expect_nonneg_int_arg(*c.limit, procedure, "options.limit"));
  return search;
}

Result<VectorSearch, EngineError> vector_search(const Clause::VectorQueryNodes& c, const std::string& procedure) {
  VectorSearch search;
  // A k of 0 passes the non-negative check and is raised to 1, while -1 is refused by it. The
  // explicit template argument is needed because the result and the literal 1 have different
  // types.
  search.k = std::max<std::uint64_t>(DALQ_TRY(expect_nonneg_int_arg(c.k, procedure, "numberOfNearestNeighbours")), 1);
  // Stays null unless the query is a ValueE, so the branches below test it before looking inside.
  const PrimV* literal = nullptr;
  if (const auto* v = std::get_if<ValueE>(&c.query.v)) literal = &v->value;
  if (literal && std::holds_alternative<StringV>(*literal)) {
    search.query = std::get<StringV>(*literal).value;
  } else if (literal && (std::holds_alternative<BoolListV>(*literal) || std::holds_alternative<IntListV>(*literal) ||
                         std::holds_alternative<FloatListV>(*literal) ||
                         std::holds_alternative<StringListV>(*literal))) {
    search.query = literal_to_param_value(*literal);
  } else if (const auto* l = std::get_if<ListE>(&c.query.v)) {
    QueryParamList items;
    // A list still held as separate expressions is converted item by item, and the first item that
    // is not a ValueE fails the whole call.
    for (const AnalyzedExpr& item : l->items) {
      const auto* v = std::get_if<ValueE>(&item.v);
      if (v == nullptr) return make_err(invalid(procedure + "' query list must contain literal values"));
      items.push_back(literal_to_param_value(v->value));
    }
    search.query = std::move(items);
  } else {
    return make_err(invalid(procedure +
                            " query must be a string literal, bound string parameter, numeric list literal, or bound "
                            "numeric list parameter"));
  }
  return search;
}

}  // namespace

std::string IndexQueryCall::procedure() const { return procedure_name(vector(), relationships); }

Result<std::uint64_t, EngineError> expect_nonneg_int_arg(const AnalyzedExpr& e, const std::string& procedure,
                                                         const std::string& argument) {
  // The sign is tested before the cast: -1 would otherwise wrap to 18446744073709551615. Only an
  // IntV matches, so a float such as 5.0 is refused too.
  if (const auto* v = std::get_if<ValueE>(&e.v))
    if (const auto* i = std::get_if<IntV>(&v->value); i && i->value >= 0) return static_cast<std::uint64_t>(i->value);
  return make_err(invalid(procedure + " " + argument + " must be a non-negative integer literal"));
}

QueryParamValue literal_to_param_value(const PrimV& literal) {
  return std::visit(
      [](const auto& x) -> QueryParamValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NullV>) {
          return QueryParamNull{};
        } else if constexpr (std::is_same_v<T, BoolV> || std::is_same_v<T, IntV> || std::is_same_v<T, FloatV> ||
                             std::is_same_v<T, StringV>) {
          return x.value;
        } else {
          QueryParamList out;
          out.reserve(x.values.size());
          for (const auto& v : x.values) {
            using E = std::decay_t<decltype(v)>;
            // Iterating a vector<bool> can yield a proxy object instead of a bool, depending on
            // the standard library. The cast makes a real bool for the list in either case.
            if constexpr (std::is_same_v<E, std::vector<bool>::const_reference> || std::is_same_v<E, bool>)
              out.emplace_back(static_cast<bool>(v));
            else
              out.emplace_back(v);
          }
          return out;
        }
      },
      literal);
}

// The lambdas capture a pointer into the clause; lower_call runs them before it returns, so the
// pointer is not used after the call.
Result<IndexQueryCall, EngineError> lower_index_query_procedure(const Clause& call) {
  if (const auto* f = std::get_if<Clause::FulltextQueryNodes>(&call.v))
    return lower_call(*f, false, [f](const std::string& procedure) { return fulltext_search(*f, procedure); });
  if (const auto* v = std::get_if<Clause::VectorQueryNodes>(&call.v))
    return lower_call(*v, true, [v](const std::string& procedure) { return vector_search(*v, procedure); });
  return make_err(invalid("internal: expected db.index.* query procedure call"));
}

}  // namespace dalq::lower
