#include "core/backends/default/runtime/compile/compile.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/backends/default/index/change_tracking.h"
#include "core/backends/default/index/fulltext/statements.h"
#include "core/backends/default/index/vector/statements.h"
#include "core/backends/default/runtime/admin/statements.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/writes.h"
#include "core/backends/default/runtime/admin/graph_shape_command.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/backends/default/runtime/compile/program_wrappers.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/compile/staged_bridge.h"
#include "core/backends/default/runtime/compile/statement_cache.h"
#include "core/backends/default/runtime/native/varlen.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/read_entry.h"
#include "core/backends/default/sql/return_only.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/compile_stack.h"
#include "core/connection_state.h"
#include "core/database.h"
#include "core/engine/statement_prep.h"
#include "core/layout_facts.h"
#include "core/sqlite_handle.h"
#include "types/json_writer.h"
#include "types/sql_quote.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

// Holds the cache for one preparation; a second borrow while one is active is
// a programming error reported as such instead of corrupting the cache.
class CacheBorrow {
 public:
  explicit CacheBorrow(StatementCache& c) : cache_(c), ok_(!c.borrowed) {
    if (ok_) cache_.borrowed = true;
  }
  ~CacheBorrow() {
    if (ok_) cache_.borrowed = false;
  }
  bool ok() const { return ok_; }

 private:
  StatementCache& cache_;
  bool ok_;
};

// The analysed statements of the text, shared with the cache: a compiler that
// changes a statement works on its own copy.
Result<StatementCache::Shared, EngineError> cached_parse(Database& db, const std::string& text) {
  StatementCache& cache = *db.statement_cache;
  CacheBorrow borrow(cache);
  if (!borrow.ok()) return make_err(EngineError::internal("statement cache is already in use"));
  if (StatementCache::Shared found = cache.find(text)) return found;
  return cache.store(text, DALQ_TRY(parse_statements(text)));
}

AccessClass combine_class(AccessClass a, AccessClass b) { return a == b ? a : AccessClass::ReadWrite; }

// The clause-list classifier of the statement preparation answers with the
// enum's numbers.
AccessClass clauses_access_class(const ClauseList& clauses) {
  return static_cast<AccessClass>(is_write_only_statement(clauses));
}

bool first_clause_is_index_procedure(const ClauseList& clauses) {
  if (clauses.empty()) return false;
  return std::holds_alternative<Clause::FulltextQueryNodes>(clauses.front().v) ||
         std::holds_alternative<Clause::VectorQueryNodes>(clauses.front().v);
}

// Index families a later statement of the script being compiled must track
// although their catalogs are empty: an earlier statement creates an index
// that does not exist yet while the script is compiled.
thread_local IndexCatalogs t_created_in_script;

// A write program with the change tracking of the indexes around it.
Result<Program, EngineError> track_index_changes(Database& db, Program program) {
  DALQ_TRY(wrap_sidecar_dirty_tracking(db, program, t_created_in_script));
  return program;
}

// Parameters are written into the statement as literals before any further
// pass, so that no later stage meets a parameter reference (`keep` aside).
Status<EngineError> bind_statement_parameters(AnalyzedStatement& stmt, const QueryParams& params,
                                              const AnalyzedExpr* keep = nullptr) {
  auto r = bind_params_into_statement(stmt, params, keep);
  // The binding pass's message reaches the host as it stands.
  if (!r.ok()) return make_err(EngineError::parse_error(r.error()));
  return Unit{};
}

