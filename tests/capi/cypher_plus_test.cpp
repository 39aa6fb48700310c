// `+` mixing strings, numbers and booleans, end to end.
#include <gtest/gtest.h>

#include <string>

#include "capi_fixtures.h"
#include "dalq.h"

namespace cypher_plus_test {
namespace {
using capi_test::take_err;

struct Outcome {
  int rc;
  std::string text;  // JSON rows on success, the error text on failure
};

// Runs one statement and folds both stages, execution and JSON rendering, into a single Outcome,
// so a case can expect either rows or an error text in the same field.
Outcome run_json(DalqDatabase* db, const char* cypher) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  int rc = dalq_exec_one(db, cypher, &t, &err);
  if (rc != DALQ_OK) return {rc, take_err(err)};
  uint8_t* p = nullptr;
  size_t n = 0;
  rc = dalq_table_json_rows_malloc(t, 0, &p, &n, &err);
  // The buffer is copied by its length n, not up to a terminator, and must be copied before
  // dalq_free gets the same pointer and length.
  Outcome out{rc, rc == DALQ_OK ? std::string(reinterpret_cast<const char*>(p), n) : take_err(err)};
  if (rc == DALQ_OK) dalq_free(p, n);
  dalq_table_close(t);
  return out;
}

TEST(CypherPlus, StringsConcatenateNumbersAndBooleansAreRefused) {
  DalqDatabase* db = nullptr;
  ASSERT_EQ(dalq_open(":memory:", &db, nullptr), DALQ_OK);
  struct Case {
    const char* cypher;
    int rc;
    const char* text;
  };
  // Each success is one row of one column: 'abc' + 1 gives the text abc1, while 1 + 2 stays the
  // number 3, without quotes.
  const Case cases[] = {
      {"RETURN 'abc' + 1 AS x", DALQ_OK, "[[\"abc1\"]]"},
      {"RETURN 1.5 + 'a' AS x", DALQ_OK, "[[\"1.5a\"]]"},
      {"RETURN 1 + 2 AS x", DALQ_OK, "[[3]]"},
      {"RETURN true + 1 AS x", DALQ_EERR, "TypeError: InvalidArgumentType: cannot add a boolean outside a list"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_json(db, c.cypher);
    EXPECT_EQ(o.rc, c.rc) << c.cypher;
    EXPECT_EQ(o.text, c.text) << c.cypher;
  }
  dalq_close(db);
}

}  // namespace
}  // namespace cypher_plus_test
