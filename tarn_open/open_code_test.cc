/*
 * Tests the path of a pasted code from its characters to a verdict: cleaning the base64, opening
 * it with CFB, splitting and checking the text, and warning about what is odd in it. The parts are
 * tested alone first and then together through KeyRing::Open. Most tests walk a table of cases and
 * print the failing input. The sealed inputs come from Seal with fixed keys, and several cut
 * positions rest on the exact length of kCode, so a change to that text means working them out
 * again.
 */
#include "tarn_open/open_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_open/cfb_opener.h"
#include "tarn_open/key_ring.h"
#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::KeyFrom;
using testing::Seal;

// Both keys have 32 characters, the length of an AES-256 key. Being plain text, the start "key-A"
// can be searched for in a reason to show that no key content gets into it.
constexpr char kKeyA[] = "key-A: thirty-two printable ch!!";
constexpr char kKeyB[] = "key-B: another 32 printable ch??";
// 75 bytes: 36 of UUID, 17 of hardware address, 8 of internal address, 11 of external address and
// three "^". The cuts in the damage and padding tests are counted from this length.
const std::string kCode =
    std::string(testing::kTestUuid) + "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7";

// Keys go in by the order given, which is the order that key_index counts in. The check is an
// EXPECT because an ASSERT returns without a value, which a function returning a KeyRing cannot
// do.
KeyRing Ring(std::initializer_list<std::pair<const char*, const char*>> keys) {
  KeyRing ring;
  for (const auto& [name, key] : keys) {
    EXPECT_TRUE(ring.Add(name, KeyFrom(key)).has_value());
  }
  return ring;
}

// The ids are static text, so the views stay valid even when `warnings` is a temporary, as in
// Ids(CheckWarnings(*code)).
std::vector<std::string_view> Ids(const std::vector<Warning>& warnings) {
  std::vector<std::string_view> ids;
  for (const Warning& w : warnings) ids.push_back(w.id);
  return ids;
}

