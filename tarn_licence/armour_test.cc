#include "tarn_licence/armour.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace tarn::licence {
namespace {

using tarn::testing::Printable;

std::string Bytes(size_t size, char seed) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += static_cast<char>(seed + static_cast<char>(i * 7));
  }
  return out;
}

TEST(Base64Test, MatchesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    auto decoded = DecodeBase64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64Test, RefusesEveryOtherForm) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"Zg=", "whole group"},
      {"Zg", "whole group"},
      {"Zh==", "unused bits"},
      {"Zm9=", "unused bits"},
      {"Z===", "padding before the end"},
      {"Zg==Zm9v", "padding before the end"},
      {"Zm9-", "outside the base64 alphabet"},
      {"Zm9_", "outside the base64 alphabet"},
      {"Zm 9", "outside the base64 alphabet"},
      {"Zm9\n", "outside the base64 alphabet"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_NE(decoded.error().message.find(c.problem), std::string::npos)
        << c.text << ": " << decoded.error().message;
  }
}

TEST(ArmourTest, RoundTripsEverySizeAndBothKinds) {
  // 48 bytes fill a line of 64 exactly; the sizes around it end a block on
  // a full line, a short one and a padded one.
  for (ArmourKind kind : {ArmourKind::kLicence, ArmourKind::kRevocations}) {
    for (size_t size : {1u, 2u, 47u, 48u, 49u, 96u, 1000u}) {
      Armoured blocks{Bytes(size, 'a'), Bytes(kSignatureSize, 'S')};
      std::string file = WriteArmour(kind, blocks);
      // As written, without the last line feed, and as a mail program may
      // give it back, with CR LF line ends.
      std::string crlf;
      for (char c : file)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      for (const std::string& text :
           {file, file.substr(0, file.size() - 1), crlf}) {
        auto parsed = ParseArmour(kind, text);
        ASSERT_TRUE(parsed.has_value())
            << size << ": " << parsed.error().message;
        EXPECT_EQ(parsed->payload, blocks.payload);
        EXPECT_EQ(parsed->signature, blocks.signature);
      }
    }
  }
}

TEST(ArmourTest, WritesTheExactLayout) {
  Armoured blocks{std::string(49, 'x'), std::string(kSignatureSize, '\0')};
  std::string full;
  for (int i = 0; i < 16; ++i) full += "eHh4";
  EXPECT_EQ(WriteArmour(ArmourKind::kLicence, blocks),
            "-----BEGIN TARN LICENCE-----\n" + full + "\neA==\n" +
                "-----END TARN LICENCE-----\n"
                "-----BEGIN TARN LICENCE SIGNATURE-----\n" +
                std::string(64, 'A') + "\n" + std::string(22, 'A') + "==\n" +
                "-----END TARN LICENCE SIGNATURE-----\n");
  EXPECT_EQ(WriteArmour(ArmourKind::kRevocations, blocks)
                .substr(0, sizeof "-----BEGIN TARN LICENCE REVOCATIONS-----"),
            "-----BEGIN TARN LICENCE REVOCATIONS-----\n");
}

// Replaces the first `from` in `text`, which must hold it.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `s` in lines of 64 characters, each ended.
std::string Wrap64(const std::string& s) {
  std::string lines;
  for (size_t at = 0; at < s.size(); at += 64) lines += s.substr(at, 64) + "\n";
  return lines;
}

// `text` refused as corrupt, with a printable message that holds
// `problem`.
void ExpectRefusedSaying(const std::string& text, const char* problem,
                         const char* what) {
  auto parsed = ParseArmour(ArmourKind::kLicence, text);
  ASSERT_FALSE(parsed.has_value()) << what;
  const std::string& message = parsed.error().message;
  EXPECT_NE(message.find(problem), std::string::npos)
      << what << ": " << message;
  EXPECT_EQ(parsed.error().kind, utils::ErrorKind::kCorrupt) << what;
  EXPECT_TRUE(Printable(message)) << what << ": " << message;
}

