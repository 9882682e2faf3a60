/*
 * Turns the command line into an Options value. ParseOptions splits each argument into a name and
 * a value and looks the name up in a table of setters, each of which parses one value and writes
 * it into one place in Options. Rules that span several options are checked by checkTogether after
 * the last argument, so the order of options does not matter to them. The first error ends the
 * parse and is returned. ParseDuration and ParseStoreSpec serve the table and can also be called
 * on their own.
 */
#include "server/options.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "server/turn.hpp"

namespace wux::server {

namespace {

// A plain decimal number: digits with at most one '.' and an optional
// exponent, nothing else (no sign, space, hex, inf or nan). strtod converts
// it (floating-point std::from_chars is missing from some C++ libraries);
// the service never changes the "C" locale, so '.' is the decimal point.
std::optional<double> decimal(std::string_view text) {
  // One cursor runs over the whole text, and the digits lambda moves it and tells how many digits
  // it passed. The text is valid only if the cursor ends exactly at its end.
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  size_t n = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    n += digits();
  }
  // Digits on either side of the point will do: "5." and ".5" pass, while "." and the empty text
  // have none and fail.
  if (n == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod reads up to a terminating zero, which a string_view need not have, hence the copy.
  const std::string s(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number. A value too large for a double, such as 1e999, is caught this
  // way.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Zero passes, and a negative number cannot, because decimal accepts no sign. The name is given
// without its dashes, which the message adds.
Result<double> parseNumber(std::string_view name, std::string_view text) {
  const auto v = decimal(text);
  if (!v) {
    return Errorf("--{}: not a non-negative number: {}", name, Quote(text));
  }
  return *v;
}

// from_chars takes no leading space or plus sign, and no minus for an unsigned type. Comparing p
// with the end refuses trailing text such as "10x", and a number too large for unsigned comes back
// as an error in ec.
Result<unsigned> parseCount(std::string_view name, std::string_view text, unsigned min) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min) {
    return Errorf("--{}: want a whole number of at least {}, got {}", name, min, Quote(text));
  }
  return v;
}

// HOST:PORT with a host and a port up to 65535 (and at least minPort).
Result<HostPort> parseHostPort(std::string_view name, std::string_view text, unsigned minPort = 1) {
  auto hp = SplitHostPort(text);
  if (hp && hp->hasPort && !hp->host.empty()) {
    // The error of parseCount is dropped on purpose of the fallthrough: a bad port, a missing one
    // and an empty host all end in the same HOST:PORT message below.
    auto port = parseCount(name, hp->port, minPort);
    if (port && *port <= 65535) return *hp;
  }
  return Errorf("--{} {}: want HOST:PORT", name, Quote(text));
}

using Setter = std::function<Error(Options&, const std::string& key, const std::string& value)>;

// For unsigned fields that sit directly in Options. The returned setter leaves the field untouched
// when the value is bad.
Setter count(unsigned Options::*field, unsigned min) {
  return [=](Options& o, const std::string& key, const std::string& v) -> Error {
    auto n = parseCount(key, v, min);
    if (!n) return n.error();
    o.*field = *n;
    return {};
  };
}

// The same as count, but the field is reached through a function that returns a reference. A
// pointer to a member of Options cannot name a field nested in limits.store, and these fields are
// size_t.
template <class Get>
Setter countInto(Get get, unsigned min) {
  return [=](Options& o, const std::string& key, const std::string& v) -> Error {
    auto n = parseCount(key, v, min);
    if (!n) return n.error();
    get(o) = *n;
    return {};
  };
}

// Zero is refused unless zeroOK is set, as it is for max-wait, where 0 means that polls are never
// held. The error of ParseDuration does not name the option, so the key is put in front here.
template <class Get>
Setter duration(Get get, bool zeroOK = false) {
  return [=](Options& o, const std::string& key, const std::string& v) -> Error {
    auto d = ParseDuration(v);
    if (!d) return Errorf("--{}: {}", key, d.error());
    if (!zeroOK && *d <= Duration::zero()) return Errorf("--{}: must be above zero", key);
    get(o) = *d;
    return {};
  };
}

// Takes zero and fractions, for example a rate of 0.5; for the rate, 0 means no limit.
template <class Get>
Setter number(Get get) {
  return [=](Options& o, const std::string& key, const std::string& v) -> Error {
    auto n = parseNumber(key, v);
    if (!n) return n.error();
    get(o) = *n;
    return {};
  };
}

// A TURN server reached over transport; a TLS one is checked against the
// host named here.
Setter turnServer(std::string_view transport) {
  // The lambda copies the string_view, not its characters. The setter stays in a static table, so
  // the transport name must live as long as the program.
  return [=](Options& o, const std::string& key, const std::string& v) -> Error {
    auto hp = parseHostPort(key, v);
    if (!hp) return hp.error();
    // Each use appends, so the option can be repeated and mixed with the other transports. The
    // address is kept as typed, and the host is filled in for TLS only.
    o.turnServers.push_back({std::string(transport), v, transport == kTurnTLS ? hp->host : ""});
    return {};
  };
}

// Stores the value as given, without a check at this point. An empty value, as in "--tls-key=",
// looks to checkTogether as if the option had not been given.
Setter text(std::string Options::*field) {
  return [=](Options& o, const std::string&, const std::string& v) -> Error {
    o.*field = v;
    return {};
  };
}

// The keys are option names without the leading dashes. The table is built on the first call and
// shared by later ones, so an iterator from one call can be compared with end() from the next. A
// new option needs an entry here and a line in Usage.
const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> m = {
      {"listen", text(&Options::listen)},
      {"tls-cert", text(&Options::tlsCert)},
      {"tls-key", text(&Options::tlsKey)},
      {"ttl", duration([](Options& o) -> Duration& { return o.limits.store.ttl; })},
      {"max-tokens", countInto([](Options& o) -> size_t& { return o.limits.store.maxTokens; }, 1)},
      {"max-tokens-per-ip", countInto([](Options& o) -> size_t& { return o.limits.store.maxTokensPerClient; }, 0)},
      {"max-store-mb",
       [](Options& o, const std::string& key, const std::string& v) -> Error {
         auto n = parseCount(key, v, 0);
         if (!n) return n.error();
         // Megabytes become bytes: 256 gives 268435456. The widening to size_t comes before the
         // shift, because 4096 << 20 would wrap to 0 in 32 bits, and 0 means no limit to the
         // store.
         o.limits.store.maxBytes = size_t{*n} << 20;
         return {};
       }},
      {"max-peers", countInto([](Options& o) -> size_t& { return o.limits.store.maxPeers; }, 1)},
      {"max-body", countInto([](Options& o) -> size_t& { return o.limits.maxBody; }, 1)},
      {"rate", number([](Options& o) -> double& { return o.limits.rate; })},
      {"burst", number([](Options& o) -> double& { return o.limits.burst; })},
      {"max-wait", duration([](Options& o) -> Duration& { return o.limits.maxWait; }, true)},
      {"idle-timeout", duration([](Options& o) -> Duration& { return o.idleTimeout; })},
      {"request-timeout", duration([](Options& o) -> Duration& { return o.requestTimeout; })},
      {"max-connections", count(&Options::maxConnections, 1)},
      {"max-conns-per-ip", count(&Options::maxPerIP, 1)},
      {"threads", count(&Options::threads, 0)},
      {"trusted-proxy",
       [](Options& o, const std::string& key, const std::string& v) -> Error {
         auto p = ParsePrefix(v);
         if (!p) {
           auto a = ParseAddr(v);  // a bare address is its own /32 or /128
           if (!a) return Errorf("--{} {}: want an address or CIDR prefix", key, Quote(v));
           p = Prefix(*a, a->Is4() ? 32 : 128);
         }
         // Appends, so repeated options add up to a list of proxies.
         o.trustedProxies.push_back(p->Masked());
         return {};
       }},
      {"metrics-listen",
       [](Options& o, const std::string& key, const std::string& v) -> Error {
         // A minimum of 0 lets port 0 through, which parseHostPort refuses by default.
         auto hp = parseHostPort(key, v, 0);
         if (!hp) return hp.error();
         o.metricsListen = v;
         return {};
       }},
      {"store",
       [](Options& o, const std::string&, const std::string& v) -> Error {
         auto s = ParseStoreSpec(v);
         if (!s) return s.error();
         // Replaces the whole spec, so with two --store options nothing of the first one remains.
         o.store = *s;
         return {};
       }},
      {"store-password-file", text(&Options::storePasswordFile)},
      {"store-timeout", duration([](Options& o) -> Duration& { return o.storeTimeout; })},
      {"turn", turnServer(kTurnUDP)},
      {"turn-tcp", turnServer(kTurnTCP)},
      {"turn-tls", turnServer(kTurnTLS)},
      {"turn-secret-file", text(&Options::turnSecretFile)},
      {"turn-ttl", duration([](Options& o) -> Duration& { return o.turnTTL; })},
  };
  return m;
}

// Needs the finished Options: run any earlier, it would refuse --tls-cert simply because --tls-key
// comes later on the line.
Error checkTogether(const Options& o) {
  // The two sides differ when exactly one of the files is named; both or neither pass.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Error("--tls-cert and --tls-key go together");
  if (o.turnServers.empty() != o.turnSecretFile.empty()) {
    return Error("--turn (or --turn-tcp, --turn-tls) and --turn-secret-file go together");
  }
  if (o.turnTTL < std::chrono::seconds(1)) return Error("--turn-ttl: at least 1s");
  // A TURN server checks the expiry only when an allocation is made, so a
  // live relay outlives its credentials; a leaked set must not stay good
  // for long.
  if (o.turnTTL > std::chrono::hours(1)) return Error("--turn-ttl: at most 1h");
  // Memory is the default kind, so a password file without any --store is refused too.
  if (!o.storePasswordFile.empty() && o.store.kind == StoreSpec::Memory) {
    return Error("--store-password-file needs a redis --store");
  }
  return {};
}

}  // namespace

