// Two handles (or two processes) on one file: a write waits the busy timeout
// for the lock another connection holds, goes through when the lock is
// released in time, and otherwise fails with the one busy message, having
// written nothing. Writes that create labels, keys or relationship types wait
// like any other.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::take_err;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusy =
    "database is busy: another connection held its lock for longer than the 5-second busy timeout; "
    "retry once it has finished";

// Statements a second handle runs while the first holds the write lock.
// Every one but the first creates a name (label, key, relationship type).
const char* const kWrites[] = {
    "CREATE (:Doc {k: 100})",
    "CREATE (:NewLabel)",
    "CREATE (:Doc {newkey: 1})",
    "MATCH (a:Doc {k: 1}), (b:Doc {k: 2}) CREATE (a)-[:NEWTYPE]->(b)",
    "MERGE (:NewLabel2 {k: 1})",
    "MATCH (n:Doc {k: 1}) SET n.setkey = 5",
    "UNWIND [1, 2] AS i CREATE (:Batch {i: i})",
};

class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_ = open();
    ASSERT_NE(holder_, nullptr);
    run_ok(holder_, "CREATE (:Doc {k: 1})-[:R]->(:Doc {k: 2})");
  }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (holder_) dalq_close(holder_);
  }
  DalqDatabase* open() {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_open(path_.c_str(), &db, &err), DALQ_OK) << take_err(err);
    return db;
  }
  static void run_ok(DalqDatabase* db, const char* cypher) {
    char* err = nullptr;
    ASSERT_EQ(dalq_run(db, cypher, &err), DALQ_OK) << cypher << ": " << take_err(err);
  }
  // "" or the error of a run.
  static std::string run(DalqDatabase* db, const char* cypher, DalqQueryParams* params = nullptr) {
    char* err = nullptr;
    DalqExecOptions opts{0, 0, params, 0};
    return dalq_run_with_options(db, cypher, &opts, &err) == DALQ_OK ? "" : take_err(err);
  }
  // The holder's transaction, with a write of its own in it.
  void hold_lock() {
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(holder_, &tx_, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx_, "CREATE (:Held)", &err), DALQ_OK) << take_err(err);
  }
  int64_t count(const std::string& sql) { return RawDb(path_.str()).int_value(sql); }

  ScratchPath path_{"lockwait"};
  DalqDatabase* holder_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

