/*
 * Compiles the vector index statements into programs of steps that run later on a connection.
 * Creating an index writes its catalog row and queues the entities, runs the first build in the
 * same transaction, and clears out replaced sidecar files after the commit. A procedure call has
 * its arguments checked while compiling; its program then runs the search into a results table,
 * which a SELECT reads before the transaction ends. The steps capture the root path and the
 * registry handle by value, so they do not refer back to the Database they were compiled from.
 */
#include "core/backends/default/index/vector/statements.h"

#include <fmt/format.h>

#include "core/backends/default/index/procedure_projection.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_query.h"
#include "core/backends/default/index/vector/vector_sync.h"
#include "core/backends/default/runtime/admin/statements.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/database.h"
#include "core/engine/lower/literal_tests.h"
#include "core/sqlite_handle.h"

namespace dalq {

namespace {

// Kept on the connection between calls (index/results_table.h).
constexpr const char* kResultsTable = "__dalq_vector_results";

EngineError invalid(std::string message) { return EngineError::invalid_query(std::move(message)); }

// Packs the numbers into a single list value: the query [1, 2] is one value holding two numbers,
// not two query values.
PropertyValue numbers_list(std::vector<PropertyValue> items) {
  PropertyList l;
  l.slots = std::move(items);
  return PropertyValue(std::move(l));
}

}  // namespace

// State, generation and sidecar token are not filled in here; create_vector_index_step writes
// their first values as literals in its INSERT.
VectorIndexDef vector_index_def_of(const AnalyzedCommand::CreateVectorIndex& cmd) {
  VectorIndexDef d;
  d.index_name = cmd.name;
  d.entity_kind = cmd.pattern.kind;
  d.labels = cmd.pattern.labels_or_types;
  d.properties = cmd.properties;
  const auto& o = cmd.options;
  d.embedder = o.embedder;
  d.embedder_fingerprint = o.embedder_fingerprint;
  // The option is unsigned and the catalog column takes a signed 64-bit value. A plain cast would
  // turn 2^63 into a negative number; the clamp makes it INT64_MAX, so the checks that follow
  // still see a huge count.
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

// Runs inside the caller's transaction, so the catalog row and the queued entities are kept or
// rolled back together. The definition is checked before the name is looked up, so an invalid one
// is an error even when IF NOT EXISTS would have ended the step quietly.
Status<std::string> create_vector_index_step(sqlite3* db, const VectorIndexDef& def, bool if_not_exists) {
  DALQ_TRY(validate_vector_index_def(def));
  DALQ_TRY(check_new_vector_dimensions(def));
  const std::string labels = json_string_array(def.labels);
  const std::string properties = json_string_array(def.properties);
  // Only the name is compared: under IF NOT EXISTS an index with other labels or dimensions stays
  // as it is and still counts as a match.
  if (DALQ_TRY(load_vector_index_def(db, def.index_name))) {
    if (if_not_exists) return Unit{};
    return make_err(fmt::format("vector index '{}' already exists", def.index_name));
  }
  // Index names are shared between the families, so a name held by another kind of index also ends
  // the step, quietly under IF NOT EXISTS and with an error otherwise.
  if (auto other = DALQ_TRY(index_name_taken_by_other_family(db, def.index_name, NamedIndex::Vector))) {
    if (if_not_exists) return Unit{};
    return make_err(index_name_taken_message(def.index_name, *other));
  }
  // The first fifteen columns are bound, the last four are literals. The NULL token says that no
  // sidecar file is committed yet; from generation 0 the first file gets the token
  // g0000000000000001.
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
  // A parameter left unbound is NULL in SQLite, so an index without an embedder stores NULL here
  // and not an empty text.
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
  // The row goes in before anything is queued: a failed insert returns here and leaves no entities
  // marked for an index that does not exist.
  DALQ_TRY(step_to_end(db, s));
  return mark_all_entities_vector_dirty(db, def);
}

// Both refusals, for the schema and for a missing vector root, come before the first step is
// added, so neither leaves a transaction open.
Result<CompiledStatement, EngineError> compile_create_vector_index(const Database& db,
                                                                  const AnalyzedCommand::CreateVectorIndex& cmd) {
  DALQ_TRY(require_current_schema_for(db, "CREATE VECTOR INDEX"));
  if (!db.vector_root)
    return make_err(EngineError::invalid_query(
        "CREATE VECTOR INDEX requires a file-backed database; in-memory databases cannot keep a usearch sidecar"));
  Program p;
  // Takes the write lock at the start, so no other connection can add the same name between the
  // lookup and the insert.
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{[def = vector_index_def_of(cmd), guard = cmd.existence.if_not_exists](
                                    sqlite3* c) -> Status<std::string> {
    return procedure_step_error(create_vector_index_step(c, def, guard));
  }});
  // Must stand between the insert and the Commit: it works from the row and the queue the step
  // before has just written.
  p.emplace_back(op::NativeStepStandaloneTx{[root = *db.vector_root, registry = db.embedder_registry](
                                                sqlite3* c) -> Status<std::string> {
    return procedure_step_error(ensure_vector_indexes(c, root, *registry));
  }});
  p.emplace_back(op::Commit{});
  p.emplace_back(op::NativeStep{[root = *db.vector_root](sqlite3* c) -> Status<std::string> {
    // Only once no transaction is open: inside an outer one, a rollback could still return to a
    // state whose catalog names an older file. The result is dropped because the statement is
    // already committed, and files left behind are swept at the next open.
    if (in_autocommit(c)) (void)sweep_superseded_vector_sidecars(c, root);
    return Unit{};
  }});
  return CompiledStatement{std::move(p), false};
}

std::string vector_procedure_name(const Clause::VectorQueryNodes& call) {
  return call.target == clause::IndexTarget::Relationship ? "db.index.vector.queryRelationships"
                                                          : "db.index.vector.queryNodes";
}

// On success the result holds exactly one element, a text or a list. Integers and floats keep
// their kinds: a list expression of 1 and 2.5 gives one list with the integer 1 and the float 2.5.
Result<std::vector<PropertyValue>, EngineError> vector_query_argument(const AnalyzedExpr& e,
                                                                     const std::string& procedure) {
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    if (const auto* s = std::get_if<StringV>(&v->value)) return std::vector<PropertyValue>{PropertyValue(s->value)};
    std::vector<PropertyValue> items;
    if (const auto* l = std::get_if<IntListV>(&v->value)) {
      for (int64_t x : l->values) items.emplace_back(x);
      return std::vector<PropertyValue>{numbers_list(std::move(items))};
    }
    if (const auto* l = std::get_if<FloatListV>(&v->value)) {
      for (double x : l->values) items.emplace_back(x);
      return std::vector<PropertyValue>{numbers_list(std::move(items))};
    }
    // Any other plain value ends here, for example a single number, which is not taken as a list
    // of one.
    return make_err(invalid(fmt::format("{} query must be a string literal, bound string parameter, numeric list "
                                        "literal, or bound numeric list parameter",
                                        procedure)));
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    std::vector<PropertyValue> items;
    for (const AnalyzedExpr& item : l->items) {
      // An item that is no plain value leaves v null, and with it i and f, so it reaches the error
      // below. An empty list skips the loop and yields an empty list value; its length is not
      // checked here.
      const auto* v = std::get_if<ValueE>(&item.v);
      const auto* i = v ? std::get_if<IntV>(&v->value) : nullptr;
      const auto* f = v ? std::get_if<FloatV>(&v->value) : nullptr;
      if (i) items.emplace_back(i->value);
      else if (f) items.emplace_back(f->value);
      else return make_err(invalid(fmt::format("{} query list item is not supported", procedure)));
    }
    return std::vector<PropertyValue>{numbers_list(std::move(items))};
  }
  return make_err(invalid(fmt::format("{} query is not supported", procedure)));
}

