// Vector sidecars on disk: what an open does with missing, stale, damaged
// and foreign files, the identity markers of an outside owner, a host killed
// right after COMMIT, and the worker threads of large builds.
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "vector_fixture.h"

namespace capi_test {
namespace {

using ::testing::HasSubstr;

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VectorSidecarTest : public VectorDbTest {
 protected:
  void SetUp() override {
    VectorDbTest::SetUp();
    write("CREATE (:Doc {name: 'a', t: 'aaa', e: [1.0, 0.0, 0.0]}), (:Doc {name: 'b', t: 'bbb', e: [0.0, 1.0, 0.0]}), "
          "(:Doc {name: 'c', t: 'ab', e: [0.0, 0.0, 1.0]})");
    write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
    write("CREATE VECTOR INDEX t FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: 'words'}}");
    ASSERT_EQ(register_embedder(db_, "words", &embedder_), DALQ_OK);
    ASSERT_EQ(catalog("t", "state"), "ONLINE");
  }
  std::string committed_file(const std::string& index) {
    return index_dir(index) + "/index-" + catalog(index, "sidecar_token") + ".usearch";
  }
  // The first name a query finds (numbers only: after a reopen no embedder
  // is registered).
  std::string nearest(const std::string& index, const std::string& vector) {
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('" + index + "', 1, " + vector +
                                  ") YIELD node RETURN node");
    if (!r.is_array() || r.empty()) return "error: " + r.dump();
    return r[0][0]["properties"]["name"];
  }
  TestEmbedder embedder_;
  TestEmbedder again_;  // registered in a test body, released in TearDown
};

TEST_F(VectorSidecarTest, OpenRebuildsMissingDamagedAndForeignSidecarsAndSweepsStaleOnes) {
  // Missing: both indexes come back at the next generation, the embedder
  // index from the row cache alone.
  close();
  std::filesystem::remove_all(vector_root());
  open();
  EXPECT_EQ(catalog("v", "sidecar_token"), "g0000000000000002");
  EXPECT_EQ(catalog("t", "state"), "ONLINE");
  EXPECT_EQ(catalog("t", "generation"), "2");
  EXPECT_EQ(nearest("v", "[0.0, 0.9, 0.1]"), "b");
  EXPECT_EQ(nearest("t", "[0.0, 3.0, 3.0]"), "b");
  EXPECT_EQ(embedder_.calls, 1);  // only the first build called it

  // Stale files go, other files stay.
  const std::string stray = index_dir("v") + "/index-g00000000000000ff.usearch";
  write_bytes(stray, "old");
  write_bytes(index_dir("v") + "/notes.txt", "keep");
  reopen();
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_TRUE(std::filesystem::exists(index_dir("v") + "/notes.txt"));
  EXPECT_EQ(catalog("v", "sidecar_token"), "g0000000000000002");

  // Damaged: garbage, a truncated file, a flipped byte in the graph, and a
  // valid file of another index (other dimensions) are all rebuilt.
  write("CREATE VECTOR INDEX w FOR (n:Doc) ON (n.w) OPTIONS {indexConfig: {dimensions: 5}}");
  const std::string foreign = read_bytes(committed_file("w"));
  const std::string good = read_bytes(committed_file("v"));
  std::string flipped = good;
  flipped[8 + 3 * 12 + 64 + 32 + 3] = static_cast<char>(0x7f);  // the graph's entry point, far out of range
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"garbage", std::string(300, 'x')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"flipped", flipped},
      {"foreign", foreign},
  };
  int generation = 2;
  for (const auto& [name, bytes] : damages) {
    close();
    write_bytes(index_dir("v") + "/index-" + catalog("v", "sidecar_token") + ".usearch", bytes);
    open();
    ++generation;
    EXPECT_EQ(catalog("v", "generation"), std::to_string(generation)) << name;
    EXPECT_EQ(catalog("v", "state"), "ONLINE") << name;
    EXPECT_EQ(nearest("v", "[0.1, 0.0, 0.9]"), "c") << name;
    EXPECT_EQ(sidecar_files("v").size(), 2u) << name;  // the new file and the notes: the damaged one was swept
  }

  // A damaged file met by a query (not at open) is rebuilt by the query.
  write_bytes(committed_file("v"), std::string(64, '\0'));
  EXPECT_EQ(nearest("v", "[0.9, 0.1, 0.0]"), "a");
  EXPECT_EQ(catalog("v", "generation"), std::to_string(generation + 1));
}

