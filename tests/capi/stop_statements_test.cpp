// Stopping a running statement from another thread (dalq_interrupt), a
// statement's time limit and the progress callback: the stop comes soon with
// its own message, what the statement wrote is undone (inside a host
// transaction, that statement's changes only), the file stays as it was and
// the handle keeps working. The bounds are generous for the sanitizers'
// timing; each test logs the figure it measured.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::table_rows_json;
using capi_test::take_err;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kInterrupted = "statement interrupted";
// A stop must come this soon after it was asked for (about 100 ms in a
// plain build; the sanitizers slow everything down).
constexpr auto kStopBound = std::chrono::seconds(2);

// Statements that run for minutes (or hold memory without end) unless stopped.
constexpr const char* kRangeCount = "UNWIND range(1, 10000000000) AS i RETURN count(i)";
constexpr const char* kWalkCount = "MATCH (a:D {i: 1})-[*1..100]->(b) RETURN count(*)";
// Counted per far end: one SELECT that joins the walks of up to 5 hops.
constexpr const char* kGroupedWalkCount = "MATCH (a:D {i: 1})-[*1..5]->(b) RETURN b.i AS k, count(*) AS c";
constexpr const char* kLongWrite = "UNWIND range(1, 100000000) AS i CREATE (:W {i: i})";
// Subquery bodies run by the staged pipeline: a walk count per outer row, a
// count over a range in an uncorrelated body, writes per list element.
constexpr const char* kCallWalkCount =
    "MATCH (a:D) WHERE a.i <= 2 CALL { WITH a MATCH (a)-[*1..100]->(b) RETURN count(*) AS c } RETURN a.i, c";
constexpr const char* kCallRangeCount = "CALL { UNWIND range(1, 10000000000) AS i RETURN count(i) AS c } RETURN c";
constexpr const char* kLongForeach = "FOREACH (i IN range(1, 100000000) | CREATE (:W {i: i}))";
constexpr const char* kForeachPerRow = "MATCH (a:D) FOREACH (i IN range(1, 10000000) | CREATE (:W {i: i, a: a.i}))";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The far ends of walks of 3 hops or more from :S, found by searching the
// nodes: :S and :X lie at distances below 3 and no walk that repeats no
// relationship ends at them, which the search learns only by listing the
// walks through the complete graph.
constexpr const char* kReachEnds = "MATCH (a:S)-[*3..100]->(b) RETURN DISTINCT b.i AS i";

