/*
 * Holds the parts of the analysed tree that need complete types: copying, moving, comparing and
 * freeing of expressions, clauses and bodies, plus small helpers over them. Expressions and
 * clauses hand each operation to their variant, which passes it on to the children, so one copy or
 * comparison walks the whole subtree. Clause bodies break that recursion at each level by running
 * it under the stack guard. The named clone functions rest on these same copy constructors. The
 * debug functions at the end turn an inferred type into text by visiting its variant.
 */
#include "ql/analyzer/analyzed_tree.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ql/parser/stack_guard.h"

namespace dalq {

// Out of line: these hold lists of types that are incomplete where declared.
bool ListE::operator==(const ListE& o) const { return items == o.items; }

// Only the three forms that carry a parameter field can give a name; any other form, or a value
// the statement wrote itself, gives null. The result points into the shared string, so it must not
// outlive the last expression holding that string.
const std::string* bound_parameter(const AnalyzedExpr& e) {
  const BoundParameter* p = nullptr;
  if (const auto* v = std::get_if<ValueE>(&e.v)) p = &v->parameter;
  else if (const auto* l = std::get_if<ListE>(&e.v)) p = &l->parameter;
  else if (const auto* m = std::get_if<MapE>(&e.v)) p = &m->parameter;
  return p != nullptr ? p->get() : nullptr;
}
// Arguments come last, so their subtrees are walked only when name and flag already agree.
bool FunctionE::operator==(const FunctionE& o) const {
  return name == o.name && distinct == o.distinct && args == o.args;
}
using RegularQuery = ExistentialSubquery::RegularQuery;
AnalyzedExpr::AnalyzedExpr(const AnalyzedExpr&) = default;
// Being noexcept lets a growing std::vector move its elements; otherwise it would copy every
// subtree on reallocation.
AnalyzedExpr::AnalyzedExpr(AnalyzedExpr&&) noexcept = default;
AnalyzedExpr& AnalyzedExpr::operator=(const AnalyzedExpr&) = default;
AnalyzedExpr& AnalyzedExpr::operator=(AnalyzedExpr&&) noexcept = default;
AnalyzedExpr::~AnalyzedExpr() = default;
// The variant compares the form index first, then the contents. A FloatV holding NaN makes a tree
// unequal even to its own copy.
bool AnalyzedExpr::operator==(const AnalyzedExpr& o) const { return v == o.v; }
Clause::Clause(const Clause&) = default;
Clause::Clause(Clause&&) noexcept = default;
Clause& Clause::operator=(const Clause&) = default;
Clause& Clause::operator=(Clause&&) noexcept = default;
Clause::~Clause() = default;
bool Clause::operator==(const Clause& o) const { return v == o.v; }
RegularQuery::RegularQuery() = default;
RegularQuery::RegularQuery(std::vector<Clause> c) : clauses(std::move(c)) {}
RegularQuery::RegularQuery(const RegularQuery&) = default;
RegularQuery::RegularQuery(RegularQuery&&) noexcept = default;
RegularQuery& RegularQuery::operator=(const RegularQuery&) = default;
RegularQuery& RegularQuery::operator=(RegularQuery&&) noexcept = default;
RegularQuery::~RegularQuery() = default;
bool RegularQuery::operator==(const RegularQuery& o) const { return clauses == o.clauses; }
// Bodies hold clauses that hold bodies, as deep as a statement nests CALL
// { } and FOREACH: copying, comparing and freeing them recurse that deep, so
// each level does so on a guarded stack.
clause::Body::Body() = default;
clause::Body::Body(std::vector<Clause> c) : clauses(std::move(c)) {}
clause::Body::Body(const Body& o) : clauses(with_stack_guard([&o] { return o.clauses; })) {}
clause::Body::Body(Body&&) noexcept = default;
// The copy is finished before this body changes, so a throwing copy leaves it as it was, and o may
// even lie inside the clauses being replaced.
clause::Body& clause::Body::operator=(const Body& o) {
  if (this != &o) {
    std::vector<Clause> copy = with_stack_guard([&o] { return o.clauses; });
    clauses.swap(copy);
    // After the swap, copy holds the old clauses. They are freed here, under the guard, leaving
    // its destructor at the end of the block nothing to recurse into.
    with_stack_guard([&copy] {
      std::vector<Clause>().swap(copy);
      return 0;
    });
  }
  return *this;
}
clause::Body& clause::Body::operator=(Body&&) noexcept = default;
clause::Body::~Body() {
  // Empty bodies, including those just moved from by the move constructor, need no guard.
  if (clauses.empty()) return;
  with_stack_guard([this] {
    std::vector<Clause>().swap(clauses);
    return 0;
  });
}
bool clause::Body::operator==(const Body& o) const {
  return with_stack_guard([&] { return clauses == o.clauses; });
}

// The size must match the extern declaration. A name too few still compiles and leaves a null
// pointer at the end.
const char* const kGraphShapeColumns[18] = {
    "surface",       "element_kind",  "element_name",  "source_label", "target_label",
    "property_name", "declared_type", "observed_type", "required",     "unique",
    "key",           "owner_count",   "present_count", "missing_count", "status",
    "detail",        "storage_class", "tag"};

// Child nodes are duplicated, but a bound parameter's name is shared by reference count.
AnalyzedExpr clone_analyzed_expr(const AnalyzedExpr& e) { return e; }
OptExprBox clone_opt_box_expr(const OptExprBox& e) { return e; }
std::optional<AnalyzedExpr> clone_opt_analyzed_expr(const std::optional<AnalyzedExpr>& e) {
  return e;
}
std::vector<AnalyzedExpr> clone_expr_vec(const std::vector<AnalyzedExpr>& v) { return v; }
ClauseList clone_clause_vec(const ClauseList& v) { return v; }
DeepBox<Clause> clone_boxed_clause(const DeepBox<Clause>& c) { return c; }
std::vector<PathPattern> clone_path_patterns(const std::vector<PathPattern>& v) { return v; }
PathPattern clone_path_pattern(const PathPattern& p) { return p; }
std::vector<PatternElement> clone_pattern_elements(const std::vector<PatternElement>& v) {
  return v;
}
HopRange clone_hop_range(const HopRange& r) { return r; }
std::vector<SortItem> clone_sort_items(const std::vector<SortItem>& v) { return v; }
PropertyMap clone_property_entries(const PropertyMap& v) { return v; }

namespace {

// Floats in debug texts: shortest round-trip digits, integral values keep ".0".
std::string debug_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and r.ec is not read.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // 2.0 arrives as "2" and becomes "2.0"; "1.5" and "1e+300" already show they are floats and
  // stay.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string debug_literal(const inferred::Literal& l) {
  struct V {
    std::string operator()(const inferred::Integer& i) const {
      return i.value ? "Integer(Some(" + std::to_string(*i.value) + "))" : "Integer(None)";
    }
    std::string operator()(const inferred::Real& r) const {
      return r.value ? "Real(Some(" + debug_float(*r.value) + "))" : "Real(None)";
    }
    std::string operator()(const inferred::String& s) const {
      return s.value ? "String(Some(\"" + *s.value + "\"))" : "String(None)";
    }
    std::string operator()(const inferred::Bool& b) const {
      if (!b.value) return "Bool(None)";
      return *b.value ? "Bool(Some(true))" : "Bool(Some(false))";
    }
    std::string operator()(const inferred::Null&) const { return "Null"; }
  };
  // std::visit needs an overload for each alternative, so a new literal kind without one fails to
  // compile.
  return std::visit(V{}, l);
}

}  // namespace

