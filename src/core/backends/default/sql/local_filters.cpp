/*
 * Translates one predicate on a node or relationship into SQLite text, picking the writer by the
 * shape of the predicate's left side: label, property, id or relationship type. A writer answers
 * in up to two ways: it appends joins to the caller's FROM text, and it returns a WHERE condition,
 * where "0" stands for a predicate that is false or unknown for each row and no value means
 * nothing is left to test. Text comparisons on properties first ask which index can serve them,
 * and the answer about a key's own index is remembered in the connection's layout facts. The
 * support check mirrors the writers' cases without building SQL, so a change to what a writer
 * accepts has to be made in both places.
 */
#include "core/backends/default/sql/local_filters.h"

#include <fmt/format.h>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/global_expr.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/ir_text.h"
#include "core/layout_facts.h"
#include "core/statement_pool.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

using O = ir::ResOperand;
using SlotGraph = ir::Graph<ir::Slot>;
using Cond = std::optional<std::string>;
using CondResult = Result<Cond, EngineError>;

const PrimV* const_of(const std::optional<O>& o) {
  if (!o) return nullptr;
  const auto* c = std::get_if<O::Const>(&o->v);
  return c ? &c->value : nullptr;
}

const SlotGraph* graph_of(const O& o) {
  const auto* x = std::get_if<O::Expr>(&o.v);
  if (!x) return nullptr;
  const auto* g = x->expr->as<ir::ResExpr::Graph>();
  return g ? &g->g : nullptr;
}

// Relies on the order of PrimV's alternatives, as the numeric index tests below do: 0 is null, 1
// Boolean, 2 and 3 numbers, 4 string, and 5 upwards lists. Reordering the variant would silently
// change what these tests select.
bool is_list(const PrimV& v) { return v.index() >= 5; }
// A scalar has no values member and counts as not empty, so a false result alone does not prove
// that the value is a list.
bool list_empty(const PrimV& v) {
  return std::visit(
      [](const auto& l) {
        if constexpr (requires { l.values; }) return l.values.empty();
        else return false;
      },
      v);
}

Result<LocalRhs, EngineError> rhs_sql(const O& o) { return local_rhs_sql(res_operand_to_sym(o, slot_name)); }

// A value computed from constants and the row alone: no entity, scalar
// variable or nested query.
bool row_value_expr(const ir::ResExpr& e) {
  using E = ir::ResExpr;
  // A kind that is not named here passes as long as its children pass. A new expression kind that
  // reads an entity, a variable or a nested query therefore has to be added to this test.
  if (e.is<E::Graph>() || e.is<E::Var>() || e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() ||
      e.is<E::RuntimePathRef>() || e.is<E::RuntimeNan>() || e.is<E::ListComprehension>() || e.is<E::PatternCount>() ||
      e.is<E::PatternComprehension>())
    return false;
  bool ok = true;
  // One unsuitable child at any depth rejects the whole expression; once ok is false the remaining
  // children are no longer descended into.
  ir::for_each_expr_child(e, [&](const E& c) { ok = ok && row_value_expr(c); });
  return ok;
}

const ir::ResExpr* expr_of(const std::optional<O>& o) {
  if (!o) return nullptr;
  const auto* x = std::get_if<O::Expr>(&o->v);
  return x ? &*x->expr : nullptr;
}

bool is_node_context(const LocalFilterContext& c) { return c.entity_id_column == "node_id"; }
bool is_edge_context(const LocalFilterContext& c) {
  return c.property_table == "edge_property" && c.owner_column == "edge_id" && c.entity_id_column == "id";
}

std::string entity_column(const LocalFilterContext& c) { return c.entity_alias + "." + c.entity_id_column; }

// Writes no join: the label test is a condition on the entity's id alone, so from is not even
// passed in.
CondResult label_filter(const LocalFilterContext& c, const O::Label& l, const ir::ResPredicate& p) {
  if (!is_node_context(c)) return make_err(EngineError::internal("Label local filter only supported in node contexts"));
  const std::string test = sql_node_has_label(entity_column(c), l.label);
  const std::string negated = fmt::format("NOT ({})", test);
  switch (p.op) {
    case ir::PropOp::Eq:
    case ir::PropOp::Ne: {
      if (!p.rhs) return make_err(EngineError::internal("Label Eq/Ne requires RHS"));
      const PrimV* v = const_of(p.rhs);
      if (!v || (v->index() != 0 && v->index() != 1))
        return make_err(EngineError::internal("Label predicate currently only supports Bool/Null const RHS"));
      // A comparison with null is unknown, for <> as much as for =, so no row passes.
      if (v->index() == 0) return Cond("0");
      // Folds the operator and the constant into one sign. For "<> false" the value is false and
      // the operator is not Eq, so false == false makes it positive and the plain test is used;
      // "<> true" and "= false" both give the negated one.
      const bool positive = std::get<BoolV>(*v).value == (p.op == ir::PropOp::Eq);
      return Cond(positive ? test : negated);
    }
    // A label test yields true or false, and here presence is read as having the label: IS NOT
    // NULL and EXISTS take the plain test, their opposites the negated one.
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists: return Cond(test);
    case ir::PropOp::IsNull:
    case ir::PropOp::NotExists: return Cond(negated);
    default: break;
  }
  return make_err(EngineError::internal(fmt::format("Unsupported PropOp for Label access in local filters: {}", ir::to_text(p.op))));
}

