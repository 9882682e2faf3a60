// One recvfrom/sendto per datagram: the system has no batched calls.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/sys.hpp"
#include "path/batch.hpp"

namespace wux::path {

Result<size_t> Batch::Recv(int fd) {
  size_t n = 0;
  while (n < kBatch) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t r = ::recvfrom(fd, pkts_[n].buf.data(), pkts_[n].buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (r < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || TransientReadError(e)) continue;
      if (n > 0) break;
      return SysError("recvfrom", e);
    }
    AddrPort a = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    pkts_[n].addr = AddrPort(a.addr().Unmap(), a.port());
    pkts_[n].len = static_cast<size_t>(r);
    ++n;
  }
  return n;
}

size_t SendBatch(int fd, std::span<const Packet* const> pkts, bool dualStack) {
  size_t sent = 0;
  for (const Packet* p : pkts) {
    sockaddr_storage ss{};
    socklen_t len = ToSockaddrOn(p->addr, dualStack, ss);
    ssize_t r;
    do {
      r = ::sendto(fd, p->buf.data(), p->len, 0, reinterpret_cast<sockaddr*>(&ss), len);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) ++sent;
  }
  return sent;
}

}  // namespace wux::path
