/*
 * Makes signed licence and revocation files and checks them with OpenSSL's Ed25519. To sign, the
 * key's id goes into a copy of the record, the copy is checked and written, and the signature
 * covers a prefix for the kind followed by that payload. To verify, the armour is opened, the keys
 * of the ring are tried in turn, and the payload is parsed only once a signature holds. When none
 * holds, the key_id the payload claims serves just to choose the verdict.
 */
#include "tarn_licence/signing.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

using MdCtxHandle = utils::CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

// OpenSSL queues errors per thread; the queue is emptied so that a later call does not meet this
// one's.
utils::ErrorValue OpenSslFailure(std::string_view what) {
  ERR_clear_error();
  return utils::ErrorValue{std::string(what) + " failed in OpenSSL"};
}

std::expected<std::string, utils::ErrorValue> Sign(const PrivateKey& key,
                                                   std::string_view bytes) {
  MdCtxHandle ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureSize, '\0');
  // Goes in as the room in the buffer and comes out as the bytes written.
  size_t size = signature.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) !=
          1 ||
      EVP_DigestSign(ctx.get(),
                     reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      size != kSignatureSize) {
    return std::unexpected(OpenSslFailure("signing"));
  }
  return signature;
}

bool Verifies(const PublicKey& key, std::string_view signature,
              std::string_view bytes) {
  MdCtxHandle ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for other
  // failures, so only 1 counts.
  const bool ok =
      ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) ==
          1 &&
      EVP_DigestVerify(ctx.get(),
                       reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1;
  // A key that does not fit is normal while a ring is tried, so what it left in the queue is
  // dropped.
  ERR_clear_error();
  return ok;
}

// The key_id at the one place the canonical form puts it, read without
// parsing: the fixed bytes before it and 16 lowercase hex digits.
std::optional<std::string> ClaimedKeyId(ArmourKind kind,
                                        std::string_view payload) {
  size_t at = 0;
  auto take = [&](std::string_view literal) {
    if (payload.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  };
  auto skip_hex = [&](size_t digits) {
    if (!IsLowerHex(payload.substr(at, digits), digits)) return false;
    at += digits;
    return true;
  };
  if (!take("{\"format\":1,")) return std::nullopt;
  if (kind == ArmourKind::kLicence &&
      !(take("\"licence_id\":\"") && skip_hex(32) && take("\","))) {
    return std::nullopt;
  }
  if (!take("\"key_id\":\"")) return std::nullopt;
  const size_t start = at;
  if (!skip_hex(16) || !take("\"")) return std::nullopt;
  return std::string(payload.substr(start, 16));
}

Rejection Reject(Verdict verdict, std::string message) {
  return Rejection{verdict, std::move(message)};
}

// Steps 1 to 3 of the rule in signing.h, up to the parse: the payload and
// the key that signed it.
struct Signed {
  std::string payload;
  // Points into the caller's ring, which must outlive this.
  const PublicKey* key;
};

std::expected<Signed, Rejection> CheckSignature(
    ArmourKind kind, std::string_view file, std::span<const PublicKey> ring) {
  auto blocks = ParseArmour(kind, file);
  if (!blocks) {
    return std::unexpected(
        Reject(Verdict::kMalformed, std::move(blocks.error().message)));
  }
  const std::string bytes = SignedBytes(kind, blocks->payload);
  // The key is found by trying each, not by the id the payload claims, which is still unproven at
  // this point.
  for (const PublicKey& key : ring) {
    if (Verifies(key, blocks->signature, bytes)) {
      return Signed{std::move(blocks->payload), &key};
    }
  }
  std::optional<std::string> id = ClaimedKeyId(kind, blocks->payload);
  if (!id) {
    return std::unexpected(Reject(
        Verdict::kMalformed,
        "payload: no key of the ring verifies it, and it names no key_id"));
  }
  // ClaimedKeyId lets through 16 hex digits and nothing else, so the id can stand in a message as
  // it is. A known id means that the bytes or the signature do not match that key; an unknown one,
  // that the ring has no such key.
  for (const PublicKey& key : ring) {
    if (key.key_id() == *id) {
      return std::unexpected(
          Reject(Verdict::kBadSignature,
                 "the signature does not verify under key " + *id));
    }
  }
  return std::unexpected(
      Reject(Verdict::kUnknownKey,
             "signed by key " + *id + ", which is not among the known keys"));
}

template <typename T>
std::expected<T, Rejection> Parsed(std::expected<T, utils::ErrorValue> parsed,
                                   const PublicKey& signer) {
  if (!parsed) {
    return std::unexpected(
        Reject(Verdict::kMalformed, std::move(parsed.error().message)));
  }
  // A payload may verify under one key and name another; it is refused, so key_id in a result is
  // the signer's.
  if (parsed->key_id != signer.key_id()) {
    return std::unexpected(
        Reject(Verdict::kMalformed,
               "payload: member \"key_id\": not the id of the key that "
               "signed it (" +
                   signer.key_id() + ")"));
  }
  return std::move(*parsed);
}

}  // namespace