TEST(MachineCodeTest, SplitsAtTheFirstThreeCarets) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;  // empty: not split
  };
  // Split looks for the carets only, so "^^^" splits into four empty elements although its empty
  // product identifier is not well-formed. Those four empty strings differ from an empty list,
  // which stands for a refusal.
  const std::vector<Case> cases = {
      {kCode,
       {"4c4c4544-0042-3510-8053-b7c04f4e3232", "00:1a:2b:3c:4d:5e", "10.0.0.2",
        "203.0.113.7"}},
      {"a^b^c^d^e^", {"a", "b", "c", "d^e^"}},
      {"error^^^", {"error", "", "", ""}},
      {"^^^", {"", "", "", ""}},
      {"a^b^c", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto code = MachineCode::Split(c.text);
    if (c.elements.empty()) {
      EXPECT_FALSE(code.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(code.has_value()) << c.text;
    EXPECT_EQ(code->text(), c.text);
    EXPECT_EQ(code->product_id(), c.elements[0]);
    EXPECT_EQ(code->hardware_address(), c.elements[1]);
    EXPECT_EQ(code->internal_address(), c.elements[2]);
    EXPECT_EQ(code->external_address(), c.elements[3]);
  }
}

TEST(MachineCodeTest, ElementsSurviveMovingTheCode) {
  // Short texts live inside the string object itself; views must follow.
  auto code = MachineCode::Split("a^b^c^d");
  ASSERT_TRUE(code.has_value());
  // The move and the copy each get their own text. A view stored at the split would still point
  // into the first object; the elements are worked out anew from offsets at each call instead.
  MachineCode moved = std::move(*code);
  MachineCode copied = moved;
  EXPECT_EQ(copied.external_address(), "d");
  EXPECT_EQ(moved.product_id(), "a");
}

TEST(ParseMachineCodeTest, AcceptsEveryFormTheToolPrints) {
  // The text with an inner zero byte is given its length, 9, because a string made from the bare
  // literal would end at that byte. The empty hardware and internal addresses here are accepted,
  // since only a filled one has to parse.
  const std::vector<std::string> cases = {
      kCode, "error^^^",
      "ab\tcd^^^",                          // a tab stays in the UUID
      std::string("\xe9\xfd-uuid\x85^^^"),  // narrowed non-ASCII
      "\t^^^",                              // U+0109 narrows to a tab
      // The tool keeps every inner byte but line breaks and spaces.
      "ab\vcd\fef^^^", std::string("a\x01\x1b\x7f\x00z^^^", 9),
      "u^0a^^",  // one-byte link address
      // InfiniBand: 20 bytes.
      "u^80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c^^",
      "u^^0.0.0.0^", "u^^255.255.255.255^",
      std::string("u^^^\x01\n\t^\x80\xff<html>", 17),  // any external body
  };
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // code that parsed.
  for (const std::string& text : cases) {
    auto code = ParseMachineCode(text);
    EXPECT_TRUE(code.has_value())
        << testing::ToHex(text) << ": " << code.error().message;
  }
}

TEST(ParseMachineCodeTest, RefusesTextsThatAreNoMachineCode) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::string mac = "00:1a:2b:3c:4d:5e";
  // Nearly every text breaks one rule and is otherwise whole, so the message must name the right
  // element. The first has only two "^" and fails at the split, before any element is looked at.
  // The repeated zeros have the length of 33 pairs, 98 characters, where 32 pairs, 95 characters,
  // are the most.
  const std::vector<Case> cases = {
      {"u^" + mac + "^10.0.0.2", "fewer than three \"^\""},
      {"^" + mac + "^10.0.0.2^", "product identifier is empty"},
      {"a b^^^", "a line break or a space"},
      {"a\nb^^^", "a line break or a space"},
      {"a\rb^^^", "a line break or a space"},
      {"u^00:1A:2B:3C:4D:5E^^", "hardware address"},
      {"u^00-1a-2b-3c-4d-5e^^", "hardware address"},
      {"u^0:1a^^", "hardware address"},
      {"u^00:1a:^^", "hardware address"},
      {"u^:^^", "hardware address"},
      {"u^" + std::string(33 * 3 - 1, '0') + "^^", "hardware address"},
      {"u^^010.0.0.2^", "internal address"},
      {"u^^256.0.0.2^", "internal address"},
      {"u^^10.0.2^", "internal address"},
      {"u^^10.0.0.2.1^", "internal address"},
      {"u^^10.0.0.2 ^", "internal address"},
      {"u^^fe80::1^", "internal address"},
      {"u^^1000.0.0.2^", "internal address"},
  };
  for (const Case& c : cases) {
    auto code = ParseMachineCode(c.text);
    ASSERT_FALSE(code.has_value()) << c.text;
    // The expected text is only a part of the message, which leaves the rest of the wording free
    // to change.
    EXPECT_NE(code.error().message.find(c.problem), std::string::npos)
        << c.text << ": " << code.error().message;
  }
}

TEST(CheckWarningsTest, NamesWhatTheReceiverShouldLookAt) {
  const std::string uuid = testing::kTestUuid;
  const std::string rest = "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7";
  struct Case {
    std::string text;
    std::vector<std::string_view> ids;
  };
  const std::vector<Case> cases = {
      {uuid + rest, {}},
      {"error" + rest, {"product-unreadable"}},
      {"00000000-0000-0000-0000-000000000000" + rest, {"product-placeholder"}},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF" + rest, {"product-placeholder"}},
      {"03000200-0400-0500-0006-000700080009" + rest, {"product-placeholder"}},
      {"ab\tcd" + rest, {"product-not-uuid"}},
      {"4c4c45440042351080537b7c04f4e3232" + rest, {"product-not-uuid"}},
      {uuid + "^^10.0.0.2^203.0.113.7", {"no-hardware-address"}},
      {uuid + "^02:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7",
       {"hardware-address-local"}},
      {uuid + "^52:54:00:12:34:56^10.0.0.2^203.0.113.7",
       {"hardware-address-local", "hardware-address-virtual"}},
      {uuid + "^00:50:56:12:34:56^10.0.0.2^203.0.113.7",
       {"hardware-address-virtual"}},
      {uuid + "^08:00:27:12:34:56^10.0.0.2^203.0.113.7",
       {"hardware-address-virtual"}},
      // Only six-byte addresses carry these bits.
      {uuid + "^02:00:00:00:00:00:00:00:fe:80:00:00:00:00:00:00:00:00:00:01"
              "^10.0.0.2^203.0.113.7",
       {}},
      {uuid + "^00:1a:2b:3c:4d:5e^^203.0.113.7", {"no-internal-address"}},
      {uuid + "^00:1a:2b:3c:4d:5e^169.254.7.1^203.0.113.7",
       {"internal-address-link-local"}},
      {uuid + "^00:1a:2b:3c:4d:5e^169.255.7.1^203.0.113.7", {}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^", {"no-external-address"}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7\n", {}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^2001:db8::7\r\n", {}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^::ffff:203.0.113.7", {}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7\n\n",
       {"external-not-address"}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^ 203.0.113.7",
       {"external-not-address"}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^<html>404</html>",
       {"external-not-address"}},
      {uuid + "^00:1a:2b:3c:4d:5e^10.0.0.2^" + std::string(60, ':'),
       {"external-not-address"}},
      {"error^^^",
       {"product-unreadable", "no-hardware-address", "no-internal-address",
        "no-external-address"}},
  };
  for (const Case& c : cases) {
    auto code = ParseMachineCode(c.text);
    ASSERT_TRUE(code.has_value()) << c.text;
    EXPECT_EQ(Ids(CheckWarnings(*code)), c.ids) << c.text;
  }
  // 00:0c:29 has no local bit and the UUID is a plain one, so the hypervisor warning comes first.
  // The missing external address is warned of after it, hence at(0).
  auto vmware = ParseMachineCode(uuid + "^00:0c:29:00:00:01^10.0.0.2^");
  ASSERT_TRUE(vmware.has_value());
  EXPECT_EQ(CheckWarnings(*vmware).at(0).text,
            "the hardware address is in the range of VMware virtual machines");
  // "error" says only that the file could not be read, not why.
  auto unreadable = ParseMachineCode("error^^^");
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_NE(CheckWarnings(*unreadable)
                .at(0)
                .text.find(
                    "could not be read, for lack of rights or because the host "
                    "has no DMI table"),
            std::string::npos);
}

TEST(CleanPrintedTest, RepairsWhatAPersonPastes) {
  struct Case {
    std::string input;
    std::string printed;
    Repairs repairs;
  };
  // Padding fills the last group of four: 7 characters lack one "=", 6 lack two, and "abcdef="
  // still lacks one. Dropping outer quotes and white space counts as no repair, even when they are
  // nested. The last case needs all three repairs: its two lines join to 7 characters, and both
  // "+" and "/" are replaced.
  const std::vector<Case> cases = {
      {"abcd", "abcd", {}},
      {" \t abcd \r\n", "abcd", {}},
      {"\"abcd\"", "abcd", {}},
      {"'abcd'", "abcd", {}},
      {"`abcd`", "abcd", {}},
      {"\u201cabcd\u201d", "abcd", {}},
      {"\u00ab abcd \u00bb", "abcd", {}},
      {" \" 'abcd' \" ", "abcd", {}},
      {"abcdefg", "abcdefg=", {.padding = true}},
      {"abcdef", "abcdef==", {.padding = true}},
      {"abcdef=", "abcdef==", {.padding = true}},
      {"abcdef==", "abcdef==", {}},
      {"a+b/", "a-b_", {.alphabet = true}},
      {"ab\ncd", "abcd", {.line_breaks = true}},
      {"ab \r\n  cd\n\nef", "abcdef==", {.padding = true, .line_breaks = true}},
      {"\"+/+/\nabc\"", "-_-_abc=", {true, true, true}},
  };
  for (const Case& c : cases) {
    auto cleaned = CleanPrinted(c.input);
    ASSERT_TRUE(cleaned.has_value())
        << c.input << ": " << cleaned.error().message;
    EXPECT_EQ(cleaned->printed, c.printed) << c.input;
    EXPECT_EQ(cleaned->repairs, c.repairs) << c.input;
  }
}

TEST(CleanPrintedTest, SaysWhyATextIsNoBase64) {
  struct Case {
    std::string input;
    std::string reason;
  };
  // Offsets count from the raw input, so the two spaces before "ab%d" move the "%" from byte 2 to
  // byte 4. Five characters leave one over, whose 6 bits cannot make a byte. The literal with \x01
  // is written in two pieces because "\x01d" in one piece would be read as the single byte 0x1d.
  const std::vector<Case> cases = {
      {"", "nothing is left"},
      {" \n ", "nothing is left"},
      {"\"\"", "nothing is left"},
      {"ab cd", "white space at byte 2"},
      {"ab\tcd", "white space at byte 2"},
      {"ab%d", "byte 2 (\"%\") is outside the alphabet"},
      {"  ab%d", "byte 4 (\"%\")"},
      {std::string("ab\x01"
                   "d"),
       "byte 2 (0x01)"},
      {"ab\xc3\xa9", "byte 2 (0xc3)"},
      {"ab=d", "\"=\" at byte 2 stands inside the code"},
      {"abcd=efgh", "\"=\" at byte 4 stands inside the code"},
      {"abcde", "its 5 characters are one more than whole groups of four"},
      {"a", "its 1 characters"},
      {"abcd==", "2 \"=\" where 0 belong"},
      {"abcdefg==", "2 \"=\" where 1 belongs"},
  };
  for (const Case& c : cases) {
    auto cleaned = CleanPrinted(c.input);
    ASSERT_FALSE(cleaned.has_value()) << c.input;
    // rfind with position 0 matches only at the start, so each reason must begin with these words.
    EXPECT_EQ(cleaned.error().message.rfind("not base64: ", 0), 0u);
    EXPECT_NE(cleaned.error().message.find(c.reason), std::string::npos)
        << c.input << ": " << cleaned.error().message;
  }
}

TEST(CleanPrintedTest, CouldContinueOnlyWithoutPaddingOrOtherCharacters) {
  // The leading quote and the spaces are dropped first, and characters of both alphabets may be
  // mixed. A "=" ends a code, so a line that holds one has nothing to go on to.
  EXPECT_TRUE(CouldContinue("  \"abc-_+/09  "));
  EXPECT_FALSE(CouldContinue("abc="));
  EXPECT_FALSE(CouldContinue("ab cd"));
  EXPECT_FALSE(CouldContinue("machine code:"));
  EXPECT_FALSE(CouldContinue("  "));
}

TEST(CfbOpenerTest, GivesWhatDecryptGivesCallAfterCall) {
  const Key key = KeyFrom(kKeyA);
  auto opener = CfbOpener::Make(key);
  ASSERT_TRUE(opener.has_value());
  // Lengths that end inside a block leave partial-block state behind, which
  // must not leak into the next call.
  for (size_t n : {0, 1, 15, 16, 17, 33, 5, 100, 3}) {
    std::string plain(n, 'x');
    // The bytes step by 7 and wrap past 255, so the longer texts hold zero bytes and bytes from
    // 0x80 up, not just printable ones.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
    auto sealed = testing::EncryptWithIv(
        key, testing::TestIv(static_cast<uint32_t>(n)), plain);
    ASSERT_TRUE(sealed.has_value());
    auto opened = opener->Open(*sealed);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, plain) << n;
    EXPECT_EQ(*opened, Decrypt(key, *sealed).value()) << n;
  }
  // 15 bytes are one short of the 16 that the IV takes.
  auto short_input = opener->Open("fifteen bytes!!");
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error().message, "ciphertext too short");
}

