// The step executor, the program wrappers and the statement cache, driven
// with hand-built step programs on an in-memory database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/op.h"
#include "core/backends/default/runtime/compile/program_wrappers.h"
#include "core/backends/default/runtime/compile/statement_cache.h"
#include "core/database.h"
#include "core/layout_facts.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::open_memory;

namespace runtime_steps_test {
namespace {

// Forwards one step to the executor. The owns flag is both input and output: a begin step sets it,
// a commit or a failure clears it, so a test passes the same variable to successive calls. Setting
// outer tells the executor that the caller already holds a transaction.
Status<std::string> run(sqlite3* db, const Op& op, bool& owns, bool outer = false) {
  return apply_op_nonyield(db, op, owns, outer);
}

}  // namespace

TEST(RuntimeSteps, BeginAndCommitOwnTheTransactionOnlyWhenStandalone) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  ASSERT_TRUE(run(c, Op(op::BeginImmediate{}), owns).ok());
  EXPECT_TRUE(owns);
  EXPECT_FALSE(in_autocommit(c));
  // Stands in for the clock a wrapped program would create. It is made inside the owned
  // transaction so that the Commit step has a table to remove.
  exec_ok(c, "CREATE TEMP TABLE __dalq_tx_clock(epoch_millis INTEGER NOT NULL)");
  ASSERT_TRUE(run(c, Op(op::Commit{}), owns).ok());
  EXPECT_FALSE(owns);
  EXPECT_TRUE(in_autocommit(c));
  // The commit drops the transaction clock.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_temp_master WHERE name = '__dalq_tx_clock'"), 0);

  // Inside a host transaction neither step does anything.
  exec_ok(c, "BEGIN");
  // SQLite rejects a BEGIN inside an open transaction, so an ok result here shows that the step
  // was skipped and not sent to the database.
  ASSERT_TRUE(run(c, Op(op::BeginDeferred{}), owns, true).ok());
  EXPECT_FALSE(owns);
  ASSERT_TRUE(run(c, Op(op::Commit{}), owns, true).ok());
  // Still out of autocommit: the skipped Commit has not ended the transaction that the test opened
  // itself, and the ROLLBACK below needs it open.
  EXPECT_FALSE(in_autocommit(c));
  exec_ok(c, "ROLLBACK");
}

TEST(RuntimeSteps, FailingExecRollsBackAnOwnedTransactionWithTruncatedText) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  ASSERT_TRUE(run(c, Op(op::BeginImmediate{}), owns).ok());
  // SQLite rolls back table creation too, so a temp table made after the begin step must be gone
  // once the failed batch has undone the transaction.
  exec_ok(c, "CREATE TEMP TABLE __binds_1(a INTEGER)");
  // A batch longer than 32768 bytes whose cut falls inside a two-byte
  // character; the SQL is shown as debugging asks for it.
  std::string sql = "SELECT '" + std::string(32766, 'x') + "\xC3\xA9" + std::string(100, 'y') + "'; SELEC oops;";
  ::setenv("DALQ_DEBUG_SQL", "1", 1);
  // The first statement is valid and the misspelt SELEC is what makes the batch fail. Debug text
  // is wanted for this one call only, so the variable is unset straight after it, before an
  // assertion can leave the test.
  auto r = run(c, Op(op::Exec{sql}), owns);
  ::unsetenv("DALQ_DEBUG_SQL");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(owns);
  EXPECT_TRUE(in_autocommit(c));
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_temp_master WHERE name = '__binds_1'"), 0);
  const std::string& e = r.error();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. On
  // failure just the first 80 bytes are printed, because the message carries a very long SQL text.
  EXPECT_EQ(e.rfind("SQLite execute_batch failed: ", 0), 0u) << e.substr(0, 80);
  // The note gives the size of the whole batch, not of the part shown: 8 bytes of opening text,
  // 32766 x, 2 for the accented character, 100 y and 14 of closing text make 32890.
  const std::string note = "\n-- [truncated: " + std::to_string(sql.size()) + " bytes total] --\n-----------";
  // Must stop the test when the message is too short: the unsigned subtraction in the next check
  // would wrap round and substr would throw.
  ASSERT_GE(e.size(), note.size());
  EXPECT_EQ(e.substr(e.size() - note.size()), note);
  // The shown SQL stops before the split character.
  EXPECT_EQ(e.find("\xC3"), std::string::npos);
}

