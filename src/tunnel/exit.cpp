// Exit sharing: IPv4 forwarding, a NAT rule for the overlay network and
// openings in the host's firewall, undone by a run-once restore function.
//
// The forwarding setting is shared by every run of the namespace (a
// provider may share with two friends at once): each run that needs it on
// records the original value, the first run's, and only the last of them
// to end gives it back. The decision (read, look at the others' records,
// write, record or mark done) is taken under the state folder's shared
// lock, so two runs ending at once cannot both leave it to the other.
#include <mutex>
#include <optional>
#include <regex>

#include "base/text.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

Result<std::string> readSysctl(Runner& r, const Context& ctx, const std::string& s) {
  Output o = r.run(ctx, "sysctl", {"-n", s});
  if (o.err) return wrapOp("读取 sysctl " + s, o.err);
  return o.out;
}

Error writeSysctl(Runner& r, const Context& ctx, const std::string& s, const std::string& v) {
  return wrapOp(fmt::format("设置 sysctl {}={}", s, v), r.runQuiet(ctx, "sysctl", {"-w", s + "=" + v}));
}

Result<std::string> exitInterface(Backends& b, const Context& ctx, const std::string& t) {
  auto r = b.routes->defaultRoute(ctx);
  if (!r) return r.error();
  if (r->iface == t)
    return Errorf("wux: 默认路由走的是隧道网卡 {} —— 本机正在当使用方,不能同时当提供方出口", t);
  return r->iface;
}

namespace {

Error runAll(const std::vector<UndoFunc>& undo, const Context& ctx) {
  std::vector<Error> errs;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (Error e = (*it)(ctx)) errs.push_back(e);
  return Join(std::move(errs));
}

// The records of the same setting in the other live runs' journals.
std::vector<journal::Record> othersHolding(const std::string& key, const std::string& dir, const std::string& self) {
  std::vector<journal::Record> out;
  if (auto live = journal::LiveRecords(dir, "sysctl", self))
    for (auto& r : *live)
      if (argString(r, "name") == key) out.push_back(std::move(r));
  return out;
}

std::string dirOf(journal::Recorder* j) { return j ? j->Dir() : ""; }
std::string selfOf(journal::Recorder* j) { return j ? j->Self() : ""; }

// Sets a shared value to `want`; the undo gives the original back unless
// another run still needs it. With `onlyFrom`, only an original of that
// value is changed (others are left as they are). No undo (an empty
// function) when nothing was changed.
Result<UndoFunc> holdShared(Runner& run, const Context& ctx, const std::string& key, const std::string& want,
                            journal::Recorder* j, const std::string& onlyFrom = "") {
  auto lock = journal::LockShared(dirOf(j));
  if (!lock) return wrapOp("锁定共享设置", lock.error());
  auto cur = readSysctl(run, ctx, key);
  if (!cur) return cur.error();
  // A run that is still sharing knows the value from before any run: a
  // changed value now is theirs, not the original.
  auto others = othersHolding(key, dirOf(j), selfOf(j));
  const std::string original = others.empty() ? *cur : argString(others.front(), "old");
  if (*cur == want && original == want) return UndoFunc();
  if (!onlyFrom.empty() && original != onlyFrom) return UndoFunc();
  Json args = {{"name", key}, {"old", original}, {"key", "sysctl:" + key}};
  auto seq = record(j, "sysctl", args);
  if (!seq) return seq.error();
  if (*cur != want) {
    if (Error e = writeSysctl(run, ctx, key, want)) {
      markDone(j, *seq);
      return e;
    }
  }
  journal::Record rec{*seq, "sysctl", args};
  return UndoFunc([&run, j, rec](const Context& c) -> Error {
    auto l = journal::LockShared(dirOf(j));
    if (!l) return wrapOp("锁定共享设置", l.error());
    Error e = releaseShared(run, c, rec, dirOf(j), selfOf(j));
    if (!e) markDone(j, rec.seq);
    return e;
  });
}

// The settings a record may name: the forwarding switches, and an
// interface's accept_ra (net.ipv6.conf.IF.accept_ra, or with slashes when
// the name has a dot).
bool sharedSettingOK(const std::string& key) {
  static const std::regex ra(R"(net\.ipv6\.conf\.[A-Za-z0-9_@-]{1,15}\.accept_ra|net/ipv6/conf/[A-Za-z0-9_.@-]{1,15}/accept_ra)");
  return key == "net.ipv4.ip_forward" || key == "net.inet.ip.forwarding" || key == "net.ipv6.conf.all.forwarding" ||
         key == "net.inet6.ip6.forwarding" || std::regex_match(key, ra);
}

}  // namespace

