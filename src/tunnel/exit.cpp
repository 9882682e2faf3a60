// Exit sharing: IPv4 forwarding plus a NAT rule for the overlay network,
// undone by a run-once restore function.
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

}  // namespace

Result<RestoreFunc> enableExit(Backends& b, const Context& ctx, const std::string& t) {
  auto x = exitInterface(b, ctx, t);
  if (!x) return x.error();
  Runner& run = *b.runner;
  const std::string key = b.exit->forwardingSetting();
  auto old = readSysctl(run, ctx, key);
  if (!old) return old.error();
  auto undo = std::make_shared<std::vector<UndoFunc>>();
  if (*old != "1") {
    if (Error e = writeSysctl(run, ctx, key, "1")) return e;
    undo->push_back([&run, key, v = *old](const Context& c) { return writeSysctl(run, c, key, v); });
  }
  // The rules go to the tool on its standard input: no file that another
  // user could swap or read in between.
  auto rules = b.exit->loadNAT(ctx, t, *x, b.exit->natRules(t, *x));
  if (!rules) {
    // Undone whatever ended this call: each step has its own bound.
    (void)runAll(*undo, Context::Background());
    return rules.error();
  }
  undo->push_back(*rules);
  return onceRestore([undo](const Context& c) { return runAll(*undo, c); });
}

Result<RestoreFunc> EnableExitWith(Backends& b, const Context& ctx, const std::string& t) {
  if (t.empty()) return Error("wux: EnableExit 需要隧道网卡名(Up 之后从 Tunnel 的 Name() 拿)");
  if (Error e = b.links->CheckName(t)) return e;
  return enableExit(b, ctx, t);
}

}  // namespace wux::tunnel
