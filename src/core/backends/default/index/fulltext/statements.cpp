#include "core/backends/default/index/fulltext/statements.h"

#include <fmt/format.h>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/fulltext/query.h"
#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/index/procedure_projection.h"
#include "core/backends/default/runtime/admin/statements.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/database.h"
#include "core/engine/lower/literal_tests.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"

namespace dalq {

namespace {

// Kept on the connection between calls, so outside the prefixes of the
// temp objects every statement drops first.
constexpr const char* kResultsTable = "__dalq_fulltext_hits";
constexpr uint64_t kDefaultSearchLimit = 1000;

Status<std::string> create_fulltext_index_step(sqlite3* db, const FulltextIndexDef& def, bool if_not_exists,
                                               const std::string& root) {
  DALQ_TRY(validate_fulltext_index_def(def));
  const std::string labels = json_string_array(def.labels);
  const std::string properties = json_string_array(def.properties);
  if (DALQ_TRY(load_fulltext_index_def(db, def.index_name))) {
    if (if_not_exists) return Unit{};
    return make_err(fmt::format("fulltext index '{}' already exists", def.index_name));
  }
  if (auto other = DALQ_TRY(index_name_taken_by_other_family(db, def.index_name, NamedIndex::Fulltext))) {
    if (if_not_exists) return Unit{};
    return make_err(index_name_taken_message(def.index_name, *other));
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
  // A stopped statement creates no index at all: its row goes with it.
  if (!rebuilt.ok() && !call_stopped()) (void)fulltext_index_failed_update(db, def.index_name, rebuilt.error());
  return rebuilt;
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
    return procedure_step_error(create_fulltext_index_step(c, def, guard, root));
  }});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

namespace {

// The search step of a procedure program. The query text is a field of its
// own so that a program kept for its statement runs again with another
// call's text (fulltext_procedure_remaker) without being compiled again.
struct QueryStep {
  std::string root;
  std::string table;
  ResultsTableUse use = ResultsTableUse::Recreate;
  std::string name;
  std::string query;
  uint64_t limit = 0;
  EntityKind kind = EntityKind::Node;
  ResultValues values = ResultValues::None;
  fts::SearchOrder order = fts::SearchOrder::Ranked;

  Status<std::string> run(sqlite3* c, std::string_view text) const {
    return procedure_step_error(query_fulltext_index(c, root, name, text, limit, kind, table, use, values, order));
  }
  Status<std::string> operator()(sqlite3* c) const { return run(c, query); }
};

NativeStepFn query_step(std::string root, std::string results_table, ResultsTableUse use, std::string index_name,
                        std::string query, uint64_t limit, EntityKind kind,
                        ResultValues values = ResultValues::None,
                        fts::SearchOrder order = fts::SearchOrder::Ranked) {
  return QueryStep{std::move(root), std::move(results_table), use, std::move(index_name), std::move(query), limit,
                   kind, values, order};
}

}  // namespace

NativeStepFn fulltext_query_step(std::string root, std::string results_table, std::string index_name,
                                 std::string query, uint64_t limit, EntityKind kind) {
  return query_step(std::move(root), std::move(results_table), ResultsTableUse::Recreate, std::move(index_name),
                    std::move(query), limit, kind);
}

Result<std::optional<Program>, EngineError> compile_fulltext_procedure(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  const auto whole = whole_procedure_call<Clause::FulltextQueryNodes>(clauses);
  if (!whole) return Out();
  const auto* call = whole->call;
  const Clause::Return* ret = whole->ret;
  const bool rels = call->target == clause::IndexTarget::Relationship;
  const std::string procedure = rels ? "db.index.fulltext.queryRelationships" : "db.index.fulltext.queryNodes";
  const EntityKind kind = rels ? EntityKind::Relationship : EntityKind::Node;
  const std::string name = DALQ_TRY(lower::expect_string_literal_arg(call->index_name, "fulltext index name", procedure));
  const std::string query = DALQ_TRY(lower::expect_string_literal_arg(call->query, "fulltext query", procedure));
  std::optional<uint64_t> option_limit;
  if (call->limit) option_limit = DALQ_TRY(non_negative_integer_literal(*call->limit, "options.limit", procedure));
  if (!db.fulltext_root) {
    if (whole->through_with) return Out();  // the general compiler's own words
    return make_err(EngineError::invalid_query(
        fmt::format("{} requires a file-backed database with a full-text sidecar", procedure)));
  }
  const auto projected = DALQ_TRY(
      procedure_return_projection(db, ret, kind, call->node_var, call->score_var, procedure, whole->through_with));
  if (!projected) return Out();
  const ProcedureProjection& proj = *projected;
  uint64_t limit = kDefaultSearchLimit;
  // A RETURN sorted by anything but the hits' order pages the sorted hits.
  if (proj.limit && proj.order_by.empty()) {
    const uint64_t skip = proj.skip.value_or(0);
    limit = skip > UINT64_MAX - *proj.limit ? UINT64_MAX : skip + *proj.limit;
  }
  if (option_limit) limit = proj.limit ? std::min(limit, *option_limit) : *option_limit;
  // Hits sorted by something else than the score, which nothing reads, show
  // neither their weights nor their order (ties of the sort come in
  // ascending id): the search weighs none of them, unless the call's own
  // limit keeps the best ones (the search ranks them when more hits than
  // the limit are found).
  const fts::SearchOrder order = !proj.order_by.empty() && !proj.reads_score && !option_limit
                                     ? fts::SearchOrder::Unranked
                                     : fts::SearchOrder::Ranked;
  // The hits are written best first (equal scores lowest id first), so the
  // table's own row order is the result's: read in it, the SELECT sorts
  // nothing, where ORDER BY score with a LIMIT would fill a temporary
  // b-tree on every call.
  std::string sql = procedure_select_sql(proj, kResultsTable, "r.rowid");
  Program p;
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(
      op::NativeStep{query_step(*db.fulltext_root, kResultsTable, ResultsTableUse::Kept, name, query, limit, kind,
                                proj.values, order)});
  p.emplace_back(op::YieldSelect{std::move(sql), proj.kinds, nullptr});
  p.emplace_back(op::Commit{});
  return Out(std::move(p));
}

std::optional<WalkRemaker> fulltext_procedure_remaker(const Program& program) {
  if (program.size() != 4) return std::nullopt;
  const auto* step = program[1].get<op::NativeStep>();
  const QueryStep* query = step ? step->f.target<QueryStep>() : nullptr;
  if (query == nullptr || query->use != ResultsTableUse::Kept) return std::nullopt;
  WalkRemaker out;
  out.keys.push_back(std::string(kFulltextQueryKey));
  // The search reads nothing the program's check of the database depends
  // on, so the stamp is not needed; a text given as anything but a string
  // was refused when the program was compiled, and is here too.
  out.run = [base = *query](sqlite3* c, const std::vector<std::pair<size_t, SqliteValue>>& values,
                            const DataStamp&) -> Status<std::string> {
    for (const auto& [key, value] : values) {
      if (key != 0) continue;
      if (value.kind != SqliteKind::Text)
        return make_err(fmt::format("{} fulltext query must be a string literal or bound string parameter",
                                    base.kind == EntityKind::Relationship ? "db.index.fulltext.queryRelationships"
                                                                          : "db.index.fulltext.queryNodes"));
      return base.run(c, value.bytes);
    }
    return base(c);
  };
  return out;
}

}  // namespace dalq
