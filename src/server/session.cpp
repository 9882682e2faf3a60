#include "server/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "server/log.hpp"
#include "server/proxy.hpp"
#include "server/sessionimpl.hpp"

namespace wux::server {

namespace detail {

namespace {

Addr peerOf(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return Addr();
  return AddrPort::FromSockaddr(ep.data()).addr().Unmap();
}

Metrics::Route routeOf(std::string_view method, std::string_view path) {
  if (path == "/healthz") return Metrics::Health;
  if (IsWatchPath(path)) return method == "POST" ? Metrics::Watch : Metrics::Other;
  if (!IsRVPath(path)) return Metrics::Other;
  if (method == "POST") return Metrics::Publish;
  if (method == "GET" || method == "HEAD") return Metrics::Poll;
  return Metrics::Other;
}

}  // namespace

template <class Stream>
Session<Stream>::Session(FrontEnd& fe, tcp::socket sock, std::string key, bool exempt, StoreLane& lane)
    : fe_(fe),
      lane_(lane),
      peer_(peerOf(sock)),
      stream_(makeStream(std::move(sock), fe)),
      key_(std::move(key)),
      exempt_(exempt),
      holdTimer_(stream_.get_executor()) {}

template <class Stream>
Session<Stream>::~Session() {
  fe_.conns.Unregister(this);
  fe_.conns.Release(key_, exempt_);
}

template <class Stream>
void Session<Stream>::Start() {
  fe_.conns.Register(this, this->weak_from_this());
  net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
    if (IsTrusted(self->peer_, self->fe_.trusted)) return self->readProxy();
    self->begin();
  });
}

template <class Stream>
void Session<Stream>::Shutdown() {
  net::post(stream_.get_executor(), [self = this->shared_from_this()] {
    if (!self->held_) return self->close();
    self->stopping_ = true;
    self->endHold();
  });
}

template <class Stream>
void Session<Stream>::Shed() {
  net::post(stream_.get_executor(), [self = this->shared_from_this()] {
    if (self->idle_) self->close();
  });
}

// The client a request comes from: the connection's peer, the client a
// trusted proxy named in its PROXY header, or in X-Forwarded-For.
template <class Stream>
void Session<Stream>::resolveClient(const http::request<CappedBody>& req) {
  reqAddr_ = client_;
  reqKey_ = key_;
  if (proxied_ || !IsTrusted(peer_, fe_.trusted)) return;
  std::string xff;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!xff.empty()) xff += ',';
    xff += it->value();
  }
  if (xff.empty()) return;
  if (auto a = ForwardedClient(xff, fe_.trusted)) {
    reqAddr_ = *a;
    reqKey_ = ClientKey(*a);
  }
}

template <class Stream>
void Session<Stream>::handle(bool declaredTooLarge) {
  if (fe_.metrics) return serveMetrics();
  auto& req = parser_->get();
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  const std::string path = PercentDecode(target.substr(0, q));
  resolveClient(req);
  Request r;
  r.method = req.method_string();
  r.path = path;
  r.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  r.body = req.body().data;
  r.bodyTooLarge = declaredTooLarge || req.body().tooLarge;
  r.client = reqKey_;
  r.now = Clock::now();
  route_ = routeOf(r.method, path);
  Answer a{std::string(r.method), path, declaredTooLarge || !req.keep_alive(), req.method() == http::verb::head};
  // Nothing more is read until the answer is sent, so the request stays
  // as it is meanwhile.
  fe_.svc.Handle(r, lane_, [self = this->shared_from_this(), a = std::move(a)](Reply rep) mutable {
    self->onReply(std::move(rep), std::move(a));
  });
}

template <class Stream>
void Session<Stream>::onReply(Reply rep, Answer a) {
  if (closing_) return;
  if (rep.hold) {
    // Held polls count against the client's cap like connections do;
    // past it the poll is answered at once, unmarked, and the client
    // backs off as from a service that never holds.
    if (fe_.conns.AdmitHold(reqKey_)) return startHold(std::move(*rep.hold), std::move(a));
    const Hold h = std::move(*rep.hold);
    return fe_.svc.Finish(h, Clock::now(), false, lane_,
                          [self = this->shared_from_this(), a = std::move(a)](Reply r) mutable {
                            self->respond(std::move(r), a);
                          });
  }
  respond(std::move(rep), a);
}

template <class Stream>
void Session<Stream>::respond(Reply rep, const Answer& a) {
  if (closing_) return;
  done(a.method, a.path, rep.status);
  send(std::move(rep), a.close, a.head);
}

// The text waits for the store's count of live tokens, which its lane
// bounds by the store's time-out; this worker serves others meanwhile.
template <class Stream>
void Session<Stream>::serveMetrics() {
  auto& req = parser_->get();
  const bool close = !req.keep_alive(), head = req.method() == http::verb::head;
  if (req.target() != "/metrics" || (req.method() != http::verb::get && !head)) {
    return send(Reply{404, rendezvous::encodeErrorNote("未知路径"), {}, {}}, close, head);
  }
  fe_.metrics(lane_, [self = this->shared_from_this(), close, head](std::string text) {
    if (self->closing_) return;
    Reply rep{200, std::move(text), {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, {}};
    self->send(std::move(rep), close, head);
  });
}

// Counts and logs an answered request: method, path, status, client
// address and time taken; never the query (it holds the token) or the body.
template <class Stream>
void Session<Stream>::done(std::string_view method, std::string_view path, int status) {
  const Duration took = Clock::now() - start_;
  fe_.svc.Counters().Count(route_, status, took);
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  LogRequestLine(fmt::format("{} {} {} {} {:.2f}ms", rendezvous::clip(method), rendezvous::clip(path), status,
                             reqAddr_.String(), ms));
}

template <class Stream>
void Session<Stream>::send(Reply rep, bool close, bool head) {
  res_ = {};
  res_.version(11);
  res_.result(static_cast<unsigned>(rep.status));
  res_.set(http::field::content_type, "application/json");
  res_.set(http::field::cache_control, "no-store");
  for (const auto& [k, v] : rep.headers) res_.set(k, v);
  res_.keep_alive(!close);
  if (head) {
    res_.content_length(rep.body.size());
  } else {
    res_.body() = std::move(rep.body);
    res_.prepare_payload();
  }
  lowest().expires_after(fe_.idleTimeout);
  http::async_write(stream_, res_, [self = this->shared_from_this(), close](beast::error_code ec, size_t) {
    if (ec || close) return self->close();
    self->res_ = {};
    self->readRequest();
  });
}

template <class Stream>
void Session<Stream>::close() {
  if (closing_) return;
  closing_ = true;
  setIdle(false);
  if (held_) {
    releaseHold();
    done(held_->method, held_->path, 499);  // answered to nobody: the client left
    held_.reset();
  }
  beast::error_code ec;
  if constexpr (!kTLS) lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest().close();
}

// The members defined here; the other files instantiate their own.
template class Session<beast::tcp_stream>;
template class Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace detail

void StartSession(FrontEnd& fe, detail::tcp::socket sock, std::string key, bool exempt, StoreLane& lane) {
  if (fe.tls) {
    std::make_shared<detail::TLSSession>(fe, std::move(sock), std::move(key), exempt, lane)->Start();
  } else {
    std::make_shared<detail::PlainSession>(fe, std::move(sock), std::move(key), exempt, lane)->Start();
  }
}

}  // namespace wux::server
