// Every scalar function answers the same wherever it is written: in RETURN
// of a MATCH read, in a MATCH WHERE, after WITH, over an UNWIND row, inside a
// list comprehension, and as a property value of CREATE, MERGE and SET (each
// write with the small-write fast path off and with the switch unset). The
// answer on literals in a RETURN-only statement is checked against a value
// worked out by hand (or by libm here), then every other place must give that
// same answer.
#include <cmath>

#include "capi/write_fixture.h"

namespace capi_test {
namespace functions_everywhere_test {
namespace {

using nlohmann::json;

class FunctionsEverywhere : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:F {s: ' Hello Wörld ', t: 'a,b,c', n: -2.5, i: 16, l: [3, 1, 2], b: 'true', z: 0.5, "
                  "p: 3.14159, v: [3.0, 4.0], u: 'Straße İst ﬁne'})-[:R {w: 2}]->(:G {s: 'end'})"),
              "");
  }
};

// One call with `#` where its first argument goes: the property `prop` of the
// node (f:F) or the literal `lit`, which is that property's value.
struct Call {
  const char* call;
  const char* prop;
  const char* lit;
  const char* expected;  // the answer as JSON
};

const Call kCalls[] = {
    {"toUpper(#)", "s", "' Hello Wörld '", R"(" HELLO WÖRLD ")"},
    {"upper(#)", "t", "'a,b,c'", R"("A,B,C")"},
    {"toLower(#)", "s", "' Hello Wörld '", R"(" hello wörld ")"},
    // Characters whose other case is two or three characters long.
    {"toUpper(#)", "u", "'Straße İst ﬁne'", R"("STRASSE İST FINE")"},
    {"toLower(#)", "u", "'Straße İst ﬁne'", "\"straße i\u0307st ﬁne\""},
    {"size(toUpper(#))", "u", "'Straße İst ﬁne'", "16"},
    {"trim(#)", "s", "' Hello Wörld '", R"("Hello Wörld")"},
    {"ltrim(#)", "s", "' Hello Wörld '", R"("Hello Wörld ")"},
    {"rtrim(#)", "s", "' Hello Wörld '", R"(" Hello Wörld")"},
    {"left(#, 3)", "s", "' Hello Wörld '", R"(" He")"},
    {"right(#, 4)", "s", "' Hello Wörld '", R"("rld ")"},
    {"replace(#, 'l', 'L')", "s", "' Hello Wörld '", R"(" HeLLo WörLd ")"},
    {"substring(#, 1, 5)", "s", "' Hello Wörld '", R"("Hello")"},
    {"reverse(#)", "t", "'a,b,c'", R"("c,b,a")"},
    {"size(#)", "s", "' Hello Wörld '", "13"},
    {"split(#, ',')[1]", "t", "'a,b,c'", R"("b")"},
    {"size(split(#, ','))", "t", "'a,b,c'", "3"},
    {"split(#, ',')", "t", "'a,b,c'", R"(["a", "b", "c"])"},
    {"split(#, ',')[-1]", "t", "'a,b,c'", R"("c")"},
    {"split(#, ',')[-3]", "t", "'a,b,c'", R"("a")"},
    {"split(#, 'b,')[1]", "t", "'a,b,c'", R"("c")"},
    {"split(#, '')[0]", "t", "'a,b,c'", R"("a,b,c")"},
    {"split(#, 'c')", "t", "'a,b,c'", R"(["a,b,", ""])"},
    {"split(#, 'ö')[1]", "s", "' Hello Wörld '", R"("rld ")"},
    {"floor(#)", "n", "-2.5", "-3.0"},
    {"ceil(#)", "n", "-2.5", "-2"},
    {"round(#)", "z", "0.5", "1.0"},
    {"abs(#)", "n", "-2.5", "2.5"},
    {"sign(#)", "n", "-2.5", "-1"},
    {"sqrt(#)", "i", "16", "4.0"},
    {"exp(#)", "z", "0.5", "1.6487212707001282"},
    {"log(#)", "i", "16", "2.772588722239781"},
    {"log10(#)", "i", "16", "1.2041199826559248"},
    {"toString(#)", "i", "16", R"("16")"},
    {"toInteger(#)", "n", "-2.5", "-2"},
    {"toFloat(#)", "i", "16", "16.0"},
    {"toBoolean(#)", "b", "'true'", "true"},
    {"coalesce(#, 1)", "i", "16", "16"},
    {"ifnull(null, #)", "i", "16", "16"},
    {"head(#)", "l", "[3, 1, 2]", "3"},
    {"last(#)", "l", "[3, 1, 2]", "2"},
    {"size(tail(#))", "l", "[3, 1, 2]", "2"},
    {"15 IN range(0, #)", "i", "16", "true"},
    {"size(range(0, #, 4))", "i", "16", "5"},
    {"lower(#)", "s", "' Hello Wörld '", R"(" hello wörld ")"},
    {"substring(#, 7)", "s", "' Hello Wörld '", R"("Wörld ")"},
    {"round(#, 2)", "p", "3.14159", "3.14"},
    {"round(#, 0)", "n", "-2.5", "-2.0"},
    {"round(#, 3)", "p", "3.14159", "3.142"},
    {"ceil(#)", "p", "3.14159", "4"},
    {"tail(#)", "l", "[3, 1, 2]", "[1, 2]"},
    {"reverse(#)", "l", "[3, 1, 2]", "[2, 1, 3]"},
    {"coalesce(null, #)", "v", "[3.0, 4.0]", "[3.0, 4.0]"},
};

