// The in-memory store: a hash map of tokens plus an ordered index of their
// expiry times with exactly one entry per token, moved on every renewal, so
// re-publishing a token costs no memory and a sweep looks only at the
// expired front. Each token remembers the client key that made it; a count
// per client key bounds the live tokens one client can hold. Each token
// also knows what it takes of the heap (an estimate of its strings, vectors
// and nodes), and their sum is held below a budget: at the token cap,
// tokens full of the largest records would otherwise take some 34 KB each.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "server/store.hpp"

namespace wux::server {

namespace {

// What a value takes of the heap beyond its own size: strings longer than
// the short-string buffer and vectors allocate, with a malloc header each.
constexpr size_t kMallocOverhead = 16;
constexpr size_t kShortString = 15;

size_t heapOf(const std::string& s) { return s.capacity() > kShortString ? s.capacity() + 1 + kMallocOverhead : 0; }

size_t heapOf(const std::vector<std::string>& v) {
  size_t n = v.capacity() ? v.capacity() * sizeof(std::string) + kMallocOverhead : 0;
  for (const std::string& s : v) n += heapOf(s);
  return n;
}

size_t heapOf(const Endpoint& e) {
  return heapOf(e.PeerID) + heapOf(e.PubKey) + heapOf(e.Candidates) + heapOf(e.Name) + heapOf(e.Relay) +
         heapOf(e.Status) + heapOf(e.Caps) + heapOf(e.MAC);
}

bool sameHash(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(const StoreLimits& l) : limits_(l) {}

  PutResult Put(const PutRequest& req, TimePoint now) override {
    std::unique_lock lk(mu_);
    sweepLocked(now);
    auto it = tokens_.find(req.token);
    const bool newToken = it == tokens_.end();
    if (newToken && tokens_.size() >= limits_.maxTokens) return {PutStatus::TooManyTokens, 0};
    if (newToken && limits_.maxTokensPerClient > 0) {
      auto owned = owned_.find(req.client);
      if (owned != owned_.end() && owned->second >= limits_.maxTokensPerClient) return {PutStatus::ClientQuota, 0};
    }
    Peer* have = nullptr;
    if (!newToken) {
      for (Peer& p : it->second.peers) {
        if (p.ep.PeerID == req.ep.PeerID) have = &p;
      }
    }
    PeerDecision d = DecidePeer(req, have ? &have->ep : nullptr, have ? have->keyHash : std::string());
    if (d.status == PutStatus::Created) {
      const size_t peers = newToken ? 0 : it->second.peers.size();
      if (peers >= limits_.maxPeers) return {PutStatus::TooManyPeers, 0};
      const size_t add = (newToken ? tokenBytes(req.token, req.client) : 0) + sizeof(Peer) + heapOf(req.ep) +
                         heapOf(req.newKeyHash);
      if (!fits(add, 0)) return {PutStatus::StoreFull, 0};
      if (newToken) {
        it = tokens_.emplace(req.token, Entry{}).first;
        it->second.owner = req.client;
        ++owned_[req.client];
      }
      it->second.peers.push_back({req.ep, req.newKeyHash});
      it->second.peers.back().ep.Version = d.version;
    } else if (d.status == PutStatus::Updated) {
      if (!fits(heapOf(req.ep), heapOf(have->ep))) return {PutStatus::StoreFull, 0};
      have->ep = req.ep;
      have->ep.Version = d.version;
    } else if (d.status != PutStatus::Unchanged) {
      return {d.status, d.version};
    }
    recount(it);
    renewLocked(it, now);
    // Peer ids are distinct under a token: any second record is another peer's.
    return {d.status, d.version, d.keyHeld, it->second.peers.size() > 1};
  }

  Result<std::vector<Endpoint>> Peers(const std::string& token, TimePoint now) override {
    std::shared_lock lk(mu_);
    std::vector<Endpoint> out;
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.expires <= now) return out;
    out.reserve(it->second.peers.size());
    for (const Peer& p : it->second.peers) out.push_back(p.ep);
    return out;
  }

  Error Touch(const std::string& token, TimePoint now) override {
    std::unique_lock lk(mu_);
    auto it = tokens_.find(token);
    if (it != tokens_.end() && it->second.expires > now) renewLocked(it, now);
    return {};
  }

  size_t Sweep(TimePoint now) override {
    std::unique_lock lk(mu_);
    return sweepLocked(now);
  }

  Result<size_t> Size() override {
    std::shared_lock lk(mu_);
    return tokens_.size();
  }

