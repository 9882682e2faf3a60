#include "netwatch/netlink.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace wux::netwatch::netlink {

namespace {

Error malformed(std::string_view what, size_t want, size_t have) {
  return Errorf("{}: {} 需要 {} 字节,只有 {} 字节", W(ErrMalformed), what, want, have);
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Attr {
  uint16_t type;
  const uint8_t* data;
  size_t len;
};

// Calls f(Attr) for each attribute in [p, p+n); f returns an Error.
template <class F>
Error forEachAttr(const uint8_t* p, size_t n, F&& f) {
  while (n > 0) {
    if (n < sizeof(rtattr)) return malformed("属性头", sizeof(rtattr), n);
    auto a = load<rtattr>(p);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > n) return malformed("属性", a.rta_len, n);
    if (Error e = f(Attr{static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), p + RTA_LENGTH(0),
                         a.rta_len - RTA_LENGTH(0)}))
      return e;
    size_t step = RTA_ALIGN(a.rta_len);
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return {};
}

// The attributes after a message's fixed body of type T.
template <class T, class F>
Error forEachAttrAfter(const uint8_t* p, size_t n, F&& f) {
  size_t body = std::min(n, static_cast<size_t>(NLMSG_ALIGN(sizeof(T))));
  return forEachAttr(p + body, n - body, std::forward<F>(f));
}

Result<uint32_t> u32(const Attr& a, std::string_view what) {
  if (a.len != sizeof(uint32_t)) return malformed(what, sizeof(uint32_t), a.len);
  return load<uint32_t>(a.data);
}

Result<Addr> ip(const Attr& a, int family, std::string_view what) {
  size_t want = family == AF_INET ? 4 : 16;
  if (a.len != want) return malformed(what, want, a.len);
  if (family == AF_INET) return Addr::V4(load<std::array<uint8_t, 4>>(a.data));
  return Addr::V6(load<std::array<uint8_t, 16>>(a.data));
}

Error parseLink(const uint8_t* p, size_t n, State& st) {
  if (n < sizeof(ifinfomsg)) return malformed("ifinfomsg", sizeof(ifinfomsg), n);
  auto m = load<ifinfomsg>(p);
  Link l;
  l.index = m.ifi_index;
  l.up = (m.ifi_flags & IFF_UP) != 0;
  l.running = (m.ifi_flags & IFF_RUNNING) != 0;
  l.loopback = (m.ifi_flags & IFF_LOOPBACK) != 0;
  Error e = forEachAttrAfter<ifinfomsg>(p, n, [&](const Attr& a) {
    if (a.type == IFLA_IFNAME) {
      const auto* name = reinterpret_cast<const char*>(a.data);
      l.name.assign(name, strnlen(name, a.len));
    }
    return Error{};
  });
  if (e) return e;
  st.links.push_back(std::move(l));
  return {};
}

Error parseAddr(const uint8_t* p, size_t n, State& st) {
  if (n < sizeof(ifaddrmsg)) return malformed("ifaddrmsg", sizeof(ifaddrmsg), n);
  auto m = load<ifaddrmsg>(p);
  if (m.ifa_family != AF_INET && m.ifa_family != AF_INET6) return {};
  uint32_t flags = m.ifa_flags;
  Addr address, local;
  Error e = forEachAttrAfter<ifaddrmsg>(p, n, [&](const Attr& a) -> Error {
    if (a.type == IFA_ADDRESS || a.type == IFA_LOCAL) {
      auto v = ip(a, m.ifa_family, "IFA_ADDRESS");
      if (!v) return v.error();
      (a.type == IFA_LOCAL ? local : address) = *v;
    } else if (a.type == IFA_FLAGS) {
      auto v = u32(a, "IFA_FLAGS");
      if (!v) return v.error();
      flags = *v;
    }
    return {};
  });
  if (e) return e;
  // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
  IfAddr out;
  out.index = static_cast<int>(m.ifa_index);
  out.addr = local.IsValid() ? local : address;
  out.tentative = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
  out.deprecated = (flags & IFA_F_DEPRECATED) != 0;
  out.prefixLen = m.ifa_prefixlen;
  if (out.addr.IsValid()) st.addrs.push_back(std::move(out));
  return {};
}

// One next hop of an RTA_MULTIPATH list per default route entry.
Error parseMultipath(const Attr& a, const DefaultRoute& base, int family, State& st) {
  const uint8_t* p = a.data;
  size_t n = a.len;
  while (n > 0) {
    if (n < sizeof(rtnexthop)) return malformed("rtnexthop", sizeof(rtnexthop), n);
    auto nh = load<rtnexthop>(p);
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > n) return malformed("rtnexthop", nh.rtnh_len, n);
    DefaultRoute r = base;
    r.oif = nh.rtnh_ifindex;
    Error e = forEachAttr(p + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0), [&](const Attr& at) -> Error {
      if (at.type != RTA_GATEWAY) return {};
      auto v = ip(at, family, "RTA_GATEWAY");
      if (!v) return v.error();
      r.gateway = *v;
      return {};
    });
    if (e) return e;
    st.defaults.push_back(std::move(r));
    size_t step = RTNH_ALIGN(nh.rtnh_len);
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return {};
}

