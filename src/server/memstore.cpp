// The in-memory store: a hash map of tokens plus a queue of expiry times.
// Since every publish sets its token's expiry to now + ttl, the queue is
// ordered by time and a sweep only looks at its expired front.
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "server/store.hpp"

namespace wux::server {

namespace {

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(const StoreLimits& l) : limits_(l) {}

  PutStatus Put(const std::string& token, const Endpoint& ep, TimePoint now) override {
    std::unique_lock lk(mu_);
    sweepLocked(now);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
      if (tokens_.size() >= limits_.maxTokens) return PutStatus::TooManyTokens;
      if (limits_.maxPeers == 0) return PutStatus::TooManyPeers;
      it = tokens_.emplace(token, Entry{}).first;
    }
    Entry& e = it->second;
    bool replaced = false;
    for (Endpoint& have : e.peers) {
      if (have.PeerID == ep.PeerID) {
        have = ep;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      if (e.peers.size() >= limits_.maxPeers) return PutStatus::TooManyPeers;
      e.peers.push_back(ep);
    }
    e.expires = now + limits_.ttl;
    queue_.push_back({e.expires, token});
    return PutStatus::Stored;
  }

  std::optional<Endpoint> Other(const std::string& token, const std::string& self, TimePoint now) override {
    std::shared_lock lk(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.expires <= now) return std::nullopt;
    for (const Endpoint& ep : it->second.peers) {
      if (ep.PeerID != self) return ep;
    }
    return std::nullopt;
  }

  size_t Sweep(TimePoint now) override {
    std::unique_lock lk(mu_);
    return sweepLocked(now);
  }

  size_t Size() override {
    std::shared_lock lk(mu_);
    return tokens_.size();
  }

 private:
  struct Entry {
    TimePoint expires;
    std::vector<Endpoint> peers;
  };
  struct Due {
    TimePoint when;
    std::string token;
  };

  size_t sweepLocked(TimePoint now) {
    size_t gone = 0;
    while (!queue_.empty() && queue_.front().when <= now) {
      auto it = tokens_.find(queue_.front().token);
      // A later publish renewed the token when its expiry moved on.
      if (it != tokens_.end() && it->second.expires <= now) {
        tokens_.erase(it);
        ++gone;
      }
      queue_.pop_front();
    }
    return gone;
  }

  const StoreLimits limits_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> tokens_;
  std::deque<Due> queue_;
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(const StoreLimits& limits) { return std::make_unique<MemoryStore>(limits); }

}  // namespace wux::server
