// The tunnel's lifecycle: Up builds interface, device, pins and routes in a
// fixed order and undoes itself on failure; Down removes everything in the
// reverse order and never stops at the first failure.
#include <mutex>

#include "tunnel/engine.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

namespace {

// Implements Tunnel and Named. mu_ guards every field and is held for the
// whole of Up and Down.
class wgTunnel : public Tunnel, public Named {
 public:
  wgTunnel(System& sys, Config cfg, std::string reqName, Logger log)
      : sys_(sys), cfg_(std::move(cfg)), reqName_(std::move(reqName)), logger_(std::move(log)) {}
  ~wgTunnel() override { (void)Down(); }

  Error Up() override;
  Error Down() override {
    std::lock_guard lock(mu_);
    return downLocked();
  }
  Result<std::map<identity::Key, struct Stats>> Stats() override;
  std::string Name() override {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  Error upLocked(const std::string& uapi);
  Error downLocked();

  System& sys_;
  std::mutex mu_;
  const Config cfg_;
  const std::string reqName_;
  const Logger logger_;
  std::string name_;
  std::unique_ptr<Tun> tdev_;
  std::unique_ptr<Device> dev_;
  std::vector<Prefix> routes_;
  std::vector<Addr> pins_;
};

Error wgTunnel::Up() {
  std::lock_guard lock(mu_);
  if (dev_) return ErrAlreadyUp;
  const std::string uapi = buildUAPI(cfg_);
  auto tun = sys_.CreateTun(reqName_, cfg_.MTU, logger_);
  if (!tun) return wrapOp(fmt::format("创建 tun 网卡 {}", reqName_), tun.error());
  tdev_ = std::move(*tun);
  Error err = upLocked(uapi);
  if (!err) return {};
  if (Error undo = downLocked()) return Join({err, Errorf("wux: 回滚时又出错: {}", W(undo))});
  return err;
}

Error wgTunnel::upLocked(const std::string& uapi) {
  auto name = tdev_->Name();
  if (!name) return wrapOp("读取 tun 网卡名", name.error());
  name_ = *name;
  if (Error e = sys_.configureInterface(name_, cfg_.Address, cfg_.MTU)) return e;
  auto dev = sys_.NewDevice(*tdev_, name_, logger_);
  if (!dev) return dev.error();
  dev_ = std::move(*dev);
  auto startFailed = [&](const Error& e) {
    return Errorf("wux: 启动 WireGuard 设备失败(UDP 端口 {} 可能被占用,打洞用的 socket 要先关掉): {}",
                  cfg_.ListenPort, W(e));
  };
  // The engine binds its UDP port as soon as the listen port is set, so a
  // taken port shows up in the set operation's answer.
  if (Error e = dev_->Apply(uapi)) {
    if (Is(e, errBind)) return startFailed(e);
    return Errorf("wux: 下发 WireGuard 配置失败: {}", W(e));
  }
  if (Error e = dev_->Up(cfg_.ListenPort)) return startFailed(e);
  for (const Addr& a : endpointPins(cfg_)) {
    if (Error e = sys_.pinEndpoint(a)) return e;
    pins_.push_back(a);
  }
  for (const Prefix& p : routesFor(cfg_)) {
    if (Error e = sys_.addRoute(name_, p)) return e;
    routes_.push_back(p);
  }
  return {};
}

Error wgTunnel::downLocked() {
  std::vector<Error> errs;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
    if (Error e = sys_.delRoute(name_, *it)) errs.push_back(e);
  routes_.clear();
  for (auto it = pins_.rbegin(); it != pins_.rend(); ++it)
    if (Error e = sys_.unpinEndpoint(*it)) errs.push_back(e);
  pins_.clear();
  if (dev_) {
    dev_->Close();
    dev_.reset();
    tdev_.reset();
  } else if (tdev_) {
    if (Error e = tdev_->Close()) errs.push_back(wrapOp("关闭 tun 网卡", e));
    tdev_.reset();
  }
  name_.clear();
  return Join(std::move(errs));
}

Result<std::map<identity::Key, struct Stats>> wgTunnel::Stats() {
  std::lock_guard lock(mu_);
  if (!dev_) return std::map<identity::Key, struct Stats>{};
  auto got = dev_->Get();
  if (!got) return Errorf("wux: 读取 WireGuard 状态失败: {}", W(got.error()));
  return parseStats(*got);
}

}  // namespace

Result<std::unique_ptr<Tunnel>> openWith(System& sys, const Config& c) {
  auto cfg = normalize(c);
  if (!cfg) return cfg.error();
  auto name = tunName();
  if (!name) return name.error();
  return std::unique_ptr<Tunnel>(new wgTunnel(sys, std::move(*cfg), *name, newLogger()));
}

}  // namespace wux::tunnel
