// The WireGuard tunnel between two friends.
//
// Open() validates a Config and returns a Tunnel without touching the system.
// Up() creates the tunnel interface, starts the userspace WireGuard engine
// (wireguard-go, a child process) on it, pins the peer endpoints to the
// physical gateway and adds the routes; Down() undoes all of it. EnableExit()
// makes this machine the exit of a provider tunnel (IPv4 forwarding plus a
// NAT rule) and returns a run-once restore function.
//
// Waiting: every system command and engine request waits on the calling
// thread's event loop and ends at its own bound (15 seconds per command)
// or when the given context ends. The forms without a context use a fresh
// background one (each step still bounded). A tunnel belongs to the thread
// that brings it up: its engine's log and exit are sources of that thread's
// loop, and on Linux the engine is tied to that thread's life, so use the
// main thread. Not to be called from loop callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "identity/identity.hpp"

namespace wux::journal {
class Recorder;
class Leftover;
struct Record;
}  // namespace wux::journal

namespace wux::tunnel {

// Up on a tunnel that is already up.
inline const Kind ErrAlreadyUp{"wux: 隧道已经启动"};
// Wrapped beside the real cause whenever a change failed for lack of rights.
inline const Kind ErrNeedRoot{"需要 root 权限,请用 sudo 重试"};

enum Role { RoleClient = 0, RoleProvider = 1 };
// "client", "provider", otherwise "Role(N)".
std::string String(Role r);

struct PeerConfig {
  identity::Key PublicKey;
  AddrPort Endpoint;              // absent: not known (provider side only)
  std::vector<Prefix> AllowedIPs;
  int Keepalive = 0;              // seconds; 0 = off
};

struct Config {
  enum Role Role = RoleClient;
  identity::Key PrivateKey;
  int ListenPort = 0;             // 0: the system picks (read back with ListenPort())
  Prefix Address;                 // e.g. 10.72.0.1/32
  // This side's IPv6 overlay address, a unique-local /128 (absent: the
  // tunnel carries no IPv6). With it a client's peer may carry ::/0
  // beside 0.0.0.0/0, and a provider's peers each one /128 of the same
  // /64 beside their /32.
  Prefix Address6;
  int MTU = 0;                    // 0: 1420
  std::vector<PeerConfig> Peers;
  // The interface to ask for: "utun" (or "") lets the system choose a
  // unit, "utunN" asks for exactly that one.
  std::string TunName;
  int LogLevel = 1;               // the engine's log: 1 errors only, 2 verbose
  // Where the platform cannot tie the engine to wux's life by itself: the
  // command (program and leading arguments) of wux's hidden watchdog mode,
  // which runs the engine as its child (see RunEngineWatchdog). Empty: none.
  std::vector<std::string> Watchdog;
  // For a run whose engine talks to a local forwarder (the path manager):
  // addresses routed through the physical gateway besides the peer
  // endpoints (the peer's real address, the TURN server), and whether
  // the engine's port takes datagrams from loopback only (a firewall rule
  // added with the tunnel and removed with it).
  std::vector<Addr> Pins;
  bool GuardPort = false;
  // The run's journal: every system change is recorded there before it is
  // made, and marked done once undone. Null: nothing is recorded.
  std::shared_ptr<journal::Recorder> Journal;
};

// The tunnel's settings as the environment gives them (WUX_TUN_NAME,
// WUX_WG_DEBUG): the name trimmed ("utun" when empty) and checked; verbose
// when the debug text is exactly "1" or "true" in any case.
struct Settings {
  std::string TunName = "utun";
  int LogLevel = 1;
};
Result<Settings> ParseSettings(std::string_view tunName, std::string_view debug);

struct Stats {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t LastHandshake = 0;      // Unix seconds; 0 = never
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Error Down(const Context& ctx) = 0;
  Error Down() { return Down(Context::Background()); }
  virtual Result<std::map<identity::Key, struct Stats>> Stats(const Context& ctx) = 0;
  Result<std::map<identity::Key, struct Stats>> Stats() { return Stats(Context::Background()); }
  virtual Error Up(const Context& ctx) = 0;
  Error Up() { return Up(Context::Background()); }
  // The interface's actual name while up, "" otherwise.
  virtual std::string Name() = 0;
  // The UDP port the engine is bound to while up (also when Config asked
  // for 0), 0 otherwise.
  virtual int ListenPort() = 0;
  // Replaces the Config::Pins set while up (new pins first, then the old
  // ones go), e.g. when the peer's address changed.
  virtual Error SetPins(const Context& ctx, const std::vector<Addr>& pins) = 0;
  // Changes the interface's MTU while up (0: the default), e.g. when the
  // path moved between direct and relayed.
  virtual Error SetMTU(const Context& ctx, int mtu) = 0;
  // The interface's MTU (as configured, or as last set).
  virtual int MTU() = 0;
};

// Validates c (the caller's lists are never changed) and its interface
// name. Changes nothing in the system.
Result<std::unique_ptr<Tunnel>> Open(const Config& c);

// The run-once restore of EnableExit: the first call does the work, every
// call returns that call's result; any thread may call it.
class RestoreFunc {
 public:
  using StatusFunc = std::function<std::string(const Context&)>;
  using RefreshFunc = std::function<Error(const Context&)>;
  RestoreFunc() = default;
  explicit RestoreFunc(std::function<Error(const Context&)> f, StatusFunc status = nullptr,
                       RefreshFunc refresh = nullptr)
      : f_(std::move(f)), status_(std::move(status)), refresh_(std::move(refresh)) {}
  Error operator()(const Context& ctx) const { return f_ ? f_(ctx) : Error(); }
  Error operator()() const { return (*this)(Context::Background()); }
  explicit operator bool() const { return static_cast<bool>(f_); }
  // While the exit is shared: "" when forwarding, NAT and the firewall
  // openings still hold, else the status code of the first that does not
  // (kStatus*, see ExitStatusText), for the provider to publish. Runs a
  // few system commands; not after the restore.
  std::string Status(const Context& ctx) const { return status_ ? status_(ctx) : ""; }
  // While the exit is shared: keeps its rules in step with the machine
  // (the destinations kept from the friends follow its interfaces' own
  // networks). Reads the interfaces and runs a system command only when
  // they changed; call it when the network changed and now and then, from
  // the top of the loop (not from a loop callback). Nothing after the
  // restore.
  Error Refresh(const Context& ctx) const { return refresh_ ? refresh_(ctx) : Error(); }

