#include "core/backends/default/staged/stage5/expr.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/staged/stage5/where.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/plus_chain.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq {

const StageIdMap& Stage5Scope::keys() const {
  static const StageIdMap kEmpty;
  return key_ids ? *key_ids : kEmpty;
}
const StageIdMap& Stage5Scope::labels() const {
  static const StageIdMap kEmpty;
  return label_ids ? *label_ids : kEmpty;
}

EngineError stage5_unsupported_shape(std::string_view message) {
  return EngineError::invalid_query(fmt::format("unsupported Stage5 shape: {}", message));
}

namespace {

using E = ir::SymExpr;
using G = ir::Graph<ir::SymVar>;
using SqlResult = Result<std::string, EngineError>;

// Builds a body that reads x several times: a plain operand is pasted, any
// other is evaluated once and read by name, so nested calls keep the SQL
// text and the parser's nesting depth small.
template <class Make>
std::string with_value_once(std::string_view x, Make&& make) {
  if (is_plain_sql_ref(x)) return make(x);
  return sql_with_values({x}, make(sql_value_name(0)));
}

constexpr std::string_view kTrue = "X'01'";
constexpr std::string_view kFalse = "X'00'";

// Whether e calls rand() (a comprehension whose elements do must be computed
// anew for every row).
bool calls_rand(const E& e) {
  if (e.is<E::Rand>()) return true;
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || calls_rand(c); });
  return found;
}

bool is_value_field_name(std::string_view f) {
  return f.empty() || f == "__self" || f == "__value" || f == "value";
}

// Scalars of a typed list constant inside json_array().
std::string const_json_scalar(const PrimV& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::get<BoolV>(v).value ? "json('true')" : "json('false')";
    case 2: return std::to_string(std::get<IntV>(v).value);
    case 3: return sql_float_literal(std::get<FloatV>(v).value);
    default: return quote_sql_string(std::get<StringV>(v).value);
  }
}

std::string const_list_json(const PrimV& v) {
  std::vector<std::string> items;
  std::visit(
      [&](const auto& l) {
        if constexpr (requires { l.values; }) {
          for (const auto& x : l.values) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
              items.push_back(x ? "json('true')" : "json('false')");
            } else if constexpr (std::is_same_v<X, int64_t>) {
              items.push_back(std::to_string(x));
            } else if constexpr (std::is_same_v<X, double>) {
              items.push_back(sql_float_literal(x));
            } else {
              items.push_back(quote_sql_string(x));
            }
          }
        }
      },
      v);
  return sql_json_array_call(items);
}

std::string runtime_literal(const PrimV& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::string(std::get<BoolV>(v).value ? kTrue : kFalse);
    case 2: return std::to_string(std::get<IntV>(v).value);
    case 3: return sql_float_literal(std::get<FloatV>(v).value);
    case 4: return quote_sql_string(std::get<StringV>(v).value);
    default: return json_value_blob_sql(const_list_json(v));
  }
}

SqlResult property_const_sql(const PropertyValue& v) {
  auto r = sql_property_value_literal(v);
  if (!r) return make_err(EngineError::invalid_query(r.error().to_string()));
  return std::move(r).value();
}

std::string var_column_sql(const Stage5Scope& s, std::string_view name) {
  if (auto it = s.bound_row_sources.find(name); it != s.bound_row_sources.end())
    return bound_row_value_sql(it->second, binds_column_ref(fmt::format("{}__value", name)));
  if (s.value_vars.count(name)) return binds_column_ref(fmt::format("{}__value", name));
  return binds_column_ref(name);
}

class Emitter : public SqlExprEmitter<ir::SymVar> {
 public:
  Emitter(const Stage5Scope& s, JoinRegistry& j, const Stage5AliasContext* a, bool post_agg = false)
      : s_(s), j_(j), a_(a), post_(post_agg) {}

  SqlResult expr(const E& e) { return emit(e); }
  SqlResult json(const E& e);
  // emit() over the whole expression e, with the renderings it shares.
  template <class Emit>
  SqlResult top(const E& e, Emit&& emit);
  SqlResult graph(const G& g);
  // A node or relationship of the grouped row: a variable, its id accessor or
  // a coalesce of such of one kind, as (kind, grouped column).
  std::optional<std::pair<EntityKind5, std::string>> post_aggregate_entity(const E& e) const;

