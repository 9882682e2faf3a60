#include "dns/forwarder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sys.hpp"

namespace wux::dns {

namespace {

// Datagrams read per readiness, so one busy socket cannot hold the loop.
constexpr int kReadBatch = 64;
// An upstream answer over UDP is at most this large.
constexpr size_t kMaxDatagram = 65535;
// Upstreams are remembered in a 32-bit set.
constexpr size_t kMaxUpstreams = 32;

int familyOf(const AddrPort& ap) { return ap.addr().Unmap().Is4() ? AF_INET : AF_INET6; }

AddrPort plain(const AddrPort& ap) { return AddrPort(ap.addr().Unmap(), ap.port()); }

}  // namespace

Forwarder::Forwarder(Loop& loop, Config cfg)
    : loop_(loop), cfg_(std::move(cfg)), rate_(cfg_.limits.rate, Clock::now()) {}

Result<std::unique_ptr<Forwarder>> Forwarder::Start(Loop& loop, Config cfg) {
  if (cfg.listen.empty()) return Error("wux: DNS 转发器没有要监听的地址");
  // Forwarding to one of our own addresses would send every query round
  // in a circle.
  std::erase_if(cfg.upstreams, [&](const AddrPort& u) {
    return std::any_of(cfg.listen.begin(), cfg.listen.end(), [&](const AddrPort& l) { return plain(l) == plain(u); });
  });
  if (cfg.upstreams.empty()) return Error("wux: DNS 转发器没有可用的上游解析器");
  if (cfg.upstreams.size() > kMaxUpstreams) cfg.upstreams.resize(kMaxUpstreams);
  std::unique_ptr<Forwarder> f(new Forwarder(loop, std::move(cfg)));
  if (Error err = f->bindAll()) return err;
  return f;
}

Forwarder::~Forwarder() {
  for (auto& [key, q] : queries_) {
    closeUpstreamTcp(q);
    closeUpstreamUdp(q);
  }
  queries_.clear();
  for (auto& [id, c] : conns_) {
    c.watch.Reset();
    c.idle.Reset();
    ::close(c.fd);
  }
  conns_.clear();
  for (Listener& l : listeners_) {
    l.udpWatch.Reset();
    l.tcpWatch.Reset();
    if (l.udp >= 0) ::close(l.udp);
    if (l.tcp >= 0) ::close(l.tcp);
  }
}

Error Forwarder::bindAll() {
  for (const AddrPort& ap : cfg_.listen) {
    listeners_.push_back(Listener{plain(ap)});
    if (Error err = bindOne(listeners_.back())) return err;
    bound_.push_back(listeners_.back().addr);
  }
  for (size_t i = 0; i < listeners_.size(); ++i) {
    Listener& l = listeners_[i];
    l.udpWatch = loop_.Watch(l.udp, POLLIN, [this, i](short) { onUdp(i); });
    l.tcpWatch = loop_.Watch(l.tcp, POLLIN, [this, i](short) { onAccept(i); });
  }
  return {};
}

namespace {

Error bindError(const AddrPort& ap, const char* proto, int e) {
  if (e == EADDRINUSE) {
    return Error::Wrapped(fmt::format("wux: DNS 转发端口 {} ({}) 已被占用", ap, proto),
                          {Error(ErrPortTaken), SysError("bind", e)});
  }
  return Errorf("wux: DNS 转发器无法监听 {} ({}): {}", ap, proto, W(SysError("bind", e)));
}

// A socket bound to exactly ap (an IPv6 one to IPv6 alone).
Result<int> bound(const AddrPort& ap, int type) {
  auto fd = sys::Socket(familyOf(ap), type, 0, true);
  if (!fd) return fd.error();
  int one = 1;
  if (familyOf(ap) == AF_INET6) ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // TCP only: lets a restart bind while old connections linger in
  // TIME_WAIT. On UDP it would let a second socket share the port.
  if (type == SOCK_STREAM) ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = ap.ToSockaddr(ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = bindError(ap, type == SOCK_STREAM ? "tcp" : "udp", errno);
    ::close(*fd);
    return err;
  }
  return *fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port();
}

}  // namespace

Error Forwarder::bindOne(Listener& l) {
  auto udp = bound(l.addr, SOCK_DGRAM);
  if (!udp) return udp.error();
  l.udp = *udp;
  if (l.addr.port() == 0) l.addr = AddrPort(l.addr.addr(), localPort(l.udp));
  auto tcp = bound(l.addr, SOCK_STREAM);
  if (!tcp) return tcp.error();
  l.tcp = *tcp;
  if (::listen(l.tcp, 64) != 0) return Errorf("wux: DNS 转发器无法监听 {} (tcp): {}", l.addr, W(SysError("listen", errno)));
  return {};
}

bool Forwarder::allowed(const Addr& a) const {
  if (cfg_.allow.empty()) return true;
  const Addr u = a.Unmap().WithZone("");
  return std::any_of(cfg_.allow.begin(), cfg_.allow.end(), [&](const Prefix& p) { return p.Contains(u); });
}

void Forwarder::onUdp(size_t i) {
  // One byte more than the limit: a datagram that fills it is too large
  // (the rest of it is cut off by the read).
  std::vector<uint8_t> buf(cfg_.limits.maxQuery + 1);
  for (int k = 0; k < kReadBatch; ++k) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(listeners_[i].udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return;  // EAGAIN, or an error the next datagram will tell again
    onQuery(Origin{plain(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss))), i, 0},
            std::vector<uint8_t>(buf.begin(), buf.begin() + n));
  }
}

