// Port mappings on the home router: a UDP mapping of the run's own port,
// asked for with PCP (RFC 6887), NAT-PMP (RFC 6886, libnatpmp) and UPnP IGD
// (miniupnpc) all at once, held while the run lives (each lease renewed at
// half its life) and deleted on every way out. A mapping gives the peer an
// address that reaches our socket even behind a NAT that punching cannot
// get through.
//
// Every mapping is journaled (op "portmap") before it is asked for, so the
// repair after a crash deletes what the router still holds (UndoRecord).
//
// A Mapper lives on the loop of the thread that made it and never blocks
// it: PCP and NAT-PMP are datagrams on that loop; UPnP's library calls
// block, so each runs on a thread owned and joined by its step, and a
// step cut short (Close, Restart, the destructor) cuts the library's
// connections to the device, so nobody waits on a device that hangs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/loop.hpp"
#include "base/netip.hpp"
#include "journal/journal.hpp"
#include "portmap/lease.hpp"

namespace wux::portmap {

enum class Protocol { PCP, NATPMP, UPnP };
// "PCP", "NAT-PMP", "UPnP": what the user reads.
std::string Name(Protocol p);

// Where mappings are asked for: the default IPv4 gateway and our address
// toward it (the internal client of a mapping).
struct Route {
  Addr Gateway;
  Addr Local;
  std::string Ifname;
  bool operator==(const Route&) const = default;
};
// The route of this machine's default IPv4 gateway; an error when there is
// none (or it is no router, a point-to-point link say).
Result<Route> DefaultRoute();

struct Mapping {
  Protocol Proto = Protocol::PCP;
  AddrPort External;  // as the router answered it
  uint16_t Internal = 0;
  Addr Gateway;
};

struct Options {
  uint16_t Port = 0;                  // the run's UDP port (internal and wished-for external)
  Duration Lifetime = kMaxLifetime;   // asked for; at most kMaxLifetime
  // Journal of the run; null only where nothing can be journaled (check
  // without root asks for a short lifetime instead).
  journal::Recorder* Journal = nullptr;
  // Names our UPnP mappings on the router ("wux <run tag>"); the repair
  // deletes only a mapping that carries it.
  std::string Description;
  std::vector<Protocol> Protocols = {Protocol::PCP, Protocol::NATPMP, Protocol::UPnP};
};

// How one protocol's asking ended, for check and the tests.
enum class Outcome { Pending, Granted, Failed, Canceled };

class Mapper {
 public:
  using DoneFunc = std::function<void(std::optional<Mapping>)>;

  explicit Mapper(Options o);
  ~Mapper();  // Close with a short bound, if Close was not called
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // Asks every protocol at once on route. done runs once, on the loop: with
  // the first mapping granted, or with none when every protocol has given up.
  // A mapping granted later is held all the same (Current, Held).
  void Start(const Route& route, DoneFunc done);
  // The gateway changed: what the old one holds is deleted as far as it
  // goes (without waiting for it), then every protocol asks the new one.
  void Restart(const Route& route, DoneFunc done);

  // The first mapping granted on the current route that is still held.
  std::optional<Mapping> Current() const;
  std::vector<Mapping> Held() const;
  // Whether every protocol of the current route has answered or given up.
  bool Settled() const;
  Outcome OutcomeOf(Protocol p) const;

  // Deletes every mapping (also one whose answer is still out) and waits
  // for the router's answers until they are in or ctx ends; what is still
  // out then is cut short. Idempotent.
  Error Close(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The journal op of a mapping.
inline constexpr const char* kRecordOp = "portmap";
// Undoes a journaled mapping left by a run that is gone: deletes it if the
// router still holds it, within a few seconds. Nothing when the record is
// not ours. A router that cannot be reached is no failure (the mapping
// runs out by itself).
std::optional<Error> UndoRecord(const Context& ctx, const journal::Record& r);

}  // namespace wux::portmap
