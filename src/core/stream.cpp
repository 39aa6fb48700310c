#include "core/stream.h"

#include <fmt/format.h>

#include "core/backends/default/runtime/compile/literal_shape.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/bound_input.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/database.h"
#include "core/explain_trace.h"
#include "core/migration.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "core/step_support.h"
#include "core/stop_control.h"
#include "core/transaction.h"
#include "types/name_mark.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr const char* kTxClockFromStatement =
    "CREATE TEMP TABLE IF NOT EXISTS __dalq_tx_clock(epoch_millis INTEGER NOT NULL);"
    "INSERT INTO temp.__dalq_tx_clock(epoch_millis) SELECT epoch_millis FROM temp.__dalq_stmt_clock "
    "WHERE NOT EXISTS (SELECT 1 FROM temp.__dalq_tx_clock) LIMIT 1;";

bool table_exists(sqlite3* db, const char* name) {
  auto stmt = prepare_statement_sql(db, "SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = ?1");
  if (!stmt.ok() || !bind_text(db, stmt.value().get(), 1, name).ok()) return false;
  return sqlite3_step(stmt.value().get()) == SQLITE_ROW;
}

constexpr const char* kHostTransactionOpen =
    "a transaction is open on this database: run the statement through it (dalq_tx_run, dalq_tx_exec_start) "
    "or commit or roll it back first";
constexpr const char* kHostTransactionLost =
    "the transaction was rolled back by SQLite after an earlier error: roll it back or close it";
constexpr const char* kStreamTransactionWrote =
    "another stream of this database is still open in a transaction that writes or explains a statement: "
    "read it to its end (dalq_stream_next_table until no table is left) or close it (dalq_exec_close) "
    "before starting a write";

// Keeps Database::transaction_stream in step with the stream's ownership.
void note_transaction_holder(StatementStream& s) {
  if (s.inside_outer_transaction || s.database == nullptr) return;
  Database& db = *s.database;
  if (s.owns_transaction && !s.finished) db.transaction_stream = &s;
  else if (db.transaction_stream == &s) db.transaction_stream = nullptr;
}

void park_reads(StatementStream& s) {
  if (s.database && s.database->connection_state) park_reads_under_way(*s.database->connection_state);
}

// Notes the stream's ownership when a call on it returns, however it returns.
struct HolderNote {
  StatementStream& s;
  ~HolderNote() { note_transaction_holder(s); }
};

Status<std::string> begin_explain(StatementStream& s, const std::string& name) {
  DALQ_TRY(open_explain_savepoint(s.connection, name));
  s.explain_savepoint = name;
  ++s.database->explain_savepoints_open;
  return Unit{};
}

// Rolls back the stream's explain savepoint, if it has one open.
Status<std::string> end_explain(StatementStream& s) {
  if (!s.explain_savepoint) return Unit{};
  const std::string name = std::move(*s.explain_savepoint);
  s.explain_savepoint.reset();
  --s.database->explain_savepoints_open;
  return rollback_explain_savepoint(s.connection, name);
}

// A stream without resources yet: a kept write run directly needs none.
std::unique_ptr<StatementStream> bare_stream(Database& db, sqlite3* conn, const ExecOptions& options,
                                             bool inside_outer) {
  auto s = std::make_unique<StatementStream>();
  s->database = &db;
  s->connection = conn;
  s->row_limit = options.row_limit;
  s->inside_outer_transaction = inside_outer;
  return s;
}

std::unique_ptr<StatementStream> new_stream(Database& db, sqlite3* conn, const ExecOptions& options,
                                            bool inside_outer) {
  auto s = bare_stream(db, conn, options, inside_outer);
  s->resources = std::make_shared<StreamResources>(conn, options.params);
  return s;
}

constexpr const char* kStatementSavepoint = "__dalq_stmt_sp";

// A name for a statement savepoint about to open.
std::string statement_savepoint_name(Database& db) {
  if (db.statement_savepoints_open == 0) return kStatementSavepoint;
  return fmt::format("__dalq_stmt_sp_{}", db.next_statement_savepoint++);
}

// SAVEPOINT, RELEASE or ROLLBACK TO a statement savepoint: prepared once
// for the fixed name, parsed each time for a numbered one.
Status<std::string> savepoint_command(sqlite3* conn, const char* command, const std::string& name) {
  const std::string sql = fmt::format("{} {}", command, name);
  if (name == kStatementSavepoint) return exec_pooled(conn, sql);
  return exec_sql(conn, sql);
}

// One statement, not EXPLAIN, whose program reads in a deferred transaction
// it begins itself (steps before the begin, such as the temp-object cleanup,
// touch only temporary objects).
bool is_plain_read(const PreparedScript& script) {
  if (script.statements.size() != 1 || script.statements.front().explain) return false;
  bool begun = false;
  for (const Op& op : script.statements.front().steps) {
    if (op.kind() == OpKind::BeginImmediate) return false;
    if (op.kind() == OpKind::BeginDeferred) {
      if (begun) return false;
      begun = true;
    } else if (!begun && op.kind() != OpKind::NativeStep) {
      return false;
    }
  }
  return begun;
}

