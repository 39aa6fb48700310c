#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dalq.h"

// The byte layouts of the C records are part of the interface.
static_assert(sizeof(DalqStrView) == 16);
static_assert(offsetof(DalqStrView, data) == 0);
static_assert(offsetof(DalqStrView, len) == 8);
static_assert(sizeof(DalqCell) == 40);
static_assert(offsetof(DalqCell, type) == 0);
static_assert(offsetof(DalqCell, int_value) == 8);
static_assert(offsetof(DalqCell, float_value) == 16);
static_assert(offsetof(DalqCell, data) == 24);
static_assert(offsetof(DalqCell, len) == 32);
// The exec options grew at their end: the first 24 bytes keep the layout
// hosts built before the time limit still pass.
static_assert(sizeof(DalqExecOptions) == 32);
static_assert(offsetof(DalqExecOptions, has_row_limit) == 0);
static_assert(offsetof(DalqExecOptions, row_limit) == 8);
static_assert(offsetof(DalqExecOptions, params) == 16);
static_assert(offsetof(DalqExecOptions, time_limit_ms) == 24);
static_assert(static_cast<int32_t>(DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_ROW_LIMIT | DALQ_EXEC_TIME_LIMIT) > 0);
static_assert(sizeof(DalqProgress) == 16);
static_assert(offsetof(DalqProgress, rows) == 0);
static_assert(offsetof(DalqProgress, elapsed_ms) == 8);

extern "C" {

DALQ_API void dalq_string_free(char* s) {
  if (s == nullptr) return;
  std::free(s);
}

DALQ_API void dalq_free(uint8_t* ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

}  // extern "C"
