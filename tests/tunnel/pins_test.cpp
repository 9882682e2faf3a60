// A tunnel whose engine talks to a local forwarder: its endpoint is on
// loopback, the pins are the real peer and the TURN server, they move while
// up, and the engine's port is guarded. Command lines recorded by a fake
// runner (macOS's and Linux's); the engine is a fake.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {
namespace {

using testing::FakeRunner;
using Lines = std::vector<std::string>;

class NoteTun : public Tun {
 public:
  Result<std::string> Name() override { return std::string("utun4"); }
  Error Close(const Context&) override { return {}; }
};

class NoteDevice : public Device {
 public:
  Error Apply(const Context&, const std::string&) override { return {}; }
  Result<int> Up(const Context&, int) override { return 40123; }  // the port the system chose
  Result<std::string> Get(const Context&) override { return std::string("errno=0\n\n"); }
  void Close(const Context&) override {}
};

// Interfaces without a system: nothing is made; an MTU change goes to the
// platform's links given (their command line is recorded).
class NoteLinks : public Links {
 public:
  explicit NoteLinks(std::unique_ptr<Links> platform = nullptr) : platform_(std::move(platform)) {}
  Error setMTU(const Context& ctx, const std::string& n, int mtu) override {
    return platform_ ? platform_->setMTU(ctx, n, mtu) : Links::setMTU(ctx, n, mtu);
  }
  Error CheckName(const std::string&) const override { return {}; }
  Result<std::unique_ptr<Tun>> CreateTun(const Context&, const std::string&, int, const EngineOptions&) override {
    return std::unique_ptr<Tun>(new NoteTun);
  }
  Result<std::unique_ptr<Device>> NewDevice(const Context&, Tun&, const std::string&, const EngineOptions&) override {
    return std::unique_ptr<Device>(new NoteDevice);
  }
  Result<uint64_t> configureInterface(const Context&, const std::string&, const Prefix&, int,
                                      journal::Recorder*) override {
    return uint64_t{0};
  }
  std::optional<Error> undo(const Context&, const journal::Record&) override { return std::nullopt; }

 private:
  std::unique_ptr<Links> platform_;
};

Config forwardedClient() {
  Config c = testing::ClientConfig();
  c.ListenPort = 0;
  c.Peers[0].Endpoint = MustParseAddrPort("127.0.0.1:39000");
  c.Pins = {MustParseAddr("203.0.113.7"), MustParseAddr("203.0.113.6")};
  c.GuardPort = true;
  return c;
}

TEST(ForwardedTunnel, PinsTheRealPeerAndGuardsTheEnginePortOnMacOS) {
  FakeRunner run;
  run.respond = [](const std::string& line) -> Output {
    if (line == "route -n get default") return {"   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n", {}};
    if (line.starts_with("pfctl -E")) return {"Token : 1234\n", {}};
    return {};
  };
  Backends b = newDarwinBackends(run);
  b.links = std::make_unique<NoteLinks>(std::move(b.links));
  auto t = openWith(b, forwardedClient());
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Up().ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "pfctl -E -a com.apple/wux.guard.40123 -f -",
                             "route -n get default",
                             "route -n -q add -inet -host 203.0.113.7 192.168.1.1",
                             "route -n get default",
                             "route -n -q add -inet -host 203.0.113.6 192.168.1.1",
                             "route -n -q add -inet -net 0.0.0.0/1 -interface utun4",
                             "route -n -q add -inet -net 128.0.0.0/1 -interface utun4",
                         }));
  EXPECT_EQ(run.input("pfctl -E -a com.apple/wux.guard.40123 -f -"), pfGuardConf(40123));
  EXPECT_NE(pfGuardConf(40123).find("block drop in quick on ! lo0 proto udp from any to any port 40123"),
            std::string::npos);

  // The peer moved: its new address is pinned before the old one goes; the
  // TURN server's pin stays.
  run.clear();
  ASSERT_TRUE((*t)->SetPins(Context::Background(), {MustParseAddr("203.0.113.8"), MustParseAddr("203.0.113.6")}).ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "route -n get default",
                             "route -n -q add -inet -host 203.0.113.8 192.168.1.1",
                             "route -n -q delete -inet -host 203.0.113.7",
                         }));
  // The path became relayed and later direct again: the MTU follows; the
  // same value again changes nothing; a value out of range is refused.
  run.clear();
  ASSERT_TRUE((*t)->SetMTU(Context::Background(), 1380).ok());
  ASSERT_TRUE((*t)->SetMTU(Context::Background(), 1380).ok());
  EXPECT_FALSE((*t)->SetMTU(Context::Background(), 100).ok());
  EXPECT_EQ((*t)->MTU(), 1380);
  ASSERT_TRUE((*t)->SetMTU(Context::Background(), 0).ok());
  EXPECT_EQ((*t)->MTU(), 1420);
  EXPECT_EQ(run.lines(), (Lines{"ifconfig utun4 mtu 1380", "ifconfig utun4 mtu 1420"}));
  run.clear();
  ASSERT_TRUE((*t)->Down().ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "route -n -q delete -inet -net 128.0.0.0/1",
                             "route -n -q delete -inet -net 0.0.0.0/1",
                             "route -n -q delete -inet -host 203.0.113.8",
                             "route -n -q delete -inet -host 203.0.113.6",
                             "pfctl -a com.apple/wux.guard.40123 -F rules",
                             "pfctl -X 1234",
                         }));
}

