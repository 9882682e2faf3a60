// The HTTP rendezvous client: publishes this side's Endpoint under a token
// and polls for the other side's, with retries, back-off and jitter.
//
// Requests go through libcurl's multi interface so that every request,
// body read and pause ends as soon as the caller's Context ends. A client
// keeps a small pool of libcurl handle pairs, each with its own connection
// cache, so that consecutive requests reuse one connection. Calls block the
// calling thread; several threads may call one client at once, and Close()
// may come from any thread (it does not interrupt running calls).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::rendezvous {

class Client {
 public:
  virtual ~Client();
  // Polls until the other side's endpoint (peer_id != self) is there.
  virtual Result<Endpoint> Await(const Context& ctx, const std::string& token, const std::string& self) = 0;
  // Closes idle connections; later calls fail with ErrClosed. Always nil.
  virtual Error Close() = 0;
  // Publishes ep under token, retrying temporary failures.
  virtual Error Publish(const Context& ctx, const std::string& token, const Endpoint& ep) = 0;
};

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr size_t kBodyLimit = 65536;   // bytes kept of an answer
inline constexpr size_t kDrainLimit = 65536;  // further bytes read and dropped
inline constexpr int kPublishAttempts = 4;
inline constexpr int kMaxMalformed = 3;
inline const char* const kUserAgent = "wux-rendezvous/1";

// One HTTP answer as the client saw it.
struct httpAnswer {
  long status = 0;
  std::string body;  // at most kBodyLimit bytes
  Error readErr;     // the body could not be read to its end (or the limit)
};

namespace detail {
struct CurlPair;  // one multi handle with its easy handle and connection cache
}

class httpClient final : public Client {
 public:
  httpClient(const std::string& baseURL, Duration timeout);
  ~httpClient() override;

  Result<Endpoint> Await(const Context& ctx, const std::string& token, const std::string& self) override;
  Error Close() override;
  Error Publish(const Context& ctx, const std::string& token, const Endpoint& ep) override;

  // Tunables, public so that tests can shorten them.
  Duration pollBase = std::chrono::seconds(1);
  Duration pollMax = std::chrono::seconds(15);
  Duration retryBase = std::chrono::milliseconds(500);
  std::function<double()> jitter;  // uniform in [0, 1)

  // Internal steps, visible for tests.
  Error usable() const;
  // The endpoint URL with the given query keys, form-encoded in this order.
  Result<std::string> rvURL(const std::vector<std::pair<std::string, std::string>>& query) const;
  Duration delay(Duration base, int attempt, Duration cap, double factor) const;
  const Error& baseErr() const { return baseErr_; }
  Duration timeout() const { return timeout_; }

 private:
  Error doPublish(const Context& ctx, const std::string& url, const std::string& body);
  Result<Endpoint> poll(const Context& ctx, const std::string& url, const std::string& self);
  // Sends one request. Returns the answer, or the transport error when no
  // status line arrived.
  Result<httpAnswer> send(const Context& ctx, const std::string& method, const std::string& url,
                          const std::string* body);
  std::unique_ptr<detail::CurlPair> takePair();
  void givePair(std::unique_ptr<detail::CurlPair> p);

  std::string base_;  // the normalised base URL text; empty when baseErr_ is set
  Error baseErr_;
  Duration timeout_;
  bool noProxy_ = false;  // loopback hosts never go through a proxy
  std::atomic<bool> closed_{false};
  // Idle handle pairs. A call takes one for each request and gives it back,
  // so consecutive requests reuse the pair's open connection.
  std::mutex poolMu_;
  std::vector<std::unique_ptr<detail::CurlPair>> idle_;
};

// A client for baseURL with the 10 s request time-out.
std::unique_ptr<Client> New(const std::string& baseURL);
// A client with the given per-request time-out (below 1 ns: 10 s).
std::unique_ptr<httpClient> newHTTPClient(const std::string& baseURL, Duration timeout);

// Helpers of the client, visible for tests.
Error sleep(const Context& ctx, Duration d);
Error checkStatus(long status, std::string_view body);
Error transient(Error err);
bool retryable(const Error& err);
Error awaitAborted(const Error& cause, const Error& last);

}  // namespace wux::rendezvous
