// The read fast paths (single node, single relationship, relationship
// between literal endpoints, relationships between the nodes that bound or
// literal rows name, OPTIONAL MATCH alone, short chains enumerated path by path) against the general read
// (the one-SELECT read or the staged pipeline): over seeded random small graphs (labels alone and together, two
// relationship types, self-loops, missing and mixed-kind properties), every
// shape the fast paths take and every shape they decline runs twice through
// the C interface, with DALQ_READ_FAST_PATH unset and "0"; the columns and
// the rows (in any order) must be the same. The SQL that EXPLAIN shows tells
// which road ran: a taken shape reads matched_node or matched_edge (or the
// fixed empty form), a declined one runs exactly the general program.
//
// DALQ_READ_FAST_PATH_SEEDS (default 4) runs more graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace read_fast_path_test {
namespace {

using nlohmann::json;

// The switch for one scope.
class ReadFastPathSwitch : public capi_test::ScopedEnv {
 public:
  explicit ReadFastPathSwitch(const char* value) : ScopedEnv("DALQ_READ_FAST_PATH", value) {}
};

// Whether the SQL of a program is a fast path's (defined below).
bool reads_fast(const std::string& sql);

struct Answer {
  std::vector<std::string> columns;
  json rows = json::array();  // sorted
  json ordered = json::array();  // as answered
  std::string error;
  std::string sql;  // every statement of the explained program
};

class ReadFastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void TearDown() override {
    if (db_) dalq_close(db_);
  }

