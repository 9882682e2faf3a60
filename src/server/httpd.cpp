#include "server/httpd.hpp"

#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/netip.hpp"
#include "base/text.hpp"
#include "server/session.hpp"

namespace wux::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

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
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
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

}  // namespace

struct HttpServer::Impl {
  Impl(const Options& o, Service& svc, std::optional<net::ssl::context> tls, unsigned threads)
      : ioc(static_cast<int>(threads)),
        tls(std::move(tls)),
        acceptor(ioc),
        retry(ioc),
        conns(o.maxConnections, o.maxPerIP),
        fe{svc, conns, o.idleTimeout, this->tls ? &*this->tls : nullptr} {}

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket sock) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](boost::system::error_code e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(sock));
      accept();
    });
  }

  void admit(tcp::socket sock) {
    boost::system::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    if (ec) return;
    std::string key = clientKey(peer.data());
    if (!conns.Admit(key)) {
      sock.close(ec);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    startSession(fe, std::move(sock), std::move(key));
  }

  net::io_context ioc;
  std::optional<net::ssl::context> tls;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  ConnTable conns;
  FrontEnd fe;
  std::vector<std::thread> workers;
  bool stopped = false;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Options& opts, Service& svc) {
  auto tls = tlsContext(opts);
  if (!tls) return tls.error();
  std::string shown;
  auto fd = bindListener(opts.listen, shown);
  if (!fd) return fd.error();
  const unsigned threads = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<HttpServer> s(new HttpServer);
  s->url_ = (*tls ? "https://" : "http://") + shown;
  s->impl_ = std::make_unique<Impl>(opts, svc, std::move(*tls), threads);
  Impl& im = *s->impl_;
  boost::system::error_code ec;
  auto bound = ParseAddrPort(shown);
  const bool v6 = bound && bound->addr().Is6();
  im.acceptor.assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error("cannot start the HTTP server");
  }
  im.accept();
  for (unsigned i = 0; i < threads; ++i) im.workers.emplace_back([&im] { im.ioc.run(); });
  return s;
}

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& im = *impl_;
  im.stopped = true;
  net::post(im.ioc, [&im] {
    boost::system::error_code ec;
    im.acceptor.close(ec);
    im.retry.cancel();
  });
  im.conns.ShutdownAll();
  // Connections end within a few writes; whatever is still busy after the
  // grace is cut off with the io_context.
  for (int i = 0; i < 200 && im.conns.Open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  im.ioc.stop();
  for (auto& t : im.workers) t.join();
  im.workers.clear();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace wux::server
