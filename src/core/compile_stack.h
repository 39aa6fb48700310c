// Statement compilation (parameter binding, checks, lowering, SQL generation,
// copying and dropping the trees) recurses once per level of expression
// nesting. Statements nest at most kMaxExpressionDepth levels (checked once,
// right after analysis), and compilation runs with at least
// kCompileStackBytes of stack: on the caller's stack when that much is left,
// otherwise on a segment of its own, so a host thread with a small stack is
// as safe as the main thread.
#pragma once

#include <cstddef>
#include <utility>

#include "ql/parser/stack_guard.h"

namespace dalq {

// Measured on an optimized build; scaled for sanitized and unoptimized ones.
inline constexpr std::size_t kCompileStackBytes = 4 * 1024 * 1024 * kStackScale;

template <class F>
auto with_compile_stack(F&& f) -> decltype(f()) {
  return with_stack_of(kCompileStackBytes, std::forward<F>(f));
}

}  // namespace dalq
