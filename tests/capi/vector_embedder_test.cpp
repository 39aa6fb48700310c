// Host embedders through the C interface: registration and its release
// rules, an index that waits for its embedder, the row cache that spares
// unchanged sources a second call, and callbacks that fail or answer wrong.
#include <gmock/gmock.h>

#include "vector_fixture.h"

namespace capi_test {
namespace {

using ::testing::HasSubstr;

void count_release(void* user) { ++*static_cast<int*>(user); }
int never_called(void*, const DalqEmbedderRequest*, size_t, size_t, float*, char*, size_t) { return DALQ_EERR; }

int register_raw(DalqDatabase* db, const char* name, size_t len, DalqEmbedderCallback cb, int* released,
                 std::string* error) {
  char* err = nullptr;
  const int rc = dalq_register_vector_embedder(db, reinterpret_cast<const uint8_t*>(name), len, cb, released,
                                               count_release, &err);
  *error = take_err(err);
  return rc;
}

TEST(VectorEmbedderRegistrationTest, RefusalsAndTheirReleases) {
  DalqDatabase* db = nullptr;
  ASSERT_EQ(dalq_open(nullptr, &db, nullptr), DALQ_OK);
  int released = 0;
  std::string error;
  // A NULL callback is refused without touching the user data.
  char* err = nullptr;
  EXPECT_EQ(dalq_register_vector_embedder(db, reinterpret_cast<const uint8_t*>("e"), 1, nullptr, &released,
                                          count_release, &err),
            DALQ_EARG);
  EXPECT_EQ(take_err(err), "vector embedder callback is null");
  EXPECT_EQ(released, 0);
  // Every other refusal releases it once.
  EXPECT_EQ(register_raw(nullptr, "e", 1, never_called, &released, &error), DALQ_EARG);
  EXPECT_EQ(error, "db is null");
  EXPECT_EQ(released, 1);
  EXPECT_EQ(register_raw(db, "\xff", 1, never_called, &released, &error), DALQ_EUTF);
  EXPECT_EQ(error, "vector embedder name is not utf-8");
  EXPECT_EQ(released, 2);
  EXPECT_EQ(register_raw(db, nullptr, 3, never_called, &released, &error), DALQ_EUTF);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(register_raw(db, " \t ", 3, never_called, &released, &error), DALQ_EARG);
  EXPECT_EQ(error, "vector embedder name cannot be empty");
  EXPECT_EQ(released, 4);

  // Registering replaces the entry of the trimmed name and releases the
  // replaced one; closing releases what is left.
  EXPECT_EQ(register_raw(db, " e ", 3, never_called, &released, &error), DALQ_OK);
  EXPECT_EQ(released, 4);
  EXPECT_EQ(register_raw(db, "e", 1, never_called, &released, &error), DALQ_OK);
  EXPECT_EQ(released, 5);
  EXPECT_EQ(register_raw(db, "other", 5, never_called, &released, &error), DALQ_OK);
  dalq_close(db);
  EXPECT_EQ(released, 7);
}

class VectorEmbedderTest : public VectorDbTest {
 protected:
  void SetUp() override {
    VectorDbTest::SetUp();
    write("CREATE (:Doc {t: 'aaa'}), (:Doc {t: 'bbb'}), (:Doc {t: 'ab'}), (:Doc {other: 1})");
    write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: 'words'}}");
  }
  std::string first_name(const std::string& query) {
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('v', 1, " + query + ") YIELD node RETURN node");
    if (!r.is_array() || r.empty()) return "error: " + r.dump();
    return r[0][0]["properties"].value("t", std::string("?"));
  }
  // Registered embedders are released when the database closes, in
  // TearDown: they must outlive the test body.
  TestEmbedder e_;
  TestEmbedder broken_;
};