// Only Atomic and Var add detail: a known integer 5 gives Atomic(Integer(Some(5))), while a list
// shows no element type.
std::string inferred_type_debug(const InferredType& t) {
  struct V {
    std::string operator()(const inferred::Atomic& a) const {
      return "Atomic(" + debug_literal(a.lit) + ")";
    }
    std::string operator()(const inferred::Node&) const { return "Node"; }
    std::string operator()(const inferred::Edge&) const { return "Edge"; }
    std::string operator()(const inferred::Path&) const { return "Path"; }
    std::string operator()(const inferred::Dyn&) const { return "Dyn"; }
    std::string operator()(const inferred::List&) const { return "List"; }
    std::string operator()(const inferred::Map&) const { return "Map"; }
    std::string operator()(const inferred::Var& v) const { return "Var(\"" + v.name + "\")"; }
    std::string operator()(const inferred::Void&) const { return "Void"; }
  };
  return std::visit(V{}, t.v);
}

InferredType clone_inferred_type(const InferredType& t) { return t; }

// The parameter field stays null, so bound_parameter reports no name for such a value.
AnalyzedExpr make_value(PrimV v) { return AnalyzedExpr(ValueE{std::move(v)}); }
AnalyzedExpr make_var(std::string name) { return AnalyzedExpr(VarE{std::move(name)}); }

}  // namespace dalq
