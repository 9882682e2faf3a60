#include "server/session.hpp"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "server/body.hpp"
#include "server/log.hpp"
#include "server/proxy.hpp"

namespace wux::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr uint32_t kHeaderLimit = 8192;

Addr peerOf(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return Addr();
  return AddrPort::FromSockaddr(ep.data()).addr().Unmap();
}

Metrics::Route routeOf(std::string_view method, std::string_view path) {
  if (path == "/healthz") return Metrics::Health;
  if (!isRVPath(path)) return Metrics::Other;
  if (method == "POST") return Metrics::Publish;
  if (method == "GET" || method == "HEAD") return Metrics::Poll;
  return Metrics::Other;
}

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(FrontEnd& fe, tcp::socket sock, std::string key, bool exempt, StoreLane& lane)
      : fe_(fe),
        lane_(lane),
        peer_(peerOf(sock)),
        stream_(makeStream(std::move(sock), fe)),
        key_(std::move(key)),
        exempt_(exempt),
        holdTimer_(stream_.get_executor()) {}
  ~Session() override {
    fe_.conns.Unregister(this);
    fe_.conns.Release(key_, exempt_);
  }

  void Start() {
    fe_.conns.Register(this, this->weak_from_this());
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if (isTrusted(self->peer_, self->fe_.trusted)) return self->readProxy();
      self->begin();
    });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->held_) return self->close();
      self->stopping_ = true;
      self->endHold();
    });
  }

  void Shed() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  static Stream makeStream(tcp::socket&& s, FrontEnd& fe) {
    if constexpr (kTLS) {
      return Stream(std::move(s), *fe.tls);
    } else {
      return Stream(std::move(s));
    }
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // A trusted proxy may open with a PROXY protocol header naming the client.
  void readProxy() {
    if (!proxyDeadline_) proxyDeadline_ = Clock::now() + fe_.requestTimeout;
    lowest().expires_at(*proxyDeadline_);
    lowest().async_read_some(buffer_.prepare(512), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->onProxyData();
    });
  }

  void onProxyData() {
    const auto data = buffer_.data();
    auto got = parseProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (auto* st = std::get_if<ProxyParse>(&got)) {
      if (*st == ProxyParse::NeedMore) return readProxy();
      if (*st == ProxyParse::Invalid) return close();
      return begin();  // no header: X-Forwarded-For may name the client
    }
    const ProxyHeader& h = std::get<ProxyHeader>(got);
    buffer_.consume(h.length);
    if (h.source) {
      std::string key = clientKey(*h.source);
      if (!fe_.conns.Rekey(key_, exempt_, key)) return close();
      key_ = std::move(key);
      exempt_ = false;
      client_ = *h.source;
      proxied_ = true;
    }
    begin();
  }

  void begin() {
    if constexpr (kTLS) {
      lowest().expires_after(fe_.requestTimeout);
      stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](beast::error_code ec, size_t used) {
                                if (ec) return self->close();
                                self->buffer_.consume(used);
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  void setIdle(bool idle) {
    if (idle_ == idle) return;
    idle_ = idle;
    fe_.conns.SetIdle(this, idle);
  }

  void readRequest() {
    parser_.emplace();
    parser_->eager(true);
    parser_->header_limit(kHeaderLimit);
    // CappedBody enforces the limit (and boost::none here would compare as
    // "below every length" in this Boost version).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->get().body().max = fe_.svc.limits().maxBody;
    headerDone_ = false;
    started_ = buffer_.size() > 0;  // a pipelined request has begun already
    if (started_) {
      start_ = Clock::now();
      return parse();
    }
    buffer_.shrink_to_fit();
    setIdle(true);
    readSome();
  }

  // Silence may last --idle-timeout; a request, once begun, must be whole
  // within --request-timeout however steadily it trickles in. Raw reads
  // feed the parser, so every byte that arrives counts against silence.
  void readSome() {
    TimePoint deadline = Clock::now() + fe_.idleTimeout;
    if (started_) deadline = std::min(deadline, start_ + fe_.requestTimeout);
    lowest().expires_at(deadline);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              self->onRead(ec);
                            });
  }

  void onRead(beast::error_code ec) {
    if (closing_) return;
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
      setIdle(false);
    }
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
      ec = buffer_.size() == 0 && !parser_->got_some() ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) return onReadError(ec);
    parse();
  }

  // Feeds what was read to the parser: on to the head's checks, the body,
  // the answer, or another read.
  void parse() {
    while (!parser_->is_done()) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return readSome();
      if (ec) return onReadError(ec);
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        if (!checkHeader()) return;
      }
      if (used == 0 && !parser_->is_done()) return readSome();
    }
    handle(false);
  }

  // Runs once the head is in; false when the request was answered already.
  bool checkHeader() {
    auto& req = parser_->get();
    // Beast refuses conflicting lengths, lengths with a sign or too many
    // digits, and a length beside Transfer-Encoding. A transfer coding other
    // than plain chunked is refused too: a proxy in front may read it
    // differently (request smuggling).
    if (req.count(http::field::transfer_encoding) &&
        !beast::iequals(req[http::field::transfer_encoding], "chunked")) {
      fail(400, "请求格式错误");
      return false;
    }
    // A declared length over the limit is refused before any of it is read.
    if (auto n = parser_->content_length(); n && *n > fe_.svc.limits().maxBody) {
      handle(true);
      return false;
    }
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      cont_.emplace(http::status::continue_, req.version());
      http::async_write(stream_, *cont_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->parse();
      });
      return false;
    }
    return true;
  }

  // A request that breaks the HTTP rules is answered, then the connection
  // closes; a peer that went away, a time-out or an endless body just close.
  void onReadError(beast::error_code ec) {
    static const auto& httpErrors = beast::error_code(http::error::bad_target).category();
    if (ec == http::error::header_limit) return fail(431, "请求头过大");
    if (ec.category() == httpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::body_limit) {
      return fail(400, "请求格式错误");
    }
    close();
  }

  // Answers a request that cannot be read further, then closes.
  void fail(int status, std::string_view text) {
    route_ = Metrics::Other;
    done(parser_ && parser_->is_header_done() ? parser_->get().method_string() : "-", "-", status);
    send(Reply{status, rendezvous::encodeErrorNote(text), {}, {}}, true, false);
  }

  // The client a request comes from: the connection's peer, the client a
  // trusted proxy named in its PROXY header, or in X-Forwarded-For.
  void resolveClient(const http::request<CappedBody>& req) {
    reqAddr_ = client_;
    reqKey_ = key_;
    if (proxied_ || !isTrusted(peer_, fe_.trusted)) return;
    std::string xff;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!xff.empty()) xff += ',';
      xff += it->value();
    }
    if (xff.empty()) return;
    if (auto a = forwardedClient(xff, fe_.trusted)) {
      reqAddr_ = *a;
      reqKey_ = clientKey(*a);
    }
  }

  void handle(bool declaredTooLarge) {
    if (fe_.metrics) return serveMetrics();
    auto& req = parser_->get();
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    const std::string path = percentDecode(target.substr(0, q));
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

  // How the current request is answered.
  struct Answer {
    std::string method, path;
    bool close = false, head = false;
  };

  void onReply(Reply rep, Answer a) {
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

  void respond(Reply rep, const Answer& a) {
    if (closing_) return;
    done(a.method, a.path, rep.status);
    send(std::move(rep), a.close, a.head);
  }

  // The text waits for the store's count of live tokens, which its lane
  // bounds by the store's time-out; this worker serves others meanwhile.
  void serveMetrics() {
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

  // A held poll keeps only what its answer needs: the request and the read
  // buffer go, a timer bounds the hold, and a wait on the socket notices a
  // client that leaves.
  void startHold(Hold h, Answer a) {
    held_ = Held{std::move(h), std::move(a.method), std::move(a.path), reqKey_, a.close, a.head};
    held_->seq = ++holdSeq_;
    route_ = Metrics::Held;
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    watch();
    if (!held_) return;
    holdTimer_.expires_after(held_->hold.bound);
    holdTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->held_) return;
      self->endHold();
    });
    watchPeer();
  }

  // Ends the hold without news (its bound, or shutdown): answers with what
  // the store holds.
  void endHold() {
    fe_.svc.Finish(held_->hold, Clock::now(), true, lane_,
                   [self = this->shared_from_this(), seq = held_->seq](Reply r) { self->finishHold(seq, std::move(r)); });
  }

  // Registers for a wake-up, then reads the store: a publish between the
  // two is seen by one or the other. A wake-up is bound to its registration
  // (gen), so a late one from an earlier hold is ignored.
  void watch() {
    const uint64_t gen = ++wakeGen_;
    held_->gen = gen;
    std::weak_ptr<Session> weak = this->shared_from_this();
    held_->hubId = fe_.svc.hub().Add(held_->hold.token, [weak, gen, ex = stream_.get_executor()] {
      net::post(ex, [weak, gen] {
        if (auto s = weak.lock()) s->onWake(gen);
      });
    });
    fe_.svc.Check(held_->hold, Clock::now(), lane_,
                  [self = this->shared_from_this(), seq = held_->seq](std::optional<Reply> r) {
                    if (r) self->finishHold(seq, std::move(*r));
                  });
  }

  void onWake(uint64_t gen) {
    if (!held_ || held_->gen != gen || closing_) return;
    held_->hubId = 0;  // the hub dropped the registration when it woke us
    watch();
  }

  void watchPeer() {
    lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->held_) return;
      char c;
      const ssize_t n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // a pipelined request: the hold's bound ends it
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchPeer();
      self->close();  // the client went away: release the hold at once
    });
  }

  void releaseHold() {
    if (!held_) return;
    if (held_->hubId) fe_.svc.hub().Remove(held_->hold.token, held_->hubId);
    fe_.conns.ReleaseHold(held_->key);
    holdTimer_.cancel();
    beast::error_code ec;
    lowest().socket().cancel(ec);  // the wait in watchPeer
  }

  // Answers hold seq, unless it ended already (a store call's answer may
  // come after another one ended it, or after a later hold began).
  void finishHold(uint64_t seq, Reply r) {
    if (!held_ || held_->seq != seq || closing_) return;
    releaseHold();
    Held h = std::move(*held_);
    held_.reset();
    done(h.method, h.path, r.status);
    send(std::move(r), h.close || stopping_, h.head);
  }

  // Counts and logs an answered request: method, path, status, client
  // address and time taken; never the query (it holds the token) or the body.
  void done(std::string_view method, std::string_view path, int status) {
    const Duration took = Clock::now() - start_;
    fe_.svc.metrics().Request(route_, status, took);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    logRequestLine(fmt::format("{} {} {} {} {:.2f}ms", rendezvous::clip(method), rendezvous::clip(path), status,
                               reqAddr_.String(), ms));
  }

  void send(Reply rep, bool close, bool head) {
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

  void close() {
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

  struct Held {
    Hold hold;
    std::string method, path;
    std::string key;  // the client's, for the per-client count of held polls
    bool close = false, head = false;
    uint64_t hubId = 0;  // registration with the hub, 0 when none
    uint64_t gen = 0;
    uint64_t seq = 0;  // which hold of this connection
  };

  FrontEnd& fe_;
  StoreLane& lane_;          // this worker's way to the store
  const Addr peer_;          // the connection's own peer
  Addr client_ = peer_;      // the client: the peer, or whom its PROXY header named
  Addr reqAddr_ = peer_;     // the current request's client
  Stream stream_;
  std::string key_;          // the connection's count in the table
  bool exempt_;              // a trusted proxy's own connection: no per-key cap
  std::string reqKey_;       // the current request's client key
  bool proxied_ = false;     // a PROXY header named the client
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<CappedBody>> parser_;
  std::optional<http::response<http::empty_body>> cont_;
  http::response<http::string_body> res_;
  net::steady_timer holdTimer_;
  std::optional<Held> held_;
  std::optional<TimePoint> proxyDeadline_;
  uint64_t wakeGen_ = 0;
  uint64_t holdSeq_ = 0;
  TimePoint start_ = Clock::now();
  Metrics::Route route_ = Metrics::Other;
  bool headerDone_ = false;
  bool started_ = false;   // the current request's first byte is in
  bool idle_ = false;      // waiting for a request with nothing of it read
  bool closing_ = false;
  bool stopping_ = false;  // the server is shutting down: close after the answer
};

}  // namespace

void startSession(FrontEnd& fe, tcp::socket sock, std::string key, bool exempt, StoreLane& lane) {
  if (fe.tls) {
    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(fe, std::move(sock), std::move(key), exempt, lane)
        ->Start();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(fe, std::move(sock), std::move(key), exempt, lane)->Start();
  }
}

}  // namespace wux::server
