// Drives one tunnel for the namespace tests and the benchmark.
//
//   tunnel_driver ROLE PRIVHEX PORT ADDR MTU PEER...
//     ROLE client|provider; PEER = PUBHEX|ENDPOINT|ALLOWED,ALLOWED|KEEPALIVE
//     (ENDPOINT and ALLOWED may be "-" for none)
//
// Opens the tunnel and brings it up ("up NAME" or "up error: TEXT"), then
// reads commands from standard input, one answer line each:
//   up | down | exit (EnableExit) | restore | stats | name | port
//   exit [lan] [rate=RATE] [friend=PREFIX,PREFIX]... (ExitOptions; no lan:
//   the friends reach the internet only)
//   refresh (the exit's Refresh: "refresh ok" or "refresh error: TEXT")
//   status (the exit's status code: "status " and the code, "" when fine)
//   cycle N   (Down then Up N times: "cycle N DOWN_MS UP_MS", the means)
// End of input or SIGTERM/SIGINT: restore (when exit was enabled), Down,
// "down ok" or "down error: TEXT", and the process ends.
// With WUX_STATE_DIR set, the run keeps its journal there, as wux does.
//
//   tunnel_driver fw6 IF EXITIF PREFIX6
// Opens the host's firewall for IPv6 from PREFIX6 forwarded from IF out
// through EXITIF ("fw6 ok" or "fw6 error: TEXT"), then answers "status"
// and "restore" ("restore ok" / "restore error: TEXT") until the end of
// its input, which restores too.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/loop.hpp"
#include "base/text.hpp"
#include "journal/journal.hpp"
#include "tunnel/internal.hpp"
#include "tunnel/tunnel.hpp"

using namespace wux;
using namespace wux::tunnel;

