// Values of expressions whose SQL nests deeply or used to repeat operands:
// quantifiers, comprehensions, arithmetic and membership, through the C
// interface.
#include "capi/read_match_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class SqlExprValues : public ReadMatchGraph {};

struct ValueCase {
  std::string cypher;
  const char* expected;  // the JSON rows
};

std::string nest(const std::string& wrap, const std::string& seed, int n) {
  std::string out = seed;
  for (int i = 0; i < n; ++i) {
    const size_t at = wrap.find("{}");
    out = wrap.substr(0, at) + out + wrap.substr(at + 2);
  }
  return out;
}

TEST_F(SqlExprValues, QuantifiersAndComprehensions) {
  const ValueCase cases[] = {
      {"RETURN none(x IN ['abc'] WHERE size(x) = 3) AS r", "[[false]]"},
      {"RETURN none(x IN ['abc', 'de'] WHERE size(x) = 4) AS a, single(x IN [1, 2] WHERE x = 2) AS b", "[[true,true]]"},
      {"RETURN any(a IN [[1, 2], [3]] WHERE all(b IN a WHERE none(c IN [b] WHERE single(d IN [c] WHERE d = 3)))) "
       "AS r",
       "[[true]]"},
      {"RETURN all(x IN [1, null] WHERE x = 1) AS a, any(x IN [null] WHERE x = 1) AS b, none(x IN null WHERE x) AS c",
       "[[null,null,null]]"},
      {"RETURN " + nest("[x IN {} | x * 2]", "[1, 2, 3]", 5) + " AS r", "[[[32,64,96]]]"},
      {"RETURN [x IN [3, 0, 2] WHERE x > 0 | 6 / x] AS a, [x IN [] | x] AS b, [x IN null | x] AS c",
       "[[[2,3],[],null]]"},
      {"RETURN size([x IN [1, 2, 3] WHERE x > 1]) AS a, reverse([x IN [1, 2] | [x]]) AS b", "[[2,[[2],[1]]]]"},
      // Over a list of a carried value, in a grouping WITH and in a WITH's WHERE.
      {"UNWIND [1, 2] AS e WITH single(x IN [e] WHERE true) AS s, any(x IN [e] WHERE x > 1) AS a, count(*) AS c "
       "RETURN s, a, c ORDER BY a",
       "[[true,false,1],[true,true,1]]"},
      {"UNWIND [1, 2] AS x WITH x WHERE any(y IN [x] WHERE y > 1) RETURN x", "[[2]]"},
      {"MATCH (a:Person) WITH a AS e WITH any(x IN [e] WHERE true) AS l, count(*) AS c RETURN l, c", "[[true,5]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    EXPECT_EQ(rows(c.cypher), json::parse(c.expected));
  }
}

TEST_F(SqlExprValues, ArithmeticAndMembership) {
  const ValueCase cases[] = {
      // Float division by zero at run time is a value, not an error.
      {"UNWIND [0.0] AS z RETURN z / z = z / z AS a, 1.0 / z > 1.0e308 AS b, -1.0 / z < -1.0e308 AS c",
       "[[false,true,true]]"},
      {"UNWIND [0.0] AS z WITH z / z AS n RETURN n <> n AS a", "[[true]]"},
      {"RETURN " + nest("({} - 2)", "toInteger('100')", 25) + " AS r", "[[50]]"},
      {"RETURN 'abc' + 1 AS a, 1 + 'abc' AS b, 1.5 + 1 AS c, [1] + 2 AS d", "[[\"abc1\",\"1abc\",2.5,[1,2]]]"},
      // The smallest integer written in any base.
      {"RETURN -9223372036854775808 AS a, -0x8000000000000000 AS b, -0o1000000000000000000000 AS c",
       "[[-9223372036854775808,-9223372036854775808,-9223372036854775808]]"},
      {"RETURN toInteger('9223372036854775807') * 2 > 1.0e18 AS a, toInteger('7') - 2.5 AS b", "[[true,4.5]]"},
      {"RETURN 2 IN [1, 2] AS a, 3 IN [1, null] AS b, null IN [] AS c, [1] IN [[1], 2] AS d, 1 IN [1.0] AS e",
       "[[true,null,false,true,true]]"},
      {"MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name AS name, n.age - 1 AS a, n.age * 2 AS b "
       "ORDER BY name LIMIT 2",
       "[[\"Ann\",24,50],[\"Bob\",34,70]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    EXPECT_EQ(rows(c.cypher), json::parse(c.expected));
  }
}

TEST_F(SqlExprValues, ArithmeticTypeErrors) {
  struct ErrorCase {
    const char* cypher;
    const char* message;
  };
  const ErrorCase cases[] = {
      {"MATCH (n:Person {name: 'Carl'}) RETURN n.score - 1 AS r", "TypeError: subtraction operands must be numeric"},
      {"MATCH (n:Person {name: 'Dora'}) RETURN n.score * 2 AS r", "TypeError: multiplication operands must be numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    const QueryResult r = query(c.cypher);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

// A list index is an integer; any other index is a type error, never the
// element at some position read from it. Checked on the read road, in a
// MATCH's WHERE of a writing statement and in a written value.
TEST_F(SqlExprValues, ListIndexes) {
  const ValueCase values[] = {
      {"WITH [10, 20, 30] AS l RETURN l[0] AS a, l[-1] AS b, l[3] AS c, l[-4] AS d, l[null] AS e",
       "[[10,30,null,null,null]]"},
      {"WITH [10, 20] AS l, 1 AS i RETURN l[i] AS a, l[i - 2] AS b", "[[20,20]]"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.cypher);
    EXPECT_EQ(rows(c.cypher), json::parse(c.expected));
  }
  for (const char* cypher : {
           "RETURN [1, 2]['a'] AS r",
           "RETURN [1, 2][1.5] AS r",
           "WITH [1, 2] AS l, 1.0 AS i RETURN l[i] AS r",
           "WITH [1, 2] AS l, true AS i RETURN l[i] AS r",
           "WITH ['a'] AS i MATCH (n:Person) WHERE [n.name][i[0]] = 'Ann' SET n.seen = true",
           "MATCH (n:Person {name: 'Ann'}) SET n.seen = [1, 2]['x']",
       }) {
    SCOPED_TRACE(cypher);
    const QueryResult r = query(cypher);
    EXPECT_NE(r.error.find("TypeError: a list index must be an integer"), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace capi_test
