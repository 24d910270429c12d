#include "tarn_machine_registryd/daemon_arguments.h"

#include <charconv>

#include "utils/base/strings.h"

namespace tarn::registryd {
namespace {

utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// A whole number from `low` to `high`.
utils::Result<unsigned> Number(std::string_view option, std::string_view text,
                               unsigned low, unsigned high) {
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::unexpected(Usage(std::string(option) + " takes a number from " +
                                 std::to_string(low) + " to " +
                                 std::to_string(high) + ", not " +
                                 utils::QuoteForMessage(text)));
  }
  return value;
}

}  // namespace

bool IsLoopback(const http::ListenAddress& address) {
  if (address.ipv6) return address.address == "::1";
  return address.address.starts_with("127.");
}

utils::Result<DaemonOptions> ParseDaemonArguments(
    std::span<const std::string_view> args) {
  DaemonOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&](std::string_view name)
        -> utils::Result<std::optional<std::string_view>> {
      return utils::OptionValue(name, "a value", args, i);
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    if (arg == "--insecure-listen") {
      o.insecure_listen = true;
      continue;
    }
    struct Single {
      std::string_view name;
      std::optional<std::string>* into;
    };
    bool taken = false;
    for (const Single& s :
         {Single{"--db", &o.db}, Single{"--signing-key", &o.signing_key},
          Single{"--passphrase-file", &o.passphrase_file},
          Single{"--tls-cert", &o.tls_cert}, Single{"--tls-key", &o.tls_key}}) {
      TARN_ASSIGN_OR_RETURN(const auto v, value(s.name));
      if (v) {
        *s.into = std::string(*v);
        taken = true;
        break;
      }
    }
    if (taken) continue;
    TARN_ASSIGN_OR_RETURN(const auto key, value("--key-file"));
    if (key) {
      o.key_files.emplace_back(*key);
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto listen, value("--listen"));
    if (listen) {
      TARN_RETURN_IF_ERROR(http::ParseListen(*listen));
      o.listen.emplace_back(*listen);
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto proxy, value("--trusted-proxy"));
    if (proxy) {
      TARN_RETURN_IF_ERROR(
          http::ParseListen(proxy->find(':') != std::string_view::npos
                                ? "[" + std::string(*proxy) + "]:1"
                                : std::string(*proxy) + ":1"));
      o.trusted_proxies.emplace_back(*proxy);
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto threads, value("--threads"));
    if (threads) {
      TARN_ASSIGN_OR_RETURN(o.threads, Number("--threads", *threads, 1, 256));
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto rate, value("--rate-limit"));
    if (rate) {
      TARN_ASSIGN_OR_RETURN(const unsigned r,
                            Number("--rate-limit", *rate, 1, 10000000));
      o.rate = r;
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto timeout, value("--request-timeout"));
    if (timeout) {
      TARN_ASSIGN_OR_RETURN(o.request_timeout,
                            Number("--request-timeout", *timeout, 1, 3600));
      continue;
    }
    TARN_ASSIGN_OR_RETURN(const auto match, value("--match"));
    if (match) {
      if (*match == "any") {
        o.match = registry::Match::kAny;
      } else if (*match == "all") {
        o.match = registry::Match::kAll;
      } else {
        return std::unexpected(Usage("--match takes \"any\" or \"all\", not " +
                                     utils::QuoteForMessage(*match)));
      }
      continue;
    }
    return std::unexpected(Usage(
        (arg.starts_with("-") ? "unknown option " : "unexpected argument ") +
        utils::QuoteForMessage(arg)));
  }
  if (o.help || o.version) return o;
  if (o.tls_cert.has_value() != o.tls_key.has_value()) {
    return std::unexpected(Usage("--tls-cert and --tls-key go together"));
  }
  if (o.passphrase_file && !o.signing_key) {
    return std::unexpected(
        Usage("--passphrase-file is for the key of --signing-key"));
  }
  if (o.listen.empty()) o.listen.emplace_back("127.0.0.1:8420");
  if (!o.tls_cert && !o.insecure_listen) {
    for (const std::string& listen : o.listen) {
      if (!IsLoopback(*http::ParseListen(listen))) {
        return std::unexpected(Usage(
            "--listen " + listen +
            " is not a loopback address: give --tls-cert and --tls-key, or "
            "--insecure-listen to serve plain HTTP on it all the same"));
      }
    }
  }
  return o;
}

std::string DaemonHelpText() {
  return R"(Usage: tarn_machine_registryd [--db PATH|URI] [--key-file PATH]...
                              [--signing-key FILE [--passphrase-file FILE]]
                              [--listen ADDR:PORT]... [--tls-cert FILE --tls-key FILE]
                              [--insecure-listen] [--threads N]
                              [--rate-limit N] [--request-timeout S]
                              [--trusted-proxy ADDR]...
                              [--match any|all]

Serves the machine registry over HTTP: enrol and check codes, read
machines, issue and revoke licences, with bearer tokens made by
"tarn_machine_registry token add".

Options:
  --db PATH|URI      The registry, as for tarn_machine_registry (the same
                     default). Several daemons may share one PostgreSQL
                     database.
  --key-file PATH    A key to open codes with; several for a key ring.
  --signing-key FILE The licence signing key: POST /v1/licences and
                     GET /v1/revocations are served only with it.
  --passphrase-file FILE  The passphrase of an encrypted signing key.
  --listen ADDR:PORT Where to listen (IPv6 as [ADDR]:PORT); several times
                     for several addresses. Default: 127.0.0.1:8420.
  --tls-cert FILE, --tls-key FILE
                     Serve HTTPS with this certificate (PEM, the chain
                     after it) and its key.
  --insecure-listen  Serve plain HTTP on an address off loopback, which is
                     refused otherwise.
  --threads N        Worker threads, each serving every address with its
                     own connection to the store (default: one per CPU, on
                     PostgreSQL one per two; 4 to 32).
  --rate-limit N     Requests a second per token after a burst of 2N
                     (default 100); past it, 429 with Retry-After.
  --request-timeout S A request whose body is still arriving after S
                     seconds (default 30) is answered 408 and closed.
  --trusted-proxy ADDR
                     A proxy in front (nginx): for its requests, the client
                     is the last address of X-Forwarded-For, in the audit
                     log and for the limit on unknown tokens.
  --match any|all    As for tarn_machine_registry.
  --help, --version

SIGTERM finishes the requests under way (up to 10 seconds) and exits 0.
Exit status: 0 after SIGTERM, 2 when it cannot start.
)";
}

}  // namespace tarn::registryd
