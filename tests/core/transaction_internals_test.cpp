// What transactions and savepoints do to the data, the clock table, temp
// objects and the catalog cache.
#include <gtest/gtest.h>

#include "core/backends/default/dictionaries.h"
#include "core/transaction.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::rows_of;

namespace {

// Each test gets its own in-memory database. conn_ is borrowed from db_ and is valid only as long
// as db_ is. Transactions are locals of the test body, so they are gone before the fixture
// destroys the database.
class TxInternals : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    conn_ = db_->conn();
  }
  std::shared_ptr<Transaction> begin() {
    auto tx = begin_transaction(*db_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(tx.ok()) << (tx.ok() ? "" : tx.error());
    return tx.ok() ? *tx : nullptr;
  }
  int64_t nodes() { return int_of(conn_, "SELECT COUNT(*) FROM node"); }
  // Looks only at the map in memory and runs no SQL, so that a test can tell what is cached from
  // what is in key_dict.
  bool key_cached(const std::string& k) { return db_->catalog.data.keys.ids.count(k) != 0; }
  // Resolving a name that is not yet known also creates its row in key_dict, so inside a
  // transaction this changes both the table and the cache.
  void ensure_key(const std::string& k) {
    const std::vector<std::string> names{k};
    auto r = resolve_property_key_ids(db_->catalog, conn_, names);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::unique_ptr<Database> db_;
  sqlite3* conn_ = nullptr;
};

TEST_F(TxInternals, CommitKeepsAndRollbackDiscards) {
  auto tx = begin();
  exec_ok(conn_, "INSERT INTO node DEFAULT VALUES");
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_EQ(nodes(), 1);
  EXPECT_TRUE(in_autocommit(conn_));

  tx = begin();
  exec_ok(conn_, "INSERT INTO node DEFAULT VALUES");
  ASSERT_TRUE(rollback_transaction(*tx).ok());
  EXPECT_EQ(nodes(), 1);

  tx = begin();
  exec_ok(conn_, "INSERT INTO node DEFAULT VALUES");
  // Neither committed nor rolled back: dropping an open transaction discards its changes as a
  // rollback does.
  drop_transaction(*tx);
  EXPECT_EQ(nodes(), 1);
  EXPECT_TRUE(in_autocommit(conn_));
}

TEST_F(TxInternals, ClockTableLivesExactlyAsLongAsTheTransaction) {
  const char* count = "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = '__dalq_tx_clock'";
  // The endings are 0 for commit, 1 for rollback and 2 for dropping. Each pass begins again on the
  // same connection, so a clock left behind by one ending would also disturb the next.
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending);
    auto tx = begin();
    EXPECT_EQ(int_of(conn_, count), 1);
    EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM temp.__dalq_tx_clock"), 1);
    // The bound tells milliseconds from seconds: a reading in seconds would be about a thousand
    // times too small.
    EXPECT_GT(int_of(conn_, "SELECT epoch_millis FROM temp.__dalq_tx_clock"), 1600000000000);
    if (ending == 0) {
      ASSERT_TRUE(commit_transaction(*tx).ok());
    } else if (ending == 1) {
      ASSERT_TRUE(rollback_transaction(*tx).ok());
    } else {
      drop_transaction(*tx);
    }
    EXPECT_EQ(int_of(conn_, count), 0);
  }
}

TEST_F(TxInternals, CommitRollsBackSavepointsStillOpen) {
  auto tx = begin();
  exec_ok(conn_, "INSERT INTO node(id) VALUES (1)");
  auto sp = create_savepoint(tx);
  ASSERT_TRUE(sp.ok());
  exec_ok(conn_, "INSERT INTO node(id) VALUES (2)");
  // A plain COMMIT in SQLite would keep the work of savepoints that are still open. Here they are
  // rolled back first, so node 2 is lost and node 1, inserted before the savepoint, stays.
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_EQ(rows_of(conn_, "SELECT id FROM node"), std::vector<std::string>{"1"});
}

TEST_F(TxInternals, SavepointRollbackAndReleaseAffectData) {
  auto tx = begin();
  auto a = create_named_savepoint(tx, "a");
  ASSERT_TRUE(a.ok());
  exec_ok(conn_, "INSERT INTO node(id) VALUES (1)");
  auto b = create_savepoint(tx);
  ASSERT_TRUE(b.ok());
  exec_ok(conn_, "INSERT INTO node(id) VALUES (2)");
  ASSERT_TRUE(rollback_savepoint(*b).ok());
  EXPECT_EQ(nodes(), 1);
  // Releasing the outer savepoint keeps node 1. The inner one was removed by its own rollback, so
  // the list is empty afterwards.
  ASSERT_TRUE(release_savepoint(*a).ok());
  EXPECT_TRUE(tx->savepoints.empty());
  // Releasing twice does nothing the second time.
  EXPECT_TRUE(release_savepoint(*a).ok());
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_EQ(nodes(), 1);
}

