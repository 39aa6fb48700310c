/*
 * Turns a lowered projection into the SQL that reads the projected rows: sorting, paging, DISTINCT
 * and values computed after aggregation. The widest path is wrap_proj, which cuts a finished read
 * SELECT at kMainSelectMarker, makes its main query one more CTE and appends the outer SELECT and
 * its tail. The outer SELECT finds columns by name, so repeated names have to go through
 * own_inner_names before the inner SELECT is written. The key_may_hold_list_or_map overloads
 * decide whether a value is compared raw or by an equivalence key, and through distinct_by_keys
 * that picks between SELECT DISTINCT and GROUP BY.
 */
#include "core/backends/default/sql/read_projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "types/sql_quote.h"

namespace dalq {

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "__ob_0" is internal, "x__ob_0" is not.
bool is_internal_sort_alias(std::string_view alias) {
  return alias.rfind("__ob_", 0) == 0 || alias.rfind("__agg_", 0) == 0;
}

namespace {

// Whether the column `name` holds a size or null in every row (size()):
// SQLite orders it as it is, with the nulls as a number above every size
// (a size fits in 32 bits), so last ascending and first descending, as the
// sort key would, without a key made per row.
bool integer_or_null_column(const lower::LoweredProjection& plan, std::string_view name) {
  // The first item with the name decides. A sort key that matches no item gives false and so gets
  // the general sort key.
  for (const auto& item : plan.items) {
    if (ir::return_item_alias(item) != name) continue;
    const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v);
    return s != nullptr && s->expr.is<ir::SymExpr::Size>();
  }
  return false;
}

}  // namespace

void sql_order_by(std::string& out, const lower::LoweredProjection& plan) {
  if (plan.order_by.empty()) return;
  out += "\nORDER BY ";
  for (size_t i = 0; i < plan.order_by.size(); ++i) {
    const auto& k = plan.order_by[i];
    if (i) out += ", ";
    const char* dir = k.direction == lower::SortDirection::Desc ? " DESC" : " ASC";
    const std::string column = quote_sql_ident(k.name);
    // With sizes 3, null and 1 the coalesced column sorts ascending as 1, 3, null and descending
    // as null, 3, 1.
    if (integer_or_null_column(plan, k.name))
      out += fmt::format("coalesce({}, 9223372036854775807)", column);
    else
      out += sql_sort_key(column);
    out += dir;
  }
  out += '\n';
}

// Both expressions are turned into SQL before anything is appended, so on an error `out` is left
// as it was.
Status<EngineError> sql_skip_limit(std::string& out, const lower::LoweredProjection& plan) {
  std::optional<std::string> skip, limit;
  if (plan.skip) {
    auto r = outer_scalar_expr_sql(*plan.skip);
    if (!r) return make_err(std::move(r).error());
    skip = std::move(r).value();
  }
  if (plan.limit) {
    auto r = outer_scalar_expr_sql(*plan.limit);
    if (!r) return make_err(std::move(r).error());
    limit = std::move(r).value();
  }
  if (skip) skip = sql_skip_limit_count(*skip);
  if (limit) limit = sql_skip_limit_count(*limit);
  // SQLite accepts OFFSET only after a LIMIT, and a negative LIMIT means no limit, hence LIMIT -1
  // when only a skip is given.
  if (skip && limit) out += fmt::format("LIMIT {} OFFSET {}\n", *limit, *skip);
  else if (skip) out += fmt::format("LIMIT -1 OFFSET {}\n", *skip);
  else if (limit) out += fmt::format("LIMIT {}\n", *limit);
  return Unit{};
}

// Hidden columns are passed over because they take no part in what makes a visible row distinct; a
// list in an "__ob_" column alone does not force grouping.
bool distinct_by_keys(const lower::LoweredProjection& plan) {
  if (!plan.distinct) return false;
  for (const auto& item : plan.items)
    if (!is_internal_sort_alias(ir::return_item_alias(item)) && key_may_hold_list_or_map(item)) return true;
  return false;
}