// UNWIND $name AS row ... in a write, $name holding a list (of maps), a
// row batch or flat rows: the UNWIND's expression. The bulk write batches
// read such rows straight from the value instead of from a literal of it
// written into the statement, which would be built, checked and decoded row
// by row.
AnalyzedExpr* unwind_rows_parameter(AnalyzedStatement& stmt, const QueryParams& params) {
  auto* q = std::get_if<AnalyzedStatement::Query>(&stmt.v);
  if (q == nullptr || q->clauses.empty()) return nullptr;
  auto* u = std::get_if<Clause::Unwind>(&q->clauses.front().v);
  const auto* p = u ? std::get_if<ParameterE>(&u->expr.v) : nullptr;
  const QueryParamValue* v = p ? params.find(p->name) : nullptr;
  if (v == nullptr || (v->kind() != QueryParamKind::List && v->kind() != QueryParamKind::RowBatch &&
                       v->kind() != QueryParamKind::FlatRows))
    return nullptr;
  if (clauses_access_class(q->clauses) == AccessClass::ReadOnly || !small_write_fast_path_enabled()) return nullptr;
  return &u->expr;
}

// The checks of a statement with its values in place. Its boolean operands
// were checked when it was parsed; values bound since are checked by the
// binding.
Status<EngineError> check_bound_statement(const AnalyzedStatement& stmt) {
  DALQ_TRY(check_temporal_calls(stmt));
  return check_statement_scope(stmt);
}

// Binds and checks one statement that holds parameters. An UNWIND of
// parameter rows is first offered to the bulk write batches with the rows
// left in the parameter: their program, or none once the rows are written
// into the statement too (the statement is then compiled as any other).
Result<std::optional<Program>, EngineError> bind_statement(Database& db, AnalyzedStatement& stmt,
                                                           const QueryParams& params) {
  AnalyzedExpr* rows = unwind_rows_parameter(stmt, params);
  DALQ_TRY(bind_statement_parameters(stmt, params, rows));
  // A value bound as a boolean operand is checked as one written there.
  DALQ_TRY(normalize_statement_booleans(stmt));
  DALQ_TRY(check_bound_statement(stmt));
  if (rows == nullptr) return std::optional<Program>();
  const ClauseList& clauses = std::get<AnalyzedStatement::Query>(stmt.v).clauses;
  const bool write_only = clauses_access_class(clauses) == AccessClass::WriteOnly;
  DALQ_TRY(require_current_schema_for(db, write_only ? "write query" : "read-write query"));
  {
    bulk_rows::RowsPlanningScope scope(&params);
    if (auto fast = DALQ_TRY(bulk_write_fast_path(db, clauses)))
      return std::optional<Program>(DALQ_TRY(track_index_changes(db, std::move(*fast))));
  }
  auto bound = bind_param_expr(*rows, params);
  if (!bound.ok()) return make_err(EngineError::parse_error(bound.error()));
  return std::optional<Program>();
}

constexpr const char* kWholeGraphClearSql =
    "\nDELETE FROM edge_property;\nDELETE FROM edge;\nDELETE FROM node_property;\nDELETE FROM node;\nDELETE FROM "
    "graph_shape_edge_property;\nDELETE FROM graph_shape_edge_scope;\nDELETE FROM graph_shape_node_property;\nDELETE "
    "FROM graph_shape_node_scope;\n";

// MATCH (n) DETACH DELETE n: one unlabelled node variable without properties,
// path variable or WHERE, and a DETACH DELETE of exactly that variable.
bool is_whole_graph_clear(const ClauseList& clauses) {
  if (clauses.size() != 2) return false;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* d = std::get_if<Clause::DetachDelete>(&clauses[1].v);
  if (m == nullptr || d == nullptr || m->where_ || m->pattern.size() != 1) return false;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 1) return false;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || !node->labels.empty() || node->properties) return false;
  if (d->exprs.size() != 1) return false;
  const auto* v = std::get_if<VarE>(&d->exprs.front().v);
  return v != nullptr && v->name == *node->var;
}

Result<Program, EngineError> whole_graph_clear_program(Database& db) {
  const IndexCatalogs indexes = DALQ_TRY(index_catalogs_present(db.conn()));
  Program p;
  if (!indexes.any()) {
    p.emplace_back(op::WholeGraphClear{kWholeGraphClearSql});
  } else {
    // Inside a transaction of its own so that change tracking sees the deletions.
    p.emplace_back(op::BeginImmediate{});
    p.emplace_back(op::Exec{kWholeGraphClearSql});
    p.emplace_back(op::Commit{});
  }
  return p;
}