 protected:
  // A comprehension variable hides every other meaning of its name; over the
  // grouped row, names are its columns and graph access is gone.
  std::optional<SqlResult> on_intercept(const E& e) override;
  SqlResult on_const(const E::Const& c, const E&) override { return runtime_literal(c.value); }
  SqlResult on_property_const(const E::PropertyConst& c, const E&) override { return property_const_sql(c.value); }
  SqlResult on_var(const E::Var& v, const E&) override { return var(v.var); }
  SqlResult on_row_field(const E::RowField& f, const E&) override { return row_field(f); }
  SqlResult on_graph(const G& g, const E&) override { return graph(g); }
  SqlResult on_runtime_ref(const E& e) override;
  SqlResult on_runtime_nan(const E&) override {
    return make_err(stage5_unsupported_shape("runtime NaN is only supported in Stage3 bind rows"));
  }
  SqlResult on_comprehension(const E::ListComprehension& c, const E&) override { return comprehension(c); }
  SqlResult on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) override;
  // Equality reads what a carried reference points at; two entities of one
  // kind compare by id.
  SqlResult on_binary(const E::Binary& b, const E& whole) override;
  // A null test of a node or relationship reads its id, not its value.
  SqlResult on_is_null(const E::IsNull& n, const E& whole) override;
  SqlResult on_is_not_null(const E::IsNotNull& n, const E& whole) override;
  SqlResult on_json_element(const E& item) override { return json(item); }
  SqlResult on_case_operand(const E& x) override { return full_value(x); }
  SqlResult on_size(const E::Size& x, const E&) override;
  // The variables of the comprehensions around the pattern are this
  // emitter's (json_each rows of the enclosing SELECTs).
  SqlResult on_pattern_count(const E::PatternCount& x, const E&) override {
    return stage5_pattern_predicate_sql(s_, *x.pattern, PatternSqlForm::Count, comprehension_value());
  }
  SqlResult on_pattern_comprehension(const E::PatternComprehension& x, const E&) override {
    return stage5_pattern_comprehension_sql(s_, *x.pattern, *x.projection, [this](const E& y) { return expr(y); },
                                            comprehension_value());
  }
  // A comprehension's variable, else a value the caller named (an item of
  // the projection a WHERE filters, which the binds table does not hold).
  Stage5ComprehensionValue comprehension_value() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (auto v = comprehension_var(name, "__value")) return v;
      if (a_ && !s_.is_node_var(name) && !s_.is_rel_var(name))
        if (auto it = a_->find(name); it != a_->end()) return it->second;
      return std::nullopt;
    };
  }
  SqlResult on_labels(const E::Labels& x, const E&) override;
  SqlResult on_keys(const E::Keys& x, const E&) override { return sql_dynamic_keys(DALQ_TRY(full_value(*x.arg))); }
  SqlResult on_type(const E::Type& x, const E&) override;
  SqlResult on_path_nodes(const E::PathNodes& x, const E&) override {
    return sql_path_nodes_json(DALQ_TRY(full_value(*x.arg)));
  }
  SqlResult on_path_rels(const E::PathRels& x, const E&) override {
    return sql_path_relationships_json(DALQ_TRY(full_value(*x.arg)));
  }
  // startNode and endNode give the node's value, as a node variable does.
  SqlResult on_call(const E::Call& c, const E& whole) override;
  SqlResult on_property_access(const E& value, const std::string& value_sql, const std::string& key_sql,
                               const std::string* key_name) override;

 private:
  SqlResult var(std::string_view name);
  SqlResult row_field(const E::RowField& f);
  // A node or relationship variable of the row (a reference of the block, or
  // its grouped column after aggregation) as (kind, id column); nothing for
  // any other e, a carried value that may hold a reference included.
  std::optional<std::pair<EntityKind5, std::string>> entity_var_id(const E& e) const;
  // The node id of a startNode or endNode call; nothing for any other e.
  std::optional<SqlResult> endpoint_id(const E& e);
  SqlResult full_value(const E& e) {
    auto x = DALQ_TRY(expr(e));
    if (may_hold_reference(e)) return rendered_value(e, x);
    return x;
  }
  // Whether e's SQL may be a reference to render. The block's own references
  // and path variables are rendered whole where they are read.
  bool may_hold_reference(const E& e) const {
    if (post_ || e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>()) return false;
    // A comprehension's element comes from the JSON of its list: never a
    // reference.
    if (const auto* v = e.as<E::Var>(); v && comprehension_var(v->var, "__value")) return false;
    if (const auto* f = e.as<E::RowField>(); f && comprehension_var(f->alias, f->field)) return false;
    return may_hold_runtime_ref(e, s_.reference_free);
  }
  // The value a reference in x points at (x is e's SQL). The rendering is
  // long: a carried column read several times in one expression is rendered
  // once, in the wrapper top() puts around the expression.
  std::string rendered_value(const E& e, const std::string& x);
  // The JSON of the node or relationship with the given id, shared alike.
  std::string entity_json(const E& e, EntityKind5 kind, const std::string& id);
  std::string entity_value(EntityKind5 kind, std::string_view name);
  template <class Make>
  std::string shared_rendering(const std::string& key, Make&& make);
  // Whether e reads a column of the row (not a comprehension variable).
  bool reads_row_column(const E& e);

  std::vector<std::string> rendered_;
  std::map<std::string, std::size_t, std::less<>> rendered_index_;
  bool share_rendered_ = false;

  const Stage5Scope& s_;
  JoinRegistry& j_;
  const Stage5AliasContext* a_;
  // Over the grouped row of an aggregating projection: variables are the
  // grouped columns, graph accessors and references are gone.
  bool post_;
  // Enclosing list comprehensions, innermost last: the variable, the alias
  // of its rows and whether they are json_each rows (else the rows of the
  // elements of a list literal, whose column value is the element itself).
  struct LcVar {
    std::string var, alias;
    bool json = true;
  };
  std::vector<LcVar> lc_;

  std::optional<std::string> comprehension_var(std::string_view name, std::string_view field) const;
  SqlResult comprehension(const E::ListComprehension& c);
  // The comprehension over the rows of its source's elements when the source
  // is a list literal whose elements are values as they are; nothing else.
  std::optional<SqlResult> literal_list_comprehension(const E::ListComprehension& c);
  bool plain_element(const E& e);
  std::optional<SqlResult> comprehension_count(const E::ListComprehension& c);
  // Lowers the condition of a comprehension whose variable is bound to the
  // alias: "WHERE (...) = 1", or "" without one.
  SqlResult comprehension_where(const E::ListComprehension& c);
};

SqlResult Emitter::var(std::string_view name) {
  if (a_) {
    if (auto it = a_->find(name); it != a_->end()) {
      if (is_plain_sql_ref(it->second)) return it->second;
      return fmt::format("({})", it->second);
    }
  }
  if (auto id = path_var_id(s_, name)) return path_part_joined_sql(s_, j_, *id, PathPart::Value);
  // A node or relationship variable read as a value is its entity value,
  // rendered once per row however often the expression names it.
  if (s_.is_node_var(name) && !s_.value_vars.count(name)) return entity_value(EntityKind5::Node, name);
  if (s_.is_rel_var(name) && !s_.value_vars.count(name)) return entity_value(EntityKind5::Relationship, name);
  return var_column_sql(s_, name);
}

std::string Emitter::entity_value(EntityKind5 kind, std::string_view name) {
  const std::string id = binds_id_column_ref(name);
  if (!share_rendered_) return entity_value_sql(kind, id);
  return shared_rendering(fmt::format("value:{}:{}", static_cast<int>(kind), id),
                          [&] { return entity_value_sql(kind, id); });
}

