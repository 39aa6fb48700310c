#include "core/backends/default/runtime/compile/staged_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/bulk/writes.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/block_plan_adapter.h"
#include "core/backends/default/staged/plan_names.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core/backends/default/staged/stage5/entry.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/backends/default/staged/user_names.h"
#include "core/database.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/blocks.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/sqlite_handle.h"
#include "ql/parser/stack_guard.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr std::string_view kBindsPrefix = "__binds_";

bool is_begin_or_commit(const Op& o) {
  return o.kind() == OpKind::BeginDeferred || o.kind() == OpKind::BeginImmediate || o.kind() == OpKind::Commit;
}

// Appends a stage's steps. The statement's one transaction frames them all, so
// a begin or commit step of a stage would cut it in two: such steps are left out.
void append_steps(Program& out, Program&& steps) {
  for (Op& o : steps)
    if (!is_begin_or_commit(o)) out.push_back(std::move(o));
}

// Whether a result SELECT names the table ("__binds_1" but not "__binds_12").
bool sql_mentions(const Op& o, std::string_view name) {
  const auto* y = o.get<op::YieldSelect>();
  if (y == nullptr) return false;
  const std::string& sql = y->select_sql;
  for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end >= sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) return true;
  }
  return false;
}

// ---- names of the writes ----

// A lowered SET item: the keys it writes and the labels it adds. A property
// set to null only removes, so its key is not created when it is new.
void collect_lowered_set_item_names(const lower::SetItem& item, ReferencedNames& out) {
  using S = lower::SetItem;
  const auto is_null = [](const ir::ResExpr& e) {
    const auto* c = e.as<ir::ResExpr::Const>();
    return c != nullptr && ir::prim_is_null(c->value);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, S::SetProperty> || std::is_same_v<T, S::SetRelProperty> ||
                      std::is_same_v<T, S::SetPropertyRowSource>) {
          if (!is_null(x.value)) out.keys.insert(x.key);
        } else if constexpr (std::is_same_v<T, S::MergeMapLiteral> || std::is_same_v<T, S::ReplaceMapLiteral> ||
                             std::is_same_v<T, S::MergeRelMapLiteral> || std::is_same_v<T, S::ReplaceRelMapLiteral>) {
          for (const auto& [k, v] : x.entries)
            if (!is_null(v)) out.keys.insert(k);
        } else if constexpr (std::is_same_v<T, S::SetLabels>) {
          out.labels.insert(x.labels.begin(), x.labels.end());
        } else if constexpr (std::is_same_v<T, S::ValueTarget>) {
          if (x.op == S::ValueTarget::Op::SetLabels) out.labels.insert(x.labels.begin(), x.labels.end());
          for (const auto& [k, v] : x.entries)
            if (!is_null(v)) out.keys.insert(k);
        }
      },
      item.v);
}

// A MERGE hop: what it may create (labels, type, match keys) and what its
// ON CREATE / ON MATCH items write.
void collect_merge_hop_names(const lower::MergeHop& hop, ReferencedNames& out) {
  for (const lower::MergeNodeSpec* n : {&hop.left, &hop.right}) {
    out.labels.insert(n->labels.begin(), n->labels.end());
    for (const auto& [k, v] : n->props) out.keys.insert(k);
    for (const auto& i : n->on_create) collect_lowered_set_item_names(i, out);
  }
  if (hop.rel) {
    out.rel_types.insert(hop.rel->type);
    for (const auto& [k, v] : hop.rel->props) out.keys.insert(k);
  }
  for (const auto& i : hop.on_create) collect_lowered_set_item_names(i, out);
  for (const auto& i : hop.on_match) collect_lowered_set_item_names(i, out);
}

// ---- full existential subqueries ----

bool has_exists(const ir::ResFilter& f) {
  using F = ir::ResFilter;
  if (f.is<F::ExistsSubquery>()) return true;
  if (const auto* a = f.as<F::And>())
    return std::any_of(a->items.begin(), a->items.end(), [](const F& i) { return has_exists(i); });
  if (const auto* o = f.as<F::Or>())
    return std::any_of(o->items.begin(), o->items.end(), [](const F& i) { return has_exists(i); });
  if (const auto* n = f.as<F::Not>()) return has_exists(*n->item);
  return false;
}

Status<EngineError> exists_position_error(const ir::ResFilter& f) {
  using F = ir::ResFilter;
  // Under OR anywhere below this point, or in any other position.
  if (const auto* o = f.as<F::Or>()) {
    for (const F& i : o->items)
      if (has_exists(i))
        return make_err(EngineError::invalid_query("full existential subqueries under OR are not supported yet"));
  }
  if (const auto* a = f.as<F::And>())
    for (const F& i : a->items) DALQ_TRY(exists_position_error(i));
  if (const auto* n = f.as<F::Not>()) DALQ_TRY(exists_position_error(*n->item));
  return make_err(EngineError::invalid_query(
      "full existential subqueries are only supported as top-level WHERE conjuncts or direct NOT EXISTS conjuncts"));
}

// One conjunct: a subquery, a negated subquery, or a member without any.
Status<EngineError> split_conjunct(const ir::ResFilter& f, ExistsSplit& out, std::vector<ir::ResFilter>& rest) {
  using F = ir::ResFilter;
  if (const auto* s = f.as<F::ExistsSubquery>()) {
    out.subqueries.push_back({s->subquery, false});
    return Unit{};
  }
  if (const auto* n = f.as<F::Not>()) {
    if (const auto* s = n->item->as<F::ExistsSubquery>()) {
      out.subqueries.push_back({s->subquery, true});
      return Unit{};
    }
  }
  if (!has_exists(f)) {
    rest.push_back(f);
    return Unit{};
  }
  return exists_position_error(f);
}

// ---- top-k hand-off ----

// Whether an expression reads only literals, parameters and the given names.
// Forms outside this small set answer no, which only keeps the block as it is.
bool expr_uses_only_names(const AnalyzedExpr& e, const std::set<std::string>& names) {
  const auto sub = [&](const AnalyzedExpr& x) { return expr_uses_only_names(x, names); };
  if (std::holds_alternative<ValueE>(e.v) || std::holds_alternative<ParameterE>(e.v)) return true;
  if (const auto* v = std::get_if<VarE>(&e.v)) return names.count(v->name) != 0;
  if (const auto* l = std::get_if<ListE>(&e.v)) return std::all_of(l->items.begin(), l->items.end(), sub);
  if (const auto* m = std::get_if<MapE>(&e.v))
    return std::all_of(m->entries.begin(), m->entries.end(), [&](const PropertyEntry& pe) { return sub(*pe.value); });
  if (const auto* a = std::get_if<ArithmeticE>(&e.v)) return sub(*a->op.left) && (!a->op.right || sub(**a->op.right));
  if (const auto* s = std::get_if<StringOpE>(&e.v)) return sub(*s->op.left) && sub(*s->op.right);
  if (const auto* f = std::get_if<FunctionE>(&e.v)) return std::all_of(f->args.begin(), f->args.end(), sub);
  if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) return sub(*pa->base);
    if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g->op.op)) return sub(*la->list) && sub(*la->index);
  }
  return false;
}

bool expr_contains_aggregate(const AnalyzedExpr& e) { return lower::ast_expr_contains_aggregate(e); }

// ---- row limit of the base fill ----

std::optional<int64_t> non_negative_constant(const std::optional<ir::SymExpr>& e) {
  if (!e) return std::nullopt;
  const auto* c = e->as<ir::SymExpr::Const>();
  if (c == nullptr) return std::nullopt;
  const auto* i = std::get_if<IntV>(&c->value);
  if (i == nullptr || i->value < 0) return std::nullopt;
  return i->value;
}

std::optional<int64_t> int_constant(const ir::ResExpr& e) {
  const auto* c = e.as<ir::ResExpr::Const>();
  if (c == nullptr) return std::nullopt;
  const auto* i = std::get_if<IntV>(&c->value);
  if (i == nullptr) return std::nullopt;
  return i->value;
}

