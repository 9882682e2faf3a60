// What a run does so that a friend's connection is borrowed whole: the
// provider answers DNS on its overlay address, the joiner refuses global
// IPv6 and asks that DNS while joined (unless WUX_KEEP_IPV6 / WUX_KEEP_DNS).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "cli/settings.hpp"
#include "dns/forwarder.hpp"
#include "guard/guard.hpp"
#include "journal/journal.hpp"

namespace wux::cli {

// The provider's forwarder on self:53 for the tunnel's clients, relaying
// to this machine's own resolvers; it serves on the calling thread's loop
// until destroyed.
Result<std::unique_ptr<dns::Forwarder>> startFriendDNS(const Addr& self);

// The outside IPv6 addresses the run has used: the peer, and the STUN and
// rendezvous servers given as IPv6 literals (names are resolved to IPv4).
std::vector<Addr> ownIPv6(const AddrPort& peer, const std::vector<std::string>& stun, const std::string& rendezvous);

// The joiner's guard as the settings ask; null when both are kept. Each
// change is recorded in the run's journal first (journal may be null).
// With tunnel6 global IPv6 is routed into the tunnel instead of refused.
Result<std::unique_ptr<guard::Guard>> guardJoin(const Context& ctx, const Settings& s, const std::string& tun,
                                                const Addr& friendDNS, std::vector<Addr> keep,
                                                std::shared_ptr<journal::Recorder> journal, bool tunnel6 = false);
// The one line that tells the user what became of IPv6 and DNS.
std::string guardLine(const Settings& s, const guard::Guard* g);
// Restores the guard; a failure is shown on standard error.
void restoreGuard(guard::Guard& g, const Context& ctx);

}  // namespace wux::cli
