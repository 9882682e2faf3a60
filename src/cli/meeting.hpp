// The meeting procedure shared by invite and join, and its small helpers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "identity/identity.hpp"
#include "nat/nat.hpp"
#include "path/manager.hpp"
#include "path/punch.hpp"
#include "rendezvous/client.hpp"

namespace wux::cli {

struct Met {
  path::Path path;                // the path the punch chose, in use on the manager
  rendezvous::Endpoint endpoint;  // the other side's endpoint as received
  rendezvous::Endpoint self;      // this side's record as last published
};

// Who this side is in a pairing and how it proves it: the identity, the
// token, its role and the keys from the invite's secret.
struct Pairing {
  const identity::Identity* id = nullptr;
  std::string token;
  rendezvous::Role role = rendezvous::Role::Provider;
  identity::PairingKeys keys;
  std::vector<std::string> stunServers;
  std::vector<std::string> caps;  // what this side offers, published in its record
};

// Gathers, publishes, waits for the other side and punches a path on the
// path manager's socket; with TURN credentials in the publish answer it
// allocates a relay at once, publishes it in a newer record and falls back
// to it when no direct path answers. Prints its progress; the 25-second
// reminder is a timer of the loop that fires during the wait. The client
// authenticates records with the pairing's record key; the punch proves
// itself with its probe key.
Result<Met> connect(const Context& ctx, path::Manager& mgr, const Pairing& p, rendezvous::Client& client);

// What a tunnel on the path needs: the addresses pinned to the physical
// gateway (the real peer or relay, and the TURN server) and its MTU
// (lower when relayed: nothing may exceed 1500 bytes with the TURN
// framing; 20 bytes lower over IPv6, whose header is 20 bytes longer).
std::vector<Addr> pathPins(const path::Path& p, const std::optional<AddrPort>& turn);
int pathMTU(const path::Path& p);

class RelayState;
// Publishes self with the relay list of the moment; the answer's TURN
// credentials go to the relay.
Error publish(const Context& ctx, rendezvous::Client& client, const Pairing& p, rendezvous::Endpoint& self,
              RelayState& relay);
// Acts on what the relay needs: its address into our record, fresh
// credentials. A failed publish only costs the relay, so after one
// (broken) it is not tried again.
void serveRelay(const Context& ctx, rendezvous::Client& client, const Pairing& p, rendezvous::Endpoint& self,
                RelayState& relay, bool& broken);
// One wait for the other side's next record that also ends, without an
// error of its own, when the relay needs the meeting (relay.wake) or the
// punch is done.
struct Waited {
  Result<rendezvous::Endpoint> peer = Error("wux: 没有等");
  bool woken = false;
};
Waited awaitOrWake(const Context& ctx, rendezvous::Client& client, const Pairing& p, const std::string& self,
                   RelayState& relay, path::MeetRun* run);
// The IPv4 relayed addresses of a record.
std::vector<AddrPort> relayAddrs(const std::vector<std::string>& texts);

std::string rvTag(const std::string& token);
// What proves this side's probes: the pairing's probe key and its role.
nat::ProbeAuth probeAuth(const Pairing& p);
std::vector<nat::Candidate> toCandidates(const std::vector<std::string>& texts);
Prefix overlayAddr(bool provider, const identity::Key& key);
std::vector<std::string> candidateStrings(const std::vector<nat::Candidate>& cands);

// The text of a failed punch: both candidate lists with notes and the relay hint.
// relayWhy: one line on why no relay could be had ("" for none).
std::string punchReport(const Error& punchErr, const std::vector<nat::Candidate>& own,
                        const rendezvous::Endpoint& peer, const std::string& relayWhy = "");

// Test-build hooks (no effect in the shipped program): the meeting's time
// limit can be shortened, and a run can pause at a named step.
std::chrono::seconds meetingLimit(std::chrono::seconds normal);
class CommandRun;
void testPause(const CommandRun& run, std::string_view where);

}  // namespace wux::cli