// A file database holding the complete directed graph of 20 :D nodes (380
// relationships), whose walks of any length run on without end, and an :S
// with an :X on a cycle of two beside it that leads into that graph.
class StopStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    run_ok("UNWIND range(1, 20) AS i CREATE (:D {i: i})");
    run_ok("MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:E]->(b)");
    run_ok("MATCH (d:D {i: 1}) CREATE (s:S {i: 0})-[:E]->(x:X {i: -1})-[:E]->(s)-[:E]->(d)");
  }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }

  void run_ok(const std::string& cypher) {
    char* err = nullptr;
    ASSERT_EQ(dalq_run(db_, cypher.c_str(), &err), DALQ_OK) << cypher << ": " << take_err(err);
  }

  // The rows of a read as JSON, or "error: " and the message.
  nlohmann::json rows(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  // The graph as it stands and the file sound: what a stopped statement
  // must leave.
  void expect_graph_unchanged() {
    EXPECT_EQ(rows("MATCH (n) RETURN count(n) AS n"), nlohmann::json::parse("[[22]]"));
    expect_graph_unchanged_but_kept();
  }
  void expect_graph_unchanged_but_kept() {
    EXPECT_EQ(rows("MATCH (n:D) RETURN count(n) AS n"), nlohmann::json::parse("[[20]]"));
    EXPECT_EQ(rows("MATCH ()-[r]->() RETURN count(r) AS r"), nlohmann::json::parse("[[383]]"));
    RawDb raw(path_.str());
    EXPECT_EQ(raw.text_value("PRAGMA integrity_check"), "ok");
  }

  // Runs `call` (which returns a status and fills err) while another thread
  // interrupts the handle after `delay`; returns the error text and checks
  // that the stop came within the bound.
  std::string interrupted(const std::function<int(char**)>& call, milliseconds delay = milliseconds(200)) {
    Clock::time_point asked{};
    std::thread stopper([&] {
      std::this_thread::sleep_for(delay);
      asked = Clock::now();
      EXPECT_EQ(dalq_interrupt(db_), DALQ_OK);
      // A second interrupt while the first is landing changes nothing.
      dalq_interrupt(db_);
    });
    char* err = nullptr;
    const int rc = call(&err);
    const auto returned = Clock::now();
    stopper.join();
    EXPECT_EQ(rc, DALQ_EERR);
    const auto latency = returned - asked;
    std::cout << "[ stopped  ] " << ms(latency) << " ms after the interrupt\n";
    EXPECT_LT(latency, kStopBound);
    return take_err(err);
  }

  ScratchPath path_{"stop_statements"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

int exec_one(DalqDatabase* db, const char* cypher, char** err, const DalqExecOptions* opts = nullptr) {
  DalqResultTable* t = nullptr;
  const int rc = dalq_exec_one_with_options(db, cypher, opts, &t, err);
  if (rc == DALQ_OK) {
    // Reading the rows is part of the statement's work.
    uint8_t* p = nullptr;
    size_t n = 0;
    const int read = dalq_table_json_rows_malloc(t, 1, &p, &n, err);
    dalq_free(p, n);
    dalq_table_close(t);
    return read;
  }
  return rc;
}

// The whole road of a stream: start, tables, their rows.
int stream_all(DalqDatabase* db, const char* cypher, char** err) {
  DalqExecStream* s = nullptr;
  int rc = dalq_exec_start(db, cypher, &s, err);
  if (rc != DALQ_OK) return rc;
  for (;;) {
    DalqResultTable* t = nullptr;
    int has = 0;
    rc = dalq_stream_next_table(s, &t, &has, err);
    if (rc != DALQ_OK || !has) break;
    DalqRowCursor* cur = nullptr;
    rc = dalq_table_rows_open(t, &cur, err);
    DalqCell cells[4];
    size_t got = 0;
    while (rc == DALQ_OK && (rc = dalq_rows_next(cur, cells, 4, &got, err)) == 1) rc = DALQ_OK;
    dalq_rows_close(cur);
    dalq_table_close(t);
    if (rc != DALQ_OK) break;
  }
  dalq_exec_close(s);
  return rc;
}

TEST_F(StopStatements, InterruptStopsEachLongStatementAndLeavesTheFileAndHandleAsTheyWere) {
  struct Case {
    const char* what;
    std::function<int(DalqDatabase*, char**)> call;
  };
  const std::vector<Case> cases = {
      {"count over a range", [](DalqDatabase* db, char** e) { return exec_one(db, kRangeCount, e); }},
      {"count over a walk", [](DalqDatabase* db, char** e) { return exec_one(db, kWalkCount, e); }},
      {"count over a walk, streamed", [](DalqDatabase* db, char** e) { return stream_all(db, kWalkCount, e); }},
      {"count over a range, streamed", [](DalqDatabase* db, char** e) { return stream_all(db, kRangeCount, e); }},
      {"counts per far end over walks of at most 5",
       [](DalqDatabase* db, char** e) { return exec_one(db, kGroupedWalkCount, e); }},
      {"a long write", [](DalqDatabase* db, char** e) { return dalq_run(db, kLongWrite, e); }},
      {"far ends searched", [](DalqDatabase* db, char** e) { return exec_one(db, kReachEnds, e); }},
      {"a walk count in a CALL { } body per outer row",
       [](DalqDatabase* db, char** e) { return exec_one(db, kCallWalkCount, e); }},
      {"a count over a range in a CALL { } body",
       [](DalqDatabase* db, char** e) { return exec_one(db, kCallRangeCount, e); }},
      {"a long FOREACH", [](DalqDatabase* db, char** e) { return dalq_run(db, kLongForeach, e); }},
      {"a FOREACH per matched row", [](DalqDatabase* db, char** e) { return dalq_run(db, kForeachPerRow, e); }},
      {"explaining a long write", [](DalqDatabase* db, char** e) {
         DalqExplainTrace* t = nullptr;
         const int rc = dalq_explain(db, kLongWrite, &t, e);
         dalq_explain_trace_close(t);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(interrupted([&](char** e) { return c.call(db_, e); }), kInterrupted);
    expect_graph_unchanged();
  }
}

TEST_F(StopStatements, AnInterruptWithNothingRunningIsForgotten) {
  ASSERT_EQ(dalq_interrupt(db_), DALQ_OK);
  EXPECT_EQ(rows("MATCH (n:D) RETURN count(n) AS n"), nlohmann::json::parse("[[20]]"));
  // Between the calls of a stream nothing runs either.
  DalqExecStream* s = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_start(db_, "MATCH (n:D) RETURN count(n) AS n", &s, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_interrupt(db_), DALQ_OK);
  DalqResultTable* t = nullptr;
  int has = 0;
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(has, 1);
  ASSERT_EQ(dalq_interrupt(db_), DALQ_OK);
  EXPECT_EQ(table_rows_json(t), nlohmann::json::parse("[[20]]"));
  dalq_exec_close(s);
  EXPECT_EQ(dalq_interrupt(nullptr), DALQ_EARG);
}

TEST_F(StopStatements, InsideAHostTransactionOnlyTheStoppedStatementIsUndone) {
  // A million rows bound to the transaction, written by the bulk path.
  constexpr size_t kBound = 1000000;
  std::vector<DalqCell> cells(kBound);
  for (size_t i = 0; i < kBound; ++i) cells[i] = DalqCell{DALQ_CELL_INT, static_cast<int64_t>(i), 0, nullptr, 0};
  const DalqStrView column = capi_test::sv("k");
  struct Case {
    const char* what;
    std::function<int(DalqTransaction*, char**)> call;
  };
  const std::vector<Case> cases = {
      {"counts per far end, streamed", [](DalqTransaction* tx, char** e) {
         DalqTxExecStream* s = nullptr;
         int rc = dalq_tx_exec_start(tx, kGroupedWalkCount, &s, e);
         if (rc != DALQ_OK) return rc;
         DalqResultTable* t = nullptr;
         int has = 0;
         rc = dalq_stream_tx_next_table(s, &t, &has, e);
         if (rc == DALQ_OK && has) {
           uint8_t* p = nullptr;
           size_t n = 0;
           rc = dalq_table_json_rows_malloc(t, 1, &p, &n, e);
           dalq_free(p, n);
           dalq_table_close(t);
         }
         dalq_exec_tx_close(s);
         return rc;
       }},
      {"count over a range", [](DalqTransaction* tx, char** e) {
         DalqTxExecStream* s = nullptr;
         int rc = dalq_tx_exec_start(tx, kRangeCount, &s, e);
         DalqResultTable* t = nullptr;
         int has = 0;
         if (rc == DALQ_OK) rc = dalq_stream_tx_next_table(s, &t, &has, e);
         if (rc == DALQ_OK && has) {
           uint8_t* p = nullptr;
           size_t n = 0;
           rc = dalq_table_json_rows_malloc(t, 1, &p, &n, e);
           dalq_free(p, n);
           dalq_table_close(t);
         }
         dalq_exec_tx_close(s);
         return rc;
       }},
      {"count over a walk", [](DalqTransaction* tx, char** e) { return dalq_tx_run(tx, kWalkCount, e); }},
      {"a bulk write of bound rows",
       [](DalqTransaction* tx, char** e) { return dalq_tx_run(tx, "UNWIND BIND('rows') AS r CREATE (:B {k: r.k})", e); }},
  };
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_bind_cells(tx_, "rows", &column, 1, cells.data(), kBound, &err), DALQ_OK) << take_err(err);
  int64_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dalq_tx_run(tx_, ("CREATE (:Kept {k: " + std::to_string(++kept) + "})").c_str(), &err), DALQ_OK)
        << take_err(err);
    EXPECT_EQ(interrupted([&](char** e) { return c.call(tx_, e); }), kInterrupted);
  }
  // The transaction goes on: its earlier writes are there, and it commits.
  ASSERT_EQ(dalq_tx_commit(tx_, &err), DALQ_OK) << take_err(err);
  tx_ = nullptr;
  EXPECT_EQ(rows("MATCH (n:Kept) RETURN count(n) AS n, sum(n.k) AS s"), nlohmann::json::parse("[[4, 10]]"));
  EXPECT_EQ(rows("MATCH (n:B) RETURN count(n) AS n"), nlohmann::json::parse("[[0]]"));
  expect_graph_unchanged_but_kept();
}

// A statement that writes through SQL alone (no function or bound table of
// ours reached per row), stopped inside a host transaction: SQLite cannot
// undo it alone, the message says the transaction is lost, and the
// transaction refuses to go on or commit.
TEST_F(StopStatements, AStoppedWriteThatTookTheHostTransactionWithItSaysSo) {
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx_, "CREATE (:Lost {k: 1})", &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(interrupted([&](char** e) { return dalq_tx_run(tx_, kLongWrite, e); }),
            "statement interrupted; it was writing, and SQLite rolled back the whole transaction with it, its "
            "earlier statements too: roll the transaction back or close it");
  EXPECT_EQ(dalq_tx_run(tx_, "CREATE (:Lost {k: 2})", &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "the transaction was rolled back by SQLite after an earlier error: roll it back or close it");
  EXPECT_EQ(dalq_tx_commit(tx_, &err), DALQ_EERR);
  take_err(err);
  tx_ = nullptr;
  EXPECT_EQ(rows("MATCH (n:Lost) RETURN count(n) AS n"), nlohmann::json::parse("[[0]]"));
  expect_graph_unchanged();
}

// The staged pipeline inside a host transaction (CALL { } and FOREACH
// bodies run there) writes working tables in whole-table SQL steps: a stop
// that meets such a step costs the transaction, one that meets a point of
// ours undoes the statement alone. Either way the message says which, and
// the transaction behaves as it says.
TEST_F(StopStatements, StoppedSubqueryBodiesInsideAHostTransactionSayWhatTheyUndid) {
  const std::string lost =
      "statement interrupted; it was writing, and SQLite rolled back the whole transaction with it, its "
      "earlier statements too: roll the transaction back or close it";
  int64_t committed = 0;
  for (const char* statement : {kCallWalkCount, kCallRangeCount, kLongForeach, kForeachPerRow}) {
    SCOPED_TRACE(statement);
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx_, "CREATE (:Kept)", &err), DALQ_OK) << take_err(err);
    const std::string message = interrupted([&](char** e) { return dalq_tx_run(tx_, statement, e); });
    if (message == kInterrupted) {
      ASSERT_EQ(dalq_tx_commit(tx_, &err), DALQ_OK) << take_err(err);
      ++committed;
    } else {
      EXPECT_EQ(message, lost);
      EXPECT_EQ(dalq_tx_commit(tx_, &err), DALQ_EERR);
      take_err(err);
    }
    tx_ = nullptr;
    EXPECT_EQ(rows("MATCH (n:Kept) RETURN count(n) AS n"),
              nlohmann::json::parse("[[" + std::to_string(committed) + "]]"));
    EXPECT_EQ(rows("MATCH (n:W) RETURN count(n) AS n"), nlohmann::json::parse("[[0]]"));
    expect_graph_unchanged_but_kept();
  }
}

