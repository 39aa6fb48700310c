// The machinery both index families share: catalog rows and their decoding,
// state writes, queues, the change-tracking batches and where they go in a
// program, sidecar directories and identity markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/change_tracking.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/runtime/op.h"
#include "core/database.h"
#include "core_fixtures.h"
#include "types/platform.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::open_memory;
using core_test::rows_of;
using core_test::write_file;

namespace {

// These tests drive the index bookkeeping at SQL level: they insert catalog rows directly, call
// the library functions that read or change them, and compare the stored rows afterwards. Tests
// that need a database or a directory make their own, so nothing carries over from one to the
// next. For change tracking the order of calls matters: the install batch comes first, then the
// writes to be noticed, then the flush batch, and only then do the dirty tables hold the touched
// ids. The last test checks the same batches as steps placed inside a write program, recognising
// them by their SQL text.
const char* kVectorRow =
    "INSERT INTO dalq_vector_index_catalog(index_name, entity_kind, labels_json, properties_json, embedder, "
    "dimensions, metric, state) VALUES ('{0}', '{1}', '[\"Doc\"]', '[\"emb\"]', NULL, 3, 'cosine', 'ONLINE')";

// Each replace covers the three characters of its placeholder. The name goes in first and
// unescaped, so it must contain neither a single quote nor the text {1}, which the second search
// would find before the real placeholder.
std::string vector_row(const std::string& name, const std::string& kind) {
  std::string sql = kVectorRow;
  sql.replace(sql.find("{0}"), 3, name);
  sql.replace(sql.find("{1}"), 3, kind);
  return sql;
}

}  // namespace

TEST(IndexSidecarRoots, DirectoryNamesAreTheHexOfTheNameBytes) {
  // D is byte 44 and d is byte 64, so names that differ only in case get different directories,
  // even on a file system that ignores case.
  EXPECT_EQ(index_sidecar_dir("/r", "Doc"), "/r/446f63");
  EXPECT_EQ(index_sidecar_dir("/r", "doc"), "/r/646f63");
  // The hex is taken from the UTF-8 bytes, not the code point: one accented letter is two bytes
  // and gives four digits.
  EXPECT_EQ(index_sidecar_dir("/r", "\xc3\xa9"), "/r/c3a9");
  EXPECT_EQ(fulltext_sidecar_root("/data/g.db"), "/data/g.db.dalq-fts");
  EXPECT_EQ(vector_sidecar_root("/data/g.db"), "/data/g.db.dalq-vector");
}

