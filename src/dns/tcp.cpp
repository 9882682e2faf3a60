// DNS over TCP (RFC 7766): client connections, each message framed by a
// two-byte length, and one upstream connection per query that came over
// TCP (a client asks over TCP after a truncated UDP answer, so its
// question needs TCP upstream too).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"
#include "dns/forwarder.hpp"

namespace wux::dns {

namespace {

constexpr size_t kReadChunk = 4096;
// Answers waiting for a client that does not read: past this it is closed.
constexpr size_t kMaxOutput = 256 * 1024;
constexpr int kAcceptBatch = 16;

void frame(std::vector<uint8_t>& out, Bytes msg) {
  out.push_back(static_cast<uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
}

size_t framedSize(const std::vector<uint8_t>& buf) {
  return buf.size() < 2 ? SIZE_MAX : 2 + (static_cast<size_t>(buf[0]) << 8 | buf[1]);
}

}  // namespace

void Forwarder::onAccept(size_t i) {
  for (int k = 0; k < kAcceptBatch; ++k) {
    sockaddr_storage ss{};
    auto fd = sys::Accept(listeners_[i].tcp, true, &ss);
    if (!fd) return;
    const AddrPort peer = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    const Addr who = peer.addr().Unmap();
    const Limits& lim = cfg_.limits;
    if (!allowed(who) || conns_.size() >= lim.maxTcpConns || connsPerClient_[who] >= lim.maxTcpPerClient) {
      // Closed at once rather than left in the backlog, where it would
      // hold a slot until the client gives up.
      ++stats_.tcpRefused;
      if (connsPerClient_[who] == 0) connsPerClient_.erase(who);
      ::close(*fd);
      continue;
    }
    const uint64_t id = nextKey_++;
    TcpConn& c = conns_[id];
    c.fd = *fd;
    c.peer = AddrPort(who, peer.port());
    ++connsPerClient_[who];
    c.watch = loop_.Watch(c.fd, POLLIN, [this, id](short rev) { onConn(id, rev); });
    armIdle(id, c);
  }
}

void Forwarder::armIdle(uint64_t id, TcpConn& c) {
  c.idle = loop_.After(cfg_.limits.tcpIdle, [this, id] {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // A connection waiting for its answers is not idle; their own
    // deadline bounds the wait.
    if (it->second.inFlight > 0) {
      armIdle(id, it->second);
      return;
    }
    ++stats_.tcpIdleClosed;
    closeConn(id);
  });
}

void Forwarder::closeConn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  TcpConn& c = it->second;
  c.watch.Reset();
  c.idle.Reset();
  ::close(c.fd);
  const Addr who = c.peer.addr();
  if (auto n = connsPerClient_.find(who); n != connsPerClient_.end() && --n->second == 0) connsPerClient_.erase(n);
  conns_.erase(it);
}

void Forwarder::onConn(uint64_t id, short rev) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (rev & (POLLERR | POLLNVAL)) {
    closeConn(id);
    return;
  }
  if (rev & POLLOUT) flushConn(id, it->second);
  it = conns_.find(id);
  if (it != conns_.end() && (rev & (POLLIN | POLLHUP))) readConn(id, it->second);
}

void Forwarder::readConn(uint64_t id, TcpConn& c) {
  uint8_t buf[kReadChunk];
  const ssize_t n = ::read(c.fd, buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeConn(id);
    return;
  }
  if (n == 0) {
    c.eof = true;
    c.in.clear();
    flushConn(id, c);  // closes it unless answers are still to come
    return;
  }
  c.in.insert(c.in.end(), buf, buf + n);
  armIdle(id, c);
  while (c.in.size() >= 2) {
    const size_t want = framedSize(c.in);
    if (want - 2 > cfg_.limits.maxQuery) {
      // The rest of the stream cannot be framed without reading it all.
      ++stats_.queries;
      ++stats_.oversized;
      closeConn(id);
      return;
    }
    if (c.in.size() < want) break;
    std::vector<uint8_t> msg(c.in.begin() + 2, c.in.begin() + static_cast<ptrdiff_t>(want));
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(want));
    const AddrPort peer = c.peer;
    onQuery(Origin{peer, 0, id}, std::move(msg));
    // Answering may have closed it (a client that does not read).
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
  }
}

void Forwarder::sendToConn(uint64_t id, const std::vector<uint8_t>& msg) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  TcpConn& c = it->second;
  frame(c.out, msg);
  if (c.out.size() > kMaxOutput) {
    closeConn(id);
    return;
  }
  flushConn(id, c);
}

void Forwarder::flushConn(uint64_t id, TcpConn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeConn(id);
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  if (c.eof && c.out.empty() && c.inFlight == 0) {
    closeConn(id);
    return;
  }
  short events = c.eof ? 0 : POLLIN;
  if (!c.out.empty()) events |= POLLOUT;
  loop_.SetEvents(c.watch, events);
}

Error Forwarder::startUpstreamTcp(uint64_t key, Query& q, const AddrPort& to) {
  closeUpstreamTcp(q);
  const AddrPort dst(to.addr().Unmap(), to.port());
  auto fd = sys::Socket(dst.addr().Is4() ? AF_INET : AF_INET6, SOCK_STREAM, 0, true);
  if (!fd) return fd.error();
  sockaddr_storage ss{};
  socklen_t len = dst.ToSockaddr(ss);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    Error err = SysError("connect", errno);
    ::close(*fd);
    return err;
  }
  q.fd = *fd;
  q.io.clear();
  frame(q.io, q.msg);
  q.ioDone = 0;
  q.sent = false;
  q.watch = loop_.Watch(q.fd, POLLOUT, [this, key](short rev) { onUpstreamTcp(key, rev); });
  return {};
}

void Forwarder::closeUpstreamTcp(Query& q) {
  q.watch.Reset();
  if (q.fd >= 0) ::close(q.fd);
  q.fd = -1;
  q.io.clear();
}

// A failed or cut connection only closes: the query's timer makes the next
// try, so an upstream that refuses at once cannot make the loop spin.
void Forwarder::onUpstreamTcp(uint64_t key, short rev) {
  auto it = queries_.find(key);
  if (it == queries_.end()) return;
  Query& q = it->second;
  if (!q.sent) {
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
      closeUpstreamTcp(q);
      return;
    }
    const ssize_t n = ::send(q.fd, q.io.data() + q.ioDone, q.io.size() - q.ioDone, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeUpstreamTcp(q);
      return;
    }
    q.ioDone += static_cast<size_t>(n);
    if (q.ioDone < q.io.size()) return;
    q.sent = true;
    q.io.clear();
    loop_.SetEvents(q.watch, POLLIN);
    return;
  }
  uint8_t buf[kReadChunk];
  const ssize_t n = ::read(q.fd, buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeUpstreamTcp(q);
    return;
  }
  if (n == 0) {
    closeUpstreamTcp(q);
    return;
  }
  q.io.insert(q.io.end(), buf, buf + n);
  const size_t want = framedSize(q.io);
  if (q.io.size() < want) return;
  std::vector<uint8_t> msg(q.io.begin() + 2, q.io.begin() + static_cast<ptrdiff_t>(want));
  auto h = ParseHeader(msg);
  if (!h || !h->qr || h->id != q.wireID || !SameQuestion(msg, q.msg)) {
    closeUpstreamTcp(q);
    return;
  }
  answer(key, std::move(msg));
}

}  // namespace wux::dns
