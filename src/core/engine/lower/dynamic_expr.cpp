/*
 * Turns a computed property value, given as an analyzed expression tree, into engine IR in two
 * passes. The first walks the tree recursively and builds a symbolic tree that still refers to
 * variables by name; the second swaps those names for slots. Both passes work from the same row,
 * node, relationship and path tables, and during the walk a row value hides a graph variable of
 * the same name. Comprehensions extend copies of these tables for their own bodies, so the
 * caller's tables stay unchanged. A separate check refuses values whose text already shows that a
 * property cannot hold them.
 */
#include "core/engine/lower/dynamic_expr.h"
#include "core/engine/lower/pattern_predicates.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/block_scope.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/resolution.h"

namespace dalq::lower {

namespace {

using E = ir::SymExpr;
using ir::Box;
using R = Result<E, EngineError>;

// The tables are held by reference and must outlive the object. A comprehension makes a second
// DynamicLowering over widened local copies, so the names it introduces vanish with it. Lowering
// tests names for presence and does not use their slot numbers, which is why a placeholder slot is
// enough for a name that exists only inside a comprehension.
struct DynamicLowering {
  const ir::NameSlotMap& rows;
  const ir::NameSlotMap& nodes;
  const ir::NameSlotMap& rels;
  const ir::NameSlotMap& paths;

  EngineError unsupported(const AnalyzedExpr& e) const {
    return invalid("unsupported dynamic expr: " + expr_shown(e));
  }

  // The left operand is lowered first, so when both sides are faulty the left side's error is the
  // one reported. `regrouped` is carried into the node as it is; arithmetic passes it on, the
  // other callers leave it false.
  R binary(ir::IRBinOp op, const AnalyzedExpr& l, const AnalyzedExpr& r, bool regrouped = false) const {
    E a = DALQ_TRY(lower(l));
    E b = DALQ_TRY(lower(r));
    return E{E::Binary{op, Box<E>(std::move(a)), Box<E>(std::move(b)), regrouped}};
  }

  // Path names come back as Other, just like unknown names, so a caller that cares has to look in
  // `paths` itself. The row test must stay first: if x is both a row value and a node, x has to
  // read as the value.
  NameKind kind(const std::string& name) const {
    if (rows.count(name)) return NameKind::Other;
    auto [k, slot] = lookup_graph_var_slot(name, nodes, rels);
    (void)slot;
    if (k == GraphVarLookup::Node) return NameKind::Node;
    if (k == GraphVarLookup::Relationship) return NameKind::Relationship;
    return NameKind::Other;
  }

  // node_value: the call's value may be a node (startNode(r) as the base of
  // a property read); a written value never is one.
  R function(const FunctionE& f, const AnalyzedExpr& whole, bool node_value = false) const {
    // The count of a pattern's matches, correlated with the row.
    if (!f.distinct && ascii_iequals(f.name, "size") && f.args.size() == 1)
      if (const auto* pc = std::get_if<PatternComprehensionE>(&strip_alias(f.args[0]).v)) {
        // The pattern is counted directly instead of building the list of projections and
        // measuring it, so the comprehension's projection is not lowered here. The classifier
        // tells the pattern which of its names are already bound outside.
        auto pat = DALQ_TRY(lower_pattern_comprehension(pc->comp, [this](const std::string& v) { return kind(v); }));
        return E{E::PatternCount{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat))}};
      }
    // An empty optional means "not my function" and the next helper is tried; a filled one may
    // still hold an error, which ends the search. Path and graph functions therefore get their
    // names before the function table sees them.
    if (auto p = path_function(f)) return std::move(*p);
    if (auto g = graph_function(f)) return std::move(*g);
    TableCallContext tc{[this](const AnalyzedExpr& x) { return lower(x); },
                        [this](const std::string& v) { return kind(v); }, ArityDialect::Plain, !node_value};
    if (auto r = lower_table_call(f, tc)) return std::move(*r);
    return make_err(unsupported(whole));
  }

