/*
 * Fixes the payload's bytes and what the parser accepts. One sample licence and its expected text,
 * spelled out by hand, feed the licence tests: the round trips change the struct, the refusals
 * change the text. Revocations, the time form and the identity digest have tests of their own with
 * literal values, so that a writer and reader that drift together still fail.
 */
#include "tarn_licence/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_licence/utc_time.h"
#include "tests/util/test_util.h"

namespace tarn::licence {
namespace {

using tarn::testing::Printable;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";
// 64 digits, as a hex SHA-256 has, and a different letter in each, so that swapping the two
// elements would show.
const std::string kProductDigest(64, 'a');
const std::string kHardwareDigest(64, 'b');

Licence Sample() {
  Licence l;
  l.licence_id = kId;
  l.key_id = "fedcba9876543210";
  l.product = "Tarn Studio";
  l.label = "web-01";
  l.issued_at = 1740830400;   // 2025-03-01T12:00:00Z
  l.not_before = 1740787200;  // 2025-03-01T00:00:00Z
  l.expires_at = 1772323200;  // 2026-03-01T00:00:00Z
  l.match = MatchPolicy::kAny;
  l.identity.product_id = kProductDigest;
  l.identity.hardware_address = kHardwareDigest;
  // The map sorts these by name, so the payload holds seats before tier.
  l.features = {{"tier", "pro"}, {"seats", "5"}};
  return l;
}

// Must stay below the two digests: globals of one file that need code to run are initialised in
// the order they are defined, and this one reads both. It must match Sample member by member.
const std::string kSamplePayload =
    "{\"format\":1,\"licence_id\":\"0123456789abcdef0123456789abcdef\","
    "\"key_id\":\"fedcba9876543210\",\"product\":\"Tarn Studio\","
    "\"label\":\"web-01\",\"issued_at\":\"2025-03-01T12:00:00Z\","
    "\"not_before\":\"2025-03-01T00:00:00Z\","
    "\"expires_at\":\"2026-03-01T00:00:00Z\",\"match\":\"any\","
    "\"identity\":{\"product_id\":\"" +
    kProductDigest + "\",\"hardware_address\":\"" + kHardwareDigest +
    "\"},\"features\":{\"seats\":\"5\",\"tier\":\"pro\"}}";

TEST(PayloadTest, WritesTheCanonicalBytes) {
  EXPECT_EQ(WriteLicencePayload(Sample()), kSamplePayload);
}

TEST(PayloadTest, RoundTripsEveryShape) {
  struct Case {
    const char* what;
    void (*change)(Licence&);
  };
  // Lambdas without captures turn into the plain function pointers of Case; each gets a fresh
  // Sample, so changes do not add up.
  const std::vector<Case> cases = {
      {"sample", [](Licence&) {}},
      {"perpetual", [](Licence& l) { l.expires_at.reset(); }},
      {"match all", [](Licence& l) { l.match = MatchPolicy::kAll; }},
      {"hardware only", [](Licence& l) { l.identity.product_id.reset(); }},
      {"product only", [](Licence& l) { l.identity.hardware_address.reset(); }},
      {"no features", [](Licence& l) { l.features.clear(); }},
      {"empty feature value",
       [](Licence& l) {
         // A feature's value may be empty; an empty name is refused further down.
         l.features = {{"x", ""}};
       }},
      {"ESC and quotes in the label",
       [](Licence& l) { l.label = "\x1b[31m\"a\\b\"\t\x7f"; }},
      {"UTF-8 product", [](Licence& l) { l.product = "Tarn \xc3\x89tude"; }},
      {"longest texts",
       [](Licence& l) {
         // Exactly at the limits; one byte more is refused in the test of refusals.
         l.product = std::string(kMaxProduct, 'p');
         l.label = std::string(kMaxLabel, 'l');
       }},
      {"earliest and latest times",
       [](Licence& l) {
         // The ends of the range: 0 is 1970-01-01T00:00:00Z and 253402300799 is
         // 9999-12-31T23:59:59Z.
         l.issued_at = l.not_before = 0;
         l.expires_at = 253402300799;
       }},
  };
  for (const Case& c : cases) {
    Licence l = Sample();
    c.change(l);
    // Checked first, so that a case breaking the value rules fails here and is not taken for a
    // parser error.
    ASSERT_TRUE(CheckLicence(l).has_value()) << c.what;
    const std::string payload = WriteLicencePayload(l);
    auto parsed = ParseLicencePayload(payload);
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().message;
    // The defaulted comparison covers each member, so a new one is compared without a change here.
    EXPECT_EQ(*parsed, l) << c.what;
  }
}

TEST(PayloadTest, ShowsControlCharactersOnlyEscaped) {
  Licence l = Sample();
  // In two pieces because a \x escape runs on through all hex digits that follow, and b is one:
  // "a\x1bb" would ask for a single character 0x1bb.
  l.label = std::string("a\x1b") + "b";
  const std::string payload = WriteLicencePayload(l);
  EXPECT_NE(payload.find("\"label\":\"a\\u001bb\""), std::string::npos);
  EXPECT_TRUE(Printable(payload));
}

// `kSamplePayload` with the first `from` replaced by `to`.
std::string Edit(const std::string& from, const std::string& to) {
  std::string text = kSamplePayload;
  size_t at = text.find(from);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
  // string; the condition below then keeps replace from throwing on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PayloadTest, RefusesAllButTheCanonicalForm) {
  struct Case {
    const char* what;
    std::string payload;
    const char* problem;
  };
  const std::string features =
      "\"features\":{\"seats\":\"5\",\"tier\":\"pro\"}";
  // The problem is a part of the message and shows which stage refused. A label given twice fails
  // in the Reader, which after the first wants issued_at. A control character in the product,
  // escaped as the writer would, reads well and fails in CheckLicence. Bytes c2 85 are valid UTF-8
  // for U+0085, so it is the printable rule that stops them. The bad digest drops a digit and adds
  // g, keeping 64 characters. The expiry is set equal to not_before, which shows that equal is
  // refused too. The unclosed text ends just after the label's opening quote.
  const std::vector<Case> cases = {
      {"empty", "", "byte 1: expected"},
      {"not an object", "[]", "byte 1: expected"},
      {"duplicate member",
       Edit("\"label\":\"web-01\",", "\"label\":\"web-01\",\"label\":\"x\","),
       "expected member \"issued_at\""},
      {"extra member", Edit(features + "}", features + ",\"extra\":1}"),
       "expected the end of the object"},
      {"missing member", Edit("\"label\":\"web-01\",", ""),
       "expected member \"label\""},
      {"other order",
       Edit("\"product\":\"Tarn Studio\",\"label\":\"web-01\"",
            "\"label\":\"web-01\",\"product\":\"Tarn Studio\""),
       "expected member \"product\""},
      {"space after a colon", Edit("\"label\":", "\"label\": "),
       "member \"label\": not a text"},
      {"space after a comma", Edit(",\"label\"", ", \"label\""),
       "expected member \"label\""},
      {"line feed at the end", kSamplePayload + "\n", "more after the end"},
      {"format 2", Edit("\"format\":1", "\"format\":2"), "\"format\": not 1"},
      {"format 1.0", Edit("\"format\":1", "\"format\":1.0"),
       "expected member \"licence_id\""},
      {"uppercase hex", Edit("0123456789abcdef0123", "0123456789ABCDEF0123"),
       "\"licence_id\": not 32 lowercase hex"},
      {"short id", Edit("0123456789abcdef0123", "0123456789abcdef012"),
       "\"licence_id\": not 32 lowercase hex"},
      {"uppercase key id", Edit("fedcba9876543210", "FEDCBA9876543210"),
       "\"key_id\": not 16"},
      {"bad digest", Edit(kHardwareDigest, kHardwareDigest.substr(1) + "g"),
       "\"hardware_address\": not 64"},
      {"time without Z", Edit("2025-03-01T12:00:00Z", "2025-03-01T12:00:00"),
       "\"issued_at\": not a time"},
      {"time with offset",
       Edit("2025-03-01T12:00:00Z", "2025-03-01T12:00:00+00:00"),
       "\"issued_at\": not a time"},
      {"no such day", Edit("2025-03-01T00:00:00Z", "2025-02-29T00:00:00Z"),
       "\"not_before\": not a time"},
      {"time as number", Edit("\"2026-03-01T00:00:00Z\"", "1772323200"),
       "\"expires_at\": not a text"},
      {"expiry before start",
       Edit("2026-03-01T00:00:00Z", "2025-03-01T00:00:00Z"),
       "\"expires_at\": not after"},
      {"match some", Edit("\"any\"", "\"some\""), "\"match\": neither"},
      {"empty product", Edit("\"Tarn Studio\"", "\"\""), "\"product\": empty"},
      {"product of 101 bytes",
       Edit("Tarn Studio", std::string(kMaxProduct + 1, 'p')),
       "\"product\": longer than 100 bytes"},
      {"ESC in the product", Edit("Tarn Studio", "Tarn\\u001bStudio"),
       "\"product\": not printable UTF-8"},
      {"C1 control in the product", Edit("Tarn Studio", "Tarn\xc2\x85Studio"),
       "\"product\": not printable UTF-8"},
      {"label of 201 bytes", Edit("web-01", std::string(kMaxLabel + 1, 'l')),
       "\"label\": longer than 200 bytes"},
      {"label not UTF-8", Edit("web-01", "web\xff"), "\"label\": not UTF-8"},
      {"raw control byte", Edit("web-01", "web\x1b"),
       "\"label\": not canonical JSON"},
      {"escaped slash", Edit("web-01", "web\\/01"),
       "\"label\": not canonical JSON"},
      {"needless \\u escape", Edit("web-01", "\\u0077eb-01"),
       "\"label\": not canonical JSON"},
      {"uppercase \\u escape", Edit("web-01", "web\\u001B"),
       "\"label\": not canonical JSON"},
      {"text not closed", kSamplePayload.substr(0, kSamplePayload.find("web")),
       "\"label\": text not closed"},
      {"empty identity",
       Edit("{\"product_id\":\"" + kProductDigest +
                "\",\"hardware_address\":\"" + kHardwareDigest + "\"}",
            "{}"),
       "\"identity\": binds no element"},
      {"identity in other order",
       Edit("{\"product_id\":\"" + kProductDigest +
                "\",\"hardware_address\":\"" + kHardwareDigest + "\"}",
            "{\"hardware_address\":\"" + kHardwareDigest +
                "\",\"product_id\":\"" + kProductDigest + "\"}"),
       "expected the end of \"identity\""},
      {"features out of order",
       Edit("{\"seats\":\"5\",\"tier\":\"pro\"}",
            "{\"tier\":\"pro\",\"seats\":\"5\"}"),
       "\"features\": names repeated or out of order"},
      {"feature twice",
       Edit("{\"seats\":\"5\",", "{\"seats\":\"5\",\"seats\":\"6\","),
       "\"features\": names repeated or out of order"},
      {"feature value a number", Edit("\"seats\":\"5\"", "\"seats\":5"),
       "\"features\": not a text"},
      {"empty feature name", Edit("{\"seats\"", "{\"\""),
       "\"features\": empty"},
      {"hostile label", Edit("web-01", tarn::testing::kHostile),
       "\"label\": not"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseLicencePayload(c.payload);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    const std::string& message = parsed.error().message;
    // rfind with position 0 looks at the start alone, so this demands the prefix.
    EXPECT_EQ(message.rfind("payload: ", 0), 0u) << c.what << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos)
        << c.what << ": " << message;
    EXPECT_EQ(parsed.error().kind, utils::ErrorKind::kCorrupt) << c.what;
    // The payload's own control bytes, such as the raw ESC case holds, must not reach the message.
    EXPECT_TRUE(Printable(message)) << c.what << ": " << message;
  }
}

TEST(PayloadTest, RevocationsRoundTripAndRefuseDisorder) {
  Revocations v;
  v.key_id = "fedcba9876543210";
  v.issued_at = 951782400;
  // Sorted by bytes: the digit 1 comes before a.
  v.revoked = {std::string(32, '1'), std::string(32, 'a')};
  const std::string payload = WriteRevocationsPayload(v);
  EXPECT_EQ(payload,
            "{\"format\":1,\"key_id\":\"fedcba9876543210\",\"issued_at\":"
            "\"2000-02-29T00:00:00Z\",\"revoked\":[\"" +
                std::string(32, '1') + "\",\"" + std::string(32, 'a') + "\"]}");
  auto parsed = ParseRevocationsPayload(payload);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, v);
  // An empty list is valid and is written as [].
  v.revoked.clear();
  ASSERT_TRUE(ParseRevocationsPayload(WriteRevocationsPayload(v)).has_value());

