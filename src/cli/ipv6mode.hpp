// IPv6 through the friend: what a provider offers in its record, the
// friends' unique-local overlay, and the joiner's choice between routing
// its IPv6 into the tunnel and refusing it.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "cli/settings.hpp"
#include "identity/identity.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::cli {

inline constexpr const char* kCapIPv6 = "ipv6";
inline constexpr const char* kCapDNS = "dns";

// The capability words a provider publishes: "dns" (its forwarder always
// runs) and "ipv6" when this machine can be an IPv6 exit.
std::vector<std::string> providerCaps(const Context& ctx);

// The friends' IPv6 overlay: a /64 of fd00::/8 whose 40-bit global ID is
// taken from the provider's key, so a pairing always gets the same one and
// two providers almost never share one.
Prefix overlay6Net(const identity::Key& provider);
// A side's /128 in it: the provider ::1, a client its IPv4 overlay address
// in the last 32 bits (the same collisions as the IPv4 overlay, no more).
Prefix overlayAddr6(bool isProvider, const identity::Key& provider, const identity::Key& client);

// Whether the joiner routes its IPv6 into the tunnel: the provider offers
// it, WUX_KEEP_IPV6 is not set and this machine has IPv6 at all.
bool tunnelIPv6(const Settings& s, const rendezvous::Endpoint& provider);

}  // namespace wux::cli
