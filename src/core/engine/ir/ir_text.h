// Structural text of IR values: variant name, unnamed fields in parentheses,
// named fields as "name: value" in braces, texts quoted and escaped. Error
// messages embed it and tests compare against it.
#pragma once

#include <string>

#include "core/engine/ir/ir.h"

namespace dalq::ir {

template <class V> std::string to_text(const IRExprT<V>& e);
template <class V> std::string to_text(const Graph<V>& g);
template <class V> std::string to_text(const IRFilterT<V>& f);
template <class V> std::string to_text(const IRPredicateT<V>& p);
template <class V> std::string to_text(const IROperandT<V>& o);
template <class V> std::string to_text(const IRExistsPatternT<V>& p);
template <class V> std::string to_text(const IRExistsSubqueryT<V>& s);
template <class V> std::string to_text(const IRPatternElemT<V>& e);
template <class V> std::string to_text(const IRPatternCorrelationT<V>& c);
template <class V> std::string to_text(const IRTemporalConstructorT<V>& t);
std::string to_text(const ReturnItem& item);
std::string to_text(const AggItem& item);
std::string to_text(const AggArg& arg);
std::string to_text(const FilterPlacement& p);
std::string to_text(const RangeSpec& r);
std::string to_text(const PrimV& v);
std::string to_text(GraphVarKind k);
std::string to_text(IRBinOp op);
std::string to_text(PropOp op);
std::string to_text(IRDirection d);
std::string to_text(TemporalCtorKind k);
std::string to_text(ClockKind k);
std::string to_text(DurationFnKind k);
std::string to_text(ProjectionPhase p);
std::string to_text(AggKind k);

// A text between double quotes with the escapes of the structural text.
std::string quoted_text(const std::string& s);
// A float in its shortest exact decimal form, always with a fractional part.
std::string float_text(double d);

}  // namespace dalq::ir
