/*
 * Turns symbolic expressions and filters, whose variables are names, into resolved ones whose
 * variables are slots, and refuses queries that name something out of scope. Checker walks an
 * expression and builds nothing; Resolver then rebuilds the same tree with slots. FilterResolver
 * does this for filters and hands embedded expressions and patterns to its Resolver, which in turn
 * starts a new FilterResolver for a pattern's own WHERE. The check comes first in the guarded
 * entry points because resolution passes some references, such as row fields, through by name
 * without a lookup. The resolvers hold references to the caller's name maps, so those maps must
 * outlive the call. The helpers at the end work on filters that are still symbolic.
 */
#include "core/engine/lower/resolution.h"

#include <limits>

namespace dalq::lower {

using ir::Box;
using ir::GraphVarKind;
using ir::Slot;
using SE = ir::SymExpr;
using RE = ir::ResExpr;
using SG = ir::Graph<ir::SymVar>;
using RG = ir::Graph<Slot>;
using SF = ir::SymFilter;
using RF = ir::ResFilter;
using SO = ir::SymOperand;
using RO = ir::ResOperand;

namespace {

// ---- check ---------------------------------------------------------------------

struct Checker {
  // Read in place, so the maps must outlive the Checker. Only the membership of a name matters
  // during the check; slot numbers are never read from here.
  const SlotMaps& maps;
  NameSlotMap scalars;  // grows with list-comprehension iterators

  // The basic test of the check: a name passes if the map has it, otherwise the caller's text
  // becomes an invalid_query error. Callers build the text before the call, so it costs a string
  // even when the name is found.
  Status<EngineError> need(const NameSlotMap& m, const std::string& n, const std::string& text) {
    if (m.count(n)) return Unit{};
    return make_err(EngineError::invalid_query(text));
  }

  Status<EngineError> box(const Box<SE>& b) { return expr(*b); }
  // An absent optional part passes, so a slice without bounds or a CASE without a test raises no
  // error.
  Status<EngineError> opt(const std::optional<Box<SE>>& b) {
    if (b) return expr(**b);
    return Unit{};
  }

  // Picks the maps in which a graph expression's variable may be found. The rules have to accept
  // what Resolver::graph can resolve, because the check runs first and a name refused here never
  // reaches the resolver.
  Status<EngineError> graph(const SG& g) {
    return std::visit(
        [&](const auto& x) -> Status<EngineError> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, SG::NodeId> || std::is_same_v<T, SG::Labels> ||
                        std::is_same_v<T, SG::HasLabel>)
            return need(maps.nodes, x.var, "Unknown node var '" + x.var + "' in graph expression");
          else if constexpr (std::is_same_v<T, SG::Prop>) {
            // The kind recorded in the Prop is not consulted: a node, a relationship or a scalar
            // of that name will do. Resolver::graph tries the same three maps and settles the
            // actual kind.
            if (maps.nodes.count(x.var) || maps.rels.count(x.var) || scalars.count(x.var)) return Unit{};
            return make_err(EngineError::invalid_query("Unknown var '" + x.var + "' in graph property expression"));
          } else if constexpr (std::is_same_v<T, SG::Keys> || std::is_same_v<T, SG::Properties> ||
                               std::is_same_v<T, SG::KeyValueStrings>) {
            // Unlike Prop, a scalar name is not enough here; the variable has to be a node or a
            // relationship, though either one is accepted whatever kind was recorded.
            if (maps.nodes.count(x.var) || maps.rels.count(x.var)) return Unit{};
            return make_err(EngineError::invalid_query("Unknown var '" + x.var + "' in graph expression"));
          } else if constexpr (std::is_same_v<T, SG::PathNodes> || std::is_same_v<T, SG::PathRels>) {
            // A scalar name passes because it may hold a path value; Resolver::path_list then
            // reads the path from the scalar's slot.
            if (maps.paths.count(x.var) || scalars.count(x.var)) return Unit{};
            return make_err(EngineError::invalid_query("Unknown path var '" + x.var + "' in path expression"));
          } else if constexpr (std::is_same_v<T, SG::PathLength>) {
            // Scalars are tried first only so that the failing case can end in need() with the
            // path message; a name in either map passes.
            if (scalars.count(x.var)) return Unit{};
            return need(maps.paths, x.var, "Unknown path var '" + x.var + "' in length()");
          } else {
            // What is left here are the forms that read a relationship: its id, its type, and the
            // id or a property of its start or end node. A new graph form without a branch of its
            // own would also be checked against the relationships.
            return need(maps.rels, x.var, "Unknown edge var '" + x.var + "' in graph expression");
          }
        },
        g.v);
  }