  // Runs a text to its end, whatever tables it yields.
  void run(const std::string& cypher) {
    DalqExecStream* s = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_exec_start(db_, cypher.c_str(), &s, &err), DALQ_OK) << cypher << ": " << take_err(err);
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << cypher << ": " << take_err(err);
      if (!has) break;
      dalq_table_close(t);
    }
    dalq_exec_close(s);
  }

  // The answers of a text with the fast path on and with it forced off.
  std::pair<Answer, Answer> both_roads(const std::string& cypher, const json& params = json()) {
    Answer fast, general;
    {
      ReadFastPathSwitch on(nullptr);
      fast = answer(cypher, params);
    }
    {
      ReadFastPathSwitch off("0");
      general = answer(cypher, params);
    }
    return {std::move(fast), std::move(general)};
  }

  // A shape the fast paths take, both ways: both answer, the fast road is
  // taken, the rows agree (their order too, when `ordered`), and there are
  // rows to compare. The fast road's answer, for further checks.
  Answer expect_roads_agree(const std::string& cypher, bool ordered) {
    auto [fast, general] = both_roads(cypher);
    EXPECT_EQ(fast.error, "") << cypher;
    EXPECT_EQ(general.error, "") << cypher;
    EXPECT_TRUE(reads_fast(fast.sql)) << cypher << "\n" << fast.sql;
    EXPECT_EQ(fast.columns, general.columns) << cypher;
    EXPECT_EQ(fast.rows, general.rows) << cypher;
    if (ordered) {
      EXPECT_EQ(fast.ordered, general.ordered) << cypher;
    }
    EXPECT_FALSE(general.rows.empty()) << cypher;
    return std::move(fast);
  }

  // A walk read only through its far ends, which the general road
  // searches: the same rows as the walks listed (DALQ_REACH_SEARCH=0).
  Answer expect_search_matches_walks(const std::string& cypher) {
    Answer searched = answer(cypher, json());
    Answer listed;
    {
      ScopedEnv off("DALQ_REACH_SEARCH", "0");
      listed = answer(cypher, json());
    }
    EXPECT_EQ(searched.error, "") << cypher;
    EXPECT_NE(searched.sql.find("dalq_reach("), std::string::npos) << cypher << "\n" << searched.sql;
    EXPECT_EQ(listed.sql.find("dalq_reach("), std::string::npos) << cypher << "\n" << listed.sql;
    EXPECT_EQ(searched.rows, listed.rows) << cypher;
    EXPECT_EQ(searched.ordered, listed.ordered) << cypher;
    EXPECT_FALSE(searched.rows.empty()) << cypher;
    return searched;
  }

  // Parameters from a JSON object (none for null).
  static DalqQueryParams* params_of(const json& values) {
    if (values.is_null()) return nullptr;
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& [k, v] : values.items()) {
      const std::string text = v.dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(k.c_str()), k.size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    return p;
  }

  // The SQL of every statement of the explained program, run with parameters.
  std::string explained_sql(const std::string& cypher, DalqQueryParams* params) {
    DalqExecOptions opts{0, 0, params, 0};
    DalqExecStream* s = nullptr;
    char* err = nullptr;
    if (dalq_exec_start_with_options(db_, ("EXPLAIN " + cypher).c_str(), &opts, &s, &err) != DALQ_OK)
      return "explain: " + take_err(err);
    std::string sql;
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK) {
        sql = "explain: " + take_err(err);
        break;
      }
      if (!has) break;
      for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        dalq_table_column_name(t, i, &p, &n);
        if (std::string(reinterpret_cast<const char*>(p), n) != "sql") continue;
        uint8_t* buf = nullptr;
        size_t len = 0;
        if (dalq_table_json_rows_malloc(t, 0, &buf, &len, &err) == DALQ_OK) {
          for (const json& row : json::parse(std::string(reinterpret_cast<const char*>(buf), len)))
            sql += row[i].get<std::string>() + "\n;\n";
          dalq_free(buf, len);
        }
      }
      dalq_table_close(t);
    }
    dalq_exec_close(s);
    return sql;
  }

  Answer answer(const std::string& cypher, const json& params = json()) {
    Answer a;
    DalqResultTable* table = nullptr;
    char* err = nullptr;
    DalqQueryParams* qp = params_of(params);
    DalqExecOptions opts{0, 0, qp, 0};
    const int rc = dalq_exec_one_with_options(db_, cypher.c_str(), &opts, &table, &err);
    if (rc != DALQ_OK) {
      if (qp) dalq_query_params_free(qp);
      a.error = take_err(err);
      return a;
    }
    for (size_t i = 0; i < dalq_table_column_count(table); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      dalq_table_column_name(table, i, &p, &n);
      a.columns.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (dalq_table_json_rows_malloc(table, 1, &buf, &len, &err) != DALQ_OK) {
      a.error = take_err(err);
    } else {
      json rows = json::parse(std::string(reinterpret_cast<const char*>(buf), len));
      dalq_free(buf, len);
      a.ordered = rows;
      std::vector<json> v(rows.begin(), rows.end());
      std::sort(v.begin(), v.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
      a.rows = json(v);
    }
    dalq_table_close(table);
    if (qp != nullptr) {
      a.sql = explained_sql(cypher, qp);
      dalq_query_params_free(qp);
      if (a.sql.rfind("explain: ", 0) == 0) a.error = a.sql;
      return a;
    }
    DalqExplainTrace* trace = nullptr;
    if (dalq_explain(db_, cypher.c_str(), &trace, &err) != DALQ_OK) {
      a.error = "explain: " + take_err(err);
      return a;
    }
    for (size_t p = 0; p < dalq_explain_trace_plan_count(trace); ++p)
      for (size_t s = 0; s < dalq_explain_trace_step_count(trace, p); ++s)
        for (size_t i = 0; i < dalq_explain_trace_statement_count(trace, p, s); ++i) {
          DalqExplainStatementMeta sm{};
          if (dalq_explain_trace_statement_meta(trace, p, s, i, &sm) == DALQ_OK) a.sql += str(sm.sql) + "\n;\n";
        }
    dalq_explain_trace_close(trace);
    return a;
  }

  // SQLite's query plan lines of every statement of the program.
  std::string sqlite_plan(const std::string& cypher) {
    DalqExplainTrace* t = nullptr;
    char* err = nullptr;
    if (dalq_explain(db_, cypher.c_str(), &t, &err) != DALQ_OK) return "explain: " + take_err(err);
    std::string plan;
    for (size_t s = 0; s < dalq_explain_trace_step_count(t, 0); ++s)
      for (size_t i = 0; i < dalq_explain_trace_statement_count(t, 0, s); ++i)
        for (size_t l = 0; l < dalq_explain_trace_sqlite_plan_count(t, 0, s, i); ++l) {
          DalqStrView line{};
          if (dalq_explain_trace_sqlite_plan_detail(t, 0, s, i, l, &line) == DALQ_OK) plan += str(line) + "\n";
        }
    dalq_explain_trace_close(t);
    return plan;
  }

  // A random graph of n nodes and m relationships; every node carries a
  // unique uid so that relationships can be made between chosen nodes.
  void random_graph(uint32_t seed, int n, int m) {
    std::mt19937 rng(seed);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
    const char* labels[] = {"", ":A", ":B", ":A:B", ":A"};
    const char* values[] = {"1", "2", "2.5", "'x'", "'y'", "'x'", "true", "[1, 2]", "'v7'", "null"};
    for (int i = 0; i < n; ++i) {
      std::string props = "uid: " + std::to_string(i);
      if (pick(4) != 0) props += std::string(", k: ") + values[pick(10)];
      if (pick(3) != 0) props += std::string(", s: ") + values[pick(10)];
      run(std::string("CREATE (") + labels[pick(5)] + " {" + props + "})");
    }
    for (int j = 0; j < m; ++j) {
      std::string props;
      if (pick(3) != 0) props = std::string("w: ") + values[pick(10)];
      if (pick(3) == 0) props += std::string(props.empty() ? "" : ", ") + "k: " + values[pick(10)];
      // Drawn one by one: the operands of one + chain are evaluated in an
      // order each compiler picks, and every build must make the same graph.
      const char* type = pick(3) == 0 ? "U" : "T";
      const int to = pick(n);
      const int from = pick(n);
      run("MATCH (a {uid: " + std::to_string(from) + "}), (b {uid: " + std::to_string(to) + "}) CREATE (a)-[:" + type +
          " {" + props + "}]->(b)");
    }
  }

  // The bound table "pairs" (s, d, w, v): mostly uid pairs of the n nodes,
  // with reals, texts, booleans and nulls among them, and repeated rows.
  void bind_pairs(uint32_t seed, int n) {
    std::mt19937 rng(seed);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
    std::vector<std::string> texts = {"x", "y", "v7"};
    std::vector<DalqCell> cells;
    auto uid_cell = [&]() {
      DalqCell c{};
      switch (pick(8)) {
        case 0: c.type = DALQ_CELL_FLOAT; c.float_value = pick(n); break;
        case 1: c.type = DALQ_CELL_NULL; break;
        case 2: c.type = DALQ_CELL_TEXT; c.data = reinterpret_cast<const uint8_t*>(texts[0].data()); c.len = 1; break;
        default: c.type = DALQ_CELL_INT; c.int_value = pick(n);
      }
      return c;
    };
    auto value_cell = [&]() {
      DalqCell c{};
      switch (pick(6)) {
        case 0: c.type = DALQ_CELL_INT; c.int_value = 1 + pick(2); break;
        case 1: c.type = DALQ_CELL_FLOAT; c.float_value = pick(2) ? 2.5 : 2.0; break;
        case 2: c.type = DALQ_CELL_BOOL; c.int_value = 1; break;
        case 3: c.type = DALQ_CELL_NULL; break;
        default: {
          const std::string& t = texts[static_cast<size_t>(pick(3))];
          c.type = DALQ_CELL_TEXT;
          c.data = reinterpret_cast<const uint8_t*>(t.data());
          c.len = t.size();
        }
      }
      return c;
    };
    const size_t rows = static_cast<size_t>(n * n);
    for (size_t r = 0; r < rows; ++r) {
      if (r % 7 == 6) {
        // A row repeated: it answers again.
        for (int c = 0; c < 4; ++c) cells.push_back(cells[cells.size() - 4]);
        continue;
      }
      DalqCell s = uid_cell(), d = uid_cell();
      if (s.type == DALQ_CELL_INT) s.int_value = static_cast<int64_t>(r) / n;
      if (d.type == DALQ_CELL_INT) d.int_value = static_cast<int64_t>(r) % n;
      cells.push_back(s);
      cells.push_back(d);
      cells.push_back(value_cell());
      cells.push_back(value_cell());
    }
    const DalqStrView cols[4] = {{reinterpret_cast<const uint8_t*>("s"), 1},
                                 {reinterpret_cast<const uint8_t*>("d"), 1},
                                 {reinterpret_cast<const uint8_t*>("w"), 1},
                                 {reinterpret_cast<const uint8_t*>("v"), 1}};
    char* err = nullptr;
    ASSERT_EQ(dalq_bind_cells(db_, "pairs", cols, 4, cells.data(), rows, &err), DALQ_OK) << take_err(err);
  }

  ScratchPath path_{"read_fast_path"};
  DalqDatabase* db_ = nullptr;
};

// A list literal of the texts 'x', 'y' and n - 2 others.
std::string long_list(int n) {
  std::string out = "['x', 'y'";
  for (int i = 2; i < n; ++i) out += ", 'v" + std::to_string(i) + "'";
  return out + "]";
}

// Literal rows naming every uid pair of 0..n-1, and a few odd ones.
std::string literal_pairs(int n) {
  std::string out = "[{s: null, d: 1}, {s: 'x', d: 0}, {s: 1.0, d: 0, w: 2.5}";
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      out += ", {s: " + std::to_string(i) + ", d: " + std::to_string(j) + ", w: " + std::to_string(1 + (i + j) % 2) + "}";
  return out + "]";
}

const std::string kPairs = "UNWIND BIND('pairs') AS row MATCH ";

// Shapes the fast paths take. The type U and the key w exist in every graph
// below; Missing, M and nokey never do.
// A shape of the differential test and the parameters it runs with (none
// without).
struct Shape {
  std::string text;
  json params;
  // Rows worked out by hand, the same on every seed's graph (null: none).
  json expected;
  Shape(const char* t) : text(t) {}
  Shape(std::string t) : text(std::move(t)) {}
  Shape(std::string t, json p) : text(std::move(t)), params(std::move(p)) {}
  Shape(std::string t, json p, json rows) : text(std::move(t)), params(std::move(p)), expected(std::move(rows)) {}
  std::string label() const { return params.is_null() ? text : text + " with " + params.dump(); }
};

const std::vector<Shape> kTaken = {
    "MATCH (n) RETURN n.k",
    "MATCH (n:A) RETURN n.k, n.s",
    "MATCH (n:B) RETURN n.k AS x, n.k AS y, n.s",
    "MATCH (n:A) RETURN n.nokey, n.uid",
    "MATCH (n:Missing) RETURN n.k",
    "MATCH (n) RETURN count(*) AS c",
    "MATCH (n:A) RETURN COUNT(*) AS c",
    "MATCH (n:Missing) RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) RETURN r.w",
    "MATCH (a)-[r:T]->(b) RETURN a.k, b.k, r.w, type(r)",
    "MATCH (a)<-[r:T]-(b) RETURN a.k, b.k, r.k",
    "MATCH (a:A)-[r]->(b:B) RETURN a.s AS s1, b.s AS s2, r.w, r.w AS w2",
    "MATCH (a:B)<-[r:U]-(b) RETURN TYPE(r) AS t, a.uid, b.uid",
    "MATCH (a)-[r:Missing]->(b) RETURN r.w",
    "MATCH (a:M)-[r]->(b) RETURN a.k",
    "MATCH (a)-[r]->(b:M) RETURN b.k",
    "MATCH (a)-[r]->(b) RETURN r.nokey, a.nokey",
    "MATCH (a)-[r:T]->(b) RETURN count(*) AS c",
    "MATCH (a:A)<-[r]-(b:A) RETURN count(*) AS c",
    "MATCH (a)-[r:Missing]->(b) RETURN count(*) AS c",
    // whole counts
    "MATCH (n) RETURN count(n) AS c",
    "MATCH (n) RETURN count(*)",
    "MATCH (n:A:B) RETURN count(n)",
    "MATCH ()-[r:T|U]-() RETURN count(r)",
    // literal endpoints
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x', 'y'] AND b.s IN ['x'] RETURN r.w, a.s, b.s, a.k, b.k",
    "MATCH (a:A)-[r:T]->(b) WHERE a.s IN ['x'] OR b.k IN ['y', 'x'] RETURN a.uid, b.uid, type(r), a.s, b.k",
    "MATCH (a)<-[r]-(b:B) WHERE b.s IN ['y', 'x'] AND a.s IN ['x', 'x', 'y'] RETURN a.s AS t, b.s, r.k, TYPE(r) AS ty",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x', 'y'] OR b.s IN ['y', 'x'] RETURN a.uid, b.uid, a.s, b.s",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x', 'y'] AND b.s IN ['y', 'x'] RETURN a.uid, b.uid",
    "MATCH (a)-[r:T]->(b) WHERE a.k IN ['x', 'y'] AND b.s IN ['x', 'y'] RETURN count(*) AS c",
    "MATCH (a)-[r]->(b:A) WHERE a.s IN ['y'] OR b.s IN ['x'] RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['y'] OR b.s IN ['y'] RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WHERE a.s IN [] AND b.s IN ['x'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.nokey IN ['x'] AND b.s IN ['x'] RETURN r.w",
    "MATCH (a:Missing)-[r]->(b) WHERE a.s IN ['x'] OR b.s IN ['x'] RETURN r.w",
    "MATCH (a)-[r:Missing]->(b) WHERE a.s IN ['x'] OR b.s IN ['x'] RETURN count(*) AS c",
    // both lists of 64 values and no type: the relationship drives
    "MATCH (a)-[r]->(b) WHERE a.s IN " + long_list(64) + " AND b.k IN " + long_list(64) + " RETURN r.w, a.s, b.k",
    "MATCH (a)-[r]->(b) WHERE a.s IN " + long_list(64) + " AND b.k IN " + long_list(64) + " RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WHERE a.s IN " + long_list(63) + " AND b.k IN " + long_list(200) + " RETURN r.w",
    // OPTIONAL MATCH alone
    "OPTIONAL MATCH (n:A) RETURN n.k, n.s",
    "OPTIONAL MATCH (n:Missing) RETURN n",
    "OPTIONAL MATCH (n:Missing) RETURN n.k AS k, n",
    "OPTIONAL MATCH (n:A) WHERE n.k = 1 OR n.s = 'x' RETURN DISTINCT n.k",
    "OPTIONAL MATCH (a)-[r:T]->(b:B) RETURN a, r, b.uid, type(r), id(a) AS i",
    "OPTIONAL MATCH (a)-[r:U]->(b) WHERE r.w = 7 RETURN DISTINCT b.uid AS u ORDER BY u DESC",
    "OPTIONAL MATCH (n) RETURN n.uid AS u ORDER BY u SKIP 2 LIMIT 3",
    "OPTIONAL MATCH (n) RETURN n.uid AS u, n.k AS k ORDER BY k DESC, u SKIP 1",
    "OPTIONAL MATCH (n:Missing) RETURN DISTINCT n.k AS k ORDER BY k LIMIT 1",
    "OPTIONAL MATCH (a:A)-[r]->(b)-[s]->(c) RETURN a.uid, c.uid, r.w",
    // variable-length walks from an anchored node
    "MATCH (a {uid: 0})-[*1..3]->(b) RETURN count(*) AS c",
    "MATCH (a {uid: 1})-[*1..3]-(b) RETURN count(*) AS c",
    "MATCH (a:A)-[:T*0..2]-(b) WHERE a.uid IN [0, 1, 2, 3, 4, 5] RETURN b.uid",
    "MATCH (a)<-[:T|U*1..3]-(b:B) WHERE a.uid IN [0, 1, 2, 3] RETURN b.k, b.uid",
    "MATCH (b)-[*1..2]->(a {k: 'x'}) RETURN b.uid",
    "MATCH (b)-[*1..2]-(a) WHERE a.k = 2.0 RETURN b.s",
    "MATCH (b:A)-[*1..2]->(a) WHERE 'y' = a.s RETURN b.s AS s",
    "MATCH p = (a {uid: 3})-[*0..3]-(b) RETURN length(p) AS l",
    "MATCH (a {uid: 1})-[*1..4]-(b) RETURN b.uid AS u, b.k ORDER BY u LIMIT 5",
    "MATCH (a {uid: 0})-[:U|T*1..2]->(b:A) RETURN id(b) AS i, b.uid ORDER BY b.s DESC, b.uid",
    "MATCH (a {uid: 2})-[*0..0]->(b) RETURN b.uid",
    "MATCH (a {uid: 2})-[*0..2 {w: 'x'}]-(b) RETURN b.uid, b.s",
    "MATCH p = (a {uid: 1})-[*1..3]-(b) RETURN length(p) AS l ORDER BY l DESC LIMIT 2",
    "MATCH (a {uid: 1})-[*1..3]-(b) RETURN b.k ORDER BY b.k DESC SKIP 1 LIMIT 4",
    "MATCH (a {uid: 0})-[*1..2]-(b) RETURN b.nokey",
    "MATCH (a {uid: 1})-[*1..2]-(b) RETURN b.uid, b.nokey ORDER BY b.nokey, b.k DESC, b.uid",
    "MATCH p = (a {uid: 2})-[*1..2]-(b) RETURN a.s AS s, b.nokey AS x, b.uid AS u, length(p) AS l ORDER BY b.k DESC, u, l",
    // unanchored: one row per walk, the start's value or the walk's length
    "MATCH (a:A)-[*1..2]->(b) RETURN a.k",
    "MATCH (a)-[:T*0..2]-(b:B) RETURN a.uid AS u ORDER BY u DESC LIMIT 4",
    "MATCH (a)-[*1..2]->(b:A) RETURN id(a) AS i",
    "MATCH (a)-[*1..3 {w: 2}]-(b) RETURN a.s ORDER BY a.s",
    "MATCH p = (a)-[*1..3]->(b) RETURN length(p) AS l",
    "MATCH p = (a:B)-[:U|T*0..2]-(b:A) RETURN length(p) AS l ORDER BY l SKIP 2",
    "MATCH (a:Missing)-[*1..2]->(b) RETURN a.k",
    // ... read start by start in the order of the value, up to SKIP + LIMIT walks
    "MATCH (a:A)-[*1..2]->(b) RETURN a.k AS k ORDER BY k LIMIT 3",
    "MATCH (a)-[*2..2]-(b) RETURN a.s AS s ORDER BY s DESC SKIP 2 LIMIT 4",
    "MATCH (a)-[:T*1..2]->(b) RETURN id(a) AS i ORDER BY i DESC LIMIT 2",
    "MATCH (a)-[*1..2]->(b) RETURN a.nokey AS n ORDER BY n LIMIT 2",
    // counted from the degrees
    "MATCH (a)-[*1..2]-(b) RETURN count(*) AS c",
    "MATCH (a)-[*1..1]-(b) RETURN count(*) AS c",
    "MATCH ()-[*2]-() RETURN count(*) AS c",
    // whole walks
    "MATCH (a {uid: 1})-[*1..6]->(b) RETURN b.uid",
    "MATCH (a {uid: 1})-[r*1..2]->(b) RETURN b.uid",
    "MATCH (a {uid: 1})-[*1..2]-(b {uid: 2}) RETURN b.uid",
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN a.uid, b.uid",
    "MATCH (a {uid: 1})-[*1..2]-(b) RETURN b.uid AS u ORDER BY a.uid, u",
    "MATCH p = (a {uid: 1})-[*1..2]->(b) RETURN p",
    "MATCH (a {uid: 1})-[*1..2]-(b) RETURN a.k",
    "MATCH (a)-[*1..2]-(b) WHERE a.uid = 1 RETURN a.k",
    "MATCH (a)-[*1..2]->(b {s: 'x'}) RETURN b.k",
    "MATCH p = (a {uid: 3})-[*0..3]-(b) RETURN p, length(p) AS l, nodes(p) AS ns, relationships(p) AS rs",
    "MATCH p = (a)<-[r:T|U*1..3]-(b:A) WHERE a.uid IN [0, 1, 2] RETURN p, r, size(r) AS s, b.uid",
    "MATCH (a {uid: 1})-[r*1..3]-(b) RETURN b.uid AS u, size(r) AS s ORDER BY s DESC, u",
    "MATCH (x {uid: 2})-[*1..2]-(y {s: 'x'}) RETURN y.uid, x.uid, id(y) AS i",
    "MATCH (x {uid: 1})-[rs*1..2]-({s: 'x'}) RETURN rs, x.s",
    "MATCH p = (a)-[*1..7 {w: 2}]-(b) WHERE a.uid IN [0, 1, 2, 3] RETURN p",
    "MATCH p = (a:A {uid: 0})-[*0..6]-(b:B) RETURN nodes(p) AS ns, length(p) AS l",
    "MATCH p = ({uid: 4})<-[:T*1..2]-() RETURN relationships(p) AS rs SKIP 1 LIMIT 2",
    "MATCH p = (a {uid: 1})-[*1..3]-(b) RETURN b.uid AS u, length(p) AS l ORDER BY l DESC, u LIMIT 3",
    "MATCH (a {uid: 2})-[r*0..3]-(b) RETURN size(r) AS s, b.k ORDER BY b.k, s SKIP 1 LIMIT 4",
    // through a WITH
    "MATCH (a {uid: 1})-[*1..3]-(b) WITH b.uid AS u, b.k AS k RETURN u, k",
    "MATCH p = (a {uid: 1})-[r*1..2]-(b) WITH p, r, b RETURN p, size(r) AS s, b.uid",
    "MATCH (a)-[*1..2]->(b) WHERE a.uid IN [0, 1, 2] WITH b AS c RETURN c.k, c.uid AS u ORDER BY u",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH a, b AS x RETURN x.s AS s, a.uid ORDER BY s DESC LIMIT 3",
    "MATCH (a)-[*..1]-() RETURN count(*) AS n",
    "MATCH (a)-[*1..2 {w: 2}]-(b) WHERE a.uid IN [0, 1, 2, 3, 4, 5, 6, 7] RETURN b.uid",
    "MATCH (a {s: true})-[*1..2]-(b) RETURN b.uid",
    "MATCH (a:Missing {uid: 1})-[*1..2]->(b) RETURN b.uid",
    "MATCH (a {uid: 1})-[:Missing*1..2]->(b) RETURN b.uid",
    "MATCH (a {uid: 1})-[*1..2]->(b:Missing) RETURN b.uid",
    // UNWIND of constant lists and ranges
    "UNWIND [3, 1, 2] AS x RETURN x",
    "UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC",
    "UNWIND range(1, 3) AS x UNWIND ['a', 'b'] AS y RETURN x, y",
    "UNWIND [1, 2.5, 'a', true, null, 'a'] AS x RETURN x AS v, 7 AS c",
    "UNWIND [1, 2.5, null] AS x RETURN x + 1 AS y, x",
    "UNWIND ['a', 'b'] AS s RETURN s + 'z' + s AS t",
    "UNWIND [] AS x RETURN x",
    "UNWIND range(10, 1, -3) AS x RETURN x",
    "UNWIND range(1, 5000) AS x RETURN x SKIP 4990",
    "UNWIND range(1, 10000000000) AS x UNWIND [1, 2] AS y RETURN x, y LIMIT 5",
    "UNWIND range(-9223372036854775807, -9223372036854770000, 3) AS x RETURN x ORDER BY x DESC LIMIT 3",
    "UNWIND [1, 1, 2] AS x RETURN DISTINCT x",
    "UNWIND [1, 2] AS x UNWIND [10, 20] AS y RETURN x + y AS s ORDER BY s LIMIT 3",
    // relationships between the nodes that bound rows name
    kPairs + "(a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r.w, a.uid, b.uid, a.k",
    kPairs + "(a:A)<-[r:T]-(b) WHERE row.d = b.uid AND row.s = a.uid RETURN type(r), r.k, b.s, a.uid",
    kPairs + "(a)-[r]->(b) WHERE a.uid = row.s AND r.w = row.w AND b.uid = row.d RETURN r.w, r.k, r.w AS w2",
    kPairs + "(a)-[r:T]->(b) WHERE r.w = row.w AND a.uid = row.s AND b.uid = row.d RETURN r.k, r.w",
    kPairs + "(a)-[r]->(b) WHERE a.k = row.v AND b.s = row.w RETURN a.uid, b.uid, a.k, b.s",
    kPairs + "(a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN count(*) AS c",
    kPairs + "(a:Missing)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r.w",
    kPairs + "(a)-[r:Missing]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN count(*) AS c",
    kPairs + "(a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d AND r.Missing = row.w RETURN r.w",
    "UNWIND " + literal_pairs(6) + " AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r.w, "
        "b.uid, a.uid",
    "UNWIND " + literal_pairs(6) + " AS p MATCH (a)<-[r]-(b:A) WHERE b.uid = p.d AND a.uid = p.s AND r.w = p.w "
        "RETURN r.w, type(r) AS t, a.uid",
    // one relationship expanded from its anchored end
    "MATCH (a {uid: 1})-[r]->(b) RETURN b, r",
    "MATCH (a {uid: 1})-[r]-(b) RETURN b.uid, r.w, type(r) AS t, id(r) AS i",
    "MATCH (a)<-[r:T]-(b:A {k: 'x'}) RETURN a.uid, id(r) AS i, b.uid ORDER BY i",
    "MATCH p = (a {s: 'x'})-[r:T|U]->(b:B) RETURN p, length(p) AS l, nodes(p) AS ns, relationships(p) AS rs",
    "MATCH (a:A {k: 1})-[r]-(b:Missing) RETURN b",
    "MATCH (a {k: 'x'})-[r]->(b:A) RETURN DISTINCT b.k",
    "MATCH (a {uid: 1})-[r]-(b) RETURN id(b) AS i, id(a) AS j, b.k, a.s, r.w",
    "MATCH (a:A {k: 'x'})<-[r]-(b:B) RETURN b.uid, id(r) AS i, a.uid",
    "MATCH (a {uid: 2})-[r:T]-(b) RETURN b.uid AS u, id(r) AS i ORDER BY b.s, i",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x', 'y'] AND a.k IN ['y', 'x'] RETURN r.w",
    "MATCH (a {uid: 1})-[r]-(b) RETURN b.uid AS u, r ORDER BY u, r.w SKIP 1 LIMIT 2",
    "MATCH (a)-[r]->(b) WHERE b.uid IN [1, 2, 3] RETURN a, r.k",
    "MATCH (n) WITH n.uid AS u RETURN u",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH b.uid + 1 AS x RETURN x",
    "MATCH (n:A) WITH n.k AS k, n.uid AS u RETURN u, k, 'c' AS c ORDER BY u SKIP 1 LIMIT 3",
    "MATCH (n) WITH DISTINCT n.k AS k RETURN k",
    "MATCH (n) WITH n.s AS s RETURN DISTINCT s",
    "MATCH (n) WITH n.uid AS u ORDER BY u DESC LIMIT 3 RETURN u",
    "MATCH (n) WITH n.uid AS u, n.k AS k ORDER BY u SKIP 2 RETURN k, u AS v",
    "MATCH (n) WITH n, n.uid AS u RETURN n, u",
    "MATCH (a)-[r]->(b) WITH a, r, b.uid AS bu RETURN r, a, bu",
    "MATCH (a)-[r]->(b) WHERE b.uid > 2 WITH a.uid AS s, type(r) AS t, id(b) AS ib RETURN s, t",
    "MATCH (n) WITH n.k AS k, count(*) AS c RETURN k, c",
    "MATCH (n:B) WITH n.s AS s, count(n.k) AS c, max(n.uid) AS mu RETURN s, c + 1 AS c1, mu",
    "MATCH (n) WITH n.uid AS u WHERE u > 3 RETURN u",
    "MATCH (n) WITH n.uid AS u, n.k AS k WHERE k = 'x' OR u IN [1, 2] RETURN u, k",
    "MATCH (n) WITH n.s AS s, n.uid AS u WHERE s STARTS WITH 'x' XOR u % 2 = 0 RETURN u, s",
    "MATCH (n) WITH n.s AS s, n.k AS k WHERE s IS NULL AND k IS NOT NULL RETURN k",
    "MATCH (n) WITH n.uid AS u, n.s AS s WHERE u ^ 2 >= 9 AND u + 1 <> 6 AND s <> 'x' RETURN u + 1 + u AS x",
    "MATCH (a)-[r:T]->(b) WITH type(r) AS t, r.w AS w, id(r) AS i WHERE w <= 2 RETURN t, w",
    "MATCH (n:Missing) WITH n.k AS k RETURN k",
    "MATCH (n) WITH n.uid AS u, n.k AS k WHERE k = 'Missing' RETURN u",
    // nodes and relationships carried through WITH by their ids: tested for
    // null, compared, counted and rendered after it
    "MATCH (n) WITH n, n.k AS k WHERE k = 1 RETURN n",
    "MATCH (n) WITH n.uid AS u RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WITH a, b WHERE a <> b RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WITH a AS x, r, b AS y WHERE x = y RETURN r, x",
    "MATCH (a)-[r]->(b) WITH a, r RETURN a, count(r) AS n, count(DISTINCT r) AS d",
    "MATCH (a)-[r:T]->(b) WITH b.k AS k, a RETURN k, count(DISTINCT a) AS n, count(*)",
    "MATCH (n) WITH n.k AS k, n.s AS s RETURN k, count(s) AS c, count(DISTINCT s) AS d",
    "MATCH (n:Missing) WITH n RETURN count(n)",
    // aggregates over the WITH's rows, grouped per node first
    "MATCH (n) WITH n.k AS k RETURN k, sum(k) AS s",
    "MATCH (n) WITH n.k AS k RETURN DISTINCT k, count(*) AS c",
    "MATCH (a)-[r]->(b) WITH a, count(*) AS d RETURN a.k AS k, count(a) AS n, avg(d) AS x, sum(d) AS s, max(d) AS hi",
    "MATCH (a)-[r]->(b) WITH a, count(*) AS d WHERE d > 1 RETURN a.s AS s, min(a.k) AS lo, max(a.k) AS hi, "
    "count(DISTINCT a.k) AS dk",
    "MATCH (a)-[r]->(b) WITH b, count(a) AS n RETURN n, count(*) AS c ORDER BY n",
    // the same after MATCH and OPTIONAL MATCH
    "MATCH (a) OPTIONAL MATCH (a)-[r:T]->(b) WITH a, b WHERE b IS NULL RETURN count(a) AS c",
    "MATCH (a:A) OPTIONAL MATCH (b:B)-[:T]->(a) WITH a, b WHERE b IS NULL RETURN count(a)",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH a, r, b WHERE r IS NOT NULL RETURN a, r, b",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH a AS x, b AS y WHERE x <> y RETURN x, y",
    "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE a = b RETURN a",
    "MATCH (a) OPTIONAL MATCH (a)-[r:U]-(b) WITH a, b.k AS k WHERE k IS NULL RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH a, r, b RETURN count(DISTINCT b) AS n, count(b) AS m, count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN a, count(b) AS n ORDER BY n DESC, a",
    "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a.k AS k, b RETURN k, count(DISTINCT b) AS n",
    // WITH * is the names in scope written out: WITH a, b.
    "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH * RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH DISTINCT a, b WHERE b IS NULL OR a = b RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-[r:Missing]->(b) WITH a, r WHERE r IS NULL RETURN count(*) AS c",
    // every concrete path of a short chain, one branch of fixed joins each
    "MATCH (a)-[*1..2]-(b) RETURN count(*) AS c LIMIT 1",
    "MATCH (a)-[*1..2]->(b) RETURN b.uid",
    "MATCH (a)-[*1..2]->(b) RETURN count(*) AS c",
    "MATCH (a)-[:T*1..2]-(b) RETURN count(*) AS c",
    "MATCH p = (a)-[*1..2]-(b) RETURN count(*) AS c",
    "MATCH p = (a)-[*1..2]->(b) RETURN p",
    "MATCH p = (a)-[:T]->(b)-[*1..2]->(c) RETURN p",
    "MATCH (a)-[*1..2]->(b)<-[r:T|U]-(c) RETURN a.uid, b.uid, c.uid",
    "MATCH p = (a)-[*1..2]->(b)-[*1..2]->(c) RETURN length(p) AS l, nodes(p) AS ns, relationships(p) AS rs",
    "MATCH (a)-[*1..2]-(b)-[*1..1]-(c) RETURN count(*) AS c",
    "MATCH p = (c)<-[*1..2]-(b)<-[:T]-(a {uid: 1}) RETURN p, a.uid",
    "MATCH (a:A)-[:T]->(b)-[*2..2]->(c:B) RETURN DISTINCT c.uid",
    "MATCH p = (a)-[:U|T*1..2]->(b)-[:T]->(c) RETURN sum(length(p)) AS s, count(*) AS c",
    "MATCH (x)-[*1..2]->(y) RETURN x, y",
    "MATCH p = (a)-[*1..2]->(b)-[:T]->(c) RETURN b.uid AS u, max(length(p)) AS m, min(a.uid) AS f",
    "MATCH (a {uid: 2})-[*1..2]->(b)-[:T]->(c) RETURN c.uid, a.uid + c.uid AS s",
    "MATCH (a)-[*1..2]->(b:Missing)-[:T]->(c) RETURN c.uid",
    // one SELECT for a walk from a labelled or filtered end: the bounded
    // walks (either end anchored), and the count of short undirected walks
    // from the node degrees
    "MATCH (a:A)-[*1..2]-(b) RETURN count(*) AS c",
    "MATCH (a)<-[*2..3]-(b:A) RETURN a, b.uid",
    "MATCH p = (a:B)-[:T*1..3]->(b) RETURN p, length(p) AS l, b.uid",
    "MATCH p = (a)-[*1..2]-(b:A:B) RETURN nodes(p) AS ns, relationships(p) AS rs, a.uid + 1 AS x",
    "MATCH (a:A)-[:T|U*1..3]-(b) RETURN b.uid AS u, count(*) AS n, max(a.uid) AS m, sum(b.uid) AS t",
    "MATCH p = (a)-[*2..4]->(b:B) RETURN a.uid, max(length(p)) AS m",
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN count(*)",
    "MATCH (a)-[*1..2]->(b) WHERE a.uid = 1 AND b.uid IN [0, 1, 2, 3, 4, 5, 6] RETURN b.uid",
    "MATCH p = (a:A)-[*1..2]->(b {uid: 1}) RETURN p",
    "MATCH p = (a {uid: 1})-[*1..2]->(b) RETURN a.uid + 1 AS x",
    "MATCH p = (a {uid: 1})-[*1..2]->(b) RETURN nodes(p)",
    "MATCH p = (a {uid: 1})-[*1..2]-(b) WHERE b.uid IN [0, 2, 3, 4, 5, 6, 7, 8] RETURN p",
    "MATCH (a)-[*1..2]-(b) RETURN count(*)",
    "MATCH ()-[*2..2]-() RETURN count(*)",
    // nodes read as the ends of their relationships, without a row of their own
    "MATCH (a)-[r:T|U]->(b) RETURN r.w",
    "MATCH (a)-[r {w: 1}]->(b) RETURN a.k",
    "MATCH (a)-[]->(b) RETURN a.k",
    "MATCH ()-[r]->(b) RETURN r.w",
    "MATCH (a)-[r]->(b) RETURN r",
    "MATCH (a)-[r]->(b)-[s]->(c) RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE r.w = 1 RETURN a.k",
    "MATCH (a)-[r]->(b) RETURN count(*)",
    "MATCH (a {uid: 1})-[r]->(b) RETURN count(*) AS c",
    "MATCH (a {uid: 1})-[r:Missing]->(b) RETURN b.uid",
    "MATCH (a:A)-[:T]->()-[:T]->(c) RETURN count(DISTINCT c) AS n",
    "MATCH (a {uid: 1})-[:T]->()-[:T|U]->(c) RETURN count(DISTINCT c) AS n, count(c) AS m",
    "MATCH (a:A)<-[r]-(b)-[s]-(c) RETURN id(c) AS i, c.k, r.w, id(b) AS j",
    "MATCH (a)-[]->(b:B)<-[]-(c) RETURN c.uid, count(*) AS n",
    "MATCH (a)-[r]->(b)-[s]->(a) RETURN r.w, s.w, id(b) AS i",
    "MATCH (a)-[r]->(b)-[s]->(b) RETURN b.uid, s.w, a.uid",
    "MATCH (a {uid: 1})-[]->(b)-[]->(c) RETURN c, b.uid",
    "MATCH (a)-[r:T]->(b) RETURN b.k AS k, count(*) AS n, max(b.uid) AS m",
    // counts grouped by one node's values: counted per node first
    "MATCH (a)-[r]->(b) RETURN a.k AS k, count(*) AS c",
    "MATCH (a:A)-[r:T]->(b) RETURN b.s, count(r.w) AS n, count(*) AS c",
    "MATCH (a)-[r]->(b) RETURN a, a.uid AS u, count(*) AS c ORDER BY c DESC, u LIMIT 3",
    "MATCH (a)-[]-(b) RETURN b.k AS k, b.s AS s, count(*) AS c ORDER BY c DESC, k, s",
    "MATCH (a)-[r]->(b)-[s]->(c) RETURN id(b) AS i, b.k AS k, count(c) AS n, count(*) AS m",
    "MATCH (a)<-[:U]-(b) RETURN count(*) AS c, a.nokey AS k",
    "MATCH (a)-[:T|U]->(b:B) RETURN b.k, count(a) AS n ORDER BY n DESC, b.k SKIP 1",
    // grouped on the stored value while the key holds no blob
    "MATCH (n) RETURN count(*) AS c, n.k",
    "MATCH (n:A) RETURN n.s AS s, count(*) AS c, max(n.uid) AS m",
    // a MATCH, then an OPTIONAL MATCH from its nodes: every base row keeps its
    // optional rows (relationships of the two clauses may coincide), or one
    // row of NULL optional items
    "MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid, b.uid, r.w",
    "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b:B) RETURN a.uid, b.uid",
    "MATCH (a {uid: 1}) OPTIONAL MATCH (a)-[r:U]-(b) RETURN a, r, b",
    "MATCH (a:A) OPTIONAL MATCH (a)-[r:T]->(b) WHERE b.k = 'x' OR r.w = 2 RETURN a.uid, b.uid, type(r) AS t",
    "MATCH (a) WHERE a.uid < 4 OPTIONAL MATCH (a)-[r]-(b) WHERE b.uid > a.uid RETURN a.uid, b.uid, id(r) AS i",
    "MATCH (a)-[r:T]->(b) OPTIONAL MATCH (b)-[s]->(c) RETURN a.uid, id(r) AS i, c.uid, type(s), id(s) AS j",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (a)-[s]->(b) RETURN a.uid, b.uid, id(r) AS i, id(s) AS j",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)<-[s:T]-(a) RETURN id(r) AS i, s",
    "MATCH (a)-->(b) OPTIONAL MATCH (b)-[:U]->(c) RETURN b.uid, c.k",
    "MATCH (a) OPTIONAL MATCH (a:B)-[r]->(b) RETURN a.uid, r.w, b.s",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (b {k: 'x'})-[s:U]->(c) RETURN b.uid, c.uid",
    "MATCH (a {uid: 2}) OPTIONAL MATCH (a)-[:T]->(b)-[:T]->(c) RETURN c.uid, b.uid",
    "MATCH (a:A) OPTIONAL MATCH (a)-[*1..2]->(b) RETURN a.uid, b.uid",
    "MATCH (a:A) OPTIONAL MATCH (a)-[:V]->(b) RETURN a.uid, b",
    "MATCH (a) OPTIONAL MATCH (a)-->(b:A) RETURN DISTINCT b.k",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN DISTINCT a.s, b",
    "MATCH (a:B) OPTIONAL MATCH (a)<-[r]-(b) RETURN a.uid AS u, b.uid AS v, id(r) AS i ORDER BY u, v DESC, i SKIP 1 "
    "LIMIT 4",
    "MATCH (a) OPTIONAL MATCH (a)-[r:T]->(b) RETURN DISTINCT b.uid AS v ORDER BY v DESC LIMIT 3",
    // one relationship from a base node, joined to each base row: a type,
    // label or key the database does not hold, the base node written last,
    // self-loops, both ends from the base
    "MATCH (a:A) OPTIONAL MATCH (b)-[r:T|Missing]->(a) RETURN a.uid, b.uid, type(r) AS t, b.missing AS m, r",
    "MATCH (a) OPTIONAL MATCH (a)-[r:Missing]->(b) RETURN a.uid, r, b, r.w",
    "MATCH (a) OPTIONAL MATCH (a)<-[r]-(b:Missing) RETURN a.uid, id(b) AS i, id(r) AS j",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(a) RETURN a.uid, id(r) AS i, r.w",
    "MATCH (a:B)-[s]-(b:A) OPTIONAL MATCH (b)<-[r:U]-(a) RETURN a.uid, b.uid, id(s) AS i, r.w, type(r) AS t",
    "MATCH (a)-[s]-(b) OPTIONAL MATCH (a)-[r]->(c:B) RETURN id(s) AS i, c, id(r) AS j, c.k",
    // one node, or one relationship from one end, found by a property value
    "MATCH (n {uid: 1}) RETURN n.k, n.uid, n.s AS s",
    "MATCH (n:A {s: 'x'}) RETURN n.uid, n.s, n.nokey",
    "MATCH (n {k: 2.0}) RETURN n.uid, n.k",
    "MATCH (n {k: 1}) RETURN n.s",
    "MATCH (n:B {k: 'x'}) RETURN count(*) AS c",
    "MATCH (n:Missing {k: 'x'}) RETURN n.k",
    "MATCH (n {Missing: 1}) RETURN n.k",
    "MATCH (a {uid: 1})-[r]->(b) RETURN b.uid, r.w, type(r), a.uid, a.k",
    "MATCH (a {s: 'x'})-[:T]->(b) RETURN b.uid, a.s",
    "MATCH (a:C)<-[r]-(b {uid: -1}) RETURN a.uid, b.uid, r.w",
    "MATCH (a {uid: -2})<-[r:U]-(b:C) RETURN b.uid, r.w, type(r) AS t, a.k",
    "MATCH (a {uid: -1})-[r]->(b) RETURN count(*) AS c",
    "MATCH (a {uid: 1})-[r:Missing]->(b) RETURN r.w",
    {"MATCH (n {k: $p}) RETURN n.s", json{{"p", "x"}}},
    {"MATCH (a:C {uid: $p})-[r:U]->(b) RETURN b.uid, r.w", json{{"p", -1}}},
    // Parameters in property maps: the values the read runs with.
    {"MATCH (a {uid: $p})-[*1..2]->(b) RETURN b.uid", json{{"p", 1}}},
    {"MATCH (a {uid: $p})-[*0..2]-(b) RETURN count(*) AS c", json{{"p", 0}}},
    {"MATCH p = (a {uid: $p})-[*1..2]->(b {k: $k}) RETURN p", json{{"p", 1}, {"k", "x"}}},
    {"MATCH (a {uid: $p}) OPTIONAL MATCH (a)-[r:U]-(b) RETURN a, r, b", json{{"p", 1}}},
    // Parameters elsewhere: the read is compiled for their values.
    {"MATCH (a)-[r]->(b) WHERE a.k IN $xs AND b.k IN ['x'] RETURN r.w", json{{"xs", {"x", "y"}}}},
    {"MATCH (a)-[*1..2]->(b) WHERE a.k = $p RETURN b.uid", json{{"p", "x"}}},
    {"MATCH (a)-[*1..2]->(b) WHERE a.uid IN $ps RETURN b.uid", json{{"ps", {1, 2}}}},
    {"MATCH (a:A) OPTIONAL MATCH (a)-[r:T]->(b) RETURN a.uid AS u, b.uid AS v ORDER BY u, v DESC SKIP $s LIMIT $n",
     json{{"s", 1}, {"n", 2}}},
    {"UNWIND $xs AS x UNWIND range(1, $n) AS y RETURN x, y", json{{"xs", {3, 1, 2}}, {"n", 2}}},
    // Properties of the entities a WITH carries are read by their ids, and
    // ordered by as the RETURN wrote them.
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH DISTINCT b RETURN b.uid",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH b, count(*) AS c RETURN b.uid, c",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH b RETURN DISTINCT b.uid",
    "OPTIONAL MATCH (n) RETURN n.uid ORDER BY n.uid",
    "MATCH (n) WITH n AS m RETURN m.uid",
};

