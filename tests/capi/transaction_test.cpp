// Transactions and savepoints through the C interface: statuses, messages,
// names and the lifecycle of the handles.
#include <gtest/gtest.h>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScratchPath;
using capi_test::take_err;

namespace {

// Drives transactions and savepoints on a scratch database file. Each test starts with a
// transaction already open in tx_; a test that commits, rolls back or closes it must set tx_ to
// null, or TearDown would close a finished handle. Savepoints are reached either by name through
// the transaction or by their own handle, and the tests check that the two views agree. Releasing
// or rolling back a savepoint handle ends it, even when the call reports an error; the other
// handles are closed explicitly.
class Tx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK);
  }
  void TearDown() override {
    dalq_tx_close(tx_);
    dalq_close(db_);
  }
  // True while some connection holds the file's write lock.
  bool write_locked() {
    // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait until the
    // first write and so reveal nothing. ROLLBACK gives the lock back straight away. Errors other
    // than the lock message count as not locked.
    RawDb other(path_.str());
    const std::string r = other.exec("BEGIN IMMEDIATE; ROLLBACK;");
    return r == "database is locked";
  }
  DalqSavepoint* named(const char* name) {
    DalqSavepoint* sp = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_tx_savepoint_named(tx_, name, &sp, &err), DALQ_OK) << take_err(err);
    return sp;
  }
  DalqSavepoint* automatic() {
    DalqSavepoint* sp = nullptr;
    EXPECT_EQ(dalq_tx_savepoint(tx_, &sp, nullptr), DALQ_OK);
    return sp;
  }
  int rollback_to(const char* name, std::string* msg = nullptr) {
    char* err = nullptr;
    const int rc = dalq_tx_rollback_to(tx_, name, &err);
    const std::string m = take_err(err);
    if (msg) *msg = m;
    return rc;
  }
  ScratchPath path_{"tx"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

TEST_F(Tx, BeginHoldsTheWriteLockUntilCommitRollbackOrClose) {
  EXPECT_TRUE(write_locked());
  ASSERT_EQ(dalq_tx_commit(tx_, nullptr), DALQ_OK);
  tx_ = nullptr;
  EXPECT_FALSE(write_locked());

  ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK);
  EXPECT_TRUE(write_locked());
  ASSERT_EQ(dalq_tx_rollback(tx_, nullptr), DALQ_OK);
  tx_ = nullptr;
  EXPECT_FALSE(write_locked());

  ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK);
  // Closing without a commit or rollback must also give up the lock, so an abandoned handle does
  // not block other writers.
  dalq_tx_close(tx_);
  tx_ = nullptr;
  EXPECT_FALSE(write_locked());
}