Error releaseShared(Runner& r, const Context& ctx, const journal::Record& rec, const std::string& dir,
                    const std::string& self) {
  const std::string key = argString(rec, "name"), old = argString(rec, "old");
  // Only settings of our own records, and only plain values.
  if (!sharedSettingOK(key) || old.empty() ||
      old.find_first_not_of("0123456789") != std::string::npos)
    return Errorf("wux: 日志里的 sysctl 记录不对: {}={}", key, old);
  if (!othersHolding(key, dir, self).empty()) return {};
  return writeSysctl(r, ctx, key, old);
}

namespace {

// The fence of an exit: the special ranges and the machine's own networks
// as they are now, and the tunnel's address kept from before.
Result<Fence> readFence(const ConnectedFunc& connected, const Addr& self) {
  std::vector<Prefix> own;
  if (connected) {
    auto c = connected();
    if (!c) return Errorf("wux: 读不到本机的网络,没法把朋友挡在你的家庭网络之外: {}", W(c.error()));
    own = std::move(*c);
  }
  return Fence{fencePrefixes(false, own), fencePrefixes(true, own), self};
}

// What the refresh of a shared exit keeps: the fence as loaded, and
// whether the exit was restored (nothing to keep then).
struct Kept {
  std::mutex mu;
  std::optional<Fence> fence;  // none with WUX_ALLOW_LAN
  bool restored = false;
};

}  // namespace

