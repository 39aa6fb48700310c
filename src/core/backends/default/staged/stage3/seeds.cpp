/*
 * Turns what a pattern and its filter say about node variables into SQLite text that yields
 * candidate node ids, and ranks those sources. For seeds, gather collects labels, filter-implied
 * labels, fixed ids and property lookups for a variable, and the seed builder, the scan test, the
 * restricted seed and the score all read that same summary, so a change there moves them together.
 * For correlations, equalities between properties of two nodes are taken from the filter, merged
 * and sorted by score, and the probe builders render one as a SELECT on node_property. State
 * passes through arguments and return values; dictionary ids come from the StageContext.
 */
#include "core/backends/default/staged/stage3/seeds.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/engine/ir/filter_dnf.h"
#include "types/sql_quote.h"

namespace dalq::staged {

// The bonus lifts a lookup on the preferred key above others: a candidate scoring 700 becomes 2700
// when its key is the preferred one. Without a preferred key the score is unchanged.
std::int64_t candidate_score(const LookupCandidate& c, std::optional<std::int64_t> preferred_key) {
  return c.score + (preferred_key && *preferred_key == c.key_id ? 2000 : 0);
}

// An index for text equality raises only the forms whose value may be text: a string constant goes
// from 800 to 950, SQL text from 825 to 1000, a per-row value from 850 to 1000. Numeric forms
// ignore it, and the remaining constants rank last with 0.
std::int64_t row_lookup_candidate_cost(const StageContext& ctx, const RowLookupCandidate& lookup) {
  const bool text_index = ctx.has_text_eq_index(lookup.key_id);
  switch (lookup.form) {
    case RowLookupForm::IntConst:
    case RowLookupForm::FloatConst: return 700;
    case RowLookupForm::StringConst: return text_index ? 950 : 800;
    case RowLookupForm::OtherConst: return 0;
    case RowLookupForm::SqlText: return text_index ? 1000 : 825;
    case RowLookupForm::SqlNumeric: return 900;
    case RowLookupForm::SqlPerRow: return text_index ? 1000 : 850;
  }
  return 0;
}

// The condition is written against a placeholder alias, which is replaced by the quoted alias of
// this join. The parentheses keep an OR inside the condition from escaping the key_id test. As an
// inner join, it drops base rows that have no matching property.
std::string candidate_join_sql(const LookupCandidate& c, std::string_view alias, std::string_view base) {
  const std::string q = quote_ident_normalized(alias);
  return fmt::format("JOIN node_property {0} ON {0}.node_id = {1} AND {0}.key_id = {2} AND ({3})", q, base, c.key_id,
                     replace_np_alias(c.condition, q));
}

std::string in_list_or_equals_sql(const std::vector<std::string>& values, std::string_view column) {
  if (values.empty()) return "0";
  if (values.size() == 1) return fmt::format("{} = {}", column, values.front());
  return fmt::format("{} IN ({})", column, fmt::join(values, ", "));
}

// The count includes names the context does not know, which lets callers detect them by
// comparison. For A, A, B with only A known, the result is one id and a count of 2.
std::pair<std::vector<std::int64_t>, std::size_t> label_ids(const StageContext& ctx,
                                                             const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) continue;
    if (auto id = ctx.label_id(n)) ids.push_back(*id);
  }
  return {ids, seen.size()};
}

// Unlike label_ids, this keeps repeats and drops unknown names without reporting them.
std::vector<std::int64_t> rel_type_ids(const StageContext& ctx, const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  for (const auto& n : names)
    if (auto id = ctx.rel_type_id(n)) ids.push_back(*id);
  return ids;
}

// The NULL keeps `IN (NULL)` valid SQL that matches no row. Under NOT IN it would not match
// either, since a comparison with NULL is never true.
std::string id_list_sql(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return "(NULL)";
  return fmt::format("({})", fmt::join(ids, ", "));
}