// The shell's way: a signal handler on the thread that runs the statement.
DalqDatabase* g_signalled_db = nullptr;
void on_signal(int) { dalq_interrupt(g_signalled_db); }

TEST_F(StopStatements, ASignalHandlerCanInterrupt) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_signalled_db = db_;
  const pthread_t runner = pthread_self();
  const std::string message = [&] {
    std::thread signaller([&] {
      std::this_thread::sleep_for(milliseconds(200));
      pthread_kill(runner, SIGUSR1);
    });
    char* err = nullptr;
    const auto start = Clock::now();
    const int rc = exec_one(db_, kRangeCount, &err);
    const auto took = Clock::now() - start;
    signaller.join();
    EXPECT_EQ(rc, DALQ_EERR);
    EXPECT_LT(took, kStopBound + milliseconds(200));
    return take_err(err);
  }();
  sigaction(SIGUSR1, &old, nullptr);
  g_signalled_db = nullptr;
  EXPECT_EQ(message, kInterrupted);
  expect_graph_unchanged();
}

DalqExecOptions with_time_limit(uint64_t ms_limit) {
  return DalqExecOptions{DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_TIME_LIMIT, 0, nullptr, ms_limit};
}

TEST_F(StopStatements, ATimeLimitStopsTheStatementAndNamesTheLimit) {
  struct Case {
    const char* what;
    std::function<int(DalqDatabase*, const DalqExecOptions*, char**)> call;
  };
  const std::vector<Case> cases = {
      {"count over a range", [](DalqDatabase* db, const DalqExecOptions* o, char** e) {
         return exec_one(db, kRangeCount, e, o);
       }},
      {"count over a walk", [](DalqDatabase* db, const DalqExecOptions* o, char** e) {
         return exec_one(db, kWalkCount, e, o);
       }},
      {"a long write", [](DalqDatabase* db, const DalqExecOptions* o, char** e) {
         return dalq_run_with_options(db, kLongWrite, o, e);
       }},
  };
  const DalqExecOptions opts = with_time_limit(250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char* err = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(c.call(db_, &opts, &err), DALQ_EERR);
    const auto took = Clock::now() - start;
    std::cout << "[ stopped  ] " << ms(took) << " ms under a limit of 250 ms\n";
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(250) + kStopBound);
    EXPECT_EQ(take_err(err), "statement stopped: it ran past its time limit of 250 ms");
    expect_graph_unchanged();
  }
  // A statement within its limit runs as without one.
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one_with_options(db_, "MATCH (n:D) RETURN count(n) AS n", &opts, &t, &err), DALQ_OK)
      << take_err(err);
  EXPECT_EQ(table_rows_json(t), nlohmann::json::parse("[[20]]"));
}