void Forwarder::onQuery(const Origin& from, std::vector<uint8_t> msg) {
  ++stats_.queries;
  const Limits& lim = cfg_.limits;
  if (!allowed(from.client.addr())) {
    ++stats_.notAllowed;
    return;
  }
  if (msg.size() > lim.maxQuery) {
    ++stats_.oversized;
    return;
  }
  auto h = ParseHeader(msg);
  // Never answer an answer: two forwarders must not talk in a circle.
  if (!h || h->qr) {
    ++stats_.malformed;
    return;
  }
  if (rate_.Admit(from.client.addr(), Clock::now()) != RateLimiter::Verdict::Allow) {
    ++stats_.rateLimited;
    return;
  }
  if (h->opcode != 0 || !QuestionEnd(msg)) {
    ++stats_.rejected;
    reply(from, ShortReply(msg, h->opcode != 0 ? Rcode::NotImp : Rcode::FormErr));
    return;
  }
  TcpConn* conn = nullptr;
  if (from.conn) {
    auto it = conns_.find(from.conn);
    if (it == conns_.end()) return;
    conn = &it->second;
  }
  if (queries_.size() >= lim.maxPending || (conn && conn->inFlight >= lim.maxTcpInFlight)) {
    ++stats_.busy;
    return;
  }
  Query q;
  q.from = from;
  q.clientID = h->id;
  uint8_t r[2];
  if (sys::RandomBytes(r, sizeof r)) return;
  q.wireID = static_cast<uint16_t>(r[0] << 8 | r[1]);
  SetMessageID(msg, q.wireID);
  q.msg = std::move(msg);
  q.deadline = Clock::now() + lim.queryTimeout;
  const uint64_t key = nextKey_++;
  queries_.emplace(key, std::move(q));
  if (conn) ++conn->inFlight;
  ++stats_.forwarded;
  tryNext(key);
}

// Sends the query to the next upstream (round robin, so a single upstream
// gets the retry itself) and sets the timer for the try after it; past the
// query's deadline, SERVFAIL.
void Forwarder::tryNext(uint64_t key) {
  auto it = queries_.find(key);
  if (it == queries_.end()) return;
  Query& q = it->second;
  const TimePoint now = Clock::now();
  const size_t n = cfg_.upstreams.size();
  for (size_t failed = 0; now < q.deadline && failed < n; ++failed) {
    const size_t u = q.next++ % n;
    const AddrPort& to = cfg_.upstreams[u];
    Error err = q.from.conn ? startUpstreamTcp(key, q, to) : sendUpstreamUdp(key, q, to);
    if (err) continue;  // this upstream cannot be reached at all: the next one
    q.tried |= 1u << u;
    q.timer = loop_.At(std::min(now + cfg_.limits.upstreamTimeout, q.deadline), [this, key] { tryNext(key); });
    return;
  }
  if (now < q.deadline) {
    // Every upstream failed at once; a late answer may still come.
    q.timer = loop_.At(q.deadline, [this, key] { tryNext(key); });
    return;
  }
  ++stats_.servfail;
  std::vector<uint8_t> fail = q.msg;
  SetMessageID(fail, q.clientID);
  reply(q.from, ShortReply(fail, Rcode::ServFail));
  finish(key);
}

