/*
 * Turns read expressions, aggregate calls and named paths into SQLite expression text. An
 * expression enters through scalar_expr_sql_inner, which picks an emitter by the scope's site; the
 * emitter walks the tree and its overrides decide what a name, a graph accessor or a literal
 * becomes there. ReadExprScope is the state they share: pattern variables, path bindings,
 * variable-length segments, projection aliases and open comprehension variables. The text refers
 * to node aliases, e<index> for relationships and r<index> for variable-length segments, so the
 * surrounding SELECT has to supply those names. Nothing is executed here, and failures come back
 * as EngineError.
 */
#include "core/backends/default/sql/scalar_expr.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/ir_text.h"

namespace dalq {

namespace {

using E = ir::SymExpr;
using SymGraph = ir::Graph<ir::SymVar>;
using SqlResult = Result<std::string, EngineError>;

// With self_contained_entities the JSON is built from the node id alone; otherwise the text is
// tied to the slot and its alias in the surrounding statement. The tagged form goes into lists,
// the untagged one into a path value, which carries a tag of its own.
std::string node_json(const ReadExprScope& s, size_t idx, bool tagged) {
  const std::string& a = s.node_alias(idx);
  const std::string id = a + ".node_id";
  if (s.self_contained_entities) return tagged ? sql_node_entity_json_tagged(id) : sql_node_entity_json(id);
  return tagged ? sql_node_cte_entity_json_tagged(static_cast<ir::Slot>(idx), a)
                : node_entity_json_sql(static_cast<ir::Slot>(idx), a);
}

// The same choice as node_json, for the relationship whose table alias is e<idx>.
std::string rel_json(const ReadExprScope& s, size_t idx, bool tagged) {
  const std::string id = fmt::format("e{}.id", idx);
  if (s.self_contained_entities) return tagged ? sql_edge_entity_json_tagged(id) : sql_edge_entity_json(id);
  return tagged ? sql_edge_cte_entity_json_tagged(static_cast<ir::Slot>(idx))
                : edge_entity_json_sql(static_cast<ir::Slot>(idx));
}

// Takes the SQL text of an id rather than a slot. Nodes and relationships inside a variable-length
// segment have no table alias, only an id read from a JSON list.
std::string node_json_of_id(std::string_view id, bool tagged) {
  return tagged ? sql_node_entity_json_tagged(id) : sql_node_entity_json(id);
}
std::string rel_json_of_id(std::string_view id, bool tagged) {
  return tagged ? sql_edge_entity_json_tagged(id) : sql_edge_entity_json(id);
}

}  // namespace

// The position is also the index that node_alias takes. If a name occurs twice, the first position
// wins.
std::optional<size_t> ReadExprScope::node_index(std::string_view name) const {
  for (size_t i = 0; i < node_vars.size(); ++i)
    if (node_vars[i] == name) return i;
  return std::nullopt;
}

// The position becomes part of the SQL name: the relationship at position 2 is read as e2, and its
// type as e2t.type. Reordering rel_vars therefore changes which table the text refers to.
std::optional<size_t> ReadExprScope::rel_index(std::string_view name) const {
  for (size_t i = 0; i < rel_vars.size(); ++i)
    if (rel_vars[i] == name) return i;
  return std::nullopt;
}

// Dereferences node_aliases without a test, so a scope needs an allocator set even when it has no
// pattern variables.
const std::string& ReadExprScope::node_alias(size_t index) const { return node_aliases->alias_for_index(index); }

namespace {

// Value interleaves nodes and relationships in one path value, while Nodes and Rels each give a
// plain list.
enum class PathPart : uint8_t { Value, Nodes, Rels };

// Rows (win, pos, elem) of a named path, aggregated in walking order.
SqlResult path_sql(ir::Slot var, const ReadExprScope& s, PathPart part) {
  // The binding lists the path's nodes in walking order, and separately the relationships of its
  // fixed hops.
  auto b = path_binding_for_var(s.path_bindings, var);
  if (!b) return make_err(EngineError::internal(std::move(b).error()));
  const lower::PathBinding& pb = **b;
  if (pb.nodes.empty()) return make_err(EngineError::internal("empty path nodes"));
  // Elements of a list are tagged one by one. Those of a path value are not, because the tag sits
  // on the whole blob.
  const bool tagged = part != PathPart::Value;
  std::vector<std::string> rows;
  // The start node belongs to no hop, so it gets window 0 and hop i gets window i + 1. A list of
  // relationships has no such row.
  if (part != PathPart::Rels) rows.push_back(fmt::format("SELECT 0 AS win, 0 AS pos, {} AS elem", node_json(s, pb.nodes[0], tagged)));
  // Counts fixed hops only, so it can lag behind i. With hops fixed, variable, fixed, the third
  // hop (i = 2) takes pb.rels[1], because the variable one has no entry there.
  size_t next_fixed = 0;
  for (size_t i = 0; i + 1 < pb.nodes.size(); ++i) {
    const ir::Slot a = pb.nodes[i], c = pb.nodes[i + 1];
    const size_t win = i + 1;
    const ReadVarlenSegment* seg = nullptr;
    // The segment may have been walked from either end, so both orientations of the pair match.
    // The order of its lists is put right below.
    for (const auto& sg : s.segments)
      if ((sg.start_slot == a && sg.end_slot == c) || (sg.start_slot == c && sg.end_slot == a)) seg = &sg;
    if (seg) {
      const std::string r = fmt::format("r{}", seg->index);
      const std::string first = s.node_alias(a) + ".node_id";
      // The stored lists follow the segment's own walk. If its first node is not the path's
      // current node, both lists are reversed: with current node 3 and nodes [7,5,3], the path
      // reads [3,5,7], and ids has to be turned by the same test to stay in step.
      const std::string ids = fmt::format("(CASE WHEN json_extract({0}.nodes, '$[0]') = {1} THEN {0}.ids ELSE {2} END)",
                                          r, first, list_reverse_json_sql(r + ".ids"));
      const std::string nodes = fmt::format(
          "(CASE WHEN json_extract({0}.nodes, '$[0]') = {1} THEN {0}.nodes ELSE {2} END)", r, first,
          list_reverse_json_sql(r + ".nodes"));
      // A segment has one node more than it has relationships, and node 0 was already written by
      // the previous window. The node after relationship k is therefore nodes[k + 1].
      const std::string node_at = fmt::format("json_extract({}, '$[' || (je.key + 1) || ']')", nodes);
      if (part == PathPart::Value) {
        // Even positions hold relationships and odd ones the nodes they lead to. Two hops give
        // relationship 0, node 1, relationship 2, node 3, so sorting by pos restores the walk. A
        // segment of zero hops yields no rows.
        rows.push_back(fmt::format("SELECT {} AS win, (2*je.key) AS pos, {} AS elem FROM json_each({}) je", win,
                                   rel_json_of_id("je.value", false), ids));
        rows.push_back(fmt::format("SELECT {} AS win, (2*je.key + 1) AS pos, {} AS elem FROM json_each({}) je", win,
                                   node_json_of_id(node_at, false), ids));
      } else if (part == PathPart::Rels) {
        // One kind of element per window needs no interleaving, so the list index itself is the
        // position.
        rows.push_back(fmt::format("SELECT {} AS win, je.key AS pos, {} AS elem FROM json_each({}) je", win,
                                   rel_json_of_id("je.value", true), ids));
      } else {
        // Iterates the relationship ids, not the nodes, so that the segment's first node is not
        // listed a second time.
        rows.push_back(fmt::format("SELECT {} AS win, je.key AS pos, {} AS elem FROM json_each({}) je", win,
                                   node_json_of_id(node_at, true), ids));
      }
      continue;
    }
    // A hop that matches no segment must have its own entry in pb.rels; running out means that the
    // binding and the segments disagree.
    if (next_fixed >= pb.rels.size()) return make_err(EngineError::internal("PathBinding edges underflow"));
    const ir::Slot rel = pb.rels[next_fixed++];
    if (part == PathPart::Value) {
      // A fixed hop adds its relationship at position 0 and the node it reaches at position 1,
      // both within its own window.
      rows.push_back(fmt::format("SELECT {} AS win, 0 AS pos, {} AS elem", win, rel_json(s, rel, false)));
      rows.push_back(fmt::format("SELECT {} AS win, 1 AS pos, {} AS elem", win, node_json(s, c, false)));
    } else if (part == PathPart::Rels) {
      rows.push_back(fmt::format("SELECT {} AS win, 0 AS pos, {} AS elem", win, rel_json(s, rel, true)));
    } else {
      rows.push_back(fmt::format("SELECT {} AS win, 0 AS pos, {} AS elem", win, node_json(s, c, true)));
    }
  }
  // Happens only for the relationships of a path with a single node, where there is neither a
  // start row nor a hop. The answer is an empty list, not null.
  if (rows.empty()) return sql_json_value_blob("json_array()");
  std::string joined;
  for (size_t i = 0; i < rows.size(); ++i) joined += (i ? " UNION ALL " : "") + rows[i];
  // The ORDER BY applies to the whole UNION ALL, whose branches have no order of their own, and
  // the aggregate reads the sorted rows. json(elem) makes each element a nested JSON object;
  // without it the text would be embedded as a quoted string.
  const std::string agg =
      fmt::format("(SELECT COALESCE(json_group_array(json(elem)), json_array()) FROM ({} ORDER BY win, pos))", joined);
  // The tag byte 0x35 marks the JSON as a path; nodes and relationships get 0x33 and 0x34 further
  // down.
  if (part == PathPart::Value) return sql_tagged_blob(0x35, agg);
  // nodes() and relationships() are list values: JSON value blobs, so that
  // they read back as lists rather than as JSON text.
  return sql_json_value_blob(agg);
}

// unknown_text is a format string with one placeholder for the name. It arrives as a parameter, so
// fmt cannot check it at compile time and fmt::runtime is required.
SqlResult path_of_name(std::string_view name, const ReadExprScope& s, PathPart part, const char* unknown_text) {
  auto it = s.path_vars.find(std::string(name));
  if (it == s.path_vars.end()) return make_err(EngineError::internal(fmt::format(fmt::runtime(unknown_text), name)));
  return path_sql(it->second, s, part);
}

// Expects one of the three kinds that is_runtime_ref accepts: the last case dereferences its
// pointer without a test. A name the pattern does not bind is taken as a column holding the id.
std::string runtime_ref(const E& e, const ReadExprScope& s) {
  if (const auto* n = e.as<E::RuntimeNodeRef>()) {
    if (auto i = s.node_index(n->var)) return sql_node_ref_blob(s.node_alias(*i) + ".node_id");
    return sql_node_ref_blob(quote_sql_ident(n->var));
  }
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) {
    if (auto i = s.rel_index(r->var)) return sql_edge_ref_blob(fmt::format("e{}.id", *i));
    return sql_edge_ref_blob(quote_sql_ident(r->var));
  }
  const auto* p = e.as<E::RuntimePathRef>();
  auto it = s.path_vars.find(p->var);
  // A path has no id column, so the reference to a known path holds its slot number as the
  // payload.
  if (it != s.path_vars.end()) return sql_path_ref_blob(std::to_string(it->second));
  return sql_path_ref_blob(quote_sql_ident(p->var));
}

bool is_runtime_ref(const E& e) {
  return e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>();
}

// The order of these lookups decides which meaning a shared name gets: projection alias, node,
// relationship, path, segment, column. var_sql_is_value repeats the first steps and has to change
// together with them.
SqlResult var_sql(const std::string& name, const ReadExprScope& s) {
  if (s.projection_aliases) {
    // The parentheses keep the aliased expression whole when an operator is written around it: a +
    // b used in x * 2 must become (a + b) * 2.
    if (auto it = s.projection_aliases->find(name); it != s.projection_aliases->end())
      return fmt::format("({})", it->second);
  }
  if (auto i = s.node_index(name)) return s.node_alias(*i) + ".node_id";
  if (auto i = s.rel_index(name)) return fmt::format("e{}.id", *i);
  if (auto it = s.path_vars.find(name); it != s.path_vars.end()) return path_sql(it->second, s, PathPart::Value);
  // With exactly one variable-length segment, a name that nothing above resolved is read as that
  // segment's relationship list. With none or several, the name is left as a column.
  if (s.segments.size() == 1) {
    const auto& seg = s.segments[0];
    return varlen_relationships_json_sql(seg.index, s.node_alias(seg.start_slot) + ".node_id");
  }
  // The name is quoted as an identifier, so a misspelt variable gets this far and is not reported
  // here.
  return quote_sql_ident(name);
}

}  // namespace

