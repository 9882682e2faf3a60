// Transport messages: the header parser and the core's receive path on a
// live session (the input's receiver index is made to name it when its
// first byte is odd, so the window and the AEAD are reached), and the
// inner packet's checks after authentication (the input sealed by the
// peer as the plaintext: the IP parse, the allowed source), and the
// merging of what is delivered.
#include "wg_session.hpp"
#include "wg/offload.hpp"

using namespace wux;
using namespace wux::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Session s;
  std::vector<uint8_t> d(data, data + size);
  if (d.size() >= 8 && (d[0] & 1) && s.lastToB.size() >= 8) std::copy(s.lastToB.begin() + 4, s.lastToB.begin() + 8, d.begin() + 4);
  (void)ParseTransportHeader(d);
  Output out;
  if (auto job = s.b.Receive(d, fuzz::kA, s.now, out)) {
    job->Run();
    size_t n = 0;
    (void)s.b.Opened(*job, fuzz::kA, s.now, out, &n);
  }
  std::vector<uint8_t> sealed = s.Seal(s.a, 0, std::vector<uint8_t>(data, data + std::min<size_t>(size, 2000)));
  if (sealed.empty()) return 0;
  std::vector<uint8_t> room(kVnetHdrLen);
  room.insert(room.end(), sealed.begin(), sealed.end());
  if (auto job = s.b.Receive(MutBytes(room.data() + kVnetHdrLen, sealed.size()), fuzz::kA, s.now, out)) {
    job->Run();
    size_t n = 0;
    if (s.b.Opened(*job, fuzz::kA, s.now, out, &n) == Verdict::Deliver) {
      if (n > job->PlainLen()) __builtin_trap();
      Coalescer c;
      c.Add(job->Plain(), n);
      c.Flush([](std::span<const iovec>) {});
    }
  }
  return 0;
}