// Prefers the numeric type_id held on the relationship row and joins edge_type only when the
// type's name itself must be compared, as for ordering, string matches and right sides that are
// not string constants.
CondResult edge_type_filter(const ReadEmitContext& ctx, std::string& from, const LocalFilterContext& c,
                            std::string_view join_alias, const ir::ResPredicate& p) {
  if (!is_edge_context(c)) return make_err(EngineError::internal("EdgeType local filter only supported in edge contexts"));
  // Derived from join_alias, so it is unique in the SELECT when join_alias is, and several type
  // predicates can each have their own join.
  const std::string type_alias = fmt::format("{}_type", join_alias);
  const std::string type_col = type_alias + ".type";
  auto type_id = [&](const std::string& name) -> std::optional<int64_t> {
    auto r = lookup_edge_type_id(*ctx.catalog, ctx.conn, name);
    return r ? *r : std::nullopt;
  };
  switch (p.op) {
    case ir::PropOp::Eq:
    case ir::PropOp::Ne:
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: {
      if (!p.rhs) return make_err(EngineError::internal("binary PropOp requires rhs"));
      const PrimV* v = const_of(p.rhs);
      const bool eq_ne = p.op == ir::PropOp::Eq || p.op == ir::PropOp::Ne;
      // The name is resolved while the SQL is being written, which saves the join. The resulting
      // text holds the id as a number and so depends on the catalogue's content at this moment.
      if (eq_ne && v && v->index() == 4) {
        if (auto id = type_id(std::get<StringV>(*v).value))
          return Cond(fmt::format("{}.type_id {} {}", c.entity_alias, sql_cmp_op(p.op), *id));
        // No relationship of an unknown type is stored.
        if (p.op == ir::PropOp::Eq) return Cond("0");
        // No stored type equals an unknown name, so <> holds for all relationships and needs no
        // condition.
        return Cond();
      }
      auto r = rhs_sql(*p.rhs);
      if (!r) return make_err(std::move(r).error());
      // Tested before the join is appended, so a comparison with null leaves from unchanged.
      if (r->is_null) return Cond("0");
      edge_type_join_sql(from, type_alias, c.entity_alias);
      return Cond(fmt::format("{} {} {}", type_col, sql_cmp_op(p.op), r->sql));
    }
    case ir::PropOp::In: {
      const PrimV* v = const_of(p.rhs);
      if (!v) return make_err(EngineError::internal("type(r) IN with non-constant RHS not supported in local filters"));
      if (std::holds_alternative<NullV>(*v)) return Cond("0");
      const auto* names = std::get_if<StringListV>(v);
      if (!names) {
        // An empty list may be carried by a list type other than StringListV, so it is accepted
        // here as matching nothing. An empty StringListV goes on and ends at the ids.empty() test
        // below.
        if (is_list(*v) && list_empty(*v)) return Cond("0");
        return make_err(EngineError::internal("type(r) IN requires a string-list RHS"));
      }
      std::string ids;
      for (const auto& n : names->values) {
        // Unknown names are dropped, since they can match nothing. If only the first of two names
        // is known, with id 3, the condition becomes type_id IN (3); if neither is known, the
        // result is "0".
        if (auto id = type_id(n)) ids += (ids.empty() ? "" : ", ") + std::to_string(*id);
      }
      if (ids.empty()) return Cond("0");
      return Cond(fmt::format("{}.type_id IN ({})", c.entity_alias, ids));
    }
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains: {
      const PrimV* v = const_of(p.rhs);
      // A string match against a value that is not a string is unknown, so no row passes.
      // local_filter_supported turns away non-constant right sides beforehand.
      if (!v || v->index() != 4) return Cond("0");
      edge_type_join_sql(from, type_alias, c.entity_alias);
      const auto kind = p.op == ir::PropOp::StartsWith ? SqlStringPredicate::StartsWith
                        : p.op == ir::PropOp::EndsWith ? SqlStringPredicate::EndsWith
                                                       : SqlStringPredicate::Contains;
      return Cond(sql_string_predicate(type_col, kind, quote_sql_string(std::get<StringV>(*v).value)));
    }
    // A relationship is taken to have a type, so the null tests are decided without reading
    // anything.
    case ir::PropOp::IsNull:
    case ir::PropOp::NotExists: return Cond("0");
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists: return Cond();
  }
  return Cond();
}

