#include "tarn_common/external_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "tarn_common/proxy.h"

namespace tarn {
namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderListPtr =
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr char kUserAgent[] = "tarn_machine_id/" TARN_VERSION;
constexpr char kServiceVariable[] = "TARN_MACHINE_ID_IP_SERVICE";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, Lower, Lower);
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Double-quoted, with quotes, backslashes and anything unprintable escaped:
// URLs in messages may come from the network, and the messages go to a
// terminal.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xf];
    } else {
      quoted += char(c);
    }
  }
  quoted += '"';
  return quoted;
}

std::string GetContext(std::string_view url) { return "Get " + Quote(url); }

utils::ErrorValue Failure(std::string_view context, std::string_view reason) {
  std::string message(context);
  message += ": ";
  message += reason;
  return utils::ErrorValue{std::move(message)};
}

// libcurl's own account of the failure when it left one, else the code's.
utils::ErrorValue CurlError(std::string_view context, CURLcode code,
                            std::string_view detail = {}) {
  detail = TrimBlanks(detail);
  return Failure(context, detail.empty()
                              ? std::string_view(curl_easy_strerror(code))
                              : detail);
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

// What one request's callbacks gather.
struct Hop {
  ResponseHead head{kIpServiceHeaderLimit};
  std::optional<BodyDecoder> body;
  // Why a callback broke the transfer off.
  std::optional<utils::ErrorValue> stopped;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // A redirect's body is never used.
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
  if (hop.Redirected()) return size * count;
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
  std::optional<std::string> target;  // CURLINFO_REDIRECT_URL
  std::expected<std::string, utils::ErrorValue> body;
};

// One request of `url`, without following. An error when no answer (headers
// complete) was had, or when a redirect answer broke off before its end.
std::expected<Answer, utils::ErrorValue> Exchange(
    const std::string& url, const EnvLookup& env,
    std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const std::string context = GetContext(url);
  auto fail = [&](std::string_view reason) {
    return std::unexpected(Failure(context, reason));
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
  HeaderListPtr headers(nullptr, &curl_slist_free_all);
  // "Accept:" drops the Accept header libcurl would add by itself.
  for (const char* line : {"Accept-Encoding: gzip", "Accept:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) return fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("curl_easy_init failed");
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl.get(), which, value);
  };
  option(CURLOPT_ERRORBUFFER, hop.error_buffer);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // Always explicit, "" for direct, so that libcurl reads no proxy variable
  // of its own (ALL_PROXY, no_proxy ...).
  option(CURLOPT_PROXY, proxy->c_str());
  option(CURLOPT_NOPROXY, "");
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  option(CURLOPT_USERAGENT, kUserAgent);
  option(CURLOPT_HTTPHEADER, headers.get());
  // We undo gzip ourselves, under the bound; libcurl would also undo
  // codings we never asked for.
  option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_CONNECTTIMEOUT_MS,
         long(milliseconds(kIpServiceConnectTimeout).count()));
  option(CURLOPT_TIMEOUT_MS, long(left.count()));
  option(CURLOPT_HEADERFUNCTION, &OnHeader);
  option(CURLOPT_HEADERDATA, &hop);
  option(CURLOPT_WRITEFUNCTION, &OnBody);
  option(CURLOPT_WRITEDATA, &hop);
  if (set != CURLE_OK) return std::unexpected(CurlError(context, set));

  CURLcode done = curl_easy_perform(curl.get());
  auto reason = [&] {
    return hop.stopped ? Failure(context, hop.stopped->message)
                       : CurlError(context, done, hop.error_buffer);
  };
  if (!hop.head.complete()) {
    return std::unexpected(done == CURLE_OK ? Failure(context, "no answer")
                                            : reason());
  }
  if (done != CURLE_OK) {
    // A redirect cut short gives no target to follow: no answer at all. The
    // exchange's time limit makes the request a failed one wherever it hits.
    if (hop.Redirected() || done == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(reason());
    }
    return Answer{hop.head.status(), std::nullopt, std::unexpected(reason())};
  }
  Answer answer{hop.head.status(), std::nullopt, ""};
  char* target = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target) ==
          CURLE_OK &&
      target != nullptr) {
    answer.target = target;
  }
  if (hop.Redirected()) {
    answer.body = std::unexpected(Failure(context, "redirect body not kept"));
  } else {
    answer.body = std::move(hop.Body()).Finish();
  }
  return answer;
}

}  // namespace

std::expected<IpService, utils::ErrorValue> ParseIpService(
    std::string_view setting) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(Failure("ip service " + Quote(setting), reason));
  };
  std::string_view host = setting;
  std::optional<std::string_view> port;
  IpService service;
  if (setting.starts_with('[')) {
    size_t close = setting.find(']');
    if (close == std::string_view::npos) return fail("no closing \"]\"");
    host = setting.substr(1, close - 1);
    std::string_view rest = setting.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail("junk after \"]\"");
      port = rest.substr(1);
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return fail("not an IPv6 address inside \"[]\"");
    }
  } else {
    if (size_t colon = setting.find(':'); colon != std::string_view::npos) {
      host = setting.substr(0, colon);
      port = setting.substr(colon + 1);
    }
    if (host.empty()) return fail("empty host");
    auto name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    };
    if (!std::ranges::all_of(host, name_char)) {
      return fail("host may hold only letters, digits, \".\", \"-\", \"_\"");
    }
  }
  service.host = host;
  if (port) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || port->size() > 5 || ec != std::errc() ||
        end != port->data() + port->size() || value < 1 || value > 65535) {
      return fail("port must be a number from 1 to 65535");
    }
    service.port = static_cast<uint16_t>(value);
  }
  return service;
}

