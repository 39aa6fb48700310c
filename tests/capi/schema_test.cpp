// The file layout a new database gets: constraints the rest of the system
// relies on, checked on a file created through the C interface.
#include <gtest/gtest.h>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::RawDb;
using capi_test::ScratchPath;

namespace {

// Each test gets a new file laid out by dalq_open and then works on it with plain SQL through
// RawDb, so what is checked is what the tables themselves enforce. exec returns "" when the SQL
// succeeds and the error text otherwise; EXPECT_NE against "" therefore means "refused, for
// whatever reason".
class SchemaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    DalqDatabase* db = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db, nullptr), DALQ_OK);
    // The library's handle is closed before RawDb opens the same path, so the raw statements never
    // run beside an open DalqDatabase.
    dalq_close(db);
    raw_ = std::make_unique<RawDb>(path_.str());
    // The tests refer to these rows by number: key 1, label type 1 and edge type 1. The label
    // group is number 2 because a new file already holds group 1, the one a node gets when none is
    // given. The rows also give the append-only test something to delete and update in each table.
    ASSERT_EQ(raw_->exec("INSERT INTO key_dict(name) VALUES ('k');"
                         "INSERT INTO label_type(type) VALUES ('L');"
                         "INSERT INTO edge_type(type) VALUES ('T');"
                         "INSERT INTO label_group(signature, labels_json) VALUES ('1', '[\"L\"]');"
                         "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);"),
              "");
  }
  // Members are destroyed in reverse order, so raw_ goes before the path object it was opened
  // from. Keep path_ declared first.
  ScratchPath path_{"schema"};
  std::unique_ptr<RawDb> raw_;
};

TEST_F(SchemaFile, DictionariesAreAppendOnly) {
  // The second text is the complete error that exec must return, not a part of it. Every statement
  // is refused, so none of them changes the file and their order does not matter.
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM key_dict", "key_dict is append-only"},
      {"UPDATE key_dict SET name = 'x'", "key_dict is immutable"},
      {"DELETE FROM label_type", "label_type is append-only"},
      {"UPDATE label_type SET type = 'x'", "label_type is immutable"},
      {"DELETE FROM label_group WHERE id = 2", "label_group is append-only"},
      {"UPDATE label_group SET labels_json = '[]'", "label_group is immutable"},
      {"DELETE FROM label_group_member", "label_group_member is append-only"},
      {"UPDATE label_group_member SET ordinal = 3", "label_group_member is immutable"},
      {"DELETE FROM edge_type", "edge_type is append-only"},
      {"UPDATE edge_type SET type = 'x'", "edge_type is immutable"},
  };
  for (const auto& [sql, message] : cases) EXPECT_EQ(raw_->exec(sql), message) << sql;
}

TEST_F(SchemaFile, GraphRowsCascadeAndReferencesHold) {
  ASSERT_EQ(raw_->exec("INSERT INTO node(id) VALUES (1), (2);"
                       "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 42);"
                       "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1);"
                       "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 1, 'v');"),
            "");
  // The insert above named no label group, so this reads the column's default.
  EXPECT_EQ(raw_->int_value("SELECT label_group_id FROM node WHERE id = 1"), 1);
  EXPECT_NE(raw_->exec("INSERT INTO node(label_group_id) VALUES (99)"), "");
  // Nodes 1 and 2 both exist, so the unknown type 99 is the only broken reference in this row.
  EXPECT_NE(raw_->exec("INSERT INTO edge(from_node, to_node, type_id) VALUES (1, 2, 99)"), "");
  // Node 1 is the source of edge 1, so its removal must reach two levels down: its own property
  // and the edge go, and then the property of that edge. Node 2 stays.
  ASSERT_EQ(raw_->exec("DELETE FROM node WHERE id = 1"), "");
  EXPECT_EQ(raw_->int_value("SELECT COUNT(*) FROM node_property"), 0);
  EXPECT_EQ(raw_->int_value("SELECT COUNT(*) FROM edge"), 0);
  EXPECT_EQ(raw_->int_value("SELECT COUNT(*) FROM edge_property"), 0);
}

