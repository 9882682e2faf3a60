// UDP with GRO and GSO: one recvmmsg brings up to kRecvMsgs buffers, each
// holding many datagrams of one sender cut at the size the kernel reports;
// one sendmmsg sends runs of equal-sized datagrams to one address as
// segmented sends.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "wg/udp.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wux::wg {

namespace {

constexpr size_t kRecvMsgs = 16;
// With GRO one buffer may take a run of nearly 64 KiB, so the 16 buffers come to about 1 MiB; with
// kSmallBuf they need 32 KiB.
constexpr size_t kRecvBuf = 65536 + 64;
constexpr size_t kSmallBuf = 2048;     // without GRO: one datagram per buffer
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGsoBytes = 65507;  // what one UDP datagram over IPv4 may carry
constexpr size_t kSendMsgs = 64;

// Errors about a single datagram or a passing shortage; Recv() spends one of its attempts on each
// instead of failing.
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
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a.port());
  const auto v4 = a.addr().As4();
  s6->sin6_addr.s6_addr[10] = s6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&s6->sin6_addr.s6_addr[12], v4.data(), 4);
  return sizeof(sockaddr_in6);
}

}  // namespace

struct UdpIO::Impl {
  std::vector<uint8_t> bufs;
  size_t bufSize = 0;
  std::array<mmsghdr, kRecvMsgs> hdrs{};
  std::array<iovec, kRecvMsgs> iov{};
  std::array<sockaddr_storage, kRecvMsgs> from{};
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kRecvMsgs> ctrl{};
  std::array<AddrPort, kRecvMsgs> fromAddr;
  std::vector<RxDatagram> rx;
  // Sending.
  std::vector<mmsghdr> smsgs;
  std::vector<iovec> siov;
  std::vector<sockaddr_storage> sto;
  // The kernel takes the segment size for sending as a uint16_t, but reports the one for receiving
  // as an int, hence the different sizes here and in ctrl.
  std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>> sctrl;
  std::vector<size_t> scount;  // datagrams per message
};

UdpIO::UdpIO(int fd, bool dualStack) : fd_(fd), dual_(dualStack), impl_(std::make_unique<Impl>()) {
  int on = 1;
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  int zero = 0;
  // A segment size of 0 leaves ordinary sends as they are, but the call fails where the kernel
  // does not know the option, so it serves as a probe.
  gso_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  impl_->bufSize = gro_ ? kRecvBuf : kSmallBuf;
  impl_->bufs.resize(impl_->bufSize * kRecvMsgs);
}

UdpIO::~UdpIO() = default;

Result<std::span<RxDatagram>> UdpIO::Recv() {
  Impl& m = *impl_;
  // The kernel overwrites the name length, control length and flags of each header it fills, so
  // they are all set again before every receive.
  for (size_t i = 0; i < kRecvMsgs; ++i) {
    m.iov[i] = {m.bufs.data() + i * m.bufSize, m.bufSize};
    msghdr& h = m.hdrs[i].msg_hdr;
    h.msg_iov = &m.iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &m.from[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_control = gro_ ? m.ctrl[i].data() : nullptr;
    h.msg_controllen = gro_ ? m.ctrl[i].size() : 0;
    h.msg_flags = 0;
  }
  m.rx.clear();
  // A pending socket error uses up one attempt. After the eighth the caller gets an empty batch,
  // just as when nothing waits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int n = ::recvmmsg(fd_, m.hdrs.data(), kRecvMsgs, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::span<RxDatagram>();
      if (e == EINTR || transient(e)) continue;
      return SysError("recvmmsg", e);
    }
    for (int i = 0; i < n; ++i) {
      const msghdr& h = m.hdrs[i].msg_hdr;
      const size_t len = m.hdrs[i].msg_len;
      // The end of a truncated buffer is missing, so none of its datagrams are passed on.
      if (h.msg_flags & MSG_TRUNC) continue;
      // Without a UDP_GRO message the buffer holds a single datagram, and the loop below then runs
      // once.
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      const AddrPort a = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&m.from[i]));
      // Undoes the mapping, so an IPv4 sender looks the same on a dual-stack socket as on a plain
      // one. All datagrams of this buffer point to this one entry.
      m.fromAddr[i] = AddrPort(a.addr().Unmap(), a.port());
      uint8_t* base = m.bufs.data() + static_cast<size_t>(i) * m.bufSize;
      // With len 3000 and seg 1400 this gives datagrams of 1400, 1400 and 200 bytes. An empty
      // datagram gives none, and since the loop is not entered a seg of 0 cannot make it spin.
      for (size_t off = 0; off < len; off += seg)
        m.rx.push_back(RxDatagram{base + off, std::min(seg, len - off), &m.fromAddr[i]});
    }
    return std::span<RxDatagram>(m.rx);
  }
  return std::span<RxDatagram>();
}

