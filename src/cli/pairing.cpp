// invite and join: meet, bring the tunnel up, hold it until a signal, unwind.
//
// Everything a run creates is released on every way out in the reverse
// order of creation: exit restore, tunnel Down, rendezvous Close, deadline.
// A signal during the meeting ends the waits and then the process, by the
// signal; from the start of the bring-up it ends the step in progress, and
// the run unwinds what it did and ends as an interrupted run does.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/cmds.hpp"
#include "cli/meeting.hpp"
#include "base/sys.hpp"
#include "cli/repair.hpp"
#include "cli/run.hpp"
#include "journal/journal.hpp"
#include "peers/peers.hpp"
#include "tunnel/tunnel.hpp"

#ifndef WUX_DEFAULT_RENDEZVOUS
#define WUX_DEFAULT_RENDEZVOUS "https://rv.wux.example"
#endif

namespace wux::cli {

namespace {

using namespace std::chrono_literals;
using Phase = CommandRun::Phase;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string rendezvousURL() {
  std::string u = env("WUX_RENDEZVOUS");
  return u.empty() ? WUX_DEFAULT_RENDEZVOUS : u;
}

// What a meeting holds: the UDP socket, the meeting's deadline and the
// rendezvous client. The client is closed, then the deadline released,
// when the command ends.
struct Meeting {
  nat::UDPConn sock;
  Context ctx = Context::Background();
  CancelFunc release;
  std::unique_ptr<rendezvous::Client> client;

