// Single-node CREATEs kept from one call to the next and made again for each
// call's parameter values: the store must be what compiling every call afresh
// on the staged pipeline gives, and a kept program must go when what it was
// compiled against changed (a dictionary row rolled back, another
// connection's commit), while indexes made or dropped since keep working.
#include <functional>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace kept_write_test {
namespace {

using nlohmann::json;

class KeptWrite : public WriteDb {
 protected:
  // Parameters from a JSON object; a key holding the string "<missing>" is
  // left out.
  static DalqQueryParams* params_of(const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& [k, v] : values.items()) {
      if (v == "<missing>") continue;
      const std::string text = v.dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(k.c_str()), k.size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    return p;
  }

  static std::string run_on(DalqDatabase* db, const std::string& cypher, const json& values) {
    DalqQueryParams* p = params_of(values);
    DalqExecOptions opts{0, 0, p, 0};
    char* err = nullptr;
    const int rc = dalq_run_with_options(db, cypher.c_str(), &opts, &err);
    dalq_query_params_free(p);
    return rc == DALQ_OK ? std::string() : "error: " + take_err(err);
  }

  static std::string run_in(DalqTransaction* tx, const std::string& cypher, const json& values) {
    DalqQueryParams* p = params_of(values);
    DalqExecOptions opts{0, 0, p, 0};
    char* err = nullptr;
    const int rc = dalq_tx_run_with_options(tx, cypher.c_str(), &opts, &err);
    dalq_query_params_free(p);
    return rc == DALQ_OK ? std::string() : "error: " + take_err(err);
  }

  // The graph-shape rows as a statement of the transaction (or of the
  // database, without one) reads them.
  static json shape_rows(DalqDatabase* db, DalqTransaction* tx) {
    return sorted_rows_of(db, tx,
                          "SHOW CURRENT GRAPH SHAPE YIELD * RETURN element_kind, element_name, source_label, "
                          "target_label, property_name, observed_type, owner_count, present_count");
  }

