/*
 * Gathers the variable names used in analyzed expressions and patterns, and ties names to slots
 * for a query block. The expression and pattern collectors call each other, because patterns hold
 * property expressions and expressions hold patterns. A node or relationship slot is the position
 * of its name in a name list, so the lists and their maps must grow together and entries must not
 * move. Elements without a variable get generated names with reserved prefixes, which the
 * visibility test and the map builder then recognise. Named paths are bound last, by translating a
 * match's own slots through names into the slots of the block.
 */
#include "core/engine/lower/block_collectors.h"

#include <algorithm>
#include <limits>
#include <map>

namespace dalq::lower {

namespace {

// An absent optional operand adds no names.
void opt_names(const OptExprBox& e, SortedNames& out) {
  if (e) collect_expr_var_names(**e, out);
}

void match_names(const Clause::Match& m, SortedNames& out) {
  for (const auto& p : m.pattern) collect_pattern_var_names(p.elements, out);
  if (m.where_) collect_expr_var_names(*m.where_, out);
}

}  // namespace

// Adds to out without clearing it, so one set can gather over several calls. Names bound inside
// the expression are not taken out again: for [x IN xs WHERE x > 1] both xs and x are collected, x
// through its use in the condition.
void collect_expr_var_names(const AnalyzedExpr& e, SortedNames& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, VarE>) {
          // The star is carried as a VarE but names no variable.
          if (x.name != "*") out.insert(x.name);
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          collect_expr_var_names(*x.op.left, out);
          collect_expr_var_names(*x.op.right, out);
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          collect_expr_var_names(*x.op.left, out);
          opt_names(x.op.right, out);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          std::visit(
              [&](const auto& g) {
                using G = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<G, GeneralOp::PlusPrime>) {
                  collect_expr_var_names(*g.left, out);
                  collect_expr_var_names(*g.right, out);
                } else if constexpr (std::is_same_v<G, GeneralOp::PropertyAccess>) {
                  // The key of `x.k` is a property name, not a variable.
                  collect_expr_var_names(*g.base, out);
                  if (!std::holds_alternative<VarE>(g.key->v)) collect_expr_var_names(*g.key, out);
                } else if constexpr (std::is_same_v<G, GeneralOp::ListAccess>) {
                  collect_expr_var_names(*g.list, out);
                  collect_expr_var_names(*g.index, out);
                } else if constexpr (std::is_same_v<G, GeneralOp::ListSlice>) {
                  collect_expr_var_names(*g.list, out);
                  opt_names(g.range.start, out);
                  opt_names(g.range.end, out);
                } else if constexpr (std::is_same_v<G, GeneralOp::Assign> ||
                                     std::is_same_v<G, GeneralOp::PlusAssign>) {
                  collect_expr_var_names(*g.target, out);
                  collect_expr_var_names(*g.value, out);
                } else {
                  // The remaining operators hold a single operand in expr; an operator of another
                  // shape needs its own branch above.
                  collect_expr_var_names(*g.expr, out);
                }
              },
              x.op.op);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          collect_expr_var_names(*x.expr, out);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          for (const auto& a : x.args) collect_expr_var_names(a, out);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          std::visit(
              [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                // The simple form, CASE x WHEN 1, has a test expression; the other form goes
                // straight to its branches.
                if constexpr (std::is_same_v<C, CaseExpr::SCase>) collect_expr_var_names(*c.test, out);
                for (const auto& w : c.when) {
                  collect_expr_var_names(*w.predicate_or_value, out);
                  collect_expr_var_names(*w.result, out);
                }
                // The default is read without a check, so both forms must carry an expression
                // here.
                collect_expr_var_names(*c.else_, out);
              },
              x.expr.c);
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          collect_expr_var_names(*x.comp.iterator.expression, out);
          opt_names(x.comp.condition, out);
          opt_names(x.comp.transform, out);
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          collect_pattern_var_names(x.comp.pattern.elements, out);
          opt_names(x.comp.where_, out);
          collect_expr_var_names(*x.comp.expr, out);
        } else if constexpr (std::is_same_v<T, PatternPredicateE>) {
          collect_pattern_var_names(x.pred.pattern.elements, out);
        } else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) {
          std::visit(
              [&](const auto& q) {
                using Q = std::decay_t<decltype(q)>;
                if constexpr (std::is_same_v<Q, ExistentialSubquery::PatternWhere>) {
                  for (const auto& p : q.patterns) collect_pattern_var_names(p.elements, out);
                  opt_names(q.where_, out);
                } else {
                  // Four clause kinds are read here, WITH and RETURN through their item
                  // expressions; a name that occurs only in another kind of clause is not
                  // collected.
                  for (const auto& c : q.clauses) {
                    if (const auto* m = std::get_if<Clause::Match>(&c.v)) match_names(*m, out);
                    else if (const auto* om = std::get_if<Clause::OptionalMatch>(&c.v)) match_names(om->match_, out);
                    else if (const auto* w = std::get_if<Clause::With>(&c.v))
                      for (const auto& i : w->exprs) collect_expr_var_names(i, out);
                    else if (const auto* r = std::get_if<Clause::Return>(&c.v))
                      for (const auto& i : r->exprs) collect_expr_var_names(i, out);
                  }
                }
              },
              x.sub.q);
        }
        // ValueE, ListE, MapE, ParameterE, ErrorE: literals are not searched.
      },
      e.v);
}