TEST_F(StopStatements, ExecOptionsReadTheRecordTheHostDeclared) {
  const char* const ten = "UNWIND range(1, 10) AS i RETURN i";
  const auto count_rows = [&](const DalqExecOptions* o) -> nlohmann::json {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, ten, o, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t).size();
  };
  // The longer record: a row limit, a time limit, both.
  const DalqExecOptions row_only{DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_ROW_LIMIT, 3, nullptr, 0};
  const DalqExecOptions both{DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_ROW_LIMIT | DALQ_EXEC_TIME_LIMIT, 4, nullptr, 60000};
  const DalqExecOptions time_only = with_time_limit(60000);
  const DalqExecOptions none{DALQ_EXEC_OPTIONS_V2, 3, nullptr, 0};
  EXPECT_EQ(count_rows(&row_only), 3);
  EXPECT_EQ(count_rows(&both), 4);
  EXPECT_EQ(count_rows(&time_only), 10);
  EXPECT_EQ(count_rows(&none), 10);
  // Refused: a flag this library does not know, a time limit of zero.
  const DalqExecOptions unknown{DALQ_EXEC_OPTIONS_V2 | 0x4, 0, nullptr, 0};
  const DalqExecOptions zero = with_time_limit(0);
  for (const DalqExecOptions* o : {&unknown, &zero}) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_one_with_options(db_, ten, o, &t, &err), DALQ_EARG);
    take_err(err);
  }

  // A host built against the 24-byte record: the record ends where a page
  // the process may not read begins, so reading past it would crash.
  struct LegacyOptions {
    int32_t has_row_limit;
    uint64_t row_limit;
    DalqQueryParams* params;
  };
  static_assert(sizeof(LegacyOptions) == 24);
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + page, static_cast<size_t>(page), PROT_NONE), 0);
  auto* legacy = reinterpret_cast<LegacyOptions*>(static_cast<char*>(area) + page - sizeof(LegacyOptions));
  for (const int32_t flag : {1, 7, -1, 0}) {
    SCOPED_TRACE(flag);
    *legacy = LegacyOptions{flag, 2, nullptr};
    EXPECT_EQ(count_rows(reinterpret_cast<const DalqExecOptions*>(legacy)), flag != 0 ? 2 : 10);
  }
  munmap(area, static_cast<size_t>(2 * page));
}

