/*
 * Cuts a statement's clause list into blocks and then rewrites the sequence in two passes. The cut
 * collects clauses until a WITH, a RETURN, a CALL or a MATCH that needs finished rows closes the
 * block. The first pass may split a block in two so that a LIMIT acts before its optional part;
 * the second may join a projecting WITH with the RETURN-only block after it. Both passes ask
 * predicates that look at a pair of neighbouring blocks, and these rely on recursive walks that
 * find the variables and aggregates of an expression.
 */
#include "core/engine/lower/blocks.h"

#include <map>

#include "core/engine/lower/expr_lowering.h"

namespace dalq::lower {

// Builds one AND node with a on the left. Both trees are taken by value, so a caller can move its
// predicate in.
AnalyzedExpr and_of(AnalyzedExpr a, AnalyzedExpr b) {
  return AnalyzedExpr{BooleanOpE{BooleanOp{BooleanOpKind::And, ExprBox(std::move(a)), ExprBox(std::move(b))}}};
}

namespace {

bool is_call_clause(const Clause& c) {
  return std::holds_alternative<Clause::FulltextQueryNodes>(c.v) ||
         std::holds_alternative<Clause::VectorQueryNodes>(c.v);
}

// ---- LIMIT push-down -----------------------------------------------------

const std::string* bare_var_not_star(const AnalyzedExpr& e) {
  // The star is stored as a variable named "*" but stands for all columns, so it is not a single
  // name. The returned pointer points into e and is valid only as long as e is.
  if (const auto* v = std::get_if<VarE>(&e.v)) return v->name == "*" ? nullptr : &v->name;
  return nullptr;
}

// A WITH key that keeps a variable under its own name: v, or v AS v.
const std::string* simple_key(const AnalyzedExpr& e) {
  if (const auto* n = bare_var_not_star(e)) return n;
  if (const auto* a = std::get_if<AliasE>(&e.v)) {
    const std::string* n = bare_var_not_star(*a->expr);
    // The two names must agree: v AS w gives null, because after the WITH the variable is no
    // longer reachable as v.
    if (n && *n == a->name) return n;
  }
  return nullptr;
}

// Says nothing about aggregates: a WITH that groups still passes, so callers check its items
// themselves.
bool plain_with(const Clause::With& w) {
  return !w.distinct && !w.where_ && w.order_by.empty() && !w.skip && !w.limit;
}

// Accepts the pair MATCH, OPTIONAL MATCH, WITH keys and aggregates, followed by a block that holds
// just RETURN with LIMIT. A write or other clause in either block that does not fit this shape
// refuses it.
bool limit_pushdown_applies(const Block& b, const Block& n) {
  if (b.patterns.empty() || b.optional_matches.empty() || !b.writes.empty() || b.return_ || !b.with_) return false;
  if (!plain_with(*b.with_)) return false;
  if (!n.patterns.empty() || !n.optional_matches.empty() || !n.unwinds.empty() || !n.writes.empty() || n.with_ ||
      !n.return_)
    return false;
  const auto& r = *n.return_;
  // DISTINCT, ORDER BY and SKIP choose among the finished rows, so a limit taken earlier could
  // keep different ones.
  if (r.distinct || !r.order_by.empty() || r.skip || !r.limit) return false;
  std::size_t keys = 0, aggs = 0;
  std::set<std::string> simple;
  for (const auto& item : b.with_->exprs) {
    if (ast_expr_contains_aggregate(item)) {
      ++aggs;
    } else {
      // Each item without an aggregate is a grouping key, but only v or v AS v also counts as
      // simple: a.x AS x raises keys and leaves simple alone.
      ++keys;
      if (const auto* k = simple_key(item)) simple.insert(*k);
    }
  }
  if (keys == 0 || aggs == 0) return false;
  std::set<std::string> in_optional;
  for (const auto& om : b.optional_matches) {
    auto vs = pattern_variables(om.patterns);
    in_optional.insert(vs.begin(), vs.end());
  }
  // After the split the optional part sees the MATCH only through the key WITH, so a variable that
  // both patterns name must pass it under its own name. For MATCH (a) OPTIONAL MATCH (a)-->(c),
  // the keys of WITH a, count(c) AS n pass, while those of WITH a.x AS x, count(c) AS n are
  // refused.
  for (const auto& v : pattern_variables(b.patterns))
    if (in_optional.count(v) && !simple.count(v)) return false;
  return true;
}

// ---- WITH/RETURN fusion --------------------------------------------------

// Variables an expression uses, the iterators of enclosing comprehensions
// excepted; false for the forms the fusion does not look into.
bool used_vars(const AnalyzedExpr& e, std::vector<std::string>& bound, std::set<std::string>& out) {
  // On false the walk stops early and out holds just the names found up to then, so a caller must
  // not take it as the full set.
  auto rec = [&](const AnalyzedExpr& x) { return used_vars(x, bound, out); };
  // A missing optional part counts as looked into, not as a failure.
  auto opt = [&](const OptExprBox& x) { return !x || rec(**x); };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ValueE> || std::is_same_v<T, ParameterE> || std::is_same_v<T, ErrorE>) {
          return true;
        } else if constexpr (std::is_same_v<T, VarE>) {
          if (x.name == "*") return true;
          // An iterator hides an outer variable of the same name: [x IN xs | x + y] reports xs and
          // y but not x.
          for (const auto& b : bound)
            if (b == x.name) return true;
          out.insert(x.name);
          return true;
        } else if constexpr (std::is_same_v<T, ListE>) {
          for (const auto& i : x.items)
            if (!rec(i)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, MapE>) {
          for (const auto& pe : x.entries)
            if (!rec(*pe.value)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, CaseE>) {
          return std::visit(
              [&](const auto& c) -> bool {
                using C = std::decay_t<decltype(c)>;
                // Only the SCase form has an operand that its WHEN values are compared with; it is
                // walked before the branches.
                if constexpr (std::is_same_v<C, CaseExpr::SCase>)
                  if (!rec(*c.test)) return false;
                for (const auto& w : c.when)
                  if (!rec(*w.predicate_or_value) || !rec(*w.result)) return false;
                return rec(*c.else_);
              },
              x.expr.c);
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          // The right side is optional because these node types also hold operators with one
          // operand.
          return rec(*x.op.left) && opt(x.op.right);
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return rec(*x.op.left) && rec(*x.op.right);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          // The alias names the result and reads nothing, so just the expression under it is
          // walked.
          return rec(*x.expr);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          for (const auto& a : x.args)
            if (!rec(a)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          return std::visit(
              [&](const auto& g) -> bool {
                using G = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<G, GeneralOp::PropertyAccess>) {
                  if (!rec(*g.base)) return false;
                  // A variable node in key position is the property's name and not a variable:
                  // n.age reports n, not age. A string key is likewise a fixed name, and any other
                  // key is walked as an expression.
                  if (std::holds_alternative<VarE>(g.key->v)) return true;
                  if (const auto* v = std::get_if<ValueE>(&g.key->v))
                    if (std::holds_alternative<StringV>(v->value)) return true;
                  return rec(*g.key);
                } else if constexpr (std::is_same_v<G, GeneralOp::ListAccess>) {
                  return rec(*g.list) && rec(*g.index);
                } else if constexpr (std::is_same_v<G, GeneralOp::ListSlice>) {
                  return rec(*g.list) && opt(g.range.start) && opt(g.range.end);
                } else if constexpr (std::is_same_v<G, GeneralOp::AddLabels> ||
                                     std::is_same_v<G, GeneralOp::RemoveLabels>) {
                  return rec(*g.expr);
                } else if constexpr (std::is_same_v<G, GeneralOp::PlusPrime>) {
                  return rec(*g.left) && rec(*g.right);
                } else {
                  return rec(*g.target) && rec(*g.value);
                }
              },
              x.op.op);
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          // The source list is evaluated outside the iterator's scope, so it is walked before the
          // iterator is bound: in [x IN x | x] the second x is an outer variable and is reported.
          if (!rec(*x.comp.iterator.expression)) return false;
          bound.push_back(x.comp.iterator.var);
          // The outcome is stored instead of returned at once, so that the pop below runs on
          // failure too and bound is left as it was found.
          bool ok = opt(x.comp.condition) && opt(x.comp.transform);
          bound.pop_back();
          return ok;
        } else {
          return false;  // pattern comprehensions, pattern predicates, subqueries
        }
      },
      e.v);
}

// Only the names of the map matter here, not the expressions they stand for. A comprehension
// iterator with the same name as an alias is not a use.
bool uses_alias(const AnalyzedExpr& e, const std::map<std::string, const AnalyzedExpr*>& aliases) {
  std::vector<std::string> bound;
  std::set<std::string> used;
  if (!used_vars(e, bound, used)) return true;  // cannot tell: treat as a use
  for (const auto& u : used)
    if (aliases.count(u)) return true;
  return false;
}

// Decides whether the RETURN of n can be computed in the block of b. Each test refuses a case
// where the two projections cannot be treated as one.
bool fusion_applies(const Block& b, const Block& n) {
  if (!b.with_ || b.return_) return false;
  const auto& w = *b.with_;
  // DISTINCT, a WHERE and aggregates act on the rows between the two projections, so the WITH must
  // finish before the RETURN reads them.
  if (w.distinct || w.where_ || any_clause_item_matches(w.exprs)) return false;
  // The fused block projects the RETURN only: a WITH that orders or pages its
  // rows keeps its own block.
  if (!w.order_by.empty() || w.skip || w.limit) return false;
  if (!n.return_ || n.with_ || !n.patterns.empty() || !n.optional_matches.empty() || !n.unwinds.empty() ||
      !n.writes.empty())
    return false;
  std::map<std::string, const AnalyzedExpr*> aliases;
  std::set<std::string> projected;
  for (const auto& item : w.exprs) {
    if (const auto* a = std::get_if<AliasE>(&item.v)) {
      // The pointers lead into b's WITH, so the map is usable only while b stays unchanged.
      aliases[a->name] = a->expr.get();
      projected.insert(a->name);
    } else if (const auto* v = bare_var_not_star(item)) {
      projected.insert(*v);
    }
  }
  // A WITH that renames or computes nothing is left as a block of its own.
  if (aliases.empty()) return false;
  for (const auto& [name, expr] : aliases) {
    std::vector<std::string> bound;
    std::set<std::string> used;
    if (!used_vars(*expr, bound, used)) return false;
    // Refuses an alias that reads its own name: after WITH n.age AS n, one block would have n
    // stand for both the node and its age.
    if (used.count(name)) return false;
  }
  const auto& r = *n.return_;
  {
    std::vector<std::string> bound;
    std::set<std::string> used;
    for (const auto& item : r.exprs)
      if (!used_vars(item, bound, used)) return false;
    for (const auto& o : r.order_by)
      if (!used_vars(o.expr, bound, used)) return false;
    // The WITH hides what it does not project, and a fused block would bring it back into reach.
    // After WITH a.x AS x, a RETURN that reads b is therefore not fused.
    for (const auto& u : used)
      if (!projected.count(u)) return false;
  }
  // Stricter than the items below: even an alias standing alone as the sort key refuses the
  // fusion.
  for (const auto& o : r.order_by)
    if (uses_alias(o.expr, aliases)) return false;
  for (const auto& item : r.exprs) {
    const AnalyzedExpr* body = &item;
    if (const auto* a = std::get_if<AliasE>(&item.v)) body = a->expr.get();
    // After WITH a.v AS x, both RETURN x and RETURN x AS y pass here, as the AS was taken off
    // above. RETURN x + 1 reaches the next test and refuses the fusion.
    if (const auto* v = bare_var_not_star(*body); v && aliases.count(*v)) continue;  // the alias as the whole item
    if (uses_alias(*body, aliases)) return false;
  }
  return true;
}

// Whether an UNWIND of the block reads what the block's own MATCH binds (a
// pattern or path variable, or the alias of such an UNWIND). Its rows exist
// only once the match is done, so a later MATCH that uses them starts a block
// of its own.
bool unwind_reads_block_match(const Block& b) {
  std::set<std::string> matched = pattern_variables(b.patterns);
  for (const auto& om : b.optional_matches) {
    auto vs = pattern_variables(om.patterns);
    matched.insert(vs.begin(), vs.end());
    // pattern_variables gathers element names only, so the path variables are added here and for
    // the main patterns below.
    for (const auto& p : om.patterns)
      if (p.var) matched.insert(*p.var);
  }
  for (const auto& p : b.patterns)
    if (p.var) matched.insert(*p.var);
  if (matched.empty()) return false;
  bool reads = false;
  for (const auto& u : b.unwinds) {
    std::vector<std::string> bound;
    std::set<std::string> used;
    bool uses = !used_vars(u.expr, bound, used);  // a form not looked into counts as a use
    for (const auto& v : used) uses = uses || matched.count(v) > 0;
    if (uses) {
      // The alias joins the matched names, so the walk has to follow the written order: with MATCH
      // (a) UNWIND a.list AS x UNWIND x AS y, the second UNWIND counts because x was entered by
      // the first.
      matched.insert(u.as_var);
      reads = true;
    }
  }
  return reads;
}

// Whether a MATCH names, as a node or relationship, the alias of an UNWIND of
// the block (UNWIND nodes AS x MATCH (x)-->(y)): the element is known only
// once the UNWIND has run, so the MATCH reads it in a block of its own, as it
// reads any carried node.
bool match_names_unwind_alias(const Block& b, const Clause& c) {
  if (b.unwinds.empty()) return false;
  const Clause::Match* m = std::get_if<Clause::Match>(&c.v);
  // An OPTIONAL MATCH wraps an ordinary match, so both kinds are tested through the same pointer,
  // which stays null for other clauses.
  if (const auto* o = std::get_if<Clause::OptionalMatch>(&c.v)) m = &o->match_;
  if (!m) return false;
  // Only element names of the pattern count. An alias that the MATCH reads just in its WHERE does
  // not cause a cut here.
  const std::set<std::string> vars = pattern_variables(m->pattern);
  for (const auto& u : b.unwinds)
    if (vars.count(u.as_var)) return true;
  return false;
}

}  // namespace