// Whether the first statement's program runs in a transaction it begins
// itself (after steps that touch only temporary objects) and has no step
// that must run outside one: such a program can run in the transaction its
// compiling began, its begin step finding it open.
bool runs_in_own_transaction(const PreparedScript& script) {
  if (script.statements.empty()) return false;
  bool begun = false;
  for (const Op& op : script.statements.front().steps) {
    switch (op.kind()) {
      case OpKind::BeginDeferred:
      case OpKind::BeginImmediate: begun = true; break;
      case OpKind::WholeGraphClear:
      case OpKind::StandaloneGraphRewrite:
      case OpKind::VacuumDatabase:
      case OpKind::MigrateDatabase: return false;
      case OpKind::NativeStep: break;
      default:
        if (!begun) return false;
    }
  }
  return begun;
}

// The write program kept for this text and these values, taken by the
// stream: nothing when there is none (the caller compiles). A kept write
// that runs without a program leaves an empty script and the stream without
// resources (it needs none); any other gets its resources, holding `params`.
// A program kept from an earlier run compiles nothing and adds no row.
std::optional<Result<PreparedScript, EngineError>> take_kept_write(Database& db, StatementStream& s,
                                                                  std::string_view text, const QueryParams& params) {
  bool began = false;
  std::string busy;
  auto kept =
      cached_write_program(db, text, params, s.inside_outer_transaction ? nullptr : &began, &s.kept_write, &busy);
  if (!busy.empty()) return make_err(EngineError::internal(std::move(busy)));
  if (!kept && !s.kept_write.taken()) return std::nullopt;
  // Statistics counts earlier node CREATEs of the transaction left in memory
  // are written before a statement that may read or change them: any but
  // another such CREATE.
  if (kept ? !kept->undoes_itself : !s.kept_write.in_host) {
    if (auto st = write_pending_shape_counts(db); !st.ok()) {
      if (began) (void)exec_sql(s.connection, "ROLLBACK");
      s.kept_write = KeptWriteCall{};
      return make_err(EngineError::internal(st.error()));
    }
  }
  s.owns_transaction = began;
  s.owns_write_transaction = began;
  if (s.kept_write.taken()) return PreparedScript{};
  s.resources = std::make_shared<StreamResources>(s.connection, params);
  return std::move(*kept);
}

// A text that writes is compiled in the write transaction it will run in,
// begun before compiling reads anything. SQLite cannot wait for the write
// lock when a transaction that has read asks for it (another connection may
// have written since): the names a statement creates would fail at once
// instead of waiting the busy timeout, and an index another connection
// created between compiling and running would miss the statement's changes.
// The program then runs in this transaction (its begin step finds it open)
// unless it has steps that must run outside one: those begin afresh.
Result<PreparedScript, EngineError> prepare_in_write_transaction(Database& db, StatementStream& s,
                                                                 const std::string& text) {
  sqlite3* conn = s.connection;
  const CatalogMarks marks = db.catalog.marks();
  if (auto st = exec_pooled(conn, "BEGIN IMMEDIATE"); !st.ok()) return make_err(EngineError::internal(st.error()));
  const sqlite3_int64 changes = sqlite3_total_changes64(conn);
  auto prepared = prepare_statement(db, text, s.resources->params);
  const bool added = sqlite3_total_changes64(conn) != changes;
  if (prepared.ok() && (added || runs_in_own_transaction(prepared.value()))) {
    if (added) s.dictionary_marks = marks;
    s.owns_transaction = true;
    s.owns_write_transaction = true;
    return prepared;
  }
  if (added) {
    if (db.connection_state) park_reads_under_way(*db.connection_state);
    (void)exec_pooled(conn, "ROLLBACK");
    db.catalog.forget_above(marks);
  } else {
    (void)exec_pooled(conn, "COMMIT");
  }
  return prepared;
}

// Compiling a statement that creates names adds them to the dictionaries.
// Those rows belong to the statement: compiling runs under a savepoint that,
// when it added rows, becomes the statement's own transaction (or, inside a
// host transaction, its statement savepoint), so that a statement that fails
// leaves no new dictionary row behind. Outside a host transaction the
// savepoint is released at once when compiling changed nothing.
// The stream's resources, holding `params`, are made here. A text with a
// kept program for these values was taken before (start_kept_on).
Result<PreparedScript, EngineError> prepare_under_savepoint(Database& db, StatementStream& s, const std::string& text,
                                                            const QueryParams& params) {
  sqlite3* conn = s.connection;
  // Statistics counts kept node CREATEs of the transaction left in memory
  // are written before a statement compiled afresh.
  if (auto st = write_pending_shape_counts(db); !st.ok()) return make_err(EngineError::internal(st.error()));
  s.resources = std::make_shared<StreamResources>(conn, params);
  // Inside the transaction of a stream the host still reads (a read that
  // joins it: make_way_for_stream let nothing else through).
  if (!s.inside_outer_transaction && !in_autocommit(conn))
    return prepare_statement(db, text, s.resources->params);
  if (!s.inside_outer_transaction && sqlite3_db_readonly(conn, "main") == 0 && DALQ_TRY(script_writes(db, text)))
    return prepare_in_write_transaction(db, s, text);
  const CatalogMarks marks = db.catalog.marks();
  const sqlite3_int64 changes = sqlite3_total_changes64(conn);
  const std::string name = statement_savepoint_name(db);
  if (auto st = savepoint_command(conn, "SAVEPOINT", name); !st.ok()) return make_err(EngineError::internal(st.error()));
  auto prepared = prepare_statement(db, text, s.resources->params);
  const bool added = sqlite3_total_changes64(conn) != changes;
  // Inside a host transaction the savepoint is kept as the first statement's
  // own one, whether or not compiling added rows: releasing it here only for
  // that statement to open another costs two statements per statement.
  const bool keep = added || (s.inside_outer_transaction && prepared.ok() && !prepared.value().statements.empty());
  if (prepared.ok() && keep) {
    if (added) s.dictionary_marks = marks;
    if (s.inside_outer_transaction) {
      s.statement_savepoint = name;
      ++db.statement_savepoints_open;
    } else {
      s.owns_transaction = true;  // the savepoint began the transaction the program commits
    }
    return prepared;
  }
  // A read that added nothing runs in the transaction the savepoint began:
  // its begin step finds it open, and the dictionary and the graph are read
  // under one lock instead of a release and a second begin.
  if (prepared.ok() && !added && !s.inside_outer_transaction && is_plain_read(prepared.value())) {
    s.owns_transaction = true;
    return prepared;
  }
  if (added) {
    if (db.connection_state) park_reads_under_way(*db.connection_state);
    (void)savepoint_command(conn, "ROLLBACK TO", name);
  }
  (void)savepoint_command(conn, "RELEASE", name);
  if (added) db.catalog.forget_above(marks);
  return prepared;
}