// Numeric functions whose answers libm gives; they are compared to within a
// few units in the last place.
struct MathCall {
  const char* call;
  const char* prop;
  const char* lit;
  double expected;
};

const MathCall kMath[] = {
    {"sqrt(#)", "p", "3.14159", std::sqrt(3.14159)},
    {"exp(#)", "n", "-2.5", std::exp(-2.5)},
    {"log(#)", "p", "3.14159", std::log(3.14159)},
    {"log10(#)", "z", "0.5", std::log10(0.5)},
    {"sin(#)", "p", "3.14159", std::sin(3.14159)},
    {"cos(#)", "n", "-2.5", std::cos(-2.5)},
    {"tan(#)", "z", "0.5", std::tan(0.5)},
    {"asin(#)", "z", "0.5", std::asin(0.5)},
    {"acos(#)", "z", "0.5", std::acos(0.5)},
    {"atan(#)", "n", "-2.5", std::atan(-2.5)},
    {"degrees(#)", "p", "3.14159", 3.14159 * 180.0 / std::acos(-1.0)},
    {"radians(#)", "i", "16", 16.0 * std::acos(-1.0) / 180.0},
    {"sqrt(#) * e()", "i", "16", 4.0 * std::exp(1.0)},
    {"# / pi()", "p", "3.14159", 3.14159 / std::acos(-1.0)},
    // The cosine similarity scaled into 0..1: (1 + cos) / 2.
    {"vector.similarity.cosine(#, [1.0, 1.0])", "v", "[3.0, 4.0]", (1.0 + 7.0 / (5.0 * std::sqrt(2.0))) / 2.0},
    {"vector.similarity.cosine(#, [-3.0, -4.0])", "v", "[3.0, 4.0]", 0.0},
};

// Equal, with floats allowed a relative difference of 1e-12.
bool close_to(const json& got, const json& want) {
  if (got.is_number_float() || want.is_number_float()) {
    if (!got.is_number() || !want.is_number()) return false;
    const double g = got.get<double>(), w = want.get<double>();
    return std::fabs(g - w) <= 1e-12 * std::max(1.0, std::fabs(w));
  }
  if (got.is_array() && want.is_array()) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!close_to(got[i], want[i])) return false;
    return true;
  }
  return got == want;
}

// The one value of a table of one row and one column.
json value_of(const json& rows) {
  return rows.is_array() && rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : json(rows);
}

struct AnyCall {
  std::string call, prop, lit;
  json expected;
};

std::vector<AnyCall> all_calls() {
  std::vector<AnyCall> out;
  for (const Call& c : kCalls) out.push_back({c.call, c.prop, c.lit, json::parse(c.expected)});
  for (const MathCall& m : kMath) out.push_back({m.call, m.prop, m.lit, json(m.expected)});
  return out;
}

// The text with each "{}" replaced by the next argument.
std::string fill(std::string text, std::initializer_list<std::string> args) {
  std::size_t at = 0;
  for (const auto& a : args) {
    at = text.find("{}", at);
    text.replace(at, 2, a);
    at += a.size();
  }
  return text;
}

