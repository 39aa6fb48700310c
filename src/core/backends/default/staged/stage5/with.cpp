#include "core/backends/default/staged/stage5/with.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage5/aggregates.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/backends/default/staged/stage5/return.h"
#include "core/backends/default/staged/stage5/where.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using R = ir::ReturnItem;
using E = ir::SymExpr;

const char* direction_word(lower::SortDirection d) { return d == lower::SortDirection::Desc ? "DESC" : "ASC"; }

bool is_whole_value_field(std::string_view f) { return f.empty() || f == "__self" || f == "__value" || f == "value"; }

Result<std::string, EngineError> node_name(const Stage5Scope& s, ir::Slot v) {
  if (v >= s.node_vars.size()) return make_err(EngineError::internal("node var out of bounds"));
  return s.node_vars[v];
}

Result<std::string, EngineError> edge_name(const Stage5Scope& s, ir::Slot v) {
  if (v >= s.rel_vars.size()) return make_err(EngineError::internal("edge var out of bounds"));
  return s.rel_vars[v];
}

// The flag of a column copied from an id column of the current binds table:
// a NULL id (an entity that a part of the pattern did not bind) keeps it 1.
std::uint8_t id_flag(const Stage5Scope& s, const std::string& var) {
  const Stage5Column* c = s.column(var + "__id");
  return c == nullptr || c->may_be_null ? 1 : 0;
}

// A row alias (UNWIND or BIND) whose value lives in "{alias}__value", when
// the expression reads it whole. An UNWIND whose fields the block reads has
// that column beside its own: the next block knows it as a plain value, so
// it is carried as one.
std::optional<std::string> whole_row_alias(const Stage5Scope& s, const E& e) {
  std::string name;
  if (const auto* v = e.as<E::Var>()) {
    name = v->var;
  } else if (const auto* f = e.as<E::RowField>()) {
    if (!is_whole_value_field(f->field)) return std::nullopt;
    name = f->alias;
  } else {
    return std::nullopt;
  }
  if (name.empty() || !s.has_column(name + "__value")) return std::nullopt;
  if (s.has_column(name) && !s.value_vars.count(name)) return std::nullopt;
  return name;
}

// The block's node or relationship that an item projects whole.
std::optional<std::string> renamed_entity(const Stage5Scope& s, const R& item) {
  if (const auto* n = std::get_if<R::Node>(&item.v); n && n->var < s.node_vars.size()) return s.node_vars[n->var];
  if (const auto* r = std::get_if<R::Edge>(&item.v); r && r->var < s.rel_vars.size()) return s.rel_vars[r->var];
  if (const auto* sc = std::get_if<R::Scalar>(&item.v))
    if (const auto* v = sc->expr.as<E::Var>(); v && (s.is_node_var(v->var) || s.is_rel_var(v->var)))
      return v->var;
  return std::nullopt;
}

bool expr_reads_path(const Stage5Scope& s, const E& e) {
  if (e.is<E::RuntimePathRef>()) return true;
  if (const auto* v = e.as<E::Var>(); v && s.path_vars.count(v->var)) return true;
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || expr_reads_path(s, c); });
  return found;
}

// Numeric aliases that the filter's top-level AND chain compares with a
// numeric operand: a row that passes holds a number there, so ORDER BY can
// sort by the column itself.
void non_null_numeric_aliases(const E& e, const NumericNameSet& numeric, std::set<std::string>& out) {
  const auto* b = e.as<E::Binary>();
  if (b == nullptr) return;
  using Op = ir::IRBinOp;
  if (b->op == Op::And) {
    non_null_numeric_aliases(*b->lhs, numeric, out);
    non_null_numeric_aliases(*b->rhs, numeric, out);
    return;
  }
  if (b->op != Op::Eq && b->op != Op::Ne && b->op != Op::Lt && b->op != Op::Lte && b->op != Op::Gt &&
      b->op != Op::Gte)
    return;
  auto side = [&](const E& a, const E& other) {
    const auto* v = a.as<E::Var>();
    if (v && numeric.count(v->var) && is_numeric_where_operand(other, &numeric)) out.insert(v->var);
  };
  side(*b->lhs, *b->rhs);
  side(*b->rhs, *b->lhs);
}

