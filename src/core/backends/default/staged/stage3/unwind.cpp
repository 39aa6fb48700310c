/*
 * Turns the list of an UNWIND into SQL that gives one row per element. A list known in full while
 * the statement is built goes through literal_elements and becomes a value subquery, while other
 * expressions go through late_unwind_expansion_sql, which joins an expansion to each binding row
 * and reports the SQL that now stands for each rebound column. The items are expanded in order
 * over a private copy of the column map, so a later item reads the elements of an earlier one.
 * Failures travel as results: an expression that is no literal list is an empty optional, and a
 * value that cannot be written is an error.
 */
#include "core/backends/default/staged/stage3/unwind.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/user_names.h"
#include "types/codec/property_codec.h"
#include "types/json_writer.h"
#include "types/render.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using E = ir::ResExpr;

// SQLite refuses a compound SELECT of more than 500 terms; longer literal
// lists are written as one VALUES clause, which has no such limit.
constexpr size_t kMaxUnionTerms = 400;

// Elements of a literal list: its constants, or nothing when it is not one.
std::optional<std::vector<E>> literal_elements(const E& e) {
  std::vector<E> out;
  // A constant list is held as one typed value, so it is taken apart into single constants; later
  // steps then treat it like a list written element by element.
  if (const auto* c = e.as<E::Const>()) {
    return std::visit(
        [&](const auto& v) -> std::optional<std::vector<E>> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoolListV>) {
            for (bool b : v.values) out.emplace_back(E::Const{PrimV{BoolV{b}}});
          } else if constexpr (std::is_same_v<T, IntListV>) {
            for (int64_t i : v.values) out.emplace_back(E::Const{PrimV{IntV{i}}});
          } else if constexpr (std::is_same_v<T, FloatListV>) {
            for (double d : v.values) out.emplace_back(E::Const{PrimV{FloatV{d}}});
          } else if constexpr (std::is_same_v<T, StringListV>) {
            for (const auto& s : v.values) out.emplace_back(E::Const{PrimV{StringV{s}}});
          } else {
            // A constant that is no list, such as a number or a text, is not taken as a list of
            // one element.
            return std::nullopt;
          }
          return std::move(out);
        },
        c->value);
  }
  if (const auto* l = e.as<E::List>()) {
    for (const auto& item : l->items) {
      // One element outside these kinds makes the whole list non-literal: [1, [2, 3]] is accepted,
      // [1, n.age] is not. Nested lists are accepted here without looking inside them; an
      // unsupported part shows up when the value is written.
      if (!item.is<E::Const>() && !item.is<E::PropertyConst>() && !item.is<E::List>() && !item.is<E::Map>()) {
        return std::nullopt;
      }
    }
    return l->items;
  }
  return std::nullopt;
}

// Whether a constant list or map holds an infinity or NaN at any depth.
bool holds_non_finite_float(const E& e) {
  if (const auto* c = e.as<E::Const>()) {
    if (const auto* f = std::get_if<FloatV>(&c->value)) return !std::isfinite(f->value);
    if (const auto* l = std::get_if<FloatListV>(&c->value))
      return std::any_of(l->values.begin(), l->values.end(), [](double d) { return !std::isfinite(d); });
    return false;
  }
  if (const auto* l = e.as<E::List>())
    return std::any_of(l->items.begin(), l->items.end(), holds_non_finite_float);
  if (const auto* m = e.as<E::Map>())
    return std::any_of(m->entries.begin(), m->entries.end(), [](const auto& kv) { return holds_non_finite_float(kv.second); });
  return false;
}

std::optional<int64_t> int_const(const E& e) {
  const auto* c = e.as<E::Const>();
  if (!c) return std::nullopt;
  if (const auto* i = std::get_if<IntV>(&c->value)) return i->value;
  return std::nullopt;
}

