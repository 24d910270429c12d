// The options of a check: the opaque object of 1.1 with its setters, and
// the caller's struct of 1.0 read into one, so that both take one path.

#include <exception>
#include <new>

#include "libtarn_licence/c_objects.h"

namespace tarn::licence_c {
namespace {

// Every caller here passes a string literal, which lives as long as the program, so the text needs
// no owner.
void Mark(tarn_licence_check_options& options, tarn_licence_error_kind code,
          const char* failure) {
  options.failed = code;
  options.failure = failure;
}

// Runs `set` on `options`, marking them when it throws (bad_alloc, in
// practice). Once marked, they are left as they are.
template <typename F>
void Set(tarn_licence_check_options* options, F&& set) {
  // NULL is what tarn_licence_check_options_new returns without memory, so a C program may run its
  // setters before testing for it. The second test keeps the first error: after a feature without
  // a name, a later set_product changes nothing.
  if (options == nullptr || options->failed != TARN_LICENCE_ERROR_NONE) {
    return;
  }
  // The setters are called from C, through which no exception may pass, so both handlers turn what
  // was thrown into a mark.
  try {
    set(*options);
  } catch (const std::bad_alloc&) {
    Mark(*options, TARN_LICENCE_ERROR_NO_MEMORY, "out of memory");
  } catch (...) {
    Mark(*options, TARN_LICENCE_ERROR_FAILED, "internal error");
  }
}

// NULL and "" stay apart: NULL becomes nullopt, "" a text that is present and empty.
std::optional<std::string> Copy(const char* text) {
  if (text == nullptr) return std::nullopt;
  return text;
}

// Keeps a copy of `text` (NULL: none) in `field`.
void SetText(tarn_licence_check_options* options,
             std::optional<std::string> tarn_licence_check_options::*field,
             const char* text) {
  Set(options, [&](tarn_licence_check_options& o) { o.*field = Copy(text); });
}

}  // namespace

// Nothing is caught here, unlike in the setters: a bad_alloc from a copy goes on to the caller.
tarn_licence_check_options OptionsOf(const tarn_licence_options* options) {
  tarn_licence_check_options out;
  if (options == nullptr) return out;
  out.product = Copy(options->product);
  // With a count of 0 `features` is not touched, so it may then be NULL.
  for (size_t i = 0; i < options->feature_count; ++i) {
    // A NULL name is skipped, where add_feature would mark the options: {"seats", NULL, "export"}
    // asks for two features.
    if (options->features[i] != nullptr) {
      out.features.emplace_back(options->features[i]);
    }
  }
  out.revocations = options->revocations;
  out.state_file = Copy(options->state_file);
  if (options->now != nullptr) out.now = *options->now;
  return out;
}

// The product and features of what is returned are views into `options`, which must therefore
// outlive it unchanged; only the state file's path is copied. `failed` is not looked at, so marked
// options convert like any others.
licence::CheckOptions CheckOptionsOf(
    const tarn_licence_check_options& options) {
  licence::CheckOptions check;
  // Taking the address of `list` through a null pointer would be undefined, so without a list the
  // default nullptr stays.
  if (options.revocations != nullptr) {
    check.revocations = &options.revocations->list;
  }
  check.product = options.product;
  check.features = options.features;
  check.state = options.state_file;
  check.now = options.now;
  return check;
}

}  // namespace tarn::licence_c

using tarn::licence_c::Set;

TARN_LICENCE_API tarn_licence_check_options* tarn_licence_check_options_new(
    void) {
  return new (std::nothrow) tarn_licence_check_options;
}

TARN_LICENCE_API void tarn_licence_check_options_free(
    tarn_licence_check_options* options) {
  delete options;
}

TARN_LICENCE_API void tarn_licence_check_options_set_product(
    tarn_licence_check_options* options, const char* product) {
  tarn::licence_c::SetText(options, &tarn_licence_check_options::product,
                           product);
}

TARN_LICENCE_API void tarn_licence_check_options_add_feature(
    tarn_licence_check_options* options, const char* name) {
  Set(options, [&](tarn_licence_check_options& o) {
    if (name == nullptr) {
      // The name is tested inside Set, not before it, so that options already marked keep their
      // first error.
      tarn::licence_c::Mark(o, TARN_LICENCE_ERROR_BAD_ARGUMENT,
                            "a feature without a name given");
      return;
    }
    o.features.emplace_back(name);
  });
}

TARN_LICENCE_API void tarn_licence_check_options_set_revocations(
    tarn_licence_check_options* options,
    const tarn_licence_revocations* revocations) {
  Set(options,
      [&](tarn_licence_check_options& o) { o.revocations = revocations; });
}

TARN_LICENCE_API void tarn_licence_check_options_set_state_file(
    tarn_licence_check_options* options, const char* path) {
  tarn::licence_c::SetText(options, &tarn_licence_check_options::state_file,
                           path);
}

TARN_LICENCE_API void tarn_licence_check_options_set_now(
    tarn_licence_check_options* options, const int64_t* now) {
  Set(options, [&](tarn_licence_check_options& o) {
    o.now = now ? std::optional<int64_t>(*now) : std::nullopt;
  });
}
