// DeepBox<T>: an owning pointer with value semantics. Copying a box copies
// the pointee, so trees built from boxes have no sharing and copy deeply.
#pragma once

#include <memory>
#include <utility>

namespace dalq {

template <class T>
class DeepBox {
 public:
  DeepBox() = default;  // empty; only a moved-from or not-yet-filled box
  DeepBox(const T& v) : p_(std::make_unique<T>(v)) {}
  DeepBox(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  // The pointee made in place from `args`.
  template <class... A>
  explicit DeepBox(std::in_place_t, A&&... args) : p_(std::make_unique<T>(std::forward<A>(args)...)) {}
  DeepBox(const DeepBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  DeepBox(DeepBox&&) noexcept = default;
  DeepBox& operator=(const DeepBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  DeepBox& operator=(DeepBox&&) noexcept = default;
  ~DeepBox() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  bool empty() const { return !p_; }

  friend bool operator==(const DeepBox& a, const DeepBox& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace dalq
