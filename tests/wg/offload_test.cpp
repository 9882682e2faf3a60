// Checksums, cutting the TUN's large segments, merging received ones.
#include <gtest/gtest.h>

#include <cstring>

#include "wg/offload.hpp"

namespace wux::wg {
namespace {

// Checks Split, the checksum helpers and the Coalescer against packets built by hand. tcpPacket
// makes a raw packet, finished passes it through Split to fill in its checksums, and split and
// flush collect what Split and the Coalescer write. Results are judged by slow checksum code that
// shares nothing with the fast one, and merged packets are cut again and compared with the
// segments that went in.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

// A straightforward RFC 1071 checksum over big-endian words, to check the
// fast one against.
uint16_t slowChecksum(const std::vector<uint8_t>& d) {
  uint32_t s = 0;
  // An odd last byte counts as the high half of a word padded with zero. The carries gather in the
  // upper 16 bits and are folded back below.
  for (size_t i = 0; i < d.size(); i += 2) s += (d[i] << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Whether the TCP/UDP checksum of a complete packet holds (slow way).
bool l4ChecksumOK(const std::vector<uint8_t>& p) {
  const bool v6 = p[0] >> 4 == 6;
  const size_t ihl = v6 ? 40 : (p[0] & 15) * 4;
  const uint8_t proto = v6 ? p[6] : p[9];
  std::vector<uint8_t> pseudo;
  if (v6) {
    // Source and destination addresses lie side by side: 32 bytes from offset 8 in IPv6, 8 bytes
    // from offset 12 in IPv4.
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  }
  const size_t l4 = p.size() - ihl;
  // IPv6 defines a longer pseudo-header, but its extra bytes are zero for lengths below 65536 and
  // add nothing to the sum, so this short form serves both.
  pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ihl), p.end());
  // The stored checksum is part of the sum. When it is right the words add up to 0xffff, whose
  // complement is zero.
  return slowChecksum(pseudo) == 0;
}

bool ipv4HeaderOK(const std::vector<uint8_t>& p) {
  return slowChecksum(std::vector<uint8_t>(p.begin(), p.begin() + (p[0] & 15) * 4)) == 0;
}

// A TCP packet (IPv4 or IPv6) with a timestamp option and n payload bytes
// counting up from `seq`; checksums left wrong unless finished.
std::vector<uint8_t> tcpPacket(bool v6, uint32_t seq, size_t n, uint8_t flags = 0x10, uint8_t src = 1) {
  // The TCP header is 20 bytes plus 12 of options. n must keep the whole packet below 65536 bytes,
  // or the 16-bit length fields wrap.
  const size_t ihl = v6 ? 40 : 20, thl = 32;
  std::vector<uint8_t> p(ihl + thl + n);
  if (v6) {
    p[0] = 0x60;
    // IPv6 counts what follows its header; the IPv4 total length below includes the header.
    p[4] = static_cast<uint8_t>((thl + n) >> 8);
    p[5] = static_cast<uint8_t>(thl + n);
    p[6] = 6;
    p[7] = 64;
    p[23] = src;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = src;
    p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + ihl;
  t[0] = 0x9c, t[1] = 0x40;  // 40000
  t[2] = 0x14, t[3] = 0x51;  // 5201
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[8] = 0xaa, t[11] = 0x01;  // ack
  t[12] = (thl / 4) << 4;
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP TS
  t[27] = 7;
  // Each payload byte is the low byte of its own sequence number, so a misplaced cut shows in the
  // data.
  for (size_t i = 0; i < n; ++i) p[ihl + thl + i] = static_cast<uint8_t>(seq + i);
  return p;
}

// Fills in the checksums by cutting the packet as one segment.
std::vector<uint8_t> finished(std::vector<uint8_t> p) {
  const bool v6 = p[0] >> 4 == 6;
  VnetHdr h;
  h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
  // Larger than the payloads used here, so the cut gives one segment. A packet without payload,
  // such as a bare FIN, must also come out as one.
  h.gsoSize = 65000;
  std::vector<uint8_t> out(p.size());
  // Hands out the buffer only if Split asks for exactly the packet's size; any other request fails
  // the call.
  EXPECT_EQ(Split(h, p, [&](size_t n) { return n == out.size() ? out.data() : nullptr; }), 1u);
  return out;
}

std::vector<std::vector<uint8_t>> split(const VnetHdr& h, std::vector<uint8_t> p) {
  std::vector<std::vector<uint8_t>> segs;
  auto got = Split(h, p, [&](size_t n) {
    // Growing segs moves the inner vectors but not their heap buffers, so pointers given to Split
    // earlier stay valid.
    segs.emplace_back(n);
    return segs.back().data();
  });
  // A refused split becomes an empty list, which the callers' size checks then catch.
  if (!got) return {};
  EXPECT_EQ(*got, segs.size());
  return segs;
}

TEST(Offload, ChecksumMatchesTheTextbookOne) {
  // The IPv4 header of RFC 1071-style examples, and odd lengths.
  std::vector<uint8_t> ip = {0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0, 0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7};
  EXPECT_EQ(slowChecksum(ip), 0xb861);
  ip[10] = 0xb8, ip[11] = 0x61;
  // With the checksum in place the folded sum is 0xffff. ChecksumFold does not take the
  // complement; callers do.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ip.data(), ip.size())), 0xffff);
  for (size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 1021u}) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint16_t fast = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(d.data(), n)));
    uint8_t b[2];
    // The fast sum is in memory byte order, so it is copied as it stands, not shifted into place.
    std::memcpy(b, &fast, 2);
    EXPECT_EQ(get16(b), slowChecksum(d)) << n;
  }
}