// ---- UTF-8 helpers for the STARTS WITH ranges

size_t utf8_char_count(std::string_view s) {
  // Counts the bytes that are not continuation bytes (10xxxxxx), which gives characters in valid
  // UTF-8: "é" is two bytes and counts as one. Characters are needed because SQLite's substr and
  // length count them on text.
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// The smallest text above every text that starts with p (when p's last
// character is below U+10FFFF): p with its last character replaced by the next
// Unicode scalar value. Surrogates are skipped (U+D7FF is followed by U+E000).
std::string starts_with_upper_bound(std::string_view p) {
  constexpr char32_t kMax = 0x10FFFF;
  std::string out;
  // Every text starts with the empty prefix, so the bound is the highest code point there is.
  if (p.empty()) {
    append_utf8(out, kMax);
    return out;
  }
  // Steps back over continuation bytes to the lead byte of the last character; start > 0 stops the
  // walk at the beginning of the text.
  size_t start = p.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(p[start]) & 0xC0) == 0x80) --start;
  const auto* b = reinterpret_cast<const unsigned char*>(p.data() + start);
  const size_t len = p.size() - start;
  // Decodes the last character by its byte length, assuming valid UTF-8. For "é", bytes C3 A9,
  // this is (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = 0;
  if (len == 1) cp = b[0];
  else if (len == 2) cp = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
  else if (len == 3) cp = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
  else cp = ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
  out.assign(p.substr(0, start));
  // Nothing follows U+10FFFF, so the character is kept and another U+10FFFF is put after it.
  if (cp >= kMax) {
    out.append(p.substr(start));
    append_utf8(out, kMax);
    return out;
  }
  // UTF-8 bytes sort in code point order, so raising the last character is enough: "Ann" gives
  // "Ano" and U+00E9 gives U+00EA. The new character may need more bytes than the old one, as from
  // U+007F to U+0080, hence the fresh encoding.
  append_utf8(out, cp == 0xD7FF ? char32_t{0xE000} : cp + 1);
  return out;
}