// Column name of one RETURN item of a UNION branch.
Result<std::string, EngineError> union_column_name(const AnalyzedExpr& e) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return a->name;
  if (const auto* v = std::get_if<VarE>(&e.v)) return v->name;
  if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      const auto* base = std::get_if<VarE>(&pa->base->v);
      const auto* key = std::get_if<VarE>(&pa->key->v);
      if (base && key) return base->name + "." + key->name;
    }
  }
  if (const auto* val = std::get_if<ValueE>(&e.v)) {
    const PrimV& p = val->value;
    if (std::holds_alternative<NullV>(p)) return std::string("null");
    if (const auto* b = std::get_if<BoolV>(&p)) return std::string(b->value ? "true" : "false");
    if (const auto* i = std::get_if<IntV>(&p)) return std::to_string(i->value);
    if (const auto* f = std::get_if<FloatV>(&p)) {
      std::string out;
      append_display_float(out, f->value);
      return out;
    }
    if (const auto* str = std::get_if<StringV>(&p)) {
      std::string out = "'";
      for (char c : str->value) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    return std::string("<list>");
  }
  if (std::holds_alternative<ListE>(e.v)) return std::string("<list>");
  return make_err(EngineError::invalid_query("UNION branch return item must have a deterministic column name"));
}

Result<std::vector<std::string>, EngineError> union_branch_columns(const ClauseList& clauses) {
  const Clause::Return* ret = nullptr;
  for (const Clause& c : clauses)
    if (const auto* r = std::get_if<Clause::Return>(&c.v)) ret = r;
  if (ret == nullptr) return make_err(EngineError::invalid_query("UNION branch must end with RETURN"));
  std::vector<std::string> names;
  for (const AnalyzedExpr& e : ret->exprs) names.push_back(DALQ_TRY(union_column_name(e)));
  return names;
}

bool branch_writes(const ClauseList& clauses) {
  for (const Clause& c : clauses)
    if (std::holds_alternative<Clause::Create>(c.v) || std::holds_alternative<Clause::Merge>(c.v) ||
        std::holds_alternative<Clause::Set>(c.v) || std::holds_alternative<Clause::Delete>(c.v) ||
        std::holds_alternative<Clause::DetachDelete>(c.v))
      return true;
  return false;
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + std::string("\"") + names[i] + "\"";
  return out + "]";
}

std::string trim_select(std::string_view sql) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!sql.empty() && space(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && (space(sql.back()) || sql.back() == ';')) sql.remove_suffix(1);
  return std::string(sql);
}