TEST(ForwardedTunnel, GuardOnLinuxIsAnNftTableOfItsOwn) {
  FakeRunner run;
  run.respond = [](const std::string& line) -> Output {
    if (line == "ip -4 route show default") return {"default via 192.168.10.1 dev eth0", {}};
    return {};
  };
  Backends b = newLinuxBackends(run);
  b.links = std::make_unique<NoteLinks>(std::move(b.links));
  Config c = forwardedClient();
  c.Pins = {MustParseAddr("203.0.113.7")};
  auto t = openWith(b, c);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Up().ok());
  ASSERT_TRUE((*t)->SetMTU(Context::Background(), 1380).ok());
  ASSERT_TRUE((*t)->Down().ok());
  EXPECT_EQ(run.lines(), (Lines{
                             "nft -f -",
                             "ip -4 route show default",
                             "ip -4 route replace 203.0.113.7/32 via 192.168.10.1 dev eth0",
                             "ip -4 route add 0.0.0.0/1 dev utun4",
                             "ip -4 route add 128.0.0.0/1 dev utun4",
                             "ip link set dev utun4 mtu 1380",
                             "ip -4 route del 128.0.0.0/1 dev utun4",
                             "ip -4 route del 0.0.0.0/1 dev utun4",
                             "ip -4 route del 203.0.113.7/32",
                             "nft delete table inet wux_guard_40123",
                         }));
  EXPECT_EQ(run.input("nft -f -"), nftGuardConf(40123));
}

TEST(ForwardedTunnel, AFailedGuardUndoesTheBringUp) {
  FakeRunner run;
  run.respond = [](const std::string& line) -> Output {
    if (line == "nft -f -") return FakeRunner::Fail(line, "Error: Could not process rule");
    return {};
  };
  Backends b = newLinuxBackends(run);
  b.links = std::make_unique<NoteLinks>();
  auto t = openWith(b, forwardedClient());
  ASSERT_TRUE(t);
  Error e = (*t)->Up();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("加载 WireGuard 端口 40123 的防护规则"), std::string::npos) << e.text();
  EXPECT_EQ(run.lines(), (Lines{"nft -f -"})) << "no pin or route was added";
  EXPECT_EQ((*t)->Name(), "");
}

}  // namespace
}  // namespace wux::tunnel
