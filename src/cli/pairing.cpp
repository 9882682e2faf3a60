// invite and join: check what can be checked, meet, bring the tunnel up,
// wait for WireGuard's first handshake, hold it until a signal, unwind.
//
// Everything a run creates is released on every way out in the reverse
// order of creation: exit restore, tunnel Down, rendezvous Close, deadline.
// A signal during the meeting ends the waits and then the process, by the
// signal; from the start of the bring-up it ends the step in progress, and
// the run unwinds what it did (under a context of its own) and ends as an
// interrupted run does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "cli/guarding.hpp"
#include "cli/ipv6mode.hpp"
#include "cli/meeting.hpp"
#include "cli/policy.hpp"
#include "cli/relay.hpp"
#include "cli/staying.hpp"
#include "cli/repair.hpp"
#include "cli/run.hpp"
#include "cli/settings.hpp"
#include "journal/journal.hpp"
#include "path/manager.hpp"
#include "peers/peers.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

namespace {

using namespace std::chrono_literals;
using Phase = CommandRun::Phase;

constexpr auto kHandshakeLimit = 10s;
constexpr auto kHandshakeCheck = 20ms;

const char* const kNoRendezvous =
    "这个 wux 没有内置会合服务地址:请把 WUX_RENDEZVOUS 设为你能用的会合服务"
    "(自己架一个的步骤见 README 的 \"Running your own rendezvous service\")";
const char* const kOldInvite =
    "这份邀请码来自旧版 wux,里面没有配对密钥,无法确认对方身份:请对方升级 wux 后重新生成邀请码";
const char* const kNoHandshake =
    "WireGuard 握手在 10 秒内没有成功 —— 路径不通,或者对方不是邀请码里的那台机器;请重新发起邀请";

// What every check before the meeting produced.
struct Prepared {
  Settings settings;
  tunnel::Settings tun;
  std::vector<std::string> stun;
};

// What can fail before anything is printed or sent: rights, the tunnel's
// settings, the STUN servers.
Result<Prepared> prepare(const char* what) {
  Prepared p;
  p.settings = Settings::FromEnvironment();
  if (::geteuid() != 0) return Errorf("{}要建隧道网卡和改路由: {}", what, W(tunnel::ErrNeedRoot));
  auto tun = tunnel::ParseSettings(p.settings.tunName, p.settings.wgDebug ? "1" : "");
  if (!tun) return tun.error();
  p.tun = *tun;
  auto stun = stunServers(p.settings.stunServers, true);  // the path manager's socket: both families
  if (!stun) return stun.error();
  p.stun = *stun;
  return p;
}

// The rendezvous client of a run; its URL and transport rules are checked
// before the meeting (a refused plain http, a bad scheme).
Result<std::unique_ptr<rendezvous::httpClient>> newClient(const std::string& url, const Prepared& p,
                                                          const Pairing& pairing, std::string peerPubKey) {
  rendezvous::Options opts;
  opts.allowHTTP = p.settings.allowHTTP;
  opts.auth = rendezvous::Auth{pairing.keys.RecordKey, pairing.role, std::move(peerPubKey)};
  opts.onUnproven = [] {
    out("  ⚠ 会合点上有一份无法证明身份的地址(对方的 wux 太旧,或者有人拿到了会合 token),已忽略,继续等待…\n");
  };
  auto c = rendezvous::newHTTPClient(url, std::move(opts));
  if (c->baseErr()) return c->baseErr();
  return c;
}

// What a meeting holds: the path manager (the run's UDP socket, for the
// whole run), the meeting's deadline and the rendezvous client. The client
// is closed, the deadline released, then the manager gives its relay back
// and stops, when the command ends (after the tunnel is down).
struct Meeting {
  std::unique_ptr<path::Manager> mgr;
  Context ctx = Context::Background();
  CancelFunc release;
  std::unique_ptr<rendezvous::httpClient> client;

