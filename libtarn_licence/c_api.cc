// The C interface over the check (check.h): its errors, key rings,
// revocation lists and the check itself (options in c_options.cc, results
// in c_result.cc). Every entry point runs in Guard, which catches what the
// C++ below may throw (std::bad_alloc, in practice): no exception may
// unwind into a C caller.

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "libtarn_licence/c_objects.h"
#include "libtarn_licence/files.h"
#include "libtarn_licence/host.h"
#include "tarn_licence/armour.h"

namespace tarn::licence_c {

// Translates the inner error kinds to the C interface's own, so that the two enums may be numbered
// differently.
tarn_licence_error_kind CodeOf(utils::ErrorKind kind) {
  // No default: a kind added inside is a warning here until it is told.
  switch (kind) {
    case utils::ErrorKind::kFailed:
      return TARN_LICENCE_ERROR_FAILED;
    case utils::ErrorKind::kNotFound:
      return TARN_LICENCE_ERROR_NOT_FOUND;
    case utils::ErrorKind::kBusy:
      return TARN_LICENCE_ERROR_BUSY;
    case utils::ErrorKind::kCorrupt:
      return TARN_LICENCE_ERROR_CORRUPT;
    case utils::ErrorKind::kConnectionLost:
      return TARN_LICENCE_ERROR_CONNECTION_LOST;
    // There is no separate C kind used for a full disk: the caller sees a plain failure, and only
    // the message can tell more.
    case utils::ErrorKind::kNoSpace:
      return TARN_LICENCE_ERROR_FAILED;
  }
  // Reached only by a value that is none of the enumerators; without it the function would run off
  // its end.
  return TARN_LICENCE_ERROR_FAILED;
}

// Gives only the error side, so the same call can be returned from functions whose success type is
// an int and from those whose success type is a pointer.
std::unexpected<tarn_licence_error> BadArgument(std::string message) {
  return std::unexpected(
      tarn_licence_error(TARN_LICENCE_ERROR_BAD_ARGUMENT, std::move(message)));
}

// Hands out the same static object at each call. Its address is its mark: tarn_licence_error_free
// compares against it, so a caller may free this error like any other.
tarn_licence_error* NoMemory() {
  // Short enough for the string's own buffer: made without the heap.
  static tarn_licence_error no_memory(TARN_LICENCE_ERROR_NO_MEMORY,
                                      "out of memory");
  return &no_memory;
}

// Must be called while an exception is being handled: the bare `throw` raises that exception again
// to sort it by type, and with none active it would end the process. A caller that passed no place
// for the error gets nothing stored.
void StoreCaught(tarn_licence_error** error) noexcept {
  if (error == nullptr) return;
  // The outer try is for the handlers themselves: building the message or the error object may run
  // out of memory too, and an exception leaving this noexcept function would terminate the
  // program. The static error then stands in.
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      *error = NoMemory();
    } catch (const std::exception& e) {
      *error =
          new tarn_licence_error(TARN_LICENCE_ERROR_FAILED,
                                 std::string("internal error: ") + e.what());
    } catch (...) {
      *error =
          new tarn_licence_error(TARN_LICENCE_ERROR_FAILED, "internal error");
    }
  } catch (...) {
    *error = NoMemory();
  }
}

}  // namespace tarn::licence_c

// For errors from the C++ side: the kind goes through CodeOf, and the text is taken over without a
// copy.
tarn_licence_error::tarn_licence_error(utils::ErrorValue error)
    : code(tarn::licence_c::CodeOf(error.kind)),
      message(std::move(error.message)) {}

tarn_licence_error::tarn_licence_error(tarn_licence_error_kind kind,
                                       std::string text)
    : code(kind), message(std::move(text)) {}

