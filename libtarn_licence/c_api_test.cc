// The shared library through its C interface only, as an application uses
// it: every verdict on a host staged for the test (c_api_fixture.h), the
// errors that are not verdicts, one ring shared by two threads, and the
// free functions given NULL.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libtarn_licence/c_api_fixture.h"

namespace tarn::licence {
namespace {

// The C objects, freed at the end of the scope.
using tarn::licence_handles::Error;
using tarn::licence_handles::Result;
using tarn::licence_handles::RevocationList;

// `file` with the signature block of `other` in place of its own.
std::string WithSignatureOf(const std::string& file, const std::string& other) {
  // Cuts both texts at the signature's opening marker: all of `file` before it, all of `other`
  // from it on. `other` must contain the marker, since substr throws std::out_of_range when find
  // returns npos.
  return file.substr(0, file.find("-----BEGIN TARN LICENCE SIGNATURE")) +
         other.substr(other.find("-----BEGIN TARN LICENCE SIGNATURE"));
}

// The verdict of `result`, and what it tells beside it: a message unless
// valid, the payload only once its signature held, the elements matched
// only when it was decided on the machine's identity.
void ExpectResultSays(const tarn_licence_result* result,
                      tarn_licence_verdict verdict, const char* what) {
  EXPECT_STREQ(tarn_licence_verdict_name(tarn_licence_result_verdict(result)),
               tarn_licence_verdict_name(verdict))
      << what << ": " << tarn_licence_result_message(result);
  const std::string message = tarn_licence_result_message(result);
  EXPECT_EQ(message.empty(), verdict == TARN_LICENCE_VALID)
      << what << ": " << message;
  // The payload is told only once its signature held.
  const bool signed_by_ring = verdict > TARN_LICENCE_BAD_SIGNATURE;
  // Relies on the order of the enum: verdicts reached before a signature held must not come after
  // BAD_SIGNATURE, and those reached once it held must. A verdict added on the wrong side would
  // break this check.
  EXPECT_EQ(tarn_licence_result_licence_id(result) != nullptr, signed_by_ring)
      << what;
  const bool on_identity =
      verdict == TARN_LICENCE_VALID || verdict == TARN_LICENCE_OTHER_MACHINE;
  // matched is a bit mask, with -1 for a result not decided on identity; 0 means decided with
  // nothing matched. So the comparison is with >= 0, not with non-zero.
  EXPECT_EQ(tarn_licence_result_matched(result) >= 0, on_identity) << what;
}

// A list revoking Sample(), signed by `key`, as parsed against `ring`; on
// failure none, and why in `*why`.
RevocationList RevokingSample(const PrivateKey& key,
                              const tarn_licence_ring* ring, std::string* why) {
  Revocations revoking;
  revoking.issued_at = kIssued;
  revoking.revoked = {Sample().licence_id};
  const std::string list_file = SignRevocations(key, revoking).value();
  tarn_licence_error* error = nullptr;
  RevocationList list(tarn_licence_revocations_parse(ring, list_file.data(),
                                                     list_file.size(), &error));
  if (!list) *why = tarn_licence_error_message(error);
  return list;
}

// Sample() as `edit` leaves it.
Licence With(const std::function<void(Licence&)>& edit) {
  Licence l = Sample();
  edit(l);
  return l;
}

// A licence file, the options it is checked under, and the verdict due.
struct VerdictCase {
  const char* what;
  std::string file;
  // Runs on options that already have now = kDuring, and may replace that. What it stores are
  // pointers, so their targets must outlive the check that follows.
  std::function<void(tarn_licence_options&)> options;
  tarn_licence_verdict verdict;
  bool unreadable_uuid = false;
};

// Runs a table of checks against one ring and one staged host. The rows differ in file text or
// options; the last changes neither and must come out valid, which shows that the setup itself
// causes none of the other verdicts.
TEST_F(LibraryTest, EveryVerdict) {
  const PrivateKey stranger = NewKey();
  const std::string sample = Sign(Sample());
  // The signature of another payload under the same key.
  const std::string forged = WithSignatureOf(
      sample, Sign(With([](Licence& l) { l.label = "db-01"; })));

  std::string why;
  RevocationList list = RevokingSample(key_, ring_.get(), &why);
  ASSERT_TRUE(list) << why;

  const char* const cloud[] = {"export", "cloud"};
  auto as_is = [](tarn_licence_options&) {};
  const std::vector<VerdictCase> cases = {
      {"not a licence", "hello\n", as_is, TARN_LICENCE_MALFORMED},
      {"over 64 KiB", sample + std::string(70000, '\n'), as_is,
       TARN_LICENCE_MALFORMED},
      {"signed by a key not in the ring", Sign(Sample(), stranger), as_is,
       TARN_LICENCE_UNKNOWN_KEY},
      {"another payload's signature", forged, as_is,
       TARN_LICENCE_BAD_SIGNATURE},
      {"on the list", sample,
       [&](tarn_licence_options& o) { o.revocations = list.get(); },
       TARN_LICENCE_REVOKED},
      {"for another product", sample,
       [](tarn_licence_options& o) { o.product = "Tarn Pro"; },
       TARN_LICENCE_WRONG_PRODUCT},
      {"a feature not granted", sample,
       [&](tarn_licence_options& o) {
         o.features = cloud;
         o.feature_count = 2;
       },
       TARN_LICENCE_MISSING_FEATURE},
      {"before its start", sample,
       [](tarn_licence_options& o) {
         // Static because options keeps only its address, and the check runs after this lambda has
         // returned. One second before kIssued is the last moment at which not_before still lies
         // ahead.
         static const int64_t early = kIssued - 1;
         o.now = &early;
       },
       TARN_LICENCE_NOT_YET_VALID},
      {"at its end", sample, [](tarn_licence_options& o) { o.now = &kEnd; },
       TARN_LICENCE_EXPIRED},
      {"issued an hour after the clock",
       Sign(With([](Licence& l) { l.not_before = kIssued - 86400; })),
       [](tarn_licence_options& o) {
         // An hour before issued_at, yet 82800 seconds after not_before, which this row moved back
         // a day. So the start date is met and the verdict rests on the issue date.
         static const int64_t behind = kIssued - 3600;
         o.now = &behind;
       },
       TARN_LICENCE_CLOCK_BEHIND},
      {"bound to the product identifier, which is unreadable",
       Sign(With([](Licence& l) { l.identity.hardware_address.reset(); })),
       as_is, TARN_LICENCE_IDENTITY_UNREADABLE, true},
      {"bound to another card", Sign(With([](Licence& l) {
         // With kAll a single wrong element refuses the machine: the product identifier still
         // matches here, the card does not.
         l.match = MatchPolicy::kAll;
         l.identity.hardware_address =
             IdentityDigest(l.licence_id, "02:00:00:00:00:99");
       })),
       as_is, TARN_LICENCE_OTHER_MACHINE},
      {"bound to this host", sample, as_is, TARN_LICENCE_VALID},
  };
  for (const VerdictCase& c : cases) {
    if (c.unreadable_uuid) {
      ASSERT_EQ(::unlink(kUuidFile), 0);
    }
    tarn_licence_options options{};
    // kDuring is one hour after kIssued, inside the validity period, and is set before the row's
    // edit so that a row can override it. The row that sets kEnd shows that the end is exclusive:
    // at expires_at itself the licence has expired.
    options.now = &kDuring;
    c.options(options);
    Result result = Check(c.file, &options);
    // Put back before the assertion below can leave the test, and before the next rows, which
    // expect the staged identifier.
    if (c.unreadable_uuid) {
      tarn::testing::WriteFile(kUuidFile, std::string(kUuid) + "\n", 0444);
    }
    ASSERT_TRUE(result) << c.what;
    ExpectResultSays(result.get(), c.verdict, c.what);
  }
}

TEST_F(LibraryTest, WhatAValidLicenceSays) {
  Result result = Check(Sign(Sample()), nullptr);
  ASSERT_TRUE(result);
  // Without options: any product, the system clock, which is past kEnd.
  EXPECT_EQ(tarn_licence_result_verdict(result.get()), TARN_LICENCE_EXPIRED);

  tarn_licence_options options{};
  options.now = &kDuring;
  options.product = "Tarn Studio";
  result = Check(Sign(Sample()), &options);
  ASSERT_EQ(tarn_licence_result_verdict(result.get()), TARN_LICENCE_VALID);
  const tarn_licence_result* r = result.get();
  EXPECT_STREQ(tarn_licence_result_licence_id(r), Sample().licence_id.c_str());
  size_t size = 0;
  EXPECT_STREQ(tarn_licence_result_product(r, &size), "Tarn Studio");
  EXPECT_EQ(size, 11u);
  const char* label = tarn_licence_result_label(r, &size);
  // The size is needed because the label holds a NUL after "web": read as a C string it would end
  // after 3 of its 7 characters.
  EXPECT_EQ(std::string(label, size), std::string("web\0-01", 7));
  int64_t expires = 0;
  EXPECT_EQ(tarn_licence_result_expires_at(r, &expires), 1);
  EXPECT_EQ(expires, kEnd);
  ASSERT_EQ(tarn_licence_result_feature_count(r), 2u);
  EXPECT_STREQ(tarn_licence_result_feature_name(r, 1), "seats");
  EXPECT_STREQ(tarn_licence_result_feature_value(r, 1), "5");
  EXPECT_EQ(tarn_licence_result_feature_name(r, 2), nullptr);
  EXPECT_STREQ(tarn_licence_result_feature(r, "export"), "yes");
  EXPECT_EQ(tarn_licence_result_feature(r, "cloud"), nullptr);
  // Both bits are expected: matching does not stop at the first element that fits.
  EXPECT_EQ(
      static_cast<unsigned>(tarn_licence_result_matched(r)),
      TARN_LICENCE_MATCHED_PRODUCT_ID | TARN_LICENCE_MATCHED_HARDWARE_ADDRESS);

  Licence perpetual = Sample();
  perpetual.expires_at.reset();
  result = Check(Sign(perpetual), &options);
  ASSERT_EQ(tarn_licence_result_verdict(result.get()), TARN_LICENCE_VALID);
  EXPECT_EQ(tarn_licence_result_expires_at(result.get(), &expires), 0);
}

// Three checks of one licence: the first, at kDuring plus a day, leaves the clock's time in the
// state file; the second, at kDuring, is then a day behind it; the third repeats that time without
// the file. The licence is within its dates in all three, so the middle verdict can come only from
// the state file.
TEST_F(LibraryTest, TheStateFileCatchesAClockSetBack) {
  const std::string state = dir_.path() + "/state";
  const std::string file = Sign(Sample());
  tarn_licence_options options{};
  options.state_file = state.c_str();
  const int64_t later = kDuring + 86400;
  options.now = &later;
  EXPECT_EQ(tarn_licence_result_verdict(Check(file, &options).get()),
            TARN_LICENCE_VALID);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  options.now = &kDuring;  // a day back
  EXPECT_EQ(tarn_licence_result_verdict(Check(file, &options).get()),
            TARN_LICENCE_CLOCK_BEHIND);
  options.state_file = nullptr;
  EXPECT_EQ(tarn_licence_result_verdict(Check(file, &options).get()),
            TARN_LICENCE_VALID);
}

// Failures that are no verdict: -1 or NULL, and a message naming the file
// and never showing what it holds.
TEST_F(LibraryTest, ErrorsNameTheFileNotItsContent) {
  const FaultyFiles faulty = MakeFaultyFiles();
  const std::string& secret = faulty.secret;
  const std::string& fifo = faulty.fifo;
  const std::string& foreign_list = faulty.foreign_list;
  const std::string state_folder = dir_.path();

  struct Case {
    const char* what;
    std::function<int(tarn_licence_error**)> call;
    std::string names;
  };
  const std::string licence = Sign(Sample());
  // options is taken and captured by value, because the closure runs later in the loop, when this
  // parameter is gone. The targets of the pointers inside it, such as state_file, must still
  // outlive the table.
  auto check_with = [&](tarn_licence_options options) {
    return [&, options](tarn_licence_error** error) {
      tarn_licence_result* result = nullptr;
      const int status =
          tarn_licence_check(ring_.get(), licence.data(), licence.size(),
                             &options, &result, error);
      EXPECT_EQ(result, nullptr);
      return status;
    };
  };
  tarn_licence_options folder_state{};
  folder_state.state_file = state_folder.c_str();
  const std::vector<Case> cases = {
      {"a missing key file",
       [&](tarn_licence_error** e) {
         return tarn_licence_ring_add_file(
             ring_.get(), (dir_.path() + "/none.pub").c_str(), e);
       },
       "none.pub"},
      {"a private key as the public one",
       [&](tarn_licence_error** e) {
         return tarn_licence_ring_add_file(ring_.get(), secret.c_str(), e);
       },
       "desk.pem"},
      {"a list no ring key signed",
       [&](tarn_licence_error** e) {
         RevocationList l(tarn_licence_revocations_load_file(
             ring_.get(), foreign_list.c_str(), e));
         return l ? 0 : -1;
       },
       "foreign-list"},
      {"a FIFO as the licence",
       [&](tarn_licence_error** e) {
         tarn_licence_result* result = nullptr;
         // Nothing opens this FIFO for writing, so an ordinary blocking open would wait for good.
         // The call has to return -1 without waiting for a writer.
         return tarn_licence_check_file(ring_.get(), fifo.c_str(), nullptr,
                                        &result, e);
       },
       "fifo"},
      {"a folder as the state file", check_with(folder_state), state_folder},
  };
  for (const Case& c : cases) {
    tarn_licence_error* raw = nullptr;
    // Each call is made twice, first with a place for the error and then without, so a row must
    // fail the same way when repeated.
    EXPECT_EQ(c.call(&raw), -1) << c.what;
    Error error(raw);
    ASSERT_TRUE(error) << c.what;
    const std::string message = tarn_licence_error_message(error.get());
    EXPECT_NE(message.find(c.names), std::string::npos)
        << c.what << ": " << message;
    // The header of desk.pem contains this word, so finding it would mean that file content had
    // reached the message.
    EXPECT_EQ(message.find("PRIVATE"), std::string::npos) << message;
    // Without a place for the error, the failure still shows.
    EXPECT_EQ(c.call(nullptr), -1) << c.what;
  }
  // The one key is the one SetUp added: the failed adds left nothing behind in the ring.
  EXPECT_EQ(tarn_licence_ring_size(ring_.get()), 1u);
}

TEST_F(LibraryTest, TwoThreadsShareOneRing) {
  const std::string good = Sign(Sample());
  Licence elsewhere = Sample();
  elsewhere.identity.product_id = IdentityDigest(elsewhere.licence_id, "x");
  elsewhere.identity.hardware_address.reset();
  const std::string bad = Sign(elsewhere);
  // Counts mismatches instead of using EXPECT inside the threads. Each thread has its own counter,
  // options and results, and the counters are read after the joins, so they need no lock; the ring
  // is the library object both threads use.
  auto run = [&](const std::string& file, tarn_licence_verdict want,
                 int& wrong) {
    tarn_licence_options options{};
    options.now = &kDuring;
    for (int i = 0; i < 300; ++i) {
      tarn_licence_result* result = nullptr;
      if (tarn_licence_check(ring_.get(), file.data(), file.size(), &options,
                             &result, nullptr) != 0 ||
          tarn_licence_result_verdict(result) != want) {
        ++wrong;
      }
      tarn_licence_result_free(result);
    }
  };
  int wrong_a = 0;
  int wrong_b = 0;
  std::thread a(run, std::cref(good), TARN_LICENCE_VALID, std::ref(wrong_a));
  std::thread b(run, std::cref(bad), TARN_LICENCE_OTHER_MACHINE,
                std::ref(wrong_b));
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

TEST(LibraryNullTest, FreeFunctionsAndAccessorsTakeNull) {
  tarn_licence_error_free(nullptr);
  tarn_licence_ring_free(nullptr);
  tarn_licence_revocations_free(nullptr);
  tarn_licence_result_free(nullptr);
  EXPECT_EQ(tarn_licence_error_message(nullptr), nullptr);
  EXPECT_EQ(tarn_licence_ring_size(nullptr), 0u);
  EXPECT_EQ(tarn_licence_result_message(nullptr), nullptr);
  EXPECT_EQ(tarn_licence_result_licence_id(nullptr), nullptr);
  EXPECT_EQ(tarn_licence_result_label(nullptr, nullptr), nullptr);
  EXPECT_EQ(tarn_licence_result_feature_count(nullptr), 0u);
  EXPECT_EQ(tarn_licence_result_matched(nullptr), -1);
  // 12 must be a value that no verdict has; a new verdict numbered 12 would get a name and fail
  // here.
  EXPECT_EQ(tarn_licence_verdict_name(static_cast<tarn_licence_verdict>(12)),
            nullptr);
  tarn_licence_result* result = nullptr;
  tarn_licence_error* error = nullptr;
  EXPECT_EQ(tarn_licence_check(nullptr, "x", 1, nullptr, &result, &error), -1);
  EXPECT_EQ(result, nullptr);
  ASSERT_NE(error, nullptr);
  tarn_licence_error_free(error);
}

}  // namespace
}  // namespace tarn::licence
