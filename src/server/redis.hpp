// Connections to a Redis server through hiredis's blocking API, each call
// bounded by a time-out: what the Redis store and its notifier share.
//
// RedisPool hands out connections to any thread and takes them back; a
// connection that failed is dropped, and after a failed connect the pool
// answers at once with an error for a short while instead of making every
// request wait for another connect time-out. Thread-safe.
#pragma once

#include <hiredis/hiredis.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"

namespace wux::server {

struct RedisConfig {
  enum Kind { TCP, Unix } kind = TCP;
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string path;       // Unix
  int db = 0;
  std::string password;   // AUTH, when not empty
  Duration timeout = std::chrono::milliseconds(500);
  std::string prefix = "wux:";  // of every key and channel
  std::string Where() const;    // "redis://host:port/db" or "redis+unix:path", for messages
};

using LogFunc = std::function<void(const std::string&)>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Whether the store's host is a name to look up (not an IP literal, not a
// unix socket). A name is looked up again before every connect, since the
// address behind it may move; hiredis is given the address alone, so that
// it never looks a name up itself (its lookup has no bound).
bool NeedsLookup(const RedisConfig& cfg);
// The address to connect to among a lookup's answers: the first IPv4 one,
// else the first IPv6 one (the order hiredis itself uses). Empty: none.
std::string PickAddress(const std::vector<Addr>& found);

// Looks host names up within a time-out. getaddrinfo cannot be bounded, so
// it runs on the thread Asio's resolver keeps for it, which this object
// owns and joins when it goes (after a lookup still running there ends); a
// lookup that is late is left to finish there, and the next one waits
// behind it. Thread-safe: lookups take turns.
class NameLookup {
 public:
  NameLookup();
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  // The address to connect to (PickAddress), or why there is none.
  Result<std::string> Within(const std::string& host, Duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new connection, authenticated and on the configured database, with the
// time-out set for the lookup (through names), the connect and every later
// call.
Result<ContextPtr> RedisConnect(const RedisConfig& cfg, NameLookup& names);
// One command; a Redis error reply becomes an error too.
Result<ReplyPtr> RedisCall(redisContext* c, const std::vector<std::string>& args);

class RedisPool {
 public:
  explicit RedisPool(RedisConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs one command on a pooled connection. A failure of the connection
  // (not a Redis error reply) drops it.
  Result<ReplyPtr> Call(const std::vector<std::string>& args);
  const RedisConfig& Config() const { return cfg_; }

 private:
  Result<ContextPtr> get(bool& reused);
  void put(ContextPtr c);

  const RedisConfig cfg_;
  NameLookup names_;
  std::mutex mu_;
  std::vector<ContextPtr> idle_;
  TimePoint downUntil_{};
  Error lastConnectError_;
};

}  // namespace wux::server
