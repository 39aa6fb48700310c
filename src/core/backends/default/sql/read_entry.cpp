/*
 * Turns an analysed read query into a step program, trying the cheaper routes first.
 * read_query_program sends queries with clashing names straight to the staged pipeline and
 * otherwise asks try_one_select_read, where an empty optional means "declined, use the pipeline"
 * and an error ends the statement. That function tries the fast paths, sorts out clauses for the
 * pipeline and then counts MATCH clauses. A single MATCH is lowered to a ReadPlan, whose filters
 * and projection the recursive predicates below inspect. An accepted plan is emitted as one
 * SELECT, or as a cross join of one-node SELECTs when its nodes are unconnected.
 */
#include "core/backends/default/sql/read_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <memory>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/native/varlen.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/compile/staged_bridge.h"
#include "core/backends/default/sql/cartesian_read.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/user_names.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/backends/default/sql/read_segments.h"
#include "core/backends/default/sql/return_only.h"
#include "core/database.h"
#include "core/engine/lower/projection.h"

namespace dalq {

namespace {

using ir::Slot;
using RI = ir::ReturnItem;

// Clause kinds that only the pipeline paths run: OPTIONAL MATCH, mandatory
// MATCH, WITH, UNWIND and the index procedures.
constexpr uint32_t kPipelineKinds = 0x746;

// The mask is indexed by the clause's variant position: bits 1, 2, 6, 8, 9 and 10 are set. For
// form 6, 0x746 >> 6 is 0x1D, whose low bit is 1, so the clause needs the pipeline; form 0 gives
// an even number and does not. The bound of 10 also keeps the shift below the width of the mask.
// Reordering the clause variant silently changes what this answers.
bool is_pipeline_kind(size_t form) { return form <= 10 && ((kPipelineKinds >> form) & 1U) != 0; }

// Searches the expression tree depth first for a kind the SELECT has no emitter for; one such node
// at any depth is enough to decline the whole read.
template <class V>
bool expr_needs_pipeline(const ir::IRExprT<V>& e) {
  using E = ir::IRExprT<V>;
  if (e.template is<typename E::ListComprehension>() || e.template is<typename E::PatternCount>() ||
      e.template is<typename E::PatternComprehension>() ||
      e.template is<typename E::RuntimeNodeRef>() || e.template is<typename E::RuntimeEdgeRef>() ||
      e.template is<typename E::RuntimePathRef>() || e.template is<typename E::RuntimeNan>())
    return true;
  bool found = false;
  // The child visitor cannot be stopped early, so `found` short-circuits the recursion instead:
  // later siblings are visited but not searched.
  ir::for_each_expr_child(e, [&](const E& c) { found = found || expr_needs_pipeline(c); });
  return found;
}

// Constants and plain property operands never need the pipeline; only an embedded expression can.
bool operand_needs_pipeline(const ir::ResOperand& o) {
  if (const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v)) return expr_needs_pipeline(*x->expr);
  return false;
}

// Existential parts (pattern predicates and subqueries, but those `read`
// answers) and expressions the one-SELECT read has no emitter for.
using PatternRead = std::function<bool(const ir::IRExistsPatternT<Slot>&)>;
// Walks the boolean tree and reports whether some leaf needs the pipeline. `read` is the one way a
// pattern predicate is accepted: when it is empty, as by default, each pattern predicate declines
// the read. It is handed down through AND, OR and NOT, so a nested pattern gets the same answer as
// one at the top.
bool filter_needs_pipeline(const ir::ResFilter& f, const PatternRead& read = {}) {
  using F = ir::ResFilter;
  if (const auto* ep = f.as<F::ExistsPattern>()) return !read || !read(*ep->pattern);
  if (f.is<F::ExistsSubquery>()) return true;
  if (const auto* p = f.as<F::Pred>())
    return operand_needs_pipeline(p->pred.lhs) || (p->pred.rhs && operand_needs_pipeline(*p->pred.rhs));
  const auto any = [&](const std::vector<F>& items) {
    return std::any_of(items.begin(), items.end(), [&](const F& i) { return filter_needs_pipeline(i, read); });
  };
  if (const auto* a = f.as<F::And>()) return any(a->items);
  if (const auto* o = f.as<F::Or>()) return any(o->items);
  if (const auto* n = f.as<F::Not>()) return filter_needs_pipeline(*n->item, read);
  return false;
}

// Whether a node filter finds the node by an index probe: an equality or
// IN of one of its properties or its id with a constant.
bool filter_anchors_node(const ir::ResFilter& f) {
  using F = ir::ResFilter;
  if (const auto* p = f.as<F::Pred>()) {
    // Ranges, string tests and other operators do not count as an anchor, even on an indexed
    // property.
    if (p->pred.op != ir::PropOp::Eq && p->pred.op != ir::PropOp::In) return false;
    const auto constant = [](const ir::ResOperand& o) {
      if (std::holds_alternative<ir::ResOperand::Const>(o.v)) return true;
      const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v);
      // An expression that reads nothing of the graph has one value for the whole read, so it
      // counts as a constant: `n.age = 20 + 10` anchors like `n.age = 30`.
      return x && !expr_reads_graph(*x->expr);
    };
    const auto graph = [](const ir::ResOperand& o) {
      if (std::holds_alternative<ir::ResOperand::Prop>(o.v)) return true;
      const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v);
      return x && expr_reads_graph(*x->expr);
    };
    // Either order is accepted, `n.age = 30` or `30 = n.age`. When both sides read the graph, as
    // in `n.a = n.b`, there is no fixed value to probe for.
    return p->pred.rhs && ((graph(p->pred.lhs) && constant(*p->pred.rhs)) || (graph(*p->pred.rhs) && constant(p->pred.lhs)));
  }
  // One anchoring conjunct is enough, since the others only narrow what it finds.
  if (const auto* a = f.as<F::And>())
    return std::any_of(a->items.begin(), a->items.end(), filter_anchors_node);
  // Every branch of an OR must anchor, because a single branch without a probe already needs all
  // nodes. The emptiness test matters: all_of over no items is true and would report an anchor
  // that is not there.
  if (const auto* o = f.as<F::Or>())
    return !o->items.empty() && std::all_of(o->items.begin(), o->items.end(), filter_anchors_node);
  // A negated equality ends here too: it excludes a value instead of finding nodes by it.
  return false;
}