namespace {

// Most tests are placed in the ON clause of an inner join on the property row of this key, so an
// entity without the property drops out by itself. The typeof guards are needed because SQLite
// orders values across storage classes, numbers below text and text below blobs; without them any
// text would satisfy "> 5".
CondResult property_filter(const ReadEmitContext& ctx, std::string& from, const LocalFilterContext& c,
                           std::string_view a, const O::Prop& prop, const ir::ResPredicate& p) {
  const std::string key_id = sql_key_id(ctx, prop.key);
  const std::string& table = c.property_table;
  // The join with the hint between the table and its alias; or, the property
  // rows read first, the FROM and the entity's table joined to it.
  const bool rows_first = from.empty() && !c.entity_table.empty();
  // Both shapes end inside an ON clause and without a newline, so the branches can append " AND
  // ..." to either one and must close the line themselves. SQLite does not reorder tables around
  // CROSS JOIN, which is what makes it read the property rows first.
  auto head_hinted = [&](std::string_view hint) {
    if (rows_first)
      return fmt::format("  FROM {0} {1}{2}\n  CROSS JOIN {3} {4} ON {1}.{5} = {4}.{6} AND {1}.key_id = {7}", table,
                         a, hint, c.entity_table, c.entity_alias, c.owner_column, c.entity_id_column, key_id);
    return fmt::format("  JOIN {0} {1}{2} ON {1}.{3} = {4}.{5} AND {1}.key_id = {6}", table, a, hint, c.owner_column,
                       c.entity_alias, c.entity_id_column, key_id);
  };
  const std::string head = head_hinted("");
  // The index catalogue is asked only by the text forms that use a hint.
  std::optional<TextIndexHint> hint_cache;
  // Filled on first use and then reused, so numeric, Boolean and null tests cost no index lookup.
  // The hint is asked for with its leading blank because it is written directly after the alias.
  auto text_hint = [&]() -> const TextIndexHint& {
    if (!hint_cache) hint_cache = text_eq_index_hint(ctx, table, prop.key, true);
    return *hint_cache;
  };
  const bool is_ne = p.op == ir::PropOp::Ne;

  switch (p.op) {
    case ir::PropOp::Eq:
    case ir::PropOp::Ne:
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: {
      if (!p.rhs) return make_err(EngineError::internal("binary PropOp requires rhs"));
      if (std::holds_alternative<O::Label>(p.rhs->v))
        return make_err(EngineError::internal("Label RHS not supported in local property join comparisons (yet)"));
      if (const PrimV* lv = const_of(p.rhs); lv && is_list(*lv))
        return make_err(EngineError::internal("Unsupported RHS for binary comparison"));
      auto r = rhs_sql(*p.rhs);
      if (!r) return make_err(std::move(r).error());
      // Unknown for each row, so the answer is given without a join; from stays as it was, even if
      // it is empty and a FROM could have been written.
      if (r->is_null) return Cond("0");
      const char* op = sql_cmp_op(p.op);
      // The kind of a bound value is not known while the SQL is written, so the statement itself
      // branches on typeof when it runs. Only = and <> are written this way, and
      // local_filter_supported allows only those two.
      if (std::holds_alternative<O::RowField>(p.rhs->v) || std::holds_alternative<O::BindCol>(p.rhs->v)) {
        if (p.op != ir::PropOp::Eq && !is_ne)
          return make_err(EngineError::internal("BindCol/RowField RHS only supported for '=' and '<>' in local property joins"));
        if (!is_ne) {
          // A null bound value falls into the ELSE branch, where comparing with CAST(NULL AS BLOB)
          // gives null, so the join matches nothing.
          from += fmt::format(
              "{0} AND CASE WHEN typeof({1}) IN ('integer','real') THEN (typeof({2}.value) IN ('integer','real') AND "
              "{2}.value {3} {1}) WHEN typeof({1}) = 'text' THEN (typeof({2}.value) = 'text' AND {2}.value {3} {1}) "
              "ELSE (typeof({2}.value) = 'blob' AND {2}.value {3} CAST({1} AS BLOB)) END\n",
              head, r->sql, a, op);
          return Cond();
        }
        // Values of different kinds are unequal: the row passes unless the
        // stored value equals the bound one (a null bound value passes none).
        from += fmt::format(
            "{0} AND ({1}) IS NOT NULL AND NOT (CASE WHEN typeof({1}) IN ('integer','real') THEN (typeof({2}.value) IN "
            "('integer','real') AND {2}.value = {1}) WHEN typeof({1}) = 'text' THEN (typeof({2}.value) = 'text' AND "
            "{2}.value = {1}) ELSE (typeof({2}.value) = 'blob' AND {2}.value = CAST({1} AS BLOB)) END)\n",
            head, r->sql, a);
        return Cond();
      }
      const PrimV* v = const_of(p.rhs);
      // Only expressions made of constants and row values get through; anything that would need
      // another entity is refused here, by the same test that local_filter_supported applies.
      if (!v) {
        const ir::ResExpr* x = expr_of(p.rhs);
        if (!x || !row_value_expr(*x)) return make_err(EngineError::internal("Unsupported RHS for binary comparison"));
        // A computed value: the query language's comparison decides, kinds
        // included.
        const std::string value = fmt::format("{}.value", a);
        std::string cmp;
        if (p.op == ir::PropOp::Eq) cmp = sql_equals(value, r->sql);
        else if (is_ne) cmp = sql_not_equals(value, r->sql);
        else {
          auto c2 = sql_ordered_comparison(value, op, r->sql);
          if (!c2) return make_err(EngineError::internal(std::move(c2).error()));
          cmp = std::move(c2).value();
        }
        // Only a comparison that is true keeps the row; false and null both drop it.
        from += fmt::format("{0} AND {1} = 1\n", head, cmp);
        return Cond();
      }
      switch (v->index()) {
        case 2:
        case 3:
          // For <> the kind test sits inside the NOT, so values of another kind count as unequal.
          // With "<> 5", a stored 'a' fails typeof and passes the NOT, while a stored 5 or 5.0 is
          // equal and is dropped.
          if (is_ne) {
            from += fmt::format("{0} AND NOT (typeof({1}.value) IN ('integer','real') AND {1}.value = {2})\n", head, a,
                                r->sql);
          } else {
            from += fmt::format("{0} AND typeof({1}.value) IN ('integer','real') AND {1}.value {2} {3}\n", head, a, op,
                                r->sql);
          }
          return Cond();
        case 4: {
          if (is_ne) {
            // Written without an index hint, since an inequality does not narrow an index search.
            from += fmt::format("{0} AND NOT (typeof({1}.value) = 'text' AND {1}.value = {2})\n", head, a, r->sql);
            return Cond();
          }
          const TextIndexHint& hint = text_hint();
          std::string extra;
          // The 12-character index can only be probed through its prefix expression. For =
          // 'Constantinople' this adds a test for the prefix 'Constantinop'; the full comparison
          // stays, because different texts can share those 12 characters.
          if (p.op == ir::PropOp::Eq && hint.prefix12)
            extra = fmt::format(" AND {} = {}", text_prefix_sql(a), literal_prefix_sql(r->sql));
          from += fmt::format("{0} AND typeof({1}.value) = 'text' AND {1}.value {2} {3}{4}\n", head_hinted(hint.hint), a,
                              op, r->sql, extra);
          return Cond();
        }
        case 1: {
          const bool b = std::get<BoolV>(*v).value;
          if (p.op != ir::PropOp::Eq && !is_ne) {
            // Booleans are ordered false < true, as their stored bytes are;
            // other blobs (lists, temporals) are not comparable with them.
            from += fmt::format("{0} AND {1}.value IN (X'00', X'01') AND {1}.value {2} {3}\n",
                                head, a, op, b ? "X'01'" : "X'00'");
            return Cond();
          }
          // A stored Boolean is its one byte, which no value of another kind
          // equals (sql_blob_value_eq): every other stored value is unequal
          // to it.
          from += fmt::format("{0} AND {1}.value {2} {3}\n", head, a, is_ne ? "<>" : "=", b ? "X'01'" : "X'00'");
          return Cond();
        }
        default: break;
      }
      return make_err(EngineError::internal("Unsupported RHS for binary comparison"));
    }
    case ir::PropOp::In: {
      if (!p.rhs) return make_err(EngineError::internal("IN needs RHS list"));
      const PrimV* v = const_of(p.rhs);
      if (!v) return make_err(EngineError::internal("IN with non-constant RHS (Prop/Label/RowField/BindCol/Expr) not supported in local filters"));
      // IN null is unknown for every value.
      if (std::holds_alternative<NullV>(*v)) return Cond("0");
      if (!is_list(*v)) return make_err(EngineError::internal("IN list must be homogeneous string/number/boolean"));
      if (list_empty(*v)) {
        // No value is in an empty list, so AND 0 makes the join yield no row. This is a plain JOIN
        // line even when the property rows were to be read first.
        from += fmt::format("  JOIN {0} {1} ON {1}.{2} = {3}.{4} AND 0\n", table, a, c.owner_column, c.entity_alias,
                            c.entity_id_column);
        return Cond();
      }
      if (const auto* bl = std::get_if<BoolListV>(v)) {
        bool has_true = false, has_false = false;
        // Reduces the list to the distinct values it holds: [true, true, false] becomes X'01',
        // X'00'. The list is not empty here, so at least one item is written.
        for (bool x : bl->values) (x ? has_true : has_false) = true;
        std::string items;
        if (has_true) items = "X'01'";
        if (has_false) items += std::string(items.empty() ? "" : ", ") + "X'00'";
        from += fmt::format("{0} AND {1}.value IN ({2})\n", head, a, items);
        return Cond();
      }
      // The helper's text is placed straight after IN, so it has to bring its own parentheses,
      // unlike the Boolean items above.
      auto list = local_in_list_sql(*v);
      if (!list) return make_err(std::move(list).error());
      if (const auto* sl = std::get_if<StringListV>(v)) {
        const TextIndexHint& hint = text_hint();
        std::string extra;
        // Each string adds its own 12-character prefix, which lets the prefix index be probed once
        // per item; the IN on the whole value then removes texts that only share a prefix.
        if (hint.prefix12) {
          std::string prefixes;
          for (size_t i = 0; i < sl->values.size(); ++i)
            prefixes += (i ? ", " : "") + literal_prefix_sql(quote_sql_string(sl->values[i]));
          extra = fmt::format(" AND {} IN ({})", text_prefix_sql(a), prefixes);
        }
        from += fmt::format("{0} AND typeof({1}.value) = 'text' AND {1}.value IN {2}{3}\n", head_hinted(hint.hint), a,
                            *list, extra);
        return Cond();
      }
      // Boolean and string lists have returned by now, so what is left is compared as numbers.
      from += fmt::format("{0} AND typeof({1}.value) IN ('integer','real') AND {1}.value IN {2}\n", head, a, *list);
      return Cond();
    }
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains: {
      const PrimV* v = const_of(p.rhs);
      if (!v || v->index() != 4) return Cond("0");
      const std::string& text = std::get<StringV>(*v).value;
      const std::string lit = quote_sql_string(text);
      // A suffix or a substring gives no range in sort order, so these two carry no hint and test
      // the text values of the key one by one.
      if (p.op != ir::PropOp::StartsWith) {
        const auto kind = p.op == ir::PropOp::EndsWith ? SqlStringPredicate::EndsWith : SqlStringPredicate::Contains;
        from += fmt::format("{0} AND typeof({1}.value) = 'text' AND ({2}) = 1\n", head, a,
                            sql_string_predicate(fmt::format("{}.value", a), kind, lit));
        return Cond();
      }
      const std::string upper = quote_sql_string(starts_with_upper_bound(text));
      const size_t chars = utf8_char_count(text);
      // The range is what an index on whole values can use: 'Ann' becomes >= 'Ann' AND < 'Ano'.
      // The substr test then checks the prefix itself.
      auto full_range = [&](std::string_view h) {
        return fmt::format(
            "{0} AND typeof({1}.value) = 'text' AND {1}.value >= {2} AND {1}.value < {3} AND substr({1}.value, 1, "
            "length({2})) = {2}\n",
            head_hinted(h), a, lit, upper);
      };
      // Compares only the first 12 characters, which decides the match for short prefixes. It must
      // not be used for a longer one: with 13 characters, the literal and its bound are usually
      // cut to the same 12, and the range would be empty.
      auto prefix_range = [&](std::string_view h) {
        return fmt::format(
            "{0} AND typeof({1}.value) = 'text' AND substr({1}.value,1,12) >= substr({2},1,12) AND "
            "substr({1}.value,1,12) <  substr({3},1,12)\n",
            head_hinted(h), a, lit, upper);
      };
      if (text.find('\0') != std::string::npos) {
        // SQLite's substr and length end a text at a NUL, so neither the
        // 12-character prefix nor the length test can tell such texts apart:
        // the range alone decides (the bound is the next text after every
        // text that starts with this one).
        from += fmt::format("{0} AND typeof({1}.value) = 'text' AND {1}.value >= {2} AND {1}.value < {3}\n", head, a,
                            lit, upper);
        return Cond();
      }
      if (table == "node_property") {
        const TextIndexHint& hint = text_hint();
        // An index on whole texts serves any prefix length, so it is preferred over the
        // 12-character one.
        if (hint.full_eq) {
          from += full_range(hint.hint);
        } else if (chars >= 12) {
          // With 12 characters or more, the first 12 are fixed, so the prefix index is probed by
          // equality instead of a range. At exactly 12 that settles the match; a longer prefix
          // still needs the test on its full length.
          std::string line = fmt::format("{0} AND typeof({1}.value) = 'text' AND substr({1}.value,1,12) = substr({2},1,12)",
                                         head_hinted(" INDEXED BY idx_np_key_txt12"), a, lit);
          if (chars > 12) line += fmt::format(" AND substr({0}.value, 1, length({1})) = {1}", a, lit);
          from += line + "\n";
        } else {
          from += prefix_range(" INDEXED BY idx_np_key_txt12");
        }
      } else {
        // Other property tables are read without a hint here, and 12 is the longest prefix the cut
        // range can represent.
        from += chars <= 12 ? prefix_range("") : full_range("");
      }
      return Cond();
    }
    case ir::PropOp::IsNull:
      // The LEFT JOIN keeps entities that have no row for the key, with the alias's columns null.
      // The test must go to the WHERE, because in the ON clause of a LEFT JOIN it could not remove
      // any entity.
      from += fmt::format("  LEFT JOIN {0} {1} ON {1}.{2} = {3}.{4} AND {1}.key_id = {5}\n", table, a, c.owner_column,
                          c.entity_alias, c.entity_id_column, key_id);
      return Cond(fmt::format("({}.key_id IS NULL OR {})", a, value_is_null_sql(a)));
    case ir::PropOp::IsNotNull:
      from += fmt::format("{0} AND {1}.value IS NOT NULL\n", head, a);
      return Cond();
    case ir::PropOp::Exists:
      from += head + "\n";
      return Cond();
    // Differs from IS NULL in that only a missing row counts: a row that stores a null still
    // exists. EXISTS, accordingly, is the bare join.
    case ir::PropOp::NotExists:
      from += fmt::format("  LEFT JOIN {0} {1} ON {1}.{2} = {3}.{4} AND {1}.key_id = {5}\n", table, a, c.owner_column,
                          c.entity_alias, c.entity_id_column, key_id);
      return Cond(fmt::format("{}.key_id IS NULL", a));
  }
  return Cond();
}

}  // namespace

