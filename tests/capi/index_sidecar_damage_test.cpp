// Sidecars damaged while the file is closed (or under an open connection),
// met again through the C interface: full-text tables cut short, an index
// that cannot be rebuilt, identity markers that cannot be read, vector files
// overwritten in place, catalogs from before checksums.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "vector_fixture.h"

namespace capi_test {
namespace index_sidecar_damage_test {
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

class FulltextDamage : public SidecarDamage {
 protected:
  void SetUp() override {
    SidecarDamage::SetUp();
    // Enough documents that the index's tables span many blocks.
    write("UNWIND range(1, 3000) AS i CREATE (:Doc {name: 'n' + i, text: 'word' + i + ' common filler' + (i % 97)})");
  }
  std::string docs_dir() const { return fulltext_root() + "/646f6373"; }
  std::string state() { return count_text("SELECT state FROM dalq_fulltext_index_catalog WHERE index_name = 'docs'"); }
  std::string count_text(const std::string& sql) {
    RawDb raw(path_.str());
    return raw.text_value(sql);
  }
  // The names of the :Doc nodes the index finds for a query.
  std::vector<std::string> found(const std::string& query) {
    const nlohmann::json r = rows("CALL db.index.fulltext.queryNodes('docs', '" + query + "') YIELD node RETURN node");
    std::vector<std::string> out;
    if (!r.is_array()) return {r.dump()};
    for (const auto& row : r) out.push_back(row[0]["properties"]["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  void truncate_postlist() {
    const std::string table = docs_dir() + "/postlist.glass";
    std::filesystem::resize_file(table, std::filesystem::file_size(table) / 2);
  }
  // Zeros over the middle half of a table, its length unchanged: nothing
  // the open checks shows it.
  void zero_postlist_middle() {
    const std::string table = docs_dir() + "/postlist.glass";
    const auto size = std::filesystem::file_size(table);
    std::fstream f(table, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 4));
    const std::string zeros(size / 2, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  int64_t generation() { return count("SELECT generation FROM dalq_fulltext_index_catalog WHERE index_name = 'docs'"); }
};

// A table cut short while the file is closed is rebuilt from the graph when
// the file opens.
TEST_F(FulltextDamage, ATruncatedTableIsRebuiltAtOpen) {
  const int64_t before = generation();
  close();
  truncate_postlist();
  open();
  EXPECT_EQ(generation(), before + 1);
  EXPECT_EQ(state(), "ONLINE");
  EXPECT_EQ(found("word1234"), std::vector<std::string>{"n1234"});
  EXPECT_EQ(found("apple"), std::vector<std::string>{"a"});
}

// A table damaged in place (its length unchanged), which the open does not
// tell, is rebuilt by the first use that fails on it: a query, or a write,
// which reports success whatever it touches, the index's labels or others.
TEST_F(FulltextDamage, TheFirstFailingUseRebuildsIt) {
  struct Case {
    const char* use;
    std::string statement;
  };
  for (const Case& c : std::vector<Case>{{"query", ""},
                                         {"write of an indexed label", "CREATE (:Doc {name: 'new', text: 'fresh'})"},
                                         {"write of another label", "CREATE (:Other {x: 1})"}}) {
    SCOPED_TRACE(c.use);
    const int64_t before = generation();
    close();
    zero_postlist_middle();
    open();
    EXPECT_EQ(generation(), before);  // nothing told the open
    if (!c.statement.empty()) {
      EXPECT_EQ(run(c.statement), "");
    }
    EXPECT_EQ(found("word1234"), std::vector<std::string>{"n1234"});
    EXPECT_EQ(found("common").size(), 1000u);  // the default limit
    EXPECT_EQ(state(), "ONLINE");
    EXPECT_GT(generation(), before);  // rebuilt (a write that reads nothing damaged leaves it to the query)
  }
  EXPECT_EQ(found("fresh"), std::vector<std::string>{"new"});
}

// An index whose rebuild fails goes FAILED and says why; every write still
// reports success (it committed), writes leave the FAILED index alone, and
// the next open (or query) rebuilds it with everything written meanwhile.
TEST_F(FulltextDamage, AFailedIndexBlocksNoWriteAndHealsAtOpen) {
  close();
  zero_postlist_middle();
  open();
  // Nothing can be built where the index's directory should be: its root
  // is a file now.
  std::filesystem::rename(fulltext_root(), fulltext_root() + ".aside");
  std::ofstream(fulltext_root()) << "in the way";
  EXPECT_EQ(run("CREATE (:Doc {name: 'new', text: 'fresh'})"), "");
  EXPECT_EQ(state(), "FAILED");
  EXPECT_THAT(count_text("SELECT failure_message FROM dalq_fulltext_index_catalog WHERE index_name = 'docs'"),
              HasSubstr("fulltext sidecar"));
  EXPECT_EQ(run("CREATE (:Other {x: 1})"), "");
  EXPECT_EQ(run("MATCH (d:Doc {name: 'a'}) SET d.text = 'apricot'"), "");
  EXPECT_EQ(count("SELECT count(*) FROM dalq_fulltext_dirty"), 0);  // a FAILED index is rebuilt whole
  EXPECT_EQ(state(), "FAILED");
  EXPECT_EQ(count("SELECT count(*) FROM node"), 3005);  // every write committed
  std::filesystem::remove(fulltext_root());
  std::filesystem::rename(fulltext_root() + ".aside", fulltext_root());
  close();
  open();
  EXPECT_EQ(state(), "ONLINE");
  EXPECT_EQ(found("fresh"), std::vector<std::string>{"new"});
  EXPECT_EQ(found("apricot"), std::vector<std::string>{"a"});
  EXPECT_EQ(found("apple"), std::vector<std::string>{});
  EXPECT_EQ(found("word1234"), std::vector<std::string>{"n1234"});
}

// What a process killed during CREATE ... INDEX leaves (the directory of an
// index whose row rolled back, with the parts of its full-text build) and
// what one killed during a rebuild at open leaves (parts beside an index
// left behind its catalog) are gone after the next open; names of other
// forms stay.
TEST_F(SidecarDamage, LeftoversOfKilledBuildsGoAtOpen) {
  close();
  const auto make_dir = [](const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/junk") << "x";
  };
  // "ghost" has no catalog row in either family; "docs" is 646f6373.
  const std::vector<std::string> gone = {fulltext_root() + "/67686f7374", fulltext_root() + "/67686f7374.part-0",
                                         fulltext_root() + "/67686f7374.part-11", fulltext_root() + "/646f6373.part-2",
                                         vector_root() + "/67686f7374"};
  const std::vector<std::string> kept = {fulltext_root() + "/notes", fulltext_root() + "/67686f7374.old",
                                         vector_root() + "/ABCD", vector_root() + "/67686f7374.part-0x"};
  for (const auto& d : gone) make_dir(d);
  for (const auto& d : kept) make_dir(d);
  {
    // The full-text index missed a commit (as a rebuild cut short leaves
    // it): the open rebuilds it, and its old parts go with it.
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("UPDATE dalq_fulltext_index_catalog SET generation = generation + 5"), "");
  }
  open();
  for (const auto& d : gone) EXPECT_FALSE(std::filesystem::exists(d)) << d;
  for (const auto& d : kept) EXPECT_TRUE(std::filesystem::exists(d)) << d;
  EXPECT_EQ(query_error("fulltext"), "");
  EXPECT_EQ(query_error("vector"), "");
  // An outside owner's root is left as it is.
  close();
  make_dir(vector_root() + "/67686f7374");
  std::ofstream(vector_root() + "/.dalq-required-identity") << "owner";
  open();
  EXPECT_TRUE(std::filesystem::exists(vector_root() + "/67686f7374"));
}

// Deletes leave slots the index reuses for later vectors, which can leave an
// entry that nothing links to: no search would return it, however wide. A
// change that leaves one is saved from an index built afresh, so every
// vector stays its own nearest neighbour through creates and deletes.
TEST_F(SidecarDamage, EveryVectorStaysReachableThroughDeletes) {
  write("CREATE VECTOR INDEX line FOR (n:L) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
        "similarity_function: 'l2', `vector.hnsw.ef_search`: 512}}");
  const auto vec = [](int64_t k) {
    return "[" + std::to_string(k) + ".0, " + std::to_string(k % 7) + ".0, " + std::to_string((k * k) % 13) +
           ".0, 1.0]";
  };
  std::mt19937 rng(3);
  std::vector<int64_t> present;
  for (int64_t k = 0; k < 200; ++k) {
    if (present.size() > 3 && rng() % 3 == 0) {
      const size_t at = rng() % present.size();
      write("MATCH (n:L {k: " + std::to_string(present[at]) + "}) DETACH DELETE n");
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // Keys in clusters far apart, as ids of separate batches are.
      const int64_t key = (k % 5) * 100000 + k;
      write("CREATE (:L {k: " + std::to_string(key) + ", e: " + vec(key) + "})");
      present.push_back(key);
    }
  }
  size_t missed = 0;
  for (int64_t key : present) {
    const nlohmann::json r =
        rows("CALL db.index.vector.queryNodes('line', 1, " + vec(key) + ") YIELD node, score RETURN node, score");
    if (!(r.is_array() && r.size() == 1 && r[0][0]["properties"]["k"] == key && r[0][1] == 0.0)) ++missed;
  }
  EXPECT_EQ(missed, 0u) << "of " << present.size();
}

// Many drains that take over freed slots, in host transactions of ten
// operations (creates, groups of three, deletes of earlier documents) over
// clusters of keys far apart: after each commit every document is still its
// own nearest neighbour. Slots taken over had cut documents off from every
// search that starts near them, while a walk of the graph from its entry
// point still reached them (here 51 of 1240 were never found again).
TEST_F(VectorDbTest, EveryVectorStaysFoundThroughChurnInTransactions) {
  write("CREATE VECTOR INDEX line FOR (n:L) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
        "similarity_function: 'l2', `vector.hnsw.ef_search`: 512}}");
  const auto vec = [](int64_t k) {
    return "[" + std::to_string(k) + ".0, " + std::to_string(k % 7) + ".0, " + std::to_string((k * k) % 13) +
           ".0, 1.0]";
  };
  std::mt19937 rng(6);
  std::vector<int64_t> present;
  DalqTransaction* tx = nullptr;
  const auto in_tx = [&](const std::string& cypher) {
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_run(tx, cypher.c_str(), &err), DALQ_OK) << take_err(err);
  };
  const auto commit = [&] {
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
    tx = nullptr;
  };
  int64_t k = 0;
  for (int op = 0; op < 1500; ++op, k += 3) {
    if (op % 60 == 0) k = 100000 * (op / 60 + 1);
    if (op % 10 == 0) {
      if (tx) commit();
      ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    }
    const unsigned pick = rng() % 6;
    if (pick <= 3) {
      for (int64_t j = k; j < k + (pick == 3 ? 3 : 1); ++j) {
        in_tx("CREATE (:L {k: " + std::to_string(j) + ", e: " + vec(j) + "})");
        present.push_back(j);
      }
    } else if (pick == 5 && !present.empty()) {
      const size_t at = rng() % present.size();
      in_tx("MATCH (n:L {k: " + std::to_string(present[at]) + "}) DETACH DELETE n");
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  commit();
  std::vector<int64_t> missed;
  for (int64_t key : present) {
    const nlohmann::json r =
        rows("CALL db.index.vector.queryNodes('line', 1, " + vec(key) + ") YIELD node, score RETURN node, score");
    if (!(r.is_array() && r.size() == 1 && r[0][0]["properties"]["k"] == key && r[0][1] == 0.0)) missed.push_back(key);
  }
  EXPECT_EQ(missed, std::vector<int64_t>{}) << "of " << present.size();
}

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
    EXPECT_EQ(query_error(c.family), c.query_message);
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
}  // namespace index_sidecar_damage_test
}  // namespace capi_test
