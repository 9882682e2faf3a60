#include <gtest/gtest.h>

#include <functional>

#include "helpers.hpp"
#include "tunnel/internal.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {
namespace {

using testing::ClientConfig;
using testing::K;
using testing::ProviderConfig;

struct Case {
  const char* name;
  std::function<Config()> make;
  std::string want;  // "" = passes
};

TEST(Normalize, RulesAndMessagesInOrder) {
  const std::string k2 = "02111111";
  std::vector<Case> cases = {
      {"role 2 before a zero key",
       [] { auto c = ClientConfig(); c.Role = Role(2); c.PrivateKey = {}; return c; },
       "wux: 未知角色 2(只能是 RoleClient 或 RoleProvider)"},
      {"role -1", [] { auto c = ClientConfig(); c.Role = Role(-1); return c; },
       "wux: 未知角色 -1(只能是 RoleClient 或 RoleProvider)"},
      {"zero private key", [] { auto c = ClientConfig(); c.PrivateKey = {}; return c; },
       "wux: 私钥为空(先用 identity.Generate 生成身份)"},
      {"port 65535", [] { auto c = ClientConfig(); c.ListenPort = 65535; return c; }, ""},
      {"port 65536", [] { auto c = ClientConfig(); c.ListenPort = 65536; return c; },
       "wux: 监听端口 65536 不合法(0-65535,0 表示让内核随便挑一个)"},
      {"port -1", [] { auto c = ClientConfig(); c.ListenPort = -1; return c; },
       "wux: 监听端口 -1 不合法(0-65535,0 表示让内核随便挑一个)"},
      {"mtu 1280", [] { auto c = ClientConfig(); c.MTU = 1280; return c; }, ""},
      {"mtu 9000", [] { auto c = ClientConfig(); c.MTU = 9000; return c; }, ""},
      {"mtu 1279", [] { auto c = ClientConfig(); c.MTU = 1279; return c; },
       "wux: MTU 1279 不合法(要在 1280-9000 之间,0 表示用默认 1420)"},
      {"mtu 9001", [] { auto c = ClientConfig(); c.MTU = 9001; return c; },
       "wux: MTU 9001 不合法(要在 1280-9000 之间,0 表示用默认 1420)"},
      {"mtu -1", [] { auto c = ClientConfig(); c.MTU = -1; return c; },
       "wux: MTU -1 不合法(要在 1280-9000 之间,0 表示用默认 1420)"},
      {"address absent", [] { auto c = ClientConfig(); c.Address = {}; return c; },
       "wux: 本端地址为空(需要一个 10.72.0.0/16 里的地址,如 10.72.0.1/32)"},
      {"address v6", [] { auto c = ClientConfig(); c.Address = MustParsePrefix("fd00::1/128"); return c; },
       "wux: 本端地址 fd00::1/128 不是 IPv4(覆盖网段是 10.72.0.0/16)"},
      {"address /8", [] { auto c = ClientConfig(); c.Address = MustParsePrefix("10.72.0.1/8"); return c; },
       "wux: 本端地址前缀 /8 比覆盖网 10.72.0.0/16 还宽"},
      {"address outside", [] { auto c = ClientConfig(); c.Address = MustParsePrefix("10.73.0.1/32"); return c; },
       "wux: 本端地址 10.73.0.1/32 不在覆盖网段 10.72.0.0/16 内"},
      {"address /16", [] { auto c = ClientConfig(); c.Address = MustParsePrefix("10.72.0.1/16"); return c; }, ""},
      {"network address", [] { auto c = ClientConfig(); c.Address = MustParsePrefix("10.72.0.0/32"); return c; }, ""},
      {"no peers", [] { auto c = ClientConfig(); c.Peers.clear(); return c; }, "wux: 没有 peer,隧道没有对端"},
      {"client with two invalid peers",
       [] { auto c = ClientConfig(); c.Peers = {PeerConfig{}, PeerConfig{}}; return c; },
       "wux: 使用方只能有一个出口 peer(全部流量只能从一个朋友家出去),给了 2 个"},
      {"zero peer key", [] { auto c = ClientConfig(); c.Peers[0].PublicKey = {}; return c; },
       "wux: peer[0] 公钥为空"},
      {"duplicate keys", [] { auto c = ProviderConfig(); c.Peers[1].PublicKey = K(2); return c; },
       "wux: peer[1] 和 peer[0] 公钥相同(" + k2 + "…)"},
      {"endpoint port 0 (client)",
       [] { auto c = ClientConfig(); c.Peers[0].Endpoint = MustParseAddrPort("203.0.113.7:0"); return c; },
       "wux: peer[0](" + k2 + "…)的 endpoint 203.0.113.7:0 没有端口"},
      {"endpoint port 0 (provider)",
       [] { auto c = ProviderConfig(); c.Peers[0].Endpoint = MustParseAddrPort("203.0.113.7:0"); return c; },
       "wux: peer[0](" + k2 + "…)的 endpoint 203.0.113.7:0 没有端口"},
      {"keepalive 65536", [] { auto c = ClientConfig(); c.Peers[0].Keepalive = 65536; return c; },
       "wux: peer[0] 的 keepalive 65536 不合法(0-65535 秒,0 表示关掉)"},
      {"keepalive -1", [] { auto c = ClientConfig(); c.Peers[0].Keepalive = -1; return c; },
       "wux: peer[0] 的 keepalive -1 不合法(0-65535 秒,0 表示关掉)"},
      {"client allowed list too long",
       [] {
         auto c = ClientConfig();
         c.Peers[0].AllowedIPs = {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("10.0.0.0/8")};
         return c;
       },
       "wux: 使用方的 peer AllowedIPs 只能是 0.0.0.0/0(全部流量走隧道),给的是 [0.0.0.0/0 10.0.0.0/8]"},
      {"client ::/0", [] { auto c = ClientConfig(); c.Peers[0].AllowedIPs = {MustParsePrefix("::/0")}; return c; },
       "wux: 使用方的 peer AllowedIPs 只能是 0.0.0.0/0(全部流量走隧道),给的是 [::/0]"},
      {"client without endpoint", [] { auto c = ClientConfig(); c.Peers[0].Endpoint = {}; return c; },
       "wux: 使用方必须知道 peer[0](" + k2 + "…)的 endpoint —— 先打洞拿到地址再 Open"},
      {"provider without endpoint", [] { return ProviderConfig(); }, ""},
      {"provider empty list", [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs.clear(); return c; },
       "wux: 提供方必须给 peer[0](" + k2 + "…)指定分配到的 /32 地址"},
      {"provider absent prefix", [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs = {Prefix()}; return c; },
       "wux: peer[0] 的 AllowedIP 无效"},
      {"provider mapped v6",
       [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs = {MustParsePrefix("::ffff:10.72.0.5/128")}; return c; },
       "wux: peer[0] 的 AllowedIP ::ffff:10.72.0.5/128 不是 IPv4(覆盖网只用 IPv4)"},
      {"provider /24",
       [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs = {MustParsePrefix("10.72.0.5/24")}; return c; },
       "wux: 提供方给 peer[0] 的 AllowedIP 必须是单个 /32 主机地址,给的是 10.72.0.5/24"},
      {"provider outside overlay",
       [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs = {MustParsePrefix("10.73.0.5/32")}; return c; },
       "wux: peer[0] 的 AllowedIP 10.73.0.5/32 不在覆盖网段 10.72.0.0/16 内"},
      {"provider own address",
       [] { auto c = ProviderConfig(); c.Peers[0].AllowedIPs = {MustParsePrefix("10.72.0.1/32")}; return c; },
       "wux: peer[0] 的 AllowedIP 10.72.0.1/32 和本端地址撞了"},
      {"two peers same host",
       [] { auto c = ProviderConfig(); c.Peers[1].AllowedIPs = {MustParsePrefix("10.72.0.2/32")}; return c; },
       "wux: peer[1] 和 peer[0] 都分到了 10.72.0.2/32"},
      {"one peer lists it twice",
       [] {
         auto c = ProviderConfig();
         c.Peers[0].AllowedIPs = {MustParsePrefix("10.72.0.5/32"), MustParsePrefix("10.72.0.5/32")};
         return c;
       },
       "wux: peer[0] 和 peer[0] 都分到了 10.72.0.5/32"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config in = tc.make();
    Config before = in;
    auto got = normalize(in);
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.want);
    }
    // The caller's lists never change.
    ASSERT_EQ(in.Peers.size(), before.Peers.size());
    for (size_t i = 0; i < in.Peers.size(); ++i) {
      EXPECT_EQ(in.Peers[i].AllowedIPs, before.Peers[i].AllowedIPs);
      EXPECT_EQ(in.Peers[i].Keepalive, before.Peers[i].Keepalive);
    }
  }
}

