// Seeded random lists of values of every kind (integers, texts, dates, local
// times, zoned date-times, durations, maps holding temporals, nested lists,
// nodes, relationships and paths), put in lists made by the query and taken
// out again on every road: UNWIND of the list and of a carried copy,
// subscripts, comprehensions, maps inside lists, collect and UNWIND again,
// and CREATE of values taken from the list. Each element is read back through
// an accessor of its kind (a date's year, month and day as one number, a
// node's number, a path's end), whose answer the test computes itself.
//
// DALQ_RANDOM_LIST_SEEDS (a count, default 4) and DALQ_RANDOM_LIST_TRIALS
// (lists per seed, default 12) make a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace random_list_values_test {
namespace {

using nlohmann::json;

constexpr int kNodes = 8;  // (:N {i: 0..7}), each with one R to the next

// One element: its Cypher text and the accessor's answer.
struct Element {
  std::string text;
  json answer;
};

// A kind of value: how to draw one, and the accessor that reads it back
// (with `#` where the value goes). Entity kinds draw variables that the
// statement's MATCH binds.
struct Kind {
  const char* name;
  const char* access;
  std::function<Element(std::mt19937_64&)> draw;
  bool entity = false;
};

int pick(std::mt19937_64& r, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); }

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::vector<Kind> kinds() {
  return {
      {"integer", "# * 2 + 1",
       [](std::mt19937_64& r) {
         const int v = pick(r, -1000, 1000);
         return Element{std::to_string(v), v * 2 + 1};
       }},
      {"text", "size(#) * 10 + size(split(#, 'a'))",
       [](std::mt19937_64& r) {
         std::string s;
         const int n = pick(r, 0, 6);
         for (int k = 0; k < n; ++k) s.push_back("abc"[pick(r, 0, 2)]);
         int parts = 1;
         for (char c : s) parts += c == 'a';
         return Element{"'" + s + "'", static_cast<int>(s.size()) * 10 + parts};
       }},
      {"date", "#.year * 10000 + #.month * 100 + #.day",
       [](std::mt19937_64& r) {
         const int y = pick(r, 1900, 2100), m = pick(r, 1, 12), d = pick(r, 1, 28);
         return Element{"date('" + std::to_string(y) + "-" + two(m) + "-" + two(d) + "')", y * 10000 + m * 100 + d};
       }},
      {"localtime", "#.hour * 60 + #.minute",
       [](std::mt19937_64& r) {
         const int h = pick(r, 0, 23), m = pick(r, 0, 59);
         return Element{"localtime('" + two(h) + ":" + two(m) + "')", h * 60 + m};
       }},
      {"datetime", "#.hour * 100 + #.offsetMinutes",
       [](std::mt19937_64& r) {
         const int h = pick(r, 0, 23), o = pick(r, -9, 9);
         const std::string off = (o < 0 ? "-" : "+") + two(o < 0 ? -o : o) + ":00";
         return Element{"datetime('2021-05-06T" + two(h) + ":30" + off + "')", h * 100 + o * 60};
       }},
      {"duration", "#.days + #.minutes",
       [](std::mt19937_64& r) {
         const int d = pick(r, 0, 40), m = pick(r, 0, 59);
         return Element{"duration({days: " + std::to_string(d) + ", minutes: " + std::to_string(m) + "})", d + m};
       }},
      {"map", "#.k + #.d.month",
       [](std::mt19937_64& r) {
         const int k = pick(r, 0, 99), m = pick(r, 1, 12);
         return Element{"{k: " + std::to_string(k) + ", d: date('2020-" + two(m) + "-01')}", k + m};
       }},
      {"list", "size(#) * 100 + #[0]",
       [](std::mt19937_64& r) {
         const int n = pick(r, 1, 4), first = pick(r, 0, 50);
         std::string t = "[" + std::to_string(first);
         for (int k = 1; k < n; ++k) t += ", " + std::to_string(pick(r, 0, 9));
         return Element{t + "]", n * 100 + first};
       }},
      {"node", "#.i * 3",
       [](std::mt19937_64& r) {
         const int i = pick(r, 0, kNodes - 1);
         return Element{"n" + std::to_string(i), i * 3};
       },
       true},
      {"relationship", "#.w + endNode(#).i",
       [](std::mt19937_64& r) {
         const int i = pick(r, 0, kNodes - 1);
         return Element{"r" + std::to_string(i), i * 10 + (i + 1) % kNodes};
       },
       true},
      {"path", "length(#) * 100 + nodes(#)[1].i",
       [](std::mt19937_64& r) {
         const int i = pick(r, 0, kNodes - 1);
         return Element{"p" + std::to_string(i), 100 + (i + 1) % kNodes};
       },
       true},
  };
}