TEST(IndexSidecarRoots, IdentityMarkers) {
  struct Case {
    const char* name;
    // An empty optional means the marker file is not written at all. That differs from an empty
    // string, which writes a file of zero bytes.
    std::optional<std::string> required, ready;
    std::optional<bool> result;  // none: an error
    // Looked for as a substring, and only in the cases where result is none.
    std::string error_part;
  };
  // Without a required marker the answer is false whatever the ready marker says; with one, the
  // ready marker must match it or the call fails. The required text is validated before the
  // comparison: the 257-byte case has no ready marker, yet its error speaks of the length. 256
  // bytes is still accepted, and a trailing newline is refused even when both files agree.
  const std::vector<Case> cases{
      {"no markers", std::nullopt, std::nullopt, false, ""},
      {"ready only", std::nullopt, "abc", false, ""},
      {"equal", "abc", "abc", true, ""},
      {"ready absent", "abc", std::nullopt, std::nullopt, "required identity is 'abc', ready identity is absent"},
      {"ready differs", "abc", "abd", std::nullopt, "ready identity is 'abd'"},
      {"256 bytes", std::string(256, 'x'), std::string(256, 'x'), true, ""},
      {"257 bytes", std::string(257, 'x'), std::nullopt, std::nullopt,
       "auxiliary index identity is 257 bytes; maximum is 256"},
      {"trailing newline", "abc\n", "abc\n", std::nullopt, "auxiliary index identity must contain printable ASCII only"},
      {"empty", "", std::nullopt, std::nullopt, "auxiliary index identity cannot be empty"},
      {"not utf-8", "ab\xff", std::nullopt, std::nullopt, "auxiliary index identity is not UTF-8"},
      {"bad ready", "abc", "", std::nullopt, "failed to read ready fulltext sidecar identity for index 'ix'"},
  };
  const core_test::ScratchDir scratch("identity");
  const std::string& root = scratch.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is emptied for each case because markers would otherwise leak into the next one.
    // The "equal" case leaves a ready marker of abc, which would turn the following "ready absent"
    // case into a match.
    ASSERT_TRUE(remove_tree(root).ok());
    ASSERT_TRUE(create_directories(root).ok());
    if (c.required) write_file(root + "/.dalq-required-identity", *c.required);
    if (c.ready) write_file(root + "/.dalq-ready-identity", *c.ready);
    auto r = check_sidecar_identity(root, "fulltext", "ix");
    // This asks whether a result is expected, not whether it is true: an expected false also takes
    // this branch.
    if (c.result) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // A missing root is no error: nothing claims it.
  ASSERT_TRUE(remove_tree(root).ok());
  auto r = check_sidecar_identity(root, "vector", "ix");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

TEST(IndexCatalogs, VectorRowsDecodeInNameOrder) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  // Inserted as b, then a, so that the order checked below cannot come from insertion order.
  exec_ok(c, vector_row("b", "RELATIONSHIP"));
  exec_ok(c, vector_row("a", "NODE"));
  auto all = load_all_vector_index_defs(c);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0].index_name, "a");
  EXPECT_EQ(all.value()[0].entity_kind, EntityKind::Node);
  EXPECT_EQ(all.value()[1].entity_kind, EntityKind::Relationship);
  // A reference into the loaded vector, valid only while all is alive and unchanged.
  const VectorIndexDef& a = all.value()[0];
  EXPECT_EQ(a.labels, std::vector<std::string>{"Doc"});
  EXPECT_EQ(a.properties, std::vector<std::string>{"emb"});
  EXPECT_FALSE(a.embedder);
  EXPECT_EQ(a.dimensions, 3);
  // The INSERT names none of these columns, so this value and the engine, policy and token below
  // are what a row gets by default.
  EXPECT_EQ(a.scalar_kind, "f32");
  EXPECT_EQ(a.sidecar_engine, "usearch");
  EXPECT_EQ(a.cache_policy, "required");
  EXPECT_FALSE(a.sidecar_token);
  // An unknown name is a successful call with an empty optional, not an error, which is why both
  // layers are checked.
  auto none = load_vector_index_def(c, "zz");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  // Presence by kind, and a malformed JSON column names itself.
  EXPECT_TRUE(vector_catalog_present(c).value());
  EXPECT_TRUE(vector_catalog_has_node_indexes(c).value());
  // Index b remains, so the catalog still has a row, but that row is for relationships and the
  // node check has to turn false.
  exec_ok(c, "DELETE FROM dalq_vector_index_catalog WHERE index_name = 'a'");
  EXPECT_FALSE(vector_catalog_has_node_indexes(c).value());
  exec_ok(c, "UPDATE dalq_vector_index_catalog SET labels_json = '[1' WHERE index_name = 'b'");
  auto bad = load_vector_index_def(c, "b");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can only match at the very start, so this checks that the message begins
  // with the column name.
  EXPECT_EQ(bad.error().rfind("labels_json: ", 0), 0u) << bad.error();
}

TEST(IndexCatalogs, PresenceWithoutTheTablesIsFalse) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  exec_ok(c, "DROP TABLE dalq_vector_embedding_row_cache; DROP TABLE dalq_vector_dirty; "
             "DROP TABLE dalq_vector_index_catalog; DROP TABLE dalq_fulltext_index_catalog;");
  // SQLite refuses to prepare a query on a table that does not exist, so an ok result of false
  // shows that the absence is handled before or instead of such a query.
  auto v = vector_catalog_present(c);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(v.value());
  auto f = fulltext_catalog_present(c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_FALSE(f.value());
}

