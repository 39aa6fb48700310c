/*
 * Works out which columns a block's binds schema gets and what a filter or plan says about ids and
 * row fields. Columns go in by layers: row aliases and optional variables first, then the seed
 * columns whose names are still free, less a set of unread names such as unread_seed_values
 * builds. The filter helpers descend through And nodes only, so what they gather holds for every
 * row the filter accepts. The row_field_refs functions add to one alias-to-fields map that the
 * caller passes along from call to call.
 */
#include "core/backends/default/staged/stage3/schema.h"

#include <algorithm>

#include "core/engine/ir/expr_children.h"
#include "core/backends/default/staged/plan_names.h"
#include "core/backends/default/staged/user_names.h"

namespace dalq::staged {

// For a row alias "r" with the fields "name" and "value" this adds r__value and the column of
// "name"; the field "value" is skipped because r__value already holds it. Row aliases must be
// registered before the optional variables, since the latter leave alone any name that already has
// a kind.
void stage3_alias_columns(BindsSchema& schema, const std::vector<std::string>& row_aliases,
                          const std::vector<OptionalVarNames>& optionals, const FieldLists& row_field_lists,
                          const FieldLists& other_field_lists) {
  for (const auto& alias : row_aliases) {
    if (alias.empty()) continue;
    schema.alias_kinds[alias] = kAliasRow;
    schema.add(alias + "__value", SqlType::Blob, 1);
    for (const auto& [a, fields] : row_field_lists) {
      if (a != alias) continue;
      for (const auto& f : fields)
        if (!f.empty() && f != "value") schema.add(row_field_column(alias, f), SqlType::Blob, 1);
    }
  }
  // These lists may name aliases that are not row aliases, so the field "id" is left out here too,
  // while a row alias above may have a field of that name.
  for (const auto& [alias, fields] : other_field_lists) {
    if (alias.starts_with("__")) continue;
    for (const auto& f : fields)
      if (!f.empty() && f != "id" && f != "value" && f != "__value") schema.add(row_field_column(alias, f), SqlType::Blob, 1);
  }
  // Starting from the kinds already in the schema keeps a variable known earlier from being
  // registered again under another kind. A name that occurs in two optional parts likewise gets
  // one id column, and one listed as both node and relationship stays a node, as nodes are visited
  // first.
  std::set<std::string> known;
  for (const auto& [name, kind] : schema.alias_kinds) known.insert(name);
  for (const auto& part : optionals) {
    auto visit = [&](const std::vector<std::string>& names, std::uint8_t kind) {
      for (const auto& n : names) {
        if (!alias_has_id_column(n) || known.count(n)) continue;
        known.insert(n);
        schema.alias_kinds[n] = kind;
        schema.add(n + "__id", SqlType::Integer, 1);
      }
    };
    visit(part.nodes, kAliasNode);
    visit(part.rels, kAliasRelationship);
  }
}

// A name the schema already has keeps its present type, so the block's own columns must be added
// before this runs. The seed's row number "__rn" is not carried over as a value.
void stage3_seed_columns(BindsSchema& schema, const BlockSeed* seed, const std::set<std::string>& unread) {
  if (!seed || !seed->seed_table) return;
  for (const auto& name : seed->seed_columns) {
    if (name.empty() || name == "__rn" || schema.has(name) || unread.count(name)) continue;
    // The suffix gives only a default, which a type recorded by the seed overrides: "n__id"
    // becomes Integer, "n__value" Blob. The length test comes first because size() - 4 would wrap
    // around on a shorter name.
    SqlType type = name.size() >= 4 && name.compare(name.size() - 4, 4, "__id") == 0 ? SqlType::Integer
                                                                                      : SqlType::Blob;
    if (auto it = seed->seed_column_types.find(name); it != seed->seed_column_types.end()) type = it->second;
    // Without a recorded entry the column gets the same 1 that the alias columns are added with.
    std::uint8_t nulls = 1;
    if (auto it = seed->seed_column_nulls.find(name); it != seed->seed_column_nulls.end()) nulls = it->second;
    schema.add(name, type, nulls);
  }
}

// Returns the seed columns that can be left out because nothing reads them after the fill. Every
// doubtful case keeps the column: a needless column only costs space, while a dropped one that is
// still read would be missing.
std::set<std::string> unread_seed_values(const BlockPlan& plan, const BlockSeed& seed,
                                         const std::set<std::string>& filled_unwinds) {
  std::set<std::string> out;
  if (!seed.seed_table || seed.rows_read_whole) return out;
  const NamesRead reads = names_read_after_fill(plan, filled_unwinds);
  // With opaque reads the list of names cannot prove that a column is unread, so nothing is
  // dropped.
  if (reads.opaque) return out;
  const auto among = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // A name that stands for a node, relationship or path, in the main pattern or in an optional
  // part, is more than a plain value and must stay.
  const auto entity = [&](const std::string& n) {
    if (among(plan.node_names, n) || among(plan.rel_names, n) || plan.path_names.count(n)) return true;
    for (const auto& part : plan.optionals)
      if (among(part.node_names, n) || among(part.rel_names, n)) return true;
    for (const auto& a : plan.entity_aliases)
      if (a.name == n) return true;
    return false;
  };
  // Only a plain value: its one column holds all of it ("{0}__..." columns
  // and the pipeline's own are never dropped).
  for (const auto& c : seed.seed_columns) {
    if (c.empty() || c.find("__") != std::string::npos || !among(plan.value_names, c)) continue;
    // One name can play several roles, so being in value_names is not enough; a single match here
    // keeps the column.
    if (entity(c) || plan.row_sources.count(c) || among(plan.row_aliases, c) || plan.value_columns.count(c) ||
        seed.seed_row_aliases.count(c) || reads.names.count(c))
      continue;
    out.insert(c);
  }
  return out;
}

bool alias_has_id_column(const std::string& name) {
  if (name.empty()) return false;
  if (!name.starts_with("__")) return true;
  // MERGE names its anonymous elements: they are found or created, so their
  // ids live in the binds table like any variable's. So do the anonymous
  // elements of a named OPTIONAL MATCH path ("__optp"), which fill its path,
  // and those named for a property map value that the WHERE compares
  // ("__inline_"), and those of a named CREATE path ("__createp").
  return name.starts_with("__anon_n") || name.starts_with("__anon_r") || name.starts_with("__merge_") ||
         name.starts_with("__optp") || name.starts_with("__inline_") || name.starts_with("__createp");
}

// Flattens nested Ands into copies of their predicates, in order. Any other kind of filter is
// dropped silently, so the result can be weaker than the filter and must not replace it; use
// collect_conjunct_predicates when completeness matters.
std::vector<ir::ResFilter> filter_conjuncts(const ir::ResFilter& f) {
  std::vector<ir::ResFilter> out;
  if (f.is<ir::ResFilter::Pred>()) {
    out.push_back(f);
  } else if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& item : a->items) {
      auto sub = filter_conjuncts(item);
      for (auto& s : sub) out.push_back(std::move(s));
    }
  }
  return out;
}