bool Emitter::reads_row_column(const E& e) {
  if (e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>()) return true;
  if (const auto* v = e.as<E::Var>()) return !comprehension_var(v->var, "__value");
  if (const auto* f = e.as<E::RowField>()) return !comprehension_var(f->alias, f->field);
  return false;
}

std::string Emitter::rendered_value(const E& e, const std::string& x) {
  if (!share_rendered_ || !is_plain_sql_ref(x) || !reads_row_column(e)) return runtime_ref_value_sql(s_, x, j_);
  return shared_rendering(x, [&] { return runtime_ref_value_sql(s_, x, j_); });
}

std::string Emitter::entity_json(const E& e, EntityKind5 kind, const std::string& id) {
  if (!share_rendered_ || !is_plain_sql_ref(id) || !reads_row_column(e)) return entity_json_expr_sql(kind, id);
  // A subquery column loses the JSON subtype: json() gives it back, so that
  // JSON builders embed the entity rather than its text.
  return fmt::format("json({})", shared_rendering(fmt::format("{}:{}", static_cast<int>(kind), id),
                                                  [&] { return entity_json_expr_sql(kind, id); }));
}

template <class Make>
std::string Emitter::shared_rendering(const std::string& key, Make&& make) {
  auto [it, added] = rendered_index_.try_emplace(key, rendered_.size());
  if (added) rendered_.push_back(make());
  return fmt::format("__r{}", it->second);
}

template <class Emit>
SqlResult Emitter::top(const E& e, Emit&& emit) {
  // Only where no alias text is pasted: an alias may be an aggregate of the
  // enclosing SELECT, which must not move into a subquery.
  if (!post_) {
    std::size_t reads = 0, entity_reads = 0;
    bool pastes_alias = false;
    bool endpoints = false;  // a form that reads its operands in a subquery
    std::vector<const E*> work{&e};
    while (!work.empty()) {
      const E* x = work.back();
      work.pop_back();
      if (x->is<E::Var>() || x->is<E::RowField>()) ++reads;
      // A column of the row may move into the wrapper; other text may not.
      if (const auto* v = x->as<E::Var>(); v && a_) {
        if (auto it = a_->find(v->var); it != a_->end() && !is_plain_sql_ref(it->second)) pastes_alias = true;
      }
      if (x->is<E::RuntimeNodeRef>() || x->is<E::RuntimeEdgeRef>()) ++entity_reads;
      // startNode(r) and the equality of full values read their operands
      // inside subqueries of their own, which cannot see a shared rendering.
      if (const auto* c = x->as<E::Call>(); c && (c->fn == ir::ScalarFn::StartNode || c->fn == ir::ScalarFn::EndNode))
        endpoints = true;
      if (const auto* b = x->as<E::Binary>(); b && (b->op == ir::IRBinOp::Eq || b->op == ir::IRBinOp::Ne))
        endpoints = true;
      ir::for_each_expr_child(*x, [&](const E& c) { work.push_back(&c); });
    }
    // A value read inside a larger expression is rendered beside it too, even
    // once: an entity's JSON (and the rendering of a value that may be a
    // reference) nests deeply, and SQLite's parser takes only so many levels.
    const bool whole_read =
        e.is<E::Var>() || e.is<E::RowField>() || e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>();
    const std::size_t shared_reads = reads + (endpoints ? 0 : entity_reads);
    share_rendered_ = !pastes_alias && (shared_reads >= 2 || (shared_reads == 1 && !whole_read));
  }
  auto body = DALQ_TRY(emit());
  if (rendered_.empty()) return body;
  std::string cols;
  for (std::size_t i = 0; i < rendered_.size(); ++i)
    cols += fmt::format("{}{} AS __r{}", i ? ", " : "", rendered_[i], i);
  return fmt::format("(SELECT {} FROM (SELECT {}))", body, cols);
}

SqlResult Emitter::row_field(const E::RowField& f) {
  const std::string col =
      is_value_field_name(f.field) ? fmt::format("{}__value", f.alias) : staged::row_field_column(f.alias, f.field);
  if (s_.has_column(col)) return binds_column_ref(col);
  const std::string value_col = fmt::format("{}__value", f.alias);
  if (s_.has_column(value_col))
    return sql_dynamic_property_access(binds_column_ref(value_col), quote_sql_string(f.field));
  if (s_.has_column(f.alias)) {
    if (is_value_field_name(f.field)) return binds_column_ref(f.alias);
    return sql_dynamic_property_access(binds_column_ref(f.alias), quote_sql_string(f.field));
  }
  return make_err(stage5_unsupported_shape(
      fmt::format("RowField({}.{}) used with non-UNWIND/BIND/carried-scalar alias", f.alias, f.field)));
}

std::optional<std::pair<EntityKind5, std::string>> Emitter::entity_var_id(const E& e) const {
  if (const auto* v = e.as<E::Var>()) {
    if (comprehension_var(v->var, "__value") || (a_ && a_->find(v->var) != a_->end())) return std::nullopt;
    if (post_) return post_aggregate_entity(e);
    return entity_id_expr_sql(s_, e);
  }
  if (post_ || !(e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>())) return std::nullopt;
  return entity_id_expr_sql(s_, e);
}

SqlResult Emitter::on_is_null(const E::IsNull& n, const E& whole) {
  if (auto id = entity_var_id(*n.arg))
    return fmt::format("CASE WHEN ({}) IS NULL THEN {} ELSE {} END", id->second, kSqlTrue, kSqlFalse);
  return SqlExprEmitter::on_is_null(n, whole);
}

SqlResult Emitter::on_is_not_null(const E::IsNotNull& n, const E& whole) {
  if (auto id = entity_var_id(*n.arg))
    return fmt::format("CASE WHEN ({}) IS NOT NULL THEN {} ELSE {} END", id->second, kSqlTrue, kSqlFalse);
  return SqlExprEmitter::on_is_not_null(n, whole);
}