const char* sql_cmp_op(ir::PropOp op) {
  switch (op) {
    case ir::PropOp::Ne: return "<>";
    case ir::PropOp::Lt: return "<";
    case ir::PropOp::Lte: return "<=";
    case ir::PropOp::Gt: return ">";
    case ir::PropOp::Gte: return ">=";
    default: return "=";
  }
}

// SQLite uses an index on an expression only where the query writes that same expression, so the
// cut of 12 is tied to the index. literal_prefix_sql has to cut the literal at the same length, or
// the two sides would not compare equal.
std::string text_prefix_sql(std::string_view join_alias) { return fmt::format("substr({}.value, 1, 12)", join_alias); }
std::string value_is_null_sql(std::string_view join_alias) { return fmt::format("{}.value IS NULL", join_alias); }
std::string literal_prefix_sql(std::string_view quoted_literal) {
  return fmt::format("substr({}, 1, 12)", quoted_literal);
}
// Changes from at once, so edge_type_filter calls it only after the checks that could still end in
// "0" or an error.
void edge_type_join_sql(std::string& from, std::string_view type_alias, std::string_view entity_alias) {
  from += fmt::format("  JOIN edge_type {0} ON {0}.id = {1}.type_id\n", type_alias, entity_alias);
}

namespace {

// The full-equality text index CREATE INDEX made for the key, or "".
std::string created_text_eq_index(sqlite3* conn, int64_t key_id, bool node) {
  static constexpr const char* kIndexOfKey = "SELECT index_name FROM dalq_index_meta WHERE kind = ?1 AND key_id = ?2";
  auto pooled = PooledStatement::lend_fixed(connection_pool(conn), conn, kIndexOfKey);
  // A statement that cannot be had is treated as no index: the caller then falls back to the
  // shared index or to none.
  if (!pooled.ok()) return {};
  sqlite3_stmt* st = pooled.value().get();
  sqlite3_bind_text(st, 1, node ? "np_txt_full_eq" : "ep_txt_full_eq", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, key_id);
  // The name is copied while the statement is still held, because SQLite keeps column text only
  // until the statement is stepped, reset or finalized.
  if (sqlite3_step(st) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(st, 0)) return std::string(reinterpret_cast<const char*>(t));
  return {};
}

}  // namespace

