// Helpers of the block lowering tests: a statement cut into blocks and
// lowered block by block, and compact texts of the results.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/ir/ir_text.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine/statement_prep.h"

namespace dalq::block_test {

using lower::Block;
using lower::BlockScope;
using lower::HybridSegment;

// The prepared clauses of the single query in text.
inline ClauseList prepared_clauses(const std::string& text) {
  auto r = parse_statements(text);
  if (!r.ok()) {
    ADD_FAILURE() << "parse failed: " << r.error().message << " in " << text;
    return {};
  }
  const auto* q = std::get_if<AnalyzedStatement::Query>(&r->at(0).v);
  if (!q) {
    ADD_FAILURE() << "not a query: " << text;
    return {};
  }
  return q->clauses;
}

// Every block of the statement lowered in order; the error of the first
// failing step (segmentation or a block).
struct Lowered {
  std::vector<HybridSegment> segments;
  std::vector<BlockScope> scopes;  // the scope after each block
  std::optional<EngineError> error;
};

inline Lowered lower_all(const std::string& text) {
  static const auto catalogue = lower::build_function_catalogue();
  Lowered out;
  auto blocks = lower::split_statement_blocks(prepared_clauses(text));
  if (!blocks.ok()) {
    out.error = blocks.error();
    return out;
  }
  BlockScope scope;
  for (const auto& b : *blocks) {
    auto seg = lower::lower_hybrid_block(*catalogue, b, scope);
    if (!seg.ok()) {
      out.error = seg.error();
      return out;
    }
    out.segments.push_back(std::move(seg).value());
    out.scopes.push_back(scope);
  }
  return out;
}

inline std::string join(const std::vector<std::string>& xs, const char* sep = ",") {
  std::string s;
  for (const auto& x : xs) s += (s.empty() ? "" : sep) + x;
  return s;
}

inline std::string ref_text(const lower::CreateNodeRef& r) {
  if (const auto* e = std::get_if<lower::CreateNodeRef::Existing>(&r.v)) return "Existing(" + e->name + ")";
  if (const auto* n = std::get_if<lower::CreateNodeRef::Named>(&r.v)) return "Named(" + n->name + ")";
  return "Anon(" + std::to_string(std::get<lower::CreateNodeRef::Anonymous>(r.v).index) + ")";
}

template <class Lit, class Ex>
std::string props_text(const Lit& lit, const Ex& ex) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : lit) parts.push_back(k + "=" + ir::to_text(v));
  for (const auto& [k, e] : ex) parts.push_back(k + ":=" + ir::to_text(e));
  return "{" + join(parts, ", ") + "}";
}

// One line per created node and relationship of every Create operation.
inline std::string creates_text(const HybridSegment& s) {
  std::string out;
  for (const auto& w : s.writes) {
    const auto* c = std::get_if<lower::WriteOp::Create>(&w.v);
    if (!c) {
      out += "other write\n";
      continue;
    }
    for (const auto& n : c->nodes)
      out += "node " + ref_text(n.target) + " [" + join(n.labels) + "] " + props_text(n.literal_props, n.expr_props) + "\n";
    for (const auto& r : c->relationships)
      out += "rel " + ref_text(r.start) + "-[" + (r.var ? *r.var : std::string()) + ":" + r.type + " " +
             props_text(r.literal_props, r.expr_props) + "]->" + ref_text(r.end) + "\n";
  }
  return out;
}

inline std::string bind_vars_text(const HybridSegment& s) {
  std::vector<std::string> parts;
  for (const auto& [slot, name] : s.bind_vars)
    parts.push_back((slot == lower::kNoSlot ? std::string("*") : std::to_string(slot)) + ":" + name);
  return join(parts);
}

inline std::string unwind_text(const HybridSegment& s) {
  std::vector<std::string> parts;
  for (const auto& u : s.unwind_sources) parts.push_back(std::to_string(u.column) + " " + ir::to_text(u.expr));
  return join(parts, "; ");
}

}  // namespace dalq::block_test
