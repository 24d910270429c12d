/*
 * Checks key loading, signing and verifying against the openssl command-line tool, so the library
 * is held to an independent implementation and not just to itself. The fixture makes the key files
 * once in a scratch folder that the tests share, so a test that changes a key file's mode must
 * leave it loadable for the next. Signatures are tested in both directions: the tool verifies what
 * SignLicence made, and VerifyLicence judges files the tool signed. Refusals are compared by
 * verdict or by a fragment of the message. The shell must find openssl, chmod and sha256sum.
 */
#include "tarn_licence/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/util/test_util.h"
#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

using tarn::testing::Printable;
using tarn::testing::ReadFile;
using tarn::testing::ScratchDir;

// The exit status of a shell command; its output is dropped.
int Shell(const std::string& command) {
  // The parentheses make a subshell, so the redirection covers a whole chain such as a && b and
  // not just its last command.
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  // -1 stands for a shell killed by a signal or a failed system() call. No exit status is
  // negative, so a check for 0 fails on it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The space makes quoting necessary: the shell commands below put the passphrase in single quotes,
// so one that held a single quote itself would break them.
constexpr char kPassphrase[] = "correct horse";

// Keys made once by OpenSSL's own tool: two Ed25519 keys ("desk", "other"),
// an encrypted one, and keys of other types.
class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const std::string d = dir_->path() + "/";
    // Makes name.pem and its public half, name.pub. The chmod is needed because LoadPrivateKey
    // refuses a file that group or others may reach. -passin is given for each key, though openssl
    // needs it just for the encrypted one. A failed ASSERT_EQ returns from this lambda alone, so
    // the later keys are still tried.
    auto gen = [&](const std::string& name, const std::string& options) {
      ASSERT_EQ(
          Shell("openssl genpkey " + options + " -out " + d + name +
                ".pem && chmod 600 " + d + name + ".pem && openssl pkey -in " +
                d + name + ".pem -passin pass:" + "'" + kPassphrase +
                "' -pubout -out " + d + name + ".pub"),
          0)
          << name;
    };
    gen("desk", "-algorithm ed25519");
    gen("other", "-algorithm ed25519");
    gen("locked", std::string("-algorithm ed25519 -aes-256-cbc -pass pass:'") +
                      kPassphrase + "'");
    // These two are well-formed PEM keys of the wrong type, so they get past the PEM reader and
    // reach the check of the key type.
    gen("x25519", "-algorithm X25519");
    gen("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) {
    return dir_->path() + "/" + name;
  }
  // Gives no passphrase source, so it serves the unencrypted keys; "locked" would be refused. It
  // uses EXPECT because gtest's ASSERT macros return without a value, which a function with a
  // result cannot do.
  static PrivateKey Private(const std::string& name) {
    auto key = LoadPrivateKey(Path(name + ".pem"));
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return std::move(*key);
  }
  static PublicKey Public(const std::string& name) {
    auto key = LoadPublicKey(Path(name + ".pub"));
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return std::move(*key);
  }
  // A file OpenSSL's tool signed: `signed_bytes` under `key`, armoured
  // around `payload`.
  static std::string SignedByOpenssl(ArmourKind kind,
                                     const std::string& signed_bytes,
                                     const std::string& payload,
                                     const std::string& key = "desk") {
    // The same two files, msg and sig, serve each call. That works because the signature is read
    // back into the result before the next call can overwrite it.
    tarn::testing::WriteFile(Path("msg"), signed_bytes);
    // -rawin hands the tool the message itself: Ed25519 signs a whole message, not a digest made
    // beforehand.
    EXPECT_EQ(Shell("openssl pkeyutl -sign -inkey " + Path(key + ".pem") +
                    " -rawin -in " + Path("msg") + " -out " + Path("sig")),
              0);
    return WriteArmour(kind, {payload, ReadFile(Path("sig"))});
  }

  // Static because gtest builds a new fixture object for each test, while the folder has to last
  // for the whole suite.
  static ScratchDir* dir_;
};
ScratchDir* KeysTest::dir_ = nullptr;