// Shapes they decline: the general read answers them.
const std::vector<Shape> kDeclined = {
    // Walks read only through their far ends, each end once, sorted as every
    // ORDER BY (the values are of mixed kinds): the general read searches the
    // ends (walk_ends_test.cpp compares them with the walks listed).
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN DISTINCT b.uid",
    "MATCH (a)-[*1..3]-(b) WHERE a.uid IN [0, 1, 2] RETURN DISTINCT b.k AS k ORDER BY k DESC",
    "MATCH (a)-[*0..3]-(b) WHERE a.uid IN [0, 1, 2, 3] RETURN DISTINCT b.s ORDER BY b.s",
    "MATCH (a {uid: 0})-[:T*0..3]-(b:A) RETURN DISTINCT id(b) AS i ORDER BY i SKIP 1 LIMIT 3",
    "MATCH (b)<-[*1..2]-(a {s: 'x'}) RETURN DISTINCT b.k ORDER BY b.k LIMIT 3",
    "MATCH (a {uid: 1})-[:Missing*1..2]->(b) RETURN DISTINCT b.k",
    "MATCH (a:A:B)-[*1..2]-(b) WHERE a.uid IN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] RETURN DISTINCT b.uid AS u ORDER BY u",
    "MATCH (b)-[*1..3]-(a:B) WHERE a.s IN ['x', 'y', 2] RETURN DISTINCT b.s AS s ORDER BY s",
    "MATCH (a)-[*1..2]->(b) RETURN DISTINCT b.uid",
    "MATCH (a:A)-[*1..3]->(b) RETURN DISTINCT b.k",
    "MATCH (a)-[:T*1..2]-(b:B) RETURN DISTINCT id(a) AS i",
    "MATCH (a:B)<-[*1..2]-(b) RETURN DISTINCT b.uid",
    "MATCH (a:A)-[:U|T*1..5]-(b:B) RETURN DISTINCT b.s",
    "MATCH (a:B)-[*1..2]->(b) RETURN DISTINCT a.uid, b.uid",
    "MATCH (a:A)-[*1..2]->(b) RETURN DISTINCT a.uid",
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN DISTINCT a.uid",
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN DISTINCT b.uid, b.k",
    "MATCH (a {uid: 2})-[*1..3]-(b) RETURN DISTINCT b.s AS s ORDER BY s DESC",
    "MATCH (a:A)-[r*1..2]->(b) RETURN DISTINCT b.uid",
    // Parameters in places the fast paths take only literals.
    {"MATCH (n) WHERE n.k = $p RETURN n.s", json{{"p", 1}}},
    {"MATCH (n) RETURN n.k SKIP $n", json{{"n", 1}}},
    {"MATCH (n) RETURN n.k LIMIT $n", json{{"n", 2}}},
    "MATCH (n) RETURN n",
    "MATCH (n) RETURN id(n)",
    "MATCH (n) RETURN n.k ORDER BY n.k",
    "MATCH (n) RETURN DISTINCT n.k",
    "MATCH (n) RETURN n.k SKIP 1",
    "MATCH (n) RETURN n.k LIMIT 2",
    "MATCH (n) WHERE n.k = 1 RETURN n.s",
    "MATCH (n:A:B) RETURN n.k",
    "MATCH (n) RETURN count(DISTINCT n.k) AS c",
    "MATCH (n) RETURN n.uid + 1 AS x",
    "MATCH (n), (m) RETURN n.k, m.k",
    "MATCH p = (n) RETURN n.k",
    "MATCH (a)-[r]->(a) RETURN r.w",
    "MATCH (a)-[r]-(b) RETURN r.w",
    "MATCH (a)-[r*1..2]->(b) RETURN a.k",
    "MATCH (a)-[*0..2]-(b) RETURN count(*) AS c",
    "MATCH (a)-[*1..3]-(b) RETURN count(*) AS c",
    "MATCH (a)-[*1..2]-(a) RETURN count(*) AS c",
    "MATCH (a)-[*1..2 {w: 2}]-(b) RETURN count(*) AS c",
    "MATCH (a)-[*1..2]-(b) WHERE a.k = b.k RETURN count(*) AS c",
    "MATCH p = (a {uid: 1})-[*1..2]->(b) RETURN p ORDER BY p",
    "MATCH p = (a {uid: 1})-[*1..2]->(b) RETURN p, [n IN nodes(p) | n.uid] AS us",
    "MATCH p = (a {uid: 1})-[r*1..2]->(b) RETURN p, r ORDER BY r",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH b WHERE b.k = 1 RETURN b.uid",
    "MATCH (a {uid: 1})-[*1..2]-(b) WITH b ORDER BY b.uid LIMIT 2 RETURN b.uid",
    "MATCH (a)-[r]->(b) WHERE a.s = 'x' AND b.s IN ['y'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x', 1] AND b.s IN ['y'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x'] XOR b.s IN ['y'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x'] AND b.s IN ['y'] AND r.w = 1 RETURN r.w",
    "MATCH (a)-[r]-(b) WHERE a.s IN ['x'] AND b.s IN ['y'] RETURN r.w",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x'] AND b.s IN ['y'] RETURN r",
    "MATCH (a)-[r]->(b) WHERE a.s IN ['x'] AND b.s IN ['y'] RETURN DISTINCT r.w",
    "OPTIONAL MATCH (n) RETURN count(*) AS c",
    "OPTIONAL MATCH (n) RETURN n.uid + 1 AS x",
    "OPTIONAL MATCH p = (a)-[r]->(b) RETURN p",
    "OPTIONAL MATCH (n) RETURN n.uid AS u ORDER BY u LIMIT 1 + 1",
    "MATCH (a) OPTIONAL MATCH (b) RETURN a.uid, b.uid",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (a)-[r]->(c) RETURN c.uid",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) WHERE c.uid = a.uid RETURN a.uid, c.uid",
    "MATCH (a)-[r]-(b) OPTIONAL MATCH (b)-[s]-(c) WHERE r <> s RETURN a, b, c",
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) WHERE (c)-->() RETURN a.uid, c.uid",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN count(b) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid ORDER BY b.uid",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid, b.uid + 1 AS x",
    "MATCH p = (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) RETURN a.uid",
    "MATCH (a {uid: 1})-[*1..2]->(b) RETURN DISTINCT b.uid AS u ORDER BY -u",
    "MATCH (a)-[*1..6]->(b) RETURN a.uid",
    "MATCH (a:A)-[*1..2]->(b) RETURN a.k ORDER BY b.k",
    "MATCH p = (a)-[*1..2]->(b) RETURN length(p) AS l ORDER BY a.k",
    "MATCH p = (a)-[*1..2]->(b) WHERE a.k = 1 OR b.k = 1 RETURN length(p) AS l",
    "MATCH (a)-[*1..2]->(b) WHERE a.uid = b.uid RETURN b.uid",
    "UNWIND [1, 2] AS x UNWIND range(1, 2000) AS y RETURN x, y SKIP 3990",
    "UNWIND [1, 2] AS x RETURN x * 2 AS y",
    "UNWIND [[1], [2]] AS x RETURN x",
    "UNWIND [1, 2] AS x RETURN x ORDER BY x + 1",
    "UNWIND [1, 2] AS x RETURN x + 1",
    "UNWIND [1, 2] AS x WITH x RETURN x",
    "UNWIND [1, 2] AS x MATCH (n) RETURN n.k, x",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND a.k = row.d AND b.uid = row.d RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s OR b.uid = row.d RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid < row.s AND b.uid = row.d RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND b.uid = 1 RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN DISTINCT r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]-(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r.w",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r",
    "UNWIND BIND('pairs') AS row MATCH (a)-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN row.w",
    "UNWIND BIND('pairs') AS row MATCH (a {k: 1})-[r]->(b) WHERE a.uid = row.s AND b.uid = row.d RETURN r.w",
    "MATCH (a {uid: 1})-[r]->(b {k: 1}) RETURN b.uid",
    "MATCH (a {uid: 1})-[r]->(b) RETURN b.uid + 1 AS x",
    "MATCH (a {uid: 1})-[r {w: 2}]->(b) RETURN b.uid",
    "MATCH p = (a {uid: 1})-[r]->(b), q = (b)-[s]->(c) RETURN p",
    "MATCH (n) WITH n.uid AS u RETURN u * 2 AS d",
    "MATCH (n) WITH n.uid + 1 AS x, count(*) AS c RETURN x, c",
    // The WHERE filters the rows the window keeps: every graph holds the
    // uids -2 and -1 of the C nodes and 0, 1, ... of the drawn ones.
    {"MATCH (n) WITH n.uid AS u ORDER BY u LIMIT 3 WHERE u > 1 RETURN u", json(), json::array()},
    {"MATCH (n) WITH n.uid AS u ORDER BY u SKIP 1 LIMIT 3 WHERE u <> 0 RETURN u", json(), json::parse("[[-1], [1]]")},
    "MATCH (n) WITH n.uid AS u WHERE n.k = 1 RETURN u",
    "MATCH (n) WITH n.uid AS u WHERE u - 1 > 2 RETURN u",
    "MATCH (n) WITH n.uid AS u WHERE NOT u > 2 RETURN u",
    "MATCH (n) WITH n.uid AS u, n.k AS k RETURN u ORDER BY k",
    "MATCH (n) WITH coalesce(n, n) AS m RETURN m",
    "MATCH (n) WITH n.uid AS u RETURN u + 1",
    "MATCH (n) WITH n ORDER BY n.uid RETURN n.uid",
    "MATCH (a)-[r]->(b) WITH a, r WHERE a = r RETURN count(*) AS c",
    "MATCH (a)-[r]->(b) WITH a, b WHERE a.k = b RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE b = 1 RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, b ORDER BY a.uid RETURN count(*) AS c",
    "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, count(b) AS n RETURN a, n",
    // the walk's shapes refuse these: a type without relationships, a hop
    // filter, a bound beyond five hops (and beyond 64), a zero minimum,
    // ORDER BY, a WHERE across both ends, relationships read, a DISTINCT
    // aggregate, no upper bound (anchored, DISTINCT ends, path lengths)
    "MATCH (a:A)-[:Missing*1..2]->(b) RETURN DISTINCT b.k",
    "MATCH (a {uid: -1})-[*]->(b) RETURN b.uid",
    "MATCH (a {uid: -2})-[:U*1..]-(b) RETURN DISTINCT b.uid",
    "MATCH p = (a:C)-[*0..]->(b) RETURN length(p) AS l",
    "MATCH (a:A)-[*1..2 {w: 2}]->(b) RETURN DISTINCT b.uid",
    "MATCH (a:A)-[*1..6]->(b) RETURN DISTINCT b.uid",
    "MATCH p = (a:A)-[*1..65]->(b) RETURN p",
    "MATCH (a:A)-[*0..2]->(b) RETURN b.uid, a.uid",
    "MATCH (a:A)-[*1..2]->(b) RETURN b.uid, a.uid ORDER BY b.uid, a.uid",
    "MATCH (a:A)-[*1..2]->(b) WHERE a.k = b.k RETURN b.uid",
    "MATCH p = (a:A)-[*1..2]->(b) RETURN [r IN relationships(p) | r.w] AS ws",
    "MATCH (a:A)-[*1..2]->(b) RETURN count(DISTINCT b.uid) AS n",
    "MATCH (a)-[:T]->(b)-[*1..2]-(c) RETURN c.uid",
    "MATCH (a)-[*1..3]->(b)-[:T]->(c) RETURN c.uid",
    "MATCH (a)-[*0..2]->(b)-[:T]->(c) RETURN c.uid",
    "MATCH (a)-[:T]->(b)-[*1..2]->(a) RETURN b.uid",
    "MATCH (a)-[:T]->(b), (a)-[*1..2]->(b) RETURN b.uid",
    "MATCH (a)-[:T]->(b)-[*1..2]->(c), (b)-[:U]->(d) RETURN d.uid",
    "MATCH (a)-[*1..2]->(b), (c)-[*1..2]->(d) RETURN b.uid, d.uid",
    "MATCH (a)-[*1..2]->(b)-[:T]->(c) RETURN c.uid ORDER BY c.uid",
    "MATCH (a)-[*1..2]->(b)-[r:T]->(c) RETURN r.w",
    "MATCH (a)-[*1..2]->(b)-[r:T]->(c) RETURN r",
    "MATCH (a)-[*1..2]->(b)-[r:T {w: 2}]->(c) RETURN c.uid",
    "MATCH (a)-[*1..2]->(b {uid: 1})-[:T]->(c) RETURN c.uid",
    "MATCH (a)-[rs*1..2]->(b)-[:T]->(c) RETURN c.uid",
    "MATCH (a)-[*1..2 {w: 2}]->(b)-[:T]->(c) RETURN c.uid",
    "MATCH (a)-[*1..2]->(b)-[:T]->(c) WHERE a.k = c.k RETURN c.uid",
    "MATCH (a)-[*1..2]->(b)-[:Missing]->(c) RETURN c.uid",
    "MATCH (a)-[*1..2]->(b)-[:T]->(c) RETURN count(DISTINCT c.uid) AS n",
    "MATCH p = (a)-[*1..2]->(b)-[:T]->(c) RETURN [x IN nodes(p) | x.uid] AS us",
    "MATCH (a {uid: 1})<-[]-(b)-[]->(c {k: 'x'}) RETURN count(*) AS n",
    "MATCH (a {uid: 1})-[r]->(b)-[s]->(c) RETURN c.uid + 1 AS x",
    // MATCH, then OPTIONAL MATCH: an optional part that reads a variable only
    // the base binds, more than one piece, aggregates, unreturned sort keys,
    // long walks and comprehensions
    "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) WHERE s.w = r.w RETURN b.uid, c.uid",
    "MATCH (a), (c) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid, c.uid, b.uid",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b), (c:B) RETURN a.uid, b.uid, c.uid",
    "MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid, count(b) AS n",
    "MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid AS u, b.uid ORDER BY b.k",
    "MATCH (a) OPTIONAL MATCH (a)-[*1..6]->(b) RETURN a.uid, b.uid",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE size([x IN [1, 2] WHERE x > 1 | x]) = 1 RETURN b.uid",
    "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a.uid, b.uid LIMIT 1 + 1",
};

