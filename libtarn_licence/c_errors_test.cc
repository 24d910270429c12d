// The code every error of the C interface carries, each against a real
// fault of its kind; out of memory in a child whose address space is
// bounded.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libtarn_licence/c_api_fixture.h"

namespace tarn::licence {
namespace {

using licence_handles::CheckOptions;
using licence_handles::Error;
using licence_handles::RevocationList;

// The list's payload under the signature of another list: bad-signature.
std::string ForgedList(const PrivateKey& key) {
  // The payloads differ by one second, so the signature of the second does not fit the first; with
  // equal payloads it would fit and nothing would be forged. One key signs both, so the fault is
  // the signature and not an unknown key.
  Revocations first;
  first.issued_at = kIssued;
  Revocations second = first;
  second.issued_at = kIssued + 1;
  const std::string a = SignRevocations(key, first).value();
  const std::string b = SignRevocations(key, second).value();
  const std::string signature = "-----BEGIN TARN LICENCE SIGNATURE";
  return a.substr(0, a.find(signature)) + b.substr(b.find(signature));
}

// One call that must fail, storing its error where it is told.
using Call = std::function<int(tarn_licence_error**)>;

// Builds each failing call as a closure; nothing runs until the table's loop calls it with a place
// for the error. The closures hold `this` and read ring_ or licence_ at that moment, so they must
// not outlive the test.
class ErrorCodeTest : public LibraryTest {
 protected:
  // Keeps the pointer and not a copy, which lets a row pass NULL; a path taken from c_str() must
  // therefore stay alive until the call is made.
  Call KeyFile(const char* path) {
    return [this, path](tarn_licence_error** e) {
      return tarn_licence_ring_add_file(ring_.get(), path, e);
    };
  }
  Call ListFile(std::string path) {
    return [this, path](tarn_licence_error** e) {
      RevocationList list(
          tarn_licence_revocations_load_file(ring_.get(), path.c_str(), e));
      return list ? 0 : -1;
    };
  }
  Call ListText(std::string text) {
    return [this, text](tarn_licence_error** e) {
      RevocationList list(tarn_licence_revocations_parse(
          ring_.get(), text.data(), text.size(), e));
      return list ? 0 : -1;
    };
  }
  Call LicenceFile(std::string path) {
    return [this, path](tarn_licence_error** e) {
      CheckOptions options(tarn_licence_check_options_new());
      tarn_licence_result* result = nullptr;
      return tarn_licence_check_file_with(ring_.get(), path.c_str(),
                                          options.get(), &result, e);
    };
  }
  // A check of a good licence with the options `set` makes.
  Call CheckWith(std::function<void(tarn_licence_check_options*)> set) {
    // The options are made anew in each call and freed at its end. A setter's failure is not
    // looked at here: the options keep it and the check tells it.
    return [this, set](tarn_licence_error** e) {
      CheckOptions options(tarn_licence_check_options_new());
      set(options.get());
      tarn_licence_result* result = nullptr;
      const int status =
          tarn_licence_check_with(ring_.get(), licence_.data(), licence_.size(),
                                  options.get(), &result, e);
      EXPECT_EQ(result, nullptr);
      return status;
    };
  }
  Call StateFile(std::string path) {
    return CheckWith([path](tarn_licence_check_options* o) {
      tarn_licence_check_options_set_state_file(o, path.c_str());
    });
  }