// A key the context does not know is looked up by name when the statement runs. If key_dict has no
// such name then, the subquery yields NULL and an equality on it selects nothing.
std::string key_id_sql(const StageContext& ctx, const std::string& key) {
  if (auto id = ctx.key_id(key)) return std::to_string(*id);
  return fmt::format("(SELECT id FROM key_dict WHERE name = {})", quote_sql_string(key));
}

namespace {
std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}
}  // namespace

// A group qualifies when it contains each of the ids. Repeats must go first because the HAVING
// count is compared with the list size: 5, 3, 5 becomes 3, 5 and needs a count of 2, whereas a
// size of 3 could never be reached. No ids gives a subquery without rows, so callers that mean "no
// label condition" must not call this.
std::string label_groups_with_all_sql(std::vector<std::int64_t> ids) {
  ids = sorted_unique(std::move(ids));
  if (ids.empty()) return "SELECT 1 WHERE 0";
  return fmt::format(
      "SELECT group_id FROM label_group_member WHERE type_id IN ({}) GROUP BY group_id HAVING COUNT(DISTINCT "
      "type_id) = {}",
      fmt::join(ids, ", "), ids.size());
}

// One shared member is enough here, so the count test is absent; DISTINCT removes groups that
// match through several ids. An empty list selects no group, not all groups.
std::string label_groups_with_any_sql(std::vector<std::int64_t> ids) {
  ids = sorted_unique(std::move(ids));
  if (ids.empty()) return "SELECT 1 WHERE 0";
  return fmt::format("SELECT DISTINCT group_id FROM label_group_member WHERE type_id IN ({})", fmt::join(ids, ", "));
}

namespace {

// Everything known about one node variable. A null info means the map has no entry for it;
// otherwise it points into the caller's map, which must outlive this value. For id_values, an
// unset optional means the ids are unconstrained, while a set but empty list means no id can
// match.
struct Gathered {
  const NodeInfo* info = nullptr;
  std::vector<std::string> labels;
  std::optional<std::vector<std::string>> implied;
  std::optional<std::vector<std::int64_t>> id_values;
  std::vector<LookupCandidate> candidates;
};

// Implied labels, ids and lookups come only from the filter, so a node without one keeps just its
// pattern labels.
Gathered gather(const StageContext& ctx, const std::string& var, const NodeInfoMap& map) {
  Gathered g;
  auto it = map.find(var);
  if (it == map.end()) return g;
  g.info = &it->second;
  g.labels = it->second.labels;
  if (it->second.filter) {
    const auto& f = *it->second.filter;
    g.implied = ir::dnf_branches(it->second.var, f);
    // An empty list is folded into "nothing implied", so later code can test the optional alone.
    if (g.implied && g.implied->empty()) g.implied.reset();
    IdConstraint c = graph_id_constraints(it->second.var, f, true);
    g.id_values = id_constraint_values(c);
    g.candidates = stage3_property_lookup_candidates(ctx, 0, it->second.var, f);
  }
  return g;
}

}  // namespace

// A variable missing from the map counts as unconstrained as well.
bool node_is_unconstrained(const StageContext& ctx, const std::string& var, const NodeInfoMap& info) {
  Gathered g = gather(ctx, var, info);
  if (!g.info) return true;
  return g.labels.empty() && !g.implied && g.candidates.empty();
}

