// The macOS exit backend: net.inet.ip.forwarding and pf, the rules loaded
// with `pfctl -E -f -` from standard input; restoring reloads the system's
// own ruleset and releases the reference pfctl -E took. Both are recorded
// in the run's journal.
#include <functional>
#include <optional>

#include "base/text.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

std::string pfConf(const std::string& x, const Prefix& o, bool anchors, const Exit6& v6, const Fence* fence) {
  std::string s = "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n";
  if (fence) s += fmt::format("table <{}> {{ {} }}\n", kPfFenceTable, pfList(*fence));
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
  }
  // Each run's rate cap lives in an anchor of its own under this one, so
  // that every run loads the same main ruleset.
  s += "dummynet-anchor \"wux/*\"\n";
  if (anchors) {
    s += "anchor \"com.apple/*\"\n";
    s += fmt::format("load anchor \"com.apple\" from {}\n", Quote("/etc/pf.anchors/com.apple"));
  }
  if (fence) {
    // The friends reach the internet only. The rules name the overlay, not
    // a tunnel interface, so every run loads the same text; this machine's
    // own addresses lie in its networks, which the table holds.
    const Prefix net = o.Masked();
    if (fence->self.IsValid())
      s += fmt::format("pass in quick inet proto {{ udp, tcp }} from {} to {} port 53\n", net, fence->self);
    s += fmt::format("block drop in quick inet from {} to <{}>\n", net, kPfFenceTable);
    if (v6.overlay.IsValid())
      s += fmt::format("block drop in quick inet6 from {} to <{}>\n", v6.overlay.Masked(), kPfFenceTable);
  }
  return s;
}

std::string pfList(const Fence& f) {
  std::string out;
  for (const auto* list : {&f.blocked4, &f.blocked6})
    for (const Prefix& p : *list) out += (out.empty() ? "" : ", ") + p.String();
  return out;
}

std::vector<std::string> pfFenceReplace(const Fence& f) {
  std::vector<std::string> args{"-t", kPfFenceTable, "-T", "replace"};
  for (const auto* list : {&f.blocked4, &f.blocked6})
    for (const Prefix& p : *list) args.push_back(p.String());
  return args;
}

