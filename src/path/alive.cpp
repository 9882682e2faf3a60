// The manager's liveness watch of the current path and its probe answers.
#include "path/manager.hpp"

namespace wux::path {

// Calling it again starts afresh: the liveness state is replaced and the path counts as alive
// until the timer says otherwise.
void Manager::WatchLiveness(const nat::ProbeAuth& auth, LivenessTimes t) {
  auth_ = auth;
  roamAfter_ = t.quietBeforeProbe;
  if (auto n = nat::newProbeNonce()) livenessNonce_ = *n;
  liveness_.emplace(Clock::now(), t);
  reportedDead_ = false;
  armLiveness();
}

void Manager::armLiveness() {
  if (!liveness_) return;
  livenessTimer_ = Loop::Current().At(liveness_->Next(), [this] { onLivenessTimer(); });
}

// Only a revival re-arms the timer here. Otherwise the pending one fires at its old time, and
// onLivenessTimer arms the next.
void Manager::heard() {
  if (!liveness_) return;
  liveness_->Heard(Clock::now());
  if (reportedDead_) {
    reportedDead_ = false;
    armLiveness();
    emit({Event::Type::PathAlive, {}, {}});
  }
}

void Manager::onLivenessTimer() {
  const auto& cur = table_.current();
  switch (liveness_->Tick(Clock::now())) {
    case Liveness::Action::Nothing: break;
    case Liveness::Action::Probe:
      if (cur && auth_) {
        auto p = nat::encodeProbeV2(nat::kProbeKind, livenessNonce_, auth_->Key, auth_->Role);
        if (cur->leg == Leg::RelayOwn) {
          (void)SendRelayed(p, cur->peer);
        } else {
          (void)SendTo(p, cur->peer);
        }
      }
      break;
    case Liveness::Action::Dead:
      // Dead can come up again after the Reset below; the flag keeps it to one PathDead until
      // heard() clears it.
      if (!reportedDead_) {
        reportedDead_ = true;
        emit({Event::Type::PathDead, {}, {}});
      }
      // Probes go on: the path may come back by itself.
      liveness_->Reset(Clock::now());
      break;
  }
  armLiveness();
}

void Manager::onStrayProbe(const AddrPort& from, Bytes data, bool relayed) {
  if (!auth_) return;
  auto p = nat::decodeProbeV2(data);
  if (!p) return;
  // Probes are encoded with the sender's role, so what arrives must verify under the opposite one.
  const auto peerRole = auth_->Role == nat::ProbeRole::Provider ? nat::ProbeRole::Client : nat::ProbeRole::Provider;
  if (!nat::verifyProbeV2(*p, auth_->Key, peerRole)) return;
  if (p->kind == nat::kAnswerKind) {
    const Path via{relayed ? Leg::RelayOwn : (table_.Accepted({Leg::RelayPeer, from}) ? Leg::RelayPeer : Leg::Direct),
                   from};
    // An answer counts only if it carries the current nonce and came over an accepted path; others
    // are dropped without a reply.
    if (p->nonce == livenessNonce_ && table_.Accepted(via)) heard();
    return;
  }
  // Echoing the probe's nonce lets the sender match the answer to its own.
  auto a = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, auth_->Key, auth_->Role);
  if (relayed) {
    (void)SendRelayed(a, from);
  } else {
    (void)SendTo(a, from);
  }
}

}  // namespace wux::path