TEST(KeyRingTest, TheFirstKeyThatGivesAMachineCodeWins) {
  KeyRing ring = Ring({{"/keys/a", kKeyA}, {"/keys/b", kKeyB}});
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.name(1), "/keys/b");
  // Each code opens under one of the two keys. For the second, the ring has to get past the key at
  // position 0 and still report position 1.
  for (auto [key, index] : {std::pair{kKeyA, 0u}, std::pair{kKeyB, 1u}}) {
    OpenResult result = ring.Open(Seal(key, kCode));
    ASSERT_EQ(result.verdict, OpenVerdict::kOpened) << result.reason;
    EXPECT_EQ(result.key_index, index);
    EXPECT_EQ(result.code->text(), kCode);
    EXPECT_TRUE(result.reason.empty());
    EXPECT_FALSE(result.repairs.any());
    EXPECT_TRUE(result.warnings.empty());
  }
  // Also when that code is what Base64Encode prints, narrowed text and all.
  OpenResult narrowed = ring.Open(Base64Encode(KeyFrom(kKeyB), "é^^^"));
  ASSERT_EQ(narrowed.verdict, OpenVerdict::kOpened);
  EXPECT_EQ(narrowed.code->text(), "\xe9^^^");
}

TEST(KeyRingTest, WrongKeyNamesEveryKeyTriedButNoKeyContent) {
  // The same key under two names is accepted, and both names must show up in the reason, with "; "
  // between them.
  KeyRing ring = Ring({{"/keys/a", kKeyA}, {"/keys/old", kKeyA}});
  OpenResult result = ring.Open(Seal(kKeyB, kCode));
  EXPECT_EQ(result.verdict, OpenVerdict::kWrongKeyOrDamaged);
  EXPECT_EQ(result.reason.rfind(
                "no key opens it to a machine code (\"/keys/a\": ", 0),
            0u)
      << result.reason;
  EXPECT_NE(result.reason.find("; \"/keys/old\": "), std::string::npos);
  EXPECT_EQ(result.reason.find("key-A"), std::string::npos);
  EXPECT_FALSE(result.code.has_value());

  // A key path is outside text: it cannot forge a line or steer a
  // terminal.
  KeyRing odd = Ring({{"/k/\x1b[31m\nline 9: opened", kKeyA}});
  std::string reason = odd.Open(Seal(kKeyB, kCode)).reason;
  EXPECT_NE(reason.find("(\"/k/\\x1b[31m\\nline 9: opened\": "),
            std::string::npos)
      << reason;
  // The name holds a raw escape byte and a line break; the reason must show them spelled out and
  // contain neither byte itself.
  EXPECT_EQ(reason.find_first_of("\x1b\n"), std::string::npos) << reason;

  KeyRing empty;
  EXPECT_EQ(empty.Open(Seal(kKeyB, kCode)).reason,
            "there is no key to open it with");
}

