#include "core/backends/default/staged/stage3/optional.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/compile/staged_bridge.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/stage3/lookup.h"
#include "core/backends/default/staged/stage3/mutating_where.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/row_lookup.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "core/backends/default/staged/stage3/varlen.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

void add_once(std::vector<std::string>& v, const std::string& x) {
  if (!names_contain(v, x)) v.push_back(x);
}

// The enum query under construction.
struct EnumBuild {
  const StageContext& ctx;
  const OptionalPart& part;
  Stage3ColumnMap cols;                    // binds column -> SQL in the enum query
  std::vector<std::string> joins;          // each ends in "\n"
  std::set<std::string> bound;             // node variables joined to their seeds (or needing none)
  std::vector<std::pair<std::string, std::string>> ctes;
  NodeInfoMap info;
  NodeSeeds seeds;
  std::set<std::string> narrowed;          // node variables whose seed narrows the candidates
  std::vector<std::pair<std::string, std::uint32_t>> joined_rels;  // id SQL, pattern group
  std::vector<std::pair<std::string, std::uint32_t>> joined_paths;  // walked path text SQL, pattern group
  std::set<std::uint64_t> applied_filters;  // relationship indices whose inline filter the joins applied

  std::optional<std::string> id_of(const std::string& var) const {
    auto it = cols.find(var + "__id");
    if (it == cols.end()) return std::nullopt;
    return it->second;
  }

  // Joins a node to its seed when the seed narrows it (labels, property
  // lookups); the enum WHERE tests the rest of its filter.
  void join_seed(const std::string& var) {
    if (bound.count(var)) return;
    bound.insert(var);
    if (!narrowed.count(var)) return;
    auto seed = seeds.names.find(var);
    if (seed == seeds.names.end()) return;
    const auto id = id_of(var);
    const std::string alias = quote_ident_normalized("n_" + var);
    joins.push_back(fmt::format("JOIN {0} {1} ON {1}.{2} = {3}\n", quote_ident_normalized(seed->second), alias, quote_ident_normalized(var + "__id"),
                                id ? *id : std::string("CAST(NULL AS INTEGER)")));
  }

  // The input of the part's WHERE over the enum query's columns so far.
  MutatingWhereInput where_input(const BlockPlan& plan) const {
    MutatingWhereInput in{ctx, plan, part.node_names, part.rel_names, cols};
    Stage3ExprContext ectx;
    ectx.scalar_names = plan.value_names;
    ectx.key_ids = &ctx.key_ids;
    ectx.label_ids = &ctx.label_ids;
    ectx.rel_type_ids = &ctx.rel_type_ids;
    Stage3ShapeVars shape;
    shape.node_names = part.node_names;
    shape.rel_names = part.rel_names;
    ectx.read_shape = std::move(shape);
    in.expr_ctx = std::move(ectx);
    return in;
  }

  // `var.key = value` with a value the binding row gives (a value it
  // carries, an UNWIND element, a field of either, a property of a node it
  // holds, a constant) as a row lookup; none for anything else.
  std::optional<RowLookupCandidate> row_candidate(const MutatingWhereInput& in, ir::Slot slot,
                                                  const ir::ResPredicate& p) const {
    if (p.op != ir::PropOp::Eq || !p.rhs) return std::nullopt;
    const ir::ResOperand* value = &*p.rhs;
    auto np = node_property_operand(p.lhs);
    if (!np || np->first != slot) {
      np = node_property_operand(*p.rhs);
      value = &p.lhs;
    }
    if (!np || np->first != slot) return std::nullopt;
    auto key_id = ctx.key_id(np->second);
    if (!key_id) return std::nullopt;
    using O = ir::ResOperand;
    if (const auto* c = std::get_if<O::Const>(&value->v)) {
      if (const auto* i = std::get_if<IntV>(&c->value))
        return RowLookupCandidate{*key_id, std::to_string(i->value), RowLookupForm::IntConst};
      if (const auto* f = std::get_if<FloatV>(&c->value))
        return RowLookupCandidate{*key_id, sql_float_literal(f->value), RowLookupForm::FloatConst};
      if (const auto* t = std::get_if<StringV>(&c->value))
        return RowLookupCandidate{*key_id, quote_sql_string(t->value), RowLookupForm::StringConst};
      return std::nullopt;
    }
    if (const auto* b = std::get_if<O::BindCol>(&value->v)) {
      // A column of the row itself, never an entity read as its id.
      if (b->name.ends_with("__id") || !cols.count(b->name)) return std::nullopt;
    } else if (const auto* pr = std::get_if<O::Prop>(&value->v)) {
      // A property of another node the row holds.
      if (pr->kind != ir::GraphVarKind::Node || pr->var == slot || pr->var >= part.node_names.size() ||
          !id_of(part.node_names[pr->var]))
        return std::nullopt;
    } else if (const auto* e = std::get_if<O::Expr>(&value->v)) {
      if (expr_reads_graph(*e->expr)) return std::nullopt;
    } else if (!std::holds_alternative<O::RowField>(value->v)) {
      return std::nullopt;
    }
    auto sql = stage3_mutating_where_operand_sql(in, *value);
    if (!sql.ok()) return std::nullopt;
    return RowLookupCandidate{*key_id, std::move(sql).value(), RowLookupForm::SqlPerRow};
  }

