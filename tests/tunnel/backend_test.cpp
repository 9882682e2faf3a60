// The system backends' command lines, recorded by a fake runner: the
// lifecycle of Up and Down with its undo paths, and exit sharing with its
// restore. The TUN interface and the device are fakes that log into the
// same list, so their place among the commands is checked too.
#include <gtest/gtest.h>


#include "base/text.hpp"
#include "fakes.hpp"
#include "helpers.hpp"
#include "support.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {
namespace {

using testing::FakeEngine;
using testing::FakeLinks;
using testing::FakeRunner;
using Lines = std::vector<std::string>;

const char* kRouteGet = "   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n";

class DarwinLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    eng.log = &run;
    b = newDarwinBackends(run);
    b.links = std::make_unique<FakeLinks>(std::move(b.links), eng);
    run.respond = [this](const std::string& line) -> Output {
      if (line == "route -n get default") return {routeGet, {}};
      if (auto it = failing.find(line); it != failing.end()) return FakeRunner::Fail(line, it->second);
      return {};
    };
  }
  std::unique_ptr<Tunnel> open(const Config& c) {
    auto t = openWith(b, c);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  static std::string name(Tunnel& t) { return t.Name(); }

  FakeRunner run;
  FakeEngine eng;
  Backends b;
  std::string routeGet = kRouteGet;
  std::map<std::string, std::string> failing;  // command line -> its output
};

const Lines kClientUp = {
    "#tun create utun",
    "ifconfig utun4 inet 10.72.3.4/32 10.72.3.4 alias",
    "ifconfig utun4 mtu 1420",
    "ifconfig utun4 up",
    "#device start utun4",
    "#device apply",
    "#device up 51820",
    "route -n get default",
    "route -n -q add -inet -host 203.0.113.7 192.168.1.1",
    "route -n -q add -inet -net 0.0.0.0/1 -interface utun4",
    "route -n -q add -inet -net 128.0.0.0/1 -interface utun4",
};
const Lines kClientDown = {
    "route -n -q delete -inet -net 128.0.0.0/1",
    "route -n -q delete -inet -net 0.0.0.0/1",
    "route -n -q delete -inet -host 203.0.113.7",
    "#device close",
};

TEST_F(DarwinLifecycle, ClientUpDownUpAgain) {
  auto t = open(testing::ClientConfig());
  ASSERT_TRUE(t->Up().ok());
  EXPECT_EQ(run.lines(), kClientUp);
  EXPECT_EQ(name(*t), "utun4");

  run.clear();
  Error again = t->Up();
  EXPECT_EQ(again.text(), "wux: 隧道已经启动");
  EXPECT_TRUE(Is(again, ErrAlreadyUp));
  EXPECT_TRUE(run.lines().empty());

  ASSERT_TRUE(t->Down().ok());
  EXPECT_EQ(run.lines(), kClientDown);
  EXPECT_EQ(name(*t), "");
  run.clear();
  ASSERT_TRUE(t->Down().ok());  // nothing left to do
  EXPECT_TRUE(run.lines().empty());
  ASSERT_TRUE(t->Up().ok());
  EXPECT_EQ(run.lines(), kClientUp);
}

TEST_F(DarwinLifecycle, ProviderRoutesNoPins) {
  auto t = open(testing::ProviderConfig());
  ASSERT_TRUE(t->Up().ok());
  ASSERT_TRUE(t->Down().ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "#tun create utun",
                             "ifconfig utun4 inet 10.72.0.1/32 10.72.0.1 alias",
                             "ifconfig utun4 mtu 1420",
                             "ifconfig utun4 up",
                             "#device start utun4",
                             "#device apply",
                             "#device up 51820",
                             "route -n -q add -inet -host 10.72.0.2 -interface utun4",
                             "route -n -q add -inet -host 10.72.5.9 -interface utun4",
                             "route -n -q delete -inet -host 10.72.5.9",
                             "route -n -q delete -inet -host 10.72.0.2",
                             "#device close",
                         }));
}