 private:
  struct Peer {
    Endpoint ep;
    std::string keyHash;
  };
  using Expiry = std::multimap<TimePoint, const std::string*>;
  struct Entry {
    TimePoint expires;
    std::vector<Peer> peers;
    std::optional<Expiry::iterator> due;  // this token's one entry in expiry_
    std::string owner;                    // the client key that made the token
    size_t bytes = 0;                     // of the heap, counted in bytes_
  };
  using Tokens = std::unordered_map<std::string, Entry>;

  // A token's own share: its node in tokens_ (with the hash table's slot)
  // and in expiry_, its key and its owner's.
  static size_t tokenBytes(const std::string& token, const std::string& owner) {
    constexpr size_t kHashNode = sizeof(Tokens::value_type) + sizeof(void*) * 2 + kMallocOverhead;
    constexpr size_t kExpiryNode = sizeof(Expiry::value_type) + sizeof(void*) * 3 + sizeof(int) + kMallocOverhead;
    return kHashNode + kExpiryNode + heapOf(token) + heapOf(owner);
  }

  // Whether a change that adds and drops that much stays within the
  // budget; one that shrinks always does.
  bool fits(size_t add, size_t drop) const {
    return limits_.maxBytes == 0 || add <= drop || bytes_ + (add - drop) <= limits_.maxBytes;
  }

  // Counts the token again after a change.
  void recount(Tokens::iterator it) {
    Entry& e = it->second;
    size_t n = tokenBytes(it->first, e.owner) + e.peers.capacity() * sizeof(Peer) + kMallocOverhead;
    for (const Peer& p : e.peers) n += heapOf(p.ep) + heapOf(p.keyHash);
    bytes_ += n;
    bytes_ -= e.bytes;
    e.bytes = n;
  }

  void renewLocked(Tokens::iterator it, TimePoint now) {
    Entry& e = it->second;
    if (e.due) expiry_.erase(*e.due);
    e.expires = now + limits_.ttl;
    // The map's nodes never move, so the index may point at their keys.
    e.due = expiry_.emplace(e.expires, &it->first);
  }

  size_t sweepLocked(TimePoint now) {
    size_t gone = 0;
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
      const std::string* token = expiry_.begin()->second;
      expiry_.erase(expiry_.begin());
      auto it = tokens_.find(*token);
      if (auto owned = owned_.find(it->second.owner); owned != owned_.end() && --owned->second == 0) {
        owned_.erase(owned);
      }
      bytes_ -= it->second.bytes;
      tokens_.erase(it);
      ++gone;
    }
    return gone;
  }

  const StoreLimits limits_;
  std::shared_mutex mu_;
  Tokens tokens_;
  Expiry expiry_;
  std::unordered_map<std::string, size_t> owned_;  // live tokens per owner
  size_t bytes_ = 0;                                // the tokens' heap, estimated
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(const StoreLimits& limits) { return std::make_unique<MemoryStore>(limits); }

PeerDecision DecidePeer(const PutRequest& req, const Endpoint* stored, const std::string& storedKeyHash) {
  const Endpoint& ep = req.ep;
  if (!stored) return {PutStatus::Created, ep.Version != 0 ? ep.Version : req.nowMs, true};
  const bool keyHeld = !req.keyHash.empty() && sameHash(req.keyHash, storedKeyHash);
  // A repeat of the stored record is accepted without the key: a client that
  // lost the answer to its publish sends it again.
  Endpoint same = ep;
  if (same.Version == 0) same.Version = stored->Version;
  if (same == *stored) return {PutStatus::Unchanged, stored->Version, keyHeld};
  if (!keyHeld) return {PutStatus::WriteKeyMismatch, stored->Version, false};
  if (ep.Version != 0 && ep.Version <= stored->Version) return {PutStatus::StaleVersion, stored->Version, true};
  return {PutStatus::Updated, ep.Version != 0 ? ep.Version : std::max(stored->Version + 1, req.nowMs), true};
}

namespace {

class BlockingLane final : public StoreLane {
 public:
  explicit BlockingLane(Store& s) : store_(s) {}
  void Put(const PutRequest& req, TimePoint now, std::function<void(PutResult)> done) override {
    done(store_.Put(req, now));
  }
  void Peers(const std::string& token, TimePoint now,
             std::function<void(Result<std::vector<Endpoint>>)> done) override {
    done(store_.Peers(token, now));
  }
  void Touch(const std::string& token, TimePoint now, std::function<void(Error)> done) override {
    done(store_.Touch(token, now));
  }
  void Size(std::function<void(Result<size_t>)> done) override { done(store_.Size()); }
  void Sweep(TimePoint now, std::function<void(size_t)> done) override { done(store_.Sweep(now)); }

 private:
  Store& store_;
};

}  // namespace

std::unique_ptr<StoreLane> NewBlockingLane(Store& store) { return std::make_unique<BlockingLane>(store); }

}  // namespace wux::server