// A range with constant bounds keeps only its first n values. In any
// lexicographic order of several drivers the first n rows use none of a
// driver's values past its n-th, so the cut changes no kept row; it keeps the
// base fill from generating (and numbering) rows the limit throws away.
void cut_constant_range(ir::ResExpr& e, int64_t n) {
  auto* r = e.as<ir::ResExpr::Range>();
  if (r == nullptr) return;
  const auto start = int_constant(*r->start);
  const auto end = int_constant(*r->end);
  const auto step = int_constant(*r->step);
  if (!start || !end || !step || *step == 0) return;
  const __int128 last = static_cast<__int128>(*start) + static_cast<__int128>(n - 1) * *step;
  if (last < std::numeric_limits<int64_t>::min() || last > std::numeric_limits<int64_t>::max()) return;
  const bool shorter = *step > 0 ? last < *end : last > *end;
  if (shorter) r->end = ir::Box<ir::ResExpr>(ir::ResExpr{ir::ResExpr::Const{ir::prim_int(static_cast<int64_t>(last))}});
}

// A block that ends without a WITH or RETURN while another block follows (a
// block cut before a procedure call, and the call's own block) hands every
// variable it binds to the next block, as WITH * would.
// `*` names only what the user wrote: `also` names the row number a
// subquery's rows carry besides.
void hand_on_everything(lower::BlockSequence& blocks, std::size_t i, const std::optional<std::string>& also) {
  lower::Block& b = blocks[i];
  if (i + 1 >= blocks.size() || b.with_ || b.return_) return;
  Clause::With all;
  all.exprs.push_back(make_var("*"));
  if (also) all.exprs.push_back(make_var(*also));
  b.with_ = std::move(all);
}

}  // namespace

std::optional<int64_t> base_fill_row_limit(const staged::BlockPlan& plan) {
  if (!plan.projection) return std::nullopt;
  const lower::LoweredProjection& p = *plan.projection;
  if (p.is_with || p.distinct || p.aggregating || !p.order_by.empty() ||
      !std::holds_alternative<std::monostate>(p.filter))
    return std::nullopt;
  const auto limit = non_negative_constant(p.limit);
  if (!limit) return std::nullopt;
  int64_t skip = 0;
  if (p.skip) {
    const auto s = non_negative_constant(p.skip);
    if (!s) return std::nullopt;
    skip = *s;
  }
  // Every row of the base fill must become exactly one result row, in order.
  if (!plan.writes.empty() || plan.where_ || plan.mutating_where || !plan.optionals.empty() ||
      !plan.index_calls.empty() || !plan.named_paths.empty() || !plan.components.empty())
    return std::nullopt;
  if (plan.read_shape && !plan.read_shape->segments.empty()) return std::nullopt;
  if (!staged::unwind_lists_of(plan).late.empty()) return std::nullopt;
  for (const ir::ReturnItem& item : p.items)
    if (std::holds_alternative<ir::ReturnItem::Agg>(item.v)) return std::nullopt;
  if (*limit > std::numeric_limits<int64_t>::max() - skip) return std::nullopt;
  return skip + *limit;
}

void apply_base_fill_row_limit(staged::BlockPlan& plan, int64_t n) {
  if (n <= 0) return;
  for (staged::UnwindItem& u : plan.range_unwinds) cut_constant_range(u.expr, n);
  for (staged::UnwindItem& u : plan.unwind_items) cut_constant_range(u.expr, n);
}