TEST_F(DarwinLifecycle, SecondRouteFailsUndoesInReverse) {
  const std::string bad = "route -n -q add -inet -net 128.0.0.0/1 -interface utun4";
  failing[bad] = "route: writing to routing socket: Operation not permitted";
  auto t = open(testing::ClientConfig());
  Error e = t->Up();
  EXPECT_EQ(e.text(), "wux: 无法添加路由 128.0.0.0/1 -> utun4(需要 root 权限,请用 sudo 重试): " + bad +
                          ": exit status 1: route: writing to routing socket: Operation not permitted");
  EXPECT_TRUE(Is(e, ErrNeedRoot));
  Lines want = kClientUp;
  want.insert(want.end(), {"route -n -q delete -inet -net 0.0.0.0/1", "route -n -q delete -inet -host 203.0.113.7",
                           "#device close"});
  EXPECT_EQ(run.lines(), want);
  EXPECT_EQ(name(*t), "");

  // The undo fails too: both errors, joined.
  run.clear();
  failing["route -n -q delete -inet -net 0.0.0.0/1"] = "route: not in table";
  e = t->Up();
  EXPECT_EQ(e.text(), "wux: 无法添加路由 128.0.0.0/1 -> utun4(需要 root 权限,请用 sudo 重试): " + bad +
                          ": exit status 1: route: writing to routing socket: Operation not permitted\n"
                          "wux: 回滚时又出错: wux: 无法删除路由 0.0.0.0/1: route -n -q delete -inet -net "
                          "0.0.0.0/1: exit status 1: route: not in table");
  EXPECT_TRUE(Is(e, ErrNeedRoot));
  EXPECT_EQ(run.lines().back(), "#device close");  // the device still goes
}

TEST_F(DarwinLifecycle, PinThroughInterfaceWhenGatewayIsALink) {
  routeGet = "gateway: link#5\ninterface: en0\n";
  auto t = open(testing::ClientConfig());
  ASSERT_TRUE(t->Up().ok());
  EXPECT_EQ(run.lines().at(8), "route -n -q add -inet -host 203.0.113.7 -interface en0");
}

TEST_F(DarwinLifecycle, DefaultRouteErrors) {
  routeGet = "route to: default\nflags: <UP>";
  auto t = open(testing::ClientConfig());
  Error e = t->Up();
  EXPECT_EQ(e.text(), "wux: 从 route -n get default 的输出里找不到出口网卡:\nroute to: default\nflags: <UP>");
  EXPECT_EQ(run.lines().back(), "#device close");

  run.respond = [this](const std::string& line) -> Output {
    if (line == "route -n get default") return FakeRunner::Fail(line, "route: writing to routing socket: not in table");
    return {};
  };
  e = t->Up();
  EXPECT_EQ(e.text(), "wux: 查默认路由失败(本机没网?): route -n get default: exit status 1: route: writing to "
                      "routing socket: not in table");
}

TEST_F(DarwinLifecycle, DeviceFailures) {
  auto t = open(testing::ClientConfig());
  eng.applyErr = Error::Marked(errBind, Error("wireguard-go 拒绝了配置(errno=-98)"));
  Error e = t->Up();
  EXPECT_EQ(e.text(),
            "wux: 启动 WireGuard 设备失败(UDP 端口 51820 可能被占用,打洞用的 socket 要先关掉): wireguard-go "
            "拒绝了配置(errno=-98)");
  EXPECT_EQ(run.lines().back(), "#device close");
  EXPECT_EQ(name(*t), "");

  eng.applyErr = Error("wireguard-go 拒绝了配置(errno=-22)");
  e = t->Up();
  EXPECT_EQ(e.text(), "wux: 下发 WireGuard 配置失败: wireguard-go 拒绝了配置(errno=-22)");

  run.clear();
  eng.applyErr = {};
  eng.createErr = SysError("open /dev/net/tun", EPERM);
  e = t->Up();
  EXPECT_TRUE(Is(e, ErrNeedRoot));
  EXPECT_TRUE(e.text().starts_with("wux: 无法创建 tun 网卡 utun(需要 root 权限,请用 sudo 重试): ")) << e.text();
  EXPECT_TRUE(run.lines().empty());  // nothing made, nothing undone
}

