#include "core/backends/default/staged/stage3/row_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// Texts are compared on their first 12 characters first: the prefix index
// holds exactly that expression.
constexpr int kTextPrefix = 12;

bool is_numeric_form(RowLookupForm f) {
  return f == RowLookupForm::IntConst || f == RowLookupForm::FloatConst || f == RowLookupForm::SqlNumeric;
}
bool is_text_form(RowLookupForm f) { return f == RowLookupForm::StringConst || f == RowLookupForm::SqlText; }

// The index a branch names: the key-and-node index once the node is known,
// else the value index of the branch's kind.
std::string index_hint(const StageContext& ctx, std::int64_t key_id, bool numeric, bool node_known) {
  if (node_known) return "INDEXED BY idx_np_keyid_node";
  if (numeric) return "INDEXED BY idx_np_key_num";
  auto it = ctx.text_eq_indexes.find(key_id);
  if (it != ctx.text_eq_indexes.end()) return "INDEXED BY " + quote_sql_ident(it->second);
  return "INDEXED BY idx_np_key_txt12";
}

}  // namespace

std::string text_equality_sql(const StageContext& ctx, std::string_view alias, std::int64_t key_id,
                              std::string_view value) {
  if (ctx.has_text_eq_index(key_id))
    return fmt::format("typeof({0}.value) = 'text'\n AND {0}.value = CAST(({1}) AS TEXT)", alias, value);
  return fmt::format(
      "typeof({0}.value) = 'text'\n AND substr({0}.value,1,{1}) = substr(CAST(({2}) AS TEXT),1,{1})\n AND {0}.value = "
      "CAST(({2}) AS TEXT)",
      alias, kTextPrefix, value);
}

// The unary + drops the CAST's NUMERIC affinity: compared with it, the stored
// value (no affinity) would lose the index on (key_id, value) and every row
// would scan the key's properties.
std::string numeric_equality_sql(std::string_view alias, std::string_view value) {
  return fmt::format("typeof({0}.value) IN ('integer','real') AND {0}.value = +CAST(({1}) AS NUMERIC)", alias, value);
}

// Equal bytes do not make equal values here: a list holding a null equals
// nothing, itself included.
std::string blob_equality_sql(std::string_view alias, std::string_view value) {
  return fmt::format(
      "typeof(({1})) = 'blob' AND typeof({0}.value) = 'blob' AND dalq_cypher_eq({0}.value, ({1})) IS 1", alias,
      value);
}

