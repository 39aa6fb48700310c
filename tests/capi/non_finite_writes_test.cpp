// Floats that have no stored form (the infinities and NaN) never reach the
// file. A literal too large for a double is an error, as an integer too large
// for 64 bits is; every other road such a value can take to a property (a
// folded constant, a value computed as the statement runs, a parameter,
// bound cells, Arrow columns, a list element) is refused with one text by
// the write fast paths and by the staged pipeline, and nothing is written:
// the file reads back, and reopens, after each refusal.
#include <cmath>
#include <limits>

#include "capi/arrow_host.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kNonFinite = "a stored property, a list or a map cannot hold Infinity or NaN";
constexpr const char* kNonFiniteList = "a list of floats cannot hold Infinity or NaN";

// The writes a value can reach a property by; '#' stands for the value.
constexpr const char* kShapes[] = {
    "CREATE (:N {id: 9, v: #})",
    "CREATE (:N)-[:S {v: #}]->(:N)",
    "MERGE (:N {v: #})",
    "MERGE (n:N {id: 5}) SET n.v = #",
    "MERGE (n:N {id: 5}) ON CREATE SET n.v = #",
    "MATCH (n:T {id: 1}) SET n.v = #",
    "MATCH (n:T {id: 1}) SET n += {v: #}",
    "MATCH (:T {id: 1})-[r:R]->() SET r.v = #",
    "MATCH (a:T {id: 1}), (b:T {id: 2}) CREATE (a)-[:S {v: #}]->(b)",
    "MATCH (a:T {id: 1}), (b:T {id: 2}) MERGE (a)-[:S {v: #}]->(b)",
};

class NonFiniteWrites : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("CREATE (:T {id: 1})-[:R {id: 1}]->(:T {id: 2})"), "");
    params_ = dalq_query_params_new();
    char* err = nullptr;
    ASSERT_EQ(dalq_query_params_set_f64(params_, u8("big"), 3, 1e308, &err), DALQ_OK) << take_err(err);
    bind_inputs();
  }
  void TearDown() override {
    dalq_query_params_free(params_);
    WriteDb::TearDown();
  }

  // Bound cells 't' and Arrow columns 'a' holding an infinity, a float whose
  // product overflows and a float list with an infinity.
  void bind_inputs() {
    const DalqStrView columns[] = {sv("inf"), sv("ninf"), sv("big")};
    DalqCell cells[3]{};
    const double values[] = {kInf, -kInf, 1e308};
    for (int i = 0; i < 3; ++i) {
      cells[i].type = DALQ_CELL_FLOAT;
      cells[i].float_value = values[i];
    }
    char* err = nullptr;
    ASSERT_EQ(dalq_bind_cells(db_, "t", columns, 3, cells, 1, &err), DALQ_OK) << take_err(err);
    exported_.clear();
    exported_.push_back(std::make_unique<Exported>(prim<double>("g", {kInf})));
    exported_.push_back(std::make_unique<Exported>(list_of(prim<double>("g", {1.0, kInf}), {0, 2})));
    ArrowSchema* schemas[] = {&exported_[0]->schema, &exported_[1]->schema};
    ArrowArray* arrays[] = {&exported_[0]->array, &exported_[1]->array};
    const DalqStrView names[] = {sv("inf"), sv("list")};
    ASSERT_EQ(dalq_bind_arrow(db_, "a", schemas, arrays, names, 2, &err), DALQ_OK) << take_err(err);
  }

  // The whole graph as the host reads it; an error when it cannot be read.
  json graph() {
    return json::array({sorted_rows("MATCH (n) RETURN n"), sorted_rows("MATCH ()-[r]->() RETURN r")});
  }

  DalqQueryParams* params_ = nullptr;
  std::vector<std::unique_ptr<Exported>> exported_;
};
DALQ_WRITE_SUITE(NonFiniteWrites);

TEST_P(NonFiniteWrites, EveryRoadToAPropertyIsRefused) {
  struct Road {
    const char* prefix;  // the clauses that make the value
    const char* value;
    const char* error;
  };
  const Road roads[] = {
      // Constants the statement folds.
      {"", "1e308 * 10", kNonFinite},
      {"", "-1e308 * 10", kNonFinite},
      {"", "$big * 10", kNonFinite},
      {"WITH 1e308 AS big ", "big * 10", kNonFinite},
      // Values computed as the statement runs.
      {"UNWIND [1e308] AS x ", "x * 10", kNonFinite},
      {"UNWIND [0.0] AS z ", "z / z", kNonFinite},
      // Bound input.
      {"UNWIND BIND('t') AS r ", "r.inf", kNonFinite},
      {"UNWIND BIND('t') AS r ", "r.ninf", kNonFinite},
      {"UNWIND BIND('t') AS r ", "r.big * 10", kNonFinite},
      {"UNWIND BIND('a') AS r ", "r.inf", kNonFinite},
      {"UNWIND BIND('a') AS r ", "r.list", kNonFiniteList},
      // List elements.
      {"", "[1.5, 1e308 * 10]", kNonFinite},
      {"UNWIND [1e308] AS x ", "[2.5, x * 10]", kNonFinite},
      {"UNWIND BIND('t') AS r ", "[r.inf]", kNonFinite},
  };
  const std::vector<std::string> before = snapshot();
  const json read = graph();
  ASSERT_TRUE(read[0].is_array() && read[1].is_array()) << read;
  for (const Road& road : roads) {
    for (const char* shape : kShapes) {
      const std::string text = road.prefix + fill_holes(shape, road.value);
      SCOPED_TRACE(text);
      EXPECT_EQ(message(run(text, params_)), road.error);
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(graph(), read);
    }
  }
  dalq_close(db_);
  db_ = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(graph(), read);
  EXPECT_EQ(snapshot(), before);
  expect_shape_exact("refused non-finite writes");
}

// A float literal no double holds is refused where it is read, in every
// statement, as an integer literal too large for 64 bits is; one too small
// for a double reads as zero.
TEST_P(NonFiniteWrites, FloatLiteralTooLargeForADouble) {
  const std::vector<std::string> before = snapshot();
  for (const char* value : {"1e400", "-1e400", "1.8e308", "[1.0, 1e400]", "123456789e301"}) {
    for (const char* shape : kShapes) {
      const std::string text = fill_holes(shape, value);
      SCOPED_TRACE(text);
      const std::string error = run(text);
      EXPECT_EQ(error.substr(0, error.find('\n')), "Error: Float is larger than f64::MAX");
    }
    EXPECT_EQ(run(fill_holes("RETURN #", value)).rfind("Error: Float is larger than f64::MAX", 0), 0u) << value;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(rows("RETURN 1e-400 AS a, -1e-400 AS b, 1.7976931348623157e308 AS c, 0.001e309 AS d"),
            json::parse("[[0.0, -0.0, 1.7976931348623157e308, 1e306]]"));
  EXPECT_EQ(rows("RETURN 0." + std::string(400, '0') + "1 AS tiny"), json::parse("[[0.0]]"));
}

}  // namespace
}  // namespace capi_test