// What the progress callback saw.
struct ProgressLog {
  std::vector<DalqProgress> calls;
  std::vector<Clock::time_point> at;
  size_t stop_after = 0;  // 0: never asks to stop
};

int record_progress(void* user, const DalqProgress* p) {
  auto* log = static_cast<ProgressLog*>(user);
  log->calls.push_back(*p);
  log->at.push_back(Clock::now());
  return log->stop_after != 0 && log->calls.size() >= log->stop_after ? 1 : 0;
}

TEST_F(StopStatements, TheProgressCallbackReportsAndMayStop) {
  ProgressLog log;
  char* err = nullptr;
  ASSERT_EQ(dalq_set_progress_handler(db_, record_progress, &log, &err), DALQ_OK) << take_err(err);
  // Reported while a statement runs: elapsed time and rows never go down,
  // calls come neither much more often than every 10 ms nor rarer than
  // every 100 ms (with room for the sanitizers).
  const DalqExecOptions opts = with_time_limit(600);
  EXPECT_EQ(exec_one(db_, kRangeCount, &err, &opts), DALQ_EERR);
  take_err(err);
  ASSERT_GE(log.calls.size(), 3u);
  for (size_t i = 1; i < log.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(log.calls[i].elapsed_ms, log.calls[i - 1].elapsed_ms);
    EXPECT_GE(log.calls[i].rows, log.calls[i - 1].rows);
    EXPECT_GE(log.at[i] - log.at[i - 1], milliseconds(8));
    if (!capi_test::kSanitizedBuild) {
      EXPECT_LE(log.at[i] - log.at[i - 1], milliseconds(150));
    }
  }
  EXPECT_LE(log.calls.back().elapsed_ms, 600u + 1000u);
  std::cout << "[ progress ] " << log.calls.size() << " calls in 600 ms\n";

  // A non-zero answer stops the statement as an interrupt does.
  log = ProgressLog{};
  log.stop_after = 3;
  const auto start = Clock::now();
  EXPECT_EQ(exec_one(db_, kWalkCount, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), kInterrupted);
  EXPECT_EQ(log.calls.size(), 3u);
  EXPECT_LT(Clock::now() - start, kStopBound);
  // Read back without the stop: a read that lasts past the first report (as
  // under the sanitizers) would be asked to stop too.
  log.stop_after = 0;
  expect_graph_unchanged();

  // A NULL callback removes the handler.
  ASSERT_EQ(dalq_set_progress_handler(db_, nullptr, nullptr, &err), DALQ_OK) << take_err(err);
  log = ProgressLog{};
  EXPECT_EQ(exec_one(db_, kRangeCount, &err, &opts), DALQ_EERR);
  take_err(err);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(dalq_set_progress_handler(nullptr, record_progress, &log, &err), DALQ_EARG);
  take_err(err);
}

}  // namespace

