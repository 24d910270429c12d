// Loading the keys of signing.h from their PEM files.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tarn_licence/signing.h"
#include "utils/base/regular_file.h"
#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

using BioHandle = utils::CHandle<BIO, BIO_free>;

// Key files are small; a larger one is no key.
constexpr size_t kMaxKeyFile = 64 * 1024;

// What was read is no key of the kind wanted.
utils::ErrorValue NoKey(std::string_view context, std::string_view problem) {
  utils::ErrorValue error = utils::ContextError(context, problem);
  error.kind = utils::ErrorKind::kCorrupt;
  return error;
}

// Holds a file's bytes and wipes them, whatever path leaves the scope.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t capacity) : bytes_(capacity) {}
  ~WipedBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  char* data() { return bytes_.data(); }
  size_t capacity() const { return bytes_.size(); }
  std::string_view view() const { return {bytes_.data(), size}; }
  size_t size = 0;

 private:
  std::vector<char> bytes_;
};

// Reads the regular file `path` into `out`. O_PATH opens nothing, so its
// type (and, when `private_key`, its mode) is known before it is opened for
// reading; the second open must reach the same file.
std::expected<void, utils::ErrorValue> ReadKeyFile(const std::string& path,
                                                   const std::string& context,
                                                   bool private_key,
                                                   WipedBuffer& out) {
  auto refuse_open_mode =
      [&](const struct stat& probed) -> utils::Result<void> {
    if (!private_key) return {};
    return utils::RefuseOpenToOthers(probed, context);
  };
  TARN_ASSIGN_OR_RETURN(
      utils::ScopedFd fd,
      utils::OpenRegularFile(path, context, refuse_open_mode));
  while (out.size < out.capacity()) {
    ssize_t n =
        ::read(fd.get(), out.data() + out.size, out.capacity() - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(utils::PosixError(context, errno));
    if (n == 0) return {};
    out.size += static_cast<size_t>(n);
  }
  return std::unexpected(
      NoKey(context, "larger than " + std::to_string(kMaxKeyFile) + " bytes"));
}

// The problem with a key OpenSSL read, or nullopt for an Ed25519 key.
std::optional<std::string_view> WrongType(const EVP_PKEY* key) {
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) return std::nullopt;
  return "not an Ed25519 key";
}

bool Holds(std::string_view pem, std::string_view line) {
  return pem.find(line) != std::string_view::npos;
}

// Hands the caller's passphrase to OpenSSL, asking the caller once however
// often OpenSSL asks; kept until the load is done, then wiped.
struct PassphraseCall {
  PassphraseSource source;
  std::optional<std::string> passphrase;
  std::optional<utils::ErrorValue> error;

  ~PassphraseCall() {
    if (passphrase) OPENSSL_cleanse(passphrase->data(), passphrase->size());
  }
};

int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  auto* call = static_cast<PassphraseCall*>(user);
  if (call->error || !call->source) return -1;
  if (!call->passphrase) {
    auto got = call->source();
    if (!got) {
      call->error = std::move(got).error();
      return -1;
    }
    call->passphrase.emplace(got->size(), '\0');
    std::memcpy(call->passphrase->data(), got->data(), got->size());
    OPENSSL_cleanse(got->data(), got->size());
  }
  const std::string& p = *call->passphrase;
  if (p.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, p.data(), p.size());
  return static_cast<int>(p.size());
}

}  // namespace

std::string KeyId(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(size), digest,
                            &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < 8; ++i) utils::AppendHex(hex, digest[i]);
  return hex;
}

PrivateKey::PrivateKey(PkeyHandle key)
    : key_(std::move(key)), key_id_(KeyId(key_.get())) {}

PublicKey::PublicKey(PkeyHandle key)
    : key_(std::move(key)), key_id_(KeyId(key_.get())) {}

std::expected<PrivateKey, utils::ErrorValue> LoadPrivateKey(
    const std::string& path, PassphraseSource passphrase) {
  const std::string context =
      "private key file " + utils::QuoteForMessage(path);
  WipedBuffer pem(kMaxKeyFile + 1);
  TARN_RETURN_IF_ERROR(ReadKeyFile(path, context, /*private_key=*/true, pem));
  if (Holds(pem.view(), "-----BEGIN PUBLIC KEY-----")) {
    return std::unexpected(
        utils::ContextError(context, "holds a public key, not a private key"));
  }
  const bool encrypted =
      Holds(pem.view(), "-----BEGIN ENCRYPTED PRIVATE KEY-----");
  if (encrypted && !passphrase) {
    return std::unexpected(utils::ContextError(
        context, "is encrypted and no passphrase was given"));
  }
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size)));
  PassphraseCall call;
  call.source = passphrase;
  PkeyHandle key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                               PassphraseCallback, &call)
                     : nullptr);
  ERR_clear_error();
  if (call.error) {
    return std::unexpected(utils::ContextError(context, call.error->message));
  }
  if (!key) {
    return std::unexpected(utils::ContextError(
        context, encrypted ? "wrong passphrase, or the key is damaged"
                           : "not a PEM private key"));
  }
  if (auto problem = WrongType(key.get())) {
    return std::unexpected(utils::ContextError(context, *problem));
  }
  return PrivateKey(std::move(key));
}

std::expected<PublicKey, utils::ErrorValue> ParsePublicKey(
    std::string_view pem, std::string_view context) {
  if (Holds(pem, "PRIVATE KEY-----")) {
    return std::unexpected(
        NoKey(context, "holds a private key, not a public key"));
  }
  if (pem.size() > kMaxKeyFile) {
    return std::unexpected(NoKey(
        context, "larger than " + std::to_string(kMaxKeyFile) + " bytes"));
  }
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No passphrase: a public key is never encrypted, and OpenSSL must not
  // ask a terminal for one.
  PassphraseCall none;
  PkeyHandle key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, PassphraseCallback, &none)
          : nullptr);
  ERR_clear_error();
  if (!key) {
    return std::unexpected(NoKey(context, "not a PEM public key"));
  }
  if (auto problem = WrongType(key.get())) {
    return std::unexpected(NoKey(context, *problem));
  }
  return PublicKey(std::move(key));
}

std::expected<PublicKey, utils::ErrorValue> LoadPublicKey(
    const std::string& path) {
  const std::string context = "public key file " + utils::QuoteForMessage(path);
  WipedBuffer pem(kMaxKeyFile + 1);
  TARN_RETURN_IF_ERROR(ReadKeyFile(path, context, /*private_key=*/false, pem));
  return ParsePublicKey(pem.view(), context);
}

std::expected<PublicKey, utils::ErrorValue> PublicKeyOf(const PrivateKey& key) {
  // Through the DER SubjectPublicKeyInfo, which holds the public half only.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key.get(), &der);
  const unsigned char* at = der;
  PkeyHandle pub(size > 0 ? d2i_PUBKEY(nullptr, &at, size) : nullptr);
  OPENSSL_free(der);
  ERR_clear_error();
  if (!pub) return std::unexpected(utils::ErrorValue{"no public key"});
  return PublicKey(std::move(pub));
}

}  // namespace tarn::licence
