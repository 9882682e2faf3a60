/*
 * Tests a receive counter against the ring of bits and, in Accept(), marks it there, so that a
 * second Accept() of the same counter returns false.
 */
#include "wg/replay.hpp"

namespace wux::wg {

bool ReplayWindow::Check(uint64_t c) const {
  if (c >= kRejectAfterMessages) return false;
  if (c > last_) return true;
  if (last_ - c >= kReplayWindow) return false;
  return (bits_[(c >> 6) % kWords] & (uint64_t{1} << (c & 63))) == 0;
}

bool ReplayWindow::Accept(uint64_t c) {
  if (!Check(c)) return false;
  if (c > last_) {
    // Words between the old highest and the new one start empty.
    const uint64_t cur = last_ >> 6;
    uint64_t diff = (c >> 6) - cur;
    // A jump past the whole ring clears each word once; more rounds would change nothing.
    if (diff > kWords) diff = kWords;
    for (uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kWords] = 0;
    last_ = c;
  }
  bits_[(c >> 6) % kWords] |= uint64_t{1} << (c & 63);
  return true;
}

}  // namespace wux::wg
