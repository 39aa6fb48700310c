// EXPLAIN and EXPLAIN ANALYZE through the C interface: the tables an
// explained statement yields in a stream, the trace readers and the compact
// text, and that explaining a write changes nothing, at database level and
// inside a host transaction.
#include "capi/admin_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// A trace read back through the readers: per step its title and, per
// statement, "kind|sql" and the plan lines.
struct ReadStatement {
  std::string kind, sql;
  std::vector<std::string> plan;
};
struct ReadStep {
  DalqExplainStepMeta meta;
  std::vector<ReadStatement> statements;
};
struct ReadPlan {
  std::string plan_id, cypher;
  std::vector<ReadStep> steps;
};

// SQLite's plan line of a search of `alias` through `index`: "USING INDEX",
// or "USING COVERING INDEX" where SQLite sees that the index covers the read.
bool searches_through(const std::string& plan, const std::string& alias, const std::string& index) {
  return plan.find("SEARCH " + alias + " USING INDEX " + index) != std::string::npos ||
         plan.find("SEARCH " + alias + " USING COVERING INDEX " + index) != std::string::npos;
}

std::vector<ReadPlan> read_trace(const DalqExplainTrace* t) {
  std::vector<ReadPlan> out;
  for (size_t p = 0; p < dalq_explain_trace_plan_count(t); ++p) {
    DalqExplainPlanMeta pm{};
    EXPECT_EQ(dalq_explain_trace_plan_meta(t, p, &pm), DALQ_OK);
    ReadPlan plan{str(pm.plan_id), str(pm.cypher), {}};
    EXPECT_EQ(pm.step_count, dalq_explain_trace_step_count(t, p));
    for (size_t s = 0; s < pm.step_count; ++s) {
      ReadStep step{};
      EXPECT_EQ(dalq_explain_trace_step_meta(t, p, s, &step.meta), DALQ_OK);
      EXPECT_EQ(step.meta.statement_count, dalq_explain_trace_statement_count(t, p, s));
      for (size_t i = 0; i < step.meta.statement_count; ++i) {
        DalqExplainStatementMeta sm{};
        EXPECT_EQ(dalq_explain_trace_statement_meta(t, p, s, i, &sm), DALQ_OK);
        ReadStatement st{str(sm.kind), str(sm.sql), {}};
        EXPECT_EQ(sm.plan_line_count, dalq_explain_trace_sqlite_plan_count(t, p, s, i));
        for (size_t l = 0; l < sm.plan_line_count; ++l) {
          DalqStrView line{};
          EXPECT_EQ(dalq_explain_trace_sqlite_plan_detail(t, p, s, i, l, &line), DALQ_OK);
          st.plan.push_back(str(line));
        }
        step.statements.push_back(std::move(st));
      }
      plan.steps.push_back(std::move(step));
    }
    out.push_back(std::move(plan));
  }
  return out;
}

