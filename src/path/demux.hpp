// Telling apart the datagrams that share a run's public UDP socket.
//
// By source first: only the STUN and TURN servers the run talks to may send
// STUN messages and ChannelData; then by form: punch and path probes start
// with "WUXP", WireGuard messages with their type byte and three zero bytes
// and a size their type allows. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace wux::path {

using Bytes = std::span<const uint8_t>;

enum class Datagram {
  Unknown,      // dropped
  Stun,         // a STUN or TURN message (servers only)
  ChannelData,  // TURN channel data, channels 0x4000-0x4FFF (the TURN server only)
  Probe,        // a punch or path probe ("WUXP")
  WireGuard,    // handshake initiation/response, cookie reply or transport data
};

// fromServer: the sender is one of the run's STUN or TURN servers.
Datagram Classify(Bytes data, bool fromServer);

// The payload of a ChannelData message: its channel and data, padding
// excluded. False when the framing is wrong (truncated, oversized).
bool SplitChannelData(Bytes data, uint16_t& channel, Bytes& payload);

// WireGuard's message sizes: initiation 148, response 92, cookie reply 64,
// transport data at least 32 (a multiple of 16 only below the MTU: the
// padding never goes beyond it).
bool IsWireGuard(Bytes data);

}  // namespace wux::path
