// One HTTP/1.1 connection of the front end on Boost.Beast: reads requests
// under the time and size bounds, hands each to the service, writes the
// reply. Each connection runs on its own strand of the shared io_context;
// no thread waits on a connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "server/conn.hpp"
#include "server/service.hpp"

namespace wux::server {

struct FrontEnd {
  Service& svc;
  ConnTable& conns;
  Duration idleTimeout;               // silence allowed while waiting for or reading a request
  boost::asio::ssl::context* tls;     // null: plain HTTP
};

// Serves an accepted socket (already counted under key in fe.conns, which
// the session releases when it ends).
void startSession(FrontEnd& fe, boost::asio::ip::tcp::socket sock, std::string key);

// Writes one log line to standard error (whole lines, safe across threads).
void logLine(const std::string& line);

}  // namespace wux::server