// Counterpart of the owned case: with outer set, a failing step reports its error but must not
// roll back, since the transaction and the work in it belong to the host.
TEST(RuntimeSteps, FailingStepInsideHostTransactionLeavesItOpen) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  exec_ok(c, "BEGIN IMMEDIATE");
  EXPECT_FALSE(run(c, Op(op::Exec{"SELEC 1"}), owns, true).ok());
  EXPECT_FALSE(in_autocommit(c));
  exec_ok(c, "ROLLBACK");
}

TEST(RuntimeSteps, VacuumRefusedInsideAnyTransaction) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  ASSERT_TRUE(run(c, Op(op::BeginImmediate{}), owns).ok());
  // Refusing the step counts as a step failure like any other, so the owned transaction is rolled
  // back and the flag cleared. That is why the second VACUUM, run in autocommit, succeeds without
  // any cleanup in between.
  auto r = run(c, Op(op::VacuumDatabase{}), owns);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "VACUUM DATABASE cannot run inside an open transaction");
  EXPECT_FALSE(owns);
  EXPECT_TRUE(in_autocommit(c));
  EXPECT_TRUE(run(c, Op(op::VacuumDatabase{}), owns).ok());
}

// The foreign key setting belongs to the connection and outlasts the step. Were it left off after
// an error, later statements would go on without enforcement, so it is read before the clear,
// after a failing one and after a good one.
TEST(RuntimeSteps, WholeGraphClearRestoresForeignKeysEvenOnFailure) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  ASSERT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
  // The missing table makes the SQL fail partway through the step, which has to put back the
  // setting and leave no transaction open before it returns the error.
  EXPECT_FALSE(run(c, Op(op::WholeGraphClear{"DELETE FROM no_such_table;"}), owns).ok());
  EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(in_autocommit(c));
  EXPECT_TRUE(run(c, Op(op::WholeGraphClear{"DELETE FROM edge; DELETE FROM node;"}), owns).ok());
  EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
}

TEST(RuntimeSteps, StreamOnlyKindsAndNativeFailures) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  EXPECT_EQ(run(c, Op(op::YieldSelect{"SELECT 1", {}, nullptr}), owns).error(),
            "apply_op_nonyield: YieldSelect not supported here");
  EXPECT_EQ(run(c, Op(op::MigrateDatabase{}), owns).error(),
            "apply_op_nonyield: MigrateDatabase requires Dalq migration context");
  EXPECT_EQ(run(c, Op(op::BindRowsSource{}), owns).error(), "BindRowsSource requires the streaming executor");

  // Gives the failing native step an owned transaction, so that the checks below can see it being
  // rolled back.
  ASSERT_TRUE(run(c, Op(op::BeginImmediate{}), owns).ok());
  // The message passed to native_step_failure comes out of the executor unchanged, without a
  // prefix such as the one a failing Exec gets.
  NativeStepFn failing = [](sqlite3*) -> Status<std::string> { return make_err(native_step_failure("index missing")); };
  auto r = run(c, Op(op::NativeStep{failing}), owns);
  EXPECT_EQ(r.error(), "index missing");
  EXPECT_FALSE(owns);

  // The standalone-only native step is skipped without an owned transaction.
  EXPECT_TRUE(run(c, Op(op::NativeStepStandaloneTx{failing}), owns).ok());
  // Empty column lists make the bind-table steps succeed without SQL.
  EXPECT_TRUE(run(c, Op(op::CreateOrTruncateBind{BindTable{"__binds_9", {}}}), owns).ok());
  // SELEC would be a syntax error if it reached SQLite, so success proves that the step returns
  // before it uses its SELECT.
  EXPECT_TRUE(run(c, Op(op::InsertSelect{BindTable{"__binds_9", {}}, "SELEC"}), owns).ok());
}

