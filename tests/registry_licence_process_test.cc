// The desk's licence commands of tarn_machine_registry, run as built: what
// is issued, listed, shown, revoked and signed; every refusal, with nothing
// recorded; signing keys that must not be used, whose bytes never show;
// signatures checked by OpenSSL's own tool; and a licence issued here
// accepted by tarn_machine_licence on a host staged as the machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tarn_licence/armour.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/utc_time.h"
#include "tests/registry_process.h"
#include "tests/sandbox.h"

namespace tarn::testing {
namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";

class RegistryLicenceTest : public RegistryProcessTest {
 protected:
  RegistryLicenceTest() {
    // Readable by the sandbox's root, which is not this user.
    ::chmod(scratch_.path().c_str(), 0755);
    desk_ = NewKey("desk.pem", {"-algorithm", "ed25519"});
    Ran pub = RunProgram(
        {kOpenssl, "pkey", "-in", desk_, "-pubout", "-out", Path("desk.pub")},
        "", Environment({}, key_));
    EXPECT_EQ(pub.status, 0) << pub.err;
    ::chmod(Path("desk.pub").c_str(), 0644);
  }

  std::string Path(const std::string& name) const {
    return scratch_.path() + "/" + name;
  }

  // A key made by `openssl genpkey` with `args`, mode 0600; its path.
  std::string NewKey(const std::string& name, std::vector<std::string> args) {
    const std::string path = Path(name);
    args.insert(args.begin(), {kOpenssl, "genpkey"});
    args.insert(args.end(), {"-out", path});
    Ran made = RunProgram(args, "", Environment({}, key_));
    EXPECT_EQ(made.status, 0) << name << ": " << made.err;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  Ran Enroll(const std::string& label, const std::string& plain, uint32_t seed,
             std::vector<std::string> options = {}) {
    options.insert(options.end(), {"enroll", label, Seal(plain, seed)});
    Ran ran = Registry(options);
    EXPECT_EQ(ran.status, 0) << label << ": " << ran.out << ran.err;
    return ran;
  }

  Ran Issue(const std::string& label, std::vector<std::string> options = {},
            const std::string& key = "") {
    std::vector<std::string> args = {
        "licence",   "issue", label, "--signing-key", key.empty() ? desk_ : key,
        "--product", "Atlas"};
    args.insert(args.end(), options.begin(), options.end());
    return Registry(args);
  }

  // Verifies `file` (of `kind`) with `openssl pkeyutl -verify -rawin` over
  // the bytes it says are signed; the payload.
  std::string VerifiedPayload(const std::string& file, licence::ArmourKind kind,
                              const std::string& context) {
    auto blocks = licence::ParseArmour(kind, file);
    EXPECT_TRUE(blocks.has_value()) << context << ": " << file;
    if (!blocks) return "";
    const std::string prefix = kind == licence::ArmourKind::kLicence
                                   ? "tarn licence v1\n"
                                   : "tarn revocations v1\n";
    const std::string msg = scratch_.Write("signed", prefix + blocks->payload);
    const std::string sig = scratch_.Write("signature", blocks->signature);
    Ran verify =
        RunProgram({kOpenssl, "pkeyutl", "-verify", "-pubin", "-inkey",
                    Path("desk.pub"), "-rawin", "-in", msg, "-sigfile", sig},
                   "", Environment({}, key_));
    EXPECT_EQ(verify.status, 0) << context << ": " << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Signature Verified Successfully"),
              std::string::npos)
        << context;
    return blocks->payload;
  }

  // --expires: through the day named; --perpetual: no end. Both for
  // web-02.
  void IssuesDatedAndPerpetual() {
    Ran dated = Issue("web-02", {"--expires", "2099-12-31", "--not-before",
                                 "2098-01-01", "--allow-duplicate"});
    ASSERT_EQ(dated.status, 0) << dated.err;
    Ran perpetual = Issue("web-02", {"--perpetual"});
    ASSERT_EQ(perpetual.status, 0) << perpetual.err;
    for (const auto& [ran, not_before, expires] :
         {std::tuple{&dated, std::string("2098-01-01T00:00:00Z"),
                     std::optional<std::string>("2099-12-31T23:59:59Z")},
          std::tuple{&perpetual, std::string(),
                     std::optional<std::string>()}}) {
      auto p = licence::ParseLicencePayload(VerifiedPayload(
          ran->out, licence::ArmourKind::kLicence, "dated or perpetual"));
      ASSERT_TRUE(p.has_value());
      if (!not_before.empty()) {
        EXPECT_EQ(licence::FormatTime(p->not_before), not_before);
      }
      EXPECT_EQ(
          p->expires_at ? licence::FormatTime(*p->expires_at) : std::nullopt,
          expires);
    }
  }

