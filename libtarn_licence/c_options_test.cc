// The options of a check, three ways: a program of 1.0 (built against
// that release's header, old_header_program.c), the struct in the present
// header, and the options object with its setters. Each must give the same
// answer to the same question; the setters keep copies, not pointers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libtarn_licence/c_api_fixture.h"
#include "libtarn_licence/old_header_program.h"

namespace tarn::licence {
namespace {

using licence_handles::CheckOptions;
using licence_handles::Error;
using licence_handles::Result;
using licence_handles::RevocationList;

// What a check asks, in the form of the tests.
struct Ask {
  const char* product = nullptr;
  // Borrowed pointers, like the other texts here: what they point at must live until the check
  // returns.
  std::vector<const char*> features = {};
  const tarn_licence_revocations* revocations = nullptr;
  const char* state_file = nullptr;
  // A time inside the licence's validity, so that a default Ask passes whatever the real date is.
  // The system clock has to be asked for with nullopt.
  std::optional<int64_t> now = kDuring;
};

// What a check answered, whichever way it was asked.
struct Answer {
  int status = 0;
  std::string verdict;  // the verdict's name, or the error's code and text
  std::string message;

  // All three fields count, so two ways that agree on the verdict but word the message differently
  // are unequal.
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Lets a failed expectation print the answers in words.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.status << " " << a.verdict << " (" << a.message << ")";
}

// Takes ownership of both objects. Their strings die with the handles at the end of the function,
// so the Answer holds copies. A failure of code 1 becomes the verdict "error 1", which lets the
// table of cases name errors and verdicts alike.
Answer AnswerOf(int status, tarn_licence_result* raw_result,
                tarn_licence_error* raw_error) {
  Result result(raw_result);
  Error error(raw_error);
  if (status != 0) {
    return {status,
            "error " + std::to_string(tarn_licence_error_code(error.get())),
            tarn_licence_error_message(error.get())};
  }
  return {status,
          tarn_licence_verdict_name(tarn_licence_result_verdict(result.get())),
          tarn_licence_result_message(result.get())};
}

// Hands the fields over one by one, so no tarn_licence_options laid out by the present header
// reaches the old program.
Answer ByOldProgram(const tarn_licence_ring* ring, const std::string& file,
                    const Ask& ask) {
  // The 0 is never checked at: without a time the pointer passed below is NULL. The variable is
  // there because the interface takes an address, which must hold until the call returns.
  const int64_t now = ask.now.value_or(0);
  tarn_licence_result* result = nullptr;
  tarn_licence_error* error = nullptr;
  const int status = old_program_check(
      ring, file.data(), file.size(), ask.product, ask.features.data(),
      ask.features.size(), ask.revocations, ask.state_file,
      ask.now ? &now : nullptr, &result, &error);
  return AnswerOf(status, result, error);
}

Answer ByStruct(const tarn_licence_ring* ring, const std::string& file,
                const Ask& ask) {
  const int64_t now = ask.now.value_or(0);
  // The braces zero every field, so one not set below would be at its default.
  tarn_licence_options options{};
  options.product = ask.product;
  options.features = ask.features.data();
  options.feature_count = ask.features.size();
  options.revocations = ask.revocations;
  options.state_file = ask.state_file;
  options.now = ask.now ? &now : nullptr;
  tarn_licence_result* result = nullptr;
  tarn_licence_error* error = nullptr;
  const int status = tarn_licence_check(ring, file.data(), file.size(),
                                        &options, &result, &error);
  return AnswerOf(status, result, error);
}

// Calls the setters even for what the Ask leaves out, so NULL given to a setter has to mean the
// same as NULL in the struct.
Answer BySetters(const tarn_licence_ring* ring, const std::string& file,
                 const Ask& ask) {
  CheckOptions options(tarn_licence_check_options_new());
  tarn_licence_check_options* o = options.get();
  tarn_licence_check_options_set_product(o, ask.product);
  for (const char* name : ask.features) {
    tarn_licence_check_options_add_feature(o, name);
  }
  tarn_licence_check_options_set_revocations(o, ask.revocations);
  tarn_licence_check_options_set_state_file(o, ask.state_file);
  const int64_t now = ask.now.value_or(0);
  tarn_licence_check_options_set_now(o, ask.now ? &now : nullptr);
  tarn_licence_result* result = nullptr;
  tarn_licence_error* error = nullptr;
  const int status = tarn_licence_check_with(ring, file.data(), file.size(), o,
                                             &result, &error);
  return AnswerOf(status, result, error);
}

// The old program's verdict is held against the table, then the whole answers of the other two
// ways against the old program's. A change in wording thus passes as long as all three share it.
TEST_F(LibraryTest, EveryWayOfAskingGetsTheSameAnswer) {
  const std::string licence = Sign(Sample());
  Revocations revoking;
  revoking.issued_at = kIssued;
  // The list revokes the very licence being checked; only the case that passes the list should see
  // it refused.
  revoking.revoked = {Sample().licence_id};
  const std::string list_file = SignRevocations(key_, revoking).value();
  // No error is asked for, so a list that fails to parse shows only as an empty handle, caught by
  // the next line.
  RevocationList list(tarn_licence_revocations_parse(
      ring_.get(), list_file.data(), list_file.size(), nullptr));
  ASSERT_TRUE(list);
  // A time a day ahead, kept by an earlier check: the clock is behind it.
  const std::string ahead = dir_.Write("ahead", "2025-03-02T13:00:00Z\n");

  struct Case {
    const char* what;
    Ask ask;
    std::string verdict;
  };
  // Each row departs from the passing default in one field, so its verdict can only come from that
  // field. In the row with "cloud", "export" is granted and one missing name is enough. kIssued -
  // 1 is the last second before the start. The folder is refused as no regular file before any
  // verdict, hence error 1, TARN_LICENCE_ERROR_FAILED.
  const std::vector<Case> cases = {
      {"every default but the time", {}, "valid"},
      {"its product", {.product = "Tarn Studio"}, "valid"},
      {"another product", {.product = "Tarn Pro"}, "wrong-product"},
      {"features granted", {.features = {"seats", "export"}}, "valid"},
      {"a feature not granted",
       {.features = {"export", "cloud"}},
       "missing-feature"},
      {"on the list", {.revocations = list.get()}, "revoked"},
      {"before its start", {.now = kIssued - 1}, "not-yet-valid"},
      {"the system clock, past its end", {.now = std::nullopt}, "expired"},
      {"a state file ahead of the clock",
       {.state_file = ahead.c_str()},
       "clock-behind"},
      {"a folder as the state file",
       {.state_file = dir_.path().c_str()},
       "error 1"},
  };
  // The three ways run one after another on the same state file. They find it alike because a
  // clock-behind verdict writes no state; otherwise the first check could change what the next
  // ones read.
  for (const Case& c : cases) {
    const Answer old = ByOldProgram(ring_.get(), licence, c.ask);
    EXPECT_EQ(old.verdict, c.verdict) << c.what << ": " << old;
    EXPECT_EQ(ByStruct(ring_.get(), licence, c.ask), old) << c.what;
    EXPECT_EQ(BySetters(ring_.get(), licence, c.ask), old) << c.what;
  }
}

// A program may reuse its buffers once a setter returned: each is changed
// after its setter to what would pass.
TEST_F(LibraryTest, TheSettersKeepCopies) {
  const std::string licence = Sign(Sample());
  // A check that fails leaves `raw` null, which the accessor reports as malformed. No expectation
  // below asks for that, so the failure can't pass for an answer.
  auto verdict = [&](const tarn_licence_check_options* options) {
    tarn_licence_result* raw = nullptr;
    EXPECT_EQ(tarn_licence_check_with(ring_.get(), licence.data(),
                                      licence.size(), options, &raw, nullptr),
              0);
    Result result(raw);
    return std::string(
        tarn_licence_verdict_name(tarn_licence_result_verdict(result.get())));
  };
  // The array is larger than its first text because "Tarn Studio", copied in later, needs 12 bytes
  // and "Tarn Pro" only 9.
  char product[16] = "Tarn Pro";
  // "cloud" and "seats" both take 6 bytes, so the later strcpy fits exactly.
  char feature[] = "cloud";
  int64_t now = kDuring;
  CheckOptions options(tarn_licence_check_options_new());
  tarn_licence_check_options_set_product(options.get(), product);
  tarn_licence_check_options_add_feature(options.get(), feature);
  tarn_licence_check_options_set_now(options.get(), &now);
  std::strcpy(product, "Tarn Studio");
  std::strcpy(feature, "seats");
  // Both the kept product and the kept feature are wrong, but the product is decided first and
  // hides the feature.
  EXPECT_EQ(verdict(options.get()), "wrong-product");
  // Clearing the product lets the check get as far as the feature. It also shows that NULL undoes
  // an earlier setting.
  tarn_licence_check_options_set_product(options.get(), nullptr);
  EXPECT_EQ(verdict(options.get()), "missing-feature");

  // New options are needed: the missing feature in the first ones would be reported before the
  // expiry.
  CheckOptions at_end(tarn_licence_check_options_new());
  // The end itself is already outside the validity, so kEnd gives expired without adding a second.
  now = kEnd;
  tarn_licence_check_options_set_now(at_end.get(), &now);
  // Had the setter kept the pointer, the check would now read kDuring and find the licence valid.
  now = kDuring;
  EXPECT_EQ(verdict(at_end.get()), "expired");
}

}  // namespace
}  // namespace tarn::licence
