#include "dns/message.hpp"

#include <algorithm>

namespace wux::dns {

namespace {
uint16_t get16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
constexpr size_t kMaxName = 255;
}  // namespace

std::optional<Header> ParseHeader(Bytes msg) {
  if (msg.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.id = get16(msg, 0);
  h.qr = msg[2] & 0x80;
  h.opcode = (msg[2] >> 3) & 0x0f;
  h.tc = msg[2] & 0x02;
  h.rd = msg[2] & 0x01;
  h.rcode = static_cast<Rcode>(msg[3] & 0x0f);
  h.qdcount = get16(msg, 4);
  return h;
}

std::optional<size_t> QuestionEnd(Bytes msg) {
  auto h = ParseHeader(msg);
  if (!h || h->qdcount != 1) return std::nullopt;
  size_t i = kHeaderSize;
  size_t nameLen = 0;
  for (;;) {
    if (i >= msg.size()) return std::nullopt;
    const uint8_t n = msg[i];
    // Compression and the reserved label kinds have no place in a question.
    if (n & 0xc0) return std::nullopt;
    nameLen += n + 1u;
    if (nameLen > kMaxName) return std::nullopt;
    i += n + 1u;
    if (n == 0) break;
  }
  if (i + 4 > msg.size()) return std::nullopt;
  return i + 4;
}

Bytes Question(Bytes msg) {
  auto end = QuestionEnd(msg);
  if (!end) return {};
  return msg.subspan(kHeaderSize, *end - kHeaderSize);
}

bool SameQuestion(Bytes a, Bytes b) {
  Bytes qa = Question(a), qb = Question(b);
  return !qa.empty() && std::equal(qa.begin(), qa.end(), qb.begin(), qb.end());
}

uint16_t MessageID(Bytes msg) { return msg.size() >= 2 ? get16(msg, 0) : 0; }

void SetMessageID(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
}

std::vector<uint8_t> ShortReply(Bytes query, Rcode rcode, bool truncated) {
  std::vector<uint8_t> out;
  Bytes question = Question(query);
  put16(out, MessageID(query));
  const uint8_t q2 = query.size() > 2 ? query[2] : 0;
  // QR, the opcode and RD of the query, TC when truncated.
  out.push_back(static_cast<uint8_t>(0x80 | (q2 & 0x79) | (truncated ? 0x02 : 0)));
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(rcode)));  // RA
  put16(out, question.empty() ? 0 : 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), question.begin(), question.end());
  return out;
}

}  // namespace wux::dns
