// The connected state of invite and join: it holds the run until a signal
// and keeps the path to the other side alive across network changes.
//
// Meanwhile a held poll listens for the other side's newer records (it also
// keeps the token alive on the service). A dead path, a lost relay under
// the path, or a peer record with other candidates starts a recovery
// (path::Recovery): gather again on the run's socket, publish with a rising
// version, punch again with the relay fallback; the tunnel moves only to a
// path that answered our probe, and the pinned routes move with it. Prints
// "网络变化,正在重新连接…" and "已恢复"; still lost after the recovery's time
// limit, it ends the run with an error (the caller unwinds and restores
// everything). The provider republishes its record when its exit's state
// changes; the joiner shows a new non-empty state once. While shared, the
// exit's rules follow the machine's networks (checked with the exit, and
// at once after a change).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "cli/meeting.hpp"
#include "path/manager.hpp"
#include "rendezvous/client.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

class CommandRun;

// The servers a run talks to besides its peer: their addresses are pinned
// to the physical gateway from the bring-up on, so that a recovery reaches
// them whatever state the tunnel is in; the STUN servers as resolved then,
// so that a recovery needs no DNS.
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
Servers resolveServers(const Context& ctx, const std::vector<std::string>& stun, const std::string& rendezvousURL);

struct Staying {
  path::Manager& mgr;
  rendezvous::Client& client;
  const Pairing& pairing;
  tunnel::Tunnel& tun;
  Servers servers;
  rendezvous::Endpoint self;  // our record as last published
  rendezvous::Endpoint peer;  // the other side's record in use
  // The provider's shared exit: its state is checked every few seconds and
  // published when it changes (nullptr for the joiner).
  const tunnel::RestoreFunc* exit = nullptr;
  // The provider's quota of the friend's traffic in this run, in bytes
  // (0: none): checked with the exit; once reached, the status "quota" is
  // published and the run ends (successfully: it is the provider's own
  // limit). A joiner that reads that status ends with its text.
  uint64_t quota = 0;
};

Error holdConnected(CommandRun& run, Staying& s);

// The pins of a path: the servers, the path's own (pathPins) and, while a
// recovery punches, the candidates and relays it probes.
std::vector<Addr> stayPins(const Staying& s, const std::vector<AddrPort>& probing);

}  // namespace wux::cli