  // show and revoke of ids never issued, and of ids that are no id.
  void UnknownAndMalformedIdsAreRefused() {
    const std::string unknown(32, 'a');
    for (const char* sub : {"show", "revoke"}) {
      Ran none = Registry({"licence", sub, unknown});
      EXPECT_EQ(none.status, 1) << sub;
      EXPECT_EQ(none.err, "tarn_machine_registry: no licence " + unknown +
                              " was issued\n");
      EXPECT_EQ(Registry({"licence", sub, "ABC"}).status, 2) << sub;
    }
  }

  std::string desk_;
};

std::string IdOf(const Ran& issued) {
  auto blocks = licence::ParseArmour(licence::ArmourKind::kLicence, issued.out);
  if (!blocks) return "";
  auto payload = licence::ParseLicencePayload(blocks->payload);
  return payload ? payload->licence_id : "";
}

TEST_F(RegistryLicenceTest, IssueListShowRevokeAndSignTheRevocations) {
  Enroll("web-01", Plain(kUuid1, kMac1), 1);
  Enroll("web-02", Plain(kUuid2, kMac2), 2);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  Ran issued = Issue("web-01", {"--days", "30", "--feature", "seats=5",
                                "--feature", "export", "--match", "all"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string payload_text = VerifiedPayload(
      issued.out, licence::ArmourKind::kLicence, "issued licence");
  auto payload = licence::ParseLicencePayload(payload_text);
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  const licence::Licence& l = *payload;
  const std::string& id = l.licence_id;
  EXPECT_EQ(l.product, "Atlas");
  EXPECT_EQ(l.label, "web-01");
  EXPECT_EQ(l.match, licence::MatchPolicy::kAll);
  EXPECT_EQ(l.identity.product_id, licence::IdentityDigest(id, kUuid1));
  EXPECT_EQ(l.identity.hardware_address, licence::IdentityDigest(id, kMac1));
  EXPECT_EQ(l.features, (std::map<std::string, std::string>{{"export", ""},
                                                            {"seats", "5"}}));
  EXPECT_GE(l.issued_at, before);
  EXPECT_EQ(l.not_before, l.issued_at);
  EXPECT_EQ(l.expires_at, l.not_before + 30 * 86400);
  const std::string issued_at = *licence::FormatTime(l.issued_at);
  const std::string expires_at = *licence::FormatTime(*l.expires_at);
  EXPECT_EQ(issued.err, "issued licence " + id +
                            " for \"Atlas\" to \"web-01\", valid from " +
                            issued_at + " until " + expires_at + "\n");

  ASSERT_NO_FATAL_FAILURE(IssuesDatedAndPerpetual());

  // show gives the same bytes again; list gives the three.
  Ran shown = Registry({"licence", "show", id});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, issued.out);
  Ran listed = Registry({"licence", "list", "web-01"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, id + " \"web-01\" \"Atlas\": valid, issued " +
                            issued_at + ", expires " + expires_at + "\n");
  Ran json = Registry({"licence", "list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::string first_json =
      "{\"id\":\"" + id +
      "\",\"label\":\"web-01\",\"product\":\"Atlas\","
      "\"issued\":\"" +
      issued_at + "\",\"expires\":\"" + expires_at +
      "\",\"state\":\"valid\"}\n";
  // By time of issue, then by id: the three came in one second or two.
  EXPECT_NE(json.out.find(first_json), std::string::npos) << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 3);
  EXPECT_NE(json.out.find("\"expires\":null,\"state\":\"valid\"}\n"),
            std::string::npos)
      << json.out;

  // Revoked once; asked again, done all the same, the first time kept.
  EXPECT_EQ(Registry({"licence", "revoke", id}).status, 0);
  Ran again = Registry({"licence", "revoke", id});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("revoked already"), std::string::npos) << again.err;
  EXPECT_NE(Registry({"licence", "list", "web-01"}).out.find(": revoked,"),
            std::string::npos);

  Ran list = Registry({"licence", "revocations", "--signing-key", desk_});
  ASSERT_EQ(list.status, 0) << list.err;
  auto revocations = licence::ParseRevocationsPayload(VerifiedPayload(
      list.out, licence::ArmourKind::kRevocations, "revocation list"));
  ASSERT_TRUE(revocations.has_value()) << revocations.error().message;
  EXPECT_EQ(revocations->revoked, std::vector<std::string>{id});
  EXPECT_EQ(revocations->key_id, l.key_id);

  UnknownAndMalformedIdsAreRefused();
}

// Each refusal records nothing: the licence list stays empty.
TEST_F(RegistryLicenceTest, RefusalsRecordNothing) {
  Enroll("web-01", Plain(kUuid1, kMac1), 1);
  // A clone: web-01's product identifier with another card, let in.
  Enroll("web-02", Plain(kUuid1, kMac2), 2, {"--allow-duplicate"});
  Enroll("web-03", Plain(kUuid3, kMac3), 3);
  // A machine with nothing to bind, as only an import brings one.
  ASSERT_EQ(Sql("INSERT INTO machines (machine_id, label, product_id,"
                " enrolled_at) VALUES (9, 'blank',"
                " CAST('03000200-0400-0500-0006-000700080009' AS BLOB),"
                " '2026-01-01T00:00:00Z')"),
            "");
  struct Case {
    const char* what;
    std::string label;
    std::vector<std::string> options;
    int status;
    std::string err;  // its start
  };
  const std::vector<Case> cases = {
      {"not enrolled",
       "web-09",
       {"--days", "1"},
       1,
       "tarn_machine_registry: no machine is enrolled as \"web-09\"; nothing "
       "issued\n"},
      {"no identifying element",
       "blank",
       {"--days", "1"},
       1,
       "tarn_machine_registry: the machine enrolled as \"blank\" has no "
       "identifying element to bind a licence to; nothing issued\n"},
      {"a clone",
       "web-01",
       {"--days", "1"},
       1,
       "tarn_machine_registry: the machine enrolled as \"web-01\" shares an "
       "identifying element with \"web-02\" (a clone?); nothing issued "
       "(--allow-duplicate issues it all the same)\n"},
      {"already expired",
       "web-03",
       {"--expires", "2020-01-01"},
       2,
       "tarn_machine_registry: the licence would already be expired (at "
       "2020-01-01T23:59:59Z); nothing issued\n"},
      {"ends before it begins",
       "web-03",
       {"--expires", "2098-01-01", "--not-before", "2099-01-01"},
       2,
       "tarn_machine_registry: the licence would end before it begins"},
      {"no term",
       "web-03",
       {},
       2,
       "tarn_machine_registry: licence issue needs its term"},
      {"two terms",
       "web-03",
       {"--days", "3", "--perpetual"},
       2,
       "tarn_machine_registry: --days, --expires and --perpetual exclude"},
      {"no date",
       "web-03",
       {"--expires", "2099-02-30"},
       2,
       "tarn_machine_registry: --expires takes a date, YYYY-MM-DD, not "
       "\"2099-02-30\""},
      {"no days",
       "web-03",
       {"--days", "0"},
       2,
       "tarn_machine_registry: --days takes a whole number"},
      {"a feature twice",
       "web-03",
       {"--days", "1", "--feature", "a=1", "--feature", "a=2"},
       2,
       "tarn_machine_registry: --feature \"a\" is given twice"},
      {"a feature with no name",
       "web-03",
       {"--days", "1", "--feature", "=1"},
       2,
       "tarn_machine_registry: --feature: empty"},
      {"an option of another command",
       "web-03",
       {"--days", "1", "--replace"},
       2,
       "tarn_machine_registry: --replace is an option of enroll only"},
  };
  for (const Case& c : cases) {
    Ran ran = Issue(c.label, c.options);
    EXPECT_EQ(ran.status, c.status) << c.what << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << c.what;
    EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.what;
  }
  Ran product = Registry({"licence", "issue", "web-03", "--signing-key", desk_,
                          "--product", std::string(101, 'p'), "--days", "1"});
  EXPECT_EQ(product.status, 2);
  EXPECT_EQ(product.err.substr(0, 53),
            "tarn_machine_registry: --product: longer than 100 byt");
  EXPECT_EQ(Registry({"licence", "list"}).out, "");

  // The clone let through: both halves named on the line, issued.
  Ran let = Issue("web-01", {"--days", "1", "--allow-duplicate"});
  EXPECT_EQ(let.status, 0) << let.err;
  EXPECT_NE(IdOf(let), "");
}

// The passphrases of the test, and every line of each key's base64: none
// may show.
std::vector<std::string> SecretsOf(const std::vector<std::string>& keys) {
  std::vector<std::string> secrets = {"correct horse", "battery staple"};
  for (const std::string& key : keys) {
    const std::string pem = ReadFile(key);
    for (size_t at = 0; at < pem.size();) {
      size_t end = pem.find('\n', at);
      std::string line = pem.substr(at, end - at);
      if (!line.starts_with("-----")) secrets.push_back(line);
      at = end == std::string::npos ? pem.size() : end + 1;
    }
  }
  return secrets;
}

TEST_F(RegistryLicenceTest, SigningKeysThatMustNotBeUsed) {
  Enroll("web-01", Plain(kUuid1, kMac1), 1);
  const std::string open_key = Path("open.pem");
  tarn::testing::WriteFile(open_key, ReadFile(desk_), 0644);
  const std::string rsa = NewKey(
      "rsa.pem", {"-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024"});
  const std::string x25519 = NewKey("x25519.pem", {"-algorithm", "x25519"});
  const std::string encrypted = NewKey(
      "locked.pem",
      {"-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:correct horse"});
  const std::string right = scratch_.Write("right", "correct horse\n");
  const std::string wrong = scratch_.Write("wrong", "battery staple\n");
  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> options;
    int status;
    std::string problem;  // after "private key file "PATH": "
  };
  const std::vector<Case> cases = {
      {"missing", Path("none.pem"), {}, 2, "No such file"},
      {"readable by others", open_key, {}, 2, "open to group or others"},
      {"a public key",
       Path("desk.pub"),
       {},
       2,
       "holds a public key, not a private key"},
      {"an RSA key", rsa, {}, 2, "not an Ed25519 key"},
      {"an X25519 key", x25519, {}, 2, "not an Ed25519 key"},
      {"encrypted, wrong passphrase",
       encrypted,
       {"--passphrase-file", wrong},
       2,
       "wrong passphrase"},
      {"encrypted, right passphrase",
       encrypted,
       {"--passphrase-file", right},
       0,
       ""},
  };
  ::chmod(Path("desk.pub").c_str(), 0600);
  const std::vector<std::string> secrets =
      SecretsOf({desk_, rsa, x25519, encrypted});
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--days", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Ran ran = Issue("web-01", options, c.key);
    EXPECT_EQ(ran.status, c.status) << c.what << ": " << ran.err;
    if (c.status != 0) {
      EXPECT_EQ(ran.out, "") << c.what;
      const std::string start =
          "tarn_machine_registry: private key file \"" + c.key + "\": ";
      EXPECT_EQ(ran.err.substr(0, start.size()), start) << c.what;
      EXPECT_NE(ran.err.find(c.problem), std::string::npos)
          << c.what << ": " << ran.err;
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(ran.out.find(secret), std::string::npos) << c.what;
      EXPECT_EQ(ran.err.find(secret), std::string::npos) << c.what;
    }
  }
  // Only the encrypted key's licence was recorded, under its key id.
  Ran listed = Registry({"licence", "list", "--json"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1)
      << listed.out;
  const std::string dump = Sql(".dump");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(dump.find(secret), std::string::npos);
  }
  Ran bad_list = Registry({"licence", "revocations", "--signing-key", rsa});
  EXPECT_EQ(bad_list.status, 2);
  EXPECT_EQ(bad_list.out, "");
}

// forget keeps a machine with live licences unless told to revoke them;
// its licences stay, revoked, on the revocation list.
TEST_F(RegistryLicenceTest, ForgetRevokesOnlyWhenTold) {
  Enroll("web-01", Plain(kUuid1, kMac1), 1);
  const std::string first = IdOf(Issue("web-01", {"--days", "10"}));
  const std::string second = IdOf(Issue("web-01", {"--perpetual"}));
  const std::string ended = IdOf(Issue("web-01", {"--days", "10"}));
  ASSERT_FALSE(first.empty() || second.empty() || ended.empty());
  // One ended already: not live, and not revoked by the forget.
  Sql("UPDATE licences SET expires_at = '2021-01-01T00:00:00Z'"
      " WHERE licence_id = '" +
      ended + "'");

  Ran refused = Registry({"forget", "web-01"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tarn_machine_registry: \"web-01\" holds 2 licences neither "
            "expired nor revoked; nothing forgotten (--revoke-licences "
            "revokes them and forgets it)\n");
  EXPECT_NE(Registry({"show", "web-01"}).status, 1);
  EXPECT_EQ(Registry({"enroll", "--revoke-licences", "x", "y"}).status, 2);

  Ran forgotten = Registry({"forget", "--revoke-licences", "web-01"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(Registry({"show", "web-01"}).status, 1);
  Ran listed = Registry({"licence", "list"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3);
  EXPECT_NE(listed.out.find(first + " \"web-01\" \"Atlas\": revoked"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(ended + " \"web-01\" \"Atlas\": expired"),
            std::string::npos)
      << listed.out;
  Ran list = Registry({"licence", "revocations", "--signing-key", desk_});
  auto revocations = licence::ParseRevocationsPayload(VerifiedPayload(
      list.out, licence::ArmourKind::kRevocations, "after forget"));
  ASSERT_TRUE(revocations.has_value());
  std::vector<std::string> want = {first, second};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(revocations->revoked, want);
}

// A label from a store edited by hand may hold ESC: every line that shows
// it escapes it, and the licence still binds it as it is.
TEST_F(RegistryLicenceTest, ALabelHoldingEscIsPrintedEscaped) {
  Enroll("web-01", Plain(kUuid1, kMac1), 1);
  Sql("UPDATE machines SET label = 'web' || char(27) || '[2J'");
  const std::string label = "web\x1b[2J";
  Ran issued = Issue(label, {"--days", "1"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  auto blocks = licence::ParseArmour(licence::ArmourKind::kLicence, issued.out);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(licence::ParseLicencePayload(blocks->payload)->label, label);
  Ran listed = Registry({"licence", "list"});
  for (const Ran* ran : {&issued, &listed}) {
    const std::string shown = ran == &issued ? ran->err : ran->out;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"web\\x1b[2J\""), std::string::npos) << shown;
  }
  EXPECT_EQ(Registry({"licence", "list", "--json"}).out.find('\x1b'),
            std::string::npos);
}

// A licence issued here is taken by the host's check where the host is
// the machine: its product identifier and its card.
TEST_F(RegistryLicenceTest, AcceptedByTheHostsCheck) {
  constexpr char kCard[] = "00:1a:2b:3c:4d:05";
  // The sandbox's product UUID.
  Enroll("web-01", Plain(kUuid2, kCard), 1);
  Ran issued = Issue("web-01", {"--days", "2", "--match", "all"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string file = scratch_.Write("web-01.licence", issued.out, 0644);
  ::chmod(Path("desk.pub").c_str(), 0644);
  auto payload = licence::ParseLicencePayload(
      licence::ParseArmour(licence::ArmourKind::kLicence, issued.out)->payload);
  ASSERT_TRUE(payload.has_value());
  struct Case {
    const char* what;
    std::string mac;
    int status;
    std::string out;  // its start
  };
  const std::vector<Case> cases = {
      {"the machine", kCard, 0,
       "valid: licence " + payload->licence_id +
           " for \"Atlas\" on \"web-01\" until " +
           *licence::FormatTime(*payload->expires_at) + "\n"},
      {"another card", "00:1a:2b:3c:4d:06", 1,
       "refused: other-machine: bound to another machine: hardware_address "
       "differs\n"},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = "ip link add eth0 address " + c.mac +
                 " type veth peer name eth0p address 02:00:00:00:ff:01\n";
    host.args = {"--public-key", Path("desk.pub"), file};
    Outcome run = RunTool(host, TARN_LICENCE_PATH);
    EXPECT_EQ(run.status, c.status)
        << c.what << ": " << run.err << run.setup_log;
    EXPECT_EQ(run.out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace tarn::testing
