/*
 * Turns resolved query expressions into SQLite expression text for the statements that fill a
 * block's binds table. The public entry points build a Lowerer, which walks the expression, looks
 * up variables in a map from column name to SQL, and hands the recurring shapes (truth tests,
 * subscripts, ranges, key lists, entity JSON) to free functions that only assemble strings.
 * Nothing runs against the database here; bad references and shapes come back as errors in the
 * result. Key names and relationship types are read through the "__dalq_stage3_key_names" and
 * "__dalq_stage3_rel_type_names" tables, so these must exist when a statement that names them
 * runs. When the context carries a path_values map, lowering also adds columns to it, and the
 * finished SQL must then be wrapped by stage3_with_path_elements.
 */
#include "core/backends/default/staged/stage3/expr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/sql/pattern_predicate.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/lower/resolution.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "core/backends/default/staged/user_names.h"

namespace dalq {

namespace {

using E = ir::ResExpr;
using G = ir::Graph<ir::Slot>;

// Declared ahead because Lowerer calls both, while their bodies need stage3_entity_element_json
// and sit after it. The first gives an object tagged as a path, the second the bare array of
// elements; both are NULL for a row without the path.
std::string path_element_sql(ir::Slot path, std::string_view row);
std::string path_elements_of_row_sql(ir::Slot path, std::string_view row);

// The number of the binds row a path table is read for: the row the
// statement fills from (a seed row "s" in a fill driven by the previous
// block's rows), else the binds row b.
std::string path_row_sql(const Stage3ColumnMap& cols) {
  // A caller redirects path reads to another row by putting "__rn" in the column map; every path
  // table lookup of the expression then follows that row number.
  if (auto it = cols.find("__rn"); it != cols.end()) return it->second;
  return "b.\"__rn\"";
}

// Boolean values travel as one-byte blobs, not as SQLite's 1 and 0. A value therefore has to pass
// through stage3_truth_sql before a WHERE can test it, and a SQL predicate through bool_of_truth
// before it can serve as a value. kKeyNames already carries its double quotes and is pasted as it
// stands.
constexpr std::string_view kTrue = "X'01'";
constexpr std::string_view kFalse = "X'00'";
constexpr std::string_view kKeyNames = "\"__dalq_stage3_key_names\"";

std::string paren(std::string_view x) { return fmt::format("({})", x); }

// Builds a body that reads its operands several times: plain operands are
// pasted, otherwise all are evaluated once and read by name (all, so that a
// plain operand naming an enclosing value is not shadowed). Nested calls then
// keep the SQL text and the parser's nesting depth small.
template <class Make>
std::string with_values_once(std::initializer_list<std::string_view> xs, Make&& make) {
  // With operands b."x" and (1 + 2), the second is not plain, so both are bound and the body reads
  // sql_value_name(0) and sql_value_name(1). The names depend only on the position, so a nested
  // call reuses them and hides the outer ones inside its body.
  std::vector<std::string> names;
  bool plain = true;
  for (std::string_view x : xs) plain = plain && is_plain_sql_ref(x);
  // Plain references cost nothing to repeat, so the body is returned without a wrapper around it.
  if (plain) {
    for (std::string_view x : xs) names.emplace_back(x);
    return make(names);
  }
  for (size_t i = 0; i < xs.size(); ++i) names.push_back(sql_value_name(i));
  return sql_with_values(std::vector<std::string_view>(xs), make(names));
}

template <class Make>
std::string with_value_once(std::string_view x, Make&& make) {
  return with_values_once({x}, [&](const std::vector<std::string>& n) { return make(n[0]); });
}

// JSON text of a value (the call on the value in parentheses).
std::string json_of(std::string_view x) { return sql_value_to_json_text(paren(x)); }

// The member that names the kind of a graph value rendered as JSON.
std::string tag_test(std::string_view a, std::string_view tag_json, std::string_view tag_ref) {
  // The tags are two hex digits each, pasted into blob literals: "33" and "80" accept a blob
  // starting with either byte. For a NULL operand typeof gives 'null', so the test is false and
  // not NULL, and a CASE goes on to its next branch.
  return fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'{1}', X'{2}'))", a, tag_json, tag_ref);
}

// The predicate text is pasted twice. A NULL predicate matches neither branch and stays NULL,
// which keeps three-valued logic intact.
std::string bool_of_truth(std::string_view p) {
  return fmt::format("(CASE WHEN ({0}) = 1 THEN {1} WHEN ({0}) = 0 THEN {2} ELSE NULL END)", p, kTrue, kFalse);
}

// Lowers one expression tree by overriding the hooks of SqlExprEmitter. The context and the column
// map are held by reference, so both must outlive the object; a nested scope builds its own map as
// a local and a second Lowerer over it. The object has two modes: ordinary value lowering, and
// range bounds, where range_bound admits a narrow set of shapes.
class Lowerer : public SqlExprEmitter<ir::Slot> {
 public:
  Lowerer(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, bool range_bound = false,
          std::vector<std::string> iterators = {})
      : ctx_(ctx), cols_(cols), range_bound_(range_bound), iterators_(std::move(iterators)) {}

  Stage3Sql lower(const E& e) { return emit(e); }

 private:
  const Stage3ExprContext& ctx_;
  const Stage3ColumnMap& cols_;
  // Lowering a bound of a range that a recursive CTE expands: only scalar
  // arithmetic over constants and the row's columns.
  bool range_bound_ = false;
  // The variables of the comprehensions around the expression (their values
  // are in the column map under their names).
  std::vector<std::string> iterators_;

  std::optional<Stage3Sql> on_intercept(const E& e) override {
    // An empty optional leaves the expression to the emitter's ordinary handling. In range mode
    // the expression always gets an answer here, either SQL or a shape error.
    if (range_bound_) return range_bound(e);
    return std::nullopt;
  }

