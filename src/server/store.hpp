// Where the service keeps published endpoints.
//
// The store is behind this small interface so that a shared store (for
// several service instances) can replace the in-memory one. Every method
// may be called from any thread at any time; implementations lock inside.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::server {

using rendezvous::Endpoint;

enum class PutStatus {
  Stored,         // stored, or replaced the entry with the same PeerID
  TooManyPeers,   // the token already holds the maximum of distinct PeerIDs
  TooManyTokens,  // a new token, but the store holds the maximum already
};

struct StoreLimits {
  Duration ttl = std::chrono::minutes(15);  // a token lives this long after its last publish
  size_t maxPeers = 2;                      // distinct PeerIDs per token
  size_t maxTokens = 50000;                 // live tokens
};

class Store {
 public:
  virtual ~Store() = default;
  // Stores ep under token (replacing the entry with the same PeerID) and
  // renews the token's life to now + ttl.
  virtual PutStatus Put(const std::string& token, const Endpoint& ep, TimePoint now) = 0;
  // The first endpoint under a live token whose PeerID differs from self.
  virtual std::optional<Endpoint> Other(const std::string& token, const std::string& self, TimePoint now) = 0;
  // Forgets expired tokens; returns how many went.
  virtual size_t Sweep(TimePoint now) = 0;
  // Tokens held (expired ones not yet swept included).
  virtual size_t Size() = 0;
};

// All state in this process's memory.
std::unique_ptr<Store> NewMemoryStore(const StoreLimits& limits);

}  // namespace wux::server
