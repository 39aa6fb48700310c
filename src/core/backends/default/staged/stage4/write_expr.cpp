#include "core/backends/default/staged/stage4/write_expr.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/plus_chain.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/resolution.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using E = ir::ResExpr;
using G = ir::Graph<ir::Slot>;
using SqlResult = Result<std::string, EngineError>;

constexpr std::string_view kTrue = "X'01'";
constexpr std::string_view kFalse = "X'00'";

// Expressions whose lowering is a JSON array text (not a stored value).
bool lowers_to_json_list_text(const E& e) {
  return e.is<E::List>() || e.is<E::Range>() || e.is<E::ListComprehension>();
}
bool lowers_to_json_text(const E& e) { return lowers_to_json_list_text(e) || e.is<E::Map>(); }

// Whether e calls rand().
bool calls_rand(const E& e);

// Builds a body that reads x several times: a plain operand is pasted, any
// other is evaluated once and read by name, so nested calls keep the SQL
// text and the parser's nesting depth small.
template <class Make>
std::string with_value_once(std::string_view x, Make&& make) {
  if (is_plain_sql_ref(x)) return make(x);
  return sql_with_values({x}, make(sql_value_name(0)));
}

// Boolean blob (X'01' / X'00') to SQL truth for CASE arms.
std::string truth_of(std::string_view blob_sql) {
  return with_value_once(blob_sql, [](std::string_view blob) { return fmt::format(
      "CASE WHEN ({0}) IS NULL THEN NULL WHEN typeof({0}) = 'blob' THEN CASE WHEN ({0}) = {1} THEN 1 WHEN ({0}) = "
      "{2} THEN 0 ELSE NULL END ELSE NULL END",
      blob, kTrue, kFalse); });
}

class Lowering : public SqlExprEmitter<ir::Slot> {
 public:
  Lowering(const Stage4ExprEnv& env, std::string_view row, bool row_aware, uint64_t* counter,
           std::string_view only_row = {})
      : env_(env), row_(row), row_aware_(row_aware), counter_(counter), only_row_(only_row) {}

  std::vector<std::string> joins;

  SqlResult expr(const E& e) { return emit(e); }

 private:
  const Stage4ExprEnv& env_;
  std::string row_;
  bool row_aware_;
  uint64_t* counter_;
  std::string only_row_;  // the one row number the statement reads, when it runs per row
  // Iterators of the comprehensions being lowered -> their element's SQL.
  std::map<std::string, std::string> iterators_;

  std::string col(std::string_view name) const { return row_ + "." + quote_sql_ident(name); }
  bool has(std::string_view name) const { return env_.has_column && env_.has_column(name); }

  // A list operand as JSON array text (stored and runtime lists are blobs).
  SqlResult list_json(const E& e) {
    auto s = expr(e);
    if (!s) return s;
    if (lowers_to_json_text(e)) return s;
    return sql_value_to_json_text(*s);
  }

  // An element of json_array / json_object.
  SqlResult json_element(const E& e) {
    // A node or relationship is its marked entity JSON, built in place: no
    // blob to be unwrapped again, which keeps the SQL shallow.
    const auto* n = e.as<E::RuntimeNodeRef>();
    const auto* r = e.as<E::RuntimeEdgeRef>();
    if ((n || r) && row_aware_) {
      const std::string id = DALQ_TRY(entity_col(n ? n->var : r->var, !n));
      return fmt::format("json({})", n ? sql_node_entity_json_tagged(id) : sql_edge_entity_json_tagged(id));
    }
    auto s = expr(e);
    if (!s) return s;
    if (lowers_to_json_text(e)) return fmt::format("json({})", *s);
    return with_value_once(*s, [](std::string_view v) {
      return fmt::format("(CASE\n            WHEN typeof({0}) = 'blob' THEN {1}\n            ELSE {0}\n           END)", v,
                         sql_element_json(v));
    });
  }

  SqlResult on_const(const E::Const& c, const E&) override { return stage4_const_sql(c.value); }
  SqlResult on_property_const(const E::PropertyConst& c, const E&) override { return stage4_property_const_sql(c.value); }

  SqlResult on_var(const E::Var& v, const E&) override {
    const size_t n = env_.value_names ? env_.value_names->size() : 0;
    if (v.var >= n)
      return make_err(stage4_unsupported_shape(
          fmt::format("Var({}) out of bounds (carry_slots.len()={})", v.var, n)));
    const std::string& name = (*env_.value_names)[v.var];
    if (auto it = env_.bound_row_sources.find(name); it != env_.bound_row_sources.end() && has(name + "__value"))
      return bound_row_value_sql(it->second, col(name + "__value"));
    for (const std::string& c : {name, name + "__value", name + "__id"})
      if (has(c)) return col(c);
    return make_err(stage4_unsupported_shape(
        fmt::format("Var({}) resolved to slot '{}', but no matching binds column found", v.var, name)));
  }

