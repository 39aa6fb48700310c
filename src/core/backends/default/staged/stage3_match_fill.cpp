/*
 * Builds the SQL that fills the binds table for one fixed-length pattern, by collecting FROM, JOIN
 * and WHERE fragments and wrapping them in a single insert step. A root node is bound first, from
 * the previous block's rows or from its own seed CTE, and the relationships are then joined on one
 * by one. The shared FillState carries the result between steps: its bound map gives the SQL
 * expression for each variable's id, and its joined set records which nodes need no further seed
 * join. Order matters throughout, because a join may only use expressions that earlier joins
 * introduced.
 */
#include "core/backends/default/staged/stage3_match_fill.h"

#include <fmt/format.h>

#include "core/backends/default/staged/stage3_binds.h"
#include "core/backends/default/staged/stage3_inspect.h"
#include "core/backends/default/staged/stage3_lookup.h"
#include "core/backends/default/staged/stage3_names.h"
#include "core/backends/default/staged/stage3_seeds.h"
#include "core/backends/default/staged/stage3_shared.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

std::string q(std::string_view name) { return quote_ident_normalized(name); }

// Index names handed to edge_with_index_sql: the first for joins that look up by from_node, the
// second for those by to_node.
constexpr std::string_view kFromIndex = "idx_edge_from_type_to_id";
constexpr std::string_view kToIndex = "idx_edge_to_type_from_id";

// Working state of one fill. It holds references to the input and the FillState, so it must not
// outlive the stage3_match_fill call that creates it.
struct Walk {
  const BaseBindsInput& in;
  FillState& st;
  std::vector<std::string> node_names;  // with anonymous names
  std::vector<std::string> rel_names;
  NodeInfoMap info;
  NodeSeeds seeds;
  // Nodes whose seed narrows the match through labels or property lookups; only these need a seed
  // join once a relationship has bound them.
  std::set<std::string> filtered;
  std::vector<std::pair<std::string, std::uint32_t>> rel_ids;  // earlier relationship ids with pattern numbers