// Gives the SQL for an accessor on a pattern variable or named path. The two lambdas turn a
// variable into its alias or index and, when the pattern does not know it, fail with the caller's
// message, into which the name is inserted.
SqlResult graph_function_sql(const SymGraph& g, const ReadExprScope& s) {
  auto node = [&](const std::string& v, const char* text) -> SqlResult {
    auto i = s.node_index(v);
    if (!i) return make_err(EngineError::internal(fmt::format(fmt::runtime(text), v)));
    return s.node_alias(*i);
  };
  auto rel = [&](const std::string& v, const char* text) -> Result<size_t, EngineError> {
    auto i = s.rel_index(v);
    if (!i) return make_err(EngineError::internal(fmt::format(fmt::runtime(text), v)));
    return *i;
  };
  return std::visit(
      [&](const auto& a) -> SqlResult {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, SymGraph::NodeId>) {
          auto n = DALQ_TRY(node(a.var, "id(node): unknown node variable {}"));
          return n + ".node_id";
        } else if constexpr (std::is_same_v<T, SymGraph::EdgeId>) {
          auto i = DALQ_TRY(rel(a.var, "id(edge): unknown edge variable {}"));
          return fmt::format("e{}.id", i);
        } else if constexpr (std::is_same_v<T, SymGraph::StartNodeId>) {
          auto i = DALQ_TRY(rel(a.var, "startNode(edge).id: unknown edge variable {}"));
          // from_node and to_node follow the stored direction of the relationship, not the
          // direction in which the pattern walked it.
          return fmt::format("e{}.from_node", i);
        } else if constexpr (std::is_same_v<T, SymGraph::EndNodeId>) {
          auto i = DALQ_TRY(rel(a.var, "endNode(edge).id: unknown edge variable {}"));
          return fmt::format("e{}.to_node", i);
        } else if constexpr (std::is_same_v<T, SymGraph::StartNodeProp> || std::is_same_v<T, SymGraph::EndNodeProp>) {
          constexpr bool start = std::is_same_v<T, SymGraph::StartNodeProp>;
          auto i = s.rel_index(a.var);
          if (!i)
            return make_err(EngineError::internal(fmt::format(start ? "startNode(edge).{}: unknown edge variable {}"
                                                       : "endNode(edge).{}: unknown edge variable {}",
                                                 a.key, a.var)));
          // Reads the relationship again by id to find its endpoint, then that node's property. A
          // node without the property, or a key name absent from key_dict, leaves np.value null
          // through the LEFT JOIN. The inner alias e cannot clash with the outer ones, which carry
          // an index, such as e0.
          return fmt::format(
              "(SELECT np.value FROM edge e LEFT JOIN node_property np ON np.node_id = e.{} AND np.key_id = (SELECT "
              "id FROM key_dict WHERE name = {}) WHERE e.id = e{}.id LIMIT 1)",
              start ? "from_node" : "to_node", quote_sql_string(a.key), *i);
        } else if constexpr (std::is_same_v<T, SymGraph::EdgeType>) {
          auto i = DALQ_TRY(rel(a.var, "type(edge): unknown edge variable {}"));
          return fmt::format("e{}t.type", i);
        } else if constexpr (std::is_same_v<T, SymGraph::Prop>) {
          // Properties are stored under a key id, so the name is looked up inside the statement
          // instead of being resolved beforehand.
          const std::string kid = sql_key_id_subselect(quote_sql_string(a.key));
          if (a.kind == ir::GraphVarKind::Edge) {
            auto i = DALQ_TRY(rel(a.var, "edge prop access on unknown variable {}"));
            return sql_edge_property_value(fmt::format("e{}.id", i), kid);
          }
          auto n = DALQ_TRY(node(a.var, "node prop access on unknown variable {}"));
          // A property that the statement already joins is taken from there, found by node index
          // and key. While a comprehension variable is in scope this shortcut is skipped and the
          // value is read by its own subselect.
          if (s.joined_node_props && s.comprehensions.empty())
            if (auto it = s.joined_node_props->find({*s.node_index(a.var), a.key}); it != s.joined_node_props->end())
              return it->second;
          return sql_node_property_value(n + ".node_id", kid);
        } else if constexpr (std::is_same_v<T, SymGraph::Labels>) {
          auto n = DALQ_TRY(node(a.var, "labels() applied to non-node variable {}"));
          return sql_node_labels_json(n + ".node_id");
        } else if constexpr (std::is_same_v<T, SymGraph::HasLabel>) {
          auto n = DALQ_TRY(node(a.var, "label predicate applied to non-node variable {}"));
          // Three outcomes, not two: a null node, as an optional match can produce, answers null
          // rather than false. X'01' and X'00' are the stored forms of true and false.
          return fmt::format("CASE\n    WHEN {0}.node_id IS NULL THEN NULL\n    WHEN {1} THEN X'01'\n    ELSE X'00'\nEND",
                             n, sql_node_has_label(n + ".node_id", a.label));
        } else if constexpr (std::is_same_v<T, SymGraph::Keys>) {
          if (a.kind == ir::GraphVarKind::Edge) {
            auto i = DALQ_TRY(rel(a.var, "keys(edge) applied to unknown variable {}"));
            return sql_edge_keys(fmt::format("e{}.id", i));
          }
          auto n = DALQ_TRY(node(a.var, "keys(node) applied to unknown variable {}"));
          return sql_node_keys(n + ".node_id");
        } else if constexpr (std::is_same_v<T, SymGraph::Properties> || std::is_same_v<T, SymGraph::KeyValueStrings>) {
          constexpr bool props = std::is_same_v<T, SymGraph::Properties>;
          std::string table, alias, where;
          // Both kinds share one query shape, so only the table, its alias and the id condition
          // differ. The alias has to agree with the one used in the condition.
          if (a.kind == ir::GraphVarKind::Edge) {
            auto i = DALQ_TRY(rel(a.var, props ? "properties(edge) applied to unknown variable {}"
                                        : "key/value strings(edge) applied to unknown variable {}"));
            table = "edge_property", alias = "ep", where = fmt::format("ep.edge_id = e{}.id", i);
          } else {
            auto n = DALQ_TRY(node(a.var, props ? "properties(node) applied to unknown variable {}"
                                         : "key/value strings(node) applied to unknown variable {}"));
            table = "node_property", alias = "np", where = fmt::format("np.node_id = {}.node_id", n);
          }
          // json(v_json) nests each value as JSON instead of as a quoted string. The inner ORDER
          // BY feeds the keys to the aggregate by name, not in storage order, and an entity
          // without properties gives an empty object.
          if (props)
            return sql_json_value_blob(fmt::format(
                "(\n    SELECT COALESCE(json_group_object(k, json(v_json)), json_object())\n    FROM (\n        "
                "SELECT\n            kd.name AS k,\n            {0} AS v_json\n        FROM {1} {2}\n        JOIN "
                "key_dict kd ON kd.id = {2}.key_id\n        WHERE {3}\n        ORDER BY kd.name\n    )\n) ",
                sql_value_to_json_text(alias + ".value"), table, alias, where));
          // Each element is one string: the key name, an arrow, then the value as display text,
          // again sorted by key name.
          return sql_json_value_blob(fmt::format(
              "(\n    SELECT COALESCE(json_group_array(kv), json_array())\n    FROM (\n        SELECT\n            "
              "kd.name || '->' ||\n            {0} AS kv\n        FROM {1} {2}\n        JOIN key_dict kd ON kd.id = "
              "{2}.key_id\n        WHERE {3}\n        ORDER BY kd.name\n    )\n) ",
              sql_value_to_display_text(alias + ".value"), table, alias, where));
        } else if constexpr (std::is_same_v<T, SymGraph::PathNodes>) {
          return path_of_name(a.var, s, PathPart::Nodes, "nodes(path): unknown path variable {}");
        } else if constexpr (std::is_same_v<T, SymGraph::PathRels>) {
          return path_of_name(a.var, s, PathPart::Rels, "relationships(path): unknown path variable {}");
        } else {
          // What remains here is the path length, the last alternative of the variant. A new
          // alternative would fall into this branch too unless it gets a case of its own above.
          auto it = s.path_vars.find(a.var);
          if (it == s.path_vars.end())
            return make_err(EngineError::internal(fmt::format("length(path): unknown path variable {}", a.var)));
          auto r = path_length_sql(it->second, s.path_bindings, s.segments);
          if (!r) return make_err(EngineError::internal(std::move(r).error()));
          return std::move(r).value();
        }
      },
      g.v);