// A pattern is correlated with the projected names: over the binds row they
// are the block's variables.
void rename_correlations(ir::IRExistsPatternT<ir::SymVar>& p, const std::map<std::string, std::string>& renamed) {
  for (auto& el : p.elements)
    std::visit(
        [&](auto& x) {
          if (!x.correlation) return;
          if (auto it = renamed.find(x.correlation->var); it != renamed.end()) x.correlation->var = it->second;
        },
        el.v);
  for (auto& c : p.outer_refs)
    if (auto it = renamed.find(c.var); it != renamed.end()) c.var = it->second;
}

// The WITH's filter is written over the projected names: a field of a node
// the WITH does not project reads as a row field, and a node the WITH
// renames keeps its new name. Over the binds row both are the block's
// node: its property, through its id column.
void filter_over_binds_row(E& e, const Stage5Scope& s, const std::map<std::string, std::string>& renamed,
                           std::vector<std::string>& iterators) {
  using G = ir::Graph<ir::SymVar>;
  auto is_iterator = [&](const std::string& name) {
    return std::find(iterators.begin(), iterators.end(), name) != iterators.end();
  };
  if (auto* f = e.as<E::RowField>()) {
    if (is_iterator(f->alias) || is_whole_value_field(f->field) || s.value_vars.count(f->alias)) return;
    std::string var = f->alias;
    if (auto it = renamed.find(var); it != renamed.end()) var = it->second;
    if (!s.has_column(var + "__id")) return;
    if (s.is_node_var(var)) e = E::Graph{G{G::Prop{ir::GraphVarKind::Node, var, f->field}}};
    else if (s.is_rel_var(var)) e = E::Graph{G{G::Prop{ir::GraphVarKind::Edge, var, f->field}}};
    return;
  }
  // A node or relationship the WITH renames is the block's, under its own name.
  if (auto* n = e.as<E::RuntimeNodeRef>()) {
    if (auto it = renamed.find(n->var); it != renamed.end() && !is_iterator(n->var)) n->var = it->second;
    return;
  }
  if (auto* r = e.as<E::RuntimeEdgeRef>()) {
    if (auto it = renamed.find(r->var); it != renamed.end() && !is_iterator(r->var)) r->var = it->second;
    return;
  }
  if (auto* pc = e.as<E::PatternCount>()) {
    rename_correlations(*pc->pattern, renamed);
    return;
  }
  if (auto* pc = e.as<E::PatternComprehension>()) {
    rename_correlations(*pc->pattern, renamed);
    // The pattern's own elements hide outer names in the projection.
    const std::size_t depth = iterators.size();
    for (const auto& el : pc->pattern->elements)
      std::visit([&](const auto& x) { if (x.alias && !x.correlation) iterators.push_back(*x.alias); }, el.v);
    filter_over_binds_row(*pc->projection, s, renamed, iterators);
    iterators.resize(depth);
    return;
  }
  if (auto* g = e.as<E::Graph>()) {
    std::visit(
        [&](auto& x) {
          if (is_iterator(x.var)) return;
          if (auto it = renamed.find(x.var); it != renamed.end()) x.var = it->second;
        },
        g->g.v);
    return;
  }
  const auto* lc = e.as<E::ListComprehension>();
  if (lc) iterators.push_back(lc->iterator_alias);
  // The children belong to e, a copy this walk owns.
  ir::for_each_expr_child(e, [&](const E& c) { filter_over_binds_row(const_cast<E&>(c), s, renamed, iterators); });
  if (lc) iterators.pop_back();
}