// After a failure has rolled the statement back: the dictionary rows its
// compiling added are gone, and so must be their cached ids.
void forget_statement_dictionary_rows(StatementStream& s) {
  if (s.dictionary_marks) s.database->catalog.forget_above(*s.dictionary_marks);
}

// The stream of a script compiled (or kept) for the text.
std::unique_ptr<StatementStream> stream_of_script(Database& db, std::unique_ptr<StatementStream> stream,
                                                  std::string_view text, PreparedScript script) {
  if (stream->kept_write.taken()) {
    stream->summary.statement_count = 1;
    stream->summary.access_class = stream->kept_write.access;
    return stream;
  }
  stream->summary = script.summary;
  stream->queue = build_statement_program(db, text, std::move(script.statements));
  if (script.undoes_itself && !stream->queue.empty()) stream->queue.front().undoes_itself = true;
  return stream;
}

// A stream over the kept program of the text, started; none when the text
// has none for these values. A program kept from an earlier run compiles
// nothing and adds no row, and its text was checked when it was kept: it is
// looked up as given.
Result<std::unique_ptr<StatementStream>, std::string> start_kept_on(Database& db, sqlite3* conn, std::string_view text,
                                                                    const ExecOptions& options, bool inside_outer) {
  const KeptKind kind = kept_program_kind(db, text);
  if (kind == KeptKind::Write) {
    auto stream = bare_stream(db, conn, options, inside_outer);
    auto kept = take_kept_write(db, *stream, text, options.params);
    if (!kept) return std::unique_ptr<StatementStream>();
    if (!kept->ok()) return make_err(kept->error().display());
    auto started = stream_of_script(db, std::move(stream), text, std::move(*kept).value());
    note_transaction_holder(*started);
    return started;
  }
  if (kind != KeptKind::Read) return std::unique_ptr<StatementStream>();
  auto stream = new_stream(db, conn, options, inside_outer);
  // Inside the transaction of a stream the host still reads, the read joins
  // it as it would the host's.
  const bool standalone = !inside_outer && in_autocommit(conn);
  auto kept = start_kept_read(db, text, stream->resources->params, stream->row_limit, standalone,
                              stream->kept_table);
  if (!kept) return std::unique_ptr<StatementStream>();
  stream->kept = std::move(kept->program);
  stream->owns_transaction = kept->began;
  stream->summary.statement_count = 1;
  stream->summary.access_class = AccessClass::ReadOnly;
  note_transaction_holder(*stream);
  return stream;
}

// `front_end_refused`, when given, is set when the parser or the analysis
// refused the text (nothing of it ran).
Result<std::unique_ptr<StatementStream>, std::string> start_on(Database& db, sqlite3* conn, const std::string& text,
                                                               const ExecOptions& options, bool inside_outer,
                                                               bool* front_end_refused = nullptr) {
  if (!inside_outer) DALQ_TRY(make_way_for_text(db, text));
  auto kept = DALQ_TRY(start_kept_on(db, conn, text, options, inside_outer));
  if (kept) return kept;
  // A write of one node whose values are written in the text runs as the
  // text with those values as parameters, so that texts differing only in
  // the values share one kept program (literal_shape.h). A report of the
  // front end quotes the statement: that of the text as the host wrote it,
  // not of the text with parameters in place of its values.
  if (options.params.empty() && program_cache_enabled())
    if (auto shape = literal_write_shape(text)) {
      ExecOptions with = options;
      with.params = std::move(shape->params);
      bool refused = false;
      auto shaped = start_on(db, conn, shape->text, with, inside_outer, &refused);
      if (shaped.ok() || !refused) return shaped;
    }
  auto stream = bare_stream(db, conn, options, inside_outer);
  auto prepared = prepare_under_savepoint(db, *stream, text, options.params);
  if (!prepared.ok()) {
    if (front_end_refused) *front_end_refused = prepared.error().kind == EngineError::Kind::ParseError;
    return make_err(prepared.error().display());
  }
  auto started = stream_of_script(db, std::move(stream), text, std::move(prepared).value());
  note_transaction_holder(*started);
  return started;
}

// Lets go of the stream's hold on its resources; tables still open keep them.
void release_resources(StatementStream& s) { s.resources.reset(); }

// What a result table holds: the stream's resources and the temp tables only
// this result reads, dropped once the table lets go (its statement is
// finalized or reset by then).
struct ResultHold {
  std::shared_ptr<StreamResources> resources;
  sqlite3* connection = nullptr;
  std::shared_ptr<ConnectionState> state;  // where the tables are held
  std::vector<std::string> tables;

