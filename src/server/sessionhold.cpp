// Held polls: a poll that asks to wait is kept open, with nothing of its
// request but what the answer needs, until a publish for its token wakes
// it, its bound ends, the service stops or the client leaves.
#include "server/sessionimpl.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

namespace wux::server::detail {

// A held poll keeps only what its answer needs: the request and the read
// buffer go, a timer bounds the hold, and a wait on the socket notices a
// client that leaves.
template <class Stream>
void Session<Stream>::startHold(Hold h, Answer a) {
  const bool isWatch = !h.watch.empty();
  held_ = Held{std::move(h), std::move(a.method), std::move(a.path), reqKey_, a.close, a.head};
  held_->tokens = held_->hold.Tokens();
  held_->hubIds.assign(held_->tokens.size(), 0);
  held_->seq = ++holdSeq_;
  route_ = isWatch ? Metrics::HeldWatch : Metrics::Held;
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
template <class Stream>
void Session<Stream>::endHold() {
  fe_.svc.Finish(held_->hold, Clock::now(), true, lane_,
                 [self = this->shared_from_this(), seq = held_->seq](Reply r) { self->finishHold(seq, std::move(r)); });
}

// Registers for a wake-up, then reads the store: a publish between the
// two is seen by one or the other. A wake-up is bound to its registration
// (gen), so a late one from an earlier hold is ignored.
template <class Stream>
void Session<Stream>::watch() {
  held_->gen = ++wakeGen_;
  for (size_t i = 0; i < held_->tokens.size(); ++i) watchToken(i);
  fe_.svc.Check(held_->hold, Clock::now(), lane_,
                [self = this->shared_from_this(), seq = held_->seq](std::optional<Reply> r) {
                  if (r) self->finishHold(seq, std::move(*r));
                });
}

template <class Stream>
void Session<Stream>::watchToken(size_t i) {
  std::weak_ptr<Session> weak = this->shared_from_this();
  held_->hubIds[i] = fe_.svc.Wakeups().Add(held_->tokens[i], [weak, gen = held_->gen, i, ex = stream_.get_executor()] {
    net::post(ex, [weak, gen, i] {
      if (auto s = weak.lock()) s->onWake(gen, i);
    });
  });
}

// A publish under one token: registered again, and only that token read.
template <class Stream>
void Session<Stream>::onWake(uint64_t gen, size_t i) {
  if (!held_ || held_->gen != gen || closing_) return;
  held_->hubIds[i] = 0;  // the hub dropped the registration when it woke us
  watchToken(i);
  fe_.svc.Check(held_->hold.Only(i), Clock::now(), lane_,
                [self = this->shared_from_this(), seq = held_->seq](std::optional<Reply> r) {
                  if (r) self->finishHold(seq, std::move(*r));
                });
}

template <class Stream>
void Session<Stream>::watchPeer() {
  lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
    if (ec || !self->held_) return;
    char c;
    const ssize_t n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // a pipelined request: the hold's bound ends it
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchPeer();
    self->close();  // the client went away: release the hold at once
  });
}

template <class Stream>
void Session<Stream>::releaseHold() {
  if (!held_) return;
  for (size_t i = 0; i < held_->tokens.size(); ++i)
    if (held_->hubIds[i]) fe_.svc.Wakeups().Remove(held_->tokens[i], held_->hubIds[i]);
  fe_.conns.ReleaseHold(held_->key);
  holdTimer_.cancel();
  beast::error_code ec;
  lowest().socket().cancel(ec);  // the wait in watchPeer
}

// Answers hold seq, unless it ended already (a store call's answer may
// come after another one ended it, or after a later hold began).
template <class Stream>
void Session<Stream>::finishHold(uint64_t seq, Reply r) {
  if (!held_ || held_->seq != seq || closing_) return;
  releaseHold();
  Held h = std::move(*held_);
  held_.reset();
  done(h.method, h.path, r.status);
  send(std::move(r), h.close || stopping_, h.head);
}

#define WUX_SESSION_HOLD(S)                     \
  template void S::startHold(Hold, Answer);     \
  template void S::endHold();                   \
  template void S::watch();                     \
  template void S::watchToken(size_t);          \
  template void S::onWake(uint64_t, size_t);    \
  template void S::watchPeer();                 \
  template void S::releaseHold();               \
  template void S::finishHold(uint64_t, Reply);
WUX_SESSION_HOLD(PlainSession)
WUX_SESSION_HOLD(TLSSession)
#undef WUX_SESSION_HOLD

}  // namespace wux::server::detail