namespace {

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

std::string oneLine(const Error& e) {
  std::string s = e.text();
  for (char& c : s)
    if (c == '\n') c = '|';
  return s;
}

bool parseHexKey(const std::string& h, identity::Key& k) {
  if (h.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (char c : h.substr(2 * i, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    k.b[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string hexKey(const identity::Key& k) {
  std::string s;
  for (uint8_t b : k.b) s += fmt::format("{:02x}", b);
  return s;
}

int usage() {
  std::fprintf(stderr, "usage: tunnel_driver ROLE PRIVHEX PORT ADDR MTU PEER...\n");
  return 2;
}

bool toInt(const std::string& s, int& out) {
  auto v = parseInt(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
  out = static_cast<int>(*v);
  return true;
}

int fw6(const std::string& in, const std::string& out, const std::string& prefix) {
  auto p = ParsePrefix(prefix);
  if (!p) return usage();
  std::shared_ptr<journal::Recorder> j;
  if (const char* dir = std::getenv("WUX_STATE_DIR"); dir && *dir) j = journal::NewRun(dir);
  auto r = OpenIPv6Forwarding(Context::Background(), in, out, *p, j);
  if (!r) {
    say("fw6 error: " + oneLine(r.error()));
    return 1;
  }
  say("fw6 ok");
  std::string line;
  for (char buf[256]; std::fgets(buf, sizeof buf, stdin);) {
    line = std::string(TrimSpace(buf));
    if (line == "status") say("status " + r->Status(Context::Background()));
    if (line == "restore") break;
  }
  Error e = (*r)();
  say(e ? "restore error: " + oneLine(e) : "restore ok");
  return 0;
}

const char* envOr(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fw6") return fw6(argv[2], argv[3], argv[4]);
  if (argc < 7) return usage();
  Config c;
  c.Role = std::string(argv[1]) == "provider" ? RoleProvider : RoleClient;
  if (!parseHexKey(argv[2], c.PrivateKey)) return usage();
  auto addr = ParsePrefix(argv[4]);
  if (!toInt(argv[3], c.ListenPort) || !toInt(argv[5], c.MTU) || !addr) return usage();
  c.Address = *addr;
  for (int i = 6; i < argc; ++i) {
    auto f = Split(argv[i], '|');
    if (f.size() != 4) return usage();
    PeerConfig p;
    if (!parseHexKey(f[0], p.PublicKey) || !toInt(f[3], p.Keepalive)) return usage();
    if (f[1] != "-") {
      auto ep = ParseAddrPort(f[1]);
      if (!ep) return usage();
      p.Endpoint = *ep;
    }
    if (f[2] != "-")
      for (const auto& a : Split(f[2], ',')) {
        auto pre = ParsePrefix(a);
        if (!pre) return usage();
        p.AllowedIPs.push_back(*pre);
      }
    c.Peers.push_back(p);
  }
  // Like the command line: the settings come from the environment.
  auto settings = ParseSettings(envOr("WUX_TUN_NAME"), envOr("WUX_WG_DEBUG"));
  if (!settings) {
    say("open error: " + oneLine(settings.error()));
    return 1;
  }
  c.TunName = settings->TunName;
  c.LogLevel = settings->LogLevel;
  if (const char* dir = std::getenv("WUX_STATE_DIR"); dir && *dir) c.Journal = journal::NewRun(dir);

  // Everything waits on this thread's loop: standard input, the signals,
  // and the engine's log while a command runs.
  Loop& loop = Loop::Current();
  bool quit = false;
  std::string pending;
  std::vector<Loop::Handle> sigs;
  for (int sig : {SIGTERM, SIGINT}) sigs.push_back(loop.OnSignal(sig, [&](int) { quit = true; }));
  Loop::Handle in;
  in = loop.Watch(STDIN_FILENO, POLLIN, [&](short) {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      quit = true;
      in.Reset();
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
  });

  auto t = Open(c);
  if (!t) {
    say("open error: " + oneLine(t.error()));
    return 1;
  }
  Tunnel& tun = **t;
  if (Error e = tun.Up()) {
    say("up error: " + oneLine(e));
    return 1;
  }
  say("up " + tun.Name());

  RestoreFunc restore;
  while (!quit) {
    (void)loop.Run(Context::Background(), [&] { return quit || pending.find('\n') != std::string::npos; });
    size_t nl;
    while (!quit && (nl = pending.find('\n')) != std::string::npos) {
      std::string line(TrimSpace(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
      if (line == "up") {
        Error e = tun.Up();
        say(e ? "up error: " + oneLine(e) : "up " + tun.Name());
      } else if (line == "down") {
        Error e = tun.Down();
        say(e ? "down error: " + oneLine(e) : "down ok");
      } else if (line == "exit" || line.starts_with("exit ")) {
        ExitOptions o;
        std::string bad;
        for (const std::string& w : Split(line.substr(4), ' ')) {
          if (w.empty()) continue;
          if (w == "lan") {
            o.AllowLAN = true;
          } else if (w.starts_with("rate=")) {
            auto r = ParseRate(w.substr(5));
            if (r) o.Rate = *r;
            else bad = oneLine(r.error());
          } else if (w.starts_with("friend=")) {
            o.Friends.emplace_back();
            for (const std::string& p : Split(w.substr(7), ','))
              if (auto pr = ParsePrefix(p)) o.Friends.back().push_back(*pr);
          } else {
            bad = "unknown option " + w;
          }
        }
        if (!bad.empty()) {
          say("exit error: " + bad);
          continue;
        }
        auto r = EnableExit(Context::Background(), tun.Name(), c.Journal, o);
        if (r) restore = *r;
        say(r ? "exit ok" : "exit error: " + oneLine(r.error()));
      } else if (line == "refresh") {
        Error e = restore ? restore.Refresh(Context::Background()) : Error();
        say(e ? "refresh error: " + oneLine(e) : "refresh ok");
      } else if (line == "restore") {
        Error e = restore ? restore() : Error();
        say(e ? "restore error: " + oneLine(e) : "restore ok");
      } else if (line == "stats") {
        auto s = tun.Stats();
        if (!s) {
          say("stats error: " + oneLine(s.error()));
        } else {
          std::string out = "stats";
          for (const auto& [k, v] : *s)
            out += fmt::format(" {}:{}:{}:{}", hexKey(k), v.RxBytes, v.TxBytes, v.LastHandshake);
          say(out);
        }
      } else if (line == "status") {
        say("status " + (restore ? restore.Status(Context::Background()) : std::string("no exit")));
      } else if (line == "port") {
        say(fmt::format("port {}", tun.ListenPort()));
      } else if (line.starts_with("cycle ")) {
        int n = 0;
        if (!toInt(line.substr(6), n) || n <= 0) {
          say("cycle error: bad count");
          continue;
        }
        double downMs = 0, upMs = 0;
        Error e;
        for (int i = 0; i < n && !e; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          e = tun.Down();
          auto t1 = std::chrono::steady_clock::now();
          if (!e) e = tun.Up();
          auto t2 = std::chrono::steady_clock::now();
          downMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
          upMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        }
        say(e ? "cycle error: " + oneLine(e) : fmt::format("cycle {} {:.1f} {:.1f}", n, downMs / n, upMs / n));
      } else if (line == "name") {
        say("name " + tun.Name());
      } else if (line == "quit") {
        quit = true;
      }
    }
  }
  if (restore) {
    if (Error e = restore()) say("restore error: " + oneLine(e));
  }
  Error e = tun.Down();
  say(e ? "down error: " + oneLine(e) : "down ok");
  return e ? 1 : 0;
}
