#include "core/engine/statement_prep.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/blocks.h"
#include "core/engine/lower/create_lowering.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/projection.h"
#include "core/engine/projection_columns.h"
#include "core/engine/unwind_forms.h"
#include "core/engine/written_name_marks.h"
#include "ql/analyzer/expr_children.h"
#include "ql/analyzer/statement_depth.h"
#include "ql/parse_entry.h"

namespace dalq {

namespace {

bool has_relationship(const std::vector<PathPattern>& ps) {
  for (const auto& p : ps)
    for (const auto& el : p.elements)
      if (std::holds_alternative<RelationPattern>(el)) return true;
  return false;
}

// ---- boolean operand check --------------------------------------------------

struct BoolCheck {
  Status<EngineError> test(const AnalyzedExpr& e, const char* op) {
    const AnalyzedExpr* x = &e;
    while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
    bool bad = false;
    switch (x->form()) {
      case 0: case 1: case 3: case 4: case 5: case 10: case 16:  // string/list ops, lists, comprehensions, arithmetic, maps
        bad = true;
        break;
      case 2: {
        const PrimV& v = std::get<ValueE>(x->v).value;
        bad = !std::holds_alternative<NullV>(v) && !std::holds_alternative<BoolV>(v);
        break;
      }
      default:
        break;
    }
    if (!bad) return Unit{};
    return make_err(EngineError::invalid_query(std::string("InvalidArgumentType: ") + op +
                                               " expects boolean operands, got " + lower::expr_given(*x)));
  }

  Status<EngineError> where(const AnalyzedExpr* e) { return e ? test(*e, "WHERE") : Status<EngineError>(Unit{}); }
  static const AnalyzedExpr* opt(const OptExprBox& b) { return b && b->get() ? b->get() : nullptr; }
  static const AnalyzedExpr* opt(const std::optional<AnalyzedExpr>& e) { return e ? &*e : nullptr; }

  // Checks e's own operands, then its children.
  Status<EngineError> expr(const AnalyzedExpr& e) {
    if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
      const char* name = nullptr;
      switch (b->op.kind) {
        case BooleanOpKind::And: name = "AND"; break;
        case BooleanOpKind::Or: name = "OR"; break;
        case BooleanOpKind::Xor: name = "XOR"; break;
        case BooleanOpKind::Not: name = "NOT"; break;
        default: break;
      }
      DALQ_TRY(box_then(b->op.left.get()));
      if (b->op.right) DALQ_TRY(box_then(b->op.right->get()));
      if (name) {
        DALQ_TRY(test(*b->op.left, name));
        if (b->op.right) DALQ_TRY(test(**b->op.right, name));
      }
      return Unit{};
    }
    if (const auto* s = std::get_if<ExistentialSubqueryE>(&e.v)) {
      if (const auto* q = std::get_if<ExistentialSubquery::RegularQuery>(&s->sub.q)) return clauses(q->clauses);
    }
    Status<EngineError> st = Unit{};
    for_each_child_expr(e, [&](const AnalyzedExpr& c) {
      if (st.ok()) st = expr(c);
    });
    DALQ_TRY(std::move(st));
    if (const auto* c = std::get_if<ListComprehensionE>(&e.v)) return where(opt(c->comp.condition));
    if (const auto* c = std::get_if<PatternComprehensionE>(&e.v)) return where(opt(c->comp.where_));
    if (const auto* s = std::get_if<ExistentialSubqueryE>(&e.v)) {
      if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&s->sub.q)) return where(opt(pw->where_));
    }
    return Unit{};
  }

  Status<EngineError> box_then(const AnalyzedExpr* e) { return e ? expr(*e) : Status<EngineError>(Unit{}); }

  Status<EngineError> clauses(const ClauseList& cs) {
    for (const auto& c : cs) {
      Status<EngineError> st = Unit{};
      for_each_clause_expr(c, [&](const AnalyzedExpr& e) {
        if (st.ok()) st = expr(e);
      });
      DALQ_TRY(std::move(st));
      if (const auto* m = std::get_if<Clause::Match>(&c.v)) DALQ_TRY(where(opt(m->where_)));
      if (const auto* m = std::get_if<Clause::OptionalMatch>(&c.v)) DALQ_TRY(where(opt(m->match_.where_)));
      if (const auto* m = std::get_if<Clause::MandatoryMatch>(&c.v)) DALQ_TRY(where(opt(m->match_.where_)));
      if (const auto* w = std::get_if<Clause::With>(&c.v)) DALQ_TRY(where(opt(w->where_)));
    }
    return Unit{};
  }
};

// ---- scope check ------------------------------------------------------------

// Every variable that a read (MATCH, WHERE, UNWIND, WITH, RETURN, ORDER BY)
// names must be bound by an earlier clause (or by the pattern it stands in).
// Checked once, before lowering: an unbound name would otherwise reach SQL as
// a column that does not exist. The writing clauses bind their names here
// and check their own expressions with their own messages. Subqueries and
// pattern predicates keep their own scopes and are not walked.
//
// The same walk knows what each name holds where the statement says so (a
// MATCH binds nodes, relationships and paths; a WITH or UNWIND of a literal,
// a parameter's value or a computed value binds no graph element), and fails
// a pattern that names as a node or relationship one that holds something
// else. Names whose value is known only when the statement runs (a list
// element, a function's result) are checked then, by the step that reads the
// pattern.
struct ScopeCheck {
  lower::NameSet scope;