TEST(Offload, SplitsLargeTcpSegmentsWithCompleteHeaders) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto big = tcpPacket(v6, 1000, 5000, 0x10 | 0x08 | 0x01 | 0x80);  // ACK PSH FIN CWR
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gsoSize = 1400;
    auto segs = split(h, big);
    // 5000 bytes at 1400 each: three full segments and one of 800.
    ASSERT_EQ(segs.size(), 4u);
    const size_t hdr = (v6 ? 40 : 20) + 32;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = segs[i];
      const size_t n = i < 3 ? 1400 : 800;
      ASSERT_EQ(s.size(), hdr + n);
      const uint8_t* t = s.data() + (v6 ? 40 : 20);
      EXPECT_EQ(get32(t + 4), 1000 + 1400 * i);
      EXPECT_EQ(t[13] & 0x09, i == 3 ? 0x09 : 0);  // PSH and FIN only on the last
      EXPECT_EQ(t[13] & 0x80, i == 0 ? 0x80 : 0);  // CWR only on the first
      // The second segment starts at sequence 2400, 0x960, so its first payload byte is 0x60.
      EXPECT_EQ(s[hdr], static_cast<uint8_t>(1000 + 1400 * i));
      EXPECT_TRUE(l4ChecksumOK(s));
      if (v6) {
        EXPECT_EQ(get16(s.data() + 4), 32 + n);
      } else {
        EXPECT_EQ(get16(s.data() + 2), s.size());
        // Identifications count up from the original's, 0x1234 to 0x1237.
        EXPECT_EQ(get16(s.data() + 4), 0x1234 + i);
        EXPECT_TRUE(ipv4HeaderOK(s));
      }
    }
  }
}

TEST(Offload, SplitsLargeUdpAndFinishesPartialChecksums) {
  // UDP segmentation: each datagram its own length and checksum.
  std::vector<uint8_t> u(20 + 8 + 3000);
  u[0] = 0x45, u[8] = 64, u[9] = 17, u[12] = 10, u[15] = 1, u[16] = 10, u[19] = 2;
  for (size_t i = 28; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i);
  VnetHdr h;
  h.gsoType = kGsoUDPL4;
  h.gsoSize = 1200;
  auto segs = split(h, u);
  // 3000 bytes at 1200 each give payloads of 1200, 1200 and 600, so UDP lengths of 1208, 1208 and
  // 608. The input's own length fields are still zero: Split goes by the buffer's size.
  ASSERT_EQ(segs.size(), 3u);
  for (const auto& s : segs) {
    EXPECT_EQ(get16(s.data() + 24), s.size() - 20);
    EXPECT_TRUE(l4ChecksumOK(s));
    EXPECT_TRUE(ipv4HeaderOK(s));
  }
  // No segmentation, but the checksum left to us (the field holds the
  // pseudo-header sum, as the kernel leaves it).
  auto p = tcpPacket(false, 5, 333);
  auto want = finished(p);
  uint8_t* field = p.data() + 20 + 16;
  // Stored folded but not complemented, so that summing from csumStart to the end takes in the
  // pseudo-header too.
  const uint16_t partial = ChecksumFold(PseudoHeaderSum(p.data(), false, 6, p.size() - 20));
  std::memcpy(field, &partial, 2);
  // The partial checksum concerns TCP alone, so the IPv4 header checksum is filled in beforehand.
  p[10] = want[10], p[11] = want[11];
  VnetHdr c;
  c.flags = kVnetNeedsCsum;
  c.csumStart = 20;
  // Start 20 plus offset 16 puts the field at byte 36.
  c.csumOffset = 16;
  auto one = split(c, p);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], want);
}

