/*
 * Fills the binds table of a block from an index search. Three steps are appended in a fixed
 * order: the native search writes its hits to the procedure table, the binds table is created, and
 * an INSERT joins the hits with the seed rows, filters them and numbers what remains. The search
 * step is built first, so a call that cannot run returns its error before a step is added. The
 * block's WHERE is consumed here and marked as applied in the fill state.
 */
#include "core/backends/default/staged/stage3/procedure_source.h"

#include <fmt/format.h>

#include "core/backends/default/index/fulltext/statements.h"
#include "core/backends/default/index/vector/statements.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// The query of a vector call as the search takes it: a text for the index's
// embedder, or one list of numbers.
Result<std::vector<PropertyValue>, EngineError> vector_query_values(const lower::IndexQueryCall& call,
                                                                    const lower::VectorSearch& search) {
  if (const auto* text = std::get_if<std::string>(&search.query.v)) return std::vector<PropertyValue>{PropertyValue(*text)};
  const auto* list = std::get_if<QueryParamList>(&search.query.v);
  if (list == nullptr)
    return make_err(EngineError::invalid_query(
        fmt::format("{} query must be a string literal, bound string parameter, numeric list literal, or bound "
                    "numeric list parameter",
                    call.procedure())));
  std::vector<PropertyValue> items;
  items.reserve(list->size());
  // Integers and doubles keep their own type; the first item of another type fails the whole call.
  for (const QueryParamValue& item : *list) {
    if (const auto* i = std::get_if<int64_t>(&item.v)) items.emplace_back(*i);
    else if (const auto* d = std::get_if<double>(&item.v)) items.emplace_back(*d);
    else return make_err(EngineError::invalid_query(fmt::format("{} query list item is not supported", call.procedure())));
  }
  // The list counts as one value: [1, 2.5] gives a vector with a single element that holds two
  // numbers, not a vector of two.
  PropertyList numbers;
  numbers.slots = std::move(items);
  return std::vector<PropertyValue>{PropertyValue(std::move(numbers))};
}

}  // namespace

// Quotes come off before the suffix is added, so that the suffix becomes part of the name; SQL
// that uses the result has to quote it again.
std::string procedure_table_name(const std::string& binds_table) {
  return unquote_ident(binds_table) + "__procedure_0";
}

Result<NativeStepFn, EngineError> index_procedure_step(const StageContext& ctx, const lower::IndexQueryCall& call,
                                                       const std::string& table) {
  const EntityKind kind = call.relationships ? EntityKind::Relationship : EntityKind::Node;
  if (const auto* ft = std::get_if<lower::FulltextSearch>(&call.search)) {
    if (!ctx.fulltext_root)
      return make_err(EngineError::invalid_query(
          fmt::format("{} requires a file-backed database with a xapian sidecar", call.procedure())));
    // A limit of 0 is passed on as 1.
    return fulltext_query_step(*ctx.fulltext_root, table, call.index_name, ft->query, std::max<uint64_t>(ft->limit, 1),
                               kind);
  }
  const auto& vs = std::get<lower::VectorSearch>(call.search);
  if (!ctx.vector_root)
    return make_err(EngineError::invalid_query(
        fmt::format("{} requires a file-backed database with a usearch sidecar", call.procedure())));
  // k is the call's own count: the block's LIMIT cuts the rows after it and
  // never widens the search.
  return stage3_vector_query_step(ctx.db, table, call.index_name, DALQ_TRY(vector_query_values(call, vs)),
                           std::max<uint64_t>(vs.k, 1), kind);
}

