// The system resolver's addresses, as resolv.conf names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::dns {

// At most this many nameservers count, as with the C library's resolver.
constexpr size_t kMaxNameservers = 3;

// The "nameserver" lines of a resolv.conf text, in order, at port 53.
// Comments (# or ;), other keywords and addresses that do not parse are
// skipped; a repeated address counts once.
std::vector<AddrPort> ParseResolvConf(std::string_view text);

// ParseResolvConf of the file at path; an error when it cannot be read or
// names no nameserver.
Result<std::vector<AddrPort>> SystemResolvers(const std::string& path = "/etc/resolv.conf");

}  // namespace wux::dns
