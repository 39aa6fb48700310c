// Dictionary copies: incremental refresh, ensure in chunks, label group maps.
#include <gtest/gtest.h>

#include "core/backends/default/dictionaries.h"
#include "core/label_groups.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;

namespace {

// Checks that the dictionary copies held in memory agree with the SQLite tables behind them. Each
// fixture test starts from its own in-memory database: raw SQL on conn_ writes rows the cache has
// not seen, a catalog call follows, and then the returned ids, the cache's maps or the tables are
// compared. conn_ is borrowed from db_, so it must not be used once db_ is gone. The snapshot test
// at the end needs no database and edits a bare CatalogCache by hand.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = core_test::open_memory();
    conn_ = db_->conn();
  }
  CatalogCache& cache() { return db_->catalog; }
  std::unique_ptr<Database> db_;
  sqlite3* conn_ = nullptr;
};

// Trace callback for SQLITE_TRACE_STMT, where x is the statement being started. It counts
// statements and not rows, so one INSERT carrying hundreds of names adds one. The match is on the
// exact start of the SQL text, so rewording that INSERT would leave the count at 0.
int count_inserts(unsigned, void* counter, void* x, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(x));
  if (sql && std::string_view(sql).starts_with("INSERT OR IGNORE INTO key_dict")) ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(Catalog, NothingIsLoadedAtOpen) {
  EXPECT_TRUE(cache().data.keys.ids.empty());
  EXPECT_EQ(cache().data.max_group_id, 0);
}

TEST_F(Catalog, LookupRefreshesOnceOnAMissAndNeverInserts) {
  exec_ok(conn_, "INSERT INTO key_dict(name) VALUES ('a'), ('b')");
  auto a = lookup_key_id(cache(), conn_, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(**a, 1);
  // Only "a" was asked for, yet the refresh took in both rows, so max_id is 2 and not 1.
  EXPECT_EQ(cache().data.keys.max_id, 2);
  // Rows written behind the cache's back are found by the incremental refresh.
  exec_ok(conn_, "INSERT INTO key_dict(name) VALUES ('c')");
  auto c = lookup_key_id(cache(), conn_, "c");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(**c, 3);
  auto missing = lookup_key_id(cache(), conn_, "zzz");
  ASSERT_TRUE(missing.ok());
  // The outer result is ok and the inner optional is empty: an unknown name is an answer, not an
  // error. The count below shows that no row was added for it.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM key_dict"), 3);
  // Labels and relationship types are separate dictionaries.
  exec_ok(conn_, "INSERT INTO label_type(type) VALUES ('a'); INSERT INTO edge_type(type) VALUES ('R')");
  EXPECT_EQ(**lookup_label_type_id(cache(), conn_, "a"), 1);
  EXPECT_EQ(**lookup_edge_type_id(cache(), conn_, "R"), 1);
  // "a" has id 1 both as a key and as a label, but is no relationship type.
  EXPECT_FALSE(lookup_edge_type_id(cache(), conn_, "a")->has_value());
}

TEST_F(Catalog, ResolveInsertsEachMissingNameOnce) {
  const std::vector<std::string> names{"a", "b", "a"};
  auto ids = resolve_property_key_ids(cache(), conn_, names);
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Three names go in and two ids come out, because the repeated "a" shares one map entry.
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM key_dict"), 2);
  EXPECT_EQ(ids->at("a"), int_of(conn_, "SELECT id FROM key_dict WHERE name = 'a'"));
  // Resolving again inserts nothing.
  auto again = resolve_property_key_ids(cache(), conn_, names);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(int_of(conn_, "SELECT MAX(id) FROM key_dict"), 2);
}

TEST_F(Catalog, EnsureInsertsInChunksOf500) {
  std::vector<std::string> names;
  for (int i = 0; i < 1201; ++i) names.push_back("k" + std::to_string(i));
  int inserts = 0;
  // The callback writes through the address of a local, so tracing is switched off before that
  // local goes out of scope.
  sqlite3_trace_v2(conn_, SQLITE_TRACE_STMT, count_inserts, &inserts);
  auto ids = resolve_property_key_ids(cache(), conn_, names);
  sqlite3_trace_v2(conn_, 0, nullptr, nullptr);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->size(), 1201u);
  // 1201 names make chunks of 500, 500 and 201, hence three INSERT statements.
  EXPECT_EQ(inserts, 3);
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM key_dict"), 1201);
  // Autocommit mode: the savepoint's RELEASE committed the rows.
  EXPECT_TRUE(in_autocommit(conn_));
}