TEST(KeyRingTest, VerdictsOnDamagedCodes) {
  KeyRing ring = Ring({{"a", kKeyA}});
  // 75 bytes of machine code, 91 sealed: 124 characters ending in "==".
  const std::string code = Seal(kKeyA, kCode);
  // 16 bytes of IV and 75 of text make 91, which is 30 groups of three and one byte over: 31
  // groups of four characters, the last with "==". The cuts below count on this, so a different
  // length stops the test here.
  ASSERT_EQ(code.size(), 124u);
  ASSERT_TRUE(code.ends_with("=="));
  std::string changed = code;
  // The new character always differs from the old one. Character 62 lies in sealed bytes 46 and
  // 47, the end of the second block after the IV... CFB then garbles the whole next block, text
  // bytes 32 to 47, where the "^" at 36 and most of the hardware address lie.
  changed[62] = changed[62] == 'A' ? 'B' : 'A';
  std::string standard = code;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The code must hold at least one "-" or "_", or the alphabet repair below would have nothing to
  // do.
  ASSERT_NE(standard, code);

  struct Case {
    const char* what;
    std::string input;
    OpenVerdict verdict;
    std::string reason;
    Repairs repairs;
    std::string external;  // when opened
  };
  // The cuts follow from four characters holding three bytes. 118 characters give 88 bytes, 72 of
  // them text, so the external address loses its last three. 100 give 75 bytes, 59 of them text,
  // which ends in "10.0", before the third "^". 20 give 15 bytes, less than an IV, and 22 give
  // exactly the 16 of the IV with no text behind it.
  const std::vector<Case> cases = {
      {"whole", code, OpenVerdict::kOpened, "", {}, "203.0.113.7"},
      {"padding removed",
       code.substr(0, 122),
       OpenVerdict::kOpened,
       "",
       {.padding = true},
       "203.0.113.7"},
      {"standard alphabet",
       standard,
       OpenVerdict::kOpened,
       "",
       {.alphabet = true},
       "203.0.113.7"},
      {"re-wrapped",
       code.substr(0, 76) + "\r\n" + code.substr(76),
       OpenVerdict::kOpened,
       "",
       {.line_breaks = true},
       "203.0.113.7"},
      {"character changed in the middle",
       changed,
       OpenVerdict::kWrongKeyOrDamaged,
       "no key opens it to a machine code (\"a\": ",
       {},
       ""},
      // CFB keeps what comes before a cut: only the external element
      // suffers, which the warnings show.
      {"cut in the external address",
       code.substr(0, 118),
       OpenVerdict::kOpened,
       "",
       {.padding = true},
       "203.0.11"},
      {"cut before the last \"^\"",
       code.substr(0, 100),
       OpenVerdict::kWrongKeyOrDamaged,
       "(\"a\": the opened text holds fewer than three \"^\")",
       {},
       ""},
      {"cut to one character over",
       code.substr(0, 101),
       OpenVerdict::kUnreadable,
       "one more than whole groups of four",
       {},
       ""},
      {"cut inside the IV",
       code.substr(0, 20),
       OpenVerdict::kUnreadable,
       "too short to hold an IV: it decodes to 15 bytes",
       {},
       ""},
      {"nothing after the IV",
       code.substr(0, 22),
       OpenVerdict::kWrongKeyOrDamaged,
       "fewer than three",
       {.padding = true},
       ""},
  };
  for (const Case& c : cases) {
    OpenResult result = ring.Open(c.input);
    EXPECT_EQ(result.verdict, c.verdict) << c.what << ": " << result.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos)
        << c.what << ": " << result.reason;
    EXPECT_EQ(result.repairs, c.repairs) << c.what;
    // A failed EXPECT does not stop the loop, so the code is tested again before it is read.
    if (c.verdict == OpenVerdict::kOpened && result.code) {
      EXPECT_EQ(result.code->external_address(), c.external) << c.what;
    }
  }
  OpenResult cut = ring.Open(code.substr(0, 118));
  // "203.0.11" has only three numbers, so it is no address. The warning about the lost padding
  // comes after those on the elements.
  EXPECT_EQ(Ids(cut.warnings), (std::vector<std::string_view>{
                                   "external-not-address", "code-may-be-cut"}));
}

