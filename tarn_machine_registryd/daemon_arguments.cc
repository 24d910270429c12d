/*
 * Turns the daemon's command line into DaemonOptions, or into an error saying what is wrong.
 * ReadOptions goes first and checks each value by itself through a table of options.
 * ParseDaemonArguments then checks how the options fit together, fills in the default address and
 * refuses plain HTTP off loopback unless it was asked for. That order matters, because the later
 * checks take every listen address as already parsed once. The help text is kept apart from the
 * table, so a change to an option has to be made in both.
 */
#include "tarn_machine_registryd/daemon_arguments.h"

#include <charconv>

#include "tarn_registry/match_option.h"
#include "utils/base/command_line.h"
#include "utils/base/strings.h"

namespace tarn::registryd {
namespace {

utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// A whole number from `low` to `high`.
utils::Result<unsigned> Number(std::string_view option, std::string_view text,
                               unsigned low, unsigned high) {
  // from_chars takes no leading space or plus sign, and no minus sign for an unsigned type, so "
  // 4", "+4" and "-1" all fail instead of being read leniently or wrapping round.
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Four ways to fail: no digits or a value too large for unsigned (`error`), text left over, too
  // low, too high. For --threads, "12x" stops at the x and is refused although 12 is in range; "0"
  // and "257" parse in full but fall outside 1 to 256.
  if (error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::unexpected(Usage(std::string(option) + " takes a number from " +
                                 std::to_string(low) + " to " +
                                 std::to_string(high) + ", not " +
                                 utils::QuoteForMessage(text)));
  }
  return value;
}

// The options as given, each value checked as it is read.
utils::Result<void> ReadOptions(std::span<const std::string_view> args,
                                DaemonOptions& o) {
  auto listen = [&](std::string_view value) -> utils::Result<void> {
    // Parsed only to refuse a bad address while the options are read; the text itself is what is
    // kept, and ParseDaemonArguments parses it again.
    TARN_RETURN_IF_ERROR(http::ParseListen(value));
    o.listen.emplace_back(value);
    return {};
  };
  auto proxy = [&](std::string_view value) -> utils::Result<void> {
    TARN_RETURN_IF_ERROR(
        http::ParseListen(value.find(':') != std::string_view::npos
                              ? "[" + std::string(value) + "]:1"
                              : std::string(value) + ":1"));
    o.trusted_proxies.emplace_back(value);
    return {};
  };
  // An option whose value is a whole number from `low` to `high`.
  auto number = [](std::string_view name, unsigned low, unsigned high,
                   auto store) -> utils::Option {
    // The lambda captures by copy because it outlives this call: name, limits and `store` would
    // otherwise dangle by the time the table is read. The `store` closures themselves hold `o` by
    // reference, which lasts through ReadOptions.
    return {.name = name,
            .target = [=](std::string_view value) -> utils::Result<void> {
              TARN_ASSIGN_OR_RETURN(const unsigned n,
                                    Number(name, value, low, high));
              store(n);
              return {};
            }};
  };
  // The targets point straight into `o`, so options read before a failure have already changed it;
  // ParseDaemonArguments returns only the error in that case. The limits given to `number` are
  // inclusive, and an option left out keeps the default `o` came with.
  const utils::Option table[] = {
      {.name = "--help", .target = &o.help, .alias = "-h"},
      {.name = "--version", .target = &o.version},
      {.name = "--insecure-listen", .target = &o.insecure_listen},
      {.name = "--db", .target = &o.db},
      {.name = "--signing-key", .target = &o.signing_key},
      {.name = "--passphrase-file", .target = &o.passphrase_file},
      {.name = "--tls-cert", .target = &o.tls_cert},
      {.name = "--tls-key", .target = &o.tls_key},
      {.name = "--tls-priorities", .target = &o.tls_priorities},
      {.name = "--key-file", .target = &o.key_files},
      {.name = "--listen", .target = listen},
      {.name = "--trusted-proxy", .target = proxy},
      number("--threads", 1, 256, [&](unsigned n) { o.threads = n; }),
      number("--rate-limit", 1, 10000000, [&](unsigned n) { o.rate = n; }),
      number("--public-rate-limit", 1, 10000000,
             [&](unsigned n) { o.public_rate = n; }),
      number("--idempotency-cap", 1, 4194304,
             [&](unsigned n) { o.idempotency_cap_kib = n; }),
      number("--request-timeout", 1, 3600,
             [&](unsigned n) { o.request_timeout = n; }),
      number("--max-body-memory", 1, 65536,
             [&](unsigned n) { o.max_body_memory = n; }),
      number("--max-connections-per-client", 1, 4000,
             [&](unsigned n) { o.max_connections_per_client = n; }),
      number("--store-timeout", 1, 600,
             [&](unsigned n) { o.store_timeout = n; }),
      registry::MatchOption(o.match),
  };
  // No operands; "-" alone it has always called an unknown option.
  auto refuse = [](const utils::Operand& arg) -> utils::Result<void> {
    return std::unexpected(
        Usage((arg.text == "-" ? "unknown option " : "unexpected argument ") +
              utils::QuoteForMessage(arg.text)));
  };
  // With double_dash off, "--" is not taken as the end of the options.
  return utils::ReadCommandLine(
      args, {.options = table, .operand = refuse, .double_dash = false});
}

}  // namespace

bool IsLoopback(const http::ListenAddress& address) {
  if (address.ipv6) return address.address == "::1";
  return address.address.starts_with("127.");
}

utils::Result<DaemonOptions> ParseDaemonArguments(
    std::span<const std::string_view> args) {
  DaemonOptions o;
  TARN_RETURN_IF_ERROR(ReadOptions(args, o));
  // Returned before the checks on combinations, so --help together with a lone --tls-cert still
  // gives the help. `listen` may be empty in this result, as the default is filled in further
  // down.
  if (o.help || o.version) return o;
  // Unequal means that just one of the two was given. Past this point a certificate implies a key,
  // so the checks below look at tls_cert alone.
  if (o.tls_cert.has_value() != o.tls_key.has_value()) {
    return std::unexpected(Usage("--tls-cert and --tls-key go together"));
  }
  if (o.tls_priorities && !o.tls_cert) {
    return std::unexpected(
        Usage("--tls-priorities is for the HTTPS of --tls-cert"));
  }
  if (o.passphrase_file && !o.signing_key) {
    return std::unexpected(
        Usage("--passphrase-file is for the key of --signing-key"));
  }
  // Added only after reading, so that a --listen on the command line replaces the default instead
  // of joining it.
  if (o.listen.empty()) o.listen.emplace_back("127.0.0.1:8420");
  if (!o.tls_cert && !o.insecure_listen) {
    for (const std::string& listen : o.listen) {
      // Dereferenced without a check because each address here either went through ParseListen in
      // ReadOptions or is the literal default. One address off loopback is enough to refuse the
      // whole command line, and the first such is named.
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
                              [--tls-priorities STRING]
                              [--insecure-listen] [--threads N]
                              [--rate-limit N] [--public-rate-limit N]
                              [--request-timeout S] [--max-body-memory MIB]
                              [--max-connections-per-client N]
                              [--idempotency-cap KIB] [--store-timeout S]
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
                     after it) and its key. Every certificate of the file
                     must be valid now; the key file must be 0600 or
                     stricter.
  --tls-priorities STRING
                     The TLS versions and suites, as a GnuTLS priority
                     string (default: TLS 1.2 and 1.3, ECDHE key exchange
                     and AEAD ciphers only; the string is in the manual).
  --insecure-listen  Serve plain HTTP on an address off loopback, which is
                     refused otherwise.
  --threads N        Worker threads, each serving every address with its
                     own connection to the store (default: one per CPU, on
                     PostgreSQL one per two; 4 to 32).
  --rate-limit N     Requests a second per token after a burst of 2N
                     (default 100); past it, 429 with Retry-After.
  --public-rate-limit N
                     Requests a second per client address on each route
                     without a token (/v1/revocations, /healthz) after a
                     burst of 2N (default 20); past it, 429.
  --request-timeout S A request whose line, headers or body are still
                     arriving S seconds (default 30) after its first byte
                     is answered 408 and closed.
  --max-body-memory MIB
                     MiB of request bodies held at once, all requests
                     together (default 64); past it, 503 with Retry-After.
  --max-connections-per-client N
                     Connections open at once from one address (default
                     256, at most 4000); past it, closed as accepted.
  --idempotency-cap KIB
                     The answers kept for retries under an Idempotency-Key,
                     per token, in KiB as stored (default 16384: 16 MiB);
                     past it the oldest are dropped.
  --store-timeout S  The longest wait on the store for a lock, an answer or
                     a connection (default 5); past it, 503 with
                     Retry-After.
  --trusted-proxy ADDR
                     A proxy in front (nginx): for its requests, the client
                     is the last address of its last X-Forwarded-For
                     line, in the audit log and for the limits on unknown
                     tokens and on routes without a token.
  --match any|all    As for tarn_machine_registry.
  --help, --version

SIGTERM finishes the requests under way (up to 10 seconds, store calls
cancelled) and exits 0.
Exit status: 0 after SIGTERM, 2 when it cannot start.
)";
}

}  // namespace tarn::registryd
