// A small program that runs the nat package's operations on a fresh socket
// and prints what came out, one fact per line, so that tests and benchmarks
// can run them inside a lab namespace.
//
//   nat_driver gather [--deadline S]
//   nat_driver probe
//   nat_driver punch --me FILE --peer FILE [--timeout S] [--key HEX --role P|C]
//       gathers, writes its candidates to FILE, waits for the peer's FILE,
//       then punches to the peer's candidates (authenticated with a probe
//       key of 64 hex digits when given)
//   nat_driver punch-to [--timeout S] ADDR...
//
// STUN servers come from WUX_STUN_SERVERS, passed on unchecked so that the
// package's own reports of bad entries show. Lines: "host A", "srflx A",
// "mapping M", "external A", "ipv6 A", "blocked B", "answered N",
// "punched A", "gather_ms N", "punch_ms N", "error: TEXT".
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "nat/nat.hpp"

using namespace wux;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

long long msSince(TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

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

std::vector<std::string> stunServers() {
  std::vector<std::string> list;
  if (const char* env = std::getenv("WUX_STUN_SERVERS")) {
    for (const auto& part : Split(env, ',')) {
      if (auto entry = TrimSpace(part); !entry.empty()) list.emplace_back(entry);
    }
  }
  return list.empty() ? nat::DefaultSTUNServers() : list;
}

std::optional<nat::ProbeAuth> authFrom(const std::string& hex, const std::string& role) {
  if (hex.empty()) return std::nullopt;
  nat::ProbeAuth a;
  if (hex.size() != 2 * a.Key.size()) throw std::invalid_argument("--key needs 64 hex digits");
  for (size_t i = 0; i < a.Key.size(); ++i) {
    const char* at = hex.data() + 2 * i;
    if (std::from_chars(at, at + 2, a.Key[i], 16).ptr != at + 2) throw std::invalid_argument("--key needs hex digits");
  }
  a.Role = role == "P" ? nat::ProbeRole::Provider : nat::ProbeRole::Client;
  return a;
}

int fail(const Error& e) {
  say("error: " + e.text());
  return 1;
}

std::vector<nat::Candidate> gatherOrPrint(const Context& ctx, nat::UDPConn& conn, bool& ok) {
  auto t0 = Clock::now();
  auto cands = nat::Gather(ctx, &conn, stunServers());
  say("gather_ms " + std::to_string(msSince(t0)));
  ok = bool(cands);
  if (!cands) {
    fail(cands.error());
    return {};
  }
  for (const auto& c : *cands) say(nat::String(c.Kind) + " " + c.Addr.String());
  return *cands;
}

int punchTo(const Context& ctx, nat::UDPConn& conn, const std::vector<nat::Candidate>& peer,
            const std::optional<nat::ProbeAuth>& auth = std::nullopt) {
  auto t0 = Clock::now();
  auto r = nat::Punch(ctx, &conn, peer, auth);
  say("punch_ms " + std::to_string(msSince(t0)));
  if (!r) return fail(r.error());
  say("punched " + r->String());
  return 0;
}

bool waitForFile(const std::string& path, Duration limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (access(path.c_str(), R_OK) == 0) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    say("usage: nat_driver gather|probe|punch|punch-to ...");
    return 2;
  }
  std::string cmd = args.front();
  args.erase(args.begin());
  auto conn = nat::UDPConn::ListenUDP4();
  if (!conn) return fail(conn.error());

  if (cmd == "gather") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(std::stoi(opt(args, "--deadline", "600"))));
    Defer d(cancel);
    bool ok = false;
    gatherOrPrint(ctx, *conn, ok);
    return ok ? 0 : 1;
  }
  if (cmd == "probe") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
    Defer d(cancel);
    auto p = nat::ProbeNAT(ctx, &*conn, stunServers());
    if (!p) return fail(p.error());
    say("mapping " + nat::String(p->Mapping));
    say("external " + p->External.String());
    say("ipv6 " + (p->IPv6.IsValid() ? p->IPv6.String() : std::string("none")));
    say(std::string("blocked ") + (p->UDPBlocked ? "true" : "false"));
    say("answered " + std::to_string(p->Answered));
    return 0;
  }
  auto timeout = std::chrono::seconds(std::stoi(opt(args, "--timeout", "10")));
  if (cmd == "punch") {
    std::string me = opt(args, "--me", ""), peerFile = opt(args, "--peer", "");
    auto auth = authFrom(opt(args, "--key", ""), opt(args, "--role", "C"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    Defer d(cancel);
    bool ok = false;
    auto own = gatherOrPrint(ctx, *conn, ok);
    if (!ok) return 1;
    {
      std::ofstream f(me + ".tmp");
      for (const auto& c : own) f << c.Addr.String() << "\n";
    }
    std::rename((me + ".tmp").c_str(), me.c_str());
    if (!waitForFile(peerFile, 30s)) return fail(Error("peer candidates never came"));
    std::vector<nat::Candidate> peer;
    std::ifstream in(peerFile);
    for (std::string line; std::getline(in, line);) {
      if (auto ap = ParseAddrPort(line)) peer.push_back({*ap, nat::CandidateSrflx});
    }
    auto [pctx, pcancel] = WithTimeout(Context::Background(), timeout);
    Defer pd(pcancel);
    return punchTo(pctx, *conn, peer, auth);
  }
  if (cmd == "punch-to") {
    std::vector<nat::Candidate> peer;
    for (const auto& a : args) {
      auto ap = ParseAddrPort(a);
      if (!ap) return fail(ap.error());
      peer.push_back({*ap, nat::CandidateSrflx});
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    Defer d(cancel);
    return punchTo(ctx, *conn, peer);
  }
  say("unknown command " + cmd);
  return 2;
}
