// The macOS backend: wireguard-go creates the utun itself and reports its
// name through WG_TUN_NAME_FILE; ifconfig, route, sysctl and pfctl make
// every other change.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/context.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

namespace {

// Until a device takes it over, the utun lives in the engine process that
// created it; closing the Tun stops that process.
class DarwinTun : public Tun {
 public:
  DarwinTun(std::unique_ptr<WgProcess> p, std::string name) : p_(std::move(p)), name_(std::move(name)) {}
  ~DarwinTun() override { (void)Close(); }
  Result<std::string> Name() override { return name_; }
  // Safe to call more than once, since p_ is reset after the stop. After take() p_ is already
  // null, so closing or destroying the Tun leaves the device's engine running.
  Error Close() override {
    if (p_) p_->Stop();
    p_.reset();
    return {};
  }
  std::unique_ptr<WgProcess> take() { return std::move(p_); }

 private:
  std::unique_ptr<WgProcess> p_;
  std::string name_;
};

class DarwinSystem : public System {
 public:
  DarwinSystem(Runner& r, DarwinPaths paths) : System(r), paths_(std::move(paths)) {}

  // The unnamed int is unused here: configureInterface sets the MTU once the interface exists.
  Result<std::unique_ptr<Tun>> CreateTun(const std::string& reqName, int, const Logger& log) override {
    const char* dir = std::getenv("TMPDIR");
    std::string file = std::string(dir && *dir ? dir : "/tmp") + "/wux-tun-XXXXXX";
    // mkstemp overwrites the XXXXXX in place, so from here on file holds the real path that the
    // engine and the cleanup need.
    int fd = mkstemp(file.data());
    if (fd < 0) return PathError("open", file, errno);
    close(fd);
    // Runs on every return below, and so only after WaitNameFile has finished with the file.
    Defer removeFile([file] { unlink(file.c_str()); });
    auto p = WgProcess::Start(reqName, {"WG_TUN_NAME_FILE=" + file}, -1, log);
    if (!p) return p.error();
    auto name = (*p)->WaitNameFile(file);
    if (!name) return name.error();
    // The Tun carries the name the engine reported, not reqName: a plain "utun" lets the system
    // choose the unit, so the two can differ.
    return std::unique_ptr<Tun>(new DarwinTun(std::move(*p), *name));
  }

  // The cast is unchecked, so tun must come from this class's CreateTun. Ownership of the process
  // leaves the Tun before the socket wait, so after a failure here the same Tun cannot be tried
  // again.
  Result<std::unique_ptr<Device>> NewDevice(Tun& tun, const std::string& name, const Logger&) override {
    auto& dt = static_cast<DarwinTun&>(tun);
    auto p = dt.take();
    // Null after Close, and equally when an earlier NewDevice took the process.
    if (!p) return Error("wux: tun 网卡已经关闭");
    if (Error e = p->WaitSocket(name)) return Errorf("wux: 无法启动 {}: {}", kEngine, W(e));
    return std::unique_ptr<Device>(new WgDevice(std::move(p), name));
  }

  Error configureInterface(const std::string& n, const Prefix& a, int mtu) override {
    if (Error e = run_.runQuiet("ifconfig", {n, "inet", a.String(), a.addr().String(), "alias"}))
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    if (Error e = run_.runQuiet("ifconfig", {n, "mtu", std::to_string(mtu)}))
      return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e);
    if (Error e = run_.runQuiet("ifconfig", {n, "up"})) return wrapOp(fmt::format("拉起 {}", n), e);
    return {};
  }

  Error addRoute(const std::string& n, const Prefix& p) override {
    auto t = routeTarget(p);
    return wrapOp(fmt::format("添加路由 {} -> {}", p, n),
                  run_.runQuiet("route", {"-n", "-q", "add", "-inet", t[0], t[1], "-interface", n}));
  }

  Error delRoute(const std::string&, const Prefix& p) override {
    auto t = routeTarget(p);
    return wrapOp(fmt::format("删除路由 {}", p),
                  run_.runQuiet("route", {"-n", "-q", "delete", "-inet", t[0], t[1]}));
  }

  // A host route is more specific than any wider prefix sent into the tunnel, so the engine's own
  // packets to the peer stay on the physical network instead of looping back into the tunnel.
  Error pinEndpoint(const Addr& a) override {
    auto r = defaultRoute();
    if (!r) return r.error();
    std::vector<std::string> args{"-n", "-q", "add", "-inet", "-host", a.String()};
    if (r->gateway.IsValid()) {
      args.push_back(r->gateway.String());
    } else {
      // Without a gateway the route names the interface, which defaultRoute guarantees is not
      // empty.
      args.push_back("-interface");
      args.push_back(r->iface);
    }
    return wrapOp(fmt::format("把 peer 地址 {} 钉在物理网关上", a), run_.runQuiet("route", args));
  }

  // Deletes by address alone, so it still works when the default route has changed or gone since
  // the pin.
  Error unpinEndpoint(const Addr& a) override {
    return wrapOp(fmt::format("删除 peer 地址 {} 的主机路由", a),
                  run_.runQuiet("route", {"-n", "-q", "delete", "-inet", "-host", a.String()}));
  }

  Result<DefaultRoute> defaultRoute() override {
    Output o = run_.run("route", {"-n", "get", "default"});
    if (o.err) return Errorf("wux: 查默认路由失败(本机没网?): {}", W(o.err));
    DefaultRoute r = parseRouteGet(o.out);
    if (r.iface.empty())
      return Errorf("wux: 从 route -n get default 的输出里找不到出口网卡:\n{}", o.out);
    return r;
  }

  std::string forwardingSetting() const override { return "net.inet.ip.forwarding"; }
  std::string rulesFilePattern() const override { return "wux-XXXXXX.pf"; }
  std::string natRules(const std::string&, const std::string& x) override {
    return pfConf(x, overlayNet(), fileExists(paths_.anchors));
  }

  Result<UndoFunc> loadNAT(const std::string&, const std::string& x, const std::string& path) override {
    // -E enables pf and takes a reference on it, while -f replaces the main ruleset; the undo has
    // to reverse both.
    Output o = run_.run("pfctl", {"-E", "-f", path});
    if (o.err) return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), o.err);
    std::string token = parsePFToken(o.out);
    // The closure keeps this, so the DarwinSystem must outlive the returned undo. A failed reload
    // does not stop the token's release; both errors are joined.
    return UndoFunc([this, token]() -> Error {
      std::vector<Error> errs;
      if (fileExists(paths_.pfConf))
        if (Error e = run_.runQuiet("pfctl", {"-f", paths_.pfConf})) errs.push_back(wrapOp("还原 pf 默认规则", e));
      if (!token.empty())
        if (Error e = run_.runQuiet("pfctl", {"-X", token}))
          errs.push_back(wrapOp("释放 pf 引用(token " + token + ")", e));
      return Join(std::move(errs));
    });
  }

 private:
  DarwinPaths paths_;
};

}  // namespace

std::unique_ptr<System> newDarwinSystem(Runner& r, DarwinPaths paths) {
  return std::make_unique<DarwinSystem>(r, std::move(paths));
}

}  // namespace wux::tunnel