// First element and common non-zero difference of an integer progression.
std::optional<int64_t> progression_step(const std::vector<E>& elems) {
  // One element has no difference to take, so [7] is written as a plain term. For [1, 3, 5] the
  // differences are 2 and 2 and the result is 2; for [1, 2, 4] they are 1 and 2, and the list is
  // no progression.
  if (elems.size() < 2) return std::nullopt;
  std::optional<int64_t> step;
  for (size_t i = 1; i < elems.size(); ++i) {
    auto a = int_const(elems[i - 1]);
    auto b = int_const(elems[i]);
    if (!a || !b) return std::nullopt;
    int64_t d = 0;
    // Neighbours too far apart for a 64-bit difference end the search, so the returned step is
    // exact.
    if (__builtin_sub_overflow(*b, *a, &d)) return std::nullopt;
    if (!step) {
      // Equal elements such as [4, 4] are refused because a recursion adding 0 would not move
      // towards its last value. Checking the first difference is enough, since the others must
      // equal it.
      if (d == 0) return std::nullopt;
      step = d;
    } else if (*step != d) {
      return std::nullopt;
    }
  }
  // The first element (checked above) is an integer too.
  if (!int_const(elems[0])) return std::nullopt;
  return step;
}

Status<EngineError> append_literal_json(std::string& out, const E& e);

Status<EngineError> append_prim_json(std::string& out, const PrimV& p) {
  auto number = [&](double d) -> Status<EngineError> {
    // JSON has no spelling for an infinity or NaN, so the number is refused before anything is
    // appended for it.
    if (!std::isfinite(d)) return make_err(non_finite_value_error());
    append_json_float(out, d);
    return Unit{};
  };
  auto list = [&](const auto& values, auto&& each) -> Status<EngineError> {
    out += '[';
    bool first = true;
    for (const auto& v : values) {
      if (!first) out += ',';
      first = false;
      // The first element that fails ends the list, and out keeps the text written so far, without
      // the closing bracket. A caller must drop out on an error, as literal_json_text does.
      DALQ_TRY(each(v));
    }
    out += ']';
    return Unit{};
  };
  return std::visit(
      [&](const auto& v) -> Status<EngineError> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NullV>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, BoolV>) {
          out += v.value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, IntV>) {
          append_decimal(out, v.value);
        } else if constexpr (std::is_same_v<T, FloatV>) {
          return number(v.value);
        } else if constexpr (std::is_same_v<T, StringV>) {
          append_json_string(out, v.value);
        } else if constexpr (std::is_same_v<T, BoolListV>) {
          return list(v.values, [&](bool b) -> Status<EngineError> {
            out += b ? "true" : "false";
            return Unit{};
          });
        } else if constexpr (std::is_same_v<T, IntListV>) {
          return list(v.values, [&](int64_t i) -> Status<EngineError> {
            append_decimal(out, i);
            return Unit{};
          });
        } else if constexpr (std::is_same_v<T, FloatListV>) {
          return list(v.values, number);
        } else {
          return list(v.values, [&](const std::string& s) -> Status<EngineError> {
            append_json_string(out, s);
            return Unit{};
          });
        }
        return Unit{};
      },
      p);
}

Status<EngineError> append_literal_json(std::string& out, const E& e) {
  // Scalars and typed constant lists are written by append_prim_json; the branches below recurse
  // through lists and maps whose items are expressions of their own.
  if (const auto* c = e.as<E::Const>()) return append_prim_json(out, c->value);
  if (const auto* l = e.as<E::List>()) {
    out += '[';
    for (size_t i = 0; i < l->items.size(); ++i) {
      if (i) out += ',';
      DALQ_TRY(append_literal_json(out, l->items[i]));
    }
    out += ']';
    return Unit{};
  }
  if (const auto* m = e.as<E::Map>()) {
    out += '{';
    for (size_t i = 0; i < m->entries.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, m->entries[i].first);
      out += ':';
      DALQ_TRY(append_literal_json(out, m->entries[i].second));
    }
    out += '}';
    return Unit{};
  }
  if (const auto* p = e.as<E::PropertyConst>()) {
    // A temporal (or other stored) constant inside a literal list or map is
    // written as an element, which keeps its kind.
    auto stored = encode_property_value(p->value);
    if (!stored.ok()) return make_err(stage3_expr_shape_error(stored.error().to_string()));
    auto st = append_element_json(out, stored->as_ref());
    if (!st.ok()) return make_err(stage3_expr_shape_error(st.error().to_string()));
    return Unit{};
  }
  return make_err(stage3_expr_shape_error("UNWIND literal list has unsupported non-const nested element"));
}

