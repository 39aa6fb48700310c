// The filtered vector query as a read fast path: a vector procedure call,
// one MATCH from the yielded node to named target nodes, a WITH that keeps
// each node once (or counts the values it reached) and a RETURN of scores
// and the node's properties, answered by one native step (see
// index/vector/filtered_query.h) instead of the staged pipeline. Every other
// shape is declined without an error and takes the general road, which
// reports what is wrong with it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/index/procedure_projection.h"
#include "core/backends/default/index/vector/filtered_query.h"
#include "core/backends/default/index/vector/statements.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/database.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace {

// The projected name and the variable of `v` or `v AS name`.
std::optional<std::pair<std::string, std::string>> projected_variable(const AnalyzedExpr& e) {
  if (const std::string* v = var_name(e)) return std::make_pair(*v, *v);
  if (const auto* a = std::get_if<AliasE>(&e.v))
    if (const std::string* v = var_name(*a->expr)) return std::make_pair(a->name, *v);
  return std::nullopt;
}

// A WITH item that carries `var` under its own name.
bool carries(const AnalyzedExpr& e, const std::string& var) {
  const auto p = projected_variable(e);
  return p && p->first == var && p->second == var;
}

// The strings of `IN [...]`: a list of string literals, or a constant list
// of strings.
std::optional<std::vector<std::string>> string_list(const AnalyzedExpr& e) {
  std::vector<std::string> out;
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    const auto* l = std::get_if<StringListV>(&v->value);
    if (l == nullptr) return std::nullopt;
    return l->values;
  }
  const auto* l = std::get_if<ListE>(&e.v);
  if (l == nullptr) return std::nullopt;
  for (const AnalyzedExpr& item : l->items) {
    const auto* v = std::get_if<ValueE>(&item.v);
    const auto* s = v ? std::get_if<StringV>(&v->value) : nullptr;
    if (s == nullptr) return std::nullopt;
    out.push_back(s->value);
  }
  return out;
}

std::optional<uint64_t> non_negative_literal(const AnalyzedExpr& e) {
  const auto* v = std::get_if<ValueE>(&e.v);
  const auto* i = v ? std::get_if<IntV>(&v->value) : nullptr;
  if (i == nullptr || i->value < 0) return std::nullopt;
  return static_cast<uint64_t>(i->value);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct FilteredShape {
  const Clause::VectorQueryNodes* call = nullptr;
  const Clause::Return* ret = nullptr;
  FilteredVectorQuery query;
};

// The MATCH: (node)-[:T]->(t:L) WHERE t.k IN [texts], with nothing else on
// its elements.
bool filtered_match(const Clause::Match& m, const std::string& node, const std::string& score, FilteredShape& out,
                    std::string& target) {
  if (!m.where_ || m.pattern.size() != 1 || m.pattern.front().var || m.pattern.front().elements.size() != 3)
    return false;
  const auto& el = m.pattern.front().elements;
  const auto* from = std::get_if<NodePattern>(&el[0]);
  const auto* rel = std::get_if<RelationPattern>(&el[1]);
  const auto* to = std::get_if<NodePattern>(&el[2]);
  const auto bare = [](const std::optional<PropertyMap>& p) { return !p || p->empty(); };
  if (from == nullptr || rel == nullptr || to == nullptr) return false;
  if (from->var != node || !from->labels.empty() || !bare(from->properties)) return false;
  if (rel->direction != Direction::RightD || rel->type_.size() != 1 || rel->range || !bare(rel->properties))
    return false;
  if (!to->var || *to->var == node || *to->var == score || to->labels.size() != 1 || !bare(to->properties))
    return false;
  if (rel->var && (*rel->var == node || *rel->var == score || *rel->var == *to->var)) return false;
  const auto* in = std::get_if<BooleanOpE>(&m.where_->v);
  if (in == nullptr || in->op.kind != BooleanOpKind::In || !in->op.right) return false;
  const auto prop = property_access_parts(*in->op.left);
  if (!prop || prop->first != *to->var) return false;
  auto values = string_list(**in->op.right);
  if (!values) return false;
  target = *to->var;
  out.query.rel_type = rel->type_.front();
  out.query.target_label = to->labels.front();
  out.query.key = prop->second;
  out.query.values = std::move(*values);
  return true;
}

// The WITH: DISTINCT node, score; or node, score, count(DISTINCT t.k) AS c
// WHERE c = n (either side).
bool filtered_with(const Clause::With& w, const std::string& node, const std::string& score, const std::string& target,
                   FilteredShape& out) {
  if (!w.order_by.empty() || w.skip || w.limit) return false;
  const auto node_and_score = [&](const AnalyzedExpr& a, const AnalyzedExpr& b) {
    return (carries(a, node) && carries(b, score)) || (carries(a, score) && carries(b, node));
  };
  if (w.distinct) {
    if (w.where_ || w.exprs.size() != 2 || !node_and_score(w.exprs[0], w.exprs[1])) return false;
    out.query.mode = FilteredVectorMode::Distinct;
    return true;
  }
  if (!w.where_ || w.exprs.size() != 3) return false;
  // The count may stand anywhere among the three items.
  for (size_t at = 0; at < 3; ++at) {
    const auto* alias = std::get_if<AliasE>(&w.exprs[at].v);
    const auto* count = alias ? std::get_if<FunctionE>(&alias->expr->v) : nullptr;
    if (count == nullptr || !count->distinct || count->args.size() != 1 || !ascii_iequals(count->name, "count"))
      continue;
    const auto arg = property_access_parts(count->args.front());
    if (!arg || arg->first != target || arg->second != out.query.key) return false;
    const AnalyzedExpr& a = w.exprs[at == 0 ? 1 : 0];
    const AnalyzedExpr& b = w.exprs[at == 2 ? 1 : 2];
    if (!node_and_score(a, b)) return false;
    const auto* eq = std::get_if<ComparisonOpE>(&w.where_->v);
    if (eq == nullptr || eq->op.kind != ComparisonOpKind::Equals || !eq->op.right) return false;
    const AnalyzedExpr& l = *eq->op.left;
    const AnalyzedExpr& r = **eq->op.right;
    const std::string* lv = var_name(l);
    const std::string* rv = var_name(r);
    std::optional<uint64_t> n;
    if (lv && *lv == alias->name)
      n = non_negative_literal(r);
    else if (rv && *rv == alias->name)
      n = non_negative_literal(l);
    if (!n) return false;
    out.query.mode = FilteredVectorMode::Count;
    out.query.required_values = *n;
    return true;
  }
  return false;
}

// The RETURN's SELECT list over the results table: the score, and
// properties of the node read by its id.
Result<std::optional<ProcedureProjection>, EngineError> filtered_projection(Database& db, const Clause::Return& r,
                                                                            const std::string& node,
                                                                            const std::string& score) {
  using Out = std::optional<ProcedureProjection>;
  if (r.distinct || r.exprs.empty()) return Out{};
  ProcedureProjection proj;
  std::vector<std::string> items;
  std::vector<std::string> score_names;
  for (const AnalyzedExpr& e : r.exprs) {
    if (const auto v = projected_variable(e); v && v->second == score) {
      items.push_back(fmt::format("r.score AS {}", quote_sql_ident(v->first)));
      score_names.push_back(v->first);
    } else {
      const auto parts = item_parts(e);
      const auto prop = parts ? property_access_parts(*parts->first) : std::nullopt;
      if (!prop || prop->first != node) return Out{};
      // The key's id when the dictionary holds it, else its row looked up
      // when the SELECT runs (no row: NULL).
      const auto id = lookup_key_id(db.catalog, db.conn(), prop->second);
      if (!id.ok()) return make_err(dictionary_error(id.error()));
      const std::string key =
          id.value() ? std::to_string(*id.value())
                     : fmt::format("(SELECT id FROM key_dict WHERE name = {})", quote_sql_string(prop->second));
      items.push_back(fmt::format(
          "(SELECT np.value FROM node_property AS np WHERE np.node_id = r.node_id AND np.key_id = {}) AS {}", key,
          quote_sql_ident(parts->second)));
    }
    proj.kinds.push_back(0);
  }
  // Best first is the table's own order: a single descending ORDER BY of
  // the score is what the SELECT does anyway.
  if (!r.order_by.empty()) {
    if (r.order_by.size() != 1 || r.order_by.front().order != Clause::SortOrder::Descending) return Out{};
    const std::string* by = var_name(r.order_by.front().expr);
    if (by == nullptr || (*by != score && std::find(score_names.begin(), score_names.end(), *by) == score_names.end()))
      return Out{};
  }
  if (r.skip) {
    proj.skip = non_negative_literal(*r.skip);
    if (!proj.skip) return Out{};
  }
  if (r.limit) {
    proj.limit = non_negative_literal(*r.limit);
    if (!proj.limit) return Out{};
  }
  proj.select = fmt::format("{}", fmt::join(items, ", "));
  return Out(std::move(proj));
}

}  // namespace