SqlResult Emitter::on_binary(const E::Binary& b, const E& whole) {
  if (b.op != ir::IRBinOp::Eq && b.op != ir::IRBinOp::Ne) return SqlExprEmitter::on_binary(b, whole);
  // Two nodes (or two relationships) are equal when they are the same one.
  if (auto l = entity_var_id(*b.lhs)) {
    if (auto r = entity_var_id(*b.rhs); r && r->first == l->first)
      return comparison_as_bool_blob_sql(
          fmt::format("({}) {} ({})", l->second, b.op == ir::IRBinOp::Eq ? "=" : "<>", r->second));
  }
  auto l = DALQ_TRY(full_value(*b.lhs));
  auto r = DALQ_TRY(full_value(*b.rhs));
  return on_binary_op(b.op, l, r);
}

SqlResult Emitter::on_runtime_ref(const E& e) {
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return entity_value(EntityKind5::Node, r->var);
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return entity_value(EntityKind5::Relationship, r->var);
  const auto& r = std::get<E::RuntimePathRef>(e.v);
  auto id = path_var_id(s_, r.var);
  if (!id) return make_err(stage5_unsupported_shape("path variable not available in scalar expression"));
  return path_part_joined_sql(s_, j_, *id, PathPart::Value);
}

SqlResult Emitter::on_size(const E::Size& x, const E& whole) {
  if (const auto* lc = x.arg->as<E::ListComprehension>()) {
    if (auto counted = comprehension_count(*lc)) return std::move(*counted);
  }
  return SqlExprEmitter::on_size(x, whole);
}

SqlResult Emitter::on_labels(const E::Labels& x, const E& whole) {
  if (auto ent = entity_id_expr_sql(s_, *x.arg); ent && ent->first == EntityKind5::Node)
    return sql_node_labels_json(ent->second);
  return SqlExprEmitter::on_labels(x, whole);
}

SqlResult Emitter::on_type(const E::Type& x, const E&) {
  if (auto ent = entity_id_expr_sql(s_, *x.arg); ent && ent->first == EntityKind5::Relationship)
    return sql_edge_type_of_id(ent->second);
  return sql_type_of_relationship(DALQ_TRY(full_value(*x.arg)));
}

std::optional<SqlResult> Emitter::endpoint_id(const E& e) {
  const auto* c = e.as<E::Call>();
  if (!c || (c->fn != ir::ScalarFn::StartNode && c->fn != ir::ScalarFn::EndNode)) return std::nullopt;
  const E& arg = c->args.at(0);
  auto ent = post_ ? post_aggregate_entity(arg) : entity_id_expr_sql(s_, arg);
  std::string rel;
  if (ent && ent->first == EntityKind5::Relationship) {
    rel = std::move(ent->second);
  } else {
    // Any relationship value: its reference, its entity value or its JSON.
    auto x = emit(arg);
    if (!x) return SqlResult(make_err(std::move(x).error()));
    rel = fmt::format("dalq_cypher_relationship_id({})", *x);
  }
  return SqlResult(fmt::format("(SELECT e.{} FROM edge e WHERE e.id = ({}))",
                               c->fn == ir::ScalarFn::StartNode ? "from_node" : "to_node", rel));
}

SqlResult Emitter::on_call(const E::Call& c, const E& whole) {
  auto id = endpoint_id(whole);
  if (!id) return SqlExprEmitter::on_call(c, whole);
  return with_value_once(DALQ_TRY(std::move(*id)),
                         [](std::string_view v) { return entity_value_sql(EntityKind5::Node, v); });
}

SqlResult Emitter::on_property_access(const E& value, const std::string& value_sql, const std::string& key_sql,
                                      const std::string* key_name) {
  // A key of startNode(x) reads the stored property, not the rendered node.
  if (auto id = endpoint_id(value))
    return sql_node_property_value(DALQ_TRY(std::move(*id)), sql_key_id_subselect(key_sql));
  return SqlExprEmitter::on_property_access(value, value_sql, key_sql, key_name);
}

std::optional<SqlResult> Emitter::on_intercept(const E& e) {
  if (const auto* v = e.as<E::Var>()) {
    if (auto c = comprehension_var(v->var, "__value")) return SqlResult(std::move(*c));
  } else if (const auto* f = e.as<E::RowField>()) {
    if (auto c = comprehension_var(f->alias, f->field)) return SqlResult(std::move(*c));
  }
  if (!post_) return std::nullopt;
  if (const auto* c = e.as<E::Const>()) {
    auto lit = sql_canonical_property_literal(c->value);
    if (!lit) return SqlResult(make_err(EngineError::internal(lit.error())));
    return SqlResult(std::move(lit).value().sql);
  }
  if (const auto* v = e.as<E::Var>()) {
    if (a_) {
      if (auto it = a_->find(v->var); it != a_->end()) return SqlResult(fmt::format("({})", it->second));
    }
    return SqlResult(quote_sql_ident(v->var));
  }
  if (const auto* f = e.as<E::RowField>()) return SqlResult(quote_sql_ident(staged::row_field_column(f->alias, f->field)));
  if (e.is<E::Graph>())
    return SqlResult(
        make_err(stage5_unsupported_shape("post-aggregate outer projection still contains a graph expression")));
  if (e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>() || e.is<E::RuntimeNan>())
    return SqlResult(make_err(stage5_unsupported_shape("post-aggregate outer projection still contains a runtime ref")));
  if (e.is<E::PatternCount>())
    return SqlResult(make_err(stage5_unsupported_shape("post-aggregate pattern counts are not supported yet")));
  if (e.is<E::PatternComprehension>())
    return SqlResult(make_err(stage5_unsupported_shape("post-aggregate pattern comprehensions are not supported yet")));
  return std::nullopt;
}

