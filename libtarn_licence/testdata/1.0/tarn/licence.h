/* tarn/licence.h: checking a signed tarn licence on the host it is for.
 *
 * The licence is checked offline: its Ed25519 signature against a ring of
 * the vendor's public keys, an optional revocation list, the product and
 * features the application needs, the validity dates against the clock,
 * and the machine it is bound to against this host's product identifier
 * and hardware addresses, read as tarn_machine_id reads them.
 *
 * Link with `pkg-config --cflags --libs tarn-licence`.
 *
 * Contract
 *  - No global state: every call works on the objects it is given. Calls
 *    on different objects may run in parallel from any threads. A ring or
 *    a revocation list, once built, may be shared read-only by any number
 *    of threads checking at once; adding keys to a ring while another
 *    thread uses it is not allowed.
 *  - Every object this library returns is owned by the caller and freed
 *    with its own tarn_licence_*_free function, never with free(). Every
 *    free function accepts NULL, and so does every accessor (it then
 *    returns NULL, 0 or -1). Strings returned by accessors belong to the
 *    object they came from and live as long as it.
 *  - No C++ exception leaves the library; running out of memory is an
 *    error like any other.
 *  - A function that can fail returns 0 on success and -1 on failure, and
 *    then stores an error in *error when error is not NULL. An error is
 *    not a verdict: it says that no verdict could be given (a key file
 *    that cannot be read or is no Ed25519 public key, a revocation list no
 *    ring key signed, a state file that cannot be used, a licence file
 *    that cannot be read, interfaces that cannot be listed, no memory).
 *    Its message names the file concerned, never its content.
 *  - A licence that is refused is not an error: the check succeeds and its
 *    result carries the verdict and a message saying why.
 *  - Texts from the licence (product, label, features) are returned as
 *    they were signed, UTF-8, and may hold control characters: escape
 *    them before showing them. The message is printable ASCII but for
 *    quoted texts from the licence, which are escaped.
 *  - Inputs are bounded: a licence or list over 64 KiB is malformed
 *    without being read whole; a path that is not a regular file (a FIFO,
 *    a device) is refused without blocking.
 *
 * Usable from C99 and C++.
 */
#ifndef TARN_LICENCE_H_
#define TARN_LICENCE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The verdicts, in the order they are checked: the first that applies is
 * the result's. Only TARN_LICENCE_VALID grants anything. */
typedef enum tarn_licence_verdict {
  TARN_LICENCE_MALFORMED = 0,           /* not a licence file in the format */
  TARN_LICENCE_UNKNOWN_KEY = 1,         /* signed by no key of the ring */
  TARN_LICENCE_BAD_SIGNATURE = 2,       /* a ring key's id, a bad signature */
  TARN_LICENCE_REVOKED = 3,             /* on the revocation list */
  TARN_LICENCE_WRONG_PRODUCT = 4,       /* issued for another product */
  TARN_LICENCE_MISSING_FEATURE = 5,     /* a needed feature is not granted */
  TARN_LICENCE_NOT_YET_VALID = 6,       /* before its not_before */
  TARN_LICENCE_EXPIRED = 7,             /* at or after its expires_at */
  TARN_LICENCE_CLOCK_BEHIND = 8,        /* the clock stands over 5 min behind */
  TARN_LICENCE_IDENTITY_UNREADABLE = 9, /* product identifier needed, unread */
  TARN_LICENCE_OTHER_MACHINE = 10,      /* bound to another machine */
  TARN_LICENCE_VALID = 11
} tarn_licence_verdict;

/* The bound elements, as bits of tarn_licence_result_matched(). */
#define TARN_LICENCE_MATCHED_PRODUCT_ID 1u
#define TARN_LICENCE_MATCHED_HARDWARE_ADDRESS 2u

/* "malformed", "unknown-key", "bad-signature", "revoked", "wrong-product",
 * "missing-feature", "not-yet-valid", "expired", "clock-behind",
 * "identity-unreadable", "other-machine", "valid"; NULL for any other
 * value. A static string. */
const char* tarn_licence_verdict_name(tarn_licence_verdict verdict);

/* The version of the library, e.g. "1.0.0". A static string. */
const char* tarn_licence_version(void);

/* --- Errors --------------------------------------------------------------- */

typedef struct tarn_licence_error tarn_licence_error;

/* One line for people, without a line feed. */
const char* tarn_licence_error_message(const tarn_licence_error* error);
void tarn_licence_error_free(tarn_licence_error* error);

/* --- Key ring ------------------------------------------------------------- */

/* The vendor's public keys; a licence is checked against the key whose id
 * it names. */
typedef struct tarn_licence_ring tarn_licence_ring;

/* An empty ring; NULL when there is no memory. */
tarn_licence_ring* tarn_licence_ring_new(void);
/* Adds the Ed25519 public key of a PEM SubjectPublicKeyInfo file, as
 * `openssl pkey -pubout` writes it. A private key is refused. */
