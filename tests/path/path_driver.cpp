// Runs one side of a pairing through the path manager inside a lab
// namespace, with a real wireguard-go engine behind it.
//
//   path_driver --role P|C --me FILE --peer FILE --key HEX
//               [--turn ADDR --secret S] [--timeout S] [--tun NAME]
//
// Gathers on the manager's socket, allocates on the TURN server when one
// is given, writes its candidates, relay and WireGuard key to FILE, waits
// for the peer's FILE, punches with the relay fallback, brings the tunnel
// up (engine port chosen by the system, endpoint the manager's loopback
// socket, pins to the real peer and the TURN server, the engine's port
// guarded) and forwards until SIGTERM or SIGINT; then the tunnel goes down
// and the allocation is given back. Overlay addresses: provider 10.72.0.1,
// client 10.72.0.2 (the client sends everything into the tunnel).
// Lines: "relay A", "path LEG A", "up IFNAME PORT", "counters IN OUT DROP",
// "down ok", "released STATE", "error: TEXT".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/loop.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"
#include "nat/nat.hpp"
#include "nat/punch.hpp"
#include "nat/turn_codec.hpp"
#include "path/punch.hpp"
#include "tunnel/tunnel.hpp"

using namespace wux;
using namespace std::chrono_literals;

namespace {

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int fail(const std::string& what, const Error& e) {
  std::string t = e.text();
  for (char& c : t)
    if (c == '\n') c = '|';
  say("error: " + what + ": " + t);
  return 1;
}

std::vector<std::string> stunServers() {
  std::vector<std::string> list;
  if (const char* env = std::getenv("WUX_STUN_SERVERS"))
    for (const auto& part : Split(env, ','))
      if (auto e = TrimSpace(part); !e.empty()) list.emplace_back(e);
  return list;
}

struct PeerFile {
  identity::Key pub;
  std::vector<AddrPort> cands, relays;
};

std::optional<PeerFile> readPeer(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("end\n") == std::string::npos) return std::nullopt;
  PeerFile f;
  std::istringstream lines(text);
  std::string key, val;
  while (lines >> key) {
    if (key == "end") break;
    lines >> val;
    if (key == "pub") f.pub = *identity::ParseKey(val);
    if (key == "cand") f.cands.push_back(MustParseAddrPort(val));
    if (key == "relay") f.relays.push_back(MustParseAddrPort(val));
  }
  return f;
}

nat::TurnCredentials credentials(const std::string& secret) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + 1h)
                          .count();
  const std::string user = std::to_string(expiry) + ":lab";
  return {user, nat::TurnSecretPassword(secret, user)};
}

std::vector<Addr> pinsFor(const path::Path& p, const std::optional<AddrPort>& turn) {
  std::vector<Addr> pins{p.leg == path::Leg::RelayOwn && turn ? turn->addr() : p.peer.addr()};
  if (turn && turn->addr() != pins[0]) pins.push_back(turn->addr());
  return pins;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  const bool provider = f["--role"] == "P";
  Loop& loop = Loop::Current();
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool stop = false;
  auto onSig = [&](int) { stop = true; };
  auto h1 = loop.OnSignal(SIGTERM, onSig), h2 = loop.OnSignal(SIGINT, onSig);

  auto id = identity::Generate(provider ? "p" : "c");
  if (!id) return fail("identity", id.error());
  auto m = path::Manager::Open();
  if (!m) return fail("open", m.error());
  path::Manager& mgr = **m;
  auto cands = nat::Gather(ctx, &mgr, stunServers());
  if (!cands) return fail("gather", cands.error());

  std::optional<AddrPort> turn;
  if (!f["--turn"].empty()) {
    turn = MustParseAddrPort(f["--turn"]);
    bool settled = false;
    auto relayEvents = mgr.SubscribeEvents([&](const path::Event& ev) {
      settled = true;
      if (ev.type == path::Event::Type::RelayFailed) say("relay-failed " + ev.err.text());
    });
    if (Error e = mgr.StartRelay(*turn, credentials(f["--secret"]))) return fail("relay", e);
    auto [c5, r5] = WithTimeout(ctx, 5s);
    (void)loop.Run(c5, [&] { return settled; });
    r5();
    if (auto r = mgr.Relayed()) say("relay " + r->String());
  }

  std::string mine = "pub " + id->Public.String() + "\n";
  for (const auto& c : *cands) mine += "cand " + c.Addr.String() + "\n";
  if (auto r = mgr.Relayed()) mine += "relay " + r->String() + "\n";
  std::ofstream(f["--me"]) << mine << "end\n";

  std::optional<PeerFile> peer;
  for (int i = 0; i < 600 && !(peer = readPeer(f["--peer"])); ++i) (void)SleepCtx(ctx, 100ms);
  if (!peer) return fail("peer", Error("no peer file"));

  nat::ProbeAuth auth;
  for (size_t i = 0; i < 32; ++i) auth.Key[i] = static_cast<uint8_t>(std::stoi(f["--key"].substr(2 * i, 2), nullptr, 16));
  auth.Role = provider ? nat::ProbeRole::Provider : nat::ProbeRole::Client;
  auto [pctx, prel] = WithTimeout(ctx, std::chrono::seconds(std::stoi(f.count("--timeout") ? f["--timeout"] : "30")));
  auto path = path::PunchWithRelay(pctx, mgr, peer->cands, peer->relays, auth);
  prel();
  if (!path) return fail("punch", path.error());
  say("path " + path->String());

  tunnel::Config cfg;
  cfg.TunName = f.count("--tun") ? f["--tun"] : "utun";
  cfg.Role = provider ? tunnel::RoleProvider : tunnel::RoleClient;
  cfg.PrivateKey = id->Private;
  cfg.ListenPort = 0;
  cfg.Address = Prefix(provider ? Addr::V4(10, 72, 0, 1) : Addr::V4(10, 72, 0, 2), 32);
  cfg.MTU = path->relayed() ? 1380 : 0;
  cfg.Peers.push_back({peer->pub, mgr.EngineEndpoint(),
                       {provider ? Prefix(Addr::V4(10, 72, 0, 2), 32) : Prefix(Addr::V4(0, 0, 0, 0), 0)}, 25});
  cfg.Pins = pinsFor(*path, mgr.RelayServer());
  cfg.GuardPort = true;
  auto tun = tunnel::Open(cfg);
  if (!tun) return fail("open tunnel", tun.error());
  if (Error e = (*tun)->Up(ctx)) return fail("up", e);
  mgr.SetEnginePort(static_cast<uint16_t>((*tun)->ListenPort()));
  say("up " + (*tun)->Name() + " " + std::to_string((*tun)->ListenPort()));

  (void)loop.Run(ctx, [&] { return stop; });
  const auto& n = mgr.counters();
  say("counters " + std::to_string(n.toEngine) + " " + std::to_string(n.fromEngine) + " " + std::to_string(n.dropped));
  Error down = (*tun)->Down(Context::Background());
  say(down ? "down error: " + down.text() : "down ok");
  (void)mgr.Shutdown(Context::Background());
  say("released " + std::to_string(static_cast<int>(mgr.RelayState())));
  return down ? 1 : 0;
}
