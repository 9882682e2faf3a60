// The macOS exit backend: net.inet.ip.forwarding and pf, the rules loaded
// with `pfctl -E -f -` from standard input; restoring reloads the system's
// own ruleset and releases the reference pfctl -E took. Both are recorded
// in the run's journal.
#include <functional>
#include <optional>

#include "base/text.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

std::string pfConf(const std::string& x, const Prefix& o, bool anchors, const Exit6& v6) {
  std::string s = "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n";
  if (anchors) {
    s += "scrub-anchor \"com.apple/*\"\n";
    s += "nat-anchor \"com.apple/*\"\n";
  }
  s += fmt::format("nat on {} inet from {} to any -> ({})\n", x, o, x);
  if (v6.overlay.IsValid())
    s += fmt::format("nat on {} inet6 from {} to any -> ({})\n", v6.exitIf, v6.overlay.Masked(), v6.exitIf);
  if (anchors) {
    s += "rdr-anchor \"com.apple/*\"\n";
    s += "dummynet-anchor \"com.apple/*\"\n";
    s += "anchor \"com.apple/*\"\n";
    s += fmt::format("load anchor \"com.apple\" from {}\n", Quote("/etc/pf.anchors/com.apple"));
  }
  return s;
}

// "\tinet6 2001:db8::5 prefixlen 64 autoconf secured"
bool hasGlobalIPv6Darwin(std::string_view text) {
  static const Prefix global = MustParsePrefix("2000::/3");
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string& w : Split(TrimSpace(raw), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() < 2 || f[0] != "inet6") continue;
    bool usable = true;
    for (const std::string& w : f) usable = usable && w != "deprecated" && w != "detached" && w != "duplicated";
    auto a = ParseAddr(f[1]);
    if (usable && a && a->Is6() && global.Contains(*a)) return true;
  }
  return false;
}

std::string parsePFToken(std::string_view text) {
  for (const std::string& line : Split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view val = TrimSpace(std::string_view(line).substr(colon + 1));
    if (ToLower(key) == "token" && !val.empty()) return std::string(val);
  }
  return "";
}

bool pfEnabled(std::string_view info) {
  for (const std::string& line : Split(info, '\n'))
    if (TrimSpace(line).starts_with("Status: Enabled")) return true;
  return false;
}

namespace {

// One filter rule as pfctl prints it, as far as a tunnel's forwarded
// IPv4 goes.
struct PfRule {
  bool block = false, quick = false;
  std::string dir;  // "in", "out" or "" for both
  std::string on;   // interface (or group), "" for any
  bool ipv6Only = false;
  bool narrowed = false;  // by protocol, port, address or a negation: not all of the traffic
  bool elsewhere = false;  // from or to addresses that leave out the overlay entirely
};

std::optional<PfRule> parsePfRule(std::string_view line) {
  std::vector<std::string> f;
  for (const std::string& w : Split(TrimSpace(line), ' '))
    if (!w.empty()) f.push_back(w);
  if (f.empty() || (f[0] != "block" && f[0] != "pass")) return std::nullopt;
  PfRule r;
  r.block = f[0] == "block";
  for (size_t i = 1; i < f.size(); ++i) {
    const std::string& w = f[i];
    if ((w == "in" || w == "out") && r.dir.empty()) r.dir = w;
    else if (w == "quick") r.quick = true;
    else if (w == "on" && i + 1 < f.size()) r.on = f[++i];
    else if (w == "inet6") r.ipv6Only = true;
    else if (w == "proto" || w == "port" || w[0] == '!') r.narrowed = true;
    else if ((w == "from" || w == "to") && i + 1 < f.size()) {
      const std::string& a = f[++i];
      if (a == "any") continue;
      const Prefix& o = overlayNet();
      auto p = ParsePrefix(a);
      auto ad = ParseAddr(a);
      // A source that holds the whole overlay leaves all of it in.
      if (w == "from" && p && p->Bits() <= o.Bits() && p->Contains(o.addr())) continue;
      r.narrowed = true;
      // A source apart from the overlay leaves all of it out (tables and
      // names cannot be told: they may hold it).
      if (w == "from" && ad && !o.Contains(*ad)) r.elsewhere = true;
      if (w == "from" && p && !p->Contains(o.addr()) && !o.Contains(p->addr())) r.elsewhere = true;
    } else if (w == "flags" || w == "keep" || w == "label" || w == "tag" || w == "tagged") {
      break;  // options from here on
    }
  }
  return r;
}

// Whether rule r applies to the leg of the forwarded traffic (dir, on
// an interface matched by isIf).
bool applies(const PfRule& r, const std::string& dir, const std::function<bool(const std::string&)>& isIf) {
  if (r.ipv6Only || r.elsewhere) return false;
  if (!r.dir.empty() && r.dir != dir) return false;
  return r.on.empty() || isIf(r.on);
}

}  // namespace

