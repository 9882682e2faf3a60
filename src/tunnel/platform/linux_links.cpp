// The Linux interface backend: a TUN made through /dev/net/tun and handed
// to wireguard-go (tied to our life by the parent-death signal), iproute2
// for its address, MTU and state.
#include <fcntl.h>
#include <net/if.h>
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
  LinuxTun(int fd, int mtu, uint64_t record) : fd_(fd), mtu_(mtu), record_(record) {}
  ~LinuxTun() override { (void)Close(Context::Background()); }

  Result<std::string> Name() override {
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) != 0) return SysError("ioctl TUNGETIFF", errno);
    return std::string(ifr.ifr_name);
  }
  uint64_t Record() const override { return record_; }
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
  uint64_t record_;
};

class LinuxLinks : public Links {
 public:
  LinuxLinks(Runner& r, LinuxOptions o) : run_(r), o_(std::move(o)) {}

  Error CheckName(const std::string& s) const override {
    if (tunNameOK(s)) return {};
    return Errorf("wux: 网卡名必须是 utun[0-9]*,给的是 {}", Quote(s));
  }

  Result<std::unique_ptr<Tun>> CreateTun(const Context&, const std::string& reqName, int mtu,
                                         const EngineOptions& opts) override {
    // An interface with that name is not ours: our own leftovers were
    // repaired through the journal before. (TUNSETIFF would attach to a
    // persistent TUN of that name.)
    if (reqName != "utun" && ::if_nametoindex(reqName.c_str()) != 0)
      return Errorf("wux: 网卡 {} 已经存在,不是 wux 留下的(换一个 WUX_TUN_NAME,或确认没人在用后删掉它)", reqName);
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
    // Recorded just after it is made: until the engine takes it over, the
    // interface lives only as long as this descriptor, so a crash before
    // the record leaves nothing behind.
    const std::string name = ifr.ifr_name;
    auto seq = record(opts.journal, "link",
                      {{"dev", name}, {"ifindex", ::if_nametoindex(name.c_str())}, {"key", "link:" + name}});
    if (!seq) {
      close(fd);
      return seq.error();
    }
    return std::unique_ptr<Tun>(new LinuxTun(fd, mtu, *seq));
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
    spec.journal = opts.journal;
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

  Error setMTU(const Context& ctx, const std::string& n, int mtu) override {
    return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu),
                  run_.runQuiet(ctx, "ip", {"link", "set", "dev", n, "mtu", std::to_string(mtu)}));
  }

  Result<uint64_t> configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int mtu,
                                      journal::Recorder* j) override {
    auto seq = record(j, "addr", {{"dev", n}, {"addr", a.String()}, {"key", "link:" + n}});
    if (!seq) return seq.error();
    // On failure the caller closes the interface, and the address goes with it.
    auto failed = [&](Error e) {
      markDone(j, *seq);
      return e;
    };
    if (Error e = run_.runQuiet(ctx, "ip", {"addr", "add", a.String(), "dev", n}))
      return failed(wrapOp(fmt::format("给 {} 配地址 {}", n, a), e));
    if (Error e = run_.runQuiet(ctx, "ip", {"link", "set", "dev", n, "mtu", std::to_string(mtu)}))
      return failed(wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e));
    if (Error e = run_.runQuiet(ctx, "ip", {"link", "set", "dev", n, "up"}))
      return failed(wrapOp(fmt::format("拉起 {}", n), e));
    return *seq;
  }

  // No duplicate address detection: the address is ours alone on a
  // point-to-point link.
  Result<uint64_t> addAddress(const Context& ctx, const std::string& n, const Prefix& a,
                              journal::Recorder* j) override {
    auto seq = record(j, "addr", {{"dev", n}, {"addr", a.String()}, {"key", "link:" + n}});
    if (!seq) return seq.error();
    if (Error e = run_.runQuiet(ctx, "ip", {a.addr().Is6() ? "-6" : "-4", "addr", "add", a.String(), "dev", n, "nodad"})) {
      markDone(j, *seq);
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    }
    return *seq;
  }

  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    const std::string dev = argString(r, "dev");
    if (r.op == "link") {
      const auto index = argUint(r, "ifindex");
      if (!tunNameOK(dev)) return Errorf("wux: 日志里的网卡名不是 wux 的: {}", Quote(dev));
      Output o = run_.run(ctx, "ip", {"-o", "link", "show", "dev", dev});
      if (o.err) return isGone(o.err) ? Error() : wrapOp("查看网卡 " + dev, o.err);
      // The same name on another interface (a new one) is not ours.
      if (parseInt(o.out.substr(0, o.out.find(':'))) != static_cast<int64_t>(index)) return Error();
      Error e = run_.runQuiet(ctx, "ip", {"link", "del", "dev", dev});
      return isGone(e) ? Error() : wrapOp("删除网卡 " + dev, e);
    }
    if (r.op == "addr") {
      auto a = ParsePrefix(argString(r, "addr"));
      if (!tunNameOK(dev) || !a) return Errorf("wux: 日志里的地址记录不对: {}", Quote(dev));
      Error e = run_.runQuiet(ctx, "ip", {"addr", "del", a->String(), "dev", dev});
      return isGone(e) ? Error() : wrapOp(fmt::format("删除 {} 的地址 {}", dev, *a), e);
    }
    if (r.op == "uapi-socket") return undoControlSocket(r, o_.controlDir);
    return std::nullopt;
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
  b.links = newLinuxLinks(r, o);
  b.routes = newLinuxRoutes(r);
  b.exit = newLinuxExit(r, std::move(o));
  b.guard = newLinuxGuard(r);
  return b;
}

}  // namespace wux::tunnel