// Whether the expression reads a name (scalar or row alias) in `names`.
bool reads_names(const Stage3ExprContext& ctx, const E& e, const std::set<std::string>& names) {
  if (names.empty()) return false;
  // The slot is checked against the size of scalar_names first, so a variable without a scalar
  // name counts as not reading any of the names.
  if (const auto* v = e.as<E::Var>()) return v->var < ctx.scalar_names.size() && names.count(ctx.scalar_names[v->var]);
  // An expansion rebinds its alias both as the plain name and with the suffix __value, so a field
  // read through either form depends on it.
  if (const auto* f = e.as<E::RowField>()) return names.count(f->alias) || names.count(f->alias + "__value");
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& child) {
    // Once one child has matched, the remaining children are visited but no longer searched.
    if (!found) found = reads_names(ctx, child, names);
  });
  return found;
}

// One row per element of range(start, end, step) per binding row of the
// table: "__seed_rn" (the row), key (the position), value.
std::string late_range_cte_sql(std::string_view name, std::string_view binds_table, std::string_view start,
                               std::string_view end, std::string_view step) {
  // The first arm gives the first element of each binding row, and the second adds the step until
  // sql_range_continues says stop. The conditions on the first arm leave a row without elements
  // when a bound is NULL, when the step is 0, or when the step points away from the end: range(5,
  // 1, 1) fails 5 <= 1 and gives nothing, while range(3, 3, 1) gives the single row 3 with key 0.
  // The end and step travel along as columns so the second arm needs no join back to the binds
  // table.
  return fmt::format(
      "SELECT\n  b.\"__rn\" AS \"__seed_rn\",\n  0 AS key,\n  CAST(({0}) AS INTEGER) AS value,\n  CAST(({1}) AS "
      "INTEGER) AS \"__end\",\n  CAST(({2}) AS INTEGER) AS \"__step\"\nFROM {3} b\nWHERE ({0}) IS NOT NULL\n  AND "
      "({1}) IS NOT NULL\n  AND ({2}) IS NOT NULL\n  AND CAST(({2}) AS INTEGER) != 0\n  AND CASE\n        WHEN "
      "CAST(({2}) AS INTEGER) > 0 THEN CAST(({0}) AS INTEGER) <= CAST(({1}) AS INTEGER)\n        ELSE CAST(({0}) AS "
      "INTEGER) >= CAST(({1}) AS INTEGER)\n      END\n\nUNION ALL\n\nSELECT\n  \"__seed_rn\",\n  key + 1,\n  value + "
      "\"__step\",\n  \"__end\",\n  \"__step\"\nFROM {4}\nWHERE {5}",
      start, end, step, quote_sql_ident(binds_table), name,
      sql_range_continues("value", "\"__step\"", "\"__end\""));
}

}  // namespace