// key_id is left unset: SignLicence takes it from the key, and a test that writes the payload
// itself must fill it in. not_before is 43200 seconds, twelve hours, before issued_at, and
// expires_at is 365 days after not_before.
Licence Sample() {
  Licence l;
  l.licence_id = "0123456789abcdef0123456789abcdef";
  l.product = "Tarn Studio";
  l.label = "web-01";
  l.issued_at = 1740830400;
  l.not_before = 1740787200;
  l.expires_at = 1772323200;
  // The digest is made from the licence's id as well as the value, so licence_id must be set
  // before these lines.
  l.identity.product_id =
      IdentityDigest(l.licence_id, tarn::testing::kTestUuid);
  l.identity.hardware_address =
      IdentityDigest(l.licence_id, "52:54:00:12:34:56");
  l.features = {{"seats", "5"}};
  return l;
}

TEST_F(KeysTest, KeyIdIsTheDigestOfTheSubjectPublicKeyInfo) {
  const std::string digest = Path("digest");
  ASSERT_EQ(Shell("openssl pkey -pubin -in " + Path("desk.pub") +
                  " -outform DER | sha256sum > " + digest),
            0);
  // sha256sum prints 64 hex digits and then a name; the first 16 digits are the first 8 bytes of
  // the digest.
  const std::string expected = ReadFile(digest).substr(0, 16);
  EXPECT_EQ(Private("desk").key_id(), expected);
  EXPECT_EQ(Public("desk").key_id(), expected);
  // The third way to the same id: the private file, the public file and the half derived in memory
  // must agree, or a licence signed with one could not be matched to the other.
  auto derived = PublicKeyOf(Private("desk"));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->key_id(), expected);
  EXPECT_NE(Public("other").key_id(), expected);
}

TEST_F(KeysTest, RefusesAPrivateKeyOthersMayReach) {
  const std::string path = Path("desk.pem");
  struct Case {
    unsigned mode;
    bool taken;
  };
  // After 0644, the next four modes each add a single bit to 0600, so a mask that lost one of
  // those bits would show here. 0400 shows that the owner need not have write access.
  for (Case c : std::vector<Case>{{0644, false},
                                  {0640, false},
                                  {0604, false},
                                  {0620, false},
                                  {0601, false},
                                  {0600, true},
                                  {0400, true}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto key = LoadPrivateKey(path);
    EXPECT_EQ(key.has_value(), c.taken) << std::oct << c.mode;
    if (!key) {
      EXPECT_NE(key.error().message.find(utils::QuoteForMessage(path) +
                                         ": open to group or others"),
                std::string::npos)
          << key.error().message;
    }
  }
  // The loop ends with the file at 0400; this puts back the mode the fixture gave it, as other
  // tests load the same file.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ::chmod(Path("desk.pub").c_str(), 0644);
  // LoadPrivateKey would refuse this file for its content too, but the error expected is the one
  // on its mode: that shows the permissions are checked before the content.
  auto key = LoadPrivateKey(Path("desk.pub"));
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().message.find("mode 0644"), std::string::npos)
      << key.error().message;
}

TEST_F(KeysTest, RefusesKeysThatCannotBeUsedNamingOnlyTheFile) {
  const std::string garbage = dir_->Write("garbage.pem", "not a key\n");
  const std::string empty = dir_->Write("empty.pem", "");
  ::mkdir(Path("folder").c_str(), 0700);
  struct Case {
    const char* what;
    bool want_private;
    std::string file;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"public as private", true, "desk.pub", "holds a public key"},
      {"private as public", false, "desk.pem", "holds a private key"},
      {"X25519 private", true, "x25519.pem", "not an Ed25519 key"},
      {"X25519 public", false, "x25519.pub", "not an Ed25519 key"},
      {"EC private", true, "ec.pem", "not an Ed25519 key"},
      {"EC public", false, "ec.pub", "not an Ed25519 key"},
      {"garbage private", true, "garbage.pem", "not a PEM private key"},
      {"garbage public", false, "garbage.pem", "not a PEM public key"},
      {"empty", true, "empty.pem", "not a PEM private key"},
      {"missing", true, "missing.pem", "No such file"},
      {"missing public", false, "missing.pub", "No such file"},
      {"folder", true, "folder", "a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.file);
    // Without this the files at a wider mode would be refused for their permissions and the wanted
    // problem never reached. The folder keeps its 0700, and for the missing files the call fails
    // without harm.
    if (c.file != "folder") ::chmod(path.c_str(), 0600);
    std::string message;
    if (c.want_private) {
      auto key = LoadPrivateKey(path);
      ASSERT_FALSE(key.has_value()) << c.what;
      message = key.error().message;
    } else {
      auto key = LoadPublicKey(path);
      ASSERT_FALSE(key.has_value()) << c.what;
      message = key.error().message;
    }
    const std::string prefix =
        std::string(c.want_private ? "private" : "public") + " key file " +
        utils::QuoteForMessage(path) + ": ";
    // With a start position of 0, rfind can match at the very beginning alone, so this tests that
    // the message starts with the prefix.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.what << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos)
        << c.what << ": " << message;
    // No line of the file's content stands in the message.
    const std::string content = ReadFile(path);
    // Walks the content by line feeds; text after the last one is not compared.
    size_t line_start = 0;
    for (size_t nl; (nl = content.find('\n', line_start)) != std::string::npos;
         line_start = nl + 1) {
      const std::string line = content.substr(line_start, nl - line_start);
      // A line of a few characters could turn up in a message by chance. "not a key", at 9
      // characters, is just long enough to be compared.
      if (line.size() > 8) {
        EXPECT_EQ(message.find(line), std::string::npos) << c.what;
      }
    }
  }
}