  // The rows of a read as a statement of the transaction (or of the
  // database, without one) reads them, in sorted order.
  static json sorted_rows_of(DalqDatabase* db, DalqTransaction* tx, const char* text) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (tx != nullptr) {
      DalqTxExecStream* stream = nullptr;
      int has = 0;
      if (dalq_tx_exec_start(tx, text, &stream, &err) != DALQ_OK ||
          dalq_stream_tx_next_table(stream, &t, &has, &err) != DALQ_OK || has == 0) {
        if (stream) dalq_exec_tx_close(stream);
        return "error: " + take_err(err);
      }
      json out = table_json(t);
      dalq_exec_tx_close(stream);
      return out;
    }
    if (dalq_exec_one(db, text, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_json(t);
  }

  // Rows as table_json gives them.
  static json sorted(json rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The rows of a table in sorted order; the table is closed.
  static json table_json(DalqResultTable* t) {
    uint8_t* p = nullptr;
    size_t len = 0;
    json out = "no rows";
    if (dalq_table_json_rows_malloc(t, 1, &p, &len, nullptr) == DALQ_OK) {
      out = json::parse(std::string(reinterpret_cast<const char*>(p), len));
      std::sort(out.begin(), out.end());
      dalq_free(p, len);
    }
    dalq_table_close(t);
    return out;
  }

  // The nodes in id order, and the stored statistics with names in place of
  // ids (the two roads may number new names apart).
  static json store_of(DalqDatabase* db, const std::string& path) {
    json out = json::object();
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db, "MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)", &t, &err) != DALQ_OK)
      return "error: " + take_err(err);
    uint8_t* p = nullptr;
    size_t len = 0;
    if (dalq_table_json_rows_malloc(t, 1, &p, &len, nullptr) == DALQ_OK) {
      out["nodes"] = json::parse(std::string(reinterpret_cast<const char*>(p), len));
      dalq_free(p, len);
    }
    dalq_table_close(t);
    // Relationships by their ends' ids: the two roads make the same nodes in
    // the same order.
    if (dalq_exec_one(db, "MATCH (a)-[e]->(b) RETURN id(a), type(e), properties(e), id(b)", &t, &err) != DALQ_OK)
      return "error: " + take_err(err);
    if (dalq_table_json_rows_malloc(t, 1, &p, &len, nullptr) == DALQ_OK) {
      out["edges"] = json::parse(std::string(reinterpret_cast<const char*>(p), len));
      std::sort(out["edges"].begin(), out["edges"].end());
      dalq_free(p, len);
    }
    dalq_table_close(t);
    RawDb raw(path);
    const char* label = "COALESCE((SELECT type FROM label_type WHERE id = s.label_id), '')";
    out["scope"] = raw.texts(std::string("SELECT ") + label + " || '|' || owner_count FROM graph_shape_node_scope s");
    out["property"] = raw.texts(std::string("SELECT ") + label +
                                " || '|' || (SELECT name FROM key_dict WHERE id = s.key_id) || '|' || "
                                "storage_class || '|' || tag || '|' || present_count FROM graph_shape_node_property s");
    for (const char* part : {"scope", "property"}) std::sort(out[part].begin(), out[part].end());
    return out;
  }
};
DALQ_WRITE_SUITE(KeptWrite);

struct Case {
  const char* cypher;
  std::vector<json> values;
};

// Every call, twice round: the same outcome, nodes and statistics as a
// second database compiling each call afresh on the staged pipeline. Values
// change kind between calls, are null, lists, maps (refused), missing, and
// one parameter is the value of two properties; CREATEs, MERGEs by key and
// SETs of nodes found by key, with parameters as keys and as SET values;
// relationships between two nodes found by key. The texts run in autocommit
// and again with the calls of each text in one host transaction, where the
// kept programs run without a statement savepoint and count their
// statistics in memory: a statement of the transaction reads the same
// statistics as the reference.
TEST_P(KeptWrite, SameStoreAsCompilingEveryCallOnTheStagedPipeline) {
  const json names = json::array({"Ann", "O'Neil", "", 7, -1, 2.5, 0.0, true, false, nullptr, json::array({"x", "y"}),
                                  json::array({1, 2}), json::object({{"k", 1}}), "<missing>", "Ann", 7});
  std::vector<json> by_name;
  for (const auto& n : names) by_name.push_back({{"name", n}});
  std::vector<json> pairs;
  for (size_t i = 0; i < names.size(); ++i) pairs.push_back({{"name", names[i]}, {"age", names[names.size() - 1 - i]}});
  const std::vector<Case> cases = {
      {"CREATE (:Person {name: $name})", by_name},
      {"CREATE (:Person:Admin {name: $name, age: $age, c: 'x'})", pairs},
      {"CREATE ({a: $name, b: $name})", by_name},
      {"CREATE (n:Tag {name: $name}) SET n.age = $age", pairs},
      {"CREATE (:Fresh {k: $name})", by_name},
      {"CREATE (:Person {name: $name, n: $name + 'x'})", by_name},
      {"CREATE (:Person {name: 'fixed'})", {json::object(), json::object()}},
      {"MERGE (p:Person {name: $name}) SET p.age = $age", pairs},
      {"MERGE (p:Person {name: $name}) SET p.seen = true SET p.again = $name", by_name},
      {"MATCH (p:Person {name: $name}) SET p.score = $age, p.name2 = $name", pairs},
      {"MATCH (p:Person {age: $age}) SET p.age = $name", pairs},
      {"MERGE (p:Person {name: $name}) SET p.x = $age, p.x = $name", pairs},
      // Relationships between two nodes found by key, both keys "name".
      {"MATCH (a:Person {name: $name}), (b:Person {name: $age}) CREATE (a)-[:KNOWS]->(b)", pairs},
      {"MATCH (a:Person {name: $name}) MATCH (b:Tag {name: $age}) CREATE (b)<-[:TAGS {w: $name, c: 1}]-(a)", pairs},
      {"MATCH (a:Person {name: $name}), (b:Person {name: $name}) MERGE (a)-[:SELF]->(b)", by_name},
  };
  ScratchPath ref_path("kept_write_ref");
  DalqDatabase* ref = nullptr;
  ASSERT_EQ(dalq_open(ref_path.c_str(), &ref, nullptr), DALQ_OK);
  for (const bool in_tx : {false, true})
    for (const Case& c : cases) {
      DalqTransaction* tx = nullptr;
      if (in_tx) {
        ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
      }
      for (int round = 0; round < 2; ++round)
        for (const json& v : c.values) {
          std::string expected;
          {
            ScopedEnv staged("DALQ_SMALL_WRITE_FAST_PATH", "0");
            ScopedEnv fresh("DALQ_PROGRAM_CACHE", "0");
            expected = run_on(ref, c.cypher, v);
          }
          EXPECT_EQ(tx ? run_in(tx, c.cypher, v) : run_on(db_, c.cypher, v), expected)
              << c.cypher << " with " << v.dump() << (tx ? " in a transaction" : "");
        }
      if (!tx) continue;
      EXPECT_EQ(shape_rows(db_, tx), shape_rows(ref, nullptr)) << c.cypher << " in a transaction";
      ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
      expect_shape_exact(std::string(c.cypher) + " in a transaction");
    }
  EXPECT_EQ(store_of(db_, path_.str()), store_of(ref, ref_path.str()));
  expect_shape_exact("kept writes");
  dalq_close(ref);
}

// Writes of one node whose values are written in the text run as the text
// with those values as parameters, so that texts differing only in their
// values share one kept program: every text, each new, leaves the store
// and statistics that compiling it on the staged pipeline leaves, in
// autocommit and in a host transaction (committed, and rolled back, when
// nothing may stand). Values of every kind a literal writes, kinds changing
// between texts of one shape, and texts the rewrite leaves alone among them.
TEST_P(KeptWrite, LiteralTextsLeaveWhatTheStagedPipelineLeaves) {
  const std::vector<std::string> values = {"'Ann'", "'O\\'Neil'", "'caf\\u00e9\\n'", "''", "7", "0x1F", "9223372036854775807",
                                           "2.5", "1e3", "0.0", "true", "false", "-1", "null", "[1, 2]", "1 + 1"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const std::string& w = values[values.size() - 1 - i];
    texts.push_back("CREATE (:Lit {k: " + v + "})");
    texts.push_back("create (n:Lit:More {k: " + v + ", w: " + w + ", c: 'x'});");
    texts.push_back("MERGE (m:LitKey {k: " + v + "})");
    texts.push_back("CREATE ({k: " + w + "}) // " + std::to_string(i));
  }
  ScratchPath ref_path("kept_write_literal_ref");
  DalqDatabase* ref = nullptr;
  ASSERT_EQ(dalq_open(ref_path.c_str(), &ref, nullptr), DALQ_OK);
  for (const std::string mode : {"autocommit", "committed", "rolled back"}) {
    DalqTransaction* tx = nullptr;
    DalqTransaction* ref_tx = nullptr;
    if (mode != "autocommit") {
      ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
      ASSERT_EQ(dalq_tx_begin(ref, &ref_tx, nullptr), DALQ_OK);
    }
    for (const std::string& text : texts) {
      std::string expected;
      {
        ScopedEnv staged("DALQ_SMALL_WRITE_FAST_PATH", "0");
        ScopedEnv fresh("DALQ_PROGRAM_CACHE", "0");
        expected = ref_tx ? run_in(ref_tx, text, json::object()) : run_on(ref, text, json::object());
      }
      EXPECT_EQ(tx ? run_in(tx, text, json::object()) : run_on(db_, text, json::object()), expected)
          << text << " " << mode;
    }
    if (tx == nullptr) continue;
    EXPECT_EQ(shape_rows(db_, tx), shape_rows(ref, ref_tx)) << mode;
    if (mode == "committed") {
      ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
      ASSERT_EQ(dalq_tx_commit(ref_tx, nullptr), DALQ_OK);
    } else {
      ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
      ASSERT_EQ(dalq_tx_rollback(ref_tx, nullptr), DALQ_OK);
    }
    EXPECT_EQ(store_of(db_, path_.str()), store_of(ref, ref_path.str())) << mode;
    expect_shape_exact(std::string("literal texts, ") + mode);
  }
  dalq_close(ref);
}

// Inside a host transaction that is rolled back, a kept CREATE's first call
// made its label; a later statement takes the freed id for another label.
// The kept program must not write the other label's id.
TEST_P(KeptWrite, RolledBackDictionaryRowsDropTheProgram) {
  const char* text = "CREATE (:Fresh {k: $name})";
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  for (const char* name : {"a", "b"}) {
    DalqQueryParams* p = params_of({{"name", name}});
    DalqExecOptions opts{0, 0, p, 0};
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_run_with_options(tx, text, &opts, &err), DALQ_OK) << take_err(err);
    dalq_query_params_free(p);
  }
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  EXPECT_EQ(run("CREATE (:Other {k: 'o'})"), "");
  EXPECT_EQ(run_on(db_, text, {{"name", "c"}}), "");
  EXPECT_EQ(run_on(db_, text, {{"name", "d"}}), "");
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), n.k ORDER BY n.k"),
            json::parse(R"([[["Fresh"], "c"], [["Fresh"], "d"], [["Other"], "o"]])"));

  // A failed statement inside a host transaction undoes only its own names:
  // the kept program of an earlier statement stays true.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_run(tx, "CREATE (:Later {k: 'x'})", nullptr), DALQ_OK);
  EXPECT_NE(dalq_tx_run(tx, "UNWIND [1, null] AS x MERGE (:Doomed {k: x})", nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_run(tx, "CREATE (:Later {k: 'y'})", nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  EXPECT_EQ(run("CREATE (:Other2 {k: 'p'})"), "");
  EXPECT_EQ(run_on(db_, text, {{"name", "e"}}), "");
  EXPECT_EQ(rows("MATCH (n) WHERE n.k IN ['e', 'x', 'y', 'p'] RETURN labels(n), n.k ORDER BY n.k"),
            json::parse(R"([[["Fresh"], "e"], [["Other2"], "p"], [["Later"], "x"], [["Later"], "y"]])"));
  expect_shape_exact("rolled-back names");
}

// A lookup by a label or key no node had yet is not kept as "cannot match":
// once a node has them, the next call finds it.
TEST_P(KeptWrite, LookupsSeeLabelsAndKeysMadeSince) {
  const char* set = "MATCH (g:Ghost {name: $name}) SET g.seen = $seen";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_on(db_, set, {{"name", "a"}, {"seen", i}}), "");
  EXPECT_EQ(run("CREATE (:Other {nick: 'a'})"), "");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_on(db_, set, {{"name", "a"}, {"seen", i}}), "");
  EXPECT_EQ(run("CREATE (:Ghost {name: 'a'})"), "");
  EXPECT_EQ(run_on(db_, set, {{"name", "a"}, {"seen", 7}}), "");
  EXPECT_EQ(rows("MATCH (g:Ghost) RETURN g.name, g.seen"), json::parse(R"([["a", 7]])"));
  const char* merge = "MERGE (g:Ghost {name: $name}) SET g.seen = $seen";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_on(db_, merge, {{"name", i < 2 ? "b" : "a"}, {"seen", i}}), "");
  EXPECT_EQ(rows("MATCH (g:Ghost) RETURN g.name, g.seen ORDER BY g.name"), json::parse(R"([["a", 2], ["b", 1]])"));
  expect_shape_exact("lookups by new names");
}