// The fast paths read the graph tables under these aliases, or answer a
// pattern that cannot match with a fixed SELECT of their own.
bool reads_fast(const std::string& sql) {
  return sql.find("matched_node") != std::string::npos || sql.find("matched_edge") != std::string::npos ||
         sql.rfind("SELECT 0 AS ", 0) == 0 || sql.rfind("SELECT NULL AS ", 0) == 0 ||
         sql.find("__dalq_optional_0") != std::string::npos || sql.find("__dalq_walk_") != std::string::npos ||
         sql.find("degree_by_node(") != std::string::npos || sql.find("(ord, value) AS (") != std::string::npos ||
         sql.find("__dalq_with_0") != std::string::npos || sql.find("_expand AS (") != std::string::npos ||
         sql.find("_expand AS MATERIALIZED (") != std::string::npos ||
         sql.find("\npath_rows") != std::string::npos || sql.find(": a relationship's end */") != std::string::npos ||
         sql.find("_endpoint(endpoint_id) AS (") != std::string::npos || sql.find("/* rows counted per node */") != std::string::npos ||
         sql.find(" AS r ON r.node_id = ") != std::string::npos || sql.find(" AS anchor_np") != std::string::npos ||
         sql.find(") AS counted") != std::string::npos ||
         sql.find("GROUP BY CASE WHEN EXISTS (SELECT 1 FROM node_property AS o INDEXED BY idx_np_key_other") !=
             std::string::npos;
}