  ResultHold() = default;
  ResultHold(const ResultHold&) = delete;
  ResultHold& operator=(const ResultHold&) = delete;
  ~ResultHold() {
    const StopShield cleanup;
    if (state) let_go_result_tables(*state, tables);
    std::string drops;
    for (const std::string& t : tables) drops += "DROP TABLE IF EXISTS temp." + quote_sql_ident(t) + ";";
    if (!drops.empty()) (void)exec_sql(connection, drops);
  }
};

// The statement savepoint of a stream inside a host transaction.
Status<std::string> open_statement_savepoint(StatementStream& s) {
  if (!s.inside_outer_transaction || s.statement_savepoint) return Unit{};
  std::string name = statement_savepoint_name(*s.database);
  DALQ_TRY(savepoint_command(s.connection, "SAVEPOINT", name));
  s.statement_savepoint = std::move(name);
  ++s.database->statement_savepoints_open;
  return Unit{};
}

// Keeps the statement's work (release) or undoes it (rollback to, then release).
void close_statement_savepoint(StatementStream& s, bool undo) {
  if (!s.statement_savepoint) return;
  const StopShield cleanup;
  const std::string name = std::move(*s.statement_savepoint);
  s.statement_savepoint.reset();
  --s.database->statement_savepoints_open;
  if (undo) (void)savepoint_command(s.connection, "ROLLBACK TO", name);
  (void)savepoint_command(s.connection, "RELEASE", name);
}

Status<std::string> run_step(StatementStream& s, const Op& op, std::optional<ResultTable>& table_out) {
  const bool tx_stream = s.inside_outer_transaction;
  switch (op.kind()) {
    case OpKind::MigrateDatabase:
    {
      if (tx_stream) return make_err(std::string("MIGRATE DATABASE cannot run inside an open transaction"));
      const MigrationResult result = DALQ_TRY(migrate_database(s.connection, s.database->schema_version));
      return exec_sql(s.connection, migration_report_sql(result));
    }
    case OpKind::VacuumDatabase:
      if (tx_stream) return make_err(std::string("VACUUM DATABASE cannot run inside an open transaction"));
      return apply_op_nonyield(s.connection, op, s.owns_transaction, false);
    case OpKind::YieldSelect: {
      const auto& y = *op.get<op::YieldSelect>();
      // The tables a native step just filled for this SELECT, when it chose them.
      const auto chosen = take_announced_result_tables(s.connection, y.select_sql);
      const std::string chosen_sql = chosen && !chosen->suffix.empty() ? chosen->rewrite(y.select_sql) : std::string();
      ResultTable t = DALQ_TRY(prepare_result_table(s.connection, chosen_sql.empty() ? y.select_sql : chosen_sql,
                                                    y.column_kinds, s.row_limit,
                                                    s.database ? s.database->statement_pool : nullptr,
                                                    y.binds.empty() ? nullptr : &y.binds));
      if (chosen) t.tables_hold = hold_tables_for_result(s.connection, chosen->names());
      if (s.database) t.state = s.database->connection_state;
      if (y.drop_tables.empty()) {
        t.keep_alive = s.resources;
      } else {
        auto hold = std::make_shared<ResultHold>();
        hold->resources = s.resources;
        hold->connection = s.connection;
        hold->tables = y.drop_tables;
        hold->state = connection_state(s.connection);
        if (hold->state) hold_result_tables(*hold->state, hold->tables);
        t.keep_alive = std::move(hold);
      }
      table_out = std::move(t);
      return Unit{};
    }
    case OpKind::BindRowsSource: {
      const auto& b = *op.get<op::BindRowsSource>();
      auto r = bind_rows_source_step(s.connection, s.database->bind_rows_module_registered,
                                     s.resources->temp_objects, s.resources->sources, b.name, b.rows);
      if (!r.ok()) rollback_owned_transaction(s.connection, s.owns_transaction, s.inside_outer_transaction);
      return r;
    }
    case OpKind::BindRowsMaterializedSource: {
      const auto& b = *op.get<op::BindRowsMaterializedSource>();
      if (!b.rows) return make_err(std::string("BindRowsMaterializedSource has no rows"));
      auto r = bind_rows_materialized_source_step(s.connection, s.resources->temp_objects, b.name, *b.rows);
      if (!r.ok()) rollback_owned_transaction(s.connection, s.owns_transaction, s.inside_outer_transaction);
      return r;
    }
    default: {
      // A step that begins a write transaction while a stream the host still
      // reads holds one (started after this stream's previous statement).
      const OpKind k = op.kind();
      if (!tx_stream && !s.owns_transaction && !in_autocommit(s.connection) &&
          (k == OpKind::BeginImmediate || k == OpKind::WholeGraphClear || k == OpKind::StandaloneGraphRewrite))
        DALQ_TRY(make_way_for_stream(*s.database, true));
      auto r = apply_op_nonyield(s.connection, op, s.owns_transaction, s.inside_outer_transaction);
      if (op.kind() == OpKind::BeginImmediate && s.owns_transaction) s.owns_write_transaction = true;
      if (!s.owns_transaction) s.owns_write_transaction = false;
      return r;
    }
  }
}

