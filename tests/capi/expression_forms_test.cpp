// Map projections, reduce() and the subquery expressions COUNT { } and
// EXISTS { } without RETURN, through the C interface: in RETURN, WITH, the
// WHERE of MATCH and WITH, ORDER BY, aggregates and written values, over a
// small graph whose answers are worked out by hand.
#include <string>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace expression_forms_test {
namespace {

using nlohmann::json;

// ann -K{w:2}-> bob, ann -K{w:5}-> cy, bob -K{w:1}-> cy, cy -L-> q.
class ExpressionForms : public SmallGraphDb {
 protected:
  ExpressionForms()
      : SmallGraphDb(
            "CREATE (a:P {name: 'ann', age: 30, city: 'x'})-[:K {w: 2}]->(b:P {name: 'bob', age: 25}), "
            "(a)-[:K {w: 5}]->(c:P {name: 'cy', age: 40}), (b)-[:K {w: 1}]->(c), (c)-[:L]->(:Q {name: 'q'})") {}

  std::string column(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, q.c_str(), &opts_, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    const uint8_t* p = nullptr;
    size_t len = 0;
    std::string out = dalq_table_column_name(t, 0, &p, &len) == DALQ_OK ? std::string(reinterpret_cast<const char*>(p), len)
                                                                       : "no column";
    dalq_table_close(t);
    return out;
  }
  // The rows, or "error: " and the first line of the error.
  json outcome(const std::string& q) {
    json r = rows(q);
    if (r.is_string()) {
      const std::string s = r.get<std::string>();
      return s.substr(0, s.find('\n'));
    }
    return r;
  }
};

TEST_F(ExpressionForms, MapProjections) {
  const CaseTable cases = {
      {"MATCH (n:P) RETURN n {.name, .age} ORDER BY n.name",
       R"([[{"age":30,"name":"ann"}],[{"age":25,"name":"bob"}],[{"age":40,"name":"cy"}]])"},
      // .* with entries of its own, which win; keys come out in key order.
      {"MATCH (n:P {name: 'ann'}) RETURN n {.*, age: n.age + 1, extra: true}",
       R"([[{"age":31,"city":"x","extra":true,"name":"ann"}]])"},
      {"MATCH (n:P {name: 'bob'}) RETURN n {.city, .name}", R"([[{"city":null,"name":"bob"}]])"},
      {"MATCH (:P {name: 'ann'})-[r:K]->(m) RETURN r {.w, to: m.name} ORDER BY r.w",
       R"([[{"to":"bob","w":2}],[{"to":"cy","w":5}]])"},
      {"MATCH (:P {name: 'bob'})-[r:K]->() RETURN r {.*}", R"([[{"w":1}]])"},
      // A map, a variable selector; a later entry of a key replaces an earlier.
      {"WITH {a: 1, b: [2]} AS m, 5 AS k RETURN m {.b, k, .*}", R"([[{"a":1,"b":[2],"k":5}]])"},
      {"WITH {a: 1} AS m RETURN m {a: 2, .a} AS x, m {.a, a: 2} AS y", R"([[{"a":1},{"a":2}]])"},
      {"WITH {a: 1} AS m RETURN m {} AS e", R"([[{}]])"},
      {"OPTIONAL MATCH (n:Nope) RETURN n {.name}, n {.*}", "[[null, null]]"},
      // Nested in lists, maps and other projections.
      {"MATCH (n:P {name: 'ann'}) RETURN {who: n {.name}, friends: [(n)-[:K]->(f) | f {.name, .age}]}",
       R"([[{"friends":[{"age":25,"name":"bob"},{"age":40,"name":"cy"}],"who":{"name":"ann"}}]])"},
      {"MATCH (n:P {name: 'bob'}) RETURN [n {.name}, n {o: n {.age}}]", R"([[[{"name":"bob"},{"o":{"age":25}}]]])"},
      // After WITH, in WHERE and ORDER BY, aggregated.
      {"MATCH (n:P) WITH n {.name, .age} AS m WHERE m.age > 26 RETURN m.name ORDER BY m.name", R"([["ann"],["cy"]])"},
      {"MATCH (n:P) RETURN n.name ORDER BY n {.age}.age DESC", R"([["cy"],["ann"],["bob"]])"},
      {"MATCH (n:P) WHERE n.age < 30 RETURN collect(n {.name})", R"([[[{"name":"bob"}]]])"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  EXPECT_EQ(column("MATCH (n:P) RETURN n {.name, .*, k: 1} LIMIT 1"), "n {.name, .*, k: 1}");
  // Written: the projection as the map of SET +=.
  write("MATCH (n:P {name: 'bob'}) SET n += n {.age, older: n.age + 1}");
  EXPECT_EQ(rows("MATCH (n:P {name: 'bob'}) RETURN n.older, n.age"), json::array({{26, 25}}));
}

TEST_F(ExpressionForms, Reduce) {
  const CaseTable cases = {
      {"RETURN reduce(s = 0, x IN [1, 2, 3] | s + x)", "[[6]]"},
      {"RETURN reduce(s = 0, x IN [] | s + x), reduce(s = 0, x IN null | s + x), reduce(s = 0, x IN [1, null, 2] | s + x)",
       "[[0, null, null]]"},
      {"RETURN reduce(l = [], x IN [1, 2, 3] | l + [x * x])", "[[[1, 4, 9]]]"},
      {"RETURN reduce(s = '', x IN ['a', 'b', 'c'] | x + s)", R"([["cba"]])"},
      // Nested; the inner one rebinding both names hides the outer ones.
      {"RETURN reduce(a = 0, l IN [[1, 2], [3]] | a + reduce(b = 0, y IN l | b + y))", "[[6]]"},
      {"RETURN reduce(acc = 0, x IN [1, 2] | acc + reduce(acc = 10, x IN [x] | acc + x))", "[[23]]"},
      {"RETURN reduce(acc = 0, x IN [1, 2] | reduce(acc = acc, x IN [x] | acc + x))", "[[3]]"},
      // Over the graph: per row, in WHERE, over an aggregate, carrying nodes.
      {"MATCH p = (:P {name: 'ann'})-[:K*]->(:P {name: 'cy'}) RETURN reduce(w = 0, r IN relationships(p) | w + r.w) AS w "
       "ORDER BY w",
       "[[3], [5]]"},
      {"MATCH (n:P) WHERE reduce(s = 0, x IN [n.age, 5] | s + x) > 35 RETURN n.name", R"([["cy"]])"},
      {"MATCH (n:P) RETURN reduce(s = 0, x IN collect(n.age) | s + x)", "[[95]]"},
      {"MATCH (n:P) WITH collect(n) AS ns RETURN reduce(b = head(ns), m IN ns | CASE WHEN m.age > b.age THEN m ELSE b END)"
       ".name",
       R"([["cy"]])"},
      {"UNWIND [1, 2] AS k RETURN k, reduce(s = k, x IN [1, 2, 3] | s * x) ORDER BY k", "[[1, 6], [2, 12]]"},
      {"MATCH (n:P) RETURN n.name ORDER BY reduce(s = 0, x IN [n.age] | s - x)", R"([["cy"],["ann"],["bob"]])"},
      // Each element is read once however long the list.
      {"RETURN reduce(s = 0, x IN range(1, 100000) | s + x)", "[[5000050000]]"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  // Named as the renderer writes expressions (operators without blanks).
  EXPECT_EQ(column("RETURN reduce(s = 0, x IN [1, 2] | s + x)"), "reduce(s = 0, x IN [1, 2] | s+x)");
  write("MATCH (n:P {name: 'bob'}) SET n.r = reduce(s = 0, x IN range(1, 4) | s + x)");
  EXPECT_EQ(rows("MATCH (n:P {name: 'bob'}) RETURN n.r"), json::array({{10}}));
}

TEST_F(ExpressionForms, CountAndExistsSubqueries) {
  const CaseTable cases = {
      {"MATCH (n:P) RETURN n.name, COUNT { (n)-[:K]->() } AS c ORDER BY n.name", R"([["ann",2],["bob",1],["cy",0]])"},
      {"MATCH (n:P) RETURN n.name, COUNT { (n)-[:K]->(m) WHERE m.age > 26 } ORDER BY n.name",
       R"([["ann",1],["bob",1],["cy",0]])"},
      {"MATCH (n:P) RETURN n.name, COUNT { MATCH (n)-[:K]->(m) WHERE m.age > 26 } ORDER BY n.name",
       R"([["ann",1],["bob",1],["cy",0]])"},
      {"MATCH (n:P) WHERE COUNT { (n)-->() } >= 1 RETURN n.name ORDER BY n.name", R"([["ann"],["bob"],["cy"]])"},
      {"MATCH (n:P) RETURN n.name ORDER BY COUNT { (n)<-[:K]-() } DESC, n.name", R"([["cy"],["bob"],["ann"]])"},
      {"MATCH (n:P) WITH n, COUNT { (n)--() } AS d WHERE d > 2 RETURN n.name", R"([["cy"]])"},
      {"MATCH (n:P) RETURN sum(COUNT { (n)-->() })", "[[4]]"},
      {"RETURN COUNT { ()-[:K]->() }", "[[3]]"},
      // A pattern of one node: the nodes it finds, correlated or not.
      {"MATCH (n:P) RETURN n.name, COUNT { (m:P) WHERE m.age > n.age } AS c ORDER BY n.name",
       R"([["ann",1],["bob",2],["cy",0]])"},
      {"RETURN COUNT { (:P) }, COUNT { () }", "[[3, 4]]"},
      {"UNWIND [26, 35] AS a RETURN a, COUNT { MATCH (m:P) WHERE m.age > a } AS c ORDER BY a", "[[26, 2], [35, 1]]"},
      {"MATCH (n:P) WHERE COUNT { (n) WHERE n.age > 28 } = 1 RETURN n.name ORDER BY n.name", R"([["ann"],["cy"]])"},
      {"MATCH (n:P) RETURN n.name, EXISTS { MATCH (n)-[:K]->(m) WHERE m.age > 30 } AS e ORDER BY n.name",
       R"([["ann",true],["bob",true],["cy",false]])"},
      {"MATCH (n:P) WHERE NOT EXISTS { MATCH (n)-[:K]->() } RETURN n.name", R"([["cy"]])"},
      {"MATCH (n:P) WITH n WHERE EXISTS { MATCH (n)-[:L]->(:Q) } RETURN n.name", R"([["cy"]])"},
      {"MATCH (n:P) RETURN n.name ORDER BY EXISTS { MATCH (n)<-[:K]-() }, n.name", R"([["ann"],["bob"],["cy"]])"},
      // What is not built says so, at the subquery.
      {"MATCH (n:P) RETURN COUNT { (n)-->(m), (m)-->() }", "error: Error: COUNT { } of several patterns is not supported yet"},
      {"MATCH (n:P) RETURN COUNT { MATCH (n)-->(m) RETURN m }",
       "error: Error: COUNT { } of anything but one MATCH (with its WHERE) is not supported yet"},
      {"MATCH (n:P) RETURN EXISTS { MATCH (n)-->(m) MATCH (m)-->() }",
       "error: Error: EXISTS { } without RETURN over anything but one MATCH (with its WHERE) is not supported yet"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  write("MATCH (n:P {name: 'ann'}) SET n.c = COUNT { (n)-->() }, n.e = EXISTS { MATCH (n)-[:L]->() }");
  EXPECT_EQ(rows("MATCH (n:P {name: 'ann'}) RETURN n.c, n.e"), json::array({{2, false}}));
}

// A pattern comprehension naming its path: the path of each match, from the
// pattern's first node to its last as written.
TEST_F(ExpressionForms, PatternComprehensionsNamingTheirPath) {
  const CaseTable cases = {
      {"MATCH (n:P {name: 'ann'}) RETURN [p = (n)-[:K]->(m) | [x IN nodes(p) | x.name]] AS ps",
       R"([[[["ann","bob"],["ann","cy"]]]])"},
      {"MATCH (n:P) RETURN n.name, [p = (n)<-[:K]-(m) WHERE m.age > 26 | [r IN relationships(p) | r.w]] ORDER BY n.name",
       R"([["ann",[]],["bob",[[2]]],["cy",[[5]]]])"},
      {"MATCH (n:P {name: 'cy'}) RETURN [p = (n)<-[:K]-()<-[:K]-(a) | a.name + ':' + toString(length(p))]",
       R"([[["ann:2"]]])"},
      {"MATCH (n:P {name: 'bob'}) RETURN [p = (n)-->() | p] = [p = (n)-->() | p], size([p = (n)--() | p])",
       "[[true, 2]]"},
      // In WITH, ORDER BY, aggregated, and as a written value.
      {"MATCH (n:P) WITH n, [p = (n)-[:K]-() | length(p)] AS l RETURN n.name, l ORDER BY n.name",
       R"([["ann",[1,1]],["bob",[1,1]],["cy",[1,1]]])"},
      {"MATCH (n:P) RETURN n.name ORDER BY size([p = (n)--() | p]) DESC, n.name", R"([["cy"],["ann"],["bob"]])"},
      {"MATCH (n:P) RETURN collect(size([p = (n)-[:K]->() | p])) AS c", "[[[2, 1, 0]]]"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  write("MATCH (n:P {name: 'ann'}) SET n.lens = [p = (n)-[:K]->()-[:K]->() | length(p)]");
  EXPECT_EQ(rows("MATCH (n:P {name: 'ann'}) RETURN n.lens"), json::array({{json::array({2})}}));
  // A path over a variable-length relationship is refused where it is named.
  EXPECT_EQ(outcome("MATCH (n:P) RETURN [p = (n)-[*]->() | p]"),
            "error: Invalid query: a path named in a pattern comprehension with a variable-length relationship is "
            "not supported yet");
}

// length(), nodes() and relationships() of the path a comprehension names,
// and their elements at a constant place (head() and last() too), read the
// match's elements; a place past either end is null.
TEST_F(ExpressionForms, PathPartsByPlace) {
  const CaseTable cases = {
      {"MATCH (n:P {name: 'ann'}) RETURN [p = (n)-[:K]->()-[:K]->() | [length(p), nodes(p)[1].name, "
       "nodes(p)[-1].name, relationships(p)[1].w, head(relationships(p)).w, last(nodes(p)).age, nodes(p)[3], "
       "nodes(p)[-4], size(nodes(p))]]",
       R"([[[[2,"bob","cy",1,2,40,null,null,3]]]])"},
      {"MATCH (n:P {name: 'bob'}) RETURN [p = (n)<-[r]-(m) | [relationships(p)[0] = r, nodes(p)[1] = m, "
       "nodes(p)[0] = n, relationships(p)[0].w]]",
       R"([[[[true,true,true,2]]]])"},
      {"MATCH (n:P {name: 'cy'}) RETURN [p = (n)-[:L]->() | [labels(nodes(p)[1]), type(relationships(p)[0]), "
       "[x IN nodes(p) | x.name]]]",
       R"([[[[["Q"],"L",["cy","q"]]]]])"},
      // In the WHERE of MATCH, in WITH and ORDER BY.
      {"MATCH (n:P) WHERE [p = (n)-[:K]->() | nodes(p)[1].age] = [25, 40] RETURN n.name", R"([["ann"]])"},
      {"MATCH (n:P) WITH n, [p = (n)<-[:K]-() | relationships(p)[0].w] AS ws RETURN n.name, ws ORDER BY n.name",
       R"([["ann",[]],["bob",[2]],["cy",[5,1]]])"},
      {"MATCH (n:P) RETURN n.name ORDER BY [p = (n)-->() | nodes(p)[-1].name][0] DESC, n.name",
       R"([["cy"],["bob"],["ann"]])"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  write("MATCH (n:P {name: 'ann'}) SET n.far = [p = (n)-[:K]->() | nodes(p)[-1].name + toString(length(p))]");
  EXPECT_EQ(rows("MATCH (n:P {name: 'ann'}) RETURN n.far"), json::parse(R"([[["bob1","cy1"]]])"));
  // A WHERE that reads the path is refused by name; one that reads the
  // elements the path holds is answered.
  for (const char* q : {"MATCH (n:P) RETURN [p = (n)-->() WHERE length(p) > 0 | 1]",
                        "MATCH (n:P) RETURN [p = (n)-->(m) WHERE nodes(p)[1].age > 1 | m.name]",
                        "MATCH (n:P) RETURN size([p = (n)-->() WHERE p IS NOT NULL | 1])"})
    EXPECT_EQ(outcome(q),
              "error: Invalid query: a pattern comprehension's WHERE that reads the path it names ('p') is not "
              "supported yet; read it after the |, or test the pattern's elements")
        << q;
  EXPECT_EQ(outcome("MATCH (n:P {name: 'ann'}) RETURN [p = (n)-->(m) WHERE m.age > 26 | nodes(p)[1].name]"),
            json::parse(R"([[["cy"]]])"));
}

}  // namespace
}  // namespace expression_forms_test
}  // namespace capi_test
