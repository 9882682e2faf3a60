#include "portmap/codec.hpp"

#include <algorithm>

namespace wux::portmap {

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// An address in PCP's 128-bit field: IPv4 as ::ffff:a.b.c.d, and "none"
// as the IPv4 all-zeros address ::ffff:0.0.0.0 (we only map IPv4).
void putAddr(std::vector<uint8_t>& b, const Addr& a) {
  const Addr v = a.IsValid() ? a : Addr::V4(0, 0, 0, 0);
  const auto& bytes = v.As16();
  b.insert(b.end(), bytes.begin(), bytes.end());
}

uint16_t get16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(Bytes b, size_t at) { return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2); }

Addr getAddr(Bytes b, size_t at) {
  std::array<uint8_t, 16> a{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, a.begin());
  return Addr::V6(a).Unmap();
}

}  // namespace

namespace pcp {

std::vector<uint8_t> EncodeMap(const MapRequest& r) {
  std::vector<uint8_t> b;
  b.reserve(kMapSize);
  b.push_back(kVersion);
  b.push_back(kOpMap);  // R bit clear: a request
  put16(b, 0);
  put32(b, r.Lifetime);
  putAddr(b, r.Client);
  b.insert(b.end(), r.MapNonce.begin(), r.MapNonce.end());
  b.push_back(r.Protocol);
  b.insert(b.end(), 3, 0);
  put16(b, r.InternalPort);
  put16(b, r.SuggestedPort);
  putAddr(b, r.SuggestedAddr);
  return b;
}

Result<MapResponse> ParseMap(Bytes b) {
  if (b.size() < 4) return ErrMalformed;
  // A NAT-PMP gateway answers a version it does not know with its own
  // version 0 and result 1 (RFC 6887 section 9, RFC 6886 section 3.5).
  if (b[0] == natpmp::kVersion) {
    if ((b[1] & kResponseBit) && get16(b, 2) == natpmp::UnsuppVersion) return ErrUnsupportedVersion;
    return ErrMalformed;
  }
  if (b.size() < kHeaderSize || b.size() > kMaxMessage || b.size() % 4 != 0) return ErrMalformed;
  if (!(b[1] & kResponseBit) || (b[1] & 0x7f) != kOpMap) return ErrMalformed;
  if (b[0] != kVersion) {
    if (b[3] == UnsuppVersion) return ErrUnsupportedVersion;
    return ErrMalformed;
  }
  // Every MAP response, failures included, carries the request's opcode
  // data: without the nonce it cannot be matched to a request.
  if (b.size() < kMapSize) return ErrMalformed;
  MapResponse r;
  r.ResultCode = b[3];
  r.Lifetime = get32(b, 4);
  r.Epoch = get32(b, 8);
  std::copy_n(b.begin() + kHeaderSize, r.MapNonce.size(), r.MapNonce.begin());
  r.Protocol = b[36];
  r.InternalPort = get16(b, 40);
  r.ExternalPort = get16(b, 42);
  r.ExternalAddr = getAddr(b, 44);
  return r;
}

bool Answers(const MapRequest& req, const MapResponse& resp) {
  return resp.MapNonce == req.MapNonce && resp.Protocol == req.Protocol && resp.InternalPort == req.InternalPort;
}

}  // namespace pcp

namespace natpmp {

Result<Answer> ParseAnswer(Bytes b) {
  if (b.size() < 8 || b[0] != kVersion || !(b[1] & kResponseBit)) return ErrMalformed;
  Answer a;
  a.Op = b[1] & 0x7f;
  if (a.Op != kOpAddress && a.Op != kOpMapUDP && a.Op != 2) return ErrMalformed;
  a.ResultCode = get16(b, 2);
  a.Epoch = get32(b, 4);
  if (a.ResultCode != Success) return a;
  if (a.Op == kOpAddress) {
    if (b.size() < 12) return ErrMalformed;
    a.Public = Addr::V4(b[8], b[9], b[10], b[11]);
    return a;
  }
  if (b.size() < 16) return ErrMalformed;
  a.InternalPort = get16(b, 8);
  a.ExternalPort = get16(b, 10);
  a.Lifetime = get32(b, 12);
  return a;
}

bool Answers(uint8_t op, uint16_t internalPort, const Answer& a) {
  if (a.Op != op) return false;
  // A failure says nothing of the port; it answers the one request pending.
  return op == kOpAddress || a.ResultCode != Success || a.InternalPort == internalPort;
}

}  // namespace natpmp

}  // namespace wux::portmap