// A table of one of the small SELECTs an explained statement yields.
Result<std::optional<ResultTable>, std::string> explain_table(StatementStream& s, const std::string& sql) {
  ResultTable t = DALQ_TRY(prepare_result_table(s.connection, sql, {}, s.row_limit));
  t.keep_alive = s.resources;
  return std::optional<ResultTable>(std::move(t));
}

// SQLite's query plan of one statement, or a note saying why there is none.
Result<std::optional<ResultTable>, std::string> explain_query_plan(StatementStream& s, const std::string& sql) {
  if (auto reason = explain_plan_skip_reason(sql)) return explain_table(s, explain_plan_note_sql(*reason));
  // A plan may name columns that carry written names: its rows are read
  // here and given again as the host reads them.
  if (has_name_mark(sql)) {
    auto stmt = prepare_statement_sql(s.connection, "EXPLAIN QUERY PLAN " + sql);
    if (!stmt.ok())
      return explain_table(s, explain_plan_note_sql(fmt::format("prepare failed: {}; SQL: {}", stmt.error(), sql)));
    std::vector<ExplainPlanRow> rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 3));
      rows.push_back(ExplainPlanRow{sqlite3_column_int64(stmt->get(), 0), sqlite3_column_int64(stmt->get(), 1),
                                    sqlite3_column_int64(stmt->get(), 2), detail ? detail : ""});
    }
    if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(s.connection));
    return explain_table(s, explain_plan_rows_sql(rows));
  }
  auto plan = prepare_result_table(s.connection, "EXPLAIN QUERY PLAN " + sql, {}, s.row_limit);
  if (!plan.ok())
    return explain_table(s, explain_plan_note_sql(fmt::format("prepare failed: {}; SQL: {}", plan.error(), sql)));
  ResultTable t = std::move(plan).value();
  t.keep_alive = s.resources;
  return std::optional<ResultTable>(std::move(t));
}

// The items that stand for one step of an explained statement, in the order
// they run: its row, then per SQL statement its row, its query plan and (for
// all but the result SELECT) its execution. Begin and commit steps neither
// run nor show: the explain savepoint holds the statement's work.
std::vector<StreamItem> explain_step_items(const StreamItem& step) {
  std::vector<StreamItem> out;
  const Op& op = step.op;
  const OpDescription d = step.description ? *step.description : describe_op(0, 0, op);
  const auto item = [](StreamItem::Kind kind) {
    StreamItem it;
    it.kind = kind;
    return it;
  };
  const auto push_row = [&] {
    StreamItem it = item(StreamItem::Kind::ExplainStepRow);
    it.description = d;
    if (const auto* native = op.get<op::NativeStep>(); native && native->note) it.op = op;
    out.push_back(std::move(it));
  };
  const auto push_statements = [&](const std::vector<std::string>& statements, bool run) {
    uint32_t n = 0;
    for (const std::string& sql : statements) {
      StreamItem row = item(StreamItem::Kind::ExplainSqlRow);
      row.plan_id = d.plan_id();
      row.group_id = d.group_id();
      row.stmt_number = ++n;
      row.text = sql;
      out.push_back(std::move(row));
      StreamItem plan = item(StreamItem::Kind::ExplainQueryPlan);
      plan.text = sql;
      out.push_back(std::move(plan));
      if (run) {
        StreamItem exec = item(StreamItem::Kind::ExplainExecSql);
        exec.text = sql;
        out.push_back(std::move(exec));
      }
    }
  };
  switch (op.kind()) {
    case OpKind::BeginDeferred:
    case OpKind::BeginImmediate:
    case OpKind::Commit: break;
    case OpKind::CreateOrTruncateBind: {
      const auto& t = op.get<op::CreateOrTruncateBind>()->table;
      push_row();
      if (auto sql = create_or_truncate_bind_sql(t.name, t.cols)) push_statements(split_sql_statements(*sql), true);
      break;
    }
    case OpKind::InsertSelect: {
      const auto& i = *op.get<op::InsertSelect>();
      push_row();
      if (auto sql = insert_select_sql(i.into.name, i.into.cols, i.select_sql)) push_statements({*sql}, true);
      break;
    }
    case OpKind::Exec:
    case OpKind::WholeGraphClear:
    case OpKind::StandaloneGraphRewrite:
      push_row();
      push_statements(split_sql_statements(op_sql(op)), true);
      break;
    case OpKind::YieldSelect:
      push_row();
      push_statements({std::string(op_sql(op))}, false);
      break;
    case OpKind::NativeStep:
      if (!op_sql(op).empty()) {
        push_row();
        push_statements(split_sql_statements(op_sql(op)), true);
        break;
      }
      [[fallthrough]];
    case OpKind::EnsureBindSource: {
      push_row();
      StreamItem run = item(StreamItem::Kind::ExplainExecStep);
      run.op = op;
      out.push_back(std::move(run));
      break;
    }
    case OpKind::MigrateDatabase:
    case OpKind::VacuumDatabase:
    case OpKind::NativeStepStandaloneTx:
    case OpKind::BindRowsSource:
    case OpKind::BindRowsMaterializedSource: push_row(); break;
  }
  return out;
}

void push_front(std::list<StreamItem>& queue, std::vector<StreamItem> items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) queue.push_front(std::move(*it));
}

Status<std::string> run_explained_native(StatementStream& s, const Op& op) {
  if (const auto* n = op.get<op::NativeStep>()) return n->f ? n->f(s.connection) : Status<std::string>(Unit{});
  if (const auto* e = op.get<op::EnsureBindSource>()) return resolve_bind_source(s.connection, e->name);
  return Unit{};
}

