/*
 * Converts the four message kinds between received bytes and plain structs. A parser checks size
 * and type first, then walks a cursor over the fields in wire order, and the matching Marshal
 * writes them in the same order. The cursor helpers check no bounds, so the array lengths in the
 * structs must add up to the size constants: when one side changes, the other has to follow.
 */
#include "wg/messages.hpp"

#include <algorithm>

namespace wux::wg {

namespace {

// The size test comes first so that the four header bytes are read only from a datagram of the
// exact length.
bool header(Bytes d, MsgType t, size_t size) {
  return d.size() == size && d[0] == static_cast<uint8_t>(t) && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// N comes from the destination array, so the field's declared length decides how far the cursor
// moves. With the type and sender words in front, an initiation adds up to 8 + 32 + 48 + 28 + 16 +
// 16 = 148.
template <size_t N>
void take(const uint8_t*& p, std::array<uint8_t, N>& out) {
  std::copy(p, p + N, out.begin());
  p += N;
}

template <size_t N>
void put(uint8_t*& p, const std::array<uint8_t, N>& in) {
  p = std::copy(in.begin(), in.end(), p);
}

void putType(uint8_t* p, MsgType t) {
  p[0] = static_cast<uint8_t>(t);
  p[1] = p[2] = p[3] = 0;
}

}  // namespace

std::optional<MsgType> TypeOf(Bytes d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0 || d[0] < 1 || d[0] > 4) return std::nullopt;
  return static_cast<MsgType>(d[0]);
}

std::optional<Initiation> ParseInitiation(Bytes d) {
  if (!header(d, MsgType::Initiation, kInitiationSize)) return std::nullopt;
  Initiation m;
  const uint8_t* p = d.data() + 4;
  m.sender = GetLE32(p);
  p += 4;
  take(p, m.ephemeral);
  take(p, m.encStatic);
  take(p, m.encTimestamp);
  take(p, m.mac1);
  take(p, m.mac2);
  return m;
}

std::optional<Response> ParseResponse(Bytes d) {
  if (!header(d, MsgType::Response, kResponseSize)) return std::nullopt;
  Response m;
  const uint8_t* p = d.data() + 4;
  m.sender = GetLE32(p);
  m.receiver = GetLE32(p + 4);
  p += 8;
  take(p, m.ephemeral);
  take(p, m.encNothing);
  take(p, m.mac1);
  take(p, m.mac2);
  return m;
}

std::optional<CookieReply> ParseCookieReply(Bytes d) {
  if (!header(d, MsgType::CookieReply, kCookieReplySize)) return std::nullopt;
  CookieReply m;
  const uint8_t* p = d.data() + 4;
  m.receiver = GetLE32(p);
  p += 4;
  take(p, m.nonce);
  take(p, m.encCookie);
  return m;
}

std::optional<TransportHeader> ParseTransportHeader(Bytes d) {
  // The payload length varies, so only a minimum is checked: 16 header bytes plus the 16-byte tag
  // of an empty packet.
  if (d.size() < kKeepaliveSize || TypeOf(d) != MsgType::Transport) return std::nullopt;
  return TransportHeader{GetLE32(d.data() + 4), GetLE64(d.data() + 8)};
}

InitiationBytes Marshal(const Initiation& m) {
  InitiationBytes out{};
  putType(out.data(), MsgType::Initiation);
  PutLE32(out.data() + 4, m.sender);
  uint8_t* p = out.data() + 8;
  put(p, m.ephemeral);
  put(p, m.encStatic);
  put(p, m.encTimestamp);
  put(p, m.mac1);
  put(p, m.mac2);
  return out;
}

ResponseBytes Marshal(const Response& m) {
  ResponseBytes out{};
  putType(out.data(), MsgType::Response);
  PutLE32(out.data() + 4, m.sender);
  PutLE32(out.data() + 8, m.receiver);
  uint8_t* p = out.data() + 12;
  put(p, m.ephemeral);
  put(p, m.encNothing);
  put(p, m.mac1);
  put(p, m.mac2);
  return out;
}

CookieReplyBytes Marshal(const CookieReply& m) {
  CookieReplyBytes out{};
  putType(out.data(), MsgType::CookieReply);
  PutLE32(out.data() + 4, m.receiver);
  uint8_t* p = out.data() + 8;
  put(p, m.nonce);
  put(p, m.encCookie);
  return out;
}

void PutTransportHeader(uint8_t out[kTransportHeader], uint32_t receiver, uint64_t counter) {
  putType(out, MsgType::Transport);
  PutLE32(out + 4, receiver);
  PutLE64(out + 8, counter);
}

}  // namespace wux::wg
