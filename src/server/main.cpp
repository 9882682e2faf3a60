// wux-rendezvous: the HTTP rendezvous service of wux.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/httpd.hpp"
#include "server/options.hpp"
#include "server/service.hpp"
#include "server/stores.hpp"

using namespace wux;
using namespace wux::server;
namespace net = boost::asio;

namespace {

// Descriptors kept for listeners, store connections and the like.
constexpr rlim_t kReservedFiles = 64;
// Request log lines reach standard error at most this late.
constexpr auto kLogDelay = std::chrono::milliseconds(100);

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

bool ignoredAtStart(int sig) {
  struct sigaction sa{};
  return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// The main thread's housekeeping, all on one io_context: the stop signals,
// the sweep of expired tokens (through the store's lane, so a shared store
// never holds this thread up) and writing out the request log.
class Housekeeping {
 public:
  Housekeeping(net::io_context& io, Service& svc, Duration sweepEvery)
      : io_(io), svc_(svc), lane_(svc.Records().NewLane(io)), sweepEvery_(sweepEvery), sweep_(io), flush_(io) {}

  void Start() {
    scheduleSweep();
    // The first request line after a write arms one flush: no timer runs
    // while nothing is logged.
    SetLogFlushHook([this] { net::post(io_, [this] { armFlush(); }); });
  }
  void Stop() {
    SetLogFlushHook(nullptr);
    sweep_.cancel();
    flush_.cancel();
  }
  // Whether the store answered (it logs the reason when not).
  void Probe() {
    lane_->Size([](Result<size_t> live) {
      if (live) LogLine(fmt::format("store: answering, {} live tokens", *live));
    });
  }

 private:
  void scheduleSweep() {
    sweep_.expires_after(sweepEvery_);
    sweep_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      lane_->Sweep(Clock::now(), [this](size_t) { scheduleSweep(); });
    });
  }
  void armFlush() {
    if (flushArmed_) return;
    flushArmed_ = true;
    flush_.expires_after(kLogDelay);
    flush_.async_wait([this](const boost::system::error_code&) {
      flushArmed_ = false;
      FlushLog();
    });
  }

  net::io_context& io_;
  Service& svc_;
  std::unique_ptr<StoreLane> lane_;
  const Duration sweepEvery_;
  net::steady_timer sweep_;
  net::steady_timer flush_;
  bool flushArmed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return fail(opts.error().text() + "\n(see wux-rendezvous --help)", 2);
  if (opts->help) {
    fputs(Usage().c_str(), stdout);
    fflush(stdout);
    return 0;
  }

  // SIGINT and SIGTERM stop the service through Asio's signal set, whatever
  // thread they reach. A SIGINT ignored by whoever started the service
  // stays ignored; SIGTERM always stops it.
  net::io_context io(1);
  net::signal_set stop(io);
  stop.add(SIGTERM);
  if (!ignoredAtStart(SIGINT)) stop.add(SIGINT);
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

  // Expired tokens are swept here as well as lazily on publish.
  const Duration sweepEvery = std::clamp<Duration>(opts->limits.store.ttl / 4, std::chrono::milliseconds(100),
                                                   std::chrono::seconds(30));
  Housekeeping house(io, svc, sweepEvery);
  house.Start();
  if (store->notifier) house.Probe();
  stop.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    LogLine(sig == SIGINT ? "SIGINT: shutting down" : "SIGTERM: shutting down");
    house.Stop();
    io.stop();
  });
  io.run();

  if (store->notifier) store->notifier->Stop();
  (*srv)->Stop();  // stops accepting, ends the connections, joins the workers
  LogLine("stopped");
  return 0;
}
