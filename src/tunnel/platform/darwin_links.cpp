// The macOS interface backend: wireguard-go creates the utun itself (run
// under wux's watchdog where one is configured) and, when asked for a plain
// "utun", reports the unit it chose through WG_TUN_NAME_FILE; ifconfig
// gives the interface its address, MTU and state.
#include "base/text.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

namespace {

// Until a device takes it over, the utun lives in the engine process that
// created it; closing the Tun stops that process.
class DarwinTun : public Tun {
 public:
  DarwinTun(std::unique_ptr<Engine> e, std::string name) : e_(std::move(e)), name_(std::move(name)) {}
  ~DarwinTun() override { (void)Close(Context::Background()); }
  Result<std::string> Name() override { return name_; }
  Error Close(const Context& ctx) override {
    if (e_) e_->Stop(ctx);
    e_.reset();
    return {};
  }
  std::unique_ptr<Engine> take() { return std::move(e_); }

 private:
  std::unique_ptr<Engine> e_;
  std::string name_;
};

class DarwinLinks : public Links {
 public:
  DarwinLinks(Runner& r, DarwinOptions o) : run_(r), o_(std::move(o)) {}

  Error CheckName(const std::string& s) const override {
    if (tunNameOK(s)) return {};
    return Errorf("wux: macOS 的网卡名必须是 utun[0-9]*,给的是 {}", Quote(s));
  }

  Result<std::unique_ptr<Tun>> CreateTun(const Context& ctx, const std::string& reqName, int,
                                         const EngineOptions& opts) override {
    EngineSpec spec;
    spec.program = o_.engine;
    spec.controlDir = o_.controlDir;
    spec.name = reqName;
    // The engine reports a unit only when it chose one: for "utunN" the
    // name is known, and so is the control socket's path.
    const bool chooses = reqName == "utun";
    spec.reportsName = chooses;
    spec.ownControl = !chooses;
    spec.watchdog = opts.watchdog;
    spec.log = opts.log;
    auto e = Engine::Start(spec);
    if (!e) return e.error();
    std::string name = reqName;
    if (chooses) {
      auto got = (*e)->WaitName(ctx);
      if (!got) return got.error();
      name = *got;
    }
    return std::unique_ptr<Tun>(new DarwinTun(std::move(*e), name));
  }

  Result<std::unique_ptr<Device>> NewDevice(const Context& ctx, Tun& tun, const std::string& name,
                                            const EngineOptions&) override {
    auto& dt = static_cast<DarwinTun&>(tun);
    auto e = dt.take();
    if (!e) return Error("wux: tun 网卡已经关闭");
    if (Error err = e->WaitReady(ctx, name)) {
      e->Stop(Context::Background());
      return Errorf("wux: 无法启动 {}: {}", kEngine, W(err));
    }
    return std::unique_ptr<Device>(new WgDevice(std::move(e), name));
  }

  Error configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int mtu) override {
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "inet", a.String(), a.addr().String(), "alias"}))
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "mtu", std::to_string(mtu)}))
      return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e);
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "up"})) return wrapOp(fmt::format("拉起 {}", n), e);
    return {};
  }

 private:
  Runner& run_;
  DarwinOptions o_;
};

}  // namespace

std::unique_ptr<Links> newDarwinLinks(Runner& r, DarwinOptions o) {
  return std::make_unique<DarwinLinks>(r, std::move(o));
}

Backends newDarwinBackends(Runner& r, DarwinOptions o) {
  Backends b;
  b.runner = &r;
  b.links = newDarwinLinks(r, o);
  b.routes = newDarwinRoutes(r);
  b.exit = newDarwinExit(r, std::move(o));
  b.guard = newDarwinGuard(r);
  return b;
}

}  // namespace wux::tunnel