std::vector<ClauseList> split_result_parts(const ClauseList& clauses) {
  std::vector<ClauseList> parts;
  ClauseList current;
  for (const Clause& c : clauses) {
    current.push_back(c);
    if (std::holds_alternative<Clause::Return>(c.v)) {
      parts.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

uint64_t first_binds_number(sqlite3* db) {
  auto stmt = prepare_statement_sql(db,
                                    "SELECT name FROM sqlite_temp_master\n         WHERE type='table' AND name LIKE "
                                    "'__binds_%'");
  if (!stmt.ok()) return 1;
  uint64_t largest = 0;
  bool any = false;
  while (sqlite3_step(stmt.value().get()) == SQLITE_ROW) {
    const std::string name = column_text(stmt.value().get(), 0);
    if (name.compare(0, kBindsPrefix.size(), kBindsPrefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(kBindsPrefix.size());
    if (rest.empty() || rest.size() > 18 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const uint64_t n = std::stoull(std::string(rest));
    largest = any ? std::max(largest, n) : n;
    any = true;
  }
  return any ? largest + 1 : 1;
}

bool filter_has_exists_subquery(const ir::ResFilter& filter) { return has_exists(filter); }

Result<ExistsSplit, EngineError> extract_exists_subqueries(const std::optional<ir::ResFilter>& filter) {
  using F = ir::ResFilter;
  ExistsSplit out;
  if (!filter || !has_exists(*filter)) {
    out.remaining = filter;
    return out;
  }
  std::vector<F> rest;
  if (const auto* a = filter->as<F::And>()) {
    for (const F& item : a->items) DALQ_TRY(split_conjunct(item, out, rest));
  } else {
    DALQ_TRY(split_conjunct(*filter, out, rest));
  }
  if (rest.size() == 1) out.remaining = std::move(rest.front());
  else if (!rest.empty()) out.remaining = F(F::And{std::move(rest)});
  return out;
}

ReferencedNames collect_referenced_names(const staged::BlockPlan& plan) {
  ReferencedNames out;
  for (const lower::WriteOp& w : plan.writes) {
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v)) {
      for (const lower::CreateNode& n : c->nodes) {
        out.labels.insert(n.labels.begin(), n.labels.end());
        for (const auto& [k, v] : n.literal_props) out.keys.insert(k);
        for (const auto& [k, v] : n.expr_props) out.keys.insert(k);
      }
      for (const lower::CreateRelationship& r : c->relationships) {
        out.rel_types.insert(r.type);
        for (const auto& [k, v] : r.literal_props) out.keys.insert(k);
        for (const auto& [k, v] : r.expr_props) out.keys.insert(k);
      }
    } else if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) {
      collect_lowered_set_item_names(s->item, out);
    } else if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v)) {
      collect_merge_hop_names(m->hop, out);
    } else if (const auto* mb = std::get_if<lower::WriteOp::MergeBetween>(&w.v)) {
      collect_merge_hop_names(mb->hop, out);
    }
  }
  return out;
}

Status<EngineError> load_index_meta(Database& db, const staged::BlockPlan& plan, staged::StageContext& ctx) {
  sqlite3* conn = db.conn();
  const ReferencedNames created = collect_referenced_names(plan);
  const auto ensure = [&](const std::set<std::string>& names, auto resolve) -> Status<EngineError> {
    if (names.empty()) return Unit{};
    const std::vector<std::string> list(names.begin(), names.end());
    auto r = resolve(db.catalog, conn, std::span<const std::string>(list));
    if (!r.ok()) return make_err(EngineError::internal(r.error()));
    return Unit{};
  };
  DALQ_TRY(ensure(created.labels, resolve_label_type_ids));
  DALQ_TRY(ensure(created.rel_types, resolve_edge_type_ids));
  DALQ_TRY(ensure(created.keys, resolve_property_key_ids));

  // Every name the dictionaries hold is in the maps, so that a name missing
  // from a map means exactly "not in the database" to every stage, whatever
  // part of the block mentions it.
  const auto load_all = [&](Dictionary d, DictionaryCache& cache,
                            std::map<std::string, std::int64_t, std::less<>>& out) -> Status<EngineError> {
    auto r = refresh_dictionary_cache(conn, d, cache);
    if (!r.ok()) return make_err(EngineError::internal(r.error()));
    for (const auto& [name, id] : cache.ids) out.emplace(name, id);
    return Unit{};
  };
  DALQ_TRY(load_all(Dictionary::Labels, db.catalog.data.labels, ctx.label_ids));
  DALQ_TRY(load_all(Dictionary::EdgeTypes, db.catalog.data.edge_types, ctx.rel_type_ids));
  DALQ_TRY(load_all(Dictionary::PropertyKeys, db.catalog.data.keys, ctx.key_ids));
  if (auto r = refresh_label_group_cache(db.catalog, conn); !r.ok()) return make_err(EngineError::internal(r.error()));

  auto stmt = prepare_statement_sql(
      conn, "\n        SELECT key_id, index_name\n        FROM dalq_index_meta\n        WHERE kind = 'np_txt_full_eq'\n "
            "       ORDER BY key_id");
  if (!stmt.ok())
    return make_err(EngineError::internal(fmt::format("failed to load dalq_index_meta: {}", stmt.error())));
  for (;;) {
    const int rc = sqlite3_step(stmt.value().get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW)
      return make_err(EngineError::internal(fmt::format("failed to load dalq_index_meta: {}", sqlite_errmsg(conn))));
    ctx.text_eq_indexes.emplace(sqlite3_column_int64(stmt.value().get(), 0), column_text(stmt.value().get(), 1));
  }
  return Unit{};
}

bool single_node_seed(const staged::BlockPlan& plan, bool has_incoming_seed) {
  if (has_incoming_seed || !plan.read_shape) return false;
  const staged::ReadShape& shape = *plan.read_shape;
  if (shape.nodes.size() != 1 || !shape.rels.empty() || !shape.segments.empty()) return false;
  if (shape.nodes.front().filter) return false;
  return plan.optionals.empty() && plan.node_filters.empty() && plan.rel_filters.empty() && !plan.where_ &&
         !plan.mutating_where && !plan.property_correlated_joins && plan.unwind_items.empty() &&
         plan.bound_row_sources.empty() && plan.index_calls.empty() && plan.named_paths.empty() &&
         plan.components.empty() && plan.entity_aliases.empty();
}

std::optional<lower::Block> top_k_handoff(const lower::Block& with_block, const lower::Block& next) {
  if (!with_block.with_ || with_block.return_) return std::nullopt;
  const Clause::With& w = *with_block.with_;
  if (w.distinct || !w.order_by.empty() || w.skip || w.limit || w.where_) return std::nullopt;
  if (!next.patterns.empty() || !next.optional_matches.empty() || !next.unwinds.empty() || !next.calls.empty() ||
      !next.writes.empty() || next.with_ || next.where_ || !next.return_)
    return std::nullopt;
  const Clause::Return& r = *next.return_;
  if (r.distinct || r.order_by.empty() || !r.limit || r.skip) return std::nullopt;
  for (const AnalyzedExpr& e : r.exprs)
    if (expr_contains_aggregate(e)) return std::nullopt;
  for (const auto& o : r.order_by)
    if (expr_contains_aggregate(o.expr)) return std::nullopt;

  // The names the WITH carries, and those it passes on unchanged: only the
  // latter are in scope while the WITH's own items are computed.
  std::set<std::string> carried, passed;
  for (const AnalyzedExpr& e : w.exprs) {
    if (const auto* a = std::get_if<AliasE>(&e.v)) {
      carried.insert(a->name);
    } else if (const auto* v = std::get_if<VarE>(&e.v)) {
      carried.insert(v->name);
      passed.insert(v->name);
    } else {
      return std::nullopt;
    }
  }
  if (carried.count("*")) return std::nullopt;

  lower::Block out = with_block;
  Clause::With& nw = *out.with_;
  size_t added = 0;
  for (const auto& o : r.order_by) {
    const auto* v = std::get_if<VarE>(&o.expr.v);
    if (v == nullptr) return std::nullopt;
    if (carried.count(v->name)) {
      nw.order_by.push_back(o);
      continue;
    }
    const AnalyzedExpr* source = nullptr;
    for (const AnalyzedExpr& e : r.exprs)
      if (const auto* a = std::get_if<AliasE>(&e.v); a && a->name == v->name) source = &*a->expr;
    if (source == nullptr) return std::nullopt;
    // A RETURN alias of a carried name orders by that name.
    if (const auto* sv = std::get_if<VarE>(&source->v); sv && carried.count(sv->name)) {
      auto item = o;
      item.expr = VarE{sv->name};
      nw.order_by.push_back(std::move(item));
      continue;
    }
    if (!expr_uses_only_names(*source, passed)) return std::nullopt;
    const std::string name = fmt::format("__ob_dalq_topk_order_{}", added++);
    nw.exprs.push_back(AliasE{ExprBox(*source), name});
    auto item = o;
    item.expr = VarE{name};
    nw.order_by.push_back(std::move(item));
  }
  nw.limit = r.limit;
  return out;
}

namespace {

constexpr std::string_view kOuterRn = "__dalq_exists_outer_rn";
constexpr std::string_view kCallOuterRn = "__dalq_call_outer_rn";

// The variables of a block as the user wrote them: the scope an EXISTS body
// of the block is lowered in.
struct WrittenScope {
  std::vector<std::string> node_names;
  std::vector<std::string> rel_names;
  std::vector<std::string> value_names;
  std::map<std::string, std::string> row_sources;
};

// The statement being compiled: one name counter through every block and
// subquery, the steps so far and the tables to drop at the end; the names
// the user wrote, which its blocks carry in their internal form.
struct StagedCompiler {
  Database& db;
  const staged::UserNames& written;
  uint64_t counter;
  Program body;
  bool writes = false;
  std::vector<std::string> made_tables;  // binds, path and subquery tables, dropped unless a result reads them
  int call_depth = 0;  // CALL { } and FOREACH bodies around the clauses being compiled
  // The outer row number the rows of the body being compiled carry, if they
  // carry one: every WITH keeps it, and pages its rows by it.
  std::optional<std::string> page_key;

  // One block: Stage 3, the block's full EXISTS subqueries, Stage 4 and
  // Stage 5. The caller takes the Stage 5 output.
  Result<staged::Stage5Output, EngineError> block(staged::BlockPlan plan, const std::optional<staged::BlockSeed>& handoff,
                                                  bool last_of_part) {
    if (page_key && plan.projection && plan.projection->is_with) plan.projection->page_per = page_key;
    ExistsSplit exists = DALQ_TRY(extract_exists_subqueries(plan.where_));
    WrittenScope exists_scope;
    if (!exists.subqueries.empty()) {
      // The subqueries filter the filled binds table as semi-joins; Stage 3
      // applies the rest of the WHERE.
      plan.where_ = std::move(exists.remaining);
      if (!plan.where_) plan.mutating_where = false;
      exists_scope = WrittenScope{plan.node_names, plan.rel_names, plan.value_names, plan.row_sources};
    }
    // From here on the stages see the block's names in the pipeline's own
    // form only.
    staged::use_internal_names(plan, written);

    staged::StageContext ctx{db};
    DALQ_TRY(load_index_meta(db, plan, ctx));
    ctx.fulltext_root = db.fulltext_root;
    ctx.vector_root = db.vector_root;
    ctx.embedders = db.embedder_registry;
    ctx.schema_version = db.schema_version;
    ctx.maintain_graph_shape = db.schema_version > 4;
    ctx.single_node_seed = single_node_seed(plan, handoff.has_value());
    ctx.anchored_lookups = read_fast_path_enabled();

    staged::BlockSeed seed = handoff ? *handoff : staged::BlockSeed{};
    seed.binds_table = staged::numbered_name(counter, "__binds");
    seed.rows_read_whole = !exists.subqueries.empty();
    seed.fulltext_root = db.fulltext_root;
    seed.vector_root = db.vector_root;
    seed.embedders = db.embedder_registry;
    ctx.binds_table = seed.binds_table;
    ctx.seed_table = seed.seed_table;
    ctx.seed_columns = seed.seed_columns;
    // The last block of a part that only reads and returns fills no more
    // rows than its SKIP + LIMIT keep.
    if (last_of_part && exists.subqueries.empty())
      if (const auto n = base_fill_row_limit(plan)) {
        seed.seed_row_limit = seed.seed_row_limit ? std::min(*seed.seed_row_limit, *n) : *n;
        apply_base_fill_row_limit(plan, *seed.seed_row_limit);
      }
    ctx.row_limit = seed.seed_row_limit;
    made_tables.push_back(seed.binds_table);

    staged::Stage3Result s3 = DALQ_TRY(staged::stage3_build_binds(ctx, seed, counter, plan));
    counter = s3.next_counter;
    for (const auto& p : s3.path_tables) made_tables.push_back(p.name);
    append_steps(body, std::move(s3.ops));

    DALQ_TRY(exists_subqueries(exists.subqueries, s3, exists_scope));

    if (!plan.writes.empty()) writes = true;
    staged::Stage4Result s4 = DALQ_TRY(staged::stage4_emit_writes(ctx, counter, s3, plan));
    counter = s4.next_counter;
    ctx.deleted_rel_types_table = s4.deleted_rel_types_table;
    append_steps(body, std::move(s4.ops));

    return staged::stage5_emit_return(ctx, s3, plan, plan.projection);
  }

  // The blocks of clauses without CALL { } or FOREACH, from an incoming
  // seed; the rows the last block hands on, if it does.
  Result<std::optional<staged::BlockSeed>, EngineError> run_blocks(const ClauseList& clauses,
                                                                   std::optional<staged::BlockSeed> handoff,
                                                                   lower::BlockScope& scope) {
    lower::BlockSequence blocks = DALQ_TRY(lower::split_statement_blocks(clauses));
    if (blocks.empty())
      return make_err(EngineError::invalid_query("a query part has no driver (MATCH/UNWIND) and no writes/return"));
    for (size_t i = 0; i < blocks.size(); ++i) {
      hand_on_everything(blocks, i, page_key);
      if (i + 1 < blocks.size())
        if (auto changed = top_k_handoff(blocks[i], blocks[i + 1])) blocks[i] = std::move(*changed);
      const lower::HybridSegment segment = DALQ_TRY(lower::lower_hybrid_block(*db.function_catalogue, blocks[i], scope));
      // A RETURN gives its one result step; a WITH hands its rows to the next
      // block (Stage 5 reports the shapes it does not build yet).
      staged::Stage5Output s5 = DALQ_TRY(block(staged::block_plan_from_segment(segment), handoff, i + 1 == blocks.size()));
      handoff.reset();
      if (s5.kind == staged::Stage5Output::Kind::Steps) append_steps(body, std::move(s5.steps));
      if (s5.kind == staged::Stage5Output::Kind::Handoff) take_handoff(s5, handoff);
    }
    return handoff;
  }

  // A query part's clauses, CALL { } and FOREACH among them: the clauses
  // before each run as blocks that hand on every variable, the subquery runs
  // over those rows, and the clauses after it start from its rows.
  Result<std::optional<staged::BlockSeed>, EngineError> run_clauses(const ClauseList& clauses,
                                                                    std::optional<staged::BlockSeed> handoff,
                                                                    lower::BlockScope& scope) {
    ClauseList pending;
    for (const Clause& c : clauses) {
      const auto* call = std::get_if<Clause::CallSubquery>(&c.v);
      const auto* each = std::get_if<Clause::Foreach>(&c.v);
      if (call == nullptr && each == nullptr) {
        pending.push_back(c);
        continue;
      }
      if (!pending.empty()) {
        if (!std::holds_alternative<Clause::With>(pending.back().v)) {
          // WITH * hands on the names the user wrote: the outer row number
          // of a body is named besides.
          Clause::With all;
          all.exprs.push_back(make_var("*"));
          if (page_key) all.exprs.push_back(make_var(*page_key));
          pending.push_back(Clause{std::move(all)});
        }
        handoff = DALQ_TRY(run_blocks(pending, std::move(handoff), scope));
        pending.clear();
        if (!handoff) return make_err(EngineError::internal("the rows before a subquery were not handed on"));
      }
      if (!handoff) handoff = one_row_seed();
      // Bodies nest in bodies: each level runs on a guarded stack.
      if (each != nullptr)
        handoff = DALQ_TRY(with_stack_guard([&] { return subquery(foreach_as_call(*each, scope), *handoff, scope); }));
      else handoff = DALQ_TRY(with_stack_guard([&] { return subquery(*call, *handoff, scope); }));
    }
    if (!pending.empty()) return run_blocks(pending, std::move(handoff), scope);
    return handoff;
  }

  // The one empty row a leading subquery runs for.
  staged::BlockSeed one_row_seed() {
    staged::BlockSeed s;
    s.seed_table = staged::numbered_name(counter, "__call_unit");
    made_tables.push_back(*s.seed_table);
    s.seed_columns = {"__rn"};
    body.push_back(op::Exec{staged::binds_table_ddl(*s.seed_table, {}) +
                            fmt::format("INSERT INTO {}({}) VALUES (1);", quote_sql_ident(*s.seed_table),
                                        quote_sql_ident("__rn"))});
    return s;
  }

  // FOREACH (x IN list | clauses) is CALL { UNWIND list AS x clauses } that
  // sees every variable in scope and returns nothing. It imports those its
  // clauses name: a nest of FOREACH carries to each level only what that
  // level reads, not every variable of the levels around it.
  static Clause::CallSubquery foreach_as_call(const Clause::Foreach& each, const lower::BlockScope& scope) {
    Clause::CallSubquery call;
    Clause::Body b;
    b.clauses.push_back(Clause{Clause::Unwind{each.list, each.var}});
    for (const Clause& c : each.body.clauses) b.clauses.push_back(c);
    const staged::UserNames named = staged::written_names(b.clauses);
    call.branches.push_back(std::move(b));
    const auto add = [&](const std::string& n) {
      if (!n.empty() && n.rfind("__", 0) != 0 && named.count(n)) call.imports.push_back(n);
    };
    for (const auto& n : scope.node_names) add(n);
    for (const auto& n : scope.relationship_names) add(n);
    for (const auto& n : scope.carried_values) add(n);
    return call;
  }

  // A RETURN as the WITH that hands its rows on.
  static Clause::With with_of_return(const Clause::Return& r) {
    Clause::With with;
    with.exprs = r.exprs;
    with.distinct = r.distinct;
    with.order_by = r.order_by;
    with.skip = r.skip;
    with.limit = r.limit;
    return with;
  }

  // The body as it runs over the seed: every WITH carries the outer row
  // number, so that grouping, DISTINCT and ordering stay within each outer
  // row's run; the RETURN becomes such a WITH handing its rows on.
  static ClauseList call_body(const ClauseList& body, const std::string& outer_rn, bool carry_outer_rn = true) {
    if (!carry_outer_rn) {
      ClauseList out = body;
      for (Clause& c : out)
        if (const auto* r = std::get_if<Clause::Return>(&c.v)) c = Clause{with_of_return(*r)};
      return out;
    }
    // WITH * hands on only the names the user wrote.
    const auto names_outer_rn = [&](const AnalyzedExpr& e) {
      if (const auto* v = std::get_if<VarE>(&e.v)) return v->name == outer_rn;
      if (const auto* a = std::get_if<AliasE>(&e.v)) return a->name == outer_rn;
      return false;
    };
    ClauseList out;
    for (const Clause& c : body) {
      if (const auto* w = std::get_if<Clause::With>(&c.v)) {
        Clause::With with = *w;
        if (std::none_of(with.exprs.begin(), with.exprs.end(), names_outer_rn)) with.exprs.push_back(make_var(outer_rn));
        out.push_back(Clause{std::move(with)});
      } else if (const auto* r = std::get_if<Clause::Return>(&c.v)) {
        Clause::With with = with_of_return(*r);
        with.exprs.push_back(make_var(outer_rn));
        out.push_back(Clause{std::move(with)});
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // One branch of a body run over the rows of `outer`: its rows (each
  // carrying `outer_rn`), the scope they end in, and for a body that only
  // aggregates the row it gives for no rows at all.
  struct BranchRun {
    std::optional<staged::BlockSeed> rows;
    lower::BlockScope inner;
    std::optional<staged::BlockSeed> empty_run;
  };
  Result<BranchRun, EngineError> run_branch(const std::vector<std::string>& import_list, const ClauseList& clauses,
                                            bool returns, const staged::BlockSeed& outer,
                                            const lower::BlockScope& scope, const std::string& outer_rn) {
    const std::set<std::string> imports(import_list.begin(), import_list.end());

    // The body's seed: the outer row number twice (its own row number and
    // the number its rows report), then every outer column; the body's scope
    // names only the imported variables.
    staged::BlockSeed seed;
    seed.seed_table = staged::numbered_name(counter, "__call_seed");
    made_tables.push_back(*seed.seed_table);
    seed.seed_columns = {"__rn", outer_rn};
    seed.seed_column_types[outer_rn] = staged::SqlType::Integer;
    seed.seed_column_nulls[outer_rn] = 0;
    std::vector<staged::BindsColumn> ddl{staged::BindsColumn{outer_rn, 0, staged::SqlType::Integer}};
    std::vector<std::string> names{quote_sql_ident("__rn"), quote_sql_ident(outer_rn)};
    std::vector<std::string> items{"o.__rn", "o.__rn"};
    // A column belongs to the variable its name begins with ("{name}",
    // "{name}__id", "{name}__{field}"); the pipeline's own columns begin
    // with "__". The body sees only the columns of what it imports: a name
    // of the outer rows that it does not import is a new variable there.
    std::set<std::string> imported_columns;
    for (const std::string& n : import_list) imported_columns.insert(written.count(n) ? staged::internal_name(n) : n);
    const auto imported = [&](const std::string& col) {
      if (col.rfind("__", 0) == 0) return false;
      return imported_columns.count(col.substr(0, col.find("__"))) != 0;
    };
    for (const std::string& col : outer.seed_columns) {
      if (col == "__rn" || !imported(col)) continue;
      const auto type = outer.seed_column_types.count(col) ? outer.seed_column_types.at(col) : staged::SqlType::Blob;
      const auto flag = outer.seed_column_nulls.count(col) ? outer.seed_column_nulls.at(col) : std::uint8_t{1};
      ddl.push_back(staged::BindsColumn{col, flag, type});
      names.push_back(quote_sql_ident(col));
      items.push_back(fmt::format("o.{}", quote_sql_ident(col)));
      seed.seed_columns.push_back(col);
      seed.seed_column_types[col] = type;
      seed.seed_column_nulls[col] = flag;
    }
    for (const auto& [alias, fields] : outer.seed_row_aliases)
      if (imported(alias)) seed.seed_row_aliases.emplace(alias, fields);
    body.push_back(op::Exec{fmt::format("{}INSERT INTO {}({})\nSELECT {} FROM {} o;\n",
                                        staged::binds_table_ddl(*seed.seed_table, ddl), quote_sql_ident(*seed.seed_table),
                                        fmt::join(names, ", "), fmt::join(items, ", "),
                                        quote_sql_ident(*outer.seed_table))});

    lower::BlockScope inner;
    const auto visible = [&](const std::string& n) { return imports.count(n) ? n : std::string(); };
    for (const auto& n : scope.node_names) inner.node_names.push_back(visible(n));
    for (const auto& r : scope.relationship_names) inner.relationship_names.push_back(visible(r));
    for (const auto& v : scope.carried_values)
      if (imports.count(v)) inner.carried_values.push_back(v);
    inner.carried_values.push_back(outer_rn);
    for (std::size_t i = 0; i < inner.node_names.size(); ++i)
      if (!inner.node_names[i].empty()) inner.node_slots.emplace(inner.node_names[i], static_cast<ir::Slot>(i));
    for (std::size_t i = 0; i < inner.relationship_names.size(); ++i)
      if (!inner.relationship_names[i].empty())
        inner.relationship_slots.emplace(inner.relationship_names[i], static_cast<ir::Slot>(i));
    for (const auto& [alias, source] : scope.row_sources)
      if (imports.count(alias)) inner.row_sources.emplace(alias, source);

    // A RETURN that only aggregates gives one row for every run, also for a
    // run whose rows all fall away before it: such runs take the row the
    // body gives for no rows at all, made once over an empty seed.
    const auto* final_return = clauses.empty() ? nullptr : std::get_if<Clause::Return>(&clauses.back().v);
    const bool one_row_each =
        final_return != nullptr && !final_return->exprs.empty() &&
        std::all_of(final_return->exprs.begin(), final_return->exprs.end(),
                    [](const AnalyzedExpr& e) { return expr_contains_aggregate(e); });
    std::optional<staged::BlockSeed> empty_run;
    if (one_row_each && returns) {
      staged::BlockSeed none = seed;
      none.seed_table = staged::numbered_name(counter, "__call_none");
      made_tables.push_back(*none.seed_table);
      body.push_back(op::Exec{staged::binds_table_ddl(*none.seed_table, ddl)});
      lower::BlockScope none_scope = inner;
      ++call_depth;
      std::optional<std::string> enclosing = std::exchange(page_key, std::nullopt);
      auto ran = run_clauses(call_body(clauses, outer_rn, false), std::move(none), none_scope);
      page_key = std::move(enclosing);
      --call_depth;
      empty_run = DALQ_TRY(std::move(ran));
      if (!empty_run || !empty_run->carried_paths.empty()) {
        empty_run.reset();
      } else {
        // The main run's blocks may take the same table names: the row is
        // kept in a table of its own.
        const std::string kept = staged::numbered_name(counter, "__call_empty");
        made_tables.push_back(kept);
        body.push_back(op::Exec{fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0} AS SELECT * FROM {1};",
                                            quote_sql_ident(kept), quote_sql_ident(*empty_run->seed_table))});
        empty_run->seed_table = kept;
      }
    }
    ++call_depth;
    std::optional<std::string> enclosing = std::exchange(page_key, outer_rn);
    auto ran = run_clauses(call_body(clauses, outer_rn), std::move(seed), inner);
    page_key = std::move(enclosing);
    --call_depth;
    BranchRun out;
    out.rows = DALQ_TRY(std::move(ran));
    out.inner = std::move(inner);
    out.empty_run = std::move(empty_run);
    return out;
  }

  // The branches of a UNION inside CALL { }: each runs as a body of its own
  // over the outer rows (one whose RETURN only aggregates gives its row for
  // no rows to the runs that made none), their rows go into one table, each
  // run's rows in the order of the branches, and UNION then keeps the first
  // of the rows of one run that are equal. `inner` becomes the scope of the
  // rows.
  Result<std::optional<staged::BlockSeed>, EngineError> union_branches(const Clause::CallSubquery& call,
                                                                       const staged::BlockSeed& outer,
                                                                       const lower::BlockScope& scope,
                                                                       const std::string& outer_rn,
                                                                       lower::BlockScope& inner) {
    staged::BlockSeed next;
    std::vector<std::string> columns;  // the rows' columns but their row number
    std::vector<std::string> arms;
    for (std::size_t k = 0; k < call.branches.size(); ++k) {
      const std::vector<std::string>& imports = k < call.branch_imports.size() ? call.branch_imports[k] : call.imports;
      BranchRun run = DALQ_TRY(run_branch(imports, call.branches[k].clauses, true, outer, scope, outer_rn));
      if (!run.rows) return make_err(EngineError::internal("a returning subquery handed on no rows"));
      if (!run.rows->carried_paths.empty())
        return make_err(EngineError::invalid_query("a path variable carried across CALL { } or FOREACH is not supported yet"));
      const staged::BlockSeed& rows = *run.rows;
      std::vector<std::string> cols;
      for (const std::string& col : rows.seed_columns)
        if (col != "__rn") cols.push_back(col);
      if (k == 0) {
        columns = cols;
        next = rows;
        inner = std::move(run.inner);
      } else {
        if (std::set<std::string>(cols.begin(), cols.end()) != std::set<std::string>(columns.begin(), columns.end()))
          return make_err(EngineError::invalid_query(
              "UNION inside CALL { } whose branches return one name as different kinds of value (a node, a "
              "relationship, a value) is not supported yet"));
        for (const std::string& col : columns) {
          const auto type = rows.seed_column_types.count(col) ? rows.seed_column_types.at(col) : staged::SqlType::Blob;
          const auto had = next.seed_column_types.count(col) ? next.seed_column_types.at(col) : staged::SqlType::Blob;
          if (type != had) next.seed_column_types[col] = staged::SqlType::Blob;
          if (!rows.seed_column_nulls.count(col) || rows.seed_column_nulls.at(col) != 0) next.seed_column_nulls[col] = 1;
        }
        for (const auto& [alias, fields] : rows.seed_row_aliases) next.seed_row_aliases.emplace(alias, fields);
      }
      std::vector<std::string> items{fmt::format("{} AS __branch", k), "b.__rn AS __k"};
      for (const std::string& col : columns) items.push_back(fmt::format("b.{0} AS {0}", quote_sql_ident(col)));
      arms.push_back(fmt::format("SELECT {} FROM {} b", fmt::join(items, ", "), quote_sql_ident(*rows.seed_table)));
      if (run.empty_run) {
        // The runs that gave no row take the row for no rows.
        const std::set<std::string> made(run.empty_run->seed_columns.begin(), run.empty_run->seed_columns.end());
        std::vector<std::string> none{fmt::format("{} AS __branch", k), "0 AS __k"};
        for (const std::string& col : columns) {
          const std::string q = quote_sql_ident(col);
          if (col == outer_rn) none.push_back(fmt::format("o.__rn AS {}", q));
          else if (made.count(col)) none.push_back(fmt::format("e.{0} AS {0}", q));
          else none.push_back(fmt::format("NULL AS {}", q));
          if (col != outer_rn && !made.count(col)) next.seed_column_nulls[col] = 1;
        }
        const std::string index = staged::numbered_name(counter, "__call_rows_ix");
        body.push_back(op::Exec{fmt::format("CREATE INDEX {} ON {}({});", quote_sql_ident(index),
                                            quote_sql_ident(*rows.seed_table), quote_sql_ident(outer_rn))});
        arms.push_back(fmt::format("SELECT {} FROM {} o, {} e WHERE NOT EXISTS (SELECT 1 FROM {} x WHERE x.{} = +o.__rn)",
                                   fmt::join(none, ", "), quote_sql_ident(*outer.seed_table),
                                   quote_sql_ident(*run.empty_run->seed_table), quote_sql_ident(*rows.seed_table),
                                   quote_sql_ident(outer_rn)));
      }
    }

    next.seed_table = staged::numbered_name(counter, "__call_union");
    made_tables.push_back(*next.seed_table);
    std::vector<staged::BindsColumn> ddl;
    std::vector<std::string> targets{quote_sql_ident("__rn")};
    std::vector<std::string> values{fmt::format("ROW_NUMBER() OVER (ORDER BY u.{}, u.__branch, u.__k)", quote_sql_ident(outer_rn))};
    for (const std::string& col : columns) {
      const auto type = next.seed_column_types.count(col) ? next.seed_column_types.at(col) : staged::SqlType::Blob;
      const auto flag = next.seed_column_nulls.count(col) ? next.seed_column_nulls.at(col) : std::uint8_t{1};
      ddl.push_back(staged::BindsColumn{col, flag, type});
      targets.push_back(quote_sql_ident(col));
      values.push_back(fmt::format("u.{}", quote_sql_ident(col)));
    }
    body.push_back(op::Exec{fmt::format("{}INSERT INTO {}({})\nSELECT {}\nFROM ({}) u;\n",
                                        staged::binds_table_ddl(*next.seed_table, ddl), quote_sql_ident(*next.seed_table),
                                        fmt::join(targets, ", "), fmt::join(values, ", "), fmt::join(arms, "\n UNION ALL\n "))});
    if (call.union_all) return std::optional<staged::BlockSeed>(std::move(next));

    // UNION: each run's rows once.
    Clause::With distinct;
    distinct.distinct = true;
    for (const std::string& r : call.returns) distinct.exprs.push_back(make_var(r));
    distinct.exprs.push_back(make_var(outer_rn));
    ClauseList clauses;
    clauses.push_back(Clause{std::move(distinct)});
    std::optional<std::string> enclosing = std::exchange(page_key, std::nullopt);
    auto ran = run_blocks(clauses, std::move(next), inner);
    page_key = std::move(enclosing);
    return ran;
  }

  // One CALL { } over the rows of `outer`: the body runs once over all of
  // them, each row numbered, and a returning body's rows are joined to the
  // row they came from (none drops it); a unit body leaves the rows as they
  // came.
  Result<staged::BlockSeed, EngineError> subquery(const Clause::CallSubquery& call, const staged::BlockSeed& outer,
                                                  lower::BlockScope& scope) {
    const auto refuse_paths = [] {
      return make_err(EngineError::invalid_query("a path variable carried across CALL { } or FOREACH is not supported yet"));
    };
    if (!outer.carried_paths.empty()) return refuse_paths();
    // Each level of nesting numbers its outer rows in a column of its own.
    const std::string outer_rn = fmt::format("{}_{}", kCallOuterRn, call_depth);
    std::vector<std::string> outer_columns;
    for (const std::string& col : outer.seed_columns)
      if (col != "__rn") outer_columns.push_back(col);
    std::optional<staged::BlockSeed> rows;
    lower::BlockScope inner;
    std::optional<staged::BlockSeed> empty_run;
    if (call.branches.size() == 1) {
      BranchRun run = DALQ_TRY(run_branch(call.imports, call.branches.front().clauses, !call.returns.empty(), outer,
                                          scope, outer_rn));
      rows = std::move(run.rows);
      inner = std::move(run.inner);
      empty_run = std::move(run.empty_run);
    } else {
      rows = DALQ_TRY(union_branches(call, outer, scope, outer_rn, inner));
    }
    if (call.returns.empty()) return outer;
    if (!rows) return make_err(EngineError::internal("a returning subquery handed on no rows"));
    if (!rows->carried_paths.empty()) return refuse_paths();

    // The outer rows joined to the body's, in the outer rows' order and each
    // run's own order within.
    staged::BlockSeed next;
    next.seed_table = staged::numbered_name(counter, "__call_rows");
    made_tables.push_back(*next.seed_table);
    next.seed_columns = {"__rn"};
    std::vector<staged::BindsColumn> cols;
    std::vector<std::string> targets{quote_sql_ident("__rn")};
    std::vector<std::string> values{fmt::format("ROW_NUMBER() OVER (ORDER BY b.{}, b.__rn)", quote_sql_ident(outer_rn))};
    const auto take = [&](const staged::BlockSeed& from, const std::string& col, const char* alias) {
      const auto type = from.seed_column_types.count(col) ? from.seed_column_types.at(col) : staged::SqlType::Blob;
      const auto flag = from.seed_column_nulls.count(col) ? from.seed_column_nulls.at(col) : std::uint8_t{1};
      cols.push_back(staged::BindsColumn{col, flag, type});
      targets.push_back(quote_sql_ident(col));
      values.push_back(fmt::format("{}.{}", alias, quote_sql_ident(col)));
      next.seed_columns.push_back(col);
      next.seed_column_types[col] = type;
      next.seed_column_nulls[col] = flag;
    };
    std::set<std::string> taken;
    for (const std::string& col : outer_columns)
      if (taken.insert(col).second) take(outer, col, "o");
    for (const std::string& col : rows->seed_columns)
      if (col != "__rn" && col != outer_rn && taken.insert(col).second) take(*rows, col, "b");
    next.seed_row_aliases = outer.seed_row_aliases;
    for (const auto& [alias, fields] : rows->seed_row_aliases) next.seed_row_aliases.emplace(alias, fields);
    std::string source = fmt::format("{} b JOIN {} o ON o.__rn = b.{}", quote_sql_ident(*rows->seed_table),
                                     quote_sql_ident(*outer.seed_table), quote_sql_ident(outer_rn));
    if (empty_run) {
      // The runs that gave no row take the empty run's one row.
      std::vector<std::string> inner_cols{"o.__rn AS __k1", "e.__rn AS __k2"}, joined_cols{"o.__rn AS __k1", "b.__rn AS __k2"};
      const std::set<std::string> made(empty_run->seed_columns.begin(), empty_run->seed_columns.end());
      for (std::size_t i = 1; i < values.size(); ++i) {
        const std::string& col = next.seed_columns[i];
        const std::string q = quote_sql_ident(col);
        const bool from_outer = values[i].rfind("o.", 0) == 0;
        joined_cols.push_back(fmt::format("{} AS {}", values[i], q));
        inner_cols.push_back(from_outer ? fmt::format("o.{0} AS {0}", q) : made.count(col) ? fmt::format("e.{0} AS {0}", q) : fmt::format("NULL AS {}", q));
      }
      const std::string index = staged::numbered_name(counter, "__call_rows_ix");
      body.push_back(op::Exec{fmt::format("CREATE INDEX {} ON {}({});", quote_sql_ident(index),
                                          quote_sql_ident(*rows->seed_table), quote_sql_ident(outer_rn))});
      // The body's rows carry the outer row number in a column without
      // integer affinity: "+" keeps the comparison from converting that
      // column, so the probe is a search of its index, not a scan of it for
      // every outer row.
      source = fmt::format(
          "(SELECT {} FROM {}\n UNION ALL\n SELECT {} FROM {} o, {} e\n WHERE NOT EXISTS (SELECT 1 FROM {} x WHERE x.{} = "
          "+o.__rn)) u",
          fmt::join(joined_cols, ", "), source, fmt::join(inner_cols, ", "), quote_sql_ident(*outer.seed_table),
          quote_sql_ident(*empty_run->seed_table), quote_sql_ident(*rows->seed_table), quote_sql_ident(outer_rn));
      values.front() = "ROW_NUMBER() OVER (ORDER BY u.__k1, u.__k2)";
      for (std::size_t i = 1; i < values.size(); ++i) values[i] = fmt::format("u.{}", quote_sql_ident(next.seed_columns[i]));
    }
    body.push_back(op::Exec{fmt::format("{}INSERT INTO {}({})\nSELECT {}\nFROM {};\n",
                                        staged::binds_table_ddl(*next.seed_table, cols),
                                        quote_sql_ident(*next.seed_table), fmt::join(targets, ", "),
                                        fmt::join(values, ", "), source)});

    // The returned variables join the scope.
    const std::set<std::string> returned(call.returns.begin(), call.returns.end());
    for (std::size_t i = 0; i < inner.node_names.size(); ++i)
      if (returned.count(inner.node_names[i])) {
        scope.node_slots.emplace(inner.node_names[i], static_cast<ir::Slot>(scope.node_names.size()));
        scope.node_names.push_back(inner.node_names[i]);
      }
    for (std::size_t i = 0; i < inner.relationship_names.size(); ++i)
      if (returned.count(inner.relationship_names[i])) {
        scope.relationship_slots.emplace(inner.relationship_names[i],
                                         static_cast<ir::Slot>(scope.relationship_names.size()));
        scope.relationship_names.push_back(inner.relationship_names[i]);
      }
    for (const auto& v : inner.carried_values)
      if (returned.count(v)) scope.carried_values.push_back(v);
    for (const auto& [alias, source] : inner.row_sources)
      if (returned.count(alias)) scope.row_sources.emplace(alias, source);
    return next;
  }

  // A WITH hands its rows to the next block.
  void take_handoff(staged::Stage5Output& s5, std::optional<staged::BlockSeed>& handoff) {
    append_steps(body, std::move(s5.steps));
    handoff = std::move(s5.next_seed);
    if (handoff && handoff->seed_table) made_tables.push_back(*handoff->seed_table);
  }

  // Full EXISTS subqueries of a block as semi-joins over its filled binds
  // table: the rows go to a seed table numbered by the outer row, the body
  // runs block by block over it and records the outer rows it returns, and
  // the binds rows that the EXISTS (or NOT EXISTS) rejects are deleted.
  Status<EngineError> exists_subqueries(const std::vector<ExtractedExists>& subs, const staged::Stage3Result& outer,
                                        const WrittenScope& outer_plan) {
    for (const ExtractedExists& sub : subs) {
      const std::string seed_table = staged::numbered_name(counter, "__exists_seed");
      const std::string rows_table = staged::numbered_name(counter, "__exists_rows");
      made_tables.push_back(seed_table);
      made_tables.push_back(rows_table);

      // The seed: the outer row number twice (as the body's own row number
      // and as the number it reports), then every outer column.
      staged::BlockSeed seed;
      seed.seed_table = seed_table;
      seed.seed_columns = {"__rn", std::string(kOuterRn)};
      seed.seed_column_types[std::string(kOuterRn)] = staged::SqlType::Integer;
      seed.seed_column_nulls[std::string(kOuterRn)] = 0;
      std::vector<std::string> defs{fmt::format("{} INTEGER NOT NULL", quote_sql_ident("__rn")),
                                    fmt::format("{} INTEGER", quote_sql_ident(kOuterRn))};
      std::vector<std::string> names{quote_sql_ident("__rn"), quote_sql_ident(kOuterRn)};
      std::vector<std::string> items{fmt::format("b.{0} AS {0}", quote_sql_ident("__rn")),
                                     fmt::format("b.{} AS {}", quote_sql_ident("__rn"), quote_sql_ident(kOuterRn))};
      for (const auto& c : outer.columns.columns) {
        // Internal columns (anonymous variables and the like) mean nothing
        // to the body, whose own internal names may be the same.
        if (c.name.rfind("__", 0) == 0) continue;
        const std::string qc = quote_sql_ident(c.name);
        defs.push_back(fmt::format("{} {}", qc, staged::sql_type_name(c.sql_type)));
        names.push_back(qc);
        items.push_back(fmt::format("b.{0} AS {0}", qc));
        seed.seed_columns.push_back(c.name);
        seed.seed_column_types[c.name] = c.sql_type;
        seed.seed_column_nulls[c.name] = c.may_be_null;
      }
      for (const auto& [alias, kind] : outer.columns.alias_kinds) {
        if (kind != staged::kAliasRow) continue;
        std::vector<std::string> fields;
        for (const auto& c : outer.columns.columns)
          if (auto key = staged::key_of_row_field_column(c.name, alias)) fields.push_back(std::move(*key));
        seed.seed_row_aliases[alias] = std::move(fields);
      }
      body.push_back(op::Exec{fmt::format(
          "\nCREATE TEMP TABLE IF NOT EXISTS {0}({1});\nDELETE FROM {0};\nINSERT INTO {0}({2})\nSELECT\n  {3}\nFROM {4} "
          "b;\n",
          quote_sql_ident(seed_table), fmt::join(defs, ", "), fmt::join(names, ", "), fmt::join(items, ",\n  "),
          quote_sql_ident(outer.binds_table))});
      body.push_back(op::Exec{fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}({1} INTEGER NOT NULL);\nDELETE FROM {0};",
                                          quote_sql_ident(rows_table), quote_sql_ident(kOuterRn))});

      const ClauseList clauses = DALQ_TRY(exists_body(sub.subquery.body));
      lower::BlockSequence blocks = DALQ_TRY(lower::split_statement_blocks(clauses));

      // The body sees the variables of the enclosing block as bound.
      lower::BlockScope scope;
      auto visible = [](const std::string& n) { return n.rfind("__", 0) == 0 ? std::string() : n; };
      for (const auto& n : outer_plan.node_names) scope.node_names.push_back(visible(n));
      for (const auto& r : outer_plan.rel_names) scope.relationship_names.push_back(visible(r));
      for (const auto& v : outer_plan.value_names)
        if (!v.empty() && v.rfind("__", 0) != 0) scope.carried_values.push_back(v);
      scope.carried_values.emplace_back(kOuterRn);
      for (std::size_t i = 0; i < scope.node_names.size(); ++i)
        if (!scope.node_names[i].empty()) scope.node_slots.emplace(scope.node_names[i], static_cast<ir::Slot>(i));
      for (std::size_t i = 0; i < scope.relationship_names.size(); ++i)
        if (!scope.relationship_names[i].empty())
          scope.relationship_slots.emplace(scope.relationship_names[i], static_cast<ir::Slot>(i));
      scope.row_sources = outer_plan.row_sources;

      std::optional<staged::BlockSeed> handoff = std::move(seed);
      bool returned = false;
      for (std::size_t i = 0; i < blocks.size() && !returned; ++i) {
        hand_on_everything(blocks, i, std::string(kOuterRn));
        const lower::HybridSegment segment =
            DALQ_TRY(lower::lower_hybrid_block(*db.function_catalogue, blocks[i], scope));
        staged::Stage5Output s5 = DALQ_TRY(block(staged::block_plan_from_segment(segment), handoff, false));
        if (s5.kind == staged::Stage5Output::Kind::Handoff) {
          take_handoff(s5, handoff);
          continue;
        }
        handoff.reset();
        if (s5.kind != staged::Stage5Output::Kind::Steps) continue;
        returned = true;
        bool selected = false;
        for (Op& o : s5.steps) {
          auto* y = std::get_if<op::YieldSelect>(&o.v);
          if (y == nullptr) {
            if (!is_begin_or_commit(o)) body.push_back(std::move(o));
            continue;
          }
          if (selected)
            return make_err(EngineError::invalid_query("full existential subquery produced multiple result streams"));
          selected = true;
          std::string select = y->select_sql;
          while (!select.empty() && (std::isspace(static_cast<unsigned char>(select.back())) || select.back() == ';'))
            select.pop_back();
          body.push_back(op::Exec{fmt::format(
              "\nINSERT INTO {0}({1})\nSELECT {1}\nFROM (\n{2}\n) AS __exists_result\nWHERE {1} IS NOT NULL;\n",
              quote_sql_ident(rows_table), quote_sql_ident(kOuterRn), select)});
        }
        if (!selected)
          return make_err(EngineError::invalid_query("full existential subquery RETURN produced no result stream"));
      }
      if (!returned) return make_err(EngineError::invalid_query("full existential subquery did not produce a RETURN"));

      const std::string found =
          fmt::format("EXISTS (SELECT 1 FROM {} e WHERE e.{} = b.{})", quote_sql_ident(rows_table),
                      quote_sql_ident(kOuterRn), quote_sql_ident("__rn"));
      body.push_back(op::Exec{fmt::format("DELETE FROM {} AS b WHERE {};", quote_sql_ident(outer.binds_table),
                                          sub.negated ? found : fmt::format("NOT ({})", found))});
    }
    return Unit{};
  }

  // The body of a subquery as it runs: every WITH also carries the outer row
  // number, and the RETURN returns only it (appended when the body has none).
  static Result<ClauseList, EngineError> exists_body(const std::vector<Clause>& body) {
    for (const Clause& c : body) {
      const auto* r = std::get_if<Clause::Return>(&c.v);
      if (r == nullptr) continue;
      if (r->skip || r->limit)
        return make_err(EngineError::invalid_query("full existential subquery RETURN with SKIP/LIMIT is not supported yet"));
      bool aggregate = false;
      for (const AnalyzedExpr& e : r->exprs) aggregate = aggregate || expr_contains_aggregate(e);
      for (const auto& o : r->order_by) aggregate = aggregate || expr_contains_aggregate(o.expr);
      if (aggregate)
        return make_err(
            EngineError::invalid_query("full existential subquery final RETURN with aggregates is not supported yet"));
    }
    const std::string outer_rn(kOuterRn);
    // WITH * hands on only the names the user wrote.
    auto names_outer_rn = [&](const AnalyzedExpr& e) {
      if (const auto* v = std::get_if<VarE>(&e.v)) return v->name == outer_rn;
      if (const auto* a = std::get_if<AliasE>(&e.v)) return a->name == outer_rn;
      return false;
    };
    ClauseList out;
    bool has_return = false;
    for (const Clause& c : body) {
      if (const auto* w = std::get_if<Clause::With>(&c.v)) {
        Clause::With with = *w;
        if (std::none_of(with.exprs.begin(), with.exprs.end(), names_outer_rn)) with.exprs.push_back(make_var(outer_rn));
        out.push_back(Clause{std::move(with)});
      } else if (std::holds_alternative<Clause::Return>(c.v)) {
        Clause::Return ret;
        ret.exprs.push_back(make_var(outer_rn));
        out.push_back(Clause{std::move(ret)});
        has_return = true;
      } else {
        out.push_back(c);
      }
    }
    if (!has_return) {
      Clause::Return ret;
      ret.exprs.push_back(make_var(outer_rn));
      out.push_back(Clause{std::move(ret)});
    }
    return out;
  }
};

}  // namespace