// Turns the clauses into blocks, in statement order, and returns an error as soon as a clause may
// not stand where it does. An empty clause list gives an empty sequence and no error.
Result<BlockSequence, EngineError> split_statement_blocks(const ClauseList& clauses) {
  BlockSequence cut;
  std::size_t i = 0;
  while (i < clauses.size()) {
    Block b;
    // Set by the first write clause and kept until the block ends. From then on a reading clause
    // is an error, so a WITH has to come between a write and the next read.
    bool after_write = false;
    bool ended = false;
    while (i < clauses.size() && !ended) {
      const Clause& c = clauses[i];
      if (is_call_clause(c)) {
        if (after_write) return make_err(EngineError::invalid_query("CALL cannot appear after CREATE/MERGE/SET/DELETE in a single block"));
        // A call is taken only as the first clause and closes its block at once, so it stands
        // alone there. Otherwise i is not advanced, and the call is read again as the start of the
        // next block.
        if (b.empty()) {
          b.calls.push_back(c);
          ++i;
        }
        ended = true;  // a call after other clauses opens the next block
        continue;
      }
      // With after_write set, both cut tests are passed over, so that the MATCH reaches the errors
      // below and is not given a block of its own.
      if ((std::holds_alternative<Clause::Match>(c.v) || std::holds_alternative<Clause::OptionalMatch>(c.v)) &&
          !after_write && (unwind_reads_block_match(b) || match_names_unwind_alias(b, c))) {
        // MATCH ... UNWIND <list over the match> ... MATCH: the rows the
        // UNWIND makes reach the next MATCH as through WITH *.
        Clause::With all;
        all.exprs.push_back(make_var("*"));
        b.with_ = std::move(all);
        // Leaves i on the MATCH, so the next block begins with it. That block has no UNWIND yet,
        // so the same test cannot cut again at this clause.
        break;
      }
      // A MATCH after an OPTIONAL MATCH reads the optional part's rows (its
      // variables may be null): the block ends there, carrying everything on.
      if (std::holds_alternative<Clause::Match>(c.v) && !b.optional_matches.empty() && !after_write) {
        Clause::With all;
        all.exprs.push_back(make_var("*"));
        b.with_ = std::move(all);
        break;
      }
      if (after_write) {
        if (std::holds_alternative<Clause::Match>(c.v))
          return make_err(EngineError::invalid_query("MATCH cannot appear after CREATE/MERGE/SET/DELETE in a single block"));
        if (std::holds_alternative<Clause::OptionalMatch>(c.v))
          return make_err(EngineError::invalid_query("OPTIONAL MATCH cannot appear after CREATE/MERGE/SET in a single block"));
        if (std::holds_alternative<Clause::Unwind>(c.v))
          return make_err(EngineError::invalid_query("UNWIND cannot appear after CREATE/MERGE/SET in a single block"));
      }
      // The clause is consumed only now, after the checks that may leave it to the next block.
      ++i;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Clause::Match>) {
              for (const auto& p : x.pattern) b.patterns.push_back(p);
              // Neighbouring MATCH clauses become one: their patterns are joined in order, and
              // WHERE p followed by WHERE q becomes p AND q.
              if (x.where_) b.where_ = b.where_ ? and_of(std::move(*b.where_), *x.where_) : *x.where_;
            } else if constexpr (std::is_same_v<T, Clause::OptionalMatch>) {
              // The count records where the item stood among the UNWINDs, which are kept in a list
              // of their own: for UNWIND, OPTIONAL MATCH, UNWIND it is 1.
              b.optional_matches.push_back(BlockOptionalMatch{x.match_.pattern, x.match_.where_, b.unwinds.size()});
            } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
              b.unwinds.push_back(x);
            } else if constexpr (std::is_same_v<T, Clause::Create>) {
              b.writes.push_back(BlockWrite::Create{x.patterns});
              after_write = true;
            } else if constexpr (std::is_same_v<T, Clause::Merge>) {
              b.writes.push_back(BlockWrite::Merge{x});
              after_write = true;
            } else if constexpr (std::is_same_v<T, Clause::Set>) {
              b.writes.push_back(BlockWrite::Set{x.items});
              after_write = true;
            } else if constexpr (std::is_same_v<T, Clause::Delete>) {
              // The flag tells DETACH DELETE (true) from a plain DELETE (false); otherwise the two
              // are stored alike.
              b.writes.push_back(BlockWrite::Delete{x.exprs, false});
              after_write = true;
            } else if constexpr (std::is_same_v<T, Clause::DetachDelete>) {
              b.writes.push_back(BlockWrite::Delete{x.exprs, true});
              after_write = true;
            } else if constexpr (std::is_same_v<T, Clause::With>) {
              b.with_ = x;
              ended = true;
            } else if constexpr (std::is_same_v<T, Clause::Return>) {
              b.return_ = x;
              ended = true;
            }
            // The mandatory match adds nothing.
          },
          c.v);
    }
    if (b.empty()) return make_err(EngineError::invalid_query("statement has no driver (MATCH/UNWIND/CALL) and no writes/return"));
    cut.push_back(std::move(b));
  }

  // LIMIT push-down: the RETURN's LIMIT applies before the optional part.
  BlockSequence pushed;
  for (std::size_t j = 0; j < cut.size(); ++j) {
    // A hit turns one block into two. The RETURN block is left in place with its own LIMIT and is
    // handled by the next round, so a LIMIT 10 then stands both before the optional part and at
    // the end.
    if (j + 1 < cut.size() && limit_pushdown_applies(cut[j], cut[j + 1])) {
      Block& src = cut[j];
      Block a;
      a.patterns = src.patterns;
      a.where_ = src.where_;
      a.unwinds = src.unwinds;
      Clause::With keys;
      // Has to read the items before src.with_ is moved into rest below. The aggregates stay out,
      // since they belong to the optional part; rest keeps the whole WITH and does the grouping.
      for (const auto& item : src.with_->exprs)
        if (!ast_expr_contains_aggregate(item)) keys.exprs.push_back(item);
      // The limit on this WITH also keeps the fusion pass from joining the block with another.
      keys.limit = *cut[j + 1].return_->limit;
      a.with_ = std::move(keys);
      Block rest;
      rest.optional_matches = std::move(src.optional_matches);
      rest.with_ = std::move(src.with_);
      pushed.push_back(std::move(a));
      pushed.push_back(std::move(rest));
    } else {
      pushed.push_back(std::move(cut[j]));
    }
  }

  // WITH/RETURN fusion of a plain projecting WITH with the RETURN-only block after it.
  BlockSequence out;
  for (std::size_t j = 0; j < pushed.size();) {
    // Runs over the result of the push-down, so it sees the split blocks as well.
    if (j + 1 < pushed.size() && fusion_applies(pushed[j], pushed[j + 1])) {
      // The block keeps its WITH beside the RETURN it receives, so the aliases can still be looked
      // up there. The emptied neighbour is stepped over by the 2 below.
      pushed[j].return_ = std::move(pushed[j + 1].return_);
      out.push_back(std::move(pushed[j]));
      j += 2;
    } else {
      out.push_back(std::move(pushed[j]));
      j += 1;
    }
  }
  return out;
}