  // id(), type(), labels(), keys() and properties() of a node or
  // relationship of the block, or (but id()) of any value holding one.
  std::optional<R> graph_function(const FunctionE& f) const {
    using G = ir::Graph<ir::SymVar>;
    const bool id = ascii_iequals(f.name, "id"), type = ascii_iequals(f.name, "type"),
               labels = ascii_iequals(f.name, "labels"), keys = ascii_iequals(f.name, "keys"),
               props = ascii_iequals(f.name, "properties");
    // An empty result sends the call on to the function table, so a DISTINCT call or any other
    // name is not refused at this point.
    if (f.distinct || !(id || type || labels || keys || props)) return std::nullopt;
    if (f.args.size() != 1) return R{make_err(invalid(fmt::format("{}() expects exactly 1 argument", f.name)))};
    const auto* v = std::get_if<VarE>(&f.args[0].v);
    const NameKind k = v ? kind(v->name) : NameKind::Other;
    // For a graph variable the read goes by name, without lowering the argument first. id(),
    // keys() and properties() fit both kinds, type() needs a relationship and labels() a node.
    // What is left over, type(n) of a node or labels(r) of a relationship, falls through to the
    // type error below.
    if (k == NameKind::Node || k == NameKind::Relationship) {
      const bool rel = k == NameKind::Relationship;
      const ir::GraphVarKind gk = rel ? ir::GraphVarKind::Edge : ir::GraphVarKind::Node;
      if (id) return R{rel ? E{E::Graph{G::EdgeId{v->name}}} : E{E::Graph{G::NodeId{v->name}}}};
      if (type && rel) return R{E{E::Graph{G::EdgeType{v->name}}}};
      if (labels && !rel) return R{E{E::Graph{G::Labels{v->name}}}};
      if (keys) return R{E{E::Graph{G::Keys{gk, v->name}}}};
      if (props) return R{E{E::Graph{G::Properties{gk, v->name}}}};
      return R{make_err(invalid(fmt::format("{}() of {} '{}' is a type error", f.name, rel ? "relationship" : "node",
                                            v->name)))};
    }
    // There is no value form of id(), unlike the other four, so it must be refused before the
    // argument is lowered as an ordinary value.
    if (id) return R{make_err(invalid("id() expects a node or a relationship variable"))};
    auto value = lower(f.args[0]);
    if (!value.ok()) return R{make_err(std::move(value).error())};
    // properties() of a map is the map, of a node or relationship value the
    // value itself as far as reading a key goes.
    if (props) return R{std::move(value).value()};
    Box<E> a(std::move(value).value());
    if (type) return R{E{E::Type{std::move(a)}}};
    if (labels) return R{E{E::Labels{std::move(a)}}};
    return R{E{E::Keys{std::move(a)}}};
  }

  // length(p), nodes(p) and relationships(p) of a path of the block.
  std::optional<R> path_function(const FunctionE& f) const {
    using G = ir::Graph<ir::SymVar>;
    if (f.distinct || f.args.size() != 1) return std::nullopt;
    const auto* v = std::get_if<VarE>(&f.args[0].v);
    // True when the argument is not a variable, or is a name that is no graph variable and no
    // visible path. For a row value x, length(x) takes the value route; for a path p that no row
    // value hides, it reads the path variable; for a node n it is neither, and the function table
    // gets the call.
    const bool of_value = (!v || rows.count(v->name) || !paths.count(v->name)) && (!v || kind(v->name) == NameKind::Other);
    const bool length = ascii_iequals(f.name, "length"), nodes_of = ascii_iequals(f.name, "nodes");
    // Of any other value that may hold a path (an UNWIND element, a list's
    // member).
    if (of_value && (length || nodes_of || ascii_iequals(f.name, "relationships"))) {
      auto value = lower(f.args[0]);
      if (!value.ok()) return R{make_err(std::move(value).error())};
      // A path value has no length node of its own in the IR, so the helper measures its list of
      // relationships.
      if (length) return R{length_of_path_value(std::move(value).value())};
      if (nodes_of) return R{E{E::PathNodes{Box<E>(std::move(value).value())}}};
      return R{E{E::PathRels{Box<E>(std::move(value).value())}}};
    }
    if (!v || rows.count(v->name) || !paths.count(v->name)) return std::nullopt;
    if (ascii_iequals(f.name, "length")) return R{E{E::Graph{G::PathLength{v->name}}}};
    if (ascii_iequals(f.name, "nodes")) return R{E{E::Graph{G::PathNodes{v->name}}}};
    if (ascii_iequals(f.name, "relationships")) return R{E{E::Graph{G::PathRels{v->name}}}};
    return std::nullopt;
  }

