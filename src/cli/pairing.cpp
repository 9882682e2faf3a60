// invite and join: check what can be checked, then run one connection
// (connection::Connection) from the top of the loop: its meeting, the
// bring-up, the wait for WireGuard's first handshake, the connected state
// until a signal; then unwind.
//
// The side's system steps (tunnel, exit and DNS forwarder for the provider,
// guard for the joiner, the peer store) are its connection::Host; they are
// released in the reverse order of creation on every way out: guard,
// DNS forwarder, exit restore, tunnel Down; then the rendezvous client is
// closed and the path manager stops. A signal during the meeting ends the
// waits and then the process, by the signal; from the start of the bring-up
// it ends the step in progress, and the run unwinds what it did (under a
// context of its own) and ends as an interrupted run does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "cli/guarding.hpp"
#include "cli/ipv6mode.hpp"
#include "cli/meeting.hpp"
#include "cli/repair.hpp"
#include "cli/run.hpp"
#include "cli/settings.hpp"
#include "connection/connection.hpp"
#include "journal/journal.hpp"
#include "path/manager.hpp"
#include "peers/peers.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

namespace {

using namespace std::chrono_literals;
using Phase = CommandRun::Phase;
using connection::Progress;

constexpr auto kHandshakeAsk = 2s;  // one question to the engine

const char* const kNoRendezvous =
    "这个 wux 没有内置会合服务地址:请把 WUX_RENDEZVOUS 设为你能用的会合服务"
    "(自己架一个的步骤见 README 的 \"Running your own rendezvous service\")";
const char* const kOldInvite =
    "这份邀请码来自旧版 wux,里面没有配对密钥,无法确认对方身份:请对方升级 wux 后重新生成邀请码";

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
                                                          const connection::Pairing& pairing, std::string peerPubKey) {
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

// What a meeting holds for the whole run: the path manager (the run's UDP
// socket) and the rendezvous client. The client is closed, then the
// manager gives its relay back and stops, when the command ends (after the
// tunnel is down).
struct Meeting {
  std::unique_ptr<path::Manager> mgr;
  std::unique_ptr<rendezvous::httpClient> client;

  ~Meeting() {
    if (client) (void)client->Close();
    if (mgr) (void)mgr->Shutdown(unwindContext());
  }
};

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

// A peer store that cannot be written costs the next connection's
// convenience, never this one.
void warnNotSaved(const Error& err) {
  out(fmt::format("  ⚠ 没能把对方记进朋友列表(连接不受影响): {}\n", err.text()));
}

// The system side of one run: its tunnel and what the role adds. Unwinds
// in the reverse order of creation when destroyed.
class Side : public connection::Host {
 public:
  Side(CommandRun& run, const Prepared& p, const identity::Identity& id, path::Manager& mgr,
       std::shared_ptr<journal::Recorder> journal)
      : run_(run), p_(p), id_(id), mgr_(mgr), journal_(std::move(journal)) {}
  ~Side() override {
    run_.enter(Phase::Unwinding);
    if (guard_) restoreGuard(*guard_, unwindContext());
    guard_.reset();
    friendDNS_.reset();
    if (restore_) restoreExit(*restore_);
    if (tun_) (void)tun_->Down(unwindContext());
  }

  Result<bool> Handshaken(const Context& ctx) override {
    auto [asked, release] = WithTimeout(ctx, kHandshakeAsk);
    Defer done(release);
    auto stats = tun_->Stats(asked);
    if (!stats) return stats.error();
    auto it = stats->find(peerKey_);
    return it != stats->end() && it->second.LastHandshake > 0;
  }
  Error SetPins(const Context& ctx, const std::vector<Addr>& pins) override { return tun_->SetPins(ctx, pins); }
  Error SetMTU(const Context& ctx, int mtu) override { return tun_->SetMTU(ctx, mtu); }
  std::optional<std::string> ExitStatus(const Context& ctx) override {
    if (!restore_) return std::nullopt;
    return restore_->Status(ctx);
  }
  std::string TunnelName() const override { return tun_ ? tun_->Name() : ""; }

 protected:
  // Brings up a tunnel to the one peer behind the path manager: the engine
  // listens on a port the system chooses (guarded: loopback only), its peer
  // endpoint is the manager's loopback socket, the real peer (or relay),
  // the TURN server and the servers a recovery talks to are pinned to the
  // physical gateway.
  Error up(const Context& ctx, const connection::Met& met, tunnel::Role role, const Prefix& address,
           tunnel::PeerConfig peer, const connection::Servers& servers, const Prefix& address6) {
    run_.enter(Phase::Changing);
    peerKey_ = peer.PublicKey;
    tunnel::Config cfg;
    cfg.TunName = p_.tun.TunName;
    cfg.LogLevel = p_.tun.LogLevel;
    cfg.Role = role;
    cfg.PrivateKey = id_.Private;
    cfg.ListenPort = 0;
    cfg.Address = address;
    cfg.Address6 = address6;
    cfg.MTU = connection::PathMTU(met.path);
    cfg.Watchdog = engineWatchdog();
    peer.Endpoint = mgr_.EngineEndpoint();
    cfg.Peers.push_back(std::move(peer));
    cfg.Pins = connection::PathPins(met.path, mgr_.RelayServer());
    for (const Addr& a : servers.pins)
      if (std::find(cfg.Pins.begin(), cfg.Pins.end(), a) == cfg.Pins.end()) cfg.Pins.push_back(a);
    cfg.GuardPort = true;
    cfg.Journal = journal_;
    auto tun = tunnel::Open(cfg);
    if (!tun) return tun.error();
    // Held from here on, so that a failed Up is unwound too.
    tun_ = std::move(*tun);
    if (Error err = tun_->Up(ctx)) return err;
    mgr_.SetEnginePort(static_cast<uint16_t>(tun_->ListenPort()));
    testPause(run_, "up");
    if (run_.interrupted()) return Error(Canceled);
    return {};
  }

  CommandRun& run_;
  const Prepared& p_;
  const identity::Identity& id_;
  path::Manager& mgr_;
  std::shared_ptr<journal::Recorder> journal_;
  identity::Key peerKey_;
  std::unique_ptr<tunnel::Tunnel> tun_;
  std::optional<tunnel::RestoreFunc> restore_;
  std::unique_ptr<dns::Forwarder> friendDNS_;
  std::unique_ptr<guard::Guard> guard_;
};

// Runs the connection from the top of the loop until it ends or the run is
// interrupted; the system steps run here, never inside a loop callback.
void drive(CommandRun& run, connection::Connection& c) {
  c.Start();
  while (!c.Ended()) {
    Error interrupted = Loop::Current().Run(run.ctx(), [&] { return c.StepDue() || c.Ended(); });
    if (c.Ended()) break;
    if (interrupted) {
      c.Stop();
      break;
    }
    c.RunStep(run.ctx());
  }
}

// How a run ends once its connection has: by the signal during the meeting,
// as an interrupted run from the bring-up on, else with the connection's
// error.
Error finish(CommandRun& run, const connection::Connection& c, const std::string& interrupted) {
  if (run.phase() == Phase::Meeting) return run.interrupted() ? run.meetingInterrupted() : endingError(c);
  if (run.interrupted()) {
    out(interrupted);
    return {};
  }
  run.enter(Phase::Unwinding);
  return endingError(c);
}

class ProviderSide final : public Side {
 public:
  ProviderSide(CommandRun& run, const Prepared& p, const identity::Identity& id, path::Manager& mgr,
               std::shared_ptr<journal::Recorder> journal, const connection::Servers& servers, bool offer6)
      : Side(run, p, id, mgr, std::move(journal)), servers_(servers), offer6_(offer6) {}

  Error BringUp(const Context& ctx, const connection::Met& met) override {
    auto friendKey = identity::ParseKey(met.peer.PubKey);
    if (!friendKey) return Errorf("对方公钥无法解析: {}", W(friendKey.error()));
    friend_ = met.peer;
    const Prefix friendAddr = overlayAddr(false, *friendKey);
    // ipv6: the friend's /128 of the IPv6 overlay, when offered.
    std::vector<Prefix> friendAllowed{friendAddr};
    if (offer6_) friendAllowed.push_back(overlayAddr6(false, id_.Public, *friendKey));
    if (Error err = up(ctx, met, tunnel::RoleProvider, overlayAddr(true, id_.Public),
                       tunnel::PeerConfig{*friendKey, {}, friendAllowed, 25}, servers_,
                       offer6_ ? overlayAddr6(true, id_.Public, id_.Public) : Prefix()))
      return err;
    const std::string ifname = tun_->Name();
    if (ifname.empty()) return Error("拿不到 tun 网卡名,无法配置出口");
    auto restore = tunnel::EnableExit(ctx, ifname, journal_, offer6_ ? overlay6Net(id_.Public) : Prefix());
    if (!restore) return run_.interrupted() ? restore.error() : Errorf("配置出口失败: {}", W(restore.error()));
    restore_ = std::move(*restore);
    testPause(run_, "exit");
    if (run_.interrupted()) return Error(Canceled);
    // guard: the friend's DNS is answered here, on the overlay address, for
    // the whole connection.
    auto dns = startFriendDNS(overlayAddr(true, id_.Public).addr());
    if (!dns) return dns.error();
    friendDNS_ = std::move(*dns);
    // The exit is set up while the friend's first handshake is on its way;
    // 已连接 still waits for it.
    return {};
  }

  Error Connected(const Context&) override {
    if (auto store = peers::Open(peersPath())) {
      peers::Peer rec;
      rec.Name = friend_.Name;
      rec.PubKey = peerKey_;
      rec.PeerID = friend_.PeerID;
      rec.ShareExit = true;
      rec.AddedAt = peers::Time::Now();
      rec.LastSeen = peers::Time::Now();
      store->Add(rec);
      if (Error err = store->Save()) warnNotSaved(err);
    }
    if (run_.interrupted()) return Error(Canceled);
    return {};
  }

 private:
  const connection::Servers& servers_;
  bool offer6_;
  rendezvous::Endpoint friend_;
};

class JoinerSide final : public Side {
 public:
  JoinerSide(CommandRun& run, const Prepared& p, const identity::Identity& id, path::Manager& mgr,
             std::shared_ptr<journal::Recorder> journal, const connection::Servers& servers,
             const identity::Invite& inv, peers::Store& store)
      : Side(run, p, id, mgr, std::move(journal)), servers_(servers), inv_(inv), store_(store) {}

  Error BringUp(const Context& ctx, const connection::Met& met) override {
    run_.enter(Phase::Changing);
    met_ = met;
    // ipv6: tunnelled when the provider offers it, else refused by the guard.
    tunnel6_ = tunnelIPv6(p_.settings, met.peer);
    std::vector<Prefix> allowed{Prefix(Addr::V4(0, 0, 0, 0), 0)};
    if (tunnel6_) allowed.push_back(MustParsePrefix("::/0"));
    return up(ctx, met, tunnel::RoleClient, overlayAddr(false, id_.Public),
              tunnel::PeerConfig{inv_.PubKey, {}, allowed, 25}, servers_,
              tunnel6_ ? overlayAddr6(false, inv_.PubKey, id_.Public) : Prefix());
  }

  Error Connected(const Context& ctx) override {
    // guard: no IPv6 beside the tunnel, DNS through the friend, both undone
    // before the tunnel goes down.
    auto guarded = guardJoin(ctx, p_.settings, tun_->Name(), overlayAddr(true, inv_.PubKey).addr(),
                             ownIPv6(met_.path.peer, p_.stun, inv_.Rendezvous), journal_, tunnel6_);
    if (!guarded) return guarded.error();
    guard_ = std::move(*guarded);
    out(guardLine(p_.settings, guard_.get()));

    peers::Peer rec;
    rec.Name = inv_.Name;
    rec.PubKey = inv_.PubKey;
    rec.PeerID = inv_.PubKey.Fingerprint();
    rec.ShareExit = false;
    rec.AddedAt = peers::Time::Now();
    store_.Add(rec);
    if (Error err = store_.Save()) warnNotSaved(err);
    if (run_.interrupted()) return Error(Canceled);
    return {};
  }

 private:
  const connection::Servers& servers_;
  const identity::Invite& inv_;
  peers::Store& store_;
  connection::Met met_;
  bool tunnel6_ = false;
};

Result<std::unique_ptr<Meeting>> openMeeting(std::unique_ptr<rendezvous::httpClient> client) {
  auto mgr = path::Manager::Open();
  if (!mgr) return mgr.error();
  auto m = std::make_unique<Meeting>();
  m->mgr = std::move(*mgr);
  m->client = std::move(client);
  return m;
}

connection::Setup setupOf(const connection::Pairing& pairing, const connection::Servers& servers,
                          std::chrono::seconds limit) {
  connection::Setup s;
  s.pairing = pairing;
  s.servers = servers;
  s.meetingLimit = meetingLimit(limit);
  return s;
}

}  // namespace

