// Parameters reaching a statement: values written into the statement, the
// missing-parameter error, and a running statement keeping its values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using capi_test::u8;

std::string table_json(DalqResultTable* t) {
  uint8_t* p = nullptr;
  size_t n = 0;
  if (dalq_table_json_rows_malloc(t, 1, &p, &n, nullptr) != DALQ_OK) return "<error>";
  std::string s(reinterpret_cast<const char*>(p), n);
  dalq_free(p, n);
  return s;
}

class ParamsRunTest : public capi_test::MemoryDb {
 protected:
  // The rows as JSON, or the error text.
  std::string run(const char* cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, cypher, &opts_, &t, &err) != DALQ_OK) {
      std::string e = err ? err : "";
      dalq_string_free(err);
      return "error: " + e;
    }
    std::string s = table_json(t);
    dalq_table_close(t);
    return s;
  }
};

TEST_F(ParamsRunTest, ValuesBecomeLiterals) {
  set_json("x", "[1, 2.5, \"s\"]");
  set_json("m", "{\"n\": -1, \"k\": [true, null]}");
  ASSERT_EQ(dalq_query_params_set_bool(params_, u8("b"), 1, 1, nullptr), DALQ_OK);
  EXPECT_EQ(run("RETURN $x AS x, $m AS m, $m.k AS k, $x[1] AS e, $b AS b, $b AS b2"),
            "[[[1,2.5,\"s\"],{\"k\":[true,null],\"n\":-1},[true,null],2.5,true,true]]");
  EXPECT_EQ(run("RETURN $nope AS x"), "error: missing query parameter $nope");
}

TEST_F(ParamsRunTest, RunningStatementKeepsItsValues) {
  ASSERT_EQ(dalq_query_params_set_i64(params_, u8("v"), 1, 1, nullptr), DALQ_OK);
  DalqExecStream* s = nullptr;
  ASSERT_EQ(dalq_exec_start_with_options(db_, "RETURN $v AS v", &opts_, &s, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_query_params_set_i64(params_, u8("v"), 1, 2, nullptr), DALQ_OK);
  DalqResultTable* t = nullptr;
  int has = 0;
  ASSERT_EQ(dalq_stream_next_table(s, &t, &has, nullptr), DALQ_OK);
  ASSERT_EQ(has, 1);
  EXPECT_EQ(table_json(t), "[[1]]");
  dalq_table_close(t);
  dalq_exec_close(s);
  EXPECT_EQ(run("RETURN $v AS v"), "[[2]]");
}

// Names are told apart by every byte (a prefix, a longer name, another
// case, bytes above ASCII), whatever order they are set in. A name set again
// holds the value set last, over a value of any kind and with any setter; a
// text set over a text is written in place, also when the new one is
// longer, shorter or empty.
TEST_F(ParamsRunTest, NamesComparedExactlyTheLastValueHolds) {
  const auto text = [&](const char* name, const std::string& v) {
    ASSERT_EQ(dalq_query_params_set_text(params_, u8(name), std::strlen(name), u8(v.data()), v.size(), nullptr),
              DALQ_OK)
        << name;
  };
  const auto i64 = [&](const char* name, int64_t v) {
    ASSERT_EQ(dalq_query_params_set_i64(params_, u8(name), std::strlen(name), v, nullptr), DALQ_OK) << name;
  };
  const char* read = "RETURN $ab AS ab, $a AS a, $abc AS abc, $A AS A, $`a\xc3\xa9` AS ae, $b AS b";
  text("ab", "1");
  i64("a", 2);
  text("a\xc3\xa9", "3");
  // A few names (compared one by one), then more (searched in their order).
  EXPECT_EQ(run("RETURN $ab AS ab, $a AS a, $`a\xc3\xa9` AS ae"), "[[\"1\",2,\"3\"]]");
  EXPECT_EQ(run("RETURN $A AS A"), "error: missing query parameter $A");
  EXPECT_EQ(run("RETURN $abc AS abc"), "error: missing query parameter $abc");
  text("A", "4");
  set_json("abc", "[5]");
  text("b", "6");
  EXPECT_EQ(run(read), "[[\"1\",2,[5],\"4\",\"3\",\"6\"]]");
  text("a", "7");                          // an integer, now a text
  text("ab", std::string(40, 'x'));        // a longer text in place
  i64("a\xc3\xa9", 8);                    // a text, now an integer
  set_json("A", "\"9\"");                  // a text set by JSON
  text("abc", "");                         // a list, now the empty text
  text("b", "z");                          // a shorter text in place
  EXPECT_EQ(run(read), "[[\"" + std::string(40, 'x') + "\",\"7\",\"\",\"9\",8,\"z\"]]");
  EXPECT_EQ(run("RETURN $aB AS x"), "error: missing query parameter $aB");
}

TEST_F(ParamsRunTest, JsonTextBecomesValue) {
  // Nesting, key order, a repeated key (the last one holds), big and small numbers.
  set_json("v", "{\"b\": [[], {}, [1, [2, [3]]]], \"a\": 1, \"a\": \"x\", \"n\": -9223372036854775808, \"u\": 9223372036854775807}");
  EXPECT_EQ(run("RETURN $v AS v"),
            "[[{\"a\":\"x\",\"b\":[[],{},[1,[2,[3]]]],\"n\":-9223372036854775808,\"u\":9223372036854775807}]]");
  const std::string deep_ok = std::string(256, '[') + std::string(256, ']');
  set_json("d", deep_ok.c_str());
  // Escapes and a surrogate pair become the text's own characters; 1 stays
  // an integer, 1.0 and 1e2 are floats.
  set_json("s", R"(["a\"\\\/\n\u00e9\ud83d\ude00", 1, 1.0, 1e2, -0])");
  EXPECT_EQ(run("RETURN $s[0] = 'a\"\\\\/\\n\u00e9\U0001F600' AS same, $s[1..] AS numbers"), "[[true,[1,1.0,100.0,0]]]");

  struct Bad {
    std::string json;
    const char* message;
  };
  const Bad bad[] = {
      {"[1, 18446744073709551615]", "JSON integer does not fit Cypher INTEGER"},
      // The parser's own words quote the input: the messages say where the
      // text stops being JSON or what it could not hold, never the value.
      {"{\"a\": 1e400}", "a JSON number too large for a 64-bit float"},
      {"[-1e999]", "a JSON number too large for a 64-bit float"},
      {std::string(257, '[') + std::string(257, ']'), "nesting deeper than 256 levels"},
      {std::string("[1]\0[2]", 7), "unexpected NUL byte"},
      {"[1, 2", "not valid JSON at byte 6: unexpected end of input; expected ']'"},
      {"{\"a\": 1e400", "a JSON number too large for a 64-bit float"},
      {"[1] 2", "not valid JSON at byte 5: unexpected number literal; expected end of input"},
      {"nan", "not valid JSON at byte 2: invalid literal"},
  };
  for (const auto& b : bad) {
    char* err = nullptr;
    EXPECT_NE(dalq_query_params_set_json(params_, u8("v"), 1, u8(b.json.c_str()), b.json.size(), &err), DALQ_OK)
        << b.json;
    const std::string e = err ? err : "";
    dalq_string_free(err);
    EXPECT_EQ(e, b.message) << b.json;
  }
  // A refused value leaves the previous one in place.
  EXPECT_EQ(run("RETURN $v.a AS a"), "[[\"x\"]]");
}

