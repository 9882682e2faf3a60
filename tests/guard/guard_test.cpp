// The guard's command lines on both platforms (recorded, not run), its
// records and its undo on every way out.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "guard/system.hpp"
#include "support.hpp"

namespace wux::guard {
namespace {

using testing::FakeRecorder;
using testing::FakeRunner;
using testing::Log;
using Lines = std::vector<std::string>;

const Addr kFriend = MustParseAddr("10.72.0.1");

// Runner and recorder write to one log, so a test can compare the order of records and commands,
// not just their presence. The log is declared before both because they are built from a reference
// to it. The paths in the options point into a temporary folder, so a resolver rewrite lands there
// and not in /etc.
struct LinuxFixture {
  test::TempDir dir;
  Log log;
  FakeRunner run{log};
  FakeRecorder rec{log};
  LinuxOptions opts;

  LinuxFixture() {
    opts.resolvConf = dir.file("resolv.conf");
    // Only the path is set here; the file does not exist yet. A test that wants the
    // systemd-resolved way writes it and makes resolv.conf a symlink to it.
    opts.resolvedStubs = {dir.file("stub-resolv.conf")};
    opts.ipv6Proc = dir.file("if_inet6");
    // An empty file is enough to count as IPv6 in the kernel. Deleting it is how a test plays a
    // kernel without IPv6.
    test::WriteFile(opts.ipv6Proc, "");
    // A regular file, not a link to the stub, so by default the guard changes DNS by rewriting
    // this text and runs no command for it.
    test::WriteFile(opts.resolvConf, "nameserver 192.168.1.1\n");
  }
  // The IPv6 block and the DNS switch stay at their defaults, which are on; a test that wants only
  // one of them turns the other off.
  Options options(std::vector<Addr> keep) {
    Options o;
    o.keepIPv6 = std::move(keep);
    o.tun = "utun7";
    o.dnsServer = kFriend;
    return o;
  }
};

TEST(LinuxGuard, BlocksGlobalIPv6KeepsWuxsOwnAddressesAndRestoresLastFirst) {
  LinuxFixture f;
  // Answers are keyed by the whole command line. A command without an entry, such as the route
  // additions below, succeeds.
  f.run.answers["ip -6 route get 2001:db8::3"] = {
      "2001:db8::3 from :: via fe80::1 dev eth0 proto ra src 2001:db8:1::2 metric 1024 pref medium", {}};
  f.run.answers["ip -6 route get 2001:db8::9"] = FakeRunner::Fail("RTNETLINK answers: Network is unreachable");
  f.run.answers["ip -6 route get 2001:db8:1::7"] = {"2001:db8:1::7 from :: dev eth0 proto kernel metric 256", {}};
  auto backend = newLinuxBackend(f.run, f.opts);
  // IPv4, ULA and link-local addresses are not touched by the block, so
  // they need no pin; an address unreachable now has nothing to keep.
  Options o = f.options({MustParseAddr("2001:db8::3"), MustParseAddr("198.51.100.4"), MustParseAddr("fd00::1"),
                         MustParseAddr("fe80::2"), MustParseAddr("2001:db8::9"), MustParseAddr("2001:db8:1::7")});
  // With DNS on, the resolver change would add a record of its own to the log; off, the expected
  // lines are about routes alone.
  o.dns = false;
  auto g = ApplyWith(*backend, Context::Background(), o, &f.rec);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE((*g)->outcome().ipv6Blocked);
  // The lookups all come before the first change, so they see the untouched routing table. Each
  // record is written before its command: a run that dies between the two leaves a record too
  // many, never a change without one. The pins go in before the block, and a /128 wins over
  // 2000::/3 by its longer prefix, so the kept addresses stay reachable throughout.
  EXPECT_EQ(f.log.lines, (Lines{
                             "ip -6 route get 2001:db8::3",
                             "ip -6 route get 2001:db8::9",
                             "ip -6 route get 2001:db8:1::7",
                             "record ip6-pin",
                             "ip -6 route add 2001:db8::3/128 via fe80::1 dev eth0",
                             "record ip6-pin",
                             "ip -6 route add 2001:db8:1::7/128 dev eth0",
                             "record ip6-unreachable",
                             "ip -6 route add unreachable 2000::/3 metric 1",
                         }));
  // Two pins and the block. 2001:db8::9 had no route, so it got neither a pin nor a record.
  EXPECT_EQ(f.rec.pending.size(), 3u);
  f.log.lines.clear();
  EXPECT_FALSE((*g)->Restore(Context::Background()));
  EXPECT_FALSE((*g)->Restore(Context::Background()));  // once
  // One set of deletions for two calls of Restore: the second returns no error and runs nothing.
  // The block goes first, while the pins still stand.
  EXPECT_EQ(f.log.lines, (Lines{
                             "ip -6 route del unreachable 2000::/3 metric 1",
                             "ip -6 route del 2001:db8:1::7/128 dev eth0",
                             "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0",
                         }));
  EXPECT_TRUE(f.rec.pending.empty());
}

TEST(LinuxGuard, NoIPv6InTheKernelMeansNothingToBlock) {
  LinuxFixture f;
  ::unlink(f.opts.ipv6Proc.c_str());
  auto backend = newLinuxBackend(f.run, f.opts);
  Options o = f.options({MustParseAddr("2001:db8::3")});
  o.dns = false;
  auto g = ApplyWith(*backend, Context::Background(), o, &f.rec);
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->outcome().ipv6Absent);
  EXPECT_FALSE((*g)->outcome().ipv6Blocked);
  // Not even the lookup for the address to keep is run, and nothing is recorded.
  EXPECT_TRUE(f.log.lines.empty());
}

TEST(LinuxGuard, SystemdResolvedGetsPerLinkDNSWithTheRootRoutingDomain) {
  LinuxFixture f;
  test::WriteFile(f.opts.resolvedStubs[0], "nameserver 127.0.0.53\n");
  ::unlink(f.opts.resolvConf.c_str());
  // The symlink to a listed stub file is what makes the backend choose resolvectl over rewriting
  // resolv.conf.
  ASSERT_EQ(::symlink(f.opts.resolvedStubs[0].c_str(), f.opts.resolvConf.c_str()), 0);
  auto backend = newLinuxBackend(f.run, f.opts);
  Options o = f.options({});
  o.blockIPv6 = false;
  auto g = ApplyWith(*backend, Context::Background(), o, &f.rec);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE((*g)->outcome().dnsSwitched);
  EXPECT_FALSE((*g)->Restore(Context::Background()));
  // One record covers both resolvectl commands, since a single revert clears the link's server and
  // its domain. The routing domain "~." matches every name, so questions go to this link rather
  // than to the other links' servers.
  EXPECT_EQ(f.log.lines, (Lines{
                             "record resolved-link",
                             "resolvectl dns utun7 10.72.0.1",
                             "resolvectl domain utun7 ~.",
                             "resolvectl revert utun7",
                         }));
  // The link and the stub's file were never written.
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), "nameserver 127.0.0.53\n");
}

