// A small DNS forwarder: answers DNS over UDP and TCP on the addresses it is
// given (the provider's overlay address, port 53) by relaying each query
// to an upstream resolver (the machine's own, see resolvconf.hpp) and the
// upstream's answer back, unchanged but for the ID.
//
// It is not an open resolver: it binds only the given addresses, serves only
// clients inside the allowed prefixes, and bounds everything a client can
// make it do: queries a second per client and in all, queries waiting for
// the upstream, the size of a query, TCP connections (in all and per
// client) and how long they may idle. A query over the limits is dropped
// without an answer (nothing to reflect or amplify). An answer too large
// for UDP reaches the client with TC set (the upstream's own truncation is
// relayed as it is), and the client's retry over TCP is forwarded over TCP.
// An upstream that stays silent gets the next upstream, then SERVFAIL once
// the query's time is up. Each query goes upstream from sockets of its own,
// on ports the kernel picks at random, and with a random ID (RFC 5452): a
// forged answer must guess both.
//
// Owns its sockets and their loop sources; runs on the loop it was started
// on (every call on that loop's thread) and never blocks: no thread, no
// waiting, only the loop's descriptors and timers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/netip.hpp"
#include "dns/message.hpp"
#include "dns/ratelimit.hpp"

namespace wux::dns {

// The port of an address to serve is in use (Is() matches the error of Start).
inline const Kind ErrPortTaken{"wux: DNS 转发端口已被占用"};

struct Limits {
  RateLimits rate;
  size_t maxPending = 256;     // queries waiting for an upstream, all clients
  size_t maxQuery = 1232;      // bytes of a query (UDP or TCP); larger ones are dropped
  size_t maxUdpAnswer = 4096;  // larger upstream answers go out as TC
  size_t maxTcpConns = 32;
  size_t maxTcpPerClient = 4;
  size_t maxTcpInFlight = 8;   // unanswered queries on one connection
  Duration tcpIdle = std::chrono::seconds(10);
  Duration upstreamTimeout = std::chrono::seconds(2);  // one try
  Duration queryTimeout = std::chrono::seconds(5);     // all tries, then SERVFAIL
};

struct Config {
  std::vector<AddrPort> listen;     // each served over UDP and TCP; port 0: one chosen for both
  std::vector<AddrPort> upstreams;  // tried in order
  std::vector<Prefix> allow;        // client addresses served; empty: every one
  Limits limits;
};

// What happened to the queries so far.
struct Stats {
  uint64_t queries = 0;      // received, before any check
  uint64_t forwarded = 0;    // sent upstream (first try)
  uint64_t answered = 0;     // upstream answers relayed
  uint64_t servfail = 0;     // given up on the upstreams
  uint64_t rejected = 0;     // FORMERR / NOTIMP
  uint64_t notAllowed = 0;   // from outside the allowed prefixes
  uint64_t oversized = 0;
  uint64_t malformed = 0;    // not a query at all: dropped
  uint64_t rateLimited = 0;
  uint64_t busy = 0;         // too many pending
  uint64_t tcpRefused = 0;   // connections closed at once (limits, not allowed)
  uint64_t tcpIdleClosed = 0;
};

class Forwarder {
 public:
  // Binds every listen address over UDP and TCP and starts serving on loop.
  // A taken port gives an error of kind ErrPortTaken naming the address.
  static Result<std::unique_ptr<Forwarder>> Start(Loop& loop, Config cfg);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The addresses served, with the ports chosen for port 0.
  const std::vector<AddrPort>& Addrs() const { return bound_; }
  const Stats& stats() const { return stats_; }
  size_t Pending() const { return queries_.size(); }
  size_t TcpConns() const { return conns_.size(); }

 private:
  struct Listener {
    AddrPort addr;
    int udp = -1;
    int tcp = -1;
    Loop::Handle udpWatch, tcpWatch;
  };
  // Where a query came from and where its answer goes.
  struct Origin {
    AddrPort client;
    size_t listener = 0;  // UDP: the socket it came in on
    uint64_t conn = 0;    // TCP: the connection; 0 for UDP
  };
  struct Query {
    Origin from;
    uint16_t clientID = 0;
    uint16_t wireID = 0;        // the random ID sent upstream
    std::vector<uint8_t> msg;   // as sent upstream
    size_t next = 0;            // next upstream to try
    uint32_t tried = 0;         // upstreams sent to (bits)
    TimePoint deadline;
    Loop::Handle timer;
    // Over UDP: a socket of its own per address family, kept for the late
    // answer of an earlier try.
    int udp4 = -1, udp6 = -1;
    Loop::Handle udp4Watch, udp6Watch;
    // A query that came over TCP goes upstream over TCP.
    int fd = -1;
    Loop::Handle watch;
    std::vector<uint8_t> io;    // out: framed query; in: framed answer
    size_t ioDone = 0;
    bool sent = false;
  };
  struct TcpConn {
    int fd = -1;
    AddrPort peer;
    Loop::Handle watch, idle;
    std::vector<uint8_t> in, out;
    size_t inFlight = 0;
    bool eof = false;  // the client has finished sending; close once answered
  };

  Forwarder(Loop& loop, Config cfg);
  Error bindAll();
  Error bindOne(Listener& l);

  // Admission of a query, from either transport.
  void onQuery(const Origin& from, std::vector<uint8_t> msg);
  bool allowed(const Addr& a) const;
  void reply(const Origin& to, std::vector<uint8_t> msg);
  void tryNext(uint64_t key);
  void finish(uint64_t key);
  void answer(uint64_t key, std::vector<uint8_t> msg);

  // UDP
  void onUdp(size_t listener);
  void onUpstreamUdp(uint64_t key, int fd);
  Error sendUpstreamUdp(uint64_t key, Query& q, const AddrPort& to);
  void closeUpstreamUdp(Query& q);

  // TCP (tcp.cpp)
  void onAccept(size_t listener);
  void onConn(uint64_t id, short revents);
  void readConn(uint64_t id, TcpConn& c);
  void flushConn(uint64_t id, TcpConn& c);
  void armIdle(uint64_t id, TcpConn& c);
  void closeConn(uint64_t id);
  void sendToConn(uint64_t id, const std::vector<uint8_t>& msg);
  Error startUpstreamTcp(uint64_t key, Query& q, const AddrPort& to);
  void onUpstreamTcp(uint64_t key, short revents);
  void closeUpstreamTcp(Query& q);

  Loop& loop_;
  Config cfg_;
  std::vector<Listener> listeners_;
  std::vector<AddrPort> bound_;
  RateLimiter rate_;
  Stats stats_;
  uint64_t nextKey_ = 1;
  std::map<uint64_t, Query> queries_;
  std::map<uint64_t, TcpConn> conns_;
  std::map<Addr, size_t> connsPerClient_;
};

}  // namespace wux::dns