TEST(RuntimeSteps, BindTableStepsCreateTruncateAndFill) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  bool owns = false;
  BindTable t{"__binds_1", {"__rn", "a"}};
  ASSERT_TRUE(run(c, Op(op::CreateOrTruncateBind{t}), owns).ok());
  // The SELECT's columns go to the table's columns by position: __rn receives 1 and 2, a receives
  // 10 and 20, which gives the sum of 30.
  ASSERT_TRUE(run(c, Op(op::InsertSelect{t, "SELECT 1, 10 UNION ALL SELECT 2, 20"}), owns).ok());
  EXPECT_EQ(int_of(c, "SELECT sum(a) FROM __binds_1"), 30);
  // Running the same step again on an existing table empties it and does not fail, so one bind
  // table can be prepared repeatedly on a connection.
  ASSERT_TRUE(run(c, Op(op::CreateOrTruncateBind{t}), owns).ok());
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM __binds_1"), 0);
}

TEST(RuntimeDescribe, TitlesFollowTheCatalogue) {
  struct Case {
    Op op;
    const char* title;
    const char* detail;
  };
  // An Exec step has no title of its own; it is derived from the SQL text. In the first batch the
  // title follows the insert into node although a DROP comes before it, while the detail counts
  // both statements. Text that matches no known pattern, such as SELECT 1, gets the general title.
  const std::vector<Case> cases = {
      {Op(op::BeginDeferred{}), "Begin read transaction", "Standalone execution only"},
      {Op(op::Exec{"DROP TABLE IF EXISTS __x; INSERT INTO node(id) SELECT 1;"}), "Create node rows",
       "2 statement(s) in batch"},
      {Op(op::Exec{"UPDATE __binds_3 SET a__id = 1"}), "Backfill created ids into binds", "1 statement(s) in batch"},
      {Op(op::Exec{"CREATE TEMP TABLE __new_rel_1(x)"}), "Allocate relationship ids", "1 statement(s) in batch"},
      {Op(op::Exec{"SELECT 1"}), "Execute SQL batch", "1 statement(s) in batch"},
      {Op(op::CreateOrTruncateBind{BindTable{"__binds_2", {"a"}}}), "Prepare bind table", "Create/truncate __binds_2"},
      {Op(op::InsertSelect{BindTable{"t", {"a"}}, "SELECT 1"}), "Insert SELECT results", "Insert rows into t"},
      {Op(op::EnsureBindSource{"rows"}), "Ensure bind source", "Ensure BIND('rows') exists"},
      {Op(op::YieldSelect{"SELECT 1", {}, nullptr}), "Return result", "Final projected SELECT"},
  };
  uint32_t i = 0;
  for (const Case& k : cases) {
    OpDescription d = describe_op(3, i, k.op);
    EXPECT_EQ(d.title, k.title);
    EXPECT_EQ(d.detail, k.detail);
    EXPECT_EQ(d.category, "runtime");
    // The step index passed in counts from 0 and the reported number from 1, so index 0 becomes
    // step 1. The statement position, 3 here, is passed through unchanged.
    EXPECT_EQ(d.step_number, i + 1);
    EXPECT_EQ(d.statement_position, 3u);
    ++i;
  }
  EXPECT_EQ(describe_op(1, 0, Op(op::NativeStep{})).op_name, "Op::NativeStep");
}

// Three of the five temp objects, one of them a view, carry a prefix that the cleanup recognises.
// The table __other shows that two leading underscores alone are not enough to be dropped.
TEST(RuntimeWrappers, CleanupDropsOnlyPrefixedTempObjects) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  exec_ok(c,
          "CREATE TEMP TABLE __binds_4(a); CREATE TEMP TABLE __merge_x(a); CREATE TEMP VIEW __pad_v AS SELECT 1;"
          "CREATE TEMP TABLE keep_me(a); CREATE TEMP TABLE __other(a);");
  Program p;
  prepend_temp_cleanup_step(p);
  ASSERT_EQ(p.size(), 1u);
  bool owns = false;
  ASSERT_TRUE(run(c, p[0], owns).ok());
  // The names compare by byte value, where an underscore sorts before a lower-case k, hence
  // __other first.
  EXPECT_EQ(core_test::rows_of(c, "SELECT name FROM sqlite_temp_master ORDER BY name"),
            (std::vector<std::string>{"__other", "keep_me"}));
}