Error parseRoute(const uint8_t* p, size_t n, State& st) {
  if (n < sizeof(rtmsg)) return malformed("rtmsg", sizeof(rtmsg), n);
  auto m = load<rtmsg>(p);
  if ((m.rtm_family != AF_INET && m.rtm_family != AF_INET6) || m.rtm_dst_len != 0) return {};
  DefaultRoute r;
  r.v6 = m.rtm_family == AF_INET6;
  r.unicast = m.rtm_type == RTN_UNICAST;
  uint32_t table = m.rtm_table;
  std::optional<Attr> multipath;
  Error e = forEachAttrAfter<rtmsg>(p, n, [&](const Attr& a) -> Error {
    Result<uint32_t> v = uint32_t{0};
    switch (a.type) {
      case RTA_TABLE:
        if (!(v = u32(a, "RTA_TABLE"))) return v.error();
        table = *v;
        break;
      case RTA_PRIORITY:
        if (!(v = u32(a, "RTA_PRIORITY"))) return v.error();
        r.metric = *v;
        break;
      case RTA_OIF:
        if (!(v = u32(a, "RTA_OIF"))) return v.error();
        r.oif = static_cast<int>(*v);
        break;
      case RTA_GATEWAY: {
        auto g = ip(a, m.rtm_family, "RTA_GATEWAY");
        if (!g) return g.error();
        r.gateway = *g;
        break;
      }
      case RTA_MULTIPATH:
        multipath = a;
        break;
      default:
        break;
    }
    return {};
  });
  if (e) return e;
  r.mainTable = table == RT_TABLE_MAIN;
  if (multipath) return parseMultipath(*multipath, r, m.rtm_family, st);
  st.defaults.push_back(std::move(r));
  return {};
}

Error parseMessage(const nlmsghdr& h, const uint8_t* payload, size_t n, State& st, DumpStatus& status) {
  switch (h.nlmsg_type) {
    case NLMSG_DONE:
      status.done = true;
      if (n >= sizeof(int)) {
        int code = load<int>(payload);
        if (code < 0) return SysError("netlink dump", -code);
      }
      return {};
    case NLMSG_ERROR: {
      if (n < sizeof(nlmsgerr)) return malformed("nlmsgerr", sizeof(nlmsgerr), n);
      int code = load<nlmsgerr>(payload).error;
      status.done = true;
      if (code < 0) return SysError("netlink dump", -code);
      return {};
    }
    case RTM_NEWLINK:
      return parseLink(payload, n, st);
    case RTM_NEWADDR:
      return parseAddr(payload, n, st);
    case RTM_NEWROUTE:
      return parseRoute(payload, n, st);
    default:
      return {};
  }
}

}  // namespace

Error Feed(const uint8_t* data, size_t n, uint32_t seq, State& st, DumpStatus& status) {
  while (n > 0) {
    if (n < sizeof(nlmsghdr)) return malformed("nlmsghdr", sizeof(nlmsghdr), n);
    auto h = load<nlmsghdr>(data);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n) return malformed("netlink 消息", h.nlmsg_len, n);
    if (h.nlmsg_seq == seq) {
      if (h.nlmsg_flags & NLM_F_DUMP_INTR) status.interrupted = true;
      size_t hdr = NLMSG_HDRLEN;
      if (Error e = parseMessage(h, data + hdr, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, hdr), st, status))
        return e;
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= n) break;
    data += step;
    n -= step;
  }
  return {};
}

}  // namespace wux::netwatch::netlink