TEST(LinuxGuard, AFailedStepUndoesWhatWasMadeAndSaysWhat) {
  // A step that fails on its only command has nothing to take back, so the first case has no
  // deletion of the unreachable route. The second fails on the second command of its step: the
  // server is already set on the link, so the revert must run before the earlier steps are undone.
  struct Case {
    const char* name;
    std::string failing;
    Lines after;  // the commands after the failing one
  } cases[] = {
      {"the block", "ip -6 route add unreachable 2000::/3 metric 1",
       {"ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0"}},
      {"resolved's routing domain", "resolvectl domain utun7 ~.",
       {"resolvectl revert utun7", "ip -6 route del unreachable 2000::/3 metric 1",
        "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    test::WriteFile(f.opts.resolvedStubs[0], "nameserver 127.0.0.53\n");
    ::unlink(f.opts.resolvConf.c_str());
    ASSERT_EQ(::symlink(f.opts.resolvedStubs[0].c_str(), f.opts.resolvConf.c_str()), 0);
    f.run.answers["ip -6 route get 2001:db8::3"] = {"2001:db8::3 via fe80::1 dev eth0", {}};
    f.run.answers[c.failing] = FakeRunner::Fail("RTNETLINK answers: Operation not permitted");
    auto backend = newLinuxBackend(f.run, f.opts);
    auto g = ApplyWith(*backend, Context::Background(), f.options({MustParseAddr("2001:db8::3")}), &f.rec);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().text().find("Operation not permitted"), std::string::npos) << g.error().text();
    // The log holds "record" lines too, so comparing the whole tail also proves that nothing new
    // is recorded after the failure.
    auto at = std::find(f.log.lines.begin(), f.log.lines.end(), c.failing);
    ASSERT_NE(at, f.log.lines.end());
    EXPECT_EQ(Lines(at + 1, f.log.lines.end()), c.after);
    // The failed step's own record must go as well, or a later repair would try to undo a change
    // that was never made.
    EXPECT_TRUE(f.rec.pending.empty());
  }
}

TEST(LinuxGuard, RecordsAloneRepairADeadRunAndAnUndoneChangeIsNoError) {
  LinuxFixture f;
  f.run.answers["ip -6 route get 2001:db8::3"] = {"2001:db8::3 via fe80::1 dev eth0", {}};
  auto backend = newLinuxBackend(f.run, f.opts);
  auto g = ApplyWith(*backend, Context::Background(), f.options({MustParseAddr("2001:db8::3")}), &f.rec);
  ASSERT_TRUE(g);
  // The file rewrite leaves no command in the log, so only its content shows that it happened.
  EXPECT_NE(test::ReadAll(f.opts.resolvConf), "nameserver 192.168.1.1\n");
  // The run dies: a repair replays the records (through JSON, as a journal
  // keeps them), last first, on a backend of its own.
  std::vector<Change> records;
  // The replay below walks this list backwards, so it must be filled in the order the changes were
  // made.
  for (auto& [seq, c] : f.rec.pending) records.push_back({c.op, Json::parse(c.args.dump())});
  f.log.lines.clear();
  auto repair = newLinuxBackend(f.run, f.opts);
  for (auto it = records.rbegin(); it != records.rend(); ++it) EXPECT_FALSE(repair->undo(Context::Background(), *it));
  // Three records but two commands: the resolver file is put back by writing it, which the next
  // check confirms.
  EXPECT_EQ(f.log.lines, (Lines{
                             "ip -6 route del unreachable 2000::/3 metric 1",
                             "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0",
                         }));
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), "nameserver 192.168.1.1\n");
  // Replayed again (a repair that died itself): the routes are gone.
  for (const char* gone : {"ip -6 route del unreachable 2000::/3 metric 1",
                           "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0"})
    f.run.answers[gone] = FakeRunner::Fail("RTNETLINK answers: No such process");
  // "No such process" means the route is already gone, which is what the undo wanted, so it counts
  // as done. The resolver file is already the original and must stay so.
  for (auto it = records.rbegin(); it != records.rend(); ++it) EXPECT_FALSE(repair->undo(Context::Background(), *it));
  EXPECT_EQ(test::ReadAll(f.opts.resolvConf), "nameserver 192.168.1.1\n");
}

