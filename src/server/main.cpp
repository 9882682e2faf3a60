// wux-rendezvous: the HTTP rendezvous service of wux.
#include <signal.h>

#include <cstdio>

#include "server/httpd.hpp"
#include "server/options.hpp"
#include "server/service.hpp"

using namespace wux;
using namespace wux::server;

int main(int argc, char** argv) {
  auto opts = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    fprintf(stderr, "wux-rendezvous: %s\n(see wux-rendezvous --help)\n", opts.error().text().c_str());
    fflush(stderr);
    return 2;
  }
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

  Service svc(opts->limits, NewMemoryStore(opts->limits.store));
  auto srv = HttpServer::Start(*opts, svc);
  if (!srv) {
    fprintf(stderr, "wux-rendezvous: %s\n", srv.error().text().c_str());
    fflush(stderr);
    return 1;
  }
  logLine("listening on " + (*srv)->URL());

  // Expired tokens are swept here as well as lazily on publish.
  const Duration sweepEvery = std::clamp<Duration>(opts->limits.store.ttl / 4, std::chrono::milliseconds(100),
                                                   std::chrono::seconds(30));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sweepEvery).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      logLine(sig == SIGINT ? "SIGINT: shutting down" : "SIGTERM: shutting down");
      break;
    }
    svc.Sweep(Clock::now());
  }
  (*srv)->Stop();  // stops accepting, ends the connections, joins the workers
  logLine("stopped");
  return 0;
}
