#include "store_fixture.hpp"

#include "redis_server.hpp"
#include "server/stores.hpp"

namespace wux::test {

std::vector<StoreKind> StoreKinds() { return {StoreKind::Memory, StoreKind::Redis}; }

std::string StoreKindName(StoreKind k) { return k == StoreKind::Memory ? "Memory" : "Redis"; }

std::unique_ptr<server::Store> OpenStore(StoreKind k, const server::StoreLimits& limits) {
  if (k == StoreKind::Memory) return server::NewMemoryStore(limits);
  static RedisServer redis;
  redis.Cli({"FLUSHALL"});
  server::RedisConfig cfg;
  cfg.kind = server::RedisConfig::Unix;
  cfg.path = redis.Socket();
  return server::NewRedisStore(cfg, limits, nullptr);
}

}  // namespace wux::test
