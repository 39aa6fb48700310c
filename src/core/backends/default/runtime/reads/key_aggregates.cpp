// Aggregates over one property key of one label's nodes, read from the key's
// value indexes instead of from every node of the label:
//
//   MATCH (n[:L]) [WHERE n.k > c [AND n.k <= d]] RETURN count(*), count(n.k),
//     sum(n.k), avg(n.k), min(n.k), max(n.k)   (any of them, with or without AS)
//   MATCH (n[:L]) WHERE n.k > c [AND ...] RETURN n.k, count(*)   (either order)
//
// A comparison with a number holds only for numbers, so a range reads one
// range of the numeric index (key, value, node) and nothing else. Without a
// range, sums and averages take only numbers anyway; counts, minima and
// maxima add the key's texts (their own index, in full) and its other
// values (few: lists, Booleans, temporal values), each kind reduced on its
// own and the kinds combined by the query language's order. The node row is
// read only when the label must be checked for it, which one test per run
// spares while every node holding the key carries the label.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/database.h"
#include "core/engine/lower/item_names.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace {

enum class AggFn : uint8_t { CountStar, Count, Sum, Avg, Min, Max };

struct AggColumn {
  AggFn fn = AggFn::CountStar;
  std::string column;
};

// One end of the range: the SQL operator and the number as an SQL literal.
struct Bound {
  const char* op = ">";
  std::string literal;
};

struct KeyAggregateShape {
  const NodePattern* node = nullptr;
  std::string key;  // empty while no item or bound names one
  std::vector<Bound> bounds;
  std::vector<AggColumn> aggregates;
  // RETURN n.k, count(*): the key's column and the count's column.
  std::optional<std::pair<std::string, std::string>> grouped;
  bool count_first = false;
  std::string order_tail;  // the groups' ORDER BY, SKIP and LIMIT
};

bool same_key(std::string& key, const std::string& k) {
  if (key.empty()) key = k;
  return key == k;
}

// An integer or finite float constant as an SQL literal SQLite reads as
// the same number.
std::optional<std::string> number_literal(const AnalyzedExpr& e) {
  const auto* v = std::get_if<ValueE>(&e.v);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<IntV>(&v->value)) return std::to_string(i->value);
  if (const auto* f = std::get_if<FloatV>(&v->value)) {
    if (!std::isfinite(f->value)) return std::nullopt;
    std::string s = fmt::format("{}", f->value);
    // A float written without a point or exponent reads as an integer: the
    // same number, but keep the kind the user wrote.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  }
  return std::nullopt;
}

// n.k < c, c < n.k and the other orders and their inclusive forms.
bool parse_bound(const AnalyzedExpr& e, const std::string& var, std::string& key, std::vector<Bound>& out) {
  const auto* c = std::get_if<ComparisonOpE>(&e.v);
  if (c == nullptr || !c->op.right) return false;
  const char* op = nullptr;
  const char* flipped = nullptr;
  switch (c->op.kind) {
    case ComparisonOpKind::LessThan: op = "<", flipped = ">"; break;
    case ComparisonOpKind::LessThanOrEqual: op = "<=", flipped = ">="; break;
    case ComparisonOpKind::GreaterThan: op = ">", flipped = "<"; break;
    case ComparisonOpKind::GreaterThanOrEqual: op = ">=", flipped = "<="; break;
    default: return false;
  }
  const AnalyzedExpr& left = *c->op.left;
  const AnalyzedExpr& right = **c->op.right;
  auto pa = property_access_parts(left);
  auto literal = number_literal(right);
  if (!pa || !literal) {
    pa = property_access_parts(right);
    literal = number_literal(left);
    op = flipped;
  }
  if (!pa || !literal || pa->first != var || !same_key(key, pa->second)) return false;
  out.push_back(Bound{op, std::move(*literal)});
  return true;
}