TEST(LinuxGuard, AFailedUndoIsReportedAndItsRecordKept) {
  LinuxFixture f;
  auto backend = newLinuxBackend(f.run, f.opts);
  Options o = f.options({});
  o.dns = false;
  auto g = ApplyWith(*backend, Context::Background(), o, &f.rec);
  ASSERT_TRUE(g);
  // Set only after the guard is in place, so that just the undo fails. Unlike "No such process", a
  // refused permission means the route is still there.
  f.run.answers["ip -6 route del unreachable 2000::/3 metric 1"] = FakeRunner::Fail("RTNETLINK answers: Permission denied");
  Error err = (*g)->Restore(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Permission denied"), std::string::npos) << err.text();
  // The record that stays is what lets a later repair try the deletion again.
  EXPECT_EQ(f.rec.pending.size(), 1u);
}

TEST(DarwinGuard, RouteAndNetworksetupCommandLines) {
  Log log;
  FakeRunner run{log};
  FakeRecorder rec{log};
  run.answers["route -n get -inet6 2001:db8::3"] = {
      "   route to: 2001:db8::3\ndestination: default\n       mask: default\n    gateway: fe80::1%en0\n"
      "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>",
      {}};
  // The first line is a heading, and the asterisk marks a disabled service, which is neither asked
  // nor changed. The last name has spaces and a slash and must stay one service.
  run.answers["networksetup -listallnetworkservices"] = {
      "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nUSB 10/100 LAN", {}};
  // This sentence stands for an empty list, so the undo must set the word Empty instead of
  // addresses. The USB service has two servers, and both come back in their order.
  run.answers["networksetup -getdnsservers Wi-Fi"] = {"There aren't any DNS Servers set on Wi-Fi.", {}};
  run.answers["networksetup -getdnsservers USB 10/100 LAN"] = {"192.168.1.1\n192.168.1.2", {}};
  auto backend = newDarwinBackend(run);
  Options o;
  o.keepIPv6 = {MustParseAddr("2001:db8::3")};
  o.tun = "utun7";
  o.dnsServer = kFriend;
  // The services' DNS servers live in the system's preferences: a reboot
  // keeps them, so their records go where a reboot keeps them too.
  FakeRecorder kept{log, "keep"};
  auto g = ApplyWith(*backend, Context::Background(), o, &rec, &kept);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_FALSE((*g)->Restore(Context::Background()));
  // The prefix shows which recorder got the change: "record" for routes, "keep" for the services'
  // DNS. Both services are read before either is set. The undo runs backwards across the two
  // recorders: USB, Wi-Fi, the reject route, then the pin.
  EXPECT_EQ(log.lines, (Lines{
                           "route -n get -inet6 2001:db8::3",
                           "record ip6-pin",
                           "route -n -q add -inet6 -host 2001:db8::3 fe80::1%en0",
                           "record ip6-reject",
                           "route -n -q add -inet6 -net 2000::/3 ::1 -reject",
                           "networksetup -listallnetworkservices",
                           "networksetup -getdnsservers Wi-Fi",
                           "networksetup -getdnsservers USB 10/100 LAN",
                           "keep dns-service",
                           "networksetup -setdnsservers Wi-Fi 10.72.0.1",
                           "keep dns-service",
                           "networksetup -setdnsservers USB 10/100 LAN 10.72.0.1",
                           "networksetup -setdnsservers USB 10/100 LAN 192.168.1.1 192.168.1.2",
                           "networksetup -setdnsservers Wi-Fi Empty",
                           "route -n -q delete -inet6 -net 2000::/3",
                           "route -n -q delete -inet6 -host 2001:db8::3",
                       }));
  EXPECT_TRUE(rec.pending.empty());
  EXPECT_TRUE(kept.pending.empty());
}

// Tunnelled IPv6 (the friend's exit offers it): the same pins, then the
// two halves of the address space into the tunnel instead of the block;
// undone last first, and a repair after the tunnel itself went away (its
// routes with it) finds nothing left to do. Both platforms.
TEST(Guard, TunnelledIPv6PinsThenRoutesBothHalvesIntoTheTunnel) {
  struct Case {
    const char* name;
    bool darwin;
    std::string lookup, answer;
    Lines made, undone;
    std::string gone;  // what the tool says once the interface is gone
  } cases[] = {
      {"Linux", false, "ip -6 route get 2001:db8::3", "2001:db8::3 from :: via fe80::1 dev eth0",
       {"record ip6-pin", "ip -6 route add 2001:db8::3/128 via fe80::1 dev eth0", "record ip6-tunnel",
        "ip -6 route add ::/1 dev utun7", "record ip6-tunnel", "ip -6 route add 8000::/1 dev utun7"},
       {"ip -6 route del 8000::/1 dev utun7", "ip -6 route del ::/1 dev utun7",
        "ip -6 route del 2001:db8::3/128 via fe80::1 dev eth0"},
       "Cannot find device \"utun7\""},
      {"macOS", true, "route -n get -inet6 2001:db8::3", "    gateway: fe80::1%en0\n  interface: en0\n",
       {"record ip6-pin", "route -n -q add -inet6 -host 2001:db8::3 fe80::1%en0", "record ip6-tunnel",
        "route -n -q add -inet6 -net ::/1 -interface utun7", "record ip6-tunnel",
        "route -n -q add -inet6 -net 8000::/1 -interface utun7"},
       {"route -n -q delete -inet6 -net 8000::/1 -interface utun7",
        "route -n -q delete -inet6 -net ::/1 -interface utun7", "route -n -q delete -inet6 -host 2001:db8::3"},
       "route: writing to routing socket: not in table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The macOS case uses only the runner, the recorder and the options helper from this fixture;
    // the file paths matter to the Linux backend alone.
    LinuxFixture f;
    f.run.answers[c.lookup] = {c.answer, {}};
    auto backend = c.darwin ? newDarwinBackend(f.run) : newLinuxBackend(f.run, f.opts);
    Options o = f.options({MustParseAddr("2001:db8::3")});
    o.dns = false;
    // The block is still on by default here, so this also checks that the tunnel takes its place
    // and the two are not combined.
    o.tunnelIPv6 = true;
    auto g = ApplyWith(*backend, Context::Background(), o, &f.rec);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE((*g)->outcome().ipv6Tunnelled);
    EXPECT_FALSE((*g)->outcome().ipv6Blocked);
    // The first line is the lookup, which is skipped. ::/1 and 8000::/1 together cover every
    // address and are each more specific than a default route, so that one can stay untouched; the
    // /128 pin is more specific still and keeps its address outside the tunnel.
    EXPECT_EQ(Lines(f.log.lines.begin() + 1, f.log.lines.end()), c.made);
    // Copied before Restore, which empties the pending records.
    std::vector<Change> records;
    for (auto& [seq, ch] : f.rec.pending) records.push_back({ch.op, Json::parse(ch.args.dump())});
    f.log.lines.clear();
    EXPECT_FALSE((*g)->Restore(Context::Background()));
    EXPECT_EQ(f.log.lines, c.undone);
    EXPECT_TRUE(f.rec.pending.empty());
    // The repair of a run that died with its tunnel: the routes into it
    // went with the interface.
    for (const std::string& line : c.undone)
      if (line.find("::/1") != std::string::npos) f.run.answers[line] = FakeRunner::Fail(c.gone);
    // Both halves now answer with the tool's failure, since "::/1" is also found inside
    // "8000::/1"; the pin's line does not contain it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // Pins lie on the physical interface and do not vanish with the tunnel, so only the tunnel's
      // routes are replayed here.
      if (it->op != "ip6-tunnel") continue;
      Error err = backend->undo(Context::Background(), *it);
      EXPECT_FALSE(err) << err.text();
    }
  }
}

// An empty gateway means the address is on-link, and the pin is then added with the interface
// alone, as for 2001:db8:1::7 above. On macOS the gateway keeps its zone, fe80::1%en0, because a
// link-local address is ambiguous without it.
TEST(GuardParsers, RouteLookups) {
  struct Case {
    const char* name;
    std::string text;
    bool darwin;
    std::string gateway, dev;
  } cases[] = {
      {"via a link-local router", "2001:db8::3 from :: via fe80::1 dev wlan0 proto ra metric 600 pref medium", false,
       "fe80::1", "wlan0"},
      {"on-link", "2001:db8:1::7 from :: dev eth0 proto kernel src 2001:db8:1::2 metric 256 pref medium", false, "",
       "eth0"},
      {"macOS", "    gateway: fe80::1%en0\n  interface: en0\n", true, "fe80::1%en0", "en0"},
      {"macOS without a gateway", "  interface: en5\n", true, "", "en5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Via v = c.darwin ? parseRouteGet6(c.text) : parseIPRouteGet(c.text);
    EXPECT_EQ(v.gateway, c.gateway);
    EXPECT_EQ(v.dev, c.dev);
  }
}

}  // namespace
}  // namespace wux::guard
