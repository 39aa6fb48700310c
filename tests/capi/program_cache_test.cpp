// Compiled read programs kept across calls: every statement below runs over a
// list of parameter values, twice round, with the cache on (DALQ_PROGRAM_CACHE
// unset) and forced off ("0"); the answers (rows in any order, or the error
// text) must be the same. Values change kind between calls, repeat, hold
// quotes, look like the made-up values the cache compiles with, and sit in
// positions where the cache must key by the value itself. Then the database
// changing under a kept program: a label, type or key created after a
// program that could not match, an index dropped or created, a write in a
// host transaction, the same made by another connection to the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace program_cache_test {
namespace {

using capi_test::u8;

using nlohmann::json;

// The switch for one scope.
class CacheSwitch : public capi_test::ScopedEnv {
 public:
  explicit CacheSwitch(const char* value) : ScopedEnv("DALQ_PROGRAM_CACHE", value) {}
};

class ProgramCache : public capi_test::MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    if (HasFatalFailure()) return;
    write("CREATE (ann:Person {name: 'Ann', age: 30}), (bob:Person {name: 'Bob', age: 2.0}),"
        " (:Person {name: 'O\\'Neil', age: 'x'}), (:Person {name: 'Zoë', age: true}), (:Person {name: 'Nil'}),"
        " (:Person:Admin {name: '!dalq placeholder 0 a!', age: -1}), (:Person {name: 30, age: 7340029371}),"
        " (ann)-[:KNOWS {since: 2001}]->(bob), (bob)-[:KNOWS {since: 2002}]->(ann),"
        " (ann)-[:KNOWS {since: 'long'}]->(:Person {name: 'Eve', age: 9007199254740993})");
  }

  void set(const json& values) {
    for (const auto& [k, v] : values.items()) set_json(k, v.dump());
  }

  // Rows sorted (as JSON text), or the error.
  std::string run(const std::string& cypher) { return run_on(db_, cypher); }

  std::string run_on(DalqDatabase* db, const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db, cypher.c_str(), &opts_, &t, &err) != DALQ_OK) {
      std::string e = err ? err : "";
      dalq_string_free(err);
      return "error: " + e;
    }
    return rows_of(t);
  }

  // The same through a stream, the table read before the stream ends.
  std::string stream_on(DalqDatabase* db, const std::string& cypher) {
    DalqExecStream* s = nullptr;
    char* err = nullptr;
    std::string out = "error: ";
    DalqResultTable* t = nullptr;
    int has = 0;
    if (dalq_exec_start_with_options(db, cypher.c_str(), &opts_, &s, &err) == DALQ_OK &&
        dalq_stream_next_table(s, &t, &has, &err) == DALQ_OK && has) {
      out = rows_of(t);
      if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK || has) out = "error: more than one table";
    } else {
      out += err ? err : "no table";
    }
    dalq_string_free(err);
    dalq_exec_close(s);
    return out;
  }

  static std::string rows_of(DalqResultTable* t) {
    if (t == nullptr) return "";
    uint8_t* p = nullptr;
    size_t n = 0;
    std::string s = "<no rows>";
    if (dalq_table_json_rows_malloc(t, 1, &p, &n, nullptr) == DALQ_OK) {
      json rows = json::parse(std::string(reinterpret_cast<const char*>(p), n));
      std::vector<std::string> sorted;
      for (const auto& r : rows) sorted.push_back(r.dump());
      std::sort(sorted.begin(), sorted.end());
      s = json(sorted).dump();
      dalq_free(p, n);
    }
    dalq_table_close(t);
    return s;
  }
};

struct Case {
  const char* cypher;
  std::vector<json> values;
};

