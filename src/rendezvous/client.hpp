// The HTTP rendezvous client: publishes this side's Endpoint under a token
// and polls for the other side's, with retries, back-off and jitter.
//
// Polls ask the service to hold them (wait=SECONDS) until the other side
// publishes. A service that did hold says so ("Wux-Held: 1") and is asked
// again at once; one that answers at once (it ignores wait) gets the usual
// growing pauses.
//
// A waiting side whose own record the service no longer holds (a restart
// with a memory store, an expired token: the poll answer says
// "registered": false) publishes its last record again, and so it does at
// least every Options::republish while it waits.
//
// StartPublish and StartAwait run as sources of the calling thread's event
// loop (Loop::Current()) and call back when they end, so one loop carries
// any number of them besides everything else; destroying the returned Op
// cancels. PublishRecord and Await are the blocking forms for one-shot
// callers: they wait on the loop until done or the caller's Context ends.
// Several threads may use one client at once (each on its own loop), and
// Close() may come from any thread (it does not interrupt running calls).
// Settings come in as values (Options); nothing here reads the environment.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "rendezvous/proof.hpp"
#include "rendezvous/rendezvous.hpp"
#include "rendezvous/transfer.hpp"

namespace wux::rendezvous {

// What a publish answer brought besides the acceptance.
struct Published {
  std::optional<TurnCredentials> Turn;  // when the service runs a relay
};

// An operation in flight; destroying it cancels it (its callback is not
// called then). Loop thread only.
class Operation {
 public:
  virtual ~Operation();
  // The error a blocking caller reports when it gives up on the operation
  // (cause: why, e.g. its context ended).
  virtual Error Aborted(const Error& cause) const = 0;
};
using Op = std::unique_ptr<Operation>;

class Client {
 public:
  using PublishDone = std::function<void(Result<Published>)>;
  using AwaitDone = std::function<void(Result<Endpoint>)>;
  virtual ~Client();
  // The asynchronous forms of PublishRecord and Await: done is called once,
  // from a loop callback, never from inside the call.
  [[nodiscard]] virtual Op StartPublish(const std::string& token, const Endpoint& ep, PublishDone done) = 0;
  [[nodiscard]] virtual Op StartAwait(const std::string& token, const std::string& self, AwaitDone done) = 0;
  // Polls until the other side's endpoint (peer_id != self) is there. With
  // authentication (Options::auth) only a record that proves itself counts,
  // and each call returns only a record newer than the one the previous
  // call returned: calling again waits for the other side's next publish.
  Result<Endpoint> Await(const Context& ctx, const std::string& token, const std::string& self);
  // Closes idle connections; later calls fail with ErrClosed. Always nil.
  virtual Error Close() = 0;
  // Publishes ep under token, retrying temporary failures. With
  // authentication the record goes out with a rising version and its MAC.
  // Every publish carries the pairing's write key: one made here for the
  // token, or the one a service handed out when it made our record.
  Result<Published> PublishRecord(const Context& ctx, const std::string& token, const Endpoint& ep);
  // PublishRecord for callers that only need to know whether it worked.
  Error Publish(const Context& ctx, const std::string& token, const Endpoint& ep) {
    return PublishRecord(ctx, token, ep).error();
  }
};

// The other side's slot held only records that are their publisher's own by
// every check but carry no MAC: an old wux that cannot prove it holds the
// invite (or a stranger with the token). Reported when the wait ends.
inline const Kind ErrPeerUnproven{"wux: 对方的 wux 版本太旧,无法证明自己持有这个邀请码;请对方升级 wux 后重新配对"};

// Authentication of records with the pairing's record key.
struct Auth {
  RecordKey Key{};             // HMAC key derived from the invite's secret
  Role Self = Role::Provider;  // the role this side publishes in
  std::string PeerPubKey;      // non-empty: only a record with this key is used
};

// A base URL with plain http to a host other than this machine, when the
// caller did not allow it (every call fails with this).
inline const Kind ErrPlainHTTP{
    "wux: 会合服务地址用的是明文 http,而且不在本机:请改用 https;确实要用明文时设置 WUX_ALLOW_HTTP=1"};

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr int kPublishAttempts = 4;
inline constexpr int kMaxMalformed = 3;

// How a client talks to the service. The defaults are the production ones.
struct Options {
  Duration timeout = kRequestTimeout;  // per request; below 1 ns: 10 s
  Duration pollBase = std::chrono::seconds(1);          // first pause between polls
  Duration pollMax = std::chrono::seconds(15);          // cap of every pause
  Duration retryBase = std::chrono::milliseconds(500);  // first pause between publishes
  std::function<double()> jitter;                       // uniform in [0, 1); empty: random
  // How long a poll asks the service to hold it (wait=SECONDS, whole
  // seconds, at most 4/5 of the request time-out; below 1 s: not asked).
  Duration pollWait = std::chrono::seconds(8);
  // Plain http to a host that is not loopback (else ErrPlainHTTP).
  bool allowHTTP = false;
  // Pinned addresses for the service's host name, each "host:port:addr"
  // (addresses comma-separated, IPv6 in brackets), so the client keeps
  // reaching the service whatever the resolver answers later.
  std::vector<std::string> resolve;
  // Where requests leave from: an interface ("if!eth0"), a local address
  // ("host!192.0.2.1") or either ("eth0"); empty: as routed. Keeps the
  // service reachable when the default route points into the tunnel.
  std::string bindTo;
  // Authenticated records; absent: records are used as the service hands
  // them out, without any check of who made them.
  std::optional<Auth> auth;
  // Told every pause the client chooses between attempts (tests record
  // them here); the pause itself is a timer of the loop.
  std::function<void(Duration)> onPause;
  // While waiting, our last record is published again at least this often
  // (the service forgets a token 15 minutes after its last publish).
  Duration republish = std::chrono::seconds(450);
  // Called once when the other side's slot holds a record that is its own
  // by every check but carries no MAC (an old wux, or a stranger with the
  // token). The wait goes on; if it ends without a proven record, its error
  // matches ErrPeerUnproven.
  std::function<void()> onUnproven;
  // A write key of the caller's own (a paired friendship's, derived by
  // both sides), sent with every publish, the first one included, so that
  // a later run can replace the record this one leaves. A service that
  // hands out another key in its answer is followed for this run.
  std::string writeKey;
};

// The shortest time between two held polls that brought nothing usable.
inline constexpr auto kHeldFloor = std::chrono::milliseconds(250);

class httpClient final : public Client {
 public:
  httpClient(const std::string& baseURL, Options opts);
  // A client that sends on another client's connections (shared: the
  // transport of a Watch or of another client).
  httpClient(const std::string& baseURL, Options opts, std::shared_ptr<transport> shared);
  ~httpClient() override;

