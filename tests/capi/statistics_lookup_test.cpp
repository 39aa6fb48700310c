// Lookups by long texts once the file holds SQLite's statistics. The index of
// a text's first 12 characters serves equality on longer texts; SQLite before
// 3.41.2 answered such lookups wrongly through a Bloom filter once
// sqlite_stat1 existed (made by ANALYZE, and by the PRAGMA optimize that
// follows CREATE INDEX), so MERGE duplicated nodes and DELETE by name deleted
// nothing. Every case runs with the statistics made each way, on an
// in-memory database and on a file reopened after them, with the fast paths
// on and off: the answers must be those of a database without statistics.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace statistics_lookup_test {
namespace {

using nlohmann::json;

// Longer than 12 characters, all sharing the first 12.
std::string person(int i) { return "Alexander-the-greatest-" + std::to_string(i); }

// What leaves sqlite_stat1 in the file.
const char* const kStatistics[] = {
    "ANALYZE",
    "CREATE INDEX FOR (n:Person) ON (n.name)",
    "CREATE INDEX FOR (n:Person) ON (n.age)",
};

// A database handle with rows read as JSON or "error: <text>".
struct Db {
  DalqDatabase* db = nullptr;
  Db() = default;
  explicit Db(const char* path) {
    char* err = nullptr;
    EXPECT_EQ(dalq_open(path, &db, &err), DALQ_OK) << take_err(err);
  }
  ~Db() {
    if (db) dalq_close(db);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  json rows(const std::string& text, DalqQueryParams* params = nullptr) const {
    DalqExecOptions o{0, 0, params, 0};
    DalqExecStream* s = nullptr;
    char* err = nullptr;
    if (dalq_exec_start_with_options(db, text.c_str(), &o, &s, &err) != DALQ_OK) return "error: " + take_err(err);
    // The last table a text yields (a write without RETURN yields none).
    json out = json::array();
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK) {
        out = "error: " + take_err(err);
        break;
      }
      if (!has) break;
      out = table_rows_json(t);
    }
    dalq_exec_close(s);
    return out;
  }
};

// One fast-path setting: every switch unset (on) or every one off.
struct Road {
  const char* name;
  const char* value;
};
const Road kRoads[] = {{"fast paths on", nullptr}, {"fast paths off", "0"}};

// One wrong answer of the old SQLite, as the statement and what must hold after it.
struct Repro {
  const char* name;
  std::string statement;
  json answer;                                     // its rows
  std::vector<std::pair<std::string, json>> after;  // reads and their rows
};

std::vector<Repro> repros() {
  const std::string one = person(1), two = person(2), three = person(3);
  const std::string count = "MATCH (n:Person) RETURN count(n)";
  return {
      {"MERGE by a literal finds the node",
       "MERGE (n:Person {name: '" + one + "'}) RETURN n.age",
       json::parse("[[1]]"),
       {{count, json::parse("[[6]]")}}},
      {"DELETE by a name IN a list deletes it",
       "MATCH (n:Person) WHERE n.name IN ['" + one + "'] DETACH DELETE n",
       json::array(),
       {{count, json::parse("[[5]]")}, {"MATCH (n:Person {name: '" + one + "'}) RETURN n", json::array()}}},
      {"MERGE from UNWIND finds the node",
       "UNWIND ['" + two + "'] AS x MERGE (n:Person {name: x})",
       json::array(),
       {{count, json::parse("[[6]]")}}},
      {"MERGE from UNWIND then SET",
       "UNWIND ['" + two + "'] AS x MERGE (n:Person {name: x}) SET n.seen = true",
       json::array(),
       {{count, json::parse("[[6]]")}, {"MATCH (n:Person {seen: true}) RETURN n.age", json::parse("[[2]]")}}},
      {"chained MERGEs",
       "UNWIND ['" + two + "'] AS x MERGE (a:Person {name: x}) MERGE (b:Person {name: '" + three +
           "'}) MERGE (a)-[:KNOWS]->(b)",
       json::array(),
       {{count, json::parse("[[6]]")}, {"MATCH (a)-[:KNOWS]->(b) RETURN a.age, b.age", json::parse("[[2,3]]")}}},
      // $rows: Alexander-the-greatest-1 of age 21, and a new Alexander-the-greatest-7 of age 5.
      {"MERGE from parameter rows",
       "UNWIND $rows AS r MERGE (n:Person {name: r.name}) SET n.age = r.age",
       json::array(),
       {{count, json::parse("[[7]]")}, {"MATCH (n:Person) RETURN sum(n.age)", json::parse("[[46]]")}}},
      {"a second MATCH by name after WITH",
       "MATCH (n:Person) WITH n MATCH (m:Person {name: '" + two + "'}) WHERE m.age < n.age RETURN count(*)",
       json::parse("[[4]]"),
       {}},
  };
}

// Rows in order, where their order is not the question.
json sorted(json rows) {
  if (rows.is_array()) std::sort(rows.begin(), rows.end());
  return rows;
}

// Six Persons, Alexander-the-greatest-1 to 6, of age 1 to 6.
const char* const kSeed = "UNWIND range(1, 6) AS i CREATE (:Person {name: 'Alexander-the-greatest-' + i, age: i})";

