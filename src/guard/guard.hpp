// The guard of a joined machine: while its IPv4 goes through the friend,
// its global IPv6 is refused (so nothing leaves beside the tunnel and
// applications fall back to IPv4 at once) and its system resolver asks the
// friend's DNS forwarder through the tunnel.
//
// Every system change is one Change: what was done and everything its undo
// needs. A change is handed to the Recorder (the run's journal) before it
// is made, so a run that dies can be repaired from the records alone
// (Undo); a clean run undoes its changes itself, last first (Restore).
//
// Blocking IPv6 adds an unreachable route for global unicast (2000::/3,
// never ::/0: link-local, the LAN's more specific routes, ULA and NAT64's
// 64:ff9b::/96 stay) and first pins each outside IPv6 address wux itself
// uses on the route it has now. Tunnelling IPv6 instead (the friend's
// exit offers it) routes ::/1 and 8000::/1 into the tunnel after the same
// pins: the default route stays untouched.
//
// The resolver file is one for every run of the namespace (two joins may
// overlap): the first run records the original, a later run takes the
// original from the record of a run that still holds the file (the file
// shows that run's text by then), and only the last one out puts the
// original back; one that leaves earlier hands the file to a run that
// stays. Its record goes where a reboot keeps it (the `keep` recorder),
// since a reboot does not undo a rewritten file; so do those of a macOS
// network service's DNS servers, which live in the system's preferences.
//
// Waiting: the system commands wait on the calling thread's event loop (see
// tunnel/exec.hpp); not to be called from loop callbacks. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netip.hpp"

namespace wux::guard {

// One system change: its kind ("ip6-unreachable", "ip6-pin", "ip6-tunnel",
// "resolv-conf", "resolved-link", "dns-service") and what its undo needs.
struct Change {
  std::string op;
  Json args = Json::object();
};

// Takes each change's record before the change is made (a journal).
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Returns the record's number, for Done.
  virtual Result<uint64_t> Add(const Change& c) = 0;
  // The change was undone, or never made.
  virtual Error Done(uint64_t seq) = 0;
  // The records of op that the other live runs of this namespace hold
  // (for a change several runs share).
  virtual Result<std::vector<Change>> Held(const std::string&) { return std::vector<Change>{}; }
  // Serializes the decisions about a shared change between runs (read,
  // look at the others' records, change, record) while the value lives.
  virtual Result<std::shared_ptr<void>> Lock() { return std::shared_ptr<void>(); }
};

struct Options {
  // Guard global IPv6: refuse it, or with tunnelIPv6 route it into tun.
  bool blockIPv6 = true;
  bool tunnelIPv6 = false;
  // Outside IPv6 addresses wux itself uses (peer, STUN, rendezvous): they
  // keep their present route. Others than global unicast are ignored.
  std::vector<Addr> keepIPv6;
  bool dns = true;
  std::string tun;  // the tunnel interface
  Addr dnsServer;   // the friend's forwarder, reached through the tunnel
};

// What was done, for the line the user is shown.
struct Outcome {
  bool ipv6Blocked = false;
  bool ipv6Tunnelled = false;
  bool ipv6Absent = false;  // the system has no IPv6: nothing to block
  bool dnsSwitched = false;
};

class Backend;

class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  const Outcome& outcome() const { return outcome_; }
  // Undoes every change, last first; runs once (later calls return the
  // first call's result). Failures are joined; the other undos still run.
  Error Restore(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Guard>> ApplyWith(Backend& b, const Context& ctx, const Options& o, Recorder* rec,
                                                  Recorder* keep);
  friend Result<std::unique_ptr<Guard>> Apply(const Context& ctx, const Options& o, std::shared_ptr<Recorder> rec,
                                              std::shared_ptr<Recorder> keep);
  struct Made {
    Change change;
    uint64_t seq = 0;
    Recorder* rec = nullptr;  // where it is recorded
  };
  Guard(Backend& b, Recorder* rec, Recorder* keep) : backend_(b), rec_(rec), keep_(keep) {}
  Error make(const Context& ctx, Change c);
  Error release(const Context& ctx, const Made& m);

  Backend& backend_;
  Recorder* rec_;
  Recorder* keep_;                     // for changes that outlive a reboot (else rec_)
  std::shared_ptr<Recorder> ownRec_;   // rec_, when the guard keeps it
  std::shared_ptr<Recorder> ownKeep_;  // keep_, likewise
  std::vector<Made> made_;
  Outcome outcome_;
  bool restored_ = false;
  Error restoreErr_;
};

// Makes the changes o asks for, on this platform. On failure everything
// already made is undone and the error says what failed. rec and keep
// (the records of changes that outlive a reboot; rec when null) may be
// null; the guard keeps them for as long as it lives.
Result<std::unique_ptr<Guard>> Apply(const Context& ctx, const Options& o, std::shared_ptr<Recorder> rec = nullptr,
                                     std::shared_ptr<Recorder> keep = nullptr);
Result<std::unique_ptr<Guard>> ApplyWith(Backend& b, const Context& ctx, const Options& o, Recorder* rec,
                                         Recorder* keep = nullptr);

// Undoes one recorded change of this platform (the repair of a run that
// died). A change that is already undone is not an error.
Error Undo(const Context& ctx, const Change& c);

}  // namespace wux::guard