// The shapes are dealt into groups, each its own test, so that sharded runs
// spread the comparison over the processors.
constexpr size_t kShapeGroups = 4;
class ReadFastPathShapes : public ReadFastPath, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReadFastPathShapes, EveryShapeAgreesWithTheGeneralRead) {
  const size_t group = GetParam();
  int seeds = 4;
  if (const char* s = std::getenv("DALQ_READ_FAST_PATH_SEEDS")) seeds = std::max(1, std::atoi(s));
  // Taken shapes that found something on some graph: every one that can
  // match must, or the comparison proves little.
  std::set<std::string> answered;
  for (int seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run("MATCH (n) DETACH DELETE n");
    random_graph(static_cast<uint32_t>(1000 + seed), 6 + seed * 3, 8 + seed * 6);
    bind_pairs(static_cast<uint32_t>(2000 + seed), 6 + seed * 3);
    // U and w exist in every graph, whatever the draw.
    run("CREATE (:C {uid: -1})-[:U {w: 7}]->(:C {uid: -2})");
    for (const bool taken : {true, false}) {
      const size_t count = taken ? kTaken.size() : kDeclined.size();
      for (size_t i = group; i < count; i += kShapeGroups) {
        const Shape& shape = taken ? kTaken[i] : kDeclined[i];
        const std::string& q = shape.text;
        const std::string label = shape.label();
        const auto [fast, general] = both_roads(q, shape.params);
        ASSERT_EQ(fast.error, "") << label;
        ASSERT_EQ(general.error, "") << label;
        EXPECT_EQ(fast.columns, general.columns) << label;
        EXPECT_EQ(fast.rows, general.rows) << label;
        if (!shape.expected.is_null()) {
          EXPECT_EQ(general.ordered, shape.expected) << label;
        }
        // Sorted answers in the same order (the shapes' keys leave no ties
        // between different rows).
        if (q.find("ORDER BY") != std::string::npos) {
          EXPECT_EQ(fast.ordered, general.ordered) << label;
        }
        EXPECT_FALSE(reads_fast(general.sql)) << label << "\n" << general.sql;
        if (taken) {
          EXPECT_TRUE(reads_fast(fast.sql)) << label << "\n" << fast.sql;
          if (!general.rows.empty() && general.rows != json::parse("[[0]]")) answered.insert(label);
        } else {
          EXPECT_EQ(fast.sql, general.sql) << label;
        }
      }
    }
  }
  for (size_t i = group; i < kTaken.size(); i += kShapeGroups) {
    const std::string& q = kTaken[i].text;
    // (An OPTIONAL MATCH that finds nothing still answers its rows of NULLs.)
    const bool cannot_match = q.find("OPTIONAL MATCH") == std::string::npos && (q.find("Missing") != std::string::npos || q.find(":M)") != std::string::npos ||
                              q.find("nokey IN") != std::string::npos || q.find("IN []") != std::string::npos ||
                              q.find("UNWIND [] ") != std::string::npos);
    EXPECT_EQ(answered.count(kTaken[i].label()) != 0, !cannot_match) << kTaken[i].label();
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, ReadFastPathShapes, ::testing::Range(size_t{0}, kShapeGroups));

// Endpoint tables drive the relationship index in the AND and OR forms alike:
// no form but the relationship-driven one scans the relationships.
TEST_F(ReadFastPath, LiteralEndpointsProbeTheRelationshipIndex) {
  run("CREATE (:P {n: 'a'})-[:K]->(:P {n: 'b'})");
  for (const char* op : {"AND", "OR"}) {
    const std::string q =
        std::string("MATCH (x:P)-[r:K]->(y:P) WHERE x.n IN ['a'] ") + op + " y.n IN ['b'] RETURN x.n, y.n";
    const std::string plan = sqlite_plan(q);
    EXPECT_NE(plan.find("SEARCH matched_edge USING COVERING INDEX idx_edge_from_type_to_id (from_node=?"),
              std::string::npos)
        << op << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN matched_edge"), std::string::npos) << op << "\n" << plan;
    EXPECT_EQ(answer(q).rows, json::parse(R"([["a","b"]])")) << op;
  }
}

// A node found by a property value is read from the property index (texts,
// numbers, and a text key with a full-equality index), its relationships
// through the relationship index from that node: no graph table is scanned.
TEST_F(ReadFastPath, AnchoredReadsProbeThePropertyAndRelationshipIndexes) {
  run("CREATE (:P {n: 'a', i: 1})-[:K]->(:P {n: 'b', i: 2})");
  struct Case {
    const char* cypher;
    std::vector<const char*> searches;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (x:P {n: 'a'}) RETURN x.i",
       {"SEARCH anchor_np USING COVERING INDEX idx_np_key_text (key_id=? AND value=?)"}, R"([[1]])"},
      {"MATCH (x {i: 2}) RETURN x.n", {"SEARCH anchor_np USING COVERING INDEX idx_np_key_num (key_id=? AND value=?)"},
       R"([["b"]])"},
      {"MATCH (x:P {n: 'a'})-[:K]->(y) RETURN y.n",
       {"idx_np_key_text", "SEARCH matched_edge USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=?)"},
       R"([["b"]])"},
      {"MATCH (x)<-[r]-(y {i: 1}) RETURN x.n, y.n",
       {"idx_np_key_num", "SEARCH matched_edge USING COVERING INDEX idx_edge_from_type_to_id (from_node=?)"},
       R"([["b","a"]])"},
      {"MATCH (x:P)-[:K]->(y {n: 'b'}) RETURN x.n",
       {"idx_np_key_text", "SEARCH matched_edge USING COVERING INDEX idx_edge_to_type_from_id (to_node=? AND type_id=?)"},
       R"([["a"]])"},
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed) run("CREATE INDEX FOR (p:P) ON (p.n)");
    for (const Case& c : cases) {
      const std::string plan = sqlite_plan(c.cypher);
      for (const char* search : c.searches) {
        // The key's own full-equality index replaces the index of every
        // key's whole texts once made.
        const bool text = std::string(search).find("idx_np_key_text") != std::string::npos;
        if (indexed && text) {
          EXPECT_EQ(plan.find("idx_np_key_text"), std::string::npos) << c.cypher << "\n" << plan;
          EXPECT_NE(plan.find("SEARCH anchor_np USING"), std::string::npos) << c.cypher << "\n" << plan;
        } else {
          EXPECT_NE(plan.find(search), std::string::npos) << c.cypher << "\n" << plan;
        }
      }
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.cypher << "\n" << plan;
      EXPECT_EQ(answer(c.cypher).rows, json::parse(c.rows)) << c.cypher;
    }
  }
}

