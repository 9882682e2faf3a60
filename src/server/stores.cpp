#include "server/stores.hpp"

#include "server/turn.hpp"

namespace wux::server {

RedisConfig RedisConfigOf(const StoreSpec& spec, std::string password, Duration timeout) {
  RedisConfig c;
  c.kind = spec.kind == StoreSpec::RedisUnix ? RedisConfig::Unix : RedisConfig::TCP;
  c.host = spec.host;
  c.port = spec.port;
  c.path = spec.path;
  c.db = spec.db;
  c.password = std::move(password);
  c.timeout = timeout;
  return c;
}

Result<OpenedStore> OpenStore(const Options& o, LogFunc log) {
  OpenedStore out;
  if (o.store.kind == StoreSpec::Memory) {
    out.store = NewMemoryStore(o.limits.store);
    return out;
  }
  std::string password;
  if (!o.storePasswordFile.empty()) {
    auto p = ReadSecretFile(o.storePasswordFile);
    if (!p) return Errorf("--store-password-file: {}", p.error());
    password = std::move(*p);
  }
  const RedisConfig cfg = RedisConfigOf(o.store, std::move(password), o.storeTimeout);
  // Nothing is asked of it here: a store that does not answer yet is no
  // reason not to start (requests get 503 until it does).
  log("store: " + cfg.Where());
  out.store = NewRedisStore(cfg, o.limits.store, log);
  out.notifier = NewRedisNotifier(cfg, log);
  return out;
}

}  // namespace wux::server
