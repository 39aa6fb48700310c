// Stack growth for deep recursion: a recursive rule is entered through
// run_with_stack_guard, which runs it on the current stack when at least
// 64 KiB remain and otherwise on a fresh 1 MiB segment released afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace dalq {

// Frames are several times larger under AddressSanitizer (red zones around
// every local) and larger without optimization: stack budgets measured on an
// optimized build are scaled by this.
#if defined(__SANITIZE_ADDRESS__)
#define DALQ_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DALQ_STACK_ASAN 1
#endif
#endif
#if defined(DALQ_STACK_ASAN)
inline constexpr std::size_t kStackScale = 8;
#elif !defined(__OPTIMIZE__)
inline constexpr std::size_t kStackScale = 2;
#else
inline constexpr std::size_t kStackScale = 1;
#endif
#undef DALQ_STACK_ASAN

inline constexpr std::size_t kStackRedZone = 64 * 1024 * kStackScale;
inline constexpr std::size_t kStackSegmentSize = 1024 * 1024 * kStackScale;

// Calls fn(arg), switching to a new stack segment when the current one is
// nearly used up (or its extent is unknown). Exceptions thrown by fn are
// carried across the switch and rethrown on the caller's stack.
void run_with_stack_guard(void (*fn)(void*), void* arg);

// Bytes of stack left below the caller's frame, or 0 when unknown.
std::size_t remaining_stack();

// Calls fn(arg) with at least `bytes` of stack: on the current stack when
// that much remains, otherwise on a fresh segment of that size.
void run_with_stack_of(std::size_t bytes, void (*fn)(void*), void* arg);

template <class F>
auto with_stack_of(std::size_t bytes, F&& f) -> decltype(f()) {
  if (remaining_stack() >= bytes) return f();
  std::optional<decltype(f())> out;
  auto thunk = [&]() { out.emplace(f()); };
  run_with_stack_of(bytes, [](void* p) { (*static_cast<decltype(thunk)*>(p))(); }, &thunk);
  return std::move(*out);
}

template <class F>
auto with_stack_guard(F&& f) -> decltype(f()) {
  if (remaining_stack() >= kStackRedZone) return f();
  std::optional<decltype(f())> out;
  auto thunk = [&]() { out.emplace(f()); };
  run_with_stack_guard([](void* p) { (*static_cast<decltype(thunk)*>(p))(); }, &thunk);
  return std::move(*out);
}

}  // namespace dalq