// pf: the last matching rule wins, a quick one at once. For each leg of
// the friend's traffic, any block that applies counts (a narrowed one
// drops part of it) until a later pass lets all of it through.
bool pfBlocksForwarding(std::string_view rules, const std::string& exitIf) {
  const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> legs = {
      {"in", [](const std::string& i) { return i.starts_with("utun"); }},
      {"out", [&](const std::string& i) { return i == exitIf; }},
  };
  for (const auto& [dir, isIf] : legs) {
    bool blocked = false;
    for (const std::string& line : Split(rules, '\n')) {
      auto r = parsePfRule(line);
      if (!r || !applies(*r, dir, isIf)) continue;
      if (r->block) {
        blocked = true;
        if (r->quick) break;
      } else if (!r->narrowed) {
        blocked = false;
        if (r->quick) break;
      }
    }
    if (blocked) return true;
  }
  return false;
}

namespace {

// pf has one main ruleset: a run loads its own (the NAT rule beside the
// system's anchors) and gives the system's back at the end. Two runs at
// once load the same text; only the last one to end reloads the system's
// (the others' "pf" records say they still need it). The host's own pf
// filter rules are out of the way while ours are loaded, and the
// application firewall filters connections to programs, not forwarded
// packets: there is nothing to open.
class DarwinExit : public Exit {
 public:
  DarwinExit(Runner& r, DarwinOptions o) : run_(r), o_(std::move(o)) {}

  std::string forwardingSetting() const override { return "net.inet.ip.forwarding"; }
  std::string forwarding6Setting() const override { return "net.inet6.ip6.forwarding"; }
  // The uplink's address and route come from its own daemon (RAs are
  // still taken on interfaces marked to accept them): nothing to keep.
  std::string acceptRASetting(const std::string&) const override { return ""; }
  Result<std::string> ipv6Uplink(const Context& ctx) override {
    Output r = run_.run(ctx, "route", {"-n", "get", "-inet6", "default"});
    if (r.err) return std::string();  // "not in table": no IPv6 default route
    const std::string dev = parseRouteGet(r.out).iface;
    if (dev.empty() || dev.starts_with("utun") || dev.find_first_of(" \t/") != std::string::npos) return std::string();
    Output a = run_.run(ctx, "ifconfig", {dev, "inet6"});
    if (a.err) return wrapOp("查 " + dev + " 的 IPv6 地址", a.err);
    return hasGlobalIPv6Darwin(a.out) ? dev : std::string();
  }
  std::string natRules(const std::string&, const std::string& x, const Exit6& v6) override {
    return pfConf(x, overlayNet(), fileExists(o_.anchors), v6);
  }

