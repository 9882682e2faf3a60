// The macOS routes backend: route(8), and the parser of `route -n get`.
#include "base/text.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

std::array<std::string, 2> routeTarget(const Prefix& p) {
  if (p.Bits() == (p.addr().Is6() ? 128 : 32)) return {"-host", p.addr().String()};
  return {"-net", p.String()};
}

DefaultRoute parseRouteGet(std::string_view text) {
  DefaultRoute r;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view val = TrimSpace(line.substr(colon + 1));
    if (key == "gateway") {
      auto a = ParseAddr(val);
      if (a && a->Is4()) r.gateway = *a;
    } else if (key == "interface") {
      r.iface = std::string(val);
    }
  }
  return r;
}

namespace {

const char* family(const Prefix& p) { return p.addr().Is6() ? "-inet6" : "-inet"; }

class DarwinRoutes : public Routes {
 public:
  explicit DarwinRoutes(Runner& r) : run_(r) {}

  Result<uint64_t> addRoute(const Context& ctx, const std::string& n, const Prefix& p, journal::Recorder* j) override {
    auto seq = record(j, "route", {{"dst", p.String()}, {"dev", n}, {"key", "route:" + p.String() + ":" + n}});
    if (!seq) return seq.error();
    auto t = routeTarget(p);
    if (Error e = run_.runQuiet(ctx, "route", {"-n", "-q", "add", family(p), t[0], t[1], "-interface", n})) {
      markDone(j, *seq);
      return wrapOp(fmt::format("添加路由 {} -> {}", p, n), e);
    }
    return *seq;
  }

  Error delRoute(const Context& ctx, const std::string&, const Prefix& p) override {
    auto t = routeTarget(p);
    return wrapOp(fmt::format("删除路由 {}", p),
                  run_.runQuiet(ctx, "route", {"-n", "-q", "delete", family(p), t[0], t[1]}));
  }

  Result<uint64_t> pinEndpoint(const Context& ctx, const Addr& a, journal::Recorder* j) override {
    auto r = defaultRoute(ctx);
    if (!r) return r.error();
    const std::string dst = a.String() + "/32";
    auto seq = record(j, "pin", {{"dst", dst}, {"key", "pin:" + dst}});
    if (!seq) return seq.error();
    std::vector<std::string> args{"-n", "-q", "add", "-inet", "-host", a.String()};
    if (r->gateway.IsValid()) {
      args.push_back(r->gateway.String());
    } else {
      args.push_back("-interface");
      args.push_back(r->iface);
    }
    if (Error e = run_.runQuiet(ctx, "route", args)) {
      markDone(j, *seq);
      return wrapOp(fmt::format("把 peer 地址 {} 钉在物理网关上", a), e);
    }
    return *seq;
  }

  // The same command lines as Down's; a route already gone is done.
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    if (r.op != "route" && r.op != "pin") return std::nullopt;
    auto dst = ParsePrefix(argString(r, "dst"));
    const bool v6route = r.op == "route" && dst && dst->addr().Is6() && uniqueLocal().Contains(dst->addr());
    if (!dst || !(dst->addr().Is4() || v6route) || (r.op == "route" && !tunNameOK(argString(r, "dev"))))
      return Errorf("wux: 日志里的路由记录不对: {}", Quote(argString(r, "dst")));
    Error e = r.op == "route" ? delRoute(ctx, "", *dst) : unpinEndpoint(ctx, dst->addr());
    if (e && e.text().find("not in table") != std::string::npos) return Error();
    return e;
  }

  Error unpinEndpoint(const Context& ctx, const Addr& a) override {
    return wrapOp(fmt::format("删除 peer 地址 {} 的主机路由", a),
                  run_.runQuiet(ctx, "route", {"-n", "-q", "delete", "-inet", "-host", a.String()}));
  }

  Result<DefaultRoute> defaultRoute(const Context& ctx) override {
    Output o = run_.run(ctx, "route", {"-n", "get", "default"});
    if (o.err) return Errorf("wux: 查默认路由失败(本机没网?): {}", W(o.err));
    DefaultRoute r = parseRouteGet(o.out);
    if (r.iface.empty()) return Errorf("wux: 从 route -n get default 的输出里找不到出口网卡:\n{}", o.out);
    return r;
  }

 private:
  Runner& run_;
};

}  // namespace

std::unique_ptr<Routes> newDarwinRoutes(Runner& r) { return std::make_unique<DarwinRoutes>(r); }

}  // namespace wux::tunnel
