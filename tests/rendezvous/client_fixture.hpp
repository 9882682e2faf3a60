// What the client tests share: sample endpoints, scripted answers, fast
// settings and a recorder of the pauses a client chooses.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "rendezvous/client.hpp"
#include "script_server.hpp"

namespace wux::rendezvous::test {

using namespace std::chrono_literals;
using wux::test::ScriptServer;
using wux::test::SeenRequest;

inline const std::string kToken = "tok_ABCDEFGH-12345678";

inline Endpoint me() { return {"ME-1234", "bWVrZXk=", {"192.0.2.1:4000"}, "me"}; }
inline Endpoint peer() { return {"PEER-5678", "cGVlcmtleQ==", {"198.51.100.7:5000", "10.0.0.2:5000"}, "朋友"}; }

inline std::string ok(const std::string& body = "") { return ScriptServer::Answer(200, body); }
inline std::string ready(const Endpoint& e) { return ok(encodeAwaitResponse({true, e, ""})); }
// An answer that says the service held the poll.
inline std::string held(const std::string& body) { return ScriptServer::Answer(200, body, "Wux-Held: 1\r\n"); }

// Settings with pauses short enough for tests and a jitter factor of 1.
inline Options fastOptions(Duration timeout = 5s) {
  Options o;
  o.timeout = timeout;
  o.pollBase = 10ms;
  o.pollMax = 80ms;
  o.retryBase = 10ms;
  o.jitter = [] { return 0.5; };
  return o;
}

inline std::unique_ptr<httpClient> fast(const std::string& url, Duration timeout = 5s) {
  return newHTTPClient(url, fastOptions(timeout));
}

// Records the pauses a client asks for (the client waits them out).
struct Pauses {
  std::mutex mu;
  std::vector<Duration> seen;
  void into(Options& o) {
    o.onPause = [this](Duration d) {
      std::lock_guard lk(mu);
      seen.push_back(d);
    };
  }
  std::vector<Duration> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Answers request n with answers[n] (the last entry repeats).
inline ScriptServer::Handler script(std::vector<std::string> answers) {
  return [answers](const SeenRequest&, int n) -> std::optional<std::string> {
    return answers[std::min<size_t>(n, answers.size() - 1)];
  };
}

}  // namespace wux::rendezvous::test