  ~Meeting() {
    if (client) (void)client->Close();
    if (release) release();
    if (mgr) (void)mgr->Shutdown(unwindContext());
  }
};

Result<std::unique_ptr<Meeting>> openMeeting(const CommandRun& run, std::unique_ptr<rendezvous::httpClient> client,
                                             std::chrono::seconds limit) {
  auto mgr = path::Manager::Open();
  if (!mgr) return mgr.error();
  auto [ctx, release] = WithTimeout(run.ctx(), meetingLimit(limit));
  auto m = std::make_unique<Meeting>();
  m->mgr = std::move(*mgr);
  m->ctx = ctx;
  m->release = release;
  m->client = std::move(client);
  return m;
}

// Brings up a tunnel to the one peer behind the path manager: the engine
// listens on a port the system chooses (guarded: loopback only), its peer
// endpoint is the manager's loopback socket, the real peer (or relay), the
// TURN server and the servers a recovery talks to are pinned to the
// physical gateway.
Result<std::unique_ptr<tunnel::Tunnel>> bringUp(const Context& ctx, Meeting& m, const Prepared& p, tunnel::Role role,
                                                const identity::Identity& id, const Prefix& address,
                                                const path::Path& path, tunnel::PeerConfig peer,
                                                const Servers& servers,
                                                std::shared_ptr<journal::Recorder> journal,
                                                const Prefix& address6 = {}) {
  tunnel::Config cfg;
  cfg.TunName = p.tun.TunName;
  cfg.LogLevel = p.tun.LogLevel;
  cfg.Role = role;
  cfg.PrivateKey = id.Private;
  cfg.ListenPort = 0;
  cfg.Address = address;
  cfg.Address6 = address6;
  cfg.MTU = pathMTU(path);
  cfg.Watchdog = engineWatchdog();
  peer.Endpoint = m.mgr->EngineEndpoint();
  cfg.Peers.push_back(std::move(peer));
  cfg.Pins = pathPins(path, m.mgr->RelayServer());
  for (const Addr& a : servers.pins)
    if (std::find(cfg.Pins.begin(), cfg.Pins.end(), a) == cfg.Pins.end()) cfg.Pins.push_back(a);
  cfg.GuardPort = true;
  cfg.Journal = std::move(journal);
  auto tun = tunnel::Open(cfg);
  if (!tun) return tun.error();
  if (Error err = (*tun)->Up(ctx)) return err;
  m.mgr->SetEnginePort(static_cast<uint16_t>((*tun)->ListenPort()));
  return std::move(*tun);
}

// Waits until WireGuard has completed a handshake with the peer: only then
// does a path exist. The engine offers no event for it, so its state is
// read on a loop timer; the wait ends with the run's context too.
Error waitHandshake(const Context& ctx, tunnel::Tunnel& tun, const identity::Key& peer) {
  auto [limited, release] = WithTimeout(ctx, kHandshakeLimit);
  Defer done(release);
  // The engine is asked between sleeps: its control socket is read on this
  // loop, which a timer callback could not wait on.
  while (true) {
    auto stats = tun.Stats(limited);
    if (stats) {
      auto it = stats->find(peer);
      if (it != stats->end() && it->second.LastHandshake > 0) return {};
    }
    if (SleepCtx(limited, kHandshakeCheck)) break;
  }
  if (ctx.Done()) return ctx.Err();
  return Error(kNoHandshake);
}

// Runs the exit's restore; a failure is shown on standard error and
// changes nothing else of the unwinding.
void restoreExit(const tunnel::RestoreFunc& restore) {
  if (Error err = restore(unwindContext())) {
    std::string text = fmt::format("⚠ 还原系统设置失败: {}\n", err.text());
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

Error cmdInvite() {
  CommandRun run;
  (void)sys::NoCoreDumps();
  auto id = loadIdentity();
  if (!id) return id.error();
  auto p = prepare("invite ");
  if (!p) return p.error();
  auto policy = friendPolicy(p->settings);
  if (!policy) return policy.error();
  if (p->settings.rendezvous.empty()) return Error(kNoRendezvous);
  auto inv = identity::NewInvite(&*id, p->settings.rendezvous);
  if (!inv) return inv.error();
  if (!p->settings.token.empty()) inv->Token = p->settings.token;
  if (Error err = rendezvous::validateToken(inv->Token)) return Errorf("WUX_TOKEN: {}", W(err));
  auto keys = identity::PairingKeys::Derive(inv->Secret);
  if (!keys) return keys.error();
  Pairing pairing{&*id, inv->Token, rendezvous::Role::Provider, *keys, p->stun};
  auto client = newClient(inv->Rendezvous, *p, pairing, "");
  if (!client) return client.error();

  if (!p->settings.token.empty()) out("  ⚠ 测试模式:会合 token 被 WUX_TOKEN 固定\n");
  // Crash safety and the exit check, before the code is printed (cli/repair).
  repairLeftovers(p->settings.stateDir);
  if (Error err = checkExitBeforeInvite(run.ctx())) return err;
  out(policyLines(*policy));
  // ipv6: what this exit offers goes into the record, and what the friend may have.
  pairing.caps = providerCaps(run.ctx());
  for (std::string& c : policyCaps(*policy)) pairing.caps.push_back(std::move(c));
  const bool offer6 = std::find(pairing.caps.begin(), pairing.caps.end(), kCapIPv6) != pairing.caps.end();
  auto journal = journal::NewRun(p->settings.stateDir);
  out(fmt::format("把下面这行发给你要分享给的人:\n\n  wux join {}\n\n", inv->Encode()));
  out(fmt::format("  （本次会合点 {} —— 每跑一次 invite 都不同,旧码立即失效）\n\n", rvTag(inv->Token)));
  out("⚠ 他上网时,外界看到的是你家的 IP 地址。只发给你信任的人。\n");
  out("  这份邀请是一次性的。保持这个窗口开着,等他接入。\n\n");

  auto meeting = openMeeting(run, std::move(*client), 600s);
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  auto met = connect(m.ctx, *m.mgr, pairing, *m.client);
  if (!met) return run.interrupted() ? run.meetingInterrupted() : met.error();
  auto friendKey = identity::ParseKey(met->endpoint.PubKey);
  if (!friendKey) return Errorf("对方公钥无法解析: {}", W(friendKey.error()));
  const std::string friendName = DisplaySafe(met->endpoint.Name);

  run.enter(Phase::Changing);
  const std::string interrupted = "\n正在断开并还原系统设置…\n";
  auto endInterrupted = [&] {
    out(interrupted);
    return Error();
  };
  const Prefix friendAddr = overlayAddr(false, *friendKey);
  // ipv6: the friend's /128 of the IPv6 overlay, when offered.
  std::vector<Prefix> friendAllowed{friendAddr};
  if (offer6) friendAllowed.push_back(overlayAddr6(false, id->Public, *friendKey));
  Servers servers = resolveServers(run.ctx(), p->stun, inv->Rendezvous);
  m.client->PinAddresses(servers.rendezvous);
  auto tun = bringUp(run.ctx(), m, *p, tunnel::RoleProvider, *id, overlayAddr(true, id->Public),
                     met->path, tunnel::PeerConfig{*friendKey, {}, friendAllowed, 25}, servers, journal,
                     offer6 ? overlayAddr6(true, id->Public, id->Public) : Prefix());
  if (!tun) return run.interrupted() ? endInterrupted() : tun.error();
  Defer down([&] { (void)(*tun)->Down(unwindContext()); });
  Defer unwinding([&] { run.enter(Phase::Unwinding); });
  testPause(run, "up");
  if (run.interrupted()) return endInterrupted();

  const std::string ifname = (*tun)->Name();
  if (ifname.empty()) return Error("拿不到 tun 网卡名,无法配置出口");
  auto restore = tunnel::EnableExit(
      run.ctx(), ifname, journal,
      tunnel::ExitOptions{offer6 ? overlay6Net(id->Public) : Prefix(), policy->allowLAN, policy->rate, {friendAllowed}});
  if (!restore) return run.interrupted() ? endInterrupted() : Errorf("配置出口失败: {}", W(restore.error()));
  Defer restoreOnExit([&] { restoreExit(*restore); });
  Defer unwindingAgain([&] { run.enter(Phase::Unwinding); });
  testPause(run, "exit");
  if (run.interrupted()) return endInterrupted();
  // guard: the friend's DNS is answered here, on the overlay address, for
  // the whole connection.
  auto friendDNS = startFriendDNS(overlayAddr(true, id->Public).addr());
  if (!friendDNS) return friendDNS.error();
  // The exit is set up while the friend's first handshake is on its way;
  // 已连接 still waits for it.
  if (Error err = waitHandshake(run.ctx(), **tun, *friendKey)) return run.interrupted() ? endInterrupted() : err;

  if (auto store = peers::Open(peersPath())) {
    peers::Peer rec;
    rec.Name = met->endpoint.Name;
    rec.PubKey = *friendKey;
    rec.PeerID = met->endpoint.PeerID;
    rec.ShareExit = true;
    rec.AddedAt = peers::Time::Now();
    rec.LastSeen = peers::Time::Now();
    keepCounters(store->Peers, rec);
    store->Add(rec);
    (void)store->Save();
  }
  if (run.interrupted()) return endInterrupted();

  out(fmt::format("\n已连接 —— {} 正在通过你的网络上网（网卡 {}）。\nCtrl-C 断开并还原。\n", friendName, ifname));
  Staying stay{*m.mgr, *m.client, pairing, **tun, std::move(servers), met->self, met->endpoint, &*restore,
               policy->quota};
  Defer traffic([&] { addRunTraffic(**tun, *friendKey, met->endpoint.PeerID); });
  if (Error lost = holdConnected(run, stay)) {
    run.enter(Phase::Unwinding);
    return lost;
  }
  run.enter(Phase::Unwinding);
  out(interrupted);
  return {};
}

Error cmdJoin(const std::string& code) {
  CommandRun run;
  (void)sys::NoCoreDumps();
  auto id = loadIdentity();
  if (!id) return id.error();
  auto inv = identity::DecodeInvite(code);
  if (!inv) return Errorf("邀请码无效: {}", W(inv.error()));
  if (inv->Secret.empty()) return Error(kOldInvite);
  auto p = prepare("join ");
  if (!p) return p.error();
  std::string token = inv->Token;
  if (!p->settings.token.empty()) token = p->settings.token;
  if (Error err = rendezvous::validateToken(token)) return err;
  auto keys = identity::PairingKeys::Derive(inv->Secret);
  if (!keys) return keys.error();
  Pairing pairing{&*id, token, rendezvous::Role::Client, *keys, p->stun};
  auto client = newClient(inv->Rendezvous, *p, pairing, inv->PubKey.String());
  if (!client) return client.error();
  // The peer file is checked now, so that a broken one fails before the
  // meeting; the friend is recorded only once the tunnel works.
  auto store = peers::Open(peersPath());
  if (!store) return store.error();

  out(fmt::format("邀请来自  {}\n指纹      {}\n\n", DisplaySafe(inv->Name), inv->PubKey.Fingerprint()));
  if (!p->settings.token.empty()) out("⚠ 测试模式:会合 token 被 WUX_TOKEN 覆盖\n");
  out("请和对方核对这个指纹一致,再继续。\n");
  out(fmt::format("本次会合点 {}\n\n", rvTag(token)));
  // Crash safety (cli/repair).
  repairLeftovers(p->settings.stateDir);
  auto journal = journal::NewRun(p->settings.stateDir);

  auto meeting = openMeeting(run, std::move(*client), 120s);
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  auto met = connect(m.ctx, *m.mgr, pairing, *m.client);
  if (!met) return run.interrupted() ? run.meetingInterrupted() : met.error();

  run.enter(Phase::Changing);
  const std::string interrupted = "\n正在断开…\n";
  auto endInterrupted = [&] {
    out(interrupted);
    return Error();
  };
  // ipv6: tunnelled when the provider offers it, else refused by the guard.
  const bool tunnel6 = tunnelIPv6(p->settings, met->endpoint);
  std::vector<Prefix> allowed{Prefix(Addr::V4(0, 0, 0, 0), 0)};
  if (tunnel6) allowed.push_back(MustParsePrefix("::/0"));
  Servers servers = resolveServers(run.ctx(), p->stun, inv->Rendezvous);
  m.client->PinAddresses(servers.rendezvous);
  auto tun = bringUp(run.ctx(), m, *p, tunnel::RoleClient, *id, overlayAddr(false, id->Public),
                     met->path, tunnel::PeerConfig{inv->PubKey, {}, allowed, 25}, servers, journal,
                     tunnel6 ? overlayAddr6(false, inv->PubKey, id->Public) : Prefix());
  if (!tun) return run.interrupted() ? endInterrupted() : tun.error();
  Defer down([&] { (void)(*tun)->Down(unwindContext()); });
  Defer unwinding([&] { run.enter(Phase::Unwinding); });
  testPause(run, "up");
  if (run.interrupted()) return endInterrupted();
  if (Error err = waitHandshake(run.ctx(), **tun, inv->PubKey)) return run.interrupted() ? endInterrupted() : err;
  // guard: no IPv6 beside the tunnel, DNS through the friend, both undone
  // before the tunnel goes down.
  auto guarded = guardJoin(run.ctx(), p->settings, (*tun)->Name(), overlayAddr(true, inv->PubKey).addr(),
                           ownIPv6(met->path.peer, p->stun, inv->Rendezvous), journal, tunnel6);
  if (!guarded) return run.interrupted() ? endInterrupted() : guarded.error();
  Defer unguard([&] {
    if (*guarded) restoreGuard(**guarded, unwindContext());
  });
  Defer unwindingGuard([&] { run.enter(Phase::Unwinding); });
  out(guardLine(p->settings, guarded->get()));
  out(joinerPolicyLine(met->endpoint));

  peers::Peer rec;
  rec.Name = inv->Name;
  rec.PubKey = inv->PubKey;
  rec.PeerID = inv->PubKey.Fingerprint();
  rec.ShareExit = false;
  rec.AddedAt = peers::Time::Now();
  keepCounters(store->Peers, rec);
  store->Add(rec);
  if (Error err = store->Save()) return err;
  if (run.interrupted()) return endInterrupted();

  out(fmt::format("\n已连接 —— 你的流量正在从 {} 的网络出去。\nCtrl-C 断开。\n", DisplaySafe(inv->Name)));
  Staying stay{*m.mgr, *m.client, pairing, **tun, std::move(servers), met->self, met->endpoint};
  Defer traffic([&] { addRunTraffic(**tun, inv->PubKey, rec.PeerID); });
  if (Error lost = holdConnected(run, stay)) {
    run.enter(Phase::Unwinding);
    return lost;
  }
  run.enter(Phase::Unwinding);
  out(interrupted);
  return {};
}

}  // namespace wux::cli