  // Checks the operands of expressions that introduce no name themselves. Parts are visited in a
  // fixed order and the first failure is returned, so with two unknown names the user hears of the
  // earlier one: in a Binary, the left side. Forms needing a scope or a message of their own are
  // caught in expr() before they get here.
  template <class T>
  Status<EngineError> children(const T& x) {
    using A = ir::TemporalCtorArgs<ir::SymVar>;
    if constexpr (std::is_same_v<T, SE::Binary> || std::is_same_v<T, SE::IfNull> ||
                  std::is_same_v<T, SE::VectorSimilarityCosine>) {
      DALQ_TRY(box(x.lhs));
      return box(x.rhs);
    } else if constexpr (std::is_same_v<T, SE::List>) {
      for (const auto& i : x.items) DALQ_TRY(expr(i));
      return Unit{};
    } else if constexpr (std::is_same_v<T, SE::Call>) {
      for (const auto& i : x.args) DALQ_TRY(expr(i));
      return Unit{};
    } else if constexpr (std::is_same_v<T, SE::Map>) {
      // Map keys are plain strings, so only the values can name variables.
      for (const auto& kv : x.entries) DALQ_TRY(expr(kv.second));
      return Unit{};
    } else if constexpr (std::is_same_v<T, SE::TemporalConstructor>) {
      // The arguments of a temporal constructor are a variant of their own, so a second visit is
      // needed. Its lambda's result is returned directly, which carries a failure out of
      // children().
      return std::visit(
          [&](const auto& a) -> Status<EngineError> {
            using U = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<U, A::Single>) return box(a.arg);
            else if constexpr (std::is_same_v<U, A::Current>) return opt(a.timezone);
            else if constexpr (std::is_same_v<U, A::Map>) {
              for (const auto& kv : a.entries) DALQ_TRY(expr(kv.second));
              return Unit{};
            } else if constexpr (std::is_same_v<U, A::Truncate>) {
              DALQ_TRY(box(a.unit));
              DALQ_TRY(box(a.input));
              for (const auto& kv : a.fields) DALQ_TRY(expr(kv.second));
              return Unit{};
            } else if constexpr (std::is_same_v<U, A::DurationBetween>) {
              DALQ_TRY(box(a.lhs));
              return box(a.rhs);
            } else if constexpr (std::is_same_v<U, A::Epoch>) {
              DALQ_TRY(box(a.seconds));
              return box(a.nanoseconds);
            } else {
              // The remaining argument form is the one with a single millis value.
              return box(a.millis);
            }
          },
          x.ctor.args.v);
    } else if constexpr (std::is_same_v<T, SE::ListAccess>) {
      DALQ_TRY(box(x.list));
      return box(x.index);
    } else if constexpr (std::is_same_v<T, SE::ListSlice>) {
      DALQ_TRY(box(x.list));
      DALQ_TRY(opt(x.start));
      return opt(x.end);
    } else if constexpr (std::is_same_v<T, SE::DynamicPropertyAccess>) {
      return box(x.value);
    } else if constexpr (std::is_same_v<T, SE::DynamicPropertyAccessExpr>) {
      DALQ_TRY(box(x.value));
      return box(x.key);
    } else if constexpr (std::is_same_v<T, SE::Case>) {
      // The order is test, then each arm's condition before its result, then the else part, which
      // is always present and therefore goes through box() and not opt().
      DALQ_TRY(opt(x.test));
      for (const auto& [w, t] : x.arms) {
        DALQ_TRY(expr(w));
        DALQ_TRY(expr(t));
      }
      return box(x.else_);
    } else if constexpr (std::is_same_v<T, SE::Range>) {
      DALQ_TRY(box(x.start));
      DALQ_TRY(box(x.end));
      return box(x.step);
    } else if constexpr (std::is_same_v<T, SE::Round>) {
      DALQ_TRY(box(x.value));
      return opt(x.precision);
    } else if constexpr (std::is_same_v<T, SE::Split>) {
      DALQ_TRY(box(x.value));
      return box(x.delimiter);
    } else if constexpr (std::is_same_v<T, SE::Substring>) {
      DALQ_TRY(box(x.value));
      DALQ_TRY(box(x.start));
      return opt(x.length);
    } else if constexpr (requires { x.arg; }) {
      // Matches by shape: an expression type with a member called arg and no branch above is
      // treated as a one-operand function. A new type of that shape is checked without further
      // work, while one with other member names falls into the last branch and is not checked
      // until it gets a branch here.
      return box(x.arg);
    } else {
      // The variables of a pattern are not looked at in this pass; Resolver::pattern reports a
      // missing correlation when the pattern is resolved.
      return Unit{};  // constants, NaN, rand, pattern counts
    }
  }

  // After children(): Clang 14 loses a member template that a generic lambda
  // uses ahead of its definition ("internal linkage but is not defined").
  Status<EngineError> expr(const SE& e) {
    // Handles the leaves that name a variable, and the forms with special scoping, before passing
    // the rest to children(). The two call each other until the whole tree has been walked.
    return std::visit(
        [&](const auto& x) -> Status<EngineError> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, SE::Var>) {
            // A named path of the block reads as its value (the path itself).
            if (maps.paths.count(x.var)) return Unit{};
            return need(scalars, x.var, "undefined variable '" + x.var + "'");
          }
          else if constexpr (std::is_same_v<T, SE::RowField>)
            return need(scalars, x.alias, "undefined variable '" + x.alias + "'");
          else if constexpr (std::is_same_v<T, SE::RuntimeNodeRef>)
            return need(maps.nodes, x.var, "Unknown runtime node ref '" + x.var + "'");
          else if constexpr (std::is_same_v<T, SE::RuntimeEdgeRef>)
            return need(maps.rels, x.var, "Unknown runtime edge ref '" + x.var + "'");
          else if constexpr (std::is_same_v<T, SE::RuntimePathRef>)
            return need(maps.paths, x.var, "Unknown runtime path ref '" + x.var + "'");
          else if constexpr (std::is_same_v<T, SE::Graph>)
            return graph(x.g);
          else if constexpr (std::is_same_v<T, SE::PathNodes> || std::is_same_v<T, SE::PathRels>) {
            // A bare variable inside nodes() or relationships() is tested here so that the error
            // names the function; going through box() would accept the same names but report only
            // an undefined variable. Any other argument is checked as an ordinary expression.
            if (const auto* v = x.arg->template as<SE::Var>()) {
              if (maps.paths.count(v->var) || scalars.count(v->var)) return Unit{};
              return make_err(EngineError::invalid_query("Unknown path var '" + v->var + "' in " +
                                  (std::is_same_v<T, SE::PathNodes> ? "nodes" : "relationships") + "()"));
            }
            return box(x.arg);
          } else if constexpr (std::is_same_v<T, SE::ListComprehension>) {
            // The source is checked before the iterator comes into scope, so in [x IN x.items | x]
            // the x of the source must already exist outside the comprehension.
            DALQ_TRY(box(x.source));
            // A full copy is kept so that an iterator which shadows an outer scalar gives that
            // scalar its old entry back afterwards; erasing the alias would lose it.
            NameSlotMap saved = scalars;
            // The slot is a placeholder: the iterator has no column in the row, and the check asks
            // only whether the name exists.
            scalars[x.iterator_alias] = std::numeric_limits<Slot>::max();
            // The status is held in a variable and not returned at once, because an early return
            // would skip the restore below and leave the iterator visible to the rest of the
            // expression.
            auto st = opt(x.condition);
            if (st.ok()) st = opt(x.transform);
            scalars = std::move(saved);
            return st;
          } else {
            return children(x);
          }
        },
        e.v);
  }
};

// ---- resolution ----------------------------------------------------------------

struct Resolver {
  // The resolver is built by listing its members in order (nodes, rels, paths, scalars), and all
  // four have the same type, so reordering these fields would still compile and silently swap the
  // lookups. They are references and must stay valid while the resolver is in use.
  const NameSlotMap& nodes;
  const NameSlotMap& rels;
  const NameSlotMap& paths;
  const NameSlotMap& scalars;
  // Maps a pattern's aliases to element positions while its WHERE is resolved. It is filled by
  // pattern() and read through references by the nested resolver that filter_copy() creates.
  NameSlotMap pattern_slots{};
  // SET right-hand sides: a bare graph variable or a runtime reference is
  // refused, a scalar name wins over a graph variable of the same name, and
  // the messages name SET.
  bool set_mode = false;
  // A pattern predicate's own WHERE: a value of the enclosing row read inside
  // an expression is read by name, as a bare operand is.
  bool scalars_by_name = false;

  // Looks a name up in one map and returns its slot, or an invalid_query error with the given
  // text. No other map is tried, so callers that allow a fallback do their own lookups.
  Result<Slot, EngineError> in(const NameSlotMap& m, const std::string& n, const std::string& text) {
    if (auto s = ir::slot_of(m, n)) return *s;
    return make_err(EngineError::invalid_query(text));
  }

  // Resolves a boxed child into a new box; the symbolic tree is left as it was.
  Result<Box<RE>, EngineError> box(const Box<SE>& b) {
    RE r = DALQ_TRY(expr(*b));
    return Box<RE>(std::move(r));
  }
  // Absent stays absent, so the resolved tree has an optional part exactly where the symbolic one
  // had it.
  Result<std::optional<Box<RE>>, EngineError> opt(const std::optional<Box<SE>>& b) {
    if (!b) return std::optional<Box<RE>>{};
    RE r = DALQ_TRY(expr(**b));
    return std::optional<Box<RE>>(Box<RE>(std::move(r)));
  }
  // Resolves the values and copies the keys. Entry order and repeated keys are kept, since the
  // pairs go into a vector and not a map.
  Result<std::vector<std::pair<std::string, RE>>, EngineError> entries(
      const std::vector<std::pair<std::string, SE>>& es) {
    std::vector<std::pair<std::string, RE>> out;
    for (const auto& [k, v] : es) out.emplace_back(k, DALQ_TRY(expr(v)));
    return out;
  }

  // Resolves a pattern's or subquery's link to an outer variable. The map of the declared kind is
  // tried first, then nodes and relationships together, so a link with the wrong kind still finds
  // its slot, although the kind is copied unchanged. The text must end with an opening quote: the
  // name and the closing quote are appended to it.
  Result<ir::IRPatternCorrelationT<Slot>, EngineError> correlation(const ir::IRPatternCorrelationT<ir::SymVar>& c,
                                                                 const std::string& text) {
    NameSlotMap ids = ir::clone_map_extend(nodes, rels);
    const NameSlotMap& m = c.kind == GraphVarKind::Node ? nodes : rels;
    auto s = ir::slot_of(m, c.var);
    if (!s) s = ir::slot_of(ids, c.var);
    if (!s) return make_err(EngineError::invalid_query(text + c.var + "'"));
    return ir::IRPatternCorrelationT<Slot>{c.alias, c.kind, *s};
  }

  Result<ir::IRExistsPatternT<Slot>, EngineError> pattern(const ir::IRExistsPatternT<ir::SymVar>& p,
                                                        const std::string& text);
  Result<RF, EngineError> filter_copy(const SF& f);

  Result<RE, EngineError> set_graph(const SG& g);