SqlResult Emitter::graph(const G& g) {
  return std::visit(
      [&](const auto& x) -> SqlResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, G::NodeId> || std::is_same_v<T, G::EdgeId>) {
          return binds_id_column_ref(x.var);
        } else if constexpr (std::is_same_v<T, G::StartNodeId>) {
          return fmt::format("(SELECT e.from_node FROM edge e WHERE e.id = ({}))", binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, G::EndNodeId>) {
          return fmt::format("(SELECT e.to_node FROM edge e WHERE e.id = ({}))", binds_id_column_ref(x.var));
        } else if constexpr (std::is_same_v<T, G::StartNodeProp> || std::is_same_v<T, G::EndNodeProp>) {
          constexpr bool start = std::is_same_v<T, G::StartNodeProp>;
          return fmt::format(
              "(SELECT {0} FROM edge e LEFT JOIN node_property np ON np.node_id = {3} AND np.key_id = {1} WHERE "
              "e.id = ({2}) LIMIT 1)",
              "np.value", resolved_key_id_sql(s_.keys(), x.key), binds_id_column_ref(x.var),
              start ? "e.from_node" : "e.to_node");
        } else if constexpr (std::is_same_v<T, G::EdgeType>) {
          return j_.edge_type(x.var);
        } else if constexpr (std::is_same_v<T, G::Prop>) {
          if (x.var == "__unwind") {
            auto c = binds_value_column_ref(s_, x.key);
            if (!c) return make_err(stage5_unsupported_shape("graph __unwind.<field>: requires exactly one UNWIND/BIND alias"));
            return std::move(*c);
          }
          if (s_.value_vars.count(x.var)) {
            const std::string value_col = fmt::format("{}__value", x.var);
            if (is_value_field_name(x.key)) return binds_column_ref(value_col);
            const std::string col = staged::row_field_column(x.var, x.key);
            // A field the block did not materialise is read from the value.
            if (!s_.has_column(col) && s_.has_column(value_col))
              return sql_dynamic_property_access(binds_column_ref(value_col), quote_sql_string(x.key));
            return binds_column_ref(col);
          }
          if (x.kind == ir::GraphVarKind::Edge) return j_.edge_property(s_.keys(), x.var, x.key);
          return j_.node_property(s_.keys(), x.var, x.key);
        } else if constexpr (std::is_same_v<T, G::Labels>) {
          if (s_.value_vars.count(x.var)) return make_err(stage5_unsupported_shape("labels() over UNWIND value not supported yet"));
          if (s_.is_node_var(x.var)) return sql_node_labels_json(binds_id_column_ref(x.var));
          if (s_.is_rel_var(x.var)) return make_err(stage5_unsupported_shape("labels() expects a node variable"));
          return make_err(stage5_unsupported_shape("labels(): unknown variable"));
        } else if constexpr (std::is_same_v<T, G::HasLabel>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("label predicate over UNWIND value not supported yet"));
          if (s_.is_node_var(x.var)) return node_label_test_sql(s_.labels(), binds_id_column_ref(x.var), x.label);
          if (s_.is_rel_var(x.var)) return make_err(stage5_unsupported_shape("label predicate expects a node variable"));
          return make_err(stage5_unsupported_shape("label predicate: unknown variable"));
        } else if constexpr (std::is_same_v<T, G::Keys>) {
          if (s_.value_vars.count(x.var)) return make_err(stage5_unsupported_shape("keys() over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          return x.kind == ir::GraphVarKind::Edge ? sql_edge_keys(id) : sql_node_keys(id);
        } else if constexpr (std::is_same_v<T, G::Properties>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("properties() over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          return x.kind == ir::GraphVarKind::Edge ? edge_properties_sql(id) : node_properties_sql(id);
        } else if constexpr (std::is_same_v<T, G::KeyValueStrings>) {
          if (s_.value_vars.count(x.var))
            return make_err(stage5_unsupported_shape("[k IN keys(x) | k + '->' + x[k]] over UNWIND value not supported yet"));
          const std::string id = binds_id_column_ref(x.var);
          return x.kind == ir::GraphVarKind::Edge ? edge_key_value_strings_sql(id) : node_key_value_strings_sql(id);
        } else {
          constexpr PathPart part = std::is_same_v<T, G::PathNodes>  ? PathPart::Nodes
                                    : std::is_same_v<T, G::PathRels> ? PathPart::Relationships
                                                                     : PathPart::Length;
          auto it = s_.path_vars.find(x.var);
          // length() of a value that holds a path (an UNWIND element, a
          // carried value) counts its relationships.
          if (it == s_.path_vars.end() && part == PathPart::Length && !s_.is_node_var(x.var) && !s_.is_rel_var(x.var))
            return expr(lower::length_of_path_value(E{E::Var{x.var}}));
          if (it == s_.path_vars.end()) {
            const char* fn = part == PathPart::Nodes ? "nodes()" : part == PathPart::Relationships ? "relationships()" : "length()";
            return make_err(stage5_unsupported_shape(fmt::format("{}: unknown path variable", fn)));
          }
          return path_part_joined_sql(s_, j_, it->second, part);
        }
      },
      g.v);
}

SqlResult Emitter::json(const E& e) {
  const auto* var = e.as<E::Var>();
  if (var && comprehension_var(var->var, "__value")) {
    // a comprehension variable: lowered below like any value
  } else if (post_) {
    if (auto ent = post_aggregate_entity(e)) return entity_json_expr_sql(ent->first, ent->second);
  } else if (auto ent = entity_id_expr_sql(s_, e)) {
    return entity_json(e, ent->first, ent->second);
  }
  if (auto id = endpoint_id(e))
    return with_value_once(DALQ_TRY(std::move(*id)),
                           [](std::string_view v) { return entity_json_expr_sql(EntityKind5::Node, v); });
  if (const auto* c = e.as<E::Const>()) {
    if (c->value.index() <= 4) return const_json_scalar(c->value);
    return const_list_json(c->value);
  }
  if (const auto* p = e.as<E::PropertyConst>()) return sql_element_json(DALQ_TRY(property_const_sql(p->value)));
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return entity_json(e, EntityKind5::Node, binds_id_column_ref(r->var));
  if (const auto* r = e.as<E::RuntimeEdgeRef>())
    return entity_json(e, EntityKind5::Relationship, binds_id_column_ref(r->var));
  if (const auto* r = e.as<E::RuntimePathRef>()) {
    auto id = path_var_id(s_, r->var);
    if (!id) return make_err(stage5_unsupported_shape("path variable not available in JSON expression"));
    return sql_element_json(path_part_joined_sql(s_, j_, *id, PathPart::Value));
  }
  if (const auto* l = e.as<E::List>()) {
    std::vector<std::string> items;
    for (const auto& x : l->items) {
      auto j = DALQ_TRY(json(x));
      items.push_back(std::move(j));
    }
    return sql_json_array_call(items);
  }
  if (const auto* m = e.as<E::Map>()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : m->entries) {
      auto j = DALQ_TRY(json(v));
      items.emplace_back(quote_sql_string(k), std::move(j));
    }
    return sql_json_object_call(items);
  }
  if (const auto* sub = e.as<E::Substring>()) {
    auto a = DALQ_TRY(expr(*sub->value));
    auto b = DALQ_TRY(expr(*sub->start));
    if (sub->length) {
      auto c = DALQ_TRY(expr(**sub->length));
      return sql_substring(a, b, c);
    }
    return sql_substring(a, b);
  }
  auto x = DALQ_TRY(expr(e));
  // A reference held in a carried column renders as the value it points at.
  if (may_hold_reference(e)) x = rendered_value(e, x);
  return sql_element_json(x);
}