std::optional<int> tunUnit(const std::string& tun) {
  if (!tun.starts_with("utun") || tun.size() == 4 || tun.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : tun.substr(4)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string dummynetRules(const std::string& tun, const std::vector<std::pair<int, int>>& pipes,
                          const std::vector<std::vector<Prefix>>& friends) {
  std::string s;
  if (friends.empty()) {
    s += fmt::format("dummynet in quick on {} all pipe {}\n", tun, pipes.at(0).first);
    s += fmt::format("dummynet out quick on {} all pipe {}\n", tun, pipes.at(0).second);
    return s;
  }
  for (size_t i = 0; i < friends.size(); ++i)
    for (const Prefix& p : friends[i]) {
      const char* fam = p.addr().Is6() ? "inet6" : "inet";
      s += fmt::format("dummynet in quick on {} {} from {} to any pipe {}\n", tun, fam, p.Masked(), pipes.at(i).first);
      s += fmt::format("dummynet out quick on {} {} from any to {} pipe {}\n", tun, fam, p.Masked(), pipes.at(i).second);
    }
  return s;
}

std::string dnctlBandwidth(uint64_t rate) {
  // dnctl reads the number as a 32-bit value: kilobits from 1 kbit/s on.
  if (rate >= 1000) return fmt::format("{}Kbit/s", rate / 1000);
  return fmt::format("{}bit/s", rate);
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
constexpr int kPipeBase = 30000;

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
  std::string natRules(const std::string&, const std::string& x, const Exit6& v6, const Fence* f) override {
    return pfConf(x, overlayNet(), fileExists(o_.anchors), v6, f);
  }
  // "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet 10.72.0.1 --> 10.72.0.1 netmask 0xffffffff"
  Result<Addr> tunnelAddr(const Context& ctx, const std::string& tun) override {
    Output o = run_.run(ctx, "ifconfig", {tun, "inet"});
    if (o.err) return wrapOp("读取隧道网卡地址", o.err);
    for (const std::string& line : Split(o.out, '\n')) {
      std::string_view l = TrimSpace(line);
      if (!l.starts_with("inet ")) continue;
      l = TrimSpace(l.substr(5));
      if (auto a = ParseAddr(l.substr(0, l.find(' '))); a && a->Is4()) return *a;
    }
    return Errorf("wux: 隧道网卡 {} 没有 IPv4 地址", tun);
  }
  bool natLoaded(const Context& ctx, const std::string&, const Exit6&) override {
    Output s = run_.run(ctx, "pfctl", {"-s", "nat"});
    return s.err || s.out.find(fmt::format("inet from {} to any", overlayNet())) != std::string::npos;
  }
  // The reference taken by the first load still holds.
  Error reloadNAT(const Context& ctx, const std::string&, const std::string& rules) override {
    return wrapOp("重新加载 pf 规则", run_.runInput(ctx, rules, "pfctl", {"-f", "-"}).err);
  }
  Error updateFence(const Context& ctx, const std::string&, const Exit6&, const Fence& f) override {
    return wrapOp("更新 pf 表 wux_fence", run_.runQuiet(ctx, "pfctl", pfFenceReplace(f)));
  }
  Result<Applied> shape(const Context& ctx, const std::string& tun, uint64_t rate,
                        const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j) override;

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
    if (r.op == "pf-anchor") {
      const std::string anchor = argString(r, "anchor");
      if (!anchorOK(anchor)) return Errorf("wux: 日志里的 pf 锚点不是 wux 的: {}", Quote(anchor));
      return flushAnchor(ctx, anchor);
    }
    if (r.op == "dnpipe") {
      const uint64_t pipe = argUint(r, "pipe");
      if (pipe < kPipeBase || pipe > 65535) return Errorf("wux: 日志里的 dummynet 管道号不对: {}", pipe);
      return deletePipe(ctx, static_cast<int>(pipe));
    }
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
  static bool anchorOK(const std::string& a) {
    return a.starts_with("wux/") && tunUnit(a.substr(4)).has_value();
  }
  Error flushAnchor(const Context& c, const std::string& anchor) {
    return wrapOp("清空 pf 锚点 " + anchor, run_.runQuiet(c, "pfctl", {"-a", anchor, "-F", "all"}));
  }
  // A pipe that is not there has nothing left to delete.
  Error deletePipe(const Context& c, int pipe) {
    Error e = run_.runQuiet(c, "dnctl", {"pipe", std::to_string(pipe), "delete"});
    if (!e || e.text().find("No such") != std::string::npos || e.text().find("Invalid argument") != std::string::npos)
      return Error();
    return wrapOp(fmt::format("删除 dummynet 管道 {}", pipe), e);
  }

  // The system's own rules back, unless another live run still needs ours.
  Error reloadSystem(const Context& c, const std::string& dir, const std::string& self) {
    if (auto live = journal::LiveRecords(dir, "pf", self); live && !live->empty()) return {};
    if (!fileExists(o_.pfConf)) return {};
    return wrapOp("还原 pf 默认规则", run_.runQuiet(c, "pfctl", {"-f", o_.pfConf}));
  }

  Runner& run_;
  DarwinOptions o_;
};

// Pipes per run: a block of 32 from the interface's unit on (16 friends,
// a pair each), clear of the low numbers other tools take.
Result<Applied> DarwinExit::shape(const Context& ctx, const std::string& tun, uint64_t rate,
                                  const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j) {
  auto unit = tunUnit(tun);
  const size_t n = friends.empty() ? 1 : friends.size();
  if (!unit || n > 16) return Errorf("wux: 没法给 {} 的 {} 个朋友限速", tun, n);
  const int base = kPipeBase + (*unit % 800) * 32;
  std::vector<std::pair<int, int>> pipes;
  for (size_t i = 0; i < n; ++i) pipes.emplace_back(base + 2 * static_cast<int>(i), base + 2 * static_cast<int>(i) + 1);
  const std::string anchor = "wux/" + tun;
  auto done = std::make_shared<std::vector<std::pair<std::string, uint64_t>>>();  // what, record
  auto undo = [this, j, done](const Context& c) -> Error {
    std::vector<Error> errs;
    for (auto it = done->rbegin(); it != done->rend(); ++it) {
      Error e = it->first.starts_with("wux/") ? flushAnchor(c, it->first) : deletePipe(c, std::stoi(it->first));
      if (e) errs.push_back(e);
      if (!e) markDone(j, it->second);
    }
    return Join(std::move(errs));
  };
  auto fail = [&](const Error& e) {
    (void)undo(Context::Background());
    return e;
  };
  for (const auto& [in, out] : pipes)
    for (int p : {in, out}) {
      auto seq = record(j, "dnpipe", {{"pipe", p}, {"key", fmt::format("dnpipe:{}", p)}});
      if (!seq) return fail(seq.error());
      done->emplace_back(std::to_string(p), *seq);
      if (Error e = run_.runQuiet(ctx, "dnctl", {"pipe", std::to_string(p), "config", "bw", dnctlBandwidth(rate)}))
        return fail(wrapOp(fmt::format("配置 dummynet 管道 {}", p), e));
    }
  auto seq = record(j, "pf-anchor", {{"anchor", anchor}, {"key", "pf-anchor:" + anchor}});
  if (!seq) return fail(seq.error());
  done->emplace_back(anchor, *seq);
  if (Error e = run_.runInput(ctx, dummynetRules(tun, pipes, friends), "pfctl", {"-a", anchor, "-f", "-"}).err)
    return fail(wrapOp(fmt::format("给 {} 限速", tun), e));
  return Applied{undo, nullptr};
}

}  // namespace

std::unique_ptr<Exit> newDarwinExit(Runner& r, DarwinOptions o) { return std::make_unique<DarwinExit>(r, std::move(o)); }

}  // namespace wux::tunnel
