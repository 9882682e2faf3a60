// The macOS engine-port guard: a pf anchor under com.apple (which the
// system's ruleset evaluates) that blocks UDP to the engine's port on any
// interface but lo0; pf is enabled with a reference (pfctl -E) released on
// removal.
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

std::string pfGuardAnchor(int port) { return fmt::format("com.apple/wux.guard.{}", port); }

std::string pfGuardConf(int port) {
  return fmt::format(
      "# wux: 临时规则,还原方式 pfctl -a {0} -F rules\n"
      "block drop in quick on ! lo0 proto udp from any to any port {1}\n",
      pfGuardAnchor(port), port);
}

namespace {

class DarwinGuard : public Guard {
 public:
  explicit DarwinGuard(Runner& r) : run_(r) {}
  std::string guardRules(int port) const override { return pfGuardConf(port); }
  Result<UndoFunc> loadGuard(const Context& ctx, int port) override {
    const std::string anchor = pfGuardAnchor(port);
    Output o = run_.runInput(ctx, guardRules(port), "pfctl", {"-E", "-a", anchor, "-f", "-"});
    if (o.err) return wrapOp(fmt::format("加载 WireGuard 端口 {} 的防护规则", port), o.err);
    const std::string token = parsePFToken(o.out);
    return UndoFunc([this, anchor, token, port](const Context& c) -> Error {
      std::vector<Error> errs;
      if (Error e = run_.runQuiet(c, "pfctl", {"-a", anchor, "-F", "rules"}))
        errs.push_back(wrapOp(fmt::format("删除 WireGuard 端口 {} 的防护规则", port), e));
      if (!token.empty())
        if (Error e = run_.runQuiet(c, "pfctl", {"-X", token}))
          errs.push_back(wrapOp("释放 pf 引用(token " + token + ")", e));
      return Join(std::move(errs));
    });
  }

 private:
  Runner& run_;
};

}  // namespace

std::unique_ptr<Guard> newDarwinGuard(Runner& r) { return std::make_unique<DarwinGuard>(r); }

}  // namespace wux::tunnel
