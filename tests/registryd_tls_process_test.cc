// tarn_machine_registryd's HTTPS as a client sees it: the TLS versions and
// suites it agrees to, with openssl s_client offering each, and what it
// refuses to start with (a key file others may read, a certificate out of
// its dates, a priority string GnuTLS refuses), over either store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/registryd_fixture.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

// Enough of a CA for `openssl ca`, which alone of Debian 12's openssl
// commands sets a certificate's dates to any in the past or the future.
constexpr char kCaConfig[] = R"([ca]
default_ca = test
[test]
database = DIR/index.txt
new_certs_dir = DIR
serial = DIR/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
)";

// On both stores: TLS is the HTTP layer's, whichever store is behind it.
class RegistrydTlsTest : public ::testing::TestWithParam<Kind> {
 protected:
  RegistrydTlsTest()
      : dir_(scratch_.path()),
        key_(scratch_.Write("machine_id.key", kTestKey)),
        db_(GetParam() == Kind::kSqlite ? dir_ + "/machines.db"
                                        : FreshPgDatabase()) {
    std::string config = kCaConfig;
    for (size_t at; (at = config.find("DIR")) != std::string::npos;) {
      config.replace(at, 3, dir_);
    }
    scratch_.Write("ca.cnf", config);
    scratch_.Write("index.txt", "");
    scratch_.Write("serial", "01\n");
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=test CA",
             "-keyout", dir_ + "/ca.key", "-out", ca_, "-days", "1"});
    // RSA, so that a static-RSA suite could be agreed if it were offered.
    OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", tls_key_});
    ::chmod(tls_key_.c_str(), 0600);
    OpenSsl({"req", "-new", "-key", tls_key_, "-subj", "/CN=127.0.0.1", "-out",
             dir_ + "/tls.csr"});
  }

  void OpenSsl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    Ran ran = RunProgram(args, "", ChildEnvironment({}));
    ASSERT_EQ(ran.status, 0) << ran.err;
  }

  // The server's certificate signed by the CA into `name`, valid for a
  // day from now, or over `dates` ({"-startdate", "20200101000000Z",
  // "-enddate", ...}).
  std::string Certificate(const std::string& name,
                          std::vector<std::string> dates = {"-days", "1"}) {
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> args = {
        "ca",      "-batch",          "-notext",
        "-config", dir_ + "/ca.cnf",  "-cert",
        ca_,       "-keyfile",        dir_ + "/ca.key",
        "-in",     dir_ + "/tls.csr", "-out",
        path};
    args.insert(args.end(), dates.begin(), dates.end());
    OpenSsl(args);
    return path;
  }

  std::vector<std::string> Args(const std::string& cert, const std::string& key,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--db",        db_,          "--key-file", key_,        "--listen",
        "127.0.0.1:0", "--tls-cert", cert,         "--tls-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<Daemon> Start(std::vector<std::string> extra = {}) {
    auto daemon = std::make_unique<Daemon>(
        Args(Certificate("tls.pem"), tls_key_, extra), key_);
    EXPECT_NE(daemon->port(), 0) << daemon->log();
    return daemon;
  }

  // openssl s_client's handshake with `daemon`, offering what `offer`
  // says; what it says of the session it agreed, or "" when it agreed none.
  std::string Handshake(const Daemon& daemon,
                        const std::vector<std::string>& offer) {
    std::vector<std::string> args = {
        "/usr/bin/openssl",
        "s_client",
        "-brief",
        "-connect",
        "127.0.0.1:" + std::to_string(daemon.port()),
        "-CAfile",
        ca_};
    args.insert(args.end(), offer.begin(), offer.end());
    Ran ran = RunProgram(args, "", ChildEnvironment({}));
    if (ran.status != 0) return "";
    std::string agreed;
    for (const char* field : {"Protocol version: ", "Ciphersuite: "}) {
      const size_t at = ran.err.find(field);
      if (at == std::string::npos) return "no " + std::string(field);
      const size_t from = at + std::string_view(field).size();
      if (!agreed.empty()) agreed += ' ';
      agreed += ran.err.substr(from, ran.err.find('\n', from) - from);
    }
    return agreed;
  }

  ScratchDir scratch_;
  const std::string dir_;
  const std::string key_;
  const std::string db_;
  const std::string ca_ = dir_ + "/ca.pem";
  const std::string tls_key_ = dir_ + "/tls.key";
};

