// The WireGuard configuration text (the cross-platform "set" operation's
// key=value lines) of a normalized Config. Never written to a file or log.
#include "tunnel/internal.hpp"

namespace wux::tunnel {

std::string buildUAPI(const Config& c) {
  std::string s;
  s += fmt::format("private_key={}\n", keyHex(c.PrivateKey));
  s += fmt::format("listen_port={}\n", c.ListenPort);
  s += "replace_peers=true\n";
  for (const PeerConfig& p : c.Peers) {
    s += fmt::format("public_key={}\n", keyHex(p.PublicKey));
    if (p.Endpoint.IsValid()) s += fmt::format("endpoint={}\n", p.Endpoint);
    s += fmt::format("persistent_keepalive_interval={}\n", p.Keepalive);
    s += "replace_allowed_ips=true\n";
    for (const Prefix& a : p.AllowedIPs) s += fmt::format("allowed_ip={}\n", a);
  }
  return s;
}

}  // namespace wux::tunnel