  // Produces plain SQL scalars, not the engine's value encodings, since the recursive CTE does
  // arithmetic and comparisons on them. Whatever is not listed falls through to the error at the
  // end, so a new expression kind is refused until it is added here.
  Stage3Sql range_bound(const E& e) {
    auto shape = [](std::string_view what) { return make_err(stage3_expr_shape_error(what)); };
    if (const auto* c = e.as<E::Const>()) {
      return std::visit(
          [&](const auto& v) -> Stage3Sql {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NullV>) {
              return std::string("NULL");
            } else if constexpr (std::is_same_v<T, BoolV>) {
              // A boolean is written as an integer here, unlike the blob that on_const gives, so
              // it can take part in arithmetic: true + 1 becomes ((1) + (1)).
              return std::string(v.value ? "1" : "0");
            } else if constexpr (std::is_same_v<T, IntV>) {
              return std::to_string(v.value);
            } else if constexpr (std::is_same_v<T, FloatV>) {
              return sql_float_literal(v.value);
            } else if constexpr (std::is_same_v<T, StringV>) {
              return quote_sql_string(v.value);
            } else {
              return shape("dynamic UNWIND range only supports scalar bounds");
            }
          },
          c->value);
    }
    if (e.is<E::PropertyConst>() || e.is<E::TemporalConstructor>()) {
      return shape("dynamic UNWIND range does not support temporal bounds");
    }
    if (const auto* v = e.as<E::Var>()) {
      // Slots index scalar_names, so the bound is checked before the name is read. The lookup in
      // the column map then goes by name, which is how a caller decides which row's column is
      // used.
      if (v->var >= ctx_.scalar_names.size()) return shape("dynamic UNWIND range var id out of bounds");
      const std::string& name = ctx_.scalar_names[v->var];
      if (auto it = cols_.find(name); it != cols_.end()) return it->second;
      return shape(fmt::format("dynamic UNWIND range cannot reference scalar alias '{}' in this Stage3 path", name));
    }
    if (const auto* f = e.as<E::RowField>()) {
      // The field's own column wins. Failing that, the field is taken out of the whole row value,
      // found under "<alias>__value" first and under the bare alias second.
      if (auto it = cols_.find(staged::row_field_column(f->alias, f->field)); it != cols_.end()) return it->second;
      // A row value in any encoding (a literal map row is a JSON value blob,
      // not JSON text) is read through its JSON rendering.
      for (const std::string& key : {f->alias + "__value", f->alias}) {
        if (auto it = cols_.find(key); it != cols_.end()) return stage3_row_value_field_sql(it->second, f->field);
      }
      return shape(fmt::format("dynamic UNWIND range cannot resolve row alias '{}' in this Stage3 path", f->alias));
    }
    if (e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>() ||
        e.is<E::RuntimeNan>()) {
      return shape("dynamic UNWIND range does not support internal runtime values");
    }
    if (const auto* b = e.as<E::Binary>()) {
      using Op = ir::IRBinOp;
      // Comparisons, string tests and logical connectives are refused before their operands are
      // lowered. This check also makes the default branch of the switch below stand for Mod alone,
      // so an operator admitted here needs a case of its own there.
      if (b->op != Op::Add && b->op != Op::Sub && b->op != Op::Mul && b->op != Op::Div && b->op != Op::Pow &&
          b->op != Op::Mod) {
        return shape("dynamic UNWIND range only supports arithmetic scalar bounds");
      }
      // The operands go through lower on this same object, so range mode stays on and the same
      // restrictions hold at every depth.
      auto x = DALQ_TRY(lower(*b->lhs));
      auto y = DALQ_TRY(lower(*b->rhs));
      switch (b->op) {
        case Op::Add: return fmt::format("(({}) + ({}))", x, y);
        case Op::Sub: return sql_subtract(x, y);
        case Op::Mul: return sql_multiply(x, y);
        case Op::Div: return sql_divide(x, y);
        case Op::Pow: return sql_power(x, y);
        default: return sql_modulo(x, y);
      }
    }
    if (e.is<E::IfNull>() || e.is<E::Case>() || e.is<E::Size>() || e.is<E::Ceil>() || e.is<E::Round>() ||
        e.is<E::ToInteger>() || e.is<E::ToFloat>() || e.is<E::ToBoolean>() || e.is<E::ToString>() ||
        e.is<E::Lower>() || e.is<E::Trim>() || e.is<E::Abs>() || e.is<E::Sqrt>()) {
      // Goes to dispatch and not to lower: lower would reach on_intercept again with the same
      // expression and come back here without end. The arguments of these functions are still
      // lowered in range mode.
      return dispatch(e);
    }
    return shape("dynamic UNWIND range bound uses an unsupported expression shape");
  }

  // The list functions below (head, last, reverse, all, any, single, size) work on JSON text, so
  // they lower their argument through this step and not through lower alone.
  Stage3Sql json(const E& e) {
    auto x = DALQ_TRY(lower(e));
    return json_of(x);
  }

  Stage3Sql on_const(const E::Const&, const E& whole) override { return stage3_literal_value_sql(whole); }
  Stage3Sql on_property_const(const E::PropertyConst& c, const E&) override {
    auto r = sql_property_value_literal(c.value);
    if (!r.ok()) return make_err(EngineError::invalid_query(r.error().to_string()));
    return std::move(r).value();
  }
  // Resolves slot to name and name to column. Because the last step goes by name, a comprehension
  // variable placed in an inner column map hides a block scalar of the same name. A scalar the
  // current row does not carry is an error, not NULL.
  Stage3Sql on_var(const E::Var& v, const E&) override {
    if (v.var >= ctx_.scalar_names.size()) {
      return make_err(stage3_expr_shape_error("dynamic UNWIND expression var id out of bounds"));
    }
    const std::string& name = ctx_.scalar_names[v.var];
    if (auto it = cols_.find(name); it != cols_.end()) return it->second;
    return make_err(EngineError::invalid_query(
        fmt::format("dynamic UNWIND expression cannot reference scalar alias '{}' in this Stage3 path", name)));
  }
  Stage3Sql on_row_field(const E::RowField& f, const E&) override {
    // The field names "value" and "__value" both ask for the whole row: r.value is looked up as
    // "r__value", while r.age is looked up under the name row_field_column builds.
    const bool whole = f.field == "value" || f.field == "__value";
    const std::string key = whole ? f.alias + "__value" : staged::row_field_column(f.alias, f.field);
    if (auto it = cols_.find(key); it != cols_.end()) return it->second;
    // A field no column carries is read from the row's value when that is at
    // hand (a literal map row, an expanded element); an UNWIND alias holds its
    // value under its own name.
    if (!whole) {
      for (const std::string& value_key : {f.alias + "__value", f.alias}) {
        if (auto it = cols_.find(value_key); it != cols_.end()) {
          return stage3_row_value_field_sql(it->second, f.field);
        }
      }
    } else if (auto it = cols_.find(f.alias); it != cols_.end()) {
      return it->second;
    }
    return make_err(EngineError::invalid_query(fmt::format(
        "dynamic UNWIND expression cannot resolve row field '{}.{}' in this Stage3 path", f.alias, f.field)));
  }
  Stage3Sql on_graph(const G& g, const E&) override { return stage3_graph_access_sql(ctx_, cols_, g); }
  // A non-null path_values is both a mode and an output. Without it, nodes, relationships and
  // paths become small reference blobs. With it, each becomes a full tagged value read from a
  // column registered in the map, and the returned SQL names that column, so it only resolves once
  // stage3_with_path_elements has put the columns beneath it.
  Stage3Sql on_runtime_ref(const E& e) override {
    // Compared in a WHERE, a node or relationship is its value (a reference
    // equals no value).
    if (const auto* n = e.as<E::RuntimeNodeRef>()) {
      auto id = DALQ_TRY(stage3_runtime_graph_ref_id_sql(ctx_, cols_, n->var, true));
      if (ctx_.path_values) return entity_value(true, n->var, id);
      return sql_node_ref_blob(id);
    }
    if (const auto* r = e.as<E::RuntimeEdgeRef>()) {
      auto id = DALQ_TRY(stage3_runtime_graph_ref_id_sql(ctx_, cols_, r->var, false));
      if (ctx_.path_values) return entity_value(false, r->var, id);
      return sql_edge_ref_blob(id);
    }
    const ir::Slot path = e.as<E::RuntimePathRef>()->var;
    if (ctx_.path_values) {
      const std::string c = stage3_path_elements_column(path);
      // The key depends on the path's slot alone and emplace keeps the first entry, so a path
      // mentioned several times is read from its table by one column.
      ctx_.path_values->emplace(c, path_elements_of_row_sql(path, path_row_sql(cols_)));
      return fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {1} END", c, sql_tagged_blob(0x35, c));
    }
    // The reference carries the path's slot and no row number, so it has meaning only next to the
    // binds row it was made for.
    return sql_path_ref_blob(std::to_string(path));
  }

  // Compared in a WHERE, a node's or relationship's JSON is read once per
  // row, which keeps the SQL shallow: the column that holds it.
  std::string entity_json_column(bool node, ir::Slot var, const std::string& id) {
    // Nodes and relationships are numbered separately, so the kind is part of the name: node 3 is
    // "__node_json_3" and relationship 3 is "__rel_json_3". Without it the two would share one
    // entry in the map.
    const std::string c = quote_sql_ident(fmt::format("__{}_json_{}", node ? "node" : "rel", var));
    // The test for a missing id is needed because json_object over a NULL id still builds an
    // object with null members, and an unmatched node would then look like a real one.
    ctx_.path_values->emplace(c, fmt::format("CASE WHEN ({0}) IS NULL THEN NULL ELSE {1} END", id,
                                             stage3_entity_element_json(node, paren(id))));
    return c;
  }
  std::string entity_value(bool node, ir::Slot var, const std::string& id) {
    const std::string c = entity_json_column(node, var, id);
    // The NULL test comes before the tag is added, so a missing entity remains SQL NULL and is not
    // a blob with a tag and nothing behind it. The tag bytes, 0x33 for a node and 0x34 for a
    // relationship, are ones that tag_test looks for in subscripts and keys().
    return fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {1} END", c, sql_tagged_blob(node ? 0x33 : 0x34, c));
  }

  // A node or relationship in a list or map literal is its entity JSON (its
  // properties stay readable through the list); a missing one is null.
  Stage3Sql on_json_element(const E& item) override {
    const auto* n = item.as<E::RuntimeNodeRef>();
    const auto* r = item.as<E::RuntimeEdgeRef>();
    // A path is read from its table here: its reference means nothing once
    // inside a list or map value.
    if (const auto* p = item.as<E::RuntimePathRef>()) {
      if (!ctx_.path_values) return path_element_sql(p->var, path_row_sql(cols_));
      const std::string c = stage3_path_elements_column(p->var);
      ctx_.path_values->emplace(c, path_elements_of_row_sql(p->var, path_row_sql(cols_)));
      return fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE json_object('__dalq$type', 'path', 'elements', json({0})) END", c);
    }
    if (!n && !r) return SqlExprEmitter::on_json_element(item);
    auto id = DALQ_TRY(stage3_runtime_graph_ref_id_sql(ctx_, cols_, n ? n->var : r->var, n != nullptr));
    // json() marks the column's text as JSON, so the enclosing json_array or json_object embeds an
    // object; without it the text would be quoted as a string. A NULL column passes through as
    // NULL.
    if (ctx_.path_values) return fmt::format("json({})", entity_json_column(n != nullptr, n ? n->var : r->var, id));
    return fmt::format("json(CASE WHEN ({0}) IS NULL THEN NULL ELSE {1} END)", id,
                       stage3_entity_element_json(n != nullptr, paren(id)));
  }

  Stage3Sql on_binary_op(ir::IRBinOp op, const std::string& x, const std::string& y) override {
    using Op = ir::IRBinOp;
    switch (op) {
      // The string predicates yield 1, 0 or NULL, while an operator's result here has to be a
      // value, so each is converted to a boolean blob.
      case Op::StartsWith: return bool_of_truth(sql_string_predicate(x, SqlStringPredicate::StartsWith, y));
      case Op::EndsWith: return bool_of_truth(sql_string_predicate(x, SqlStringPredicate::EndsWith, y));
      case Op::Contains: return bool_of_truth(sql_string_predicate(x, SqlStringPredicate::Contains, y));
      // And, Or and Xor: the registered connectives of the base.
      default: return SqlExprEmitter::on_binary_op(op, x, y);
    }
  }

  // The elements of a comprehension as the rows of json_each, the value of
  // each, and the condition as "WHERE ...", or "".
  struct ComprehensionRows {
    std::string from, where, value;
    std::string list;  // the list's SQL
    // The aggregate over the rows, or null when the list is null (a
    // comprehension over null is null). Tested inside the rows' SELECT and
    // with the list written again: a CASE around the SELECT, or a subquery
    // naming the list once, would nest the rows' SQL deeper, and a SQLite
    // built with a shallow parser stack fails a statement nesting a few.
    std::string unless_null(std::string_view aggregate) const {
      // The aggregate in the ELSE branch makes the SELECT an aggregate query, which returns one
      // row even when json_each yields none. That is why the null test is still reached for a null
      // list, whose rows come from an empty array.
      return fmt::format("CASE WHEN ({}) IS NULL THEN NULL ELSE {} END", list, aggregate);
    }
  };
  // Builds the FROM, WHERE and element SQL that on_comprehension and on_size share. The source is
  // lowered in the outer scope, where the iterator is not yet visible; the transform and the
  // condition are lowered in an inner scope that has it.
  Result<ComprehensionRows, EngineError> comprehension_rows(const E::ListComprehension& lc) {
    auto s = DALQ_TRY(lower(*lc.source));
    ComprehensionRows out;
    out.list = s;
    // This turns null and non-list sources into an empty array, so the rows alone cannot tell null
    // from []. The list's own SQL is kept in out.list for unless_null to make that distinction.
    const std::string src = stage3_comprehension_source_sql(out.list);
    const std::string alias = "lc_" + lc.iterator_alias;
    const std::string elem = sql_json_each_element_value(alias);
    // The copy keeps the iterator out of the caller's scope. The element is stored under both "x"
    // and "x__value", so a variable read and a whole-row read find it alike, and both replace any
    // outer column with those names.
    Stage3ColumnMap inner = cols_;
    inner[lc.iterator_alias] = elem;
    inner[lc.iterator_alias + "__value"] = elem;
    std::vector<std::string> iterators = iterators_;
    iterators.push_back(lc.iterator_alias);
    Lowerer sub(ctx_, inner, false, std::move(iterators));
    out.value = elem;
    if (lc.transform) out.value = DALQ_TRY(sub.lower(**lc.transform));
    // Only a condition that is true keeps a row: stage3_truth_sql gives 1 for true, 0 for false
    // and NULL for unknown, and comparing with 1 drops the last two.
    if (lc.condition) out.where = fmt::format("WHERE ({}) = 1", stage3_truth_sql(DALQ_TRY(sub.lower(**lc.condition))));
    out.from = fmt::format("json_each({}) AS {}", src, alias);
    return out;
  }

  // Each pair joins a variable name with the alias of a json_each that the surrounding SQL
  // supplies. The body is lowered as in a comprehension: the names are bound to the current
  // element in a copied column map and added to the iterators, so nested pattern comprehensions
  // can see them.
  Stage3Sql on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) override {
    Stage3ColumnMap inner = cols_;
    std::vector<std::string> iterators = iterators_;
    for (const auto& [name, alias] : names) {
      const std::string elem = sql_json_each_element_value(alias);
      inner[name] = elem;
      inner[name + "__value"] = elem;
      iterators.push_back(name);
    }
    Lowerer sub(ctx_, inner, false, std::move(iterators));
    return sub.lower(body);
  }

  // A path among the new elements stays a path.
  Stage3Sql on_comprehension(const E::ListComprehension& lc, const E&) override {
    // The inner SELECT carries json_each's key as "__ord", so the new list keeps the source order
    // after filtering. For [x IN [1, 2, 3] WHERE x > 1 | x * 10], the rows with keys 1 and 2
    // survive and give [20, 30]. When the condition drops every row the result is an empty list.
    auto rows = DALQ_TRY(comprehension_rows(lc));
    return sql_json_value_blob(fmt::format(
        "(SELECT {4}\n                   FROM (\n    "
        "                 SELECT {0} AS \"__value_json\", {1}.key AS \"__ord\"\n                     FROM "
        "{2}\n                     {3}\n                     ORDER BY \"__ord\"\n                   ))",
        sql_element_json(rows.value), "lc_" + lc.iterator_alias, rows.from, rows.where,
        rows.unless_null("COALESCE(json_group_array(json(\"__value_json\")), json_array())")));
  }

  // Passes no key id, so if the value turns out to be an entity its key is looked up by name when
  // the statement runs. stage3_expr_needs_key_names answers true for list accesses for that
  // reason.
  Stage3Sql on_list_access(const E::ListAccess& a, const E&) override {
    auto x = DALQ_TRY(lower(*a.list));
    auto k = DALQ_TRY(lower(*a.index));
    return stage3_subscript_sql(x, k);
  }
  Stage3Sql on_property_access(const E&, const std::string& x, const std::string& key,
                               const std::string* key_name) override {
    // A key written in the statement has its id (or none) known already: no
    // key-name table is needed to read it from an entity.
    std::optional<std::string> kid;
    if (key_name && ctx_.key_ids) {
      auto it = ctx_.key_ids->find(*key_name);
      // A key missing from the map gets the text NULL as its id, which differs from leaving kid
      // empty: an empty kid would bring back the lookup in the key-name table. Maps are still read
      // by the key's text, whatever the id.
      kid = it == ctx_.key_ids->end() ? std::string("NULL") : std::to_string(it->second);
    }
    return stage3_subscript_sql(x, key, kid);
  }
  std::string on_truth(std::string_view value) override { return stage3_truth_sql(value); }
  Stage3Sql on_range(const E::Range& r, const E&) override {
    auto a = DALQ_TRY(lower(*r.start));
    auto b = DALQ_TRY(lower(*r.end));
    auto c = DALQ_TRY(lower(*r.step));
    return stage3_range_list_sql(a, b, c);
  }
  Stage3Sql on_size(const E::Size& s, const E&) override {
    // The size of a comprehension counts its rows: no list is built.
    if (const auto* lc = s.arg->as<E::ListComprehension>()) {
      // size([x IN [1, 2, 3] WHERE x > 1]) counts two rows, and a null list gives NULL. The
      // transform is still lowered by comprehension_rows, so an unsupported one is reported even
      // though its SQL is not used.
      auto rows = DALQ_TRY(comprehension_rows(*lc));
      return fmt::format("(SELECT {} FROM {} {})", rows.unless_null("COUNT(*)"), rows.from, rows.where);
    }
    const std::string j = DALQ_TRY(json(*s.arg));
    // Arrays give their element count and strings their character count; numbers, booleans and
    // maps give NULL. json_valid is tested before json_type because json_type raises an error on
    // malformed text, which would fail the whole statement.
    return with_value_once(j, [](std::string_view j) { return fmt::format(
        "(CASE\n                    WHEN {0} IS NULL THEN NULL\n                    WHEN json_valid({0}) = 0 THEN "
        "NULL\n                    WHEN json_type({0}) = 'array' THEN json_array_length({0})\n                    "
        "WHEN json_type({0}) = 'text' THEN length(json_extract({0}, '$'))\n                    ELSE NULL\n        "
        "           END)",
        j); });
  }
  // A pattern count or comprehension over the row: the variables it shares
  // with the block are read from their id columns.
  Stage3Sql on_pattern_count(const E::PatternCount& p, const E&) override {
    // The scope is built first, so a pattern that refers to a variable the row lacks fails with a
    // shape error before any SQL is written.
    auto scope = DALQ_TRY(pattern_scope(*p.pattern));
    return pattern_predicate_sql(*p.pattern, scope, PatternSqlForm::Count);
  }
  Stage3Sql on_pattern_comprehension(const E::PatternComprehension& p, const E&) override {
    auto scope = DALQ_TRY(pattern_scope(*p.pattern));
    PatternProjectionScope proj;
    // The projection is written over the pattern's own elements here; what
    // it reads of the row is resolved against the block's names and lowered
    // like the rest of the WHERE.
    proj.outer = [this](const ir::SymExpr& x) -> Stage3Sql {
      // The variables of the comprehensions around it are read by name.
      lower::SlotMaps maps = row_slot_maps();
      for (const auto& it : iterators_) maps.scalars.emplace(it, std::numeric_limits<ir::Slot>::max());
      return lower(DALQ_TRY(lower::resolve_any_expr(x, maps)));
    };
    // A node or relationship is its value, as in a list literal, read
    // through the statement's copies of the key and type names: Stage 3 SQL
    // never names the dictionaries.
    proj.entity_value = [](ir::GraphVarKind kind, std::string_view id) {
      return stage3_entity_json_sql(kind == ir::GraphVarKind::Node, id);
    };
    proj.entity_json = [](ir::GraphVarKind kind, std::string_view id) {
      return stage3_entity_element_json(kind == ir::GraphVarKind::Node, paren(id));
    };
    // The projection gets the very lookups the pattern uses, so a key, label or type name resolves
    // to the same id in both.
    proj.type_name = scope.type_name;
    proj.key_names = scope.key_names;
    proj.key_id = scope.key_id;
    proj.label_id = scope.label_id;
    proj.type_id = scope.type_id;
    return pattern_comprehension_sql(*p.pattern, *p.projection, scope, proj);
  }
  // The block's names by slot, as the WHERE's own expressions were resolved.
  lower::SlotMaps row_slot_maps() const {
    lower::SlotMaps m;
    // The position in the vector is the slot: {"a", "", "b"} gives a -> 0 and b -> 2. Empty
    // entries are anonymous elements, which no expression can name, and a repeated name keeps its
    // lowest slot.
    auto fill = [](ir::NameSlotMap& map, const std::vector<std::string>& names) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) map.emplace(names[i], static_cast<ir::Slot>(i));
    };
    if (ctx_.read_shape) {
      fill(m.nodes, ctx_.read_shape->node_names);
      fill(m.rels, ctx_.read_shape->rel_names);
    }
    fill(m.scalars, ctx_.scalar_names);
    return m;
  }
  // Describes to the pattern emitter how names and outer variables map to this row. Every variable
  // the pattern takes from outside is checked up front, both those its elements correlate with and
  // those listed in outer_refs, so a missing one becomes an error here.
  Result<PatternSqlScope<ir::Slot>, EngineError> pattern_scope(const ir::IRExistsPatternT<ir::Slot>& p) {
    // Gives the SQL of an outer variable's id from the "<name>__id" column, or nothing when there
    // is no read shape, the slot is out of range, the element is anonymous or the row has no such
    // column. Unlike stage3_runtime_graph_ref_id_sql, it never falls back to NULL or to a pattern
    // table.
    auto id_of = [this](ir::GraphVarKind kind, ir::Slot var) -> std::optional<std::string> {
      if (!ctx_.read_shape) return std::nullopt;
      const auto& names = kind == ir::GraphVarKind::Node ? ctx_.read_shape->node_names : ctx_.read_shape->rel_names;
      if (var >= names.size() || names[var].empty()) return std::nullopt;
      auto it = cols_.find(names[var] + "__id");
      if (it == cols_.end()) return std::nullopt;
      return it->second;
    };
    // A variable the row does not carry would match as the pattern's own.
    for (const auto& el : p.elements) {
      const bool missing = std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            const auto kind = std::is_same_v<X, ir::IRPatternElemT<ir::Slot>::Node> ? ir::GraphVarKind::Node
                                                                                      : ir::GraphVarKind::Edge;
            return x.correlation && !id_of(kind, x.correlation->var);
          },
          el.v);
      if (missing) return make_err(stage3_expr_shape_error("pattern counts are not supported in Stage3 UNWIND expression lowering"));
    }
    for (const auto& c : p.outer_refs)
      if (!id_of(c.kind, c.var))
        return make_err(stage3_expr_shape_error("pattern counts are not supported in Stage3 UNWIND expression lowering"));
    PatternSqlScope<ir::Slot> s;
    // The scope's callbacks capture this Lowerer, so the scope has to be used while the Lowerer
    // and its column map are alive; both callers use it within the same call.
    s.outer_id = id_of;
    // A comprehension's variable, else a value the row carries.
    s.comprehension_value = [this](const std::string& name) -> std::optional<std::string> {
      // An iterator takes precedence over a block scalar of the same name. A name that is neither
      // gives nothing, even when the column map happens to hold an entry for it.
      const bool iterator = std::find(iterators_.begin(), iterators_.end(), name) != iterators_.end();
      if (!iterator &&
          std::find(ctx_.scalar_names.begin(), ctx_.scalar_names.end(), name) == ctx_.scalar_names.end())
        return std::nullopt;
      for (const std::string& key : iterator ? std::vector<std::string>{name}
                                             : std::vector<std::string>{name + "__value", name})
        if (auto it = cols_.find(key); it != cols_.end()) return it->second;
      return std::nullopt;
    };
    using Ids = std::map<std::string, int64_t, std::less<>>;
    // With no map, or for a name the map lacks, the id is the text NULL. SQL equality with NULL is
    // never true, so a comparison against that id matches no row.
    auto by_map = [](const Ids* ids, std::string_view name) {
      if (!ids) return std::string("NULL");
      auto it = ids->find(name);
      return it == ids->end() ? std::string("NULL") : std::to_string(it->second);
    };
    s.key_id = [this, by_map](std::string_view k) { return by_map(ctx_.key_ids, k); };
    s.label_id = [this, by_map](std::string_view l) { return by_map(ctx_.label_ids, l); };
    s.type_id = [this, by_map](std::string_view t) { return by_map(ctx_.rel_type_ids, t); };
    s.type_name = [](std::string_view id) { return stage3_edge_type_name_sql(id); };
    s.key_names = stage3_key_names_table();
    return s;
  }
  Stage3Sql on_keys(const E::Keys& n, const E&) override { return stage3_keys_sql(DALQ_TRY(lower(*n.arg))); }
  // type() of a relationship value names it through Stage 3's copy of the
  // type names.
  Stage3Sql on_type(const E::Type& n, const E&) override {
    // dalq_cypher_type_edge_id takes the relationship's id out of the value, and the name is then
    // found by that id, so the dictionary table itself is not named.
    return stage3_edge_type_name_sql(fmt::format("dalq_cypher_type_edge_id({})", DALQ_TRY(lower(*n.arg))));
  }
  Stage3Sql on_head(const E::Head& n, const E&) override { return list_element_sql(DALQ_TRY(json(*n.arg)), "0"); }
  Stage3Sql on_last(const E::Last& n, const E&) override {
    const std::string j = DALQ_TRY(json(*n.arg));
    // The index is computed in SQL from the list's own length: [4, 5, 6] has length 3, so element
    // 2 is read. The JSON text is therefore pasted into the index as well as used as the list.
    return list_element_sql(j, fmt::format("(({}) - 1)", fmt::format("json_array_length({})", j)));
  }
  Stage3Sql on_reverse(const E::Reverse& n, const E&) override { return list_reverse_sql(DALQ_TRY(json(*n.arg))); }
  Stage3Sql on_all(const E::All& n, const E&) override { return list_all_sql(DALQ_TRY(json(*n.arg))); }
  Stage3Sql on_any(const E::Any& n, const E&) override { return list_any_sql(DALQ_TRY(json(*n.arg))); }
  Stage3Sql on_single(const E::Single& n, const E&) override { return stage3_single_sql(DALQ_TRY(json(*n.arg))); }
};