// Builds one seed per named variable, in the order given, trying the cheapest source first: a
// label that rules out all nodes, then fixed ids, then an anchoring property, then the nodes of
// the labels, then all nodes. Each case that calls finish early must also continue, or the
// variable would get a second entry.
Result<NodeSeeds, EngineError> node_seed_ctes(const StageContext& ctx, const std::vector<std::string>& node_vars,
                                              const NodeInfoMap& info) {
  NodeSeeds out;
  for (const auto& var : node_vars) {
    if (var.empty()) continue;
    const std::string col = quote_sql_ident(var + "__id");
    Gathered g = gather(ctx, var, info);
    std::string sql;
    const std::string empty_seed = fmt::format("SELECT CAST(NULL AS INTEGER) AS {}\nWHERE 0", col);
    // Records the seed both in the ordered entries and in the name map; the two must stay in step,
    // since one holds the SQL and the other the name by variable.
    auto finish = [&](std::string s) {
      std::string name = var + "_seed";
      out.names[var] = name;
      out.entries.push_back(SeedEntry{var, std::move(name), std::move(s)});
    };
    // The unwind driver with no constraint gets a single row with the constant id 1, not a scan of
    // the node table.
    if (var == "__unwind" && g.labels.empty() && !g.implied && g.candidates.empty() && !g.id_values) {
      finish(fmt::format("SELECT 1 AS {}", col));
      continue;
    }
    auto [pattern_ids, pattern_count] = label_ids(ctx, g.labels);
    // A node must carry every pattern label, so one name without an id already makes the seed
    // empty. The typed NULL with WHERE 0 keeps the id column in place for whatever selects from
    // it.
    if (pattern_ids.size() < pattern_count) {
      finish(empty_seed);
      continue;
    }
    std::vector<std::int64_t> implied_ids;
    if (g.implied) {
      auto [ids, count] = label_ids(ctx, *g.implied);
      // Implied labels are alternatives, so the seed is empty only when none of them is known;
      // unknown ones among known ones are just dropped.
      if (count > 0 && ids.empty()) {
        finish(empty_seed);
        continue;
      }
      implied_ids = std::move(ids);
    }
    std::optional<std::string> group_sql;
    bool all_groups = false;
    // Pattern labels take precedence and need all ids in the group; implied labels are used only
    // when the pattern gives none, and need any one.
    if (!pattern_ids.empty()) {
      group_sql = label_groups_with_all_sql(pattern_ids);
      all_groups = true;
    } else if (!implied_ids.empty()) {
      group_sql = label_groups_with_any_sql(implied_ids);
    }
    const std::string label_cond =
        group_sql ? fmt::format("\n  AND n.label_group_id IN ({})", *group_sql) : std::string();

    // Fixed ids drive the seed directly, with properties and labels as extra tests on those nodes.
    // An empty id list turns into `WHERE 0`, so contradictory id conditions give an empty seed.
    if (g.id_values) {
      std::string joins;
      for (std::size_t i = 0; i < g.candidates.size(); ++i)
        joins += candidate_join_sql(g.candidates[i], fmt::format("np_seed_{}_{}", unquote_ident(var), i), "n.id") + "\n";
      std::vector<std::string> values;
      for (auto id : *g.id_values) values.push_back(std::to_string(id));
      const std::string cond = in_list_or_equals_sql(values, "n.id");
      finish(fmt::format("SELECT n.id AS {0}\nFROM node n\n{1}WHERE {2}{3}", col, joins, cond, label_cond));
      continue;
    }

    // The first anchoring candidate in list order is taken; scores play no part in this choice.
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < g.candidates.size(); ++i)
      if (g.candidates[i].anchor) {
        anchor = i;
        break;
      }
    std::string base;
    std::string joins;
    // Without an anchor the base is read from node, narrowed by label groups if there are any, and
    // each candidate becomes a join that filters it.
    if (!anchor) {
      if (group_sql) {
        base = fmt::format("SELECT id AS node_id\nFROM node\nWHERE label_group_id IN ({})", *group_sql);
      } else if (g.candidates.empty()) {
        finish(fmt::format("SELECT n.id AS {}\nFROM node n", col));
        continue;
      } else {
        base = "SELECT n.id AS node_id\nFROM node n";
      }
      for (std::size_t i = 0; i < g.candidates.size(); ++i)
        joins += candidate_join_sql(g.candidates[i], fmt::format("np_seed_{}_{}", unquote_ident(var), i),
                                    "base.node_id") +
                 "\n";
    } else {
      // The anchor's condition moves into the base, which then starts from node_property instead
      // of node. That table is not asked for labels, so the label test needs a join back to node,
      // and the other candidates join on the base id under their own index, skipping the anchor.
      const auto& a = g.candidates[*anchor];
      const std::string aa = quote_sql_ident(fmt::format("np_seed_anchor_{}", unquote_ident(var)));
      base = fmt::format("SELECT {0}.node_id AS node_id\nFROM node_property {0}\nWHERE {0}.key_id = {1}\n  AND ({2})", aa,
                         a.key_id, replace_np_alias(a.condition, aa));
      if (group_sql) {
        const std::string la = quote_sql_ident(
            (all_groups ? std::string("nl_seed_lbl_") : std::string("nl_seed_lbl_any_")) + unquote_ident(var));
        joins += fmt::format("JOIN node {0} ON {0}.id = {1} AND {0}.label_group_id IN ({2})\n", la, "base.node_id",
                             *group_sql);
      }
      for (std::size_t i = 0; i < g.candidates.size(); ++i) {
        if (i == *anchor) continue;
        joins += candidate_join_sql(g.candidates[i], fmt::format("np_seed_{}_{}", unquote_ident(var), i),
                                    "base.node_id") +
                 "\n";
      }
    }
    finish(fmt::format("WITH base AS (\n{0}\n)\nSELECT base.node_id AS {1}\nFROM base\n{2}", indent_sql_lines(base, 2),
                       col, joins));
  }
  return out;
}

