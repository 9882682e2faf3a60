#include "base/netip.hpp"

#include <gtest/gtest.h>

namespace wux {
namespace {

TEST(Netip, ParsesAndPrintsAddresses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {"10.72.0.1", "10.72.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // later, longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero not compressed
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // first run on ties
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4%en0", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
      {"abc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseAddr(c.in);
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->String(), c.want);
  }
}

TEST(Netip, MappedAddressesStayIPv6UntilUnmapped) {
  Addr m = MustParseAddr("::ffff:10.72.0.5");
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  EXPECT_TRUE(m.Unmap().Is4());
  EXPECT_EQ(m.Unmap().String(), "10.72.0.5");
  EXPECT_FALSE(MustParsePrefix("10.72.0.0/16").Contains(m));
  EXPECT_TRUE(MustParsePrefix("10.72.0.0/16").Contains(m.Unmap()));
}

TEST(Netip, Classification) {
  EXPECT_TRUE(MustParseAddr("127.0.0.1").IsLoopback());
  EXPECT_TRUE(MustParseAddr("::1").IsLoopback());
  EXPECT_TRUE(MustParseAddr("224.0.0.1").IsLinkLocalMulticast());
  EXPECT_TRUE(MustParseAddr("239.1.1.1").IsMulticast());
  EXPECT_TRUE(MustParseAddr("ff02::1").IsLinkLocalMulticast());
  EXPECT_TRUE(MustParseAddr("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(MustParseAddr("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(MustParseAddr("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(MustParseAddr("::").IsUnspecified());
  EXPECT_TRUE(MustParseAddr("172.31.0.1").IsPrivate());
  EXPECT_FALSE(MustParseAddr("172.32.0.1").IsPrivate());
  EXPECT_TRUE(MustParseAddr("fd00::5").IsPrivate());
  EXPECT_TRUE(MustParseAddr("2001:db8::20").IsGlobalUnicast());
  EXPECT_FALSE(MustParseAddr("255.255.255.255").IsGlobalUnicast());
}

TEST(Netip, AddrPortForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"203.0.113.7:443", "203.0.113.7:443"},
      {"[2001:db8::9]:50000", "[2001:db8::9]:50000"},
      {"[fe80::1%en0]:5000", "[fe80::1%en0]:5000"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:x", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"::1:5", nullptr},
      {"[::1:5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseAddrPort(c.in);
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->String(), c.want);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(Netip, PrefixesKeepTheAddressUnmasked) {
  Prefix p = MustParsePrefix("10.72.0.9/16");
  EXPECT_EQ(p.String(), "10.72.0.9/16");
  EXPECT_EQ(p.Masked().String(), "10.72.0.0/16");
  EXPECT_TRUE(p.Contains(MustParseAddr("10.72.200.1")));
  EXPECT_FALSE(p.Contains(MustParseAddr("10.73.0.1")));
  EXPECT_FALSE(MustParsePrefix("10.72.0.9/16") == MustParsePrefix("10.72.0.0/16"));
  EXPECT_TRUE(MustParsePrefix("0.0.0.0/0").Contains(MustParseAddr("8.8.8.8")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/33"));
  EXPECT_FALSE(ParsePrefix("10.0.0.0"));
  EXPECT_EQ(MustParsePrefix("::ffff:10.72.0.5/128").String(), "::ffff:10.72.0.5/128");
}

TEST(Netip, SocketAddressRoundTrip) {
  for (const char* s : {"198.51.100.4:3478", "[2001:db8::1]:9"}) {
    AddrPort ap = MustParseAddrPort(s);
    sockaddr_storage ss;
    ap.ToSockaddr(ss);
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), ap);
  }
}

TEST(Netip, SplitHostPort) {
  auto a = SplitHostPort("stun.example.org:3478");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "stun.example.org");
  EXPECT_EQ(a->port, "3478");
  auto b = SplitHostPort("[2001:db8::1]:19302");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "2001:db8::1");
  auto c = SplitHostPort("198.51.100.1");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->hasPort);
  EXPECT_FALSE(SplitHostPort("a:b:c"));
}

}  // namespace
}  // namespace wux