// Each commit replaces the sidecar file; the replaced one goes at once
// instead of waiting for the next open.
TEST_F(VectorSidecarTest, CommitsLeaveOnlyTheCurrentFile) {
  const auto current = [&](const std::string& index) {
    return std::vector<std::string>{"index-" + catalog(index, "sidecar_token") + ".usearch"};
  };
  for (int i = 0; i < 3; ++i) write("CREATE (:Doc {name: 'n', t: 'ba', e: [0.5, 0.5, 0.0]})");
  EXPECT_EQ(catalog("v", "generation"), "4");
  EXPECT_EQ(sidecar_files("v"), current("v"));
  EXPECT_EQ(sidecar_files("t"), current("t"));
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (n:Doc {name: 'a'}) SET n.e = [0.9, 0.1, 0.0], n.t = 'abba'", nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  EXPECT_EQ(catalog("v", "generation"), "5");
  EXPECT_EQ(sidecar_files("v"), current("v"));
  EXPECT_EQ(sidecar_files("t"), current("t"));
  EXPECT_EQ(nearest("v", "[0.9, 0.1, 0.0]"), "a");
}

TEST_F(VectorSidecarTest, AnIncompleteRowCacheWaitsForTheEmbedder) {
  close();
  RawDb raw(path_.str());
  ASSERT_EQ(raw.exec("DELETE FROM dalq_vector_embedding_row_cache WHERE entity_id = 2"), "");
  std::filesystem::remove_all(index_dir("t"));
  open();
  EXPECT_EQ(catalog("t", "state"), "NEEDS_EMBEDDER");
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty WHERE index_name = 't'"), 3);
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  TestEmbedder& again = again_;
  ASSERT_EQ(register_embedder(db_, "words", &again), DALQ_OK);
  EXPECT_EQ(again.requests, 1);  // only the entity whose row was missing
  EXPECT_EQ(catalog("t", "state"), "ONLINE");
}

TEST_F(VectorSidecarTest, AMalformedStoredVectorFailsTheOpen) {
  close();
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("UPDATE node_property SET value = x'401103000000803f' WHERE node_id = 2 AND key_id = "
                       "(SELECT id FROM key_dict WHERE name = 'e')"),
              "");
  }
  std::filesystem::remove_all(index_dir("v"));
  char* err = nullptr;
  EXPECT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_EERR);
  EXPECT_THAT(take_err(err), HasSubstr("decode vector source value: invalid f32 payload length"));
  db_ = nullptr;
  EXPECT_EQ(catalog("v", "state"), "FAILED");
  EXPECT_THAT(catalog("v", "failure_message"), HasSubstr("invalid f32 payload length"));
}

TEST_F(VectorSidecarTest, AnOutsideOwnerKeepsTheRoot) {
  close();
  std::filesystem::remove_all(index_dir("v"));
  write_bytes(vector_root() + "/.dalq-required-identity", "abc");
  open();
  EXPECT_FALSE(std::filesystem::exists(index_dir("v")));  // nothing rebuilt
  EXPECT_THAT(error_of("CALL db.index.vector.queryNodes('v', 1, [1.0, 0.0, 0.0]) YIELD node RETURN node"),
              HasSubstr("vector index 'v' is unavailable while its local sidecar is being reconciled; required "
                        "identity is 'abc', ready identity is absent"));
  write_bytes(vector_root() + "/.dalq-ready-identity", "abc");
  EXPECT_THAT(error_of("CALL db.index.vector.queryNodes('v', 1, [1.0, 0.0, 0.0]) YIELD node RETURN node"),
              HasSubstr("vector index 'v' is unavailable because its local sidecar is invalid; reconciliation is "
                        "required: "));
  EXPECT_FALSE(std::filesystem::exists(index_dir("v")));
  EXPECT_EQ(nearest("t", "[3.0, 0.0, 3.0]"), "a");  // the other index is intact
}

