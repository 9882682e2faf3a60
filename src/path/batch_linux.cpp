// recvmmsg/sendmmsg: one system call for a batch of datagrams.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/sys.hpp"
#include "path/batch.hpp"

namespace wux::path {

Result<size_t> Batch::Recv(int fd) {
  std::array<mmsghdr, kBatch> hdrs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {pkts_[i].buf.data(), pkts_[i].buf.size()};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_name = &from[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
      if (e == EINTR || TransientReadError(e)) continue;
      return SysError("recvmmsg", e);
    }
    for (int i = 0; i < n; ++i) {
      pkts_[i].len = hdrs[i].msg_len;
      AddrPort a = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
      pkts_[i].addr = AddrPort(a.addr().Unmap(), a.port());
    }
    return static_cast<size_t>(n);
  }
  return size_t{0};
}

size_t SendBatch(int fd, std::span<const Packet* const> pkts, bool dualStack) {
  size_t sent = 0;
  while (sent < pkts.size()) {
    const size_t n = std::min(pkts.size() - sent, kBatch);
    std::array<mmsghdr, kBatch> hdrs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> to{};
    for (size_t i = 0; i < n; ++i) {
      const Packet& p = *pkts[sent + i];
      iov[i] = {const_cast<uint8_t*>(p.buf.data()), p.len};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_name = &to[i];
      hdrs[i].msg_hdr.msg_namelen = ToSockaddrOn(p.addr, dualStack, to[i]);
    }
    int r = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The first datagram was refused: drop it and go on with the rest.
      ++sent;
      continue;
    }
    sent += static_cast<size_t>(r);
    // A short count means the next one failed: skip it.
    if (static_cast<size_t>(r) < n) ++sent;
  }
  return sent;
}

}  // namespace wux::path