  SqlResult on_row_field(const E::RowField& f, const E&) override {
    // The iterator of an enclosing comprehension: the element, or a field of it.
    if (auto it = iterators_.find(f.alias); it != iterators_.end()) {
      if (f.field == "__value") return it->second;
      return sql_dynamic_property_access(it->second, quote_sql_string(f.field));
    }
    const std::string c = row_field_column(f.alias, f.field);
    if (env_.live_entity_fields && f.field != "__value" && env_.entity_values.count(f.alias))
      for (const std::string& own : {f.alias + "__value", f.alias})
        if (has(own)) {
          const auto kid = env_.key_id ? env_.key_id(f.field) : std::nullopt;
          return stage3_subscript_sql(col(own), quote_sql_string(f.field),
                                      kid ? std::to_string(*kid) : std::string("NULL"));
        }
    if (!has(c)) {
      // A field of a carried value without a column of its own: read from
      // the value itself.
      for (const std::string& own : {f.alias + "__value", f.alias})
        if (has(own)) return sql_dynamic_property_access(col(own), quote_sql_string(f.field));
      return make_err(EngineError::internal(
          fmt::format("bind column '{}' missing from Stage3 schema (did Stage2 include it in bind_vars?)", c)));
    }
    return col(c);
  }

  // A node or relationship in a computed value (a list a comprehension
  // reads) is the entity's value; stored as a property it is refused when
  // the value is written.
  SqlResult on_runtime_ref(const E& e) override {
    if (!row_aware_) return refs_error();
    // A path of the block is read from its path table.
    if (const auto* p = e.as<E::RuntimePathRef>()) return path_part(p->var, PathPart::Value);
    const auto* n = e.as<E::RuntimeNodeRef>();
    const auto* r = e.as<E::RuntimeEdgeRef>();
    if (!n && !r) return refs_error();
    const std::string id = DALQ_TRY(entity_col(n ? n->var : r->var, !n));
    return fmt::format("(CASE WHEN {0} IS NULL THEN NULL ELSE {1} END)", id,
                       sql_tagged_blob(n ? 0x33 : 0x34, n ? sql_node_entity_json_tagged(id)
                                                          : sql_edge_entity_json_tagged(id)));
  }
  SqlResult on_runtime_nan(const E&) override { return refs_error(); }
  SqlResult refs_error() { return make_err(stage4_unsupported_shape("runtime refs cannot be written as properties")); }

  SqlResult on_binary(const E::Binary& b, const E& whole) override {
    if (b.regrouped) {
      // A long chain balanced for depth still adds in written order.
      std::vector<std::string> ops;
      for (const E* x : ir::plus_chain_operands(whole)) {
        auto s = DALQ_TRY(expr(*x));
        ops.push_back(lowers_to_json_list_text(*x) ? sql_json_value_blob(s) : std::move(s));
      }
      return sql_plus_chain(ops);
    }
    auto l = expr(*b.lhs);
    if (!l) return l;
    auto r = expr(*b.rhs);
    if (!r) return r;
    auto as_bool = [](std::string cmp) { return comparison_as_bool_blob_sql(cmp); };
    auto ordered = [&](const char* op) -> SqlResult {
      auto c = sql_ordered_comparison(*l, op, *r);
      if (!c) return make_err(EngineError::internal(c.error()));
      return as_bool(*c);
    };
    switch (b.op) {
      case ir::IRBinOp::Add: {
        // A list written as an array text joins the value operators as a list value.
        const std::string ls = lowers_to_json_list_text(*b.lhs) ? sql_json_value_blob(*l) : *l;
        const std::string rs = lowers_to_json_list_text(*b.rhs) ? sql_json_value_blob(*r) : *r;
        return sql_plus(ls, rs);
      }
      case ir::IRBinOp::Sub: return sql_subtract(*l, *r);
      case ir::IRBinOp::Mul: return sql_multiply(*l, *r);
      case ir::IRBinOp::Div: return sql_divide(*l, *r);
      case ir::IRBinOp::Pow: return sql_power(*l, *r);
      case ir::IRBinOp::Mod: return sql_modulo(*l, *r);
      case ir::IRBinOp::Concat: return fmt::format("({} || {})", *l, *r);
      case ir::IRBinOp::Eq: return as_bool(sql_equals(*l, *r));
      case ir::IRBinOp::Ne: return as_bool(sql_not_equals(*l, *r));
      case ir::IRBinOp::Lt: return ordered("<");
      case ir::IRBinOp::Lte: return ordered("<=");
      case ir::IRBinOp::Gt: return ordered(">");
      case ir::IRBinOp::Gte: return ordered(">=");
      case ir::IRBinOp::In: {
        const std::string list = lowers_to_json_list_text(*b.rhs) ? *r : sql_value_to_json_text(*r);
        return as_bool(sql_in_list(*l, list));
      }
      case ir::IRBinOp::StartsWith:
        return as_bool(sql_string_predicate(*l, SqlStringPredicate::StartsWith, *r));
      case ir::IRBinOp::EndsWith: return as_bool(sql_string_predicate(*l, SqlStringPredicate::EndsWith, *r));
      case ir::IRBinOp::Contains: return as_bool(sql_string_predicate(*l, SqlStringPredicate::Contains, *r));
      case ir::IRBinOp::And: return fmt::format("dalq_cypher_bool_and({}, {})", *l, *r);
      case ir::IRBinOp::Or: return fmt::format("dalq_cypher_bool_or({}, {})", *l, *r);
      case ir::IRBinOp::Xor: return fmt::format("dalq_cypher_bool_xor({}, {})", *l, *r);
    }
    return make_err(EngineError::internal("stage4 write expression: unknown binary operator"));
  }

