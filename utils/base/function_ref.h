#ifndef TARN_UTILS_BASE_FUNCTION_REF_H_
#define TARN_UTILS_BASE_FUNCTION_REF_H_

// A callable passed down for the length of one call, never kept: what a
// function that visits rows takes, with no allocation and no copy of the
// callable (std::function may make both). C++26's std::function_ref, which
// g++ 12 lacks.

#include <memory>
#include <type_traits>
#include <utility>

namespace utils {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  FunctionRef() = default;
  // `f` must outlive every call through this reference.
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: implicit, as a lambda argument
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(
              std::forward<Args>(args)...);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const {
    return call_(object_, std::forward<Args>(args)...);
  }

 private:
  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

}  // namespace utils

#endif  // TARN_UTILS_BASE_FUNCTION_REF_H_
