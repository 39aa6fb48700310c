// Sidecars damaged while the file is closed (or under an open connection),
// met again through the C interface: identity markers that cannot be read.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "vector_fixture.h"

namespace capi_test {
namespace {

using ::testing::HasSubstr;

// A file with a full-text index (docs) and a stored vector index (vec) over
// the same :Doc nodes.
class SidecarDamage : public VectorDbTest {
 protected:
  void SetUp() override {
    VectorDbTest::SetUp();
    write("CREATE (:Doc {name: 'a', text: 'apple pie', e: [1.0, 0.0, 0.0]}), "
          "(:Doc {name: 'b', text: 'banana split', e: [0.0, 1.0, 0.0]}), "
          "(:Doc {name: 'c', text: 'cherry tart', e: [0.0, 0.0, 1.0]})");
    write("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]");
    write("CREATE VECTOR INDEX vec FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  }
  std::string fulltext_root() const { return path_.str() + ".dalq-fts"; }
  std::string root_of(const std::string& family) const {
    return family == "fulltext" ? fulltext_root() : vector_root();
  }
  // The error of a query of the family's index ("" when it answers).
  std::string query_error(const std::string& family) {
    return error_of(family == "fulltext"
                        ? "CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node RETURN node"
                        : "CALL db.index.vector.queryNodes('vec', 1, [1.0, 0.0, 0.0]) YIELD node RETURN node");
  }
  // The open's error ("" when it opens).
  std::string open_error() {
    close();
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db_, &err) == DALQ_OK) return "";
    db_ = nullptr;
    return take_err(err);
  }
};

// A marker that exists but cannot be read (a directory in its place) is
// reported as such, by the query and by the open, for either family.
TEST_F(SidecarDamage, AnUnreadableIdentityMarkerIsNamed) {
  struct Case {
    std::string family, marker, query_message, open_message;
  };
  const std::vector<Case> cases = {
      {"vector", ".dalq-required-identity",
       "failed to read required vector sidecar identity for index 'vec': Is a directory",
       "read vector sidecar identity: Is a directory"},
      {"fulltext", ".dalq-required-identity",
       "failed to read required fulltext sidecar identity for index 'docs': Is a directory",
       "read fulltext sidecar identity: Is a directory"},
      // The ready marker is read only once a required one names an owner,
      // and never by the open.
      {"vector", ".dalq-ready-identity",
       "failed to read ready vector sidecar identity for index 'vec': Is a directory", ""},
      {"fulltext", ".dalq-ready-identity",
       "failed to read ready fulltext sidecar identity for index 'docs': Is a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + c.marker);
    const std::string root = root_of(c.family);
    if (c.marker == ".dalq-ready-identity") std::ofstream(root + "/.dalq-required-identity") << "owner";
    std::filesystem::create_directory(root + "/" + c.marker);
    EXPECT_EQ(query_error(c.family), "Invalid parameter name: " + c.query_message);
    const std::string opened = open_error();
    if (c.open_message.empty()) EXPECT_EQ(opened, "");
    else EXPECT_THAT(opened, HasSubstr(c.open_message));
    std::filesystem::remove_all(root + "/" + c.marker);
    std::filesystem::remove(root + "/.dalq-required-identity");
    ASSERT_EQ(open_error(), "");
    EXPECT_EQ(query_error(c.family), "");
  }
}

}  // namespace
}  // namespace capi_test