TEST_F(DarwinLifecycle, InterfaceCommandFailsClosesTheTun) {
  failing["ifconfig utun4 mtu 1400"] = "ifconfig: ioctl (SIOCSIFMTU): Invalid argument";
  auto c = testing::ClientConfig();
  c.MTU = 1400;
  auto t = open(c);
  Error e = t->Up();
  EXPECT_EQ(e.text(), "wux: 无法给 utun4 设 MTU 1400: ifconfig utun4 mtu 1400: exit status 1: ifconfig: ioctl "
                      "(SIOCSIFMTU): Invalid argument");
  EXPECT_EQ(run.lines(), (Lines{"#tun create utun", "ifconfig utun4 inet 10.72.3.4/32 10.72.3.4 alias",
                                "ifconfig utun4 mtu 1400", "#tun close"}));
}

// Exit sharing on the macOS backend.
class DarwinExit : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.pfConf = tmp.file("pf.conf");
    paths.anchors = tmp.file("com.apple");
    test::WriteFile(paths.pfConf, "# system rules\n");
    b = newDarwinBackends(run, paths);
    run.respond = [this](const std::string& line) -> Output {
      if (line == "route -n get default") return {routeGet, {}};
      if (line == "ifconfig utun4 inet")
        return {"utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet 10.72.0.1 --> 10.72.0.1 "
                "netmask 0xffffffff",
                {}};
      if (line == "pfctl -s nat") return {natShown, {}};
      if (line == "sysctl -n net.inet.ip.forwarding") return {forwarding, {}};
      if (auto it = failing.find(line); it != failing.end()) return FakeRunner::Fail(line, it->second);
      if (line == kLoad) return {pfOut, {}};
      return {};
    };
  }
  // What pfctl read on its standard input.
  std::string loadedText() { return run.input(kLoad); }

  static constexpr const char* kLoad = "pfctl -E -f -";
  test::TempDir tmp;
  DarwinOptions paths;
  FakeRunner run;
  Backends b;
  std::string routeGet = kRouteGet, forwarding = "0";
  std::string pfOut = "No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 42";
  std::string natShown = "nat on en0 inet from 10.72.0.0/16 to any -> (en0) round-robin";
  std::map<std::string, std::string> failing;
};

TEST_F(DarwinExit, EnableAndRestoreOnce) {
  auto r = EnableExitWith(b, Context::Background(), "utun4");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(run.lines(), (Lines{"route -n get default", "ifconfig utun4 inet", "sysctl -n net.inet.ip.forwarding",
                                "sysctl -w net.inet.ip.forwarding=1", "pfctl -E -f -"}));
  // The rules reach pfctl on its standard input, never through a file;
  // the friends reach the internet only.
  const Fence f{fencePrefixes(false, {}), fencePrefixes(true, {}), MustParseAddr("10.72.0.1")};
  EXPECT_EQ(loadedText(), pfConf("en0", overlayNet(), false, {}, &f));
  EXPECT_NE(loadedText().find("\nblock drop in quick inet from 10.72.0.0/16 to <wux_fence>\n"), std::string::npos);

  run.clear();
  EXPECT_TRUE((*r)().ok());
  EXPECT_EQ(run.lines(), (Lines{"pfctl -f " + paths.pfConf, "pfctl -X 42", "sysctl -w net.inet.ip.forwarding=0"}));
  run.clear();
  EXPECT_TRUE((*r)().ok());
  EXPECT_TRUE(run.lines().empty());
}

