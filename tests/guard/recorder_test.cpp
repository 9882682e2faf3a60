// A joiner whose run dies with the guard in place: the guard's records in
// the run's journal, replayed by the repair together with the tunnel's,
// last first, on a recording runner and a resolver file in a temporary
// folder. A change a live run holds is left to it; a record that does not
// name something of the guard's runs nothing.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "guard/recorder.hpp"
#include "guard/system.hpp"
#include "journal/journal.hpp"
#include "support.hpp"
#include "tunnel/platform/linux.hpp"
#include "tunnel/system.hpp"

namespace wux::guard {
namespace {

using testing::FakeRunner;
using testing::Log;
using Lines = std::vector<std::string>;

const char* const kOriginal = "nameserver 192.168.1.1\n";

struct Joiner {
  test::TempDir state, etc;
  Log log;
  FakeRunner run{log};
  LinuxOptions opts;
  std::unique_ptr<Backend> guard;
  tunnel::Backends tun;

  Joiner() {
    opts.resolvConf = etc.file("resolv.conf");
    opts.resolvedStubs = {etc.file("stub-resolv.conf")};
    opts.ipv6Proc = etc.file("if_inet6");
    test::WriteFile(opts.ipv6Proc, "");
    test::WriteFile(opts.resolvConf, kOriginal);
    run.answers["ip -6 route get 2001:db8::3"] = {"2001:db8::3 from :: via fe80::1 dev eth0 proto ra", {}};
    guard = newLinuxBackend(run, opts);
    tunnel::LinuxOptions t;
    t.legacyTables = "/nonexistent";
    tun = tunnel::newLinuxBackends(run, t);
  }

  // A join as the run makes it: address and route of the tunnel, then the
  // guard, all in one journal. The guard object is dropped unrestored.
  void join(const std::shared_ptr<journal::Recorder>& j) {
    const Context bg = Context::Background();
    ASSERT_TRUE(tun.links->configureInterface(bg, "utun7", MustParsePrefix("10.72.5.6/32"), 1420, j.get()));
    ASSERT_TRUE(tun.routes->addRoute(bg, "utun7", MustParsePrefix("0.0.0.0/1"), j.get()));
    Options o;
    o.keepIPv6 = {MustParseAddr("2001:db8::3")};
    o.tun = "utun7";
    o.dnsServer = MustParseAddr("10.72.0.1");
    JournalRecorder rec(j);
    auto g = ApplyWith(*guard, bg, o, &rec);
    ASSERT_TRUE(g) << g.error().text();
  }

  Error replay(journal::Leftover& l) {
    return tunnel::replayWith(tun, Context::Background(), l, state.path(), false,
                              [&](const Context& ctx, const journal::Record& r) { return UndoRecord(*guard, ctx, r); });
  }
};

TEST(GuardRepair, ADeadJoinIsUndoneLastFirstWithTheTunnel) {
  Joiner f;
  f.join(journal::NewRun(f.state.path()));  // the run dies: its journal stays
  ASSERT_NE(test::ReadAll(f.opts.resolvConf), kOriginal);

  auto scan = journal::Scan(f.state.path());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ours.size(), 1u);
  f.log.lines.clear();
  Error err = f.replay(scan->ours[0]);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(f.log.lines, (Lines{
                             "ip -6 route del unreachable 2000::/3 metric 1",
                             "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0",
                             "ip -4 route del 0.0.0.0/1 dev utun7",
                             "ip addr del 10.72.5.6/32 dev utun7",
                         }));
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), kOriginal);
  scan->ours.clear();
  auto again = journal::Scan(f.state.path());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->ours.size(), 1u);
  EXPECT_TRUE(again->ours[0].pending().empty());
}

