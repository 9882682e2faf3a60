// The macOS Source: a PF_ROUTE routing socket for the events; the state
// from getifaddrs (links and addresses) and a sysctl NET_RT_DUMP of the
// routing table per family (default routes). No child processes.
//
// macOS has no route metrics: the default route that is not scoped to an
// interface (RTF_IFSCOPE) is the one the system uses, so only those count.
// The IPv6 address states (tentative, deprecated) need a private ioctl
// header and are not read here.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/sys.hpp"
#include "netwatch/state.hpp"

namespace wux::netwatch {

namespace {

// Sockaddrs in routing messages are padded to 4 bytes; an empty one takes 4.
size_t saSpace(uint8_t len) { return len == 0 ? 4 : (static_cast<size_t>(len) + 3) & ~size_t{3}; }

Addr addrOf(const uint8_t* p, size_t len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, p, std::min(len, sizeof ss));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return {};
  Addr a = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss)).addr().WithZone("");
  if (a.Is6() && a.IsLinkLocalUnicast()) {
    // The kernel keeps the scope id inside a link-local address (bytes 2-3).
    auto b = a.As16();
    b[2] = b[3] = 0;
    a = Addr::V6(b);
  }
  return a;
}

// True when the mask sockaddr is missing, empty or all zero bits.
bool zeroMask(const uint8_t* p, size_t len) {
  size_t from = offsetof(sockaddr, sa_data);
  for (size_t i = from + 2; i < len; ++i)  // past the family and the (unused) port
    if (p[i] != 0) return false;
  return true;
}

// The number of leading one bits of an interface's netmask (-1: none).
// The mask's own family field may be unset: the address's family says
// where its bytes are.
int maskBits(const sockaddr* m, int fam) {
  if (m == nullptr) return -1;
  const size_t off = fam == AF_INET ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
  const size_t n = fam == AF_INET ? 4 : 16;
  const size_t have = m->sa_len;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = off + i < have ? reinterpret_cast<const uint8_t*>(m)[off + i] : 0;
    for (int k = 7; k >= 0 && (b >> k & 1); --k) ++bits;
    if (b != 0xff) break;
  }
  return bits;
}

Error parseRouteDump(const uint8_t* p, size_t n, bool v6, State& st) {
  const Error bad = Error("wux: 路由表格式不对");
  while (n > 0) {
    if (n < sizeof(rt_msghdr)) return bad;
    rt_msghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.rtm_msglen < sizeof h || h.rtm_msglen > n) return bad;
    const uint8_t* end = p + h.rtm_msglen;
    if (h.rtm_version == RTM_VERSION && (h.rtm_flags & RTF_UP) && !(h.rtm_flags & RTF_HOST)) {
      const uint8_t* sa[RTAX_MAX] = {};
      size_t saLen[RTAX_MAX] = {};
      const uint8_t* q = p + sizeof h;
      for (int i = 0; i < RTAX_MAX; ++i) {
        if (!(h.rtm_addrs & (1 << i))) continue;
        if (q >= end) return bad;
        size_t len = q[0];
        if (len > static_cast<size_t>(end - q)) return bad;
        sa[i] = q;
        saLen[i] = len;
        q += std::min(saSpace(q[0]), static_cast<size_t>(end - q));
      }
      Addr dst = sa[RTAX_DST] ? addrOf(sa[RTAX_DST], saLen[RTAX_DST]) : Addr();
      bool isDefault = dst.IsValid() && dst.IsUnspecified() && dst.Is6() == v6 &&
                       (!sa[RTAX_NETMASK] || zeroMask(sa[RTAX_NETMASK], saLen[RTAX_NETMASK]));
      if (isDefault) {
        DefaultRoute r;
        r.v6 = v6;
        r.mainTable = !(h.rtm_flags & RTF_IFSCOPE);
        r.unicast = !(h.rtm_flags & (RTF_REJECT | RTF_BLACKHOLE));
        r.oif = h.rtm_index;
        if ((h.rtm_flags & RTF_GATEWAY) && sa[RTAX_GATEWAY]) r.gateway = addrOf(sa[RTAX_GATEWAY], saLen[RTAX_GATEWAY]);
        st.defaults.push_back(std::move(r));
      }
    }
    p = end;
    n -= h.rtm_msglen;
  }
  return {};
}

Error readRoutes(bool v6, State& st) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, v6 ? AF_INET6 : AF_INET, NET_RT_DUMP, 0};
  for (int tries = 0; tries < 4; ++tries) {
    size_t size = 0;
    if (::sysctl(mib, 6, nullptr, &size, nullptr, 0) != 0) return SysError("sysctl NET_RT_DUMP", errno);
    std::vector<uint8_t> buf(size + size / 4 + 1024);  // room for routes added meanwhile
    size = buf.size();
    if (::sysctl(mib, 6, buf.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return SysError("sysctl NET_RT_DUMP", errno);
    }
    return parseRouteDump(buf.data(), size, v6, st);
  }
  return SysError("sysctl NET_RT_DUMP", ENOMEM);
}

Error readInterfaces(State& st) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", errno);
  std::map<std::string, int> seen;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    std::string name = i->ifa_name;
    int index = static_cast<int>(::if_nametoindex(i->ifa_name));
    if (index == 0) continue;
    if (seen.emplace(name, index).second)
      st.links.push_back({index, name, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_RUNNING) != 0,
                          (i->ifa_flags & IFF_LOOPBACK) != 0});
    if (i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    Addr a = addrOf(reinterpret_cast<const uint8_t*>(i->ifa_addr),
                    fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (a.IsValid()) st.addrs.push_back({index, a, false, false, maskBits(i->ifa_netmask, fam)});
  }
  ::freeifaddrs(list);
  return {};
}

bool interesting(uint8_t type) {
  switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_ADD:
    case RTM_DELETE:
    case RTM_CHANGE:
    case RTM_IFINFO:
      return true;
    default:
      return false;
  }
}

class RouteSource final : public Source {
 public:
  explicit RouteSource(int fd) : fd_(fd), buf_(8192) {}
  ~RouteSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int Fd() const override { return fd_; }

  bool Drain() override {
    bool any = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n >= static_cast<ssize_t>(offsetof(rt_msghdr, rtm_index))) {
        // Every routing message starts with length, version and type.
        if (buf_[2] == RTM_VERSION && interesting(buf_[3])) any = true;
        continue;
      }
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // ENOBUFS: messages were dropped; only a full read is sure.
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
  }

  Result<State> Dump() override {
    State st;
    Error e = readInterfaces(st);
    if (!e) e = readRoutes(false, st);
    if (!e) e = readRoutes(true, st);
    if (e) return Errorf("wux: 读取网络状态失败: {}", W(e));
    return st;
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<Source>> OpenSource(bool watch) {
  int fd = -1;
  if (watch) {
    auto s = sys::Socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC, true);
    if (!s) return Errorf("wux: 打开路由 socket 失败: {}", W(s.error()));
    fd = *s;
  }
  std::unique_ptr<Source> src = std::make_unique<RouteSource>(fd);
  return src;
}

}  // namespace wux::netwatch