TEST_F(DarwinExit, AnchorsForwardingOnAndNoToken) {
  test::WriteFile(paths.anchors, "");
  forwarding = "1";
  pfOut = "pf enabled";
  auto r = EnableExitWith(b, Context::Background(), "utun4", nullptr, {.AllowLAN = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(run.lines().size(), 3u);  // no write, no fence
  EXPECT_EQ(loadedText(), pfConf("en0", MustParsePrefix("10.72.0.0/16"), true));
  EXPECT_EQ(loadedText().find("wux_fence"), std::string::npos);
  run.clear();
  EXPECT_TRUE((*r)().ok());
  EXPECT_EQ(run.lines(), (Lines{"pfctl -f " + paths.pfConf}));
}

TEST_F(DarwinExit, RefusesBeforeChanging) {
  struct Case {
    const char* name;
    std::string tun;
    std::string want;
  };
  routeGet = "gateway: 10.72.0.1\ninterface: utun4\n";
  const Case cases[] = {
      {"empty", "", "wux: EnableExit 需要隧道网卡名(Up 之后从 Tunnel 的 Name() 拿)"},
      {"macOS name", "en0", "wux: macOS 的网卡名必须是 utun[0-9]*,给的是 \"en0\""},
      {"default route in the tunnel", "utun4",
       "wux: 默认路由走的是隧道网卡 utun4 —— 本机正在当使用方,不能同时当提供方出口"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    run.clear();
    auto r = EnableExitWith(b, Context::Background(), tc.tun);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), tc.want);
    for (const auto& l : run.lines()) EXPECT_EQ(l, "route -n get default");
  }
}

TEST_F(DarwinExit, PfctlFailureRestoresForwarding) {
  const std::string perm = "pfctl: /dev/pf: Permission denied";
  failing[kLoad] = perm;
  failing["sysctl -w net.inet.ip.forwarding=0"] = "ignored";
  auto r = EnableExitWith(b, Context::Background(), "utun4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "wux: 无法加载 pf NAT 规则(出口网卡 en0)(需要 root 权限,请用 sudo 重试): pfctl -E -f -: exit status 1: " + perm);
  EXPECT_TRUE(Is(r.error(), ErrNeedRoot));
  EXPECT_EQ(run.lines().back(), "sysctl -w net.inet.ip.forwarding=0");
}

TEST_F(DarwinExit, RestoreReportsEveryFailureOnce) {
  failing["pfctl -f " + paths.pfConf] = "pfctl: Syntax error";
  failing["sysctl -w net.inet.ip.forwarding=0"] = "sysctl: Operation not permitted";
  auto r = EnableExitWith(b, Context::Background(), "utun4");
  ASSERT_TRUE(r.has_value());
  run.clear();
  Error e = (*r)();
  EXPECT_EQ(run.lines(), (Lines{"pfctl -f " + paths.pfConf, "pfctl -X 42", "sysctl -w net.inet.ip.forwarding=0"}));
  EXPECT_EQ(e.text(), "wux: 无法还原 pf 默认规则: pfctl -f " + paths.pfConf +
                          ": exit status 1: pfctl: Syntax error\n"
                          "wux: 无法设置 sysctl net.inet.ip.forwarding=0(需要 root 权限,请用 sudo 重试): sysctl -w "
                          "net.inet.ip.forwarding=0: exit status 1: sysctl: Operation not permitted");
  run.clear();
  EXPECT_TRUE((*r)().same(e));
  EXPECT_TRUE(run.lines().empty());
}

// The rate cap (a pipe per direction through the run's own anchor), the
// fence following the machine's networks and the ruleset loaded again
// when something dropped it; the restore takes all of it back.
TEST_F(DarwinExit, RateCapAndAFenceThatFollowsTheMachine) {
  std::vector<Prefix> own = {MustParsePrefix("192.168.1.0/24")};
  b.connected = [&]() -> Result<std::vector<Prefix>> { return own; };
  testing::FakeJournal j(run);
  auto jr = std::shared_ptr<journal::Recorder>(&j, [](journal::Recorder*) {});
  ExitOptions o;
  o.Rate = 20'000'000;
  o.Friends = {{MustParsePrefix("10.72.0.2/32")}};
  auto r = EnableExitWith(b, Context::Background(), "utun4", jr, o);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(run.lines(), (Lines{"route -n get default", "ifconfig utun4 inet", "sysctl -n net.inet.ip.forwarding",
                                "#record sysctl sysctl:net.inet.ip.forwarding", "sysctl -w net.inet.ip.forwarding=1",
                                "#record pf pf", "pfctl -E -f -", "#record pf-token ",
                                "#record dnpipe dnpipe:30128", "dnctl pipe 30128 config bw 20000Kbit/s",
                                "#record dnpipe dnpipe:30129", "dnctl pipe 30129 config bw 20000Kbit/s",
                                "#record pf-anchor pf-anchor:wux/utun4", "pfctl -a wux/utun4 -f -"}));
  EXPECT_EQ(run.input("pfctl -a wux/utun4 -f -"),
            "dummynet in quick on utun4 inet from 10.72.0.2/32 to any pipe 30128\n"
            "dummynet out quick on utun4 inet from any to 10.72.0.2/32 pipe 30129\n");
  EXPECT_NE(loadedText().find(", 192.168.0.0/16, "), std::string::npos) << loadedText();

  // Nothing changed: only a look at the NAT.
  run.clear();
  ASSERT_TRUE(r->Refresh(Context::Background()).ok());
  EXPECT_EQ(run.lines(), (Lines{"pfctl -s nat"}));
  // A public network of the machine's own joins the table.
  own.push_back(MustParsePrefix("203.0.113.8/29"));
  run.clear();
  ASSERT_TRUE(r->Refresh(Context::Background()).ok());
  ASSERT_EQ(run.lines().size(), 2u);
  EXPECT_TRUE(run.lines()[1].starts_with("pfctl -t wux_fence -T replace 0.0.0.0/8 ")) << run.lines()[1];
  EXPECT_NE(run.lines()[1].find(" 192.168.0.0/16 203.0.113.8/29 224.0.0.0/4 "), std::string::npos);
  // The ruleset was replaced behind our back: ours again, with the fence.
  natShown = "";
  run.clear();
  ASSERT_TRUE(r->Refresh(Context::Background()).ok());
  EXPECT_EQ(run.lines(), (Lines{"pfctl -s nat", "pfctl -f -"}));
  EXPECT_NE(run.input("pfctl -f -").find("203.0.113.8/29"), std::string::npos);

  run.clear();
  ASSERT_TRUE((*r)().ok());
  EXPECT_EQ(run.lines(), (Lines{"pfctl -a wux/utun4 -F all", "#done pf-anchor pf-anchor:wux/utun4",
                                "dnctl pipe 30129 delete", "#done dnpipe dnpipe:30129", "dnctl pipe 30128 delete",
                                "#done dnpipe dnpipe:30128", "pfctl -f " + paths.pfConf, "#done pf pf", "pfctl -X 42",
                                "#done pf-token ", "sysctl -w net.inet.ip.forwarding=0",
                                "#done sysctl sysctl:net.inet.ip.forwarding"}));
  EXPECT_TRUE(j.pending().empty());
  run.clear();
  ASSERT_TRUE(r->Refresh(Context::Background()).ok());
  EXPECT_TRUE(run.lines().empty());
}

// The Linux backends' lines for the same operations.
const char* const kTunAddr = "7: utun4    inet 10.72.0.1/32 scope global utun4\\       valid_lft forever";

TEST(LinuxCommands, RoutesPinsAndExit) {
  FakeRunner run;
  run.respond = [&](const std::string& line) -> Output {
    if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0 onlink", {}};
    if (line == "ip -4 -o addr show dev utun4") return {kTunAddr, {}};
    if (line == "sysctl -n net.ipv4.ip_forward") return {"0", {}};
    if (line == "nft -j list ruleset") return {R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})", {}};
    return {};
  };
  LinuxOptions o;
  o.legacyTables = "/nonexistent";
  Backends b = newLinuxBackends(run, o);
  const Context bg = Context::Background();
  ASSERT_TRUE(b.links->configureInterface(bg, "utun4", MustParsePrefix("10.72.3.4/32"), 1420, nullptr));
  ASSERT_TRUE(b.routes->pinEndpoint(bg, MustParseAddr("203.0.113.7"), nullptr));
  ASSERT_TRUE(b.routes->addRoute(bg, "utun4", MustParsePrefix("0.0.0.0/1"), nullptr));
  ASSERT_TRUE(b.routes->delRoute(bg, "utun4", MustParsePrefix("0.0.0.0/1")).ok());
  ASSERT_TRUE(b.routes->unpinEndpoint(bg, MustParseAddr("203.0.113.7")).ok());
  auto r = EnableExitWith(b, bg, "utun4");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)(bg).ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "ip addr add 10.72.3.4/32 dev utun4",
                             "ip link set dev utun4 mtu 1420",
                             "ip link set dev utun4 up",
                             "ip -4 route show default",
                             "ip -4 route replace 203.0.113.7/32 via 192.168.10.1 dev eth0",
                             "ip -4 route add 0.0.0.0/1 dev utun4",
                             "ip -4 route del 0.0.0.0/1 dev utun4",
                             "ip -4 route del 203.0.113.7/32",
                             "ip -4 route show default",
                             "ip -4 -o addr show dev utun4",
                             "sysctl -n net.ipv4.ip_forward",
                             "sysctl -w net.ipv4.ip_forward=1",
                             "nft -f -",
                             "nft -j list ruleset",  // no firewall in the way: nothing to open
                             "nft delete table ip wux_utun4",
                             "sysctl -w net.ipv4.ip_forward=0",
                         }));
  // The rules reach nft on its standard input, never through a file; the
  // friends reach the internet only.
  const Fence f{fencePrefixes(false, {}), fencePrefixes(true, {}), MustParseAddr("10.72.0.1")};
  EXPECT_EQ(run.input("nft -f -"), nftConf("utun4", "eth0", MustParsePrefix("10.72.0.0/16"), {}, &f));
}