bool parse_range(const AnalyzedExpr& e, const std::string& var, std::string& key, std::vector<Bound>& out) {
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (b->op.kind != BooleanOpKind::And || !b->op.right) return false;
    return parse_range(*b->op.left, var, key, out) && parse_range(**b->op.right, var, key, out);
  }
  return parse_bound(e, var, key, out);
}

std::optional<AggFn> aggregate_of(const AnalyzedExpr& e, const std::string& var, std::string& key) {
  if (count_star_column(e)) return AggFn::CountStar;
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1) return std::nullopt;
  std::optional<AggFn> fn;
  if (ascii_iequals(f->name, "count")) fn = AggFn::Count;
  else if (ascii_iequals(f->name, "sum")) fn = AggFn::Sum;
  else if (ascii_iequals(f->name, "avg")) fn = AggFn::Avg;
  else if (ascii_iequals(f->name, "min")) fn = AggFn::Min;
  else if (ascii_iequals(f->name, "max")) fn = AggFn::Max;
  if (!fn) return std::nullopt;
  auto pa = property_access_parts(f->args.front());
  if (!pa || pa->first != var || !same_key(key, pa->second)) return std::nullopt;
  return fn;
}

}  // namespace

namespace read_parts {

std::optional<std::string> grouped_count_order_tail(const Clause::Return& ret, const std::string& var,
                                                    const std::string& key, const std::string& key_column,
                                                    const std::string& count_column, bool numbers_only) {
  const auto paging = sql_limit_offset(ret.skip, ret.limit);
  if (!paging) return std::nullopt;
  const std::string value = "grouped." + quote_sql_ident(key_column);
  const std::string count = "grouped." + quote_sql_ident(count_column);
  std::string keys;
  for (const Clause::OrderBy& o : ret.order_by) {
    const AnalyzedExpr* e = &o.expr;
    while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
    const char* dir = o.order == Clause::SortOrder::Descending ? " DESC" : " ASC";
    // A returned column by its name, or the key's property or count(*) as
    // the RETURN wrote them (not through a column that hides the variable).
    bool by_key = false, by_count = false;
    if (const std::string* name = var_name(*e)) {
      by_key = *name == key_column;
      by_count = *name == count_column;
    } else if (const auto pa = property_access_parts(*e)) {
      by_key = pa->first == var && pa->second == key && pa->first != key_column && pa->first != count_column;
    } else {
      by_count = count_star_column(*e).has_value();
    }
    if (by_key == by_count) return std::nullopt;
    if (!keys.empty()) keys += ", ";
    if (by_count) {
      keys += count + dir;
    } else if (numbers_only) {
      keys += value + dir;
    } else {
      // The language's order across kinds (values stored as blobs, texts,
      // Booleans, numbers, NaN, null) as a rank, then within a rank the
      // stored number or text itself, which SQLite orders as the language
      // does; only the few blob groups compute their sort key.
      const std::string sort_key = sql_sort_key(value);
      keys += fmt::format(
          "CASE typeof({0}) WHEN 'text' THEN 2 WHEN 'integer' THEN 4 WHEN 'real' THEN 4 WHEN 'null' THEN 6 ELSE CASE "
          "WHEN {1} < X'07' THEN 1 WHEN {1} < X'09' THEN 3 ELSE 5 END END{2}, CASE WHEN typeof({0}) = 'blob' THEN {1} "
          "ELSE {0} END{2}",
          value, sort_key, dir);
    }
  }
  std::string tail;
  if (!keys.empty()) tail = "\nORDER BY " + keys;
  if (!paging->empty()) tail += "\n" + *paging;
  return tail;
}

std::string ordered_groups_sql(std::string groups, const std::string& tail) {
  if (tail.empty()) return groups;
  return "\nSELECT * FROM (" + groups + "\n) AS grouped" + tail;
}

}  // namespace read_parts