// A text anchor is found through the index of whole texts, or in a file
// made before it through its first 12 characters: names that differ only
// past the cut, a multibyte character at the cut, texts holding NUL (whose
// stored prefix SQLite's substr stops at), and the same names given as
// parameters find exactly the node that holds them, by an index probe, with
// the fast road on and off.
TEST_F(ReadFastPath, TextAnchorsAreFoundWhereverTheirPrefixIsCut) {
  const std::vector<std::string> names = {
      "abcdefghijkl",    "abcdefghijklm",   "abcdefghijkln",  "\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9"
                                                                  "\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9",
      "\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9",
      "aaaaaaaaaaa\\u20acb", "aaaaaaaaaaa\\u20acc", "p0",          "p0\\u0000x",
      "p0\\u0000y",       "\\U0001F600\\U0001F600\\U0001F600\\U0001F600\\U0001F600\\U0001F600"
                        "\\U0001F600\\U0001F600\\U0001F600\\U0001F600\\U0001F600\\U0001F600x",
      "a\\'b\\'\\'c",
  };
  for (size_t i = 0; i < names.size(); ++i)
    run("CREATE (:P {n: '" + names[i] + "', i: " + std::to_string(i) + "})");
  run("CREATE (:Q {n: 'p0', i: -1})");
  struct Probe {
    std::string name;
    const char* rows;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < names.size(); ++i) probes.push_back({names[i], nullptr});
  // Prefixes and near misses of stored names find nothing.
  for (const char* miss : {"abcdefghijk", "abcdefghijklmn", "aaaaaaaaaaa\\u20ac", "p0\\u0000", "p", "\\u00e9"})
    probes.push_back({miss, "[]"});
  struct Road {
    const char* search;
    bool old_file;  // the file as one made before the index of whole texts
  };
  for (const auto& [search, old_file] :
       {Road{"SEARCH anchor_np USING COVERING INDEX idx_np_key_text (key_id=? AND value=?)", false},
        Road{"SEARCH anchor_np USING INDEX idx_np_key_txt12 (key_id=? AND <expr>=?)", true}}) {
    SCOPED_TRACE(search);
    if (old_file) {
      dalq_close(db_);
      db_ = nullptr;
      ASSERT_EQ(RawDb(path_.str()).exec("DROP INDEX idx_np_key_text"), "");
      char* err = nullptr;
      ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    }
    for (size_t k = 0; k < probes.size(); ++k) {
      const Probe& p = probes[k];
      const std::string expected = p.rows ? p.rows : "[[" + std::to_string(k) + "]]";
      const std::string cypher = "MATCH (x:P {n: '" + p.name + "'}) RETURN x.i";
      auto [fast, general] = both_roads(cypher);
      EXPECT_EQ(fast.error, "") << cypher;
      EXPECT_TRUE(reads_fast(fast.sql)) << cypher << "\n" << fast.sql;
      EXPECT_EQ(fast.rows, json::parse(expected)) << cypher;
      EXPECT_EQ(general.rows, fast.rows) << cypher;
      const std::string plan = sqlite_plan(cypher);
      EXPECT_NE(plan.find(search), std::string::npos) << cypher << "\n" << plan;
      // The same name as a parameter (decoded from the Cypher text's escapes).
      const Answer named = answer("RETURN '" + p.name + "' AS v");
      ASSERT_EQ(named.error, "") << p.name;
      const auto [pfast, pgeneral] =
          both_roads("MATCH (x:P {n: $v}) RETURN x.i", json{{"v", named.rows[0][0]}});
      EXPECT_EQ(pfast.error, "") << p.name;
      EXPECT_EQ(pfast.rows, json::parse(expected)) << p.name;
      EXPECT_EQ(pgeneral.rows, pfast.rows) << p.name;
    }
  }
}

