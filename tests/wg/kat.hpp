// A handshake with every input fixed (static and ephemeral keys, the
// timestamp, the indices), and the bytes it must give. The interop lab
// test sends kInitiation to Debian's wireguard-go, configured with these
// keys, and completes the handshake with its answer: the values are
// checked there against an implementation other than ours.
#pragma once

#include <string>
#include <vector>

#include "wg/crypto.hpp"

namespace wux::wg::kat {

inline std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
inline PrivateKey Priv(const std::string& h) {
  PrivateKey k;
  auto b = Hex(h);
  std::copy(b.begin(), b.end(), k.b.begin());
  return k;
}

// Clamped X25519 private keys (hex).
inline const std::string kInitiatorStatic = "4825e1c0c6e0c2d1a6b2e2a3f81b5d9e0a1f6c3b8e7d4f2a9c0b1e3d5f7a8c66";
inline const std::string kResponderStatic = "d8a3f15b2e4c7d9a0b6e1f3c5a7d9e2b4c6f8a0d1e3b5c7a9f2d4e6b8c0a1f56";
inline const std::string kInitiatorEphemeral = "10f2e4d6c8b0a2948678695a4b3c2d1e0f1a2b3c4d5e6f708192a3b4c5d6e74f";
inline const std::string kResponderEphemeral = "a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e5f";
// 2024-01-01 00:00:00 UTC, and the two sender indices.
inline constexpr int64_t kUnixTime = 1704067200;
inline constexpr uint32_t kInitiatorIndex = 0x11223344;
inline constexpr uint32_t kResponderIndex = 0x55667788;

// What they give: the initiation with mac1 (mac2 zero), the response with
// mac1, and the initiator's sending and receiving keys.
inline const std::string kInitiation =
    "0100000044332211c05e220b7fc12ad48874ae705c1446b3746de9739eab15bf9d41bdd470a05b4aa25b2eeb68dfc9d48f49f113fb9945"
    "247250e1f8e3c5b6ebbcb156828db9e5457c7acfe7954a5b013e1db7a276a80211b1d87d8001bc79615c376c4632b7cc2258c597829b8a7e"
    "3788d297db503ade4df977c3a42ee2e00bfe97bc3a00000000000000000000000000000000";
inline const std::string kResponse =
    "020000008877665544332211f4b60c209785b3d1d48d2a1f9a0d49b00aeffde95c9c9e7c9e14091f84692b6ad381c43dc217be3d0808912"
    "8ca9d0fbede040b5d0ab375cbc7741d48ea5ee09800000000000000000000000000000000";
inline const std::string kInitiatorSend = "6b24aaad3979a1b3004940bcba5e446f1057d517bbd04b3e9998bf6d5cf9301f";
inline const std::string kInitiatorRecv = "2c52be560ff9d095aeb93759c4e48260f3e66d9756bf1fff08f4af5e52b18d48";

}  // namespace wux::wg::kat
