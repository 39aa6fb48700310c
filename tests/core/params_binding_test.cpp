// Query parameter values: validation, copy-on-write sharing, literal forms and
// the pass that writes values into an analysed statement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/query_params.h"
#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_entry.h"
#include "lowering_test_support.h"
#include "types/json_reader.h"

using namespace dalq;
using dalq::lowering_test::parse_one;

namespace params_binding_test {
namespace {

// Lets a test write a list from bare C++ values; each element converts to a QueryParamValue by
// itself, so kinds may be mixed, as in list({int64_t{1}, 2.5}).
QueryParamValue list(std::initializer_list<QueryParamValue> xs) { return QueryParamList(xs); }

// Two rows over columns a and b, where the second has no b. The absent cell still fills its
// position, so the row is two cells wide and passes the width check, while later steps can tell it
// from a null.
RowBatchRef batch_ab() {
  auto b = std::make_shared<RowBatch>();
  b->columns = {"a", "b"};
  b->rows.push_back({QueryParamValue(int64_t{1}), QueryParamValue(std::string("x"))});
  b->rows.push_back({QueryParamValue(int64_t{2}), QueryParamAbsent{}});
  return b;
}

}  // namespace

TEST(QueryParamsTest, ValidationRefusesNonFiniteAnywhereAndBadRowWidth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  QueryParamMap nested;
  // The NaN sits in a list inside a map, so it is found only if validation descends through both
  // kinds of container.
  nested["k"] = list({QueryParamValue(1.0), QueryParamValue(nan)});
  for (const QueryParamValue& v : {QueryParamValue(nan), QueryParamValue(inf), QueryParamValue(-inf),
                                   QueryParamValue(nested)}) {
    auto r = validate_query_param_value(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "floating point query parameters must be finite");
  }
  auto bad = std::make_shared<RowBatch>();
  bad->columns = {"a", "b"};
  // One cell against two columns: a row must match the column count exactly, and a missing value
  // has to be given as an absent cell.
  bad->rows.push_back({QueryParamValue(int64_t{1})});
  auto r = validate_query_param_value(QueryParamValue(RowBatchRef(bad)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "query parameter row batch row width does not match column count");
  // The batch with an absent cell is accepted, which shows that absent cells count towards the
  // width.
  EXPECT_TRUE(validate_query_param_value(QueryParamValue(batch_ab())).ok());
}

TEST(QueryParamsTest, FailedSetKeepsEarlierValue) {
  QueryParams p;
  ASSERT_TRUE(p.set("x", int64_t{7}).ok());
  // The refused value must not touch the map, so the 7 set before is still there afterwards.
  EXPECT_FALSE(p.set("x", std::numeric_limits<double>::quiet_NaN()).ok());
  // An assertion, not an expectation, because the next line dereferences the pointer.
  ASSERT_NE(p.find("x"), nullptr);
  EXPECT_EQ(std::get<int64_t>(p.find("x")->v), 7);
  EXPECT_EQ(p.find("X"), nullptr);  // names are case-sensitive
}

TEST(QueryParamsTest, SetOnSharedMapCopiesItSoHoldersKeepTheirValues) {
  QueryParams host;
  ASSERT_TRUE(host.set("a", int64_t{1}).ok());
  // Copying shares one map between both objects and copies no values, hence the use count of 2
  // below.
  QueryParams running = host;  // what a statement keeps for its whole life
  EXPECT_EQ(host.use_count(), 2);
  // The map has two holders here, so this set first gives host a map of its own. The next set
  // finds host as the only holder and changes that map directly. The running copy keeps a = 1 and
  // does not see b.
  ASSERT_TRUE(host.set("a", int64_t{2}).ok());
  ASSERT_TRUE(host.set("b", true).ok());
  EXPECT_EQ(std::get<int64_t>(running.find("a")->v), 1);
  EXPECT_EQ(running.find("b"), nullptr);
  EXPECT_EQ(std::get<int64_t>(host.find("a")->v), 2);
  // After the split each object is the only holder of its map, so both counts are 1.
  EXPECT_EQ(host.use_count(), 1);
  EXPECT_EQ(running.use_count(), 1);
  // Unshared: set in place, no further copy.
  const auto* before = &host.values();
  ASSERT_TRUE(host.set("c", 1.5).ok());
  EXPECT_EQ(&host.values(), before);
}

TEST(QueryParamsTest, SharedReferencesDroppedOnOtherThreads) {
  QueryParams host;
  ASSERT_TRUE(host.set("a", int64_t{1}).ok());
  std::vector<std::thread> threads;
  // The capture is evaluated in this thread as each worker is made, so the workers never read host
  // itself. They share only the map and its reference count.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = host]() mutable {
      // Each pass takes and drops one more reference. Four workers doing this 1000 times at once
      // would leave a wrong count, or free the map early, if the count were not changed
      // atomically.
      for (int i = 0; i < 1000; ++i) {
        QueryParams again = copy;
        (void)again.find("a");
      }
    });
  for (auto& t : threads) t.join();
  // With the workers joined and their copies gone, host must be the only holder again.
  EXPECT_EQ(host.use_count(), 1);
}