class RandomListValues : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    if (HasFatalFailure()) return;
    write("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:N {i: i})");
    write("MATCH (a:N), (b:N) WHERE b.i = (a.i + 1) % " + std::to_string(kNodes) +
          " CREATE (a)-[:R {w: a.i * 10}]->(b)");
  }

  // Runs a text to its end: "" or the error text.
  std::string run(const std::string& q) {
    char* err = nullptr;
    if (dalq_run(db_, q.c_str(), &err) == DALQ_OK) return {};
    return take_err(err);
  }

  json rows(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, q.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }
};

TEST_F(RandomListValues, EveryKindOnEveryRoad) {
  const size_t seeds = env_count("DALQ_RANDOM_LIST_SEEDS", 4);
  const size_t trials = env_count("DALQ_RANDOM_LIST_TRIALS", kSanitizedBuild ? 4 : 12);
  const std::vector<Kind> all = kinds();
  int written = 0;
  for (size_t seed = 1; seed <= seeds; ++seed) {
    std::mt19937_64 rng(static_cast<uint64_t>(seed) * 7919u);
    for (size_t trial = 0; trial < trials; ++trial) {
      const Kind& k = all[static_cast<size_t>(pick(rng, 0, static_cast<int>(all.size()) - 1))];
      const int n = pick(rng, 1, 5);
      std::vector<Element> elems;
      for (int e = 0; e < n; ++e) elems.push_back(k.draw(rng));
      std::string list = "[";
      json answers = json::array();
      for (int e = 0; e < n; ++e) {
        list += (e ? ", " : "") + elems[static_cast<size_t>(e)].text;
        answers.push_back(elems[static_cast<size_t>(e)].answer);
      }
      list += "]";
      // The entities every statement may name.
      std::string bind;
      if (k.entity) {
        bind = "MATCH ";
        for (int i = 0; i < kNodes; ++i) {
          const std::string s = std::to_string(i), t = std::to_string((i + 1) % kNodes);
          bind += (i ? ", " : "") + std::string("p") + s + " = (n" + s + ":N {i: " + s + "})-[r" + s + ":R]->(:N {i: " +
                  t + "})";
        }
        bind += " ";
      }
      json per_row = json::array();
      for (const auto& a : answers) per_row.push_back(json::array({a}));
      const json one_row = json::array({json::array({answers})});
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + k.name + " list " + list);
      const std::pair<std::string, json> reads[] = {
          {bind + "UNWIND " + list + " AS x RETURN " + fill_holes(k.access, "x"), per_row},
          {bind + "WITH " + list + " AS l UNWIND l AS x RETURN " + fill_holes(k.access, "x"), per_row},
          {bind + "RETURN [x IN " + list + " | " + fill_holes(k.access, "x") + "]", one_row},
          {bind + "WITH " + list + " AS l RETURN [i IN range(0, size(l) - 1) | " + fill_holes(k.access, "l[i]") + "]", one_row},
          {bind + "WITH [x IN " + list + " | {k: x}] AS l UNWIND l AS m RETURN " + fill_holes(k.access, "m.k"), per_row},
          {bind + "UNWIND " + list + " AS x WITH collect(x) AS c UNWIND c AS y RETURN " + fill_holes(k.access, "y"), per_row},
          {bind + "WITH " + list + " AS l UNWIND range(0, size(l) - 1) AS i RETURN " + fill_holes(k.access, "l[i]"), per_row},
      };
      for (const auto& [q, want] : reads) EXPECT_EQ(rows(q), want) << q;
      // CREATE of values taken from the list, read back in list order.
      const std::string tag = std::to_string(++written);
      const std::string create = bind + "WITH " + list + " AS l UNWIND range(0, size(l) - 1) AS i CREATE (:O {t: " +
                                 tag + ", i: i, v: " + fill_holes(k.access, "l[i]") + "})";
      EXPECT_EQ(run(create), "") << create;
      const std::string back = "MATCH (o:O {t: " + tag + "}) RETURN o.v ORDER BY o.i";
      EXPECT_EQ(rows(back), per_row) << create;
    }
  }
}

}  // namespace
}  // namespace random_list_values_test
}  // namespace capi_test
