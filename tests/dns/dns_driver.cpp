// Runs the DNS forwarder, or asks a DNS server, inside lab namespaces.
//
//   dns_driver serve LISTEN... [--allow PREFIX]... [--upstream ADDR]...
//                    [--client-rate R] [--client-burst B]
//       forwards until SIGTERM/SIGINT; upstreams default to the namespace's
//       /etc/resolv.conf. Prints "ready ADDR..." once bound, the stats at
//       the end; a failed start prints the error and exits 1.
//   dns_driver query SERVER NAME [--tcp] [--type N] [--count K]
//       sends K (default 1) questions, prints one line per answer
//       "rcode=R tc=T answers=N", or "no answer" when none came in 3 s.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "dns/forwarder.hpp"
#include "dns/resolvconf.hpp"
#include "dns_util.hpp"

using namespace wux;
using namespace wux::dns;
using namespace std::chrono_literals;

namespace {

int serve(const std::vector<std::string>& args) {
  Config cfg;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--allow" && hasValue) {
      cfg.allow.push_back(MustParsePrefix(args[++i]));
    } else if (a == "--upstream" && hasValue) {
      cfg.upstreams.push_back(MustParseAddrPort(args[++i]));
    } else if (a == "--client-rate" && hasValue) {
      cfg.limits.rate.clientRate = std::stod(args[++i]);
    } else if (a == "--client-burst" && hasValue) {
      cfg.limits.rate.clientBurst = std::stod(args[++i]);
    } else {
      cfg.listen.push_back(MustParseAddrPort(a));
    }
  }
  if (cfg.upstreams.empty()) {
    auto sys = SystemResolvers();
    if (!sys) {
      std::printf("%s\n", sys.error().text().c_str());
      return 1;
    }
    cfg.upstreams = *sys;
  }
  Loop& loop = Loop::Current();
  auto f = Forwarder::Start(loop, cfg);
  if (!f) {
    std::printf("%s\n", f.error().text().c_str());
    return 1;
  }
  std::string line = "ready";
  for (const AddrPort& a : (*f)->Addrs()) line += " " + a.String();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  bool stop = false;
  auto term = loop.OnSignal(SIGTERM, [&](int) { stop = true; });
  auto intr = loop.OnSignal(SIGINT, [&](int) { stop = true; });
  (void)loop.Run(Context::Background(), [&] { return stop; });
  const Stats& s = (*f)->stats();
  std::printf("stats queries=%llu answered=%llu rateLimited=%llu\n", static_cast<unsigned long long>(s.queries),
              static_cast<unsigned long long>(s.answered), static_cast<unsigned long long>(s.rateLimited));
  return 0;
}

int query(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const AddrPort server = MustParseAddrPort(args[0]);
  const std::string name = args[1];
  bool tcp = false;
  uint16_t type = 1;
  int count = 1;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--tcp") tcp = true;
    if (args[i] == "--type" && i + 1 < args.size()) type = static_cast<uint16_t>(std::stoi(args[++i]));
    if (args[i] == "--count" && i + 1 < args.size()) count = std::stoi(args[++i]);
  }
  const std::string local = server.addr().Is4() ? "0.0.0.0" : "::";
  std::vector<test::Msg> got;
  if (tcp) {
    test::TcpClient c(server, local);
    for (int i = 0; i < count; ++i) c.Send(test::MakeQuery(static_cast<uint16_t>(i + 1), name, type));
    got = c.Receive(static_cast<size_t>(count), 3s);
  } else {
    test::UdpClient c(local);
    for (int i = 0; i < count; ++i) c.Send(test::MakeQuery(static_cast<uint16_t>(i + 1), name, type), server);
    got = c.Receive(static_cast<size_t>(count), 3s);
  }
  if (got.empty()) std::printf("no answer\n");
  for (const test::Msg& m : got) {
    auto h = ParseHeader(m);
    std::printf("rcode=%d tc=%d answers=%d\n", h ? static_cast<int>(h->rcode) : -1, h && h->tc ? 1 : 0,
                test::AnswerCount(m));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "serve") return serve(args);
  if (cmd == "query") return query(args);
  return 2;
}
