/*
 * Lowers the patterns of a CREATE clause into one write operation holding nodes and relationships.
 * The clause is walked left to right, and a state object shared by all its patterns tracks which
 * names were bound before, which are already created and which are still to come. Each property
 * map is split into constants and expressions evaluated later. A new node becomes readable in the
 * tables only after its own properties are classified, so the order of these steps decides what a
 * property value may refer to.
 */
#include "core/engine/lower/create_lowering.h"

#include <variant>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/dynamic_expr.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/resolution.h"
#include "ql/analyzer/expr_children.h"

namespace dalq::lower {

namespace {

using RE = ir::ResExpr;

// A template because literal and dynamic property lists hold different value types; only the key
// is compared.
template <class Props>
bool has_key(const Props& props, const std::string& key) {
  for (const auto& kv : props)
    if (kv.first == key) return true;
  return false;
}

// A constant folded from a temporal call has no variables: resolution
// against empty maps only changes its type.
Result<RE, EngineError> constant_to_resolved(const ir::SymExpr& e) { return resolve_any_expr(e, SlotMaps{}); }

// The first of `names` the expression reads as a variable, if any.
std::optional<std::string> first_variable_read(const AnalyzedExpr& e, const std::set<std::string>& names) {
  // The search is depth first, and once a name is found the remaining siblings are no longer
  // searched.
  if (const auto* v = std::get_if<VarE>(&e.v); v && names.count(v->name)) return v->name;
  std::optional<std::string> found;
  for_each_child_expr(e, [&](const AnalyzedExpr& c) {
    if (!found) found = first_variable_read(c, names);
  });
  return found;
}

}  // namespace

// Tries the cheapest form first: a plain value, a foldable constant, a temporal call, and last a
// dynamic expression. With {a: 1, b: null, c: n.x}, a lands in literal_props, b disappears and c
// goes on to the dynamic lowering. The first failure ends the whole classification.
Result<CreateProperties, EngineError> classify_create_properties(const PropertyMap& entries, const CreateTables& tables,
                                                                 const std::set<std::string>& made_later) {
  CreateProperties out;
  for (const auto& entry : entries) {
    const AnalyzedExpr& value = *entry.value;
    // Runs before the split, so a refused value is reported whether or not it is constant.
    DALQ_TRY(check_storable_property(entry.key, value, tables.row_aliases, tables.nodes, tables.rels));
    if (const auto* v = std::get_if<ValueE>(&value.v)) {
      if (!ir::prim_is_null(v->value)) out.literal_props.emplace_back(entry.key, v->value);
      continue;  // a null value creates no property
    }
    if (auto c = ir::fold_constant_expr(value)) {
      if (!ir::prim_is_null(*c)) out.literal_props.emplace_back(entry.key, std::move(*c));
      continue;
    }
    if (auto folded = DALQ_TRY(fold_temporal_call(value))) {
      out.expr_props.emplace_back(entry.key, DALQ_TRY(constant_to_resolved(*folded)));
      continue;
    }
    auto e = lower_dynamic_expr(value, tables.row_aliases, tables.nodes, tables.rels, tables.paths);
    if (!e.ok()) {
      // A value reads the nodes made before its element in the same CREATE;
      // its own element, the elements after it and the clause's
      // relationships (made once their end nodes exist) are not made yet.
      if (auto name = first_variable_read(value, made_later))
        return make_err(invalid("CREATE cannot read '" + *name +
                                "' before it is created: a property value reads only the nodes created earlier in "
                                "the same CREATE"));
      return make_err(std::move(e).error());
    }
    out.expr_props.emplace_back(entry.key, std::move(e).value());
  }
  return out;
}

// Gives one of three references: Existing for a node bound before the clause, Named for a variable
// the clause creates, Anonymous for a node without a variable. Only the last two have an entry in
// state.nodes.
Result<CreateNodeRef, EngineError> lower_create_node(const std::optional<std::string>& var,
                                                     const std::vector<std::string>& labels,
                                                     const std::optional<PropertyMap>& props, CreateClauseState& state,
                                                     CreateTables& tables, const ir::NameSlotMap& block_node_slots) {
  // A variable this clause already creates is merged below, even though
  // its first mention made it visible to expressions.
  const bool seen_in_clause = var && state.index_of.count(*var);
  if (var && !seen_in_clause && (state.bound_before.count(*var) || tables.nodes.count(*var))) {
    // CREATE makes nothing for a bound node: labels or properties written on
    // it would be dropped without a word.
    if (!labels.empty() || (props && !props->empty()))
      return make_err(create_on_bound_node(*var));
    state.existing.insert(*var);
    return CreateNodeRef{CreateNodeRef::Existing{*var}};
  }
  CreateProperties cp;
  // Must come before the name leaves made_later and enters tables.nodes below; otherwise the first
  // mention of a node could read the node itself in its own properties.
  if (props) cp = DALQ_TRY(classify_create_properties(*props, tables, state.made_later));

  if (seen_in_clause) {
    // This reference points into the vector, so nothing may be appended to state.nodes while it is
    // in use.
    CreateNode& node = state.nodes[state.index_of.at(*var)];
    for (const auto& l : labels)
      if (std::find(node.labels.begin(), node.labels.end(), l) == node.labels.end()) node.labels.push_back(l);
    // Repeating a literal is accepted only with an equal value: (a {x: 1}) followed by (a {x: 1})
    // keeps one x, while (a {x: 2}) is an error.
    for (auto& [key, value] : cp.literal_props) {
      if (has_key(node.expr_props, key))
        return make_err(invalid("CREATE repeats property '" + key + "' as both literal and dynamic on the same node"));
      bool same = false, present = false;
      for (const auto& kv : node.literal_props)
        if (kv.first == key) {
          present = true;
          same = kv.second == value;
        }
      if (present && !same) return make_err(invalid("CREATE repeats property '" + key + "' with conflicting literal values"));
      if (!present) node.literal_props.emplace_back(key, std::move(value));
    }
    // Two dynamic values for one key are refused even when written identically, since only keys
    // are compared and the expressions are not.
    for (auto& [key, value] : cp.expr_props) {
      if (has_key(node.literal_props, key))
        return make_err(invalid("CREATE repeats property '" + key + "' as both literal and dynamic on the same node"));
      if (has_key(node.expr_props, key))
        return make_err(invalid("CREATE repeats dynamic property '" + key + "' on the same node"));
      node.expr_props.emplace_back(key, std::move(value));
    }
    return CreateNodeRef{CreateNodeRef::Named{*var}};
  }

  // Repeated labels collapse and first-seen order is kept: A, B, A gives A, B.
  std::vector<std::string> unique_labels;
  for (const auto& l : labels)
    if (std::find(unique_labels.begin(), unique_labels.end(), l) == unique_labels.end()) unique_labels.push_back(l);
  if (var) {
    state.made_later.erase(*var);
    // The size is read before the push, so it is the index the new node is about to get; later
    // mentions find the node through it.
    state.index_of[*var] = state.nodes.size();
    state.nodes.push_back(CreateNode{CreateNodeRef::Named{*var}, std::move(unique_labels), std::move(cp.literal_props),
                                     std::move(cp.expr_props), *var});
    // From here on, later elements can read the node. A name without a slot in the block is not
    // added to the tables.
    if (auto it = block_node_slots.find(*var); it != block_node_slots.end()) tables.nodes[*var] = it->second;
    return CreateNodeRef{CreateNodeRef::Named{*var}};
  }
  // The counter keeps unnamed nodes apart; they never enter index_of, so no later mention can
  // merge into them.
  CreateNodeRef ref{CreateNodeRef::Anonymous{state.anonymous_counter++}};
  state.nodes.push_back(CreateNode{ref, std::move(unique_labels), std::move(cp.literal_props), std::move(cp.expr_props),
                                   std::nullopt});
  return ref;
}

EngineError create_on_bound_node(const std::string& var) {
  return invalid("CREATE cannot add labels or properties to '" + var +
                 "', which is already bound; use SET to change it");
}

// Variables on relationships are ignored; the result is empty when no node in the patterns is
// named.
std::optional<std::string> first_named_create_node(const std::vector<PathPattern>& patterns) {
  for (const auto& p : patterns)
    for (const auto& el : p.elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->var) return *n->var;
  return std::nullopt;
}

// Walks each pattern as node, relationship, node, with prev carrying the left end of the next
// relationship. State lives for the whole clause, so a node named in one pattern can be reused in
// another. On error existing_refs is left untouched, but tables.nodes may already have gained
// names.
Result<LoweredCreate, EngineError> lower_create_clause(const std::vector<PathPattern>& patterns,
                                                       const std::set<std::string>& bound_nodes, CreateTables& tables,
                                                       const ir::NameSlotMap& block_node_slots,
                                                       std::set<std::string>& existing_refs) {
  CreateClauseState state;
  state.bound_before = bound_nodes;
  for (const auto& p : patterns)
    for (const auto& el : p.elements)
      std::visit(
          [&](const auto& x) {
            // Collects node and relationship names alike before any lowering. Node names are
            // erased as their nodes are lowered; relationship names stay to the end, so they count
            // as not yet made throughout the clause.
            if (x.var && !bound_nodes.count(*x.var) && !tables.nodes.count(*x.var) && !tables.rels.count(*x.var))
              state.made_later.insert(*x.var);
          },
          el);
  std::vector<CreateRelationship> rels;
  for (const auto& p : patterns) {
    const auto& els = p.elements;
    // Has to precede the look at els[0], which does not exist in an empty pattern.
    if (els.empty()) return make_err(invalid("CREATE pattern is empty"));
    if (!std::holds_alternative<NodePattern>(els[0])) return make_err(invalid("CREATE pattern must start with a node pattern"));
    const auto& first = std::get<NodePattern>(els[0]);
    CreateNodeRef prev = DALQ_TRY(lower_create_node(first.var, first.labels, first.properties, state, tables, block_node_slots));
    // Relationships sit at odd positions and their right-hand nodes at the next even one, hence
    // the step of two; the bounds test below also rejects a pattern that ends in a relationship.
    for (std::size_t i = 1; i < els.size(); i += 2) {
      const auto* r = std::get_if<RelationPattern>(&els[i]);
      if (!r || i + 1 >= els.size() || !std::holds_alternative<NodePattern>(els[i + 1]))
        return make_err(invalid("CREATE pattern must alternate Node and Relationship"));
      if (r->range) return make_err(invalid("CREATE does not support variable-length relationships"));
      if (r->type_.empty()) return make_err(invalid("CREATE relationship type is missing"));
      if (r->type_.size() > 1)
        return make_err(invalid("CREATE needs exactly one relationship type, not a choice of several"));
      if (r->direction == Direction::AnyD)
        return make_err(invalid("CREATE only supports directed relationships (-> or <-)"));
      CreateProperties cp;
      // Classified before the right-hand node is lowered, so in (a)-[:R {w: b.x}]->(b) with a new
      // b, the value cannot read b yet.
      if (r->properties) cp = DALQ_TRY(classify_create_properties(*r->properties, tables, state.made_later));
      const auto& next_el = std::get<NodePattern>(els[i + 1]);
      CreateNodeRef next =
          DALQ_TRY(lower_create_node(next_el.var, next_el.labels, next_el.properties, state, tables, block_node_slots));
      CreateRelationship rel{r->type_.front(), std::move(cp.literal_props), std::move(cp.expr_props), r->var, prev, next};
      // Only the stored ends are swapped: (a)<-[:R]-(b) starts at b and ends at a, while prev
      // still moves on to b, the next node in written order.
      if (r->direction == Direction::LeftD) std::swap(rel.start, rel.end);
      rels.push_back(std::move(rel));
      prev = std::move(next);
    }
  }

  existing_refs.insert(state.existing.begin(), state.existing.end());
  LoweredCreate out;
  // The names must be gathered before the vectors are moved into the operation below.
  for (const auto& n : state.nodes)
    if (n.var) out.created_nodes.push_back(*n.var);
  for (const auto& r : rels)
    if (r.var) out.created_rels.push_back(*r.var);
  // A clause that mentions only bound nodes, such as CREATE (a) with a already matched, creates
  // nothing and leaves op unset.
  if (!state.nodes.empty() || !rels.empty()) out.op = WriteOp::Create{std::move(state.nodes), std::move(rels)};
  return out;
}

}  // namespace dalq::lower