  // What a name is known to hold before the statement runs.
  struct Held {
    enum class K : uint8_t { Unknown, Node, Relationship, Path, Value } k = K::Unknown;
    const char* what = nullptr;  // a value's kind, for the message ("an integer")
  };
  std::map<std::string, Held> held;

  static Held value(const char* what) { return Held{Held::K::Value, what}; }

  static const char* prim_kind(const PrimV& v) {
    switch (v.index()) {
      case 0: return nullptr;
      case 1: return "a boolean";
      case 2: return "an integer";
      case 3: return "a float";
      case 4: return "a string";
      default: return "a list";
    }
  }

  // A value known to be no node and no relationship, or what a name holds.
  Held held_by(const AnalyzedExpr& e) const {
    if (const auto* a = std::get_if<AliasE>(&e.v)) return held_by(*a->expr);
    if (const auto* v = std::get_if<VarE>(&e.v)) {
      auto it = held.find(v->name);
      return it == held.end() ? Held{} : it->second;
    }
    if (const auto* c = std::get_if<ValueE>(&e.v)) {
      // Null stands for no element: the pattern matches nothing.
      const char* what = prim_kind(c->value);
      return what ? value(what) : Held{};
    }
    if (const auto* f = std::get_if<FunctionE>(&e.v)) {
      // Functions whose result is never a node or relationship.
      const std::string name = lower::ascii_lower(f->name);
      for (const char* n : {"count", "size", "length", "id", "tointeger", "tofloat", "tostring", "toboolean", "type"})
        if (name == n) return value(nullptr);
      for (const char* n : {"range", "collect", "keys", "labels", "nodes", "relationships"})
        if (name == n) return value("a list");
      return Held{};
    }
    switch (e.form()) {
      case 0: return value("a string");                 // string concatenation
      case 1: case 3: case 4: case 5: return value("a list");  // list concatenation, lists, comprehensions
      case 8: case 9: case 17: case 18: return value("a boolean");  // comparisons, predicates
      case 10: return value(nullptr);                   // arithmetic
      case 16: return value("a map");
      default: return Held{};
    }
  }

  // What each row of UNWIND `e` holds.
  Held element_of(const AnalyzedExpr& e) const {
    if (const auto* a = std::get_if<AliasE>(&e.v)) return element_of(*a->expr);
    if (const auto* c = std::get_if<ValueE>(&e.v)) {
      switch (c->value.index()) {
        case 5: return value("a boolean");
        case 6: return value("an integer");
        case 7: return value("a float");
        case 8: return value("a string");
        default: return held_by(e);  // a value that is no list is its one row
      }
    }
    if (const auto* l = std::get_if<ListE>(&e.v)) {
      if (l->items.empty()) return Held{};
      Held out = held_by(l->items.front());
      for (const auto& item : l->items) {
        const Held h = held_by(item);
        if (h.k != Held::K::Value) return Held{};
        if (out.what != h.what) out.what = nullptr;
      }
      return out;
    }
    if (const auto* f = std::get_if<FunctionE>(&e.v); f && lower::ascii_lower(f->name) == "range")
      return value("an integer");
    return Held{};
  }

  // A pattern element naming `var` as a node (or relationship) while the
  // name holds something else.
  Status<EngineError> check_element(const std::string& var, bool node, bool variable_length) const {
    auto it = held.find(var);
    if (it == held.end()) return Unit{};
    const Held& h = it->second;
    using K = Held::K;
    const bool fits = h.k == K::Unknown || h.k == (node ? K::Node : K::Relationship) ||
                      (variable_length && h.k == K::Value);
    if (fits) return Unit{};
    const char* is = h.k == K::Node           ? "a node"
                     : h.k == K::Relationship ? "a relationship"
                     : h.k == K::Path         ? "a path"
                     : h.what                 ? h.what
                                              : "a value that is no graph element";
    return make_err(EngineError::invalid_query(
        fmt::format("VariableTypeConflict: '{}' is bound to {}, which cannot be a {} of a pattern", var, is,
                    node ? "node" : "relationship")));
  }

  // A path's name is always new: a name bound before the pattern (by an
  // earlier clause or an earlier pattern of the clause) or by one of its own
  // elements would stand for the path and for what it held at once, and the
  // reads would keep one of the two without a word.
  Status<EngineError> check_path_name(const PathPattern& p) const {
    const std::string& name = *p.var;
    bool bound = scope.count(name) > 0;
    for (const auto& el : p.elements) {
      const auto& var = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                                : std::get<RelationPattern>(el).var;
      bound = bound || var == name;
    }
    if (!bound) return Unit{};
    return make_err(EngineError::invalid_query(
        fmt::format("VariableAlreadyBound: '{}' is already bound, so it cannot name a path", name)));
  }

