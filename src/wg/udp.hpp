// Batched datagram I/O on a non-blocking UDP socket, with the kernel's
// segmentation offloads where it has them (udp_linux.cpp: UDP_GRO to
// receive many datagrams of one sender as one buffer, UDP_SEGMENT to send
// many of one size to one address as one; recvmmsg/sendmmsg around both,
// and without them where the kernel lacks them). udp_darwin.cpp: one call
// per datagram. One thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::wg {

// Bytes any datagram handed to Send may be moved back into (a relay's
// framing, written in front of it).
inline constexpr size_t kHeadroom = 16;

struct TxDatagram {
  uint8_t* data = nullptr;  // kHeadroom writable bytes lie before it
  size_t len = 0;
  const AddrPort* to = nullptr;
};

// A received datagram: its bytes may be changed in place until the next
// Recv().
struct RxDatagram {
  uint8_t* data = nullptr;
  size_t len = 0;
  const AddrPort* from = nullptr;
};

class UdpIO {
 public:
  // dualStack: fd is an IPv6 socket that serves IPv4 too (IPv4 addresses
  // go out mapped). Turns receive offload on where the system has it.
  UdpIO(int fd, bool dualStack);
  ~UdpIO();
  UdpIO(const UdpIO&) = delete;
  UdpIO& operator=(const UdpIO&) = delete;

  // Reads what waits, up to one batch: the datagrams in arrival order.
  // Empty when nothing waits; an error only when the socket is unusable.
  // Errors that concern one earlier datagram (ICMP) are skipped.
  Result<std::span<RxDatagram>> Recv();
  // Sends in order; datagrams that follow each other to one address with
  // one size (the last may be shorter) go as one segmented send. Returns
  // how many went; the socket's refusals lose only those datagrams.
  size_t Send(std::span<const TxDatagram> d);
  bool Segmenting() const { return gso_; }
  bool Coalescing() const { return gro_; }

 private:
  struct Impl;
  int fd_;
  bool dual_;
  bool gso_ = false;
  bool gro_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wux::wg
