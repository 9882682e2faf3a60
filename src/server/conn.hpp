// What the connections of the HTTP front end share: the count of open
// connections (in all and per client address key), the held polls per key,
// the idle connections in the order they fell idle (the first to go when the
// table is full), and the registry through which a shutdown reaches every
// open connection. Thread-safe; no lock is held while a connection's
// methods run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.hpp"

namespace wux::server {

// One open connection as the table sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection soon: a held poll is answered, anything else closed.
  // Any thread; the work runs on the connection's own executor.
  virtual void Shutdown() = 0;
  // Closes the connection if it is still idle (no request begun). Any thread.
  virtual void Shed() = 0;
};

class ConnTable {
 public:
  ConnTable(size_t max, size_t perKey) : max_(max), perKey_(perKey) {}

  enum class Admission { Admitted, Full, KeyFull };
  // Counts a new connection from key. When the table is full the oldest idle
  // connection is shed to make room; Full when none is idle. exemptKey: a
  // trusted proxy's own address, to which the per-key cap does not apply.
  Admission Admit(const std::string& key, bool exemptKey = false);
  void Release(const std::string& key, bool exemptKey = false);
  // Moves a connection's count to the client a proxy named; false (the count
  // stays where it was) when that key is full.
  bool Rekey(const std::string& from, bool fromExempt, const std::string& to);

  // Held polls per key, capped like connections.
  bool AdmitHold(const std::string& key);
  void ReleaseHold(const std::string& key);

  // Registers an open connection until Unregister; Shutdown reaches it.
  void Register(Connection* c, std::weak_ptr<Connection> w);
  void Unregister(Connection* c);
  // Idle: waiting for a request with nothing of it read yet.
  void SetIdle(Connection* c, bool idle);
  // Calls Shutdown on every registered connection; returns how many.
  size_t ShutdownAll();
  // Waits until no connection is registered, or until; true when none is.
  bool WaitClosed(TimePoint until);

  size_t Open();
  size_t Held();
  size_t Shed();     // connections shed so far
  size_t Refused();  // connections refused so far

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::optional<std::list<Connection*>::iterator> idle;
  };
  const size_t max_;
  const size_t perKey_;
  std::mutex mu_;
  std::condition_variable closed_;  // the last registered connection went
  size_t open_ = 0;
  size_t held_ = 0;
  size_t shed_ = 0;
  size_t refused_ = 0;
  std::unordered_map<std::string, size_t> perKeyOpen_;
  std::unordered_map<std::string, size_t> perKeyHeld_;
  std::unordered_map<Connection*, Entry> live_;
  std::list<Connection*> idle_;  // oldest first
};

}  // namespace wux::server