// Property keys are not variables, so only the values of the property maps are searched. The
// bounds of a variable-length relationship are expressions and may name variables too.
void collect_pattern_var_names(const std::vector<PatternElement>& elements, SortedNames& out) {
  for (const auto& el : elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (n->var) out.insert(*n->var);
      if (n->properties)
        for (const auto& pe : *n->properties) collect_expr_var_names(*pe.value, out);
    } else {
      const auto& r = std::get<RelationPattern>(el);
      if (r.var) out.insert(*r.var);
      if (r.range) {
        opt_names(r.range->start, out);
        opt_names(r.range->end, out);
      }
      if (r.properties)
        for (const auto& pe : *r.properties) collect_expr_var_names(*pe.value, out);
    }
  }
}

// Keeps the order of writing and the repeats: the paths (a)-->(b) and (b)-->(c) give a, b, b, c.
// Unnamed nodes leave no gap, so a position here is not an element index.
std::vector<std::string> pattern_node_var_names(const std::vector<PathPattern>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns)
    for (const auto& el : p.elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->var) out.push_back(*n->var);
  return out;
}

// The sets drop repeats, so (a)-[r]->(a) gives the nodes {a} and the relationships {r}. The result
// holds the nodes first, then the relationships.
std::pair<std::vector<std::string>, std::vector<std::string>> pattern_var_name_lists(const PathPattern& pattern) {
  SortedNames nodes, rels;
  for (const auto& el : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (n->var) nodes.insert(*n->var);
    } else if (const auto& r = std::get<RelationPattern>(el); r.var) {
      rels.insert(*r.var);
    }
  }
  return {std::vector<std::string>(nodes.begin(), nodes.end()), std::vector<std::string>(rels.begin(), rels.end())};
}

// Names starting with a double underscore are internal, except those generated for MERGE and
// CREATE elements: __merge_0_n1 and __createp0_n0 are visible, __anon_n0 and the empty name are
// not. The prefixes must match the ones the naming functions below write.
bool is_visible_alias(const std::string& name) {
  if (name.empty()) return false;
  return !name.starts_with("__") || name.starts_with("__merge_") || name.starts_with("__createp");
}

// The slot is the index of the name just appended: with two names present, a new one gets slot 2.
// A known name keeps its slot and is not appended again, so the call can be repeated.
void register_visible_var(const std::string& name, std::vector<std::string>& names, ir::NameSlotMap& map) {
  if (!is_visible_alias(name) || map.count(name)) return;
  names.push_back(name);
  map[name] = static_cast<ir::Slot>(names.size() - 1);
}

// Skipped names still use up their index, so the slots stay true to the list: a, __anon_n1, b with
// the prefix __anon_n gives a -> 0 and b -> 2.
ir::NameSlotMap enumerate_names(const std::vector<std::string>& names, const std::string& skip_prefix) {
  ir::NameSlotMap out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // The prefix is tested for emptiness first because each string starts with the empty one, and
    // an empty prefix means that no name is skipped by it.
    if (n.empty() || (!skip_prefix.empty() && n.starts_with(skip_prefix.c_str()))) continue;
    // emplace leaves an existing entry alone, so a repeated name keeps its first slot.
    out.emplace(n, static_cast<ir::Slot>(i));
  }
  return out;
}

// The index in the generated name keeps these names apart within a list: a followed by an empty
// name becomes a, __anon_n1. Slots do not move, as names are filled in where they stand.
void name_anonymous_pattern_vars(MatchLowering& m) {
  for (std::size_t i = 0; i < m.node_names.size(); ++i)
    if (m.node_names[i].empty()) m.node_names[i] = "__anon_n" + std::to_string(i);
  for (std::size_t i = 0; i < m.rel_names.size(); ++i)
    if (m.rel_names[i].empty()) m.rel_names[i] = "__anon_r" + std::to_string(i);
  // The maps are built anew after the naming, and the prefixes keep the generated names out, so no
  // lookup by name can reach an anonymous element. Entries a map held before are lost.
  m.node_map = enumerate_names(m.node_names, "__anon_n");
  m.rel_map = enumerate_names(m.rel_names, "__anon_r");
}