TEST_F(KeysTest, EncryptedKeyNeedsTheRightPassphrase) {
  const std::string path = Path("locked.pem");
  int calls = 0;
  auto right = [&]() -> std::expected<std::string, utils::ErrorValue> {
    ++calls;
    return std::string(kPassphrase);
  };
  auto key = LoadPrivateKey(path, right);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  // Once and no more: a source that asks at a terminal would otherwise prompt the user again for a
  // single load.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(key->key_id(), Public("locked").key_id());

  auto wrong = []() -> std::expected<std::string, utils::ErrorValue> {
    return std::string("wrong horse");
  };
  auto failing = []() -> std::expected<std::string, utils::ErrorValue> {
    return std::unexpected(utils::ErrorValue{"no terminal to ask"});
  };
  struct Case {
    const char* what;
    PassphraseSource source;
    const char* problem;
  };
  // Each case fails at a different point: the source's answer does not decrypt the key, there is
  // no source to ask, or the source itself fails and its own message must come through.
  const std::vector<Case> cases = {
      {"wrong", wrong, "wrong passphrase"},
      {"none", {}, "is encrypted and no passphrase was given"},
      {"source fails", failing, "no terminal to ask"},
  };
  for (const Case& c : cases) {
    auto refused = LoadPrivateKey(path, c.source);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_NE(refused.error().message.find(utils::QuoteForMessage(path)),
              std::string::npos);
    EXPECT_NE(refused.error().message.find(c.problem), std::string::npos)
        << c.what << ": " << refused.error().message;
  }
  // An unencrypted key never asks.
  calls = 0;
  ASSERT_TRUE(LoadPrivateKey(Path("desk.pem"), right).has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(KeysTest, SignsWhatItVerifiesAndNothingElse) {
  const PrivateKey desk = Private("desk");
  std::vector<PublicKey> ring;
  ring.push_back(Public("desk"));
  auto file = SignLicence(desk, Sample());
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto licence = VerifyLicence(*file, ring);
  ASSERT_TRUE(licence.has_value()) << licence.error().message;
  // Signing fills key_id from the key, so the licence read back differs from Sample() in that one
  // field.
  Licence expected = Sample();
  expected.key_id = desk.key_id();
  EXPECT_EQ(*licence, expected);

  Revocations list;
  list.issued_at = 1740830400;
  list.revoked = {Sample().licence_id};
  auto list_file = SignRevocations(desk, list);
  ASSERT_TRUE(list_file.has_value()) << list_file.error().message;
  auto verified = VerifyRevocations(*list_file, ring);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->revoked, list.revoked);

  // Neither kind passes for the other.
  EXPECT_EQ(VerifyRevocations(*file, ring).error().verdict,
            Verdict::kMalformed);
  EXPECT_EQ(VerifyLicence(*list_file, ring).error().verdict,
            Verdict::kMalformed);

  // SignLicence runs CheckLicence first, so a licence with an empty product yields an error that
  // names the field and no file.
  Licence bad = Sample();
  bad.product.clear();
  auto refused = SignLicence(desk, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("\"product\": empty"),
            std::string::npos);
}

// `count` distinct ids, sorted: their numbers in 32 hex digits.
std::vector<std::string> Ids(size_t count) {
  // Eight hex digits of i, highest first, behind 24 zeros: 255 ends in 000000ff. As the width is
  // fixed and '0' to '9' sort before 'a' to 'f', text order is the same as number order, which
  // keeps the list sorted.
  std::vector<std::string> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string id;
    for (int shift = 28; shift >= 0; shift -= 4) {
      id += "0123456789abcdef"[(i >> shift) & 0xf];
    }
    ids.push_back(std::string(24, '0') + id);
  }
  return ids;
}

