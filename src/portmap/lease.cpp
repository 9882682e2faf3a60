#include "portmap/lease.hpp"

#include <algorithm>

namespace wux::portmap {

void Lease::Granted(TimePoint now, Duration lifetime, Duration asked) {
  const Duration life = std::min(lifetime, asked);
  live_ = life > Duration::zero();
  renewing_ = false;
  expiry_ = now + life;
  renewAt_ = now + std::max<Duration>(life / 2, kMinRenewGap);
}

void Lease::RenewFailed(TimePoint now) {
  renewing_ = false;
  if (!live_) return;
  // Half of what is left, as at the start, so a router that comes back
  // within the lease still gets asked in time.
  renewAt_ = now + std::max<Duration>((expiry_ - now) / 2, kMinRenewGap);
}

Lease::Step Lease::Due(TimePoint now) {
  if (!live_) return Step::Expired;
  if (now >= expiry_) {
    live_ = false;
    renewing_ = false;
    return Step::Expired;
  }
  if (renewing_ || now < renewAt_) return Step::Wait;
  renewing_ = true;
  return Step::Renew;
}

std::optional<TimePoint> Lease::NextWake() const {
  if (!live_) return std::nullopt;
  if (renewing_) return expiry_;
  return std::min(renewAt_, expiry_);
}

}  // namespace wux::portmap
