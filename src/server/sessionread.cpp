// Reading a request within its bounds: an optional PROXY header from a
// trusted proxy, the TLS handshake, then each request's head and body
// under the time and size limits, refusing what a proxy in front could
// read differently.
#include "server/sessionimpl.hpp"

#include <boost/asio/write.hpp>
#include <limits>

#include "server/proxy.hpp"

namespace wux::server::detail {

namespace {

constexpr uint32_t kHeaderLimit = 8192;

}  // namespace

// A trusted proxy may open with a PROXY protocol header naming the client.
template <class Stream>
void Session<Stream>::readProxy() {
  if (!proxyDeadline_) proxyDeadline_ = Clock::now() + fe_.requestTimeout;
  lowest().expires_at(*proxyDeadline_);
  lowest().async_read_some(buffer_.prepare(512), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->onProxyData();
  });
}

template <class Stream>
void Session<Stream>::onProxyData() {
  const auto data = buffer_.data();
  auto got = ParseProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (auto* st = std::get_if<ProxyParse>(&got)) {
    if (*st == ProxyParse::NeedMore) return readProxy();
    if (*st == ProxyParse::Invalid) return close();
    return begin();  // no header: X-Forwarded-For may name the client
  }
  const ProxyHeader& h = std::get<ProxyHeader>(got);
  buffer_.consume(h.length);
  if (h.source) {
    std::string key = ClientKey(*h.source);
    if (!fe_.conns.Rekey(key_, exempt_, key)) return close();
    key_ = std::move(key);
    exempt_ = false;
    client_ = *h.source;
    proxied_ = true;
  }
  begin();
}

template <class Stream>
void Session<Stream>::begin() {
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

template <class Stream>
void Session<Stream>::readRequest() {
  parser_.emplace();
  parser_->eager(true);
  parser_->header_limit(kHeaderLimit);
  // CappedBody enforces the limit (and boost::none here would compare as
  // "below every length" in this Boost version).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->get().body().max = fe_.svc.Settings().maxBody;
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
template <class Stream>
void Session<Stream>::readSome() {
  TimePoint deadline = Clock::now() + fe_.idleTimeout;
  if (started_) deadline = std::min(deadline, start_ + fe_.requestTimeout);
  lowest().expires_at(deadline);
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            self->buffer_.commit(n);
                            self->onRead(ec);
                          });
}

template <class Stream>
void Session<Stream>::onRead(beast::error_code ec) {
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
template <class Stream>
void Session<Stream>::parse() {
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
template <class Stream>
bool Session<Stream>::checkHeader() {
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
  if (auto n = parser_->content_length(); n && *n > fe_.svc.Settings().maxBody) {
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
template <class Stream>
void Session<Stream>::onReadError(beast::error_code ec) {
  static const auto& httpErrors = beast::error_code(http::error::bad_target).category();
  if (ec == http::error::header_limit) return fail(431, "请求头过大");
  if (ec.category() == httpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::body_limit) {
    return fail(400, "请求格式错误");
  }
  close();
}

// Answers a request that cannot be read further, then closes.
template <class Stream>
void Session<Stream>::fail(int status, std::string_view text) {
  route_ = Metrics::Other;
  done(parser_ && parser_->is_header_done() ? parser_->get().method_string() : "-", "-", status);
  send(Reply{status, rendezvous::encodeErrorNote(text), {}, {}}, true, false);
}

#define WUX_SESSION_READ(S)                                  \
  template void S::readProxy();                              \
  template void S::onProxyData();                            \
  template void S::begin();                                  \
  template void S::readRequest();                            \
  template void S::readSome();                               \
  template void S::onRead(beast::error_code);                \
  template void S::parse();                                  \
  template bool S::checkHeader();                            \
  template void S::onReadError(beast::error_code);           \
  template void S::fail(int, std::string_view);
WUX_SESSION_READ(PlainSession)
WUX_SESSION_READ(TLSSession)
#undef WUX_SESSION_READ

}  // namespace wux::server::detail
