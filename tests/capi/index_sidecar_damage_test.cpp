// Sidecars damaged while the file is closed (or under an open connection),
// met again through the C interface: identity markers that cannot be read,
// vector files overwritten in place, catalogs from before checksums.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <random>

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

// Random bytes over a fifth of the committed vector file, inside its
// vectors (the graph's structure still holds): the checksum kept in the
// catalog tells, and the file is rebuilt from the graph, at open and when a
// query meets it under an open connection.
TEST_F(SidecarDamage, AVectorFileOverwrittenInPlaceIsRebuilt) {
  const auto vecs = random_unit_vectors(300, 64, 11);
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < vecs.size(); ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:V {i: r.i, e: r.e})", p.get());
  write("CREATE VECTOR INDEX many FOR (n:V) ON (n.e) OPTIONS {indexConfig: {dimensions: 64, similarity_function: 'l2'}}");
  EXPECT_THAT(catalog("many", "sidecar_checksum"), ::testing::MatchesRegex("xxh64:[0-9]+:[0-9a-f]{16}"));
  const auto overwrite = [&] {
    const std::string file = index_dir("many") + "/index-" + catalog("many", "sidecar_token") + ".usearch";
    const auto size = std::filesystem::file_size(file);
    // The file opens with its vectors: rows and bytes per row (two u32),
    // then the rows; the junk stays among them.
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    uint32_t head[2] = {0, 0};
    f.read(reinterpret_cast<char*>(head), sizeof head);
    const uint64_t vectors = uint64_t{head[0]} * head[1];
    ASSERT_GT(vectors, size / 2);
    std::mt19937 rng(5);
    std::string junk(size / 5, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    f.seekp(static_cast<std::streamoff>(8 + vectors / 10));
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  // Each vector is its own nearest neighbour, at distance 0.
  const auto all_find_themselves = [&] {
    size_t found = 0;
    for (size_t i = 0; i < vecs.size(); i += 10) {
      JsonParams q;
      q.set("q", json_vector(vecs[i]));
      const nlohmann::json r =
          rows("CALL db.index.vector.queryNodes('many', 1, $q) YIELD node, score RETURN node, score", q.get());
      if (r.is_array() && r.size() == 1 && r[0][0]["properties"]["i"] == i && r[0][1] == 0.0) ++found;
      else ADD_FAILURE() << i << ": " << r;
    }
    return found;
  };
  const std::string generation = catalog("many", "generation");
  close();
  overwrite();
  open();
  EXPECT_EQ(catalog("many", "generation"), std::to_string(std::stoi(generation) + 1));
  EXPECT_EQ(all_find_themselves(), 30u);

  overwrite();  // under the open connection: the next query rebuilds
  EXPECT_EQ(all_find_themselves(), 30u);
  EXPECT_EQ(catalog("many", "generation"), std::to_string(std::stoi(generation) + 2));
  EXPECT_EQ(catalog("many", "state"), "ONLINE");
}

// A catalog from before checksums were kept (no column): a read-only open
// serves its file unchecked; a writing open adds the column, the file stays
// unchecked until the next commit records its checksum.
TEST_F(SidecarDamage, ACatalogWithoutChecksumsStillServes) {
  close();
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("ALTER TABLE dalq_vector_index_catalog DROP COLUMN sidecar_checksum"), "");
  }
  char* err = nullptr;
  ASSERT_EQ(dalq_open_existing_readonly(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(query_error("vector"), "");
  close();
  open();
  EXPECT_EQ(query_error("vector"), "");
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_index_catalog WHERE sidecar_checksum IS NULL"), 1);
  write("CREATE (:Doc {name: 'd', text: 'date', e: [0.5, 0.5, 0.0]})");
  EXPECT_THAT(catalog("vec", "sidecar_checksum"), ::testing::StartsWith("xxh64:"));
  EXPECT_EQ(query_error("vector"), "");
}

}  // namespace
}  // namespace capi_test