// The same over a filter tree (a WHERE holding a pattern predicate): its
// operands and the outer variables of its patterns.
void filter_over_binds_row(ir::SymFilter& f, const Stage5Scope& s, const std::map<std::string, std::string>& renamed) {
  using F = ir::SymFilter;
  using O = ir::SymOperand;
  auto rename = [&](std::string& var) {
    if (auto it = renamed.find(var); it != renamed.end()) var = it->second;
  };
  auto operand = [&](O& o) {
    if (auto* p = std::get_if<O::Prop>(&o.v)) rename(p->var);
    else if (auto* l = std::get_if<O::Label>(&o.v)) rename(l->var);
    else if (auto* x = std::get_if<O::Expr>(&o.v)) {
      std::vector<std::string> iterators;
      filter_over_binds_row(*x->expr, s, renamed, iterators);
    }
  };
  if (auto* p = f.as<F::Pred>()) {
    operand(p->pred.lhs);
    if (p->pred.rhs) operand(*p->pred.rhs);
  } else if (auto* ep = f.as<F::ExistsPattern>()) {
    rename_correlations(*ep->pattern, renamed);
  } else if (auto* n = f.as<F::Not>()) {
    filter_over_binds_row(*n->item, s, renamed);
  } else if (auto* a = f.as<F::And>()) {
    for (auto& i : a->items) filter_over_binds_row(i, s, renamed);
  } else if (auto* o = f.as<F::Or>()) {
    for (auto& i : o->items) filter_over_binds_row(i, s, renamed);
  }
}

}  // namespace

Result<std::string, EngineError> with_binds_where_sql(const Stage5Scope& s, JoinRegistry& joins,
                                                      const WhereValueMap& values, const NumericNameSet& numeric,
                                                      const lower::ProjectionFilter* filter) {
  std::vector<std::string> parts;
  auto deferred = stage5_deferred_filters(s, joins);
  if (!deferred) return make_err(std::move(deferred).error());
  if (auto d = normalize_where_text(*deferred)) parts.push_back(fmt::format("({})", *d));
  if (filter != nullptr) {
    auto f = projection_filter_sql(s, joins, values, *filter, &numeric);
    if (!f) return make_err(std::move(f).error());
    if (*f) parts.push_back(fmt::format("({})", **f));
  }
  if (parts.empty()) return std::string();
  return fmt::format("WHERE {}\n", fmt::to_string(fmt::join(parts, " AND ")));
}

BlockSeed WithHandoff::seed() const {
  BlockSeed s;
  s.seed_table = next_binds_table;
  s.seed_columns.push_back("__rn");
  for (const auto& c : columns) s.seed_columns.push_back(c);
  s.seed_column_types = column_types;
  s.seed_column_nulls = column_flags;
  s.carried_paths = carried_paths;
  for (const auto& [alias, source] : row_aliases) s.seed_row_aliases[alias] = {};
  return s;
}

lower::BlockVarKind stage5_var_kind(const Stage5Scope& s) {
  return [&s](const std::string& n) -> std::optional<ir::GraphVarKind> {
    if (s.value_vars.count(n)) return std::nullopt;
    if (s.is_node_var(n)) return ir::GraphVarKind::Node;
    if (s.is_rel_var(n)) return ir::GraphVarKind::Edge;
    return std::nullopt;
  };
}

std::string entity_column_id_sql(std::string_view value) {
  return fmt::format("dalq_cypher_graph_entity_id({})", value);
}

