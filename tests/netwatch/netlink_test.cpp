#include "netwatch/netlink.hpp"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace wux::netwatch::netlink {
namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
  b.resize(NLMSG_ALIGN(b.size()));
}

Bytes attr(uint16_t type, const void* p, size_t n) {
  Bytes b;
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
  put(b, &a, sizeof a);
  b.resize(b.size() - NLMSG_ALIGN(sizeof a) + sizeof a);
  put(b, p, n);
  return b;
}
Bytes attr32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof v); }
Bytes attrIP(uint16_t type, const char* s) {
  Addr a = MustParseAddr(s);
  if (a.Is4()) {
    auto b = a.As4();
    return attr(type, b.data(), b.size());
  }
  return attr(type, a.As16().data(), 16);
}
Bytes attrStr(uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }

// One netlink message: header, body, attributes.
template <class T>
Bytes msg(uint16_t type, uint32_t seq, const T& body, const std::vector<Bytes>& attrs, uint16_t flags = NLM_F_MULTI) {
  Bytes b(NLMSG_HDRLEN);
  put(b, &body, sizeof body);
  for (const auto& a : attrs) b.insert(b.end(), a.begin(), a.end());
  nlmsghdr h{static_cast<uint32_t>(b.size()), type, flags, seq, 0};
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}
Bytes done(uint32_t seq) { return msg(NLMSG_DONE, seq, int{0}, {}); }