TEST_F(SchemaFile, IndexCatalogChecksAndQueues) {
  const char* vec = "INSERT INTO dalq_vector_index_catalog(index_name, entity_kind, labels_json, properties_json, "
                    "dimensions, metric, state) VALUES ";
  // Each refused row has one bad value: zero dimensions, an unlisted metric, EDGE where the
  // accepted kind is RELATIONSHIP, and a null name.
  EXPECT_NE(raw_->exec(std::string(vec) + "('v0', 'NODE', '[]', '[]', 0, 'cosine', 'ONLINE')"), "");
  EXPECT_NE(raw_->exec(std::string(vec) + "('v0', 'NODE', '[]', '[]', 3, 'manhattan', 'ONLINE')"), "");
  EXPECT_NE(raw_->exec(std::string(vec) + "('v0', 'EDGE', '[]', '[]', 3, 'l2', 'ONLINE')"), "");
  EXPECT_NE(raw_->exec(std::string(vec) + "(NULL, 'NODE', '[]', '[]', 3, 'l2', 'ONLINE')"), "");
  ASSERT_EQ(raw_->exec(std::string(vec) + "('v1', 'RELATIONSHIP', '[]', '[]', 3, 'dot', 'NEEDS_EMBEDDER')"), "");
  // These four columns were not in the insert, so their defaults are read, joined without
  // separators in SELECT order. A null in any of them would make the whole result null.
  EXPECT_EQ(raw_->text_value("SELECT cache_policy || scalar_kind || sidecar_engine || cache_engine FROM "
                             "dalq_vector_index_catalog"),
            "requiredf32usearchrow_blob_v1");
  const char* fts = "INSERT INTO dalq_fulltext_index_catalog(index_name, entity_kind, labels_json, "
                    "properties_json, analyzer, state) VALUES ";
  // The same row passes on the next line with another state, so the state is what is refused:
  // NEEDS_EMBEDDER is accepted for a vector index but not for a full-text one.
  EXPECT_NE(raw_->exec(std::string(fts) + "('f', 'NODE', '[]', '[]', 'standard', 'NEEDS_EMBEDDER')"), "");
  EXPECT_EQ(raw_->exec(std::string(fts) + "('f', 'NODE', '[]', '[]', 'standard', 'POPULATING')"), "");

  // No relationship 7 exists in this file, yet both rows are accepted: they are tied to the
  // catalog entry by its index, not to the graph's own rows. Deleting that entry below must empty
  // both tables.
  ASSERT_EQ(raw_->exec("INSERT INTO dalq_vector_dirty VALUES ('v1', 'RELATIONSHIP', 7);"
                       "INSERT INTO dalq_vector_embedding_row_cache(index_name, entity_kind, entity_id, source_hash, "
                       "vector_blob, encoding) VALUES ('v1', 'RELATIONSHIP', 7, 'h', x'00', 'f32');"),
            "");
  EXPECT_NE(raw_->exec("INSERT INTO dalq_vector_dirty VALUES ('nope', 'NODE', 1)"), "");
  ASSERT_EQ(raw_->exec("DELETE FROM dalq_vector_index_catalog WHERE index_name = 'v1'"), "");
  EXPECT_EQ(raw_->int_value("SELECT COUNT(*) FROM dalq_vector_dirty"), 0);
  EXPECT_EQ(raw_->int_value("SELECT COUNT(*) FROM dalq_vector_embedding_row_cache"), 0);
}

TEST_F(SchemaFile, StatisticsTablesRefuseNegativeCounts) {
  EXPECT_NE(raw_->exec("INSERT INTO graph_shape_node_scope VALUES (1, -1)"), "");
  EXPECT_EQ(raw_->exec("INSERT INTO graph_shape_node_property VALUES (1, 1, 'blob', '01', 1)"), "");
  EXPECT_EQ(raw_->exec("INSERT INTO graph_shape_edge_scope VALUES (1, 0, 1, 2)"), "");
  // The count 3 is not negative; the row is refused because its first three values repeat the row
  // accepted just before, so this check depends on that insert.
  EXPECT_NE(raw_->exec("INSERT INTO graph_shape_edge_scope VALUES (1, 0, 1, 3)"), "");
}

}  // namespace
