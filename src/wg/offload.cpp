/*
 * Moves packets between single form and the large form the kernel's segmentation offload uses.
 * Split cuts one large TCP or UDP packet into packets with their own lengths and checksums. In the
 * other direction, Coalescer::Add gathers consecutive TCP segments of a flow into groups, and
 * Flush writes each group as one iovec list behind a vnet header. Groups hold pointers into the
 * caller's buffers, so these must stay alive and unchanged from Add to Flush, with kVnetHdrLen
 * writable bytes before each packet.
 */
#include "wg/offload.hpp"

#include <algorithm>
#include <cstring>

namespace wux::wg {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
// Vnet header fields are handled as little-endian, unlike the packet's own fields, which go
// through get16 and put16.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Sums are kept in the machine's byte order (the one's-complement sum does
// not care, RFC 1071); a folded sum is stored back with memcpy.
void storeSum(uint8_t* at, uint16_t folded) { std::memcpy(at, &folded, 2); }

// A 16-bit field of a header as the native-order sum sees it.
uint64_t word(uint16_t networkValue) {
  uint8_t b[2];
  put16(b, networkValue);
  uint16_t v;
  std::memcpy(&v, b, 2);
  return v;
}

void ipv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  // The field counts as zero in its own checksum, so it is cleared before summing.
  ip[10] = ip[11] = 0;
  storeSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ihl))));
}

// The layout of an IP packet carrying TCP or UDP.
struct L4 {
  bool v6 = false;
  size_t ipHdr = 0;
  uint8_t proto = 0;
};

std::optional<L4> parseL4(const uint8_t* p, size_t n) {
  if (n < 1) return std::nullopt;
  L4 l;
  if (p[0] >> 4 == 4) {
    // The low nibble counts 32-bit words: 5 means 20 bytes, the smallest legal header.
    l.ipHdr = size_t{p[0] & 0x0fu} * 4;
    if (l.ipHdr < 20 || n < l.ipHdr) return std::nullopt;
    l.proto = p[9];
  } else if (p[0] >> 4 == 6) {
    if (n < 40) return std::nullopt;
    l.v6 = true;
    l.ipHdr = 40;
    // Extension headers are not walked. A packet that has one shows that header's number here and
    // so does not pass for TCP or UDP.
    l.proto = p[6];
  } else {
    return std::nullopt;
  }
  return l;
}

// IPv6 counts only what follows its 40-byte header and has no header checksum. IPv4 counts the
// whole packet and needs its checksum redone after any header change, so other IPv4 fields must be
// set before this call.
void setIPLength(uint8_t* ip, const L4& l, size_t total) {
  if (l.v6) {
    put16(ip + 4, static_cast<uint16_t>(total - 40));
  } else {
    put16(ip + 2, static_cast<uint16_t>(total));
    ipv4HeaderChecksum(ip, l.ipHdr);
  }
}

// The checksum of the TCP or UDP part of a complete packet, written in.
void finishL4Checksum(uint8_t* ip, const L4& l, size_t total) {
  uint8_t* l4 = ip + l.ipHdr;
  const size_t l4Len = total - l.ipHdr;
  uint8_t* field = l4 + (l.proto == kProtoTCP ? 16 : 6);
  field[0] = field[1] = 0;
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(l4, l4Len, PseudoHeaderSum(ip, l.v6, l.proto, l4Len))));
  // In UDP a zero field means that no checksum was sent, so a computed zero goes out as its
  // one's-complement equal, 0xffff.
  if (l.proto == kProtoUDP && c == 0) c = 0xffff;
  storeSum(field, c);
}

}  // namespace

VnetHdr VnetHdr::Parse(const uint8_t b[kVnetHdrLen]) {
  return VnetHdr{b[0], b[1], le16(b + 2), le16(b + 4), le16(b + 6), le16(b + 8)};
}

void VnetHdr::Put(uint8_t b[kVnetHdrLen]) const {
  b[0] = flags;
  b[1] = gsoType;
  putLe16(b + 2, hdrLen);
  putLe16(b + 4, gsoSize);
  putLe16(b + 6, csumStart);
  putLe16(b + 8, csumOffset);
}