// The pattern predicates of a read of one node that nothing anchors (every
// node of its labels is read) that start at that node and are anchored at
// their far end: answered by the set of the nodes they start at, read once
// from that end (global_pred_sql).
PatternRead start_set_reads(const lower::MatchLowering& m) {
  // An empty function is returned for each shape that does not qualify, and filter_needs_pipeline
  // then declines the pattern predicates.
  if (m.nodes.size() != 1 || !m.rels.empty() || !m.segments.empty() || !m.paths.empty()) return {};
  const auto& n = m.nodes.front();
  // With an anchored node few rows are left to test, so reading the whole start set would not pay.
  if (n.filter && (filter_anchors_node(*n.filter) || filter_needs_pipeline(*n.filter))) return {};
  if (!read_fast_path_enabled()) return {};
  const Slot slot = static_cast<Slot>(n.slot);
  // The slot is captured by value because the returned function outlives this call.
  return [slot](const ir::IRExistsPatternT<Slot>& p) {
    auto set = pattern_start_set_sql_by_names(p);
    // The set describes the pattern's first node, so it answers the predicate only if that node is
    // the one this read binds.
    return set && set->first == slot;
  };
}

// Only computed scalars and aggregates carry expressions. An aggregate has two places to look, its
// argument and the percentile; the other item kinds read an element, its id or a property
// directly.
bool item_needs_pipeline(const RI& item) {
  if (const auto* s = std::get_if<RI::Scalar>(&item.v)) return expr_needs_pipeline(s->expr);
  if (const auto* a = std::get_if<RI::Agg>(&item.v)) {
    if (const auto* x = std::get_if<ir::AggArg::Expr>(&a->item.arg.v); x && expr_needs_pipeline(x->expr)) return true;
    if (a->item.percentile && expr_needs_pipeline(*a->item.percentile)) return true;
  }
  return false;
}

// True when an aggregate reads a graph element, id, property or path directly, rather than
// counting rows or taking an expression.
bool is_graph_agg_arg(const ir::AggArg& a) {
  return !std::holds_alternative<ir::AggArg::Star>(a.v) && !std::holds_alternative<ir::AggArg::Expr>(a.v);
}