std::optional<std::string> text_eq_index_name(sqlite3* conn, std::optional<int64_t> key_id, bool node) {
  if (conn == nullptr) return std::nullopt;
  if (key_id) {
    // Asked for every text anchor that is compiled: kept with the layout's
    // other facts.
    LayoutFacts* facts = layout_facts(conn);
    std::string name;
    if (facts == nullptr) {
      name = created_text_eq_index(conn, *key_id, node);
    } else {
      // The empty name is stored as well, so a key without its own index is also looked up only
      // once. The answer then stands for as long as the entry stays in the facts, even if an index
      // is created meanwhile.
      const auto [at, added] = facts->text_eq_indexes.try_emplace({node, *key_id});
      if (added) at->second = created_text_eq_index(conn, *key_id, node);
      name = at->second;
    }
    if (!name.empty()) return name;
  }
  // Reached when the key is unknown or has no index of its own; relationship properties have no
  // such shared index and get none.
  if (node && has_node_property_text_index(conn)) return std::string(kNodePropertyTextIndex);
  return std::nullopt;
}

TextIndexHint text_eq_index_hint(const ReadEmitContext& ctx, std::string_view table, std::string_view key,
                                 bool leading_blank) {
  const bool node = table == "node_property";
  // A table that is neither of the two property tables gets an empty hint with both flags false.
  if (!node && table != "edge_property") return {};
  const char* blank = leading_blank ? " " : "";
  std::optional<int64_t> key_id;
  // Without a catalogue, or when the key is not found, key_id stays empty and only the index
  // shared by all keys can still be chosen.
  if (ctx.catalog && ctx.conn) {
    auto r = lookup_key_id(*ctx.catalog, ctx.conn, key);
    if (r) key_id = *r;
  }
  // A name CREATE INDEX made is quoted; the schema's own is written as the
  // schema writes it.
  if (const auto name = text_eq_index_name(ctx.conn, key_id, node))
    return {fmt::format("{}INDEXED BY {}", blank, *name == kNodePropertyTextIndex ? *name : quote_sql_ident(*name)),
            true, false};
  // Node properties always leave with a hint, and exactly one flag is set: prefix12 tells the
  // caller to add the prefix test that goes with this index. Relationship properties without their
  // own index are left to SQLite's planner.
  if (node) return {fmt::format("{}INDEXED BY idx_np_key_txt12", blank), false, true};
  return {};
}

