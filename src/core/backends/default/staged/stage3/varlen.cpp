/*
 * Plans and emits the steps that extend binds rows along variable-length relationship segments.
 * plan_segment_walks decides which nodes the base fill must bind and in which order the segments
 * are walked, and segment_walk_steps turns each planned walk into one step that rewrites the binds
 * table under its own name. walk_sql writes a recursive CTE with one row per path, and hands over
 * to reach_sql when the ends alone are read and no hop condition depends on the row. The walks
 * must run in the planned order, since a later one may start at a node, or avoid relationships,
 * that an earlier one wrote.
 */
#include "core/backends/default/staged/stage3/varlen.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/backends/default/functions/reach_module.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/mutating_where.h"
#include "core/backends/default/staged/stage3/names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// The name a segment's hop filter reads its relationship under.
constexpr std::string_view kHopName = "__vl_hop";

}  // namespace

std::pair<std::int64_t, std::int64_t> varlen_hop_bounds(const VarLenSegment& seg) {
  // A missing lower bound means one hop, and a negative one is raised to 0. So `*..3` gives 1 to
  // 3, and `*0..` gives 0 with no upper bound.
  std::int64_t lower = seg.min_hops ? std::max<std::int64_t>(*seg.min_hops, 0) : 1;
  // Without an upper bound the walk goes on until no relationship is left
  // unused. An upper bound below the lower one (`*2..1`, `*..0`) is an empty
  // range: the walk stops before any length it would keep.
  std::int64_t upper = seg.max_hops ? *seg.max_hops : kNoHopBound;
  return {lower, upper};
}

std::string walk_depth_test(std::int64_t upper) {
  // The test applies to the row being extended: with an upper bound of 3, rows of depth 0, 1 and 2
  // may grow, so the longest path has 3 hops. The constant 1 sets no limit; the walk still ends
  // because walk_sql refuses a relationship already on the path.
  return upper == kNoHopBound ? std::string("1") : fmt::format("w.depth < {}", upper);
}