// A wrapper is needed as soon as something must read the projected columns by name or keep one of
// them out of the result. SKIP, LIMIT or a plain DISTINCT alone does not ask for one.
bool needs_proj_wrap(const lower::LoweredProjection& plan) {
  if (!plan.order_by.empty() || distinct_by_keys(plan)) return true;
  for (const auto& item : plan.items) {
    if (is_internal_sort_alias(ir::return_item_alias(item))) return true;
    if (const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v); s && s->phase == ir::ProjectionPhase::PostAgg)
      return true;
  }
  return false;
}

// For x, X, x the result is x, __col1, __col2: the first use of a name keeps it, and the number is
// the item's position, not a count of repeats.
std::vector<std::string> inner_column_names(const std::vector<std::string>& names) {
  // SQLite matches column names without regard to ASCII case: "x" and "X"
  // are one name to it, and the second needs a name of its own.
  const auto folded = [](std::string_view n) {
    std::string f(n);
    for (char& c : f)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
  };
  // Holds all given names up front, so a made-up name also avoids names that come later in the
  // list: if some item is called __col1, the second column becomes __col1_ instead.
  std::set<std::string> seen;
  for (const auto& n : names) seen.insert(folded(n));
  std::vector<std::string> out;
  out.reserve(names.size());
  std::set<std::string> used;
  for (size_t i = 0; i < names.size(); ++i) {
    // The insert has to come first in the test, as it records the name even when it belongs to a
    // hidden column.
    if (used.insert(folded(names[i])).second || is_internal_sort_alias(names[i])) {
      out.push_back(names[i]);
      continue;
    }
    // The made-up name is already lower case, so it can be looked up among the folded names as it
    // is.
    std::string own = fmt::format("__col{}", i);
    while (seen.count(own) || !used.insert(own).second) own += '_';
    out.push_back(std::move(own));
  }
  return out;
}

std::optional<lower::LoweredProjection> own_inner_names(const lower::LoweredProjection& plan) {
  std::vector<std::string> names;
  names.reserve(plan.items.size());
  for (const auto& item : plan.items) names.push_back(ir::return_item_alias(item));
  std::vector<std::string> inner = inner_column_names(names);
  // Equal lists mean nothing was renamed, and the caller can go on with its own plan without a
  // copy. The test must stay ahead of the move of `names` below.
  if (inner == names) return std::nullopt;
  lower::LoweredProjection out = plan;
  // Names shown already (a projection that carries names of its own inside
  // the SQL) stay what the columns show.
  if (out.shown_names.empty()) out.shown_names = std::move(names);
  // Only the items are renamed. The order_by entries keep their names, so a sort key on a repeated
  // name reads the first item that has it.
  for (size_t i = 0; i < out.items.size(); ++i) ir::return_item_alias(out.items[i]) = std::move(inner[i]);
  return out;
}

// When shown_names is filled it must hold one entry per item, in item order, since it is indexed
// without a check.
const std::string& shown_name(const lower::LoweredProjection& plan, size_t i) {
  return plan.shown_names.empty() ? ir::return_item_alias(plan.items[i]) : plan.shown_names[i];
}

namespace {
std::string_view trim_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}
}  // namespace

