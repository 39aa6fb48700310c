// Reads of the infinities and NaN. Such a value has no stored form, but a
// statement that only reads it answers with it: a folded constant
// (1e308 * 10) answers as the same value computed as the statement runs
// (toFloat('1e308') * 10), on the single-SELECT road, on the staged pipeline
// (a write elsewhere in the statement) and with the read fast paths off. A
// cell holds the double; JSON rows write it as null. A list or map has no
// form for such an element either: building one fails with the text a write
// of the value fails with, the same on every road.
#include <cmath>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace {

using nlohmann::json;

constexpr const char* kNoElementForm = "a stored property, a list or a map cannot hold Infinity or NaN";

class NonFiniteReads : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    if (HasFatalFailure()) return;
    write("CREATE (:T {id: 1, v: 1.0}), (:T {id: 2, v: -2.0}), (:T {id: 3}), (:T {id: 4, v: 0})");
  }

  // The rows of a read, each cell as a text ("inf", "-inf", "nan", numbers
  // as JSON, JSON cells as they are), followed by the rows as JSON; or
  // "error: " and the message without its frame.
  std::string outcome(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), &opts_, &t, &err) != DALQ_OK) return error(err);
    DalqRowCursor* rows = nullptr;
    if (dalq_table_rows_open(t, &rows, &err) != DALQ_OK) {
      dalq_table_close(t);
      return error(err);
    }
    const size_t n = dalq_table_column_count(t);
    std::vector<DalqCell> c(n);
    std::string out;
    size_t got = 0;
    int rc = 0;
    while ((rc = dalq_rows_next(rows, c.data(), n, &got, &err)) == 1) {
      out += '[';
      for (size_t i = 0; i < got; ++i) {
        if (i) out += ',';
        const double d = c[i].float_value;
        switch (c[i].type) {
          case DALQ_CELL_NULL: out += "null"; break;
          case DALQ_CELL_BOOL: out += c[i].int_value ? "true" : "false"; break;
          case DALQ_CELL_INT: out += std::to_string(c[i].int_value); break;
          case DALQ_CELL_FLOAT: out += std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : json(d).dump(); break;
          default: out.append(reinterpret_cast<const char*>(c[i].data), c[i].len);
        }
      }
      out += ']';
    }
    dalq_rows_close(rows);
    if (rc < 0) {
      dalq_table_close(t);
      return error(err);
    }
    return (out.empty() ? "none" : out) + " " + table_rows_json(t).dump();
  }

  static std::string error(char*& err) {
    std::string e = take_err(err);
    static const std::string kBatch = "SQLite execute_batch failed: ";
    if (e.rfind(kBatch, 0) == 0) e = e.substr(kBatch.size());
    return "error: " + e.substr(0, e.find('\n'));
  }
};

struct NonFiniteValue {
  const char* folded;    // a constant the statement folds
  const char* computed;  // the same value computed as the statement runs
  const char* cell;      // how a cell shows it
};
constexpr NonFiniteValue kNonFiniteValues[] = {
    {"1e308 * 10", "toFloat('1e308') * 10", "inf"},
    {"-1e308 * 10", "toFloat('-1e308') * 10", "-inf"},
    {"1e308 * 10 * 0", "toFloat('0') / 0", "nan"},
};