// An earlier result can be passed as sum to continue it, provided the earlier data had an even
// length; otherwise the bytes would pair up wrongly.
uint64_t ChecksumAdd(const uint8_t* data, size_t n, uint64_t sum) {
  // 64-bit words with the carry folded back in, then the tail.
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    sum += v;
    // Unsigned addition wraps, so a sum smaller than v means a carry was lost; one's-complement
    // arithmetic adds it back at the bottom.
    sum += (sum < v);
    data += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, data, n);  // an odd last byte is the high byte of a zero-padded word
  sum += tail;
  sum += (sum < tail);
  return sum;
}

// Each width is folded twice because the first fold can itself carry. All 64 bits set gives
// 0x1fffffffe, then 0xffffffff, 0x1fffe and finally 0xffff.
uint16_t ChecksumFold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4Len) {
  // Source and destination addresses lie next to each other: 32 bytes from offset 8 in IPv6, 8
  // bytes from offset 12 in IPv4.
  uint64_t sum = v6 ? ChecksumAdd(ip + 8, 32) : ChecksumAdd(ip + 12, 8);
  sum += word(proto);
  sum += word(static_cast<uint16_t>(l4Len));
  if (l4Len > 0xffff) sum += word(static_cast<uint16_t>(l4Len >> 16));
  return sum;
}

// Returns nullopt for a header and packet that do not fit together, else the number of packets
// written. When alloc returns null it stops early, and the count covers only the packets finished
// before that.
std::optional<size_t> Split(const VnetHdr& h, std::span<uint8_t> pkt, const std::function<uint8_t*(size_t)>& alloc) {
  const uint8_t gso = h.gsoType & ~kGsoECN;
  if (gso == kGsoNone) {
    // This bound also keeps csumStart within the packet, so the length subtraction below cannot
    // wrap.
    if ((h.flags & kVnetNeedsCsum) && size_t{h.csumStart} + h.csumOffset + 2 > pkt.size()) return std::nullopt;
    uint8_t* out = alloc(pkt.size());
    if (!out) return 0;
    std::memcpy(out, pkt.data(), pkt.size());
    if (h.flags & kVnetNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      uint8_t* field = out + h.csumStart + h.csumOffset;
      storeSum(field, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(out + h.csumStart, pkt.size() - h.csumStart))));
    }
    return 1;
  }
  auto l = parseL4(pkt.data(), pkt.size());
  if (!l || h.gsoSize == 0) return std::nullopt;
  const bool tcp = gso == kGsoTCPv4 || gso == kGsoTCPv6;
  if ((tcp && l->proto != kProtoTCP) || (gso == kGsoUDPL4 && l->proto != kProtoUDP) || (!tcp && gso != kGsoUDPL4) ||
      (gso == kGsoTCPv4 && l->v6) || (gso == kGsoTCPv6 && !l->v6))
    return std::nullopt;
  if (pkt.size() < l->ipHdr + (tcp ? 20 : 8)) return std::nullopt;
  // The high nibble of byte 12 is the TCP header length in 32-bit words, so options are copied
  // into each segment.
  const size_t l4Hdr = tcp ? static_cast<size_t>(pkt[l->ipHdr + 12] >> 4) * 4 : 8;
  const size_t hdr = l->ipHdr + l4Hdr;
  if (l4Hdr < (tcp ? 20u : 8u) || hdr > pkt.size()) return std::nullopt;
  const uint8_t* payload = pkt.data() + hdr;
  const size_t payloadLen = pkt.size() - hdr;
  const uint16_t id0 = l->v6 ? 0 : get16(pkt.data() + 4);
  const uint32_t seq0 = tcp ? get32(pkt.data() + l->ipHdr + 4) : 0;
  const uint8_t flags0 = tcp ? pkt[l->ipHdr + 13] : 0;
  size_t count = 0;
  // With 3000 payload bytes and gsoSize 1400, off runs 0, 1400, 2800 and n is 1400, 1400, 200. An
  // empty payload still yields one packet of headers alone.
  for (size_t off = 0; off < payloadLen || (payloadLen == 0 && count == 0); off += h.gsoSize) {
    const size_t n = std::min<size_t>(h.gsoSize, payloadLen - off);
    const bool last = off + n >= payloadLen;
    uint8_t* out = alloc(hdr + n);
    if (!out) return count;
    std::memcpy(out, pkt.data(), hdr);
    std::memcpy(out + hdr, payload + off, n);
    // Each IPv4 segment gets the next ID, wrapping at 16 bits. It is set before setIPLength, which
    // computes the header checksum over it.
    if (!l->v6) put16(out + 4, static_cast<uint16_t>(id0 + count));
    setIPLength(out, *l, hdr + n);
    uint8_t* l4 = out + l->ipHdr;
    if (tcp) {
      put32(l4 + 4, seq0 + static_cast<uint32_t>(off));
      uint8_t f = flags0;
      // FIN and PSH belong after the last byte, so only the last segment keeps them; CWR stays on
      // the first one only.
      if (!last) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (count > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      l4[13] = f;
    } else {
      put16(l4 + 4, static_cast<uint16_t>(8 + n));
    }
    // Comes last, since the checksum covers the sequence number, flags, UDP length and payload set
    // above.
    finishL4Checksum(out, *l, hdr + n);
    ++count;
    if (payloadLen == 0) break;
  }
  return count;
}