// Disconnected single-node components read as a cross join of per-component
// SELECTs.
bool is_cartesian_shape(const ReadPlan& plan) {
  const auto& m = plan.match;
  if (m.nodes.size() < 2 || !m.rels.empty() || !m.segments.empty() || !m.paths.empty()) return false;
  const bool all_named = std::none_of(m.node_names.begin(), m.node_names.end(), [](const auto& n) { return n.empty(); });
  // With a name on every node the projection needs no further look. An unnamed node narrows the
  // accepted plans: no global filter, and only scalars and aggregates over `*` or an expression.
  if (all_named) return true;
  if (m.global_filter) return false;
  for (const auto& item : plan.projection.items) {
    if (const auto* a = std::get_if<RI::Agg>(&item.v)) {
      if (is_graph_agg_arg(a->item.arg)) return false;
    } else if (!std::holds_alternative<RI::Scalar>(item.v)) {
      return false;
    }
  }
  return true;
}

// Node variables whose properties an operand reads.
void operand_node_vars(const ir::ResOperand& o, std::set<Slot>& out) {
  // Relationship properties are passed over, and so are graph reads other than a property, such as
  // a node's id or labels.
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v)) {
    if (p->kind == ir::GraphVarKind::Node) out.insert(p->var);
  } else if (const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v)) {
    // Held in a std::function so that the lambda can call itself and be passed on as the child
    // visitor.
    std::function<void(const ir::ResExpr&)> walk = [&](const ir::ResExpr& e) {
      if (const auto* g = e.as<ir::ResExpr::Graph>()) {
        if (const auto* pr = std::get_if<ir::Graph<Slot>::Prop>(&g->g.v); pr && pr->kind == ir::GraphVarKind::Node)
          out.insert(pr->var);
        return;
      }
      ir::for_each_expr_child(e, walk);
    };
    walk(*x->expr);
  }
}

// An equality (or IN) between properties of two different nodes: the staged
// fill answers it by a probe of the property index per row, where the cross
// join of the one-SELECT read would compare every pair.
bool filter_ties_nodes(const ir::ResFilter& f) {
  using F = ir::ResFilter;
  if (const auto* p = f.as<F::Pred>()) {
    if ((p->pred.op != ir::PropOp::Eq && p->pred.op != ir::PropOp::In) || !p->pred.rhs) return false;
    // If the predicate has a list membership form, the operands of that form are compared, not
    // those written.
    const auto in = staged::list_membership_predicate(p->pred);
    const ir::ResPredicate& pred = in ? *in : p->pred;
    std::set<Slot> l, r;
    operand_node_vars(pred.lhs, l);
    operand_node_vars(*pred.rhs, r);
    // Both sides must read a node and the sets must differ. `a.x = b.y` gives {0} and {1}, a tie;
    // `a.x = a.y` gives {0} twice and is none; `a.x + b.x = b.y` gives {0, 1} and {1}, again a
    // tie.
    return !l.empty() && !r.empty() && l != r;
  }
  if (const auto* a = f.as<F::And>()) return std::any_of(a->items.begin(), a->items.end(), filter_ties_nodes);
  // Unlike the anchor test, one tying branch of an OR is enough here, since that comparison would
  // still run over the cross join.
  if (const auto* o = f.as<F::Or>()) return std::any_of(o->items.begin(), o->items.end(), filter_ties_nodes);
  if (const auto* n = f.as<F::Not>()) return filter_ties_nodes(*n->item);
  return false;
}

bool is_cartesian_read(const ReadPlan& plan) {
  return read_plan_components(plan.match).size() >= 2 && is_cartesian_shape(plan);
}

