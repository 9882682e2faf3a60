// Before a run changes anything: the repair of what earlier runs that died
// left behind (their journals in the state folder), and the check of this
// machine as an exit. `wux cleanup` is the repair alone.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace wux::cli {

// The folder of the runs' journals: WUX_STATE_DIR, else the platform's
// run-time state folder.
std::string runStateDir();

// Replays the journals of this network namespace's runs that are gone,
// last change first: those of the run-time state folder, then those of the
// folder that outlives a reboot (WUX_PERSIST_DIR, else the platform's). Prints one line when leftovers were restored and one
// when journals of namespaces that no longer exist were discarded; a
// journal that cannot be read, or whose replay failed, is reported on
// standard error and left in place. The run carries on either way.
void repairLeftovers(const std::string& stateDir);

// For invite, before the code is printed: an error when this machine
// cannot be an exit (a firewall wux cannot get around, no forwarding, no
// NAT); a note when it will open a firewall for the run.
Error checkExitBeforeInvite(const Context& ctx);

// wux cleanup: the repair alone (for a service manager's stop hook, say).
// Fails when something could not be repaired.
Error cmdCleanup();

}  // namespace wux::cli
