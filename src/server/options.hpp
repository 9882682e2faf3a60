// Command-line settings of wux-rendezvous.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/service.hpp"

namespace wux::server {

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;  // PEM files; both or neither
  std::string tlsKey;
  Limits limits;
  Duration idleTimeout = std::chrono::seconds(30);  // idle or slow connections close after this
  unsigned maxConnections = 1000;
  unsigned maxPerIP = 64;   // open connections per client address
  unsigned threads = 0;     // 0: one per CPU
  std::vector<std::string> turnServers;  // --turn HOST:PORT, repeatable
  std::string turnSecretFile;            // --turn-secret-file
  Duration turnTTL = std::chrono::hours(12);
  bool help = false;
};

Result<Options> parseOptions(const std::vector<std::string>& args);
std::string usage();
// "500ms", "2s", "15m", "1h", or a plain number of seconds.
Result<Duration> parseDuration(std::string_view text);

}  // namespace wux::server