Status<std::string> finish_stream(StatementStream& s) {
  DALQ_TRY(end_explain(s));
  if (!s.inside_outer_transaction && s.owns_transaction) {
    DALQ_TRY(exec_sql(s.connection, "COMMIT"));
    DALQ_TRY(drop_tx_clock(s.connection));
    s.owns_transaction = false;
  }
  s.finished = true;
  release_resources(s);
  return Unit{};
}

}  // namespace

StreamResources::~StreamResources() {
  if (connection == nullptr) return;
  const StopShield cleanup;
  drop_stream_temp_objects(connection, temp_objects);
  if (owns_tx_clock_copy && in_autocommit(connection))
    (void)exec_sql(connection, "DROP TABLE IF EXISTS temp.__dalq_tx_clock;");
}

std::list<StreamItem> build_statement_program(Database& db, std::string_view cypher,
                                               std::vector<CompiledStatement> statements) {
  std::list<StreamItem> q;
  for (CompiledStatement& cs : statements) {
    StreamItem start;
    start.kind = StreamItem::Kind::StatementStart;
    start.explain = cs.explain;
    uint64_t plan_id = 0;
    if (cs.explain) {
      plan_id = db.next_explain_number++;
      start.savepoint = fmt::format("__dalq_explain_sp_{}", plan_id);
    }
    q.push_back(std::move(start));
    if (cs.explain) {
      StreamItem text;
      text.kind = StreamItem::Kind::ExplainCypher;
      text.text = std::string(cypher);
      text.plan_id = plan_id;
      q.push_back(std::move(text));
    }
    for (size_t i = 0; i < cs.steps.size(); ++i) {
      StreamItem step;
      step.kind = StreamItem::Kind::Step;
      if (cs.explain) step.description = describe_op(plan_id, static_cast<uint32_t>(i), cs.steps[i]);
      step.op = std::move(cs.steps[i]);
      q.push_back(std::move(step));
    }
    StreamItem end;
    end.kind = StreamItem::Kind::StatementEnd;
    q.push_back(std::move(end));
  }
  return q;
}

Result<std::unique_ptr<StatementStream>, std::string> start_exec(Database& db, const std::string& text,
                                                                   const ExecOptions& options) {
  return start_on(db, db.conn(), text, options, false);
}

std::unique_ptr<StatementStream> start_program_stream(Database& db, std::vector<CompiledStatement> statements,
                                                      const ExecOptions& options) {
  auto stream = new_stream(db, db.conn(), options, false);
  stream->summary.statement_count = statements.size();
  stream->queue = build_statement_program(db, std::string(), std::move(statements));
  return stream;
}

Result<std::unique_ptr<StatementStream>, std::string> tx_start_exec(Transaction& tx, const std::string& text,
                                                                      const ExecOptions& options) {
  if (!tx.active || tx.database == nullptr) return make_err(std::string("transaction is not active"));
  // SQLite ended the transaction under the handle (a stopped write, a full
  // disk): a statement run now would run outside any transaction.
  if (in_autocommit(tx.connection)) return make_err(std::string(kHostTransactionLost));
  return start_on(*tx.database, tx.connection, text, options, true);
}

Result<std::unique_ptr<StatementStream>, std::string> start_kept_exec(Database& db, std::string_view text,
                                                                     const ExecOptions& options) {
  // The text is looked up unchecked: only a text kept earlier is found, and
  // the kind of its program tells whether it writes.
  if (!in_autocommit(db.conn())) {
    const KeptKind kind = kept_program_kind(db, text);
    if (kind == KeptKind::None) return std::unique_ptr<StatementStream>();
    DALQ_TRY(make_way_for_stream(db, kind == KeptKind::Write));
  }
  return start_kept_on(db, db.conn(), text, options, false);
}

Status<std::string> make_way_for_stream(Database& db, bool writes) {
  sqlite3* conn = db.conn();
  if (in_autocommit(conn)) return Unit{};
  if (db.host_transaction_open) return make_err(std::string(kHostTransactionOpen));
  if (!writes) return Unit{};
  // A write cannot join: the stream that holds the transaction would commit
  // it, or roll it back when the host closes it early. A transaction that
  // only read is ended here instead (its open tables stay readable: a
  // SELECT under way keeps what it reads). One that wrote, or that an
  // EXPLAIN's savepoint sits in, must be finished by its stream.
  StatementStream* holder = db.transaction_stream;
  if (holder == nullptr || !holder->owns_transaction || db.explain_savepoints_open != 0 ||
      sqlite3_txn_state(conn, "main") == SQLITE_TXN_WRITE)
    return make_err(std::string(kStreamTransactionWrote));
  DALQ_TRY(exec_sql(conn, "COMMIT"));
  holder->owns_transaction = false;
  holder->owns_write_transaction = false;
  db.transaction_stream = nullptr;
  return Unit{};
}

Status<std::string> make_way_for_text(Database& db, const std::string& text) {
  if (in_autocommit(db.conn())) return Unit{};
  auto writes = script_writes(db, text);
  return make_way_for_stream(db, writes.ok() && writes.value());
}

Result<std::unique_ptr<StatementStream>, std::string> tx_start_kept_exec(Transaction& tx, std::string_view text,
                                                                        const ExecOptions& options) {
  if (!tx.active || tx.database == nullptr || in_autocommit(tx.connection)) return std::unique_ptr<StatementStream>();
  return start_kept_on(*tx.database, tx.connection, text, options, true);
}

