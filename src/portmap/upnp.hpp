// UPnP IGD through miniupnpc (internal to the package). Every call here
// blocks: it runs on a Worker's thread, and names the device's HTTP
// address to its Call so that an abort can cut it.
#pragma once

#include <optional>
#include <string>

#include "portmap/worker.hpp"

namespace wux::portmap::upnp {

// The standard UPnP error codes we act on.
inline constexpr int kNoSuchEntry = 714;
inline constexpr int kConflict = 718;

struct IGD {
  std::string control;  // the WAN connection service's control URL
  std::string service;  // its service type
  Addr lan;             // our address toward the device
  Addr external;        // the device's external address
};

// Discovers the internet gateway device on the link of local (SSDP, about
// a second) and asks its external address.
Result<IGD> Find(Call& c, const Addr& local);
// AddPortMapping of UDP ext -> lan:port; the UPnP result (0: done).
int Add(Call& c, const IGD& d, uint16_t ext, uint16_t port, const std::string& desc, Duration lease);
// DeletePortMapping of UDP ext; the UPnP result (0: done).
int Remove(Call& c, const IGD& d, uint16_t ext);

struct Entry {
  Addr client;
  uint16_t port = 0;
  std::string desc;
};
// GetSpecificPortMappingEntry of UDP ext: none when the device holds no
// such mapping.
Result<std::optional<Entry>> Get(Call& c, const IGD& d, uint16_t ext);

}  // namespace wux::portmap::upnp