  Op StartPublish(const std::string& token, const Endpoint& ep, PublishDone done) override;
  Op StartAwait(const std::string& token, const std::string& self, AwaitDone done) override;
  Error Close() override;

  // The pause rules, from Options; fields so that tests can shorten them.
  Duration pollBase;
  Duration pollMax;
  Duration retryBase;
  std::function<double()> jitter;

  const Error& baseErr() const { return baseErr_; }
  // The normalised base URL ("" when baseErr() is set).
  const std::string& Base() const { return base_; }
  Duration timeout() const { return opts_.timeout; }
  // From the next request on, the service's host name is reached at these
  // addresses (the form of Options::resolve) whatever the resolver says.
  void PinAddresses(std::vector<std::string> resolve);
  // The endpoint URL with the given query keys, form-encoded in this order;
  // with a suffix, that path below it ("/watch").
  Result<std::string> rvURL(const std::vector<std::pair<std::string, std::string>>& query,
                            std::string_view suffix = {}) const;
  // The other side's record among records that came some other way (a
  // Watch), judged as a poll's answer would be: with authentication only a
  // proven record newer than the last one used; ErrPeerNotReady when none.
  Result<Endpoint> Take(const std::string& token, const std::string& self, const std::vector<Endpoint>& records);
  const std::shared_ptr<transport>& Transport() const { return http_; }
  // The pause before attempt `attempt` (from 0): base grown by factor,
  // capped, times 0.8 + 0.4 x jitter, at least 1 ms.
  Duration delay(Duration base, int attempt, Duration cap, double factor) const;

 private:
  friend class publishOp;
  friend class awaitOp;
  Error usable() const;
  // What one publish answer means.
  Result<publishResponse> publishAnswer(Result<httpAnswer> ans);
  publishRequest prepare(const std::string& token, const Endpoint& ep);
  // Our record as last published under token, for a publish again; none
  // before the first.
  std::optional<Endpoint> lastRecord(const std::string& token) const;
  TimePoint lastPublished() const;
  void startPairing(const std::string& token);  // under mu_
  void keepWriteKey(const std::string& token, const std::string& key);
  std::vector<std::pair<std::string, std::string>> pollQuery(const std::string& token, const std::string& self) const;
  // What one poll answer means; unregistered: the service said it does not
  // hold our record.
  Result<Endpoint> pollAnswer(Result<httpAnswer> ans, const std::string& token, const std::string& self,
                              bool& unregistered);
  Result<Endpoint> pickProven(const awaitResponse& r, const std::string& token, const std::string& self);
  std::string setUp(const std::string& baseURL);

  std::string base_;  // the normalised base URL text; empty when baseErr_ is set
  Error baseErr_;
  Options opts_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<transport> http_;
  bool ownsTransport_ = true;

  // What the client remembers of one pairing (one token).
  mutable std::mutex mu_;
  std::string token_;
  int64_t ownVersion_ = 0;  // our last version; rises across tokens too
  std::string writeKey_;    // ours for token_, or the one the service handed out
  std::string peerID_;      // the other side, once a record was used
  int64_t peerVersion_ = 0; // version of the record used last
  std::optional<Endpoint> lastRecord_;  // our record as last published
  TimePoint lastPublished_{};
};

// A client for baseURL (request time-out 10 s unless opts say otherwise).
std::unique_ptr<Client> New(const std::string& baseURL, Options opts = {});
std::unique_ptr<httpClient> newHTTPClient(const std::string& baseURL, Options opts);
// A client with the given per-request time-out (below 1 ns: 10 s).
std::unique_ptr<httpClient> newHTTPClient(const std::string& baseURL, Duration timeout);

// Helpers of the client.
Error checkStatus(long status, std::string_view body);
Error transient(Error err);
bool retryable(const Error& err);
Error awaitAborted(const Error& cause, const Error& last);

}  // namespace wux::rendezvous