Result<std::optional<WithOutputColumn>, EngineError> with_item_column(const Stage5Scope& s, JoinRegistry& joins,
                                                                      const lower::LoweredProjection& proj,
                                                                      const R& item,
                                                                      std::map<std::string, std::string>& row_aliases,
                                                                      std::vector<std::uint32_t>& paths) {
  using Out = std::optional<WithOutputColumn>;
  const std::string& alias = ir::return_item_alias(item);
  auto column = [&](std::string value, std::string target, std::uint8_t flag, SqlType type) -> Out {
    return WithOutputColumn{alias, std::move(value), std::move(target), flag, type};
  };
  return std::visit(
      [&](const auto& x) -> Result<Out, EngineError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::Node> || std::is_same_v<T, R::NodeId>) {
          auto n = node_name(s, x.var);
          if (!n) return make_err(std::move(n).error());
          const std::string target = std::is_same_v<T, R::Node> ? alias + "__id" : alias;
          return column(binds_id_column_ref(*n), target, id_flag(s, *n), SqlType::Integer);
        } else if constexpr (std::is_same_v<T, R::Edge> || std::is_same_v<T, R::EdgeId>) {
          auto n = edge_name(s, x.var);
          if (!n) return make_err(std::move(n).error());
          const std::string target = std::is_same_v<T, R::Edge> ? alias + "__id" : alias;
          return column(binds_id_column_ref(*n), target, id_flag(s, *n), SqlType::Integer);
        } else if constexpr (std::is_same_v<T, R::NodeProperty>) {
          auto n = node_name(s, x.var);
          if (!n) return make_err(std::move(n).error());
          if (*n == "__unwind") {
            auto c = binds_value_column_ref(s, x.key);
            if (!c) return make_err(stage5_unsupported_shape("WITH __unwind.<field>: requires exactly one UNWIND/BIND alias"));
            return column(std::move(*c), alias, 1, SqlType::Blob);
          }
          auto v = joins.node_property(s.keys(), *n, x.key);
          if (!v) return make_err(std::move(v).error());
          return column(std::move(v).value(), alias, 1, SqlType::Blob);
        } else if constexpr (std::is_same_v<T, R::EdgeProperty>) {
          auto n = edge_name(s, x.var);
          if (!n) return make_err(std::move(n).error());
          auto v = joins.edge_property(s.keys(), *n, x.key);
          if (!v) return make_err(std::move(v).error());
          return column(std::move(v).value(), alias, 1, SqlType::Blob);
        } else if constexpr (std::is_same_v<T, R::EdgeType>) {
          auto n = edge_name(s, x.var);
          if (!n) return make_err(std::move(n).error());
          // NULL for a relationship that a part of the pattern did not bind.
          return column(joins.edge_type(*n), alias, id_flag(s, *n), SqlType::Text);
        } else if constexpr (std::is_same_v<T, R::Path>) {
          // A variable-length path lives in columns of the current table
          // only; it cannot follow the rows yet.
          if (s.varlen_path(x.var)) return make_err(not_supported_yet("carrying a variable-length path through WITH"));
          bool seen = false;
          for (auto p : paths) seen = seen || p == x.var;
          if (!seen) paths.push_back(x.var);
          return Out{};
        } else if constexpr (std::is_same_v<T, R::PathNodes>) {
          return column(path_part_sql(s, x.var, PathPart::Nodes), alias, 0, SqlType::Blob);
        } else if constexpr (std::is_same_v<T, R::PathRels>) {
          return column(path_part_sql(s, x.var, PathPart::Relationships), alias, 0, SqlType::Blob);
        } else if constexpr (std::is_same_v<T, R::PathLength>) {
          return column(path_part_sql(s, x.var, PathPart::Length), alias, 0, SqlType::Integer);
        } else if constexpr (std::is_same_v<T, R::Scalar>) {
          // 1. A row alias carried whole.
          if (auto source = whole_row_alias(s, x.expr)) {
            row_aliases[alias] = *source;
            return column(binds_column_ref(*source + "__value"), alias + "__value", 1, SqlType::Blob);
          }
          // 2. A computed node or relationship: the next block binds it by
          // its id (the lowering placed it among its variables).
          if (auto kind = lower::computed_entity_kind(proj, item, stage5_var_kind(s))) {
            std::string ref;
            if (auto ent = entity_id_expr_sql(s, x.expr)) {
              ref = tagged_blob_sql(*kind == ir::GraphVarKind::Node ? 0x80 : 0x81,
                                    fmt::format("CAST(({}) AS TEXT)", ent->second));
            } else {
              auto v = emit_stage5_scalar_expr(s, joins, x.expr);
              if (!v) return make_err(std::move(v).error());
              ref = std::move(v).value();
            }
            WithOutputColumn c{alias, std::move(ref), alias + "__id", 1, SqlType::Integer};
            c.entity = true;
            return Out{std::move(c)};
          }
          // 3. A node or relationship of the block: carried by its id.
          if (auto ent = entity_id_expr_sql(s, x.expr)) return column(ent->second, alias + "__id", 1, SqlType::Integer);
          if (const auto* v = x.expr.template as<E::Var>();
              v && (s.is_node_var(v->var) || s.is_rel_var(v->var)) && s.has_column(v->var + "__id"))
            return column(binds_id_column_ref(v->var), alias + "__id", id_flag(s, v->var), SqlType::Integer);
          // 4. Any other value.
          auto v = emit_stage5_scalar_expr(s, joins, x.expr);
          if (!v) return make_err(std::move(v).error());
          return column(std::move(v).value(), alias, may_hold_runtime_ref(x.expr) ? 1 : 0,
                        static_cast<SqlType>(scalar_sql_type(s, x.expr)));
        } else {
          return make_err(stage5_unsupported_shape("WITH aggregates not implemented yet"));
        }
      },
      item.v);
}

