// The receive counter window of one session: each counter is accepted
// once, counters more than kReplayWindow behind the highest seen are
// refused, and so is anything at or beyond the protocol's message limit.
// A bitmap of 128 words used as a ring (the window slides a word at a
// time). Check() is the cheap look before decryption; Accept() records a
// counter once its packet authenticated. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wux::wg {

inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr uint64_t kReplayBits = 8192;
inline constexpr uint64_t kReplayWindow = kReplayBits - 64;

class ReplayWindow {
 public:
  bool Check(uint64_t counter) const;
  bool Accept(uint64_t counter);
  uint64_t Highest() const { return last_; }

 private:
  static constexpr size_t kWords = kReplayBits / 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace wux::wg