  // CREATE (a) or MERGE (a) of a node bound before (by an earlier clause or
  // pattern) writes nothing and, for MERGE, tests nothing: the statement
  // cannot mean that.
  Status<EngineError> lone_bound_node(const PathPattern& p, const char* clause) const {
    if (p.var || p.elements.size() != 1) return Unit{};
    const auto* n = std::get_if<NodePattern>(&p.elements.front());
    if (!n || !n->var || !scope.count(*n->var)) return Unit{};
    // Labels or properties on it have their own message where the write is lowered.
    if (!n->labels.empty() || (n->properties && !n->properties->empty())) return Unit{};
    return make_err(EngineError::invalid_query(fmt::format(
        "VariableAlreadyBound: {0} cannot write the node '{1}' alone, which is already bound; {0} ({1}) would "
        "write nothing",
        clause, *n->var)));
  }

  // Checks each element against what its name holds, then binds it; with
  // `creates`, only nodes are checked (a relationship written there is new).
  Status<EngineError> bind_checked(const PathPattern& p, bool creates, bool checks_path = true) {
    if (p.var && checks_path) DALQ_TRY(check_path_name(p));
    for (const auto& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (!n->var) continue;
        DALQ_TRY(check_element(*n->var, true, false));
        held.emplace(*n->var, Held{Held::K::Node});
      } else {
        const auto& r = std::get<RelationPattern>(el);
        if (!r.var) continue;
        if (!creates) DALQ_TRY(check_element(*r.var, false, r.range.has_value()));
        held.emplace(*r.var, r.range ? value("a list of relationships") : Held{Held::K::Relationship});
      }
    }
    if (p.var) held.emplace(*p.var, Held{Held::K::Path});
    bind(p);
    return Unit{};
  }

  Status<EngineError> expr(const AnalyzedExpr& e, const lower::NameSet& more = {}) {
    lower::NameSet locals;
    DALQ_TRY(lower::find_undefined_variable(e, scope, more, locals));
    return arithmetic(e, locals);
  }

  bool holds_map(const AnalyzedExpr& x) const {
    const char* what = held_by(x).what;
    return what && std::string_view(what) == "a map";
  }

  // What a graph element variable holds ("a node"), or null for any other
  // name (a comprehension's own variable among them).
  const char* graph_element(const AnalyzedExpr& x, const lower::NameSet& locals) const {
    const auto* v = std::get_if<VarE>(&x.v);
    if (!v || locals.count(v->name)) return nullptr;
    auto it = held.find(v->name);
    if (it == held.end()) return nullptr;
    switch (it->second.k) {
      case Held::K::Node: return "a node";
      case Held::K::Relationship: return "a relationship";
      case Held::K::Path: return "a path";
      default: return nullptr;
    }
  }

  // range() counts in integers from its start to its end by its step. An
  // argument the statement shows to be no integer (a float, a text, a
  // Boolean, a list, a map, a graph element), or a step of 0, is refused
  // before anything runs, where the run would give null in place of a list.
  // Null and values only the run tells pass.
  Status<EngineError> range_arguments(const FunctionE& f, const lower::NameSet& locals) const {
    for (std::size_t i = 0; i < f.args.size() && i < 3; ++i) {
      const AnalyzedExpr& arg = f.args[i];
      std::optional<PrimV> folded;
      if (!std::holds_alternative<VarE>(arg.v)) folded = ir::fold_constant_expr(arg);
      const char* what = nullptr;
      if (folded) {
        what = prim_kind(*folded);
        if (i == 2 && std::holds_alternative<IntV>(*folded) && std::get<IntV>(*folded).value == 0)
          return make_err(EngineError::invalid_query("ArgumentError: NumberOutOfRange: range() step must not be 0"));
      } else if (const auto* v = std::get_if<VarE>(&arg.v); v && locals.count(v->name)) {
        continue;
      } else {
        const Held h = held_by(arg);
        what = h.k == Held::K::Value ? h.what : graph_element(arg, locals);
      }
      if (!what || std::string_view(what) == "an integer") continue;
      return make_err(EngineError::invalid_query(
          fmt::format("TypeError: InvalidArgumentType: range() expects integer arguments, got {} ({})",
                      lower::expr_given(arg), what)));
    }
    return Unit{};
  }

  // What the variables of the comprehensions being walked hold, where known.
  mutable std::map<std::string, Held> local_held;

  static bool is_literal(const AnalyzedExpr& e) {
    if (std::holds_alternative<ValueE>(e.v)) return true;
    if (const auto* l = std::get_if<ListE>(&e.v))
      return std::all_of(l->items.begin(), l->items.end(), [](const AnalyzedExpr& i) { return is_literal(i); });
    return false;
  }

  // The kind of a value known to be no number (a text, a Boolean, a list, a
  // map), or null: the numeric operators (-, *, /, %, ^) take numbers only.
  // A number, null, and what only the run tells pass.
  const char* non_number(const AnalyzedExpr& x, const lower::NameSet& locals) const {
    Held h;
    if (const auto* v = std::get_if<VarE>(&x.v); v && locals.count(v->name)) {
      auto it = local_held.find(v->name);
      if (it == local_held.end()) return nullptr;
      h = it->second;
    } else {
      h = held_by(x);
    }
    if (h.k != Held::K::Value || !h.what) return nullptr;
    const std::string_view w = h.what;
    return w == "an integer" || w == "a float" ? nullptr : h.what;
  }

  // Arithmetic over a node, relationship or path variable, which the reads
  // would take for the element's id: refused before anything runs. Beside a
  // list (or a value only the run tells) + makes the element one of the
  // list's.
  Status<EngineError> arithmetic(const AnalyzedExpr& e, lower::NameSet& locals) const {
    if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct && lower::ascii_lower(f->name) == "range")
      DALQ_TRY(range_arguments(*f, locals));
    if (const auto* a = std::get_if<ArithmeticE>(&e.v)) {
      const AnalyzedExpr* l = a->op.left.get();
      const AnalyzedExpr* r = a->op.right && a->op.right->get() ? a->op.right->get() : nullptr;
      for (const AnalyzedExpr* side : {l, r}) {
        const char* what = side ? graph_element(*side, locals) : nullptr;
        // A map (written, or a name the statement shows holds one) is
        // added to lists alone too; other operators meet it as they run.
        const auto* mv = side ? std::get_if<VarE>(&side->v) : nullptr;
        const bool map = side && a->op.kind == ArithmeticOpKind::Plus && !(mv && locals.count(mv->name)) &&
                         holds_map(*side);
        if (map) what = "a map";
        if (!what && side && a->op.kind != ArithmeticOpKind::Plus) what = non_number(*side, locals);
        if (!what) continue;
        const char* message = nullptr;
        switch (a->op.kind) {
          case ArithmeticOpKind::Plus: {
            // A regrouped + chain adds left to right, not pair by pair.
            if (a->op.regrouped) continue;
            const AnalyzedExpr* other = side == l ? r : l;
            if (other && !graph_element(*other, locals) &&
                !holds_map(*other)) {
              const auto* v = std::get_if<VarE>(&other->v);
              const Held h = v && locals.count(v->name) ? Held{} : held_by(*other);
              if (h.k != Held::K::Value || !h.what || std::string_view(h.what).find("list") != std::string_view::npos)
                continue;
            }
            return make_err(EngineError::invalid_query(
                fmt::format("TypeError: InvalidArgumentType: cannot add {} outside a list", what)));
          }
          case ArithmeticOpKind::Neg:
          case ArithmeticOpKind::Minus: message = "TypeError: subtraction operands must be numeric"; break;
          case ArithmeticOpKind::Mul: message = "TypeError: multiplication operands must be numeric"; break;
          case ArithmeticOpKind::Mod: message = "TypeError: modulo operands must be numeric"; break;
          default: message = "TypeError: division operands must be numeric"; break;
        }
        return make_err(EngineError::invalid_query(message));
      }
    }
    auto opt = [&](const OptExprBox& b) { return b && b->get() ? arithmetic(**b, locals) : Status<EngineError>(Unit{}); };
    if (const auto* c = std::get_if<ListComprehensionE>(&e.v)) {
      if (c->comp.iterator.expression.get()) DALQ_TRY(arithmetic(*c->comp.iterator.expression, locals));
      const std::string& var = c->comp.iterator.var;
      const bool had = locals.count(var);
      locals.insert(var);
      // What the variable holds is known where it ranges over a written list.
      std::optional<Held> outer;
      if (auto it = local_held.find(var); it != local_held.end()) outer = it->second;
      const AnalyzedExpr* list = c->comp.iterator.expression.get();
      local_held[var] = list && is_literal(*list) ? element_of(*list) : Held{};
      auto st = opt(c->comp.condition);
      if (st.ok()) st = opt(c->comp.transform);
      if (outer) local_held[var] = *outer;
      else local_held.erase(var);
      if (!had) locals.erase(var);
      return st;
    }
    // Patterns bind names of their own; their values are checked as they run.
    if (std::holds_alternative<PatternComprehensionE>(e.v) || std::holds_alternative<PatternPredicateE>(e.v) ||
        std::holds_alternative<ExistentialSubqueryE>(e.v))
      return Unit{};
    Status<EngineError> st = Unit{};
    for_each_child_expr(e, [&](const AnalyzedExpr& c) {
      if (st.ok()) st = arithmetic(c, locals);
    });
    return st;
  }
  Status<EngineError> opt_expr(const std::optional<AnalyzedExpr>& e, const lower::NameSet& more = {}) {
    return e ? expr(*e, more) : Status<EngineError>(Unit{});
  }

  void bind(const PathPattern& p) {
    if (p.var) scope.insert(*p.var);
    for (const auto& el : p.elements) {
      const auto& var = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                                : std::get<RelationPattern>(el).var;
      if (var) scope.insert(*var);
    }
  }
  // The arithmetic of the values a write stores; its names are checked
  // where the write is lowered, with its own messages.
  Status<EngineError> written_values(const std::optional<PathPattern>& p, const std::vector<AnalyzedExpr>& items) {
    Status<EngineError> st = Unit{};
    lower::NameSet locals;
    const auto one = [&](const AnalyzedExpr& e) {
      if (st.ok()) st = arithmetic(e, locals);
    };
    if (p) for_each_pattern_expr(*p, one);
    for (const auto& item : items) one(item);
    return st;
  }

  // Property maps may read any variable of the clause's own patterns.
  Status<EngineError> patterns(const std::vector<PathPattern>& ps) {
    for (const auto& p : ps) DALQ_TRY(bind_checked(p, false));
    Status<EngineError> st = Unit{};
    for (const auto& p : ps)
      for_each_pattern_expr(p, [&](const AnalyzedExpr& e) {
        if (st.ok()) st = expr(e);
      });
    return st;
  }
  // Items read the scope; ORDER BY (and the WHERE of a WITH) read it and the
  // projected names. Only the projected names (all of the scope after `*`)
  // are visible after a WITH. SKIP and LIMIT have their own check.
  template <class P>
  Status<EngineError> projection(const P& p, const std::optional<AnalyzedExpr>* where, bool is_with) {
    lower::NameSet out;
    std::map<std::string, Held> out_held;
    bool star = false;
    for (const auto& it : p.exprs) {
      DALQ_TRY(expr(it));
      if (const auto* a = std::get_if<AliasE>(&it.v)) {
        out.insert(a->name);
        out_held[a->name] = held_by(*a->expr);
      } else if (const auto* v = std::get_if<VarE>(&it.v)) {
        if (v->name == "*") {
          star = true;
        } else {
          out.insert(v->name);
          out_held[v->name] = held_by(it);
        }
      }
    }
    // ORDER BY and the WITH's WHERE see the projected names over the
    // earlier ones (RETURN n.num AS n ORDER BY n + 2).
    const std::map<std::string, Held> before = held;
    for (const auto& [name, h] : out_held) held[name] = h;
    Status<EngineError> after = Unit{};
    for (const auto& o : p.order_by)
      if (after.ok()) after = expr(o.expr, out);
    if (after.ok() && where) after = opt_expr(*where, out);
    held = before;
    DALQ_TRY(std::move(after));
    if (is_with) {
      if (star) {
        scope.insert(out.begin(), out.end());
        for (auto& [name, h] : out_held) held[name] = h;
      } else {
        scope = std::move(out);
        held = std::move(out_held);
      }
    }
    return Unit{};
  }

  Status<EngineError> clauses(const ClauseList& cs) {
    scope.clear();
    held.clear();
    return run(cs);
  }

  // A FOREACH body sees the scope and its variable; a CALL body only what it
  // imports. Neither leaves names behind but a CALL's returned ones. What the
  // body's names hold is known as it is outside; the FOREACH variable's is not.
  Status<EngineError> body(const ClauseList& cs, lower::NameSet start, const std::string* fresh = nullptr) {
    ScopeCheck inner;
    for (const auto& name : start) {
      if (fresh && name == *fresh) continue;
      if (auto it = held.find(name); it != held.end()) inner.held.insert(*it);
    }
    inner.scope = std::move(start);
    return inner.run(cs);
  }

  Status<EngineError> run(const ClauseList& cs) {
    for (const auto& c : cs) {
      if (const auto* f = std::get_if<Clause::Foreach>(&c.v)) {
        DALQ_TRY(expr(f->list));
        lower::NameSet start = scope;
        start.insert(f->var);
        DALQ_TRY(body(f->body.clauses, std::move(start), &f->var));
        continue;
      }
      if (const auto* call = std::get_if<Clause::CallSubquery>(&c.v)) {
        for (const auto& b : call->branches)
          DALQ_TRY(body(b.clauses, lower::NameSet(call->imports.begin(), call->imports.end())));
        scope.insert(call->returns.begin(), call->returns.end());
        continue;
      }
      const Clause::Match* m = std::get_if<Clause::Match>(&c.v);
      if (const auto* o = std::get_if<Clause::OptionalMatch>(&c.v)) m = &o->match_;
      if (const auto* o = std::get_if<Clause::MandatoryMatch>(&c.v)) m = &o->match_;
      if (m) {
        DALQ_TRY(patterns(m->pattern));
        DALQ_TRY(opt_expr(m->where_));
      } else if (const auto* cr = std::get_if<Clause::Create>(&c.v)) {
        for (const auto& p : cr->patterns) {
          DALQ_TRY(lone_bound_node(p, "CREATE"));
          // CREATE refuses a bound path name where it is lowered, with its own message.
          DALQ_TRY(bind_checked(p, true, false));
        }
        for (const auto& p : cr->patterns) DALQ_TRY(written_values(p, {}));
      } else if (const auto* mg = std::get_if<Clause::Merge>(&c.v)) {
        DALQ_TRY(lone_bound_node(mg->pattern, "MERGE"));
        DALQ_TRY(bind_checked(mg->pattern, true));
        DALQ_TRY(written_values(mg->pattern, mg->on_create_set));
        DALQ_TRY(written_values(std::nullopt, mg->on_match_set));
      } else if (const auto* st = std::get_if<Clause::Set>(&c.v)) {
        DALQ_TRY(written_values(std::nullopt, st->items));
      } else if (const auto* w = std::get_if<Clause::With>(&c.v)) {
        DALQ_TRY(projection(*w, &w->where_, true));
      } else if (const auto* r = std::get_if<Clause::Return>(&c.v)) {
        DALQ_TRY(projection(*r, nullptr, false));
      } else if (const auto* u = std::get_if<Clause::Unwind>(&c.v)) {
        DALQ_TRY(expr(u->expr));
        scope.insert(u->as_var);
        held[u->as_var] = element_of(u->expr);
      } else if (const auto* f = std::get_if<Clause::FulltextQueryNodes>(&c.v)) {
        DALQ_TRY(expr(f->index_name));
        DALQ_TRY(expr(f->query));
        DALQ_TRY(opt_expr(f->limit));
        scope.insert(f->node_var);
        scope.insert(f->score_var);
        // An index call yields nodes or relationships, as its name says:
        // what they are is checked where a pattern reads them.
        held[f->node_var] = Held{};
        held[f->score_var] = value("a float");
        DALQ_TRY(opt_expr(f->where_));
      } else if (const auto* v = std::get_if<Clause::VectorQueryNodes>(&c.v)) {
        DALQ_TRY(expr(v->index_name));
        DALQ_TRY(expr(v->k));
        DALQ_TRY(expr(v->query));
        scope.insert(v->node_var);
        scope.insert(v->score_var);
        held[v->node_var] = Held{};
        held[v->score_var] = value("a float");
        DALQ_TRY(opt_expr(v->where_));
      }
    }
    return Unit{};
  }
};

