// Disjunctive normal form of filter formulas, the flattening join of two
// filters, and label candidates of a node variable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::ir {

template <class V> using Conjunction = std::vector<IRPredicateT<V>>;
template <class V> using Dnf = std::vector<Conjunction<V>>;

// Largest number of conjunctions a normal form may have. Expansion is
// exponential in the number of ANDed ORs (30 two-way ORs would give 2^30
// conjunctions); past this bound a filter stays un-normalised and is evaluated
// as one expression. The bound also keeps a UNION of one branch per
// conjunction within SQLite's limit of 500 compound terms.
inline constexpr std::size_t kMaxDnfConjunctions = 256;
// Largest number of predicates a normalised formula may hold: each
// predicate of a conjunction may join a property row, and SQLite joins at
// most 64 tables. A longer formula is evaluated as one expression.
inline constexpr std::size_t kMaxDnfPredicates = 48;

// Number of conjunctions to_dnf would produce, capped at kMaxDnfConjunctions + 1.
// Only meaningful for formulas of Pred, And and Or.
template <class V> std::size_t dnf_size(const IRFilterT<V>& f);

// True when the formula holds only Pred, And and Or nodes, at most
// kMaxDnfPredicates of them, and its normal form stays within
// kMaxDnfConjunctions; callers that get false evaluate the formula
// as a whole instead of normalising it.
template <class V> bool is_dnf_safe(const IRFilterT<V>& f);

// The normal form: ordered conjunctions of copied predicates (an empty list is
// false, an empty conjunction true). Fails with an Internal error on NOT or an
// existential part, and with InvalidQuery when the form would exceed the bound.
template <class V> Result<Dnf<V>, EngineError> to_dnf(const IRFilterT<V>& f);

enum class Connective : std::uint8_t { And, Or };

// Joins next onto acc under the connective, keeping the tree flat.
template <class V>
IRFilterT<V> merge_filter_lists(Connective c, std::optional<IRFilterT<V>> acc, IRFilterT<V> next);

// Labels one of which every node bound to var must carry for the formula to
// hold (sorted, unique), or none when some branch does not restrict var.
std::optional<std::vector<std::string>> dnf_branches(Slot var, const ResFilter& f);

}  // namespace dalq::ir