  // A list literal lowers to JSON text, not a stored value: coalesce's
  // operands are made stored values first, or `coalesce(n.t, [])` would
  // write the text "[]".
  SqlResult on_if_null(const E::IfNull& n, const E&) override {
    auto l = emit(*n.lhs);
    if (!l) return l;
    auto r = emit(*n.rhs);
    if (!r) return r;
    return fmt::format("COALESCE({}, {})", lowers_to_json_list_text(*n.lhs) ? sql_json_value_blob(*l) : *l,
                       lowers_to_json_list_text(*n.rhs) ? sql_json_value_blob(*r) : *r);
  }

  SqlResult on_list(const E::List& l, const E&) override {
    std::vector<std::string> items;
    for (const auto& item : l.items) {
      auto s = json_element(item);
      if (!s) return s;
      items.push_back(std::move(*s));
    }
    return sql_json_array_call(items);
  }

  SqlResult on_map(const E::Map& m, const E&) override {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : m.entries) {
      auto s = json_element(v);
      if (!s) return s;
      items.emplace_back(quote_sql_string(k), std::move(*s));
    }
    return sql_json_object_call(items);
  }


  // reduce(): lists and maps written here as JSON text are carried from
  // step to step, and given back, as values.
  SqlResult on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) override {
    auto saved = iterators_;
    for (const auto& [name, alias] : names) iterators_[name] = sql_json_each_element_value(alias);
    auto out = value_of(body);
    iterators_ = std::move(saved);
    return out;
  }
  SqlResult value_of(const E& e) override {
    auto s = expr(e);
    if (!s || !lowers_to_json_text(e)) return s;
    return sql_json_value_blob(*s);
  }

  // A JSON array text of the kept elements (transformed), in list order.
  SqlResult on_comprehension(const E::ListComprehension& lc, const E&) override {
    auto src = list_json(*lc.source);
    if (!src) return src;
    // SQLite computes a subquery that reads nothing of the row once for the
    // whole statement: one that calls rand() is tied to the row, so that each
    // row draws its own numbers ("+ 0" keeps SQLite from folding the test
    // of a row number that is never null).
    if ((lc.transform && calls_rand(**lc.transform)) || (lc.condition && calls_rand(**lc.condition)))
      src = fmt::format("(CASE WHEN {}.\"__rn\" + 0 IS NULL THEN NULL ELSE {} END)", row_, *src);
    const std::string alias = fmt::format("__lc{}", iterators_.size());
    const std::string elem = sql_json_each_element_value(alias);
    auto saved = iterators_;
    iterators_[lc.iterator_alias] = elem;
    std::string value = sql_element_json(elem);
    std::string filter;
    Status<EngineError> inner = Unit{};
    if (lc.transform) {
      auto v = expr(**lc.transform);
      if (!v) inner = make_err(std::move(v).error());
      else value = lowers_to_json_text(**lc.transform) ? *v : sql_element_json(*v);
    }
    if (inner.ok() && lc.condition) {
      auto c = expr(**lc.condition);
      if (!c) inner = make_err(std::move(c).error());
      else filter = fmt::format("WHERE ({}) = 1", truth_of(*c));
    }
    iterators_ = std::move(saved);
    if (!inner.ok()) return make_err(std::move(inner).error());
    // A comprehension over null is null: tested inside the rows' SELECT,
    // with the list written again. A CASE around the SELECT, or a subquery
    // naming the list once, would nest the rows' SQL deeper, and a SQLite
    // built with a shallow parser stack fails a statement nesting a few.
    return fmt::format(
        "(SELECT CASE WHEN ({4}) IS NULL OR ({4}) = 'null' THEN NULL ELSE\n"
        "  COALESCE(json_group_array(json(\"__value_json\")), json_array()) END\n"
        "   FROM (SELECT {0} AS \"__value_json\", {1}.key AS \"__ord\"\n"
        "           FROM json_each({2}) AS {1}\n"
        "           {3}\n"
        "          ORDER BY \"__ord\"))",
        value, alias, sql_list_walk_json(*src), filter, *src);
  }

  SqlResult on_list_access(const E::ListAccess& a, const E&) override {
    auto i = expr(*a.index);
    if (!i) return i;
    // A constant integer can only read a list element; any other index may
    // read a map member or a property (m['k'], x[$key]).
    if (const auto* c = a.index->as<E::Const>(); c && ir::prim_as_int(c->value)) {
      auto l = list_json(*a.list);
      if (!l) return l;
      return sql_list_index(*l, *i);
    }
    auto v = expr(*a.list);
    if (!v) return v;
    return sql_subscript(lowers_to_json_text(*a.list) ? sql_json_value_blob(*v) : *v, *i);
  }

  SqlResult on_list_slice(const E::ListSlice& s, const E&) override {
    auto l = expr(*s.list);
    if (!l) return l;
    const std::string list = lowers_to_json_list_text(*s.list) ? sql_json_value_blob(*l) : *l;
    std::optional<std::string> start, end;
    if (s.start) {
      auto r = expr(**s.start);
      if (!r) return r;
      start = *r;
    }
    if (s.end) {
      auto r = expr(**s.end);
      if (!r) return r;
      end = *r;
    }
    return sql_list_slice(list, start ? std::optional<std::string_view>(*start) : std::nullopt,
                          end ? std::optional<std::string_view>(*end) : std::nullopt);
  }



  SqlResult on_case(const E::Case& c, const E&) override {
    std::string out = "(CASE";
    std::optional<std::string> operand;
    if (c.test) {
      auto t = expr(**c.test);
      if (!t) return t;
      operand = *t;
    }
    for (const auto& [when, then] : c.arms) {
      auto w = expr(when);
      if (!w) return w;
      auto t = expr(then);
      if (!t) return t;
      if (operand) out += fmt::format(" WHEN ({}) = 1 THEN ({})", sql_equals(*operand, *w), *t);
      else out += fmt::format(" WHEN ({}) = 1 THEN ({})", truth_of(*w), *t);
    }
    auto el = expr(*c.else_);
    if (!el) return el;
    return out + fmt::format(" ELSE ({}) END)", *el);
  }


  SqlResult on_range(const E::Range& r, const E&) override {
    auto s = expr(*r.start);
    if (!s) return s;
    auto e = expr(*r.end);
    if (!e) return e;
    auto st = expr(*r.step);
    if (!st) return st;
    const std::string a = fmt::format("CAST(({}) AS INTEGER)", *s);
    const std::string b = fmt::format("CAST(({}) AS INTEGER)", *e);
    const std::string c = fmt::format("CAST(({}) AS INTEGER)", *st);
    const std::string cte = fmt::format(
        "(WITH RECURSIVE \"__dalq_scalar_range\"(value, \"__ord\", \"__end\", \"__step\") AS (\n"
        "             SELECT {0} AS value, 0 AS \"__ord\", {1} AS \"__end\", {2} AS \"__step\"\n"
        "             WHERE CASE\n"
        "                     WHEN {2} > 0 THEN {0} <= {1}\n"
        "                     ELSE {0} >= {1}\n"
        "                   END\n"
        "             UNION ALL\n"
        "             SELECT value + \"__step\", \"__ord\" + 1, \"__end\", \"__step\"\n"
        "             FROM \"__dalq_scalar_range\"\n"
        "             WHERE {3}\n"
        "           )\n"
        "           SELECT COALESCE(json_group_array(value), json_array())\n"
        "           FROM (SELECT value FROM \"__dalq_scalar_range\" ORDER BY \"__ord\"))",
        a, b, c, sql_range_continues("value", "\"__step\"", "\"__end\""));
    return fmt::format(
        "(CASE\n            WHEN ({0}) IS NULL OR ({1}) IS NULL OR ({2}) IS NULL THEN NULL\n            WHEN {3} = 0 "
        "THEN NULL\n            ELSE {4}\n           END)",
        *s, *e, *st, c, cte);
  }

  SqlResult on_size(const E::Size& sz, const E&) override {
    // A plain text counts its characters; everything else goes through JSON.
    if (!lowers_to_json_text(*sz.arg)) {
      auto raw = expr(*sz.arg);
      if (!raw) return raw;
      return with_value_once(*raw, [](std::string_view v) {
        return fmt::format("(CASE WHEN typeof({0}) = 'text' THEN length({0}) ELSE {1} END)", v,
                           size_of_json(sql_value_to_json_text(v)));
      });
    }
    auto l = list_json(*sz.arg);
    if (!l) return l;
    return size_of_json(*l);
  }
  static std::string size_of_json(std::string_view j_sql) {
    return with_value_once(j_sql, [](std::string_view j) { return fmt::format(
        "(CASE\n                    WHEN {0} IS NULL THEN NULL\n                    WHEN json_valid({0}) = 0 THEN "
        "NULL\n                    WHEN json_type({0}) = 'array' THEN json_array_length({0})\n                    "
        "WHEN json_type({0}) = 'text' THEN length(json_extract({0}, '$'))\n                    ELSE NULL\n          "
        "         END)",
        j); });
  }

  // The count of a pattern's matches over the graph as the write finds it:
  // the row's nodes and relationships from their id columns, the
  // comprehensions' variables from their elements.
  std::optional<std::string> id_of(ir::GraphVarKind kind, ir::Slot var) const {
    const auto* names = kind == ir::GraphVarKind::Node ? env_.node_names : env_.relationship_names;
    if (!names || var >= names->size() || (*names)[var].empty() || !has((*names)[var] + "__id")) return std::nullopt;
    return col((*names)[var] + "__id");
  }
  PatternSqlScope<ir::Slot> pattern_scope() {
    PatternSqlScope<ir::Slot> scope;
    scope.outer_id = [this](ir::GraphVarKind kind, ir::Slot var) { return id_of(kind, var); };
    // A comprehension's variable, else a value the row carries.
    scope.comprehension_value = [this](const std::string& name) -> std::optional<std::string> {
      if (auto it = iterators_.find(name); it != iterators_.end()) return it->second;
      if (!env_.value_names || std::find(env_.value_names->begin(), env_.value_names->end(), name) ==
                                   env_.value_names->end())
        return std::nullopt;
      for (const std::string& c : {name + "__value", name})
        if (has(c)) return col(c);
      return std::nullopt;
    };
    scope.outer_value = [this](const std::string& name, const std::string& field) -> std::optional<std::string> {
      const std::string c = field.empty() ? name : row_field_column(name, field);
      if (!has(c)) return std::nullopt;
      return col(c);
    };
    scope.key_id = [this](std::string_view k) { return key_sql(k); };
    scope.label_id = [](std::string_view l) { return dictionary_label_id_subselect(l); };
    scope.type_id = [](std::string_view t) { return dictionary_type_id_subselect(t); };
    return scope;
  }

  // A variable the row does not carry would match as the pattern's own.
  Status<EngineError> carries_pattern_variables(const ir::IRExistsPatternT<ir::Slot>& pattern,
                                                std::string_view what) const {
    const auto refused = [what] {
      return make_err(
          stage4_unsupported_shape(fmt::format("a {} over a variable this write does not carry is not supported yet", what)));
    };
    for (const auto& el : pattern.elements) {
      const bool missing = std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            const auto kind = std::is_same_v<X, ir::IRPatternElemT<ir::Slot>::Node> ? ir::GraphVarKind::Node
                                                                                      : ir::GraphVarKind::Edge;
            return x.correlation && !id_of(kind, x.correlation->var);
          },
          el.v);
      if (missing) return refused();
    }
    for (const auto& c : pattern.outer_refs)
      if (!id_of(c.kind, c.var)) return refused();
    return Unit{};
  }

  SqlResult on_pattern_count(const E::PatternCount& p, const E&) override {
    if (!row_aware_)
      return make_err(stage4_unsupported_shape("pattern counts are not supported in Stage4 write expression lowering"));
    DALQ_TRY(carries_pattern_variables(*p.pattern, "pattern count"));
    return pattern_predicate_sql(*p.pattern, pattern_scope(), PatternSqlForm::Count);
  }

  // [pattern | projection] as a written value: the projection reads the
  // pattern's own elements; what it reads of the row is resolved against the
  // block's names and lowered here. The graph is read as the write finds it.
  SqlResult on_pattern_comprehension(const E::PatternComprehension& p, const E&) override {
    if (!row_aware_)
      return make_err(stage4_unsupported_shape("pattern comprehensions are not supported in Stage4 write expression lowering"));
    DALQ_TRY(carries_pattern_variables(*p.pattern, "pattern comprehension"));
    PatternSqlScope<ir::Slot> scope = pattern_scope();
    PatternProjectionScope proj;
    proj.outer = [this](const ir::SymExpr& x) -> SqlResult {
      lower::SlotMaps maps;
      const auto fill = [](ir::NameSlotMap& map, const std::vector<std::string>* names) {
        if (!names) return;
        for (std::size_t i = 0; i < names->size(); ++i)
          if (!(*names)[i].empty()) map.emplace((*names)[i], static_cast<ir::Slot>(i));
      };
      fill(maps.nodes, env_.node_names);
      fill(maps.rels, env_.relationship_names);
      fill(maps.scalars, env_.value_names);
      // The variables of the comprehensions around it are read by name.
      for (const auto& [name, sql] : iterators_) maps.scalars.emplace(name, std::numeric_limits<ir::Slot>::max());
      return expr(DALQ_TRY(lower::resolve_any_expr(x, maps)));
    };
    proj.key_id = scope.key_id;
    proj.label_id = scope.label_id;
    proj.type_id = scope.type_id;
    return pattern_comprehension_sql(*p.pattern, *p.projection, scope, proj);
  }


  template <class Fn>
  SqlResult unary(const ir::Box<E>& arg, Fn&& fn) {
    auto a = expr(*arg);
    if (!a) return a;
    return fn(*a);
  }
  // nodes() and relationships() of any value holding a path (an UNWIND
  // element, a list's member); length() is the size of the latter.
  SqlResult on_path_nodes(const E::PathNodes& x, const E&) override {
    return unary(x.arg, [&](const std::string& v) { return path_part_of(v, PathPart::Nodes); });
  }
  SqlResult on_path_rels(const E::PathRels& x, const E&) override {
    return unary(x.arg, [&](const std::string& v) { return path_part_of(v, PathPart::Relationships); });
  }
  // nodes() or relationships() of a value. A path an UNWIND took out of a
  // list is held in its binds column as a reference to its path's rows: those
  // are joined once per path and part, as a path variable's are.
  std::string path_part_of(const std::string& v, PathPart part) {
    const std::string direct =
        part == PathPart::Nodes ? sql_path_nodes_json(v) : sql_path_relationships_json(v);
    if (env_.path_ids.empty() || !row_aware_ || !is_plain_sql_ref(v)) return direct;
    const std::string row = path_reference_row_sql(v, fmt::format("{}.\"__rn\"", row_));
    std::string arms;
    for (uint32_t pid : env_.path_ids) {
      const std::string rows = named_path_part_rows_sql(path_table_name(pid), part);
      const std::string key = rows + row;
      auto it = path_joins_.find(key);
      if (it == path_joins_.end()) {
        const std::string alias = fmt::format("__pp{}", (*counter_)++);
        joins.push_back(fmt::format("LEFT JOIN (\n{0}\n) {1} ON {1}.\"__rn\" = {2}", rows, alias, row));
        it = path_joins_.emplace(key, alias).first;
      }
      arms += fmt::format(" WHEN {} THEN {}", pid, named_path_part_value_sql(it->second + ".v", part));
    }
    return fmt::format("(CASE WHEN {0} THEN (CASE {1}{2} ELSE NULL END) ELSE {3} END)", blob_tag_test_sql(v, 0x82),
                       path_reference_id_sql(v), arms, direct);
  }
  SqlResult other_graph() {
    return make_err(stage4_unsupported_shape("Stage4 expr lowering does not support this graph expression yet"));
  }
  SqlResult on_head(const E::Head& h, const E&) override {
    auto l = list_json(*h.arg);
    if (!l) return l;
    return sql_list_index(*l, "0");
  }
  SqlResult on_last(const E::Last& h, const E&) override {
    auto l = list_json(*h.arg);
    if (!l) return l;
    return sql_list_index(*l, "-1");
  }
  SqlResult on_reverse(const E::Reverse& r, const E&) override {
    auto l = expr(*r.arg);
    if (!l) return l;
    return sql_reverse(lowers_to_json_list_text(*r.arg) ? sql_json_value_blob(*l) : *l);
  }
  // all(), any() and single() of x IN list WHERE test: the tests counted
  // over the list's elements in one pass (no list of them is built, which
  // would nest the SQL deeper than SQLite's parser takes once the elements
  // are nodes); true, false or null as the query language has them.
  SqlResult on_all(const E::All& x, const E&) override { return quantifier(*x.arg, 0); }
  SqlResult on_any(const E::Any& x, const E&) override { return quantifier(*x.arg, 1); }
  SqlResult on_single(const E::Single& x, const E&) override { return quantifier(*x.arg, 2); }
  SqlResult quantifier(const E& arg, int kind) {
    const auto* lc = arg.as<E::ListComprehension>();
    if (!lc || !lc->transform) {
      auto s = DALQ_TRY(expr(arg));
      const std::string list = lowers_to_json_list_text(arg) ? sql_json_value_blob(s) : s;
      return kind == 0 ? sql_all(list) : kind == 1 ? sql_any(list) : sql_single(list);
    }
    auto src = DALQ_TRY(list_json(*lc->source));
    const std::string alias = fmt::format("__lq{}", iterators_.size());
    auto saved = iterators_;
    iterators_[lc->iterator_alias] = sql_json_each_element_value(alias);
    auto test = expr(**lc->transform);
    std::optional<SqlResult> keep;
    if (test && lc->condition) keep = expr(**lc->condition);
    iterators_ = std::move(saved);
    if (!test) return test;
    if (keep && !*keep) return std::move(*keep);
    const std::string where = keep ? fmt::format(" WHERE ({}) = 1", truth_of(**keep)) : std::string();
    static constexpr const char* kCases[] = {
        "WHEN SUM(t = 0) > 0 THEN X'00' WHEN SUM(t IS NULL) > 0 THEN NULL ELSE X'01'",
        "WHEN SUM(t = 1) > 0 THEN X'01' WHEN SUM(t IS NULL) > 0 THEN NULL ELSE X'00'",
        "WHEN SUM(t = 1) > 1 THEN X'00' WHEN SUM(t IS NULL) > 0 THEN NULL WHEN SUM(t = 1) = 1 THEN X'01' ELSE X'00'"};
    return fmt::format("(SELECT CASE {0} END FROM (SELECT ({1}) AS t FROM json_each({2}) AS {3}{4}))", kCases[kind],
                       truth_of(*test), sql_list_walk_json(src), alias, where);
  }
  SqlResult on_substring(const E::Substring& s, const E&) override {
    auto v = expr(*s.value);
    if (!v) return v;
    auto st = expr(*s.start);
    if (!st) return st;
    if (!s.length) return fmt::format("dalq_cypher_substring(({}), ({}))", *v, *st);
    auto len = expr(**s.length);
    if (!len) return len;
    return fmt::format("dalq_cypher_substring(({}), ({}), ({}))", *v, *st, *len);
  }

  // ---- graph accessors (row-aware only)

  // Accessors without an overload below. Declared before the visit that calls
  // it: Clang 14 loses a member template used from a generic lambda ahead of
  // its definition ("internal linkage but is not defined").
  template <class Other>
  SqlResult graph(const Other&) {
    return other_graph();
  }

  SqlResult on_graph(const G& g, const E&) override {
    if (!row_aware_)
      return make_err(stage4_unsupported_shape(
          "MERGE/SET binds-only lowering does not support graph expressions; use row-aware lowering"));
    return std::visit([&](const auto& a) -> SqlResult { return this->graph(a); }, g.v);
  }

  Result<std::string, EngineError> entity_col(ir::Slot slot, bool rel) {
    const auto* names = rel ? env_.relationship_names : env_.node_names;
    if (!names || slot >= names->size() || (*names)[slot].empty())
      return make_err(EngineError::internal(
          fmt::format("Stage4: {} variable {} out of range", rel ? "relationship" : "node", slot)));
    const std::string c = (*names)[slot] + "__id";
    if (!has(c))
      return make_err(EngineError::internal(fmt::format(
          "bind column '{}' missing from Stage3 schema (did Stage2 include it in bind_vars?)", c)));
    return col(c);
  }

  std::string key_sql(std::string_view key) const {
    if (env_.key_id)
      if (auto id = env_.key_id(key)) return std::to_string(*id);
    return sql_key_id_subselect(quote_sql_string(key));
  }

  SqlResult graph(const G::NodeId& a) { return entity_col(a.var, false); }
  SqlResult graph(const G::EdgeId& a) { return entity_col(a.var, true); }
  SqlResult graph(const G::StartNodeId& a) {
    auto c = entity_col(a.var, true);
    if (!c) return c;
    return fmt::format("(SELECT e.from_node FROM edge e WHERE e.id = ({}))", *c);
  }
  SqlResult graph(const G::EndNodeId& a) {
    auto c = entity_col(a.var, true);
    if (!c) return c;
    return fmt::format("(SELECT e.to_node FROM edge e WHERE e.id = ({}))", *c);
  }
  SqlResult graph(const G::StartNodeProp& a) { return end_prop(a.var, a.key, "from_node"); }
  SqlResult graph(const G::EndNodeProp& a) { return end_prop(a.var, a.key, "to_node"); }
  SqlResult end_prop(ir::Slot var, const std::string& key, const char* side) {
    auto c = entity_col(var, true);
    if (!c) return c;
    return fmt::format(
        "(SELECT np.value FROM edge e LEFT JOIN node_property np ON np.node_id = e.{0} AND np.key_id = {1} WHERE "
        "e.id = ({2}) LIMIT 1)",
        side, key_sql(key), *c);
  }
  SqlResult graph(const G::Prop& a) {
    const bool rel = a.kind == ir::GraphVarKind::Edge;
    auto c = entity_col(a.var, rel);
    if (!c) return c;
    const std::string alias = fmt::format("__p{}", (*counter_)++);
    joins.push_back(fmt::format(
        "LEFT JOIN {0} {1}\n                           ON {1}.{2} = {3}\n                          AND {1}.key_id  = {4}",
        rel ? "edge_property" : "node_property", alias, rel ? "edge_id" : "node_id", *c, key_sql(a.key)));
    return alias + ".value";
  }
  SqlResult graph(const G::Labels& a) {
    auto c = entity_col(a.var, false);
    if (!c) return c;
    return sql_node_labels_json(*c);
  }
  SqlResult graph(const G::EdgeType& a) {
    auto c = entity_col(a.var, true);
    if (!c) return c;
    return sql_edge_type_of_id(*c);
  }
  SqlResult graph(const G::Properties& a) {
    const bool rel = a.kind == ir::GraphVarKind::Edge;
    auto c = entity_col(a.var, rel);
    if (!c) return c;
    return rel ? edge_properties_sql(*c) : node_properties_sql(*c);
  }
  SqlResult graph(const G::Keys& a) {
    const bool rel = a.kind == ir::GraphVarKind::Edge;
    auto c = entity_col(a.var, rel);
    if (!c) return c;
    return rel ? sql_edge_keys(*c) : sql_node_keys(*c);
  }
  // A path of the block is in its path table, keyed by the binds row: each
  // part is joined once, rendered for every row at once.
  SqlResult path_part(ir::Slot var, PathPart part) {
    const std::string rows = named_path_part_rows_sql(path_table_name(var), part, only_row_);
    auto it = path_joins_.find(rows);
    if (it == path_joins_.end()) {
      const std::string alias = fmt::format("__pp{}", (*counter_)++);
      joins.push_back(fmt::format("LEFT JOIN (\n{0}\n) {1} ON {1}.\"__rn\" = {2}.\"__rn\"", rows, alias, row_));
      it = path_joins_.emplace(rows, alias).first;
    }
    return named_path_part_value_sql(it->second + ".v", part);
  }
  SqlResult graph(const G::PathNodes& a) { return path_part(a.var, PathPart::Nodes); }
  SqlResult graph(const G::PathRels& a) { return path_part(a.var, PathPart::Relationships); }
  SqlResult graph(const G::PathLength& a) { return path_part(a.var, PathPart::Length); }
  std::map<std::string, std::string> path_joins_;
};

