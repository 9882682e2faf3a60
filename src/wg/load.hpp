// Defences of the handshake path against floods: whether the device is
// under load (many handshake messages lately: then every handshake must
// carry a cookie, see cookie.hpp), a token bucket per source address for
// the handshakes that did, and a cap on all of them together, so the DH
// work per second stays bounded however many addresses send. Time is
// passed in. Not thread-safe; the core owns them.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/context.hpp"
#include "base/netip.hpp"

namespace wux::wg {

// More handshake messages than this within a second put the device under
// load for kUnderLoadFor.
inline constexpr int kUnderLoadAfter = 32;
inline constexpr Duration kUnderLoadFor = std::chrono::seconds(1);
// Per source address while under load: a steady rate and a burst.
inline constexpr int kHandshakesPerSecond = 20;
inline constexpr int kHandshakeBurst = 5;
// All sources together while under load.
inline constexpr int kMaxHandshakesPerSecond = 200;
// Addresses remembered at most (older ones are forgotten first).
inline constexpr size_t kRateTableSize = 4096;

class Load {
 public:
  // Counts one handshake message; true while under load.
  bool Note(TimePoint now);
  bool UnderLoad(TimePoint now) const { return now < loadedUntil_; }

 private:
  TimePoint windowStart_{};
  int count_ = 0;
  TimePoint loadedUntil_{};
};

class RateLimiter {
 public:
  // Whether a handshake from addr may take DH work now.
  bool Allow(const Addr& addr, TimePoint now);
  size_t Size() const { return table_.size(); }

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  struct AddrHash {
    size_t operator()(const Addr& a) const;
  };
  void prune(TimePoint now);

  std::unordered_map<Addr, Bucket, AddrHash> table_;
  Bucket global_{kMaxHandshakesPerSecond, {}};
  bool globalStarted_ = false;
};

}  // namespace wux::wg
