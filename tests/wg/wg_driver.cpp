// Runs wux's WireGuard device on a TUN and a socket of its own, for the
// interop lab tests and the benchmark.
//
//   wg_driver [OPTIONS] PRIVHEX PORT PEER...
//     PEER = PUBHEX|ENDPOINT|ALLOWED,ALLOWED|KEEPALIVE  (ENDPOINT "-": none)
//   options: --name utunN, --workers N, --no-offload, --no-roam,
//            --rekey-after S, --reject-after S, --rekey-timeout S,
//            --keepalive-timeout S, --rekey-attempt S   (shortened timers)
//
// Prints "ready NAME PORT" once up (or "error: TEXT" and exits 1), then
// answers commands on standard input:
//   status            "peer IDX ENDPOINT RX TX HANDSHAKE_UNIX" per peer,
//                     "counters tunWriteErrors=N badAuth=N replayed=N
//                     cookies=N handshakes=N", then "end"
//   initiate IDX      start a handshake now ("ok")
// End of input, SIGTERM or SIGINT end it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/loop.hpp"
#include "base/text.hpp"
#include "wg/device.hpp"

using namespace wux;
using namespace wux::wg;

namespace {

// Flushes each line because stdout into a pipe is block buffered, and a test waiting for an answer
// would otherwise not see it.
void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Takes exactly 64 lower-case hex digits; upper case is refused. Each pair builds one byte, so
// "2f" becomes 2 * 16 + 15 = 47. On a bad digit, out may already be partly filled, so use it only
// after true.
bool hexKey(const std::string& h, uint8_t* out) {
  if (h.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (char c : h.substr(2 * i, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& s) {
  say("error: " + s);
  return 1;
}

}  // namespace

// Parses options, key, port and peers first, then opens the TUN and the socket, starts the device
// on them and serves commands from the loop. A reported failure on the way prints one error line
// and exits with 1, before "ready" is printed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  DeviceConfig dc;
  dc.log.level = 2;
  TunOptions to;
  size_t i = 0;
  // Accepts fractions, so "0.5" is half a second; this lets tests shorten timers below one second.
  auto secs = [&](const std::string& v) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::stod(v))); };
  // Stops at the first argument without leading dashes, so options must come before the key; i is
  // left pointing at the key.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& o = args[i];
    // The two flags come before the missing-value test because they take no value. Options after
    // it consume theirs with ++i, and an unknown option in last place is therefore reported as
    // missing a value.
    if (o == "--no-offload") to.offloads = false;
    else if (o == "--no-roam") dc.core.roam = false;
    else if (i + 1 >= args.size()) return fail("missing value for " + o);
    else if (o == "--name") to.name = args[++i];
    else if (o == "--workers") dc.workers = std::stoul(args[++i]);
    else if (o == "--rekey-after") dc.core.timing.rekeyAfterTime = secs(args[++i]);
    else if (o == "--reject-after") dc.core.timing.rejectAfterTime = secs(args[++i]);
    else if (o == "--rekey-timeout") dc.core.timing.rekeyTimeout = secs(args[++i]);
    else if (o == "--keepalive-timeout") dc.core.timing.keepaliveTimeout = secs(args[++i]);
    else if (o == "--rekey-attempt") dc.core.timing.rekeyAttemptTime = secs(args[++i]);
    else return fail("unknown option " + o);
  }
  // The loop never moves i past the end, so the subtraction cannot wrap. Three arguments means at
  // least one peer is required.
  if (args.size() - i < 3) return fail("usage: wg_driver [OPTIONS] PRIVHEX PORT PEER...");
  if (!hexKey(args[i], dc.core.privateKey.data())) return fail("bad private key");
  const int port = std::stoi(args[i + 1]);
  for (size_t k = i + 2; k < args.size(); ++k) {
    // All four fields must be present; a peer without an endpoint still writes "-" in its place.
    auto parts = Split(args[k], '|');
    if (parts.size() != 4) return fail("bad peer " + args[k]);
    PeerConfig pc;
    if (!hexKey(parts[0], pc.publicKey.data())) return fail("bad peer key");
    if (parts[1] != "-") {
      auto ep = ParseAddrPort(parts[1]);
      if (!ep) return fail(ep.error().text());
      pc.endpoint = *ep;
    }
    for (const auto& a : Split(parts[2], ',')) {
      auto p = ParsePrefix(a);
      if (!p) return fail(p.error().text());
      pc.allowedIPs.push_back(*p);
    }
    pc.keepalive = std::chrono::seconds(std::stoi(parts[3]));
    dc.core.peers.push_back(std::move(pc));
  }
  ::signal(SIGPIPE, SIG_IGN);
  Loop& loop = Loop::Current();
  auto tun = OpenTun(to);
  if (!tun) return fail(tun.error().text());
  auto link = UdpLink::Listen(port);
  if (!link) return fail(link.error().text());
  // The configuration and the TUN are moved into the device and must not be used here afterwards.
  // The link is only lent as a pointer, so it stays owned by main.
  auto dev = Device::Start(std::move(dc), std::move(*tun), link->get());
  if (!dev) return fail(dev.error().text());
  (*link)->Attach(dev->get());
  // Printed only after the link is attached, so a caller can wait for this line before it sends
  // traffic. The gso and gro fields follow the name and port.
  say(fmt::format("ready {} {} gso={} gro={}", (*dev)->Name(), (*link)->Port(), (*link)->Segmenting(),
                  (*link)->Coalescing()));

  // Set by the signal handlers and by the end of input; the loop's predicate reads it to decide
  // when to stop.
  bool done = false;
  std::string in;
  auto h1 = loop.OnSignal(SIGTERM, [&](int) { done = true; });
  auto h2 = loop.OnSignal(SIGINT, [&](int) { done = true; });
  // Blank lines get no answer at all. An initiate without its index, or with extra words, falls
  // through to the unknown command reply.
  auto cmd = [&](const std::string& line) {
    auto w = Split(TrimSpace(line), ' ');
    if (w.empty() || w[0].empty()) return;
    Device& d = **dev;
    if (w[0] == "status") {
      for (size_t p = 0; p < d.PeerCount(); ++p) {
        const PeerStatus s = d.Status(p);
        const auto hs = std::chrono::duration_cast<std::chrono::seconds>(s.lastHandshake.time_since_epoch()).count();
        say(fmt::format("peer {} {} {} {} {}", p, s.endpoint.IsValid() ? s.endpoint.String() : "-", s.rxBytes,
                        s.txBytes, hs));
      }
      const CoreStats& c = d.ProtocolCounters();
      say(fmt::format("counters tunWriteErrors={} badAuth={} replayed={} cookies={} handshakes={} badSource={}",
                      d.Counters().tunWriteErrors, c.badAuth, c.replayed, c.cookiesSent, c.handshakesConsumed,
                      c.badSource));
      // The number of peer lines varies, so this marks where the answer stops.
      say("end");
    } else if (w[0] == "initiate" && w.size() == 2) {
      d.Initiate(std::stoul(w[1]));
      say("ok");
    } else {
      say("error: unknown command");
    }
  };
  auto stdinWatch = loop.Watch(0, POLLIN, [&](short) {
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    // End of input and a read error both end the program; an unfinished last line left in the
    // buffer is not run.
    if (n <= 0) {
      done = true;
      return;
    }
    // A read may cut a line or bring several, so bytes collect here and only whole lines are run.
    // If "sta" arrives first and then "tus\nini", status runs and "ini" waits for the next read.
    in.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
      const std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      cmd(line);
    }
  });
  (void)loop.Run(Context::Background(), [&] { return done; });
  return 0;
}
