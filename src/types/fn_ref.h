// A non-owning reference to a callable. Walks that take one are compiled once
// in their own source instead of once per caller and callback type; the cost
// is an indirect call per node, which is nothing beside what a pass does with
// the node. The callable must outlive the reference (pass it down, never keep
// it).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace dalq {

template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FnRef> &&
                                          std::is_invocable_v<std::remove_reference_t<F>&, A...>,
                                      int> = 0>
  FnRef(F&& f)  // NOLINT(google-explicit-constructor): a reference to f, as a parameter
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          auto& fn = *static_cast<std::remove_reference_t<F>*>(obj);
          if constexpr (std::is_void_v<R>) {
            static_cast<void>(fn(std::forward<A>(args)...));
          } else {
            return fn(std::forward<A>(args)...);
          }
        }) {}

  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace dalq