namespace {

using tarn::licence::Verdict;
using tarn::licence_c::BadArgument;
using tarn::licence_c::Guard;
using tarn::licence_c::Outcome;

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

// The check of the licence `read` gives, as `options` ask, into *result.
Outcome<int> CheckInto(const tarn_licence_ring* ring,
                       tarn::licence::LicenceSource read,
                       const tarn_licence_check_options& options,
                       tarn_licence_result** result) {
  if (ring == nullptr) return BadArgument("no key ring given");
  // A failure recorded in the options is reported here, before the licence is read. Kind and text
  // are copied, as the options are const and stay the caller's.
  if (options.failed != TARN_LICENCE_ERROR_NONE) {
    return std::unexpected(tarn_licence_error(options.failed, options.failure));
  }
  // Passed as a function, not as a value, so that the host's identity is not read here; whether
  // and when to call it is left to Check.
  auto host = [] { return tarn::licence::ReadHostIdentity(); };
  TARN_ASSIGN_OR_RETURN(
      tarn::licence::Report report,
      tarn::licence::Check(ring->keys, read,
                           tarn::licence_c::CheckOptionsOf(options), host));
  // Owned here until release() below: if a push_back throws, the half-filled result is freed and
  // *result stays null.
  auto made = std::make_unique<tarn_licence_result>();
  made->report = std::move(report);
  // The pointers are taken after the move, so they point into the report that the result owns, not
  // into the local one that ends with this call. They hold as long as that report is neither
  // changed nor freed. Without a licence in the report the list stays empty.
  if (made->report.licence) {
    for (const auto& feature : made->report.licence->features) {
      made->features.push_back(&feature);
    }
  }
  *result = made.release();
  // Zero says that the check ran, not that the licence is good: the report's verdict is not looked
  // at here, so callers must read it from the result.
  return 0;
}

Outcome<int> CheckBytes(const tarn_licence_ring* ring, const void* data,
                        size_t size, const tarn_licence_check_options* options,
                        tarn_licence_result** result) {
  // `result` is tested before anything is written through it. Null data is accepted with size 0,
  // as an empty licence.
  if (result == nullptr || (data == nullptr && size != 0)) {
    return BadArgument("no licence or no place for the result given");
  }
  *result = nullptr;
  // From here on *result is null, so each later failure leaves the caller with a null result, not
  // a stale pointer.
  if (options == nullptr) return BadArgument("no options given");
  auto read = [&]() -> std::expected<std::string, utils::ErrorValue> {
    // No more than the check looks at: a longer file is malformed.
    const size_t kept = std::min(size, tarn::licence::kMaxFileSize + 1);
    // The one byte over the limit is what lets the check see that the input is too long:
    // kMaxFileSize + 500 bytes are copied as kMaxFileSize + 1, while a shorter input is copied
    // whole. The copy is made only when `read` is called, so `data` must stay valid until the
    // check returns.
    return std::string(static_cast<const char*>(data), kept);
  };
  return CheckInto(ring, read, *options, result);
}

// The file counterpart of CheckBytes, with the same order of tests. The file is not opened here
// but in `read`, so a null ring or a failure held in the options is reported without touching it.
Outcome<int> CheckFile(const tarn_licence_ring* ring, const char* path,
                       const tarn_licence_check_options* options,
                       tarn_licence_result** result) {
  if (result == nullptr || path == nullptr) {
    return BadArgument("no path or no place for the result given");
  }
  *result = nullptr;
  if (options == nullptr) return BadArgument("no options given");
  const std::string file = path;
  auto read = [&] {
    return tarn::licence::ReadBounded(file, "licence file",
                                      tarn::licence::kMaxFileSize);
  };
  return CheckInto(ring, read, *options, result);
}

// The ring must not be null; both callers test it first. When the key failed to load, its error is
// returned and the ring is left as it was. Duplicates are not looked for: adding the same key
// twice stores it twice.
Outcome<int> AddKey(
    tarn_licence_ring* ring,
    std::expected<tarn::licence::PublicKey, utils::ErrorValue> key) {
  TARN_ASSIGN_OR_RETURN(auto loaded, std::move(key));
  ring->keys.push_back(std::move(loaded));
  return 0;
}

}  // namespace

TARN_LICENCE_API const char* tarn_licence_verdict_name(
    tarn_licence_verdict verdict) {
  // A C caller can pass any integer, so the range is tested before the cast. This takes kMalformed
  // as the lowest verdict and kValid as the highest; a new verdict outside these bounds would get
  // null until the test is widened.
  if (verdict < TARN_LICENCE_MALFORMED || verdict > TARN_LICENCE_VALID) {
    return nullptr;
  }
  // VerdictName's texts are literals, so NUL-terminated.
  return tarn::licence::VerdictName(static_cast<Verdict>(verdict)).data();
}

TARN_LICENCE_API const char* tarn_licence_version(void) { return TARN_VERSION; }

// The text belongs to the error object, so it must not be used after tarn_licence_error_free.
TARN_LICENCE_API const char* tarn_licence_error_message(
    const tarn_licence_error* error) {
  return error ? error->message.c_str() : nullptr;
}

// A null error reads as no error, so a caller may ask without testing the pointer.
TARN_LICENCE_API tarn_licence_error_kind
tarn_licence_error_code(const tarn_licence_error* error) {
  return error ? error->code : TARN_LICENCE_ERROR_NONE;
}

TARN_LICENCE_API void tarn_licence_error_free(tarn_licence_error* error) {
  // The shared out-of-memory error is static and must not be deleted; for it this does nothing.
  // Null is harmless, as deleting it has no effect.
  if (error != tarn::licence_c::NoMemory()) delete error;
}

// There is no place for an error here, so a failed allocation is told by a null return. The caller
// owns the ring and gives it back to tarn_licence_ring_free.
TARN_LICENCE_API tarn_licence_ring* tarn_licence_ring_new(void) {
  return new (std::nothrow) tarn_licence_ring;
}

