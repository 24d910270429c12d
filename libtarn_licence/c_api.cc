// The C interface over the check (check.h). Every entry point catches what
// the C++ below may throw (std::bad_alloc, in practice): no exception may
// unwind into a C caller.

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtarn_licence/check.h"
#include "libtarn_licence/files.h"
#include "libtarn_licence/host.h"
#include "tarn/licence.h"
#include "tarn_licence/armour.h"

#define TARN_LICENCE_API extern "C" __attribute__((visibility("default")))

struct tarn_licence_error {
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

namespace {

using tarn::licence::Verdict;

// The C values are the C++ enum's, so that a verdict converts by a cast.
static_assert(static_cast<int>(Verdict::kMalformed) == TARN_LICENCE_MALFORMED);
static_assert(static_cast<int>(Verdict::kUnknownKey) ==
              TARN_LICENCE_UNKNOWN_KEY);
static_assert(static_cast<int>(Verdict::kBadSignature) ==
              TARN_LICENCE_BAD_SIGNATURE);
static_assert(static_cast<int>(Verdict::kRevoked) == TARN_LICENCE_REVOKED);
static_assert(static_cast<int>(Verdict::kWrongProduct) ==
              TARN_LICENCE_WRONG_PRODUCT);
static_assert(static_cast<int>(Verdict::kMissingFeature) ==
              TARN_LICENCE_MISSING_FEATURE);
static_assert(static_cast<int>(Verdict::kNotYetValid) ==
              TARN_LICENCE_NOT_YET_VALID);
static_assert(static_cast<int>(Verdict::kExpired) == TARN_LICENCE_EXPIRED);
static_assert(static_cast<int>(Verdict::kClockBehind) ==
              TARN_LICENCE_CLOCK_BEHIND);
static_assert(static_cast<int>(Verdict::kIdentityUnreadable) ==
              TARN_LICENCE_IDENTITY_UNREADABLE);
static_assert(static_cast<int>(Verdict::kOtherMachine) ==
              TARN_LICENCE_OTHER_MACHINE);
static_assert(static_cast<int>(Verdict::kValid) == TARN_LICENCE_VALID);

// Stores `message` as the caller's error when it asked for one. Without
// memory for it, the caller still learns of the failure from -1 / NULL.
void SetError(tarn_licence_error** error, std::string message) {
  if (error == nullptr) return;
  *error = new (std::nothrow) tarn_licence_error;
  if (*error != nullptr) {
    try {
      (*error)->message = std::move(message);
    } catch (...) {
      // The message stays empty.
    }
  }
}

// Runs `body`, which returns an expected of `T`: its value, or `failed`
// with the error stored.
template <typename T, typename F>
T Guard(tarn_licence_error** error, T failed, F&& body) {
  if (error != nullptr) *error = nullptr;
  try {
    auto got = body();
    if (got) return std::move(*got);
    SetError(error, std::move(got).error().message);
  } catch (const std::bad_alloc&) {
    SetError(error, "out of memory");
  } catch (const std::exception& e) {
    SetError(error, std::string("internal error: ") + e.what());
  } catch (...) {
    SetError(error, "internal error");
  }
  return failed;
}

std::expected<tarn_licence_result*, utils::ErrorValue> RunCheck(
    const tarn_licence_ring* ring, tarn::licence::LicenceSource read,
    const tarn_licence_options* options) {
  if (ring == nullptr) {
    return std::unexpected(utils::ErrorValue{"no key ring given"});
  }
  tarn::licence::CheckOptions check;
  std::vector<std::string> features;
  if (options != nullptr) {
    if (options->revocations != nullptr) {
      check.revocations = &options->revocations->list;
    }
    if (options->product != nullptr) check.product = options->product;
    for (size_t i = 0; i < options->feature_count; ++i) {
      if (options->features[i] != nullptr) {
        features.emplace_back(options->features[i]);
      }
    }
    check.features = features;
    if (options->state_file != nullptr) check.state = options->state_file;
    if (options->now != nullptr) check.now = *options->now;
  }
  auto host = [] { return tarn::licence::ReadHostIdentity(); };
  TARN_ASSIGN_OR_RETURN(tarn::licence::Report report,
                        tarn::licence::Check(ring->keys, read, check, host));
  auto result = std::make_unique<tarn_licence_result>();
  result->report = std::move(report);
  if (result->report.licence) {
    for (const auto& feature : result->report.licence->features) {
      result->features.push_back(&feature);
    }
  }
  return result.release();
}

const tarn::licence::Licence* LicenceOf(const tarn_licence_result* result) {
  if (result == nullptr || !result->report.licence) return nullptr;
  return &*result->report.licence;
}

const char* Text(const std::string* text, size_t* size) {
  if (size != nullptr) *size = text ? text->size() : 0;
  return text ? text->c_str() : nullptr;
}

std::expected<int, utils::ErrorValue> AddKey(
    tarn_licence_ring* ring,
    std::expected<tarn::licence::PublicKey, utils::ErrorValue> key) {
  TARN_ASSIGN_OR_RETURN(auto loaded, std::move(key));
  ring->keys.push_back(std::move(loaded));
  return 0;
}

}  // namespace

TARN_LICENCE_API const char* tarn_licence_verdict_name(
    tarn_licence_verdict verdict) {
  if (verdict < TARN_LICENCE_MALFORMED || verdict > TARN_LICENCE_VALID) {
    return nullptr;
  }
  // VerdictName's texts are literals, so NUL-terminated.
  return tarn::licence::VerdictName(static_cast<Verdict>(verdict)).data();
}

TARN_LICENCE_API const char* tarn_licence_version(void) { return TARN_VERSION; }

TARN_LICENCE_API const char* tarn_licence_error_message(
    const tarn_licence_error* error) {
  return error ? error->message.c_str() : nullptr;
}

TARN_LICENCE_API void tarn_licence_error_free(tarn_licence_error* error) {
  delete error;
}

TARN_LICENCE_API tarn_licence_ring* tarn_licence_ring_new(void) {
  return new (std::nothrow) tarn_licence_ring;
}

TARN_LICENCE_API int tarn_licence_ring_add_file(tarn_licence_ring* ring,
                                                const char* path,
                                                tarn_licence_error** error) {
  return Guard(error, -1, [&]() -> std::expected<int, utils::ErrorValue> {
    if (ring == nullptr || path == nullptr) {
      return std::unexpected(utils::ErrorValue{"no ring or no path given"});
    }
    return AddKey(ring, tarn::licence::LoadPublicKey(path));
  });
}

TARN_LICENCE_API int tarn_licence_ring_add_pem(tarn_licence_ring* ring,
                                               const char* pem, size_t size,
                                               tarn_licence_error** error) {
  return Guard(error, -1, [&]() -> std::expected<int, utils::ErrorValue> {
    if (ring == nullptr || (pem == nullptr && size != 0)) {
      return std::unexpected(utils::ErrorValue{"no ring or no text given"});
    }
    return AddKey(
        ring, tarn::licence::ParsePublicKey(
                  std::string_view(pem ? pem : "", size), "public key text"));
  });
}

TARN_LICENCE_API size_t tarn_licence_ring_size(const tarn_licence_ring* ring) {
  return ring ? ring->keys.size() : 0;
}

TARN_LICENCE_API void tarn_licence_ring_free(tarn_licence_ring* ring) {
  delete ring;
}

TARN_LICENCE_API tarn_licence_revocations* tarn_licence_revocations_load_file(
    const tarn_licence_ring* ring, const char* path,
    tarn_licence_error** error) {
  return Guard(
      error, static_cast<tarn_licence_revocations*>(nullptr),
      [&]() -> std::expected<tarn_licence_revocations*, utils::ErrorValue> {
        if (ring == nullptr || path == nullptr) {
          return std::unexpected(utils::ErrorValue{"no ring or no path given"});
        }
        TARN_ASSIGN_OR_RETURN(auto list,
                              tarn::licence::LoadRevocations(path, ring->keys));
        return new tarn_licence_revocations{std::move(list)};
      });
}

TARN_LICENCE_API tarn_licence_revocations* tarn_licence_revocations_parse(
    const tarn_licence_ring* ring, const void* data, size_t size,
    tarn_licence_error** error) {
  return Guard(
      error, static_cast<tarn_licence_revocations*>(nullptr),
      [&]() -> std::expected<tarn_licence_revocations*, utils::ErrorValue> {
        if (ring == nullptr || (data == nullptr && size != 0)) {
          return std::unexpected(utils::ErrorValue{"no ring or no list given"});
        }
        TARN_ASSIGN_OR_RETURN(
            auto list,
            tarn::licence::ParseRevocationsFile(
                std::string_view(static_cast<const char*>(data), size),
                "revocation list", ring->keys));
        return new tarn_licence_revocations{std::move(list)};
      });
}

TARN_LICENCE_API void tarn_licence_revocations_free(
    tarn_licence_revocations* revocations) {
  delete revocations;
}

TARN_LICENCE_API int tarn_licence_check(const tarn_licence_ring* ring,
                                        const void* data, size_t size,
                                        const tarn_licence_options* options,
                                        tarn_licence_result** result,
                                        tarn_licence_error** error) {
  return Guard(error, -1, [&]() -> std::expected<int, utils::ErrorValue> {
    if (result == nullptr || (data == nullptr && size != 0)) {
      return std::unexpected(
          utils::ErrorValue{"no licence or no place for the result given"});
    }
    *result = nullptr;
    auto read = [&]() -> std::expected<std::string, utils::ErrorValue> {
      // No more than the check looks at: a longer file is malformed.
      const size_t kept = std::min(size, tarn::licence::kMaxFileSize + 1);
      return std::string(static_cast<const char*>(data), kept);
    };
    TARN_ASSIGN_OR_RETURN(*result, RunCheck(ring, read, options));
    return 0;
  });
}

TARN_LICENCE_API int tarn_licence_check_file(
    const tarn_licence_ring* ring, const char* path,
    const tarn_licence_options* options, tarn_licence_result** result,
    tarn_licence_error** error) {
  return Guard(error, -1, [&]() -> std::expected<int, utils::ErrorValue> {
    if (result == nullptr || path == nullptr) {
      return std::unexpected(
          utils::ErrorValue{"no path or no place for the result given"});
    }
    *result = nullptr;
    const std::string file = path;
    auto read = [&] {
      return tarn::licence::ReadBounded(file, "licence file",
                                        tarn::licence::kMaxFileSize);
    };
    TARN_ASSIGN_OR_RETURN(*result, RunCheck(ring, read, options));
    return 0;
  });
}

TARN_LICENCE_API tarn_licence_verdict
tarn_licence_result_verdict(const tarn_licence_result* result) {
  if (result == nullptr) return TARN_LICENCE_MALFORMED;
  return static_cast<tarn_licence_verdict>(result->report.verdict);
}

TARN_LICENCE_API const char* tarn_licence_result_message(
    const tarn_licence_result* result) {
  return result ? result->report.reason.c_str() : nullptr;
}

TARN_LICENCE_API const char* tarn_licence_result_licence_id(
    const tarn_licence_result* result) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->licence_id : nullptr, nullptr);
}

