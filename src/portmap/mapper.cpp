#include <algorithm>
#include <map>

#include "portmap/client.hpp"

namespace wux::portmap {

std::string Name(Protocol p) {
  switch (p) {
    case Protocol::PCP: return "PCP";
    case Protocol::NATPMP: return "NAT-PMP";
    case Protocol::UPnP: return "UPnP";
  }
  return "?";
}

namespace {

// How long the mappings of a gateway we left get to be deleted.
constexpr auto kLeaveWait = std::chrono::seconds(3);
// What the destructor gives Close when nobody called it.
constexpr auto kCloseWait = std::chrono::seconds(1);

std::unique_ptr<Client> newClient(Protocol p, Ask a) {
  switch (p) {
    case Protocol::PCP: return NewPCPClient(std::move(a));
    case Protocol::NATPMP: return NewNATPMPClient(std::move(a));
    case Protocol::UPnP: return NewUPnPClient(std::move(a));
  }
  return nullptr;
}

struct Entry {
  std::unique_ptr<Client> c;
  Outcome outcome = Outcome::Pending;
  std::optional<Grant> grant;
  Lease lease;
  Loop::Handle timer;
  uint64_t order = 0;  // when first granted, among all entries
};

}  // namespace

struct Mapper::Impl {
  Options o;
  Route route;
  std::vector<std::unique_ptr<Entry>> cur;      // asking or held on route
  std::vector<std::unique_ptr<Entry>> leaving;  // of a gateway we left, being deleted
  Loop::Handle leaveTimer;
  DoneFunc done;
  uint64_t granted = 0;
  bool closed = false;
  std::vector<Error> leaveErrs;
  std::map<Protocol, Outcome> outcomes;  // of the current route

  void start(const Route& r, DoneFunc d) {
    route = r;
    done = std::move(d);
    outcomes.clear();
    for (Protocol p : o.Protocols) {
      outcomes[p] = Outcome::Pending;
      auto e = std::make_unique<Entry>();
      e->c = newClient(p, Ask{r, o.Port, std::min<Duration>(o.Lifetime, kMaxLifetime), o.Journal, o.Description});
      Entry* ep = e.get();
      cur.push_back(std::move(e));
      ep->c->Request([this, ep](Result<Grant> g) { answered(*ep, std::move(g)); });
    }
    if (cur.empty()) finishRound();
  }

  void answered(Entry& e, Result<Grant> g) {
    const TimePoint now = Clock::now();
    if (g) {
      if (e.outcome != Outcome::Granted) e.order = ++granted;
      e.outcome = outcomes[e.c->Proto()] = Outcome::Granted;
      e.grant = *g;
      e.lease.Granted(now, g->Lifetime, std::min<Duration>(o.Lifetime, kMaxLifetime));
      arm(e);
    } else if (e.outcome == Outcome::Granted) {
      e.lease.RenewFailed(now);
      arm(e);
      return;
    } else {
      // Refused or unanswered: nothing of ours on the router.
      e.outcome = outcomes[e.c->Proto()] = Outcome::Failed;
      e.c->Forget();
    }
    finishRound();
  }

  void arm(Entry& e) {
    e.timer.Reset();
    auto at = e.lease.NextWake();
    if (!at) return;
    Entry* ep = &e;
    e.timer = Loop::Current().At(*at, [this, ep] { leaseDue(*ep); });
  }

  void leaseDue(Entry& e) {
    switch (e.lease.Due(Clock::now())) {
      case Lease::Step::Renew:
        e.c->Request([this, ep = &e](Result<Grant> g) { answered(*ep, std::move(g)); });
        arm(e);
        return;
      case Lease::Step::Expired:
        // The router let it go (or will): nothing left to delete.
        e.outcome = outcomes[e.c->Proto()] = Outcome::Failed;
        e.grant.reset();
        e.c->Forget();
        return;
      case Lease::Step::Wait: arm(e); return;
    }
  }

