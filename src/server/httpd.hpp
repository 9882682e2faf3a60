// The HTTP(S) front end of the service on Boost.Beast over Asio: worker
// threads owned by this object, each running its own io_context (epoll);
// new connections are handed to them in turn, and no thread waits on a
// connection. Stop (or the destructor) ends it promptly and joins them.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/log.hpp"
#include "server/options.hpp"
#include "server/service.hpp"

namespace wux::server {

class HttpServer {
 public:
  // Binds opts.listen and starts serving svc (which must outlive the server).
  static Result<std::unique_ptr<HttpServer>> Start(const Options& opts, Service& svc);
  ~HttpServer();
  // Stops accepting, ends every connection (a held poll gets its answer)
  // and joins the workers; waits at most about two seconds for them.
  void Stop();
  // The bound address as a base URL, e.g. "http://127.0.0.1:8080".
  const std::string& URL() const { return url_; }
  // The metrics address, e.g. "http://127.0.0.1:9090/metrics"; empty when off.
  const std::string& MetricsURL() const { return metricsURL_; }

 private:
  struct Impl;
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::string metricsURL_;
};

}  // namespace wux::server