std::expected<std::string, utils::ErrorValue> NewLicenceId() {
  // Two hex digits a byte: 16 bytes make the 32 digits of a licence_id.
  std::array<unsigned char, 16> bits{};
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    return std::unexpected(OpenSslFailure("drawing a licence id"));
  }
  std::string hex;
  for (unsigned char b : bits) utils::AppendHex(hex, b);
  return hex;
}

std::string SignedBytes(ArmourKind kind, std::string_view payload) {
  // The first line differs by kind, so a signature made for a licence does not verify for a
  // revocation list. The payload does not hold it, so signer and verifier must both come through
  // here.
  std::string bytes = kind == ArmourKind::kLicence ? "tarn licence v1\n"
                                                   : "tarn revocations v1\n";
  bytes += payload;
  return bytes;
}

namespace {

// The file of `payload`, signed by `key`.
std::expected<std::string, utils::ErrorValue> SignedFile(const PrivateKey& key,
                                                         ArmourKind kind,
                                                         std::string payload) {
  Armoured blocks;
  blocks.payload = std::move(payload);
  TARN_ASSIGN_OR_RETURN(blocks.signature,
                        Sign(key, SignedBytes(kind, blocks.payload)));
  return WriteArmour(kind, blocks);
}

}  // namespace

std::expected<std::string, utils::ErrorValue> SignLicence(
    const PrivateKey& key, const Licence& licence) {
  Licence signed_licence = licence;
  // Set before the check and the writing, as key_id is part of what is signed; whatever the caller
  // had in it is dropped.
  signed_licence.key_id = key.key_id();
  TARN_RETURN_IF_ERROR(CheckLicence(signed_licence));
  return SignedFile(key, ArmourKind::kLicence,
                    WriteLicencePayload(signed_licence));
}

std::expected<std::string, utils::ErrorValue> SignRevocations(
    const PrivateKey& key, const Revocations& revocations) {
  Revocations signed_list = revocations;
  signed_list.key_id = key.key_id();
  TARN_RETURN_IF_ERROR(CheckRevocations(signed_list));
  return SignedFile(key, ArmourKind::kRevocations,
                    WriteRevocationsPayload(signed_list));
}

std::expected<Licence, Rejection> VerifyLicence(
    std::string_view file, std::span<const PublicKey> ring) {
  TARN_ASSIGN_OR_RETURN(Signed s,
                        CheckSignature(ArmourKind::kLicence, file, ring));
  return Parsed(ParseLicencePayload(s.payload), *s.key);
}

std::expected<Revocations, Rejection> VerifyRevocations(
    std::string_view file, std::span<const PublicKey> ring) {
  // The kind picks the armour, the prefix and the place of key_id alike, so it must agree with the
  // parser called below.
  TARN_ASSIGN_OR_RETURN(Signed s,
                        CheckSignature(ArmourKind::kRevocations, file, ring));
  return Parsed(ParseRevocationsPayload(s.payload), *s.key);
}

}  // namespace tarn::licence
