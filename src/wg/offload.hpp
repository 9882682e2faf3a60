// Packets as a TUN with offloads hands them over (Linux IFF_VNET_HDR): a
// virtio-net header in front of each, large TCP (and UDP) segments the
// kernel did not cut, checksums left for us to finish. Split() cuts such
// a packet into the IP packets WireGuard carries; Coalescer merges the TCP
// segments we received back into large ones before they are written, so
// the kernel takes one packet where there were forty.
//
// Pure: bytes in, bytes out. Not thread-safe per object.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace wux::wg {

inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;
inline constexpr uint8_t kGsoECN = 0x80;
// The largest packet the TUN hands over or takes (an IP packet's limit).
inline constexpr size_t kMaxSuperPacket = 65535;

// virtio_net_hdr; its 16-bit fields are little-endian on the wire.
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
  static VnetHdr Parse(const uint8_t b[kVnetHdrLen]);
  void Put(uint8_t b[kVnetHdrLen]) const;
};

// The one's-complement sum of data (not folded, not inverted), added to
// `sum`; and folded to 16 bits.
uint64_t ChecksumAdd(const uint8_t* data, size_t n, uint64_t sum = 0);
uint16_t ChecksumFold(uint64_t sum);
// The pseudo-header sum of a TCP or UDP packet: addresses, protocol, length.
uint64_t PseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4Len);

// Cuts pkt (the IP packet behind header h) into IP packets of at most the
// segment size the header names, each with complete headers and
// checksums. alloc(n) gives the place for the next packet of n bytes (or
// null: stop). Returns how many were written, or nullopt for a packet
// whose headers do not fit what the header says (nothing is written then
// beyond what alloc gave).
std::optional<size_t> Split(const VnetHdr& h, std::span<uint8_t> pkt, const std::function<uint8_t*(size_t)>& alloc);

// Merges TCP segments of the same flow that follow each other (same
// headers but length, sequence and checksum; all full-sized but the last)
// into one packet with a GSO header. Packets must stay in place until
// Flush(); other packets pass unchanged, in their order within each flow.
class Coalescer {
 public:
  // The caller's packet; the 10 bytes before pkt must be writable (the
  // header of a packet that goes out on its own is put there).
  void Add(uint8_t* pkt, size_t len);
  // Hands every packet out as one write: the iovecs of header and data.
  // Headers of merged packets are rewritten in place first.
  void Flush(const std::function<void(std::span<const iovec>)>& write);
  size_t Pending() const { return groups_.size(); }

 private:
  struct Group {
    uint8_t* first = nullptr;
    size_t firstLen = 0;
    size_t ipHdr = 0, tcpHdr = 0;
    bool v6 = false;
    bool open = false;         // more segments may join
    size_t segSize = 0;        // payload of the first segment
    size_t total = 0;          // bytes of the merged packet
    uint32_t nextSeq = 0;
    bool psh = false;
    std::vector<std::pair<uint8_t*, size_t>> tails;  // payloads of the later segments
  };
  bool join(Group& g, uint8_t* pkt, size_t len, size_t ipHdr, size_t tcpHdr);
  void finish(Group& g, std::vector<iovec>& iov, uint8_t hdr[kVnetHdrLen]);

  std::vector<Group> groups_;
  std::vector<iovec> iov_;
};

}  // namespace wux::wg
