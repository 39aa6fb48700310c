// Box<T>: an owning pointer with value semantics (deep copy), for the
// recursive parse-tree records held in std::variant. Copying and destroying
// recurse through the tree, so both go through the stack guard: a tree
// nested ten thousand levels deep must not overflow the stack.
#pragma once

#include <utility>

#include "ql/parser/stack_guard.h"

namespace dalq {

template <class T>
class Box {
 public:
  Box() : p_(nullptr) {}
  Box(T v) : p_(new T(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? clone(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* n = o.p_ ? clone(*o.p_) : nullptr;
      destroy(p_);
      p_ = n;
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      destroy(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Box() { destroy(p_); }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  static T* clone(const T& v) {
    return with_stack_guard([&v] { return new T(v); });
  }
  static void destroy(T* p) {
    if (p) with_stack_guard([p] {
        delete p;
        return 0;
      });
  }
  T* p_;
};

}  // namespace dalq
