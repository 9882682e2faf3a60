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

// The configuration folder: WUX_HOME, else the user's configuration folder
// joined with "wux"; an error when there is no home folder to start from.
Result<std::string> configHome();
// The same folder and its files; empty text when configHome fails (every
// command checks configHome, through loadIdentity, before using them).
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
// Removes the friend that arg names (name or fingerprint) from the peer store.
Error cmdForget(const std::string& arg);
Error cmdCheck();

// The STUN servers of the WUX_STUN_SERVERS setting when it names any, else
// the built-in list; an entry the socket cannot use is an error.
// dualStack: the queries go out on the path manager's dual-stack socket,
// which can ask IPv6 servers too.
Result<std::vector<std::string>> stunServers(const std::string& setting, bool dualStack = false);

std::string humanBytes(uint64_t n);

// The hidden command word under which wux runs as the engine's watchdog
// where the platform cannot tie the engine to wux's life by itself.
inline constexpr const char* kEngineWatchdogWord = "__engine-watchdog";
// The watchdog command for tunnel::Config::Watchdog; empty when the
// program's own path cannot be found (the engine then runs without one).
std::vector<std::string> engineWatchdog();

// Writes text to standard output and flushes it at once.
void out(std::string_view text);

}  // namespace wux::cli
