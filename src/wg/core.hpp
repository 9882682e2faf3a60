// The WireGuard state machine of one device: its peers, their handshakes,
// sessions (keypairs), timers and counters. No sockets, no TUN: the caller
// passes in what arrived and the time, and gets back what to send, what
// to deliver and when to call again (NextWake).
//
// Data packets go in two steps so that the crypto can run elsewhere (on
// worker threads) between them, in batches:
//   sending:   Route() -> PrepareSeal() (counter, header) -> SealJob::Run()
//   receiving: Receive() -> OpenJob::Run() -> Opened() (replay window,
//              allowed source, timers)
// Handshake and cookie messages are answered inside Receive(). Jobs hold
// their keypair, so they stay valid whatever the core does meanwhile.
//
// Not thread-safe: one thread (the device's loop) calls every method;
// SealJob/OpenJob::Run may run on any thread.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "wg/cookie.hpp"
#include "wg/load.hpp"
#include "wg/noise.hpp"
#include "wg/replay.hpp"

namespace wux::wg {

using SysTime = std::chrono::system_clock::time_point;

// The protocol's times and limits. Only tests change them.
struct Timing {
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  uint64_t rekeyAfterMessages = uint64_t{1} << 60;
  uint64_t rejectAfterMessages = kRejectAfterMessages;
};

// A received initiation must come at least this long after the last one
// of the same peer.
inline constexpr Duration kInitiationMinGap = std::chrono::milliseconds(20);
// Packets held for a peer while its handshake is on the way.
inline constexpr size_t kMaxStaged = 128;
inline constexpr Duration kRetransmitJitter = std::chrono::milliseconds(333);

struct PeerConfig {
  PublicKey publicKey{};
  SymKey presharedKey;                   // zero: none
  AddrPort endpoint;                     // absent: learned from its first handshake
  std::vector<Prefix> allowedIPs;
  std::chrono::seconds keepalive{0};     // persistent keepalive; 0: off
};

struct Config {
  PrivateKey privateKey;
  std::vector<PeerConfig> peers;
  Timing timing;
  // Follow a peer to the address of its last authenticated packet. Off
  // when something else decides the path (the path manager).
  bool roam = true;
  int mtu = 1420;                        // transport padding never goes beyond it
  RandomFunc random;                     // default: the system's source
  std::function<SysTime()> wallClock;    // for timestamps; default: the system clock
};

struct Keypair {
  SessionKeys keys;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  TimePoint created{};
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  size_t peer = 0;
};

// One transport message to seal: the header is written, the plaintext
// (padded) lies at msg + kTransportHeader; Run() seals it in place and
// appends the tag.
struct SealJob {
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  uint8_t* msg = nullptr;
  size_t plainLen = 0;
  void Run() const;
  size_t Size() const { return kTransportHeader + plainLen + kTagLen; }
};

// One received transport message to open in place.
struct OpenJob {
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  uint8_t* msg = nullptr;
  size_t len = 0;
  bool ok = false;
  void Run();
  uint8_t* Plain() const { return msg + kTransportHeader; }
  size_t PlainLen() const { return len - kTransportHeader - kTagLen; }
};

// A datagram the core wants sent (handshake messages, cookie replies,
// keepalives), already complete.
struct Outgoing {
  size_t peer = SIZE_MAX;  // SIZE_MAX: an answer to an address, not to a peer
  AddrPort to;
  std::vector<uint8_t> data;
};

struct Output {
  std::vector<Outgoing> datagrams;
  // Peers whose session is ready while packets wait (TakeStaged), or that
  // need a keepalive sealed (a confirmation or a timer).
  std::vector<size_t> flush;
  std::vector<size_t> keepalives;
  // Peers with which a handshake completed.
  std::vector<size_t> handshakes;
  void Clear() {
    datagrams.clear();
    flush.clear();
    keepalives.clear();
    handshakes.clear();
  }
};

struct PeerStats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  std::optional<TimePoint> lastHandshake;
};

// Counters of what the core refused or answered, for tests and the log.
struct CoreStats {
  uint64_t badMac1 = 0;
  uint64_t cookiesSent = 0;
  uint64_t rateLimited = 0;
  uint64_t handshakesConsumed = 0;  // initiations and responses that took DH work
  uint64_t badHandshakes = 0;
  uint64_t replayed = 0;
  uint64_t badAuth = 0;
  uint64_t badSource = 0;
  uint64_t noSession = 0;
  uint64_t malformed = 0;
};