Result<std::optional<std::string>, EngineError> literal_list_values_sql(const ir::ResExpr& e) {
  using Out = std::optional<std::string>;
  auto elems = literal_elements(e);
  // No literal list is a normal answer and not an error, which lets the caller choose another way
  // to expand the expression.
  if (!elems) return Out{};
  // An empty list still needs a subquery with a column named value, but one that yields no row.
  if (elems->empty()) return Out{"(SELECT NULL AS value WHERE 0)"};
  if (auto step = progression_step(*elems)) {
    // For [1, 3, 5] the CTE starts at 1, adds (2) and is bounded by (5), the last element. The
    // parentheses keep a negative step or bound together as one operand, as in value + (-2).
    return Out{fmt::format(
        "(\nWITH RECURSIVE \"__range\"(value) AS (\n    SELECT {0} AS value\n    UNION ALL\n    SELECT value + "
        "({1})\n    FROM \"__range\"\n    WHERE {2}\n)\nSELECT value FROM \"__range\"\n)",
        *int_const(elems->front()), *step,
        sql_range_continues("value", fmt::format("({})", *step), fmt::format("({})", *int_const(elems->back()))))};
  }
  std::vector<std::string> values;
  values.reserve(elems->size());
  for (const auto& el : *elems) {
    auto v = stage3_literal_value_sql(el);
    // A list or map element holding an infinity or NaN has no value form:
    // the statement fails as it does when such a list is built at run time.
    if (!v.ok()) return holds_non_finite_float(el) ? Result<Out, EngineError>(make_err(std::move(v).error())) : Out{};
    values.push_back(std::move(v).value());
  }
  std::string out = "(";
  // A list of 400 elements is still written as a compound SELECT, and one of 401 goes into VALUES.
  // SQLite names the first column of a VALUES clause column1, so it is renamed to the value that
  // readers of the subquery expect.
  if (values.size() > kMaxUnionTerms) {
    out += "SELECT column1 AS value FROM (VALUES ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      out += values[i];
      out += ')';
    }
    out += "))";
    return Out{std::move(out)};
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // The line break and UNION ALL come before each term but the first. UNION ALL, unlike UNION,
    // keeps duplicates, so [1, 1] gives two rows.
    out += i == 0 ? "SELECT " : "\nUNION ALL SELECT ";
    out += values[i];
    out += " AS value";
  }
  out += ')';
  return Out{std::move(out)};
}

Result<std::string, EngineError> literal_json_text(const ir::ResExpr& e) {
  std::string out;
  DALQ_TRY(append_literal_json(out, e));
  return out;
}

Result<std::string, EngineError> unwind_literal_list_joins(const std::vector<Stage3UnwindItem>& items) {
  std::string out;
  for (const auto& item : items) {
    auto values = DALQ_TRY(literal_list_values_sql(item.expr));
    // An empty optional is turned into an error here because this path has no other way to expand
    // the item; an empty list is not affected, since it has a subquery without rows.
    if (!values) return make_err(stage3_expr_shape_error("UNWIND literal list has unsupported element type"));
    out += fmt::format("CROSS JOIN {} {}\n", *values, row_join_alias(item.alias));
  }
  return out;
}

namespace {

// Whether the value of e may be a node, relationship or path reference,
// which has no JSON form. Kinds that always give a value of another kind
// (lists, maps, numbers, texts, properties) need no second look.
bool may_be_graph_reference(const E& e) {
  // Kinds not listed here count as possible references. That is the careful side: a new kind left
  // out of the list costs an extra CASE in the SQL, whereas a kind wrongly listed would lose its
  // graph references in the walk.
  return !(e.is<E::Const>() || e.is<E::PropertyConst>() || e.is<E::RowField>() || e.is<E::Graph>() ||
           e.is<E::Binary>() || e.is<E::List>() || e.is<E::Map>() || e.is<E::TemporalConstructor>() ||
           e.is<E::ListComprehension>() || e.is<E::ListSlice>() || e.is<E::Range>() || e.is<E::Size>() ||
           e.is<E::IsNull>() || e.is<E::IsNotNull>() || e.is<E::ToInteger>() || e.is<E::ToFloat>() ||
           e.is<E::ToBoolean>() || e.is<E::ToString>() || e.is<E::Lower>() || e.is<E::Trim>() ||
           e.is<E::Keys>() || e.is<E::Labels>() || e.is<E::Type>() || e.is<E::PathNodes>() || e.is<E::PathRels>());
}

}  // namespace

