#include "cli/ipv6mode.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/meeting.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

std::vector<std::string> providerCaps(const Context& ctx) {
  std::vector<std::string> caps{kCapDNS};
  if (tunnel::HaveIPv6Exit(ctx)) caps.insert(caps.begin(), kCapIPv6);
  return caps;
}

Prefix overlay6Net(const identity::Key& provider) {
  std::string in = "wux-overlay6-v1";
  in.append(reinterpret_cast<const char*>(provider.b.data()), provider.b.size());
  const auto d = identity::Sha256(in);
  std::array<uint8_t, 16> a{};
  a[0] = 0xfd;
  std::copy(d.begin(), d.begin() + 5, a.begin() + 1);
  return Prefix(Addr::V6(a), 64);
}

Prefix overlayAddr6(bool isProvider, const identity::Key& provider, const identity::Key& client) {
  std::array<uint8_t, 16> a = overlay6Net(provider).addr().As16();
  if (isProvider) {
    a[15] = 1;
  } else {
    const std::array<uint8_t, 4> v4 = overlayAddr(false, client).addr().As4();
    std::copy(v4.begin(), v4.end(), a.begin() + 12);
  }
  return Prefix(Addr::V6(a), 128);
}

bool tunnelIPv6(const Settings& s, const rendezvous::Endpoint& provider) {
  if (s.keepIPv6) return false;
  if (std::find(provider.Caps.begin(), provider.Caps.end(), kCapIPv6) == provider.Caps.end()) return false;
#ifdef __linux__
  return ::access("/proc/net/if_inet6", F_OK) == 0;  // the kernel has IPv6
#else
  return true;
#endif
}

}  // namespace wux::cli