// Gives each unnamed element of one MERGE pattern a name that the later steps can refer to. With
// the counter at 3, ()-[]->() becomes __merge_3_n0, __merge_3_r0, __merge_3_n1. The caller must
// pass the same counter for patterns whose names may meet, or the names repeat.
void name_anonymous_merge_elements(Clause::Merge& merge, std::uint64_t& counter) {
  auto& elements = merge.pattern.elements;
  bool any_unnamed = std::any_of(elements.begin(), elements.end(),
                                 [](const PatternElement& el) { return !std::visit([](const auto& x) { return x.var.has_value(); }, el); });
  // A fully named pattern does not use up a number.
  if (!any_unnamed) return;
  const std::uint64_t k = counter++;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if (x.var) return;
          const char* kind = std::is_same_v<T, NodePattern> ? "n" : "r";
          // Nodes and relationships alternate in a path, so elements 0, 1, 2 get the numbers 0, 0,
          // 1 and the letter tells node 0 from relationship 0. Named elements count as well: in
          // (a)-[]->() the last node is n1.
          x.var = "__merge_" + std::to_string(k) + "_" + kind + std::to_string(i / 2);
        },
        elements[i]);
  }
}

// Works like the MERGE naming but with its own prefix, so the two cannot clash even at equal
// counters: at 2 the first node is __createp2_n0.
void name_anonymous_create_path_elements(PathPattern& pattern, std::uint64_t& counter) {
  auto& elements = pattern.elements;
  bool any_unnamed = std::any_of(elements.begin(), elements.end(),
                                 [](const PatternElement& el) { return !std::visit([](const auto& x) { return x.var.has_value(); }, el); });
  if (!any_unnamed) return;
  const std::uint64_t k = counter++;
  for (std::size_t i = 0; i < elements.size(); ++i)
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if (x.var) return;
          const char* kind = std::is_same_v<T, NodePattern> ? "n" : "r";
          x.var = "__createp" + std::to_string(k) + "_" + kind + std::to_string(i / 2);
        },
        elements[i]);
}

// Gathers the names first, so a variable used in several optional patterns is declared once. New
// names go to the end of the lists, which leaves the slots already handed out valid; a name that
// is already mapped keeps its slot.
void declare_optional_match_vars(const std::vector<std::vector<PathPattern>>& optional_patterns,
                                 std::vector<std::string>& node_names, ir::NameSlotMap& node_map,
                                 std::vector<std::string>& rel_names, ir::NameSlotMap& rel_map) {
  SortedNames nodes, rels;
  for (const auto& patterns : optional_patterns)
    for (const auto& p : patterns)
      for (const auto& el : p.elements) {
        if (const auto* n = std::get_if<NodePattern>(&el)) {
          if (n->var) nodes.insert(*n->var);
        } else if (const auto& r = std::get<RelationPattern>(el); r.var && !r.var->empty() && !r.range) {
          // A variable-length relationship's variable is a list value, not a
          // relationship.
          rels.insert(*r.var);
        }
      }
  for (const auto& n : nodes)
    if (!node_map.count(n)) {
      node_names.push_back(n);
      node_map[n] = static_cast<ir::Slot>(node_names.size() - 1);
    }
  for (const auto& r : rels)
    if (!rel_map.count(r)) {
      rel_names.push_back(r);
      rel_map[r] = static_cast<ir::Slot>(rel_names.size() - 1);
    }
}

