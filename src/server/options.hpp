// Command-line settings of wux-rendezvous.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "rendezvous/rendezvous.hpp"
#include "server/service.hpp"

namespace wux::server {

// Where the records live: this process, or a Redis server shared by
// several instances.
struct StoreSpec {
  enum Kind { Memory, RedisTCP, RedisUnix } kind = Memory;
  std::string host;  // RedisTCP
  int port = 6379;   // RedisTCP
  std::string path;  // RedisUnix: the socket
  int db = 0;        // SELECT; RedisTCP: the /DB of the URL
};

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;  // PEM files; both or neither
  std::string tlsKey;
  Limits limits;
  Duration idleTimeout = std::chrono::seconds(30);     // silence allowed on a connection
  Duration requestTimeout = std::chrono::seconds(10);  // first byte to last of one request
  unsigned maxConnections = 20000;
  unsigned maxPerIP = 256;  // open connections (and held polls) per client address or IPv6 /64
  unsigned threads = 0;     // 0: one per CPU
  std::vector<Prefix> trustedProxies;    // --trusted-proxy CIDR, repeatable
  std::string metricsListen;             // --metrics-listen HOST:PORT; empty: no metrics
  StoreSpec store;                       // --store
  std::string storePasswordFile;         // --store-password-file
  Duration storeTimeout = std::chrono::milliseconds(500);
  // --turn HOST:PORT (UDP), --turn-tcp HOST:PORT, --turn-tls HOST:PORT
  // (the host is the name the certificate must carry), each repeatable
  std::vector<rendezvous::TurnServer> turnServers;
  std::string turnSecretFile;            // --turn-secret-file
  Duration turnTTL = std::chrono::minutes(10);
  bool help = false;
};

Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();
// "500ms", "2s", "15m", "1h", or a plain number of seconds.
Result<Duration> ParseDuration(std::string_view text);
// "memory", "redis://HOST:PORT[/DB]" or "redis+unix:PATH".
Result<StoreSpec> ParseStoreSpec(std::string_view text);

}  // namespace wux::server
