// One connection's life on the loop: the driver of a Machine.
//
// It owns what runs asynchronously on the loop for one pairing: the gather,
// the rendezvous publishes and the held poll (rendezvous::Op), the punch
// with the relay fallback (path::MeetRun), the relay's allocation, the
// liveness watch and the network watch, and a timer at the machine's next
// wake-up. Nothing of it blocks the loop, so several connections progress
// on one loop at once.
//
// Steps that change the system or wait for a short command (the bring-up,
// asking the engine for its handshake, the host's last steps, moving pins,
// the provider's exit check, resolving a TURN server) never run inside a
// loop callback: the connection says StepDue(), and whoever runs the loop
// calls RunStep() from the top of it, outside any callback:
//
//   while (!c.Ended()) {
//     loop.Run(ctx, [&] { return c.StepDue() || c.Ended(); });
//     c.RunStep(ctx);
//   }
//
// Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/loop.hpp"
#include "connection/machine.hpp"
#include "connection/pairing.hpp"
#include "connection/relay.hpp"
#include "nat/nat.hpp"
#include "netwatch/netwatch.hpp"
#include "path/manager.hpp"
#include "path/punch.hpp"
#include "rendezvous/client.hpp"

namespace wux::connection {

// What the meeting found.
struct Met {
  path::Path path;                  // the path the punch chose, in use on the manager
  rendezvous::Endpoint peer;        // the other side's record as received
  rendezvous::Endpoint self;        // this side's record as last published
  std::vector<nat::Candidate> own;  // our candidates as gathered
};

// A punch that found no path: what was tried, for the report.
struct PunchFailure {
  Error err;
  std::vector<nat::Candidate> own;
  rendezvous::Endpoint peer;
  size_t targets = 0;       // direct candidates probed
  std::string relayWhy;     // why no relay could be had ("" when one was tried)
  bool relayTried = false;  // a relayed leg was probed too
};

// The system steps of a connection, done by whoever brings the tunnel up
// (a joiner, a provider, a share). Called from RunStep only.
class Host {
 public:
  virtual ~Host();
  // The tunnel on the meeting's path (and what else the side sets up).
  virtual Error BringUp(const Context& ctx, const Met& met) = 0;
  // Whether the engine's first handshake with the peer is in.
  virtual Result<bool> Handshaken(const Context& ctx) = 0;
  // The last steps once it is (guard, peer store); an error ends the connection.
  virtual Error Connected(const Context& ctx) = 0;
  virtual Error SetPins(const Context& ctx, const std::vector<Addr>& pins) = 0;
  virtual Error SetMTU(const Context& ctx, int mtu) = 0;
  // The provider's exit state for its record ("" fine); nullopt: no exit to watch.
  virtual std::optional<std::string> ExitStatus(const Context& ctx) = 0;
  // The tunnel's interface (not watched for network changes), "" before it exists.
  virtual std::string TunnelName() const = 0;
};

// Progress of a connection, for the one who shows it.
enum class Progress {
  Published,   // our record is out, the wait for the peer begins
  Reminder,    // still waiting after a while
  PeerReady,   // the peer's record is there, the punch begins
  Punched,     // a path was chosen (Met().path), the bring-up begins
  Connected,   // the handshake is in and the host's last steps are done
  Lost,        // a recovery began
  Recovered,   // it ended with a path
  PeerStatus,  // the peer published another exit state (PeerRecord().Status)
};

class Connection {
 public:
  using Observer = std::function<void(Progress)>;

  Connection(path::Manager& mgr, rendezvous::Client& client, Setup setup, Host& host, Observer observe);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Ends the connection (its operations stop; Ended() holds at once).
  void Stop();

  bool StepDue() const;
  void RunStep(const Context& ctx);

  bool Ended() const { return machine_.stage() == Machine::Stage::Ended; }
  Ending ending() const { return machine_.ending(); }
  // Why it ended (nil when stopped); the text of the step that failed.
  const Error& Err() const { return err_; }
  const Machine& machine() const { return machine_; }
  const Met& met() const { return met_; }
  const rendezvous::Endpoint& PeerRecord() const { return met_.peer; }
  const std::optional<PunchFailure>& punchFailure() const { return punchFailure_; }
  const RelayState& relay() const { return relay_; }
  const Setup& setup() const { return setup_; }
  size_t OwnCandidates() const { return met_.own.size(); }

 private:
  void advance();
  void flush();
  void armWake();
  void fail(Error e);

  void startGather();
  void gathered(Result<std::vector<nat::Candidate>> r);
  void startPublish();
  void published(Result<rendezvous::Published> r);
  void ensurePoll();
  void polled(Result<rendezvous::Endpoint> r);
  void peerRecord(const rendezvous::Endpoint& e);
  void ensurePunch();
  void punchDone();
  void dropPunch();
  void serveRelay();
  void sidePublish(std::function<void(bool)> then);
  void onEvent(const path::Event& ev);
  void watchNetwork();
  void onNetwork(const netwatch::Snapshot& before, const netwatch::Snapshot& after);
  void armExitCheck();
  void armHandshakeCheck(Duration after);

  void runBringUp(const Context& ctx);
  void runHandshake(const Context& ctx);
  void runConnect(const Context& ctx);
  void runExitCheck(const Context& ctx);
  void runTurn(const Context& ctx);
  void movePins(const Context& ctx, const std::vector<AddrPort>& probing);

  path::Manager& mgr_;
  rendezvous::Client& client_;
  Setup setup_;
  Host& host_;
  Observer observe_;
  Machine machine_;
  RelayState relay_;
  Met met_;
  Error err_;
  std::optional<PunchFailure> punchFailure_;

  bool advancing_ = false, again_ = false;
  bool started_ = false;
  std::unique_ptr<nat::GatherOp> gather_;
  rendezvous::Op publish_, poll_, relayPublish_;
  bool pollFailed_ = false;  // the service failed for good: punch on without it
  bool relayBroken_ = false;
  std::unique_ptr<path::MeetRun> punch_;
  uint64_t punchRound_ = 0;
  Loop::Handle wake_, roundTimer_, punchDoneTimer_, handshakeTimer_, exitTimer_, pollRetry_;
  Duration handshakeEvery_{};
  nat::PacketConn::Subscription events_;
  std::unique_ptr<netwatch::Watcher> netwatch_;
  std::optional<rendezvous::Published> turnDue_;  // a publish answer with a relay to act on
  bool exitDue_ = false, repin_ = false, repinPath_ = false;
  std::vector<Addr> pins_;
  // A recovery's pins: what they were last moved for, and what is wanted.
  bool pinsDue_ = false;
  std::vector<AddrPort> pinsFor_, pinsWanted_;
  std::string shownStatus_;
};

}  // namespace wux::connection
