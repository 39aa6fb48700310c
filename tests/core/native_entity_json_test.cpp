// Nodes and relationships rendered natively as JSON: member order, labels in
// text order, properties through the cell renderer, the marked form, the
// once-per-run cache, missing entities and the tagged blob.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/backends/default/runtime/native/entity_json.h"
#include "core_fixtures.h"

namespace core_test {
namespace {

class NativeEntityJson : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_memory();
    exec_ok(conn(), R"SQL(
      INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'tags'), (4, 'w');
      INSERT INTO label_type(id, type) VALUES (1, 'B'), (2, 'A');
      INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1,2', '["B","A"]');
      INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (2, 2, 1);
      INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 1), (-3, 1);
      INSERT INTO node_property(node_id, key_id, value) VALUES
        (1, 1, 'Ann "A"'), (1, 2, 25), (2, 4, 2.5);
      INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS');
      INSERT INTO edge(id, from_node, to_node, type_id) VALUES (7, 1, 2, 1), (8, 2, 2, 1);
      INSERT INTO edge_property(edge_id, key_id, value) VALUES (7, 4, 1.0);
    )SQL");
  }
  sqlite3* conn() const { return db_->conn(); }

  std::unique_ptr<dalq::Database> db_;
  dalq::EntityJsonCache cache_;
};

TEST_F(NativeEntityJson, NodeForms) {
  auto plain = dalq::render_node_json(cache_, conn(), 1, false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain.value(),
            R"({"elementId":"1","identity":1,"labels":["A","B"],"properties":{"age":25,"name":"Ann \"A\""}})");
  auto marked = dalq::render_node_json(cache_, conn(), 1, true);
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(*marked.value(), R"({"__dalq$type":"node","elementId":"1","identity":1,"labels":["A","B"],)"
                            R"("properties":{"age":25,"name":"Ann \"A\""}})");
  // No labels, a float property, a negative id, and an id with no row.
  EXPECT_EQ(*dalq::render_node_json(cache_, conn(), 2, false).value(),
            R"({"elementId":"2","identity":2,"labels":[],"properties":{"w":2.5}})");
  EXPECT_EQ(*dalq::render_node_json(cache_, conn(), -3, false).value(),
            R"({"elementId":"-3","identity":-3,"labels":[],"properties":{}})");
  EXPECT_EQ(*dalq::render_node_json(cache_, conn(), 99, false).value(),
            R"({"elementId":"99","identity":99,"labels":[],"properties":{}})");
}

TEST_F(NativeEntityJson, RelationshipForms) {
  EXPECT_EQ(*dalq::render_relationship_json(cache_, conn(), 7, false).value(),
            R"({"elementId":"7","end":2,"identity":7,"properties":{"w":1.0},"start":1,"type":"KNOWS"})");
  EXPECT_EQ(*dalq::render_relationship_json(cache_, conn(), 8, true).value(),
            R"({"__dalq$type":"relationship","elementId":"8","end":2,"identity":8,"properties":{},"start":2,)"
            R"("type":"KNOWS"})");
  auto missing = dalq::render_relationship_json(cache_, conn(), 99, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "relationship 99 vanished while the read ran (its row or its type is missing)");
  EXPECT_EQ(cache_.relationships.count(99), 0u);  // errors are never cached
}

// Within a run the graph is read once per entity and form: a change made
// after the first rendering is not seen until the next run's cache.
TEST_F(NativeEntityJson, CacheHoldsForOneRun) {
  const std::string first = *dalq::render_node_json(cache_, conn(), 1, false).value();
  exec_ok(conn(), "UPDATE node_property SET value = 26 WHERE node_id = 1 AND key_id = 2");
  EXPECT_EQ(*dalq::render_node_json(cache_, conn(), 1, false).value(), first);
  EXPECT_NE(dalq::render_node_json(cache_, conn(), 1, true).value()->find("\"age\":26"), std::string::npos);
  dalq::EntityJsonCache next_run;
  EXPECT_NE(dalq::render_node_json(next_run, conn(), 1, false).value()->find("\"age\":26"), std::string::npos);
}

// Values are written as the cell renderer writes them, the text the SQL
// roads put into an entity unparsed, so that a walk's entity reads as a
// MATCH of it: control characters, non-ASCII text, floats written in full,
// integer limits; names are escaped as the JSON library escapes them, and
// ordered by their own bytes, not their escaped text.
TEST_F(NativeEntityJson, PropertiesAsTheCellRendererWritesThem) {
  exec_ok(conn(), R"SQL(
    INSERT INTO key_dict(id, name) VALUES (5, 'a"'), (6, 'a#'), (7, 'é'), (8, 'z\');
    INSERT INTO node(id, label_group_id) VALUES (10, 1);
    INSERT INTO node_property(node_id, key_id, value) VALUES
      (10, 5, 'x' || char(31) || 'y'), (10, 6, 'café "€"'), (10, 7, 1e20), (10, 8, -9223372036854775808),
      (10, 1, 1.0), (10, 2, 'tab' || char(9)), (10, 4, 0.1);
    INSERT INTO edge_property(edge_id, key_id, value) VALUES (8, 5, 'ü'), (8, 6, 3), (8, 8, 'back\slash');
  )SQL");
  auto node = dalq::render_node_json(cache_, conn(), 10, false);
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(*node.value(), R"({"elementId":"10","identity":10,"labels":[],"properties":{"a\"":"x\u001Fy",)"
                           R"("a#":"café \"€\"","age":"tab\t","name":1.0,"w":0.1,"z\\":-9223372036854775808,)"
                           R"("é":100000000000000000000.0}})");
  auto rel = dalq::render_relationship_json(cache_, conn(), 8, true);
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ(*rel.value(), R"({"__dalq$type":"relationship","elementId":"8","end":2,"identity":8,"properties":)"
                          R"({"a\"":"ü","a#":3,"z\\":"back\\slash"},"start":2,"type":"KNOWS"})");
}

TEST_F(NativeEntityJson, PropertyTheRendererRefuses) {
  // A blob whose tag is no storage encoding.
  exec_ok(conn(), "INSERT INTO node_property(node_id, key_id, value) VALUES (2, 3, X'FF00')");
  auto r = dalq::render_node_json(cache_, conn(), 2, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("native varlen JSON encoding failed: ", 0), 0u) << r.error();
  EXPECT_EQ(cache_.nodes.count(2), 0u);
}

TEST_F(NativeEntityJson, TaggedBlob) {
  auto b = dalq::tagged_json_blob(0x35, R"({"a":1})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), std::string("\x35") + R"({"a":1})");
  auto bad = dalq::tagged_json_blob(0x03, "[1,");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("native varlen JSON encoding failed: ", 0), 0u);
}

}  // namespace
}  // namespace core_test