  // A node no relationship reached yet whose filter equates a property with
  // a value of the binding row: found through the property indexes per row,
  // as a MATCH finds it, instead of pairing every node of its seed with
  // every row. The enum WHERE still tests the whole filter.
  Result<bool, EngineError> row_lookup(const BlockPlan& plan, const std::string& var) {
    if (!ctx.anchored_lookups) return false;
    const NodeInfo& ni = info.at(var);
    const MutatingWhereInput in = where_input(plan);
    std::vector<RowLookupCandidate> cands;
    bool per_row = false;
    const auto take = [&](const ir::ResFilter& f) {
      for (const auto& c : filter_conjuncts(f)) {
        const auto* p = c.as<ir::ResFilter::Pred>();
        if (!p) continue;
        if (auto cand = row_candidate(in, ni.var, p->pred)) {
          per_row = per_row || cand->form == RowLookupForm::SqlPerRow;
          cands.push_back(std::move(*cand));
        }
      }
    };
    // The node's own filter and the AND-ed conditions of the part's WHERE.
    for (const auto& [slot, f] : part.node_filters)
      if (slot == ni.var) take(f);
    if (part.where_) take(*part.where_);
    // Constants alone narrow the seed already.
    if (!per_row) return false;
    RowLookupJoins lookup = DALQ_TRY(row_driven_node_lookup_sql(ctx, var, ni.labels, cands, std::nullopt));
    joins.push_back(std::move(lookup.joins));
    cols[var + "__id"] = std::move(lookup.id_expr);
    bound.insert(var);
    return true;
  }

  // A node no relationship reached yet: its row lookup, else every node of
  // its seed.
  Status<EngineError> cross_join(const BlockPlan& plan, const std::string& var) {
    if (DALQ_TRY(row_lookup(plan, var))) return Unit{};
    auto seed = seeds.names.find(var);
    if (seed == seeds.names.end()) return make_err(EngineError::internal("missing optional root seed"));
    const std::string alias = quote_ident_normalized("n_" + var);
    joins.push_back(fmt::format("JOIN {0} {1} ON 1=1\n", quote_ident_normalized(seed->second), alias));
    cols[var + "__id"] = fmt::format("{}.{}", alias, quote_ident_normalized(var + "__id"));
    bound.insert(var);
    return Unit{};
  }

