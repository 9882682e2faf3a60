#include "nat/conn.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nat/stun.hpp"

namespace wux::nat {

using namespace std::chrono_literals;

// ---- UDPConn ----

UDPConn::~UDPConn() {
  if (fd_ >= 0) ::close(fd_);
}

UDPConn& UDPConn::operator=(UDPConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<UDPConn> UDPConn::ListenUDP4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen udp4 0.0.0.0:0: {}", SysError("socket", errno));
  UDPConn c(fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    int e = errno;
    return Error::Wrapped(fmt::format("listen udp4 0.0.0.0:0: bind: {}", std::strerror(e)),
                          {SysError("bind", e)});
  }
  return c;
}

Error UDPConn::Close() {
  if (fd_ < 0) return Errorf("close udp: use of closed network connection");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", errno);
  return {};
}

Error UDPConn::SetReadDeadline(std::optional<TimePoint> when) {
  timeval tv{};
  if (when) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(*when - Clock::now()).count();
    // A zero time-out would mean "none": an expired deadline becomes 1 µs.
    if (left < 1) left = 1;
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return SysError("setsockopt SO_RCVTIMEO", errno);
  }
  return {};
}

Result<Duration> UDPConn::ReadTimeout() const {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) {
    return SysError("getsockopt SO_RCVTIMEO", errno);
  }
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(tv.tv_sec) +
                                              std::chrono::microseconds(tv.tv_usec));
}

Result<int> localPort(const UDPConn* conn) {
  if (conn == nullptr) return ErrNoUDPConn;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("wux: 拿不到 socket 的本地地址({})", std::strerror(errno));
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return Errorf("wux: 拿不到 socket 的本地地址(family {})", static_cast<int>(ss.ss_family));
  }
  int port = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port();
  if (port < 1 || port > 65535) return Errorf("wux: socket 没有绑定端口({})", port);
  return port;
}

// ---- PacketQueue ----

PacketQueue::PacketQueue() { efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

PacketQueue::~PacketQueue() {
  if (efd_ >= 0) ::close(efd_);
}

void PacketQueue::updateReady() {
  const bool want = closed_ || !items_.empty();
  if (want == ready_) return;
  ready_ = want;
  if (want) {
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  } else {
    uint64_t v;
    (void)!::read(efd_, &v, sizeof v);
  }
}

bool PacketQueue::Push(rawPacket p, const Context& ctx) {
  std::unique_lock lk(mu_);
  while (items_.size() >= kCapacity && !closed_) {
    if (ctx.Done()) return false;
    // Short slices: a cancel has no way to signal this condition variable.
    space_.wait_for(lk, 10ms);
  }
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(p));
  updateReady();
  return true;
}

void PacketQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  updateReady();
  space_.notify_all();
}

bool PacketQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t PacketQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

PacketQueue::Event PacketQueue::Next(const Context& ctx, TimePoint until, rawPacket& out) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        updateReady();
        space_.notify_one();
        return Event::Packet;
      }
      // The reader also stops when the context ends: report that as the
      // end of the context, not as a failed socket.
      if (closed_) return ctx.Done() ? Event::Done : Event::Closed;
    }
    auto w = ctx.WaitFd(efd_, POLLIN, until - Clock::now());
    switch (w) {
      case Context::FdWait::Ready: break;
      case Context::FdWait::Timeout: return Event::Timeout;
      case Context::FdWait::Done: return Event::Done;
      case Context::FdWait::Failed: return Event::Closed;
    }
  }
}

// ---- the reader ----

void readLoop(const Context& ctx, UDPConn* conn, PacketQueue& queue) {
  std::vector<uint8_t> buf(2048);
  while (!ctx.Done()) {
    TimePoint deadline = Clock::now() + ReaderTask::kReadDeadline;
    if (auto dl = ctx.Deadline(); dl && *dl < deadline) deadline = *dl;
    if (conn->SetReadDeadline(deadline)) return;
    // The poll also watches the context so that a cancel ends the wait at
    // once instead of at the read deadline.
    auto w = ctx.WaitFd(conn->fd(), POLLIN, deadline - Clock::now());
    if (w == Context::FdWait::Done || w == Context::FdWait::Failed) return;
    if (w == Context::FdWait::Timeout) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(conn->fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    if (n == 0) continue;
    rawPacket p;
    p.data.assign(buf.begin(), buf.begin() + n);
    AddrPort from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    p.from = AddrPort(from.addr().Unmap(), from.port());
    if (!queue.Push(std::move(p), ctx)) return;
  }
}

ReaderTask::ReaderTask(const Context& ctx, UDPConn* conn) : conn_(conn), derived_(WithCancel(ctx)) {
  finishedWait_ = finished_.get_future();
  thread_ = std::thread([this] {
    readLoop(derived_.first, conn_, queue_);
    queue_.Close();
    finished_.set_value();
  });
}

void ReaderTask::Stop() {
  if (stopped_) return;
  stopped_ = true;
  derived_.second();
  finishedWait_.wait();
  thread_.join();
  if (conn_->IsOpen()) (void)conn_->SetReadDeadline(std::nullopt);
}

bool isTimeout(const Error& err) {
  int e = SysErrnoOf(err);
  return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
}

// ---- sending ----

namespace {

Error sendOnce(UDPConn* conn, Bytes data, const AddrPort& to) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  ssize_t n = ::sendto(conn->fd(), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) {
    int e = errno;
    return Error::Wrapped(fmt::format("write udp {}: {}", to.String(), std::strerror(e)),
                          {SysError("sendto", e)});
  }
  return {};
}

}  // namespace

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

Error writeTo(UDPConn* conn, Bytes data, const AddrPort& to) {
  if (conn == nullptr) return ErrNoUDPConn;
  Error first = sendOnce(conn, data, to);
  if (!first) return {};
  if (auto alt = altFamily(to)) {
    if (!sendOnce(conn, data, *alt)) return {};
  }
  return first;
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
