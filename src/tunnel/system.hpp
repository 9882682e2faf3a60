// The small interfaces behind which the platforms differ, one per role:
// Links (the tunnel interface and its WireGuard device), Routes (routes,
// endpoint pins, the default route) and Exit (the forwarding setting and
// the NAT rules). Each platform has one backend file per role under
// platform/; CMake picks the native set (platform/native_*.cpp), and both
// sets are compiled into the tests on Linux so the macOS command lines are
// checked there with a recording Runner.
//
// Every change a backend makes is first recorded in the run's journal
// (when there is one) with what its undo needs; the same backend replays
// such a record for the next run's repair (undo(): idempotent, "already
// gone" counts as done). Records that name an interface, a socket path, a
// table or a route carry a "key": a leftover whose key a live run holds is
// that run's now, and is left alone.
//
// Backends keep no state between calls beyond their Runner and options;
// the tunnel serializes the calls of one tunnel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "journal/journal.hpp"
#include "tunnel/exec.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {

// The journal as the backends use it; j may be null (nothing recorded,
// sequence 0). A record that cannot be written stops the change.
Result<uint64_t> record(journal::Recorder* j, const std::string& op, Json args);
// The change of seq is undone or was never made (0: nothing recorded).
// A mark that cannot be written leaves the record pending: the next run
// replays it, harmlessly.
void markDone(journal::Recorder* j, uint64_t seq);
// Replays a "uapi-socket" record: removes the engine's control socket it
// names, when that is a socket of ours in controlDir.
Error undoControlSocket(const journal::Record& r, const std::string& controlDir);
// A record's argument, "" (0) when it is missing or of another type.
std::string argString(const journal::Record& r, const char* name);
uint64_t argUint(const journal::Record& r, const char* name);

// A TUN interface that no device owns yet.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual Result<std::string> Name() = 0;
  // The journal record of the interface (0: none); done once the
  // interface is gone, with the tun or with the device that took it.
  virtual uint64_t Record() const { return 0; }
  // Closing it removes the interface. Only used when no device was made.
  virtual Error Close(const Context& ctx) = 0;
};

// A running WireGuard device: owns the TUN interface and its UDP transport.
class Device {
 public:
  virtual ~Device() = default;
  // The set operation; an error when the device refuses the text. A refusal
  // because the listen port could not be bound is marked errBind.
  virtual Error Apply(const Context& ctx, const std::string& uapi) = 0;
  // Confirms that the transport is bound on the listen port (0: any) and
  // returns the port it is bound to.
  virtual Result<int> Up(const Context& ctx, int listenPort) = 0;
  // The get operation's key=value text.
  virtual Result<std::string> Get(const Context& ctx) = 0;
  // Stops the device; the TUN interface and the transport go with it.
  virtual void Close(const Context& ctx) = 0;
};

inline const Kind errBind{"wux: UDP 端口绑定失败"};

using UndoFunc = std::function<Error(const Context&)>;

// What the engine is started with, beyond the interface.
struct EngineOptions {
  Logger log;
  std::vector<std::string> watchdog;  // Config::Watchdog
  journal::Recorder* journal = nullptr;
};

// The status codes of a shared exit (see ExitStatusText).
inline constexpr const char* kStatusFwDrop = "fw-drop";
inline constexpr const char* kStatusFwChanged = "fw-changed";
inline constexpr const char* kStatusNoForward = "no-forward";
inline constexpr const char* kStatusNoNAT = "no-nat";

// One applied exit change: its undo, and a look at whether it still holds
// ("" or a status code; may be empty).
struct Applied {
  UndoFunc undo;
  std::function<std::string(const Context&)> status;
};

class Links {
 public:
  virtual ~Links() = default;
  // The platform's rule for interface names ("utun" or "utun" and digits).
  virtual Error CheckName(const std::string& s) const = 0;
  // Creates the interface: "utun" lets the system choose a unit, "utunN"
  // asks for exactly that one.
  virtual Result<std::unique_ptr<Tun>> CreateTun(const Context& ctx, const std::string& reqName, int mtu,
                                                 const EngineOptions& opts) = 0;
  // Starts the device on tun. On success the device owns what tun held; on
  // failure tun is left as it was (the caller closes it).
  virtual Result<std::unique_ptr<Device>> NewDevice(const Context& ctx, Tun& tun, const std::string& name,
                                                    const EngineOptions& opts) = 0;
  // Gives the interface its address (recorded first), MTU and state.
  // Returns the address's record: it goes with the interface.
  virtual Result<uint64_t> configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int mtu,
                                              journal::Recorder* j) = 0;
  // Gives the interface a further address (the IPv6 overlay), recorded
  // first ("addr", like the first); the record goes with the interface.
  virtual Result<uint64_t> addAddress(const Context&, const std::string& n, const Prefix& a, journal::Recorder*) {
    return Errorf("wux: 给 {} 配地址 {}: 这个平台不支持", n, a);
  }
  // Changes the MTU of the running interface (the interface goes with the
  // run, so nothing is recorded).
  virtual Error setMTU(const Context&, const std::string& n, int mtu) {
    return Errorf("wux: 给 {} 设 MTU {}: 这个平台不支持", n, mtu);
  }
  // Replays a record of this role ("link", "addr", "uapi-socket");
  // nullopt for another role's record.
  virtual std::optional<Error> undo(const Context& ctx, const journal::Record& r) = 0;
};