CondResult id_local_filter_sql(const LocalFilterContext& c, std::string_view expected, const ir::ResPredicate& p) {
  // Catches id(n) asked of a relationship, or id(r) of a node, before a condition on the wrong
  // column is written.
  if (c.entity_id_column != expected)
    return make_err(EngineError::internal(
        fmt::format("id(...) local filter expected row id column {}, got {}", expected, c.entity_id_column)));
  const std::string col = entity_column(c);
  switch (p.op) {
    case ir::PropOp::In: {
      const PrimV* v = const_of(p.rhs);
      if (!v) return make_err(EngineError::internal("id(...) IN with non-constant RHS is not supported in local filters"));
      if (std::holds_alternative<NullV>(*v)) return Cond("0");
      // Decided here so that the list writer is only called with a value that is not an empty
      // list.
      if (is_list(*v) && list_empty(*v)) return Cond("0");
      auto list = local_in_list_sql(*v);
      if (!list) return make_err(std::move(list).error());
      return Cond(fmt::format("{} IN {}", col, *list));
    }
    case ir::PropOp::Eq:
    case ir::PropOp::Ne:
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: {
      if (!p.rhs) return make_err(EngineError::internal("binary PropOp requires rhs"));
      auto r = rhs_sql(*p.rhs);
      if (!r) return make_err(std::move(r).error());
      if (r->is_null) return Cond("0");
      return Cond(fmt::format("{} {} {}", col, sql_cmp_op(p.op), r->sql));
    }
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains:
      return make_err(EngineError::internal("String predicates are not valid for id(...) local filters"));
    // An id is never null, so the null tests are settled without SQL: "0" for IS NULL, no
    // condition for IS NOT NULL.
    case ir::PropOp::IsNull:
    case ir::PropOp::NotExists: return Cond("0");
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists: return Cond();
  }
  return Cond();
}