#undef REL_TRY
}

namespace {
// JSON text of a list or map built only of constants (nulls, Booleans,
// integers, finite floats, strings): written as one literal, so that deeply
// nested literals do not nest SQL calls. Nothing for anything else.
bool append_constant_json(std::string& out, const E& e) {
  // Appends as it goes, so on false the buffer may hold half a literal such as "[1," and the
  // caller has to throw it away.
  if (const auto* c = e.as<E::Const>()) {
    bool ok = true;
    auto scalar = [&](const PrimV& v) {
      // The cases follow the variant's order: null, Boolean, integer, float, string. Typed lists
      // have higher indexes and do not reach this switch; the default is the string case.
      switch (v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<BoolV>(v).value ? "true" : "false"; break;
        case 2: out += std::to_string(std::get<IntV>(v).value); break;
        case 3: {
          const double d = std::get<FloatV>(v).value;
          // JSON has no spelling for infinity or NaN. One such element makes the whole literal
          // take the general path.
          if (!std::isfinite(d)) ok = false;
          else out += sql_float_literal(d);
          break;
        }
        default: {
          try {
            out += nlohmann::json(std::get<StringV>(v).value).dump();
          } catch (const nlohmann::json::exception&) {
            ok = false;  // not UTF-8: left to the general path
          }
        }
      }
    };
    if (c->value.index() <= 4) {
      scalar(c->value);
      return ok;
    }
    out += '[';
    std::visit(
        [&](const auto& l) {
          // std::visit instantiates this body for the scalar alternatives as well. The requires
          // test drops the loop for those, which have no values member.
          if constexpr (requires { l.values; }) {
            for (size_t i = 0; i < l.values.size(); ++i) {
              using Elem = std::decay_t<decltype(l.values[i])>;
              if (i) out += ',';
              if constexpr (std::is_same_v<Elem, bool>) scalar(BoolV{static_cast<bool>(l.values[i])});
              else if constexpr (std::is_same_v<Elem, int64_t>) scalar(IntV{l.values[i]});
              else if constexpr (std::is_same_v<Elem, double>) scalar(FloatV{l.values[i]});
              else scalar(StringV{l.values[i]});
            }
          }
        },
        c->value);
    out += ']';
    return ok;
  }
  // A list of expressions is constant only if each item is. [1, [2, null]] becomes the text
  // [1,[2,null]], while one variable anywhere inside makes every enclosing level return false.
  if (const auto* l = e.as<E::List>()) {
    out += '[';
    for (size_t i = 0; i < l->items.size(); ++i) {
      if (i) out += ',';
      if (!append_constant_json(out, l->items[i])) return false;
    }
    out += ']';
    return true;
  }
  if (const auto* m = e.as<E::Map>()) {
    out += '{';
    // Entries are written in their given order, and a repeated key is written again rather than
    // merged.
    for (size_t i = 0; i < m->entries.size(); ++i) {
      if (i) out += ',';
      try {
        out += nlohmann::json(m->entries[i].first).dump();
      } catch (const nlohmann::json::exception&) {
        return false;
      }
      out += ':';
      if (!append_constant_json(out, m->entries[i].second)) return false;
    }
    out += '}';
    return true;
  }
  return false;
}

// Used for error texts only. The names are picked by variant index, so they must stay in the order
// of the alternatives, and a new alternative needs an entry here or the index runs past the end.
const char* graph_name(const SymGraph& g) {
  static constexpr const char* kNames[] = {"NodeId",        "EdgeId",    "StartNodeId", "EndNodeId",
                                           "StartNodeProp", "EndNodeProp", "EdgeType",  "Prop",
                                           "Labels",        "HasLabel",  "Keys",        "Properties",
                                           "KeyValueStrings", "PathNodes", "PathRels",  "PathLength"};
  return kNames[g.v.index()];
}

// What the local and outer sites do differently from the read site; nothing
// when the read form applies.

// The read SELECT: variables are the pattern's rows, row fields the binds
// row, graph accessors read the stored graph. The other sites derive from it.
class ReadEmitter : public SqlExprEmitter<ir::SymVar> {
 public:
  // Keeps a reference, so the scope has to outlive the emitter. Nested emitters below therefore
  // hold their changed copy in a local variable.
  explicit ReadEmitter(const ReadExprScope& s) : s_(s) {}

