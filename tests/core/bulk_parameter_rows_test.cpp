// The rows an UNWIND of a list parameter gives the bulk write batches: read
// from the parameter's value while a statement is planned with its
// parameters at hand, each value in the stored form its literal would have,
// decoded once however many recognisers look; nothing without parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/query_params.h"
#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_entry.h"
#include "lowering_test_support.h"

using namespace dalq;
using dalq::lowering_test::parse_one;
using namespace dalq::bulk_rows;

namespace bulk_parameter_rows_test {
namespace {

const Clause& first_clause(const AnalyzedStatement& st) {
  return std::get<AnalyzedStatement::Query>(st.v).clauses.front();
}

QueryParamValue row(std::initializer_list<std::pair<const std::string, QueryParamValue>> entries) {
  return QueryParamMap(entries);
}

// "field=kinds:cell,cell,..." per field, cells as "kind/value".
std::vector<std::string> describe(const RowSource& src) {
  std::vector<std::string> out;
  const DecodedRows& rows = *src.literal;
  for (size_t c = 0; c < rows.fields.size(); ++c) {
    const auto k = src.kinds->find(rows.fields[c]);
    std::string s = rows.fields[c] + "=" + std::to_string(k == src.kinds->end() ? -1 : k->second) + ":";
    for (size_t r = 0; r < rows.row_count; ++r) {
      const SqliteValue& v = rows.cells[r * rows.fields.size() + c];
      s += (r ? "," : "") + std::to_string(static_cast<int>(v.kind)) + "/" +
           (v.kind == SqliteKind::Integer ? std::to_string(v.i) : v.kind == SqliteKind::Real ? std::to_string(v.f) : v.bytes);
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(BulkParameterRows, RowsComeFromTheValueInStoredForm) {
  const AnalyzedStatement st = parse_one("UNWIND $rows AS r CREATE (:L {a: r.a, b: r.b})");
  QueryParams params;
  // A missing key and a null are both NULL; 1 and 2.5 are numbers, the
  // others kinds of their own; a list is stored in its encoded form.
  ASSERT_TRUE(params
                  .set("rows", QueryParamList{row({{"a", int64_t{1}}, {"b", std::string("x")}}),
                                              row({{"a", 2.5}}),
                                              row({{"a", QueryParamNull{}}, {"b", true}})})
                  .ok());
  auto batch = std::make_shared<RowBatch>();
  batch->columns = {"b", "a"};
  batch->rows.push_back({QueryParamValue(std::string("x")), QueryParamValue(int64_t{1})});
  batch->rows.push_back({QueryParamAbsent{}, QueryParamValue(2.5)});
  batch->rows.push_back({QueryParamValue(true), QueryParamValue(QueryParamNull{})});
  ASSERT_TRUE(params.set("batch", RowBatchRef(batch)).ok());
  ASSERT_TRUE(params.set("tags", QueryParamList{row({{"a", QueryParamList{int64_t{1}, std::string("y")}}})}).ok());

  RowsPlanningScope scope(&params);
  const std::vector<std::string> want = {"a=9:1/1,2/2.500000,0/", "b=14:3/x,0/,4/\x01"};
  for (const char* name : {"rows", "batch"}) {
    SCOPED_TRACE(name);
    const AnalyzedStatement s = parse_one(std::string("UNWIND $") + name + " AS r CREATE (:L {a: r.a, b: r.b})");
    auto src = row_source_of_unwind(first_clause(s));
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(src->row_var, "r");
    EXPECT_EQ(describe(*src), want);
    // Every recogniser sees the one decoding.
    EXPECT_EQ(row_source_of_unwind(first_clause(s))->literal, src->literal);
  }
  // The same rows written as a literal list give the same cells.
  const AnalyzedStatement lit = parse_one("UNWIND [{a: 1, b: 'x'}, {a: 2.5}, {a: null, b: true}] AS r CREATE (:L)");
  EXPECT_EQ(describe(*row_source_of_unwind(first_clause(lit))), want);
  const AnalyzedStatement tags = parse_one("UNWIND $tags AS r CREATE (:L {a: r.a})");
  const AnalyzedStatement tags_lit = parse_one("UNWIND [{a: [1, 'y']}] AS r CREATE (:L {a: r.a})");
  EXPECT_EQ(describe(*row_source_of_unwind(first_clause(tags))), describe(*row_source_of_unwind(first_clause(tags_lit))));
}

TEST(BulkParameterRows, ValuesTheBatchesDoNotTakeAndMissingParameters) {
  QueryParams params;
  ASSERT_TRUE(params.set("nested", QueryParamList{row({{"a", row({{"x", int64_t{1}}})}})}).ok());
  ASSERT_TRUE(params.set("in_list", QueryParamList{row({{"a", QueryParamList{row({})}}})}).ok());
  ASSERT_TRUE(params.set("scalars", QueryParamList{int64_t{1}, int64_t{2}}).ok());
  ASSERT_TRUE(params.set("mixed", QueryParamList{row({{"a", int64_t{1}}}), int64_t{2}}).ok());
  ASSERT_TRUE(params.set("one", int64_t{1}).ok());
  ASSERT_TRUE(params.set("empty", QueryParamList{}).ok());
  const auto source = [](const std::string& name) {
    const AnalyzedStatement s = parse_one("UNWIND $" + name + " AS r CREATE (:L {a: r.a})");
    return row_source_of_unwind(first_clause(s));
  };
  {
    RowsPlanningScope scope(&params);
    for (const char* name : {"nested", "in_list", "scalars", "mixed", "one", "absent"}) EXPECT_FALSE(source(name)) << name;
    auto empty = source("empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->literal->row_count, 0u);
    // An inner scope without parameters keeps the outer one's.
    RowsPlanningScope inner;
    EXPECT_TRUE(source("empty").has_value());
  }
  // Without parameters at hand (the compile-time door), no parameter is a
  // row source.
  EXPECT_FALSE(source("empty"));
  RowsPlanningScope none;
  EXPECT_FALSE(source("empty"));
}

}  // namespace bulk_parameter_rows_test
