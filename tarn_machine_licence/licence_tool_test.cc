// The licence tool's pure parts: its command line, its reports in text and
// JSON; and the check's state file, host's elements and bounded reads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libtarn_licence/files.h"
#include "libtarn_licence/host.h"
#include "tarn_licence/payload.h"
#include "tarn_machine_licence/arguments.h"
#include "tarn_machine_licence/format.h"
#include "tests/util/test_util.h"

namespace tarn::licence_tool {
namespace {

using licence::FormatState;
using licence::IdentityFrom;
using licence::ParseState;
using licence::ProductIdElement;
using licence::ReadBounded;
using licence::ReadState;
using licence::State;
using licence::Verdict;
using licence::WriteState;
using tarn::testing::kHostile;
using tarn::testing::Printable;
using tarn::testing::ScratchDir;

// Lets a braced list of words stand for a command line; the vector converts to the span that
// ParseArguments takes.
std::expected<Options, utils::ErrorValue> Parse(
    const std::vector<std::string_view>& args) {
  return ParseArguments(args);
}

// Each case pairs a command line with a check of just the fields it is about. Together they cover
// both spellings of a value ("--x v" and "--x=v"), options after the licence file, and "--" making
// "--json" a file name.
TEST(ArgumentsTest, Accepted) {
  struct Case {
    std::vector<std::string_view> args;
    std::function<void(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {{"licence.txt"},
       [](const Options& o) {
         EXPECT_EQ(o.licence_file, "licence.txt");
         EXPECT_TRUE(o.public_keys.empty());
         // The optionals are tested for presence, not content, so this fails if any of them was
         // set without being asked for.
         EXPECT_FALSE(o.product || o.revocations || o.state || o.json);
       }},
      {{"-"}, [](const Options& o) { EXPECT_EQ(o.licence_file, "-"); }},
      {{"--public-key", "a.pub", "--public-key=b.pub", "--json", "l"},
       [](const Options& o) {
         // Repeated options add up in the order given, whichever way the value was attached.
         EXPECT_EQ(o.public_keys, (std::vector<std::string>{"a.pub", "b.pub"}));
         EXPECT_TRUE(o.json);
       }},
      {{"--feature", "export", "l", "--feature=seats", "--product", "Tarn"},
       [](const Options& o) {
         EXPECT_EQ(o.features, (std::vector<std::string>{"export", "seats"}));
         EXPECT_EQ(o.product, "Tarn");
         EXPECT_EQ(o.licence_file, "l");
       }},
      {{"--revocations", "r.txt", "--state", "s", "l"},
       [](const Options& o) {
         EXPECT_EQ(o.revocations, "r.txt");
         EXPECT_EQ(o.state, "s");
       }},
      {{"--", "--json"},
       [](const Options& o) {
         EXPECT_EQ(o.licence_file, "--json");
         EXPECT_FALSE(o.json);
       }},
      {{"--help"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
      {{"--version", "a", "b"},
       [](const Options& o) { EXPECT_TRUE(o.version); }},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    // An assertion rather than an expectation, because the next line dereferences the result. The
    // message uses the first argument, so a case here needs at least one.
    ASSERT_TRUE(got) << c.args.front() << ": " << got.error().message;
    c.check(*got);
  }
}

// Messages are compared whole, so rewording one in the parser breaks this test. The case with an
// escape byte shows that an unknown option is quoted back as the four characters \x1b and not as
// the raw byte, and "--product=" shows that an empty value counts as a missing one.
TEST(ArgumentsTest, Refused) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no licence file given"},
      {{"--json"}, "no licence file given"},
      {{"a", "b"}, "one licence file is checked at a time, not 2"},
      {{"--verbose", "l"}, "unknown option \"--verbose\""},
      {{"--json\x1b", "l"}, "unknown option \"--json\\x1b\""},
      {{"l", "--public-key"}, "--public-key needs a file"},
      {{"l", "--product="}, "--product needs a name"},
      {{"l", "--feature"}, "--feature needs a name"},
      {{"--product", "a", "--product", "b", "l"}, "--product is given twice"},
      {{"--state", "a", "--state=b", "l"}, "--state is given twice"},
      {{"--revocations", "a", "--revocations", "b", "l"},
       "--revocations is given twice"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    // Reading error() is only allowed when there is no value, hence the stop here.
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The four cases walk down the order of precedence: options beat the variable, the variable beats
// the default, and an empty or unset variable leads to the default.
TEST(ArgumentsTest, PublicKeyFilesFallBack) {
  Options given;
  given.public_keys = {"a.pub", "b.pub"};
  Options none;
  struct Case {
    const Options* options;
    const char* env;  // $TARN_LICENCE_PUBLIC_KEY; nullptr: unset
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {&given, "/env.pub", {"a.pub", "b.pub"}},
      {&none, "/env.pub", {"/env.pub"}},
      {&none, "", {TARN_DEFAULT_LICENCE_KEY_FILE}},
      {&none, nullptr, {TARN_DEFAULT_LICENCE_KEY_FILE}},
  };
  for (const Case& c : cases) {
    // Any other name gives nullptr, so asking for a wrong variable would yield the default path
    // and fail the second case.
    auto getenv = [&](const char* name) -> const char* {
      return std::string_view(name) == "TARN_LICENCE_PUBLIC_KEY" ? c.env
                                                                 : nullptr;
    };
    EXPECT_EQ(PublicKeyFiles(*c.options, getenv), c.want);
  }
}

constexpr int64_t kIssued = 1740830400;  // 2025-03-01T12:00:00Z
constexpr int64_t kEnd = 1772323200;     // 2026-03-01T00:00:00Z
// The plain identity values of the pretended host. Sample() stores only digests of them, and
// Decided() puts the plain values on the host side, so the two match unless a case changes one.
constexpr char kUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kMac[] = "52:54:00:12:34:56";

// A licence bound to both elements and valid from 2025-03-01 noon until the following 1 March.
// licence_id has to be set before the digests are made, since it goes into them; a test that
// changes the id afterwards has to make them anew.
licence::Licence Sample() {
  licence::Licence l;
  l.licence_id = "0123456789abcdef0123456789abcdef";
  l.key_id = "fedcba9876543210";
  l.product = "Tarn Studio";
  l.label = "web-01";
  l.issued_at = kIssued;
  l.not_before = kIssued;
  l.expires_at = kEnd;
  l.identity.product_id = licence::IdentityDigest(l.licence_id, kUuid);
  l.identity.hardware_address = licence::IdentityDigest(l.licence_id, kMac);
  l.features = {{"export", "yes"}, {"seats", "5"}};
  return l;
}

// The report Decide gives for Sample(), changed by `licence` and `input`.
Report Decided(const std::function<void(licence::Licence&)>& licence,
               const std::function<void(licence::DecisionInput&)>& input) {
  licence::Licence l = Sample();
  // Runs before in.product is copied from the licence, so a changed product name still matches the
  // product asked for.
  licence(l);
  licence::DecisionInput in;
  in.host.product_id = kUuid;
  in.host.hardware_addresses = {kMac};
  // One hour after issue, 13:00:00Z on 2025-03-01, which the expected clock messages below repeat.
  in.now = kIssued + 3600;
  in.product = l.product;
  // Runs last, so a case can override any of the defaults above.
  input(in);
  // The report comes from the real decision, so the expected texts below depend on the wording of
  // the reasons there as well as on the formatter.
  return DecidedReport(l, licence::Decide(l, in), in);
}

// Compares the text of each kind of report in full. The times sit on the edges: one second before
// kIssued is not yet valid, and kEnd itself is already expired. In the issue-time case not_before
// is moved back a day; otherwise a clock one hour before issue would be refused as not-yet-valid
// first.
TEST(FormatTest, TextAndJsonOfEachKindOfReport) {
  auto same = [](licence::Licence&) {};
  auto as_is = [](licence::DecisionInput&) {};
  // The sample grants "export", so only "cloud" and the name with the escape byte may appear in
  // the refusal. The lambdas in the table refer to this and the two lists below, which therefore
  // have to be declared before it.
  const std::vector<std::string> wanted = {"export", "cloud", "a\x1b"};
  licence::Revocations revoking;
  revoking.revoked = {Sample().licence_id};
  licence::Revocations listed_later;
  // Two hours after issue is 14:00 against a clock of 13:00, an hour behind and so well past the
  // five minutes named in the message.
  listed_later.issued_at = kIssued + 7200;
  struct Case {
    const char* what;
    Report report;
    std::string text;
    std::string json;
  };
  // An empty json field means that the exact JSON is not compared; the structural checks in the
  // loop still apply to that case.
  const std::vector<Case> cases = {
      {"valid until", Decided(same, as_is),
       "valid: licence 0123456789abcdef0123456789abcdef for \"Tarn Studio\" "
       "on \"web-01\" until 2026-03-01T00:00:00Z\n",
       R"({"verdict":"valid","licence_id":"0123456789abcdef0123456789abcdef",)"
       R"("product":"Tarn Studio","label":"web-01","features":{"export":"yes",)"
       R"("seats":"5"},"expires_at":"2026-03-01T00:00:00Z","matched":)"
       R"(["product_id","hardware_address"],"reason":null})"
       "\n"},
      {"perpetual, matched by hardware alone",
       Decided([](licence::Licence& l) { l.expires_at.reset(); },
               [](licence::DecisionInput& in) { in.host.product_id.reset(); }),
       "valid: licence 0123456789abcdef0123456789abcdef for \"Tarn Studio\" "
       "on \"web-01\", perpetual\n",
       R"({"verdict":"valid","licence_id":"0123456789abcdef0123456789abcdef",)"
       R"("product":"Tarn Studio","label":"web-01","features":{"export":"yes",)"
       R"("seats":"5"},"expires_at":null,"matched":["hardware_address"],)"
       R"("reason":null})"
       "\n"},
      {"refused before the payload was read",
       RejectedReport({Verdict::kMalformed, "line 3: not base64"}),
       "refused: malformed: line 3: not base64\n",
       R"({"verdict":"malformed","licence_id":null,"product":null,)"
       R"("label":null,"features":null,"expires_at":null,"matched":null,)"
       R"("reason":"line 3: not base64"})"
       "\n"},
      {"other machine",
       Decided(
           [](licence::Licence& l) { l.match = licence::MatchPolicy::kAll; },
           [](licence::DecisionInput& in) {
             // The product identifier still matches, so the refusal under kAll names the hardware
             // address alone.
             in.host.hardware_addresses = {"52:54:00:00:00:01"};
           }),
       "refused: other-machine: bound to another machine: hardware_address "
       "differs\n",
       ""},
      {"other machine, both differ",
       Decided(same,
               [](licence::DecisionInput& in) {
                 // The identifier can be read but is another one, and there is no address to
                 // match. That makes it another machine, unlike the last case, where nothing can
                 // be read.
                 in.host.product_id = "other";
                 in.host.hardware_addresses = {};
               }),
       "refused: other-machine: bound to another machine: product_id and "
       "hardware_address differ\n",
       ""},
      {"missing features, names quoted",
       Decided(same, [&](licence::DecisionInput& in) { in.features = wanted; }),
       "refused: missing-feature: not granted: \"cloud\", \"a\\x1b\"\n", ""},
      {"wrong product",
       Decided(same,
               [](licence::DecisionInput& in) { in.product = "Tarn\tPro"; }),
       "refused: wrong-product: issued for \"Tarn Studio\", not for "
       "\"Tarn\\tPro\"\n",
       ""},
      {"revoked",
       Decided(same,
               [&](licence::DecisionInput& in) { in.revocations = &revoking; }),
       "refused: revoked: licence 0123456789abcdef0123456789abcdef is on the "
       "revocation list\n",
       ""},
      {"not yet valid",
       Decided(same, [](licence::DecisionInput& in) { in.now = kIssued - 1; }),
       "refused: not-yet-valid: valid from 2025-03-01T12:00:00Z; the host's "
       "clock says 2025-03-01T11:59:59Z\n",
       ""},
      {"expired",
       Decided(same, [](licence::DecisionInput& in) { in.now = kEnd; }),
       "refused: expired: expired at 2026-03-01T00:00:00Z; the host's clock "
       "says 2026-03-01T00:00:00Z\n",
       ""},
      {"clock behind the issue time",
       Decided([](licence::Licence& l) { l.not_before = kIssued - 86400; },
               [](licence::DecisionInput& in) { in.now = kIssued - 3600; }),
       "refused: clock-behind: the host's clock (2025-03-01T11:00:00Z) stands "
       "more than 5 minutes behind the licence's issue time "
       "(2025-03-01T12:00:00Z); has it been set back?\n",
       ""},
      {"clock behind the list",
       Decided(
           same,
           [&](licence::DecisionInput& in) { in.revocations = &listed_later; }),
       "refused: clock-behind: the host's clock (2025-03-01T13:00:00Z) stands "
       "more than 5 minutes behind the revocation list's issue time "
       "(2025-03-01T14:00:00Z); has it been set back?\n",
       ""},
      {"clock behind the state",
       Decided(same,
               [](licence::DecisionInput& in) {
                 // The latest time seen is noon of the next day, 23 hours ahead of the clock.
                 in.latest_seen = kIssued + 86400;
               }),
       "refused: clock-behind: the host's clock (2025-03-01T13:00:00Z) stands "
       "more than 5 minutes behind the latest time seen "
       "(2025-03-02T12:00:00Z); has it been set back?\n",
       ""},
      {"identity unreadable",
       Decided(same,
               [](licence::DecisionInput& in) {
                 // Both elements have to go: with the identifier alone missing, the hardware
                 // address is enough, as the perpetual case shows.
                 in.host.product_id.reset();
                 in.host.hardware_addresses.clear();
               }),
       "refused: identity-unreadable: the licence is bound to the product "
       "identifier, which cannot be read (/sys/class/dmi/id/product_uuid; it "
       "needs root on most systems)\n",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatText(c.report), c.text) << c.what;
    const std::string json = FormatJson(c.report);
    if (!c.json.empty()) {
      EXPECT_EQ(json, c.json) << c.what;
    }
    // With exceptions turned off a parse failure gives a discarded value, which is no object, so
    // the next line reports the text instead of the test ending in a throw.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << c.what << ": " << json;
    EXPECT_EQ(parsed["verdict"], licence::VerdictName(c.report.verdict));
    // The member count is the same for each verdict: what is not known is null and not left out,
    // so readers can rely on the keys.
    EXPECT_EQ(parsed.size(), 8u) << c.what;
    // Only these two verdicts come from comparing identities, so "matched" is an array for them
    // and null for the rest.
    const bool decided_on_identity = c.report.verdict == Verdict::kValid ||
                                     c.report.verdict == Verdict::kOtherMachine;
    EXPECT_EQ(parsed["matched"].is_array(), decided_on_identity) << c.what;
  }
}

// Sends control sequences, quotes and broken UTF-8 through both forms and checks that none of it
// comes out raw.
TEST(FormatTest, BytesFromTheFileNeverReachTheTerminalRaw) {
  licence::Licence l = Sample();
  // The literal is split because a hex escape takes as many hex digits as follow: "\x9bcaf" would
  // be read as one number, "c", "a" and "f" being digits too.
  l.label = std::string("web\x1b[2J\xc2\x9b") + "caf\xc3\xa9\n";
  l.product = "Tarn \"Studio\"";
  l.features = {{"note", "\x1b]0;x\x07"}};
  // Replaces the whole sample. The identity digests are unchanged and Decided() copies the new
  // product name, so the verdict stays valid.
  Report valid = Decided([&](licence::Licence& x) { x = l; },
                         [](licence::DecisionInput&) {});
  // A refusal would print the reason instead of the label and product, and the checks below would
  // miss their point.
  ASSERT_EQ(valid.verdict, Verdict::kValid);
  const std::string text = FormatText(valid);
  EXPECT_EQ(text,
            "valid: licence 0123456789abcdef0123456789abcdef for \"Tarn "
            "\\\"Studio\\\"\" on \"web\\x1b[2J\\xc2\\x9bcaf\\xc3\\xa9\\n\" "
            "until 2026-03-01T00:00:00Z\n");
  // The line feed that ends the line is cut off first, as it is the one control character that
  // belongs there.
  EXPECT_TRUE(Printable(text.substr(0, text.size() - 1)));

  // JSON keeps the label UTF-8 but escapes every control, C1 ones too.
  const std::string json = FormatJson(valid);
  EXPECT_NE(json.find(R"("label":"web\u001b[2J\u009bcafé\n")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("features":{"note":"\u001b]0;x\u0007"})"),
            std::string::npos)
      << json;
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json;
  EXPECT_EQ(parsed["label"], l.label);
  EXPECT_EQ(parsed["product"], l.product);

  // A reason is shown escaped whatever it holds, and bytes that are no
  // UTF-8 come out as one escape each.
  Report hostile = RejectedReport({Verdict::kBadSignature, kHostile});
  const std::string refused = FormatText(hostile);
  EXPECT_TRUE(Printable(refused.substr(0, refused.size() - 1))) << refused;
  const std::string hostile_json = FormatJson(hostile);
  EXPECT_TRUE(Printable(hostile_json.substr(0, hostile_json.size() - 1)))
      << hostile_json;
  // A C1 control in UTF-8 and a bare byte of the same value give the same escape, so this output
  // does not tell them apart.
  EXPECT_NE(
      hostile_json.find(R"(\u001b[31m\u001b]0;owned\u0007\u009b\u009b\n)"),
      std::string::npos)
      << hostile_json;
}

TEST(StateTest, FormAndParse) {
  // The first form is also that of a state written before lists were kept.
  const std::vector<std::pair<State, std::string>> good = {
      {{kIssued, std::nullopt}, "2025-03-01T12:00:00Z\n"},
      {{kIssued, kEnd},
       "2025-03-01T12:00:00Z\nrevocations 2026-03-01T00:00:00Z\n"},
  };
  // Checks both directions, so the writer and the parser cannot drift apart unnoticed.
  for (const auto& [state, text] : good) {
    EXPECT_EQ(FormatState(state), text);
    EXPECT_EQ(ParseState(text), state) << text;
  }
  // The parser takes the written form and nothing near it: a missing or doubled line feed, a
  // leading space, 30 February, plain seconds and another keyword are each refused.
  for (std::string_view bad :
       {"", "\n", "2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z\n\n",
        " 2025-03-01T12:00:00Z\n", "2025-02-30T12:00:00Z\n", "1740830400\n",
        "2025-03-01T12:00:00Z\nrevocations 2026-03-01T00:00:00Z",
        "2025-03-01T12:00:00Z\nrevocations \n",
        "2025-03-01T12:00:00Z\nlist 2026-03-01T00:00:00Z\n",
        "2025-03-01T12:00:00Z\nrevocations 2026-03-01T00:00:00Z\n\n"}) {
    EXPECT_EQ(ParseState(bad), std::nullopt) << bad;
  }
}

// Follows a state file through its life: absent, created, replaced, and then the inputs that must
// fail.
TEST(StateTest, ReadsWritesAndRefuses) {
  ScratchDir dir;
  const std::string path = dir.path() + "/state";
  // A missing file is no error. The outer result holds a value, and that value is an empty
  // optional, which keeps a first run apart from a file that cannot be used.
  auto missing = ReadState(path);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(WriteState(path, {kIssued, std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadState(path).value(), (State{kIssued, std::nullopt}));
  // Replaced whole, not written over, and nothing left behind.
  ASSERT_TRUE(WriteState(path, {kEnd, std::nullopt}));
  // Had the second write been added to the first, both times would be in the file.
  EXPECT_EQ(tarn::testing::ReadFile(path), "2026-03-01T00:00:00Z\n");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // The state file must be the only entry; a leftover temporary file would make the count 2.
  EXPECT_EQ(entries, 1u);

  dir.Write("garbage", "yesterday\n");
  auto garbage = ReadState(dir.path() + "/garbage");
  // Content that does not parse is an error and is not treated like a missing file, so a damaged
  // state does not pass for a first run.
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message,
            "state file \"" + dir.path() +
                "/garbage\": not a time as this tool writes it "
                "(YYYY-MM-DDTHH:MM:SSZ and a line feed)");
  auto folder = ReadState(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("a folder, not a regular file"),
            std::string::npos);
  // The folders of the path are not created on the way; the write fails.
  EXPECT_FALSE(
      WriteState(dir.path() + "/no/such/state", {kIssued, std::nullopt}));
}

TEST(ReadBoundedTest, StopsPastTheLimitAndRefusesOtherFiles) {
  ScratchDir dir;
  const std::string big = dir.Write("big", std::string(100, 'x'));
  // At most one byte past the limit is returned: 11 for a limit of 10. A caller can so tell a file
  // that is too long from one that just fits, like the 100 bytes below.
  EXPECT_EQ(ReadBounded(big, "licence file", 10).value().size(), 11u);
  EXPECT_EQ(ReadBounded(big, "licence file", 100).value().size(), 100u);

  // A FIFO with no writer: refused at once, not waited on.
  const std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // guard against it would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = ReadBounded(fifo, "licence file", 10);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message,
            "licence file \"" + fifo + "\": a FIFO, not a regular file");
  // /dev/zero never ends, yet the refusal names its type: the limit is not what stops it.
  auto device = ReadBounded("/dev/zero", "licence file", 10);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message,
            "licence file \"/dev/zero\": a character device, not a regular "
            "file");
  auto missing = ReadBounded(dir.path() + "/none", "licence file", 10);
  ASSERT_FALSE(missing);
  // The kind is compared, as callers can act on it without reading the message.
  EXPECT_EQ(missing.error().kind, utils::ErrorKind::kNotFound);
}

// Breaks and spaces vanish from the inside too, so "4c4c 4544\r\n-0042" becomes "4c4c4544-0042".
// Only the lower-case "error" means a failed probe; "Error" is kept as an ordinary identifier.
TEST(HostTest, ProductIdElementAsTheMachineCodeCarriesIt) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {
          {kUuid, kUuid},     {"error", std::nullopt},
          {"", std::nullopt}, {"4c4c 4544\r\n-0042", "4c4c4544-0042"},
          {"Error", "Error"},
      };
  for (const auto& [probed, want] : cases) {
    EXPECT_EQ(ProductIdElement(probed), want) << probed;
  }
  // The identifier is good here, so the failure can only come from the listing, and its message
  // has to arrive unchanged.
  auto failed = IdentityFrom(
      kUuid,
      std::unexpected(utils::ErrorValue{"getifaddrs: Permission denied"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "getifaddrs: Permission denied");
}

}  // namespace
}  // namespace tarn::licence_tool
