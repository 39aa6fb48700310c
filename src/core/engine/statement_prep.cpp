#include "core/engine/statement_prep.h"

#include "core/engine/ir/debug_text.h"
#include "ql/parse_entry.h"

namespace dalq {

namespace {

bool has_relationship(const std::vector<PathPattern>& ps) {
  for (const auto& p : ps)
    for (const auto& el : p.elements)
      if (std::holds_alternative<RelationPattern>(el)) return true;
  return false;
}

AnalyzedExpr and_of(AnalyzedExpr a, AnalyzedExpr b) {
  return BooleanOpE{BooleanOp{BooleanOpKind::And, ExprBox(std::move(a)), OptExprBox(ExprBox(std::move(b)))}};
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
                                               " expects boolean operands, got " + ir::analyzed_expr_text(*x)));
  }

  Status<EngineError> box(const ExprBox& b) { return b.get() ? expr(*b) : Status<EngineError>(Unit{}); }
  Status<EngineError> opt(const OptExprBox& b) { return b ? box(*b) : Status<EngineError>(Unit{}); }
  Status<EngineError> opt_expr(const std::optional<AnalyzedExpr>& e) {
    return e ? expr(*e) : Status<EngineError>(Unit{});
  }
  Status<EngineError> where(const std::optional<AnalyzedExpr>& e) {
    if (!e) return Unit{};
    DALQ_TRY(expr(*e));
    return test(*e, "WHERE");
  }
  Status<EngineError> where_box(const OptExprBox& e) {
    if (!e || !e->get()) return Unit{};
    DALQ_TRY(expr(**e));
    return test(**e, "WHERE");
  }
  Status<EngineError> props(const std::optional<PropertyMap>& m) {
    if (m)
      for (const auto& pe : *m) DALQ_TRY(box(pe.value));
    return Unit{};
  }
  Status<EngineError> pattern(const PathPattern& p) {
    for (const auto& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        DALQ_TRY(props(n->properties));
      } else {
        const auto& r = std::get<RelationPattern>(el);
        DALQ_TRY(props(r.properties));
        if (r.range) {
          DALQ_TRY(opt(r.range->start));
          DALQ_TRY(opt(r.range->end));
        }
      }
    }
    return Unit{};
  }
  Status<EngineError> patterns(const std::vector<PathPattern>& ps) {
    for (const auto& p : ps) DALQ_TRY(pattern(p));
    return Unit{};
  }
  Status<EngineError> exprs(const std::vector<AnalyzedExpr>& es) {
    for (const auto& e : es) DALQ_TRY(expr(e));
    return Unit{};
  }

  Status<EngineError> expr(const AnalyzedExpr& e) {
    return std::visit(
        [&](const auto& x) -> Status<EngineError> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, BooleanOpE>) {
            DALQ_TRY(box(x.op.left));
            DALQ_TRY(opt(x.op.right));
            const char* name = nullptr;
            switch (x.op.kind) {
              case BooleanOpKind::And: name = "AND"; break;
              case BooleanOpKind::Or: name = "OR"; break;
              case BooleanOpKind::Xor: name = "XOR"; break;
              case BooleanOpKind::Not: name = "NOT"; break;
              default: break;
            }
            if (name) {
              DALQ_TRY(test(*x.op.left, name));
              if (x.op.right) DALQ_TRY(test(**x.op.right, name));
            }
            return Unit{};
          } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
            DALQ_TRY(box(x.op.left));
            return box(x.op.right);
          } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, ArithmeticE>) {
            DALQ_TRY(box(x.op.left));
            return opt(x.op.right);
          } else if constexpr (std::is_same_v<T, ListE>) {
            return exprs(x.items);
          } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
            DALQ_TRY(box(x.comp.iterator.expression));
            DALQ_TRY(where_box(x.comp.condition));
            return opt(x.comp.transform);
          } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
            DALQ_TRY(pattern(x.comp.pattern));
            DALQ_TRY(where_box(x.comp.where_));
            return box(x.comp.expr);
          } else if constexpr (std::is_same_v<T, CaseE>) {
            if (const auto* s = std::get_if<CaseExpr::SCase>(&x.expr.c)) {
              DALQ_TRY(box(s->test));
              for (const auto& w : s->when) {
                DALQ_TRY(box(w.predicate_or_value));
                DALQ_TRY(box(w.result));
              }
              return box(s->else_);
            }
            const auto& g = std::get<CaseExpr::GCase>(x.expr.c);
            for (const auto& w : g.when) {
              DALQ_TRY(box(w.predicate_or_value));
              DALQ_TRY(box(w.result));
            }
            return box(g.else_);
          } else if constexpr (std::is_same_v<T, AliasE>) {
            return box(x.expr);
          } else if constexpr (std::is_same_v<T, FunctionE>) {
            return exprs(x.args);
          } else if constexpr (std::is_same_v<T, GeneralOpE>) {
            return std::visit(
                [&](const auto& op) -> Status<EngineError> {
                  using U = std::decay_t<decltype(op)>;
                  if constexpr (std::is_same_v<U, GeneralOp::PlusPrime>) {
                    DALQ_TRY(box(op.left));
                    return box(op.right);
                  } else if constexpr (std::is_same_v<U, GeneralOp::PropertyAccess>) {
                    DALQ_TRY(box(op.base));
                    return box(op.key);
                  } else if constexpr (std::is_same_v<U, GeneralOp::ListAccess>) {
                    DALQ_TRY(box(op.list));
                    return box(op.index);
                  } else if constexpr (std::is_same_v<U, GeneralOp::ListSlice>) {
                    DALQ_TRY(box(op.list));
                    DALQ_TRY(opt(op.range.start));
                    return opt(op.range.end);
                  } else if constexpr (std::is_same_v<U, GeneralOp::Assign> || std::is_same_v<U, GeneralOp::PlusAssign>) {
                    DALQ_TRY(box(op.target));
                    return box(op.value);
                  } else {
                    return box(op.expr);
                  }
                },
                x.op.op);
          } else if constexpr (std::is_same_v<T, MapE>) {
            for (const auto& pe : x.entries) DALQ_TRY(box(pe.value));
            return Unit{};
          } else if constexpr (std::is_same_v<T, PatternPredicateE>) {
            return pattern(x.pred.pattern);
          } else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) {
            if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&x.sub.q)) {
              DALQ_TRY(patterns(pw->patterns));
              return where_box(pw->where_);
            }
            return clauses(std::get<ExistentialSubquery::RegularQuery>(x.sub.q).clauses);
          } else {
            return Unit{};
          }
        },
        e.v);
  }

  Status<EngineError> match(const Clause::Match& m) {
    DALQ_TRY(patterns(m.pattern));
    return where(m.where_);
  }

  Status<EngineError> clauses(const ClauseList& cs) {
    for (const auto& c : cs) {
      DALQ_TRY(std::visit(
          [&](const auto& x) -> Status<EngineError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Clause::Match>) return match(x);
            else if constexpr (std::is_same_v<T, Clause::OptionalMatch> || std::is_same_v<T, Clause::MandatoryMatch>)
              return match(x.match_);
            else if constexpr (std::is_same_v<T, Clause::Create>) return patterns(x.patterns);
            else if constexpr (std::is_same_v<T, Clause::Merge>) {
              DALQ_TRY(pattern(x.pattern));
              DALQ_TRY(exprs(x.on_create_set));
              return exprs(x.on_match_set);
            } else if constexpr (std::is_same_v<T, Clause::Set>) return exprs(x.items);
            else if constexpr (std::is_same_v<T, Clause::Delete> || std::is_same_v<T, Clause::DetachDelete>)
              return exprs(x.exprs);
            else if constexpr (std::is_same_v<T, Clause::With> || std::is_same_v<T, Clause::Return>) {
              DALQ_TRY(exprs(x.exprs));
              if constexpr (std::is_same_v<T, Clause::With>) DALQ_TRY(where(x.where_));
              for (const auto& o : x.order_by) DALQ_TRY(expr(o.expr));
              DALQ_TRY(opt_expr(x.skip));
              return opt_expr(x.limit);
            } else if constexpr (std::is_same_v<T, Clause::Unwind>) return expr(x.expr);
            else if constexpr (std::is_same_v<T, Clause::FulltextQueryNodes>) {
              DALQ_TRY(expr(x.index_name));
              DALQ_TRY(expr(x.query));
              DALQ_TRY(opt_expr(x.where_));
              return opt_expr(x.limit);
            } else {
              DALQ_TRY(expr(x.index_name));
              DALQ_TRY(expr(x.k));
              DALQ_TRY(expr(x.query));
              return opt_expr(x.where_);
            }
          },
          c.v));
    }
    return Unit{};
  }
};

}  // namespace