void Forwarder::answer(uint64_t key, std::vector<uint8_t> msg) {
  auto it = queries_.find(key);
  if (it == queries_.end()) return;
  Query& q = it->second;
  SetMessageID(msg, q.clientID);
  if (!q.from.conn && msg.size() > cfg_.limits.maxUdpAnswer) {
    auto h = ParseHeader(msg);
    msg = ShortReply(msg, h ? h->rcode : Rcode::ServFail, true);
  }
  ++stats_.answered;
  reply(q.from, std::move(msg));
  finish(key);
}

void Forwarder::finish(uint64_t key) {
  auto it = queries_.find(key);
  if (it == queries_.end()) return;
  Query& q = it->second;
  closeUpstreamTcp(q);
  closeUpstreamUdp(q);
  const uint64_t conn = q.from.conn;
  queries_.erase(it);
  if (conn) {
    if (auto c = conns_.find(conn); c != conns_.end() && c->second.inFlight > 0) {
      --c->second.inFlight;
      flushConn(conn, c->second);  // a closed client may be done now
    }
  }
}

void Forwarder::reply(const Origin& to, std::vector<uint8_t> msg) {
  if (to.conn) {
    sendToConn(to.conn, msg);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = to.client.ToSockaddr(ss);
  // A full socket buffer drops the answer, as the network could have.
  (void)::sendto(listeners_[to.listener].udp, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// The query's socket for to's family: bound to no port, so the kernel picks
// a free one at random (Linux and macOS randomise ephemeral ports), a new
// one for every query.
Error Forwarder::sendUpstreamUdp(uint64_t key, Query& q, const AddrPort& to) {
  const bool v4 = familyOf(to) == AF_INET;
  int& fd = v4 ? q.udp4 : q.udp6;
  if (fd < 0) {
    auto s = sys::Socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0, true);
    if (!s) return s.error();
    fd = *s;
    (v4 ? q.udp4Watch : q.udp6Watch) =
        loop_.Watch(fd, POLLIN, [this, key, fd = *s](short) { onUpstreamUdp(key, fd); });
  }
  sockaddr_storage ss{};
  socklen_t len = plain(to).ToSockaddr(ss);
  if (::sendto(fd, q.msg.data(), q.msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return SysError("sendto", errno);
  }
  return {};
}

void Forwarder::closeUpstreamUdp(Query& q) {
  q.udp4Watch.Reset();
  q.udp6Watch.Reset();
  for (int* fd : {&q.udp4, &q.udp6}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Forwarder::onUpstreamUdp(uint64_t key, int fd) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (int k = 0; k < kReadBatch; ++k) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return;
    const AddrPort from = plain(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)));
    Bytes msg(buf.data(), static_cast<size_t>(n));
    auto h = ParseHeader(msg);
    auto it = queries_.find(key);
    if (it == queries_.end()) return;
    const Query& q = it->second;
    if (!h || !h->qr || h->id != q.wireID) continue;
    // Only the upstreams this query went to may answer it, and only about
    // the question it asked.
    const auto& ups = cfg_.upstreams;
    bool asked = false;
    for (size_t u = 0; u < ups.size(); ++u) asked |= (q.tried >> u & 1u) && plain(ups[u]) == from;
    if (!asked || !SameQuestion(msg, q.msg)) continue;
    // answer() closes this socket: read no further.
    return answer(key, std::vector<uint8_t>(msg.begin(), msg.end()));
  }
}

}  // namespace wux::dns