// A MATCH followed by an OPTIONAL MATCH reads the optional part from the
// base's anchored rows only: SQLite's plan scans no graph table, only the
// small row sets the SELECT builds from the probes.
TEST_F(ReadFastPath, OptionalPartIsReadFromTheBaseRows) {
  run("CREATE (a:P {n: 'a'})-[:K]->(b:P {n: 'b'})-[:K]->(c:P {n: 'c'})-[:K]->(a), (c)-[:K]->(c), (:P {n: 'd'})");
  struct Case {
    const char* text;
    const char* expected;
    bool one_hop;  // one relationship from a base node: joined to the base rows
  };
  const Case cases[] = {
      {"MATCH (x:P {n: 'a'}) OPTIONAL MATCH (x)-[:K]->(y) RETURN y.n", R"([["b"]])", true},
      {"MATCH (x:P {n: 'd'}) OPTIONAL MATCH (x)-[:K]->(y) RETURN x.n, y.n", R"([["d",null]])", true},
      {"MATCH (x:P {n: 'c'}) OPTIONAL MATCH (y)-[r:K]->(x) RETURN y.n, type(r)", R"([["b","K"],["c","K"]])", true},
      {"MATCH (x {n: 'b'})-[:K]->(y) OPTIONAL MATCH (y)-[:K]->(z)-[:K]->(w) RETURN z.n, w.n",
       R"([["a","b"],["c","a"]])", false},
  };
  for (const auto& [q, expected, one_hop] : cases) {
    SCOPED_TRACE(q);
    const Answer a = answer(q);
    ASSERT_EQ(a.error, "");
    EXPECT_TRUE(reads_fast(a.sql)) << a.sql;
    EXPECT_EQ(a.rows, json::parse(expected));
    const std::string plan = sqlite_plan(q);
    for (size_t at = plan.find("SCAN "); at != std::string::npos; at = plan.find("SCAN ", at + 1))
      EXPECT_EQ(plan.compare(at, 12, "SCAN __dalq_"), 0) << plan;
    if (one_hop) {
      // The base is read once, nothing is materialized, and the
      // relationships come from the relationship index.
      EXPECT_EQ(plan.find("MATERIALIZE"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
      const size_t probe = plan.find("idx_np_key_text");
      EXPECT_NE(probe, std::string::npos) << plan;
      EXPECT_EQ(plan.find("idx_np_key_text", probe + 1), std::string::npos) << plan;
      EXPECT_NE(plan.find("USING COVERING INDEX idx_edge_"), std::string::npos) << plan;
    }
  }
}

// A node property is grouped on its stored value while its key holds no
// value stored as a blob, and by the value's key once it does: equal numbers
// of both kinds and equal lists stored in different bytes are one group.
// Grouped with count(*) alone, the groups come from the key's index entries
// and the nodes without the key are counted apart, in both states alike.
TEST_F(ReadFastPath, GroupsOnStoredValuesWhileTheKeyHoldsNoBlob) {
  run("UNWIND [1, 1.0, 2, 'x', 'x', 'y'] AS v CREATE (:P {v: v, w: [1]})");
  run("CREATE (:P), (:Q {v: 'x'}), (:P:Q {v: 1.0}), (:Q), (:R {w: 2})");
  const char* const grouped[] = {
      "MATCH (n:P) RETURN n.v AS v, count(*) AS c", "MATCH (n:Q) RETURN COUNT(*), n.v",
      "MATCH (n) RETURN n.v, count(*)",             "MATCH (n:P) RETURN n.w AS w, count(*) AS c",
      "MATCH (n:R) RETURN n.v, count(*) AS c",      "MATCH (n:P) RETURN n.nokey, count(*)",
  };
  for (const char* g : grouped) expect_roads_agree(g, false);
  const char* q = "MATCH (n:P) RETURN n.v AS v, count(*) AS c ORDER BY c, v";
  const json plain = json::parse(R"([["y",1],[2,1],[null,1],["x",2],[1,3]])");
  auto [fast, general] = both_roads(q);
  ASSERT_EQ(fast.error, "");
  EXPECT_EQ(fast.ordered, plain);
  EXPECT_EQ(general.ordered, plain);
  EXPECT_NE(fast.sql.find("idx_np_key_other"), std::string::npos) << fast.sql;
  run("CREATE (:P {v: [1, 2]}), (:P {v: [1.0, 2.0]}), (:P {v: true}), (:P {v: [1, 2.0]})");
  for (const char* g : grouped) expect_roads_agree(g, false);
  std::tie(fast, general) = both_roads(q);
  ASSERT_EQ(fast.error, "");
  EXPECT_EQ(fast.ordered, general.ordered);
  EXPECT_EQ(fast.ordered,
            json::parse(R"([["y",1],[true,1],[2,1],[null,1],["x",2],[[1,2],3],[1,3]])"));
  // Grouped with another item, and on a key that never held a blob.
  for (const char* other : {"MATCH (n:P) RETURN n.w AS w, n.v AS v, count(*) AS c",
                            "MATCH (n) RETURN n.v AS v, labels(n) AS l, count(*) AS c"}) {
    auto [f, g] = both_roads(other);
    EXPECT_EQ(f.error, "") << other;
    EXPECT_EQ(f.rows, g.rows) << other;
  }
}

// Counts grouped by one node's values over a pattern that gives the node
// many rows are counted per node first and added up per group: the groups
// are those of the general read (1 and 1.0 together, '1' apart, equal lists
// together, the nodes without the key one group), also in the order asked
// for and inside an open transaction whose relationships the counts see.
TEST_F(ReadFastPath, CountsPerNodeGroupAsEveryRowWould) {
  run("UNWIND [1, 1.0, 2, '1', 'x', 'x', [1, 2], [1.0, 2.0], true, null] AS v CREATE (:P {v: v, s: 'a'})");
  run("CREATE (:P), (:Q {v: 1})");
  run("MATCH (a:P), (b) WHERE a <> b AND (b.v IS NULL OR b.v <> 'x') CREATE (a)-[:K]->(b)");
  run("MATCH (a:P {v: 2}), (b:Q) CREATE (b)-[:L]->(a), (b)-[:L]->(a)");
  const char* const grouped[] = {
      "MATCH (a:P)-[:K]->(b) RETURN a.v AS v, count(*) AS c",
      "MATCH (a)-[:K]->(b:P) RETURN b.v AS v, b.s AS s, count(*) AS c, count(a.v) AS n",
      "MATCH (a:P)-[r]-(b) RETURN a, count(r) AS c",
      "MATCH (a:P)<-[:K]-(b)-[:K]->(c) RETURN a.v AS v, id(a) AS i, count(*) AS c",
      "MATCH (q:Q)-[:L]->(p) RETURN p.v AS v, count(*) AS c",
      "MATCH (a:P)-[:K]->(b) RETURN a.v AS v, count(*) AS c ORDER BY c DESC, v",
      "MATCH (a:P)-[:K]->(b) RETURN a.v AS v ORDER BY count(b.v) DESC, v",
  };
  const auto counted = [](const Answer& a) { return a.sql.find("/* rows counted per node */") != std::string::npos; };
  for (const char* g : grouped) {
    const Answer fast = expect_roads_agree(g, true);
    EXPECT_TRUE(counted(fast)) << g << "\n" << fast.sql;
  }
  // 1 and 1.0 are one group, and the nodes without v (one of them stores
  // null) another: 9 relationships each (none to the two nodes of 'x').
  const Answer ones = answer("MATCH (a:P)-[:K]->(b) WHERE a.v = 1 OR a.v IS NULL RETURN a.v AS v, count(*) AS c");
  EXPECT_EQ(ones.rows, json::parse("[[1,18],[null,18]]"));
  // Grouped by the values of two nodes, or counting distinct rows: read row
  // by row, as before.
  for (const char* other : {"MATCH (a:P)-[:K]->(b) RETURN a.v AS v, b.v AS w, count(*) AS c",
                            "MATCH (a:P)-[:K]->(b) RETURN a.v AS v, count(DISTINCT b) AS c"}) {
    auto [f, g] = both_roads(other);
    EXPECT_EQ(f.error, "") << other;
    EXPECT_EQ(f.rows, g.rows) << other;
    EXPECT_FALSE(counted(f)) << other;
  }
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (a:P {v: 'x'}), (b:Q) CREATE (a)-[:K]->(b), (a)-[:K]->(b)", &err), DALQ_OK)
      << take_err(err);
  const auto in_tx = [&](const char* q) {
    DalqTxExecStream* st = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    json out = "no table";
    if (dalq_tx_exec_start(tx, q, &st, &err) != DALQ_OK) return json("error: " + take_err(err));
    if (dalq_stream_tx_next_table(st, &t, &has, &err) != DALQ_OK) out = "error: " + take_err(err);
    else if (has) out = table_rows_json(t);
    dalq_exec_tx_close(st);
    return out;
  };
  for (const char* g : grouped) {
    json fast, general;
    {
      ReadFastPathSwitch on(nullptr);
      fast = in_tx(g);
    }
    {
      ReadFastPathSwitch off("0");
      general = in_tx(g);
    }
    ASSERT_TRUE(fast.is_array()) << g << ": " << fast;
    if (std::string(g).find("ORDER BY") == std::string::npos) {
      std::sort(fast.begin(), fast.end());
      std::sort(general.begin(), general.end());
    }
    EXPECT_EQ(fast, general) << g;
  }
  // Each node of 'x' reaches Q once, and twice in the transaction.
  EXPECT_EQ(in_tx("MATCH (a:P {v: 'x'})-[:K]->(b:Q) RETURN a.v AS v, count(*) AS c"), json::parse(R"([["x",6]])"));
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
}

// A relationship's ends (listed or counted) and the nodes of a grouped count
// are checked for their labels only while some node lies outside the label,
// and a node read is driven by its first key while every node has the label
// and the key: the rows agree with the general read while every node has the
// label, once nodes without it are there, after they go, and once a node
// lacks the key.
TEST_F(ReadFastPath, LabelsAreCheckedWhileSomeNodeLacksThem) {
  run("CREATE (a:P {n: 'a'})-[:K {w: 1}]->(b:P:Q {n: 'b'})-[:K]->(c:P {n: 'c'}), (c)-[:L]->(a), (c)-[:K]->(c)");
  const char* const cases[] = {
      "MATCH (x:P)-[r:K]->(y:P) RETURN x.n, y.n",
      "MATCH (x:Q)<-[r]-(y:P) RETURN x.n, y.n, type(r)",
      "MATCH (x:P)-[r:K]->(y) RETURN x.n, y.n, r.w",
      "MATCH (x)<-[r]-(y:P) RETURN y.n, r.w",
      "MATCH (x:P) RETURN x.n, count(*)",
      "MATCH (x:Q) RETURN count(*) AS c, x.n AS n",
      "MATCH (x:P) RETURN x.n",
      "MATCH (x) RETURN x.n AS a, x.nokey, x.m, x.n AS b",
      "MATCH (x:P)-[r:K]->(y:P) RETURN count(*) AS c",
      "MATCH (x)<-[r]-(y:Q) RETURN count(*) AS c",
  };
  const char* const states[] = {"", "CREATE (:R {n: 'r'})-[:K]->(:P {n: 'p'})<-[:K]-(), (:P {n: 'q'})-[:L]->(:R)",
                                "MATCH (z:R) DETACH DELETE z", "MATCH (z) WHERE z.n IS NULL DETACH DELETE z",
                                "CREATE (:P {m: 1})"};
  for (const char* change : states) {
    if (*change) run(change);
    SCOPED_TRACE(change);
    for (const char* q : cases) expect_roads_agree(q, false);
  }
}

// The general read walks a bounded variable-length pattern from its
// filtered end, probing the relationship indexes hop by hop: no relationship
// is read that the walk does not pass.
TEST_F(ReadFastPath, AnchoredWalksOnTheGeneralRoadProbeTheRelationshipIndex) {
  run("CREATE (a:P {n: 'a'})-[:K]->(b:P {n: 'b'})-[:K]->(c:P {n: 'c'})-[:K]->(a), (c)-[:K]->(c), (b)<-[:L]-(:P {n: 'd'})");
  ReadFastPathSwitch general("0");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (x {n: 'a'})-[:K*1..3]->(y) RETURN y.n, count(*) ORDER BY y.n", R"([["a",1],["b",1],["c",2]])"},
      {"MATCH (x)-[:K*2..3]->(y {n: 'a'}) RETURN x.n, count(*) ORDER BY x.n", R"([["a",1],["b",2],["c",1]])"},
      {"MATCH p = (x)<-[*1..2]-(y:P {n: 'b'}) RETURN [z IN nodes(p) | z.n] AS ns ORDER BY ns",
       R"([[["a","c","b"]],[["c","b"]],[["c","c","b"]]])"},
      {"MATCH p = (x {n: 'c'})-[:K*0..2]-(y) RETURN [z IN nodes(p) | z.n] AS ns, [r IN relationships(p) | type(r)] "
       "AS ts ORDER BY ns",
       R"([[["c","a","b"],["K","K"]],[["c","a"],["K"]],[["c","b","a"],["K","K"]],[["c","b"],["K"]],)"
       R"([["c","c","a"],["K","K"]],[["c","c","b"],["K","K"]],[["c","c"],["K"]],[["c"],[]]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(answer(c.text).rows, json::parse(c.expected));  // rows sorted by their JSON text
    const std::string plan = sqlite_plan(c.text);
    for (const char* scan : {"SCAN e1", "SCAN e2", "SCAN e ", "SCAN e\n", "SCAN edge", "SCAN n0", "SCAN n1", "SCAN node"})
      EXPECT_EQ(plan.find(scan), std::string::npos) << scan << "\n" << plan;
  }
}

// A walk from a labelled or filtered end is one SELECT of index probes from
// that end (the right one too), answering as the general read does: the
// distinct far ends, the walks with their lengths, and the count of short
// undirected walks from the node degrees.
TEST_F(ReadFastPath, WalksFromALabelledEndAgreeAndProbeTheRelationshipIndex) {
  run("CREATE (a:P {n: 'a'})-[:K]->(b:P {n: 'b'})-[:K]->(c:P {n: 'c'})-[:K]->(a), (c)-[:K]->(c), (b)<-[:L]-(:Q {n: 'd'})");
  struct Case {
    const char* text;
    const char* expected;  // rows sorted by their JSON text
  };
  const Case cases[] = {
      {"MATCH (x:Q)-[*1..3]->(y) RETURN DISTINCT y.n", R"([["a"],["b"],["c"]])"},
      {"MATCH (x)-[:K*2..2]->(y:P) RETURN x.n, y.n", R"([["a","c"],["b","a"],["b","c"],["c","a"],["c","b"]])"},
      {"MATCH p = (x:Q)-[*1..3]-(y) RETURN y.n, length(p) AS l", R"([["a",2],["a",3],["b",1],["c",2],["c",3],["c",3]])"},
      {"MATCH (x:P)-[:K*1..2]->(y {n: 'a'}) RETURN x.n, count(*) AS c", R"([["b",1],["c",2]])"},
      {"MATCH p = (x)<-[*1..2]-(y:Q) RETURN p", nullptr},
      {"MATCH (a)-[*1..2]-(b) RETURN count(*)", "[[23]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer fast = std::string(c.text).find("DISTINCT") != std::string::npos
                            ? expect_search_matches_walks(c.text)
                            : expect_roads_agree(c.text, false);
    if (c.expected) {
      EXPECT_EQ(fast.rows, json::parse(c.expected));
    }
    const std::string plan = sqlite_plan(c.text);
    if (std::string(c.text).find("count(*)") != std::string::npos) continue;
    for (const char* scan : {"SCAN e0", "SCAN e1", "SCAN e2", "SCAN edge", "SCAN r\n", "SCAN r "}) {
      EXPECT_EQ(plan.find(scan), std::string::npos) << scan << "\n" << plan;
    }
  }
}

// Walks over a dense graph (every node tied to every other both ways, with
// self-loops): walks that revisit nodes but reuse no relationship, many of
// them per start; both roads give the same answers.
TEST_F(ReadFastPath, DenseGraphWalksAgreeWithTheGeneralRead) {
  run("UNWIND range(0, 6) AS i CREATE (:P {n: i, v: CASE i % 3 WHEN 0 THEN i WHEN 1 THEN 't' + i ELSE [i] END})");
  run("MATCH (a:P), (b:P) WHERE a.n <> b.n OR a.n = 0 CREATE (a)-[:K]->(b)");
  const char* const cases[] = {
      "MATCH (a {n: 0})-[*1..4]-(b) RETURN count(*) AS c",
      "MATCH (a:P {n: 1})-[:K*0..5]->(b) RETURN count(*) AS c",
      "MATCH (a {n: 0})-[*1..3]-(b) RETURN DISTINCT b.v AS v ORDER BY v DESC",
      "MATCH p = (a {n: 2})-[*2..4]->(b) RETURN length(p) AS l ORDER BY l",
      "MATCH p = (a)-[*1..3]->(b) RETURN length(p) AS l ORDER BY l DESC",
      "MATCH (a)-[:K*2..3]->(b) RETURN a.v AS v ORDER BY v",
      "MATCH p = (a {n: 0})-[r*1..3]-(b) RETURN p, r, b.v",
      "MATCH p = (a {n: 0})-[*1..1]->(b) RETURN p, b.n AS n ORDER BY n DESC LIMIT 3",
      "MATCH (a {n: 0})-[:K*3..3]-(b) RETURN count(*) AS c",
      "MATCH (a)<-[:K*1..2]-(b) RETURN a.v AS v ORDER BY v LIMIT 4",
      "MATCH (a {n: 4})-[:NONE*1..2]->(b) RETURN count(*) AS c",
      "MATCH (a {n: 0})-[*2..2]->(b) RETURN count(*) AS c",
      "MATCH p = (a)<-[:K*1..2]-(b) RETURN length(p) AS l ORDER BY l",
      "MATCH p = (a)-[:K*0..2]->(b {n: 3}) RETURN length(p) AS l, a.v AS v, id(b) AS i",
  };
  for (const char* q : cases) {
    if (std::string(q).find("DISTINCT") != std::string::npos) expect_search_matches_walks(q);
    else expect_roads_agree(q, std::string(q).find("ORDER BY") != std::string::npos);
  }
}

// Unanchored walks ordered by their start's value with a LIMIT: where the
// key holds only numbers the starts come from the numeric index a page at a
// time (most starts here have no walk, so the first rows lie pages deep),
// nodes without the key after them ascending and before them descending;
// where it holds anything else every start is sorted first. Both roads give
// the same rows in the same order in every state of the graph.
TEST_F(ReadFastPath, OrderedWalkStartsAgreeWithTheGeneralRead) {
  run("UNWIND range(0, 299) AS i CREATE (:P {i: i}) WITH i WHERE i % 4 <> 0 MATCH (p:P {i: i}) SET p.n = 1000 - i");
  run("MATCH (a:P), (b:P) WHERE a.i >= 270 AND b.i = a.i - 1 CREATE (a)-[:R]->(b)");
  run("CREATE (:Q {n: -5})-[:R]->(:Q {n: 6})");
  // A start of eighteen walks, more than the first rows want.
  run("CREATE (h:P {i: -1, n: 0}) WITH h UNWIND range(1, 6) AS j CREATE (h)-[:R]->(m:M)-[:R]->(:M), (m)-[:R]->(:M)");
  const char* const cases[] = {
      "MATCH (a:P)-[:R*1..2]->(b) RETURN a.n AS v ORDER BY v LIMIT 5",
      "MATCH (a:P)-[:R*1..2]->(b) RETURN a.n AS v ORDER BY v SKIP 3 LIMIT 17",
      "MATCH (a:P)-[:R*1..2]->(b) RETURN a.n AS v ORDER BY v DESC LIMIT 12",
      "MATCH (a:P)-[:R*1..2]->(b) RETURN a.n AS v ORDER BY v DESC SKIP 6 LIMIT 10",
      "MATCH (a)-[:R*2..2]->(b) RETURN a.n AS v ORDER BY v SKIP 2 LIMIT 3",
      "MATCH (a)-[*1..2]->(b) RETURN a.n AS v ORDER BY v LIMIT 100",
  };
  const std::pair<const char*, const char*> states[] = {
      {"numbers", ""},
      {"a float", "MATCH (p:P {i: 285}) SET p.n = 714.5"},
      {"a text", "MATCH (p:P {i: 283}) SET p.n = 'x'"},
      {"the text is a number again", "MATCH (p:P {i: 283}) SET p.n = 717"},
      {"a boolean", "MATCH (p:P {i: 281}) SET p.n = true"},
      {"the boolean is gone", "MATCH (p:P {i: 281}) REMOVE p.n"},
      {"beyond 2^53", "MATCH (p:P {i: 279}) SET p.n = 9007199254740993"},
      {"within again", "MATCH (p:P {i: 279}) SET p.n = -3"},
  };
  for (const auto& [state, change] : states) {
    if (*change) run(change);
    SCOPED_TRACE(state);
    for (const char* q : cases) expect_roads_agree(q, true);
  }
}

// A walk's result table is kept between runs: a result still being read
// keeps its rows when the same walk runs again, which answers in full.
TEST_F(ReadFastPath, WalkResultsStillBeingReadKeepTheirRows) {
  run("CREATE (a {n: 0}) WITH a UNWIND range(1, 20) AS i CREATE (a)-[:K]->({n: i})");
  const std::string q = "MATCH (a {n: 0})-[:K*1..1]->(b) RETURN b.n";
  auto first_value = [](DalqRowCursor* rows) {
    DalqCell cell{};
    size_t got = 0;
    char* err = nullptr;
    return dalq_rows_next(rows, &cell, 1, &got, &err) == 1 ? cell.int_value : -1;
  };
  DalqResultTable* open = nullptr;
  DalqRowCursor* rows = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, q.c_str(), &open, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_table_rows_open(open, &rows, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(first_value(rows), 1);
  ASSERT_EQ(first_value(rows), 2);
  // A walk of the same shape that finds nothing answers so; it never changes
  // what the open result still has to hand out.
  const Answer other = answer("MATCH (a {n: 5})-[:K*1..1]->(b) RETURN b.n");
  EXPECT_EQ(other.error, "");
  EXPECT_EQ(other.rows, json::array());
  for (int64_t want = 3; want <= 20; ++want) EXPECT_EQ(first_value(rows), want);
  EXPECT_EQ(first_value(rows), -1);
  dalq_rows_close(rows);
  dalq_table_close(open);
  EXPECT_EQ(answer(q).rows.size(), 20u);
}

// Result tables that a walk first made inside a host transaction go with
// its rollback, the spare set made beside them too: the walks after it make
// them again and answer in full, also while an open result holds the first
// set.
TEST_F(ReadFastPath, WalkTablesLostToARollbackAreMadeAgain) {
  run("CREATE (a {n: 0}) WITH a UNWIND range(1, 3) AS i CREATE (a)-[:K]->({n: i})");
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a {n: 0})-[:K*1..1]->(b) RETURN b.n", "[[1],[2],[3]]"},
      {"MATCH (a {n: 0})-[:K*1..1]->(b) RETURN count(*) AS c", "[[3]]"},
      {"MATCH p = (a {n: 0})-[:K*1..1]->(b) RETURN length(p) AS l, b.n AS m", "[[1,1],[1,2],[1,3]]"},
      {"MATCH (a {n: 0})-[:K*1..2]->(b) RETURN DISTINCT b.n AS m ORDER BY m", "[[1],[2],[3]]"},
  };
  for (const auto& [q, expected] : cases) {
    SCOPED_TRACE(q);
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(dalq_tx_run(tx, q, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
    const Answer after = answer(q);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.rows, json::parse(expected));
    DalqResultTable* open = nullptr;
    ASSERT_EQ(dalq_exec_one(db_, q, &open, &err), DALQ_OK) << take_err(err);
    DalqRowCursor* rows = nullptr;
    ASSERT_EQ(dalq_table_rows_open(open, &rows, &err), DALQ_OK) << take_err(err);
    DalqCell cells[2]{};
    size_t got = 0;
    EXPECT_EQ(dalq_rows_next(rows, cells, 2, &got, &err), 1) << take_err(err);
    const Answer beside = answer(q);
    EXPECT_EQ(beside.error, "");
    EXPECT_EQ(beside.rows, json::parse(expected));
    dalq_rows_close(rows);
    dalq_table_close(open);
  }
}

// Walks only counted count their last hop from the relationship index: in a
// host transaction they see its own new relationships (a self-loop taken
// once per walk, a cycle back to the start), and after its rollback the
// graph as it was.
TEST_F(ReadFastPath, CountedWalksReadTheTransactionsOwnRelationships) {
  run("CREATE ({n: 0})-[:K]->({n: 1})-[:K]->({n: 2})");
  const char* const upto2 = "MATCH (a {n: 0})-[:K*1..2]->(x) RETURN count(*) AS c";
  const char* const just3 = "MATCH (a {n: 0})-[:K*3..3]->(x) RETURN count(*) AS c";
  EXPECT_EQ(answer(upto2).rows, json::parse("[[2]]"));
  EXPECT_EQ(answer(just3).rows, json::parse("[[0]]"));
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  const auto in_tx = [&](const char* q) {
    DalqTxExecStream* s = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    json out = "no table";
    if (dalq_tx_exec_start(tx, q, &s, &err) != DALQ_OK) return json("error: " + take_err(err));
    if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK) out = "error: " + take_err(err);
    else if (has) out = table_rows_json(t);
    dalq_exec_tx_close(s);
    return out;
  };
  EXPECT_EQ(in_tx(upto2), json::parse("[[2]]"));
  EXPECT_EQ(dalq_tx_run(tx, "MATCH (b {n: 1}) CREATE (b)-[:K]->(b)", &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(dalq_tx_run(tx, "MATCH (c {n: 2}), (a {n: 0}) CREATE (c)-[:K]->(a)", &err), DALQ_OK) << take_err(err);
  // 0-1, 0-1-2, 0-1-1; then 0-1-2-0 and 0-1-1-2.
  EXPECT_EQ(in_tx(upto2), json::parse("[[3]]"));
  EXPECT_EQ(in_tx(just3), json::parse("[[2]]"));
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(answer(upto2).rows, json::parse("[[2]]"));
  EXPECT_EQ(answer(just3).rows, json::parse("[[0]]"));
  for (const char* q : {upto2, just3, "MATCH (a {n: 1})-[*1..3]-(x) RETURN count(*) AS c"}) expect_roads_agree(q, false);
}

// Results of one read shape that are open together keep their own rows:
// each run fills tables that no open result still reads. Two results read
// after both ran, cursors read in turns while the same shape runs again, and
// the same with parameters (a walk kept between calls).
TEST_F(ReadFastPath, OpenResultsOfOneShapeKeepTheirOwnRows) {
  run("CREATE (:P {n: 'x'})-[:K]->(:P {n: 'x1'})-[:K]->(:P {n: 'x2'}), (:P {n: 'y'})-[:K]->(:P {n: 'y1'})");
  // '%' stands for the start's name, 'x' or 'y'.
  const char* const shapes[] = {
      "MATCH (a {n: '%'})-[:K*1..2]->(b) RETURN b.n",
      "MATCH (a {n: '%'})-[:K*1..2]->(b) RETURN b.n AS m, id(b) AS i ORDER BY m",
      "MATCH (a {n: '%'})-[:K*1..2]->(b) RETURN count(*) AS c",
      "MATCH (a {n: '%'})-[:K*1..2]->(b) RETURN DISTINCT b.n",
      "MATCH p = (a {n: '%'})-[:K*1..2]->(b) RETURN p, b.n",
      "MATCH (a:P)-[r:K]->(b:P) WHERE a.n IN ['%'] AND b.n IN ['%1'] RETURN a.n, b.n",
      "MATCH (a:P)-[r:K]->(b:P) WHERE a.n IN ['%'] OR b.n IN ['%2'] RETURN a.n, b.n",
      "MATCH (a {n: $p})-[:K*1..2]->(b) RETURN b.n",
  };
  auto exec = [&](const std::string& shape, const char* name) {
    std::string text = shape;
    json params = json::object();
    if (text.find('$') != std::string::npos) params["p"] = name;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) text.replace(at, 1, name);
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& [k, v] : params.items()) {
      const std::string value = v.dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(k.c_str()), k.size(),
                                 reinterpret_cast<const uint8_t*>(value.c_str()), value.size(), nullptr);
    }
    DalqExecOptions opts{0, 0, p, 0};
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_one_with_options(db_, text.c_str(), &opts, &t, &err), DALQ_OK) << text << ": " << take_err(err);
    dalq_query_params_free(p);
    return t;
  };
  auto all_rows = [](DalqResultTable* t) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    char* err = nullptr;
    if (dalq_table_json_rows_malloc(t, 0, &buf, &len, &err) != DALQ_OK) return json(take_err(err));
    json rows = json::parse(std::string(reinterpret_cast<const char*>(buf), len));
    dalq_free(buf, len);
    return rows;
  };
  // The next row of a cursor as texts, or null at its end.
  auto next_row = [](DalqRowCursor* c, size_t columns) {
    std::vector<DalqCell> cells(columns);
    size_t got = 0;
    char* err = nullptr;
    const int rc = dalq_rows_next(c, cells.data(), cells.size(), &got, &err);
    if (rc != 1) return rc == 0 ? json() : json("error: " + take_err(err));
    json row = json::array();
    for (const DalqCell& cell : cells) {
      if (cell.type == DALQ_CELL_INT) row.push_back(cell.int_value);
      else row.push_back(std::string(reinterpret_cast<const char*>(cell.data), cell.len));
    }
    return row;
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    // Each read alone first: what every result must hand out.
    DalqResultTable* alone = exec(shape, "x");
    ASSERT_TRUE(alone);
    const json xs = all_rows(alone);
    dalq_table_close(alone);
    alone = exec(shape, "y");
    ASSERT_TRUE(alone);
    const json ys = all_rows(alone);
    dalq_table_close(alone);
    ASSERT_TRUE(xs.is_array() && ys.is_array()) << xs << ys;
    ASSERT_NE(xs, ys);
    // Twice, so that a text kept after its first call runs kept too.
    for (int round = 0; round < 2; ++round) {
      DalqResultTable* x = exec(shape, "x");
      DalqResultTable* y = exec(shape, "y");
      ASSERT_TRUE(x && y);
      EXPECT_EQ(all_rows(x), xs);
      EXPECT_EQ(all_rows(y), ys);
      EXPECT_EQ(all_rows(x), xs);
      // Cursors in turns, each past its first row, while the shape runs again.
      DalqRowCursor* cx = nullptr;
      DalqRowCursor* cy = nullptr;
      char* err = nullptr;
      ASSERT_EQ(dalq_table_rows_open(x, &cx, &err), DALQ_OK) << take_err(err);
      ASSERT_EQ(dalq_table_rows_open(y, &cy, &err), DALQ_OK) << take_err(err);
      const size_t columns = dalq_table_column_count(x);
      json xr = json::array(), yr = json::array();
      xr.push_back(next_row(cx, columns));
      yr.push_back(next_row(cy, columns));
      DalqResultTable* again = exec(shape, "y");
      ASSERT_TRUE(again);
      EXPECT_EQ(all_rows(again), ys);
      for (bool more = true; more;) {
        const json a = next_row(cx, columns), b = next_row(cy, columns);
        if (!a.is_null()) xr.push_back(a);
        if (!b.is_null()) yr.push_back(b);
        more = !a.is_null() || !b.is_null();
      }
      dalq_rows_close(cx);
      dalq_rows_close(cy);
      EXPECT_EQ(xr, xs);
      EXPECT_EQ(yr, ys);
      dalq_table_close(again);
      dalq_table_close(y);
      EXPECT_EQ(all_rows(x), xs);
      dalq_table_close(x);
    }
  }
}