Bytes link(int index, const char* name, unsigned flags) {
  ifinfomsg m{};
  m.ifi_index = index;
  m.ifi_flags = flags;
  return msg(RTM_NEWLINK, 7, m, {attrStr(IFLA_IFNAME, name), attr32(IFLA_MTU, 1500)});
}
Bytes addr(int family, int index, std::vector<Bytes> attrs, uint8_t flags = 0, uint8_t prefixLen = 24) {
  ifaddrmsg m{};
  m.ifa_family = static_cast<uint8_t>(family);
  m.ifa_prefixlen = prefixLen;
  m.ifa_index = static_cast<uint32_t>(index);
  m.ifa_flags = flags;
  return msg(RTM_NEWADDR, 7, m, attrs);
}
Bytes route(int family, int dstLen, uint8_t type, std::vector<Bytes> attrs) {
  rtmsg m{};
  m.rtm_family = static_cast<uint8_t>(family);
  m.rtm_dst_len = static_cast<uint8_t>(dstLen);
  m.rtm_table = RT_TABLE_MAIN;
  m.rtm_type = type;
  return msg(RTM_NEWROUTE, 7, m, attrs);
}
Bytes nexthop(int oif, const char* gw) {
  Bytes a = attrIP(RTA_GATEWAY, gw);
  rtnexthop nh{static_cast<unsigned short>(RTNH_LENGTH(a.size())), 0, 0, oif};
  Bytes b;
  put(b, &nh, sizeof nh);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A dump answer with one of everything the parser reads.
Bytes sample() {
  Bytes mp = cat({nexthop(2, "2001:db8::1"), nexthop(3, "2001:db8::2")});
  return cat({
      link(2, "eth0", IFF_UP | IFF_RUNNING),
      link(1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK),
      addr(AF_INET, 2, {attrIP(IFA_ADDRESS, "192.168.1.20")}),
      // point to point: IFA_ADDRESS is the far end
      addr(AF_INET, 3, {attrIP(IFA_ADDRESS, "10.0.0.1"), attrIP(IFA_LOCAL, "10.0.0.2")}, 0, 32),
      addr(AF_INET6, 2, {attrIP(IFA_ADDRESS, "2001:db8::20"), attr32(IFA_FLAGS, IFA_F_DEPRECATED)}),
      addr(AF_INET6, 2, {attrIP(IFA_ADDRESS, "2001:db8::21")}, IFA_F_TENTATIVE),
      route(AF_INET, 0, RTN_UNICAST,
            {attr32(RTA_TABLE, RT_TABLE_MAIN), attr32(RTA_PRIORITY, 600), attr32(RTA_OIF, 2),
             attrIP(RTA_GATEWAY, "192.168.1.1")}),
      route(AF_INET, 24, RTN_UNICAST, {attrIP(RTA_DST, "192.168.1.0"), attr32(RTA_OIF, 2)}),
      route(AF_INET, 0, RTN_UNICAST, {attr32(RTA_TABLE, 1000), attr32(RTA_OIF, 2)}),
      route(AF_INET6, 0, RTN_UNREACHABLE, {attr32(RTA_OIF, 1)}),
      route(AF_INET6, 0, RTN_UNICAST, {attr32(RTA_PRIORITY, 1024), attr(RTA_MULTIPATH, mp.data(), mp.size())}),
  });
}

TEST(Netlink, ParsesLinksAddressesAndDefaultRoutes) {
  Bytes b = cat({sample(), done(7)});
  State st;
  DumpStatus status;
  ASSERT_FALSE(Feed(b.data(), b.size(), 7, st, status));
  EXPECT_TRUE(status.done);
  EXPECT_FALSE(status.interrupted);

  ASSERT_EQ(st.links.size(), 2u);
  EXPECT_EQ(st.links[0].name, "eth0");
  EXPECT_TRUE(st.links[0].up && st.links[0].running && !st.links[0].loopback);
  EXPECT_TRUE(st.links[1].loopback);

  ASSERT_EQ(st.addrs.size(), 4u);
  EXPECT_EQ(st.addrs[0].addr, MustParseAddr("192.168.1.20"));
  EXPECT_EQ(st.addrs[1].addr, MustParseAddr("10.0.0.2"));
  EXPECT_EQ(st.addrs[1].index, 3);
  EXPECT_EQ(st.addrs[0].prefixLen, 24);
  EXPECT_EQ(st.addrs[1].prefixLen, 32);
  EXPECT_TRUE(st.addrs[2].deprecated);  // IFA_FLAGS, beyond the 8 bits of ifa_flags
  EXPECT_TRUE(st.addrs[3].tentative);

  ASSERT_EQ(st.defaults.size(), 5u);  // the /24 is no default route
  EXPECT_EQ(st.defaults[0].gateway, MustParseAddr("192.168.1.1"));
  EXPECT_EQ(st.defaults[0].metric, 600u);
  EXPECT_EQ(st.defaults[0].oif, 2);
  EXPECT_TRUE(st.defaults[0].mainTable && st.defaults[0].unicast && !st.defaults[0].v6);
  EXPECT_FALSE(st.defaults[1].mainTable);
  EXPECT_FALSE(st.defaults[2].unicast);
  // Each next hop of the multipath route is a default route of its own.
  EXPECT_EQ(st.defaults[3].oif, 2);
  EXPECT_EQ(st.defaults[3].gateway, MustParseAddr("2001:db8::1"));
  EXPECT_EQ(st.defaults[4].oif, 3);
  EXPECT_EQ(st.defaults[4].metric, 1024u);
  EXPECT_TRUE(st.defaults[4].v6);
}

TEST(Netlink, ACutMessageIsAnErrorAtEveryLength) {
  Bytes b = sample();
  std::vector<size_t> boundaries;
  for (size_t off = 0; off < b.size();) {
    boundaries.push_back(off);
    uint32_t len;
    std::memcpy(&len, b.data() + off, sizeof len);
    off += NLMSG_ALIGN(len);
  }
  for (size_t n = 1; n < b.size(); ++n) {
    if (std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end()) continue;
    SCOPED_TRACE(n);
    Bytes cut(b.begin(), b.begin() + static_cast<long>(n));  // exactly n bytes, nothing after
    State st;
    DumpStatus status;
    Error e = Feed(cut.data(), cut.size(), 7, st, status);
    EXPECT_TRUE(Is(e, ErrMalformed)) << e.text();
  }
}

TEST(Netlink, BadLengthsInsideAMessageAreErrors) {
  struct Case {
    const char* name;
    Bytes b;
  };
  Bytes longAttr = addr(AF_INET, 2, {attrIP(IFA_ADDRESS, "192.168.1.20")});
  // The attribute claims more than its message holds.
  longAttr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 200;
  Bytes shortHeader = done(7);
  shortHeader[0] = 8;  // nlmsg_len below the header's own size
  Bytes shortBody = msg(RTM_NEWROUTE, 7, uint16_t{0}, {});
  uint8_t nhBad[sizeof(rtnexthop)] = {};
  nhBad[0] = 100;
  const std::vector<Case> cases = {
      {"attribute longer than the message", longAttr},
      {"message length below the header", shortHeader},
      {"body shorter than rtmsg", shortBody},
      {"address of the wrong size", addr(AF_INET, 2, {attrIP(IFA_ADDRESS, "2001:db8::1")})},
      {"metric of the wrong size", route(AF_INET, 0, RTN_UNICAST, {attr(RTA_PRIORITY, "ab", 2)})},
      {"next hop longer than its list", route(AF_INET, 0, RTN_UNICAST, {attr(RTA_MULTIPATH, nhBad, sizeof nhBad)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    DumpStatus status;
    Error e = Feed(c.b.data(), c.b.size(), 7, st, status);
    EXPECT_TRUE(Is(e, ErrMalformed)) << e.text();
  }
}

TEST(Netlink, DumpEndsErrorsAndStrayAnswers) {
  nlmsgerr err{};
  err.error = -EPERM;
  Bytes denied = msg(NLMSG_ERROR, 7, err, {});
  State st;
  DumpStatus status;
  Error e = Feed(denied.data(), denied.size(), 7, st, status);
  EXPECT_EQ(SysErrnoOf(e), EPERM);

  // An answer to an earlier request is skipped; a flagged message marks the dump.
  Bytes b = cat({link(2, "eth0", IFF_UP), done(7)});
  std::memcpy(b.data() + offsetof(nlmsghdr, nlmsg_seq), "\x09\0\0\0", 4);
  uint16_t intr = NLM_F_MULTI | NLM_F_DUMP_INTR;
  size_t second = NLMSG_ALIGN(b.size() - done(7).size());
  std::memcpy(b.data() + second + offsetof(nlmsghdr, nlmsg_flags), &intr, sizeof intr);
  st = {};
  status = {};
  ASSERT_FALSE(Feed(b.data(), b.size(), 7, st, status));
  EXPECT_TRUE(st.links.empty());
  EXPECT_TRUE(status.done);
  EXPECT_TRUE(status.interrupted);
}

}  // namespace
}  // namespace wux::netwatch::netlink