// With a map the id is settled while the SQL is written, and an unknown key becomes NULL. Without
// one a lookup in the key-name table is emitted, which is why stage3_expr_needs_key_names takes
// have_key_ids into account.
std::string key_id_for(const Stage3ExprContext& ctx, const std::string& key) {
  if (ctx.key_ids) {
    auto it = ctx.key_ids->find(key);
    return it == ctx.key_ids->end() ? std::string("NULL") : std::to_string(it->second);
  }
  return stage3_key_id_sql(quote_sql_string(key));
}

// A scalar subquery without a matching row is NULL, so a NULL or unknown relationship id gives a
// NULL endpoint with no extra test.
std::string endpoint_id(bool start, std::string_view rel_id) {
  return fmt::format("(SELECT e.{} FROM edge e WHERE e.id = ({}) LIMIT 1)", start ? "from_node" : "to_node", rel_id);
}

// Gives JSON text, not a value blob; stage3_keys_json_sql adds the encoding. A NULL id gives NULL,
// while an entity without properties gives an empty array. The id is pasted twice, so a long
// expression doubles in size.
std::string key_list(bool is_node, std::string_view id) {
  return fmt::format(
      "(CASE\n            WHEN ({0}) IS NULL THEN NULL\n            ELSE (\n                SELECT "
      "COALESCE(json_group_array(k), json_array())\n                FROM (\n                    SELECT kn.name AS "
      "k\n                    FROM {2} {3}\n                    JOIN {1} kn ON kn.id = {3}.key_id\n               "
      "     WHERE {3}.{4} = ({0})\n                    ORDER BY kn.name\n                )\n            )\n       "
      "    END)",
      id, kKeyNames, is_node ? "node_property" : "edge_property", is_node ? "np" : "ep",
      is_node ? "node_id" : "edge_id");
}

}  // namespace