std::string with_arg(const char* call, const std::string& arg) {
  std::string out = call;
  out.replace(out.find('#'), 1, arg);
  return out;
}

// range() builds its list with a recursive SELECT; inside a comprehension in
// a MATCH's WHERE, or in a SET value, some of its uses nest deeper than the
// parser of SQLite 3.40 takes (a stated limit of the system SQLite; the one
// built in takes them). Those places must refuse with the depth message
// there, never answer wrongly: each call with the places (a piece of the
// statement's text) where it does.
const std::pair<const char*, std::vector<const char*>> kTooDeep[] = {
    {"15 IN range(0, #)", {"WHERE ANY(x IN"}},
    {"size(range(0, #, 4))", {"WHERE [x IN", "WHERE ANY(x IN", "SET f.d"}},
};

bool too_deep(const std::string& call, const std::string& statement) {
  if (sqlite_takes_deep_statements()) return false;
  for (const auto& [c, places] : kTooDeep)
    if (call == c)
      for (const char* p : places)
        if (statement.find(p) != std::string::npos) return true;
  return false;
}

TEST_P(FunctionsEverywhere, EveryPlaceGivesTheLiteralAnswer) {
  auto expect_too_deep = [&](const std::string& q) {
    EXPECT_NE(run(q).find("expressions nest too deeply"), std::string::npos) << q;
  };
  int k = 0;
  for (const AnyCall& c : all_calls()) {
    ++k;
    const std::string on_lit = with_arg(c.call.c_str(), c.lit);
    const std::string on_prop = with_arg(c.call.c_str(), "f." + c.prop);
    const std::string on_x = with_arg(c.call.c_str(), "x");
    const json want = c.expected;
    const json listed = json::array({want});
    {
      const json got = value_of(rows("RETURN " + on_lit + " AS v"));
      ASSERT_TRUE(close_to(got, want)) << on_lit << " gave " << got.dump();
    }
    const json one = 1;
    const std::pair<std::string, json> reads[] = {
        {fill("MATCH (f:F) RETURN {} AS v", {on_prop}), want},
        {fill("MATCH (f:F) WHERE {} = {} RETURN count(*)", {on_prop, on_lit}), one},
        {fill("MATCH (f:F) WITH f WHERE {} = {} RETURN count(*)", {on_prop, on_lit}), one},
        {fill("MATCH (f:F) WITH f.{} AS x RETURN {} AS v", {c.prop, on_x}), want},
        {fill("MATCH (f:F) WITH f.{} AS x WHERE {} = {} RETURN count(*)", {c.prop, on_x, on_lit}), one},
        {fill("UNWIND [{}] AS x RETURN {} AS v", {c.lit, on_x}), want},
        {fill("UNWIND [{}] AS x MATCH (f:F) WHERE {} = {} RETURN count(*)", {c.lit, on_prop, on_x}), one},
        {fill("UNWIND [1] AS u MATCH (f:F) RETURN {} AS v", {on_prop}), want},
        // Inside a list comprehension, over a property, a carried value and
        // an unwound one, and as a quantifier's condition in WHERE.
        {fill("MATCH (f:F) RETURN [x IN [f.{}] | {}] AS v", {c.prop, on_x}), listed},
        {fill("MATCH (f:F) WITH f.{} AS y RETURN [x IN [y] | {}] AS v", {c.prop, on_x}), listed},
        {fill("UNWIND [{}] AS y RETURN [x IN [y, y] | {}][1] AS v", {c.lit, on_x}), want},
        {fill("MATCH (f:F) WHERE [x IN [f.{}] | {}] = [{}] RETURN count(*)", {c.prop, on_x, on_lit}), one},
        {fill("MATCH (f:F) WHERE ANY(x IN [f.{}] WHERE {} = {}) RETURN count(*)", {c.prop, on_x, on_lit}), one},
    };
    for (const auto& [q, expected] : reads) {
      if (too_deep(c.call, q)) {
        expect_too_deep(q);
        continue;
      }
      const json got = value_of(rows(q));
      EXPECT_TRUE(close_to(got, expected)) << q << " gave " << got.dump();
    }

    // Writes: the value stored must read back as the same answer.
    const std::string n = std::to_string(k);
    const std::string writes[] = {
        fill("MATCH (f:F) CREATE (:Out {k: {}, v: {}})", {n, on_prop}),
        fill("MATCH (f:F) MERGE (:Merged {k: {}, v: {}})", {n, on_prop}),
        fill("UNWIND [{}] AS x CREATE (:Unw {k: {}, v: {}})", {c.lit, n, on_x}),
        fill("MATCH (f:F) SET f.c{} = {}", {n, on_prop}),
        fill("MATCH (f:F) CREATE (:Cmp {k: {}, v: [x IN [f.{}] | {}]})", {n, c.prop, on_x}),
        fill("MATCH (f:F) SET f.d{} = [x IN [f.{}] | {}]", {n, c.prop, on_x}),
    };
    for (const auto& w : writes) {
      if (too_deep(c.call, w)) expect_too_deep(w);
      else EXPECT_EQ(run(w), "") << w;
    }
    const std::pair<std::string, json> back[] = {
        {fill("MATCH (o:Out {k: {}}) RETURN o.v", {n}), want},
        {fill("MATCH (o:Merged {k: {}}) RETURN o.v", {n}), want},
        {fill("MATCH (o:Unw {k: {}}) RETURN o.v", {n}), want},
        {fill("MATCH (f:F) RETURN f.c{}", {n}), want},
        {fill("MATCH (o:Cmp {k: {}}) RETURN o.v", {n}), listed},
        {fill("MATCH (f:F) RETURN f.d{}", {n}), listed},
    };
    for (const auto& [q, expected] : back) {
      if (too_deep(c.call, "SET f.d") && q.find("RETURN f.d") != std::string::npos) continue;
      const json got = value_of(rows(q));
      EXPECT_TRUE(close_to(got, expected)) << q << " gave " << got.dump();
    }
  }
}