// Returns true only if the filter consists of nothing but Ands and predicates. On false, `out` may
// already hold the predicates found before the failing item. The pointers lead into `f`, which
// must outlive them unchanged.
bool collect_conjunct_predicates(const ir::ResFilter& f, std::vector<const ir::ResPredicate*>& out) {
  if (const auto* p = f.as<ir::ResFilter::Pred>()) {
    out.push_back(&p->pred);
    return true;
  }
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& item : a->items)
      if (!collect_conjunct_predicates(item, out)) return false;
    return true;
  }
  return false;
}

namespace {

// The id constraint one predicate states, or none.
std::optional<IdConstraint> predicate_id_constraint(ir::Slot var, const ir::ResPredicate& p, bool node) {
  // Only an id on the left and a constant on the right are recognised; a comparison written the
  // other way round yields no constraint.
  const auto* lhs = std::get_if<ir::ResOperand::Expr>(&p.lhs.v);
  if (!lhs || !p.rhs) return std::nullopt;
  const auto* g = lhs->expr->as<ir::ResExpr::Graph>();
  if (!g) return std::nullopt;
  bool match = false;
  if (node) {
    const auto* n = std::get_if<ir::Graph<ir::Slot>::NodeId>(&g->g.v);
    match = n && n->var == var;
  } else {
    const auto* e = std::get_if<ir::Graph<ir::Slot>::EdgeId>(&g->g.v);
    match = e && e->var == var;
  }
  if (!match) return std::nullopt;
  const auto* c = std::get_if<ir::ResOperand::Const>(&p.rhs->v);
  if (!c) return std::nullopt;
  // An Eq needs an integer and an In an integer list; any other operator or constant type counts
  // as no constraint.
  if (p.op == ir::PropOp::Eq) {
    if (const auto* i = std::get_if<IntV>(&c->value)) return IdConstraint{i->value};
  } else if (p.op == ir::PropOp::In) {
    if (const auto* l = std::get_if<IntListV>(&c->value)) return IdConstraint{l->values};
  }
  return std::nullopt;
}

bool contains(const std::vector<std::int64_t>& v, std::int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Combines n into s; false on a contradiction.
bool combine(IdConstraint& s, const IdConstraint& n) {
  // monostate means that nothing constrains the id yet, so the first constraint is taken as it is.
  if (std::holds_alternative<std::monostate>(s)) {
    s = n;
    return true;
  }
  if (const auto* a = std::get_if<std::int64_t>(&s)) {
    if (const auto* b = std::get_if<std::int64_t>(&n)) return *a == *b;
    if (const auto* l = std::get_if<std::vector<std::int64_t>>(&n)) return contains(*l, *a);
    return true;
  }
  // A list narrows to what both sides allow: [1, 2, 3] with 2 becomes the single id 2, and with
  // [3, 4, 1] it becomes [1, 3] in the order of the first list. An empty intersection is kept as
  // an empty list and is not reported as a contradiction, but it means the same to callers.
  auto& list = std::get<std::vector<std::int64_t>>(s);
  if (const auto* b = std::get_if<std::int64_t>(&n)) {
    if (!contains(list, *b)) return false;
    s = *b;
    return true;
  }
  if (const auto* l = std::get_if<std::vector<std::int64_t>>(&n)) {
    std::vector<std::int64_t> kept;
    for (auto x : list)
      if (contains(*l, x)) kept.push_back(x);
    s = std::move(kept);
  }
  return true;
}

// False means a contradiction and ends the walk. Filters other than And and predicates are passed
// over, so the constraint is necessary but not sufficient, and the filter itself still has to be
// applied.
bool walk_id(ir::Slot var, const ir::ResFilter& f, bool node, IdConstraint& s) {
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& item : a->items)
      if (!walk_id(var, item, node, s)) return false;
    return true;
  }
  if (const auto* p = f.as<ir::ResFilter::Pred>()) {
    if (auto n = predicate_id_constraint(var, p->pred, node)) return combine(s, *n);
  }
  return true;
}

}  // namespace

