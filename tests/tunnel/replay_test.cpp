// The journal of a run that died, replayed on the backends with a
// recording runner: every record undone last-first with the command its
// backend issues, "already gone" taken as undone, a failure left pending
// for the next try, and records that do not look like ours refused
// without running anything.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel::testing {
namespace {

using Lines = std::vector<std::string>;

// A Docker host as nft lists it (iptables-nft): FORWARD drops by policy
// and jumps to DOCKER-USER first.
const char* const kDockerRuleset = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
 {"table": {"family": "ip", "name": "filter", "handle": 1}},
 {"chain": {"family": "ip", "table": "filter", "name": "DOCKER", "handle": 1}},
 {"chain": {"family": "ip", "table": "filter", "name": "DOCKER-USER", "handle": 3}},
 {"chain": {"family": "ip", "table": "filter", "name": "FORWARD", "handle": 4, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}},
 {"rule": {"family": "ip", "table": "filter", "chain": "DOCKER-USER", "handle": 11, "expr": [{"counter": {"packets": 0, "bytes": 0}}, {"return": null}]}},
 {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 5, "expr": [{"counter": {"packets": 0, "bytes": 0}}, {"jump": {"target": "DOCKER-USER"}}]}}]})";

Output gone(const std::string& line) { return FakeRunner::Fail(line, "RTNETLINK answers: No such process", 2); }

struct Case {
  const char* name;
  // Answers to the undo commands (nullopt: the fixture's default answer).
  std::function<std::optional<Output>(const std::string& line)> undo;
  bool ok;
  Lines stillPending;  // ops of the records left pending afterwards
};

// A provider (address, a route, forwarding, NAT, a Docker opening) that
// died: the records it left, replayed.
TEST(Replay, ACrashedProviderIsUndoneLastFirst) {
  const Case cases[] = {
      {"everything still there", nullptr, true, {}},
      {"everything already gone",
       [](const std::string& l) -> std::optional<Output> {
         if (l.starts_with("ip ")) return gone(l);
         if (l.starts_with("nft delete")) return FakeRunner::Fail(l, "Error: No such file or directory");
         if (l.ends_with("-S DOCKER-USER")) return Output{"-N DOCKER-USER\n-A DOCKER-USER -j RETURN\n", {}};
         return std::nullopt;
       },
       true,
       {}},
      {"a route that cannot be removed stays pending",
       [](const std::string& l) -> std::optional<Output> {
         if (l.starts_with("ip -4 route del")) return FakeRunner::Fail(l, "RTNETLINK answers: Operation not permitted");
         return std::nullopt;
       },
       false,
       {"route"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeRunner run;
    auto j = journal::NewRun(dir.path());
    const std::string tag = "wux-" + j->Tag();
    bool undoing = false;
    run.respond = [&](const std::string& line) -> Output {
      if (undoing && c.undo)
        if (auto o = c.undo(line)) return *o;
      if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0", {}};
      if (line == "ip -4 -o addr show dev utun4") return {"7: utun4    inet 10.72.0.1/32 scope global utun4", {}};
      if (line == "sysctl -n net.ipv4.ip_forward") return {"0", {}};
      if (line == "nft -j list ruleset") return {kDockerRuleset, {}};
      if (line == "iptables-nft -w 5 -t filter -S DOCKER-USER")
        return {"-N DOCKER-USER\n-A DOCKER-USER -d 10.72.0.0/16 -i eth0 -o utun4 -m conntrack --ctstate "
                "RELATED,ESTABLISHED -m comment --comment " + tag + " -j ACCEPT\n"
                "-A DOCKER-USER -s 10.72.0.0/16 -i utun4 -o eth0 -m comment --comment " + tag + " -j ACCEPT\n"
                "-A DOCKER-USER -j RETURN\n",
                {}};
      return {};
    };
    LinuxOptions o;
    o.legacyTables = "/nonexistent";
    o.haveTool = [](const std::string&) { return true; };
    Backends b = newLinuxBackends(run, o);
    const Context bg = Context::Background();
    ASSERT_TRUE(b.links->configureInterface(bg, "utun4", MustParsePrefix("10.72.0.1/32"), 1420, j.get()));
    ASSERT_TRUE(b.routes->addRoute(bg, "utun4", MustParsePrefix("10.72.0.2/32"), j.get()));
    {
      auto exit = enableExit(b, bg, "utun4", j);
      ASSERT_TRUE(exit.has_value()) << exit.error().text();
    }
    j.reset();  // the run dies: its journal stays, unlocked

    auto scan = journal::Scan(dir.path());
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->ours.size(), 1u);
    run.clear();
    undoing = true;
    Error e = replayWith(b, bg, scan->ours[0], dir.path(), false);
    EXPECT_EQ(!e, c.ok) << e.text();
    const std::string route = "ip -4 route del 10.72.0.2/32 dev utun4";
    Lines want{"iptables-nft -w 5 -t filter -S DOCKER-USER"};
    if (std::string(c.name) != "everything already gone")
      for (const char* rule : {"-d 10.72.0.0/16 -i eth0 -o utun4 -m conntrack --ctstate RELATED,ESTABLISHED",
                               "-s 10.72.0.0/16 -i utun4 -o eth0"})
        want.push_back(std::string("iptables-nft -w 5 -t filter -D DOCKER-USER ") + rule + " -m comment --comment " +
                       tag + " -j ACCEPT");
    want.insert(want.end(), {"nft delete table ip wux_utun4", "sysctl -w net.ipv4.ip_forward=0", route,
                             "ip addr del 10.72.0.1/32 dev utun4"});
    EXPECT_EQ(run.lines(), want);
    scan->ours.clear();  // lets go of the lock

    // What is left for the next try.
    auto again = journal::Scan(dir.path());
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->ours.size(), 1u);
    Lines ops;
    for (const auto& r : again->ours[0].pending()) ops.push_back(r.op);
    EXPECT_EQ(ops, c.stillPending);
  }
}