TEST(QueryParamsTest, LiteralFormsOfLists) {
  // The text in what only names the case in a failure message.
  struct Case {
    const char* what;
    QueryParamValue value;
    AnalyzedExpr expected;
  };
  std::vector<Case> cases;
  // An empty list has no element to take a type from, so it becomes a plain list expression and
  // not one of the typed list values.
  cases.push_back({"empty", list({}), AnalyzedExpr(ListE{})});
  // A list whose elements all share one scalar kind collapses into a single typed value, with no
  // expression for each element.
  cases.push_back({"ints", list({int64_t{1}, int64_t{2}}), AnalyzedExpr(ValueE{IntListV{{1, 2}}})});
  cases.push_back({"floats", list({1.0, 2.5}), AnalyzedExpr(ValueE{FloatListV{{1.0, 2.5}}})});
  cases.push_back({"bools", list({true, false}), AnalyzedExpr(ValueE{BoolListV{{true, false}}})});
  cases.push_back(
      {"strings", list({std::string("a")}), AnalyzedExpr(ValueE{StringListV{{std::string("a")}}})});
  {
    // Integers are not widened to floats: 1 and 2.5 stay an integer and a float, each as an item
    // of its own in a general list.
    ListE mixed;
    mixed.items.push_back(AnalyzedExpr(ValueE{IntV{1}}));
    mixed.items.push_back(AnalyzedExpr(ValueE{FloatV{2.5}}));
    cases.push_back({"int and float", list({int64_t{1}, 2.5}), AnalyzedExpr(std::move(mixed))});
  }
  {
    // A null also rules out the typed form, even when the other elements agree, and is kept as an
    // explicit null item.
    ListE with_null;
    with_null.items.push_back(AnalyzedExpr(ValueE{BoolV{true}}));
    with_null.items.push_back(AnalyzedExpr(ValueE{NullV{}}));
    cases.push_back({"bool and null", list({true, QueryParamNull{}}), AnalyzedExpr(std::move(with_null))});
  }
  for (const auto& c : cases) {
    auto r = query_param_to_literal_expr(c.value);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(QueryParamsTest, RowBatchLiteralLeavesAbsentCellsOut) {
  auto r = query_param_to_literal_expr(QueryParamValue(batch_ab()));
  ASSERT_TRUE(r.ok());
  const auto& l = std::get<ListE>(r->v);
  ASSERT_EQ(l.items.size(), 2u);
  // Each row becomes a map keyed by column name. The first row has both cells and so gets two
  // entries.
  EXPECT_EQ(std::get<MapE>(l.items[0].v).entries.size(), 2u);
  const auto& second = std::get<MapE>(l.items[1].v).entries;
  // The absent b gives no entry at all, where a null cell would have had to appear as b: null. The
  // size is asserted first because the next lines index into the entries.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].key, "a");
  EXPECT_EQ(*second[0].value, AnalyzedExpr(ValueE{IntV{2}}));
}

// Binding must give the same tree as writing the values into the text.
TEST(QueryParamsTest, BindingMatchesLiteralText) {
  QueryParams p;
  ASSERT_TRUE(p.set("name", std::string("Ann")).ok());
  ASSERT_TRUE(p.set("n", int64_t{3}).ok());
  ASSERT_TRUE(p.set("xs", QueryParamList{int64_t{1}, int64_t{2}}).ok());
  QueryParamMap props;
  // The keys are inserted as b and then a, yet the literal texts below have a first: the map is
  // walked in key order, and the expected trees depend on that order.
  props["b"] = std::string("x");
  props["a"] = int64_t{1};
  ASSERT_TRUE(p.set("props", props).ok());
  // No statement below refers to this parameter. Binding must accept it, since only a reference
  // without a value is an error.
  ASSERT_TRUE(p.set("unused", true).ok());
  struct Case {
    const char* with_params;
    const char* with_literals;
  };
  // Each pair puts a parameter in another part of the tree, such as pattern properties, SKIP and
  // LIMIT, a list comprehension, an EXISTS subquery, a UNION branch or a SET item. A place that
  // the binding pass does not visit would keep its reference and make the comparison fail.
  const Case cases[] = {
      {"MATCH (n:Person {name: $name}) RETURN n.age", "MATCH (n:Person {name: 'Ann'}) RETURN n.age"},
      {"MATCH (n:Label $props) RETURN n", "MATCH (n:Label {a: 1, b: 'x'}) RETURN n"},
      {"CREATE (a)-[:R $props]->(b)", "CREATE (a)-[:R {a: 1, b: 'x'}]->(b)"},
      {"UNWIND $xs AS x WITH x WHERE x > $n RETURN x + $n ORDER BY x SKIP $n LIMIT $n",
       "UNWIND [1, 2] AS x WITH x WHERE x > 3 RETURN x + 3 ORDER BY x SKIP 3 LIMIT 3"},
      {"MATCH (a)-[r:R $props]->(b) RETURN r", "MATCH (a)-[r:R {a: 1, b: 'x'}]->(b) RETURN r"},
      {"RETURN CASE WHEN $n > 1 THEN [y IN $xs WHERE y > $n | y] ELSE {k: $name} END",
       "RETURN CASE WHEN 3 > 1 THEN [y IN [1, 2] WHERE y > 3 | y] ELSE {k: 'Ann'} END"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m {v: $n}) } RETURN n",
       "MATCH (n) WHERE EXISTS { (n)-->(m {v: 3}) } RETURN n"},
      {"RETURN $n AS a UNION RETURN $name AS a", "RETURN 3 AS a UNION RETURN 'Ann' AS a"},
      {"MATCH (n) SET n.v = $n, n += $props", "MATCH (n) SET n.v = 3, n += {a: 1, b: 'x'}"},
  };
  for (const auto& c : cases) {
    AnalyzedStatement st = parse_one(c.with_params);
    // Binding rewrites the statement in place, so st itself is compared with the tree parsed from
    // the literal text.
    auto r = bind_params_into_statement(st, p);
    ASSERT_TRUE(r.ok()) << c.with_params << ": " << r.error();
    EXPECT_EQ(st, parse_one(c.with_literals)) << c.with_params;
  }
}

