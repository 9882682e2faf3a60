// Runs one of the package's state machines on the calling thread's loop:
// the machine is offered every datagram of the connection and woken by a
// timer kept at its next wake-up, until done() holds or ctx ends.
//
// A machine offers Receive(from, data, now) -> consumed, Advance(now) and
// NextWake() -> optional time point.
#pragma once

#include <functional>
#include <optional>

#include "base/loop.hpp"
#include "nat/conn.hpp"

namespace wux::nat {

template <class Machine>
Error driveOnLoop(const Context& ctx, PacketConn& conn, Machine& m, const std::function<bool()>& done) {
  Loop& loop = Loop::Current();
  Loop::Handle timer;
  std::optional<TimePoint> armedAt;
  std::function<void()> arm = [&] {
    const std::optional<TimePoint> at = m.NextWake();
    if (at == armedAt && timer) return;
    armedAt = at;
    if (!at) {
      timer.Reset();
      return;
    }
    timer = loop.At(*at, [&] {
      // The handle is spent once its one-shot timer fired.
      armedAt.reset();
      m.Advance(Clock::now());
      arm();
    });
  };
  auto sub = conn.Subscribe([&](const AddrPort& from, Bytes data) {
    const bool used = m.Receive(from, data, Clock::now());
    arm();
    return used;
  });
  arm();
  Error err = loop.Run(ctx, done);
  sub.Reset();
  timer.Reset();
  return err;
}

}  // namespace wux::nat
