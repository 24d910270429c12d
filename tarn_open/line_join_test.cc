#include "tarn_open/line_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::KeyFrom;
using testing::kTestUuid;
using testing::Seal;

constexpr char kKeyA[] = "key-A: thirty-two printable ch!!";
constexpr char kKeyB[] = "key-B: another 32 printable ch??";

// A machine code of exactly `size` bytes ending in `external`.
std::string CodeOfSize(size_t size, std::string external = "") {
  std::string code = std::string(kTestUuid) + "^00:1a:2b:3c:4d:5e^10.0.0.2^";
  code += external;
  if (code.size() < size) code.insert(0, size - code.size(), 'a');
  return code;
}

// `code` broken into lines of `width` characters.
std::vector<std::string> Fold(const std::string& code, size_t width) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < code.size(); i += width) {
    lines.push_back(code.substr(i, width));
  }
  return lines;
}

// What a session reported, one entry per code.
struct Emitted {
  size_t index;
  size_t lines;
  OpenVerdict verdict;
  std::string input;
  bool joined;
  std::string opened;  // the machine code, when it opened
};

class LineSessionTest : public ::testing::Test {
 protected:
  LineSessionTest() { EXPECT_TRUE(ring_.Add("a", KeyFrom(kKeyA)).has_value()); }

  std::vector<Emitted> Run(const std::vector<std::string>& lines) {
    return Run(ring_, lines);
  }
  static std::vector<Emitted> Run(KeyRing& ring,
                                  const std::vector<std::string>& lines) {
    std::vector<Emitted> emitted;
    LineSession session(ring, [&](const Source& source, std::string_view input,
                                  const OpenResult& result) {
      EXPECT_TRUE(source.from_stdin);
      emitted.push_back(Emitted{source.index, source.lines, result.verdict,
                                std::string(input), result.repairs.line_breaks,
                                result.code ? result.code->text() : ""});
    });
    for (const std::string& line : lines) session.Feed(line);
    session.Finish();
    return emitted;
  }

  KeyRing ring_;
};

TEST_F(LineSessionTest, SkipsTheLabelAndEmptyLines) {
  std::string code = Seal(kKeyA, CodeOfSize(70, "203.0.113.7"));
  auto emitted = Run({"machine code: ", "", code, "  ", code + "\r"});
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].index, 3u);
  EXPECT_EQ(emitted[1].index, 5u);
  EXPECT_EQ(emitted[1].verdict, OpenVerdict::kOpened);
}

TEST_F(LineSessionTest, JoinsACodeBrokenOverLines) {
  struct Case {
    const char* what;
    std::string code;
    size_t width;
  };
  // The first line opens by itself, to a cut page; the tail lost its "=".
  std::string unpadded =
      Seal(kKeyA, "error^^10.0.0.2^<html>" + std::string(41, 'x'));
  unpadded.erase(unpadded.find('='));
  const std::vector<Case> cases = {
      {"two lines", Seal(kKeyA, CodeOfSize(80, "203.0.113.7")), 76},
      // The first two lines already open, to a cut external element.
      {"many lines, no address at the end",
       Seal(kKeyA, CodeOfSize(300, "<html>" + std::string(250, 'x'))), 76},
      // No "^" at all in the first two lines.
      {"narrow lines", Seal(kKeyA, CodeOfSize(60, "203.0.113.7")), 24},
      {"unpadded end", Seal(kKeyA, CodeOfSize(86, "203.0.113.7")), 76},
      {"first line opens, no address, padding lost", unpadded, 76},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = Fold(c.code, c.width);
    ASSERT_GT(lines.size(), 1u) << c.what;
    lines.insert(lines.begin(), "machine code:");
    auto emitted = Run(lines);
    ASSERT_EQ(emitted.size(), 1u) << c.what;
    EXPECT_EQ(emitted[0].verdict, OpenVerdict::kOpened) << c.what;
    EXPECT_EQ(emitted[0].index, 2u) << c.what;
    EXPECT_EQ(emitted[0].lines, lines.size() - 1) << c.what;
    EXPECT_TRUE(emitted[0].joined) << c.what;
  }
}

