// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each request
// is recorded and answered with the raw bytes a handler returns, so tests
// can play a misbehaving rendezvous service. Connections are kept open
// between requests (keep-alive) and counted.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wux::test {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // the client's address, without port
};

class ScriptServer {
 public:
  // Returns the raw answer for request number n (from 0); nullopt leaves
  // the request unanswered (the connection stays open until Stop).
  using Handler = std::function<std::optional<std::string>(const SeenRequest&, int n)>;

  explicit ScriptServer(Handler h);
  ~ScriptServer();
  std::string URL() const;  // "http://127.0.0.1:port"
  std::vector<SeenRequest> Requests();
  int Connections() const { return conns_.load(); }

  // A complete answer with a Content-Length body.
  static std::string Answer(int status, const std::string& body, const std::string& extraHeaders = "");

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate:
// it completes (or fails) the handshake of each connection, counts the
// connections and closes them. Clients that verify certificates fail.
class TLSServer {
 public:
  TLSServer();
  ~TLSServer();
  std::string URL() const;  // "https://127.0.0.1:port"
  int Connections() const { return conns_.load(); }

 private:
  void acceptLoop();

  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> conns_{0};
  std::thread acceptor_;
};

}  // namespace wux::test
