#include "path/demux.hpp"

namespace wux::path {

namespace {

constexpr uint8_t kProbeMagic[4] = {'W', 'U', 'X', 'P'};

bool isStun(Bytes d) {
  if (d.size() < 20 || (d[0] & 0xC0) != 0) return false;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return false;
  const size_t len = (size_t{d[2]} << 8) | d[3];
  return len % 4 == 0 && 20 + len == d.size();
}

}  // namespace

bool SplitChannelData(Bytes d, uint16_t& channel, Bytes& payload) {
  if (d.size() < 4) return false;
  channel = static_cast<uint16_t>((d[0] << 8) | d[1]);
  if (channel < 0x4000 || channel > 0x4FFF) return false;
  const size_t len = (size_t{d[2]} << 8) | d[3];
  // Over UDP the padding to a multiple of four may or may not be sent.
  const size_t padded = (len + 3) & ~size_t{3};
  if (d.size() < 4 + len || d.size() > 4 + padded) return false;
  payload = d.subspan(4, len);
  return true;
}

bool IsWireGuard(Bytes d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
  switch (d[0]) {
    case 1: return d.size() == 148;
    case 2: return d.size() == 92;
    case 3: return d.size() == 64;
    // Padding stops at the tunnel's MTU, so a full-size packet need not
    // be a multiple of 16.
    case 4: return d.size() >= 32;
    default: return false;
  }
}

Datagram Classify(Bytes d, bool fromServer) {
  if (fromServer) {
    if (isStun(d)) return Datagram::Stun;
    uint16_t ch;
    Bytes payload;
    if (SplitChannelData(d, ch, payload)) return Datagram::ChannelData;
    return Datagram::Unknown;
  }
  if (d.size() >= 4 && d[0] == kProbeMagic[0] && d[1] == kProbeMagic[1] && d[2] == kProbeMagic[2] &&
      d[3] == kProbeMagic[3])
    return Datagram::Probe;
  if (IsWireGuard(d)) return Datagram::WireGuard;
  return Datagram::Unknown;
}

}  // namespace wux::path