TEST_F(ProgramCache, AnswersEqualWithTheCacheOnAndOff) {
  const json names = json::array({"Ann", "Bob", "O'Neil", "Zoë", "Nobody", "", 30, 2, 2.0, nullptr, true,
                                  json::array({"Ann"}), "!dalq placeholder 0 a!", "~dalq placeholder 0 bbbbbbbb~",
                                  "Ann", 7340029371LL});
  std::vector<json> by_name;
  for (const auto& n : names) by_name.push_back({{"name", n}});
  const std::vector<Case> cases = {
      {"MATCH (n:Person {name: $name}) RETURN n.age", by_name},
      {"MATCH (n {name: $name}) RETURN n.name, labels(n)", by_name},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b) RETURN b.name", by_name},
      {"MATCH (a:Person {name: $name})-[:KNOWS]-(b) RETURN b.name, a.age", by_name},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c)", by_name},
      {"MATCH (n:Person) WHERE n.name = $name RETURN n.age", by_name},
      {"MATCH (n:Person {name: $name}) WHERE $name = 'Ann' RETURN n.age", by_name},
      {"MATCH (n:Person {name: $name}) RETURN n.name, $name AS again", by_name},
      {"MATCH (n:Person {age: $name}) RETURN n.name", by_name},
      {"MATCH (n:Person {age: $a}) RETURN n.name",
       {{{"a", 30}}, {{"a", 2}}, {{"a", 2.0}}, {{"a", -1}}, {{"a", "x"}}, {{"a", true}}, {{"a", 9007199254740993LL}},
        {{"a", 9007199254740992LL}}, {{"a", 7340029371LL}}, {{"a", -84511342770LL}}, {{"a", nullptr}}, {{"a", 30}}}},
      {"MATCH (a:Person {name: $n})-[r:KNOWS {since: $s}]->(b) RETURN b.name",
       {{{"n", "Ann"}, {"s", 2001}}, {{"n", "Bob"}, {"s", 2002}}, {{"n", "Ann"}, {"s", "long"}},
        {{"n", "Ann"}, {"s", 2002}}, {{"n", 2001}, {"s", "Ann"}}, {{"n", "Ann"}}}},
      {"MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT $k",
       {{{"k", 0}}, {{"k", 1}}, {{"k", 3}}, {{"k", -1}}, {{"k", "two"}}, {{"k", 1}}}},
      {"MATCH (n:Person) WHERE n.name IN $names RETURN n.name",
       {{{"names", json::array({"Ann", "Bob"})}}, {{"names", json::array()}}, {{"names", "Ann"}},
        {{"names", json::array({30, "Zoë"})}}}},
      {"MATCH (n:Person {name: $name}) RETURN n.name, $x AS x",
       {{{"name", "Ann"}, {"x", 1}}, {{"name", "Bob"}, {"x", "s"}}, {{"name", "Ann"}, {"x", json::array({1})}},
        {{"name", "Ann"}, {"x", json::object({{"k", 1}})}}, {{"name", "Ann"}}}},
      {"MATCH (n:Person {name: $name}) RETURN n.name UNION MATCH (n:Admin {name: $name}) RETURN n.name", by_name},
      // Walks, their anchor, far end and relationship filters from parameters.
      {"MATCH (a:Person {name: $name})-[:KNOWS*1..2]->(b) RETURN b.name", by_name},
      {"MATCH p = (a:Person {name: $name})-[:KNOWS*1..3]-(b) RETURN p, length(p) AS l", by_name},
      {"MATCH (a:Person {name: $name})-[:KNOWS*0..2]-(b) RETURN count(*) AS c", by_name},
      {"MATCH p = (a {name: 'Ann'})-[*1..2]-(b:Person {name: $name}) RETURN nodes(p) AS ns", by_name},
      {"MATCH (a:Person {name: $n})-[:KNOWS*1..2 {since: $s}]->(b) RETURN b.name, b.age",
       {{{"n", "Ann"}, {"s", 2001}}, {{"n", "Bob"}, {"s", 2002}}, {{"n", "Ann"}, {"s", "long"}},
        {{"n", "Ann"}, {"s", 2002}}, {{"n", 2001}, {"s", "Ann"}}, {{"n", "Ann"}}, {{"n", "Bob"}, {"s", 2.0}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> off;
    {
      CacheSwitch sw("0");
      for (const json& v : c.values) {
        dalq_query_params_free(params_);
        params_ = dalq_query_params_new();
        opts_.params = params_;
        set(v);
        off.push_back(run(c.cypher));
      }
    }
    CacheSwitch sw(nullptr);
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < c.values.size(); ++i) {
        dalq_query_params_free(params_);
        params_ = dalq_query_params_new();
        opts_.params = params_;
        set(c.values[i]);
        EXPECT_EQ(run(c.cypher), off[i]) << c.cypher << " with " << c.values[i].dump() << " (round " << round << ")";
      }
  }
}