// The one entry that switches range mode on. The result is a bare scalar for a recursive CTE to
// count with, so it should not be mixed with SQL that expects encoded values.
Stage3Sql range_bound_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e) {
  return Lowerer(ctx, cols, true).lower(e);
}

EngineError stage3_expr_shape_error(std::string_view what) {
  return EngineError::invalid_query(fmt::format("unsupported Stage3 shape: {}", what));
}

EngineError non_finite_value_error() {
  return EngineError::parse_error(std::string(kNoFormForNonFinite));
}

Stage3Sql stage3_unwind_expr_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e) {
  return Lowerer(ctx, cols).lower(e);
}

// For an expression that already stands inside comprehensions. The caller must have put each
// iterator's element SQL into cols under its name; the list itself only tells nested pattern
// comprehensions which names are iterators.
Stage3Sql stage3_unwind_expr_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e,
                                 std::vector<std::string> iterators) {
  return Lowerer(ctx, cols, false, std::move(iterators)).lower(e);
}

// The value form of the expression becomes 1, 0 or NULL, so the result can stand in a WHERE, where
// NULL rejects the row as false does.
Stage3Sql stage3_predicate_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e) {
  auto x = DALQ_TRY(stage3_unwind_expr_sql(ctx, cols, e));
  return stage3_truth_sql(x);
}

