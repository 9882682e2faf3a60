// Datagrams moved in batches on a non-blocking UDP socket: recvmmsg and
// sendmmsg where the system has them (batch_linux.cpp), one call per
// datagram elsewhere (batch_darwin.cpp). One thread per Batch.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::path {

// Room for one datagram: WireGuard's largest with a ChannelData header
// fits well below.
inline constexpr size_t kDatagramRoom = 2048;
inline constexpr size_t kBatch = 32;

struct Packet {
  std::array<uint8_t, kDatagramRoom> buf;
  size_t len = 0;
  AddrPort addr;  // source when received, destination when sent
  std::span<const uint8_t> data() const { return {buf.data(), len}; }
};

class Batch {
 public:
  Batch() : pkts_(kBatch) {}
  // Reads up to kBatch datagrams; the count (0 when none waits), or the
  // error that stops the socket. Errors that only concern one earlier
  // datagram (ICMP) are skipped.
  Result<size_t> Recv(int fd);
  Packet& operator[](size_t i) { return pkts_[i]; }
  size_t size() const { return pkts_.size(); }

 private:
  std::vector<Packet> pkts_;
};

// Sends pkts (each to its addr). Datagrams the socket refuses are lost,
// nothing else; returns how many went out. dualStack: fd is an IPv6
// socket that also serves IPv4 (IPv4 addresses go out mapped).
size_t SendBatch(int fd, std::span<const Packet* const> pkts, bool dualStack = false);

// The system's form of a destination: on a dual-stack socket an IPv4
// address is given as ::ffff:a.b.c.d (received ones come back plain).
socklen_t ToSockaddrOn(const AddrPort& a, bool dualStack, sockaddr_storage& out);

// Errors a UDP receive reports for one earlier datagram, after which the
// socket goes on working.
bool TransientReadError(int e);

}  // namespace wux::path