// Arithmetic over literals nested deeper than this is replaced by its value
// before the depth check (lowering would fold it anyway): a sum of 20,000
// literal terms is one value, not 20,000 levels. Shallower arithmetic keeps
// its form.
constexpr std::size_t kFoldFromHeight = 32;

// ---- patterns tested per element -------------------------------------------

// Where a list comprehension or a quantifier tests each element
// ([x IN l WHERE (x)-->()], any(x IN l WHERE (x)-->(:B))), a pattern is a
// predicate, as in a WHERE: it is written exists(pattern), which every
// expression lowering reads as whether the pattern matches. A pattern in any
// other place of an expression is left as written.
void mark_pattern_tests(AnalyzedExpr& e);

void mark_pattern_condition(AnalyzedExpr& e) {
  if (std::holds_alternative<PatternPredicateE>(e.v)) {
    std::vector<AnalyzedExpr> args;
    args.push_back(std::move(e));
    e = FunctionE{"exists", std::move(args), false};
    return;
  }
  if (auto* b = std::get_if<BooleanOpE>(&e.v)) {
    const auto k = b->op.kind;
    if (k == BooleanOpKind::And || k == BooleanOpKind::Or || k == BooleanOpKind::Xor || k == BooleanOpKind::Not) {
      if (b->op.left.get()) mark_pattern_condition(*b->op.left);
      if (b->op.right && b->op.right->get()) mark_pattern_condition(**b->op.right);
      return;
    }
  }
  mark_pattern_tests(e);
}