TEST_F(TxInternals, RollbackRestoresTheDictionaryCache) {
  auto tx = begin();
  ensure_key("k");
  EXPECT_TRUE(key_cached("k"));
  ASSERT_TRUE(rollback_transaction(*tx).ok());
  EXPECT_FALSE(key_cached("k"));
  // This lookup may go to the table, and a missing key is an empty optional, not an error. An id
  // left in the cache would name a row that the rollback has removed.
  auto again = lookup_key_id(db_->catalog, conn_, "k");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

TEST_F(TxInternals, RollbackToRestoresTheCacheAsAtThatSavepoint) {
  auto tx = begin();
  ensure_key("before");
  auto sp0 = create_savepoint(tx);
  ensure_key("k0");
  auto sp1 = create_savepoint(tx);
  ensure_key("k1");
  auto sp2 = create_savepoint(tx);
  ensure_key("k2");
  // The savepoints are named sp0, sp1 and sp2 in the order they were made. Rolling back to the
  // outermost removes all three from the list, sp0 included, whereas ROLLBACK TO in SQLite leaves
  // the named savepoint open.
  ASSERT_TRUE(rollback_to_savepoint(*tx, "sp0").ok());
  EXPECT_TRUE(tx->savepoints.empty());
  // The catalog holds its own snapshots for savepoints, and their number must fall together with
  // the list, or a later rollback would restore the wrong state.
  EXPECT_EQ(db_->catalog.savepoint_snapshot_depth(), 0u);
  EXPECT_TRUE(key_cached("before"));
  for (const char* k : {"k0", "k1", "k2"}) EXPECT_FALSE(key_cached(k)) << k;
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM key_dict"), 1);
  // Keys created after the rollback get fresh ids consistent with the table.
  ensure_key("k3");
  EXPECT_EQ(db_->catalog.data.keys.ids.at("k3"), int_of(conn_, "SELECT id FROM key_dict WHERE name = 'k3'"));
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_TRUE(key_cached("k3"));
}

TEST_F(TxInternals, SavepointHandleRollbackRestoresCache) {
  auto tx = begin();
  auto sp = create_savepoint(tx);
  ensure_key("inner");
  ASSERT_TRUE(rollback_savepoint(*sp).ok());
  EXPECT_FALSE(key_cached("inner"));
  auto sp2 = create_savepoint(tx);
  ensure_key("kept");
  // Released and not rolled back, so the key lives on in the enclosing transaction and its commit
  // makes it permanent. The commit also gives up the snapshot that a rollback would have needed.
  ASSERT_TRUE(release_savepoint(*sp2).ok());
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_TRUE(key_cached("kept"));
  EXPECT_FALSE(db_->catalog.has_transaction_snapshot());
}

TEST_F(TxInternals, CommitAfterSqliteRolledBackReportsFailureAndRestoresCache) {
  auto tx = begin();
  ensure_key("lost");
  exec_ok(conn_, "INSERT INTO node DEFAULT VALUES");
  // As after SQLITE_FULL or SQLITE_IOERR: SQLite ends the transaction itself.
  exec_ok(conn_, "ROLLBACK");
  // Nothing is left to commit, and reporting success would hide the lost insert. The cache is
  // restored as in a rollback, since the row of the key is gone too.
  auto r = commit_transaction(*tx);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("rolled back"), std::string::npos) << r.error();
  EXPECT_FALSE(key_cached("lost"));
  EXPECT_FALSE(tx->active);
  EXPECT_EQ(nodes(), 0);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = '__dalq_tx_clock'"), 0);
}

