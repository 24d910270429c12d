#ifndef TARN_LIBTARN_LICENCE_C_API_FIXTURE_H_
#define TARN_LIBTARN_LICENCE_C_API_FIXTURE_H_

// What the tests of the C interface share: a host staged for them (a
// private mount and network namespace: a product UUID file of ours, one
// card with a chosen hardware address), a licence bound to it, and a
// ring holding the key that signs it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libtarn_licence/handles.h"
#include "tarn/licence.h"
#include "tarn_licence/signing.h"
#include "tests/util/test_util.h"

namespace tarn::licence {

inline constexpr int64_t kIssued = 1740830400;  // 2025-03-01T12:00:00Z
inline constexpr int64_t kEnd = 1772323200;     // 2026-03-01T00:00:00Z
inline constexpr int64_t kDuring = kIssued + 3600;
inline constexpr char kUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
inline constexpr char kUuidFile[] = "/sys/class/dmi/id/product_uuid";
inline constexpr char kMac[] = "02:11:22:33:44:55";

PrivateKey NewKey();
std::string PublicPem(const PrivateKey& key);
std::string PrivatePem(const PrivateKey& key);

// Bound to kUuid and kMac, valid from kIssued to kEnd, for "Tarn Studio"
// with the features export=yes and seats=5.
Licence Sample();

class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  std::string Sign(const Licence& l, const PrivateKey& key) const;
  std::string Sign(const Licence& l) const { return Sign(l, key_); }

  // Files in dir_ that no call can use: the signing key itself
  // (desk.pem), a FIFO, and a revocation list signed by a key the ring
  // lacks (foreign-list).
  struct FaultyFiles {
    std::string secret;
    std::string fifo;
    std::string foreign_list;
  };
  FaultyFiles MakeFaultyFiles() const;

  // Checks `file` and expects a result.
  licence_handles::Result Check(const std::string& file,
                                const tarn_licence_options* options);

  static bool staged_;
  PrivateKey key_ = NewKey();
  licence_handles::Ring ring_{tarn_licence_ring_new()};
  tarn::testing::ScratchDir dir_;
};

}  // namespace tarn::licence

#endif  // TARN_LIBTARN_LICENCE_C_API_FIXTURE_H_
