#ifndef TARN_MACHINE_REGISTRYD_TLS_CERTIFICATE_H_
#define TARN_MACHINE_REGISTRYD_TLS_CERTIFICATE_H_

// What the server's TLS is checked against before it starts: the dates of
// its certificates and the GnuTLS priority string of its suites.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn::http {

// Versions TLS 1.2 and 1.3; key exchange ECDHE only (no static RSA, no
// DHE) so that every session is forward secret; ciphers AEAD only.
inline constexpr std::string_view kDefaultTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:"
    "+ECDHE-RSA:-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:"
    "-MAC-ALL:+AEAD";

// Refused by GnuTLS: "GnuTLS refuses it at \"+X\" (The request is
// invalid.)".
utils::Result<void> CheckTlsPriorities(const std::string& priorities);

// A certificate's validity, in seconds since the epoch.
struct CertificateDates {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Nothing while `now` lies from not_before to not_after, both included;
// otherwise why, with both dates: "expired on 2020-01-02 00:00:00 UTC
// (valid from 2020-01-01 00:00:00 UTC to 2020-01-02 00:00:00 UTC)", "not
// valid before ... (valid from ...)".
std::optional<std::string> DatesProblem(const CertificateDates& dates,
                                        std::time_t now);

// Reads every certificate of the PEM file `pem` (the server's first, the
// chain after it) and refuses one that is not valid at `now`, saying
// which and its dates. Refused too: a file with no certificate, and one
// that cannot be read. Errors begin "<context>: ".
utils::Result<void> CheckCertificateDates(std::string_view pem,
                                          std::string_view context,
                                          std::time_t now);

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_TLS_CERTIFICATE_H_
