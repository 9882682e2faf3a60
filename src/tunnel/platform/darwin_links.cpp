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
  DarwinTun(std::unique_ptr<Engine> e, std::string name, uint64_t record)
      : e_(std::move(e)), name_(std::move(name)), record_(record) {}
  ~DarwinTun() override { (void)Close(Context::Background()); }
  Result<std::string> Name() override { return name_; }
  uint64_t Record() const override { return record_; }
  Error Close(const Context& ctx) override {
    if (e_) e_->Stop(ctx);
    e_.reset();
    return {};
  }
  std::unique_ptr<Engine> take() { return std::move(e_); }

 private:
  std::unique_ptr<Engine> e_;
  std::string name_;
  uint64_t record_;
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
    spec.journal = opts.journal;
    auto e = Engine::Start(spec);
    if (!e) return e.error();
    std::string name = reqName;
    if (chooses) {
      auto got = (*e)->WaitName(ctx);
      if (!got) return got.error();
      name = *got;
    }
    // The utun lives in the engine's process (which the watchdog ends with
    // us): recorded once its name is known, for the other records' keys.
    auto seq = record(opts.journal, "link", {{"dev", name}, {"key", "link:" + name}});
    if (!seq) return seq.error();
    return std::unique_ptr<Tun>(new DarwinTun(std::move(*e), name, *seq));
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

  Error setMTU(const Context& ctx, const std::string& n, int mtu) override {
    return wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), run_.runQuiet(ctx, "ifconfig", {n, "mtu", std::to_string(mtu)}));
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
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "inet", a.String(), a.addr().String(), "alias"}))
      return failed(wrapOp(fmt::format("给 {} 配地址 {}", n, a), e));
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "mtu", std::to_string(mtu)}))
      return failed(wrapOp(fmt::format("给 {} 设 MTU {}", n, mtu), e));
    if (Error e = run_.runQuiet(ctx, "ifconfig", {n, "up"})) return failed(wrapOp(fmt::format("拉起 {}", n), e));
    return *seq;
  }

  Result<uint64_t> addAddress(const Context& ctx, const std::string& n, const Prefix& a,
                              journal::Recorder* j) override {
    auto seq = record(j, "addr", {{"dev", n}, {"addr", a.String()}, {"key", "link:" + n}});
    if (!seq) return seq.error();
    std::vector<std::string> args{n, "inet6", a.addr().String(), "prefixlen", std::to_string(a.Bits()), "alias"};
    if (a.addr().Is4()) args = {n, "inet", a.String(), a.addr().String(), "alias"};
    if (Error e = run_.runQuiet(ctx, "ifconfig", args)) {
      markDone(j, *seq);
      return wrapOp(fmt::format("给 {} 配地址 {}", n, a), e);
    }
    return *seq;
  }

  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    const std::string dev = argString(r, "dev");
    if (r.op == "link") {
      // A utun cannot be destroyed from outside: it ends with the engine
      // process that opened it, which the watchdog ends with its wux.
      if (!tunNameOK(dev)) return Errorf("wux: 日志里的网卡名不是 wux 的: {}", Quote(dev));
      return Error();
    }
    if (r.op == "addr") {
      auto a = ParsePrefix(argString(r, "addr"));
      if (!tunNameOK(dev) || !a) return Errorf("wux: 日志里的地址记录不对: {}", Quote(dev));
      Error e = run_.runQuiet(ctx, "ifconfig", {dev, a->addr().Is6() ? "inet6" : "inet", a->addr().String(), "-alias"});
      if (!e || e.text().find("does not exist") != std::string::npos ||
          e.text().find("Can't assign requested address") != std::string::npos)
        return Error();
      return wrapOp(fmt::format("删除 {} 的地址 {}", dev, *a), e);
    }
    if (r.op == "uapi-socket") return undoControlSocket(r, o_.controlDir);
    return std::nullopt;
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
