/*
 * Turns the resolved filters of a block into SQL text over one binding row, then into DELETE steps
 * that drop the rows failing them. stage3_mutating_where_steps gets one condition per distinct
 * filter from stage3_deferred_conditions, which fills a MutatingWhereInput; the recursive
 * predicate builder then walks each filter down to its operands. The shared state is the cols map,
 * from binds column name to qualified SQL. Graph variables are reached through their "{name}__id"
 * entry there, so the name lists must agree with the binds schema. Pattern predicates receive the
 * same lookups as callbacks.
 */
#include "core/backends/default/staged/stage3/mutating_where.h"

#include <fmt/format.h>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/quantifiers.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using SqlR = Result<std::string, EngineError>;

// The bind-column lookup: the column, or the id column of an entity alias.
SqlR bind_column(const MutatingWhereInput& in, const std::string& name) {
  // An exact column name wins, so a value column is not mistaken for an entity alias.
  if (auto it = in.cols.find(name); it != in.cols.end()) return it->second;
  // Names starting with "__" get no id fallback: "a" can resolve to a__id, but "__anon_n0" does
  // not resolve to __anon_n0__id here. graph_id has no such limit, because it starts from a slot.
  if (!name.starts_with("__")) {
    if (auto it = in.cols.find(name + "__id"); it != in.cols.end()) return it->second;
    // (an entity alias without its id column is a broken plan)
  }
  // Failing here rejects the whole statement, as a dropped condition would let rows through to the
  // writes.
  return make_err(stage3_unsupported_shape("mutating WHERE deferred filter references value not carried in bind table"));
}

// Goes from slot to name to the "{name}__id" column. Node and relationship slots index separate
// lists, so `node` must match the kind of the variable: slot 0 may be "a" in one and "r" in the
// other.
SqlR graph_id(const MutatingWhereInput& in, ir::Slot var, bool node) {
  const auto& names = node ? in.node_names : in.rel_names;
  if (var >= names.size()) return make_err(stage3_unsupported_shape("mutating WHERE graph id variable out of bounds"));
  const std::string& name = names[var];
  if (name.empty()) return make_err(stage3_unsupported_shape("mutating WHERE graph id requires a non-empty graph alias"));
  const std::string col = name + "__id";
  if (auto it = in.cols.find(col); it != in.cols.end()) return it->second;
  // A named variable without its id column is an internal error, unlike the two cases above, which
  // are reported as an invalid query.
  return make_err(EngineError::internal(
      fmt::format("bind table is missing deferred write filter {} id column '{}'", node ? "node" : "edge", col)));
}

// Reads a property through the variable's id column, with the key inlined as its numeric id. Any
// kind other than Node takes the edge path.
SqlR property_sql(const MutatingWhereInput& in, ir::GraphVarKind kind, ir::Slot var, const std::string& key) {
  const bool node = kind == ir::GraphVarKind::Node;
  const std::string id = DALQ_TRY(graph_id(in, var, node));
  // A key no node carries reads NULL without naming the dictionary.
  const std::string key_sql = in.ctx.key_id(key) ? std::to_string(*in.ctx.key_id(key)) : std::string("NULL");
  return node ? sql_node_property_value(id, key_sql) : sql_edge_property_value(id, key_sql);
}

// Three-valued label test: NULL for a NULL id, otherwise a one-byte blob, X'01' or X'00'. These
// are the blobs const_sql writes for booleans, so a comparison with true or false compares like
// with like.
SqlR label_test_sql(const MutatingWhereInput& in, ir::Slot var, const std::string& label) {
  const std::string id = DALQ_TRY(graph_id(in, var, true));
  // Labels are stored per label group, so the test asks whether the node's group is among the
  // groups that contain this label id.
  if (auto lid = in.ctx.label_id(label))
    return fmt::format(
        "CASE\n  WHEN ({0}) IS NULL THEN NULL\n  WHEN EXISTS (\n    SELECT 1 FROM node n_lbl\n    WHERE n_lbl.id = ({0})\n  "
        "    AND n_lbl.label_group_id IN ({1})\n  ) THEN {2}\n  ELSE {3}\nEND",
        id, label_groups_with_all_sql({*lid}), "X'01'", "X'00'");
  // No node can carry a label without an id, so the answer is false. The NULL branch stays, so
  // that a NULL id reads NULL whether or not the label is known.
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL ELSE {1} END", id, "X'00'");
}