// Coalescing.

void Coalescer::Add(uint8_t* pkt, size_t len) {
  auto l = parseL4(pkt, len);
  size_t tcpHdr = 0;
  bool mergeable = false;
  if (l && l->proto == kProtoTCP && len >= l->ipHdr + 20) {
    tcpHdr = static_cast<size_t>(pkt[l->ipHdr + 12] >> 4) * 4;
    const uint8_t f = pkt[l->ipHdr + 13];
    // The mask takes the more-fragments bit and the offset but not don't-fragment, which is
    // allowed.
    const bool fragment = !l->v6 && (get16(pkt + 6) & 0x3fff) != 0;
    mergeable = tcpHdr >= 20 && l->ipHdr + tcpHdr < len && (f & ~(kTcpAck | kTcpPsh)) == 0 && (f & kTcpAck) &&
                !fragment && (l->v6 || l->ipHdr == 20);
    // Only segments whose checksums hold: the merged packet is taken as
    // checked by the kernel.
    if (mergeable && !l->v6) mergeable = ChecksumFold(ChecksumAdd(pkt, 20)) == 0xffff;
    // Summed with its checksum field included, an intact segment folds to 0xffff.
    if (mergeable) {
      const size_t l4Len = len - l->ipHdr;
      mergeable = ChecksumFold(ChecksumAdd(pkt + l->ipHdr, l4Len, PseudoHeaderSum(pkt, l->v6, kProtoTCP, l4Len))) ==
                  0xffff;
    }
  }
  // Segments that cannot merge, such as a bare ACK or a FIN, come through here too: they close
  // their flow's group, so later data cannot be joined ahead of them. A flow thus has at most one
  // open group.
  if (l && l->proto == kProtoTCP && tcpHdr >= 20) {
    // The flow's open group: join it, or close it so order is kept.
    for (Group& g : groups_) {
      if (!g.open || g.v6 != l->v6) continue;
      const size_t addrOff = l->v6 ? 8 : 12, addrLen = l->v6 ? 32 : 8;
      if (std::memcmp(g.first + addrOff, pkt + addrOff, addrLen) != 0 ||
          std::memcmp(g.first + g.ipHdr, pkt + l->ipHdr, 4) != 0)
        continue;
      if (mergeable && join(g, pkt, len, l->ipHdr, tcpHdr)) return;
      g.open = false;
      break;
    }
  }
  Group g;
  g.first = pkt;
  g.firstLen = len;
  // A packet that cannot merge still gets a group of its own, so Flush writes it in its turn.
  if (mergeable) {
    g.ipHdr = l->ipHdr;
    g.tcpHdr = tcpHdr;
    g.v6 = l->v6;
    g.segSize = len - l->ipHdr - tcpHdr;
    g.total = len;
    g.nextSeq = get32(pkt + l->ipHdr + 4) + static_cast<uint32_t>(g.segSize);
    g.psh = pkt[l->ipHdr + 13] & kTcpPsh;
    g.open = !g.psh;
  }
  groups_.push_back(std::move(g));
}

