/*
 * Turns the property filter of one node variable into the CTE "n{slot}f", in a shape chosen from
 * the filter's form. The filter is first split into alternatives. A single alternative that tests
 * one key against constants is gathered into a SingleKey, which goes to the index join and, if
 * that declines, to the candidate subquery. Other filters become a UNION with one SELECT per
 * alternative, built from local filter joins. Text reaches out only once a shape is complete, so a
 * false or error result leaves out as it was.
 */
#include "core/backends/default/sql/index_candidates.h"

#include <fmt/format.h>

#include <vector>

#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/filter_dnf.h"

namespace dalq {

namespace {

using O = ir::ResOperand;

// The value kinds a single-key predicate compares with.
enum class Kind : uint8_t { Text, Number, Bool };

struct KeyPred {
  ir::PropOp op = ir::PropOp::Eq;
  Kind kind = Kind::Text;  // Eq and bounds: the constant's kind
  std::string sql;         // Eq and bounds: the literal; In: the parenthesised list
  // In only: points at the list constant inside the conjunction and is not owned, so the
  // conjunction must outlive this struct.
  const PrimV* list = nullptr;
};

// Every predicate of a conjunction on one property key of this node, each
// with a constant right side. The index join answers one of them (or the
// bounds) from a side index; the others are tested on the same property row,
// so no predicate is lost when several name the key.
struct SingleKey {
  std::string key;
  std::vector<KeyPred> preds;
};

// All or nothing: a predicate on another variable, on a relationship, on a second key or without a
// constant right side yields none, and the caller then writes the whole alternative with local
// filter joins.
std::optional<SingleKey> single_key(const ir::Conjunction<ir::Slot>& conj, uint64_t slot) {
  if (conj.empty()) return std::nullopt;
  SingleKey out;
  for (const auto& p : conj) {
    const auto* prop = std::get_if<O::Prop>(&p.lhs.v);
    if (!prop || prop->kind != ir::GraphVarKind::Node || prop->var != slot) return std::nullopt;
    if (out.preds.empty()) out.key = prop->key;
    else if (prop->key != out.key) return std::nullopt;
    if (!p.rhs) return std::nullopt;
    const auto* c = std::get_if<O::Const>(&p.rhs->v);
    if (!c) return std::nullopt;
    KeyPred kp;
    kp.op = p.op;
    const PrimV& v = c->value;
    switch (p.op) {
      case ir::PropOp::In: {
        // Variant indexes 1 to 4 are handled below as bool, number, number and text, so a value
        // under 5 is no list.
        if (v.index() < 5) return std::nullopt;
        auto l = local_in_list_sql(v);
        if (!l) return std::nullopt;
        kp.sql = std::move(l).value();
        kp.list = &v;
        break;
      }
      case ir::PropOp::Eq:
      case ir::PropOp::Lt:
      case ir::PropOp::Lte:
      case ir::PropOp::Gt:
      case ir::PropOp::Gte: {
        auto r = local_rhs_sql(ir::SymOperand{ir::SymOperand::Const{v}});
        if (!r || r->is_null) return std::nullopt;
        // The kind decides which type test accompanies the literal. A bool is accepted for Eq
        // alone: a bound such as > true reaches the last branch and gives up the single-key form.
        if (v.index() == 4) kp.kind = Kind::Text;
        else if (v.index() == 2 || v.index() == 3) kp.kind = Kind::Number;
        else if (v.index() == 1 && p.op == ir::PropOp::Eq) kp.kind = Kind::Bool;
        else return std::nullopt;
        // Bools are matched as one-byte blobs, so true becomes X'01' in place of the literal
        // rendered above.
        kp.sql = kp.kind == Kind::Bool ? (std::get<BoolV>(v).value ? "X'01'" : "X'00'") : r->sql;
        break;
      }
      default: return std::nullopt;
    }
    out.preds.push_back(std::move(kp));
  }
  return out;
}

// Correct only because single_key admits no operators beyond Eq, In and the four bounds. Another
// operator admitted there would be taken for an upper bound here.
bool is_bound(ir::PropOp op) { return op != ir::PropOp::Eq && op != ir::PropOp::In; }
bool is_lower(ir::PropOp op) { return op == ir::PropOp::Gt || op == ir::PropOp::Gte; }

// Typed test of one predicate on the value column of the property row alias.
std::string value_test(std::string_view alias, const KeyPred& p) {
  if (p.op == ir::PropOp::In) {
    // No value is in an empty list, and the constant 0 keeps the surrounding AND chain valid.
    if (p.sql == "()") return "0";
    if (std::holds_alternative<StringListV>(*p.list)) return sql_text_value_in(alias, p.sql);
    if (std::holds_alternative<BoolListV>(*p.list))
      return fmt::format("{0}.value IN {1}", alias, p.sql);
    return fmt::format("typeof({0}.value) IN ('integer','real') AND {0}.value IN {1}", alias, p.sql);
  }
  const char* op = sql_cmp_op(p.op);
  switch (p.kind) {
    case Kind::Text: return fmt::format("typeof({0}.value) = 'text' AND {0}.value {1} {2}", alias, op, p.sql);
    case Kind::Number: return sql_number_value_compare(alias, op, p.sql);
    case Kind::Bool: break;
  }
  return sql_blob_value_eq(alias, p.sql);
}

// Bounds in the order lower first, then upper.
std::vector<size_t> bound_order(const SingleKey& k) {
  // Holds positions in preds, so that the caller can mark them as expressed. Within each side the
  // written order stays: < 9, > 1, >= 2 gives 1, 2, 0.
  std::vector<size_t> out;
  for (size_t i = 0; i < k.preds.size(); ++i)
    if (is_bound(k.preds[i].op) && is_lower(k.preds[i].op)) out.push_back(i);
  for (size_t i = 0; i < k.preds.size(); ++i)
    if (is_bound(k.preds[i].op) && !is_lower(k.preds[i].op)) out.push_back(i);
  return out;
}

// The index join's inner query, or none when the conjunction does not qualify.
std::optional<std::string> index_join_query(const ReadEmitContext& ctx, const SingleKey& k) {
  constexpr std::string_view np = "node_property";
  std::optional<size_t> eq, in;
  bool text_bounds = false, number_bounds = false;
  for (size_t i = 0; i < k.preds.size(); ++i) {
    const KeyPred& p = k.preds[i];
    // The first usable equality and the first non-empty string list are remembered. In x = 3 AND x
    // = 4 the second equality matches none of these branches, stays unexpressed and is tested on
    // the row at the end.
    if (p.op == ir::PropOp::Eq && p.kind != Kind::Bool && !eq) eq = i;
    else if (p.op == ir::PropOp::In && std::holds_alternative<StringListV>(*p.list) && !in && p.sql != "()") in = i;
    else if (is_bound(p.op)) (p.kind == Kind::Text ? text_bounds : number_bounds) = true;
  }
  // Bounds alone qualify when they share one kind, since the text and number branches below use
  // different index hints. For > 1 AND < 'm' both flags are set, so the query is left to
  // candidate_subquery.
  const bool bounds_only = !eq && !in && (text_bounds != number_bounds);
  if (!eq && !in && !bounds_only) return std::nullopt;

  std::vector<bool> expressed(k.preds.size(), false);
  const std::string kid = sql_key_id(ctx, k.key);
  std::string hint;
  std::string tail;
  // An equality decides the branch before a list does, and a list before bounds. Whatever loses
  // here is not dropped: x = 'a' AND x > 5 searches for the text and then tests the number bound
  // on the same row.
  const bool text = eq ? k.preds[*eq].kind == Kind::Text : in ? true : text_bounds;
  if (text) {
    const TextIndexHint h = text_eq_index_hint(ctx, np, k.key, false);
    hint = h.hint;
    tail += " AND " + sql_is_text_value(np);
    if (eq) {
      const KeyPred& p = k.preds[*eq];
      // Without a full-value index the search runs on the first 12 characters. That prefix only
      // narrows the rows, so the comparison of the whole value has to follow.
      if (!h.full_eq) tail += " AND " + sql_prefix12_eq(np, p.sql);
      tail += " AND " + sql_text_value_eq(np, p.sql);
      expressed[*eq] = true;
    } else if (in) {
      const KeyPred& p = k.preds[*in];
      if (!h.full_eq) {
        std::string prefixes;
        for (const auto& t : std::get<StringListV>(*p.list).values)
          prefixes += (prefixes.empty() ? "" : ", ") + fmt::format("substr({},1,12)", quote_sql_string(t));
        tail += fmt::format(" AND {} IN ({})", sql_value_prefix12(np), prefixes);
      }
      tail += " AND " + sql_text_value_in(np, p.sql);
      expressed[*in] = true;
    } else {
      for (size_t i : bound_order(k)) {
        const KeyPred& p = k.preds[i];
        const char* op = sql_cmp_op(p.op);
        // The prefix bound is inclusive even for a strict operator. With > 'abcdefghijklm' the
        // value 'abcdefghijklz' has the same prefix 'abcdefghijkl', and a strict prefix test would
        // lose it. The full comparison below restores strictness.
        if (!h.full_eq)
          tail += fmt::format(" AND {} {} substr({},1,12)", sql_value_prefix12(np), is_lower(p.op) ? ">=" : "<=", p.sql);
        tail += " AND " + sql_node_property_text_compare(op, p.sql);
        expressed[i] = true;
      }
    }
  } else {
    // SQLite rejects a statement whose INDEXED BY index cannot be used, so the hint and the terms
    // of the WHERE have to be changed together.
    hint = "INDEXED BY idx_np_key_num";
    tail += " AND " + sql_is_number_value(np);
    if (eq) {
      tail += " AND " + sql_number_value_compare(np, "=", k.preds[*eq].sql);
      expressed[*eq] = true;
    } else {
      for (size_t i : bound_order(k)) {
        tail += " AND " + sql_number_value_compare(np, sql_cmp_op(k.preds[i].op), k.preds[i].sql);
        expressed[i] = true;
      }
    }
  }
  // What the side index does not answer is still required of the same row.
  for (size_t i = 0; i < k.preds.size(); ++i)
    if (!expressed[i]) tail += " AND " + value_test(np, k.preds[i]);
  return fmt::format("SELECT node_id FROM node_property {} WHERE key_id = {}{}", hint, kid, tail);
}

// Takes the single-key filters that index_join_query declines, such as a lone bool equality, a
// number list, an empty list or bounds of mixed kinds. Every predicate becomes one more condition
// on the same property row, so their order does not affect the result.
std::string candidate_subquery(const ReadEmitContext& ctx, uint64_t slot, const SingleKey& k,
                               std::optional<int64_t> limit) {
  std::string out = fmt::format(
      "n{0}f AS (\n  SELECT cand.node_id\n  FROM (\n    SELECT node_id\n    FROM node_property INDEXED BY "
      "idx_np_keyid_node\n    WHERE key_id = {1}\n",
      slot, sql_key_id(ctx, k.key));
  for (const auto& p : k.preds) {
    if (p.op != ir::PropOp::Eq) continue;
    if (p.kind == Kind::Text) out += fmt::format("      AND typeof(value) = 'text' AND value = {}\n", p.sql);
    else if (p.kind == Kind::Number)
      out += fmt::format("      AND typeof(value) IN ('integer','real') AND value = {}\n", p.sql);
    else out += fmt::format("      AND {}\n", sql_blob_value_eq("node_property", p.sql));
  }
  for (const auto& p : k.preds) {
    if (p.op != ir::PropOp::In) continue;
    if (p.sql == "()") out += "      AND 0\n";
    else if (std::holds_alternative<BoolListV>(*p.list))
      out += fmt::format("      AND value IN {}\n", p.sql);
    else if (std::holds_alternative<StringListV>(*p.list))
      out += fmt::format("      AND typeof(value) = 'text' AND value IN {}\n", p.sql);
    else out += fmt::format("      AND typeof(value) IN ('integer','real') AND value IN {}\n", p.sql);
  }
  bool text_class = false;
  for (size_t i : bound_order(k)) {
    const KeyPred& p = k.preds[i];
    if (p.kind == Kind::Number) {
      out += fmt::format("      AND typeof(value) IN ('integer','real') AND value {} {}\n", sql_cmp_op(p.op), p.sql);
      continue;
    }
    // The text test is written once however many text bounds follow. With a number bound as well,
    // both type tests stand in the AND chain and no row passes, as no value is both text and
    // number.
    if (!text_class) out += "      AND typeof(value) = 'text'\n";
    text_class = true;
    out += fmt::format("      AND value {} {}\n", sql_cmp_op(p.op), p.sql);
  }
  // The limit counts nodes of the label set, so it applies after the join.
  out += fmt::format("  ) AS cand\n  JOIN n{0} ON n{0}.node_id = cand.node_id\n", slot);
  if (limit) out += fmt::format("  LIMIT {}\n", *limit);
  return out + ")\n";
}

}  // namespace

Result<bool, EngineError> emit_node_candidates_cte(const ReadEmitContext& ctx, std::string& out, uint64_t slot,
                                                   const ir::ResFilter& filter, std::optional<int64_t> limit) {
  // False also covers a filter that is_dnf_safe turns down, not just one with a NOT. The test
  // comes before to_dnf and before any text is appended.
  if (filter_contains_not(filter) || !ir::is_dnf_safe(filter)) return false;
  auto dnf = ir::to_dnf(filter);
  if (!dnf) return make_err(std::move(dnf).error());
  const std::string set = fmt::format("n{}", slot);

  if (dnf->size() == 1) {
    // The SingleKey points into dnf, which stays alive until this function returns.
    if (auto k = single_key((*dnf)[0], slot)) {
      if (auto q = index_join_query(ctx, *k)) {
        out += fmt::format("n{0}f AS (\n  SELECT {1}.node_id\n  FROM {1}\n  JOIN (\n    {2}\n  ) np ON np.node_id = {1}.node_id\n",
                           slot, set, *q);
        if (limit) out += fmt::format("  LIMIT {}\n", *limit);
        out += ")\n";
        return true;
      }
      out += candidate_subquery(ctx, slot, *k, limit);
      return true;
    }
  }

  std::string cte = fmt::format("n{}f AS (\n", slot);
  const LocalFilterContext lctx{set, "node_id", "node_property", "node_id", ""};
  // With no alternatives the loop below adds nothing, so this SELECT is the whole body and gives
  // an empty node set.
  if (dnf->empty()) cte += fmt::format("  SELECT {0}.node_id\n  FROM {0}\n  WHERE 0\n", set);
  for (size_t j = 0; j < dnf->size(); ++j) {
    // UNION rather than UNION ALL: a node that satisfies both sides of a.x = 1 OR a.y = 2 must
    // come out once.
    if (j) cte += "  UNION\n";
    const std::string plain = fmt::format("  SELECT {0}.node_id\n  FROM {0}\n", set);
    std::string from = plain;
    std::string where;
    const auto& conj = (*dnf)[j];
    for (size_t k = 0; k < conj.size(); ++k) {
      // The alias carries slot, alternative and predicate, so joins do not collide: the first
      // predicate of the second alternative on slot 2 gets np2_1_0. The call may add joins to
      // from, and an empty optional means there is no WHERE term to add.
      auto c = local_filter_sql(ctx, from, lctx, fmt::format("np{}_{}_{}", slot, j, k), conj[k]);
      if (!c) return make_err(std::move(c).error());
      if (*c) where += (where.empty() ? "" : " AND ") + **c;
      // A branch that can never hold keeps no joins: SQLite finds no plan
      // for an index hint under a constant false WHERE.
      if (*c && **c == "0") {
        from = plain;
        where = "0";
        break;
      }
    }
    cte += from;
    if (!where.empty()) cte += fmt::format("  WHERE {}\n", where);
  }
  // Placed after the last branch, the LIMIT applies to the whole UNION, once duplicates are gone,
  // and not to a single alternative.
  if (limit) cte += fmt::format("  LIMIT {}\n", *limit);
  out += cte + ")\n";
  return true;
}

}  // namespace dalq