SqlR const_sql(const PrimV& v) {
  // Booleans are taken before the general literal function so that they come out in the form
  // label_test_sql produces.
  if (const auto* b = std::get_if<BoolV>(&v)) return std::string(b->value ? "X'01'" : "X'00'");
  auto lit = sql_canonical_property_literal(v);
  if (!lit.ok()) return make_err(stage3_unsupported_shape(lit.error()));
  return lit->sql;
}

SqlR row_field_sql(const MutatingWhereInput& in, const std::string& alias, const std::string& field) {
  // Both "value" and "__value" mean the whole row value, kept in "{alias}__value"; other fields
  // have a column named by row_field_column.
  const std::string col = field == "value" || field == "__value" ? alias + "__value" : row_field_column(alias, field);
  if (auto it = in.cols.find(col); it != in.cols.end()) return it->second;
  // Without a column of its own, the field is extracted from the column holding the whole value.
  // "{alias}__value" is tried before the plain alias.
  for (const std::string& own : {alias + "__value", alias})
    if (auto it = in.cols.find(own); it != in.cols.end()) return stage3_row_value_field_sql(it->second, field);
  return make_err(stage3_unsupported_shape("mutating WHERE deferred filter references value not carried in bind table"));
}

// all(x IN list WHERE p), any(...) and single(...), or nothing for any other
// expression.
std::optional<SqlR> quantifier_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e) {
  using E = ir::ResExpr;
  // Stays null unless the expression is one of the three quantifiers, and so doubles as the "not a
  // quantifier" flag tested below.
  const ir::Box<E>* arg = nullptr;
  ListQuantifier kind = ListQuantifier::All;
  if (const auto* a = e.as<E::All>()) {
    arg = &a->arg;
  } else if (const auto* a = e.as<E::Any>()) {
    arg = &a->arg;
    kind = ListQuantifier::Any;
  } else if (const auto* a = e.as<E::Single>()) {
    arg = &a->arg;
    kind = ListQuantifier::Single;
  }
  if (!arg) return std::nullopt;
  // A quantifier over anything but a comprehension also yields nothing, which sends the caller to
  // the general expression builder.
  const auto* lc = (*arg)->as<E::ListComprehension>();
  if (!lc) return std::nullopt;
  // The quantifier kind crosses this call as a plain number, so both sides depend on the numbering
  // of ListQuantifier. A missing condition or transform is passed as null.
  return stage3_list_quantifier_sql(ctx, cols, lc->iterator_alias, *lc->source,
                                    lc->condition ? &lc->condition->get() : nullptr,
                                    lc->transform ? &lc->transform->get() : nullptr, static_cast<std::uint8_t>(kind));
}

// Dispatches on the operand's alternative. The final branch takes whatever the tests above leave
// and needs an `expr` member, so a new alternative without one fails to compile here.
SqlR operand_sql(const MutatingWhereInput& in, const ir::ResOperand& o) {
  return std::visit(
      [&](const auto& x) -> SqlR {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ir::ResOperand::Prop>) return property_sql(in, x.kind, x.var, x.key);
        else if constexpr (std::is_same_v<T, ir::ResOperand::RowField>) return row_field_sql(in, x.alias, x.field);
        else if constexpr (std::is_same_v<T, ir::ResOperand::Label>) return label_test_sql(in, x.var, x.label);
        else if constexpr (std::is_same_v<T, ir::ResOperand::Const>) return const_sql(x.value);
        else if constexpr (std::is_same_v<T, ir::ResOperand::BindCol>) return bind_column(in, x.name);
        else {
          // An edge type expression is answered from the relationship's id column and skips the
          // expression context altogether.
          if (const auto* g = x.expr->template as<ir::ResExpr::Graph>()) {
            if (const auto* t = std::get_if<ir::Graph<ir::Slot>::EdgeType>(&g->g.v))
              return stage3_edge_type_name_sql(DALQ_TRY(graph_id(in, t->var, false)));
          }
          // The context is a copy, because path_values is about to point at a map local to this
          // call. Setting it on in.expr_ctx would leave a dangling pointer behind.
          Stage3ExprContext ectx = in.expr_ctx ? *in.expr_ctx : stage3_expr_context(in.ctx, in.plan);
          // A named path is compared as its value, read once per row.
          std::map<std::string, std::string> paths;
          ectx.path_values = &paths;
          // all(), any() and single() over a comprehension walk its source list
          // directly.
          std::string sql;
          if (auto q = quantifier_sql(ectx, in.cols, *x.expr)) sql = DALQ_TRY(std::move(*q));
          else sql = DALQ_TRY(stage3_unwind_expr_sql(ectx, in.cols, *x.expr));
          // Must come after the expression is built, since building it is what can fill `paths`.
          return stage3_with_path_elements(paths, sql);
        }
      },
      o.v);
}