  R property(const GeneralOp::PropertyAccess& p) const {
    std::string key;
    // An identifier in key position stands for its own spelling and is not looked up as a
    // variable, so n.name and a key given as the string 'name' yield the same key.
    if (const auto* k = std::get_if<VarE>(&p.key->v)) {
      key = k->name;
    } else if (const auto* v = std::get_if<ValueE>(&p.key->v); v && std::holds_alternative<StringV>(v->value)) {
      key = std::get<StringV>(v->value).value;
    } else {
      return make_err(invalid("property key must be an identifier or string"));
    }
    const auto* base = std::get_if<VarE>(&p.base->v);
    // A field of a computed value (m.n.i, [m][0].i, endNode(r).i): read
    // from the value.
    if (!base) {
      // Calls function() directly because lower() has no way to pass on that a node is acceptable
      // as the result. Through lower() the base would be treated as a value to be written.
      if (const auto* f = std::get_if<FunctionE>(&p.base->v))
        return ir_chain_append(DALQ_TRY(function(*f, *p.base, true)), key);
      return ir_chain_append(DALQ_TRY(lower(*p.base)), key);
    }
    // Same precedence as kind(): a row value named like a node must win, or m.k would read a
    // stored property instead of the key of the value.
    if (rows.count(base->name)) return ir::row_key_access(base->name, key);
    auto [kind, slot] = lookup_graph_var_slot(base->name, nodes, rels);
    if (kind == GraphVarLookup::Node) return E{E::Graph{ir::Graph<ir::SymVar>::Prop{ir::GraphVarKind::Node, base->name, key}}};
    if (kind == GraphVarLookup::Relationship)
      return E{E::Graph{ir::Graph<ir::SymVar>::Prop{ir::GraphVarKind::Edge, base->name, key}}};
    return make_err(invalid("undefined variable '" + base->name + "'"));
  }

  // [x IN list WHERE cond | value]: the iterator shadows any row value of the
  // same name inside the comprehension and reads as the element
  // (RowField{x, "__value"}; x.k as RowField{x, k}).
  R comprehension(const ListComprehension& c, const AnalyzedExpr& whole) const {
    if (!c.iterator.expression.get()) return make_err(unsupported(whole));
    // The source is lowered in the outer scope, before the iterator exists. In `[x IN x | x]` the
    // source is the outer x and the last x is the element.
    E source = DALQ_TRY(lower(*c.iterator.expression));
    ir::NameSlotMap inner_rows = rows;
    // The largest slot is a mere placeholder. Being present in the row table is what makes the
    // iterator hide a node or relationship of the same name, and the final resolution uses the
    // caller's tables, not this copy.
    inner_rows[c.iterator.var] = std::numeric_limits<ir::Slot>::max();
    const DynamicLowering inner{inner_rows, nodes, rels, paths};
    E::ListComprehension out{c.iterator.var, Box<E>(std::move(source)), std::nullopt, std::nullopt};
    // The inner lowering yields a plain Var for the iterator; the binding step then rewrites it to
    // read the current element. Without that step the name would go to resolution as a row value
    // the outer tables may not contain.
    if (c.condition) out.condition = Box<E>(bind_iterator_var(DALQ_TRY(inner.lower(**c.condition)), c.iterator.var));
    if (c.transform) out.transform = Box<E>(bind_iterator_var(DALQ_TRY(inner.lower(**c.transform)), c.iterator.var));
    return E{std::move(out)};
  }

