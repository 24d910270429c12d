// tarn_machine_registryd: the machine registry served over HTTP(S).

#include <malloc.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn_common/tarn_aes.h"
#include "tarn_machine_registryd/access_log.h"
#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/daemon_arguments.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_machine_registryd/service.h"
#include "tarn_machine_registryd/tls_certificate.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/database_path.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/open_store.h"
#include "utils/base/regular_file.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace {

using namespace tarn;

constexpr int kFailed = 2;
constexpr size_t kMaxPem = 1 << 20;
constexpr auto kGrace = std::chrono::seconds(10);
// Store calls still under way this long into the drain are cancelled
// (their writes undone), so that their loops answer, and the drain ends
// within kGrace whatever the store does.
constexpr auto kCancelStoreAfter = std::chrono::seconds(5);
// Connections at once per address: idle ones cost a descriptor and a
// little memory, not a worker, and the idle timeout closes them.
constexpr unsigned kConnectionLimit = 4000;

// A loop waits for nothing but its sockets and the store: one per CPU
// keeps the CPUs busy. On PostgreSQL the server does part of the work,
// and a loop waiting on it gathers the checks that arrive meanwhile into
// its next read: half as many loops gather twice as many, and the
// server's work per check falls (here from 54 to 30 us, for 10 % more
// checks a second). Four at least, so that a long write holds up a
// quarter of the connections, not all.
// The CPUs this process may run on, not those of the machine: a container
// may have a few of many.
unsigned DefaultThreads(bool postgres) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::clamp(postgres ? cpus / 2 : cpus, 4u, 32u);
}

// Enough descriptors for the connections: the soft limit up to the hard.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Say(std::string_view message) {
  utils::WriteAll(STDERR_FILENO,
                  "tarn_machine_registryd: " + std::string(message) + "\n");
}

std::string Quoted(std::string_view what, const std::string& path) {
  return std::string(what) + " " + utils::QuoteForMessage(path);
}

utils::Result<std::string> ReadPem(
    const std::string& path, std::string_view what,
    utils::FunctionRef<utils::Result<void>(const struct stat&)> check = {}) {
  const std::string context = Quoted(what, path);
  TARN_ASSIGN_OR_RETURN(utils::ScopedFd fd,
                        utils::OpenRegularFile(path, context, check));
  TARN_ASSIGN_OR_RETURN(std::string pem,
                        utils::ReadUpTo(fd.get(), kMaxPem, context));
  if (pem.size() > kMaxPem) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return std::unexpected(utils::ContextError(context, "too large"));
  }
  return pem;
}

// The key of --signing-key, none without it.
utils::Result<std::shared_ptr<licence::PrivateKey>> SigningKey(
    const registryd::DaemonOptions& o) {
  if (!o.signing_key) return nullptr;
  TARN_ASSIGN_OR_RETURN(
      licence::PrivateKey key,
      registry::LoadSigningKey(*o.signing_key, o.passphrase_file, [] {
        return registry::PassphraseFromTerminal();
      }));
  return std::make_shared<licence::PrivateKey>(std::move(key));
}

// The certificate and key of --tls-cert and --tls-key, and the suites of
// --tls-priorities, read into `server`: a certificate out of its dates, a
// key file others may read and a priority string GnuTLS refuses are
// refused here rather than found by the first client.
utils::Result<void> ReadTls(const registryd::DaemonOptions& o,
                            http::ServerOptions& server) {
  if (!o.tls_cert) return {};
  TARN_ASSIGN_OR_RETURN(server.tls_cert_pem,
                        ReadPem(*o.tls_cert, "certificate file"));
  TARN_RETURN_IF_ERROR(http::CheckCertificateDates(
      *server.tls_cert_pem, Quoted("certificate file", *o.tls_cert),
      registryd::SystemClock().Wall()));
  auto owner_only = [&](const struct stat& st) {
    return utils::RefuseOpenToOthers(st, Quoted("TLS key file", *o.tls_key));
  };
  TARN_ASSIGN_OR_RETURN(server.tls_key_pem,
                        ReadPem(*o.tls_key, "TLS key file", owner_only));
  if (o.tls_priorities) {
    if (auto checked = http::CheckTlsPriorities(*o.tls_priorities); !checked) {
      return std::unexpected(
          utils::ContextError(Quoted("--tls-priorities", *o.tls_priorities),
                              checked.error().message));
    }
    server.tls_priorities = *o.tls_priorities;
  }
  return {};
}

// The keys are checked before the daemon says it is up; each loop then
// loads a ring of its own.
bool KeysLoad(const registryd::DaemonOptions& o) {
  LoadedKeyRing keys = LoadKeyRing(o.key_files);
  if (keys.ring.size() != 0) return true;
  for (const std::string& complaint : keys.complaints) Say(complaint);
  Say("no key to open codes with");
  return false;
}