std::string with_path_rekey_sql(std::uint32_t path_var, std::string_view next_table) {
  const std::string prev = quote_sql_ident(fmt::format("__path_{}__prev", path_var));
  const std::string table = path_table_name(path_var);
  const std::string rn = quote_sql_ident("__rn");
  return fmt::format(
      "\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0} AS\nSELECT \"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\"\n"
      "FROM {1};\nDELETE FROM {1};\nINSERT INTO {1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\nSELECT\n  "
      "b.{2} AS {2},\n  p.{3} AS {3},\n  p.{4} AS {4},\n  p.{5} AS {5},\n  p.{6} AS {6}\nFROM {7} b\nJOIN {0} p\n  ON "
      "p.{8} = b.{9}\n;\nDROP TABLE {0};\n",
      prev, table, rn, quote_sql_ident("idx"), quote_sql_ident("node_id"), quote_sql_ident("rel_id"),
      quote_sql_ident("dir"), quote_sql_ident(next_table), rn, quote_sql_ident("__src_rn"));
}

Result<WithHandoff, EngineError> emit_with_projection(const Stage5Scope& s, const lower::LoweredProjection& proj) {
  WithHandoff out;
  out.next_binds_table = next_binds_table_name(s.binds_table);
  JoinRegistry joins(s.deleted_types_table);

  // 1. Items.
  std::vector<WithOutputColumn> outputs;
  std::vector<std::string> distinct_keys;  // one per output
  std::vector<std::pair<std::string, std::string>> hidden;  // alias, value
  bool src_rn = false;
  std::map<std::string, std::string> renamed;  // alias -> node or relationship of the block
  for (const auto& item : proj.items) {
    const std::string& alias = ir::return_item_alias(item);
    if (std::holds_alternative<R::Agg>(item.v))
      return make_err(stage5_unsupported_shape("WITH aggregates not implemented yet"));
    if (const auto* sc = std::get_if<R::Scalar>(&item.v); sc && expr_reads_path(s, sc->expr)) src_rn = true;
    if (is_internal_sort_alias(alias)) {
      // Computed for ORDER BY, not stored.
      std::map<std::string, std::string> ignored_aliases;
      std::vector<std::uint32_t> ignored_paths;
      std::string value;
      if (const auto* p = std::get_if<R::Path>(&item.v)) {
        value = path_part_sql(s, p->var, PathPart::Value);
      } else {
        auto c = with_item_column(s, joins, proj, item, ignored_aliases, ignored_paths);
        if (!c) return make_err(std::move(c).error());
        value = (*c)->value;
      }
      hidden.emplace_back(alias, std::move(value));
      continue;
    }
    auto c = with_item_column(s, joins, proj, item, out.row_aliases, out.carried_paths);
    if (!c) return make_err(std::move(c).error());
    if (*c) {
      const std::string column = quote_sql_ident((*c)->alias);
      distinct_keys.push_back((*c)->entity ? column : sql_distinct_key(item, column));
      outputs.push_back(std::move(**c));
    }
    if (auto source = renamed_entity(s, item); source && *source != alias) renamed[alias] = *source;
  }
  if (!out.carried_paths.empty()) src_rn = true;
  if (outputs.empty() && out.row_aliases.empty()) outputs.push_back(WithOutputColumn{"_", "1", "_", 0, SqlType::Integer});

  // 2. Target columns (outputs first, row-alias columns among them in item
  // order; each name once).
  std::set<std::string> targets;
  for (const auto& o : outputs) {
    if (!targets.insert(o.target).second) continue;
    out.columns.push_back(o.target);
    out.column_types[o.target] = o.type;
    out.column_flags[o.target] = o.flag;
  }
  if (src_rn) {
    out.columns.push_back("__src_rn");
    out.column_types["__src_rn"] = SqlType::Integer;
    out.column_flags["__src_rn"] = 0;
  }
  // The row each carried path is keyed by, kept beside it when the next block
  // renumbers its rows.
  const bool path_rn = !out.carried_paths.empty();
  if (path_rn) {
    out.columns.push_back("__path_rn");
    out.column_types["__path_rn"] = SqlType::Integer;
    out.column_flags["__path_rn"] = 0;
  }

  // 3. The DDL.
  std::vector<BindsColumn> ddl_columns;
  for (const auto& c : out.columns) ddl_columns.push_back(BindsColumn{c, out.column_flags[c], out.column_types[c]});
  out.steps.push_back(op::Exec{binds_table_ddl(out.next_binds_table, ddl_columns)});

  // 4. The proj list.
  const std::string rn0 = quote_sql_ident("__rn0");
  std::vector<std::string> proj_list{"b.__rn AS __rn0"};
  for (const auto& o : outputs) proj_list.push_back(fmt::format("{} AS {}", o.value, quote_sql_ident(o.alias)));
  for (const auto& [alias, value] : hidden) proj_list.push_back(fmt::format("{} AS {}", value, quote_sql_ident(alias)));
  if (src_rn) proj_list.push_back(fmt::format("b.__rn AS {}", quote_sql_ident("__src_rn")));

  // 5. The WHERE: the WITH's filter reads the projected aliases, each
  // standing for its value over the binds row. It holds for the rows the
  // projection yields: without SKIP or LIMIT it drops binds rows before they
  // are projected (sorting and DISTINCT keep what it keeps); with them it is
  // computed per row into a flag that is tested once the window is taken.
  WhereValueMap values;
  NumericNameSet numeric;
  for (const auto& o : outputs) {
    // A bound row is carried by its rowid; the filter reads the row itself.
    const auto row = out.row_aliases.find(o.alias);
    const auto bound = row == out.row_aliases.end() ? s.bound_row_sources.end() : s.bound_row_sources.find(row->second);
    values.insert_or_assign(o.alias, bound == s.bound_row_sources.end() ? o.value
                                                                        : bound_row_value_sql(bound->second, o.value));
    if (o.type != SqlType::Text && o.type != SqlType::Blob && !o.entity) numeric.insert(o.alias);
  }
  for (const auto& [alias, value] : hidden) values.insert_or_assign(alias, value);
  lower::ProjectionFilter filter = proj.filter;
  if (auto* f = std::get_if<E>(&filter)) {
    std::vector<std::string> iterators;
    filter_over_binds_row(*f, s, renamed, iterators);
  } else if (auto* sf = std::get_if<ir::SymFilter>(&filter)) {
    filter_over_binds_row(*sf, s, renamed);
  }
  // Items that hold no reference are compared as they are: expanding them
  // as possible references nests the SQL past SQLite's parser depth.
  Stage5Scope ws = s;
  for (const auto& item : proj.items) {
    const auto* sc = std::get_if<R::Scalar>(&item.v);
    if (std::holds_alternative<R::NodeProperty>(item.v) || std::holds_alternative<R::EdgeProperty>(item.v) ||
        std::holds_alternative<R::EdgeType>(item.v) || std::holds_alternative<R::PathLength>(item.v) ||
        (sc && !may_hold_runtime_ref(sc->expr) && !out.row_aliases.count(ir::return_item_alias(item))))
      ws.reference_free.insert(ir::return_item_alias(item));
  }
  const bool filter_after_window = (proj.skip || proj.limit) && !std::holds_alternative<std::monostate>(filter);
  auto where = with_binds_where_sql(ws, joins, values, numeric, filter_after_window ? nullptr : &filter);
  if (!where) return make_err(std::move(where).error());
  const std::string proj_where = std::move(where).value();
  const std::string keep = quote_sql_ident("__keep");
  bool keep_flag = false;
  if (filter_after_window) {
    auto cond = projection_filter_sql(ws, joins, values, filter, &numeric);
    if (!cond) return make_err(std::move(cond).error());
    if (*cond) {
      proj_list.push_back(fmt::format("CASE WHEN ({}) THEN 1 ELSE 0 END AS {}", **cond, keep));
      keep_flag = true;
    }
  }
  // A number the WHERE guarantees sorts as it is, when the WHERE comes first.
  std::set<std::string> non_null;
  if (const auto* f = std::get_if<E>(&proj.filter); f && !filter_after_window)
    non_null_numeric_aliases(*f, numeric, non_null);
  std::string source = "proj";

  // 6. DISTINCT.
  std::vector<std::string> carried{rn0};
  for (const auto& o : outputs) carried.push_back(quote_sql_ident(o.alias));
  for (const auto& [alias, value] : hidden) carried.push_back(quote_sql_ident(alias));
  if (src_rn) carried.push_back(quote_sql_ident("__src_rn"));
  if (keep_flag) carried.push_back(keep);
  std::string dedup_cte;
  if (proj.distinct) {
    std::vector<std::string> partition = distinct_keys;
    if (partition.empty()) partition.push_back(rn0);
    dedup_cte = fmt::format(
        ",\ndedup AS (\n  SELECT\n    {0}\n  FROM (\n    SELECT\n      {1}.*,\n      ROW_NUMBER() OVER (PARTITION BY "
        "{2} ORDER BY __rn0 ASC) AS \"__distinct_rn\"\n    FROM {1}\n  ) AS p\n  WHERE p.\"__distinct_rn\" = 1\n)",
        fmt::to_string(fmt::join(carried, ",\n    ")), source, fmt::to_string(fmt::join(partition, ", ")));
    source = "dedup";
  }

  // 7. ORDER BY.
  std::vector<std::string> sort_columns, terms;
  for (size_t i = 0; i < proj.order_by.size(); ++i) {
    const std::string key = quote_sql_ident(fmt::format("__ord_key_{}", i));
    const std::string& name = proj.order_by[i].name;
    const std::string value = numeric.count(name) && non_null.count(name) ? quote_sql_ident(name)
                                                                          : sql_sort_key(quote_sql_ident(name));
    sort_columns.push_back(fmt::format("{} AS {}", value, key));
    terms.push_back(fmt::format("{} {}", key, direction_word(proj.order_by[i].direction)));
  }
  terms.push_back("__rn0 ASC");
  const std::string order_text = "ORDER BY " + fmt::to_string(fmt::join(terms, ", "));
  std::string ordered_cte;
  if (!sort_columns.empty()) {
    ordered_cte = fmt::format(",\nordered AS (\n  SELECT\n    {0}.*,\n    {1}\n  FROM {0}\n)", source,
                              fmt::to_string(fmt::join(sort_columns, ",\n    ")));
    source = "ordered";
  }

  auto lim = paged_rows_sql(s, proj, source, order_text);
  if (!lim) return make_err(std::move(lim).error());

  // 9. The INSERT.
  const bool simple = !proj.distinct && proj.order_by.empty() && !proj.skip && !proj.limit && !src_rn;
  const std::string qualifier = simple ? source : "numbered";
  // The row number a stored reference to a path is resolved against.
  const std::string ref_row =
      src_rn ? fmt::format("{}.{}", qualifier, quote_sql_ident("__src_rn")) : fmt::format("{}.{}", qualifier, rn0);
  std::vector<std::string> column_list{quote_sql_ident("__rn")};
  std::vector<std::string> final_list{simple ? fmt::format("{}.{}", qualifier, rn0)
                                             : fmt::format("numbered.{}", quote_sql_ident("__rn"))};
  std::set<std::string> fed;
  for (const auto& o : outputs) {
    if (!fed.insert(o.target).second) continue;
    column_list.push_back(quote_sql_ident(o.target));
    std::string v = fmt::format("{}.{}", qualifier, quote_sql_ident(o.alias));
    // References to nodes, relationships and paths are stored as full values:
    // the tables they point into may change before the next block reads them.
    if (o.entity) v = entity_column_id_sql(v);
    else if (!o.target.ends_with("__id") && o.flag != 0) v = runtime_ref_value_sql(s, v, ref_row);
    final_list.push_back(std::move(v));
  }
  if (src_rn) {
    column_list.push_back(quote_sql_ident("__src_rn"));
    final_list.push_back(fmt::format("{}.{}", qualifier, quote_sql_ident("__src_rn")));
  }
  if (path_rn) {
    column_list.push_back(quote_sql_ident("__path_rn"));
    final_list.push_back(final_list.front());
  }
  const std::string proj_cte = fmt::format("proj AS (\n  SELECT\n    {0}\n  FROM {1} b\n  {2}{3}\n)",
                                           fmt::to_string(fmt::join(proj_list, ",\n    ")), quote_sql_ident(s.binds_table), joins.sql(),
                                           proj_where);
  // The rows of the window that the WITH's WHERE keeps.
  const std::string kept_cte =
      keep_flag ? fmt::format(",\nkept AS (\n  SELECT *\n  FROM paged\n  WHERE {} = 1\n)", keep) : std::string();
  std::string insert;
  if (simple) {
    insert = fmt::format("\nINSERT INTO {0}({1})\nWITH\n{2}\nSELECT\n  {3}\nFROM {4}\n;\n",
                         quote_sql_ident(out.next_binds_table), fmt::to_string(fmt::join(column_list, ", ")), proj_cte,
                         fmt::to_string(fmt::join(final_list, ", ")), source);
  } else {
    insert = fmt::format(
        "\nINSERT INTO {0}({1})\nWITH\n{2}{3}{4},\npaged AS (\n  SELECT {7}\n){10},\nnumbered AS "
        "(\n  SELECT\n    ROW_NUMBER() OVER ({6}) AS __rn,\n    {8}\n  FROM {11}\n)\nSELECT\n  {9}\nFROM "
        "numbered\n;\n",
        quote_sql_ident(out.next_binds_table), fmt::to_string(fmt::join(column_list, ", ")), proj_cte, dedup_cte, ordered_cte, source,
        order_text, *lim, fmt::to_string(fmt::join(carried, ", ")), fmt::to_string(fmt::join(final_list, ", ")), kept_cte,
        keep_flag ? "kept" : "paged");
  }
  out.steps.push_back(op::Exec{std::move(insert)});

  // 10. Carried named paths follow their rows; a next block that makes rows
  // of its own keys them again through "__path_rn".
  for (auto p : out.carried_paths) out.steps.push_back(op::Exec{with_path_rekey_sql(p, out.next_binds_table)});
  return out;
}

Result<Stage5Output, EngineError> stage5_emit_with(const Stage5Scope& scope, const lower::LoweredProjection& proj) {
  bool aggregates = proj.aggregating;
  for (const auto& item : proj.items) aggregates = aggregates || std::holds_alternative<R::Agg>(item.v);
  auto h = aggregates ? emit_with_aggregates(scope, proj) : emit_with_projection(scope, proj);
  if (!h) return make_err(std::move(h).error());
  Stage5Output out;
  out.kind = Stage5Output::Kind::Handoff;
  out.next_seed = h->seed();
  out.steps = std::move(h->steps);
  return out;
}

}  // namespace dalq::staged