bool calls_rand(const E& e) {
  if (e.is<E::Rand>()) return true;
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || calls_rand(c); });
  return found;
}

bool any_graph(const E& e) {
  // nodes() and relationships() may read a path's rows through a join; a
  // node or relationship in a list is built from the stored graph.
  if (e.is<E::Graph>() || e.is<E::PathNodes>() || e.is<E::PathRels>() || e.is<E::RuntimeNodeRef>() ||
      e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>() || e.is<E::PatternCount>() ||
      e.is<E::PatternComprehension>())
    return true;
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || any_graph(c); });
  return found;
}

Result<std::string, EngineError> tagged_literal_error(const std::string& why) {
  return make_err(stage4_unsupported_shape(fmt::format("failed to encode tagged property literal: {}", why)));
}

}  // namespace

bool expr_has_graph_accessor(const ir::ResExpr& e) { return any_graph(e); }

bool expr_reads_entity_value_fields(const ir::ResExpr& e, const Stage4ExprEnv& env) {
  if (env.entity_values.empty()) return false;
  if (const auto* f = e.as<ir::ResExpr::RowField>(); f && f->field != "__value" && env.entity_values.count(f->alias))
    return true;
  bool found = false;
  ir::for_each_expr_child(e, [&](const ir::ResExpr& c) { found = found || expr_reads_entity_value_fields(c, env); });
  return found;
}

