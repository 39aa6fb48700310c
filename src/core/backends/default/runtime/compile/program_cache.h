// Compiled programs of read statements and of the native single-node
// writes, kept per database so that a text run again (with the same or other
// parameter values) skips compilation and SQLite's preparation of its SELECT.
//
// A parameter that stands as the value of a pattern property ({name: $name})
// and holds a string or an integer is bound to the result SELECT as an SQLite
// parameter: the program is compiled for two made-up values of the same type,
// and kept only when both give the same SQL apart from the literals of those
// values and the real value's SQL is that same text with its literals (from
// the text's second compilation on: most texts run once). Any other
// parameter keys the program by its value.
//
// Only reads that are one SELECT between a begin and a commit are kept, and
// the variable-length walks (a native step that fills the table the SELECT
// reads): a parameter that stands in their pattern's property maps is handed
// to the walk on each call. A full-text procedure call made a whole
// statement is kept as a walk is: a parameter that is its query text is
// handed to the search on each call and keys no program.
// Every read program of a database is dropped when the database changes (a
// row changed on this connection or a commit of another one): the
// dictionaries, the label groups and the indexes a program was compiled
// against are all rows, so a label created after a "cannot match" program,
// or an index created since, is seen by the next run.
//
// A write changes the database by its nature, so a kept write goes by finer
// marks: it names dictionary rows and label groups by id, which only grow,
// and leaves indexes to the schema's triggers. It is dropped when the
// dictionary copies lost rows to a rollback (a failed statement's new names
// go with it), when another connection committed, or when the stored schema
// version moved. Its planner offers it while compiling (offer_kept_write):
// the property values given by parameters are taken from each call's values.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/query_params.h"
#include "core/result_table.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/sqlite_value.h"

