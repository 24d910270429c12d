// tarn_machine_licence on hosts staged in namespaces: network cards with
// chosen addresses, up, down or listed first, a product UUID root alone may
// read, clocks that stand behind, and files that are no licence.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarn_licence/limits.h"
#include "tarn_licence/signing.h"
#include "tarn_licence/utc_time.h"
#include "tests/sandbox.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

using licence::Licence;
using licence::MatchPolicy;

constexpr char kMacA[] = "02:11:22:33:44:55";
constexpr char kMacB[] = "02:aa:bb:cc:dd:ee";
// The sandbox's default product UUID, as the machine code carries it.
constexpr char kUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kOtherUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e9999\n";
constexpr int64_t kDay = 86400;

std::string LicencePath() { return TARN_LICENCE_PATH; }

int Shell(const std::string& command) {
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A card named `name` (ending in a digit) with hardware address `mac`, up
// unless `down`: one end of a veth pair, whose other end, "<name>p", has an
// address no licence is bound to.
std::string Card(const std::string& name, const std::string& mac,
                 bool down = false) {
  std::string line = "ip link add " + name + " address " + mac +
                     " type veth peer name " + name + "p address " +
                     "02:00:00:00:ff:0" + name.back() + "\n";
  if (!down) line += "ip link set " + name + " up\n";
  return line;
}

// Two signing keys made by OpenSSL's tool, their public halves, and the
// licences of the cases, in a folder every user may read.
class LicenceProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    ::chmod(dir_->path().c_str(), 0755);
    for (const std::string name : {"vendor", "other"}) {
      const std::string base = Path(name);
      ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + base +
                      ".pem && chmod 600 " + base +
                      ".pem && openssl pkey -in " + base +
                      ".pem -pubout "
                      "-out " +
                      base + ".pub && chmod 644 " + base + ".pub"),
                0)
          << name;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) {
    return dir_->path() + "/" + name;
  }

  // A licence for "Tarn Studio" valid from an hour ago for a day, bound
  // to the sandbox's product UUID and kMacA.
  static Licence Bound(MatchPolicy match) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Licence l;
    l.licence_id = licence::NewLicenceId().value();
    l.product = "Tarn Studio";
    l.label = "web-01";
    l.issued_at = now - 3600;
    l.not_before = now - 3600;
    l.expires_at = now + kDay;
    l.match = match;
    l.identity.product_id = licence::IdentityDigest(l.licence_id, kUuid);
    l.identity.hardware_address = licence::IdentityDigest(l.licence_id, kMacA);
    l.features = {{"export", "yes"}};
    return l;
  }

  // `l` signed by the key `key`, in a file of its own; its path.
  static std::string Signed(const Licence& l,
                            const std::string& key = "vendor") {
    auto signing = licence::LoadPrivateKey(Path(key + ".pem"));
    EXPECT_TRUE(signing) << signing.error().message;
    auto file = licence::SignLicence(*signing, l);
    EXPECT_TRUE(file) << file.error().message;
    return dir_->Write(l.licence_id + ".licence", file.value_or(""), 0644);
  }

  // A list naming `revoked`, issued at `at` (default: a minute ago); its
  // path.
  static std::string SignedList(const std::vector<std::string>& revoked,
                                const std::string& key,
                                std::optional<int64_t> at = std::nullopt) {
    auto signing = licence::LoadPrivateKey(Path(key + ".pem"));
    EXPECT_TRUE(signing) << signing.error().message;
    licence::Revocations list;
    list.issued_at = at.value_or(static_cast<int64_t>(std::time(nullptr)) - 60);
    list.revoked = revoked;
    std::sort(list.revoked.begin(), list.revoked.end());
    auto file = licence::SignRevocations(*signing, list);
    EXPECT_TRUE(file) << file.error().message;
    return dir_->Write("revocations-" + key + "-" +
                           std::to_string(list.issued_at) + "-" +
                           std::to_string(revoked.size()),
                       file.value_or(""), 0644);
  }

  // The tool on `host`, the vendor's key as the ring unless `args` names
  // one; the setup works in the case's folder.
  static Outcome Check(Host host, const std::vector<std::string>& args,
                       bool vendor_key = true) {
    host.setup = "cd \"$T\"\n" + host.setup;
    if (vendor_key) host.args = {"--public-key", Path("vendor.pub")};
    host.args.insert(host.args.end(), args.begin(), args.end());
    return RunTool(host, LicencePath());
  }

  static ScratchDir* dir_;
};

