#include "path/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wux::path {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> head, size_t size) {
  std::vector<uint8_t> b(size, 0xAB);
  size_t i = 0;
  for (int v : head) b[i++] = static_cast<uint8_t>(v);
  return b;
}

// A STUN header: type, length, cookie, then zeros up to 20 + len.
std::vector<uint8_t> stun(uint16_t type, uint16_t len) {
  auto b = bytes({type >> 8, type & 0xFF, len >> 8, len & 0xFF, 0x21, 0x12, 0xA4, 0x42}, 20 + len);
  return b;
}

TEST(Demux, ClassifiesByFirstBytesSizeAndSource) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool fromServer;
    Datagram want;
  };
  const std::vector<Case> cases = {
      {"binding success from a server", stun(0x0101, 12), true, Datagram::Stun},
      {"allocate error from a server", stun(0x0113, 40), true, Datagram::Stun},
      {"STUN whose length does not match the size", [] { auto b = stun(0x0101, 12); b.pop_back(); return b; }(), true, Datagram::Unknown},
      {"STUN with a wrong cookie", [] { auto b = stun(0x0101, 0); b[7] = 0; return b; }(), true, Datagram::Unknown},
      {"STUN from a peer is not taken", stun(0x0101, 12), false, Datagram::Unknown},
      {"channel data, exact", bytes({0x40, 0x00, 0x00, 0x05}, 9), true, Datagram::ChannelData},
      {"channel data, padded", bytes({0x4F, 0xFF, 0x00, 0x05}, 12), true, Datagram::ChannelData},
      {"channel data, truncated", bytes({0x40, 0x01, 0x00, 0x08}, 10), true, Datagram::Unknown},
      {"channel data, over the padding", bytes({0x40, 0x01, 0x00, 0x05}, 13), true, Datagram::Unknown},
      {"channel 0x5000 is not a channel", bytes({0x50, 0x00, 0x00, 0x00}, 4), true, Datagram::Unknown},
      {"channel data from a peer is not taken", bytes({0x40, 0x00, 0x00, 0x05}, 9), false, Datagram::Unknown},
      {"probe v1", bytes({'W', 'U', 'X', 'P', 1, 1}, 14), false, Datagram::Probe},
      {"probe v2", bytes({'W', 'U', 'X', 'P', 2, 2}, 30), false, Datagram::Probe},
      {"handshake initiation", bytes({1, 0, 0, 0}, 148), false, Datagram::WireGuard},
      {"initiation of a wrong size", bytes({1, 0, 0, 0}, 149), false, Datagram::Unknown},
      {"handshake response", bytes({2, 0, 0, 0}, 92), false, Datagram::WireGuard},
      {"cookie reply", bytes({3, 0, 0, 0}, 64), false, Datagram::WireGuard},
      {"keepalive", bytes({4, 0, 0, 0}, 32), false, Datagram::WireGuard},
      {"transport data", bytes({4, 0, 0, 0}, 1440), false, Datagram::WireGuard},
      {"transport data padded only up to an MTU of 1420", bytes({4, 0, 0, 0}, 1452), false, Datagram::WireGuard},
      {"transport data shorter than its header and tag", bytes({4, 0, 0, 0}, 31), false, Datagram::Unknown},
      {"type with non-zero reserved bytes", bytes({4, 1, 0, 0}, 32), false, Datagram::Unknown},
      {"type 5", bytes({5, 0, 0, 0}, 32), false, Datagram::Unknown},
      {"empty", {}, false, Datagram::Unknown},
      {"empty from a server", {}, true, Datagram::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(c.data, c.fromServer), c.want);
  }
}

TEST(Demux, ChannelDataPayloadLeavesThePaddingOut) {
  auto b = bytes({0x40, 0x02, 0x00, 0x03, 'a', 'b', 'c'}, 8);
  uint16_t ch = 0;
  Bytes payload;
  ASSERT_TRUE(SplitChannelData(b, ch, payload));
  EXPECT_EQ(ch, 0x4002);
  ASSERT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload[2], 'c');
}

}  // namespace
}  // namespace wux::path
