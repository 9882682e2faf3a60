// TurnClient: one allocation on a TURN server (RFC 8656 over UDP) as a
// state machine, for the socket a run already owns.
//
// What it owns: the allocation's protocol state (credentials and the
// long-term key, realm and nonce, open transactions, permissions per peer
// IP, channels per peer address) and two queues, datagrams to send and
// events. It owns no socket, no timer and no thread. The caller
//  - hands it every datagram that came from Server() (STUN-framed or
//    ChannelData) and nothing else: datagrams from other sources are the
//    caller's to drop, the machine cannot tell them apart;
//  - sends what PollTransmit returns to Server(), from the socket the
//    allocation lives on;
//  - calls HandleTimeout when PollTimeout says, and reads PollEvent after
//    every call.
// Time is always passed in (steady clock). One thread calls every method;
// nothing blocks and nothing waits.
//
// Life: Start → (401 challenge, credentials, 438 retries) → Allocated →
// refreshes of the allocation, of each permission and channel still in use
// → Release (Refresh with LIFETIME 0) → Released; or Failed at any point,
// with the error to show. Allocated, Refreshed, Permitted, ChannelBound,
// PeerRefused, NeedCredentials, Failed and Released arrive as events.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "nat/turn_codec.hpp"

namespace wux::nat {

inline const Kind ErrTurnNoAnswer{"wux: TURN 服务器没有回应"};
inline const Kind ErrTurnRefused{"wux: TURN 服务器拒绝了分配"};
inline const Kind ErrTurnCredentials{"wux: TURN 服务器不接受凭据"};
inline const Kind ErrTurnLost{"wux: TURN 分配已失效"};
inline const Kind ErrTurnPeerRefused{"wux: TURN 服务器拒绝了对端地址"};
inline const Kind ErrTurnNotReady{"wux: TURN 分配尚未就绪"};
inline const Kind ErrTurnNoPermission{"wux: 没有向该对端地址的 TURN 许可"};
inline const Kind ErrTurnLimit{"wux: TURN 对端地址已达上限"};
inline const Kind ErrTurnStray{"wux: TURN 报文与本分配无关"};
inline const Kind ErrTurnIntegrity{"wux: TURN 应答的 MESSAGE-INTEGRITY 不符"};

struct TurnCredentials {
  std::string Username;
  std::string Password;
};

// Retransmission and bounds. The defaults suit a server across the
// internet; tests shorten nothing (they pass time in).
struct TurnTiming {
  Duration FirstRetransmit = std::chrono::milliseconds(500);  // doubles after each send
  Duration MaxRetransmit = std::chrono::seconds(2);
  Duration TransactionTimeout = std::chrono::seconds(8);  // one request without an answer
  Duration AllocateTimeout = std::chrono::seconds(10);    // Start to Allocated, challenges included
  Duration ReleaseTimeout = std::chrono::seconds(3);
  Duration CredentialsWait = std::chrono::seconds(20);  // after NeedCredentials
};

// Lifetimes fixed by the protocol, and how early they are renewed.
inline constexpr auto kTurnPermissionLifetime = std::chrono::seconds(300);
inline constexpr auto kTurnChannelLifetime = std::chrono::seconds(600);
inline constexpr auto kTurnRefreshMargin = std::chrono::seconds(60);
inline constexpr auto kTurnDefaultLifetime = std::chrono::seconds(600);
// Peers one allocation serves at most (permissions; channels alike).
inline constexpr size_t kTurnMaxPeers = 32;

enum class TurnState { Idle, Allocating, Allocated, Releasing, Released, Failed };

enum class TurnEventType {
  Allocated,        // Relayed, Mapped, Lifetime
  Refreshed,        // Lifetime: the allocation lives on
  Permitted,        // PeerIP: the first CreatePermission for it succeeded
  ChannelBound,     // Peer, Channel: ChannelData from now on
  PeerRefused,      // PeerIP (and Peer for a channel), Err: that peer is dropped
  NeedCredentials,  // a request was refused 401: call SetCredentials with fresh ones
  Failed,           // Err: the allocation is gone or was never made (final)
  Released,         // the allocation was given back, or could not be confirmed (final)
};

struct TurnEvent {
  TurnEventType Type = TurnEventType::Failed;
  AddrPort Relayed, Mapped;
  Duration Lifetime{};
  Addr PeerIP;
  AddrPort Peer;
  uint16_t Channel = 0;
  Error Err;
};

// A tunnel datagram that arrived through the relay.
struct TurnPacket {
  AddrPort Peer;  // the peer's address as the relay saw it
  Bytes Payload;  // points into the datagram handed to HandleDatagram
};

class TurnClient {
 public:
  TurnClient(AddrPort server, TurnCredentials creds, TurnTiming timing = {});
  ~TurnClient();  // wipes the password and the key
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  const AddrPort& Server() const { return server_; }
  TurnState State() const { return state_; }
  const AddrPort& Relayed() const { return relayed_; }  // once Allocated
  const AddrPort& Mapped() const { return mapped_; }    // our address as the server sees it
  std::optional<uint16_t> ChannelOf(const AddrPort& peer) const;  // a bound channel

  // Sends the first Allocate. Refuses a server or username it cannot use
  // (and stays Idle).
  Error Start(TimePoint now);