TEST(RuntimeWrappers, ClockPreludePlacement) {
  const std::string reads = "SELECT (SELECT epoch_millis FROM temp.__dalq_stmt_clock LIMIT 1)";
  const std::string reads_tx = "SELECT (SELECT epoch_millis FROM temp.__dalq_tx_clock LIMIT 1)";
  // Reduces a program to the kinds of its steps, so that the whole order can be compared at once.
  auto kinds = [](const Program& p) {
    std::vector<OpKind> k;
    for (const Op& o : p) k.push_back(o.kind());
    return k;
  };
  {  // No clock: no prelude.
    Program p{Op(op::BeginDeferred{}), Op(op::YieldSelect{"SELECT 1", {}, nullptr}), Op(op::Commit{})};
    EXPECT_FALSE(program_uses_clock_tables(p));
  }
  {  // Right after the begin step.
    Program p{Op(op::BeginDeferred{}), Op(op::YieldSelect{reads, {}, nullptr}), Op(op::Commit{})};
    ASSERT_TRUE(program_uses_clock_tables(p));
    // The prelude is one Exec step put in at index 1, so the three steps become four and the
    // reading SELECT moves to index 2, inside the transaction and after its clock exists.
    add_clock_prelude(p);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[1].kind(), OpKind::Exec);
    EXPECT_EQ(p[1].get<op::Exec>()->sql, kClockPreludeSql);
  }
  {  // A reader before the first begin step gets the clock before it, and a
     // reader after a Commit gets the transaction clock back.
    Program p{Op(op::InsertSelect{BindTable{"__binds_1", {"a"}}, reads}), Op(op::BeginImmediate{}),
              Op(op::Exec{"SELECT 1"}), Op(op::Commit{}), Op(op::YieldSelect{reads_tx, {}, nullptr})};
    // Five steps become seven. The InsertSelect at index 0 reads the clock ahead of the begin
    // step, so the prelude takes its place at the front; the second Exec lands at index 5, between
    // the Commit, which drops the transaction clock, and the SELECT that reads it.
    add_clock_prelude(p);
    EXPECT_EQ(kinds(p), (std::vector<OpKind>{OpKind::Exec, OpKind::InsertSelect, OpKind::BeginImmediate,
                                              OpKind::Exec, OpKind::Commit, OpKind::Exec, OpKind::YieldSelect}));
    EXPECT_EQ(p[0].get<op::Exec>()->sql, kClockPreludeSql);
    // The transaction clock is rebuilt from the statement clock and not from the current time, so
    // readers on either side of the Commit see the same value.
    EXPECT_NE(p[5].get<op::Exec>()->sql.find("FROM temp.__dalq_stmt_clock"), std::string::npos);
  }
}

TEST(RuntimeWrappers, ClockSeenAfterCommitOfAStagedProgram) {
  // Run the wrapped program: the final SELECT reads the transaction clock
  // after the write's COMMIT dropped it, and sees the statement's value.
  auto db = open_memory();
  sqlite3* c = db->conn();
  // Yields 1 when both clocks hold the same value. A clock table without a row would give NULL,
  // and a missing table would fail the step.
  const std::string reads_tx = "SELECT (SELECT epoch_millis FROM temp.__dalq_tx_clock LIMIT 1) = "
                               "(SELECT epoch_millis FROM temp.__dalq_stmt_clock LIMIT 1)";
  Program p{Op(op::BeginImmediate{}), Op(op::Exec{"SELECT 1"}), Op(op::Commit{}),
            Op(op::InsertSelect{BindTable{"__binds_1", {"ok"}}, reads_tx})};
  add_clock_prelude(p);
  // The program fills this bind table but has no step that creates it, so it must exist before the
  // loop runs.
  exec_ok(c, "CREATE TEMP TABLE __binds_1(ok INTEGER)");
  bool owns = false;
  // Ownership carries over from step to step through the one flag: the begin step sets it and the
  // Commit relies on it to really commit. Stopping at the first failure keeps later steps from
  // running in the wrong state.
  for (const Op& o : p) ASSERT_TRUE(run(c, o, owns).ok());
  EXPECT_EQ(int_of(c, "SELECT ok FROM __binds_1"), 1);
}

