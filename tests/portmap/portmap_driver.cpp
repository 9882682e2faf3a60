// Runs the port mapper on a socket of its own inside a lab namespace and
// prints what came out, one fact per line, for the lab tests.
//
//   portmap_driver map [--proto pcp,natpmp,upnp] [--state DIR] [--lifetime S]
//                      [--hold] [--close-after-ms N]
//   portmap_driver punch --me FILE --peer FILE [--timeout S] [--no-portmap]
//
// Binds a UDP socket (the "run's port"), asks for mappings of it through
// the default gateway, journals in DIR (a run's journal) when given.
// Lines: "port N", "first PROTO ADDR" or "first none", "held PROTO ADDR",
// "outcome PROTO granted|failed|canceled|pending", "holding", "closed",
// "error: TEXT". With --hold it answers every datagram on its socket with
// "pong" until SIGTERM or SIGINT, then closes; --close-after-ms closes
// that long after the start, whatever is still out.
//
// punch: what a meeting does with a router that maps ports, on one
// socket: the mapping is asked for while STUN gathers (WUX_STUN_SERVERS)
// and waited for at most 250 ms after; its address joins the candidates,
// which go to FILE; then it punches to the peer's (from the peer's FILE).
// Lines: "gather_ms N" (to the end of the mapping's wait), "mapping PROTO
// ADDR" or "mapping none", "cand ADDR", "punch_ms N", "punched ADDR" or
// "error: TEXT".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "journal/journal.hpp"
#include "nat/nat.hpp"
#include "portmap/portmap.hpp"

using namespace wux;
using namespace wux::portmap;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string opt(std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return def;
}