  // Opens the protected virtual to json_element_sql; the call still reaches the override of the
  // actual site.
  SqlResult json_element(const E& e) { return on_json_element(e); }
  // CASE whose THEN and ELSE values another emitter lowers.
  SqlResult case_with_values(const E::Case& c, const std::function<SqlResult(const E&)>& value) {
    return case_sql(c, true, value);
  }

 protected:
  const ReadExprScope& s_;

  SqlResult on_const(const E::Const& c, const E&) override {
    auto r = sql_canonical_property_literal(c.value);
    if (!r) return make_err(EngineError::internal(r.error()));
    return std::move(r->sql);
  }
  SqlResult on_var(const E::Var& v, const E&) override { return var_sql(v.var, s_); }
  // A path of the MATCH is built as its value from the row's columns.
  bool var_sql_is_value(const E::Var& v) const override {
    // Follows the order of var_sql: a projection alias, node or relationship of the same name
    // hides the path, and then the text is not a finished path value.
    if (s_.projection_aliases && s_.projection_aliases->count(v.var)) return false;
    return !s_.node_index(v.var) && !s_.rel_index(v.var) && s_.path_vars.count(v.var);
  }
  SqlResult on_row_field(const E::RowField& f, const E&) override { return binds_column_ref(f.alias, f.field); }
  SqlResult on_graph(const SymGraph& g, const E&) override { return graph_function_sql(g, s_); }
  SqlResult on_runtime_ref(const E& e) override { return runtime_ref(e, s_); }
  // Overridden for statements without a row source, where comprehensions are written in place.
  SqlResult on_comprehension(const E::ListComprehension&, const E&) override {
    return make_err(
        EngineError::internal("scalar_expr_sql_inner: list comprehensions should be routed to the staged pipeline"));
  }
  // List and map literals are built as JSON: constant ones as one literal.
  SqlResult on_list(const E::List&, const E& whole) override {
    return sql_json_value_blob(DALQ_TRY(on_json_element(whole)));
  }
  SqlResult on_map(const E::Map&, const E& whole) override {
    return sql_json_value_blob(DALQ_TRY(on_json_element(whole)));
  }
  SqlResult on_json_element(const E& e) override;
  SqlResult on_case(const E::Case& c, const E&) override {
    return case_sql(c, true, [this](const E& x) { return emit(x); });
  }
  // Reported as an invalid query rather than an internal error, since a user's query can lead
  // here.
  SqlResult on_pattern_count(const E::PatternCount&, const E&) override {
    return make_err(EngineError::invalid_query("pattern expressions are not supported yet in this read"));
  }
  // A reference converts from its reference blob, at every site.
  SqlResult on_conversion_arg(const E& arg) override {
    if (is_runtime_ref(arg)) return runtime_ref(arg, s_);
    return emit(arg);
  }
};

// Gives SQL that can stand as an argument of a JSON builder. It tries the special forms first,
// then falls back to the ordinary value converted to JSON. The order matters: a node variable must
// be caught before the fallback, which would put its bare id into the list.
SqlResult ReadEmitter::on_json_element(const E& e) {
  if (e.is<E::List>() || e.is<E::Map>()) {
    std::string text;
    // A refused attempt leaves text half filled; it goes out of scope unused and the
    // element-by-element form below takes over.
    if (append_constant_json(text, e)) return fmt::format("json({})", quote_sql_string(text));
  }
  // SQLite has no Boolean type, so true and false go through json(), or they would appear as
  // numbers or quoted strings. The other scalars are left to the JSON functions, which write SQL
  // NULL as null and escape text.
  auto scalar_json = [](const PrimV& v) -> std::string {
    switch (v.index()) {
      case 0: return "NULL";
      case 1: return std::get<BoolV>(v).value ? "json('true')" : "json('false')";
      case 2: return std::to_string(std::get<IntV>(v).value);
      case 3: return sql_float_literal(std::get<FloatV>(v).value);
      default: return quote_sql_string(std::get<StringV>(v).value);
    }
  };
  if (const auto* c = e.as<E::Const>()) {
    // Indexes 0 to 4 are the scalars; what follows handles a typed list constant. That is a Const
    // and not an E::List, so the shortcut at the top did not apply to it.
    if (c->value.index() <= 4) return scalar_json(c->value);
    std::vector<std::string> items;
    std::visit(
        [&](const auto& l) {
          if constexpr (requires { l.values; }) {
            for (size_t i = 0; i < l.values.size(); ++i) {
              using Elem = std::decay_t<decltype(l.values[i])>;
              PrimV one;
              if constexpr (std::is_same_v<Elem, bool>) one = BoolV{static_cast<bool>(l.values[i])};
              else if constexpr (std::is_same_v<Elem, int64_t>) one = IntV{l.values[i]};
              else if constexpr (std::is_same_v<Elem, double>) one = FloatV{l.values[i]};
              else one = StringV{l.values[i]};
              items.push_back(scalar_json(one));
            }
          }
        },
        c->value);
    return sql_json_array_call(items);
  }
  // First written as the property's SQL literal, then converted, so that it takes the same road to
  // JSON as a value read from storage.
  if (const auto* pc = e.as<E::PropertyConst>()) {
    auto lit = sql_property_value_literal(pc->value);
    if (!lit) return make_err(EngineError::internal("canonical PropertyValue should encode"));
    return sql_json_of_value(*lit);
  }
  // An empty result means "not a node" and lets the next test run. A plain variable counts only if
  // the pattern binds it, whereas a runtime reference is a node by its type and falls back to a
  // column of its name.
  auto node_id_sql = [&]() -> std::optional<std::string> {
    if (const auto* v = e.as<E::Var>()) {
      if (auto i = s_.node_index(v->var)) return s_.node_alias(*i) + ".node_id";
    } else if (const auto* n = e.as<E::RuntimeNodeRef>()) {
      if (auto i = s_.node_index(n->var)) return s_.node_alias(*i) + ".node_id";
      return quote_sql_ident(n->var);
    }
    return std::nullopt;
  };
  auto rel_id_sql = [&]() -> std::optional<std::string> {
    if (const auto* v = e.as<E::Var>()) {
      // A name that is both a node and a relationship is a node, as in var_sql.
      if (!s_.node_index(v->var))
        if (auto i = s_.rel_index(v->var)) return fmt::format("e{}.id", *i);
    } else if (const auto* r = e.as<E::RuntimeEdgeRef>()) {
      if (auto i = s_.rel_index(r->var)) return fmt::format("e{}.id", *i);
      return quote_sql_ident(r->var);
    }
    return std::nullopt;
  };
  // json() keeps the entity a nested object rather than a string, and the tagged form is the one
  // path_sql uses for its lists. The node test has to run before the relationship test.
  if (auto id = node_id_sql()) return fmt::format("json({})", sql_node_entity_json_tagged(*id));
  if (auto id = rel_id_sql()) return fmt::format("json({})", sql_edge_entity_json_tagged(*id));
  // Reached by lists with at least one item that is not a simple constant, such as [n, 1].
  // Constant sublists inside still take the shortcut through the recursion.
  if (const auto* l = e.as<E::List>()) {
    std::vector<std::string> items;
    for (size_t i = 0; i < l->items.size(); ++i) {
      auto x = DALQ_TRY(on_json_element(l->items[i]));
      items.push_back(std::move(x));
    }
    return sql_json_array_call(items);
  }
  if (const auto* m = e.as<E::Map>()) {
    // A vector of pairs keeps the entries in query order, which a std::map would not.
    std::vector<std::pair<std::string, std::string>> items;
    for (size_t i = 0; i < m->entries.size(); ++i) {
      auto x = DALQ_TRY(on_json_element(m->entries[i].second));
      items.emplace_back(quote_sql_string(m->entries[i].first), std::move(x));
    }
    return sql_json_object_call(items);
  }
  // Everything else, such as arithmetic or a property access, is emitted as a value and then
  // converted.
  auto x = DALQ_TRY(emit(e));
  return sql_json_of_value(x);
}


// One row in isolation (filter CTEs, join conditions): constants, the binds
// row, scalar functions and the operators of any value (comparisons and
// boolean operators answer Cypher booleans); no pattern variable.
class LocalEmitter final : public ReadEmitter {
 public:
  using ReadEmitter::ReadEmitter;