class Routes {
 public:
  virtual ~Routes() = default;
  // Each change is recorded first; the record's sequence is returned.
  virtual Result<uint64_t> addRoute(const Context& ctx, const std::string& n, const Prefix& p, journal::Recorder* j) = 0;
  virtual Error delRoute(const Context& ctx, const std::string& n, const Prefix& p) = 0;
  virtual Result<uint64_t> pinEndpoint(const Context& ctx, const Addr& a, journal::Recorder* j) = 0;
  virtual Error unpinEndpoint(const Context& ctx, const Addr& a) = 0;
  virtual Result<DefaultRoute> defaultRoute(const Context& ctx) = 0;
  // Replays a "route" or "pin" record; nullopt for another role's.
  virtual std::optional<Error> undo(const Context& ctx, const journal::Record& r) = 0;
};


// The IPv6 side of an exit: the friends' unique-local prefix and the
// interface of the IPv6 default route. Absent overlay: IPv4 only.
struct Exit6 {
  Prefix overlay;
  std::string exitIf;
};

// What keeps the friends to the internet (absent with WUX_ALLOW_LAN): the
// destinations dropped when forwarded from the tunnel, per family (the
// special ranges and this machine's own networks, see fencePrefixes), and
// the tunnel's own IPv4 address, where the DNS forwarder answers them:
// the one place on this machine they may reach.
struct Fence {
  std::vector<Prefix> blocked4, blocked6;
  Addr self;
  bool operator==(const Fence&) const = default;
};

// The ranges no friend reaches through the exit, whatever the machine's
// networks: 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16,
// 224/4, 240/4; fc00::/7, fe80::/10, ff00::/8.
const std::vector<Prefix>& specialRanges(bool v6);
// The special ranges of a family and this machine's own prefixes of it
// (connected: each address masked to its prefix length), each once, none
// inside another (nftables refuses overlapping intervals), in address
// order.
std::vector<Prefix> fencePrefixes(bool v6, const std::vector<Prefix>& connected);

// The machine's own networks: every interface address masked to its
// prefix length (netwatch), or an error.
using ConnectedFunc = std::function<Result<std::vector<Prefix>>()>;
// The native one: the kernel's interfaces as netwatch reads them.
Result<std::vector<Prefix>> machinePrefixes();

