// Choosing the store from the options, and the Redis store's pieces: the
// store itself and the notifier that turns publishes on other instances
// into wake-ups of this instance's held polls.
#pragma once

#include <memory>

#include "server/hub.hpp"
#include "server/options.hpp"
#include "server/redis.hpp"
#include "server/store.hpp"

namespace wux::server {

// Delivers publishes made anywhere to this instance's hub.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Start(Hub& hub) = 0;
  virtual void Stop() = 0;  // prompt; joins what Start began
};

struct OpenedStore {
  std::unique_ptr<Store> store;
  std::unique_ptr<Notifier> notifier;  // none for the in-memory store
};
// The store the options ask for, without asking anything of it yet: a Redis
// store that does not answer is no error (requests get 503 until it does).
Result<OpenedStore> OpenStore(const Options& o, LogFunc log);
RedisConfig RedisConfigOf(const StoreSpec& spec, std::string password, Duration timeout);

std::unique_ptr<Store> NewRedisStore(const RedisConfig& cfg, const StoreLimits& limits, LogFunc log);
// One dedicated subscriber connection (a subscribed connection can send
// nothing else) on its own thread. Pub/sub delivers at most once, so after
// every (re)subscription every held poll is woken to read the store again.
std::unique_ptr<Notifier> NewRedisNotifier(const RedisConfig& cfg, LogFunc log);
// The channel the publish script announces tokens on.
std::string RedisChannel(const RedisConfig& cfg);

}  // namespace wux::server