  // One relationship with at least one endpoint whose id is known.
  Status<EngineError> join_relationship(const RelElement& e) {
    const std::string& name = part.rel_names[e.index];
    const std::string& left = part.node_names[e.left];
    const std::string& right = part.node_names[e.right];
    const std::string alias = quote_ident_normalized("e_" + name);
    // Types the dictionary does not hold match no relationship.
    const std::string types =
        e.types.empty() ? std::string()
                        : fmt::format(" AND {}.type_id IN {}", alias, id_list_sql(rel_type_ids(ctx, e.types)));
    std::string identity;
    bool pinned = false;
    if (e.filter) {
      const IdConstraint c = element_id_constraint(static_cast<ir::Slot>(e.index), *e.filter, 0);
      identity = and_prefixed_conditions(c, alias + ".id");
      pinned = !identity.empty();
    }
    auto table = [&](std::string_view index) {
      return pinned ? fmt::format("edge {}", alias) : edge_with_index_sql(alias, index);
    };
    const auto l = id_of(left);
    const auto r = id_of(right);
    std::string join;
    std::string other;
    bool from_left = true;
    if (l || e.direction == ir::IRDirection::Any) {
      from_left = l.has_value();
      const std::string b = l ? *l : *r;
      if (e.direction == ir::IRDirection::Right) {
        join = fmt::format("CROSS JOIN {0} ON {1}.from_node = {2}{3}{4}\n", table(kEdgeFromIndex), alias, b, types, identity);
        other = alias + ".to_node";
      } else if (e.direction == ir::IRDirection::Left) {
        join = fmt::format("CROSS JOIN {0} ON {1}.to_node = {2}{3}{4}\n", table(kEdgeToIndex), alias, b, types, identity);
        other = alias + ".from_node";
      } else {
        join = fmt::format("CROSS JOIN edge {0} ON ({0}.from_node = {1} OR {0}.to_node = {1}){2}{3}\n", alias, b, types,
                           identity);
        other = fmt::format("CASE WHEN {0}.from_node = {1} THEN {0}.to_node ELSE {0}.from_node END", alias, b);
      }
    } else {
      from_left = false;
      if (e.direction == ir::IRDirection::Right) {
        join = fmt::format("JOIN {0} ON {1}.to_node = {2}{3}{4}\n", table(kEdgeToIndex), alias, *r, types, identity);
        other = alias + ".from_node";
      } else {
        join = fmt::format("JOIN {0} ON {1}.from_node = {2}{3}{4}\n", table(kEdgeFromIndex), alias, *r, types, identity);
        other = alias + ".to_node";
      }
    }
    const std::string id = alias + ".id";
    std::string conditions;
    // The far endpoint: tied to its id when known (a cycle, or a node bound
    // before the OPTIONAL MATCH), else it takes the relationship's end.
    const std::string& far = from_left ? right : left;
    if (auto known = id_of(far)) conditions += fmt::format(" AND ({}) = ({})", *known, other);
    else cols[far + "__id"] = other;
    // A relationship bound before the OPTIONAL MATCH is that relationship.
    if (auto known = id_of(name)) conditions += fmt::format(" AND {} = ({})", id, *known);
    // One stored relationship serves one relationship of a pattern.
    for (const auto& [earlier, group] : joined_rels)
      if (group == e.group && earlier != id) conditions += fmt::format(" AND {} <> ({})", id, earlier);
    for (const auto& [path, group] : joined_paths)
      if (group == e.group) conditions += fmt::format(" AND {}", not_on_path_sql(path, id));
    join.insert(join.size() - 1, conditions);
    joins.push_back(std::move(join));
    // Inline properties: one property-row join per condition when every
    // condition is an equality a lookup serves; otherwise the enum WHERE
    // tests them.
    if (e.filter && filter_is_simple_property_conjunction(ctx, ir::GraphVarKind::Edge,
                                                          static_cast<ir::Slot>(e.index), *e.filter)) {
      auto cands = stage3_property_lookup_candidates(ctx, 1, static_cast<ir::Slot>(e.index), *e.filter);
      for (std::size_t i = 0; i < cands.size(); ++i) {
        const std::string a = quote_ident_normalized(fmt::format("ep_seed_{}_{}", name, i));
        joins.push_back(fmt::format("JOIN edge_property {0} ON {0}.edge_id = {1} AND {0}.key_id = {2} AND ({3})\n", a,
                                    id, cands[i].key_id, replace_np_alias(cands[i].condition, a)));
      }
      if (!cands.empty()) applied_filters.insert(e.index);
    }
    if (!id_of(name)) cols[name + "__id"] = id;
    joined_rels.emplace_back(id, e.group);
    join_seed(left);
    join_seed(right);
    return Unit{};
  }

  static std::string not_on_path_sql(std::string_view path, std::string_view id) {
    return fmt::format("instr({}, '|' || CAST(({}) AS TEXT) || '|') = 0", path, id);
  }