  // Hands the round's result over once it is known.
  void finishRound() {
    if (!done) return;
    auto m = current();
    const bool allFailed =
        std::all_of(cur.begin(), cur.end(), [](const auto& e) { return e->outcome == Outcome::Failed; });
    if (!m && !allFailed) return;
    auto d = std::move(done);
    done = nullptr;
    d(m);  // may destroy the Mapper
  }

  std::optional<Mapping> mappingOf(const Entry& e) const {
    if (e.outcome != Outcome::Granted || !e.grant) return std::nullopt;
    return Mapping{e.c->Proto(), e.grant->External, o.Port, route.Gateway};
  }

  std::optional<Mapping> current() const {
    const Entry* best = nullptr;
    for (const auto& e : cur) {
      if (mappingOf(*e) && (!best || e->order < best->order)) best = e.get();
    }
    if (!best) return std::nullopt;
    return mappingOf(*best);
  }

  // Moves what the current route holds (or may hold: an answer still
  // out) to the leaving list and deletes it there.
  void leave() {
    for (auto& e : cur) {
      e->timer.Reset();
      if (e->outcome == Outcome::Pending) outcomes[e->c->Proto()] = Outcome::Canceled;
      if (e->outcome == Outcome::Failed) continue;
      Entry* ep = e.get();
      leaving.push_back(std::move(e));
      ep->c->Delete([this, ep](Error err) {
        if (err) leaveErrs.push_back(err);
        dropLeaving(ep);
      });
    }
    cur.clear();
    if (!leaving.empty() && !closed) {
      leaveTimer = Loop::Current().After(kLeaveWait, [this] { dropAllLeaving(); });
    }
  }

  void dropLeaving(Entry* ep) {
    ep->c->Forget();
    std::erase_if(leaving, [&](const auto& e) { return e.get() == ep; });
    if (leaving.empty()) leaveTimer.Reset();
  }

  // What did not answer in time stays on the old router until its lease
  // runs out.
  void dropAllLeaving() {
    for (auto& e : leaving) e->c->Forget();
    leaving.clear();
  }

  Error close(const Context& ctx) {
    if (closed) return {};
    closed = true;
    done = nullptr;
    leaveErrs.clear();
    leave();
    leaveTimer.Reset();
    (void)Loop::Current().Run(ctx, [&] { return leaving.empty(); });
    dropAllLeaving();
    return Join(std::move(leaveErrs));
  }
};

Mapper::Mapper(Options o) : impl_(std::make_unique<Impl>()) { impl_->o = std::move(o); }

Mapper::~Mapper() {
  if (impl_->closed) return;
  if (Loop::Current().InCallback()) {
    // No waiting here: the journal keeps the records for the repair.
    impl_->closed = true;
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseWait);
  (void)impl_->close(ctx);
  cancel();
}

void Mapper::Start(const Route& route, DoneFunc done) { impl_->start(route, std::move(done)); }

void Mapper::Restart(const Route& route, DoneFunc done) {
  impl_->done = nullptr;
  impl_->leave();
  impl_->start(route, std::move(done));
}

std::optional<Mapping> Mapper::Current() const { return impl_->current(); }

std::vector<Mapping> Mapper::Held() const {
  std::vector<Mapping> out;
  for (const auto& e : impl_->cur)
    if (auto m = impl_->mappingOf(*e)) out.push_back(*m);
  return out;
}

bool Mapper::Settled() const {
  return std::none_of(impl_->cur.begin(), impl_->cur.end(),
                      [](const auto& e) { return e->outcome == Outcome::Pending; });
}

Outcome Mapper::OutcomeOf(Protocol p) const {
  auto it = impl_->outcomes.find(p);
  return it == impl_->outcomes.end() ? Outcome::Failed : it->second;
}

Error Mapper::Close(const Context& ctx) { return impl_->close(ctx); }

}  // namespace wux::portmap
