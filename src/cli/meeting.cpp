// The meeting: gather, publish, await the other side, punch.
#include "cli/meeting.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/loop.hpp"
#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "cli/relay.hpp"
#include "cli/settings.hpp"
#include "nat/punch.hpp"
#include "path/punch.hpp"

namespace wux::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTagAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr auto kReminderAfter = 25s;
constexpr auto kPunchLimit = 30s;
// The tunnel's MTU on a relayed path: 1380 + 32 (WireGuard) + 36 (a Send
// indication, more than ChannelData's 4) + 28 (IPv4, UDP) stays below 1500.
constexpr int kRelayedMTU = 1380;
// On a direct IPv6 path: the default 1420 less the 20 bytes by which the
// IPv6 header is longer than IPv4's.
constexpr int kIPv6PathMTU = 1400;

// Prints the "still waiting" hint once if the other side takes longer than
// 25 seconds: a one-shot timer on the loop, so it fires while Await waits.
// Destroying it (stop) ends it silently.
class Reminder {
 public:
  explicit Reminder(std::string token)
      : timer_(Loop::Current().After(kReminderAfter, [t = std::move(token)] { remind(t); })) {}
  void stop() { timer_.Reset(); }

 private:
  static void remind(const std::string& token) {
    const std::string head = token.size() > 10 ? token.substr(0, 10) : token;
    out("\n  ⚠ 等了 25 秒还没见到对方。最常见的原因是**两边的邀请码不是同一个** ——\n");
    out("    每跑一次 wux invite 都会生成全新的一次性邀请码,旧的会失效。\n");
    out("    请确认对方用的是本次打印的那一行。\n");
    out(fmt::format("    本次会合点: {}…\n\n", head));
  }

  Loop::Handle timer_;
};

std::string candidateNote(std::string_view text) {
  if (HasPrefix(text, "[")) return "  ← IPv6,本端 socket 是 IPv4,用不上";
  if (HasPrefix(text, "192.0.0.")) return "  ← 464XLAT 的 CLAT 地址,对端网络是 IPv6-only";
  if (HasPrefix(text, "192.168.") || HasPrefix(text, "10.")) return "  ← 私网地址,不同网络时不可达";
  return "";
}

}  // namespace

std::string rvTag(const std::string& token) {
  const auto d = identity::Sha256(token);
  std::string tag;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) tag += '-';
    tag += kTagAlphabet[d[i] & 31];
  }
  return tag;
}

std::vector<nat::Candidate> toCandidates(const std::vector<std::string>& texts) {
  std::vector<nat::Candidate> out;
  for (const std::string& t : texts) {
    auto ap = ParseAddrPort(t);
    if (!ap) continue;
    out.push_back(nat::Candidate{*ap, nat::CandidateSrflx});
  }
  return out;
}

Prefix overlayAddr(bool provider, const identity::Key& key) {
  if (provider) return Prefix(Addr::V4(10, 72, 0, 1), 32);
  const auto d = identity::Sha256(std::string_view(reinterpret_cast<const char*>(key.b.data()), key.b.size()));
  const auto third = static_cast<uint8_t>(d[0] % 250 + 1);
  const uint8_t fourth = d[1] == 0 ? 1 : d[1];
  return Prefix(Addr::V4(10, 72, third, fourth), 32);
}

std::vector<std::string> candidateStrings(const std::vector<nat::Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.Addr.String());
  return out;
}

std::string punchReport(const Error& punchErr, const std::vector<nat::Candidate>& own,
                        const rendezvous::Endpoint& peer, const std::string& relayWhy) {
  std::string r = fmt::format("打洞失败: {}\n\n", punchErr.text());
  r += "  我方公布的候选:\n";
  for (const auto& c : own) r += fmt::format("    {} ({})\n", c.Addr.String(), nat::KindText(c.Kind));
  r += fmt::format("  对方公布的候选({}):\n", DisplaySafe(peer.Name));
  for (const auto& t : peer.Candidates) r += fmt::format("    {}{}\n", t, candidateNote(t));
  r += "\n  这一对网络组合需要中继转发,而中继还没实现。\n";
  r += "  可以先让两台处在同一个局域网里测试其余部分。\n";
  if (!relayWhy.empty()) r += fmt::format("  没有中继可用: {}\n", relayWhy);
  return r;
}

std::vector<AddrPort> relayAddrs(const std::vector<std::string>& texts) {
  std::vector<AddrPort> out;
  for (const std::string& t : texts)
    if (auto ap = ParseAddrPort(t); ap && ap->addr().Unmap().Is4()) out.emplace_back(ap->addr().Unmap(), ap->port());
  return out;
}

Error publish(const Context& ctx, rendezvous::Client& client, const Pairing& p, rendezvous::Endpoint& self,
              RelayState& relay) {
  self.Relay = relay.Relays();
  auto pub = client.PublishRecord(ctx, p.token, self);
  if (!pub) return pub.error();
  if (!self.Relay.empty()) relay.MarkPublished();
  relay.OnPublished(ctx, *pub);
  return {};
}

Waited awaitOrWake(const Context& ctx, rendezvous::Client& client, const Pairing& p, const std::string& self,
                   RelayState& relay, path::MeetRun* run) {
  Waited w;
  auto [actx, cancel] = WithCancel(ctx);
  auto wake = [&w, cancel] {
    w.woken = true;
    cancel();
  };
  relay.wake = wake;
  if (run) run->OnDone(wake);
  w.peer = client.Await(actx, p.token, self);
  relay.wake = nullptr;
  if (run) run->OnDone(nullptr);
  cancel();
  return w;
}

