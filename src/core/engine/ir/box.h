// Box<T>: an owning heap pointer with value semantics (deep copy), so that
// recursive IR variants can hold children and still be copied as values.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace dalq::ir {

template <class T>
class Box {
 public:
  Box() = delete;  // a box always holds a value
  // Only T itself converts: a wider converting constructor would make the copy
  // checks of recursive variants look inside T while T is still incomplete.
  template <class U, std::enable_if_t<std::is_same_v<std::decay_t<U>, T>, int> = 0>
  Box(U&& v) : p_(std::make_unique<T>(std::forward<U>(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Moved-from boxes are only ever destroyed or assigned to.
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& get() { return *p_; }
  const T& get() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace dalq::ir
