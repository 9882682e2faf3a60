#include "server/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/netip.hpp"

namespace wux::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Bodies are read only this far past the limit before the connection is
// dropped: a client streaming an endless upload gets cut off.
constexpr size_t kDiscardFactor = 4;
constexpr uint32_t kHeaderLimit = 8192;

// A request body kept up to a limit; past it the bytes are counted and
// dropped, and past kDiscardFactor times the limit reading fails.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t max = 0;
    size_t seen = 0;
    bool tooLarge = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const size_t n = beast::buffer_bytes(buffers);
      v_.seen += n;
      if (v_.seen > v_.max * kDiscardFactor) {
        ec = http::error::body_limit;
        return 0;
      }
      if (!v_.tooLarge && v_.data.size() + n > v_.max) {
        v_.tooLarge = true;
        std::string().swap(v_.data);
      }
      if (!v_.tooLarge) {
        for (auto b : beast::buffers_range_ref(buffers)) v_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

std::mutex logMu;

std::string addressText(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return AddrPort::FromSockaddr(ep.data()).addr().Unmap().String();
}

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(FrontEnd& fe, tcp::socket sock, std::string key)
      : fe_(fe), addr_(addressText(sock)), stream_(makeStream(std::move(sock), fe)), key_(std::move(key)) {}
  ~Session() override {
    fe_.conns.Unregister(this);
    fe_.conns.Release(key_);
  }

  void Start() {
    fe_.conns.Register(this, this->weak_from_this());
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTLS) {
        self->lowest().expires_after(self->fe_.idleTimeout);
        self->stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->close();
          self->readRequest();
        });
      } else {
        self->readRequest();
      }
    });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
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

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // CappedBody enforces the limit (and boost::none here would compare as
    // "below every length" in this Boost version).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->get().body().max = fe_.svc.limits().maxBody;
    headerDone_ = false;
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    readSome();
  }

  void readSome() {
    lowest().expires_after(fe_.idleTimeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (closing_) return;
    if (ec) return onReadError(ec);
    if (!headerDone_ && parser_->is_header_done()) {
      headerDone_ = true;
      start_ = Clock::now();
      // A declared length over the limit is refused before any of it is read.
      if (auto n = parser_->content_length(); n && *n > fe_.svc.limits().maxBody) return handle(true);
      auto& req = parser_->get();
      if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
        cont_.emplace(http::status::continue_, req.version());
        return http::async_write(stream_, *cont_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->close();
          self->readSome();
        });
      }
    }
    if (!parser_->is_done()) return readSome();
    handle(false);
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
    Reply r{status, rendezvous::encodeErrorNote(text), {}};
    log(parser_ && parser_->is_header_done() ? parser_->get().method_string() : "-", "-", status);
    send(std::move(r), true, false);
  }

  void handle(bool declaredTooLarge) {
    auto& req = parser_->get();
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    const std::string path = percentDecode(target.substr(0, q));
    Request r;
    r.method = req.method_string();
    r.path = path;
    r.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    r.body = req.body().data;
    r.bodyTooLarge = declaredTooLarge || req.body().tooLarge;
    r.client = key_;
    r.now = Clock::now();
    Reply rep = fe_.svc.Handle(r);
    log(r.method, path, rep.status);
    send(std::move(rep), declaredTooLarge || !req.keep_alive(), req.method() == http::verb::head);
  }

  // Logs method, path, status, client address and time taken; never the
  // query (it holds the token) or the body.
  void log(std::string_view method, std::string_view path, int status) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    logLine(fmt::format("{} {} {} {} {:.2f}ms", rendezvous::clip(method), rendezvous::clip(path), status, addr_, ms));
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
    beast::error_code ec;
    if constexpr (!kTLS) lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }

  FrontEnd& fe_;
  std::string addr_;
  Stream stream_;
  std::string key_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<CappedBody>> parser_;
  std::optional<http::response<http::empty_body>> cont_;
  http::response<http::string_body> res_;
  TimePoint start_ = Clock::now();
  bool headerDone_ = false;
  bool closing_ = false;
};

}  // namespace

void startSession(FrontEnd& fe, tcp::socket sock, std::string key) {
  if (fe.tls) {
    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(fe, std::move(sock), std::move(key))->Start();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(fe, std::move(sock), std::move(key))->Start();
  }
}

void logLine(const std::string& line) {
  std::lock_guard lk(logMu);
  std::string out = "wux-rendezvous: " + line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

}  // namespace wux::server