TEST(Offload, SplitRefusesHeadersThatDoNotFit) {
  auto v4 = tcpPacket(false, 1, 100);
  auto v6 = tcpPacket(true, 1, 100);
  auto shortTcp = v4;
  shortTcp[20 + 12] = 0xf0;  // a 60-byte TCP header in a 152-byte packet is fine; 0xf0 with 10 bytes is not
  // 40 bytes remain after the IPv4 header, while the data offset of 15 words claims 60.
  shortTcp.resize(20 + 40);
  struct Case {
    const char* name;
    uint8_t gso;
    uint16_t size;
    std::vector<uint8_t> p;
  } cases[] = {
      {"TCPv4 segmentation of an IPv6 packet", kGsoTCPv4, 100, v6},
      {"TCPv6 segmentation of an IPv4 packet", kGsoTCPv6, 100, v4},
      {"UDP segmentation of a TCP packet", kGsoUDPL4, 100, v4},
      {"segment size zero", kGsoTCPv4, 0, v4},
      {"TCP header beyond the packet", kGsoTCPv4, 100, shortTcp},
      {"not an IP packet", kGsoTCPv4, 100, std::vector<uint8_t>(60, 0x20)},
      {"unknown segmentation type", 9, 100, v4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VnetHdr h;
    h.gsoType = c.gso;
    h.gsoSize = c.size;
    int allocs = 0;
    auto p = c.p;
    EXPECT_FALSE(Split(h, p, [&](size_t) -> uint8_t* {
      ++allocs;
      return nullptr;
    }));
    // The allocator returns null, which would fail the call as well. A count of zero shows that
    // the headers were refused before any output was asked for.
    EXPECT_EQ(allocs, 0);
  }
  VnetHdr bad;
  bad.flags = kVnetNeedsCsum;
  // 150 plus 16 puts the field at byte 166, past the end of the 152-byte packet.
  bad.csumStart = 150;
  bad.csumOffset = 16;
  EXPECT_FALSE(Split(bad, v4, [](size_t) -> uint8_t* { return nullptr; }));
}

// Packets as the device keeps them: each with 10 writable bytes before it.
struct Held {
  // Owns the packets a Coalescer points into, so it must outlive the flush. Adding more leaves
  // earlier pointers valid, as the inner buffers do not move.
  std::vector<std::vector<uint8_t>> bufs;
  uint8_t* add(const std::vector<uint8_t>& p) {
    bufs.emplace_back(kVnetHdrLen + p.size());
    std::memcpy(bufs.back().data() + kVnetHdrLen, p.data(), p.size());
    return bufs.back().data() + kVnetHdrLen;
  }
};

// What a coalescer writes: each write's header and the bytes behind it.
std::vector<std::pair<VnetHdr, std::vector<uint8_t>>> flush(Coalescer& c) {
  std::vector<std::pair<VnetHdr, std::vector<uint8_t>>> out;
  c.Flush([&](std::span<const iovec> iov) {
    std::vector<uint8_t> all;
    // One write may come in several pieces; they are joined here as the device would see them,
    // virtio header first.
    for (const iovec& v : iov) all.insert(all.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    out.emplace_back(VnetHdr::Parse(all.data()), std::vector<uint8_t>(all.begin() + kVnetHdrLen, all.end()));
  });
  return out;
}

TEST(Offload, MergedSegmentsCutAgainGiveTheSameSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    VnetHdr h;
    h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gsoSize = 1380;
    auto segs = split(h, tcpPacket(v6, 77, 20000, 0x18));
    // 14 segments of 1380 make 19320 bytes, and the last holds 680. PSH ends up on that last one,
    // so it does not end the group early.
    ASSERT_EQ(segs.size(), 15u);
    Held held;
    Coalescer c;
    for (const auto& s : segs) c.Add(held.add(s), s.size());
    auto out = flush(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first.gsoType, h.gsoType);
    EXPECT_EQ(out[0].first.gsoSize, 1380);
    EXPECT_EQ(out[0].first.flags, kVnetNeedsCsum);
    // Exact equality works here because the segments came from a cut and already carry consecutive
    // identifications.
    EXPECT_EQ(split(out[0].first, out[0].second), segs);
  }
}

// Equal but for the IPv4 identification and header checksum (the test's
// segments all carry one identification; cutting numbers them).
bool sameSegments(std::vector<std::vector<uint8_t>> a, std::vector<std::vector<uint8_t>> b) {
  // Both lists are taken by value, so clearing fields leaves the caller's packets as they were.
  for (auto* l : {&a, &b})
    for (auto& p : *l)
      if (p.size() >= 20 && p[0] >> 4 == 4) p[4] = p[5] = p[10] = p[11] = 0;
  return a == b;
}

TEST(Offload, MergesOnlyWhatFollowsInTheSameFlowAndKeepsItsOrder) {
  auto seg = [](uint32_t seq, size_t n, uint8_t flags = 0x10, uint8_t src = 1) {
    return finished(tcpPacket(false, seq, n, flags, src));
  };
  auto badSum = seg(3000, 1000);
  // Byte 60 is payload, as the headers end at 52. The sequence number 3000 would fit, so the stale
  // checksum alone keeps this packet out.
  badSum[60] ^= 1;
  // The writes hold indices into in. A group's segments share one size except the last, which may
  // be shorter, so 500 after 1000 closes it. In the FIN case, data at 1000 must not join the
  // packet at 0, as that would move it ahead of the FIN. In the size case two segments make 52 +
  // 60000 bytes, and a third would pass the 65535 an IP length can hold.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> in;
    std::vector<std::vector<size_t>> writes;  // the packets of each write, in order
  } cases[] = {
      {"one flow", {seg(0, 1000), seg(1000, 1000), seg(2000, 500)}, {{0, 1, 2}}},
      {"a short segment ends the group", {seg(0, 1000), seg(1000, 500), seg(1500, 1000)}, {{0, 1}, {2}}},
      {"PSH ends the group", {seg(0, 1000), seg(1000, 1000, 0x18), seg(2000, 1000)}, {{0, 1}, {2}}},
      {"a gap in the sequence", {seg(0, 1000), seg(1000, 1000), seg(5000, 1000)}, {{0, 1}, {2}}},
      {"a bad checksum is never merged", {seg(0, 1000), seg(1000, 1000), seg(2000, 1000), badSum}, {{0, 1, 2}, {3}}},
      {"two flows interleaved",
       {seg(0, 1000), seg(0, 1000, 0x10, 9), seg(1000, 1000), seg(1000, 1000, 0x10, 9)},
       {{0, 2}, {1, 3}}},
      {"a FIN in between keeps its place",
       {seg(0, 1000), seg(1000, 0, 0x11), seg(1000, 1000), seg(2000, 1000)},
       {{0}, {1}, {2, 3}}},
      {"larger than an IP packet", {seg(0, 30000), seg(30000, 30000), seg(60000, 30000)}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;
    Coalescer co;
    for (const auto& s : c.in) co.Add(held.add(s), s.size());
    auto out = flush(co);
    ASSERT_EQ(out.size(), c.writes.size());
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<std::vector<uint8_t>> want;
      for (size_t k : c.writes[i]) want.push_back(c.in[k]);
      if (want.size() == 1) {
        // A packet left alone must go out byte for byte, with no segmentation asked for.
        EXPECT_EQ(out[i].first.gsoType, kGsoNone);
        EXPECT_EQ(out[i].second, want[0]);
      } else {
        // The inputs all carry identification 0x1234 while cutting counts upwards, hence the
        // looser comparison.
        EXPECT_TRUE(sameSegments(split(out[i].first, out[i].second), want));
      }
    }
  }
}

}  // namespace
}  // namespace wux::wg
