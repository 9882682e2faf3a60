// One protocol's dealings with the gateway about one mapping of our port
// (internal to the package). A client asks (and renews), deletes, and
// journals what it may leave on the router before it asks for it.
//
// Clients live on the loop's thread; callbacks run there. Destroying a
// client drops whatever is in flight: no callback runs afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portmap/codec.hpp"
#include "portmap/portmap.hpp"

namespace wux::portmap {

struct Grant {
  AddrPort External;
  Duration Lifetime{};
};

// What the client needs of the run.
struct Ask {
  Route route;
  uint16_t port = 0;
  Duration lifetime = kMaxLifetime;
  journal::Recorder* journal = nullptr;
  std::string description;
  // The repair of a mapping an earlier run made (Delete only; nothing is
  // journaled): PCP needs its nonce.
  bool earlier = false;
  std::optional<pcp::Nonce> nonce;
};

class Client {
 public:
  using GrantFunc = std::function<void(Result<Grant>)>;
  using DoneFunc = std::function<void(Error)>;

  explicit Client(Ask a) : a_(std::move(a)) {}
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  virtual Protocol Proto() const = 0;
  // Asks for the mapping, or renews the one granted. One call at a time.
  virtual void Request(GrantFunc done) = 0;
  // Deletes whatever was asked for (a request still out is dropped
  // first); done at once when nothing was ever asked.
  virtual void Delete(DoneFunc done) = 0;

  // Nothing is (any longer) on the router: the journal records are done.
  void Forget();
  const Route& route() const { return a_.route; }

 protected:
  // Journals args (op "portmap", proto added) before a request that may
  // make something on the router.
  Error journal(Json args);

  // A call is out (an ask or a delete).
  bool pending() const { return onGrant_ || onDeleted_; }
  // Ends the call out: an ask with the grant or err (none: `failed`), a
  // delete with err (none: done).
  void deliver(Error err, std::optional<Grant> g, const char* failed);

  // The caller's callback of the call out (one at a time).
  GrantFunc onGrant_;
  DoneFunc onDeleted_;
  Ask a_;

 private:
  std::vector<uint64_t> seqs_;
};

std::unique_ptr<Client> NewPCPClient(Ask a);
std::unique_ptr<Client> NewNATPMPClient(Ask a);
std::unique_ptr<Client> NewUPnPClient(Ask a);

// The retransmission schedule of one request: sent at once, again after
// 250 ms, then at twice the previous gap, `tries` sends in all; over
// `wait` after the last.
class Retry {
 public:
  Retry(int tries, Duration wait) : tries_(tries), wait_(wait) {}
  void Start(TimePoint now);
  // True when a send is due at now (and counts it).
  bool SendDue(TimePoint now);
  bool Over(TimePoint now) const;
  TimePoint Next() const { return next_; }

 private:
  int tries_;
  Duration wait_;
  int sent_ = 0;
  Duration gap_{};
  TimePoint next_{};
};

}  // namespace wux::portmap
