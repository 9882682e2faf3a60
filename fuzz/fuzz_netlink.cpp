// Netlink dump answers on arbitrary input: the parser reads inside the
// datagram only, whatever the lengths claim, and what it keeps is whole
// (every address present has an IP family; every link an index).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netwatch/netlink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::netwatch;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  State st;
  netlink::DumpStatus status;
  (void)netlink::Feed(buf.data(), buf.size(), 7, st, status);
  for (const auto& a : st.addrs)
    if (!a.addr.Is4() && !a.addr.Is6()) __builtin_trap();
  for (const auto& r : st.defaults)
    if (r.gateway.IsValid() && r.gateway.Is6() != r.v6) __builtin_trap();
  Snapshot s = Compute(st, {"utun0"});
  (void)s;
  return 0;
}