int tarn_licence_ring_add_file(tarn_licence_ring* ring, const char* path,
                               tarn_licence_error** error);
/* The same from PEM text of `size` bytes already in memory. */
int tarn_licence_ring_add_pem(tarn_licence_ring* ring, const char* pem,
                              size_t size, tarn_licence_error** error);
/* The number of keys in the ring. */
size_t tarn_licence_ring_size(const tarn_licence_ring* ring);
void tarn_licence_ring_free(tarn_licence_ring* ring);

/* --- Revocation list ------------------------------------------------------ */

typedef struct tarn_licence_revocations tarn_licence_revocations;

/* A revocation list read from `path`, or from `size` bytes of `data`. It
 * must be signed by a key of `ring`: a list that is not (or is malformed)
 * is an error, since checking without it would grant what was revoked.
 * NULL on error. The list keeps no reference to the ring. */
tarn_licence_revocations* tarn_licence_revocations_load_file(
    const tarn_licence_ring* ring, const char* path,
    tarn_licence_error** error);
tarn_licence_revocations* tarn_licence_revocations_parse(
    const tarn_licence_ring* ring, const void* data, size_t size,
    tarn_licence_error** error);
void tarn_licence_revocations_free(tarn_licence_revocations* revocations);

/* --- Checking ------------------------------------------------------------- */

/* What the application asks of the licence. Zero-initialise it (or pass
 * NULL for all defaults) and set what is needed. The library reads it
 * during the call only. */
typedef struct tarn_licence_options {
  /* The application's product name; NULL: any product will do. */
  const char* product;
  /* Feature names the application needs, `feature_count` of them. */
  const char* const* features;
  size_t feature_count;
  /* A verified revocation list; NULL: none. */
  const tarn_licence_revocations* revocations;
  /* A file keeping the latest time seen, so that a clock set back is
   * noticed (clock-behind); NULL: none. It is replaced atomically (a
   * temporary file in its folder, mode 0600, then a rename). */
  const char* state_file;
  /* The time to check at, in seconds since 1970-01-01T00:00:00Z UTC;
   * NULL: the system clock. */
  const int64_t* now;
} tarn_licence_options;

typedef struct tarn_licence_result tarn_licence_result;

/* Checks the licence held in `size` bytes of `data` against `ring`, on this
 * host, as `options` asks. On success stores the result in *result (to be
 * freed with tarn_licence_result_free) and returns 0, whatever the verdict;
 * on error returns -1 and stores nothing in *result. */
int tarn_licence_check(const tarn_licence_ring* ring, const void* data,
                       size_t size, const tarn_licence_options* options,
                       tarn_licence_result** result,
                       tarn_licence_error** error);
/* The same for the licence file at `path`, which must be a regular file. */
int tarn_licence_check_file(const tarn_licence_ring* ring, const char* path,
                            const tarn_licence_options* options,
                            tarn_licence_result** result,
                            tarn_licence_error** error);

/* --- Result --------------------------------------------------------------- */

tarn_licence_verdict tarn_licence_result_verdict(
    const tarn_licence_result* result);
/* Why the licence was refused, for people; "" when it is valid. */
const char* tarn_licence_result_message(const tarn_licence_result* result);

/* What the licence says, once its signature held; before that (malformed,
 * unknown-key, bad-signature) the texts are NULL, expires_at returns 0 and
 * the feature count is 0. When `size` is not NULL it receives the text's
 * length in bytes (a label may hold a NUL byte). */
const char* tarn_licence_result_licence_id(const tarn_licence_result* result);
const char* tarn_licence_result_product(const tarn_licence_result* result,
                                        size_t* size);
const char* tarn_licence_result_label(const tarn_licence_result* result,
                                      size_t* size);
/* 1 with the time in *expires_at (when not NULL) for a licence that
 * expires; 0 for a perpetual one or when no licence was read. */
int tarn_licence_result_expires_at(const tarn_licence_result* result,
                                   int64_t* expires_at);
/* The features granted, by name in byte order: the count, and the name
 * and value of the one at `index` (NULL past the count). */
size_t tarn_licence_result_feature_count(const tarn_licence_result* result);
const char* tarn_licence_result_feature_name(const tarn_licence_result* result,
                                             size_t index);
const char* tarn_licence_result_feature_value(const tarn_licence_result* result,
                                              size_t index);
/* The value of the feature `name`; NULL when it is not granted. */
const char* tarn_licence_result_feature(const tarn_licence_result* result,
                                        const char* name);
/* For valid and other-machine, the bound elements found equal to this
 * host's (TARN_LICENCE_MATCHED_* bits); -1 for any other verdict. */
int tarn_licence_result_matched(const tarn_licence_result* result);

void tarn_licence_result_free(tarn_licence_result* result);

#ifdef __cplusplus
}
#endif

#endif /* TARN_LICENCE_H_ */