// Finds the id of a matched node or relationship in three steps: the "<alias>__id" entry of the
// column map, then the table of the block's own pattern, then NULL when the pattern does not
// contain the variable. A missing read shape, a slot out of range and an anonymous element are
// errors.
Stage3Sql stage3_runtime_graph_ref_id_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, ir::Slot var,
                                          bool is_node) {
  if (!ctx.read_shape) return make_err(stage3_expr_shape_error("runtime graph ref requires a read shape"));
  const auto& shape = *ctx.read_shape;
  const auto& names = is_node ? shape.node_names : shape.rel_names;
  if (var >= names.size()) return make_err(stage3_expr_shape_error("runtime graph ref var id out of bounds"));
  const std::string& alias = names[var];
  if (alias.empty()) return make_err(stage3_expr_shape_error("runtime graph ref points at an anonymous alias"));
  // The column map comes first so that a caller can supply the id from another row than the one
  // the pattern is matching.
  if (auto it = cols.find(alias + "__id"); it != cols.end()) return it->second;
  if (!is_node) {
    if (!shape.pattern_rels.count(var)) return std::string("NULL");
    // The two kinds have different table aliases: a relationship r is read as "e_r".id, a node n
    // as "n"."n__id". This must agree with the aliases in the statement around the expression.
    return fmt::format("{}.id", quote_sql_ident("e_" + alias));
  }
  if (!shape.pattern_nodes.count(var)) return std::string("NULL");
  return fmt::format("{}.{}", quote_sql_ident(alias), quote_sql_ident(alias + "__id"));
}

// Gives JSON text with a "__dalq$type" member, the form an entity takes inside a list, map or
// path; stage3_entity_json_sql gives the tagged blob for an entity that stands alone. x is pasted
// as it is, so a compound expression must arrive in parentheses.
std::string stage3_entity_element_json(bool is_node, std::string_view x) {
  // Kept shallow: these lists end up inside quantifiers and comprehensions,
  // and SQLite's parser takes only so many nested levels.
  const std::string keys = quote_sql_ident("__dalq_stage3_key_names");
  // The node form builds its object around x directly, so a NULL id yields an object with null
  // members, and callers that can meet one test the id first. The relationship form selects from
  // its edge row, so an id without a row yields NULL by itself.
  if (is_node)
    return fmt::format(
        "json_object('elementId', CAST({0} AS TEXT), 'identity', {0}, 'labels', COALESCE((SELECT json(lg.labels_json) "
        "FROM node n_lbl JOIN label_group lg ON lg.id = n_lbl.label_group_id WHERE n_lbl.id = {0}), json_array()), "
        "'properties', (SELECT COALESCE(json_group_object(kd.name, json(dalq_value_to_json_text(np.value))), "
        "json_object()) FROM node_property np JOIN {1} kd ON kd.id = np.key_id WHERE np.node_id = {0}), "
        "'__dalq$type', 'node')",
        x, keys);
  return fmt::format(
      "(SELECT json_object('elementId', CAST(e_el.id AS TEXT), 'end', e_el.to_node, 'identity', e_el.id, "
      "'properties', (SELECT COALESCE(json_group_object(kd.name, json(dalq_value_to_json_text(ep.value))), "
      "json_object()) FROM edge_property ep JOIN {1} kd ON kd.id = ep.key_id WHERE ep.edge_id = e_el.id), 'start', "
      "e_el.from_node, 'type', rt.name, '__dalq$type', 'relationship') FROM edge e_el JOIN {2} rt ON rt.id = "
      "e_el.type_id WHERE e_el.id = {0})",
      x, keys, quote_sql_ident("__dalq_stage3_rel_type_names"));
}