// Every test comes before the first change to g, so a refusal leaves the group as it was. IP
// length, ID and checksum are not compared: the merged packet keeps the first ID, and finish
// rewrites the other two.
bool Coalescer::join(Group& g, uint8_t* pkt, size_t len, size_t ipHdr, size_t tcpHdr) {
  if (ipHdr != g.ipHdr || tcpHdr != g.tcpHdr) return false;
  const uint8_t* a = g.first;
  if (g.v6) {
    // Version, class and flow label; next header and hop limit.
    if (std::memcmp(a, pkt, 4) != 0 || a[6] != pkt[6] || a[7] != pkt[7]) return false;
  } else if (a[1] != pkt[1] || std::memcmp(a + 6, pkt + 6, 4) != 0) {  // TOS; flags, TTL, protocol
    return false;
  }
  const uint8_t* ta = a + ipHdr;
  const uint8_t* tb = pkt + ipHdr;
  // Acknowledgement, offset, window, urgent pointer and options all equal;
  // the flags too except PSH, which may end the group.
  if (std::memcmp(ta + 8, tb + 8, 5) != 0 || (ta[13] & ~kTcpPsh) != (tb[13] & ~kTcpPsh) ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 18, tb + 18, tcpHdr - 18) != 0)
    return false;
  // With segSize 1400, a segment of 1400 joins and leaves the group open, one of 600 joins and
  // closes it, and one of 1500 is refused. Only the last may be short, because the receiver of the
  // large packet cuts it at equal steps.
  const size_t n = len - ipHdr - tcpHdr;
  if (get32(tb + 4) != g.nextSeq || n > g.segSize || g.total + n > kMaxSuperPacket ||
      g.tails.size() + 2 > 64)
    return false;
  // Only the payload is referenced; the headers of joined segments are never written out.
  g.tails.emplace_back(pkt + ipHdr + tcpHdr, n);
  g.total += n;
  g.nextSeq += static_cast<uint32_t>(n);
  if (tb[13] & kTcpPsh) g.psh = true;
  if (g.psh || n < g.segSize) g.open = false;
  return true;
}

void Coalescer::finish(Group& g, std::vector<iovec>& iov, uint8_t hdr[kVnetHdrLen]) {
  VnetHdr h;
  // A group of one packet skips this block, so its bytes and checksum go out untouched.
  if (!g.tails.empty()) {
    uint8_t* ip = g.first;
    L4 l{g.v6, g.ipHdr, kProtoTCP};
    setIPLength(ip, l, g.total);
    uint8_t* tcp = ip + g.ipHdr;
    if (g.psh) tcp[13] |= kTcpPsh;
    // The kernel finishes the checksum of each segment it makes from it;
    // the field holds the pseudo-header sum of the whole.
    tcp[16] = tcp[17] = 0;
    // Stored without inverting, because it is a partial sum to be completed, the same form Split
    // expects under kVnetNeedsCsum.
    storeSum(tcp + 16, ChecksumFold(PseudoHeaderSum(ip, g.v6, kProtoTCP, g.total - g.ipHdr)));
    h.flags = kVnetNeedsCsum;
    h.gsoType = g.v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.hdrLen = static_cast<uint16_t>(g.ipHdr + g.tcpHdr);
    h.gsoSize = static_cast<uint16_t>(g.segSize);
    h.csumStart = static_cast<uint16_t>(g.ipHdr);
    h.csumOffset = 16;
  }
  h.Put(hdr);
  iov.push_back({hdr, kVnetHdrLen});
  iov.push_back({g.first, g.firstLen});
  for (auto& [p, n] : g.tails) iov.push_back({p, n});
}

// Writes groups in the order their first packets were added. iov_ is reused for the next group, so
// write must be done with the span when it returns; after Flush the packet buffers are no longer
// referenced.
void Coalescer::Flush(const std::function<void(std::span<const iovec>)>& write) {
  for (Group& g : groups_) {
    iov_.clear();
    // The header goes in the room the caller left before the packet.
    finish(g, iov_, g.first - kVnetHdrLen);
    write(iov_);
  }
  groups_.clear();
}

}  // namespace wux::wg