  // Initialised after the base class, whose key_ signs it, and before SetUp runs; signing needs
  // neither the staged host nor the ring.
  const std::string licence_ = Sign(Sample());
};

TEST_F(ErrorCodeTest, EachErrorCarriesTheCodeOfItsFault) {
  const FaultyFiles faulty = MakeFaultyFiles();
  const std::string missing = dir_.path() + "/none";

  struct Case {
    const char* what;
    Call call;
    tarn_licence_error_kind code;
  };
  // The rows are grouped by code. A file that can be read but does not hold what it should is
  // CORRUPT. A revocation list from a key the ring lacks is FAILED, since the ring cannot tell
  // whether it is sound, and so is a FIFO or a folder in place of a file.
  const std::vector<Case> cases = {
      {"a missing key file", KeyFile(missing.c_str()),
       TARN_LICENCE_ERROR_NOT_FOUND},
      {"a missing licence file", LicenceFile(missing),
       TARN_LICENCE_ERROR_NOT_FOUND},
      {"a missing revocation list", ListFile(missing),
       TARN_LICENCE_ERROR_NOT_FOUND},
      {"a state file in a missing folder", StateFile(missing + "/state"),
       TARN_LICENCE_ERROR_NOT_FOUND},
      {"a private key as the public one", KeyFile(faulty.secret.c_str()),
       TARN_LICENCE_ERROR_CORRUPT},
      {"text that holds no key",
       [&](tarn_licence_error** e) {
         return tarn_licence_ring_add_pem(ring_.get(), "hello\n", 6, e);
       },
       TARN_LICENCE_ERROR_CORRUPT},
      {"a list that is no list", ListText("hello\n"),
       TARN_LICENCE_ERROR_CORRUPT},
      {"a list changed after it was signed", ListText(ForgedList(key_)),
       TARN_LICENCE_ERROR_CORRUPT},
      {"a state file this library did not write",
       StateFile(dir_.Write("state", "yesterday\n")),
       TARN_LICENCE_ERROR_CORRUPT},
      {"a list signed by a key the ring lacks", ListFile(faulty.foreign_list),
       TARN_LICENCE_ERROR_FAILED},
      {"a FIFO as the licence", LicenceFile(faulty.fifo),
       TARN_LICENCE_ERROR_FAILED},
      {"a folder as the state file", StateFile(dir_.path()),
       TARN_LICENCE_ERROR_FAILED},
      {"no path for the key", KeyFile(nullptr),
       TARN_LICENCE_ERROR_BAD_ARGUMENT},
      {"no ring",
       [&](tarn_licence_error** e) {
         tarn_licence_result* result = nullptr;
         return tarn_licence_check(nullptr, licence_.data(), licence_.size(),
                                   nullptr, &result, e);
       },
       TARN_LICENCE_ERROR_BAD_ARGUMENT},
      {"no options",
       [&](tarn_licence_error** e) {
         tarn_licence_result* result = nullptr;
         return tarn_licence_check_with(ring_.get(), licence_.data(),
                                        licence_.size(), nullptr, &result, e);
       },
       TARN_LICENCE_ERROR_BAD_ARGUMENT},
      // Marks the options: what is set after it does not make them good.
      {"a feature without a name", CheckWith([](auto* o) {
         tarn_licence_check_options_add_feature(o, nullptr);
         tarn_licence_check_options_add_feature(o, "export");
       }),
       TARN_LICENCE_ERROR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    tarn_licence_error* raw = nullptr;
    EXPECT_EQ(c.call(&raw), -1) << c.what;
    Error error(raw);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(tarn_licence_error_code(error.get()), c.code)
        << c.what << ": " << tarn_licence_error_message(error.get());
    EXPECT_STRNE(tarn_licence_error_message(error.get()), "") << c.what;
  }
  EXPECT_EQ(tarn_licence_error_code(nullptr), TARN_LICENCE_ERROR_NONE);
}

// The size of this process's address space, in bytes.
rlim_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  // The first field of statm is the total program size in pages: 20000 pages of 4096 bytes would
  // give 81920000 bytes.
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// In a child that may grow by 32 MiB, a check that must copy a feature
// name of 96 MiB: out of memory, through the struct of 1.0 and through
// the options' setter alike. The child's exit status tells which failed.
TEST_F(ErrorCodeTest, RunningOutOfMemoryIsAnErrorOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator dies rather than fail";
#endif
  // Made before the fork, so its 96 MiB already count in the child's measured address space; a
  // further copy needs another 96 MiB where just 32 are left.
  const std::string huge(96u << 20, 'f');
  const char* const features[] = {huge.c_str()};
  auto out_of_memory = [&](int status, tarn_licence_error* raw) {
    Error error(raw);
    return status == -1 &&
           tarn_licence_error_code(error.get()) ==
               TARN_LICENCE_ERROR_NO_MEMORY &&
           std::string(tarn_licence_error_message(error.get())) ==
               "out of memory";
  };
  // The limit is set in a child because it would otherwise bind the test process, and the tests
  // after this one, too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t bound = AddressSpace() + (32u << 20);
    const rlimit limit{bound, bound};
    // _exit and not exit: the child must not run the parent's exit handlers or flush its copied
    // output buffers. An EXPECT in the child would not reach the parent either, hence the status.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(8);
    // Bit 1 is for the struct and bit 2 for the setter, so 3 means both went wrong and 0 neither.
    // 8 is kept apart for a limit that could not be set.
    int failed = 0;
    tarn_licence_result* result = nullptr;
    tarn_licence_error* error = nullptr;
    tarn_licence_options old{};
    old.features = features;
    old.feature_count = 1;
    int status = tarn_licence_check(ring_.get(), licence_.data(),
                                    licence_.size(), &old, &result, &error);
    if (!out_of_memory(status, error)) failed |= 1;
    CheckOptions options(tarn_licence_check_options_new());
    // The copy fails here, in the setter, with nothing reported yet; the options keep the failure
    // and the check below returns it.
    tarn_licence_check_options_add_feature(options.get(), huge.c_str());
    status =
        tarn_licence_check_with(ring_.get(), licence_.data(), licence_.size(),
                                options.get(), &result, &error);
    if (!out_of_memory(status, error)) failed |= 2;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal, as by the abort after an uncaught exception, has no exit status, so
  // this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: through the struct of 1.0, 2: through the setter, 8: no limit";
}

}  // namespace
}  // namespace tarn::licence
