// wux-rendezvous: the HTTP rendezvous service of wux.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "server/httpd.hpp"
#include "server/options.hpp"
#include "server/service.hpp"
#include "server/stores.hpp"

using namespace wux;
using namespace wux::server;

namespace {

// Descriptors kept for listeners, store connections and the like.
constexpr rlim_t kReservedFiles = 64;

// Raises the open-files limit as far as allowed, says what it got, and
// lowers the connection cap to what fits in it.
void raiseFileLimit(Options& o) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  logLine(fmt::format("open files: limit {}", rl.rlim_cur));
  if (rl.rlim_cur != RLIM_INFINITY && o.maxConnections + kReservedFiles > rl.rlim_cur) {
    const auto fit = static_cast<unsigned>(rl.rlim_cur > 2 * kReservedFiles ? rl.rlim_cur - kReservedFiles : 64);
    logLine(fmt::format("--max-connections {} lowered to {} to fit the open-files limit", o.maxConnections, fit));
    o.maxConnections = fit;
  }
}

int fail(const std::string& what, int status) {
  fprintf(stderr, "wux-rendezvous: %s\n", what.c_str());
  fflush(stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return fail(opts.error().text() + "\n(see wux-rendezvous --help)", 2);
  if (opts->help) {
    fputs(usage().c_str(), stdout);
    fflush(stdout);
    return 0;
  }

  // Signals are taken synchronously below; the worker threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit(*opts);

  std::optional<TurnIssuer> turn;
  if (!opts->turnServers.empty()) {
    auto secret = readSecretFile(opts->turnSecretFile);
    if (!secret) return fail("--turn-secret-file: " + secret.error().text(), 1);
    turn.emplace(TurnConfig{opts->turnServers, std::move(*secret), opts->turnTTL});
  }
  auto store = OpenStore(*opts, logLine);
  if (!store) return fail(store.error().text(), 1);
  Service svc(opts->limits, std::move(store->store), std::move(turn));
  auto srv = HttpServer::Start(*opts, svc);
  if (!srv) return fail(srv.error().text(), 1);
  if (store->notifier) store->notifier->Start(svc.hub());
  if (!(*srv)->MetricsURL().empty()) logLine("metrics at " + (*srv)->MetricsURL());
  logLine("listening on " + (*srv)->URL());

  // The request log is written out every 100 ms; expired tokens are swept
  // here as well as lazily on publish.
  const Duration sweepEvery = std::clamp<Duration>(opts->limits.store.ttl / 4, std::chrono::milliseconds(100),
                                                   std::chrono::seconds(30));
  const timespec tick{0, 100 * 1000 * 1000};
  TimePoint nextSweep = Clock::now() + sweepEvery;
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      logLine(sig == SIGINT ? "SIGINT: shutting down" : "SIGTERM: shutting down");
      break;
    }
    FlushLog();
    if (Clock::now() >= nextSweep) {
      svc.Sweep(Clock::now());
      nextSweep = Clock::now() + sweepEvery;
    }
  }
  if (store->notifier) store->notifier->Stop();
  (*srv)->Stop();  // stops accepting, ends the connections, joins the workers
  logLine("stopped");
  return 0;
}
