// The run's relay as the meeting sees it: TURN credentials from the publish
// answers, the allocation on the path manager's socket, and why there is
// none when there is none.
//
// Events of the manager only record what happened and wake the waiting
// code (wake); the meeting acts on them between its waits: it publishes the
// relayed address once and fetches fresh credentials when the server asks.
// One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "nat/nat.hpp"
#include "path/manager.hpp"
#include "rendezvous/client.hpp"

namespace wux::cli {

class RelayState {
 public:
  explicit RelayState(path::Manager& m);
  ~RelayState();

  // A publish answer: the first credentials start the allocation, and so
  // do later ones once the allocation failed or was given back (a new one
  // after a network change needs fresh credentials); otherwise they are
  // kept for when the server wants fresh ones.
  void OnPublished(const Context& ctx, const rendezvous::Published& pub);

  // The allocation exists and our record does not carry it yet.
  bool Unpublished() const { return relayed_ && !published_; }
  void MarkPublished() { published_ = true; }
  // The server asked for fresh credentials (publish again to get them).
  bool NeedsCredentials() const { return needCreds_; }
  // Something the meeting must act on.
  bool Pending() const { return Unpublished() || NeedsCredentials(); }
  // The relay list of our record.
  std::vector<std::string> Relays() const;

  // Why no relay could be had, for the failure report ("" while one may).
  std::string Why() const;
  // The TURN server in use, as the service named it.
  const std::string& ServerName() const { return serverName_; }

  // Called from the manager's events; the meeting ends its current wait.
  std::function<void()> wake;
  // Called first with every event of the manager (the connected state
  // watches the path's).
  std::function<void(const path::Event&)> observe;

 private:
  void onEvent(const path::Event& ev);

  path::Manager& m_;
  bool offered_ = false;
  bool started_ = false;
  std::optional<AddrPort> relayed_;
  bool published_ = false;
  bool needCreds_ = false;
  std::string serverName_;
  std::string failed_;
};

// The text of a relayed path for the progress line: which server and why.
std::string relayProgress(const path::Path& p, const RelayState& relay);

}  // namespace wux::cli