TEST(KeyRingTest, ACodeShortOfItsPaddingMayBeCut) {
  KeyRing ring = Ring({{"a", kKeyA}});
  const std::string code = Seal(kKeyA, kCode);  // ends in "=="
  struct Case {
    std::string input;
    bool warned;
  };
  // What counts is whether the code brought its own "==": a line break inside it gives no warning,
  // while one missing "=" of the two (123 characters) already does, although no byte of the text
  // is lost.
  const std::vector<Case> cases = {
      {code, false},
      {code.substr(0, 76) + "\n" + code.substr(76), false},
      {code.substr(0, 123), true},
      {code.substr(0, 122), true},
      // A well-formed address, but four bytes short.
      {code.substr(0, 119), true},
  };
  for (const Case& c : cases) {
    OpenResult result = ring.Open(c.input);
    ASSERT_EQ(result.verdict, OpenVerdict::kOpened) << c.input;
    auto ids = Ids(result.warnings);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "code-may-be-cut") != ids.end(),
              c.warned)
        << c.input;
  }
}

TEST(KeyRingTest, GarbageFromTheWrongKeyAlmostNeverPasses) {
  // About one in 300 thousand passes; none of these does, and all of them
  // open under the right key.
  KeyRing wrong = Ring({{"a", kKeyA}});
  KeyRing right = Ring({{"b", kKeyB}});
  int opened_wrong = 0;
  int opened_right = 0;
  // Even numbers seal the shortest kind of code and odd ones a full code. The number goes on the
  // end, into the external element, where any bytes are well-formed. It also picks the IV, so a
  // run gives the same result each time. At one in 300 thousand, 20000 tries would let about 0.07
  // codes pass.
  for (uint32_t i = 0; i < 20000; ++i) {
    std::string plain = i % 2 ? kCode : "error^^^";
    plain += std::to_string(i);
    std::string code = Seal(kKeyB, plain, i);
    // The comparison adds 0 or 1, so each counter is the number of codes opened.
    opened_wrong += wrong.Open(code).verdict == OpenVerdict::kOpened;
    opened_right += right.Open(code).verdict == OpenVerdict::kOpened;
  }
  EXPECT_EQ(opened_wrong, 0);
  EXPECT_EQ(opened_right, 20000);
}

}  // namespace
}  // namespace tarn