bool is_quantifier_name(const std::string& n) {
  return n == kQuantifierAll || n == kQuantifierAny || n == kQuantifierSingle;
}

void mark_pattern_tests(AnalyzedExpr& e) {
  // A quantifier's test is the projection of the comprehension it is
  // written over.
  if (auto* f = std::get_if<FunctionE>(&e.v); f && is_quantifier_name(f->name) && f->args.size() == 1) {
    if (auto* lc = std::get_if<ListComprehensionE>(&f->args[0].v)) {
      if (lc->comp.iterator.expression.get()) mark_pattern_tests(*lc->comp.iterator.expression);
      if (lc->comp.condition && lc->comp.condition->get()) mark_pattern_condition(**lc->comp.condition);
      if (lc->comp.transform && lc->comp.transform->get()) mark_pattern_condition(**lc->comp.transform);
      return;
    }
  }
  if (auto* lc = std::get_if<ListComprehensionE>(&e.v)) {
    if (lc->comp.iterator.expression.get()) mark_pattern_tests(*lc->comp.iterator.expression);
    if (lc->comp.condition && lc->comp.condition->get()) mark_pattern_condition(**lc->comp.condition);
    if (lc->comp.transform && lc->comp.transform->get()) mark_pattern_tests(**lc->comp.transform);
    return;
  }
  for_each_child_expr(e, [](AnalyzedExpr& c) { mark_pattern_tests(c); });
}