 private:
  // These refusals are internal errors: an expression of this kind should not have been sent to a
  // local filter. Constants, row fields and operators keep the inherited behaviour.
  static SqlResult refused(std::string m) { return make_err(EngineError::internal(std::move(m))); }
  SqlResult on_var(const E::Var& v, const E&) override {
    return refused(fmt::format("expr_sql_local_scalar: scalar Var({}) not supported in local Expr", v.var));
  }
  SqlResult on_graph(const SymGraph& g, const E&) override {
    return refused(fmt::format("expr_sql_local_scalar: Graph({}) not allowed in local Expr", graph_name(g)));
  }
  SqlResult on_runtime_ref(const E&) override { return refused("runtime refs are only supported in the staged hybrid pipeline"); }
  SqlResult on_runtime_nan(const E&) override { return refused("runtime refs are only supported in the staged hybrid pipeline"); }
  SqlResult on_comprehension(const E::ListComprehension&, const E&) override {
    return refused("expr_sql_local_scalar: list comprehensions are not supported in local Expr");
  }
  SqlResult on_pattern_count(const E::PatternCount&, const E&) override {
    return refused("expr_sql_local_scalar: pattern counts require a graph row source");
  }
};

// Over the columns of a projected row (after grouping, ordering, paging):
// names are columns and graph access is gone.
class OuterEmitter final : public ReadEmitter {
 public:
  using ReadEmitter::ReadEmitter;

 private:
  using Base = SqlExprEmitter<ir::SymVar>;
  static SqlResult refused(std::string m) { return make_err(EngineError::internal(std::move(m))); }
  SqlResult on_var(const E::Var& v, const E&) override { return quote_sql_ident(v.var); }
  SqlResult on_row_field(const E::RowField& f, const E&) override {
    // The projected row has to name its column in the same way: field id of alias row is read from
    // the column row__id.
    return quote_sql_ident(fmt::format("{}__{}", f.alias, f.field));
  }
  // Answers NULL where the local and RETURN-only emitters return an error.
  SqlResult on_graph(const SymGraph&, const E&) override { return std::string("NULL"); }
  SqlResult on_runtime_ref(const E&) override { return refused("runtime refs are only supported in the staged hybrid pipeline"); }
  SqlResult on_runtime_nan(const E&) override { return refused("runtime refs are only supported in the staged hybrid pipeline"); }
  SqlResult on_comprehension(const E::ListComprehension&, const E&) override {
    return refused("outer_scalar_expr_sql: list comprehensions should be routed to the staged pipeline");
  }
  SqlResult on_pattern_count(const E::PatternCount&, const E&) override {
    return refused("outer_scalar_expr_sql: pattern counts require a graph row source");
  }
  // Literals: every element through its JSON text.
  SqlResult on_list(const E::List& l, const E& whole) override { return Base::on_list(l, whole); }
  SqlResult on_map(const E::Map& m, const E& whole) override { return Base::on_map(m, whole); }
  // Bypasses the ReadEmitter version, which first looks a name up among the pattern's nodes and
  // relationships; here a name is a column.
  SqlResult on_json_element(const E& item) override { return Base::on_json_element(item); }
};

// A statement without a row source: comprehension variables are the only
// names.
class ReturnOnlyEmitter final : public ReadEmitter {
 public:
  using ReadEmitter::ReadEmitter;

