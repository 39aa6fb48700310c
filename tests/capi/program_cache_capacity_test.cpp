// More texts than the program cache keeps: the least recently used ones give
// way and are compiled again when they come back, with the same answers, and
// a long text (a literal list of rows) is kept and found like a short one.
#include <string>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class ProgramCacheCapacity : public WriteDb {};

TEST_P(ProgramCacheCapacity, TextsBeyondTheCapacityComeBack) {
  ASSERT_EQ(run("CREATE (:P {k: 1}), (:P {k: 2})"), "");
  DalqQueryParams* p = dalq_query_params_new();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 150; ++i) {
      const int64_t k = 1 + (i + round) % 2;
      dalq_query_params_set_i64(p, reinterpret_cast<const uint8_t*>("k"), 1, k, nullptr);
      const std::string text = "MATCH (n:P {k: $k}) RETURN n.k + " + std::to_string(i) + " AS v";
      EXPECT_EQ(rows(text, p), json::parse("[[" + std::to_string(k + i) + "]]")) << text;
      if (i % 50 == 0) {
        const std::string write = "UNWIND $rows AS r MERGE (:Q {k: r, i: " + std::to_string(i) + "})";
        ASSERT_EQ(dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>("rows"), 4,
                                             reinterpret_cast<const uint8_t*>("[1, 2]"), 6, nullptr),
                  DALQ_OK);
        EXPECT_EQ(run(write, p), "") << write;
      }
    }
  }
  dalq_query_params_free(p);
  EXPECT_EQ(rows("MATCH (q:Q) RETURN count(q) AS c"), json::parse("[[6]]"));

  std::string list = "[";
  for (int i = 0; i < 5000; ++i) list += (i ? ", " : "") + std::string("{k: ") + std::to_string(i) + "}";
  list += "]";
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(rows("UNWIND " + list + " AS r WITH r WHERE r.k > 4997 RETURN r.k AS k"), json::parse("[[4998], [4999]]"));
}

DALQ_WRITE_SUITE(ProgramCacheCapacity);

}  // namespace
}  // namespace capi_test