// False for a variable without an entry and for any id constraint, even an empty one. Anchoring
// candidates are the only ones that matter; other lookups still leave a scan that is filtered
// afterwards.
bool node_seed_is_scan(const StageContext& ctx, const std::string& var, const NodeInfoMap& info) {
  Gathered g = gather(ctx, var, info);
  if (!g.info || g.id_values) return false;
  return std::none_of(g.candidates.begin(), g.candidates.end(), [](const LookupCandidate& c) { return c.anchor; });
}

std::optional<std::string> node_seed_within_sql(const StageContext& ctx, const std::string& var,
                                                const NodeInfoMap& info, std::string_view ids_sql) {
  // No value tells the caller to keep the ordinary seed: the variable has no entry, or an id or
  // property already anchors it.
  if (!node_seed_is_scan(ctx, var, info)) return std::nullopt;
  Gathered g = gather(ctx, var, info);
  // A label the dictionary lacks: the seed is empty as it is.
  auto [pattern_ids, pattern_count] = label_ids(ctx, g.labels);
  if (pattern_ids.size() < pattern_count) return std::nullopt;
  std::optional<std::string> groups;
  if (!pattern_ids.empty()) {
    groups = label_groups_with_all_sql(pattern_ids);
  } else if (g.implied) {
    auto [ids, count] = label_ids(ctx, *g.implied);
    // As with pattern labels, an empty seed gains nothing from being restricted.
    if (count > 0 && ids.empty()) return std::nullopt;
    if (!ids.empty()) groups = label_groups_with_any_sql(ids);
  }
  // The property conditions the seed applies, as node_seed_ctes joins them.
  std::string joins;
  for (std::size_t i = 0; i < g.candidates.size(); ++i)
    joins += "\n" + candidate_join_sql(g.candidates[i], fmt::format("np_seed_{}_{}", unquote_ident(var), i), "n.id");
  // DISTINCT makes each incoming id count once, since repeats would multiply the seed rows. SQLite
  // does not reorder a CROSS JOIN, so the given ids stay the outer loop and node is read by id,
  // rather than scanned and checked against them.
  return fmt::format("SELECT n.id AS {0}\nFROM (SELECT DISTINCT id FROM (\n{1}\n)) s\nCROSS JOIN node n ON n.id = s.id{2}{3}",
                     quote_sql_ident(var + "__id"), indent_sql_lines(std::string(ids_sql), 2), joins,
                     groups ? fmt::format("\nWHERE n.label_group_id IN ({})", *groups) : std::string());
}