// True when a pattern comprehension, a pattern predicate or an existential subquery occurs at a
// place this walk reaches; it stops at the first one found. The constructs themselves are not
// entered, since their presence settles the answer.
bool ast_expr_has_subquery(const AnalyzedExpr& e) {
  auto rec = [](const AnalyzedExpr& x) { return ast_expr_has_subquery(x); };
  // A missing operand counts as having no subquery.
  auto opt = [&](const OptExprBox& x) { return x && rec(**x); };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PatternComprehensionE> || std::is_same_v<T, PatternPredicateE> ||
                      std::is_same_v<T, ExistentialSubqueryE>) {
          return true;
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return rec(*x.op.left) || rec(*x.op.right);
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          return rec(*x.op.left) || opt(x.op.right);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          return std::visit(
              [&](const auto& g) -> bool {
                using G = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<G, GeneralOp::PlusPrime>) return rec(*g.left) || rec(*g.right);
                else if constexpr (std::is_same_v<G, GeneralOp::PropertyAccess>) return rec(*g.base) || rec(*g.key);
                else if constexpr (std::is_same_v<G, GeneralOp::ListAccess>) return rec(*g.list) || rec(*g.index);
                else if constexpr (std::is_same_v<G, GeneralOp::ListSlice>)
                  return rec(*g.list) || opt(g.range.start) || opt(g.range.end);
                else if constexpr (std::is_same_v<G, GeneralOp::Assign> || std::is_same_v<G, GeneralOp::PlusAssign>)
                  return rec(*g.target) || rec(*g.value);
                else return rec(*g.expr);
              },
              x.op.op);
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          return rec(*x.comp.iterator.expression) || opt(x.comp.condition) || opt(x.comp.transform);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          return std::visit(
              [&](const auto& c) -> bool {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, CaseExpr::SCase>)
                  if (rec(*c.test)) return true;
                for (const auto& w : c.when)
                  if (rec(*w.predicate_or_value) || rec(*w.result)) return true;
                return rec(*c.else_);
              },
              x.expr.c);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return rec(*x.expr);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          // A call without arguments gives false.
          return std::any_of(x.args.begin(), x.args.end(), rec);
        } else if constexpr (std::is_same_v<T, MapE>) {
          // A map counts through its values, so one entry holding an EXISTS is enough.
          for (const auto& pe : x.entries)
            if (rec(*pe.value)) return true;
          return false;
        } else {
          return false;
        }
      },
      e.v);
}

// The last valid index must be index, hence the + 1: two names and index 4 give five entries, the
// new ones empty. A longer list is never cut.
void ensure_len_at_least(std::vector<std::string>& names, std::size_t index) {
  if (names.size() < index + 1) names.resize(index + 1);
}

// Takes the highest slot plus one instead of the map's size, because the slots may have gaps: {p:
// 0, q: 4} gives 5, an empty map 0.
ir::Slot next_path_slot(const ir::NameSlotMap& paths) {
  ir::Slot next = 0;
  for (const auto& [name, slot] : paths) next = std::max<ir::Slot>(next, slot + 1);
  return next;
}

// Binds each path of the match that has a name; unnamed ones are passed over. A name the block
// already knows keeps its path slot, a new one takes the counter's value and is entered in
// block_paths. The counter must therefore start above the slots in use, as next_path_slot computes
// it. With translate false the match's node and relationship slots are taken over unchanged.
std::vector<PathBinding> register_named_paths(const MatchLowering& m, const ir::NameSlotMap& block_nodes,
                                              const ir::NameSlotMap& block_rels, ir::NameSlotMap& block_paths,
                                              ir::Slot& counter, bool translate) {
  std::vector<PathBinding> out;
  if (m.path_map.empty() || m.paths.empty()) return out;
  // Turns the map round, from index to name, for the lookup by record below; if two names share an
  // index, the first one met stays.
  std::map<std::uint64_t, std::string> names;
  for (const auto& [name, idx] : m.path_map) names.emplace(idx, name);
  // The largest Slot value marks an element without a slot in the block; whoever reads a binding
  // must test for it before using the slot as an index.
  constexpr ir::Slot kMissing = std::numeric_limits<ir::Slot>::max();
  // Goes from the match's slot to its name and from there to the block's slot: with the names a, b
  // and the block map {b: 5}, slot 1 gives 5 and slot 0 gives kMissing.
  auto block_slot = [](const std::vector<std::string>& own, std::uint64_t s, const ir::NameSlotMap& block) {
    if (s >= own.size() || own[s].empty()) return kMissing;
    auto it = block.find(own[s]);
    return it == block.end() ? kMissing : it->second;
  };
  for (const auto& rec : m.paths) {
    // Record indexes count from the match's first path slot: with first_path_slot 2, the record of
    // index 1 is looked up under 3.
    auto name = names.find(m.first_path_slot + rec.index);
    if (name == names.end()) continue;
    PathBinding b;
    if (auto it = block_paths.find(name->second); it != block_paths.end()) {
      b.path = it->second;
    } else {
      b.path = counter++;
      block_paths.emplace(name->second, b.path);
    }
    // An element without a block slot is still pushed, as kMissing, so the positions in the
    // binding stay those of the record.
    for (auto n : rec.nodes)
      b.nodes.push_back(translate ? block_slot(m.node_names, n, block_nodes) : static_cast<ir::Slot>(n));
    for (auto r : rec.rels)
      b.rels.push_back(translate ? block_slot(m.rel_names, r, block_rels) : static_cast<ir::Slot>(r));
    b.hops = rec.hops;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace dalq::lower
