// The meeting procedure shared by invite and join, and its small helpers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "identity/identity.hpp"
#include "nat/nat.hpp"
#include "rendezvous/client.hpp"

namespace wux::cli {

struct Met {
  AddrPort peer;                  // the address the punch confirmed
  rendezvous::Endpoint endpoint;  // the other side's endpoint as received
};

// Who this side is in a pairing and how it proves it: the identity, the
// token, its role and the keys from the invite's secret.
struct Pairing {
  const identity::Identity* id = nullptr;
  std::string token;
  rendezvous::Role role = rendezvous::Role::Provider;
  identity::PairingKeys keys;
  std::vector<std::string> stunServers;
};

// Gathers, publishes, waits for the other side and punches a path on conn.
// Prints its progress; the 25-second reminder is a timer of the loop that
// fires during the wait. The client authenticates records with the
// pairing's record key; the punch proves itself with its probe key.
Result<Met> connect(const Context& ctx, nat::PacketConn* conn, const Pairing& p, rendezvous::Client& client);

std::string rvTag(const std::string& token);
std::vector<nat::Candidate> toCandidates(const std::vector<std::string>& texts);
Prefix overlayAddr(bool provider, const identity::Key& key);
std::vector<std::string> candidateStrings(const std::vector<nat::Candidate>& cands);

// The text of a failed punch: both candidate lists with notes and the relay hint.
std::string punchReport(const Error& punchErr, const std::vector<nat::Candidate>& own,
                        const rendezvous::Endpoint& peer);

// Test-build hooks (no effect in the shipped program): the meeting's time
// limit can be shortened, and a run can pause at a named step.
std::chrono::seconds meetingLimit(std::chrono::seconds normal);
class CommandRun;
void testPause(const CommandRun& run, std::string_view where);

}  // namespace wux::cli
