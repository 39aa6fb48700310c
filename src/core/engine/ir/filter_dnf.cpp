/*
 * Measures, expands and joins filter formulas, and reads label restrictions out of the expanded
 * form. The size functions walk the tree without building anything, so a caller can test a formula
 * with is_dnf_safe before to_dnf multiplies it out through the recursive dnf_of. dnf_branches
 * follows that order and then scans each conjunction for labels. merge_filter_lists stands apart
 * and works on the tree itself, not on the normal form. No state is kept between calls.
 */
#include "core/engine/ir/filter_dnf.h"

#include <algorithm>

#include "core/engine/ir/prim.h"

namespace dalq::ir {
namespace {

// One above the limit, 257, is enough to mean too many, so sizes can saturate here without
// changing the outcome of a comparison with 256.
constexpr std::size_t kCap = kMaxDnfConjunctions + 1;

// Number of predicates, counted up to the cap.
template <class V>
std::size_t predicate_count(const IRFilterT<V>& f, std::size_t cap) {
  using F = IRFilterT<V>;
  // Any node other than And and Or counts as one, NOT and existential parts included; is_dnf_safe
  // rules those out before it uses the count.
  const std::vector<F>* items = nullptr;
  if (const auto* a = f.template as<typename F::And>()) items = &a->items;
  else if (const auto* o = f.template as<typename F::Or>()) items = &o->items;
  else return 1;
  std::size_t n = 0;
  for (const auto& c : *items) {
    n += predicate_count(c, cap);
    // Stops early, so a result above cap says only that the limit was passed, not by how much.
    if (n > cap) return n;
  }
  return n;
}

// One unsupported node anywhere below makes the whole formula unfit. An And or Or without items
// passes.
template <class V>
bool structurally_safe(const IRFilterT<V>& f) {
  using F = IRFilterT<V>;
  if (f.template is<typename F::Pred>()) return true;
  const std::vector<F>* items = nullptr;
  if (const auto* a = f.template as<typename F::And>()) items = &a->items;
  else if (const auto* o = f.template as<typename F::Or>()) items = &o->items;
  else return false;  // ExistsPattern, ExistsSubquery, Not
  for (const auto& c : *items)
    if (!structurally_safe(c)) return false;
  return true;
}

// Expands from the leaves up and copies predicates, leaving f as it was. It checks no size itself;
// to_dnf does that first.
template <class V>
Result<Dnf<V>, EngineError> dnf_of(const IRFilterT<V>& f) {
  using F = IRFilterT<V>;
  if (const auto* p = f.template as<typename F::Pred>()) return Dnf<V>{Conjunction<V>{p->pred}};
  if (const auto* o = f.template as<typename F::Or>()) {
    // OR joins the lists of its items. Without items the list stays empty, which means false.
    Dnf<V> out;
    for (const auto& c : o->items) {
      Dnf<V> d = DALQ_TRY(dnf_of(c));
      for (auto& conj : d) out.push_back(std::move(conj));
    }
    return out;
  }
  if (const auto* a = f.template as<typename F::And>()) {
    // Starts from one empty conjunction, the neutral value of the product; an empty list would
    // make every product empty. For (a OR b) AND (c OR d), acc grows from {} to {a}, {b} and then
    // to {a,c}, {a,d}, {b,c}, {b,d}.
    Dnf<V> acc{Conjunction<V>{}};
    for (const auto& c : a->items) {
      Dnf<V> d = DALQ_TRY(dnf_of(c));
      Dnf<V> next;
      next.reserve(acc.size() * d.size());
      for (const auto& left : acc) {
        for (const auto& right : d) {
          Conjunction<V> conj = left;
          conj.insert(conj.end(), right.begin(), right.end());
          next.push_back(std::move(conj));
        }
      }
      acc = std::move(next);
    }
    return acc;
  }
  if (f.template is<typename F::Not>())
    return make_err(EngineError::internal(
        "to_dnf: NOT filter encountered; caller must avoid DNF on formulas with NOT"));
  return make_err(EngineError::internal(
      "to_dnf: existential filter encountered; caller must avoid DNF on existential filters"));
}

}  // namespace

// Mirrors dnf_of with numbers: OR adds and AND multiplies. Eight ANDed two-way ORs give 256, which
// still fits; a ninth would give 512 and is held at 257.
template <class V>
std::size_t dnf_size(const IRFilterT<V>& f) {
  using F = IRFilterT<V>;
  if (const auto* o = f.template as<typename F::Or>()) {
    std::size_t n = 0;
    for (const auto& c : o->items) n = std::min(kCap, n + dnf_size(c));
    return n;
  }
  if (const auto* a = f.template as<typename F::And>()) {
    std::size_t n = 1;
    for (const auto& c : a->items) n = std::min(kCap, n * dnf_size(c));  // both <= kCap: no overflow
    return n;
  }
  return 1;
}

// The structure test comes first because the two counts treat an unsupported node as a single
// predicate and would accept it.
template <class V>
bool is_dnf_safe(const IRFilterT<V>& f) {
  return structurally_safe(f) && predicate_count(f, kMaxDnfPredicates) <= kMaxDnfPredicates &&
         dnf_size(f) <= kMaxDnfConjunctions;
}

// Enforces only the conjunction limit; the predicate limit is applied by is_dnf_safe alone.
template <class V>
Result<Dnf<V>, EngineError> to_dnf(const IRFilterT<V>& f) {
  // Check the size before expanding anything, so that an oversized formula
  // never allocates its expansion.
  if (structurally_safe(f) && dnf_size(f) > kMaxDnfConjunctions)
    return make_err(EngineError::invalid_query(
        "filter too complex: its disjunctive normal form exceeds " +
        std::to_string(kMaxDnfConjunctions) + " conjunctions"));
  return dnf_of(f);
}

// Flattens one level, and only for the same connective: And[a, b] joined with c under And gives
// And[a, b, c], while an Or joined under And stays a single item. Without acc, next comes back
// unwrapped.
template <class V>
IRFilterT<V> merge_filter_lists(Connective c, std::optional<IRFilterT<V>> acc, IRFilterT<V> next) {
  using F = IRFilterT<V>;
  if (!acc) return next;
  auto items_of = [c](F& f) -> std::vector<F>* {
    if (c == Connective::And) {
      if (auto* a = f.template as<typename F::And>()) return &a->items;
    } else {
      if (auto* o = f.template as<typename F::Or>()) return &o->items;
    }
    return nullptr;
  };
  std::vector<F> items;
  if (auto* a = items_of(*acc)) items = std::move(*a);
  else items.push_back(std::move(*acc));
  if (auto* b = items_of(next)) {
    for (auto& x : *b) items.push_back(std::move(x));
  } else {
    items.push_back(std::move(next));
  }
  if (c == Connective::And) return F{typename F::And{std::move(items)}};
  return F{typename F::Or{std::move(items)}};
}

// With n as var, (n:A AND p) OR n:B gives A and B, while n:A OR p gives none because the second
// branch accepts any label.
std::optional<std::vector<std::string>> dnf_branches(Slot var, const ResFilter& f) {
  if (!is_dnf_safe(f)) return std::nullopt;
  auto dnf = to_dnf(f);
  if (!dnf.ok() || dnf->empty()) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& conj : *dnf) {
    bool any = false;
    for (const auto& p : conj) {
      const auto* lab = std::get_if<ResOperand::Label>(&p.lhs.v);
      // Counts only a label test on var compared by equality with a constant that reads as true;
      // other predicates neither add a label nor rule the branch out.
      if (!lab || lab->var != var || p.op != PropOp::Eq || !p.rhs) continue;
      const auto* c = std::get_if<ResOperand::Const>(&p.rhs->v);
      if (!c || prim_as_bool(c->value) != std::optional<bool>(true)) continue;
      labels.push_back(lab->label);
      any = true;
    }
    if (!any) return std::nullopt;
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

template std::size_t dnf_size<SymVar>(const SymFilter&);
template std::size_t dnf_size<Slot>(const ResFilter&);
template bool is_dnf_safe<SymVar>(const SymFilter&);
template bool is_dnf_safe<Slot>(const ResFilter&);
template Result<Dnf<SymVar>, EngineError> to_dnf<SymVar>(const SymFilter&);
template Result<Dnf<Slot>, EngineError> to_dnf<Slot>(const ResFilter&);
template SymFilter merge_filter_lists<SymVar>(Connective, std::optional<SymFilter>, SymFilter);
template ResFilter merge_filter_lists<Slot>(Connective, std::optional<ResFilter>, ResFilter);

}  // namespace dalq::ir