Error cmdInvite() {
  CommandRun run;
  (void)sys::NoCoreDumps();
  auto id = loadIdentity();
  if (!id) return id.error();
  auto p = prepare("invite ");
  if (!p) return p.error();
  if (p->settings.rendezvous.empty()) return Error(kNoRendezvous);
  auto inv = identity::NewInvite(&*id, p->settings.rendezvous);
  if (!inv) return inv.error();
  if (!p->settings.token.empty()) inv->Token = p->settings.token;
  if (Error err = rendezvous::validateToken(inv->Token)) return Errorf("WUX_TOKEN: {}", W(err));
  auto keys = identity::PairingKeys::Derive(inv->Secret);
  if (!keys) return keys.error();
  connection::Pairing pairing{&*id, inv->Token, rendezvous::Role::Provider, *keys, {}};
  auto client = newClient(inv->Rendezvous, *p, pairing, "");
  if (!client) return client.error();

  if (!p->settings.token.empty()) out("  ⚠ 测试模式:会合 token 被 WUX_TOKEN 固定\n");
  // Crash safety and the exit check, before the code is printed (cli/repair).
  repairLeftovers(p->settings.stateDir);
  if (Error err = checkExitBeforeInvite(run.ctx())) return err;
  // ipv6: what this exit offers goes into the record.
  pairing.caps = providerCaps(run.ctx());
  const bool offer6 = std::find(pairing.caps.begin(), pairing.caps.end(), kCapIPv6) != pairing.caps.end();
  auto journal = journal::NewRun(p->settings.stateDir);
  out(fmt::format("把下面这行发给你要分享给的人:\n\n  wux join {}\n\n", inv->Encode()));
  out(fmt::format("  （本次会合点 {} —— 每跑一次 invite 都不同,旧码立即失效）\n\n", rvTag(inv->Token)));
  out("⚠ 他上网时,外界看到的是你家的 IP 地址。只发给你信任的人。\n");
  out("  这份邀请是一次性的。保持这个窗口开着,等他接入。\n\n");

  auto meeting = openMeeting(std::move(*client));
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  // The servers' addresses as of now: neither the meeting nor a recovery
  // needs DNS from here on.
  const connection::Servers servers = connection::ResolveServers(run.ctx(), p->stun, inv->Rendezvous);
  m.client->PinAddresses(servers.rendezvous);
  ProviderSide side(run, *p, *id, *m.mgr, journal, servers, offer6);
  std::string ifname;
  connection::Connection conn(*m.mgr, *m.client, setupOf(pairing, servers, 600s), side, [&](Progress pr) {
    if (pr != Progress::Connected) return showProgress(conn, pr);
    out(fmt::format("\n已连接 —— {} 正在通过你的网络上网（网卡 {}）。\nCtrl-C 断开并还原。\n",
                    DisplaySafe(conn.met().peer.Name), side.TunnelName()));
  });
  drive(run, conn);
  return finish(run, conn, "\n正在断开并还原系统设置…\n");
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
  connection::Pairing pairing{&*id, token, rendezvous::Role::Client, *keys, {}};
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

  auto meeting = openMeeting(std::move(*client));
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  const connection::Servers servers = connection::ResolveServers(run.ctx(), p->stun, inv->Rendezvous);
  m.client->PinAddresses(servers.rendezvous);
  JoinerSide side(run, *p, *id, *m.mgr, journal, servers, *inv, *store);
  connection::Connection conn(*m.mgr, *m.client, setupOf(pairing, servers, 120s), side, [&](Progress pr) {
    if (pr != Progress::Connected) return showProgress(conn, pr);
    out(fmt::format("\n已连接 —— 你的流量正在从 {} 的网络出去。\nCtrl-C 断开。\n", DisplaySafe(inv->Name)));
  });
  drive(run, conn);
  return finish(run, conn, "\n正在断开…\n");
}

}  // namespace wux::cli