namespace {

// A path exists for a binds row when its table holds at least one entry with that row number. This
// is what separates a missing path from one that has no relationships.
std::string path_exists_sql(std::string_view table, std::string_view row) {
  return fmt::format("EXISTS (SELECT 1 FROM {0} p WHERE p.\"__rn\" = {1})", table, row);
}

// nodes(p) or relationships(p) of the binds row numbered `row` from the
// path's table; NULL for a row without a path.
std::string path_list_sql(bool nodes, ir::Slot path, std::string_view row) {
  // Each path has a table "__path_<slot>" whose rows carry a node_id or a rel_id and are put in
  // order by idx. For a path a-r-b, filtering on node_id gives [a, b] and filtering on rel_id
  // gives [r].
  const std::string t = quote_sql_ident(fmt::format("__path_{}", path));
  const char* col = nodes ? "node_id" : "rel_id";
  const std::string elem = stage3_entity_element_json(nodes, fmt::format("p.\"{}\"", col));
  const std::string list = sql_json_value_blob(fmt::format(
      "\n(\n  SELECT COALESCE(json_group_array(json({0})), json_array())\n  FROM (\n    SELECT {1} AS {0}\n    FROM {2} "
      "p\n    WHERE p.\"__rn\" = {4}\n      AND p.\"{3}\" IS NOT NULL\n    ORDER BY p.\"idx\"\n  )\n)\n",
      nodes ? "nj" : "rj", elem, t, col, row));
  // Without this test a missing path would come out as an empty list, because the aggregate below
  // turns no rows into []. A path of a single node still has an empty relationship list.
  return fmt::format("\nCASE\n  WHEN NOT ({0}) THEN NULL\n  ELSE {1}\nEND\n", path_exists_sql(t, row), list);
}

// The elements of the path of the binds row numbered `row`, from the path's
// table, as a JSON array; written as the elements themselves, not through the
// entity values, to keep the SQL shallow.
std::string path_elements_sql(const std::string& table, std::string_view row) {
  // Takes nodes and relationships together in idx order, so a path a-r-b gives [a, r, b]. An entry
  // with neither id becomes a JSON null and keeps its place in the array.
  return fmt::format(
      "(\n  SELECT COALESCE(json_group_array(json(elem)), json_array())\n  FROM (\n    SELECT CASE WHEN "
      "p.\"node_id\" IS NOT NULL THEN {0} WHEN p.\"rel_id\" IS NOT NULL THEN {1} ELSE 'null' END AS elem\n    "
      "FROM {2} p\n    WHERE p.\"__rn\" = {3}\n    ORDER BY p.\"idx\"\n  )\n)",
      stage3_entity_element_json(true, "p.\"node_id\""), stage3_entity_element_json(false, "p.\"rel_id\""), table, row);
}

// The path of a binds row as an element of a list or map
// ({"__dalq$type":"path","elements":[...]}); NULL for a row without a path.
std::string path_element_sql(ir::Slot path, std::string_view row) {
  const std::string t = quote_sql_ident(fmt::format("__path_{}", path));
  return fmt::format(
      "\nCASE\n  WHEN NOT ({0}) THEN NULL\n  ELSE json_object('__dalq$type', 'path', 'elements', {1})\nEND\n",
      path_exists_sql(t, row), path_elements_sql(t, row));
}

// The elements of the path of a binds row; NULL for a row without the path.
std::string path_elements_of_row_sql(ir::Slot path, std::string_view row) {
  // Leaves out the "__dalq$type" wrapper because one column serves two readers: on_runtime_ref
  // puts a tag byte in front of the array and on_json_element wraps it in an object.
  const std::string t = quote_sql_ident(fmt::format("__path_{}", path));
  return fmt::format("CASE WHEN NOT ({0}) THEN NULL ELSE {1} END", path_exists_sql(t, row), path_elements_sql(t, row));
}

}  // namespace

// The name comes back already quoted and serves both as the key in path_values and as the text
// written into the expression. Both uses must go through this function, or the column would not be
// found.
std::string stage3_path_elements_column(ir::Slot path) { return quote_sql_ident(fmt::format("__path_els_{}", path)); }

// With one entry c -> V and the SQL P, the result is (SELECT P FROM (SELECT V AS c)). The inner
// SELECT has no FROM and so yields exactly one row, and each V may still read the outer row. The
// columns share one select list, so no V may refer to another registered column.
std::string stage3_with_path_elements(const std::map<std::string, std::string>& values, std::string_view sql) {
  if (values.empty()) return std::string(sql);
  std::vector<std::string> cols;
  for (const auto& [column, value] : values) cols.push_back(fmt::format("{} AS {}", value, column));
  return fmt::format("(SELECT {0} FROM (SELECT {1}))", sql, fmt::join(cols, ", "));
}

// Builds the value of an entity that stands alone: a tag byte followed by the bytes of its JSON
// text. The outer CAST is needed because || yields text in SQLite, and the tag tests require
// typeof to be 'blob'. A NULL id gives NULL. Properties are passed to the aggregate in key-name
// order, and x is pasted many times.
std::string stage3_entity_json_sql(bool is_node, std::string_view x) {
  const std::string keys = quote_sql_ident("__dalq_stage3_key_names");
  if (!is_node)
    return fmt::format(
        "\nCASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE CAST((X'{1}' || CAST((\n    json_object(\n      'elementId', "
        "CAST(({0}) AS TEXT),\n      'end',\n        (SELECT e.to_node   FROM edge e WHERE e.id = ({0})),\n      "
        "'identity', ({0}),\n      'properties',\n        COALESCE(\n          (SELECT json_group_object(k, "
        "json(v_json))\n             FROM (\n               SELECT\n                 kd.name AS k,\n                 "
        "{3} AS v_json\n               FROM edge_property ep\n               JOIN {4} kd ON kd.id = ep.key_id\n     "
        "          WHERE ep.edge_id = ({0})\n               ORDER BY kd.name\n             )\n          ),\n       "
        "   json_object()\n        ),\n      'start',\n        (SELECT e.from_node FROM edge e WHERE e.id = "
        "({0})),\n      'type',\n        (SELECT rt.name\n           FROM edge e\n           JOIN {2} rt ON rt.id = "
        "e.type_id\n          WHERE e.id = ({0})\n          LIMIT 1\n        )\n    )\n  ) AS BLOB)) AS BLOB)\nEND\n",
        x, "34", quote_sql_ident("__dalq_stage3_rel_type_names"), sql_value_to_json_text("ep.value"), keys);
  // The node form takes its labels from the group that the node's label_group_id points at, and
  // gives an empty array when there is no such group.
  return fmt::format(
      "\nCASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE CAST((X'{1}' || CAST((\n    json_object(\n      'elementId', "
      "CAST(({0}) AS TEXT),\n      'identity', ({0}),\n      'labels',\n        COALESCE((SELECT json(lg.labels_json) "
      "FROM node n_lbl JOIN label_group lg ON lg.id = n_lbl.label_group_id WHERE n_lbl.id = ({0})), "
      "json_array()),\n      'properties',\n        COALESCE(\n          (SELECT json_group_object(k, json(v_json))\n   "
      "          FROM (\n               SELECT\n                 kd.name AS k,\n                 {2} AS v_json\n    "
      "           FROM node_property np\n               JOIN {3} kd ON kd.id = np.key_id\n               WHERE "
      "np.node_id = ({0})\n               ORDER BY kd.name\n             )\n          ),\n          json_object()\n   "
      "     )\n    )\n  ) AS BLOB)) AS BLOB)\nEND\n",
      x, "33", sql_value_to_json_text("np.value"), keys);
}