ClauseList merge_adjacent_clauses(const ClauseList& clauses) {
  ClauseList pass1;
  for (std::size_t i = 0; i < clauses.size();) {
    if (!std::holds_alternative<Clause::Match>(clauses[i].v)) {
      pass1.push_back(clauses[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < clauses.size() && std::holds_alternative<Clause::Match>(clauses[j].v)) ++j;
    if (j - i == 1) {
      pass1.push_back(clauses[i++]);
      continue;
    }
    Clause::Match merged;
    for (std::size_t k = i; k < j; ++k) {
      const auto& m = std::get<Clause::Match>(clauses[k].v);
      merged.pattern.insert(merged.pattern.end(), m.pattern.begin(), m.pattern.end());
      if (k + 1 < j && has_relationship(m.pattern)) merged.pattern.push_back(PathPattern{});
      if (m.where_) merged.where_ = merged.where_ ? and_of(std::move(*merged.where_), *m.where_) : *m.where_;
    }
    pass1.push_back(Clause{std::move(merged)});
    i = j;
  }
  ClauseList out;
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

std::uint8_t is_write_only_statement(const ClauseList& clauses) {
  bool seen_read = false, seen_write = false;
  for (const auto& c : clauses) {
    std::size_t k = c.form();
    if (k == 4) return 2;  // MERGE reads and writes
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
  for (auto& st : out) {
    if (auto* q = std::get_if<AnalyzedStatement::Query>(&st.v)) q->clauses = merge_adjacent_clauses(q->clauses);
    else if (auto* e = std::get_if<AnalyzedStatement::Explain>(&st.v)) e->clauses = merge_adjacent_clauses(e->clauses);
    else if (auto* u = std::get_if<AnalyzedStatement::Union>(&st.v)) {
      u->first = merge_adjacent_clauses(u->first);
      for (auto& p : u->parts) p.clauses = merge_adjacent_clauses(p.clauses);
    }
  }
  for (const auto& st : out) DALQ_TRY(normalize_statement_booleans(st));
  return out;
}

}  // namespace dalq
