// Label groups: canonical signatures, immutability, atomic creation.
#include <gtest/gtest.h>

#include "core/label_groups.h"
#include "core/transaction.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::rows_of;

namespace {

// Creates label groups through label_group_ensure on an in-memory database and reads the group
// tables back with plain SQL to see what was stored. SetUp gives three labels fixed ids, so
// signatures and JSON can be expected as literals. A fresh database already holds group 1, the
// group of the empty set, so the row counts below start at one. conn_ is borrowed from db_ and
// must not outlive it.
class LabelGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    conn_ = db_->conn();
    // As text 12 sorts before 3, so this id tells a numeric sort from a textual one.
    exec_ok(conn_, "INSERT INTO label_type(id, type) VALUES (3, 'Person'), (7, 'Admin'), (12, 'Émigré')");
  }
  // A failure is recorded without ending the test, and -1 is returned in place of the id.
  int64_t ensure(std::vector<int64_t> ids) {
    auto r = label_group_ensure(conn_, ids);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : -1;
  }
  std::unique_ptr<Database> db_;
  sqlite3* conn_ = nullptr;
};

TEST_F(LabelGroups, EmptySetIsGroupOne) {
  EXPECT_EQ(ensure({}), 1);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group_member"), 0);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group"), 1);
}

TEST_F(LabelGroups, SetsThatCanonicaliseAlikeShareOneGroup) {
  const int64_t g = ensure({7, 3, 7});
  EXPECT_EQ(ensure({3, 7}), g);
  EXPECT_EQ(rows_of(conn_, "SELECT signature, labels_json FROM label_group WHERE id = " + std::to_string(g)),
            std::vector<std::string>{"3,7|[\"Person\",\"Admin\"]"});
  // Needs no filter on the group: {3, 7} is the only one with members so far.
  EXPECT_EQ(rows_of(conn_, "SELECT type_id, ordinal FROM label_group_member ORDER BY ordinal"),
            (std::vector<std::string>{"3|0", "7|1"}));
  // Ids order numerically, not as text; names keep their characters.
  const int64_t h = ensure({12, 3});
  EXPECT_EQ(rows_of(conn_, "SELECT signature, labels_json FROM label_group WHERE id = " + std::to_string(h)),
            std::vector<std::string>{"3,12|[\"Person\",\"Émigré\"]"});
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group"), 3);
}

TEST_F(LabelGroups, UnknownLabelFailsBeforeWriting) {
  // Label 3 exists and 99 does not, so writing before the whole set is checked would leave a row
  // behind.
  auto r = label_group_ensure(conn_, std::vector<int64_t>{3, 99});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group"), 1);
  EXPECT_TRUE(in_autocommit(conn_));
}

TEST_F(LabelGroups, GroupsAreImmutable) {
  const int64_t g = ensure({3});
  auto upd = exec_sql(conn_, "UPDATE label_group SET signature = '7' WHERE id = " + std::to_string(g));
  ASSERT_FALSE(upd.ok());
  EXPECT_EQ(upd.error(), "label_group is immutable");
}

TEST_F(LabelGroups, NestsInsideATransactionAndVanishesWithItsRollback) {
  auto tx = begin_transaction(*db_);
  ASSERT_TRUE(tx.ok());
  const int64_t g = ensure({3, 7});
  EXPECT_GT(g, 1);
  // The group was made inside the open transaction without committing it; otherwise the rollback
  // below could not remove it.
  EXPECT_FALSE(in_autocommit(conn_));
  ASSERT_TRUE(rollback_transaction(**tx).ok());
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group"), 1);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM label_group_member"), 0);
}

TEST(LabelGroupIds, SortDedupAndJoin) {
  EXPECT_EQ(sort_dedup_ids(std::vector<int64_t>{12, 3, 12, 1}), (std::vector<int64_t>{1, 3, 12}));
  EXPECT_EQ(label_group_signature(std::vector<int64_t>{3, 12}), "3,12");
  EXPECT_EQ(label_group_signature(std::vector<int64_t>{}), "");
  // The second argument caps how many ids are joined; a cap above the size changes nothing.
  EXPECT_EQ(join_ids_comma_space(std::vector<int64_t>{1, 2, 3}, 2), "1, 2");
  EXPECT_EQ(join_ids_comma_space(std::vector<int64_t>{1, 2}, 5), "1, 2");
}

}  // namespace
