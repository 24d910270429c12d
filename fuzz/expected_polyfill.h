/*
 * Holds either a result or an error in one object. The general template keeps both in a variant,
 * index 0 for the value and index 1 for the error; the void form keeps an optional error, and an
 * empty one means success. Errors come in wrapped in unexpected, and that type picks the
 * constructor that fills the error side. has_value() is the test behind the bool conversion,
 * value() and value_or(), while operator* and error() leave it to the caller.
 */
#ifndef TARN_FUZZ_EXPECTED_POLYFILL_H_
#define TARN_FUZZ_EXPECTED_POLYFILL_H_

// For the fuzz build only, injected with -include: clang 14 cannot use
// libstdc++ 12's std::expected (the header is empty without C++20 concepts
// of a newer level), so this gives the part of std::expected and
// std::unexpected that the sources use. Where the library has its own, this
// adds nothing.

#include <expected>
#include <version>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<unexpected<E>> = true;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Takes anything T can be built from, except expected itself, which is left to the copy and move
  // constructors, and an unexpected, which must reach the error constructors even where T would
  // accept it.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> &&
           !std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !kIsUnexpected<std::remove_cvref_t<U>>) constexpr expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The side is chosen by position, not type, so T and E may be the same: expected<int,
  // int>(unexpected(3)) holds index 1, an error.
  template <class G>
  constexpr expected(const unexpected<G>& error)
      : v_(std::in_place_index<1>, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error)
      : v_(std::in_place_index<1>, std::move(error).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  // On an expected that holds an error, std::get throws std::bad_variant_access; value() aborts
  // before it comes to that.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }

  constexpr T& value() & { return Checked(), std::get<0>(v_); }
  constexpr const T& value() const& { return Checked(), std::get<0>(v_); }
  constexpr T&& value() && { return Checked(), std::get<0>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // On a temporary the value is moved out rather than copied; `other` is converted to T only when
  // there is an error.
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this)
                       : static_cast<T>(std::forward<U>(other));
  }

  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  // Ends the process, where the standard's value() would throw std::bad_expected_access.
  constexpr void Checked() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& error) : error_(error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error)
      : error_(std::move(error).error()) {}

  constexpr bool has_value() const { return !error_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void value() const {
    if (!has_value()) std::abort();
  }
  // Call only when has_value() is false: dereferencing an empty optional is undefined, and nothing
  // here checks for it.
  constexpr E& error() & { return *error_; }
  constexpr const E& error() const& { return *error_; }
  constexpr E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace std

#endif  // !defined(__cpp_lib_expected)

#endif  // TARN_FUZZ_EXPECTED_POLYFILL_H_