// An IPv6 exit on Linux: the uplink's accept_ra kept at 2 (only where it
// was 1: that is what forwarding would end) before IPv6 forwarding, one nft
// load with both NAT tables, and everything back in the reverse order.
TEST(LinuxCommands, IPv6Exit) {
  struct Case {
    const char* acceptRA;
    Lines raSet, raBack;
  } cases[] = {
      {"1", {"sysctl -w net.ipv6.conf.eth1.accept_ra=2"}, {"sysctl -w net.ipv6.conf.eth1.accept_ra=1"}},
      {"0", {}, {}},
      {"2", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptRA);
    FakeRunner run;
    run.respond = [&](const std::string& line) -> Output {
      if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0 onlink", {}};
      if (line == "ip -6 route show default") return {"default via fe80::1 dev eth1 proto ra metric 1024 pref medium", {}};
      if (line == "ip -6 -o addr show dev eth1 scope global")
        return {"3: eth1    inet6 2001:db8:1::2/64 scope global dynamic mngtmpaddr", {}};
      if (line == "sysctl -n net.ipv4.ip_forward" || line == "sysctl -n net.ipv6.conf.all.forwarding") return {"0", {}};
      if (line == "sysctl -n net.ipv6.conf.eth1.accept_ra") return {c.acceptRA, {}};
      if (line == "nft -j list ruleset") return {R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})", {}};
      if (line == "ip -4 -o addr show dev utun4") return {kTunAddr, {}};
      return {};
    };
    LinuxOptions o;
    o.legacyTables = "/nonexistent";
    Backends b = newLinuxBackends(run, o);
    const Context bg = Context::Background();
    const Prefix overlay6 = MustParsePrefix("fd12:3456:789a::/64");
    auto r = EnableExitWith(b, bg, "utun4", nullptr, ExitOptions{overlay6});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Lines want{"ip -4 route show default",
               "ip -6 route show default",
               "ip -6 -o addr show dev eth1 scope global",
               "ip -4 -o addr show dev utun4",
               "sysctl -n net.ipv4.ip_forward",
               "sysctl -w net.ipv4.ip_forward=1",
               "sysctl -n net.ipv6.conf.eth1.accept_ra"};
    want.insert(want.end(), c.raSet.begin(), c.raSet.end());
    // Then the host firewall's forward paths, IPv4's and IPv6's: nothing
    // drops here, nothing to open.
    for (const char* l : {"sysctl -n net.ipv6.conf.all.forwarding", "sysctl -w net.ipv6.conf.all.forwarding=1",
                          "nft -f -", "nft -j list ruleset", "nft -j list ruleset"})
      want.push_back(l);
    EXPECT_EQ(run.lines(), want);
    const Fence f{fencePrefixes(false, {}), fencePrefixes(true, {}), MustParseAddr("10.72.0.1")};
    EXPECT_EQ(run.input("nft -f -"), nftConf("utun4", "eth0", overlayNet(), Exit6{overlay6, "eth1"}, &f));
    run.clear();
    ASSERT_TRUE((*r)(bg).ok());
    want = {"nft delete table ip6 wux_utun4", "nft delete table ip wux_utun4",
            "sysctl -w net.ipv6.conf.all.forwarding=0"};
    want.insert(want.end(), c.raBack.begin(), c.raBack.end());
    want.push_back("sysctl -w net.ipv4.ip_forward=0");
    EXPECT_EQ(run.lines(), want);
  }
}

