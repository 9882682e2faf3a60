// What the connections of the HTTP front end share: the count of open
// connections (in all and per client address key) and the registry through
// which a shutdown reaches every open connection. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.hpp"

namespace wux::server {

// One open connection as the registry sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection soon: a held poll is answered, anything else closed.
  // Any thread; the work runs on the connection's own executor.
  virtual void Shutdown() = 0;
};

class ConnTable {
 public:
  ConnTable(size_t max, size_t perKey) : max_(max), perKey_(perKey) {}
  // Counts a new connection from key; false (nothing counted) when the
  // table or the key is full.
  bool Admit(const std::string& key);
  void Release(const std::string& key);

  // Registers an open connection until Unregister; Shutdown reaches it.
  void Register(Connection* c, std::weak_ptr<Connection> w);
  void Unregister(Connection* c);
  // Calls Shutdown on every registered connection; returns how many.
  size_t ShutdownAll();
  size_t Open();

 private:
  const size_t max_;
  const size_t perKey_;
  std::mutex mu_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> perKeyOpen_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

}  // namespace wux::server
