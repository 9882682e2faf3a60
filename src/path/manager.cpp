// The manager's sockets and forwarding; its TURN part is in relay.cpp.
#include "path/manager.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sys.hpp"
#include "nat/stun.hpp"

namespace wux::path {

namespace {

// Rounds of reading per wake-up before the loop gives other sources a turn.
constexpr int kRoundsPerWake = 8;
// Room in the socket buffers for bursts of the tunnel.
constexpr int kSocketBuffer = 4 << 20;

Result<int> bindUDP4(uint32_t addr) {
  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
  if (!fd) return fd.error();
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(*fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(addr);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    const int e = errno;
    ::close(*fd);
    return SysError("bind", e);
  }
  return *fd;
}

// The public socket: IPv6 and IPv4 on one port ([::] with IPV6_V6ONLY
// off). Where the host has no IPv6 the caller falls back to IPv4.
Result<int> bindUDPDual() {
  auto fd = sys::Socket(AF_INET6, SOCK_DGRAM, 0, true);
  if (!fd) return fd.error();
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(*fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  const int off = 0;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_any;
  if (::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(*fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0) {
    const int e = errno;
    ::close(*fd);
    return SysError("bind", e);
  }
  return *fd;
}

Result<AddrPort> localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysError("getsockname", errno);
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::Open() {
  auto pub = bindUDPDual();
  const bool dual = static_cast<bool>(pub);
  if (!pub) pub = bindUDP4(INADDR_ANY);
  if (!pub) return Errorf("wux: 打开 UDP socket 失败: {}", W(pub.error()));
  auto lo = bindUDP4(INADDR_LOOPBACK);
  if (!lo) {
    ::close(*pub);
    return Errorf("wux: 打开本机回环 UDP socket 失败: {}", W(lo.error()));
  }
  auto ep = localAddr(*lo);
  if (!ep) {
    ::close(*pub);
    ::close(*lo);
    return ep.error();
  }
  return std::unique_ptr<Manager>(new Manager(*pub, *lo, *ep, dual));
}

Manager::Manager(int pub, int lo, AddrPort engineEndpoint, bool dualStack)
    : pub_(pub), lo_(lo), dual_(dualStack), engineEndpoint_(engineEndpoint) {
  Loop& loop = Loop::Current();
  pubWatch_ = loop.Watch(pub_, POLLIN, [this](short) { onPublic(); });
  loWatch_ = loop.Watch(lo_, POLLIN, [this](short) { onLoopback(); });
}

Manager::~Manager() {
  pubWatch_.Reset();
  loWatch_.Reset();
  turnTimer_.Reset();
  livenessTimer_.Reset();
  if (pub_ >= 0) ::close(pub_);
  if (lo_ >= 0) ::close(lo_);
}

Result<int> Manager::LocalPort() const {
  auto a = localAddr(pub_);
  if (!a) return a.error();
  return static_cast<int>(a->port());
}

Error Manager::SendTo(Bytes data, const AddrPort& to) {
  if (pub_ < 0) return nat::ErrNoUDPConn;
  sockaddr_storage ss{};
  socklen_t len = ToSockaddrOn(to, dual_, ss);
  ssize_t n;
  do {
    n = ::sendto(pub_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    return Error::Wrapped(fmt::format("write udp {}: {}", to.String(), std::strerror(e)), {SysError("sendto", e)});
  }
  return {};
}

nat::PacketConn::Subscription Manager::subscribe(Subs& list, Receiver r) {
  const uint64_t id = nextSub_++;
  list.push_back(std::make_shared<Sub>(Sub{id, std::move(r)}));
  return Subscription([&list, id] { std::erase_if(list, [&](const auto& s) { return s->id == id; }); });
}

nat::PacketConn::Subscription Manager::Subscribe(Receiver r) { return subscribe(subs_, std::move(r)); }
nat::PacketConn::Subscription Manager::SubscribeRelayed(Receiver r) { return subscribe(relayedSubs_, std::move(r)); }

bool Manager::deliver(const Subs& list, const AddrPort& from, Bytes data) {
  if (data.empty()) return false;
  // A receiver may change the list: walk a snapshot, skip those that left.
  auto snapshot = list;
  for (const auto& s : snapshot) {
    const bool still = std::any_of(list.begin(), list.end(), [&](const auto& x) { return x == s; });
    if (still && s->fn(from, data)) return true;
  }
  return false;
}

void Manager::Use(const Path& p) {
  table_.Use(p);
  currentHeard_ = Clock::now();
  if (p.leg == Leg::RelayOwn && turn_ && turn_->State() == nat::TurnState::Allocated) {
    (void)turn_->Bind(Clock::now(), p.peer);
    pumpTurn();
  }
}

void Manager::onPublic() {
  std::vector<const Packet*> toEngine;
  for (int round = 0; round < kRoundsPerWake; ++round) {
    auto n = pubIn_.Recv(pub_);
    if (!n) {
      readErr_ = n.error();
      pubWatch_.Reset();
      return;
    }
    toEngine.clear();
    for (size_t i = 0; i < *n; ++i) {
      Packet& pkt = pubIn_[i];
      switch (table_.FromPublic(pkt.addr, pkt.data())) {
        case To::Engine:
          cameFrom(pkt.addr);
          pkt.addr = AddrPort(engineEndpoint_.addr(), table_.enginePort());
          toEngine.push_back(&pkt);
          heard();
          break;
        case To::Turn: onTurnDatagram(pkt, toEngine); break;
        case To::Receivers:
          if (!deliver(subs_, pkt.addr, pkt.data()) && nat::isPunchDatagram(pkt.data()))
            onStrayProbe(pkt.addr, pkt.data(), false);
          break;
        case To::Drop: ++counters_.dropped; break;
      }
    }
    if (!toEngine.empty()) {
      counters_.toEngine += SendBatch(lo_, toEngine);
      if (std::exchange(notifyTunnel_, false)) emit({Event::Type::TunnelHeard, {}, {}});
    }
    if (*n < pubIn_.size()) return;
  }
}

nat::PacketConn::Subscription Manager::SubscribeEvents(EventFunc f) {
  const uint64_t id = nextSub_++;
  eventSubs_.push_back(std::make_shared<std::pair<uint64_t, EventFunc>>(id, std::move(f)));
  return Subscription([this, id] {
    std::erase_if(eventSubs_, [id](const auto& s) { return s->first == id; });
  });
}

void Manager::emit(const Event& ev) {
  // A subscriber may subscribe or unsubscribe (itself or others) meanwhile.
  const auto subs = eventSubs_;
  for (const auto& s : subs) {
    const bool live = std::any_of(eventSubs_.begin(), eventSubs_.end(), [&](const auto& x) { return x == s; });
    if (live) s->second(ev);
  }
}

void Manager::cameFrom(const AddrPort& from) {
  const auto& cur = table_.current();
  if (!cur || cur->leg != Leg::Direct) return;
  const TimePoint now = Clock::now();
  if (cur->peer == from) {
    currentHeard_ = now;
    return;
  }
  // Only an address that answered our probe earlier in this run.
  if (now - currentHeard_ < roamAfter_ || !table_.Accepted({Leg::Direct, from})) return;
  table_.Use({Leg::Direct, from});
  currentHeard_ = now;
  emit({Event::Type::PathMoved, {}, {}});
}

void Manager::SetEnginePort(uint16_t port) {
  table_.SetEnginePort(port);
  std::vector<const Packet*> out;
  for (Packet& pkt : early_)
    if (table_.FromLoopback(pkt.addr, pkt.data()) && toPath(pkt)) out.push_back(&pkt);
  if (!out.empty()) counters_.fromEngine += SendBatch(pub_, out, dual_);
  early_.clear();
}

// Readdresses a datagram from the engine to the current path (wrapped for
// our own relay); false when it cannot go.
bool Manager::toPath(Packet& pkt) {
  const Path& cur = *table_.current();
  if (cur.leg != Leg::RelayOwn) {
    pkt.addr = cur.peer;
    return true;
  }
  if (!turn_ || turn_->Wrap(cur.peer, pkt.data(), wrapBuf_) || wrapBuf_.size() > pkt.buf.size()) return false;
  std::copy(wrapBuf_.begin(), wrapBuf_.end(), pkt.buf.begin());
  pkt.len = wrapBuf_.size();
  pkt.addr = turn_->Server();
  return true;
}

void Manager::onLoopback() {
  // What a just-started engine sends before its port is known.
  constexpr size_t kEarlyMax = 8;
  std::vector<const Packet*> out;
  for (int round = 0; round < kRoundsPerWake; ++round) {
    auto n = loIn_.Recv(lo_);
    if (!n) return;  // a loopback socket does not fail; nothing to forward
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      Packet& pkt = loIn_[i];
      if (table_.enginePort() == 0 && early_.size() < kEarlyMax && pkt.addr.addr().IsLoopback()) {
        early_.push_back(pkt);
        continue;
      }
      if (!table_.FromLoopback(pkt.addr, pkt.data()) || !toPath(pkt)) {
        ++counters_.dropped;
        continue;
      }
      out.push_back(&pkt);
    }
    if (!out.empty()) counters_.fromEngine += SendBatch(pub_, out, dual_);
    if (*n < loIn_.size()) return;
  }
}

}  // namespace wux::path
