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

Error Guard::make(const Context& ctx, const Change& c) {
  uint64_t seq = 0;
  if (rec_) {
    auto s = rec_->Add(c);
    if (!s) return Errorf("wux: 无法记下系统改动: {}", W(s.error()));
    seq = *s;
  }
  Error err = backend_.apply(ctx, c);
  if (err && rec_) (void)rec_->Done(seq);
  if (Is(err, errNotMade)) return {};
  if (err) return err;
  made_.push_back({c, seq});
  return {};
}

Error Guard::Restore(const Context& ctx) {
  if (restored_) return restoreErr_;
  restored_ = true;
  std::vector<Error> errs;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (Error err = backend_.undo(ctx, it->change)) {
      errs.push_back(err);  // the record stays, for a later repair
      continue;
    }
    if (rec_) (void)rec_->Done(it->seq);
  }
  made_.clear();
  if (!errs.empty()) restoreErr_ = Join(errs);
  return restoreErr_;
}

Result<std::unique_ptr<Guard>> ApplyWith(Backend& b, const Context& ctx, const Options& o, Recorder* rec) {
  std::unique_ptr<Guard> g(new Guard(b, rec));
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

Result<std::unique_ptr<Guard>> Apply(const Context& ctx, const Options& o, std::shared_ptr<Recorder> rec) {
  auto g = ApplyWith(nativeBackend(), ctx, o, rec.get());
  if (g) (*g)->ownRec_ = std::move(rec);
  return g;
}

Error Undo(const Context& ctx, const Change& c) { return nativeBackend().undo(ctx, c); }

}  // namespace wux::guard