// One CTE per single-node part, "cart_{c}" with the node's value "n{v}" and
// id "n{v}_id", each the one-SELECT read of that node alone.
Result<std::string, EngineError> cartesian_read_sql(const ReadEmitContext& ctx, const ReadPlan& plan) {
  // Each part gets its own small ReadPlan holding just its node and that node's local filter. The
  // global filter, ordering, SKIP and LIMIT are not copied into the parts; emit_cartesian_read
  // receives the whole plan for them.
  const auto& m = plan.match;
  std::vector<CartesianComponent> comps;
  std::vector<std::string> ctes;
  for (const auto& members : read_plan_components(m)) {
    // A cartesian plan has no relationships or segments to link nodes, so each component has
    // exactly one member.
    const Slot s = members.front();
    CartesianComponent comp;
    comp.number = comps.size();
    comp.nodes = {s};
    ReadPlan part;
    part.match.node_names = {s < m.node_names.size() ? m.node_names[s] : std::string()};
    if (!part.match.node_names[0].empty()) part.match.node_map[part.match.node_names[0]] = 0;
    for (const auto& rec : m.nodes) {
      if (rec.slot != s) continue;
      lower::NodePatternRecord r = rec;
      r.slot = 0;
      // The part has a single node in slot 0, so the filter's variables must move with the record.
      // Without this a filter on slot 2 would still point at a slot the part does not have.
      if (r.filter) ir::reindex_filter_vars(*r.filter, ir::ReindexMap{{s, 0}});
      part.match.nodes.push_back(std::move(r));
    }
    // A slot without a record still needs a node to read, so a default record stands for it.
    if (part.match.nodes.empty()) part.match.nodes.push_back(lower::NodePatternRecord{});
    // The column names keep the slot of the whole plan while the variable is the part's slot 0:
    // slot 2 yields "n2" and "n2_id", which stay distinct across the parts.
    part.projection.items.push_back(RI::Node{0, fmt::format("n{}", s)});
    part.projection.items.push_back(RI::NodeId{0, fmt::format("n{}_id", s)});
    std::string body = DALQ_TRY(emit_read(ctx, part));
    ctes.push_back(fmt::format("cart_{} AS (\n{}\n)", comp.number, body));
    comps.push_back(std::move(comp));
  }
  return emit_cartesian_read(ctx, comps, plan, fmt::format("{}", fmt::join(ctes, ",\n")));
}

Program select_program(std::string sql, std::vector<uint8_t> kinds) {
  return std::move(read_select_program(std::move(sql), std::move(kinds)).steps);
}

// Exactly one MATCH, with or without RETURN.
Result<std::optional<Program>, EngineError> classify_single_match_lowering(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  const Clause::Match* match = nullptr;
  const Clause* ret = nullptr;
  for (const Clause& c : clauses) {
    if (const auto* m = std::get_if<Clause::Match>(&c.v)) match = m;
    else if (std::holds_alternative<Clause::Return>(c.v)) ret = &c;
  }
  // The caller counts the MATCH clauses first, so getting here without one is an internal error,
  // not a fault of the query.
  if (match == nullptr) return make_err(EngineError::internal("classify_single_match_lowering called but match_count != 1"));
  if (match->pattern.empty()) return Out(select_program("SELECT 1 WHERE 0", {}));
  const AnalyzedExpr* where = match->where_ ? &*match->where_ : nullptr;
  // Lowering runs before the test for a missing RETURN, so an error in the pattern or its WHERE is
  // reported even for a statement that returns no rows.
  ReadPlan plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, match->pattern, where, ret));
  if (ret == nullptr) return Out(select_program("SELECT 1 WHERE 0", {}));
  if (one_select_decline_reason(plan)) return Out();
  const ReadEmitContext ctx = read_emit_context(db);
  std::string sql = is_cartesian_read(plan) ? DALQ_TRY(cartesian_read_sql(ctx, plan)) : DALQ_TRY(emit_read(ctx, plan));
  return Out(select_program(std::move(sql), read_column_kinds(plan.projection.items)));
}

}  // namespace

// Depth-first search with an explicit stack over an undirected adjacency list. Components come out
// in order of their smallest slot, with the slots sorted inside each: four nodes and one
// relationship 0-2 give {0, 2}, {1}, {3}. An isolated node forms a component of its own.
std::vector<std::vector<Slot>> read_plan_components(const lower::MatchLowering& m) {
  const size_t n = m.nodes.size();
  std::vector<std::vector<Slot>> adj(n);
  auto link = [&](uint64_t a, uint64_t b) {
    // An end outside the node list is ignored, which keeps the indexing in bounds.
    if (a >= n || b >= n) return;
    adj[a].push_back(static_cast<Slot>(b));
    adj[b].push_back(static_cast<Slot>(a));
  };
  for (const auto& r : m.rels) link(r.left, r.right);
  for (const auto& s : m.segments) link(s.left, s.right);
  std::vector<bool> seen(n, false);
  std::vector<std::vector<Slot>> comps;
  for (Slot s = 0; s < n; ++s) {
    if (seen[s]) continue;
    std::vector<Slot> comp, stack{s};
    seen[s] = true;
    while (!stack.empty()) {
      const Slot x = stack.back();
      stack.pop_back();
      comp.push_back(x);
      for (Slot y : adj[x])
        if (!seen[y]) {
          // Marked when pushed, not when popped, so a node reached over two relationships enters
          // the component once.
          seen[y] = true;
          stack.push_back(y);
        }
    }
    std::sort(comp.begin(), comp.end());
    comps.push_back(std::move(comp));
  }
  return comps;
}