// Handles the graph accesses one alternative at a time. The ids come from
// stage3_runtime_graph_ref_id_sql, so a variable outside the pattern usually ends as a NULL result
// and an unusable slot as an error.
Stage3Sql stage3_graph_access_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols,
                                  const ir::Graph<ir::Slot>& g) {
  using G = ir::Graph<ir::Slot>;
  auto id = [&](ir::Slot v, bool node) { return stage3_runtime_graph_ref_id_sql(ctx, cols, v, node); };
  return std::visit(
      [&](const auto& a) -> Stage3Sql {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, G::NodeId>) {
          return id(a.var, true);
        } else if constexpr (std::is_same_v<T, G::EdgeId>) {
          return id(a.var, false);
        } else if constexpr (std::is_same_v<T, G::StartNodeId> || std::is_same_v<T, G::EndNodeId>) {
          return endpoint_id(std::is_same_v<T, G::StartNodeId>, DALQ_TRY(id(a.var, false)));
        } else if constexpr (std::is_same_v<T, G::StartNodeProp> || std::is_same_v<T, G::EndNodeProp>) {
          // Works in two steps: startNode(r).name first selects from_node of r's edge, then reads
          // the property of that node. The endpoint needs no column of its own in the binds row.
          const std::string node = endpoint_id(std::is_same_v<T, G::StartNodeProp>, DALQ_TRY(id(a.var, false)));
          return sql_node_property_value(node, key_id_for(ctx, a.key));
        } else if constexpr (std::is_same_v<T, G::EdgeType>) {
          return stage3_edge_type_name_sql(DALQ_TRY(id(a.var, false)));
        } else if constexpr (std::is_same_v<T, G::Prop>) {
          const bool node = a.kind == ir::GraphVarKind::Node;
          const std::string i = DALQ_TRY(id(a.var, node));
          return node ? sql_node_property_value(i, key_id_for(ctx, a.key))
                      : sql_edge_property_value(i, key_id_for(ctx, a.key));
        } else if constexpr (std::is_same_v<T, G::Labels>) {
          return sql_node_labels_json(DALQ_TRY(id(a.var, true)));
        } else if constexpr (std::is_same_v<T, G::HasLabel>) {
          // With the label ids at hand, a label missing from the map is carried by no node, so the
          // answer is false without reading a table; a NULL node still gives NULL. Without the map
          // the label is compared by its text through the label tables.
          if (ctx.label_ids) {
            const std::string node = DALQ_TRY(id(a.var, true));
            if (ctx.label_ids->count(a.label)) return node_label_test_sql(*ctx.label_ids, node, a.label);
            return fmt::format("(CASE WHEN ({0}) IS NULL THEN NULL ELSE {1} END)", node, kFalse);
          }
          return fmt::format(
              "(CASE\n  WHEN ({0}) IS NULL THEN NULL\n  WHEN EXISTS (\n    SELECT 1\n    FROM node n_lbl\n    JOIN "
              "label_group_member lgm ON lgm.group_id = n_lbl.label_group_id\n    JOIN label_type lt ON lt.id = "
              "lgm.type_id\n    WHERE n_lbl.id = ({0})\n      AND lt.type = {1}\n  ) THEN {2}\n  ELSE {3}\nEND)",
              DALQ_TRY(id(a.var, true)), quote_sql_string(a.label), kTrue, kFalse);
        } else if constexpr (std::is_same_v<T, G::Keys>) {
          const bool node = a.kind == ir::GraphVarKind::Node;
          return stage3_keys_json_sql(node, DALQ_TRY(id(a.var, node)));
        } else if constexpr (std::is_same_v<T, G::PathNodes> || std::is_same_v<T, G::PathRels>) {
          return path_list_sql(std::is_same_v<T, G::PathNodes>, a.var, path_row_sql(cols));
        } else if constexpr (std::is_same_v<T, G::PathLength>) {
          // The length counts the entries that have a rel_id, so a-r-b gives 1 and a path of one
          // node gives 0. A row without the path gives NULL.
          const std::string t = quote_sql_ident(fmt::format("__path_{}", a.var));
          const std::string row = path_row_sql(cols);
          return fmt::format(
              "\nCASE\n  WHEN NOT ({0}) THEN NULL\n  ELSE (\n    SELECT COUNT(*)\n    FROM {1} p\n    WHERE p.\"__rn\" "
              "= {2}\n      AND p.\"rel_id\" IS NOT NULL\n  )\nEND\n",
              path_exists_sql(t, row), t, row);
        } else {
          // Properties and key/value strings need data Stage 3 does not hold.
          return make_err(stage3_expr_shape_error(
              "dynamic UNWIND expression uses a graph expression shape that is not available in Stage3"));
        }
      },
      g.v);
}

// Writes a constant as a value literal without looking at any column. It serves both on_const and
// literal UNWIND lists, and an expression that is not a constant is a shape error.
Stage3Sql stage3_literal_value_sql(const ir::ResExpr& e) {
  if (e.is<E::List>() || e.is<E::Map>()) {
    // A nested literal is rendered to JSON text while the SQL is written, so the statement holds
    // one string and no tree of json_array calls, which keeps its nesting shallow.
    auto text = DALQ_TRY(literal_json_text(e));
    return sql_json_value_blob(fmt::format("json({})", quote_sql_string(text)));
  }
  if (const auto* c = e.as<E::Const>()) {
    if (std::holds_alternative<NullV>(c->value)) return std::string("NULL");
    // A float list holding NaN or an infinity is refused before the literal is written. The test
    // looks at lists only; a single float goes on to sql_canonical_property_literal.
    if (const auto* l = std::get_if<FloatListV>(&c->value);
        l && std::any_of(l->values.begin(), l->values.end(), [](double d) { return !std::isfinite(d); }))
      return make_err(non_finite_value_error());
    auto lit = sql_canonical_property_literal(c->value);
    if (!lit.ok()) return make_err(EngineError::invalid_query(lit.error()));
    return lit->sql;
  }
  if (const auto* p = e.as<E::PropertyConst>()) {
    auto r = sql_property_value_literal(p->value);
    if (!r.ok()) return make_err(EngineError::invalid_query(r.error().to_string()));
    return std::move(r).value();
  }
  return make_err(stage3_expr_shape_error(
      "UNWIND literal list has unsupported lowering shape (expected const/list/map constants)"));
}

// Maps a value to SQL truth: X'01' and integer 1 give 1, X'00' and integer 0 give 0. Everything
// else is NULL, including the integer 2, the real 1.0 and any text, so such a value neither
// satisfies a WHERE nor counts as false under NOT.
std::string stage3_truth_sql(std::string_view x) {
  return with_value_once(x, [](std::string_view x) { return fmt::format(
      "CASE WHEN ({0}) IS NULL THEN NULL WHEN typeof({0}) = 'blob' THEN CASE WHEN ({0}) = {1} THEN 1 WHEN ({0}) = "
      "{2} THEN 0 ELSE NULL END WHEN typeof({0}) = 'integer' THEN CASE WHEN ({0}) = 1 THEN 1 WHEN ({0}) = 0 THEN 0 "
      "ELSE NULL END ELSE NULL END",
      x, kTrue, kFalse); });
}

// Counts with a recursive CTE: range(1, 7, 3) gives 1, 4, 7, and range(5, 1, -2) gives 5, 3, 1.
// The first row is emitted only when the start has not passed the end in the step's direction, so
// range(3, 1, 1) is an empty list. "__ord" keeps the order of generation for the aggregate.
std::string stage3_range_list_sql(std::string_view a, std::string_view b, std::string_view c) {
  const std::string s = fmt::format("CAST(({}) AS INTEGER)", a);
  const std::string e = fmt::format("CAST(({}) AS INTEGER)", b);
  const std::string t = fmt::format("CAST(({}) AS INTEGER)", c);
  const std::string list = sql_json_value_blob(fmt::format(
      "(WITH RECURSIVE \"__dalq_stage3_expr_range\"(value, \"__ord\", \"__end\", \"__step\") AS (\n             "
      "SELECT {0} AS value, 0 AS \"__ord\", {1} AS \"__end\", {2} AS \"__step\"\n             WHERE ({2}) <> 0\n  "
      "             AND CASE\n                     WHEN {2} > 0 THEN {0} <= {1}\n                     ELSE {0} >= "
      "{1}\n                   END\n             UNION ALL\n             SELECT value + \"__step\", \"__ord\" + 1, "
      "\"__end\", \"__step\"\n             FROM \"__dalq_stage3_expr_range\"\n             WHERE {3}\n"
      "           )\n           SELECT "
      "COALESCE(json_group_array(value), json_array())\n           FROM (SELECT value FROM "
      "\"__dalq_stage3_expr_range\" ORDER BY \"__ord\"))",
      s, e, t, sql_range_continues("value", "\"__step\"", "\"__end\"")));
  // NULL is tested on the bounds as given, zero on the step after its cast: a step of 0.5 becomes
  // 0 and gives NULL. The WHERE in the CTE repeats the zero test, so the recursion has no first
  // row in that case either.
  return fmt::format(
      "(CASE\n             WHEN ({0}) IS NULL OR ({1}) IS NULL OR ({2}) IS NULL THEN NULL\n             WHEN "
      "CAST(({2}) AS INTEGER) = 0 THEN NULL\n             ELSE {3}\n           END)",
      a, b, c, list);
}

// The order of the branches decides the result. Two true elements settle it as false whatever else
// is there, so [true, true, null] is false. After that a null leaves it open, so [true, null] is
// NULL, as is a list with a non-boolean element. What is left is true for exactly one true
// element, and false for [].
std::string stage3_single_sql(std::string_view json) {
  return with_value_once(json, [](std::string_view json) { return fmt::format(
      "(CASE\n            WHEN {0} IS NULL THEN NULL\n            WHEN json_valid({0}) = 0 THEN NULL\n            "
      "WHEN json_type({0}) <> 'array' THEN NULL\n            WHEN (SELECT COUNT(*) FROM json_each({0}) AS je WHERE "
      "je.type = 'true') > 1 THEN {1}\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type = "
      "'null') THEN NULL\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type NOT IN ('true', "
      "'false', 'null')) THEN NULL\n            WHEN (SELECT COUNT(*) FROM json_each({0}) AS je WHERE je.type = "
      "'true') = 1 THEN {2}\n            ELSE {1}\n           END)",
      paren(json), kFalse, kTrue); });
}

