// What a provider lets its friends have through its exit, as the settings
// ask (WUX_ALLOW_LAN, WUX_RATE, WUX_QUOTA): the internet only or its home
// network too, a rate cap and a quota per friend. The provider says which
// in one line before the code and publishes it in its record's
// capabilities, where the joiner reads it (an old joiner ignores words it
// does not know).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/settings.hpp"
#include "identity/identity.hpp"
#include "peers/peers.hpp"
#include "rendezvous/rendezvous.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

inline constexpr const char* kCapInternetOnly = "internet-only";
inline constexpr const char* kCapLAN = "lan";
inline constexpr const char* kCapRatePrefix = "rate-";
inline constexpr const char* kCapQuotaPrefix = "quota-";

struct FriendPolicy {
  bool allowLAN = false;
  uint64_t rate = 0;   // bits per second each way; 0: no cap
  uint64_t quota = 0;  // bytes per run; 0: none
};

// The settings' policy; a malformed rate or quota is refused with the
// forms it takes (before the code is printed).
Result<FriendPolicy> friendPolicy(const Settings& s);

// Short texts of a rate ("20mbit") and a quota ("10GiB"): the largest unit
// that divides the value.
std::string rateText(uint64_t bitsPerSecond);
std::string quotaText(uint64_t bytes);

// invite's lines: which mode is in force, and the limits when set.
std::string policyLines(const FriendPolicy& p);
// The capability words of the policy.
std::vector<std::string> policyCaps(const FriendPolicy& p);
// The joiner's line about what the provider lets it have; "" when the
// provider's record says nothing of it (an older provider).
std::string joinerPolicyLine(const rendezvous::Endpoint& provider);

// The traffic counters `peers` shows: a friend's new record keeps those
// of its earlier one, and a run's traffic with it (read from the tunnel at
// the run's end) is added to it. A failure costs only the counters.
void keepCounters(const std::vector<peers::Peer>& stored, peers::Peer& rec);
void addRunTraffic(tunnel::Tunnel& tun, const identity::Key& peer, const std::string& peerID);

}  // namespace wux::cli
