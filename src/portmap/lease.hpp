// The lease of one mapping as a machine fed with time: renewed at half its
// life, tried again after a failed renewal while some of it is left, over
// when it runs out. Pure: no clock, no loop (the owner arms a timer at
// NextWake and calls Due).
#pragma once

#include <chrono>
#include <optional>

#include "base/context.hpp"

namespace wux::portmap {

// The longest lifetime we ask for: a mapping a crash leaves behind goes by
// itself within this time, even if nothing repairs it.
inline constexpr std::chrono::seconds kMaxLifetime{2 * 3600};
// Renewals are never closer than this, whatever the router grants.
inline constexpr std::chrono::seconds kMinRenewGap{1};

class Lease {
 public:
  enum class Step { Wait, Renew, Expired };

  // The router granted `lifetime` at `now` (a first grant or a renewal).
  // More than we asked for counts as what we asked for: we renew on our
  // own schedule.
  void Granted(TimePoint now, Duration lifetime, Duration asked = kMaxLifetime);
  // A renewal went unanswered or was refused at `now`.
  void RenewFailed(TimePoint now);
  // What to do at `now`. Renew is returned once per due time: the owner
  // asks and reports back with Granted or RenewFailed.
  Step Due(TimePoint now);
  // When Due next has something to say: the expiry while a renewal is
  // out, none once expired.
  std::optional<TimePoint> NextWake() const;

  bool Live() const { return live_; }
  TimePoint Expiry() const { return expiry_; }

 private:
  bool live_ = false;
  bool renewing_ = false;
  TimePoint expiry_{};
  TimePoint renewAt_{};
};

}  // namespace wux::portmap