  // One variable-length segment with at least one endpoint whose id is
  // known. What the query binds so far becomes the anchor CTE (one row per
  // location); the walk starts at the anchor's id over every location and
  // the query continues from the anchor and the walk's rows.
  Status<EngineError> join_segment(const BlockPlan& plan, const std::string& binds_table, const VarLenSegment& seg) {
    if (seg.from >= part.node_names.size()) return make_err(stage3_unsupported_shape("OPTIONAL varlen.from out of bounds"));
    if (seg.to >= part.node_names.size()) return make_err(stage3_unsupported_shape("OPTIONAL varlen.to out of bounds"));
    const bool from_anchor = id_of(part.node_names[seg.from]).has_value();
    const std::string& anchor = part.node_names[from_anchor ? seg.from : seg.to];
    const std::string& far = part.node_names[from_anchor ? seg.to : seg.from];
    if (!id_of(anchor))
      return make_err(stage3_unsupported_shape("OPTIONAL varlen: an endpoint must be bound in current OPTIONAL scope"));
    const std::uint64_t k = seg.number;
    const std::string anchor_cte = fmt::format("__vl_{}_anchor", k), aa = quote_ident_normalized(fmt::format("a_vl_{}", k));
    const std::string walk_cte = fmt::format("__vl_{}_walk", k), out_cte = fmt::format("__vl_{}_out", k);
    const std::string vl = quote_ident_normalized(fmt::format("vl_{}", k)), loc = quote_ident_normalized(fmt::format("__vl_{}__loc", k));
    const std::string rn = quote_ident_normalized("__rn");

    // The anchor: every column known so far, per location.
    std::vector<std::string> order{"b." + rn}, items;
    for (const auto& [key, expr] : cols) {
      order.push_back(fmt::format("({})", expr));
      items.push_back(fmt::format("{} AS {}", expr, quote_ident_normalized(key)));
    }
    std::string from_joins;
    for (const auto& j : joins) from_joins += j;
    ctes.emplace_back(anchor_cte, fmt::format("SELECT\n  ROW_NUMBER() OVER (ORDER BY {}) AS {},\n  {}\nFROM {} b\n{}",
                                              fmt::join(order, ", "), loc, fmt::join(items, ",\n  "), quote_ident_normalized(binds_table),
                                              from_joins));
    std::map<std::string, std::string> moved;
    for (auto& [key, expr] : cols) {
      std::string now = fmt::format("{}.{}", aa, quote_ident_normalized(key));
      moved.emplace(expr, now);
      expr = std::move(now);
    }
    for (auto& [id, group] : joined_rels)
      if (auto it = moved.find(id); it != moved.end()) id = it->second;
    for (auto& [path, group] : joined_paths)
      if (auto it = moved.find(path); it != moved.end()) path = it->second;
    joins.assign(1, fmt::format("JOIN {0} {1} ON {1}.{2} = b.{2}\n", quote_ident_normalized(anchor_cte), aa, rn));

    // The walk, as in a MATCH: hop bounds, the cap, no relationship twice.
    const auto [lower, upper] = varlen_hop_bounds(seg);
    const bool any = seg.direction == ir::IRDirection::Any;
    const bool forward = (seg.direction == ir::IRDirection::Right) == from_anchor;
    std::string hint, on, next_node;
    if (any) {
      on = "(e.from_node = w.node_id OR e.to_node = w.node_id)";
      next_node = "CASE WHEN e.from_node = w.node_id THEN e.to_node ELSE e.from_node END";
    } else if (forward) {
      hint = fmt::format(" INDEXED BY {}", kEdgeFromIndex);
      on = "e.from_node = w.node_id";
      next_node = "e.to_node";
    } else {
      hint = fmt::format(" INDEXED BY {}", kEdgeToIndex);
      on = "e.to_node = w.node_id";
      next_node = "e.from_node";
    }
    if (!seg.types.empty()) on += fmt::format(" AND e.type_id IN {}", id_list_sql(rel_type_ids(ctx, seg.types)));
    std::string hop_where;
    if (seg.hop_predicate) {
      // The hop filter reads the segment's relationship under the part's own number.
      const std::uint64_t local = seg.number - part.segment_base;
      MutatingWhereInput pin{ctx, plan, part.node_names, part.rel_names, {}};
      if (pin.rel_names.size() <= local) pin.rel_names.resize(local + 1);
      pin.rel_names[local] = "__vl_hop";
      pin.cols["__vl_hop__id"] = "e.id";
      hop_where = fmt::format("\n    AND COALESCE(({}), 0) <> 0", DALQ_TRY(stage3_mutating_where_pred_sql(pin, *seg.hop_predicate)));
    }
    // The path text lists the relationships from the segment's from node on.
    const std::string epath = from_anchor ? "w.epath || CAST(e.id AS TEXT) || '|'" : "'|' || CAST(e.id AS TEXT) || w.epath";
    ctes.emplace_back(
        walk_cte,
        fmt::format("SELECT a.{0} AS rn, a.{1} AS loc, a.{2} AS node_id, 0 AS depth, '|' AS epath\nFROM {3} a\nWHERE "
                    "a.{2} IS NOT NULL\nUNION ALL\nSELECT w.rn, w.loc, {4}, w.depth + 1, {5}\nFROM {6} w\nJOIN edge "
                    "e{7} ON {8}\nWHERE {9}\n    AND instr(w.epath, '|' || CAST(e.id AS TEXT) || '|') = 0{10}",
                    rn, loc, quote_ident_normalized(anchor + "__id"), quote_ident_normalized(anchor_cte), next_node, epath,
                    quote_ident_normalized(walk_cte), hint, on, walk_depth_test(upper), hop_where));
    ctes.emplace_back(out_cte, fmt::format("SELECT rn, loc, node_id, epath FROM {} WHERE depth >= {}", quote_ident_normalized(walk_cte), lower));

    std::string conditions = fmt::format("{0}.rn = {1}.{2} AND {0}.loc = {1}.{3}", vl, aa, rn, loc);
    if (auto known = id_of(far)) conditions += fmt::format(" AND {}.node_id = ({})", vl, *known);
    else cols[far + "__id"] = vl + ".node_id";
    const std::string path = vl + ".epath";
    // One stored relationship serves one relationship of a pattern.
    for (const auto& [id, group] : joined_rels)
      if (group == seg.pattern) conditions += " AND " + not_on_path_sql(path, id);
    joins.push_back(fmt::format("JOIN {} {} ON {}\n", quote_ident_normalized(out_cte), vl, conditions));
    cols[fmt::format("__vl_{}__epath", k)] = path;
    // A named segment's variable is the list of the walked relationships.
    if (!seg.name.empty() && seg.name.rfind("__", 0) != 0) cols[seg.name] = walked_relationships_sql(path);
    joined_paths.emplace_back(path, seg.pattern);
    join_seed(anchor);
    join_seed(far);
    return Unit{};
  }
};

}  // namespace