namespace {

Result<Program, EngineError> compile_blocks(Database& db, const ClauseList& clauses, const staged::UserNames& written) {
  const std::vector<ClauseList> parts = split_result_parts(clauses);
  if (parts.empty()) return make_err(EngineError::invalid_query("empty read-write script"));

  StagedCompiler c{db, written, first_binds_number(db.conn()), {}, false, {}, 0, std::nullopt};
  for (size_t part_no = 0; part_no < parts.size(); ++part_no) {
    lower::BlockScope scope;
    DALQ_TRY(c.run_clauses(parts[part_no], std::nullopt, scope));
  }

  Program program;
  program.reserve(c.body.size() + 3);
  if (c.writes) program.emplace_back(op::BeginImmediate{});
  else program.emplace_back(op::BeginDeferred{});
  // A table that a result reads goes when that result is released (the last
  // result that reads it, should several); the others go with the statement.
  std::string drops;
  for (const std::string& t : c.made_tables) {
    const auto reader =
        std::find_if(c.body.rbegin(), c.body.rend(), [&](const Op& o) { return sql_mentions(o, t); });
    if (reader == c.body.rend()) drops += fmt::format("DROP TABLE IF EXISTS temp.{};\n", quote_sql_ident(t));
    else std::get<op::YieldSelect>(reader->v).drop_tables.push_back(t);
  }
  for (Op& o : c.body) program.push_back(std::move(o));
  if (!drops.empty()) program.emplace_back(op::Exec{std::move(drops)});
  program.emplace_back(op::Commit{});
  return program;
}

}  // namespace

Result<Program, EngineError> compile_staged_pipeline(Database& db, const ClauseList& clauses) {
  const staged::UserNames written = staged::written_names(clauses);
  if (small_write_fast_path_enabled())
    if (auto fast = DALQ_TRY(bulk_write_fast_path(db, clauses))) return std::move(*fast);
  auto program = compile_blocks(db, clauses, written);
  if (!program) return make_err(staged::with_written_names(std::move(program).error(), written));
  return program;
}

}  // namespace dalq
