// The tunnel's lifecycle: Up builds interface, device, pins and routes in a
// fixed order and undoes itself on failure; Down removes everything in the
// reverse order and never stops at the first failure. Each change is in
// the journal before it is made and marked done once it is undone (a
// failed undo stays pending for the next run's repair).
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
    opts_.journal = cfg_.Journal.get();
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
  Error SetMTU(const Context& ctx, int mtu) override;
  int MTU() override {
    std::lock_guard lock(mu_);
    return mtu_;
  }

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
  int mtu_ = cfg_.MTU;
  std::unique_ptr<Tun> tdev_;
  std::unique_ptr<Device> dev_;
  std::vector<std::pair<Prefix, uint64_t>> routes_;  // with their records
  std::vector<std::pair<Addr, uint64_t>> pins_;
  std::vector<uint64_t> linkRecords_;  // the interface and what goes with it
  UndoFunc unguard_;
};

Error wgTunnel::Up(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (dev_) return ErrAlreadyUp;
  const std::string uapi = buildUAPI(cfg_);
  auto tun = b_.links->CreateTun(ctx, reqName_, cfg_.MTU, opts_);
  if (!tun) return wrapOp(fmt::format("创建 tun 网卡 {}", reqName_), tun.error());
  tdev_ = std::move(*tun);
  if (uint64_t seq = tdev_->Record()) linkRecords_.push_back(seq);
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
  auto addr = b_.links->configureInterface(ctx, name_, cfg_.Address, cfg_.MTU, opts_.journal);
  if (!addr) return addr.error();
  if (*addr) linkRecords_.push_back(*addr);
  if (cfg_.Address6.IsValid()) {
    auto addr6 = b_.links->addAddress(ctx, name_, cfg_.Address6, opts_.journal);
    if (!addr6) return addr6.error();
    if (*addr6) linkRecords_.push_back(*addr6);
  }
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
    auto undo = b_.guard->loadGuard(ctx, port_, opts_.journal);
    if (!undo) return undo.error();
    unguard_ = *undo;
  }
  for (const Addr& a : endpointPins(cfg_)) {
    auto seq = b_.routes->pinEndpoint(ctx, a, opts_.journal);
    if (!seq) return seq.error();
    pins_.emplace_back(a, *seq);
  }
  for (const Prefix& p : routesFor(cfg_)) {
    auto seq = b_.routes->addRoute(ctx, name_, p, opts_.journal);
    if (!seq) return seq.error();
    routes_.emplace_back(p, *seq);
  }
  return {};
}

Error wgTunnel::downLocked(const Context& ctx) {
  std::vector<Error> errs;
  journal::Recorder* j = opts_.journal;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    Error e = b_.routes->delRoute(ctx, name_, it->first);
    if (e) errs.push_back(e);
    if (!e) markDone(j, it->second);
  }
  routes_.clear();
  for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) {
    Error e = b_.routes->unpinEndpoint(ctx, it->first);
    if (e) errs.push_back(e);
    if (!e) markDone(j, it->second);
  }
  pins_.clear();
  if (unguard_) {
    if (Error e = unguard_(ctx)) errs.push_back(e);
    unguard_ = nullptr;
  }
  bool linkGone = true;
  if (dev_) {
    dev_->Close(ctx);
    dev_.reset();
    tdev_.reset();
  } else if (tdev_) {
    if (Error e = tdev_->Close(ctx)) {
      errs.push_back(wrapOp("关闭 tun 网卡", e));
      linkGone = false;
    }
    tdev_.reset();
  }
  for (auto it = linkRecords_.rbegin(); linkGone && it != linkRecords_.rend(); ++it) markDone(j, *it);
  linkRecords_.clear();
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
  auto pinned = [&](const Addr& a) {
    return std::any_of(pins_.begin(), pins_.end(), [&](const auto& p) { return p.first == a; });
  };
  for (const Addr& a : want) {
    if (pinned(a)) continue;
    auto seq = b_.routes->pinEndpoint(ctx, a, opts_.journal);
    if (!seq) return seq.error();
    pins_.emplace_back(a, *seq);
  }
  std::vector<Error> errs;
  for (auto it = pins_.begin(); it != pins_.end();) {
    if (std::find(want.begin(), want.end(), it->first) != want.end()) {
      ++it;
      continue;
    }
    Error e = b_.routes->unpinEndpoint(ctx, it->first);
    if (e) {
      errs.push_back(e);
    } else {
      markDone(opts_.journal, it->second);
    }
    it = pins_.erase(it);
  }
  return Join(std::move(errs));
}

Error wgTunnel::SetMTU(const Context& ctx, int mtu) {
  if (mtu == 0) mtu = kDefaultMTU;
  if (mtu < kMinMTU || mtu > kMaxMTU) return Errorf("wux: MTU {} 不合法(要在 {}-{} 之间)", mtu, kMinMTU, kMaxMTU);
  std::lock_guard lock(mu_);
  if (!dev_) return Error("wux: 隧道没有启动,不能改 MTU");
  if (mtu == mtu_) return {};
  if (Error e = b_.links->setMTU(ctx, name_, mtu)) return e;
  mtu_ = mtu;
  return {};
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
