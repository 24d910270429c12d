#include "tarn_common/external_address.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn_common/body_decoder.h"
#include "tarn_common/ip_service.h"
#include "tarn_common/proxy.h"
#include "tarn_common/redirect.h"
#include "tarn_common/response_head.h"
#include "utils/base/error_value.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

using Curl = utils::CHandle<CURL, curl_easy_cleanup>;
using HeaderList = utils::CHandle<curl_slist, curl_slist_free_all>;
using Url = utils::CHandle<CURLU, curl_url_cleanup>;

constexpr char kUserAgent[] = "tarn_machine_id/" TARN_VERSION;
constexpr char kServiceVariable[] = "TARN_MACHINE_ID_IP_SERVICE";

// libcurl's own account of the failure when it left one, else the code's.
// Its texts can quote a host name or URL from a Location header: shown as
// they are only when every byte is printable ASCII.
utils::ErrorValue CurlError(std::string_view context, CURLcode code,
                            std::string_view detail = {}) {
  detail = utils::Trim(detail);
  if (detail.empty()) detail = curl_easy_strerror(code);
  const bool printable = std::ranges::all_of(detail, [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 &&
           static_cast<unsigned char>(c) < 0x7f;
  });
  return utils::ContextError(context, printable
                                          ? std::string(detail)
                                          : utils::QuoteForMessage(detail));
}

std::expected<void, utils::ErrorValue> GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return std::unexpected(CurlError("curl_global_init", result));
  }
  return {};
}

// The absolute URL that a Location header of an answer to `base` names,
// resolved as libcurl would follow it.
std::expected<std::string, utils::ErrorValue> ResolveLocation(
    const std::string& base, const std::string& location) {
  auto fail = [&](CURLUcode code) {
    return std::unexpected(utils::ContextError(
        RequestContext(location),
        std::string("redirect target: ") + curl_url_strerror(code)));
  };
  Url url(curl_url());
  if (!url) return fail(CURLUE_OUT_OF_MEMORY);
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return fail(code);
  }
  if (CURLUcode code = curl_url_set(
          url.get(), CURLUPART_URL, location.c_str(),
          CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      code != CURLUE_OK) {
    return fail(code);
  }
  char* text = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
      code != CURLUE_OK) {
    return fail(code);
  }
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// What one request's callbacks gather.
struct Hop {
  ResponseHead head{kIpServiceHeaderLimit};
  std::optional<BodyDecoder> body;
  // Why a callback broke the transfer off.
  std::optional<utils::ErrorValue> stopped;
  // The transfer was broken off at a redirect's body, which is never used.
  bool redirect_body_skipped = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool Redirected() const {
    return IsRedirectStatus(head.status()) && head.has_location();
  }
  BodyDecoder& Body() {
    if (!body) {
      body.emplace(head.gzip() ? BodyDecoder::Coding::kGzip
                               : BodyDecoder::Coding::kIdentity,
                   kIpServiceBodyLimit);
    }
    return *body;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  try {
    if (auto added = hop.head.Add({data, size * count}); !added) {
      hop.stopped = added.error();
      return 0;
    }
  } catch (...) {
    hop.stopped = utils::ErrorValue{"out of memory"};
    return 0;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  if (hop.Redirected()) {
    // Reading on would cost up to the time limit for nothing.
    hop.redirect_body_skipped = true;
    return 0;
  }
  try {
    if (auto fed = hop.Body().Feed({data, size * count}); !fed) {
      hop.stopped = fed.error();
      return 0;
    }
  } catch (...) {
    hop.stopped = utils::ErrorValue{"out of memory"};
    return 0;
  }
  return size * count;
}

// One answer, headers complete.
struct Answer {
  int status = 0;
  std::optional<std::string> target;  // the resolved Location of a redirect
  std::expected<std::string, utils::ErrorValue> body;
};

// Sets every option of one request of `url` through `proxy`, within `left`;
// `hop` and `headers` must outlive the handle.
CURLcode SetOptions(CURL* curl, const std::string& url, const Proxy& proxy,
                    std::chrono::milliseconds left, Hop& hop,
                    const HeaderList& headers) {
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, which, value);
  };
  option(CURLOPT_ERRORBUFFER, hop.error_buffer);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // Always explicit, "" for direct, so that libcurl reads no proxy variable
  // of its own (ALL_PROXY, no_proxy ...). The credentials go apart, so that
  // no text of libcurl's can quote them.
  option(CURLOPT_PROXY, proxy.url.c_str());
  option(CURLOPT_NOPROXY, "");
  if (proxy.user) option(CURLOPT_PROXYUSERNAME, proxy.user->c_str());
  if (proxy.password) option(CURLOPT_PROXYPASSWORD, proxy.password->c_str());
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  option(CURLOPT_USERAGENT, kUserAgent);
  option(CURLOPT_HTTPHEADER, headers.get());
  // We undo gzip ourselves, under the bound; libcurl would also undo
  // codings we never asked for.
  option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  option(CURLOPT_NOSIGNAL, 1L);
  // A name lookup that hangs would otherwise hold the cleanup below until
  // the resolver gives up, long after the time limits.
  option(CURLOPT_QUICK_EXIT, 1L);
  option(CURLOPT_CONNECTTIMEOUT_MS,
         long(std::chrono::milliseconds(kIpServiceConnectTimeout).count()));
  option(CURLOPT_TIMEOUT_MS, long(left.count()));
  option(CURLOPT_HEADERFUNCTION, &OnHeader);
  option(CURLOPT_HEADERDATA, &hop);
  option(CURLOPT_WRITEFUNCTION, &OnBody);
  option(CURLOPT_WRITEDATA, &hop);
  return set;
}