TEST_F(Catalog, FailedEnsureRollsBackItsChunks) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back("n" + std::to_string(i));
  // A trigger that refuses one name of the second chunk.
  exec_ok(conn_,
          "CREATE TEMP TRIGGER refuse BEFORE INSERT ON key_dict WHEN NEW.name = 'n550' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto ids = resolve_property_key_ids(cache(), conn_, names);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error(), "refused");
  // n0 to n499 went in with the first chunk before n550 failed in the second. A count of 0 shows
  // that the earlier chunk is undone too, and the autocommit check that no savepoint is left open.
  EXPECT_EQ(int_of(conn_, "SELECT COUNT(*) FROM key_dict"), 0);
  EXPECT_TRUE(in_autocommit(conn_));
}

TEST_F(Catalog, BatchResolveLeavesOutUnknownNamesAndMissingMarksThem) {
  exec_ok(conn_, "INSERT INTO label_type(type) VALUES ('A'), ('B')");
  const std::vector<std::string> names{"A", "nope", "B"};
  auto found = resolve_names_cached(cache(), conn_, names);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (IdMap{{"A", 1}, {"B", 2}}));
  const std::vector<std::string> probe{"A", "C"};
  // This lookup takes the cached map and no connection, so it relies on the call above having
  // loaded the labels. "C" comes back as -1, where the batch resolve would have left it out.
  EXPECT_EQ(lookup_ids_or_missing(cache().data.labels, probe), (IdMap{{"A", 1}, {"C", -1}}));
}

TEST_F(Catalog, LabelGroupMapsLoadIncrementally) {
  exec_ok(conn_, "INSERT INTO label_type(type) VALUES ('L1'), ('L2'), ('L3'), ('L4'), ('L5')");
  // g35 is out of order and repeats 5 on purpose: the group is stored under the sorted, distinct
  // signature "3,5".
  const std::vector<int64_t> g35{5, 3, 5}, g3{3}, g135{1, 3, 5};
  const int64_t a = *label_group_ensure(conn_, g35);
  const int64_t b = *label_group_ensure(conn_, g3);
  auto loaded = refresh_label_group_cache(cache(), conn_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, 3u);  // the empty group too
  EXPECT_EQ(cache().data.group_by_signature.at("3,5"), a);
  EXPECT_EQ(cache().data.group_members.at(a), (std::vector<int64_t>{3, 5}));
  // Ids 3 and 5 are shown by name, so the label dictionary has to be known when the JSON is built.
  EXPECT_EQ(cache().data.group_labels_json.at(a), "[\"L3\",\"L5\"]");
  EXPECT_EQ(*refresh_label_group_cache(cache(), conn_), 0u);

  // Made after the cache was last loaded, so the query below finds it only by refreshing first.
  const int64_t c = *label_group_ensure(conn_, g135);
  const std::vector<int64_t> want35{5, 3, 5}, want2{2}, none{};
  auto both = label_groups_with_all_types(cache(), conn_, want35);
  ASSERT_TRUE(both.ok());
  // The wanted types may also repeat and come in any order. {3,5} and {1,3,5} hold both 3 and 5,
  // while {3} lacks 5.
  EXPECT_EQ(*both, (std::vector<int64_t>{a, c}));
  EXPECT_EQ(*label_groups_with_type(cache(), conn_, 3), (std::vector<int64_t>{a, b, c}));
  EXPECT_TRUE(label_groups_with_all_types(cache(), conn_, want2)->empty());
  // Asking for no types gives no groups, not all of them.
  EXPECT_TRUE(label_groups_with_all_types(cache(), conn_, none)->empty());
  EXPECT_TRUE(label_groups_with_type(cache(), conn_, 4)->empty());
}

TEST(CatalogSnapshots, SavepointSnapshotsOnlyInsideATransaction) {
  CatalogCache c;
  // No transaction snapshot is held yet, so this push does nothing and the depth stays 0.
  c.push_savepoint_snapshot();
  EXPECT_EQ(c.savepoint_snapshot_depth(), 0u);
  c.data.keys.ids["a"] = 1;
  c.take_transaction_snapshot();
  c.data.keys.ids["b"] = 2;
  c.take_transaction_snapshot();  // a second take keeps the first
  c.push_savepoint_snapshot();
  c.data.keys.ids["c"] = 3;
  c.pop_restore_savepoint_snapshot();
  // The savepoint snapshot held a and b, so only c is lost.
  EXPECT_EQ(c.data.keys.ids.size(), 2u);
  c.restore_transaction_snapshot();
  // The transaction snapshot held just a. Had the second take replaced the first, b would have
  // survived and the size would be 2.
  EXPECT_EQ(c.data.keys.ids.size(), 1u);
  EXPECT_FALSE(c.has_transaction_snapshot());
  c.restore_transaction_snapshot();  // nothing held: nothing changes
  EXPECT_EQ(c.data.keys.ids.size(), 1u);
}

}  // namespace