  Result<Applied> loadNAT(const Context& ctx, const std::string&, const std::string& x, const Exit6&,
                          const std::string& rules, journal::Recorder* j) override {
    auto pfSeq = record(j, "pf", {{"conf", o_.pfConf}, {"key", "pf"}});
    if (!pfSeq) return pfSeq.error();
    Output o = run_.runInput(ctx, rules, "pfctl", {"-E", "-f", "-"});
    if (o.err) {
      markDone(j, *pfSeq);
      return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), o.err);
    }
    std::string token = parsePFToken(o.out);
    // Recorded once pfctl has printed it; a crash in between leaves the
    // reference taken (pf stays enabled with the system's rules).
    uint64_t tokenSeq = 0;
    if (!token.empty()) {
      auto seq = record(j, "pf-token", {{"token", token}});
      if (seq) tokenSeq = *seq;
    }
    Applied a;
    a.undo = [this, token, j, pfSeq = *pfSeq, tokenSeq](const Context& c) -> Error {
      std::vector<Error> errs;
      Error reload = reloadSystem(c, j ? j->Dir() : "", j ? j->Self() : "");
      if (reload) errs.push_back(reload);
      if (!reload) markDone(j, pfSeq);
      if (!token.empty()) {
        Error e = wrapOp("释放 pf 引用(token " + token + ")", run_.runQuiet(c, "pfctl", {"-X", token}));
        if (e) errs.push_back(e);
        if (!e) markDone(j, tokenSeq);
      }
      return Join(std::move(errs));
    };
    const std::string want = fmt::format("nat on {} inet from {} to any", x, overlayNet());
    a.status = [this, want](const Context& c) -> std::string {
      Output s = run_.run(c, "pfctl", {"-s", "nat"});
      if (s.err) return "";
      return s.out.find(want) == std::string::npos ? kStatusNoNAT : "";
    };
    return a;
  }

  Result<Applied> openFirewall(const Context&, const std::string&, const std::string&, journal::Recorder*) override {
    return Applied{[](const Context&) { return Error(); }, nullptr};
  }

  // The host's own filter rules are replaced by the run's while it shares,
  // so a pf that drops forwarded traffic is told as a firewall the run
  // gets around for its time (as Linux's firewalls that it opens).
  Result<ExitCheck> check(const Context& ctx, const std::string& x) override {
    ExitCheck c;
    Output info = run_.run(ctx, "pfctl", {"-s", "info"});
    if (info.err) return wrapOp("读取防火墙规则", info.err);
    if (!pfEnabled(info.out)) return c;
    Output rules = run_.run(ctx, "pfctl", {"-s", "rules"});
    if (rules.err) return wrapOp("读取防火墙规则", rules.err);
    if (pfBlocksForwarding(rules.out, x)) c.Firewalls.push_back("pf");
    return c;
  }

  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    if (r.op == "pf") {
      if (argString(r, "conf") != o_.pfConf) return Errorf("wux: 日志里的 pf 记录不对: {}", Quote(argString(r, "conf")));
      return reloadSystem(ctx, "", "");
    }
    if (r.op == "pf-token") {
      const std::string token = argString(r, "token");
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos)
        return Errorf("wux: 日志里的 pf token 不对: {}", Quote(token));
      // A reference that is no longer there has nothing left to release.
      Error e = run_.runQuiet(ctx, "pfctl", {"-X", token});
      if (!e || e.text().find("No such") != std::string::npos || e.text().find("Invalid argument") != std::string::npos)
        return Error();
      return wrapOp("释放 pf 引用(token " + token + ")", e);
    }
    return std::nullopt;
  }

 private:
  // The system's own rules back, unless another live run still needs ours.
  Error reloadSystem(const Context& c, const std::string& dir, const std::string& self) {
    if (auto live = journal::LiveRecords(dir, "pf", self); live && !live->empty()) return {};
    if (!fileExists(o_.pfConf)) return {};
    return wrapOp("还原 pf 默认规则", run_.runQuiet(c, "pfctl", {"-f", o_.pfConf}));
  }

  Runner& run_;
  DarwinOptions o_;
};

}  // namespace

std::unique_ptr<Exit> newDarwinExit(Runner& r, DarwinOptions o) { return std::make_unique<DarwinExit>(r, std::move(o)); }

}  // namespace wux::tunnel