Result<Program, EngineError> compile_union(Database& db, const AnalyzedStatement::Union& u) {
  if (u.parts.empty()) return make_err(EngineError::invalid_query("UNION query must contain at least two branches"));
  std::vector<const ClauseList*> branches{&u.first};
  for (const auto& part : u.parts) branches.push_back(&part.clauses);
  const std::vector<std::string> columns = DALQ_TRY(union_branch_columns(u.first));
  for (size_t i = 0; i < columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (columns[i] == columns[j])
        return make_err(
            EngineError::invalid_query(fmt::format("UNION result contains duplicate column '{}'", columns[i])));
  for (size_t b = 1; b < branches.size(); ++b) {
    const std::vector<std::string> got = DALQ_TRY(union_branch_columns(*branches[b]));
    if (got != columns)
      return make_err(EngineError::invalid_query(fmt::format("DifferentColumnsInUnion: expected columns {}, got {}",
                                                             list_text(columns), list_text(got))));
  }
  const bool all = u.parts.front().all;
  for (const auto& part : u.parts)
    if (part.all != all) return make_err(EngineError::invalid_query("InvalidClauseComposition: UNION and UNION ALL cannot be mixed in one statement"));
  for (const ClauseList* b : branches)
    if (branch_writes(*b)) return make_err(EngineError::invalid_query("UNION branches with writes are not supported yet"));

  const std::string T = quote_sql_ident("__union_rows");
  const std::string B = quote_sql_ident("__branch_ord");
  const std::string R = quote_sql_ident("__row_ord");
  // The rows table numbers its value columns: the result's names are the
  // user's, which SQLite could take for one another (x and X) or for the
  // table's own ("__row_ord"). They are given in the final SELECT only.
  const auto value_column = [](size_t i) { return quote_sql_ident(fmt::format("c{}", i)); };
  std::string C, shown;
  for (size_t i = 0; i < columns.size(); ++i) {
    C += (i ? ", " : "") + value_column(i);
    shown += fmt::format("{}{} AS {}", i ? ", " : "", value_column(i), quote_sql_ident(columns[i]));
  }
  std::vector<uint8_t> kinds(columns.size(), 0);
  Program program;
  program.emplace_back(op::BeginDeferred{});
  program.emplace_back(op::Exec{fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0} ({1});\nDELETE FROM {2};", T,
                                            B + " INTEGER, " + R + " INTEGER" + (C.empty() ? "" : ", " + C), T)});
  for (size_t b = 0; b < branches.size(); ++b) {
    Program steps = DALQ_TRY(compile_query(db, *branches[b]));
    const op::YieldSelect* result = nullptr;
    Program prep;
    for (const Op& o : steps) {
      if (o.kind() == OpKind::BeginDeferred || o.kind() == OpKind::BeginImmediate || o.kind() == OpKind::Commit)
        continue;
      if (const auto* y = o.get<op::YieldSelect>()) {
        if (result) return make_err(EngineError::invalid_query("UNION branch produced multiple result streams"));
        result = y;
        continue;
      }
      if (result)
        return make_err(EngineError::invalid_query(
            fmt::format("UNION branch has non-transaction operation after RETURN: {}", op_name(o.kind()))));
      prep.push_back(o);
    }
    if (!result) return make_err(EngineError::invalid_query("UNION branch must produce a RETURN result"));
    std::vector<uint8_t> bk = result->column_kinds;
    bk.resize(columns.size(), 0);
    if (b == 0) kinds = bk;
    else
      for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] != bk[i]) kinds[i] = 0;
    for (Op& o : prep) program.push_back(std::move(o));
    program.emplace_back(op::Exec{fmt::format(
        "\nINSERT INTO {0} ({1})\nSELECT\n  {2} AS {3},\n  ROW_NUMBER() OVER () AS {4},\n  __branch.*\nFROM (\n{5}\n) AS "
        "__branch;\n",
        T, B + ", " + R + (C.empty() ? "" : ", " + C), b, B, R, trim_select(result->select_sql))});
  }
  // Rows are one when their values are equivalent: a value column may hold
  // lists or maps, which compare by their canonical key; nodes,
  // relationships and paths by identity.
  std::string partition;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string column = value_column(i);
    partition += (i ? ", " : "") + (kinds[i] == 0 ? sql_equivalence_key(column) : column);
  }
  std::string select =
      all ? fmt::format("SELECT {0} FROM {1} ORDER BY {2}, {3};", shown, T, B, R)
          : fmt::format(
                "\nWITH __dedup AS (\n  SELECT\n    *,\n    ROW_NUMBER() OVER (\n      PARTITION BY {0}\n      ORDER BY "
                "{1}, {2}\n    ) AS {3}\n  FROM {4}\n)\nSELECT {5}\nFROM __dedup\nWHERE {3} = 1\nORDER BY {1}, {2};\n",
                partition, B, R, quote_sql_ident("__distinct_rn"), T, shown);
  program.emplace_back(op::YieldSelect{std::move(select), std::move(kinds), nullptr});
  program.emplace_back(op::Commit{});
  return program;
}

