#include "dns/resolvconf.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace wux::dns {
namespace {

std::vector<std::string> texts(const std::vector<AddrPort>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(ResolvConf, ParsesNameserversLikeTheCLibrary) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "nameserver 192.168.10.1\n", {"192.168.10.1:53"}},
      {"stub and v6", "# made by hand\nnameserver 127.0.0.53\nnameserver 2001:db8:a::1\n",
       {"127.0.0.53:53", "[2001:db8:a::1]:53"}},
      {"comments and other keys", "search lan\noptions edns0 trust-ad\n; nameserver 10.0.0.9\nnameserver 10.0.0.1 # router\n",
       {"10.0.0.1:53"}},
      {"tabs and repeats", "nameserver\t10.0.0.1\nnameserver 10.0.0.1\n", {"10.0.0.1:53"}},
      {"at most three", "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"}},
      {"garbage skipped", "nameserver not-an-ip\nnameservers 10.0.0.7\nnameserver\nnameserver 10.0.0.8", {"10.0.0.8:53"}},
      {"mapped address unmapped", "nameserver ::ffff:10.0.0.5\n", {"10.0.0.5:53"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(ParseResolvConf(c.text)), c.want);
  }
}

TEST(ResolvConf, SystemResolversFailsClearlyWithoutNameservers) {
  wux::test::TempDir dir;
  wux::test::WriteFile(dir.file("empty.conf"), "search lan\n");
  auto none = SystemResolvers(dir.file("empty.conf"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("nameserver"), std::string::npos) << none.error().text();
  auto missing = SystemResolvers(dir.file("missing.conf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  wux::test::WriteFile(dir.file("ok.conf"), "nameserver 192.168.20.1\n");
  auto ok = SystemResolvers(dir.file("ok.conf"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(texts(*ok), std::vector<std::string>{"192.168.20.1:53"});
}

}  // namespace
}  // namespace wux::dns