// A contradiction such as id = 1 and id = 2 comes back as an empty list, which is distinct from
// monostate: no id can match, as opposed to any id.
IdConstraint graph_id_constraints(ir::Slot var, const ir::ResFilter& f, bool node) {
  IdConstraint s;
  if (!walk_id(var, f, node, s)) return std::vector<std::int64_t>{};
  return s;
}

// Callers must tell nullopt, no constraint, from an empty vector, no possible id.
std::optional<std::vector<std::int64_t>> id_constraint_values(const IdConstraint& c) {
  if (const auto* one = std::get_if<std::int64_t>(&c)) return std::vector<std::int64_t>{*one};
  if (const auto* l = std::get_if<std::vector<std::int64_t>>(&c)) return *l;
  return std::nullopt;
}

// Appends pairs of property key and row field for each equality between a property of node `var`
// and a field of `alias`. Equalities under anything but And are ignored, as they need not hold for
// every row.
void row_field_equalities(const ir::ResFilter& f, ir::Slot var, const std::string& alias, bool single_row_alias,
                          std::vector<std::pair<std::string, std::string>>& out) {
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& item : a->items) row_field_equalities(item, var, alias, single_row_alias, out);
    return;
  }
  const auto* pr = f.as<ir::ResFilter::Pred>();
  if (!pr) return;
  const auto& p = pr->pred;
  if (p.op != ir::PropOp::Eq || !p.rhs) return;
  const auto* lhs = std::get_if<ir::ResOperand::Prop>(&p.lhs.v);
  if (!lhs || lhs->kind != ir::GraphVarKind::Node || lhs->var != var) return;
  const auto& r = p.rhs->v;
  if (const auto* rf = std::get_if<ir::ResOperand::RowField>(&r)) {
    if (rf->alias == alias) out.emplace_back(lhs->key, rf->field);
  } else if (const auto* bc = std::get_if<ir::ResOperand::BindCol>(&r)) {
    if (auto split = split_row_field_column_name(bc->name); split && split->first == alias)
      out.emplace_back(lhs->key, split->second);
  } else if (const auto* e = std::get_if<ir::ResOperand::Expr>(&r)) {
    if (const auto* rf2 = e->expr->as<ir::ResExpr::RowField>())
      if (rf2->alias == alias) out.emplace_back(lhs->key, rf2->field);
  } else if (const auto* pp = std::get_if<ir::ResOperand::Prop>(&r)) {
    // A property operand names no row alias to compare, so its key counts as a field only when the
    // caller states that there is a single row alias.
    if (single_row_alias) out.emplace_back(lhs->key, pp->key);
  }
}

