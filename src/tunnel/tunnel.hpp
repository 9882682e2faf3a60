// The WireGuard tunnel between two friends.
//
// Open() validates a Config and returns a Tunnel without touching the system.
// Up() creates the tunnel interface, starts the userspace WireGuard engine
// (wireguard-go, a child process) on it, pins the peer endpoints to the
// physical gateway and adds the routes; Down() undoes all of it. EnableExit()
// makes this machine the exit of a provider tunnel (IPv4 forwarding plus a
// NAT rule) and returns a run-once restore function.
//
// Threads: Up, Down, Name and Stats of one tunnel may be called from any
// thread; the tunnel's lock serializes them. Up and Down block while the
// system tools run (each bounded to 15 seconds).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "identity/identity.hpp"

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
  int ListenPort = 0;             // 0: the system picks
  Prefix Address;                 // e.g. 10.72.0.1/32
  int MTU = 0;                    // 0: 1420
  std::vector<PeerConfig> Peers;
};

struct Stats {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t LastHandshake = 0;      // Unix seconds; 0 = never
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Error Down() = 0;
  virtual Result<std::map<identity::Key, struct Stats>> Stats() = 0;
  virtual Error Up() = 0;
};

class Named {
 public:
  virtual ~Named() = default;
  // The interface's actual name while up, "" otherwise.
  virtual std::string Name() = 0;
};

// Validates c (the caller's lists are never changed) and reads WUX_TUN_NAME
// and WUX_WG_DEBUG. Changes nothing in the system. The result also
// implements Named (dynamic_cast).
Result<std::unique_ptr<Tunnel>> Open(const Config& c);

using RestoreFunc = std::function<Error()>;
// Turns on IPv4 forwarding and NAT of 10.72.0.0/16 out of the default
// route's interface. The restore function does its work on the first call
// only; every call returns that call's result; any thread may call it.
Result<RestoreFunc> EnableExit(const std::string& name);

}  // namespace wux::tunnel