TARN_LICENCE_API const char* tarn_licence_result_product(
    const tarn_licence_result* result, size_t* size) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->product : nullptr, size);
}

TARN_LICENCE_API const char* tarn_licence_result_label(
    const tarn_licence_result* result, size_t* size) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->label : nullptr, size);
}

TARN_LICENCE_API int tarn_licence_result_expires_at(
    const tarn_licence_result* result, int64_t* expires_at) {
  const auto* l = LicenceOf(result);
  if (l == nullptr || !l->expires_at) return 0;
  if (expires_at != nullptr) *expires_at = *l->expires_at;
  return 1;
}

TARN_LICENCE_API size_t
tarn_licence_result_feature_count(const tarn_licence_result* result) {
  return result ? result->features.size() : 0;
}

TARN_LICENCE_API const char* tarn_licence_result_feature_name(
    const tarn_licence_result* result, size_t index) {
  if (result == nullptr || index >= result->features.size()) return nullptr;
  return result->features[index]->first.c_str();
}

TARN_LICENCE_API const char* tarn_licence_result_feature_value(
    const tarn_licence_result* result, size_t index) {
  if (result == nullptr || index >= result->features.size()) return nullptr;
  return result->features[index]->second.c_str();
}

TARN_LICENCE_API const char* tarn_licence_result_feature(
    const tarn_licence_result* result, const char* name) {
  const auto* l = LicenceOf(result);
  if (l == nullptr || name == nullptr) return nullptr;
  // std::map::find of a std::string would allocate; compare in place.
  for (const auto& [key, value] : l->features) {
    if (key == name) return value.c_str();
  }
  return nullptr;
}

TARN_LICENCE_API int tarn_licence_result_matched(
    const tarn_licence_result* result) {
  if (result == nullptr || !result->report.matched) return -1;
  return static_cast<int>(*result->report.matched);
}

TARN_LICENCE_API void tarn_licence_result_free(tarn_licence_result* result) {
  delete result;
}
