#include "nat/nat.hpp"

#include <algorithm>
#include <set>

#include "base/loop.hpp"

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

namespace {

// What the rendezvous service accepts as a candidate address.
bool publishable(const AddrPort& ap) {
  if (!ap.IsValid() || ap.port() == 0) return false;
  const Addr a = ap.addr().Unmap();
  return !a.IsUnspecified() && !a.IsMulticast();
}

}  // namespace

std::vector<Candidate> gatherCandidates(const std::vector<Addr>& local, uint16_t port,
                                        const std::vector<stunResult>& answers) {
  std::set<AddrPort> seen;
  std::vector<Candidate> hosts, srflx;
  for (const auto& a : local) {
    AddrPort ap(a, port);
    if (publishable(ap) && seen.insert(ap).second) hosts.push_back({ap, CandidateHost});
  }
  for (const auto& r : answers) {
    if (publishable(r.Reflexive) && seen.insert(r.Reflexive).second) srflx.push_back({r.Reflexive, CandidateSrflx});
  }
  // The reflexive addresses reach across networks; host ones give way.
  if (srflx.size() > kMaxCandidates) srflx.resize(kMaxCandidates);
  if (hosts.size() + srflx.size() > kMaxCandidates) hosts.resize(kMaxCandidates - srflx.size());
  hosts.insert(hosts.end(), srflx.begin(), srflx.end());
  return hosts;
}

Result<std::vector<Candidate>> Gather(const Context& ctx, PacketConn* conn,
                                      const std::vector<std::string>& servers) {
  if (conn == nullptr) return ErrNoUDPConn;
  auto port = localPort(conn);
  if (!port) return port.error();
  const auto local = localAddrs();

  // The STUN wait is bounded on its own: a pairing's deadline is minutes
  // away, and servers that answer at all do so within a second or two.
  auto results = stunQueryAll(ctx, conn, servers, {.maxWait = kGatherSTUNWait, .grace = kGatherGrace});
  auto out = gatherCandidates(local, static_cast<uint16_t>(*port), results ? *results : std::vector<stunResult>{});
  if (!out.empty()) return out;
  if (!results) return Errorf("wux: 没有收集到任何候选地址: {}", W(results.error()));
  return Error("wux: 没有收集到任何候选地址");
}

namespace {

class gatherRun final : public GatherOp {
 public:
  gatherRun(PacketConn* conn, Done done) : conn_(conn), done_(std::move(done)) {}

  void Begin(const std::vector<std::string>& servers) {
    Loop& loop = Loop::Current();
    auto port = conn_ ? localPort(conn_) : Result<int>(ErrNoUDPConn);
    if (!port) return failSoon(port.error());
    port_ = static_cast<uint16_t>(*port);
    local_ = localAddrs();
    const auto entries = servers.empty() ? DefaultSTUNServers() : servers;
    auto resolved = resolveSTUNTargets(Context::Background(), entries);
    if (resolved.targets.empty()) {
      err_ = resolved.err ? Errorf("wux: 没有可用的 STUN 服务器: {}", W(resolved.err))
                          : Error("wux: 没有可用的 STUN 服务器");
      return endSoon();
    }
    std::vector<stunTxID> ids;
    for (size_t i = 0; i < resolved.targets.size(); ++i) {
      auto id = newSTUNTxID();
      if (!id) return failSoon(id.error());
      ids.push_back(*id);
    }
    query_.emplace(std::move(resolved.targets), std::move(ids),
                   [c = conn_](Bytes data, const AddrPort& to) { (void)c->SendTo(data, to); }, kGatherGrace);
    sub_ = conn_->Subscribe([this](const AddrPort& from, Bytes data) {
      const bool used = query_->Receive(from, data, Clock::now());
      arm();
      return used;
    });
    limit_ = loop.After(kGatherSTUNWait, [this] { finish(); });
    query_->Start(Clock::now());
    arm();
  }

 private:
  void arm() {
    if (query_->Finished()) {
      timer_ = Loop::Current().After(Duration::zero(), [this] { finish(); });
      return;
    }
    auto at = query_->NextWake();
    if (!at) {
      timer_.Reset();
      return;
    }
    timer_ = Loop::Current().At(*at, [this] {
      query_->Advance(Clock::now());
      arm();
    });
  }

  void failSoon(Error e) {
    fatal_ = std::move(e);
    endSoon();
  }
  void endSoon() { timer_ = Loop::Current().After(Duration::zero(), [this] { finish(); }); }

  void finish() {
    sub_.Reset();
    limit_.Reset();
    timer_.Reset();
    auto done = std::exchange(done_, nullptr);
    if (!done) return;
    if (fatal_) return done(fatal_);
    auto out = gatherCandidates(local_, port_, query_ ? query_->Results() : std::vector<stunResult>{});
    if (!out.empty()) return done(std::move(out));
    if (err_) return done(Errorf("wux: 没有收集到任何候选地址: {}", W(err_)));
    done(Error("wux: 没有收集到任何候选地址"));  // may destroy this
  }

  PacketConn* conn_;
  Done done_;
  uint16_t port_ = 0;
  std::vector<Addr> local_;
  std::optional<StunQuery> query_;
  Error err_, fatal_;
  PacketConn::Subscription sub_;
  Loop::Handle timer_, limit_;
};

}  // namespace

std::unique_ptr<GatherOp> StartGather(PacketConn* conn, const std::vector<std::string>& servers,
                                      GatherOp::Done done) {
  auto op = std::make_unique<gatherRun>(conn, std::move(done));
  op->Begin(servers);
  return op;
}

}  // namespace wux::nat