TEST_F(ProgramCache, KeptProgramsSeeTheDatabaseChange) {
  CacheSwitch sw(nullptr);
  // A label, a relationship type and a key that do not exist yet: the first
  // programs cannot match.
  set({{"name", "g"}});
  const char* ghost = "MATCH (n:Ghost {name: $name}) RETURN n.name";
  const char* haunts = "MATCH (a:Person {name: 'Ann'})-[:HAUNTS]->(b) RETURN b.name";
  const char* nick = "MATCH (n:Person {nick: $name}) RETURN n.name";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(ghost), "[]");
    EXPECT_EQ(run(haunts), "[]");
    EXPECT_EQ(run(nick), "[]");
  }
  write("CREATE (:Ghost {name: 'g'})");
  EXPECT_EQ(run(ghost), R"(["[\"g\"]"])");
  write("MATCH (a:Person {name: 'Ann'}), (b:Person {name: 'Bob'}) CREATE (a)-[:HAUNTS]->(b)");
  EXPECT_EQ(run(haunts), R"(["[\"Bob\"]"])");
  write("MATCH (n:Person {name: 'Bob'}) SET n.nick = 'g'");
  EXPECT_EQ(run(nick), R"(["[\"Bob\"]"])");

  // An index created after a program was kept, then dropped after a program
  // that reads it was kept: the next runs compile again.
  const char* by_name = "MATCH (n:Person {name: $name}) RETURN n.age";
  set({{"name", "Ann"}});
  EXPECT_EQ(run(by_name), "[\"[30]\"]");
  write("CREATE INDEX person_name FOR (n:Person) ON (n.name)");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(by_name), "[\"[30]\"]");
  write("DROP INDEX person_name");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(by_name), "[\"[30]\"]");

  // Writes inside a host transaction, and its rollback.
  set({{"name", "Tx"}});
  const char* tx_read = "MATCH (n:TxOnly {name: $name}) RETURN n.name";
  EXPECT_EQ(run(tx_read), "[]");
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:TxOnly {name: 'Tx'})", nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  EXPECT_EQ(run(tx_read), "[]");
  write("CREATE (:TxOnly {name: 'Tx'})");
  EXPECT_EQ(run(tx_read), R"(["[\"Tx\"]"])");
}

