// The machine's own network as a run sees it: its usable local addresses and
// its default gateways, read once (Read) or watched on the command's loop
// (Start).
//
// Watching subscribes to the kernel's change events (Linux: one
// NETLINK_ROUTE socket for link, address and route changes; macOS: a
// PF_ROUTE routing socket). Events only say "look again": a burst of them
// is coalesced over Options::settle, the whole state is read afresh, and
// onChange runs only when the resulting snapshot differs from the one last
// reported. Routes that are not default routes never reach the snapshot,
// so the run's own routes (0.0.0.0/1 + 128.0.0.0/1 into the tunnel, /32
// pins, unreachable 2000::/3) cause no report.
//
// A Watcher belongs to the loop's thread; it does not block (a state read is
// a handful of kernel dumps). onChange may destroy the Watcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/netip.hpp"

namespace wux::netwatch {

// A default route: its next hop (absent for a route straight onto a link,
// such as a point-to-point one) and the interface it leaves through.
struct Gateway {
  Addr addr;
  std::string ifname;
  bool operator==(const Gateway&) const = default;
};

struct Snapshot {
  // Usable local addresses, sorted, each once: of interfaces that are up
  // and running, not loopback, not ignored; no loopback or link-local
  // addresses, no IPv6 address the kernel marks tentative, duplicate or
  // deprecated.
  std::vector<Addr> addresses;
  // The default route (0.0.0.0/0, ::/0) of the main table with the lowest
  // metric through a usable interface; the first in the kernel's order on
  // a tie.
  std::optional<Gateway> gateway4, gateway6;
  // The machine's own networks: every address of every interface not
  // ignored (whatever its state) masked to its prefix length, sorted,
  // each once; no loopback or link-local ones.
  std::vector<Prefix> prefixes;
  bool operator==(const Snapshot&) const = default;
};

struct Options {
  std::vector<std::string> ignore;                    // interfaces left out (the run's tunnel)
  Duration settle = std::chrono::milliseconds(500);  // bursts are coalesced over this
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The snapshot last reported (at first, the one read by Start).
  virtual Snapshot Current() const = 0;
  // Leaves ifname out from now on. The current snapshot is recomputed
  // without it at once and that is not reported: an interface the run
  // made for itself is no change of the network.
  virtual void Ignore(std::string ifname) = 0;
};

using ChangeFunc = std::function<void(const Snapshot& before, const Snapshot& after)>;

// Reads the snapshot now, then watches the kernel on the loop and calls
// onChange once per settled burst, and only when the snapshot differs from
// the last one reported. A failed read after an event is tried again after
// the settle time; the last snapshot stands meanwhile.
Result<std::unique_ptr<Watcher>> Start(Loop& loop, Options opts, ChangeFunc onChange);

// One read, no watching.
Result<Snapshot> Read(const Options& opts);

}  // namespace wux::netwatch