TEST(StatisticsLookup, LongTextsAreFoundWithStatistics) {
  DalqQueryParams* params = dalq_query_params_new();
  const std::string rows_json = "[{\"name\": \"" + person(1) + "\", \"age\": 21}, {\"name\": \"" + person(7) +
                                "\", \"age\": 5}]";
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_json(params, u8("rows"), 4, u8(rows_json.c_str()), rows_json.size(), &err), DALQ_OK)
      << take_err(err);
  for (const Road& road : kRoads) {
    const ScopedEnv writes("DALQ_SMALL_WRITE_FAST_PATH", road.value);
    const ScopedEnv reads("DALQ_READ_FAST_PATH", road.value);
    for (const char* statistics : kStatistics) {
      for (const bool reopened : {false, true}) {
        for (const Repro& r : repros()) {
          SCOPED_TRACE(std::string(road.name) + ", " + statistics + (reopened ? ", file reopened" : ", in memory") +
                       ": " + r.name);
          ScratchPath path("statistics_lookup");
          std::optional<Db> db;
          db.emplace(reopened ? path.c_str() : nullptr);
          ASSERT_EQ(db->rows(kSeed), json::array());
          ASSERT_TRUE(db->rows(statistics).is_array());
          if (reopened) {
            db.reset();
            db.emplace(path.c_str());
            EXPECT_GT(RawDb(path.str()).int_value("SELECT count(*) FROM sqlite_stat1"), 0);
          }
          EXPECT_EQ(db->rows(r.statement, params), r.answer) << r.statement;
          for (const auto& [read, rows] : r.after) EXPECT_EQ(db->rows(read), rows) << read;
        }
      }
    }
  }
  dalq_query_params_free(params);
}

// Random reads and writes over long texts that share their first 12
// characters (and a few short ones): a database with statistics, made again
// now and then, answers every statement as one without them does.
TEST(StatisticsLookup, RandomReadsAndWritesAgreeWithAndWithoutStatistics) {
  const size_t rounds = env_count("DALQ_STATISTICS_ROUNDS", kSanitizedBuild ? 150 : 600);
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // 40 names: most longer than 12 characters with one 12-character prefix,
  // some cut exactly at 12, some short.
  auto name = [&]() -> std::string {
    const int i = pick(40);
    if (i < 30) return "Alexander-th" + std::string(i % 3 == 0 ? "e-greatest-" : "e-great-") + std::to_string(i);
    if (i < 35) return std::string("Alexander-th").substr(0, 8 + i - 30);
    return "Al" + std::to_string(i);
  };
  auto list = [&](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ", '" : "'") + name() + "'";
    return out + "]";
  };
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const ScopedEnv writes("DALQ_SMALL_WRITE_FAST_PATH", road.value);
    const ScopedEnv reads("DALQ_READ_FAST_PATH", road.value);
    Db plain(nullptr), analysed(nullptr);
    for (size_t round = 0; round < rounds; ++round) {
      if (round == 50) {
        ASSERT_TRUE(analysed.rows("CREATE INDEX FOR (n:City) ON (n.code)").is_array());
      }
      if (round % 100 == 0) {
        ASSERT_TRUE(analysed.rows("ANALYZE").is_array());
      }
      std::string text;
      switch (pick(10)) {
        case 0: text = "CREATE (:Person {name: '" + name() + "', n: " + std::to_string(round) + "})"; break;
        case 1: text = "MERGE (p:Person {name: '" + name() + "'}) ON CREATE SET p.n = " + std::to_string(round); break;
        case 2: text = "UNWIND " + list(3) + " AS x MERGE (p:Person {name: x}) SET p.m = " + std::to_string(round); break;
        case 3: text = "MATCH (p:Person) WHERE p.name IN " + list(2) + " DETACH DELETE p"; break;
        case 4: text = "MATCH (p:Person {name: '" + name() + "'}) SET p.k = coalesce(p.k, 0) + 1"; break;
        case 5:
          text = "MATCH (a:Person {name: '" + name() + "'}), (b:Person {name: '" + name() + "'}) MERGE (a)-[:R]->(b)";
          break;
        case 6: text = "MATCH (p:Person {name: '" + name() + "'}) RETURN p.name, p.n, p.m, p.k ORDER BY p.n, p.m"; break;
        case 7: text = "MATCH (p:Person) WHERE p.name IN " + list(3) + " RETURN p.name, count(*) ORDER BY p.name"; break;
        case 8:
          text = "MATCH (p:Person) WITH p MATCH (q:Person {name: '" + name() +
                 "'}) WHERE q.n < p.n RETURN count(*)";
          break;
        default:
          text = "MATCH (a:Person {name: '" + name() + "'})-[:R]->(b) RETURN b.name ORDER BY b.name";
          break;
      }
      SCOPED_TRACE(text);
      ASSERT_EQ(sorted(analysed.rows(text)), sorted(plain.rows(text)));
    }
    const char* everything = "MATCH (p:Person) OPTIONAL MATCH (p)-[:R]->(q) RETURN p.name, p.n, p.m, p.k, q.name "
                             "ORDER BY p.name, p.n, p.m, p.k, q.name";
    EXPECT_EQ(analysed.rows(everything), plain.rows(everything));
  }
}

}  // namespace
}  // namespace statistics_lookup_test
}  // namespace capi_test