void fold_deep_literal_arithmetic(AnalyzedStatement& st) {
  struct Item {
    AnalyzedExpr* e;
    std::size_t parent;  // index in the work list, or npos
    bool expanded = false;
    std::size_t height = 1;  // 1 + the tallest child seen so far
    bool constant = true;    // every child is literal arithmetic
  };
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Item> work;
  for_each_statement_expr(st, [&](AnalyzedExpr& e) { work.push_back(Item{&e, npos}); });
  while (!work.empty()) {
    const std::size_t top = work.size() - 1;
    if (!work[top].expanded) {
      work[top].expanded = true;
      AnalyzedExpr* e = work[top].e;
      for_each_child_expr(*e, [&](AnalyzedExpr& c) { work.push_back(Item{&c, top}); });
      continue;
    }
    Item done = work.back();
    work.pop_back();
    AnalyzedExpr& e = *done.e;
    bool constant = false;
    if (std::holds_alternative<ValueE>(e.v)) {
      constant = true;
    } else if (std::holds_alternative<ArithmeticE>(e.v) && done.constant) {
      constant = true;
      if (done.height >= kFoldFromHeight) {
        auto v = ir::fold_constant_expr(e);
        if (v) e = AnalyzedExpr(ValueE{std::move(*v)});
        else constant = false;
      }
    }
    if (done.parent != npos) {
      Item& parent = work[done.parent];
      parent.height = std::max(parent.height, done.height + 1);
      parent.constant = parent.constant && constant;
    }
  }
}