// An infinity or NaN has no stored form. A constant one is refused with the
// text a value computed as the statement runs is refused with, as it stands
// (non_finite_value_error).
Result<std::string, EngineError> stage4_const_sql(const PrimV& v) {
  if (const auto* f = std::get_if<FloatV>(&v); f && !std::isfinite(f->value))
    return make_err(non_finite_value_error());
  auto lit = sql_canonical_property_literal(v);
  if (!lit) return tagged_literal_error(lit.error());
  return lit->is_null ? std::string("NULL") : std::move(lit->sql);
}

Result<std::string, EngineError> stage4_property_const_sql(const PropertyValue& v) {
  if (const auto* d = std::get_if<double>(&v.v); d && !std::isfinite(*d)) return make_err(non_finite_value_error());
  auto lit = sql_property_value_literal(v);
  if (!lit) return tagged_literal_error(lit.error().to_string());
  return std::move(lit).value();
}

namespace {

// A node or relationship is no property value: written as the whole value it
// is refused here; inside a list it is read by what computes the value, and a
// list still holding one is refused when it is stored.
bool is_entity_ref(const ir::ResExpr& e) {
  return e.is<ir::ResExpr::RuntimeNodeRef>() || e.is<ir::ResExpr::RuntimeEdgeRef>() ||
         e.is<ir::ResExpr::RuntimePathRef>();
}

}  // namespace