 private:
  std::function<Error(const Context&)> f_;
  StatusFunc status_;
  RefreshFunc refresh_;
};

// What a friend gets through the exit beyond forwarding and NAT.
struct ExitOptions {
  // The friends' IPv6 overlay (absent: the exit forwards IPv4 only).
  Prefix Overlay6;
  // The friends may reach this machine's own networks, its services and
  // the private and special ranges (WUX_ALLOW_LAN). By default only the
  // internet: forwarded traffic to those is dropped, and so is traffic to
  // this machine itself but for the DNS forwarder on the tunnel's address.
  bool AllowLAN = false;
  // Each friend's traffic is capped at this many bits per second in each
  // direction (0: no cap), shaped on the tunnel interface.
  uint64_t Rate = 0;
  // Each friend's overlay addresses (its /32, and its /128 when the tunnel
  // carries IPv6): one class of the rate cap each.
  std::vector<std::vector<Prefix>> Friends;
};

// The per-friend limits as the environment gives them (WUX_RATE,
// WUX_QUOTA), each refused with the forms it takes. A rate is written as
// tc writes one: bits per second, "20mbit", "500kbit", "1gbit" (bit,
// kbit, mbit, gbit, tbit by 1000; kibit ... tibit by 1024; a bare number
// is bits; bps, kbps ... are bytes per second). A quota is bytes:
// "500MB", "10GiB" (B, KB, MB, GB, TB by 1000; KiB ... TiB by 1024; a bare
// number is bytes). Letters in any case; a decimal fraction is taken.
// Zero and values past 2^64 are refused.
Result<uint64_t> ParseRate(std::string_view text);
Result<uint64_t> ParseQuota(std::string_view text);

// Turns on IPv4 forwarding and NAT of 10.72.0.0/16 out of the default
// route's interface, and opens the host's firewall for that traffic where
// it would drop it. The friends reach the internet only (ExitOptions).
// With a journal, every change is recorded first.
Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name);
Result<RestoreFunc> EnableExit(const std::string& name);
Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j);
// The same, and with a valid overlay6 (the friends' unique-local prefix)
// IPv6 too: IPv6 forwarding (the uplink kept accepting router
// advertisements), NAT66 of overlay6 out of the IPv6 default route's
// interface, and the firewall opened for it.
Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j,
                               const Prefix& overlay6);
