// Held polls waiting for a publish under their token.
//
// A held poll registers a wake function under its token; a publish (on this
// instance, or on another one as told by the shared store) calls Notify,
// which takes every function registered under the token and calls each once.
// Wake functions must be cheap and must not block (they post to the held
// connection's executor). Thread-safe: any thread may add, remove and
// notify; no lock is held while a wake function runs.
//
// Lost wake-ups are avoided by the order of the two sides: a poll registers
// first and reads the store after; a publish writes the store first and
// notifies after. Whichever comes second sees the other.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wux::server {

class Hub {
 public:
  using Wake = std::function<void()>;
  // Registers wake under token; the id removes it again.
  uint64_t Add(const std::string& token, Wake wake);
  // Removes a registration (nothing when it was notified already).
  void Remove(const std::string& token, uint64_t id);
  // Calls and forgets every wake function registered under token.
  void Notify(const std::string& token);
  // Calls and forgets every registration (shutdown, or a shared store's
  // notifications may have been lost).
  void NotifyAll();
  // Tokens with at least one registration.
  std::vector<std::string> Tokens();
  size_t Waiting();  // registrations

 private:
  struct Waiter {
    uint64_t id;
    Wake wake;
  };
  std::mutex mu_;
  uint64_t next_ = 1;
  size_t count_ = 0;
  std::unordered_map<std::string, std::vector<Waiter>> waiters_;
};

}  // namespace wux::server
