// licence_bench [ROUNDS [CHECKS]]: the shared library's licence check, as an
// application calls it (one ring built once, tarn_licence_check on the
// licence's bytes), against the least work such a check must do: one EVP
// Ed25519 verification of the same signature over the same bytes, one read
// of the product UUID file and one listing of the interfaces. The two take
// turns, CHECKS of each per round; prints the median time per check of each
// over the rounds and their ratio. scripts/bench-licence.sh runs it.

#include <fcntl.h>
#include <ifaddrs.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "libtarn_licence/host.h"
#include "tarn/licence.h"
#include "tarn_licence/armour.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "licence_bench: %s\n", message.c_str());
  std::exit(1);
}

// A licence for this host as it is: bound to its product identifier when
// that can be read and to its first hardware address, valid now.
tarn::licence::Licence ForThisHost() {
  auto host = tarn::licence::ReadHostIdentity();
  if (!host) Die(host.error().message);
  if (host->hardware_addresses.empty()) Die("no interface with an address");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  tarn::licence::Licence l;
  l.licence_id = tarn::licence::NewLicenceId().value();
  l.product = "Tarn Studio";
  l.label = "bench-01";
  l.issued_at = l.not_before = now - 3600;
  l.expires_at = now + 86400;
  if (host->product_id) {
    l.identity.product_id =
        tarn::licence::IdentityDigest(l.licence_id, *host->product_id);
  }
  l.identity.hardware_address = tarn::licence::IdentityDigest(
      l.licence_id, host->hardware_addresses.front());
  l.features = {{"export", "yes"}, {"seats", "5"}};
  return l;
}

// The ring an application builds once: the public half of `key`.
tarn_licence_ring* RingOf(const tarn::licence::PrivateKey& key) {
  utils::CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* pem = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &pem);
  tarn_licence_ring* ring = tarn_licence_ring_new();
  if (tarn_licence_ring_add_pem(ring, pem, static_cast<size_t>(pem_size),
                                nullptr) != 0) {
    Die("the ring does not load");
  }
  return ring;
}

// The least a check must do: verify the signature, read the product UUID,
// list the interfaces.
void LeastWork(EVP_MD_CTX* context, const tarn::licence::PublicKey& public_key,
               const std::string& signature, const std::string& signed_bytes) {
  const bool verified =
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr,
                           public_key.get()) == 1 &&
      EVP_DigestVerify(
          context, reinterpret_cast<const unsigned char*>(signature.data()),
          signature.size(),
          reinterpret_cast<const unsigned char*>(signed_bytes.data()),
          signed_bytes.size()) == 1;
  if (!verified) Die("EVP does not verify the signature");
  // The file may be missing (no DMI) or closed to non-root; the attempt
  // is the cost.
  char uuid[128];
  if (int fd = ::open("/sys/class/dmi/id/product_uuid", O_RDONLY | O_CLOEXEC);
      fd >= 0) {
    while (::read(fd, uuid, sizeof uuid) > 0) {
    }
    ::close(fd);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) Die("getifaddrs failed");
  ::freeifaddrs(list);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const int checks = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (rounds < 1 || checks < 1) Die("usage: licence_bench [ROUNDS [CHECKS]]");

  tarn::licence::PrivateKey key(tarn::licence::PkeyHandle(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
  const std::string file =
      tarn::licence::SignLicence(key, ForThisHost()).value();
  auto armour =
      tarn::licence::ParseArmour(tarn::licence::ArmourKind::kLicence, file);
  if (!armour) Die("the licence does not parse back");
  const std::string signed_bytes = tarn::licence::SignedBytes(
      tarn::licence::ArmourKind::kLicence, armour->payload);
  const std::string& signature = armour->signature;

  // The application's side: the ring, once.
  tarn_licence_ring* ring = RingOf(key);
  tarn::licence::PublicKey public_key = tarn::licence::PublicKeyOf(key).value();

  tarn_licence_options options{};
  options.product = "Tarn Studio";
  auto library = [&] {
    tarn_licence_result* result = nullptr;
    if (tarn_licence_check(ring, file.data(), file.size(), &options, &result,
                           nullptr) != 0 ||
        tarn_licence_result_verdict(result) != TARN_LICENCE_VALID) {
      Die("the library does not find the licence valid");
    }
    tarn_licence_result_free(result);
  };
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  auto least = [&] { LeastWork(context, public_key, signature, signed_bytes); };

  auto time_batch = [&](auto& work) {
    const auto start = Clock::now();
    for (int i = 0; i < checks; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start)
               .count() /
           checks;
  };
  // Warm both, then take turns.
  time_batch(library);
  time_batch(least);
  std::vector<double> library_us, least_us;
  for (int round = 0; round < rounds; ++round) {
    library_us.push_back(time_batch(library));
    least_us.push_back(time_batch(least));
  }
  EVP_MD_CTX_free(context);
  tarn_licence_ring_free(ring);

  const double a = Median(library_us), b = Median(least_us);
  std::printf("library check:  %.1f us per check\n", a);
  std::printf("least work:     %.1f us per check\n", b);
  std::printf("ratio:          %.2f\n", a / b);
  return 0;
}