TEST_F(VectorEmbedderTest, WaitsForItsEmbedderThenFollowsWrites) {
  EXPECT_EQ(catalog("v", "state"), "NEEDS_EMBEDDER");
  EXPECT_THAT(error_of("CALL db.index.vector.queryNodes('v', 1, 'aa') YIELD node RETURN node"),
              HasSubstr("vector index 'v' is not queryable; state is NEEDS_EMBEDDER"));
  // Writes while it waits keep their queue rows.
  write("CREATE (:Doc {t: 'bba'})");
  EXPECT_EQ(catalog("v", "state"), "NEEDS_EMBEDDER");

  TestEmbedder& e = e_;
  ASSERT_EQ(register_embedder(db_, "words", &e), DALQ_OK);
  // Registering built it: one call for the four sources (the node without
  // the property is never sent).
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(e.requests, 4);
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_embedding_row_cache"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty"), 0);

  // A text query is embedded once (purpose 1) and never cached.
  EXPECT_EQ(first_name("'aaaa'"), "aaa");
  EXPECT_EQ(e.calls, 2);
  EXPECT_EQ(e.last_purposes, std::vector<uint32_t>{1});
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_embedding_row_cache"), 4);
  EXPECT_EQ(first_name("[0.0, 3.0, 3.0]"), "bbb");  // numbers need no embedder
  EXPECT_EQ(e.calls, 2);

  // A write that leaves the source as it was needs no call; a changed source
  // is embedded alone.
  write("MATCH (n:Doc {t: 'ab'}) SET n.seen = true");
  EXPECT_EQ(e.calls, 2);
  // (1, 7, 8): a direction no other source shares (one of b alone would
  // tie with 'bbb', and a tie goes to the lower id).
  write("MATCH (n:Doc {t: 'ab'}) SET n.t = 'abbbbbbb'");
  EXPECT_EQ(e.calls, 3);
  EXPECT_EQ(e.last_texts, std::vector<std::string>{"abbbbbbb"});
  EXPECT_EQ(first_name("[1.0, 7.0, 8.0]"), "abbbbbbb");
  write("MATCH (n:Doc {t: 'abbbbbbb'}) REMOVE n.t");
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_embedding_row_cache"), 4);  // the drain only removes
  EXPECT_EQ(first_name("[0.0, 8.0, 8.0]"), "bbb");
  EXPECT_EQ(e.calls, 3);

  // A rebuild with a complete cache calls nothing.
  write("DROP INDEX v");
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: 'words'}}");
  EXPECT_EQ(e.calls, 4);  // the cache went with the index
  const int calls = e.calls;
  RawDb raw(path_.str());
  ASSERT_EQ(raw.exec("UPDATE dalq_vector_index_catalog SET state = 'FAILED'"), "");
  write("CREATE (:Unrelated)");
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  EXPECT_EQ(e.calls, calls);  // rebuilt from the row cache only
}

TEST_F(VectorEmbedderTest, FailingOrWrongCallbacksFailTheWriteAndChangeNothing) {
  TestEmbedder& e = e_;
  ASSERT_EQ(register_embedder(db_, "words", &e), DALQ_OK);
  const std::string generation = catalog("v", "generation");
  const int64_t nodes = count("SELECT count(*) FROM node");
  const int64_t cached = count("SELECT count(*) FROM dalq_vector_embedding_row_cache");

  struct Case {
    int fail;
    std::string message;
    bool nan;
    std::string error;
  };
  const std::vector<Case> cases = {
      {DALQ_EERR, "  model offline\n", false, "vector embedder 'words' failed for index 'v': model offline"},
      {DALQ_EARG, "", false, "vector embedder 'words' failed for index 'v': vector embedder callback returned DALQ_EARG"},
      {0, "", true, "vector embedder for index 'v' returned a non-finite value at dimension 0 for node"},
  };
  for (const Case& c : cases) {
    e.fail = c.fail;
    e.message = c.message;
    e.nan = c.nan;
    EXPECT_THAT(run("CREATE (:Doc {t: 'new'})"), HasSubstr(c.error));
    EXPECT_EQ(count("SELECT count(*) FROM node"), nodes);
    EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_embedding_row_cache"), cached);
    EXPECT_EQ(catalog("v", "state"), "ONLINE");
    EXPECT_EQ(catalog("v", "generation"), generation);
    EXPECT_THAT(error_of("CALL db.index.vector.queryNodes('v', 1, 'aa') YIELD node RETURN node"),
                HasSubstr(c.nan ? "returned a non-finite query value at dimension 0" : "failed for query on index 'v'"));
  }
  e.fail = 0;
  e.nan = false;
  EXPECT_EQ(first_name("'aaaa'"), "aaa");

  // A cached vector of the wrong length is a miss: embedded again.
  write("CREATE VECTOR INDEX wide FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: 'words'}}");
  RawDb raw(path_.str());
  ASSERT_EQ(raw.exec("UPDATE dalq_vector_embedding_row_cache SET vector_blob = x'0000803f' WHERE index_name = 'wide'"),
            "");
  ASSERT_EQ(raw.exec("UPDATE dalq_vector_index_catalog SET state = 'FAILED' WHERE index_name = 'wide'"), "");
  const int calls = e.calls;
  write("CREATE (:Unrelated)");
  EXPECT_EQ(catalog("wide", "state"), "ONLINE");
  EXPECT_EQ(e.calls, calls + 1);
}

TEST_F(VectorEmbedderTest, RegistrationInsideATransactionWaitsForTheCommit) {
  TestEmbedder& e = e_;
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(register_embedder(db_, "words", &e), DALQ_OK);
  EXPECT_EQ(e.calls, 0);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {t: 'aa'})", nullptr), DALQ_OK);
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  // A registration whose build fails reports it and stays registered.
  write("DROP INDEX v");
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: 'late'}}");
  TestEmbedder& broken = broken_;
  broken.fail = DALQ_EERR;
  broken.message = "no model";
  std::string error;
  EXPECT_EQ(register_embedder(db_, "late", &broken, &error), DALQ_EERR);
  EXPECT_THAT(error, HasSubstr("vector embedder 'late' failed for index 'v': no model"));
  EXPECT_EQ(catalog("v", "state"), "FAILED");
  broken.fail = 0;
  write("CREATE (:Unrelated)");  // the next write retries the FAILED index
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
}

}  // namespace
}  // namespace capi_test
