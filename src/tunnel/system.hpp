// The small interfaces behind which the platforms differ, one per role:
// Links (the tunnel interface and its WireGuard device), Routes (routes,
// endpoint pins, the default route) and Exit (the forwarding setting and
// the NAT rules). Each platform has one backend file per role under
// platform/; CMake picks the native set (platform/native_*.cpp), and both
// sets are compiled into the tests on Linux so the macOS command lines are
// checked there with a recording Runner.
//
// Backends keep no state between calls beyond their Runner and options;
// the tunnel serializes the calls of one tunnel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "tunnel/exec.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {

// A TUN interface that no device owns yet.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual Result<std::string> Name() = 0;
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
  virtual Error configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int mtu) = 0;
};

class Routes {
 public:
  virtual ~Routes() = default;
  virtual Error addRoute(const Context& ctx, const std::string& n, const Prefix& p) = 0;
  virtual Error delRoute(const Context& ctx, const std::string& n, const Prefix& p) = 0;
  virtual Error pinEndpoint(const Context& ctx, const Addr& a) = 0;
  virtual Error unpinEndpoint(const Context& ctx, const Addr& a) = 0;
  virtual Result<DefaultRoute> defaultRoute(const Context& ctx) = 0;
};

class Exit {
 public:
  virtual ~Exit() = default;
  virtual std::string forwardingSetting() const = 0;
  virtual std::string natRules(const std::string& tun, const std::string& exitIf) = 0;
  // Loads the rules (handed to the tool on its standard input, never
  // through a file); on success returns the undo step of the rules.
  virtual Result<UndoFunc> loadNAT(const Context& ctx, const std::string& tun, const std::string& exitIf,
                                   const std::string& rules) = 0;
};

// The rule that keeps the engine's UDP port to loopback (Config::GuardPort).
class Guard {
 public:
  virtual ~Guard() = default;
  virtual std::string guardRules(int port) const = 0;
  // Loads the rules; on success returns their undo step.
  virtual Result<UndoFunc> loadGuard(const Context& ctx, int port) = 0;
};

struct Backends {
  Runner* runner = nullptr;
  std::unique_ptr<Links> links;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<Exit> exit;
  std::unique_ptr<Guard> guard;
};

// The build's own platform (platform/native_*.cpp).
Backends& nativeBackends();

// sysctl, the same tool on every platform.
Result<std::string> readSysctl(Runner& r, const Context& ctx, const std::string& s);
Error writeSysctl(Runner& r, const Context& ctx, const std::string& s, const std::string& v);

// The tunnel on given backends (Open uses the native ones).
Result<std::unique_ptr<Tunnel>> openWith(Backends& b, const Config& c);
// EnableExit on given backends, and its work once the name is valid.
Result<RestoreFunc> EnableExitWith(Backends& b, const Context& ctx, const std::string& t);
Result<RestoreFunc> enableExit(Backends& b, const Context& ctx, const std::string& t);
Result<std::string> exitInterface(Backends& b, const Context& ctx, const std::string& t);

}  // namespace wux::tunnel
