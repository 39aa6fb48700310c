#include "core/backends/default/index/fulltext/statements.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/fulltext/query.h"
#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/database.h"
#include "core/engine/lower/literal_tests.h"
#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr const char* kResultsTable = "__dalq_fts_results";
constexpr uint64_t kDefaultSearchLimit = 1000;

Status<std::string> step_error(Status<std::string> s) {
  if (!s.ok()) return make_err(native_step_failure(s.error()));
  return s;
}

Status<std::string> create_fulltext_index_step(sqlite3* db, const FulltextIndexDef& def, bool if_not_exists,
                                               const std::string& root) {
  DALQ_TRY(validate_fulltext_index_def(def));
  const std::string labels = json_string_array(def.labels);
  const std::string properties = json_string_array(def.properties);
  if (DALQ_TRY(load_fulltext_index_def(db, def.index_name))) {
    if (if_not_exists) return Unit{};
    return make_err(fmt::format("fulltext index '{}' already exists", def.index_name));
  }
  auto insert = DALQ_TRY(prepare_statement_sql(
      db,
      "INSERT INTO dalq_fulltext_index_catalog(\n           index_name, entity_kind, labels_json, properties_json,\n "
      "          analyzer, options_json, state, generation, failure_message\n         )\n         VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, 'POPULATING', 0, NULL)"));
  DALQ_TRY(bind_text(db, insert.get(), 1, def.index_name));
  DALQ_TRY(bind_text(db, insert.get(), 2, entity_kind_sql_text(def.entity_kind)));
  DALQ_TRY(bind_text(db, insert.get(), 3, labels));
  DALQ_TRY(bind_text(db, insert.get(), 4, properties));
  DALQ_TRY(bind_text(db, insert.get(), 5, def.analyzer));
  DALQ_TRY(bind_text(db, insert.get(), 6, def.options_json));
  DALQ_TRY(step_to_end(db, insert.get()));
  auto rebuilt = rebuild_fulltext_index(db, root, def);
  if (!rebuilt.ok()) {
    (void)fulltext_index_failed_update(db, def.index_name, rebuilt.error());
    return rebuilt;
  }
  return mark_fulltext_index_online(db, def.index_name);
}

// A non-negative integer literal, or "{proc} {what} must be a non-negative integer literal".
Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, std::string_view what,
                                                           std::string_view procedure) {
  if (const auto* v = std::get_if<ValueE>(&e.v))
    if (const auto* i = std::get_if<IntV>(&v->value); i && i->value >= 0) return static_cast<uint64_t>(i->value);
  return make_err(
      EngineError::invalid_query(fmt::format("{} {} must be a non-negative integer literal", procedure, what)));
}

// The name a RETURN item projects and the variable it names, when it is a
// bare or aliased variable.
std::optional<std::pair<std::string, std::string>> item_variable(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<VarE>(&e.v)) return std::make_pair(v->name, v->name);
  if (const auto* a = std::get_if<AliasE>(&e.v))
    if (const auto* v = std::get_if<VarE>(&a->expr->v)) return std::make_pair(a->name, v->name);
  return std::nullopt;
}

struct ProcedureProjection {
  std::string select;
  std::vector<uint8_t> kinds;
  std::optional<uint64_t> skip, limit;
};

Result<ProcedureProjection, EngineError> procedure_return_projection(const Clause::Return* ret, EntityKind kind,
                                                                     const std::string& entity,
                                                                     const std::string& score,
                                                                     const std::string& procedure) {
  // The entity as the value blob of a node (0x33) or relationship (0x34),
  // as every read road returns one.
  const std::string json = kind == EntityKind::Node ? sql_tagged_blob(0x33, sql_node_entity_json("r.node_id"))
                                                    : sql_tagged_blob(0x34, sql_edge_entity_json("r.node_id"));
  const uint8_t entity_kind = kind == EntityKind::Node ? 1 : 2;
  ProcedureProjection out;
  if (ret == nullptr) {
    out.select = fmt::format("{} AS {}, r.score AS {}", json, quote_sql_ident(entity), quote_sql_ident(score));
    out.kinds = {entity_kind, 0};
    return out;
  }
  if (ret->distinct || !ret->order_by.empty())
    return make_err(
        EngineError::invalid_query(fmt::format("{} RETURN currently does not support DISTINCT or ORDER BY", procedure)));
  if (ret->exprs.empty())
    return make_err(EngineError::invalid_query(fmt::format("{} RETURN must project entity and/or score", procedure)));
  std::vector<std::string> items;
  for (const AnalyzedExpr& e : ret->exprs) {
    auto item = item_variable(e);
    if (item && item->second == entity) {
      items.push_back(fmt::format("{} AS {}", json, quote_sql_ident(item->first)));
      out.kinds.push_back(entity_kind);
    } else if (item && item->second == score) {
      items.push_back(fmt::format("r.score AS {}", quote_sql_ident(item->first)));
      out.kinds.push_back(0);
    } else {
      return make_err(EngineError::invalid_query(
          fmt::format("{} RETURN currently supports only the yielded entity and score variables", procedure)));
    }
  }
  out.select = fmt::format("{}", fmt::join(items, ", "));
  if (ret->skip) out.skip = DALQ_TRY(non_negative_integer_literal(*ret->skip, "SKIP", procedure));
  if (ret->limit) out.limit = DALQ_TRY(non_negative_integer_literal(*ret->limit, "LIMIT", procedure));
  return out;
}

}  // namespace