namespace {

std::optional<KeyAggregateShape> key_aggregate_shape(const ClauseList& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->pattern.size() != 1 || m->pattern.front().var) return std::nullopt;
  if (r->distinct || r->exprs.empty()) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return std::nullopt;
  KeyAggregateShape shape;
  shape.node = node;
  const std::string& var = *node->var;
  if (m->where_ && !parse_range(*m->where_, var, shape.key, shape.bounds)) return std::nullopt;

  if (!shape.bounds.empty() && r->exprs.size() == 2) {
    for (size_t c = 0; c < 2; ++c) {
      auto count = count_star_column(r->exprs[c]);
      if (!count) continue;
      auto parts = item_parts(r->exprs[1 - c]);
      auto pa = parts ? property_access_parts(*parts->first) : std::nullopt;
      if (!pa || pa->first != var || !same_key(shape.key, pa->second)) return std::nullopt;
      // The range holds only numbers, which SQLite orders as the language does.
      auto tail = grouped_count_order_tail(*r, var, shape.key, parts->second, *count, true);
      if (!tail) return std::nullopt;
      shape.grouped = std::make_pair(std::move(parts->second), std::move(*count));
      shape.count_first = c == 0;
      shape.order_tail = std::move(*tail);
      return shape;
    }
  }

  if (!r->order_by.empty() || r->skip || r->limit) return std::nullopt;
  bool only_count_star = true;
  for (const AnalyzedExpr& item : r->exprs) {
    const auto* alias = std::get_if<AliasE>(&item.v);
    const AnalyzedExpr& e = alias ? *alias->expr : item;
    const auto fn = aggregate_of(e, var, shape.key);
    if (!fn) return std::nullopt;
    only_count_star = only_count_star && *fn == AggFn::CountStar;
    std::string column = alias ? alias->name : *fn == AggFn::CountStar ? *count_star_column(e)
                                                                       : lower::render_return_item_name(e);
    shape.aggregates.push_back(AggColumn{*fn, std::move(column)});
  }
  // count(*) over the whole label is read from the label index elsewhere.
  if (shape.bounds.empty() && only_count_star) return std::nullopt;
  return shape;
}

std::string range_sql(std::string_view row, const std::vector<Bound>& bounds) {
  std::string out;
  for (const Bound& b : bounds) out += fmt::format(" AND {0}.value {1} {2}", row, b.op, b.literal);
  return out;
}

}  // namespace

