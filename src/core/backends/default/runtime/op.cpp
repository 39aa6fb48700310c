/*
 * Runs the steps of a compiled program one at a time and describes them for EXPLAIN.
 * apply_op_nonyield picks the action by the step's kind; begin and commit bracket a program that
 * runs on its own, and the steps between them ask for a rollback when they fail. The caller's
 * `owns` flag links these calls: it says that this program began the open transaction and must end
 * it, while `inside_outer` says that someone else does. describe_op changes nothing: it builds its
 * titles and details from the step's kind, SQL and names.
 */
#include "core/backends/default/runtime/op.h"

#include <fmt/format.h>

#include "core/bound_input.h"
#include "core/kept_batches.h"
#include "core/migration.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "core/statement_pool.h"

namespace dalq {

namespace {

constexpr const char* kVacuumInTx = "VACUUM DATABASE cannot run inside an open transaction";

// For SQL made up on the spot from a step's table and columns; the stored batches go through
// batch_step instead.
Status<std::string> run_or_rollback(sqlite3* db, const std::string& sql, bool& owns, bool inside_outer) {
  auto r = exec_sql(db, sql);
  if (!r.ok()) {
    rollback_owned_transaction(db, owns, inside_outer);
    return r;
  }
  return Unit{};
}

// Succeeds without beginning anything when a transaction is there to be used. In that case of a
// joined read `owns` stays false, so the program's own Commit step later does nothing and the
// other stream's transaction stays open.
Status<std::string> begin(sqlite3* db, const char* sql, bool& owns, bool inside_outer, bool write) {
  // Already owned: compiling the statement began it.
  if (inside_outer || owns) return Unit{};
  // A read run while another stream's transaction is open (one whose table
  // the host still reads) joins it; that stream ends it. The stream lets a
  // write get this far only in a transaction of its own.
  if (!write && !in_autocommit(db)) return Unit{};
  auto r = exec_pooled(db, sql);
  if (!r.ok()) {
    rollback_owned_transaction(db, owns, false);
    return r;
  }
  // Set only after BEGIN has succeeded, because commit and the steps that need a transaction of
  // their own go by this flag.
  owns = true;
  return Unit{};
}

// Ends only a transaction that this program began; otherwise it succeeds and does nothing, and
// then `drop_clock` has no effect either.
Status<std::string> commit(sqlite3* db, bool& owns, bool inside_outer, bool drop_clock) {
  if (inside_outer || !owns) return Unit{};
  auto r = exec_pooled(db, "COMMIT");
  if (!r.ok()) {
    rollback_owned_transaction(db, owns, false);
    return r;
  }
  // Cleared before the drop below: the transaction is over by then, so the drop runs by itself and
  // its failure cannot undo the commit.
  owns = false;
  if (!drop_clock) return Unit{};
  return exec_pooled(db, "DROP TABLE IF EXISTS temp.__dalq_tx_clock");
}

Status<std::string> batch_step(sqlite3* db, const std::string& sql, bool& owns, bool inside_outer) {
  auto r = execute_kept_batch(db, sql);
  if (!r.ok()) rollback_owned_transaction(db, owns, inside_outer);
  return r;
}

// A step without a function counts as done. The last flag is handed on as the rollback's
// `inside_outer`.
Status<std::string> native(sqlite3* db, const NativeStepFn& f, bool& owns, bool rollback_flag) {
  if (!f) return Unit{};
  auto r = f(db);
  if (!r.ok()) rollback_owned_transaction(db, owns, rollback_flag);
  return r;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Splits the whole batch just to count it; used for descriptions, not when a step runs.
size_t statement_count(std::string_view sql) { return split_sql_statements(sql).size(); }

}  // namespace

std::string native_step_failure(std::string_view message) { return std::string(message); }

void rollback_owned_transaction(sqlite3* db, bool& owns_transaction, bool inside_outer_transaction) {
  abort_owned_transaction(db, owns_transaction, inside_outer_transaction);
}

// Runs one step that returns no rows to the host. Call it in program order with the same `owns`
// variable throughout, since the begin step sets it and later steps read it. Steps that need more
// than a connection, such as a migration or a streamed row source, give an error here and must be
// handled by the caller.
Status<std::string> apply_op_nonyield(sqlite3* db, const Op& op, bool& owns, bool inside_outer) {
  switch (op.kind()) {
    case OpKind::BeginDeferred: return begin(db, "BEGIN", owns, inside_outer, false);
    case OpKind::BeginImmediate: return begin(db, "BEGIN IMMEDIATE", owns, inside_outer, true);
    case OpKind::Commit: return commit(db, owns, inside_outer, op.get<op::Commit>()->drop_clock);
    case OpKind::CreateOrTruncateBind: {
      // The result of get is used without a null check here and below: it relies on kind() naming
      // the type the step really holds.
      const auto& s = *op.get<op::CreateOrTruncateBind>();
      auto sql = create_or_truncate_bind_sql(s.table.name, s.table.cols);
      // No SQL for this table means there is nothing to run, which is a success.
      if (!sql) return Unit{};
      return run_or_rollback(db, *sql, owns, inside_outer);
    }
    case OpKind::InsertSelect: {
      const auto& s = *op.get<op::InsertSelect>();
      auto sql = insert_select_sql(s.into.name, s.into.cols, s.select_sql);
      if (!sql) return Unit{};
      return run_or_rollback(db, *sql, owns, inside_outer);
    }
    case OpKind::Exec: return batch_step(db, op.get<op::Exec>()->sql, owns, inside_outer);
    case OpKind::WholeGraphClear:
    case OpKind::StandaloneGraphRewrite: {
      const std::string& sql = op.kind() == OpKind::WholeGraphClear ? op.get<op::WholeGraphClear>()->sql
                                                                    : op.get<op::StandaloneGraphRewrite>()->sql;
      // Inside a transaction the batch runs like any other. Only with none does it take the
      // standalone way, for which describe_op mentions foreign key checks being off; SQLite
      // ignores a change of that setting while a transaction is open.
      if (inside_outer || owns) return batch_step(db, sql, owns, inside_outer);
      return run_standalone_batch(db, sql);
    }
    case OpKind::MigrateDatabase:
      return make_err(std::string("apply_op_nonyield: MigrateDatabase requires Dalq migration context"));
    case OpKind::VacuumDatabase: {
      // SQLite cannot vacuum within a transaction. The autocommit test also catches one that
      // neither flag knows of, such as another stream's. The check comes first so that the user
      // gets a plain message.
      if (inside_outer || owns || !in_autocommit(db)) {
        rollback_owned_transaction(db, owns, inside_outer);
        return make_err(std::string(kVacuumInTx));
      }
      auto r = exec_sql(db, kVacuumSql);
      if (!r.ok()) rollback_owned_transaction(db, owns, false);
      return r;
    }
    // The rows of the result SELECT have to be read by whoever runs the program, so it cannot be
    // finished as one step here.
    case OpKind::YieldSelect: return make_err(std::string("apply_op_nonyield: YieldSelect not supported here"));
    case OpKind::NativeStep: return native(db, op.get<op::NativeStep>()->f, owns, inside_outer);
    case OpKind::NativeStepStandaloneTx:
      // Skipped, and counted as a success, unless this program began the transaction itself. Past
      // this test `inside_outer` is known to be false, hence the constant in the next call.
      if (inside_outer || !owns) return Unit{};
      return native(db, op.get<op::NativeStepStandaloneTx>()->f, owns, false);
    case OpKind::BindRowsSource:
    case OpKind::BindRowsMaterializedSource:
      // The transaction is given up before the error is returned, as the program cannot go on
      // without its rows.
      rollback_owned_transaction(db, owns, inside_outer);
      return make_err(std::string("BindRowsSource requires the streaming executor"));
    case OpKind::EnsureBindSource: {
      // Only looks up that the name resolves; a missing source thus stops the program here, before
      // a later step reads from it.
      auto r = resolve_bind_source(db, op.get<op::EnsureBindSource>()->name);
      if (!r.ok()) rollback_owned_transaction(db, owns, inside_outer);
      return r;
    }
  }
  // Reached only by a kind that has no case above.
  return make_err(std::string("apply_op_nonyield: unknown step"));
}

const char* op_name(OpKind kind) {
  // Indexed by the numeric value of OpKind, so the names must stay in the order of the enum, and a
  // new kind needs its entry at the same place.
  static const char* const kNames[] = {"Op::BeginDeferred",
                                       "Op::BeginImmediate",
                                       "Op::Commit",
                                       "Op::CreateOrTruncateBind",
                                       "Op::InsertSelect",
                                       "Op::Exec",
                                       "Op::WholeGraphClear",
                                       "Op::StandaloneGraphRewrite",
                                       "Op::MigrateDatabase",
                                       "Op::VacuumDatabase",
                                       "Op::YieldSelect",
                                       "Op::NativeStep",
                                       "Op::NativeStepStandaloneTx",
                                       "Op::BindRowsSource",
                                       "Op::BindRowsMaterializedSource",
                                       "Op::EnsureBindSource"};
  return kNames[static_cast<size_t>(kind)];
}

// The view points into the step and is valid only as long as the step is. An empty view means that
// the kind carries no SQL text; describe_op relies on this for native steps.
std::string_view op_sql(const Op& op) {
  switch (op.kind()) {
    case OpKind::Exec: return op.get<op::Exec>()->sql;
    case OpKind::NativeStep: return op.get<op::NativeStep>()->sql;
    case OpKind::WholeGraphClear: return op.get<op::WholeGraphClear>()->sql;
    case OpKind::StandaloneGraphRewrite: return op.get<op::StandaloneGraphRewrite>()->sql;
    case OpKind::InsertSelect: return op.get<op::InsertSelect>()->select_sql;
    case OpKind::YieldSelect: return op.get<op::YieldSelect>()->select_sql;
    default: return {};
  }
}

// Guesses a readable title from fragments of the batch. The first match wins, so a batch with
// several statements is named after the earliest test that fits, not after its first statement.
// The fragments must match the generated SQL to the space; text that fits none gets the general
// title.
std::string exec_step_title(std::string_view sql) {
  std::string s(sql);
  // The fragments below are in lower case, so the copy is lowered first: "INSERT INTO node(id)"
  // becomes "insert into node(id)". Only A to Z change, whatever the locale.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (contains(s, "insert into node(id)")) return "Create node rows";
  if (contains(s, "insert into edge(id, from_node, to_node, type_id)")) return "Create relationship rows";
  if (contains(s, "insert or ignore into label_group")) return "Resolve node label groups";
  if (contains(s, "insert or replace into node_property")) return "Write node properties";
  if (contains(s, "insert or replace into edge_property")) return "Write relationship properties";
  if (contains(s, "update __binds_") && contains(s, "__id")) return "Backfill created ids into binds";
  // The narrower name has to be tested first: "__new_rel_1" also begins with "__new_" and would
  // otherwise be titled as node ids. The plain "create temp table" test comes last for the same
  // reason.
  if (contains(s, "create temp table __new_rel_")) return "Allocate relationship ids";
  if (contains(s, "create temp table __new_")) return "Allocate node ids";
  if (contains(s, "drop table if exists")) return "Drop temp table";
  if (contains(s, "create temp table")) return "Create temp table";
  return "Execute SQL batch";
}

// Fills in the texts for one step without running it. `step_index` counts from 0 and the shown
// number from 1, so index 0 is step 1.
OpDescription describe_op(uint64_t statement_position, uint32_t step_index, const Op& op) {
  OpDescription d;
  d.statement_position = statement_position;
  d.step_index = step_index;
  d.step_number = step_index + 1;
  d.op_name = op_name(op.kind());
  const std::string_view sql = op_sql(op);
  auto batch_detail = [&](std::string_view text) { return fmt::format("{} statement(s) in batch", statement_count(text)); };
  // The prefix is 8 characters long; a shorter name gives a shorter piece and simply does not
  // match. So "__binds_2" is a bind table and "__new_2" a temp table.
  auto starts_binds = [](std::string_view name) { return name.substr(0, 8) == "__binds_"; };
  switch (op.kind()) {
    case OpKind::BeginDeferred:
      d.title = "Begin read transaction";
      d.detail = "Standalone execution only";
      break;
    case OpKind::BeginImmediate:
      d.title = "Begin transaction";
      d.detail = "Standalone execution only";
      break;
    case OpKind::Commit:
      d.title = "Commit transaction";
      d.detail = "Standalone execution only";
      break;
    case OpKind::CreateOrTruncateBind: {
      const auto& t = op.get<op::CreateOrTruncateBind>()->table;
      d.title = starts_binds(t.name) ? "Prepare bind table" : "Prepare temp table";
      d.detail = fmt::format("Create/truncate {}", t.name);
      break;
    }
    case OpKind::InsertSelect: {
      const auto& t = op.get<op::InsertSelect>()->into;
      d.title = starts_binds(t.name) ? "Populate bind rows" : "Insert SELECT results";
      d.detail = fmt::format("Insert rows into {}", t.name);
      break;
    }
    case OpKind::Exec:
      d.title = exec_step_title(sql);
      d.detail = batch_detail(sql);
      break;
    case OpKind::WholeGraphClear:
    case OpKind::StandaloneGraphRewrite:
      d.title = op.kind() == OpKind::WholeGraphClear ? "Whole graph clear" : "Standalone graph rewrite";
      d.detail = fmt::format(
          "{} statement(s) in batch; standalone execution disables FK checks temporarily", statement_count(sql));
      break;
    case OpKind::MigrateDatabase:
      d.title = "Migrate database";
      d.detail = "Explicit schema migration";
      break;
    case OpKind::VacuumDatabase:
      d.title = "Vacuum database";
      d.detail = "Explicit SQLite file compaction; runs outside transactions";
      break;
    case OpKind::YieldSelect:
      d.title = "Return result";
      d.detail = "Final projected SELECT";
      break;
    case OpKind::NativeStep:
      // Three sources in order: the step's SQL text, then its own title, then a general one. The
      // walk made by native_program has empty SQL and a title, so it shows as "Variable-length
      // walk".
      if (!sql.empty()) {
        d.title = exec_step_title(sql);
        d.detail = batch_detail(sql);
        break;
      }
      if (const auto* n = op.get<op::NativeStep>(); n && !n->title.empty()) {
        d.title = n->title;
        d.detail = "Native step executed inside explain savepoint";
        break;
      }
      d.title = "Native callback";
      d.detail = "Runtime callback executed inside explain savepoint";
      break;
    case OpKind::NativeStepStandaloneTx:
      d.title = "Standalone native callback";
      d.detail = "Runtime callback executed only for standalone write transactions";
      break;
    case OpKind::BindRowsSource: {
      const auto& s = *op.get<op::BindRowsSource>();
      d.title = "Bind row source";
      d.detail = fmt::format("Bind temp row source {} ({} cols, {} rows)", s.name, s.columns.size(), s.row_count);
      break;
    }
    case OpKind::BindRowsMaterializedSource: {
      const auto& s = *op.get<op::BindRowsMaterializedSource>();
      d.title = "Bind materialized row source";
      d.detail = fmt::format("Bind materialized temp row source {} ({} cols, {} rows)", s.name, s.columns.size(),
                             s.row_count);
      break;
    }
    case OpKind::EnsureBindSource:
      d.title = "Ensure bind source";
      d.detail = fmt::format("Ensure BIND('{}') exists", op.get<op::EnsureBindSource>()->name);
      break;
  }
  return d;
}

}  // namespace dalq
