// How many queries the forwarder takes: a token bucket per client address
// and one for all clients together. Pure: the caller passes the time. Used
// on one thread.
#pragma once

#include <cstddef>
#include <map>

#include "base/context.hpp"
#include "base/netip.hpp"

namespace wux::dns {

// `rate` tokens a second, at most `burst` saved up; starts full.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, TimePoint now);
  // Refills up to now; true when a whole token is there.
  bool Ready(TimePoint now);
  void Take() { tokens_ -= 1; }
  bool Full(TimePoint now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  TimePoint last_;
};

struct RateLimits {
  double clientRate = 50;    // queries a second per client address
  double clientBurst = 100;
  double totalRate = 500;    // queries a second of all clients together
  double totalBurst = 1000;
  size_t maxClients = 1024;  // client addresses remembered at once
};

class RateLimiter {
 public:
  enum class Verdict { Allow, ClientLimited, TotalLimited };

  RateLimiter(const RateLimits& limits, TimePoint now);
  // Whether one more query of client may be served now; takes a token of
  // the client's bucket and of the total only when both have one.
  Verdict Admit(const Addr& client, TimePoint now);
  size_t Clients() const { return clients_.size(); }

 private:
  RateLimits limits_;
  TokenBucket total_;
  std::map<Addr, TokenBucket> clients_;
};

}  // namespace wux::dns
