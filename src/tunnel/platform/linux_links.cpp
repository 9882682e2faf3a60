// The Linux interface backend: a TUN made through /dev/net/tun and handed
// to wireguard-go (tied to our life by the parent-death signal), iproute2
// for its address, MTU and state.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

namespace {

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, int mtu) : fd_(fd), mtu_(mtu) {}
  ~LinuxTun() override { (void)Close(Context::Background()); }

  Result<std::string> Name() override {
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) != 0) return SysError("ioctl TUNGETIFF", errno);
    return std::string(ifr.ifr_name);
  }
  Error Close(const Context&) override {
    if (fd_ < 0) return {};
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return SysError("close /dev/net/tun", errno);
    return {};
  }
  int fd() const { return fd_; }
  int mtu() const { return mtu_; }
  // The device took over: its process holds the interface open now.
  void release() { (void)Close(Context::Background()); }

 private:
  int fd_;
  int mtu_;
};

class LinuxLinks : public Links {
 public:
  LinuxLinks(Runner& r, LinuxOptions o) : run_(r), o_(std::move(o)) {}

  Error CheckName(const std::string& s) const override {
    if (tunNameOK(s)) return {};
    return Errorf("wux: 网卡名必须是 utun[0-9]*,给的是 {}", Quote(s));
  }

  Result<std::unique_ptr<Tun>> CreateTun(const Context&, const std::string& reqName, int mtu,
                                         const EngineOptions&) override {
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

  Result<std::unique_ptr<Device>> NewDevice(const Context& ctx, Tun& tun, const std::string& name,
                                            const EngineOptions& opts) override {
    auto& lt = static_cast<LinuxTun&>(tun);
    EngineSpec spec;
    spec.program = o_.engine;
    spec.controlDir = o_.controlDir;
    spec.name = name;
    spec.tunFd = lt.fd();
    spec.ownControl = true;
    spec.dieWithParent = true;
    spec.log = opts.log;
    auto e = Engine::Start(spec);
    if (!e) return e.error();
    if (Error err = (*e)->WaitReady(ctx, name)) return Errorf("wux: 无法启动 {}: {}", kEngine, W(err));
    lt.release();
    auto dev = std::unique_ptr<Device>(new WgDevice(std::move(*e), name));
    // wireguard-go resets the MTU of a TUN it is handed to its default.
    if (lt.mtu() != kDefaultMTU) {
      Error err = run_.runQuiet(ctx, "ip", {"link", "set", "dev", name, "mtu", std::to_string(lt.mtu())});
      if (err) {
        dev->Close(Context::Background());
        return wrapOp(fmt::format("给 {} 设 MTU {}", name, lt.mtu()), err);
      }
    }
    return dev;
  }

  Error configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int mtu) override {
    if (Error e = run_.runQuiet(ctx, "ip", {"addr", "add", a.String(), "dev", n}))
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    if (Error e = run_.runQuiet(ctx, "ip", {"link", "set", "dev", n, "mtu", std::to_string(mtu)}))
      return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e);
    if (Error e = run_.runQuiet(ctx, "ip", {"link", "set", "dev", n, "up"})) return wrapOp(fmt::format("拉起 {}", n), e);
    return {};
  }

 private:
  Runner& run_;
  LinuxOptions o_;
};

}  // namespace

std::unique_ptr<Links> newLinuxLinks(Runner& r, LinuxOptions o) { return std::make_unique<LinuxLinks>(r, std::move(o)); }

Backends newLinuxBackends(Runner& r, LinuxOptions o) {
  Backends b;
  b.runner = &r;
  b.links = newLinuxLinks(r, std::move(o));
  b.routes = newLinuxRoutes(r);
  b.exit = newLinuxExit(r);
  b.guard = newLinuxGuard(r);
  return b;
}

}  // namespace wux::tunnel
