// The rendezvous service's request handling, free of any HTTP library:
// the HTTP front end turns each complete request into a Request and sends
// back the Reply. A poll that asks to wait may come back as a hold instead
// of an answer; the front end then keeps the connection, registers with the
// hub and asks Check whenever it is woken, and Finish when the bound ends.
// Thread-safe: the store, the hub and the rate limiter lock inside.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.hpp"
#include "server/hub.hpp"
#include "server/metrics.hpp"
#include "server/ratelimit.hpp"
#include "server/store.hpp"
#include "server/turn.hpp"

namespace wux::server {

struct Limits {
  size_t maxBody = 65536;    // bytes of a request body
  StoreLimits store;         // ttl, peers per token, live tokens
  double rate = 10;          // requests per second per client address (0: off)
  double burst = 40;         // bucket size of that limit
  Duration maxWait = std::chrono::seconds(8);  // longest hold of a poll (0: never hold)
  size_t maxWatch = rendezvous::kMaxWatchTokens;  // tokens in one watch
};

struct Request {
  std::string_view method;
  std::string_view path;                 // without the query
  std::string_view query;                // after "?", still encoded
  std::string_view body;
  bool bodyTooLarge = false;             // the front end dropped a body over maxBody
  std::string client;                    // rate-limit key of the client address
  TimePoint now;
  int64_t nowMs = 0;                     // wall clock in Unix ms; 0: read the system clock
};

// A poll the front end holds until the other side publishes or the bound
// ends; a watch holds the same way over each of its tokens.
struct Hold {
  std::string token;
  std::string self;
  int64_t since = 0;  // 0: the asker has used no record yet
  Duration bound{};
  std::vector<rendezvous::WatchItem> watch;  // non-empty: a watch (token and since unused)

  // The tokens to be woken for.
  std::vector<std::string> Tokens() const;
  // The same hold narrowed to the watch's item i (a poll stays itself).
  Hold Only(size_t i) const;
};

struct Reply {
  int status = 200;
  std::string body;                                          // JSON
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::optional<server::Hold> hold;                          // set: hold the poll, body unused
};

// The header that tells a client its poll was held, so it polls again at once.
inline constexpr std::string_view kHeldHeader = "Wux-Held";

using ReplyFunc = std::function<void(Reply)>;

class Service {
 public:
  // With turn, every accepted publish is answered with fresh TURN credentials.
  Service(const Limits& limits, std::unique_ptr<Store> store, std::optional<TurnIssuer> turn = std::nullopt);
  // The answer goes to done, on the lane's thread, maybe before Handle
  // returns; what done needs of req is copied before the store is asked.
  void Handle(const Request& req, StoreLane& lane, ReplyFunc done);
  // After a wake (or right after registering): the answer when a record
  // newer than the hold's `since` is there, else nullopt (keep holding).
  void Check(const Hold& h, TimePoint now, StoreLane& lane, std::function<void(std::optional<Reply>)> done);
  // The answer when the hold ends without news (bound, shutdown), marked
  // as held; held false: the answer to a poll that could not be held.
  void Finish(const Hold& h, TimePoint now, bool held, StoreLane& lane, ReplyFunc done);

  // The same through the store's blocking calls, answered on return.
  Reply Handle(const Request& req);
  std::optional<Reply> Check(const Hold& h, TimePoint now);
  Reply Finish(const Hold& h, TimePoint now, bool held = true);

  size_t Sweep(TimePoint now) { return store_->Sweep(now); }
  const Limits& Settings() const { return limits_; }
  Store& Records() { return *store_; }
  Hub& Wakeups() { return hub_; }
  Metrics& Counters() { return metrics_; }

 private:
  void publish(const Request& req, StoreLane& lane, ReplyFunc done);
  Reply published(const PutResult& got, const std::string& token, const std::string& offered, int64_t nowMs);
  void poll(const Request& req, StoreLane& lane, ReplyFunc done);
  void watch(const Request& req, StoreLane& lane, ReplyFunc done);
  void checkWatch(const Hold& h, TimePoint now, StoreLane& lane, std::function<void(std::optional<Reply>)> done);
  Reply answer(Result<std::vector<Endpoint>> peers, const std::string& self, bool held);
  Reply unavailable();

  const Limits limits_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreLane> blocking_;
  std::optional<TurnIssuer> turn_;
  RateLimiter rate_;
  Hub hub_;
  Metrics metrics_;
};

// The rate-limit key of a client address: the address itself for IPv4,
// its /64 for IPv6 (one site usually holds a whole /64).
std::string ClientKey(const sockaddr* sa);
std::string ClientKey(const Addr& a);

// True for "/api/rv" and any "<prefix>/api/rv".
bool IsRVPath(std::string_view path);
// True for "/api/rv/watch" and any "<prefix>/api/rv/watch".
bool IsWatchPath(std::string_view path);

// The query values a poll reads. A key given twice counts as given once
// (its first value), except "wait" and "since", which are then ignored, as
// are values that are not whole decimal numbers above zero.
struct PollQuery {
  std::optional<std::string> self;
  std::optional<std::string> token;
  int64_t since = 0;
  std::optional<Duration> wait;
};
PollQuery ParsePollQuery(std::string_view query);
// %XX decoding; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace wux::server