// Another join that still runs holds the same routes and resolver file
// (by their keys; the file even has the very text the dead run wrote): the
// dead run's guard records are left to it, and only the dead run's own
// tunnel is undone.
TEST(GuardRepair, WhatALiveRunHoldsIsLeftToIt) {
  Joiner f;
  f.join(journal::NewRun(f.state.path()));
  auto live = journal::NewRun(f.state.path());
  JournalRecorder rec(live);
  for (Change c : {Change{"ip6-pin", {{"dst", "2001:db8::3/128"}, {"via", "fe80::1"}, {"dev", "eth0"}}},
                   Change{"ip6-unreachable", {{"dst", "2000::/3"}, {"metric", kBlockMetric}}}})
    ASSERT_TRUE(rec.Add(c));
  auto file = resolvConfChange(f.opts.resolvConf, resolvConfText(MustParseAddr("10.72.0.1")));
  ASSERT_TRUE(file);
  ASSERT_TRUE(rec.Add(*file));
  ASSERT_FALSE(applyResolvConf(*file));
  const std::string liveText = test::ReadAll(f.opts.resolvConf);

  auto scan = journal::Scan(f.state.path());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ours.size(), 1u);
  EXPECT_EQ(scan->live, 1u);
  f.log.lines.clear();
  Error err = f.replay(scan->ours[0]);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(f.log.lines, (Lines{"ip -4 route del 0.0.0.0/1 dev utun7", "ip addr del 10.72.5.6/32 dev utun7"}));
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), liveText);
}

// Records that do not name what the guard changes run nothing and stay
// pending; an op nobody knows is still refused; the good record beside
// them is undone.
TEST(GuardRepair, RecordsNotOfTheGuardRunNothing) {
  Joiner f;
  auto j = journal::Journal::Create(f.state.path());
  ASSERT_TRUE(j);
  const std::vector<std::pair<std::string, Json>> bad = {
      {"ip6-unreachable", {{"dst", "::/0"}, {"metric", 1}}},
      {"ip6-unreachable", {{"dst", "2000::/3"}, {"metric", "1; reboot"}}},
      {"ip6-pin", {{"dst", "10.0.0.1/32"}, {"dev", "eth0"}}},
      {"ip6-pin", {{"dst", "2001:db8::3/128"}, {"dev", "-rf"}}},
      {"ip6-tunnel", {{"dst", "::/0"}, {"dev", "utun7"}}},
      {"ip6-tunnel", {{"dst", "::/1"}, {"dev", "eth0"}}},
      {"ip6-pin", {{"dst", 5}, {"dev", "eth0"}}},
      {"resolved-link", {{"dev", "eth0 extra"}}},
      {"resolv-conf", {{"path", "/etc/passwd"}, {"was", "file"}, {"content", "x"}, {"wrote", ""}}},
      {"resolv-conf", {{"path", f.opts.resolvConf}, {"was", "file"}, {"mode", "0644"}}},
      {"dns-service", {{"service", "Wi-Fi"}, {"servers", {"1.1.1.1; reboot"}}}},
      {"bogus", Json::object()},
  };
  for (const auto& [op, args] : bad) ASSERT_TRUE((*j)->Add(op, args));
  ASSERT_TRUE((*j)->Add("ip6-unreachable", {{"dst", "2000::/3"}, {"metric", 1}}));
  j->reset();

  auto scan = journal::Scan(f.state.path());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ours.size(), 1u);
  Error err = f.replay(scan->ours[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(f.log.lines, (Lines{"ip -6 route del unreachable 2000::/3 metric 1"}));
  for (const char* part : {"日志里的 IPv6 路由记录不对", "日志里的网卡名不对", "日志里的解析器配置不是",
                           "解析器配置的记录不完整", "日志里的网络服务记录不对", "日志里有不认识的记录 bogus"})
    EXPECT_NE(err.text().find(part), std::string::npos) << part << "\n" << err.text();
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), kOriginal);
  scan->ours.clear();
  auto again = journal::Scan(f.state.path());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->ours.size(), 1u);
  EXPECT_EQ(again->ours[0].pending().size(), bad.size());
}

}  // namespace
}  // namespace wux::guard