// Adjacent CREATE clauses run as one, yet each sees the nodes the ones
// before it made as bound: labels or properties written on such a node are
// refused as they are after a WITH (CREATE (n:A) CREATE (n:B) gave n both
// labels, CREATE (n:A) WITH n CREATE (n:B) was refused). Checked before the
// clauses are merged, which would make it one clause's second mention.
Status<EngineError> check_adjacent_creates(const ClauseList& cs) {
  lower::NameSet made;
  for (const auto& c : cs) {
    const auto* cr = std::get_if<Clause::Create>(&c.v);
    if (!cr) {
      made.clear();
      continue;
    }
    lower::NameSet here;
    for (const auto& p : cr->patterns)
      for (const auto& el : p.elements) {
        const auto* n = std::get_if<NodePattern>(&el);
        if (!n || !n->var) continue;
        if (made.count(*n->var) && (!n->labels.empty() || (n->properties && !n->properties->empty())))
          return make_err(lower::create_on_bound_node(*n->var));
        here.insert(*n->var);
      }
    made.insert(here.begin(), here.end());
  }
  return Unit{};
}

}  // namespace

ClauseList merge_adjacent_clauses(const ClauseList& clauses) { return merge_adjacent_clauses(ClauseList(clauses)); }

ClauseList merge_adjacent_clauses(ClauseList&& clauses) {
  // Most statements have nothing to merge: keep their list as it is.
  bool adjacent = false;
  for (std::size_t i = 1; i < clauses.size() && !adjacent; ++i) {
    const auto& a = clauses[i - 1].v;
    const auto& b = clauses[i].v;
    adjacent = (std::holds_alternative<Clause::Match>(a) && std::holds_alternative<Clause::Match>(b)) ||
               (std::holds_alternative<Clause::Create>(a) && std::holds_alternative<Clause::Create>(b));
  }
  if (!adjacent) return std::move(clauses);
  ClauseList pass1;
  pass1.reserve(clauses.size());
  for (std::size_t i = 0; i < clauses.size();) {
    if (!std::holds_alternative<Clause::Match>(clauses[i].v)) {
      pass1.push_back(std::move(clauses[i++]));
      continue;
    }
    std::size_t j = i;
    while (j < clauses.size() && std::holds_alternative<Clause::Match>(clauses[j].v)) ++j;
    if (j - i == 1) {
      pass1.push_back(std::move(clauses[i++]));
      continue;
    }
    Clause::Match merged;
    for (std::size_t k = i; k < j; ++k) {
      auto& m = std::get<Clause::Match>(clauses[k].v);
      const bool separate = k + 1 < j && has_relationship(m.pattern);
      merged.pattern.insert(merged.pattern.end(), std::make_move_iterator(m.pattern.begin()),
                            std::make_move_iterator(m.pattern.end()));
      if (separate) merged.pattern.push_back(PathPattern{});
      if (m.where_)
        merged.where_ = merged.where_ ? lower::and_of(std::move(*merged.where_), std::move(*m.where_)) : std::move(*m.where_);
    }
    pass1.push_back(Clause{std::move(merged)});
    i = j;
  }
  ClauseList out;
  out.reserve(pass1.size());
  for (std::size_t i = 0; i < pass1.size();) {
    if (!std::holds_alternative<Clause::Create>(pass1[i].v)) {
      out.push_back(std::move(pass1[i++]));
      continue;
    }
    Clause::Create merged = std::get<Clause::Create>(std::move(pass1[i++].v));
    while (i < pass1.size() && std::holds_alternative<Clause::Create>(pass1[i].v)) {
      auto& next = std::get<Clause::Create>(pass1[i++].v).patterns;
      merged.patterns.insert(merged.patterns.end(), std::make_move_iterator(next.begin()),
                             std::make_move_iterator(next.end()));
    }
    out.push_back(Clause{std::move(merged)});
  }
  return out;
}

