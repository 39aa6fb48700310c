// Statement streams: the compiled statements of one Cypher text run on the
// connection step by step, stopping at each result table so that the host
// reads it before the next statements run.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/op.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/catalog_cache.h"
#include "core/query_params.h"
#include "core/result_table.h"
#include "types/result.h"

namespace dalq {

struct Database;
struct Transaction;
struct KeptSelect;  // runtime/compile/program_cache.h

// Options of one run: a row limit for every result table, the parameters
// and a time limit (the C boundary keeps the statement's clock,
// core/stop_control.h).
struct ExecOptions {
  std::optional<uint64_t> row_limit;
  QueryParams params;
  std::optional<uint64_t> time_limit_ms;
};
inline ExecOptions default_exec_options() { return {}; }

// One item of a stream's queue. An explained statement's steps are replaced,
// as they come up, by the explain items that describe and run them.
struct StreamItem {
  enum class Kind : uint8_t {
    StatementStart = 0,
    StatementEnd,
    Step,
    ExplainHeader,
    ExplainCypher,
    ExplainStepRow,
    ExplainSqlRow,
    ExplainQueryPlan,
    ExplainExecSql,
    ExplainExecStep,
  };
  Kind kind = Kind::Step;
  std::optional<std::string> savepoint;      // StatementStart with explain
  bool explain = false;                      // StatementStart
  bool undoes_itself = false;                // StatementStart: no statement savepoint
  Op op;                                     // Step, ExplainExecStep
  std::optional<OpDescription> description;  // Step when explaining, ExplainStepRow
  std::string text;                          // ExplainCypher: Cypher; SQL items: the statement
  uint64_t plan_id = 0;                      // ExplainCypher, ExplainSqlRow
  uint32_t group_id = 0;                     // ExplainSqlRow
  uint32_t stmt_number = 0;                  // ExplainSqlRow, from 1 within the step
};

// What result tables read besides the SELECT: the run's parameters (bound
// sources refer into them), the bound sources and the temp tables the steps
// created. The stream and every table it handed out hold it; the temp tables
// are dropped when the last holder lets go, so a table stays readable after
// its stream ended or was released.
struct StreamResources {
  sqlite3* connection = nullptr;
  QueryParams params;
  std::vector<std::string> temp_objects;
  std::vector<std::shared_ptr<const BindSource>> sources;
  // The transaction clock was recreated for a table read after its stream
  // committed; dropped again with the table unless a transaction is open.
  bool owns_tx_clock_copy = false;

  StreamResources(sqlite3* conn, QueryParams run_params) : connection(conn), params(std::move(run_params)) {}
  StreamResources(const StreamResources&) = delete;
  StreamResources& operator=(const StreamResources&) = delete;
  ~StreamResources();
};

struct StatementStream {
  Database* database = nullptr;
  sqlite3* connection = nullptr;
  std::optional<uint64_t> row_limit;
  std::shared_ptr<StreamResources> resources;
  std::list<StreamItem> queue;  // no allocation while empty (a kept read has none)
  std::optional<std::string> explain_savepoint;
  // Inside a host transaction each statement runs under its own savepoint,
  // so that a failing statement leaves neither changes nor temp objects.
  std::optional<std::string> statement_savepoint;
  // Set when compiling added dictionary rows (names the statement creates):
  // the copies' marks from before, for forgetting those rows when the
  // statement fails and they are rolled back with it.
  std::optional<CatalogMarks> dictionary_marks;
  // A kept read runs without a queue: its table, then the commit.
  std::shared_ptr<const KeptSelect> kept;
  std::optional<ResultTable> kept_table;  // its table, when started with the stream
  bool kept_table_given = false;
  // A kept write run without a queue: the write, then the commit of the
  // transaction begun for it (outside a host transaction).
  KeptWriteCall kept_write;
  bool owns_transaction = false;
  bool owns_write_transaction = false;  // the owned transaction began with BEGIN IMMEDIATE
  bool inside_outer_transaction = false;
  bool finished = false;
  ScriptSummary summary;

  StatementStream() = default;
  StatementStream(const StatementStream&) = delete;
  StatementStream& operator=(const StatementStream&) = delete;
  ~StatementStream();
};

using ExecStream = StatementStream;    // database level: programs own their transactions
using TxExecStream = StatementStream;  // inside a host transaction

// Queue of one text's compiled statements; an explained statement gets a
// plan id, its savepoint name, the Cypher text and step descriptions.
std::list<StreamItem> build_statement_program(Database& db, std::string_view cypher,
                                               std::vector<CompiledStatement> statements);

Result<std::unique_ptr<StatementStream>, std::string> start_exec(Database& db, const std::string& text,
                                                                   const ExecOptions& options);
Result<std::unique_ptr<StatementStream>, std::string> tx_start_exec(Transaction& tx, const std::string& text,
                                                                      const ExecOptions& options);

// The stream of the kept program of this text for these values, started;
// none when there is none (or the transaction is not active). The text is
// looked up as given, unchecked: only a text that was checked when its
// program was kept is found. A kept write that fails before it runs (the
// statistics it must write first) gives its error.
Result<std::unique_ptr<StatementStream>, std::string> start_kept_exec(Database& db, std::string_view text,
                                                                     const ExecOptions& options);
Result<std::unique_ptr<StatementStream>, std::string> tx_start_kept_exec(Transaction& tx, std::string_view text,
                                                                        const ExecOptions& options);

// A database stream over programs compiled elsewhere (hand-built programs,
// the EXPLAIN readers).
std::unique_ptr<StatementStream> start_program_stream(Database& db, std::vector<CompiledStatement> statements,
                                                      const ExecOptions& options);

// Before a database-level statement runs while the connection is inside a
// transaction the statement did not begin: a read joins the transaction of
// a stream the host is still reading; a write ends such a transaction when
// it only read (its tables stay readable) and is refused with a message
// saying what to finish first when it wrote or holds an EXPLAIN savepoint;
// anything is refused while a host transaction is open. `writes`: whether
// the statement (or transaction) about to start writes.
Status<std::string> make_way_for_stream(Database& db, bool writes);
// Shorthand for a text: its access class decides (a text that does not
// parse goes on, to fail with its parse error).
Status<std::string> make_way_for_text(Database& db, const std::string& text);

// The next result table, none at the end, or the failure of a step.
Result<std::optional<ResultTable>, std::string> next_result_table(StatementStream& stream);
// The table a kept read started with its stream, when next_result_table
// would give it now: the caller moves it out where it is (the stream drops
// what is left). Null for any other stream or call.
ResultTable* kept_table_to_take(StatementStream& stream);

// After a call on the database was stopped: SQLite may have rolled back the
// transaction of the statement it stopped (it does when that statement
// wrote), which ends the transaction of a stream the host still reads and,
// inside a host transaction, the host's whole transaction. The database's
// notes are brought in line; the message, with what was lost added when the
// host's transaction went.
std::string settle_after_stop(Database& db, bool in_host_transaction, std::string message);

// Rolls back an explain savepoint and a transaction the stream began, and
// lets go of its temp objects. Never fails.
void close_exec_stream(StatementStream& stream);

// Runs every statement to completion, result rows discarded.
Status<std::string> run_query(Database& db, const std::string& text, const ExecOptions& options);
Status<std::string> tx_run_query(Transaction& tx, const std::string& text, const ExecOptions& options);

// Exactly one result table.
Result<ResultTable, std::string> exec_one(Database& db, const std::string& text, const ExecOptions& options);
Result<ResultTable, std::string> exec_one_on(std::unique_ptr<StatementStream> stream);

}  // namespace dalq