OptionalStep plan_optional_step(const BlockPlan& plan, const BindsSchema& schema, std::size_t index,
                                const std::string& binds_table, std::uint64_t& counter) {
  const OptionalPart& part = plan.optionals[index];
  OptionalStep step;
  step.index = index;
  step.binds_table = unquote_ident(binds_table);
  step.enum_table = numbered_name(counter, "__opt");
  step.target_table = numbered_name(counter, "__binds");
  step.correlation.push_back("__rn");
  for (const auto* names : {&part.shared_nodes, &part.shared_rels})
    for (const auto& n : *names)
      if (!n.empty() && schema.has(n + "__id")) add_once(step.correlation, n + "__id");
  for (const auto* names : {&part.node_names, &part.rel_names})
    for (const auto& n : *names) {
      const std::string col = n + "__id";
      if (!n.empty() && schema.has(col) && !names_contain(step.correlation, col)) add_once(step.outputs, col);
    }
  for (const auto& seg : part.segments) {
    const std::string col = fmt::format("__vl_{}__epath", seg.number);
    if (schema.has(col)) add_once(step.outputs, col);
    if (!seg.name.empty() && seg.name.rfind("__", 0) != 0 && schema.has(seg.name)) add_once(step.outputs, seg.name);
  }
  for (const auto& c : schema.columns) {
    auto pc = split_property_column(c.name, part.node_names, part.rel_names);
    if (pc && !names_contain(step.correlation, pc->var + "__id")) add_once(step.outputs, c.name);
  }
  return step;
}

