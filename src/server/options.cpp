#include "server/options.hpp"

#include <charconv>
#include <cmath>

#include "base/netip.hpp"
#include "base/text.hpp"

namespace wux::server {

namespace {

Result<double> parseNumber(std::string_view name, std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v) || v < 0) {
    return Errorf("--{}: not a non-negative number: {}", name, Quote(text));
  }
  return v;
}

Result<unsigned> parseCount(std::string_view name, std::string_view text, unsigned min) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min) {
    return Errorf("--{}: want a whole number of at least {}, got {}", name, min, Quote(text));
  }
  return v;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  double n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + i, n);
  if (i == 0 || ec != std::errc() || p != text.data() + i) return Errorf("bad duration {}", Quote(text));
  const std::string_view unit = text.substr(i);
  double secs;
  if (unit.empty() || unit == "s") {
    secs = n;
  } else if (unit == "ms") {
    secs = n / 1000;
  } else if (unit == "m") {
    secs = n * 60;
  } else if (unit == "h") {
    secs = n * 3600;
  } else {
    return Errorf("bad duration {} (units: ms, s, m, h)", Quote(text));
  }
  if (secs > 365.0 * 24 * 3600) return Errorf("duration {} too long", Quote(text));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

std::string usage() {
  return R"(usage: wux-rendezvous [options]

The wux rendezvous service: both sides of a pairing publish their endpoint
under a one-time token (POST <prefix>/api/rv) and poll for the other side's
(GET <prefix>/api/rv?self=..&token=..). All state is kept in memory.

options:
  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks one)
  --tls-cert FILE           PEM certificate (chain): serve HTTPS (needs --tls-key)
  --tls-key FILE            PEM private key for --tls-cert
  --ttl DURATION            a token is forgotten this long after its last publish (default 15m)
  --max-tokens N            live tokens held at most; more get 503 (default 50000)
  --max-peers N             distinct peer_ids per token; more get 409 (default 8)
  --max-body BYTES          largest request body; larger get 413 (default 65536)
  --rate N                  requests per second per client address, 0 = no limit (default 5)
  --burst N                 requests a client may make at once before --rate applies (default 20)
  --max-wait DURATION       hold a poll that asks to wait (wait=SECONDS) at most this long;
                            0 never holds (default 8s)
  --idle-timeout DURATION   close connections idle or stalled this long (default 30s)
  --max-connections N       open connections at most (default 1000)
  --max-conns-per-ip N      open connections per client address (default 64)
  --threads N               worker threads, 0 = one per CPU (default 0)
  --turn HOST:PORT          a UDP TURN server to hand out credentials for (repeatable)
  --turn-secret-file FILE   the TURN servers' shared secret (use-auth-secret), first line of FILE
  --turn-ttl DURATION       how long handed-out TURN credentials stay valid (default 12h)
  -h, --help                show this help

A poll may add wait=SECONDS (and since=VERSION, the newest record version it
has used): the service then answers as soon as another peer's record newer
than that is published, or when the wait ends, with the header Wux-Held: 1.

Durations take a unit: 500ms, 30s, 15m, 1h (a plain number means seconds).
GET /healthz answers 200 for health probes. SIGINT or SIGTERM stops the
service cleanly. One line per request is logged to standard error.
)";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help" || name == "help") {
      o.help = true;
      continue;
    }
    if (!HasPrefix(name, "--")) return Errorf("unexpected argument {}", Quote(name));
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Errorf("{} needs a value", name);
    }
    const std::string key = name.substr(2);
    Error err;
    auto setCount = [&](unsigned& dst, unsigned min) {
      auto v = parseCount(key, value, min);
      if (!v) err = v.error(); else dst = *v;
    };
    auto setDuration = [&](Duration& dst) {
      auto v = parseDuration(value);
      if (!v) err = Errorf("--{}: {}", key, v.error());
      else if (*v <= Duration::zero()) err = Errorf("--{}: must be above zero", key);
      else dst = *v;
    };
    auto setNumber = [&](double& dst) {
      auto v = parseNumber(key, value);
      if (!v) err = v.error(); else dst = *v;
    };
    unsigned n = 0;
    if (key == "listen") {
      o.listen = value;
    } else if (key == "tls-cert") {
      o.tlsCert = value;
    } else if (key == "tls-key") {
      o.tlsKey = value;
    } else if (key == "ttl") {
      setDuration(o.limits.store.ttl);
    } else if (key == "max-tokens") {
      setCount(n, 1), o.limits.store.maxTokens = n;
    } else if (key == "max-peers") {
      setCount(n, 1), o.limits.store.maxPeers = n;
    } else if (key == "max-body") {
      setCount(n, 1), o.limits.maxBody = n;
    } else if (key == "rate") {
      setNumber(o.limits.rate);
    } else if (key == "burst") {
      setNumber(o.limits.burst);
    } else if (key == "max-wait") {
      auto v = parseDuration(value);
      if (!v) err = Errorf("--{}: {}", key, v.error());
      else o.limits.maxWait = *v;
    } else if (key == "idle-timeout") {
      setDuration(o.idleTimeout);
    } else if (key == "max-connections") {
      setCount(o.maxConnections, 1);
    } else if (key == "max-conns-per-ip") {
      setCount(o.maxPerIP, 1);
    } else if (key == "threads") {
      setCount(o.threads, 0);
    } else if (key == "turn") {
      auto hp = SplitHostPort(value);
      const bool hasPort = hp && hp->hasPort && !hp->host.empty();
      auto port = hasPort ? parseCount(key, hp->port, 1) : Result<unsigned>(Error("no port"));
      if (!port || *port > 65535) {
        err = Errorf("--turn {}: want HOST:PORT", Quote(value));
      } else {
        o.turnServers.push_back(value);
      }
    } else if (key == "turn-secret-file") {
      o.turnSecretFile = value;
    } else if (key == "turn-ttl") {
      setDuration(o.turnTTL);
    } else {
      return Errorf("unknown option {}", Quote(name));
    }
    if (err) return err;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Error("--tls-cert and --tls-key go together");
  if (o.turnServers.empty() != o.turnSecretFile.empty()) return Error("--turn and --turn-secret-file go together");
  if (o.turnTTL < std::chrono::seconds(1)) return Error("--turn-ttl: at least 1s");
  return o;
}

}  // namespace wux::server