// The left side is built first for every operator. The right side is built on demand by the
// lambda, so null tests work without one while a comparison lacking it is an error.
SqlR predicate_sql(const MutatingWhereInput& in, const ir::ResPredicate& p) {
  const std::string l = DALQ_TRY(operand_sql(in, p.lhs));
  auto rhs = [&](const char* missing) -> SqlR {
    if (!p.rhs) return make_err(stage3_unsupported_shape(missing));
    return operand_sql(in, *p.rhs);
  };
  switch (p.op) {
    case ir::PropOp::Eq: return sql_equals(l, DALQ_TRY(rhs("mutating WHERE predicate missing RHS")));
    case ir::PropOp::Ne: return sql_not_equals(l, DALQ_TRY(rhs("mutating WHERE predicate missing RHS")));
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: {
      const std::string r = DALQ_TRY(rhs("mutating WHERE predicate missing RHS"));
      const char* op = p.op == ir::PropOp::Lt ? "<" : p.op == ir::PropOp::Lte ? "<=" : p.op == ir::PropOp::Gt ? ">" : ">=";
      auto s = sql_ordered_comparison(l, op, r);
      // The operator text is one of four fixed strings, so a refusal here is reported as an
      // internal error and not as a bad query.
      if (!s.ok()) return make_err(EngineError::internal(s.error()));
      return s.value();
    }
    case ir::PropOp::In: return sql_in_list(l, DALQ_TRY(rhs("mutating WHERE IN predicate missing RHS")));
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains: {
      const std::string r = DALQ_TRY(rhs("mutating WHERE string predicate missing RHS"));
      const auto kind = p.op == ir::PropOp::StartsWith ? SqlStringPredicate::StartsWith
                        : p.op == ir::PropOp::EndsWith ? SqlStringPredicate::EndsWith
                                                       : SqlStringPredicate::Contains;
      return sql_string_predicate(l, kind, r);
    }
    // A missing property reads NULL, so "does not exist" and "is null" are the same test. The
    // result is 1 or 0, not NULL.
    case ir::PropOp::IsNull:
    case ir::PropOp::NotExists: return fmt::format("({}) IS NULL", l);
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists: return fmt::format("({}) IS NOT NULL", l);
  }
  // Every operator handled above returns, so only a value outside those cases gets here.
  return make_err(EngineError::internal("unknown predicate operator"));
}

}  // namespace

Result<std::string, EngineError> stage3_mutating_where_operand_sql(const MutatingWhereInput& in,
                                                                   const ir::ResOperand& o) {
  return operand_sql(in, o);
}

