#ifndef TARN_TARN_MACHINE_REGISTRYD_DAEMON_ARGUMENTS_H_
#define TARN_TARN_MACHINE_REGISTRYD_DAEMON_ARGUMENTS_H_

// The command line of tarn_machine_registryd.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_registry/decision.h"
#include "utils/base/error_value.h"

namespace tarn::registryd {

struct DaemonOptions {
  std::optional<std::string> db;
  std::vector<std::string> key_files;
  std::optional<std::string> signing_key, passphrase_file;
  std::vector<std::string> listen;  // default: 127.0.0.1:8420
  std::vector<std::string> trusted_proxies;
  std::optional<std::string> tls_cert, tls_key;
  std::optional<std::string> tls_priorities;  // none: kDefaultTlsPriorities
  bool insecure_listen = false;
  unsigned threads = 0;  // none given: DefaultThreads()
  double rate = 100;
  double public_rate = 20;  // per address, on each route without a token
  // Seconds for a request to arrive, from its first byte.
  unsigned request_timeout = 30;
  unsigned max_body_memory = 64;              // MiB of bodies held at once
  unsigned max_connections_per_client = 256;  // from one address at once
  unsigned idempotency_cap_kib = 16384;       // a token's answers kept, in KiB
  unsigned store_timeout = 5;                 // seconds of a wait on the store
  registry::Match match = registry::Match::kAny;
  bool help = false;
  bool version = false;
};

// Errors: an unknown option, a value missing or out of range, an address
// that is not ADDR:PORT, --tls-cert without --tls-key or the reverse,
// --tls-priorities without them, and a listening address off loopback
// without TLS unless --insecure-listen.
utils::Result<DaemonOptions> ParseDaemonArguments(
    std::span<const std::string_view> args);

// 127.0.0.0/8 and ::1.
bool IsLoopback(const http::ListenAddress& address);

std::string DaemonHelpText();

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_DAEMON_ARGUMENTS_H_