namespace {

// An index built by a statement that is stopped is not half there: the
// statement leaves no index, the next CREATE builds it whole, and it answers
// queries, also after the database is opened again.
TEST(StopIndexBuilds, AStoppedBuildLeavesNoIndexAndTheNextOneIsWhole) {
  struct Case {
    const char* what;
    const char* fill;
    const char* create;
    const char* query;
    nlohmann::json expected;
  };
  // The query's rows worked out from the fill: i % 977 = 5 for 9 values of
  // i up to 8000; the vector of i = 100 is [2, 1, 9, 15, 5, 8, 13, 7].
  const std::vector<Case> cases = {
      {"full-text", "UNWIND range(1, 8000) AS i CREATE (:Doc {i: i, body: 'word' + toString(i % 977) + ' text'})",
       "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]",
       "CALL db.index.fulltext.queryNodes('docs', 'word5') YIELD node WITH node RETURN node.i AS i",
       nlohmann::json::parse("[[5], [982], [1959], [2936], [3913], [4890], [5867], [6844], [7821]]")},
      {"vector",
       "UNWIND range(1, 8000) AS i CREATE (:V {i: i, e: [toFloat(i % 7), toFloat(i % 11), toFloat(i % 13), "
       "toFloat(i % 17), toFloat(i % 19), toFloat(i % 23), toFloat(i % 29), toFloat(i % 31)]})",
       "CREATE VECTOR INDEX v FOR (n:V) ON (n.e) OPTIONS {indexConfig: {dimensions: 8}}",
       "CALL db.index.vector.queryNodes('v', 10, [2.0, 1.0, 9.0, 15.0, 5.0, 8.0, 13.0, 7.0]) YIELD node "
       "WITH node WHERE node.i = 100 RETURN node.i AS i",
       nlohmann::json::parse("[[100]]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchPath path("stop_index_builds");
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(db, c.fill, &err), DALQ_OK) << take_err(err);
    const DalqExecOptions opts{DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_TIME_LIMIT, 0, nullptr, 20};
    EXPECT_EQ(dalq_run_with_options(db, c.create, &opts, &err), DALQ_EERR);
    EXPECT_EQ(take_err(err), "statement stopped: it ran past its time limit of 20 ms");
    // The rows in ascending order (the query leaves it open).
    const auto query = [&](DalqDatabase* on) -> nlohmann::json {
      DalqResultTable* t = nullptr;
      if (dalq_exec_one(on, c.query, &t, &err) != DALQ_OK) return "error: " + take_err(err);
      nlohmann::json rows = table_rows_json(t);
      if (rows.is_array()) std::sort(rows.begin(), rows.end());
      return rows;
    };
    // No index: the query names it as missing.
    const nlohmann::json missing = query(db);
    ASSERT_TRUE(missing.is_string()) << missing.dump();
    EXPECT_NE(missing.get<std::string>().find("does not exist"), std::string::npos) << missing.dump();
    ASSERT_EQ(dalq_run(db, c.create, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(query(db), c.expected);
    dalq_close(db);
    ASSERT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(query(db), c.expected);
    dalq_close(db);
  }
}

}  // namespace