TEST(RuntimeCache, EvictsLeastRecentlyUsedAndKeysOnExactText) {
  StatementCache cache;
  std::vector<AnalyzedStatement> stmts(1);
  // Fills the cache to its capacity of 64 with the texts RETURN 0 to RETURN 63, the oldest first.
  for (int i = 0; i < 64; ++i) cache.insert("RETURN " + std::to_string(i), stmts);
  std::vector<AnalyzedStatement> out;
  ASSERT_TRUE(cache.lookup("RETURN 0", out));  // used again: survives
  // The 65th text pushes one entry out. The lookup has just made RETURN 0 recent, so RETURN 1 is
  // now the oldest and is the one to go.
  cache.insert("RETURN 64", stmts);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.contains("RETURN 0"));
  EXPECT_FALSE(cache.contains("RETURN 1"));
  EXPECT_TRUE(cache.contains("RETURN 64"));
  // Neither a change of case nor a second space finds the entry: the key is the raw text, with no
  // normalising beforehand.
  EXPECT_FALSE(cache.lookup("return 64", out));
  EXPECT_FALSE(cache.lookup("RETURN  64", out));
}

TEST(RuntimeCache, RepeatedTextSkipsParsingAndFailuresAreNotCached) {
  auto db = open_memory();
  QueryParams none;
  ASSERT_TRUE(prepare_statement(*db, "RETURN 1 AS x", none).ok());
  ASSERT_TRUE(prepare_statement(*db, "RETURN 1 AS x", none).ok());
  // Two successful calls but one parse: the second was answered from the cache.
  EXPECT_EQ(db->statement_cache->parses(), 1u);
  EXPECT_FALSE(prepare_statement(*db, "RETURN (", none).ok());
  EXPECT_FALSE(db->statement_cache->contains("RETURN ("));
  // The one entry is the successful RETURN; the text that failed to parse added nothing.
  EXPECT_EQ(db->statement_cache->size(), 1u);
}

TEST(RuntimeCompile, FastPathSwitchValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // The null pointer stands for an unset variable. Surrounding blanks and letter case are ignored,
  // and only a recognised word for off disables the path, so an empty value or a byte that is not
  // valid text leaves it on.
  for (const Case& k : std::vector<Case>{{nullptr, true},
                                         {"0", false},
                                         {" Off ", false},
                                         {"FALSE", false},
                                         {"no", false},
                                         {"1", true},
                                         {"yes", true},
                                         {"", true},
                                         {"\xFF", true}})
    EXPECT_EQ(small_write_fast_path_value_enabled(k.value), k.on) << (k.value ? k.value : "(unset)");
  ::setenv("DALQ_SMALL_WRITE_FAST_PATH", "\toff\n", 1);
  EXPECT_FALSE(small_write_fast_path_enabled());
  ::unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
  // The environment is read again on each call: the same process saw the path off a moment ago and
  // sees it on once the variable is gone.
  EXPECT_TRUE(small_write_fast_path_enabled());
}

TEST(RuntimeCompile, ReturnOnlyProgramAndRouting) {
  auto db = open_memory();
  QueryParams none;
  auto s = prepare_statement(*db, "RETURN 1 AS x", none);
  ASSERT_TRUE(s.ok()) << s.error().display();
  const Program& p = s.value().statements.at(0).steps;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].kind(), OpKind::NativeStep);  // cleanup
  EXPECT_EQ(p[1].kind(), OpKind::BeginDeferred);
  EXPECT_EQ(p[2].kind(), OpKind::YieldSelect);
  EXPECT_EQ(p[3].kind(), OpKind::Commit);
  EXPECT_EQ(s.value().summary.access_class, AccessClass::ReadOnly);

  // Constraints compile to an empty program.
  auto cons = prepare_statement(*db, "CREATE CONSTRAINT c FOR (n:P) REQUIRE n.x IS UNIQUE", none);
  ASSERT_TRUE(cons.ok()) << cons.error().display();
  EXPECT_TRUE(cons.value().statements.at(0).steps.empty());

  // A write on an older schema names the operation.
  db->schema_version = 8;
  auto w = prepare_statement(*db, "CREATE (n:P)", none);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().display().find("before executing write query"), std::string::npos) << w.error().display();
  // Back to the version that writes accept; otherwise the next prepare would be refused in the
  // same way.
  db->schema_version = 9;
  // At the current version a write compiles to one program that owns its
  // write transaction from its first begin step to its last step.
  auto u = prepare_statement(*db, "CREATE (n:P)", none);
  ASSERT_TRUE(u.ok()) << u.error().display();
  const auto& wp = u.value().statements.at(0).steps;
  // Keeps the accesses below in range and makes sure that index 1 and the last step are different
  // steps.
  ASSERT_GE(wp.size(), 3u);
  EXPECT_EQ(wp[1].kind(), OpKind::BeginImmediate);
  EXPECT_EQ(wp.back().kind(), OpKind::Commit);
}

