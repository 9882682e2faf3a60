// The rendezvous service's request handling, free of any HTTP library:
// the HTTP front end (httpd.cpp) turns each complete request into a
// Request and sends back the Reply. Thread-safe: the store and the rate
// limiter lock inside.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/ratelimit.hpp"
#include "server/store.hpp"

namespace wux::server {

struct Limits {
  size_t maxBody = 65536;    // bytes of a request body
  StoreLimits store;         // ttl, peers per token, live tokens
  double rate = 5;           // requests per second per client address (0: off)
  double burst = 20;         // bucket size of that limit
};

struct Request {
  std::string_view method;
  std::string_view path;                 // without the query
  std::string_view query;                // after "?", still encoded
  std::string_view body;
  bool bodyTooLarge = false;             // the front end dropped a body over maxBody
  std::string client;                    // rate-limit key of the client address
  TimePoint now;
};

struct Reply {
  int status = 200;
  std::string body;                                          // JSON
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

class Service {
 public:
  Service(const Limits& limits, std::unique_ptr<Store> store);
  Reply Handle(const Request& req);
  size_t Sweep(TimePoint now) { return store_->Sweep(now); }
  const Limits& limits() const { return limits_; }

 private:
  Reply publish(const Request& req);
  Reply poll(const Request& req);

  const Limits limits_;
  std::unique_ptr<Store> store_;
  RateLimiter rate_;
};

// The rate-limit key of a client address: the address itself for IPv4,
// its /64 for IPv6 (one site usually holds a whole /64).
std::string clientKey(const sockaddr* sa);

// True for "/api/rv" and any "<prefix>/api/rv".
bool isRVPath(std::string_view path);

// The query values a poll reads. A key given twice counts as given once
// (its first value).
struct PollQuery {
  std::optional<std::string> self;
  std::optional<std::string> token;
};
PollQuery parsePollQuery(std::string_view query);
// %XX decoding; a malformed escape stays as it is.
std::string percentDecode(std::string_view s);

}  // namespace wux::server