TEST(QueryParamsTest, BindingFailures) {
  QueryParams p;
  // An integer under this name is fine as an ordinary expression but not as the properties of a
  // pattern, which must be a map.
  ASSERT_TRUE(p.set("props", int64_t{1}).ok());
  struct Case {
    const char* text;
    const char* message;
  };
  // The last case shows both sides: $props binds as a plain value, and the failure comes from $zz
  // inside the comprehension.
  const Case cases[] = {
      {"MATCH (n {name: $name}) RETURN n", "missing query parameter $name"},
      {"MATCH (n:Label $props) RETURN n", "query parameter $props used as pattern properties must be a map"},
      {"MATCH (n:Label $other) RETURN n", "missing query parameter $other"},
      {"RETURN $props, [x IN [1] | x + $zz]", "missing query parameter $zz"},
  };
  for (const auto& c : cases) {
    AnalyzedStatement st = parse_one(c.text);
    auto r = bind_params_into_statement(st, p);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
  // A marker whose value is not a parameter reference.
  NodePattern n;
  // The tree is built by hand. A pattern's whole-map parameter is kept as a property entry under a
  // special key, whose value must be a parameter reference; here that value is the integer 1, and
  // binding has to report it instead of treating it as a property.
  n.properties = PropertyMap{};
  n.properties->push_back(PropertyEntry{parameter_properties_key(), ExprBox(AnalyzedExpr(ValueE{IntV{1}}))});
  PathPattern path;
  path.elements.push_back(n);
  Clause::Match m;
  m.pattern.push_back(std::move(path));
  AnalyzedStatement st(AnalyzedStatement::Query{ClauseList{Clause(std::move(m))}});
  auto r = bind_params_into_statement(st, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "internal error: pattern property parameter marker did not contain a parameter");
}

TEST(QueryParamsTest, JsonConversionKeepsNumberKinds) {
  struct Case {
    const char* json;
    QueryParamKind kind;
    const char* error;
  };
  // The notation decides the kind: 1.0 and 1e2 are floats although their values are whole.
  // Integers past 9223372036854775807 are refused, not turned into floats, even when they are
  // nested. For a case with an error the kind is not looked at.
  const Case cases[] = {
      {"-9223372036854775808", QueryParamKind::Int, nullptr},
      {"9223372036854775807", QueryParamKind::Int, nullptr},
      {"18446744073709551615", QueryParamKind::Int, "JSON integer does not fit Cypher INTEGER"},
      {"9223372036854775808", QueryParamKind::Int, "JSON integer does not fit Cypher INTEGER"},
      {"1.0", QueryParamKind::Float, nullptr},
      {"1e2", QueryParamKind::Float, nullptr},
      {"[1, {\"a\": [18446744073709551615]}]", QueryParamKind::List, "JSON integer does not fit Cypher INTEGER"},
      {"{\"b\": null, \"a\": \"x\"}", QueryParamKind::Map, nullptr},
  };
  for (const auto& c : cases) {
    auto j = parse_json_text(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    auto v = json_to_param_value(*j);
    if (c.error) {
      ASSERT_FALSE(v.ok()) << c.json;
      EXPECT_EQ(v.error(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << c.json << ": " << v.error();
      EXPECT_EQ(v->kind(), c.kind) << c.json;
    }
  }
  // JSON text has no spelling for infinity, so the value is placed straight into the tree to reach
  // the conversion's own check for finite numbers.
  auto big = json_to_param_value(nlohmann::json(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "JSON floating point value must be finite");
}

namespace {

// Equal kinds and values; floats by their bits (-0.0 is not 0.0).
bool same_value(const QueryParamValue& a, const QueryParamValue& b) {
  // Once the kinds agree, the std::get calls on b below cannot throw for holding another
  // alternative.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case QueryParamKind::Float: {
      const double x = std::get<double>(a.v), y = std::get<double>(b.v);
      // With == the two zeros would count as equal, and a reader that lost the sign of -0.0 would
      // go unnoticed.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case QueryParamKind::List: {
      const auto& x = std::get<QueryParamList>(a.v);
      const auto& y = std::get<QueryParamList>(b.v);
      // The sizes must match before the loop, which is bounded by x alone and would otherwise run
      // past the end of y.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case QueryParamKind::Map: {
      const auto& x = std::get<QueryParamMap>(a.v);
      const auto& y = std::get<QueryParamMap>(b.v);
      if (x.size() != y.size()) return false;
      // Both maps are walked side by side in key order, so equal maps line up entry by entry and
      // the first differing key settles it.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_value(i->second, j->second)) return false;
      return true;
    }
    case QueryParamKind::Null: return true;
    case QueryParamKind::Bool: return std::get<bool>(a.v) == std::get<bool>(b.v);
    case QueryParamKind::Int: return std::get<int64_t>(a.v) == std::get<int64_t>(b.v);
    case QueryParamKind::String: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    // JSON text has no form for these two kinds, so they are not compared and count as unequal.
    case QueryParamKind::RowBatch:
    case QueryParamKind::FlatRows: return false;
  }
  return false;
}

}  // namespace

// JSON text reads as the JSON reader's tree converts: the same values, or
// the same error.
TEST(QueryParamsTest, JsonTextReadsAsTheJsonReaderDoes) {
  // 255 levels of arrays and objects.
  std::string deep = std::string(128, '[');
  // Adds 127 objects to the 128 arrays, which makes 255 levels. The closing characters follow in
  // reverse order, braces before brackets.
  for (int i = 0; i < 127; ++i) deep += "{\"k\": ";
  deep += "1" + std::string(127, '}') + std::string(128, ']');
  // Texts that contain a NUL byte are built with an explicit length, since a plain literal would
  // be cut off there. Near the end, deep is wrapped once and twice to give 256 and 257 levels, and
  // the last two texts reach the same depths with arrays alone.
  const std::string texts[] = {
      // Escapes, surrogate pairs and their misuse.
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20AC\u00E9")", R"("\ud83d\ude00")", R"("\ud83d")",
      R"("\ud83d\u0041")", R"("\ude00")", R"("\ud83dx")", R"("\u0000")", R"("\u12g4")", R"("\u12")", R"("\x")",
      "\"a\tb\"", "\"a\x7f\"", "\"unterminated",
      // Raw UTF-8, well-formed or not, and NUL bytes.
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "[\xC3\xA9]", std::string("[1]\0", 4), std::string("\"a\0b\"", 5),
      // Numbers: int64 edges, integers beyond them, 1 against 1.0, exponents.
      "0", "-0", "-0.0", "1", "1.0", "1e0", "1E+2", "1.5e-3", "0.1", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "-123456789012345678901234567890", "1e308", "1e309", "-1e309", "1e-400",
      "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "01", "1.", ".5", "-", "+1", "1e", "1e+",
      "--1", "1.e3", "-01",
      // Structure: whitespace, commas, literals, repeated keys (the last
      // holds), key order, nesting to the limit and past it.
      "[]", "{}", " \t\n\r[ 1 , 2 ] \n", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]",
      "", "   ", "[1] 2", "tru", "true", "false", "null", "nulll", "[true,false,null]", "{\"a\":1,\"a\":2}",
      "{\"a\":[1],\"a\":{\"b\":null}}", "{\"b\":1,\"a\":{\"x\":[1,{\"y\":null}]}}", "\xEF\xBB\xBF[1]", "[1]/**/",
      "[1]]", "{\"a\":1}}", deep, "[" + deep + "]", "[[" + deep + "]]", std::string(256, '[') + std::string(256, ']'),
      std::string(257, '[') + std::string(257, ']')};
  for (const std::string& text : texts) {
    auto direct = json_text_to_param_value(text);
    // The two-step road through the JSON tree is the reference. No expected values are written
    // down, so a change in the tree reader or its conversion changes what the direct reader must
    // do.
    auto tree = parse_json_text(text);
    // A parse error is carried over as it is; a text that parses can still fail in the conversion,
    // as 9223372036854775808 does. The direct reader must give the same message in both cases.
    auto want = tree.ok() ? json_to_param_value(*tree) : Result<QueryParamValue, std::string>(make_err(tree.error()));
    // When the two disagree, exactly one of them holds an error, and the message picks that one.
    // The assertion ends the test at the first such text, so the later ones are not tried.
    ASSERT_EQ(direct.ok(), want.ok()) << text << ": " << (direct.ok() ? want.error() : direct.error());
    if (want.ok()) {
      EXPECT_TRUE(same_value(*direct, *want)) << text;
    } else {
      EXPECT_EQ(direct.error(), want.error()) << text;
    }
  }
}

TEST(QueryParamsTest, Utf8ErrorDescriptions) {
  // Well-formed text, including a two-byte character, has no description at all.
  EXPECT_FALSE(utf8_error_description("plain \xC3\xA9").has_value());
  // The index counts bytes from 0 and names the start of the bad sequence, here the byte after
  // "ab".
  EXPECT_EQ(utf8_error_description("ab\xFF").value_or(""), "invalid utf-8 sequence of 1 bytes from index 2");
  // E2 opens a three-byte character. When the text ends after two of the bytes it is incomplete;
  // when another character follows instead, as in the next line, the same two bytes are invalid.
  EXPECT_EQ(utf8_error_description("a\xE2\x82").value_or(""), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_description("\xE2\x82x").value_or(""), "invalid utf-8 sequence of 2 bytes from index 0");
}

}  // namespace params_binding_test