// Searches the tree for a call to one of the aggregate functions at any depth it looks into: both
// sum(x) and 1 + sum(x) count. Callers use it to tell grouping keys from aggregated items.
bool ast_expr_contains_aggregate(const AnalyzedExpr& e) {
  auto rec = [](const AnalyzedExpr& x) { return ast_expr_contains_aggregate(x); };
  auto opt = [&](const OptExprBox& x) { return x && rec(**x); };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FunctionE>) {
          static const char* const kAggs[] = {"count", "sum", "avg", "min", "max", "collect"};
          // The name is compared without regard to case, so COUNT and count are the same. Other
          // functions count only through their arguments, as in size(collect(x)).
          for (const char* a : kAggs)
            if (ascii_iequals(x.name, a)) return true;
          for (const auto& arg : x.args)
            if (rec(arg)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return rec(*x.op.left) || rec(*x.op.right);
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          return rec(*x.op.left) || opt(x.op.right);
        } else if constexpr (std::is_same_v<T, ListE>) {
          for (const auto& i : x.items)
            if (rec(i)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, MapE>) {
          for (const auto& pe : x.entries)
            if (rec(*pe.value)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          // An aggregate in any part of the comprehension counts, including its source list: [x IN
          // collect(y) | x] is found through the iterator's expression.
          return rec(*x.comp.iterator.expression) || opt(x.comp.condition) || opt(x.comp.transform);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return rec(*x.expr);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          return std::visit(
              [&](const auto& g) -> bool {
                using G = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<G, GeneralOp::PropertyAccess>) return rec(*g.base) || rec(*g.key);
                else if constexpr (std::is_same_v<G, GeneralOp::ListAccess>) return rec(*g.list) || rec(*g.index);
                else if constexpr (std::is_same_v<G, GeneralOp::ListSlice>)
                  return rec(*g.list) || opt(g.range.start) || opt(g.range.end);
                else if constexpr (std::is_same_v<G, GeneralOp::PlusPrime>) return rec(*g.left) || rec(*g.right);
                else if constexpr (std::is_same_v<G, GeneralOp::Assign> || std::is_same_v<G, GeneralOp::PlusAssign>)
                  return rec(*g.target) || rec(*g.value);
                else return rec(*g.expr);
              },
              x.op.op);
        } else {
          return false;  // CASE, pattern forms, subqueries and leaves are not looked into
        }
      },
      e.v);
}

// True as soon as one item contains an aggregate, and false for an empty list.
bool any_clause_item_matches(const std::vector<AnalyzedExpr>& items) {
  for (const auto& i : items)
    if (ast_expr_contains_aggregate(i)) return true;
  return false;
}

// Collects the names of nodes and relationships over all patterns. Unnamed elements are skipped, a
// name used twice appears once, and the variable of a path is not included, so callers that need
// it add it themselves.
std::set<std::string> pattern_variables(const std::vector<PathPattern>& patterns) {
  std::set<std::string> out;
  for (const auto& p : patterns)
    for (const auto& el : p.elements)
      std::visit([&](const auto& x) { if (x.var) out.insert(*x.var); }, el);
  return out;
}

}  // namespace dalq::lower
