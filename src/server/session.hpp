// One HTTP/1.1 connection of the front end on Boost.Beast: reads requests
// under the time and size bounds, hands each to the service, writes the
// reply, and holds polls that ask to wait. Each connection lives on one
// worker's io_context (one thread each); no thread waits on a connection.
#pragma once

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "server/conn.hpp"
#include "server/service.hpp"

namespace wux::server {

struct FrontEnd {
  Service& svc;
  ConnTable& conns;
  Duration idleTimeout;               // silence allowed while waiting for or reading a request
  Duration requestTimeout;            // first byte to last of one request (and of a PROXY header)
  boost::asio::ssl::context* tls;     // null: plain HTTP
  std::vector<Prefix> trusted;        // proxies whose word on the client address counts
  // Set: this listener serves only GET /metrics, whose text this makes
  // (through the worker's store lane) and hands to its second argument.
  std::function<void(StoreLane&, std::function<void(std::string)>)> metrics;
};

// Serves an accepted socket, already counted under key in fe.conns (exempt:
// not counted against the key's cap, for a trusted proxy), which the
// session releases when it ends. lane is the store's lane of the worker the
// socket belongs to.
void StartSession(FrontEnd& fe, boost::asio::ip::tcp::socket sock, std::string key, bool exempt, StoreLane& lane);

}  // namespace wux::server