  const std::string a(32, 'a'), b(32, 'b');
  struct Case {
    const char* what;
    std::vector<std::string> revoked;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"out of order", {b, a}, "repeated or out of order"},
      {"twice", {a, a}, "repeated or out of order"},
      {"uppercase", {std::string(32, 'A')}, "not 32 lowercase hex"},
  };
  for (const Case& c : cases) {
    // The writer has to keep the list as given, without sorting it; the disorder must reach the
    // parser for these cases to be refused.
    v.revoked = c.revoked;
    auto refused = ParseRevocationsPayload(WriteRevocationsPayload(v));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_NE(refused.error().message.find(c.problem), std::string::npos)
        << c.what << ": " << refused.error().message;
  }
  // One space before the last brace, on a payload that is otherwise accepted.
  EXPECT_FALSE(
      ParseRevocationsPayload(
          "{\"format\":1,\"key_id\":\"fedcba9876543210\",\"issued_at\":"
          "\"2000-02-29T00:00:00Z\",\"revoked\":[] }")
          .has_value());
}

TEST(TimeTest, WritesAndReadsOnlyTheOneForm) {
  // 951782400 falls on 29 February 2000, a leap year as 2000 divides by 400. 1740830400 is
  // 12:00:00, and 3599 seconds more give 12:59:59. 4107542400 is 1 March 2100, a year without a 29
  // February.
  const std::vector<std::pair<int64_t, std::string>> good = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1740830400 + 3599, "2025-03-01T12:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : good) {
    EXPECT_EQ(FormatTime(seconds), text);
    EXPECT_EQ(ParseTime(text), seconds) << text;
  }
  // One second outside the range at each end.
  EXPECT_EQ(FormatTime(-1), std::nullopt);
  EXPECT_EQ(FormatTime(253402300800), std::nullopt);
  // 2100 divides by 100 and not by 400, so it has no 29 February. A leap second, a lower case t or
  // z, a fraction and a sign in place of a digit are refused too; the signed one still has the
  // right length of 20.
  for (const char* bad :
       {"1969-12-31T23:59:59Z", "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
        "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z", "2024-01-01T23:59:60Z",
        "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01 00:00:00Z",
        "2024-01-01T00:00:00.5Z", "+024-01-01T00:00:00Z", ""}) {
    EXPECT_EQ(ParseTime(bad), std::nullopt) << bad;
  }
}

TEST(IdentityDigestTest, HashesIdLineFeedAndElementAsCarried) {
  // Values from an independent SHA-256.
  EXPECT_EQ(IdentityDigest(kId, tarn::testing::kTestUuid),
            "0554c5f275b656d2ccca956ca6fda2ab6f1a1dfbcaa3361669ee4ca3caa93256");
  EXPECT_EQ(IdentityDigest(kId, "52:54:00:12:34:56"),
            "06dd1e1c196a3b69bd33ae480a8a53fb206da2fdc5d29a9bd016432b60973ecf");
  // A trailing space changes the digest, so the element is hashed without trimming.
  EXPECT_NE(IdentityDigest(kId, "52:54:00:12:34:56"),
            IdentityDigest(kId, "52:54:00:12:34:56 "));
}

}  // namespace
}  // namespace tarn::licence
