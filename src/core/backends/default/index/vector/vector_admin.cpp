/*
 * Turns a CREATE VECTOR INDEX command into a definition and a program that carries it out. The
 * program opens a write transaction, inserts the catalog row and queues the entities, brings the
 * vector indexes up to date from that queue, and commits. The steps own copies of what they need,
 * because they run after compiling has returned.
 */
#include "core/backends/default/index/vector/vector_admin.h"

#include <fmt/format.h>

#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_sync.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/database.h"
#include "core/sqlite_handle.h"

namespace dalq {

VectorIndexDef vector_index_def_of(const AnalyzedCommand::CreateVectorIndex& cmd) {
  VectorIndexDef d;
  d.index_name = cmd.name;
  d.entity_kind = cmd.pattern.kind;
  d.labels = cmd.pattern.labels_or_types;
  d.properties = cmd.properties;
  const auto& o = cmd.options;
  d.embedder = o.embedder;
  d.embedder_fingerprint = o.embedder_fingerprint;
  // Values above INT64_MAX are clamped, since a plain cast would make them negative: 2^63 becomes
  // 9223372036854775807 and not the lowest signed number.
  d.dimensions = o.dimensions > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(o.dimensions);
  d.metric = o.metric;
  d.scalar_kind = o.scalar_kind;
  d.sidecar_engine = o.sidecar_engine;
  d.sidecar_options_json = o.sidecar_options_json;
  d.cache_policy = o.cache_policy;
  d.cache_engine = o.cache_engine;
  d.cache_options_json = o.cache_options_json;
  d.cache_schema_version = o.cache_schema_version > static_cast<uint64_t>(INT64_MAX)
                               ? INT64_MAX
                               : static_cast<int64_t>(o.cache_schema_version);
  return d;
}

// Expects an open transaction around it, because the insert and the queueing are separate writes
// that belong together. Validation comes first, so a bad definition fails even if the name already
// exists and IF NOT EXISTS is given.
Status<std::string> create_vector_index_step(sqlite3* db, const VectorIndexDef& def, bool if_not_exists) {
  DALQ_TRY(validate_vector_index_def(def));
  const std::string labels = json_string_array(def.labels);
  const std::string properties = json_string_array(def.properties);
  // The existing definition is not compared with the new one; under IF NOT EXISTS the name alone
  // decides, and nothing is written or queued.
  if (DALQ_TRY(load_vector_index_def(db, def.index_name))) {
    if (if_not_exists) return Unit{};
    return make_err(fmt::format("vector index '{}' already exists", def.index_name));
  }
  // A new row starts without a sidecar file: generation 0 and a NULL token, written as literals
  // next to the fifteen bound columns.
  auto st = DALQ_TRY(prepare_statement_sql(
      db,
      "INSERT INTO dalq_vector_index_catalog(index_name, entity_kind, labels_json, properties_json, embedder, "
      "embedder_fingerprint, dimensions, metric, scalar_kind, sidecar_engine, sidecar_options_json, cache_policy, "
      "cache_engine, cache_options_json, cache_schema_version, state, generation, sidecar_token, failure_message) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'NEEDS_EMBEDDER', 0, NULL, NULL)"));
  sqlite3_stmt* s = st.get();
  DALQ_TRY(bind_text(db, s, 1, def.index_name));
  DALQ_TRY(bind_text(db, s, 2, entity_kind_sql_text(def.entity_kind)));
  DALQ_TRY(bind_text(db, s, 3, labels));
  DALQ_TRY(bind_text(db, s, 4, properties));
  // Skipping the bind leaves the parameter NULL, which is how a missing embedder or fingerprint is
  // stored.
  if (def.embedder) DALQ_TRY(bind_text(db, s, 5, *def.embedder));
  if (def.embedder_fingerprint) DALQ_TRY(bind_text(db, s, 6, *def.embedder_fingerprint));
  DALQ_TRY(bind_int64(db, s, 7, def.dimensions));
  DALQ_TRY(bind_text(db, s, 8, def.metric));
  DALQ_TRY(bind_text(db, s, 9, def.scalar_kind));
  DALQ_TRY(bind_text(db, s, 10, def.sidecar_engine));
  DALQ_TRY(bind_text(db, s, 11, def.sidecar_options_json));
  DALQ_TRY(bind_text(db, s, 12, def.cache_policy));
  DALQ_TRY(bind_text(db, s, 13, def.cache_engine));
  DALQ_TRY(bind_text(db, s, 14, def.cache_options_json));
  DALQ_TRY(bind_int64(db, s, 15, def.cache_schema_version));
  DALQ_TRY(step_to_end(db, s));
  // Queues the entities only after the row is in, and its status becomes the result of the whole
  // step.
  return mark_all_entities_vector_dirty(db, def);
}

Result<CompiledStatement, EngineError> compile_create_vector_index(const Database& db,
                                                                  const AnalyzedCommand::CreateVectorIndex& cmd) {
  DALQ_TRY(require_current_schema_for(db, "CREATE VECTOR INDEX"));
  if (!db.vector_root)
    return make_err(EngineError::invalid_query(
        "CREATE VECTOR INDEX requires a file-backed database; in-memory databases cannot keep a usearch sidecar"));
  Program p;
  // The write lock is held from here to the Commit, so the name lookup and the insert cannot be
  // split by another writer.
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[def = vector_index_def_of(cmd), guard = cmd.existence.if_not_exists](
                                    sqlite3* c) -> Status<std::string> {
    // The error text goes through native_step_failure before it leaves the step, here and in the
    // build step below.
    auto r = create_vector_index_step(c, def, guard);
    if (!r.ok()) return make_err(native_step_failure(r.error()));
    return Unit{};
  }});
  // Comes after the insert, whose row and queue it needs, and before the Commit that makes them
  // lasting.
  p.emplace_back(op::NativeStepStandaloneTx{[root = *db.vector_root, registry = db.embedder_registry](
                                                sqlite3* c) -> Status<std::string> {
    auto r = ensure_vector_indexes(c, root, *registry);
    if (!r.ok()) return make_err(native_step_failure(r.error()));
    return Unit{};
  }});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

}  // namespace dalq