// Records that do not name something of ours are refused: no command
// runs, they stay pending, and the rest are still replayed.
TEST(Replay, RecordsNotOfOursRunNothing) {
  test::TempDir dir, sockets;
  auto j = journal::Journal::Create(dir.path());
  ASSERT_TRUE(j.has_value());
  const std::vector<std::pair<std::string, Json>> bad = {
      {"route", {{"dst", "0.0.0.0/1"}, {"dev", "-rf"}}},
      {"pin", {{"dst", "203.0.113.7/32"}, {"via", "1.2.3.4;reboot"}, {"dev", "eth0"}}},
      {"nft-table", {{"family", "ip"}, {"table", "filter"}}},
      {"sysctl", {{"name", "kernel.core_pattern"}, {"old", "|/bin/sh"}}},
      {"sysctl", {{"name", "net.ipv6.conf.eth0 x.accept_ra"}, {"old", "1"}}},
      {"sysctl", {{"name", "net.ipv6.conf.all.forwarding"}, {"old", "1; reboot"}}},
      {"route", {{"dst", "2001:db8::/64"}, {"dev", "utun4"}}},
      {"nft-table", {{"family", "inet"}, {"table", "wux_utun4"}}},
      {"fw-rule", {{"tool", "sh"}, {"family", "ip"}, {"table", "filter"}, {"chain", "FORWARD"}, {"tag", "wux-1"}}},
      {"fw-rule", {{"tool", "nft"}, {"family", "ip"}, {"table", "filter"}, {"chain", "FORWARD"}, {"tag", "other"}}},
      {"ifb", {{"dev", "eth0"}}},
      {"uapi-socket", {{"path", "/etc/passwd"}}},
      {"link", {{"dev", "eth0"}, {"ifindex", 2}}},
      {"bogus", Json::object()},
  };
  for (const auto& [op, args] : bad) ASSERT_TRUE((*j)->Add(op, args).has_value());
  ASSERT_TRUE((*j)->Add("route", {{"dst", "0.0.0.0/1"}, {"dev", "utun4"}}).has_value());
  j->reset();

  FakeRunner run;
  LinuxOptions o;
  o.legacyTables = "/nonexistent";
  o.controlDir = sockets.path();
  Backends b = newLinuxBackends(run, o);
  auto scan = journal::Scan(dir.path());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->ours.size(), 1u);
  Error e = replayWith(b, Context::Background(), scan->ours[0], dir.path(), false);
  EXPECT_EQ(run.lines(), (Lines{"ip -4 route del 0.0.0.0/1 dev utun4"}));
  ASSERT_TRUE(e);
  for (const char* part : {"日志里的路由记录不对", "日志里的 nft 表不是 wux 的", "日志里的 sysctl 记录不对",
                           "日志里的防火墙记录不对", "日志里的控制 socket 不是 wux 的", "日志里的网卡名不是 wux 的",
                           "日志里有不认识的记录 bogus"})
    EXPECT_NE(e.text().find(part), std::string::npos) << part << "\n" << e.text();
  scan->ours.clear();
  auto again = journal::Scan(dir.path());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->ours.size(), 1u);
  EXPECT_EQ(again->ours[0].pending().size(), bad.size());
}