  // Empty while no join has bound the variable, which is how relationship() tells a reached
  // endpoint from an open one.
  std::optional<std::string> bound_of(const std::string& var) const {
    auto it = st.bound.find(var + "__id");
    if (it == st.bound.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> seed_name(const std::string& var) const {
    auto it = seeds.names.find(var);
    if (it == seeds.names.end()) return std::nullopt;
    return it->second;
  }

  // Joins an endpoint to its node seed when the seed narrows it.
  Status<EngineError> join_endpoint_seed(const std::string& var) {
    // Marked as joined even when no seed join follows: an unfiltered node that a relationship
    // reached must not be cross-joined again as a disconnected one.
    if (st.joined.count(var)) return Unit{};
    st.joined.insert(var);
    if (!filtered.count(var)) return Unit{};
    auto seed = seed_name(var);
    auto expr = bound_of(var);
    if (!expr) return make_err(EngineError::internal("missing bound expr for seeded node"));
    st.joins.push_back(fmt::format("JOIN {0} {1} ON {1}.{2} = {3}\n", q(*seed), q(var), q(var + "__id"), *expr));
    return Unit{};
  }

  Status<EngineError> relationship(const RelElement& e) {
    // The indexes come from the read shape, so they are checked before the name vectors are read.
    if (e.index >= rel_names.size()) return make_err(stage3_unsupported_shape("edge var out of bounds"));
    if (e.left >= node_names.size()) return make_err(stage3_unsupported_shape("edge.from node var out of bounds"));
    if (e.right >= node_names.size()) return make_err(stage3_unsupported_shape("edge.to node var out of bounds"));
    const std::string& r = rel_names[e.index];
    const std::string& f = node_names[e.left];
    const std::string& t = node_names[e.right];
    const std::string alias = q("e_" + r);
    // A type that the dictionary does not hold matches no relationship.
    const std::string types =
        e.types.empty() ? std::string() : fmt::format(" AND {}.type_id IN {}", alias, id_list_sql(rel_type_ids(in.ctx, e.types)));
    std::vector<std::string> earlier;
    // Uniqueness holds within one pattern only: with earlier ids in groups 0, 0 and 1, a
    // relationship of group 1 is compared with just the last.
    for (const auto& [expr, group] : rel_ids)
      if (group == e.group) earlier.push_back(expr);
    const std::string unique = stage3_edge_uniqueness_sql(alias, earlier);
    // Inline relationship properties: one property-row join per condition.
    std::string lookups;
    if (e.filter) {
      if (filter_is_simple_property_conjunction(in.ctx, ir::GraphVarKind::Edge, static_cast<ir::Slot>(e.index),
                                                *e.filter)) {
        auto cands = stage3_property_lookup_candidates(in.ctx, 1, static_cast<ir::Slot>(e.index), *e.filter);
        // These are inner joins, so a relationship survives only if each condition finds a
        // property row. The alias carries the position i to keep several conditions on one
        // relationship apart.
        for (std::size_t i = 0; i < cands.size(); ++i) {
          const std::string a = q(fmt::format("ep_seed_{}_{}", r, i));
          lookups += fmt::format("JOIN edge_property {0} ON {0}.edge_id = {1}.id AND {0}.key_id = {2} AND ({3})\n", a,
                                 alias, cands[i].key_id, replace_np_alias(cands[i].condition, a));
        }
      } else if (r.rfind("__", 0) == 0) {
        return make_err(
            stage3_unsupported_shape("anonymous/internal relationship filter only supports equality predicates inline"));
      }
    }
    // The index is named only for a relationship without an inline filter; with one, the table is
    // left plain.
    auto table = [&](std::string_view index) {
      return e.filter ? fmt::format("edge {}", alias) : edge_with_index_sql(alias, index);
    };
    const auto dir = e.direction;
    auto fb = bound_of(f);
    auto tb = bound_of(t);
    // Neither end is reached yet, so this relationship starts a new component. A filtered end is
    // preferred as its root, the from node first, and its seed is cross-joined. Only one of fb and
    // tb is set afterwards, so the one-sided branch below runs.
    if (!fb && !tb) {
      std::string root = filtered.count(f) ? f : (filtered.count(t) ? t : f);
      auto seed = seed_name(root);
      if (!seed) return make_err(EngineError::internal("missing seed cte for unbound edge component root"));
      st.joins.push_back(fmt::format("CROSS JOIN {} {}\n", q(*seed), q(root)));
      st.bound[root + "__id"] = fmt::format("{}.{}", q(root), q(root + "__id"));
      st.joined.insert(root);
      if (root == f) fb = bound_of(f);
      else tb = bound_of(t);
    }
    std::string other_expr;
    // Both ends are known, so the join only checks that a relationship connects them. For Left the
    // stored relationship runs from t to f, hence the swapped columns; an undirected one may match
    // either way round.
    if (fb && tb) {
      std::string join;
      if (dir == ir::IRDirection::Left)
        join = fmt::format("CROSS JOIN {0} ON {1}.to_node = {2} AND {1}.from_node = {3}{4}{5}\n", table(kToIndex), alias,
                           *fb, *tb, types, unique);
      else if (dir == ir::IRDirection::Right)
        join = fmt::format("CROSS JOIN {0} ON {1}.from_node = {2} AND {1}.to_node = {3}{4}{5}\n", table(kFromIndex),
                           alias, *fb, *tb, types, unique);
      else
        join = fmt::format(
            "CROSS JOIN edge {0} ON (({0}.from_node = {1} AND {0}.to_node = {2}) OR ({0}.from_node = {2} AND "
            "{0}.to_node = {1})){3}{4}\n",
            alias, *fb, *tb, types, unique);
      st.joins.push_back(join + lookups);
    } else {
      const bool from_side = fb.has_value();
      const std::string b = from_side ? *fb : *tb;
      std::string join;
      if (dir == ir::IRDirection::Any) {
        join = fmt::format("CROSS JOIN edge {0} ON ({0}.from_node = {1} OR {0}.to_node = {1}){2}{3}\n", alias, b, types,
                           unique);
        // The other end is whichever column does not hold the bound id. For a stored relationship
        // 4 to 9 with 9 bound, from_node is 4, so the ELSE branch yields 4; a loop 5 to 5 yields
        // 5.
        other_expr = fmt::format("CASE WHEN {0}.from_node = {1} THEN {0}.to_node ELSE {0}.from_node END", alias, b);
      } else {
        // Looking up by the stored from_node when the bound end is where the
        // stored relationship starts.
        const bool by_from = (dir == ir::IRDirection::Right) == from_side;
        // For example, Left with f bound gives by_from false: the lookup is on to_node and t
        // becomes from_node. Left with t bound gives true: the lookup is on from_node and f
        // becomes to_node.
        join = fmt::format("CROSS JOIN {0} ON {1}.{2} = {3}{4}{5}\n", table(by_from ? kFromIndex : kToIndex), alias,
                           by_from ? "from_node" : "to_node", b, types, unique);
        other_expr = fmt::format("{}.{}", alias, by_from ? "to_node" : "from_node");
      }
      st.joins.push_back(join + lookups);
      st.bound[(from_side ? t : f) + "__id"] = other_expr;
    }
    const std::string id = fmt::format("{}.id", alias);
    st.bound[r + "__id"] = id;
    rel_ids.emplace_back(id, e.group);
    // Seed joins come after the relationship's own join, since their ON clause may refer to the
    // edge alias just introduced.
    DALQ_TRY(join_endpoint_seed(f));
    DALQ_TRY(join_endpoint_seed(t));
    return Unit{};
  }
};

}  // namespace

Status<EngineError> stage3_match_fill(const BaseBindsInput& in, FillState& st, const std::vector<std::string>& order,
                                      const ReadShape& shape, Program& steps) {
  // Aggregate initialisation, so the values must follow the declaration order of Walk's members.
  Walk w{in, st, node_names_with_anon(in.plan.node_names), rel_names_with_anon(in.plan.rel_names), {}, {}, {}, {}};
  std::vector<std::string> vars;
  for (const auto& n : shape.nodes) {
    if (n.slot >= w.node_names.size()) return make_err(stage3_unsupported_shape("node var out of bounds"));
    const std::string& name = w.node_names[n.slot];
    NodeInfo ni{static_cast<ir::Slot>(n.slot), n.labels, n.filter};
    // A filter from the plan is used only when the pattern node has none of its own, and the first
    // one for the slot wins.
    for (const auto& [slot, f] : in.plan.node_filters)
      if (slot == n.slot && !ni.filter) ni.filter = f;
    // A name that occurs again keeps its first place in vars, so each variable is seeded and
    // considered as root once.
    if (!w.info.count(name)) vars.push_back(name);
    w.info[name] = std::move(ni);
  }
  if (vars.empty()) return make_err(stage3_unsupported_shape("no node vars in read shape"));
  w.seeds = DALQ_TRY(node_seed_ctes(in.ctx, vars, w.info));
  for (const auto& e : w.seeds.entries) st.ctes.emplace_back(e.name, e.sql);

  const bool has_seed = in.seed.seed_table.has_value();
  std::string root = vars.front();
  // With rows from a previous block, the first node they carry is the better root: the pattern
  // then starts from that row's node instead of pairing each row with all candidates.
  if (has_seed)
    for (const auto& v : vars)
      if (st.seed_columns.count(v + "__id")) {
        root = v;
        break;
      }
  auto root_seed = w.seed_name(root);
  if (!root_seed) return make_err(EngineError::internal("missing root seed cte"));
  const std::string root_col = root + "__id";
  std::string from;
  if (!has_seed) {
    from = fmt::format("FROM {} root\n", q(*root_seed));
    st.bound[root_col] = fmt::format("root.{}", q(root_col));
  } else if (st.seed_columns.count(root_col)) {
    from = fmt::format("FROM {} s\n", q(*in.seed.seed_table));
    st.bound[root_col] = fmt::format("s.{}", q(root_col));
    // The carried node still has to meet this pattern's labels and filters; joining its seed drops
    // the rows where it does not. An unconstrained node needs no such check.
    if (!node_is_unconstrained(in.ctx, root, w.info))
      st.joins.push_back(fmt::format("JOIN {0} root ON root.{1} = s.{1}\n", q(*root_seed), q(root_col)));
  } else {
    from = fmt::format("FROM {} s\n", q(*in.seed.seed_table));
    // No pattern node is carried over, so every seed row is paired with every root candidate.
    st.joins.push_back(fmt::format("JOIN {} root ON 1=1\n", q(*root_seed)));
    st.bound[root_col] = fmt::format("root.{}", q(root_col));
  }
  st.joined.insert(root);

  // Must be complete before the relationships are walked, because they consult it to pick roots
  // and to decide on seed joins.
  for (const auto& v : vars) {
    const auto& ni = w.info.at(v);
    if (!ni.labels.empty() ||
        (ni.filter && !stage3_property_lookup_candidates(in.ctx, 0, ni.var, *ni.filter).empty()))
      w.filtered.insert(v);
  }

  // Each relationship builds on the ones before. For (a)-[r]->(b)-[s]->(c) with a as root, r joins
  // on from_node = a's id and binds b to e_r.to_node, which s then uses as its from_node.
  for (const auto& e : shape.rels) DALQ_TRY(w.relationship(e));

  // Row drivers beside the pattern (UNWIND or BIND before the MATCH).
  auto drivers = DALQ_TRY(row_driver_joins(in, st));

  // Node variables no relationship reached: a cross product with their seeds.
  for (const auto& v : vars) {
    if (st.joined.count(v)) continue;
    auto seed = w.seed_name(v);
    if (!seed) return make_err(EngineError::internal("missing seed cte for disconnected node"));
    st.joins.push_back(fmt::format("CROSS JOIN {} {}\n", q(*seed), q(v)));
    st.bound[v + "__id"] = fmt::format("{}.{}", q(v), q(v + "__id"));
    st.joined.insert(v);
  }

  std::string list_joins;
  if (!in.unwinds.list.empty()) {
    const Stage3ExprContext ectx = stage3_expr_context(in.ctx, in.plan);
    Stage3ColumnMap cols;
    if (has_seed)
      for (const auto& c : in.seed.seed_columns) cols[c] = "s." + q(c);
    // Written after the seed columns so that an expression bound in this block replaces the
    // carried column of the same name.
    for (const auto& [k, v] : st.bound) cols[k] = v;
    Stage3AliasKinds kinds;
    for (const auto& [k, v] : in.schema.alias_kinds) kinds[k] = v;
    auto exp = DALQ_TRY(stage3_dynamic_unwind_joins(ectx, cols, stage3_unwind_items(in.unwinds.list), kinds));
    list_joins = exp.joins;
    // The select items are built from st.bound further down, so rebound expressions have to be
    // stored before that.
    for (auto& [k, v] : exp.rebound) st.bound[k] = v;
    for (const auto& u : in.unwinds.list) {
      st.ordinals.push_back(fmt::format("u_{}.key AS {}", u.alias, q("__ord_" + u.alias)));
      st.ordinal_names.push_back("__ord_" + u.alias);
    }
  }

  // A node the seed carries and the pattern reaches again keeps only the
  // matches that end on the carried node (a NULL carried id restricts nothing).
  std::vector<std::string> conditions;
  if (has_seed)
    for (const auto& c : in.seed.seed_columns) {
      // The seed's row number is not a pattern variable; it is passed on separately as
      // "__seed_rn".
      if (c == "__rn") continue;
      auto it = st.bound.find(c);
      // A textual comparison: a root taken straight from the seed is bound to exactly this string,
      // and a condition on it would compare the column with itself.
      if (it == st.bound.end() || it->second == "s." + q(c)) continue;
      conditions.push_back(fmt::format("(s.{0} IS NULL OR ({1}) = s.{0})", q(c), it->second));
    }

  std::vector<std::string> items;
  if (has_seed) items.push_back(fmt::format("s.{} AS {}", quote_sql_ident("__rn"), quote_sql_ident("__seed_rn")));
  for (const auto& c : in.schema.columns) items.push_back(inner_item(in, st, c));
  for (const auto& o : st.ordinals) items.push_back(o);
  // A SELECT needs at least one item, so a pattern that keeps no columns still yields one row per
  // match.
  if (items.empty()) items.push_back(fmt::format("1 AS {}", quote_sql_ident("__dummy")));
  std::string joins;
  for (const auto& j : st.joins) joins += j;
  const std::string where =
      conditions.empty() ? std::string() : fmt::format("WHERE\n  {}\n", fmt::join(conditions, "\n  AND "));
  // The list joins follow the pattern joins because their expressions may refer to ids bound
  // there.
  const std::string inner = fmt::format("SELECT\n  {}\n{}{}{}{}{}{}{}", fmt::join(items, ",\n  "), from,
                                        drivers.bound_sources, drivers.carried_aliases, drivers.literal_lists, joins,
                                        list_joins, where);
  // Added after the node seed CTEs, which its joins read from.
  st.ctes.emplace_back("__base", inner);
  // The only step pushed here; an earlier error return leaves steps untouched, although st may
  // already hold some fragments.
  steps.push_back(op::Exec{base_insert_sql(in, st, "Base binds (seed-aware) — INSERT into explicit wide binds table.",
                                           false, order, root_col, has_seed)});
  return Unit{};
}

}  // namespace dalq::staged
