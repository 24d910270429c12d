#ifndef TARN_UTILS_LOG_LOGGER_H_
#define TARN_UTILS_LOG_LOGGER_H_

// The process-wide error log. Each call of Error writes one line to standard
// error:
//
//   2026/12/16 06:47:01 tarn_ip.cc 120 [error [get external ip: <message>]]
//
// Texts are written unchanged, ErrorValues as their message, lists as
// "[a b c]"; any other value through its operator<<. If writing a record
// fails, the failure is caught and "<date> <time> err <message>" is written
// instead: Error never throws.

#include <initializer_list>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/base/error_value.h"

namespace utils::log {

// One value of a record, as passed to Error. A Value only refers to what it
// was made from, so it lives no longer than the call it is an argument of;
// making one never fails, rendering it may (a throwing operator<<).
class Value {
 public:
  Value(std::string_view text) noexcept : text_(text) {}
  Value(const char* text) noexcept : text_(text) {}
  Value(const std::string& text) noexcept : text_(text) {}
  Value(const ErrorValue& error) noexcept : text_(error.message) {}
  Value(const std::vector<Value>& list) noexcept
      : list_(list.data()), list_size_(list.size()), kind_(Kind::kList) {}
  Value(const Value* list, size_t size) noexcept
      : list_(list), list_size_(size), kind_(Kind::kList) {}
  // Anything else is rendered through its operator<<.
  template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<const T&, const ErrorValue&> &&
           !std::is_convertible_v<const T&, const std::vector<Value>&> &&
           !std::is_base_of_v<Value, T>) Value(const T& other)
  noexcept : other_(&other), render_(&Stream<T>), kind_(Kind::kOther) {}

  // Appends the rendering; may throw.
  void AppendTo(std::string& out) const;

 private:
  enum class Kind { kText, kList, kOther };

  template <typename T>
  static void Stream(const void* other, std::string& out) {
    std::ostringstream s;
    s << *static_cast<const T*>(other);
    out += s.str();
  }

  std::string_view text_;
  const Value* list_ = nullptr;
  size_t list_size_ = 0;
  const void* other_ = nullptr;
  void (*render_)(const void*, std::string&) = nullptr;
  Kind kind_ = Kind::kText;
};

// The first value of a record, carrying the place of the call.
struct LocatedValue : Value {
  template <typename T>
  LocatedValue(const T& value, std::source_location here =
                                   std::source_location::current()) noexcept
      : Value(value), where(here) {}
  std::source_location where;
};

namespace internal {
constexpr int kErrorLevel = 4;
// Writes the error record for `values`, catching every failure.
void ErrorRecord(const std::source_location& where,
                 std::initializer_list<Value> values) noexcept;
}  // namespace internal

// Writes one error record (level 4) that carries the values as one nested
// list, stamped with the file and line of the call. Never throws.
//   utils::log::Error("get Internal ip:", error);
inline void Error(
    std::source_location where = std::source_location::current()) noexcept {
  internal::ErrorRecord(where, {});
}
template <typename... Rest>
void Error(const LocatedValue& first, const Rest&... rest) noexcept {
  internal::ErrorRecord(first.where, {first, Value(rest)...});
}

// The base name of a source path: the text after the last "/" that is not
// the path's first character; the whole path when there is none.
std::string_view BaseName(std::string_view path);

// Writes one line, "<local date> <local time> <body>\n", to standard error
// with a single write. Serialized across threads. Failures are ignored.
void WriteLine(std::string_view body) noexcept;

// The process-wide settings. The product never changes them; tests do.
namespace testing {
void SetLevelThreshold(int threshold);
void SetConsole(bool on);
}  // namespace testing

}  // namespace utils::log

#endif  // TARN_UTILS_LOG_LOGGER_H_
