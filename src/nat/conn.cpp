#include "nat/conn.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "nat/stun.hpp"

namespace wux::nat {

namespace {

// A longer datagram is cut to this size by the socket layer; nothing the
// operations expect comes near it.
constexpr size_t kReadBuffer = 2048;
// Datagrams read per wake-up before the loop gets a turn for other sources.
constexpr int kReadsPerWake = 64;

// Errors a UDP receive reports for one earlier datagram (an ICMP message),
// after which the socket goes on working.
bool transientReadError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
         e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

PacketConn::Subscription& PacketConn::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    cancel_ = std::move(o.cancel_);
    o.cancel_ = nullptr;
  }
  return *this;
}

void PacketConn::Subscription::Reset() {
  if (auto f = std::move(cancel_)) {
    cancel_ = nullptr;
    f();
  }
}

// ---- UDPConn ----

struct UDPConn::State : std::enable_shared_from_this<UDPConn::State> {
  struct Sub {
    uint64_t id;
    Receiver fn;
  };

  int fd = -1;
  Error readErr;
  uint64_t nextSub = 1;
  std::vector<std::shared_ptr<Sub>> subs;
  Loop::Handle watch;
  std::vector<uint8_t> buf;

  ~State() {
    watch.Reset();
    if (fd >= 0) ::close(fd);
  }

  void unsubscribe(uint64_t id) {
    std::erase_if(subs, [&](const std::shared_ptr<Sub>& s) { return s->id == id; });
    if (subs.empty()) watch.Reset();
  }

  void startWatch() {
    if (watch || readErr) return;
    if (fd < 0) {
      readErr = Errorf("read udp: use of closed network connection");
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    watch = Loop::Current().Watch(fd, POLLIN, [weak](short) {
      if (auto self = weak.lock()) self->readAll();
    });
  }

  void fail(Error e) {
    readErr = std::move(e);
    watch.Reset();
  }

  void readAll() {
    buf.resize(kReadBuffer);
    for (int i = 0; i < kReadsPerWake && watch; ++i) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR || transientReadError(e)) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        return fail(SysError("recvfrom", e));
      }
      if (n == 0) continue;
      AddrPort from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      deliver(AddrPort(from.addr().Unmap(), from.port()), Bytes(buf.data(), static_cast<size_t>(n)));
    }
  }

  void deliver(const AddrPort& from, Bytes data) {
    // A receiver may change the list: walk a snapshot and skip the ones
    // that left meanwhile.
    auto snapshot = subs;
    for (const auto& s : snapshot) {
      const bool still = std::any_of(subs.begin(), subs.end(), [&](const auto& x) { return x == s; });
      if (still && s->fn(from, data)) return;
    }
  }
};

UDPConn::UDPConn() : UDPConn(-1) {}

UDPConn::UDPConn(int fd) : s_(std::make_shared<State>()) {
  s_->fd = fd;
  if (fd >= 0) (void)sys::SetNonblock(fd, true);
}

UDPConn::~UDPConn() = default;

UDPConn::UDPConn(UDPConn&& o) noexcept : s_(std::move(o.s_)) { o.s_ = std::make_shared<State>(); }

UDPConn& UDPConn::operator=(UDPConn&& o) noexcept {
  if (this != &o) {
    s_ = std::move(o.s_);
    o.s_ = std::make_shared<State>();
  }
  return *this;
}

Result<UDPConn> UDPConn::ListenUDP4() {
  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
  if (!fd) return Errorf("listen udp4 0.0.0.0:0: {}", W(fd.error()));
  UDPConn c(*fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = 0;
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    int e = errno;
    return Error::Wrapped(fmt::format("listen udp4 0.0.0.0:0: bind: {}", std::strerror(e)),
                          {SysError("bind", e)});
  }
  return c;
}

int UDPConn::fd() const { return s_->fd; }