TEST_F(ParamsRunTest, EachRunBindsItsOwnValuesIntoTheParsedText) {
  // A value bound as a boolean operand is checked as one written there, on
  // every run of the same text; a run with a boolean does not change what the
  // next run of the text starts from.
  struct Step {
    const char* json;
    const char* rows;  // or the start of the error text
  };
  const Step and_steps[] = {{"1", "error: Invalid query: InvalidArgumentType: AND expects boolean operands"},
                            {"true", "[[true]]"},
                            {"1", "error: Invalid query: InvalidArgumentType: AND expects boolean operands"},
                            {"null", "[[null]]"}};
  for (const auto& s : and_steps) {
    set_json("b", s.json);
    EXPECT_EQ(run("RETURN $b AND true AS x").rfind(s.rows, 0), 0u) << s.json << ": " << run("RETURN $b AND true AS x");
  }
  const Step where_steps[] = {{"\"yes\"", "error: Invalid query: InvalidArgumentType: WHERE expects boolean operands"},
                              {"false", "[]"},
                              {"true", "[[1],[2]]"}};
  for (const auto& s : where_steps) {
    set_json("p", s.json);
    const char* text = "UNWIND [1, 2] AS x WITH x WHERE $p RETURN x";
    EXPECT_EQ(run(text).rfind(s.rows, 0), 0u) << s.json << ": " << run(text);
  }

  // A map given for a pattern's properties, and a text of several statements
  // where only one names a parameter.
  set_json("v", "1");
  ASSERT_EQ(dalq_run_with_options(db_, "CREATE (:T {v: $v}); CREATE (:T {v: 2})", &opts_, nullptr), DALQ_OK);
  set_json("v", "3");
  ASSERT_EQ(dalq_run_with_options(db_, "CREATE (:T {v: $v}); CREATE (:T {v: 2})", &opts_, nullptr), DALQ_OK);
  EXPECT_EQ(run("MATCH (t:T) RETURN t.v AS v ORDER BY v"), "[[1],[2],[2],[3]]");
  for (const char* m : {"{\"v\": 2}", "{\"v\": 3}", "{\"v\": 4}"}) {
    set_json("m", m);
    const std::string want = m[6] == '2' ? "[[2],[2]]" : m[6] == '3' ? "[[3]]" : "[]";
    EXPECT_EQ(run("MATCH (t:T $m) RETURN t.v AS v"), want) << m;
  }
}

}  // namespace
