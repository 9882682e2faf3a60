// What the kernel reports about links, addresses and default routes, before
// any choice is made, and the pure rule that turns it into a Snapshot.
// The platform files fill a State (state_linux.cpp from netlink dumps,
// netwatch_darwin.cpp from getifaddrs and the routing table); everything
// after that is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netwatch/netwatch.hpp"

namespace wux::netwatch {

struct Link {
  int index = 0;
  std::string name;
  bool up = false;        // administratively up
  bool running = false;   // carrier (operationally up)
  bool loopback = false;
};

struct IfAddr {
  int index = 0;  // the link
  Addr addr;
  bool tentative = false;   // duplicate address detection not done, or failed
  bool deprecated = false;  // preferred lifetime over
  int prefixLen = -1;       // the length of its network (-1: not known)
};

// A route to 0.0.0.0/0 or ::/0 (or one next hop of a multipath one).
struct DefaultRoute {
  bool v6 = false;
  bool mainTable = true;  // the table the system routes with by default
  bool unicast = true;    // not unreachable, blackhole, prohibit, ...
  uint32_t metric = 0;
  int oif = 0;            // outgoing link
  Addr gateway;           // absent for a route onto the link itself
};

struct State {
  std::vector<Link> links;
  std::vector<IfAddr> addrs;
  std::vector<DefaultRoute> defaults;  // in the kernel's order
};

Snapshot Compute(const State& st, const std::vector<std::string>& ignore);

// The platform's view of the kernel: a descriptor that becomes readable
// when something changed, and a full read of the state.
class Source {
 public:
  virtual ~Source() = default;
  virtual int Fd() const = 0;  // -1 when opened without watching
  // Reads every pending event without blocking; true when any event that
  // may change the state came, or events were lost.
  virtual bool Drain() = 0;
  virtual Result<State> Dump() = 0;
};

// watch: also subscribe to change events (else Fd() is -1).
Result<std::unique_ptr<Source>> OpenSource(bool watch);

}  // namespace wux::netwatch