std::string compact(const DalqExplainTrace* t) {
  uint8_t* p = nullptr;
  size_t len = 0;
  char* err = nullptr;
  EXPECT_EQ(dalq_explain_trace_compact_malloc(t, &p, &len, &err), DALQ_OK) << take_err(err);
  std::string out(reinterpret_cast<const char*>(p), len);
  dalq_free(p, len);
  return out;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class Explain : public AdminDb {
 protected:
  // A trace of the text (EXPLAIN ANALYZE when asked), at the level of the
  // open transaction when there is one; nullptr and the error on failure.
  DalqExplainTrace* explain(const std::string& cypher, bool analyze = false, std::string* error = nullptr) {
    DalqExplainTrace* t = nullptr;
    char* err = nullptr;
    int rc = 0;
    if (tx_) rc = analyze ? dalq_tx_explain_analyze(tx_, cypher.c_str(), &t, &err)
                          : dalq_tx_explain(tx_, cypher.c_str(), &t, &err);
    else rc = analyze ? dalq_explain_analyze(db_, cypher.c_str(), &t, &err) : dalq_explain(db_, cypher.c_str(), &t, &err);
    const std::string e = take_err(err);
    if (error) *error = e;
    else EXPECT_EQ(rc, DALQ_OK) << cypher << ": " << e;
    return rc == DALQ_OK ? t : nullptr;
  }
  // What a write could have changed: graph rows, statistics, dictionaries'
  // label groups and temp objects.
  std::vector<int64_t> footprint() const {
    std::vector<int64_t> out;
    const RawDb db = raw();
    for (const char* t : {"node", "edge", "node_property", "edge_property", "label_group", "graph_shape_node_scope",
                          "graph_shape_node_property", "graph_shape_edge_scope", "graph_shape_edge_property"})
      out.push_back(db.int_value(std::string("SELECT count(*) FROM ") + t));
    return out;
  }
};

TEST_F(Explain, ReadTraceShowsTheIndexSqliteUses) {
  ASSERT_EQ(run("CREATE (:Person {name: 'a'}), (:Person {name: 'b'})"), "");
  ASSERT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.name)"), "");
  DalqExplainTrace* t = explain("MATCH (n:Person {name: 'a'}) RETURN n.name");
  ASSERT_NE(t, nullptr);
  const auto plans = read_trace(t);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].plan_id, "1");
  EXPECT_EQ(plans[0].cypher, "EXPLAIN MATCH (n:Person {name: 'a'}) RETURN n.name");
  // The cleanup callback, begin and commit are not steps of the trace.
  ASSERT_EQ(plans[0].steps.size(), 1u);
  const ReadStep& step = plans[0].steps[0];
  EXPECT_EQ(step.meta.number, 1u);
  EXPECT_EQ(str(step.meta.title), "Return result");
  EXPECT_EQ(str(step.meta.source), "Op::YieldSelect");
  EXPECT_EQ(str(step.meta.phase), "runtime");
  EXPECT_EQ(str(step.meta.note), "Final projected SELECT");
  EXPECT_EQ(str(step.meta.op_index), "2");
  EXPECT_EQ(str(step.meta.group_id), "3");
  ASSERT_EQ(step.statements.size(), 1u);
  EXPECT_TRUE(contains(step.statements[0].sql, "INDEXED BY \"dalq_user_index=idx_np_^person__name_txt_full\""));
  bool uses_index = false;
  for (const std::string& line : step.statements[0].plan)
    uses_index = uses_index || searches_through(line, "anchor_np", "dalq_user_index=idx_np_^person__name_txt_full");
  EXPECT_TRUE(uses_index) << json(step.statements[0].plan);

  DalqExplainStatementMeta sm{};
  ASSERT_EQ(dalq_explain_trace_statement_meta(t, 0, 0, 0, &sm), DALQ_OK);
  EXPECT_EQ(sm.note.data, nullptr);
  EXPECT_EQ(sm.note.len, 0u);
  EXPECT_EQ(str(sm.stmt_id), "1");

  const std::string text = compact(t);
  EXPECT_EQ(text.rfind("\n== dalq EXPLAIN ==\nCypher -> Dalq steps -> transpiled SQL -> SQLite optimizer\n\nCYPHER  "
                       "[plan 1]\n",
                       0),
            0u);
  EXPECT_TRUE(contains(text, "  EXPLAIN MATCH (n:Person {name: 'a'}) RETURN n.name\n\n== STEP 1: Return result ==\nSQL      ["));
  const size_t first_plan_line = text.find("\nSQLITE\n  - ");
  ASSERT_NE(first_plan_line, std::string::npos);
  EXPECT_TRUE(searches_through(text.substr(first_plan_line, text.find('\n', first_plan_line + 12) - first_plan_line),
                               "anchor_np", "dalq_user_index=idx_np_^person__name_txt_full"))
      << text;
  dalq_explain_trace_close(t);

  // A write's row lookup by the key goes through the index as well.
  t = explain("MATCH (a:Person {name: 'a'}) CREATE (a)-[:KNOWS]->(:Person {name: 'c'})", true);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(searches_through(compact(t), "np_lu_va_0", "dalq_user_index=idx_np_^person__name_txt_full (value=?)"))
      << compact(t);
  dalq_explain_trace_close(t);

  // Without the index the plan says so too.
  ASSERT_EQ(run("DROP INDEX idx_np_Person__name"), "");
  t = explain("MATCH (n:Person {name: 'a'}) RETURN n.name");
  EXPECT_FALSE(contains(compact(t), "dalq_user_index=idx_np_^person__name_txt_full"));
  dalq_explain_trace_close(t);
}