Result<std::string, EngineError> stage4_write_expr_sql(const ir::ResExpr& e, const Stage4ExprEnv& env,
                                                       std::string_view row_alias) {
  if (is_entity_ref(e)) return make_err(stage4_unsupported_shape("runtime refs cannot be written as properties"));
  Lowering l(env, row_alias, false, nullptr);
  return l.expr(e);
}

Result<WriteExprSql, EngineError> stage4_write_expr_sql_rows(const ir::ResExpr& e, const Stage4ExprEnv& env,
                                                             uint64_t& alias_counter, std::string_view row_alias,
                                                             std::string_view only_row) {
  if (is_entity_ref(e)) return make_err(stage4_unsupported_shape("runtime refs cannot be written as properties"));
  Lowering l(env, row_alias, true, &alias_counter, only_row);
  auto s = l.expr(e);
  if (!s) return make_err(std::move(s).error());
  return WriteExprSql{std::move(s).value(), std::move(l.joins)};
}

std::string stage4_json_text_sql(std::string_view value) {
  return with_value_once(value, [](std::string_view v) {
    return fmt::format(
        "(CASE\n            WHEN {0} IS NULL THEN NULL\n            WHEN typeof({0}) = 'blob' THEN {1}\n            WHEN "
        "typeof({0}) = 'text' THEN\n                (CASE WHEN json_valid({0}) THEN {0} ELSE json_quote({0}) END)\n "
        "           ELSE CAST({0} AS TEXT)\n           END)",
        v, sql_value_to_json_text(v));
  });
}

