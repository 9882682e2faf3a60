// The path manager: one object per run, from before gathering to after the
// engine has gone.
//
// It owns the run's public UDP socket (IPv4 now; the socket is opened in one
// place so a dual-stack one can take its place) and one loopback UDP socket
// 127.0.0.1:L, the only peer endpoint of the WireGuard engine. STUN, probes,
// TURN and the tunnel all use the public socket, so the tunnel leaves from
// the address that was learned and punched. It forwards WireGuard datagrams
// both ways between the engine and the current path (path.hpp), in
// batches, on the event loop of the thread that opened it.
//
// As a nat::PacketConn it lets Gather and Punch run on the public socket:
// receivers are offered what is not the manager's own (not the tunnel, not
// the TURN server's messages). Datagrams that came through its own TURN
// allocation are offered to the relayed receivers instead, with the peer's
// address as the relay saw it.
//
// TURN: StartRelay allocates on the public socket with nat::TurnClient,
// driven by loop timers; the allocation is refreshed while it lives and
// given back by ReleaseRelay or Shutdown. What happens to it is reported as
// events, never as an exit.
//
// One thread (the one that opened it); nothing blocks except Shutdown,
// which waits on the loop and must not be called from a loop callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "nat/conn.hpp"
#include "nat/turn.hpp"
#include "path/batch.hpp"
#include "path/demux.hpp"
#include "path/liveness.hpp"
#include "nat/punch.hpp"
#include "path/path.hpp"

namespace wux::path {

struct Event {
  enum class Type {
    RelayReady,      // relayed: the allocation exists
    RelayFailed,     // err: the allocation could not be made or was lost
    RelayNeedsCredentials,  // the server wants fresh credentials (SetRelayCredentials)
    PathDead,        // nothing authenticated came from the peer for the dead time
    PathAlive,       // after PathDead: the peer is heard again on an accepted path
    PathMoved,       // the tunnel follows the peer to another accepted direct path
    TunnelHeard,     // after NotifyTunnel: a tunnel datagram from the path went to the engine
  };
  Type type = Type::RelayFailed;
  AddrPort relayed;
  Error err;
};

struct Counters {
  uint64_t toEngine = 0;    // tunnel datagrams handed to the engine
  uint64_t fromEngine = 0;  // tunnel datagrams sent on the current path
  uint64_t dropped = 0;     // tunnel datagrams from anything but an accepted path or the engine
};

class Manager final : public nat::PacketConn {
 public:
  static constexpr Duration kRoamAfter = std::chrono::seconds(5);
  using EventFunc = std::function<void(const Event&)>;

  // Binds the public socket (a port the system chooses; [::] serving both
  // families, or 0.0.0.0 where the host has no IPv6) and the loopback
  // socket.
  static Result<std::unique_ptr<Manager>> Open();
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // nat::PacketConn on the public socket.
  Error SendTo(Bytes data, const AddrPort& to) override;
  [[nodiscard]] Subscription Subscribe(Receiver r) override;
  Error ReadErr() const override { return readErr_; }
  Result<int> LocalPort() const override;

  // The engine's peer endpoint (127.0.0.1:L), and the engine's own port,
  // the only source on loopback whose datagrams are forwarded.
  AddrPort EngineEndpoint() const { return engineEndpoint_; }
  // Datagrams the engine sent before its port was known (its first
  // handshake, as soon as it is up) are held and go on now.
  void SetEnginePort(uint16_t port);

  // The path the tunnel goes on from now on, and further confirmed paths
  // whose datagrams are accepted. A RelayOwn path gets a channel. When the
  // current path is direct and has been quiet for kRoamAfter (with a
  // liveness watch: its quietBeforeProbe) while the
  // tunnel comes from another accepted direct path (the peer's NAT went
  // back to an address of earlier in the run), the manager moves to that
  // path by itself and reports PathMoved.
  void Use(const Path& p);
  void Accept(const Path& p) { table_.Accept(p); }
  const std::optional<Path>& Current() const { return table_.current(); }
  const Counters& counters() const { return counters_; }

