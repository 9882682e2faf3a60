// What the forwarder needs to know of a DNS message (RFC 1035 4.1): the
// header, where the question ends, and the short answers it makes itself
// (SERVFAIL, FORMERR, NOTIMP, a truncated answer). It never reads or
// rewrites the rest: answers are relayed as the upstream sent them, with
// the asker's ID put back. Pure functions of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wux::dns {

using Bytes = std::span<const uint8_t>;

constexpr size_t kHeaderSize = 12;
// The largest UDP message a client without EDNS accepts.
constexpr size_t kClassicUdpSize = 512;

enum class Rcode : uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NotImp = 4, Refused = 5 };

struct Header {
  uint16_t id = 0;
  bool qr = false;       // an answer
  uint8_t opcode = 0;    // 0: standard query
  bool tc = false;       // truncated
  bool rd = false;       // recursion desired
  Rcode rcode = Rcode::NoError;
  uint16_t qdcount = 0;
};

// The header of msg; nullopt when it is shorter than a header.
std::optional<Header> ParseHeader(Bytes msg);

// The offset just past the question of a message with exactly one question
// whose name is plain labels (no compression, at most 255 bytes); nullopt
// for anything else.
std::optional<size_t> QuestionEnd(Bytes msg);

// The question section (name, type, class) of a message QuestionEnd accepts.
Bytes Question(Bytes msg);

// Both messages have a readable question and it is the same, byte for byte.
bool SameQuestion(Bytes a, Bytes b);

// Reads and writes the ID in place.
uint16_t MessageID(Bytes msg);
void SetMessageID(std::span<uint8_t> msg, uint16_t id);

// A reply to query carrying only its header and question (none when the
// question cannot be read): QR, the query's ID, opcode and RD, RA set, the
// given rcode, and TC when asked. For refusing, failing and truncating
// without any record of the upstream.
std::vector<uint8_t> ShortReply(Bytes query, Rcode rcode, bool truncated = false);

}  // namespace wux::dns
