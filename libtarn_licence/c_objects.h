#ifndef TARN_LIBTARN_LICENCE_C_OBJECTS_H_
#define TARN_LIBTARN_LICENCE_C_OBJECTS_H_

// The objects behind the C interface's opaque handles, and the one way its
// entry points turn C++ outcomes into -1 or NULL and an error. Shared by
// c_api.cc, c_options.cc and c_result.cc; not installed.

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libtarn_licence/check.h"
#include "libtarn_licence/report.h"
#include "tarn/licence.h"
#include "utils/base/error_value.h"

#define TARN_LICENCE_API extern "C" __attribute__((visibility("default")))

struct tarn_licence_error {
  // Implicit, so that TARN_ASSIGN_OR_RETURN passes a C++ error up as this.
  tarn_licence_error(utils::ErrorValue error);  // NOLINT
  tarn_licence_error(tarn_licence_error_kind kind, std::string text);

  tarn_licence_error_kind code;
  std::string message;
};

struct tarn_licence_ring {
  std::vector<tarn::licence::PublicKey> keys;
};

struct tarn_licence_revocations {
  tarn::licence::Revocations list;
};

struct tarn_licence_result {
  tarn::licence::Report report;
  // Kept so that accessors hand out stable pointers in index order.
  std::vector<const std::pair<const std::string, std::string>*> features;
};

struct tarn_licence_check_options {
  std::optional<std::string> product;
  std::vector<std::string> features;
  const tarn_licence_revocations* revocations = nullptr;
  std::optional<std::string> state_file;
  std::optional<int64_t> now;
  // The first setter that failed, told by every check given these. Its
  // message is a literal: marking them must not need memory.
  tarn_licence_error_kind failed = TARN_LICENCE_ERROR_NONE;
  const char* failure = "";
};

namespace tarn::licence_c {

template <typename T>
using Outcome = std::expected<T, tarn_licence_error>;

// The kind of a C++ error as the C interface tells it.
tarn_licence_error_kind CodeOf(utils::ErrorKind kind);

std::unexpected<tarn_licence_error> BadArgument(std::string message);

// The error stored when there is no memory for another; one for the whole
// library, never freed.
tarn_licence_error* NoMemory();

// Stores the exception being handled as the caller's error, when it asked
// for one. Only from a catch block.
void StoreCaught(tarn_licence_error** error) noexcept;

// Runs `body`, which returns an Outcome of `T`: its value, or `failed`
// with the error stored in *error (when not NULL). No exception leaves.
template <typename T, typename F>
T Guard(tarn_licence_error** error, T failed, F&& body) {
  if (error != nullptr) *error = nullptr;
  try {
    Outcome<T> got = body();
    if (got) return std::move(*got);
    if (error != nullptr) {
      *error = new (std::nothrow) tarn_licence_error(std::move(got).error());
      if (*error == nullptr) *error = NoMemory();
    }
  } catch (...) {
    StoreCaught(error);
  }
  return failed;
}

// The options of version 1.0 as those of 1.1; NULL: the defaults.
tarn_licence_check_options OptionsOf(const tarn_licence_options* options);

// What `options` ask, as the check takes it; it refers into `options`.
licence::CheckOptions CheckOptionsOf(const tarn_licence_check_options& options);

}  // namespace tarn::licence_c

#endif  // TARN_LIBTARN_LICENCE_C_OBJECTS_H_
