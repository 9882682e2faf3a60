// The punch datagram codec and the helpers behind Punch (declared in
// nat.hpp). A punch datagram is 14 bytes: "WUXP", version 1, kind (1 probe,
// 2 answer) and an 8-byte nonce. All functions here are pure apart from the
// random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nat/nat.hpp"

namespace wux::nat {

using probeNonce = std::array<uint8_t, 8>;

inline constexpr uint8_t kProbeKind = 1;
inline constexpr uint8_t kAnswerKind = 2;
inline constexpr size_t kProbeSize = 14;
inline constexpr auto kPunchPass = std::chrono::milliseconds(200);
inline constexpr auto kPunchLinger = std::chrono::milliseconds(300);
inline constexpr auto kPunchDefaultTimeout = std::chrono::seconds(10);

Result<probeNonce> newProbeNonce();
std::array<uint8_t, kProbeSize> encodeProbe(uint8_t kind, const probeNonce& nonce);

struct decodedProbe {
  uint8_t kind = 0;
  probeNonce nonce{};
};
std::optional<decodedProbe> decodeProbe(Bytes datagram);

// The peer addresses worth probing, in candidate order, without repeats.
std::vector<AddrPort> usableTargets(const std::vector<Candidate>& cands);
// The first global IPv6 target.
std::optional<AddrPort> pickGlobalV6(const std::vector<AddrPort>& targets);

}  // namespace wux::nat
