/*
 * Gives the test process a known view of the machine, then makes keys, PEM text, licences and
 * revocation lists that fit it or break it. SetUpTestSuite stages the namespaces and records the
 * outcome in staged_, which SetUp requires before it writes the UUID file and adds the public half
 * of key_ to ring_. A test then passes a Licence from Sample through Sign and hands the text to
 * Check, which returns the C result in an owning handle.
 */
#include "libtarn_licence/c_api_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tarn::licence {
namespace {

// Once for the whole binary, before any thread: a mount and network
// namespace of its own, where /sys/class holds only our product UUID file
// and the one card is kMac (and its veth peer). Needs root.
bool StageHost() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  // The order matters: private propagation has to come before the tmpfs mount, or that mount could
  // spread to the host's namespace and hide its /sys/class.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
    return false;
  }
  return std::system(("mkdir -p /sys/class/dmi/id && ip link set lo up && "
                      "ip link add t0 address " +
                      std::string(kMac) +
                      " type veth peer name t0p address 02:00:00:00:ff:01")
                         .c_str()) == 0;
}

template <typename Write>
std::string Pem(Write write) {
  utils::CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio frees it.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

PrivateKey NewKey() {
  return PrivateKey(PkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

std::string PublicPem(const PrivateKey& key) {
  return Pem([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key.get()); });
}

std::string PrivatePem(const PrivateKey& key) {
  return Pem([&](BIO* bio) {
    // No cipher and no passphrase: the key is written in the clear, and its PEM header contains
    // the word PRIVATE.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                             nullptr);
  });
}

Licence Sample() {
  Licence l;
  l.licence_id = "0123456789abcdef0123456789abcdef";
  l.product = "Tarn Studio";
  l.label = std::string("web\0-01", 7);
  l.issued_at = kIssued;
  l.not_before = kIssued;
  l.expires_at = kEnd;
  // Both digests take in licence_id, so a test that changes the id must compute them again.
  l.identity.product_id = IdentityDigest(l.licence_id, kUuid);
  l.identity.hardware_address = IdentityDigest(l.licence_id, kMac);
  l.features = {{"export", "yes"}, {"seats", "5"}};
  return l;
}

bool LibraryTest::staged_ = false;

void LibraryTest::SetUpTestSuite() { staged_ = StageHost(); }

void LibraryTest::SetUp() {
  ASSERT_TRUE(staged_) << "the host could not be staged (root needed)";
  tarn::testing::WriteFile(kUuidFile, std::string(kUuid) + "\n", 0444);
  const std::string pem = PublicPem(key_);
  ASSERT_EQ(
      tarn_licence_ring_add_pem(ring_.get(), pem.data(), pem.size(), nullptr),
      0);
}

std::string LibraryTest::Sign(const Licence& l, const PrivateKey& key) const {
  auto file = SignLicence(key, l);
  EXPECT_TRUE(file) << file.error().message;
  return file.value_or("");
}

LibraryTest::FaultyFiles LibraryTest::MakeFaultyFiles() const {
  FaultyFiles files;
  files.secret = dir_.Write("desk.pem", PrivatePem(key_));
  files.fifo = dir_.path() + "/fifo";
  EXPECT_EQ(::mkfifo(files.fifo.c_str(), 0600), 0);
  Revocations list;
  list.issued_at = kIssued;
  files.foreign_list =
      dir_.Write("foreign-list", SignRevocations(NewKey(), list).value(), 0644);
  return files;
}

licence_handles::Result LibraryTest::Check(
    const std::string& file, const tarn_licence_options* options) {
  tarn_licence_result* raw = nullptr;
  tarn_licence_error* error = nullptr;
  const int status = tarn_licence_check(ring_.get(), file.data(), file.size(),
                                        options, &raw, &error);
  // Owns the error until the return, so the message below is still readable.
  licence_handles::Error owned(error);
  EXPECT_EQ(status, 0) << tarn_licence_error_message(error);
  return licence_handles::Result(raw);
}

}  // namespace tarn::licence
