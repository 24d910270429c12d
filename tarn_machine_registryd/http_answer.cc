// How an answer leaves: queued to libmicrohttpd, or written raw to the
// socket in the middle of a request's body; logged and counted either way.

#include <utility>

#include "tarn_machine_registryd/access_log.h"
#include "tarn_machine_registryd/http_internal.h"
#include "tarn_machine_registryd/metrics.h"
#include "utils/log/logger.h"

namespace tarn::http {
namespace {

// Sends a response on one of three paths and passes each one sent to the log and the metrics,
// where these are set. Answer queues it through libmicrohttpd, once the whole request is in or
// when Begin refuses it on its head. Cut writes it raw in the middle of a body and has the
// connection closed. CutHead does the same for a connection whose headers are still incomplete,
// where there may be no exchange yet. Answer and Cut keep the response in the exchange, which
// lives until OnCompleted frees it.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A header libmicrohttpd would take: a non-empty name of token characters,
// a value without line breaks or NUL.
bool ValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == ':') return false;
  }
  // The length 3 is given because a view made from the bare literal would end at its NUL and leave
  // that byte unsearched.
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string::npos;
}

void Record(State& state, const Request& request, const Response& response,
            double seconds) {
  if (state.log != nullptr) state.log->Write(request, response, seconds);
  if (state.metrics != nullptr) {
    state.metrics->Record(response.route, response.status, seconds);
  }
}

}  // namespace

MHD_Result Answer(State& state, MHD_Connection* connection, Exchange& exchange,
                  Response response) {
  // Only final statuses pass: a 199, or a header value such as "a\r\nb", turns the whole answer
  // into a 500.
  bool valid = response.status >= 200 && response.status <= 599;
  for (const auto& [name, value] : response.headers) {
    valid = valid && ValidHeader(name, value);
  }
  if (!valid) {
    utils::log::Error("http: the handler's answer cannot be sent, request",
                      exchange.request.request_id);
    Response internal = ErrorResponse(500, "internal", "internal error");
    // Route and token name carry over, so the 500 is still logged and counted under the route that
    // produced it.
    internal.route = std::move(response.route);
    internal.token_name = std::move(response.token_name);
    response = std::move(internal);
  }
  // Moved before the reply is built: MHD_RESPMEM_PERSISTENT makes libmicrohttpd point at the body
  // without copying it, so the body must stay in place until the request completes.
  exchange.answer = std::move(response);
  const Response& answer = exchange.answer;
  utils::CHandle<MHD_Response, MHD_destroy_response> reply(
      MHD_create_response_from_buffer(answer.body.size(),
                                      const_cast<char*>(answer.body.data()),
                                      MHD_RESPMEM_PERSISTENT));
  if (!reply) return MHD_NO;
  bool added =
      MHD_add_response_header(reply.get(), "X-Request-Id",
                              exchange.request.request_id.c_str()) == MHD_YES;
  if (!answer.content_type.empty()) {
    added = added &&
            MHD_add_response_header(reply.get(), "Content-Type",
                                    answer.content_type.c_str()) == MHD_YES;
  }
  bool says_connection = false;
  for (const auto& [name, value] : answer.headers) {
    added = added && MHD_add_response_header(reply.get(), name.c_str(),
                                             value.c_str()) == MHD_YES;
    // Begin already adds "Connection: close" when it refuses a request with a body; noting it here
    // keeps the draining branch from adding a second one.
    says_connection = says_connection || name == "Connection";
  }
  // Keep-alive clients move to another server while this one drains.
  if (state.draining.load(std::memory_order_relaxed) && !says_connection) {
    added = added && MHD_add_response_header(reply.get(), "Connection",
                                             "close") == MHD_YES;
  }
  if (!added) return MHD_NO;
  // Queueing takes libmicrohttpd's own reference, so the handle may drop ours on return.
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned>(answer.status), reply.get());
  Record(state, exchange.request, answer, SecondsSince(exchange.start));
  return queued;
}

namespace {

// A whole HTTP/1.1 answer that closes the connection, for the one case
// libmicrohttpd cannot queue one: in the middle of a request's body.
std::string RawAnswer(const Response& response, std::string_view request_id) {
  std::string raw = "HTTP/1.1 " + std::to_string(response.status) + " ";
  raw += MHD_get_reason_phrase_for(static_cast<unsigned>(response.status));
  raw += "\r\nContent-Type: " + response.content_type;
  raw += "\r\nContent-Length: " + std::to_string(response.body.size());
  raw += "\r\nX-Request-Id: ";
  raw += request_id;
  for (const auto& [name, value] : response.headers) {
    // An invalid header is left out here, and the rest of the answer still goes.
    if (ValidHeader(name, value)) raw += "\r\n" + name + ": " + value;
  }
  raw += "\r\nConnection: close\r\n\r\n";
  raw += response.body;
  return raw;
}

}  // namespace

// Returning MHD_NO is what makes libmicrohttpd close the connection. Under TLS nothing is written,
// since plain bytes would corrupt the encrypted stream: the client sees only the close, while the
// answer is still recorded.
MHD_Result Cut(State& state, MHD_Connection* connection, Exchange& exchange,
               Response answer) {
  if (!state.options.tls_cert_pem) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
      const std::string raw = RawAnswer(answer, exchange.request.request_id);
      // A best effort: the socket is non-blocking and the answer small.
      (void)::send(info->connect_fd, raw.data(), raw.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  exchange.answer = std::move(answer);
  Record(state, exchange.request, exchange.answer,
         SecondsSince(exchange.start));
  return MHD_NO;
}

// The socket is shut down and not closed, as the descriptor remains libmicrohttpd's to close.
void CutHead(State& state, Connection& connection) {
  connection.cut = true;
  Request request;
  // Copied, not moved, because the exchange still awaits OnCompleted. Without one, the request is
  // recorded with empty fields apart from its id.
  if (connection.exchange != nullptr) request = connection.exchange->request;
  // Begin assigns ids only once the headers are in, so this request has none yet; if random bytes
  // fail, the id stays empty and the cut goes ahead.
  request.request_id = NewRequestId().value_or("");
  const Response answer =
      ErrorResponse(408, "request_timeout",
                    "the request's headers took over " +
                        std::to_string(state.options.request_deadline_seconds) +
                        " s to arrive");
  if (!state.options.tls_cert_pem) {
    const std::string raw = RawAnswer(answer, request.request_id);
    (void)::send(connection.fd, raw.data(), raw.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(connection.fd, SHUT_RDWR);
  Record(state, request, answer, SecondsSince(connection.since));
}

}  // namespace tarn::http
