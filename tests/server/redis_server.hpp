// A private redis-server for a test: on a unix socket in a fresh folder (and
// a loopback TCP port when asked), nothing saved to disk. Kill and Start
// simulate an outage and its end; the socket path stays the same.
#pragma once

#include <memory>
#include <string>

#include "support.hpp"

namespace wux::test {

class RedisServer {
 public:
  explicit RedisServer(bool tcp = false);
  ~RedisServer();
  const std::string& Socket() const { return socket_; }
  int Port() const { return port_; }  // 0 without TCP
  std::string UnixSpec() const { return "redis+unix:" + socket_; }
  std::string TCPSpec() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void Kill();   // SIGKILL: no goodbye to the clients
  void Start();  // again, empty
  void Pause(bool paused);  // SIGSTOP / SIGCONT: a server that stalls, then goes on
  // Runs redis-cli against it; its standard output.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
};

}  // namespace wux::test