Result<LateUnwindExpansion, EngineError> late_unwind_expansion_sql(const Stage3ExprContext& ctx,
                                                                   const Stage3ColumnMap& cols,
                                                                   const std::vector<Stage3UnwindItem>& items,
                                                                   const Stage3AliasKinds& alias_kinds,
                                                                   std::string_view binds_table) {
  LateUnwindExpansion out;
  // The copy is updated after each item, so in UNWIND xs AS x UNWIND x AS y the second expansion
  // reads the element of the first and not the column the row came with.
  Stage3ColumnMap map = cols;
  std::set<std::string> rebound_names;
  for (const auto& item : items) {
    const std::string& a = item.alias;
    if (a.empty()) continue;
    const std::string u = row_join_alias(a);
    std::string value;
    const auto* range = item.expr.as<E::Range>();
    // The CTE reads the binds table alone, where the join aliases of earlier items are not in
    // scope. A range whose bounds use a name rebound by an earlier item, or one expanded without a
    // binds table, therefore takes the general path below.
    if (range && !binds_table.empty() && !reads_names(ctx, item.expr, rebound_names)) {
      const std::string start = DALQ_TRY(stage3_unwind_expr_sql(ctx, map, *range->start));
      const std::string end = DALQ_TRY(stage3_unwind_expr_sql(ctx, map, *range->end));
      const std::string step = DALQ_TRY(stage3_unwind_expr_sql(ctx, map, *range->step));
      const std::string name = quote_sql_ident("__late_range_" + a);
      out.ctes.emplace_back(name, late_range_cte_sql(name, binds_table, start, end, step));
      // Ties each element to the row it was made for. The statement that takes these joins must
      // read the binds table under the alias b, or this condition has nothing to refer to.
      out.joins += fmt::format("JOIN {0} {1} ON {1}.{2} = b.{3}\n", name, u, quote_sql_ident("__seed_rn"),
                               quote_sql_ident("__rn"));
      value = u + ".value";
    } else if (const auto* list = item.expr.as<E::List>()) {
      // The positions are walked instead of the elements, and a CASE picks the SQL of the element
      // at each position, so the elements themselves do not pass through JSON. For [p, 7] the walk
      // runs over json_array(0, 1), with WHEN 0 giving p and WHEN 1 giving 7.
      std::string positions;
      std::string arms;
      for (size_t i = 0; i < list->items.size(); ++i) {
        if (i) {
          positions += ", ";
          arms += ' ';
        }
        positions += std::to_string(i);
        arms += fmt::format("WHEN {} THEN {}", i, DALQ_TRY(stage3_unwind_expr_sql(ctx, map, list->items[i])));
      }
      out.joins += fmt::format("CROSS JOIN json_each(json_array({})) {}\n", positions, u);
      // An empty list walks json_array(), which has no rows. Its value must still be valid SQL,
      // and a CASE without a WHEN is not, so NULL stands in.
      value = list->items.empty() ? std::string("NULL")
                                  : fmt::format("(CASE CAST(({}.value) AS INTEGER) {} ELSE NULL END)", u, arms);
    } else {
      // A value that is no list is one row holding it, NULL none; its kind
      // decides, so a text (whatever it spells) is one row of that text.
      const std::string x = DALQ_TRY(stage3_unwind_expr_sql(ctx, map, item.expr));
      out.joins += fmt::format("CROSS JOIN json_each({}) {}\n", sql_unwind_walk_json(x), u);
      value = sql_json_each_element_value(u);
      // A graph reference is walked as one null element and read back from
      // the value itself.
      if (may_be_graph_reference(item.expr))
        value = fmt::format("(CASE WHEN {}.type = 'null' THEN {} ELSE {} END)", u, sql_graph_ref_or_null(x), value);
    }
    std::vector<std::pair<std::string, std::string>> bound{{a, value}, {a + "__value", value}};
    // Fields of the alias read through columns follow the new element too,
    // so a later reader never sees the row's stale field.
    const std::string prefix = a + "__";
    // The map is ordered by name, so the columns that share the prefix lie next to each other, and
    // the loop can stop at the first one that does not.
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
      if (auto field = staged::key_of_row_field_column(it->first, a))
        bound.emplace_back(it->first, stage3_row_value_field_sql(value, *field));
    auto kind = alias_kinds.find(a);
    // Only kinds 0 and 1, node and relationship, have an id to derive; other aliases get no __id
    // entry here.
    if (kind != alias_kinds.end() && kind->second <= 1) {
      bound.emplace_back(a + "__id", entity_id_of_value_sql(kind->second, value));
    }
    // The __unwind kind names no alias, so it is applied when there is a single item and it is
    // clear whose value the id comes from.
    if (items.size() == 1) {
      auto k = alias_kinds.find("__unwind");
      if (k != alias_kinds.end() && k->second <= 1) {
        bound.emplace_back("__unwind__id", entity_id_of_value_sql(k->second, value));
      }
    }
    // The names are published after all SQL of this item is built, so the item's own expression
    // still reads the earlier binding of the same name. The map gets its copy before the text is
    // moved into the result; swapping the two lines would leave the map with a moved-from string.
    for (auto& [name, sql] : bound) {
      rebound_names.insert(name);
      map[name] = sql;
      out.rebound[name] = std::move(sql);
    }
  }
  return out;
}

