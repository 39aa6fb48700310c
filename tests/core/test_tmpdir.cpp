#include "core_fixtures.h"

namespace core_test {

// The one source that holds the build directory's path (DALQ_TEST_TMPDIR),
// so that every other test source compiles alike in any checkout.
const char* test_tmpdir() { return DALQ_TEST_TMPDIR; }

}  // namespace core_test