std::optional<std::string> Emitter::comprehension_var(std::string_view name, std::string_view field) const {
  for (auto it = lc_.rbegin(); it != lc_.rend(); ++it) {
    if (it->var != name) continue;
    std::string v = it->json ? json_each_value_sql(it->alias) : it->alias + ".value";
    if (is_value_field_name(field)) return v;
    return sql_dynamic_property_access(v, quote_sql_string(field));
  }
  return std::nullopt;
}

namespace {
// Keeps a comprehension variable in scope for the lowering of its parts.
template <class Entry>
struct ScopeEntry {
  std::vector<Entry>& scope;
  ScopeEntry(std::vector<Entry>& s, std::string var, std::string alias, bool json = true) : scope(s) {
    scope.push_back(Entry{std::move(var), std::move(alias), json});
  }
  ~ScopeEntry() { scope.pop_back(); }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;
};

// value reads the list through the name it is given.
template <class Make>
std::string json_array_guard(std::string_view j, Make&& value) {
  return with_value_once(j, [&](std::string_view v) {
    return fmt::format(
        "(CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({0}) = 0 THEN NULL WHEN json_type({0}) <> 'array' THEN NULL "
        "ELSE {1} END)",
        v, value(v));
  });
}
}  // namespace

SqlResult Emitter::comprehension_where(const E::ListComprehension& c) {
  if (!c.condition) return std::string();
  auto cond = DALQ_TRY(expr(**c.condition));
  return fmt::format("WHERE ({}) = 1", sql_bool_blob_to_truth(cond));
}

// An element read as it is gives the value its JSON would give back: no
// reference to render, no entity, no nested list or map literal.
bool Emitter::plain_element(const E& e) {
  if (const auto* k = e.as<E::Const>()) return k->value.index() <= 4;
  if (e.is<E::List>() || e.is<E::Map>() || e.is<E::PropertyConst>() || e.is<E::RuntimeNodeRef>() ||
      e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>())
    return false;
  if (const auto* v = e.as<E::Var>()) {
    if (comprehension_var(v->var, "__value")) return false;
    if (path_var_id(s_, v->var) || s_.is_node_var(v->var) || s_.is_rel_var(v->var)) return false;
  }
  if (post_ ? post_aggregate_entity(e).has_value() : entity_id_expr_sql(s_, e).has_value()) return false;
  if (const auto* f = e.as<E::Call>(); f && (f->fn == ir::ScalarFn::StartNode || f->fn == ir::ScalarFn::EndNode))
    return false;
  return !may_hold_reference(e);
}

std::optional<SqlResult> Emitter::literal_list_comprehension(const E::ListComprehension& c) {
  const auto* list = c.source->as<E::List>();
  constexpr size_t kMaxInlined = 32;
  if (list == nullptr || list->items.empty() || list->items.size() > kMaxInlined) return std::nullopt;
  for (const E& x : list->items)
    if (!plain_element(x)) return std::nullopt;
  // The elements are lowered in the enclosing scope, before the variable.
  std::string rows;
  for (size_t i = 0; i < list->items.size(); ++i) {
    auto x = expr(list->items[i]);
    if (!x) return SqlResult(make_err(std::move(x).error()));
    rows += i ? fmt::format(" UNION ALL SELECT {}, {}", i, *x) : fmt::format("SELECT 0 AS key, {} AS value", *x);
  }
  const std::string a = fmt::format("__lc{}", lc_.size());
  ScopeEntry entry(lc_, c.iterator_alias, a, false);
  std::string elem = a + ".value";
  if (c.transform) {
    auto t = expr(**c.transform);
    if (!t) return SqlResult(make_err(std::move(t).error()));
    elem = std::move(t).value();
  }
  std::string where;
  if (c.condition) {
    auto cond = expr(**c.condition);
    if (!cond) return SqlResult(make_err(std::move(cond).error()));
    where = fmt::format(" WHERE ({}) = X'01'", *cond);
  }
  return SqlResult(fmt::format("(SELECT dalq_cypher_list_collect({0}, {1}.key) FROM ({2}) AS {1}{3})", elem, a, rows,
                               where));
}

SqlResult Emitter::comprehension(const E::ListComprehension& c) {
  // SQLite computes a subquery that reads nothing of the row once for the
  // whole statement: one that calls rand() is tied to the row, so that each
  // row draws its own numbers.
  const bool per_row = !post_ && ((c.transform && calls_rand(**c.transform)) ||
                                  (c.condition && calls_rand(**c.condition)));
  if (!per_row)
    if (auto inlined = literal_list_comprehension(c)) return std::move(*inlined);
  auto src = DALQ_TRY(expr(*c.source));
  // (The row number is never null; "+ 0" keeps SQLite from folding the test.)
  if (per_row) src = fmt::format("(CASE WHEN b.\"__rn\" + 0 IS NULL THEN NULL ELSE {} END)", src);
  const std::string a = fmt::format("__lc{}", lc_.size());
  ScopeEntry entry(lc_, c.iterator_alias, a);
  std::string elem = json_each_value_sql(a);
  if (c.transform) {
    auto t = DALQ_TRY(expr(**c.transform));
    elem = std::move(t);
  }
  // The shared builder reads the source once: nested comprehensions and
  // quantifiers then grow the SQL linearly.
  if (!c.condition) return sql_list_comprehension(src, a, elem, std::nullopt);
  auto cond = DALQ_TRY(expr(**c.condition));
  return sql_list_comprehension(src, a, elem, cond);
}