// Asked for IPv6 where there is none, the exit fails before any change.
TEST(LinuxCommands, IPv6ExitWithoutIPv6ChangesNothing) {
  FakeRunner run;
  run.respond = [&](const std::string& line) -> Output {
    if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0 onlink", {}};
    return {};  // no IPv6 default route
  };
  Backends b = newLinuxBackends(run);
  auto r = EnableExitWith(b, Context::Background(), "utun4", nullptr, ExitOptions{MustParsePrefix("fd12:3456:789a::/64")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "wux: 本机没有可用的 IPv6(全球地址和默认路由),不能给朋友提供 IPv6");
  EXPECT_EQ(run.lines(), (Lines{"ip -4 route show default", "ip -6 route show default"}));
}

// The fence follows the machine's networks (set moved in place), and the
// table is loaded again when a firewall reload dropped it; the rate cap
// (an IFB recorded before it is made) goes first at the restore.
TEST(LinuxCommands, RateCapAndAFenceThatFollowsTheMachine) {
  FakeRunner run;
  bool tableGone = false;
  run.respond = [&](const std::string& line) -> Output {
    if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0 onlink", {}};
    if (line == "ip -4 -o addr show dev utun4") return {kTunAddr, {}};
    if (line == "sysctl -n net.ipv4.ip_forward") return {"1", {}};
    if (line == "nft -j list ruleset") return {R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})", {}};
    if (line == "nft list table ip wux_utun4" && tableGone)
      return FakeRunner::Fail(line, "Error: No such file or directory; did you mean table 'wux_guard_4000' in family inet?");
    return {};
  };
  LinuxOptions o;
  o.legacyTables = "/nonexistent";
  Backends b = newLinuxBackends(run, o);
  std::vector<Prefix> own = {MustParsePrefix("192.168.10.0/24"), MustParsePrefix("127.0.0.0/8")};
  b.connected = [&]() -> Result<std::vector<Prefix>> { return own; };
  testing::FakeJournal j(run);
  auto jr = std::shared_ptr<journal::Recorder>(&j, [](journal::Recorder*) {});
  const Context bg = Context::Background();
  ExitOptions opts;
  opts.Rate = 20'000'000;
  opts.Friends = {{MustParsePrefix("10.72.0.2/32")}};
  auto r = EnableExitWith(b, bg, "utun4", jr, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Lines want = {"ip -4 route show default", "ip -4 -o addr show dev utun4", "sysctl -n net.ipv4.ip_forward",
                "#record nft-table nft:ip:wux_utun4", "nft -f -", "nft -j list ruleset", "#record ifb link:wux-utun4"};
  for (const std::string& l : [] {
         std::vector<std::string> out;
         for (const FwCommand& c : tcShape("utun4", 20'000'000, {{MustParsePrefix("10.72.0.2/32")}})) {
           std::string line = c.tool;
           for (const std::string& a : c.args) line += " " + a;
           out.push_back(line);
         }
         return out;
       }())
    want.push_back(l);
  EXPECT_EQ(run.lines(), want);

  run.clear();
  ASSERT_TRUE(r->Refresh(bg).ok());
  EXPECT_EQ(run.lines(), (Lines{"nft list table ip wux_utun4"}));  // nothing changed
  own.push_back(MustParsePrefix("198.51.100.0/24"));
  run.clear();
  ASSERT_TRUE(r->Refresh(bg).ok());
  EXPECT_EQ(run.lines(), (Lines{"nft list table ip wux_utun4", "nft -f -"}));
  Fence now{fencePrefixes(false, own), fencePrefixes(true, own), MustParseAddr("10.72.0.1")};
  EXPECT_EQ(run.input("nft -f -"), nftFenceUpdate("utun4", now, false));
  tableGone = true;
  run.clear();
  ASSERT_TRUE(r->Refresh(bg).ok());
  EXPECT_EQ(run.lines(), (Lines{"nft list table ip wux_utun4", "nft -f -"}));
  EXPECT_EQ(run.input("nft -f -"), nftConf("utun4", "eth0", overlayNet(), {}, &now));
  tableGone = false;

  run.clear();
  ASSERT_TRUE((*r)(bg).ok());
  EXPECT_EQ(run.lines(), (Lines{"tc qdisc del dev utun4 ingress", "tc qdisc del dev utun4 root",
                                "ip link del wux-utun4", "#done ifb link:wux-utun4", "nft delete table ip wux_utun4",
                                "#done nft-table nft:ip:wux_utun4"}));
  EXPECT_TRUE(j.pending().empty());
  run.clear();
  ASSERT_TRUE(r->Refresh(bg).ok());
  EXPECT_TRUE(run.lines().empty());  // restored: nothing more
}

// What cannot be had before any change stops the exit before it changes
// anything: the machine's networks, the tunnel's address; a failed cap
// takes back everything before it.
TEST(LinuxCommands, FenceAndRateCapFailures) {
  struct Case {
    const char* name;
    std::function<Result<std::vector<Prefix>>()> connected;
    std::string failing;  // command line that fails
    std::string want;     // error text starts with
    bool changed;         // changes were made (and undone)
  } cases[] = {
      {"networks unreadable", [] { return Result<std::vector<Prefix>>(Error("netlink: permission denied")); }, "",
       "wux: 读不到本机的网络,没法把朋友挡在你的家庭网络之外: netlink: permission denied", false},
      {"no tunnel address", nullptr, "ip -4 -o addr show dev utun4", "wux: 无法读取隧道网卡地址", false},
      {"no ifb", nullptr, "ip link add wux-utun4 type ifb", "wux: 无法给 utun4 限速 20000000bit/s: ip link add", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    run.respond = [&](const std::string& line) -> Output {
      if (line == c.failing) return FakeRunner::Fail(line, "Error: Unknown device type.");
      if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0 onlink", {}};
      if (line == "ip -4 -o addr show dev utun4") return {kTunAddr, {}};
      if (line == "sysctl -n net.ipv4.ip_forward") return {"0", {}};
      if (line == "nft -j list ruleset") return {R"({"nftables": []})", {}};
      return {};
    };
    LinuxOptions o;
    o.legacyTables = "/nonexistent";
    Backends b = newLinuxBackends(run, o);
    b.connected = c.connected;
    auto r = EnableExitWith(b, Context::Background(), "utun4", nullptr, {.Rate = 20'000'000});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    const Lines lines = run.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "sysctl -w net.ipv4.ip_forward=1") != lines.end(), c.changed);
    if (c.changed) {
      EXPECT_EQ(lines.back(), "sysctl -w net.ipv4.ip_forward=0");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "nft delete table ip wux_utun4"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "ip link del wux-utun4"), lines.end());
    }
  }
}

// The name rule's message names the platform only where it is macOS's.
TEST(CheckName, EachPlatformsMessage) {
  FakeRunner run;
  Backends d = newDarwinBackends(run), l = newLinuxBackends(run);
  for (const char* ok : {"utun", "utun0", "utun123"}) {
    EXPECT_TRUE(d.links->CheckName(ok).ok()) << ok;
    EXPECT_TRUE(l.links->CheckName(ok).ok()) << ok;
  }
  EXPECT_EQ(d.links->CheckName("tun0").text(), "wux: macOS 的网卡名必须是 utun[0-9]*,给的是 \"tun0\"");
  EXPECT_EQ(l.links->CheckName("tun0").text(), "wux: 网卡名必须是 utun[0-9]*,给的是 \"tun0\"");
}

}  // namespace
}  // namespace wux::tunnel
