// The pieces that keep per-client limits meaningful: client keys (IPv6 per
// /64), the rate limiter's bounded memory, the connection table (caps,
// shedding idle connections, proxies), and reading the client address a
// trusted proxy gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <variant>

#include "server/conn.hpp"
#include "server/proxy.hpp"
#include "server/ratelimit.hpp"
#include "server/service.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

TEST(ClientKey, IPv6CountsPerSlash64AndIPv4PerAddress) {
  struct Case {
    const char* addr;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ClientKey(MustParseAddr(c.addr)), c.key);
    sockaddr_storage ss{};
    AddrPort(MustParseAddr(c.addr), 443).ToSockaddr(ss);
    EXPECT_EQ(ClientKey(reinterpret_cast<sockaddr*>(&ss)), c.key);
  }
}

TEST(RateLimiter, ForgetsTheLeastRecentlyUsedBucketNotAll) {
  RateLimiter rl(1, 2, 3);
  const TimePoint t = Clock::now();
  for (const char* k : {"a", "b", "c"}) {
    EXPECT_TRUE(rl.Allow(k, t));
    EXPECT_TRUE(rl.Allow(k, t));
    EXPECT_FALSE(rl.Allow(k, t));
  }
  EXPECT_FALSE(rl.Allow("a", t));  // "a" is now the most recent
  EXPECT_TRUE(rl.Allow("d", t));   // room for "d": "b" goes
  EXPECT_EQ(rl.Tracked(), 3u);
  EXPECT_FALSE(rl.Allow("a", t));  // still limited: not forgotten
  EXPECT_FALSE(rl.Allow("c", t));
  EXPECT_TRUE(rl.Allow("b", t));   // forgotten, so a full bucket again
}

struct FakeConn : Connection {
  int shed = 0;
  void Shutdown() override {}
  void Shed() override { ++shed; }
};

TEST(ConnTable, CapsPerKeyShedsTheOldestIdleAndExemptsProxies) {
  ConnTable t(3, 2);
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(), c = std::make_shared<FakeConn>();
  EXPECT_EQ(t.Admit("k1"), ConnTable::Admission::Admitted);
  EXPECT_EQ(t.Admit("k1"), ConnTable::Admission::Admitted);
  EXPECT_EQ(t.Admit("k1"), ConnTable::Admission::KeyFull);
  EXPECT_EQ(t.Admit("proxy", true), ConnTable::Admission::Admitted);
  t.Register(a.get(), a);
  t.Register(b.get(), b);
  t.Register(c.get(), c);
  // Full, none idle: refused.
  EXPECT_EQ(t.Admit("k2"), ConnTable::Admission::Full);
  // b fell idle first, then a: b makes room.
  t.SetIdle(b.get(), true);
  t.SetIdle(a.get(), true);
  EXPECT_EQ(t.Admit("k2"), ConnTable::Admission::Admitted);
  EXPECT_EQ(b->shed, 1);
  EXPECT_EQ(a->shed, 0);
  // a got busy again: nothing idle left to shed.
  t.SetIdle(a.get(), false);
  EXPECT_EQ(t.Admit("k3"), ConnTable::Admission::Full);
  EXPECT_EQ(t.Shed(), 1u);
  EXPECT_EQ(t.Refused(), 3u);

  // A proxy's connection moves to the client it names, within that cap.
  EXPECT_TRUE(t.Rekey("proxy", true, "k2"));
  EXPECT_FALSE(t.Rekey("proxy", true, "k1"));
  // Held polls per key.
  EXPECT_TRUE(t.AdmitHold("k9"));
  EXPECT_TRUE(t.AdmitHold("k9"));
  EXPECT_FALSE(t.AdmitHold("k9"));
  t.ReleaseHold("k9");
  EXPECT_TRUE(t.AdmitHold("k9"));
  EXPECT_EQ(t.Held(), 2u);
}

std::string v2(uint8_t verCmd, uint8_t fam, std::string addrs) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(verCmd);
  h += static_cast<char>(fam);
  h += static_cast<char>(addrs.size() >> 8);
  h += static_cast<char>(addrs.size() & 0xff);
  return h + addrs;
}