// Streams of one kept program open at once, each with the values it started
// with (the host changes its parameter map in between): inside a host
// transaction three tables read in another order than they were made, then
// the program again outside it, and a second database-level stream while
// the first one's table is still open.
TEST_F(ProgramCache, KeptStreamsOpenAtOnceKeepTheirOwnValues) {
  const char* by_name = "MATCH (n:Person {name: $name}) RETURN n.age";
  const char* names[] = {"Ann", "Bob", "Zoë"};
  const char* ages[] = {"[\"[30]\"]", "[\"[2.0]\"]", "[\"[true]\"]"};
  for (const char* cache : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(cache ? "cache off" : "cache on");
    CacheSwitch sw(cache);
    for (int k = 0; k < 3; ++k) {
      set({{"name", names[k]}});
      for (int i = 0; i < 3; ++i) EXPECT_EQ(run(by_name), ages[k]) << names[k];
    }
    DalqTransaction* tx = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    DalqTxExecStream* streams[3] = {};
    DalqResultTable* tables[3] = {};
    for (int i = 0; i < 3; ++i) {
      set({{"name", names[i]}});
      int has = 0;
      ASSERT_EQ(dalq_tx_exec_start_with_options(tx, by_name, &opts_, &streams[i], nullptr), DALQ_OK);
      ASSERT_EQ(dalq_stream_tx_next_table(streams[i], &tables[i], &has, nullptr), DALQ_OK);
      ASSERT_EQ(has, 1);
    }
    set({{"name", "Nobody"}});
    for (int i : {1, 2, 0}) EXPECT_EQ(rows_of(tables[i]), ages[i]) << names[i];
    for (DalqTxExecStream* s : streams) dalq_exec_tx_close(s);
    ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
    for (int i : {2, 0, 1}) {
      set({{"name", names[i]}});
      EXPECT_EQ(run(by_name), ages[i]) << names[i];
      EXPECT_EQ(stream_on(db_, by_name), ages[i]) << names[i];
    }

    set({{"name", "Ann"}});
    DalqExecStream* first = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_exec_start_with_options(db_, by_name, &opts_, &first, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_stream_next_table(first, &t, &has, nullptr), DALQ_OK);
    set({{"name", "Bob"}});
    const std::string second = stream_on(db_, by_name);
    // A compiled read holds its transaction until its last table, and a
    // kept read's SELECT is open: a second stream reads either way.
    EXPECT_EQ(second, ages[1]);
    EXPECT_EQ(rows_of(t), ages[0]);
    ASSERT_EQ(dalq_stream_next_table(first, &t, &has, nullptr), DALQ_OK);
    EXPECT_EQ(has, 0);
    dalq_exec_close(first);
    write("CREATE (:Person {name: 'After'})");
    write("MATCH (n:Person {name: 'After'}) DELETE n");

    // The row limit of each call applies to the kept program's table.
    const char* knows = "MATCH (a:Person {name: $name})-[:KNOWS]->(b) RETURN b.name";
    set({{"name", "Ann"}});
    for (const uint64_t limit : {uint64_t{1}, uint64_t{0}, uint64_t{5}, uint64_t{1}}) {
      opts_.has_row_limit = 1;
      opts_.row_limit = limit;
      for (int i = 0; i < 3; ++i) {
        const std::string rows = run(knows);
        EXPECT_EQ(json::parse(rows).size(), std::min<uint64_t>(limit, 2)) << rows << " with limit " << limit;
      }
    }
    opts_.has_row_limit = 0;

    // A table read twice gives its rows twice, from the first.
    const auto json_text = [](DalqResultTable* table) {
      uint8_t* p = nullptr;
      size_t n = 0;
      if (dalq_table_json_rows_malloc(table, 1, &p, &n, nullptr) != DALQ_OK) return std::string("error");
      std::string text(reinterpret_cast<const char*>(p), n);
      dalq_free(p, n);
      return text;
    };
    for (int i = 0; i < 3; ++i) {
      DalqResultTable* table = nullptr;
      ASSERT_EQ(dalq_exec_one_with_options(db_, knows, &opts_, &table, nullptr), DALQ_OK);
      const std::string first_read = json_text(table);
      EXPECT_EQ(json::parse(first_read).size(), 2u) << first_read;
      EXPECT_EQ(json_text(table), first_read);
      dalq_table_close(table);
    }
  }
}