std::string stage4_list_text_as_value(const ir::ResExpr& e, std::string sql) {
  if (!lowers_to_json_list_text(e)) return sql;
  return sql_json_value_blob(sql);
}

std::string stage4_stored_value_sql(std::string_view v) {
  // A list blob's JSON payload: all-numeric lists become typed lists through
  // dalq_cypher_canonical_property_value, all-text lists the string list
  // encoding, any other array the generic list encoding. Other blobs pass
  // through the same function, which refuses maps, entities and paths (and
  // lists holding them): the graph never stores them.
  const std::string payload = fmt::format("CAST(substr({}, 2) AS TEXT)", v);
  const std::string is_list_blob = fmt::format(
      "typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'03', X'30') AND json_valid({1}) AND json_type({1}) = "
      "'array'",
      v, payload);
  const std::string text_only = fmt::format(
      "json_array_length({0}) > 0 AND NOT EXISTS (SELECT 1 FROM json_each({0}) WHERE type NOT IN ('text', 'null')) "
      "AND EXISTS (SELECT 1 FROM json_each({0}) WHERE type = 'text')",
      payload);
  // A float computed as an infinity or NaN (a division by zero at run time)
  // has no stored form: the write fails with the codec's own message, which
  // rendering an infinite REAL gives. A list built at run time around an
  // infinity carries it as JSON no reader accepts ("[Inf]") on SQLite before
  // 3.45, and as the number 9.0e+999 on later releases, which
  // dalq_cypher_canonical_property_value refuses.
  const std::string non_finite = fmt::format(
      "(typeof({0}) = 'real' AND abs({0}) > 1.7976931348623157e308) OR (typeof({0}) = 'blob' AND {0} = {1}) OR "
      "(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'03', X'30') AND NOT json_valid({2}))",
      v, sql_nan_literal(), payload);
  // Texts, integers and NULLs, most values, leave at the first test, the
  // value read twice instead of once per test below.
  return fmt::format(
      "(CASE\n"
      "            WHEN typeof({4}) NOT IN ('blob', 'real') THEN {4}\n"
      "            WHEN {0} AND {1}\n"
      "            THEN {2}\n"
      "            WHEN {0}\n"
      "            THEN dalq_cypher_canonical_property_value({3})\n"
      "            WHEN {5}\n"
      "            THEN {6}\n"
      "            WHEN typeof({4}) = 'blob'\n"
      "            THEN dalq_cypher_canonical_property_value({4})\n"
      "            ELSE {4}\n"
      "           END)",
      is_list_blob, text_only, sql_tagged_blob(0x31, fmt::format("json({})", payload)),
      sql_tagged_blob(0x30, fmt::format("json({})", payload)), v, non_finite, sql_value_to_json_text("9e999"));
}

}  // namespace dalq::staged
