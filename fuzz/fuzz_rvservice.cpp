// The service's handling of one request: the first byte picks the method,
// the rest is the query or the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/service.hpp"

using namespace wux;
using namespace wux::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service svc([] {
    Limits l;
    l.rate = 0;
    l.store.maxTokens = 1000;
    l.store.maxTokensPerClient = 0;
    return l;
  }(), NewMemoryStore({std::chrono::minutes(1), 2, 1000, 0}));
  if (size == 0) return 0;
  static const char* const methods[] = {"POST", "GET", "HEAD", "PUT"};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request req;
  req.method = methods[data[0] % 4];
  req.path = (data[0] & 0x10) ? "/x/api/rv" : "/api/rv";
  req.client = "127.0.0.1";
  req.now = Clock::now();
  if (req.method == "POST") {
    req.body = rest;
  } else {
    req.query = rest;
  }
  Reply r = svc.Handle(req);
  if (r.status == 200 && req.method == "POST") {
    // Whatever was stored must be valid and readable back.
    auto p = rendezvous::parsePublishRequest(req.body);
    if (!p || rendezvous::validateEndpoint(p->endpoint)) __builtin_trap();
  }
  if (r.status < 200 || r.status > 599) __builtin_trap();
  return 0;
}
