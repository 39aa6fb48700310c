// Result<T, E>: a value or an error, for code that reports failures as values.
// GCC 12 has no std::expected; this is the small subset we use.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace dalq {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace dalq

// Propagates the error of a Result-returning expression; evaluates to its value.
#define DALQ_TRY(expr)                                   \
  ({                                                     \
    auto&& _dalq_r = (expr);                             \
    if (!_dalq_r.ok()) return ::dalq::make_err(std::move(_dalq_r).error()); \
    std::move(_dalq_r).value();                          \
  })
