// The Linux backend: a TUN made through /dev/net/tun and handed to
// wireguard-go, iproute2 for addresses and routes, sysctl for forwarding
// and an nftables table of our own for the NAT rule.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/engine.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

namespace {

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, int mtu) : fd_(fd), mtu_(mtu) {}
  ~LinuxTun() override { (void)Close(); }

  Result<std::string> Name() override {
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) != 0) return SysError("ioctl TUNGETIFF", errno);
    return std::string(ifr.ifr_name);
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return SysError("close /dev/net/tun", errno);
    return {};
  }
  int fd() const { return fd_; }
  int mtu() const { return mtu_; }
  // The device took over: its process holds the interface open now.
  void release() { (void)Close(); }

 private:
  int fd_;
  int mtu_;
};

class LinuxSystem : public System {
 public:
  using System::System;

  Result<std::unique_ptr<Tun>> CreateTun(const std::string& reqName, int mtu, const Logger&) override {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return PathError("open", "/dev/net/tun", errno);
    ifreq ifr{};
    // With the packet-information header: wireguard-go strips and adds the
    // four bytes itself on a TUN it is handed (IFF_NO_PI garbles every packet).
    ifr.ifr_flags = IFF_TUN;
    // "utun" alone lets the kernel pick the first free utunN.
    std::string want = reqName == "utun" ? "utun%d" : reqName;
    if (want.size() >= IFNAMSIZ) {
      close(fd);
      return SysError("ioctl TUNSETIFF " + want, ENAMETOOLONG);
    }
    std::memcpy(ifr.ifr_name, want.c_str(), want.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      close(fd);
      return SysError("ioctl TUNSETIFF " + want, e);
    }
    return std::unique_ptr<Tun>(new LinuxTun(fd, mtu));
  }

  Result<std::unique_ptr<Device>> NewDevice(Tun& tun, const std::string& name,
                                            const Logger& log) override {
    auto& lt = static_cast<LinuxTun&>(tun);
    auto p = WgProcess::Start(name, {}, lt.fd(), log);
    if (!p) return p.error();
    if (Error e = (*p)->WaitSocket(name)) return Errorf("wux: 无法启动 {}: {}", kEngine, W(e));
    lt.release();
    auto dev = std::unique_ptr<Device>(new WgDevice(std::move(*p), name));
    // wireguard-go resets the MTU of a TUN it is handed to its default.
    if (lt.mtu() != kDefaultMTU) {
      Error e = run_.runQuiet("ip", {"link", "set", "dev", name, "mtu", std::to_string(lt.mtu())});
      if (e) {
        dev->Close();
        return wrapOp(fmt::format("给 {} 设 MTU {}", name, lt.mtu()), e);
      }
    }
    return dev;
  }

  Error configureInterface(const std::string& n, const Prefix& a, int mtu) override {
    if (Error e = run_.runQuiet("ip", {"addr", "add", a.String(), "dev", n}))
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    if (Error e = run_.runQuiet("ip", {"link", "set", "dev", n, "mtu", std::to_string(mtu)}))
      return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e);
    if (Error e = run_.runQuiet("ip", {"link", "set", "dev", n, "up"}))
      return wrapOp(fmt::format("拉起 {}", n), e);
    return {};
  }

  Error addRoute(const std::string& n, const Prefix& p) override {
    return wrapOp(fmt::format("添加路由 {} -> {}", p, n),
                  run_.runQuiet("ip", {"-4", "route", "add", p.Masked().String(), "dev", n}));
  }

  Error delRoute(const std::string& n, const Prefix& p) override {
    return wrapOp(fmt::format("删除路由 {}", p),
                  run_.runQuiet("ip", {"-4", "route", "del", p.Masked().String(), "dev", n}));
  }

  Error pinEndpoint(const Addr& a) override {
    auto r = defaultRoute();
    if (!r) return r.error();
    std::vector<std::string> args{"-4", "route", "add", a.String() + "/32"};
    if (r->gateway.IsValid()) {
      args.push_back("via");
      args.push_back(r->gateway.String());
    }
    args.push_back("dev");
    args.push_back(r->iface);
    return wrapOp(fmt::format("把 peer 地址 {} 钉在物理网关上", a), run_.runQuiet("ip", args));
  }

  Error unpinEndpoint(const Addr& a) override {
    return wrapOp(fmt::format("删除 peer 地址 {} 的主机路由", a),
                  run_.runQuiet("ip", {"-4", "route", "del", a.String() + "/32"}));
  }

  Result<DefaultRoute> defaultRoute() override {
    Output o = run_.run("ip", {"-4", "route", "show", "default"});
    if (o.err) return Errorf("wux: 查默认路由失败(本机没网?): {}", W(o.err));
    DefaultRoute r = parseIPRouteDefault(o.out);
    if (r.iface.empty())
      return Errorf("wux: 从 route -n get default 的输出里找不到出口网卡:\n{}", o.out);
    return r;
  }

  std::string forwardingSetting() const override { return "net.ipv4.ip_forward"; }
  std::string rulesFilePattern() const override { return "wux-XXXXXX.nft"; }
  std::string natRules(const std::string& tun, const std::string& x) override {
    return nftConf(tun, x, overlayNet());
  }

  // The operation phrases are the same on every platform (users and
  // scripts match them); the wrapped command error names the tool that ran.
  Result<UndoFunc> loadNAT(const std::string& tun, const std::string& x,
                           const std::string& path) override {
    if (Error e = run_.runQuiet("nft", {"-f", path}))
      return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), e);
    const std::string table = nftTable(tun);
    return UndoFunc([this, table]() -> Error {
      return wrapOp("还原 pf 默认规则",
                    run_.runQuiet("nft", {"delete", "table", "ip", table}));
    });
  }
};

}  // namespace

std::unique_ptr<System> newLinuxSystem(Runner& r) { return std::make_unique<LinuxSystem>(r); }

}  // namespace wux::tunnel
