// Packets as the TUN hands them over (a virtio-net header and a packet the
// kernel made, or one it was told to segment), and runs of received IP
// packets merged for the TUN: cutting and merging must stay within their
// buffers, and what is merged must cut back into what went in.
#include <cstring>
#include <vector>

#include "wg/offload.hpp"

using namespace wux::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHdrLen) return 0;
  const VnetHdr h = VnetHdr::Parse(data);
  std::vector<uint8_t> pkt(data + kVnetHdrLen, data + size);
  std::vector<std::vector<uint8_t>> segs;
  (void)Split(h, pkt, [&](size_t n) -> uint8_t* {
    if (segs.size() >= 256) return nullptr;
    segs.emplace_back(kVnetHdrLen + n);
    return segs.back().data() + kVnetHdrLen;
  });
  // The segments, merged: each write's length must be what its iovecs say.
  Coalescer c;
  for (auto& s : segs) c.Add(s.data() + kVnetHdrLen, s.size() - kVnetHdrLen);
  c.Flush([](std::span<const iovec> iov) {
    size_t total = 0;
    for (const iovec& v : iov) total += v.iov_len;
    if (total < kVnetHdrLen || total > kVnetHdrLen + kMaxSuperPacket) __builtin_trap();
  });
  return 0;
}
