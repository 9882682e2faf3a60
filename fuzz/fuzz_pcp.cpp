// PCP answers as a gateway (or anyone on the link) may send them: parsing
// a MAP response must never read out of bounds, and what it accepts must
// be whole.
#include <cstddef>
#include <cstdint>

#include "portmap/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::portmap;
  Bytes in(data, size);
  auto r = pcp::ParseMap(in);
  if (r) {
    if (size < pcp::kMapSize || size > pcp::kMaxMessage || size % 4 != 0) __builtin_trap();
    if (!r->ExternalAddr.IsValid()) __builtin_trap();
    const pcp::MapRequest req{.Lifetime = 7200, .Client = wux::Addr::V4(192, 168, 1, 2), .MapNonce = r->MapNonce,
                              .Protocol = r->Protocol, .InternalPort = r->InternalPort};
    if (!pcp::Answers(req, *r)) __builtin_trap();
  }
  return 0;
}