// A relationship read from its anchored end, or a chain of them, reads a
// node's row only where a label is tested or the whole node is returned: the
// relationship proves its ends exist. Both roads agree, also inside a transaction after DETACH DELETE
// of a far node, and a plain DELETE of a node that has relationships is
// refused, so no relationship is left without its end.
TEST_F(ReadFastPath, NeighbourReadsTouchNodeRowsOnlyForLabelsAndWholeNodes) {
  run("CREATE (a:P {n: 'a'})-[:K {w: 1}]->(b:P {n: 'b'}), (a)-[:K {w: 2}]->(c {n: 'c'}), (a)-[:K {w: 3}]->(a), "
      "(b)-[:K {w: 4}]->(a), (a)-[:L {w: 5}]->(c), (d:Q {n: 'd'})-[:K {w: 6}]->(c)");
  struct Case {
    const char* text;
    int node_rows;  // probes of the node table by id in SQLite's plan; -1: not counted (a whole node is read)
    // An undirected read walks both directions from the anchor set: SQLite
    // builds that set once, or (later releases) probes it in each direction.
    int node_rows_per_direction = 0;
  };
  const Case cases[] = {
      {"MATCH (x:P {n: 'a'})-[:K]->(y) RETURN y.n", 1},
      {"MATCH (x:P {n: 'a'})-[r:K]->(y) RETURN id(y) AS i, y.n, id(x) AS j, x.n, r.w, type(r) AS t", 1},
      {"MATCH (x:P {n: 'a'})-[r]-(y) RETURN y.n, r.w", 1, 2},
      {"MATCH (x:P {n: 'a'})<-[r]-(y) RETURN y.n AS n, r.w AS w ORDER BY w DESC", 1},
      {"MATCH (x {n: 'c'})<-[r:K]-(y) RETURN y.n, r", 1},
      {"MATCH (x:P {n: 'a'})-[r:K]->(y:P) RETURN y.n", 2},
      {"MATCH (x {n: 'c'})-[r:K]-(y:Q) RETURN y.n", 3, 4},
      {"MATCH (x:P {n: 'a'})-[:K]->(y) RETURN y", -1},
      {"MATCH (x:P {n: 'a'})-[:K]->(y) RETURN x, y.n", -1},
      {"MATCH p = (x:P {n: 'a'})-[:K]->(y) RETURN p", -1},
      {"MATCH (x:P {n: 'a'})-[:K]->()-[:K]->(z) RETURN count(DISTINCT z) AS n", 1},
      {"MATCH (x:P {n: 'a'})-[r:K]->(y)-[s:K]->(z:P) RETURN z.n, id(y) AS i, s.w", 2},
      {"MATCH (x:P {n: 'b'})-[r:K]->(y)-[s:K]->(y) RETURN y.n, s.w", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_roads_agree(c.text, true);
    if (c.node_rows < 0) continue;
    const std::string plan = sqlite_plan(c.text);
    // The node table under any name ("node", "source_node", ...).
    const std::string probe = "node USING INTEGER PRIMARY KEY";
    int probes = 0;
    for (size_t at = plan.find(probe); at != std::string::npos; at = plan.find(probe, at + 1)) ++probes;
    EXPECT_TRUE(probes == c.node_rows || (c.node_rows_per_direction > 0 && probes == c.node_rows_per_direction))
        << probes << "\n" << plan;
  }

  // Inside a transaction that removed a far node.
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  EXPECT_NE(dalq_tx_run(tx, "MATCH (b {n: 'b'}) DELETE b", &err), DALQ_OK);
  dalq_string_free(err);
  err = nullptr;
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (c {n: 'c'}) DETACH DELETE c", &err), DALQ_OK) << take_err(err);
  auto tx_rows = [&](const char* q) {
    DalqTxExecStream* s = nullptr;
    json rows = json::array();
    char* e = nullptr;
    if (dalq_tx_exec_start(tx, q, &s, &e) != DALQ_OK) return json(take_err(e));
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      if (dalq_stream_tx_next_table(s, &t, &has, &e) != DALQ_OK) {
        rows = json(take_err(e));
        break;
      }
      if (!has) break;
      uint8_t* buf = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &buf, &len, &e) == DALQ_OK) {
        for (auto& r : json::parse(std::string(reinterpret_cast<const char*>(buf), len))) rows.push_back(r);
        dalq_free(buf, len);
      }
      dalq_table_close(t);
    }
    dalq_exec_tx_close(s);
    std::vector<json> v(rows.begin(), rows.end());
    std::sort(v.begin(), v.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
    return json(v);
  };
  const std::pair<const char*, const char*> in_tx[] = {
      {"MATCH (x:P {n: 'a'})-[r]->(y) RETURN y.n, r.w", R"([["a",3],["b",1]])"},
      {"MATCH (x:P {n: 'a'})-[r]-(y) RETURN id(y) = id(x) AS self, r.w", R"([[false,1],[false,4],[true,3]])"},
      {"MATCH (x:Q {n: 'd'})-[r]-(y) RETURN y.n, r.w", "[]"},
  };
  for (const auto& [q, expected] : in_tx) {
    SCOPED_TRACE(q);
    json fast, general;
    {
      ReadFastPathSwitch on(nullptr);
      fast = tx_rows(q);
    }
    {
      ReadFastPathSwitch off("0");
      general = tx_rows(q);
    }
    EXPECT_EQ(fast, json::parse(expected));
    EXPECT_EQ(general, json::parse(expected));
  }
  EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
}

// The switch's values: unset and anything but the off words leave it on.
TEST_F(ReadFastPath, SwitchValues) {
  run("CREATE (:A {k: 1})");
  const std::string q = "MATCH (n:A) RETURN n.k";
  for (const char* v : {"0", "false", " OFF ", "No"}) {
    ReadFastPathSwitch s(v);
    EXPECT_FALSE(reads_fast(answer(q).sql)) << v;
  }
  for (const char* v : {static_cast<const char*>(nullptr), "1", "on", "yes", ""}) {
    ReadFastPathSwitch s(v);
    const Answer a = answer(q);
    EXPECT_TRUE(reads_fast(a.sql)) << (v ? v : "unset");
    EXPECT_EQ(a.rows, json::parse("[[1]]"));
  }
}

}  // namespace
}  // namespace read_fast_path_test
}  // namespace capi_test