TEST(Proxy, ReadsVersion1And2Headers) {
  const std::string v4addrs("\xc0\x00\x02\x07\xc6\x33\x64\x01\x1f\x90\x01\xbb", 12);  // 192.0.2.7:8080 -> 198.51.100.1:443
  std::string v6addrs(36, '\0');
  v6addrs[0] = '\x20', v6addrs[1] = '\x01', v6addrs[2] = '\x0d', v6addrs[3] = '\xb8', v6addrs[15] = '\x09';
  struct Case {
    const char* what;
    std::string data;
    std::variant<std::string, ProxyParse> want;  // source address text ("" for none) and the length checked below
    size_t length;
  } cases[] = {
      {"v1 tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 8080 443\r\nGET /", std::string("192.0.2.7"), 44},
      {"v1 tcp6", "PROXY TCP6 2001:db8::9 2001:db8::1 8080 443\r\n", std::string("2001:db8::9"), 45},
      {"v1 unknown", "PROXY UNKNOWN\r\nGET", std::string(""), 15},
      {"v1 partial", "PROXY TCP4 192.0.2.7", ProxyParse::NeedMore, 0},
      {"prefix of the signature", "PRO", ProxyParse::NeedMore, 0},
      {"v1 family mismatch", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n", ProxyParse::Invalid, 0},
      {"v1 junk", "PROXY TCP4 x y 1 2\r\n", ProxyParse::Invalid, 0},
      {"v1 endless", "PROXY " + std::string(120, 'x'), ProxyParse::Invalid, 0},
      {"http", "GET /api/rv HTTP/1.1\r\n", ProxyParse::NotProxy, 0},
      {"post", "POST /api/rv HTTP/1.1\r\n", ProxyParse::NotProxy, 0},
      {"tls", "\x16\x03\x01\x02\x00", ProxyParse::NotProxy, 0},
      {"v2 tcp4", v2(0x21, 0x11, v4addrs) + "GET", std::string("192.0.2.7"), 28},
      {"v2 tcp6", v2(0x21, 0x21, v6addrs), std::string("2001:db8::9"), 52},
      {"v2 local", v2(0x20, 0x00, ""), std::string(""), 16},
      {"v2 partial", v2(0x21, 0x11, v4addrs).substr(0, 20), ProxyParse::NeedMore, 0},
      {"v2 version 3", v2(0x31, 0x11, v4addrs), ProxyParse::Invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseProxyHeader(c.data);
    if (auto* st = std::get_if<ProxyParse>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<ProxyParse>(got));
      EXPECT_EQ(std::get<ProxyParse>(got), *st);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(got));
    const auto& h = std::get<ProxyHeader>(got);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.source ? h.source->String() : "", std::get<std::string>(c.want));
  }
}

TEST(Proxy, ForwardedForTakesTheRightmostUntrustedAddress) {
  const std::vector<Prefix> trusted = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("2001:db8:ffff::/48")};
  struct Case {
    const char* xff;
    const char* want;  // "" = none: the connection's address stands
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"198.51.100.1, 203.0.113.5", "203.0.113.5"},  // the left one is the client's own claim
      {"203.0.113.5, 10.1.2.3", "203.0.113.5"},       // through a second trusted hop
      {"10.9.9.9,10.1.2.3", "10.9.9.9"},              // all trusted: the leftmost
      {" 2001:db8::7 ,2001:db8:ffff::1", "2001:db8::7"},
      {"203.0.113.5:4711", "203.0.113.5"},
      {"[2001:db8::7]:4711", "2001:db8::7"},
      {"unknown, 203.0.113.5", "203.0.113.5"},
      {"203.0.113.5, garbage", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xff);
    auto got = ForwardedClient(c.xff, trusted);
    EXPECT_EQ(got ? got->String() : "", c.want);
  }
  EXPECT_TRUE(IsTrusted(MustParseAddr("::ffff:10.1.1.1"), trusted));
  EXPECT_FALSE(IsTrusted(MustParseAddr("11.1.1.1"), trusted));
}

}  // namespace
}  // namespace wux::server