// A dead run's IPv6 forward rules go by their own tag: the IPv4 rules of
// the same run beside them carry another, and a live run's are not touched.
TEST(Replay, IPv6FirewallRulesGoByTheirOwnTag) {
  test::TempDir dir;
  auto j = journal::Journal::Create(dir.path());
  ASSERT_TRUE(j.has_value());
  const std::string tag = "wux-4242-0123456789ab-6";
  ASSERT_TRUE((*j)->Add("fw-rule", {{"tool", "ip6tables-nft"}, {"family", "ip6"}, {"table", "filter"},
                                    {"chain", "DOCKER-USER"}, {"label", "Docker"}, {"tag", tag}})
                  .has_value());
  j->reset();
  const std::string mine = "-s 2001:db8:b::/64 -i utun4 -o eth0 -m comment --comment " + tag + " -j ACCEPT";
  FakeRunner run;
  run.respond = [&](const std::string& line) -> Output {
    if (line != "ip6tables-nft -w 5 -t filter -S DOCKER-USER") return {};
    return {"-N DOCKER-USER\n-A DOCKER-USER " + mine +
                "\n-A DOCKER-USER -s 10.72.0.0/16 -i utun4 -o eth0 -m comment --comment wux-4242-0123456789ab -j "
                "ACCEPT\n-A DOCKER-USER -s 2001:db8:c::/64 -m comment --comment wux-77-0123456789ab-6 -j ACCEPT\n"
                "-A DOCKER-USER -j RETURN\n",
            {}};
  };
  LinuxOptions o;
  o.legacyTables = o.legacyTables6 = "/nonexistent";
  Backends b = newLinuxBackends(run, o);
  auto scan = journal::Scan(dir.path());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->ours.size(), 1u);
  Error e = replayWith(b, Context::Background(), scan->ours[0], dir.path(), false);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(run.lines(), (Lines{"ip6tables-nft -w 5 -t filter -S DOCKER-USER",
                                "ip6tables-nft -w 5 -t filter -D DOCKER-USER " + mine}));
}