  // [pattern WHERE .. | projection]: the projection reads the pattern's own
  // elements as graph variables (they hide names of the row).
  R pattern_comprehension(const PatternComprehension& pc) const {
    // The pattern is classified against the outer tables, since its own element names are known
    // only once it has been lowered.
    auto pat = DALQ_TRY(lower_pattern_comprehension(pc, [this](const std::string& v) { return kind(v); }));
    ir::NameSlotMap inner_rows = rows, inner_nodes = nodes, inner_rels = rels, inner_paths = paths;
    constexpr ir::Slot kOwn = std::numeric_limits<ir::Slot>::max();
    // The path it names is the path of each match: length(), nodes() and
    // relationships() of it read the match's elements.
    if (pat.path_alias) {
      // The name must leave the other tables, because rows, nodes and relationships are all
      // consulted before paths when a bare name is lowered. A leftover outer entry would win over
      // the path of the match.
      inner_nodes.erase(*pat.path_alias);
      inner_rels.erase(*pat.path_alias);
      inner_rows.erase(*pat.path_alias);
      inner_paths[*pat.path_alias] = kOwn;
    }
    for (const auto& el : pat.elements)
      std::visit(
          [&](const auto& x) {
            if (!x.alias) return;
            // An element hides an outer row value or path of its name, and the branches below keep
            // it in just one of the node and relationship tables. Since elements are handled after
            // the path name, an element also wins over a path of the same name.
            inner_rows.erase(*x.alias);
            inner_paths.erase(*x.alias);
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, ir::IRPatternElemT<ir::SymVar>::Node>) {
              inner_rels.erase(*x.alias);
              inner_nodes[*x.alias] = kOwn;
            } else {
              inner_nodes.erase(*x.alias);
              inner_rels[*x.alias] = kOwn;
            }
          },
          el.v);
    // Its elements are nodes and relationships, which no property holds
    // (lowered here, a bare one would be its id).
    const auto* bare = std::get_if<VarE>(&strip_alias(*pc.expr).v);
    // Looks at the projection after aliases are stripped. `[(a)-->(b) | b]` is refused here, while
    // `[(a)-->(b) | b.name]` goes on, because its projection is a property read and not a bare
    // variable.
    if (bare && !inner_rows.count(bare->name) && (inner_nodes.count(bare->name) || inner_rels.count(bare->name)))
      return make_err(invalid(fmt::format(
          "a pattern comprehension written as a property value cannot list {}: property values are primitive values "
          "or lists of them",
          inner_nodes.count(bare->name) ? "nodes" : "relationships")));
    const DynamicLowering inner{inner_rows, inner_nodes, inner_rels, inner_paths};
    E projection = DALQ_TRY(inner.lower(*pc.expr));
    return E{E::PatternComprehension{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat)), Box<E>(std::move(projection))}};
  }

  R comparison(const ComparisonOp& op, const AnalyzedExpr& whole) const {
    using K = ComparisonOpKind;
    // The null tests take one operand and must be handled before the check for a right side, which
    // would refuse them.
    if (op.kind == K::IsNull || op.kind == K::IsNotNull) {
      Box<E> a(DALQ_TRY(lower(*op.left)));
      if (op.kind == K::IsNull) return E{E::IsNull{std::move(a)}};
      return E{E::IsNotNull{std::move(a)}};
    }
    if (!op.right) return make_err(unsupported(whole));
    // The last branch is a catch-all: a comparison kind added later would silently lower as
    // "greater than or equal" unless it gets a branch of its own.
    const ir::IRBinOp b = op.kind == K::Equals             ? ir::IRBinOp::Eq
                          : op.kind == K::NotEquals        ? ir::IRBinOp::Ne
                          : op.kind == K::LessThan         ? ir::IRBinOp::Lt
                          : op.kind == K::LessThanOrEqual  ? ir::IRBinOp::Lte
                          : op.kind == K::GreaterThan      ? ir::IRBinOp::Gt
                                                           : ir::IRBinOp::Gte;
    return binary(b, *op.left, **op.right);
  }

  R boolean(const BooleanOp& op, const AnalyzedExpr& whole) const {
    using K = BooleanOpKind;
    if (op.kind == K::Not) {
      E a = DALQ_TRY(lower(*op.left));
      // NOT has no operator of its own here and is written as XOR with true: true XOR true gives
      // false, false XOR true gives true.
      return E{E::Binary{ir::IRBinOp::Xor, Box<E>(std::move(a)), Box<E>(E{E::Const{ir::prim_bool(true)}})}};
    }
    if (!op.right) return make_err(unsupported(whole));
    const ir::IRBinOp b = op.kind == K::And          ? ir::IRBinOp::And
                          : op.kind == K::Or         ? ir::IRBinOp::Or
                          : op.kind == K::Xor        ? ir::IRBinOp::Xor
                          : op.kind == K::In         ? ir::IRBinOp::In
                          : op.kind == K::StartsWith ? ir::IRBinOp::StartsWith
                          : op.kind == K::EndsWith   ? ir::IRBinOp::EndsWith
                                                     : ir::IRBinOp::Contains;
    return binary(b, *op.left, **op.right);
  }

  // An element of a list literal: a node or relationship there is the entity
  // itself (a comprehension over the list reads its labels, type or
  // properties), not the id that a bare variable stands for elsewhere.
  R element(const AnalyzedExpr& e) const {
    // In `[n, n.age]` the first item becomes a reference to the node and the second an ordinary
    // property read. A row value named n skips this branch and is lowered as a value.
    if (const auto* v = std::get_if<VarE>(&e.v); v && !rows.count(v->name)) {
      auto [kind, slot] = lookup_graph_var_slot(v->name, nodes, rels);
      if (kind == GraphVarLookup::Node) return E{E::RuntimeNodeRef{v->name}};
      if (kind == GraphVarLookup::Relationship) return E{E::RuntimeEdgeRef{v->name}};
    }
    return lower(e);
  }

  R lower(const AnalyzedExpr& e) const {
    // The order of these attempts matters. Constant folding goes first so that an expression with
    // a known value becomes one Const; the pattern and temporal forms come before the visit
    // because they arrive as calls or other general nodes that the visit would treat differently.
    if (auto c = ir::fold_constant_expr(e)) return E{E::Const{std::move(*c)}};
    if (auto exists = lower_pattern_exists_value(e, [this](const std::string& v) { return kind(v); })) {
      if (!exists->ok()) return make_err(std::move(*exists).error());
      return std::move(exists->value().expr);
    }
    // Folding is tried before building a constructor, so a temporal call that can be computed now
    // ends up as a constant, or as an error at lowering time. The constructor form is for
    // arguments known only per row.
    if (auto folded = DALQ_TRY(fold_temporal_call(e))) return std::move(*folded);
    {
      auto ctor = DALQ_TRY(lower_temporal_call(e, [this](const AnalyzedExpr& x) { return lower(x); }));
      if (ctor) return E{E::TemporalConstructor{std::move(*ctor)}};
    }
    return std::visit(
        [&](const auto& x) -> R {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ValueE>) {
            return E{E::Const{x.value}};
          } else if constexpr (std::is_same_v<T, ListE>) {
            E::List out;
            for (const auto& i : x.items) out.items.push_back(DALQ_TRY(element(i)));
            return E{std::move(out)};
          } else if constexpr (std::is_same_v<T, ArithmeticE>) {
            using K = ArithmeticOpKind;
            if (x.op.kind == K::Neg) {
              E a = DALQ_TRY(lower(*x.op.left));
              // Negation is written as a subtraction from zero, so x = 5 gives 0 - 5 = -5.
              return E{E::Binary{ir::IRBinOp::Sub, Box<E>(E{E::Const{ir::prim_int(0)}}), Box<E>(std::move(a))}};
            }
            if (!x.op.right) return make_err(unsupported(e));
            // Neg has returned above, so the final branch stands for Pow. A new arithmetic kind
            // needs its own branch here or it would be lowered as a power.
            ir::IRBinOp op = x.op.kind == K::Plus    ? ir::IRBinOp::Add
                             : x.op.kind == K::Minus ? ir::IRBinOp::Sub
                             : x.op.kind == K::Mul   ? ir::IRBinOp::Mul
                             : x.op.kind == K::Div   ? ir::IRBinOp::Div
                             : x.op.kind == K::Mod   ? ir::IRBinOp::Mod
                                                     : ir::IRBinOp::Pow;
            return binary(op, *x.op.left, **x.op.right, x.op.regrouped);
          } else if constexpr (std::is_same_v<T, VarE>) {
            if (rows.count(x.name)) return E{E::Var{x.name}};
            auto [kind, slot] = lookup_graph_var_slot(x.name, nodes, rels);
            // Outside a list literal a bare node or relationship stands for its id. The ListAccess
            // branch below relies on this form to recognise n['key'].
            if (kind == GraphVarLookup::Node) return E{E::Graph{ir::Graph<ir::SymVar>::NodeId{x.name}}};
            if (kind == GraphVarLookup::Relationship) return E{E::Graph{ir::Graph<ir::SymVar>::EdgeId{x.name}}};
            if (paths.count(x.name)) return E{E::RuntimePathRef{x.name}};
            return make_err(invalid("undefined variable '" + x.name + "'"));
          } else if constexpr (std::is_same_v<T, FunctionE>) {
            return function(x, e);
          } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
            return comprehension(x.comp, e);
          } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
            return pattern_comprehension(x.comp);
          } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
            return comparison(x.op, e);
          } else if constexpr (std::is_same_v<T, BooleanOpE>) {
            return boolean(x.op, e);
          } else if constexpr (std::is_same_v<T, CaseE>) {
            return lower_case_arms(x, [this](const AnalyzedExpr& a) { return lower(a); });
          } else if constexpr (std::is_same_v<T, MapE>) {
            auto entries = DALQ_TRY(lower_map_entries(x.entries, [this](const AnalyzedExpr& a) { return lower(a); }));
            return E{E::Map{std::move(entries)}};
          } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
            return binary(ir::IRBinOp::Concat, *x.op.left, *x.op.right);
          } else if constexpr (std::is_same_v<T, GeneralOpE>) {
            if (const auto* p = std::get_if<GeneralOp::PropertyAccess>(&x.op.op)) return property(*p);
            if (const auto* la = std::get_if<GeneralOp::ListAccess>(&x.op.op)) {
              E list = DALQ_TRY(lower(*la->list));
              E index = DALQ_TRY(lower(*la->index));
              // n['key'] of a node or relationship reads its property.
              if (const auto* g = list.template as<E::Graph>();
                  g && (std::holds_alternative<ir::Graph<ir::SymVar>::NodeId>(g->g.v) ||
                        std::holds_alternative<ir::Graph<ir::SymVar>::EdgeId>(g->g.v)))
                return E{E::DynamicPropertyAccessExpr{Box<E>(std::move(list)), Box<E>(std::move(index))}};
              return E{E::ListAccess{Box<E>(std::move(list)), Box<E>(std::move(index))}};
            }
            if (const auto* sl = std::get_if<GeneralOp::ListSlice>(&x.op.op)) {
              E list = DALQ_TRY(lower(*sl->list));
              std::optional<Box<E>> start, end;
              // A bound can be missing as an unset optional or as an empty box, so both are tested
              // before the double dereference. A missing bound stays empty: `list[1..]` has a
              // start and no end.
              if (sl->range.start && sl->range.start->get()) start = Box<E>(DALQ_TRY(lower(**sl->range.start)));
              if (sl->range.end && sl->range.end->get()) end = Box<E>(DALQ_TRY(lower(**sl->range.end)));
              return E{E::ListSlice{Box<E>(std::move(list)), std::move(start), std::move(end)}};
            }
            if (const auto* al = std::get_if<GeneralOp::AddLabels>(&x.op.op))
              return lower_label_test_value(*al, [this](const std::string& v) { return kind(v); },
                                            [this](const AnalyzedExpr& a) { return lower(a); });
            return make_err(unsupported(e));
          } else {
            return make_err(unsupported(e));
          }
        },
        e.v);
  }
};

}  // namespace