void SayListening(const registryd::DaemonOptions& o,
                  const std::vector<uint16_t>& ports) {
  for (size_t i = 0; i < o.listen.size(); ++i) {
    const auto address = http::ParseListen(o.listen[i]);
    const std::string host =
        address->ipv6 ? "[" + address->address + "]" : address->address;
    Say(std::string("listening on ") + (o.tls_cert ? "https://" : "http://") +
        host + ":" + std::to_string(ports[i]));
  }
}

// Every thread started after this leaves the stopping signals to sigwait.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Drains `server`, cancelling the store calls of `service` that outlast
// kCancelStoreAfter.
bool Drain(http::Server& server, registryd::Service& service) {
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    if (!drained.wait_for(lock, kCancelStoreAfter, [&] { return done; })) {
      service.CancelStoreCalls();
    }
  });
  const bool clean = server.Drain(kGrace);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  drained.notify_all();
  canceller.join();
  return clean;
}

// Serves until SIGTERM or SIGINT, then drains.
int ServeUntilStopped(http::Server& server, registryd::Service& service,
                      const sigset_t& stop) {
  sd_notify(0, "READY=1");
  // Nothing is read again on SIGHUP: it is said, and the service goes on.
  int signal_number = 0;
  while (sigwait(&stop, &signal_number) == 0 && signal_number == SIGHUP) {
    Say("SIGHUP ignored: restart the service to read its settings again");
  }
  sd_notify(0, "STOPPING=1");
  Say("stopping: finishing the requests under way");
  if (!Drain(server, service))
    Say("requests still under way after 10 s were cut");
  return 0;
}

int Serve(const registryd::DaemonOptions& o) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which the workers' connections then queue on; nothing here
  // reads them. Before any connection opens: later it is refused.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A request's body of 128 KiB or more gets pages of its own, given back
  // to the system when it goes. glibc would otherwise raise the threshold
  // to the largest block freed, and keep a burst's bodies in its heaps.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto db = registry::DatabasePath(
      o.db, [](const char* name) { return std::getenv(name); });
  if (!db) {
    Say(db.error().message);
    return kFailed;
  }
  // libpq's TLS needs OpenSSL as configured.
  if (!registry::NamesPostgres(*db)) InitCryptoWithoutTls();
  auto signing_key = SigningKey(o);
  if (!signing_key) {
    Say(signing_key.error().message);
    return kFailed;
  }

  http::ServerOptions server;
  server.listen = o.listen;
  server.threads =
      o.threads != 0 ? o.threads : DefaultThreads(registry::NamesPostgres(*db));
  server.request_deadline_seconds = o.request_timeout;
  server.max_body_memory = size_t{o.max_body_memory} << 20;
  server.connection_limit = kConnectionLimit;
  server.client_connection_limit = o.max_connections_per_client;
  if (auto tls = ReadTls(o, server); !tls) {
    Say(tls.error().message);
    return kFailed;
  }

  RaiseDescriptorLimit();
  http::Metrics metrics;
  http::AccessLog log(STDERR_FILENO);
  if (!KeysLoad(o)) return kFailed;
  registryd::ServiceOptions service_options;
  service_options.key_files = o.key_files;
  service_options.match = o.match;
  service_options.rate = o.rate;
  service_options.public_rate = o.public_rate;
  service_options.trusted_proxies = o.trusted_proxies;
  service_options.idempotency_cap = int64_t{o.idempotency_cap_kib} << 10;
  auto service = registryd::Service::Create(
      service_options, std::move(*signing_key), &metrics,
      {&registryd::SystemClock(),
       registryd::StoreAt(*db, {std::chrono::seconds(o.store_timeout)})});

  const sigset_t stop = BlockStopSignals();
  registryd::Service* handler = service.get();
  auto started = http::Server::Start(
      std::move(server), [handler] { return handler->NewLoop(); }, &log,
      &metrics);
  if (!started) {
    Say(started.error().message);
    return kFailed;
  }
  SayListening(o, (*started)->Ports());
  return ServeUntilStopped(**started, *service, stop);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = tarn::registryd::ParseDaemonArguments(args);
  if (!options) {
    Say(options.error().message);
    Say("try \"tarn_machine_registryd --help\"");
    return kFailed;
  }
  if (options->help || options->version) {
    const std::string text = options->help
                                 ? tarn::registryd::DaemonHelpText()
                                 : "tarn_machine_registryd " TARN_VERSION "\n";
    return utils::WriteAll(STDOUT_FILENO, text) == 0 ? 0 : kFailed;
  }
  return Serve(*options);
}