// Labels, pattern or implied, are worth 100, a fixed id 5000, and anchoring lookups raise the
// score to their own if higher. An anchor of 700 on the key named `id` reaches 2700, above any
// label but below a fixed id. Non-anchoring candidates add nothing, and a negative result is
// clamped before the unsigned cast, where it would become huge.
std::uint64_t node_seed_score(const StageContext& ctx, const std::string& var, const NodeInfoMap& info) {
  Gathered g = gather(ctx, var, info);
  if (!g.info) return 0;
  std::int64_t label_score = !g.labels.empty() ? 100 : (g.implied ? 100 : 0);
  if (!g.info->filter) return static_cast<std::uint64_t>(label_score);
  std::int64_t score = g.id_values ? 5000 : label_score;
  std::optional<std::int64_t> preferred = ctx.key_id("id");
  for (const auto& c : g.candidates)
    if (c.anchor) score = std::max(score, candidate_score(c, preferred));
  return score < 0 ? 0 : static_cast<std::uint64_t>(score);
}

}  // namespace dalq::staged

namespace dalq::staged {

namespace {

using Offset = std::variant<std::monostate, std::int64_t, double>;

std::string offset_text(const Offset& o) {
  if (const auto* i = std::get_if<std::int64_t>(&o)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&o)) return sql_float_literal(*d);
  return "0";
}

bool is_zero_offset(const std::string& t) { return t == "0" || t == "0.0"; }

// One side of a comparison, reduced to variable, key id and the number added to the property as
// SQL text.
struct KnownProperty {
  ir::Slot var = 0;
  std::int64_t key_id = 0;
  std::string offset;  // "0" for a bare property
};

// A node property whose key the context knows, alone or plus/minus a number.
std::optional<KnownProperty> known_node_property(const StageContext& ctx, const ir::ResOperand& o, bool bare) {
  auto lp = linear_property_operand(o);
  if (!lp || lp->kind != ir::GraphVarKind::Node) return std::nullopt;
  // With `bare` set, a property with an offset is refused; targets are requested this way because
  // the probe compares the stored value itself.
  if (bare && !std::holds_alternative<std::monostate>(lp->offset)) return std::nullopt;
  auto key = ctx.key_id(lp->key);
  if (!key) return std::nullopt;
  return KnownProperty{lp->var, *key, offset_text(lp->offset)};
}

void add_candidate(std::vector<CorrelationCandidate>& out, const KnownProperty& target, const KnownProperty& bound,
                   std::vector<std::string> offsets, std::int64_t score) {
  // A property tied to another property of the same node narrows nothing.
  if (target.var == bound.var) return;
  out.push_back(CorrelationCandidate{std::move(offsets), target.var, target.key_id, bound.var, bound.key_id, score});
}

// `b.k = a.k` gives two candidates, one in each direction, as both sides are bare. `b.k = a.k + 5`
// gives one, with target b.k and offset 5, because a.k + 5 cannot be a target. Other operators
// than Eq and In, and predicates without a right side, give none.
std::vector<CorrelationCandidate> predicate_candidates(const StageContext& ctx, const ir::ResPredicate& p) {
  std::vector<CorrelationCandidate> out;
  if (!p.rhs) return out;
  if (auto in = list_membership_predicate(p)) return predicate_candidates(ctx, *in);
  if (p.op == ir::PropOp::Eq) {
    // Either side may be the target; an offset stays on the side it was
    // written on (moving it across would round differently for floats).
    auto add = [&](const ir::ResOperand& t, const ir::ResOperand& b) {
      auto target = known_node_property(ctx, t, true);
      if (!target) return;
      if (auto bound = known_node_property(ctx, b, false)) {
        add_candidate(out, *target, *bound, {bound->offset}, 1000);
        return;
      }
      // Any other value computed from properties of other nodes alone.
      const auto* e = std::get_if<ir::ResOperand::Expr>(&b.v);
      auto vars = e ? node_property_expression_vars(*e->expr, target->var) : std::nullopt;
      if (!vars) return;
      // For `b.k = a.k * 7` the offset is a plain 0 and the key id a filler, as the expression
      // supplies the whole value. The stored pointer refers into the predicate, so the filter must
      // outlive the candidate.
      CorrelationCandidate c{{"0"}, target->var, target->key_id, vars->front(), 0, 1000};
      c.bound_expr = &*e->expr;
      c.bound_vars = std::move(*vars);
      out.push_back(std::move(c));
    };
    add(p.lhs, *p.rhs);
    add(*p.rhs, p.lhs);
    return out;
  }
  if (p.op != ir::PropOp::In) return out;
  auto target = known_node_property(ctx, p.lhs, true);
  const auto* e = std::get_if<ir::ResOperand::Expr>(&p.rhs->v);
  const auto* list = e ? e->expr->as<ir::ResExpr::List>() : nullptr;
  // The list must be a literal of 1 to 16 items; longer ones would make the probe too wide to be
  // worth it.
  if (!target || !list || list->items.empty() || list->items.size() > 16) return out;
  std::optional<KnownProperty> bound;
  std::vector<std::string> offsets;
  for (const auto& item : list->items) {
    auto b = known_node_property(ctx, ir::ResOperand{ir::ResOperand::Expr{ir::Box<ir::ResExpr>(item)}}, false);
    // All items must read the same property of the same node. One that does not discards the whole
    // candidate, since leaving it out would lose rows the filter accepts. `b.k IN [a.k, a.k + 1]`
    // gives offsets 0 and 1 with score 900 - 20 = 880.
    if (!b || (bound && (b->var != bound->var || b->key_id != bound->key_id))) return out;
    offsets.push_back(b->offset);
    bound = std::move(b);
  }
  add_candidate(out, *target, *bound, std::move(offsets), 900 - 10 * static_cast<std::int64_t>(list->items.size()));
  return out;
}

// Offsets and score are left out on purpose, so that branches differing only in offset can be
// combined. Expressions are compared by address, so two equal ones written separately do not
// match.
bool same_pair(const CorrelationCandidate& a, const CorrelationCandidate& b) {
  return a.target_var == b.target_var && a.target_key_id == b.target_key_id && a.bound_var == b.bound_var &&
         a.bound_key_id == b.bound_key_id && a.bound_expr == b.bound_expr;
}

}  // namespace