Status<EngineError> normalize_statement_booleans(const AnalyzedStatement& st) {
  BoolCheck c;
  if (const auto* q = std::get_if<AnalyzedStatement::Query>(&st.v)) return c.clauses(q->clauses);
  if (const auto* e = std::get_if<AnalyzedStatement::Explain>(&st.v)) return c.clauses(e->clauses);
  if (const auto* u = std::get_if<AnalyzedStatement::Union>(&st.v)) {
    DALQ_TRY(c.clauses(u->first));
    for (const auto& p : u->parts) DALQ_TRY(c.clauses(p.clauses));
  }
  return Unit{};
}

namespace {

// Outermost call first: a call that folds as a whole is a value, whatever its
// arguments would give alone (duration.between(time('10:00'), ...)).
Status<EngineError> check_temporal_expr(const AnalyzedExpr& e) {
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct && lower::is_temporal_function_name(f->name)) {
    auto folded = DALQ_TRY(lower::fold_temporal_call(e));
    if (folded) return Unit{};
    // The shape of the call (argument count, a map where one is required)
    // does not depend on what its arguments lower to.
    const auto shape = lower::lower_temporal_call(
        e, [](const AnalyzedExpr&) -> Result<ir::SymExpr, EngineError> { return ir::SymExpr{ir::SymExpr::Const{ir::prim_null()}}; });
    if (!shape.ok()) return make_err(shape.error());
  }
  Status<EngineError> st = Unit{};
  for_each_child_expr(e, [&](const AnalyzedExpr& c) {
    if (st.ok()) st = check_temporal_expr(c);
  });
  return st;
}

}  // namespace

Status<EngineError> check_temporal_calls(const AnalyzedStatement& st) {
  Status<EngineError> out = Unit{};
  for_each_statement_expr(st, [&](const AnalyzedExpr& e) {
    if (out.ok()) out = check_temporal_expr(e);
  });
  return out;
}

Status<EngineError> check_statement_scope(const AnalyzedStatement& st) {
  ScopeCheck scope;
  Status<EngineError> checked = Unit{};
  for_each_statement_clauses(st, [&](const ClauseList& cs) {
    if (checked.ok()) checked = scope.clauses(cs);
  });
  return checked;
}

std::uint8_t is_write_only_statement(const ClauseList& clauses) {
  bool seen_read = false, seen_write = false;
  for (const auto& c : clauses) {
    std::size_t k = c.form();
    if (k == 4 || k == 14) return 2;  // MERGE reads and writes; so may CALL { }
    bool reads = k == 0 || k == 1 || k == 2 || k == 6 || k == 7 || k == 8 || k == 9 || k == 10;
    if (reads) {
      if (seen_write) return 2;
      seen_read = true;
      seen_write = false;
    } else {
      if (seen_read) return 2;
      seen_write = true;
      seen_read = false;
    }
  }
  return seen_write ? 1 : 0;
}

Result<std::vector<AnalyzedStatement>, EngineError> parse_statements(std::string_view text) {
  auto parsed = ql_parse_query(text);
  if (!parsed.ok()) return make_err(EngineError::parse_error(std::move(parsed).error()));
  std::vector<AnalyzedStatement> out = std::move(parsed).value();
  // The one depth check: every pass after this one may recurse once per level.
  for (auto& st : out) {
    // Literal arithmetic folds first: a regrouped + chain no longer folds.
    fold_deep_literal_arithmetic(st);
    balance_chains(st);
    const std::size_t depth = statement_expression_depth(st);
    if (depth > kMaxExpressionDepth) {
      dispose_statements(out);
      return make_err(EngineError::invalid_query(expression_depth_message(depth)));
    }
  }
  for (const auto& st : out) {
    Status<EngineError> creates = Unit{};
    for_each_statement_clauses(st, [&](const ClauseList& cs) {
      if (creates.ok()) creates = check_adjacent_creates(cs);
    });
    DALQ_TRY(std::move(creates));
  }
  for (auto& st : out) {
    mark_written_names(st);
    for_each_statement_expr(st, [](AnalyzedExpr& e) { mark_pattern_tests(e); });
    if (auto* q = std::get_if<AnalyzedStatement::Query>(&st.v))
      q->clauses = merge_adjacent_clauses(unwind_form(std::move(q->clauses)));
    else if (auto* e = std::get_if<AnalyzedStatement::Explain>(&st.v))
      e->clauses = merge_adjacent_clauses(unwind_form(std::move(e->clauses)));
    else if (auto* u = std::get_if<AnalyzedStatement::Union>(&st.v)) {
      u->first = merge_adjacent_clauses(std::move(u->first));
      for (auto& p : u->parts) p.clauses = merge_adjacent_clauses(std::move(p.clauses));
    }
  }
  for (const auto& st : out) DALQ_TRY(normalize_statement_booleans(st));
  for (auto& st : out) DALQ_TRY(settle_projection_columns(st));
  return out;
}

}  // namespace dalq