 private:
  // Puts the expression's own text into the message, because the overrides below share this one
  // error.
  static SqlResult unsupported(const E& e) {
    return make_err(EngineError::internal(fmt::format("RETURN-only unsupported scalar expr: {}", ir::to_text(e))));
  }
  // Writes Booleans as X'01' and X'00', and typed lists as JSON value blobs.
  SqlResult on_const(const E::Const& c, const E&) override { return return_only_literal_sql(c.value); }
  // The field "__value" asks for the whole element of the comprehension variable. With x bound by
  // [x IN ...], x is found here; a name that no comprehension binds is an error.
  SqlResult on_var(const E::Var& v, const E& whole) override {
    if (auto x = return_only_var_sql(v.var, "__value", s_.comprehensions)) return std::move(*x);
    return unsupported(whole);
  }
  // A field of a comprehension variable, read from the element at run time because its kind is not
  // known while the SQL is written.
  SqlResult on_row_field(const E::RowField& f, const E& whole) override {
    if (auto x = return_only_var_sql(f.alias, f.field, s_.comprehensions)) return std::move(*x);
    return unsupported(whole);
  }
  SqlResult on_graph(const SymGraph&, const E& whole) override { return unsupported(whole); }
  SqlResult on_runtime_ref(const E& whole) override { return unsupported(whole); }
  SqlResult on_runtime_nan(const E& whole) override { return unsupported(whole); }
  // A pattern that names nothing of a row (the statement has none) counts or
  // tests the graph alone; a comprehension's variable is read as its value.
  SqlResult on_pattern_count(const E::PatternCount& p, const E&) override {
    return pattern_predicate_sql(*p.pattern, pattern_scope(), PatternSqlForm::Count);
  }
  SqlResult on_pattern_comprehension(const E::PatternComprehension& p, const E&) override {
    const PatternSqlScope<ir::SymVar> scope = pattern_scope();
    PatternProjectionScope proj;
    // Expressions that belong to the enclosing statement come back to this emitter, so they see
    // the same comprehension variables.
    proj.outer = [this](const ir::SymExpr& x) { return emit(x); };
    // Entities in the projection carry their tag and stay null when the id is null.
    proj.entity_value = [](ir::GraphVarKind kind, std::string_view id) { return guarded_entity_value(id, kind); };
    proj.key_id = scope.key_id;
    proj.label_id = scope.label_id;
    proj.type_id = scope.type_id;
    return pattern_comprehension_sql(*p.pattern, *p.projection, scope, proj);
  }
  // The returned callbacks hold this emitter's address, so the scope must not be kept beyond the
  // emitter. Both users finish with it within one call.
  PatternSqlScope<ir::SymVar> pattern_scope() const {
    PatternSqlScope<ir::SymVar> scope;
    // No outer row binds a pattern variable, so each one counts as new to the pattern.
    scope.outer_id = [](ir::GraphVarKind, const ir::SymVar&) -> std::optional<std::string> { return std::nullopt; };
    scope.comprehension_value = [this](const std::string& name) {
      return return_only_var_sql(name, "__value", s_.comprehensions);
    };
    scope.outer_value = [this](const std::string& name, const std::string& field) {
      // An empty field asks for the variable's value itself and is mapped to the reserved name for
      // it.
      return return_only_var_sql(name, field.empty() ? "__value" : field, s_.comprehensions);
    };
    // Keys, labels and types are given as subselects on the dictionary, so the statement looks up
    // their ids when it runs.
    scope.key_id = [](std::string_view k) { return dictionary_key_id_subselect(k); };
    scope.label_id = [](std::string_view l) { return dictionary_label_id_subselect(l); };
    scope.type_id = [](std::string_view t) { return dictionary_type_id_subselect(t); };
    return scope;
  }
  // Without the CASE, a null id would still be wrapped in a tagged blob and no longer test as
  // null. The id text is repeated in the result, so it should stay a simple expression.
  static std::string guarded_entity_value(std::string_view id, ir::GraphVarKind kind) {
    const bool node = kind == ir::GraphVarKind::Node;
    return fmt::format("(CASE WHEN {} IS NULL THEN NULL ELSE {} END)", id,
                       sql_tagged_blob(node ? 0x33 : 0x34, node ? sql_node_entity_json(id) : sql_edge_entity_json(id)));
  }
  // The new names are added to a copy, so they vanish when this body is done. They go at the end
  // because return_only_var_sql searches backwards, which lets an inner name hide an outer one.
  SqlResult on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) override {
    ReadExprScope inner = s_;
    for (const auto& [name, alias] : names) inner.comprehensions.push_back(ComprehensionScope{name, alias});
    ReturnOnlyEmitter sub(inner);
    return sub.emit(body);
  }
  SqlResult on_comprehension(const E::ListComprehension& c, const E&) override {
    // The source is emitted in the enclosing scope, before the iterator exists: in [x IN x | x +
    // 1] the second x is an outer x.
    auto src = DALQ_TRY(emit(*c.source));
    ReadExprScope inner = s_;
    // The alias counts the open scopes: the outermost comprehension reads __lc0 and one nested in
    // its body __lc1. Unequal aliases let the inner SQL still refer to the outer element.
    const std::string alias = fmt::format("__lc{}", s_.comprehensions.size());
    inner.comprehensions.push_back(ComprehensionScope{c.iterator_alias, alias});
    ReturnOnlyEmitter sub(inner);
    // Without a transform, the result is the element itself, as in [x IN list WHERE x > 1].
    std::string elem = sql_json_each_element_value(alias);
    if (c.transform) elem = DALQ_TRY(sub.emit(**c.transform));
    if (!c.condition) return sql_list_comprehension(src, alias, elem, std::nullopt);
    // The condition sees the iterator but not the transformed value, since both are emitted with
    // the same inner scope.
    return sql_list_comprehension(src, alias, elem, DALQ_TRY(sub.emit(**c.condition)));
  }
};

// f(emitter) with the emitter of the scope's site.
template <class F>
SqlResult with_site_emitter(const ReadExprScope& s, F&& f) {
  // The emitter lives only while f runs, so f must return finished text and not keep a reference.
  // The Read case leaves the switch and uses the code after it.
  switch (s.site) {
    case ExprSite::Local: {
      LocalEmitter em(s);
      return f(em);
    }
    case ExprSite::Outer: {
      OuterEmitter em(s);
      return f(em);
    }
    case ExprSite::ReturnOnly: {
      ReturnOnlyEmitter em(s);
      return f(em);
    }
    case ExprSite::Read: break;
  }
  ReadEmitter em(s);
  return f(em);
}

// Like scalar_expr_sql_inner, but the result is meant as an element of a JSON builder and not as a
// value on its own.
SqlResult json_element_sql(const E& e, const ReadExprScope& s) {
  return with_site_emitter(s, [&](ReadEmitter& em) { return em.json_element(e); });
}

}  // namespace