ScratchDir* LicenceProcessTest::dir_ = nullptr;

std::string ValidLine(const Licence& l) {
  return "valid: licence " + l.licence_id + " for \"Tarn Studio\" on " +
         "\"web-01\" until " + licence::FormatTime(*l.expires_at).value() +
         "\n";
}

TEST_F(LicenceProcessTest, TheBoundMachineAcrossCardChanges) {
  const Licence any = Bound(MatchPolicy::kAny);
  const Licence all = Bound(MatchPolicy::kAll);
  const std::string any_file = Signed(any);
  const std::string all_file = Signed(all);
  const std::string other_machine =
      "refused: other-machine: bound to another machine: ";
  struct Case {
    const char* what;
    std::string setup;
    const Licence* licence;
    std::string file;
    int status;
    std::string out;  // whole, or the start of a refusal
    std::optional<std::string> uuid = kUuid;
  };
  const std::vector<Case> cases = {
      {"valid, any", Card("eth0", kMacA), &any, any_file, 0, ValidLine(any)},
      {"valid, all", Card("eth0", kMacA), &all, all_file, 0, ValidLine(all)},
      {"card swapped, all", Card("eth0", kMacB), &all, all_file, 1,
       other_machine + "hardware_address differs\n"},
      {"card swapped, any: the product identifier holds", Card("eth0", kMacB),
       &any, any_file, 0, ValidLine(any)},
      {"a second card listed first", Card("eth9", kMacB) + Card("eth0", kMacA),
       &all, all_file, 0, ValidLine(all)},
      {"the bound card down", Card("eth0", kMacA, /*down=*/true), &all,
       all_file, 0, ValidLine(all)},
      {"the same card, another product identifier, all", Card("eth0", kMacA),
       &all, all_file, 1, other_machine + "product_id differs\n", kOtherUuid},
      {"the same card, another product identifier, any", Card("eth0", kMacA),
       &any, any_file, 0, ValidLine(any), kOtherUuid},
      {"no DMI at all, bound card present, any", Card("eth0", kMacA), &any,
       any_file, 0, ValidLine(any), std::nullopt},
      {"both differ", Card("eth0", kMacB), &any, any_file, 1,
       other_machine + "product_id and hardware_address differ\n", kOtherUuid},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = c.setup;
    host.product_uuid = c.uuid;
    Outcome run = Check(host, {c.file});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

TEST_F(LicenceProcessTest, WithoutRootTheProductIdentifierIsUnreadable) {
  const std::string all_file = Signed(Bound(MatchPolicy::kAll));
  const Licence any = Bound(MatchPolicy::kAny);
  const std::string any_file = Signed(any);
  struct Case {
    const char* what;
    std::string setup;
    std::string file;
    int status;
    std::string out;
  };
  const std::string unreadable =
      "refused: identity-unreadable: the licence is bound to the product "
      "identifier, which cannot be read (/sys/class/dmi/id/product_uuid; it "
      "needs root on most systems)\n";
  const std::vector<Case> cases = {
      {"all needs it", Card("eth0", kMacA), all_file, 1, unreadable},
      {"any, card swapped, needs it", Card("eth0", kMacB), any_file, 1,
       unreadable},
      {"any, the bound card settles it", Card("eth0", kMacA), any_file, 0,
       ValidLine(any)},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = c.setup;
    host.unprivileged = true;
    host.product_uuid_mode = 0400;
    Outcome run = Check(host, {c.file});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.what;
  }
}

TEST_F(LicenceProcessTest, VerdictsBeforeTheMachine) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const Licence good = Bound(MatchPolicy::kAll);
  const std::string good_file = Signed(good);
  Licence expired = Bound(MatchPolicy::kAll);
  expired.issued_at = expired.not_before = now - 3 * kDay;
  expired.expires_at = now - kDay;
  Licence early = Bound(MatchPolicy::kAll);
  early.issued_at = now;
  early.not_before = now + kDay;
  early.expires_at = now + 2 * kDay;
  // Issued in the host's future: its clock was set back.
  Licence future = Bound(MatchPolicy::kAll);
  future.issued_at = now + kDay;
  const Licence stranger = Bound(MatchPolicy::kAll);
  const std::string stranger_file = Signed(stranger, "other");
  const std::string unlisted_file = Signed(Bound(MatchPolicy::kAll));
  const std::string revoking =
      SignedList({good.licence_id, std::string(32, '0')}, "vendor");
  const std::string foreign_list = SignedList({}, "other");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;       // the start of standard output
    std::string err = {};  // the start of standard error, past the name
    std::vector<std::string> env = {};
    bool vendor_key = true;
  };
  const std::vector<Case> cases = {
      {"for this product",
       {"--product", "Tarn Studio", good_file},
       0,
       "valid: "},
      {"for another product",
       {"--product", "Tarn Mixer", good_file},
       1,
       "refused: wrong-product: issued for \"Tarn Studio\", not for \"Tarn "
       "Mixer\"\n"},
      {"a granted feature", {"--feature", "export", good_file}, 0, "valid: "},
      {"a missing feature",
       {"--feature", "export", "--feature", "cloud", good_file},
       1,
       "refused: missing-feature: not granted: \"cloud\"\n"},
      {"expired", {Signed(expired)}, 1, "refused: expired: expired at "},
      {"not yet valid",
       {Signed(early)},
       1,
       "refused: not-yet-valid: valid from "},
      {"issued in the host's future",
       {Signed(future)},
       1,
       "refused: clock-behind: the host's clock ("},
      {"on the revocation list",
       {"--revocations", revoking, good_file},
       1,
       "refused: revoked: licence " + good.licence_id +
           " is on the revocation list\n"},
      {"a list naming others",
       {"--revocations", revoking, unlisted_file},
       0,
       "valid: "},
      {"a list signed by no key of the ring",
       {"--revocations", foreign_list, good_file},
       2,
       "",
       "revocation list \"" + foreign_list + "\": unknown-key: signed by key "},
      {"a key not in the ring",
       {stranger_file},
       1,
       "refused: unknown-key: signed by key "},
      {"a ring of both keys",
       {"--public-key", Path("other.pub"), stranger_file},
       0,
       "valid: licence " + stranger.licence_id},
      {"the ring from the environment",
       {good_file},
       0,
       "valid: ",
       "",
       {"TARN_LICENCE_PUBLIC_KEY=" + Path("vendor.pub")},
       false},
      {"the default ring is not there",
       {good_file},
       2,
       "",
       "public key file \"/etc/tarn/licence.pub\": ",
       {},
       false},
      {"a private key given as public",
       {"--public-key", Path("other.pem"), good_file},
       2,
       "",
       "public key file \"" + Path("other.pem") +
           "\": holds a private key, not a public key\n"},
      {"JSON",
       {"--json", "--product", "Tarn Mixer", good_file},
       1,
       "{\"verdict\":\"wrong-product\",\"licence_id\":\"" + good.licence_id +
           "\",\"product\":\"Tarn Studio\",\"label\":\"web-01\","},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = Card("eth0", kMacA);
    host.env = c.env;
    // Unless the case names another, the configured default is kept.
    if (c.vendor_key) {
      host.args = {"--public-key", Path("vendor.pub")};
    }
    host.setup = "cd \"$T\"\n" + host.setup;
    host.args.insert(host.args.end(), c.args.begin(), c.args.end());
    Outcome run = RunTool(host, LicencePath());
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.what << ": " << run.out;
    if (c.status == 2) {
      EXPECT_TRUE(run.err.starts_with("tarn_machine_licence: " + c.err))
          << c.what << ": " << run.err;
      EXPECT_EQ(run.out, "") << c.what;
    }
  }
}