void serveRelay(const Context& ctx, rendezvous::Client& client, const Pairing& p, rendezvous::Endpoint& self,
                RelayState& relay, bool& broken) {
  if (broken || !relay.Pending()) return;
  if (publish(ctx, client, p, self, relay)) broken = true;
}

namespace {

Result<rendezvous::Endpoint> awaitPeer(const Context& ctx, rendezvous::Client& client, const Pairing& p,
                                       rendezvous::Endpoint& self, RelayState& relay) {
  bool broken = false;
  while (true) {
    serveRelay(ctx, client, p, self, relay, broken);
    Waited w = awaitOrWake(ctx, client, p, self.PeerID, relay, nullptr);
    if (w.peer || !w.woken || ctx.Err()) return w.peer;
  }
}

// The punch with the relay fallback; meanwhile the relay is published as
// soon as it exists and newer records of the peer (its relay) are heard.
Result<path::Path> punchWithRelay(const Context& ctx, path::Manager& mgr, rendezvous::Client& client,
                                  const Pairing& p, rendezvous::Endpoint& self, RelayState& relay,
                                  rendezvous::Endpoint& peer) {
  path::MeetRun run(mgr, nat::usableTargets(toCandidates(peer.Candidates)), probeAuth(p));
  run.meet().SetPeerRelays(relayAddrs(peer.Relay), Clock::now());
  run.Poke();
  bool broken = false, polling = true, ownEnabled = false;
  while (!run.Done() && !ctx.Err()) {
    serveRelay(ctx, client, p, self, relay, broken);
    if (!ownEnabled && mgr.Relayed()) {
      ownEnabled = true;
      run.meet().EnableOwnRelay(Clock::now());
      run.Poke();
    }
    if (!polling) {
      bool woken = false;
      relay.wake = [&] { woken = true; };
      (void)Loop::Current().Run(ctx, [&] { return run.Done() || woken; });
      relay.wake = nullptr;
      continue;
    }
    Waited w = awaitOrWake(ctx, client, p, self.PeerID, relay, &run);
    if (w.peer) {
      peer = *w.peer;
      run.meet().SetPeerRelays(relayAddrs(peer.Relay), Clock::now());
      run.Poke();
    } else if (!w.woken && !ctx.Err()) {
      polling = false;  // the service failed: punch on without it
    }
  }
  if (auto chosen = run.Commit()) return *chosen;
  return Errorf("wux: 打洞超时,{} 个候选地址都没打通(收到过 {} 个对端探测包): {}", run.meet().Targets(),
                run.meet().ProbedBy(), W(ctx.Err() ? ctx.Err() : Error("context deadline exceeded")));
}

}  // namespace

nat::ProbeAuth probeAuth(const Pairing& p) {
  return {p.keys.ProbeKey, p.role == rendezvous::Role::Provider ? nat::ProbeRole::Provider : nat::ProbeRole::Client};
}

std::vector<Addr> pathPins(const path::Path& p, const std::optional<AddrPort>& turn) {
  std::vector<Addr> pins;
  if (p.leg != path::Leg::RelayOwn) pins.push_back(p.peer.addr());
  if (turn && std::find(pins.begin(), pins.end(), turn->addr()) == pins.end()) pins.push_back(turn->addr());
  return pins;
}

int pathMTU(const path::Path& p) {
  if (p.relayed()) return kRelayedMTU;
  return p.peer.addr().Unmap().Is6() ? kIPv6PathMTU : 0;
}

Result<Met> connect(const Context& ctx, path::Manager& mgr, const Pairing& p, rendezvous::Client& client) {
  auto own = nat::Gather(ctx, &mgr, p.stunServers);
  if (!own) return Errorf("收集候选地址: {}", W(own.error()));

  rendezvous::Endpoint self;
  self.PeerID = p.id->Public.Fingerprint();
  self.PubKey = p.id->Public.String();
  self.Candidates = candidateStrings(*own);
  self.Name = p.id->Name;
  self.Caps = p.caps;
  RelayState relay(mgr);
  if (Error err = publish(ctx, client, p, self, relay)) return Errorf("发布地址: {}", W(err));

  out(fmt::format("\n  ┌─ 会合点  {}\n  └─ 对方终端上必须显示同一行,不一样就是邀请码对不上\n\n", rvTag(p.token)));
  out("已发布本机地址,等待对方…\n");

  Reminder reminder(p.token);
  auto peer = awaitPeer(ctx, client, p, self, relay);
  reminder.stop();
  if (!peer) return Errorf("等待对方: {}", W(peer.error()));

  out(fmt::format("对方已就位: {} ({})\n", DisplaySafe(peer->Name), peer->PeerID));
  auto cands = toCandidates(peer->Candidates);
  out(fmt::format("正在打洞 —— 我方 {} 个候选,对方 {} 个候选(最多试 30 秒)\n", own->size(), cands.size()));

  auto [punchCtx, release] = WithTimeout(ctx, kPunchLimit);
  auto chosen = punchWithRelay(punchCtx, mgr, client, p, self, relay, *peer);
  release();
  if (!chosen) return Error(punchReport(chosen.error(), *own, *peer, relay.Why()));
  if (chosen->relayed()) {
    out(relayProgress(*chosen, relay));
  } else {
    out(fmt::format("直连成功: {}\n", chosen->peer.String()));
  }
  return Met{*chosen, *peer, self};
}

}  // namespace wux::cli
