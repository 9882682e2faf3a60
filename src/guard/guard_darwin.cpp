// The macOS guard: route(8) for IPv6, networksetup for the DNS servers of
// every enabled network service.
#include <fmt/format.h>

#include "base/text.hpp"
#include "guard/system.hpp"

namespace wux::guard {

namespace {

bool undone(const Error& err) {
  const std::string& t = err.text();
  return t.find("not in table") != std::string::npos;
}

class DarwinBackend : public Backend {
 public:
  explicit DarwinBackend(tunnel::Runner& r) : run_(r) {}

  Result<std::vector<Change>> planIPv6(const Context& ctx, const std::vector<Addr>& keep,
                                       const std::string& tunnel) override {
    std::vector<Change> out;
    for (const Addr& a : keep) {
      if (!a.Is6() || !globalUnicast().Contains(a)) continue;
      tunnel::Output got = run_.run(ctx, "route", {"-n", "get", "-inet6", a.String()});
      if (got.err) continue;
      Via v = parseRouteGet6(got.out);
      if (v.dev.empty()) continue;
      out.push_back({"ip6-pin", {{"dst", a.String()}, {"via", v.gateway}, {"dev", v.dev}}});
    }
    if (!tunnel.empty()) {
      for (const Prefix& h : ipv6Halves()) out.push_back({"ip6-tunnel", {{"dst", h.String()}, {"dev", tunnel}}});
      return out;
    }
    out.push_back({"ip6-reject", {{"dst", globalUnicast().String()}}});
    return out;
  }

  Result<std::vector<Change>> planDNS(const Context& ctx, const std::string&, const Addr& server) override {
    tunnel::Output list = run_.run(ctx, "networksetup", {"-listallnetworkservices"});
    if (list.err) return tunnel::wrapOp("列出网络服务", list.err);
    std::vector<Change> out;
    for (const std::string& s : parseServices(list.out)) {
      tunnel::Output got = run_.run(ctx, "networksetup", {"-getdnsservers", s});
      if (got.err) return tunnel::wrapOp(fmt::format("读取 {} 的 DNS 设置", s), got.err);
      out.push_back({"dns-service", {{"service", s}, {"servers", parseDNSServers(got.out)}, {"set", server.String()}}});
    }
    return out;
  }

  Error apply(const Context& ctx, const Change& c) override {
    const std::string dst = c.args.value("dst", "");
    if (c.op == "ip6-pin") {
      std::vector<std::string> a{"-n", "-q", "add", "-inet6", "-host", dst};
      if (std::string gw = c.args.value("via", ""); !gw.empty()) {
        a.push_back(gw);
      } else {
        a.push_back("-interface");
        a.push_back(c.args.value("dev", ""));
      }
      Error err = run_.runQuiet(ctx, "route", a);
      if (err && err.text().find("File exists") != std::string::npos) return errNotMade;
      return tunnel::wrapOp(fmt::format("把 {} 钉在现有路由上", dst), err);
    }
    if (c.op == "ip6-reject")
      return tunnel::wrapOp("屏蔽 IPv6 全球地址",
                            run_.runQuiet(ctx, "route", {"-n", "-q", "add", "-inet6", "-net", dst, "::1", "-reject"}));
    if (c.op == "ip6-tunnel")
      return tunnel::wrapOp(fmt::format("把 IPv6 {} 路由进隧道", dst),
                            run_.runQuiet(ctx, "route", {"-n", "-q", "add", "-inet6", "-net", dst, "-interface",
                                                         c.args.value("dev", "")}));
    if (c.op == "dns-service") {
      const std::string s = c.args.value("service", "");
      return tunnel::wrapOp(fmt::format("设置 {} 的 DNS", s),
                            run_.runQuiet(ctx, "networksetup", {"-setdnsservers", s, c.args.value("set", "")}));
    }
    return Errorf("wux: 不认识的系统改动 {}", c.op);
  }

  Error undo(const Context& ctx, const Change& c) override {
    const std::string dst = c.args.value("dst", "");
    Error err;
    if (c.op == "ip6-pin") {
      err = run_.runQuiet(ctx, "route", {"-n", "-q", "delete", "-inet6", "-host", dst});
    } else if (c.op == "ip6-reject") {
      err = run_.runQuiet(ctx, "route", {"-n", "-q", "delete", "-inet6", "-net", dst});
    } else if (c.op == "ip6-tunnel") {
      err = run_.runQuiet(ctx, "route",
                          {"-n", "-q", "delete", "-inet6", "-net", dst, "-interface", c.args.value("dev", "")});
    } else if (c.op == "dns-service") {
      std::vector<std::string> a{"-setdnsservers", c.args.value("service", "")};
      if (const Json* old = Member(c.args, "servers"); old && old->is_array() && !old->empty()) {
        for (const Json& s : *old)
          if (s.is_string()) a.push_back(s.get<std::string>());
      } else {
        a.push_back("Empty");
      }
      err = run_.runQuiet(ctx, "networksetup", a);
    } else {
      return Errorf("wux: 不认识的系统改动 {}", c.op);
    }
    if (err && undone(err)) return {};
    return tunnel::wrapOp(fmt::format("撤销 {}", c.op), err);
  }

 private:
  tunnel::Runner& run_;
};

}  // namespace

Via parseRouteGet6(std::string_view text) {
  Via v;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view val = TrimSpace(line.substr(colon + 1));
    if (key == "gateway") v.gateway = std::string(val);
    if (key == "interface") v.dev = std::string(val);
  }
  return v;
}

// The first line explains the asterisk; disabled services start with one.
std::vector<std::string> parseServices(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("*") || line.starts_with("An asterisk")) continue;
    out.emplace_back(line);
  }
  return out;
}

// "There aren't any DNS Servers set on Wi-Fi." when none are set by hand.
std::vector<std::string> parseDNSServers(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (ParseAddr(line)) out.emplace_back(line);
  }
  if (out.empty()) out.push_back("Empty");
  return out;
}

std::unique_ptr<Backend> newDarwinBackend(tunnel::Runner& r) { return std::make_unique<DarwinBackend>(r); }

}  // namespace wux::guard