// Recurses over the filter tree, with single predicates as leaves. SQL's three-valued logic is
// kept throughout: NOT of NULL stays NULL, and the caller decides what NULL means.
Result<std::string, EngineError> stage3_mutating_where_pred_sql(const MutatingWhereInput& in, const ir::ResFilter& f) {
  if (const auto* p = f.as<ir::ResFilter::Pred>()) return predicate_sql(in, p->pred);
  auto join = [&](const std::vector<ir::ResFilter>& items, const char* sep) -> SqlR {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(DALQ_TRY(stage3_mutating_where_pred_sql(in, i)));
    // An empty list gives the neutral value of its operator: an AND of nothing is true, an OR of
    // nothing is false.
    if (parts.empty()) return std::string(std::string_view(sep) == " AND " ? "1" : "0");
    return parts.size() == 1 ? fmt::format("({})", parts.front()) : sql_join_balanced(parts, sep);
  };
  if (const auto* a = f.as<ir::ResFilter::And>()) return join(a->items, " AND ");
  if (const auto* o = f.as<ir::ResFilter::Or>()) return join(o->items, " OR ");
  if (const auto* n = f.as<ir::ResFilter::Not>())
    return fmt::format("(NOT ({}))", DALQ_TRY(stage3_mutating_where_pred_sql(in, *n->item)));
  if (f.is<ir::ResFilter::ExistsSubquery>())
    return make_err(stage3_unsupported_shape("full existential subqueries in mutating WHERE are not supported yet"));
  // By elimination only the pattern form is left, and the pointer is dereferenced without a test,
  // so a new filter kind needs its own branch above.
  return stage3_pattern_predicate_sql(in, *f.as<ir::ResFilter::ExistsPattern>()->pattern, PatternSqlForm::Exists);
}

Result<std::string, EngineError> stage3_pattern_predicate_sql(const MutatingWhereInput& in,
                                                              const ir::IRExistsPatternT<ir::Slot>& pattern,
                                                              PatternSqlForm form) {
  // The callbacks below hold references to `in` and `pattern`, so the scope must not outlive this
  // call.
  PatternSqlScope<ir::Slot> scope;
  // A variable bound outside the pattern is read from the binding row.
  scope.outer_id = [&in](ir::GraphVarKind kind, const ir::Slot& var) -> std::optional<std::string> {
    const auto& names = kind == ir::GraphVarKind::Node ? in.node_names : in.rel_names;
    // Unlike graph_id, a variable that cannot be resolved is no error: returning nothing tells the
    // pattern builder that the row does not bind it.
    if (var >= names.size() || names[var].empty()) return std::nullopt;
    auto it = in.cols.find(names[var] + "__id");
    if (it == in.cols.end()) return std::nullopt;
    return it->second;
  };
  // A value of the row the pattern's WHERE reads: its own binds column.
  scope.outer_value = [&in](const std::string& name, const std::string& field) -> std::optional<std::string> {
    // An empty field asks for the whole value under its own name; otherwise the field's column is
    // looked up.
    auto it = in.cols.find(field.empty() ? name : row_field_column(name, field));
    if (it == in.cols.end()) return std::nullopt;
    return it->second;
  };
  // An element named like a value the row carries is the node or
  // relationship that value holds (fields of row values are read from their
  // own columns, as outer_value reads them).
  scope.comprehension_value = [&in, &pattern](const std::string& name) -> std::optional<std::string> {
    // Only names the pattern lists as value aliases qualify, so a column that happens to share a
    // name is not taken for an entity.
    if (std::find(pattern.value_aliases.begin(), pattern.value_aliases.end(), name) == pattern.value_aliases.end())
      return std::nullopt;
    for (const std::string& key : {name + "__value", name})
      if (auto it = in.cols.find(key); it != in.cols.end()) return it->second;
    return std::nullopt;
  };
  // Stage 3 SQL names no dictionary table: an id the statement did not
  // resolve is NULL, which matches nothing.
  auto id_or_null = [](std::optional<std::int64_t> id) { return id ? std::to_string(*id) : std::string("NULL"); };
  scope.key_id = [&in, id_or_null](std::string_view k) { return id_or_null(in.ctx.key_id(std::string(k))); };
  scope.label_id = [&in, id_or_null](std::string_view l) { return id_or_null(in.ctx.label_id(std::string(l))); };
  scope.type_id = [&in, id_or_null](std::string_view t) { return id_or_null(in.ctx.rel_type_id(std::string(t))); };
  scope.type_name = [](std::string_view id) { return stage3_edge_type_name_sql(id); };
  scope.key_names = stage3_key_names_table();
  scope.start_set = in.start_sets;
  return pattern_predicate_sql(pattern, scope, form);
}