// What an old client may offer, each alone; @SECLEVEL=0 lets OpenSSL 3
// offer it at all.
struct Offer {
  const char* name;
  std::vector<std::string> args;
};
const Offer kTls10 = {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}};
const Offer kTls11 = {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}};

TEST_P(RegistrydTlsTest, ByDefaultOnlyTls12And13WithForwardSecretAead) {
  auto daemon = Start();
  struct Case {
    Offer offer;
    const char* agreed;  // "" when refused
  } cases[] = {
      {{"TLS 1.3", {"-tls1_3"}}, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
      {{"TLS 1.2 ECDHE AES-GCM",
        {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}},
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {{"TLS 1.2 ECDHE ChaCha20",
        {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}},
       "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
      {kTls10, ""},
      {kTls11, ""},
      {{"TLS 1.2 static RSA AES-GCM",
        {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}},
       ""},
      {{"TLS 1.2 static RSA AES-CBC",
        {"-tls1_2", "-cipher", "AES128-SHA@SECLEVEL=0"}},
       ""},
      {{"TLS 1.2 ECDHE AES-CBC",
        {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer.name);
    EXPECT_EQ(Handshake(*daemon, c.offer.args), c.agreed) << daemon->log();
  }
  // And the registry is served over what was agreed.
  Call call{"GET", "/healthz"};
  call.cacert = ca_;
  EXPECT_EQ(daemon->Request(call).status, 200) << daemon->log();
}

TEST_P(RegistrydTlsTest, TlsPrioritiesLetASiteAllowAnOldClient) {
  auto daemon =
      Start({"--tls-priorities",
             "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1"});
  EXPECT_NE(Handshake(*daemon, kTls11.args), "") << daemon->log();
  EXPECT_EQ(Handshake(*daemon, kTls10.args), "");
}

TEST_P(RegistrydTlsTest, RefusesToStartWithWhatWouldServeBadly) {
  const std::string cert = Certificate("tls.pem");
  const std::string open_key = scratch_.Write("open.key", ReadFile(tls_key_));
  const std::string expired = Certificate(
      "expired.pem",
      {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
  const std::string future = Certificate(
      "future.pem",
      {"-startdate", "20400101000000Z", "-enddate", "20410101000000Z"});
  const std::string said = "tarn_machine_registryd: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    mode_t key_mode;
    std::string error;
  } cases[] = {
      {"key others may read", Args(cert, open_key), 0644,
       said + "TLS key file \"" + open_key +
           "\": open to group or others (mode 0644); it must be 0600 or "
           "stricter\n"},
      {"key its group may read", Args(cert, open_key), 0640,
       said + "TLS key file \"" + open_key +
           "\": open to group or others (mode 0640); it must be 0600 or "
           "stricter\n"},
      {"no key file", Args(cert, dir_ + "/gone.key"), 0600,
       said + "TLS key file \"" + dir_ +
           "/gone.key\": No such file or directory\n"},
      {"no certificate file", Args(dir_ + "/gone.pem", tls_key_), 0600,
       said + "certificate file \"" + dir_ +
           "/gone.pem\": No such file or directory\n"},
      {"expired", Args(expired, tls_key_), 0600,
       said + "certificate file \"" + expired +
           "\": the server's certificate (/CN=127.0.0.1) expired on "
           "2020-01-02 00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC to "
           "2020-01-02 00:00:00 UTC)\n"},
      {"not yet valid", Args(future, tls_key_), 0600,
       said + "certificate file \"" + future +
           "\": the server's certificate (/CN=127.0.0.1) not valid before "
           "2040-01-01 00:00:00 UTC (valid from 2040-01-01 00:00:00 UTC to "
           "2041-01-01 00:00:00 UTC)\n"},
      {"priorities GnuTLS refuses",
       Args(cert, tls_key_, {"--tls-priorities", "NORMAL:+VERS-TLS9"}), 0600,
       said + "--tls-priorities \"NORMAL:+VERS-TLS9\": GnuTLS refuses it at "
              "\"+VERS-TLS9\" (The request is invalid.)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(open_key.c_str(), c.key_mode);
    // A daemon that starts all the same is stopped (124), not waited on.
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), {"/usr/bin/timeout", "30", TARN_REGISTRYD_PATH});
    Ran ran = RunProgram(argv, "", Environment({}, key_));
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, c.error);
  }
}

TARN_BOTH_STORES(RegistrydTlsTest);

}  // namespace
}  // namespace tarn::testing