TEST_F(TxInternals, FailedCommitLeavesTransactionOpenForTheRollbackOfRelease) {
  auto tx = begin();
  // Deferring moves the foreign key check from the insert to COMMIT. The insert with the dangling
  // 99 is therefore accepted, and the commit is what fails.
  exec_ok(conn_, "PRAGMA defer_foreign_keys = ON; INSERT INTO node(label_group_id) VALUES (99)");
  auto r = commit_transaction(*tx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(in_autocommit(conn_));
  // SQLite keeps a transaction open when COMMIT fails on a deferred constraint, so the drop still
  // has to roll it back before the connection can be used for another.
  drop_transaction(*tx);
  EXPECT_TRUE(in_autocommit(conn_));
  EXPECT_EQ(nodes(), 0);
}

TEST_F(TxInternals, TempObjectCleanupMatchesPrefixesLiterally) {
  auto tx = begin();
  exec_ok(conn_,
          "CREATE TEMP TABLE __binds_1(x); CREATE TEMP TABLE __binds_22(x);"
          "CREATE TEMP VIEW __pad_1 AS SELECT * FROM __binds_1;"
          "CREATE TEMP TABLE mybinds_data(x); CREATE TEMP TABLE xx_pad_y(x); CREATE TEMP TABLE __bindsX(x);");
  // In a LIKE pattern an underscore matches any character, so __binds_% would also take
  // mybinds_data and __bindsX. Only names that literally begin with the prefix may go, and the
  // clock stays while the transaction is open.
  ASSERT_TRUE(drop_tx_temp_objects(*tx).ok());
  EXPECT_EQ(rows_of(conn_, "SELECT name FROM sqlite_temp_master WHERE type IN ('table', 'view') ORDER BY name"),
            (std::vector<std::string>{"__bindsX", "__dalq_tx_clock", "mybinds_data", "xx_pad_y"}));
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM temp.mybinds_data"), 0);
}

TEST_F(TxInternals, RollbackDropsLeftoverBindsTables) {
  auto tx = begin();
  exec_ok(conn_, "CREATE TEMP TABLE __binds_7(__rn INTEGER PRIMARY KEY) WITHOUT ROWID");
  // The cleanup is not called here: the commit itself removes the binds table that was left
  // behind.
  ASSERT_TRUE(commit_transaction(*tx).ok());
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name GLOB '__binds_*'"), 0);
}

TEST_F(TxInternals, SavepointsNeedAnActiveTransaction) {
  auto tx = begin();
  ASSERT_TRUE(commit_transaction(*tx).ok());
  auto sp = create_savepoint(tx);
  ASSERT_FALSE(sp.ok());
  EXPECT_EQ(sp.error(), "savepoint requires an active transaction");
  // No savepoint x was ever made, yet the message is about the transaction, because that check
  // comes before the search for the name.
  EXPECT_EQ(rollback_to_savepoint(*tx, "x").error(), "savepoint requires an active transaction");
}

TEST_F(TxInternals, FailedSavepointStillConsumesItsNumber) {
  auto tx = begin();
  exec_ok(conn_, "ROLLBACK");  // the transaction ended behind its back
  EXPECT_FALSE(create_savepoint(tx).ok());
  // Puts the connection back into a transaction by hand. The Transaction object was never ended,
  // so it can make savepoints again.
  exec_ok(conn_, "BEGIN");
  auto sp = create_savepoint(tx);
  ASSERT_TRUE(sp.ok()) << sp.error();
  // The active check failed before any number was taken; the second call got sp0.
  EXPECT_EQ(sp->name, "sp0");
  // A SAVEPOINT that SQLite refuses still uses up its number.
  sqlite3_set_authorizer(
      conn_,
      [](void*, int action, const char*, const char*, const char*, const char*) {
        // SQLite asks the authorizer while it compiles a statement, so the SAVEPOINT is refused
        // before it runs and everything else passes.
        return action == SQLITE_SAVEPOINT ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  EXPECT_FALSE(create_savepoint(tx).ok());
  sqlite3_set_authorizer(conn_, nullptr, nullptr);
  auto next = create_savepoint(tx);
  ASSERT_TRUE(next.ok());
  // sp0 went to the savepoint that succeeded and sp1 to the refused one. Numbers are not handed
  // back, so the next is sp2.
  EXPECT_EQ(next->name, "sp2");
  drop_transaction(*tx);
}

TEST_F(TxInternals, CleanupFailureAfterCommitStillReportsTheCommit) {
  auto tx = begin();
  exec_ok(conn_, "INSERT INTO node DEFAULT VALUES");
  // Refuse dropping temp tables: the clock drop after COMMIT fails.
  sqlite3_set_authorizer(
      conn_,
      [](void*, int action, const char*, const char*, const char*, const char*) {
        return action == SQLITE_DROP_TEMP_TABLE ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  auto r = commit_transaction(*tx);
  sqlite3_set_authorizer(conn_, nullptr, nullptr);
  // After COMMIT the data is stored and cannot be taken back. An error from the cleanup would make
  // the caller believe that the insert was lost.
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(tx->active);
  EXPECT_TRUE(in_autocommit(conn_));
  EXPECT_EQ(nodes(), 1);
  // The leftover clock is replaced by the next transaction's own reading.
  auto next = begin();
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM temp.__dalq_tx_clock"), 1);
  ASSERT_TRUE(commit_transaction(*next).ok());
}

}  // namespace
