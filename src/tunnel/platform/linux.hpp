// The Linux backends (a TUN of our own handed to wireguard-go, iproute2,
// sysctl, an nftables table of our own) and the texts they read and write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tunnel/system.hpp"

namespace wux::tunnel {

struct LinuxOptions {
  std::string engine = "wireguard-go";
  std::string controlDir = "/var/run/wireguard";
};

std::unique_ptr<Links> newLinuxLinks(Runner& r, LinuxOptions o = {});
std::unique_ptr<Routes> newLinuxRoutes(Runner& r);
std::unique_ptr<Exit> newLinuxExit(Runner& r);
Backends newLinuxBackends(Runner& r, LinuxOptions o = {});
// The engine-port guard: an nftables table of its own.
std::unique_ptr<Guard> newLinuxGuard(Runner& r);
std::string nftGuardTable(int port);
std::string nftGuardConf(int port);

// `ip -4 route show default` output: the first default line.
DefaultRoute parseIPRouteDefault(std::string_view text);
// The nftables table of one tunnel: named after the interface.
std::string nftTable(const std::string& tun);
std::string nftConf(const std::string& tun, const std::string& exitIf, const Prefix& overlay);

}  // namespace wux::tunnel