Error UDPConn::Close() {
  if (s_->fd < 0) return Errorf("close udp: use of closed network connection");
  s_->watch.Reset();
  const int fd = s_->fd;
  s_->fd = -1;
  if (!s_->readErr) s_->readErr = Errorf("read udp: use of closed network connection");
  if (::close(fd) != 0) return SysError("close", errno);
  return {};
}

namespace {

Error sendOnce(int fd, Bytes data, const AddrPort& to) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    return Error::Wrapped(fmt::format("write udp {}: {}", to.String(), std::strerror(e)), {SysError("sendto", e)});
  }
  return {};
}

}  // namespace

Error UDPConn::SendTo(Bytes data, const AddrPort& to) {
  Error first = sendOnce(s_->fd, data, to);
  if (!first) return {};
  if (auto alt = altFamily(to)) {
    if (!sendOnce(s_->fd, data, *alt)) return {};
  }
  return first;
}

PacketConn::Subscription UDPConn::Subscribe(Receiver r) {
  const uint64_t id = s_->nextSub++;
  s_->subs.push_back(std::make_shared<State::Sub>(State::Sub{id, std::move(r)}));
  s_->startWatch();
  std::weak_ptr<State> weak = s_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) s->unsubscribe(id);
  });
}

Error UDPConn::ReadErr() const { return s_->readErr; }

Result<int> UDPConn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("wux: 拿不到 socket 的本地地址({})", std::strerror(errno));
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return Errorf("wux: 拿不到 socket 的本地地址(family {})", static_cast<int>(ss.ss_family));
  }
  int port = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port();
  if (port < 1 || port > 65535) return Errorf("wux: socket 没有绑定端口({})", port);
  return port;
}

Result<int> localPort(const PacketConn* conn) {
  if (conn == nullptr) return ErrNoUDPConn;
  return conn->LocalPort();
}

// ---- sending ----

std::optional<AddrPort> altFamily(const AddrPort& ap) {
  const Addr& a = ap.addr();
  if (a.Is4()) {
    std::array<uint8_t, 16> b{};
    b[10] = 0xff;
    b[11] = 0xff;
    auto v4 = a.As4();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    return AddrPort(Addr::V6(b), ap.port());
  }
  if (a.Is4In6()) return AddrPort(a.Unmap(), ap.port());
  return std::nullopt;
}

Error writeTo(PacketConn* conn, Bytes data, const AddrPort& to) {
  if (conn == nullptr) return ErrNoUDPConn;
  return conn->SendTo(data, to);
}

// ---- local addresses ----

std::vector<Interface> systemInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    auto found = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
    if (found == out.end()) {
      out.push_back({name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      found = out.end() - 1;
    }
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      found->addrs.push_back(Addr::V4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      found->addrs.push_back(Addr::V6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Addr> localAddrsOf(const std::vector<Interface>& ifaces) {
  std::vector<Addr> v6, v4;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& raw : iface.addrs) {
      Addr a = raw.Unmap().WithZone("");
      if (!a.IsValid() || !usableHostAddr(a)) continue;
      auto& list = a.Is4() ? v4 : v6;
      if (std::find(list.begin(), list.end(), a) != list.end()) continue;
      list.push_back(a);
    }
  }
  v6.insert(v6.end(), v4.begin(), v4.end());
  return v6;
}

std::vector<Addr> localAddrs() { return localAddrsOf(systemInterfaces()); }

bool usableHostAddr(const Addr& raw) {
  if (!raw.IsValid()) return false;
  Addr a = raw.Unmap();
  if (a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() ||
      a.IsMulticast()) {
    return false;
  }
  if (a.Is4()) return a.As4() != std::array<uint8_t, 4>{255, 255, 255, 255};
  const auto& b = a.As16();
  const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
  return a.IsGlobalUnicast() && !uniqueLocal;
}

Addr globalIPv6() {
  auto addrs = localAddrs();
  if (!addrs.empty() && addrs.front().Is6()) return addrs.front();
  return {};
}

}  // namespace wux::nat
