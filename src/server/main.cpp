// wux-rendezvous: the HTTP rendezvous service of wux.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "base/sys.hpp"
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
  LogLine(fmt::format("open files: limit {}", rl.rlim_cur));
  if (rl.rlim_cur != RLIM_INFINITY && o.maxConnections + kReservedFiles > rl.rlim_cur) {
    const auto fit = static_cast<unsigned>(rl.rlim_cur > 2 * kReservedFiles ? rl.rlim_cur - kReservedFiles : 64);
    LogLine(fmt::format("--max-connections {} lowered to {} to fit the open-files limit", o.maxConnections, fit));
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
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return fail(opts.error().text() + "\n(see wux-rendezvous --help)", 2);
  if (opts->help) {
    fputs(Usage().c_str(), stdout);
    fflush(stdout);
    return 0;
  }

  // SIGINT and SIGTERM arrive through the signal pipe, on this thread
  // alone: they stay blocked while the worker threads start (which inherit
  // the mask) and are unblocked here below. A SIGINT ignored by whoever
  // started the service stays ignored; SIGTERM always stops it.
  // (Catch unblocks the signal it catches, so it comes first.)
  sys::signals::Catch(SIGINT, false);
  sys::signals::Catch(SIGTERM, true);
  if (sys::signals::Fd() < 0) return fail("cannot make the signal pipe", 1);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit(*opts);

  std::optional<TurnIssuer> turn;
  if (!opts->turnServers.empty()) {
    auto secret = ReadSecretFile(opts->turnSecretFile);
    if (!secret) return fail("--turn-secret-file: " + secret.error().text(), 1);
    turn.emplace(TurnConfig{opts->turnServers, std::move(*secret), opts->turnTTL});
  }
  auto store = OpenStore(*opts, LogLine);
  if (!store) return fail(store.error().text(), 1);
  Service svc(opts->limits, std::move(store->store), std::move(turn));
  auto srv = HttpServer::Start(*opts, svc);
  if (!srv) return fail(srv.error().text(), 1);
  if (store->notifier) store->notifier->Start(svc.Wakeups());
  if (!(*srv)->MetricsURL().empty()) LogLine("metrics at " + (*srv)->MetricsURL());
  LogLine("listening on " + (*srv)->URL());

  // The request log is written out every 100 ms; expired tokens are swept
  // here as well as lazily on publish.
  const Duration sweepEvery = std::clamp<Duration>(opts->limits.store.ttl / 4, std::chrono::milliseconds(100),
                                                   std::chrono::seconds(30));
  TimePoint nextSweep = Clock::now() + sweepEvery;
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) {
    int sig = 0;
    pollfd pfd{sys::signals::Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) {
      sys::signals::Drain([&](int s) {
        if (s == SIGINT || s == SIGTERM) sig = s;
      });
    }
    if (sig != 0) {
      LogLine(sig == SIGINT ? "SIGINT: shutting down" : "SIGTERM: shutting down");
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
  LogLine("stopped");
  return 0;
}
