// dalq_indexes_json_malloc: the indexes a user made, of every family, named
// as they were written, without the schema's own, after a DROP INDEX and
// inside a transaction.
#include "capi/admin_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class IndexListing : public AdminDb {
 protected:
  json listed() {
    uint8_t* p = nullptr;
    size_t len = 0;
    char* err = nullptr;
    if (dalq_indexes_json_malloc(db_, &p, &len, &err) != DALQ_OK) return "error: " + take_err(err);
    json j = json::parse(std::string(reinterpret_cast<const char*>(p), len));
    dalq_free(p, len);
    return j;
  }
};

TEST_F(IndexListing, EveryFamilyByItsWrittenName) {
  EXPECT_EQ(listed(), json::array());
  ASSERT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.name)"), "");
  ASSERT_EQ(run("CREATE INDEX `My ^Idx` FOR ()-[r:RATED]-() ON (r.stars)"), "");
  ASSERT_EQ(run("CREATE FULLTEXT INDEX docs FOR (n:Doc|Note) ON EACH [n.title, n.body]"), "");
  ASSERT_EQ(run("CREATE VECTOR INDEX emb FOR (n:Doc) ON (n.v) OPTIONS {indexConfig: {dimensions: 3, "
                "similarity_function: 'l2'}}"),
            "");
  const json all = json::parse(R"([
    {"entity": "node", "kind": "vector", "labels": ["Doc"], "name": "emb", "properties": ["v"],
     "state": "ONLINE", "dimensions": 3, "metric": "l2"},
    {"entity": "node", "kind": "fulltext", "labels": ["Doc", "Note"], "name": "docs",
     "properties": ["title", "body"], "state": "ONLINE"},
    {"entity": "node", "kind": "property", "labels": [], "name": "idx_np_Person__name", "properties": ["name"],
     "state": "ONLINE"},
    {"entity": "relationship", "kind": "property", "labels": [], "name": "My ^Idx", "properties": ["stars"],
     "state": "ONLINE"}])");
  // In name order (byte order: upper case first).
  json want = json::array({all[3], all[1], all[0], all[2]});
  EXPECT_EQ(listed(), want);

  // Made inside a transaction: listed there, gone after the rollback.
  begin();
  ASSERT_EQ(run("CREATE INDEX later FOR (n:Person) ON (n.age)"), "");
  const json in_tx = listed();
  ASSERT_EQ(in_tx.size(), 5u);
  EXPECT_EQ(in_tx[4]["name"], "later");
  rollback();
  EXPECT_EQ(listed(), want);

  ASSERT_EQ(run("DROP INDEX `My ^Idx`"), "");
  ASSERT_EQ(run("DROP INDEX docs"), "");
  EXPECT_EQ(listed(), json::array({all[0], all[2]}));
  EXPECT_EQ(dalq_indexes_json_malloc(nullptr, nullptr, nullptr, nullptr), DALQ_EARG);
}

}  // namespace
}  // namespace capi_test
