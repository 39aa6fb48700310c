// s =~ pattern: true when the whole text matches (alternatives are retried
// until one reaches the end), null unless both sides are texts; characters
// are Unicode characters and a NUL is one of them. The same answers come
// from a pattern bound as a parameter (compiled once for the statement),
// one computed per row (cached per connection), in RETURN, a MATCH's WHERE,
// a WITH's WHERE and a written value. A pattern that does not compile is an
// error that says where in the pattern and never shows a pattern the
// statement did not write; a pattern that backtracks without end is stopped
// by a step limit, and a statement that fails so writes nothing.
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace regex_match_test {
namespace {

using nlohmann::json;

const json N = nullptr;

struct Case {
  int k;
  json s, p, want;
};

// Worked out by hand from the rules above.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {1, "abc", "abc", true},
      {2, "abc", "ab", false},             // the whole text must match
      {3, "abc", "b", false},
      {4, "ab", "a|ab", true},             // the first alternative stops short; the second reaches the end
      {5, "aBc", "(?i)abc", true},
      {6, "a\nb", "a.b", false},           // . stops at a line break
      {7, "a\nb", "(?s)a.b", true},
      {8, "Straße", "Stra.e", true},       // ß is one character
      {9, "日本語", "...", true},
      {10, "日本語", "....", false},
      {11, "", "", true},
      {12, "a", "", false},
      {13, "", "a*", true},
      {14, "a1_", "\\w\\d\\w", true},
      {15, "a.b", "a\\.b", true},
      {16, "axb", "a\\.b", false},
      {17, std::string("a\0b", 3), "a.b", true},  // a NUL is a character
      {18, std::string("a\0b", 3), "a", false},   // and the text goes on after it
      {19, "é", "\\x{e9}", true},
      {20, "aaa", "a{2}", false},
      {21, "2024-01-31", "\\d{4}-\\d{2}-\\d{2}", true},
      {22, N, "a", N},
      {23, "a", N, N},
      {24, 1, "1", N},
      {25, "a", 1, N},
      {26, json::array({"a"}), "a", N},
      {27, true, "true", N},
  };
  return c;
}

class RegexMatch : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    json list = json::array();
    for (const Case& c : cases()) list.push_back({{"k", c.k}, {"s", c.s}, {"p", c.p}});
    ASSERT_EQ(with_params({{"rows", list}}, [&](DalqQueryParams* p) {
                return json(run("UNWIND $rows AS r CREATE (:T {k: r.k, s: r.s, p: r.p})", p));
              }),
              "");
  }
  // f(params) with the parameters given as JSON values.
  template <class F>
  json with_params(const json& values, F&& f) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      EXPECT_EQ(dalq_query_params_set_json(p, u8(item.key().c_str()), item.key().size(), u8(text.c_str()),
                                           text.size(), nullptr),
                DALQ_OK);
    }
    json out = f(p);
    dalq_query_params_free(p);
    return out;
  }
  json rows_with(const std::string& cypher, const json& values) {
    return with_params(values, [&](DalqQueryParams* p) { return rows(cypher, p); });
  }
  static json rows_list() {
    json l = json::array();
    for (const Case& c : cases()) l.push_back({{"k", c.k}, {"s", c.s}, {"p", c.p}});
    return l;
  }
  // [k, answer] of every case, in k order; the k of the cases that hold.
  static json answers() {
    json out = json::array();
    for (const Case& c : cases()) out.push_back(json::array({c.k, c.want}));
    return out;
  }
  static int failing() {
    int n = 0;
    for (const Case& c : cases()) n += c.want == false;
    return n;
  }
  static json holding() {
    json out = json::array();
    for (const Case& c : cases())
      if (c.want == true) out.push_back(json::array({c.k}));
    return out;
  }
};

TEST_P(RegexMatch, EveryPlaceGivesTheSameAnswers) {
  // A pattern bound as a parameter: a constant of the statement.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(rows_with("RETURN $s =~ $p AS m", {{"s", c.s}, {"p", c.p}}), json::array({json::array({c.want})}));
  }
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    SCOPED_TRACE(fast ? "read fast path off" : "read fast path on");
    // Patterns computed per row: stored, and carried by UNWIND and WITH.
    EXPECT_EQ(rows("MATCH (n:T) RETURN n.k, n.s =~ n.p ORDER BY n.k"), answers());
    EXPECT_EQ(rows("MATCH (n:T) WHERE n.s =~ n.p RETURN n.k ORDER BY n.k"), holding());
    EXPECT_EQ(rows("MATCH (n:T) WHERE NOT n.s =~ n.p RETURN count(n)"), json::array({json::array({failing()})}));
    EXPECT_EQ(rows_with("UNWIND $rows AS r WITH r WHERE r.s =~ r.p RETURN r.k ORDER BY r.k", {{"rows", rows_list()}}),
              holding());
    EXPECT_EQ(rows_with("UNWIND $rows AS r RETURN r.k, r.s =~ r.p ORDER BY r.k", {{"rows", rows_list()}}), answers());
  }
  // As a written value, read back.
  ASSERT_EQ(run("MATCH (n:T) SET n.m = n.s =~ n.p"), "");
  EXPECT_EQ(rows("MATCH (n:T) RETURN n.k, n.m ORDER BY n.k"), answers());
}

