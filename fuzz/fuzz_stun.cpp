// STUN response parsing on arbitrary datagrams: the whole path a received
// datagram takes (ID pre-check, header, attribute walk, address and error
// attributes) must never read out of bounds or fail other than by its error.
#include <cstddef>
#include <cstdint>

#include "nat/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::nat;
  Bytes in(data, size);
  // As the query does: route by the datagram's own ID, then parse in full.
  if (auto id = stunTxIDOf(in)) {
    auto r = parseBindingResponse(in, *id);
    if (r && !r->IsValid()) __builtin_trap();
  }
  stunTxID fixed{};
  (void)parseBindingResponse(in, fixed);
  // The pieces on their own, over the raw bytes.
  (void)walkSTUNAttrs(in, [](uint16_t type, Bytes value) -> wux::Error {
    (void)parseAddressAttr(value, type & 1, stunTxID{});
    (void)formatErrorCode(value);
    return {};
  });
  return 0;
}