namespace {

NativeStepFn query_step(const Database& db, std::string results_table, ResultsTableUse use, std::string index_name,
                        std::vector<PropertyValue> query, uint64_t k, EntityKind kind,
                        ResultValues values = ResultValues::None, uint64_t max_rows = UINT64_MAX) {
  return [root = db.vector_root.value_or(std::string()), registry = db.embedder_registry,
          table = std::move(results_table), use, name = std::move(index_name), query = std::move(query), k, kind,
          values, max_rows](sqlite3* c) -> Status<std::string> {
    return procedure_step_error(
        query_vector_index(c, root, name, *registry, query, k, table, kind, use, values, max_rows));
  };
}

}  // namespace

// Passes no row cap, so k alone bounds the hits, and k goes through as given.
NativeStepFn stage3_vector_query_step(const Database& db, std::string results_table, std::string index_name,
                               std::vector<PropertyValue> query, uint64_t k, EntityKind kind) {
  return query_step(db, std::move(results_table), ResultsTableUse::Recreate, std::move(index_name), std::move(query),
                    k, kind);
}

// An empty result is no error: it is returned when the statement is not a whole procedure call, or
// when its RETURN has no projection here. Errors are kept for calls that are recognised but have
// bad arguments or no vector root.
Result<std::optional<Program>, EngineError> compile_vector_procedure(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  const auto whole = whole_procedure_call<Clause::VectorQueryNodes>(clauses);
  if (!whole) return Out{};
  const auto* call = whole->call;
  const Clause::Return* ret = whole->ret;
  const std::string procedure = vector_procedure_name(*call);
  const EntityKind kind =
      call->target == clause::IndexTarget::Relationship ? EntityKind::Relationship : EntityKind::Node;
  const std::string name = DALQ_TRY(lower::expect_string_literal_arg(call->index_name, "vector index name", procedure));
  // A count of 0 is raised to 1, so the search is asked for at least one neighbour; 5 stays 5.
  const uint64_t neighbours =
      std::max<uint64_t>(1, DALQ_TRY(non_negative_integer_literal(call->k, "numberOfNearestNeighbours", procedure)));
  std::vector<PropertyValue> query = DALQ_TRY(vector_query_argument(call->query, procedure));
  if (!db.vector_root)
    return make_err(invalid(fmt::format("{} requires a file-backed database with a usearch sidecar", procedure)));
  const auto projected = DALQ_TRY(
      procedure_return_projection(db, ret, kind, call->node_var, call->score_var, procedure, whole->through_with));
  if (!projected) return Out{};
  const ProcedureProjection& proj = *projected;
  // The procedure yields the call's k neighbours; SKIP and LIMIT cut those
  // rows and never widen the search.
  const uint64_t skip = proj.skip.value_or(0);
  // With 10 neighbours, SKIP 2 and LIMIT 3 the search still looks for 10, while the cap below is 5
  // rows. Without a LIMIT, with sort keys in order_by, or when the sum would overflow, the cap is
  // UINT64_MAX.
  const uint64_t k = neighbours;
  // Rows past the LIMIT are never read: they are not written (nor their
  // entities rendered).
  // A RETURN sorted by anything but the hits' order reads every hit.
  const uint64_t read = !proj.limit || !proj.order_by.empty() ? UINT64_MAX : skip > UINT64_MAX - *proj.limit ? UINT64_MAX : skip + *proj.limit;
  Program p;
  // One transaction spans the search and the SELECT, so what the SELECT reads of the entities
  // belongs to the same state of the database as the hits.
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{
      query_step(db, kResultsTable, ResultsTableUse::Kept, name, std::move(query), k, kind, proj.values, read)});
  // Has to name the same table as the step above, which fills it before this SELECT runs.
  p.emplace_back(op::YieldSelect{procedure_select_sql(proj, kResultsTable), proj.kinds, nullptr});
  p.emplace_back(op::Commit{});
  return Out(std::move(p));
}

}  // namespace dalq