  // Every event goes to every subscriber, in the order they subscribed,
  // for as long as the subscription lives.
  [[nodiscard]] Subscription SubscribeEvents(EventFunc f);
  // The next tunnel datagram from the path that goes to the engine is
  // reported once (TunnelHeard): a moment worth asking the engine about its
  // handshake.
  void NotifyTunnel() { notifyTunnel_ = true; }

  // Watches the current path from now on: the tunnel from an accepted path
  // and answers to our path probes count as heard; when quiet, version 2
  // probes go out on the current path; after the dead time PathDead is
  // reported (and PathAlive once the peer is heard again). Verified probes
  // that no receiver takes are answered on the leg they came from.
  void WatchLiveness(const nat::ProbeAuth& auth, LivenessTimes t = {});

  // The RelayOwn leg: what came through our allocation (not the tunnel),
  // and sending through it (the peer's IP needs PermitPeer first, or a
  // datagram from it).
  [[nodiscard]] Subscription SubscribeRelayed(Receiver r);
  Error SendRelayed(Bytes data, const AddrPort& peer);

  // Starts an allocation on server; RelayReady or RelayFailed follow.
  Error StartRelay(const AddrPort& server, nat::TurnCredentials creds);
  void SetRelayCredentials(nat::TurnCredentials creds);
  Error PermitPeer(const Addr& ip);
  // The relayed address while the allocation exists.
  std::optional<AddrPort> Relayed() const;
  std::optional<AddrPort> RelayServer() const { return table_.turnServer(); }
  nat::TurnState RelayState() const;
  // Gives the allocation back (in the background).
  void ReleaseRelay();
  // Gives the allocation back and waits for the answer (bounded), then
  // stops forwarding. Not from a loop callback.
  Error Shutdown(const Context& ctx);

 private:
  struct Sub {
    uint64_t id;
    Receiver fn;
  };
  using Subs = std::vector<std::shared_ptr<Sub>>;

  Manager(int pub, int lo, AddrPort engineEndpoint, bool dualStack);
  Subscription subscribe(Subs& list, Receiver r);
  static bool deliver(const Subs& list, const AddrPort& from, Bytes data);

  void onPublic();
  void heard();
  // The tunnel came from `from`: the current path is fresh, or the peer is
  // back at another accepted direct address while the current one is quiet.
  void cameFrom(const AddrPort& from);
  void onLivenessTimer();
  void armLiveness();
  // A probe no receiver took: answered when it verifies; an answer to our
  // liveness probe counts as heard.
  void onStrayProbe(const AddrPort& from, Bytes data, bool relayed);
  void emit(const Event& ev);
  void onLoopback();
  bool toPath(Packet& pkt);
  void onTurnDatagram(Packet& pkt, std::vector<const Packet*>& toEngine);
  void pumpTurn();
  void sendTurn(Bytes data);

  int pub_ = -1;
  int lo_ = -1;
  bool dual_ = false;  // pub_ is a dual-stack IPv6 socket
  AddrPort engineEndpoint_;
  Error readErr_;
  Table table_;
  Counters counters_;
  std::vector<std::shared_ptr<std::pair<uint64_t, EventFunc>>> eventSubs_;
  bool notifyTunnel_ = false;
  uint64_t nextSub_ = 1;
  Subs subs_, relayedSubs_;
  Batch pubIn_, loIn_;
  std::vector<uint8_t> wrapBuf_;
  std::vector<Packet> early_;  // from loopback before the engine's port was known
  std::unique_ptr<nat::TurnClient> turn_;
  std::optional<nat::ProbeAuth> auth_;
  std::optional<Liveness> liveness_;
  nat::probeNonce livenessNonce_{};
  bool reportedDead_ = false;
  TimePoint currentHeard_{};  // the tunnel last came on the current path
  Duration roamAfter_ = kRoamAfter;
  Loop::Handle pubWatch_, loWatch_, turnTimer_, livenessTimer_;
};

}  // namespace wux::path
