/*
 * Checks a GnuTLS priority string by having the library parse it, and the validity dates of the
 * certificates in a PEM text by reading them with OpenSSL. CheckCertificateDates walks the text in
 * order, converts each certificate's times with Seconds and has DatesProblem compare them with the
 * caller's `now`; the first fault ends the walk. Only dates are judged, not signatures, names or
 * keys.
 */
#include "tarn_machine_registryd/tls_certificate.h"

#include <gnutls/gnutls.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::http {
namespace {

using BioHandle = utils::CHandle<BIO, BIO_free>;
using X509Handle = utils::CHandle<X509, X509_free>;

// Gives "?" where gmtime_r cannot represent the time, so a message can still be built.
std::string Utc(std::time_t when) {
  struct tm tm {};
  char text[32] = "?";
  if (::gmtime_r(&when, &tm) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  }
  return text;
}

std::optional<std::time_t> Seconds(const ASN1_TIME* time) {
  struct tm tm {};
  // The null test matters because ASN1_TIME_to_tm takes null to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
  return ::timegm(&tm);
}

// "the server's certificate (/CN=...)", "certificate 2 of the chain
// (/CN=...)".
std::string Which(size_t index, const X509* cert) {
  char subject[256] = "";
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  return (index == 0
              ? std::string("the server's certificate")
              : "certificate " + std::to_string(index + 1) + " of the chain") +
         " (" + subject + ")";
}

}  // namespace

utils::Result<void> CheckTlsPriorities(const std::string& priorities) {
  gnutls_priority_t cache = nullptr;
  const char* error_at = nullptr;
  const int status =
      gnutls_priority_init2(&cache, priorities.c_str(), &error_at, 0);
  if (status == GNUTLS_E_SUCCESS) {
    gnutls_priority_deinit(cache);
    return {};
  }
  std::string problem = "GnuTLS refuses it";
  // `error_at` points into the text of `priorities`; when null or at its end there is nothing to
  // quote, and the message gives only the library's reason.
  if (error_at != nullptr && *error_at != '\0') {
    problem += " at " + utils::QuoteForMessage(error_at);
  }
  return std::unexpected(
      utils::ErrorValue{problem + " (" + gnutls_strerror(status) + ")"});
}

// Both ends count as valid: with `not_after` at 1000, a `now` of 1000 passes and 1001 has expired.
std::optional<std::string> DatesProblem(const CertificateDates& dates,
                                        std::time_t now) {
  const std::string valid =
      Utc(dates.not_before) + " to " + Utc(dates.not_after);
  if (now < dates.not_before) {
    return "not valid before " + Utc(dates.not_before) + " (valid from " +
           valid + ")";
  }
  if (now > dates.not_after) {
    return "expired on " + Utc(dates.not_after) + " (valid from " + valid + ")";
  }
  return std::nullopt;
}

utils::Result<void> CheckCertificateDates(std::string_view pem,
                                          std::string_view context,
                                          std::time_t now) {
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(utils::ContextError(context, "no memory"));
  size_t index = 0;
  for (;; ++index) {
    // Clears older errors from the thread's queue, so that the one examined after the loop comes
    // from the last read.
    ERR_clear_error();
    X509Handle cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    const auto from = Seconds(X509_get0_notBefore(cert.get()));
    const auto to = Seconds(X509_get0_notAfter(cert.get()));
    if (!from || !to) {
      return std::unexpected(utils::ContextError(
          context,
          Which(index, cert.get()) + " has dates that cannot be read"));
    }
    if (auto problem = DatesProblem({*from, *to}, now)) {
      return std::unexpected(utils::ContextError(
          context, Which(index, cert.get()) + " " + *problem));
    }
  }
  // The end of the file, or a certificate that is not one.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  // OpenSSL reports the plain end of the text as a missing start line. Another reason means a
  // damaged block: after two good certificates `index` is 2, and the message names certificate 3.
  if (ERR_GET_LIB(last) != ERR_LIB_PEM ||
      ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return std::unexpected(utils::ContextError(
        context, "certificate " + std::to_string(index + 1) +
                     " in the file cannot be read"));
  }
  // The end came before any certificate, as with an empty text or one holding only a private key.
  if (index == 0) {
    return std::unexpected(
        utils::ContextError(context, "holds no PEM certificate"));
  }
  return {};
}

}  // namespace tarn::http