// The checks run in order and the first that fails gives the reason; try_one_select_read's path
// uses only whether there is one. Just the global filter is checked with start_set_reads; a
// pattern predicate in a node's or relationship's own filter declines the read.
std::optional<const char*> one_select_decline_reason(const ReadPlan& plan) {
  const auto& m = plan.match;
  // The SELECT builds walks of at most five hops: a longer or unbounded
  // segment is walked by the pipeline, never cut short here.
  for (const auto& seg : m.segments)
    if (!segment_fits_select(seg) || (seg.name && m.global_filter)) return "variable-length relationship";
  if (m.global_filter && filter_needs_pipeline(*m.global_filter, start_set_reads(m))) return "global filter";
  for (const auto& n : m.nodes)
    if (n.filter && filter_needs_pipeline(*n.filter)) return "node filter";
  for (const auto& r : m.rels)
    if (r.filter && filter_needs_pipeline(*r.filter)) return "relationship filter";
  for (const auto& item : plan.projection.items)
    if (item_needs_pipeline(item)) return "projection";
  if (plan.projection.skip && expr_needs_pipeline(*plan.projection.skip)) return "skip";
  if (plan.projection.limit && expr_needs_pipeline(*plan.projection.limit)) return "limit";
  if (is_cartesian_read(plan) && m.global_filter && filter_ties_nodes(*m.global_filter))
    return "disconnected components tied by an equality";
  return std::nullopt;
}

// The order of the steps matters: the first fast path that yields a program wins, and an error
// from one of the DALQ_TRY calls ends the statement instead of moving on to the next.
Result<std::optional<Program>, EngineError> try_one_select_read(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  // The read fast paths first; what they decline, and every read when they
  // are switched off, takes the general SELECT below.
  if (read_fast_path_enabled()) {
    if (auto p = run_native_varlen_read(clauses, db.statement_pool)) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_whole_count_read(db, clauses))) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_literal_edge_read(db, clauses))) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_anchored_node_read(db, clauses))) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_anchored_relationship_read(db, clauses))) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_single_node_read(db, clauses))) return Out(std::move(p->steps));
    if (auto p = DALQ_TRY(emit_single_relationship_read(db, clauses))) return Out(std::move(p->steps));
  }
  // This must come before the MATCH count. A query of UNWIND and RETURN has no plain MATCH and
  // would otherwise be lowered as RETURN alone, losing the UNWIND.
  for (const Clause& c : clauses) {
    if (!is_pipeline_kind(c.form())) continue;
    if (read_fast_path_enabled())
      if (auto p = DALQ_TRY(emit_single_match_read(db, clauses))) return Out(std::move(p->steps));
    return Out();
  }
  size_t matches = 0;
  const Clause::Return* ret = nullptr;
  for (const Clause& c : clauses) {
    if (std::holds_alternative<Clause::Match>(c.v)) ++matches;
    if (const auto* r = std::get_if<Clause::Return>(&c.v)) ret = r;
  }
  if (matches == 0) {
    // With neither MATCH nor RETURN there is nothing to read, but the caller still needs a
    // program: an empty transaction that yields no rows.
    if (ret == nullptr) {
      Program p;
      p.emplace_back(op::BeginDeferred{});
      p.emplace_back(op::Commit{});
      return Out(std::move(p));
    }
    ReadSelect sel = DALQ_TRY(lower_return_only_ir(*db.function_catalogue, *ret));
    return Out(select_program(std::move(sel.sql), std::move(sel.column_kinds)));
  }
  if (matches > 1)
    return make_err(EngineError::invalid_query(
        fmt::format("read-only fast path expects MATCH clauses to be merged; found match_count={}", matches)));
  return classify_single_match_lowering(db, clauses);
}

// The name check comes first because it must also keep the fast paths from running, not just the
// general SELECT.
Result<Program, EngineError> read_query_program(Database& db, const ClauseList& clauses) {
  // The single SELECT names its columns after the names the user wrote:
  // names it cannot keep apart (x and X, __ob_0 beside its own hidden
  // columns) are read in the staged pipeline, whose names never meet.
  if (staged::names_need_own_columns(staged::written_names(clauses))) return compile_staged_pipeline(db, clauses);
  auto r = DALQ_TRY(try_one_select_read(db, clauses));
  // Errors have already been returned by DALQ_TRY, so an empty value here means only that the read
  // was declined.
  if (r) return std::move(*r);
  return compile_staged_pipeline(db, clauses);
}

}  // namespace dalq
