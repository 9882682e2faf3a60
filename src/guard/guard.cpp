#include "guard/guard.hpp"

#include "guard/system.hpp"

namespace wux::guard {

const Prefix& globalUnicast() {
  static const Prefix p = MustParsePrefix("2000::/3");
  return p;
}

const std::vector<Prefix>& ipv6Halves() {
  static const std::vector<Prefix> h{MustParsePrefix("::/1"), MustParsePrefix("8000::/1")};
  return h;
}

Guard::~Guard() = default;

namespace {

bool isShared(const Change& c) { return c.op == "resolv-conf"; }
// Changes a reboot keeps: the resolver file, a network service's DNS
// servers (macOS keeps them in its preferences).
bool outlivesReboot(const Change& c) { return c.op == "resolv-conf" || c.op == "dns-service"; }

// Another live run's record of the same shared change, the latest.
Result<std::optional<Change>> heldByOthers(Recorder& r, const Change& c) {
  auto held = r.Held(c.op);
  if (!held) return Errorf("wux: 无法读取其他 wux 运行的记录: {}", W(held.error()));
  std::optional<Change> out;
  for (const Change& h : *held)
    if (sameResolvConf(h, c)) out = h;
  return out;
}

Result<std::shared_ptr<void>> lockShared(Recorder* r) {
  if (!r) return std::shared_ptr<void>();
  auto l = r->Lock();
  if (!l) return Errorf("wux: 无法锁定共享设置: {}", W(l.error()));
  return *l;
}

}  // namespace

Error Guard::make(const Context& ctx, Change c) {
  Recorder* rec = outlivesReboot(c) && keep_ ? keep_ : rec_;
  std::shared_ptr<void> lock;
  if (isShared(c) && rec) {
    auto l = lockShared(rec);
    if (!l) return l.error();
    lock = *l;
    // What the file shows now is the other run's text: the original is
    // in its record.
    auto other = heldByOthers(*rec, c);
    if (!other) return other.error();
    if (*other) adoptResolvConfOriginal(c, **other);
  }
  uint64_t seq = 0;
  if (rec) {
    auto s = rec->Add(c);
    if (!s) return Errorf("wux: 无法记下系统改动: {}", W(s.error()));
    seq = *s;
  }
  Error err = backend_.apply(ctx, c);
  if (err && rec) (void)rec->Done(seq);
  if (Is(err, errNotMade)) return {};
  if (err) return err;
  made_.push_back({c, seq, rec});
  return {};
}

// A shared change goes back only with the last run that holds it; an
// earlier one hands it over to the latest of those that stay.
Error Guard::release(const Context& ctx, const Made& m) {
  if (!isShared(m.change) || !m.rec) return backend_.undo(ctx, m.change);
  auto lock = lockShared(m.rec);
  if (!lock) return lock.error();
  auto other = heldByOthers(*m.rec, m.change);
  if (!other) return other.error();
  if (*other) return handOverResolvConf(**other);
  return backend_.undo(ctx, m.change);
}

Error Guard::Restore(const Context& ctx) {
  if (restored_) return restoreErr_;
  restored_ = true;
  std::vector<Error> errs;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (Error err = release(ctx, *it)) {
      errs.push_back(err);  // the record stays, for a later repair
      continue;
    }
    if (it->rec) (void)it->rec->Done(it->seq);
  }
  made_.clear();
  if (!errs.empty()) restoreErr_ = Join(errs);
  return restoreErr_;
}

Result<std::unique_ptr<Guard>> ApplyWith(Backend& b, const Context& ctx, const Options& o, Recorder* rec,
                                         Recorder* keep) {
  std::unique_ptr<Guard> g(new Guard(b, rec, keep));
  // The undo of a failed step runs under a fresh context: the step may
  // have failed because ctx ended (each command keeps its own bound).
  auto fail = [&](const Error& err) -> Result<std::unique_ptr<Guard>> {
    if (Error undo = g->Restore(Context::Background())) return Join({err, undo});
    return err;
  };
  if (o.blockIPv6) {
    auto plan = b.planIPv6(ctx, o.keepIPv6, o.tunnelIPv6 ? o.tun : "");
    if (!plan) return plan.error();
    for (const Change& c : *plan)
      if (Error err = g->make(ctx, c)) return fail(err);
    g->outcome_.ipv6Blocked = !plan->empty() && !o.tunnelIPv6;
    g->outcome_.ipv6Tunnelled = !plan->empty() && o.tunnelIPv6;
    g->outcome_.ipv6Absent = plan->empty();
  }
  if (o.dns) {
    if (!o.dnsServer.IsValid()) return fail(Error("wux: 没有对方的 DNS 地址"));
    auto plan = b.planDNS(ctx, o.tun, o.dnsServer);
    if (!plan) return fail(plan.error());
    for (const Change& c : *plan)
      if (Error err = g->make(ctx, c)) return fail(err);
    g->outcome_.dnsSwitched = true;
  }
  return g;
}

Result<std::unique_ptr<Guard>> Apply(const Context& ctx, const Options& o, std::shared_ptr<Recorder> rec,
                                     std::shared_ptr<Recorder> keep) {
  auto g = ApplyWith(nativeBackend(), ctx, o, rec.get(), keep.get());
  if (g) {
    (*g)->ownRec_ = std::move(rec);
    (*g)->ownKeep_ = std::move(keep);
  }
  return g;
}

Error Undo(const Context& ctx, const Change& c) { return nativeBackend().undo(ctx, c); }

}  // namespace wux::guard
