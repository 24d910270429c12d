#ifndef TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
#define TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_

// The one HTTP exchange of the tool: GET http://<service>/raw. libcurl moves
// the bytes; redirects, the proxy, the gzip coding and every bound are
// decided here, by the pure pieces below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

struct z_stream_s;

namespace tarn {

// Connecting, name lookup included, gives up after this.
inline constexpr std::chrono::seconds kIpServiceConnectTimeout{30};
// The whole exchange, every redirect and the body included.
inline constexpr std::chrono::seconds kIpServiceExchangeTimeout{60};
// Largest body accepted, after decoding.
inline constexpr size_t kIpServiceBodyLimit = 64 * 1024;
// Largest header block of one request (interim answers and trailers count).
inline constexpr size_t kIpServiceHeaderLimit = 64 * 1024;
// Requests sent in all, redirects included.
inline constexpr int kIpServiceMaxRequests = 10;

// GET http://<service>/raw, the service taken from
// $TARN_MACHINE_ID_IP_SERVICE, or the build's default when that is unset or
// empty. Gives the body byte for byte whatever the status; the empty text
// when the final answer came but its body could not be read (broken off,
// corrupt gzip, over kIpServiceBodyLimit). An error when no answer was had:
// a bad service setting, a refused proxy, name lookup, connect, TLS or
// protocol failure, oversized headers, the exchange's time limit,
// a redirect that may not be followed or one too many.
std::expected<std::string, utils::ErrorValue> FetchExternalAddress();

// Where the service lives.
struct IpService {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal (bare)
  uint16_t port = 80;

  friend bool operator==(const IpService&, const IpService&) = default;
};

// Reads the service setting: "host", "host:port" or "[ipv6]" / "[ipv6]:port".
// Host names are letters, digits, ".", "-" and "_"; ports 1 to 65535. Any
// other form (a path, userinfo, a scheme, blanks, an empty host or port) is
// an error.
std::expected<IpService, utils::ErrorValue> ParseIpService(
    std::string_view setting);

// "http://<host>[:<port>]/raw", the port left out when it is 80.
std::string RawUrl(const IpService& service);

// 301, 302, 303, 307 and 308: the answers that send the client elsewhere.
bool IsRedirectStatus(long status);

// What follows the answer to request number `requests_made` (1-based), with
// status `status` and the absolute redirect target `target` that libcurl
// resolved from its Location header (nullopt when there was none). nullopt:
// this is the final answer, whose body is the result. A URL: request it
// next. An error (a failed request): the target is not http or https, or the
// tenth answer is a redirect too ("... stopped after 10 redirects").
std::expected<std::optional<std::string>, utils::ErrorValue> NextHop(
    long status, std::optional<std::string_view> target, int requests_made);

// Follows the header lines of one request as libcurl hands them over, one
// whole line (CRLF included) per call: interim 1xx answers, then the final
// answer's block, then any trailers.
class ResponseHead {
 public:
  explicit ResponseHead(size_t limit) : limit_(limit) {}

  // Takes the next line. Fails, for good, once the lines of this request
  // pass the limit.
  std::expected<void, utils::ErrorValue> Add(std::string_view line);

  // The header block of a final (non-1xx) answer has ended.
  bool complete() const { return complete_; }
  // Of the answer whose status line came last; 0 before any.
  int status() const { return status_; }
  // Its first Content-Encoding is gzip (any case).
  bool gzip() const { return gzip_; }
  // It carries a non-empty Location.
  bool has_location() const { return has_location_; }

 private:
  size_t limit_;
  size_t seen_ = 0;
  bool complete_ = false;
  int status_ = 0;
  bool gzip_ = false;
  bool encoding_seen_ = false;
  bool has_location_ = false;
};

// Collects a body as it comes off the wire, up to `limit` bytes after
// decoding, and undoes a gzip coding (one member or several in a row) on the
// way. Stops inflating as soon as the bound is passed, so a small stream
// that expands to gigabytes costs no more than `limit`.
class BodyDecoder {
 public:
  enum class Coding { kIdentity, kGzip };

  BodyDecoder(Coding coding, size_t limit);

  // Takes the next bytes. An error (over the bound, corrupt gzip, no memory
  // for zlib) is final: the body is unreadable and reading should stop.
  std::expected<void, utils::ErrorValue> Feed(std::string_view bytes);

  // The decoded body once the wire is done; an error after a failed Feed or
  // when a gzip stream ended short. An empty gzip body gives "".
  std::expected<std::string, utils::ErrorValue> Finish() &&;

 private:
  struct InflateEnd {
    void operator()(z_stream_s* stream) const;
  };

  std::expected<void, utils::ErrorValue> Inflate(std::string_view bytes);

  Coding coding_;
  size_t limit_;
  std::string body_;
  std::optional<utils::ErrorValue> error_;
  std::unique_ptr<z_stream_s, InflateEnd> stream_;
  bool started_ = false;       // some input came
  bool member_ended_ = false;  // the last gzip member is complete
};

}  // namespace tarn

#endif  // TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