void correlation_candidates(const StageContext& ctx, const ir::ResFilter& f, std::vector<CorrelationCandidate>& out) {
  using F = ir::ResFilter;
  if (const auto* p = f.as<F::Pred>()) {
    for (auto& c : predicate_candidates(ctx, p->pred)) out.push_back(std::move(c));
  } else if (const auto* a = f.as<F::And>()) {
    // Each conjunct must hold by itself, so each may contribute its own candidates.
    for (const auto& i : a->items) correlation_candidates(ctx, i, out);
  } else if (const auto* o = f.as<F::Or>()) {
    // Alternatives narrow the rows only together: one candidate whose offsets
    // are those of every branch, when every branch ties the same two
    // properties by one equality. Anything else is implied by no branch
    // alone and yields nothing.
    if (o->items.empty() || o->items.size() > 16) return;
    std::vector<std::vector<CorrelationCandidate>> branches;
    for (const auto& i : o->items) {
      const auto* p = i.as<F::Pred>();
      if (!p || p->pred.op != ir::PropOp::Eq) return;
      branches.push_back(predicate_candidates(ctx, p->pred));
      if (branches.back().empty()) return;
    }
    const auto n = static_cast<std::int64_t>(branches.size());
    // For `b.k = a.k OR b.k = a.k + 1`, the first branch offers both directions but the second
    // only target b.k. That direction is found in both and yields offsets 0 and 1 with score 880;
    // the reverse one is missing from the second branch and is dropped.
    for (const auto& first : branches.front()) {
      std::vector<std::string> offsets;
      bool all = true;
      for (const auto& branch : branches) {
        auto it = std::find_if(branch.begin(), branch.end(), [&](const auto& c) { return same_pair(c, first); });
        if (it == branch.end()) {
          all = false;
          break;
        }
        offsets.push_back(it->offsets.front());
      }
      if (all)
        out.push_back(CorrelationCandidate{std::move(offsets), first.target_var, first.target_key_id, first.bound_var,
                                           first.bound_key_id, 900 - 10 * n});
    }
  }
}

