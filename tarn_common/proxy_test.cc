#include "tarn_common/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::kHostile;
using testing::Printable;

using Env = std::map<std::string, std::string>;

EnvLookup LookupIn(const Env& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

constexpr char kProxy[] = "http://proxy.test:3128";
constexpr char kTarget[] = "http://127.0.0.1:8080/raw";

struct Case {
  const char* what;
  std::string url;
  Env env;
  // The chosen proxy, "" for direct; nullopt when the request must fail.
  std::optional<std::string> proxy;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = ChooseProxy(c.url, LookupIn(c.env));
    if (c.proxy) {
      ASSERT_TRUE(chosen) << chosen.error().message;
      EXPECT_EQ(chosen->url, *c.proxy);
    } else {
      EXPECT_FALSE(chosen) << "chose " << chosen->url;
    }
  }
}

TEST(ChooseProxyTest, VariablesBySchemeAndCase) {
  Check({
      {"nothing set", kTarget, {}, ""},
      {"HTTP_PROXY", kTarget, {{"HTTP_PROXY", kProxy}}, kProxy},
      {"http_proxy", kTarget, {{"http_proxy", kProxy}}, kProxy},
      {"HTTP_PROXY wins over http_proxy",
       kTarget,
       {{"HTTP_PROXY", kProxy}, {"http_proxy", "http://other:1"}},
       kProxy},
      {"empty HTTP_PROXY falls back to http_proxy",
       kTarget,
       {{"HTTP_PROXY", ""}, {"http_proxy", kProxy}},
       kProxy},
      {"both empty", kTarget, {{"HTTP_PROXY", ""}, {"http_proxy", ""}}, ""},
      {"HTTPS_PROXY is not for http", kTarget, {{"HTTPS_PROXY", kProxy}}, ""},
      {"HTTPS_PROXY for https",
       "https://example.test/raw",
       {{"HTTPS_PROXY", kProxy}, {"HTTP_PROXY", "http://wrong:1"}},
       kProxy},
      {"https_proxy when HTTPS_PROXY is empty",
       "https://example.test/raw",
       {{"HTTPS_PROXY", ""}, {"https_proxy", kProxy}},
       kProxy},
      {"HTTP_PROXY is not for https",
       "https://example.test/raw",
       {{"HTTP_PROXY", kProxy}},
       ""},
      {"ALL_PROXY is not honoured",
       kTarget,
       {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
       ""},
      {"scheme case does not matter",
       "HTTP://127.0.0.1/raw",
       {{"HTTP_PROXY", kProxy}},
       kProxy},
      {"a value without a scheme is http",
       kTarget,
       {{"HTTP_PROXY", "proxy.test:3128"}},
       "http://proxy.test:3128"},
      {"a scheme is kept",
       kTarget,
       {{"HTTP_PROXY", "socks5h://proxy.test:1080"}},
       "socks5h://proxy.test:1080"},
      {"localhost has no privilege",
       "http://localhost:8080/raw",
       {{"HTTP_PROXY", kProxy}},
       kProxy},
      {"loopback has no privilege", kTarget, {{"HTTP_PROXY", kProxy}}, kProxy},
      {"unparsable target",
       "http://[::1/raw",
       {{"HTTP_PROXY", kProxy}},
       std::nullopt},
  });
}

TEST(ChooseProxyTest, NoProxyForms) {
  struct Form {
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  const std::vector<Form> forms = {
      {"*", "http://anything.test/", true},
      {"other.test, *", "http://anything.test/", true},
      {"example.test", "http://example.test/", true},
      {"example.test", "http://www.example.test/", true},
      {"example.test", "http://a.b.example.test:8080/", true},
      {"example.test", "http://badexample.test/", false},
      {"example.test", "http://example.test.evil/", false},
      {".example.test", "http://example.test/", true},
      {".example.test", "http://www.example.test/", true},
      {"*.example.test", "http://www.example.test/", true},
      {"EXAMPLE.test", "http://Example.TEST/", true},
      {"  other.test ,\texample.test  ", "http://example.test/", true},
      {",,example.test,", "http://example.test/", true},
      {"other.test", "http://example.test/", false},
      {"example.test:8080", "http://example.test:8080/", true},
      {"example.test:8080", "http://example.test/", false},
      {"example.test:80", "http://example.test/", true},
      {"127.0.0.1", "http://127.0.0.1:8080/raw", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/raw", true},
      {"127.0.0.1:9090", "http://127.0.0.1:8080/raw", false},
      {"127.0.0.2", "http://127.0.0.1:8080/raw", false},
      {"0.0.1", "http://127.0.0.1/", false},
      {"10.0.0.0/8", "http://10.20.30.40/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.0.2.128/25", "http://192.0.2.200/", true},
      {"192.0.2.128/25", "http://192.0.2.100/", false},
      {"0.0.0.0/0", "http://198.51.100.1/", true},
      {"10.0.0.0/33", "http://10.0.0.1/", false},
      {"10.0.0.0/x", "http://10.0.0.1/", false},
      {"::1", "http://[::1]:8080/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:9", "http://[::1]:8080/", false},
      {"fe80::/10", "http://[fe80::1]/", true},
      {"fe80::/10", "http://[fd00::1]/", false},
      {"2001:DB8::1", "http://[2001:db8::1]/", true},
      {"10.0.0.0/8", "http://example.test/", false},
      {"", "http://example.test/", false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(std::string(f.no_proxy) + " / " + f.url);
    auto chosen = ChooseProxy(
        f.url, LookupIn({{"HTTP_PROXY", kProxy}, {"NO_PROXY", f.no_proxy}}));
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->url, f.direct ? "" : kProxy);
  }
}

TEST(ChooseProxyTest, NoProxyVariables) {
  Check({
      {"no_proxy alone",
       kTarget,
       {{"HTTP_PROXY", kProxy}, {"no_proxy", "127.0.0.1"}},
       ""},
      {"empty NO_PROXY falls back to no_proxy",
       kTarget,
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
       ""},
      {"NO_PROXY wins over no_proxy",
       kTarget,
       {{"HTTP_PROXY", kProxy},
        {"NO_PROXY", "other.test"},
        {"no_proxy", "127.0.0.1"}},
       kProxy},
      {"applies to https as well",
       "https://example.test/",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.test"}},
       ""},
  });
}

TEST(ChooseProxyTest, CgiRefusesTheHttpProxy) {
  Check({
      {"HTTP_PROXY under CGI",
       kTarget,
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", kProxy}},
       std::nullopt},
      {"http_proxy under CGI",
       kTarget,
       {{"REQUEST_METHOD", "POST"}, {"http_proxy", kProxy}},
       std::nullopt},
      {"bypassed by NO_PROXY: no proxy, nothing to refuse",
       kTarget,
       {{"REQUEST_METHOD", "GET"},
        {"HTTP_PROXY", kProxy},
        {"NO_PROXY", "127.0.0.1"}},
       ""},
      {"no proxy set", kTarget, {{"REQUEST_METHOD", "GET"}}, ""},
      {"the https proxy is not refused",
       "https://example.test/",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", kProxy}},
       kProxy},
      {"empty REQUEST_METHOD is no CGI",
       kTarget,
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", kProxy}},
       kProxy},
  });
}

TEST(ChooseProxyTest, CgiRefusalNamesTheVariable) {
  auto chosen = ChooseProxy(
      kTarget, LookupIn({{"REQUEST_METHOD", "GET"}, {"http_proxy", kProxy}}));
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().message.find("http_proxy"), std::string::npos)
      << chosen.error().message;
}

TEST(ParseProxyTest, Forms) {
  struct ProxyCase {
    const char* value;
    std::optional<Proxy> proxy;  // nullopt: refused
  };
  const std::vector<ProxyCase> cases = {
      {"http://proxy.test:3128", Proxy{"http://proxy.test:3128", {}, {}}},
      {"proxy.test:3128", Proxy{"http://proxy.test:3128", {}, {}}},
      {"HTTP://proxy.test:3128/", Proxy{"http://proxy.test:3128", {}, {}}},
      {"http://proxy.test", Proxy{"http://proxy.test", {}, {}}},
      {"https://proxy.test:443", Proxy{"https://proxy.test:443", {}, {}}},
      {"socks4://p.test:1080", Proxy{"socks4://p.test:1080", {}, {}}},
      {"socks4a://p.test:1080", Proxy{"socks4a://p.test:1080", {}, {}}},
      {"socks5://p.test:1080", Proxy{"socks5://p.test:1080", {}, {}}},
      {"socks5h://p.test:1080", Proxy{"socks5h://p.test:1080", {}, {}}},
      {"http://[::1]:3128", Proxy{"http://[::1]:3128", {}, {}}},
      {"http://[fe80::1%25eth0]:3128",
       Proxy{"http://[fe80::1%25eth0]:3128", {}, {}}},
      {"http://alice:S3cret@proxy.test:3128",
       Proxy{"http://proxy.test:3128", "alice", "S3cret"}},
      {"http://alice%40corp:p%3Ass%25@proxy.test:3128",
       Proxy{"http://proxy.test:3128", "alice@corp", "p:ss%"}},
      {"http://alice@proxy.test:3128",
       Proxy{"http://proxy.test:3128", "alice", ""}},
      {"http://al%zzice:p%4@proxy.test:3128",
       Proxy{"http://proxy.test:3128", "al%zzice", "p%4"}},
      {"ftp://proxy.test:3128", std::nullopt},
      {"socks9://proxy.test:1080", std::nullopt},
      {"http://", std::nullopt},
      {"http://:3128", std::nullopt},
      {"http://proxy.test:0", std::nullopt},
      {"http://proxy.test:65536", std::nullopt},
      {"http://proxy.test:3128/path", std::nullopt},
      {"http://proxy.test:3128/?q", std::nullopt},
      {"http://proxy.test:3128/#f", std::nullopt},
      {"http://[::1:3128", std::nullopt},
      {"http://pro xy.test:3128", std::nullopt},
      {"http://proxy.test\r\n:3128", std::nullopt},
      // libcurl would skip these and go direct.
      {"http://alice:pa%0d%0ass@proxy.test:3128", std::nullopt},
      {"http://alice:pa%00ss@proxy.test:3128", std::nullopt},
      {"http://al%0aice:pass@proxy.test:3128", std::nullopt},
      {"http://alice:pa%7fss@proxy.test:3128", std::nullopt},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseProxy("HTTP_PROXY", c.value);
    if (c.proxy) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.proxy);
    } else {
      EXPECT_FALSE(parsed) << parsed->url;
    }
  }
}