class Exit {
 public:
  virtual ~Exit() = default;
  virtual std::string forwardingSetting() const = 0;
  virtual std::string forwarding6Setting() const = 0;
  // The uplink's setting that keeps router advertisements accepted while
  // forwarding (Linux: accept_ra); "" where forwarding does not stop them.
  virtual std::string acceptRASetting(const std::string& exitIf) const = 0;
  // The interface of the IPv6 default route when it carries a global
  // address; "" when there is none.
  virtual Result<std::string> ipv6Uplink(const Context& ctx) = 0;
  // The rules loadNAT loads; with a fence, the friends' traffic to its
  // destinations and to this machine is dropped too.
  virtual std::string natRules(const std::string& tun, const std::string& exitIf, const Exit6& v6,
                               const Fence* fence) = 0;
  // The tunnel interface's IPv4 address (where the DNS forwarder listens).
  virtual Result<Addr> tunnelAddr(const Context& ctx, const std::string& tun) = 0;
  // Whether the rules loadNAT loaded are all still there (a firewall
  // reload may drop them); true when that cannot be told.
  virtual bool natLoaded(const Context& ctx, const std::string& tun, const Exit6& v6) = 0;
  // Loads natRules' text again, as loadNAT did (its record stands).
  virtual Error reloadNAT(const Context& ctx, const std::string& tun, const std::string& rules) = 0;
  // Puts the fence's destinations in place of the loaded ones.
  virtual Error updateFence(const Context& ctx, const std::string& tun, const Exit6& v6, const Fence& f) = 0;
  // Caps each friend's traffic (friends: each one's overlay addresses) at
  // rate bits per second in each direction on the tunnel interface; what
  // would outlive the interface is recorded first. On success returns the
  // undo.
  virtual Result<Applied> shape(const Context& ctx, const std::string& tun, uint64_t rate,
                                const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j) = 0;
  // Loads the rules (handed to the tool on its standard input, never
  // through a file), recorded first; on success returns their undo.
  virtual Result<Applied> loadNAT(const Context& ctx, const std::string& tun, const std::string& exitIf,
                                  const Exit6& v6, const std::string& rules, journal::Recorder* j) = 0;
  // Accepts the tunnel's forwarded traffic (out through exitIf, and the
  // replies) wherever the host's own firewall would drop it: narrow rules
  // tagged with the run's name, each place recorded first.
  virtual Result<Applied> openFirewall(const Context& ctx, const std::string& tun, const std::string& exitIf,
                                       journal::Recorder* j) = 0;
  // Accept rules for the tunnel's IPv6 from overlay6 forwarded out through
  // exitIf, wherever the host's firewall drops forwarded IPv6, recorded and
  // undone as openFirewall's (for when the exit forwards IPv6 too). None
  // where the platform needs none.
  virtual Result<Applied> openForward6(const Context&, const std::string&, const std::string&, const Prefix&,
                                       journal::Recorder*) {
    return Applied{[](const Context&) { return Error(); }, [](const Context&) { return std::string(); }};
  }
  // What can be told before any change (exitIf: the default route's
  // interface). An error when the host cannot be looked at (rights).
  virtual Result<ExitCheck> check(const Context& ctx, const std::string& exitIf) = 0;
  // Replays an exit record ("nft-table", "pf", "pf-token", "fw-rule",
  // "ifb", "pf-anchor", "dnpipe"); nullopt for another role's.
  virtual std::optional<Error> undo(const Context& ctx, const journal::Record& r) = 0;
};

// The rule that keeps the engine's UDP port to loopback (Config::GuardPort).
class Guard {
 public:
  virtual ~Guard() = default;
  virtual std::string guardRules(int port) const = 0;
  // Loads the rules (recorded first); on success returns their undo step,
  // which marks the record done.
  virtual Result<UndoFunc> loadGuard(const Context& ctx, int port, journal::Recorder* j) = 0;
  // Replays a guard record ("port-guard"); nullopt for another role's.
  virtual std::optional<Error> undo(const Context& ctx, const journal::Record& r) = 0;
};

struct Backends {
  Runner* runner = nullptr;
  std::unique_ptr<Links> links;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<Exit> exit;
  std::unique_ptr<Guard> guard;
  // The machine's own networks, for the exit's fence (null: none known).
  ConnectedFunc connected;
};

// The build's own platform (platform/native_*.cpp).
Backends& nativeBackends();

// sysctl, the same tool on every platform.
Result<std::string> readSysctl(Runner& r, const Context& ctx, const std::string& s);
Error writeSysctl(Runner& r, const Context& ctx, const std::string& s, const std::string& v);

// The tunnel on given backends (Open uses the native ones).
Result<std::unique_ptr<Tunnel>> openWith(Backends& b, const Config& c);
// EnableExit on given backends, and its work once the name is valid.
Result<RestoreFunc> EnableExitWith(Backends& b, const Context& ctx, const std::string& t,
                                   std::shared_ptr<journal::Recorder> j = nullptr, const ExitOptions& o = {});
Result<RestoreFunc> enableExit(Backends& b, const Context& ctx, const std::string& t,
                               std::shared_ptr<journal::Recorder> j, const ExitOptions& o = {});
Result<std::string> exitInterface(Backends& b, const Context& ctx, const std::string& t);
Result<ExitCheck> checkExitWith(Backends& b, const Context& ctx);

// A shared value (a forwarding setting, the uplink's accept_ra) given back at the end of a run
// or by a replay: written back to `original` unless another live run of
// this namespace still holds a record of the same key (then it is theirs
// to give back). dir/self as journal::LiveRecords takes them.
Error releaseShared(Runner& r, const Context& ctx, const journal::Record& rec, const std::string& dir,
                    const std::string& self);

// Replays the pending records of a leftover journal last-first on given
// backends, and through others those of the packages above the tunnel
// (see ReplayLeftover).
Error replayWith(Backends& b, const Context& ctx, journal::Leftover& l, const std::string& dir, bool globalOnly,
                 const RecordUndo& others = nullptr);

}  // namespace wux::tunnel
