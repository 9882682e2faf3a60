#include "server/httpd.hpp"

#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/netip.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "server/proxy.hpp"
#include "server/session.hpp"

namespace wux::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How long Stop lets the connections finish their answers.
constexpr auto kStopGrace = std::chrono::seconds(2);

Result<int> bindListener(const std::string& listen, std::string& shown) {
  auto hp = SplitHostPort(listen);
  if (!hp || !hp->hasPort || hp->port.empty()) return Errorf("--listen {}: want HOST:PORT", Quote(listen));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = getaddrinfo(host, hp->port.c_str(), &hints, &res); rc != 0) {
    return Errorf("--listen {}: {}", Quote(listen), gai_strerror(rc));
  }
  Defer freeRes([&] { freeaddrinfo(res); });
  int lastErr = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto sock = sys::Socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, false);
    if (!sock) {
      lastErr = SysErrnoOf(sock.error());
      continue;
    }
    const int fd = *sock;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      shown = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  return Error::Sys(fmt::format("listen {}: {}", listen, strerror(lastErr)), lastErr);
}

Result<std::optional<net::ssl::context>> tlsContext(const Options& opts) {
  if (opts.tlsCert.empty()) return std::optional<net::ssl::context>();
  std::string cert, key;
  if (!ReadFile(opts.tlsCert, cert)) return PathError("open", opts.tlsCert, errno);
  if (!ReadFile(opts.tlsKey, key)) return PathError("open", opts.tlsKey, errno);
  std::optional<net::ssl::context> ctx(std::in_place, net::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain(net::buffer(cert), ec);
  if (!ec) ctx->use_private_key(net::buffer(key), net::ssl::context::pem, ec);
  std::fill(key.begin(), key.end(), '\0');
  if (ec) return Error("cannot start the HTTPS server (check the certificate and key)");
  return ctx;
}

// The workers: one io_context per thread, so that a connection's handlers
// never run concurrently and the threads share no scheduler. New
// connections go to them in turn.
// Each worker reaches the store through a lane of its own.
struct Workers {
  Workers(unsigned n, Store& store) {
    for (unsigned i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<net::io_context>(1));
      lanes.push_back(store.NewLane(*iocs.back()));
    }
  }
  size_t Next() { return turn++ % iocs.size(); }

  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::unique_ptr<StoreLane>> lanes;  // before the io_contexts go
  std::atomic<size_t> turn{0};
};

// One listening socket and the accept loop that feeds it to sessions.
struct Listener {
  Listener(Workers& w, FrontEnd& fe) : workers(w), acceptor(*w.iocs[0]), retry(*w.iocs[0]), fe(fe) {}

  void Accept() {
    const size_t w = workers.Next();
    acceptor.async_accept(*workers.iocs[w], [this, w](boost::system::error_code ec, tcp::socket sock) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](boost::system::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      Admit(std::move(sock), *workers.lanes[w]);
      Accept();
    });
  }

  void Admit(tcp::socket sock, StoreLane& lane) {
    boost::system::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    if (ec) return;
    const Addr addr = AddrPort::FromSockaddr(peer.data()).addr().Unmap();
    std::string key = ClientKey(addr);
    // A trusted proxy carries many clients: its own address is not capped;
    // the clients it names are, by their own keys.
    const bool exempt = IsTrusted(addr, fe.trusted);
    if (fe.conns.Admit(key, exempt) != ConnTable::Admission::Admitted) {
      sock.close(ec);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    StartSession(fe, std::move(sock), std::move(key), exempt, lane);
  }

  void Close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }

  Workers& workers;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  FrontEnd& fe;
};

Error openListener(Listener& l, const std::string& listen, std::string& shown) {
  auto fd = bindListener(listen, shown);
  if (!fd) return fd.error();
  auto bound = ParseAddrPort(shown);
  const bool v6 = bound && bound->addr().Is6();
  boost::system::error_code ec;
  l.acceptor.assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error("cannot start the HTTP server");
  }
  l.Accept();
  return {};
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Options& o, Service& svc, std::optional<net::ssl::context> tls, unsigned threads)
      : workers(threads, svc.Records()),
        tls(std::move(tls)),
        conns(o.maxConnections, o.maxPerIP),
        metricsConns(64, 64),
        fe{svc, conns, o.idleTimeout, o.requestTimeout, this->tls ? &*this->tls : nullptr, o.trustedProxies, {}},
        metricsFe{svc, metricsConns, o.idleTimeout, o.requestTimeout, nullptr, {},
                  [this](StoreLane& lane, std::function<void(std::string)> done) {
                    MetricsText(lane, std::move(done));
                  }},
        main(workers, fe),
        metrics(workers, metricsFe) {}

  // A store that does not answer in time leaves the live tokens out; the
  // rest is this process's own.
  void MetricsText(StoreLane& lane, std::function<void(std::string)> done) {
    lane.Size([this, done = std::move(done)](Result<size_t> live) {
      Metrics::Gauges g;
      g.liveTokensKnown = live.has_value();
      if (live) g.liveTokens = *live;
      if (!live) fe.svc.Counters().StoreError();
      g.openConnections = conns.Open();
      g.heldPolls = conns.Held();
      g.shed = conns.Shed();
      g.refused = conns.Refused();
      done(fe.svc.Counters().Render(g));
    });
  }

  Workers workers;
  std::optional<net::ssl::context> tls;
  ConnTable conns;
  ConnTable metricsConns;
  FrontEnd fe;
  FrontEnd metricsFe;
  Listener main;
  Listener metrics;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Options& opts, Service& svc) {
  auto tls = tlsContext(opts);
  if (!tls) return tls.error();
  const unsigned threads = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<HttpServer> s(new HttpServer);
  const bool https = tls->has_value();
  s->impl_ = std::make_unique<Impl>(opts, svc, std::move(*tls), threads);
  Impl& im = *s->impl_;
  std::string shown;
  if (Error e = openListener(im.main, opts.listen, shown)) return e;
  s->url_ = (https ? "https://" : "http://") + shown;
  if (!opts.metricsListen.empty()) {
    std::string metricsShown;
    if (Error e = openListener(im.metrics, opts.metricsListen, metricsShown)) return e;
    s->metricsURL_ = "http://" + metricsShown + "/metrics";
  }
  for (auto& ioc : im.workers.iocs) {
    im.threads.emplace_back([&ioc] {
      auto busy = net::make_work_guard(*ioc);  // idle workers wait for connections
      ioc->run();
    });
  }
  return s;
}

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& im = *impl_;
  im.stopped = true;
  net::post(*im.workers.iocs[0], [&im] {
    im.main.Close();
    im.metrics.Close();
  });
  im.conns.ShutdownAll();
  im.metricsConns.ShutdownAll();
  // Connections end within a few writes; whatever is still busy after the
  // grace is cut off with the io_context.
  const TimePoint grace = Clock::now() + kStopGrace;
  im.conns.WaitClosed(grace);
  im.metricsConns.WaitClosed(grace);
  for (auto& ioc : im.workers.iocs) ioc->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace wux::server