enum class Verdict { Deliver, Keepalive, Drop };

class Core {
 public:
  explicit Core(Config cfg);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const PublicKey& PublicKeyOf() const { return local_.pub; }
  size_t PeerCount() const { return peers_.size(); }
  const PublicKey& PeerKey(size_t p) const;
  const AddrPort& Endpoint(size_t p) const;
  void SetEndpoint(size_t p, const AddrPort& a);
  PeerStats Stats(size_t p) const;
  const CoreStats& Counters() const { return stats_; }

  // The peer whose allowed IPs hold the packet's destination (longest
  // prefix), or nullopt.
  std::optional<size_t> Route(Bytes ipPacket) const;
  // Transport message for peer p of a plaintext of len bytes that the
  // caller placed at msg + kTransportHeader (room for the padding and the
  // tag behind it): pads, writes the header. nullopt when no session can
  // carry it now: a handshake is started and the caller should Stage().
  std::optional<SealJob> PrepareSeal(size_t p, uint8_t* msg, size_t len, TimePoint now, Output& out);
  // Holds a copy of packet for p until its session is ready (the oldest
  // goes when kMaxStaged are held).
  void Stage(size_t p, Bytes packet);
  std::deque<std::vector<uint8_t>> TakeStaged(size_t p);
  // Asks for a handshake with p now (e.g. at start for a peer with an
  // endpoint, or when its path changed).
  void Initiate(size_t p, TimePoint now, Output& out);

  // A datagram from the network. Handshake and cookie messages are dealt
  // with here (answers in out); a transport message returns its job.
  std::optional<OpenJob> Receive(MutBytes d, const AddrPort& from, TimePoint now, Output& out);
  // After job.Run(): the verdict and, to deliver, the packet's length (the
  // padding cut off).
  Verdict Opened(const OpenJob& job, const AddrPort& from, TimePoint now, Output& out, size_t* ipLen);
  // Which peer a job belongs to.
  static size_t PeerOf(const OpenJob& j) { return j.kp->peer; }

  void Tick(TimePoint now, Output& out);
  // When Tick is due next (nullopt: nothing pending).
  std::optional<TimePoint> NextWake() const;

 private:
  struct Peer;
  struct Slot {  // what a local index names
    size_t peer = 0;
    std::shared_ptr<Keypair> kp;  // null: the peer's pending handshake
  };

  std::optional<size_t> lookup(const Addr& a) const;
  uint32_t newIndex(const Slot& s);
  void dropIndex(uint32_t i);
  void dropKeypair(std::shared_ptr<Keypair>& kp);
  std::shared_ptr<Keypair> newKeypair(size_t p, const HandshakeState& st, bool initiator, TimePoint now);
  void clearHandshake(Peer& peer);
  void zeroKeys(Peer& peer);

  void onInitiation(MutBytes d, const AddrPort& from, TimePoint now, Output& out);
  void onResponse(MutBytes d, const AddrPort& from, TimePoint now, Output& out);
  void onCookieReply(Bytes d, TimePoint now);
  // mac1, and under load mac2 (else a cookie reply) and the rate limits.
  bool admit(MutBytes d, size_t mac1Off, uint32_t sender, const AddrPort& from, TimePoint now, Output& out);
  void sendInitiation(size_t p, TimePoint now, bool retry, Output& out);
  void send(size_t p, std::vector<uint8_t> data, Output& out);

  // Timer events.
  void authenticatedReceived(Peer& peer, TimePoint now);
  void authenticatedSent(Peer& peer, TimePoint now);
  void dataSent(Peer& peer, TimePoint now);
  void dataReceived(Peer& peer, TimePoint now);
  void handshakeComplete(Peer& peer, TimePoint now);
  void sessionDerived(Peer& peer, TimePoint now);
  void tickPeer(size_t p, TimePoint now, Output& out);
  Duration jitter();

  Config cfg_;
  Local local_;
  CookieChecker checker_;
  Load load_;
  RateLimiter limiter_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::map<PublicKey, size_t> byKey_;
  std::unordered_map<uint32_t, Slot> index_;
  CoreStats stats_;
};

// The source and destination of an IP packet (version 4 or 6) when its
// header is complete; the total length the header claims.
struct IPInfo {
  Addr src, dst;
  size_t totalLen = 0;
};
std::optional<IPInfo> ParseIP(Bytes p);

}  // namespace wux::wg