TEST_F(LineSessionTest, EveryFoldOfEveryRealisticCodeOpensToWhatWasSealed) {
  // The cut after the first line of a fold may leave a shorter address
  // ("203.0.113.7" of "203.0.113.77") or the whole code without its last
  // bits; neither may be taken for the whole. Nor may a first line that
  // opens by itself (a short product identifier, or a wide line), cut
  // before or inside an external element that is no address.
  const std::vector<std::string> products = {kTestUuid, "error"};
  const std::vector<std::string> hardware = {"", "00:1a:2b:3c:4d:5e"};
  const std::vector<std::string> internal = {"", "10.0.0.2", "192.168.100.200"};
  const std::vector<std::string> external = {
      "",
      "1.2.3.4",
      "203.0.113.77",
      "203.0.113.77\n",
      "2001:db8::7",
      "2001:db8:85a3:8d3:1319:8a2e:370:7348\n",
      // Bodies of a service that answered with no address.
      "error code: 1020",
      "<html><head><title>Sign in</title></head><body>Sign in to use the "
      "network.</body></html>\n",
  };
  // Under the second key of a ring too: the first rules itself out early.
  KeyRing two;
  ASSERT_TRUE(two.Add("b", KeyFrom(kKeyB)).has_value());
  ASSERT_TRUE(two.Add("a", KeyFrom(kKeyA)).has_value());
  size_t tried = 0;
  std::vector<std::string> failures;
  uint32_t seed = 0;
  for (const std::string& p : products) {
    for (const std::string& h : hardware) {
      for (const std::string& i : internal) {
        for (const std::string& e : external) {
          const std::string plain = p + "^" + h + "^" + i + "^" + e;
          const std::string code = Seal(kKeyA, plain, ++seed);
          for (size_t width = 40; width <= 120; ++width) {
            ++tried;
            auto emitted = Run(width % 2 ? ring_ : two, Fold(code, width));
            if (emitted.size() == 1 && emitted[0].opened == plain) continue;
            failures.push_back(testing::ToHex(plain) + " at " +
                               std::to_string(width) + ": " +
                               std::to_string(emitted.size()) + " results");
          }
        }
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << tried
                                << " folds, first: " << failures.front();
}

TEST_F(LineSessionTest, CodesOnLinesOfTheirOwnStayApart) {
  // 86 bytes seal to 102, a multiple of three: no padding, so each of these
  // lines could be the start of a longer code.
  std::string offline = Seal(kKeyA, CodeOfSize(86), 1);
  std::string online = Seal(kKeyA, CodeOfSize(86, "203.0.113.7"), 2);
  std::string other_key = Seal(kKeyB, CodeOfSize(86), 3);
  // Behind these IVs the bytes made of the word on the next line are text.
  // The padding that the two lines still lack keeps the first pair apart;
  // the address that the code ends in, the second.
  std::string text_follows = Seal(kKeyA, CodeOfSize(86), 203);
  std::string text_follows_address =
      Seal(kKeyA, CodeOfSize(86, "203.0.113.7"), 40);
  ASSERT_EQ(offline.find('='), std::string::npos);
  auto emitted =
      Run({offline, other_key, online, online, "Regards", offline, offline,
           text_follows, "Regards", text_follows_address, "Mark"});
  ASSERT_EQ(emitted.size(), 11u);
  const std::vector<OpenVerdict> verdicts = {
      OpenVerdict::kOpened,     OpenVerdict::kWrongKeyOrDamaged,
      OpenVerdict::kOpened,     OpenVerdict::kOpened,
      OpenVerdict::kUnreadable, OpenVerdict::kOpened,
      OpenVerdict::kOpened,     OpenVerdict::kOpened,
      OpenVerdict::kUnreadable, OpenVerdict::kOpened,
      OpenVerdict::kUnreadable};
  for (size_t i = 0; i < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i].index, i + 1);
    EXPECT_EQ(emitted[i].lines, 1u);
    EXPECT_EQ(emitted[i].verdict, verdicts[i]) << i;
  }
}

TEST_F(LineSessionTest, AnEmptyLineEndsAJoin) {
  auto lines = Fold(Seal(kKeyA, CodeOfSize(80, "203.0.113.7")), 76);
  ASSERT_EQ(lines.size(), 2u);
  auto emitted = Run({lines[0], "", lines[1]});
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].index, 1u);
  EXPECT_NE(emitted[0].verdict, OpenVerdict::kOpened);
  EXPECT_EQ(emitted[1].index, 3u);
  EXPECT_NE(emitted[1].verdict, OpenVerdict::kOpened);
}

TEST_F(LineSessionTest, ALineTooLongIsUnreadable) {
  std::vector<Emitted> emitted;
  OpenResult last;
  LineSession session(ring_, [&](const Source& source, std::string_view,
                                 const OpenResult& result) {
    emitted.push_back(
        Emitted{source.index, source.lines, result.verdict, "", false, ""});
    last = result;
  });
  session.Feed("AAAA");
  session.Feed(std::string(100, 'A'), /*cut=*/true);
  session.Finish();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].index, 2u);
  EXPECT_EQ(emitted[1].verdict, OpenVerdict::kUnreadable);
  EXPECT_EQ(last.reason, "the line is longer than 1048576 bytes");
}

}  // namespace
}  // namespace tarn