// Patterns written in the statement, with the text around them: the column
// is named as written, and a pattern reads the statement's escapes.
TEST_P(RegexMatch, PatternsWrittenInTheStatement) {
  const CaseTable table = {
      {"RETURN 'ab' =~ 'a|ab', 'x' =~ '[a-z]+' = true, 'Ab' =~ 'ab'", "[[true, true, false]]"},
      {"MATCH (n:T) WHERE n.s =~ 'a.?c' RETURN n.k ORDER BY n.k", "[[1], [2], [3], [5]]"},
      {"MATCH (n:T) WHERE n.s =~ '(?i)A.C|日本.' RETURN n.k ORDER BY n.k", "[[1], [2], [3], [5], [9], [10]]"},
      {"RETURN 'a.b' =~ 'a\\\\.b', 'a\\\\b' =~ 'a\\\\\\\\b'", "[[true, true]]"},
      {"WITH ['alice', 'bob', 'carol'] AS l RETURN [x IN l WHERE x =~ '.*o.*'] AS o", "[[[\"bob\", \"carol\"]]]"},
  };
  expect_table(table, [&](const std::string& t) { return rows(t); });
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "MATCH (n:T {k: 1}) RETURN n.s =~ 'a.*'", &t, &err), DALQ_OK) << take_err(err);
  const uint8_t* name = nullptr;
  size_t len = 0;
  ASSERT_EQ(dalq_table_column_name(t, 0, &name, &len), DALQ_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), len), "n.s =~ 'a.*'");
  dalq_table_close(t);
}

// A pattern that does not compile, wherever it comes from, and one that
// backtracks past the limit. Nothing a failed statement began is written.
TEST_P(RegexMatch, Errors) {
  // Written in the statement: refused before anything runs, pointed at.
  const std::string literal = run("MATCH (n:T) SET n.z = 1 RETURN n.s =~ 'a(b'");
  EXPECT_EQ(literal.substr(0, literal.find('\n')),
            "Error: Invalid regular expression: missing closing parenthesis at character 3 of the pattern");
  EXPECT_NE(literal.find("RETURN n.s =~ 'a(b'"), std::string::npos) << literal;
  const std::string range = run("RETURN 'a' =~ '[b-a]'");
  EXPECT_EQ(range.substr(0, range.find('\n')),
            "Error: Invalid regular expression: range out of order in character class at character 3 of the pattern");
  // Bound as a parameter: named, its value never shown.
  const json bound = rows_with("MATCH (n:T) SET n.z = 1 RETURN n.s =~ $p", {{"p", "zz(secret"}});
  EXPECT_EQ(bound, "error: Invalid query: the parameter $p (a string) is not a valid regular expression: missing "
                   "closing parenthesis at character 9 of the pattern");
  // Computed: what is wrong and where, not the value.
  const std::string computed = run("MATCH (n:T) WHERE n.k = 1 SET n.z = 1, n.y = n.s =~ (n.s + '(secret')");
  EXPECT_EQ(message(computed), "Invalid regular expression: missing closing parenthesis at character 10 of the pattern");
  EXPECT_EQ(computed.find("secret"), std::string::npos) << computed;
  // Backtracking without end stops at the step limit.
  const json steps = rows_with("MATCH (n:T {k: 1}) SET n.z = 1 RETURN $s =~ '(a|aa)+'",
                               {{"s", std::string(40, 'a') + "!"}});
  ASSERT_TRUE(steps.is_string());
  EXPECT_EQ(message(steps.get<std::string>().substr(7)),
            "a regular expression needed more than 10000000 backtracking steps (or too much memory) to match a "
            "text: write the pattern so that it backtracks less (nested repetitions such as (a+)+ are the usual "
            "cause)");
  EXPECT_EQ(rows("MATCH (n:T) WHERE n.z IS NOT NULL OR n.y IS NOT NULL RETURN count(n)"), json::array({{0}}));
}

INSTANTIATE_TEST_SUITE_P(Roads, RegexMatch, ::testing::Values("0", nullptr));

}  // namespace
}  // namespace regex_match_test
}  // namespace capi_test