std::optional<std::pair<ir::Slot, std::string>> stage3_pattern_start_set_sql(
    const StageContext& ctx, const ir::IRExistsPatternT<ir::Slot>& pattern) {
  PatternSqlScope<ir::Slot> scope;
  // The start set is one SELECT for the whole statement with no binding row in view, so every
  // variable is reported as unbound.
  scope.outer_id = [](ir::GraphVarKind, const ir::Slot&) -> std::optional<std::string> { return std::nullopt; };
  auto id_or_null = [](std::optional<std::int64_t> id) { return id ? std::to_string(*id) : std::string("NULL"); };
  scope.key_id = [&ctx, id_or_null](std::string_view k) { return id_or_null(ctx.key_id(std::string(k))); };
  scope.label_id = [&ctx, id_or_null](std::string_view l) { return id_or_null(ctx.label_id(std::string(l))); };
  scope.type_id = [&ctx, id_or_null](std::string_view t) { return id_or_null(ctx.rel_type_id(std::string(t))); };
  return pattern_start_set_sql(pattern, scope);
}

std::optional<std::string> stage3_scanned_node(const StageContext& ctx, const BlockPlan& plan, bool has_seed,
                                               bool has_row_drivers) {
  // Any seed or row driver means rows come before the MATCH, and then the node is not read by a
  // plain scan.
  if (has_seed || has_row_drivers || !plan.read_shape) return std::nullopt;
  const ReadShape& shape = *plan.read_shape;
  if (shape.nodes.size() != 1 || !shape.rels.empty() || !shape.segments.empty()) return std::nullopt;
  const NodeElement& n = shape.nodes.front();
  // The plan's raw names are used here, without generated ones, so an anonymous node gives none.
  if (n.slot >= plan.node_names.size() || plan.node_names[n.slot].empty()) return std::nullopt;
  // The node as the fill's seed sees it.
  NodeInfo ni{static_cast<ir::Slot>(n.slot), n.labels, n.filter};
  // A filter on the pattern element takes precedence; node_filters only fills the gap when the
  // element has none.
  for (const auto& [slot, f] : plan.node_filters)
    if (slot == n.slot && !ni.filter) ni.filter = f;
  const std::string& var = plan.node_names[n.slot];
  // The decision is left to node_seed_is_scan, given a map with this one node, so the answer
  // follows the same rule as the seed choice.
  if (!node_seed_is_scan(ctx, var, NodeInfoMap{{var, std::move(ni)}})) return std::nullopt;
  return var;
}

// Builds a correlated scalar subquery for one property. For column "a__age" with key id 7, it
// takes the SQL of a__id from `cols` and selects np.value where node_id is that id and key_id is
// 7.
std::optional<std::string> late_property_column_sql(const StageContext& ctx, std::string_view column,
                                                    const std::vector<std::string>& node_names,
                                                    const std::vector<std::string>& rel_names,
                                                    const Stage3ColumnMap& cols) {
  auto pc = split_property_column(column, node_names, rel_names);
  if (!pc) return std::nullopt;
  auto id = cols.find(pc->var + "__id");
  if (id == cols.end()) return std::nullopt;
  const auto key = ctx.key_id(pc->key);
  // Comparing key_id with NULL is never true, so the subquery finds no row and its value is NULL.
  const std::string key_sql = key ? std::to_string(*key) : std::string("NULL");
  return pc->relationship
             ? fmt::format("(SELECT ep.value\n  FROM edge_property ep\n  WHERE ep.edge_id = ({0}) AND ep.key_id = {1}\n  "
                           "LIMIT 1)",
                           id->second, key_sql)
             : fmt::format("(SELECT np.value\n  FROM node_property np\n  WHERE np.node_id = ({0}) AND np.key_id = {1}\n  "
                           "LIMIT 1)",
                           id->second, key_sql);
}

