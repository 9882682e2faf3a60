// Runs the port mapper on a socket of its own inside a lab namespace and
// prints what came out, one fact per line, for the lab tests.
//
//   portmap_driver map [--proto pcp,natpmp,upnp] [--state DIR] [--lifetime S]
//                      [--hold] [--close-after-ms N]
//
// Binds a UDP socket (the "run's port"), asks for mappings of it through
// the default gateway, journals in DIR (a run's journal) when given.
// Lines: "port N", "first PROTO ADDR" or "first none", "held PROTO ADDR",
// "outcome PROTO granted|failed|canceled|pending", "holding", "closed",
// "error: TEXT". With --hold it answers every datagram on its socket with
// "pong" until SIGTERM or SIGINT, then closes; --close-after-ms closes
// that long after the start, whatever is still out.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "journal/journal.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "map") {
    std::cerr << "usage: portmap_driver map [options]\n";
    return 2;
  }
  args.erase(args.begin());
  return mapCmd(args);
}
