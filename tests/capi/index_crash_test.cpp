// Writers killed (SIGKILL) between and during their commits, with a
// full-text and a vector index over what they write. After each kill the
// file opens, and both indexes hold exactly the documents the graph holds:
// every one whose commit the writer saw succeed, none that a rolled-back or
// unfinished transaction wrote, none that a committed delete removed. Builds
// of new indexes killed midway leave nothing behind.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "vector_fixture.h"

namespace capi_test {
namespace index_crash_test {
namespace {

// A document's unique vector: nearest to itself by at least 1 in l2.
std::string crash_doc_vector(int64_t k) {
  return "[" + std::to_string(k) + ".0, " + std::to_string(k % 7) + ".0, " + std::to_string((k * k) % 13) + ".0, 1.0]";
}

// What the writer does, sent through a pipe one record at a time: the
// document key it is about to create or delete (the operation may commit
// and the writer die before it hears so), then, once the call returned
// success, what became of it.
enum class CrashStep : int64_t { Creating, Created, Deleting, Deleted, RolledBack };
struct CrashRecord {
  CrashStep what;
  int64_t k;
};

void report_step(int fd, CrashStep what, int64_t k) {
  const CrashRecord r{what, k};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The child's body: writes until it is killed. Single statements, host
// transactions of three documents, transactions rolled back, deletes of
// earlier documents. Keys rise by 3 an operation from `base`.
[[noreturn]] void crash_writer(const std::string& path, int fd, int64_t base, unsigned seed) {
  DalqDatabase* db = nullptr;
  if (dalq_open(path.c_str(), &db, nullptr) != DALQ_OK) ::_exit(2);
  std::mt19937 rng(seed);
  const auto doc = [](int64_t k, const char* word) {
    return "CREATE (:Doc {k: " + std::to_string(k) + ", text: 'tok" + std::to_string(k) + " " + word +
           "', e: " + crash_doc_vector(k) + "})";
  };
  std::vector<int64_t> created;
  for (int64_t k = base;; k += 3) {
    const unsigned pick = rng() % 6;
    if (pick < 3) {
      report_step(fd, CrashStep::Creating, k);
      if (dalq_run(db, doc(k, "common").c_str(), nullptr) != DALQ_OK) ::_exit(3);
      report_step(fd, CrashStep::Created, k);
      created.push_back(k);
    } else if (pick == 3) {
      DalqTransaction* tx = nullptr;
      if (dalq_tx_begin(db, &tx, nullptr) != DALQ_OK) ::_exit(4);
      for (int64_t j = k; j < k + 3; ++j) report_step(fd, CrashStep::Creating, j);
      for (int64_t j = k; j < k + 3; ++j)
        if (dalq_tx_run(tx, doc(j, "common").c_str(), nullptr) != DALQ_OK) ::_exit(5);
      if (dalq_tx_commit(tx, nullptr) != DALQ_OK) ::_exit(6);
      for (int64_t j = k; j < k + 3; ++j) {
        report_step(fd, CrashStep::Created, j);
        created.push_back(j);
      }
    } else if (pick == 4) {
      DalqTransaction* tx = nullptr;
      if (dalq_tx_begin(db, &tx, nullptr) != DALQ_OK) ::_exit(7);
      for (int64_t j = k; j < k + 3; ++j)
        if (dalq_tx_run(tx, doc(j, "rolledback").c_str(), nullptr) != DALQ_OK) ::_exit(8);
      if (dalq_tx_rollback(tx, nullptr) != DALQ_OK) ::_exit(9);
      for (int64_t j = k; j < k + 3; ++j) report_step(fd, CrashStep::RolledBack, j);
    } else if (!created.empty()) {
      const int64_t gone = created[rng() % created.size()];
      const std::string del = "MATCH (d:Doc {k: " + std::to_string(gone) + "}) DETACH DELETE d";
      report_step(fd, CrashStep::Deleting, gone);
      if (dalq_run(db, del.c_str(), nullptr) != DALQ_OK) ::_exit(10);
      report_step(fd, CrashStep::Deleted, gone);
    }
  }
}

class IndexCrash : public VectorDbTest {
 protected:
  // Runs `body` in a child process killed after `delay`; the records it
  // sent. The child must not have ended by itself.
  std::vector<CrashRecord> killed_after(std::chrono::microseconds delay, const std::function<void(int)>& body) {
    close();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(11);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::vector<CrashRecord> records;
    CrashRecord r{};
    while (::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) records.push_back(r);
    ::close(fds[0]);
    open();
    return records;
  }

  std::set<int64_t> keys_of(const nlohmann::json& rows, const std::string& what) {
    std::set<int64_t> out;
    if (!rows.is_array()) {
      ADD_FAILURE() << what << ": " << rows;
      return out;
    }
    for (const auto& row : rows) {
      if (!row[0].is_object() || !row[0]["properties"].contains("k")) {
        ADD_FAILURE() << what << " returned an entity the graph does not hold: " << row;
        continue;
      }
      out.insert(row[0]["properties"]["k"].get<int64_t>());
    }
    return out;
  }

  // The keys the graph holds, checked against both indexes.
  std::set<int64_t> check_indexes_match_graph(const std::set<int64_t>& probe) {
    const nlohmann::json g = rows("MATCH (d:Doc) RETURN d.k");
    std::set<int64_t> graph;
    for (const auto& row : g) graph.insert(row[0].get<int64_t>());
    EXPECT_EQ(rows("MATCH (d:Doc) WHERE d.text CONTAINS 'rolledback' RETURN count(*)"), nlohmann::json::parse("[[0]]"));
    EXPECT_EQ(keys_of(rows("CALL db.index.fulltext.queryNodes('ft', 'common', {limit: 100000}) YIELD node RETURN node"),
                      "full-text"),
              graph);
    EXPECT_EQ(rows("CALL db.index.fulltext.queryNodes('ft', 'rolledback') YIELD node RETURN node"),
              nlohmann::json::array());
    // Each probed key's vector, searched in the index's graph (k 1 is below
    // its size): a document the graph holds is its own nearest neighbour;
    // any other key (deleted, rolled back, never written) is in no node the
    // search returns, and nothing sits at its vector.
    for (int64_t k : probe) {
      if (graph.size() < 2) break;
      const nlohmann::json r =
          rows("CALL db.index.vector.queryNodes('vec', 1, " + crash_doc_vector(k) + ") YIELD node, score RETURN node, score");
      const bool one = r.is_array() && r.size() == 1 && r[0][0].is_object() && r[0][0]["properties"].contains("k");
      const bool itself = one && r[0][0]["properties"]["k"] == k && r[0][1] == 0.0;
      const bool other = one && r[0][0]["properties"]["k"] != k && r[0][1].get<double>() < 0;
      EXPECT_TRUE(graph.count(k) ? itself : other) << "vector of " << k << ": " << r;
    }
    return graph;
  }
};

TEST_F(IndexCrash, KilledWritersLoseNothingCommittedAndLeakNothingElse) {
  write("CREATE FULLTEXT INDEX ft FOR (n:Doc) ON EACH [n.text]");
  write("CREATE VECTOR INDEX vec FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
        "similarity_function: 'l2', `vector.hnsw.ef_search`: 512}}");
  std::mt19937 rng(20240611);
  std::set<int64_t> acked, deleted;
  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t base = 100000 * (round + 1);
    const auto delay = std::chrono::microseconds(5000 + rng() % 250000);
    const unsigned seed = static_cast<unsigned>(rng());
    const std::vector<CrashRecord> records =
        killed_after(delay, [&](int fd) { crash_writer(path_.str(), fd, base, seed); });
    // Every key the writer reached, and what it heard of each: the keys of
    // the operation it died in are in doubt (committed or not).
    std::set<int64_t> probe, rolled_back, creating, deleting;
    for (const CrashRecord& r : records) {
      probe.insert(r.k);
      switch (r.what) {
        case CrashStep::Creating: creating.insert(r.k); break;
        case CrashStep::Created: creating.erase(r.k), acked.insert(r.k); break;
        case CrashStep::Deleting: deleting.insert(r.k); break;
        case CrashStep::Deleted: deleting.erase(r.k), deleted.insert(r.k); break;
        case CrashStep::RolledBack: creating.erase(r.k), rolled_back.insert(r.k); break;
      }
    }
    EXPECT_LE(creating.size() + deleting.size(), 3u);
    const std::set<int64_t> graph = check_indexes_match_graph(probe);
    for (int64_t k : acked) {
      if (deleted.count(k) == 0 && deleting.count(k) == 0) {
        EXPECT_EQ(graph.count(k), 1u) << "committed document " << k << " is lost";
      }
    }
    for (int64_t k : deleted) EXPECT_EQ(graph.count(k), 0u) << "deleted document " << k << " is back";
    for (int64_t k : rolled_back) EXPECT_EQ(graph.count(k), 0u) << "rolled back document " << k << " is there";
    for (int64_t k : graph) {
      if (k >= base) {
        EXPECT_TRUE(acked.count(k) || creating.count(k)) << "document " << k << " was never written";
      }
    }
    // What the graph shows of the operation in doubt is what it did.
    for (int64_t k : creating)
      if (graph.count(k)) acked.insert(k);
    for (int64_t k : deleting)
      if (!graph.count(k)) deleted.insert(k);
    if (::testing::Test::HasFailure()) break;
  }
  // Every document of every round, once more, against the vector index.
  const nlohmann::json all = rows("MATCH (d:Doc) RETURN d.k");
  std::set<int64_t> every;
  for (const auto& row : all) every.insert(row[0].get<int64_t>());
  check_indexes_match_graph(every);
}

// CREATE ... INDEX killed while it builds (a full-text build of this size
// runs in parts on worker threads): after the next open each root holds the
// directories of the indexes the catalog has and nothing else, and an index
// whose creation committed answers.
TEST_F(IndexCrash, KilledIndexBuildsLeaveNothingBehind) {
  write("UNWIND range(1, 6000) AS i CREATE (:Doc {k: i, text: 'word' + i + ' common', e: [toFloat(i), 1.0, 0.0, 0.0]})");
  const auto dirs_of = [](const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
      if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
  };
  // Kills spread over the child's open, the full-text build and the vector
  // build.
  const int delays_ms[] = {40, 150, 280, 380, 600};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto delay = std::chrono::milliseconds(delays_ms[round]);
    killed_after(delay, [&](int) {
      DalqDatabase* db = nullptr;
      if (dalq_open(path_.c_str(), &db, nullptr) != DALQ_OK) ::_exit(2);
      dalq_run(db, "CREATE FULLTEXT INDEX big FOR (n:Doc) ON EACH [n.text]", nullptr);
      dalq_run(db,
               "CREATE VECTOR INDEX bigv FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
               "similarity_function: 'l2'}}",
               nullptr);
      for (;;) ::pause();
    });
    const int64_t ft = count("SELECT count(*) FROM dalq_fulltext_index_catalog");
    const int64_t vec = count("SELECT count(*) FROM dalq_vector_index_catalog");
    EXPECT_EQ(dirs_of(path_.str() + ".dalq-fts"), ft ? std::set<std::string>{"626967"} : std::set<std::string>{});
    EXPECT_EQ(dirs_of(vector_root()), vec ? std::set<std::string>{"62696776"} : std::set<std::string>{});
    if (ft) {
      EXPECT_EQ(keys_of(rows("CALL db.index.fulltext.queryNodes('big', 'word4321') YIELD node RETURN node"), "big"),
                std::set<int64_t>{4321});
      write("DROP INDEX big");
    }
    if (vec) {
      EXPECT_EQ(keys_of(rows("CALL db.index.vector.queryNodes('bigv', 1, [4321.0, 1.0, 0.0, 0.0]) YIELD node RETURN node"),
                        "bigv"),
                std::set<int64_t>{4321});
      write("DROP INDEX bigv");
    }
  }
}

}  // namespace
}  // namespace index_crash_test
}  // namespace capi_test