// A text parameter set again with dalq_query_params_set_text while tables
// of earlier calls are open: each table keeps the text it started with, also
// when its statement went back to the kept program and was lent again. A
// text refused as invalid UTF-8 leaves the value before it; a text set over
// another kind, or a name set the first time, is taken as well.
TEST_F(ProgramCache, TextSetAgainLeavesOpenTablesTheirValues) {
  const char* by_name = "MATCH (n:Person {name: $name}) RETURN n.age";
  const auto set_text = [&](const std::string& v) {
    return dalq_query_params_set_text(params_, u8("name"), 4, u8(v.data()), v.size(), nullptr);
  };
  // A stream's table, the stream run to its end and closed.
  const auto start = [&](DalqResultTable** t) {
    DalqExecStream* s = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_exec_start_with_options(db_, by_name, &opts_, &s, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_stream_next_table(s, t, &has, nullptr), DALQ_OK);
    ASSERT_EQ(has, 1);
    DalqResultTable* none = nullptr;
    EXPECT_EQ(dalq_stream_next_table(s, &none, &has, nullptr), DALQ_OK);
    EXPECT_EQ(has, 0);
    dalq_exec_close(s);
  };
  for (const char* cache : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(cache ? "cache off" : "cache on");
    CacheSwitch sw(cache);
    ASSERT_EQ(dalq_query_params_set_i64(params_, u8("name"), 4, 30, nullptr), DALQ_OK);
    EXPECT_EQ(run(by_name), "[\"[7340029371]\"]");
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(set_text("Ann"), DALQ_OK);
      EXPECT_EQ(run(by_name), "[\"[30]\"]");
      DalqResultTable* ann = nullptr;
      start(&ann);
      ASSERT_EQ(set_text("Bob"), DALQ_OK);
      // The first table is still unread: the second takes a statement of its own.
      DalqResultTable* bob = nullptr;
      start(&bob);
      ASSERT_EQ(set_text("O'Neil"), DALQ_OK);
      EXPECT_EQ(rows_of(bob), "[\"[2.0]\"]");
      ASSERT_EQ(set_text("Zo\xc3\xab"), DALQ_OK);
      EXPECT_EQ(stream_on(db_, by_name), "[\"[true]\"]");
      EXPECT_EQ(rows_of(ann), "[\"[30]\"]");
      EXPECT_EQ(run(by_name), "[\"[true]\"]");
      EXPECT_EQ(set_text("bad \xff"), DALQ_EUTF);
      EXPECT_EQ(run(by_name), "[\"[true]\"]");
      // A longer text than any before it, then a shorter one and the empty one.
      ASSERT_EQ(set_text(std::string(300, 'q')), DALQ_OK);
      EXPECT_EQ(run(by_name), "[]");
      ASSERT_EQ(set_text("Bob"), DALQ_OK);
      EXPECT_EQ(stream_on(db_, by_name), "[\"[2.0]\"]");
      ASSERT_EQ(set_text(""), DALQ_OK);
      EXPECT_EQ(run(by_name), "[]");
    }
    // A kept walk runs when its table is asked for, with the values its
    // stream started with.
    const char* walk = "MATCH (a:Person {name: $name})-[:KNOWS*1..2]->(b) RETURN b.name";
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(set_text("Ann"), DALQ_OK);
      EXPECT_EQ(run(walk), R"(["[\"Ann\"]","[\"Bob\"]","[\"Eve\"]"])");
      DalqExecStream* s = nullptr;
      DalqResultTable* t = nullptr;
      int has = 0;
      ASSERT_EQ(dalq_exec_start_with_options(db_, walk, &opts_, &s, nullptr), DALQ_OK);
      ASSERT_EQ(set_text("Eve"), DALQ_OK);
      ASSERT_EQ(dalq_stream_next_table(s, &t, &has, nullptr), DALQ_OK);
      ASSERT_EQ(has, 1);
      EXPECT_EQ(rows_of(t), R"(["[\"Ann\"]","[\"Bob\"]","[\"Eve\"]"])");
      dalq_exec_close(s);
      EXPECT_EQ(run(walk), "[]");
    }
    EXPECT_EQ(dalq_query_params_set_text(params_, u8("name"), 4, nullptr, 3, nullptr), DALQ_EUTF);
    EXPECT_EQ(dalq_query_params_set_text(params_, u8("$name"), 5, u8("Ann"), 3, nullptr), DALQ_EARG);
    EXPECT_EQ(run(by_name), "[\"[9007199254740993]\"]");
    ASSERT_EQ(dalq_query_params_set_null(params_, u8("name"), 4, nullptr), DALQ_OK);
    ASSERT_EQ(set_text("Ann"), DALQ_OK);
    EXPECT_EQ(run(by_name), "[\"[30]\"]");
  }
}

