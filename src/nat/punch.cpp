#include "nat/punch.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/sys.hpp"
#include "identity/identity.hpp"
#include "nat/drive.hpp"

namespace wux::nat {

namespace {
constexpr std::array<uint8_t, 4> kProbeMagic{'W', 'U', 'X', 'P'};
}

Result<probeNonce> newProbeNonce() {
  probeNonce n;
  if (Error err = sys::RandomBytes(n.data(), n.size())) return Errorf("wux: 生成打洞 nonce 失败: {}", W(err));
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

bool isPunchDatagram(Bytes d) {
  return d.size() >= kProbeMagic.size() && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin());
}

std::optional<decodedProbe> decodeProbe(Bytes d) {
  if (d.size() != kProbeSize || !isPunchDatagram(d)) return std::nullopt;
  if (d[4] != 1 || (d[5] != kProbeKind && d[5] != kAnswerKind)) return std::nullopt;
  decodedProbe p;
  p.kind = d[5];
  std::copy(d.begin() + 6, d.end(), p.nonce.begin());
  return p;
}

// ---- version 2 ----

// The one place that computes the probe MAC (HMAC-SHA-256, cut short).
probeMAC probeMACOf(const ProbeKey& key, uint8_t kind, const probeNonce& nonce, ProbeRole sender) {
  std::array<uint8_t, 15> msg{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), msg.begin());
  msg[4] = 2;
  msg[5] = kind;
  std::copy(nonce.begin(), nonce.end(), msg.begin() + 6);
  msg[14] = static_cast<uint8_t>(sender);
  identity::Mac full = identity::HmacSha256(identity::Bytes(key), {reinterpret_cast<const char*>(msg.data()), msg.size()});
  probeMAC mac;
  std::copy_n(full.begin(), mac.size(), mac.begin());
  sodium_memzero(full.data(), full.size());
  return mac;
}

std::array<uint8_t, kProbeSizeV2> encodeProbeV2(uint8_t kind, const probeNonce& nonce, const ProbeKey& key,
                                                 ProbeRole sender) {
  std::array<uint8_t, kProbeSizeV2> out{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), out.begin());
  out[4] = 2;
  out[5] = kind;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 6);
  const probeMAC mac = probeMACOf(key, kind, nonce, sender);
  std::copy(mac.begin(), mac.end(), out.begin() + 14);
  return out;
}

std::optional<decodedProbeV2> decodeProbeV2(Bytes d) {
  if (d.size() != kProbeSizeV2 || !isPunchDatagram(d)) return std::nullopt;
  if (d[4] != 2 || (d[5] != kProbeKind && d[5] != kAnswerKind)) return std::nullopt;
  decodedProbeV2 p;
  p.kind = d[5];
  std::copy(d.begin() + 6, d.begin() + 14, p.nonce.begin());
  std::copy(d.begin() + 14, d.end(), p.mac.begin());
  return p;
}

bool verifyProbeV2(const decodedProbeV2& p, const ProbeKey& key, ProbeRole sender) {
  const probeMAC want = probeMACOf(key, p.kind, p.nonce, sender);
  return sodium_memcmp(want.data(), p.mac.data(), want.size()) == 0;
}

// ---- targets ----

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

// ---- the state machine ----

Puncher::Puncher(std::vector<AddrPort> targets, probeNonce own, SendFunc send, const std::optional<ProbeAuth>& auth)
    : targets_(std::move(targets)), own_(own), send_(std::move(send)), auth_(auth) {
  if (auth_ && targets_.size() > kMaxPunchTargets) targets_.resize(kMaxPunchTargets);
  known_.insert(targets_.begin(), targets_.end());
  if (auth_) {
    auto p = encodeProbeV2(kProbeKind, own_, auth_->Key, auth_->Role);
    ownProbe_.assign(p.begin(), p.end());
  } else {
    auto p = encodeProbe(kProbeKind, own_);
    ownProbe_.assign(p.begin(), p.end());
  }
}

Puncher::~Puncher() {
  if (auth_) sodium_memzero(auth_->Key.data(), auth_->Key.size());
}

ProbeRole Puncher::peerRole() const {
  return auth_->Role == ProbeRole::Provider ? ProbeRole::Client : ProbeRole::Provider;
}

void Puncher::Start(TimePoint now) {
  sendPass();
  nextPass_ = now + kPunchPass;
}