// A stored text holding a NUL shares its first characters (up to the NUL)
// with a shorter text: a lookup of the shorter one must not find it, in
// autocommit and in a host transaction.
TEST_P(KeptWrite, TextsThatDifferAfterANulAreDifferentKeys) {
  const std::string with_nul("Bo\0b", 4);
  EXPECT_EQ(run_on(db_, "CREATE (:Person {name: $name})", {{"name", with_nul}}), "");
  EXPECT_EQ(run_on(db_, "MERGE (p:Person {name: $name}) SET p.n = 1", {{"name", "Bo"}}), "");
  EXPECT_EQ(run_on(db_, "MATCH (p:Person {name: $name}) SET p.hit = 1", {{"name", "Bo"}}), "");
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  EXPECT_EQ(run_in(tx, "MERGE (p:Person {name: $name}) SET p.m = 1", {{"name", "Bo"}}), "");
  EXPECT_EQ(run_in(tx, "MATCH (a:Person {name: $name}), (b:Person {name: $name}) CREATE (a)-[:SELF]->(b)",
                   {{"name", "Bo"}}),
            "");
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  EXPECT_EQ(rows("MATCH (p:Person) RETURN size(p.name), p.n, p.hit, p.m ORDER BY size(p.name)"),
            json::parse(R"([[2, 1, 1, 1], [4, null, null, null]])"));
  EXPECT_EQ(rows("MATCH (p)-[:SELF]->(q) RETURN size(p.name), size(q.name)"), json::parse(R"([[2, 2]])"));
  expect_shape_exact("texts that differ after a NUL");
}