Result<std::optional<Program>, EngineError> emit_filtered_vector_read(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  if (clauses.size() != 4 || !db.vector_root) return Out{};
  const auto* call = std::get_if<Clause::VectorQueryNodes>(&clauses[0].v);
  const auto* m = std::get_if<Clause::Match>(&clauses[1].v);
  const auto* w = std::get_if<Clause::With>(&clauses[2].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[3].v);
  if (call == nullptr || m == nullptr || w == nullptr || r == nullptr) return Out{};
  if (call->target != clause::IndexTarget::Node || call->where_ || call->node_var.empty() || call->score_var.empty())
    return Out{};
  const std::string& node = call->node_var;
  const std::string& score = call->score_var;
  FilteredShape shape;
  std::string target;
  if (!filtered_match(*m, node, score, shape, target) || !filtered_with(*w, node, score, target, shape)) return Out{};

  const auto* name_value = std::get_if<ValueE>(&call->index_name.v);
  const auto* name = name_value ? std::get_if<StringV>(&name_value->value) : nullptr;
  const auto neighbours = non_negative_literal(call->k);
  if (name == nullptr || !neighbours) return Out{};
  // A query the procedure refuses is refused by the general road, in its
  // own words.
  auto query = vector_query_argument(call->query, vector_procedure_name(*call));
  if (!query.ok()) return Out{};
  auto proj = DALQ_TRY(filtered_projection(db, *r, node, score));
  if (!proj) return Out{};

  FilteredVectorQuery& q = shape.query;
  q.index_name = name->value;
  q.query = std::move(query).value();
  q.neighbours = std::max<uint64_t>(*neighbours, 1);
  q.output_limit = std::max<uint64_t>(saturating_add(proj->skip.value_or(0), proj->limit.value_or(q.neighbours)), 1);
  Program p;
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{vector_query_step(db, std::move(q))});
  p.emplace_back(op::YieldSelect{procedure_select_sql(*proj, "__dalq_vector_results", "r.score DESC, r.node_id"),
                                 proj->kinds, nullptr});
  p.emplace_back(op::Commit{});
  return Out(std::move(p));
}

}  // namespace dalq
