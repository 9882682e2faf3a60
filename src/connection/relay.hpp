// The run's relay as the meeting sees it: TURN credentials from the publish
// answers, the allocation on the path manager's socket, and why there is
// none when there is none.
//
// The connection hands it the manager's events (OnEvent) and acts on what
// it then says is pending: it publishes the relayed address once, and
// publishes again for fresh credentials when the server asks, when the
// service handed none yet although the peer's record is there, and before
// the credentials in hand expire. One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "nat/nat.hpp"
#include "path/manager.hpp"
#include "rendezvous/client.hpp"

namespace wux::connection {

class RelayState {
 public:
  explicit RelayState(path::Manager& m);
  void OnEvent(const path::Event& ev);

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
  // Credentials are worth asking for with a newer record: none came yet
  // (a service may hand them out only once the peer's record is there), or
  // the ones in hand expire within a quarter of their life. now: wall
  // clock seconds.
  bool WantsCredentials(int64_t now) const;
  // Something the connection must act on.
  bool Pending(int64_t now) const { return Unpublished() || NeedsCredentials() || WantsCredentials(now); }
  // The relay list of our record.
  std::vector<std::string> Relays() const;

  // Why no relay could be had, for the failure report ("" while one may).
  std::string Why() const;
  // The TURN server in use, as the service named it.
  const std::string& ServerName() const { return serverName_; }

 private:

  path::Manager& m_;
  bool offered_ = false;
  bool started_ = false;
  std::optional<AddrPort> relayed_;
  bool published_ = false;
  bool needCreds_ = false;
  std::string serverName_;
  std::string failed_;
  int64_t expires_ = 0;      // wall clock seconds; 0: none known
  int64_t issued_ = 0;       // when the ones in hand came
  int64_t askedAt_ = -1;     // the last publish made to get some
 public:
  // A publish made for credentials went out at now (its answer may bring none).
  void Asked(int64_t now) { askedAt_ = now; }
};


}  // namespace wux::connection