void Puncher::sendPass() {
  for (const auto& t : targets_) send_(ownProbe_, t);
  // Version 1 answers every address that ever probed, again and again.
  for (const auto& [to, nonce] : answers_) {
    auto a = encodeProbe(kAnswerKind, nonce);
    send_(a, to);
  }
}

void Puncher::Advance(TimePoint now) {
  if (done_) return;
  if (lingerEnd_ && now >= *lingerEnd_) {
    done_ = true;
    return;
  }
  if (now >= nextPass_) {
    sendPass();
    nextPass_ += kPunchPass;
    if (nextPass_ <= now) nextPass_ = now + kPunchPass;
  }
}

std::optional<TimePoint> Puncher::NextWake() const {
  if (done_) return std::nullopt;
  if (lingerEnd_ && *lingerEnd_ < nextPass_) return lingerEnd_;
  return nextPass_;
}

void Puncher::answer(const AddrPort& to, const probeNonce& nonce) {
  if (auth_) {
    auto a = encodeProbeV2(kAnswerKind, nonce, auth_->Key, auth_->Role);
    send_(a, to);
  } else {
    auto a = encodeProbe(kAnswerKind, nonce);
    send_(a, to);
  }
}

void Puncher::onProbe(const AddrPort& from, const probeNonce& nonce) {
  if (nonce == own_) return;  // our own probe, looped back
  const bool roomForMore = !auth_ || targets_.size() < kMaxPunchTargets;
  if (roomForMore && known_.insert(from).second) {
    // A peer-reflexive address: the peer's NAT chose a port we were not told.
    targets_.push_back(from);
    send_(ownProbe_, from);
  }
  if (auth_) {
    if (probedBy_.size() < kMaxProbeSenders) probedBy_.insert(from);
  } else {
    answers_[from] = nonce;
  }
  answer(from, nonce);
}

void Puncher::onAnswer(const AddrPort& from, const probeNonce& nonce, TimePoint now) {
  if (nonce != own_ || confirmed_) return;
  confirmed_ = from;
  lingerEnd_ = now + kPunchLinger;
}

bool Puncher::Receive(const AddrPort& from, Bytes data, TimePoint now) {
  if (!isPunchDatagram(data)) return false;
  if (done_) return true;
  uint8_t kind = 0;
  probeNonce nonce{};
  if (auth_) {
    auto d = decodeProbeV2(data);
    if (!d || !verifyProbeV2(*d, auth_->Key, peerRole())) return true;
    kind = d->kind;
    nonce = d->nonce;
  } else {
    auto d = decodeProbe(data);
    if (!d) return true;
    kind = d->kind;
    nonce = d->nonce;
  }
  if (kind == kProbeKind) {
    onProbe(from, nonce);
  } else {
    onAnswer(from, nonce, now);
  }
  return true;
}

// ---- Punch ----

Result<AddrPort> Punch(const Context& callerCtx, PacketConn* conn, const std::vector<Candidate>& peer,
                       const std::optional<ProbeAuth>& auth) {
  if (conn == nullptr) return ErrNoUDPConn;
  auto targets = usableTargets(peer);
  if (targets.empty()) return Error("wux: 远端没有可用的候选地址");
  if (auth && targets.size() > kMaxPunchTargets) targets.resize(kMaxPunchTargets);
  auto nonce = newProbeNonce();
  if (!nonce) return nonce.error();
  Puncher p(std::move(targets), *nonce, [conn](Bytes data, const AddrPort& to) { (void)conn->SendTo(data, to); },
            auth);

  // An IPv6 candidate is probed like any other: global addresses on both
  // sides say nothing about whether a firewall between them lets anything
  // through, so only an answered probe makes a path.
  Context ctx = callerCtx;
  CancelFunc release = [] {};
  if (!callerCtx.Deadline()) std::tie(ctx, release) = WithTimeout(callerCtx, kPunchDefaultTimeout);
  Defer releaseOnExit(release);
  if (Error e = ctx.Err()) return Errorf("wux: 打洞还没开始就被取消: {}", W(e));

  p.Start(Clock::now());
  Error err = driveOnLoop(ctx, *conn, p, [&] { return p.Done() || bool(conn->ReadErr()); });
  if (p.Confirmed()) return *p.Confirmed();
  if (!err && conn->ReadErr()) return Error("wux: 打洞时 socket 读失败");
  return Errorf("wux: 打洞超时,{} 个候选地址都没打通(收到过 {} 个对端探测包): {}", p.Targets(), p.ProbedBy(),
                W(err ? err : ctx.Err()));
}

}  // namespace wux::nat
