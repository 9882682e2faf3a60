// The Linux routes backend: iproute2, and the parser of its default route.
#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

// Lines look like "default via 192.168.1.1 dev eth0 proto dhcp metric 100"
// or "default dev wg0 scope link"; the kernel lists the preferred one first.
DefaultRoute parseIPRouteDefault(std::string_view text) {
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string& w : Split(TrimSpace(raw), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.empty() || f[0] != "default") continue;
    DefaultRoute r;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") {
        auto a = ParseAddr(f[i + 1]);
        if (a && a->Is4()) r.gateway = *a;
      } else if (f[i] == "dev") {
        r.iface = f[i + 1];
      }
    }
    return r;
  }
  return {};
}

namespace {

class LinuxRoutes : public Routes {
 public:
  explicit LinuxRoutes(Runner& r) : run_(r) {}

  Error addRoute(const Context& ctx, const std::string& n, const Prefix& p) override {
    return wrapOp(fmt::format("添加路由 {} -> {}", p, n),
                  run_.runQuiet(ctx, "ip", {"-4", "route", "add", p.Masked().String(), "dev", n}));
  }

  Error delRoute(const Context& ctx, const std::string& n, const Prefix& p) override {
    return wrapOp(fmt::format("删除路由 {}", p),
                  run_.runQuiet(ctx, "ip", {"-4", "route", "del", p.Masked().String(), "dev", n}));
  }

  Error pinEndpoint(const Context& ctx, const Addr& a) override {
    auto r = defaultRoute(ctx);
    if (!r) return r.error();
    std::vector<std::string> args{"-4", "route", "add", a.String() + "/32"};
    if (r->gateway.IsValid()) {
      args.push_back("via");
      args.push_back(r->gateway.String());
    }
    args.push_back("dev");
    args.push_back(r->iface);
    return wrapOp(fmt::format("把 peer 地址 {} 钉在物理网关上", a), run_.runQuiet(ctx, "ip", args));
  }

  Error unpinEndpoint(const Context& ctx, const Addr& a) override {
    return wrapOp(fmt::format("删除 peer 地址 {} 的主机路由", a),
                  run_.runQuiet(ctx, "ip", {"-4", "route", "del", a.String() + "/32"}));
  }

  Result<DefaultRoute> defaultRoute(const Context& ctx) override {
    Output o = run_.run(ctx, "ip", {"-4", "route", "show", "default"});
    if (o.err) return Errorf("wux: 查默认路由失败(本机没网?): {}", W(o.err));
    DefaultRoute r = parseIPRouteDefault(o.out);
    if (r.iface.empty()) return Errorf("wux: 从 route -n get default 的输出里找不到出口网卡:\n{}", o.out);
    return r;
  }

 private:
  Runner& run_;
};

}  // namespace

std::unique_ptr<Routes> newLinuxRoutes(Runner& r) { return std::make_unique<LinuxRoutes>(r); }

}  // namespace wux::tunnel