TEST(ParseProxyTest, MessagesNameTheVariableButNeverTheCredentials) {
  const std::string hostile = kHostile;
  const std::vector<std::string> values = {
      "ftp://alice:S3cret@proxy.test:3128",
      "http://alice:S3cret@[proxy.test:3128",
      "http://alice:S3/cret@proxy.test:3128/x",
      "http://alice:S3@cret@proxy.test:3128/x",
      "alice:S3cret@proxy.test:99999",
      "http://alice:S3cret%0d%0a@proxy.test:3128",
      "http://alice:S3cret%00@proxy.test:3128",
      "http://alice:S3cret" + hostile + "@proxy.test:3128",
      "socks9://alice" + hostile + ":S3cret@proxy.test:3128",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    auto parsed = ParseProxy("https_proxy", value);
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error().message;
    EXPECT_EQ(message.find("S3"), std::string::npos) << message;
    EXPECT_EQ(message.find("cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("alice"), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("proxy https_proxy ")) << message;
    EXPECT_NE(message.find("(credentials were given)"), std::string::npos)
        << message;
    EXPECT_NE(message.find("proxy.test"), std::string::npos) << message;
    EXPECT_TRUE(Printable(message)) << message;
  }
}

TEST(ParseProxyTest, OutsideTextIsEscapedInMessages) {
  const std::string hostile = kHostile;
  for (const std::string& value :
       {"http://proxy" + hostile + ".test:3128", "ftp" + hostile + "://p.test",
        "http://p.test:3128/" + hostile}) {
    SCOPED_TRACE(value);
    auto parsed = ParseProxy("HTTP_PROXY", value);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Printable(parsed.error().message)) << parsed.error().message;
  }
  auto chosen = ChooseProxy("http://[" + hostile + "/raw",
                            LookupIn({{"HTTP_PROXY", kProxy}}));
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(Printable(chosen.error().message)) << chosen.error().message;
}

TEST(ChooseProxyTest, UnusableProxyFailsTheRequest) {
  Check({
      {"password with CR LF",
       kTarget,
       {{"HTTP_PROXY", "http://a:p%0d%0a@proxy.test:3128"}},
       std::nullopt},
      {"bad scheme in https_proxy",
       "https://example.test/",
       {{"https_proxy", "ftp://proxy.test:21"}},
       std::nullopt},
      {"bypassed: not looked at",
       kTarget,
       {{"HTTP_PROXY", "ftp://proxy.test:21"}, {"NO_PROXY", "*"}},
       ""},
      {"credentials kept apart from the URL",
       kTarget,
       {{"HTTP_PROXY", "http://a:b@proxy.test:3128"}},
       kProxy},
  });
}

}  // namespace
}  // namespace tarn