size_t UdpIO::Send(std::span<const TxDatagram> d) {
  Impl& m = *impl_;
  size_t sent = 0;
  size_t i = 0;
  while (i < d.size()) {
    // Build up to kSendMsgs messages, each a run of datagrams.
    m.smsgs.clear();
    m.siov.clear();
    m.sto.clear();
    m.sctrl.clear();
    m.scount.clear();
    m.siov.reserve(kSendMsgs * kMaxSegments);
    m.sto.reserve(kSendMsgs);
    m.sctrl.reserve(kSendMsgs);
    // Where this batch begins in d. The header loop and the fallback on EIO both find their
    // datagrams by counting on from here.
    const size_t start = i;
    while (i < d.size() && m.scount.size() < kSendMsgs) {
      const TxDatagram& first = d[i];
      size_t j = i + 1, bytes = first.len;
      if (gso_) {
        // Sizes 1400, 1400, 600, 1400 to one address make a run of three and then a new run, since
        // the kernel cuts at one fixed size. Either limit may end a run first: at 1452 bytes the
        // byte limit stops it at 45 datagrams, at 1000 bytes the count stops it at 64.
        while (j < d.size() && j - i < kMaxSegments && d[j].len <= first.len && bytes + d[j].len <= kMaxGsoBytes &&
               (d[j].to == first.to || *d[j].to == *first.to)) {
          bytes += d[j].len;
          const bool shorter = d[j].len < first.len;
          ++j;
          if (shorter) break;  // only the last may be shorter
        }
      }
      for (size_t k = i; k < j; ++k) m.siov.push_back({d[k].data, d[k].len});
      m.scount.push_back(j - i);
      // Only the space is made here. Pointers into these vectors are taken after the loop, when
      // their sizes are final.
      m.sto.emplace_back();
      m.sctrl.emplace_back();
      i = j;
    }
    // Point the headers at their pieces (the vectors no longer move).
    size_t iovAt = 0;
    m.smsgs.resize(m.scount.size());
    size_t k = start;
    for (size_t n = 0; n < m.scount.size(); ++n) {
      mmsghdr& mh = m.smsgs[n];
      mh = {};
      mh.msg_hdr.msg_iov = &m.siov[iovAt];
      mh.msg_hdr.msg_iovlen = m.scount[n];
      mh.msg_hdr.msg_name = &m.sto[n];
      // Every datagram of a run has the same destination, so the first one's address serves for
      // the whole message.
      mh.msg_hdr.msg_namelen = toSockaddr(*d[k].to, dual_, m.sto[n]);
      // A lone datagram goes as a plain send: the cleared header has no control data.
      if (m.scount[n] > 1) {
        auto& c = m.sctrl[n];
        mh.msg_hdr.msg_control = c.data();
        mh.msg_hdr.msg_controllen = c.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&mh.msg_hdr);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The first datagram's length is the cut size. It fits 16 bits, because a run of two or
        // more stays within kMaxGsoBytes.
        const uint16_t seg = static_cast<uint16_t>(d[k].len);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      iovAt += m.scount[n];
      k += m.scount[n];
    }
    // Send; a refused message loses its datagrams, nothing else. A full
    // socket buffer gets one short wait.
    size_t at = 0;
    bool waited = false;
    while (at < m.smsgs.size()) {
      const int r = ::sendmmsg(fd_, &m.smsgs[at], static_cast<unsigned>(m.smsgs.size() - at), 0);
      // sendmmsg may stop early and return how many messages went. It reports an error only when
      // the first one offered fails, so the error below is always about smsgs[at]. A message
      // counts for as many datagrams as its run holds.
      if (r > 0) {
        for (int q = 0; q < r; ++q) sent += m.scount[at + q];
        at += static_cast<size_t>(r);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      // waited starts anew with each batch, so each may wait once, for at most 10 ms; after that a
      // full buffer costs the message.
      if ((e == EAGAIN || e == EWOULDBLOCK) && !waited) {
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, 10);
        waited = true;
        continue;
      }
      if (e == EIO && gso_ && m.scount[at] > 1) {
        // The path cannot take segmented sends: go on without them.
        gso_ = false;
        // Finds the first datagram not yet dealt with: with start 10, runs of 3, 1 and 5 and at 2,
        // it is 14. The outer loop rebuilds from there with one datagram per message, and gso_
        // stays off for the life of the object.
        size_t first = start;
        for (size_t q = 0; q < at; ++q) first += m.scount[q];
        i = first;
        break;
      }
      ++at;  // this message is lost
    }
  }
  return sent;
}

}  // namespace wux::wg