TEST(RuntimeCompile, WholeGraphClearShape) {
  auto db = open_memory();
  QueryParams none;
  auto clear = prepare_statement(*db, "MATCH (n) DETACH DELETE n", none);
  ASSERT_TRUE(clear.ok()) << clear.error().display();
  const Program& p = clear.value().statements.at(0).steps;
  ASSERT_EQ(p.size(), 2u);  // cleanup, then the standalone clear
  EXPECT_EQ(p[1].kind(), OpKind::WholeGraphClear);
  EXPECT_EQ(clear.value().summary.access_class, AccessClass::ReadWrite);
  // A label, or deleting another variable, is not the whole graph.
  for (const char* other : {"MATCH (n:L) DETACH DELETE n", "MATCH (n), (m) DETACH DELETE m"}) {
    auto staged = prepare_statement(*db, other, none);
    ASSERT_TRUE(staged.ok()) << other << ": " << staged.error().display();
    for (const Op& o : staged.value().statements.at(0).steps) EXPECT_NE(o.kind(), OpKind::WholeGraphClear) << other;
  }
  // With an index in a catalog the clear runs in an owned transaction, with
  // the change tracking around it; in memory no full-text index can be kept.
  const char* kIndexRow =
      "INSERT INTO dalq_fulltext_index_catalog(index_name, entity_kind, labels_json, properties_json, analyzer, "
      "state) VALUES ('ft', 'NODE', '[]', '[\"t\"]', 'standard', 'ONLINE')";
  // The row goes straight into the catalog, without an index statement, so no real index stands
  // behind it.
  exec_ok(db->conn(), kIndexRow);
  // Written behind the engine's back: what compiling keeps of the catalogs
  // is told, as the index statements tell it.
  note_layout_change(db->conn());
  auto refused = prepare_statement(*db, "MATCH (n) DETACH DELETE n", none);
  ASSERT_FALSE(refused.ok());
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = std::string(::testing::TempDir()) + "whole_clear_" + std::to_string(::getpid()) + ".db";
  // A database left by an earlier run, or its write-ahead log, would bring old contents into this
  // one. Removing a file that does not exist only returns an error code, which is ignored.
  for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
  auto file = open_database(path);
  ASSERT_TRUE(file.ok()) << file.error();
  exec_ok(file.value()->conn(), kIndexRow);
  auto tracked = prepare_statement(*file.value(), "MATCH (n) DETACH DELETE n", none);
  ASSERT_TRUE(tracked.ok()) << tracked.error().display();
  {
    const Program& q = tracked.value().statements.at(0).steps;
    ASSERT_EQ(q.size(), 7u);  // cleanup, begin, install, clear, flush, commit, application
    EXPECT_EQ(q[1].kind(), OpKind::BeginImmediate);
    // The clear is now a plain Exec between begin at index 1 and commit at index 5, so the
    // deletion and the change tracking around it succeed or roll back together. The special
    // WholeGraphClear step is not used here.
    EXPECT_EQ(q[3].kind(), OpKind::Exec);
    EXPECT_NE(q[3].get<op::Exec>()->sql.find("DELETE FROM node;"), std::string::npos);
    EXPECT_EQ(q[5].kind(), OpKind::Commit);
  }
  // Lets go of the database before its files are deleted.
  file.value().reset();
  for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
  // These can be directories with contents, which std::remove cannot delete; remove_all also
  // accepts a path that does not exist.
  for (const char* s : {".dalq-fts", ".dalq-vector"}) std::filesystem::remove_all(path + s);
}

}  // namespace runtime_steps_test