// rand() in each place: a float in [0, 1), a new one per call.
TEST_P(FunctionsEverywhere, RandInEveryPlace) {
  const CaseTable cases = {
      {"RETURN rand() >= 0.0 AND rand() < 1.0", "[[true]]"},
      {"MATCH (f:F) WHERE rand() >= 0.0 AND rand() < 1.0 RETURN count(*)", "[[1]]"},
      {"MATCH (f:F) WITH f, rand() AS r WHERE r >= 0.0 RETURN r < 1.0", "[[true]]"},
      {"UNWIND range(1, 50) AS i WITH [x IN [i, i] | rand()] AS l RETURN min(l[0]) >= 0.0, max(l[1]) < 1.0, "
       "count(DISTINCT l[0]) > 1",
       "[[true,true,true]]"},
      // A comprehension that reads nothing of its row still draws anew for
      // every row.
      {"UNWIND range(1, 50) AS i WITH [x IN [1, 2] | rand()] AS l RETURN count(DISTINCT l[0]) > 1", "[[true]]"},
      {"UNWIND range(1, 50) AS i WITH i, [x IN range(1, 3) WHERE rand() < 2.0 | rand()] AS l "
       "RETURN count(DISTINCT l[2]) > 1",
       "[[true]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  EXPECT_EQ(run("UNWIND range(1, 20) AS i CREATE (:Rl {v: [x IN [1] | rand()]})"), "");
  EXPECT_EQ(rows("MATCH (r:Rl) RETURN count(DISTINCT r.v[0]) > 1"), json::parse("[[true]]"));
  EXPECT_EQ(run("MATCH (f:F) CREATE (:Rnd {v: rand()}) SET f.r = rand()"), "");
  EXPECT_EQ(rows("MATCH (q:Rnd), (f:F) RETURN q.v >= 0.0 AND q.v < 1.0, f.r >= 0.0 AND f.r < 1.0"),
            json::parse("[[true,true]]"));
}

// Functions of the graph itself, in each place (startNode and endNode as node
// values); CASE and functions as computed property values.
TEST_P(FunctionsEverywhere, GraphFunctionsAndComputedValues) {
  const CaseTable cases = {
      {"MATCH (a)-[r:R]->(b) WHERE startNode(r) = a RETURN b.s", R"([["end"]])"},
      {"MATCH (a)-[r:R]->(b) WHERE endNode(r) = a RETURN b.s", "[]"},
      {"MATCH (a)-[r:R]->(b) WHERE endNode(r) = b AND startNode(r).i = 16 RETURN endNode(r).s", R"([["end"]])"},
      {"MATCH (a)-[r]->(b) WHERE type(r) = 'R' AND 'F' IN labels(a) RETURN r.w", "[[2]]"},
      {"MATCH (a:F) WHERE properties(a).i = 16 AND size(keys(a)) > 3 RETURN a.t", R"([["a,b,c"]])"},
      {"MATCH (a:F) WHERE toUpper(a.t) STARTS WITH 'A,' RETURN left(a.t, 1)", R"([["a"]])"},
      {"MATCH (a:F) WHERE 'b' IN split(a.t, ',') RETURN replace(a.t, ',', '')", R"([["abc"]])"},
      // A part of split() past either end, or of a null, is null; a part is
      // cut from the text as written, a NUL kept.
      {"MATCH (a:F) RETURN split(a.t, ',')[3], split(a.t, ',')[-4], split(a.nothing, ',')[0], split(a.t, null)[0]",
       "[[null,null,null,null]]"},
      {"MATCH (a:F) RETURN split(a.t + '\\u0000,d', ',')[-2], size(split(a.t, 'a,b,c')), split('', ',')",
       R"([["c\u0000",2,[""]]])"},
      {"MATCH (a:F) RETURN split(a.t, ',')[0] AS x, count(*) AS n ORDER BY x", R"([["a",1]])"},
      {"MATCH (a:F), (b:G) WHERE toUpper(b.s) = 'END' RETURN a.i", "[[16]]"},
      // startNode and endNode are node values wherever a node is.
      {"MATCH (a)-[r:R]->(b) RETURN endNode(r)",
       R"([[{"elementId":"2","identity":2,"labels":["G"],"properties":{"s":"end"}}]])"},
      {"MATCH (a)-[r:R]->(b) RETURN startNode(r) = a, endNode(r) = a, endNode(r).s, labels(startNode(r))",
       R"([[true,false,"end",["F"]]])"},
      {"MATCH (a)-[r:R]->(b) WITH endNode(r) AS e RETURN e.s, keys(e), e = e", R"([["end",["s"],true]])"},
      {"MATCH (a)-[r:R]->(b) WITH endNode(r) AS e, b WHERE e = b RETURN e.s", R"([["end"]])"},
      {"MATCH (a)-[r:R]->(b) WHERE startNode(r) IN [a] AND endNode(r) <> a RETURN b.s", R"([["end"]])"},
      {"MATCH (a)-[r:R]->(b) RETURN collect(endNode(r).s), count(DISTINCT startNode(r)), size(collect(endNode(r)))",
       R"([[["end"],1,1]])"},
      {"MATCH (a)-[r:R]->(b) RETURN [endNode(r)][0].s, CASE WHEN startNode(r) = a THEN endNode(r).s END",
       R"([["end","end"]])"},
      {"MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS x RETURN endNode(x).s, labels(startNode(x))",
       R"([["end",["F"]]])"},
      {"MATCH ()-[r:R]->() WITH r, count(*) AS c RETURN endNode(r).s, c", R"([["end",1]])"},
      {"OPTIONAL MATCH ()-[r:NONE]->() RETURN startNode(r), endNode(r).s", "[[null,null]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });

  const char* writes[] = {
      "MATCH (a:F) CREATE (:Q {k: 1, v: toUpper(a.t)})",
      "MATCH (a:F) MERGE (:Q {k: 2, v: CASE WHEN a.i > 10 THEN 'hi' ELSE 'lo' END})",
      "MATCH (a:F) CREATE (:Q {k: 3, v: CASE a.t WHEN 'x' THEN 0 ELSE size(a.t) END})",
      "MATCH (a:F) CREATE (:Q {k: 4, v: split(a.t, ',')[2] + '!'})",
      "MATCH (a:F) CREATE (:Q {k: 5, v: a.i > 10 AND a.n < 0})",
      "MATCH (a:F) SET a.up = CASE WHEN a.i > 10 THEN toUpper(a.t) END",
  };
  for (const char* w : writes) EXPECT_EQ(run(w), "") << w;
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.k, q.v ORDER BY q.k"),
            json::parse(R"([[1,"A,B,C"],[2,"hi"],[3,5],[4,"c!"],[5,true]])"));
  EXPECT_EQ(rows("MATCH (a:F) RETURN a.up"), json::parse(R"([["A,B,C"]])"));
}

// The type and argument errors of the functions, and a node written where
// WHERE needs a truth value or a property value; no message shows the
// query's inner tree.
TEST_P(FunctionsEverywhere, ErrorsAreOurs) {
  // Each statement and a text its error must hold.
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN toUpper(1)", "TypeError: toUpper() argument must be a string"},
      {"RETURN left('abc', -1)", "TypeError: left() length argument must be non-negative"},
      {"RETURN floor('x')", "TypeError: floor() argument must be numeric"},
      {"MATCH (f:F) RETURN left(f.s)", "left() expects 2 args, got 1"},
      {"MATCH (f:F) RETURN replace(f.s, 'a')", "replace() expects 3 args, got 2"},
      // A call's own error wherever in a WHERE it stands.
      {"MATCH (f:F) WHERE replace(f.s, 'a') = 'x' RETURN f", "replace() expects exactly 3 arguments"},
      {"MATCH (f:F) WHERE f.s IN split(f.s) RETURN f", "split() expects exactly 2 arguments"},
      {"MATCH (f:F), (g:G) WHERE f.s = ltrim(g.s, 1) RETURN f", "ltrim() expects exactly 1 argument"},
      {"MATCH (f:F) WITH f WHERE left(f.s) STARTS WITH 'x' RETURN f", "left() expects exactly 2 arguments"},
      {"MATCH (f:F) CREATE (:Q {v: left(f.s)})", "left() expects exactly 2 arguments"},
      {"MATCH (a)-[r:R]->(b) RETURN startNode(r, a)", "startNode() expects 1 arg, got 2"},
      {"MATCH (a)-[r:R]->(b) RETURN endNode(a)", "endNode() expect a relationship or null"},
      // Functions outside the catalogue are unknown, not answered.
      {"RETURN atan2(1, 2)", "Unknown function in RETURN: atan2"},
      {"RETURN haversin(0.5)", "Unknown function in RETURN: haversin"},
      {"MATCH (f:F) RETURN toStringOrNull(f.i)", "Unknown function in RETURN: toStringOrNull"},
      // id() reads a graph variable, not a computed node.
      {"MATCH (a)-[r:R]->(b) RETURN id(startNode(r))", "id() expects a node or a relationship variable"},
      {"MATCH (a)-[r:R]->(b) WHERE id(startNode(r)) = 1 RETURN b", "id() expects a node or a relationship variable"},
      {"MATCH (a)-[r:R]->(b) WITH r WHERE id(endNode(r)) > 0 RETURN r", "id() expects a node or a relationship variable"},
      {"MATCH (a)-[r:R]->(b) SET a.v = id(startNode(r))", "id() expects a node or a relationship variable"},
      // id() reads a graph variable, not an element of a comprehension.
      {"MATCH (a)-[r:R]->(b) WITH collect(r) AS rs RETURN [k IN rs | id(k)]", "id() requires a graph variable, got 'k'"},
      // A node is no property value.
      {"MATCH (a)-[r:R]->(b) SET a.x = startNode(r)", "Unsupported function in SET expression: startNode"},
      {"MATCH (a)-[r:R]->(b) CREATE (:Q {v: endNode(r)})", "unsupported dynamic expr"},
      {"MATCH (n:F) WITH n WHERE n RETURN n", "WHERE needs a boolean, but 'n' is a node"},
      {"MATCH (n:F) WHERE n RETURN n", "WHERE needs a boolean, but 'n' is a node"},
      {"MATCH (n:F)-[r]->() WITH n, r WHERE n.i > 0 AND NOT r RETURN n", "WHERE needs a boolean, but 'r' is a relationship"},
  };
  for (const auto& [cypher, error] : cases) {
    const json out = rows(cypher);
    ASSERT_TRUE(out.is_string()) << cypher << " gave " << out.dump();
    const std::string msg = out.get<std::string>();
    EXPECT_NE(msg.find(error), std::string::npos) << cypher << ": " << msg;
    EXPECT_EQ(msg.find("FunctionE"), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(FastPath, FunctionsEverywhere, ::testing::Values(static_cast<const char*>("0"), nullptr));

}  // namespace
}  // namespace functions_everywhere_test
}  // namespace capi_test