namespace {

// A kept read: one table, then the commit of the transaction it began. It
// takes no statement savepoint inside a host transaction: a read leaves
// nothing to undo.
Result<std::optional<ResultTable>, std::string> next_kept_table(StatementStream& s) {
  if (!s.kept_table_given) {
    s.kept_table_given = true;
    if (s.kept_table) {
      std::optional<ResultTable> table = std::move(s.kept_table);
      s.kept_table.reset();
      table->keep_alive = s.resources;
      return table;
    }
    auto table = kept_read_table(*s.database, *s.kept, s.resources->params, s.row_limit);
    if (!table.ok()) {
      close_exec_stream(s);
      return make_err(std::move(table).error());
    }
    table.value().keep_alive = s.resources;
    return std::optional<ResultTable>(std::move(table).value());
  }
  if (!s.inside_outer_transaction && s.owns_transaction) {
    s.owns_transaction = false;
    DALQ_TRY(commit_kept_read(*s.database));
  }
  s.finished = true;
  release_resources(s);
  return std::optional<ResultTable>{};
}

}  // namespace

ResultTable* kept_table_to_take(StatementStream& s) {
  if (s.finished || !s.kept || s.kept_table_given || !s.kept_table) return nullptr;
  s.kept_table_given = true;
  s.kept_table->keep_alive = s.resources;
  return &*s.kept_table;
}

namespace {

// A kept write run directly: the write (which, inside a host transaction,
// takes back its own work when it fails), then the commit of the
// transaction begun for it.
Result<std::optional<ResultTable>, std::string> run_direct_kept_write(StatementStream& s) {
  KeptWriteCall call = std::move(s.kept_write);
  s.kept_write = KeptWriteCall{};
  if (auto ran = run_kept_write(s.connection, call); !ran.ok()) {
    rollback_owned_transaction(s.connection, s.owns_transaction, s.inside_outer_transaction);
    return make_err(std::move(ran).error());
  }
  if (!s.inside_outer_transaction && s.owns_transaction) {
    auto committed = commit_kept_write(*s.database);
    if (!committed.ok()) {
      rollback_owned_transaction(s.connection, s.owns_transaction, false);
      return make_err(std::move(committed).error());
    }
    s.owns_transaction = false;
  }
  s.finished = true;
  release_resources(s);
  return std::optional<ResultTable>{};
}

}  // namespace

Result<std::optional<ResultTable>, std::string> next_result_table(StatementStream& s) {
  const HolderNote note{s};
  if (s.finished) return std::optional<ResultTable>{};
  if (s.kept) return next_kept_table(s);
  // What runs now may drop temp tables or roll back: the reads under way
  // beside it go on from memory.
  park_reads(s);
  if (s.kept_write.taken()) return run_direct_kept_write(s);
  for (;;) {
    if (s.queue.empty()) {
      DALQ_TRY(finish_stream(s));
      return std::optional<ResultTable>{};
    }
    StreamItem item = std::move(s.queue.front());
    s.queue.pop_front();
    switch (item.kind) {
      case StreamItem::Kind::StatementStart:
        if (item.explain && item.savepoint) {
          DALQ_TRY(begin_explain(s, *item.savepoint));
          StreamItem header;
          header.kind = StreamItem::Kind::ExplainHeader;
          s.queue.push_front(std::move(header));
        } else if (!item.undoes_itself) {
          DALQ_TRY(open_statement_savepoint(s));
        }
        break;
      case StreamItem::Kind::StatementEnd:
        // The explain savepoint sits inside the statement's own one (which
        // compiling may have opened): undo it first.
        DALQ_TRY(end_explain(s));
        close_statement_savepoint(s, false);
        break;
      case StreamItem::Kind::Step: {
        if (s.explain_savepoint) {
          // Bound sources are made for real (later steps read them); every
          // other step is replaced by the items that describe and run it.
          const OpKind k = item.op.kind();
          if (k == OpKind::BindRowsSource || k == OpKind::BindRowsMaterializedSource) {
            std::optional<ResultTable> none;
            DALQ_TRY(run_step(s, item.op, none));
          }
          push_front(s.queue, explain_step_items(item));
          break;
        }
        std::optional<ResultTable> table;
        // Between steps too: a program of many short statements gives
        // SQLite's progress handler no statement long enough to stop.
        Status<std::string> ran = check_stop(kStopCheckStride);
        if (ran.ok()) ran = run_step(s, item.op, table);
        if (!ran.ok()) {
          close_statement_savepoint(s, true);
          forget_statement_dictionary_rows(s);
          return make_err(std::move(ran).error());
        }
        if (table) return table;
        break;
      }
      case StreamItem::Kind::ExplainHeader: return explain_table(s, explain_header_sql());
      case StreamItem::Kind::ExplainCypher: return explain_table(s, explain_cypher_sql(item.plan_id, item.text));
      case StreamItem::Kind::ExplainStepRow: {
        // A native step that can say what it will do says it here, from
        // the database as the steps before it left it.
        const auto* native = item.op.get<op::NativeStep>();
        if (native && native->note)
          if (auto note = native->note(s.connection)) {
            OpDescription d = *item.description;
            d.detail = std::move(*note);
            return explain_table(s, explain_step_row_sql(d));
          }
        return explain_table(s, explain_step_row_sql(*item.description));
      }
      case StreamItem::Kind::ExplainSqlRow:
        return explain_table(s, explain_sql_row_sql(item.plan_id, item.group_id, item.stmt_number,
                                                    explain_statement_kind(item.text), item.text));
      case StreamItem::Kind::ExplainQueryPlan: return explain_query_plan(s, item.text);
      case StreamItem::Kind::ExplainExecSql: DALQ_TRY(execute_sql_batch(s.connection, item.text)); break;
      case StreamItem::Kind::ExplainExecStep: DALQ_TRY(run_explained_native(s, item.op)); break;
    }
  }
}

