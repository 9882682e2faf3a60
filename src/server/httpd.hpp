// The HTTP(S) front end of the service on libmicrohttpd: a pool of worker
// threads owned by this object, stopped (and joined) by its destructor.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/options.hpp"
#include "server/service.hpp"

struct MHD_Daemon;

namespace wux::server {

class HttpServer {
 public:
  // Binds opts.listen and starts serving svc (which must outlive the server).
  static Result<std::unique_ptr<HttpServer>> Start(const Options& opts, Service& svc);
  ~HttpServer();
  // The bound address as a base URL, e.g. "http://127.0.0.1:8080".
  const std::string& URL() const { return url_; }

 private:
  HttpServer() = default;
  MHD_Daemon* daemon_ = nullptr;
  int listenFd_ = -1;
  std::string url_;
  std::string cert_, key_;  // PEM text; libmicrohttpd keeps pointers to them
};

// Writes one log line to standard error (whole lines, safe across threads).
void logLine(const std::string& line);

}  // namespace wux::server