  // A datagram from Server(). Returns the tunnel datagram it carried
  // (ChannelData on one of our channels, a Data indication from a permitted
  // peer), nothing for the machine's own messages, or an error for a
  // datagram to drop (malformed, stray, failing its integrity check).
  Result<std::optional<TurnPacket>> HandleDatagram(TimePoint now, Bytes datagram);

  // Retransmissions, refreshes, expiries, bounds.
  void HandleTimeout(TimePoint now);

  // Newer credentials. The allocation keeps the username it was made with
  // (a server refuses another one on it); these are used when the server
  // answers 401, and by nothing else.
  void SetCredentials(TimePoint now, TurnCredentials creds);

  // Keeps a permission for the peer's IP (CreatePermission, renewed every
  // 4 minutes) until Forget. Needs the allocation.
  Error Permit(TimePoint now, const Addr& peer);
  // Keeps a channel to the exact address (ChannelBind, renewed every 9
  // minutes) and a permission for its IP, until Forget.
  Error Bind(TimePoint now, const AddrPort& peer);
  // Stops renewing the permission and channels of that IP; the server lets
  // them lapse. Their channel numbers are not used again.
  void Forget(const Addr& peer);

  // The datagram to send to Server() so that payload reaches peer from the
  // relayed address: ChannelData on a bound channel, else a Send indication
  // (36 bytes more for an IPv4 peer). The peer's IP needs Permit or Bind.
  Error Wrap(const AddrPort& peer, Bytes payload, std::vector<uint8_t>& out) const;

  // Gives the allocation back (Refresh with LIFETIME 0; an Allocate still
  // in flight is given back once it succeeds). Ends Released.
  void Release(TimePoint now);

  std::optional<std::vector<uint8_t>> PollTransmit();
  std::optional<TurnEvent> PollEvent();
  // When HandleTimeout must run next; nothing once Released or Failed.
  std::optional<TimePoint> PollTimeout() const;

 private:
  enum class Purpose { Allocate, Refresh, Release, Permission, Channel };
  struct Transaction {
    Purpose purpose = Purpose::Allocate;
    TurnTxID id{};
    std::vector<uint8_t> request;
    bool authenticated = false;
    TurnKey key{};  // the key the request was signed with
    uint64_t credGen = 0;
    TimePoint nextSend, giveUpAt;
    Duration interval{};
    int staleRetries = 0;
    bool parked = false;  // waits for fresh credentials
    Addr peerIP;          // Permission
    AddrPort peer;        // Channel
    uint16_t channel = 0;
  };
  struct Permission {
    Addr ip;
    bool installed = false;
    bool inFlight = false;
    TimePoint refreshAt, expiresAt;
  };
  struct Channel {
    AddrPort peer;
    uint16_t number = 0;
    bool bound = false;
    bool inFlight = false;
    TimePoint refreshAt, expiresAt;
  };

  Error startTx(TimePoint now, Transaction tx);
  Error rebuild(TimePoint now, Transaction& tx);
  std::vector<uint8_t> buildRequest(Transaction& tx);
  Transaction* findTx(const TurnTxID& id);
  void dropTx(const TurnTxID& id);

  Result<std::optional<TurnPacket>> onChannelData(Bytes d);
  Result<std::optional<TurnPacket>> onMessage(TimePoint now, Bytes d);
  Error onResponse(TimePoint now, Transaction& tx, const TurnMessage& m, Bytes d);
  void onSuccess(TimePoint now, Transaction tx, const TurnMessage& m);
  void onError(TimePoint now, Transaction& tx, const TurnMessage& m);
  void onUnauthorized(TimePoint now, Transaction& tx, const TurnMessage& m);
  bool learnChallenge(const TurnMessage& m);
  void onTxFailed(TimePoint now, Transaction tx, int code, std::string text);
  void onTxTimeout(TimePoint now, Transaction tx);

  void refreshDue(TimePoint now);
  void startRefresh(TimePoint now);
  void startRelease(TimePoint now);
  void requestPermission(TimePoint now, Permission& p);
  void requestChannel(TimePoint now, Channel& c);
  void dropPeer(const Addr& ip, const AddrPort& channelPeer, Error why);

  void fail(Error err);
  void finishRelease(Error err);
  void emit(TurnEvent ev) { events_.push_back(std::move(ev)); }
  void useCredentials(const TurnCredentials& c);

  AddrPort server_;
  TurnTiming timing_;
  TurnState state_ = TurnState::Idle;

  TurnCredentials active_;  // what the allocation is made with
  TurnCredentials fresh_;   // newest from SetCredentials
  uint64_t activeGen_ = 0, freshGen_ = 0;
  int credSwitches_ = 0;    // new credentials tried since the last authenticated success
  std::optional<TimePoint> credentialsDeadline_;  // NeedCredentials is pending
  std::string realm_, nonce_;
  TurnKey key_{};
  bool challenged_ = false;

  std::vector<Transaction> txs_;
  std::vector<Permission> perms_;
  std::vector<Channel> channels_;
  uint16_t nextChannel_ = kTurnFirstChannel;

  AddrPort relayed_, mapped_;
  TimePoint allocateDeadline_, refreshAt_, expiresAt_, releaseDeadline_;
  bool releaseWanted_ = false;

  std::deque<std::vector<uint8_t>> out_;
  std::deque<TurnEvent> events_;
};

}  // namespace wux::nat