std::string settle_after_stop(Database& db, bool in_host_transaction, std::string message) {
  if (!in_autocommit(db.conn())) return message;
  if (StatementStream* holder = db.transaction_stream) {
    holder->owns_transaction = false;
    holder->owns_write_transaction = false;
    db.transaction_stream = nullptr;
  }
  if (in_host_transaction && db.host_transaction_open)
    message +=
        "; it was writing, and SQLite rolled back the whole transaction with it, its earlier statements too: "
        "roll the transaction back or close it";
  return message;
}

void close_exec_stream(StatementStream& s) {
  const StopShield cleanup;
  // A statement the host stops in the middle keeps what it did: inside the
  // host's transaction the host decides its fate.
  // A rollback would abort the reads under way beside the stream (its own
  // kept table, never handed out, goes first: nobody reads it).
  s.kept_table.reset();
  if (s.explain_savepoint || s.statement_savepoint || (!s.inside_outer_transaction && s.owns_transaction))
    park_reads(s);
  (void)end_explain(s);
  close_statement_savepoint(s, false);
  if (!s.inside_outer_transaction && s.owns_transaction) {
    (void)exec_sql(s.connection, "ROLLBACK");
    (void)drop_tx_clock(s.connection);
    s.owns_transaction = false;
    forget_statement_dictionary_rows(s);
  }
  s.queue.clear();
  s.kept_table.reset();
  s.finished = true;
  note_transaction_holder(s);
  release_resources(s);
}

StatementStream::~StatementStream() {
  if (database != nullptr && database->transaction_stream == this) database->transaction_stream = nullptr;
}

namespace {

// A statement run to its end that fails is undone, also inside a host
// transaction (where a stream the host merely stops keeps its work).
void fail_drained_stream(StatementStream& s) {
  if (s.statement_savepoint) {
    close_statement_savepoint(s, true);
    forget_statement_dictionary_rows(s);
  }
  close_exec_stream(s);
}

Status<std::string> drain_stream(StatementStream& s) {
  for (;;) {
    auto next = next_result_table(s);
    if (!next.ok()) {
      fail_drained_stream(s);
      return make_err(std::move(next).error());
    }
    std::optional<ResultTable> table = std::move(next).value();
    if (!table) break;
    auto drained = drain_table_discard(*table);
    if (!drained.ok()) {
      table.reset();
      fail_drained_stream(s);
      return drained;
    }
  }
  close_exec_stream(s);
  return Unit{};
}

}  // namespace

Status<std::string> run_query(Database& db, const std::string& text, const ExecOptions& options) {
  auto stream = DALQ_TRY(start_exec(db, text, options));
  return drain_stream(*stream);
}

Status<std::string> tx_run_query(Transaction& tx, const std::string& text, const ExecOptions& options) {
  auto stream = DALQ_TRY(tx_start_exec(tx, text, options));
  return drain_stream(*stream);
}

Result<ResultTable, std::string> exec_one(Database& db, const std::string& text, const ExecOptions& options) {
  return exec_one_on(DALQ_TRY(start_exec(db, text, options)));
}

Result<ResultTable, std::string> exec_one_on(std::unique_ptr<StatementStream> stream) {
  StatementStream& s = *stream;
  auto first = next_result_table(s);
  if (!first.ok()) {
    close_exec_stream(s);
    return make_err(std::move(first).error());
  }
  std::optional<ResultTable> table = std::move(first).value();
  if (!table) {
    close_exec_stream(s);
    return make_err(std::string("query produced no result tables"));
  }
  // The host reads the table after the statement committed. A statement that
  // writes commits only once its result is known to compute: a row that fails
  // makes the statement fail and undoes its writes.
  if (s.owns_transaction && s.owns_write_transaction) {
    auto checked = drain_table_discard(*table);
    if (!checked.ok()) {
      table.reset();
      close_exec_stream(s);
      return make_err(std::move(checked).error());
    }
  }
  // The table keeps the stream's resources (parameters, bound sources, temp
  // tables) alive, so finishing the stream below does not pull them away.
  auto resources = s.resources;
  auto second = next_result_table(s);
  if (!second.ok()) {
    table.reset();
    close_exec_stream(s);
    return make_err(std::move(second).error());
  }
  if (second.value()) {
    second.value().reset();
    table.reset();
    close_exec_stream(s);
    return make_err(std::string("query produced multiple tables; use `exec()` to stream them"));
  }
  close_exec_stream(s);
  // The program's COMMIT dropped the transaction clock; a table read after it
  // that reads the clock gets this statement's reading back.
  const char* sql = sqlite3_sql(table->stmt.get());
  if (sql != nullptr && std::string_view(sql).find("__dalq_tx_clock") != std::string_view::npos &&
      in_autocommit(s.connection) && !table_exists(s.connection, "__dalq_tx_clock") &&
      table_exists(s.connection, "__dalq_stmt_clock")) {
    if (exec_sql(s.connection, kTxClockFromStatement).ok()) resources->owns_tx_clock_copy = true;
  }
  return std::move(*table);
}

}  // namespace dalq