Result<SegmentWalkPlan, EngineError> plan_segment_walks(const BaseBindsInput& in, const ReadShape& shape) {
  SegmentWalkPlan out;
  // Slots are turned into names because the same node may occur more than once in the shape, and
  // the steps below group and compare nodes by name.
  const std::vector<std::string> names = node_names_with_anon(in.plan.node_names);
  auto name_of = [&](std::uint64_t slot) -> Result<std::string, EngineError> {
    if (slot >= names.size()) return make_err(stage3_unsupported_shape("varlen node var out of bounds"));
    return names[slot];
  };
  for (const auto& n : shape.nodes) {
    const std::string name = DALQ_TRY(name_of(n.slot));
    // Later occurrences of a node add their labels to the first one, while the first filter found
    // stays. The plan's node_filters are consulted when the shape has given no filter up to then.
    auto [it, fresh] = out.info.try_emplace(name, NodeInfo{static_cast<ir::Slot>(n.slot), n.labels, n.filter});
    if (!fresh) {
      it->second.labels.insert(it->second.labels.end(), n.labels.begin(), n.labels.end());
      if (!it->second.filter) it->second.filter = n.filter;
    }
    if (!it->second.filter)
      for (const auto& [slot, f] : in.plan.node_filters)
        if (slot == n.slot) it->second.filter = f;
  }
  const std::set<std::string> seed_cols(in.seed.seed_columns.begin(), in.seed.seed_columns.end());
  // Nodes at the ends of plain relationships are bound by the base fill, which joins those
  // relationships, so no walk needs to bind them.
  std::set<std::string> fixed;
  for (const auto& r : shape.rels) {
    fixed.insert(DALQ_TRY(name_of(r.left)));
    fixed.insert(DALQ_TRY(name_of(r.right)));
  }
  // Endpoints that only segments reach: a walk binds them.
  std::set<std::string> walked;
  for (const auto& s : shape.segments)
    for (auto slot : {s.from, s.to}) {
      const std::string n = DALQ_TRY(name_of(slot));
      // A node whose __id column came in with the seed is bound already and is left out too.
      if (!fixed.count(n) && !seed_cols.count(n + "__id")) walked.insert(n);
    }
  // Parts of the pattern that segments connect.
  std::map<std::string, std::string> parent;
  // Finds the representative of a node's connected part and shortens the chain on the way, so
  // later lookups are quick. A name without a parent entry represents itself.
  std::function<std::string(const std::string&)> find = [&](const std::string& x) -> std::string {
    auto it = parent.find(x);
    if (it == parent.end() || it->second == x) return x;
    return it->second = find(it->second);
  };
  auto unite = [&](const std::string& a, const std::string& b) {
    // emplace leaves an existing entry alone, so uniting does not cut a node off from the part it
    // already belongs to.
    parent.emplace(a, a);
    parent.emplace(b, b);
    parent[find(a)] = find(b);
  };
  for (const auto& n : shape.nodes) {
    const std::string name = DALQ_TRY(name_of(n.slot));
    // A node without relationships or segments still gets an entry and forms a part of its own.
    parent.emplace(name, name);
  }
  for (const auto& r : shape.rels) unite(DALQ_TRY(name_of(r.left)), DALQ_TRY(name_of(r.right)));
  for (const auto& s : shape.segments) unite(DALQ_TRY(name_of(s.from)), DALQ_TRY(name_of(s.to)));
  // A part whose every node is walked keeps its most selective one (the
  // first on ties, a constrained one before an unconstrained one).
  std::map<std::string, std::vector<std::string>> parts;
  // Keeps the names in order of first appearance. The members of each part follow it, which makes
  // the choice among equally good start nodes repeatable.
  std::vector<std::string> order;
  for (const auto& n : shape.nodes) {
    const std::string name = DALQ_TRY(name_of(n.slot));
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  for (const auto& s : shape.segments)
    for (auto slot : {s.from, s.to}) {
      const std::string name = DALQ_TRY(name_of(slot));
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
  for (const auto& n : order) parts[find(n)].push_back(n);
  // A part that is one directed segment over a relationship list the previous
  // block bound, between two endpoints nothing else constrains, starts at the
  // list's first relationship: no endpoint is bound by the base fill.
  std::set<std::uint64_t> list_anchored;
  for (const auto& s : shape.segments) {
    // An undirected segment is excluded because its first relationship does not tell which end is
    // the from node, and a segment that returns to its start is excluded because it has one
    // endpoint, not two.
    if (s.direction == ir::IRDirection::Any || s.name.empty() || !seed_cols.count(s.name) || s.from == s.to) continue;
    const std::string from = DALQ_TRY(name_of(s.from)), to = DALQ_TRY(name_of(s.to));
    const auto& members = parts[find(from)];
    // Exactly two members means that no other part of the pattern hangs on this segment. A
    // constraint on the to node does not prevent the list start, since walk_sql checks it through
    // the far join.
    if (members.size() != 2 || !walked.count(from) || !walked.count(to)) continue;
    if (!node_is_unconstrained(in.ctx, from, out.info)) continue;
    list_anchored.insert(s.number);
    // Taking the from node out of the walked set marks the part as having a start, so the loop
    // below does not choose another one.
    walked.erase(from);
  }
  for (const auto& [root, members] : parts) {
    // One node bound outside the walks is enough for a part: its segments can be reached from
    // there.
    if (std::any_of(members.begin(), members.end(), [&](const std::string& m) { return !walked.count(m); })) continue;
    const std::string* best = nullptr;
    std::pair<std::uint64_t, bool> best_key{0, false};
    for (const auto& m : members) {
      const bool constrained = !node_is_unconstrained(in.ctx, m, out.info);
      // Pairs compare by score first and by constrainedness second, and the strict comparison
      // below keeps the earlier node on a full tie.
      const std::pair<std::uint64_t, bool> key{node_seed_score(in.ctx, m, out.info), constrained};
      if (!best || key > best_key) {
        best = &m;
        best_key = key;
      }
    }
    if (best) walked.erase(*best);
  }
  // The base shape and the order of the walks.
  std::set<std::string> bound;
  // These nodes count as bound for the ordering of the walks, yet stay out of the base shape
  // because their ids are read from the list when the walk starts.
  std::set<std::string> list_starts;
  for (const auto& s : shape.segments)
    if (list_anchored.count(s.number)) list_starts.insert(names[s.from]);
  for (const auto& n : shape.nodes) {
    const std::string name = DALQ_TRY(name_of(n.slot));
    if (walked.count(name)) continue;
    bound.insert(name);
    if (!list_starts.count(name)) out.base.nodes.push_back(n);
  }
  // Also covers endpoints that appear in a segment but not among the nodes of the shape.
  for (const auto& n : order)
    if (!walked.count(n)) bound.insert(n);
  out.base.rels = shape.rels;
  std::vector<const VarLenSegment*> pending;
  for (const auto& s : shape.segments) pending.push_back(&s);
  // Takes the first segment with a bound end, then counts its other end as bound, so chains
  // resolve from wherever they start. For (a)-[*]->(b)-[*]->(c) with c alone bound, the second
  // segment goes first, from c to b, and the first follows, from b to a.
  while (!pending.empty()) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const VarLenSegment* s) {
      return bound.count(names[s->from]) || bound.count(names[s->to]);
    });
    // The choice of start nodes above gives each part a bound node, so running out of reachable
    // segments means the plan contradicts itself.
    if (it == pending.end()) return make_err(EngineError::internal("variable-length segment without a bound endpoint"));
    SegmentWalk w;
    w.seg = **it;
    w.list_anchored = list_anchored.count(w.seg.number) != 0;
    // The from node is preferred when both ends are bound.
    w.from_anchor = w.list_anchored || bound.count(names[w.seg.from]) != 0;
    const std::string& far = names[w.from_anchor ? w.seg.to : w.seg.from];
    // Must be read before far is added to bound, or it would be true for every walk. When both
    // ends are the same node, far is the anchor itself and the walk has to return to it.
    w.far_bound = bound.count(far) != 0;
    bound.insert(far);
    out.walks.push_back(std::move(w));
    pending.erase(it);
  }
  return out;
}