bool flag(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::string outcomeText(Outcome o) {
  switch (o) {
    case Outcome::Pending: return "pending";
    case Outcome::Granted: return "granted";
    case Outcome::Failed: return "failed";
    case Outcome::Canceled: return "canceled";
  }
  return "?";
}

int mapCmd(std::vector<std::string> args) {
  std::vector<Protocol> protos;
  for (const auto& p : Split(opt(args, "--proto", "pcp,natpmp,upnp"), ',')) {
    if (p == "pcp") protos.push_back(Protocol::PCP);
    if (p == "natpmp") protos.push_back(Protocol::NATPMP);
    if (p == "upnp") protos.push_back(Protocol::UPnP);
  }
  const std::string state = opt(args, "--state", "");
  const int lifetime = std::stoi(opt(args, "--lifetime", "7200"));
  const int closeAfter = std::stoi(opt(args, "--close-after-ms", "0"));
  const bool hold = flag(args, "--hold");

  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
  if (!fd) return say("error: " + fd.error().text()), 1;
  sockaddr_storage ss{};
  socklen_t len = AddrPort(Addr::V4(0, 0, 0, 0), 0).ToSockaddr(ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return say("error: bind"), 1;
  len = sizeof ss;
  (void)::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t port = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port();
  say(fmt::format("port {}", port));

  auto route = DefaultRoute();
  if (!route) return say("error: " + route.error().text()), 1;
  std::shared_ptr<journal::Recorder> rec;
  if (!state.empty()) rec = journal::NewRun(state);
  Options o{.Port = port, .Lifetime = std::chrono::seconds(lifetime), .Journal = rec.get(),
            .Description = "wux " + (rec ? rec->Tag() : std::string("driver")), .Protocols = protos};
  Loop& loop = Loop::Current();
  Mapper m(o);
  bool first = false, stop = false;
  m.Start(*route, [&](std::optional<Mapping> mp) {
    first = true;
    say(mp ? fmt::format("first {} {}", Name(mp->Proto), mp->External.String()) : "first none");
  });
  auto sigTerm = loop.OnSignal(SIGTERM, [&](int) { stop = true; }, true);
  auto sigInt = loop.OnSignal(SIGINT, [&](int) { stop = true; }, true);
  Loop::Handle closer;
  if (closeAfter > 0) closer = loop.After(std::chrono::milliseconds(closeAfter), [&] { stop = true; });
  auto pong = loop.Watch(*fd, POLLIN, [&](short) {
    uint8_t buf[1500];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    while (::recvfrom(*fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) >= 0) {
      (void)::sendto(*fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
      fl = sizeof from;
    }
  });

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  (void)loop.Run(ctx, [&] { return stop || (m.Settled() && first); });
  cancel();
  for (const auto& h : m.Held()) say(fmt::format("held {} {}", Name(h.Proto), h.External.String()));
  if (hold && !stop) {
    say("holding");
    (void)loop.Run(Context::Background(), [&] { return stop; });
  }
  for (Protocol p : protos) say(fmt::format("outcome {} {}", Name(p), outcomeText(m.OutcomeOf(p))));
  auto [cctx, ccancel] = WithTimeout(Context::Background(), 5s);
  Error err = m.Close(cctx);
  ccancel();
  for (Protocol p : protos) say(fmt::format("after {} {}", Name(p), outcomeText(m.OutcomeOf(p))));
  if (err) say("close error: " + err.text());
  say("closed");
  ::close(*fd);
  return 0;
}

long long msSince(TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::vector<std::string> stunServers() {
  std::vector<std::string> list;
  if (const char* env = std::getenv("WUX_STUN_SERVERS")) {
    for (const auto& part : Split(env, ',')) {
      if (auto entry = TrimSpace(part); !entry.empty()) list.emplace_back(entry);
    }
  }
  return list;
}

bool waitForFile(const std::string& path, Duration limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (::access(path.c_str(), R_OK) == 0) return true;
    ::usleep(20000);
  }
  return false;
}

int punchCmd(std::vector<std::string> args) {
  const std::string me = opt(args, "--me", ""), peerFile = opt(args, "--peer", "");
  const auto timeout = std::chrono::seconds(std::stoi(opt(args, "--timeout", "10")));
  const bool noPortmap = flag(args, "--no-portmap");
  auto conn = nat::UDPConn::ListenUDP4();
  if (!conn) return say("error: " + conn.error().text()), 1;
  auto port = nat::localPort(&*conn);
  if (!port) return say("error: " + port.error().text()), 1;

  const TimePoint t0 = Clock::now();
  std::unique_ptr<Mapper> m;
  bool answered = false;
  if (auto route = DefaultRoute(); route && !noPortmap) {
    m = std::make_unique<Mapper>(Options{.Port = static_cast<uint16_t>(*port), .Description = "wux bench"});
    m->Start(*route, [&](std::optional<Mapping>) { answered = true; });
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  Defer d(cancel);
  auto own = nat::Gather(ctx, &*conn, stunServers());
  if (!own) return say("error: " + own.error().text()), 1;
  if (m && !answered) {
    auto [wctx, wcancel] = WithTimeout(ctx, 250ms);
    (void)Loop::Current().Run(wctx, [&] { return answered; });
    wcancel();
  }
  say(fmt::format("gather_ms {}", msSince(t0)));
  auto mapping = m ? m->Current() : std::nullopt;
  say(mapping ? fmt::format("mapping {} {}", Name(mapping->Proto), mapping->External.String()) : "mapping none");
  if (mapping && std::none_of(own->begin(), own->end(), [&](const nat::Candidate& c) { return c.Addr == mapping->External; }))
    own->push_back({mapping->External, nat::CandidateSrflx});
  {
    std::ofstream f(me + ".tmp");
    for (const auto& c : *own) {
      f << c.Addr.String() << "\n";
      say("cand " + c.Addr.String());
    }
  }
  std::rename((me + ".tmp").c_str(), me.c_str());
  if (!waitForFile(peerFile, 30s)) return say("error: peer candidates never came"), 1;
  std::vector<nat::Candidate> peer;
  std::ifstream in(peerFile);
  for (std::string line; std::getline(in, line);) {
    if (auto ap = ParseAddrPort(line)) peer.push_back({*ap, nat::CandidateSrflx});
  }
  auto [pctx, pcancel] = WithTimeout(Context::Background(), timeout);
  Defer pd(pcancel);
  const TimePoint p0 = Clock::now();
  auto r = nat::Punch(pctx, &*conn, peer);
  say(fmt::format("punch_ms {}", msSince(p0)));
  say(r ? "punched " + r->String() : "error: " + r.error().text());
  if (m) {
    auto [cctx, ccancel] = WithTimeout(Context::Background(), 2s);
    (void)m->Close(cctx);
    ccancel();
  }
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string cmd = args.empty() ? "" : args[0];
  if (cmd != "map" && cmd != "punch") {
    std::cerr << "usage: portmap_driver map|punch [options]\n";
    return 2;
  }
  args.erase(args.begin());
  return cmd == "map" ? mapCmd(args) : punchCmd(args);
}
