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

bool isGone(const Error& e) {
  if (!e) return false;
  static const char* gone[] = {"No such file or directory", "No such process", "Cannot find device",
                               "does not exist", "Cannot assign requested address", "Address not found",
                               "No chain/target/match by that name", "does a matching rule exist"};
  for (const char* g : gone)
    if (e.text().find(g) != std::string::npos) return true;
  return false;
}

bool ifNameOK(std::string_view s) {
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  for (char c : s)
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  return true;
}

namespace {

const char* family(const Prefix& p) { return p.addr().Is6() ? "-6" : "-4"; }

class LinuxRoutes : public Routes {
 public:
  explicit LinuxRoutes(Runner& r) : run_(r) {}

  Result<uint64_t> addRoute(const Context& ctx, const std::string& n, const Prefix& p, journal::Recorder* j) override {
    const std::string dst = p.Masked().String();
    auto seq = record(j, "route", {{"dst", dst}, {"dev", n}, {"key", "route:" + dst + ":" + n}});
    if (!seq) return seq.error();
    if (Error e = run_.runQuiet(ctx, "ip", {family(p), "route", "add", dst, "dev", n})) {
      markDone(j, *seq);
      return wrapOp(fmt::format("添加路由 {} -> {}", p, n), e);
    }
    return *seq;
  }

  Error delRoute(const Context& ctx, const std::string& n, const Prefix& p) override {
    return wrapOp(fmt::format("删除路由 {}", p),
                  run_.runQuiet(ctx, "ip", {family(p), "route", "del", p.Masked().String(), "dev", n}));
  }

  // `replace`: a pin that is already there (the same peer pinned by a run
  // that did not get to remove it) does not fail the bring-up.
  Result<uint64_t> pinEndpoint(const Context& ctx, const Addr& a, journal::Recorder* j) override {
    auto r = defaultRoute(ctx);
    if (!r) return r.error();
    const std::string dst = a.String() + "/32";
    const std::string via = r->gateway.IsValid() ? r->gateway.String() : "";
    auto seq = record(j, "pin", {{"dst", dst}, {"via", via}, {"dev", r->iface}, {"key", "pin:" + dst}});
    if (!seq) return seq.error();
    std::vector<std::string> args{"-4", "route", "replace", dst};
    if (!via.empty()) args.insert(args.end(), {"via", via});
    args.insert(args.end(), {"dev", r->iface});
    if (Error e = run_.runQuiet(ctx, "ip", args)) {
      markDone(j, *seq);
      return wrapOp(fmt::format("把 peer 地址 {} 钉在物理网关上", a), e);
    }
    return *seq;
  }

  Error unpinEndpoint(const Context& ctx, const Addr& a) override {
    return wrapOp(fmt::format("删除 peer 地址 {} 的主机路由", a),
                  run_.runQuiet(ctx, "ip", {"-4", "route", "del", a.String() + "/32"}));
  }

  // Only the very route that was recorded: a route to the same place
  // through another gateway or interface is someone else's.
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    if (r.op != "route" && r.op != "pin") return std::nullopt;
    auto dst = ParsePrefix(argString(r, "dst"));
    const std::string dev = argString(r, "dev"), via = argString(r, "via");
    const bool devOK = r.op == "route" ? tunNameOK(dev) : ifNameOK(dev);
    const bool v6route = r.op == "route" && dst && dst->addr().Is6() && uniqueLocal().Contains(dst->addr());
    if (!dst || !(dst->addr().Is4() || v6route) || !devOK || (!via.empty() && !ParseAddr(via)))
      return Errorf("wux: 日志里的路由记录不对: {} {}", Quote(argString(r, "dst")), Quote(dev));
    std::vector<std::string> args{family(*dst), "route", "del", dst->Masked().String()};
    if (!via.empty()) args.insert(args.end(), {"via", via});
    args.insert(args.end(), {"dev", dev});
    Error e = run_.runQuiet(ctx, "ip", args);
    if (isGone(e)) return Error();
    return wrapOp(r.op == "route" ? fmt::format("删除路由 {}", *dst) : fmt::format("删除 peer 地址 {} 的主机路由", dst->addr()), e);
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