// Each item goes one of four ways: a hidden column already in the source is left out, a hidden
// post-aggregation value goes into an extra inner layer, a visible post-aggregation value is
// computed in the SELECT list, and any other visible column is read by its inner name and shown
// under its output name.
Result<std::string, EngineError> outer_proj_select(const lower::LoweredProjection& plan, std::string_view source) {
  std::string cols;
  // A hidden sort key computed after aggregation (ORDER BY v + count(*)) is
  // a column of one more layer over __proj, so ORDER BY can read it.
  std::string hidden_post;
  const bool by_keys = distinct_by_keys(plan);
  std::vector<std::string> keys;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const auto& item = plan.items[i];
    const std::string& alias = ir::return_item_alias(item);
    const std::string& shown = shown_name(plan, i);
    const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v);
    const bool post = s && s->phase == ir::ProjectionPhase::PostAgg;
    // Nothing is lost by leaving these out of the SELECT list: they remain columns of the source,
    // where ORDER BY can still read them.
    if (is_internal_sort_alias(alias) && !post) continue;
    std::string value = quote_sql_ident(alias);
    if (post) {
      auto r = outer_scalar_expr_sql(s->expr);
      if (!r) return make_err(std::move(r).error());
      value = fmt::format("{} AS {}", *r, quote_sql_ident(shown));
      // The key is built from the expression itself, because the source has no column holding this
      // value yet.
      if (by_keys && !is_internal_sort_alias(alias)) keys.push_back(sql_distinct_key(item, *r));
    } else {
      // No test for a hidden alias is needed here, as the hidden columns without a
      // post-aggregation value were skipped above.
      if (by_keys) keys.push_back(sql_distinct_key(item, value));
      if (shown != alias) value += " AS " + quote_sql_ident(shown);
    }
    if (is_internal_sort_alias(alias)) {
      hidden_post += ", " + value;
    } else {
      if (!cols.empty()) cols += ", ";
      cols += value;
    }
  }
  // A SELECT list cannot be empty, so a constant column stands in when no item is visible.
  if (cols.empty()) cols = "1 AS _";
  // The extra layer selects * so that all source columns stay readable next to the added sort
  // keys, and it takes the name __proj again.
  const std::string from = hidden_post.empty() ? std::string(source)
                                               : fmt::format("(SELECT *{} FROM {}) AS __proj", hidden_post, source);
  // Rows whose keys agree, such as [1] and [1.0], fall into one group. The shown columns are not
  // aggregated, so SQLite takes their values from one row of that group.
  if (by_keys && !keys.empty())
    return fmt::format("SELECT {}\nFROM {}\nGROUP BY {}", cols, from, fmt::join(keys, ", "));
  return fmt::format("SELECT {}{}\nFROM {}", plan.distinct ? "DISTINCT " : "", cols, from);
}

Result<std::string, EngineError> wrap_proj(std::string_view select_sql, const lower::LoweredProjection& plan) {
  std::string tail;
  sql_order_by(tail, plan);
  if (auto st = sql_skip_limit(tail, plan); !st) return make_err(std::move(st).error());
  // The first match is taken, so no CTE text may contain a line that is just SELECT; the cut would
  // then land inside that CTE.
  const size_t at = select_sql.find(kMainSelectMarker);
  if (at == std::string_view::npos)
    return make_err(EngineError::internal("emit_read: missing main SELECT marker (\\nSELECT\\n)"));
  const std::string_view ctes = trim_newlines(select_sql.substr(0, at));
  // The marker's own SELECT keyword starts the main query.
  const std::string_view main = trim_newlines(select_sql.substr(at + 1));
  auto outer = outer_proj_select(plan, "__proj");
  if (!outer) return make_err(std::move(outer).error());
  // Existing CTE text is continued with a comma, so it must already start with WITH; without CTEs
  // the WITH is written here.
  std::string out = ctes.empty() ? fmt::format("WITH __proj AS (\n{}\n)\n{}", main, *outer)
                                 : fmt::format("{},\n__proj AS (\n{}\n)\n{}", ctes, main, *outer);
  // A tail with ORDER BY brings its own leading newline, one that starts with LIMIT does not.
  if (!tail.empty() && tail.front() != '\n') out += '\n';
  out += tail;
  return out;
}