// With an IPv6 overlay address: a client's peer may carry ::/0 beside
// 0.0.0.0/0 (and only then), a provider's peers one /128 each of its /64.
TEST(Normalize, TheIPv6Overlay) {
  const Prefix self6 = MustParsePrefix("fd12:3456:789a::1/128");
  auto client6 = [self6] {
    auto c = ClientConfig();
    c.Address6 = MustParsePrefix("fd12:3456:789a::a48:304/128");
    c.Peers[0].AllowedIPs = {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
    return c;
  };
  auto provider6 = [self6] {
    auto c = ProviderConfig();
    c.Address6 = self6;
    c.Peers[0].AllowedIPs.push_back(MustParsePrefix("fd12:3456:789a::a48:5/128"));
    c.Peers[1].AllowedIPs.push_back(MustParsePrefix("fd12:3456:789a::a48:6/128"));
    return c;
  };
  std::vector<Case> cases = {
      {"client with ::/0", client6, ""},
      {"client ::/0 without an address",
       [&] { auto c = client6(); c.Address6 = {}; return c; },
       "wux: 使用方的 peer AllowedIPs 只能是 0.0.0.0/0(全部流量走隧道),给的是 [0.0.0.0/0 ::/0]"},
      {"client ::/0 first",
       [&] { auto c = client6(); std::swap(c.Peers[0].AllowedIPs[0], c.Peers[0].AllowedIPs[1]); return c; },
       "wux: 使用方的 peer AllowedIPs 只能是 0.0.0.0/0(全部流量走隧道),给的是 [::/0 0.0.0.0/0]"},
      {"global address", [&] { auto c = client6(); c.Address6 = MustParsePrefix("2001:db8::1/128"); return c; },
       "wux: 本端 IPv6 地址 2001:db8::1/128 不是唯一本地(fc00::/7)的 /128 地址"},
      {"a /64", [&] { auto c = client6(); c.Address6 = MustParsePrefix("fd12::1/64"); return c; },
       "wux: 本端 IPv6 地址 fd12::1/64 不是唯一本地(fc00::/7)的 /128 地址"},
      {"an IPv4 address", [&] { auto c = client6(); c.Address6 = MustParsePrefix("10.72.0.9/32"); return c; },
       "wux: 本端 IPv6 地址 10.72.0.9/32 不是唯一本地(fc00::/7)的 /128 地址"},
      {"provider with /128s", provider6, ""},
      {"provider /128 without an address of its own",
       [&] { auto c = provider6(); c.Address6 = {}; return c; },
       "wux: peer[0] 的 AllowedIP fd12:3456:789a::a48:5/128 不是 IPv4(覆盖网只用 IPv4)"},
      {"provider /128 of another /64",
       [&] { auto c = provider6(); c.Peers[0].AllowedIPs[1] = MustParsePrefix("fd12:3456:789b::5/128"); return c; },
       "wux: peer[0] 的 IPv6 AllowedIP fd12:3456:789b::5/128 必须是 fd12:3456:789a::/64 里的单个 /128 地址(本端除外)"},
      {"provider ::/0",
       [&] { auto c = provider6(); c.Peers[0].AllowedIPs[1] = MustParsePrefix("::/0"); return c; },
       "wux: peer[0] 的 IPv6 AllowedIP ::/0 必须是 fd12:3456:789a::/64 里的单个 /128 地址(本端除外)"},
      {"provider's own /128",
       [&] { auto c = provider6(); c.Peers[0].AllowedIPs[1] = self6; return c; },
       "wux: peer[0] 的 IPv6 AllowedIP fd12:3456:789a::1/128 必须是 fd12:3456:789a::/64 里的单个 /128 地址(本端除外)"},
      {"two /128s for one peer",
       [&] {
         auto c = provider6();
         c.Peers[0].AllowedIPs.push_back(MustParsePrefix("fd12:3456:789a::7/128"));
         return c;
       },
       "wux: peer[0] 只能分到一个 IPv6 地址,多给了 fd12:3456:789a::7/128"},
      {"two peers, one /128",
       [&] { auto c = provider6(); c.Peers[1].AllowedIPs[1] = c.Peers[0].AllowedIPs[1]; return c; },
       "wux: peer[1] 和 peer[0] 都分到了 fd12:3456:789a::a48:5/128"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = normalize(tc.make());
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.want);
    }
  }
  // The provider routes each friend's /128 into the tunnel; the client's
  // ::/0 is routed by the joiner's guard, not here.
  auto p = normalize(provider6());
  ASSERT_TRUE(p);
  EXPECT_EQ(prefixList(routesFor(*p)), "[10.72.0.2/32 fd12:3456:789a::a48:5/128 10.72.5.9/32 fd12:3456:789a::a48:6/128]");
  auto c = normalize(client6());
  ASSERT_TRUE(c);
  EXPECT_EQ(prefixList(routesFor(*c)), "[0.0.0.0/1 128.0.0.0/1]");
  EXPECT_NE(buildUAPI(*c).find("allowed_ip=::/0\n"), std::string::npos);
}

