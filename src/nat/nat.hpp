// NAT traversal on one caller-owned packet connection: the NAT probe behind
// `wux check`, candidate gathering and hole punching.
//
// Every operation waits on the calling thread's event loop until it is done
// or its context ends (other sources of the loop keep running meanwhile),
// subscribing to the connection only for that time. The connection stays
// open and belongs to the caller.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "nat/conn.hpp"
#include "nat/stun.hpp"

namespace wux::nat {

enum Mapping : int {
  MappingUnknown = 0,
  MappingEndpointIndependent = 1,
  MappingSymmetric = 2,
};
std::string String(Mapping m);

struct Probe {
  nat::Mapping Mapping = MappingUnknown;
  AddrPort External;   // absent when no server answered
  Addr IPv6;           // this machine's global IPv6 address, or absent
  bool UDPBlocked = false;
  int Answered = 0;

  // True when friends can reach this machine directly.
  bool Direct() const;
};

// Judges the NAT from the ports at which the servers saw the socket.
nat::Mapping classifyMapping(const std::vector<uint16_t>& ports);

Result<Probe> ProbeNAT(const Context& ctx, PacketConn* conn, const std::vector<std::string>& servers);

enum CandidateKind : int {
  CandidateHost,
  CandidateSrflx,
};
std::string String(CandidateKind k);  // "host", "srflx"
inline std::string KindText(CandidateKind k) { return String(k); }

struct Candidate {
  AddrPort Addr;
  CandidateKind Kind = CandidateHost;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The longest Gather waits for STUN answers, however far the caller's
// deadline lies: one silent server must not hold up a pairing.
inline constexpr auto kGatherSTUNWait = std::chrono::seconds(5);
// How long Gather still listens after the first STUN answer: servers that
// answer close together all count (two different ports are the evidence of
// a symmetric NAT), a slow one does not hold up the pairing.
inline constexpr auto kGatherGrace = std::chrono::milliseconds(150);
// What a published endpoint may carry.
inline constexpr size_t kMaxCandidates = 16;

// Host candidates (this machine's addresses with the socket's port), then
// server-reflexive ones in server order, each address once. Never empty on
// success.
Result<std::vector<Candidate>> Gather(const Context& ctx, PacketConn* conn,
                                      const std::vector<std::string>& servers);
// Gather as a source of the calling thread's loop, for callers that run
// several things on one loop: done is called once, from a loop callback,
// with the candidates (or why there are none). The entries should be
// addresses (resolved beforehand): a name among them is looked up first,
// which waits. Destroying the handle cancels (done is not called then).
class GatherOp {
 public:
  using Done = std::function<void(Result<std::vector<Candidate>>)>;
  virtual ~GatherOp() = default;
};
[[nodiscard]] std::unique_ptr<GatherOp> StartGather(PacketConn* conn, const std::vector<std::string>& servers,
                                                    GatherOp::Done done);
// The candidate list of Gather from its parts: only addresses a peer can
// aim at (no unspecified or multicast address, no port 0), at most
// kMaxCandidates, host candidates giving way to reflexive ones.
std::vector<Candidate> gatherCandidates(const std::vector<Addr>& local, uint16_t port,
                                        const std::vector<stunResult>& answers);

// What proves a probe to the peer: the pairing's probe key and the role of
// this side (the peer has the other one).
enum class ProbeRole : uint8_t { Provider = 'P', Client = 'C' };
struct ProbeAuth {
  std::array<uint8_t, 32> Key{};
  ProbeRole Role = ProbeRole::Client;
};

// Punches a path to one of the peer's candidates and returns the peer
// address from which an answer to this side's own probe came. Without a
// caller deadline it gives up after 10 s.
//
// With auth, probes are of version 2 and carry a MAC: version 1 datagrams
// and probes whose MAC does not verify are ignored, a peer-reflexive
// address is learned only from a verified probe, targets are capped and
// each probe is answered once. Without auth, version 1 as before.
Result<AddrPort> Punch(const Context& ctx, PacketConn* conn, const std::vector<Candidate>& peer,
                       const std::optional<ProbeAuth>& auth = std::nullopt);

}  // namespace wux::nat