// The site in the scope picks the rules, so the same expression can give different SQL or an
// error: a plain variable is a pattern column when reading, a quoted column in an outer SELECT and
// refused in a local filter.
SqlResult scalar_expr_sql_inner(const E& e, const ReadExprScope& s) {
  return with_site_emitter(s, [&](ReadEmitter& em) { return em.emit(e); });
}

// Derived from the output name alone, so the code that joins the property and agg_call_sql, which
// reads its value, arrive at the same table alias without passing it along.
std::string agg_alias(std::string_view output_alias) { return hashed_alias("agg_", output_alias); }

namespace {

std::string guarded_entity(std::string_view id, bool node) {
  const std::string json = node ? sql_node_entity_json(id) : sql_edge_entity_json(id);
  return fmt::format("(CASE WHEN {} IS NULL THEN NULL ELSE {} END)", id,
                     sql_tagged_blob(node ? 0x33 : 0x34, json));
}

}  // namespace

// The argument of an aggregate depends on its kind. collect needs the whole entity, while the
// others take the bare id, which is enough to count or compare entities. IfNull and CASE are
// walked here, because an entity may sit in one of their branches.
SqlResult agg_expr_arg_sql(const E& e, ir::AggKind kind, const ReadExprScope& s) {
  const bool collect = kind == ir::AggKind::Collect;
  if (const auto* n = e.as<E::RuntimeNodeRef>()) {
    auto i = s.node_index(n->var);
    const std::string id = i ? s.node_alias(*i) + ".node_id" : quote_sql_ident(n->var);
    if (!collect) return id;
    // Keeps a missing node null. Without the test, the aggregate would receive a tagged blob in
    // its place.
    return fmt::format("CASE WHEN ({}) IS NULL THEN NULL ELSE {} END", id,
                       sql_tagged_blob(0x33, sql_node_entity_json(id)));
  }
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) {
    auto i = s.rel_index(r->var);
    const std::string id = i ? fmt::format("e{}.id", *i) : quote_sql_ident(r->var);
    if (!collect) return id;
    return fmt::format("CASE WHEN ({}) IS NULL THEN NULL ELSE {} END", id,
                       sql_tagged_blob(0x34, sql_edge_entity_json(id)));
  }
  ReadExprScope plain = s;
  // An argument reads the input row, not the output. In sum(x) AS x the inner x must not resolve
  // to the projection being defined.
  plain.projection_aliases = nullptr;
  if (const auto* f = e.as<E::IfNull>()) {
    // Each side is lowered as an argument in its own right, so collect over a fallback between two
    // nodes gets full entities from either one.
    auto a = DALQ_TRY(agg_expr_arg_sql(*f->lhs, kind, s));
    auto b = DALQ_TRY(agg_expr_arg_sql(*f->rhs, kind, s));
    return fmt::format("COALESCE({}, {})", a, b);
  }
  // Conditions are ordinary expressions and go through the site's emitter. Only the THEN and ELSE
  // values come back here, to be written as entities or ids.
  if (const auto* c = e.as<E::Case>())
    return with_site_emitter(plain, [&](ReadEmitter& em) {
      return em.case_with_values(*c, [&](const E& v) { return agg_expr_arg_sql(v, kind, s); });
    });
  return scalar_expr_sql_inner(e, plain);
}

SqlResult agg_call_sql(const ir::AggItem& item, const ReadExprScope& s) {
  using A = ir::AggArg;
  // Handled first, since a star is neither an expression nor something DISTINCT could apply to.
  if (item.kind == ir::AggKind::Count && std::holds_alternative<A::Star>(item.arg.v)) return std::string("COUNT(*)");
  const bool collect = item.kind == ir::AggKind::Collect;
  auto node_alias_of = [&](ir::Slot v) { return s.node_alias(v); };
  auto arg = std::visit(
      [&](const auto& a) -> SqlResult {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Star>) {
          return std::string("*");
        } else if constexpr (std::is_same_v<T, A::NodeId>) {
          std::string id = node_alias_of(a.var) + ".node_id";
          // A node id may be available under another column in the grouped statement; that column
          // then replaces the usual alias.
          if (s.node_id_cols)
            if (auto it = s.node_id_cols->find(a.var); it != s.node_id_cols->end()) id = it->second;
          return collect ? guarded_entity(id, true) : id;
        } else if constexpr (std::is_same_v<T, A::EdgeId>) {
          // The slot is used directly as the number in the alias, with no lookup by name.
          const std::string id = fmt::format("e{}.id", a.var);
          return collect ? guarded_entity(id, false) : id;
        } else if constexpr (std::is_same_v<T, A::Path>) {
          return path_sql(a.var, s, PathPart::Value);
        } else if constexpr (std::is_same_v<T, A::PathNodes>) {
          return path_sql(a.var, s, PathPart::Nodes);
        } else if constexpr (std::is_same_v<T, A::PathRels>) {
          return path_sql(a.var, s, PathPart::Rels);
        } else if constexpr (std::is_same_v<T, A::PathLength>) {
          auto r = path_length_sql(a.var, s.path_bindings, s.segments);
          if (!r) return make_err(EngineError::internal(std::move(r).error()));
          return std::move(r).value();
        } else if constexpr (std::is_same_v<T, A::EdgeType>) {
          return fmt::format("e{}t.type", a.var);
        } else if constexpr (std::is_same_v<T, A::NodeProp> || std::is_same_v<T, A::EdgeProp>) {
          // The property is expected in a joined table whose alias comes from this item's output
          // name, so two aggregates need different output names to read different properties.
          return agg_alias(item.alias) + ".value";
        } else {
          return agg_expr_arg_sql(a.expr, item.kind, s);
        }
      },
      item.arg.v);
  if (!arg) return make_err(std::move(arg).error());
  // min and max go through the registered aggregates: SQLite's MIN and MAX
  // order mixed kinds and stored blobs differently from the query language.
  static constexpr const char* kFns[] = {"COUNT",      "SUM",
                                         "AVG",        "dalq_cypher_min",
                                         "dalq_cypher_max", "dalq_cypher_collect",
                                         "dalq_cypher_percentile_disc", "dalq_cypher_percentile_cont"};
  // The table is indexed by the enum's value. Its names must stay in the order of ir::AggKind, and
  // a new kind needs an entry, or this reads the wrong function or past the end.
  const char* fn = kFns[static_cast<size_t>(item.kind)];
  if (item.kind == ir::AggKind::PercentileDisc || item.kind == ir::AggKind::PercentileCont) {
    // Percentiles take two arguments, and SQLite accepts DISTINCT only in aggregates with exactly
    // one.
    if (item.distinct) return make_err(EngineError::internal("DISTINCT percentile aggregates should be rejected during lowering"));
    if (!item.percentile) return make_err(EngineError::internal("percentile aggregate without a percentile argument"));
    ReadExprScope plain = s;
    // The percentile is read from the input row like the argument itself, so output aliases are
    // dropped here too.
    plain.projection_aliases = nullptr;
    auto p = DALQ_TRY(scalar_expr_sql_inner(*item.percentile, plain));
    return fmt::format("{}({}, {})", fn, *arg, p);
  }
  // As every other road writes them: sums and averages take only the
  // numbers (SQLite's own would read a text or a stored list as a number),
  // and the sum of no values is 0, not null.
  if (auto plain = sql_plain_aggregate(item.kind, item.distinct, *arg, key_may_hold_list_or_map(item.arg)))
    return std::move(*plain);
  // What the helper declined uses the name from the table: a distinct collect becomes
  // dalq_cypher_collect(DISTINCT x).
  return fmt::format("{}({}{})", fn, item.distinct ? "DISTINCT " : "", *arg);
}