Status<EngineError> stage3_procedure_source(const BaseBindsInput& in, FillState& st, Program& steps) {
  // The plan must hold at least one index call, because front() on an empty list is undefined;
  // only the first call is used.
  const lower::IndexQueryCall& call = in.plan.index_calls.front();
  const std::string table = procedure_table_name(in.seed.binds_table);
  steps.push_back(op::NativeStep{DALQ_TRY(index_procedure_step(in.ctx, call, table))});
  steps.push_back(op::Exec{binds_table_ddl(st.target, in.schema.columns)});

  // One item per binds column: the hit's entity and score, the seed's
  // columns, NULL for anything else.
  const std::string target_id = call.target + "__id";
  const bool has_seed = in.seed.seed_table.has_value();
  std::vector<std::string> items, outer;
  for (const auto& c : in.schema.columns) {
    // The emptiness tests matter: with an empty target, target_id would be just "__id" and could
    // match a column the call does not yield.
    if (!call.target.empty() && c.name == target_id) items.push_back(fmt::format("p.node_id AS {}", quote_ident_normalized(c.name)));
    else if (!call.score.empty() && c.name == call.score) items.push_back(fmt::format("p.score AS {}", quote_ident_normalized(c.name)));
    else items.push_back(seed_sourced_item(in, c));
    outer.push_back(fmt::format("b0.{0} AS {0}", quote_ident_normalized(c.name)));
  }
  // Hits best first, ties by ascending id; with a seed, per seed row.
  std::vector<std::string> keys;
  // The seed's row number is the first sort key, which keeps the hits of one seed row together.
  // With seed rows 1 and 2 and hits 7 (score 0.9) and 9 (0.5), __rn runs (1,7), (1,9), (2,7),
  // (2,9).
  if (has_seed) {
    items.push_back(fmt::format("s.{} AS {}", quote_sql_ident("__rn"), quote_sql_ident("__seed_rn")));
    keys.push_back(quote_sql_ident("__seed_rn"));
  }
  // Score and id are carried a second time under internal names, since the block may bind neither
  // of them and the ordering still needs both. The outer SELECT does not pass them on.
  items.push_back(fmt::format("p.score AS {}", quote_sql_ident("__hit_score")));
  items.push_back(fmt::format("p.node_id AS {}", quote_sql_ident("__hit_id")));
  keys.push_back(fmt::format("{} DESC", quote_sql_ident("__hit_score")));
  keys.push_back(quote_sql_ident("__hit_id"));
  const std::string from = has_seed ? fmt::format("FROM {} s\nCROSS JOIN {} p", quote_ident_normalized(*in.seed.seed_table), quote_ident_normalized(table))
                                    : fmt::format("FROM {} p", quote_ident_normalized(table));
  // The block's WHERE (the call's own, over what it yields) keeps rejected
  // hits out of the table.
  std::string where;
  // COALESCE turns a null condition into a rejection. The filter sits in the same SELECT as
  // ROW_NUMBER, and SQL applies WHERE before window functions, so the numbers of the kept hits run
  // from 1 without gaps.
  if (st.where) {
    std::vector<std::string> tests;
    for (const auto& [node, cond] : st.where->conditions) tests.push_back(fmt::format("COALESCE(({}), 0) <> 0", cond));
    if (!tests.empty()) where = fmt::format("WHERE {}\n", fmt::join(tests, "\n  AND "));
    st.where->applied = true;
  }
  // The leading comma belongs to the column list, so a block without columns selects __rn alone
  // and the SQL stays valid.
  const std::string outer_sql = outer.empty() ? std::string() : ",\n  " + fmt::format("{}", fmt::join(outer, ",\n  "));
  steps.push_back(op::Exec{fmt::format(
      "\n-- Base binds (db.index.*.queryNodes procedure source).\nINSERT INTO {0}({1})\nWITH \"__base\" AS (\nSELECT\n  "
      "{2}\n{3}\n)\nSELECT\n  ROW_NUMBER() OVER (ORDER BY {4}) AS \"__rn\"{5}\nFROM \"__base\" b0\n{6};\n",
      quote_ident_normalized(st.target), binds_insert_columns(in.schema), fmt::join(items, ",\n  "), from, fmt::join(keys, ", "), outer_sql,
      where)});
  return Unit{};
}

}  // namespace dalq::staged