Result<RowLookupJoins, EngineError> row_driven_node_lookup_sql(const StageContext& ctx, const std::string& var,
                                                              const std::vector<std::string>& labels,
                                                              const std::vector<RowLookupCandidate>& candidates,
                                                              const std::optional<std::string>& seeded_id) {
  RowLookupJoins out;
  const std::string v = unquote_ident(var);
  auto [ids, distinct] = label_ids(ctx, labels);
  if (ids.size() < distinct) {
    // No node carries a label the dictionary lacks: the lookup finds nothing.
    out.joins = "JOIN (SELECT 1 WHERE 0) __missing_label ON 1=1\n";
    out.id_expr = seeded_id ? *seeded_id : std::string("CAST(NULL AS INTEGER)");
    return out;
  }

  // The most selective lookups first; equal costs keep their order.
  std::vector<std::size_t> order(candidates.size());
  std::vector<std::int64_t> cost(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    order[i] = i;
    cost[i] = row_lookup_candidate_cost(ctx, candidates[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });

  std::optional<std::string> current = seeded_id;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const RowLookupCandidate& c = candidates[order[j]];
    const std::string base = fmt::format("np_lu_{}_{}", v, j);
    if (is_numeric_form(c.form) || is_text_form(c.form)) {
      const bool numeric = is_numeric_form(c.form);
      const std::string alias = quote_sql_ident(base);
      const std::string hint = index_hint(ctx, c.key_id, numeric, current.has_value());
      const std::string cond =
          numeric ? numeric_equality_sql(alias, c.value) : text_equality_sql(ctx, alias, c.key_id, c.value);
      if (current) {
        out.joins += fmt::format("JOIN node_property {0} {1} ON {0}.node_id = ({2}) AND {0}.key_id = {3} AND ({4})\n",
                                 alias, hint, *current, c.key_id, cond);
      } else {
        out.joins +=
            fmt::format("JOIN node_property {0} {1} ON {0}.key_id = {2} AND ({3})\n", alias, hint, c.key_id, cond);
        current = alias + ".node_id";
      }
      continue;
    }
    if (c.form != RowLookupForm::SqlPerRow)
      return make_err(stage3_unsupported_shape("row-driven lookup only supports int/float/string RHS"));
    // A value whose type is known only per row: a numeric, a text and a
    // blob branch (booleans, lists), each taken only when the row's value is
    // of its kind.
    const std::string num = quote_sql_ident(base + "_num_lookup");
    const std::string txt = quote_sql_ident(base + "_text_lookup");
    const std::string bln = quote_sql_ident(base + "_bool_lookup");
    const std::string guard = quote_sql_ident(fmt::format("g_lu_{}_{}", v, j));
    const std::string num_cond = numeric_equality_sql(num, c.value);
    const std::string txt_cond = text_equality_sql(ctx, txt, c.key_id, c.value);
    const std::string bln_cond = blob_equality_sql(bln, c.value);
    const std::string num_hint = index_hint(ctx, c.key_id, true, current.has_value());
    const std::string txt_hint = index_hint(ctx, c.key_id, false, current.has_value());
    const std::string bln_test = fmt::format("typeof(({0})) = 'blob'", c.value);
    if (current) {
      out.joins += fmt::format(
          "LEFT JOIN node_property {0} {1} ON typeof(({2})) IN ('integer','real') AND {0}.node_id = ({3}) AND "
          "{0}.key_id = {4} AND ({5})\n",
          num, num_hint, c.value, *current, c.key_id, num_cond);
      out.joins += fmt::format(
          "LEFT JOIN node_property {0} {1} ON typeof(({2})) NOT IN ('integer','real') AND {0}.node_id = ({3}) AND "
          "{0}.key_id = {4} AND ({5})\n",
          txt, txt_hint, c.value, *current, c.key_id, txt_cond);
      out.joins += fmt::format("LEFT JOIN node_property {0} ON {1} AND {0}.node_id = ({2}) AND {0}.key_id = {3} AND ({4})\n",
                               bln, bln_test, *current, c.key_id, bln_cond);
      out.joins += fmt::format(
          "JOIN (SELECT 1) {0} ON ({1}.node_id IS NOT NULL OR {2}.node_id IS NOT NULL OR {3}.node_id IS NOT NULL)\n",
          guard, num, txt, bln);
    } else {
      out.joins += fmt::format(
          "LEFT JOIN node_property {0} {1} ON typeof(({2})) IN ('integer','real') AND {0}.key_id = {3} AND ({4})\n",
          num, num_hint, c.value, c.key_id, num_cond);
      out.joins += fmt::format(
          "LEFT JOIN node_property {0} {1} ON typeof(({2})) NOT IN ('integer','real') AND {0}.key_id = {3} AND "
          "({4})\n",
          txt, txt_hint, c.value, c.key_id, txt_cond);
      // No index holds blobs (booleans, lists) by value: the test sits inside
      // the key so that a row of another kind probes an empty range instead
      // of every row of the key. The index is named: with statistics that
      // show few keys, SQLite would rather scan the whole table for every
      // row than probe a key.
      out.joins += fmt::format(
          "LEFT JOIN node_property {0} INDEXED BY idx_np_keyid_node ON {0}.key_id = (CASE WHEN {1} THEN {2} END) AND "
          "({3})\n",
          bln, bln_test, c.key_id, bln_cond);
      out.joins += fmt::format("JOIN (SELECT 1) {0} ON COALESCE({1}.node_id, {2}.node_id, {3}.node_id) IS NOT NULL\n",
                               guard, num, txt, bln);
      current = fmt::format("COALESCE({}.node_id, {}.node_id, {}.node_id)", num, txt, bln);
    }
  }

  if (candidates.empty() && !seeded_id)
    return make_err(stage3_unsupported_shape("row-driven label-only lookup requires seeded node id"));
  if (!current) return make_err(EngineError::internal("missing node expression after row-driven lookup"));

  if (!labels.empty()) {
    const std::string alias = quote_sql_ident("nl_lu_" + v);
    out.joins += fmt::format("JOIN node {0} ON {0}.id = ({1}) AND {0}.label_group_id IN ({2})\n", alias, *current,
                             label_groups_with_all_sql(ids));
  }
  out.id_expr = *current;
  return out;
}

}  // namespace dalq::staged