// Kinds not listed as plain answer true, so a newly added expression kind is treated as a possible
// list. That costs a key per row, while a wrong false would keep equal lists apart.
bool key_may_hold_list_or_map(const ir::SymExpr& e) {
  using X = ir::SymExpr;
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, X::Const>) {
          return !std::holds_alternative<NullV>(x.value) && !std::holds_alternative<BoolV>(x.value) &&
                 !std::holds_alternative<IntV>(x.value) && !std::holds_alternative<FloatV>(x.value) &&
                 !std::holds_alternative<StringV>(x.value);
        } else if constexpr (std::is_same_v<T, X::Graph>) {
          return !std::holds_alternative<typename decltype(x.g)::NodeId>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::EdgeId>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::StartNodeId>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::EndNodeId>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::EdgeType>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::HasLabel>(x.g.v) &&
                 !std::holds_alternative<typename decltype(x.g)::PathLength>(x.g.v);
        } else if constexpr (std::is_same_v<T, X::Binary>) {
          // + and concatenation join lists; the other operators give numbers,
          // temporals, texts or Booleans.
          return x.op == ir::IRBinOp::Add || x.op == ir::IRBinOp::Concat;
        } else {
          return !(std::is_same_v<T, X::RuntimeNodeRef> || std::is_same_v<T, X::RuntimeEdgeRef> ||
                   std::is_same_v<T, X::RuntimePathRef> || std::is_same_v<T, X::RuntimeNan> ||
                   std::is_same_v<T, X::TemporalConstructor> || std::is_same_v<T, X::IsNull> ||
                   std::is_same_v<T, X::IsNotNull> || std::is_same_v<T, X::Size> ||
                   std::is_same_v<T, X::PatternCount> || std::is_same_v<T, X::Ceil> || std::is_same_v<T, X::Round> ||
                   std::is_same_v<T, X::ToInteger> || std::is_same_v<T, X::ToFloat> ||
                   std::is_same_v<T, X::ToBoolean> || std::is_same_v<T, X::ToString> || std::is_same_v<T, X::Lower> ||
                   std::is_same_v<T, X::Trim> || std::is_same_v<T, X::Type> || std::is_same_v<T, X::Rand> ||
                   std::is_same_v<T, X::Abs> || std::is_same_v<T, X::Sqrt> ||
                   std::is_same_v<T, X::VectorSimilarityCosine> || std::is_same_v<T, X::All> ||
                   std::is_same_v<T, X::Any> || std::is_same_v<T, X::Single> || std::is_same_v<T, X::Substring>);
        }
      },
      e.v);
}

bool key_may_hold_list_or_map(const ir::ReturnItem& item) {
  using RI = ir::ReturnItem;
  // A property's stored value can be of any kind, and the item does not tell which, so properties
  // always count as possible lists.
  if (std::holds_alternative<RI::NodeProperty>(item.v) || std::holds_alternative<RI::EdgeProperty>(item.v)) return true;
  if (const auto* s = std::get_if<RI::Scalar>(&item.v)) return key_may_hold_list_or_map(s->expr);
  return false;
}

bool key_may_hold_list_or_map(const ir::AggArg& arg) {
  using A = ir::AggArg;
  if (std::holds_alternative<A::NodeProp>(arg.v) || std::holds_alternative<A::EdgeProp>(arg.v)) return true;
  if (const auto* e = std::get_if<A::Expr>(&arg.v)) return key_may_hold_list_or_map(e->expr);
  return false;
}

std::string sql_distinct_key(const ir::ReturnItem& item, std::string value_sql) {
  return key_may_hold_list_or_map(item) ? sql_equivalence_key(value_sql) : value_sql;
}

std::string sql_unpositional_term(std::string_view term) {
  std::string_view t = term;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  // An empty term or a lone sign has no digits and is returned unchanged.
  bool digits = !t.empty();
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  // The original term, spaces and sign included, goes into the sum: "-3" becomes "(-3 + 0)", while
  // "7.0" and "a7" stay as they are.
  if (digits) return fmt::format("({} + 0)", term);
  return std::string(term);
}

}  // namespace dalq