SqlResult Emitter::on_scoped(const E& body, const std::vector<std::pair<std::string, std::string>>& names) {
  const std::size_t depth = lc_.size();
  for (const auto& [name, alias] : names) lc_.push_back(LcVar{name, alias, true});
  auto out = expr(body);
  lc_.resize(depth);
  return out;
}

std::optional<SqlResult> Emitter::comprehension_count(const E::ListComprehension& c) {
  if (c.transform) {
    const E& t = **c.transform;
    const auto* v = t.as<E::Var>();
    const auto* f = t.as<E::RowField>();
    const bool identity = (v && v->var == c.iterator_alias) ||
                          (f && f->alias == c.iterator_alias &&
                           (f->field.empty() || f->field == "__self" || f->field == "__value"));
    if (!identity) return std::nullopt;
  }
  auto src = expr(*c.source);
  if (!src) return SqlResult(make_err(std::move(src).error()));
  const std::string j = sql_expr_to_json_text(*src);
  const std::string a = fmt::format("__lcc{}", lc_.size());
  ScopeEntry entry(lc_, c.iterator_alias, a);
  auto where = comprehension_where(c);
  if (!where) return SqlResult(make_err(std::move(where).error()));
  return SqlResult(json_array_guard(j, [&](std::string_view v) {
    const std::string walked = c.condition ? sql_list_walk_json(v) : std::string(v);
    return fmt::format("(SELECT COUNT(*) FROM json_each({}) AS {} {})", walked, a, *where);
  }));
}

std::optional<std::pair<EntityKind5, std::string>> Emitter::post_aggregate_entity(const E& e) const {
  using Out = std::pair<EntityKind5, std::string>;
  auto of_name = [&](const std::string& name) -> std::optional<Out> {
    if (s_.is_node_var(name)) return Out{EntityKind5::Node, quote_sql_ident(name)};
    if (s_.is_rel_var(name)) return Out{EntityKind5::Relationship, quote_sql_ident(name)};
    return std::nullopt;
  };
  if (const auto* v = e.as<E::Var>()) return of_name(v->var);
  if (const auto* g = e.as<E::Graph>()) {
    if (const auto* n = std::get_if<G::NodeId>(&g->g.v)) return of_name(n->var);
    if (const auto* r = std::get_if<G::EdgeId>(&g->g.v)) return of_name(r->var);
    return std::nullopt;
  }
  if (const auto* f = e.as<E::IfNull>()) {
    auto a = post_aggregate_entity(*f->lhs);
    auto b = post_aggregate_entity(*f->rhs);
    if (a && b && a->first == b->first) return Out{a->first, fmt::format("COALESCE({}, {})", a->second, b->second)};
  }
  return std::nullopt;
}

}  // namespace

SqlResult emit_post_aggregate_projection(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                                         const Stage5AliasContext* aliases) {
  return Emitter(scope, joins, aliases, true).expr(e);
}

SqlResult emit_stage5_scalar_expr(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                                  const Stage5AliasContext* aliases) {
  Emitter em(scope, joins, aliases);
  return em.top(e, [&] { return em.expr(e); });
}

SqlResult stage5_graph_accessor_sql(const Stage5Scope& scope, JoinRegistry& joins, const G& g) {
  return Emitter(scope, joins, nullptr).graph(g);
}

SqlResult expr_json_sql(const Stage5Scope& scope, JoinRegistry& joins, const E& e,
                        const Stage5AliasContext* aliases) {
  Emitter em(scope, joins, aliases);
  return em.top(e, [&] { return em.json(e); });
}

std::optional<std::pair<EntityKind5, std::string>> entity_id_expr_sql(const Stage5Scope& s, const E& e) {
  using Out = std::pair<EntityKind5, std::string>;
  if (const auto* v = e.as<E::Var>()) {
    if (s.value_vars.count(v->var)) return std::nullopt;
    if (s.is_node_var(v->var)) return Out{EntityKind5::Node, binds_id_column_ref(v->var)};
    if (s.is_rel_var(v->var)) return Out{EntityKind5::Relationship, binds_id_column_ref(v->var)};
    return std::nullopt;
  }
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return Out{EntityKind5::Node, binds_id_column_ref(r->var)};
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return Out{EntityKind5::Relationship, binds_id_column_ref(r->var)};
  if (const auto* f = e.as<E::IfNull>()) {
    auto is_null_const = [](const E& x) {
      const auto* c = x.as<E::Const>();
      return c && c->value.index() == 0;
    };
    auto a = entity_id_expr_sql(s, *f->lhs);
    auto b = entity_id_expr_sql(s, *f->rhs);
    if (a && b && a->first == b->first)
      return Out{a->first, fmt::format("COALESCE({}, {})", a->second, b->second)};
    if (a && !b && is_null_const(*f->rhs)) return a;
    if (b && !a && is_null_const(*f->lhs)) return b;
  }
  return std::nullopt;
}