TEST_F(LicenceProcessTest, StateKeepsTheLatestTimeSeen) {
  const std::string file = Signed(Bound(MatchPolicy::kAll));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string later = licence::FormatTime(now + kDay).value();
  const std::string earlier = licence::FormatTime(now - kDay).value();

  // First run: no state yet; it is made, mode 0600, holding now.
  Host fresh;
  fresh.setup = Card("eth0", kMacA);
  Outcome first = Check(fresh, {"--state", "state", file});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::optional<int64_t> seen =
      licence::ParseTime(ReadScratch(first, "state").substr(0, 20));
  ASSERT_TRUE(seen) << ReadScratch(first, "state");
  EXPECT_GE(*seen, now);
  EXPECT_LE(*seen, now + 60);
  struct stat st {};
  ASSERT_EQ(::stat((first.dir + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Licence future = Bound(MatchPolicy::kAll);
  future.issued_at = now + kDay;
  const std::string future_file = Signed(future);
  struct Case {
    const char* what;
    std::optional<std::string> state;  // before the run; nullopt: none
    std::string file;
    int status;
    std::string out;
    std::optional<std::string> state_after;  // "": about now
  };
  const std::vector<Case> cases = {
      {"the clock set back under the state", later + "\n", file, 1,
       "refused: clock-behind: the host's clock (", later + "\n"},
      {"a state in the past moves to now", earlier + "\n", file, 0,
       "valid: ", ""},
      {"a clock behind the licence writes no state", std::nullopt, future_file,
       1, "refused: clock-behind: ", std::nullopt},
      {"a state that is no time", "yesterday\n", file, 2, "", "yesterday\n"},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = Card("eth0", kMacA);
    if (c.state) {
      host.setup += "printf '%s' '" + *c.state + "' >state\nchmod 600 state\n";
    }
    Outcome run = Check(host, {"--state", "state", c.file});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.what << ": " << run.out;
    const std::string after = ReadScratch(run, "state");
    if (!c.state_after) {
      EXPECT_FALSE(std::filesystem::exists(run.dir + "/state")) << c.what;
    } else if (c.state_after->empty()) {
      const auto moved = licence::ParseTime(after.substr(0, 20));
      ASSERT_TRUE(moved) << c.what << ": " << after;
      EXPECT_GE(*moved, now) << c.what;
    } else {
      EXPECT_EQ(after, *c.state_after) << c.what;
    }
    if (c.status == 2) {
      EXPECT_EQ(run.err,
                "tarn_machine_licence: state file \"state\": not a time as "
                "this tool writes it (YYYY-MM-DDTHH:MM:SSZ and a line feed)\n");
    }
  }
}

// With --state, a list older than the newest one seen is refused: an old
// list, from before the licence was revoked, cannot be given again.
TEST_F(LicenceProcessTest, StateRefusesAnOlderRevocationList) {
  const Licence l = Bound(MatchPolicy::kAll);
  const std::string file = Signed(l);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string earlier = licence::FormatTime(now - kDay).value();
  const std::string before_revoked = SignedList({}, "vendor", now - 7200);
  const std::string revoking = SignedList({l.licence_id}, "vendor", now - 60);
  const std::string old_time = licence::FormatTime(now - 7200).value();
  const std::string new_time = licence::FormatTime(now - 60).value();
  const std::string old_state = earlier + "\nrevocations " + old_time + "\n";
  const std::string new_state = earlier + "\nrevocations " + new_time + "\n";
  struct Case {
    const char* what;
    std::string state;  // before the run
    std::optional<std::string> list;
    int status;
    std::string out;  // the start of standard output
    std::string err;
    std::optional<std::string> kept;  // the list time after; nullopt: none
  };
  const std::vector<Case> cases = {
      {"a state of the time alone reads, and keeps the list", earlier + "\n",
       before_revoked, 0, "valid: ", "", old_time},
      {"a newer list than the one kept", old_state, revoking, 1,
       "refused: revoked: ", "", new_time},
      {"the same list again", new_state, revoking, 1, "refused: revoked: ", "",
       new_time},
      {"the old list given again", new_state, before_revoked, 2, "",
       "tarn_machine_licence: revocation list issued at " + old_time +
           ": older than the list seen on " + new_time +
           " (state file \"state\")\n",
       new_time},
      {"no list: the one kept stays", new_state, std::nullopt, 0, "valid: ", "",
       new_time},
      {"no list ever", earlier + "\n", std::nullopt, 0, "valid: ", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = Card("eth0", kMacA) + "printf '%s' '" + c.state +
                 "' >state\nchmod 600 state\n";
    std::vector<std::string> args = {"--state", "state"};
    if (c.list) args.insert(args.end(), {"--revocations", *c.list});
    args.push_back(file);
    Outcome run = Check(host, args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.what << ": " << run.out;
    EXPECT_EQ(run.err, c.err) << c.what;
    const std::string after = ReadScratch(run, "state");
    if (c.status == 2) {
      EXPECT_EQ(after, c.state) << c.what;
      continue;
    }
    // The time seen moves to now; the list's time follows it.
    ASSERT_GE(after.size(), 21u) << c.what << ": " << after;
    EXPECT_GE(licence::ParseTime(after.substr(0, 20)).value_or(0), now)
        << c.what;
    EXPECT_EQ(after.substr(21),
              c.kept ? "revocations " + *c.kept + "\n" : std::string())
        << c.what;
  }
}

// The longest list a desk signs is read whole: a licence named on it is
// found revoked, one not named is valid.
TEST_F(LicenceProcessTest, TheLongestRevocationListIsRead) {
  const Licence named = Bound(MatchPolicy::kAll);
  const Licence other = Bound(MatchPolicy::kAll);
  std::vector<std::string> ids = {named.licence_id};
  for (size_t i = 1; i < licence::kMaxRevoked; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    ids.push_back(id);
  }
  const std::string list = SignedList(ids, "vendor");
  struct Case {
    const Licence* licence;
    int status;
    std::string out;
  };
  for (const Case& c :
       {Case{&named, 1, "refused: revoked: "}, Case{&other, 0, "valid: "}}) {
    Host host;
    host.setup = Card("eth0", kMacA);
    Outcome run = Check(host, {"--revocations", list, Signed(*c.licence)});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(LicenceProcessTest, FilesThatAreNoLicence) {
  const Licence good = Bound(MatchPolicy::kAll);
  const std::string good_file = Signed(good);
  struct Case {
    const char* what;
    std::string setup;
    std::string arg;
    std::vector<std::string> wrapper;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  const std::string cat_good = "cat '" + good_file + "' | \"$@\"";
  const std::vector<Case> cases = {
      {"over 64 KiB",
       "head -c 70000 /dev/zero | tr '\\0' A >big",
       "big",
       {},
       1,
       "refused: malformed: ",
       ""},
      {"over 64 KiB on a pipe",
       "",
       "-",
       {"sh", "-c", "head -c 200000 /dev/zero | \"$@\"", "sh"},
       1,
       "refused: malformed: ",
       ""},
      {"a licence on a pipe",
       "",
       "-",
       {"sh", "-c", cat_good, "sh"},
       0,
       ValidLine(good),
       ""},
      {"a FIFO nobody writes",
       "mkfifo fifo",
       "fifo",
       {},
       2,
       "",
       "tarn_machine_licence: licence file \"fifo\": a FIFO, not a regular "
       "file\n"},
      {"a device",
       "",
       "/dev/zero",
       {},
       2,
       "",
       "tarn_machine_licence: licence file \"/dev/zero\": a character "
       "device, not a regular file\n"},
      {"a folder",
       "mkdir folder",
       "folder",
       {},
       2,
       "",
       "tarn_machine_licence: licence file \"folder\": a folder, not a "
       "regular file\n"},
      {"missing",
       "",
       "none",
       {},
       2,
       "",
       "tarn_machine_licence: licence file \"none\": "},
      {"binary bytes",
       "printf '\\0\\377\\033[2J\\n' >binary; head -c 3000 /dev/urandom "
       ">>binary",
       "binary",
       {},
       1,
       "refused: malformed: line ",
       ""},
      {"binary bytes inside the block",
       "printf -- '-----BEGIN TARN LICENCE-----\\n\\033]0;x\\007\\377A\\n"
       "-----END TARN LICENCE-----\\n' >inside",
       "inside",
       {},
       1,
       "refused: malformed: line 2: character 1: ",
       ""},
      {"truncated",
       "head -c 300 '" + good_file + "' >cut",
       "cut",
       {},
       1,
       "refused: malformed: ",
       ""},
      {"empty", ": >empty", "empty", {}, 1, "refused: malformed: ", ""},
  };
  for (const Case& c : cases) {
    Host host;
    host.setup = Card("eth0", kMacA) + c.setup;
    host.wrapper = c.wrapper;
    host.timeout_seconds = 30;
    Outcome run = Check(host, {c.arg});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.what << ": " << run.out;
    EXPECT_TRUE(Printable(run.out.substr(0, run.out.find('\n'))))
        << c.what << ": " << run.out;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << c.what;
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err)) << c.what << ": " << run.err;
    }
  }
}

TEST_F(LicenceProcessTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{},
       "tarn_machine_licence: no licence file given\n"
       "tarn_machine_licence: try \"tarn_machine_licence --help\"\n"},
      {{"--colour", "x"},
       "tarn_machine_licence: unknown option \"--colour\"\n"
       "tarn_machine_licence: try \"tarn_machine_licence --help\"\n"},
  };
  for (const Case& c : cases) {
    Host host;
    host.args = c.args;
    Outcome run = RunTool(host, LicencePath());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
  }
  Host help;
  help.args = {"--help"};
  Outcome run = RunTool(help, LicencePath());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: tarn_machine_licence ")) << run.out;
}

}  // namespace
}  // namespace tarn::testing