TEST(ArmourTest, RefusesEveryMalformationSayingWhere) {
  // A payload of 100 bytes: lines 2 and 3 full, line 4 short.
  const Armoured blocks{Bytes(100, 'p'), Bytes(kSignatureSize, 's')};
  const std::string good = WriteArmour(ArmourKind::kLicence, blocks);
  const std::string begin = "-----BEGIN TARN LICENCE-----\n";
  const std::string end = "-----END TARN LICENCE-----\n";
  const std::string sig_begin = "-----BEGIN TARN LICENCE SIGNATURE-----\n";
  const std::string encoded = EncodeBase64(blocks.payload);
  const std::string signature_lines = Wrap64(EncodeBase64(blocks.signature));
  const std::string sig_end = "-----END TARN LICENCE SIGNATURE-----\n";
  auto file = [&](const std::string& payload_lines,
                  const std::string& signature = "") {
    return begin + payload_lines + end + sig_begin +
           (signature.empty() ? signature_lines : signature) + sig_end;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"empty", "", "line 1: missing"},
      {"blank line first", "\n" + good, "line 1: expected -----BEGIN"},
      {"text first", "licence:\n" + good, "line 1: expected"},
      {"space after BEGIN", Replace(good, "LICENCE-----\n", "LICENCE----- \n"),
       "line 1: expected"},
      {"lowercase label", Replace(good, "BEGIN TARN", "BEGIN tarn"),
       "line 1: expected"},
      {"revocations block",
       Replace(Replace(good, "BEGIN TARN LICENCE-----",
                       "BEGIN TARN LICENCE REVOCATIONS-----"),
               "END TARN LICENCE-----", "END TARN LICENCE REVOCATIONS-----"),
       "line 1: expected"},
      {"carriage return inside a line", Replace(good, "-----\n", "--\r---\n"),
       "line 1: holds a carriage return"},
      {"carriage return without its line feed",
       Replace(good, "-----\n", "-----\r"), "line 1: holds a carriage return"},
      {"short line not last",
       file(encoded.substr(0, 60) + "\n" + encoded.substr(60) + "\n"),
       "line 2: shorter than 64"},
      {"line of 65",
       file(encoded.substr(0, 65) + "\n" + encoded.substr(65) + "\n"),
       "line 2: longer than 64"},
      {"one long line", file(encoded + "\n"), "line 2: longer than 64"},
      {"empty line in block", Replace(good, begin, begin + "\n"),
       "line 2: empty line"},
      {"no payload lines", file(""), "line 2: the block is empty"},
      {"bad character", Replace(good, encoded.substr(64, 4), "ab$d"),
       "line 3: character 3: a character outside the base64 alphabet"},
      {"URL-safe base64", Replace(good, encoded.substr(64, 4), "ab-d"),
       "line 3: character 3"},
      {"missing END", Replace(good, end, ""),
       "line 5: expected -----END TARN LICENCE-----"},
      {"END of the other block", Replace(good, end, sig_end),
       "line 5: expected -----END TARN LICENCE-----"},
      {"text between blocks", Replace(good, end, end + "\n"),
       "line 6: expected -----BEGIN TARN LICENCE SIGNATURE-----"},
      {"no signature block",
       begin + good.substr(begin.size(), good.find(end) - begin.size()) + end,
       "line 6: missing, expected the signature block"},
      {"two final line feeds", good + "\n", "line 10: more after"},
      {"text after", good + "x", "line 10: more after"},
      {"63-byte signature",
       file(Wrap64(encoded),
            Wrap64(EncodeBase64(blocks.signature.substr(0, 63)))),
       "the signature is 63 bytes, not 64"},
      {"hostile bytes",
       Replace(good, encoded.substr(0, 8), tarn::testing::kHostile), "line 2"},
      {"too large", good + std::string(kMaxFileSize, '\n'),
       "larger than 65536"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedSaying(c.text, c.problem, c.what));
  }
}

TEST(ArmourTest, EachKindHasItsOwnBound) {
  const Armoured blocks{Bytes(100, 'p'), Bytes(kSignatureSize, 's')};
  struct Case {
    ArmourKind kind;
    size_t bound;
  };
  for (const Case& c : {Case{ArmourKind::kLicence, 65536},
                        Case{ArmourKind::kRevocations, 5242880}}) {
    const std::string good = WriteArmour(c.kind, blocks);
    EXPECT_EQ(MaxFileSize(c.kind), c.bound);
    // Only the size is looked at first: one byte over is refused as such.
    const std::string over = good + std::string(c.bound + 1 - good.size(), 'x');
    auto refused = ParseArmour(c.kind, over);
    ASSERT_FALSE(refused.has_value()) << c.bound;
    EXPECT_EQ(refused.error().message,
              "larger than " + std::to_string(c.bound) + " bytes");
    auto at_bound = ParseArmour(c.kind, over.substr(0, c.bound));
    ASSERT_FALSE(at_bound.has_value());
    EXPECT_NE(at_bound.error().message.find("more after"), std::string::npos)
        << at_bound.error().message;
  }
}

}  // namespace
}  // namespace tarn::licence
