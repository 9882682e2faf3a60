// The STUN query: its state machine and the call that runs it on the loop.
#include <algorithm>

#include "nat/drive.hpp"
#include "nat/stun.hpp"

namespace wux::nat {

StunQuery::StunQuery(std::vector<stunTarget> targets, std::vector<stunTxID> ids, SendFunc send,
                     std::optional<Duration> grace)
    : send_(std::move(send)), grace_(grace) {
  for (size_t i = 0; i < targets.size() && i < ids.size(); ++i) {
    txs_.push_back(Tx{std::move(targets[i]), ids[i], encodeBindingRequest(ids[i]), 0, {}, std::nullopt});
  }
  pending_ = txs_.size();
  finished_ = txs_.empty();
}

void StunQuery::send(Tx& tx, TimePoint now) {
  send_(tx.request, tx.target.addr);
  ++tx.sent;
  TimePoint next = tx.sent == 1 ? now + kSTUNRetransmit : tx.next + kSTUNRetransmit;
  // No burst after a stall: a missed period is skipped, not made up.
  if (next <= now) next = now + kSTUNRetransmit;
  tx.next = next;
}

void StunQuery::Start(TimePoint now) {
  for (auto& tx : txs_) send(tx, now);
}

void StunQuery::Advance(TimePoint now) {
  if (finished_) return;
  if (graceEnd_ && now >= *graceEnd_) {
    finished_ = true;
    return;
  }
  for (auto& tx : txs_) {
    if (!tx.answer && tx.sent > 0 && tx.sent <= kSTUNMaxRetransmits && now >= tx.next) send(tx, now);
  }
}

bool StunQuery::Receive(const AddrPort& from, Bytes data, TimePoint now) {
  auto id = stunTxIDOf(data);
  if (!id) return false;
  auto it = std::find_if(txs_.begin(), txs_.end(), [&](const Tx& tx) { return tx.id == *id; });
  if (it == txs_.end()) return false;
  // Only the IP must match: some servers answer from another port.
  if (finished_ || it->answer || from.addr() != it->target.addr.addr()) return true;
  auto reflexive = parseBindingResponse(data, *id);
  if (!reflexive) return true;
  it->answer = *reflexive;
  --pending_;
  if (pending_ == 0) {
    finished_ = true;
  } else if (grace_ && !graceEnd_) {
    graceEnd_ = now + *grace_;
  }
  return true;
}

std::optional<TimePoint> StunQuery::NextWake() const {
  if (finished_) return std::nullopt;
  std::optional<TimePoint> next = graceEnd_;
  for (const auto& tx : txs_) {
    if (tx.answer || tx.sent == 0 || tx.sent > kSTUNMaxRetransmits) continue;
    if (!next || tx.next < *next) next = tx.next;
  }
  return next;
}

std::vector<stunResult> StunQuery::Results() const {
  std::vector<stunResult> out;
  for (const auto& tx : txs_) {
    if (tx.answer) out.push_back({tx.target.name, tx.target.addr, *tx.answer});
  }
  return out;
}

Result<std::vector<stunResult>> stunQueryAll(const Context& callerCtx, PacketConn* conn,
                                             const std::vector<std::string>& entriesIn, queryOptions opts) {
  if (conn == nullptr) return ErrNoUDPConn;
  const auto entries = entriesIn.empty() ? DefaultSTUNServers() : entriesIn;
  auto resolved = resolveSTUNTargets(callerCtx, entries);
  if (resolved.targets.empty()) {
    if (resolved.err) return Errorf("wux: 没有可用的 STUN 服务器: {}", W(resolved.err));
    return Error("wux: 没有可用的 STUN 服务器");
  }
  if (Error e = callerCtx.Err()) return e;

  Context ctx = callerCtx;
  CancelFunc release = [] {};
  if (opts.maxWait) {
    std::tie(ctx, release) = WithTimeout(callerCtx, *opts.maxWait);
  } else if (!callerCtx.Deadline()) {
    std::tie(ctx, release) = WithTimeout(callerCtx, kSTUNQueryTimeout);
  }
  Defer releaseOnExit(release);

  std::vector<stunTxID> ids;
  for (size_t i = 0; i < resolved.targets.size(); ++i) {
    auto id = newSTUNTxID();
    if (!id) return id.error();
    ids.push_back(*id);
  }
  StunQuery q(std::move(resolved.targets), std::move(ids),
              [conn](Bytes data, const AddrPort& to) { (void)conn->SendTo(data, to); }, opts.grace);
  q.Start(Clock::now());
  // The end of the context, or a connection that stopped reading, ends the
  // query with the answers that came so far.
  (void)driveOnLoop(ctx, *conn, q, [&] { return q.Finished() || bool(conn->ReadErr()); });
  return q.Results();
}

}  // namespace wux::nat