namespace {
// path_value gives the value of a path (by id) at the reference's row.
template <class PathValue>
std::string runtime_ref_value_body(const Stage5Scope& s, std::string_view x, PathValue&& path_value_of) {
  const std::string p = fmt::format("CAST(substr(({0}), 2) AS TEXT)", fmt::format("({})", x));
  const std::string id = fmt::format(
      "CAST((CASE WHEN instr(({0}), ':') > 0 THEN substr(({0}), 1, instr(({0}), ':') - 1) ELSE ({0}) END) AS "
      "INTEGER)",
      p);
  std::set<uint32_t> path_ids;
  for (const auto& [name, pid] : s.path_vars) path_ids.insert(pid);
  std::string path_value = "NULL";
  if (!path_ids.empty()) {
    std::string arms;
    for (uint32_t pid : path_ids) {
      if (!arms.empty()) arms += " ";
      arms += fmt::format("WHEN {} THEN {}", pid, path_value_of(pid, p));
    }
    path_value = fmt::format("(CASE ({0}) {1} ELSE NULL END)", id, arms);
  }
  return fmt::format(
      "(CASE\n            WHEN {0} THEN {1}\n            WHEN {2} THEN {3}\n            WHEN {4} THEN {5}\n       "
      "     ELSE {6}\n           END)",
      blob_tag_test_sql(x, 0x80), node_value_sql(id), blob_tag_test_sql(x, 0x81), relationship_value_sql(id),
      blob_tag_test_sql(x, 0x82), path_value, fmt::format("({})", x));
}
}  // namespace

// The reference test reads the value many times: it is evaluated once.
std::string runtime_ref_value_sql(const Stage5Scope& s, std::string_view x, std::string_view row) {
  return with_value_once(x, [&](std::string_view v) {
    return runtime_ref_value_body(s, v, [&](uint32_t pid, const std::string& payload) {
      const std::string path_row = fmt::format(
          "CAST((CASE WHEN instr(({0}), ':') > 0 THEN substr(({0}), instr(({0}), ':') + 1) ELSE ({1}) END) AS "
          "INTEGER)",
          payload, row);
      return named_path_json_sql(path_table_name(pid), path_row);
    });
  });
}

// At the binds row itself a path reference reads the path as the variable
// does: from the path's rows joined once to the row, which keeps the
// rendering shallow enough for SQLite's parser.
std::string runtime_ref_value_sql(const Stage5Scope& s, std::string_view x, JoinRegistry& joins) {
  return with_value_once(x, [&](std::string_view v) {
    return runtime_ref_value_body(
        s, v, [&](uint32_t pid, const std::string&) { return path_part_joined_sql(s, joins, pid, PathPart::Value); });
  });
}

std::string const_runtime_literal_sql(const PrimV& v) { return runtime_literal(v); }

namespace {
// free: names whose values hold no reference (symbolic trees only).
template <class V>
bool may_hold_ref(const ir::IRExprT<V>& e, const std::set<std::string, std::less<>>* free = nullptr) {
  using E = ir::IRExprT<V>;
  if constexpr (std::is_same_v<V, ir::SymVar>) {
    if (const auto* v = e.template as<typename E::Var>(); v && free && free->count(v->var)) return false;
  }
  // An element of a list is what the list's JSON holds, and a subscript of
  // anything else is a property or member: never a reference.
  if (e.template is<typename E::ListAccess>()) return false;
  if (e.template is<typename E::Var>() || e.template is<typename E::RowField>() ||
      e.template is<typename E::RuntimeNodeRef>() || e.template is<typename E::RuntimeEdgeRef>() ||
      e.template is<typename E::RuntimePathRef>() ||
      e.template is<typename E::DynamicPropertyAccess>() || e.template is<typename E::DynamicPropertyAccessExpr>() ||
      e.template is<typename E::Head>() || e.template is<typename E::Last>())
    return true;
  if (const auto* f = e.template as<typename E::IfNull>()) return may_hold_ref(*f->lhs, free) || may_hold_ref(*f->rhs, free);
  if (const auto* c = e.template as<typename E::Case>()) {
    for (const auto& arm : c->arms)
      if (may_hold_ref(arm.second, free)) return true;
    return may_hold_ref(*c->else_, free);
  }
  // An operator's result is a number, text, list, temporal or boolean, never
  // a reference itself, whatever its operands hold: rendering it as one only
  // deepens the SQL (SQLite's parser has a fixed stack).
  return false;
}
}  // namespace

bool may_hold_runtime_ref(const ir::ResExpr& e) { return may_hold_ref(e); }

bool may_hold_runtime_ref(const E& e) { return may_hold_ref(e); }

bool may_hold_runtime_ref(const E& e, const std::set<std::string, std::less<>>& reference_free) {
  return may_hold_ref(e, &reference_free);
}

bool is_runtime_ref_variable(const Stage5Scope& s, const E& e) {
  const auto* v = e.as<E::Var>();
  if (!v) return false;
  // An UNWIND row of a list of entities or paths holds references.
  for (const auto& a : s.row_aliases)
    if (a == v->var) return !s.reference_free.count(v->var);
  if (s.has_column(v->var) || s.is_node_var(v->var) || s.is_rel_var(v->var)) return false;
  return may_hold_runtime_ref(e);
}

uint8_t scalar_sql_type(const Stage5Scope& s, const E& e) {
  if (const auto* v = e.as<E::Var>()) {
    if (const Stage5Column* c = s.column(v->var)) return c->sql_type;
    return 3;
  }
  if (const auto* c = e.as<E::Const>()) {
    if (c->value.index() == 2) return 0;
    if (c->value.index() == 3) return 1;
    return 3;
  }
  if (e.is<E::ToInteger>()) return 0;
  if (e.is<E::Round>() || e.is<E::ToFloat>() || e.is<E::VectorSimilarityCosine>()) return 1;
  const E* operand = nullptr;
  if (const auto* x = e.as<E::Ceil>()) operand = &*x->arg;
  if (const auto* x = e.as<E::Abs>()) operand = &*x->arg;
  if (const auto* x = e.as<E::Sqrt>()) operand = &*x->arg;
  if (operand) {
    const uint8_t t = scalar_sql_type(s, *operand);
    return t == 2 || t == 3 ? 3 : 1;
  }
  return 3;
}

std::optional<std::string> binds_value_column_ref(const Stage5Scope& s, std::string_view field) {
  if (s.row_aliases.size() != 1) return std::nullopt;
  const std::string& a = s.row_aliases.front();
  if (is_value_field_name(field)) return var_column_sql(s, a);
  return binds_column_ref(staged::row_field_column(a, field));
}

}  // namespace dalq
