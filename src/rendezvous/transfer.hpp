// HTTP exchanges with the rendezvous service, run on the calling thread's
// event loop.
//
// libcurl's multi socket interface reports which descriptors a transfer
// waits on and when it next needs a timer; those become watches and timers
// of Loop::Current(). start() runs a transfer as a source of the loop and
// calls back when it ends, so any number of transfers (and everything else
// of the loop) progress at once; send() is the blocking form for one-shot
// callers: it waits with Loop::Run and ends as soon as the caller's Context
// ends. No thread is started.
//
// A transport keeps a few idle libcurl handle pairs (one multi handle with
// its connection cache and one easy handle), so consecutive requests reuse
// a connection. Several threads may send at once (each on its own loop);
// closeIdle() may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"

namespace wux::rendezvous {

inline constexpr size_t kBodyLimit = 65536;   // bytes kept of an answer
inline constexpr size_t kDrainLimit = 65536;  // further bytes read and dropped
inline const char* const kUserAgent = "wux-rendezvous/1";

// Marks a transport error after which a retry cannot help: the service's
// TLS certificate did not verify. The marked error keeps its text.
inline const Kind ErrCertificate{"wux: 会合服务的证书验证失败"};

// One HTTP answer as the client saw it.
struct httpAnswer {
  long status = 0;
  std::string body;   // at most kBodyLimit bytes
  bool held = false;  // the service held the poll ("Wux-Held: 1")
  Error readErr;      // the body could not be read to its end (or the limit)
};

// What every request of a transport uses; values from the caller.
struct transportOptions {
  Duration timeout;                  // whole request: connect, send, read
  bool noProxy = false;              // never through a proxy
  std::vector<std::string> resolve;  // "host:port:addr[,addr]" pins
  std::string bindTo;                // local interface or address ("" = any)
};

namespace detail {
struct CurlPair;
}

class transport;

// One request in flight, started by transport::start. Destroying it before
// it ended cancels it (its callback is not called). Loop thread only.
class Transfer {
 public:
  using Done = std::function<void(Result<httpAnswer>)>;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Ends the transfer now with what came so far (aborted: why), without
  // calling its callback.
  Result<httpAnswer> abort(const Error& aborted);

 private:
  friend class transport;
  Transfer() = default;
  void finish();
  Result<httpAnswer> result(const Error& aborted);

  transport* owner_ = nullptr;
  std::unique_ptr<detail::CurlPair> pair_;
  std::string method_, url_, body_;
  bool hasBody_ = false;
  struct State;
  std::unique_ptr<State> st_;
  Done done_;
  Loop::Handle finishTimer_;
};

class transport {
 public:
  explicit transport(transportOptions o);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // Starts one request (body == nullptr: GET) on the calling thread's
  // loop; done is called once, from a loop callback, with the answer or the
  // transport error ("METHOD url-without-query: why") when no status line
  // arrived.
  [[nodiscard]] std::unique_ptr<Transfer> start(const std::string& method, const std::string& url,
                                                const std::string* body, Transfer::Done done);
  // The same, waiting on the loop until it ends or ctx ends.
  Result<httpAnswer> send(const Context& ctx, const std::string& method, const std::string& url,
                          const std::string* body);
  // Drops the idle handle pairs and their connections; later sends open
  // new ones.
  void closeIdle();
  // Replaces the pinned addresses (transportOptions::resolve) for later sends.
  void setResolve(std::vector<std::string> resolve) { opts_.resolve = std::move(resolve); }

 private:
  friend class Transfer;
  std::unique_ptr<detail::CurlPair> takePair();
  void givePair(std::unique_ptr<detail::CurlPair> p);

  transportOptions opts_;
  std::mutex poolMu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<detail::CurlPair>> idle_;
};

}  // namespace wux::rendezvous