// A kept read's table outlives its stream: the stream closed right after
// its table was handed out, or before the table was asked for, and the
// text run again at once; each table gives its own rows and column names.
TEST_F(ProgramCache, KeptTablesOutliveTheirStreams) {
  const char* by_name = "MATCH (n:Person {name: $name}) RETURN n.age, n.name AS who";
  const auto column = [](DalqResultTable* t, size_t i) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (dalq_table_column_name(t, i, &p, &n) != DALQ_OK) return std::string("error");
    return std::string(reinterpret_cast<const char*>(p), n);
  };
  for (const char* cache : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(cache ? "cache off" : "cache on");
    CacheSwitch sw(cache);
    for (int round = 0; round < 3; ++round) {
      set({{"name", "Ann"}});
      EXPECT_EQ(run(by_name), R"(["[30,\"Ann\"]"])");
      DalqExecStream* s = nullptr;
      DalqResultTable* ann = nullptr;
      int has = 0;
      ASSERT_EQ(dalq_exec_start_with_options(db_, by_name, &opts_, &s, nullptr), DALQ_OK);
      ASSERT_EQ(dalq_stream_next_table(s, &ann, &has, nullptr), DALQ_OK);
      ASSERT_EQ(has, 1);
      dalq_exec_close(s);
      // Closed before its table was asked for.
      set({{"name", "Bob"}});
      ASSERT_EQ(dalq_exec_start_with_options(db_, by_name, &opts_, &s, nullptr), DALQ_OK);
      dalq_exec_close(s);
      EXPECT_EQ(stream_on(db_, by_name), R"(["[2.0,\"Bob\"]"])");
      EXPECT_EQ(run(by_name), R"(["[2.0,\"Bob\"]"])");
      ASSERT_EQ(dalq_table_column_count(ann), 2u);
      EXPECT_EQ(column(ann, 0), "n.age");
      EXPECT_EQ(column(ann, 1), "who");
      EXPECT_EQ(rows_of(ann), R"(["[30,\"Ann\"]"])");
      set({{"name", "Nobody"}});
      EXPECT_EQ(stream_on(db_, by_name), "[]");
    }
  }
}

