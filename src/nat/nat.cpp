#include "nat/nat.hpp"

#include <algorithm>
#include <set>

namespace wux::nat {

std::string String(Mapping m) {
  switch (m) {
    case MappingUnknown: return "unknown";
    case MappingEndpointIndependent: return "endpoint-independent";
    case MappingSymmetric: return "symmetric";
  }
  return fmt::format("Mapping({})", static_cast<int>(m));
}

std::string String(CandidateKind k) {
  switch (k) {
    case CandidateHost: return "host";
    case CandidateSrflx: return "srflx";
  }
  return fmt::format("CandidateKind({})", static_cast<int>(k));
}

bool Probe::Direct() const {
  return !UDPBlocked && (IPv6.IsValid() || Mapping == MappingEndpointIndependent);
}

Mapping classifyMapping(const std::vector<uint16_t>& ports) {
  if (ports.size() < 2) return MappingUnknown;
  bool same = std::all_of(ports.begin(), ports.end(), [&](uint16_t p) { return p == ports.front(); });
  return same ? MappingEndpointIndependent : MappingSymmetric;
}

Result<Probe> ProbeNAT(const Context& ctx, PacketConn* conn, const std::vector<std::string>& servers) {
  auto results = stunQueryAll(ctx, conn, servers);
  if (!results) return results.error();
  Probe p;
  p.IPv6 = globalIPv6();
  p.Answered = static_cast<int>(results->size());
  p.UDPBlocked = results->empty();
  auto v4 = std::find_if(results->begin(), results->end(),
                         [](const stunResult& r) { return r.Reflexive.addr().Is4(); });
  if (v4 != results->end()) {
    p.External = v4->Reflexive;
  } else if (!results->empty()) {
    p.External = results->front().Reflexive;
  }
  std::vector<uint16_t> ports;
  for (const auto& r : *results) ports.push_back(r.Reflexive.port());
  p.Mapping = classifyMapping(ports);
  return p;
}

Result<std::vector<Candidate>> Gather(const Context& ctx, PacketConn* conn,
                                      const std::vector<std::string>& servers) {
  if (conn == nullptr) return ErrNoUDPConn;
  auto port = localPort(conn);
  if (!port) return port.error();
  std::set<AddrPort> seen;
  std::vector<Candidate> out;
  auto add = [&](const AddrPort& ap, CandidateKind kind) {
    if (!ap.IsValid() || ap.port() == 0 || !seen.insert(ap).second) return;
    out.push_back({ap, kind});
  };
  for (const auto& a : localAddrs()) add(AddrPort(a, static_cast<uint16_t>(*port)), CandidateHost);

  // The STUN wait is bounded on its own: a pairing's deadline is minutes
  // away, and servers that answer at all do so within a second or two.
  auto results = stunQueryAll(ctx, conn, servers, {.maxWait = kGatherSTUNWait});
  if (results) {
    for (const auto& r : *results) add(r.Reflexive, CandidateSrflx);
  }
  if (!out.empty()) return out;
  if (!results) return Errorf("wux: 没有收集到任何候选地址: {}", W(results.error()));
  return Error("wux: 没有收集到任何候选地址");
}

}  // namespace wux::nat