Result<CompiledStatement, EngineError> compile_command(Database& db, const AnalyzedCommand& cmd) {
  if (std::holds_alternative<AnalyzedCommand::CreateFulltextIndex>(cmd.v) ||
      std::holds_alternative<AnalyzedCommand::CreateVectorIndex>(cmd.v) ||
      std::holds_alternative<AnalyzedCommand::Drop>(cmd.v))
    drop_kept_writes(db);
  // Index commands and migration change what compiling reads of the layout
  // and the index catalogs: it is read afresh until their transaction ends.
  if (!std::holds_alternative<AnalyzedCommand::ShowCurrentGraphShape>(cmd.v) &&
      !std::holds_alternative<AnalyzedCommand::CreateConstraint>(cmd.v))
    note_layout_change(db.conn());
  return std::visit(
      [&](const auto& c) -> Result<CompiledStatement, EngineError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AnalyzedCommand::CreateConstraint>) {
          // Constraints are accepted and not enforced: an empty program.
          return CompiledStatement{};
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::Drop>) {
          return compile_drop_index(db, c);
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::VacuumDatabase>) {
          return compile_vacuum_database(db);
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::CreateIndex>) {
          return compile_create_index(db, c);
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::CreateFulltextIndex>) {
          return compile_create_fulltext_index(db, c);
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::CreateVectorIndex>) {
          return compile_create_vector_index(db, c);
        } else if constexpr (std::is_same_v<T, AnalyzedCommand::ShowCurrentGraphShape>) {
          return compile_show_graph_shape(db, c);
        } else {
          static_assert(std::is_same_v<T, AnalyzedCommand::MigrateDatabase>);
          return compile_migrate_database();
        }
      },
      cmd.v);
}

}  // namespace

EngineError not_supported_yet(std::string_view what) {
  return EngineError::invalid_query(fmt::format("{} is not supported yet", what));
}

bool small_write_fast_path_value_enabled(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  if (!is_valid_utf8(v)) return true;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower == "0" || lower == "false" || lower == "off" || lower == "no");
}

bool small_write_fast_path_enabled() { return small_write_fast_path_value_enabled(std::getenv("DALQ_SMALL_WRITE_FAST_PATH")); }

Status<EngineError> require_current_schema_for(const Database& db, std::string_view operation) {
  if (db.schema_version == kCurrentSchemaVersion) return Unit{};
  return make_err(EngineError::invalid_query(
      fmt::format("Dalq database schema version {} is read-only in this runtime; run MIGRATE DATABASE to upgrade to "
                  "schema version {} before executing {}",
                  db.schema_version, kCurrentSchemaVersion, operation)));
}

CompiledStatement read_select_program(std::string select_sql, std::vector<uint8_t> column_kinds) {
  Program p;
  p.reserve(3);
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::YieldSelect{std::move(select_sql), std::move(column_kinds), nullptr});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

CompiledStatement read_select_program_for_columns(std::string select_sql, size_t column_count) {
  return read_select_program(std::move(select_sql), std::vector<uint8_t>(column_count, 0));
}

AccessClass statement_access_class(const AnalyzedStatement& stmt) {
  using S = AnalyzedStatement;
  if (const auto* q = std::get_if<S::Query>(&stmt.v)) return clauses_access_class(q->clauses);
  if (const auto* u = std::get_if<S::Union>(&stmt.v)) {
    AccessClass c = clauses_access_class(u->first);
    for (const auto& part : u->parts) c = combine_class(c, clauses_access_class(part.clauses));
    return c;
  }
  if (const auto* ex = std::get_if<S::Explain>(&stmt.v))
    return clauses_access_class(ex->clauses) == AccessClass::ReadOnly ? AccessClass::ReadOnly : AccessClass::ReadWrite;
  if (std::holds_alternative<S::Analyze>(stmt.v)) return AccessClass::WriteOnly;
  if (std::holds_alternative<S::Pragma>(stmt.v)) return AccessClass::ReadWrite;
  const auto& cmd = std::get<S::Command>(stmt.v).command;
  return std::holds_alternative<AnalyzedCommand::ShowCurrentGraphShape>(cmd.v) ? AccessClass::ReadOnly
                                                                                : AccessClass::WriteOnly;
}

