// The Linux guard: iproute2 for IPv6, systemd-resolved's per-link DNS when
// its stub serves the resolver file, else the resolver file itself.
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "guard/system.hpp"

namespace wux::guard {

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> f;
  for (const std::string& w : Split(TrimSpace(line), ' '))
    if (!w.empty()) f.push_back(w);
  return f;
}

bool undone(const Error& err) {
  // iproute2 when the route is gone (or its interface, with it); resolvectl
  // when the link is.
  const std::string& t = err.text();
  return t.find("No such process") != std::string::npos || t.find("No such device") != std::string::npos ||
         t.find("Cannot find device") != std::string::npos ||
         t.find("Failed to resolve interface") != std::string::npos;
}

std::vector<std::string> pinArgs(const char* verb, const Change& c) {
  std::vector<std::string> a{"-6", "route", verb, c.args.value("dst", "")};
  if (std::string gw = c.args.value("via", ""); !gw.empty()) {
    a.push_back("via");
    a.push_back(gw);
  }
  a.push_back("dev");
  a.push_back(c.args.value("dev", ""));
  return a;
}

std::vector<std::string> blockArgs(const char* verb, const Change& c) {
  return {"-6", "route", verb, "unreachable", c.args.value("dst", ""), "metric",
          std::to_string(c.args.value("metric", kBlockMetric))};
}

std::vector<std::string> tunnelArgs(const char* verb, const Change& c) {
  return {"-6", "route", verb, c.args.value("dst", ""), "dev", c.args.value("dev", "")};
}

class LinuxBackend : public Backend {
 public:
  LinuxBackend(tunnel::Runner& r, LinuxOptions o) : run_(r), o_(std::move(o)) {}

  Result<std::vector<Change>> planIPv6(const Context& ctx, const std::vector<Addr>& keep,
                                       const std::string& tunnel) override {
    std::vector<Change> out;
    if (!tunnel::fileExists(o_.ipv6Proc)) return out;
    for (const Addr& a : keep) {
      if (!a.Is6() || !globalUnicast().Contains(a)) continue;
      tunnel::Output got = run_.run(ctx, "ip", {"-6", "route", "get", a.String()});
      if (got.err) continue;  // not reachable now: nothing to keep
      Via v = parseIPRouteGet(got.out);
      if (v.dev.empty()) continue;
      Change c{"ip6-pin", {{"dst", a.String() + "/128"}, {"dev", v.dev}}};
      if (!v.gateway.empty()) c.args["via"] = v.gateway;
      out.push_back(std::move(c));
    }
    if (!tunnel.empty()) {
      for (const Prefix& h : ipv6Halves()) out.push_back({"ip6-tunnel", {{"dst", h.String()}, {"dev", tunnel}}});
      return out;
    }
    out.push_back({"ip6-unreachable", {{"dst", globalUnicast().String()}, {"metric", kBlockMetric}}});
    return out;
  }

  Result<std::vector<Change>> planDNS(const Context&, const std::string& tun, const Addr& server) override {
    if (resolvedServes()) return std::vector<Change>{{"resolved-link", {{"dev", tun}, {"dns", server.String()}}}};
    auto c = resolvConfChange(o_.resolvConf, resolvConfText(server));
    if (!c) return c.error();
    return std::vector<Change>{*c};
  }

  Error apply(const Context& ctx, const Change& c) override {
    if (c.op == "ip6-pin") {
      Error err = run_.runQuiet(ctx, "ip", pinArgs("add", c));
      if (err && err.text().find("File exists") != std::string::npos) return errNotMade;
      return tunnel::wrapOp(fmt::format("把 {} 钉在现有路由上", c.args.value("dst", "")), err);
    }
    if (c.op == "ip6-unreachable")
      return tunnel::wrapOp("屏蔽 IPv6 全球地址", run_.runQuiet(ctx, "ip", blockArgs("add", c)));
    if (c.op == "ip6-tunnel")
      return tunnel::wrapOp(fmt::format("把 IPv6 {} 路由进隧道", c.args.value("dst", "")),
                            run_.runQuiet(ctx, "ip", tunnelArgs("add", c)));
    if (c.op == "resolved-link") {
      const std::string dev = c.args.value("dev", "");
      Error err = run_.runQuiet(ctx, "resolvectl", {"dns", dev, c.args.value("dns", "")});
      if (!err) err = run_.runQuiet(ctx, "resolvectl", {"domain", dev, "~."});
      if (err) (void)run_.runQuiet(ctx, "resolvectl", {"revert", dev});
      return tunnel::wrapOp("让 systemd-resolved 经隧道解析", err);
    }
    if (c.op == "resolv-conf") return tunnel::wrapOp("改写 " + c.args.value("path", ""), applyResolvConf(c));
    return Errorf("wux: 不认识的系统改动 {}", c.op);
  }

  Error undo(const Context& ctx, const Change& c) override {
    Error err;
    if (c.op == "ip6-pin") {
      err = run_.runQuiet(ctx, "ip", pinArgs("del", c));
    } else if (c.op == "ip6-unreachable") {
      err = run_.runQuiet(ctx, "ip", blockArgs("del", c));
    } else if (c.op == "ip6-tunnel") {
      err = run_.runQuiet(ctx, "ip", tunnelArgs("del", c));
    } else if (c.op == "resolved-link") {
      err = run_.runQuiet(ctx, "resolvectl", {"revert", c.args.value("dev", "")});
    } else if (c.op == "resolv-conf") {
      // Only the file this backend changes, whatever a record says.
      if (const Json* p = Member(c.args, "path"); !p || *p != o_.resolvConf)
        return Errorf("wux: 日志里的解析器配置不是 {}", o_.resolvConf);
      return tunnel::wrapOp("还原 " + o_.resolvConf, undoResolvConf(c));
    } else {
      return Errorf("wux: 不认识的系统改动 {}", c.op);
    }
    if (err && undone(err)) return {};
    return tunnel::wrapOp(fmt::format("撤销 {}", c.op), err);
  }

 private:
  // The stub of systemd-resolved serves the resolver file: per-link DNS
  // reaches every program; otherwise the file itself is what they read.
  bool resolvedServes() const {
    char buf[PATH_MAX];
    if (!::realpath(o_.resolvConf.c_str(), buf)) return false;
    for (const std::string& s : o_.resolvedStubs)
      if (s == buf) return true;
    return false;
  }

  tunnel::Runner& run_;
  LinuxOptions o_;
};

}  // namespace

Via parseIPRouteGet(std::string_view text) {
  Via v;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> f = words(line);
    if (f.empty()) continue;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") v.gateway = f[i + 1];
      if (f[i] == "dev") v.dev = f[i + 1];
    }
    return v;
  }
  return v;
}

std::unique_ptr<Backend> newLinuxBackend(tunnel::Runner& r, LinuxOptions o) {
  return std::make_unique<LinuxBackend>(r, std::move(o));
}

}  // namespace wux::guard
