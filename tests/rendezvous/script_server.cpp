#include "script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wux::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A listening socket on 127.0.0.1 with a system-chosen port.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// An SSL_CTX with a new P-256 key and a self-signed certificate for
// 127.0.0.1, valid for a day.
SSL_CTX* selfSignedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!key || !ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("tls setup");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

TLSServer::TLSServer() {
  ctx_ = selfSignedContext();
  if (pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSServer::~TLSServer() {
  (void)!write(stopPipe_[1], "x", 1);
  acceptor_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSServer::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

void TLSServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++conns_;
    // One connection at a time: the client gives up during the handshake.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    (void)SSL_accept(ssl);
    SSL_free(ssl);
    close(fd);
  }
}

ScriptServer::ScriptServer(Handler h) : handler_(std::move(h)) {
  if (pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  (void)!write(stopPipe_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::string ScriptServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<SeenRequest> ScriptServer::Requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

std::string ScriptServer::Answer(int status, const std::string& body, const std::string& extraHeaders) {
  return fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                     status, body.size(), extraHeaders, body);
}

void ScriptServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++conns_;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptServer::serve(int fd) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  char peer[INET_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0) {
    inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
  }
  std::string buf;
  char chunk[16384];
  auto fill = [&]() {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    SeenRequest r;
    r.peer = peer;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf.size() < want) {
      if (!fill()) return;
    }
    r.body = buf.substr(0, want);
    buf.erase(0, want);
    int n;
    {
      std::lock_guard lk(mu_);
      n = static_cast<int>(seen_.size());
      seen_.push_back(r);
    }
    std::optional<std::string> out = handler_(r, n);
    if (!out) {
      // Never answer: wait until the test ends.
      pollfd p{stopPipe_[0], POLLIN, 0};
      poll(&p, 1, -1);
      return;
    }
    for (size_t off = 0; off < out->size();) {
      ssize_t w = send(fd, out->data() + off, out->size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
}

}  // namespace wux::test
