// Aggregates over a key of a carried map value (x.k where x is an UNWIND row,
// a WITH value or a parameter, no node or relationship): count and the other
// aggregates read the key of every row, grouped by the other columns.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class CarriedMapAggregates : public WriteDb {
 protected:
  std::vector<std::string> columns(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    std::vector<std::string> out;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return {"error: " + take_err(err)};
    for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      dalq_table_column_name(t, i, &p, &n);
      out.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    dalq_table_close(t);
    return out;
  }
};
DALQ_WRITE_SUITE(CarriedMapAggregates);

TEST_P(CarriedMapAggregates, AggregatesReadTheKeyOfEveryRow) {
  const std::string rows4 = "UNWIND [{a: 1, g: 'x'}, {a: 2, g: 'x'}, {a: 2, g: 'y'}, {b: 1, g: 'y'}] AS m ";
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"UNWIND [{a: 1}, {a: 2}] AS m RETURN count(m.a)", "[[2]]"},
      {rows4 + "RETURN count(m.a), count(DISTINCT m.a), sum(m.a), min(m.a), max(m.a), collect(m.a)",
       "[[3, 2, 5, 1, 2, [1, 2, 2]]]"},
      {rows4 + "RETURN avg(m.a) * 3", "[[5.0]]"},
      {rows4 + "RETURN m.g, count(m.a) AS c, sum(m.a) AS s ORDER BY m.g", R"([["x", 2, 3], ["y", 1, 2]])"},
      {rows4 + "RETURN count(m.a) * 10 + count(*) AS x", "[[34]]"},
      // Through a WITH, as the WITH's own aggregate, and from a list value.
      {rows4 + "WITH m RETURN count(m.b)", "[[1]]"},
      {rows4 + "WITH count(m.a) AS c, collect(DISTINCT m.g) AS gs RETURN c, gs", R"([[3, ["x", "y"]]])"},
      {"WITH [{a: 3}, {a: 4}] AS l UNWIND l AS m RETURN sum(m.a)", "[[7]]"},
      // No rows: count is 0, max null, collect empty.
      {"UNWIND [] AS m RETURN count(m.a), max(m.a), collect(m.a)", "[[0, null, []]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
  EXPECT_EQ(columns("UNWIND [{a: 1}] AS m RETURN count(m.a), count(DISTINCT m.a), sum(m.a) AS s, max(m.a)"),
            (std::vector<std::string>{"count(m.a)", "count(DISTINCT m.a)", "s", "max(m.a)"}));
}

// The same after a write, where the rows come from the binds table.
TEST_P(CarriedMapAggregates, AfterAWrite) {
  EXPECT_EQ(rows("UNWIND [{a: 1}, {a: 2}, {c: 3}] AS m CREATE (:T {v: m.a}) RETURN count(m.a), sum(m.a)"),
            json::parse("[[2, 3]]"));
  EXPECT_EQ(count("node"), 3);
}

}  // namespace
}  // namespace capi_test