namespace dalq {

struct Database;
struct ProgramCache;

// DALQ_PROGRAM_CACHE=0 (false, off, no) compiles every statement afresh.
bool program_cache_enabled();

struct KeptWrite;

// A kept write for one call that runs without a program: its write and the
// call's values for it. `in_host`: it runs inside the host's transaction
// (it takes back its own work when it fails and leaves its statistics in
// the database's pending counts); else in the write transaction begun for
// it, which the caller commits (see commit_kept_write).
struct KeptWriteCall {
  std::shared_ptr<const KeptWrite> write;
  std::vector<std::pair<size_t, SqliteValue>> values;
  // Or, for a write without a direct form, the one native step of the
  // program its planner made for the call.
  NativeStepFn step;
  bool in_host = false;
  AccessClass access = AccessClass::WriteOnly;
  bool taken() const { return write != nullptr || static_cast<bool>(step); }
};

// The kept write program of this text for these parameter values, or
// nothing. With `began` given, a connection in autocommit mode is put in a
// write transaction before the marks are checked; *began tells whether the
// program returned runs in it (the caller then owns it: the program's begin
// step finds it open and its commit ends it). With `direct` given, a kept
// write that runs without a program is put there instead (nothing is
// returned; *began tells the same). With `busy` given, a write transaction
// that could not begin because another connection held the lock through the
// busy wait gives nothing and that failure's message there.
std::optional<PreparedScript> cached_write_program(Database& db, std::string_view text, const QueryParams& params,
                                                   bool* began = nullptr, KeptWriteCall* direct = nullptr,
                                                   std::string* busy = nullptr);

// Runs a kept write taken by cached_write_program.
Status<std::string> run_kept_write(sqlite3* conn, KeptWriteCall& call);

// Commits the transaction begun for a kept write. That commit is this
// connection's own, so the data version read for the write still holds
// until another connection commits (the next write's check then runs no
// statement). On failure the transaction is left to the caller.
Status<std::string> commit_kept_write(Database& db);

// Called when a host transaction begins: a data version read in the
// previous one no longer holds for the kept writes run in it.
void note_host_transaction_begun(Database& db);

// A kept read program: one SELECT between a begin and a commit, with ?1, ?2,
// ... where bound parameter values go, or a walk and the SELECT of its table.
struct KeptSelect;
using KeptRead = std::shared_ptr<const KeptSelect>;

// How a kept read starts: the program (its result table, when the
// program's SELECT already took its first step, is written where the caller
// keeps it: see start_kept_read).
struct KeptReadRun {
  KeptRead program;
  bool began = false;  // a transaction begun for the program: commit_kept_read ends it
};

// The kept program of this text for these parameter values, or nothing
// (none kept, or the database changed since it was compiled). A SELECT that
// reads the main database is started here, as `table` (left empty for any
// other program or none): its first step opens the read transaction it runs
// in, or it runs in the host's transaction, and the database is checked for
// changes in that transaction. Any other program
// (a walk) gets, outside a host transaction (`standalone`), a deferred
// transaction the check runs in first, which the caller ends with
// commit_kept_read (or a rollback). A transaction already open that is not
// the host's gives nothing (the program's begin step would fail, as any
// other program's does).
std::optional<KeptReadRun> start_kept_read(Database& db, std::string_view text, const QueryParams& params,
                                           std::optional<uint64_t> row_limit, bool standalone,
                                           std::optional<ResultTable>& table);

// Which kind of kept program the text may have: none for a text never
// kept or whose programs were dropped (checked first, so that a text the
// cache cannot serve makes no stream for the attempt).
enum class KeptKind : uint8_t { None, Read, Write };
KeptKind kept_program_kind(Database& db, std::string_view text);

// The result table of a kept read started without one, on the database's
// connection (a walk is run first, with this call's values). String values
// are bound without a copy: `params` must outlive the table.
Result<ResultTable, std::string> kept_read_table(Database& db, const KeptSelect& kept, const QueryParams& params,
                                                 std::optional<uint64_t> row_limit);

// Commits the transaction start_kept_read began (rolled back when the
// commit fails).
Status<std::string> commit_kept_read(Database& db);

// Compiles the statement of a one-statement read text, stores the program
// when it can be reused and returns it; nothing when the text is not one the
// cache takes (the caller compiles it as usual). `compile` turns one analysed
// statement and parameter values into its program, without the wrappers.
using StatementCompiler = std::function<Result<Program, EngineError>(const AnalyzedStatement&, const QueryParams&)>;
Result<std::optional<PreparedScript>, EngineError> compile_and_cache_read(Database& db, const std::string& text,
                                                                        const AnalyzedStatement& stmt,
                                                                        const QueryParams& params,
                                                                        const StatementCompiler& compile);

// The same for a one-statement write text: the program as compiled, kept
// when its planner offered it; nothing when the cache does not take the
// text.
Result<std::optional<PreparedScript>, EngineError> compile_and_cache_write(Database& db, const std::string& text,
                                                                         const AnalyzedStatement& stmt,
                                                                         const QueryParams& params,
                                                                         const StatementCompiler& compile);

// A write program its planner can make again for other values of the
// properties it looks up or writes: `keys` names them (a pattern property
// by its key, or by its map's place in the statement and its key, "#1.k"
// for the second map walked, where keys repeat; the value of SET v.k by
// "=k"), and `make` takes (index into `keys`, stored value) for the ones the
// call gives.
struct KeptWrite {
  std::vector<std::string> keys;
  std::function<Program(const std::vector<std::pair<size_t, SqliteValue>>&)> make;
  // Optional: the program to run inside a host transaction instead, one
  // that takes back its own work when it fails (it runs without a statement
  // savepoint) and leaves its statistics in the database's pending counts.
  std::function<Program(const std::vector<std::pair<size_t, SqliteValue>>&)> make_in_transaction;
  // Optional: the same two writes run directly for a call's values (which
  // they may take from), without a program, its steps or a stream queue.
  using Run = std::function<Status<std::string>(sqlite3*, std::vector<std::pair<size_t, SqliteValue>>&)>;
  Run run;                 // as make's program between its begin and commit
  Run run_in_transaction;  // as make_in_transaction's program
};

// Called by a write planner: while the cache compiles a write text, the
// program being planned may be kept as `w` makes it.
void offer_kept_write(Database& db, KeptWrite w);

// Drops every kept write: an index created or dropped changes what a write
// program must carry around its writes.
void drop_kept_writes(Database& db);

// Number of programs held and of hits so far (for tests).
size_t program_cache_hits(const Database& db);

}  // namespace dalq