std::string RawUrl(const IpService& service) {
  std::string url = "http://";
  if (service.host.find(':') != std::string::npos) {
    url += "[" + service.host + "]";
  } else {
    url += service.host;
  }
  if (service.port != 80) url += ":" + std::to_string(service.port);
  return url + "/raw";
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::expected<std::optional<std::string>, utils::ErrorValue> NextHop(
    long status, std::optional<std::string_view> target, int requests_made) {
  if (!IsRedirectStatus(status) || !target || target->empty()) {
    return std::nullopt;
  }
  const std::string context = GetContext(*target);
  if (requests_made >= kIpServiceMaxRequests) {
    return std::unexpected(Failure(
        context, "stopped after " + std::to_string(kIpServiceMaxRequests) +
                     " redirects"));
  }
  std::string scheme(target->substr(0, target->find(':')));
  if (scheme.size() == target->size()) scheme.clear();
  std::ranges::transform(scheme, scheme.begin(), Lower);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        Failure(context, "unsupported protocol scheme " + Quote(scheme)));
  }
  return std::string(*target);
}

std::expected<void, utils::ErrorValue> ResponseHead::Add(
    std::string_view line) {
  seen_ += line.size();
  if (seen_ > limit_) {
    return std::unexpected(utils::ErrorValue{
        "response headers over " + std::to_string(limit_) + " bytes"});
  }
  if (complete_) return {};  // trailers
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one): forget the last.
    size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    status_ = status;
    gzip_ = encoding_seen_ = has_location_ = false;
    return {};
  }
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty()) {
    if (status_ >= 200) complete_ = true;
    return {};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "content-encoding") && !encoding_seen_) {
    encoding_seen_ = true;
    gzip_ = EqualsIgnoringCase(value, "gzip");
  } else if (EqualsIgnoringCase(name, "location")) {
    has_location_ = !value.empty();
  }
  return {};
}

void BodyDecoder::InflateEnd::operator()(z_stream* stream) const {
  inflateEnd(stream);
  delete stream;
}

BodyDecoder::BodyDecoder(Coding coding, size_t limit)
    : coding_(coding), limit_(limit), stream_(nullptr) {}

std::expected<void, utils::ErrorValue> BodyDecoder::Feed(
    std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  std::expected<void, utils::ErrorValue> fed;
  if (coding_ == Coding::kGzip) {
    fed = Inflate(bytes);
  } else if (body_.size() + bytes.size() > limit_) {
    fed = std::unexpected(
        utils::ErrorValue{"body over " + std::to_string(limit_) + " bytes"});
  } else {
    body_.append(bytes);
  }
  if (!fed) error_ = fed.error();
  return fed;
}

std::expected<void, utils::ErrorValue> BodyDecoder::Inflate(
    std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!stream_) {
    auto stream = std::make_unique<z_stream>();
    // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
    if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK) {
      return std::unexpected(utils::ErrorValue{"gzip: cannot start zlib"});
    }
    stream_.reset(stream.release());
  }
  z_stream& z = *stream_;
  while (!bytes.empty()) {
    // zlib counts in uInt.
    size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(piece);
    while (true) {
      if (member_ended_) {
        if (z.avail_in == 0) break;
        // Another member follows.
        if (inflateReset(&z) != Z_OK) {
          return std::unexpected(utils::ErrorValue{"gzip: cannot reset zlib"});
        }
        member_ended_ = false;
      }
      // Never more room than one byte past the bound: a bomb stops here.
      Bytef out[16 * 1024];
      size_t room = std::min(sizeof out, limit_ - body_.size() + 1);
      z.next_out = out;
      z.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z, Z_NO_FLUSH);
      body_.append(reinterpret_cast<char*>(out), room - z.avail_out);
      if (body_.size() > limit_) {
        return std::unexpected(utils::ErrorValue{
            "body over " + std::to_string(limit_) + " bytes after gunzip"});
      }
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // wants more input
      if (rc != Z_OK) {
        return std::unexpected(utils::ErrorValue{
            std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt")});
      }
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    bytes.remove_prefix(piece);
  }
  started_ = true;
  return {};
}

std::expected<std::string, utils::ErrorValue> BodyDecoder::Finish() && {
  if (error_) return std::unexpected(*error_);
  if (coding_ == Coding::kGzip && started_ && !member_ended_) {
    return std::unexpected(utils::ErrorValue{"gzip: stream ends short"});
  }
  return std::move(body_);
}

std::expected<std::string, utils::ErrorValue> FetchExternalAddress() {
  if (auto ready = GlobalInit(); !ready) return std::unexpected(ready.error());
  const char* configured = std::getenv(kServiceVariable);
  const bool from_environment = configured != nullptr && *configured != '\0';
  auto service =
      ParseIpService(from_environment ? configured : TARN_DEFAULT_IP_SERVICE);
  if (!service) {
    return std::unexpected(
        Failure(from_environment ? kServiceVariable : "built-in default",
                service.error().message));
  }
  std::string url = RawUrl(*service);
  const auto deadline =
      std::chrono::steady_clock::now() + kIpServiceExchangeTimeout;
  const EnvLookup env = ProcessEnvironment();
  for (int requests = 1;; ++requests) {
    auto answer = Exchange(url, env, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto next = NextHop(answer->status, answer->target, requests);
    if (!next) return std::unexpected(next.error());
    if (!*next) return answer->body.value_or("");
    url = std::move(**next);
  }
}

}  // namespace tarn
