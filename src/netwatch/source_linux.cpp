// The Linux Source: a NETLINK_ROUTE socket subscribed to link, address and
// route changes for the events, and a second one for the dumps, so that a
// dump's answer never mixes with events.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sys.hpp"
#include "netwatch/netlink.hpp"
#include "netwatch/state.hpp"

namespace wux::netwatch {

namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
// A dump changed under us is read again, a few times at most.
constexpr int kDumpTries = 4;
// A dump answer comes at once; this only bounds a kernel that stays silent.
constexpr timeval kDumpTimeout{2, 0};

Result<int> openNetlink(bool nonblock, unsigned groups) {
  auto fd = sys::Socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, nonblock);
  if (!fd) return Errorf("wux: 打开 netlink socket 失败: {}", W(fd.error()));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(*fd);
    return Errorf("wux: 绑定 netlink socket 失败: {}", W(SysError("bind", e)));
  }
  return *fd;
}

class NetlinkSource final : public Source {
 public:
  NetlinkSource(int events, int dump) : events_(events), dump_(dump), buf_(64 * 1024) {}
  ~NetlinkSource() override {
    if (events_ >= 0) ::close(events_);
    ::close(dump_);
  }

  int Fd() const override { return events_; }

  bool Drain() override {
    bool any = false;
    for (;;) {
      ssize_t n = ::recv(events_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: the kernel dropped events for us; only a full read is sure.
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
  }

  Result<State> Dump() override {
    for (int i = 0;; ++i) {
      State st;
      bool interrupted = false;
      for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
        if (Error e = dumpOne(type, st, interrupted)) return Errorf("wux: 读取网络状态失败: {}", W(e));
      }
      if (!interrupted || i + 1 == kDumpTries) return st;
    }
  }

 private:
  Error dumpOne(uint16_t type, State& st, bool& interrupted) {
    uint32_t seq = ++seq_;
    struct {
      nlmsghdr h;
      rtmsg body;  // the largest of the three request bodies; AF_UNSPEC: every family
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg)
                                   : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                         : sizeof(rtmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(dump_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return SysError("netlink sendto", errno);
    netlink::DumpStatus status;
    while (!status.done) {
      iovec iov{buf_.data(), buf_.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(dump_, &msg, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("netlink recvmsg", errno);
      if (msg.msg_flags & MSG_TRUNC) return Errorf("{}: 报文超过 {} 字节", W(netlink::ErrMalformed), buf_.size());
      if (n == 0) return Errorf("{}: 空报文", W(netlink::ErrMalformed));
      if (Error e = netlink::Feed(buf_.data(), static_cast<size_t>(n), seq, st, status)) return e;
    }
    interrupted = interrupted || status.interrupted;
    return {};
  }

  int events_;
  int dump_;
  uint32_t seq_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<Source>> OpenSource(bool watch) {
  int events = -1;
  if (watch) {
    auto fd = openNetlink(true, kGroups);
    if (!fd) return fd.error();
    events = *fd;
    // Room for a burst, so that events are seldom dropped (best effort).
    int size = 1 << 20;
    (void)::setsockopt(events, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  auto dump = openNetlink(false, 0);
  if (!dump) {
    if (events >= 0) ::close(events);
    return dump.error();
  }
  (void)::setsockopt(*dump, SOL_SOCKET, SO_RCVTIMEO, &kDumpTimeout, sizeof kDumpTimeout);
  std::unique_ptr<Source> s = std::make_unique<NetlinkSource>(events, *dump);
  return s;
}

}  // namespace wux::netwatch