TEST_F(KeysTest, TheLongestListIsReadEvenWithCrLfAndOneMoreIsNotSigned) {
  const PrivateKey desk = Private("desk");
  std::vector<PublicKey> ring;
  ring.push_back(Public("desk"));
  Revocations list;
  list.issued_at = 1740830400;
  list.revoked = Ids(kMaxRevoked);
  auto file = SignRevocations(desk, list);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  // Puts a carriage return before each line feed, as a transfer in text mode may do. The file
  // grows by one byte a line, so the size limit must leave room for that on top of the longest
  // list.
  std::string crlf;
  for (char c : *file) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto verified = VerifyRevocations(crlf, ring);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->revoked.size(), kMaxRevoked);

  // One id past the limit must fail at signing; otherwise the desk could issue a list that hosts
  // then refuse to read.
  list.revoked = Ids(kMaxRevoked + 1);
  auto refused = SignRevocations(desk, list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("more than 100000 ids"),
            std::string::npos)
      << refused.error().message;
}

TEST_F(KeysTest, OpensslVerifiesWhatWeSign) {
  auto file = SignLicence(Private("desk"), Sample());
  ASSERT_TRUE(file.has_value());
  auto blocks = ParseArmour(ArmourKind::kLicence, *file);
  ASSERT_TRUE(blocks.has_value());
  // Run twice below. The command names its files by path, so rewriting "signed" between the runs
  // changes what the second one checks.
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " +
                             Path("desk.pub") + " -rawin -in " +
                             Path("signed") + " -sigfile " + Path("sig");
  // ParseArmour has already decoded the signature, so the file gets the raw bytes that -sigfile
  // expects.
  tarn::testing::WriteFile(Path("sig"), blocks->signature);
  tarn::testing::WriteFile(Path("signed"),
                           "tarn licence v1\n" + blocks->payload);
  EXPECT_EQ(Shell(verify), 0);
  // The tool does check: the payload alone is not what was signed.
  tarn::testing::WriteFile(Path("signed"), blocks->payload);
  EXPECT_NE(Shell(verify), 0);
}