// The same with the friends' limits (ExitOptions).
Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j,
                               const ExitOptions& o);

// Whether this machine can be an IPv6 exit: a global IPv6 address and a
// default IPv6 route. Any failure to look counts as no.
bool HaveIPv6Exit(const Context& ctx);

// For an exit that forwards IPv6 too: accept rules for the tunnel's IPv6
// (from overlay6, out through exitIf, and the replies) wherever the host's
// firewall drops forwarded IPv6 (ip6/inet nftables chains, Docker's and
// ufw's ip6tables chains, ip6tables-legacy), tagged with the run,
// journaled first; the restore deletes them. Nothing where none drops.
// Forwarding itself and NAT66 are the caller's.
Result<RestoreFunc> OpenIPv6Forwarding(const Context& ctx, const std::string& name, const std::string& exitIf,
                                       const Prefix& overlay6, std::shared_ptr<journal::Recorder> j);

// What stands in the way of sharing this machine's exit, as far as can be
// told before any change (for `invite` before it prints the code, and for
// `check`).
struct ExitCheck {
  std::string Status;                  // "" or the status code that stops sharing
  std::string Detail;                  // the message for the person, when Status is set
  std::vector<std::string> Firewalls;  // firewalls in the forward path that a run opens ("Docker", "ufw", ...)
};
// An error when the host cannot be looked at (no rights, no default route).
Result<ExitCheck> CheckExit(const Context& ctx);

// The Chinese explanation of a provider's exit status code ("fw-drop",
// "fw-changed", "no-forward", "no-nat", "quota"; "" for none), as the
// joiner shows it. An unknown code gets a general text that names it.
std::string ExitStatusText(std::string_view code);
// The status a provider publishes as it ends a friend's connection whose
// traffic reached the run's quota (WUX_QUOTA).
inline constexpr const char* kStatusQuota = "quota";

// Replays a leftover journal of a run that is gone: its pending records,
// last first, each undone idempotently (a change already gone counts as
// undone) and then marked done; a record whose resource a live run now
// holds is left to that run. With globalOnly, only the records of things
// outside any network namespace (control sockets) are replayed: for the
// journals of namespaces that no longer exist. Returns the joined
// failures; those records stay pending.
//
// The same journal holds the records of packages above the tunnel (the
// joiner's guard): `others` undoes those, in the same last-first order,
// and returns nullopt for a record it does not know either (an error).
using RecordUndo = std::function<std::optional<Error>(const Context&, const journal::Record&)>;
Error ReplayLeftover(const Context& ctx, journal::Leftover& l, const std::string& dir, bool globalOnly = false,
                     const RecordUndo& others = nullptr);

// The hidden watchdog mode of wux (see Config::Watchdog): args are what
// follows the mode's own word on the command line. Returns the status to
// exit with.
int RunEngineWatchdog(const std::vector<std::string>& args);

}  // namespace wux::tunnel