TARN_LICENCE_API int tarn_licence_ring_add_file(tarn_licence_ring* ring,
                                                const char* path,
                                                tarn_licence_error** error) {
  // Guard is given -1 as the value for failure, as success is 0. The argument tests stand inside
  // the lambda so that their errors take the same way out as those of the loading.
  return Guard(error, -1, [&]() -> Outcome<int> {
    if (ring == nullptr || path == nullptr) {
      return BadArgument("no ring or no path given");
    }
    return AddKey(ring, tarn::licence::LoadPublicKey(path));
  });
}

TARN_LICENCE_API int tarn_licence_ring_add_pem(tarn_licence_ring* ring,
                                               const char* pem, size_t size,
                                               tarn_licence_error** error) {
  return Guard(error, -1, [&]() -> Outcome<int> {
    if (ring == nullptr || (pem == nullptr && size != 0)) {
      return BadArgument("no ring or no text given");
    }
    // A null `pem` gets this far only with size 0; it is replaced so that the parser is handed a
    // real pointer with an empty text.
    return AddKey(
        ring, tarn::licence::ParsePublicKey(
                  std::string_view(pem ? pem : "", size), "public key text"));
  });
}

TARN_LICENCE_API size_t tarn_licence_ring_size(const tarn_licence_ring* ring) {
  return ring ? ring->keys.size() : 0;
}

// Null is allowed. The checks read the ring's keys in place, so no check may still be running on
// it.
TARN_LICENCE_API void tarn_licence_ring_free(tarn_licence_ring* ring) {
  delete ring;
}

TARN_LICENCE_API tarn_licence_revocations* tarn_licence_revocations_load_file(
    const tarn_licence_ring* ring, const char* path,
    tarn_licence_error** error) {
  // The cast gives the failure value the same pointer type as the lambda's success value; a bare
  // nullptr has a type of its own.
  return Guard(error, static_cast<tarn_licence_revocations*>(nullptr),
               [&]() -> Outcome<tarn_licence_revocations*> {
                 if (ring == nullptr || path == nullptr) {
                   return BadArgument("no ring or no path given");
                 }
                 // The list is loaded against the keys the ring holds at this moment, so the keys
                 // must be added first.
                 TARN_ASSIGN_OR_RETURN(
                     auto list,
                     tarn::licence::LoadRevocations(path, ring->keys));
                 // The caller owns the new object and frees it with tarn_licence_revocations_free.
                 // If this allocation throws, `list` is cleaned up by the unwinding and Guard
                 // catches the exception.
                 return new tarn_licence_revocations{std::move(list)};
               });
}

TARN_LICENCE_API tarn_licence_revocations* tarn_licence_revocations_parse(
    const tarn_licence_ring* ring, const void* data, size_t size,
    tarn_licence_error** error) {
  return Guard(error, static_cast<tarn_licence_revocations*>(nullptr),
               [&]() -> Outcome<tarn_licence_revocations*> {
                 // An empty list with null data passes this test; whether an empty text is a valid
                 // list is for the parser to say.
                 if (ring == nullptr || (data == nullptr && size != 0)) {
                   return BadArgument("no ring or no list given");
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
  return Guard(error, -1, [&] {
    // The conversion runs inside the lambda so that Guard covers it as well. `read` lives until
    // CheckBytes returns, and its address is never null, so the "no options given" error cannot
    // arise on this way in.
    const auto read = tarn::licence_c::OptionsOf(options);
    return CheckBytes(ring, data, size, &read, result);
  });
}

TARN_LICENCE_API int tarn_licence_check_file(
    const tarn_licence_ring* ring, const char* path,
    const tarn_licence_options* options, tarn_licence_result** result,
    tarn_licence_error** error) {
  return Guard(error, -1, [&] {
    const auto read = tarn::licence_c::OptionsOf(options);
    return CheckFile(ring, path, &read, result);
  });
}

// Passes the caller's options on as they are, without conversion; null ones are refused in
// CheckBytes, after *result has been cleared.
TARN_LICENCE_API int tarn_licence_check_with(
    const tarn_licence_ring* ring, const void* data, size_t size,
    const tarn_licence_check_options* options, tarn_licence_result** result,
    tarn_licence_error** error) {
  return Guard(error, -1,
               [&] { return CheckBytes(ring, data, size, options, result); });
}

TARN_LICENCE_API int tarn_licence_check_file_with(
    const tarn_licence_ring* ring, const char* path,
    const tarn_licence_check_options* options, tarn_licence_result** result,
    tarn_licence_error** error) {
  // All tests of the arguments are left to CheckFile, so this and tarn_licence_check_file differ
  // only in where the options come from.
  return Guard(error, -1,
               [&] { return CheckFile(ring, path, options, result); });
}