  // Resolves a graph expression under the ordinary rules, or hands it to set_graph() for the right
  // side of a SET. In both cases the lookup order decides which meaning wins when a name is in
  // several maps, so it is part of the behaviour.
  Result<RE, EngineError> graph(const SG& g) {
    if (set_mode) return set_graph(g);
    return std::visit(
        [&](const auto& x) -> Result<RE, EngineError> {
          using T = std::decay_t<decltype(x)>;
          const std::string& v = x.var;
          if constexpr (std::is_same_v<T, SG::NodeId>)
            return RE{RE::Graph{RG::NodeId{DALQ_TRY(in(nodes, v, "Unknown node var '" + v + "' in NodeId()"))}}};
          else if constexpr (std::is_same_v<T, SG::EdgeId>)
            return RE{RE::Graph{RG::EdgeId{DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in EdgeId()"))}}};
          else if constexpr (std::is_same_v<T, SG::StartNodeId>)
            return RE{RE::Graph{RG::StartNodeId{DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in startNode().id"))}}};
          else if constexpr (std::is_same_v<T, SG::EndNodeId>)
            return RE{RE::Graph{RG::EndNodeId{DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in endNode().id"))}}};
          else if constexpr (std::is_same_v<T, SG::StartNodeProp>)
            return RE{RE::Graph{RG::StartNodeProp{
                DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in startNode()." + x.key)), x.key}}};
          else if constexpr (std::is_same_v<T, SG::EndNodeProp>)
            return RE{RE::Graph{RG::EndNodeProp{
                DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in endNode()." + x.key)), x.key}}};
          else if constexpr (std::is_same_v<T, SG::EdgeType>)
            return RE{RE::Graph{RG::EdgeType{DALQ_TRY(in(rels, v, "Unknown edge var '" + v + "' in type()"))}}};
          else if constexpr (std::is_same_v<T, SG::Labels>)
            return RE{RE::Graph{RG::Labels{DALQ_TRY(in(nodes, v, "Unknown node var '" + v + "' in labels()"))}}};
          else if constexpr (std::is_same_v<T, SG::HasLabel>)
            return RE{RE::Graph{
                RG::HasLabel{DALQ_TRY(in(nodes, v, "Unknown node var '" + v + "' in label predicate")), x.label}}};
          else if constexpr (std::is_same_v<T, SG::Prop>) {
            // The recorded kind is a first guess. With r only among the relationships at slot 2, a
            // Prop marked Node for r.w misses in nodes, hits in rels and comes out as Prop{Edge,
            // 2, "w"}; the kind has to change with the map, or slot 2 would be read as a node.
            const NameSlotMap& first = x.kind == GraphVarKind::Node ? nodes : rels;
            const NameSlotMap& second = x.kind == GraphVarKind::Node ? rels : nodes;
            GraphVarKind other = x.kind == GraphVarKind::Node ? GraphVarKind::Edge : GraphVarKind::Node;
            if (auto s = ir::slot_of(first, v)) return RE{RE::Graph{RG::Prop{x.kind, *s, x.key}}};
            if (auto s = ir::slot_of(second, v)) return RE{RE::Graph{RG::Prop{other, *s, x.key}}};
            // Last resort: the name is a value of the row, so the key is read from that value.
            // Here graph variables win over a scalar of the same name, the reverse of set_graph().
            if (auto s = ir::slot_of(scalars, v)) return ir::row_key_access(*s, v, x.key);
            return make_err(EngineError::invalid_query("Unknown var '" + v + "' in Graph::Prop"));
          } else if constexpr (std::is_same_v<T, SG::Keys> || std::is_same_v<T, SG::Properties> ||
                               std::is_same_v<T, SG::KeyValueStrings>) {
            const NameSlotMap& first = x.kind == GraphVarKind::Node ? nodes : rels;
            const NameSlotMap& second = x.kind == GraphVarKind::Node ? rels : nodes;
            GraphVarKind kind = x.kind;
            // The same two-step lookup as for Prop, with the kind following the map that matched,
            // but with no scalar fallback.
            auto s = ir::slot_of(first, v);
            if (!s) {
              s = ir::slot_of(second, v);
              kind = x.kind == GraphVarKind::Node ? GraphVarKind::Edge : GraphVarKind::Node;
            }
            if (!s) {
              const char* where = std::is_same_v<T, SG::Keys>         ? "keys()"
                                  : std::is_same_v<T, SG::Properties> ? "properties()"
                                                                      : "key/value strings";
              return make_err(EngineError::invalid_query("Unknown var '" + v + "' in " + where));
            }
            if constexpr (std::is_same_v<T, SG::Keys>) return RE{RE::Graph{RG::Keys{kind, *s}}};
            else if constexpr (std::is_same_v<T, SG::Properties>) return RE{RE::Graph{RG::Properties{kind, *s}}};
            else return RE{RE::Graph{RG::KeyValueStrings{kind, *s}}};
          } else if constexpr (std::is_same_v<T, SG::PathNodes> || std::is_same_v<T, SG::PathRels>) {
            return path_list(v, std::is_same_v<T, SG::PathNodes>);
          } else {
            return path_length(v);
          }
        },
        g.v);
  }

  // length() of a path variable, or of a scalar name that holds a path.
  Result<RE, EngineError> path_length(const std::string& v) {
    // A named path has a slot of its own and gets the direct graph form, which wins over a scalar
    // of the same name.
    if (auto s = ir::slot_of(paths, v)) return RE{RE::Graph{RG::PathLength{*s}}};
    // For a path held in a scalar the length is written as the size of its relationship list: a
    // path of three nodes and two relationships has length 2.
    if (auto s = ir::slot_of(scalars, v))
      return RE{RE::Size{Box<RE>(RE{RE::PathRels{Box<RE>(RE{RE::Var{*s}})}})}};
    return make_err(EngineError::invalid_query("Unknown path var '" + v + "' in length()"));
  }

  // Resolves nodes() or relationships() of a name. A named path gives the graph form on its path
  // slot; a scalar gives the general form, which takes the path out of the row value. Both graph()
  // and expr() come here, so the two spellings of the call resolve alike.
  Result<RE, EngineError> path_list(const std::string& v, bool nodes_of) {
    if (auto s = ir::slot_of(paths, v)) {
      if (nodes_of) return RE{RE::Graph{RG::PathNodes{*s}}};
      return RE{RE::Graph{RG::PathRels{*s}}};
    }
    if (auto s = ir::slot_of(scalars, v)) {
      Box<RE> var(RE{RE::Var{*s}});
      if (nodes_of) return RE{RE::PathNodes{std::move(var)}};
      return RE{RE::PathRels{std::move(var)}};
    }
    return make_err(EngineError::invalid_query("Unknown path var '" + v + "' in " + (nodes_of ? "nodes()" : "relationships()")));
  }

  Result<RE, EngineError> expr(const SE& e);
};

// Rebuilds a pattern with its correlations turned into slots. Labels, types, ranges and property
// constraints are copied as they are. The WHERE comes last, because its aliases get their slots
// from the finished order of elements and outer references.
Result<ir::IRExistsPatternT<Slot>, EngineError> Resolver::pattern(const ir::IRExistsPatternT<ir::SymVar>& p,
                                                                const std::string& text) {
  using SP = ir::IRPatternElemT<ir::SymVar>;
  using RP = ir::IRPatternElemT<Slot>;
  ir::IRExistsPatternT<Slot> out;
  for (const auto& el : p.elements) {
    if (const auto* n = std::get_if<SP::Node>(&el.v)) {
      // The correlation starts out empty and is filled below only if the symbolic node has one; an
      // element without it is bound by the pattern itself.
      RP::Node r{n->alias, std::nullopt, n->labels, n->props};
      if (n->correlation) r.correlation = DALQ_TRY(correlation(*n->correlation, text));
      out.elements.push_back(RP{std::move(r)});
    } else {
      // An element is either a node or an edge, so std::get cannot throw here; a third kind of
      // element would need its own branch.
      const auto& e = std::get<SP::Edge>(el.v);
      RP::Edge r{e.alias, std::nullopt, e.direction, e.types, e.range, e.props};
      if (e.correlation) r.correlation = DALQ_TRY(correlation(*e.correlation, text));
      out.elements.push_back(RP{std::move(r)});
    }
  }
  for (const auto& c : p.outer_refs) out.outer_refs.push_back(DALQ_TRY(correlation(c, text)));
  out.value_aliases = p.value_aliases;
  // An element named like a value the row carries (a node collected and
  // unwound, taken from a list or a map) is the node or relationship that
  // value holds, as for a comprehension's variable; read as a pattern of its
  // own it would match every node.
  for (const auto& el : p.elements)
    std::visit(
        [&](const auto& x) {
          // Skips elements without an alias, elements already tied to an outer variable, and names
          // the row has no scalar for. What remains is an alias that is also a value in the
          // enclosing row.
          if (!x.alias || x.correlation || !ir::slot_of(scalars, *x.alias)) return;
          // The alias may already have been listed in the symbolic pattern, so it is added only
          // once.
          if (std::find(out.value_aliases.begin(), out.value_aliases.end(), *x.alias) == out.value_aliases.end())
            out.value_aliases.push_back(*x.alias);
        },
        el.v);
  out.exists_only = p.exists_only;
  out.path_alias = p.path_alias;
  if (p.where_) {
    // One resolver can meet several patterns in one expression; without the clear, an alias of an
    // earlier pattern would still resolve in this WHERE.
    pattern_slots.clear();
    // Every element uses up a position, with or without an alias. For (a)-[r]->(b) this gives a=0,
    // r=1, b=2; if the relationship had no alias, b would still be 2. emplace() keeps the first
    // entry, so an alias used twice refers to its first position.
    for (std::size_t i = 0; i < p.elements.size(); ++i) {
      const auto& alias = std::holds_alternative<SP::Node>(p.elements[i].v) ? std::get<SP::Node>(p.elements[i].v).alias
                                                                              : std::get<SP::Edge>(p.elements[i].v).alias;
      if (alias) pattern_slots.emplace(*alias, static_cast<Slot>(i));
    }
    // Outer references are numbered after the elements: with three elements the first one gets 3
    // and the second 4. An outer reference that shares an element's alias does not replace it, but
    // its number is still used up.
    for (std::size_t k = 0; k < p.outer_refs.size(); ++k)
      pattern_slots.emplace(p.outer_refs[k].alias, static_cast<Slot>(p.elements.size() + k));
    RF w = DALQ_TRY(filter_copy(**p.where_));
    out.where_ = Box<RF>(std::move(w));
  }
  return out;
}

// The SET counterpart of graph(). It differs in its messages, in letting scalars win for property
// reads, and in telling apart the reasons why a label test fails.
Result<RE, EngineError> Resolver::set_graph(const SG& g) {
  return std::visit(
      [&](const auto& x) -> Result<RE, EngineError> {
        using T = std::decay_t<decltype(x)>;
        const std::string& v = x.var;
        if constexpr (std::is_same_v<T, SG::NodeId>) {
          return RE{RE::Graph{RG::NodeId{DALQ_TRY(in(nodes, v, "Unknown node variable '" + v + "' in id()"))}}};
        } else if constexpr (std::is_same_v<T, SG::EdgeId>) {
          return RE{RE::Graph{RG::EdgeId{DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in id()"))}}};
        } else if constexpr (std::is_same_v<T, SG::StartNodeId>) {
          return RE{RE::Graph{
              RG::StartNodeId{DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in startNode().id"))}}};
        } else if constexpr (std::is_same_v<T, SG::EndNodeId>) {
          return RE{
              RE::Graph{RG::EndNodeId{DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in endNode().id"))}}};
        } else if constexpr (std::is_same_v<T, SG::StartNodeProp>) {
          return RE{RE::Graph{RG::StartNodeProp{
              DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in startNode()." + x.key)), x.key}}};
        } else if constexpr (std::is_same_v<T, SG::EndNodeProp>) {
          return RE{RE::Graph{RG::EndNodeProp{
              DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in endNode()." + x.key)), x.key}}};
        } else if constexpr (std::is_same_v<T, SG::EdgeType>) {
          return RE{RE::Graph{RG::EdgeType{DALQ_TRY(in(rels, v, "Unknown edge variable '" + v + "' in type()"))}}};
        } else if constexpr (std::is_same_v<T, SG::Prop>) {
          // The scalar is tried first here. If n is both a scalar at slot 4 and a node at slot 0,
          // n.age reads the key from the value in slot 4, whereas graph() would read the node in
          // slot 0.
          if (auto s = ir::slot_of(scalars, v)) return ir::row_key_access(*s, v, x.key);
          const bool edge_first = x.kind == GraphVarKind::Edge;
          // From here on it goes as in graph(): the recorded kind first, then the other kind with
          // the kind corrected.
          if (auto s = ir::slot_of(edge_first ? rels : nodes, v)) return RE{RE::Graph{RG::Prop{x.kind, *s, x.key}}};
          const GraphVarKind other = edge_first ? GraphVarKind::Node : GraphVarKind::Edge;
          if (auto s = ir::slot_of(edge_first ? nodes : rels, v)) return RE{RE::Graph{RG::Prop{other, *s, x.key}}};
          return make_err(EngineError::invalid_query("undefined variable '" + v + "'"));
        } else if constexpr (std::is_same_v<T, SG::Labels> || std::is_same_v<T, SG::HasLabel>) {
          constexpr bool labels = std::is_same_v<T, SG::Labels>;
          const std::string what = labels ? "labels() is only valid" : "label predicate is only valid";
          if (auto s = ir::slot_of(nodes, v)) {
            if constexpr (labels) return RE{RE::Graph{RG::Labels{*s}}};
            else return RE{RE::Graph{RG::HasLabel{*s, x.label}}};
          }
          // Labels exist on nodes alone, so a name that is known as something else gets a message
          // saying what it is, and only a name found nowhere is called unknown.
          if (ir::slot_of(rels, v)) return make_err(EngineError::invalid_query(what + " on node variables, got relationship '" + v + "'"));
          if (ir::slot_of(scalars, v)) return make_err(EngineError::invalid_query(what + " on node variables, got scalar alias '" + v + "'"));
          return make_err(EngineError::invalid_query("Unknown variable '" + v + "' in " + (labels ? "labels()" : "label predicate")));
        } else if constexpr (std::is_same_v<T, SG::Keys> || std::is_same_v<T, SG::Properties> ||
                             std::is_same_v<T, SG::KeyValueStrings>) {
          const bool edge_first = x.kind == GraphVarKind::Edge;
          GraphVarKind kind = x.kind;
          auto s = ir::slot_of(edge_first ? rels : nodes, v);
          if (!s) {
            s = ir::slot_of(edge_first ? nodes : rels, v);
            // The kind is switched even if this second lookup also misses; that has no effect, as
            // kind is read only when a slot was found.
            kind = edge_first ? GraphVarKind::Node : GraphVarKind::Edge;
          }
          if (s) {
            if constexpr (std::is_same_v<T, SG::Keys>) return RE{RE::Graph{RG::Keys{kind, *s}}};
            else if constexpr (std::is_same_v<T, SG::Properties>) return RE{RE::Graph{RG::Properties{kind, *s}}};
            else return RE{RE::Graph{RG::KeyValueStrings{kind, *s}}};
          }
          // The value of a scalar name stands for its own map.
          if (auto sc = ir::slot_of(scalars, v)) return RE{RE::Var{*sc}};
          const char* where = std::is_same_v<T, SG::Keys>         ? "keys()"
                              : std::is_same_v<T, SG::Properties> ? "properties()"
                                                                  : "key/value strings()";
          return make_err(EngineError::invalid_query("Unknown variable '" + v + "' in " + where));
        } else if constexpr (std::is_same_v<T, SG::PathNodes> || std::is_same_v<T, SG::PathRels>) {
          return path_list(v, std::is_same_v<T, SG::PathNodes>);
        } else {
          return path_length(v);
        }
      },
      g.v);
}

// Rebuilds one expression node and, through box(), opt() and entries(), everything below it. The
// first failure ends the walk. The chain finishes with a branch that turns whatever is left into
// Single, so a new one-operand expression type needs its own branch before that one; without it
// the code still compiles and yields a Single.
Result<RE, EngineError> Resolver::expr(const SE& e) {
  using A = ir::TemporalCtorArgs<ir::SymVar>;
  using RA = ir::TemporalCtorArgs<Slot>;
  return std::visit(
      [&](const auto& x) -> Result<RE, EngineError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SE::Const>) return RE{RE::Const{x.value}};
        else if constexpr (std::is_same_v<T, SE::PropertyConst>) return RE{RE::PropertyConst{x.value}};
        else if constexpr (std::is_same_v<T, SE::Var>) {
          // Outside the scalars, a SET value may name a path, which becomes a runtime reference. A
          // node or relationship gets its own message, so that the user is not told a bound
          // variable is undefined.
          if (set_mode && !ir::slot_of(scalars, x.var)) {
            // A path in a computed value (a list a comprehension reads).
            if (auto s = ir::slot_of(paths, x.var)) return RE{RE::RuntimePathRef{*s}};
            if (ir::slot_of(nodes, x.var) || ir::slot_of(rels, x.var))
              return make_err(EngineError::invalid_query("Bare graph variable '" + x.var + "' not supported as scalar SET expression RHS"));
            return make_err(EngineError::invalid_query("undefined variable '" + x.var + "'"));
          }
          // A scalar hides a path of the same name, so the path is used only when no such scalar
          // exists.
          if (!ir::slot_of(scalars, x.var))
            if (auto s = ir::slot_of(paths, x.var)) return RE{RE::RuntimePathRef{*s}};
          // In a pattern's WHERE the graph slots are element positions while scalar slots belong
          // to the enclosing row. Emitting the name and not the slot keeps the two numberings
          // apart.
          if (scalars_by_name && ir::slot_of(scalars, x.var)) return RE{RE::RowField{x.var, std::string()}};
          return RE{RE::Var{DALQ_TRY(in(scalars, x.var, "undefined variable '" + x.var + "'"))}};
        } else if constexpr (std::is_same_v<T, SE::RuntimeNodeRef> || std::is_same_v<T, SE::RuntimeEdgeRef> ||
                             std::is_same_v<T, SE::RuntimePathRef>) {
          // In SET mode an explicit path reference stops here, while node and edge references go
          // on to their lookup. A path named by a plain Var has been handled above and does not
          // pass this line.
          if (set_mode && std::is_same_v<T, SE::RuntimePathRef>)
            return make_err(EngineError::invalid_query("Runtime refs cannot be used as SET expression RHS"));
          if constexpr (std::is_same_v<T, SE::RuntimeNodeRef>)
            return RE{RE::RuntimeNodeRef{DALQ_TRY(in(nodes, x.var, "Unknown runtime node ref '" + x.var + "'"))}};
          else if constexpr (std::is_same_v<T, SE::RuntimeEdgeRef>)
            return RE{RE::RuntimeEdgeRef{DALQ_TRY(in(rels, x.var, "Unknown runtime edge ref '" + x.var + "'"))}};
          else
            return RE{RE::RuntimePathRef{DALQ_TRY(in(paths, x.var, "Unknown runtime path ref '" + x.var + "'"))}};
        }
        else if constexpr (std::is_same_v<T, SE::RowField>) return RE{RE::RowField{x.alias, x.field}};
        else if constexpr (std::is_same_v<T, SE::Graph>) return graph(x.g);
        else if constexpr (std::is_same_v<T, SE::RuntimeNan>) return RE{RE::RuntimeNan{}};
        else if constexpr (std::is_same_v<T, SE::Rand>) return RE{RE::Rand{}};
        else if constexpr (std::is_same_v<T, SE::Binary>)
          return RE{RE::Binary{x.op, DALQ_TRY(box(x.lhs)), DALQ_TRY(box(x.rhs)), x.regrouped}};
        else if constexpr (std::is_same_v<T, SE::IfNull>) return RE{RE::IfNull{DALQ_TRY(box(x.lhs)), DALQ_TRY(box(x.rhs))}};
        else if constexpr (std::is_same_v<T, SE::VectorSimilarityCosine>)
          return RE{RE::VectorSimilarityCosine{DALQ_TRY(box(x.lhs)), DALQ_TRY(box(x.rhs))}};
        else if constexpr (std::is_same_v<T, SE::List>) {
          RE::List out;
          // Items are appended in order, so the resolved list keeps the positions of the symbolic
          // one; a failing item discards what was built so far.
          for (const auto& i : x.items) out.items.push_back(DALQ_TRY(expr(i)));
          return RE{std::move(out)};
        } else if constexpr (std::is_same_v<T, SE::Call>) {
          RE::Call out{x.fn, {}};
          for (const auto& i : x.args) out.args.push_back(DALQ_TRY(expr(i)));
          return RE{std::move(out)};
        } else if constexpr (std::is_same_v<T, SE::Map>) {
          return RE{RE::Map{DALQ_TRY(entries(x.entries))}};
        } else if constexpr (std::is_same_v<T, SE::TemporalConstructor>) {
          // DALQ_TRY inside this lambda returns from the lambda and not from expr(), so the
          // outcome is collected as a Result and has to be unpacked by hand below.
          auto args = std::visit(
              [&](const auto& a) -> Result<RA, EngineError> {
                using U = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<U, A::Single>) return RA{typename RA::Single{DALQ_TRY(box(a.arg))}};
                else if constexpr (std::is_same_v<U, A::Current>)
                  return RA{typename RA::Current{a.clock, DALQ_TRY(opt(a.timezone))}};
                else if constexpr (std::is_same_v<U, A::Map>) return RA{typename RA::Map{DALQ_TRY(entries(a.entries))}};
                else if constexpr (std::is_same_v<U, A::Truncate>)
                  return RA{typename RA::Truncate{DALQ_TRY(box(a.unit)), DALQ_TRY(box(a.input)), DALQ_TRY(entries(a.fields))}};
                else if constexpr (std::is_same_v<U, A::DurationBetween>)
                  return RA{typename RA::DurationBetween{a.unit, DALQ_TRY(box(a.lhs)), DALQ_TRY(box(a.rhs))}};
                else if constexpr (std::is_same_v<U, A::Epoch>)
                  return RA{typename RA::Epoch{DALQ_TRY(box(a.seconds)), DALQ_TRY(box(a.nanoseconds))}};
                else return RA{typename RA::EpochMillis{DALQ_TRY(box(a.millis))}};
              },
              x.ctor.args.v);
          // Passes on the error of a failed argument. The value may be taken only after this test.
          if (!args.ok()) return make_err(std::move(args).error());
          return RE{RE::TemporalConstructor{ir::IRTemporalConstructorT<Slot>{x.ctor.kind, std::move(args).value()}}};
        } else if constexpr (std::is_same_v<T, SE::ListComprehension>) {
          // The iterator keeps its name and gets no slot, and scalars is not extended for the
          // condition and transform. Their reads of the iterator as a RowField pass through by
          // name, and the name carried here is what they refer to.
          return RE{RE::ListComprehension{x.iterator_alias, DALQ_TRY(box(x.source)), DALQ_TRY(opt(x.condition)),
                                          DALQ_TRY(opt(x.transform))}};
        } else if constexpr (std::is_same_v<T, SE::ListAccess>) {
          return RE{RE::ListAccess{DALQ_TRY(box(x.list)), DALQ_TRY(box(x.index))}};
        } else if constexpr (std::is_same_v<T, SE::ListSlice>) {
          return RE{RE::ListSlice{DALQ_TRY(box(x.list)), DALQ_TRY(opt(x.start)), DALQ_TRY(opt(x.end))}};
        } else if constexpr (std::is_same_v<T, SE::DynamicPropertyAccess>) {
          return RE{RE::DynamicPropertyAccess{DALQ_TRY(box(x.value)), x.key}};
        } else if constexpr (std::is_same_v<T, SE::DynamicPropertyAccessExpr>) {
          return RE{RE::DynamicPropertyAccessExpr{DALQ_TRY(box(x.value)), DALQ_TRY(box(x.key))}};
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          // Braced initialisers run from left to right, so test and else are resolved before the
          // arms; the arms are then added in their original order, which a CASE depends on because
          // the first matching arm wins.
          RE::Case out{DALQ_TRY(opt(x.test)), {}, DALQ_TRY(box(x.else_))};
          for (const auto& [w, t] : x.arms) out.arms.emplace_back(DALQ_TRY(expr(w)), DALQ_TRY(expr(t)));
          return RE{std::move(out)};
        } else if constexpr (std::is_same_v<T, SE::Range>) {
          return RE{RE::Range{DALQ_TRY(box(x.start)), DALQ_TRY(box(x.end)), DALQ_TRY(box(x.step))}};
        } else if constexpr (std::is_same_v<T, SE::PatternCount>) {
          // This is where an unknown outer variable of a pattern inside an expression is reported,
          // as the earlier check passes over patterns.
          auto p = DALQ_TRY(pattern(*x.pattern, "missing correlated var id in pattern expression: '"));
          return RE{RE::PatternCount{Box<ir::IRExistsPatternT<Slot>>(std::move(p))}};
        } else if constexpr (std::is_same_v<T, SE::PatternComprehension>) {
          auto p = DALQ_TRY(pattern(*x.pattern, "missing correlated var id in pattern expression: '"));
          // The projection is copied as it is; only the pattern gets slots.
          return RE{RE::PatternComprehension{Box<ir::IRExistsPatternT<Slot>>(std::move(p)), x.projection}};
        } else if constexpr (std::is_same_v<T, SE::Round>) {
          return RE{RE::Round{DALQ_TRY(box(x.value)), DALQ_TRY(opt(x.precision))}};
        } else if constexpr (std::is_same_v<T, SE::Split>) {
          return RE{RE::Split{DALQ_TRY(box(x.value)), DALQ_TRY(box(x.delimiter))}};
        } else if constexpr (std::is_same_v<T, SE::Substring>) {
          return RE{RE::Substring{DALQ_TRY(box(x.value)), DALQ_TRY(box(x.start)), DALQ_TRY(opt(x.length))}};
        } else if constexpr (std::is_same_v<T, SE::PathNodes> || std::is_same_v<T, SE::PathRels>) {
          constexpr bool nodes_of = std::is_same_v<T, SE::PathNodes>;
          // A plain variable must go through path_list(), so that a named path gets its direct
          // graph form. Other arguments, such as an element of a list of paths, are resolved as
          // values and wrapped.
          if (const auto* v = x.arg->template as<SE::Var>()) return path_list(v->var, nodes_of);
          Box<RE> a = DALQ_TRY(box(x.arg));
          if constexpr (nodes_of) return RE{RE::PathNodes{std::move(a)}};
          else return RE{RE::PathRels{std::move(a)}};
        }
        else if constexpr (std::is_same_v<T, SE::IsNull>) return RE{RE::IsNull{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::IsNotNull>) return RE{RE::IsNotNull{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Size>) return RE{RE::Size{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Ceil>) return RE{RE::Ceil{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::ToInteger>) return RE{RE::ToInteger{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::ToFloat>) return RE{RE::ToFloat{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::ToBoolean>) return RE{RE::ToBoolean{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::ToString>) return RE{RE::ToString{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Lower>) return RE{RE::Lower{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Trim>) return RE{RE::Trim{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Labels>) return RE{RE::Labels{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Keys>) return RE{RE::Keys{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Type>) return RE{RE::Type{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Abs>) return RE{RE::Abs{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Sqrt>) return RE{RE::Sqrt{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Head>) return RE{RE::Head{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Last>) return RE{RE::Last{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Reverse>) return RE{RE::Reverse{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::All>) return RE{RE::All{DALQ_TRY(box(x.arg))}};
        else if constexpr (std::is_same_v<T, SE::Any>) return RE{RE::Any{DALQ_TRY(box(x.arg))}};
        else return RE{RE::Single{DALQ_TRY(box(x.arg))}};
      },
      e.v);
}

}  // namespace

// ---- filters -----------------------------------------------------------------------

namespace {

// Checks one side of a comparison. A property needs a variable of its recorded kind or a scalar;
// unlike the check inside expressions, the other graph kind is not tried.
Status<EngineError> check_operand(const SO& o, const SlotMaps& maps) {
  if (const auto* p = std::get_if<SO::Prop>(&o.v)) {
    const NameSlotMap& m = p->kind == GraphVarKind::Node ? maps.nodes : maps.rels;
    if (m.count(p->var) || maps.scalars.count(p->var)) return Unit{};
    return make_err(EngineError::invalid_query("undefined variable '" + p->var + "'"));
  }
  if (const auto* r = std::get_if<SO::RowField>(&o.v)) {
    if (maps.scalars.count(r->alias)) return Unit{};
    return make_err(EngineError::invalid_query("undefined variable '" + r->alias + "'"));
  }
  if (const auto* l = std::get_if<SO::Label>(&o.v)) {
    if (maps.nodes.count(l->var)) return Unit{};
    return make_err(EngineError::invalid_query("Unknown node var '" + l->var + "' in WHERE label predicate"));
  }
  // An embedded expression gets the full expression check, comprehension scopes included.
  if (const auto* x = std::get_if<SO::Expr>(&o.v)) return resolve_graph_expr(*x->expr, maps);
  // Constants and bound columns pass. A column name is therefore not verified here and stays a
  // name after resolution too, unless it turns out to be a named path.
  return Unit{};
}

// Stricter than Resolver::correlation(): the variable must be in the map of its declared kind, so
// in the guarded route a link with the wrong kind is refused before the resolver could find it in
// the other map.
Status<EngineError> check_correlation(const ir::IRPatternCorrelationT<ir::SymVar>& c, const SlotMaps& maps) {
  const NameSlotMap& m = c.kind == GraphVarKind::Node ? maps.nodes : maps.rels;
  if (m.count(c.var)) return Unit{};
  return make_err(EngineError::invalid_query("Unknown correlated variable '" + c.var + "' in pattern predicate"));
}

// Walks a filter and checks every name that must come from the enclosing scope, without building
// anything. The first failure is returned.
Status<EngineError> check_filter(const SF& f, const SlotMaps& maps) {
  using SP = ir::IRPatternElemT<ir::SymVar>;
  if (const auto* p = f.as<SF::Pred>()) {
    DALQ_TRY(check_operand(p->pred.lhs, maps));
    if (p->pred.rhs) DALQ_TRY(check_operand(*p->pred.rhs, maps));
    return Unit{};
  }
  // Only the links to outer variables are checked. The pattern's own WHERE is left out because it
  // uses aliases that the pattern itself introduces and these maps do not hold; it is resolved
  // later against the pattern's positions.
  if (const auto* ep = f.as<SF::ExistsPattern>()) {
    for (const auto& el : ep->pattern->elements) {
      const auto& corr = std::holds_alternative<SP::Node>(el.v) ? std::get<SP::Node>(el.v).correlation
                                                                : std::get<SP::Edge>(el.v).correlation;
      if (corr) DALQ_TRY(check_correlation(*corr, maps));
    }
    for (const auto& c : ep->pattern->outer_refs) DALQ_TRY(check_correlation(c, maps));
    return Unit{};
  }
  // Only the correlations are checked; the names inside the subquery body are not examined at this
  // level.
  if (const auto* sq = f.as<SF::ExistsSubquery>()) {
    for (const auto& c : sq->subquery.correlations) DALQ_TRY(check_correlation(c, maps));
    return Unit{};
  }
  if (const auto* n = f.as<SF::Not>()) return check_filter(*n->item, maps);
  // By now the filter has to be an And or an Or, since the Or pointer is dereferenced without a
  // test. A new filter kind needs its branch above this line. An empty list passes.
  const auto& items = f.is<SF::And>() ? f.as<SF::And>()->items : f.as<SF::Or>()->items;
  for (const auto& c : items) DALQ_TRY(check_filter(c, maps));
  return Unit{};
}

// Tells operand() which side of the comparison it is resolving. It matters only for a label with
// an unknown variable in entity mode: on the left that is an error, on the right the label gets
// slot 0.
enum class OperandSide { Left, Right };

// Resolution of a filter. Global mode looks names up in their own map, then
// the scalar map; entity mode uses the id map (nodes and relationships).
struct FilterResolver {
  // Held by value together with its mode flags, so filter_copy() can set scalars_by_name on this
  // one without affecting the resolver it was called from.
  Resolver r;
  // Selects entity mode, in which nodes and rels of the resolver are the same map. A property
  // whose variable is missing there is not an error but becomes a row field read by name.
  bool entity;

  // Resolves one side of a comparison. For a property the order is: the graph variable's slot,
  // then a scalar with a marker key, then a row field by name, and last an error.
  Result<RO, EngineError> operand(const SO& o, OperandSide side) {
    return std::visit(
        [&](const auto& x) -> Result<RO, EngineError> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, SO::Prop>) {
            const NameSlotMap& m = x.kind == GraphVarKind::Node ? r.nodes : r.rels;
            if (auto s = ir::slot_of(m, x.var)) return RO{RO::Prop{x.kind, *s, x.key}};
            // Marker keys are tested before the general row field case below, which would
            // otherwise take them; they need the expression that row_key_access() builds from the
            // scalar's slot.
            if (auto s = ir::slot_of(r.scalars, x.var); s && ir::is_row_value_marker_key(x.key))
              return RO{RO::Expr{Box<RE>(ir::row_key_access(*s, x.var, x.key))}};
            // With id map {n: 0}, entity mode turns n.age into Prop{Node, 0, "age"} and s.age into
            // RowField{"s", "age"}. In global mode s must be a known scalar to get this far.
            if (entity || ir::slot_of(r.scalars, x.var)) return RO{RO::RowField{x.var, x.key}};
            return make_err(EngineError::invalid_query("resolve_filter_sym_global_with_unwind: unknown var '" + x.var + "' (kind=" +
                                (x.kind == GraphVarKind::Node ? "Node" : "Edge") + ")"));
          } else if constexpr (std::is_same_v<T, SO::Label>) {
            if (auto s = ir::slot_of(r.nodes, x.var)) return RO{RO::Label{*s, x.label}};
            if (entity && side == OperandSide::Right) return RO{RO::Label{0, x.label}};
            if (entity) return make_err(EngineError::invalid_query("missing var id in acc_strict (Label): '" + x.var + "'"));
            return make_err(EngineError::invalid_query("resolve_filter_sym_global_with_unwind: unknown node var '" + x.var + "' in Label()"));
          } else if constexpr (std::is_same_v<T, SO::Expr>) {
            return RO{RO::Expr{DALQ_TRY(r.box(x.expr))}};
          } else if constexpr (std::is_same_v<T, SO::RowField>) {
            return RO{RO::RowField{x.alias, x.field}};
          } else if constexpr (std::is_same_v<T, SO::Const>) {
            return RO{RO::Const{x.value}};
          } else {
            // A named path of the block is its value.
            if (!ir::slot_of(r.scalars, x.name))
              if (auto s = ir::slot_of(r.paths, x.name)) return RO{RO::Expr{Box<RE>(RE{RE::RuntimePathRef{*s}})}};
            // The name is passed on as it stands, whether or not a scalar of that name exists.
            return RO{RO::BindCol{x.name}};
          }
        },
        o.v);
  }

  // Rebuilds a filter with the same shape: nested And and Or lists are neither flattened nor
  // reordered, and an empty list stays empty.
  Result<RF, EngineError> filter(const SF& f) {
    if (const auto* p = f.as<SF::Pred>()) {
      RO lhs = DALQ_TRY(operand(p->pred.lhs, OperandSide::Left));
      std::optional<RO> rhs;
      // A predicate without a right side keeps it absent, so operators that take one operand come
      // through unchanged.
      if (p->pred.rhs) rhs = DALQ_TRY(operand(*p->pred.rhs, OperandSide::Right));
      return RF{RF::Pred{ir::ResPredicate{std::move(lhs), p->pred.op, std::move(rhs)}}};
    }
    if (const auto* ep = f.as<SF::ExistsPattern>()) {
      auto pat = DALQ_TRY(r.pattern(*ep->pattern, entity ? "missing correlated var id in resolve_filter_sym for pattern predicate: '"
                                                         : "resolve_filter_sym_global_with_unwind: unknown var in pattern predicate: '"));
      return RF{RF::ExistsPattern{Box<ir::IRExistsPatternT<Slot>>(std::move(pat))}};
    }
    if (const auto* sq = f.as<SF::ExistsSubquery>()) {
      // The body is copied as it is and only the correlations get slots, in their original order.
      ir::IRExistsSubqueryT<Slot> out{sq->subquery.body, {}};
      for (const auto& c : sq->subquery.correlations)
        out.correlations.push_back(DALQ_TRY(r.correlation(c, "missing correlated var id in subquery: '")));
      return RF{RF::ExistsSubquery{std::move(out)}};
    }
    if (const auto* n = f.as<SF::Not>()) return RF{RF::Not{Box<RF>(DALQ_TRY(filter(*n->item)))}};
    bool is_and = f.is<SF::And>();
    // As in check_filter(), anything that is not an And at this point must be an Or.
    const auto& items = is_and ? f.as<SF::And>()->items : f.as<SF::Or>()->items;
    std::vector<RF> out;
    for (const auto& c : items) out.push_back(DALQ_TRY(filter(c)));
    if (is_and) return RF{RF::And{std::move(out)}};
    return RF{RF::Or{std::move(out)}};
  }
};

}  // namespace

// Checker receives its own copy of the scalars, because a comprehension adds its iterator there
// for a while; the caller's map stays untouched.
Status<EngineError> resolve_graph_expr(const SE& e, const SlotMaps& maps) {
  Checker c{maps, maps.scalars};
  return c.expr(e);
}

// Checks the whole expression, then resolves it. The order matters beyond the wording of errors:
// the resolver turns a RowField with an unknown alias into a resolved one without complaint, so
// the check is what refuses it.
Result<RE, EngineError> resolve_any_expr(const SE& e, const SlotMaps& maps) {
  DALQ_TRY(resolve_graph_expr(e, maps));
  Resolver r{maps.nodes, maps.rels, maps.paths, maps.scalars};
  return r.expr(e);
}

// The same as resolve_any_expr() with an empty path map, so a path can be reached only through a
// scalar that holds it.
Result<RE, EngineError> resolve_any_expr_no_paths(const SE& e, const NameSlotMap& nodes, const NameSlotMap& rels,
                                                  const NameSlotMap& scalars) {
  return resolve_any_expr(e, SlotMaps{nodes, rels, {}, scalars});
}

Result<RE, EngineError> resolve_set_expr_or_graph(const SE& e, const NameSlotMap& nodes, const NameSlotMap& rels,
                                                  const NameSlotMap& scalars, const NameSlotMap& paths) {
  // The parameters come as scalars, then paths, while SlotMaps and Resolver take paths before
  // scalars. All are of one type, so a swap here would compile and look names up in the wrong map.
  DALQ_TRY(resolve_graph_expr(e, SlotMaps{nodes, rels, paths, scalars}));
  Resolver r{nodes, rels, paths, scalars};
  // Has to be set before expr() runs, since each nested variable and graph expression consults it.
  // Patterns inside the value resolve their WHERE with a new resolver in which the flag is off.
  r.set_mode = true;
  return r.expr(e);
}

// Finds the slot a SET writes to; the flag in the result is true for a node and false for a
// relationship. Nodes are tried first, so a name present in both maps counts as a node.
Result<SetTarget, EngineError> lookup_set_target(const std::string& name, const NameSlotMap& nodes,
                                                 const NameSlotMap& rels) {
  if (auto s = ir::slot_of(nodes, name)) return SetTarget{*s, true};
  if (auto s = ir::slot_of(rels, name)) return SetTarget{*s, false};
  return make_err(EngineError::invalid_query("undefined variable '" + name + "'"));
}

// Consults the nodes alone, so a relationship's name and an unknown name give the same message.
Result<Slot, EngineError> expect_node_var(const std::string& name, const NameSlotMap& nodes) {
  if (auto s = ir::slot_of(nodes, name)) return *s;
  return make_err(EngineError::invalid_query("'" + name + "' is not a node variable"));
}

Result<Slot, EngineError> expect_rel_var(const std::string& name, const NameSlotMap& rels) {
  if (auto s = ir::slot_of(rels, name)) return *s;
  return make_err(EngineError::invalid_query("'" + name + "' is not a relationship variable"));
}

// Runs the check without resolving, for callers that want to refuse a filter before they have a
// use for its resolved form.
Status<EngineError> check_global_filter_vars(const SF& f, const SlotMaps& maps) { return check_filter(f, maps); }

Result<RF, EngineError> resolve_filter_guarded(const SF& f, const SlotMaps& maps) {
  // Without this check, a row field with an unknown alias would pass through filter() by name and
  // the query would not be refused here.
  DALQ_TRY(check_filter(f, maps));
  FilterResolver fr{Resolver{maps.nodes, maps.rels, maps.paths, maps.scalars}, false};
  return fr.filter(f);
}

Result<RF, EngineError> resolve_filter_sym(const SF& f, const NameSlotMap& id_map) {
  // Being static, the empty map outlives the call, so the references the resolver keeps to it stay
  // valid.
  static const NameSlotMap empty;
  return resolve_filter_sym(f, id_map, empty);
}

// Entity mode: one id map serves as both nodes and relationships, so a lookup succeeds whatever
// kind the operand records. No check runs first and there are no paths; row fields, bound columns
// and properties of unknown variables come out by name.
Result<RF, EngineError> resolve_filter_sym(const SF& f, const NameSlotMap& id_map, const NameSlotMap& scalars) {
  static const NameSlotMap empty;
  FilterResolver fr{Resolver{id_map, id_map, empty, scalars}, true};
  return fr.filter(f);
}

// A pattern's own WHERE speaks of the pattern's aliases; in the resolved form
// their slots are the positions of the aliased elements in the pattern.
// Values of the enclosing row are read by name.
Result<RF, EngineError> Resolver::filter_copy(const SF& f) {
  static const NameSlotMap empty;
  // Both kinds look in pattern_slots, as positions count nodes and edges together. For
  // (a)-[r]->(b) WHERE b.age > 3 the left side becomes Prop{Node, 2, "age"}. The new resolver has
  // its own pattern_slots, so a pattern nested in this WHERE cannot overwrite the positions being
  // read here.
  FilterResolver fr{Resolver{pattern_slots, pattern_slots, empty, scalars}, true};
  fr.r.scalars_by_name = true;
  return fr.filter(f);
}

// Appends the variable names of a filter's direct operands to out, from left to right. Earlier
// content of out is kept and a name that occurs twice is added twice. Names inside embedded
// expressions, pattern predicates and subqueries are not collected, so the list does not cover
// everything the filter depends on.
void collect_filter_var_names(const SF& f, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SF::Pred>) {
          auto one = [&](const SO& o) {
            if (const auto* p = std::get_if<SO::Prop>(&o.v)) out.push_back(p->var);
            else if (const auto* rf = std::get_if<SO::RowField>(&o.v)) out.push_back(rf->alias);
            else if (const auto* l = std::get_if<SO::Label>(&o.v)) out.push_back(l->var);
            else if (const auto* b = std::get_if<SO::BindCol>(&o.v)) out.push_back(b->name);
          };
          one(x.pred.lhs);
          if (x.pred.rhs) one(*x.pred.rhs);
        } else if constexpr (std::is_same_v<T, SF::And> || std::is_same_v<T, SF::Or>) {
          for (const auto& c : x.items) collect_filter_var_names(c, out);
        } else if constexpr (std::is_same_v<T, SF::Not>) {
          collect_filter_var_names(*x.item, out);
        }
      },
      f.v);
}

namespace {

// The variable a node/value equality operand names, with whether it is a
// property of a scalar written as a row field (never a node property).
struct EqSide {
  // Points into the operand it was read from, so it must not be used once that operand has been
  // moved or swapped. Null means the operand is of a form that cannot take part.
  const std::string* name = nullptr;
  bool row_field = false;
};

// Recognises two forms: a property, which may belong to a node or a scalar, and an expression that
// is just a row field, which is certainly a scalar's. Constants, labels, larger expressions and a
// RowField that is itself the operand give a null name.
EqSide eq_side(const SO& o) {
  if (const auto* p = std::get_if<SO::Prop>(&o.v)) return {&p->var, false};
  if (const auto* x = std::get_if<SO::Expr>(&o.v))
    if (const auto* rf = x->expr->as<SE::RowField>()) return {&rf->alias, true};
  return {};
}

// The node name an equality is keyed under, if it is one to move.
std::optional<std::string> node_value_key(const SF::Pred& p, const NameSlotMap& nodes, const NameSlotMap& scalars) {
  // Only an equality with two operands can be moved; every other operator stays with the remaining
  // filters.
  if (p.pred.op != ir::PropOp::Eq || !p.pred.rhs) return std::nullopt;
  EqSide l = eq_side(p.pred.lhs), r = eq_side(*p.pred.rhs);
  if (!l.name || !r.name) return std::nullopt;
  // A row field is a value alias property whatever else the name is.
  const bool nl = !l.row_field && nodes.count(*l.name), sl = scalars.count(*l.name) > 0;
  // A name can be both a node and a scalar, so each side has two flags. A row field clears the
  // node flag, which is what settles some of the ambiguous cases below.
  const bool nr = !r.row_field && nodes.count(*r.name), sr = scalars.count(*r.name) > 0;
  // The node side must be clear and the other side a value. With node n and scalar x, n.id = x.id
  // gives n here, and x.id = n.id gives n two lines down. If n is also a scalar, the first form
  // still gives n when the right side is a row field. Two nodes, n.id = m.id, match none of the
  // four tests and are not moved, nor are two plain properties whose names are each both node and
  // scalar.
  if (nl && sr && (!sl || r.row_field)) return *l.name;
  if (nl && !sr && sl && nr) return *r.name;
  if (!nl && !sr && sl && nr) return *r.name;
  if (!nl && l.row_field && sl && nr) return *r.name;
  return std::nullopt;
}

}  // namespace

// Sorts a filter into equalities between a node and a row value, grouped by node name, and
// everything else. The filter is taken by value and its parts are moved into the outputs. Both
// outputs are added to and not cleared, which is what lets the recursion over And collect into the
// same containers.
void split_node_scalar_equalities(SF f, const NameSlotMap& nodes, const NameSlotMap& scalars,
                                  std::map<std::string, SF>& per_node, std::vector<SF>& remaining) {
  if (auto* a = f.as<SF::And>()) {
    // Only And is opened, at any depth, because its parts must all hold and can be applied
    // separately. Or and Not go to remaining whole, even if they contain such an equality, as
    // taking one part out would change their meaning.
    for (auto& c : a->items) split_node_scalar_equalities(std::move(c), nodes, scalars, per_node, remaining);
    return;
  }
  if (auto* p = f.as<SF::Pred>()) {
    // The key is a string of its own and not a pointer into the predicate, so it survives the swap
    // and the move of f that follow.
    if (auto key = node_value_key(*p, nodes, scalars)) {
      // Entity filters read the entity's property on the left; = is symmetric.
      const auto* lp = std::get_if<SO::Prop>(&p->pred.lhs.v);
      // x.id = n.id with key n becomes n.id = x.id. A left side that is not a property at all,
      // such as a row field, is swapped as well. The right side can be dereferenced because a key
      // is returned only when it is present.
      if (!lp || lp->var != *key) std::swap(p->pred.lhs, *p->pred.rhs);
      auto it = per_node.find(*key);
      if (it == per_node.end()) {
        // p points into f, so it must not be used after this move.
        per_node.emplace(*key, std::move(f));
      } else {
        // Further equalities for the same node are joined to the earlier ones with And. The old
        // filter is moved out before the entry is overwritten, and a third equality nests as
        // And{And{first, second}, third}.
        std::vector<SF> two;
        two.push_back(std::move(it->second));
        two.push_back(std::move(f));
        it->second = SF{SF::And{std::move(two)}};
      }
      return;
    }
  }
  // Whatever was not moved keeps its original order here.
  remaining.push_back(std::move(f));
}

}  // namespace dalq::lower