TEST_F(KeysTest, SignatureVerdictsFollowTheRule) {
  std::vector<PublicKey> desk, other, both, none;
  desk.push_back(Public("desk"));
  other.push_back(Public("other"));
  // "other" goes in first, so a file signed by "desk" is taken only if the search goes on past a
  // key that does not verify.
  both.push_back(Public("other"));
  both.push_back(Public("desk"));
  const std::string id = desk.front().key_id();

  // The payload is written here without SignLicence, so key_id has to be set by hand.
  Licence l = Sample();
  l.key_id = id;
  const std::string payload = WriteLicencePayload(l);
  const std::string context = "tarn licence v1\n";
  const std::string good =
      SignedByOpenssl(ArmourKind::kLicence, context + payload, payload);
  // One space after the first character makes the payload non-canonical and moves key_id from its
  // fixed place. Signed, it fails the strict parse; unsigned, the bounded scan finds no id. Both
  // ways end in kMalformed.
  auto spaced = payload;
  spaced.insert(1, " ");
  // Signed by "desk" but naming "other": the signature verifies, and the file is still refused
  // because the id in the payload is not that of the key that signed.
  Licence claims_other = l;
  claims_other.key_id = other.front().key_id();
  const std::string other_payload = WriteLicencePayload(claims_other);
  // Differs from the signed payload in one character of the label and keeps key_id, so the id is
  // found in the ring and the verdict is kBadSignature, not kUnknownKey.
  Licence relabelled = l;
  relabelled.label = "web-02";

  // Dereferences the result unchecked, so `file` must be well-formed armour.
  auto signature = [&](const std::string& file) {
    return ParseArmour(ArmourKind::kLicence, file)->signature;
  };
  std::string flipped_signature = signature(good);
  // Changes one bit and leaves the length alone, so the armour is still well formed and the
  // failure comes from the signature check.
  flipped_signature[10] = static_cast<char>(flipped_signature[10] ^ 1);

  struct Case {
    const char* what;
    std::string file;
    const std::vector<PublicKey>* ring;
    Verdict verdict;  // kValid: taken
  };
  const std::vector<Case> cases = {
      {"signed by OpenSSL", good, &desk, Verdict::kValid},
      {"second key of the ring", good, &both, Verdict::kValid},
      {"key not in the ring", good, &other, Verdict::kUnknownKey},
      {"empty ring", good, &none, Verdict::kUnknownKey},
      {"signature changed",
       WriteArmour(ArmourKind::kLicence, {payload, flipped_signature}), &desk,
       Verdict::kBadSignature},
      {"payload changed",
       WriteArmour(ArmourKind::kLicence,
                   {WriteLicencePayload(relabelled), signature(good)}),
       &desk, Verdict::kBadSignature},
      {"signed without the context line",
       SignedByOpenssl(ArmourKind::kLicence, payload, payload), &desk,
       Verdict::kBadSignature},
      {"signed as a revocation list",
       SignedByOpenssl(ArmourKind::kLicence, "tarn revocations v1\n" + payload,
                       payload),
       &desk, Verdict::kBadSignature},
      {"signed but not canonical",
       SignedByOpenssl(ArmourKind::kLicence, context + spaced, spaced), &desk,
       Verdict::kMalformed},
      {"signed but naming another key",
       SignedByOpenssl(ArmourKind::kLicence, context + other_payload,
                       other_payload),
       &desk, Verdict::kMalformed},
      {"unsigned and no key id",
       WriteArmour(ArmourKind::kLicence, {spaced, signature(good)}), &desk,
       Verdict::kMalformed},
      {"not armoured", payload, &desk, Verdict::kMalformed},
  };
  for (const Case& c : cases) {
    auto verified = VerifyLicence(c.file, *c.ring);
    if (c.verdict == Verdict::kValid) {
      ASSERT_TRUE(verified.has_value())
          << c.what << ": " << verified.error().message;
      EXPECT_EQ(*verified, l) << c.what;
      continue;
    }
    ASSERT_FALSE(verified.has_value()) << c.what;
    // Compares names, not enum values, so that a failure prints a readable verdict.
    EXPECT_EQ(VerdictName(verified.error().verdict), VerdictName(c.verdict))
        << c.what << ": " << verified.error().message;
    // The message may quote parts of a file that was refused, so it must hold no raw control bytes
    // that could upset a terminal or a log.
    EXPECT_TRUE(Printable(verified.error().message)) << c.what;
  }
}

TEST_F(KeysTest, NoFlippedByteVerifies) {
  std::vector<PublicKey> ring;
  ring.push_back(Public("desk"));
  auto file = SignLicence(Private("desk"), Sample());
  ASSERT_TRUE(file.has_value());
  // The untouched file must verify first; otherwise the loop would pass for a file that is refused
  // whatever its bytes.
  ASSERT_TRUE(VerifyLicence(*file, ring).has_value());
  for (size_t i = 0; i < file->size(); ++i) {
    // 0x01 turns a character into a neighbour, and 0x20 swaps the case of an ASCII letter ('A' ^
    // 0x20 is 'a'), which would slip through if some part of the file were read without regard to
    // case.
    for (int mask : {0x01, 0x20}) {
      std::string flipped = *file;
      flipped[i] = static_cast<char>(flipped[i] ^ mask);
      // Covers the armour's own lines as well as the payload and signature, so a lenient reading
      // of the frame would show here too.
      EXPECT_FALSE(VerifyLicence(flipped, ring).has_value())
          << "byte " << i << " ^ " << mask;
    }
  }
}

}  // namespace
}  // namespace tarn::licence