// Gives JSON array text that json_each can always read: NULL, malformed JSON and values that are
// not lists all become an empty array. A blob whose bytes are themselves valid JSON is used
// directly, and other values go through their JSON rendering. Callers that must tell NULL from an
// empty list test the original value.
std::string stage3_comprehension_source_sql(std::string_view x_sql) {
  return with_value_once(x_sql, [](std::string_view x) {
  const std::string a = paren(x);
  const std::string c = fmt::format("CAST({} AS TEXT)", a);
  const std::string b = fmt::format("(typeof({0}) = 'blob' AND json_valid({1}) = 1)", a, c);
  const std::string j = json_of(x);
  return fmt::format(
      "(CASE\n            WHEN {0} IS NULL THEN json_array()\n            WHEN {1} THEN\n                CASE\n     "
      "               WHEN json_type({2}) = 'array' THEN {4}\n                    ELSE json_array()\n              "
      "  END\n            WHEN {3} IS NULL THEN json_array()\n            WHEN json_valid({3}) = 0 THEN "
      "json_array()\n            WHEN json_type({3}) = 'array' THEN {5}\n            ELSE json_array()\n          "
      " END)",
      a, b, c, j, sql_list_walk_json(c), sql_list_walk_json(j));
  });
}

// Looks for parts of the expression that read the key-name table. keys(), subscripts and dynamic
// property reads count whatever is known about the ids, since the kind of value is found out only
// when the statement runs.
bool stage3_expr_needs_key_names(const ir::ResExpr& e, bool have_key_ids) {
  using G = ir::Graph<ir::Slot>;
  if (e.is<E::Keys>() || e.is<E::ListAccess>() || e.is<E::DynamicPropertyAccess>() ||
      e.is<E::DynamicPropertyAccessExpr>()) {
    return true;
  }
  if (const auto* g = e.as<E::Graph>()) {
    if (std::holds_alternative<G::Keys>(g->g.v)) return true;
    const bool prop = std::holds_alternative<G::Prop>(g->g.v) || std::holds_alternative<G::StartNodeProp>(g->g.v) ||
                      std::holds_alternative<G::EndNodeProp>(g->g.v);
    // A property with a fixed name needs the table only when no ids were supplied; otherwise
    // key_id_for writes the number or NULL.
    if (prop && !have_key_ids) return true;
  }
  bool found = false;
  ir::for_each_expr_child(e, [&](const ir::ResExpr& child) {
    if (!found) found = stage3_expr_needs_key_names(child, have_key_ids);
  });
  return found;
}

// key_sql is an SQL expression, so a literal key must already be quoted. A name that is not in the
// table gives NULL, as any empty scalar subquery does.
std::string stage3_key_id_sql(std::string_view key_sql) {
  return fmt::format("(SELECT id FROM {} WHERE name = ({}))", kKeyNames, key_sql);
}

// Picks the way to read x[k] from the value's kind when the statement runs: entity property,
// temporal component, list element or map member. NULL on either side gives NULL, and so does a
// kind that has no members. key_id replaces only the id used for entities; lists and maps always
// use the key itself.
std::string stage3_subscript_sql(std::string_view x_sql, std::string_view key_sql,
                                 const std::optional<std::string>& key_id) {
  return with_values_once({x_sql, key_sql}, [&key_id](const std::vector<std::string>& n) {
  const std::string& x = n[0];
  const std::string a = paren(x);
  const std::string k = paren(n[1]);
  const std::string j = sql_value_to_json_text(a);
  // A supplied id may be the text NULL, meaning a key known to have none, so the test is on the
  // presence of the optional and not on its content.
  const std::string kid = key_id ? *key_id : stage3_key_id_sql(k);
  const std::string eid = fmt::format("dalq_cypher_graph_entity_id({})", a);
  const std::string temporal =
      fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'10', X'11', X'12', X'13', X'14', X'15'))", a);
  const std::string json_type = fmt::format("(CASE WHEN json_valid({0}) = 1 THEN json_type({0}) ELSE NULL END)", j);
  // The key is compared as text, so a numeric subscript on a map is matched against the member's
  // name: 1 finds "1". LIMIT 1 settles a map whose text repeats a name.
  const std::string member = fmt::format("(SELECT {} FROM json_each({}) AS je WHERE je.key = CAST({} AS TEXT) LIMIT 1)",
                                         sql_json_each_element_value("je"), j, k);
  // The entity tests come before anything renders the value as JSON: a
  // reference blob has no JSON form. Lists, maps and temporals are read
  // without the dictionary tables, which Stage 3 SQL must not name.
  return fmt::format(
      "(CASE\n  WHEN {0} IS NULL THEN NULL\n  WHEN {1} IS NULL THEN NULL\n  WHEN {2} THEN {3}\n  WHEN {4} THEN {5}\n"
      "  WHEN {6} THEN dalq_cypher_temporal_component({0}, {1})\n  WHEN {7} = 'node' THEN {3}\n  WHEN {7} = "
      "'relationship' THEN {5}\n  WHEN {8} = 'array' THEN {9}\n  WHEN {8} = 'object' THEN {10}\n  ELSE NULL\nEND)",
      a, k, tag_test(a, "33", "80"), sql_node_property_value(eid, kid), tag_test(a, "34", "81"),
      sql_edge_property_value(eid, kid), temporal, stage3_value_kind_sql(a), json_type, list_element_sql(j, k), member);
  });
}

std::string stage3_keys_json_sql(bool is_node, std::string_view id) { return sql_json_value_blob(key_list(is_node, id)); }

// Entities are recognised by tag byte or by their "__dalq$type" member, and their keys come from
// the property tables; a plain map lists its own member names in sorted order. The entity tests
// come first because an entity's JSON is also an object, and its structural members such as
// identity would otherwise be listed as keys.
std::string stage3_keys_sql(std::string_view x_sql) {
  return with_value_once(x_sql, [](std::string_view x) {
  const std::string a = paren(x);
  const std::string j = sql_value_to_json_text(a);
  const std::string eid = fmt::format("dalq_cypher_graph_entity_id({})", a);
  const std::string map_keys = sql_json_value_blob(fmt::format(
      "(SELECT COALESCE(json_group_array(k), json_array())\n           FROM (\n             SELECT je.key AS k\n   "
      "          FROM json_each({0}) AS je\n             ORDER BY je.key\n           ))",
      j));
  return fmt::format(
      "(CASE\n  WHEN {0} IS NULL THEN NULL\n  WHEN {1} THEN {2}\n  WHEN {3} THEN {4}\n  WHEN {5} = 'node' THEN {2}\n"
      "  WHEN {5} = 'relationship' THEN {4}\n  WHEN {6} IS NULL THEN NULL\n  WHEN json_valid({6}) = 0 THEN NULL\n  "
      "WHEN json_type({6}) = 'object' THEN {7}\n  ELSE NULL\nEND)",
      a, tag_test(a, "33", "80"), stage3_keys_json_sql(true, eid), tag_test(a, "34", "81"),
      stage3_keys_json_sql(false, eid), stage3_value_kind_sql(a), j, map_keys);
  });
}

std::string stage3_json_array_sql(const std::vector<std::string>& items) {
  std::vector<std::string> args;
  for (const auto& item : items) args.push_back(sql_element_json(item));
  return sql_json_value_blob(sql_json_array_call(args));
}

// The names are raw text and are quoted here, while the values must already be SQL. Each value
// passes through sql_element_json, so a nested list or map is embedded as JSON.
std::string stage3_json_object_sql(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> args;
  for (const auto& [k, v] : pairs)
    args.emplace_back(quote_sql_string(k), sql_element_json(v));
  return sql_json_value_blob(sql_json_object_call(args));
}

std::string stage3_key_names_table() { return std::string(kKeyNames); }

// A NULL id, an id without an edge, or a type absent from the names table all leave the subquery
// without a row, so the result is NULL.
std::string stage3_edge_type_name_sql(std::string_view edge_id) {
  return fmt::format(
      "(SELECT t_nm.name FROM \"__dalq_stage3_rel_type_names\" t_nm JOIN edge e_nm ON e_nm.type_id = t_nm.id "
      "WHERE e_nm.id = ({}))",
      edge_id);
}

// Gives 'node', 'relationship' or 'path' for a value whose JSON carries that marker, and NULL for
// a plain map, a list or a scalar. json_valid guards json_extract, which raises an error on
// malformed text.
std::string stage3_value_kind_sql(std::string_view value_sql) {
  const std::string j = sql_value_to_json_text(value_sql);
  return fmt::format("(CASE WHEN json_valid({0}) = 1 THEN json_extract({0}, '$.\"__dalq$type\"') ELSE NULL END)", j);
}

}  // namespace dalq
