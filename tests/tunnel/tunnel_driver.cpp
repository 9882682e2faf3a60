// Drives one tunnel for the namespace tests and the benchmark.
//
//   tunnel_driver ROLE PRIVHEX PORT ADDR MTU PEER...
//     ROLE client|provider; PEER = PUBHEX|ENDPOINT|ALLOWED,ALLOWED|KEEPALIVE
//     (ENDPOINT and ALLOWED may be "-" for none)
//
// Opens the tunnel and brings it up ("up NAME" or "up error: TEXT"), then
// reads commands from standard input, one answer line each:
//   up | down | exit (EnableExit) | restore | stats | name
//   cycle N   (Down then Up N times: "cycle N DOWN_MS UP_MS", the means)
// End of input or SIGTERM/SIGINT: restore (when exit was enabled), Down,
// "down ok" or "down error: TEXT", and the process ends.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/text.hpp"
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
  for (size_t i = 0; i < 32; ++i) k.b[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return usage();
  Config c;
  c.Role = std::string(argv[1]) == "provider" ? RoleProvider : RoleClient;
  if (!parseHexKey(argv[2], c.PrivateKey)) return usage();
  c.ListenPort = std::atoi(argv[3]);
  c.Address = MustParsePrefix(argv[4]);
  c.MTU = std::atoi(argv[5]);
  for (int i = 6; i < argc; ++i) {
    auto f = Split(argv[i], '|');
    if (f.size() != 4) return usage();
    PeerConfig p;
    if (!parseHexKey(f[0], p.PublicKey)) return usage();
    if (f[1] != "-") p.Endpoint = MustParseAddrPort(f[1]);
    if (f[2] != "-")
      for (const auto& a : Split(f[2], ',')) p.AllowedIPs.push_back(MustParsePrefix(a));
    p.Keepalive = std::atoi(f[3].c_str());
    c.Peers.push_back(p);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  auto t = Open(c);
  if (!t) {
    say("open error: " + oneLine(t.error()));
    return 1;
  }
  Tunnel& tun = **t;
  Named& named = dynamic_cast<Named&>(tun);
  if (Error e = tun.Up()) {
    say("up error: " + oneLine(e));
    return 1;
  }
  say("up " + named.Name());

  RestoreFunc restore;
  std::string line, pending;
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    bool quit = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      line = std::string(TrimSpace(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
      if (line == "up") {
        Error e = tun.Up();
        say(e ? "up error: " + oneLine(e) : "up " + named.Name());
      } else if (line == "down") {
        Error e = tun.Down();
        say(e ? "down error: " + oneLine(e) : "down ok");
      } else if (line == "exit") {
        auto r = EnableExit(named.Name());
        if (r) restore = *r;
        say(r ? "exit ok" : "exit error: " + oneLine(r.error()));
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
      } else if (line.starts_with("cycle ")) {
        int n = std::atoi(line.c_str() + 6);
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
        say("name " + named.Name());
      } else if (line == "quit") {
        quit = true;
        break;
      }
    }
    if (quit) break;
  }
  if (restore) {
    if (Error e = restore()) say("restore error: " + oneLine(e));
  }
  Error e = tun.Down();
  say(e ? "down error: " + oneLine(e) : "down ok");
  return e ? 1 : 0;
}
