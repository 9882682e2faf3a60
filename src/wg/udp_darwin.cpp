// UDP one datagram per call: macOS has neither recvmmsg nor segmentation
// offloads for UDP.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "wg/udp.hpp"

namespace wux::wg {

namespace {

constexpr size_t kRecvMsgs = 32;
constexpr size_t kBuf = 2048;

// Errors about a single datagram or a passing shortage. Recv() tries again on them instead of
// reporting the socket as unusable.
bool transient(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
         e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS || e == ENOMEM;
}

// An IPv6 socket takes an IPv4 destination only in mapped form: ten zero bytes (from the memset),
// two of 0xff, then the four IPv4 bytes at 12 to 15.
socklen_t toSockaddr(const AddrPort& a, bool dual, sockaddr_storage& out) {
  if (!dual || !a.addr().Is4()) return a.ToSockaddr(out);
  std::memset(&out, 0, sizeof out);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
  s6->sin6_len = sizeof(sockaddr_in6);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a.port());
  const auto v4 = a.addr().As4();
  s6->sin6_addr.s6_addr[10] = s6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&s6->sin6_addr.s6_addr[12], v4.data(), 4);
  return sizeof(sockaddr_in6);
}

}  // namespace

struct UdpIO::Impl {
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kRecvMsgs * kBuf);
  std::vector<AddrPort> from = std::vector<AddrPort>(kRecvMsgs);
  std::vector<RxDatagram> rx;
};

UdpIO::UdpIO(int fd, bool dualStack) : fd_(fd), dual_(dualStack), impl_(std::make_unique<Impl>()) {}
UdpIO::~UdpIO() = default;

Result<std::span<RxDatagram>> UdpIO::Recv() {
  Impl& m = *impl_;
  m.rx.clear();
  // i moves on only when a datagram was stored, so a failed call uses up no buffer and rx[i],
  // from[i] and the i-th buffer belong together.
  for (size_t i = 0; i < kRecvMsgs;) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    uint8_t* buf = m.bufs.data() + i * kBuf;
    const ssize_t n = ::recvfrom(fd_, buf, kBuf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || transient(e)) continue;
      // Datagrams already read are handed over rather than lost; the error is returned only when
      // there are none.
      if (m.rx.empty()) return SysError("recvfrom", e);
      break;
    }
    const AddrPort a = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    // Undoes the mapping, so an IPv4 sender looks the same on a dual-stack socket as on a plain
    // one. The vector never grows, so the pointer taken next stays good.
    m.from[i] = AddrPort(a.addr().Unmap(), a.port());
    m.rx.push_back(RxDatagram{buf, static_cast<size_t>(n), &m.from[i]});
    ++i;
  }
  return std::span<RxDatagram>(m.rx);
}

size_t UdpIO::Send(std::span<const TxDatagram> d) {
  size_t sent = 0;
  bool waited = false;
  for (size_t i = 0; i < d.size();) {
    sockaddr_storage ss{};
    const socklen_t sl = toSockaddr(*d[i].to, dual_, ss);
    const ssize_t n = ::sendto(fd_, d[i].data, d[i].len, 0, reinterpret_cast<sockaddr*>(&ss), sl);
    if (n >= 0) {
      ++sent;
      ++i;
      continue;
    }
    if (errno == EINTR) continue;
    // One wait of at most 10 ms for the whole call: waited is not reset, so a later full buffer
    // costs that datagram, as other errors do.
    if ((errno == EAGAIN || errno == ENOBUFS) && !waited) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
      waited = true;
      continue;
    }
    ++i;
  }
  return sent;
}

}  // namespace wux::wg