namespace {

// A field can be the operand itself or sit deep inside an expression; other operands add nothing.
template <class V>
void operand_row_fields(const ir::IROperandT<V>& o, RowFieldRefs& refs) {
  if (const auto* rf = std::get_if<typename ir::IROperandT<V>::RowField>(&o.v)) {
    refs[rf->alias].insert(rf->field);
  } else if (const auto* e = std::get_if<typename ir::IROperandT<V>::Expr>(&o.v)) {
    expr_row_fields(*e->expr, refs);
  }
}

template <class V>
void filter_row_fields(const ir::IRFilterT<V>& f, RowFieldRefs& refs) {
  // The fields an EXISTS pattern reads are its own subquery's business.
  ir::for_each_filter_leaf(
      f, [&](const ir::IROperandT<V>& o) { operand_row_fields(o, refs); }, [](const ir::IRExistsPatternT<V>&) {});
}

}  // namespace

void row_field_refs_of_filter(const ir::ResFilter& f, RowFieldRefs& refs) { filter_row_fields(f, refs); }

void row_field_refs_of_set_item(const lower::SetItem& item, RowFieldRefs& refs) {
  lower::for_each_set_item_value(item, [&](const ir::ResExpr& v) { expr_row_fields(v, refs); });
}
void row_field_refs_of_symbolic_filter(const ir::SymFilter& f, RowFieldRefs& refs) { filter_row_fields(f, refs); }

void row_field_refs_of_node_spec(const lower::MergeNodeSpec* spec, RowFieldRefs& refs) {
  if (!spec) return;
  for (const auto& [k, e] : spec->props) expr_row_fields(e, refs);
  for (const auto& item : spec->on_create) row_field_refs_of_set_item(item, refs);
}

// The right node's values are read only when the hop has a relationship; a hop without one
// consists of its left node alone.
void row_field_refs_of_merge_hop(const lower::MergeHop& hop, RowFieldRefs& refs) {
  row_field_refs_of_node_spec(&hop.left, refs);
  if (hop.rel) {
    row_field_refs_of_node_spec(&hop.right, refs);
    for (const auto& [k, e] : hop.rel->props) expr_row_fields(e, refs);
  }
  for (const auto& item : hop.on_create) row_field_refs_of_set_item(item, refs);
  for (const auto& item : hop.on_match) row_field_refs_of_set_item(item, refs);
}

// A property read on the node slot named "__unwind" is in fact a field of the block's row alias,
// which is clear only when there is exactly one. The value itself is not recorded, since
// stage3_alias_columns adds its column for every row alias.
void unwind_property_field_ref(const BlockPlan& plan, ir::Slot var, const std::string& key, RowFieldRefs& refs) {
  if (plan.row_aliases.size() != 1) return;
  if (key == "value" || key == "__value") return;
  if (var >= plan.node_names.size() || plan.node_names[var] != "__unwind") return;
  refs[plan.row_aliases.front()].insert(key);
}

// Gathers the variables whose path is read, through its nodes, relationships, length or a runtime
// reference. Graph expressions and path references end the descent; every other expression is
// searched through its children.
template <class V>
void expr_path_variables(const ir::IRExprT<V>& e, std::set<V>& out) {
  using E = ir::IRExprT<V>;
  if (const auto* g = e.template as<typename E::Graph>()) {
    using G = ir::Graph<V>;
    if (const auto* a = std::get_if<typename G::PathNodes>(&g->g.v)) out.insert(a->var);
    if (const auto* a = std::get_if<typename G::PathRels>(&g->g.v)) out.insert(a->var);
    if (const auto* a = std::get_if<typename G::PathLength>(&g->g.v)) out.insert(a->var);
    return;
  }
  if (const auto* r = e.template as<typename E::RuntimePathRef>()) {
    out.insert(r->var);
    return;
  }
  ir::for_each_expr_child(e, [&](const E& child) { expr_path_variables(child, out); });
}

// The template's body is visible only in this unit, so other units link against these two
// instantiations; a further variable type needs a line of its own.
template void expr_path_variables<ir::Slot>(const ir::ResExpr&, std::set<ir::Slot>&);
template void expr_path_variables<ir::SymVar>(const ir::SymExpr&, std::set<ir::SymVar>&);

}  // namespace dalq::staged
