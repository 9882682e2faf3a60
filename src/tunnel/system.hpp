// The one small interface behind which the platforms differ: the TUN
// interface and WireGuard device, interface addresses, routes, the
// forwarding setting and the NAT rules. Each backend lives in one file under
// platform/; both are compiled on Linux so the macOS command lines can be
// tested here with a recording Runner.
//
// Backends keep no state between calls beyond their Runner and paths; the
// tunnel's lock serializes the calls of one tunnel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tunnel/exec.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {

// A TUN interface that no device owns yet.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual Result<std::string> Name() = 0;
  // Closing it removes the interface. Only used when no device was made.
  virtual Error Close() = 0;
};

// A running WireGuard device: owns the TUN interface and its UDP transport.
class Device {
 public:
  virtual ~Device() = default;
  // The set operation; an error when the device refuses the text. A refusal
  // because the listen port could not be bound is marked errBind.
  virtual Error Apply(const std::string& uapi) = 0;
  // Confirms that the transport is bound on the listen port (0: any).
  virtual Error Up(int listenPort) = 0;
  // The get operation's key=value text.
  virtual Result<std::string> Get() = 0;
  // Stops the device; the TUN interface and the transport go with it.
  virtual void Close() = 0;
};

inline const Kind errBind{"wux: UDP 端口绑定失败"};

using UndoFunc = std::function<Error()>;

class System {
 public:
  explicit System(Runner& r) : run_(r) {}
  virtual ~System() = default;

  // Creates the interface: "utun" lets the system choose a unit, "utunN"
  // asks for exactly that one.
  virtual Result<std::unique_ptr<Tun>> CreateTun(const std::string& reqName, int mtu,
                                                 const Logger& log) = 0;
  // Starts the device on tun. On success the device owns what tun held; on
  // failure tun is left as it was (the caller closes it).
  virtual Result<std::unique_ptr<Device>> NewDevice(Tun& tun, const std::string& name,
                                                    const Logger& log) = 0;

  virtual Error configureInterface(const std::string& n, const Prefix& a, int mtu) = 0;
  virtual Error addRoute(const std::string& n, const Prefix& p) = 0;
  virtual Error delRoute(const std::string& n, const Prefix& p) = 0;
  virtual Error pinEndpoint(const Addr& a) = 0;
  virtual Error unpinEndpoint(const Addr& a) = 0;
  virtual Result<DefaultRoute> defaultRoute() = 0;

  // Exit sharing.
  virtual std::string forwardingSetting() const = 0;
  virtual std::string rulesFilePattern() const = 0;  // e.g. "wux-XXXXXX.pf"
  virtual std::string natRules(const std::string& tun, const std::string& exitIf) = 0;
  // Loads the rules file; on success returns the undo step of the rules.
  virtual Result<UndoFunc> loadNAT(const std::string& tun, const std::string& exitIf,
                                   const std::string& path) = 0;

  Result<std::string> readSysctl(const std::string& s);
  Error writeSysctl(const std::string& s, const std::string& v);
  Runner& runner() { return run_; }

 protected:
  Runner& run_;
};

// Backends. The native one is chosen by the build.
std::unique_ptr<System> newLinuxSystem(Runner& r);
struct DarwinPaths {
  std::string pfConf = "/etc/pf.conf";
  std::string anchors = "/etc/pf.anchors/com.apple";
};
std::unique_ptr<System> newDarwinSystem(Runner& r, DarwinPaths paths = {});
System& nativeSystem();

// The tunnel on a given backend (Open uses the native one).
Result<std::unique_ptr<Tunnel>> openWith(System& sys, const Config& c);
// EnableExit on a given backend.
Result<RestoreFunc> EnableExitWith(System& sys, const std::string& t);
// EnableExit's work once the name is valid.
Result<RestoreFunc> enableExit(System& sys, const std::string& t);
Result<std::string> exitInterface(System& sys, const std::string& t);

}  // namespace wux::tunnel