// The macOS backends replay their own records: a crashed client's routes
// and pin, and a provider's pf and forwarding, each with a command.
TEST(Replay, MacRecordsEachHaveTheirUndo) {
  test::TempDir dir;
  FakeRunner run;
  run.respond = [](const std::string& line) -> Output {
    if (line == "route -n get default") return {"   route to: default\ngateway: 192.168.1.1\n  interface: en0\n", {}};
    if (line == "ifconfig utun4 inet") return {"utun4: flags=8051<UP>\n\tinet 10.72.0.1 --> 10.72.0.1 netmask 0xffffffff", {}};
    if (line == "sysctl -n net.inet.ip.forwarding") return {"0", {}};
    return {};
  };
  DarwinOptions o;
  o.anchors = "/nonexistent";
  Backends b = newDarwinBackends(run, o);
  const Context bg = Context::Background();
  auto j = journal::NewRun(dir.path());
  ASSERT_TRUE(b.links->configureInterface(bg, "utun4", MustParsePrefix("10.72.3.4/32"), 1420, j.get()));
  ASSERT_TRUE(b.routes->pinEndpoint(bg, MustParseAddr("203.0.113.7"), j.get()));
  ASSERT_TRUE(b.routes->addRoute(bg, "utun4", MustParsePrefix("0.0.0.0/1"), j.get()));
  {
    auto exit = enableExit(b, bg, "utun4", j);
    ASSERT_TRUE(exit.has_value()) << exit.error().text();
  }
  j.reset();
  auto scan = journal::Scan(dir.path());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->ours.size(), 1u);
  const size_t records = scan->ours[0].pending().size();
  EXPECT_GE(records, 5u);
  run.clear();
  Error e = replayWith(b, bg, scan->ours[0], dir.path(), false);
  EXPECT_FALSE(e) << e.text();
  EXPECT_GE(run.lines().size(), records - 1) << ::testing::PrintToString(run.lines());
  scan->ours.clear();
  auto again = journal::Scan(dir.path());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->ours.size(), 1u);
  EXPECT_TRUE(again->ours[0].pending().empty());
}

// The engine-port guard of a run that died is taken out by the replay on
// both platforms (on macOS with its pf reference).
TEST(Replay, TheEnginePortGuardIsUndone) {
  struct Case {
    const char* name;
    std::function<Backends(FakeRunner&)> backends;
    Lines want;
  } cases[] = {
      {"linux",
       [](FakeRunner& r) {
         LinuxOptions o;
         o.legacyTables = "/nonexistent";
         return newLinuxBackends(r, o);
       },
       {"nft delete table inet wux_guard_40123"}},
      {"macos",
       [](FakeRunner& r) {
         DarwinOptions o;
         o.anchors = "/nonexistent";
         return newDarwinBackends(r, o);
       },
       {"pfctl -X 1234", "pfctl -a com.apple/wux.guard.40123 -F rules"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeRunner run;
    run.respond = [](const std::string& line) -> Output {
      if (line.starts_with("pfctl -E")) return {"Token : 1234\n", {}};
      return {};
    };
    Backends b = c.backends(run);
    const Context bg = Context::Background();
    auto j = journal::NewRun(dir.path());
    ASSERT_TRUE(b.guard->loadGuard(bg, 40123, j.get()));
    j.reset();
    auto scan = journal::Scan(dir.path());
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->ours.size(), 1u);
    run.clear();
    Error e = replayWith(b, bg, scan->ours[0], dir.path(), false);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(run.lines(), c.want);
  }
}

// The rate cap of a run that died: its IFB device (Linux), its pipes and
// anchor (macOS) go; what is already gone counts as undone.
TEST(Replay, TheRateCapIsUndone) {
  struct Case {
    const char* name;
    std::function<Backends(FakeRunner&)> backends;
    std::function<Output(const std::string&)> undo;
    Lines want;
  } cases[] = {
      {"linux",
       [](FakeRunner& r) { return newLinuxBackends(r); },
       nullptr,
       {"ip link del wux-utun4"}},
      {"linux, device gone",
       [](FakeRunner& r) { return newLinuxBackends(r); },
       [](const std::string& l) { return FakeRunner::Fail(l, "Cannot find device \"wux-utun4\""); },
       {"ip link del wux-utun4"}},
      {"macos",
       [](FakeRunner& r) { return newDarwinBackends(r); },
       nullptr,
       {"pfctl -a wux/utun4 -F all", "dnctl pipe 30129 delete", "dnctl pipe 30128 delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeRunner run;
    Backends b = c.backends(run);
    const Context bg = Context::Background();
    auto j = journal::NewRun(dir.path());
    ASSERT_TRUE(b.exit->shape(bg, "utun4", 1'000'000, {}, j.get()));
    j.reset();
    auto scan = journal::Scan(dir.path());
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->ours.size(), 1u);
    run.clear();
    if (c.undo) run.respond = c.undo;
    Error e = replayWith(b, bg, scan->ours[0], dir.path(), false);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(run.lines(), c.want);
  }
}

}  // namespace
}  // namespace wux::tunnel::testing
