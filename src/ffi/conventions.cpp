#include <cstdlib>
#include <cstring>

#include "dalq.h"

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