TEST(Normalize, FillsDefaultsOnACopy) {
  Config in = ClientConfig();
  auto got = normalize(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MTU, 1420);
  EXPECT_EQ(got->ListenPort, 51820);
  ASSERT_EQ(got->Peers[0].AllowedIPs.size(), 1u);
  EXPECT_EQ(got->Peers[0].AllowedIPs[0].String(), "0.0.0.0/0");
  EXPECT_EQ(got->Peers[0].Keepalive, 25);
  EXPECT_TRUE(in.Peers[0].AllowedIPs.empty());
  EXPECT_EQ(in.Peers[0].Keepalive, 0);
  EXPECT_EQ(in.MTU, 0);

  in.ListenPort = 0;
  in.Peers[0].Keepalive = 7;
  got = normalize(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ListenPort, 0);
  EXPECT_EQ(got->Peers[0].Keepalive, 7);

  auto prov = normalize(ProviderConfig());
  ASSERT_TRUE(prov.has_value());
  EXPECT_EQ(prov->Peers[0].Keepalive, 0);  // provider keepalive stays off
}

TEST(Keys, HexAndShortForm) {
  identity::Key k;
  for (int i = 0; i < 32; ++i) k.b[i] = static_cast<uint8_t>(i * 8 + 1);
  EXPECT_EQ(keyHex(k), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
  EXPECT_EQ(shortKey(k), "01091119");
  EXPECT_TRUE(keyIsZero(identity::Key{}));
  identity::Key last;
  last.b[31] = 1;
  EXPECT_FALSE(keyIsZero(last));
}

TEST(Role, String) {
  EXPECT_EQ(String(RoleClient), "client");
  EXPECT_EQ(String(RoleProvider), "provider");
  EXPECT_EQ(String(Role(7)), "Role(7)");
}

// The settings as the command line reads them from the environment.
TEST(Settings, TunNameIsTrimmedAndChecked) {
  auto s = ParseSettings("", "");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->TunName, "utun");
  s = ParseSettings("  utun7\t", "");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->TunName, "utun7");
  for (const char* bad : {"tun0", "utun7x", "utun 7", "en0", "UTUN1"}) EXPECT_FALSE(ParseSettings(bad, "")) << bad;
  // The native platform's message; on Linux it does not speak of macOS.
  auto bad = ParseSettings("tun0", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), nativeBackends().links->CheckName("tun0").text());
  EXPECT_TRUE(bad.error().text().ends_with("的网卡名必须是 utun[0-9]*,给的是 \"tun0\"") ||
              bad.error().text() == "wux: 网卡名必须是 utun[0-9]*,给的是 \"tun0\"")
      << bad.error().text();
}

TEST(Settings, DebugLevel) {
  EXPECT_EQ(ParseSettings("", "")->LogLevel, 1);
  for (const char* on : {"1", "true", "TRUE", "True"}) EXPECT_EQ(ParseSettings("", on)->LogLevel, 2) << on;
  for (const char* off : {" 1", "yes", "0", "true "}) EXPECT_EQ(ParseSettings("", off)->LogLevel, 1) << off;
}

TEST(Open, RejectsBadConfigOrNameAndTouchesNothing) {
  auto c = ClientConfig();
  c.MTU = 1;
  auto t = Open(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "wux: MTU 1 不合法(要在 1280-9000 之间,0 表示用默认 1420)");
  c = ClientConfig();
  c.TunName = "tun0";
  t = Open(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), nativeBackends().links->CheckName("tun0").text());
  auto ok = Open(ClientConfig());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Name(), "");
  EXPECT_EQ((*ok)->ListenPort(), 0);
  EXPECT_TRUE((*ok)->Down().ok());  // never up: nothing to do
}

}  // namespace
}  // namespace wux::tunnel
