// Client addresses behind a trusted load balancer or reverse proxy: the
// PROXY protocol header (versions 1 and 2) that such a proxy may send before
// anything else on a connection, and the X-Forwarded-For header of a
// request. Only connections whose own address is trusted are read this way.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/netip.hpp"

namespace wux::server {

bool IsTrusted(const Addr& a, const std::vector<Prefix>& trusted);

struct ProxyHeader {
  size_t length = 0;              // bytes the header takes at the start of the data
  std::optional<Addr> source;     // none: LOCAL / UNKNOWN, the connection's own address stands
};
enum class ProxyParse {
  NeedMore,  // the data so far may still become a header
  NotProxy,  // the data does not start with a header
  Invalid,   // a header, but malformed
};
std::variant<ProxyHeader, ProxyParse> ParseProxyHeader(std::string_view data);

// The client named by X-Forwarded-For (all of the request's values joined
// with ","): the rightmost address that is not a trusted proxy; when every
// one is trusted, the leftmost. nullopt when an entry cannot be read (the
// connection's address stands then).
std::optional<Addr> ForwardedClient(std::string_view xff, const std::vector<Prefix>& trusted);

}  // namespace wux::server
