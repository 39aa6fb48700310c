// Counting rows never holds them: a count over an UNWIND of a range (or of
// literal lists) is counted as SQLite reads the rows, and a count of the
// walks of a variable-length pattern holds the walk under way only. Counts
// are checked against hand-worked values and against an enumeration of the
// walks written here; memory is watched while counts run that would hold
// gigabytes if they kept their rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi_fixtures.h"
#include "dalq.h"

using capi_test::MemoryDb;
using capi_test::table_rows_json;
using capi_test::take_err;

namespace {

nlohmann::json rows_of(DalqDatabase* db, const std::string& cypher) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one(db, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
  return table_rows_json(t);
}

std::string first_column_name(DalqDatabase* db, const std::string& cypher) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one(db, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
  const uint8_t* p = nullptr;
  size_t n = 0;
  std::string name = dalq_table_column_name(t, 0, &p, &n) == DALQ_OK ? std::string(reinterpret_cast<const char*>(p), n)
                                                                       : std::string("?");
  dalq_table_close(t);
  return name;
}

using FlatCounts = MemoryDb;

TEST_F(FlatCounts, CountsOverUnwoundRangesAndListsAreExact) {
  // Worked out by hand: the values a range or list yields, nulls skipped by
  // count(x) and kept by count(*).
  const capi_test::CaseTable cases = {
      {"UNWIND range(1, 300000) AS i RETURN count(i)", "[[300000]]"},
      {"UNWIND range(1, 300000) AS i RETURN count(*) AS n, count(i) AS m", "[[300000, 300000]]"},
      {"UNWIND range(10, 1, -3) AS i RETURN count(*)", "[[4]]"},
      {"UNWIND range(0, 100000, 7) AS i RETURN count(i)", "[[14286]]"},
      {"UNWIND range(5, 1) AS i RETURN count(*)", "[[0]]"},
      {"UNWIND range(9223372036854775800, 9223372036854775807) AS i RETURN count(i)", "[[8]]"},
      {"UNWIND range(-9223372036854775807, -9223372036854575807) AS i RETURN count(i)", "[[200001]]"},
      {"UNWIND range(1, 3000) AS i UNWIND [1, 2] AS j RETURN count(*)", "[[6000]]"},
      {"UNWIND range(1, 3000) AS i RETURN count(i + 1) AS n", "[[3000]]"},
      {"UNWIND [1, null, 3, null] AS i RETURN count(i) AS a, count(*) AS b", "[[2, 4]]"},
      {"UNWIND [] AS i RETURN count(i)", "[[0]]"},
      {"UNWIND range(1, 5000) AS i RETURN count(null) AS n", "[[0]]"},
      {"UNWIND range(1, 5000) AS i RETURN count(*) AS n ORDER BY n LIMIT 1", "[[5000]]"},
  };
  capi_test::expect_table(cases, [&](const std::string& q) { return rows_of(db_, q); });
  // An unnamed count is named as the general read names it.
  EXPECT_EQ(first_column_name(db_, "UNWIND range(1, 3000) AS i RETURN count(i)"), "count(i)");
  EXPECT_EQ(first_column_name(db_, "UNWIND range(1, 3000) AS i RETURN COUNT(*)"), "count(*)");
}

// A small irregular graph of six nodes, written with the relationships listed
// here so that a test enumerates its walks itself: parallel relationships, a
// self-loop, two types, a node (6) without relationships.
struct Rel {
  int from, to;
  const char* type;
};
const std::vector<Rel> kRels = {
    {1, 2, "A"}, {2, 3, "A"}, {3, 1, "A"}, {1, 3, "B"}, {3, 4, "A"}, {4, 4, "A"},
    {4, 5, "B"}, {5, 1, "A"}, {2, 5, "A"}, {2, 5, "A"}, {5, 2, "B"}, {3, 2, "A"},
};

// The number of walks from `start` of `lo` to `hi` hops (no relationship
// twice), following `dir` (1 along the arrows, 0 against them, 2 either),
// over relationships of `type` (any when null), ending where `end_ok` says.
int64_t enumerate_walks(int start, int lo, int hi, int dir, const char* type, const std::function<bool(int)>& end_ok) {
  int64_t count = 0;
  std::vector<bool> used(kRels.size(), false);
  std::function<void(int, int)> go = [&](int node, int depth) {
    if (depth >= lo && end_ok(node)) ++count;
    if (depth == hi) return;
    for (size_t i = 0; i < kRels.size(); ++i) {
      const Rel& r = kRels[i];
      if (used[i] || (type != nullptr && std::string(type) != r.type)) continue;
      // A self-loop is one way on, taken once, in any direction.
      int next = -1;
      if ((dir == 1 || dir == 2) && r.from == node) next = r.to;
      else if ((dir == 0 || dir == 2) && r.to == node) next = r.from;
      if (next < 0) continue;
      used[i] = true;
      go(next, depth + 1);
      used[i] = false;
    }
  };
  go(start, 0);
  return count;
}

TEST_F(FlatCounts, CountsOverWalksMatchAnEnumerationOfTheWalks) {
  write("UNWIND range(1, 6) AS i CREATE (:N {i: i, even: i % 2 = 0})");
  for (const Rel& r : kRels)
    write("MATCH (a:N {i: " + std::to_string(r.from) + "}), (b:N {i: " + std::to_string(r.to) + "}) CREATE (a)-[:" +
          r.type + "]->(b)");
  const auto any = [](int) { return true; };
  const auto even = [](int n) { return n % 2 == 0; };
  struct Case {
    std::string cypher;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:N {i: 1})-[*1..3]->(b) RETURN count(*)", enumerate_walks(1, 1, 3, 1, nullptr, any)},
      {"MATCH (a:N {i: 1})-[*1..3]->(b) RETURN count(*) AS c", enumerate_walks(1, 1, 3, 1, nullptr, any)},
      {"MATCH (a:N {i: 1})-[*1..8]->(b) RETURN count(*)", enumerate_walks(1, 1, 8, 1, nullptr, any)},
      {"MATCH (a:N {i: 1})-[*]->(b) RETURN count(*)", enumerate_walks(1, 1, 64, 1, nullptr, any)},
      {"MATCH (a:N {i: 1})-[*1..100]->(b) RETURN count(*)", enumerate_walks(1, 1, 64, 1, nullptr, any)},
      {"MATCH (a:N {i: 2})-[*3..]->(b) RETURN count(*)", enumerate_walks(2, 3, 64, 1, nullptr, any)},
      {"MATCH (a:N {i: 3})-[*0..2]->(b) RETURN count(*)", enumerate_walks(3, 0, 2, 1, nullptr, any)},
      {"MATCH (a:N {i: 3})<-[*1..6]-(b) RETURN count(*)", enumerate_walks(3, 1, 6, 0, nullptr, any)},
      {"MATCH (a:N {i: 4})-[*1..7]-(b) RETURN count(*)", enumerate_walks(4, 1, 7, 2, nullptr, any)},
      {"MATCH (a:N {i: 1})-[:A*1..9]->(b) RETURN count(*)", enumerate_walks(1, 1, 9, 1, "A", any)},
      {"MATCH (a:N {i: 1})-[*1..9]->(b:N {even: true}) RETURN count(*)", enumerate_walks(1, 1, 9, 1, nullptr, even)},
      {"MATCH (b)-[*1..9]->(a:N {i: 5}) RETURN count(*)", enumerate_walks(5, 1, 9, 0, nullptr, any)},
      {"MATCH (a:N {i: 6})-[*]-(b) RETURN count(*)", enumerate_walks(6, 1, 64, 2, nullptr, any)},
      {"MATCH (a:N {i: 1})-[*70..80]->(b) RETURN count(*)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cypher);
    EXPECT_EQ(rows_of(db_, c.cypher), nlohmann::json::array({nlohmann::json::array({c.expected})}));
  }
  EXPECT_EQ(first_column_name(db_, "MATCH (a:N {i: 1})-[*1..9]->(b) RETURN count(*)"), "count(*)");
}

// The resident size of the process, in bytes.
size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST_F(FlatCounts, LongCountsKeepMemoryFlat) {
  // The complete directed graph of 20 nodes: its walks from one node run to
  // astronomical numbers, one depth holding 19 times the walks of the last.
  write("UNWIND range(1, 20) AS i CREATE (:D {i: i})");
  write("MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:E]->(b)");
  for (const char* cypher : {"MATCH (a:D {i: 1})-[*1..100]->(b) RETURN count(*)",
                             "UNWIND range(1, 10000000000) AS i RETURN count(i)"}) {
    SCOPED_TRACE(cypher);
    const size_t before = resident_bytes();
    std::atomic<bool> running{true};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
      while (running) {
        const size_t now = resident_bytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const DalqExecOptions opts{DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_TIME_LIMIT, 0, nullptr, 1500};
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    // A single SELECT counts as its row is read.
    int rc = dalq_exec_one_with_options(db_, cypher, &opts, &t, &err);
    if (rc == DALQ_OK) {
      uint8_t* p = nullptr;
      size_t n = 0;
      rc = dalq_table_json_rows_malloc(t, 1, &p, &n, &err);
      dalq_free(p, n);
      dalq_table_close(t);
    }
    EXPECT_EQ(rc, DALQ_EERR);
    EXPECT_EQ(take_err(err), "statement stopped: it ran past its time limit of 1500 ms");
    running = false;
    sampler.join();
    const double grew = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    std::cout << "[ memory   ] grew by " << grew << " MB in 1.5 s\n";
    // AddressSanitizer keeps freed memory in quarantine: only plain builds
    // measure what the count holds.
    if (!capi_test::kSanitizedBuild) {
      EXPECT_LT(grew, 64.0);
    }
  }
}

}  // namespace