// Splits the text into a leading number and a unit, works in seconds as a double, and converts to
// Duration at the end. No sign is accepted, so the result is never negative.
Result<Duration> ParseDuration(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  // The scan above takes only digits and points and leaves the judging to decimal, which refuses
  // "1.2.3" and the empty number in "ms". An exponent never gets here: "1e3" splits into "1" and
  // the unknown unit "e3".
  const auto parsed = decimal(text.substr(0, i));
  if (!parsed) return Errorf("bad duration {}", Quote(text));
  const double n = *parsed;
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
  // The limit comes before the cast, since a huge double may not fit the Duration type. 8760h is
  // exactly 365 days and passes; 8761h does not.
  if (secs > 365.0 * 24 * 3600) return Errorf("duration {} too long", Quote(text));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

Result<StoreSpec> ParseStoreSpec(std::string_view text) {
  StoreSpec s;
  // A fresh StoreSpec already has the kind Memory, so nothing needs to be set.
  if (text == "memory") return s;
  if (HasPrefix(text, "redis+unix:")) {
    s.kind = StoreSpec::RedisUnix;
    s.path = std::string(text.substr(11));
    if (!s.path.empty() && s.path[0] == '/') return s;
    return Errorf("--store {}: want redis+unix:/absolute/path", Quote(text));
  }
  if (HasPrefix(text, "redis://")) {
    std::string_view rest = text.substr(8);
    std::string_view db;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      db = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
    auto hp = parseHostPort("store", rest);
    // No database, or a bare slash at the end, means database 0.
    auto n = db.empty() ? Result<unsigned>(0u) : parseCount("store", db, 0);
    // An '@' marks a user or password in front of the host, so it is refused even if the rest
    // would parse as HOST:PORT.
    if (hp && n && rest.find('@') == std::string_view::npos) {
      s.kind = StoreSpec::RedisTCP;
      s.host = hp->host;
      // stoi cannot throw here: parseHostPort has already checked that the port is all digits and
      // at most 65535.
      s.port = std::stoi(hp->port);
      s.db = static_cast<int>(*n);
      return s;
    }
    // A password in the URL would show in the process list: it goes in a file.
    return Errorf("--store {}: want redis://HOST:PORT[/DB] (a password goes in --store-password-file)", Quote(text));
  }
  return Errorf("--store {}: want memory, redis://HOST:PORT[/DB] or redis+unix:PATH", Quote(text));
}

// The defaults in this text are typed by hand and not read from Options, so a changed default has
// to be changed here as well. The raw string is printed as it stands, line breaks included.
std::string Usage() {
  return R"(usage: wux-rendezvous [options]

The wux rendezvous service: both sides of a pairing publish their endpoint
under a one-time token (POST <prefix>/api/rv) and poll for the other side's
(GET <prefix>/api/rv?self=..&token=..). State is kept in memory, or in a
Redis server that several instances share (--store).

options:
  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks one)
  --tls-cert FILE           PEM certificate (chain): serve HTTPS (needs --tls-key)
  --tls-key FILE            PEM private key for --tls-cert
  --store SPEC              memory (default), redis://HOST:PORT[/DB] or redis+unix:PATH
  --store-password-file FILE  the Redis password, first line of FILE
  --store-timeout DURATION  longest wait for the Redis store; then 503 (default 500ms)
  --ttl DURATION            a token is forgotten this long after its last publish (default 15m)
  --max-tokens N            live tokens held at most; more get 503 (default 50000)
  --max-tokens-per-ip N     live tokens one client address (IPv6: its /64) may make; more get
                            429; 0 = no limit (default 100)
  --max-store-mb N          memory the in-memory store's records may take; beyond it new records
                            get 503; 0 = no limit (default 256)
  --max-peers N             distinct peer_ids per token; more get 409 (default 8)
  --max-body BYTES          largest request body; larger get 413 (default 65536)
  --rate N                  requests per second per client address, 0 = no limit (default 10)
  --burst N                 requests a client may make at once before --rate applies (default 40)
  --max-wait DURATION       hold a poll that asks to wait (wait=SECONDS) at most this long;
                            0 never holds (default 8s)
  --idle-timeout DURATION   close connections idle or stalled this long (default 30s)
  --request-timeout DURATION  close a connection whose request takes longer than this from its
                            first byte to its last, however steadily it trickles (default 10s)
  --max-connections N       open connections at most; when full, idle ones make room (default 20000)
  --max-conns-per-ip N      open connections and held polls per client address, IPv6 per /64
                            (default 256)
  --trusted-proxy CIDR      a load balancer or reverse proxy: take the client address from its
                            PROXY protocol header or X-Forwarded-For (repeatable)
  --metrics-listen HOST:PORT  serve Prometheus metrics at /metrics there (default: off)
  --threads N               worker threads, 0 = one per CPU, four with a Redis store (default 0)
  --turn HOST:PORT          a TURN server over UDP to hand out credentials for (repeatable)
  --turn-tcp HOST:PORT      a TURN server over TCP (repeatable)
  --turn-tls HOST:PORT      a TURN server over TLS, whose certificate must name HOST (repeatable)
  --turn-secret-file FILE   the TURN servers' shared secret (use-auth-secret), first line of FILE
  --turn-ttl DURATION       how long handed-out TURN credentials stay valid, at most 1h
                            (default 10m); they go only to a side that holds its write key once
                            another side's record is under the token, fresh in every answer
  -h, --help                show this help

A poll may add wait=SECONDS (and since=VERSION, the newest record version it
has used): the service then answers as soon as another peer's record newer
than that is published, or when the wait ends, with the header Wux-Held: 1.
A poller whose own record carries a MAC (or that names since) is woken only
by records that carry one too.

Durations take a unit: 500ms, 30s, 15m, 1h (a plain number means seconds).
GET /healthz answers 200 for health probes. SIGINT or SIGTERM stops the
service cleanly. One line per request is logged to standard error.
)";
}

// Given twice, a plain option keeps its last value, while the repeatable ones collect all of
// theirs.
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help" || name == "help") {
      // Parsing goes on after a help flag, so a bad argument or combination elsewhere on the line
      // still returns an error instead of Options with help set.
      o.help = true;
      continue;
    }
    if (!HasPrefix(name, "--")) return Errorf("unexpected argument {}", Quote(name));
    std::string value;
    // Only the first '=' separates, so a value may contain more of them: "--tls-key=a=b" gives
    // "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even one that starts with dashes, and
      // moves i past it so that the loop does not read it as an option.
      value = args[++i];
    } else {
      return Errorf("{} needs a value", name);
    }
    const std::string key = name.substr(2);
    auto it = setters().find(key);
    if (it == setters().end()) return Errorf("unknown option {}", Quote(name));
    // An Error tests true when it holds a failure, so a setter that returned {} lets the loop go
    // on.
    if (Error err = it->second(o, key, value)) return err;
  }
  if (Error err = checkTogether(o)) return err;
  return o;
}

}  // namespace wux::server
