// The one platform-specific piece of the grammar: measuring the thread's
// stack and switching to a new stack segment (ucontext on Linux and macOS).
#if defined(__APPLE__)
// <ucontext.h> needs _XOPEN_SOURCE there; _DARWIN_C_SOURCE keeps the
// pthread stack queries visible. The calls are marked deprecated but work.
#define _XOPEN_SOURCE 700
#define _DARWIN_C_SOURCE 1
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#include "ql/parser/stack_guard.h"

#include <pthread.h>
#include <ucontext.h>

#include <cstdint>
#include <exception>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define DALQ_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DALQ_ASAN_FIBERS 1
#endif
#endif
#if defined(DALQ_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace dalq {

namespace {

// Lowest usable address of the stack the thread currently runs on; 0 until
// measured. Inside a segment it is the segment's base.
thread_local uintptr_t t_stack_low = 0;
thread_local bool t_measured = false;

uintptr_t measure_thread_stack_low() {
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  std::size_t size = pthread_get_stacksize_np(self);
  return top - size;
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  return reinterpret_cast<uintptr_t>(addr);
#endif
}

struct SegmentCall {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
  // The caller's stack, for AddressSanitizer's fiber bookkeeping.
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
};

thread_local SegmentCall* t_segment_call = nullptr;

struct KeptSegment {
  std::unique_ptr<unsigned char[]> memory;
  std::size_t size = 0;
};
constexpr std::size_t kKeptSegments = 2;
thread_local KeptSegment t_kept[kKeptSegments];
thread_local std::size_t t_segment_depth = 0;

void segment_entry() {
  SegmentCall* call = t_segment_call;
#if defined(DALQ_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
  try {
    call->fn(call->arg);
  } catch (...) {
    call->error = std::current_exception();
  }
#if defined(DALQ_ASAN_FIBERS)
  // This segment is finished for good: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
  // Returning switches back to uc_link (the caller's context).
}

}  // namespace

std::size_t remaining_stack() {
  if (!t_measured) {
    t_stack_low = measure_thread_stack_low();
    t_measured = true;
  }
  if (t_stack_low == 0) return 0;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > t_stack_low ? here - t_stack_low : 0;
}

void run_with_stack_guard(void (*fn)(void*), void* arg) {
  if (remaining_stack() >= kStackRedZone) {
    fn(arg);
    return;
  }
  run_with_stack_of(kStackSegmentSize, fn, arg);
}

void run_with_stack_of(std::size_t bytes, void (*fn)(void*), void* arg) {
  if (remaining_stack() >= bytes) {
    fn(arg);
    return;
  }
  // The outermost segments of a thread are kept and reused: statements
  // compile on one after another, and allocating megabytes per statement
  // (under AddressSanitizer also mapping and clearing their shadow) cost more
  // than compiling. Deeper segments, needed only by deep recursion, come and go.
  std::unique_ptr<unsigned char[]> fresh;
  unsigned char* stack = nullptr;
  std::size_t segment_size = bytes;
  const std::size_t depth = t_segment_depth;
  if (depth < kKeptSegments) {
    KeptSegment& kept = t_kept[depth];
    if (kept.size < bytes) {
      kept.memory.reset();
      kept.memory.reset(new unsigned char[bytes]);
      kept.size = bytes;
    }
    stack = kept.memory.get();
    segment_size = kept.size;
  } else {
    fresh.reset(new unsigned char[bytes]);
    stack = fresh.get();
  }
  ++t_segment_depth;
  SegmentCall call{fn, arg, nullptr, {}};
  ucontext_t segment;
  getcontext(&segment);
  segment.uc_stack.ss_sp = stack;
  segment.uc_stack.ss_size = segment_size;
  segment.uc_link = &call.caller;
  makecontext(&segment, segment_entry, 0);

  SegmentCall* saved_call = t_segment_call;
  uintptr_t saved_low = t_stack_low;
  bool saved_measured = t_measured;
  t_segment_call = &call;
  t_stack_low = reinterpret_cast<uintptr_t>(stack);
  t_measured = true;
#if defined(DALQ_ASAN_FIBERS)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack, segment_size);
#endif
  swapcontext(&call.caller, &segment);
#if defined(DALQ_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  t_segment_call = saved_call;
  t_stack_low = saved_low;
  t_measured = saved_measured;
  --t_segment_depth;
#if defined(DALQ_ASAN_FIBERS)
  // Frames an exception unwound may leave their red zones behind; a kept
  // segment is used again, so clear them.
  if (call.error && !fresh) __asan_unpoison_memory_region(stack, segment_size);
#endif
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace dalq