// The holder commits 200 ms into the wait: every write goes through, after
// waiting, and both the holder's and the waiter's rows are in the file.
TEST_F(LockWait, AWriteWaitsForALockReleasedWithinTheTimeout) {
  DalqDatabase* waiter = open();
  ASSERT_NE(waiter, nullptr);
  for (const char* write : kWrites) {
    SCOPED_TRACE(write);
    hold_lock();
    auto release = std::async(std::launch::async, [this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      char* err = nullptr;
      const int rc = dalq_tx_commit(tx_, &err);
      tx_ = nullptr;
      return rc == DALQ_OK ? std::string() : take_err(err);
    });
    const auto start = Clock::now();
    const std::string err = run(waiter, write);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(release.get(), "");
    EXPECT_EQ(err, "");
    EXPECT_GE(waited, std::chrono::milliseconds(150)) << "the write did not wait for the lock";
  }
  DalqResultTable* held = nullptr;
  ASSERT_EQ(dalq_exec_one(holder_, "MATCH (n:Held) RETURN count(n)", &held, nullptr), DALQ_OK);
  EXPECT_EQ(capi_test::table_rows_json(held), nlohmann::json::array({{std::size(kWrites)}}));
  for (const char* label : {"NewLabel", "NewLabel2", "Batch"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM label_type WHERE type = '") + label + "'"), 1) << label;
  EXPECT_EQ(count("SELECT count(*) FROM edge_type WHERE type = 'NEWTYPE'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM key_dict WHERE name IN ('newkey', 'setkey')"), 2);
  dalq_close(waiter);
}

// A lock held past the timeout: every write, a kept one, a transaction's
// begin, each from its own handle at the same time, waits about 5 s and
// fails with the busy message; nothing of them reaches the file, reads go
// on meanwhile, and each handle writes once the lock is free.
TEST_F(LockWait, ALockHeldPastTheTimeoutFailsWithTheBusyMessageAndWritesNothing) {
  struct Waiter {
    Waiter(std::string w, DalqDatabase* d) : what(std::move(w)), db(d) {}
    std::string what;
    DalqDatabase* db = nullptr;
    DalqQueryParams* params = nullptr;
    std::future<std::string> error;
    Clock::duration waited{};
  };
  std::vector<Waiter> waiters;
  for (const char* write : kWrites) waiters.emplace_back(write, open());
  waiters.emplace_back("kept write", open());
  waiters.emplace_back("dalq_tx_begin", open());
  const char* kept = "CREATE (:Doc {k: $k})";
  Waiter& kept_writer = waiters[std::size(kWrites)];
  kept_writer.params = dalq_query_params_new();
  // Run a few times first, so that the write is served from the kept programs.
  for (int64_t k = 10; k < 13; ++k) {
    ASSERT_EQ(dalq_query_params_set_i64(kept_writer.params, capi_test::u8("k"), 1, k, nullptr), DALQ_OK);
    ASSERT_EQ(run(kept_writer.db, kept, kept_writer.params), "");
  }
  ASSERT_EQ(dalq_query_params_set_i64(kept_writer.params, capi_test::u8("k"), 1, 13, nullptr), DALQ_OK);
  const int64_t nodes = count("SELECT count(*) FROM node");
  const int64_t keys = count("SELECT count(*) FROM key_dict");
  const int64_t labels = count("SELECT count(*) FROM label_type");
  const int64_t types = count("SELECT count(*) FROM edge_type");

  hold_lock();
  for (Waiter& w : waiters) {
    w.error = std::async(std::launch::async, [&w, kept] {
      const auto start = Clock::now();
      std::string err;
      if (w.what == "dalq_tx_begin") {
        DalqTransaction* tx = nullptr;
        char* e = nullptr;
        if (dalq_tx_begin(w.db, &tx, &e) == DALQ_OK) dalq_tx_close(tx);
        else err = take_err(e);
      } else {
        err = run(w.db, w.what == "kept write" ? kept : w.what.c_str(), w.params);
      }
      w.waited = Clock::now() - start;
      return err;
    });
  }
  // Readers are not held up by the lock.
  DalqDatabase* reader = open();
  const auto read_start = Clock::now();
  EXPECT_EQ(run(reader, "MATCH (n:Doc) RETURN count(n)"), "");
  EXPECT_LT(Clock::now() - read_start, std::chrono::seconds(2));
  for (Waiter& w : waiters) {
    EXPECT_EQ(w.error.get(), kBusy) << w.what;
    EXPECT_GE(w.waited, std::chrono::milliseconds(4500)) << w.what;
    EXPECT_LT(w.waited, std::chrono::seconds(9)) << w.what << " waited more than once";
  }
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_rollback(tx_, &err), DALQ_OK) << take_err(err);
  tx_ = nullptr;
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodes);
  EXPECT_EQ(count("SELECT count(*) FROM key_dict"), keys);
  EXPECT_EQ(count("SELECT count(*) FROM label_type"), labels);
  EXPECT_EQ(count("SELECT count(*) FROM edge_type"), types);
  // Each handle is whole again: the same write now goes through (the names
  // it creates were forgotten with the failure, not cached as made).
  for (Waiter& w : waiters) {
    if (w.what == "dalq_tx_begin") continue;
    EXPECT_EQ(run(w.db, w.what == "kept write" ? kept : w.what.c_str(), w.params), "") << w.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM label_type WHERE type IN ('NewLabel', 'NewLabel2', 'Batch')"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodes + 1 + 1 + 1 + 1 + 2 + 1);
  for (Waiter& w : waiters) {
    dalq_query_params_free(w.params);
    dalq_close(w.db);
  }
  dalq_close(reader);
}

// Another process holds the lock in a transaction of its own and commits
// after 300 ms: a write here that creates a label waits for it.
TEST_F(LockWait, AWriteWaitsForAnotherProcessesTransaction) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    DalqDatabase* db = nullptr;
    DalqTransaction* tx = nullptr;
    if (dalq_open(path_.c_str(), &db, nullptr) != DALQ_OK) ::_exit(2);
    if (dalq_tx_begin(db, &tx, nullptr) != DALQ_OK) ::_exit(3);
    if (dalq_tx_run(tx, "CREATE (:FromChild)", nullptr) != DALQ_OK) ::_exit(4);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(5);
    ::usleep(300 * 1000);
    if (dalq_tx_commit(tx, nullptr) != DALQ_OK) ::_exit(6);
    dalq_close(db);
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  const auto start = Clock::now();
  EXPECT_EQ(run(holder_, "CREATE (:FromParent {newkey: 1})"), "");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count("SELECT count(*) FROM label_type WHERE type IN ('FromChild', 'FromParent')"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM node"), 4);
}

}  // namespace