Result<std::string, EngineError> stage3_optional_enum_sql(const StageContext& ctx, const BlockPlan& plan,
                                                          const BindsSchema& schema, const OptionalStep& step) {
  const OptionalPart& part = plan.optionals[step.index];
  if (part.where_ && filter_has_exists_subquery(*part.where_))
    return make_err(stage3_unsupported_shape("full existential subqueries in OPTIONAL WHERE are not supported yet"));
  EnumBuild b{ctx, part, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};

  // 1. Seeds of the pattern's nodes.
  std::vector<std::string> vars;
  for (const auto& n : part.nodes) {
    if (n.slot >= part.node_names.size()) return make_err(stage3_unsupported_shape("optional node var out of bounds"));
    const std::string& name = part.node_names[n.slot];
    NodeInfo ni{static_cast<ir::Slot>(n.slot), n.labels, n.filter};
    if (!b.info.count(name)) vars.push_back(name);
    b.info[name] = std::move(ni);
  }
  if (vars.empty()) return make_err(stage3_unsupported_shape("optional has no node vars"));
  for (const auto& r : part.rels) {
    if (r.index >= part.rel_names.size()) return make_err(stage3_unsupported_shape("optional edge var out of bounds"));
    if (r.left >= part.node_names.size()) return make_err(stage3_unsupported_shape("optional edge.from out of bounds"));
    if (r.right >= part.node_names.size()) return make_err(stage3_unsupported_shape("optional edge.to out of bounds"));
  }
  b.seeds = DALQ_TRY(node_seed_ctes(ctx, vars, b.info));
  for (const auto& e : b.seeds.entries) b.ctes.emplace_back(e.name, e.sql);
  for (const auto& v : vars) {
    const auto& ni = b.info.at(v);
    if (!ni.labels.empty() || (ni.filter && !stage3_property_lookup_candidates(ctx, 0, ni.var, *ni.filter).empty()))
      b.narrowed.insert(v);
  }

  // 2. Column map: the binding row's columns, except what the part provides.
  b.cols["__rn"] = "b." + quote_sql_ident("__rn");
  for (const auto& c : schema.columns)
    if (!names_contain(step.outputs, c.name)) b.cols[c.name] = "b." + quote_ident_normalized(c.name);

  // 3-4. Root: the first node bound before the part, else the first node.
  std::optional<std::string> root;
  for (const auto& c : step.correlation) {
    if (c == "__rn" || c.size() <= 4) continue;
    const std::string v = c.substr(0, c.size() - 4);
    if (b.info.count(v)) {
      root = v;
      break;
    }
  }
  if (root) {
    b.join_seed(*root);
  } else {
    DALQ_TRY(b.cross_join(plan, vars.front()));
  }

  // 5-7. Relationships, each as soon as one endpoint is known; a part that
  // falls apart continues from the first node not reached yet.
  std::vector<const RelElement*> pending;
  for (const auto& r : part.rels) pending.push_back(&r);
  std::vector<const VarLenSegment*> pending_segments;
  for (const auto& seg : part.segments) {
    if (seg.from >= part.node_names.size() || seg.to >= part.node_names.size())
      return make_err(stage3_unsupported_shape(seg.from >= part.node_names.size() ? "OPTIONAL varlen.from out of bounds"
                                                                                  : "OPTIONAL varlen.to out of bounds"));
    pending_segments.push_back(&seg);
  }
  for (;;) {
    bool progress = true;
    while (progress) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        const RelElement& e = **it;
        if (!b.id_of(part.node_names[e.left]) && !b.id_of(part.node_names[e.right])) continue;
        pending.erase(it);
        DALQ_TRY(b.join_relationship(e));
        progress = true;
        break;
      }
      if (progress) continue;
      // Fixed relationships first: they narrow the rows a walk starts from.
      for (auto it = pending_segments.begin(); it != pending_segments.end(); ++it) {
        const VarLenSegment& seg = **it;
        if (!b.id_of(part.node_names[seg.from]) && !b.id_of(part.node_names[seg.to])) continue;
        pending_segments.erase(it);
        DALQ_TRY(b.join_segment(plan, step.binds_table, seg));
        progress = true;
        break;
      }
    }
    // Nodes bound before the part that no relationship reached still get
    // their seed (their labels).
    for (const auto& v : vars)
      if (b.id_of(v)) b.join_seed(v);
    std::optional<std::string> next;
    for (const auto& v : vars)
      if (!b.id_of(v)) {
        next = v;
        break;
      }
    if (!next) break;
    DALQ_TRY(b.cross_join(plan, *next));
  }

  // 8. WHERE: the OPTIONAL WHERE, the node filters and the relationship
  // filters the joins did not apply, over the enum query's columns.
  const MutatingWhereInput in = b.where_input(plan);
  std::vector<std::string> terms;
  if (part.where_) terms.push_back(DALQ_TRY(stage3_mutating_where_pred_sql(in, *part.where_)));
  for (const auto& [slot, f] : part.node_filters) terms.push_back(DALQ_TRY(stage3_mutating_where_pred_sql(in, f)));
  for (const auto& [index, f] : part.rel_filters)
    if (!b.applied_filters.count(index)) terms.push_back(DALQ_TRY(stage3_mutating_where_pred_sql(in, f)));
  std::string where;
  if (!terms.empty()) {
    std::vector<std::string> wrapped;
    for (const auto& t : terms) wrapped.push_back(fmt::format("COALESCE(({}), 0) <> 0", t));
    where = fmt::format("WHERE {}\n", fmt::join(wrapped, " AND "));
  }

  // 9. Select list: the copied columns, then what the part provides.
  std::vector<std::string> items;
  for (const auto& c : step.correlation) items.push_back(fmt::format("b.{0} AS {0}", quote_ident_normalized(c)));
  for (const auto& c : step.outputs) {
    std::optional<std::string> value;
    if (auto it = b.cols.find(c); it != b.cols.end()) value = it->second;
    else
      value = late_property_column_sql(ctx, c, part.node_names, part.rel_names, b.cols);
    const BindsColumn* col = schema.find(c);
    items.push_back(fmt::format("{} AS {}", value ? *value : typed_null_sql(col ? col->sql_type : SqlType::Integer), quote_ident_normalized(c)));
  }

  std::string with;
  if (!b.ctes.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, body] : b.ctes) parts.push_back(fmt::format("{} AS (\n{}\n)", quote_ident_normalized(name), body));
    with = fmt::format("WITH RECURSIVE\n{}\n", fmt::join(parts, ",\n"));
  }
  std::string joins;
  for (const auto& j : b.joins) joins += j;
  return fmt::format(
      "\n-- OPTIONAL enum table: every match of the OPTIONAL MATCH from each binding row.\nDROP TABLE IF EXISTS "
      "{0};\nCREATE TEMP TABLE {0} AS\n{1}SELECT\n  {2}\nFROM {3} b\n{4}{5}\n;\n",
      quote_ident_normalized(step.enum_table), with, fmt::join(items, ",\n  "), quote_ident_normalized(step.binds_table), joins, where);
}