std::vector<CorrelationCandidate> merged_correlation_candidates(const StageContext& ctx, const ir::ResFilter& f) {
  std::vector<CorrelationCandidate> found;
  correlation_candidates(ctx, f, found);
  std::vector<CorrelationCandidate> out;
  for (auto& c : found) {
    // The offsets are sorted as text, which is enough to make equal sets compare equal; their
    // numeric order has no meaning here.
    std::sort(c.offsets.begin(), c.offsets.end());
    c.offsets.erase(std::unique(c.offsets.begin(), c.offsets.end()), c.offsets.end());
    // Candidates on the same pair with different offsets stay separate, as each is a condition of
    // its own. `b.k IN [a.k, a.k]` reduces to offset 0 and merges with `b.k = a.k`, keeping 1000
    // over 880.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& m) { return same_pair(m, c) && m.offsets == c.offsets; });
    if (it == out.end()) out.push_back(std::move(c));
    else it->score = std::max(it->score, c.score);
  }
  // The stable sort keeps formula order among equal scores, so the generated SQL does not vary
  // between runs.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return out;
}

// The branches test the storage class of the bound value, so a NULL matches none of them. Offsets
// 0 and 1 on x give `value IN (x, x + (1))` for numbers, the prefix and equality test for text,
// and the wider blob and text branches. With both kinds of offset a text row can come from two
// branches, so ids may repeat.
std::string correlation_probe_sql(const CorrelationCandidate& c, std::string_view bound_value) {
  const std::string x(bound_value);
  std::vector<std::string> numbers;
  bool zero = false, nonzero = false;
  for (const auto& o : c.offsets) {
    if (is_zero_offset(o)) {
      zero = true;
      numbers.push_back(x);
    } else {
      nonzero = true;
      numbers.push_back(fmt::format("{} + ({})", x, o));
    }
  }
  const std::string head = fmt::format("SELECT node_id FROM node_property WHERE key_id = {} AND ", c.target_key_id);
  std::vector<std::string> branches;
  branches.push_back(fmt::format("{}typeof({}) IN ('integer','real') AND typeof(value) IN ('integer','real') AND {}",
                                 head, x, in_list_or_equals_sql(numbers, "value")));
  // Only a zero offset lets text match by plain equality. The 12-character prefix is implied by
  // that equality, so it changes no result.
  if (zero)
    branches.push_back(fmt::format(
        "{0}typeof({1}) = 'text' AND typeof(value) = 'text' AND substr(value, 1, 12) = substr({1}, 1, 12) AND value = {1}",
        head, x));
  branches.push_back(fmt::format("{}typeof({}) = 'blob' AND typeof(value) = 'blob'", head, x));
  if (nonzero) branches.push_back(fmt::format("{}typeof({}) = 'text' AND typeof(value) = 'text'", head, x));
  return fmt::format("{}", fmt::join(branches, "\n  UNION ALL\n  "));
}

// For a value of 7 the first branch finds numbers equal to 7, the text branch fails because a
// stored '7' is not equal to the number, and the CASE gives NULL, so the blob branch reads no
// rows. A blob value instead selects all blobs of the key, leaving the exact comparison to the
// filter. The value is pasted in without parentheses, so its text must bind tighter than `=`.
std::string computed_value_probe_sql(std::int64_t target_key_id, std::string_view value) {
  return fmt::format(
      "SELECT node_id FROM node_property WHERE key_id = {0} AND typeof(value) IN ('integer','real') AND value = {1}\n"
      "  UNION ALL\n"
      "  SELECT node_id FROM node_property WHERE key_id = {0} AND typeof(value) = 'text' AND substr(value, 1, 12) = "
      "substr({1}, 1, 12) AND value = {1}\n"
      "  UNION ALL\n"
      "  SELECT node_id FROM node_property WHERE key_id = (CASE WHEN typeof({1}) = 'blob' THEN {0} END) AND "
      "typeof(value) = 'blob'",
      target_key_id, value);
}

}  // namespace dalq::staged