TEST_F(Tx, SecondBeginWhileOneIsOpenFails) {
  DalqTransaction* other = nullptr;
  char* err = nullptr;
  // The refusal is SQLite's own message, and the out pointer stays null, so there is nothing to
  // close.
  EXPECT_EQ(dalq_tx_begin(db_, &other, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "cannot start a transaction within a transaction");
  EXPECT_EQ(other, nullptr);
}

TEST_F(Tx, ArgumentChecksInOrder) {
  char* err = nullptr;
  DalqTransaction* t = nullptr;
  DalqSavepoint* sp = nullptr;
  EXPECT_EQ(dalq_tx_begin(nullptr, &t, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_begin(db_, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_commit(nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null tx");
  EXPECT_EQ(dalq_tx_rollback(nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null tx");
  EXPECT_EQ(dalq_tx_savepoint(nullptr, &sp, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_savepoint(tx_, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_savepoint_named(tx_, nullptr, &sp, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_savepoint_named(tx_, "a", nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_EQ(dalq_tx_savepoint_named(tx_, "bad\xff", &sp, &err), DALQ_EUTF);
  EXPECT_EQ(take_err(err), "savepoint name not utf-8");
  EXPECT_EQ(dalq_tx_rollback_to(nullptr, "a", &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_tx_rollback_to(tx_, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  // C0 80 has the shape of a two-byte character but is an overlong form, which UTF-8 forbids. The
  // name is checked before it is looked up; otherwise the error would be about a missing
  // savepoint.
  EXPECT_EQ(dalq_tx_rollback_to(tx_, "\xc0\x80", &err), DALQ_EUTF);
  EXPECT_EQ(take_err(err), "savepoint name not utf-8");
  EXPECT_EQ(dalq_sp_release(nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null savepoint");
  EXPECT_EQ(dalq_sp_rollback(nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null savepoint");
  // The close functions accept NULL.
  dalq_tx_close(nullptr);
  dalq_sp_close(nullptr);
  // Nothing above disturbed the transaction.
  EXPECT_TRUE(write_locked());
}

TEST_F(Tx, AutomaticNamesCountUpAndRollbackToRemovesNewerSavepoints) {
  DalqSavepoint* sp0 = automatic();
  DalqSavepoint* sp1 = automatic();
  DalqSavepoint* sp2 = automatic();
  std::string msg;
  // Unlike SQL's ROLLBACK TO, which keeps the named savepoint, this call removes it together with
  // the newer ones, as the loop below shows for sp0 itself.
  EXPECT_EQ(rollback_to("sp0", &msg), DALQ_OK) << msg;
  for (const char* gone : {"sp0", "sp1", "sp2"}) {
    EXPECT_EQ(rollback_to(gone, &msg), DALQ_EERR);
    EXPECT_EQ(msg, std::string("no such savepoint '") + gone + "'");
  }
  // The handles outlived their savepoints: releasing one reports it gone.
  char* err = nullptr;
  // Lookup by handle words its error differently from lookup by name. sp1 is not closed afterwards
  // because the release has already ended its handle.
  EXPECT_EQ(dalq_sp_release(sp1, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "no such savepoint: sp1");
  dalq_sp_close(sp0);
  dalq_sp_close(sp2);
  // Numbers are never reused.
  DalqSavepoint* sp3 = automatic();
  // Success here proves the name: sp0 to sp2 are gone, yet the counter went on to sp3 instead of
  // starting over.
  EXPECT_EQ(rollback_to("sp3"), DALQ_OK);
  dalq_sp_close(sp3);
}

TEST_F(Tx, NamedSavepointsAreUniqueRegardlessOfCase) {
  DalqSavepoint* a = named("alpha");
  DalqSavepoint* dup = nullptr;
  char* err = nullptr;
  EXPECT_EQ(dalq_tx_savepoint_named(tx_, "alpha", &dup, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "savepoint 'alpha' already exists");
  // SQLite itself matches savepoint names without regard to case.
  EXPECT_EQ(dalq_tx_savepoint_named(tx_, "ALPHA", &dup, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "savepoint 'ALPHA' already exists");
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(dalq_sp_release(a, &err), DALQ_OK) << take_err(err);
  // Once released the name is free again.
  DalqSavepoint* again = named("alpha");
  EXPECT_EQ(dalq_sp_rollback(again, &err), DALQ_OK) << take_err(err);
}

TEST_F(Tx, NamesNeedNotBePlainIdentifiers) {
  // Put unquoted into an SQL statement, these names would break it: a space, a quote, a statement
  // end, a keyword.
  for (const char* name : {"my savepoint", "quote\"inside", "semi;colon", "select", "x'y"}) {
    SCOPED_TRACE(name);
    DalqSavepoint* sp = named(name);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(rollback_to(name), DALQ_OK);
    dalq_sp_close(sp);
  }
}

TEST_F(Tx, AutomaticNameSkipsOneTheHostAlreadyUses) {
  // The upper case matters: sp0 would clash with SP0 because names are compared without regard to
  // case, so the automatic name moves on to sp1.
  DalqSavepoint* host = named("SP0");
  DalqSavepoint* autom = automatic();  // must not be "sp0"
  std::string msg;
  // The newer savepoint must go first; rolling back to SP0 would remove sp1 as well and make this
  // check fail.
  EXPECT_EQ(rollback_to("sp1", &msg), DALQ_OK) << msg;
  EXPECT_EQ(rollback_to("SP0", &msg), DALQ_OK) << msg;
  dalq_sp_close(autom);
  dalq_sp_close(host);
}

TEST_F(Tx, StaleHandleNeverActsOnALaterSavepointOfTheSameName) {
  DalqSavepoint* base = named("base");
  DalqSavepoint* first = named("x");
  EXPECT_EQ(rollback_to("base"), DALQ_OK);  // removes base and x
  // The same two names are created again, so a handle that found its savepoint by name alone would
  // now hit the wrong one.
  DalqSavepoint* base2 = named("base");
  DalqSavepoint* second = named("x");
  char* err = nullptr;
  EXPECT_EQ(dalq_sp_rollback(first, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "no such savepoint: x");
  // The newer "x" is untouched.
  EXPECT_EQ(rollback_to("x"), DALQ_OK);
  dalq_sp_close(second);
  dalq_sp_close(base2);
  dalq_sp_close(base);
}

TEST_F(Tx, ReleaseThenCloseAndCommitWithOpenSavepoints) {
  DalqSavepoint* a = named("a");
  DalqSavepoint* b = automatic();
  char* err = nullptr;
  // As in SQLite, releasing a savepoint also ends those opened after it; b was automatic, so its
  // name is sp0.
  ASSERT_EQ(dalq_sp_release(a, &err), DALQ_OK) << take_err(err);  // releases b too
  std::string msg;
  EXPECT_EQ(rollback_to("sp0", &msg), DALQ_EERR);
  EXPECT_EQ(msg, "no such savepoint 'sp0'");
  dalq_sp_close(b);  // its savepoint is already gone: nothing happens
  // Left open on purpose: the commit must succeed with a savepoint pending and end it too.
  DalqSavepoint* open = named("still_open");
  (void)open;
  EXPECT_EQ(dalq_tx_commit(tx_, &err), DALQ_OK) << take_err(err);
  tx_ = nullptr;
  EXPECT_FALSE(write_locked());
  // The savepoint handle outlives its transaction safely.
  EXPECT_EQ(dalq_sp_release(open, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "no such savepoint: still_open");
}

TEST_F(Tx, RollbackToUnknownName) {
  std::string msg;
  // A name that never existed gets the same status and wording as one already removed.
  EXPECT_EQ(rollback_to("nothing", &msg), DALQ_EERR);
  EXPECT_EQ(msg, "no such savepoint 'nothing'");
}

}  // namespace