Result<RestoreFunc> enableExit(Backends& b, const Context& ctx, const std::string& t,
                               std::shared_ptr<journal::Recorder> jr, const ExitOptions& o) {
  auto x = exitInterface(b, ctx, t);
  if (!x) return x.error();
  Exit6 v6;
  if (o.Overlay6.IsValid()) {
    auto up = b.exit->ipv6Uplink(ctx);
    if (!up) return up.error();
    if (up->empty()) return Error("wux: 本机没有可用的 IPv6(全球地址和默认路由),不能给朋友提供 IPv6");
    if (*up == t) return Errorf("wux: IPv6 默认路由走的是隧道网卡 {} —— 不能同时当提供方出口", t);
    v6 = Exit6{o.Overlay6.Masked(), *up};
  }
  auto kept = std::make_shared<Kept>();
  if (!o.AllowLAN) {
    auto self = b.exit->tunnelAddr(ctx, t);
    if (!self) return self.error();
    auto f = readFence(b.connected, *self);
    if (!f) return f.error();
    kept->fence = std::move(*f);
  }
  journal::Recorder* j = jr.get();
  Runner& run = *b.runner;
  const std::string key = b.exit->forwardingSetting();
  auto undo = std::make_shared<std::vector<UndoFunc>>();
  // Undone whatever ended this call: each step has its own bound.
  auto fail = [&](const Error& e) {
    (void)runAll(*undo, Context::Background());
    return e;
  };
  auto fwd = holdShared(run, ctx, key, "1", j);
  if (!fwd) return fwd.error();
  if (*fwd) undo->push_back(*fwd);
  std::string key6;
  if (v6.overlay.IsValid()) {
    // Forwarding makes the kernel ignore router advertisements on the
    // uplink, and its address and default route would age out: keep them
    // accepted first (only where they were).
    if (std::string ra = b.exit->acceptRASetting(v6.exitIf); !ra.empty()) {
      auto keptRA = holdShared(run, ctx, ra, "2", j, "1");
      if (!keptRA) return fail(keptRA.error());
      if (*keptRA) undo->push_back(*keptRA);
    }
    key6 = b.exit->forwarding6Setting();
    auto fwd6 = holdShared(run, ctx, key6, "1", j);
    if (!fwd6) return fail(fwd6.error());
    if (*fwd6) undo->push_back(*fwd6);
  }
  // The rules go to the tool on its standard input: no file that another
  // user could swap or read in between. The fence comes with the NAT, so
  // no friend's packet is forwarded before it holds.
  Exit* ex = b.exit.get();
  auto nat = ex->loadNAT(ctx, t, *x, v6, ex->natRules(t, *x, v6, kept->fence ? &*kept->fence : nullptr), j);
  if (!nat) return fail(nat.error());
  undo->push_back(nat->undo);
  auto fw = ex->openFirewall(ctx, t, *x, j);
  if (!fw) return fail(fw.error());
  undo->push_back(fw->undo);
  auto statuses = std::vector{nat->status, fw->status};
  // The host firewall's IPv6 forward path, opened the same way.
  if (v6.overlay.IsValid()) {
    auto fw6 = ex->openForward6(ctx, t, v6.exitIf, v6.overlay, j);
    if (!fw6) return fail(fw6.error());
    undo->push_back(fw6->undo);
    statuses.push_back(fw6->status);
  }
  if (o.Rate > 0) {
    auto shaped = ex->shape(ctx, t, o.Rate, o.Friends, j);
    if (!shaped) return fail(shaped.error());
    undo->push_back(shaped->undo);
  }
  auto status = [&run, key, key6, statuses](const Context& c) -> std::string {
    for (const std::string& k : {key, key6}) {
      if (k.empty()) continue;
      auto v = readSysctl(run, c, k);
      if (v && *v != "1") return kStatusNoForward;
    }
    for (const auto& s : statuses)
      if (s)
        if (std::string code = s(c); !code.empty()) return code;
    return "";
  };
  // The fence follows the machine's networks; rules that a firewall
  // reload dropped are loaded again (with the fence of the moment).
  auto refresh = [ex, connected = b.connected, t, x = *x, v6, kept](const Context& c) -> Error {
    std::lock_guard<std::mutex> l(kept->mu);
    if (kept->restored) return {};
    std::optional<Fence> now;
    if (kept->fence) {
      auto f = readFence(connected, kept->fence->self);
      if (!f) return f.error();
      now = std::move(*f);
    }
    if (!ex->natLoaded(c, t, v6)) {
      Error e = ex->reloadNAT(c, t, ex->natRules(t, x, v6, now ? &*now : nullptr));
      if (!e) kept->fence = now;
      return e;
    }
    if (!now || *now == *kept->fence) return {};
    Error e = ex->updateFence(c, t, v6, *now);
    if (!e) kept->fence = now;
    return e;
  };
  // The journal lives as long as the restore may still need it.
  RestoreFunc r = onceRestore([undo, jr, kept](const Context& c) {
    {
      std::lock_guard<std::mutex> l(kept->mu);
      kept->restored = true;
    }
    return runAll(*undo, c);
  });
  return RestoreFunc([r](const Context& c) { return r(c); }, status, refresh);
}

Result<RestoreFunc> EnableExitWith(Backends& b, const Context& ctx, const std::string& t,
                                   std::shared_ptr<journal::Recorder> j, const ExitOptions& o) {
  if (t.empty()) return Error("wux: EnableExit 需要隧道网卡名(Up 之后从 Tunnel 的 Name() 拿)");
  if (Error e = b.links->CheckName(t)) return e;
  return enableExit(b, ctx, t, std::move(j), o);
}

Result<ExitCheck> checkExitWith(Backends& b, const Context& ctx) {
  auto r = b.routes->defaultRoute(ctx);
  if (!r) return r.error();
  return b.exit->check(ctx, r->iface);
}

std::string ExitStatusText(std::string_view code) {
  if (code.empty()) return "";
  if (code == kStatusFwDrop) return "提供方本机防火墙丢弃转发流量(Docker/ufw/firewalld 等),朋友的流量出不去";
  if (code == kStatusFwChanged) return "提供方的防火墙在共享期间被改动,wux 插入的放行规则已不在,朋友的流量可能出不去";
  if (code == kStatusNoForward) return "提供方的 IP 转发没有打开(或被关掉了),朋友的流量出不去";
  if (code == kStatusNoNAT) return "提供方的 NAT 规则不在了(或系统不支持 NAT),朋友的流量出不去";
  if (code == kStatusQuota) return "这次连接的流量已达到提供方设的上限(WUX_QUOTA),提供方断开了连接";
  return fmt::format("提供方的出口有问题(状态 {})", Quote(code.substr(0, 32)));
}

}  // namespace wux::tunnel
