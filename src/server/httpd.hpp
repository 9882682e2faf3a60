// The HTTP(S) front end of the service on Boost.Beast over Asio: one
// io_context served by a pool of worker threads owned by this object; each
// connection runs on its own strand, so no thread waits on a connection.
// Stop (or the destructor) ends it promptly and joins the workers.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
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

 private:
  struct Impl;
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

// Writes one log line to standard error (whole lines, safe across threads).
void logLine(const std::string& line);

}  // namespace wux::server