std::string walked_relationships_sql(std::string_view epath) {
  const std::string elem = stage3_entity_element_json(false, "je.value");
  // The path text becomes a JSON array of ids: |5|7| turns into ,5,7, then 5,7 and finally [5,7].
  // A path without hops is a lone bar, which trims to nothing and gives []. Sorting by je.key
  // keeps the relationships in path order.
  return sql_json_value_blob(fmt::format(
      "(SELECT COALESCE(json_group_array(json(rj)), json_array())\n   FROM (SELECT {0} AS rj\n         FROM "
      "json_each('[' || trim(replace({1}, '|', ','), ',') || ']') je\n         ORDER BY je.key))",
      elem, epath));
}

namespace {

// The SQL of a walk whose ends alone are read: each binding row joined to
// the far ends of the walks from its anchor (dalq_reach), each once.
Result<std::string, EngineError> reach_sql(const BaseBindsInput& in, const SegmentWalkPlan& wp, std::size_t index,
                                           const std::string& table, const std::string& next,
                                           std::optional<std::int64_t> row_limit) {
  const SegmentWalk& w = wp.walks[index];
  const VarLenSegment& seg = w.seg;
  const std::vector<std::string> names = node_names_with_anon(in.plan.node_names);
  const std::string anchor = names[w.from_anchor ? seg.from : seg.to];
  const std::string far = names[w.from_anchor ? seg.to : seg.from];
  const std::string a_col = anchor + "__id", f_col = far + "__id";
  const std::string e_col = fmt::format("__vl_{}__epath", seg.number);
  // The walk reads its start from this column of the binds table, so it has to be in the schema
  // even if nothing later reads it.
  if (!in.schema.has(a_col)) return make_err(EngineError::internal("variable-length walk anchor has no id column"));
  if (w.far_bound && !in.schema.has(f_col))
    return make_err(EngineError::internal("variable-length walk end has no id column"));
  const std::string t = quote_ident_normalized(table);
  const std::vector<std::int64_t> type_ids = rel_type_ids(in.ctx, seg.types);
  // The call is joined per binding row and takes the anchor's id from b. The second argument
  // depends on the segment's direction and on whether the walk starts at the to node, since that
  // turns the way around.
  const std::string reach =
      fmt::format("{}(b.{}, {}, {}, {}, {})", kReachModule, quote_ident_normalized(a_col),
                  reach_way_code(seg.direction, !w.from_anchor), quote_sql_string(reach_type_list(seg.types, type_ids)),
                  reach_min_hops(seg.min_hops), reach_max_hops(seg.max_hops));
  std::string with, far_join;
  // An unbound end with labels or a filter is checked by joining its seed set. A bound end was
  // checked when it was bound, and is compared by id instead.
  if (!w.far_bound && !node_is_unconstrained(in.ctx, far, wp.info)) {
    NodeSeeds seeds = DALQ_TRY(node_seed_ctes(in.ctx, {far}, wp.info));
    if (seeds.entries.empty()) return make_err(EngineError::internal("missing seed cte for variable-length walk end"));
    const std::string name = quote_ident_normalized(fmt::format("__vl_{}_far", seg.number));
    with = fmt::format("WITH {} AS (\n{}\n)\n", name, seeds.entries.front().sql);
    far_join = fmt::format("JOIN {0} f ON f.{1} = r.node\n", name, quote_ident_normalized(f_col));
  }
  std::vector<std::string> items;
  for (const auto& c : in.schema.columns) {
    std::string v = "b." + quote_ident_normalized(c.name);
    // No path is kept on this route, so the path column stays NULL.
    if (c.name == e_col) v = "NULL";
    else if (c.name == f_col && !w.far_bound) v = "r.node";
    items.push_back(fmt::format("{} AS {}", v, quote_ident_normalized(c.name)));
  }
  const std::string on =
      w.far_bound ? fmt::format(" ON r.node = b.{}", quote_ident_normalized(f_col)) : std::string();
  const std::string rest = items.empty() ? std::string() : ",\n  " + fmt::format("{}", fmt::join(items, ",\n  "));
  // Fills a second table, drops the old one and renames the new one to the old name, so later
  // steps read the same name. The new row numbers follow the old row order, then the order in
  // which the ends were found.
  return fmt::format(
      "\n-- Variable-length segment {0}: the far ends of the walks from {1}, each once.\n{2}INSERT INTO {3}({4})\n{5}"
      "SELECT\n  ROW_NUMBER() OVER (ORDER BY b.\"__rn\", r.rowid) AS \"__rn\"{6}\nFROM {7} b\nJOIN {8} AS r{9}\n{10}{11};"
      "\nDROP TABLE {7};\nALTER TABLE {3} RENAME TO {7};\n",
      seg.number, w.from_anchor ? "its from node" : "its to node", binds_table_ddl(next, in.schema.columns),
      quote_ident_normalized(next), binds_insert_columns(in.schema), with, rest, t, reach, on, far_join,
      row_limit ? fmt::format("LIMIT {}\n", *row_limit) : std::string());
}

// The SQL of one walk.
Result<std::string, EngineError> walk_sql(const BaseBindsInput& in, const SegmentWalkPlan& wp, std::size_t index,
                                          const std::string& table, const std::string& next,
                                          std::optional<std::int64_t> row_limit) {
  const SegmentWalk& w = wp.walks[index];
  const VarLenSegment& seg = w.seg;
  const std::vector<std::string> names = node_names_with_anon(in.plan.node_names);
  const std::vector<std::string> rel_names = rel_names_with_anon(in.plan.rel_names);
  const std::string anchor = names[w.from_anchor ? seg.from : seg.to];
  const std::string far = names[w.from_anchor ? seg.to : seg.from];
  const std::string a_col = anchor + "__id", f_col = far + "__id";
  const std::string e_col = fmt::format("__vl_{}__epath", seg.number);
  if (!in.schema.has(a_col)) return make_err(EngineError::internal("variable-length walk anchor has no id column"));
  if (!in.schema.has(e_col)) return make_err(EngineError::internal("variable-length walk has no path column"));
  if (w.far_bound && !in.schema.has(f_col))
    return make_err(EngineError::internal("variable-length walk end has no id column"));
  const auto [lower, upper] = varlen_hop_bounds(seg);
  const std::string t = quote_ident_normalized(table);
  const std::string walk = quote_ident_normalized(fmt::format("__vl_{}_walk", seg.number));

  // Which way the stored relationships are followed.
  std::string hint, on, next_node;
  const bool any = seg.direction == ir::IRDirection::Any;
  // True when stored relationships are followed from from_node to to_node. A Right segment walked
  // from its from node and a Left one walked from its to node both qualify; the other two
  // combinations run against the stored direction.
  const bool forward = (seg.direction == ir::IRDirection::Right) == w.from_anchor;
  if (any) {
    // Either end may match, so no single index is named here. The node that is not the current one
    // comes next, and a relationship from a node to itself stays there.
    on = "(e.from_node = w.node_id OR e.to_node = w.node_id)";
    next_node = "CASE WHEN e.from_node = w.node_id THEN e.to_node ELSE e.from_node END";
  } else if (forward) {
    // SQLite refuses to prepare a statement whose INDEXED BY index is missing or unusable, so the
    // name and the columns tested below must stay in step with that index.
    hint = " INDEXED BY idx_edge_from_type_to_id";
    on = "e.from_node = w.node_id";
    next_node = "e.to_node";
  } else {
    hint = " INDEXED BY idx_edge_to_type_from_id";
    on = "e.to_node = w.node_id";
    next_node = "e.from_node";
  }
  // A type the dictionary does not hold matches no relationship.
  if (!seg.types.empty()) on += fmt::format(" AND e.type_id IN {}", id_list_sql(rel_type_ids(in.ctx, seg.types)));
  // The path text lists the relationships from the from node on.
  const std::string epath = w.from_anchor ? "w.epath || CAST(e.id AS TEXT) || '|'"
                                          : "'|' || CAST(e.id AS TEXT) || w.epath";

  // Conditions on each hop that read the binding row: the hop's property
  // map, and relationships other elements of the same pattern bind.
  std::vector<std::string> row_conditions;
  // A relationship variable the previous block bound to a list of
  // relationships (WITH [r1, r2] AS rs MATCH (a)-[rs*]->(b)) is not bound
  // again: the walk follows the list, element by element in path order, and
  // matches only when it uses the whole list.
  const bool list_bound = !seg.name.empty() && std::find(in.seed.seed_columns.begin(), in.seed.seed_columns.end(),
                                                         seg.name) != in.seed.seed_columns.end();
  auto list_json = [&](std::string_view row) {
    return fmt::format("dalq_value_to_json_text({}.{})", row, quote_ident_normalized(seg.name));
  };
  // Where the walk starts in binds row `row`: the anchor's id, or the first
  // listed relationship's end on the from side.
  auto start_sql = [&](std::string_view row) {
    if (!w.list_anchored) return fmt::format("{}.{}", row, quote_ident_normalized(a_col));
    const char* end = seg.direction == ir::IRDirection::Right ? "start" : "end";
    return fmt::format("CAST(json_extract({}, '$[0].{}') AS INTEGER)", list_json(row), end);
  };
  if (list_bound) {
    // Hop conditions read the binding row under the alias bx, which the recursive arm joins by row
    // number; b is taken by the outer statement.
    const std::string j = list_json("bx");
    // w.depth is the number of hops made so far, which is the position of the next list element
    // when walking from the from node. From the to node the list is used backwards: with three
    // elements, depths 0, 1 and 2 read positions 2, 1 and 0.
    const std::string index =
        w.from_anchor ? std::string("w.depth") : fmt::format("json_array_length({}) - 1 - w.depth", j);
    row_conditions.push_back(
        fmt::format("e.id = CAST(json_extract({0}, '$[' || ({1}) || '].identity') AS INTEGER)", j, index));
  }
  if (seg.hop_predicate) {
    MutatingWhereInput pin{in.ctx, in.plan, names, rel_names, {}};
    if (pin.rel_names.size() <= seg.number) pin.rel_names.resize(seg.number + 1);
    // The segment's relationship name is replaced by the hop name in a local copy, so the
    // predicate reads e.id, the relationship of the current hop. Other columns keep their values
    // from the binding row.
    pin.rel_names[seg.number] = std::string(kHopName);
    for (const auto& c : in.schema.columns) pin.cols[c.name] = "bx." + quote_ident_normalized(c.name);
    pin.cols[std::string(kHopName) + "__id"] = "e.id";
    row_conditions.push_back(fmt::format("({})", DALQ_TRY(stage3_mutating_where_pred_sql(pin, *seg.hop_predicate))));
  }
  if (const ReadShape* shape = in.plan.read_shape ? &*in.plan.read_shape : nullptr)
    for (const auto& r : shape->rels) {
      // Relationships must differ within one pattern only, so those of other groups set no
      // condition.
      if (r.group != seg.pattern || r.index >= rel_names.size()) continue;
      const std::string c = rel_names[r.index] + "__id";
      // An unfilled column is NULL, and a plain <> against NULL would reject every hop, hence the
      // separate test.
      if (in.schema.has(c)) row_conditions.push_back(fmt::format("(bx.{0} IS NULL OR e.id <> bx.{0})", quote_ident_normalized(c)));
    }
  // Earlier walks alone are checked, because the path columns of later ones are not filled yet;
  // those walks check against this one when their turn comes.
  for (std::size_t j = 0; j < index; ++j)
    if (wp.walks[j].seg.pattern == seg.pattern)
      row_conditions.push_back(fmt::format("instr(COALESCE(bx.{}, ''), '|' || CAST(e.id AS TEXT) || '|') = 0",
                                           quote_ident_normalized(fmt::format("__vl_{}__epath", wp.walks[j].seg.number))));
  // Placed after all conditions are collected, since the shorter route cannot test a hop against
  // its binding row. It also needs a real anchor column, which a walk starting from a list does
  // not have.
  if (seg.ends_only && row_conditions.empty() && !w.list_anchored && reach_search_enabled())
    return reach_sql(in, wp, index, table, next, row_limit);
  // The extra join is left out when no condition reads the row, which keeps it from being done on
  // each hop.
  const std::string row_join =
      row_conditions.empty() ? std::string() : fmt::format("JOIN {} bx ON bx.\"__rn\" = w.rn\n", t);
  std::string row_where;
  for (const auto& c : row_conditions) row_where += "\n    AND " + c;

  std::vector<std::pair<std::string, std::string>> ctes;
  std::string far_join;
  if (!w.far_bound && !node_is_unconstrained(in.ctx, far, wp.info)) {
    NodeSeeds seeds = DALQ_TRY(node_seed_ctes(in.ctx, {far}, wp.info));
    if (seeds.entries.empty()) return make_err(EngineError::internal("missing seed cte for variable-length walk end"));
    const std::string name = fmt::format("__vl_{}_far", seg.number);
    ctes.emplace_back(name, seeds.entries.front().sql);
    // Applied after the walk and not inside it, so intermediate nodes are not held to the
    // conditions of the end node.
    far_join = fmt::format("JOIN {0} f ON f.{1} = w.node_id\n", quote_ident_normalized(name), quote_ident_normalized(f_col));
  }
  // Each row starts with the path | and gains one relationship per hop: taking 9 and then 12 gives
  // |9| and |9|12| from the from node, or |9| and |12|9| from the to node. The instr test looks
  // for the id with a bar on both sides, so 1 is not found inside |12|; it keeps a relationship
  // from being used twice and so ends the walk even on cycles. A row whose start is NULL yields no
  // path.
  ctes.emplace_back(
      fmt::format("__vl_{}_walk", seg.number),
      fmt::format("SELECT b.\"__rn\" AS rn, {0} AS node_id, 0 AS depth, '|' AS epath\nFROM {1} b\nWHERE {0} IS NOT "
                  "NULL\nUNION ALL\nSELECT w.rn, {2}, w.depth + 1, {3}\nFROM {4} w\nJOIN edge e{5} ON {6}\n{7}WHERE "
                  "{8}\n    AND instr(w.epath, '|' || CAST(e.id AS TEXT) || '|') = 0{9}",
                  start_sql("b"), t, next_node, epath, walk, hint, on, row_join, walk_depth_test(upper), row_where));
  std::string with;
  for (std::size_t i = 0; i < ctes.size(); ++i)
    with += fmt::format("{}{} AS (\n{}\n)", i ? ",\n" : "", quote_ident_normalized(ctes[i].first), ctes[i].second);

  std::vector<std::string> items;
  for (const auto& c : in.schema.columns) {
    // Columns are carried over from the old row unless this walk produces them: its path, its list
    // variable, the far node it binds, and the anchor when that came from the list.
    std::string v = "b." + quote_ident_normalized(c.name);
    if (c.name == e_col) v = "w.epath";
    else if (!seg.name.empty() && c.name == seg.name && !list_bound) v = walked_relationships_sql("w.epath");
    else if (c.name == f_col && !w.far_bound) v = "w.node_id";
    else if (c.name == a_col && w.list_anchored) v = start_sql("b");
    items.push_back(fmt::format("{} AS {}", v, quote_ident_normalized(c.name)));
  }
  // The lower bound is applied to finished rows and not inside the recursion, because shorter
  // paths are needed to build the longer ones. A lower bound of 0 also keeps the anchor itself,
  // with the path |.
  std::string where = fmt::format("w.depth >= {}", lower);
  // A bound end whose id is NULL equals nothing, so its row yields no path.
  if (w.far_bound) where += fmt::format(" AND w.node_id = b.{}", quote_ident_normalized(f_col));
  // The hop condition makes the path follow the list but would also accept its beginning, so the
  // length is compared here. The type test drops rows whose value is not a list.
  if (list_bound) {
    const std::string j = list_json("b");
    where += fmt::format(" AND json_type({0}) = 'array' AND w.depth = json_array_length({0})", j);
  }
  const std::string rest = items.empty() ? std::string() : ",\n  " + fmt::format("{}", fmt::join(items, ",\n  "));
  // The new rows are numbered by old row, then path length, then path text. The last is a text
  // comparison, so |10| sorts before |9|. The table is swapped at the end so the next walk finds
  // the extended rows under the same name.
  return fmt::format(
      "\n-- Variable-length segment {0}: one binds row per path walked from {1}.\n{2}INSERT INTO {3}({4})\nWITH "
      "RECURSIVE\n{5}\nSELECT\n  ROW_NUMBER() OVER (ORDER BY w.rn, w.depth, w.epath) AS \"__rn\"{6}\nFROM {7} w\nJOIN "
      "{8} b ON b.\"__rn\" = w.rn\n{9}WHERE {10}\n{11};\nDROP TABLE {8};\nALTER TABLE {3} RENAME TO {8};\n",
      seg.number, w.from_anchor ? "its from node" : "its to node", binds_table_ddl(next, in.schema.columns), quote_ident_normalized(next),
      binds_insert_columns(in.schema), with, rest, walk, t, far_join, where,
      row_limit ? fmt::format("LIMIT {}\n", *row_limit) : std::string());
}

}  // namespace

Status<EngineError> segment_walk_steps(const BaseBindsInput& in, const SegmentWalkPlan& plan, const std::string& table,
                                       std::optional<std::int64_t> row_limit, Program& steps) {
  // One scratch name serves all the walks, because each of them renames its scratch table away
  // before the next one creates it again.
  const std::string next = table + "__walk";
  for (std::size_t i = 0; i < plan.walks.size(); ++i) {
    // The row limit belongs to the last walk alone: a later walk may drop rows or multiply them,
    // so cutting earlier could lose rows that the result needs.
    const bool last = i + 1 == plan.walks.size();
    steps.push_back(op::Exec{DALQ_TRY(walk_sql(in, plan, i, table, next, last ? row_limit : std::nullopt))});
  }
  return Unit{};
}

}  // namespace dalq::staged
