#include "tarn_licence/payload.h"

#include <openssl/evp.h>

#include "tarn_licence/limits.h"
#include "tarn_licence/utc_time.h"
#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

// Well-formed UTF-8 with no C0 or C1 control character and no DEL.
bool IsPrintableUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto c = utils::DecodeUtf8(text, at);
    if (!c) return false;
    if (c->code_point < 0x20 ||
        (c->code_point >= 0x7f && c->code_point < 0xa0)) {
      return false;
    }
    at += c->length;
  }
  return true;
}

utils::ErrorValue MemberError(std::string_view member,
                              std::string_view problem) {
  return utils::ErrorValue{
      "member \"" + std::string(member) + "\": " + std::string(problem),
      utils::ErrorKind::kCorrupt};
}

std::expected<void, utils::ErrorValue> CheckText(std::string_view member,
                                                 std::string_view text,
                                                 size_t min, size_t max,
                                                 bool printable) {
  if (text.size() < min) return std::unexpected(MemberError(member, "empty"));
  if (text.size() > max) {
    return std::unexpected(
        MemberError(member, "longer than " + std::to_string(max) + " bytes"));
  }
  if (printable ? !IsPrintableUtf8(text) : !utils::IsUtf8(text)) {
    return std::unexpected(
        MemberError(member, printable ? "not printable UTF-8" : "not UTF-8"));
  }
  return {};
}

std::expected<void, utils::ErrorValue> CheckHex(std::string_view member,
                                                std::string_view text,
                                                size_t digits) {
  if (IsLowerHex(text, digits)) return {};
  return std::unexpected(MemberError(
      member, "not " + std::to_string(digits) + " lowercase hex digits"));
}

std::expected<void, utils::ErrorValue> CheckTime(std::string_view member,
                                                 int64_t seconds) {
  if (FormatTime(seconds)) return {};
  return std::unexpected(MemberError(member, "outside the years 1970 to 9999"));
}

void AppendMember(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void AppendText(std::string& out, std::string_view text) {
  utils::AppendJsonString(out, text, utils::JsonHighBytes::kUtf8);
}

void AppendTime(std::string& out, int64_t seconds) {
  AppendText(out, FormatTime(seconds).value_or(""));
}

}  // namespace

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, utils::ErrorValue> CheckLicence(const Licence& l) {
  TARN_RETURN_IF_ERROR(CheckHex("licence_id", l.licence_id, 32));
  TARN_RETURN_IF_ERROR(CheckHex("key_id", l.key_id, 16));
  TARN_RETURN_IF_ERROR(CheckText("product", l.product, 1, kMaxProduct, true));
  TARN_RETURN_IF_ERROR(CheckText("label", l.label, 1, kMaxLabel, false));
  TARN_RETURN_IF_ERROR(CheckTime("issued_at", l.issued_at));
  TARN_RETURN_IF_ERROR(CheckTime("not_before", l.not_before));
  if (l.expires_at) {
    TARN_RETURN_IF_ERROR(CheckTime("expires_at", *l.expires_at));
    if (*l.expires_at <= l.not_before) {
      return std::unexpected(
          MemberError("expires_at", "not after \"not_before\""));
    }
  }
  if (!l.identity.product_id && !l.identity.hardware_address) {
    return std::unexpected(MemberError("identity", "binds no element"));
  }
  if (l.identity.product_id) {
    TARN_RETURN_IF_ERROR(CheckHex("product_id", *l.identity.product_id, 64));
  }
  if (l.identity.hardware_address) {
    TARN_RETURN_IF_ERROR(
        CheckHex("hardware_address", *l.identity.hardware_address, 64));
  }
  for (const auto& [name, value] : l.features) {
    TARN_RETURN_IF_ERROR(CheckText("features", name, 1, kMaxFeatureName, true));
    TARN_RETURN_IF_ERROR(
        CheckText("features", value, 0, kMaxFeatureValue, true));
  }
  return {};
}

std::expected<void, utils::ErrorValue> CheckRevocations(const Revocations& v) {
  TARN_RETURN_IF_ERROR(CheckHex("key_id", v.key_id, 16));
  TARN_RETURN_IF_ERROR(CheckTime("issued_at", v.issued_at));
  if (v.revoked.size() > kMaxRevoked) {
    return std::unexpected(MemberError(
        "revoked", "more than " + std::to_string(kMaxRevoked) + " ids"));
  }
  for (size_t i = 0; i < v.revoked.size(); ++i) {
    TARN_RETURN_IF_ERROR(CheckHex("revoked", v.revoked[i], 32));
    if (i > 0 && v.revoked[i] <= v.revoked[i - 1]) {
      return std::unexpected(
          MemberError("revoked", "ids repeated or out of order"));
    }
  }
  return {};
}

std::string WriteLicencePayload(const Licence& l) {
  std::string out = "{";
  AppendMember(out, "format");
  out += std::to_string(kFormat);
  out += ',';
  AppendMember(out, "licence_id");
  AppendText(out, l.licence_id);
  out += ',';
  AppendMember(out, "key_id");
  AppendText(out, l.key_id);
  out += ',';
  AppendMember(out, "product");
  AppendText(out, l.product);
  out += ',';
  AppendMember(out, "label");
  AppendText(out, l.label);
  out += ',';
  AppendMember(out, "issued_at");
  AppendTime(out, l.issued_at);
  out += ',';
  AppendMember(out, "not_before");
  AppendTime(out, l.not_before);
  out += ',';
  AppendMember(out, "expires_at");
  if (l.expires_at) {
    AppendTime(out, *l.expires_at);
  } else {
    out += "null";
  }
  out += ',';
  AppendMember(out, "match");
  AppendText(out, l.match == MatchPolicy::kAll ? "all" : "any");
  out += ',';
  AppendMember(out, "identity");
  out += '{';
  if (l.identity.product_id) {
    AppendMember(out, "product_id");
    AppendText(out, *l.identity.product_id);
  }
  if (l.identity.hardware_address) {
    if (l.identity.product_id) out += ',';
    AppendMember(out, "hardware_address");
    AppendText(out, *l.identity.hardware_address);
  }
  out += "},";
  AppendMember(out, "features");
  out += WriteFeatures(l.features);
  out += '}';
  return out;
}

std::string WriteFeatures(const std::map<std::string, std::string>& features) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : features) {
    if (!first) out += ',';
    first = false;
    AppendText(out, name);
    out += ':';
    AppendText(out, value);
  }
  out += '}';
  return out;
}

std::string WriteRevocationsPayload(const Revocations& v) {
  std::string out;
  // Each id with its quotes and comma, and the members around them.
  out.reserve(v.revoked.size() * 35 + 100);
  out += '{';
  AppendMember(out, "format");
  out += std::to_string(kFormat);
  out += ',';
  AppendMember(out, "key_id");
  AppendText(out, v.key_id);
  out += ',';
  AppendMember(out, "issued_at");
  AppendTime(out, v.issued_at);
  out += ',';
  AppendMember(out, "revoked");
  out += '[';
  for (size_t i = 0; i < v.revoked.size(); ++i) {
    if (i > 0) out += ',';
    AppendText(out, v.revoked[i]);
  }
  out += "]}";
  return out;
}

std::string IdentityDigest(std::string_view licence_id,
                           std::string_view element) {
  std::string input(licence_id);
  input += '\n';
  input += element;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) utils::AppendHex(hex, digest[i]);
  return hex;
}

}  // namespace tarn::licence