// What a performed request of `url` came to: its answer, or the failure
// when no answer (headers complete) was had.
std::expected<Answer, utils::ErrorValue> Outcome(const std::string& url,
                                                 const std::string& context,
                                                 CURLcode done, Hop& hop) {
  if (done == CURLE_WRITE_ERROR && hop.redirect_body_skipped) done = CURLE_OK;
  auto reason = [&] {
    return hop.stopped ? utils::ContextError(context, hop.stopped->message)
                       : CurlError(context, done, hop.error_buffer);
  };
  if (!hop.head.complete()) {
    if (done == CURLE_OUT_OF_MEMORY && !hop.stopped) {
      // libcurl gives up on a header line at 100 KiB, past our own bound,
      // before it hands the line over: a line that never ends.
      return std::unexpected(utils::ContextError(
          context, ResponseHead::OverLimit(kIpServiceHeaderLimit).message));
    }
    return std::unexpected(done == CURLE_OK
                               ? utils::ContextError(context, "no answer")
                               : reason());
  }
  if (done != CURLE_OK) {
    // The exchange's time limit makes the request a failed one wherever it
    // hits.
    if (done == CURLE_OPERATION_TIMEDOUT) return std::unexpected(reason());
    return Answer{hop.head.status(), std::nullopt, std::unexpected(reason())};
  }
  if (hop.Redirected()) {
    TARN_ASSIGN_OR_RETURN(auto target,
                          ResolveLocation(url, hop.head.location()));
    return Answer{hop.head.status(), std::move(target),
                  std::unexpected(
                      utils::ContextError(context, "redirect body not kept"))};
  }
  return Answer{hop.head.status(), std::nullopt,
                std::move(hop.Body()).Finish()};
}

// One request of `url`, without following. An error when no answer (headers
// complete) was had.
std::expected<Answer, utils::ErrorValue> Exchange(
    const std::string& url, const EnvLookup& env,
    std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const std::string context = RequestContext(url);
  auto fail = [&](std::string_view reason) {
    return std::unexpected(utils::ContextError(context, reason));
  };

  auto proxy = ChooseProxy(url, env);
  if (!proxy) return fail(proxy.error().message);
  auto left = std::chrono::duration_cast<milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= milliseconds(0)) {
    return fail("time limit of " +
                std::to_string(kIpServiceExchangeTimeout.count()) +
                " s reached");
  }

  // Declared before the handle that points into them, so they outlive it.
  Hop hop;
  HeaderList headers;
  // "Accept:" drops the Accept header libcurl would add by itself, and
  // "Proxy-Connection:" the one it adds towards a plain-HTTP proxy.
  for (const char* line :
       {"Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) return fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  Curl curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  if (const CURLcode set =
          SetOptions(curl.get(), url, *proxy, left, hop, headers);
      set != CURLE_OK) {
    return std::unexpected(CurlError(context, set));
  }
  return Outcome(url, context, curl_easy_perform(curl.get()), hop);
}

}  // namespace

std::expected<std::string, utils::ErrorValue> FetchExternalAddress() {
  TARN_RETURN_IF_ERROR(GlobalInit());
  const char* configured = std::getenv(kServiceVariable);
  const bool from_environment = configured != nullptr && *configured != '\0';
  auto service =
      ParseIpService(from_environment ? configured : TARN_DEFAULT_IP_SERVICE);
  if (!service) {
    return std::unexpected(utils::ContextError(
        from_environment ? kServiceVariable : "built-in default",
        service.error().message));
  }
  std::string url = RawUrl(*service);
  const auto deadline =
      std::chrono::steady_clock::now() + kIpServiceExchangeTimeout;
  const EnvLookup env = ProcessEnvironment();
  for (int requests = 1;; ++requests) {
    TARN_ASSIGN_OR_RETURN(auto answer, Exchange(url, env, deadline));
    TARN_ASSIGN_OR_RETURN(auto next,
                          NextHop(answer.status, answer.target, requests));
    if (!next) return answer.body.value_or("");
    url = std::move(*next);
  }
}

}  // namespace tarn