Result<Program, EngineError> lower_read_query(Database& db, const ClauseList& clauses) {
  // One SELECT where the read allows it, else the staged pipeline.
  return read_query_program(db, clauses);
}

namespace {

Result<Program, EngineError> compile_write_query(Database& db, const ClauseList& clauses, AccessClass access) {
  if (access == AccessClass::WriteOnly) {
    DALQ_TRY(require_current_schema_for(db, "write query"));
    if (small_write_fast_path_enabled())
      if (auto fast = DALQ_TRY(bulk_write_fast_path(db, clauses))) return std::move(*fast);
    return compile_staged_pipeline(db, clauses);
  }
  DALQ_TRY(require_current_schema_for(db, "read-write query"));
  if (is_whole_graph_clear(clauses)) return whole_graph_clear_program(db);
  return compile_staged_pipeline(db, clauses);
}

}  // namespace

Result<Program, EngineError> compile_query(Database& db, const ClauseList& clauses) {
  if (first_clause_is_index_procedure(clauses)) {
    if (auto fulltext = DALQ_TRY(compile_fulltext_procedure(db, clauses))) return std::move(*fulltext);
    if (read_fast_path_enabled())
      if (auto filtered = DALQ_TRY(emit_filtered_vector_read(db, clauses))) return std::move(*filtered);
    if (auto vector = DALQ_TRY(compile_vector_procedure(db, clauses))) return std::move(*vector);
  }
  // Shortest paths are searched on one road only, whatever the switches of
  // the others.
  if (auto shortest = shortest_path_read(clauses, db.statement_pool)) {
    if (!shortest->program) return make_err(EngineError::invalid_query(shortest->refusal));
    return std::move(shortest->program->steps);
  }
  const AccessClass access = clauses_access_class(clauses);
  if (access == AccessClass::ReadOnly) return lower_read_query(db, clauses);
  return track_index_changes(db, DALQ_TRY(compile_write_query(db, clauses, access)));
}

namespace {

// The steps every query program gets around its own: temp-object cleanup
// first, and the clock's when the program reads it.
CompiledStatement wrap_query_program(Database& db, Program program, bool explain) {
  CompiledStatement cs{std::move(program), explain};
  prepend_temp_cleanup_step(cs.steps, db.statement_pool);
  if (program_uses_clock_tables(cs.steps)) add_clock_prelude(cs.steps);
  return cs;
}

}  // namespace

Result<CompiledStatement, EngineError> compile_statement(Database& db, const AnalyzedStatement& stmt) {
  using S = AnalyzedStatement;
  // A query, a union, or an EXPLAIN of a query: EXPLAIN runs the query's own
  // program (inside a savepoint the stream rolls back); ANALYZE changes
  // nothing in what runs.
  const ClauseList* clauses = nullptr;
  if (const auto* q = std::get_if<S::Query>(&stmt.v)) clauses = &q->clauses;
  const auto* ex = std::get_if<S::Explain>(&stmt.v);
  if (ex) clauses = &ex->clauses;
  if (clauses || std::holds_alternative<S::Union>(stmt.v)) {
    auto program = clauses ? compile_query(db, *clauses) : compile_union(db, std::get<S::Union>(stmt.v));
    return wrap_query_program(db, DALQ_TRY(std::move(program)), ex != nullptr);
  }
  if (std::holds_alternative<S::Analyze>(stmt.v)) return compile_analyze(db);
  if (const auto* p = std::get_if<S::Pragma>(&stmt.v)) return compile_pragma(*p);
  return compile_command(db, std::get<S::Command>(stmt.v).command);
}

