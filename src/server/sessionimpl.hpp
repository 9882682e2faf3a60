// The connection class behind startSession, shared by the files that
// define it: session.cpp (its life, routing and answers), sessionread.cpp
// (reading a request within the time and size bounds) and sessionhold.cpp
// (held polls). Each connection's handlers run on its worker's thread.
#pragma once

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "server/body.hpp"
#include "server/session.hpp"

namespace wux::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(FrontEnd& fe, tcp::socket sock, std::string key, bool exempt, StoreLane& lane);
  ~Session() override;

  void Start();
  void Shutdown() override;
  void Shed() override;

 private:
  // How the current request is answered.
  struct Answer {
    std::string method, path;
    bool close = false, head = false;
  };

  struct Held {
    Hold hold;
    std::string method, path;
    std::string key;  // the client's, for the per-client count of held polls
    bool close = false, head = false;
    std::vector<std::string> tokens;  // what it is woken for (a watch: several)
    std::vector<uint64_t> hubIds;     // registration per token with the hub, 0 when none
    uint64_t gen = 0;
    uint64_t seq = 0;  // which hold of this connection
  };

  static Stream makeStream(tcp::socket&& s, FrontEnd& fe) {
    if constexpr (kTLS) {
      return Stream(std::move(s), *fe.tls);
    } else {
      return Stream(std::move(s));
    }
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  void setIdle(bool idle) {
    if (idle_ == idle) return;
    idle_ = idle;
    fe_.conns.SetIdle(this, idle);
  }

  // Reading a request (sessionread.cpp).
  void readProxy();
  void onProxyData();
  void begin();
  void readRequest();
  void readSome();
  void onRead(beast::error_code ec);
  void parse();
  bool checkHeader();
  void onReadError(beast::error_code ec);
  void fail(int status, std::string_view text);

  // Routing and answers (session.cpp).
  void resolveClient(const http::request<CappedBody>& req);
  void handle(bool declaredTooLarge);
  void onReply(Reply rep, Answer a);
  void respond(Reply rep, const Answer& a);
  void serveMetrics();
  void done(std::string_view method, std::string_view path, int status);
  void send(Reply rep, bool close, bool head);
  void close();

  // Held polls (sessionhold.cpp).
  void startHold(Hold h, Answer a);
  void endHold();
  void watch();
  void watchToken(size_t i);
  void onWake(uint64_t gen, size_t i);
  void watchPeer();
  void releaseHold();
  void finishHold(uint64_t seq, Reply r);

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

using PlainSession = Session<beast::tcp_stream>;
using TLSSession = Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace wux::server::detail