Result<ir::ResExpr, EngineError> lower_dynamic_expr(const AnalyzedExpr& e, const ir::NameSlotMap& row_aliases,
                                                    const ir::NameSlotMap& nodes, const ir::NameSlotMap& rels,
                                                    const ir::NameSlotMap& paths) {
  // The members are filled by position in the order rows, nodes, relationships, paths, while
  // SlotMaps below takes the row table last. All four share one type, so a swapped pair would
  // still compile.
  DynamicLowering l{row_aliases, nodes, rels, paths};
  E sym = DALQ_TRY(l.lower(e));
  // Every name was checked against the tables above, so resolution only
  // swaps names for slots.
  SlotMaps maps{nodes, rels, paths, row_aliases};
  return resolve_any_expr(sym, maps);
}

namespace {

// What an unstorable literal holds: a map, a node or a relationship (also
// inside a list literal); null when the text shows nothing of the kind.
const char* unstorable_literal(const AnalyzedExpr& e, const ir::NameSlotMap& row_aliases, const ir::NameSlotMap& nodes,
                               const ir::NameSlotMap& rels) {
  const auto& v = strip_alias(e).v;
  if (std::holds_alternative<MapE>(v)) return "a map";
  // A row value of the same name hides the graph variable, and what it holds is unknown from the
  // text, so such a name passes here.
  if (const auto* var = std::get_if<VarE>(&v); var && !row_aliases.count(var->name)) {
    if (nodes.count(var->name)) return "a node";
    if (rels.count(var->name)) return "a relationship";
  }
  // List items are searched recursively and the first hit names the reason: `[1, [n]]` with n a
  // node gives "a node". Calls and other operators are not entered.
  if (const auto* l = std::get_if<ListE>(&v))
    for (const AnalyzedExpr& i : l->items)
      if (const char* what = unstorable_literal(i, row_aliases, nodes, rels)) return what;
  return nullptr;
}

}  // namespace

// Works on the analyzed expression alone, without lowering it. Success means just that the text
// shows no map, node or relationship, not that the value can be stored.
Status<EngineError> check_storable_property(const std::string& key, const AnalyzedExpr& value,
                                            const ir::NameSlotMap& row_aliases, const ir::NameSlotMap& nodes,
                                            const ir::NameSlotMap& rels) {
  const char* what = unstorable_literal(value, row_aliases, nodes, rels);
  if (!what) return Unit{};
  return make_err(invalid(fmt::format(
      "property '{}' cannot hold {}: property values are primitive values or lists of them", key, what)));
}

}  // namespace dalq::lower