Result<std::vector<DeferredCondition>, EngineError> stage3_deferred_conditions(
    const StageContext& ctx, const BlockPlan& plan, const BindsSchema& schema,
    const std::vector<DeferredFilter>& deferred, std::string_view alias, bool start_sets) {
  // Unnamed elements get generated names first, because both the column lookup and the matching of
  // filters to elements go by name.
  MutatingWhereInput in{ctx, plan, node_names_with_anon(plan.node_names), rel_names_with_anon(plan.rel_names), {}};
  in.start_sets = start_sets;
  for (const auto& c : schema.columns) in.cols[c.name] = fmt::format("{}.{}", alias, quote_ident_normalized(c.name));
  // Names of the elements the block's own MATCH reads. A deferred filter on any other variable is
  // skipped below.
  std::set<std::string> read_nodes, read_rels;
  if (plan.read_shape) {
    for (const auto& n : plan.read_shape->nodes)
      if (n.slot < in.node_names.size()) read_nodes.insert(in.node_names[n.slot]);
    for (const auto& r : plan.read_shape->rels)
      if (r.index < in.rel_names.size()) read_rels.insert(in.rel_names[r.index]);
  }
  std::vector<std::string> seen;
  std::vector<DeferredCondition> out;
  for (const auto& d : deferred) {
    const ir::ResFilter* target = nullptr;
    std::string key, node;
    if (std::holds_alternative<ir::FilterPlacement::GlobalWhere>(d.v)) {
      if (!plan.where_) continue;
      target = &*plan.where_;
      key = "g";
    } else if (const auto* n = std::get_if<ir::FilterPlacement::PerNodeFilter>(&d.v)) {
      // Passing this test also proves that read_shape is set, since read_nodes is filled only from
      // it; the loop below relies on that.
      if (n->var.empty() || !read_nodes.count(n->var)) continue;
      for (const auto& e : plan.read_shape->nodes)
        if (e.slot < in.node_names.size() && in.node_names[e.slot] == n->var && e.filter) {
          // A variable can appear in several elements, so the search goes on until one with a
          // filter is found.
          target = &*e.filter;
          break;
        }
      // A filter an OPTIONAL MATCH places on a node the MATCH bound belongs
      // to the optional part, which applies it itself.
      if (!target) continue;
      key = "n:" + n->var;
      node = n->var;
    } else if (const auto* r = std::get_if<ir::FilterPlacement::PerEdgeFilter>(&d.v)) {
      if (r->var.empty() || !read_rels.count(r->var)) continue;
      for (const auto& e : plan.read_shape->rels)
        if (e.index < in.rel_names.size() && in.rel_names[e.index] == r->var && e.filter) {
          target = &*e.filter;
          break;
        }
      // A relationship that is read but has no filter is an internal error, whereas the node case
      // above skips quietly.
      if (!target) return make_err(EngineError::internal(fmt::format("missing deferred edge filter for '{}'", r->var)));
      // The prefixes keep a node and a relationship of the same name apart, while the global WHERE
      // has the single key "g".
      key = "r:" + r->var;
    } else {
      continue;
    }
    // A filter listed twice yields one condition, placed where it first occurred.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(DeferredCondition{std::move(node), DALQ_TRY(stage3_mutating_where_pred_sql(in, *target))});
  }
  return out;
}

Status<EngineError> stage3_mutating_where_steps(const StageContext& ctx, const BlockPlan& plan,
                                                const std::string& binds_table, const BindsSchema& schema,
                                                const std::vector<DeferredFilter>& deferred, Program& ops,
                                                bool start_sets) {
  // All conditions are built before any step is added, so an error leaves `ops` untouched. The
  // alias "b" must match the one in the DELETE below.
  const auto conditions = DALQ_TRY(stage3_deferred_conditions(ctx, plan, schema, deferred, "b", start_sets));
  // COALESCE turns NULL into 0, so of three rows testing 1, 0 and NULL only the first stays. With
  // one DELETE per filter, a row survives only if it passes them all, which amounts to an AND.
  for (const auto& c : conditions)
    ops.push_back(op::Exec{fmt::format("DELETE FROM {} AS b WHERE COALESCE(({}), 0) = 0;",
                                       quote_ident_normalized(binds_table), c.sql)});
  return Unit{};
}

}  // namespace dalq::staged
