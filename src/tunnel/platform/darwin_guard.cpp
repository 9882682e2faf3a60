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
  Result<UndoFunc> loadGuard(const Context& ctx, int port, journal::Recorder* j) override {
    const std::string anchor = pfGuardAnchor(port);
    auto seq = record(j, "port-guard", {{"port", port}});
    if (!seq) return seq.error();
    Output o = run_.runInput(ctx, guardRules(port), "pfctl", {"-E", "-a", anchor, "-f", "-"});
    if (o.err) return wrapOp(fmt::format("加载 WireGuard 端口 {} 的防护规则", port), o.err);
    const std::string token = parsePFToken(o.out);
    // The reference is released by the exit's replay of a "pf-token" record.
    uint64_t tokenSeq = 0;
    if (!token.empty()) {
      auto t = record(j, "pf-token", {{"token", token}});
      if (t) tokenSeq = *t;
    }
    return UndoFunc([this, port, token, j, seq = *seq, tokenSeq](const Context& c) -> Error {
      std::vector<Error> errs;
      if (Error e = remove(c, port)) {
        errs.push_back(e);
      } else {
        markDone(j, seq);
      }
      if (!token.empty()) {
        if (Error e = run_.runQuiet(c, "pfctl", {"-X", token})) {
          errs.push_back(wrapOp("释放 pf 引用(token " + token + ")", e));
        } else {
          markDone(j, tokenSeq);
        }
      }
      return Join(std::move(errs));
    });
  }
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    if (r.op != "port-guard") return std::nullopt;
    const uint64_t port = argUint(r, "port");
    if (port == 0 || port > 65535) return Errorf("wux: 日志里的端口防护记录不对: {}", port);
    return remove(ctx, static_cast<int>(port));
  }

 private:
  Error remove(const Context& c, int port) {
    return wrapOp(fmt::format("删除 WireGuard 端口 {} 的防护规则", port),
                  run_.runQuiet(c, "pfctl", {"-a", pfGuardAnchor(port), "-F", "rules"}));
  }

  Runner& run_;
};

}  // namespace

std::unique_ptr<Guard> newDarwinGuard(Runner& r) { return std::make_unique<DarwinGuard>(r); }

}  // namespace wux::tunnel