// An index made after the program was kept indexes its nodes; one dropped
// since is not written to; the same for another connection's schema change
// and labels, and its commits between two calls.
TEST_P(KeptWrite, KeptProgramsFollowIndexesAndOtherConnections) {
  const char* text = "CREATE (:Person {name: $name})";
  for (const char* name : {"a", "b"}) ASSERT_EQ(run_on(db_, text, {{"name", name}}), "");
  ASSERT_EQ(run("CREATE INDEX person_name FOR (n:Person) ON (n.name)"), "");
  ASSERT_EQ(run_on(db_, text, {{"name", "c"}}), "");
  EXPECT_EQ(rows("MATCH (n:Person {name: 'c'}) RETURN n.name"), json::parse(R"([["c"]])"));
  EXPECT_NE(explain_text("MATCH (n:Person {name: 'c'}) RETURN n.name").find("person_name"), std::string::npos);
  ASSERT_EQ(run("DROP INDEX person_name"), "");
  ASSERT_EQ(run_on(db_, text, {{"name", "d"}}), "");
  EXPECT_EQ(rows("MATCH (n:Person {name: 'd'}) RETURN n.name"), json::parse(R"([["d"]])"));

  DalqDatabase* other = nullptr;
  ASSERT_EQ(dalq_open(path_.c_str(), &other, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_run(other, "CREATE INDEX person_name2 FOR (n:Person) ON (n.name)", nullptr), DALQ_OK);
  ASSERT_EQ(run_on(db_, text, {{"name", "e"}}), "");
  DalqResultTable* t = nullptr;
  ASSERT_EQ(dalq_exec_one(other, "MATCH (n:Person {name: 'e'}) RETURN count(*)", &t, nullptr), DALQ_OK);
  dalq_table_close(t);
  ASSERT_EQ(dalq_run(other, "CREATE (:Person:Admin {name: 'x'}), (:Person {name: 'y', age: 1})", nullptr), DALQ_OK);
  ASSERT_EQ(run_on(db_, text, {{"name", "f"}}), "");
  ASSERT_EQ(dalq_run(other, "DROP INDEX person_name2", nullptr), DALQ_OK);
  ASSERT_EQ(run_on(db_, text, {{"name", "g"}}), "");
  dalq_close(other);
  EXPECT_EQ(rows("MATCH (n:Person) RETURN n.name ORDER BY n.name"),
            json::parse(R"([["a"], ["b"], ["c"], ["d"], ["e"], ["f"], ["g"], ["x"], ["y"]])"));
  expect_shape_exact("index and other connection changes");
}

// Kept CREATEs inside a host transaction: every later statement, another
// connection after the commit, a savepoint rolled back or released and a
// rolled-back transaction see the statistics of the nodes that stand.
TEST_P(KeptWrite, StatisticsOfCreatesInATransactionFollowItsFate) {
  const char* text = "CREATE (:Person {name: $name})";
  const auto create = [&](DalqTransaction* tx, const json& name) {
    DalqQueryParams* p = params_of({{"name", name}});
    DalqExecOptions opts{0, 0, p, 0};
    char* err = nullptr;
    const int rc = dalq_tx_run_with_options(tx, text, &opts, &err);
    dalq_query_params_free(p);
    return rc == DALQ_OK ? std::string() : take_err(err);
  };
  const char* shape = "SHOW CURRENT GRAPH SHAPE YIELD element_kind, observed_type, owner_count, present_count "
                      "RETURN element_kind, observed_type, owner_count, present_count "
                      "ORDER BY element_kind, observed_type";
  const auto json_of = [](DalqResultTable* t) {
    uint8_t* p = nullptr;
    size_t len = 0;
    json out = "no rows";
    if (dalq_table_json_rows_malloc(t, 1, &p, &len, nullptr) == DALQ_OK) {
      out = json::parse(std::string(reinterpret_cast<const char*>(p), len));
      dalq_free(p, len);
    }
    dalq_table_close(t);
    return out;
  };
  // Calls of a kind seen before run the kept program.
  for (const json& n : {json("seed"), json("seed2"), json(0), json(1)}) ASSERT_EQ(run_on(db_, text, {{"name", n}}), "");
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  for (const json& n : {json("a"), json(2), json("b")}) ASSERT_EQ(create(tx, n), "");
  // A statement of the same transaction reads the counts.
  DalqTxExecStream* stream = nullptr;
  DalqResultTable* t = nullptr;
  int has = 0;
  ASSERT_EQ(dalq_tx_exec_start(tx, shape, &stream, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_stream_tx_next_table(stream, &t, &has, nullptr), DALQ_OK);
  ASSERT_EQ(has, 1);
  EXPECT_EQ(json_of(t), json::parse(R"([["node", null, 7, null], ["node_property", "INTEGER", 7, 3],
                                        ["node_property", "STRING", 7, 4]])"));
  dalq_exec_tx_close(stream);
  DalqSavepoint* sp = nullptr;
  ASSERT_EQ(dalq_tx_savepoint(tx, &sp, nullptr), DALQ_OK);
  for (const json& n : {json("c"), json("d")}) ASSERT_EQ(create(tx, n), "");
  ASSERT_EQ(dalq_sp_rollback(sp, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_savepoint(tx, &sp, nullptr), DALQ_OK);
  ASSERT_EQ(create(tx, "e"), "");
  ASSERT_EQ(dalq_sp_release(sp, nullptr), DALQ_OK);
  ASSERT_EQ(create(tx, "f"), "");
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  DalqDatabase* other = nullptr;
  ASSERT_EQ(dalq_open(path_.c_str(), &other, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_exec_one(other, shape, &t, nullptr), DALQ_OK);
  EXPECT_EQ(json_of(t), json::parse(R"([["node", null, 9, null], ["node_property", "INTEGER", 9, 3],
                                        ["node_property", "STRING", 9, 6]])"));
  dalq_close(other);
  expect_shape_exact("a committed transaction");

  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  for (const json& n : {json("g"), json(3)}) ASSERT_EQ(create(tx, n), "");
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(create(tx, "h"), "");
  dalq_tx_close(tx);
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(create(tx, "i"), "");
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  expect_shape_exact("rolled-back transactions");
  EXPECT_EQ(rows("MATCH (n:Person) RETURN count(n)"), json::parse("[[10]]"));
}

// Kept writes of every kind in host transactions, with another connection
// committing between the transactions: it deletes the node the MERGE made
// and adds nodes under a new label and key. Each transaction's writes see
// those commits (the MERGE makes its node again) and the statistics stay
// exact.
TEST_P(KeptWrite, TransactionsBetweenOtherConnectionsCommits) {
  const std::vector<std::pair<const char*, std::function<json(int)>>> writes = {
      {"CREATE (:Person {name: $name})", [](int r) { return json{{"name", "c" + std::to_string(r)}}; }},
      {"MERGE (p:Person {name: $name}) SET p.n = $n", [](int r) { return json{{"name", "m"}, {"n", r}}; }},
      {"MATCH (p:Person {name: $name}) SET p.score = $s",
       [](int r) { return json{{"name", "c" + std::to_string(r)}, {"s", r}}; }},
      {"MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE (a)-[:KNOWS]->(b)",
       [](int r) { return json{{"a", "c" + std::to_string(r)}, {"b", "m"}}; }},
  };
  // Two calls of each text in autocommit: later calls run kept programs.
  for (int r : {-2, -1})
    for (const auto& [text, values] : writes) ASSERT_EQ(run_on(db_, text, values(r)), "") << text;
  DalqDatabase* other = nullptr;
  ASSERT_EQ(dalq_open(path_.c_str(), &other, nullptr), DALQ_OK);
  for (int r = 0; r < 3; ++r) {
    DalqTransaction* tx = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    for (const auto& [text, values] : writes) ASSERT_EQ(run_in(tx, text, values(r)), "") << text << " round " << r;
    ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
    if (r == 2) break;
    ASSERT_EQ(dalq_run(other, "MATCH (p:Person {name: 'm'}) DETACH DELETE p", nullptr), DALQ_OK);
    const std::string made = "CREATE (:Person:Admin" + std::to_string(r) + " {name: 'o" + std::to_string(r) +
                             "', rank" + std::to_string(r) + ": " + std::to_string(r) + "})";
    ASSERT_EQ(dalq_run(other, made.c_str(), nullptr), DALQ_OK);
  }
  dalq_close(other);
  EXPECT_EQ(rows("MATCH (p:Person) WHERE NOT p.name STARTS WITH 'c-' OPTIONAL MATCH (p)-[:KNOWS]->(q) "
                 "RETURN p.name, size(labels(p)), p.score, p.n, q.name ORDER BY p.name"),
            json::parse(R"([["c0", 1, 0, null, null], ["c1", 1, 1, null, null], ["c2", 1, 2, null, "m"],
                            ["m", 1, null, 2, null], ["o0", 2, null, null, null], ["o1", 2, null, null, null]])"));
  expect_shape_exact("transactions between another connection's commits");
}

// Kept writes that find their nodes by key test each found node's label
// through the labels of its label group: nodes of other labels, without
// labels, with the label among others and in a group made after the program
// was kept; a group a rolled-back transaction made (and whose id a later
// group of other labels takes) is not taken for the earlier one's labels.
TEST_P(KeptWrite, KeptLookupsTestTheLabelsOfEveryGroup) {
  ASSERT_EQ(run("CREATE (:Person {name: 'a'}), (:Other {name: 'a'}), ({name: 'a'}), (:Person:Admin {name: 'b'}), "
                "(:Admin {name: 'b'})"),
            "");
  const char* set = "MATCH (p:Person {name: $name}) SET p.hit = $v";
  const char* merge = "MERGE (p:Person {name: $name}) SET p.m = $v";
  const char* link = "MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE (a)-[:KNOWS {v: $v}]->(b)";
  for (int v : {-2, -1}) {
    ASSERT_EQ(run_on(db_, set, {{"name", "none"}, {"v", v}}), "");
    ASSERT_EQ(run_on(db_, merge, {{"name", "m"}, {"v", v}}), "");
    ASSERT_EQ(run_on(db_, link, {{"a", "none"}, {"b", "none"}, {"v", v}}), "");
  }
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(run_in(tx, "CREATE (:Extra:Person:Admin {name: 'a'})", json::object()), "");
  ASSERT_EQ(run_in(tx, set, {{"name", "a"}, {"v", 1}}), "");
  ASSERT_EQ(run_in(tx, merge, {{"name", "a"}, {"v", 2}}), "");
  ASSERT_EQ(run_in(tx, link, {{"a", "a"}, {"b", "b"}, {"v", 3}}), "");
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  ASSERT_EQ(run_on(db_, set, {{"name", "b"}, {"v", 4}}), "");
  // A group made in a rolled-back transaction, then its id taken by a group
  // of other labels.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(run_in(tx, "CREATE (:Person:Temp {name: 'g'})", json::object()), "");
  ASSERT_EQ(run_in(tx, set, {{"name", "g"}, {"v", 5}}), "");
  ASSERT_EQ(run_in(tx, link, {{"a", "g"}, {"b", "b"}, {"v", 5}}), "");
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  ASSERT_EQ(run("CREATE (:Other:Temp2 {name: 'g'}), (:Person {name: 'h'})"), "");
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(run_in(tx, set, {{"name", "g"}, {"v", 6}}), "");
  ASSERT_EQ(run_in(tx, merge, {{"name", "g"}, {"v", 6}}), "");
  ASSERT_EQ(run_in(tx, link, {{"a", "g"}, {"b", "h"}, {"v", 6}}), "");
  ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
  EXPECT_EQ(rows("MATCH (n) WHERE n.name IN ['a', 'b', 'g', 'h'] OPTIONAL MATCH (n)-[e:KNOWS]->(t) "
                 "RETURN n.name, size(labels(n)), n:Person, n:Extra, n.hit, n.m, e.v, t:Admin "
                 "ORDER BY n.name, size(labels(n)), n:Person, n:Extra, n.m"),
            json::parse(R"([["a", 0, false, false, null, null, null, null],
                            ["a", 1, false, false, null, null, null, null],
                            ["a", 1, true, false, 1, 2, 3, true],
                            ["a", 3, true, true, 1, 2, 3, true],
                            ["b", 1, false, false, null, null, null, null],
                            ["b", 2, true, false, 4, null, null, null],
                            ["g", 1, true, false, null, 6, 6, false],
                            ["g", 2, false, false, null, null, null, null],
                            ["h", 1, true, false, null, null, null, null]])"));
  expect_shape_exact("lookups across label groups");
}

// Kept writes that find their nodes by a text key, before the key has a
// full-equality index, while it has one (made by this connection or
// another) and after it was dropped: every call finds the same nodes, in a
// host transaction and in autocommit.
TEST_P(KeptWrite, KeptLookupsFollowTheKeysTextIndex) {
  ASSERT_EQ(run("CREATE (:Person {name: 'a'}), (:Person {name: 'b'}), (:Other {name: 'a'}), "
                "(:Person {name: 'a2345678901234'}), (:Person {name: 'a2345678901235'})"),
            "");
  const std::vector<std::pair<const char*, std::function<json(int)>>> writes = {
      {"MATCH (p:Person {name: $name}) SET p.v = $v", [](int r) { return json{{"name", "a"}, {"v", r}}; }},
      {"MERGE (p:Person {name: $name}) SET p.m = $v",
       [](int r) { return json{{"name", "a2345678901234"}, {"v", r}}; }},
      {"MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE (a)-[:KNOWS {r: $v}]->(b)",
       [](int r) { return json{{"a", "a"}, {"b", "b"}, {"v", r}}; }},
  };
  DalqDatabase* other = nullptr;
  ASSERT_EQ(dalq_open(path_.c_str(), &other, nullptr), DALQ_OK);
  const std::vector<std::pair<const char*, DalqDatabase*>> steps = {
      {"", nullptr},
      {"CREATE INDEX person_name FOR (n:Person) ON (n.name)", db_},
      {"DROP INDEX person_name", db_},
      {"CREATE INDEX person_name2 FOR (n:Person) ON (n.name)", other},
      {"DROP INDEX person_name2", other},
  };
  int round = 0;
  for (const auto& [schema, on] : steps) {
    if (on != nullptr) {
      ASSERT_EQ(dalq_run(on, schema, nullptr), DALQ_OK) << schema;
    }
    for (const bool in_tx : {false, true}) {
      DalqTransaction* tx = nullptr;
      if (in_tx) {
        ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
      }
      for (const auto& [text, values] : writes) {
        for (int call = 0; call < 2; ++call, ++round) {
          ASSERT_EQ(in_tx ? run_in(tx, text, values(round)) : run_on(db_, text, values(round)), "")
              << text << " after " << schema;
        }
      }
      if (in_tx) {
        ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
      }
    }
  }
  dalq_close(other);
  const int last = round - 1;
  EXPECT_EQ(rows("MATCH (n) OPTIONAL MATCH (n)-[e:KNOWS]->() RETURN n.name, labels(n), n.v, n.m, count(e), max(e.r) "
                 "ORDER BY n.name, labels(n)"),
            json::parse("[[\"a\", [\"Other\"], null, null, 0, null], [\"a\", [\"Person\"], " +
                        std::to_string(last - 4) + ", null, 20, " + std::to_string(last) +
                        "], [\"a2345678901234\", [\"Person\"], null, " + std::to_string(last - 2) +
                        ", 0, null], [\"a2345678901235\", [\"Person\"], null, null, 0, null], "
                        "[\"b\", [\"Person\"], null, null, 0, null]]"));
  expect_shape_exact("lookups through a text index made and dropped");
}

// A kept CREATE that fails inside a host transaction (the file may not
// grow) leaves no part of its node: no node without its properties, no
// count. A node of several properties writes them one row at a time, so the
// file may fill up after some of them went in.
TEST_P(KeptWrite, FailedCreateInATransactionLeavesNothing) {
  struct Case {
    const char* text;
    const char* missing;  // nodes the failure must not leave behind
  };
  const Case cases[] = {
      {"CREATE (:Person {name: $name})", "MATCH (n:Person) WHERE n.name IS NULL RETURN count(n)"},
      {"CREATE (:Trio {a: $name, b: $name, c: $name})",
       "MATCH (n:Trio) WHERE n.a IS NULL OR n.b IS NULL OR n.c IS NULL RETURN count(n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* name : {"a", "b"}) ASSERT_EQ(run_on(db_, c.text, {{"name", name}}), "");
    int64_t pages = 0;
    {
      RawDb raw(path_.str());
      pages = raw.int_value("PRAGMA page_count");
    }
    ASSERT_EQ(run("PRAGMA max_page_count = " + std::to_string(pages + 4)), "");
    DalqTransaction* tx = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    std::string failure;
    int made = 0;
    for (; made < 200 && failure.empty(); ++made) {
      DalqQueryParams* p = params_of({{"name", std::string(1500, static_cast<char>('a' + made % 26))}});
      DalqExecOptions opts{0, 0, p, 0};
      char* err = nullptr;
      if (dalq_tx_run_with_options(tx, c.text, &opts, &err) != DALQ_OK) failure = take_err(err);
      dalq_query_params_free(p);
    }
    ASSERT_NE(failure, "") << "the file never filled up";
    // Whatever SQLite kept of the transaction commits (or it is gone).
    (void)dalq_tx_commit(tx, nullptr);
    ASSERT_EQ(run("PRAGMA max_page_count = 1000000000"), "");
    expect_shape_exact("a failed CREATE");
    EXPECT_EQ(rows(c.missing), json::parse("[[0]]"));
    EXPECT_EQ(run_on(db_, c.text, {{"name", "z"}}), "");
    expect_shape_exact("a CREATE after the failure");
  }
}

// Kept writes whose statement fails part way (a trigger refuses the value
// 'boom' after the statement wrote something), each in autocommit and inside
// a host transaction, leave nothing of it: no node without its properties, no
// relationship without its property, no half of a SET, no count; the id a
// failed node drew is drawn again, as after a statement SQLite rolled back,
// and the kept programs keep working. A savepoint or the transaction rolled
// back after kept writes leaves the graph and its statistics as they were.
TEST_P(KeptWrite, FailedOrRolledBackKeptWritesLeaveNothing) {
  ASSERT_EQ(run("CREATE (:Person {name: 'a', x: 1}), (:Person {name: 'b'}), (:Tag {name: 't'})"), "");
  {
    RawDb raw(path_.str());
    for (const char* on : {"INSERT ON node_property", "UPDATE OF value ON node_property", "INSERT ON edge_property"})
      ASSERT_EQ(raw.exec(std::string("CREATE TRIGGER \"refuse ") + on + "\" BEFORE " + on +
                         " WHEN NEW.value = 'boom' BEGIN SELECT RAISE(ABORT, 'refused value'); END"),
                "");
  }
  struct Write {
    const char* cypher;
    json fine, other, failing;  // two calls that work (the second runs the kept program), one that fails
  };
  const std::vector<Write> writes = {
      {"CREATE (:Person {name: $name})", {{"name", "c1"}}, {{"name", "c2"}}, {{"name", "boom"}}},
      {"CREATE (:Person {name: $name, nick: $nick})", {{"name", "d1"}, {"nick", "n"}}, {{"name", "d2"}, {"nick", 2}},
       {{"name", "d3"}, {"nick", "boom"}}},
      {"MERGE (p:Person {name: $name}) SET p.nick = $nick", {{"name", "a"}, {"nick", "m"}},
       {{"name", "e1"}, {"nick", 3}}, {{"name", "e2"}, {"nick", "boom"}}},
      {"MATCH (p:Person {name: $name}) SET p.x = $x, p.y = $y", {{"name", "a"}, {"x", 2}, {"y", "y"}},
       {{"name", "b"}, {"x", "x"}, {"y", true}}, {{"name", "a"}, {"x", 5}, {"y", "boom"}}},
      {"MATCH (p:Person {name: $name}) SET p.y = $y", {{"name", "a"}, {"y", 1.5}}, {{"name", "b"}, {"y", 7}},
       {{"name", "a"}, {"y", "boom"}}},
      {"MATCH (a:Person {name: $a}), (b:Tag {name: $b}) CREATE (a)-[:TAGS {w: $w}]->(b)",
       {{"a", "a"}, {"b", "t"}, {"w", 1}}, {{"a", "b"}, {"b", "t"}, {"w", "w"}}, {{"a", "a"}, {"b", "t"}, {"w", "boom"}}},
      {"MATCH (a:Person {name: $a}), (b:Person {name: $b}) MERGE (a)-[:KNOWS]->(b)", {{"a", "a"}, {"b", "b"}},
       {{"a", "b"}, {"b", "a"}}, json()},
  };
  for (const Write& w : writes) {
    ASSERT_EQ(run_on(db_, w.cypher, w.fine), "") << w.cypher;
    ASSERT_EQ(run_on(db_, w.cypher, w.other), "") << w.cypher;
  }
  const char* graph = "MATCH (n) OPTIONAL MATCH (n)-[e]->(m) RETURN id(n), labels(n), properties(n), type(e), "
                      "properties(e), id(m) ORDER BY id(n), id(m)";

  // Every failing call in each mode; the graph and its statistics are as
  // before each one, as the statement itself sees them.
  DalqTransaction* tx = nullptr;
  for (const bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in a host transaction" : "in autocommit");
    const json before = rows(graph);
    const json before_shape = shape_rows(db_, nullptr);
    if (in_tx) {
      ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    }
    const auto call = [&](const char* cypher, const json& values) {
      return in_tx ? run_in(tx, cypher, values) : run_on(db_, cypher, values);
    };
    for (const Write& w : writes) {
      if (w.failing.is_null()) continue;
      const std::string failed = call(w.cypher, w.failing);
      EXPECT_NE(failed.find("refused value"), std::string::npos) << w.cypher << ": " << failed;
      EXPECT_EQ(sorted_rows_of(db_, in_tx ? tx : nullptr, graph), sorted(before)) << w.cypher;
      EXPECT_EQ(shape_rows(db_, in_tx ? tx : nullptr), before_shape) << w.cypher;
    }
    // The next node takes the id the failed CREATEs drew.
    ASSERT_EQ(call("CREATE (:Person {name: $name})", {{"name", "after"}}), "");
    if (in_tx) {
      ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
    }
    json expected = before;
    expected.push_back(json::array({before.back()[0].get<int64_t>() + 1, {"Person"}, {{"name", "after"}}, nullptr,
                                    nullptr, nullptr}));
    EXPECT_EQ(rows(graph), expected);
    expect_shape_exact(in_tx ? "failed kept writes in a transaction" : "failed kept writes in autocommit");
  }

  // Kept writes of every kind, under a savepoint rolled back, then the
  // transaction rolled back; then the same committed around a savepoint
  // rolled back.
  const json base = rows(graph);
  const json base_shape = shape_rows(db_, nullptr);
  for (const bool commit : {false, true}) {
    ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    for (const Write& w : writes) ASSERT_EQ(run_in(tx, w.cypher, w.other), "") << w.cypher;
    DalqSavepoint* sp = nullptr;
    ASSERT_EQ(dalq_tx_savepoint(tx, &sp, nullptr), DALQ_OK);
    const json in_tx = shape_rows(db_, tx);
    for (const Write& w : writes) ASSERT_EQ(run_in(tx, w.cypher, w.fine), "") << w.cypher;
    ASSERT_EQ(dalq_sp_rollback(sp, nullptr), DALQ_OK);
    EXPECT_EQ(shape_rows(db_, tx), in_tx);
    if (!commit) {
      ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
      EXPECT_EQ(rows(graph), base);
      EXPECT_EQ(shape_rows(db_, nullptr), base_shape);
      continue;
    }
    ASSERT_EQ(dalq_tx_commit(tx, nullptr), DALQ_OK);
    EXPECT_EQ(shape_rows(db_, nullptr), in_tx);
  }
  expect_shape_exact("kept writes around rolled-back savepoints");
}

}  // namespace
}  // namespace kept_write_test
}  // namespace capi_test
