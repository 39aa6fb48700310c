// Rows of consecutive UNWIND clauses nest in clause order: the first UNWIND
// is the outermost loop whatever kind of list each clause unwinds (literal
// list, range, list expression), with and without a row limit, and the same
// order reaches the ids of the nodes a write creates.
#include "capi/write_fixture.h"

namespace capi_test {
namespace unwind_order_test {
namespace {

using nlohmann::json;

// Statements this file expects the engine to refuse for now, each with its
// whole error text; any other refusal fails its case.
const Refusals kRefused = {};

class UnwindOrder : public WriteDb {};
DALQ_WRITE_SUITE(UnwindOrder);

struct OrderCase {
  const char* cypher;
  const char* expected;  // rows in the order they must come
};

TEST_P(UnwindOrder, RowsNestInClauseOrder) {
  const OrderCase cases[] = {
      // A range before a literal list.
      {"UNWIND range(1, 3) AS i UNWIND ['a', 'b'] AS j RETURN i, j",
       R"([[1,"a"],[1,"b"],[2,"a"],[2,"b"],[3,"a"],[3,"b"]])"},
      // A literal list before a range.
      {"UNWIND ['a', 'b'] AS j UNWIND range(1, 2) AS i RETURN j, i", R"([["a",1],["a",2],["b",1],["b",2]])"},
      // A list expression over the outer element, inside a range.
      {"UNWIND range(1, 2) AS i UNWIND [i, i + 10] AS k RETURN i, k", R"([[1,1],[1,11],[2,2],[2,12]])"},
      // Three levels, kinds mixed against their usual order.
      {"UNWIND range(5, 6) AS b UNWIND ['x', 'y'] AS c UNWIND [1, 2] AS a RETURN b, c, a",
       R"([[5,"x",1],[5,"x",2],[5,"y",1],[5,"y",2],[6,"x",1],[6,"x",2],[6,"y",1],[6,"y",2]])"},
      // The row limit is pushed into the fill and the constant range cut: the
      // first rows are still the outer loop's first values.
      {"UNWIND range(1, 10000000000) AS i UNWIND ['a', 'b'] AS j RETURN i, j LIMIT 3", R"([[1,"a"],[1,"b"],[2,"a"]])"},
      {"UNWIND range(1, 10) AS i UNWIND ['a', 'b'] AS j RETURN i, j SKIP 3 LIMIT 2", R"([[2,"b"],[3,"a"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    const json r = rows(c.cypher);
    if (refused(kRefused, c.cypher, r)) continue;
    EXPECT_EQ(r, json::parse(c.expected));
  }
}

TEST_P(UnwindOrder, CreatedNodesFollowClauseOrder) {
  const json r = rows("UNWIND range(1, 2) AS i UNWIND ['a', 'b'] AS j CREATE (n:P {i: i, j: j}) RETURN n.i, n.j");
  EXPECT_EQ(r, json::parse(R"([[1,"a"],[1,"b"],[2,"a"],[2,"b"]])"));
  // New ids are handed out in binding-row order.
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.i, n.j ORDER BY id(n)"), json::parse(R"([[1,"a"],[1,"b"],[2,"a"],[2,"b"]])"));
}


// A node found by an index lookup on a value each row carries keeps only the
// rows whose value equals the property as a value: a true is not the number 1,
// the text '1' is not the number 1.
TEST_P(UnwindOrder, RowDrivenLookupKeepsValueEquality) {
  ASSERT_EQ(run("CREATE (:X {k: 1}), (:X {k: '1'}), (:X {k: 2.0})"), "");
  DalqQueryParams* params = dalq_query_params_new();
  const DalqStrView cols[1] = {{reinterpret_cast<const uint8_t*>("v"), 1}};
  DalqCell cells[4] = {};
  cells[0].type = DALQ_CELL_BOOL;
  cells[0].int_value = 1;
  cells[1].type = DALQ_CELL_INT;
  cells[1].int_value = 1;
  cells[2].type = DALQ_CELL_TEXT;
  cells[2].data = reinterpret_cast<const uint8_t*>("1");
  cells[2].len = 1;
  cells[3].type = DALQ_CELL_INT;
  cells[3].int_value = 2;
  const uint8_t present[4] = {1, 1, 1, 1};
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_row_map_columns(params, reinterpret_cast<const uint8_t*>("rows"), 4, 4, cols, 1,
                                                  cells, present, &err),
            DALQ_OK)
      << take_err(err);
  const json r = sorted_rows("UNWIND $rows AS r MATCH (n:X {k: r.v}) CREATE (:Hit {v: r.v}) RETURN r.v, n.k", params);
  dalq_query_params_free(params);
  json expected = json::parse(R"([[1,1],[2,2.0],["1","1"]])");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r, expected);
  EXPECT_EQ(count("node"), 3 + 3);
}

// An UNWIND of a value read per row numbers its rows through a map joined
// back by the row and each element's place. The map is read by its key:
// SQLite 3.40 made no index for that join and scanned the map once per
// element (414 s for 100,000 rows), SQLite 3.53 one per statement.
class LateUnwindMap : public MemoryDb {};

TEST_F(LateUnwindMap, IsReadByItsKey) {
  write("UNWIND range(1, 50) AS i CREATE (:P {k: i, l: [i, i + 1]})");
  const struct {
    const char* cypher;
    const char* rows;
  } cases[] = {
      {"MATCH (n:P) UNWIND n.k AS a RETURN sum(a)", "[[1275]]"},
      {"MATCH (n:P) UNWIND n.l AS a UNWIND n.l AS b RETURN count(*), sum(a * b)", "[[200,176850]]"},
  };
  for (const auto& c : cases) {
    const std::string plan = compact_explain(db_, c.cypher);
    EXPECT_NE(plan.find("SEARCH m USING PRIMARY KEY (__old_rn=? AND __ord_"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN m\n"), std::string::npos) << plan;
    EXPECT_EQ(json::parse(json_rows(db_, c.cypher, CellJson::Embedded)), json::parse(c.rows)) << c.cypher;
  }
}

}  // namespace
}  // namespace unwind_order_test
}  // namespace capi_test
