// NAT-PMP answers before libnatpmp sees them: the parser that vets them
// must never read out of bounds, and what it accepts must be whole.
#include <cstddef>
#include <cstdint>

#include "portmap/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::portmap;
  auto a = natpmp::ParseAnswer(Bytes(data, size));
  if (!a) return 0;
  if (size < 8 || a->Op > 2) __builtin_trap();
  if (a->ResultCode == natpmp::Success) {
    if (a->Op == natpmp::kOpAddress && (size < 12 || !a->Public.IsValid())) __builtin_trap();
    if (a->Op != natpmp::kOpAddress && size < 16) __builtin_trap();
  }
  (void)natpmp::Answers(natpmp::kOpMapUDP, 40000, *a);
  (void)natpmp::Answers(natpmp::kOpAddress, 0, *a);
  return 0;
}
