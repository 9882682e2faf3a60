#include "nat/punch.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

namespace wux::nat {

namespace {
constexpr std::array<uint8_t, 4> kProbeMagic{'W', 'U', 'X', 'P'};
}

Result<probeNonce> newProbeNonce() {
  probeNonce n;
  size_t got = 0;
  while (got < n.size()) {
    ssize_t r = ::getrandom(n.data() + got, n.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("wux: 生成打洞 nonce 失败: {}", W(SysError("getrandom", errno)));
    }
    got += static_cast<size_t>(r);
  }
  return n;
}

std::array<uint8_t, kProbeSize> encodeProbe(uint8_t kind, const probeNonce& nonce) {
  std::array<uint8_t, kProbeSize> out{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), out.begin());
  out[4] = 1;
  out[5] = kind;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 6);
  return out;
}

std::optional<decodedProbe> decodeProbe(Bytes d) {
  if (d.size() != kProbeSize || !std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin())) return std::nullopt;
  if (d[4] != 1 || (d[5] != kProbeKind && d[5] != kAnswerKind)) return std::nullopt;
  decodedProbe p;
  p.kind = d[5];
  std::copy(d.begin() + 6, d.end(), p.nonce.begin());
  return p;
}

std::vector<AddrPort> usableTargets(const std::vector<Candidate>& cands) {
  std::vector<AddrPort> out;
  std::set<AddrPort> seen;
  for (const auto& c : cands) {
    if (!c.Addr.IsValid() || c.Addr.port() == 0) continue;
    Addr a = c.Addr.addr().Unmap();
    if (a.IsUnspecified() || a.IsMulticast() || a.IsLinkLocalMulticast()) continue;
    AddrPort ap(a, c.Addr.port());
    if (seen.insert(ap).second) out.push_back(ap);
  }
  return out;
}

std::optional<AddrPort> pickGlobalV6(const std::vector<AddrPort>& targets) {
  for (const auto& t : targets) {
    if (t.addr().Is6() && usableHostAddr(t.addr())) return t;
  }
  return std::nullopt;
}

namespace {

// The state of one punch: everything here belongs to the punch's own thread.
struct Puncher {
  UDPConn* conn;
  probeNonce own;
  std::array<uint8_t, kProbeSize> ownProbe;
  std::vector<AddrPort> targets;
  std::set<AddrPort> known;
  std::map<AddrPort, probeNonce> answers;
  std::optional<AddrPort> confirmed;

  void sendPass() {
    for (const auto& t : targets) (void)writeTo(conn, ownProbe, t);
    for (const auto& [to, nonce] : answers) (void)writeTo(conn, encodeProbe(kAnswerKind, nonce), to);
  }

  // Returns true when this datagram confirmed the path.
  bool handle(const rawPacket& p) {
    auto d = decodeProbe(p.data);
    if (!d) return false;
    if (d->kind == kProbeKind) {
      if (d->nonce == own) return false;  // our own probe, looped back
      if (known.insert(p.from).second) {
        // A peer-reflexive address: the peer's NAT chose a port we were not told.
        targets.push_back(p.from);
        (void)writeTo(conn, ownProbe, p.from);
      }
      answers[p.from] = d->nonce;
      (void)writeTo(conn, encodeProbe(kAnswerKind, d->nonce), p.from);
      return false;
    }
    if (d->nonce == own && !confirmed) {
      confirmed = p.from;
      return true;
    }
    return false;
  }
};

}  // namespace

Result<AddrPort> Punch(const Context& callerCtx, UDPConn* conn, const std::vector<Candidate>& peer) {
  if (conn == nullptr) return ErrNoUDPConn;
  auto targets = usableTargets(peer);
  if (targets.empty()) return Error("wux: 远端没有可用的候选地址");
  auto nonce = newProbeNonce();
  if (!nonce) return nonce.error();
  Puncher st{conn, *nonce, encodeProbe(kProbeKind, *nonce), targets, {}, {}, {}};

  // Both sides on global IPv6 need no punching: the path is taken as is.
  if (globalIPv6().IsValid()) {
    if (auto v6 = pickGlobalV6(targets)) {
      (void)writeTo(conn, st.ownProbe, *v6);
      return *v6;
    }
  }

  Context ctx = callerCtx;
  CancelFunc release = [] {};
  if (!callerCtx.Deadline()) std::tie(ctx, release) = WithTimeout(callerCtx, kPunchDefaultTimeout);
  Defer releaseOnExit(release);
  if (Error e = ctx.Err()) return Errorf("wux: 打洞还没开始就被取消: {}", W(e));

  ReaderTask reader(ctx, conn);
  st.known.insert(targets.begin(), targets.end());
  st.sendPass();
  TimePoint nextPass = Clock::now() + kPunchPass;
  std::optional<TimePoint> lingerUntil;
  for (;;) {
    const TimePoint now = Clock::now();
    if (lingerUntil && now >= *lingerUntil) return *st.confirmed;
    if (now >= nextPass) {
      st.sendPass();
      nextPass += kPunchPass;
      if (nextPass <= now) nextPass = now + kPunchPass;
      continue;
    }
    TimePoint until = lingerUntil ? std::min(nextPass, *lingerUntil) : nextPass;
    rawPacket p;
    switch (reader.Queue().Next(ctx, until, p)) {
      case PacketQueue::Event::Timeout: continue;
      case PacketQueue::Event::Closed:
        if (st.confirmed) return *st.confirmed;
        return Error("wux: 打洞时 socket 读失败");
      case PacketQueue::Event::Done:
        if (st.confirmed) return *st.confirmed;
        return Errorf("wux: 打洞超时,{} 个候选地址都没打通(收到过 {} 个对端探测包): {}", st.targets.size(),
                      st.answers.size(), W(ctx.Err()));
      case PacketQueue::Event::Packet:
        if (st.handle(p)) lingerUntil = Clock::now() + kPunchLinger;
        break;
    }
  }
}

}  // namespace wux::nat
