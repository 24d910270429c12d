/*
 * Tests the date check on certificates and the check on GnuTLS priority strings. DatesProblem is
 * tried on bare dates, at each bound and one second outside it; CheckCertificateDates then runs on
 * a PEM chain held here, on its first certificate alone and on a damaged copy. Each case passes
 * its own `now`, so results do not depend on the clock. Expected messages are compared whole, so a
 * change of their wording must be made here too.
 */
#include "tarn_machine_registryd/tls_certificate.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::http {
namespace {

constexpr std::time_t k2020 = 1577836800;  // 2020-01-01 00:00:00 UTC
constexpr std::time_t k2025 = 1735689600;
constexpr std::time_t k2030 = 1893456000;

TEST(CertificateDatesTest, ValidFromNotBeforeToNotAfterBothIncluded) {
  const CertificateDates dates{k2020, k2025};
  struct Case {
    std::time_t now;
    const char* problem;  // null: valid
  } cases[] = {
      {k2020, nullptr},
      {k2025, nullptr},
      {k2020 + 86400, nullptr},
      {k2020 - 1,
       "not valid before 2020-01-01 00:00:00 UTC (valid from 2020-01-01 "
       "00:00:00 UTC to 2025-01-01 00:00:00 UTC)"},
      {k2025 + 1,
       "expired on 2025-01-01 00:00:00 UTC (valid from 2020-01-01 00:00:00 "
       "UTC to 2025-01-01 00:00:00 UTC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const auto problem = DatesProblem(dates, c.now);
    if (c.problem == nullptr) {
      // The message is streamed only when the expectation fails, which is just when `problem`
      // holds a value to dereference.
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      // value_or gives a missing problem a text to compare, so it fails as a mismatch instead of
      // reading an empty optional.
      EXPECT_EQ(problem.value_or("valid"), c.problem);
    }
  }
}

// The server's certificate, valid 2020 to 2030, then its CA's, valid 2020
// to 2025.
constexpr char kChain[] = R"(-----BEGIN CERTIFICATE-----
MIIBDTCBtAIBAjAKBggqhkjOPQQDAjASMRAwDgYDVQQDDAd0ZXN0IENBMB4XDTIw
MDEwMTAwMDAwMFoXDTMwMDEwMTAwMDAwMFowFDESMBAGA1UEAwwJMTI3LjAuMC4x
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsTM1wp/sOBhWPuGt8bnsrzQ6wH5B
VwKR8j1HI2/+2G6vSlYmtZtAU0Ub0MT8+/fJrE0Avn7Fbsslgkau/6dR+DAKBggq
hkjOPQQDAgNIADBFAiBDH14GBnWx/bfdWk2EZBNJVZM7XdIyw7+2HQHoU01jugIh
AO2pobaP2K4+Rxi9GXyFRJFBBQICPYACsFDWQMYPgjfW
-----END CERTIFICATE-----
-----BEGIN CERTIFICATE-----
MIIBDDCBsgIBATAKBggqhkjOPQQDAjASMRAwDgYDVQQDDAd0ZXN0IENBMB4XDTIw
MDEwMTAwMDAwMFoXDTI1MDEwMTAwMDAwMFowEjEQMA4GA1UEAwwHdGVzdCBDQTBZ
MBMGByqGSM49AgEGCCqGSM49AwEHA0IABKffLYXwJKshMPRQ4uUWr4AAN7CgGWM5
a9ZxHVsjRSnCMrlX6U/FV4HhrR06ecrN8DFFu5Dgc3AOWmdkTX8DjcUwCgYIKoZI
zj0EAwIDSQAwRgIhANwJYOFwzqfkz9/+o3mrqFoYHgITluQdbKFttL+rrk5kAiEA
yppQe+/85MDkTj1qEdhxa0QBgIIBleKnt22jDaBRPaQ=
-----END CERTIFICATE-----
)";

// At k2030 the first certificate is in its last valid second, so the chain is refused for its CA
// alone, while the leaf by itself passes.
TEST(CertificateDatesTest, EveryCertificateOfTheFileIsCheckedAndNamed) {
  const std::string chain = kChain;
  // The END line is 25 characters and its line break one more, so adding 26 keeps the first block
  // whole.
  const std::string leaf = chain.substr(0, chain.find("-----END") + 26);
  std::string damaged = chain;
  // The last "MIIB" starts the second certificate's Base64; "!" is outside that alphabet, so only
  // certificate 2 becomes unreadable.
  damaged.replace(damaged.rfind("MIIB"), 4, "!!!!");
  struct Case {
    std::string pem;
    std::time_t now;
    const char* error;  // null: accepted
  } cases[] = {
      {chain, k2020 + 86400, nullptr},
      {leaf, k2030, nullptr},
      {chain, k2030,
       "cert: certificate 2 of the chain (/CN=test CA) expired on 2025-01-01 "
       "00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC to 2025-01-01 "
       "00:00:00 UTC)"},
      {leaf, k2020 - 60,
       "cert: the server's certificate (/CN=127.0.0.1) not valid before "
       "2020-01-01 00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC to "
       "2030-01-01 00:00:00 UTC)"},
      {leaf, k2030 + 1,
       "cert: the server's certificate (/CN=127.0.0.1) expired on 2030-01-01 "
       "00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC to 2030-01-01 "
       "00:00:00 UTC)"},
      {"no certificate here\n", k2025, "cert: holds no PEM certificate"},
      {"", k2025, "cert: holds no PEM certificate"},
      {damaged, k2025, "cert: certificate 2 in the file cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pem.substr(0, 40) + " at " + std::to_string(c.now));
    const auto checked = CheckCertificateDates(c.pem, "cert", c.now);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      // Stops here on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(TlsPrioritiesTest, TheDefaultIsTakenAndAWrongStringSaysWhere) {
  EXPECT_TRUE(CheckTlsPriorities(std::string(kDefaultTlsPriorities)));
  EXPECT_TRUE(CheckTlsPriorities("NORMAL:+VERS-TLS1.1"));
  // The quoted part runs from the item that fails to the end of the string, so the "+AEAD" after
  // it appears as well.
  const auto wrong = CheckTlsPriorities("NORMAL:+VERS-TLS9:+AEAD");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "GnuTLS refuses it at \"+VERS-TLS9:+AEAD\" (The request is "
            "invalid.)");
}

}  // namespace
}  // namespace tarn::http