TEST(IndexCatalogs, StatesAndQueues) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  exec_ok(c, vector_row("v", "NODE"));
  exec_ok(c,
          "INSERT INTO dalq_fulltext_index_catalog(index_name, entity_kind, labels_json, properties_json, analyzer, "
          "state) VALUES ('f', 'NODE', '[]', '[\"*\", \"title\"]', 'standard', 'POPULATING')");
  auto f = load_fulltext_index_def(c, "f");
  ASSERT_TRUE(f.ok() && f.value());
  // The star is kept as an ordinary entry beside the named property, in the order stored.
  EXPECT_EQ(f.value()->properties, (std::vector<std::string>{"*", "title"}));
  EXPECT_EQ(f.value()->options_json, "{}");

  // A failure sets the state and the message but leaves the generation at 0.
  ASSERT_TRUE(fulltext_index_failed_update(c, "f", "boom").ok());
  EXPECT_EQ(rows_of(c, "SELECT state, generation, failure_message FROM dalq_fulltext_index_catalog"),
            std::vector<std::string>{"FAILED|0|boom"});
  // No stamp exists until the index has been marked online.
  EXPECT_EQ(read_fulltext_sidecar_stamp(c, "f").value(), std::nullopt);
  // One call stores the stamp, raises the generation from 0 to 1 and clears the earlier failure
  // message; the final 1 in the expected row is the result of IS NULL.
  ASSERT_TRUE(mark_fulltext_index_online(c, "f", "0123abcd").ok());
  EXPECT_EQ(rows_of(c, "SELECT state, generation, failure_message IS NULL FROM dalq_fulltext_index_catalog"),
            std::vector<std::string>{"ONLINE|1|1"});
  EXPECT_EQ(read_fulltext_sidecar_stamp(c, "f").value(), std::optional<std::string>("0123abcd"));

  // The failure is recorded first so that the commit after it has a message to clear.
  ASSERT_TRUE(vector_index_failed_update(c, "v", "bad").ok());
  ASSERT_TRUE(commit_vector_index_sidecar(c, "v", "g0000000000000001").ok());
  EXPECT_EQ(rows_of(c, "SELECT state, generation, sidecar_token, failure_message IS NULL FROM "
                       "dalq_vector_index_catalog"),
            std::vector<std::string>{"ONLINE|1|g0000000000000001|1"});
  // This changes no sidecar content count: the generation stays at the 1 set by the commit.
  ASSERT_TRUE(mark_vector_index_needs_embedder(c, "v").ok());
  EXPECT_EQ(int_of(c, "SELECT generation FROM dalq_vector_index_catalog"), 1);

  exec_ok(c, "INSERT INTO node(label_group_id) VALUES (1), (1), (1)");
  // The definition is copied out because the loaded result is a temporary that ends with this
  // statement; a reference into it would dangle.
  const VectorIndexDef v = *load_vector_index_def(c, "v").value();
  EXPECT_FALSE(vector_index_has_pending_updates(c, "v").value());
  // All three nodes are queued, the same ids that list_entity_ids returns.
  ASSERT_TRUE(mark_all_entities_vector_dirty(c, v).ok());
  EXPECT_TRUE(vector_index_has_pending_updates(c, "v").value());
  EXPECT_EQ(list_vector_dirty_ids(c, "v").value(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(list_entity_ids(c, EntityKind::Node).value(), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(clear_vector_dirty(c, "v").ok());
  EXPECT_FALSE(vector_index_has_pending_updates(c, "v").value());

  // Node 7 is inserted before node 2 to show that the list comes back sorted, and the relationship
  // row shows that it is filtered by kind.
  exec_ok(c, "INSERT INTO dalq_fulltext_dirty VALUES ('NODE', 7), ('NODE', 2), ('RELATIONSHIP', 5)");
  EXPECT_EQ(list_fulltext_dirty_ids(c, EntityKind::Node).value(), (std::vector<int64_t>{2, 7}));
  // Takes no kind, so the relationship row goes too and the count below is 0.
  ASSERT_TRUE(clear_fulltext_dirty(c).ok());
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM dalq_fulltext_dirty"), 0);
}

// The triggers record what the queues need, once per entity, and the flush
// leaves no temp object behind.
TEST(IndexChangeTracking, TriggersQueueTouchedEntitiesOnce) {
  auto db = open_memory();
  sqlite3* c = db->conn();
  // One index per entity kind, so that a row queued for the wrong index would show.
  exec_ok(c, vector_row("vn", "NODE"));
  exec_ok(c, vector_row("vr", "RELATIONSHIP"));
  // The fixture rows are written before the triggers are installed; otherwise these inserts would
  // be queued as changes as well.
  exec_ok(c,
          "INSERT INTO label_type(type) VALUES ('A'), ('B');"
          "INSERT INTO label_group(signature, labels_json) VALUES ('1', '[\"A\"]'), ('2', '[\"B\"]');"
          "INSERT INTO edge_type(type) VALUES ('R');"
          "INSERT INTO key_dict(name) VALUES ('k');"
          "INSERT INTO node(label_group_id) VALUES (2), (2), (1);"
          "INSERT INTO edge(from_node, to_node, type_id) VALUES (1, 2, 1);"
          "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'x');");
  for (IndexFamily f : {IndexFamily::Fulltext, IndexFamily::Vector}) exec_ok(c, dirty_tracking_install_sql(f));
  // Node 1: a property update and a label change; node 2: a group change
  // to the group it has (no change); the relationship's type set to the
  // same value (no change); node 3 deleted.
  exec_ok(c,
          "UPDATE node_property SET value = 'y' WHERE node_id = 1;"
          "UPDATE node SET label_group_id = 3 WHERE id = 1;"
          "UPDATE node SET label_group_id = 2 WHERE id = 2;"
          "UPDATE edge SET type_id = 1 WHERE id = 1;"
          "DELETE FROM node WHERE id = 3;");
  for (IndexFamily f : {IndexFamily::Fulltext, IndexFamily::Vector}) exec_ok(c, dirty_tracking_flush_sql(f));
  // Node 1 was changed twice but appears once, and node 3 is queued although its row is gone. Node
  // 2 and the relationship are absent because their updates kept the old values.
  EXPECT_EQ(rows_of(c, "SELECT entity_kind, entity_id FROM dalq_fulltext_dirty ORDER BY 1, 2"),
            (std::vector<std::string>{"NODE|1", "NODE|3"}));
  // The vector queue is keyed by index: both nodes go to vn, and vr gets nothing because no
  // relationship changed.
  EXPECT_EQ(rows_of(c, "SELECT index_name, entity_kind, entity_id FROM dalq_vector_dirty ORDER BY 1, 3"),
            (std::vector<std::string>{"vn|NODE|1", "vn|NODE|3"}));
  // With no temp objects left, the install batch can be run again on this connection, as happens
  // next.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_temp_master"), 0);

  // A relationship property write queues the relationship for the
  // relationship index only.
  for (IndexFamily f : {IndexFamily::Fulltext, IndexFamily::Vector}) exec_ok(c, dirty_tracking_install_sql(f));
  exec_ok(c, "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 1, 'z')");
  for (IndexFamily f : {IndexFamily::Fulltext, IndexFamily::Vector}) exec_ok(c, dirty_tracking_flush_sql(f));
  // The node rows from the first flush are still in the table, hence the filter on kind.
  EXPECT_EQ(rows_of(c, "SELECT index_name, entity_id FROM dalq_vector_dirty WHERE entity_kind = 'RELATIONSHIP'"),
            std::vector<std::string>{"vr|1"});
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM dalq_fulltext_dirty WHERE entity_kind = 'RELATIONSHIP'"), 1);

  // Installing twice (a failed statement left the objects) does not double them.
  for (int i = 0; i < 2; ++i) exec_ok(c, dirty_tracking_install_sql(IndexFamily::Fulltext));
  // Twelve triggers are one full set for the full-text family; a doubled set would show here as a
  // higher count.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 12);
  // The mass delete's queue step takes the doomed ids and drops the triggers.
  exec_ok(c, "CREATE TEMP TABLE doomed_n(node_id INTEGER PRIMARY KEY); INSERT INTO doomed_n VALUES (1), (2);"
             "CREATE TEMP TABLE doomed_e(edge_id INTEGER PRIMARY KEY); INSERT INTO doomed_e VALUES (1);");
  // The first flag stands for full-text and the second for vector, so only the full-text queue is
  // filled here.
  exec_ok(c, detach_delete_queue_sql(IndexCatalogs{true, false}, "doomed_n", "doomed_e"));
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 0);
  // The ids are in the temp queue tables, not yet in the lasting dirty table, so these tables have
  // to outlive the triggers that normally fill them: nodes 1 and 2 here, relationship 1 below.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM __dalq_fts_dirty_node"), 2);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM __dalq_fts_dirty_relationship"), 1);
  // With neither family present there is nothing to queue, so the batch is empty and the table
  // names are not used.
  EXPECT_EQ(detach_delete_queue_sql(IndexCatalogs{}, "a", "b"), "");
}

// Where the batches go: with both families, first begin, vector setup,
// full-text setup, the program's steps, full-text copy, vector copy, vector
// synchronisation, the last commit, full-text application.
TEST(IndexChangeTracking, PlacementInAWriteProgram) {
  const core_test::ScratchDb scratch("tracking");
  auto opened = open_database(scratch.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Database& db = *opened.value();
  Program p;
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{"SELECT 1;"});
  p.emplace_back(op::Commit{});

  Program unchanged = p;
  // No catalogs are passed and the new database has no index, so the program keeps its three
  // steps.
  ASSERT_TRUE(wrap_sidecar_dirty_tracking(db, unchanged).ok());
  EXPECT_EQ(unchanged.size(), 3u);

  Program both = p;
  // Passing the catalogs by hand makes both families count as present although the database holds
  // no index.
  ASSERT_TRUE(wrap_sidecar_dirty_tracking(db, both, IndexCatalogs{true, true}).ok());
  std::vector<std::string> shape;
  for (const Op& o : both) {
    std::string s = op_name(o.kind());
    // The batches are all Exec steps with the same op name, so they are told apart by comparing
    // SQL text. The program's own SELECT 1; matches none of them and stays Op::Exec.
    if (const auto* e = o.get<op::Exec>()) {
      if (e->sql == dirty_tracking_install_sql(IndexFamily::Fulltext)) s = "fts install";
      else if (e->sql == dirty_tracking_install_sql(IndexFamily::Vector)) s = "vector install";
      else if (e->sql == dirty_tracking_flush_sql(IndexFamily::Fulltext)) s = "fts flush";
      else if (e->sql == dirty_tracking_flush_sql(IndexFamily::Vector)) s = "vector flush";
    }
    shape.push_back(s);
  }
  // The installs and flushes lie between begin and commit, so what they queue is rolled back
  // together with the writes if the transaction fails. The last two steps run after the commit and
  // are outside that protection.
  EXPECT_EQ(shape, (std::vector<std::string>{"Op::BeginImmediate", "vector install", "fts install", "Op::Exec",
                                             "fts flush", "vector flush", "Op::NativeStepStandaloneTx", "Op::Commit",
                                             "Op::NativeStep", "Op::NativeStep"}));

  // In memory there is no sidecar to keep.
  auto memory = open_memory();
  Program m = p;
  auto refused = wrap_sidecar_dirty_tracking(*memory, m, IndexCatalogs{true, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "fulltext indexes require a file-backed database; in-memory databases cannot keep a full-text sidecar");
  // Releases the database here; db refers to the same object and must not be used after this.
  opened.value().reset();
}