namespace read_parts {

Result<std::optional<CompiledStatement>, EngineError> emit_key_aggregate_read(Database& db, const ClauseList& clauses) {
  auto shape = key_aggregate_shape(clauses);
  if (!shape) return Out();
  // A label or key the database has never seen: the general read answers
  // (aggregates over no rows still give their one row).
  const auto filter = DALQ_TRY(resolve_label_filter(db, shape->node->labels));
  if (!filter) return Out();
  const auto key = DALQ_TRY(resolve_key_id(db, shape->key));
  if (!key) return Out();
  const bool ranged = !shape->bounds.empty();
  const bool text_index = has_node_property_text_index(db.conn());
  const bool other_index = has_node_property_other_index(db.conn());
  const auto label_check = [&](const char* row) { return key_row_label_check_sql(db, row, *filter, *key); };
  const std::string numbers =
      fmt::format("FROM node_property AS np INDEXED BY idx_np_key_num\nWHERE np.key_id = {0} AND typeof(np.value) IN "
                  "('integer', 'real'){1}{2}",
                  *key, range_sql("np", shape->bounds), label_check("np"));

  if (shape->grouped) {
    // The groups come in the index's order, without a sort.
    const std::string value = fmt::format("key_groups.value AS {0}", quote_sql_ident(shape->grouped->first));
    const std::string count = fmt::format("key_groups.n AS {0}", quote_sql_ident(shape->grouped->second));
    return Out(read_select_program_for_columns(
        ordered_groups_sql(
            fmt::format("\nWITH key_groups(value, n) AS (\nSELECT np.value, COUNT(*)\n{2}\nGROUP BY np.value\n)\nSELECT "
                        "{0}, {1}\nFROM key_groups",
                        shape->count_first ? count : value, shape->count_first ? value : count, numbers),
            shape->order_tail),
        2));
  }

  bool other_kinds = false;  // whether texts and other values count too
  for (const AggColumn& a : shape->aggregates)
    other_kinds = other_kinds || (!ranged && (a.fn == AggFn::Count || a.fn == AggFn::Min || a.fn == AggFn::Max));
  // Only the reductions asked for: a count alone steps through the index
  // entries and computes nothing for each.
  const auto asked = [&](AggFn fn) {
    for (const AggColumn& a : shape->aggregates)
      if (a.fn == fn) return true;
    return false;
  };
  std::string sql = fmt::format(
      "\nWITH num_agg(n, s, a, lo, hi) AS (\nSELECT COUNT(*), {0}, {1}, {2}, {3}\n{4}\n)",
      asked(AggFn::Sum) ? "COALESCE(SUM(np.value), 0)" : "NULL", asked(AggFn::Avg) ? "AVG(np.value)" : "NULL",
      asked(AggFn::Min) ? "MIN(np.value)" : "NULL", asked(AggFn::Max) ? "MAX(np.value)" : "NULL", numbers);
  if (other_kinds) {
    // Texts order among themselves as the query language orders them only
    // through its sort key, so their minimum is its aggregate's.
    sql += fmt::format(
        ",\ntxt_agg(n, lo, hi) AS (\nSELECT COUNT(*), dalq_cypher_min(np.value), dalq_cypher_max(np.value)\nFROM "
        "node_property AS np INDEXED BY {0}\nWHERE np.key_id = {1} AND typeof(np.value) = 'text'{2}\n)",
        text_index ? kNodePropertyTextIndex : "idx_np_key_txt12", *key, label_check("np"));
    sql += fmt::format(
        ",\noth_agg(n, lo, hi) AS (\nSELECT COUNT(o.value), dalq_cypher_min(o.value), dalq_cypher_max(o.value)\nFROM "
        "node_property AS o INDEXED BY {0}\nWHERE o.key_id = {1} AND {2}{3}\n)",
        other_index ? kNodePropertyOtherIndex : "idx_np_keyid_node", *key,
        other_index ? kNodePropertyOtherTestOfO : "typeof(o.value) NOT IN ('integer', 'real', 'text')",
        label_check("o"));
  }
  const auto across_kinds = [](const char* fn, const char* col) {
    return fmt::format("(SELECT {0}(x) FROM (SELECT {1} AS x FROM num_agg UNION ALL SELECT {1} FROM txt_agg UNION "
                       "ALL SELECT {1} FROM oth_agg))",
                       fn, col);
  };
  std::string columns;
  for (const AggColumn& a : shape->aggregates) {
    std::string value;
    switch (a.fn) {
      case AggFn::CountStar:
        value = ranged ? std::string("num_agg.n") : "(" + label_node_count_sql(*filter) + ")";
        break;
      case AggFn::Count: value = ranged ? "num_agg.n" : "num_agg.n + txt_agg.n + oth_agg.n"; break;
      case AggFn::Sum: value = "num_agg.s"; break;
      case AggFn::Avg: value = "num_agg.a"; break;
      case AggFn::Min: value = ranged ? std::string("num_agg.lo") : across_kinds("dalq_cypher_min", "lo"); break;
      case AggFn::Max: value = ranged ? std::string("num_agg.hi") : across_kinds("dalq_cypher_max", "hi"); break;
    }
    if (!columns.empty()) columns += ", ";
    columns += fmt::format("{0} AS {1}", value, quote_sql_ident(a.column));
  }
  sql += fmt::format("\nSELECT {0}\nFROM num_agg{1}", columns, other_kinds ? ", txt_agg, oth_agg" : "");
  return Out(read_select_program_for_columns(std::move(sql), shape->aggregates.size()));
}

}  // namespace read_parts

}  // namespace dalq