// A host killed right after COMMIT loses nothing it committed; what it had
// not committed is gone.
TEST(VectorCrashTest, KillAfterCommitLosesNoCommittedVector) {
  ScratchPath path("vector_crash");
  const int n = 40;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DalqDatabase* db = nullptr;
    if (dalq_open(path.c_str(), &db, nullptr) != DALQ_OK) _exit(2);
    if (dalq_run(db, "CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}", nullptr))
      _exit(3);
    for (int i = 0; i < n; ++i) {
      const std::string q = "CREATE (:Doc {i: " + std::to_string(i) + ", e: [" + std::to_string(i) + ".0, 1.0]})";
      if (dalq_run(db, q.c_str(), nullptr) != DALQ_OK) _exit(4);
    }
    DalqTransaction* tx = nullptr;
    if (dalq_tx_begin(db, &tx, nullptr) != DALQ_OK) _exit(5);
    dalq_tx_run(tx, "CREATE (:Doc {i: 999, e: [999.0, 1.0]})", nullptr);
    std::raise(SIGKILL);  // before that transaction commits
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
  DalqResultTable* t = nullptr;
  ASSERT_EQ(dalq_exec_one(db, "CALL db.index.vector.queryNodes('v', 100, [1.0, 0.0]) YIELD node RETURN node", &t, &err),
            DALQ_OK)
      << take_err(err);
  const nlohmann::json r = table_rows_json(t);
  std::set<int64_t> ids;
  for (const auto& row : r) ids.insert(row[0]["properties"]["i"].get<int64_t>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
  EXPECT_EQ(ids.count(999), 0u);
  dalq_close(db);
}

// The stored drain's trace times each phase once: listing, opening,
// collecting, changing the index, saving with the queue cleared. The phases
// follow one another, so together they never exceed the whole.
TEST_F(VectorDbTest, TheStoredDrainTraceTimesEachPhase) {
  // Enough vectors that saving the index takes a measurable while.
  const auto vecs = random_unit_vectors(6000, 16, 7);
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < vecs.size(); ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:D {i: r.i, e: r.e})", p.get());
  write("CREATE VECTOR INDEX v FOR (n:D) ON (n.e) OPTIONS {indexConfig: {dimensions: 16}}");
  JsonParams one;
  one.set("e", json_vector(vecs[3]));
  const std::string text = traced([&] { write("CREATE (:D {i: -1, e: $e})", one.get()); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("\\[vector-trace\\] stored-drain index=v dirty=1 removals=0 upserts=1 dirty_ms=([0-9.]+) "
                 "open_ms=([0-9.]+) collect_ms=([0-9.]+) upsert_ms=([0-9.]+) save_clear_ms=([0-9.]+) "
                 "total_ms=([0-9.]+)\n")))
      << text;
  double phases = 0;
  for (int i = 1; i <= 5; ++i) phases += std::stod(m[i].str());
  // Each printed value is rounded to the thousandth.
  EXPECT_LE(phases, std::stod(m[6].str()) + 0.005) << m[0];
  // Each phase prints its own figure: saving and changing the index are
  // timed apart (a build under sanitizers may make either the longer one).
  EXPECT_NE(m[5].str(), m[4].str()) << m[0];
}

// Builds of 4,096 vectors or more add them on worker threads: one per
// processor this process may use, at most 8; smaller builds use one.
TEST_F(VectorDbTest, LargeBuildsUseWorkerThreads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const int expected = std::min(8, std::max(1, CPU_COUNT(&set)));
  for (const int n : {4095, 4096}) {
    const auto vecs = random_unit_vectors(static_cast<size_t>(n), 8, static_cast<unsigned>(n));
    nlohmann::json rows_param = nlohmann::json::array();
    for (int i = 0; i < n; ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[static_cast<size_t>(i)])}});
    JsonParams p;
    p.set("rows", rows_param);
    const std::string label = "L" + std::to_string(n);
    write("UNWIND $rows AS r CREATE (:" + label + " {i: r.i, e: r.e})", p.get());

    // The build's trace line names its thread count.
    const std::string trace = std::string(test_tmpdir()) + "/vector_trace_" + std::to_string(::getpid());
    fflush(stderr);
    const int saved = dup(2);
    FILE* f = std::fopen(trace.c_str(), "w");
    dup2(fileno(f), 2);
    {
      ScopedEnv on("DALQ_VECTOR_TRACE", "");
      write("CREATE VECTOR INDEX i" + label + " FOR (n:" + label + ") ON (n.e) OPTIONS {indexConfig: {dimensions: 8}}");
    }
    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    std::fclose(f);
    const std::string text = read_bytes(trace);
    std::filesystem::remove(trace);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\\[vector-trace\\] rebuild index=\\S+ items=(\\d+) threads=(\\d+)")))
        << text;
    EXPECT_EQ(m[1].str(), std::to_string(n));
    EXPECT_EQ(std::stoi(m[2].str()), n >= 4096 ? expected : 1);
    // Every vector went in: each finds itself.
    JsonParams q;
    q.set("q", json_vector(vecs[1234]));
    const nlohmann::json hit = rows("CALL db.index.vector.queryNodes('i" + label + "', 1, $q) YIELD node RETURN node", q.get());
    ASSERT_TRUE(hit.is_array()) << hit;
    EXPECT_EQ(hit[0][0]["properties"]["i"].get<int64_t>(), 1234);
  }
}

}  // namespace
}  // namespace capi_test
