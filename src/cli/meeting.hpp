// What invite and join show of a connection (its progress and failures, in
// the user's words) and the small helpers they share.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "connection/connection.hpp"
#include "identity/identity.hpp"
#include "nat/nat.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::cli {

std::string rvTag(const std::string& token);
Prefix overlayAddr(bool provider, const identity::Key& key);

// The text of a failed punch: both candidate lists with notes, then what
// was tried (direct, relay) and why it did not work.
std::string punchReport(const connection::PunchFailure& f);
// The text of a relayed path for the progress line: which server and why.
std::string relayProgress(const path::Path& p, const connection::RelayState& relay);
// Prints one progress event of a meeting or a connected run (everything
// but 已连接, whose words depend on the side).
void showProgress(const connection::Connection& c, connection::Progress p);
// The error a connection ended with, in the user's words (nil when it was
// stopped).
Error endingError(const connection::Connection& c);

// Test-build hooks (no effect in the shipped program): the meeting's time
// limit can be shortened, and a run can pause at a named step.
std::chrono::seconds meetingLimit(std::chrono::seconds normal);
class CommandRun;
void testPause(const CommandRun& run, std::string_view where);

}  // namespace wux::cli
