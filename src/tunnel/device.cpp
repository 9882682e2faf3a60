// The tunnel's lifecycle: Up builds interface, device, pins and routes in a
// fixed order and undoes itself on failure; Down removes everything in the
// reverse order and never stops at the first failure.
#include <algorithm>
#include <mutex>

#include "tunnel/system.hpp"

namespace wux::tunnel {

namespace {

// mu_ guards every field and is held for the whole of Up and Down.
class wgTunnel : public Tunnel {
 public:
  wgTunnel(Backends& b, Config cfg, std::string reqName)
      : b_(b), cfg_(std::move(cfg)), reqName_(std::move(reqName)) {
    opts_.log.level = cfg_.LogLevel;
    opts_.watchdog = cfg_.Watchdog;
  }
  ~wgTunnel() override { (void)Down(Context::Background()); }

  Error Up(const Context& ctx) override;
  Error Down(const Context& ctx) override {
    std::lock_guard lock(mu_);
    return downLocked(ctx);
  }
  Result<std::map<identity::Key, struct Stats>> Stats(const Context& ctx) override;
  std::string Name() override {
    std::lock_guard lock(mu_);
    return name_;
  }
  int ListenPort() override {
    std::lock_guard lock(mu_);
    return port_;
  }
  Error SetPins(const Context& ctx, const std::vector<Addr>& pins) override;

 private:
  Error upLocked(const Context& ctx, const std::string& uapi);
  Error downLocked(const Context& ctx);

  Backends& b_;
  std::mutex mu_;
  const Config cfg_;
  const std::string reqName_;
  EngineOptions opts_;
  std::string name_;
  int port_ = 0;
  std::unique_ptr<Tun> tdev_;
  std::unique_ptr<Device> dev_;
  std::vector<Prefix> routes_;
  std::vector<Addr> pins_;
  UndoFunc unguard_;
};

Error wgTunnel::Up(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (dev_) return ErrAlreadyUp;
  const std::string uapi = buildUAPI(cfg_);
  auto tun = b_.links->CreateTun(ctx, reqName_, cfg_.MTU, opts_);
  if (!tun) return wrapOp(fmt::format("创建 tun 网卡 {}", reqName_), tun.error());
  tdev_ = std::move(*tun);
  Error err = upLocked(ctx, uapi);
  if (!err) return {};
  // The undo runs to its end even when ctx has ended: each of its steps
  // still has its own bound.
  if (Error undo = downLocked(Context::Background())) return Join({err, Errorf("wux: 回滚时又出错: {}", W(undo))});
  return err;
}

Error wgTunnel::upLocked(const Context& ctx, const std::string& uapi) {
  auto name = tdev_->Name();
  if (!name) return wrapOp("读取 tun 网卡名", name.error());
  name_ = *name;
  if (Error e = b_.links->configureInterface(ctx, name_, cfg_.Address, cfg_.MTU)) return e;
  auto dev = b_.links->NewDevice(ctx, *tdev_, name_, opts_);
  if (!dev) return dev.error();
  dev_ = std::move(*dev);
  auto startFailed = [&](const Error& e) {
    return Errorf("wux: 启动 WireGuard 设备失败(UDP 端口 {} 可能被占用,打洞用的 socket 要先关掉): {}",
                  cfg_.ListenPort, W(e));
  };
  // The engine binds its UDP port as soon as the listen port is set, so a
  // taken port shows up in the set operation's answer.
  if (Error e = dev_->Apply(ctx, uapi)) {
    if (Is(e, errBind)) return startFailed(e);
    return Errorf("wux: 下发 WireGuard 配置失败: {}", W(e));
  }
  auto port = dev_->Up(ctx, cfg_.ListenPort);
  if (!port) return startFailed(port.error());
  port_ = *port;
  if (cfg_.GuardPort && b_.guard) {
    auto undo = b_.guard->loadGuard(ctx, port_);
    if (!undo) return undo.error();
    unguard_ = *undo;
  }
  for (const Addr& a : endpointPins(cfg_)) {
    if (Error e = b_.routes->pinEndpoint(ctx, a)) return e;
    pins_.push_back(a);
  }
  for (const Prefix& p : routesFor(cfg_)) {
    if (Error e = b_.routes->addRoute(ctx, name_, p)) return e;
    routes_.push_back(p);
  }
  return {};
}

Error wgTunnel::downLocked(const Context& ctx) {
  std::vector<Error> errs;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
    if (Error e = b_.routes->delRoute(ctx, name_, *it)) errs.push_back(e);
  routes_.clear();
  for (auto it = pins_.rbegin(); it != pins_.rend(); ++it)
    if (Error e = b_.routes->unpinEndpoint(ctx, *it)) errs.push_back(e);
  pins_.clear();
  if (unguard_) {
    if (Error e = unguard_(ctx)) errs.push_back(e);
    unguard_ = nullptr;
  }
  if (dev_) {
    dev_->Close(ctx);
    dev_.reset();
    tdev_.reset();
  } else if (tdev_) {
    if (Error e = tdev_->Close(ctx)) errs.push_back(wrapOp("关闭 tun 网卡", e));
    tdev_.reset();
  }
  name_.clear();
  port_ = 0;
  return Join(std::move(errs));
}

// The pins of the new set that are missing are added before the stale
// ones go, so the peer's traffic never falls into the tunnel meanwhile.
Error wgTunnel::SetPins(const Context& ctx, const std::vector<Addr>& pins) {
  std::lock_guard lock(mu_);
  if (!dev_) return Error("wux: 隧道没有启动,不能移动固定路由");
  Config next = cfg_;
  next.Pins = pins;
  const std::vector<Addr> want = endpointPins(next);
  for (const Addr& a : want) {
    if (std::find(pins_.begin(), pins_.end(), a) != pins_.end()) continue;
    if (Error e = b_.routes->pinEndpoint(ctx, a)) return e;
    pins_.push_back(a);
  }
  std::vector<Error> errs;
  for (auto it = pins_.begin(); it != pins_.end();) {
    if (std::find(want.begin(), want.end(), *it) != want.end()) {
      ++it;
      continue;
    }
    if (Error e = b_.routes->unpinEndpoint(ctx, *it)) errs.push_back(e);
    it = pins_.erase(it);
  }
  return Join(std::move(errs));
}

Result<std::map<identity::Key, struct Stats>> wgTunnel::Stats(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!dev_) return std::map<identity::Key, struct Stats>{};
  auto got = dev_->Get(ctx);
  if (!got) return Errorf("wux: 读取 WireGuard 状态失败: {}", W(got.error()));
  return parseStats(*got);
}

}  // namespace

Result<std::unique_ptr<Tunnel>> openWith(Backends& b, const Config& c) {
  auto cfg = normalize(c);
  if (!cfg) return cfg.error();
  const std::string name = c.TunName.empty() ? "utun" : c.TunName;
  if (Error e = b.links->CheckName(name)) return e;
  return std::unique_ptr<Tunnel>(new wgTunnel(b, std::move(*cfg), name));
}

}  // namespace wux::tunnel
