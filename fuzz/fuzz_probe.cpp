// Punch datagram decoding: anything accepted must encode back to the same
// 14 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nat/punch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::nat;
  auto d = decodeProbe(Bytes(data, size));
  if (!d) return 0;
  auto again = encodeProbe(d->kind, d->nonce);
  if (size != again.size() || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  return 0;
}
