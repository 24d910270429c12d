#ifndef TARN_TARN_LICENCE_SIGNING_H_
#define TARN_TARN_LICENCE_SIGNING_H_

// Ed25519 keys in the files OpenSSL's own tools write, signing a licence or
// revocation list into its file, and checking a file's signature against a
// ring of public keys before anything in its payload is read.

#include <openssl/evp.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarn_licence/armour.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/verdict.h"
#include "utils/base/error_value.h"
#include "utils/base/function_ref.h"
#include "utils/base/scoped.h"

namespace tarn::licence {

using PkeyHandle = utils::CHandle<EVP_PKEY, EVP_PKEY_free>;

// The first 16 lowercase hex digits of the SHA-256 of the key's DER
// SubjectPublicKeyInfo (of its public half, for a private key).
std::string KeyId(const EVP_PKEY* key);

// An Ed25519 private key. OpenSSL wipes the key's bytes when it is freed.
class PrivateKey {
 public:
  // `key` is an Ed25519 key.
  explicit PrivateKey(PkeyHandle key);
  EVP_PKEY* get() const { return key_.get(); }
  const std::string& key_id() const { return key_id_; }

 private:
  PkeyHandle key_;
  std::string key_id_;
};

// An Ed25519 public key.
class PublicKey {
 public:
  // `key` is an Ed25519 key.
  explicit PublicKey(PkeyHandle key);
  EVP_PKEY* get() const { return key_.get(); }
  const std::string& key_id() const { return key_id_; }

 private:
  PkeyHandle key_;
  std::string key_id_;
};

// Called at most once, and only when the key file is encrypted: the
// passphrase, which the caller read from a terminal or a file (never a
// command line). Its bytes are wiped here once used; an error it returns
// is the load's.
using PassphraseSource =
    utils::FunctionRef<std::expected<std::string, utils::ErrorValue>()>;

// Reads a PEM private key: PKCS#8 as `openssl genpkey -algorithm ed25519`
// writes it, encrypted or not. Refused, before its content is read: a path
// that is not a regular file, and a file that group or others may read,
// write or run (mode & 077), as ssh refuses one. Refused after: a public
// key, another key type, an encrypted key with no `passphrase` or a wrong
// one, anything else. Errors begin "private key file <quoted path>: " and
// never hold the file's content. The bytes read are wiped.
std::expected<PrivateKey, utils::ErrorValue> LoadPrivateKey(
    const std::string& path, PassphraseSource passphrase = {});

// Reads a PEM SubjectPublicKeyInfo (`openssl pkey -pubout`), Ed25519 only.
// A private key in its place is refused. Errors begin "public key file
// <quoted path>: "; those on what the file holds are of kind kCorrupt.
std::expected<PublicKey, utils::ErrorValue> LoadPublicKey(
    const std::string& path);
// The same over PEM text already read; `context` opens every error.
std::expected<PublicKey, utils::ErrorValue> ParsePublicKey(
    std::string_view pem, std::string_view context);

// The public half of `key`; fails only when OpenSSL has no memory.
std::expected<PublicKey, utils::ErrorValue> PublicKeyOf(const PrivateKey& key);

// 128 random bits as 32 lowercase hex digits.
std::expected<std::string, utils::ErrorValue> NewLicenceId();

// What a signature covers: "tarn licence v1" or "tarn revocations v1", a
// line feed, then the payload's bytes.
std::string SignedBytes(ArmourKind kind, std::string_view payload);

// The file of `licence` signed by `key`. Its key_id is taken from `key`,
// whatever `licence` held there; the rest must pass CheckLicence.
std::expected<std::string, utils::ErrorValue> SignLicence(
    const PrivateKey& key, const Licence& licence);
std::expected<std::string, utils::ErrorValue> SignRevocations(
    const PrivateKey& key, const Revocations& revocations);

// Why a file was not taken: kMalformed, kUnknownKey or kBadSignature, and
// a message for people with no byte of the file unescaped.
struct Rejection {
  Verdict verdict;
  std::string message;
};

// Checks a file and only then reads its payload. The rule:
//  1. A file over MaxFileSize (armour.h), or one ParseArmour refuses:
//  kMalformed.
//  2. The signature is checked over SignedBytes against each key of `ring`
//     in turn; the first that verifies signed it. Its payload is then
//     parsed strictly (kMalformed on any fault), and must name that key's
//     key_id (else kMalformed).
//  3. When none verifies, nothing of the payload is parsed: its key_id is
//     only looked for at the fixed place the canonical form puts it, a
//     bounded scan of the first bytes. Not found there: kMalformed. Found,
//     and a ring key has that id: kBadSignature; else kUnknownKey.
std::expected<Licence, Rejection> VerifyLicence(
    std::string_view file, std::span<const PublicKey> ring);
std::expected<Revocations, Rejection> VerifyRevocations(
    std::string_view file, std::span<const PublicKey> ring);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_SIGNING_H_
