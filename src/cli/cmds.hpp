// The command handlers of the wux program and what they share: the
// configuration folder, the paths of the identity and peer files, and
// loading the local identity. Handlers print progress on standard output
// (flushed after every message) and return an error for main to report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "identity/identity.hpp"

namespace wux::cli {

std::string home();
std::string identityPath();
std::string peersPath();
Result<identity::Identity> loadIdentity();

Error cmdInit(const std::string& name);
Error cmdWhoami();
Error cmdShare();
Error cmdInvite();
Error cmdJoin(const std::string& code);
Error cmdPeers();
Error cmdCheck();

// The STUN servers: WUX_STUN_SERVERS when it names any, else the built-in
// list; an entry the socket cannot use is an error.
Result<std::vector<std::string>> stunServers();

std::string humanBytes(uint64_t n);

// Writes text to standard output and flushes it at once.
void out(std::string_view text);

}  // namespace wux::cli
