// STARTS WITH, ENDS WITH and CONTAINS answer null unless both sides are
// texts, and otherwise compare the whole texts byte for byte: a NUL inside
// counts, case matters, the empty text is a prefix, suffix and part of every
// text, and multibyte characters are never split. The same answers come from
// every place the right side can come from (a stored value, a parameter, a
// literal of the query text, an UNWIND row) and in RETURN as in WHERE.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace text_operators_test {
namespace {

using nlohmann::json;

// A JSON value as a literal of the query text.
std::string literal(const json& v) {
  if (!v.is_string()) return v.dump();
  std::string out = "'";
  for (char c : v.get<std::string>()) {
    if (c == '\0') out += "\\u0000";
    else if (c == '\'' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "'";
}

std::string nul(std::string s) {
  std::replace(s.begin(), s.end(), '~', '\0');
  return s;
}

struct Case {
  int k;
  json s, t;          // the left and the right side (null: not stored)
  json starts, ends, contains;
};

const json N = nullptr;

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {1, "Straße", "ße", false, true, true},
      {2, nul("a~b"), nul("~b"), false, true, true},
      {3, "abc", "", true, true, true},
      {4, 12, "2", N, N, N},
      {5, "12", 2, N, N, N},
      {6, N, "a", N, N, N},
      {7, "ABC", "abc", false, false, false},
      {8, json::array({"a"}), "a", N, N, N},
      {9, "a", "abc", false, false, false},
      {10, "xßy", "ß", false, false, true},
      {11, "ab", nul("a~"), false, false, false},
      {12, nul("a~"), "a", true, false, true},
      {13, "", "a", false, false, false},
      {14, "", "", true, true, true},
      {15, "a", N, N, N, N},
      {16, true, "t", N, N, N},
      {17, "ab%_", "%_", false, true, true},
      {18, "日本語", "本", false, false, true},
      {19, "日本語", "日本", true, false, true},
      {20, nul("x~~"), nul("~"), false, true, true},
  };
  return c;
}

class TextOperators : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    json list = json::array();
    for (const Case& c : cases()) list.push_back({{"k", c.k}, {"s", c.s}, {"t", c.t}});
    ASSERT_EQ(run_json("UNWIND $rows AS r CREATE (:T {k: r.k, s: r.s, t: r.t})", {{"rows", list}}, true), "");
  }
  // The rows of a text run with JSON parameters (or, for a write, "" or the
  // error text).
  json run_json(const std::string& cypher, const json& values, bool write = false) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(item.key().c_str()), item.key().size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    json out = write ? json(run(cypher, p)) : rows(cypher, p);
    dalq_query_params_free(p);
    return out;
  }
  static json row(const Case& c) { return json::array({c.starts, c.ends, c.contains}); }
  static const char* op(int i) { return i == 0 ? "STARTS WITH" : i == 1 ? "ENDS WITH" : "CONTAINS"; }
  static const json& want(const Case& c, int i) { return i == 0 ? c.starts : i == 1 ? c.ends : c.contains; }
  // Whether a text test holds: both sides texts and the bytes match.
  static bool holds(const json& s, int i, const json& t) {
    if (!s.is_string() || !t.is_string()) return false;
    const std::string& a = s.get_ref<const std::string&>();
    const std::string& b = t.get_ref<const std::string&>();
    return i == 0 ? a.starts_with(b) : i == 1 ? a.ends_with(b) : a.find(b) != std::string::npos;
  }
};

TEST_P(TextOperators, EveryRightSideGivesTheSameAnswers) {
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    const std::string road = fast ? " (read fast path off)" : "";
    json stored = json::array();
    for (const Case& c : cases()) stored.push_back(json::array({c.k, c.starts, c.ends, c.contains}));
    EXPECT_EQ(rows("MATCH (n:T) RETURN n.k, n.s STARTS WITH n.t, n.s ENDS WITH n.t, n.s CONTAINS n.t ORDER BY n.k"),
              stored)
        << road;
    EXPECT_EQ(run_json("UNWIND $rows AS r RETURN r.k, r.s STARTS WITH r.t, r.s ENDS WITH r.t, r.s CONTAINS r.t",
                       {{"rows", [] {
                           json l = json::array();
                           for (const Case& c : cases()) l.push_back({{"k", c.k}, {"s", c.s}, {"t", c.t}});
                           return l;
                         }()}}),
              stored)
        << road;
    for (const Case& c : cases()) {
      const std::string lit = literal(c.t);
      const json one = json::array({row(c)});
      EXPECT_EQ(run_json("MATCH (n:T {k: $k}) RETURN n.s STARTS WITH $t, n.s ENDS WITH $t, n.s CONTAINS $t",
                         {{"k", c.k}, {"t", c.t}}),
                one)
          << "parameter, case " << c.k << road;
      EXPECT_EQ(rows("MATCH (n:T {k: " + std::to_string(c.k) + "}) RETURN n.s STARTS WITH " + lit +
                     ", n.s ENDS WITH " + lit + ", n.s CONTAINS " + lit),
                one)
          << "literal, case " << c.k << road;
      EXPECT_EQ(run_json("RETURN $s STARTS WITH $t, $s ENDS WITH $t, $s CONTAINS $t", {{"s", c.s}, {"t", c.t}}), one)
          << "parameters only, case " << c.k << road;
    }
  }
}

// As filters: true keeps the row, false and null drop it, and NOT keeps
// exactly the false ones (null stays null).
TEST_P(TextOperators, FiltersKeepTrueAndNotKeepsOnlyFalse) {
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    const std::string road = fast ? " (read fast path off)" : "";
    for (int i = 0; i < 3; ++i) {
      json yes = json::array(), no = json::array();
      for (const Case& c : cases()) {
        if (want(c, i) == json(true)) yes.push_back(json::array({c.k}));
        if (want(c, i) == json(false)) no.push_back(json::array({c.k}));
      }
      const std::string o = op(i);
      EXPECT_EQ(rows("MATCH (n:T) WHERE n.s " + o + " n.t RETURN n.k ORDER BY n.k"), yes) << o << road;
      EXPECT_EQ(rows("MATCH (n:T) WHERE NOT n.s " + o + " n.t RETURN n.k ORDER BY n.k"), no) << o << road;
      EXPECT_EQ(rows("MATCH (n:T) WITH n.k AS k, n.s AS s, n.t AS t WHERE s " + o + " t RETURN k ORDER BY k"), yes)
          << o << road;
      // A literal or parameter right side: each case's right side against
      // every row's left side, the rows kept by the byte rule.
      for (const Case& c : cases()) {
        json kept = json::array();
        for (const Case& d : cases())
          if (holds(d.s, i, c.t)) kept.push_back(json::array({d.k}));
        EXPECT_EQ(rows("MATCH (n:T) WHERE n.s " + o + " " + literal(c.t) + " RETURN n.k ORDER BY n.k"), kept)
            << o << " literal of case " << c.k << road;
        EXPECT_EQ(run_json("MATCH (n:T) WHERE n.s " + o + " $t RETURN n.k ORDER BY n.k", {{"t", c.t}}), kept)
            << o << " parameter of case " << c.k << road;
      }
    }
  }
}

DALQ_WRITE_SUITE(TextOperators);

}  // namespace
}  // namespace text_operators_test
}  // namespace capi_test
