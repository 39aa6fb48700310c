// What a WITH carries into the next block, through the C interface.
//
// Named paths: a path carried through WITH keeps its own rows beside the
// paths the next block names (each path reads its own elements), through
// reads, SET and DETACH DELETE, and after a MERGE of the next block renumbers
// the rows (one row per match). Rows of UNWIND whose fields a write of the
// block read (a map) are carried as the values they are.
//
// Every case runs on a fresh graph; the expected rows are worked out by hand.
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace with_carries_test {
namespace {

using nlohmann::json;

// a -R-> b -R-> c -R-> d, b -R-> e; two M nodes k 1 and 2.
constexpr const char* kChain =
    "CREATE (a:P {name: 'a'}), (b:P {name: 'b'}), (c:P {name: 'c'}), (d:P {name: 'd'}), (e:P {name: 'e'}), "
    "(a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d), (b)-[:R]->(e), (:M {k: 1}), (:M {k: 2})";

// Statements run in order on a fresh graph; the rows of the last one are
// compared (its rows as JSON, or "error: <text>").
struct Steps {
  std::vector<std::string> statements;
  const char* expected;
};

class WithCarries : public ::testing::Test {
 protected:
  json run_steps(const std::vector<std::string>& statements) {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_open(nullptr, &db, &err), DALQ_OK);
    json out;
    std::vector<std::string> all{kChain};
    all.insert(all.end(), statements.begin(), statements.end());
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
      if (dalq_run(db, all[i].c_str(), &err) != DALQ_OK) {
        out = "error: " + take_err(err) + " (in: " + all[i] + ")";
        break;
      }
    if (out.is_null()) {
      DalqResultTable* t = nullptr;
      out = dalq_exec_one(db, all.back().c_str(), &t, &err) == DALQ_OK ? table_rows_json(t)
                                                                      : json("error: " + take_err(err));
    }
    dalq_close(db);
    return out;
  }
  void check(const std::vector<Steps>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statements.back());
      EXPECT_EQ(run_steps(c.statements), json::parse(c.expected));
    }
  }
};

const std::string kNames = "[n IN nodes(p) | n.name]";

TEST_F(WithCarries, PathsBesideTheNextBlocksPaths) {
  const std::string p = "MATCH p = (:P {name: 'a'})-[:R]->(y) WITH p, y ";
  check({
      {{p + "MATCH q = (y)-[:R]->(z) RETURN [n IN nodes(q) | n.name], " + kNames + ", length(q) ORDER BY z.name"},
       R"([[["b","c"],["a","b"],1],[["b","e"],["a","b"],1]])"},
      {{p + "MATCH q = (y)-[:R]->()-[:R]->(w) RETURN [n IN nodes(q) | n.name], length(q), length(p)"},
       R"([[["b","c","d"],2,1]])"},
      {{p + "MATCH q = (y)-[:R]->(z) WITH p, q, z MATCH s = (z)-[:R]->(w) "
            "RETURN " + kNames + ", [n IN nodes(q) | n.name], [n IN nodes(s) | n.name]"},
       R"([[["a","b"],["b","c"],["c","d"]]])"},
      // Renamed on the way.
      {{p + "WITH p AS pp, y MATCH p = (y)-[:R]->(z) RETURN [n IN nodes(pp) | n.name], " + kNames +
            " ORDER BY z.name"},
       R"([[["a","b"],["b","c"]],[["a","b"],["b","e"]]])"},
      // A walked path, and an OPTIONAL MATCH's path.
      {{p + "MATCH q = (y)-[:R*1..2]->(z) RETURN [n IN nodes(q) | n.name], " + kNames +
            " ORDER BY length(q), z.name"},
       R"([[["b","c"],["a","b"]],[["b","e"],["a","b"]],[["b","c","d"],["a","b"]]])"},
      {{p + "MATCH (y)-[:R]->(z) OPTIONAL MATCH q = (z)-[:R]->(w) RETURN z.name, [n IN nodes(q) | n.name], " + kNames +
            " ORDER BY z.name"},
       R"([["c",["c","d"],["a","b"]],["e",null,["a","b"]]])"},
      // The relationships of each path are its own.
      {{p + "MATCH q = (y)-[r:R]->(z) RETURN size(relationships(q)), relationships(q)[0] = r, "
            "relationships(p)[0] = r ORDER BY z.name"},
       R"([[1,true,false],[1,true,false]])"},
  });
}