namespace {

Result<PreparedScript, EngineError> prepare_statement_here(Database& db, const std::string& text,
                                                           const QueryParams& params) {
  const StatementCache::Shared shared = DALQ_TRY(cached_parse(db, text));
  if (shared->size() == 1) {
    const auto compile_one = [&db](const AnalyzedStatement& held,
                                   const QueryParams& values) -> Result<Program, EngineError> {
      const WholeAnchorLiterals whole(!values.empty());
      // Without parameters the statement is compiled as the cache holds it;
      // binding works on a copy.
      if (!held.has_parameters) {
        DALQ_TRY(check_bound_statement(held));
        return compile_query(db, std::get<AnalyzedStatement::Query>(held.v).clauses);
      }
      AnalyzedStatement stmt = held;
      if (auto fast = DALQ_TRY(bind_statement(db, stmt, values))) return std::move(*fast);
      return compile_query(db, std::get<AnalyzedStatement::Query>(stmt.v).clauses);
    };
    if (auto read = DALQ_TRY(compile_and_cache_read(db, text, shared->front(), params, compile_one)))
      return std::move(*read);
    if (auto write = DALQ_TRY(compile_and_cache_write(db, text, shared->front(), params, compile_one)))
      return std::move(*write);
  }
  const std::vector<AnalyzedStatement>& statements = *shared;
  PreparedScript script;
  script.summary.statement_count = statements.size();
  for (size_t i = 0; i < statements.size(); ++i) {
    const AccessClass c = statement_access_class(statements[i]);
    script.summary.access_class = i == 0 ? c : combine_class(script.summary.access_class, c);
    if (const auto* ex = std::get_if<AnalyzedStatement::Explain>(&statements[i].v)) {
      ++script.summary.explain_count;
      if (ex->option != 0) ++script.summary.explain_analyze_count;
    }
  }
  script.statements.reserve(statements.size());
  // Statements after one that creates an index track the changes of that
  // index's family.
  struct CreatedScope {
    ~CreatedScope() { t_created_in_script = {}; }
  } created_scope;
  for (const AnalyzedStatement& held : statements) {
    if (const auto* c = std::get_if<AnalyzedStatement::Command>(&held.v)) {
      if (std::holds_alternative<AnalyzedCommand::CreateFulltextIndex>(c->command.v))
        t_created_in_script.fulltext = true;
      if (std::holds_alternative<AnalyzedCommand::CreateVectorIndex>(c->command.v)) t_created_in_script.vector = true;
    }
    if (!held.has_parameters) {
      DALQ_TRY(check_bound_statement(held));
      script.statements.push_back(DALQ_TRY(compile_statement(db, held)));
      continue;
    }
    // UNWIND $rows ... may be planned by the bulk batches on the parameter's
    // rows; every other statement takes the general compiler.
    AnalyzedStatement stmt = held;
    if (auto fast = DALQ_TRY(bind_statement(db, stmt, params))) {
      script.statements.push_back(wrap_query_program(db, std::move(*fast), false));
      continue;
    }
    script.statements.push_back(DALQ_TRY(compile_statement(db, stmt)));
  }
  return script;
}

}  // namespace

Result<bool, EngineError> script_writes(Database& db, const std::string& text) {
  return with_compile_stack([&]() -> Result<bool, EngineError> {
    const StatementCache::Shared shared = DALQ_TRY(cached_parse(db, text));
    for (const AnalyzedStatement& stmt : *shared)
      if (!std::holds_alternative<AnalyzedStatement::Pragma>(stmt.v) &&
          statement_access_class(stmt) != AccessClass::ReadOnly)
        return true;
    return false;
  });
}

Result<PreparedScript, EngineError> prepare_statement(Database& db, const std::string& text,
                                                      const QueryParams& params) {
  const LayoutFactsScope facts(db.conn(), db.connection_state ? &db.connection_state->layout : nullptr);
  return with_compile_stack([&] { return prepare_statement_here(db, text, params); });
}

}  // namespace dalq
