// Where the service keeps published endpoints.
//
// The store is behind this small interface so that a shared store (for
// several service instances) can replace the in-memory one. Every rule that
// must hold across instances is decided inside Put, atomically: the live
// token cap, the live tokens per client address, the peer cap per token,
// the write key and the version rule.
// Every method may be called from any thread at any time; implementations
// lock inside. A shared store may block for at most its own time-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "rendezvous/rendezvous.hpp"

namespace boost::asio {
class io_context;
}

namespace wux::server {

using rendezvous::Endpoint;

enum class PutStatus {
  Created,           // a new peer under the token: its write key is newKeyHash's
  Updated,           // replaced the peer's record (the write key matched)
  Unchanged,         // the very record stored already: nothing changed but the token's life
  TooManyPeers,      // the token already holds the maximum of distinct peer ids
  TooManyTokens,     // a new token, but the store holds the maximum already
  ClientQuota,       // a new token, but its client holds the maximum of live tokens already
  StoreFull,         // the record would take the in-memory store past its memory budget
  WriteKeyMismatch,  // a known peer id without the right write key
  StaleVersion,      // the given version is not above the stored one
  Unavailable,       // a shared store did not answer in time; nothing was written
};

struct PutRequest {
  std::string token;
  Endpoint ep;               // validated; Version 0: the store assigns max(stored + 1, nowMs)
  std::string keyHash;       // hash of the write key presented, "" when none
  std::string newKeyHash;    // hash of the write key a new peer is held to
  int64_t nowMs = 0;         // wall clock, Unix milliseconds
  std::string client;        // the publisher's client key: a new token counts against it
};

struct PutResult {
  PutStatus status = PutStatus::Unavailable;
  int64_t version = 0;       // the stored record's version
  // For Created, Updated and Unchanged (false otherwise):
  bool keyHeld = false;      // the publisher holds the peer's write key (it matched, or was set now)
  bool othersHere = false;   // the token holds a record of another peer
};

struct StoreLimits {
  Duration ttl = std::chrono::minutes(15);  // a token lives this long after its last publish or held poll
  size_t maxPeers = 8;                      // distinct peer ids per token
  size_t maxTokens = 50000;                 // live tokens
  size_t maxTokensPerClient = 100;          // live tokens made by one client key (0: no limit)
  size_t maxBytes = size_t{256} << 20;      // heap the in-memory store's tokens may take (0: no limit)
};

// The store as one event loop's thread reaches it: each call answers
// through done, on that thread, and a shared store's lane does not block
// the thread meanwhile. done may run before the call returns.
class StoreLane {
 public:
  virtual ~StoreLane() = default;
  virtual void Put(const PutRequest& req, TimePoint now, std::function<void(PutResult)> done) = 0;
  virtual void Peers(const std::string& token, TimePoint now,
                     std::function<void(Result<std::vector<Endpoint>>)> done) = 0;
  virtual void Touch(const std::string& token, TimePoint now, std::function<void(Error)> done) = 0;
  // The count of tokens held, as Store::Size.
  virtual void Size(std::function<void(Result<size_t>)> done) = 0;
  // Forgets expired tokens, as Store::Sweep (0 when the store failed).
  virtual void Sweep(TimePoint now, std::function<void(size_t)> done) = 0;
};

class Store;
// A lane that makes the store's own calls and answers before returning.
std::unique_ptr<StoreLane> NewBlockingLane(Store& store);

class Store {
 public:
  virtual ~Store() = default;
  // Stores the record under the token by the rules above and renews the
  // token's life to now + ttl (also when Unchanged).
  virtual PutResult Put(const PutRequest& req, TimePoint now) = 0;
  // The records under a live token in the order their peers first
  // published; empty for an unknown or expired token. An error when a
  // shared store cannot be read.
  virtual Result<std::vector<Endpoint>> Peers(const std::string& token, TimePoint now) = 0;
  // Renews a live token's life to now + ttl; nothing for an unknown one.
  virtual Error Touch(const std::string& token, TimePoint now) = 0;
  // Forgets expired tokens; returns how many went.
  virtual size_t Sweep(TimePoint now) = 0;
  // Tokens held (expired ones not yet swept included).
  virtual Result<size_t> Size() = 0;
  // A lane for the thread that runs io; it lives no longer than io and is
  // used on that thread alone. By default a blocking lane.
  virtual std::unique_ptr<StoreLane> NewLane(boost::asio::io_context&) { return NewBlockingLane(*this); }
};

// All state in this process's memory.
std::unique_ptr<Store> NewMemoryStore(const StoreLimits& limits);

// The decision every store makes for one peer's publish, given what it
// holds for that peer (nullopt: a new peer) and the peer's stored key hash.
// Shared by the stores so that the rules are written once in C++ (the
// Redis store runs the same rules in its script).
struct PeerDecision {
  PutStatus status;
  int64_t version;  // version to store (Created/Updated) or the stored one
  bool keyHeld;     // the publish proved the peer's write key (or sets it)
};
PeerDecision DecidePeer(const PutRequest& req, const Endpoint* stored, const std::string& storedKeyHash);

}  // namespace wux::server
