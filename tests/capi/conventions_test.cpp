/*
 * Passes null to both free functions; returning without a crash is the pass.
 */
#include <gtest/gtest.h>

#include "dalq.h"

TEST(Conventions, FreeFunctionsAcceptNull) {
  dalq_string_free(nullptr);
  dalq_free(nullptr, 10);
  SUCCEED();
}