Result<CompiledStatement, EngineError> compile_create_fulltext_index(Database& db,
                                                                    const AnalyzedCommand::CreateFulltextIndex& cmd) {
  DALQ_TRY(require_current_schema_for(db, "CREATE FULLTEXT INDEX"));
  if (!db.fulltext_root)
    return make_err(EngineError::invalid_query(fmt::format(
        "{} requires a file-backed database; in-memory databases cannot keep a full-text sidecar",
        "CREATE FULLTEXT INDEX")));
  FulltextIndexDef def;
  def.index_name = cmd.name;
  def.entity_kind = cmd.pattern.kind;
  def.labels = cmd.pattern.labels_or_types;
  def.properties = cmd.properties;
  def.analyzer = cmd.analyzer;
  Program p;
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[def = std::move(def), guard = cmd.existence.if_not_exists,
                                 root = *db.fulltext_root](sqlite3* c) -> Status<std::string> {
    return step_error(create_fulltext_index_step(c, def, guard, root));
  }});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

NativeStepFn fulltext_query_step(std::string root, std::string results_table, std::string index_name,
                                 std::string query, uint64_t limit, EntityKind kind) {
  return [root = std::move(root), table = std::move(results_table), name = std::move(index_name),
          query = std::move(query), limit, kind](sqlite3* c) -> Status<std::string> {
    return step_error(query_fulltext_index(c, root, name, query, limit, kind, table));
  };
}

Result<std::optional<Program>, EngineError> compile_fulltext_procedure(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  if (clauses.empty() || clauses.size() > 2) return Out();
  const auto* call = std::get_if<Clause::FulltextQueryNodes>(&clauses.front().v);
  if (call == nullptr || call->where_) return Out();
  const Clause::Return* ret = nullptr;
  if (clauses.size() == 2) {
    ret = std::get_if<Clause::Return>(&clauses[1].v);
    if (ret == nullptr) return Out();
  }
  const bool rels = call->target == clause::IndexTarget::Relationship;
  const std::string procedure = rels ? "db.index.fulltext.queryRelationships" : "db.index.fulltext.queryNodes";
  const EntityKind kind = rels ? EntityKind::Relationship : EntityKind::Node;
  const std::string name = DALQ_TRY(lower::expect_string_literal_arg(call->index_name, "fulltext index name", procedure));
  const std::string query = DALQ_TRY(lower::expect_string_literal_arg(call->query, "fulltext query", procedure));
  std::optional<uint64_t> option_limit;
  if (call->limit) option_limit = DALQ_TRY(non_negative_integer_literal(*call->limit, "options.limit", procedure));
  if (!db.fulltext_root)
    return make_err(EngineError::invalid_query(
        fmt::format("{} requires a file-backed database with a full-text sidecar", procedure)));
  const ProcedureProjection proj = DALQ_TRY(procedure_return_projection(ret, kind, call->node_var, call->score_var, procedure));
  uint64_t limit = kDefaultSearchLimit;
  if (proj.limit) {
    const uint64_t skip = proj.skip.value_or(0);
    limit = skip > UINT64_MAX - *proj.limit ? UINT64_MAX : skip + *proj.limit;
  }
  if (option_limit) limit = proj.limit ? std::min(limit, *option_limit) : *option_limit;
  std::string sql =
      fmt::format("SELECT {0}\n           FROM {1} AS r\n          ORDER BY r.score DESC", proj.select,
                  quote_sql_ident(kResultsTable));
  if (proj.limit) sql += fmt::format(" LIMIT {}", *proj.limit);
  else if (proj.skip) sql += " LIMIT -1";
  if (proj.skip && *proj.skip != 0) sql += fmt::format(" OFFSET {}", *proj.skip);
  sql += ";";
  Program p;
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{fulltext_query_step(*db.fulltext_root, kResultsTable, name, query, limit, kind)});
  p.emplace_back(op::YieldSelect{std::move(sql), proj.kinds, nullptr});
  p.emplace_back(op::Commit{});
  return Out(std::move(p));
}

}  // namespace dalq