TEST_F(WithCarries, PathsIntoWrites) {
  const std::string p = "MATCH p = (:P {name: 'a'})-[:R]->(y) WITH p, y ";
  const std::string all = "MATCH (n:P) RETURN n.name, n.hit ORDER BY n.name";
  check({
      {{p + "MATCH q = (y)-[:R]->(z) SET z.hit = length(q) + 10 * length(p)", all},
       R"([["a",null],["b",null],["c",11],["d",null],["e",11]])"},
      {{p + "MATCH q = (y)-[:R]->(z) WITH p, q UNWIND nodes(q) AS n SET n.hit = size(nodes(p))", all},
       R"([["a",null],["b",2],["c",2],["d",null],["e",2]])"},
      {{p + "MATCH q = (y)-[:R]->(z) WHERE z.name = 'c' DETACH DELETE q", "MATCH (n:P) RETURN n.name ORDER BY n.name"},
       R"([["a"],["d"],["e"]])"},
      {{p + "MATCH q = (y)-[:R]->(z) WHERE z.name = 'c' DETACH DELETE p", "MATCH (n:P) RETURN n.name ORDER BY n.name"},
       R"([["c"],["d"],["e"]])"},
      {{p + "MATCH q = (y)-[:R]->(z) DETACH DELETE q RETURN count(*)"}, "[[2]]"},
  });
}

// MERGE gives each binding row one row per matching M node: the carried
// paths and the block's own paths follow the rows they belong to.
TEST_F(WithCarries, PathsAfterAMergeRenumbersTheRows) {
  check({
      {{"MATCH p = (x:P)-[:R]->(y) WHERE x.name IN ['a', 'c'] WITH p, x MERGE (o:M) "
        "RETURN " + kNames + ", x.name, o.k ORDER BY x.name, o.k"},
       R"([[["a","b"],"a",1],[["a","b"],"a",2],[["c","d"],"c",1],[["c","d"],"c",2]])"},
      {{"MATCH p = (x:P)-[:R]->(y) WHERE x.name IN ['a', 'c'] WITH p, x ORDER BY x.name DESC MERGE (o:M) "
        "RETURN " + kNames + ", x.name, o.k ORDER BY x.name DESC, o.k"},
       R"([[["c","d"],"c",1],[["c","d"],"c",2],[["a","b"],"a",1],[["a","b"],"a",2]])"},
      {{"MATCH p = (x:P {name: 'a'})-[:R]->(y) WITH p, y MATCH (y)-[:R]->(z) MERGE (o:M) "
        "RETURN " + kNames + ", z.name, o.k ORDER BY z.name, o.k"},
       R"([[["a","b"],"c",1],[["a","b"],"c",2],[["a","b"],"e",1],[["a","b"],"e",2]])"},
      {{"MATCH p = (x:P {name: 'a'})-[:R]->(y) WITH p MERGE (o:M) MERGE (o2:M {k: o.k}) WITH p, o "
        "RETURN " + kNames + ", o.k ORDER BY o.k"},
       R"([[["a","b"],1],[["a","b"],2]])"},
      {{"MATCH p = (x:P)-[:R]->(y) WHERE x.name IN ['a', 'c'] MERGE (o:M) "
        "RETURN " + kNames + ", o.k ORDER BY x.name, o.k"},
       R"([[["a","b"],1],[["a","b"],2],[["c","d"],1],[["c","d"],2]])"},
      {{"MATCH p = (x:P {name: 'c'})-[:R]->(y) WITH p MERGE (o:M) DETACH DELETE p",
        "MATCH (n) RETURN toString(coalesce(n.name, n.k)) AS v ORDER BY v"},
       R"([["1"],["2"],["a"],["b"],["e"]])"},
  });
}

// A map row of UNWIND whose fields a write read, carried through WITH.
TEST_F(WithCarries, MapRowsAfterAWrite) {
  const std::string u = "UNWIND [{value: 'a', key: 1}, {value: 'b', key: 2, sub: {x: 5}}] AS m ";
  check({
      {{u + "CREATE (n:W {k: m.key}) WITH n, m RETURN m.value, n.k, m.sub.x ORDER BY n.k"}, R"([["a",1,null],["b",2,5]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m RETURN m ORDER BY m.key"}, R"([[{"key":1,"value":"a"}],[{"key":2,"sub":{"x":5},"value":"b"}]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH m AS mm RETURN mm.value ORDER BY mm.value"}, R"([["a"],["b"]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m WITH n, m RETURN m.value ORDER BY m.value"}, R"([["a"],["b"]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m ORDER BY m.key DESC LIMIT 1 RETURN m.value"}, R"([["b"]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m WHERE m.key = 2 RETURN m.value"}, R"([["b"]])"},
      {{u + "MATCH (x:P {name: 'a'}) SET x.k = m.key WITH x, m RETURN x.k, m.value ORDER BY m.value"}, R"([[2,"a"],[2,"b"]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m MATCH (w:W) WHERE w.k = m.key RETURN m.value, w.k ORDER BY w.k"},
       R"([["a",1],["b",2]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m CREATE (:Y {v: m.value, k: m.key})",
        "MATCH (y:Y) RETURN y.v, y.k ORDER BY y.k"},
       R"([["a",1],["b",2]])"},
      {{u + "CREATE (n:W {k: m.key}) WITH n, m UNWIND [1, 2] AS z RETURN z, m.value ORDER BY m.value, z"},
       R"([[1,"a"],[2,"a"],[1,"b"],[2,"b"]])"},
  });
}

}  // namespace
}  // namespace with_carries_test
}  // namespace capi_test
