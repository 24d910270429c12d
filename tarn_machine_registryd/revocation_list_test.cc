#include "tarn_machine_registryd/revocation_list.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "tarn_licence/utc_time.h"
#include "tarn_licence/verdict.h"
#include "tarn_registry/open_store.h"
#include "tests/util/test_util.h"

namespace tarn::registryd {
namespace {

using registry::LicenceRow;
using registry::SignedList;
using registry::Transaction;

// A list kept for later is signed again when the store's mark moves, and
// when a licence listed expires off it though nothing was written.
TEST(RevocationListTest, SignedAgainOnARevocationOrAnExpiry) {
  testing::ScratchDir scratch;
  auto opened = registry::OpenAnyStore(scratch.path() + "/m.db",
                                       registry::OpenMode::kWrite);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  registry::Store& store = **opened;
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(made, nullptr);
  const licence::PrivateKey key{licence::PkeyHandle(made)};
  const int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  auto insert = [&](char id, std::optional<int64_t> expires) {
    LicenceRow row;
    row.licence_id = std::string(32, id);
    row.label = "web-01";
    row.issued_at = row.not_before = "2025-01-01T00:00:00Z";
    if (expires) row.expires_at = licence::FormatTime(*expires);
    row.revoked_at = "2025-06-01T00:00:00Z";
    auto write = Transaction::Write(store);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(store.InsertLicence(row).has_value());
    ASSERT_TRUE(write->Commit().has_value());
  };
  insert('1', std::nullopt);
  insert('2', now + 3600);
  RevocationList kept;
  auto at = [&](int64_t when) {
    auto list = kept.Current(store, key, when);
    EXPECT_TRUE(list.has_value()) << list.error().message;
    return list.value_or(SignedList{});
  };
  const SignedList first = at(now);
  EXPECT_EQ(first.next_change, now + 3600 + licence::kClockSlack);
  // Nothing changed: the same file, not signed anew at the later time.
  EXPECT_EQ(at(now + 60).file, first.file);
  // The second licence has expired off the list.
  const SignedList expired = at(now + 3600 + licence::kClockSlack);
  EXPECT_NE(expired.file, first.file);
  EXPECT_FALSE(expired.next_change.has_value());
  // A revocation moves the mark.
  insert('3', std::nullopt);
  EXPECT_NE(at(now + 3600 + licence::kClockSlack + 1).file, expired.file);
}

}  // namespace
}  // namespace tarn::registryd