// Looks only at the predicate's shape and uses neither the catalogue nor the connection, so it can
// be asked before any SQL is written.
bool local_filter_supported(const ir::ResPredicate& p) {
  const PrimV* v = const_of(p.rhs);
  // Includes the null constant, which the writers accept and turn into "0".
  const bool scalar_const = v && !is_list(*v);
  if (std::holds_alternative<O::Label>(p.lhs.v)) return !p.rhs || v;
  if (std::holds_alternative<O::Prop>(p.lhs.v)) {
    switch (p.op) {
      case ir::PropOp::Eq:
      case ir::PropOp::Ne:
      case ir::PropOp::Lt:
      case ir::PropOp::Lte:
      case ir::PropOp::Gt:
      case ir::PropOp::Gte: {
        if (scalar_const) return true;
        if (!p.rhs) return false;
        const bool eq_ne = p.op == ir::PropOp::Eq || p.op == ir::PropOp::Ne;
        // Bound values can be tested for equality but not ordered, matching the refusal in
        // property_filter.
        if (std::holds_alternative<O::RowField>(p.rhs->v) || std::holds_alternative<O::BindCol>(p.rhs->v)) return eq_ne;
        const ir::ResExpr* x = expr_of(p.rhs);
        return x && row_value_expr(*x);
      }
      case ir::PropOp::In:
      case ir::PropOp::StartsWith:
      case ir::PropOp::EndsWith:
      case ir::PropOp::Contains: return v != nullptr;
      default: return true;
    }
  }
  const SlotGraph* g = graph_of(p.lhs);
  if (!g) return false;
  if (std::holds_alternative<SlotGraph::EdgeType>(g->v)) return !p.rhs || v;
  if (!std::holds_alternative<SlotGraph::NodeId>(g->v) && !std::holds_alternative<SlotGraph::EdgeId>(g->v)) return false;
  switch (p.op) {
    case ir::PropOp::StartsWith:
    case ir::PropOp::EndsWith:
    case ir::PropOp::Contains: return false;
    case ir::PropOp::In: return v != nullptr;
    case ir::PropOp::IsNull:
    case ir::PropOp::IsNotNull:
    case ir::PropOp::Exists:
    case ir::PropOp::NotExists: return true;
    default: {
      if (scalar_const) return true;
      if (!p.rhs || (v && is_list(*v))) return false;
      // Unlike for properties, ordering against a bound value is accepted here:
      // id_local_filter_sql writes the same plain comparison for all six operators.
      if (std::holds_alternative<O::RowField>(p.rhs->v) || std::holds_alternative<O::BindCol>(p.rhs->v)) return true;
      const ir::ResExpr* x = expr_of(p.rhs);
      return x && row_value_expr(*x);
    }
  }
}

CondResult local_filter_sql(const ReadEmitContext& ctx, std::string& from, const LocalFilterContext& c,
                            std::string_view join_alias, const ir::ResPredicate& p) {
  if (const auto* l = std::get_if<O::Label>(&p.lhs.v)) return label_filter(c, *l, p);
  if (const auto* prop = std::get_if<O::Prop>(&p.lhs.v)) return property_filter(ctx, from, c, join_alias, *prop, p);
  // id(...) and type(...) arrive as graph expressions wrapped in an operand. The column name
  // passed along is what ties NodeId to node contexts and EdgeId to relationship contexts.
  if (const SlotGraph* g = graph_of(p.lhs)) {
    if (std::holds_alternative<SlotGraph::NodeId>(g->v)) return id_local_filter_sql(c, "node_id", p);
    if (std::holds_alternative<SlotGraph::EdgeId>(g->v)) return id_local_filter_sql(c, "id", p);
    if (std::holds_alternative<SlotGraph::EdgeType>(g->v)) return edge_type_filter(ctx, from, c, join_alias, p);
  }
  return make_err(EngineError::internal(fmt::format("unsupported local filter lhs: {}", ir::to_text(p.lhs))));
}

}  // namespace dalq
