#include "tarn_common/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {
namespace {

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
      EXPECT_EQ(*chosen, *c.proxy);
    } else {
      EXPECT_FALSE(chosen) << "chose " << *chosen;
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
    EXPECT_EQ(*chosen, f.direct ? "" : kProxy);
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

}  // namespace
}  // namespace tarn