Status<EngineError> stage3_optional_steps(const StageContext& ctx, const BlockPlan& plan, const BindsSchema& schema,
                                          const OptionalStep& step, Program& ops) {
  // The name tables it may read are made for the whole block.
  const std::string enum_sql = DALQ_TRY(stage3_optional_enum_sql(ctx, plan, schema, step));
  ops.push_back(op::Exec{enum_sql});
  const std::string e = quote_ident_normalized(step.enum_table);
  std::vector<std::string> corr;
  for (const auto& c : step.correlation) corr.push_back(quote_ident_normalized(c));
  ops.push_back(op::Exec{fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});", quote_ident_normalized(step.enum_table + "_corr"), e,
                                     fmt::join(corr, ", "))});
  ops.push_back(op::Exec{binds_table_ddl(step.target_table, schema.columns)});
  std::vector<std::string> items;
  for (const auto& c : schema.columns) {
    if (names_contain(step.outputs, c.name)) items.push_back(fmt::format("o.{0} AS {0}", quote_ident_normalized(c.name)));
    else items.push_back(fmt::format("b.{0} AS {0}", quote_ident_normalized(c.name)));
  }
  std::vector<std::string> on;
  for (const auto& c : step.correlation) on.push_back(fmt::format("o.{0} = b.{0}", quote_ident_normalized(c)));
  const std::string note =
      plan.optionals[step.index].where_ ? "\n/* OPTIONAL WHERE applied in the enum table */" : std::string();
  const std::string rn = quote_sql_ident("__rn");
  const std::string rest = items.empty() ? std::string() : fmt::format(",\n  {}", fmt::join(items, ",\n  "));
  ops.push_back(op::Exec{fmt::format(
      "\n-- OPTIONAL LEFT JOIN expansion: one row per match, or one row of NULLs.\nINSERT INTO {0}({1})\nSELECT\n  "
      "ROW_NUMBER() OVER (ORDER BY b.{2}, IFNULL(o.rowid, 0)) AS {2}{3}\nFROM {4} b\nLEFT JOIN {5} o\n  ON {6}{7}\n;\n\n"
      "DROP TABLE {4};\nALTER TABLE {0} RENAME TO {4};\nDROP TABLE {5};\n",
      quote_ident_normalized(step.target_table), binds_insert_columns(schema), rn, rest, quote_ident_normalized(step.binds_table), e, fmt::join(on, " AND "),
      note)});
  return Unit{};
}

}  // namespace dalq::staged