std::string late_unwind_with_clause(const LateUnwindExpansion& expansion) {
  // Without CTEs the clause must vanish entirely, since WITH RECURSIVE followed by no table is not
  // valid SQL.
  if (expansion.ctes.empty()) return {};
  std::string items;
  for (size_t i = 0; i < expansion.ctes.size(); ++i) {
    if (i) items += ",\n";
    items += fmt::format("{} AS (\n{}\n)", expansion.ctes[i].first, expansion.ctes[i].second);
  }
  return fmt::format("WITH RECURSIVE\n{}\n", items);
}

Result<LateUnwindExpansion, EngineError> stage3_dynamic_unwind_joins(const Stage3ExprContext& ctx,
                                                                     const Stage3ColumnMap& cols,
                                                                     const std::vector<Stage3UnwindItem>& items,
                                                                     const Stage3AliasKinds& alias_kinds) {
  const std::vector<Stage3UnwindItem> copy = items;
  // No binds table is passed, so the result has no CTEs and a range() is walked through json_each
  // like other lists.
  return late_unwind_expansion_sql(ctx, cols, copy, alias_kinds);
}

std::string entity_id_of_value_sql(uint8_t kind, std::string_view value) {
  if (kind > 1) return "NULL";
  // The value is spliced into several larger expressions, so the parentheses keep its own
  // operators from mixing with theirs.
  const std::string v = fmt::format("({})", value);
  const bool node = kind == 0;
  // Tests the first byte of a blob against the two tags of one kind. For kind 0, a blob starting
  // with X'80' takes the id branch and one starting with X'81' gives NULL at once; for kind 1 the
  // two swap. Values that match no tag go on to the test by value kind.
  const auto tag_test = [&](std::string_view json_tag, std::string_view ref_tag) {
    return fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'{1}', X'{2}'))", v, json_tag, ref_tag);
  };
  // The other kind's blobs are settled before the JSON test: a reference blob
  // has no JSON rendering.
  return fmt::format(
      "(CASE\n  WHEN {0} IS NULL THEN NULL\n  WHEN {1} THEN {4}\n  WHEN {5} THEN NULL\n  WHEN {2} = {3} THEN {4}\n"
      "  ELSE NULL\nEND)",
      v, node ? tag_test("33", "80") : tag_test("34", "81"), stage3_value_kind_sql(v),
      quote_sql_string(node ? "node" : "relationship"), sql_entity_id_of_value(v),
      node ? tag_test("34", "81") : tag_test("33", "80"));
}

std::optional<PropertyColumn> split_property_column(std::string_view column,
                                                    const std::vector<std::string>& node_names,
                                                    const std::vector<std::string>& rel_names) {
  // The first double underscore ends the variable part, so p__name splits into p and name. A
  // column starting with it, such as __unwind__id, has an empty prefix and is refused below.
  const size_t cut = column.find("__");
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = column.substr(0, cut);
  const auto key = staged::key_of_row_field_column(column, prefix);
  if (prefix.empty() || !key || key->empty()) return std::nullopt;
  // Node names are tried first, so a name found in both lists counts as a node.
  for (const auto& n : node_names)
    if (n == prefix) return PropertyColumn{std::string(prefix), *key, false};
  for (const auto& r : rel_names)
    if (r == prefix) return PropertyColumn{std::string(prefix), *key, true};
  return std::nullopt;
}

}  // namespace dalq
