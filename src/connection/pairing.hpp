// Who a connection is for and what it knows before it starts, and the small
// pure helpers of its flow: candidate texts, the punch's targets, pins and
// the tunnel's MTU on a path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "connection/machine.hpp"
#include "identity/identity.hpp"
#include "nat/nat.hpp"
#include "path/path.hpp"
#include "rendezvous/proof.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::connection {

// Who this side is in a pairing and how it proves it: the identity, the
// token, its role and the keys from the invite's secret.
struct Pairing {
  const identity::Identity* id = nullptr;
  std::string token;
  rendezvous::Role role = rendezvous::Role::Provider;
  identity::PairingKeys keys;
  std::vector<std::string> caps;  // what this side offers, published in its record
};

// The servers a run talks to besides its peer: their addresses are pinned
// to the physical gateway from the bring-up on, so that a recovery reaches
// them whatever state the tunnel is in; the STUN servers as resolved then,
// so that neither the meeting nor a recovery needs DNS.
struct Servers {
  std::vector<Addr> pins;
  std::vector<std::string> stun;  // "ip:port"
  // The rendezvous host as resolved then ("host:port:addr,addr"), for the
  // client's pinned addresses: a recovery must not depend on DNS, which
  // may go through the friend by then.
  std::vector<std::string> rendezvous;
};
// Resolves the STUN servers and the rendezvous service's host (IPv4);
// names that do not resolve are left out (the STUN entry as it was).
// Waits on the loop: not from a loop callback.
Servers ResolveServers(const Context& ctx, const std::vector<std::string>& stun, const std::string& rendezvousURL);

struct Setup {
  Pairing pairing;
  Servers servers;
  Duration meetingLimit = std::chrono::seconds(600);
  Times times;
};

// What proves this side's probes: the pairing's probe key and its role.
nat::ProbeAuth ProbeAuthOf(const Pairing& p);
std::vector<nat::Candidate> ToCandidates(const std::vector<std::string>& texts);
std::vector<std::string> CandidateStrings(const std::vector<nat::Candidate>& cands);
// The IPv4 relayed addresses of a record.
std::vector<AddrPort> RelayAddrs(const std::vector<std::string>& texts);
// The tunnels' own addresses: never a candidate (a path through the tunnel
// would carry the tunnel inside itself).
bool IsOverlay(const Addr& a);

// What a tunnel on the path needs: the addresses pinned to the physical
// gateway (the real peer or relay, and the TURN server) and its MTU
// (lower when relayed: nothing may exceed 1500 bytes with the TURN
// framing; 20 bytes lower over IPv6, whose header is 20 bytes longer).
std::vector<Addr> PathPins(const path::Path& p, const std::optional<AddrPort>& turn);
int PathMTU(const path::Path& p);
// The pins of a connected run: the servers, the path's own (PathPins) and,
// while a recovery punches, the public addresses it probes.
std::vector<Addr> StayPins(const std::vector<Addr>& servers, const std::optional<path::Path>& current,
                           const std::optional<AddrPort>& turn, const std::vector<AddrPort>& probing);
// What a recovery probes: the peer's public candidates and those on a
// network of our own (reached without a route); IPv4 only.
std::vector<AddrPort> RecoveryTargets(const std::vector<std::string>& own, const std::vector<std::string>& peer);

}  // namespace wux::connection
