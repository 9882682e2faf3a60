#include "redis_server.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace wux::test {

namespace {

int freeTCPPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

RedisServer::RedisServer(bool tcp) : socket_(dir_.file("redis.sock")), port_(tcp ? freeTCPPort() : 0) { Start(); }

RedisServer::~RedisServer() { Kill(); }

void RedisServer::Start() {
  proc_ = std::make_unique<Proc>(
      std::vector<std::string>{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--unixsocket",
                               socket_, "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
                               dir_.path(), "--daemonize", "no"},
      RunOptions{}, dir_.file("redis.log"));
  if (!proc_->WaitFor("accept connections", std::chrono::seconds(10))) {
    throw std::runtime_error("redis-server did not start: " + proc_->Output());
  }
}

void RedisServer::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(10));
  proc_.reset();
  unlink(socket_.c_str());
}

void RedisServer::Pause(bool paused) {
  if (proc_) proc_->Signal(paused ? SIGSTOP : SIGCONT);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-s", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv).out;
}

}  // namespace wux::test
