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
 *    Its message names the file concerned, never its content; its code
 *    (tarn_licence_error_code) says what kind of failure it is, for a
 *    program to act on. Even without memory an error is stored.
 *  - A licence that is refused is not an error: the check succeeds and its
 *    result carries the verdict and a message saying why.
 *  - Texts from the licence (product, label, features) are returned as
 *    they were signed, UTF-8, and may hold control characters: escape
 *    them before showing them. The message is printable ASCII but for
 *    quoted texts from the licence, which are escaped.
 *  - Inputs are bounded: a licence or list over 64 KiB is malformed
 *    without being read whole; a path that is not a regular file (a FIFO,
 *    a device) is refused without blocking.
 *  - The interface grows without breaking what was built against it. The
 *    options of a check are an opaque object with setters
 *    (tarn_licence_check_options), as in leveldb's C interface: a later
 *    version adds a setter, never a field, so no layout a program was
 *    compiled with ever changes and the soname stays 1. (A size as the
 *    first member of a struct was the other way; it leaves every caller
 *    to fill it in right, and the library to guess at layouts newer than
 *    itself.) tarn_licence_options, the caller's struct of version 1.0,
 *    is kept as it is for the programs built against it and never grows.
 *  - Symbols are versioned: the interface of 1.0 is TARN_LICENCE_1, what
 *    1.1 added ("Since 1.1" below) TARN_LICENCE_1.1, so that a program
 *    that needs 1.1 refuses to start on a 1.0 library, naming what is
 *    missing, rather than failing midway.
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

/* What kind of failure an error is; the values are fixed. They mirror the
 * kinds the library tells apart inside; a later version may add kinds,
 * and a program treats one it does not know as TARN_LICENCE_ERROR_FAILED.
 * Since 1.1. */
typedef enum tarn_licence_error_kind {
  /* No error: what tarn_licence_error_code(NULL) returns. */
  TARN_LICENCE_ERROR_NONE = 0,
  /* Anything not below: a path that is no regular file, no permission,
   * an input or output error, a revocation list signed by a key the ring
   * does not hold, interfaces that cannot be listed. */
  TARN_LICENCE_ERROR_FAILED = 1,
  /* A file that is not there: a key file, a revocation list, a licence
   * file, the folder of the state file. */
  TARN_LICENCE_ERROR_NOT_FOUND = 2,
  /* Something held by another did not let go in time. Not made by this
   * version, which holds no lock. */
  TARN_LICENCE_ERROR_BUSY = 3,
  /* What was read is damaged or not what it must be: a key file or text
   * that holds no Ed25519 public key, a revocation list that is malformed
   * or whose signature does not verify, a state file this library did
   * not write. */
  TARN_LICENCE_ERROR_CORRUPT = 4,
  /* A connection went away. Not made by this version, which opens none. */
  TARN_LICENCE_ERROR_CONNECTION_LOST = 5,
  /* There was no memory. */
  TARN_LICENCE_ERROR_NO_MEMORY = 6,
  /* The call was wrong: a NULL where an object, a path or a place for
   * the result is needed, a feature without a name. */
  TARN_LICENCE_ERROR_BAD_ARGUMENT = 7
} tarn_licence_error_kind;

/* One line for people, without a line feed. */
const char* tarn_licence_error_message(const tarn_licence_error* error);
/* The kind of `error`; TARN_LICENCE_ERROR_NONE for NULL. Since 1.1. */
tarn_licence_error_kind tarn_licence_error_code(
    const tarn_licence_error* error);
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
 * A list holds at most 100000 ids in at most 5 MiB (5242880 bytes); a
 * larger one is malformed. NULL on error. The list keeps no reference to
 * the ring. */
tarn_licence_revocations* tarn_licence_revocations_load_file(
    const tarn_licence_ring* ring, const char* path,
    tarn_licence_error** error);
tarn_licence_revocations* tarn_licence_revocations_parse(
    const tarn_licence_ring* ring, const void* data, size_t size,
    tarn_licence_error** error);
void tarn_licence_revocations_free(tarn_licence_revocations* revocations);

/* --- Checking ------------------------------------------------------------- */

typedef struct tarn_licence_result tarn_licence_result;

/* What the application asks of the licence, set one by one; what is not
 * set has its default. Texts are copied, so the caller's may go at once;
 * the revocation list is not, and must outlive every check given the
 * options. Once set, the options may be shared read-only by threads
 * checking at once. A setter that fails (no memory, a feature without a
 * name) marks the options: every check given them then fails with that
 * error, so that no check runs on less than was asked. A setter given
 * NULL options does nothing. Since 1.1. */
typedef struct tarn_licence_check_options tarn_licence_check_options;

/* Options with every default: any product, no feature, no revocation
 * list, no state file, the system clock. NULL when there is no memory. */
tarn_licence_check_options* tarn_licence_check_options_new(void);
void tarn_licence_check_options_free(tarn_licence_check_options* options);
/* The application's product name; NULL: any product will do. */
void tarn_licence_check_options_set_product(tarn_licence_check_options* options,
                                            const char* product);
/* One more feature the application needs. */
void tarn_licence_check_options_add_feature(tarn_licence_check_options* options,
                                            const char* name);
/* A verified revocation list; NULL: none. */
void tarn_licence_check_options_set_revocations(
    tarn_licence_check_options* options,
    const tarn_licence_revocations* revocations);
/* A file keeping the latest time seen, so that a clock set back is
 * noticed (clock-behind), and the issue time of the newest revocation
 * list checked with it: a check given an older list fails
 * (TARN_LICENCE_ERROR_FAILED, "... older than the list seen on DATE"), so
 * that an old list cannot be given again. NULL: none. It is replaced
 * atomically (a temporary file in its folder, mode 0600, then a rename). */
void tarn_licence_check_options_set_state_file(
    tarn_licence_check_options* options, const char* path);
/* The time to check at, *now seconds since 1970-01-01T00:00:00Z UTC
 * (read now, not kept as a pointer); NULL: the system clock. */
void tarn_licence_check_options_set_now(tarn_licence_check_options* options,
                                        const int64_t* now);

/* Checks the licence held in `size` bytes of `data` against `ring`, on this
 * host, as `options` asks. On success stores the result in *result (to be
 * freed with tarn_licence_result_free) and returns 0, whatever the verdict;
 * on error returns -1 and stores nothing in *result. NULL options are an
 * error (TARN_LICENCE_ERROR_BAD_ARGUMENT), not the defaults: they are
 * most likely options whose making ran out of memory. Since 1.1. */
int tarn_licence_check_with(const tarn_licence_ring* ring, const void* data,
                            size_t size,
                            const tarn_licence_check_options* options,
                            tarn_licence_result** result,
                            tarn_licence_error** error);
/* The same for the licence file at `path`, which must be a regular file.
 * Since 1.1. */
int tarn_licence_check_file_with(const tarn_licence_ring* ring,
                                 const char* path,
                                 const tarn_licence_check_options* options,
                                 tarn_licence_result** result,
                                 tarn_licence_error** error);

/* The options of version 1.0, kept for the programs built against it:
 * its layout never changes, so it never grows. Zero-initialise it (or
 * pass NULL for all defaults) and set what is needed. The library reads
 * it during the call only. New programs use tarn_licence_check_options. */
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

/* tarn_licence_check_with and tarn_licence_check_file_with with the
 * options of version 1.0; a feature name that is NULL is skipped. */
int tarn_licence_check(const tarn_licence_ring* ring, const void* data,
                       size_t size, const tarn_licence_options* options,
                       tarn_licence_result** result,
                       tarn_licence_error** error);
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