  ~Meeting() {
    if (client) (void)client->Close();
    if (release) release();
  }
};

Result<std::unique_ptr<Meeting>> openMeeting(const CommandRun& run, const std::string& rendezvous,
                                             std::chrono::seconds limit) {
  auto sock = nat::UDPConn::ListenUDP4();
  if (!sock) return sock.error();
  auto [ctx, release] = WithTimeout(run.ctx(), meetingLimit(limit));
  auto m = std::make_unique<Meeting>();
  m->sock = std::move(*sock);
  m->ctx = ctx;
  m->release = release;
  rendezvous::Options opts;
  opts.allowHTTP = env("WUX_ALLOW_HTTP") == "1";
  m->client = rendezvous::New(rendezvous, std::move(opts));
  return m;
}

// Hands the punched path to WireGuard: reads the socket's port, closes the
// socket so the device can bind it, and brings up a tunnel to the one peer.
Result<std::unique_ptr<tunnel::Tunnel>> bringUp(Meeting& m, tunnel::Role role, const identity::Identity& id,
                                                const Prefix& address, tunnel::PeerConfig peer,
                                                std::shared_ptr<journal::Recorder> journal) {
  auto port = nat::localPort(&m.sock);
  (void)m.sock.Close();
  if (!port) return port.error();
  auto settings = tunnel::ParseSettings(env("WUX_TUN_NAME"), env("WUX_WG_DEBUG"));
  if (!settings) return settings.error();
  tunnel::Config cfg;
  cfg.TunName = settings->TunName;
  cfg.LogLevel = settings->LogLevel;
  cfg.Role = role;
  cfg.PrivateKey = id.Private;
  cfg.ListenPort = *port;
  cfg.Address = address;
  cfg.MTU = 0;
  cfg.Peers.push_back(std::move(peer));
  cfg.Journal = std::move(journal);
  auto tun = tunnel::Open(cfg);
  if (!tun) return tun.error();
  if (Error err = (*tun)->Up()) return err;
  return std::move(*tun);
}

}  // namespace

Error cmdInvite() {
  CommandRun run;
  (void)sys::NoCoreDumps();
  auto id = loadIdentity();
  if (!id) return id.error();
  auto inv = identity::NewInvite(&*id, rendezvousURL());
  if (!inv) return inv.error();
  if (std::string t = env("WUX_TOKEN"); !t.empty()) {
    inv->Token = t;
    out("  ⚠ 测试模式:会合 token 被 WUX_TOKEN 固定\n");
  }
  // Crash safety and the exit check, before the code is printed (cli/repair).
  const std::string stateDir = runStateDir();
  repairLeftovers(stateDir);
  if (Error err = checkExitBeforeInvite(run.ctx())) return err;
  auto journal = journal::NewRun(stateDir);

  out(fmt::format("把下面这行发给你要分享给的人:\n\n  wux join {}\n\n", inv->Encode()));
  out(fmt::format("  （本次会合点 {} —— 每跑一次 invite 都不同,旧码立即失效）\n\n", rvTag(inv->Token)));
  out("⚠ 他上网时,外界看到的是你家的 IP 地址。只发给你信任的人。\n");
  out("  这份邀请是一次性的。保持这个窗口开着,等他接入。\n\n");

  auto meeting = openMeeting(run, inv->Rendezvous, 600s);
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  auto met = connect(m.ctx, &m.sock, *id, *m.client, inv->Token);
  if (!met) return run.interrupted() ? run.meetingInterrupted() : met.error();
  auto friendKey = identity::ParseKey(met->endpoint.PubKey);
  if (!friendKey) return Errorf("对方公钥无法解析: {}", W(friendKey.error()));

  run.enter(Phase::Changing);
  const Prefix friendAddr = overlayAddr(false, *friendKey);
  auto tun = bringUp(m, tunnel::RoleProvider, *id, overlayAddr(true, id->Public),
                     tunnel::PeerConfig{*friendKey, met->peer, {friendAddr}, 25}, journal);
  const std::string interrupted = "\n正在断开并还原系统设置…\n";
  auto endInterrupted = [&] {
    out(interrupted);
    return Error();
  };
  if (!tun) return run.interrupted() ? endInterrupted() : tun.error();
  Defer down([&] { (void)(*tun)->Down(); });
  Defer unwinding([&] { run.enter(Phase::Unwinding); });
  testPause(run, "up");
  if (run.interrupted()) return endInterrupted();

  const std::string ifname = (*tun)->Name();
  if (ifname.empty()) return Error("拿不到 tun 网卡名,无法配置出口");
  auto restore = tunnel::EnableExit(Context::Background(), ifname, journal);
  if (!restore) return run.interrupted() ? endInterrupted() : Errorf("配置出口失败: {}", W(restore.error()));
  Defer restoreExit([&] {
    if (Error err = (*restore)()) {
      std::string text = fmt::format("⚠ 还原系统设置失败: {}\n", err.text());
      std::fflush(stdout);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  });
  Defer unwindingAgain([&] { run.enter(Phase::Unwinding); });
  testPause(run, "exit");
  if (run.interrupted()) return endInterrupted();

  if (auto store = peers::Open(peersPath())) {
    peers::Peer p;
    p.Name = met->endpoint.Name;
    p.PubKey = *friendKey;
    p.PeerID = met->endpoint.PeerID;
    p.ShareExit = true;
    p.AddedAt = peers::Time::Now();
    p.LastSeen = peers::Time::Now();
    store->Add(p);
    (void)store->Save();
  }
  if (run.interrupted()) return endInterrupted();

  out(fmt::format("\n已连接 —— {} 正在通过你的网络上网（网卡 {}）。\nCtrl-C 断开并还原。\n", met->endpoint.Name, ifname));
  run.waitSignal();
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
  out(fmt::format("邀请来自  {}\n指纹      {}\n\n", inv->Name, inv->PubKey.Fingerprint()));
  std::string token = inv->Token;
  if (std::string t = env("WUX_TOKEN"); !t.empty()) {
    token = t;
    out("⚠ 测试模式:会合 token 被 WUX_TOKEN 覆盖\n");
  }
  out("请和对方核对这个指纹一致,再继续。\n");
  out(fmt::format("本次会合点 {}\n\n", rvTag(token)));

  // Crash safety (cli/repair).
  const std::string stateDir = runStateDir();
  repairLeftovers(stateDir);
  auto journal = journal::NewRun(stateDir);

  auto meeting = openMeeting(run, inv->Rendezvous, 120s);
  if (!meeting) return meeting.error();
  Meeting& m = **meeting;
  auto met = connect(m.ctx, &m.sock, *id, *m.client, token);
  if (!met) return run.interrupted() ? run.meetingInterrupted() : met.error();

  auto store = peers::Open(peersPath());
  if (!store) return store.error();
  peers::Peer p;
  p.Name = inv->Name;
  p.PubKey = inv->PubKey;
  p.PeerID = inv->PubKey.Fingerprint();
  p.ShareExit = false;
  p.AddedAt = peers::Time::Now();
  store->Add(p);
  if (Error err = store->Save()) return err;

  run.enter(Phase::Changing);
  auto tun = bringUp(m, tunnel::RoleClient, *id, overlayAddr(false, id->Public),
                     tunnel::PeerConfig{inv->PubKey, met->peer, {Prefix(Addr::V4(0, 0, 0, 0), 0)}, 25}, journal);
  const std::string interrupted = "\n正在断开…\n";
  if (!tun) {
    if (!run.interrupted()) return tun.error();
    out(interrupted);
    return {};
  }
  Defer down([&] { (void)(*tun)->Down(); });
  Defer unwinding([&] { run.enter(Phase::Unwinding); });
  testPause(run, "up");
  if (run.interrupted()) {
    out(interrupted);
    return {};
  }

  out(fmt::format("\n已连接 —— 你的流量正在从 {} 的网络出去。\nCtrl-C 断开。\n", inv->Name));
  run.waitSignal();
  run.enter(Phase::Unwinding);
  out(interrupted);
  return {};
}

}  // namespace wux::cli
