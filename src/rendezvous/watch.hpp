// A provider's watch over the door tokens of all its paired friends at one
// rendezvous service: one held request (POST <base>/api/rv/watch) that the
// service answers when any friend published, instead of a poll per friend.
// The door clients (one per friend, made by Client) publish the door
// records on the same connections and judge what the watch brings (Take).
//
// Start runs as a source of the calling thread's loop, like the client's
// operations; destroying the returned Op cancels. One request per Start:
// the caller watches again (at once after an answer, after a pause when a
// request failed). Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rendezvous/client.hpp"

namespace wux::rendezvous {

struct WatchAnswer {
  std::vector<WatchNews> News;
  std::vector<std::string> Unregistered;  // tokens whose own record the service lost
  bool Held = false;                      // the service held the request
};

class Watch {
 public:
  using Done = std::function<void(Result<WatchAnswer>)>;
  // The service at baseURL, under opts' transport rules (timeout,
  // allowHTTP, resolve, bindTo, pollWait).
  Watch(const std::string& baseURL, Options opts);

  // The error every request fails with (a bad or refused base URL).
  const Error& baseErr() const { return base_->baseErr(); }
  // A client for one door token on the watch's connections.
  std::unique_ptr<httpClient> Client(Options opts) const;
  [[nodiscard]] Op Start(const std::string& self, const std::vector<WatchItem>& items, Done done);
  void PinAddresses(std::vector<std::string> resolve) { base_->PinAddresses(std::move(resolve)); }

 private:
  std::string url_;
  Options opts_;
  std::unique_ptr<httpClient> base_;  // its URL rules and its transport
};

// What one watch answer means.
Result<WatchAnswer> watchAnswer(Result<httpAnswer> ans);

}  // namespace wux::rendezvous