// Another connection to the same file creates what kept programs could not
// match, or a write this one must see; reads go through exec_one and through
// streams, both before and after (a commit of the other connection between
// two calls must be seen by the second).
TEST_F(ProgramCache, KeptProgramsSeeOtherConnectionsCommits) {
  CacheSwitch sw(nullptr);
  capi_test::ScratchPath path("program_cache_two");
  DalqDatabase* a = nullptr;
  DalqDatabase* b = nullptr;
  ASSERT_EQ(dalq_open(path.c_str(), &a, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_open(path.c_str(), &b, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_run(b, "CREATE (:Person {name: 'Ann'})", nullptr), DALQ_OK);
  set({{"name", "g"}});
  struct Step {
    const char* read;
    const char* other_write;
    const char* after;
    const char* before = "[]";
    const char* setup = nullptr;  // written by the other connection first
  };
  const Step steps[] = {
      {"MATCH (n:Ghost {name: $name}) RETURN n.name", "CREATE (:Ghost {name: 'g'})", R"(["[\"g\"]"])"},
      {"MATCH (a:Person {name: 'Ann'})-[:HAUNTS]->(b) RETURN b.name",
       "MATCH (a:Person {name: 'Ann'}) CREATE (a)-[:HAUNTS]->(:Ghost {name: 'h'})", R"(["[\"h\"]"])"},
      {"MATCH (n:Person {nick: $name}) RETURN n.name", "MATCH (n:Person {name: 'Ann'}) SET n.nick = 'g'",
       R"(["[\"Ann\"]"])"},
      {"MATCH (n:Person {name: 'Bo'}) RETURN n.name", "CREATE (:Person {name: 'Bo'})", R"(["[\"Bo\"]"])"},
      // A walk whose start label gains a label set it had not been seen in.
      {"MATCH (a:Person {name: $name})-[:KNOWS*1..2]->(b) RETURN b.name",
       "CREATE (:Person:Ghost {name: 'g'})-[:KNOWS]->(:Ghost {name: 'h'})", R"(["[\"h\"]"])"},
      // A walk whose start loses its relationship.
      {"MATCH (a:Person {name: $name})-[:KNOWS*1..2]->(b) RETURN b.name", "MATCH (:Ghost {name: 'g'})-[r]->() DELETE r",
       "[]", R"(["[\"h\"]"])", "CREATE (:Person:Ghost {name: 'g'})-[:KNOWS]->(:Ghost {name: 'h'})"},
  };
  for (const Step& st : steps)
    for (bool streamed : {false, true}) {
      if (st.setup) {
        ASSERT_EQ(dalq_run(b, st.setup, nullptr), DALQ_OK) << st.setup;
      }
      const auto read = [&] { return streamed ? stream_on(a, st.read) : run_on(a, st.read); };
      for (int i = 0; i < 3; ++i) EXPECT_EQ(read(), st.before) << st.read;
      ASSERT_EQ(dalq_run(b, st.other_write, nullptr), DALQ_OK) << st.other_write;
      EXPECT_EQ(read(), st.after) << st.read << (streamed ? " (stream)" : "");
      EXPECT_EQ(read(), st.after) << st.read << (streamed ? " (stream)" : "");
      // Back to nothing for the other read form.
      ASSERT_EQ(dalq_run(b, "MATCH (n:Ghost) DETACH DELETE n", nullptr), DALQ_OK);
      ASSERT_EQ(dalq_run(b, "MATCH (n:Person) REMOVE n.nick", nullptr), DALQ_OK);
      ASSERT_EQ(dalq_run(b, "MATCH (n:Person {name: 'Bo'}) DELETE n", nullptr), DALQ_OK);
    }

  // A kept walk compiled in a host transaction after another connection's
  // commit that its earlier calls had not seen (a start label in a new
  // label set) sees that commit on its later calls outside the transaction.
  const char* walk = "MATCH (a:Person {name: $name})-[:KNOWS*1..2]->(b) RETURN b.name";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_on(a, walk), "[]");
  ASSERT_EQ(dalq_run(b, "CREATE (:Person:Spook {name: 'g'})-[:KNOWS]->(:Spook {name: 's'})", nullptr), DALQ_OK);
  {
    DalqTransaction* tx = nullptr;
    DalqTxExecStream* s = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_tx_begin(a, &tx, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_tx_exec_start_with_options(tx, walk, &opts_, &s, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_stream_tx_next_table(s, &t, &has, nullptr), DALQ_OK);
    ASSERT_TRUE(has);
    EXPECT_EQ(rows_of(t), R"(["[\"s\"]"])");
    dalq_exec_tx_close(s);
    ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_on(a, walk), R"(["[\"s\"]"])");
  ASSERT_EQ(dalq_run(b, "MATCH (n:Spook) DETACH DELETE n", nullptr), DALQ_OK);

  // A kept read left in the middle (its table closed, its stream closed
  // before the end) leaves no transaction open behind it.
  const char* ann = "MATCH (n:Person {name: 'Ann'}) RETURN n.name";
  for (int i = 0; i < 3; ++i) {
    DalqExecStream* s = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_exec_start_with_options(a, ann, &opts_, &s, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_stream_next_table(s, &t, &has, nullptr), DALQ_OK);
    ASSERT_TRUE(has);
    dalq_table_close(t);
    dalq_exec_close(s);
  }
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(a, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Person {name: 'Cy'})", nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  EXPECT_EQ(run_on(b, "MATCH (n:Person {name: 'Cy'}) RETURN n.name"), R"(["[\"Cy\"]"])");
  dalq_close(b);
  dalq_close(a);
}

}  // namespace
}  // namespace program_cache_test