TEST_F(Explain, ReadersAndCompactTextForms) {
  DalqExplainTrace* t = explain("MATCH (n) RETURN n");
  ASSERT_NE(t, nullptr);
  const size_t plans = dalq_explain_trace_plan_count(t);
  ASSERT_EQ(plans, 1u);
  DalqExplainPlanMeta pm{};
  pm.step_count = 77;
  EXPECT_EQ(dalq_explain_trace_plan_meta(t, plans, &pm), DALQ_EARG);
  EXPECT_EQ(pm.step_count, 77u);  // left unchanged
  EXPECT_EQ(dalq_explain_trace_plan_meta(t, 0, nullptr), DALQ_EARG);
  EXPECT_EQ(dalq_explain_trace_step_count(t, plans), 0u);
  const size_t steps = dalq_explain_trace_step_count(t, 0);
  DalqExplainStepMeta st{};
  EXPECT_EQ(dalq_explain_trace_step_meta(t, 0, steps, &st), DALQ_EARG);
  EXPECT_EQ(dalq_explain_trace_statement_count(t, 0, steps), 0u);
  DalqExplainStatementMeta sm{};
  EXPECT_EQ(dalq_explain_trace_statement_meta(t, 0, 0, 9, &sm), DALQ_EARG);
  EXPECT_EQ(dalq_explain_trace_sqlite_plan_count(t, 0, 0, 9), 0u);
  DalqStrView line{};
  EXPECT_EQ(dalq_explain_trace_sqlite_plan_detail(t, 0, 0, 0, 1000, &line), DALQ_EARG);
  EXPECT_EQ(dalq_explain_trace_sqlite_plan_detail(t, 0, 0, 0, 0, nullptr), DALQ_EARG);
  EXPECT_EQ(dalq_explain_trace_plan_count(nullptr), 0u);
  EXPECT_EQ(dalq_explain_trace_step_count(nullptr, 0), 0u);
  EXPECT_EQ(dalq_explain_trace_sqlite_plan_count(nullptr, 0, 0, 0), 0u);

  size_t len = 0;
  char* err = nullptr;
  ASSERT_EQ(dalq_explain_trace_compact_len(t, &len, &err), DALQ_OK);
  std::string buf(len, '\0');
  size_t written = 0;
  EXPECT_EQ(dalq_explain_trace_compact_write(t, reinterpret_cast<uint8_t*>(buf.data()), len, &written, &err), DALQ_OK);
  EXPECT_EQ(written, len);
  EXPECT_EQ(buf, compact(t));
  EXPECT_EQ(dalq_explain_trace_compact_write(t, reinterpret_cast<uint8_t*>(buf.data()), len - 1, &written, &err),
            DALQ_ESTATE);
  EXPECT_EQ(take_err(err), "destination buffer too small");
  EXPECT_EQ(dalq_explain_trace_compact_len(nullptr, &len, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_explain_trace_compact_write(t, nullptr, 10, &written, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  uint8_t* p = nullptr;
  EXPECT_EQ(dalq_explain_trace_compact_malloc(t, &p, nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");

  // A trace outlives its database.
  dalq_close(db_);
  db_ = nullptr;
  EXPECT_EQ(dalq_explain_trace_plan_count(t), 1u);
  EXPECT_FALSE(compact(t).empty());
  dalq_explain_trace_close(t);
  dalq_explain_trace_close(nullptr);
}

TEST_F(Explain, ArgumentsAndFailures) {
  DalqExplainTrace* t = reinterpret_cast<DalqExplainTrace*>(0x1);
  char* err = nullptr;
  EXPECT_EQ(dalq_explain(db_, "MATCH (n RETURN n", &t, &err), DALQ_EERR);
  EXPECT_FALSE(take_err(err).empty());
  EXPECT_EQ(t, reinterpret_cast<DalqExplainTrace*>(0x1));  // no handle written
  EXPECT_EQ(dalq_explain(nullptr, "RETURN 1", &t, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_explain_analyze(db_, nullptr, &t, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_explain(db_, "RETURN 1", nullptr, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");
  EXPECT_EQ(dalq_explain(db_, "RETURN '\xc3('", &t, &err), DALQ_EUTF);
  EXPECT_EQ(take_err(err), "openCypher not utf-8");
  EXPECT_EQ(dalq_tx_explain(nullptr, "RETURN 1", &t, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");

  // A step that fails ends the EXPLAIN with its error and leaves nothing
  // open: the next statement runs in a transaction of its own.
  ASSERT_EQ(run("CREATE (:A {n: 1})"), "");
  const auto before = footprint();
  std::string e;
  EXPECT_EQ(explain("MATCH (a:A) CREATE (:B {v: a.n + 'x' + true})", true, &e), nullptr);
  EXPECT_TRUE(contains(e, "cannot add a boolean")) << e;
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(run("CREATE (:C)"), "");
  EXPECT_EQ(rows("MATCH (c:C) RETURN count(c)"), json::parse("[[1]]"));
}

TEST_F(Explain, AnalyzeOfAWriteChangesNothing) {
  ASSERT_EQ(run("CREATE (:A {k: 1})"), "");
  const auto before = footprint();
  const std::string write = "MATCH (a:A) CREATE (a)-[:R {w: 2}]->(:B:C {name: 'x', list: [1, 2]})";
  DalqExplainTrace* t = explain(write, true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_temp_master"), 0);
  // The trace shows the inserts that ran (and were rolled back).
  const auto plans = read_trace(t);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].cypher, "EXPLAIN ANALYZE " + write);
  bool node_insert = false, edge_insert = false;
  for (const ReadStep& s : plans[0].steps)
    for (const ReadStatement& st : s.statements) {
      EXPECT_NE(st.kind, "EXEC-DDL");
      node_insert = node_insert || contains(st.sql, "INSERT INTO node(");
      edge_insert = edge_insert || contains(st.sql, "INSERT INTO edge(");
    }
  EXPECT_TRUE(node_insert && edge_insert) << compact(t);
  for (size_t i = 0; i < plans[0].steps.size(); ++i) EXPECT_EQ(plans[0].steps[i].meta.number, i + 1);
  dalq_explain_trace_close(t);
  // The write itself still runs as before.
  ASSERT_EQ(run(write), "");
  EXPECT_EQ(rows("MATCH (:A)-[r:R]->(b:B:C) RETURN r.w, b.name"), json::parse(R"([[2, "x"]])"));

  // The whole-graph clear runs its deletes inside the savepoint too.
  const auto full = footprint();
  t = explain("MATCH (n) DETACH DELETE n", true);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(contains(compact(t), "== STEP 1: Whole graph clear ==\nSQL 1.1  [EXEC-DELETE]\n  DELETE FROM edge_property\n"))
      << compact(t);
  dalq_explain_trace_close(t);
  EXPECT_EQ(footprint(), full);

  // Inside a host transaction: the host's own writes stay, the explained one goes.
  begin();
  ASSERT_EQ(run("CREATE (:Kept)"), "");
  t = explain("CREATE (:Gone {p: 1})-[:G]->(:Gone)", true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dalq_explain_trace_plan_count(t), 1u);
  dalq_explain_trace_close(t);
  t = explain("MATCH (k:Kept) RETURN k");
  ASSERT_NE(t, nullptr);
  dalq_explain_trace_close(t);
  EXPECT_EQ(rows("MATCH (g:Gone) RETURN count(g)"), json::parse("[[0]]"));
  ASSERT_EQ(run("CREATE (:Kept)"), "");
  commit();
  EXPECT_EQ(rows("MATCH (k:Kept) RETURN count(k)"), json::parse("[[2]]"));
  EXPECT_EQ(rows("MATCH (g:Gone) RETURN count(g)"), json::parse("[[0]]"));
}

TEST_F(Explain, StatementTextForms) {
  // An explicit EXPLAIN in the text wins over the function's ANALYZE.
  DalqExplainTrace* t = explain("  explain MATCH (n) RETURN n", true);
  ASSERT_NE(t, nullptr);
  DalqExplainPlanMeta pm{};
  ASSERT_EQ(dalq_explain_trace_plan_meta(t, 0, &pm), DALQ_OK);
  EXPECT_EQ(str(pm.cypher), "explain MATCH (n) RETURN n");
  dalq_explain_trace_close(t);
  // A first line that is EXPLAIN alone is left out of the Cypher.
  t = explain("EXPLAIN\nMATCH (n)\nRETURN n");
  ASSERT_EQ(dalq_explain_trace_plan_meta(t, 0, &pm), DALQ_OK);
  EXPECT_EQ(str(pm.cypher), "MATCH (n)\nRETURN n");
  EXPECT_EQ(str(pm.plan_id), "2");
  EXPECT_TRUE(contains(compact(t), "CYPHER  [plan 2]\n  MATCH (n)\n  RETURN n\n\n"));
  dalq_explain_trace_close(t);
  // Two EXPLAIN statements in one text: two plans, each with the whole text.
  t = explain("EXPLAIN MATCH (a) RETURN a; EXPLAIN MATCH (b) RETURN b");
  const auto plans = read_trace(t);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].plan_id, "3");
  EXPECT_EQ(plans[1].plan_id, "4");
  EXPECT_EQ(plans[1].steps.size(), 1u);
  dalq_explain_trace_close(t);
}

TEST_F(Explain, StreamYieldsTheExplainTables) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})"), "");
  const auto t = tables("EXPLAIN MATCH (n:P) RETURN n.name");
  std::vector<std::vector<std::string>> columns;
  for (const Table& x : t) columns.push_back(x.columns);
  const std::vector<std::string> step = {"plan_id", "group_id", "op_index", "phase", "title", "source", "note"};
  const std::vector<std::string> statement = {"plan_id", "group_id", "stmt_id", "kind", "sql", "note"};
  const std::vector<std::string> plan = {"id", "parent", "notused", "detail"};
  EXPECT_EQ(columns, (std::vector<std::vector<std::string>>{
                         {"section", "note"}, {"plan_id", "section", "cypher"}, step, step, statement, plan}));
  EXPECT_EQ(t[0].rows[0][0], "dalq EXPLAIN");
  EXPECT_EQ(t[2].rows, json::parse(R"([[1, 1, 0, "runtime", "Native callback", "Op::NativeStep",
                                       "Runtime callback executed inside explain savepoint"]])"));
  EXPECT_EQ(t[3].rows[0][4], "Return result");
  // No row of the data itself.
  for (const Table& x : t) EXPECT_NE(x.columns, std::vector<std::string>{"n.name"});
  EXPECT_EQ(t.back().columns, plan);

  // Inside a transaction the same tables come, and the transaction goes on.
  begin();
  ASSERT_EQ(run("CREATE (:Q0)"), "");
  const auto in_tx = tables("EXPLAIN CREATE (:Q)");
  EXPECT_EQ(in_tx.front().columns, (std::vector<std::string>{"section", "note"}));
  // Plan ids count explained statements only.
  EXPECT_EQ(in_tx[1].rows[0][0], 2);
  EXPECT_EQ(rows("MATCH (q:Q) RETURN count(q)"), json::parse("[[0]]"));
  commit();
}

}  // namespace
}  // namespace capi_test
