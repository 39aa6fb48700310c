// Read-only walks over IR expressions and filters, run before SQL is written:
// which dictionary names a statement mentions, which variables an expression
// needs, whether it carries a runtime path, whether a filter has OR or NOT.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "core/engine/ir/ir.h"

namespace dalq {

struct DictNameSets {
  std::set<std::string> keys;
  std::set<std::string> labels;
  std::set<std::string> rel_types;
};

// Collects the names of a whole existential subquery (its clause list); the
// statement-level collector supplies it. Without one the body is skipped.
using SubqueryNameCollector = std::function<void(const ir::IRExistsSubqueryT<ir::SymVar>&, DictNameSets&)>;

void collect_expr_dict_names(const ir::SymExpr& e, DictNameSets& out);
void collect_expr_dict_names(const ir::ResExpr& e, DictNameSets& out);
void collect_filter_dict_names(const ir::SymFilter& f, DictNameSets& out,
                               const SubqueryNameCollector& subquery = nullptr);
void collect_expr_var_refs(const ir::SymExpr& e, const std::map<std::string, uint32_t>& known,
                           std::set<uint32_t>& out);
bool expr_contains_runtime_path_ref(const ir::SymExpr& e);
bool expr_contains_runtime_path_ref(const ir::ResExpr& e);
// Whether the expression reads a node, relationship or path (a property, an
// id, a reference, a pattern count): its value may depend on what a MATCH
// binds.
bool expr_reads_graph(const ir::ResExpr& e);
// A property row a filter reads: 'n' (node) or 'e' (relationship), the
// variable's slot, the key.
using FilterPropRef = std::tuple<char, ir::Slot, std::string>;
// The property rows a filter reads, in its operands and in the expressions
// inside them.
void collect_filter_prop_refs(const ir::ResFilter& f, std::set<FilterPropRef>& out);
bool filter_contains_or(const ir::ResFilter& f);
bool filter_contains_not(const ir::ResFilter& f);
bool filter_contains_or(const ir::SymFilter& f);
bool filter_contains_not(const ir::SymFilter& f);

}  // namespace dalq