// A read with the value at '#', and its outcome with '$' standing for how a
// cell shows the value; for an infinity and for NaN where they differ.
struct NonFiniteRead {
  const char* text;
  const char* inf;
  const char* ninf;
  const char* nan;
};
constexpr NonFiniteRead kNonFiniteReadShapes[] = {
    {"RETURN # AS x", "[$] [[null]]", nullptr, nullptr},
    {"RETURN #, 1 AS one", "[$,1] [[null,1]]", nullptr, nullptr},
    {"WITH # AS x RETURN x", "[$] [[null]]", nullptr, nullptr},
    {"WITH # AS x WITH x, x * 2 AS y RETURN x, y", "[$,$] [[null,null]]", nullptr, nullptr},
    {"UNWIND [#] AS x RETURN x", "[$] [[null]]", nullptr, nullptr},
    {"UNWIND [2, #, null] AS x RETURN x", "[2][$][null] [[2],[null],[null]]", nullptr, nullptr},
    {"UNWIND [1.5, #] AS x RETURN x ORDER BY x", "[1.5][inf] [[1.5],[null]]", "[-inf][1.5] [[null],[1.5]]",
     "[1.5][nan] [[1.5],[null]]"},
    {"UNWIND [1.5, #] AS x RETURN x ORDER BY x DESC", "[inf][1.5] [[null],[1.5]]", "[1.5][-inf] [[1.5],[null]]",
     "[nan][1.5] [[null],[1.5]]"},
    {"WITH # AS x RETURN x = x, x <> x, x > 1, x < 1, x = 1", "[true,false,true,false,false] [[true,false,true,false,false]]",
     "[true,false,false,true,false] [[true,false,false,true,false]]",
     "[false,true,false,false,false] [[false,true,false,false,false]]"},
    {"RETURN # = #, # > 0", "[true,true] [[true,true]]", "[true,false] [[true,false]]", "[false,false] [[false,false]]"},
    {"UNWIND [1.5, #] AS x WITH x WHERE x > 0 RETURN x", "[1.5][inf] [[1.5],[null]]", "[1.5] [[1.5]]",
     "[1.5] [[1.5]]"},
    {"UNWIND [1.5, #] AS x WITH x WHERE x = # RETURN x", "[inf] [[null]]", "[-inf] [[null]]", "none []"},
    {"WITH # AS x RETURN x IS NULL, x IS NOT NULL", "[false,true] [[false,true]]", nullptr, nullptr},
    // Lists and maps hold no such element.
    {"RETURN [#] AS l", "error", nullptr, nullptr},
    {"RETURN [1.5, #] AS l", "error", nullptr, nullptr},
    {"RETURN {a: #} AS m", "error", nullptr, nullptr},
    {"RETURN [[#]] AS l", "error", nullptr, nullptr},
    {"WITH [1, #] AS l RETURN l[1]", "error", nullptr, nullptr},
    {"WITH {a: #} AS m RETURN m.a", "error", nullptr, nullptr},
    {"UNWIND [[#]] AS l RETURN l", "error", nullptr, nullptr},
    {"UNWIND [{a: #}] AS m RETURN m.a", "error", nullptr, nullptr},
    {"UNWIND [[1.5, #]] AS l RETURN l[0]", "error", nullptr, nullptr},
    {"UNWIND [1.5, #] AS x RETURN collect(x) AS l", "error", nullptr, nullptr},
    // Beside reads of the graph.
    // (A NaN constant compared with a stored 0 must not read as 0.)
    {"MATCH (n:T) RETURN n.id, # AS x ORDER BY n.id", "[1,$][2,$][3,$][4,$] [[1,null],[2,null],[3,null],[4,null]]",
     nullptr, nullptr},
    {"MATCH (n:T) WHERE n.v < # RETURN n.id ORDER BY n.id", "[1][2][4] [[1],[2],[4]]", "none []", "none []"},
    {"MATCH (n:T) WHERE n.v > # RETURN n.id ORDER BY n.id", "none []", "[1][2][4] [[1],[2],[4]]", "none []"},
    {"MATCH (n:T) WHERE # > n.v RETURN n.id ORDER BY n.id", "[1][2][4] [[1],[2],[4]]", "none []", "none []"},
    {"MATCH (n:T) WHERE n.v <> # RETURN n.id ORDER BY n.id", "[1][2][4] [[1],[2],[4]]", nullptr, nullptr},
    {"MATCH (n:T) WHERE NOT n.v = # RETURN n.id ORDER BY n.id", "[1][2][4] [[1],[2],[4]]", nullptr, nullptr},
    {"MATCH (n:T) WHERE n.v = # OR n.id = 3 RETURN n.id", "[3] [[3]]", nullptr, nullptr},
    {"MATCH (n:T {v: #}) RETURN n.id", "none []", nullptr, nullptr},
    {"MATCH (n:T) RETURN n.id, [(n)<--(m:T {v: #}) | m.id] AS l ORDER BY n.id",
     "[1,[]][2,[]][3,[]][4,[]] [[1,[]],[2,[]],[3,[]],[4,[]]]", nullptr, nullptr},
    {"MATCH (n:T) WITH n, # AS x WHERE n.v < x RETURN n.id ORDER BY n.id", "[1][2][4] [[1],[2],[4]]", "none []",
     "none []"},
    {"MATCH (n:T) RETURN n.v + # AS s ORDER BY n.id", "[$][$][null][$] [[null],[null],[null],[null]]", nullptr,
     nullptr},
};

// Each road: the statement as written (read fast paths on), after a write,
// and with the read fast paths off.
TEST_F(NonFiniteReads, AnswerAlikeOnEveryRoadAndAsAComputedValue) {
  for (const NonFiniteRead& read : kNonFiniteReadShapes) {
    for (const NonFiniteValue& value : kNonFiniteValues) {
      const char* pick = value.cell[0] == 'n' ? read.nan : value.cell[0] == '-' ? read.ninf : read.inf;
      std::string expected = pick ? pick : read.inf;
      if (expected == "error") expected = std::string("error: ") + kNoElementForm;
      for (size_t at = expected.find('$'); at != std::string::npos; at = expected.find('$'))
        expected.replace(at, 1, value.cell);
      for (const char* v : {value.folded, value.computed}) {
        const std::string text = fill_holes(read.text, v);
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text), expected);
        EXPECT_EQ(outcome("CREATE (:W) WITH 1 AS one " + text), expected) << "after a write";
        ScopedEnv off("DALQ_READ_FAST_PATH", "0");
        EXPECT_EQ(outcome(text), expected) << "read fast paths off";
      }
    }
  }
}

}  // namespace
}  // namespace capi_test