// These three give other code access to path_sql, whose PathPart stays private to this translation
// unit.
SqlResult path_value_sql(ir::Slot path_var, const ReadExprScope& s) { return path_sql(path_var, s, PathPart::Value); }
SqlResult path_nodes_sql(ir::Slot path_var, const ReadExprScope& s) { return path_sql(path_var, s, PathPart::Nodes); }
SqlResult path_rels_sql(ir::Slot path_var, const ReadExprScope& s) { return path_sql(path_var, s, PathPart::Rels); }

}  // namespace dalq

namespace dalq {

namespace {
// Both scopes are built once, on first use, and then shared by reference; they are const, so no
// call can alter them for another. A site other than Local gets the outer scope.
const ReadExprScope& site_scope(ExprSite site) {
  // Present only so that node_aliases is not null. As the first static constructed here, it is
  // destroyed after the scopes that point to it.
  static TableAliasAllocator unused_aliases;
  static const ReadExprScope local = [] {
    ReadExprScope s;
    s.site = ExprSite::Local;
    s.node_aliases = &unused_aliases;
    return s;
  }();
  static const ReadExprScope outer = [] {
    ReadExprScope s;
    s.site = ExprSite::Outer;
    s.node_aliases = &unused_aliases;
    return s;
  }();
  return site == ExprSite::Local ? local : outer;
}
}  // namespace

// For an expression over one row of binds, where no pattern variable can be read.
SqlResult expr_sql_local_scalar(const E& e) { return scalar_expr_sql_inner(e, site_scope(ExprSite::Local)); }

// For expressions over an already projected row, where a variable is a column name.
SqlResult outer_scalar_expr_sql(const E& e) { return scalar_expr_sql_inner(e, site_scope(ExprSite::Outer)); }

// Lowers the right side of a local comparison. The flag beside the SQL is true only for a literal
// null, which lets the caller tell it from other operands; an expression that merely evaluates to
// null reports false.
Result<LocalRhs, EngineError> local_rhs_sql(const ir::SymOperand& o) {
  using O = ir::SymOperand;
  if (std::holds_alternative<O::Prop>(o.v))
    return make_err(EngineError::internal("RHS property access not supported in local filters yet"));
  if (const auto* rf = std::get_if<O::RowField>(&o.v)) return LocalRhs{binds_column_ref(rf->alias, rf->field), false};
  if (std::holds_alternative<O::Label>(o.v))
    return make_err(EngineError::internal("RHS label test not supported in local filters (not a scalar RHS)"));
  if (const auto* c = std::get_if<O::Const>(&o.v)) {
    switch (c->value.index()) {
      case 0: return LocalRhs{"NULL", true};
      case 1: return LocalRhs{std::get<BoolV>(c->value).value ? "true" : "false", false};
      case 2: return LocalRhs{std::to_string(std::get<IntV>(c->value).value), false};
      case 3: return LocalRhs{sql_float_literal(std::get<FloatV>(c->value).value), false};
      case 4: return LocalRhs{quote_sql_string(std::get<StringV>(c->value).value), false};
      // Lists have no scalar form here; for IN they go through local_in_list_sql.
      default: return make_err(EngineError::internal("scalar RHS expected for local comparison"));
    }
  }
  // Bound columns are read through the alias b, so the statement around the filter has to give its
  // row of binds that name.
  if (const auto* b = std::get_if<O::BindCol>(&o.v)) return LocalRhs{"b." + quote_sql_ident(b->name), false};
  // The last kind of operand. std::get throws if it is another one, so a new alternative needs its
  // own test above.
  const auto& x = std::get<O::Expr>(o.v);
  auto r = expr_sql_local_scalar(*x.expr);
  if (!r) return make_err(std::move(r).error());
  return LocalRhs{std::move(r).value(), false};
}

// Writes a typed list as the right side of IN: integers 1 and 2 give (1, 2). An empty list gives
// (), which SQLite accepts and which matches nothing. Scalars, null included, are refused.
SqlResult local_in_list_sql(const PrimV& list) {
  std::string items;
  auto add = [&](const std::string& x) {
    if (!items.empty()) items += ", ";
    items += x;
  };
  switch (list.index()) {
    case 5:
      // Booleans are compared as blobs, so the list uses the same two values that label tests and
      // Boolean literals produce.
      for (bool b : std::get<BoolListV>(list).values) add(b ? "X'01'" : "X'00'");
      break;
    case 6:
      for (int64_t i : std::get<IntListV>(list).values) add(std::to_string(i));
      break;
    case 7:
      for (double d : std::get<FloatListV>(list).values) add(sql_float_literal(d));
      break;
    case 8:
      for (const auto& t : std::get<StringListV>(list).values) add(quote_sql_string(t));
      break;
    default: return make_err(EngineError::internal("IN list must be homogeneous string/number for local filters"));
  }
  return fmt::format("({})", items);
}

}  // namespace dalq

namespace dalq {

// Scalars have a direct SQL form. A typed list is built as JSON and wrapped as a value blob, so
// that it reads back as a list.
std::string return_only_literal_sql(const PrimV& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::get<BoolV>(v).value ? "X'01'" : "X'00'";
    case 2: return std::to_string(std::get<IntV>(v).value);
    case 3: return sql_float_literal(std::get<FloatV>(v).value);
    case 4: return quote_sql_string(std::get<StringV>(v).value);
    default: break;
  }
  // A literal names no node, but the scope still needs an allocator to point to.
  static TableAliasAllocator unused;
  ReadExprScope scope;
  scope.site = ExprSite::ReturnOnly;
  scope.node_aliases = &unused;
  // List constants have a JSON form only (no failure is possible for them).
  auto j = json_element_sql(E{E::Const{v}}, scope);
  return sql_json_value_blob(j ? *j : std::string("json_array()"));
}

// Finds the innermost comprehension variable of that name. An empty result is not an error here:
// the caller decides whether the name may come from elsewhere or is unsupported.
std::optional<std::string> return_only_var_sql(std::string_view name, std::string_view key,
                                               const std::vector<ComprehensionScope>& scopes) {
  // Runs from the innermost scope outwards, so in [x IN a | [x IN b | x]] the last x reads from b.
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    if (it->var != name) continue;
    std::string value = sql_json_each_element_value(it->alias);
    // Both reserved keys mean the element itself; any other key is a property looked up in it.
    if (key == "__self" || key == "__value") return value;
    return sql_dynamic_property_access(value, quote_sql_string(key));
  }
  return std::nullopt;
}

// The entry for a RETURN without a row source. The comprehension variables already open are passed
// in, innermost last, and the list is empty at the top level.
Result<std::string, EngineError> return_only_scalar_expr_sql(const E& e, const std::vector<ComprehensionScope>& scopes) {
  static TableAliasAllocator unused;
  ReadExprScope scope;
  scope.site = ExprSite::ReturnOnly;
  scope.node_aliases = &unused;
  scope.comprehensions = scopes;
  return scalar_expr_sql_inner(e, scope);
}

}  // namespace dalq
